/*
 * Declares VMRecord, a QObject holding one VM's stored values in a Fields struct. It pairs each
 * value with a reader, a setter and a Field enumerator that the changed() signal carries, and it
 * adds answers derived from those values. Observers connect to changed() and read back through the
 * getters or fields(). The store sets membership through setModelContext(), held weakly so a
 * destroyed store leaves the record detached. Optional fields tell "never stored" from an empty
 * value; the resolved…() readers flatten that difference.
 */
#pragma once

#include "models/BackendMode.h"
#include "models/LinuxDistribution.h"
#include "models/RecordValueTypes.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <optional>

namespace halvane {

// The library store's record of one VM: what the application lists and edits without
// opening the bundle. Records are shared objects living on the GUI thread; every change goes
// through a setter, which emits changed() so views and view models can follow it. The
// library store materializes records and marks which ones belong to it.
class VMRecord final : public QObject
{
    Q_OBJECT

public:
    // The stored fields, in schema order.
    struct Fields
    {
        // There is no setter, so the id stays as constructed or materialized.
        QUuid id;
        QString name;
        // The OS family drives linuxDistribution(), the list icon and name, and
        // shutdownAsksInsideGuest().
        VMOSType osType = VMOSType::linux;
        std::optional<QString> osVersionLabel;
        // Raw text rather than the enum, so an unrecognised stored value is kept as is;
        // backendMode() reads it as bundled unless it is "native".
        QString backendModeRaw = QStringLiteral("bundled");
        // The bundle directory; hasSuspendedState() looks for its saved-state file here.
        QString vmPath;
        // In bytes, unlike memoryMB, which counts megabytes.
        qint64 diskSizeBytes = 0;
        int memoryMB = 0;
        int cpuCount = 0;
        // Only stopped and error allow bundle edits, through canModifyBundleFiles().
        VMStatus status = VMStatus::stopped;
        std::optional<QDateTime> lastLaunchedAt;
        QDateTime createdAt;
        QDateTime updatedAt;
        // Not optional: an empty list is the only "no tags" state, and the designated constructor
        // leaves it empty.
        QStringList tags;
        std::optional<bool> isFavorite;
        std::optional<QString> notes;
        std::optional<QString> imageSource;
        QList<SharedFolder> sharedFolders;
        std::optional<QString> pendingInstallerImagePath;
        // Both unset and empty read as no images through resolvedMountedImages(); the setter
        // stores exactly what it is given.
        std::optional<QStringList> mountedImages;
        std::optional<QStringList> usbStorageDevices;
        std::optional<DisplayResolution> displayResolution;
        // Maps a path to its bookmark data; setBookmark() adds or replaces one entry at a time.
        std::optional<QMap<QString, QByteArray>> bookmarksByPath;
        std::optional<QString> sshUsername;
        std::optional<QString> sshPrivateKeyPath;
        std::optional<QByteArray> sshPrivateKeyBookmark;
        // Its presence alone makes the record ephemeral; isExpired() compares its expiresAt with
        // the caller's time.
        std::optional<EphemeralInfo> ephemeral;
        std::optional<bool> autoSnapshotBeforeAgentStart;
        std::optional<bool> startsWithHalvane;

        // Member-wise over every field, timestamps included, so two snapshots differing only in
        // updatedAt compare unequal.
        bool operator==(const Fields &) const = default;
    };

    // One enumerator per Fields member, in the same order, carried by changed() to name the field
    // written; no setter writes id, so the shown setters never emit it.
    enum class Field {
        id, name, osType, osVersionLabel, backendModeRaw, vmPath, diskSizeBytes, memoryMB, cpuCount,
        status, lastLaunchedAt, createdAt, updatedAt, tags, isFavorite, notes, imageSource,
        sharedFolders, pendingInstallerImagePath, mountedImages, usbStorageDevices, displayResolution,
        bookmarksByPath, sshUsername, sshPrivateKeyPath, sshPrivateKeyBookmark, ephemeral,
        autoSnapshotBeforeAgentStart, startsWithHalvane,
    };
    // Registers the enumeration with Qt's meta-object system, so its values can be looked up by
    // name.
    Q_ENUM(Field)

