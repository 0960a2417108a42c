#include "app/HalvaneApp.h"

#include "core/errors/Error.h"
#include "core/host/HostCapabilities.h"
#include "core/settings/UserDefaults.h"
#include "engine/EngineRouter.h"
#include "models/VMRecord.h"
#include "services/app/AppState.h"
#include "services/app/HalvaneAppDelegate.h"
#include "services/app/SingleInstance.h"
#include "services/app/TerminationSignals.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPServerService.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMService.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SettingsService.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "viewmodels/AppShortcuts.h"
#include "viewmodels/VMActivityRegistry.h"
#include "views/DiagnosticsView.h"
#include "views/MainWindow.h"
#include "views/MenuBarVMMenu.h"
#include "views/TrayAvailabilityWatch.h"
#include "views/components/VMSandboxBanner.h"
#include "views/settings/AutomationSettingsView.h"
#include "views/settings/SettingsWindow.h"
#include "views/components/WindowPlacement.h"
#include "views/vmdisplay/VMDisplayWindow.h"
#include "views/vmmanagement/VMConfigurationEditorSheet.h"
#include "views/vmmanagement/VMDetailTabPages.h"
#include "views/vmmanagement/VMDetailView.h"

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QMenu>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include <cstdio>

#include <functional>
#include <utility>

