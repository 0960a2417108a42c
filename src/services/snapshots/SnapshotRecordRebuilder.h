#pragma once

#include "engine/VMBundle.h"
#include "models/RecordValueTypes.h"

#include <QUuid>

namespace halvane {

class ModelContext;
class SnapshotChainStore;

// Makes the library store's snapshot records match the snapshot folders of one VM's bundle
// ("Snapshots/<id>/" with a "meta.json"): removes the record of a snapshot whose deletion an
// earlier run left unfinished (BundleRecovery::finishDeletedRecord), registers folders without
// a record (but not the one an unfinished operation works on), gives copied snapshots new
// identities (their folders move, and for qcow2 chains the layers built on them are
// re-pointed), and takes over records whose VM no longer exists.
//
// Called by the backup restore for the VM it has just made and by the inventory when it meets
// a bundle on disk. Runs on the GUI thread, blocking on the bundle's files and, for a chain
// rename, on the disk-image tool; it takes no gate of its own.
namespace SnapshotRecordRebuilder {

inline const QString LogCategory = QStringLiteral("SnapshotRebuild");

// The number of snapshots registered plus the records taken over or removed; 0 when there was
// nothing to do, the records could not be read, or the store could not be saved. Never throws.
// `chainStore` may be null: copied chain snapshots then stay unregistered.
int rebuild(const QUuid &vmID, VMOSType osType, const VMBundle &bundle, ModelContext &modelContext,
            const SnapshotChainStore *chainStore);

} // namespace SnapshotRecordRebuilder

} // namespace halvane
