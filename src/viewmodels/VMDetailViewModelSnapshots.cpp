/*
 * Snapshot, compaction, disk reclaim and backup half of the VM detail view model. Listing is
 * synchronous and also derives per-snapshot sizes, damage and whether compaction is possible;
 * taking, restoring and deleting share the m_isSnapshotBusy flag and refresh the list after
 * success. Compaction and disk reclaim keep their running task in a member, so a second start is
 * ignored and cancellation can reach it, and both send progress through reportProgress, which
 * reposts each value to the GUI thread. Backups run through VMActivityRegistry so they can outlive
 * the model; their outcome goes to the model while it exists and waits in the registry otherwise.
 */
#include "viewmodels/VMDetailViewModel.h"

#include "core/errors/Error.h"
#include "models/VMRecord.h"
#include "services/backup/VMBackupServiceProtocol.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "services/snapshots/VMSnapshotServiceProtocol.h"
#include "services/storage/ModelContext.h"
#include "utilities/ByteCountFormatter.h"
#include "viewmodels/VMActivityRegistry.h"

#include <QCoreApplication>

#include <algorithm>

namespace halvane {

namespace {

// Notes in `saved` where the package went once the export has ended without a failure or a
// cancellation.
Task<void> detailSnapshotsExport(std::shared_ptr<VMBackupServiceProtocol> service, std::shared_ptr<VMRecord> vm,
                                 QString destinationPath, VMActivityRegistry::ProgressReporter reporter,
                                 std::shared_ptr<std::optional<QString>> saved)
{
    // The reporter is copied into the callback, so it stays usable for as long as the export
    // reports progress.
    Task<QString> exporting = service->exportBackup(
        vm, destinationPath, [reporter](const VMBackupProgress &progress) { reporter(progress); });
    const QString package = co_await exporting;
    *saved = package;
}

} // namespace

// --- The snapshot list ------------------------------------------------------------------------

void VMDetailViewModel::refreshSnapshots()
{
    if (!m_vm || !m_snapshotService || !m_modelContext)
        return;
    // A listing failure is shown, but sizes and damage are still computed below from the live
    // snapshots.
    try {
        SnapshotList listed = m_snapshotService->listSnapshots(*m_vm, *m_modelContext);
        publish(m_snapshots, listed, &VMDetailViewModel::snapshotsChanged);
    } catch (...) {
        setErrorMessage(ErrorInfo::from(std::current_exception()).description);
    }
    QHash<QUuid, qint64> sizes;
    QHash<QUuid, SnapshotDiskProblem> damaged;
    for (const std::shared_ptr<VMSnapshot> &snapshot : liveSnapshots()) {
        // A snapshot with a disk problem gets no size entry, and one the service gives neither for
        // appears in neither map.
        if (const std::optional<SnapshotDiskProblem> problem = m_snapshotService->snapshotDiskProblem(*snapshot, *m_vm))
            damaged.insert(snapshot->id(), *problem);
        else if (const std::optional<qint64> bytes = m_snapshotService->snapshotAllocatedBytes(*snapshot, *m_vm))
            sizes.insert(snapshot->id(), *bytes);
    }
    publish(m_snapshotSizes, sizes, &VMDetailViewModel::snapshotSizesChanged);
    publish(m_damagedSnapshots, damaged, &VMDetailViewModel::snapshotSizesChanged);
    // A record detached from the store is never offered compaction.
    const bool compactable = !m_vm->isDetachedFromStore() && m_snapshotService->canCompactSnapshots(*m_vm);
    publish(m_canCompactSnapshots, compactable, &VMDetailViewModel::canCompactSnapshotsChanged);
}

void VMDetailViewModel::renameSnapshot(const std::shared_ptr<VMSnapshot> &snapshot, const QString &name)
{
    if (!m_vm || !m_snapshotService || !m_modelContext)
        return;
    try {
        // The list is refreshed only when the rename succeeds.
        m_snapshotService->renameSnapshot(snapshot, *m_vm, name, *m_modelContext);
    } catch (...) {
        setErrorMessage(ErrorInfo::from(std::current_exception()).description);
        return;
    }
    refreshSnapshots();
}

void VMDetailViewModel::setSnapshotNote(const std::shared_ptr<VMSnapshot> &snapshot,
                                        const std::optional<QString> &note)
{
    if (!m_vm || !m_snapshotService || !m_modelContext)
        return;
    try {
        // As with renaming, the list is refreshed only on success.
        m_snapshotService->setSnapshotNote(snapshot, *m_vm, note, *m_modelContext);
    } catch (...) {
        setErrorMessage(ErrorInfo::from(std::current_exception()).description);
        return;
    }
    refreshSnapshots();
}

// --- Taking, restoring and deleting -----------------------------------------------------------

Task<void> VMDetailViewModel::takeSnapshot(QString name, bool withMemory)
{
    if (!m_vm || !m_snapshotService || !m_modelContext)
        co_return;
    std::shared_ptr<VMRecord> vm = m_vm;
    std::shared_ptr<VMSnapshotServiceProtocol> service = m_snapshotService;
    // Paused counts as running here, so a paused VM may still keep its memory.
    const bool runs = vm->status() == VMStatus::running || vm->status() == VMStatus::paused;
    const bool hasUSBStorage = vm->usbStorageDevices() && !vm->usbStorageDevices()->isEmpty();
    // A Linux guest's snapshot keeps its memory whenever the engine can save it.
    const bool includeRAM =
        runs && !hasUSBStorage && (withMemory || (vm->osType() == VMOSType::linux && !saveStateBlocker()));
    QPointer<VMDetailViewModel> self(this);
    publish(m_isSnapshotBusy, true, &VMDetailViewModel::isSnapshotBusyChanged);
    setErrorMessage(std::nullopt);
    std::optional<QString> failure;
    try {
        Task<std::shared_ptr<VMSnapshot>> taking =
            service->takeSnapshot(vm, name, includeRAM, VMSnapshotKind::manual, m_modelContext.data());
        // The returned snapshot is not used; the list is refreshed instead.
        co_await taking;
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    if (!self)
        co_return;
    if (failure)
        setErrorMessage(failure);
    else
        refreshSnapshots();
    publish(m_isSnapshotBusy, false, &VMDetailViewModel::isSnapshotBusyChanged);
}

Task<void> VMDetailViewModel::restoreSnapshot(std::shared_ptr<VMSnapshot> snapshot)
{
    if (!m_vm || !m_snapshotService || !m_modelContext || !snapshot)
        co_return;
    // A snapshot already removed from the store is dropped from the list by the refresh and
    // reported, without raising the busy flag.
    if (snapshot->isDetachedFromStore()) {
        refreshSnapshots();
        setErrorMessage(tr("This snapshot no longer exists."));
        co_return;
    }
    std::shared_ptr<VMRecord> vm = m_vm;
    std::shared_ptr<VMSnapshotServiceProtocol> service = m_snapshotService;
    QPointer<VMDetailViewModel> self(this);
    publish(m_isSnapshotBusy, true, &VMDetailViewModel::isSnapshotBusyChanged);
    setErrorMessage(std::nullopt);
    std::optional<QString> failure;
    try {
        Task<void> restoring = service->restoreSnapshot(snapshot, vm, m_modelContext.data());
        co_await restoring;
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    if (!self)
        co_return;
    if (failure) {
        setErrorMessage(failure);
    } else {
        // After a restore the VM state is refreshed first and display info second, and the busy
        // flag stays raised until both are done.
        Task<void> state = refreshVMState();
        co_await state;
        if (!self)
            co_return;
        Task<void> display = refreshDisplayInfo();
        co_await display;
        if (!self)
            co_return;
    }
    publish(m_isSnapshotBusy, false, &VMDetailViewModel::isSnapshotBusyChanged);
}

Task<void> VMDetailViewModel::deleteSnapshot(std::shared_ptr<VMSnapshot> snapshot)
{
    if (!m_vm || !m_snapshotService || !m_modelContext || !snapshot)
        co_return;
    if (snapshot->isDetachedFromStore()) {
        // A snapshot that is already gone needs only a list refresh and shows no error.
        refreshSnapshots();
        co_return;
    }
    std::shared_ptr<VMRecord> vm = m_vm;
    std::shared_ptr<VMSnapshotServiceProtocol> service = m_snapshotService;
    QPointer<VMDetailViewModel> self(this);
    publish(m_isSnapshotBusy, true, &VMDetailViewModel::isSnapshotBusyChanged);
    setErrorMessage(std::nullopt);
    // Read before the delete, so the offer below does not depend on the snapshot afterwards.
    const bool wasLayered = snapshot->storage() == VMSnapshotStorage::layered;
    std::optional<QString> failure;
    try {
        Task<void> deleting = service->deleteSnapshot(snapshot, vm, m_modelContext.data());
        co_await deleting;
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    if (!self)
        co_return;
    if (failure) {
        setErrorMessage(failure);
    } else {
        refreshSnapshots();
        // Relies on m_canCompactSnapshots as refreshSnapshots has just set it.
        publish(m_offersCompactionAfterDelete, wasLayered && m_canCompactSnapshots,
                &VMDetailViewModel::offersCompactionAfterDeleteChanged);
    }
    publish(m_isSnapshotBusy, false, &VMDetailViewModel::isSnapshotBusyChanged);
}

// --- Compaction -------------------------------------------------------------------------------

void VMDetailViewModel::reportProgress(QPointer<VMDetailViewModel> self,
                                       std::optional<double> VMDetailViewModel::*progress,
                                       void (VMDetailViewModel::*notify)(), double value)
{
    // One event per report on the GUI thread; the larger-value rule makes their order
    // irrelevant, and a report after the end finds the progress unset and is dropped.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, progress, notify, value] {
            // A report that arrives after the model is destroyed is dropped.
            if (!self)
                return;
            const std::optional<double> current = (*self).*progress;
            if (!current)
                return;
            // Keeps the larger value, so reports of 0.4 then 0.3 leave 0.4.
            self->publish((*self).*progress, std::optional<double>(std::max(*current, value)), notify);
        },
        Qt::QueuedConnection);
}

Task<void> VMDetailViewModel::compactionBody(QPointer<VMDetailViewModel> self,
                                             std::shared_ptr<VMSnapshotServiceProtocol> service,
                                             std::shared_ptr<VMRecord> vm)
{
    std::optional<QString> failure;
    try {
        Task<void> compacting = service->compactSnapshots(vm, [self](double value) {
            reportProgress(self, &VMDetailViewModel::m_compactionProgress,
                           &VMDetailViewModel::compactionProgressChanged, value);
        });
        co_await compacting;
    } catch (const CancelledError &) {
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    if (self && failure)
        self->setErrorMessage(failure);
}

Task<void> VMDetailViewModel::compactSnapshots()
{
    // A compaction already in progress makes this call do nothing.
    if (!m_vm || !m_snapshotService || m_compactionTask)
        co_return;
    QPointer<VMDetailViewModel> self(this);
    publish(m_offersCompactionAfterDelete, false, &VMDetailViewModel::offersCompactionAfterDeleteChanged);
    publish(m_isSnapshotBusy, true, &VMDetailViewModel::isSnapshotBusyChanged);
    setErrorMessage(std::nullopt);
    // Setting progress to zero first is what lets reportProgress accept reports, since it drops
    // them while progress is unset.
    publish(m_compactionProgress, std::optional<double>(0.0), &VMDetailViewModel::compactionProgressChanged);
    // Held in a shared pointer so cancelCompaction can reach the task while this coroutine awaits
    // it.
    auto task = std::make_shared<Task<void>>(compactionBody(self, m_snapshotService, m_vm));
    m_compactionTask = task;
    co_await *task;
    if (!self)
        co_return;
    // Cleared only if the member still refers to this task.
    if (m_compactionTask == task)
        m_compactionTask.reset();
    // Unsetting progress makes any late progress report a no-op.
    publish(m_compactionProgress, std::optional<double>(), &VMDetailViewModel::compactionProgressChanged);
    publish(m_isSnapshotBusy, false, &VMDetailViewModel::isSnapshotBusyChanged);
    refreshSnapshots();
}

void VMDetailViewModel::setOffersCompactionAfterDelete(bool offers)
{
    // Publishes only on a real change.
    if (m_offersCompactionAfterDelete != offers)
        publish(m_offersCompactionAfterDelete, offers, &VMDetailViewModel::offersCompactionAfterDeleteChanged);
}

void VMDetailViewModel::cancelCompaction()
{
    if (m_compactionTask)
        m_compactionTask->cancel();
}

// --- Disk reclaim -----------------------------------------------------------------------------

bool VMDetailViewModel::canReclaimDiskSpace() const
{
    // Allowed only for a Windows VM shut down for editing, with no live snapshots and no saved
    // suspended state, that the operation gate does not list as busy.
    if (!m_vm)
        return false;
    if (m_vm->osType() != VMOSType::windows)
        return false;
    if (!m_vm->isShutDownForEditing())
        return false;
    if (!liveSnapshots().isEmpty())
        return false;
    if (m_vm->hasSuspendedState())
        return false;
    return !m_gate->busyVMIDs().contains(m_vm->id());
}

QString VMDetailViewModel::diskReclaimNoticeText(qint64 reclaimedBytes)
{
    // Zero or negative counts say there was nothing to reclaim; other counts use the file
    // byte-count style.
    if (reclaimedBytes < 1)
        return tr("There was nothing to reclaim.");
    return tr("Reclaimed %1.").arg(ByteCountFormatter::string(reclaimedBytes, ByteCountFormatter::CountStyle::File));
}

Task<void> VMDetailViewModel::reclaimBody(QPointer<VMDetailViewModel> self, std::shared_ptr<VMServiceProtocol> service,
                                          std::shared_ptr<VMRecord> vm, quint64 generation)
{
    std::optional<qint64> reclaimed;
    std::optional<QString> failure;
    try {
        Task<qint64> reclaiming = service->reclaimDiskSpace(vm, [self](double value) {
            reportProgress(self, &VMDetailViewModel::m_diskReclaimProgress,
                           &VMDetailViewModel::diskReclaimProgressChanged, value);
        });
        reclaimed = co_await reclaiming;
    } catch (const CancelledError &) {
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    // A reclaim of an earlier binding reports nothing to the VM shown now.
    if (!self || self->m_diskReclaimGeneration != generation)
        co_return;
    // A failure shows the reclaim error and skips the notice and the save.
    if (failure) {
        self->publish(self->m_diskReclaimError, failure, &VMDetailViewModel::diskReclaimErrorChanged);
        co_return;
    }
    // An empty result, as after cancellation, or a VM detached from the store meanwhile gets no
    // notice.
    if (!reclaimed || vm->isDetachedFromStore())
        co_return;
    self->publish(self->m_diskReclaimNotice, std::optional<QString>(diskReclaimNoticeText(*reclaimed)),
                  &VMDetailViewModel::diskReclaimNoticeChanged);
    // The new timestamp is saved, and a save failure is only logged, so the notice stays.
    vm->setUpdatedAt(self->m_clock->now());
    if (ModelContext *context = self->m_modelContext.data()) {
        try {
            context->save();
        } catch (...) {
            self->m_logger.error(QStringLiteral("Could not save %1 after reclaiming disk space: %2")
                                     .arg(vm->name(), ErrorInfo::from(std::current_exception()).description));
        }
    }
}

Task<void> VMDetailViewModel::reclaimDiskSpace()
{
    // Ignored for a detached VM or while a reclaim task exists.
    if (!m_vm || m_vm->isDetachedFromStore() || !m_vmService || m_diskReclaimTask)
        co_return;
    QPointer<VMDetailViewModel> self(this);
    // Clears the previous notice and error, and zero progress lets progress reports through.
    publish(m_diskReclaimNotice, std::optional<QString>(), &VMDetailViewModel::diskReclaimNoticeChanged);
    publish(m_diskReclaimError, std::optional<QString>(), &VMDetailViewModel::diskReclaimErrorChanged);
    publish(m_diskReclaimProgress, std::optional<double>(0.0), &VMDetailViewModel::diskReclaimProgressChanged);
    // The generation at start is passed in, so reclaimBody can tell whether its result still
    // belongs to the VM shown.
    auto task = std::make_shared<Task<void>>(reclaimBody(self, m_vmService, m_vm, m_diskReclaimGeneration));
    m_diskReclaimTask = task;
    co_await *task;
    // Binding another VM cleared the reclaim already, and may have started another one.
    if (!self || m_diskReclaimTask != task)
        co_return;
    // Only the task that is still current clears itself and unsets progress.
    m_diskReclaimTask.reset();
    publish(m_diskReclaimProgress, std::optional<double>(), &VMDetailViewModel::diskReclaimProgressChanged);
}

void VMDetailViewModel::cancelDiskReclaim()
{
    if (m_diskReclaimTask)
        m_diskReclaimTask->cancel();
}

// --- Backup -----------------------------------------------------------------------------------

Task<void> VMDetailViewModel::backupBody(QPointer<VMDetailViewModel> self, VMActivityRegistry *registry, QUuid id,
                                         std::shared_ptr<VMBackupServiceProtocol> service,
                                         std::shared_ptr<VMRecord> vm, QString destinationPath)
{
    // Shared by the operation and this coroutine; it is set only by an export that ends without
    // throwing.
    auto saved = std::make_shared<std::optional<QString>>();
    VMActivityRegistry::BackupOperation operation =
        [service, vm, destinationPath, saved](VMActivityRegistry::ProgressReporter reporter) {
            return detailSnapshotsExport(service, vm, destinationPath, std::move(reporter), saved);
        };
    Task<std::optional<QString>> running = registry->runBackup(id, std::move(operation));
    // A present value is the failure text; the package path comes through saved instead.
    const std::optional<QString> failure = co_await running;
    // A backup ends after minutes, often with the user elsewhere: its end is said either way.
    if (failure) {
        if (self)
            self->setErrorMessage(failure);
        else
            registry->setPendingBackupError(id, *failure);
    } else if (*saved) {
        if (self)
            self->setSavedBackupPackage(*saved);
        else
            registry->setPendingBackupPackage(id, **saved);
    }
}

void VMDetailViewModel::startBackup(const QString &destinationPath)
{
    // Ignored without a current VM id or while the registry already has a backup running for that
    // VM.
    if (!m_vm || !m_backupService || !m_currentVMID || m_registry->isBackingUp(*m_currentVMID))
        return;
    setErrorMessage(std::nullopt);
    // Runs on by itself and outlives the model; its failure then waits in the registry.
    Task<void> running = backupBody(QPointer<VMDetailViewModel>(this), m_registry, *m_currentVMID, m_backupService,
                                    m_vm, destinationPath);
    Q_UNUSED(running);
}

void VMDetailViewModel::cancelBackup()
{
    // Cancellation goes through the registry by VM id, not through a task held by this model.
    if (m_currentVMID)
        m_registry->cancelBackup(*m_currentVMID);
}

} // namespace halvane
