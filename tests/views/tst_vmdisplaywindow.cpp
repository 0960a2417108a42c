// A VM's display window over a real VM service and the simulated machine's engine: the
// placeholder without a VM, the display coming and going with the run, the power menu
// following the record, and the remembered frame.

#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/host/HostSystem.h"
#include "core/json/JsonWriter.h"
#include "engine/VMBundle.h"
#include "models/WindowsSetupRequest.h"
#include "engine/FirmwareBootReport.h"
#include "services/app/AppDialogs.h"
#include "support/EngineDecorator.h"
#include "support/QemuPeers.h"
#include "support/ScreenFit.h"
#include "support/VMServiceFixture.h"
#include "views/components/FirmwareBootNoticeView.h"
#include "views/components/WindowPlacement.h"
#include "views/vmdisplay/USBPassthroughButton.h"
#include "views/vmdisplay/VMDisplayView.h"
#include "views/vmdisplay/VMDisplayWindow.h"
#include "views/vmdisplay/VNCDisplayView.h"
#include "viewmodels/VMActivityRegistry.h"

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QMenuBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace halvane;

namespace {

// Counts how often the window asks for a display.
class DisplayWindowEngine final : public test::EngineDecorator
{
public:
    using EngineDecorator::EngineDecorator;
    // Counts every call to displayHandle, scripted or forwarded; the tests compare counts taken
    // before and after a wait to bound how often the window polls.
    int displayQueries = 0;
    QList<qint64> queryTimes; // ms since `started`
    // Invalid until a test calls start(); until then each query is logged at 0 ms, so only queries
    // made after start() carry real offsets.
    QElapsedTimer started;
    // When set, the window gets this handle and statuses from `statuses` in place of the
    // engine's own.
    std::optional<GuestDisplayHandle> scriptedHandle;
    // Not owned: each test keeps the broadcaster on its stack and declares it before the window,
    // so it is destroyed after the window.
    StreamBroadcaster<VMStatus> *statuses = nullptr;

    // Logs the query, then returns the scripted handle if one is set, else the wrapped engine's
    // answer. Resetting scriptedHandle mid-test therefore switches the window back to the engine's
    // own answer for the same id.
    std::optional<GuestDisplayHandle> displayHandle(const QUuid &id) override
    {
        ++displayQueries;
        // Each offset is in milliseconds from `started`. The firmware-free error test reads the
        // first offset to prove the window waited before asking again.
        queryTimes << (started.isValid() ? started.elapsed() : 0);
        if (scriptedHandle)
            return scriptedHandle;
        return EngineDecorator::displayHandle(id);
    }
    // Each call makes a fresh subscription when a broadcaster is set, so every re-subscription by
    // the window reaches the same scripted source; otherwise the wrapped engine's stream is used.
    std::optional<AsyncStream<VMStatus>> statusUpdates(const QUuid &id) override
    {
        if (statuses)
            return statuses->subscribe();
        return EngineDecorator::statusUpdates(id);
    }
};

// Stands in for the app's modal dialogs. Every alert is recorded and answered with `answer`; the
// default -1 is the answer the declined shut-down test relies on to leave the VM running.
class DisplayWindowDialogs final : public AppDialogs
{
public:
    QList<Alert> alerts;
    int answer = -1;
    int runModal(const Alert &alert) override
    {
        alerts << alert;
        return answer;
    }
    // Does nothing, so no test ever opens a real file manager.
    void revealInFileManager(const QString &) override {}
};

// Member order matters: `service` is declared first, so its engine exists before `engine` wraps
// it. Windows are always built after the fixture, so they are destroyed before it.
struct DisplayWindowFixture
{
    test::VMServiceFixture service;
    DisplayWindowEngine engine{service.engine};
    DisplayWindowDialogs dialogs;
    // Receives, in order, every tab the window asks the Settings window to open.
    QList<AppState::SettingsTab> settingsTabs;

    // Builds a new Dependencies on each call, with pointers to this fixture's members. The
    // screenshot test takes a copy and replaces chooseSaveFile before building its window.
    VMDisplayWindow::Dependencies dependencies()
    {
        VMDisplayWindow::Dependencies d;
        d.vmService = service.service.get();
        d.engine = &engine;
        d.defaults = &service.defaults;
        d.dialogs = &dialogs;
        // Captures `this`, so the fixture must outlive any window built from these dependencies.
        d.openSettingsTab = [this](AppState::SettingsTab tab) { settingsTabs.append(tab); };
        return d;
    }
};

// The power menu as "title:enabled" entries, separators as "-".
QStringList displayWindowPowerEntries(const VMDisplayWindow &window)
{
    QStringList entries;
    // Walks the menu's actions in display order, so the resulting list also checks the order of
    // entries and separators.
    for (const QAction *action : window.powerMenu()->actions()) {
        if (action->isSeparator())
            entries << QStringLiteral("-");
        else
            entries << action->text() + (action->isEnabled() ? QStringLiteral(":on") : QStringLiteral(":off"));
    }
    // Example: a stopped VM gives "Start:on", "-", "Restart…:off", "Shut Down…:off", "Force
    // Stop…:off".
    return entries;
}

// Where the toolbar's runs find the display of the QEMU their parent started.
constexpr char toolbarDisplaySocketVariable[] = "HALVANE_TEST_TOOLBAR_DISPLAY";

} // namespace

