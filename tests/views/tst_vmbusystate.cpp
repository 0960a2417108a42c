// One busy state in every window, over one VM service and the simulated machine's engine: the
// sidebar row's words while a graceful stop waits for the guest, whichever road began it; one
// rule for Force Stop… (and the other power commands) in every menu of every window; and a
// suspend the engine cannot do refused before anything shows the VM as suspending or busy.

#include "core/json/JsonWriter.h"
#include "models/VMRecord.h"
#include "services/app/AppDialogs.h"
#include "services/app/HalvaneAppDelegate.h"
#include "services/guest/GuestAgentInstaller.h"
#include "services/guest/GuestAgentService.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "services/snapshots/VMSnapshotService.h"
#include "services/lifecycle/VMPowerProgress.h"
#include "support/AutomationServiceFakes.h"
#include "support/SidebarStateFixture.h"
#include "viewmodels/MenuBarVMMenuModel.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMDetailViewModel.h"
#include "viewmodels/VMMenuCommands.h"
#include "viewmodels/VMPowerActionCoordinator.h"
#include "views/designsystem/HvStatusBadge.h"
#include "views/vmdisplay/VMDisplayWindow.h"
#include "views/vmmanagement/VMDetailHero.h"
#include "views/vmmanagement/VMDetailView.h"
#include "views/vmmanagement/VMListRow.h"
#include "views/vmmanagement/VMMenuBar.h"
#include "views/vmmanagement/VMPowerControls.h"
#include "views/vmmanagement/VMSidebarView.h"

#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QToolButton>

using namespace halvane;

namespace {

// Confirms every question (the stop confirmations of the display window and the tray).
class BusyDialogs final : public AppDialogs
{
public:
    int runModal(const Alert &alert) override
    {
        alerts.append(alert.messageText + u'|' + alert.informativeText);
        return 0;
    }
    void revealInFileManager(const QString &) override {}
    QStringList alerts;
};

Task<HalvaneAppDelegate::FailedSuspendChoice> busyCancelAnswer()
{
    co_return HalvaneAppDelegate::FailedSuspendChoice::cancel;
}

Task<void> busyHeldBackup(VMActivityRegistry::ProgressReporter report, ManualClock *clock)
{
    report({VMBackupProgress::Phase::compressing, 0.5});
    co_await clock->sleep(Milliseconds(24 * 3600 * 1000));
}

QString busyEntry(const QString &title, bool enabled);
QStringList busyPowerEntries(const QList<QAction *> &actions);

// Every window of the application over one service, one activity registry that follows the
// lifecycle core's progress board (as the application's does) and one operation gate: the main
// window's sidebar and detail pane with its Virtual Machine menu, a display window with its
// own, and the tray's menu.
class BusyFixture
{
public:
    BusyFixture() : review(service.defaults, ReviewPromptPolicy{}, false), agent(&service.engine), installer(*service.commands)
    {
        registry.followPowerProgress(service.powerProgress);
        snapshotService = std::make_shared<VMSnapshotService>(&service.engine, nullptr, nullptr, &service.gate,
                                                              &notifications, service.under->clock());

        VMSidebarView::Dependencies s;
        s.settingsService = &service.settings;
        s.userDefaults = &service.defaults;
        s.modelContext = &service.context();
        s.vmService = [this]() -> VMServiceProtocol * { return service.service.get(); };
        s.openDisplay = [](const QUuid &) {};
        s.activityRegistry = &registry;
        s.operationGate = &service.gate;
        s.reviewPromptRecorder = &review;
        s.clipboard = &clipboard;
        s.revealer = &revealer;
        sidebar = std::make_unique<VMSidebarView>(std::move(s));
        sidebar->resize(320, 420);

        MenuBarVMMenuModel::Dependencies t;
        t.vmService = service.service.get();
        t.activity = &registry;
        t.operationGate = &service.gate;
        t.dialogs = &dialogs;
        t.defaults = &service.defaults;
        t.openMainWindow = [] {};
        t.bringAlertWindowForward = [] {};
        t.openDisplay = [](const QUuid &) {};
        t.quit = [] {};
        t.copyText = [](const QString &) {};
        t.confirm = [](const VMPowerActionRequest &) { return true; };
        tray = std::make_unique<MenuBarVMMenuModel>(std::move(t));
    }

