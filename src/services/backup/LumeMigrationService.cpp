/*
 * Translates configuration documents in the older Lume format, left in VM folders, into the
 * engine's own configuration and swaps them in place. lumeConfig decides whether a folder holds
 * such a document. makeEngineConfig maps its fields onto the engine config and fills defaults for
 * whatever is absent. replaceConfigKeepingLume writes the result over config.json and keeps the
 * old document under a second name. translateBundleInPlaceIfNeeded chains the three, so
 * translation problems come out as LumeTranslationError and a failed link or rename as a FileError
 * built from errno.
 */
#include "services/backup/LumeMigrationService.h"

#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "engine/VMBundle.h"
#include "platform/virtualization/VZMACAddress.h"
#include "platform/virtualization/VZPlatformIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <stdio.h>
#include <unistd.h>

namespace halvane {

namespace {

// Used when the old file gives no count: 2 CPUs and 2 GiB (2^31 bytes) of memory.
constexpr qint64 lumeMigrationDefaultCPUs = 2;
constexpr quint64 lumeMigrationDefaultMemory = 2147483648ULL;
// Pixel density given to every translated display, whether parsed or fallback.
constexpr qint64 lumeMigrationPixelsPerInch = 80;

QString trLumeMigration(const char *text)
{
    return QCoreApplication::translate("LumeMigrationService", text);
}

// Standard Base64 with its padding and nothing else: Qt's decoder alone forgives a missing
// "=" and stray line breaks.
std::optional<QByteArray> lumeMigrationBase64(const QString &text)
{
    // Accepts only groups of four characters, with a last group padded to four: "QUJD" and "QUI="
    // pass, "QUI" and "QU JD" do not. Only ASCII can match, so toLatin1 loses nothing.
    static const QRegularExpression strict(QStringLiteral("^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$"));
    if (!strict.match(text).hasMatch())
        return std::nullopt;
    QByteArray::FromBase64Result result =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

// Accepts only an optional sign followed by digits, so " 12", "12px" and "1e3" are refused.
// toLongLong then refuses values beyond qint64, such as twenty nines.
std::optional<qint64> lumeMigrationInteger(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// Reads errno at the moment of the throw, so callers that make other calls first must restore it.
[[noreturn]] void lumeMigrationErrno(const QString &path)
{
    throw FileError::fromErrno(errno, path);
}

} // namespace

// Writes the same keys that decode reads; optional fields are handed to the builder as they are.
JsonValue LumeVMConfigFile::toJson() const
{
    return JsonObjectBuilder()
        .set(QStringLiteral("os"), os)
        .set(QStringLiteral("cpuCount"), cpuCount)
        .set(QStringLiteral("memorySize"), memorySize)
        .set(QStringLiteral("diskSize"), diskSize)
        .set(QStringLiteral("macAddress"), macAddress)
        .set(QStringLiteral("display"), display)
        .set(QStringLiteral("hardwareModel"), hardwareModel)
        .set(QStringLiteral("machineIdentifier"), machineIdentifier)
        .value();
}

// Only "os" is required; every other field may be absent and then stays empty, so makeEngineConfig
// applies its defaults.
LumeVMConfigFile LumeVMConfigFile::decode(const QByteArray &data)
{
    const JsonValue document = parseJson(data);
    const JsonObjectReader r(document);
    LumeVMConfigFile file;
    file.os = r.required<QString>(QStringLiteral("os"));
    file.cpuCount = r.optional<qint64>(QStringLiteral("cpuCount"));
    file.memorySize = r.optional<quint64>(QStringLiteral("memorySize"));
    file.diskSize = r.optional<quint64>(QStringLiteral("diskSize"));
    file.macAddress = r.optional<QString>(QStringLiteral("macAddress"));
    file.display = r.optional<QString>(QStringLiteral("display"));
    file.hardwareModel = r.optional<QString>(QStringLiteral("hardwareModel"));
    file.machineIdentifier = r.optional<QString>(QStringLiteral("machineIdentifier"));
    return file;
}

QString LumeTranslationError::description() const
{
    switch (m_kind) {
    case Kind::unsupportedOS:
        return trLumeMigration("The guest OS '%1' is not supported by the built-in engine.").arg(m_os);
    case Kind::missingMacIdentity:
        return trLumeMigration("This macOS VM was never fully installed.");
    case Kind::invalidMacIdentity:
        return trLumeMigration("The macOS hardware identity in the old configuration is corrupted.");
    }
    return {};
}

// Yields only an old-format document. It gives nothing for a config that cannot be read within 4
// MiB, for one that already decodes as the engine's own, and for one that is neither. The native
// check comes first, so a document that would decode in both formats is left alone.
std::optional<LumeVMConfigFile> LumeMigrationService::lumeConfig(const QString &bundlePath)
{
    QByteArray data;
    try {
        data = files::read(VMBundle(bundlePath).filePath(VMBundle::configFileName), 4 * 1024 * 1024);
    } catch (const FileError &) {
        return std::nullopt;
    }
    try {
        (void)HalvaneVMConfig::decode(data);
        return std::nullopt;
    } catch (const Error &) {
        // Not native: perhaps the older format.
    }
    try {
        return LumeVMConfigFile::decode(data);
    } catch (const Error &) {
        return std::nullopt;
    }
}

// OS names match in any case. macOS needs both identity strings, each in strict Base64, while
// Linux gets a new generic machine identifier on every call. Missing CPU count and memory take the
// defaults, disk size takes the disk image's logical size and then 0, and the MAC address becomes
// a new random locally administered one.
HalvaneVMConfig LumeMigrationService::makeEngineConfig(const LumeVMConfigFile &file, const QString &bundlePath)
{
    HalvaneVMConfig config;
    const QString os = file.os.toLower();
    if (os == QStringLiteral("macos")) {
        if (!file.hardwareModel || !file.machineIdentifier)
            throw LumeTranslationError(LumeTranslationError::Kind::missingMacIdentity);
        const std::optional<QByteArray> model = lumeMigrationBase64(*file.hardwareModel);
        const std::optional<QByteArray> machine = lumeMigrationBase64(*file.machineIdentifier);
        if (!model || !machine)
            throw LumeTranslationError(LumeTranslationError::Kind::invalidMacIdentity);
        config.os = VMOSType::macOS;
        config.macPlatform = MacPlatformIdentity{*model, *machine};
    } else if (os == QStringLiteral("linux")) {
        config.os = VMOSType::linux;
        config.linuxPlatform = LinuxPlatformIdentity{VZGenericMachineIdentifier().dataRepresentation()};
    } else {
        // Reports the OS text as written, not lower-cased.
        throw LumeTranslationError(LumeTranslationError::Kind::unsupportedOS, file.os);
    }
    config.version = 1;
    config.cpuCount = file.cpuCount.value_or(lumeMigrationDefaultCPUs);
    config.memoryBytes = file.memorySize.value_or(lumeMigrationDefaultMemory);
    if (file.diskSize) {
        config.diskSizeBytes = *file.diskSize;
    } else {
        try {
            config.diskSizeBytes = VMBundle(bundlePath).diskImageLogicalSize();
        } catch (const std::exception &) {
            config.diskSizeBytes = 0;
        }
    }
    config.macAddress = file.macAddress ? *file.macAddress
                                        : VZMACAddress::randomLocallyAdministeredAddress().string();
    config.display = parseDisplay(file.display);
    return config;
}

// Accepts "WIDTHxHEIGHT" in either case, with spaces around each number, so " 1920 X 1080" gives
// 1920 by 1080. Empty pieces are dropped, so "1920x" has one piece and falls back to 1024 by 768.
// Zero or negative sizes and unparsable text fall back the same way.
VMDisplayConfig LumeMigrationService::parseDisplay(const std::optional<QString> &text)
{
    const VMDisplayConfig fallback{1024, 768, lumeMigrationPixelsPerInch};
    if (!text)
        return fallback;
    const QStringList pieces = text->toLower().split(u'x', Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        return fallback;
    const std::optional<qint64> width = lumeMigrationInteger(pieces[0].trimmed());
    const std::optional<qint64> height = lumeMigrationInteger(pieces[1].trimmed());
    if (!width || !height || *width < 1 || *height < 1)
        return fallback;
    return {*width, *height, lumeMigrationPixelsPerInch};
}

// Returns nothing when the folder holds no old-format document; a translation error or a failed
// write is thrown rather than turned into nothing.
std::optional<HalvaneVMConfig> LumeMigrationService::translateBundleInPlaceIfNeeded(const QString &bundlePath)
{
    const std::optional<LumeVMConfigFile> file = lumeConfig(bundlePath);
    if (!file)
        return std::nullopt;
    const HalvaneVMConfig config = makeEngineConfig(*file, bundlePath);

    replaceConfigKeepingLume(bundlePath, config);
    return config;
}

// Writes the new document to a hidden file beside config.json, named with eight characters of a
// fresh UUID, before anything else is touched. If linking the old document to its kept name fails,
// for instance because that name exists, only the temporary file is removed. If the rename fails,
// the temporary file and the new link are both removed, leaving config.json as it was.
void LumeMigrationService::replaceConfigKeepingLume(const QString &bundlePath, const HalvaneVMConfig &config)
{
    const VMBundle bundle(bundlePath);
    const QString current = bundle.filePath(VMBundle::configFileName);
    const QString kept = bundle.filePath(VMBundle::lumeConfigFileName);
    const QString fresh = bundle.filePath(
        QStringLiteral(".config.json.translating-") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
    config.write(fresh);
    // A second name for the old document (link() never replaces an existing one), then the
    // new document renamed over "config.json": a crash at any point leaves a complete
    // "config.json", old or new.
    if (::link(QFile::encodeName(current).constData(), QFile::encodeName(kept).constData()) != 0) {
        // Saved because unlink may overwrite errno before lumeMigrationErrno reads it.
        const int error = errno;
        ::unlink(QFile::encodeName(fresh).constData());
        errno = error;
        lumeMigrationErrno(kept);
    }
    if (::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(current).constData()) != 0) {
        const int error = errno;
        ::unlink(QFile::encodeName(fresh).constData());
        ::unlink(QFile::encodeName(kept).constData());
        errno = error;
        lumeMigrationErrno(current);
    }
}

} // namespace halvane