// Most tests build a DisplayWindowFixture, add a VM record, and construct a VMDisplayWindow with
// its dependencies. They then drive the run either through the real service and simulated engine,
// or through a scripted handle and status broadcaster.
class TestVMDisplayWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A new display window opens inside the screen, its stopped state readable, on each screen
    // people have.
    void fitsEveryScreen()
    {
        // Inside a child run, the parent entry skips; the child runs only the single-screen
        // variant below.
        if (test::screenFitChildScreen())
            QSKIP("the run on one screen");
        // Runs this test binary's fitsTheScreen once per screen and collects one failure string
        // for each problem found.
        const QStringList failures = test::runOnEveryScreen(QStringLiteral("vmdisplaywindow"),
                                                            QStringLiteral("fitsTheScreen"));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    }

    void fitsTheScreen()
    {
        // Outside a child run the test would use whatever screen happens to be present, so it runs
        // only when the parent starts it.
        if (!test::screenFitChildScreen())
            QSKIP("run on each screen by fitsEveryScreen");
        DisplayWindowFixture fixture;
        // A long name checks that the title and placeholder still fit.
        const std::shared_ptr<VMRecord> vm = fixture.service.addVM(QStringLiteral("Debian 12 with a long name"));
        VMDisplayWindow window(vm->id(), fixture.dependencies());
        window.setObjectName(QStringLiteral("display"));
        // As the application opens it.
        WindowPlacement::place(&window);
        window.show();
        // Screen fit is measured only after the window is really exposed, so its geometry comes
        // from the window system.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();
        QStringList problems = test::screenFitProblems(&window);
        // Problems are collected rather than asserted, so one run reports both the stopped and the
        // running state.
        problems << test::checkScreenFitGrab(&window, QStringLiteral("display-stopped"));
        // Running: the guest's screen under the toolbar.
        fixture.service.under->drive(fixture.service.service->startVM(vm));
        QTRY_VERIFY(window.displayWidget() != nullptr);
        // Several rounds of event processing let the toolbar and display settle their layout
        // before the grab.
        for (int round = 0; round < 5; ++round)
            QCoreApplication::processEvents();
        problems << test::screenFitProblems(&window);
        problems << test::checkScreenFitGrab(&window, QStringLiteral("display-running"));
        // The VM is stopped before the assertion, so a failure still leaves the window back on its
        // placeholder.
        fixture.service.under->drive(fixture.service.service->stopVM(vm, true));
        QTRY_VERIFY(window.displayWidget() == nullptr);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    }

    // The toolbar's symbols stand out from the bar in the light and the dark appearance, on each
    // screen people have; on the reference screen the toolbar is compared with its pictures.
    void toolbarSymbolsStandOutOnEveryScreen()
    {
        if (test::screenFitChildScreen())
            QSKIP("the run on one screen");
        // Without QEMU there is no real display to connect to, so the toolbar's keys would not
        // appear.
        if (test::qemuSystemProgram().isEmpty())
            QSKIP("qemu-system-aarch64 is not installed");
        // One real QEMU display for every run: the toolbar's keys are on offer only while the
        // guest's screen is connected.
        QTemporaryDir dir;
        test::QemuDisplayGuest guest;
        // The guest is started here once; every child run connects to this same display over VNC.
        QVERIFY2(guest.start(dir.path(), test::QemuDisplayGuest::Display::vnc, QStringLiteral("VGA,romfile=")),
                 qPrintable(guest.errorText()));
        // The child runs read the socket path from this environment variable. The scope guard
        // clears it on any return, including a failed QVERIFY.
        qputenv(toolbarDisplaySocketVariable, guest.vncSocketPath().toLocal8Bit());
        const auto unset = qScopeGuard([] { qunsetenv(toolbarDisplaySocketVariable); });
        const QStringList failures = test::runOnEveryScreen(QStringLiteral("vmdisplaywindow"),
                                                            QStringLiteral("toolbarSymbolsStandOut"));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    }

    // Each child run checks both appearances.
    void toolbarSymbolsStandOut_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // A running Windows guest shows every symbol the toolbar has: Screenshot, Power, Send Keys,
    // Ctrl+Alt+Delete, Windows Setup Steps and USB Devices. Each symbol's colour, read from the
    // grabbed pixels, must reach WCAG 2.1's 3:1 against the bar for graphical objects (success
    // criterion 1.4.11) over enough pixels to be a shape, not a stray edge.
    void toolbarSymbolsStandOut()
    {
        const QString socket = qEnvironmentVariable(toolbarDisplaySocketVariable);
        // Both a child screen and a socket are needed; without them this entry does nothing on its
        // own.
        if (!test::screenFitChildScreen() || socket.isEmpty())
            QSKIP("run on each screen by toolbarSymbolsStandOutOnEveryScreen");
        QFETCH(bool, dark);
        // As the appearance sets it when the desktop prefers dark.
        QApplication::setPalette(dark ? HvAppearance::darkPalette() : HvAppearance::lightPalette());
        // Restores the light palette on every exit, so later tests start from the same appearance.
        const auto restore = qScopeGuard([] { QApplication::setPalette(HvAppearance::lightPalette()); });
        DisplayWindowFixture fixture;
        const std::shared_ptr<VMRecord> vm = fixture.service.addVM(QStringLiteral("Windows 11"), VMOSType::windows);
        // The record says running, and the scripted statuses agree, so the window treats the guest
        // as active from the start.
        vm->setStatus(VMStatus::running);
        StreamBroadcaster<VMStatus> statuses;
        GuestDisplayHandle handle;
        handle.name = vm->name();
        handle.os = VMOSType::windows;
        handle.source = GuestDisplaySource::vnc(socket);
        // The handle and statuses are installed before the window is built, so its first query
        // already sees the Windows guest on the real VNC socket.
        fixture.engine.scriptedHandle = handle;
        fixture.engine.statuses = &statuses;
        statuses.send(VMStatus::running);
        VMDisplayWindow window(vm->id(), fixture.dependencies());
        // A fixed size keeps the grabbed toolbar comparable with its reference pictures.
        window.resize(1024, 640);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.vncDisplayView() != nullptr && window.usbButton() != nullptr);
        // The keys appear only once the VNC session is connected, so this waits up to 10 s for the
        // real QEMU.
        QTRY_VERIFY_WITH_TIMEOUT(window.vncDisplayView()->session().isConnected(), 10000);
        for (int round = 0; round < 5; ++round)
            QCoreApplication::processEvents();

        QToolBar *bar = window.toolBar();
        // Converted to RGB32 so that every pixelColor read is an opaque colour comparable with the
        // ground.
        const QImage image = bar->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // Button geometry is in logical pixels; multiplying by this ratio maps it onto the grabbed
        // image's pixels.
        const qreal ratio = image.devicePixelRatio();
        QList<QToolButton *> buttons;
        // Only visible tool buttons are kept, in the toolbar's action order, so the comparison
        // below also checks the order.
        for (QAction *action : bar->actions()) {
            if (auto *button = qobject_cast<QToolButton *>(bar->widgetForAction(action)); button && button->isVisible())
                buttons.append(button);
        }
        QStringList shown;
        for (QToolButton *button : std::as_const(buttons))
            shown.append(button->text());
        QCOMPARE(shown, (QStringList{"Screenshot", "Power", "Send Keys", "Send Ctrl+Alt+Delete", "Windows Setup Steps",
                                     "USB Devices"}));
        for (QToolButton *button : std::as_const(buttons)) {
            QVERIFY2(!button->icon().isNull(), qPrintable(button->text()));
            // The symbol comes first and the text after it; the ground is the bar beside the
            // symbol, at the button's leading edge.
            const QRect area(button->geometry().topLeft() * ratio,
                             QSize(button->iconSize().width() + 3, button->height()) * ratio);
            // The ground is sampled one pixel inside the leading edge, at mid-height, where the
            // bar shows through beside the symbol.
            const QColor ground = image.pixelColor(area.left() + 1, area.center().y());
            int standing = 0;
            // Starts at 1, the lowest possible contrast ratio, so the failure message reports the
            // best pixel found.
            double strongest = 1;
            for (int y = area.top(); y <= area.bottom(); ++y) {
                for (int x = area.left(); x <= area.right(); ++x) {
                    const double contrast = test::contrastRatio(image.pixelColor(x, y), ground);
                    strongest = std::max(strongest, contrast);
                    if (contrast >= 3.0)
                        ++standing;
                }
            }
            // The threshold scales with the pixel area: 8 logical pixels are 8 image pixels at
            // ratio 1 and 32 at ratio 2.
            QVERIFY2(standing >= 8 * ratio * ratio,
                     qPrintable(QStringLiteral("%1: %2 pixels reach 3:1 against the bar (%3), the best %4:1")
                                    .arg(button->text())
                                    .arg(standing)
                                    .arg(QString::fromLatin1(test::describe(ground)))
                                    .arg(strongest, 0, 'f', 2)));
        }
        // Pixel-exact comparison happens only on the reference screen, since other scales and
        // fonts render differently.
        if (qgetenv(test::screenFitVariable()) == test::referenceScreenName())
            HV_COMPARE_REFERENCE(image, QStringLiteral(HALVANE_TEST_DATA_DIR "/screens/display-toolbar-%1.png")
                                            .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
        // The stop removes the display before the window, the fixture and the broadcaster are
        // destroyed.
        statuses.send(VMStatus::stopped);
        QTRY_VERIFY(window.displayWidget() == nullptr);
    }

    // The last menu is Help: Diagnostics and About open the Settings window on their tabs.
    void helpMenuOpensSettingsTabs()
    {
        DisplayWindowFixture fixture;
        // No VM id: the menus exist even without a machine.
        VMDisplayWindow window(std::nullopt, fixture.dependencies());
        // Takes Help as the last action of the menu bar, so the test also pins Help to the end.
        QMenu *help = window.menuBar()->actions().constLast()->menu();
        QVERIFY(help);
        QCOMPARE(help->title(), QStringLiteral("&Help"));
        QStringList titles;
        for (QAction *action : help->actions()) {
            if (action->isSeparator())
                continue;
            titles.append(action->text());
            // Triggering each entry calls the fixture's openSettingsTab, which records the tab in
            // order.
            action->trigger();
        }
        QCOMPARE(titles, (QStringList{"Diagnostics", "About Halvane"}));
        QCOMPARE(fixture.settingsTabs,
                 (QList<AppState::SettingsTab>{AppState::SettingsTab::diagnostics, AppState::SettingsTab::about}));
    }

    void withoutAVMNothingIsAsked()
    {
        DisplayWindowFixture fixture;
        // A window without a VM must neither poll the engine nor show any VM-specific controls.
        VMDisplayWindow window(std::nullopt, fixture.dependencies());
        window.show();
        // Longer than the roughly one-second poll seen in displayFollowsTheRun, so a polling
        // window would have asked at least once.
        QTest::qWait(1200);
        QCOMPARE(fixture.engine.displayQueries, 0);
        QCOMPARE(window.windowTitle(), QStringLiteral("Virtual Machine"));
        QVERIFY(!window.displayWidget());
        // The placeholder is found by object name among the central widget's children.
        QCOMPARE(window.centralWidget()->findChild<QWidget *>(QStringLiteral("placeholder"))->isVisible(), true);
        QVERIFY(!window.powerAction()->isVisible());
        QVERIFY(!window.screenshotAction()->isVisible());
        // Without a VM there are no VM menu commands for the app's menus.
        QVERIFY(!window.menuCommands().vm());
    }

    void displayFollowsTheRun()
    {
        DisplayWindowFixture fixture;
        const std::shared_ptr<VMRecord> vm = fixture.service.addVM(QStringLiteral("Alpha"));
        VMDisplayWindow window(vm->id(), fixture.dependencies());
        window.show();
        // The title comes from the record's name even before any display exists.
        QCOMPARE(window.windowTitle(), QStringLiteral("Alpha"));
        QVERIFY(!window.displayWidget());
        QVERIFY(window.powerAction()->isVisible());
        // Stopped: only Start is enabled, and the actions that need a running guest are off.
        QCOMPARE(displayWindowPowerEntries(window),
                 (QStringList{"Start:on", "-", "Restart\u2026:off", "Shut Down\u2026:off", "Force Stop\u2026:off"}));
        QVERIFY(window.menuCommands().vm());
        // Unlike the library window, the display window has no tabs to select.
        QVERIFY(!window.menuCommands().vm()->canSelectTabs);

        // drive runs the service's start through the simulated engine until that call completes.
        fixture.service.under->drive(fixture.service.service->startVM(vm));
        QTRY_VERIFY(window.displayWidget() != nullptr);
        QVERIFY(window.isGuestActive());
        QCOMPARE(displayWindowPowerEntries(window),
                 (QStringList{"Pause:on", "-", "Restart\u2026:on", "Shut Down\u2026:on", "Force Stop\u2026:on"}));

        fixture.service.under->drive(fixture.service.service->pauseVM(vm));
        // QTRY is used because the pause reaches the menu through the status stream, not at once.
        QTRY_COMPARE(displayWindowPowerEntries(window).constFirst(), QStringLiteral("Resume:on"));
        QVERIFY(window.displayWidget());

        fixture.service.under->drive(fixture.service.service->stopVM(vm, true));
        // After the stop the display widget is removed, but the window stays open.
        QTRY_VERIFY(window.displayWidget() == nullptr);
        // With the run over the window asks about once a second, never in a tight loop.
        const int before = fixture.engine.displayQueries;
        QTest::qWait(1500);
        // At most 2 queries in 1.5 s: a poll about once a second, with room for timing slack.
        QVERIFY2(fixture.engine.displayQueries - before <= 2, qPrintable(QString::number(fixture.engine.displayQueries - before)));
        QCOMPARE(window.windowTitle(), QStringLiteral("Alpha"));
        QCOMPARE(displayWindowPowerEntries(window).constFirst(), QStringLiteral("Start:on"));
    }

    // After a stop the window says so and offers Start; while a graceful stop waits for the guest
    // it says how long until Halvane powers the VM off.
    void stoppedAndStoppingStates()
    {
        DisplayWindowFixture fixture;
        const std::shared_ptr<VMRecord> vm = fixture.service.addVM(QStringLiteral("Alpha"));
        VMDisplayWindow window(vm->id(), fixture.dependencies());
        window.show();
        // The placeholder and its parts are looked up by object name, so renaming them breaks
        // these lookups.
        auto *placeholder = window.centralWidget()->findChild<QWidget *>(QStringLiteral("placeholder"));
        auto *start = placeholder->findChild<QPushButton *>(QStringLiteral("placeholderStart"));
        auto *stopWait = window.centralWidget()->findChild<QLabel *>(QStringLiteral("stopWait"));
        QVERIFY(placeholder->isVisible());
        QCOMPARE(placeholder->findChild<QLabel *>(QStringLiteral("placeholderTitle"))->text(),
                 QStringLiteral("The virtual machine is not running."));
        QCOMPARE(placeholder->findChild<QLabel *>(QStringLiteral("placeholderDescription"))->text(),
                 QStringLiteral("Start the VM to see its display here."));
        QVERIFY(start->isVisible());
        QVERIFY(!stopWait->isVisible());

        // Clicking goes through the window's own start path; the display appears before the record
        // reaches running.
        start->click();
        QTRY_VERIFY(window.displayWidget() != nullptr);
        QVERIFY(!start->isVisible());

        // driveUntil advances the simulated engine until the record says running, which a graceful
        // stop needs.
        QVERIFY(fixture.service.under->driveUntil([&] { return vm->status() == VMStatus::running; }));

        // A graceful stop, booked as every road that stops a VM books it.
        VMActivityRegistry &registry = VMActivityRegistry::shared();
        // The registry is shared by the whole process, so every begun power action is ended below;
        // otherwise it would leak into later tests.
        QVERIFY(registry.beginPowerAction(vm->id(), true));
        // The deadline is 30 s ahead. By the time the label is read it may already count 29, hence
        // the two accepted texts below.
        registry.noteGracefulStop(vm->id(), QDateTime::currentDateTimeUtc().addSecs(30));
        QTRY_VERIFY(stopWait->isVisible());
        QVERIFY2(stopWait->text() == QStringLiteral("Shutting down\u2026 Powered off in 30 seconds if the guest does not stop.")
                     || stopWait->text()
                            == QStringLiteral("Shutting down\u2026 Powered off in 29 seconds if the guest does not stop."),
                 qPrintable(stopWait->text()));
        // Nothing in the Power menu may fight the stop meanwhile.
        QCOMPARE(displayWindowPowerEntries(window),
                 (QStringList{"Pause:off", "-", "Restart\u2026:off", "Shut Down\u2026:off", "Force Stop\u2026:off"}));
        // Ending the action hides the wait note and re-enables the Power menu, without any status
        // change.
        registry.endPowerAction(vm->id());
        QTRY_VERIFY(!stopWait->isVisible());
        QCOMPARE(displayWindowPowerEntries(window),
                 (QStringList{"Pause:on", "-", "Restart\u2026:on", "Shut Down\u2026:on", "Force Stop\u2026:on"}));

        // Stopping returns the window to the placeholder, with Start offered again.
        fixture.service.under->drive(fixture.service.service->stopVM(vm, true));
        QTRY_VERIFY(window.displayWidget() == nullptr);
        QVERIFY(placeholder->isVisible());
        QVERIFY(start->isVisible());
    }

    // A running guest whose firmware gave up booting: the notice stands above its screen, says
    // what to do, and goes when the firmware starts something or the guest stops.
    void firmwareNoticeAboveTheScreen()
    {
        DisplayWindowFixture fixture;
        const std::shared_ptr<VMRecord> vm = fixture.service.addVM(QStringLiteral("Stuck"));
        VMDisplayWindow window(vm->id(), fixture.dependencies());
        window.show();
        fixture.service.under->drive(fixture.service.service->startVM(vm));
        QTRY_VERIFY(window.displayWidget() != nullptr);
        // No notice exists before anything is published for this VM.
        QVERIFY(!window.firmwareBootNotice());

        const FirmwareBootProblem refused{FirmwareBootProblem::Kind::mediaRefused,
                                          QStringLiteral("BdsDxe: failed to load Boot0001 \"UEFI Misc Device\": Access Denied")};
        // Notices are published on a shared registry keyed by VM id. The window reacts
        // synchronously, so no QTRY is needed.
        FirmwareBootNotices::shared().publish(vm->id(), refused);
        FirmwareBootNoticeView *notice = window.firmwareBootNotice();
        QVERIFY(notice);
        QCOMPARE(notice->summaryLabel()->text(),
                 QStringLiteral("The VM's firmware refused to start the boot media: it is not signed for Secure Boot."));
        QVERIFY(notice->adviceLabel()->text().contains(QStringLiteral("turn Secure Boot off")));
        QCOMPARE(notice->evidenceLabel()->text(), refused.evidence);
        // Plain text keeps the firmware's evidence line literal, whatever characters it holds.
        QCOMPARE(notice->evidenceLabel()->textFormat(), Qt::PlainText);

        // A Linux VM without an installer is told where it can add one.
        FirmwareBootNotices::shared().publish(
            vm->id(), FirmwareBootProblem{FirmwareBootProblem::Kind::nothingBootable,
                                          QStringLiteral("BdsDxe: No bootable option or device was found.")});
        // A new problem for the same VM updates the existing notice instead of adding a second
        // one.
        QCOMPARE(notice->adviceLabel()->text(),
                 QStringLiteral("Shut down the VM and add an installation disc under Mounted Images in Edit Config "
                                "(Advanced), or check that a system is installed on the VM's disk."));

        // Publishing no problem removes the notice at once.
        FirmwareBootNotices::shared().publish(vm->id(), std::nullopt);
        QVERIFY(!window.firmwareBootNotice());
        FirmwareBootNotices::shared().publish(vm->id(), refused);
        QVERIFY(window.firmwareBootNotice());
        // Stopping the guest removes the notice even though the problem is still published.
        fixture.service.under->drive(fixture.service.service->stopVM(vm, true));
        QTRY_VERIFY(!window.firmwareBootNotice());
        // Clears the shared entry so it cannot reach later tests that reuse the registry.
        FirmwareBootNotices::shared().publish(vm->id(), std::nullopt);
    }

    // The USB button comes with the display of a running guest, whichever view shows it (the
    // popover tells when its emulator cannot take devices), and goes with it.
    void usbButtonFollowsTheDisplay_data()
    {
        // One row uses the simulated machine's own display, the other a scripted VNC handle.
        QTest::addColumn<bool>("qemuView");
        QTest::newRow("machine's own view") << false;
        QTest::newRow("QEMU guest view over RFB") << true;
    }

    void usbButtonFollowsTheDisplay()
    {
        QFETCH(bool, qemuView);
        DisplayWindowFixture fixture;
        const std::shared_ptr<VMRecord> vm = fixture.service.addVM(QStringLiteral("Alpha"));
        StreamBroadcaster<VMStatus> statuses;
        if (qemuView) {
            GuestDisplayHandle handle;
            handle.name = QStringLiteral("Alpha");
            // The socket does not exist: the view and the button must appear even without a
            // connected session.
            handle.source = GuestDisplaySource::vnc(QStringLiteral("/run/halvane/absent-v.sock"));
            fixture.engine.scriptedHandle = handle;
            fixture.engine.statuses = &statuses;
            statuses.send(VMStatus::running);
        } else {
            // In this row the VM is started before the window is built, so the window finds a run
            // already under way.
            fixture.service.under->drive(fixture.service.service->startVM(vm));
        }
        VMDisplayWindow window(vm->id(), fixture.dependencies());
        window.show();
        QTRY_VERIFY(window.displayWidget() != nullptr);
        QVERIFY(window.usbButton());
        QVERIFY(window.usbButton()->isVisible());
        // The button is bound to this window's VM.
        QCOMPARE(window.usbButton()->vmID(), vm->id());
        if (qemuView) {
            // The guest's system picks the keys on offer: a Linux guest's switch its consoles.
            QVERIFY(window.vncDisplayView());
            // Reads the fourth entry of the Send Keys submenu, so inserting entries before it
            // shifts this index.
            QCOMPARE(window.vncDisplayView()->sendKeysAction()->menu()->actions().at(3)->text(),
                     QStringLiteral("Console 1 (Ctrl+Alt+F1)"));
        }

        // Each row stops through the source it started with: the scripted stream or the real
        // service.
        if (qemuView)
            statuses.send(VMStatus::stopped);
        else
            fixture.service.under->drive(fixture.service.service->stopVM(vm, true));
        QTRY_VERIFY(window.displayWidget() == nullptr);
        // The button is removed, not just hidden, when the display goes.
        QVERIFY(!window.usbButton());
    }

    // The setup steps follow the VM: a Windows installer boot tells them from the request
    // "Install Windows automatically" left (none is the user's own setup, one without an
    // edition is Windows Setup asking for it) and ends with Complete Install, the button such
    // a VM has; a VM without an installer (made by create_vm, or after Complete Install) runs
    // no setup and has no such button, so its steps name neither.
    void setupStepsFollowTheVM_data()
    {
        // The request column encodes both whether an installer is attached and what setup request
        // lies in the bundle.
        QTest::addColumn<int>("request"); // -2 no installer attached, -1 installer without a request,
                                          // 0 a request without an edition, else the edition's index
        QTest::addColumn<bool>("hasDisc"); // a drivers disc labelled virtio-win-0.1.262
        QTest::addColumn<QStringList>("steps");
        // The Drivers folder in native form, substituted for %1 in the rows that tell where to put
        // a disc.
        const QString drivers = QDir::toNativeSeparators(Directories::applicationData() + QStringLiteral("/Drivers"));
        // Shared text that ends every row's last step, both after installation and for an
        // installed VM.
        const QString guestSide = QStringLiteral(
            "For Halvane's automation, add OpenSSH Server in Windows (Settings \u203A System \u203A Optional "
            "features), then run Configure-Halvane-SSH from the HALVANE drive as administrator. The clipboard needs "
            "a SPICE guest agent running in Windows.");
        const QString afterInstall = QStringLiteral(
            "Halvane has no guest tools for Windows. After Complete Install, run Connect-Halvane-Shares from the "
            "HALVANE drive inside Windows to reach the shared folders. ") + guestSide;
        const QString completeInstall = QStringLiteral(
            "Then shut down Windows and click Complete Install in Halvane. The display switches to full resolution "
            "on the next start.");
        // First step of every row without an installer.
        const QString noInstaller = QStringLiteral(
            "No Windows installer is attached to this VM: it starts from its own disk, and there is no Windows "
            "Setup to go through here.");
        const QString installed = QStringLiteral(
            "Halvane has no guest tools for Windows. Run Connect-Halvane-Shares from the HALVANE drive inside "
            "Windows to reach the shared folders. ") + guestSide;

        // Rows without an installer never mention Complete Install, because such a VM offers no
        // such button.
        QTest::newRow("no installer, drivers disc")
            << -2 << true
            << QStringList{noInstaller,
                           QStringLiteral("If Windows has no network adapter, install the network driver from the "
                                          "drivers disc virtio-win-0.1.262 in Device Manager \u2014 it is already in "
                                          "the VM's drive, and picking the whole disc finds the network driver in its "
                                          "NetKVM folder."),
                           installed};
        QTest::newRow("no installer, no drivers disc")
            << -2 << false
            << QStringList{noInstaller,
                           QStringLiteral("Without a drivers disc Windows has no network adapter. To add one, put a "
                                          "virtio-win disc image (.iso) into %1 (or install it in "
                                          "/usr/share/virtio-win), start the VM again and install the network driver "
                                          "from the disc in Device Manager.")
                               .arg(drivers),
                           installed};
        // With an installer but no request, the steps start with Windows Setup's own network page.
        QTest::newRow("installer, the user's own setup, drivers disc")
            << -1 << true
            << QStringList{QStringLiteral("During setup, Windows will stop at the network page because it does not "
                                          "recognise the virtual network adapter. Choose \u201CInstall driver\u201D "
                                          "there and select the drivers disc virtio-win-0.1.262 \u2014 it is already "
                                          "in the VM's drive, and picking the whole disc finds the network driver in "
                                          "its NetKVM folder."),
                           QStringLiteral("After Windows is installed, add the remaining drivers from the drivers disc "
                                          "in Device Manager."),
                           completeInstall, afterInstall};
        QTest::newRow("installer, the user's own setup, no drivers disc")
            << -1 << false
            << QStringList{QStringLiteral("No Windows drivers disc was found, so Windows cannot see the VM's network "
                                          "adapter. Put a virtio-win disc image (.iso) into %1 (or install it in "
                                          "/usr/share/virtio-win): Halvane puts it in the VM's drive when the VM "
                                          "starts.")
                               .arg(drivers),
                           completeInstall, afterInstall};
        // Any value above 0 is written as the edition index, so Windows installs without asking.
        QTest::newRow("installer, edition chosen, drivers disc")
            << 6 << true
            << QStringList{QStringLiteral("Windows installs by itself: it loads the drivers from the drivers disc "
                                          "virtio-win-0.1.262 and skips the network page. Wait until the Windows "
                                          "desktop appears."),
                           completeInstall, afterInstall};
        // A request without an edition makes Windows Setup ask for the language and the edition.
        QTest::newRow("installer, edition list unreadable, no drivers disc")
            << 0 << false
            << QStringList{QStringLiteral("Halvane could not read this disc's list of editions, so Windows Setup stops "
                                          "to ask for the language and the edition, and perhaps for a product key, "
                                          "which you can skip. When Windows first starts, it asks for the region and "
                                          "keyboard layout."),
                           QStringLiteral("Apart from these questions, Windows installs by itself and skips the "
                                          "network page. Without a drivers disc it has no network adapter. To add one, "
                                          "put a virtio-win disc image (.iso) into %1 (or install it in "
                                          "/usr/share/virtio-win), start the VM again and install the network driver "
                                          "from the disc in Device Manager.")
                               .arg(drivers),
                           completeInstall, afterInstall};
    }
    void setupStepsFollowTheVM()
    {
        QFETCH(int, request);
        QFETCH(bool, hasDisc);
        QFETCH(QStringList, steps);
        DisplayWindowFixture fixture;
        // The steps name the drivers disc this host has, if any: the one given here or none.
        QTemporaryDir discs;
        // The disc file goes into its own temporary directory, so no host disc is picked up.
        const QString disc = discs.filePath(QStringLiteral("virtio-win.iso"));
        if (hasDisc)
            QVERIFY(test::writeLabelledDiscImage(disc, "virtio-win-0.1.262"));
        // Points the app at this disc, or at none when empty. The guard unsets the variable on any
        // exit.
        qputenv("HALVANE_QEMU_DRIVERS", hasDisc ? disc.toLocal8Bit() : QByteArray());
        const auto restore = qScopeGuard([] { qunsetenv("HALVANE_QEMU_DRIVERS"); });
        const std::shared_ptr<VMRecord> vm = fixture.service.addVM(QStringLiteral("Win"), VMOSType::windows);
        // Both -1 and every request row attach a pending installer image; only -2 leaves the VM
        // without one.
        if (request >= -1)
            vm->setPendingInstallerImagePath(fixture.service.under->folder() + QStringLiteral("/Win11_ARM64.iso"));
        // Only requests from 0 upwards write a setup file into the bundle; 0 leaves its edition
        // unset.
        if (request >= 0) {
            WindowsSetupRequest pending;
            pending.username = QStringLiteral("ana");
            if (request > 0)
                pending.editionIndex = request;
            files::writeInPlace(VMBundle(vm->vmPath()).filePath(VMBundle::windowsSetupFileName),
                                writeJson(pending.toJson()));
        }
        StreamBroadcaster<VMStatus> statuses;
        GuestDisplayHandle handle;
        handle.name = QStringLiteral("Win");
        handle.os = VMOSType::windows;
        handle.source = GuestDisplaySource::vnc(QStringLiteral("/run/halvane/absent-v.sock"));
        fixture.engine.scriptedHandle = handle;
        fixture.engine.statuses = &statuses;
        // The scripted running status gives a VNC display view whose socket is absent; the setup
        // steps need no connection.
        statuses.send(VMStatus::running);
        VMDisplayWindow window(vm->id(), fixture.dependencies());
        window.show();
        QTRY_VERIFY(window.vncDisplayView() != nullptr);
        // Triggering the action opens the steps popup as a child of the view.
        window.vncDisplayView()->setupStepsAction()->trigger();
        QStringList shown;
        // Only popup frames are read. Their labels, in findChildren order, form the steps after
        // the heading and the number labels are dropped.
        for (QFrame *frame : window.vncDisplayView()->findChildren<QFrame *>()) {
            if (!(frame->windowFlags() & Qt::Popup))
                continue;
            // Matches number labels such as "1." or "12.", which are not step text.
            static const QRegularExpression number(QStringLiteral("^\\d+\\.$"));
            for (QLabel *label : frame->findChildren<QLabel *>()) {
                if (label->text() != QStringLiteral("Windows Setup Steps") && !number.match(label->text()).hasMatch())
                    shown.append(label->text());
            }
            // Closes each popup so none stays open after the test.
            frame->close();
        }
        QCOMPARE(shown, steps);
        // Complete Install is named exactly where the VM offers it.
        QCOMPARE(shown.join(u'\n').contains(QStringLiteral("Complete Install")), vm->hasPendingInstallerImage());
    }

    void declinedShutDownLeavesTheVMAlone()
    {
        DisplayWindowFixture fixture;
        const std::shared_ptr<VMRecord> vm = fixture.service.addVM(QStringLiteral("Beta"));
        // The VM is already running when the window opens.
        fixture.service.under->drive(fixture.service.service->startVM(vm));
        VMDisplayWindow window(vm->id(), fixture.dependencies());
        window.show();
        QTRY_VERIFY(window.displayWidget() != nullptr);
        // -1 is the recorded dialog's answer that declines the confirmation.
        fixture.dialogs.answer = -1;
        // The stop goes through the same menu commands the app's menu uses, which ask first.
        window.menuCommands().vm()->stop();
        QCOMPARE(fixture.dialogs.alerts.size(), 1);
        // Gives any stop that slipped past the declined dialog time to show up in the record.
        QTest::qWait(100);
        QCOMPARE(vm->status(), VMStatus::running);
        QVERIFY(window.displayWidget());
    }

    void errorHidesTheDisplayAndAnEndedRunIsAskedAboutCalmly()
    {
        DisplayWindowFixture fixture;
        StreamBroadcaster<VMStatus> statuses;
        GuestDisplayHandle handle;
        handle.name = QStringLiteral("Scripted");
        // A virtualization source with no machine object: the window still shows a display widget
        // for it.
        handle.source = GuestDisplaySource::virtualization(nullptr);
        fixture.engine.scriptedHandle = handle;
        fixture.engine.statuses = &statuses;
        statuses.send(VMStatus::running);
        // A random id matches no record, so the title can only come from the handle.
        VMDisplayWindow window(QUuid::createUuid(), fixture.dependencies());
        window.show();
        QTRY_VERIFY(window.displayWidget() != nullptr);
        QCOMPARE(window.windowTitle(), QStringLiteral("Scripted"));
        statuses.send(VMStatus::paused);
        // Nothing changes on a pause, so events are drained instead of waiting on a condition.
        test::drainEvents();
        QVERIFY(window.displayWidget());
        statuses.send(VMStatus::error);
        // An error hides the display, but the window keeps its last handle.
        QTRY_VERIFY(window.displayWidget() == nullptr);
        QVERIFY(window.handle());

        // A finished stream is asked about again after a pause, not at once.
        fixture.engine.started.start();
        fixture.engine.queryTimes.clear();
        // Ending the stream makes the window ask for a display again.
        statuses.finish();
        QTest::qWait(1600);
        // Between 1 and 3 queries in 1.6 s: at least one retry, and no rapid re-asking.
        QVERIFY2(!fixture.engine.queryTimes.isEmpty() && fixture.engine.queryTimes.size() <= 3,
                 qPrintable(QString::number(fixture.engine.queryTimes.size())));
        // The first retry comes at least 900 ms after the stream ended.
        QVERIFY2(fixture.engine.queryTimes.constFirst() >= 900,
                 qPrintable(QString::number(fixture.engine.queryTimes.constFirst())));
        // The record is not in the library: the name of the last handle stays the title.
        fixture.engine.scriptedHandle.reset();
        QTest::qWait(1200);
        QCOMPARE(window.windowTitle(), QStringLiteral("Scripted"));
    }

    void screenshots_data()
    {
        QTest::addColumn<QString>("kind");
        // The alert column holds the message text and the informative text, split on "|".
        QTest::addColumn<QString>("alert"); // empty: none
        QTest::addColumn<bool>("written");
        QTest::newRow("saved") << "saved" << QString() << true;
        QTest::newRow("panel cancelled") << "cancelled" << QString() << false;
        // Only the message text is fixed here; the informative text is checked as non-empty.
        QTest::newRow("capture failed") << "failed" << "Screenshot|(the error's description)" << false;
        QTest::newRow("no display")
            << "none" << "Screenshot|Screenshots are available for Windows VMs while the display window is open."
            << false;
    }
    void screenshots()
    {
        QFETCH(QString, kind);
        QFETCH(QString, alert);
        QFETCH(bool, written);
        DisplayWindowFixture fixture;
        const std::shared_ptr<VMRecord> vm = fixture.service.addVM(QStringLiteral("Win"), VMOSType::windows);
        // Every row except "none" registers a Windows VNC handle with the simulated engine, so a
        // capture is attempted.
        if (kind != QLatin1String("none")) {
            GuestDisplayHandle handle;
            handle.name = QStringLiteral("Win");
            handle.os = VMOSType::windows;
            handle.source = GuestDisplaySource::vnc(QStringLiteral("/run/halvane/v.sock"));
            fixture.service.engine.displayHandles.insert(vm->id(), handle);
        }
        if (kind == QLatin1String("failed"))
            fixture.service.capture->failure = HalvaneError::vmNotRunning(QStringLiteral("Win"));
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("shot.png"));
        QString proposed;
        VMDisplayWindow::Dependencies d = fixture.dependencies();
        // Replaces the save panel: the proposed name is recorded, and the "cancelled" row returns
        // no path.
        d.chooseSaveFile = [&](QWidget *, const QString &name) -> std::optional<QString> {
            proposed = name;
            if (kind == QLatin1String("cancelled"))
                return std::nullopt;
            return target;
        };
        VMDisplayWindow window(vm->id(), d);
        // Called on a window that was never shown; each row ends either in the panel or in an
        // alert.
        window.captureScreenshot();
        // Waits for whichever comes first, the save panel or an alert, so every row can use the
        // same wait.
        QTRY_VERIFY(!proposed.isEmpty() || !fixture.dialogs.alerts.isEmpty());
        test::drainEvents();
        if (alert.isEmpty()) {
            QVERIFY(fixture.dialogs.alerts.isEmpty());
            // The proposed name is the VM's name, two groups of digits and ".png".
            QVERIFY2(QRegularExpression(QStringLiteral("^Win-\\d{8}-\\d{6}\\.png$")).match(proposed).hasMatch(),
                     qPrintable(proposed));
        } else {
            QCOMPARE(fixture.dialogs.alerts.size(), 1);
            const QStringList parts = alert.split(u'|');
            QCOMPARE(fixture.dialogs.alerts.constFirst().messageText, parts.at(0));
            if (kind == QLatin1String("none"))
                QCOMPARE(fixture.dialogs.alerts.constFirst().informativeText, parts.at(1));
            else
                QVERIFY(!fixture.dialogs.alerts.constFirst().informativeText.isEmpty());
        }
        // Only the saved row writes a file, and its bytes must equal the simulated capture's
        // image.
        QCOMPARE(QFile::exists(target), written);
        if (written) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), fixture.service.capture->png);
        }
    }

    void keyboardGrabOnlyWhileFocusedAndActive_data()
    {
        // Each row takes away one condition the keyboard grab depends on.
        QTest::addColumn<QString>("how");
        QTest::newRow("focus moves") << "focus";
        QTest::newRow("window deactivated") << "deactivate";
        QTest::newRow("hidden") << "hide";
        QTest::newRow("window closed") << "close";
        QTest::newRow("destroyed") << "destroy";
        QTest::newRow("setting turned off") << "setting";
    }
    void keyboardGrabOnlyWhileFocusedAndActive()
    {
        QFETCH(QString, how);
        QTemporaryDir dir;
        // Defaults in a temporary file, so turning the setting off touches no real configuration.
        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        // The view is built directly inside a plain widget, to test the grab without a display
        // window around it.
        auto *view = new VMDisplayView(nullptr, false, true, defaults, &window);
        auto *other = new QLineEdit(&window);
        layout->addWidget(view);
        layout->addWidget(other);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        view->setFocus();
        // With its window active and the view focused, the view holds the keyboard grab.
        QCOMPARE(QWidget::keyboardGrabber(), view);

        // Declared outside the branches so it stays alive until the check; only the deactivate row
        // shows it.
        QWidget elsewhere;
        if (how == QLatin1String("focus")) {
            other->setFocus();
        } else if (how == QLatin1String("deactivate")) {
            elsewhere.show();
            elsewhere.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
        } else if (how == QLatin1String("hide")) {
            view->hide();
        } else if (how == QLatin1String("close")) {
            window.close();
        } else if (how == QLatin1String("destroy")) {
            // Destroying the view while it grabs must release the grab too.
            delete view;
        } else {
            // Switching the setting off must release a grab that is already held.
            defaults.setValue(VMDisplayView::CapturesSystemKeysKey, false);
        }
        // Each way of losing the grab may reach the view through queued events, so events are
        // drained before the check.
        test::drainEvents();
        QVERIFY(!QWidget::keyboardGrabber());
    }

    void frameIsRemembered()
    {
        DisplayWindowFixture fixture;
        const QUuid id = QUuid::createUuid();
        // The saved frame is stored under a key made from the VM's id in upper case without
        // braces.
        const QString key = QStringLiteral("halvane-display-") + id.toString(QUuid::WithoutBraces).toUpper();
        {
            // The block ends the first window's life, so its frame is written before the second
            // window reads it.
            VMDisplayWindow window(id, fixture.dependencies());
            window.show();
            window.resize(700, 500);
            test::drainEvents();
            window.close();
        }
        // The close stored some bytes under the key.
        QVERIFY(fixture.service.defaults.bytes(key));
        VMDisplayWindow again(id, fixture.dependencies());
        // The new window has its remembered size as soon as it is constructed, before any show.
        QCOMPARE(again.size(), QSize(700, 500));
    }
};

// Runs the test class's slots as the test program's entry point.
HALVANE_TEST_MAIN(TestVMDisplayWindow)

#include "tst_vmdisplaywindow.moc"
