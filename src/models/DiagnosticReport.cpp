/*
 * Gives diagnostic statuses their stored and displayed names, converts checks and reports to and
 * from JSON, combines check results into one status and describes the host machine. Each toJson
 * writes the same keys that its fromJson reads, and a report nests its checks through
 * DiagnosticCheck's pair, so a report read back has the same content. A status is stored by its
 * raw value and read back through diagnosticStatusFromString, and an unknown value is refused as
 * corrupt data. jsonKeyOrder supplies one key ranking that covers both records for the ordered
 * writer.
 */
#include "models/DiagnosticReport.h"

#include "core/host/HostCapabilities.h"
#include "core/json/JsonCodec.h"

#include <QCoreApplication>

namespace halvane {

QString rawValue(DiagnosticStatus status)
{
    // These raw values are what stored reports contain, so changing one makes older reports
    // unreadable.
    switch (status) {
    case DiagnosticStatus::passed: return QStringLiteral("passed");
    case DiagnosticStatus::warning: return QStringLiteral("warning");
    case DiagnosticStatus::failed: return QStringLiteral("failed");
    case DiagnosticStatus::running: return QStringLiteral("running");
    }
    // This is reached only for a value outside the enum.
    return QStringLiteral("passed");
}

std::optional<DiagnosticStatus> diagnosticStatusFromString(const QString &text)
{
    // The lookup goes back through rawValue, so only an exact lower-case match succeeds: "Passed"
    // gives nothing.
    for (DiagnosticStatus status : {DiagnosticStatus::passed, DiagnosticStatus::warning,
                                    DiagnosticStatus::failed, DiagnosticStatus::running}) {
        if (rawValue(status) == text)
            return status;
    }
    return std::nullopt;
}

QString displayName(DiagnosticStatus status)
{
    switch (status) {
    // Each display name is translated under the "DiagnosticStatus" context.
    case DiagnosticStatus::passed: return QCoreApplication::translate("DiagnosticStatus", "Passed");
    case DiagnosticStatus::warning: return QCoreApplication::translate("DiagnosticStatus", "Warning");
    case DiagnosticStatus::failed: return QCoreApplication::translate("DiagnosticStatus", "Failed");
    case DiagnosticStatus::running:
        return QCoreApplication::translate("DiagnosticStatus", "Running\u2026");
    }
    return QString();
}

JsonValue DiagnosticCheck::toJson() const
{
    // The message is passed as an optional, and id and timestamp go through the JSON codec's own
    // conversions.
    return JsonObjectBuilder()
        .set(QStringLiteral("id"), id)
        .set(QStringLiteral("name"), JsonValue(name))
        .set(QStringLiteral("description"), JsonValue(description))
        .set(QStringLiteral("status"), JsonValue(rawValue(status)))
        .set(QStringLiteral("message"), message)
        .set(QStringLiteral("timestamp"), timestamp)
        .value();
}

DiagnosticCheck DiagnosticCheck::fromJson(const JsonValue &value)
{
    const JsonObjectReader reader(value);
    DiagnosticCheck check;
    // required throws JsonDecodingError when the key is missing or has the wrong type.
    check.id = reader.required<QUuid>(QStringLiteral("id"));
    check.name = reader.required<QString>(QStringLiteral("name"));
    check.description = reader.required<QString>(QStringLiteral("description"));
    const QString status = reader.required<QString>(QStringLiteral("status"));
    const auto parsed = diagnosticStatusFromString(status);
    // A status such as "skipped" is reported as corrupt data at the path of "status", with the
    // offending text in the message.
    if (!parsed)
        throw JsonDecodingError(JsonDecodingError::Kind::DataCorrupted,
                                reader.pathTo(QStringLiteral("status")),
                                QStringLiteral("Cannot initialize DiagnosticStatus from invalid "
                                               "String value %1")
                                    .arg(status));
    check.status = *parsed;
    // A missing or null message reads as absent.
    check.message = reader.optional<QString>(QStringLiteral("message"));
    check.timestamp = reader.required<QDateTime>(QStringLiteral("timestamp"));
    return check;
}

DiagnosticStatus DiagnosticReport::overallStatus() const
{
    // The first failed check ends the loop. [warning, running, failed] gives failed, [running,
    // warning] gives warning, and no checks gives passed.
    bool warned = false;
    for (const DiagnosticCheck &check : checks) {
        if (check.status == DiagnosticStatus::failed)
            return DiagnosticStatus::failed;
        warned = warned || check.status == DiagnosticStatus::warning;
    }
    return warned ? DiagnosticStatus::warning : DiagnosticStatus::passed;
}

QString DiagnosticReport::getHardwareModel()
{
    // The machine's model with its processor and memory: what a report reader needs to
    // judge speed, since the model name alone says little on a PC.
    const std::shared_ptr<const HostCapabilities> host = HostCapabilities::current();
    const QString model = host->hardwareModel();
    QStringList parts;
    const QString processor = host->processorModel();
    // An unknown processor name is left out, not written as an empty part.
    if (!processor.isEmpty())
        parts.append(processor);
    const int processors = host->processorCount();
    // The processor count is always listed, in the singular only for exactly 1.
    parts.append(processors == 1 ? QStringLiteral("1 logical processor")
                                 : QStringLiteral("%1 logical processors").arg(processors));
    // A memory size of 0 is treated as unknown and left out. The integer division drops any
    // remainder: 17179869184 bytes gives "16384 MiB memory".
    if (const quint64 memory = host->physicalMemory())
        parts.append(QStringLiteral("%1 MiB memory").arg(memory / (1024 * 1024)));
    // With model "X", 8 processors and 16 GiB this gives "X (8 logical processors, 16384 MiB
    // memory)". With no model, only the joined parts are returned.
    return model.isEmpty() ? parts.join(QStringLiteral(", "))
                           : model + QStringLiteral(" (") + parts.join(QStringLiteral(", ")) + u')';
}

JsonValue DiagnosticReport::toJson() const
{
    JsonArray checkValues;
    // checks.size() is never negative, so converting it to size_t for reserve is exact.
    checkValues.reserve(size_t(checks.size()));
    for (const DiagnosticCheck &check : checks)
        checkValues.push_back(check.toJson());
    return JsonObjectBuilder()
        .set(QStringLiteral("id"), id)
        .set(QStringLiteral("timestamp"), timestamp)
        .set(QStringLiteral("appVersion"), JsonValue(appVersion))
        .set(QStringLiteral("backendVersion"), backendVersion)
        .set(QStringLiteral("macOSVersion"), JsonValue(macOSVersion))
        .set(QStringLiteral("hardwareModel"), JsonValue(hardwareModel))
        .set(QStringLiteral("checks"), JsonValue(std::move(checkValues)))
        .set(QStringLiteral("logsArchivePath"), logsArchivePath)
        .value();
}

DiagnosticReport DiagnosticReport::fromJson(const JsonValue &value)
{
    const JsonObjectReader reader(value);
    DiagnosticReport report;
    report.id = reader.required<QUuid>(QStringLiteral("id"));
    report.timestamp = reader.required<QDateTime>(QStringLiteral("timestamp"));
    report.appVersion = reader.required<QString>(QStringLiteral("appVersion"));
    report.backendVersion = reader.optional<QString>(QStringLiteral("backendVersion"));
    report.macOSVersion = reader.required<QString>(QStringLiteral("macOSVersion"));
    report.hardwareModel = reader.required<QString>(QStringLiteral("hardwareModel"));
    // The checks array is required. Each element goes through DiagnosticCheck::fromJson, and the
    // first bad element makes the whole report fail.
    const auto checkValues = reader.required<std::vector<JsonValue>>(QStringLiteral("checks"));
    for (const JsonValue &checkValue : checkValues)
        report.checks.append(DiagnosticCheck::fromJson(checkValue));
    // logsArchivePath is present only in a bundle's copy; elsewhere it reads as absent.
    report.logsArchivePath = reader.optional<QString>(QStringLiteral("logsArchivePath"));
    return report;
}

QStringList DiagnosticReport::jsonKeyOrder()
{
    // One ranking serves both records: a check has no version fields, a report no name.
    return {QStringLiteral("id"),           QStringLiteral("name"),
            QStringLiteral("description"),  QStringLiteral("status"),
            QStringLiteral("message"),      QStringLiteral("timestamp"),
            QStringLiteral("appVersion"),   QStringLiteral("backendVersion"),
            QStringLiteral("macOSVersion"), QStringLiteral("hardwareModel"),
            QStringLiteral("checks"),       QStringLiteral("logsArchivePath")};
}

} // namespace halvane
