#pragma once

#include "core/async/Clock.h"
#include "core/async/Future.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "services/snapshots/BundleJournal.h"
#include "services/snapshots/LayeredSnapshotStore.h"
#include "services/snapshots/SnapshotChainStore.h"
#include "services/snapshots/VMSnapshotServiceProtocol.h"

#include <QMap>
#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace halvane {

class DiskLayerToolProtocol;
class QCOW2ChainToolProtocol;
class SnapshotNotifications;
class VMEngineProtocol;
class VMOperationGate;

// Takes, lists, renames, annotates, restores, deletes, prunes and compacts the snapshots of one
// VM at a time, for every guest type and the three storage kinds: a copy of the system disk
// ("clone"), a qcow2 overlay chain of a Windows VM ("chain") or frozen layers of a layered
// disk ("layered").
//
// A snapshot lives in "Snapshots/<ID>/" of the VM's bundle (ID: the snapshot's identifier in
// upper case) with its "meta.json" and, by kind, the disk copy, chain image or "layers.json",
// the firmware variable files and, with memory, "state.vzvmsave" and its companions.
//
// Taking, restoring, deleting, pruning and compacting are exclusive operations: they hold the
// VM in the operation gate from their first check to their last step and refuse a busy VM
// with vmBusy before changing anything. Renaming and setting a note take no gate but refuse a
// busy VM. Each first finishes or undoes what an earlier run left unfinished on the bundle
// (BundleRecovery), and writes its own journal (BundleJournal) before its first change of the
// bundle, so a process killed in the middle leaves nothing a later start or operation cannot
// put right: a take is undone, a restore done again, a delete finished with its record, a
// merge finished.
//
// Lives on the GUI thread. The file work of taking and restoring runs there too, inside the
// operation, while the guest is stopped or paused; deleting and compacting run theirs through
// offMain(), since merging qcow2 layers or disk layers can take minutes. The service must outlive the tasks it returns: its holders (the detail
// view model, the automation handler) keep it for as long as they run operations.
class VMSnapshotService final : public QObject, public VMSnapshotServiceProtocol
{
    Q_OBJECT

public:
    static inline const QString LogCategory = QStringLiteral("VMSnapshotService");
    static inline const QString MetadataFileName = QStringLiteral("meta.json");

    // `engine` (may be null: live snapshots are then refused) must outlive the service.
    // `chainTool` turns on qcow2 chains for Windows VMs; `layerTool` turns on layered disks for
    // macOS and Linux VMs (with the host's chain flattener). Null gate and notifier take the
    // application's shared ones; `clock` gives the records' creation times.
    VMSnapshotService(VMEngineProtocol *engine, std::shared_ptr<const QCOW2ChainToolProtocol> chainTool,
                      std::shared_ptr<const DiskLayerToolProtocol> layerTool, VMOperationGate *gate = nullptr,
                      SnapshotNotifications *notifier = nullptr, Clock &clock = Clock::system(),
                      QObject *parent = nullptr);
    ~VMSnapshotService() override;

    // What the application builds: the shared engine router, the QEMU runtime's qemu-img when
    // there is one, and the host's layer tool when it offers layered disks.
    static std::unique_ptr<VMSnapshotService> createForApplication(QObject *parent = nullptr);
    // The same over `engine` (which must outlive the service) in place of the shared router.
    static std::unique_ptr<VMSnapshotService> createForApplication(VMEngineProtocol &engine, QObject *parent = nullptr);

    VMEngineProtocol *engine() const { return m_engine; }
    const std::optional<SnapshotChainStore> &chainStore() const { return m_chainStore; }
    const LayeredSnapshotStore &layeredStore() const { return m_layeredStore; }

    QList<std::shared_ptr<VMSnapshot>> listSnapshots(const VMRecord &vm, ModelContext &modelContext) override;
    // vmSnapshotEditFailed for a deleted record, a record of another VM, a blank name or a
    // missing snapshot folder; vmBusy while the VM is busy; the store's and the writer's
    // errors unchanged (the record then keeps its previous name).
    void renameSnapshot(const std::shared_ptr<VMSnapshot> &snapshot, const VMRecord &vm, const QString &name,
                        ModelContext &modelContext) override;
    void setSnapshotNote(const std::shared_ptr<VMSnapshot> &snapshot, const VMRecord &vm,
                         const std::optional<QString> &note, ModelContext &modelContext) override;
    std::optional<qint64> snapshotAllocatedBytes(const VMSnapshot &snapshot, const VMRecord &vm) override;
    // notCarriedOver: a layered snapshot whose folder holds the manifest the conversion set
    // aside and no other; missing: no snapshot folder, no disk copy, chain image or manifest in
    // it, or a layer its manifest lists is gone.
    std::optional<SnapshotDiskProblem> snapshotDiskProblem(const VMSnapshot &snapshot, const VMRecord &vm) override;

