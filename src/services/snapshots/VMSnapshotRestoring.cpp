#include "services/snapshots/VMSnapshotService.h"

#include "core/files/FileIO.h"
#include "engine/layers/DiskChainCheck.h"
#include "engine/layers/LayeredDiskConversion.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "engine/qemu/QCOW2ChainToolProtocol.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/snapshots/LayeredSnapshotFiles.h"
#include "services/snapshots/VMSnapshotServiceSupport.h"

namespace halvane {

using namespace snapshotservice;

Task<void> VMSnapshotService::restoreSnapshot(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm,
                                              ModelContext *modelContext)
{
    // The record's one change (its disk size) is saved by the caller's next save.
    Q_UNUSED(modelContext);
    const std::shared_ptr<VMRecord> record = vm;
    try {
        VMOperationGate::Claim claim = m_gate->claim(vm->id(), vm->name());
        SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
        Task<void> body = restoreSnapshotLocked(std::move(snapshot), std::move(vm));
        co_await body;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        logFailure(QStringLiteral("restore a snapshot of"), *record);
        throw;
    }
}

Task<void> VMSnapshotService::restoreSnapshotLocked(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm)
{
    if (snapshot->vmID() != vm->id())
        throw HalvaneError::vmSnapshotRestoreFailed(tr("This snapshot does not belong to the selected VM."));
    if (vm->status() != VMStatus::stopped && vm->status() != VMStatus::error)
        throw HalvaneError::vmSnapshotRestoreFailed(tr("Shut down the VM before restoring a snapshot."));
    // Layers of an earlier version's format become qcow2 first; a snapshot they cannot carry
    // over then has no "layers.json" and is refused below as missing.
    co_await convertOldLayers(vm, &HalvaneError::vmSnapshotRestoreFailed);
    const VMBundle bundle(vm->vmPath());
    const VMBundle folder = snapshotFolder(bundle, snapshot->id());
    const VMSnapshotStorage storage = snapshot->storage();
    const VMOSType os = vm->osType();
    const QString diskName = systemDiskFileName(os);
    const QString requiredFile = storage == VMSnapshotStorage::layered ? LayeredDiskManifest::FileName : diskName;
    if (!fileExists(folder.filePath(requiredFile))) {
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
    if (snapshot->includesRAMState() && fileExists(folder.filePath(VMBundle::savedStateFileName))) {
        try {
            restoresMemory = VMSnapshot::configHash(bundle.readConfig()) == snapshot->configHash();
        } catch (const std::exception &) {
            restoresMemory = false;
        }
    }
    const SnapshotChainStore *chain = nullptr;
    if (storage == VMSnapshotStorage::chain) {
        chain = chainStoreFor(*vm);
        if (!chain)
            throw HalvaneError::vmSnapshotRestoreFailed(tr("The disk image tool is missing from this build."));
    }

    {
        SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
        try {
            bundle.discardSavedState();
            switch (storage) {
            case VMSnapshotStorage::clone:
                replaceFile(bundle.filePath(diskName), folder.filePath(diskName));
                if (os != VMOSType::windows)
                    m_layeredStore.detachLiveLayers(bundle.directoryPath());
                break;
            case VMSnapshotStorage::layered:
                m_layeredStore.restore(bundle.directoryPath(), snapshot->id());
                break;
            case VMSnapshotStorage::chain:
                // The new live overlay stands on the snapshot's chain: it must stay inside the
                // bundle before anything runs on it.
                if (const auto *tool = dynamic_cast<const QEMUImageChainTool *>(&chain->chainTool()))
                    (void)DiskChainCheck::verified(*tool, bundle.directoryPath(),
                                                   folder.filePath(VMBundle::qcow2DiskFileName),
                                                   DiskChainCheck::Kind::qcow2Chain);
                chain->restore(bundle, snapshot->id());
                break;
            }
            for (const QString &fileName : firmwareFileNames(os)) {
                if (fileExists(folder.filePath(fileName)))
                    replaceFile(bundle.filePath(fileName), folder.filePath(fileName));
            }
            if (restoresMemory) {
                copyFile(folder.filePath(VMBundle::savedStateFileName), bundle.filePath(VMBundle::savedStateFileName));
                // Written whole or not at all, like every other file: a torn hash would make the
                // state look stale on the next start.
                files::writeAtomically(bundle.filePath(VMBundle::savedStateHashFileName),
                                       snapshot->configHash().toUtf8());
                cloneIfExists(folder.filePath(VMBundle::savedStateDevicesFileName),
                              bundle.filePath(VMBundle::savedStateDevicesFileName));
            }
        } catch (const HalvaneError &error) {
            // A chain that leaves the bundle is this restore's failure, not the configuration's.
            if (error.kind() == HalvaneError::Kind::invalidConfiguration)
                throw HalvaneError::vmSnapshotRestoreFailed(error.text());
            throw;
        } catch (...) {
            throwMapped(std::current_exception(), &HalvaneError::vmSnapshotRestoreFailed);
        }
    }
    syncDiskSizeAfterRestore(*vm, bundle);
    m_logger.info(QStringLiteral("Restored snapshot '%1' onto VM %2 (RAM: %3)")
                      .arg(snapshot->name(), vm->name(),
                           restoresMemory ? QStringLiteral("true") : QStringLiteral("false")));
    co_return;
}

void VMSnapshotService::syncDiskSizeAfterRestore(VMRecord &vm, const VMBundle &liveBundle) const
{
    std::optional<quint64> kept;
    {
        SecurityScopedBookmarkStore::AccessToken access = beginAccess(vm);
        quint64 measured = 0;
        try {
            if (vm.osType() != VMOSType::windows)
                measured = liveBundle.systemDiskLogicalSize(vm.osType());
            else if (m_chainStore)
                measured = m_chainStore->chainTool().virtualSize(liveBundle.filePath(VMBundle::qcow2DiskFileName));
        } catch (const std::exception &) {
            return;
        }
        if (measured == 0)
            return;
        HalvaneVMConfig config;
        try {
            config = liveBundle.readConfig();
        } catch (const std::exception &) {
            return;
        }
        if (config.diskSizeBytes != measured) {
            config.diskSizeBytes = measured;
            try {
                config.write(liveBundle.filePath(VMBundle::configFileName));
            } catch (const std::exception &error) {
                m_logger.error(QStringLiteral("Could not record the restored disk size: %1")
                                   .arg(ErrorInfo::from(error).description));
                return;
            }
        }
        kept = measured;
    }
    if (kept && vm.diskSizeBytes() != qint64(*kept))
        vm.setDiskSizeBytes(qint64(*kept));
}

} // namespace halvane
