/*
 * Holds one process-wide notifier, created on first use and never deleted, which re-emits each
 * posted change as a signal.
 */
#include "services/snapshots/SnapshotNotifications.h"

namespace halvane {

SnapshotNotifications::SnapshotNotifications(QObject *parent) : QObject(parent) {}

SnapshotNotifications &SnapshotNotifications::shared()
{
    static SnapshotNotifications *instance = new SnapshotNotifications();
    return *instance;
}

void SnapshotNotifications::postSnapshotsDidChange(const QUuid &vmID)
{
    Q_EMIT snapshotsDidChange(vmID);
}

} // namespace halvane