    // Stopped (or error) VMs are captured on disk, taking over a suspended state that still
    // fits their configuration; running and paused VMs are paused for a live capture and
    // resumed when they were running. Sends the change notice once on success. Refusals are
    // vmSnapshotFailed with a sentence, snapshotChainTooDeep and vmBusy, before anything is
    // written; later failures undo the partial snapshot and are thrown as HalvaneError
    // unchanged or vmSnapshotFailed with their description. A live memory save that fails
    // keeps a disk-only snapshot and throws vmSnapshotFailed saying so.
    Task<std::shared_ptr<VMSnapshot>> takeSnapshot(std::shared_ptr<VMRecord> vm, QString name, bool includeRAM,
                                                   VMSnapshotKind kind, ModelContext *modelContext) override;
    // Refused with vmSnapshotRestoreFailed (another VM's snapshot, a VM not shut down, missing
    // snapshot data, no layer tool or chain tool for it) before anything changes. Every
    // snapshot stays; no change notice is sent.
    Task<void> restoreSnapshot(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm,
                               ModelContext *modelContext) override;
    // vmBusy; vmSnapshotDeleteFailed for another VM's snapshot, a bundle that cannot be found,
    // a chain snapshot without a disk tool or with later layers on a VM that is not shut down,
    // and failed disk-tool runs; file errors and the save's error unchanged. The record stays
    // on every failure before the save. A snapshot whose folder is already gone only loses its
    // record. Once the file work has begun it runs to its end, also when the task is cancelled.
    // Sends the change notice on success, after the gate is released.
    Task<void> deleteSnapshot(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm,
                              ModelContext *modelContext) override;
    // Newest first, by creation time; a snapshot that cannot be deleted (a busy VM included)
    // is logged and skipped. One change notice per deleted snapshot.
    Task<int> pruneAutomaticSnapshots(std::shared_ptr<VMRecord> vm, int keeping, ModelContext *modelContext) override;
    // Never for Windows or without a layer tool; otherwise when the plan shortens the live
    // chain and frees space (as qemu-img measures the merged layer), or shortens a live chain
    // that has reached the layer limit. Runs qemu-img: a few milliseconds on this thread.
    bool canCompactSnapshots(const VMRecord &vm) override;
    // vmBusy; vmSnapshotCompactFailed for a VM that is not shut down (stopped or error), for
    // Windows and without a layer tool; the store's errors unchanged; CancelledError once the
    // merge has seen the cancellation. The VM stays busy until the merge has really ended.
    Task<void> compactSnapshots(std::shared_ptr<VMRecord> vm, std::function<void(double)> progress) override;

    // Building blocks the operations share.

    // The chain store for a Windows VM when the build carries qemu-img; nothing otherwise.
    const SnapshotChainStore *chainStoreFor(const VMRecord &vm) const;
    // "nvram.qcow2" for Windows, "nvram.bin" then "efi_vars.fd" otherwise.
    static QStringList firmwareFileNames(VMOSType os);
    // "disk.qcow2" for Windows, "disk.img" otherwise.
    static QString systemDiskFileName(VMOSType os);
    // Allocated bytes of the file; nothing when it does not exist or cannot be read.
    static std::optional<qint64> allocatedBytes(const QString &path);
    // Fills the snapshot folder `destination` from the live bundle `source`: for a layered
    // macOS or Linux bundle and a folder named by a UUID, a frozen copy of the live top layer;
    // otherwise a copy of the system disk. Then the firmware files the bundle has. Copies share
    // blocks where the file system can clone, else copy only data (a sparse disk stays sparse).
    // The first failure is thrown; nothing is cleaned up here.
    void cloneDisk(const VMBundle &source, const VMBundle &destination, VMOSType os,
                   const QMap<QString, QByteArray> &bookmarks) const;
    // Copies the bundle's "state.vzvmsave" and, when present, "state.vzvmsave.devices" into the
    // snapshot folder (made when missing), the state named last. The hash and media companions
    // are not copied.
    void copySuspendedState(const VMBundle &from, const VMBundle &to) const;
    // Copies the saved state of `from` under its pending name into `to` and its ".devices"
    // companion, when there is one, atomically; the caller writes what else belongs beside it
    // and then names the state (SavedStateFiles::commitPending).
    static void copySavedState(const VMBundle &from, const VMBundle &to);
    // Copies `source` to the new file `destination` when a file exists at `source`.
    static void cloneIfExists(const QString &source, const QString &destination);
    // Replaces `target` by a copy of `source` with one final rename, through
    // ".<name>.<UUID>.restoring" beside it. The target keeps its content when it fails.
    static void replaceFile(const QString &target, const QString &source);
    // Writes "meta.json" of the snapshot's folder; vmSnapshotEditFailed when the folder is gone.
    void writeSnapshotMetadata(const VMSnapshot &snapshot, const VMRecord &vm) const;

