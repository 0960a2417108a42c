// Deleting and renaming VMs.
#include "services/lifecycle/VMService.h"

#include "engine/GuestProvisioningStoring.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/guest/GuestKeyStore.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMPowerController.h"
#include "services/provisioning/CloudInitSeedDisc.h"
#include "services/provisioning/LinuxCloudSetupStoring.h"
#include "services/provisioning/VMDirectoryDisposing.h"
#include "services/provisioning/WindowsSetupStore.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SecurityScopedBookmarkStore.h"

#include <QFileInfo>

namespace halvane {

// Stops a running, paused or starting VM by force, then disposes of its bundle and removes every
// record, store entry and list entry for it. A stop failure rethrows with nothing deleted, and a
// disposal failure throws vmDeleteFailed before any record or store is touched.
Task<void> VMService::deleteVM(std::shared_ptr<VMRecord> vm, bool permanently)
{
    QPointer<VMService> self(this);
    const QUuid id = vm->id();
    if (m_gate->isBusy(id))
        throw HalvaneError::vmBusy(vm->name());

    // The watch would record the forced stop below on its own; the stop records it itself.
    if (const VMRunSessionTable::SessionPointer session = m_runSessions.current(id))
        session->cancelWatcher(VMRunSession::Role::engineStatus);

    const VMStatus status = vm->status();
    if (status == VMStatus::running || status == VMStatus::paused || status == VMStatus::starting) {
        // The failure is held rather than left to propagate, so the service is checked first and
        // the status watch is put back before it is rethrown.
        std::exception_ptr failure;
        try {
            Task<void> stopping = m_power->stopVM(vm, true);
            co_await stopping;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            throw CancelledError();
        if (failure) {
            // The VM keeps running and is not deleted: its status must go on following the engine.
            m_power->watchEngineStatus(vm, m_runSessions.currentOrInstall(id));
            std::rethrow_exception(failure);
        }
    }

    // The gate is claimed only after the stop, which reads the gate on its own.
    VMOperationGate::Claim claim = m_gate->claim(id, vm->name());

    const QString bundlePath = vm->vmPath();
    std::optional<QString> trashLocation;
    const QFileInfo bundleInfo(bundlePath);
    // QFileInfo::exists() follows links, so a dangling symlink at the bundle path still counts as
    // files to dispose of.
    const bool bundleExisted = bundleInfo.exists() || bundleInfo.isSymLink();
    {
        SecurityScopedBookmarkStore::AccessToken access =
            SecurityScopedBookmarkStore::beginAccess(vm->bookmarksByPath().value_or(QMap<QString, QByteArray>()));
        if (bundleExisted) {
            try {
                // Gives a Trash location when the bundle was moved there, and nothing when it was
                // erased; the log at the end tells the two cases apart this way.
                trashLocation = m_directoryDisposer->dispose(bundlePath, permanently);
            } catch (const std::exception &error) {
                throw HalvaneError::vmDeleteFailed(ErrorInfo::from(error).description);
            }
        }
        access.end();
    }

    if (const VMRunSessionTable::SessionPointer session = m_runSessions.remove(id))
        session->close();

    // Per-VM state in the stores is dropped only once the bundle is gone, so a failed disposal
    // leaves it in place.
    const VMBundle bundle(bundlePath);
    m_provisioningStore->discard(id, bundle);
    m_windowsSetupStore->discard(id, bundle);
    m_cloudSetupStore->discard(id, bundle);
    CloudInitSeedDisc::remove(id, m_seedRoot);
    GuestKeyStore::discardKeys(id);

    if (m_modelContext) {
        for (const std::shared_ptr<VMSnapshot> &snapshot : m_modelContext->snapshots(id))
            m_modelContext->remove(snapshot);
    }

    VMList remaining;
    for (const std::shared_ptr<VMRecord> &record : std::as_const(m_vms)) {
        if (record->id() != id)
            remaining.append(record);
    }
    // setVms() is skipped when the list never held this VM.
    if (remaining.size() != m_vms.size())
        setVms(remaining);

    if (m_modelContext) {
        const std::shared_ptr<VMRecord> stored = m_modelContext->vmRecord(id);
        // The context's own record for the id is removed when it has one; the passed record stands
        // in otherwise.
        m_modelContext->remove(stored ? stored : vm);
        m_modelContext->save();
    }
    m_store.sync();

    if (trashLocation) {
        m_logger.info(QStringLiteral("Deleted VM: %1 (moved to Trash: %2)").arg(vm->name(), *trashLocation));
    } else if (bundleExisted) {
        m_logger.info(QStringLiteral("Deleted VM: %1 (erased permanently)").arg(vm->name()));
    } else {
        m_logger.notice(QStringLiteral("Removed the record of VM %1; no files were found at %2")
                            .arg(vm->name(), bundlePath));
    }
}

Task<void> VMService::renameVM(std::shared_ptr<VMRecord> vm, QString newName)
{
    // Trimming happens before the comparison, so "  Foo " for a VM named "Foo" returns without
    // validation or a save.
    const QString name = newName.trimmed();
    if (name == vm->name())
        co_return;
    VMNameRules::validate(name);

    const VMList records = m_store.sync();
    for (const std::shared_ptr<VMRecord> &record : records) {
        // The match ignores case and skips this VM, so "Ubuntu" collides with another VM's
        // "ubuntu", while renaming this VM from "Ubuntu" to "UBUNTU" passes.
        if (record->id() != vm->id() && record->name().compare(name, Qt::CaseInsensitive) == 0)
            throw HalvaneError::vmNameCollision(name);
    }

    vm->setName(name);
    vm->setUpdatedAt(m_clock->now());
    if (m_modelContext)
        m_modelContext->save();
    try {
        m_store.sync();
    } catch (const std::exception &) {
        // The name is saved; the list catches up at its next sync.
    }
    m_logger.info(QStringLiteral("Renamed VM %1 to %2").arg(vm->id().toString(QUuid::WithoutBraces).toUpper(), name));
}

} // namespace halvane
