#pragma once

#include "core/async/Task.h"
#include "services/snapshots/BundleJournal.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace halvane {

class LayeredSnapshotStore;
class ModelContext;
class SnapshotChainStore;

// Brings a VM bundle back to a whole state after a process ended in the middle of changing it:
// what the bundle's journal (BundleJournal) names is finished or undone, and an interrupted
// conversion of an earlier version's layers (LayeredDiskConversion) is completed or dropped.
// Afterwards the VM has a complete chain holding its newest data, and every snapshot folder
// is whole or gone.
//
// It runs when the inventory first meets a bundle (at launch, recoverEarlierWork) and before
// each operation that uses a bundle: a start, every snapshot operation, a configuration change,
// a clone and a backup. One recovery runs at a time in the process. All of it blocks on files
// and qemu-img: call it off the GUI thread.
namespace BundleRecovery {

enum class Scope {
    // The caller holds the VM in the operation gate: no operation of this process runs on it.
    ownedByCaller,
    // Anything may run meanwhile: a journal the running process wrote is left alone.
    earlierProcesses,
};

struct Report
{
    // The operation whose journal was finished or undone.
    std::optional<BundleJournal::Operation> recovered;
    // A deleted snapshot, or an undone take of a running chain, whose files are gone and whose
    // record is still to go (finishDeletedRecord); its journal stays until then.
    std::optional<QUuid> recordToRemove;
    // Layer files an earlier run left that no chain names any more (removed when the bundle
    // holds no journal).
    QStringList removedLayers;
};

// Whether the bundle holds a journal or an interrupted conversion. A few lstat calls.
bool isPending(const QString &bundlePath);

// Finishes or undoes what the journal names, with the given stores (`chainStore` may be null:
// an operation on a Windows chain then waits for a build that has one). Throws the failure of
// a step; the journal then stays for the next try. An unreadable journal is logged and
// removed. A bundle without a journal loses the layer files older than this process that no
// manifest and no image's header names (an operation that ended while it removed them).
Report recover(const QString &bundlePath, const LayeredSnapshotStore &layeredStore,
               const SnapshotChainStore *chainStore, Scope scope);
// The same with the host's qemu-img; nothing to do for a bundle with neither a pending
// operation nor a "Layers" folder.
Report recover(const QString &bundlePath, Scope scope);

// What recoverPending answers: the report, or in `failure` the words of the step that failed.
struct Outcome
{
    Report report;
    std::optional<QString> failure;
};

// When the bundle holds something pending (isPending), recover(bundlePath, scope) on the
// global thread pool; nothing otherwise. A failure of the recovery comes back in the outcome,
// never thrown.
Task<Outcome> recoverPending(QString bundlePath, Scope scope);

// What the inventory does for each bundle it meets (at launch before anything else uses
// them): recover(earlierProcesses) with the host's qemu-img, logging a failure rather than
// throwing, then discardStateWithoutFingerprint(). Answers whether a journal was recovered,
// layers were removed or a saved state was discarded.
bool recoverEarlierWork(const QString &bundlePath);

// A saved state ("state.vzvmsave") an earlier run left without a readable configuration
// fingerprint (killed in the middle of a suspend, or a build that named the state before its
// fingerprint) can never resume: its family is discarded (VMBundle::discardSavedState) with a
// notice in the log, so the VM shows as stopped rather than suspended. Nothing else in the
// bundle is touched. A bundle that still holds a journal, and a state written since this
// process started, are left alone. Answers whether the state was discarded. Never throws.
bool discardStateWithoutFingerprint(const QString &bundlePath);

// When the bundle's journal is a delete, or an undone take of a running chain, whose snapshot
// folder is gone: removes that snapshot's record (when it is one of `vmID`'s), gives the
// records that named it as their parent its parent (a chain's layers above it now stand on
// that one), saves, and removes the journal. Answers whether a record went. Never throws; a
// failed save keeps the journal for the next try.
bool finishDeletedRecord(const QUuid &vmID, const QString &bundlePath, ModelContext &modelContext, Scope scope);

// Undoes a take that may have stopped after any of its steps; the journal stays (the caller
// removes it). A chain take needs `chainStore`. Throws the first failure.
void undoTake(const QString &bundlePath, const BundleJournal &journal, const LayeredSnapshotStore &layeredStore,
              const SnapshotChainStore *chainStore);

// Grows whichever system disk the bundle has (a layered chain, a raw "disk.img" or a qcow2
// "disk.qcow2") to at least `size` bytes and records the size in "config.json". Never shrinks;
// running it again changes nothing. Throws the first failure.
void finishGrowth(const QString &bundlePath, quint64 size, const LayeredSnapshotStore &layeredStore);

} // namespace BundleRecovery

} // namespace halvane
