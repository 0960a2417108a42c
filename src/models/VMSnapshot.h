#pragma once

#include "models/HalvaneVMConfig.h"
#include "models/RecordValueTypes.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <optional>

namespace halvane {

enum class VMSnapshotKind { manual, automatic };
QString rawValue(VMSnapshotKind kind);
std::optional<VMSnapshotKind> vmSnapshotKindFromString(const QString &text);

enum class VMSnapshotStorage { clone, chain, layered };
QString rawValue(VMSnapshotStorage storage);
std::optional<VMSnapshotStorage> vmSnapshotStorageFromString(const QString &text);

// The library store's record of one snapshot. Like VMRecord it is a shared object on the GUI
// thread whose setters emit changed().
class VMSnapshot final : public QObject
{
    Q_OBJECT

public:
    struct Fields
    {
        QUuid id;
        QUuid vmID;
        QString name;
        std::optional<QString> note;
        QDateTime createdAt;
        bool includesRAMState = false;
        QString guestOSTypeRaw;
        QString configHash;
        qint64 logicalDiskSizeBytes = 0;
        std::optional<QString> kindRaw;
        std::optional<QString> storageRaw;
        std::optional<QUuid> parentSnapshotID;
        std::optional<bool> takenWhileRunningRaw;

        bool operator==(const Fields &) const = default;
    };

    enum class Field {
        id, vmID, name, note, createdAt, includesRAMState, guestOSTypeRaw, configHash,
        logicalDiskSizeBytes, kindRaw, storageRaw, parentSnapshotID, takenWhileRunningRaw,
    };
    Q_ENUM(Field)

    // The designated initializer; reads no clock (the caller passes createdAt).
    VMSnapshot(const QUuid &id, const QUuid &vmID, const QString &name, bool includesRAMState,
               VMOSType guestOSType, const QString &configHash, qint64 logicalDiskSizeBytes,
               const std::optional<QString> &note, const QDateTime &createdAt,
               VMSnapshotKind kind, VMSnapshotStorage storage,
               const std::optional<QUuid> &parentSnapshotID, bool takenWhileRunning,
               QObject *parent = nullptr);
    explicit VMSnapshot(Fields fields, QObject *parent = nullptr);

    const Fields &fields() const { return m_fields; }
    const QUuid &id() const { return m_fields.id; }
    const QUuid &vmID() const { return m_fields.vmID; }
    const QString &name() const { return m_fields.name; }
    const std::optional<QString> &note() const { return m_fields.note; }
    const QDateTime &createdAt() const { return m_fields.createdAt; }
    bool includesRAMState() const { return m_fields.includesRAMState; }
    const QString &guestOSTypeRaw() const { return m_fields.guestOSTypeRaw; }
    const QString &configHash() const { return m_fields.configHash; }
    qint64 logicalDiskSizeBytes() const { return m_fields.logicalDiskSizeBytes; }
    const std::optional<QString> &kindRaw() const { return m_fields.kindRaw; }
    const std::optional<QString> &storageRaw() const { return m_fields.storageRaw; }
    const std::optional<QUuid> &parentSnapshotID() const { return m_fields.parentSnapshotID; }
    const std::optional<bool> &takenWhileRunningRaw() const { return m_fields.takenWhileRunningRaw; }

    void setVmID(const QUuid &value);
    void setName(const QString &value);
    void setNote(const std::optional<QString> &value);
    void setIncludesRAMState(bool value);
    void setTakenWhileRunningRaw(const std::optional<bool> &value);
    void setParentSnapshotID(const std::optional<QUuid> &value);
    void setKindRaw(const std::optional<QString> &value);
    void setStorageRaw(const std::optional<QString> &value);

    // Unknown or unset raw texts read as manual and clone.
    VMSnapshotKind kind() const;
    VMSnapshotStorage storage() const;

    QObject *modelContext() const { return m_modelContext.data(); }
    void setModelContext(QObject *context) { m_modelContext = context; }
    bool isDetachedFromStore() const { return m_modelContext.isNull(); }

    // The fingerprint of a configuration that decides whether saved memory still fits: SHA-256
    // of its compact, key-sorted JSON without the fields that may change under a saved state
    // (automatic graphics fallback, dynamic resolution, port forwards); 64 lower-case hex
    // digits. Stable across releases: stored hashes are compared with new ones.
    static QString configHash(const HalvaneVMConfig &config);

Q_SIGNALS:
    void changed(halvane::VMSnapshot::Field field);

private:
    template<typename T>
    void assign(T &member, const T &value, Field field);

    Fields m_fields;
    QPointer<QObject> m_modelContext;
};

// The content of a snapshot's "meta.json", which travels with the bundle and rebuilds lost
// records.
struct SnapshotMetadata
{
    static constexpr qint64 writtenFormatVersion = 5;

    qint64 formatVersion = writtenFormatVersion;
    QUuid id;
    QString name;
    QDateTime createdAt;
    bool includesRAMState = false;
    VMOSType guestOSType = VMOSType::linux;
    QString configHash;
    qint64 logicalDiskSizeBytes = 0;
    std::optional<QString> note;
    std::optional<QString> kind;
    std::optional<QString> storage;
    std::optional<QUuid> parentSnapshotID;
    std::optional<bool> takenWhileRunning;

    bool operator==(const SnapshotMetadata &) const = default;

    SnapshotMetadata() = default;
    explicit SnapshotMetadata(const VMSnapshot &snapshot);

    JsonValue toJson() const;
    static SnapshotMetadata fromJson(const JsonValue &value);
    static SnapshotMetadata decode(const QByteArray &data);
};

} // namespace halvane