    // The designated initializer: createdAt and updatedAt are the current time, tags empty,
    // every optional field not named here unset. Does not insert the record into a store.
    VMRecord(const QUuid &id, const QString &name, VMOSType osType,
             const std::optional<QString> &osVersionLabel, BackendMode backendMode,
             const QString &vmPath, qint64 diskSizeBytes, int memoryMB, int cpuCount,
             VMStatus status, const std::optional<QString> &imageSource,
             const QList<SharedFolder> &sharedFolders,
             const std::optional<QString> &pendingInstallerImagePath,
             const std::optional<QStringList> &mountedImages,
             const std::optional<QStringList> &usbStorageDevices,
             const std::optional<DisplayResolution> &displayResolution,
             QObject *parent = nullptr);
    // Materializes a record from stored values (the library store's path).
    explicit VMRecord(Fields fields, QObject *parent = nullptr);

    // A reference into the record's own storage: valid only while the record lives, and it
    // reflects later setter calls.
    const Fields &fields() const { return m_fields; }

    const QUuid &id() const { return m_fields.id; }
    const QString &name() const { return m_fields.name; }
    VMOSType osType() const { return m_fields.osType; }
    const std::optional<QString> &osVersionLabel() const { return m_fields.osVersionLabel; }
    const QString &backendModeRaw() const { return m_fields.backendModeRaw; }
    const QString &vmPath() const { return m_fields.vmPath; }
    qint64 diskSizeBytes() const { return m_fields.diskSizeBytes; }
    int memoryMB() const { return m_fields.memoryMB; }
    int cpuCount() const { return m_fields.cpuCount; }
    VMStatus status() const { return m_fields.status; }
    const std::optional<QDateTime> &lastLaunchedAt() const { return m_fields.lastLaunchedAt; }
    const QDateTime &createdAt() const { return m_fields.createdAt; }
    const QDateTime &updatedAt() const { return m_fields.updatedAt; }
    const QStringList &tags() const { return m_fields.tags; }
    const std::optional<bool> &isFavorite() const { return m_fields.isFavorite; }
    const std::optional<QString> &notes() const { return m_fields.notes; }
    const std::optional<QString> &imageSource() const { return m_fields.imageSource; }
    const QList<SharedFolder> &sharedFolders() const { return m_fields.sharedFolders; }
    const std::optional<QString> &pendingInstallerImagePath() const { return m_fields.pendingInstallerImagePath; }
    const std::optional<QStringList> &mountedImages() const { return m_fields.mountedImages; }
    const std::optional<QStringList> &usbStorageDevices() const { return m_fields.usbStorageDevices; }
    const std::optional<DisplayResolution> &displayResolution() const { return m_fields.displayResolution; }
    const std::optional<QMap<QString, QByteArray>> &bookmarksByPath() const { return m_fields.bookmarksByPath; }
    const std::optional<QString> &sshUsername() const { return m_fields.sshUsername; }
    const std::optional<QString> &sshPrivateKeyPath() const { return m_fields.sshPrivateKeyPath; }
    const std::optional<QByteArray> &sshPrivateKeyBookmark() const { return m_fields.sshPrivateKeyBookmark; }
    const std::optional<EphemeralInfo> &ephemeral() const { return m_fields.ephemeral; }
    const std::optional<bool> &autoSnapshotBeforeAgentStart() const { return m_fields.autoSnapshotBeforeAgentStart; }
    const std::optional<bool> &startsWithHalvane() const { return m_fields.startsWithHalvane; }

