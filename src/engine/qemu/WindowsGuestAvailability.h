#pragma once

#include "engine/qemu/QEMURuntimeResources.h"
#include "platform/virtualization/VZMacOSRestoreImage.h"

#include <QString>
#include <QVariant>

#include <optional>

namespace halvane {

// Whether this host can create, import and run Windows guests, and if not, why, in words the
// user can act on: QEMU for ARM64 with its UEFI firmware, a QEMU release at least the one the
// Windows machine is built for, and the TPM emulator Windows 11 needs. Stateless; the
// emulator's version is asked once per emulator file (HostCapabilities).
namespace WindowsGuestAvailability {

using SystemVersion = VZOperatingSystemVersion;

// Why Windows guests are unavailable.
struct Unavailable
{
    enum class Kind {
        requiresNewerMacOS,           // the emulator is older than the QEMU release Windows guests need
        engineMissing,                // the emulator or its UEFI firmware cannot be found
        trustedPlatformModuleMissing, // no TPM emulator (swtpm), which Windows 11 needs
    };

    static Unavailable requiresNewerMacOS(QString minimumVersion, QString runningVersion)
    {
        return Unavailable{Kind::requiresNewerMacOS, std::move(minimumVersion), std::move(runningVersion)};
    }
    static Unavailable engineMissing() { return Unavailable{Kind::engineMissing, {}, {}}; }
    static Unavailable trustedPlatformModuleMissing() { return Unavailable{Kind::trustedPlatformModuleMissing, {}, {}}; }

    Kind kind;
    QString minimumVersion; // describe() of the minimum (requiresNewerMacOS only)
    QString runningVersion; // describe() of the running version (requiresNewerMacOS only)

    // What the user reads.
    QString localizedReason() const;
    bool operator==(const Unavailable &) const = default;
};

// The property of the application object that plays the build's declared minimum QEMU
// release (absent means the default).
inline constexpr char minimumSystemVersionProperty[] = "HalvaneWindowsMinimumSystemVersion";

// Nothing when Windows guests can be made and run, else the first reason of: the components
// are absent (engineMissing, whatever the version), the emulator is older than `minimum`, the
// components lack a TPM emulator. `emulatorVersion` absent: the located emulator's own
// "--version" (blocks the first time for each emulator file); an emulator that does not say
// passes the version rule. Callers pass the located components and
// declaredMinimumSystemVersion().
std::optional<Unavailable> probe(const std::optional<QEMURuntimeResources> &resources,
                                 const std::optional<SystemVersion> &emulatorVersion,
                                 const SystemVersion &minimumSystemVersion);

// engineMissing without the components, trustedPlatformModuleMissing without swtpm, else
// nothing: the part of probe() that starts no program.
std::optional<Unavailable> componentProblem(const std::optional<QEMURuntimeResources> &resources);

// requiresNewerMacOS when `systemVersion` is lower than `minimum` (compared major, minor,
// patch), else nothing.
std::optional<Unavailable> systemRequirementProblem(const SystemVersion &systemVersion, const SystemVersion &minimum);

// The minimum the build declares: the application property above when it is a string that
// parseVersion() accepts, else 7.2.0 (the QEMU of Debian 12, which the Windows machine's
// command line is built for).
SystemVersion declaredMinimumSystemVersion();
// The same rule over a given declared value (absent, a string, or anything else).
SystemVersion minimumSystemVersion(const QVariant &declared);

// One to three dot-separated decimal integers (an optional sign each, 64-bit range; empty
// pieces are skipped), padded with zeros: "26" is 26.0.0. Nothing otherwise.
std::optional<SystemVersion> parseVersion(const QString &text);

// "26.0", "15.7.3": the patch only when it is 1 or more.
QString describe(const SystemVersion &version);

// The version of the emulator at `executable`, as it says when asked; nothing when it does not
// run or say. Blocks the first time for each emulator file.
std::optional<SystemVersion> emulatorVersion(const QString &executable);

} // namespace WindowsGuestAvailability

} // namespace halvane
