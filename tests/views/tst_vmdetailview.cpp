/*
 * Exercises the VM detail pane: its header (badge, facts, metric tiles), its power controls, its
 * tab pages, and the alerts and banners it raises. Each test builds a real VMDetailView over the
 * VM service test fixture, with recording replacements for the display opener, disk probe, save
 * panel, file revealer, configuration editor and sandbox banner. A test builds a DetailViewFixture
 * and calls build with a VM record. It then changes some state (status, operation gate, activity
 * registry, engine blockers, manual clock) and calls settle so the pane's queued updates land
 * before any widget is read. Asynchronous engine work only advances when the fixture's clock is
 * driven, which driveUntil does until a condition holds. Some tests also run HalvaneAppDelegate,
 * MCPRequestHandler or a VMDisplayWindow against the same registry, checking that work begun
 * elsewhere shows in the pane.
 */
#include "engine/FirmwareBootReport.h"
#include "models/HalvaneError.h"
#include "engine/VMBundle.h"
#include "models/VMRecord.h"
#include "services/guest/GuestAgentInstaller.h"
#include "services/app/HalvaneAppDelegate.h"
#include "services/guest/GuestAgentService.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "services/snapshots/VMSnapshotService.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/automation/MCPRequestHandler.h"
#include "support/AutomationServiceFakes.h"
#include "support/RecordingAppDialogs.h"
#include "support/ScreenFit.h"
#include "support/VMServiceFixture.h"
#include "viewmodels/SidebarDesktopServices.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMDetailViewModel.h"
#include "viewmodels/VMMenuCommands.h"
#include "views/components/BackupProgressIndicator.h"
#include "views/components/FirmwareBootNoticeView.h"
#include "views/designsystem/HvMetricTile.h"
#include "views/designsystem/HvStatusBadge.h"
#include "views/designsystem/HvTabBar.h"
#include "views/vmmanagement/VMDetailHero.h"
#include "views/vmmanagement/InfoRows.h"
#include "views/vmmanagement/VMDetailTabPages.h"
#include "views/vmmanagement/VMLogsTab.h"
#include "views/vmmanagement/VMDetailView.h"
#include "views/vmmanagement/VMMenuBar.h"
#include "views/vmmanagement/VMPowerConfirmationDialog.h"
#include "views/vmmanagement/VMPowerControls.h"
#include "views/vmmanagement/VMSnapshotsTab.h"
#include "views/vmdisplay/VMDisplayWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace halvane;

namespace {

// Completes with the byte count it was given and never suspends first. The fixture's diskUsage
// dependency returns it, so the Disk tile sees whatever diskAnswer held at probe time; nullopt
// reads as "not measured".
Task<std::optional<qint64>> detailViewTestAnswer(std::optional<qint64> bytes)
{
    co_return bytes;
}

// A backup that reports its progress and then waits for the test's clock.
Task<void> detailViewTestBackup(VMActivityRegistry::ProgressReporter report, ManualClock *clock)
{
    // Reports the compressing phase at 0.424, which the indicator shows as "Compressing… 42%": the
    // percentage is cut down, not rounded, as 0.999 giving 99% in backupIndicatorText shows.
    report({VMBackupProgress::Phase::compressing, 0.424});
    // Sleeps one hour of manual clock time, so the backup stays in progress until the test cancels
    // it or the fixture's destructor advances the clock by that same hour.
    co_await clock->sleep(Milliseconds(3600 * 1000));
}

// Returns the text of the named label in the Snapshots tab's open dialog. It gives "(no dialog)"
// when no dialog is up or the label is missing, so a QCOMPARE failure prints that instead of
// dereferencing null.
QString detailViewDialogText(VMSnapshotsTab *tab, const char *name)
{
    // openDialog is asked twice: once to decide whether to search, once to search it.
    auto *label = tab->openDialog() ? tab->openDialog()->findChild<QLabel *>(QLatin1String(name)) : nullptr;
    return label ? label->text() : QStringLiteral("(no dialog)");
}

// Finds a dialog button by object name equal to its title. The caller must have a dialog open,
// since openDialog is dereferenced directly, and Q_ASSERT only checks the button in debug builds.
QAbstractButton *detailViewDialogButton(VMSnapshotsTab *tab, const QString &title)
{
    auto *button = tab->openDialog()->findChild<QAbstractButton *>(title);
    Q_ASSERT(button);
    return button;
}

// Replaces the prompt's text the way a user would.
void detailViewRetype(VMSnapshotsTab *tab, const QString &text)
{
    // Clears the proposed name with select-all and Backspace and then types the new text, all as
    // key events, so the line edit runs its editing path as it would for a user rather than
    // receiving setText.
    auto *field = tab->openDialog()->findChild<QLineEdit *>(QStringLiteral("dialogField"));
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
}

// Collects the texts of the named labels that are not explicitly hidden and whose direct parent is
// not hidden either, so rows a list has hidden are left out. isHidden is used rather than
// isVisible, so the result does not depend on the top-level window being exposed.
QStringList detailViewRowText(VMSnapshotsTab *tab, const char *name)
{
    QStringList texts;
    for (QLabel *label : tab->findChildren<QLabel *>(QLatin1String(name))) {
        if (!label->isHidden() && label->parentWidget() && !label->parentWidget()->isHidden())
            texts.append(label->text());
    }
    return texts;
}

// Records what the pane asked the file manager to show.
class DetailViewRevealer final : public FileRevealing
{
public:
    // Appends each requested path in call order; backupSavedAlertShowsThePackage compares the list
    // with the package path, or with an empty list when OK was chosen.
    void reveal(const QString &path) override { paths.append(path); }
    QStringList paths;
};

// The pane over the VM service fixture: a real view model, the real snapshot service, and a
// disk probe stand-in that records how it was asked.
class DetailViewFixture
{
public:
    // service is declared first, so it is fully built before agent and installer are built from
    // its engine and command runner in the initializer list. The snapshot service is made in the
    // body because it also needs notifications, which is declared later and only constructed by
    // then.
    explicit DetailViewFixture(test::EngineParameter engine = test::EngineParameter::virtualization)
        : service(test::VMServiceFixtureOptions{.engine = engine}), agent(&service.engine), installer(*service.commands)
    {
        // The snapshot service shares the fixture's engine, operation gate, notifications and
        // manual clock; two of its dependencies are passed as null.
        snapshotService = std::make_shared<VMSnapshotService>(&service.engine, nullptr, nullptr, &service.gate,
                                                              &notifications, service.under->clock());
    }

    // Tears the pane down before anything it uses. The view goes first, then the clock jumps one
    // hour so sleeping work such as detailViewTestBackup can finish, and settle runs whatever that
    // made due before the members are destroyed in reverse order.
    ~DetailViewFixture()
    {
        view.reset();
        service.under->clock().advance(Milliseconds(3600 * 1000));
        service.under->settle();
    }

    // Wires every dependency of the pane to the fixture and shows it at 900 x 600. Each lambda
    // captures this and reads the fixture's fields when called, not when built, so fields like
    // sandbox, diskAnswer and onOpen must be set before the call that uses them. Calling build
    // again replaces the view; the old one is destroyed once the new one has been assigned.
    void build(const std::shared_ptr<VMRecord> &vm)
    {
        VMDetailView::Dependencies d;
        // Returns the fixture's sandbox pointer as it stands at call time; a null pointer models a
        // pane without a sandbox service.
        d.sandboxService = [this]() -> EphemeralSandboxServicing * { return sandbox; };
        // Records the source name the pane resolved, or "(none)" when it gave none, and keeps the
        // keep and extend callbacks so a test can fire the banner's actions directly. It returns a
        // plain label named sandboxBannerStandIn, parented to the given widget.
        d.sandboxBanner = [this](const EphemeralInfo &, const std::optional<QString> &sourceName,
                                 std::function<void()> onKeep, std::function<void()> onExtend, QWidget *parent) {
            bannerSources.append(sourceName.value_or(QStringLiteral("(none)")));
            keep = std::move(onKeep);
            extend = std::move(onExtend);
            auto *banner = new QLabel(QStringLiteral("sandbox"), parent);
            banner->setObjectName(QStringLiteral("sandboxBannerStandIn"));
            return banner;
        };
        d.settingsService = &service.settings;
        d.userDefaults = &service.defaults;
        d.modelContext = &service.context();
        // The view model reaches the VM service through this function rather than a stored
        // pointer.
        d.vmService = [this]() -> VMServiceProtocol * { return service.service.get(); };
        // Records each display request and whether the pane's alert was already up at that moment.
        // freshStartAlertComesAfterItsDisplay expects false, which shows the display is opened
        // before the alert. onOpen, when set, runs last.
        d.openDisplay = [this](const QUuid &id) {
            opened.append(id);
            alertUpWhenOpened.append(view && view->alert());
            if (onOpen)
                onOpen(id);
        };
        d.activityRegistry = &registry;
        d.operationGate = &service.gate;
        d.clock = &service.under->clock();
        d.guestAgentService = &agent;
        d.guestAgentInstaller = &installer;
        d.menuCommands = &menu;
        // Records allowCached for each probe and answers with diskAnswer.
        // diskRefreshBypassesCacheOnlyOnStop reads the list: true for the first probe at build,
        // false for the one after the VM stops.
        d.diskUsage = [this](QString, VMOSType, qint64, bool allowCached) {
            probeCalls.append(allowCached);
            return detailViewTestAnswer(diskAnswer);
        };
        // Always answers as if the user cancelled, recording the suggested file name, so no backup
        // can start from the panel.
        d.backupSavePanel = [this](QWidget *, const QString &name) -> std::optional<QString> {
            panelNames.append(name);
            return std::nullopt;
        };
        d.revealer = &revealer;
        d.configurationEditor = [this](QWidget *, const std::shared_ptr<VMRecord> &,
                                       const std::optional<HalvaneVMConfig> &config, VMDetailViewModel &) {
            editorConfigs.append(config.has_value());
        };
        // Only tests that set withTabPages before build get the real pages, with the Snapshots and
        // Logs widgets; otherwise the factory is left unset.
        if (withTabPages)
            d.tabFactory = vmDetailTabPages(d.openDisplay);
        // Points the view model at the fixture's snapshot notifications and snapshot service, so
        // the Snapshots tab works on the same service the fixture built and the tests can wait on
        // its state.
        d.prepareViewModel = [this](VMDetailViewModel &model) {
            model.setSnapshotNotifications(&notifications);
            VMDetailViewModel::ServiceFactories factories;
            factories.snapshotService = [this] { return snapshotService; };
            model.setServiceFactories(factories);
        };
        // The dependencies are moved into the view, so the lambdas above are owned by it from here
        // on.
        view = std::make_unique<VMDetailView>(vm, std::move(d));
        view->resize(900, 600);
        view->show();
        // Settling right after show lets the first refreshes finish, among them the disk probe
        // that diskRefreshBypassesCacheOnlyOnStop counts as the first call.
        settle();
    }

    // First runs the engine's pending work. Then it processes events four times, sending deferred
    // deletes after each pass, so widgets scheduled with deleteLater are really gone and updates
    // that queue further updates still land. processEvents alone does not deliver DeferredDelete
    // events outside an event loop.
    void settle()
    {
        service.under->settle();
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // Valid only after build, since it dereferences the view, its hero and the hero's power
    // controls.
    VMPowerControls &controls() const { return *view->hero()->powerControls(); }

    test::VMServiceFixture service;
    VMActivityRegistry registry;
    GuestAgentService agent;
    GuestAgentInstaller installer;
    SnapshotNotifications notifications;
    std::shared_ptr<VMSnapshotService> snapshotService;
    VMMenuCommands menu;
    // One GiB (1 << 30 bytes) unless a test sets another answer before build; nullopt makes the
    // Disk tile read "--".
    std::optional<qint64> diskAnswer = qint64(1) << 30;
    QList<bool> probeCalls;
    QList<QUuid> opened;
    QList<bool> alertUpWhenOpened; // for each opened display: whether the pane's alert was up
    // Called after the recording in openDisplay; freshStartAlertComesAfterItsDisplay uses it to
    // open a real display window that the alert can then sit in front of.
    std::function<void(const QUuid &)> onOpen;
    QStringList panelNames;
    DetailViewRevealer revealer;
    QList<bool> editorConfigs;
    EphemeralSandboxServicing *sandbox = nullptr;
    bool withTabPages = false;
    QStringList bannerSources;
    // Both are empty until a sandbox banner has been built, so only sandboxBannerActions calls
    // them.
    std::function<void()> keep;
    std::function<void()> extend;
    // The destructor resets this explicitly before advancing the clock, rather than leaving it to
    // member destruction order.
    std::unique_ptr<VMDetailView> view;
};

// Records what the sandbox banner's actions asked for; fails when told to.
class DetailViewSandboxService final : public EphemeralSandboxServicing
{
public:
    // The banner tests only keep and extend, so creating and reaping throw if the pane ever calls
    // them.
    Task<std::shared_ptr<VMRecord>> createSandbox(std::shared_ptr<VMRecord>, double, bool, ModelContext *) override
    {
        throw std::logic_error("not used");
    }
    // The call is recorded before the configured failure is thrown, so a failing keep still shows
    // in calls while the view model takes its error path.
    void keep(VMRecord &vm, ModelContext *) override
    {
        calls.append(QStringLiteral("keep ") + vm.name());
        if (failure)
            throw *failure;
    }
    void extend(VMRecord &vm, double seconds, const QDateTime &, ModelContext *) override
    {
        // arg on the double prints whole seconds without a fraction, so a day reads "by 86400".
        calls.append(QStringLiteral("extend %1 by %2").arg(vm.name()).arg(seconds));
        if (failure)
            throw *failure;
    }
    Task<QStringList> reap(QDateTime, ModelContext *) override { throw std::logic_error("not used"); }

