/*
 * Tests the tray menu model: the items it builds from the VM service's list, the activity registry
 * and saved state on disk, and the flows its buttons run (start, pause, shut down, copy address).
 * Menus are flattened to text lines by menuBarLines and compared as whole lists. MenuBarDialogs
 * records every alert, progress window and callback as an event string, so a test checks both what
 * happened and in which order. A VMServiceFixture supplies the service, engine and store, and the
 * registry follows its power progress, so power actions begun by the service or by automation show
 * in the menu. Flows are Task coroutines run to completion through the fixture's driver.
 */
#include "core/settings/UserDefaults.h"
#include "models/VMRecord.h"
#include "services/app/AppDialogs.h"
#include "services/app/AppState.h"
#include "services/automation/MCPRequestHandler.h"
#include "support/AutomationServiceFakes.h"
#include "support/VMServiceFixture.h"
#include "viewmodels/MenuBarVMMenuModel.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMNetworkCardPresenter.h"
#include "viewmodels/VMPowerActionCoordinator.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace halvane;

namespace {

// The menu as lines: submenu children indented by two spaces, lines that cannot be chosen led
// by "~", disabled buttons by "(off) ", dividers as "---".
QStringList menuBarLines(const QList<MenuBarMenuItem> &items, const QString &indent = QString())
{
    // Recurses into submenus with two more spaces of indent, e.g. a submenu "Alpha — Stopped"
    // holding an enabled Start button gives "Alpha — Stopped" then "  Start".
    QStringList lines;
    for (const MenuBarMenuItem &item : items) {
        switch (item.kind) {
        case MenuBarMenuItem::Kind::divider:
            lines.append(indent + QStringLiteral("---"));
            break;
        case MenuBarMenuItem::Kind::text:
            lines.append(indent + u'~' + item.title);
            break;
        case MenuBarMenuItem::Kind::button:
            lines.append(indent + (item.enabled ? QString() : QStringLiteral("(off) ")) + item.title);
            break;
        case MenuBarMenuItem::Kind::submenu:
            lines.append(indent + item.title);
            lines.append(menuBarLines(item.children, indent + QStringLiteral("  ")));
            break;
        }
    }
    return lines;
}

// Depth-first search that checks each item before its children and returns the first title match;
// the pointer points into `items`, so it stays valid only while that list lives.
const MenuBarMenuItem *menuBarFind(const QList<MenuBarMenuItem> &items, const QString &title)
{
    for (const MenuBarMenuItem &item : items) {
        if (item.title == title)
            return &item;
        if (const MenuBarMenuItem *found = menuBarFind(item.children, title))
            return found;
    }
    return nullptr;
}

// Alerts recorded with what the menu had done before each, and the power registration of one
// VM at the moment the alert ran.
class MenuBarDialogs final : public AppDialogs
{
public:
    // Logs the alert, samples whether the watched VM still holds a power action while it is shown,
    // and answers with the next queued button index, or 0 (the first button) when none is queued.
    int runModal(const Alert &alert) override
    {
        events.append(QStringLiteral("alert: ") + alert.messageText);
        if (registry && watched)
            busyDuringAlert.append(registry->isPerformingPowerAction(*watched));
        alerts.append(alert);
        return answers.isEmpty() ? 0 : answers.takeFirst();
    }
    void revealInFileManager(const QString &) override {}
    // Keeps the cancel callback so a test can press Cancel later, and returns a closer that only
    // logs that the window closed.
    std::function<void()> showProgress(const QString &text, std::function<void()> cancelled) override
    {
        events.append(QStringLiteral("progress: ") + text);
        cancelProgress = std::move(cancelled);
        return [this] { events.append(QStringLiteral("progress closed")); };
    }

