#pragma once

#include "engine/qemu/QEMURuntimeResources.h"
#include "platform/virtualization/VZMacOSRestoreImage.h"

#include <QString>
#include <QVariant>

#include <optional>

namespace halvane {

class HostSystem;

// Whether this host and this build can create, import and run Windows guests, and if not,
// why, in words the user can act on. Stateless.
namespace WindowsGuestAvailability {

using SystemVersion = VZOperatingSystemVersion;

// Why Windows guests are unavailable.
struct Unavailable
{
    enum class Kind {
        requiresNewerMacOS,           // the host platform is older than the build's minimum
        engineMissing,                // the QEMU components cannot be found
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

// The property of the application object that plays the build's declared minimum (the
// application sets it from its build configuration; absent means the default).
inline constexpr char minimumSystemVersionProperty[] = "HalvaneWindowsMinimumSystemVersion";

// Nothing when Windows guests can be made and run, else the first reason of: the components
// are absent (engineMissing, whatever the host version), the host is older than `minimum`,
// the components lack a TPM emulator. Callers pass the located components, the host's
// version and declaredMinimumSystemVersion().
std::optional<Unavailable> probe(const std::optional<QEMURuntimeResources> &resources,
                                 const SystemVersion &systemVersion, const SystemVersion &minimumSystemVersion);

// requiresNewerMacOS when `systemVersion` is lower than `minimum` (compared major, minor,
// patch), else nothing.
std::optional<Unavailable> systemRequirementProblem(const SystemVersion &systemVersion, const SystemVersion &minimum);

// The minimum the build declares: the application property above when it is a string that
// parseVersion() accepts, else 26.0.0.
SystemVersion declaredMinimumSystemVersion();
// The same rule over a given declared value (absent, a string, or anything else).
SystemVersion minimumSystemVersion(const QVariant &declared);

// One to three dot-separated decimal integers (an optional sign each, 64-bit range; empty
// pieces are skipped), padded with zeros: "26" is 26.0.0. Nothing otherwise.
std::optional<SystemVersion> parseVersion(const QString &text);

// "26.0", "15.7.3": the patch only when it is 1 or more.
QString describe(const SystemVersion &version);

// The host's platform version as a triple.
SystemVersion hostSystemVersion(const HostSystem &host);

} // namespace WindowsGuestAvailability

} // namespace halvane