    QStringList calls;
    std::optional<HalvaneError> failure;
};

// Builds a path in an artifacts folder beside the test executable, creating the folder if it is
// missing; the screenshots test saves its PNGs there.
QString detailViewArtifactPath(const QString &name)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts");
    QDir().mkpath(folder);
    return folder + u'/' + name;
}

} // namespace

// Each slot builds its own fixture, so no pane, registry or gate state passes between tests. The
// exceptions are the process-wide firmware notices and the delegate's static suspend handler,
// which their tests reset themselves.
class TestVMDetailView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every tab of a Linux and a Windows VM at the size the library gives the pane, with nothing
    // cut short, on each screen people have.
    void fitsEveryScreen()
    {
        // In a child run for one screen this parent test is skipped; only the top-level run fans
        // out.
        if (test::screenFitChildScreen())
            QSKIP("the run on one screen");
        // Runs fitsTheScreen once per screen in child runs and joins all their problems into one
        // failure message.
        const QStringList failures = test::runOnEveryScreen(QStringLiteral("vmdetailview"),
                                                            QStringLiteral("fitsTheScreen"));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    }

    void fitsTheScreen()
    {
        // The per-screen test only means something inside a child run, so a plain run skips it.
        if (!test::screenFitChildScreen())
            QSKIP("run on each screen by fitsEveryScreen");
        QStringList problems;
        for (const VMOSType os : {VMOSType::linux, VMOSType::windows}) {
            // The system name goes into each grab's name, for example "detail-linux-overview".
            const QString system = os == VMOSType::linux ? QStringLiteral("linux") : QStringLiteral("windows");
            DetailViewFixture f;
            f.withTabPages = true;
            const auto vm = f.service.addVM(os == VMOSType::linux ? QStringLiteral("Debian 12") : QStringLiteral("Windows 11"), os);
            // A 64 GiB disk gives the Disk tile a realistic capacity to show.
            vm->setDiskSizeBytes(qint64(64) << 30);
            f.build(vm);
            // The pane's part of a 1280 x 800 library window.
            f.view->resize(900, 700);
            // Moving to the origin keeps the pane on the child's screen when the fit checks run.
            f.view->move(0, 0);
            for (const HvTabBar::Item &item : f.view->tabBar()->items()) {
                f.view->tabBar()->tabButton(item.id)->click();
                f.settle();
                // The tab title is lowercased with spaces turned into dashes, so "Shared Folders"
                // gives "detail-windows-shared-folders".
                const QString name = QStringLiteral("detail-%1-%2").arg(system, item.title.toLower().replace(u' ', u'-'));
                // Pins the paths the pane shows, given the fixture's storage and a fixed folder,
                // before the fit checks and the grab.
                test::pinShownPaths(f.view.get(), f.service.storage(), QStringLiteral("/home/ana/Halvane/VMs"));
                for (const QString &problem : test::screenFitProblems(f.view.get()))
                    problems << name + QStringLiteral(": ") + problem;
                // Adds whatever checkScreenFitGrab reports for this tab's grab.
                problems << test::checkScreenFitGrab(f.view.get(), name);
            }
            // Only the linux VM goes on to the Snapshots dialogs; for the windows OS type the tab
            // pass is enough.
            if (os != VMOSType::linux)
                continue;
            // The Snapshots tab's sheets: the name prompt, then the delete and restore
            // confirmations of the snapshot it took.
            f.view->tabBar()->tabButton(4)->click();
            f.settle();
            auto *tab = qobject_cast<VMSnapshotsTab *>(f.view->currentTabPage());
            QVERIFY(tab);
            // Checks the tab's open dialog once it is exposed. A missing dialog is recorded as "no
            // sheet" rather than failed at once. A QVERIFY inside this lambda only returns from
            // the lambda, though the test is still marked failed.
            const auto checkDialog = [&](const QString &name) {
                f.settle();
                QDialog *dialog = tab->openDialog();
                if (!dialog) {
                    problems << name + QStringLiteral(": no sheet");
                    return;
                }
                QVERIFY(QTest::qWaitForWindowExposed(dialog));
                f.settle();
                for (const QString &problem : test::screenFitProblems(dialog))
                    problems << name + QStringLiteral(": ") + problem;
                problems << test::checkScreenFitGrab(dialog, name);
            };
            // The take button opens the name prompt, which is filled and checked before Take is
            // pressed.
            tab->findChild<QPushButton *>(QStringLiteral("takeSnapshotButton"))->click();
            f.settle();
            // The name typed over the proposed one, which is today's date and time.
            detailViewRetype(tab, QStringLiteral("Before the kernel update"));
            checkDialog(QStringLiteral("snapshot-take"));
            detailViewDialogButton(tab, QStringLiteral("Take"))->click();
            VMDetailViewModel &model = f.view->viewModel();
            // Taking a snapshot is asynchronous, so the clock is driven until exactly one live
            // snapshot exists and the view model is no longer busy.
            QVERIFY(f.service.under->driveUntil([&] { return model.liveSnapshots().size() == 1 && !model.isSnapshotBusy(); }));
            f.settle();
            // Cancel is pressed on the delete confirmation, so the same snapshot is still there
            // for the restore confirmation.
            tab->findChild<QToolButton *>(QStringLiteral("snapshotDeleteButton"))->click();
            checkDialog(QStringLiteral("snapshot-delete"));
            detailViewDialogButton(tab, QStringLiteral("Cancel"))->click();
            f.settle();
            // Restore is opened through the presenter for the first live snapshot, and its
            // confirmation is then checked and cancelled like the others.
            tab->presenter().pressRestore(model.liveSnapshots().first());
            checkDialog(QStringLiteral("snapshot-restore"));
            detailViewDialogButton(tab, QStringLiteral("Cancel"))->click();
            f.settle();
        }
        // Problems from every tab and dialog of both systems are reported together.
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    }

    void followsTheAppearance_data()
    {
        // The OS type is stored as an int column and cast back with VMOSType in the test.
        QTest::addColumn<int>("os");
        QTest::newRow("linux") << int(VMOSType::linux);
        QTest::newRow("windows") << int(VMOSType::windows);
    }

    // Every tab of a VM's pane, built while the desktop was light and shown after it turned
    // dark, draws as the same tab built dark: nothing keeps a colour of the palette it was
    // built under (the header's bar, the tabs' symbols, badges and cards).
    void followsTheAppearance()
    {
        // Animations are turned off so the tab bar's underline stands at its final place in both
        // grabs.
        QFETCH(int, os);
        // The tab bar's underline glides; both grabs see it where it stops.
        Hv::setAnimationsEnabledOverride(false);
        // Restores the light palette and the animation setting even when a check returns early.
        const auto restore = qScopeGuard([] {
            QApplication::setPalette(HvAppearance::lightPalette());
            Hv::resetAnimationsEnabledOverride();
        });
        // Builds a pane under one palette and opens every tab, so each page is created under that
        // palette. It then switches the application to the shown palette, visits each tab again
        // and grabs it at 1x. The result is a list of tab title and image pairs, in tab bar order.
        const auto grabTabs = [os](const QPalette &built, const QPalette &shown) {
            QApplication::setPalette(built);
            DetailViewFixture f;
            f.withTabPages = true;
            // Each run uses a fresh fixture, so both grabs start from the same VM record.
            const auto vm = f.service.addVM(QStringLiteral("Lab"), VMOSType(os));
            vm->setDiskSizeBytes(qint64(64) << 30);
            // One place in both runs: the pane shows it.
            vm->setVmPath(QStringLiteral("/home/ana/Halvane/VMs/Lab.halvane"));
            f.build(vm);
            f.view->resize(900, 700);
            const QList<HvTabBar::Item> items = f.view->tabBar()->items();
            for (const HvTabBar::Item &item : items) {
                f.view->tabBar()->tabButton(item.id)->click();
                f.settle();
            }
            QApplication::setPalette(shown);
            f.settle();
            QList<std::pair<QString, QImage>> grabs;
            for (const HvTabBar::Item &item : items) {
                f.view->tabBar()->tabButton(item.id)->click();
                f.settle();
                // The log's lines carry what every test wrote today; its colours are what counts.
                // (A log that never finishes loading leaves this run's list short.)
                if (!QTest::qWaitFor([&f] { return !f.view->viewModel().isLoadingLogs(); }, 10000))
                    return grabs;
                // Clearing every plain text view removes log text that differs between runs; only
                // the view's colours stay in the grab.
                for (QPlainTextEdit *log : f.view->findChildren<QPlainTextEdit *>())
                    log->clear();
                grabs.append({item.title, test::grabAt1x(f.view.get())});
            }
            return grabs;
        };
        // The first run is built light and shown dark; the second is built and shown dark. Any
        // pixel that differs means something kept a colour from the light palette.
        const auto switched = grabTabs(HvAppearance::lightPalette(), HvAppearance::darkPalette());
        const auto built = grabTabs(HvAppearance::darkPalette(), HvAppearance::darkPalette());
        // Equal sizes also catch a run that returned early while waiting for the log.
        QCOMPARE(switched.size(), built.size());
        for (qsizetype i = 0; i < switched.size(); ++i) {
            const qint64 differing = test::differingPixels(switched.at(i).second, built.at(i).second);
            // A differing image is saved to the temporary folder under the tab's title, so the
            // difference can be inspected after a failure.
            if (differing != 0)
                switched.at(i).second.save(QDir::temp().filePath(QStringLiteral("switched-%1.png").arg(switched.at(i).first)));
            QVERIFY2(differing == 0, qPrintable(QStringLiteral("%1: %2 pixels differ").arg(switched.at(i).first).arg(differing)));
        }
    }

    // --- Power controls -------------------------------------------------------------------

    void powerControlsContent_data()
    {
        QTest::addColumn<QString>("os");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("extra"); // suspended, installer, both, accelerated, blocked, gate, power, backup
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<bool>("spinner");

        // A stopped VM with nothing pending offers only Backup… and Start.
        QTest::newRow("stopped") << "linux" << "stopped" << "" << QStringList{"Backup\u2026", "Start"} << false;
        // A suspended state together with a pending installer replaces Start with Resume and adds
        // Complete Install and Discard Suspended State….
        QTest::newRow("stopped, suspended and installer")
            << "linux" << "stopped" << "both"
            << QStringList{"Backup\u2026", "Complete Install", "Discard Suspended State…", "Resume"} << false;
        QTest::newRow("stopped, installer only")
            << "linux" << "stopped" << "installer" << QStringList{"Backup\u2026", "Complete Install", "Start Installer"}
            << false;
        // While the VM starts, only Force Stop is offered and the spinner runs.
        QTest::newRow("starting") << "linux" << "starting" << "" << QStringList{"Force Stop"} << true;
        QTest::newRow("running linux")
            << "linux" << "running" << "" << QStringList{"Show Display", "Restart", "Pause", "Suspend", "Stop"}
            << false;
        // A pending installer removes Suspend from a running VM, and so does the windows OS type
        // with accelerated graphics.
        QTest::newRow("running with installer")
            << "linux" << "running" << "installer" << QStringList{"Show Display", "Restart", "Pause", "Stop"} << false;
        QTest::newRow("running accelerated windows")
            << "windows" << "running" << "accelerated" << QStringList{"Show Display", "Restart", "Pause", "Stop"}
            << false;
        QTest::newRow("running windows without acceleration")
            << "windows" << "running" << "" << QStringList{"Show Display", "Restart", "Pause", "Suspend", "Stop"}
            << false;
        // QEMU 7.2 cannot save a guest with an NVMe system disk: its engine says so, and Suspend
        // stays where it would be, disabled (suspendDisabledWithItsReason).
        QTest::newRow("running windows whose engine cannot save it")
            << "windows" << "running" << "blocked" << QStringList{"Show Display", "Restart", "Pause", "Suspend", "Stop"}
            << false;
        // Paused moves Resume to the second place and drops Pause.
        QTest::newRow("paused")
            << "linux" << "paused" << "" << QStringList{"Show Display", "Resume", "Restart", "Suspend", "Stop"}
            << false;
        QTest::newRow("error") << "linux" << "error" << "" << QStringList{"Retry Start"} << false;
        // A held operation gate and a registered power action both leave no buttons, only the
        // spinner.
        QTest::newRow("operation gate holds it") << "linux" << "stopped" << "gate" << QStringList{} << true;
        QTest::newRow("power action registered") << "linux" << "running" << "power" << QStringList{} << true;
    }

    void powerControlsContent()
    {
        QFETCH(QString, os);
        QFETCH(QString, status);
        QFETCH(QString, extra);
        QFETCH(QStringList, buttons);
        QFETCH(bool, spinner);

        DetailViewFixture f;
        const bool windows = os == QLatin1String("windows");
        // The configuration callback sets the OS type and, for the accelerated row only, the
        // windows graphics mode.
        auto vm = f.service.addVM(QStringLiteral("Controls VM"), windows ? VMOSType::windows : VMOSType::linux,
                                  [&](HalvaneVMConfig &config) {
                                      config.os = windows ? VMOSType::windows : VMOSType::linux;
                                      if (extra == QLatin1String("accelerated"))
                                          config.windowsGraphics = WindowsGraphicsMode::accelerated;
                                  });
        // An empty state.vzvmsave in the bundle is enough for the suspended rows; the file closes
        // when state leaves this scope.
        if (extra == QLatin1String("suspended") || extra == QLatin1String("both")) {
            QFile state(QDir(vm->vmPath()).filePath(QStringLiteral("state.vzvmsave")));
            QVERIFY(state.open(QIODevice::WriteOnly));
        }
        // The installer path is only recorded on the record; nothing is read from it here.
        if (extra == QLatin1String("installer") || extra == QLatin1String("both"))
            vm->setPendingInstallerImagePath(QStringLiteral("/srv/images/installer.iso"));
        // A save-state blocker keeps Suspend in the list; suspendDisabledWithItsReason checks that
        // it is disabled.
        if (extra == QLatin1String("blocked"))
            f.service.engine.saveStateBlockers.insert(vm->id(), QStringLiteral("its system disk is an NVMe drive"));
        // The status is set after build, so the pane has to follow a change and not just an
        // initial value.
        f.build(vm);
        // Every status string in the rows must parse, since the optional result is dereferenced
        // without a check.
        vm->setStatus(*vmStatusFromString(status));
        // The gate and the power action are taken after build so the pane reacts to them, and both
        // are given back after the checks.
        if (extra == QLatin1String("gate"))
            f.service.gate.begin(vm->id(), vm->name());
        if (extra == QLatin1String("power"))
            QVERIFY(f.registry.beginPowerAction(vm->id(), true));
        f.settle();

        // buttonTitles lists only the buttons shown, so an empty list means the controls gave way
        // entirely.
        QCOMPARE(f.controls().buttonTitles(), buttons);
        QCOMPARE(f.controls().findChild<QWidget *>(QStringLiteral("powerSpinner")) != nullptr, spinner);
        if (extra == QLatin1String("gate"))
            f.service.gate.release(vm->id());
        if (extra == QLatin1String("power"))
            f.registry.endPowerAction(vm->id());
    }

    // "Stop VMs and Quit" with a Windows VM whose guest ignores the power button: its controls
    // give way to the same countdown a Stop shows, and the application may end when the
    // engines' 30 seconds are up.
    void quitStopShowsTheCountdown()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Office"), VMOSType::windows);
        f.build(vm);
        f.service.under->drive(f.service.service->startVM(vm));
        f.service.under->guestIgnoresShutdownRequests(vm->id());
        f.settle();
        QVERIFY(f.controls().buttonTitles().contains(QStringLiteral("Stop")));

        // The delegate gets its own operation registry and recorded dialogs but shares the
        // fixture's gate and engine with the pane.
        LongOperationRegistry operations;
        test::RecordingAppDialogs dialogs;
        // The quit question is answered with its first button; the suspend test answers index 1
        // for Suspend VMs and Quit.
        dialogs.answers = {0};
        HalvaneAppDelegate delegate(dialogs, operations, f.service.gate, f.service.engine);
        // Only the stopping step carries a forced-off time to the registry; every other step notes
        // quit work without one, which is what lets the pane show a countdown.
        delegate.setQuitProgress([&f](const QUuid &id, HalvaneAppDelegate::QuitStep step, const QDateTime &forcedAt) {
            f.registry.noteQuitWork(id, step == HalvaneAppDelegate::QuitStep::stopping ? std::optional(forcedAt)
                                                                                       : std::nullopt);
        });
        // The delegate answers the termination question later by this signal, so the spy tells the
        // test when quitting may go ahead.
        QSignalSpy replies(&delegate, &HalvaneAppDelegate::replyToApplicationShouldTerminate);
        const QDateTime asked = f.service.under->clock().now();
        // With a running VM the delegate cannot answer at once and replies terminateLater.
        QCOMPARE(delegate.applicationShouldTerminate(), HalvaneAppDelegate::TerminateReply::terminateLater);
        f.service.under->settle();
        f.settle();
        // During the quit's stop the controls show no buttons, only the spinner and the countdown
        // line.
        QCOMPARE(f.controls().buttonTitles(), QStringList());
        QVERIFY(f.controls().findChild<QWidget *>(QStringLiteral("powerSpinner")));
        const auto *wait = f.controls().findChild<QLabel *>(QStringLiteral("stopWait"));
        QVERIFY(wait);
        QCOMPARE(wait->text(), QStringLiteral("Shutting down\u2026 Powered off in 30 seconds if the guest does not stop."));

        // Drives the clock in steps until the delegate replies, with 3600 passed as driveUntil's
        // limit.
        QVERIFY(f.service.under->driveUntil([&] { return replies.size() > 0; }, 3600));
        const qint64 took = asked.msecsTo(f.service.under->clock().now());
        // The reply must come between 30 and 35 seconds of clock time after the question, that is,
        // once the forced power-off is due, with some slack for the steps around it.
        QVERIFY2(took >= 30000 && took <= 35000, qPrintable(QString::number(took)));
        QVERIFY(!f.service.engine.hasRunningVMs());
    }

    // A stop begun through the automation server shows in the header as one begun here: the
    // badge says "Shutting Down…", the controls give way to the countdown, and both come back
    // once the guest has been powered off.
    void automationStopShowsInTheHeader()
    {
        DetailViewFixture f;
        // Without this call the registry would not see power work begun outside the pane.
        f.registry.followPowerProgress(f.service.powerProgress);
        auto vm = f.service.addVM(QStringLiteral("Alpha"));
        f.build(vm);
        f.service.under->drive(f.service.service->startVM(vm));
        f.service.under->guestIgnoresShutdownRequests(vm->id());
        f.settle();
        QCOMPARE(f.view->hero()->badge()->text(), QStringLiteral("Running"));

        // The handler needs a snapshot service but stop_vm does not use it, so a fake is enough.
        test::AutomationSnapshotServiceFake snapshots;
        MCPRequestHandler::Dependencies d;
        d.vmService = f.service.service.get();
        d.snapshotService = &snapshots;
        d.modelContext = &f.service.context();
        d.tokenProvider = [] { return std::optional<QString>(QStringLiteral("token")); };
        d.settingsService = &f.service.settings;
        MCPRequestHandler handler(std::move(d));
        // The tool call only runs while the fixture's clock is driven; call is checked for
        // completion further on.
        Task<JsonObject> call = handler.callTool(QStringLiteral("stop_vm"), JsonObject{{QStringLiteral("vm"), JsonValue("Alpha")}});
        // One graceful stop means the guest has been asked once; the guest ignores it, so the VM
        // is still shutting down when the header is read.
        QVERIFY(f.service.under->driveUntil([&] { return f.service.engine.gracefulStops == 1; }));
        f.settle();
        QCOMPARE(f.view->hero()->badge()->text(), QStringLiteral("Shutting Down\u2026"));
        QCOMPARE(f.controls().buttonTitles(), QStringList());
        const auto *wait = f.controls().findChild<QLabel *>(QStringLiteral("stopWait"));
        QVERIFY(wait);
        // Only the prefix is compared, since the seconds left depend on how far the clock has run.
        QVERIFY2(wait->text().startsWith(QStringLiteral("Shutting down\u2026 Powered off in ")), qPrintable(wait->text()));

        // The call finishes once the forced power-off is done, after which the badge and controls
        // return to stopped.
        QVERIFY(f.service.under->driveUntil([&] { return call.isDone(); }, 3600));
        f.settle();
        QCOMPARE(vm->status(), VMStatus::stopped);
        QCOMPARE(f.view->hero()->badge()->text(), QStringLiteral("Stopped"));
        QVERIFY(!f.controls().findChild<QLabel *>(QStringLiteral("stopWait")));
        QVERIFY(f.controls().buttonTitles().contains(QStringLiteral("Start")));
    }

    // A running VM whose state the engine cannot save keeps its Suspend button, disabled, with
    // the reason as its tooltip.
    void suspendDisabledWithItsReason()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Files"));
        // The tooltip wraps the blocker's text as "Suspend isn't available: <reason>.".
        f.service.engine.saveStateBlockers.insert(vm->id(), QStringLiteral("a shared folder is attached"));
        f.build(vm);
        vm->setStatus(VMStatus::running);
        f.settle();
        QAbstractButton *suspend = f.controls().button(QStringLiteral("Suspend"));
        QVERIFY(suspend);
        QVERIFY(!suspend->isEnabled());
        QCOMPARE(suspend->toolTip(), QStringLiteral("Suspend isn't available: a shared folder is attached."));
    }

    // The firmware's notice sits under the header while the guest runs, with advice that names
    // only what this VM has (a Windows VM made without an installer cannot get one), and goes
    // with the run.
    void firmwareNoticeUnderTheHeader_data()
    {
        // Each row names the OS type, whether an installer file is attached, and the advice the
        // notice must show for that pair.
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<bool>("installerAttached");
        QTest::addColumn<QString>("advice");
        QTest::newRow("Linux, no installer")
            << VMOSType::linux << false
            << QStringLiteral("Shut down the VM and add an installation disc under Mounted Images in Edit Config "
                              "(Advanced), or check that a system is installed on the VM's disk.");
        QTest::newRow("Windows, no installer")
            << VMOSType::windows << false
            << QStringLiteral("Nothing on this VM's disk could be started, so Windows is likely not installed on it. "
                              "This VM has no installer, and none can be added to it (disk images added in Edit "
                              "Config are not started from). To install Windows, create a new VM with New Virtual "
                              "Machine\u2026 in the File menu and choose the installation disc there.");
        QTest::newRow("Windows, installer")
            << VMOSType::windows << true
            << QStringLiteral("The installation disc attached to this VM did not start. Shut down the VM and check "
                              "that the disc image is Windows for ARM64, or check that Windows is installed on the "
                              "VM's disk.");
    }

    void firmwareNoticeUnderTheHeader()
    {
        QFETCH(VMOSType, os);
        QFETCH(bool, installerAttached);
        QFETCH(QString, advice);
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Stuck"), os);
        if (installerAttached) {
            // An empty file is written at the installer path, so the attached installer refers to
            // a file that exists.
            const QString iso = f.service.under->folder() + QStringLiteral("/Win11_ARM64.iso");
            QFile image(iso);
            QVERIFY(image.open(QIODevice::WriteOnly));
            image.close();
            vm->setPendingInstallerImagePath(iso);
        }
        f.build(vm);
        f.service.under->drive(f.service.service->startVM(vm));
        f.settle();
        // Starting alone raises no notice; one only appears after a problem is published.
        QVERIFY(!f.view->firmwareBootNotice());
        const FirmwareBootProblem nothing{FirmwareBootProblem::Kind::nothingBootable,
                                          QStringLiteral("BdsDxe: No bootable option or device was found.")};
        // Problems go through the process-wide notice registry keyed by VM id, the way a report
        // from the engine would arrive.
        FirmwareBootNotices::shared().publish(vm->id(), nothing);
        f.settle();
        FirmwareBootNoticeView *notice = f.view->firmwareBootNotice();
        QVERIFY(notice);
        QCOMPARE(notice->summaryLabel()->text(),
                 QStringLiteral("The VM's firmware found nothing to start and waits in its boot menu."));
        QCOMPARE(notice->adviceLabel()->text(), advice);
        // A forced stop ends the run, and the notice goes with it.
        f.service.under->drive(f.service.service->stopVM(vm, true));
        f.settle();
        QVERIFY(!f.view->firmwareBootNotice());
        // The shared registry outlives the test, so the problem is withdrawn to keep it from
        // reaching later tests.
        FirmwareBootNotices::shared().publish(vm->id(), std::nullopt);
    }

    void backupIndicatorReplacesTheControls()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Backed Up"));
        f.build(vm);
        Task<std::optional<QString>> backup =
            f.registry.runBackup(vm->id(), [clock = &f.service.under->clock()](VMActivityRegistry::ProgressReporter r) {
                return detailViewTestBackup(std::move(r), clock);
            });
        // Settling lets the backup start and its first progress report reach the controls.
        f.settle();
        BackupProgressIndicator *indicator = f.controls().backupIndicator();
        QVERIFY(indicator);
        QCOMPARE(f.controls().buttonTitles(), QStringList{});
        QCOMPARE(indicator->statusLabel()->text(), QStringLiteral("Compressing… 42%"));
        QVERIFY(indicator->bar());
        // A running backup also blocks editing the configuration, with its own blocker value.
        QCOMPARE(f.controls().editBlocker(), VMPowerControls::EditBlocker::backingUp);
        QVERIFY(!f.controls().editButton()->isEnabled());
        // Cancel asks the registry to stop that VM's backup.
        indicator->cancelButton()->click();
        f.settle();
        QVERIFY(!f.registry.isBackingUp(vm->id()));
        QVERIFY(!f.controls().backupIndicator());
    }

    // Each row gives a status, what else holds the VM, the blocker the controls must report, and
    // the edit button's tooltip. Only the notShutDown blocker comes with a hint.
    void editConfiguration_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("busy"); // "", gate, power, both
        QTest::addColumn<VMPowerControls::EditBlocker>("blocker");
        QTest::addColumn<QString>("hint");
        const QString shutDown = QStringLiteral("Shut down the VM to change its configuration.");
        QTest::newRow("stopped") << "stopped" << "" << VMPowerControls::EditBlocker::none << "";
        QTest::newRow("error") << "error" << "" << VMPowerControls::EditBlocker::none << "";
        QTest::newRow("running") << "running" << "" << VMPowerControls::EditBlocker::notShutDown << shutDown;
        QTest::newRow("paused") << "paused" << "" << VMPowerControls::EditBlocker::notShutDown << shutDown;
        QTest::newRow("gate holds a stopped VM")
            << "stopped" << "gate" << VMPowerControls::EditBlocker::operationGate << "";
        // With both the gate and a power action held, the power action is the blocker reported.
        QTest::newRow("power action before gate")
            << "stopped" << "both" << VMPowerControls::EditBlocker::powerAction << "";
    }

    void editConfiguration()
    {
        QFETCH(QString, status);
        QFETCH(QString, busy);
        QFETCH(VMPowerControls::EditBlocker, blocker);
        QFETCH(QString, hint);
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Edited"));
        f.build(vm);
        // As in powerControlsContent, the status string must parse because the result is
        // dereferenced.
        vm->setStatus(*vmStatusFromString(status));
        if (busy == QLatin1String("gate") || busy == QLatin1String("both"))
            f.service.gate.begin(vm->id(), vm->name());
        if (busy == QLatin1String("both"))
            QVERIFY(f.registry.beginPowerAction(vm->id(), true));
        f.settle();
        QCOMPARE(f.controls().editBlocker(), blocker);
        QCOMPARE(f.controls().editButton()->isEnabled(), blocker == VMPowerControls::EditBlocker::none);
        // The busy rows expect an empty tooltip, even though the button is disabled.
        QCOMPARE(f.controls().editButton()->toolTip(), hint);
        // The pane's busy rule agrees with the controls on what makes the VM busy.
        QCOMPARE(f.view->menuActions().isBusy, !busy.isEmpty());
        // Every busy row took the gate, so it is released; the power action only in the both row.
        if (!busy.isEmpty())
            f.service.gate.release(vm->id());
        if (busy == QLatin1String("both"))
            f.registry.endPowerAction(vm->id());
    }

    void startOpensDisplay_data()
    {
        QTest::addColumn<bool>("setting");
        QTest::addColumn<bool>("startFails");
        QTest::addColumn<bool>("opened");
        // The display opens only when the setting is on and the start succeeds.
        QTest::newRow("setting on") << true << false << true;
        QTest::newRow("setting off") << false << false << false;
        QTest::newRow("setting on, start fails") << true << true << false;
    }

    void startOpensDisplay()
    {
        QFETCH(bool, setting);
        QFETCH(bool, startFails);
        QFETCH(bool, opened);
        // Both entry points, the controls' start and the menu's, must behave the same, so each
        // gets its own fresh fixture.
        for (const QString &from : {QStringLiteral("controls"), QStringLiteral("menu")}) {
            DetailViewFixture f;
            auto vm = f.service.addVM(QStringLiteral("Started"));
            // The setting is written before build so the pane reads it when it starts the VM.
            f.service.defaults.setValue(QStringLiteral("HalvaneOpensDisplayOnStart"), setting);
            // Removing the bundle's config.json makes the start fail.
            if (startFails)
                QVERIFY(QFile::remove(QDir(vm->vmPath()).filePath(QStringLiteral("config.json"))));
            f.build(vm);
            if (from == QLatin1String("controls"))
                f.controls().start();
            else
                f.view->menuActions().start();
            // The start counts as done once the registry no longer holds a power action for the
            // VM.
            QVERIFY(f.service.under->driveUntil([&] { return !f.registry.isPerformingPowerAction(vm->id()); }));
            f.settle();
            QCOMPARE(f.opened, opened ? QList<QUuid>{vm->id()} : QList<QUuid>{});
            // A started VM is force-stopped so the next pass, and the fixture's teardown, begin
            // from a stopped VM.
            if (vm->status() == VMStatus::running)
                f.service.under->drive(f.service.service->stopVM(vm, true));
        }
    }

    // A suspended VM whose saved state no longer fits starts afresh: the display opens first,
    // and the alert saying why comes after it, in front of it.
    void freshStartAlertComesAfterItsDisplay()
    {
        for (const QString &from : {QStringLiteral("controls"), QStringLiteral("menu")}) {
            DetailViewFixture f;
            // Declared after the fixture, so the window, and with it the alert parented to it, is
            // destroyed before the pane's fixture.
            std::unique_ptr<VMDisplayWindow> display;
            // Opens a real display window when the pane asks for one, so the alert has a window to
            // sit in front of.
            f.onOpen = [&](const QUuid &id) {
                VMDisplayWindow::Dependencies d;
                d.vmService = f.service.service.get();
                d.engine = &f.service.engine;
                d.defaults = &f.service.defaults;
                display = std::make_unique<VMDisplayWindow>(id, std::move(d));
                display->show();
            };
            auto vm = f.service.runningVM(QStringLiteral("Debian"));
            // Leaves the VM stopped with a saved state that no longer matches, which the start
            // must give up in favour of a fresh boot.
            f.service.suspendOutOfStep(vm);
            QVERIFY(vm->hasSuspendedState());
            f.build(vm);
            if (from == QLatin1String("controls"))
                f.controls().start();
            else
                f.view->menuActions().start();
            QVERIFY(f.service.under->driveUntil([&] { return !f.registry.isPerformingPowerAction(vm->id()); }));
            f.settle();
            QCOMPARE(f.opened, QList<QUuid>{vm->id()});
            // One display was opened, and at that moment the pane had no alert up.
            QCOMPARE(f.alertUpWhenOpened, QList<bool>{false});
            QMessageBox *alert = f.view->alert();
            QVERIFY2(alert, qPrintable(from));
            // The alert is parented to the display window, not to the pane.
            QCOMPARE(alert->parentWidget(), display.get());
            QCOMPARE(alert->text(), QStringLiteral("The VM Started Afresh"));
            QCOMPARE(alert->informativeText(),
                     QStringLiteral("\u201cDebian\u201d started afresh: its saved state was made with a different "
                                    "configuration, so it could not be resumed."));
            f.service.under->drive(f.service.service->stopVM(vm, true));
        }
    }

    // Rows show the extension rule. ".halvanebackup" is appended unless the name already ends with
    // it in any letter case. Another extension such as ".zip" is kept and the backup extension
    // added after it. A dot in a folder name does not count as an extension.
    void backupDestination_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("destination");
        QTest::newRow("no extension") << "/backups/vm" << "/backups/vm.halvanebackup";
        QTest::newRow("backup extension") << "/backups/vm.halvanebackup" << "/backups/vm.halvanebackup";
        QTest::newRow("backup extension, other case") << "/backups/vm.HalvaneBackup" << "/backups/vm.HalvaneBackup";
        QTest::newRow("zip archive") << "/backups/vm.zip" << "/backups/vm.zip.halvanebackup";
        QTest::newRow("dotted folder") << "/my.backups/vm" << "/my.backups/vm.halvanebackup";
    }

    void backupDestination()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, destination);
        QCOMPARE(VMPowerControls::backupDestination(chosen), destination);
    }

    // The dialog asked about the name it was given; a file that exists only under the name with
    // the extension appended is asked about again.
    void savePanelAsksBeforeReplacingTheAppendedName_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("returned");
        QTest::newRow("Replace") << "Replace" << true;
        QTest::newRow("Cancel") << "Cancel" << false;
    }

    void savePanelAsksBeforeReplacingTheAppendedName()
    {
        QFETCH(QString, answer);
        QFETCH(bool, returned);
        // The file that already exists carries the appended extension, while the user types only
        // "vm".
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString existing = folder.filePath(QStringLiteral("vm.halvanebackup"));
        QFile file(existing);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QStringList asked;
        // Runs once the save panel's modal loop has started. It points the dialog at the temporary
        // folder and selects "vm", then queues a second callback before accepting. That callback
        // runs inside the replace question's own modal loop, records its text and presses the
        // answer under test.
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            dialog->setDirectory(folder.path());
            dialog->selectFile(QStringLiteral("vm"));
            QTimer::singleShot(0, [&] {
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                QVERIFY(box);
                asked.append(box->text());
                for (QAbstractButton *button : box->buttons()) {
                    if (button->text() == answer)
                        button->click();
                }
            });
            // QFileDialog declares accept as protected, so it is called through QDialog's public
            // interface; the call still reaches the file dialog's own accept.
            static_cast<QDialog *>(dialog)->accept();
        });
        const std::optional<QString> chosen = VMPowerControls::showBackupSavePanel(nullptr, QStringLiteral("vm"));
        // The question is asked exactly once and names the appended file name, not the typed one.
        QCOMPARE(asked, QStringList{"\"vm.halvanebackup\" already exists. Do you want to replace it?"});
        QCOMPARE(chosen.has_value(), returned);
        if (returned)
            QCOMPARE(QFileInfo(*chosen).canonicalFilePath(), QFileInfo(existing).canonicalFilePath());
    }

    void cancelledSavePanelStartsNoBackup()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Panel VM"));
        f.build(vm);
        // The fixture's save panel always cancels, so the click only proves that the VM's name was
        // suggested and that no backup began.
        f.controls().button(QStringLiteral("Backup\u2026"))->click();
        f.settle();
        QCOMPARE(f.panelNames, QStringList{"Panel VM"});
        QVERIFY(!f.registry.isBackingUp(vm->id()));
    }

    // --- Header -------------------------------------------------------------------------------

    void uptimeText_data()
    {
        // Negative spans read as zero. Days appear only from 86400 seconds on, so 90061 seconds,
        // one day and 3661 seconds, reads "Up 1d 1:01:01".
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << qint64(-5) << "Up 0:00:00";
        QTest::newRow("0") << qint64(0) << "Up 0:00:00";
        QTest::newRow("59") << qint64(59) << "Up 0:00:59";
        QTest::newRow("3600") << qint64(3600) << "Up 1:00:00";
        QTest::newRow("86399") << qint64(86399) << "Up 23:59:59";
        QTest::newRow("86400") << qint64(86400) << "Up 1d 0:00:00";
        QTest::newRow("90061") << qint64(90061) << "Up 1d 1:01:01";
    }

    void uptimeText()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        // A fixed UTC start makes the result independent of the local time zone.
        const QDateTime since(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
        QCOMPARE(VMHeroFacts::uptimeText(since, since.addSecs(seconds)), text);
        // A fraction of a second more does not count.
        QCOMPARE(VMHeroFacts::uptimeText(since, since.addMSecs(seconds * 1000 + 999)),
                 seconds < 0 ? QStringLiteral("Up 0:00:00") : text);
    }

    void diskTile_data()
    {
        // -1 stands for "not measured" and is turned into nullopt in the test.
        QTest::addColumn<qint64>("used");     // -1: not measured
        QTest::addColumn<qint64>("capacity");
        QTest::addColumn<VMDetailHero::DiskTint>("tint");
        QTest::addColumn<bool>("bar");
        // The tint turns orange at 75 percent and red at 90 percent: 749 of 1000 is still brand,
        // 750 is orange, 899 still orange, 900 red. Over capacity also reads red.
        QTest::newRow("74.9 %") << qint64(749) << qint64(1000) << VMDetailHero::DiskTint::brand << true;
        QTest::newRow("75 %") << qint64(750) << qint64(1000) << VMDetailHero::DiskTint::orange << true;
        QTest::newRow("89.9 %") << qint64(899) << qint64(1000) << VMDetailHero::DiskTint::orange << true;
        QTest::newRow("90 %") << qint64(900) << qint64(1000) << VMDetailHero::DiskTint::red << true;
        QTest::newRow("over capacity") << qint64(1500) << qint64(1000) << VMDetailHero::DiskTint::red << true;
        // A capacity of 0, or no measurement, gives no fraction, hence no bar and the brand tint.
        QTest::newRow("capacity 0") << qint64(500) << qint64(0) << VMDetailHero::DiskTint::brand << false;
        QTest::newRow("not measured") << qint64(-1) << qint64(1000) << VMDetailHero::DiskTint::brand << false;
    }

    void diskTile()
    {
        QFETCH(qint64, used);
        QFETCH(qint64, capacity);
        QFETCH(VMDetailHero::DiskTint, tint);
        QFETCH(bool, bar);
        const std::optional<qint64> usedBytes = used < 0 ? std::nullopt : std::optional<qint64>(used);
        // The fraction and tint are checked on the static functions first, then in a built pane.
        const std::optional<double> fraction = VMDetailHero::diskFraction(usedBytes, capacity);
        QCOMPARE(fraction.has_value(), bar);
        QCOMPARE(VMDetailHero::diskTint(fraction), tint);

        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Disk VM"));
        vm->setDiskSizeBytes(capacity);
        // Set before build, so the pane's first probe returns this value.
        f.diskAnswer = usedBytes;
        f.build(vm);
        // The third tile is the Disk tile; its bar shows exactly when a fraction exists.
        HvMetricTile *disk = f.view->hero()->tiles().at(2);
        QCOMPARE(disk->label(), QStringLiteral("Disk"));
        QCOMPARE(disk->track() != nullptr, bar);
        if (!usedBytes)
            QCOMPARE(disk->value(), QStringLiteral("--"));
    }

    void latestSnapshotText()
    {
        const QDateTime now(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);
        // No snapshot gives no text; a snapshot dated after now reads "now".
        QCOMPARE(VMDetailHero::latestSnapshotText({}, now), std::optional<QString>());
        QCOMPARE(VMDetailHero::latestSnapshotText({now.addDays(3)}, now), std::optional<QString>("now"));
        // The newest date in the list wins: nine days ago and three hours ago give "3 hr. ago".
        QCOMPARE(VMDetailHero::latestSnapshotText({now.addDays(-9), now.addSecs(-3 * 3600)}, now),
                 std::optional<QString>("3 hr. ago"));
    }

    // The Snapshots tile's age reads true as time passes while the VM runs: "4 sec. ago" does
    // not stay for minutes.
    void snapshotAgeAdvances()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Aging VM"));
        ManualClock &clock = f.service.under->clock();
        // The snapshot is dated four seconds before the clock's now, which is what the first check
        // reads.
        const QDateTime taken = clock.now().addSecs(-4);
        // A manual, layered snapshot of this VM, with no parent and no size measured.
        auto snapshot = std::make_shared<VMSnapshot>(QUuid::createUuid(), vm->id(), QStringLiteral("first"), false,
                                                     vm->osType(), QString(), 1, std::nullopt, taken,
                                                     VMSnapshotKind::manual, VMSnapshotStorage::layered, std::nullopt,
                                                     false);
        // Inserted straight into the store and saved, so the pane only learns of it through
        // refreshSnapshots below.
        f.service.context().insert(snapshot);
        f.service.context().save();
        vm->setLastLaunchedAt(clock.now().addSecs(-60));
        vm->setStatus(VMStatus::running);
        // The engine reports the VM as running too, so the VM stays running while the clock
        // advances, as the final check confirms.
        f.service.engine.reportedStatus.insert(vm->id(), VMStatus::running);
        f.build(vm);
        f.view->viewModel().refreshSnapshots();
        f.settle();
        // Reads the fourth tile as its value and suffix joined by a middle dot, for example "1 · 4
        // sec. ago".
        const auto age = [&]() -> QString {
            HvMetricTile *tile = f.view->hero()->tiles().at(3);
            return tile->value() + QStringLiteral(" \u00b7 ") + tile->suffix().value_or(QString());
        };
        QCOMPARE(age(), QStringLiteral("1 \u00b7 4 sec. ago"));
        // No settle follows advanceTo, so the tile must already show the new age when the clock
        // call returns.
        clock.advanceTo(taken.addSecs(5));
        QCOMPARE(age(), QStringLiteral("1 \u00b7 5 sec. ago"));
        clock.advanceTo(taken.addSecs(59));
        QCOMPARE(age(), QStringLiteral("1 \u00b7 59 sec. ago"));
        // 190 seconds reads "3 min. ago": minutes are whole minutes, cut down.
        clock.advanceTo(taken.addSecs(3 * 60 + 10));
        QCOMPARE(age(), QStringLiteral("1 \u00b7 3 min. ago"));
        clock.advanceTo(taken.addSecs(2 * 3600));
        QCOMPARE(age(), QStringLiteral("1 \u00b7 2 hr. ago"));
        QCOMPARE(vm->status(), VMStatus::running);
    }

    void tilesFromHostAndRecord()
    {
        HostSystem::Facts facts;
        facts.processorCount = 8;
        facts.physicalMemory = quint64(16) << 30;
        DetailViewFixture f;
        // Overrides the host facts for as long as host lives; it is declared after the fixture, so
        // it goes away before the fixture does.
        HostSystem::Override host(facts);
        auto vm = f.service.addVM(QStringLiteral("Tiles VM"));
        vm->setCpuCount(2);
        vm->setMemoryMB(4096);
        vm->setDiskSizeBytes(qint64(64) << 30);
        f.diskAnswer = qint64(16) << 30;
        f.build(vm);
        const QList<HvMetricTile *> tiles = f.view->hero()->tiles();
        QCOMPARE(tiles.size(), 4);
        // Two of eight cores gives the 0.25 fraction.
        QCOMPARE(tiles.at(0)->value(), QStringLiteral("2"));
        QCOMPARE(tiles.at(0)->suffix().value_or("none"), QStringLiteral("/ 8 cores"));
        QCOMPARE(*tiles.at(0)->fraction(), 0.25);
        // 4096 MB shows as "4 GB", which is a quarter of the 16 GB host.
        QCOMPARE(tiles.at(1)->value(), QStringLiteral("4 GB"));
        QCOMPARE(tiles.at(1)->suffix().value_or("none"), QStringLiteral("/ 16 GB host"));
        QCOMPARE(*tiles.at(1)->fraction(), 0.25);
        QCOMPARE(tiles.at(2)->value(), QStringLiteral("16 GB"));
        QCOMPARE(tiles.at(2)->suffix().value_or("none"), QStringLiteral("/ 64 GB"));
        // With no snapshots the fourth tile reads 0, with no suffix and no bar.
        QCOMPARE(tiles.at(3)->value(), QStringLiteral("0"));
        QCOMPARE(tiles.at(3)->suffix().value_or("none"), QStringLiteral("none"));
        QVERIFY(!tiles.at(3)->track());
    }

    void diskRefreshBypassesCacheOnlyOnStop()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Probe VM"));
        f.build(vm);
        // Building probes once, with the cached size allowed.
        QCOMPARE(f.probeCalls, QList<bool>{true});
        vm->setStatus(VMStatus::running);
        f.settle();
        // Going to running or paused does not probe again.
        QCOMPARE(f.probeCalls, QList<bool>{true});
        vm->setStatus(VMStatus::paused);
        f.settle();
        QCOMPARE(f.probeCalls, QList<bool>{true});
        vm->setStatus(VMStatus::stopped);
        f.settle();
        // Only the change to stopped probes again, and it bypasses the cache; the later change to
        // error does not probe.
        QCOMPARE(f.probeCalls, (QList<bool>{true, false}));
        vm->setStatus(VMStatus::error);
        f.settle();
        QCOMPARE(f.probeCalls, (QList<bool>{true, false}));
    }

    void badgeAndFacts()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Facts VM"));
        vm->setOsVersionLabel(QStringLiteral("Debian 12"));
        f.build(vm);
        QCOMPARE(f.view->hero()->badge()->text(), QStringLiteral("Stopped"));
        // A stopped VM's facts hold only the OS version label; the uptime joins them while it
        // runs.
        QCOMPARE(f.view->hero()->facts()->texts(), QStringList{"Debian 12"});

        // Launched 90061 seconds ago, which uptimeText renders as "Up 1d 1:01:01".
        vm->setLastLaunchedAt(f.service.under->clock().now().addSecs(-90061));
        vm->setStatus(VMStatus::running);
        f.settle();
        QCOMPARE(f.view->hero()->badge()->text(), QStringLiteral("Running"));
        QCOMPARE(f.view->hero()->facts()->texts(), (QStringList{"Debian 12", "Up 1d 1:01:01"}));
        vm->setStatus(VMStatus::stopped);
        // The saved state file is written after the stop, and the rename that follows is a record
        // change made once the file exists. After it the badge must read Suspended, with its
        // tooltip.
        QFile state(QDir(vm->vmPath()).filePath(QStringLiteral("state.vzvmsave")));
        QVERIFY(state.open(QIODevice::WriteOnly));
        state.close();
        vm->setName(QStringLiteral("Facts VM (suspended)"));
        f.settle();
        QCOMPARE(f.view->hero()->badge()->text(), QStringLiteral("Suspended"));
        QCOMPARE(f.view->hero()->badge()->toolTip(),
                 QStringLiteral("This VM was suspended to disk. Starting it resumes where it left off."));
    }

    // --- The pane ------------------------------------------------------------------------------

    void tabsAndTheirRefreshes()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Tabs VM"));
        f.build(vm);
        QList<int> ids;
        QStringList titles;
        for (const HvTabBar::Item &item : f.view->tabBar()->items()) {
            ids.append(item.id);
            titles.append(item.title);
        }
        // Snapshots carries identifier 4 but sits before Logs, identifier 3, so clicking by
        // identifier and reading the bar's order differ.
        QCOMPARE(ids, (QList<int>{0, 1, 2, 4, 3}));
        QCOMPARE(titles, (QStringList{"Overview", "Display", "Shared Folders", "Snapshots", "Logs"}));
        // No live snapshot: the badge is 0, which the bar does not draw.
        auto *snapshotsTab = qobject_cast<HvTabButton *>(f.view->tabBar()->tabButton(4));
        QVERIFY(snapshotsTab);
        QCOMPARE(snapshotsTab->item().badge, std::optional<int>(0));
        QVERIFY(!snapshotsTab->hasBadge());

        VMDetailViewModel &model = f.view->viewModel();
        QSignalSpy logs(&model, &VMDetailViewModel::isLoadingLogsChanged);
        QSignalSpy display(&model, &VMDetailViewModel::displayInfoChanged);
        QSignalSpy snapshots(&model, &VMDetailViewModel::snapshotsChanged);
        struct Step
        {
            int tab;
            int logs, display, snapshots;
        };
        // Each step names the tab to click and, for the logs, display and snapshot signals,
        // whether each has fired at least once since the spies began. The spies are never cleared,
        // so the flags only grow. Shared Folders fires none, Logs loads the logs, Display
        // refreshes display info, Snapshots refreshes the snapshots, and Overview twice adds
        // nothing.
        const Step steps[] = {{2, 0, 0, 0}, {3, 1, 0, 0}, {1, 1, 1, 0}, {4, 1, 1, 1}, {0, 1, 1, 1}, {0, 1, 1, 1}};
        for (const Step &step : steps) {
            f.view->tabBar()->tabButton(step.tab)->click();
            f.settle();
            QCOMPARE(f.view->selectedTab(), step.tab);
            QCOMPARE(logs.isEmpty(), step.logs == 0);
            QCOMPARE(display.isEmpty(), step.display == 0);
            QCOMPARE(snapshots.isEmpty(), step.snapshots == 0);
        }
        // The menu's fourth and fifth tab items pick Snapshots and Logs.
        QMenuBar bar;
        QMenu *menu = installVMMenu(f.menu, &bar);
        QList<QAction *> tabActions;
        for (QAction *action : menu->actions()) {
            const QString keys = action->shortcut().toString(QKeySequence::PortableText);
            // Picks the items whose portable shortcut is exactly "Ctrl+" and one digit, six
            // characters in all; those are the tab items.
            if (keys.size() == 6 && keys.startsWith(QLatin1String("Ctrl+")) && keys.back().isDigit())
                tabActions.append(action);
        }
        QCOMPARE(tabActions.size(), 5);
        // The fourth menu item selects identifier 4 and the fifth identifier 3, so the menu
        // follows the bar's order, not the identifiers.
        tabActions.at(3)->trigger();
        QCOMPARE(f.view->selectedTab(), 4);
        tabActions.at(4)->trigger();
        QCOMPARE(f.view->selectedTab(), 3);
        // An identifier outside the tabs shows the empty page and marks no tab.
        f.view->menuActions().selectTab(9);
        QCOMPARE(f.view->currentTabPage()->objectName(), QStringLiteral("emptyTabPage"));
        QCOMPARE(f.view->tabBar()->underline(), nullptr);
    }

    void menuFollowsThePane()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Menu Pane"));
        f.build(vm);
        QMenuBar bar;
        QMenu *menu = installVMMenu(f.menu, &bar);
        QCOMPARE(menu->title(), QStringLiteral("Virtual Machine"));
        // Start is the menu's first item and Shut Down its sixth; the indices depend on the menu's
        // layout.
        QAction *start = menu->actions().at(0);
        QAction *shutDown = menu->actions().at(5);
        QCOMPARE(start->text(), QStringLiteral("Start"));
        QCOMPARE(start->shortcut(), QKeySequence(QStringLiteral("Ctrl+Alt+R")));
        QVERIFY(start->isEnabled());
        QVERIFY(!shutDown->isEnabled());
        vm->setStatus(VMStatus::paused);
        f.settle();
        // When the VM is paused, the first item reads Resume and Shut Down becomes enabled.
        QCOMPARE(start->text(), QStringLiteral("Resume"));
        QVERIFY(shutDown->isEnabled());
        // Shut Down only asks for a confirmation; nothing stops before it is confirmed.
        shutDown->trigger();
        f.settle();
        QVERIFY(f.view->viewModel().pendingPowerRequest().has_value());
        QVERIFY(f.view->powerConfirmation()->dialog());
        QCOMPARE(vm->status(), VMStatus::paused);
        // A held operation gate disables Start; it is released at the end so the fixture's
        // teardown finds it free.
        f.service.gate.begin(vm->id(), vm->name());
        f.settle();
        QVERIFY(!start->isEnabled());
        f.service.gate.release(vm->id());
    }

    void editingARunningVMDoesNothing()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Editor VM"));
        f.build(vm);
        // While the VM runs, presenting the editor records nothing, even after settling.
        vm->setStatus(VMStatus::running);
        f.view->presentConfigurationEditor();
        f.settle();
        QCOMPARE(f.editorConfigs, QList<bool>{});
        vm->setStatus(VMStatus::stopped);
        f.view->presentConfigurationEditor();
        // Reading the configuration is asynchronous, so the clock is driven until the editor has
        // been called once.
        QVERIFY(f.service.under->driveUntil([&] { return f.editorConfigs.size() == 1; }));
        QCOMPARE(f.editorConfigs, QList<bool>{true});
        // Without a readable configuration the editor opens with none.
        QVERIFY(QFile::remove(QDir(vm->vmPath()).filePath(QStringLiteral("config.json"))));
        f.settle();
        QCOMPARE(f.controls().editBlocker(), VMPowerControls::EditBlocker::none);
        QVERIFY(f.controls().editButton()->isEnabled());
        f.controls().editButton()->click();
        QVERIFY(f.service.under->driveUntil([&] { return f.editorConfigs.size() == 2; }));
        QCOMPARE(f.editorConfigs, (QList<bool>{true, false}));
    }

    void cantResumeMessage_data()
    {
        QTest::addColumn<bool>("restoreFailed");
        QTest::addColumn<QString>("message");
        // Both messages name the record's current name, not the name the error was made with.
        QTest::newRow("restore failed")
            << true
            << "\"Renamed could not resume where it left off: the saved memory is damaged\n\nThe suspended state "
               "has been kept. Cancel and press Start to try again, or discard it to start fresh. Discarding loses "
               "anything unsaved inside the VM.";
        QTest::newRow("hardware changed")
            << false
            << "\"Renamed was suspended with different shared folders or attached disks. Undo those changes to "
               "resume it with everything as you left it, or discard the suspended state to start fresh. "
               "Discarding loses anything unsaved inside the VM.";
    }

    void cantResumeMessage()
    {
        QFETCH(bool, restoreFailed);
        QFETCH(QString, message);
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Original"));
        f.build(vm);
        // The rename happens after the error is built with the old name, so the dialog must take
        // the name from the record.
        vm->setName(QStringLiteral("Renamed"));
        const HalvaneError conflict =
            restoreFailed
                ? HalvaneError::suspendedStateRestoreFailed(QStringLiteral("Original"),
                                                            QStringLiteral("the saved memory is damaged"))
                : HalvaneError(HalvaneError::Kind::suspendedStateHardwareChanged);
        f.view->viewModel().setSuspendedStateConflict(conflict);
        f.settle();
        QMessageBox *dialog = f.view->suspendedStateDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->text(), QStringLiteral("Can't Resume Where You Left Off"));
        QCOMPARE(dialog->informativeText(), message);
        // Cancel clears the conflict and starts nothing.
        for (QAbstractButton *button : dialog->buttons()) {
            if (button->text() == QLatin1String("Cancel"))
                button->click();
        }
        f.settle();
        QVERIFY(!f.view->viewModel().suspendedStateConflict());
        QVERIFY(!f.view->suspendedStateDialog());
        QCOMPARE(vm->status(), VMStatus::stopped);
    }

    void alertsShowOutsideTextLiterally_data()
    {
        QTest::addColumn<bool>("notice");
        // Row names are the alert titles: an error message raises "Action Failed", a forced-stop
        // notice raises "The VM Was Powered Off".
        QTest::newRow("Action Failed") << false;
        QTest::newRow("The VM Was Powered Off") << true;
    }

    void alertsShowOutsideTextLiterally()
    {
        QFETCH(bool, notice);
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Alert VM"));
        f.build(vm);
        // Markup and a link that must show as typed: every label is plain text, no label opens
        // links, and one label shows this exact text.
        const QString outside = QStringLiteral("<b>bold</b> <a href=\"https://example.invalid/\">link</a>");
        if (notice)
            f.view->viewModel().setForcedStopNotice(outside);
        else
            f.view->viewModel().setErrorMessage(outside);
        f.settle();
        QMessageBox *alert = f.view->alert();
        QVERIFY(alert);
        QCOMPARE(alert->text(), notice ? QStringLiteral("The VM Was Powered Off") : QStringLiteral("Action Failed"));
        bool shownLiterally = false;
        for (QLabel *label : alert->findChildren<QLabel *>()) {
            QCOMPARE(label->textFormat(), Qt::PlainText);
            QVERIFY(!label->openExternalLinks());
            shownLiterally = shownLiterally || label->text() == outside;
        }
        QVERIFY(shownLiterally);
        // Dismissing clears the message, so the alert does not come back.
        alert->buttons().constFirst()->click();
        f.settle();
        QVERIFY(!f.view->alert());
        QVERIFY(!(notice ? f.view->viewModel().forcedStopNotice() : f.view->viewModel().errorMessage()));
    }

    // A finished backup says where its package went and can show it in the file manager; the
    // alert goes with the choice.
    void backupSavedAlertShowsThePackage_data()
    {
        QTest::addColumn<bool>("reveal");
        QTest::newRow("Show in File Manager") << true;
        QTest::newRow("OK") << false;
    }
    void backupSavedAlertShowsThePackage()
    {
        QFETCH(bool, reveal);
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Alert VM"));
        f.build(vm);
        // The package path holds markup, so the alert must show it literally in plain text labels.
        const QString package = QStringLiteral("/backups/<b>Alert</b> VM.halvanebackup");
        f.view->viewModel().setSavedBackupPackage(package);
        f.settle();
        QMessageBox *alert = f.view->alert();
        QVERIFY(alert);
        QCOMPARE(alert->text(), QStringLiteral("Backup Saved"));
        QCOMPARE(alert->informativeText(),
                 QStringLiteral("The backup of \u201CAlert VM\u201D was saved to /backups/<b>Alert</b> VM.halvanebackup."));
        for (QLabel *label : alert->findChildren<QLabel *>())
            QCOMPARE(label->textFormat(), Qt::PlainText);
        QStringList buttons;
        for (QAbstractButton *button : alert->buttons())
            buttons << button->text();
        // Sorted because the order of the buttons depends on the platform's style.
        buttons.sort();
        QCOMPARE(buttons, (QStringList{"OK", "Show in File Manager"}));
        for (QAbstractButton *button : alert->buttons()) {
            if (button->text() == (reveal ? QStringLiteral("Show in File Manager") : QStringLiteral("OK")))
                button->click();
        }
        f.settle();
        // Only Show in File Manager passes the package to the revealer; either choice clears the
        // saved package and the alert.
        QCOMPARE(f.revealer.paths, reveal ? QStringList{package} : QStringList());
        QVERIFY(!f.view->alert());
        QVERIFY(!f.view->viewModel().savedBackupPackage());
    }

    void emptyErrorReadsUnknown()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Unknown VM"));
        f.build(vm);
        // An empty error message still raises an alert, which reads "Unknown error".
        f.view->viewModel().setErrorMessage(QString());
        f.settle();
        QVERIFY(f.view->alert());
        QCOMPARE(f.view->alert()->informativeText(), QStringLiteral("Unknown error"));
    }

    // A record just saved in the library store (a restored backup, an import) shows in full at
    // once, though the VM service lists it only from its next sync on.
    void recordNotListedYetShowsInFull()
    {
        DetailViewFixture f;
        // The fourth argument false saves the record without listing it in the VM service, as the
        // next check confirms.
        auto vm = f.service.addVM(QStringLiteral("Restored"), VMOSType::linux, {}, false);
        QVERIFY(!f.service.service->vms().contains(vm));
        f.build(vm);
        QCOMPARE(f.view->vm(), vm);
        QVERIFY(f.view->hero());
        QVERIFY(f.view->tabBar());
        QStringList texts;
        for (QLabel *label : f.view->hero()->findChildren<QLabel *>())
            texts << label->text();
        // On failure the hero's label texts are printed, joined with bars.
        QVERIFY2(texts.contains(QStringLiteral("Restored")), qPrintable(texts.join(u'|')));
    }

    void failureBannerAfterAnErrorStop()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Failing VM"));
        f.build(vm);
        QVERIFY(!f.view->failureBanner());
        // A launch fault makes the menu's start fail, which stops the VM with an error and brings
        // the failure banner.
        f.service.under->injectFault(vm->id(), test::EngineUnderTest::Fault::launch);
        f.view->menuActions().start();
        QVERIFY(f.service.under->driveUntil([&] { return !f.registry.isPerformingPowerAction(vm->id()); }));
        f.settle();
        QVERIFY(f.view->failureBanner());
        QVERIFY(!f.view->failureBanner()->reasonLabel()->text().isEmpty());
        QSignalSpy logs(&f.view->viewModel(), &VMDetailViewModel::isLoadingLogsChanged);
        // View Logs switches to the Logs tab, identifier 3, and starts loading the logs.
        f.view->failureBanner()->viewLogsButton()->click();
        f.settle();
        QCOMPARE(f.view->selectedTab(), 3);
        QVERIFY(!logs.isEmpty());
        // The failed start's error is reported too.
        QVERIFY(f.view->alert());
    }

    void sandboxBannerActions_data()
    {
        QTest::addColumn<bool>("withSource");
        QTest::addColumn<bool>("withService");
        QTest::addColumn<bool>("fails");
        // The rows vary whether the sandbox knows its source VM, whether a sandbox service exists,
        // and whether keeping fails.
        QTest::newRow("source known") << true << true << false;
        QTest::newRow("no source id") << false << true << false;
        QTest::newRow("no sandbox service") << true << false << false;
        QTest::newRow("keeping fails") << true << true << true;
    }

    void sandboxBannerActions()
    {
        QFETCH(bool, withSource);
        QFETCH(bool, withService);
        QFETCH(bool, fails);
        DetailViewFixture f;
        DetailViewSandboxService sandbox;
        // With a failure set, both keep and extend throw after recording their calls.
        if (fails)
            sandbox.failure = HalvaneError::invalidConfiguration(QStringLiteral("The sandbox could not be kept."));
        // Without this the pane's sandbox service is null, and the banner's actions must do
        // nothing.
        if (withService)
            f.sandbox = &sandbox;
        auto source = f.service.addVM(QStringLiteral("Source VM"));
        auto clone = f.service.addVM(QStringLiteral("Sandbox VM"));
        EphemeralInfo info;
        info.createdAt = f.service.under->clock().now();
        // The sandbox expires one day after it was created.
        info.expiresAt = info.createdAt.addSecs(86400);
        if (withSource)
            info.sourceVMID = source->id();
        clone->setEphemeral(info);
        f.build(clone);
        QVERIFY(f.view->sandboxBanner());
        // The banner receives the source VM's name looked up from sourceVMID, or none.
        QCOMPARE(f.bannerSources, QStringList{withSource ? QStringLiteral("Source VM") : QStringLiteral("(none)")});
        // Both actions are called even in the failing row, so both calls are expected there and
        // the error message is set.
        f.keep();
        f.extend();
        f.settle();
        const QStringList expected =
            withService ? QStringList{"keep Sandbox VM", "extend Sandbox VM by 86400"} : QStringList{};
        // With no service, nothing is recorded, no error is set and no alert is shown.
        QCOMPARE(sandbox.calls, expected);
        QCOMPARE(f.view->viewModel().errorMessage().has_value(), fails);
        QCOMPARE(f.view->alert() != nullptr, fails);
    }

    void deletedRecordEmptiesThePane()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Deleted VM"));
        f.build(vm);
        QVERIFY(f.view->hero()->isVisible());
        // Removing the record from the store and saving it empties the pane: the hero and tab bar
        // are hidden.
        f.service.context().remove(vm);
        f.service.context().save();
        f.settle();
        QVERIFY(!f.view->hero()->isVisible());
        QVERIFY(!f.view->tabBar()->isVisible());
    }

    // A suspend and a resume as the detail header and the display window show them, through
    // the pane's Suspend and the window's Resume. While the suspend saves the guest's memory
    // both say so rather than "Paused", and the window offers nothing the suspend would refuse;
    // once the VM is off both say Suspended and the window offers Resume, which restores the
    // saved run as a start from the main window does.
    // "Suspend VMs and Quit" with Alpha first and Beta, whose state cannot be written: while
    // Alpha's memory is saved, Beta's header and display window say it waits its turn (not a
    // bare spinner). Cancel at Beta's question gives both back at once: Alpha's pane shows it
    // suspended with Resume and no spinner, Beta's shows it running with its controls.
    void quitWaitThenCancelInEveryWindow_data() { test::addEngineRows(); }

    // One row per engine. Alpha and Beta both run, Beta's save always fails, and Alpha's save is
    // held open so Beta's pane and window can be read while Beta waits. The quit is then cancelled
    // at Beta's question.
    void quitWaitThenCancelInEveryWindow()
    {
        QFETCH(test::EngineParameter, engine);
        DetailViewFixture f(engine);
        f.registry.followPowerProgress(f.service.powerProgress);
        auto alpha = f.service.addVM(QStringLiteral("Alpha"));
        auto beta = f.service.addVM(QStringLiteral("Beta"));
        f.service.under->drive(f.service.service->startVM(alpha));
        f.service.under->drive(f.service.service->startVM(beta));
        // Alpha gets the later update time; the scenario has Alpha suspended first.
        alpha->setUpdatedAt(QDateTime(QDate(2030, 1, 3), QTime(9, 0), Qt::UTC));
        beta->setUpdatedAt(QDateTime(QDate(2030, 1, 2), QTime(9, 0), Qt::UTC));
        f.service.context().save();
        // The service's store is synced after saving, so it works from the new update times.
        f.service.service->store().sync();
        // Every save of Beta fails with this message, which raises the question the test then
        // cancels.
        f.service.engine.failingSaves.insert(beta->id(), QStringLiteral("The file \u201cstate.vzvmsave\u201d couldn\u2019t "
                                                                        "be saved. Operation not permitted"));
        f.build(beta);
        test::RecordingAppDialogs dialogs;
        VMDisplayWindow::Dependencies d;
        d.vmService = f.service.service.get();
        d.engine = &f.service.engine;
        d.defaults = &f.service.defaults;
        d.dialogs = &dialogs;
        d.operationGate = &f.service.gate;
        d.activityRegistry = &f.registry;
        // The display window watches the same VM, registry and gate as the pane, so both must show
        // the same state.
        VMDisplayWindow window(beta->id(), d);
        window.show();
        auto *line = window.centralWidget()->findChild<QLabel *>(QStringLiteral("stopWait"));
        QVERIFY(line);

        // The quit's steps reach the windows as the application hands them on.
        VMActivityRegistry *registry = &f.registry;
        // Hands each quit step to the registry the way the application does: waiting marks the VM
        // as waiting its turn, suspending notes plain quit work, stopping passes the forced-off
        // time, and released ends the quit work for the VM.
        const HalvaneAppDelegate::QuitProgress progress = [registry](const QUuid &id, HalvaneAppDelegate::QuitStep step,
                                                                     const QDateTime &forcedAt) {
            switch (step) {
            case HalvaneAppDelegate::QuitStep::waiting:
                registry->noteQuitWork(id, std::nullopt, true);
                break;
            case HalvaneAppDelegate::QuitStep::suspending:
                registry->noteQuitWork(id, std::nullopt);
                break;
            case HalvaneAppDelegate::QuitStep::stopping:
                registry->noteQuitWork(id, forcedAt);
                break;
            case HalvaneAppDelegate::QuitStep::released:
                registry->endQuitWork(id);
                break;
            }
        };
        VMService *service = f.service.service.get();
        // The handler is static, so it is set just for this delegate's quit and reset to null once
        // termination is no longer pending.
        HalvaneAppDelegate::suspendAllHandler = [service, progress](HalvaneAppDelegate::FailedSuspendQuestion ask) {
            return HalvaneAppDelegate::suspendAll(*service, progress, std::move(ask));
        };
        LongOperationRegistry operations;
        HalvaneAppDelegate delegate(dialogs, operations, f.service.gate, f.service.engine);
        dialogs.answers = {1, 1}; // Suspend VMs and Quit, then Cancel
        // Holds every save open until it is resolved, so Alpha is still being saved while Beta's
        // windows are read.
        f.service.engine.saveHold = Completion<std::monostate>();
        QCOMPARE(delegate.applicationShouldTerminate(), HalvaneAppDelegate::TerminateReply::terminateLater);
        // Alpha reads paused once its save has begun.
        QVERIFY(f.service.under->driveUntil([&] { return alpha->status() == VMStatus::paused; }));
        f.settle();
        QCOMPARE(f.view->hero()->badge()->text(), QStringLiteral("Waiting to Suspend\u2026"));
        QTRY_VERIFY_WITH_TIMEOUT(line->isVisible(), 3000);
        QCOMPARE(line->text(), QStringLiteral("Waiting to Suspend\u2026 Halvane is quitting: this VM is suspended once "
                                              "the VMs before it are done."));

        // Releasing the hold lets Alpha's save finish; Beta's fails, and the cancelled question
        // ends the quit.
        f.service.engine.saveHold->resolve(std::monostate());
        QVERIFY(f.service.under->driveUntil([&] { return !delegate.isTerminationPending(); }));
        HalvaneAppDelegate::suspendAllHandler = nullptr;
        // Two recorded alerts: the quit question and the question about Beta's failed suspend.
        QCOMPARE(dialogs.alerts.size(), 2);
        f.settle();
        QCOMPARE(beta->status(), VMStatus::running);
        QCOMPARE(f.view->hero()->badge()->text(), QStringLiteral("Running"));
        QVERIFY(!f.controls().findChild<QWidget *>(QStringLiteral("powerSpinner")));
        QVERIFY(f.controls().buttonTitles().contains(QStringLiteral("Stop")));
        QTRY_VERIFY_WITH_TIMEOUT(!line->isVisible(), 3000);

        // Rebuilding shows Alpha in a new pane; the old pane for Beta is destroyed.
        f.build(alpha);
        // Alpha is off, with its saved state, so it reads Suspended and offers Resume.
        QCOMPARE(alpha->status(), VMStatus::stopped);
        QCOMPARE(f.view->hero()->badge()->text(), QStringLiteral("Suspended"));
        QVERIFY(!f.controls().findChild<QWidget *>(QStringLiteral("powerSpinner")));
        QVERIFY2(f.controls().buttonTitles().contains(QStringLiteral("Resume")),
                 qPrintable(f.controls().buttonTitles().join(u',')));
        QVERIFY(!f.registry.isPerformingPowerAction(alpha->id()));
        QVERIFY(!f.registry.isPerformingPowerAction(beta->id()));
        // Beta is force-stopped so the test ends with no running VM.
        f.service.under->drive(f.service.service->stopVM(beta, true));
    }

    void suspendAndResumeAcrossWindows_data() { test::addEngineRows(); }

    void suspendAndResumeAcrossWindows()
    {
        QFETCH(test::EngineParameter, engine);
        static const struct
        {
            const char *phase;
            const char *badge;
            // The placeholder's title, text and button; no title: the guest's screen shows.
            const char *title;
            const char *text;
            const char *button;
            // The line above the screen; none: hidden.
            const char *line;
            // The first items of the window's Power menu and Virtual Machine menu.
            const char *firstPowerItem;
            const char *firstMenuItem;
        } phases[] = {
            {"suspending", "Suspending\u2026", nullptr, nullptr, nullptr,
             "Suspending\u2026 The guest's memory is being saved to disk; the VM powers off when it is done.",
             "Resume:off", "Resume:off"},
            {"suspended", "Suspended", "The virtual machine is suspended.",
             "Resume the VM to continue where it left off.", "Resume", nullptr, "Resume:on", "Resume:on"},
            {"resumed", "Running", nullptr, nullptr, nullptr, nullptr, "Pause:on", "Start:off"},
        };

        DetailViewFixture f(engine);
        f.registry.followPowerProgress(f.service.powerProgress);
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.service.under->drive(f.service.service->startVM(vm));
        f.build(vm);
        test::RecordingAppDialogs dialogs;
        VMDisplayWindow::Dependencies d;
        d.vmService = f.service.service.get();
        d.engine = &f.service.engine;
        d.defaults = &f.service.defaults;
        d.dialogs = &dialogs;
        d.operationGate = &f.service.gate;
        d.activityRegistry = &f.registry;
        VMDisplayWindow window(vm->id(), d);
        window.show();
        // Waits until the window has a display widget before looking up its child widgets.
        QTRY_VERIFY(window.displayWidget() != nullptr);
        auto *placeholder = window.centralWidget()->findChild<QWidget *>(QStringLiteral("placeholder"));
        auto *button = placeholder->findChild<QPushButton *>(QStringLiteral("placeholderStart"));
        auto *line = window.centralWidget()->findChild<QLabel *>(QStringLiteral("stopWait"));

        // Checks one phase of the table. The phase's name is appended to both sides of each
        // comparison, so a failure says which phase it was in.
        const auto check = [&](int index) {
            const auto &expected = phases[index];
            const QString phase = QString::fromLatin1(expected.phase);
            f.settle();
            QCOMPARE(f.view->hero()->badge()->text() + u' ' + phase, QString::fromUtf8(expected.badge) + u' ' + phase);
            if (expected.title) {
                QTRY_VERIFY(placeholder->isVisible());
                QCOMPARE(placeholder->findChild<QLabel *>(QStringLiteral("placeholderTitle"))->text(),
                         QString::fromUtf8(expected.title));
                QCOMPARE(placeholder->findChild<QLabel *>(QStringLiteral("placeholderDescription"))->text(),
                         QString::fromUtf8(expected.text));
                QCOMPARE(button->isVisible(), expected.button != nullptr);
                QCOMPARE(button->text(), QString::fromUtf8(expected.button));
            } else {
                QTRY_VERIFY(window.displayWidget() && window.displayWidget()->isVisible());
            }
            QCOMPARE(line->isVisible(), expected.line != nullptr);
            if (expected.line)
                QCOMPARE(line->text(), QString::fromUtf8(expected.line));
            // The first action of the window's Power menu is compared as its title with ":on" or
            // ":off".
            const QAction *first = window.powerMenu()->actions().constFirst();
            QCOMPARE(first->text() + (first->isEnabled() ? QStringLiteral(":on") : QStringLiteral(":off")) + u' ' + phase,
                     QString::fromUtf8(expected.firstPowerItem) + u' ' + phase);
            const VMMenuItem menu = window.menuCommands().items().constFirst();
            QCOMPARE(menu.title + (menu.isEnabled ? QStringLiteral(":on") : QStringLiteral(":off")) + u' ' + phase,
                     QString::fromUtf8(expected.firstMenuItem) + u' ' + phase);
        };

        // The pane's Suspend, held while the engine would save the guest's memory.
        f.service.engine.saveHold = Completion<std::monostate>();
        QAbstractButton *suspend = f.controls().button(QStringLiteral("Suspend"));
        QVERIFY(suspend);
        suspend->click();
        QVERIFY(f.service.under->driveUntil([&] { return vm->status() == VMStatus::paused; }));
        check(0);
        // Later phases depend on this one, so the test stops at its first failing phase.
        if (QTest::currentTestFailed())
            return;

        f.service.engine.saveHold->resolve(std::monostate());
        // Done means the VM is stopped and the gate no longer holds it.
        QVERIFY(f.service.under->driveUntil([&] { return vm->status() == VMStatus::stopped && !f.service.gate.isBusy(vm->id()); }));
        QVERIFY(vm->hasSuspendedState());
        check(1);
        if (QTest::currentTestFailed())
            return;

        // The placeholder's Resume button starts the VM from the window.
        button->click();
        QVERIFY(f.service.under->driveUntil([&] { return vm->status() == VMStatus::running; }));
        // The launch of the current session must have restored the saved state rather than booting
        // afresh.
        QVERIFY(f.service.service->runSessions().current(vm->id())->launch()->restoredSavedState);
        QVERIFY(!vm->hasSuspendedState());
        check(2);
        // No alert was raised across the whole suspend and resume.
        QVERIFY(dialogs.alerts.isEmpty());
    }

    void showDisplayAndStopMenu()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Display VM"));
        f.build(vm);
        vm->setStatus(VMStatus::running);
        f.settle();
        QAbstractButton *show = f.controls().button(QStringLiteral("Show Display"));
        QVERIFY(show);
        // The tooltip names the menu's shortcut in the platform's native text.
        QCOMPARE(show->toolTip(),
                 QStringLiteral("Also in the Virtual Machine menu (%1).")
                     .arg(QKeySequence(QStringLiteral("Ctrl+Shift+D")).toString(QKeySequence::NativeText)));
        show->click();
        QCOMPARE(f.opened, QList<QUuid>{vm->id()});
        // Stop only asks for confirmation; the request waits in the view model as a pending stop.
        f.controls().button(QStringLiteral("Stop"))->click();
        f.settle();
        QVERIFY(f.view->viewModel().pendingPowerRequest());
        QCOMPARE(f.view->viewModel().pendingPowerRequest()->action, VMPowerAction::stop);
    }

    void screenshots()
    {
        DetailViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Screenshot VM"));
        vm->setOsVersionLabel(QStringLiteral("Debian 12"));
        f.build(vm);
        // Launched 3725 seconds ago, that is one hour, two minutes and five seconds, for the
        // running header's uptime.
        vm->setLastLaunchedAt(f.service.under->clock().now().addSecs(-3725));
        vm->setStatus(VMStatus::running);
        f.settle();
        QVERIFY(f.view->hero()->grab().save(detailViewArtifactPath(QStringLiteral("detail-running-header.png"))));

        vm->setStatus(VMStatus::stopped);
        // Writing the state file after the stop makes the full-pane grab show the suspended state.
        QFile state(QDir(vm->vmPath()).filePath(QStringLiteral("state.vzvmsave")));
        QVERIFY(state.open(QIODevice::WriteOnly));
        state.close();
        f.settle();
        QVERIFY(f.view->grab().save(detailViewArtifactPath(QStringLiteral("detail-suspended.png"))));

        // The reason holds markup, so the banner's reason label must be plain text.
        VMFailureBanner banner(QStringLiteral("<i>QEMU exited</i> with status 1"), [] {});
        banner.resize(700, banner.sizeHint().height());
        QCOMPARE(banner.reasonLabel()->textFormat(), Qt::PlainText);
        QVERIFY(banner.grab().save(detailViewArtifactPath(QStringLiteral("detail-failure-banner.png"))));
    }

    void failureBannerViewLogs()
    {
        bool shown = false;
        // The banner's only link back is the callback it is given; View Logs must call it.
        VMFailureBanner banner(QStringLiteral("reason"), [&shown] { shown = true; });
        banner.viewLogsButton()->click();
        QVERIFY(shown);
    }

    void backupIndicatorText_data()
    {
        // Phase numbers follow the row names: 0 preparing, 1 compressing, 2 extracting, 3
        // installing.
        QTest::addColumn<int>("phase"); // -1: no progress yet
        QTest::addColumn<double>("fraction"); // -1: none
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("bar");
        // No progress at all reads as preparing, with a spinner and no bar.
        QTest::newRow("no progress") << -1 << -1.0 << "Preparing backup…" << false;
        QTest::newRow("extracting 0") << 2 << 0.0 << "Extracting… 0%" << true;
        QTest::newRow("extracting 0.424") << 2 << 0.424 << "Extracting… 42%" << true;
        // Percentages are cut down: 0.999 gives 99%, and only a full 1.0 gives 100%.
        QTest::newRow("compressing 0.999") << 1 << 0.999 << "Compressing… 99%" << true;
        QTest::newRow("compressing 1") << 1 << 1.0 << "Compressing… 100%" << true;
        // A phase with no fraction shows only its text, with a spinner instead of a bar.
        QTest::newRow("installing without fraction") << 3 << -1.0 << "Adding to library…" << false;
        QTest::newRow("preparing without fraction") << 0 << -1.0 << "Preparing backup…" << false;
    }

    void backupIndicatorText()
    {
        QFETCH(int, phase);
        QFETCH(double, fraction);
        QFETCH(QString, text);
        QFETCH(bool, bar);
        std::optional<VMBackupProgress> progress;
        // -1 leaves progress empty; any other phase is built with its fraction, or none for -1.
        if (phase >= 0) {
            progress = VMBackupProgress{VMBackupProgress::Phase(phase),
                                        fraction < 0 ? std::nullopt : std::optional<double>(fraction)};
        }
        int cancels = 0;
        BackupProgressIndicator indicator(progress, [&cancels] { ++cancels; });
        QCOMPARE(indicator.statusText(), text);
        QCOMPARE(indicator.bar() != nullptr, bar);
        // The spinner shows exactly when the bar does not.
        QCOMPARE(indicator.spinner() != nullptr, !bar);
        // Two clicks give two cancels and the button stays enabled; the indicator does not disable
        // it itself.
        indicator.cancelButton()->click();
        indicator.cancelButton()->click();
        QCOMPARE(cancels, 2);
        QVERIFY(indicator.cancelButton()->isEnabled());
    }

    // The Snapshots page over the real view model and snapshot service: take, rename, note,
    // delete, each through the tab's own prompts.
    void snapshotsTabRoundTrip()
    {
        // Uses the real tab pages, the real view model and the fixture's snapshot service, so each
        // prompt goes through the same path a user takes.
        DetailViewFixture f;
        f.withTabPages = true;
        auto vm = f.service.addVM(QStringLiteral("Snap VM"));
        f.build(vm);
        f.view->tabBar()->tabButton(4)->click();
        f.settle();
        auto *tab = qobject_cast<VMSnapshotsTab *>(f.view->currentTabPage());
        QVERIFY(tab);
        VMDetailViewModel &model = f.view->viewModel();
        QVERIFY(tab->findChild<QWidget *>(QStringLiteral("snapshotsEmptyState"))->isVisible());
        auto *take = tab->findChild<QPushButton *>(QStringLiteral("takeSnapshotButton"));
        QVERIFY(take->isEnabled());

        take->click();
        f.settle();
        QVERIFY(tab->openDialog());
        QCOMPARE(detailViewDialogText(tab, "dialogTitle"), QStringLiteral("Name this snapshot"));
        // The ampersand must come through unchanged in the row's name label.
        detailViewRetype(tab, QStringLiteral("Before & after"));
        detailViewDialogButton(tab, QStringLiteral("Take"))->click();
        // Taking is asynchronous; the clock is driven until one live snapshot exists and nothing
        // is busy.
        QVERIFY(f.service.under->driveUntil([&] { return model.liveSnapshots().size() == 1 && !model.isSnapshotBusy(); }));
        f.settle();
        QVERIFY(!tab->openDialog());
        QCOMPARE(model.errorMessage(), std::nullopt);
        QCOMPARE(detailViewRowText(tab, "snapshotName"), QStringList{QStringLiteral("Before & after")});

        // Rename and note editing are opened through the presenter for the first live snapshot.
        tab->presenter().pressRename(model.liveSnapshots().first());
        f.settle();
        QCOMPARE(detailViewDialogText(tab, "dialogTitle"), QStringLiteral("Rename Snapshot"));
        detailViewRetype(tab, QStringLiteral("Clean install"));
        detailViewDialogButton(tab, QStringLiteral("Rename"))->click();
        f.settle();
        QCOMPARE(model.liveSnapshots().first()->name(), QStringLiteral("Clean install"));
        QCOMPARE(detailViewRowText(tab, "snapshotName"), QStringList{QStringLiteral("Clean install")});

        tab->presenter().pressEditNote(model.liveSnapshots().first());
        f.settle();
        // A note with markup must show literally, in a plain text label.
        detailViewRetype(tab, QStringLiteral("<b>kernel 6.1</b>"));
        detailViewDialogButton(tab, QStringLiteral("Save"))->click();
        f.settle();
        QCOMPARE(detailViewRowText(tab, "snapshotNote"), QStringList{QStringLiteral("<b>kernel 6.1</b>")});
        QCOMPARE(tab->findChild<QLabel *>(QStringLiteral("snapshotNote"))->textFormat(), Qt::PlainText);

        tab->findChild<QToolButton *>(QStringLiteral("snapshotDeleteButton"))->click();
        f.settle();
        QCOMPARE(detailViewDialogText(tab, "dialogMessage"),
                 QStringLiteral("Delete \"Clean install\"? This cannot be undone."));
        detailViewDialogButton(tab, QStringLiteral("Delete"))->click();
        // Deleting is asynchronous too; the clock is driven until no live snapshot remains and
        // nothing is busy.
        QVERIFY(f.service.under->driveUntil([&] { return model.liveSnapshots().isEmpty() && !model.isSnapshotBusy(); }));
        f.settle();
        QCOMPARE(model.errorMessage(), std::nullopt);
        QVERIFY(tab->findChild<QWidget *>(QStringLiteral("snapshotsEmptyState"))->isVisible());
        // After a delete the view model may offer to compact the disk; when it does, Later
        // dismisses the offer.
        if (model.offersCompactionAfterDelete()) {
            QCOMPARE(detailViewDialogText(tab, "dialogTitle"), QStringLiteral("Space Not Freed Yet"));
            detailViewDialogButton(tab, QStringLiteral("Later"))->click();
            f.settle();
            QVERIFY(!model.offersCompactionAfterDelete());
        }
        QVERIFY(!tab->openDialog());
    }

    // The Logs page over the real view model and a bundle's console log: the banner quotes the
    // panic line although an oops line comes first, and Copy replaces the clipboard with the text.
    void logsTabShowsTheCrashBanner()
    {
        DetailViewFixture f;
        f.withTabPages = true;
        auto vm = f.service.addVM(QStringLiteral("Logs VM"));
        QFile console(VMBundle(vm->vmPath()).filePath(VMBundle::consoleLogFileName));
        QVERIFY(console.open(QIODevice::WriteOnly));
        // An oops trace comes before the panic line; the banner must quote the panic line.
        console.write("[    1.902311] Call Trace:\n[    1.902340]  <TASK>\n"
                      "[    2.118001] KERNEL PANIC - not syncing: Attempted to kill init! exitcode=0x00000009\n");
        console.close();
        f.build(vm);
        f.view->tabBar()->tabButton(3)->click();
        // Loading the log is asynchronous, so the clock is driven until loading ends.
        QVERIFY(f.service.under->driveUntil([&] { return !f.view->viewModel().isLoadingLogs(); }));
        f.settle();
        auto *tab = qobject_cast<VMLogsTab *>(f.view->currentTabPage());
        QVERIFY(tab);
        auto *banner = tab->findChild<QWidget *>(QStringLiteral("guestCrashBanner"));
        QVERIFY(banner->isVisible());
        QCOMPARE(tab->findChild<QLabel *>(QStringLiteral("crashSummary"))->text(),
                 QStringLiteral("The guest kernel panicked."));
        auto *evidence = tab->findChild<QLabel *>(QStringLiteral("crashEvidence"));
        QCOMPARE(evidence->text(),
                 QStringLiteral("[    2.118001] KERNEL PANIC - not syncing: Attempted to kill init! exitcode=0x00000009"));
        QVERIFY(evidence->wordWrap());
        QVERIFY(tab->findChild<QLabel *>(QStringLiteral("crashAdvice"))->wordWrap());
        QVERIFY(!tab->findChild<QLabel *>(QStringLiteral("logsFailure"))->isVisible());
        const QString loaded = tab->findChild<QPlainTextEdit *>(QStringLiteral("logsText"))->toPlainText();
        // The loaded text starts with a header naming the console log, followed by the file's
        // first line.
        QVERIFY(loaded.startsWith(QStringLiteral("=== Guest console (console.log) ===\n[    1.902311] Call Trace:")));

        // HTML is put on the clipboard first, so Copy must replace every format with plain text
        // only. The clipboard takes ownership of the mime data.
        auto *html = new QMimeData;
        html->setHtml(QStringLiteral("<b>something else</b>"));
        QGuiApplication::clipboard()->setMimeData(html);
        tab->findChild<QPushButton *>(QStringLiteral("logsCopyButton"))->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), loaded);
        QCOMPARE(QGuiApplication::clipboard()->mimeData()->formats(), QStringList{QStringLiteral("text/plain")});
    }

    void informationRows()
    {
        // A long address in a row 240 pixels wide must be elided in the middle.
        const QString value = QStringLiteral("fd00:1234:5678:9abc:def0:1234:5678:9abc");
        CopyableInfoRow row(QStringLiteral("IP Address"), value,
                            std::make_pair(QStringLiteral("Copy ssh command"), QStringLiteral("ssh ") + value));
        row.resize(240, 30);
        row.show();
        QCoreApplication::processEvents();
        const QString shown = row.valueLabel()->text();
        // The shown text holds an ellipsis and is shorter than the value; the part before the
        // ellipsis must start the value and the part after it must end it.
        QVERIFY2(shown.contains(QChar(0x2026)) && shown.size() < value.size(), qPrintable(shown));
        QVERIFY(value.startsWith(shown.left(shown.indexOf(QChar(0x2026)))));
        QVERIFY(value.endsWith(shown.mid(shown.indexOf(QChar(0x2026)) + 1)));
        QCOMPARE(row.copyButton()->toolTip(), QStringLiteral("Copy IP Address"));
        // The copy button sits left of the secondary button.
        QVERIFY(row.copyButton()->geometry().right() < row.secondaryButton()->geometry().left());
        row.copyButton()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), value);
        row.secondaryButton()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("ssh ") + value);

        // A row without a secondary action has only its copy button, and copying an empty value
        // puts empty text on the clipboard.
        CopyableInfoRow plain(QStringLiteral("IP Address"), QString(), std::nullopt);
        QCOMPARE(plain.findChildren<QToolButton *>().size(), 1);
        plain.copyButton()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString());
    }
};

HALVANE_TEST_MAIN(TestVMDetailView)
#include "tst_vmdetailview.moc"
