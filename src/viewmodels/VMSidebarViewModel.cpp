/*
 * Backs the VM library sidebar. It holds the published list, flags and messages, and each setter
 * emits aboutToChange() before the change and its own signal after it. The list comes from a VM
 * service, injected through configure() or built by the factory in setModelContext(), through a
 * subscription that is re-created on every bind. Until the service delivers, the store's records
 * are shown, newest first. Power actions run inside performAction(), which registers the VM in the
 * activity registry and turns failures into errorMessage. Confirmed stop, force stop and restart
 * go through the power coordinator. Coroutines keep a QPointer to the model and check it after
 * each await, so they can outlive it.
 */
#include "viewmodels/VMSidebarViewModel.h"

#include "core/errors/Error.h"
#include "core/host/HostSystem.h"
#include "engine/qemu/WindowsGuestAvailability.h"
#include "models/HalvaneError.h"
#include "models/VMConfiguration.h"
#include "models/VMRecord.h"
#include "services/app/ReviewPromptService.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMService.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SettingsService.h"
#include "viewmodels/VMActivityRegistry.h"

#include <algorithm>

namespace halvane {

namespace {

// An already finished task, so an operation without a service still returns a Task for
// performAction() to await.
Task<void> sidebarNothing()
{
    co_return;
}

// The service and recorder arrive as raw pointers taken when the action began, and the model
// arrives as a QPointer so that a destroyed model is skipped.
Task<void> sidebarStartAndCount(QPointer<VMSidebarViewModel> model, VMServiceProtocol *service,
                                std::shared_ptr<VMRecord> vm, ReviewPromptRecording *recorder)
{
    Task<void> starting = service->startVM(vm);
    // A throwing start propagates out of this coroutine to performAction(), which skips the
    // recording and the notice below.
    co_await starting;
    // Only a start that returned without an error is counted.
    recorder->recordSuccessfulVMStart();
    // The recorder is never null, because the constructor substitutes the shared one. The notice
    // is published only while the model still exists.
    if (const std::optional<QString> notice = service->freshStartNotice(*vm); notice && model)
        model->setFreshStartNotice(notice, vm->id());
}

std::unique_ptr<VMServiceProtocol> makeSidebarVMService(SettingsService &settings, ModelContext &context)
{
    // The service gets the same settings and the given store.
    VMService::Dependencies d;
    d.settingsService = &settings;
    d.modelContext = &context;
    return std::make_unique<VMService>(std::move(d));
}

} // namespace

// A null recorder or registry falls back to the shared instance. The gate starts as the shared one
// until setOperationGate(). The coordinator gets the same registry as this model.
VMSidebarViewModel::VMSidebarViewModel(SettingsService &settingsService, ReviewPromptRecording *reviewPromptRecorder,
                                       VMActivityRegistry *activityRegistry, QObject *parent)
    : QObject(parent),
      m_settingsService(&settingsService),
      m_reviewPromptRecorder(reviewPromptRecorder ? reviewPromptRecorder : &ReviewPromptService::shared()),
      m_registry(activityRegistry ? activityRegistry : &VMActivityRegistry::shared()),
      m_gate(&VMOperationGate::shared()),
      m_powerCoordinator(m_registry)
{
    // The default factory captures the settings pointer, not the model, so a built service does
    // not depend on this object.
    m_makeVMService = [settings = m_settingsService](ModelContext &context) {
        return makeSidebarVMService(*settings, context);
    };
    // A power action beginning or ending in any window changes what isPerformingAction()
    // answers, and views that observe only this model must hear of it.
    m_registryObservation = connect(m_registry, &VMActivityRegistry::aboutToChange, this,
                                    &VMSidebarViewModel::aboutToChange);
}

VMSidebarViewModel::~VMSidebarViewModel()
{
    // Disconnecting first stops registry notifications from reaching a model that is being
    // destroyed. Resetting the subscription drops the service deliveries still queued.
    disconnect(m_registryObservation);
    m_subscription.reset();
}

void VMSidebarViewModel::setOperationGate(VMOperationGate *gate)
{
    // Passing null restores the shared gate.
    m_gate = gate ? gate : &VMOperationGate::shared();
}

void VMSidebarViewModel::setVMServiceFactory(VMServiceFactory factory)
{
    // The factory is used only by later setModelContext() calls, and only while no service exists
    // yet.
    m_makeVMService = std::move(factory);
}

// --- Published state ----------------------------------------------------------------------

void VMSidebarViewModel::setVms(const VMList &vms)
{
    Q_EMIT aboutToChange();
    m_vms = vms;
    Q_EMIT vmsChanged();
}

void VMSidebarViewModel::setIsLoading(bool loading)
{
    Q_EMIT aboutToChange();
    m_isLoading = loading;
    Q_EMIT isLoadingChanged();
}

void VMSidebarViewModel::setErrorMessage(const std::optional<QString> &message)
{
    Q_EMIT aboutToChange();
    m_errorMessage = message;
    Q_EMIT errorMessageChanged();
}

void VMSidebarViewModel::setForcedStopNotice(const std::optional<QString> &notice)
{
    Q_EMIT aboutToChange();
    m_forcedStopNotice = notice;
    Q_EMIT forcedStopNoticeChanged();
}

void VMSidebarViewModel::setFreshStartNotice(const std::optional<QString> &notice, const QUuid &vmID)
{
    Q_EMIT aboutToChange();
    m_freshStartNotice = notice;
    // The VM id is cleared together with the notice, so an id is never left without a notice.
    m_freshStartVMID = notice ? vmID : QUuid();
    Q_EMIT freshStartNoticeChanged();
}

void VMSidebarViewModel::setSheetErrorMessage(const std::optional<QString> &message)
{
    Q_EMIT aboutToChange();
    m_sheetErrorMessage = message;
    Q_EMIT sheetErrorMessageChanged();
}

void VMSidebarViewModel::setIsSheetActionInProgress(bool inProgress)
{
    Q_EMIT aboutToChange();
    m_isSheetActionInProgress = inProgress;
    Q_EMIT isSheetActionInProgressChanged();
}

void VMSidebarViewModel::setPendingPowerRequest(const std::optional<VMPowerActionRequest> &request)
{
    Q_EMIT aboutToChange();
    m_pendingPowerRequest = request;
    Q_EMIT pendingPowerRequestChanged();
}

// --- The list -----------------------------------------------------------------------------

void VMSidebarViewModel::configure(VMServiceProtocol *vmService)
{
    m_vmService = vmService;
    // With a null service bindVMService() returns at once and the published list stays as it was.
    bindVMService();
}

void VMSidebarViewModel::setModelContext(ModelContext *context)
{
    m_modelContext = context;
    // A service is built only when none exists yet. A second setModelContext() keeps the service
    // from the first call.
    if (!m_vmService && context && m_makeVMService) {
        m_ownVMService = m_makeVMService(*context);
        m_vmService = m_ownVMService.get();
    }
    // The order matters. Binding publishes the service's list, the fallback then replaces it with
    // the store's records, and the service's next delivery replaces those in turn.
    bindVMService();
    loadPersistedVMsFallback();
    // Runs on by itself; it stops touching the model once the model is gone.
    Task<void> refresh = refreshVMs(false);
    Q_UNUSED(refresh);
}

void VMSidebarViewModel::bindVMService()
{
    if (!m_vmService)
        return;
    // A new receiver each time: the old one takes its connection and its queued deliveries
    // with it, so binding twice never delivers twice.
    m_subscription = std::make_unique<QObject>();
    QObject *receiver = m_subscription.get();
    QPointer<VMSidebarViewModel> self(this);
    // The service may call back at any point. Re-posting the list through the receiver defers it
    // to a later event-loop turn, and the delivery dies with the receiver when the subscription is
    // replaced.
    m_vmService->observeVms(receiver, [self, receiver](const VMList &list) {
        // Delivered on a later turn of the event loop, as a main-queue delivery would be.
        QMetaObject::invokeMethod(
            receiver,
            [self, list] {
                if (self)
                    self->setVms(list);
            },
            Qt::QueuedConnection);
    });
    // Publishes the service's current list at once, without waiting for a delivery.
    setVms(m_vmService->vms());
}

void VMSidebarViewModel::loadPersistedVMsFallback()
{
    if (!m_modelContext)
        return;
    try {
        // A store failure leaves the list as it was and shows the error's description in
        // errorMessage.
        VMList records = m_modelContext->vmRecords();
        std::stable_sort(records.begin(), records.end(),
                         [](const std::shared_ptr<VMRecord> &a, const std::shared_ptr<VMRecord> &b) {
                             // Newest updatedAt comes first. The stable sort keeps the store's
                             // order for equal times.
                             return a->updatedAt() > b->updatedAt();
                         });
        setVms(records);
    } catch (...) {
        setErrorMessage(tr("Failed to load VMs: %1").arg(ErrorInfo::from(std::current_exception()).description));
    }
}

Task<void> VMSidebarViewModel::refreshVMs(bool reportErrors)
{
    if (!m_vmService)
        co_return;
    QPointer<VMSidebarViewModel> self(this);
    // The service pointer is copied, so a later configure() does not redirect this rescan.
    VMServiceProtocol *service = m_vmService;
    setIsLoading(true);
    std::optional<QString> failure;
    try {
        Task<void> refreshing = service->refreshVMList();
        co_await refreshing;
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    // If the model is gone, this returns without touching it.
    if (!self)
        co_return;
    if (failure) {
        if (reportErrors)
            setErrorMessage(*failure);
        else
            m_logger.error(QStringLiteral("Background VM refresh failed: %1").arg(*failure));
    }
    // isLoading is reset after both success and failure.
    setIsLoading(false);
}

bool VMSidebarViewModel::isPerformingAction(const VMRecord &vm) const
{
    // Passing the gate makes VMs inside an exclusive operation count as busy here too.
    return m_registry->isBusy(vm.id(), m_gate);
}

bool VMSidebarViewModel::isSuspending(const VMRecord &vm) const
{
    return m_registry->isSuspending(vm.id());
}

bool VMSidebarViewModel::isShuttingDown(const VMRecord &vm) const
{
    return m_registry->isShuttingDown(vm.id());
}

std::optional<VMStateWording::ShutdownWait> VMSidebarViewModel::shutdownWait(const VMRecord &vm) const
{
    return m_registry->shutdownWait(vm.id());
}

bool VMSidebarViewModel::isShuttingDownByItself(const VMRecord &vm) const
{
    return m_registry->isShuttingDownByItself(vm.id());
}

bool VMSidebarViewModel::isWaitingInQuit(const VMRecord &vm) const
{
    return m_registry->isWaitingInQuit(vm.id());
}

Task<std::optional<VMDisplayInfo>> VMSidebarViewModel::displayInfo(std::shared_ptr<VMRecord> vm)
{
    if (!m_vmService)
        co_return std::nullopt;
    std::optional<VMDisplayInfo> info;
    try {
        Task<std::optional<VMDisplayInfo>> asking = m_vmService->getVMDisplayInfo(vm);
        // A service failure is swallowed and reported as no display info.
        info = co_await asking;
    } catch (...) {
        co_return std::nullopt;
    }
    co_return info;
}

// --- Actions ------------------------------------------------------------------------------

Task<void> VMSidebarViewModel::performAction(std::shared_ptr<VMRecord> vm, std::optional<QUuid> id, bool exclusive,
                                             std::function<Task<void>()> operation)
{
    // deleteVM() passes the id it captured before hiding the row. Every other action uses the VM's
    // own id.
    const QUuid identifier = id.value_or(vm->id());
    QPointer<VMSidebarViewModel> self(this);
    // The registry outlives every view model (it is the shared one or the test's).
    VMActivityRegistry *registry = m_registry;
    // A refused registration returns before errorMessage is cleared and before the operation runs.
    if (!registry->beginPowerAction(identifier, exclusive))
        co_return;
    setErrorMessage(std::nullopt);
    std::optional<QString> failure;
    try {
        Task<void> running = operation();
        co_await running;
    } catch (...) {
        // The coordinator turns the exception into the text shown in errorMessage.
        failure = VMPowerActionCoordinator::failureMessage(std::current_exception());
    }
    if (self && failure)
        setErrorMessage(failure);
    // The registration always ends once it began, even when the model is gone, because the
    // registry pointer was copied earlier.
    registry->endPowerAction(identifier);
}

Task<void> VMSidebarViewModel::startVM(std::shared_ptr<VMRecord> vm)
{
    // The service and recorder are taken now, so a later configure() does not change this start.
    VMServiceProtocol *service = m_vmService;
    ReviewPromptRecording *recorder = m_reviewPromptRecorder;
    QPointer<VMSidebarViewModel> self(this);
    return performAction(vm, std::nullopt, true, [self, service, vm, recorder]() -> Task<void> {
        if (!service)
            return sidebarNothing();
        return sidebarStartAndCount(self, service, vm, recorder);
    });
}

Task<void> VMSidebarViewModel::pauseVM(std::shared_ptr<VMRecord> vm)
{
    VMServiceProtocol *service = m_vmService;
    return performAction(vm, std::nullopt, true, [service, vm]() -> Task<void> {
        return service ? service->pauseVM(vm) : sidebarNothing();
    });
}

Task<void> VMSidebarViewModel::resumeVM(std::shared_ptr<VMRecord> vm)
{
    VMServiceProtocol *service = m_vmService;
    return performAction(vm, std::nullopt, true, [service, vm]() -> Task<void> {
        return service ? service->resumeVM(vm) : sidebarNothing();
    });
}

Task<void> VMSidebarViewModel::completeInstallation(std::shared_ptr<VMRecord> vm)
{
    VMServiceProtocol *service = m_vmService;
    return performAction(vm, std::nullopt, true, [service, vm]() -> Task<void> {
        return service ? service->completeInstallation(vm) : sidebarNothing();
    });
}

void VMSidebarViewModel::requestPowerAction(VMPowerAction action, std::shared_ptr<VMRecord> vm)
{
    // Null records and records detached from their store are ignored silently.
    if (!vm || vm->isDetachedFromStore())
        return;
    if (isPerformingAction(*vm)) {
        // A force stop chosen from a menu built before the VM became busy must not vanish
        // without a word.
        if (action == VMPowerAction::forceStop)
            setErrorMessage(HalvaneError::vmBusy(vm->name()).errorDescription());
        return;
    }
    // The pending request is what the confirmation dialog shows and answers.
    setPendingPowerRequest(VMPowerActionRequest(vm, action));
}

Task<void> VMSidebarViewModel::perform(VMPowerActionRequest request, OpenDisplay openDisplay)
{
    if (!m_vmService)
        co_return;
    QPointer<VMSidebarViewModel> self(this);
    setErrorMessage(std::nullopt);
    // The coordinator reports its result as an outcome value, and this model reads it after
    // checking that it still exists.
    Task<VMPowerActionOutcome> performing = m_powerCoordinator.perform(request, m_vmService, std::move(openDisplay));
    const VMPowerActionOutcome outcome = co_await performing;
    if (!self)
        co_return;
    // A forced stop sets forcedStopNotice and a failure sets errorMessage. Any other outcome
    // publishes nothing.
    if (const auto *forced = std::get_if<VMPowerActionOutcome::ForcedStop>(&outcome.value))
        setForcedStopNotice(forced->notice);
    else if (const auto *failed = std::get_if<VMPowerActionOutcome::Failed>(&outcome.value))
        setErrorMessage(failed->message);
}

Task<void> VMSidebarViewModel::deleteVM(std::shared_ptr<VMRecord> vm, bool permanently)
{
    const QUuid id = vm->id();
    QPointer<VMSidebarViewModel> self(this);
    // The row is hidden at once by publishing a copy of the list without any record of this id.
    VMList remaining = m_vms;
    remaining.removeIf([&id](const std::shared_ptr<VMRecord> &record) { return record->id() == id; });
    setVms(remaining);

    VMServiceProtocol *service = m_vmService;
    // The deletion is registered as non-exclusive, under the id captured above.
    Task<void> deleting = performAction(vm, id, false, [service, vm, permanently]() -> Task<void> {
        return service ? service->deleteVM(vm, permanently) : sidebarNothing();
    });
    co_await deleting;
    // performAction() clears errorMessage before the deletion and sets it on failure, so a message
    // here is taken to mean the deletion failed.
    if (!self || !m_errorMessage)
        co_return;
    // Show again what the store and the disk really hold. A refresh that finds nothing new
    // publishes nothing, so the row hidden above comes back from the service's own list.
    Task<void> refreshing = refreshVMs(false);
    co_await refreshing;
    if (self && m_vmService)
        setVms(m_vmService->vms());
}

Task<bool> VMSidebarViewModel::renameVM(std::shared_ptr<VMRecord> vm, QString newName)
{
    // A second rename while a sheet action runs returns false and leaves the sheet state
    // untouched.
    if (m_isSheetActionInProgress)
        co_return false;
    const QString trimmed = newName.trimmed();
    // A name that is empty or only whitespace is refused without a message.
    if (trimmed.isEmpty())
        co_return false;
    setIsSheetActionInProgress(true);
    setSheetErrorMessage(std::nullopt);
    if (!m_vmService) {
        // Closing the sheet would claim a rename that never happened.
        setSheetErrorMessage(tr("The VM library is not ready yet, so the VM was not renamed. Try again in a moment."));
        setIsSheetActionInProgress(false);
        co_return false;
    }
    QPointer<VMSidebarViewModel> self(this);
    std::optional<QString> failure;
    try {
        Task<void> renaming = m_vmService->renameVM(vm, trimmed);
        co_await renaming;
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    // If the model is gone, the result still tells whether the rename succeeded.
    if (!self)
        co_return !failure;
    // A failure stays in the sheet and the result is false, so the sheet stays open.
    if (failure)
        setSheetErrorMessage(failure);
    setIsSheetActionInProgress(false);
    co_return !failure;
}

Task<std::shared_ptr<VMRecord>> VMSidebarViewModel::cloneVM(std::shared_ptr<VMRecord> vm, QString newName)
{
    if (m_isSheetActionInProgress)
        co_return nullptr;
    const QString trimmed = newName.trimmed();
    if (trimmed.isEmpty())
        co_return nullptr;
    setIsSheetActionInProgress(true);
    setSheetErrorMessage(std::nullopt);
    // The name becomes the clone's folder name.
    try {
        // An invalid name is shown in the sheet before the service is asked.
        VMNameRules::validate(trimmed);
    } catch (...) {
        setSheetErrorMessage(ErrorInfo::from(std::current_exception()).description);
        setIsSheetActionInProgress(false);
        co_return nullptr;
    }
    if (!m_vmService) {
        // Without a service the clone ends with nullptr and no sheet message.
        setIsSheetActionInProgress(false);
        co_return nullptr;
    }
    QPointer<VMSidebarViewModel> self(this);
    std::shared_ptr<VMRecord> clone;
    std::optional<QString> failure;
    try {
        Task<std::shared_ptr<VMRecord>> cloning = m_vmService->cloneVM(vm, trimmed);
        clone = co_await cloning;
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    // The clone is returned even when the model is gone.
    if (!self)
        co_return clone;
    if (failure)
        setSheetErrorMessage(failure);
    setIsSheetActionInProgress(false);
    co_return clone;
}

QString VMSidebarViewModel::suggestedCloneName(const VMRecord &vm) const
{
    QStringList existing;
    for (const std::shared_ptr<VMRecord> &record : m_vms) {
        // Records detached from the store do not block a name.
        if (!record->isDetachedFromStore())
            existing.append(record->name());
    }
    return suggestedCloneName(vm.name(), existing);
}

QString VMSidebarViewModel::suggestedCloneName(const QString &sourceName, const QStringList &existingNames)
{
    // Example: for "Ubuntu" with "ubuntu copy" existing, "Ubuntu Copy" is taken regardless of
    // letter case, so "Ubuntu Copy 2" is tried next.
    const QString base = tr("%1 Copy").arg(sourceName);
    const auto taken = [&existingNames](const QString &candidate) {
        return std::any_of(existingNames.cbegin(), existingNames.cend(), [&candidate](const QString &name) {
            return name.compare(candidate, Qt::CaseInsensitive) == 0;
        });
    };
    if (!taken(base))
        return base;
    // The loop always ends, because a finite list cannot hold every numbered candidate.
    for (qint64 counter = 2;; ++counter) {
        const QString candidate = base + u' ' + QString::number(counter);
        if (!taken(candidate))
            return candidate;
    }
}

} // namespace halvane
