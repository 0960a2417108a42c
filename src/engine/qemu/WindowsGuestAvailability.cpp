/*
 * Decides whether Windows guests can run by checking the located QEMU components, the emulator's
 * reported version against a declared minimum, and the presence of swtpm, and turns each refusal
 * into a translated sentence. probe() fixes the order of the checks, componentProblem() is its
 * subset that starts no program, and the minimum comes from an application property read by
 * parseVersion() with a 7.2.0 fallback. describe() formats both versions for the message.
 */
#include "engine/qemu/WindowsGuestAvailability.h"

#include "core/host/HostCapabilities.h"

#include <QCoreApplication>
#include <QStringList>

#include <tuple>

namespace halvane {

namespace WindowsGuestAvailability {

namespace {

// Uses the fixed context "WindowsGuestAvailability", so these messages share one group in the
// translation files.
QString trWindowsGuestAvailability(const char *text)
{
    return QCoreApplication::translate("WindowsGuestAvailability", text);
}

// Accepts at most one leading sign followed only by ASCII digits: "", "+" and "-" are refused
// before conversion, "1a" fails the digit loop, and "99999999999999999999" fails toLongLong.
std::optional<qint64> parsePiece(const QString &piece)
{
    qsizetype start = 0;
    if (piece.startsWith(u'+') || piece.startsWith(u'-'))
        start = 1;
    if (start == piece.size())
        return std::nullopt;
    for (qsizetype i = start; i < piece.size(); ++i) {
        if (piece.at(i) < u'0' || piece.at(i) > u'9')
            return std::nullopt;
    }
    bool ok = false;
    // toLongLong takes a leading sign and refuses values outside the 64-bit range.
    const qint64 value = piece.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

QString Unavailable::localizedReason() const
{
    switch (kind) {
    case Kind::requiresNewerMacOS:
        return trWindowsGuestAvailability("Windows virtual machines need QEMU %1 or later. This computer has QEMU %2.")
            .arg(minimumVersion, runningVersion);
    case Kind::engineMissing:
        return trWindowsGuestAvailability("Windows virtual machines need QEMU for ARM64 and its UEFI firmware. Install "
                                          "the Debian packages qemu-system-arm and qemu-efi-aarch64.");
    case Kind::trustedPlatformModuleMissing:
        return trWindowsGuestAvailability("Windows 11 requires a TPM. Install the Debian package swtpm, which provides "
                                          "the TPM emulator.");
    }
    // Reached only for a Kind value outside the listed cases; gives an empty string.
    return {};
}

std::optional<Unavailable> componentProblem(const std::optional<QEMURuntimeResources> &resources)
{
    // Same order as probe() without the version rule, so no emulator is run here.
    if (!resources)
        return Unavailable::engineMissing();
    if (!resources->swtpm)
        return Unavailable::trustedPlatformModuleMissing();
    return std::nullopt;
}

std::optional<Unavailable> probe(const std::optional<QEMURuntimeResources> &resources,
                                 const std::optional<SystemVersion> &emulatorVersion,
                                 const SystemVersion &minimumSystemVersion)
{
    if (!resources)
        return Unavailable::engineMissing();
    // A caller-supplied version wins; otherwise the emulator is asked. If neither yields a
    // version, the version rule is skipped entirely.
    const std::optional<SystemVersion> version =
        emulatorVersion ? emulatorVersion : WindowsGuestAvailability::emulatorVersion(resources->executable);
    if (version) {
        if (std::optional<Unavailable> problem = systemRequirementProblem(*version, minimumSystemVersion))
            return problem;
    }
    // The TPM check comes after the version check, so an old emulator is reported even when swtpm
    // is missing as well.
    if (!resources->swtpm)
        return Unavailable::trustedPlatformModuleMissing();
    return std::nullopt;
}

std::optional<Unavailable> systemRequirementProblem(const SystemVersion &systemVersion, const SystemVersion &minimum)
{
    // std::tie makes tuples of references that compare lexicographically: 7.1.9 is below 7.2.0
    // because the minor 1 < 2 decides before the patch is looked at.
    const auto running = std::tie(systemVersion.majorVersion, systemVersion.minorVersion, systemVersion.patchVersion);
    const auto needed = std::tie(minimum.majorVersion, minimum.minorVersion, minimum.patchVersion);
    if (running < needed)
        return Unavailable::requiresNewerMacOS(describe(minimum), describe(systemVersion));
    return std::nullopt;
}

SystemVersion declaredMinimumSystemVersion()
{
    // Without an application object an invalid QVariant is passed, which yields the default.
    const QCoreApplication *application = QCoreApplication::instance();
    return minimumSystemVersion(application ? application->property(minimumSystemVersionProperty) : QVariant());
}

SystemVersion minimumSystemVersion(const QVariant &declared)
{
    // Only a QString property is parsed; a number, another type or an unparsable string such as
    // "7.x" gives 7.2.0.
    if (declared.typeId() == QMetaType::QString) {
        if (const std::optional<SystemVersion> version = parseVersion(declared.toString()))
            return *version;
    }
    return SystemVersion{7, 2, 0};
}

std::optional<SystemVersion> parseVersion(const QString &text)
{
    const QStringList pieces = text.split(u'.', Qt::SkipEmptyParts);
    if (pieces.isEmpty() || pieces.size() > 3)
        return std::nullopt;
    qint64 parts[3] = {0, 0, 0};
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const std::optional<qint64> value = parsePiece(pieces.at(i));
        if (!value)
            return std::nullopt;
        parts[i] = *value;
    }
    // Missing pieces keep their zero: "8" gives 8.0.0, "7.2" gives 7.2.0.
    return SystemVersion{parts[0], parts[1], parts[2]};
}

QString describe(const SystemVersion &version)
{
    // The minor is always printed: 8.0.0 gives "8.0", 7.2.1 gives "7.2.1".
    QString text = QStringLiteral("%1.%2").arg(version.majorVersion).arg(version.minorVersion);
    if (version.patchVersion >= 1)
        text += QStringLiteral(".%1").arg(version.patchVersion);
    return text;
}

std::optional<SystemVersion> emulatorVersion(const QString &executable)
{
    // Segments the QVersionNumber lacks come back as 0, so a reported "8.2" becomes 8.2.0.
    const std::optional<QVersionNumber> version = HostCapabilities::current()->programVersion(executable);
    if (!version)
        return std::nullopt;
    return SystemVersion{version->majorVersion(), version->minorVersion(), version->microVersion()};
}

} // namespace WindowsGuestAvailability

} // namespace halvane
