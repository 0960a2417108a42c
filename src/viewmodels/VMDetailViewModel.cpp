/*
 * Binds a detail pane to one VM record and keeps its published state current. setVM resets every
 * published value, makes any missing services from the factories, and starts two pieces of work: a
 * one-time load chain (state, config, display, logs, snapshots) on a later event-loop turn, and a
 * repeating status reconciliation. Busy and backup values are not stored here; they are read from
 * the activity registry by m_currentVMID, and the registry's aboutToChange is forwarded. Power
 * actions pass through runPowerOperation, which registers the action, runs the service call, sends
 * any failure to the error or the suspended-state conflict, and ends the action. Async code holds
 * a QPointer and checks it after each await.
 */
#include "viewmodels/VMDetailViewModel.h"

#include "core/async/Future.h"
#include "core/errors/Error.h"
#include "core/host/HostSystem.h"
#include "engine/RosettaSupport.h"
#include "engine/VMBundle.h"
#include "engine/qemu/WindowsGuestAvailability.h"
#include "models/VMRecord.h"
#include "services/app/DiagnosticsService.h"
#include "services/app/ReviewPromptService.h"
#include "services/backup/VMBackupService.h"
#include "services/guest/GuestAgentInstaller.h"
#include "services/guest/GuestAgentService.h"
#include "services/guest/GuestCommandService.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMService.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "engine/layers/DiskLayerTool.h"
#include "services/snapshots/VMSnapshotService.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SettingsService.h"
#include "viewmodels/VMActivityRegistry.h"


