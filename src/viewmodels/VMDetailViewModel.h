#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/FirmwareBootReport.h"
#include "engine/vsock/GuestAgentInfo.h"
#include "models/HalvaneError.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMBackupProgress.h"
#include "models/VMConfiguration.h"
#include "models/VMConfigurationChanges.h"
#include "models/VMDisplayInfo.h"
#include "models/VMSnapshot.h"
#include "services/guest/GuestCrashDetector.h"
#include "services/snapshots/VMSnapshotServiceProtocol.h"
#include "viewmodels/VMPowerActionCoordinator.h"
#include "viewmodels/VMStateWording.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class GuestAgentInstaller;
class GuestAgentServiceProtocol;
class GuestCommandServiceProtocol;
class ModelContext;
class ReviewPromptRecording;
class SettingsService;
class SnapshotNotifications;
class VMActivityRegistry;
class VMBackupServiceProtocol;
class VMOperationGate;
class VMRecord;
class VMServiceProtocol;
class VMSnapshotServiceProtocol;

// The model behind the detail pane of one selected VM: its display summary, logs with crash
// findings, guest agent, snapshots, backup and disk reclaim, configuration saving, and its
// power operations. The detail view binds a record with setVM() each time it is shown; the
// header, power controls, tabs and configuration editor read the published values and call
// the operations.
//
// Nothing throws to the view: failures end in errorMessage, forcedStopNotice, freshStartNotice,
// suspendedStateConflict, displayErrorMessage, logsErrorMessage, configurationErrorMessage,
// diskReclaimError or guestAgentProblem. Operations read the bound record when they start;
// results that arrive after the model is gone are dropped, except a backup failure, which is
// left in the activity registry for the next binding of its VM.
//
// Lives on the GUI thread. Asynchronous operations may be left running by the view.
class VMDetailViewModel final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString logs READ logs NOTIFY logsChanged)
    Q_PROPERTY(bool isLoadingLogs READ isLoadingLogs NOTIFY isLoadingLogsChanged)
    Q_PROPERTY(bool isLoadingDisplay READ isLoadingDisplay NOTIFY isLoadingDisplayChanged)
    Q_PROPERTY(bool isSavingConfiguration READ isSavingConfiguration NOTIFY isSavingConfigurationChanged)
    Q_PROPERTY(bool isSnapshotBusy READ isSnapshotBusy NOTIFY isSnapshotBusyChanged)
    Q_PROPERTY(bool canCompactSnapshots READ canCompactSnapshots NOTIFY canCompactSnapshotsChanged)
    Q_PROPERTY(bool offersCompactionAfterDelete READ offersCompactionAfterDelete NOTIFY offersCompactionAfterDeleteChanged)
    Q_PROPERTY(bool isInstallingRosetta READ isInstallingRosetta NOTIFY isInstallingRosettaChanged)
    Q_PROPERTY(bool isProbingGuestAgent READ isProbingGuestAgent NOTIFY isProbingGuestAgentChanged)
    Q_PROPERTY(bool isInstallingGuestAgent READ isInstallingGuestAgent NOTIFY isInstallingGuestAgentChanged)

