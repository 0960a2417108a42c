#pragma once

#include "core/json/JsonValue.h"
#include "models/LinuxDistribution.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace halvane {

// What the first boot of a VM made from a Linux cloud image configures through cloud-init,
// except the password. Kept in the VM's bundle as "cloud-init.json" until the guest reports
// its setup finished.
struct LinuxCloudSetupRequest
{
    // The Linux account to create.
    QString username;
    // The guest's host name (normally made from the VM name).
    QString hostname;
    // Install the distribution's desktop profile and boot to the graphical target.
    bool installsDesktop = false;
    // With a desktop: the display manager logs `username` in without asking.
    bool logsInAutomatically = false;
    // Ubuntu desktop installs only: an https package mirror, as the user typed it.
    std::optional<QString> packageMirror;
    // First boot installs the guest agent from its shared folder.
    bool installsGuestAgent = false;
    // GNOME's interface scaling factor; only 2, 3 and 4 take effect.
    std::optional<qint64> desktopScale;
    // None: no preference; false: keep a snap browser out where the desktop would bring one.
    std::optional<bool> installsBrowser;
    // Selects the desktop profile; none counts as Ubuntu.
    std::optional<LinuxDistribution> distribution;

    bool operator==(const LinuxCloudSetupRequest &) const = default;

    // Every set field under its own name; unset optionals are left out.
    JsonValue toJson() const;
    // Requires "username", "hostname", "installsDesktop", "logsInAutomatically" and
    // "installsGuestAgent"; unknown keys are ignored. Throws JsonDecodingError for a missing
    // required key, a value of the wrong type or an unknown distribution.
    static LinuxCloudSetupRequest fromJson(const JsonValue &value, const QStringList &codingPath = {});
};

// A request together with the account password in clear, as it travels from the creation
// wizard to the setup store (which keeps only the password's hash, in the keychain).
struct LinuxCloudSetupDraft
{
    LinuxCloudSetupRequest request;
    QString password;

    bool operator==(const LinuxCloudSetupDraft &) const = default;
};

} // namespace halvane
