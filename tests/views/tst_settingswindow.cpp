/*
 * Tests the settings window built by a fixture that wires real settings, user defaults and app
 * state in a temporary folder to small services defined here. Those services give fixed update
 * info, a power probe with or without a battery, an empty storage snapshot and a recorder of
 * revealed paths. Tests cover tab order and selection through the app state's pending tab, closing
 * from the keyboard, the General tab's stored values, mirror warning, login item and battery
 * fields, update sheets and the About view. They also check fit on every screen size, control
 * contrast under the dark palette and a pinned reference image. Most General tab checks call
 * showAndMeasure first, because its storage section finishes measuring asynchronously.
 */
#include "core/async/Clock.h"
#include "core/settings/UserDefaults.h"
#include "models/VMConfiguration.h"
#include "services/app/AppState.h"
#include "services/app/StorageUsageServiceProtocol.h"
#include "services/power/BatteryGuardNotifier.h"
#include "services/power/BatteryGuardService.h"
#include "services/power/HostPower.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/storage/SettingsService.h"
#include "support/ControlContrast.h"
#include "support/PinnedWidgets.h"
#include "support/ScreenFit.h"
#include "support/RecordingAppDialogs.h"
#include "support/TestSupport.h"
#include "viewmodels/SettingsViewModel.h"
#include "viewmodels/SidebarDesktopServices.h"
#include "views/ProductNoticeSheetView.h"
#include "views/components/SymbolTextLabel.h"
#include "views/components/UpdateInfoSheetView.h"
#include "views/settings/AboutSettingsView.h"
#include "views/settings/BatteryGuardSettingsSection.h"
#include "views/settings/GeneralSettingsView.h"
#include "views/settings/SettingsWindow.h"
#include "views/DiagnosticsView.h"
#include "viewmodels/DiagnosticsViewModel.h"
#include "services/app/DiagnosticsService.h"
#include "views/settings/StorageUsageSettingsSection.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QScrollArea>
#include <QSet>
#include <QTest>

using namespace halvane;

