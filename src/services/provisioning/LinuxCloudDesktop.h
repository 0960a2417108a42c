#pragma once

#include "models/LinuxDistribution.h"

#include <QString>
#include <QStringList>

namespace halvane {

// What installing a desktop means on one distribution's cloud image.
struct LinuxCloudDesktop
{
    // Package names, in install order.
    QStringList packages;
    // The display manager's configuration file that receives the automatic-login settings.
    QString gdmConfigPath;
    // The group that grants administrator rights.
    QString adminGroup;
    // A desktop install masks "systemd-networkd-wait-online.service", which would otherwise
    // hold up boot once NetworkManager takes over.
    bool masksNetworkdWaitOnline = false;
    // The desktop's browser is a snap; declining the browser then needs an apt pin.
    bool browserIsSnap = false;

    bool operator==(const LinuxCloudDesktop &) const = default;

    // Debian's and Fedora's own profiles; Ubuntu's for Ubuntu and every other distribution.
    static LinuxCloudDesktop profile(LinuxDistribution distribution);
};

} // namespace halvane
