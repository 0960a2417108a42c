/*
 * Tests VMMenuCommands through table-driven Qt tests. A recorder builds VMCommandActions and
 * GuestDisplayActions whose callbacks append a name to a shared list. Each test publishes these
 * values with setVM and setDisplay and reads items(). It then either compares titles, enabled
 * flags and shortcuts, or triggers one entry and compares the recorded calls. The last two tests
 * build the item list first and then replace or clear the published values before triggering,
 * which pins down that entries act on the value current at trigger time.
 */
#include "support/TestSupport.h"
#include "viewmodels/VMMenuCommands.h"

#include <QSignalSpy>
#include <QTest>

using namespace halvane;

namespace {

// Records which of a value's actions ran.
struct MenuCommandsRecorder
{
    // Shared by every callback of every value this recorder builds, in trigger order. The lambdas
    // capture this, so the recorder must outlive any item that can still call them.
    QStringList calls;

    // Builds a value for status with every action wired to record its own name. selectTab records
    // "tab N" with the id it receives, so an id of 3 gives "tab 3". The name is fixed, so values
    // from two recorders differ only in where they record.
    VMCommandActions actions(VMStatus status, bool busy = false, bool canSelectTabs = true, bool byItself = false)
    {
        VMCommandActions value;
        value.name = QStringLiteral("Menu VM");
        value.status = status;
        value.isBusy = busy;
        value.isShuttingDownByItself = byItself;
        value.canSelectTabs = canSelectTabs;
        value.start = [this] { calls.append(QStringLiteral("start")); };
        value.stop = [this] { calls.append(QStringLiteral("stop")); };
        value.forceStop = [this] { calls.append(QStringLiteral("forceStop")); };
        value.restart = [this] { calls.append(QStringLiteral("restart")); };
        value.pause = [this] { calls.append(QStringLiteral("pause")); };
        value.resume = [this] { calls.append(QStringLiteral("resume")); };
        value.showDisplay = [this] { calls.append(QStringLiteral("showDisplay")); };
        value.selectTab = [this](int id) { calls.append(QStringLiteral("tab %1").arg(id)); };
        return value;
    }

    // Pairs the connected flag with a Ctrl+Alt+Delete action that records "cad". The brace order
    // follows the aggregate's member order.
    GuestDisplayActions display(bool connected)
    {
        return {connected, [this] { calls.append(QStringLiteral("cad")); }};
    }
};

// Returns the first action entry with that title, skipping separators, or null when none matches.
// The pointer points into items, so it is only valid while that list lives.
const VMMenuItem *menuItemTitled(const QList<VMMenuItem> &items, const QString &title)
{
    for (const VMMenuItem &item : items) {
        if (item.kind == VMMenuItem::Kind::action && item.title == title)
            return &item;
    }
    return nullptr;
}

} // namespace

