/*
 * Maps each distribution to its desktop install profile: packages, the display manager's
 * configuration file, the admin group and two switches.
 */
#include "services/provisioning/LinuxCloudDesktop.h"

namespace halvane {

LinuxCloudDesktop LinuxCloudDesktop::profile(LinuxDistribution distribution)
{
    switch (distribution) {
    case LinuxDistribution::debian:
        return {{QStringLiteral("task-gnome-desktop"), QStringLiteral("spice-vdagent")},
                QStringLiteral("/etc/gdm3/daemon.conf"),
                QStringLiteral("sudo"),
                true,
                false};
    case LinuxDistribution::fedora:
        return {{QStringLiteral("@workstation-product-environment"), QStringLiteral("spice-vdagent")},
                QStringLiteral("/etc/gdm/custom.conf"),
                QStringLiteral("wheel"),
                false,
                false};
    // Ubuntu and Alpine, like any value outside the listed cases, leave the switch and get
    // Ubuntu's profile below.
    case LinuxDistribution::ubuntu:
    case LinuxDistribution::alpine:
        break;
    }
    return {{QStringLiteral("ubuntu-desktop-minimal"), QStringLiteral("spice-vdagent")},
            QStringLiteral("/etc/gdm3/custom.conf"),
            QStringLiteral("sudo"),
            true,
            true};
}

} // namespace halvane
