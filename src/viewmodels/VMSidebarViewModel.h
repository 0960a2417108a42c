#pragma once

#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "models/VMDisplayInfo.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "viewmodels/VMPowerActionCoordinator.h"
#include "viewmodels/VMStateWording.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class ModelContext;
class ReviewPromptRecording;
class SettingsService;
class VMActivityRegistry;
class VMOperationGate;
class VMRecord;

// The VM library sidebar's model: the list of VM records, kept in step with the shared VM
// service (or the library store until the service has delivered), and the sidebar's actions
// on one VM: start, pause, resume, finish an installation, confirmed stop, force stop and
// restart, delete, rename and clone. No operation throws to the view: failures end in
// errorMessage, forcedStopNotice, freshStartNotice or, inside the rename and clone sheets,
// sheetErrorMessage.
//
// Lives on the GUI thread. Asynchronous operations may be left running by the view; they
// stop touching the model once it is gone.
class VMSidebarViewModel final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool isSheetActionInProgress READ isSheetActionInProgress NOTIFY isSheetActionInProgressChanged)

public:
    using VMList = VMServiceProtocol::VMList;
    using OpenDisplay = VMPowerActionCoordinator::OpenDisplay;
    // Builds the model's own VM service over the library store when none was injected.
    using VMServiceFactory = std::function<std::unique_ptr<VMServiceProtocol>(ModelContext &context)>;

    static inline const QString LogCategory = QStringLiteral("VMSidebarViewModel");

    // `settingsService` must outlive the model. A null recorder or registry means the shared
    // one; a given one must outlive the model.
    explicit VMSidebarViewModel(SettingsService &settingsService,
                                ReviewPromptRecording *reviewPromptRecorder = nullptr,
                                VMActivityRegistry *activityRegistry = nullptr, QObject *parent = nullptr);
    ~VMSidebarViewModel() override;

    // The gate whose busy VMs count as busy here; the application's by default. Must outlive
    // the model.
    void setOperationGate(VMOperationGate *gate);
    // Replaces how setModelContext() builds a service of the model's own.
    void setVMServiceFactory(VMServiceFactory factory);

    // --- Published state -----------------------------------------------------------------
    const VMList &vms() const { return m_vms; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const std::optional<QString> &message);
    const std::optional<QString> &forcedStopNotice() const { return m_forcedStopNotice; }
    void setForcedStopNotice(const std::optional<QString> &notice);
    // A start of this model's found the VM suspended but booted it afresh, and why; and which VM.
    const std::optional<QString> &freshStartNotice() const { return m_freshStartNotice; }
    const QUuid &freshStartVMID() const { return m_freshStartVMID; }
    void setFreshStartNotice(const std::optional<QString> &notice, const QUuid &vmID = {});
    const std::optional<QString> &sheetErrorMessage() const { return m_sheetErrorMessage; }
    void setSheetErrorMessage(const std::optional<QString> &message);
    bool isSheetActionInProgress() const { return m_isSheetActionInProgress; }
    const std::optional<VMPowerActionRequest> &pendingPowerRequest() const { return m_pendingPowerRequest; }
    // The confirmation dialog clears it when answered.
    void setPendingPowerRequest(const std::optional<VMPowerActionRequest> &request);

    // --- The list ------------------------------------------------------------------------
    // Injects the shared service (must outlive the model) and binds its list.
    void configure(VMServiceProtocol *vmService);
    // Keeps `context` (must outlive the model), builds a service of its own over it when none
    // was injected, rebinds, shows the store's records until the service delivers and starts
    // one background rescan.
    void setModelContext(ModelContext *context);
    VMServiceProtocol *vmService() const { return m_vmService; }
    // Rescans the storage folders; a failure is shown only with `reportErrors`.
    Task<void> refreshVMs(bool reportErrors);
    // A power action or a backup of the VM runs in some window, or the VM is inside an exclusive
    // operation (VMActivityRegistry::isBusy()).
    bool isPerformingAction(const VMRecord &vm) const;
    // The lifecycle core is saving the VM's state, whoever began the suspend.
    bool isSuspending(const VMRecord &vm) const;
    // The VM's guest shuts down: a graceful stop waits for it, whoever began it, or its stop
    // was called off and it finishes by itself.
    bool isShuttingDown(const VMRecord &vm) const;
    // How its shutdown ends (VMActivityRegistry::shutdownWait()); nothing when it has none.
    std::optional<VMStateWording::ShutdownWait> shutdownWait(const VMRecord &vm) const;
    // Its stop was called off; the guest finishes by itself and only Force Stop… is offered.
    bool isShuttingDownByItself(const VMRecord &vm) const;
    // The quit holds the VM until the suspends before it are done.
    bool isWaitingInQuit(const VMRecord &vm) const;
    // What the VM service tells about the running guest's screen and address; nothing when the
    // VM does not run or the service fails to tell.
    Task<std::optional<VMDisplayInfo>> displayInfo(std::shared_ptr<VMRecord> vm);

    // --- Actions -------------------------------------------------------------------------
    Task<void> startVM(std::shared_ptr<VMRecord> vm);
    Task<void> pauseVM(std::shared_ptr<VMRecord> vm);
    Task<void> resumeVM(std::shared_ptr<VMRecord> vm);
    Task<void> completeInstallation(std::shared_ptr<VMRecord> vm);
    // Asks for confirmation of a stop, force stop or restart of a VM that is not busy.
    void requestPowerAction(VMPowerAction action, std::shared_ptr<VMRecord> vm);
    // Runs a confirmed request and reports its outcome.
    Task<void> perform(VMPowerActionRequest request, OpenDisplay openDisplay);
    // The row goes at once; a failed deletion brings back what still exists.
    Task<void> deleteVM(std::shared_ptr<VMRecord> vm, bool permanently);
    // True when the rename sheet may close.
    Task<bool> renameVM(std::shared_ptr<VMRecord> vm, QString newName);
    // The new VM, or nothing when the clone sheet stays open.
    Task<std::shared_ptr<VMRecord>> cloneVM(std::shared_ptr<VMRecord> vm, QString newName);
    QString suggestedCloneName(const VMRecord &vm) const;
    // "<source> Copy", or with " 2", " 3", … the first that no existing name has in any
    // letter case.
    static QString suggestedCloneName(const QString &sourceName, const QStringList &existingNames);