namespace halvane {

namespace {

// A service the caller keeps: shared with the work that uses it, never deleted here.
template<typename T>
std::shared_ptr<T> detailBorrowed(T *object)
{
    // The no-op deleter lets borrowed and owned services share one shared_ptr type, but dropping
    // the last copy deletes nothing. The caller must keep the object alive while any copy remains,
    // including copies held by tasks still in flight.
    return std::shared_ptr<T>(object, [](T *) {});
}

// setVM uses these only for services still unset after configure(). The settings pointer is
// captured by value, so the SettingsService must outlive every factory call.
VMDetailViewModel::ServiceFactories detailDefaultFactories(SettingsService *settings)
{
    VMDetailViewModel::ServiceFactories factories;
    factories.vmService = [settings](ModelContext *context) -> std::shared_ptr<VMServiceProtocol> {
        VMService::Dependencies d;
        d.settingsService = settings;
        d.modelContext = context;
        return std::make_shared<VMService>(std::move(d));
    };
    factories.backupService = [settings]() -> std::shared_ptr<VMBackupServiceProtocol> {
        return std::make_shared<VMBackupService>(*settings, DiagnosticsService::engineVersionDescription());
    };
    factories.snapshotService = []() -> std::shared_ptr<VMSnapshotServiceProtocol> {
        return std::shared_ptr<VMSnapshotService>(VMSnapshotService::createForApplication());
    };
    return factories;
}

// Rethrowing is the only way to look inside an exception_ptr. Only the two suspended-state kinds
// return true, with the error copied into conflict. Any other HalvaneError, or any other exception
// type, returns false and leaves conflict unchanged.
bool detailIsSuspendedStateError(std::exception_ptr error, std::optional<HalvaneError> &conflict)
{
    try {
        std::rethrow_exception(error);
    } catch (const HalvaneError &e) {
        if (e.kind() == HalvaneError::Kind::suspendedStateHardwareChanged
            || e.kind() == HalvaneError::Kind::suspendedStateRestoreFailed) {
            conflict = e;
            return true;
        }
    } catch (...) {
    }
    return false;
}

// Every exception from opening or reading the bundle becomes nullopt, so callers cannot tell a
// missing bundle from an unreadable config.
std::optional<HalvaneVMConfig> detailReadConfig(const QString &path)
{
    try {
        return VMBundle(path).readConfig();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

// A null activity registry or review recorder falls back to the shared instance.
// displayRefreshAttempts is clamped to at least one, so 0 or -3 both give a single attempt.
// Layered-snapshot support is checked once here and never again.
VMDetailViewModel::VMDetailViewModel(SettingsService &settingsService, int displayRefreshAttempts,
                                     Milliseconds displayRefreshInterval,
                                     GuestAgentServiceProtocol *guestAgentService,
                                     GuestAgentInstaller *guestAgentInstaller,
                                     ReviewPromptRecording *reviewPromptRecorder,
                                     VMActivityRegistry *activityRegistry, Clock &clock, QObject *parent)
    : QObject(parent),
      m_hostSupportsLayeredSnapshots(QCOW2LayerTool::availableOnHost() != nullptr),
      m_registry(activityRegistry ? activityRegistry : &VMActivityRegistry::shared()),
      m_powerCoordinator(m_registry),
      m_settingsService(&settingsService),
      m_displayRefreshAttempts(std::max(displayRefreshAttempts, 1)),
      m_displayRefreshInterval(displayRefreshInterval),
      m_reviewPromptRecorder(reviewPromptRecorder ? reviewPromptRecorder : &ReviewPromptService::shared()),
      m_gate(&VMOperationGate::shared()),
      m_snapshotNotifications(&SnapshotNotifications::shared()),
      m_installRosetta([] { return RosettaSupport::install(); }),
      m_clock(&clock)
{
    // A guest agent service that is passed in is borrowed. Otherwise the model creates and owns
    // its own.
    if (guestAgentService)
        m_guestAgentService = detailBorrowed(guestAgentService);
    else
        m_guestAgentService = std::make_shared<GuestAgentService>();
    // Without an installer, the model owns both the installer and the command service it is built
    // on. The installer receives *m_ownCommandService, so keeping that shared_ptr keeps the
    // service alive for the installer's lifetime.
    if (guestAgentInstaller) {
        m_guestAgentInstaller = detailBorrowed(guestAgentInstaller);
    } else {
        m_ownCommandService = std::make_shared<GuestCommandService>();
        m_guestAgentInstaller = std::make_shared<GuestAgentInstaller>(*m_ownCommandService);
    }
    // These defaults stay in place unless setServiceFactories replaces them before the next setVM.
    m_factories = detailDefaultFactories(m_settingsService);
    // A power action or backup beginning or ending in any window changes the derived values,
    // and views that observe only this model must hear of it.
    m_registryObservation = connect(m_registry, &VMActivityRegistry::aboutToChange, this,
                                    &VMDetailViewModel::aboutToChange);
    // The firmware's boot reports of the VM shown (a guest stuck in its boot menu).
    connect(&FirmwareBootNotices::shared(), &FirmwareBootNotices::changed, this, [this](const QUuid &id) {
        // Boot notices for other VMs are ignored, and so are all notices while no VM is bound.
        if (m_vm && m_vm->id() == id)
            Q_EMIT aboutToChange();
    });
}

// Both connections are cut first, so no registry or snapshot signal can reach a half-destroyed
// model. The reconciliation loop is cancelled. The kickOff chain is not cancelled, but it checks
// its QPointer after each await.
VMDetailViewModel::~VMDetailViewModel()
{
    disconnect(m_registryObservation);
    disconnect(m_snapshotObserver);
    if (m_statusReconcileTask)
        m_statusReconcileTask->cancel();
}

void VMDetailViewModel::setOperationGate(VMOperationGate *gate)
{
    // Passing null restores the shared gate instead of leaving the pointer null.
    m_gate = gate ? gate : &VMOperationGate::shared();
}

void VMDetailViewModel::setSnapshotNotifications(SnapshotNotifications *notifications)
{
    m_snapshotNotifications = notifications ? notifications : &SnapshotNotifications::shared();
}

void VMDetailViewModel::setServiceFactories(ServiceFactories factories)
{
    // Replacing the factories affects only services still missing at the next setVM. Services
    // already made are kept.
    m_factories = std::move(factories);
}

void VMDetailViewModel::setRosettaInstaller(std::function<Task<void>()> installer)
{
    // Lets a test or caller replace the Rosetta install step. By default it calls
    // RosettaSupport::install.
    m_installRosetta = std::move(installer);
}

// --- Published state --------------------------------------------------------------------------

void VMDetailViewModel::clearConfigurationErrorMessage()
{
    publish(m_configurationErrorMessage, std::optional<QString>(), &VMDetailViewModel::configurationErrorMessageChanged);
}

void VMDetailViewModel::setErrorMessage(const std::optional<QString> &message)
{
    publish(m_errorMessage, message, &VMDetailViewModel::errorMessageChanged);
}

void VMDetailViewModel::setForcedStopNotice(const std::optional<QString> &notice)
{
    publish(m_forcedStopNotice, notice, &VMDetailViewModel::forcedStopNoticeChanged);
}

void VMDetailViewModel::setFreshStartNotice(const std::optional<QString> &notice)
{
    publish(m_freshStartNotice, notice, &VMDetailViewModel::freshStartNoticeChanged);
}

void VMDetailViewModel::setSavedBackupPackage(const std::optional<QString> &path)
{
    publish(m_savedBackupPackage, path, &VMDetailViewModel::savedBackupPackageChanged);
}

void VMDetailViewModel::setSuspendedStateConflict(const std::optional<HalvaneError> &conflict)
{
    publish(m_suspendedStateConflict, conflict, &VMDetailViewModel::suspendedStateConflictChanged);
}

// Unlike the publish-based setters, this emits aboutToChange before the assignment and
// pendingPowerRequestChanged after it. Both signals fire on every call, even when the request is
// unchanged.
void VMDetailViewModel::setPendingPowerRequest(const std::optional<VMPowerActionRequest> &request)
{
    Q_EMIT aboutToChange();
    m_pendingPowerRequest = request;
    Q_EMIT pendingPowerRequestChanged();
}

// --- Derived values ---------------------------------------------------------------------------

bool VMDetailViewModel::isPerformingPowerAction() const
{
    // Each registry-derived value below reads false or nullopt until setVM has set m_currentVMID.
    return m_currentVMID && m_registry->isPerformingPowerAction(*m_currentVMID);
}

bool VMDetailViewModel::isSuspending() const
{
    return m_currentVMID && m_registry->isSuspending(*m_currentVMID);
}

bool VMDetailViewModel::isWaitingInQuit() const
{
    return m_currentVMID && m_registry->isWaitingInQuit(*m_currentVMID);
}

std::optional<QDateTime> VMDetailViewModel::gracefulStopForcedAt() const
{
    return m_currentVMID ? m_registry->gracefulStopForcedAt(*m_currentVMID) : std::nullopt;
}

std::optional<VMStateWording::ShutdownWait> VMDetailViewModel::shutdownWait() const
{
    return m_currentVMID ? m_registry->shutdownWait(*m_currentVMID) : std::nullopt;
}

bool VMDetailViewModel::isShuttingDownByItself() const
{
    return m_currentVMID && m_registry->isShuttingDownByItself(*m_currentVMID);
}

bool VMDetailViewModel::isBackingUp() const
{
    return m_currentVMID && m_registry->isBackingUp(*m_currentVMID);
}

std::optional<VMBackupProgress> VMDetailViewModel::backupProgress() const
{
    if (!m_currentVMID)
        return std::nullopt;
    return m_registry->backupProgress(*m_currentVMID);
}

// Snapshots whose records have left the store are filtered out here. m_snapshots itself may still
// hold them until the next refresh.
VMDetailViewModel::SnapshotList VMDetailViewModel::liveSnapshots() const
{
    SnapshotList live;
    for (const std::shared_ptr<VMSnapshot> &snapshot : m_snapshots) {
        if (!snapshot->isDetachedFromStore())
            live.append(snapshot);
    }
    return live;
}

std::optional<QString> VMDetailViewModel::lastFailureReason() const
{
    // With no VM or no service there is nothing to ask, so the result is nullopt rather than an
    // error.
    if (!m_vm || !m_vmService)
        return std::nullopt;
    // A failure reason is offered only while the VM is stopped or in error. For any other status,
    // including starting and running, the result is nullopt.
    if (m_vm->status() != VMStatus::stopped && m_vm->status() != VMStatus::error)
        return std::nullopt;
    return m_vmService->lastFailureReason(*m_vm);
}

std::optional<FirmwareBootProblem> VMDetailViewModel::firmwareBootProblem() const
{
    // Firmware boot problems are reported only while the guest is running or paused.
    if (!m_vm || (m_vm->status() != VMStatus::running && m_vm->status() != VMStatus::paused))
        return std::nullopt;
    return FirmwareBootNotices::shared().problem(m_vm->id());
}

std::optional<QString> VMDetailViewModel::saveStateBlocker() const
{
    if (!m_vm || !m_vmService)
        return std::nullopt;
    return m_vmService->saveStateBlocker(m_vm->id());
}

bool VMDetailViewModel::isRecordGone() const
{
    // This is true only for a record that was stored at some point and is now detached. A record
    // that was never saved has m_vmWasStored false, so it never counts as gone.
    return m_vm && m_vmWasStored && m_vm->isDetachedFromStore();
}

void VMDetailViewModel::clearDisplay()
{
    publish(m_displayInfo, std::optional<VMDisplayInfo>(), &VMDetailViewModel::displayInfoChanged);
    publish(m_displayErrorMessage, std::optional<QString>(), &VMDetailViewModel::displayErrorMessageChanged);
}

// --- Services and binding ---------------------------------------------------------------------

void VMDetailViewModel::configure(VMServiceProtocol *vmService, VMBackupServiceProtocol *backupService,
                                  VMSnapshotServiceProtocol *snapshotService)
{
    m_vmService = vmService ? detailBorrowed(vmService) : nullptr;
    if (backupService)
        m_backupService = detailBorrowed(backupService);
    if (snapshotService)
        m_snapshotService = detailBorrowed(snapshotService);
}

void VMDetailViewModel::setVM(std::shared_ptr<VMRecord> vm, ModelContext *modelContext)
{
    // A null record is ignored, and the previous binding stays fully in place.
    if (!vm)
        return;
    m_vm = vm;
    // Remembering whether the record started out stored lets isRecordGone tell an unsaved record
    // from a deleted one.
    m_vmWasStored = !vm->isDetachedFromStore();
    m_currentVMID = vm->id();
    m_modelContext = modelContext;
    clearDisplay();
    const std::optional<QString> pendingBackupError = m_registry->takePendingBackupError(vm->id());
    // The registry's pending backup error replaces the error message outright. When there is none,
    // the previous VM's message is cleared.
    setErrorMessage(pendingBackupError);
    setSavedBackupPackage(m_registry->takePendingBackupPackage(vm->id()));
    publish(m_configurationErrorMessage, std::optional<QString>(),
            &VMDetailViewModel::configurationErrorMessageChanged);
    publish(m_logsErrorMessage, std::optional<QString>(), &VMDetailViewModel::logsErrorMessageChanged);
    publish(m_snapshots, SnapshotList(), &VMDetailViewModel::snapshotsChanged);
    publish(m_snapshotSizes, QHash<QUuid, qint64>(), &VMDetailViewModel::snapshotSizesChanged);
    publish(m_damagedSnapshots, QHash<QUuid, SnapshotDiskProblem>(), &VMDetailViewModel::snapshotSizesChanged);
    // A reclaim belongs to the VM it was started for; a compaction finishes whatever is shown.
    ++m_diskReclaimGeneration;
    // The running reclaim task is also cancelled and dropped, so it no longer reports progress for
    // the new VM.
    if (m_diskReclaimTask) {
        m_diskReclaimTask->cancel();
        m_diskReclaimTask.reset();
    }
    publish(m_diskReclaimProgress, std::optional<double>(), &VMDetailViewModel::diskReclaimProgressChanged);
    publish(m_diskReclaimNotice, std::optional<QString>(), &VMDetailViewModel::diskReclaimNoticeChanged);
    publish(m_diskReclaimError, std::optional<QString>(), &VMDetailViewModel::diskReclaimErrorChanged);
    publish(m_configSnapshot, std::optional<HalvaneVMConfig>(), &VMDetailViewModel::configSnapshotChanged);
    publish(m_logs, tr("Loading logs\u2026"), &VMDetailViewModel::logsChanged);
    // What the agent of the VM shown before said is not this VM's; a probe still under way
    // publishes nothing.
    ++m_guestAgentProbeGeneration;
    publish(m_guestAgentInfo, std::optional<GuestAgentInfo>(), &VMDetailViewModel::guestAgentInfoChanged);
    publish(m_guestAgentProblem, std::optional<QString>(), &VMDetailViewModel::guestAgentProblemChanged);
    publish(m_isProbingGuestAgent, false, &VMDetailViewModel::isProbingGuestAgentChanged);

    // Each service still missing is made once from the factories. A later setVM with a different
    // modelContext keeps the VM service already made.
    if (!m_vmService && m_factories.vmService)
        m_vmService = m_factories.vmService(modelContext);
    if (!m_backupService && m_factories.backupService)
        m_backupService = m_factories.backupService();
    if (!m_snapshotService && m_factories.snapshotService)
        m_snapshotService = m_factories.snapshotService();

    // Runs on by itself; it stops once the model is gone.
    Task<void> loading = kickOff(QPointer<VMDetailViewModel>(this));
    Q_UNUSED(loading);

    // The old observer is dropped first, so repeated setVM calls do not stack handlers. The queued
    // connection runs the refresh on a later loop turn. Null ids and ids of other VMs are ignored.
    disconnect(m_snapshotObserver);
    QPointer<VMDetailViewModel> self(this);
    m_snapshotObserver = connect(
        m_snapshotNotifications, &SnapshotNotifications::snapshotsDidChange, this,
        [self](const QUuid &id) {
            if (!self || id.isNull() || !self->m_currentVMID || *self->m_currentVMID != id)
                return;
            self->refreshSnapshots();
        },
        Qt::QueuedConnection);

    // This restarts the reconciliation loop, cancelling the one started for the previous binding.
    startStatusReconciliation();
}

// Swaps the record without resetting anything. m_vmWasStored can only change from false to true
// here. The id changes only for a stored record, so a detached copy keeps the old id. Example:
// passing a detached copy of a stored VM keeps wasStored true and the id unchanged, so
// isRecordGone becomes true.
void VMDetailViewModel::updateVMReference(std::shared_ptr<VMRecord> vm)
{
    if (!vm)
        return;
    m_vm = vm;
    const bool stored = !vm->isDetachedFromStore();
    m_vmWasStored = m_vmWasStored || stored;
    if (stored)
        m_currentVMID = vm->id();
}

Task<std::optional<HalvaneVMConfig>> VMDetailViewModel::reloadConfigSnapshot()
{
    // A record that has left the store has no bundle worth reading, so nothing is read.
    if (!m_vm || isRecordGone())
        co_return std::nullopt;
    const std::optional<QUuid> startedWith = m_currentVMID;
    const QString path = m_vm->vmPath();
    QPointer<VMDetailViewModel> self(this);
    // The bundle is read off the calling thread. path is copied into the lambda so the read does
    // not touch m_vm.
    QFuture<std::optional<HalvaneVMConfig>> reading = runInBackground([path] { return detailReadConfig(path); });
    std::optional<HalvaneVMConfig> config = co_await reading;
    // The config is published only if the same VM id is still bound when the read finishes. It is
    // returned to the awaiting caller either way.
    if (self && self->m_currentVMID == startedWith)
        self->publish(self->m_configSnapshot, config, &VMDetailViewModel::configSnapshotChanged);
    co_return config;
}

Task<void> VMDetailViewModel::kickOff(QPointer<VMDetailViewModel> self)
{
    // The loading starts on a later turn of the event loop, never inside setVM(), so that
    // the binding's reset state is what the caller sees when setVM() returns.
    co_await yieldToEventLoop();
    // Each step is checked against a null self, because the model may be destroyed during any
    // await. Every step after that point is then skipped.
    if (!self)
        co_return;
    Task<void> state = self->refreshVMState();
    co_await state;
    if (!self)
        co_return;
    Task<std::optional<HalvaneVMConfig>> config = self->reloadConfigSnapshot();
    co_await config;
    if (!self)
        co_return;
    Task<void> display = self->refreshDisplayInfo();
    co_await display;
    if (!self)
        co_return;
    Task<void> logs = self->refreshLogs();
    co_await logs;
    if (!self)
        co_return;
    self->refreshSnapshots();
}

void VMDetailViewModel::startStatusReconciliation()
{
    // Only one reconciliation loop runs at a time. Starting a new one cancels the old one.
    if (m_statusReconcileTask)
        m_statusReconcileTask->cancel();
    m_statusReconcileTask = std::make_unique<Task<void>>(reconcileStatus(QPointer<VMDetailViewModel>(this), m_clock));
}

Task<void> VMDetailViewModel::reconcileStatus(QPointer<VMDetailViewModel> self, Clock *clock)
{
    for (;;) {
        try {
            // The wait is the only cancellation point. A CancelledError ends the loop quietly,
            // while any other error from sleep propagates out of the task.
            co_await clock->sleep(statusReconcileInterval);
        } catch (const CancelledError &) {
            co_return;
        }
        if (!self)
            co_return;
        // The record is copied so it stays alive through the checks, even if setVM rebinds during
        // a later await.
        std::shared_ptr<VMRecord> vm = self->m_vm;
        if (!vm || vm->isDetachedFromStore())
            continue;
        const VMStatus noted = vm->status();
        // Only VMs that are starting, running or paused are polled. Stopped, error and other
        // states wait for the next tick without any refresh.
        if (noted != VMStatus::starting && noted != VMStatus::running && noted != VMStatus::paused)
            continue;
        Task<void> refreshing = self->refreshVMState();
        co_await refreshing;
        if (!self)
            co_return;
        // The display is refetched only when the refresh changed the status. For example, running
        // to stopped triggers a refetch; running to running does not.
        if (self->m_vm && self->m_vm->status() != noted) {
            Task<void> display = self->refreshDisplayInfo();
            co_await display;
            if (!self)
                co_return;
        }
    }
}

// --- Power operations -------------------------------------------------------------------------

Task<void> VMDetailViewModel::runPowerOperation(std::function<Task<void>(std::shared_ptr<VMRecord>)> work,
                                                bool routesConflicts)
{
    // The record and id are captured now, so the whole action stays tied to the VM bound when it
    // was asked for, even if the pane is rebound meanwhile.
    std::shared_ptr<VMRecord> vm = m_vm;
    if (!vm || !m_currentVMID)
        co_return;
    const QUuid id = *m_currentVMID;
    // The registry outlives every view model (it is the shared one or the test's).
    VMActivityRegistry *registry = m_registry;
    // If the registry refuses to begin the action, nothing runs and no message is shown.
    if (!registry->beginPowerAction(id, true))
        co_return;
    QPointer<VMDetailViewModel> self(this);
    setErrorMessage(std::nullopt);
    // Failures are caught rather than rethrown, so endPowerAction below always runs. Otherwise the
    // VM would stay marked busy in the registry.
    std::exception_ptr failure;
    try {
        Task<void> running = work(vm);
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && failure) {
        std::optional<HalvaneError> conflict;
        // Only startVM routes conflicts. discardSuspendedStateAndStart passes false, so a second
        // suspended-state failure shows as a plain error instead of reopening the conflict.
        if (routesConflicts && detailIsSuspendedStateError(failure, conflict))
            self->setSuspendedStateConflict(conflict);
        else
            self->setErrorMessage(ErrorInfo::from(failure).description);
    }
    // This runs even when the model is already destroyed, which is why the registry pointer was
    // copied into a local.
    registry->endPowerAction(id);
}

Task<void> VMDetailViewModel::startAndRefresh(QPointer<VMDetailViewModel> self,
                                              std::shared_ptr<VMServiceProtocol> service,
                                              std::shared_ptr<VMRecord> vm, ReviewPromptRecording *recorder,
                                              bool discardFirst)
{
    // A null service does nothing, but runPowerOperation still begins and ends the action around
    // this call.
    if (!service)
        co_return;
    if (discardFirst)
        service->discardSuspendedState(*vm);
    Task<void> starting = service->startVM(vm);
    // If the start throws, the error reaches runPowerOperation before the success is recorded. So
    // only completed starts are counted, even when the model is already gone.
    co_await starting;
    recorder->recordSuccessfulVMStart();
    if (!self)
        co_return;
    // The VM shows as busy until its display information has been fetched or given up.
    Task<void> display = self->refreshDisplayInfo();
    co_await display;
    // Told last, so that the caller goes on at once: a display window it opens for the start
    // is in place before the pane's alert, which then shows in front of it.
    if (const std::optional<QString> notice = service->freshStartNotice(*vm); notice && self)
        self->setFreshStartNotice(notice);
}

Task<void> VMDetailViewModel::startVM()
{
    QPointer<VMDetailViewModel> self(this);
    std::shared_ptr<VMServiceProtocol> service = m_vmService;
    ReviewPromptRecording *recorder = m_reviewPromptRecorder;
    return runPowerOperation(
        [self, service, recorder](std::shared_ptr<VMRecord> vm) {
            return startAndRefresh(self, service, std::move(vm), recorder, false);
        },
        true);
}

Task<void> VMDetailViewModel::discardSuspendedStateAndStart()
{
    // The pending conflict is cleared before the retry, so its alert does not stay up while the
    // discard and start run.
    if (m_vm)
        setSuspendedStateConflict(std::nullopt);
    QPointer<VMDetailViewModel> self(this);
    std::shared_ptr<VMServiceProtocol> service = m_vmService;
    ReviewPromptRecording *recorder = m_reviewPromptRecorder;
    return runPowerOperation(
        [self, service, recorder](std::shared_ptr<VMRecord> vm) {
            return startAndRefresh(self, service, std::move(vm), recorder, true);
        },
        false);
}

namespace {

// An already-finished task for when no service is set. runPowerOperation still registers and ends
// the action around it.
Task<void> detailPowerNothing()
{
    co_return;
}

Task<void> detailSuspendAndClear(QPointer<VMDetailViewModel> self, std::shared_ptr<VMServiceProtocol> service,
                                 std::shared_ptr<VMRecord> vm, std::function<void()> cleared)
{
    // If the suspend throws, cleared never runs, and the display stays as it was.
    Task<void> suspending = service->suspendVM(vm);
    co_await suspending;
    if (self)
        cleared();
}

Task<void> detailDiscard(std::shared_ptr<VMServiceProtocol> service, std::shared_ptr<VMRecord> vm,
                         std::function<void()> announce)
{
    // The discard runs synchronously. The announce callback emits aboutToChange because no
    // published value reflects the suspended state.
    service->discardSuspendedState(*vm);
    announce();
    co_return;
}

} // namespace

Task<void> VMDetailViewModel::pauseVM()
{
    std::shared_ptr<VMServiceProtocol> service = m_vmService;
    return runPowerOperation(
        [service](std::shared_ptr<VMRecord> vm) { return service ? service->pauseVM(vm) : detailPowerNothing(); },
        false);
}

Task<void> VMDetailViewModel::resumeVM()
{
    std::shared_ptr<VMServiceProtocol> service = m_vmService;
    return runPowerOperation(
        [service](std::shared_ptr<VMRecord> vm) { return service ? service->resumeVM(vm) : detailPowerNothing(); },
        false);
}

Task<void> VMDetailViewModel::suspendVM()
{
    std::shared_ptr<VMRecord> vm = m_vm;
    std::shared_ptr<VMServiceProtocol> service = m_vmService;
    // A missing VM, id or service, or an action already under way, returns without any message.
    if (!vm || !m_currentVMID || !service || isPerformingPowerAction())
        co_return;
    QPointer<VMDetailViewModel> self(this);
    // A suspend the VM cannot have is refused before anything shows it as busy: the power
    // action is registered only once the service has nothing against it.
    setErrorMessage(std::nullopt);
    std::optional<QString> refusal;
    try {
        Task<void> checking = service->checkSuspendable(vm);
        co_await checking;
    } catch (const CancelledError &) {
        co_return;
    } catch (...) {
        // Any other failure becomes the refusal message, which is shown only if the same record is
        // still bound.
        refusal = ErrorInfo::from(std::current_exception()).description;
    }
    // What was bound when the user asked is what is suspended, or nothing.
    if (!self || self->m_vm != vm)
        co_return;
    if (refusal) {
        self->setErrorMessage(refusal);
        co_return;
    }
    // Only now is the action registered, through runSuspend and runPowerOperation. It clears the
    // display once the suspend succeeds.
    Task<void> running = self->runSuspend();
    co_await running;
}

Task<void> VMDetailViewModel::runSuspend()
{
    QPointer<VMDetailViewModel> self(this);
    std::shared_ptr<VMServiceProtocol> service = m_vmService;
    return runPowerOperation(
        [self, service](std::shared_ptr<VMRecord> vm) {
            if (!service)
                return detailPowerNothing();
            return detailSuspendAndClear(self, service, std::move(vm), [self] {
                if (self)
                    self->clearDisplay();
            });
        },
        false);
}

Task<void> VMDetailViewModel::discardSuspendedState()
{
    QPointer<VMDetailViewModel> self(this);
    std::shared_ptr<VMServiceProtocol> service = m_vmService;
    return runPowerOperation(
        [self, service](std::shared_ptr<VMRecord> vm) {
            if (!service)
                return detailPowerNothing();
            // Whether a suspended state exists is read from the bundle, not published.
            return detailDiscard(service, std::move(vm), [self] {
                if (self)
                    Q_EMIT self->aboutToChange();
            });
        },
        false);
}

Task<void> VMDetailViewModel::completeInstallation()
{
    std::shared_ptr<VMServiceProtocol> service = m_vmService;
    return runPowerOperation(
        [service](std::shared_ptr<VMRecord> vm) {
            return service ? service->completeInstallation(vm) : detailPowerNothing();
        },
        false);
}

void VMDetailViewModel::requestPowerAction(VMPowerAction action)
{
    // Requests for an unbound or deleted record are ignored.
    if (!m_vm || m_vm->isDetachedFromStore())
        return;
    if (isPerformingPowerAction()) {
        // A force stop chosen from a menu built before the VM became busy must not vanish
        // without a word.
        if (action == VMPowerAction::forceStop)
            setErrorMessage(HalvaneError::vmBusy(m_vm->name()).errorDescription());
        return;
    }
    // The request is published for the view to act on. It is carried out only when perform is
    // called with it.
    setPendingPowerRequest(VMPowerActionRequest(m_vm, action));
}

Task<void> VMDetailViewModel::perform(VMPowerActionRequest request, OpenDisplay openDisplay)
{
    if (!m_vmService)
        co_return;
    // A request made for a previously bound VM no longer matches m_currentVMID and is dropped
    // without a message.
    if (!m_currentVMID || request.vmID != *m_currentVMID)
        co_return;
    QPointer<VMDetailViewModel> self(this);
    std::shared_ptr<VMServiceProtocol> service = m_vmService;
    setErrorMessage(std::nullopt);
    // The coordinator receives a raw pointer. The local shared_ptr keeps the service alive across
    // the await.
    Task<VMPowerActionOutcome> performing = m_powerCoordinator.perform(request, service.get(), std::move(openDisplay));
    const VMPowerActionOutcome outcome = co_await performing;
    if (!self)
        co_return;
    // A busy outcome is left unreported here. A failure shows its message and skips any display
    // change.
    if (std::holds_alternative<VMPowerActionOutcome::Busy>(outcome.value))
        co_return;
    if (const auto *failed = std::get_if<VMPowerActionOutcome::Failed>(&outcome.value)) {
        setErrorMessage(failed->message);
        co_return;
    }
    // A forced stop shows its notice and then continues on to clear the display like any other
    // stop.
    if (const auto *forced = std::get_if<VMPowerActionOutcome::ForcedStop>(&outcome.value))
        setForcedStopNotice(forced->notice);
    // Only a restart leaves a display worth fetching again. Every other completed action clears
    // the display info and its error.
    if (request.action == VMPowerAction::restart) {
        Task<void> display = refreshDisplayInfo();
        co_await display;
    } else {
        clearDisplay();
    }
}

} // namespace halvane