namespace {

// Reports a fixed current release with one note and answers every check with an available update.
// This lets the General tab show the release-notes button at once and the view-update button after
// a check.
class SettingsWindowUpdates final : public UpdateServiceProtocol
{
public:
    ReleaseInfo currentReleaseInfo() const override
    {
        return {QStringLiteral("2.3.1"), QStringLiteral("417"), {QStringLiteral("Faster start")}, {}};
    }
    // co_return makes this a coroutine Task that finishes with the offer. Tests see it land by
    // waiting on isCheckingForUpdates.
    Task<UpdateCheckResult> checkForUpdates() override
    {
        co_return UpdateCheckResult{UpdateCheckResult::UpdateAvailable{
            QStringLiteral("3.0"), {QStringLiteral("New engine")}, QUrl(QStringLiteral("https://halvane.app/get"))}};
    }
};

// A machine with or without an internal battery.
class SettingsWindowPower final : public HostPowerProbing
{
public:
    explicit SettingsWindowPower(bool battery) : m_battery(battery) {}
    // Without a battery there is no snapshot at all; the General tab then has no battery section,
    // as generalShowsWhatIsStored checks. With a battery the snapshot's fields are fixed.
    std::optional<HostPowerSnapshot> currentSnapshot() const override
    {
        if (!m_battery)
            return std::nullopt;
        return HostPowerSnapshot{true, false, 80};
    }

private:
    bool m_battery;
};

// The figures of an empty library, whatever this host has at the storage folder the pictures
// show ("/srv/halvane-vms" may exist here, with VMs in it and its volume's free space), and at
// once: a measurement on a worker thread lands before or after a grab as the machine's load has
// it, so a picture showed "Calculating..." or the figures.
class SettingsWindowStorageUsage final : public StorageUsageServiceProtocol
{
public:
    Task<StorageUsageSnapshot> snapshot(QString, QList<VMInput>) override { co_return StorageUsageSnapshot{}; }
    Task<qint64> clearDownloadCache(QString) override { co_return 0; }
};

// Records every path it is asked to reveal. The window and the real Diagnostics view share the
// same instance.
class SettingsWindowReveals final : public FileRevealing
{
public:
    void reveal(const QString &path) override { revealed.append(path); }
    QStringList revealed;
};

// Member order matters. dir is declared first because the defaults file path is taken from it.
// dialogs comes before state, which the initializer list builds from it. window is declared last,
// so it is destroyed first, before the services it points at.
struct SettingsWindowFixture
{
    // `realDiagnostics`: the Diagnostics tab is the real one, its checks on this (pinned) host
    // with a fixed free space; else a stand-in page.
    explicit SettingsWindowFixture(bool battery = false, bool pages = true, bool realDiagnostics = false)
        : defaults(dir.filePath(QStringLiteral("defaults.json"))), settings(defaults),
          state(stateDependencies())
    {
        // Points the XDG config folder into the temporary directory, so the login item is written
        // under it and the host's own configuration is left alone;
        // failedLoginItemChangeRestoresTheSwitch reads config/autostart there.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
        QDir(DownloadCacheLocation::legacyIPSWDirectory()).removeRecursively();
        QDir(DownloadCacheLocation::legacyLinuxInstallersDirectory()).removeRecursively();
        // A fixed folder keeps the drawn path the same on every machine.
        defaults.setValue(QStringLiteral("vmStoragePath"), UserDefaultsValue(QStringLiteral("/srv/halvane-vms")));

        // Every service is injected here. pickFolder always answers with no folder, and vmListing
        // returns no VMs, matching the empty storage snapshot.
        SettingsWindow::Dependencies d;
        d.appState = &state;
        d.settingsService = &settings;
        d.updateService = std::make_shared<SettingsWindowUpdates>();
        // These two keys give the version and build the General tab shows, as "2.3.1 (417)".
        d.infoDictionary = JsonObject{{QStringLiteral("CFBundleShortVersionString"), JsonValue("2.3.1")},
                                      {QStringLiteral("CFBundleVersion"), JsonValue("417")}};
        d.vmListing = [] { return QList<StorageUsageSectionModel::VM>{}; };
        d.storageUsageService = &usage;
        d.longOperations = &operations;
        d.revealer = &reveals;
        d.powerProbe = std::make_shared<SettingsWindowPower>(battery);
        d.pickFolder = [](const QString &) { return std::optional<QString>(); };
        // When pages is false, neither page closure is set, and tabsInOrder then expects only
        // General and About.
        if (pages) {
            d.pages.automation = [](QWidget *parent) {
                auto *page = new QLabel(QStringLiteral("automation page"), parent);
                page->setObjectName(QStringLiteral("automationPage"));
                return page;
            };
            // The closure captures this, so pages must be built while the fixture lives. The real
            // view gets its own settings and clock, a capacity probe fixed at 200 GiB (200 shifted
            // left by 30) and an empty log list.
            d.pages.diagnostics = [this, realDiagnostics](QWidget *parent) -> QWidget * {
                if (realDiagnostics) {
                    // Its checks make and write into the storage folder: one of the test's own.
                    diagnosticsSettings.setStoragePath(dir.filePath(QStringLiteral("VMs")));
                    DiagnosticsView::Dependencies diagnostics;
                    diagnostics.settingsService = &diagnosticsSettings;
                    diagnostics.revealer = &reveals;
                    diagnostics.clock = &diagnosticsClock;
                    auto *view = new DiagnosticsView(std::move(diagnostics), parent);
                    DiagnosticsService *service = view->viewModel().diagnosticsService();
                    service->setVolumeCapacityProbe([](const QString &) { return std::optional<qint64>(qint64(200) << 30); });
                    service->setLogFileLister([] { return QList<QUrl>(); });
                    return view;
                }
                auto *page = new QLabel(QStringLiteral("diagnostics page"), parent);
                page->setObjectName(QStringLiteral("diagnosticsPage"));
                return page;
            };
        }
        window = std::make_unique<SettingsWindow>(std::move(d));
    }

    // Called from the initializer list before the constructor body runs. It reads only settings,
    // defaults and dialogs, which are declared above state and so already built. AppState gets its
    // own probe with no battery.
    AppState::Dependencies stateDependencies()
    {
        AppState::Dependencies d;
        d.settingsService = &settings;
        d.userDefaults = &defaults;
        d.dialogs = &dialogs;
        d.batteryGuardNotifier = std::make_unique<LoggingBatteryGuardNotifier>();
        d.powerProbe = std::make_shared<SettingsWindowPower>(false);
        return d;
    }

