#pragma once

#include "core/async/Completion.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "services/app/UpdateService.h"
#include "services/storage/PersistenceStore.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace halvane {

class AppDialogs;
class AgentActivityLog;
class BatteryGuardService;
class Clock;
class EphemeralSandboxService;
class GuestAgentService;
class GuestChannelRouter;
class GuestCommandService;
class GuestInputService;
class GuestTaskManager;
class MCPRequestHandler;
class ModelContainer;
class BatteryGuardNotifying;
class HostPowerProbing;
class MCPServerService;
class ModelContext;
class SettingsService;
class UserDefaults;
class VMEngineProtocol;
class VMService;
class VMServiceProtocol;
class VMSnapshotServiceProtocol;

// The application's central state: one instance for the whole run, made before any window.
// It owns the application-wide services (the shared VM service, the battery guard, the
// automation server once the launch code provides it), carries the run-once flags and
// publishes what the windows react to: onboarding progress, virtualization availability and
// its alert, an offered update, the VM list's membership revision and the requests menus send
// to the main window. It also carries out halvane:// links and shows the library store's
// recovery notice.
//
// Lives on the GUI thread; every member is used there.
class AppState final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool hasCompletedOnboarding READ hasCompletedOnboarding WRITE setHasCompletedOnboarding
                   NOTIFY hasCompletedOnboardingChanged)
    Q_PROPERTY(bool showBackendAlert READ showBackendAlert NOTIFY backendAvailabilityChanged)
    Q_PROPERTY(QUuid vmListRevision READ vmListRevision NOTIFY vmListRevisionChanged)
    Q_PROPERTY(bool isPrimaryFlowBusy READ isPrimaryFlowBusy WRITE setPrimaryFlowBusy
                   NOTIFY isPrimaryFlowBusyChanged)

