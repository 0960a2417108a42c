#pragma once

#include "core/json/JsonValue.h"
#include "models/RecordValueTypes.h"
#include "models/VMBackupProgress.h"

#include <QDateTime>
#include <QStringList>

#include <memory>
#include <optional>

namespace halvane {

class VMRecord;

// The package's "manifest.json": what a backup package is and where it came from.
struct VMBackupManifest
{
    static constexpr qint64 writtenFormatVersion = 1;
    // The engine version of a package that names none.
    static inline const QString unknownVersion = QStringLiteral("Unknown");

    qint64 formatVersion = writtenFormatVersion;
    QDateTime createdAt;
    QString appVersion;
    // "engineVersion", else the older packages' "bundledLumeVersion", else "Unknown".
    QString engineVersion = unknownVersion;
    QString originalName;
    QString originalDirectoryName;
    QString originalVMPath;
    std::optional<quint64> uncompressedBytes;

    bool operator==(const VMBackupManifest &) const = default;

    JsonValue toJson() const;
    // Throws JsonDecodingError (and JsonParseError from decode); a date with fractional seconds
    // or an offset other than "Z" is refused.
    static VMBackupManifest fromJson(const JsonValue &value);
    static VMBackupManifest decode(const QByteArray &data);
};

// A disk image a VM used from outside its bundle, which its backup does not hold.
struct VMBackupLeftOutImage
{
    enum class Kind { mountedImage, usbStorage, installer };

    Kind kind = Kind::mountedImage;
    QString path; // as the backed-up VM knew it

    bool operator==(const VMBackupLeftOutImage &) const = default;
};

// The package's "vm-record.json": the library record's fields that a restored VM keeps.
struct VMBackupRecordSnapshot
{
    QString name;
    VMOSType osType = VMOSType::linux;
    std::optional<QString> osVersionLabel;
    QString vmPath;
    qint64 diskSizeBytes = 0;
    int memoryMB = 0;
    int cpuCount = 0;
    std::optional<QString> imageSource;
    QList<SharedFolder> sharedFolders;
    std::optional<QString> pendingInstallerImagePath;
    QStringList mountedImages;
    QStringList usbStorageDevices;
    std::optional<DisplayResolution> displayResolution;
    std::optional<QStringList> tags;
    std::optional<QString> notes;

    bool operator==(const VMBackupRecordSnapshot &) const = default;

    VMBackupRecordSnapshot() = default;
    // Absent media lists become empty ones. GUI thread.
    explicit VMBackupRecordSnapshot(const VMRecord &vm);

    JsonValue toJson() const;
    static VMBackupRecordSnapshot fromJson(const JsonValue &value);
    static VMBackupRecordSnapshot decode(const QByteArray &data);

    // `path` rewritten from under `oldRoot` to under `newRoot`, after "." and ".." are taken
    // out of both (links are not followed); nothing unless it lies strictly inside `oldRoot`.
    static std::optional<QString> relocate(const QString &path, const QString &oldRoot, const QString &newRoot);

    // A new, stopped, native record at `vmPath` with a new identifier. Only the references to
    // files inside the old bundle survive, moved into the new one; no bookmark, SSH setting or
    // other per-machine state travels. Not inserted anywhere.
    std::shared_ptr<VMRecord> makeRestoredVM(const QString &name, const QString &vmPath,
                                             const QDateTime &now = QDateTime::currentDateTimeUtc()) const;

    // The images that makeRestoredVM() leaves out because they lie outside the old bundle:
    // mounted images, then USB storage images, then the pending installer image, each list
    // in its order.
    QList<VMBackupLeftOutImage> imagesOutsideBundle() const;
};

// A finished restore: the new record, and the images the VM had attached from outside its
// folder, which did not come along (the user may attach them again).
struct VMBackupRestoreResult
{
    std::shared_ptr<VMRecord> record;
    QList<VMBackupLeftOutImage> imagesLeftOut;
};

namespace backupJson {
// The documents' date form, yyyy-MM-ddTHH:mm:ssZ, and nothing else.
std::optional<QDateTime> toWholeSecondDate(const QString &text);
// Pretty-printed with sorted keys, as both documents are written.
QByteArray encode(const JsonValue &document);
} // namespace backupJson

} // namespace halvane