public:
    using OpenDisplay = VMPowerActionCoordinator::OpenDisplay;
    using SnapshotList = QList<std::shared_ptr<VMSnapshot>>;

    // What setVM() builds when configure() gave no service. Each may give null (no service).
    struct ServiceFactories
    {
        std::function<std::shared_ptr<VMServiceProtocol>(ModelContext *context)> vmService;
        std::function<std::shared_ptr<VMBackupServiceProtocol>()> backupService;
        std::function<std::shared_ptr<VMSnapshotServiceProtocol>()> snapshotService;
    };

    static inline const QString LogCategory = QStringLiteral("VMDetailViewModel");
    // The pause of the status follow-up while a VM is bound.
    static constexpr Milliseconds statusReconcileInterval{3000};

    // `settingsService` and `clock` must outlive the model. `displayRefreshAttempts` below 1
    // counts as 1. A null guest agent service, installer, recorder or registry means the
    // application's default; a given one must outlive the model.
    VMDetailViewModel(SettingsService &settingsService, int displayRefreshAttempts,
                      Milliseconds displayRefreshInterval, GuestAgentServiceProtocol *guestAgentService = nullptr,
                      GuestAgentInstaller *guestAgentInstaller = nullptr,
                      ReviewPromptRecording *reviewPromptRecorder = nullptr,
                      VMActivityRegistry *activityRegistry = nullptr, Clock &clock = Clock::system(),
                      QObject *parent = nullptr);
    // Cancels the status follow-up; running compactions, reclaims and backups go on.
    ~VMDetailViewModel() override;

    // The gate whose busy VMs cannot reclaim disk space; the application's by default. Must
    // outlive the model.
    void setOperationGate(VMOperationGate *gate);
    // Where snapshot changes are heard; the application's notifier by default. Must outlive
    // the model. Takes effect at the next setVM().
    void setSnapshotNotifications(SnapshotNotifications *notifications);
    // Replaces how setVM() builds the services configure() did not give.
    void setServiceFactories(ServiceFactories factories);
    // Replaces the host's translation installer that installRosetta() runs.
    void setRosettaInstaller(std::function<Task<void>()> installer);

    // --- Services and binding ----------------------------------------------------------------
    // `vmService` replaces the stored one; a null backup or snapshot service keeps the stored
    // one. Given services must outlive the model.
    void configure(VMServiceProtocol *vmService, VMBackupServiceProtocol *backupService = nullptr,
                   VMSnapshotServiceProtocol *snapshotService = nullptr);
    // Binds `vm` (and the library store's `modelContext`, which must outlive the model):
    // resets the per-VM state, takes the VM's pending backup error, builds missing services,
    // starts loading, listens for the VM's snapshot changes and follows its status every 3 s.
    void setVM(std::shared_ptr<VMRecord> vm, ModelContext *modelContext);
    // Takes another object of the bound VM without binding again.
    void updateVMReference(std::shared_ptr<VMRecord> vm);
    // Reads the bound VM's configuration document; publishes it only while the binding is the
    // one the read started with. Absent when there is no readable document.
    Task<std::optional<HalvaneVMConfig>> reloadConfigSnapshot();

    const std::shared_ptr<VMRecord> &vm() const { return m_vm; }
    const std::optional<QUuid> &currentVMID() const { return m_currentVMID; }
    VMServiceProtocol *vmService() const { return m_vmService.get(); }
    VMBackupServiceProtocol *backupService() const { return m_backupService.get(); }
    VMSnapshotServiceProtocol *snapshotService() const { return m_snapshotService.get(); }
    int displayRefreshAttempts() const { return m_displayRefreshAttempts; }
    Milliseconds displayRefreshInterval() const { return m_displayRefreshInterval; }
    // Layered snapshots exist on this host (decided once, at construction).
    bool hostSupportsLayeredSnapshots() const { return m_hostSupportsLayeredSnapshots; }
    // Why the engine cannot save this VM's running state (so no suspend and no snapshot with
    // memory); absent when it can or when the VM does not run.
    std::optional<QString> saveStateBlocker() const;
    // What the running VM's firmware reported when it gave up booting; announced through
    // aboutToChange.
    std::optional<FirmwareBootProblem> firmwareBootProblem() const;

    // --- Published state ---------------------------------------------------------------------
    const QString &logs() const { return m_logs; }
    bool isLoadingLogs() const { return m_isLoadingLogs; }
    const std::optional<GuestCrashDetector::Finding> &guestCrash() const { return m_guestCrash; }
    bool isLoadingDisplay() const { return m_isLoadingDisplay; }
    bool isSavingConfiguration() const { return m_isSavingConfiguration; }
    const std::optional<QString> &configurationErrorMessage() const { return m_configurationErrorMessage; }
    const std::optional<QString> &logsErrorMessage() const { return m_logsErrorMessage; }
    const std::optional<VMDisplayInfo> &displayInfo() const { return m_displayInfo; }
    const std::optional<QString> &displayErrorMessage() const { return m_displayErrorMessage; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    // The "Action Failed" alert clears it when dismissed.
    void setErrorMessage(const std::optional<QString> &message);
    // The configuration editor forgets an error of an earlier presentation when it opens.
    void clearConfigurationErrorMessage();
    const std::optional<QString> &forcedStopNotice() const { return m_forcedStopNotice; }
    void setForcedStopNotice(const std::optional<QString> &notice);
    // A start of this model's found the VM suspended but booted it afresh (its saved state
    // could not be used), and why; the "The VM Started Afresh" alert clears it when dismissed.
    const std::optional<QString> &freshStartNotice() const { return m_freshStartNotice; }
    void setFreshStartNotice(const std::optional<QString> &notice);
    // Where the last backup of the VM saved its package; the "Backup Saved" alert clears it
    // when dismissed.
    const std::optional<QString> &savedBackupPackage() const { return m_savedBackupPackage; }
    void setSavedBackupPackage(const std::optional<QString> &path);
    const SnapshotList &snapshots() const { return m_snapshots; }
    const QHash<QUuid, qint64> &snapshotSizes() const { return m_snapshotSizes; }
    // Snapshots that cannot be restored because their disk is gone, with why (announced with
    // snapshotSizesChanged).
    const QHash<QUuid, SnapshotDiskProblem> &damagedSnapshots() const { return m_damagedSnapshots; }
    // A start could not resume the saved state; the dialog clears it when it closes.
    const std::optional<HalvaneError> &suspendedStateConflict() const { return m_suspendedStateConflict; }
    void setSuspendedStateConflict(const std::optional<HalvaneError> &conflict);
    bool isSnapshotBusy() const { return m_isSnapshotBusy; }
    bool canCompactSnapshots() const { return m_canCompactSnapshots; }
    const std::optional<double> &compactionProgress() const { return m_compactionProgress; }
    bool offersCompactionAfterDelete() const { return m_offersCompactionAfterDelete; }
    // The "Space Not Freed Yet" alert clears it when dismissed.
    void setOffersCompactionAfterDelete(bool offers);
    bool isInstallingRosetta() const { return m_isInstallingRosetta; }
    const std::optional<double> &diskReclaimProgress() const { return m_diskReclaimProgress; }
    const std::optional<QString> &diskReclaimNotice() const { return m_diskReclaimNotice; }
    const std::optional<QString> &diskReclaimError() const { return m_diskReclaimError; }
    const std::optional<HalvaneVMConfig> &configSnapshot() const { return m_configSnapshot; }
    const std::optional<GuestAgentInfo> &guestAgentInfo() const { return m_guestAgentInfo; }
    const std::optional<QString> &guestAgentProblem() const { return m_guestAgentProblem; }
    bool isProbingGuestAgent() const { return m_isProbingGuestAgent; }
    bool isInstallingGuestAgent() const { return m_isInstallingGuestAgent; }
    // A stop, force stop or restart waiting for confirmation; the dialog clears it.
    const std::optional<VMPowerActionRequest> &pendingPowerRequest() const { return m_pendingPowerRequest; }
    void setPendingPowerRequest(const std::optional<VMPowerActionRequest> &request);

    // --- Derived values ----------------------------------------------------------------------
    bool isPerformingPowerAction() const;
    // A suspend holds the bound VM, whoever began it: it reads paused on its way to disk.
    bool isSuspending() const;
    // The quit holds the VM until the suspends before it are done.
    bool isWaitingInQuit() const;
    // When a graceful stop (or the stop of a restart) of this VM now waiting for the guest
    // turns into a forced one; nothing when none waits, or while nothing counts down (a held
    // stop, a guest shutting down by itself).
    std::optional<QDateTime> gracefulStopForcedAt() const;
    // How the bound VM's shutdown ends (VMActivityRegistry::shutdownWait()); nothing when its
    // guest is not shutting down.
    std::optional<VMStateWording::ShutdownWait> shutdownWait() const;
    // Its stop was called off and the guest finishes by itself: only Force Stop… is offered.
    bool isShuttingDownByItself() const;
    bool isBackingUp() const;
    std::optional<VMBackupProgress> backupProgress() const;
    // The snapshots whose records are still in the library store.
    SnapshotList liveSnapshots() const;
    // Why the bound VM's last start or run failed, while it is stopped or in error.
    std::optional<QString> lastFailureReason() const;
    bool canReclaimDiskSpace() const;
    bool hasGuestAgentDisc() const;

    // --- Power operations --------------------------------------------------------------------
    Task<void> startVM();
    Task<void> pauseVM();
    Task<void> resumeVM();
    Task<void> suspendVM();
    Task<void> discardSuspendedState();
    // The answer of the suspended-state dialog.
    Task<void> discardSuspendedStateAndStart();
    Task<void> completeInstallation();
    // Publishes a confirmation request for a VM that is not busy.
    void requestPowerAction(VMPowerAction action);
    // Runs a confirmed request of the bound VM through the power-action coordinator.
    Task<void> perform(VMPowerActionRequest request, OpenDisplay openDisplay);

    // --- Snapshots, backup and disk reclaim --------------------------------------------------
    void refreshSnapshots();
    void renameSnapshot(const std::shared_ptr<VMSnapshot> &snapshot, const QString &name);
    void setSnapshotNote(const std::shared_ptr<VMSnapshot> &snapshot, const std::optional<QString> &note);
    Task<void> takeSnapshot(QString name, bool withMemory);
    Task<void> restoreSnapshot(std::shared_ptr<VMSnapshot> snapshot);
    Task<void> deleteSnapshot(std::shared_ptr<VMSnapshot> snapshot);
    Task<void> compactSnapshots();
    void cancelCompaction();
    Task<void> reclaimDiskSpace();
    void cancelDiskReclaim();
    void startBackup(const QString &destinationPath);
    void cancelBackup();

    // --- Display, logs, guest agent and configuration ----------------------------------------
    Task<void> refreshVMState();
    Task<void> refreshDisplayInfo();
    Task<void> refreshLogs();
    Task<bool> installRosetta();
    // How a probe shows itself: `shown` publishes isProbingGuestAgent while it runs (the card's
    // "Checking the guest…"); `quiet` publishes only what it heard, for the card's own repeated
    // asks, which would otherwise flicker.
    enum class ProbeMode { shown, quiet };
    // Asks the bound VM's guest agent about itself. Only a running VM is asked: for any other
    // the agent is unreachable at once, with the VM's state as the reason. An answer that
    // arrives after a later probe began, or after the VM stopped running, is dropped.
    Task<void> probeGuestAgent(ProbeMode mode = ProbeMode::shown);
    // Why the guest agent of a VM in `vm`'s state cannot answer; absent while it runs.
    static std::optional<QString> guestAgentUnreachableReason(const VMRecord &vm);
    // Builds the agent disc (off the GUI thread), so it is awaited.
    Task<bool> attachGuestAgentDisc();
    void detachGuestAgentDisc();
    Task<bool> installGuestAgentOverSSH();
    Task<bool> addSharedFolder(QString folderPath, std::optional<QByteArray> bookmark);
    Task<bool> removeSharedFolder(QUuid id);
    Task<bool> saveConfiguration(VMConfigurationChanges changes, QMap<QString, QByteArray> pickedBookmarks);
    bool saveSSHCredentials(const QString &username, const std::optional<QString> &keyPath, bool clearKey);

    // The request saveConfiguration() sends for `changes` once the shared folders are resolved.
    static VMConfiguration configurationRequest(const VMConfigurationChanges &changes,
                                                const QList<SharedFolder> &resolvedFolders,
                                                const QMap<QString, QByteArray> &pickedBookmarks);
    // The mount point addSharedFolder() gives a folder at `folderPath`.
    static QString sharedFolderMountPoint(const QString &folderPath, VMOSType osType,
                                          const QList<SharedFolder> &existing);
    // The notice of a finished disk reclaim.
    static QString diskReclaimNoticeText(qint64 reclaimedBytes);

Q_SIGNALS:
    // Sent before every change of the published state, and whenever the activity registry
    // changes (so that the derived values are read again).
    void aboutToChange();
    void logsChanged();
    void isLoadingLogsChanged();
    void guestCrashChanged();
    void isLoadingDisplayChanged();
    void isSavingConfigurationChanged();
    void configurationErrorMessageChanged();
    void logsErrorMessageChanged();
    void displayInfoChanged();
    void displayErrorMessageChanged();
    void errorMessageChanged();
    void forcedStopNoticeChanged();
    void freshStartNoticeChanged();
    void savedBackupPackageChanged();
    void snapshotsChanged();
    void snapshotSizesChanged();
    void suspendedStateConflictChanged();
    void isSnapshotBusyChanged();
    void canCompactSnapshotsChanged();
    void compactionProgressChanged();
    void offersCompactionAfterDeleteChanged();
    void isInstallingRosettaChanged();
    void diskReclaimProgressChanged();
    void diskReclaimNoticeChanged();
    void diskReclaimErrorChanged();
    void configSnapshotChanged();
    void guestAgentInfoChanged();
    void guestAgentProblemChanged();
    void isProbingGuestAgentChanged();
    void isInstallingGuestAgentChanged();
    void pendingPowerRequestChanged();

private:
    template<typename T>
    void publish(T &member, const T &value, void (VMDetailViewModel::*notify)())
    {
        Q_EMIT aboutToChange();
        member = value;
        (this->*notify)();
    }

    // The bound record was stored and has since been deleted from the library store.
    bool isRecordGone() const;
    void clearDisplay();
    void startStatusReconciliation();
    // The frame of the direct power operations: registered exclusively in the activity
    // registry (refused: nothing at all), errorMessage cleared, then set from the failure.
    // The suspend itself, once the service had nothing against it.
    Task<void> runSuspend();
    Task<void> runPowerOperation(std::function<Task<void>(std::shared_ptr<VMRecord>)> work, bool routesConflicts);
    Task<bool> apply(VMConfiguration configuration);
    // Raises `progress` to `value` on the GUI thread while it is set; callable from any thread.
    static void reportProgress(QPointer<VMDetailViewModel> self, std::optional<double> VMDetailViewModel::*progress,
                               void (VMDetailViewModel::*notify)(), double value);

    static Task<void> kickOff(QPointer<VMDetailViewModel> self);
    static Task<void> reconcileStatus(QPointer<VMDetailViewModel> self, Clock *clock);
    static Task<void> startAndRefresh(QPointer<VMDetailViewModel> self, std::shared_ptr<VMServiceProtocol> service,
                                      std::shared_ptr<VMRecord> vm, ReviewPromptRecording *recorder,
                                      bool discardFirst);
    static Task<void> compactionBody(QPointer<VMDetailViewModel> self,
                                     std::shared_ptr<VMSnapshotServiceProtocol> service, std::shared_ptr<VMRecord> vm);
    static Task<void> reclaimBody(QPointer<VMDetailViewModel> self, std::shared_ptr<VMServiceProtocol> service,
                                  std::shared_ptr<VMRecord> vm, quint64 generation);
    static Task<void> backupBody(QPointer<VMDetailViewModel> self, VMActivityRegistry *registry, QUuid id,
                                 std::shared_ptr<VMBackupServiceProtocol> service, std::shared_ptr<VMRecord> vm,
                                 QString destinationPath);

    // Published state.
    QString m_logs;
    bool m_isLoadingLogs = false;
    std::optional<GuestCrashDetector::Finding> m_guestCrash;
    bool m_isLoadingDisplay = false;
    bool m_isSavingConfiguration = false;
    std::optional<QString> m_configurationErrorMessage;
    std::optional<QString> m_logsErrorMessage;
    std::optional<VMDisplayInfo> m_displayInfo;
    std::optional<QString> m_displayErrorMessage;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_forcedStopNotice;
    std::optional<QString> m_freshStartNotice;
    std::optional<QString> m_savedBackupPackage;
    SnapshotList m_snapshots;
    QHash<QUuid, qint64> m_snapshotSizes;
    QHash<QUuid, SnapshotDiskProblem> m_damagedSnapshots;
    std::optional<HalvaneError> m_suspendedStateConflict;
    bool m_isSnapshotBusy = false;
    bool m_canCompactSnapshots = false;
    std::optional<double> m_compactionProgress;
    bool m_offersCompactionAfterDelete = false;
    std::shared_ptr<Task<void>> m_compactionTask;
    bool m_isInstallingRosetta = false;
    std::optional<double> m_diskReclaimProgress;
    std::optional<QString> m_diskReclaimNotice;
    std::optional<QString> m_diskReclaimError;
    std::shared_ptr<Task<void>> m_diskReclaimTask;
    // Changes with every binding, so that a reclaim of an earlier binding publishes nothing.
    quint64 m_diskReclaimGeneration = 0;
    QMetaObject::Connection m_snapshotObserver;
    std::optional<HalvaneVMConfig> m_configSnapshot;
    bool m_hostSupportsLayeredSnapshots = true;
    std::optional<GuestAgentInfo> m_guestAgentInfo;
    std::optional<QString> m_guestAgentProblem;
    bool m_isProbingGuestAgent = false;
    bool m_isInstallingGuestAgent = false;
    // Changes with every probe and binding: only the latest probe publishes what it heard.
    quint64 m_guestAgentProbeGeneration = 0;
    std::optional<VMPowerActionRequest> m_pendingPowerRequest;

    // Binding.
    std::shared_ptr<VMRecord> m_vm;
    bool m_vmWasStored = false;
    std::optional<QUuid> m_currentVMID;
    QPointer<ModelContext> m_modelContext;

    // Collaborators.
    VMActivityRegistry *m_registry;
    VMPowerActionCoordinator m_powerCoordinator;
    QMetaObject::Connection m_registryObservation;
    std::unique_ptr<Task<void>> m_statusReconcileTask;
    // Held shared so that work left running (a compaction, a reclaim, a backup) keeps the
    // services it uses after the model is gone; injected services are not owned.
    std::shared_ptr<VMServiceProtocol> m_vmService;
    std::shared_ptr<VMBackupServiceProtocol> m_backupService;
    std::shared_ptr<VMSnapshotServiceProtocol> m_snapshotService;
    ServiceFactories m_factories;
    SettingsService *m_settingsService;
    std::shared_ptr<GuestAgentServiceProtocol> m_guestAgentService;
    std::shared_ptr<GuestCommandServiceProtocol> m_ownCommandService;
    std::shared_ptr<GuestAgentInstaller> m_guestAgentInstaller;
    int m_displayRefreshAttempts;
    Milliseconds m_displayRefreshInterval;
    ReviewPromptRecording *m_reviewPromptRecorder;
    VMOperationGate *m_gate;
    SnapshotNotifications *m_snapshotNotifications;
    std::function<Task<void>()> m_installRosetta;
    Clock *m_clock;
    Logger m_logger{LogCategory};
};

} // namespace halvane