public:
    static inline const QString HasCompletedOnboardingKey = QStringLiteral("hasCompletedOnboarding");
    static inline const QString OpensDisplayOnStartKey = QStringLiteral("HalvaneOpensDisplayOnStart");
    static inline const QString URLCommandLogCategory = QStringLiteral("URLCommand");
    static inline const QString UpdateCheckLogCategory = QStringLiteral("UpdateCheck");
    // Automatic update checks run at most this often.
    static constexpr qint64 UpdateCheckIntervalSeconds = 86400;

    // The settings window's tabs; the values are its tab tags.
    enum class SettingsTab { general = 0, diagnostics = 1, about = 2, automation = 3 };
    static std::optional<SettingsTab> settingsTabFromRawValue(int rawValue);

    // An update offered to the user.
    struct AvailableUpdate
    {
        QString version;
        QStringList notes;
        std::optional<QUrl> downloadURL;

        bool operator==(const AvailableUpdate &) const = default;
    };

    using VMServiceFactory = std::function<std::shared_ptr<VMService>(ModelContext &context)>;
    using SnapshotServiceFactory = std::function<std::unique_ptr<VMSnapshotServiceProtocol>()>;
    using MCPServerFactory = std::function<std::shared_ptr<MCPServerService>(SettingsService &)>;

    // What the state is built from. References must outlive the state; an empty member takes
    // the application's own.
    struct Dependencies
    {
        // Required.
        SettingsService *settingsService = nullptr;
        // The store of the onboarding flag and the display-on-start preference; required.
        UserDefaults *userDefaults = nullptr;
        // Required.
        AppDialogs *dialogs = nullptr;
        // Builds the one VM service the first time it is asked for; the application's
        // service over EngineRouter::shared() when empty.
        VMServiceFactory makeVMService;
        // A snapshot service for one link command; VMSnapshotService::createForApplication
        // when empty.
        SnapshotServiceFactory makeSnapshotService;
        // Whether this host can run virtual machines; the virtualization layer's answer when
        // empty.
        std::function<bool()> virtualizationSupported;
        // The automation server, built once by the initializer. The launch code that owns
        // the server's type provides it; without it mcpServerService() stays null.
        MCPServerFactory makeMCPServerService;
        // The battery guard's power source and notifier: the host's and the desktop's when
        // empty.
        std::shared_ptr<HostPowerProbing> powerProbe;
        std::unique_ptr<BatteryGuardNotifying> batteryGuardNotifier;
        // The update check; the build's own (UpdateService over its facts) when empty.
        std::shared_ptr<UpdateServiceProtocol> updateService;
        // Cleans up what QEMU instances and backup exports of an earlier run left behind, given
        // the library store; when empty, the QEMU engine's sweep over the default temporary
        // directory, the sweep of Linux guests' runtime folders for the store's VM bundles and
        // the recovery of interrupted backup exports (BackupExportRecovery, on the thread pool).
        std::function<void(ModelContainer &)> sweepOrphanedInstances;
        // Paces the sandbox reaper; the system clock when null. Must outlive the state.
        Clock *clock = nullptr;
        // The engine the automation handler's guest channels and input reach VMs through;
        // EngineRouter::shared() when null. Must outlive the state.
        VMEngineProtocol *engine = nullptr;
        // What the automation tools record; AgentActivityLog::shared() when null. Must
        // outlive the state.
        AgentActivityLog *activityLog = nullptr;
    };

    // Creation starts nothing: no window, task or service. Writes "native" under
    // "backendMode" on every start.
    explicit AppState(Dependencies dependencies, QObject *parent = nullptr);
    ~AppState() override;

    SettingsService &settingsService() const { return *m_settingsService; }
    UserDefaults &userDefaults() const { return *m_userDefaults; }
    BatteryGuardService &batteryGuardService() const { return *m_batteryGuardService; }
    // Null until the launch code provides a factory (see Dependencies).
    MCPServerService *mcpServerService() const { return m_mcpServerService.get(); }

    // --- Launch --------------------------------------------------------------------------
    static inline const QString LaunchVMsLogCategory = QStringLiteral("LaunchVMs");
    // Between two passes of the sandbox reaper.
    static constexpr std::chrono::seconds SandboxReaperInterval{1800};
    using LaunchCompletion = Completion<std::monostate>;

    // The one-time work of a run: the QEMU sweep, the automation server's handler, the
    // battery guard, the sandbox reaper and the start of VMs marked to start with Halvane.
    // The first call starts it; every call (also after it finished) gets the same completion,
    // settled once the last step is done. `container` must outlive the state.
    LaunchCompletion runLaunchAssemblyIfNeeded(ModelContainer &container);
    const std::optional<LaunchCompletion> &launchAssemblyTask() const { return m_launchAssemblyTask; }
    // Builds the sandbox service and the automation handler once and installs the handler,
    // which starts or stops the server as "mcpServerEnabled" says.
    void configureMCPServer(ModelContainer &container);
    Task<void> configureBatteryGuard(ModelContainer &container);
    // Reaps expired sandboxes now and then every SandboxReaperInterval; does nothing while
    // the sandbox service is not built yet, or once a reaper was started.
    void startSandboxReaper();
    // Starts, one after another, the stopped VMs marked to start with Halvane (not sandbox
    // clones), once per run.
    Task<void> startVMsMarkedForLaunch(ModelContainer &container);

    bool isMCPServerConfigured() const { return m_isMCPServerConfigured; }
    bool isBatteryGuardConfigured() const { return m_isBatteryGuardConfigured; }
    bool didStartLaunchVMs() const { return m_didStartLaunchVMs; }
    ModelContext *mcpModelContext() const { return m_mcpModelContext; }
    // Null until the automation server's set-up built it.
    EphemeralSandboxService *sandboxService() const { return m_sandboxService.get(); }
    MCPRequestHandler *mcpRequestHandler() const { return m_mcpRequestHandler.get(); }
    VMSnapshotServiceProtocol *mcpSnapshotService() const { return m_mcpSnapshotService.get(); }
    // The running reaper; null until started.
    const Task<void> *sandboxReaperTask() const { return m_sandboxReaperTask ? &*m_sandboxReaperTask : nullptr; }
    void cancelSandboxReaper() const;

    // --- Onboarding and availability ---------------------------------------------------
    bool hasCompletedOnboarding() const { return m_hasCompletedOnboarding; }
    // Every assignment is stored under "hasCompletedOnboarding", also an unchanged one.
    void setHasCompletedOnboarding(bool completed);
    // Ends the first-run onboarding for good; `now` does not change the result.
    void completeOnboarding(const QDateTime &now);
    // Checks afresh at every call, whatever `force` says; an unsupported host raises the
    // alert again even after it was dismissed.
    void refreshBackendAvailability(bool force = false);
    void dismissBackendAlert();
    std::optional<bool> isBackendAvailable() const { return m_isBackendAvailable; }
    std::optional<QString> backendAlertMessage() const { return m_backendAlertMessage; }
    bool showBackendAlert() const { return m_showBackendAlert; }
    static QString backendUnavailableMessage();

    // --- Requests into the main window ---------------------------------------------------
    // Each request is a new random identifier, so two requests in a row are two changes.
    void requestNewVM();
    void requestParallelsImport();
    // The main window took the request (or dropped it).
    void clearNewVMRequest();
    void clearParallelsImportRequest();
    std::optional<QUuid> newVMRequest() const { return m_newVMRequest; }
    std::optional<QUuid> parallelsImportRequest() const { return m_parallelsImportRequest; }
    bool isPrimaryFlowBusy() const { return m_isPrimaryFlowBusy; }
    void setPrimaryFlowBusy(bool busy);
    std::optional<SettingsTab> pendingSettingsTab() const { return m_pendingSettingsTab; }
    void setPendingSettingsTab(std::optional<SettingsTab> tab);
    // The pending tab, once: it is cleared by the call.
    std::optional<SettingsTab> consumePendingSettingsTab();
    const std::optional<AvailableUpdate> &availableUpdate() const { return m_availableUpdate; }
    void setAvailableUpdate(std::optional<AvailableUpdate> update);
    // Remembers the offered version as dismissed (automatic checks no longer offer it) and
    // withdraws the offer.
    void dismissAvailableUpdate();
    UpdateServiceProtocol &updateService() const { return *m_updateService; }
    // Asks the update service unless the last check is less than a day before `now` (a last
    // check in the future counts as recent) or `force` is on; records `now` as the last check
    // whatever the answer, and publishes a newer version unless it was dismissed (a forced
    // check offers it anyway). Failures are only logged. Never throws.
    Task<void> checkForUpdatesIfNeeded(bool force, QDateTime now);

    // --- The shared VM service -----------------------------------------------------------
    // The one VM service, built on first demand over `context`; later calls return the same
    // instance, still bound to the first context.
    VMService &sharedVMService(ModelContext &context);
    // The service when it has been built.
    VMService *sharedVMServiceIfBuilt() const { return m_sharedVMService.get(); }
    // Follows the membership of `service`'s list from now on: the list as it is now does not
    // change vmListRevision, later additions and removals do. Replaces an earlier observation.
    // `service` must outlive the observation (it is ended with this state).
    void observeSharedVMListMembership(VMServiceProtocol &service);
    // A new random revision when `ids` differs from the identifiers seen last.
    void applyVMListMembership(const QSet<QUuid> &ids);
    QUuid vmListRevision() const { return m_vmListRevision; }
    const QSet<QUuid> &sharedVMIDs() const { return m_sharedVMIDs; }

    // --- halvane:// links ----------------------------------------------------------------
    // Carries out one link: nothing for a link that is not a command; while links are turned
    // off, a notice the first time in the run; otherwise finds the VM (identifier in its
    // upper-case text, then exact name, then name without regard to case) and runs the
    // command. Failures are shown in the "Halvane link" alert. Gives the identifier of a VM
    // whose display window should open. Never throws.
    Task<std::optional<QUuid>> handle(QString url, ModelContext *context);
    // The notice the first time a link comes while links are off; afterwards nothing (a log
    // line).
    std::optional<QString> noticeForDisabledURLCommand();
    void showURLCommandAlert(const QString &message);
    bool didNoticeDisabledURLCommands() const { return m_didNoticeDisabledURLCommands; }
    static QString disabledURLCommandsNotice();
    static QString noVMNamedMessage(const QString &reference);

    // --- Store recovery ------------------------------------------------------------------
    // Shows the notice of a rebuilt or in-memory library store, at most once per run.
    void presentStoreRecoveryNoticeIfNeeded(const std::optional<PersistenceStore::Recovery> &recovery);
    bool didPresentStoreRecoveryNotice() const { return m_didPresentStoreRecoveryNotice; }
    static QString showInFileManagerTitle();