    ~BusyFixture()
    {
        display.reset();
        detail.reset();
        sidebar.reset();
        tray.reset();
        // Whatever still waits (a held stop or backup) ends on the test's clock.
        service.under->clock().advance(Milliseconds(48 * 3600 * 1000));
        service.under->settle();
    }

    // A running VM with every window open on it.
    std::shared_ptr<VMRecord> runningVMInEveryWindow(const QString &name)
    {
        auto vm = service.addVM(name);
        service.under->drive(service.service->startVM(vm));
        sidebar->show();
        settle();

        VMDetailView::Dependencies d;
        d.settingsService = &service.settings;
        d.userDefaults = &service.defaults;
        d.modelContext = &service.context();
        d.vmService = [this]() -> VMServiceProtocol * { return service.service.get(); };
        d.openDisplay = [](const QUuid &) {};
        d.activityRegistry = &registry;
        d.operationGate = &service.gate;
        d.clock = &service.under->clock();
        d.menuCommands = &mainMenuCommands;
        d.guestAgentService = &agent;
        d.guestAgentInstaller = &installer;
        d.prepareViewModel = [this](VMDetailViewModel &model) {
            model.setSnapshotNotifications(&notifications);
            VMDetailViewModel::ServiceFactories factories;
            factories.snapshotService = [this] { return snapshotService; };
            model.setServiceFactories(factories);
        };
        d.diskUsage = [](QString, VMOSType, qint64, bool) -> Task<std::optional<qint64>> { co_return std::nullopt; };
        detail = std::make_unique<VMDetailView>(vm, std::move(d));
        mainMenu = installVMMenu(mainMenuCommands, &mainMenuBar);
        detail->resize(900, 600);
        detail->show();

        VMDisplayWindow::Dependencies w;
        w.vmService = service.service.get();
        w.engine = &service.engine;
        w.defaults = &service.defaults;
        w.dialogs = &dialogs;
        w.activityRegistry = &registry;
        w.operationGate = &service.gate;
        w.openSettingsTab = [](AppState::SettingsTab) {};
        display = std::make_unique<VMDisplayWindow>(vm->id(), std::move(w));
        display->show();
        settle();
        return vm;
    }