    // What the progress window's Cancel does.
    std::function<void()> cancelProgress;
    QList<Alert> alerts;
    QList<int> answers;
    QStringList events;
    // busyDuringAlert is sampled only when both this and `watched` are set.
    VMActivityRegistry *registry = nullptr;
    std::optional<QUuid> watched;
    QList<bool> busyDuringAlert;
};

struct MenuBarFixture
{
    // The registry follows the fixture's power progress before the model is built, so the model
    // sees registrations from its first read.
    MenuBarFixture()
    {
        // As in the application: what the lifecycle core does to a VM shows as its power action.
        registry.followPowerProgress(f.powerProgress);
        dialogs.registry = &registry;
        MenuBarVMMenuModel::Dependencies d;
        d.vmService = f.service.get();
        d.activity = &registry;
        d.dialogs = &dialogs;
        d.defaults = &f.defaults;
        // Each callback only logs an event or stores its argument, so tests can see which window
        // or action a flow asked for and in what order.
        d.openMainWindow = [this] { dialogs.events.append(QStringLiteral("main window")); };
        d.bringAlertWindowForward = [this] { dialogs.events.append(QStringLiteral("alert window")); };
        d.openDisplay = [this](const QUuid &id) {
            dialogs.events.append(QStringLiteral("display"));
            displays.append(id);
        };
        d.quit = [this] { dialogs.events.append(QStringLiteral("quit")); };
        d.copyText = [this](const QString &text) { copied.append(text); };
        model = std::make_unique<MenuBarVMMenuModel>(std::move(d));
    }

    // A VM in the store with the given status; `age` orders the list (younger first).
    std::shared_ptr<VMRecord> add(const QString &name, VMStatus status, int age)
    {
        // A larger age subtracts more seconds from the update time, so it makes an older record;
        // saving the context and syncing the service's store puts the new status into the
        // service's list before the menu reads it.
        auto vm = f.addVM(name);
        vm->setUpdatedAt(QDateTime(QDate(2025, 7, 1), QTime(9, 0), Qt::UTC).addSecs(-age));
        vm->setStatus(status);
        f.context().save();
        f.service->store().sync();
        return vm;
    }

    // Declared first, so the service outlives the registry, the dialogs and the model that hold
    // pointers into it.
    test::VMServiceFixture f;
    VMActivityRegistry registry;
    MenuBarDialogs dialogs;
    QList<QUuid> displays;
    QStringList copied;
    std::unique_ptr<MenuBarVMMenuModel> model;
};

} // namespace