Q_SIGNALS:
    void hasCompletedOnboardingChanged();
    void backendAvailabilityChanged();
    void vmListRevisionChanged(const QUuid &revision);
    void newVMRequestChanged();
    void parallelsImportRequestChanged();
    void isPrimaryFlowBusyChanged();
    void pendingSettingsTabChanged();
    void availableUpdateChanged();

private:
    Task<std::optional<QUuid>> runURLCommand(QString url, ModelContext *context);
    static Task<void> runUpdateCheck(QPointer<AppState> self,
                                     std::shared_ptr<UpdateServiceProtocol> service, bool force,
                                     QDateTime now);
    bool opensDisplayOnStart() const;
    static Task<void> performLaunchAssembly(QPointer<AppState> self, ModelContainer *container,
                                            LaunchCompletion completion);
    static Task<void> runSandboxReaper(QPointer<AppState> self, std::shared_ptr<EphemeralSandboxService> service,
                                       std::shared_ptr<VMService> vmService, ModelContext *context, Clock *clock);
    static Task<void> startMarkedVMs(QPointer<AppState> self, std::shared_ptr<VMService> service);

    SettingsService *m_settingsService;
    UserDefaults *m_userDefaults;
    AppDialogs *m_dialogs;
    VMServiceFactory m_makeVMService;
    SnapshotServiceFactory m_makeSnapshotService;
    std::function<bool()> m_virtualizationSupported;
    std::shared_ptr<MCPServerService> m_mcpServerService;
    std::unique_ptr<BatteryGuardService> m_batteryGuardService;
    std::shared_ptr<UpdateServiceProtocol> m_updateService;

    std::shared_ptr<VMService> m_sharedVMService;
    QSet<QUuid> m_sharedVMIDs;
    QMetaObject::Connection m_sharedVMListConnection;
    QUuid m_vmListRevision;

    bool m_hasCompletedOnboarding = false;
    std::optional<bool> m_isBackendAvailable;
    std::optional<QString> m_backendAlertMessage;
    bool m_showBackendAlert = false;
    std::optional<SettingsTab> m_pendingSettingsTab;
    std::optional<AvailableUpdate> m_availableUpdate;
    std::optional<QUuid> m_parallelsImportRequest;
    std::optional<QUuid> m_newVMRequest;
    bool m_isPrimaryFlowBusy = false;
    bool m_didNoticeDisabledURLCommands = false;
    bool m_didPresentStoreRecoveryNotice = false;

    std::function<void(ModelContainer &)> m_sweepOrphanedInstances;
    Clock *m_clock;
    AgentActivityLog *m_activityLog;
    VMEngineProtocol *m_engine;
    std::optional<LaunchCompletion> m_launchAssemblyTask;
    std::optional<Task<void>> m_launchAssemblyRun;
    bool m_isMCPServerConfigured = false;
    bool m_isBatteryGuardConfigured = false;
    bool m_didStartLaunchVMs = false;
    ModelContext *m_mcpModelContext = nullptr;
    std::shared_ptr<EphemeralSandboxService> m_sandboxService;
    std::unique_ptr<VMSnapshotServiceProtocol> m_mcpSnapshotService;
    std::unique_ptr<GuestCommandService> m_guestCommandService;
    std::unique_ptr<GuestAgentService> m_guestAgentService;
    std::unique_ptr<GuestChannelRouter> m_guestChannelRouter;
    std::unique_ptr<GuestTaskManager> m_guestTaskManager;
    std::unique_ptr<GuestInputService> m_guestInputService;
    std::unique_ptr<MCPRequestHandler> m_mcpRequestHandler;
    std::optional<Task<void>> m_sandboxReaperTask;

    Logger m_urlLogger{URLCommandLogCategory};
    Logger m_updateLogger{UpdateCheckLogCategory};
};

} // namespace halvane