    void settle()
    {
        service.under->settle();
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    VMListRow *row(const VMRecord &vm) const
    {
        for (int i = 0; i < sidebar->list()->count(); ++i) {
            auto *row = qobject_cast<VMListRow *>(sidebar->list()->itemWidget(sidebar->list()->item(i)));
            if (row && row->vm()->id() == vm.id())
                return row;
        }
        return nullptr;
    }

    // The power entries of every menu of every window, as each builds it now (busyPowerEntries):
    // the main window's and the display window's Virtual Machine menus, the display window's
    // Power menu, the sidebar's context menu, and the detail header's controls.
    QHash<QString, QStringList> powerMenus(const std::shared_ptr<VMRecord> &vm)
    {
        QHash<QString, QStringList> menus;
        if (!mainMenu)
            return menus;
        Q_EMIT mainMenu->aboutToShow();
        menus.insert(QStringLiteral("main window's Virtual Machine menu"), busyPowerEntries(mainMenu->actions()));
        QMenu *displayVMMenu = nullptr;
        for (QAction *action : display->menuBar()->actions())
            if (action->menu() && action->text().remove(u'&') == VMMenuCommands::menuTitle())
                displayVMMenu = action->menu();
        if (displayVMMenu) {
            Q_EMIT displayVMMenu->aboutToShow();
            menus.insert(QStringLiteral("display window's Virtual Machine menu"),
                         busyPowerEntries(displayVMMenu->actions()));
        }
        menus.insert(QStringLiteral("display window's Power menu"), busyPowerEntries(display->powerMenu()->actions()));
        std::unique_ptr<QMenu> context(sidebar->buildContextMenu(vm, nullptr));
        menus.insert(QStringLiteral("sidebar's context menu"), busyPowerEntries(context->actions()));
        QStringList header;
        VMPowerControls &controls = *detail->hero()->powerControls();
        if (auto *stopMenu = controls.findChild<QToolButton *>(QStringLiteral("stopMenu"));
            stopMenu && !stopMenu->isHidden()) {
            header.append(busyEntry(stopMenu->text(), stopMenu->isEnabled()));
            header.append(busyPowerEntries(stopMenu->menu()->actions()));
        }
        for (const QString &title : controls.buttonTitles())
            header.append(busyPowerEntries({}) + QStringList(busyEntry(title, controls.button(title)->isEnabled())));
        menus.insert(QStringLiteral("detail header"), header);
        return menus;
    }

    // What the row's state badge says; empty while it shows none.
    QString rowBadge(const VMRecord &vm) const
    {
        VMListRow *shown = row(vm);
        if (!shown)
            return QStringLiteral("(no row)");
        auto *badge = shown->findChild<HvStatusBadge *>(QStringLiteral("suspendedBadge"));
        return badge && !badge->isHidden() ? badge->text() : QString();
    }

    test::VMServiceFixture service;
    VMActivityRegistry registry;
    ReviewPromptService review;
    GuestAgentService agent;
    GuestAgentInstaller installer;
    SnapshotNotifications notifications;
    std::shared_ptr<VMSnapshotService> snapshotService;
    test::RecordingPlainTextClipboard clipboard;
    test::RecordingFileRevealer revealer;
    BusyDialogs dialogs;
    VMMenuCommands mainMenuCommands;
    QMenuBar mainMenuBar;
    QMenu *mainMenu = nullptr;
    std::unique_ptr<VMSidebarView> sidebar;
    std::unique_ptr<VMDetailView> detail;
    std::unique_ptr<VMDisplayWindow> display;
    std::unique_ptr<MenuBarVMMenuModel> tray;
};

// A menu's power entries as "title:on" or "title:off", ellipses and the access-key marks
// dropped, so that "Force Stop…" in one menu and "Force Stop" in another read alike.
QString busyEntry(const QString &title, bool enabled)
{
    QString plain = title;
    plain.remove(u'&').remove(u'\u2026');
    return plain + (enabled ? QStringLiteral(":on") : QStringLiteral(":off"));
}

QStringList busyPowerEntries(const QList<QAction *> &actions)
{
    static const QStringList power{QStringLiteral("Pause"), QStringLiteral("Restart"), QStringLiteral("Shut Down"),
                                   QStringLiteral("Stop"), QStringLiteral("Force Stop")};
    QStringList entries;
    for (const QAction *action : actions) {
        QString plain = action->text();
        plain.remove(u'&').remove(u'\u2026');
        if (power.contains(plain))
            entries.append(busyEntry(plain, action->isEnabled()));
    }
    return entries;
}

// Where Force Stop is offered in each menu of each window: "on", "off", or "none" when the menu
// has no such entry at all.
QString busyForceStop(const QStringList &entries)
{
    if (entries.contains(QStringLiteral("Force Stop:on")))
        return QStringLiteral("on");
    if (entries.contains(QStringLiteral("Force Stop:off")))
        return QStringLiteral("off");
    return QStringLiteral("none");
}

} // namespace

class TestVMBusyState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // While the guest is asked to shut down, the row says "Shutting Down…" beside its status,
    // as it says "Suspending…" for a suspend, whichever road began the stop; when the guest has
    // been powered off the words go.
    void rowSaysShuttingDownOnEveryRoad_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("the detail header") << "header";
        QTest::newRow("the sidebar's context menu") << "sidebar";
        QTest::newRow("the display window's menu") << "display";
        QTest::newRow("the tray") << "tray";
        QTest::newRow("automation stop_vm") << "stop_vm";
        QTest::newRow("automation restart_vm") << "restart_vm";
        QTest::newRow("the lifecycle core (battery guard, quit)") << "core";
    }

    void rowSaysShuttingDownOnEveryRoad()
    {
        QFETCH(QString, road);
        BusyFixture f;
        auto vm = f.runningVMInEveryWindow(QStringLiteral("Alpha"));
        f.service.under->guestIgnoresShutdownRequests(vm->id());
        QCOMPARE(f.rowBadge(*vm), QString());

        test::AutomationSnapshotServiceFake snapshots;
        MCPRequestHandler::Dependencies h;
        h.vmService = f.service.service.get();
        h.snapshotService = &snapshots;
        h.modelContext = &f.service.context();
        h.tokenProvider = [] { return std::optional<QString>(QStringLiteral("token")); };
        h.settingsService = &f.service.settings;
        MCPRequestHandler handler(std::move(h));

        std::optional<Task<void>> running;
        std::optional<Task<JsonObject>> call;
        if (road == QLatin1String("header")) {
            running.emplace(f.detail->viewModel().perform(VMPowerActionRequest(vm, VMPowerAction::stop), {}));
        } else if (road == QLatin1String("sidebar")) {
            QMenu *menu = f.sidebar->buildContextMenu(vm, f.sidebar.get());
            QAction *stop = nullptr;
            for (QAction *action : menu->actions())
                if (action->text() == QStringLiteral("Stop"))
                    stop = action;
            QVERIFY(stop && stop->isEnabled());
            stop->trigger();
            f.settle();
            QVERIFY(f.sidebar->viewModel().pendingPowerRequest());
            running.emplace(
                f.sidebar->viewModel().perform(*f.sidebar->viewModel().pendingPowerRequest(), [](const QUuid &) {}));
            delete menu;
        } else if (road == QLatin1String("display")) {
            f.display->menuCommands().vm()->stop();
        } else if (road == QLatin1String("tray")) {
            running.emplace(f.tray->shutDownFlow(vm));
        } else if (road == QLatin1String("core")) {
            running.emplace(f.service.service->stopVM(vm, false));
        } else {
            call.emplace(handler.callTool(road, JsonObject{{QStringLiteral("vm"), JsonValue("Alpha")}}));
        }
        QVERIFY(f.service.under->driveUntil([&] { return f.service.engine.gracefulStops == 1; }));
        f.settle();
        QCOMPARE(f.rowBadge(*vm), QStringLiteral("Shutting Down\u2026"));
        QCOMPARE(f.row(*vm)->findChild<QLabel *>(QStringLiteral("statusDot"))->toolTip(), QStringLiteral("Running"));
        // The header, the tray and the row name the same step.
        QCOMPARE(f.detail->hero()->badge()->text(), QStringLiteral("Shutting Down\u2026"));

        // The engine powers the guest off at the end of its wait; a restart starts it again.
        QVERIFY(f.service.under->driveUntil(
            [&] { return (running && running->isDone()) || (call && call->isDone()) || vm->status() == VMStatus::stopped; },
            3600));
        QVERIFY(f.service.under->driveUntil([&] { return !f.registry.isShuttingDown(vm->id()); }, 3600));
        f.settle();
        QCOMPARE(f.rowBadge(*vm), QString());
    }

    // Force Stop… is offered or held back alike in every menu of every window: the main
    // window's and the display window's Virtual Machine menus, the display window's Power menu,
    // the sidebar's context menu and the detail header's controls; held back while anything
    // keeps the VM busy, offered otherwise. The tray has no Force Stop; its Shut Down… follows
    // the same rule.
    void forceStopAlikeInEveryMenu_data()
    {
        QTest::addColumn<QString>("busy");
        QTest::addColumn<QString>("expected");
        QTest::newRow("running, nothing under way") << "" << "on";
        QTest::newRow("paused, nothing under way") << "paused" << "on";
        QTest::newRow("a graceful stop waits for the guest") << "stop" << "off";
        QTest::newRow("a suspend under way") << "suspend" << "off";
        QTest::newRow("the quit holds it") << "quit" << "off";
        QTest::newRow("another window's power action") << "action" << "off";
        QTest::newRow("an exclusive operation (a snapshot)") << "gate" << "off";
        QTest::newRow("a backup") << "backup" << "off";
    }

    void forceStopAlikeInEveryMenu()
    {
        QFETCH(QString, busy);
        QFETCH(QString, expected);
        BusyFixture f;
        auto vm = f.runningVMInEveryWindow(QStringLiteral("Alpha"));
        f.service.under->guestIgnoresShutdownRequests(vm->id());

        std::optional<Task<void>> running;
        std::optional<Task<std::optional<QString>>> backup;
        if (busy == QLatin1String("paused")) {
            f.service.under->drive(f.service.service->pauseVM(vm));
        } else if (busy == QLatin1String("stop")) {
            running.emplace(f.service.service->stopVM(vm, false));
            QVERIFY(f.service.under->driveUntil([&] { return f.service.engine.gracefulStops == 1; }));
        } else if (busy == QLatin1String("suspend")) {
            f.service.engine.saveHold.emplace();
            running.emplace(f.service.service->suspendVM(vm));
            QVERIFY(f.service.under->driveUntil([&] { return f.registry.isSuspending(vm->id()); }));
        } else if (busy == QLatin1String("quit")) {
            f.registry.noteQuitWork(vm->id(), std::nullopt);
        } else if (busy == QLatin1String("action")) {
            QVERIFY(f.registry.beginPowerAction(vm->id(), true));
        } else if (busy == QLatin1String("gate")) {
            f.service.gate.begin(vm->id(), vm->name());
        } else if (busy == QLatin1String("backup")) {
            ManualClock *clock = &f.service.under->clock();
            backup.emplace(f.registry.runBackup(vm->id(), [clock](VMActivityRegistry::ProgressReporter report) {
                return busyHeldBackup(std::move(report), clock);
            }));
        }
        f.settle();

        // Every menu as its window builds it now.
        const QHash<QString, QStringList> menus = f.powerMenus(vm);
        QCOMPARE(menus.size(), 5);

        for (auto it = menus.cbegin(); it != menus.cend(); ++it) {
            const QString shown = busyForceStop(it.value());
            // The header shows no controls at all while the VM is busy, only its progress.
            if (it.key() == QLatin1String("detail header") && expected == QLatin1String("off"))
                QVERIFY2(shown != QLatin1String("on"), qPrintable(it.key() + u':' + it.value().join(u',')));
            else
                QVERIFY2(shown == expected, qPrintable(it.key() + u':' + it.value().join(u',')));
        }

        // The tray's Shut Down… is held back exactly when Force Stop is elsewhere.
        QStringList trayEntries;
        for (const MenuBarMenuItem &item : f.tray->vmActions(vm))
            if (item.kind == MenuBarMenuItem::Kind::button)
                trayEntries.append(busyEntry(item.title, item.enabled));
        QVERIFY2(trayEntries.contains(QStringLiteral("Shut Down:") + expected), qPrintable(trayEntries.join(u',')));

        if (busy == QLatin1String("suspend")) {
            f.service.engine.saveHold->resolve(std::monostate{});
            QVERIFY(f.service.under->driveUntil([&] { return running->isDone(); }, 3600));
        } else if (busy == QLatin1String("quit")) {
            f.registry.endQuitWork(vm->id());
        } else if (busy == QLatin1String("action")) {
            f.registry.endPowerAction(vm->id());
        } else if (busy == QLatin1String("gate")) {
            f.service.gate.release(vm->id());
        } else if (busy == QLatin1String("backup")) {
            f.registry.cancelBackup(vm->id());
            QVERIFY(f.service.under->driveUntil([&] { return backup->isDone(); }));
        }
    }

    // Cancel at the quit's failed-suspend question leaves the guest the quit asked to shut down
    // (Files, whose guest takes its time) shutting down by itself. Until it is down, every
    // window reads "Shutting Down…" with no countdown (nothing will power it off) and offers
    // Force Stop… alone: the sidebar row, the detail header, the tray and the display window,
    // and every menu. Once its guest is down, it reads stopped and Start is back.
    void calledOffStopReadsShuttingDownUntilDown()
    {
        BusyFixture f;
        auto files = f.runningVMInEveryWindow(QStringLiteral("Files"));
        auto broken = f.service.runningVM(QStringLiteral("Broken"));
        f.service.under->guestIgnoresShutdownRequests(files->id());
        f.service.engine.saveStateBlockers.insert(files->id(), QStringLiteral("a shared folder is attached"));
        f.service.engine.failingSaves.insert(broken->id(), QStringLiteral("Operation not permitted"));
        // What the quit's steps do to the windows, as the application wires them.
        VMActivityRegistry &registry = f.registry;
        const HalvaneAppDelegate::QuitProgress progress = [&registry](const QUuid &id, HalvaneAppDelegate::QuitStep step,
                                                                     const QDateTime &forcedAt) {
            switch (step) {
            case HalvaneAppDelegate::QuitStep::waiting:
                registry.noteQuitWork(id, std::nullopt, true);
                break;
            case HalvaneAppDelegate::QuitStep::suspending:
                registry.noteQuitWork(id, std::nullopt);
                break;
            case HalvaneAppDelegate::QuitStep::stopping:
                registry.noteQuitWork(id, forcedAt);
                break;
            case HalvaneAppDelegate::QuitStep::released:
                registry.endQuitWork(id);
                break;
            }
        };
        bool asked = false;
        const HalvaneAppDelegate::FailedSuspendQuestion ask =
            [&asked](HalvaneAppDelegate::FailedSuspend, AsyncStream<HalvaneAppDelegate::FailedSuspend>) {
                asked = true;
                return busyCancelAnswer();
            };
        Task<HalvaneAppDelegate::SuspendAllResult> quitting =
            HalvaneAppDelegate::suspendAll(*f.service.service, progress, ask);
        QVERIFY(f.service.under->driveUntil([&] { return quitting.isDone(); }));
        QVERIFY(asked);
        QVERIFY(quitting.result().cancelled);
        const QDateTime cancelled = f.service.under->clock().now();
        // A second past the Cancel, and again long after the quit's 30 seconds: the same.
        for (const qint64 after : {qint64(1000), qint64(90000)}) {
            QVERIFY(f.service.under->driveUntil([&] { return cancelled.msecsTo(f.service.under->clock().now()) >= after; },
                                                100000));
            f.settle();
            const QString when = QStringLiteral("%1 ms after Cancel").arg(after);
            QCOMPARE(files->status(), VMStatus::running);
            QVERIFY2(!f.registry.isBusy(files->id(), &f.service.gate), qPrintable(when));
            QVERIFY(f.registry.isShuttingDownByItself(files->id()));
            QVERIFY(!f.registry.gracefulStopForcedAt(files->id()));
            QCOMPARE(f.rowBadge(*files), QStringLiteral("Shutting Down\u2026"));
            QCOMPARE(f.detail->hero()->badge()->text(), QStringLiteral("Shutting Down\u2026"));
            QCOMPARE(f.detail->hero()->badge()->toolTip(),
                     QStringLiteral("The guest was asked to shut down and finishes by itself; Halvane does not power "
                                    "it off. Force Stop powers it off now."));
            auto *displayLine = f.display->findChild<QLabel *>(QStringLiteral("stopWait"));
            QVERIFY(displayLine && !displayLine->isHidden());
            QCOMPARE(displayLine->text(),
                     QStringLiteral("Shutting down\u2026 The guest finishes by itself; Halvane does not power it off."));
            QString trayTitle;
            for (const MenuBarMenuItem &item : f.tray->items())
                if (item.vmID == files->id())
                    trayTitle = item.title;
            QCOMPARE(trayTitle, QStringLiteral("Files \u2014 Shutting Down\u2026"));
            QStringList trayEntries;
            for (const MenuBarMenuItem &item : f.tray->vmActions(files))
                if (item.kind == MenuBarMenuItem::Kind::button)
                    trayEntries.append(busyEntry(item.title, item.enabled));
            QVERIFY2(trayEntries.contains(QStringLiteral("Pause:off")) && trayEntries.contains(QStringLiteral("Shut Down:off")),
                     qPrintable(trayEntries.join(u',')));

            const QHash<QString, QStringList> menus = f.powerMenus(files);
            QCOMPARE(menus.size(), 5);
            for (auto it = menus.cbegin(); it != menus.cend(); ++it) {
                QStringList power;
                for (const QString &entry : it.value()) {
                    if (entry.startsWith(QStringLiteral("Force Stop:")) || entry.startsWith(QStringLiteral("Pause:"))
                        || entry.startsWith(QStringLiteral("Restart:")) || entry.startsWith(QStringLiteral("Shut Down:"))
                        || entry.startsWith(QStringLiteral("Stop:")) || entry.startsWith(QStringLiteral("Suspend:")))
                        power.append(entry);
                }
                QVERIFY2(power.contains(QStringLiteral("Force Stop:on")),
                         qPrintable(when + u' ' + it.key() + u':' + it.value().join(u',')));
                for (const QString &entry : power)
                    QVERIFY2(entry == QLatin1String("Force Stop:on") || entry.endsWith(QStringLiteral(":off")),
                             qPrintable(when + u' ' + it.key() + u':' + it.value().join(u',')));
            }
        }
        QVERIFY(!f.service.service->lastStopWasForced(*files));

        // Down by itself: stopped everywhere, and startable again.
        f.service.under->guestPowersOff(files->id());
        QVERIFY(f.service.under->driveUntil([&] { return files->status() == VMStatus::stopped; }));
        QVERIFY(f.service.under->driveUntil([&] { return !f.registry.isShuttingDown(files->id()); }));
        f.settle();
        QCOMPARE(f.rowBadge(*files), QString());
        QCOMPARE(f.detail->hero()->badge()->text(), QStringLiteral("Stopped"));
        QVERIFY(f.display->findChild<QLabel *>(QStringLiteral("stopWait"))->isHidden());
        std::unique_ptr<QMenu> context(f.sidebar->buildContextMenu(files, nullptr));
        bool startOffered = false;
        for (QAction *action : context->actions())
            startOffered = startOffered || (action->text() == QStringLiteral("Start") && action->isEnabled());
        QVERIFY(startOffered);
        QVERIFY(!f.service.service->lastStopWasForced(*files));
        f.service.under->drive(f.service.service->stopVM(broken, true));
    }

    // suspend_vm on a VM whose state QEMU cannot save (a shared folder is attached) is refused
    // before anything shows the VM as suspending or busy: every state the header's and the
    // sidebar's view models publish during the call, and the operation gate's, is recorded.
    // The same holds for the header's own Suspend.
    void refusedSuspendNeverShowsSuspending_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("automation suspend_vm") << "suspend_vm";
        QTest::newRow("the detail header's Suspend") << "header";
    }

    void refusedSuspendNeverShowsSuspending()
    {
        QFETCH(QString, road);
        BusyFixture f;
        auto vm = f.runningVMInEveryWindow(QStringLiteral("Alpha"));
        f.service.engine.saveStateBlockers.insert(vm->id(), QStringLiteral("A shared folder is attached"));

        QStringList seen;
        auto record = [&] {
            const QUuid id = vm->id();
            if (f.registry.isSuspending(id) || f.detail->viewModel().isSuspending() || f.sidebar->viewModel().isSuspending(*vm))
                seen.append(QStringLiteral("suspending"));
            if (f.detail->viewModel().isPerformingPowerAction() || f.sidebar->viewModel().isPerformingAction(*vm)
                || f.service.gate.isBusy(id))
                seen.append(QStringLiteral("busy"));
            if (vm->status() != VMStatus::running)
                seen.append(displayName(vm->status()));
            if (f.detail->hero()->badge()->text() != QStringLiteral("Running"))
                seen.append(QStringLiteral("badge ") + f.detail->hero()->badge()->text());
            if (!f.rowBadge(*vm).isEmpty())
                seen.append(QStringLiteral("row ") + f.rowBadge(*vm));
        };
        QObject::connect(&f.registry, &VMActivityRegistry::changed, &f.registry, record);
        QObject::connect(&f.service.powerProgress, &VMPowerProgress::changed, &f.registry, record);
        QObject::connect(&f.service.gate, &VMOperationGate::busyVMIDsChanged, &f.registry, record);
        QObject::connect(&f.detail->viewModel(), &VMDetailViewModel::aboutToChange, &f.registry, record);
        QObject::connect(&f.sidebar->viewModel(), &VMSidebarViewModel::aboutToChange, &f.registry, record);
        QObject::connect(vm.get(), &VMRecord::changed, &f.registry, record);

        QString refusal;
        if (road == QLatin1String("suspend_vm")) {
            test::AutomationSnapshotServiceFake snapshots;
            MCPRequestHandler::Dependencies h;
            h.vmService = f.service.service.get();
            h.snapshotService = &snapshots;
            h.modelContext = &f.service.context();
            h.tokenProvider = [] { return std::optional<QString>(QStringLiteral("token")); };
            h.settingsService = &f.service.settings;
            MCPRequestHandler handler(std::move(h));
            Task<JsonObject> call = handler.callTool(QStringLiteral("suspend_vm"), JsonObject{{QStringLiteral("vm"), JsonValue("Alpha")}});
            // Widgets redraw between the engine's steps, as the application's event loop does.
            QVERIFY(f.service.under->driveUntil([&] {
                f.settle();
                record();
                return call.isDone();
            }));
            const JsonObject answer = f.service.under->drive(call);
            refusal = QString::fromUtf8(writeJson(JsonValue(answer)));
        } else {
            Task<void> suspending = f.detail->viewModel().suspendVM();
            QVERIFY(f.service.under->driveUntil([&] {
                f.settle();
                record();
                return suspending.isDone();
            }));
            refusal = f.detail->viewModel().errorMessage().value_or(QString());
        }
        f.settle();
        record();
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(u',')));
        QVERIFY2(refusal.contains(QStringLiteral("A shared folder is attached. Shut it down instead.")),
                 qPrintable(refusal));
        QCOMPARE(vm->status(), VMStatus::running);
        QCOMPARE(f.service.engine.status(vm->id()), std::optional(VMStatus::running));
    }
};

HALVANE_TEST_MAIN(TestVMBusyState)
#include "tst_vmbusystate.moc"