Q_SIGNALS:
    // Sent before every change of the published state, and whenever the activity registry
    // changes (so that isPerformingAction() is read again).
    void aboutToChange();
    void vmsChanged();
    void isLoadingChanged();
    void errorMessageChanged();
    void forcedStopNoticeChanged();
    void freshStartNoticeChanged();
    void sheetErrorMessageChanged();
    void isSheetActionInProgressChanged();
    void pendingPowerRequestChanged();

private:
    void setVms(const VMList &vms);
    void setIsLoading(bool loading);
    void setIsSheetActionInProgress(bool inProgress);
    void bindVMService();
    void loadPersistedVMsFallback();
    // The frame of every power operation: registered in the activity registry (a refused
    // exclusive registration does nothing at all), errorMessage cleared, then set from the
    // operation's failure.
    Task<void> performAction(std::shared_ptr<VMRecord> vm, std::optional<QUuid> id, bool exclusive,
                             std::function<Task<void>()> operation);

    VMList m_vms;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_forcedStopNotice;
    std::optional<QString> m_freshStartNotice;
    QUuid m_freshStartVMID;
    std::optional<QString> m_sheetErrorMessage;
    bool m_isSheetActionInProgress = false;
    std::optional<VMPowerActionRequest> m_pendingPowerRequest;

    QPointer<ModelContext> m_modelContext;
    VMServiceProtocol *m_vmService = nullptr;
    // A service built over the library store when none was injected.
    std::unique_ptr<VMServiceProtocol> m_ownVMService;
    VMServiceFactory m_makeVMService;
    // The receiver of the service's list; replacing it ends the earlier subscription and drops
    // its deliveries still queued.
    std::unique_ptr<QObject> m_subscription;
    SettingsService *m_settingsService;
    Logger m_logger{LogCategory};
    ReviewPromptRecording *m_reviewPromptRecorder;
    VMActivityRegistry *m_registry;
    VMOperationGate *m_gate;
    VMPowerActionCoordinator m_powerCoordinator;
    QMetaObject::Connection m_registryObservation;
};

} // namespace halvane
