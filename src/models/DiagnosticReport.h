#pragma once

#include "core/json/JsonValue.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace halvane {

// The outcome of one diagnostic check; stored by its raw value ("passed", …).
enum class DiagnosticStatus {
    passed,
    warning,
    failed,
    running, // shown while a run is in progress; no check produces it
};

QString rawValue(DiagnosticStatus status);
// Nothing for any text but the four raw values.
std::optional<DiagnosticStatus> diagnosticStatusFromString(const QString &text);
// "Passed", "Warning", "Failed", "Running…" (translated).
QString displayName(DiagnosticStatus status);

// One check's result. Identified by `id`; results have no equality of their own.
struct DiagnosticCheck
{
    QUuid id = QUuid::createUuid();
    QString name;
    QString description;
    DiagnosticStatus status = DiagnosticStatus::passed;
    std::optional<QString> message;
    QDateTime timestamp;

    JsonValue toJson() const;
    // Throws JsonDecodingError for a missing required key, a wrong type or an unknown status.
    static DiagnosticCheck fromJson(const JsonValue &value);
};

// The result of one diagnostics run.
struct DiagnosticReport
{
    QUuid id = QUuid::createUuid();
    // When the report was assembled; also names an exported bundle.
    QDateTime timestamp;
    // "<short version> (<build>)".
    QString appVersion;
    std::optional<QString> backendVersion;
    // The operating system's own description of its version.
    QString macOSVersion;
    QString hardwareModel;
    QList<DiagnosticCheck> checks;
    // Only in the copy written into a diagnostics bundle: that bundle's folder.
    std::optional<QString> logsArchivePath;

    // Failed when any check failed, else warning when any warned, else passed (also without
    // checks; a running check counts as passed).
    DiagnosticStatus overallStatus() const;

    // The host's model identifier.
    static QString getHardwareModel();

    JsonValue toJson() const;
    // Throws JsonDecodingError; a missing or null optional key reads as absent.
    static DiagnosticReport fromJson(const JsonValue &value);

    // The order people read a report's keys in (and those of its checks), for the ordered writer.
    static QStringList jsonKeyOrder();
};

} // namespace halvane