class TestVMMenuCommands : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void enabledItems_data()
    {
        // "none": no VM value published; "/by itself": its guest shuts down by itself
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("canSelectTabs");
        QTest::addColumn<QString>("display"); // "none", "connected", "disconnected"
        QTest::addColumn<QString>("firstTitle");
        // The enabled entries in menu order, "tabs" standing for all five tab entries.
        QTest::addColumn<QStringList>("enabled");

        const QString tabs = QStringLiteral("tabs");
        const QString cad = QStringLiteral("Send Ctrl+Alt+Delete");
        // With no VM published and tabs not selectable, only the display's entry can be enabled,
        // and only when its display is connected.
        QTest::newRow("no VM, no display") << "none" << false << false << "none" << "Start" << QStringList{};
        QTest::newRow("no VM, connected display")
            << "none" << false << false << "connected" << "Start" << QStringList{cad};
        QTest::newRow("stopped") << "stopped" << false << true << "none" << "Start" << QStringList{"Start", tabs};
        QTest::newRow("stopped, busy") << "stopped" << true << true << "none" << "Start" << QStringList{tabs};
        QTest::newRow("starting")
            << "starting" << false << true << "none" << "Start" << QStringList{"Force Stop…", tabs};
        QTest::newRow("starting, busy") << "starting" << true << true << "none" << "Start" << QStringList{tabs};
        QTest::newRow("running")
            << "running" << false << true << "none" << "Start"
            << QStringList{"Show Display", "Pause", "Restart…", "Shut Down…", "Force Stop…", tabs};
        // A busy VM's Force Stop is held back, as in every other menu.
        QTest::newRow("running, busy")
            << "running" << true << true << "none" << "Start" << QStringList{"Show Display", tabs};
        QTest::newRow("paused")
            << "paused" << false << true << "none" << "Resume"
            << QStringList{"Resume", "Show Display", "Restart…", "Shut Down…", "Force Stop…", tabs};
        QTest::newRow("paused, busy")
            << "paused" << true << true << "none" << "Resume" << QStringList{"Show Display", tabs};
        // An error status enables the same entries as a stopped one.
        QTest::newRow("error") << "error" << false << true << "none" << "Start" << QStringList{"Start", tabs};
        // Its stop was called off and nothing will power it off: Force Stop… alone.
        QTest::newRow("running, shutting down by itself")
            << "running/by itself" << false << true << "none" << "Start"
            << QStringList{"Show Display", "Force Stop…", tabs};
        QTest::newRow("paused, shutting down by itself")
            << "paused/by itself" << false << true << "none" << "Resume"
            << QStringList{"Show Display", "Force Stop…", tabs};
        QTest::newRow("shutting down by itself, busy")
            << "running/by itself" << true << true << "none" << "Start" << QStringList{"Show Display", tabs};
        // The by-itself marker changes nothing once the VM is stopped: Start stays enabled.
        QTest::newRow("stopped, its guest down") << "stopped/by itself" << false << true << "none" << "Start"
                                                 << QStringList{"Start", tabs};
        // With canSelectTabs false, all five tab entries are disabled while the VM entries match
        // the plain running row, and the Ctrl+Alt+Delete entry follows the display's connected
        // flag.
        QTest::newRow("display window, connected")
            << "running" << false << false << "connected" << "Start"
            << QStringList{"Show Display", "Pause", "Restart…", "Shut Down…", "Force Stop…", cad};
        QTest::newRow("display window, not yet connected")
            << "running" << false << false << "disconnected" << "Start"
            << QStringList{"Show Display", "Pause", "Restart…", "Shut Down…", "Force Stop…"};
    }

    void enabledItems()
    {
        QFETCH(QString, status);
        QFETCH(bool, busy);
        QFETCH(bool, canSelectTabs);
        QFETCH(QString, display);
        QFETCH(QString, firstTitle);
        QFETCH(QStringList, enabled);

        MenuCommandsRecorder recorder;
        VMMenuCommands commands;
        // A status such as "running/by itself" splits into the status name and a marker, and any
        // second part sets byItself. "none" publishes no VM at all.
        const QStringList parts = status.split(u'/');
        if (status != QLatin1String("none"))
            commands.setVM(recorder.actions(*vmStatusFromString(parts.first()), busy, canSelectTabs, parts.size() > 1));
        if (display != QLatin1String("none"))
            commands.setDisplay(recorder.display(display == QLatin1String("connected")));

        const QList<VMMenuItem> items = commands.items();
        QStringList titles;
        QStringList seen;
        for (const VMMenuItem &item : items) {
            // Separators show as "-" so the whole layout, including where separators fall, is
            // compared in one go.
            titles.append(item.kind == VMMenuItem::Kind::separator ? QStringLiteral("-") : item.title);
            if (item.kind == VMMenuItem::Kind::action && item.isEnabled)
                seen.append(item.title);
        }
        // The layout is the same in every row. Only the first title changes, and it reads Resume
        // only in the paused rows.
        QCOMPARE(titles, (QStringList{firstTitle, "Show Display", "-", "Pause", "Restart…", "Shut Down…",
                                      "Force Stop…", "-", "Send Ctrl+Alt+Delete", "-", "Overview", "Display",
                                      "Shared Folders", "Snapshots", "Logs"}));
        QStringList expected;
        // Expands the "tabs" placeholder into the five tab titles in menu order, so seen must
        // match both membership and order.
        for (const QString &entry : enabled) {
            if (entry == QLatin1String("tabs"))
                expected << "Overview" << "Display" << "Shared Folders" << "Snapshots" << "Logs";
            else
                expected << entry;
        }
        QCOMPARE(seen, expected);
    }

    void shortcuts()
    {
        VMMenuCommands commands;
        QStringList shortcuts;
        // Nothing is published, so this checks the default layout. Separators are skipped, leaving
        // twelve action entries whose shortcuts are compared in menu order, where an empty string
        // means no shortcut.
        for (const VMMenuItem &item : commands.items()) {
            if (item.kind == VMMenuItem::Kind::action)
                shortcuts.append(item.shortcut);
        }
        // The Super key belongs to the desktop: no entry uses it.
        QCOMPARE(shortcuts, (QStringList{"Ctrl+Alt+R", "Ctrl+Shift+D", "", "", "Ctrl+Alt+Q", "",
                                         "Ctrl+Alt+End", "Ctrl+1", "Ctrl+2", "Ctrl+3", "Ctrl+4", "Ctrl+5"}));
    }

    void choices_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("call");
        QTest::newRow("Start") << "stopped" << "Start" << "start";
        QTest::newRow("Resume") << "paused" << "Resume" << "resume";
        // A suspended VM is stopped with its state saved: its start resumes it.
        QTest::newRow("Resume of a suspended VM") << "stopped:saved" << "Resume" << "start";
        QTest::newRow("Show Display") << "running" << "Show Display" << "showDisplay";
        QTest::newRow("Pause") << "running" << "Pause" << "pause";
        QTest::newRow("Restart") << "running" << "Restart…" << "restart";
        QTest::newRow("Shut Down") << "running" << "Shut Down…" << "stop";
        QTest::newRow("Force Stop") << "starting" << "Force Stop…" << "forceStop";
        // Tab entries pass a fixed id to selectTab, as the expected calls record: Snapshots gives
        // 4, Logs gives 3 and Display gives 1.
        QTest::newRow("fourth tab, Meta+4") << "running" << "Snapshots" << "tab 4";
        QTest::newRow("fifth tab, Meta+5") << "running" << "Logs" << "tab 3";
        QTest::newRow("second tab") << "running" << "Display" << "tab 1";
    }

    void choices()
    {
        QFETCH(QString, status);
        QFETCH(QString, title);
        QFETCH(QString, call);
        MenuCommandsRecorder recorder;
        VMMenuCommands commands;
        const QStringList parts = status.split(u':');
        // Only the status part is parsed. hasSuspendedState is set afterwards from the "saved"
        // marker, so on a stopped VM that flag alone decides the Resume title and the start call.
        VMCommandActions actions = recorder.actions(*vmStatusFromString(parts.constFirst()));
        actions.hasSuspendedState = parts.contains(QStringLiteral("saved"));
        commands.setVM(actions);
        const QList<VMMenuItem> items = commands.items();
        const VMMenuItem *item = menuItemTitled(items, title);
        // Stops the row here if the title is missing, before the null pointer could be
        // dereferenced.
        QVERIFY(item);
        item->trigger();
        // Exactly one call must be recorded, so a trigger that fired two actions would fail.
        QCOMPARE(recorder.calls, QStringList{call});
    }

    // The Start/Resume entry keeps the choice of the status it was built from; every entry calls
    // the value published at the moment of the choice.
    void choiceReadsTheCurrentValue()
    {
        MenuCommandsRecorder first;
        MenuCommandsRecorder second;
        VMMenuCommands commands;
        // Both values use the same name, so only the recorder a call lands in tells them apart.
        commands.setVM(first.actions(VMStatus::paused));
        const QList<VMMenuItem> builtWhilePaused = commands.items();
        commands.setVM(second.actions(VMStatus::stopped));
        // The entry was built as Resume from the paused value but calls resume on the stopped
        // value now published, so only second records it.
        menuItemTitled(builtWhilePaused, QStringLiteral("Resume"))->trigger();
        menuItemTitled(builtWhilePaused, QStringLiteral("Logs"))->trigger();
        // Nothing reaches the value that was replaced, even though the list was built from it.
        QCOMPARE(first.calls, QStringList{});
        QCOMPARE(second.calls, (QStringList{"resume", "tab 3"}));
    }

    void valueGoneAtChoiceDoesNothing()
    {
        MenuCommandsRecorder recorder;
        VMMenuCommands commands;
        commands.setVM(recorder.actions(VMStatus::running));
        commands.setDisplay(recorder.display(true));
        const QList<VMMenuItem> items = commands.items();
        QSignalSpy changed(&commands, &VMMenuCommands::changed);
        // Clearing each value emits changed once, which gives the expected count of 2.
        commands.setVM(std::nullopt);
        commands.setDisplay(std::nullopt);
        QCOMPARE(changed.count(), 2);
        for (const VMMenuItem &item : items) {
            // Separators may carry no trigger, so only the set ones are called. With nothing
            // published, every trigger must do nothing.
            if (item.trigger)
                item.trigger();
        }
        QCOMPARE(recorder.calls, QStringList{});
    }
};

// Expands to the test's entry point, and the moc include that follows supplies the Q_OBJECT code
// for this class.
HALVANE_TEST_MAIN(TestVMMenuCommands)
#include "tst_vmmenucommands.moc"
