/*
 * Maps the OS type and status enums to and from their stored raw strings, and gives statuses
 * localized labels. Also encodes and decodes the small value records that a VM record holds:
 * shared folders, ephemeral clone info and display resolutions. Each decoder reads through
 * JsonObjectReader, so a missing or mistyped required field throws a decoding error that carries
 * the coding path. An unknown raw string throws a data-corrupted error through invalidRawValue.
 */
#include "models/RecordValueTypes.h"

#include <QCoreApplication>

namespace halvane {

namespace {

// Marked [[noreturn]] so the decode functions can end with this call and need no return after it.
[[noreturn]] void invalidRawValue(const QStringList &path, const QString &type, const QString &text)
{
    throw JsonDecodingError(JsonDecodingError::Kind::DataCorrupted, path,
                            QStringLiteral("Cannot initialize %1 from invalid String value %2").arg(type, text));
}

} // namespace

QString rawValue(VMOSType type)
{
    switch (type) {
    case VMOSType::macOS: return QStringLiteral("macos");
    case VMOSType::linux: return QStringLiteral("linux");
    case VMOSType::windows: return QStringLiteral("windows");
    }
    // Reached only for a value outside the enumerators; no stored string is empty, so this value
    // never decodes back.
    return {};
}

std::optional<VMOSType> vmOSTypeFromString(const QString &text)
{
    // The lookup reuses rawValue, so both directions agree. The comparison is case-sensitive:
    // "macOS" is refused while "macos" is accepted.
    for (VMOSType type : allVMOSTypes) {
        if (rawValue(type) == text)
            return type;
    }
    return std::nullopt;
}

VMOSType decodeVMOSType(const JsonValue &value, const QStringList &codingPath)
{
    const QString text = JsonObjectReader::decode<QString>(value, codingPath);
    if (auto type = vmOSTypeFromString(text))
        return *type;
    invalidRawValue(codingPath, QStringLiteral("VMOSType"), text);
}

QString rawValue(VMStatus status)
{
    switch (status) {
    case VMStatus::stopped: return QStringLiteral("stopped");
    case VMStatus::starting: return QStringLiteral("starting");
    case VMStatus::running: return QStringLiteral("running");
    case VMStatus::paused: return QStringLiteral("paused");
    case VMStatus::error: return QStringLiteral("error");
    }
    return {};
}

std::optional<VMStatus> vmStatusFromString(const QString &text)
{
    // Unlike the OS types, the statuses are listed here by hand. A status added to the enum but
    // not to this list would encode but never decode.
    for (VMStatus status : {VMStatus::stopped, VMStatus::starting, VMStatus::running, VMStatus::paused,
                            VMStatus::error}) {
        if (rawValue(status) == text)
            return status;
    }
    return std::nullopt;
}

QString displayName(VMStatus status)
{
    switch (status) {
    case VMStatus::stopped: return QCoreApplication::translate("VMStatus", "Stopped");
    case VMStatus::starting: return QCoreApplication::translate("VMStatus", "Starting\u2026");
    case VMStatus::running: return QCoreApplication::translate("VMStatus", "Running");
    case VMStatus::paused: return QCoreApplication::translate("VMStatus", "Paused");
    case VMStatus::error: return QCoreApplication::translate("VMStatus", "Error");
    }
    return {};
}

VMStatus decodeVMStatus(const JsonValue &value, const QStringList &codingPath)
{
    const QString text = JsonObjectReader::decode<QString>(value, codingPath);
    if (auto status = vmStatusFromString(text))
        return *status;
    invalidRawValue(codingPath, QStringLiteral("VMStatus"), text);
}

JsonValue SharedFolder::toJson() const
{
    return JsonObjectBuilder()
        .set(QStringLiteral("id"), id)
        .set(QStringLiteral("localPath"), localPath)
        .set(QStringLiteral("mountPoint"), mountPoint)
        .set(QStringLiteral("readOnly"), readOnly)
        .value();
}

SharedFolder SharedFolder::fromJson(const JsonValue &value, const QStringList &codingPath)
{
    const JsonObjectReader reader(value, codingPath);
    SharedFolder folder;
    // All four keys are required, and "id" must parse as a UUID.
    folder.id = reader.required<QUuid>(QStringLiteral("id"));
    folder.localPath = reader.required<QString>(QStringLiteral("localPath"));
    folder.mountPoint = reader.required<QString>(QStringLiteral("mountPoint"));
    folder.readOnly = reader.required<bool>(QStringLiteral("readOnly"));
    return folder;
}

JsonValue EphemeralInfo::toJson() const
{
    return JsonObjectBuilder()
        .set(QStringLiteral("createdAt"), createdAt)
        .set(QStringLiteral("expiresAt"), expiresAt)
        .set(QStringLiteral("sourceVMID"), sourceVMID)
        .value();
}

EphemeralInfo EphemeralInfo::fromJson(const JsonValue &value, const QStringList &codingPath)
{
    const JsonObjectReader reader(value, codingPath);
    EphemeralInfo info;
    info.createdAt = reader.required<QDateTime>(QStringLiteral("createdAt"));
    info.expiresAt = reader.required<QDateTime>(QStringLiteral("expiresAt"));
    // A missing "sourceVMID" decodes to no source, while both dates are required.
    info.sourceVMID = reader.optional<QUuid>(QStringLiteral("sourceVMID"));
    return info;
}

QString DisplayResolution::displayString() const
{
    // QString::number uses no locale, so 3840 becomes "3840" with no group separator.
    return QString::number(width) + QStringLiteral(" \u00D7 ") + QString::number(height);
}

QList<DisplayResolution> DisplayResolution::defaultResolutions()
{
    return {{1024, 768}, {1440, 900}, {1920, 1080}, {2560, 1440}, {2880, 1800}, {3840, 2160}};
}

QList<DisplayResolution> DisplayResolution::windowsResolutions()
{
    // Unlike defaultResolutions(), this list omits 1024 × 768 and adds 1280 × 800 and 2560 × 1600.
    return {{1280, 800}, {1440, 900}, {1920, 1080}, {2560, 1440}, {2560, 1600}};
}

JsonValue DisplayResolution::toJson() const
{
    return JsonObject{{QStringLiteral("width"), width}, {QStringLiteral("height"), height}};
}

DisplayResolution DisplayResolution::fromJson(const JsonValue &value, const QStringList &codingPath)
{
    const JsonObjectReader reader(value, codingPath);
    // Elements of a braced list are evaluated left to right, so a missing width is reported before
    // a missing height.
    return {reader.required<qint64>(QStringLiteral("width")), reader.required<qint64>(QStringLiteral("height"))};
}

} // namespace halvane