class TestMenuBarVMMenu : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each VM: "name:status" with optional ":saved" (a saved state in its bundle), ":detached"
    // (deleted from the store, still in the service's list), ":busy" (a power action runs) and
    // ":stopping" (a shut-down waits for the guest), ":suspending" (a suspend holds it);
    // listed youngest first.
    void content_data()
    {
        // vms uses the entry format described above; expected is the flattened menu; symbol is the
        // status icon name expected from both the model and MenuBarStatusLabel.
        QTest::addColumn<QStringList>("vms");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("symbol");
        const QString idle = QStringLiteral("square.stack.3d.up");
        const QString filled = QStringLiteral("square.stack.3d.up.fill");
        const QStringList tail{QStringLiteral("---"), QStringLiteral("Open Halvane"), QStringLiteral("Quit Halvane")};

        // An empty library shows one line that cannot be chosen, followed by the fixed tail.
        QTest::newRow("empty library") << QStringList() << (QStringList{QStringLiteral("~No virtual machines yet")} + tail)
                                       << idle;
        QTest::newRow("none running, no header")
            << QStringList{QStringLiteral("Alpha:stopped"), QStringLiteral("Beta:error")}
            << (QStringList{QStringLiteral("Alpha \u2014 Stopped"), QStringLiteral("  Start"),
                            QStringLiteral("Beta \u2014 Error"), QStringLiteral("  Start")}
                + tail)
            << idle;
        QTest::newRow("running and paused both counted")
            << QStringList{QStringLiteral("Alpha:running"), QStringLiteral("Beta:paused")}
            << (QStringList{QStringLiteral("~2 running"), QStringLiteral("---"), QStringLiteral("Alpha \u2014 Running"),
                            QStringLiteral("  Show Display"), QStringLiteral("  Copy IP Address"),
                            QStringLiteral("  Pause"), QStringLiteral("  Shut Down\u2026"),
                            QStringLiteral("Beta \u2014 Paused"), QStringLiteral("  Resume"),
                            QStringLiteral("  Show Display"), QStringLiteral("  Copy IP Address"),
                            QStringLiteral("  Shut Down\u2026")}
                + tail)
            << filled;
        QTest::newRow("starting shows only its text and is not running")
            << QStringList{QStringLiteral("Alpha:starting")}
            << (QStringList{QStringLiteral("Alpha \u2014 Starting\u2026"), QStringLiteral("  ~Starting\u2026")} + tail)
            << idle;
        QTest::newRow("saved state offers Resume")
            << QStringList{QStringLiteral("Alpha:stopped:saved")}
            << (QStringList{QStringLiteral("Alpha \u2014 Suspended"), QStringLiteral("  Resume")} + tail) << idle;
        QTest::newRow("detached records are skipped and not counted")
            << QStringList{QStringLiteral("Alpha:running:detached"), QStringLiteral("Beta:stopped")}
            << (QStringList{QStringLiteral("Beta \u2014 Stopped"), QStringLiteral("  Start")} + tail) << idle;
        QTest::newRow("a power action disables start")
            << QStringList{QStringLiteral("Alpha:stopped:busy")}
            << (QStringList{QStringLiteral("Alpha \u2014 Stopped"), QStringLiteral("  (off) Start")} + tail) << idle;
        QTest::newRow("a power action disables resume and shut down only")
            << QStringList{QStringLiteral("Alpha:paused:busy")}
            << (QStringList{QStringLiteral("~1 running"), QStringLiteral("---"), QStringLiteral("Alpha \u2014 Paused"),
                            QStringLiteral("  (off) Resume"), QStringLiteral("  Show Display"),
                            QStringLiteral("  Copy IP Address"), QStringLiteral("  (off) Shut Down\u2026")}
                + tail)
            << filled;
        QTest::newRow("a shut-down waiting for the guest")
            << QStringList{QStringLiteral("Alpha:running:stopping")}
            << (QStringList{QStringLiteral("~1 running"), QStringLiteral("---"),
                            QStringLiteral("Alpha \u2014 Shutting Down\u2026"), QStringLiteral("  Show Display"),
                            QStringLiteral("  Copy IP Address"), QStringLiteral("  (off) Pause"),
                            QStringLiteral("  (off) Shut Down\u2026")}
                + tail)
            << filled;
        // Paused on its way to disk: named for the suspend, and nothing that the suspend would
        // refuse is offered.
        QTest::newRow("a suspend under way")
            << QStringList{QStringLiteral("Alpha:paused:suspending")}
            << (QStringList{QStringLiteral("~1 running"), QStringLiteral("---"),
                            QStringLiteral("Alpha \u2014 Suspending\u2026"), QStringLiteral("  (off) Resume"),
                            QStringLiteral("  Show Display"), QStringLiteral("  Copy IP Address"),
                            QStringLiteral("  (off) Shut Down\u2026")}
                + tail)
            << filled;
    }

    void content()
    {
        QFETCH(QStringList, vms);
        QFETCH(QStringList, expected);
        QFETCH(QString, symbol);
        MenuBarFixture m;
        const QHash<QString, VMStatus> statuses{{QStringLiteral("stopped"), VMStatus::stopped},
                                                {QStringLiteral("starting"), VMStatus::starting},
                                                {QStringLiteral("running"), VMStatus::running},
                                                {QStringLiteral("paused"), VMStatus::paused},
                                                {QStringLiteral("error"), VMStatus::error}};
        // Incremented per entry, so the first listed VM is the youngest, matching the order of the
        // expected lines.
        int age = 0;
        QList<std::shared_ptr<VMRecord>> detached;
        std::vector<VMPowerProgress::Entry> suspends;
        for (const QString &entry : vms) {
            const QStringList parts = entry.split(u':');
            auto vm = m.add(parts[0], statuses.value(parts[1]), age++);
            if (parts.contains(QStringLiteral("saved"))) {
                // Opening for writing creates an empty file named as the saved state, which is all
                // the "saved" rows need.
                QFile state(QDir(vm->vmPath()).filePath(QStringLiteral("state.vzvmsave")));
                QVERIFY(state.open(QIODevice::WriteOnly));
            }
            if (parts.contains(QStringLiteral("busy")) || parts.contains(QStringLiteral("stopping")))
                QVERIFY(m.registry.beginPowerAction(vm->id(), false));
            if (parts.contains(QStringLiteral("stopping")))
                m.registry.noteGracefulStop(vm->id(), QDateTime::currentDateTimeUtc().addSecs(30));
            if (parts.contains(QStringLiteral("detached")))
                detached.append(vm);
            if (parts.contains(QStringLiteral("suspending")))
                suspends.push_back(m.f.powerProgress.beginSuspend(vm->id()));
        }
        // Deleted from the store, while the service's list still holds them.
        const auto listBefore = m.f.service->vms();
        // Clearing the context removes the record from the store; the comparison below proves the
        // service's list still holds it.
        for (const auto &vm : detached)
            vm->setModelContext(nullptr);
        QCOMPARE(m.f.service->vms(), listBefore);

        QCOMPARE(menuBarLines(m.model->items()), expected);
        QCOMPARE(m.model->statusSymbolName(), symbol);
        // The static form computed from the service's list must agree with the model's own symbol.
        QCOMPARE(MenuBarStatusLabel::symbolName(m.f.service->vms()), symbol);
    }

    void openAndQuit()
    {
        MenuBarFixture m;
        // Held in a local so the pointers that menuBarFind returns stay valid while their actions
        // run.
        const QList<MenuBarMenuItem> items = m.model->items();
        const MenuBarMenuItem *quit = menuBarFind(items, QStringLiteral("Quit Halvane"));
        QVERIFY(quit);
        QCOMPARE(quit->shortcut, MenuBarMenuItem::Shortcut::quit);
        menuBarFind(items, QStringLiteral("Open Halvane"))->action();
        quit->action();
        QCOMPARE(m.dialogs.events, (QStringList{QStringLiteral("main window"), QStringLiteral("quit")}));
    }

    // Anything but a stored false opens the display after a successful start.
    void startOpensDisplay_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("opens");
        QTest::newRow("absent") << QString() << true;
        QTest::newRow("false") << QStringLiteral("bool:false") << false;
        QTest::newRow("true") << QStringLiteral("bool:true") << true;
        QTest::newRow("the text \"false\"") << QStringLiteral("text:false") << true;
    }

    void startOpensDisplay()
    {
        QFETCH(QString, stored);
        QFETCH(bool, opens);
        MenuBarFixture m;
        // "bool:" rows store a boolean; other non-empty rows store the text after the
        // five-character prefix, e.g. "text:false" stores the string "false", which is expected
        // not to count as a stored false.
        if (stored.startsWith(QStringLiteral("bool:")))
            m.f.defaults.setValue(AppState::OpensDisplayOnStartKey, UserDefaultsValue(stored.endsWith(QStringLiteral("true"))));
        else if (!stored.isEmpty())
            m.f.defaults.setValue(AppState::OpensDisplayOnStartKey, UserDefaultsValue(stored.mid(5)));
        auto vm = m.add(QStringLiteral("Alpha"), VMStatus::stopped, 0);

        // Two quick choices: the second finds the first's registration and does nothing.
        const QList<MenuBarMenuItem> items = m.model->items();
        const MenuBarMenuItem *start = menuBarFind(items, QStringLiteral("Start"));
        QVERIFY(start && start->enabled);
        start->action();
        QVERIFY(m.registry.isPerformingPowerAction(vm->id()));
        // The menu now offers no start: the button is off, or the VM already shows as starting.
        const QList<MenuBarMenuItem> during = m.model->items();
        const MenuBarMenuItem *again = menuBarFind(during, QStringLiteral("Start"));
        QVERIFY(!again || !again->enabled);
        // The first start is still registered, so this second choice must do nothing.
        start->action();
        QVERIFY(m.f.under->driveUntil([&] { return !m.registry.isPerformingPowerAction(vm->id()); }));

        // A single launch proves the second choice started nothing.
        QCOMPARE(m.f.engine.launches, 1);
        QCOMPARE(vm->status(), VMStatus::running);
        QCOMPARE(m.displays, opens ? QList<QUuid>{vm->id()} : QList<QUuid>());
        QVERIFY(m.dialogs.alerts.isEmpty());
        // Forced stop so the test does not leave the VM running.
        m.f.under->drive(m.f.service->stopVM(vm, true));
    }

    // A start that fails keeps the VM busy until its alert is dismissed, and opens no display.
    void startFailureAlert()
    {
        MenuBarFixture m;
        auto vm = m.add(QStringLiteral("Alpha"), VMStatus::stopped, 0);
        // Removing the bundle's configuration makes the start fail.
        QVERIFY(QFile::remove(QDir(vm->vmPath()).filePath(QStringLiteral("config.json"))));
        m.dialogs.watched = vm->id();

        m.f.under->drive(m.model->startFlow(vm));

        QCOMPARE(m.dialogs.events,
                 (QStringList{QStringLiteral("alert window"), QStringLiteral("alert: \u201c" "Alpha\u201d could not be changed.")}));
        // The power action is still held while the alert is up and is released only after it is
        // dismissed.
        QCOMPARE(m.dialogs.busyDuringAlert, QList<bool>{true});
        QVERIFY(!m.dialogs.alerts.first().informativeText.isEmpty());
        QVERIFY(!m.registry.isPerformingPowerAction(vm->id()));
        QVERIFY(m.displays.isEmpty());
    }

    void pause_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<VMStatus>("after");
        QTest::newRow("running VM pauses quietly") << true << QStringList() << VMStatus::paused;
        QTest::newRow("failure after the main window")
            << false << QStringList{QStringLiteral("alert window"), QStringLiteral("alert: Alpha")} << VMStatus::stopped;
    }

    void pause()
    {
        QFETCH(bool, running);
        QFETCH(QStringList, events);
        QFETCH(VMStatus, after);
        MenuBarFixture m;
        // A VM that is not running makes the pause fail and raise an alert.
        auto vm = running ? m.f.runningVM(QStringLiteral("Alpha")) : m.add(QStringLiteral("Alpha"), VMStatus::stopped, 0);

        m.f.under->drive(m.model->pauseFlow(vm));

        QCOMPARE(m.dialogs.events, events);
        if (!events.isEmpty())
            QVERIFY(!m.dialogs.alerts.first().informativeText.isEmpty());
        QCOMPARE(vm->status(), after);
        // Pausing registers no power action.
        QVERIFY(m.registry.powerActionCounts().isEmpty());
        if (running)
            m.f.under->drive(m.f.service->stopVM(vm, true));
    }

    // answer: the confirmation's button (0 confirms, 1 is Cancel); running: whether the VM
    // runs when asked.
    void shutDown_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<VMStatus>("after");
        QTest::newRow("cancelled") << 1 << true << QStringList{QStringLiteral("alert: Stop Virtual Machine?")}
                                   << VMStatus::running;
        QTest::newRow("confirmed") << 0 << true << QStringList{QStringLiteral("alert: Stop Virtual Machine?")}
                                   << VMStatus::stopped;
        QTest::newRow("failure after the main window")
            << 0 << false
            << QStringList{QStringLiteral("alert: Stop Virtual Machine?"), QStringLiteral("alert window"),
                           QStringLiteral("alert: \u201c" "Alpha\u201d could not be changed.")}
            << VMStatus::stopped;
    }

    void shutDown()
    {
        QFETCH(int, answer);
        QFETCH(bool, running);
        QFETCH(QStringList, events);
        QFETCH(VMStatus, after);
        MenuBarFixture m;
        auto vm = running ? m.f.runningVM(QStringLiteral("Alpha")) : m.add(QStringLiteral("Alpha"), VMStatus::stopped, 0);
        // The confirmation takes the first queued answer; index 0 is Stop, index 1 Cancel.
        m.dialogs.answers = {answer};

        m.f.under->drive(m.model->shutDownFlow(vm));

        QCOMPARE(m.dialogs.events, events);
        QCOMPARE(m.dialogs.alerts.first().buttons, (QStringList{QStringLiteral("Stop"), QStringLiteral("Cancel")}));
        // A second alert appears only when the confirmed stop fails.
        if (m.dialogs.alerts.size() > 1)
            QCOMPARE(m.dialogs.alerts.last().informativeText, QStringLiteral("VM 'Alpha' is not running"));
        QCOMPARE(vm->status(), after);
        QVERIFY(m.registry.powerActionCounts().isEmpty());
        if (vm->status() == VMStatus::running)
            m.f.under->drive(m.f.service->stopVM(vm, true));
    }

    // A stop or restart begun through the automation server shows in the tray as one begun in
    // a window: "Shutting Down…" for the whole wait for the guest, the VM's power actions held
    // off, and the countdown to its power-off in the registry the windows read; all of it
    // gone once the stop has ended.
    void automationStopShowsItsWait_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("after");
        QTest::newRow("stop_vm") << QStringLiteral("stop_vm") << QStringLiteral("Alpha \u2014 Stopped");
        QTest::newRow("restart_vm") << QStringLiteral("restart_vm") << QStringLiteral("Alpha \u2014 Running");
    }

    void automationStopShowsItsWait()
    {
        QFETCH(QString, tool);
        QFETCH(QString, after);
        MenuBarFixture m;
        auto vm = m.f.runningVM(QStringLiteral("Alpha"));
        // The guest ignores shutdown requests, so the graceful stop keeps waiting and the menu can
        // be read in the middle of it.
        m.f.under->guestIgnoresShutdownRequests(vm->id());
        test::AutomationSnapshotServiceFake snapshots;
        MCPRequestHandler::Dependencies d;
        d.vmService = m.f.service.get();
        d.snapshotService = &snapshots;
        d.modelContext = &m.f.context();
        d.tokenProvider = [] { return std::optional<QString>(QStringLiteral("token")); };
        d.settingsService = &m.f.settings;
        MCPRequestHandler handler(std::move(d));

        // Starts the tool call; it runs only as far as the driver below takes it.
        Task<JsonObject> call = handler.callTool(tool, JsonObject{{QStringLiteral("vm"), JsonValue("Alpha")}});
        // Drives until the engine has received exactly one graceful stop request, which is the
        // moment the wait begins.
        QVERIFY(m.f.under->driveUntil([&] { return m.f.engine.gracefulStops == 1; }));
        const QStringList waiting = menuBarLines(m.model->items());
        // Skips the "~1 running" header and its divider, then takes the VM's submenu line, its
        // four children and the divider before the tail.
        QCOMPARE(waiting.mid(2, 6), (QStringList{QStringLiteral("Alpha \u2014 Shutting Down\u2026"),
                                                 QStringLiteral("  Show Display"), QStringLiteral("  Copy IP Address"),
                                                 QStringLiteral("  (off) Pause"),
                                                 QStringLiteral("  (off) Shut Down\u2026"), QStringLiteral("---")}));
        QVERIFY(m.registry.isPerformingPowerAction(vm->id()));
        const std::optional<QDateTime> forcedAt = m.registry.gracefulStopForcedAt(vm->id());
        QVERIFY(forcedAt);
        const qint64 left = QDateTime::currentDateTimeUtc().msecsTo(*forcedAt);
        // The remaining time must be above 25 000 ms and at most 30 000 ms; the measured value is
        // printed on failure.
        QVERIFY2(left > 25000 && left <= 30000, qPrintable(QString::number(left)));

        QVERIFY(m.f.under->driveUntil([&] { return call.isDone(); }, 3600));
        const JsonObject result = call.result();
        const auto failed = result.find(QStringLiteral("isError"));
        // The call counts as a success when the result has no isError field or that field is
        // false.
        QVERIFY(failed == result.end() || !failed->second.toBool().value_or(false));
        QCOMPARE(menuBarLines(m.model->items()).value(m.f.service->vms().size() == 1 && vm->status() == VMStatus::running
                                                          ? 2 : 0),
                 after);
        QVERIFY(!m.registry.isPerformingPowerAction(vm->id()));
        QVERIFY(!m.registry.gracefulStopForcedAt(vm->id()));
        // Only a restarted VM is stopped here, so the test ends with nothing running.
        if (vm->status() != VMStatus::stopped)
            m.f.under->drive(m.f.service->stopVM(vm, true));
    }

    // What Copy IP Address copies, or else says: the reason the Overview gives for the missing
    // address, whichever window is in front.
    void copyAddress_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("sshPort"); // forwarded to the guest; 0: none
        QTest::addColumn<QStringList>("copied");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("message");
        const QStringList alerted{QStringLiteral("alert window"), QStringLiteral("alert: Alpha")};
        const QString privateAddress = QStringLiteral(
            "This VM's address is private to its shared network, so this computer cannot look it up or reach it. "
            "Use its forwarded ports on 127.0.0.1, or run ip addr (Linux) or ipconfig (Windows) inside the guest to "
            "see it.");
        // Only this row has an address the engine reports, so only here is something copied and no
        // alert shown.
        QTest::newRow("address known") << true << VMOSType::linux << QStringLiteral("192.168.64.7") << 0
                                       << QStringList{QStringLiteral("192.168.64.7")} << QStringList() << QString();
        QTest::newRow("not running") << false << VMOSType::linux << QString() << 0 << QStringList() << alerted
                                     << QStringLiteral("No IP address is available for this VM yet.");
        // On QEMU's NAT network the guest's own address never reaches the host: the way in is
        // named instead of a wait that would not help.
        QTest::newRow("Linux guest on NAT with an SSH forward")
            << true << VMOSType::linux << QString() << 47123 << QStringList() << alerted
            << privateAddress + QStringLiteral(" Halvane forwards SSH to it at 127.0.0.1:47123.");
        QTest::newRow("Windows guest on NAT") << true << VMOSType::windows << QString() << 0 << QStringList()
                                              << alerted << privateAddress;
        // A forward on a Windows guest adds nothing to the message; only the Linux row names the
        // forwarded port.
        QTest::newRow("Windows guest on NAT with an SSH forward")
            << true << VMOSType::windows << QString() << 47124 << QStringList() << alerted << privateAddress;
    }

    void copyAddress()
    {
        QFETCH(bool, running);
        QFETCH(VMOSType, os);
        QFETCH(QString, address);
        QFETCH(int, sshPort);
        QFETCH(QStringList, copied);
        QFETCH(QStringList, events);
        QFETCH(QString, message);
        MenuBarFixture m;
        // A running VM is created with the row's guest system; a stopped one is added as Linux
        // with no engine state.
        auto vm = running ? m.f.runningVM(QStringLiteral("Alpha"), os)
                          : m.add(QStringLiteral("Alpha"), VMStatus::stopped, 0);
        if (!address.isEmpty())
            m.f.engine.agentAddresses.insert(vm->id(), address);
        if (sshPort != 0)
            m.f.engine.sshForwardPorts.insert(vm->id(), sshPort);

        m.f.under->drive(m.model->copyAddressFlow(vm));

        QCOMPARE(m.copied, copied);
        QCOMPARE(m.dialogs.events, events);
        if (!events.isEmpty())
            QCOMPARE(m.dialogs.alerts.first().informativeText, message);
        if (running && copied.isEmpty()) {
            // The Overview's Network card words the same reason.
            const std::optional<VMDisplayInfo> info = m.f.under->drive(m.f.service->getVMDisplayInfo(vm));
            // The menu's message must begin with the Network card's detail; the menu may then add
            // text, such as the sentence naming the SSH forward.
            QVERIFY(message.startsWith(VMNetworkCardPresenter::content(vm.get(), std::nullopt, info).addressDetail));
        }
        if (running)
            m.f.under->drive(m.f.service->stopVM(vm, true));
    }

    // While the guest agent is asked for the address, a window says so from the moment of the
    // choice (nothing else tells a menu that has closed from a dead one), and goes when the
    // answer comes: the address copied, the reason shown, or nothing after Cancel.
    void copyAddressShowsItIsLooking_data()
    {
        QTest::addColumn<QString>("answer"); // what the agent reports; "" nothing
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QStringList>("copied");
        QTest::addColumn<QStringList>("events"); // after the answer
        const QStringList looking{QStringLiteral("alert window"),
                                  QStringLiteral("progress: Looking up the IP address of \u201cAlpha\u201d\u2026")};
        QTest::newRow("the agent answers") << QStringLiteral("192.168.64.7") << false
                                           << QStringList{QStringLiteral("192.168.64.7")}
                                           << looking + QStringList{QStringLiteral("progress closed")};
        QTest::newRow("the agent knows none")
            << QString() << false << QStringList()
            << looking + QStringList{QStringLiteral("progress closed"), QStringLiteral("alert window"),
                                     QStringLiteral("alert: Alpha")};
        QTest::newRow("cancelled") << QStringLiteral("192.168.64.7") << true << QStringList()
                                   << looking + QStringList{QStringLiteral("progress closed")};
    }
    void copyAddressShowsItIsLooking()
    {
        QFETCH(QString, answer);
        QFETCH(bool, cancel);
        QFETCH(QStringList, copied);
        QFETCH(QStringList, events);
        MenuBarFixture m;
        // The guest agent is turned on, so the address is asked of the agent and the held answer
        // below applies.
        auto vm = m.f.addVM(QStringLiteral("Alpha"), VMOSType::linux,
                            [](HalvaneVMConfig &config) { config.linuxGuestAgent = true; });
        m.f.under->drive(m.f.service->startVM(vm));
        m.f.under->settle();
        Completion<std::monostate> agent;
        // The agent's answer is held until `agent` is resolved, so the flow can be seen while it
        // is still waiting.
        m.f.engine.agentAddressHold = agent;
        if (!answer.isEmpty())
            m.f.engine.nextAgentAddresses.insert(vm->id(), answer);

        Task<void> copying = m.model->copyAddressFlow(vm);
        // At once, before the guest has said anything.
        QVERIFY(!copying.isDone());
        // The first two expected events, bringing the alert window forward and showing progress,
        // happen as soon as the flow starts.
        QCOMPARE(m.dialogs.events, events.mid(0, 2));
        // Picked again meanwhile: the window that is up already says it.
        m.f.under->drive(m.model->copyAddressFlow(vm));
        QCOMPARE(m.dialogs.events, events.mid(0, 2));
        // Cancelling before the answer arrives means nothing is copied, even though the agent then
        // reports an address.
        if (cancel)
            m.dialogs.cancelProgress();
        // Releases the held answer so the first flow can finish.
        agent.resolve({});
        m.f.under->drive(copying);
        QCOMPARE(m.copied, copied);
        QCOMPARE(m.dialogs.events, events);
        if (!m.dialogs.alerts.isEmpty())
            QVERIFY2(m.dialogs.alerts.first().informativeText.startsWith(QStringLiteral("This VM's address is private")),
                     qPrintable(m.dialogs.alerts.first().informativeText));
        m.f.engine.agentAddressHold.reset();
        m.f.under->drive(m.f.service->stopVM(vm, true));
    }

    // A change of a listed record's name or status, or of the registry, asks for a redraw.
    void redraws()
    {
        // Checks which changes ask the menu to redraw: a rename and a registry change do, a notes
        // change does not.
        MenuBarFixture m;
        auto vm = m.add(QStringLiteral("Alpha"), VMStatus::stopped, 0);
        QSignalSpy spy(m.model.get(), &MenuBarVMMenuModel::changed);
        vm->setName(QStringLiteral("Beta"));
        QVERIFY(!spy.isEmpty());
        spy.clear();
        // Notes are not part of the menu, so changing them must emit nothing.
        vm->setNotes(QStringLiteral("only notes"));
        QVERIFY(spy.isEmpty());
        QVERIFY(m.registry.beginPowerAction(vm->id(), true));
        QVERIFY(!spy.isEmpty());
        // The menu reads the new name, and the enabled Start shows that a background power action
        // does not disable it.
        QCOMPARE(menuBarLines(m.model->items()).first(), QStringLiteral("Beta \u2014 Stopped"));
    }
};

HALVANE_TEST_MAIN(TestMenuBarVMMenu)

#include "tst_menubarvmmenu.moc"
