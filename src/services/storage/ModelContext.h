#pragma once

#include "models/VMRecord.h"
#include "models/VMSnapshot.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>

#include <memory>
#include <optional>

namespace halvane {

// The library store's working set: every VM and snapshot record as a live, shared object
// (one object per identity), with pending inserts, changes and deletions until save().
// Lives on the GUI thread; every view, view model and service works on the one main context.
class ModelContext final : public QObject
{
    Q_OBJECT

public:
    // Loads every record of the open database `connectionName`. Throws StoreError when a
    // stored row cannot be read back.
    explicit ModelContext(const QString &connectionName, QObject *parent = nullptr);
    ~ModelContext() override;

    QList<std::shared_ptr<VMRecord>> vmRecords() const;
    std::shared_ptr<VMRecord> vmRecord(const QUuid &id) const;
    // All snapshots, or those of one VM.
    QList<std::shared_ptr<VMSnapshot>> snapshots(const std::optional<QUuid> &vmID = std::nullopt) const;
    std::shared_ptr<VMSnapshot> snapshot(const QUuid &id) const;

    // A record with the id of one already held replaces it (ids are unique in the store).
    void insert(const std::shared_ptr<VMRecord> &record);
    void insert(const std::shared_ptr<VMSnapshot> &snapshot);
    // The record leaves the context at once and reports isDetachedFromStore.
    void remove(const std::shared_ptr<VMRecord> &record);
    void remove(const std::shared_ptr<VMSnapshot> &snapshot);

    bool hasChanges() const;
    // Grows with every change of a VM record held and every insertion and removal of one, saved
    // or not: whoever publishes the list of records tells by it whether there is news.
    quint64 recordsRevision() const { return m_recordsRevision; }
    // Writes pending inserts, changes and deletions in one transaction. Throws StoreError;
    // on failure nothing is written and the changes stay pending.
    void save();

Q_SIGNALS:
    void didSave();
    // A record or snapshot was inserted or removed.
    void contentsChanged();

private:
    void track(VMRecord *record);
    void track(VMSnapshot *snapshot);
    void load();

    QString m_connectionName;
    QHash<QUuid, std::shared_ptr<VMRecord>> m_records;
    QHash<QUuid, std::shared_ptr<VMSnapshot>> m_snapshots;
    QSet<QUuid> m_dirtyRecords;
    QSet<QUuid> m_dirtySnapshots;
    QSet<QUuid> m_deletedRecords;
    QSet<QUuid> m_deletedSnapshots;
    quint64 m_recordsRevision = 0;
};

} // namespace halvane
