/*
 * Tests the application's main window and the sheets, pills and catalogs it shows, with each
 * private slot of TestMainWindow one Qt Test case and each `_data` slot feeding rows to its
 * namesake. Most cases build a MainWindowFixture, which wires a MainWindow to an AppState, a
 * simulated VM service, recording dialogs, fixed file panels and a recording wizard. The case then
 * drives the window by clicks, key presses and AppState changes and reads back widgets, stored
 * defaults and what the fixture recorded. Closing or replacing a sheet goes through deferred
 * deletion, so cases call settle() before checking that it is gone. Some cases grab images and
 * save them under an artifacts folder beside the test binary.
 */
#include "core/files/FileIO.h"
#include "models/VMRecord.h"
#include "services/app/AppState.h"
#include "services/power/BatteryGuardNotifier.h"
#include "services/power/HostPower.h"
#include "support/FakeHostRoot.h"
#include "support/PinnedWidgets.h"
#include "support/ScreenFit.h"
#include "support/RecordingAppDialogs.h"
#include "support/VMServiceFixture.h"
#include "viewmodels/MainViewModel.h"
#include "viewmodels/VMMenuCommands.h"
#include "views/EmptyStateView.h"
#include "views/LibraryFilePanels.h"
#include "views/LibraryView.h"
#include "views/MainWindow.h"
#include "views/ProductInfoCatalog.h"
#include "core/host/HostCapabilities.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "engine/qemu/VZQEMUSharedFolders.h"
#include "services/backup/VMBackupService.h"
#include "views/ProductNoticeSheetView.h"
#include "views/components/AppWindowLayout.h"
#include "views/components/WindowPlacement.h"
#include "views/components/UpdateInfoSheetView.h"
#include "views/designsystem/HvBanner.h"
#include "views/designsystem/HvCard.h"
#include "views/designsystem/HvTextPill.h"
#include "views/onboarding/OnboardingSteps.h"
#include "views/onboarding/OnboardingView.h"
#include "views/RestoreBackupSheet.h"
#include "views/components/BackupProgressIndicator.h"
#include "views/vmmanagement/VMDetailView.h"
#include "viewmodels/VMSidebarViewModel.h"
#include "views/vmmanagement/VMSidebarView.h"
#include "engine/qemu/vnc/VNCSession.h"
#include "views/vmdisplay/VNCGuestView.h"
#include "core/settings/UserDefaults.h"
#include "viewmodels/AppShortcuts.h"
#include "models/HalvaneError.h"
#include "services/backup/LumeMigrationService.h"
#include "services/guest/GuestAgentInstaller.h"
#include "services/guest/GuestAgentService.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "services/snapshots/VMSnapshotService.h"
#include "viewmodels/VMDetailViewModel.h"
#include "services/storage/LongOperationRegistry.h"
#include "core/async/Clock.h"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QSqlDatabase>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QToolButton>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QScreen>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QScopeGuard>
#include <QTest>

#include <link.h>

#include <algorithm>

using namespace halvane;