    // The file work of restoring the snapshot the journal names: the saved state goes, the
    // disk by storage kind, every variable file the snapshot holds, the memory state when the
    // journal says so, then "config.json" records the disk's size (answered; nothing when it
    // could not be measured or written). It only reads the snapshot's files, so running it
    // again after an interruption at any step gives the same bundle. `chainStore` is needed
    // for a chain snapshot only. Throws the first failure.
    static std::optional<quint64> restoreFiles(const QString &bundlePath, const BundleJournal &journal,
                                               const LayeredSnapshotStore &layeredStore,
                                               const SnapshotChainStore *chainStore);

    // Before an operation uses the VM's bundle (the caller holds its gate): finishes or undoes
    // what an interrupted earlier one left (BundleRecovery), off the GUI thread, and removes
    // the record of a snapshot whose deletion it finished. A failure is thrown as `wrap` of
    // its reason.
    Task<void> recoverInterruptedWork(std::shared_ptr<VMRecord> vm, ModelContext *modelContext,
                                      HalvaneError (*wrap)(const QString &));

    // A macOS or Linux bundle whose layered disk is still in an earlier version's format is
    // converted first (LayeredDiskConversion), off the GUI thread; nothing happens otherwise.
    // A failure is thrown as `wrap` of its reason (a disk-space error unchanged).
    Task<void> convertOldLayers(std::shared_ptr<VMRecord> vm, HalvaneError (*wrap)(const QString &));

    // Runs blocking file work on the thread pool and gives its result (or error) back on the
    // awaiting task's thread. The work must not touch records or the model context. Cancelling
    // the awaiting task stops the wait, not the work: await it through shielded() wherever the
    // caller must not go on (release the gate, change records) before the work has ended.
    template<typename Function>
    static auto offMain(Function function) -> Task<std::invoke_result_t<Function &>>
    {
        using Value = std::invoke_result_t<Function &>;
        QFuture<Value> future = runInBackground(std::move(function));
        if constexpr (std::is_void_v<Value>) {
            co_await future;
        } else {
            Value value = co_await future;
            co_return value;
        }
    }

private:
    enum class Mode { offline, liveDiskOnly, liveMemory };

    Task<std::shared_ptr<VMSnapshot>> takeSnapshotLocked(std::shared_ptr<VMRecord> vm, QString name,
                                                         bool includeRAM, VMSnapshotKind kind,
                                                         ModelContext *modelContext);
    bool layeredCapture(const VMRecord &vm, const VMBundle &bundle, bool running) const;
    // `journal` is written already; the take removes it once it may no longer be undone.
    Task<void> takeLiveQEMUSnapshot(std::shared_ptr<VMRecord> vm, std::shared_ptr<VMSnapshot> snapshot,
                                    const SnapshotChainStore *chain, VMBundle sourceBundle,
                                    VMBundle snapshotBundle, bool withMemory, BundleJournal journal,
                                    ModelContext *modelContext);
    Task<void> captureLiveSnapshot(std::shared_ptr<VMRecord> vm, VMBundle source, VMBundle snapshot);
    Task<void> restoreSnapshotLocked(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm,
                                     ModelContext *modelContext);
    // The deletion proper; the caller holds the VM's gate and access.
    Task<void> deleteSnapshotLocked(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm,
                                    ModelContext *modelContext);
    Task<void> deleteChainSnapshot(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm,
                                   ModelContext *modelContext);
    // Makes "config.json" record the restored disk's logical size and answers it.
    static std::optional<quint64> recordRestoredDiskSize(const VMBundle &liveBundle,
                                                         const SnapshotChainStore *chainStore);
    // Undoes what the take the journal names left on disk, with the journal in the bundle for
    // the time it takes (written again unless `journalOnDisk`), then removes the journal; a
    // failure is logged and the journal stays for the next recovery.
    void rollBackTake(const VMBundle &bundle, const BundleJournal &journal, bool journalOnDisk) const;
    void writeMetadataFile(const VMSnapshot &snapshot, const VMBundle &snapshotBundle) const;
    void editSnapshot(const std::shared_ptr<VMSnapshot> &snapshot, const VMRecord &vm, ModelContext &modelContext,
                      const std::function<void()> &apply, const std::function<void()> &undo);

    VMEngineProtocol *m_engine;
    std::optional<SnapshotChainStore> m_chainStore;
    LayeredSnapshotStore m_layeredStore;
    VMOperationGate *m_gate;
    SnapshotNotifications *m_notifier;
    Clock &m_clock;
    // Logs the current exception as the failure of `what` on `vm`, with the VM's name and
    // identifier so its Logs tab shows it. Call inside a catch block.
    void logFailure(const QString &what, const VMRecord &vm) const;

    Logger m_logger{LogCategory};
};

} // namespace halvane