    // Each setter assigns and emits changed() with its Field, even when the new value equals the
    // old one.
    void setName(const QString &value);
    void setOsType(VMOSType value);
    void setOsVersionLabel(const std::optional<QString> &value);
    void setBackendModeRaw(const QString &value);
    void setVmPath(const QString &value);
    void setDiskSizeBytes(qint64 value);
    void setMemoryMB(int value);
    void setCpuCount(int value);
    void setStatus(VMStatus value);
    void setLastLaunchedAt(const std::optional<QDateTime> &value);
    void setCreatedAt(const QDateTime &value);
    void setUpdatedAt(const QDateTime &value);
    void setTags(const QStringList &value);
    void setIsFavorite(const std::optional<bool> &value);
    void setNotes(const std::optional<QString> &value);
    void setImageSource(const std::optional<QString> &value);
    void setSharedFolders(const QList<SharedFolder> &value);
    void setPendingInstallerImagePath(const std::optional<QString> &value);
    void setMountedImages(const std::optional<QStringList> &value);
    void setUsbStorageDevices(const std::optional<QStringList> &value);
    void setDisplayResolution(const std::optional<DisplayResolution> &value);
    void setBookmarksByPath(const std::optional<QMap<QString, QByteArray>> &value);
    void setSshUsername(const std::optional<QString> &value);
    void setSshPrivateKeyPath(const std::optional<QString> &value);
    void setSshPrivateKeyBookmark(const std::optional<QByteArray> &value);
    void setEphemeral(const std::optional<EphemeralInfo> &value);
    void setAutoSnapshotBeforeAgentStart(const std::optional<bool> &value);
    void setStartsWithHalvane(const std::optional<bool> &value);

    // Derived answers.
    bool isEphemeral() const { return m_fields.ephemeral.has_value(); }
    // The caller supplies the current time, so expiry is checked against whatever clock it uses.
    bool isExpired(const QDateTime &now) const;
    BackendMode backendMode() const;
    void setBackendMode(BackendMode mode);
    void updateTimestamp();
    // Only for Linux guests, and taken from the version label and image source text, so it can
    // change when either of them is set.
    std::optional<LinuxDistribution> linuxDistribution() const;
    QString listIconName() const;
    QString listOSDisplayName() const;
    bool canModifyBundleFiles() const;
    // Another name for canModifyBundleFiles(), for callers asking whether the configuration may be
    // edited.
    bool isShutDownForEditing() const { return canModifyBundleFiles(); }
    QMap<QString, QByteArray> resolvedBookmarksByPath() const;
    // Note the argument order: bookmark data first, then the path it belongs to.
    void setBookmark(const QByteArray &bookmark, const QString &path);
    QStringList resolvedMountedImages() const;
    QStringList resolvedUSBStorageDevices() const;
    // A stopped (or failed) VM whose bundle holds "state.vzvmsave"; touches the disk.
    bool hasSuspendedState() const;
    // macOS guests answer a shutdown request in their own dialog.
    bool shutdownAsksInsideGuest() const { return m_fields.osType == VMOSType::macOS; }
    // True only for a set, non-blank path.
    bool hasPendingInstallerImage() const;

    // Store membership: the store that holds the record, or none (deleted or never inserted).
    QObject *modelContext() const { return m_modelContext.data(); }
    // Passing nullptr detaches the record; no signal is emitted either way.
    void setModelContext(QObject *context) { m_modelContext = context; }
    // Also true once the store object is destroyed, because the QPointer then reads null.
    bool isDetachedFromStore() const { return m_modelContext.isNull(); }

Q_SIGNALS:
    // Emitted after the field is written, once per setter call; receivers read the new value
    // through the matching getter.
    void changed(halvane::VMRecord::Field field);

private:
    template<typename T>
    void assign(T &member, const T &value, Field field);

    // Written only by the constructors and assign(), so every later change passes through
    // changed().
    Fields m_fields;
    // A weak pointer: it does not own the store and resets itself when that object is destroyed.
    QPointer<QObject> m_modelContext;
};

} // namespace halvane