namespace {

// The main window over the application state, the simulated engine's VM service and the
// library store, with onboarding's probes fixed: an ARM64 Debian host with KVM and every
// package (or this computer, `onThisHost`) and 100 GB free.
struct MainWindowFixture
{
    // Builds the window with onboarding done or not, with virtualization reported or not, with an
    // optional detail pane factory, and either on the fake host or with no host so onboarding
    // probes this computer. The member initializer builds `state` from `vms` and `dialogs`, which
    // works only because both are declared above `state`. Members are built in declaration order,
    // not in the order of this list.
    explicit MainWindowFixture(bool completed = false, bool virtualization = true,
                               LibraryView::DetailFactory detailFactory = {}, bool thisHost = false)
        : onThisHost(thisHost), state(stateDependencies(virtualization))
    {
        // Set before the window exists, so the window opens straight into onboarding or the
        // library.
        state.setHasCompletedOnboarding(completed);
        MainWindow::Dependencies d;
        d.appState = &state;
        d.detailFactory = std::move(detailFactory);
        // The lambda captures `this` and is called later, so it always returns the fixture's
        // current library store.
        d.modelContext = [this] { return &vms.context(); };
        // The fake host root is filled before any onboarding probe can read it: Debian 12 on
        // aarch64 with a usable KVM and every package.
        host.debian12().architecture("aarch64").kvm(test::FakeHostRoot::Kvm::usable).fullInstall();
        d.onboardingDependencies = [this] {
            OnboardingViewModel::Dependencies o;
            // A null host lets the onboarding view model look at the real machine, which
            // compatibilityPageOnThisHost depends on.
            o.host = onThisHost ? nullptr : host.capabilities();
            // Every path reports 100 GB free, so the storage check never depends on the disk the
            // tests run on.
            o.availableSpace = [](const QString &) { return std::optional<qint64>(100'000'000'000); };
            return o;
        };
        // No panel opens, no real location is migrated, and the wizard is a plain dialog
        // that records its preset.
        d.configureLibraryFlows = [this](MainViewModel::Dependencies &flows) {
            flows.panels = &panels;
            // Read on each call, so a test may set `windowsReason` after the window is built and
            // the import still sees it, as importFailedAlert does.
            flows.windowsUnavailableReason = [this] { return windowsReason; };
            // Built over the fixture's settings with two empty lists of places, so no folder on
            // this machine is searched.
            flows.makeMigrationService = [this]() -> std::unique_ptr<LumeMigrationServiceProtocol> {
                return std::make_unique<LumeMigrationService>(vms.settings, QStringList(), QStringList());
            };
            // The backup path and model context are ignored; only the requested name and the
            // progress callback reach collidingRestore.
            flows.restore = [this](QString, std::optional<QString> name, ModelContext *,
                                   std::function<void(const VMBackupProgress &)> progress) {
                return collidingRestore(std::move(name), std::move(progress));
            };
        };
        // Each call records the preset, with nullopt meaning a plain new VM, and returns an empty
        // dialog parented to the window. The creation callback is dropped, so no VM is ever
        // created through the wizard.
        d.wizardFactory = [this](std::optional<CreateVMWizardPreset> preset,
                                 std::function<void(std::shared_ptr<VMRecord>)>, QWidget *parent) {
            wizardPresets.append(preset);
            return new QDialog(parent);
        };
        // The window is built last, after every dependency above captures `this`. It lives in a
        // unique_ptr so that the destructor can remove it before the other members go.
        window = std::make_unique<MainWindow>(std::move(d));
    }

    // Refused for its name; with `restoreWaits` only after reporting progress and waiting on
    // the manual clock, so that it can be cancelled. With `restoreSucceeds` it saves the VM
    // in the library store, as the backup service does, and gives it back.
    Task<VMBackupRestoreResult> collidingRestore(std::optional<QString> name,
                                                 std::function<void(const VMBackupProgress &)> progress)
    {
        // Records every requested name in order, including the first try with no rename, so tests
        // can read the last one.
        restoredNames.append(name);
        // The success path adds "Lab Server" to the library store and returns it at once, without
        // waiting on the clock or reporting progress.
        if (restoreSucceeds)
            co_return VMBackupRestoreResult{vms.addVM(QStringLiteral("Lab Server"), VMOSType::linux, {}, false), {}};
        if (restoreWaits) {
            // 0.424 of the extracting phase is what the toolbar shows as "Extracting… 42%" in
            // restoreProgressInTheToolbar.
            progress(VMBackupProgress{VMBackupProgress::Phase::extracting, 0.424});
            // Nothing in these tests advances restoreClock, so the coroutine stays suspended here
            // until the restore is cancelled.
            co_await restoreClock.sleep(std::chrono::hours(1));
        }
        // With no rename the refusal names "Stored". With a rename it names the new name, from
        // which the rename sheet builds its next suggestion, e.g. "Lab Copy" becomes "Lab Copy
        // Restored".
        throw HalvaneError::vmNameCollision(name.value_or(QStringLiteral("Stored")));
        co_return VMBackupRestoreResult{};
    }

    // Every pick is one backup package, never anything else.
    struct Panels final : MainViewPanels
    {
        // The file name "Lab Server" of this package is what the rename sheet turns into its first
        // suggestion, "Lab Server Restored".
        std::optional<QString> chooseBackupPackage() override
        {
            return QStringLiteral("/backups/Lab Server.halvanebackup");
        }
        // The two other pickers always report a cancel.
        std::optional<QString> chooseParallelsPackage(const std::optional<QString> &) override { return {}; }
        std::optional<QString> chooseMigrationFolder(const std::optional<QString> &) override { return {}; }
    } panels;
    // One entry per wizard opening, in order; fileMenuAndToolbarOpenTheWizard counts them.
    QList<std::optional<CreateVMWizardPreset>> wizardPresets;
    QList<std::optional<QString>> restoredNames;
    // Set by a test before it starts a restore, since collidingRestore reads both flags when it
    // runs.
    bool restoreWaits = false;
    bool restoreSucceeds = false;
    // When set, the import is refused with this text as the reason; it stays nullopt unless a test
    // sets it.
    std::optional<QString> windowsReason;
    // A manual clock owned by the fixture, so that the waiting restore never ends by time alone.
    ManualClock restoreClock;

    // The window goes first, while the VM service, the state and the dialogs it points to still
    // exist. The simulated service is then driven to rest before the remaining members are
    // destroyed in reverse declaration order.
    ~MainWindowFixture()
    {
        window.reset();
        vms.under->settle();
    }

    // Called from the member initializer of `state`, so it may only touch members declared before
    // `state`.
    AppState::Dependencies stateDependencies(bool virtualization)
    {
        AppState::Dependencies d;
        d.settingsService = &vms.settings;
        d.userDefaults = &vms.defaults;
        d.dialogs = &dialogs;
        // A fixed answer that AppState queries on demand. Tests that pass false see the banner
        // only after refreshBackendAvailability.
        d.virtualizationSupported = [virtualization] { return virtualization; };
        d.makeVMService = [this](ModelContext &) {
            // The no-op deleter leaves ownership of the service with `vms`; AppState only borrows
            // it, and the fixture's destructor settles it after the window is gone.
            return std::shared_ptr<VMService>(vms.service.get(), [](VMService *) {});
        };
        d.batteryGuardNotifier = std::make_unique<LoggingBatteryGuardNotifier>();
        // A probe over a path that does not exist, so the power state read never comes from this
        // machine.
        d.powerProbe = std::make_shared<SystemHostPowerProbe>(QStringLiteral("/nonexistent"));
        return d;
    }

    // Runs a few rounds so that events and deletions posted by handlers in an earlier round also
    // run. A sheet closed by deleteLater is gone once this returns.
    void settle()
    {
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    test::FakeHostRoot host;
    bool onThisHost;
    test::VMServiceFixture vms;
    test::RecordingAppDialogs dialogs;
    AppState state;
    std::unique_ptr<MainWindow> window;
};

// Collects the text of every QLabel below `root`, in findChildren order. A null `objectName`
// becomes an empty name, which matches every label.
QStringList mainWindowTexts(QWidget *root, const char *objectName = nullptr)
{
    QStringList texts;
    for (QLabel *label : root->findChildren<QLabel *>(objectName ? QString::fromLatin1(objectName) : QString()))
        texts.append(label->text());
    return texts;
}

} // namespace

// Each private slot is one Qt Test case; a slot named `x_data` supplies the rows for the case `x`.
class TestMainWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before every case so that fonts, styles and sizes are the same on each machine.
    void initTestCase() { test::pinWidgetEnvironment(); }

    // The onboarding layout keeps only its exact 720x620 size. The main layout keeps any size at
    // least 960 wide and 600 high. For example 959.5x800 is reset because 959.5 < 960, and
    // 1400x599 is reset because 599 < 600.
    void layoutKeepsOrResets_data()
    {
        QTest::addColumn<bool>("library");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<bool>("kept");
        QTest::newRow("onboarding at 720x620") << false << QSizeF(720, 620) << true;
        QTest::newRow("onboarding at 960x600") << false << QSizeF(960, 600) << false;
        QTest::newRow("library at 1200x800") << true << QSizeF(1200, 800) << true;
        QTest::newRow("library at 1000x650") << true << QSizeF(1000, 650) << true;
        QTest::newRow("library at 960x600") << true << QSizeF(960, 600) << true;
        QTest::newRow("library 959.5 wide") << true << QSizeF(959.5, 800) << false;
        QTest::newRow("library 950 wide") << true << QSizeF(950, 800) << false;
        QTest::newRow("library 599 high") << true << QSizeF(1400, 599) << false;
        QTest::newRow("library at 720x620") << true << QSizeF(720, 620) << false;
    }

    void layoutKeepsOrResets()
    {
        QFETCH(bool, library);
        QFETCH(QSizeF, size);
        QFETCH(bool, kept);
        // keepsSize takes a QSizeF, so the half-pixel row checks the bound without rounding to
        // 960.
        QCOMPARE(AppWindowLayouts::keepsSize(library ? AppWindowLayout::main : AppWindowLayout::onboarding, size),
                 kept);
    }

    // Onboarding and the library inside the screen with nothing cut short, on each screen
    // people have.
    void fitsEveryScreen()
    {
        // Inside the per-screen run this case would start that run again, so it is skipped there.
        if (test::screenFitChildScreen())
            QSKIP("the run on one screen");
        // Runs fitsTheScreen once per screen and returns one line per failure, all of which are
        // joined into the message.
        const QStringList failures = test::runOnEveryScreen(QStringLiteral("mainwindow"), QStringLiteral("fitsTheScreen"));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    }

    void fitsTheScreen()
    {
        // Only meaningful inside the per-screen run that fitsEveryScreen starts.
        if (!test::screenFitChildScreen())
            QSKIP("run on each screen by fitsEveryScreen");
        QStringList problems;
        // Both layouts, onboarding first and then the library with one VM, so that the library has
        // a row and a detail to lay out.
        for (const bool completed : {false, true}) {
            MainWindowFixture f(completed);
            if (completed)
                f.vms.addVM(QStringLiteral("Debian"));
            // The object name tells which layout a problem or a saved grab belongs to.
            f.window->setObjectName(completed ? QStringLiteral("library") : QStringLiteral("onboarding"));
            // As the application opens it.
            WindowPlacement::place(f.window.get());
            f.window->show();
            QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
            // Several rounds let the layout and any deferred resize finish before the window is
            // measured.
            for (int round = 0; round < 5; ++round)
                QCoreApplication::processEvents();
            problems << test::screenFitProblems(f.window.get());
            problems << test::checkScreenFitGrab(f.window.get(), f.window->objectName());
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    }

    // The menus carry the shortcut table's keys, and none of them needs the Super key.
    void menusShowTheShortcutTable()
    {
        // Every table entry must parse as exactly one key chord, and none may use the Meta
        // modifier.
        for (const AppShortcuts::Entry &entry : AppShortcuts::all()) {
            const QKeySequence keys(entry.keys);
            QCOMPARE(keys.count(), 1);
            QVERIFY2(!keys[0].keyboardModifiers().testFlag(Qt::MetaModifier), qPrintable(entry.keys));
        }
        MainWindowFixture f;
        const auto shortcutOf = [&f](const QString &name) {
            const auto *action = f.window->findChild<QAction *>(name);
            // PortableText gives the same key names on every platform. A missing action reads
            // "(none)", so the comparison fails with a message instead of a null dereference.
            return action ? action->shortcut().toString(QKeySequence::PortableText) : QStringLiteral("(none)");
        };
        QCOMPARE(shortcutOf(QStringLiteral("quitAction")), QStringLiteral("Ctrl+Q"));
        QStringList vmMenu;
        const auto *menu = f.window->findChild<QMenu *>(QStringLiteral("virtualMachineMenu"));
        QVERIFY(menu);
        // Separators and actions without a shortcut are left out, so the list holds only the
        // menu's keyed commands, in menu order.
        for (const QAction *action : menu->actions())
            if (!action->isSeparator() && !action->shortcut().isEmpty())
                vmMenu << action->text() + u' ' + action->shortcut().toString(QKeySequence::PortableText);
        QCOMPARE(vmMenu, (QStringList{"Start Ctrl+Alt+R", "Show Display Ctrl+Shift+D", "Shut Down… Ctrl+Alt+Q",
                                      "Send Ctrl+Alt+Delete Ctrl+Alt+End", "Overview Ctrl+1", "Display Ctrl+2",
                                      "Shared Folders Ctrl+3", "Snapshots Ctrl+4", "Logs Ctrl+5"}));
    }

    // A display window whose guest has the keyboard still quits on Ctrl+Q, while other Ctrl keys
    // go on to the guest.
    void quitFromAFocusedDisplayWindow()
    {
        MainWindowFixture f;
        f.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
        QSignalSpy quit(f.window.get(), &MainWindow::quitRequested);
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        // A separate top-level widget stands in for the display window, so that focus is outside
        // the main window when the keys arrive.
        QWidget display;
        auto *guest = new VNCGuestView(defaults, QApplication::clipboard(), &display);
        guest->setFixedSize(320, 200);
        display.show();
        display.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&display));
        guest->setFocus();
        // Focus may arrive a little after activation, hence the retrying check.
        QTRY_VERIFY(guest->hasFocus());

        // A ShortcutOverride the widget accepts is taken as a key for the widget and keeps any
        // application shortcut from firing; Ctrl+C must go to the guest this way.
        QKeyEvent copy(QEvent::ShortcutOverride, Qt::Key_C, Qt::ControlModifier);
        QApplication::sendEvent(guest, &copy);
        QVERIFY2(copy.isAccepted(), "Ctrl+C belongs to the guest");
        // Left unaccepted, Ctrl+Q is free to trigger the application's quit shortcut even though
        // the guest has focus.
        QKeyEvent quitKeys(QEvent::ShortcutOverride, Qt::Key_Q, Qt::ControlModifier);
        QApplication::sendEvent(guest, &quitKeys);
        QVERIFY2(!quitKeys.isAccepted(), "Ctrl+Q belongs to Halvane");

        // A real key click follows the whole path, and quitRequested must fire exactly once.
        QTest::keyClick(guest, Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(quit.count(), 1);
    }

    void onboardingWalksToTheLibrary()
    {
        MainWindowFixture f;
        MainWindow &window = *f.window;
        // Room around the window on the screen, so growing about the centre keeps it there.
        const QRect screen = window.screen()->availableGeometry();
        // The offset is half of 720x620, so the window's centre sits on the screen's centre with
        // room to grow to 1200x800 on every side.
        window.move(screen.center() - QPoint(360, 310));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QVERIFY(window.onboarding());
        QVERIFY(!window.library());
        // The onboarding layout fixes the size: minimum, maximum and current size are all 720x620.
        QCOMPARE(window.size(), QSize(720, 620));
        QCOMPARE(window.minimumSize(), QSize(720, 620));
        QCOMPARE(window.maximumSize(), QSize(720, 620));

        OnboardingView *onboarding = window.onboarding();
        // The expected title, primary button text and back button of each page, in order. Steps
        // are counted from 0: Welcome 0, Compatibility 1, Notices 2, Storage 3.
        const struct
        {
            const char *page;
            const char *primary;
            bool back;
        } steps[] = {
            {"Welcome to Halvane", "Continue", false},
            {"System Compatibility", "Continue", true},
            {"Important Notices", "Continue", true},
            {"Storage Location", "Get Started", true},
        };
        for (const auto &step : steps) {
            QCOMPARE(onboarding->currentPage()->titleLabel()->text(), QString::fromLatin1(step.page));
            QCOMPARE(onboarding->primaryButton()->text(), QString::fromLatin1(step.primary));
            QCOMPARE(onboarding->backButton() != nullptr, step.back);
            // Return is pressed only on the three Continue pages, so the loop ends on the Storage
            // Location page without finishing onboarding.
            if (QString::fromLatin1(step.primary) == QLatin1String("Continue")) {
                // Return presses the primary button on every page, wherever the focus is.
                QTest::keyClick(&window, Qt::Key_Return);
            }
        }
        // Back goes one page back; the compatibility page runs its checks again.
        onboarding->backButton()->click();
        // Step 2 is the notices page; one Return then brings the walk back to Storage Location.
        QCOMPARE(onboarding->viewModel().currentStep(), 2);
        QTest::keyClick(&window, Qt::Key_Return);

        // The centre is taken before completion so the growth about it can be measured afterwards.
        const QPointF centre = QRectF(window.geometry()).center();
        QTest::keyClick(&window, Qt::Key_Return);
        // The folder is stored before completion is announced.
        QVERIFY(!f.state.hasCompletedOnboarding());
        // The chosen folder is in the defaults while the completion flag is still false, which
        // shows the order: store the folder, then announce completion.
        QCOMPARE(f.vms.defaults.text(QStringLiteral("vmStoragePath")), std::optional<QString>(f.vms.storage()));
        // The switch to the library happens after the Return press has been handled, so these
        // checks retry until it has.
        QTRY_VERIFY(window.library());
        QVERIFY(f.state.hasCompletedOnboarding());
        QCOMPARE(window.layout(), AppWindowLayout::main);
        QTRY_COMPARE(window.size(), QSize(1200, 800));
        // After the switch the main layout has a 960x600 minimum and no maximum, so the user may
        // resize freely.
        QCOMPARE(window.minimumSize(), QSize(960, 600));
        QCOMPARE(window.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
        const QPointF after = QRectF(window.geometry()).center();
        // The window grows about its centre; the offscreen platform's 2-pixel frame may shift it.
        QVERIFY2(qAbs(after.x() - centre.x()) <= 3 && qAbs(after.y() - centre.y()) <= 3,
                 qPrintable(QStringLiteral("%1,%2 -> %3,%4").arg(centre.x()).arg(centre.y()).arg(after.x()).arg(after.y())));
        // The onboarding view is removed through deferred deletion and exists until settle() runs.
        f.settle();
        QVERIFY(!window.onboarding());
        QVERIFY(window.findChildren<OnboardingView *>().isEmpty());
        QVERIFY(window.library()->emptyState());
    }

    void userSizedLibraryIsKept()
    {
        // A fixture with onboarding done opens straight into the library at the default 1200x800.
        MainWindowFixture f(true);
        MainWindow &window = *f.window;
        QCOMPARE(window.size(), QSize(1200, 800));
        window.resize(1000, 650);
        // 1000x650 is within the main layout's bounds, so applying the layout leaves it alone.
        AppWindowLayouts::apply(AppWindowLayout::main, &window);
        QCOMPARE(window.size(), QSize(1000, 650));
        window.resize(960, 800);
        // The 960-wide minimum would stop the resize to 950, so it is lifted to reach a size the
        // layout must reset.
        window.setMinimumSize(0, 0);
        window.resize(950, 800);
        AppWindowLayouts::apply(AppWindowLayout::main, &window);
        // 950 is below 960, so applying the layout brings the window back to its default size, not
        // just to the minimum.
        QCOMPARE(window.size(), QSize(1200, 800));
    }

    void compatibilityPageShowsTheChecks()
    {
        MainWindowFixture f;
        OnboardingView *onboarding = f.window->onboarding();
        f.window->show();
        // Going to step 1 starts the checks; the first reads below happen before they have
        // finished.
        onboarding->viewModel().setCurrentStep(1);
        auto *page = qobject_cast<CompatibilityCheckView *>(onboarding->currentPage());
        QVERIFY(page);
        // Right after the checks start the disk row is still running and there is no summary yet.
        QCOMPARE(toString(page->row(QStringLiteral("disk"))->status()), QStringLiteral("running"));
        QCOMPARE(page->summaryText(), QString());
        // Waits on the permissions row, after which the summary must already say the computer is
        // compatible.
        QTRY_VERIFY(page->row(QStringLiteral("permissions"))->status() == CheckStatus::passed);
        QCOMPARE(page->summaryText(), QStringLiteral("Your computer is compatible!"));
        // The fake host has KVM, every package and 100 GB free, so no explaining card shows for
        // disk or for any host check.
        QVERIFY(!page->diskCard());
        QCOMPARE(page->row(QStringLiteral("virtualization"))->mark()->accessibleName(), QStringLiteral("Passed"));
        for (const QString &key : {QStringLiteral("virtualization"), QStringLiteral("engine"), QStringLiteral("system")})
            QVERIFY(!page->hostCard(key));
    }

    // The page as this computer fills it in (the CI machines are x86-64 PCs without /dev/kvm,
    // with Debian's QEMU installed): emulation is said and is not a failure.
    void compatibilityPageOnThisHost()
    {
        // The fourth argument passes a null host to onboarding, so the page reports this computer,
        // not the fake root.
        MainWindowFixture f(false, true, {}, true);
        OnboardingView *onboarding = f.window->onboarding();
        f.window->show();
        onboarding->viewModel().setCurrentStep(1);
        auto *page = qobject_cast<CompatibilityCheckView *>(onboarding->currentPage());
        QVERIFY(page);
        // Waits until the checks have left the running state, whatever their results.
        QTRY_VERIFY(page->row(QStringLiteral("permissions"))->status() != CheckStatus::running);
        // The expected result is worked out from this machine: it counts as accelerated only on
        // arm64 with a writable /dev/kvm. On an x86-64 machine the row is therefore "warning" and
        // its host card shows.
        const bool accelerated = QSysInfo::currentCpuArchitecture() == QLatin1String("arm64")
            && QFileInfo(QStringLiteral("/dev/kvm")).isWritable();
        QCOMPARE(toString(page->row(QStringLiteral("virtualization"))->status()),
                 accelerated ? QStringLiteral("passed") : QStringLiteral("warning"));
        QCOMPARE(bool(page->hostCard(QStringLiteral("virtualization"))), !accelerated);
        // Running without acceleration may be a warning, but the engine row and the summary must
        // never report a failure.
        QVERIFY(page->row(QStringLiteral("engine"))->status() != CheckStatus::failed);
        QVERIFY(!page->summaryText().startsWith(QStringLiteral("Some checks failed")));
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts");
        QDir().mkpath(folder);
        // The page is saved as an image so that its look on this machine can be inspected after
        // the run.
        const QImage shot = page->grab().toImage();
        QVERIFY(!shot.isNull());
        QVERIFY(shot.save(folder + QStringLiteral("/onboarding-compatibility-this-host.png")));
    }

    void noticesPageOpensTheSheets()
    {
        MainWindowFixture f;
        OnboardingView *onboarding = f.window->onboarding();
        // Step 2 is the notices page, which can be shown without running the checks.
        onboarding->viewModel().setCurrentStep(2);
        auto *page = qobject_cast<RequirementsAndNoticesStepView *>(onboarding->currentPage());
        QVERIFY(page);
        QCOMPARE(page->findChildren<HvCard *>(QStringLiteral("noticeCard")).size(), 3);
        page->findChild<QPushButton *>(QStringLiteral("systemRequirements"))->click();
        QVERIFY(page->activeSheet());
        QCOMPARE(page->activeSheet()->windowTitle(), QStringLiteral("System Requirements"));
        QStringList pills;
        // Every pill in the requirements sheet, in the order findChildren returns them.
        for (HvTextPill *pill : page->activeSheet()->findChildren<HvTextPill *>())
            pills.append(pill->text());
        // The checks have not run: every requirement is still being checked.
        QCOMPARE(pills, QStringList(5, QStringLiteral("Checking")));
        // The sheet is deleted later, so it is gone only after settle().
        page->activeSheet()->closeButton()->click();
        f.settle();
        QVERIFY(!page->activeSheet());
    }

    void requirementPills_data()
    {
        // The status is optional: nullopt stands for a requirement whose check has never run.
        QTest::addColumn<std::optional<CheckStatus>>("status");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QColor>("tint");
        const QPalette light = QApplication::palette();
        QTest::newRow("none") << std::optional<CheckStatus>() << "Required"
                              << Hv::systemColor(Hv::SystemColor::secondaryLabel, light);
        QTest::newRow("running") << std::optional(CheckStatus::running) << "Checking"
                                 << Hv::systemColor(Hv::SystemColor::yellow, light);
        QTest::newRow("passed") << std::optional(CheckStatus::passed) << "Ready"
                                << Hv::systemColor(Hv::SystemColor::green, light);
        QTest::newRow("failed") << std::optional(CheckStatus::failed) << "Failed"
                                << Hv::systemColor(Hv::SystemColor::red, light);
        QTest::newRow("warning") << std::optional(CheckStatus::warning) << "Warning"
                                 << Hv::systemColor(Hv::SystemColor::orange, light);
    }

    void requirementPills()
    {
        QFETCH(std::optional<CheckStatus>, status);
        QFETCH(QString, label);
        QFETCH(QColor, tint);
        // The test owns the pill because makeRequirementStatusPill returns it without a parent.
        std::unique_ptr<HvTextPill> pill(makeRequirementStatusPill(status));
        QCOMPARE(pill->text(), label);
        // The tint is resolved against the current palette before the comparison, so it must
        // follow the palette's system colour for that status.
        QCOMPARE(pill->tint().resolve(QApplication::palette()), tint);
    }

    void openSourceNotices()
    {
        QList<QUrl> opened;
        // The URL handler is injected, so links are recorded in `opened` instead of being opened.
        ProductNoticeSheetView sheet(ProductNoticeSheet::openSource, {}, nullptr,
                                     [&opened](const QUrl &url) { opened.append(url); });
        QCOMPARE(sheet.windowTitle(), QStringLiteral("Open Source Notices"));
        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        // At its opening size everything wraps inside the sheet's width.
        QVERIFY(!sheet.scrollArea()->horizontalScrollBar()->isVisible());
        const QList<HvCard *> cards = sheet.findChildren<HvCard *>(QStringLiteral("noticeCard"));
        // One card per catalog entry, no more and no fewer.
        QCOMPARE(cards.size(), ProductInfoCatalog::openSourceEntries().size());
        // Finds a card by any of its labels whose text is exactly `name`. It returns null when no
        // card has one, which the check below catches.
        const auto cardNamed = [&cards](const QString &name) -> HvCard * {
            for (HvCard *card : cards) {
                for (QLabel *label : card->findChildren<QLabel *>())
                    if (label->text() == name)
                        return card;
            }
            return nullptr;
        };
        // The titles as shown: a single "&" would be a mnemonic and show as an underline.
        const auto controls = [](HvCard *card) {
            QStringList shown;
            for (QPushButton *button : card->findChild<QWidget *>(QStringLiteral("links"))->findChildren<QPushButton *>()) {
                // A text that still has a mnemonic after escaping would be drawn with an
                // underline; such a text is recorded as an extra entry so that the comparison
                // fails.
                if (!QKeySequence::mnemonic(button->text()).isEmpty())
                    shown.append(QStringLiteral("mnemonic in ") + button->text());
                // "&&" is how a button shows a literal "&", so it is turned back into "&" to
                // compare with the titles as a user reads them.
                shown.append(QString(button->text()).replace(QStringLiteral("&&"), QStringLiteral("&")));
                // Every link lies inside the card.
                if (!card->rect().contains(QRect(button->mapTo(card, QPoint()), button->size())))
                    shown.append(QStringLiteral("cut off: ") + button->text());
            }
            return shown;
        };
        HvCard *qemu = cardNamed(QStringLiteral("QEMU"));
        HvCard *qt = cardNamed(QStringLiteral("Qt"));
        HvCard *gcc = cardNamed(QStringLiteral("GCC"));
        QVERIFY(qemu && qt && gcc);
        QCOMPARE(controls(qemu), (QStringList{"Open Project Homepage", "View Source Repository",
                                              "Download Sources for This Version", "Build Scripts & Patches",
                                              "View GPLv2 License"}));
        QCOMPARE(controls(qt), (QStringList{"Open Project Homepage", "View Source Repository",
                                            "Download Sources for This Version", "View LGPLv3 License"}));
        QCOMPARE(controls(gcc), QStringList{"Open Project Homepage"});

        // The first link of the QEMU card is its homepage, and clicking it hands exactly one URL
        // to the handler.
        qemu->findChild<QWidget *>(QStringLiteral("links"))->findChildren<QPushButton *>().at(0)->click();
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://www.qemu.org/"))});

        // The licence button opens a read-only sheet holding the full licence text, checked by
        // three phrases from its beginning, middle and end.
        qemu->findChild<QPushButton *>(QStringLiteral("licenseButton"))->click();
        OpenSourceLicenseSheetView *license = sheet.openSourceContent()->licenseSheet();
        QVERIFY(license);
        QCOMPARE(license->windowTitle(), QStringLiteral("GPLv2 License"));
        const QString text = license->textView()->toPlainText();
        QVERIFY(text.contains(QStringLiteral("GNU GENERAL PUBLIC LICENSE")));
        QVERIFY(text.contains(QStringLiteral("Version 2, June 1991")));
        QVERIFY(text.contains(QStringLiteral("END OF TERMS AND CONDITIONS")));
        QVERIFY(license->textView()->isReadOnly());
        // Each licence sheet is closed before the next one opens, and the second is fetched again
        // from the content view.
        license->close();

        qt->findChild<QPushButton *>(QStringLiteral("licenseButton"))->click();
        license = sheet.openSourceContent()->licenseSheet();
        QVERIFY(license);
        QCOMPARE(license->windowTitle(), QStringLiteral("LGPLv3 License"));
        // The Lesser GPL v3 and the GPL v3 it adds its permissions to.
        QVERIFY(license->textView()->toPlainText().contains(QStringLiteral("GNU LESSER GENERAL PUBLIC LICENSE")));
        QVERIFY(license->textView()->toPlainText().contains(QStringLiteral("Version 3, 29 June 2007")));
        QVERIFY(license->textView()->toPlainText().contains(QStringLiteral("TERMS AND CONDITIONS")));
        license->close();
    }

    void catalogIsStableAndComplete()
    {
        // Both calls must give the same entries in the same order.
        const QList<OpenSourceEntry> &first = ProductInfoCatalog::openSourceEntries();
        const QList<OpenSourceEntry> &second = ProductInfoCatalog::openSourceEntries();
        QCOMPARE(ProductInfoCatalog::legalNotices().size(), 5);
        QCOMPARE(ProductInfoCatalog::defaultSystemRequirements().size(), 4);
        QCOMPARE(first.size(), second.size());
        QStringList licensed;
        for (qsizetype i = 0; i < first.size(); ++i) {
            QCOMPARE(first.at(i).id, second.at(i).id);
            // A null id would let two entries share the same missing key.
            QVERIFY(!first.at(i).id.isNull());
            QVERIFY(first.at(i).destination.scheme() == QStringLiteral("https"));
            // Only entries that carry a licence text are listed here. More than 10000 characters
            // means a full licence text, not a short notice.
            if (first.at(i).licenseText) {
                licensed.append(first.at(i).name + u' ' + first.at(i).licenseName.value_or(QString()));
                QVERIFY2(first.at(i).licenseText->size() > 10000, qPrintable(first.at(i).name));
            }
        }
        // The copyleft parts carry their licence's text.
        QCOMPARE(licensed, (QStringList{"QEMU GPLv2", "GLib, pixman, libslirp and others LGPL-2.1", "Qt LGPLv3",
                                        "libxcrypt LGPL-2.1", "xorriso GPLv3"}));
        for (const RequirementStatusEntry &entry : ProductInfoCatalog::defaultSystemRequirements())
            QVERIFY(!entry.status);
        // Without a version the sources URL points at "latest"; with one, at a folder named by
        // that version.
        QCOMPARE(OpenSourceDelivery::sourcesURL(std::nullopt).path(), QStringLiteral("/download/source/latest/"));
        QCOMPARE(OpenSourceDelivery::sourcesURL(QStringLiteral("1.4.2")).path(), QStringLiteral("/download/source/1.4.2/"));
    }

    // Each acknowledged component is one this build links (seen loaded in this process, which
    // links the application's libraries), runs (one of the programs and firmware it starts),
    // finds linked into the QEMU it runs (readelf), or is built with; and only those.
    void openSourceEntriesAreWhatTheBuildUses_data()
    {
        // How the build uses the component ("links", "QEMU links", "runs" or "builds") and the
        // file names that prove that use.
        QTest::addColumn<QString>("use");
        QTest::addColumn<QStringList>("evidence");
        QTest::newRow("QEMU") << "runs" << QStringList{"qemu-system-aarch64", "qemu-img", "virtiofsd"};
        QTest::newRow("GLib, pixman, libslirp and others")
            << "QEMU links" << QStringList{"libglib-2.0.so", "libpixman-1.so", "libslirp.so"};
        QTest::newRow("TianoCore EDK II") << "runs" << QStringList{"AAVMF_CODE.fd", "AAVMF_VARS.fd"};
        QTest::newRow("swtpm & libtpms") << "runs" << QStringList{"swtpm"};
        QTest::newRow("Qt") << "links"
                            << QStringList{"libQt6Core.so", "libQt6Gui.so", "libQt6Widgets.so", "libQt6Network.so",
                                           "libQt6Sql.so", "libQt6DBus.so", "libQt6Svg.so"};
        QTest::newRow("QtKeychain") << "links" << QStringList{"libqt6keychain.so"};
        QTest::newRow("SQLite") << "links" << QStringList{"libsqlite3.so"};
        QTest::newRow("zlib") << "links" << QStringList{"libz.so"};
        QTest::newRow("libxcrypt") << "links" << QStringList{"libcrypt.so"};
        QTest::newRow("OpenSSH") << "runs" << QStringList{"ssh", "scp", "ssh-keygen"};
        QTest::newRow("xorriso") << "runs" << QStringList{"xorriso"};
        QTest::newRow("Info-ZIP UnZip") << "runs" << QStringList{"unzip", "zipinfo"};
        QTest::newRow("GCC") << "links" << QStringList{"libstdc++.so", "libgcc_s.so"};
        QTest::newRow("CMake") << "builds" << QStringList{"CMakeCache.txt"};
    }

    void openSourceEntriesAreWhatTheBuildUses()
    {
        QFETCH(QString, use);
        QFETCH(QStringList, evidence);
        QStringList names;
        for (const OpenSourceEntry &entry : ProductInfoCatalog::openSourceEntries())
            names.append(entry.name);
        // The row's data tag is the entry's name, so each row checks that the catalog has that
        // entry.
        QVERIFY2(names.contains(QString::fromUtf8(QTest::currentDataTag())), qPrintable(names.join(u'|')));
        // Fourteen catalog entries and fourteen rows above: together with the name check, every
        // row has an entry and every entry has a row.
        QCOMPARE(names.size(), 14); // one row above per entry, and no entry without a row

        QStringList found;
        if (use == u"links") {
            // The SQLite driver the library store opens brings its library in.
            {
                QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("probe"));
                database.setDatabaseName(QStringLiteral(":memory:"));
                QVERIFY(database.open());
            }
            QSqlDatabase::removeDatabase(QStringLiteral("probe"));
            QStringList loaded;
            // dl_iterate_phdr visits every object loaded in this process; only the file name of
            // each is kept, and returning 0 goes on to the next.
            dl_iterate_phdr([](dl_phdr_info *info, size_t, void *data) {
                static_cast<QStringList *>(data)->append(QFileInfo(QString::fromLocal8Bit(info->dlpi_name)).fileName());
                return 0;
            }, &loaded);
            for (const QString &library : evidence)
                if (std::any_of(loaded.begin(), loaded.end(), [&](const QString &name) { return name.startsWith(library); }))
                    found.append(library);
        } else if (use == u"runs") {
            // The programs and firmware the application starts and hands to QEMU.
            QStringList programs{QFileInfo(VZQEMUSharedFolders::defaultDaemon).fileName(),
                                 QFileInfo(VMBackupService::UnzipTool).fileName(),
                                 QFileInfo(VMBackupService::ZipinfoTool).fileName()};
            for (const auto component : {HostCapabilities::Component::emulator, HostCapabilities::Component::imageTool,
                                         HostCapabilities::Component::firmwareCode,
                                         HostCapabilities::Component::firmwareVariables,
                                         HostCapabilities::Component::tpmEmulator, HostCapabilities::Component::discTool,
                                         HostCapabilities::Component::sshClient, HostCapabilities::Component::secureCopy,
                                         HostCapabilities::Component::sshKeyTool})
                programs.append(HostCapabilities::componentName(component));
            for (const QString &program : evidence)
                if (programs.contains(program))
                    found.append(program);
        } else if (use == u"QEMU links") {
            QProcess readelf;
            // `readelf -d` prints the dynamic section of the Debian QEMU executable, whose needed
            // libraries appear as "[name]".
            readelf.start(QStringLiteral("/usr/bin/readelf"), {QStringLiteral("-d"), QEMUComponentLocations::debian().executable});
            QVERIFY(readelf.waitForFinished(30000));
            const QString dynamic = QString::fromLocal8Bit(readelf.readAllStandardOutput());
            for (const QString &library : evidence)
                if (dynamic.contains(QStringLiteral("[") + library))
                    found.append(library);
        } else if (use == u"builds") {
            // A CMake cache in the parent of the test helper folder shows the build was configured
            // with CMake.
            if (QFile::exists(QStringLiteral(HALVANE_TEST_HELPER_DIR "/../CMakeCache.txt")))
                found.append(evidence);
        }
        // `found` is built by walking `evidence` in order, so the lists are equal only if every
        // piece of evidence was found.
        QCOMPARE(found, evidence);
    }

    void updateInfoSheet_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<bool>("withURL");
        QTest::addColumn<QStringList>("cards");
        QTest::addColumn<bool>("download");
        // With no items the sheet shows one placeholder card, and a URL for an available update
        // gives it a download button.
        QTest::newRow("no items") << "updateAvailable" << QStringList() << true
                                  << QStringList{"No release notes provided for this build."} << true;
        // Items are numbered from 1 and duplicates are kept. The markup item must show as the
        // literal text "<b>x</b>".
        QTest::newRow("numbered, duplicates kept") << "releaseNotes" << QStringList{"Faster", "Faster", "<b>x</b>"}
                                                   << true << QStringList{"1.", "Faster", "2.", "Faster", "3.", "<b>x</b>"}
                                                   << false;
        QTest::newRow("rollback never offers the download") << "rollbackGuidance" << QStringList{"Keep a backup"} << true
                                                            << QStringList{"1.", "Keep a backup"} << false;
        // An available update without a URL offers no download.
        QTest::newRow("update without address") << "updateAvailable" << QStringList{"Fixes"} << false
                                                << QStringList{"1.", "Fixes"} << false;
    }

