#pragma once

#include <QObject>
#include <QString>
#include <QUuid>

namespace halvane {

// The process-wide notice that a VM's list of snapshots changed: sent on the GUI thread after
// a snapshot was taken, renamed, given a note, deleted or pruned. Restoring, compacting and
// rebuilding records send nothing; their callers reload the list themselves.
class SnapshotNotifications final : public QObject
{
    Q_OBJECT

public:
    static inline const QString SnapshotsDidChangeName = QStringLiteral("com.halvane.snapshotsDidChange");

    explicit SnapshotNotifications(QObject *parent = nullptr);

    // The application's notifier, made on first use and kept for the whole run.
    static SnapshotNotifications &shared();

    void postSnapshotsDidChange(const QUuid &vmID);

Q_SIGNALS:
    // Once per change, with the VM's identifier.
    void snapshotsDidChange(const QUuid &vmID);
};

} // namespace halvane
