/*
 * Restores a stopped VM's disk, firmware variable files and, when it still matches, its saved
 * memory state from one snapshot folder. restoreSnapshot holds the VM's gate claim and file access
 * while restoreSnapshotLocked runs. restoreSnapshotLocked checks ownership and status, settles any
 * interrupted earlier work and converts old layers, then checks that the snapshot's required file
 * exists. It writes a restore journal into the bundle before restoreFiles touches anything and
 * removes the journal afterwards, so a process cut off midway can be finished from the journal.
 * restoreFiles works according to the storage kind, and recordRestoredDiskSize writes the measured
 * disk size into the bundle's config for the caller to copy onto the record.
 */
#include "services/snapshots/VMSnapshotService.h"

#include "core/files/FileIO.h"
#include "engine/SavedStateFiles.h"
#include "engine/layers/DiskChainCheck.h"
#include "engine/layers/LayeredDiskConversion.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "engine/qemu/QCOW2ChainToolProtocol.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/snapshots/BundleJournal.h"
#include "services/snapshots/LayeredSnapshotFiles.h"
#include "services/snapshots/VMSnapshotServiceSupport.h"

namespace halvane {

using namespace snapshotservice;

Task<void> VMSnapshotService::restoreSnapshot(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm,
                                              ModelContext *modelContext)
{
    // The record's one change (its disk size) is saved by the caller's next save; the context
    // serves only to finish a deletion an earlier run left.
    const std::shared_ptr<VMRecord> record = vm;
    try {
        // The claim and the access token live in this frame across the co_await, so both are held
        // until the locked body has finished or thrown.
        VMOperationGate::Claim claim = m_gate->claim(vm->id(), vm->name());
        SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
        Task<void> body = restoreSnapshotLocked(std::move(snapshot), std::move(vm), modelContext);
        co_await body;
    } catch (const CancelledError &) {
        // Cancellation passes through without being logged as a failure.
        throw;
    } catch (...) {
        logFailure(QStringLiteral("restore a snapshot of"), *record);
        throw;
    }
}

Task<void> VMSnapshotService::restoreSnapshotLocked(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm,
                                                   ModelContext *modelContext)
{
    if (snapshot->vmID() != vm->id())
        throw HalvaneError::vmSnapshotRestoreFailed(tr("This snapshot does not belong to the selected VM."));
    // Only a stopped VM or one in the error state may have its files replaced.
    if (vm->status() != VMStatus::stopped && vm->status() != VMStatus::error)
        throw HalvaneError::vmSnapshotRestoreFailed(tr("Shut down the VM before restoring a snapshot."));
    // Recovery runs before any other check so that a journal left by an earlier operation is
    // settled before this restore writes its own.
    co_await recoverInterruptedWork(vm, modelContext, &HalvaneError::vmSnapshotRestoreFailed);
    if (snapshot->isDetachedFromStore())
        throw HalvaneError::vmSnapshotRestoreFailed(tr("The snapshot's disk image is missing."));
    // Layers of an earlier version's format become qcow2 first; a snapshot they cannot carry
    // over then has no "layers.json" and is refused below as missing.
    co_await convertOldLayers(vm, &HalvaneError::vmSnapshotRestoreFailed);
    const VMBundle bundle(vm->vmPath());
    const VMBundle folder = snapshotFolder(bundle, snapshot->id());
    const VMSnapshotStorage storage = snapshot->storage();
    const VMOSType os = vm->osType();
    const QString diskName = systemDiskFileName(os);
    // A layered snapshot is judged by its manifest; clone and chain snapshots by the system disk
    // file for the VM's OS, "disk.qcow2" for Windows and "disk.img" otherwise.
    const QString requiredFile = storage == VMSnapshotStorage::layered ? LayeredDiskManifest::FileName : diskName;
    if (!fileExists(folder.filePath(requiredFile))) {
        // A leftover unconverted manifest tells a snapshot that conversion could not carry over
        // from one whose files are simply gone, so each gets its own message.
        if (storage == VMSnapshotStorage::layered
            && fileExists(folder.filePath(LayeredDiskConversion::UnconvertedManifestName)))
            throw HalvaneError::vmSnapshotRestoreFailed(
                tr("This snapshot's disk could not be carried over when Halvane converted the VM's disk from the "
                   "format of an earlier version (the log says why), so it cannot be restored. You can delete it."));
        throw HalvaneError::vmSnapshotRestoreFailed(tr("The snapshot's disk image is missing."));
    }
    if (storage == VMSnapshotStorage::layered && !m_layeredStore.tool())
        throw HalvaneError::vmSnapshotRestoreFailed(layeredfiles::availabilityText());

    bool restoresMemory = false;
    // Memory is restored only when the snapshot recorded RAM, its state file exists, and the
    // bundle's current config hashes to the snapshot's recorded hash. An unreadable config falls
    // back to a disk-only restore rather than failing.
    if (snapshot->includesRAMState() && fileExists(folder.filePath(VMBundle::savedStateFileName))) {
        try {
            restoresMemory = VMSnapshot::configHash(bundle.readConfig()) == snapshot->configHash();
        } catch (const std::exception &) {
            restoresMemory = false;
        }
    }
    const SnapshotChainStore *chain = nullptr;
    if (storage == VMSnapshotStorage::chain) {
        // chainStoreFor gives null for a non-Windows VM or when no chain tool was located, and a
        // chain snapshot then cannot be restored.
        chain = chainStoreFor(*vm);
        if (!chain)
            throw HalvaneError::vmSnapshotRestoreFailed(tr("The disk image tool is missing from this build."));
    }

    // The journal holds everything restoreFiles reads (snapshot id, storage, memory flag, config
    // hash), so recovery can repeat the same restore from the journal alone.
    BundleJournal journal = BundleJournal::begin(BundleJournal::Operation::restore);
    journal.snapshot = snapshot->id();
    journal.storage = storage;
    journal.memory = restoresMemory;
    journal.configHash = snapshot->configHash();
    std::optional<quint64> recordedSize;
    {
        SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
        // Tracks whether a journal file exists to clean up; if the write itself failed there is
        // nothing to remove.
        bool journaled = false;
        try {
            journal.write(bundle.directoryPath());
            journaled = true;
            recordedSize = restoreFiles(bundle.directoryPath(), journal, m_layeredStore, chain);
            // The journal is removed only after restoreFiles has returned, so any earlier stop
            // leaves it in place for recovery.
            BundleJournal::remove(bundle.directoryPath());
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            // Every step leaves the bundle whole when it fails (the disk keeps its previous
            // chain, or the restored one): only an interrupted process needs the journal.
            if (journaled) {
                try {
                    // A failure to remove the journal is ignored so that the original error is the
                    // one reported.
                    BundleJournal::remove(bundle.directoryPath());
                } catch (const std::exception &) {
                }
            }
            try {
                std::rethrow_exception(failure);
            } catch (const HalvaneError &error) {
                // A chain that leaves the bundle is this restore's failure, not the configuration's.
                if (error.kind() == HalvaneError::Kind::invalidConfiguration)
                    throw HalvaneError::vmSnapshotRestoreFailed(error.text());
                throw;
            } catch (...) {
                // throwMapped passes HalvaneError and CancelledError through unchanged and wraps
                // other std::exception errors as restore failures.
                throwMapped(std::current_exception(), &HalvaneError::vmSnapshotRestoreFailed);
            }
        }
    }
    // recordedSize is empty when the size could not be measured or written into the config; the
    // record then keeps its old size.
    if (recordedSize && vm->diskSizeBytes() != qint64(*recordedSize))
        vm->setDiskSizeBytes(qint64(*recordedSize));
    m_logger.info(QStringLiteral("Restored snapshot '%1' onto VM %2 (RAM: %3)")
                      .arg(snapshot->name(), vm->name(),
                           restoresMemory ? QStringLiteral("true") : QStringLiteral("false")));
    co_return;
}

// Called both by a live restore and, through the journal, by recovery; it depends only on the
// bundle path, the journal and the two stores.
std::optional<quint64> VMSnapshotService::restoreFiles(const QString &bundlePath, const BundleJournal &journal,
                                                       const LayeredSnapshotStore &layeredStore,
                                                       const SnapshotChainStore *chainStore)
{
    const VMBundle bundle(bundlePath);
    const VMBundle folder = snapshotFolder(bundle, journal.snapshot);
    // Any saved state in the live bundle is dropped first, so a disk-only restore never leaves a
    // state that belongs to the replaced disk.
    bundle.discardSavedState();
    switch (journal.storage) {
    case VMSnapshotStorage::clone: {
        // The copy is of the disk its VM has: "disk.qcow2" for Windows, "disk.img" otherwise.
        const bool windows = fileExists(folder.filePath(VMBundle::qcow2DiskFileName));
        const QString diskName = windows ? VMBundle::qcow2DiskFileName : VMBundle::rawDiskFileName;
        replaceFile(bundle.filePath(diskName), folder.filePath(diskName));
        if (!windows)
            layeredStore.detachLiveLayers(bundlePath);
        break;
    }
    case VMSnapshotStorage::layered:
        layeredStore.restore(bundlePath, journal.snapshot);
        break;
    case VMSnapshotStorage::chain:
        if (!chainStore)
            throw HalvaneError::vmSnapshotRestoreFailed(tr("The disk image tool is missing from this build."));
        // The new live overlay stands on the snapshot's chain: it must stay inside the bundle
        // before anything runs on it.
        if (const auto *tool = dynamic_cast<const QEMUImageChainTool *>(&chainStore->chainTool()))
            (void)DiskChainCheck::verified(*tool, bundlePath, folder.filePath(VMBundle::qcow2DiskFileName),
                                           DiskChainCheck::Kind::qcow2Chain);
        chainStore->restore(bundle, journal.snapshot);
        break;
    }
    // A snapshot folder holds the variable files of its own kind of guest only.
    for (const QString &fileName : firmwareFileNames(VMOSType::windows) + firmwareFileNames(VMOSType::linux)) {
        if (fileExists(folder.filePath(fileName)))
            replaceFile(bundle.filePath(fileName), folder.filePath(fileName));
    }
    if (journal.memory) {
        // The state takes its name last, once it and its companions are on the disk: a restore
        // cut short leaves no state file without its fingerprint (the journal's recovery runs
        // this again).
        copySavedState(folder, bundle);
        files::writeAtomically(bundle.filePath(VMBundle::savedStateHashFileName), journal.configHash.toUtf8());
        SavedStateFiles::commitPending(bundle.filePath(VMBundle::savedStateFileName));
    }
    // The size is measured after every file is in place, so it reflects the restored disk.
    return recordRestoredDiskSize(bundle, chainStore);
}

std::optional<quint64> VMSnapshotService::recordRestoredDiskSize(const VMBundle &liveBundle,
                                                                  const SnapshotChainStore *chainStore)
{
    // Every failure here yields an empty result instead of an error, because the restore itself
    // has already succeeded.
    HalvaneVMConfig config;
    try {
        config = liveBundle.readConfig();
    } catch (const std::exception &) {
        return std::nullopt;
    }
    quint64 measured = 0;
    try {
        // Windows disks are qcow2 and are measured through the chain tool's virtual size; without
        // a chain store, measured stays 0 and nothing is recorded.
        if (config.os != VMOSType::windows)
            measured = liveBundle.systemDiskLogicalSize(config.os);
        else if (chainStore)
            measured = chainStore->chainTool().virtualSize(liveBundle.filePath(VMBundle::qcow2DiskFileName));
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // Zero counts as unknown, never as a real size.
    if (measured == 0)
        return std::nullopt;
    // The config is rewritten only when the size differs. A write failure is logged and yields
    // nothing, so the record is never given a size its config lacks.
    if (config.diskSizeBytes != measured) {
        config.diskSizeBytes = measured;
        try {
            config.write(liveBundle.filePath(VMBundle::configFileName));
        } catch (const std::exception &error) {
            Logger(LogCategory).error(QStringLiteral("Could not record the restored disk size: %1")
                                          .arg(ErrorInfo::from(error).description));
            return std::nullopt;
        }
    }
    return measured;
}

} // namespace halvane
