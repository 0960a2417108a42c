#pragma once

#include "core/json/JsonCodec.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace halvane {

enum class VMOSType { macOS, linux, windows };

QString rawValue(VMOSType type); // "macos", "linux", "windows"
std::optional<VMOSType> vmOSTypeFromString(const QString &text);
inline constexpr VMOSType allVMOSTypes[] = {VMOSType::macOS, VMOSType::linux, VMOSType::windows};
// Decodes the raw string; anything else is a data-corrupted decoding error.
VMOSType decodeVMOSType(const JsonValue &value, const QStringList &codingPath);

enum class VMStatus { stopped, starting, running, paused, error };

QString rawValue(VMStatus status);
std::optional<VMStatus> vmStatusFromString(const QString &text);
// "Stopped", "Starting…", "Running", "Paused", "Error", localized.
QString displayName(VMStatus status);
VMStatus decodeVMStatus(const JsonValue &value, const QStringList &codingPath);

// A host folder shared into the guest.
struct SharedFolder
{
    QUuid id;
    QString localPath;
    QString mountPoint; // name or mount point under which the guest sees the folder
    bool readOnly = false;

    bool operator==(const SharedFolder &) const = default;

    JsonValue toJson() const;
    static SharedFolder fromJson(const JsonValue &value, const QStringList &codingPath = {});
};

// Marks a disposable sandbox clone.
struct EphemeralInfo
{
    QDateTime createdAt;
    QDateTime expiresAt;
    std::optional<QUuid> sourceVMID;

    bool operator==(const EphemeralInfo &) const = default;

    JsonValue toJson() const;
    static EphemeralInfo fromJson(const JsonValue &value, const QStringList &codingPath = {});
};

struct DisplayResolution
{
    qint64 width = 0;
    qint64 height = 0;

    bool operator==(const DisplayResolution &) const = default;

    // "1920 × 1080"
    QString displayString() const;

    // Offered for macOS and Linux guests, in this order.
    static QList<DisplayResolution> defaultResolutions();
    // Offered for Windows guests, in this order.
    static QList<DisplayResolution> windowsResolutions();

    JsonValue toJson() const;
    static DisplayResolution fromJson(const JsonValue &value, const QStringList &codingPath = {});
};

} // namespace halvane

Q_DECLARE_METATYPE(halvane::VMOSType)
Q_DECLARE_METATYPE(halvane::VMStatus)
