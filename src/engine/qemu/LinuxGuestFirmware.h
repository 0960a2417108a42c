#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace halvane {

// The UEFI firmware a Linux guest boots on QEMU: a code image and the template its variable
// store starts from. With Secure Boot the pair is the one whose variables have Microsoft's
// keys enrolled (the keys that sign shim, and so every major distribution's boot chain);
// without it, the pair that enrolls no keys at all. Debian's qemu-efi-aarch64 installs both.
//
// "HALVANE_QEMU_FIRMWARE" and "HALVANE_QEMU_NVRAM", when set, name the code and the template
// whatever the setting, as they do for Windows guests.
struct LinuxGuestFirmware
{
    static inline const QString secureBootCode = QStringLiteral("/usr/share/AAVMF/AAVMF_CODE.ms.fd");
    static inline const QString secureBootVariables = QStringLiteral("/usr/share/AAVMF/AAVMF_VARS.ms.fd");
    static inline const QString plainCode = QStringLiteral("/usr/share/AAVMF/AAVMF_CODE.fd");
    static inline const QString plainVariables = QStringLiteral("/usr/share/AAVMF/AAVMF_VARS.fd");
    // The Debian package that brings the files.
    static inline const QString package = QStringLiteral("qemu-efi-aarch64");

    QString code;
    QString variablesTemplate;

    bool operator==(const LinuxGuestFirmware &) const = default;

    // The pair for the setting, as absolute paths; nothing when either file is missing (a
    // dangling link counts as missing). Reads the file system only.
    static std::optional<LinuxGuestFirmware>
    locate(bool secureBoot, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

    // Whether a Linux guest can boot with Secure Boot on this computer: the pair with
    // Microsoft's keys is there.
    static bool isSecureBootAvailable(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

    // Why Secure Boot cannot be turned on here, in the user's words.
    static QString secureBootUnavailableReason();
};

} // namespace halvane
