/*
 * Takes a new snapshot of a VM. takeSnapshot holds the VM's gate and bookmark access around
 * takeSnapshotLocked and posts the change notice only after both are released. takeSnapshotLocked
 * checks the name and the bundle, settles earlier interrupted work, picks a mode from the VM's
 * status, builds the record and writes a take journal before its first change of the bundle. The
 * capture itself is then handed to takeLiveQEMUSnapshot (running disk-only captures, and running
 * memory captures on a chain), to captureLiveSnapshot (running memory captures without a chain),
 * or done in place for a stopped VM. The record is inserted and saved last; a failure before that
 * undoes the partial snapshot through rollBackTake or uncaptureRunning.
 */
#include "services/snapshots/VMSnapshotService.h"

#include "engine/VMEngineProtocol.h"
#include "engine/VZEngine.h"
#include "services/lifecycle/SaveStateFailureText.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/snapshots/ChainFiles.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "services/snapshots/VMSnapshotServiceSupport.h"
#include "services/storage/ModelContext.h"

namespace halvane {

using namespace snapshotservice;

namespace {

// Chains deeper than this under the live disk take no further snapshot.
constexpr int MaximumChainDepthForCapture = 15;

// An absent device list counts as none. Any listed device blocks a memory capture and the adoption
// of a suspended state.
bool hasUSBStorage(const VMRecord &vm)
{
    return !vm.usbStorageDevices().value_or(QStringList()).isEmpty();
}

// Inserts and saves the record. When the save throws, the record is removed and saved again, so
// the context keeps no unsaved record. A failure of that second save is swallowed, and the first
// error is rethrown.
void saveInserted(ModelContext &modelContext, const std::shared_ptr<VMSnapshot> &snapshot)
{
    modelContext.insert(snapshot);
    try {
        modelContext.save();
    } catch (...) {
        // Kept before the second save, so the caller sees the first save's error and not the error
        // of the cleanup.
        const std::exception_ptr failure = std::current_exception();
        modelContext.remove(snapshot);
        try {
            modelContext.save();
        } catch (const std::exception &) {
        }
        std::rethrow_exception(failure);
    }
}

// Takes back a record that saveInserted already saved, for a live take that failed afterwards. A
// failing save is ignored so that the rollback that follows still runs.
void forget(ModelContext &modelContext, const std::shared_ptr<VMSnapshot> &snapshot)
{
    modelContext.remove(snapshot);
    try {
        modelContext.save();
    } catch (const std::exception &) {
    }
}

} // namespace

Task<std::shared_ptr<VMSnapshot>> VMSnapshotService::takeSnapshot(std::shared_ptr<VMRecord> vm, QString name,
                                                                  bool includeRAM, VMSnapshotKind kind,
                                                                  ModelContext *modelContext)
{
    // A QPointer becomes null if the notifier object is destroyed while this task is suspended, so
    // the notice is then skipped instead of using a dead object.
    QPointer<SnapshotNotifications> notifier = m_notifier;
    const QUuid vmID = vm->id();
    std::shared_ptr<VMSnapshot> snapshot;
    {
        // The claim is taken before the first suspension, so a busy VM is refused at once; it
        // is released before the notice goes out.
        try {
            VMOperationGate::Claim claim = m_gate->claim(vm->id(), vm->name());
            SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
            // The body is awaited inside the try, so its failures are logged against the VM here
            // with its name and identifier.
            Task<std::shared_ptr<VMSnapshot>> body = takeSnapshotLocked(vm, name, includeRAM, kind, modelContext);
            snapshot = co_await body;
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
            logFailure(QStringLiteral("take a snapshot of"), *vm);
            throw;
        }
    }
    // The notice goes out on success only, after the claim and the access token have left scope.
    if (notifier)
        notifier->postSnapshotsDidChange(vmID);
    co_return snapshot;
}

// Storage choice for Windows or without a layer tool: never layered. A running VM counts as
// layered only when its bundle already is. A stopped VM is always captured through the layered
// store, whatever layout its bundle has now.
bool VMSnapshotService::layeredCapture(const VMRecord &vm, const VMBundle &bundle, bool running) const
{
    if (vm.osType() == VMOSType::windows || !m_layeredStore.tool())
        return false;
    SecurityScopedBookmarkStore::AccessToken access = beginAccess(vm);
    return running ? bundle.isLayered() : true;
}

Task<std::shared_ptr<VMSnapshot>> VMSnapshotService::takeSnapshotLocked(std::shared_ptr<VMRecord> vm, QString name,
                                                                        bool includeRAM, VMSnapshotKind kind,
                                                                        ModelContext *modelContext)
{
    // A blank or white-space-only name is refused before recovery or any file work starts.
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        throw HalvaneError::vmSnapshotFailed(tr("Enter a name for the snapshot."));
    // An interrupted earlier take, restore or delete is settled before the bundle is read. Its
    // failure surfaces as vmSnapshotFailed.
    co_await recoverInterruptedWork(vm, modelContext, &HalvaneError::vmSnapshotFailed);
    const VMBundle bundle(vm->vmPath());
    if (!bundle.isValid())
        throw HalvaneError::vmSnapshotFailed(tr("The VM bundle is incomplete at %1.").arg(vm->vmPath()));
    HalvaneVMConfig config;
    try {
        config = bundle.readConfig();
    } catch (const std::exception &) {
        throw HalvaneError::vmSnapshotFailed(tr("Could not read the VM configuration."));
    }
    // A new layer goes on a qcow2 chain only: layers of an earlier version's format are
    // converted first.
    co_await convertOldLayers(vm, &HalvaneError::vmSnapshotFailed);

    // A starting VM is refused. Running and paused VMs are captured live; stopped VMs and VMs in
    // error are captured offline.
    const VMStatus status = vm->status();
    Mode mode = Mode::offline;
    bool stateExists = false;
    bool adoptState = false;
    switch (status) {
    case VMStatus::running:
    case VMStatus::paused:
        mode = includeRAM ? Mode::liveMemory : Mode::liveDiskOnly;
        break;
    case VMStatus::starting:
        throw HalvaneError::vmSnapshotFailed(tr("Shut down the VM before taking a disk-only snapshot."));
    case VMStatus::stopped:
    case VMStatus::error:
        mode = Mode::offline;
        break;
    }
    // The checks for a memory capture run in this order, all before the journal is written, so a
    // refusal leaves the bundle untouched: USB storage, graphics acceleration, the engine's own
    // blocker, and whether state can be saved now.
    if (mode == Mode::liveMemory) {
        if (hasUSBStorage(*vm))
            throw HalvaneError::vmSnapshotFailed(
                tr("A snapshot with memory can't be taken while a USB storage device is attached, because restoring "
                   "it would corrupt that device. Detach the device, or take a disk-only snapshot."));
        if (config.isGraphicsAccelerated())
            throw HalvaneError::vmSnapshotFailed(tr("A snapshot with memory can't be taken while graphics "
                                                    "acceleration is on. Take a disk-only snapshot instead."));
        // Without an engine these two checks are skipped. The live capture paths then refuse with
        // "Live snapshots are unavailable" and undo the journal.
        if (const std::optional<QString> blocker = m_engine ? m_engine->saveStateBlocker(vm->id()) : std::nullopt)
            throw HalvaneError::vmSnapshotFailed(
                tr("A snapshot with memory can't be taken of this VM now: %1. Take a disk-only snapshot instead.")
                    .arg(*blocker));
        if (m_engine && !m_engine->canSaveStateNow(vm->osType())) {
            // A Windows guest is not held back by a locked screen but by its engine: QEMU cannot
            // migrate a guest whose system disk is an NVMe drive.
            if (vm->osType() == VMOSType::windows)
                throw HalvaneError::vmSnapshotFailed(
                    tr("A snapshot with memory can't be taken of this VM, because its engine cannot save the memory "
                       "of a guest with an NVMe system disk. Take a disk-only snapshot instead."));
            throw HalvaneError::vmSnapshotFailed(tr("A snapshot with memory can only be taken while this computer is "
                                                    "unlocked. Unlock it, or take a disk-only snapshot."));
        }
    } else if (mode == Mode::offline) {
        // Offline: a suspended state is adopted into the snapshot only when it matches the current
        // configuration and no USB storage is attached. A state that exists but is not adopted
        // marks the disk as taken while running.
        stateExists = fileExists(bundle.filePath(VMBundle::savedStateFileName));
        adoptState = stateExists && VZEngine::savedStateMatches(bundle, config) && !hasUSBStorage(*vm);
    }

    // The snapshot's identifier also names its folder, "Snapshots/<ID>/".
    const QUuid id = QUuid::createUuid();
    const VMBundle folder = snapshotFolder(bundle, id);
    // The logical size stays 0 when it cannot be measured.
    qint64 logicalSize = 0;
    try {
        logicalSize = qint64(bundle.systemDiskLogicalSize(vm->osType()));
    } catch (const std::exception &) {
    }
    const SnapshotChainStore *chain = chainStoreFor(*vm);
    const bool layered = layeredCapture(*vm, bundle, mode != Mode::offline);
    // A chain takes precedence over layered, and layered over clone. For example, a Windows VM in
    // a build with qemu-img gets a chain; a stopped macOS VM with a layer tool gets layered; a
    // running Linux VM on a plain disk gets a clone.
    const VMSnapshotStorage storage = chain ? VMSnapshotStorage::chain
                                            : (layered ? VMSnapshotStorage::layered : VMSnapshotStorage::clone);
    // Example: a stopped VM whose saved state matches gives includesRAM true and takenWhileRunning
    // false. If that state does not match, it gives false and true.
    const bool includesRAM = mode == Mode::liveMemory || (mode == Mode::offline && adoptState);
    // Marks a disk captured from a running guest without its memory, which restores as after a
    // power loss: a disk-only live capture, or a stopped VM's disk left by a suspend whose state
    // is not kept. A capture with memory restores the running guest whole, so it is not marked.
    const bool takenWhileRunning = mode == Mode::liveDiskOnly || (mode == Mode::offline && stateExists && !adoptState);
    // The stored forms: no raw value for a manual kind, a clone or a snapshot not taken while
    // running, so records read the same as those written before these fields existed.
    VMSnapshot::Fields fields;
    fields.id = id;
    fields.vmID = vm->id();
    fields.name = trimmed;
    fields.createdAt = m_clock.now();
    fields.includesRAMState = includesRAM;
    fields.guestOSTypeRaw = rawValue(vm->osType());
    fields.configHash = VMSnapshot::configHash(config);
    fields.logicalDiskSizeBytes = logicalSize;
    if (kind != VMSnapshotKind::manual)
        fields.kindRaw = rawValue(kind);
    if (storage != VMSnapshotStorage::clone)
        fields.storageRaw = rawValue(storage);
    if (takenWhileRunning)
        fields.takenWhileRunningRaw = true;
    // The record exists only in memory until the capture succeeds; saveInserted adds it to the
    // context.
    auto snapshot = std::make_shared<VMSnapshot>(std::move(fields));

    // Every capture says first what it is about to do, so that an interrupted one is undone
    // (BundleRecovery) before anything else uses the bundle.
    BundleJournal journal = BundleJournal::begin(BundleJournal::Operation::take);
    // These fields tell a later recovery which folder, which storage kind and which capture path
    // to undo.
    journal.snapshot = id;
    journal.storage = storage;
    journal.running = mode != Mode::offline;
    try {
        SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
        // For a stopped, already layered bundle, the live manifest is stored as it was before the
        // capture, so an undo can put it back.
        if (layered && mode == Mode::offline && bundle.isLayered())
            journal.previousLive = LayeredDiskManifest::read(bundle.filePath(LayeredDiskManifest::FileName));
        journal.write(bundle.directoryPath());
    } catch (...) {
        // Nothing has changed yet if writing the journal fails. HalvaneError and cancellations
        // pass as they are; any other error becomes vmSnapshotFailed.
        throwMapped(std::current_exception(), &HalvaneError::vmSnapshotFailed);
    }

    // These two live paths handle their own journal, record and rollback, so this function returns
    // right after them.
    if (mode == Mode::liveDiskOnly || (mode == Mode::liveMemory && chain)) {
        const bool withMemory = mode == Mode::liveMemory;
        Task<void> live =
            takeLiveQEMUSnapshot(vm, snapshot, chain, bundle, folder, withMemory, journal, modelContext);
        co_await live;
        m_logger.info(QStringLiteral("Took running snapshot '%1' of VM %2 (RAM: %3)")
                          .arg(trimmed, vm->name(), withMemory ? QStringLiteral("true") : QStringLiteral("false")));
        co_return snapshot;
    }

    // From here on a failure undoes what this snapshot left on disk.
    std::exception_ptr failure;
    // A memory capture without a chain: the guest is paused, its disk copied and its memory saved
    // into the folder.
    if (mode == Mode::liveMemory) {
        Task<void> capture = captureLiveSnapshot(vm, bundle, folder);
        try {
            co_await capture;
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
        try {
            // A depth that cannot be read is logged and treated as 0. Example: depth 16 is refused
            // as too deep, while 15 is allowed. The refusal comes after the journal, so it runs
            // through the rollback below.
            if (chain) {
                int depth = 0;
                try {
                    depth = chain->depth(bundle);
                } catch (const std::exception &error) {
                    m_logger.warning(QStringLiteral("Could not read the snapshot chain's depth: %1")
                                         .arg(ErrorInfo::from(error).description));
                }
                if (depth > MaximumChainDepthForCapture)
                    throw HalvaneError::snapshotChainTooDeep(depth);
                // The chain capture answers the parent snapshot, which the record keeps. The
                // firmware names are Windows ones because only Windows VMs have a chain store.
                const std::optional<QUuid> parent = chain->capture(bundle, id);
                for (const QString &fileName : firmwareFileNames(VMOSType::windows))
                    cloneIfExists(bundle.filePath(fileName), folder.filePath(fileName));
                snapshot->setParentSnapshotID(parent);
            } else if (layered) {
                (void)m_layeredStore.capture(bundle.directoryPath(), id);
                for (const QString &fileName : firmwareFileNames(vm->osType()))
                    cloneIfExists(bundle.filePath(fileName), folder.filePath(fileName));
            } else {
                // The clone path copies the system disk and the firmware files. A copy that fails
                // partway is removed by the rollback below.
                cloneDisk(bundle, folder, vm->osType(), bookmarksOf(*vm));
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }

    // Tracks whether the journal is still on disk, so rollBackTake writes it again only after it
    // has been removed.
    bool journaled = true;
    if (!failure) {
        try {
            {
                SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
                // The adopted state and meta.json are written before the journal goes, so a folder
                // without its journal is always complete.
                if (adoptState)
                    copySuspendedState(bundle, folder);
                writeMetadataFile(*snapshot, folder);
                // The folder is whole: from here on a lost record is rebuilt from it.
                BundleJournal::remove(bundle.directoryPath());
                journaled = false;
            }
            // A failed save after the journal is gone still rolls back, with journaled false, so
            // rollBackTake first writes the journal again.
            saveInserted(*modelContext, snapshot);
        } catch (...) {
            failure = std::current_exception();
        }
    }

    if (failure) {
        // A chain's undo moves the frozen image back before its folder goes: the folder never
        // goes with the VM's disk data in it.
        SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
        // rollBackTake logs its own failure and leaves the journal for the next recovery. The
        // capture's error is the one thrown.
        rollBackTake(bundle, journal, journaled);
        throwMapped(failure, &HalvaneError::vmSnapshotFailed);
    }

    m_logger.info(QStringLiteral("Took snapshot '%1' of VM %2 (RAM: %3)")
                      .arg(trimmed, vm->name(),
                           mode == Mode::liveMemory ? QStringLiteral("true") : QStringLiteral("false")));
    co_return snapshot;
}

// Pauses a running guest (a paused one stays paused), copies its disk and firmware with cloneDisk
// and saves its memory into the folder. It resumes the guest only when it paused it. On failure, a
// resume error is only logged, so the capture error wins. After success, a resume error
// propagates, and takeSnapshotLocked then rolls the take back.
Task<void> VMSnapshotService::captureLiveSnapshot(std::shared_ptr<VMRecord> vm, VMBundle source, VMBundle snapshot)
{
    if (!m_engine)
        throw HalvaneError::vmSnapshotFailed(tr("Live snapshots are unavailable right now."));
    VMEngineProtocol *engine = m_engine;
    const QUuid id = vm->id();
    const bool wasRunning = vm->status() == VMStatus::running;
    if (wasRunning) {
        Task<void> pause = engine->pause(id);
        co_await pause;
    }
    std::exception_ptr failure;
    try {
        {
            SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
            cloneDisk(source, snapshot, vm->osType(), bookmarksOf(*vm));
        }
        // The memory goes straight into the snapshot folder under the bundle's saved-state file
        // name.
        Task<void> save = engine->saveState(id, snapshot.filePath(VMBundle::savedStateFileName));
        try {
            co_await save;
        } catch (const HalvaneError &error) {
            // The engine speaks of its own file; the user needs to know what to do about the
            // folder the snapshot is written into.
            if (error.kind() != HalvaneError::Kind::vmSnapshotFailed)
                throw;
            // The memory size is passed in bytes: 4096 MB shifted left by 20 gives 4294967296.
            throw HalvaneError::vmSnapshotFailed(SaveStateFailureText::describe(
                snapshot.directoryPath(), qint64(vm->memoryMB()) << 20, error.text()));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (wasRunning) {
            Task<void> resume = engine->resume(id);
            try {
                co_await resume;
            } catch (const std::exception &error) {
                m_logger.error(QStringLiteral("Could not resume VM %1 after a failed capture: %2")
                                   .arg(vm->name(), ErrorInfo::from(error).description));
            }
        }
        std::rethrow_exception(failure);
    }
    if (wasRunning) {
        Task<void> resume = engine->resume(id);
        co_await resume;
    }
}

// Runs in three phases. Refusals (no engine, a chain too deep, a failed pause) roll back with the
// journal still on disk. Then the capture: a running chain capture or a disk copy, meta.json and
// the saved record, and for a chain the engine's switch onto the new overlay; any failure there
// removes the record and undoes the capture. Last, for a memory capture, which only reaches here
// with a chain, the memory save. A failure of that save downgrades the snapshot to disk only,
// keeps it, resumes the guest and then throws.
Task<void> VMSnapshotService::takeLiveQEMUSnapshot(std::shared_ptr<VMRecord> vm, std::shared_ptr<VMSnapshot> snapshot,
                                                   const SnapshotChainStore *chain, VMBundle sourceBundle,
                                                   VMBundle snapshotBundle, bool withMemory, BundleJournal journal,
                                                   ModelContext *modelContext)
{
    VMEngineProtocol *engine = m_engine;
    const QUuid id = vm->id();
    const bool wasRunning = vm->status() == VMStatus::running;
    // Refusals before anything changed take the journal with them.
    std::exception_ptr refusal;
    try {
        if (!engine)
            throw HalvaneError::vmSnapshotFailed(tr("Live snapshots are unavailable right now."));
        if (chain) {
            SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
            // Only a too-deep chain refuses the take; a depth that cannot be read is logged and
            // the capture goes on.
            try {
                const int depth = chain->depth(sourceBundle);
                if (depth > MaximumChainDepthForCapture)
                    throw HalvaneError::snapshotChainTooDeep(depth);
            } catch (const HalvaneError &error) {
                if (error.kind() == HalvaneError::Kind::snapshotChainTooDeep)
                    throw;
                m_logger.warning(
                    QStringLiteral("Could not read the snapshot chain's depth: %1").arg(error.description()));
            } catch (const std::exception &error) {
                m_logger.warning(QStringLiteral("Could not read the snapshot chain's depth: %1")
                                     .arg(ErrorInfo::from(error).description));
            }
        }
        if (wasRunning) {
            Task<void> pause = engine->pause(id);
            co_await pause;
        }
    } catch (...) {
        refusal = std::current_exception();
    }
    if (refusal) {
        SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
        rollBackTake(sourceBundle, journal, true);
        std::rethrow_exception(refusal);
    }

    std::optional<SnapshotChainStore::RunningCapture> capture;
    bool inserted = false;
    bool journaled = true;
    std::exception_ptr failure;
    try {
        {
            SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
            if (chain) {
                // The chain capture answers the parent's identifier and the parent rewrite that
                // the engine needs to attach the overlay.
                capture = chain->captureWhileRunning(sourceBundle, snapshot->id());
                for (const QString &fileName : firmwareFileNames(vm->osType()))
                    cloneIfExists(sourceBundle.filePath(fileName), snapshotBundle.filePath(fileName));
                snapshot->setParentSnapshotID(capture->parentID);
            } else {
                cloneDisk(sourceBundle, snapshotBundle, vm->osType(), bookmarksOf(*vm));
            }
            writeMetadataFile(*snapshot, snapshotBundle);
            // A copy is whole now. A chain capture is not until the guest writes into the new
            // overlay: until then an interrupted take is undone, record and all.
            if (!capture) {
                BundleJournal::remove(sourceBundle.directoryPath());
                journaled = false;
            }
        }
        saveInserted(*modelContext, snapshot);
        inserted = true;
        if (capture) {
            // The emulator switches the guest's system disk to the new overlay. Until this
            // succeeds, the journal stays so that an interrupted take is undone.
            Task<void> attach = engine->attachSystemDiskOverlay(
                id, sourceBundle.filePath(VMBundle::qcow2DiskFileName),
                snapshotBundle.filePath(VMBundle::qcow2DiskFileName), capture->parentRewrite);
            co_await attach;
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // A failure to remove the journal is only logged. The snapshot is then kept, and the next
    // recovery undoes it once the guest has stopped.
    if (!failure && journaled) {
        // The guest runs on the new overlay now: the take is whole. Had this process ended
        // first, the next recovery would undo it once the guest has stopped, committing what
        // the guest wrote to the overlay down into the moved image.
        try {
            SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
            BundleJournal::remove(sourceBundle.directoryPath());
        } catch (const std::exception &error) {
            m_logger.error(QStringLiteral("Could not finish the journal of snapshot %1: %2")
                               .arg(SnapshotChainStore::idText(snapshot->id()), ErrorInfo::from(error).description));
        }
    }

    if (failure) {
        if (inserted)
            forget(*modelContext, snapshot);
        {
            SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
            // The journal is removed only when the undo took the snapshot folder away; otherwise
            // it stays for the next recovery.
            if (capture) {
                // The emulator still runs on the moved image (its overlay switch undid itself):
                // only renames may change it, no disk tool can open it.
                chain->uncaptureRunning(sourceBundle, snapshot->id(), capture->parentID);
                if (!fileExists(snapshotBundle.directoryPath())) {
                    try {
                        BundleJournal::remove(sourceBundle.directoryPath());
                    } catch (const std::exception &) {
                    }
                }
            } else {
                rollBackTake(sourceBundle, journal, journaled);
            }
        }
        // The guest is resumed only when this call paused it; a resume error is logged so that the
        // capture's error is the one thrown.
        if (wasRunning) {
            Task<void> resume = engine->resume(id);
            try {
                co_await resume;
            } catch (const std::exception &error) {
                m_logger.error(QStringLiteral("Could not resume VM %1 after a failed snapshot: %2")
                                   .arg(vm->name(), ErrorInfo::from(error).description));
            }
        }
        throwMapped(failure, &HalvaneError::vmSnapshotFailed);
    }

    std::optional<ErrorInfo> memoryError;
    if (withMemory) {
        Task<void> save = engine->saveState(id, snapshotBundle.filePath(VMBundle::savedStateFileName));
        try {
            co_await save;
        } catch (const std::exception &error) {
            memoryError = ErrorInfo::from(error);
        }
        if (memoryError) {
            // What is kept is the disk of the running guest alone, as a disk-only live capture.
            snapshot->setIncludesRAMState(false);
            snapshot->setTakenWhileRunningRaw(true);
            try {
                SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
                writeMetadataFile(*snapshot, snapshotBundle);
            } catch (const std::exception &) {
            }
            try {
                modelContext->save();
            } catch (const std::exception &) {
            }
            m_logger.error(QStringLiteral("Memory migration failed; the snapshot falls back to disk only: %1")
                               .arg(memoryError->description));
        }
    }

    // A resume error on this path propagates, and the snapshot is kept.
    if (wasRunning) {
        Task<void> resume = engine->resume(id);
        co_await resume;
    }
    // Thrown only after the resume, so the guest runs again and the disk-only snapshot stays in
    // the list.
    if (memoryError)
        throw HalvaneError::vmSnapshotFailed(tr("The disk was captured, but the memory could not be saved (%1). "
                                                "A disk-only snapshot was kept.")
                                                 .arg(memoryError->description));
}

} // namespace halvane