namespace halvane {

namespace {

bool isHalvaneLink(const QString &argument)
{
    return argument.startsWith(QLatin1String("halvane:"), Qt::CaseInsensitive);
}

} // namespace

HalvaneApp::HalvaneApp(SingleInstance &instance, QObject *parent) : QObject(parent)
{
    UserDefaults &defaults = UserDefaults::standard();
    m_showsMenuBarExtra = defaults.boolean(ShowsMenuBarExtraKey, true);
    // The tray's messages open over the window the user was in before the tray took the keyboard.
    WindowPlacement::trackFrontWindow();

    m_settings = std::make_unique<SettingsService>(defaults);
    m_settings->restoreStoragePathAccess();

    AppState::Dependencies d;
    d.settingsService = m_settings.get();
    d.userDefaults = &defaults;
    d.dialogs = &m_dialogs;
    // The server is made here; the launch code attaches its request handler, which starts it
    // when the user turned it on.
    d.makeMCPServerService = [](SettingsService &settings) {
        return std::make_shared<MCPServerService>(settings, KeychainHelper::shared(), Clock::system());
    };
    m_appState = std::make_unique<AppState>(std::move(d));

    m_delegate = std::make_unique<HalvaneAppDelegate>(m_dialogs, LongOperationRegistry::shared(),
                                                      VMOperationGate::shared(), EngineRouter::shared());
    AppState *state = m_appState.get();
    // The quit's work shows in every window as a power action of each VM: its controls give
    // way to progress, and a stop counts down to the moment the VM is powered off.
    const HalvaneAppDelegate::QuitProgress progress = [](const QUuid &vmID, HalvaneAppDelegate::QuitStep step,
                                                          const QDateTime &forcedAt) {
        VMActivityRegistry &registry = VMActivityRegistry::shared();
        switch (step) {
        case HalvaneAppDelegate::QuitStep::waiting:
            registry.noteQuitWork(vmID, std::nullopt, true);
            break;
        case HalvaneAppDelegate::QuitStep::suspending:
            registry.noteQuitWork(vmID, std::nullopt);
            break;
        case HalvaneAppDelegate::QuitStep::stopping:
            registry.noteQuitWork(vmID, forcedAt);
            break;
        case HalvaneAppDelegate::QuitStep::released:
            registry.endQuitWork(vmID);
            break;
        }
    };
    m_delegate->setQuitProgress(progress);
    m_delegate->setVMNames([this, state](const QUuid &vmID) -> std::optional<QString> {
        if (!m_store.container)
            return std::nullopt;
        for (const std::shared_ptr<VMRecord> &vm : state->sharedVMService(modelContext()).vms()) {
            if (vm->id() == vmID)
                return vm->name();
        }
        return std::nullopt;
    });
    HalvaneAppDelegate::suspendAllHandler = [this, state, progress](HalvaneAppDelegate::FailedSuspendQuestion ask) {
        return HalvaneAppDelegate::suspendAll(state->sharedVMService(modelContext()), progress, std::move(ask));
    };
    HalvaneAppDelegate::launchHandler = [this, state] { state->runLaunchAssemblyIfNeeded(store()); };

    connect(&instance, &SingleInstance::argumentsReceived, this, &HalvaneApp::handleArguments);
    connect(m_delegate.get(), &HalvaneAppDelegate::replyToApplicationShouldTerminate, this,
            [this](bool shouldTerminate) {
                if (!shouldTerminate || m_recordingStatuses)
                    return;
                m_quitting = true;
                m_recordingStatuses = true;
                recordStatusesThenQuit(QPointer<HalvaneApp>(this));
            });
    connect(qApp, &QGuiApplication::commitDataRequest, this, &HalvaneApp::commitData);
    // SIGTERM, SIGINT and SIGHUP go through the quit path instead of ending the process with
    // the guests still running.
    auto *terminationSignals = new TerminationSignals(this);
    connect(terminationSignals, &TerminationSignals::received, this,
            [this](int number) { quitWithoutPrompt(TerminationSignals::name(number)); });
    QApplication::setQuitOnLastWindowClosed(false);

    MainWindow::Dependencies windowDependencies;
    windowDependencies.appState = m_appState.get();
    windowDependencies.modelContext = [this] { return &modelContext(); };
    windowDependencies.openDisplay = [this](const QUuid &vmID) {
        if (openDisplayWindow)
            openDisplayWindow(vmID);
    };
    SettingsService *settings = m_settings.get();
    windowDependencies.detailFactory = [this, state, settings](const std::shared_ptr<VMRecord> &vm) -> QWidget * {
        ModelContext *context = &modelContext();
        VMDetailView::Dependencies d;
        d.settingsService = settings;
        d.userDefaults = &UserDefaults::standard();
        d.modelContext = context;
        d.vmService = [state, context]() -> VMServiceProtocol * { return &state->sharedVMService(*context); };
        d.openDisplay = [this](const QUuid &vmID) {
            if (openDisplayWindow)
                openDisplayWindow(vmID);
        };
        d.sandboxService = [state]() -> EphemeralSandboxServicing * { return state->sandboxService(); };
        d.menuCommands = m_window ? &m_window->vmMenuCommands() : nullptr;
        VMOverviewTab::Dependencies overview;
        overview.modelContext = context;
        overview.mcpServer = state->mcpServerService();
        overview.activityLog = &AgentActivityLog::shared();
        d.tabFactory = vmDetailTabPages(d.openDisplay, std::move(overview));
        d.configurationEditor = [settings](QWidget *parent, const std::shared_ptr<VMRecord> &vm,
                                           const std::optional<HalvaneVMConfig> &config, VMDetailViewModel &model) {
            VMConfigurationEditorSheet::present(parent, vm, config, model, UserDefaults::standard(), *settings);
        };
        d.sandboxBanner = [](const EphemeralInfo &info, const std::optional<QString> &sourceName,
                             std::function<void()> onKeep, std::function<void()> onExtend, QWidget *parent) {
            return new VMSandboxBanner(info, sourceName, std::move(onKeep), std::move(onExtend), parent);
        };
        return new VMDetailView(vm, std::move(d));
    };
    m_window = std::make_unique<MainWindow>(std::move(windowDependencies));
    m_dialogs.setParent(m_window.get());
    m_trayDialogs.setParent(m_window.get());
    connect(m_window.get(), &MainWindow::quitRequested, this, &HalvaneApp::requestQuit);
    m_window->setCloseGuard([this] { return mayCloseLastWindow(); });

    // Settings: from the File menu (Ctrl+,), and whenever some part of the application asks
    // for a tab through the pending tab.
    if (QMenu *fileMenu = m_window->fileMenu()) {
        auto *settingsAction = new QAction(tr("Settings…"), fileMenu);
        settingsAction->setObjectName(QStringLiteral("settingsAction"));
        settingsAction->setShortcut(QKeySequence(AppShortcuts::keys(AppShortcuts::Command::settings)));
        settingsAction->setShortcutContext(Qt::ApplicationShortcut);
        settingsAction->setMenuRole(QAction::PreferencesRole);
        const QList<QAction *> fileActions = fileMenu->actions();
        fileMenu->insertAction(fileActions.isEmpty() ? nullptr : fileActions.constLast(), settingsAction);
        connect(settingsAction, &QAction::triggered, this, &HalvaneApp::openSettings);
    }
    connect(state, &AppState::pendingSettingsTabChanged, this, [this] {
        if (m_appState->pendingSettingsTab())
            openSettings();
    });

    openDisplayWindow = [this, state](const QUuid &vmID) {
        // One window per VM: a second request brings the first forward.
        QPointer<VMDisplayWindow> &slot = m_displayWindows[vmID];
        if (!slot) {
            VMDisplayWindow::Dependencies d;
            d.vmService = &state->sharedVMService(modelContext());
            d.engine = &EngineRouter::shared();
            d.defaults = &UserDefaults::standard();
            d.dialogs = &m_dialogs;
            d.openSettingsTab = [state](AppState::SettingsTab tab) { state->setPendingSettingsTab(tab); };
            slot = new VMDisplayWindow(vmID, std::move(d));
            slot->setAttribute(Qt::WA_DeleteOnClose);
            WindowPlacement::place(slot, m_window.get());
        }
        slot->show();
        slot->raise();
        slot->activateWindow();
    };
}

void HalvaneApp::reportStoreFailure(const std::exception &error)
{
    std::fprintf(stderr, "Failed to initialize persistent store: %s\n", qPrintable(ErrorInfo::from(error).description));
}

ModelContainer &HalvaneApp::store()
{
    if (!m_store.container)
        m_store = PersistenceStore::openModelContainer(UserDefaults::standard(), QDateTime::currentDateTimeUtc());
    return *m_store.container;
}

ModelContext &HalvaneApp::modelContext()
{
    return store().mainContext();
}

HalvaneApp::~HalvaneApp()
{
    m_settingsWindow.reset();
    m_menuBarExtra.reset();
    for (const QPointer<VMDisplayWindow> &window : std::as_const(m_displayWindows))
        delete window.data();
    HalvaneAppDelegate::launchHandler = nullptr;
    HalvaneAppDelegate::suspendAllHandler = nullptr;
    m_dialogs.setParent(nullptr);
    m_trayDialogs.setParent(nullptr);
}

void HalvaneApp::openSettings()
{
    if (!m_settingsWindow) {
        SettingsWindow::Dependencies d;
        d.appState = m_appState.get();
        d.settingsService = m_settings.get();
        d.updateService = std::shared_ptr<UpdateServiceProtocol>(&m_appState->updateService(),
                                                                 [](UpdateServiceProtocol *) {});
        ModelContext *context = &modelContext();
        d.vmListing = [context] {
            QList<StorageUsageSectionModel::VM> vms;
            for (const std::shared_ptr<VMRecord> &vm : context->vmRecords()) {
                if (!vm->isDetachedFromStore())
                    vms.append({vm->name(), vm->vmPath(), vm->pendingInstallerImagePath()});
            }
            return vms;
        };
        AppState *state = m_appState.get();
        SettingsService *settings = m_settings.get();
        // Without an automation server the Automation tab is left out.
        d.pages.automation = [state, settings](QWidget *parent) -> QWidget * {
            MCPServerService *server = state->mcpServerService();
            return server ? AutomationSettingsView::makeForApplication(*server, *settings, parent) : nullptr;
        };
        d.pages.diagnostics = [settings](QWidget *parent) -> QWidget * {
            DiagnosticsView::Dependencies pageDependencies;
            pageDependencies.settingsService = settings;
            return new DiagnosticsView(std::move(pageDependencies), parent);
        };
        m_settingsWindow = std::make_unique<SettingsWindow>(std::move(d));
    }
    m_settingsWindow->present();
}

namespace {

// Runs `work` once, soon after `window`'s first frame is on screen, or after a second if that
// never comes (a desktop that keeps the window hidden).
class HalvaneAppFirstFrame final : public QObject
{
public:
    HalvaneAppFirstFrame(QWindow *window, QObject *context, std::function<void()> work)
        : QObject(context), m_work(std::move(work))
    {
        if (window)
            window->installEventFilter(this);
        QTimer::singleShot(1000, this, [this] { run(); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow *>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            // After this expose is painted, not in the middle of it.
            QTimer::singleShot(0, this, [this] { run(); });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void run()
    {
        if (!m_work)
            return;
        std::function<void()> work = std::exchange(m_work, nullptr);
        deleteLater();
        work();
    }

    std::function<void()> m_work;
};

} // namespace

void HalvaneApp::start(const QStringList &arguments)
{
    WindowPlacement::place(m_window.get());
    m_window->show();

    // The launch work (the delegate's launch, the backend check, links, the tray, the update
    // check) waits for the window's first frame: a user sees the window at once.
    new HalvaneAppFirstFrame(m_window->windowHandle(), this, [this, arguments] {
        // A first start shows onboarding before the library store is open; it opens now, before
        // the launch work that reads it.
        try {
            (void)store();
        } catch (const std::exception &error) {
            reportStoreFailure(error);
            QCoreApplication::exit(1);
            return;
        }
        m_delegate->applicationDidFinishLaunching();
        // The emulator's version and the keyring, asked on a worker now, are ready when the
        // wizard or the diagnostics want them.
        HostCapabilities::current()->prime();
        m_appState->refreshBackendAvailability(false);
        if (m_appState->showBackendAlert()) {
            AppDialogs::Alert alert;
            alert.messageText = tr("Virtualization Unavailable");
            alert.informativeText = m_appState->backendAlertMessage().value_or(QString());
            m_dialogs.runModal(alert);
            m_appState->dismissBackendAlert();
        }
        presentStoreRecoveryNoticeAfterLaunch(QPointer<HalvaneApp>(this));
        handleArguments(arguments);
        updateMenuBarExtra();
        connect(&UserDefaults::standard(), &UserDefaults::valueChanged, this, [this](const QString &key) {
            if (key == ShowsMenuBarExtraKey)
                updateMenuBarExtra();
        });
        // At most once a day, quietly; an offer waits in the state for the main window.
        m_appState->checkForUpdatesIfNeeded(false, QDateTime::currentDateTimeUtc());
        m_logger.info(QStringLiteral("Halvane is ready"));
    });
}

Task<void> HalvaneApp::presentStoreRecoveryNoticeAfterLaunch(QPointer<HalvaneApp> self)
{
    if (!self)
        co_return;
    // The window's own start: whichever of it and the delegate comes first runs the launch
    // work, and the notice waits until that is done.
    co_await self->m_appState->runLaunchAssemblyIfNeeded(self->store());
    if (self)
        self->m_appState->presentStoreRecoveryNoticeIfNeeded(self->m_store.recovery);
}

void HalvaneApp::handleArguments(const QStringList &arguments)
{
    bool hadLink = false;
    for (const QString &argument : arguments) {
        if (!isHalvaneLink(argument))
            continue;
        hadLink = true;
        openLink(QPointer<HalvaneApp>(this), argument);
    }
    if (!hadLink)
        bringMainWindowForward();
}

Task<void> HalvaneApp::openLink(QPointer<HalvaneApp> self, QString url)
{
    if (!self)
        co_return;
    AppState *state = self->m_appState.get();
    ModelContext *context = &self->modelContext();
    const std::optional<QUuid> vmID = co_await state->handle(url, context);
    if (!self || !vmID)
        co_return;
    if (self->openDisplayWindow)
        self->openDisplayWindow(*vmID);
    else
        self->bringMainWindowForward();
}

void HalvaneApp::bringMainWindowForward()
{
    if (!m_window)
        return;
    WindowPlacement::place(m_window.get());
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void HalvaneApp::updateMenuBarExtra()
{
    m_showsMenuBarExtra = UserDefaults::standard().boolean(ShowsMenuBarExtraKey, true);
    if (!m_showsMenuBarExtra) {
        if (m_trayWatch)
            m_trayWatch->stop();
        m_menuBarExtra.reset();
        return;
    }
    // Where the desktop has no status area there is nothing to show it in, until its tray
    // host comes up: that may happen after Halvane started, and the icon shows then.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        m_menuBarExtra.reset();
        if (!m_trayWatch) {
            m_trayWatch = std::make_unique<TrayAvailabilityWatch>(TrayAvailabilityWatch::Dependencies{});
            connect(m_trayWatch.get(), &TrayAvailabilityWatch::available, this, &HalvaneApp::updateMenuBarExtra);
        }
        m_trayWatch->start();
        return;
    }
    if (m_trayWatch)
        m_trayWatch->stop();
    if (m_menuBarExtra)
        return;
    ModelContext *context = &modelContext();
    MenuBarVMMenuModel::Dependencies d;
    d.appState = m_appState.get();
    d.vmService = &m_appState->sharedVMService(*context);
    d.activity = &VMActivityRegistry::shared();
    d.operationGate = &VMOperationGate::shared();
    d.dialogs = &m_trayDialogs;
    d.defaults = &UserDefaults::standard();
    d.openMainWindow = [this] { bringMainWindowForward(); };
    d.bringAlertWindowForward = [this] {
        if (QWidget *front = WindowPlacement::frontWindow()) {
            front->raise();
            front->activateWindow();
        } else {
            bringMainWindowForward();
        }
    };
    d.openDisplay = [this](const QUuid &vmID) {
        if (openDisplayWindow)
            openDisplayWindow(vmID);
    };
    // Queued: the quit prompt must not run inside the menu's own event handling.
    d.quit = [this] { QTimer::singleShot(0, this, &HalvaneApp::requestQuit); };
    m_menuBarExtra = std::make_unique<MenuBarVMMenu>(std::move(d), true);
}

void HalvaneApp::requestQuit()
{
    if (m_quitting)
        return;
    switch (m_delegate->applicationShouldTerminate()) {
    case HalvaneAppDelegate::TerminateReply::terminateNow:
        m_quitting = true;
        QCoreApplication::quit();
        break;
    case HalvaneAppDelegate::TerminateReply::terminateLater: // the reply quits
    case HalvaneAppDelegate::TerminateReply::terminateCancel:
        break;
    }
}

void HalvaneApp::quitWithoutPrompt(const QString &reason)
{
    if (m_quitting) {
        m_logger.notice(QStringLiteral("Received %1 while quitting already").arg(reason));
        return;
    }
    m_logger.notice(QStringLiteral("Received %1; quitting without asking").arg(reason));
    switch (m_delegate->terminateWithoutPrompt()) {
    case HalvaneAppDelegate::TerminateReply::terminateNow:
        m_quitting = true;
        QCoreApplication::quit();
        break;
    case HalvaneAppDelegate::TerminateReply::terminateLater: // the reply quits
    case HalvaneAppDelegate::TerminateReply::terminateCancel:
        break;
    }
}

Task<void> HalvaneApp::recordStatusesThenQuit(QPointer<HalvaneApp> self)
{
    // The engines have stopped or suspended the VMs; the records learn it from the status
    // streams a moment later, which would come too late once the event loop has ended.
    if (self && self->m_store.container) {
        AppState *state = self->m_appState.get();
        VMService &service = state->sharedVMService(self->modelContext());
        const QList<std::shared_ptr<VMRecord>> vms = service.vms();
        for (const std::shared_ptr<VMRecord> &vm : vms) {
            if (vm->isDetachedFromStore() || vm->status() == VMStatus::stopped || vm->status() == VMStatus::error)
                continue;
            try {
                co_await service.refreshVMState(vm);
            } catch (...) {
                // The next launch's refresh records it.
            }
            if (!self)
                co_return;
        }
    }
    QCoreApplication::quit();
}

bool HalvaneApp::mayCloseLastWindow()
{
    if (m_quitting)
        return true;
    // The tray icon keeps the VMs within reach, so the window only hides. Without it, closing
    // the main window ends the application, and so goes through the quit prompt.
    if (m_menuBarExtra)
        return true;
    requestQuit();
    return m_quitting;
}

void HalvaneApp::commitData(QSessionManager &manager)
{
    if (m_quitting)
        return;
    // The session is ending: nobody is there to answer a prompt, and the desktop ends the
    // process soon after. The VMs are suspended or stopped now, before this returns; the
    // reply then records their status and quits.
    m_logger.notice(QStringLiteral("The desktop session is ending; quitting without asking"));
    Q_UNUSED(manager)
    if (m_delegate->terminateWithoutPrompt() == HalvaneAppDelegate::TerminateReply::terminateLater) {
        QEventLoop loop;
        connect(m_delegate.get(), &HalvaneAppDelegate::replyToApplicationShouldTerminate, &loop,
                &QEventLoop::quit, Qt::QueuedConnection);
        // The reply itself records the statuses and quits; this only waits for it.
        if (m_delegate->isTerminationPending())
            loop.exec();
    }
    m_quitting = true;
}

} // namespace halvane