    void updateInfoSheet()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, items);
        QFETCH(bool, withURL);
        QFETCH(QStringList, cards);
        QFETCH(bool, download);
        // Every kind string in the rows names a sheet kind, so the optional is dereferenced
        // without a check.
        const UpdateInfoSheet sheetKind = *updateInfoSheetFromString(kind);
        const QUrl url(QStringLiteral("https://example.org/get"));
        QList<QUrl> opened;
        UpdateInfoSheetView sheet(sheetKind, QStringLiteral("Heading"), items,
                                  withURL ? std::optional(url) : std::nullopt, nullptr,
                                  [&opened](const QUrl &target) { opened.append(target); });
        QStringList shown;
        // The texts of each item card in order, so "1." and its item appear side by side.
        for (HvCard *card : sheet.findChildren<HvCard *>(QStringLiteral("itemCard")))
            shown += mainWindowTexts(card);
        QCOMPARE(shown, cards);
        QCOMPARE(sheet.findChild<QLabel *>(QStringLiteral("heading"))->text(), QStringLiteral("Heading"));
        // The heading is plain text, so a heading with markup would show literally.
        QCOMPARE(sheet.findChild<QLabel *>(QStringLiteral("heading"))->textFormat(), Qt::PlainText);
        QCOMPARE(sheet.downloadButton() != nullptr, download);
        if (download) {
            // Only rows that offer the download click it, and exactly the given URL must reach the
            // handler.
            sheet.downloadButton()->click();
            QCOMPARE(opened, QList<QUrl>{url});
        }
    }

    void updateSheetDismissesOncePerSheet()
    {
        MainWindowFixture f(true);
        f.window->show();
        // Each set or clear of the available update counts as one change.
        QSignalSpy changes(&f.state, &AppState::availableUpdateChanged);
        f.state.setAvailableUpdate(AppState::AvailableUpdate{
            QStringLiteral("2.0"), {QStringLiteral("New sidebar")}, QUrl(QStringLiteral("https://example.org/2.0"))});
        // Offering an update opens its sheet at once, with the version in the title.
        QVERIFY(f.window->updateSheet());
        QCOMPARE(f.window->updateSheet()->windowTitle(), QStringLiteral("Available Update"));
        QCOMPARE(f.window->updateSheet()->findChild<QLabel *>(QStringLiteral("heading"))->text(),
                 QStringLiteral("Halvane 2.0 Update Available"));
        QVERIFY(f.window->updateSheet()->downloadButton());

        // Closing the sheet dismisses the update: the offer is cleared, the version is stored, and
        // the sheet is deleted once settle() runs.
        f.window->updateSheet()->closeButton()->click();
        f.settle();
        QVERIFY(!f.window->updateSheet());
        QVERIFY(!f.state.availableUpdate());
        QCOMPARE(f.vms.defaults.text(QStringLiteral("dismissedUpdateVersion")), std::optional<QString>("2.0"));
        // Two changes: the offer and the clear that the dismissal made.
        QCOMPARE(changes.size(), 2); // offered, dismissed once

        // A later offer shows again; withdrawing it closes the sheet without a dismissal.
        f.state.setAvailableUpdate(AppState::AvailableUpdate{QStringLiteral("3.0"), {}, std::nullopt});
        QVERIFY(f.window->updateSheet());
        // Withdrawing the offer closes the sheet. It is not a dismissal, so the stored version
        // stays "2.0", and the count reaches 4 with this offer and its withdrawal.
        f.state.setAvailableUpdate(std::nullopt);
        f.settle();
        QVERIFY(!f.window->updateSheet());
        QVERIFY(f.window->findChildren<UpdateInfoSheetView *>().isEmpty());
        QCOMPARE(f.vms.defaults.text(QStringLiteral("dismissedUpdateVersion")), std::optional<QString>("2.0"));
        QCOMPARE(changes.size(), 4);
    }

    void updateSheetOverOnboarding()
    {
        MainWindowFixture f(false);
        // The update is offered while onboarding is still showing.
        f.state.setAvailableUpdate(AppState::AvailableUpdate{QStringLiteral("2.1"), {}, std::nullopt});
        QVERIFY(f.window->onboarding());
        QVERIFY(f.window->updateSheet());
    }

    void libraryBannersAndSelection()
    {
        // Onboarding is done and virtualization is reported missing, but the banner waits for an
        // explicit availability refresh.
        MainWindowFixture f(true, false);
        f.window->show();
        LibraryView *library = f.window->library();
        QVERIFY(library);
        QVERIFY(library->banners().isEmpty());
        QVERIFY(library->emptyState());
        QCOMPARE(library->emptyState()->titleLabel()->text(), QStringLiteral("No VM Selected"));
        QCOMPARE(library->emptyState()->descriptionLabel()->text(),
                 QStringLiteral("Select a VM from the sidebar or create a new one"));
        QVERIFY(library->emptyState()->demoButton());
        // The toolbar keeps its own height; the sidebar and the detail area take the rest.
        f.window->resize(1000, 700);
        f.settle();
        auto *toolbar = library->findChild<QWidget *>(QStringLiteral("libraryToolbar"));
        QVERIFY(toolbar);
        // The toolbar keeps its preferred height; in a 700-high window more than 600 pixels are
        // left for the sidebar and detail.
        QCOMPARE(toolbar->height(), toolbar->sizeHint().height());
        QVERIFY(library->height() - toolbar->height() > 600);

        // Only now is virtualization checked, and the missing support shows as one error banner
        // with no action to offer.
        f.state.refreshBackendAvailability();
        QCOMPARE(library->banners().size(), 1);
        QCOMPARE(library->banners().at(0)->kind(), HvBanner::Kind::error);
        QVERIFY(!library->banners().at(0)->actionButton());

        // The markup in the name must reach the pane literally, not be drawn as rich text.
        std::shared_ptr<VMRecord> vm = f.vms.addVM(QStringLiteral("Ubuntu <b>Dev</b>"));
        library->viewModel().setSelectedVM(vm);
        QVERIFY(!library->emptyState());
        QVERIFY(library->detailPane());
        // Reads the first label in the pane, or the pane's own text when it is a label itself.
        QCOMPARE(mainWindowTexts(library->detailPane()).value(0, qobject_cast<QLabel *>(library->detailPane())->text()),
                 QStringLiteral("Ubuntu <b>Dev</b>"));

        // Removing the selected VM from the store clears the selection, and the empty state
        // returns after settle().
        f.vms.context().remove(vm);
        f.settle();
        QVERIFY(library->emptyState());
        QVERIFY(!library->detailPane());
    }

    void libraryFollowsTheAppearance_data()
    {
        QTest::addColumn<bool>("toDark");
        QTest::newRow("light to dark") << true;
        QTest::newRow("dark to light") << false;
    }

    // The library built in one appearance and switched to the other draws as one built in the
    // other: the application builds its main window before the desktop's portal has answered,
    // and the desktop may switch at any time. Nothing (bars, symbols, the rows' dots) keeps a
    // colour of the palette it was built under.
    void libraryFollowsTheAppearance()
    {
        QFETCH(bool, toDark);
        const QPalette from = toDark ? HvAppearance::lightPalette() : HvAppearance::darkPalette();
        const QPalette to = toDark ? HvAppearance::darkPalette() : HvAppearance::lightPalette();
        // Every grab changes the application palette, so the guard puts the light palette back
        // however the case ends.
        const auto restore = qScopeGuard([] { QApplication::setPalette(HvAppearance::lightPalette()); });
        // Builds a library under one palette, fills it, switches to the second and grabs it at
        // scale 1, so both grabs are the same size in pixels.
        const auto grabLibrary = [](const QPalette &built, const QPalette &shown) {
            QApplication::setPalette(built);
            MainWindowFixture f(true);
            const std::shared_ptr<VMRecord> vm = f.vms.addVM(QStringLiteral("Debian"));
            vm->setIsFavorite(true);
            f.vms.addVM(QStringLiteral("Fedora"));
            // A suspended VM, selected: its badge and dot stand on the highlight.
            const std::shared_ptr<VMRecord> suspended = f.vms.addVM(QStringLiteral("Ubuntu"));
            // A saved state file in the VM's folder is what makes the third VM suspended.
            files::writeInPlace(suspended->vmPath() + QStringLiteral("/state.vzvmsave"), "saved");
            f.window->resize(1000, 700);
            f.window->show();
            // The list has loaded: its indicator is gone in both grabs.
            VMSidebarView *sidebar = f.window->library()->sidebar();
            // The simulated service is driven until the sidebar has loaded, so no loading
            // indicator appears in either grab.
            f.vms.under->driveUntil([sidebar] { return !sidebar->viewModel().isLoading(); });
            f.settle();
            sidebar->setSelectedVM(suspended);
            f.settle();
            QApplication::setPalette(shown);
            f.settle();
            return test::grabAt1x(f.window.get());
        };
        // Built light and shown dark (or the other way), then compared with one built and shown in
        // the target palette; any pixel kept from the first palette makes them differ.
        const QImage switched = grabLibrary(from, to);
        const QImage built = grabLibrary(to, to);
        QVERIFY(switched.save(QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts/library-switched.png")));
        QCOMPARE(test::differingPixels(switched, built), 0);
    }

    // The File menu and the toolbar's "New" menu open the wizard through one set of rules;
    // a request posted while the window is hidden waits until it shows.
    void fileMenuAndToolbarOpenTheWizard()
    {
        MainWindowFixture f(true, true);
        auto fileAction = [&](const QString &title) -> QAction * {
            // The first menu in the bar is the File menu; a missing title returns null, which the
            // check below catches.
            for (QAction *action : f.window->menuBar()->actions().constFirst()->menu()->actions()) {
                if (action->text() == title)
                    return action;
            }
            return nullptr;
        };
        QAction *newVM = fileAction(QStringLiteral("New Virtual Machine…"));
        QAction *import = fileAction(QStringLiteral("Import from Parallels Desktop…"));
        QVERIFY(newVM && import);
        QCOMPARE(newVM->shortcut(), QKeySequence(QKeySequence::New));
        QVERIFY(newVM->isEnabled() && import->isEnabled());

        // Hidden: the request waits for the window, which the command brings up.
        f.state.requestNewVM();
        f.settle();
        QVERIFY(f.wizardPresets.isEmpty());
        f.window->show();
        f.settle();
        // A single recorded preset, nullopt, means one plain wizard was opened.
        QCOMPARE(f.wizardPresets, (QList<std::optional<CreateVMWizardPreset>>{std::nullopt}));
        LibraryView *library = f.window->library();
        QVERIFY(library->primarySheet());
        QVERIFY(library->primarySheet()->isVisible());
        QCOMPARE(library->primarySheet()->windowModality(), Qt::WindowModal);
        // A window-modal sheet marks the primary flow busy, and while it is busy both File
        // commands are disabled.
        QVERIFY(f.state.isPrimaryFlowBusy());
        QVERIFY(!newVM->isEnabled() && !import->isEnabled());
        library->primarySheet()->reject();
        f.settle();
        QVERIFY(!f.state.isPrimaryFlowBusy());
        QVERIFY(newVM->isEnabled());

        f.window->hide();
        // Triggering the command while the window is hidden brings the window back and opens the
        // wizard, the second one recorded.
        newVM->trigger();
        f.settle();
        QVERIFY(f.window->isVisible());
        QCOMPARE(f.wizardPresets.size(), 2);
        library->primarySheet()->reject();
        f.settle();

        // The empty state's demo button and the toolbar's items.
        library->emptyState()->demoButton()->click();
        f.settle();
        // The empty state's demo button opens the wizard with the demo Linux preset.
        QVERIFY(f.wizardPresets.last() == CreateVMWizardPreset::demoLinux);
        library->primarySheet()->reject();
        f.settle();
        QStringList titles;
        for (QAction *action : library->newMenu()->actions())
            titles.append(action->isSeparator() ? QStringLiteral("-") : action->text());
        QCOMPARE(titles, (QStringList{QStringLiteral("New VM"), QStringLiteral("Try a Demo VM"),
                                      QStringLiteral("Restore Backup\u2026"),
                                      QStringLiteral("Import from Parallels Desktop…"), QStringLiteral("-"),
                                      QStringLiteral("Import Older Virtual Machines…")}));
        // The toolbar's first item opens a plain wizard, the fourth one recorded: plain, plain,
        // demo, plain.
        library->newMenu()->actions().at(0)->trigger();
        f.settle();
        QVERIFY(!f.wizardPresets.last());
        QCOMPARE(f.wizardPresets.size(), 4);
    }

    void toolbarMenuDisabledWithoutVirtualization()
    {
        MainWindowFixture f(true, false);
        f.window->show();
        LibraryView *library = f.window->library();
        // Before the availability refresh the New menu is enabled even though virtualization is
        // reported missing.
        QVERIFY(library->newMenuButton()->isEnabled());
        f.state.refreshBackendAvailability();
        f.settle();
        QVERIFY(!library->newMenuButton()->isEnabled());
        // No operation is running, so the toolbar shows no progress.
        QVERIFY(!library->progressIndicator());
    }

    // A restore refused for its name asks for another in the rename sheet, which trims it.
    void restoreRenameSheet()
    {
        MainWindowFixture f(true, true);
        f.window->show();
        f.settle();
        LibraryView *library = f.window->library();
        // The third item of the New menu is Restore Backup; the fixed panel picks the one package
        // at once.
        library->newMenu()->actions().at(2)->trigger();
        f.settle();
        auto *sheet = qobject_cast<RestoreBackupSheet *>(library->primarySheet());
        QVERIFY(sheet);
        // The first try was refused with no rename, so the sheet suggests the package name with "
        // Restored" added.
        QCOMPARE(sheet->nameField()->text(), QStringLiteral("Lab Server Restored"));
        QCOMPARE(sheet->width(), 440);
        sheet->nameField()->clear();
        // A name of only spaces trims to nothing, and the sheet does not let it be restored.
        QTest::keyClicks(sheet->nameField(), QStringLiteral("   "));
        QVERIFY(!sheet->restoreButton()->isEnabled());
        QTest::keyClicks(sheet->nameField(), QStringLiteral("Lab Copy  "));
        QVERIFY(sheet->restoreButton()->isEnabled());
        sheet->restoreButton()->click();
        f.settle();
        // The trailing spaces of "Lab Copy  " are trimmed before the restore sees the name.
        QCOMPARE(f.restoredNames.last(), std::optional<QString>(QStringLiteral("Lab Copy")));
        // Refused again: the sheet comes back with the new suggestion; Cancel forgets it.
        sheet = qobject_cast<RestoreBackupSheet *>(library->primarySheet());
        QVERIFY(sheet);
        QCOMPARE(sheet->nameField()->text(), QStringLiteral("Lab Copy Restored"));
        sheet->cancelButton()->click();
        f.settle();
        QVERIFY(!library->primarySheet());
        // Cancel forgets the pending backup path and shows no error alert.
        QVERIFY(!library->viewModel().pendingRestoreBackupPath());
        QVERIFY(!library->restoreErrorAlert());
    }

    // While a restore runs the toolbar shows its progress and no menu; Cancel ends it quietly.
    void restoreProgressInTheToolbar()
    {
        MainWindowFixture f(true, true);
        f.restoreWaits = true;
        f.window->show();
        f.settle();
        LibraryView *library = f.window->library();
        QVERIFY(!library->progressIndicator());
        // The fixture's restore reports 42% and then waits, so the progress stays on the toolbar.
        library->newMenu()->actions().at(2)->trigger();
        f.settle();
        QVERIFY(library->progressIndicator());
        QCOMPARE(library->progressIndicator()->statusText(), QStringLiteral("Extracting… 42%"));
        QVERIFY(!library->newMenuButton()->isEnabled());
        // While it runs, the restore is listed under this name in the shared long-operation
        // registry.
        QCOMPARE(LongOperationRegistry::shared().activeNames(), QStringList{QStringLiteral("Restoring a backup")});
        // Cancelling ends the waiting coroutine, and the refusal it would throw never surfaces as
        // an error.
        library->progressIndicator()->cancelButton()->click();
        f.settle();
        QVERIFY(!library->progressIndicator());
        QVERIFY(library->newMenuButton()->isEnabled());
        QVERIFY(!library->restoreErrorAlert());
        QVERIFY(!library->primarySheet());
        // The registry is empty again, so no long operation is left behind.
        QVERIFY(LongOperationRegistry::shared().isEmpty());
    }

    // The restored VM is selected and its detail pane shows it in full at once, though the VM
    // service lists it only after the library's next sync.
    void restoredVMShowsInTheDetailPane()
    {
        // The pane as the application builds it, over the fixture's services.
        MainWindowFixture *fixture = nullptr;
        std::unique_ptr<GuestAgentService> agent;
        std::unique_ptr<GuestAgentInstaller> installer;
        // The services are declared before `f`, so the fixture, its window and their detail pane
        // go before the services the pane points to.
        SnapshotNotifications notifications;
        std::shared_ptr<VMSnapshotService> snapshots;
        MainWindowFixture f(true, true, [&](const std::shared_ptr<VMRecord> &vm) -> QWidget * {
            VMDetailView::Dependencies d;
            d.settingsService = &fixture->vms.settings;
            d.userDefaults = &fixture->vms.defaults;
            d.modelContext = &fixture->vms.context();
            // Captures the fixture pointer as it is when the pane is built, which is after it has
            // been set.
            d.vmService = [fixture]() -> VMServiceProtocol * { return fixture->vms.service.get(); };
            d.guestAgentService = agent.get();
            d.guestAgentInstaller = installer.get();
            d.operationGate = &fixture->vms.gate;
            // Runs on each new detail view model to attach the shared notifications and snapshot
            // service.
            d.prepareViewModel = [&](VMDetailViewModel &model) {
                model.setSnapshotNotifications(&notifications);
                VMDetailViewModel::ServiceFactories factories;
                factories.snapshotService = [&snapshots] { return snapshots; };
                model.setServiceFactories(factories);
            };
            return new VMDetailView(vm, std::move(d));
        });
        fixture = &f;
        agent = std::make_unique<GuestAgentService>(&f.vms.engine);
        installer = std::make_unique<GuestAgentInstaller>(*f.vms.commands);
        // Built after the fixture, since it needs the fixture's engine, gate and clock.
        snapshots = std::make_shared<VMSnapshotService>(&f.vms.engine, nullptr, nullptr, &f.vms.gate, &notifications,
                                                        f.vms.under->clock());
        // This restore returns a new VM at once, added to the store but not yet listed by the VM
        // service.
        f.restoreSucceeds = true;
        f.window->show();
        f.settle();
        LibraryView *library = f.window->library();
        library->newMenu()->actions().at(2)->trigger();
        f.settle();
        // The simulated service is driven to rest before the pane is checked.
        f.vms.under->settle();
        f.settle();
        // The restored VM is selected, and its pane must show its header and tabs, not a
        // half-filled view.
        const std::shared_ptr<VMRecord> selected = library->viewModel().selectedVM();
        QVERIFY(selected);
        QCOMPARE(selected->name(), QStringLiteral("Lab Server"));
        auto *pane = qobject_cast<VMDetailView *>(library->detailPane());
        QVERIFY(pane);
        QCOMPARE(pane->vm(), selected);
        QVERIFY(pane->hero() && pane->hero()->isVisible());
        QVERIFY(pane->tabBar() && pane->tabBar()->isVisible());
        QVERIFY(!library->restoreErrorAlert());
    }

    // Import Older Virtual Machines: a title its bar can hold, the instructions above the
    // folders, and the hidden folder they name listed and among the places.
    void migrationPickerShowsWhatItNames()
    {
        QTemporaryDir home;
        QVERIFY(QDir(home.path()).mkpath(QStringLiteral(".lume/Old VM")));
        QVERIFY(QDir(home.path()).mkpath(QStringLiteral("Documents")));
        // HOME is pointed at a temporary folder, so the picker shows only the hidden folder and
        // Documents made here.
        const QByteArray savedHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        bool found = false;
        QString title;
        int titleRoom = 0;
        bool messageAbove = false;
        QList<QUrl> places;
        // The picker runs its own modal loop, so the checks are queued to run inside that loop on
        // the active modal dialog.
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            title = dialog->windowTitle();
            // Free width left beside the title text, so a title that nearly fills the bar fails.
            titleRoom = dialog->width() - dialog->fontMetrics().horizontalAdvance(title);
            auto *message = dialog->findChild<QLabel *>(QStringLiteral("panelMessage"));
            auto *folders = dialog->findChild<QAbstractItemView *>(QStringLiteral("listView"));
            // The message's bottom edge must lie at or above the top of the folder list.
            messageAbove = message && folders && message->isVisible()
                           && message->mapTo(dialog, QPoint(0, message->height())).y()
                                  <= folders->mapTo(dialog, QPoint(0, 0)).y();
            places = dialog->sidebarUrls();
            // The folder list fills in over time, so this waits up to 5 seconds for an exact
            // ".lume" entry.
            found = folders && QTest::qWaitFor([folders] {
                        return !folders->model()->match(folders->rootIndex().isValid()
                                                            ? folders->model()->index(0, 0, folders->rootIndex())
                                                            : QModelIndex(),
                                                        Qt::DisplayRole, QStringLiteral(".lume"), 1,
                                                        Qt::MatchExactly)
                                    .isEmpty();
                    }, 5000);
            // Rejecting the dialog ends the picker with no choice.
            dialog->reject();
        });
        LibraryFilePanels panels;
        const std::optional<QString> chosen = panels.chooseMigrationFolder(home.path());
        // The place is this picker's own: a later file dialog does not keep it.
        QFileDialog later;
        // A non-native dialog so its sidebar places can be read.
        later.setOption(QFileDialog::DontUseNativeDialog);
        const QList<QUrl> laterPlaces = later.sidebarUrls();
        // HOME is restored before any check, so a failing check cannot leave it changed for later
        // cases.
        qputenv("HOME", savedHome);
        QVERIFY(!chosen);
        QCOMPARE(title, QStringLiteral("Import Older Virtual Machines"));
        QVERIFY2(titleRoom > 150, qPrintable(QString::number(titleRoom)));
        QVERIFY(messageAbove);
        QVERIFY(places.contains(QUrl::fromLocalFile(home.filePath(QStringLiteral(".lume")))));
        // The hidden folder is among the picker's places but not a later dialog's, so the picker
        // does not change the global places.
        QVERIFY(!laterPlaces.contains(QUrl::fromLocalFile(home.filePath(QStringLiteral(".lume")))));
        QVERIFY(found);
    }

    // Without Windows support the import stops at once in "Import Failed", its text as given.
    void importFailedAlert()
    {
        MainWindowFixture f(true, true);
        f.windowsReason = QStringLiteral("Needs <b>QEMU</b>.");
        f.window->show();
        f.settle();
        LibraryView *library = f.window->library();
        // The fourth item of the New menu is the import. With a reason set, it stops at once with
        // an alert.
        library->newMenu()->actions().at(3)->trigger();
        f.settle();
        QMessageBox *alert = library->importErrorAlert();
        QVERIFY(alert);
        QCOMPARE(alert->text(), QStringLiteral("Import Failed"));
        QCOMPARE(alert->informativeText(), QStringLiteral("Needs <b>QEMU</b>."));
        // Every label in the alert is plain text, so the reason's markup is shown as written.
        for (QLabel *label : alert->findChildren<QLabel *>())
            QCOMPARE(label->textFormat(), Qt::PlainText);
        alert->accept();
        f.settle();
        // Accepting the alert clears the stored error message as well as the alert.
        QVERIFY(!library->importErrorAlert());
        QVERIFY(!library->viewModel().importErrorMessage());
    }

    // Help, the last menu, opens the Settings window on the Diagnostics and About tabs.
    void helpMenuOpensSettingsTabs()
    {
        MainWindowFixture f;
        // The last menu in the bar is Help.
        QMenu *help = f.window->menuBar()->actions().constLast()->menu();
        QVERIFY(help);
        QCOMPARE(help->title(), QStringLiteral("&Help"));
        help->findChild<QAction *>(QStringLiteral("diagnosticsAction"))->trigger();
        // Each Help action only asks AppState for a Settings tab, and the later request replaces
        // the earlier one.
        QCOMPARE(f.state.pendingSettingsTab(), std::optional(AppState::SettingsTab::diagnostics));
        help->findChild<QAction *>(QStringLiteral("aboutAction"))->trigger();
        QCOMPARE(f.state.pendingSettingsTab(), std::optional(AppState::SettingsTab::about));
    }

    // The window's Virtual Machine menu acts on the VM whose pane shows, and on none once no
    // pane shows.
    void windowMenuFollowsTheDetailPane()
    {
        MainWindow *window = nullptr;
        // The pane factory tells the window's menu about the VM and returns a plain label. The
        // only command it offers is Start, with the VM stopped.
        MainWindowFixture f(true, true, [&window](const std::shared_ptr<VMRecord> &vm) -> QWidget * {
            VMCommandActions actions;
            actions.name = vm->name();
            actions.status = VMStatus::stopped;
            actions.start = [] {};
            window->vmMenuCommands().setVM(actions);
            return new QLabel(vm->name());
        });
        // Set before the window shows and before any selection calls the factory.
        window = f.window.get();
        window->show();
        QMenu *menu = nullptr;
        for (QAction *action : window->menuBar()->actions())
            if (action->menu() && action->text() == VMMenuCommands::menuTitle())
                menu = action->menu();
        QVERIFY(menu);
        // Titles of the enabled, non-separator actions in menu order.
        const auto enabled = [menu] {
            QStringList titles;
            for (QAction *action : menu->actions())
                if (!action->isSeparator() && action->isEnabled())
                    titles.append(action->text());
            return titles;
        };
        // With no pane showing, every command in the menu is disabled.
        QVERIFY(enabled().isEmpty());

        LibraryView *library = window->library();
        library->viewModel().setSelectedVM(f.vms.addVM(QStringLiteral("Desk")));
        f.settle();
        QCOMPARE(window->vmMenuCommands().vm()->name, QStringLiteral("Desk"));
        QVERIFY(!enabled().isEmpty());

        // Clearing the selection brings back the empty state and takes the VM off the menu, which
        // disables it again.
        library->viewModel().setSelectedVM(nullptr);
        f.settle();
        QVERIFY(library->emptyState());
        QVERIFY(!window->vmMenuCommands().vm());
        QVERIFY(enabled().isEmpty());
    }

    void pagesDrawWithTheDesignSystem()
    {
        MainWindowFixture f;
        f.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
        OnboardingView *onboarding = f.window->onboarding();
        const QImage page = test::grabAt1x(onboarding);
        // The onboarding view fills the 720x620 window below the menu bar.
        QCOMPARE(page.size(), QSize(720, 620 - f.window->menuWidget()->height()));
        // The prominent Continue button is filled with the accent colour.
        QPushButton *primary = onboarding->primaryButton();
        // A point 4 pixels in from the button's left edge, halfway down, is inside its fill but
        // clear of its label.
        const QPoint inside = primary->mapTo(onboarding, QPoint(4, primary->height() / 2));
        // Within 12 of the accent colour, which allows for antialiasing and the style's shading.
        QVERIFY2(test::closeTo(page.pixelColor(inside), Hv::accentColor(QApplication::palette()), 12),
                 test::describe(page.pixelColor(inside)).constData());

        // Completing onboarding from the state switches the window to the library; the retrying
        // check waits for its new size.
        f.state.setHasCompletedOnboarding(true);
        f.settle();
        QTRY_COMPARE(f.window->size(), QSize(1200, 800));
        LibraryView *library = f.window->library();
        const QImage image = test::grabAt1x(library);
        QCOMPARE(image.size(), library->size());
        // The empty state's title is drawn in dark text somewhere in its label.
        QLabel *title = library->emptyState()->titleLabel();
        const QRect area(title->mapTo(library, QPoint(0, 0)), title->size());
        bool dark = false;
        // Any pixel with a gray value below 80 inside the title's rectangle counts as dark text,
        // and the scan stops at the first one.
        for (int y = area.top(); y <= area.bottom() && !dark; ++y)
            for (int x = area.left(); x <= area.right() && !dark; ++x)
                dark = qGray(image.pixel(x, y)) < 80;
        QVERIFY(dark);
    }
};

HALVANE_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