    // Waits until the storage section's clear button is visible, which marks the end of measuring.
    // It then waits until the scroll area's page has reached its size hint, so grabs and reads see
    // the final layout.
    void showAndMeasure()
    {
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTRY_VERIFY(window->generalView()->storageUsageSection()->clearButton()->isVisible());
        // The measurement's figures change the page's height; the scroll area takes it a few
        // layout passes later.
        QScrollArea *area = window->generalView();
        QVERIFY(area && area->widget());
        QTRY_VERIFY(area->widget()->height() >= area->widget()->sizeHint().height());
        QCoreApplication::processEvents();
    }

    QTemporaryDir dir;
    UserDefaults defaults;
    SettingsService settings;
    // A second defaults file and settings service used only by the real Diagnostics view, so its
    // storage path change leaves the window's settings untouched.
    UserDefaults diagnosticsDefaults{dir.filePath(QStringLiteral("diagnostics-defaults.json"))};
    SettingsService diagnosticsSettings{diagnosticsDefaults};
    // What the real Diagnostics tab tells "Last run" relative to.
    ManualClock diagnosticsClock{QDateTime::currentDateTimeUtc()};
    SettingsWindowStorageUsage usage;
    LongOperationRegistry operations;
    SettingsWindowReveals reveals;
    test::RecordingAppDialogs dialogs;
    AppState state;
    std::unique_ptr<SettingsWindow> window;
};

} // namespace

class SettingsWindowTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls initTestCase once before the first test function, so the pinned widget
    // environment holds for every test below.
    void initTestCase()
    {
        test::pinWidgetEnvironment();
    }

    // Every tab inside the screen with nothing cut short, on each screen people have.
    void fitsEveryScreen()
    {
        // When screenFitChildScreen reports a screen, this run is already one of the per-screen
        // runs, so it skips. Otherwise runOnEveryScreen is given this binary's name and
        // fitsTheScreen and returns the failures it collected.
        if (test::screenFitChildScreen())
            QSKIP("the run on one screen");
        const QStringList failures = test::runOnEveryScreen(QStringLiteral("settingswindow"),
                                                            QStringLiteral("fitsTheScreen"));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    }

    // Runs only with a child screen set. It first checks that the primary screen has that size and
    // scale, then visits each tab in turn, gathering fit problems and a grab check for it. The
    // real Diagnostics page is requested so its report is part of the fit.
    void fitsTheScreen()
    {
        const std::optional<test::TestScreen> screen = test::screenFitChildScreen();
        if (!screen)
            QSKIP("run on each screen by fitsEveryScreen");
        QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), QSize(screen->width, screen->height));
        QCOMPARE(QGuiApplication::primaryScreen()->devicePixelRatio(), qreal(screen->scale));
        SettingsWindowFixture f(false, true, true);
        f.window->present();
        QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
        auto *diagnostics = qobject_cast<DiagnosticsView *>(f.window->page(AppState::SettingsTab::diagnostics));
        QVERIFY(diagnostics);
        QStringList problems;
        for (int i = 0; i < f.window->count(); ++i) {
            f.window->setCurrentIndex(i);
            // The Diagnostics tab with a report: its header and its system information.
            if (f.window->widget(i) == diagnostics) {
                // The report is run before the checks, with up to 30 seconds allowed.
                // currentReport is only read after the wait, once the run has finished.
                diagnostics->viewModel().runDiagnostics();
                QTRY_VERIFY_WITH_TIMEOUT(diagnostics->reportView() && !diagnostics->viewModel().isRunning(), 30000);
                test::pinShownPaths(diagnostics, f.dir.filePath(QStringLiteral("VMs")), QStringLiteral("/srv/halvane-vms"));
                // The picture shows the run as just made, however long the checks took.
                f.diagnosticsClock.advanceTo(diagnostics->viewModel().currentReport()->timestamp);
            }
            QCoreApplication::processEvents();
            for (const QString &problem : test::screenFitProblems(f.window.get()))
                problems << f.window->tabText(i) + QStringLiteral(": ") + problem;
            problems << test::checkScreenFitGrab(f.window.get(), QStringLiteral("settings-") + f.window->tabText(i).toLower());
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    }

    // Under the dark palette every check box (the Super-as-Ctrl switch among them) and every
    // field of every tab stands out from the surface it sits on, read from the grabbed pixels.
    void controlsStandOutInDark()
    {
        // The scope guard restores the light palette even when a check fails, since QVERIFY
        // returns from the function early.
        QApplication::setPalette(HvAppearance::darkPalette());
        const auto restore = qScopeGuard([] { QApplication::setPalette(HvAppearance::lightPalette()); });
        SettingsWindowFixture f;
        f.showAndMeasure();
        QVERIFY(f.window->findChild<QCheckBox *>(QStringLiteral("commandAsControlToggle")));
        QStringList failures;
        int measured = 0;
        QSet<QWidget *> seen;
        for (int i = 0; i < f.window->count(); ++i) {
            f.window->setCurrentIndex(i);
            auto *area = qobject_cast<QScrollArea *>(f.window->widget(i));
            QList<QWidget *> controls = f.window->widget(i)->findChildren<QWidget *>();
            // Only widgets with a non-empty edge area count as controls; the others are dropped
            // before the scroll loop.
            controls.removeIf([](QWidget *w) { return test::controlEdgeArea(w).isEmpty(); });
            // Each control scrolled into sight in turn.
            for (QWidget *control : std::as_const(controls)) {
                // A 40-pixel vertical margin keeps the control clear of the viewport's edge.
                // Hidden controls are skipped and not counted in seen.
                if (area)
                    area->ensureWidgetVisible(control, 0, 40);
                QCoreApplication::processEvents();
                if (!control->isVisible())
                    continue;
                int here = 0;
                for (const QString &failure : test::controlsFallingShort(f.window.get(), &here))
                    failures << f.window->tabText(i) + QStringLiteral(": ") + failure;
                seen.insert(control);
            }
        }
        // Each controlsFallingShort call is passed the whole window, so one failing control is
        // reported at every later step, hence removeDuplicates. measured is the number of distinct
        // controls visited.
        failures.removeDuplicates();
        measured = int(seen.size());
        QVERIFY(seen.contains(f.window->findChild<QCheckBox *>(QStringLiteral("commandAsControlToggle"))));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
        // The mirror fields and the Display switches at least.
        QVERIFY2(measured >= 4, qPrintable(QString::number(measured)));
    }

    // Ctrl+W and Escape close the window, also from inside one of its fields.
    void closesFromTheKeyboard_data()
    {
        QTest::addColumn<QKeySequence>("keys");
        QTest::newRow("Ctrl+W") << QKeySequence(Qt::CTRL | Qt::Key_W);
        QTest::newRow("Escape") << QKeySequence(Qt::Key_Escape);
    }

    void closesFromTheKeyboard()
    {
        QFETCH(QKeySequence, keys);
        SettingsWindowFixture f;
        // Measured first: the fixture's storage service must not go while it measures.
        f.showAndMeasure();
        f.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
        // Any line edit of the General tab will do. The keys go to it directly, so the window must
        // handle them while a field has focus.
        QLineEdit *field = f.window->generalView()->findChild<QLineEdit *>();
        QVERIFY(field);
        field->setFocus();
        QTest::keySequence(field, keys);
        QTRY_VERIFY(!f.window->isVisible());
    }

    void tabsInOrder_data()
    {
        QTest::addColumn<bool>("pages");
        QTest::addColumn<QStringList>("labels");

        QTest::newRow("every page") << true << QStringList{"General", "Automation", "Diagnostics", "About"};
        QTest::newRow("pages not provided") << false << QStringList{"General", "About"};
    }

    void tabsInOrder()
    {
        QFETCH(bool, pages);
        QFETCH(QStringList, labels);

        SettingsWindowFixture f(false, pages);
        // The window keeps 620 by 520 whatever tabs it has. Every tab needs an icon, and General
        // is selected first.
        QCOMPARE(f.window->size(), QSize(620, 520));
        QStringList shown;
        for (int i = 0; i < f.window->count(); ++i) {
            shown.append(f.window->tabText(i));
            QVERIFY(!f.window->tabIcon(i).isNull());
        }
        QCOMPARE(shown, labels);
        QCOMPARE(f.window->currentWidget(), f.window->generalView());
    }

    // A pending tab set before show is applied when the window shows, and one set while it is
    // shown switches at once. Both clear the pending value. Choosing a tab directly is reported
    // back by selectedTab.
    void followsThePendingTab()
    {
        SettingsWindowFixture f;
        f.state.setPendingSettingsTab(AppState::SettingsTab::diagnostics);
        f.window->show();
        QCOMPARE(f.window->currentWidget()->objectName(), QStringLiteral("diagnosticsPage"));
        QCOMPARE(f.state.pendingSettingsTab(), std::nullopt);

        f.state.setPendingSettingsTab(AppState::SettingsTab::automation);
        QCOMPARE(f.window->currentWidget()->objectName(), QStringLiteral("automationPage"));
        QCOMPARE(f.state.pendingSettingsTab(), std::nullopt);

        f.window->setCurrentWidget(f.window->aboutView());
        QCOMPARE(f.window->selectedTab(), AppState::SettingsTab::about);
        f.window->hide();
    }

    // The General tab as drawn, pinned: a change that moves, hides or recolours anything shows
    // up here. Set HALVANE_UPDATE_REFERENCE_IMAGES=1 to write a new reference after an intended
    // change, and look at it before committing it.
    void generalLooksAsPinned()
    {
        // showAndMeasure runs first so the reference never catches the storage section
        // mid-measurement.
        SettingsWindowFixture f;
        f.showAndMeasure();
        HV_COMPARE_REFERENCE(test::grabAt1x(f.window->generalView()),
                             QStringLiteral(HALVANE_TEST_DATA_DIR "/settings/general-tab.png"));
        f.window->hide();
    }

    // The storage path is the fixed folder from the fixture, and the version joins the short
    // version and the build. A bad address in either mirror field shows the one shared warning.
    // Once the cloud mirror is corrected and the package mirror holds a single space, the warning
    // hides.
    void generalShowsWhatIsStored()
    {
        SettingsWindowFixture f;
        f.showAndMeasure();
        GeneralSettingsView *general = f.window->generalView();
        QVERIFY(general->findChild<QLabel *>(QStringLiteral("storagePathLabel"))->text()
                == QStringLiteral("/srv/halvane-vms"));
        QCOMPARE(general->findChild<QLabel *>(QStringLiteral("currentVersionLabel"))->text(),
                 QStringLiteral("2.3.1 (417)"));
        QVERIFY(general->findChild<QPushButton *>(QStringLiteral("releaseNotesButton"))->isVisible());
        QVERIFY(!general->findChild<QPushButton *>(QStringLiteral("rollbackGuidanceButton"))->isVisible());
        QVERIFY(!general->findChild<QPushButton *>(QStringLiteral("viewAvailableUpdateButton"))->isVisible());
        // One warning, whichever field holds the bad address.
        QVERIFY(!general->mirrorWarning()->isVisible());
        QTest::keyClicks(general->cloudImageMirrorField(), QStringLiteral("http://old.example"));
        QVERIFY(general->mirrorWarning()->isVisible());
        QTest::keyClicks(general->ubuntuPackageMirrorField(), QStringLiteral("https://x.example?q"));
        QVERIFY(general->mirrorWarning()->isVisible());
        QCOMPARE(general->findChildren<SymbolTextLabel *>(QStringLiteral("mirrorWarning")).size(), 1);
        general->cloudImageMirrorField()->selectAll();
        QTest::keyClicks(general->cloudImageMirrorField(), QStringLiteral("https://good.example/ubuntu"));
        general->ubuntuPackageMirrorField()->clear();
        QTest::keyClicks(general->ubuntuPackageMirrorField(), QStringLiteral(" "));
        // The single space is stored exactly as typed, not trimmed or removed.
        QCOMPARE(f.defaults.text(QStringLiteral("HalvaneUbuntuPackageMirror")), std::optional<QString>(" "));
        QVERIFY(!general->mirrorWarning()->isVisible());
        QVERIFY(!general->batterySection());
        f.window->hide();
    }

    // A plain file at config/autostart keeps the autostart folder from being made, so turning the
    // switch on fails: the switch springs back off and an error shows. Once the file is removed,
    // the same click succeeds, hides the error and writes the .desktop entry there.
    void failedLoginItemChangeRestoresTheSwitch()
    {
        SettingsWindowFixture f;
        // A file where the autostart folder belongs: the entry cannot be written.
        QVERIFY(QDir().mkpath(f.dir.filePath(QStringLiteral("config"))));
        QFile blocker(f.dir.filePath(QStringLiteral("config/autostart")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        f.showAndMeasure();
        GeneralSettingsView *general = f.window->generalView();
        QVERIFY(!general->opensAtLoginToggle()->isChecked());
        general->opensAtLoginToggle()->click();
        QVERIFY(!general->opensAtLoginToggle()->isChecked());
        QVERIFY(general->loginItemErrorLabel()->isVisible());
        QVERIFY(!general->loginItemErrorLabel()->text().isEmpty());

        QVERIFY(blocker.remove());
        general->opensAtLoginToggle()->click();
        QVERIFY(general->opensAtLoginToggle()->isChecked());
        QVERIFY(!general->loginItemErrorLabel()->isVisible());
        QVERIFY(QFile::exists(f.dir.filePath(QStringLiteral("config/autostart/halvane.desktop"))));
        f.window->hide();
    }

    // Release notes come from the current release and have no download button. The view-update
    // button appears only after a check found an offer, and its sheet carries the download button.
    void updateSheetsOfferTheLinkOnlyForAnOffer()
    {
        SettingsWindowFixture f;
        f.showAndMeasure();
        f.window->showUpdateSheet(UpdateInfoSheet::releaseNotes);
        QVERIFY(f.window->updateSheet());
        QVERIFY(f.window->updateSheet()->sheet() == UpdateInfoSheet::releaseNotes);
        QVERIFY(!f.window->updateSheet()->downloadButton());
        f.window->updateSheet()->close();

        f.window->viewModel().checkForUpdates();
        QTRY_VERIFY(!f.window->viewModel().isCheckingForUpdates());
        auto *view = f.window->generalView()->findChild<QPushButton *>(QStringLiteral("viewAvailableUpdateButton"));
        QVERIFY(view->isVisible());
        view->click();
        QVERIFY(f.window->updateSheet());
        QVERIFY(f.window->updateSheet()->sheet() == UpdateInfoSheet::updateAvailable);
        QVERIFY(f.window->updateSheet()->downloadButton());
        f.window->updateSheet()->close();
        f.window->hide();
    }

    // Typing "+35" stores nothing while the field is being edited. Leaving the tab commits it,
    // storing 35 and rewriting the field without the plus sign.
    void batterySectionCommitsWhenTheTabIsLeft()
    {
        SettingsWindowFixture f(true);
        f.showAndMeasure();
        BatteryGuardSettingsSection *battery = f.window->generalView()->batterySection();
        QVERIFY(battery);
        QCOMPARE(battery->triggerField()->text(), QStringLiteral("20"));
        QCOMPARE(battery->graceField()->text(), QStringLiteral("60"));
        battery->triggerField()->setFocus();
        battery->triggerField()->selectAll();
        QTest::keyClicks(battery->triggerField(), QStringLiteral("+35"));
        QCOMPARE(f.defaults.integer(BatteryGuardService::TriggerPercentKey), std::nullopt);
        f.window->setCurrentWidget(f.window->aboutView());
        QCOMPARE(f.defaults.integer(BatteryGuardService::TriggerPercentKey), std::optional<qint64>(35));
        QCOMPARE(battery->triggerField()->text(), QStringLiteral("35"));
        f.window->hide();
    }

    // Built on its own, outside the window, from an info dictionary holding only the build, so the
    // "1.0.0" in the label does not come from this dictionary. The second notice button opens the
    // legal notices sheet, and each of the four link buttons passes an https address to the
    // callback.
    void aboutShowsVersionNoticesAndLinks()
    {
        QList<QUrl> opened;
        AboutSettingsView about(JsonObject{{QStringLiteral("CFBundleVersion"), JsonValue("5")}},
                                [&](const QUrl &url) { opened.append(url); });
        QCOMPARE(about.versionLabel()->text(), QStringLiteral("Version 1.0.0 (5)"));
        QStringList notices;
        for (QPushButton *button : about.noticeButtons())
            notices.append(button->text());
        QCOMPARE(notices, (QStringList{"System Requirements", "Legal Notices", "Open Source Notices"}));
        about.noticeButtons().at(1)->click();
        QVERIFY(about.activeSheet());
        QVERIFY(about.activeSheet()->sheet() == ProductNoticeSheet::legalNotices);
        about.activeSheet()->close();

        QStringList links;
        for (QPushButton *button : about.linkButtons())
            links.append(button->text());
        QCOMPARE(links, (QStringList{"Website", "Privacy Policy", "Terms of Service", "Third-Party Components"}));
        for (QPushButton *button : about.linkButtons())
            button->click();
        QCOMPARE(opened.size(), 4);
        for (const QUrl &url : opened)
            QCOMPARE(url.scheme(), QStringLiteral("https"));
    }
};

// The generated moc file included below provides the meta-object code for this file's Q_OBJECT
// class.
HALVANE_TEST_MAIN(SettingsWindowTest)
#include "tst_settingswindow.moc"
