#pragma once

#include "core/async/Task.h"
#include "models/VMSnapshot.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class ModelContext;
class VMRecord;

// Why a listed snapshot can no longer be restored: its disk is gone.
struct SnapshotDiskProblem
{
    enum class Kind {
        notCarriedOver, // left behind when the VM's disk was converted from an earlier version's format
        missing,        // the snapshot's disk image, or a layer of it, is not there
    };
    Kind kind = Kind::missing;
    QString reason; // a sentence for the user

    bool operator==(const SnapshotDiskProblem &) const = default;
};

// The snapshot operations the detail view model and the automation server hold. Called on
// the GUI thread; the model context and records are the library store's live objects.
class VMSnapshotServiceProtocol
{
public:
    virtual ~VMSnapshotServiceProtocol() = default;

    // The VM's snapshot records, newest first. Reads no file.
    virtual QList<std::shared_ptr<VMSnapshot>> listSnapshots(const VMRecord &vm, ModelContext &modelContext) = 0;
    // The name is trimmed; the record and the snapshot's "meta.json" change together or not at
    // all. Refused while the VM is busy.
    virtual void renameSnapshot(const std::shared_ptr<VMSnapshot> &snapshot, const VMRecord &vm,
                                const QString &name, ModelContext &modelContext) = 0;
    // A note of white space only, or none, clears the note.
    virtual void setSnapshotNote(const std::shared_ptr<VMSnapshot> &snapshot, const VMRecord &vm,
                                 const std::optional<QString> &note, ModelContext &modelContext) = 0;
    // Bytes the snapshot's own disk layer occupies; nothing for a copied disk or when unknown.
    virtual std::optional<qint64> snapshotAllocatedBytes(const VMSnapshot &snapshot, const VMRecord &vm) = 0;
    // Why the snapshot cannot be restored, when its disk is gone: never offered for a restore,
    // it can only be deleted. Reads a few file entries.
    virtual std::optional<SnapshotDiskProblem> snapshotDiskProblem(const VMSnapshot &, const VMRecord &)
    {
        return std::nullopt;
    }

    // Records the VM's present state as a new snapshot, inserted into `modelContext` and saved.
    // `modelContext` must outlive the task.
    virtual Task<std::shared_ptr<VMSnapshot>> takeSnapshot(std::shared_ptr<VMRecord> vm, QString name,
                                                           bool includeRAM, VMSnapshotKind kind,
                                                           ModelContext *modelContext) = 0;
    // Puts a shut-down VM back to the snapshot's disk, firmware variables and, while its
    // configuration still matches, memory. `vm.diskSizeBytes` follows the restored disk; the
    // caller's next save stores it.
    virtual Task<void> restoreSnapshot(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm,
                                       ModelContext *modelContext) = 0;
    // Removes the snapshot's files and its record (saved). Later qcow2 layers built on it keep
    // their content and the other records' parents follow. `modelContext` must outlive the task.
    virtual Task<void> deleteSnapshot(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm,
                                      ModelContext *modelContext) = 0;
    // Deletes the VM's automatic snapshots beyond the newest `keeping`, one exclusive deletion
    // each; never throws. Gives how many went.
    virtual Task<int> pruneAutomaticSnapshots(std::shared_ptr<VMRecord> vm, int keeping,
                                              ModelContext *modelContext) = 0;
    // Whether merging the layered disk's layers is worth offering. Reads files, changes nothing.
    virtual bool canCompactSnapshots(const VMRecord &vm) = 0;
    // Merges shared layers of a shut-down VM's layered disk. `progress` (0…1) is called from a
    // worker thread. Cancelling the task stops the merge at its next check.
    virtual Task<void> compactSnapshots(std::shared_ptr<VMRecord> vm, std::function<void(double)> progress) = 0;
};

} // namespace halvane
