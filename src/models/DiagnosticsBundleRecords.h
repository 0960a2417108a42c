#pragma once

#include "core/json/JsonValue.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvane {

// The records of a diagnostics bundle, one JSON file each. Each writes its keys under its
// field names (unset optionals left out) and reads them back; fromJson throws
// JsonDecodingError for a missing required key or a wrong type. jsonKeyOrder() gives the order
// the bundle writes the keys in.

// "settings.json": all of the settings a bundle holds.
struct DiagnosticsSettingsSnapshot
{
    QString storagePath;
    QString backendMode = QStringLiteral("native");

    JsonValue toJson() const;
    static DiagnosticsSettingsSnapshot fromJson(const JsonValue &value);
    static QStringList jsonKeyOrder();
};

// "system.json".
struct DiagnosticsSystemSnapshot
{
    QString bundleIdentifier;
    QString appVersion;
    std::optional<QString> backendVersion;
    QString macOSVersion;
    QString hardwareModel;
    QDateTime exportedAt;

    JsonValue toJson() const;
    static DiagnosticsSystemSnapshot fromJson(const JsonValue &value);
    static QStringList jsonKeyOrder();
};

// One visible child of the storage folder.
struct DiagnosticsStorageEntry
{
    QString name;
    QString path;
    bool isDirectory = false;
    // 0 for folders and when unknown.
    qint64 fileSize = 0;

    JsonValue toJson() const;
    static DiagnosticsStorageEntry fromJson(const JsonValue &value);
};

// "storage.json".
struct DiagnosticsStorageSnapshot
{
    QString storagePath;
    bool exists = false;
    QList<DiagnosticsStorageEntry> entries;

    JsonValue toJson() const;
    static DiagnosticsStorageSnapshot fromJson(const JsonValue &value);
    static QStringList jsonKeyOrder();
};

// "engine/metadata.json".
struct DiagnosticsEngineMetadata
{
    QString engineVersion;
    QDateTime exportedAt;

    JsonValue toJson() const;
    static DiagnosticsEngineMetadata fromJson(const JsonValue &value);
    static QStringList jsonKeyOrder();
};

// An element of "engine/vm-list.json"; the four optionals only when the VM's configuration
// could be read.
struct DiagnosticsVMBundleEntry
{
    QString name;
    QString path;
    std::optional<QString> os;
    std::optional<qint64> cpuCount;
    std::optional<qint64> memoryBytes;
    std::optional<qint64> diskSizeBytes;

    JsonValue toJson() const;
    static DiagnosticsVMBundleEntry fromJson(const JsonValue &value);
    static QStringList jsonKeyOrder();
};

} // namespace halvane
