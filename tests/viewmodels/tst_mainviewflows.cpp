/*
 * Tests the flows driven by MainViewModel and ImportCommands: when the toolbar and file menus are
 * enabled, how create and import requests pass from AppState to the model's sheets, and backup
 * restores with a rename sheet after a name collision, progress, cancel, notices and errors, plus
 * the automatic and authorised migration of older VM bundles. MainFlowsFixture wires one model to
 * an in-memory model container, open panels answered from queues, a restore coroutine that
 * suspends on a ManualClock for an hour, and a migration service built from root lists that tests
 * change between runs. A restore ends only when finishRestore advances that clock and drains
 * events, so every test that starts one finishes it before the fixture is destroyed.
 */
#include "core/async/Clock.h"
#include "core/errors/Error.h"
#include "core/settings/UserDefaults.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/app/AppState.h"
#include "services/backup/LumeMigrationService.h"
#include "services/power/BatteryGuardNotifier.h"
#include "services/power/HostPower.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "engine/VMBundle.h"
#include "services/backup/VMBackupService.h"
#include "support/RecordingAppDialogs.h"
#include "support/VZEngineTestSupport.h"
#include "support/TestSupport.h"
#include "core/files/FileIO.h"
#include "viewmodels/ImportCommands.h"
#include "viewmodels/MainViewModel.h"

#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

// Open panels answered from queues; records where each started.
class MainFlowsPanels final : public MainViewPanels
{
public:
    // Each panel call takes the first queued answer; an empty queue answers std::nullopt, as a
    // cancelled panel would.
    QList<std::optional<QString>> backups, packages, folders;
    // Start folders passed to the panels, in call order, so a test can check where each panel
    // opened.
    QList<std::optional<QString>> packageStarts, folderStarts;
    // Counts every panel call, so zero proves no panel was shown.
    int asked = 0;

    // This panel gets no start folder, so its calls are only counted.
    std::optional<QString> chooseBackupPackage() override
    {
        ++asked;
        return backups.isEmpty() ? std::nullopt : backups.takeFirst();
    }
    std::optional<QString> chooseParallelsPackage(const std::optional<QString> &start) override
    {
        ++asked;
        packageStarts.append(start);
        return packages.isEmpty() ? std::nullopt : packages.takeFirst();
    }
    std::optional<QString> chooseMigrationFolder(const std::optional<QString> &start) override
    {
        ++asked;
        folderStarts.append(start);
        return folders.isEmpty() ? std::nullopt : folders.takeFirst();
    }
};

// A restore that waits on the manual clock (so it can be cancelled meanwhile), then ends as
// told: a collision under the name it was given, another failure, or a new record.
struct MainFlowsRestore
{
    // The outcome is read only after the clock wakes the restore, so a test can set it before
    // starting or while the restore waits.
    enum class Outcome { collision, failure, success };
    Outcome outcome = Outcome::success;
    // Returned with a successful result, which makes the model show a notice naming these images.
    QList<VMBackupLeftOutImage> imagesLeftOut;
    // The name each restore was asked to use, in call order; std::nullopt means the backup's own
    // name.
    QList<std::optional<QString>> names;
    // The callback is kept so a test can report progress after the restore has ended.
    std::function<void(const VMBackupProgress &)> progress;
};

// Members are built in declaration order: dir before the defaults file in it, settings, dialogs
// and virtualization before state, which uses them, and model last, so it is destroyed first while
// everything it points at still exists.
struct MainFlowsFixture
{
    MainFlowsFixture()
        : defaults(dir.filePath(QStringLiteral("defaults.json"))), settings(defaults),
          state(stateDependencies()), container(ModelContainer::openInMemory())
    {
        // The storage folder lives in the temporary dir and is created, so restored VM paths and
        // migration stay in the sandbox.
        settings.setStoragePath(dir.filePath(QStringLiteral("VMs")));
        QDir().mkpath(settings.storagePath());
        // Only the fields set below differ from the Dependencies defaults.
        MainViewModel::Dependencies d{&state, nullptr, &container->mainContext()};
        d.panels = &panels;
        d.registry = &registry;
        // These lambdas read fixture fields at call time, so a test can change windowsReason or
        // the roots after the model exists.
        d.windowsUnavailableReason = [this] { return windowsReason; };
        // The account home is dir/home; an import panel starts in a Parallels folder here once one
        // exists.
        d.accountHome = [this] { return std::optional<QString>(dir.filePath(QStringLiteral("home"))); };
        d.documentsFolder = [] { return std::optional<QString>(); };
        // Every restore the model starts runs fakeRestore; the model context argument is not used.
        d.restore = [this](QString path, std::optional<QString> name, ModelContext *,
                           std::function<void(const VMBackupProgress &)> progress) {
            return fakeRestore(path, std::move(name), std::move(progress));
        };
        // A new service is built each time the model asks, so root lists changed between runs take
        // effect; the reader lambda answers each path with its own UTF-8 bytes and never fails.
        d.makeMigrationService = [this]() -> std::unique_ptr<LumeMigrationServiceProtocol> {
            return std::make_unique<LumeMigrationService>(settings, requiredRoots, bestEffortRoots, [](const QString &p) {
                return std::optional<QByteArray>(p.toUtf8());
            });
        };
        model = std::make_unique<MainViewModel>(std::move(d));
    }

    AppState::Dependencies stateDependencies()
    {
        AppState::Dependencies d;
        d.settingsService = &settings;
        d.userDefaults = &defaults;
        d.dialogs = &dialogs;
        // Read when AppState refreshes backend availability, so tests set the flag first and then
        // refresh.
        d.virtualizationSupported = [this] { return virtualization; };
        d.batteryGuardNotifier = std::make_unique<LoggingBatteryGuardNotifier>();
        d.powerProbe = std::make_shared<SystemHostPowerProbe>(QStringLiteral("/nonexistent"));
        return d;
    }

    // Records the name and callback, reports extracting at 0.0 at once, then suspends for an hour
    // of the manual clock; on waking it throws or inserts a new record, depending on
    // restore.outcome.
    Task<VMBackupRestoreResult> fakeRestore(QString path, std::optional<QString> name,
                                            std::function<void(const VMBackupProgress &)> progress)
    {
        restore.names.append(name);
        restore.progress = progress;
        // Reported before suspending, so one drain of events is enough for the model to show this
        // progress.
        progress(VMBackupProgress{VMBackupProgress::Phase::extracting, 0.0});
        co_await clock.sleep(1h);
        switch (restore.outcome) {
        case MainFlowsRestore::Outcome::collision:
            // The collision error carries the requested name, or "Stored" when none was given.
            throw HalvaneError::vmNameCollision(name.value_or(QStringLiteral("Stored")));
        case MainFlowsRestore::Outcome::failure:
            // The message holds markup, so a test can check it is shown as plain text.
            throw HalvaneError::vmRestoreFailed(QStringLiteral("<b>disk</b> unreadable"));
        case MainFlowsRestore::Outcome::success:
            break;
        }
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        // completeBaseName drops only the last suffix: "/backups/Lab Server.halvanebackup" gives
        // "Lab Server".
        fields.name = name.value_or(QFileInfo(path).completeBaseName());
        fields.vmPath = settings.storagePath() + u'/' + fields.name;
        auto record = std::make_shared<VMRecord>(fields);
        container->mainContext().insert(record);
        co_return VMBackupRestoreResult{record, restore.imagesLeftOut};
    }

    // Advancing by exactly the one-hour sleep wakes the restore.
    void finishRestore()
    {
        clock.advance(1h);
        // Drained twice, so events posted while the first drain runs are handled too.
        test::drainEvents();
        test::drainEvents();
    }

    // A Lume-era bundle: the configuration and a small raw disk.
    static void lumeBundle(const QString &root, const QString &name)
    {
        // The folder is named after the VM, so migration results report that name.
        const QString path = QDir(root).filePath(name);
        QDir().mkpath(path);
        files::writeInPlace(QDir(path).filePath(QStringLiteral("config.json")),
                            R"({"os": "linux", "cpuCount": 2, "display": "1280x800", "diskSize": 1048576})");
        QFile image(QDir(path).filePath(QStringLiteral("disk.img")));
        QVERIFY(image.open(QIODevice::WriteOnly));
        // 1024 * 1024 = 1048576 bytes, the same size the configuration's diskSize states.
        QVERIFY(image.resize(1024 * 1024));
    }

    // Declared first, so the temporary folder outlives every member whose files are in it.
    QTemporaryDir dir;
    UserDefaults defaults;
    SettingsService settings;
    test::RecordingAppDialogs dialogs;
    bool virtualization = true;
    AppState state;
    std::unique_ptr<ModelContainer> container;
    ManualClock clock;
    LongOperationRegistry registry;
    MainFlowsPanels panels;
    std::optional<QString> windowsReason;
    MainFlowsRestore restore;
    // An empty list means no extra roots; tests reset these to std::nullopt so the service falls
    // back to its own locations.
    std::optional<QStringList> requiredRoots = QStringList();
    std::optional<QStringList> bestEffortRoots = QStringList();
    std::unique_ptr<MainViewModel> model;
};

// No file exists here; only the fake restore receives this path, and it reads nothing from it.
const QString mainFlowsLabServer = QStringLiteral("/backups/Lab Server.halvanebackup");

} // namespace

class TestMainViewFlows : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // availability is -1 to leave it unknown, 0 for unavailable and 1 for available.
    void toolbarMenuFollowsAvailabilityAndRestore_data()
    {
        QTest::addColumn<int>("availability"); // -1 unknown, 0 unavailable, 1 available
        QTest::addColumn<bool>("restoring");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("unknown") << -1 << false << true;
        QTest::newRow("available") << 1 << false << true;
        QTest::newRow("unavailable") << 0 << false << false;
        QTest::newRow("restoring") << 1 << true << false;
    }
    void toolbarMenuFollowsAvailabilityAndRestore()
    {
        QFETCH(int, availability);
        QFETCH(bool, restoring);
        QFETCH(bool, enabled);
        MainFlowsFixture f;
        // With -1 no refresh happens, and an unknown availability leaves the menu enabled.
        if (availability >= 0) {
            f.virtualization = availability == 1;
            f.state.refreshBackendAvailability(true);
        }
        // A running restore disables the whole menu even when the backend is available.
        if (restoring)
            f.model->startRestore(mainFlowsLabServer, std::nullopt);
        QCOMPARE(f.model->isToolbarMenuEnabled(), enabled);
        QStringList titles;
        for (const CommandMenuItem &item : f.model->toolbarMenuItems()) {
            // Separators are written as "-", so the order of items and separators is compared as
            // well.
            titles.append(item.isSeparator ? QStringLiteral("-") : item.title);
            // Every item except a separator has the same enabled state as the menu.
            QVERIFY(item.isSeparator || item.isEnabled == enabled);
        }
        QCOMPARE(titles, (QStringList{QStringLiteral("New VM"), QStringLiteral("Try a Demo VM"),
                                      QStringLiteral("Restore Backup\u2026"),
                                      QStringLiteral("Import from Parallels Desktop…"), QStringLiteral("-"),
                                      QStringLiteral("Import Older Virtual Machines…")}));
        // A disabled menu starts nothing.
        f.model->triggerToolbarCommand(MainViewModel::newVM);
        // A disabled menu posts no create request; an enabled one does.
        QCOMPARE(f.model->createVMRequest().has_value(), enabled);
        // The restore waits on the fixture's clock; left waiting, its frame outlives the fixture.
        if (restoring)
            f.finishRestore();
    }

    // Onboarding and a busy primary flow gate both items; an unavailable backend disables only the
    // import.
    void fileMenuItems_data()
    {
        QTest::addColumn<bool>("onboarded");
        QTest::addColumn<int>("availability");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("newEnabled");
        QTest::addColumn<bool>("importEnabled");
        QTest::newRow("before onboarding") << false << 1 << false << false << false;
        QTest::newRow("unknown availability") << true << -1 << false << true << true;
        QTest::newRow("available") << true << 1 << false << true << true;
        QTest::newRow("unavailable") << true << 0 << false << true << false;
        QTest::newRow("busy") << true << 1 << true << false << false;
    }
    void fileMenuItems()
    {
        QFETCH(bool, onboarded);
        QFETCH(int, availability);
        QFETCH(bool, busy);
        QFETCH(bool, newEnabled);
        QFETCH(bool, importEnabled);
        MainFlowsFixture f;
        // The state is set in this order before the commands are built, and the items are read
        // after.
        f.state.setHasCompletedOnboarding(onboarded);
        if (availability >= 0) {
            f.virtualization = availability == 1;
            f.state.refreshBackendAvailability(true);
        }
        f.state.setPrimaryFlowBusy(busy);
        QStringList opened;
        // The callback opens the window; it logs "late" if a request was already posted by then,
        // so the count of "late" below proves the window comes first.
        ImportCommands commands(f.state, [&] {
            // The window comes up before the request is posted.
            opened.append(f.state.newVMRequest() || f.state.parallelsImportRequest() ? QStringLiteral("late")
                                                                                     : QStringLiteral("open"));
        });
        const QList<CommandMenuItem> items = commands.items();
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0].title, QStringLiteral("New Virtual Machine…"));
        QVERIFY(items[0].shortcut == CommandMenuItem::Shortcut::newItem);
        QCOMPARE(items[1].title, QStringLiteral("Import from Parallels Desktop…"));
        QVERIFY(items[1].shortcut == CommandMenuItem::Shortcut::none);
        QCOMPARE(items[0].isEnabled, newEnabled);
        QCOMPARE(items[1].isEnabled, importEnabled);

        // Each enabled trigger posts a request with a fresh id; a disabled one leaves it
        // std::nullopt.
        commands.trigger(ImportCommands::newVirtualMachine);
        QCOMPARE(f.state.newVMRequest().has_value(), newEnabled);
        const std::optional<QUuid> first = f.state.newVMRequest();
        // Cleared between triggers, so the second request can be compared with the first.
        f.state.clearNewVMRequest();
        commands.trigger(ImportCommands::newVirtualMachine);
        // When enabled, the second request exists and differs from the first.
        QVERIFY(!newEnabled || (f.state.newVMRequest() && f.state.newVMRequest() != first));
        f.state.clearNewVMRequest();
        commands.trigger(ImportCommands::importFromParallels);
        QCOMPARE(f.state.parallelsImportRequest().has_value(), importEnabled);
        QCOMPARE(opened.count(QStringLiteral("late")), 0);
        // One window opens per enabled trigger: two for newVirtualMachine and one for
        // importFromParallels.
        QCOMPARE(opened.size(), (newEnabled ? 2 : 0) + (importEnabled ? 1 : 0));
    }

    // A request waits in AppState until the model appears; appear moves it into the model's create
    // request and marks the primary flow busy until the sheet closes.
    void requestsWaitForTheWindowAndAreDroppedWhileBusy()
    {
        MainFlowsFixture f;
        f.state.requestNewVM();
        // Not showing: the request waits.
        QVERIFY(f.state.newVMRequest());
        QVERIFY(!f.model->createVMRequest());
        f.model->appear();
        QVERIFY(!f.state.newVMRequest());
        QVERIFY(f.model->createVMRequest());
        // A plain new VM request carries no preset.
        QVERIFY(!f.model->createVMRequest()->preset);
        QVERIFY(f.state.isPrimaryFlowBusy());
        f.model->closePrimarySheet();
        QVERIFY(!f.state.isPrimaryFlowBusy());

        // One that arrives during a restore is dropped, not served afterwards.
        f.model->startRestore(mainFlowsLabServer, std::nullopt);
        QVERIFY(f.state.isPrimaryFlowBusy());
        // While a restore keeps the primary flow busy, the request is dropped at once rather than
        // queued.
        f.state.requestNewVM();
        QVERIFY(!f.state.newVMRequest());
        f.finishRestore();
        QVERIFY(!f.model->isRestoringBackup());
        QVERIFY(!f.model->createVMRequest());
        QVERIFY(!f.state.isPrimaryFlowBusy());
    }

    // Each create request gets a sheet id of "create-" followed by an upper-case UUID, fresh per
    // request.
    void createRequestsAndTheirSheets()
    {
        MainFlowsFixture f;
        const QRegularExpression createID(QStringLiteral("^create-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
        f.model->triggerToolbarCommand(MainViewModel::demoVM);
        QVERIFY(f.model->createVMRequest()->preset == CreateVMWizardPreset::demoLinux);
        const QString firstID = f.model->primarySheet()->id();
        QVERIFY2(createID.match(firstID).hasMatch(), qPrintable(firstID));
        // Busy: a second request changes nothing.
        f.model->requestCreateVM(std::nullopt);
        // The flow is busy, so the demo preset from the first request is still there.
        QVERIFY(f.model->createVMRequest()->preset == CreateVMWizardPreset::demoLinux);
        f.model->closePrimarySheet();
        f.model->triggerToolbarCommand(MainViewModel::newVM);
        QVERIFY(!f.model->createVMRequest()->preset);
        const QString secondID = f.model->primarySheet()->id();
        QVERIFY(createID.match(secondID).hasMatch());
        QVERIFY(secondID != firstID);

    }

    void wizardWinsOverAHeldPackage()
    {
        MainFlowsFixture f;
        ParallelsVMPackage package;
        package.packagePath = QStringLiteral("/pvm/Windows 11.pvm");
        // A second model built here, whose inspection returns the same package for any path.
        MainViewModel::Dependencies d{&f.state, nullptr, &f.container->mainContext()};
        d.panels = &f.panels;
        d.registry = &f.registry;
        d.windowsUnavailableReason = [] { return std::optional<QString>(); };
        d.inspectParallelsPackage = [package](const QString &) { return package; };
        MainViewModel model(std::move(d));
        // The create wizard opens first; the import below is then held but its sheet is not shown.
        model.requestCreateVM(std::nullopt);
        f.panels.packages.append(package.packagePath);
        model.beginParallelsImport();
        QVERIFY(model.parallelsImportPackage() == package);
        // With both present, the create sheet wins.
        QCOMPARE(model.primarySheet()->kind, MainViewModel::PrimarySheet::Kind::createVM);
        // Closing the sheet drops the held package too and leaves the flow free.
        model.closePrimarySheet();
        QVERIFY(!model.primarySheet());
        QVERIFY(!model.parallelsImportPackage());
        QVERIFY(!model.isPrimaryFlowBusy());

        // Held alone, the import sheet shows it; a finished import selects and reloads.
        f.panels.packages.append(package.packagePath);
        model.beginParallelsImport();
        // The import sheet id is "parallels-" followed by the package path.
        QCOMPARE(model.primarySheet()->id(), QStringLiteral("parallels-/pvm/Windows 11.pvm"));
        const QUuid token = model.sidebarRefreshToken();
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = QStringLiteral("Windows 11");
        auto record = std::make_shared<VMRecord>(fields);
        // A finished import selects the record, changes the sidebar refresh token and closes the
        // sheet.
        model.parallelsImported(record);
        QCOMPARE(model.selectedVM(), record);
        QVERIFY(model.sidebarRefreshToken() != token);
        QVERIFY(!model.primarySheet());
    }

    void parallelsImportErrors()
    {
        MainFlowsFixture f;
        // Windows guests unavailable: the reason, and no panel.
        f.windowsReason = QStringLiteral("The QEMU engine is missing.");
        // With windowsReason set, the reason is shown and no panel is asked for.
        f.model->triggerToolbarCommand(MainViewModel::importFromParallels);
        QCOMPARE(f.model->importErrorMessage().value_or(QString()), QStringLiteral("The QEMU engine is missing."));
        QCOMPARE(f.panels.asked, 0);
        f.model->dismissImportError();
        QVERIFY(!f.model->importErrorMessage());

        // A folder that is no Parallels package: the inspection's words; the panel started at
        // the default without a "Parallels" folder in the home, and there with one.
        f.windowsReason.reset();
        // An empty folder with the package suffix; the fixture's model keeps its default
        // inspection, which rejects it.
        const QString pvm = f.dir.filePath(QStringLiteral("Plain.pvm"));
        QDir().mkpath(pvm);
        f.panels.packages.append(pvm);
        f.model->beginParallelsImport();
        QCOMPARE(f.model->importErrorMessage().value_or(QString()), QStringLiteral("This is not a Parallels Desktop virtual machine."));
        QVERIFY(!f.model->parallelsImportPackage());
        QDir().mkpath(f.dir.filePath(QStringLiteral("home/Parallels")));
        // The package queue is empty now, so the panel answers std::nullopt and the earlier error
        // stays.
        f.model->beginParallelsImport(); // cancelled panel: nothing changes
        // The first panel started with no folder because home had no Parallels folder; the second
        // started in the one just made.
        QCOMPARE(f.panels.packageStarts,
                 (QList<std::optional<QString>>{std::nullopt, f.dir.filePath(QStringLiteral("home/Parallels"))}));
        QCOMPARE(f.model->importErrorMessage().value_or(QString()), QStringLiteral("This is not a Parallels Desktop virtual machine."));
    }

    void importRequestRunsOutsideTheHandler()
    {
        MainFlowsFixture f;
        f.model->appear();
        f.windowsReason = QStringLiteral("Windows needs a newer system.");
        // The model is showing, so the request is taken at once, but its handling waits for the
        // event loop.
        f.state.requestParallelsImport();
        QVERIFY(!f.state.parallelsImportRequest());
        QVERIFY(!f.model->importErrorMessage());
        // Only after draining does the windows reason appear as the import error.
        test::drainEvents();
        QCOMPARE(f.model->importErrorMessage().value_or(QString()), QStringLiteral("Windows needs a newer system."));
    }

    // The suggestion is the trimmed base plus " Restored"; a blank base gives "Restored VM", and
    // an already-suggested name gets the suffix again.
    void suggestedRestoreNames_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("suggestion");
        QTest::newRow("plain") << QStringLiteral("Ubuntu Dev") << QStringLiteral("Ubuntu Dev Restored");
        QTest::newRow("blanks around") << QStringLiteral(" \tLab Server\n") << QStringLiteral("Lab Server Restored");
        QTest::newRow("blank") << QStringLiteral("  \n") << QStringLiteral("Restored VM");
        QTest::newRow("again") << QStringLiteral("Lab Server Restored") << QStringLiteral("Lab Server Restored Restored");
    }
    void suggestedRestoreNames()
    {
        QFETCH(QString, base);
        QFETCH(QString, suggestion);
        QCOMPARE(MainViewModel::suggestedRestoreName(base), suggestion);
    }

    void restoreCollisionAsksForANameUntilOneIsFree()
    {
        MainFlowsFixture f;
        f.restore.outcome = MainFlowsRestore::Outcome::collision;
        f.panels.backups.append(mainFlowsLabServer);
        f.model->triggerToolbarCommand(MainViewModel::restoreBackup);
        QVERIFY(f.model->isRestoringBackup());
        // A running restore is listed in the registry under this name until it ends.
        QCOMPARE(f.registry.activeNames(), QStringList{QStringLiteral("Restoring a backup")});
        // A second start while one runs is ignored.
        f.model->startRestore(QStringLiteral("/backups/Other.halvanebackup"), std::nullopt);
        // The second start added nothing: names below holds only the first attempt.
        f.finishRestore();
        QCOMPARE(f.restore.names, (QList<std::optional<QString>>{std::nullopt}));
        QVERIFY(f.registry.isEmpty());
        QVERIFY(!f.model->showingRestoreError());
        QVERIFY(f.model->showingRestoreRenameSheet());
        QCOMPARE(f.model->primarySheet()->id(), QStringLiteral("restore-rename"));
        // The suggestion comes from the backup's file name, "Lab Server".
        QCOMPARE(f.model->restoreName(), QStringLiteral("Lab Server Restored"));
        QCOMPARE(f.model->pendingRestoreBackupPath().value_or(QString()), mainFlowsLabServer);
        // The rename sheet keeps the primary flow busy.
        QVERIFY(f.state.isPrimaryFlowBusy());

        // A blank name cannot be confirmed, and confirming anyway leaves the sheet open.
        f.model->setRestoreName(QStringLiteral("   "));
        QVERIFY(!f.model->canConfirmRestoreRename());
        f.model->confirmRestoreRename();
        QVERIFY(f.model->showingRestoreRenameSheet());

        // The name is trimmed before it is used: "  Lab Copy \n" becomes "Lab Copy".
        f.model->setRestoreName(QStringLiteral("  Lab Copy \n"));
        f.model->confirmRestoreRename();
        QVERIFY(!f.model->showingRestoreRenameSheet());
        QCOMPARE(f.model->pendingRestoreBackupPath().value_or(QString()), mainFlowsLabServer);
        f.finishRestore();
        QCOMPARE(f.restore.names.last(), std::optional<QString>(QStringLiteral("Lab Copy")));
        // The outcome is still a collision, so the sheet returns with a suggestion built from the
        // name just tried.
        QCOMPARE(f.model->restoreName(), QStringLiteral("Lab Copy Restored"));

        // Cancel forgets the package and the name.
        f.model->cancelRestoreRename();
        // Cancelling closes the sheet, clears the pending path and the name, and frees the flow.
        QVERIFY(!f.model->showingRestoreRenameSheet());
        QVERIFY(!f.model->pendingRestoreBackupPath());
        QCOMPARE(f.model->restoreName(), QString());
        QVERIFY(!f.state.isPrimaryFlowBusy());

        // A blank file name suggests the fallback.
        f.model->startRestore(QStringLiteral("/backups/  .halvanebackup"), std::nullopt);
        f.finishRestore();
        // "  .halvanebackup" has the blank base "  ", so the fallback "Restored VM" is suggested.
        QCOMPARE(f.model->restoreName(), QStringLiteral("Restored VM"));
    }

    // A successful restore selects a record named after the file's base name, changes the refresh
    // token and leaves no task or notice.
    void restoreSuccessSelectsTheVM()
    {
        MainFlowsFixture f;
        const QUuid token = f.model->sidebarRefreshToken();
        f.model->startRestore(mainFlowsLabServer, std::nullopt);
        test::drainEvents();
        // One drain shows the progress reported before the restore suspended.
        QVERIFY(f.model->restoreProgress() == (VMBackupProgress{VMBackupProgress::Phase::extracting, 0.0}));
        f.finishRestore();
        QVERIFY(f.model->selectedVM());
        QCOMPARE(f.model->selectedVM()->name(), QStringLiteral("Lab Server"));
        QVERIFY(f.model->sidebarRefreshToken() != token);
        QVERIFY(!f.model->isRestoringBackup());
        QVERIFY(!f.model->hasRestoreTask());
        QVERIFY(!f.model->restoreNotice());
        // A report that lands after the end brings no progress back.
        f.restore.progress(VMBackupProgress{VMBackupProgress::Phase::installing, std::nullopt});
        // A report that arrives after the restore ended is ignored.
        test::drainEvents();
        QVERIFY(!f.model->restoreProgress());
        QVERIFY(!f.model->isRestoringBackup());
    }

    // The images that stayed behind are named, each with where to attach it again.
    void restoreNamesTheImagesLeftOut()
    {
        MainFlowsFixture f;
        // Two images left out; the notice lists each as its kind label and path, after the
        // message.
        f.restore.imagesLeftOut = {{VMBackupLeftOutImage::Kind::mountedImage, QStringLiteral("/srv/isos/tools.iso")},
                                   {VMBackupLeftOutImage::Kind::usbStorage, QStringLiteral("/home/u/stick.img")}};
        f.model->startRestore(mainFlowsLabServer, std::nullopt);
        f.finishRestore();
        QCOMPARE(f.model->selectedVM()->name(), QStringLiteral("Lab Server"));
        QVERIFY(f.model->restoreNotice());
        QCOMPARE(f.model->restoreNotice()->title, QStringLiteral("Restored Without Some Disk Images"));
        QVERIFY(f.model->restoreNotice()->message.startsWith(QStringLiteral("“Lab Server” used these disk images")));
        // The list follows the message and a blank line, one image per line, in the order given.
        QVERIFY(f.model->restoreNotice()->message.endsWith(
            QStringLiteral("Edit Config.\n\nMounted image: /srv/isos/tools.iso\nUSB storage: /home/u/stick.img")));
        f.model->dismissRestoreNotice();
        QVERIFY(!f.model->restoreNotice());
    }

    void restoreCancelLeavesNoTrace()
    {
        MainFlowsFixture f;
        f.model->startRestore(mainFlowsLabServer, std::nullopt);
        test::drainEvents();
        QVERIFY(f.model->restoreProgress());
        // Cancelled during the one-hour wait, before any record is inserted.
        f.model->cancelRestore();
        test::drainEvents();
        test::drainEvents();
        QVERIFY(!f.model->isRestoringBackup());
        QVERIFY(!f.model->restoreProgress());
        QVERIFY(!f.model->showingRestoreError());
        QVERIFY(!f.model->showingRestoreRenameSheet());
        QVERIFY(!f.model->selectedVM());
        QVERIFY(f.registry.isEmpty());
        QVERIFY(f.container->mainContext().vmRecords().isEmpty());
    }

    void restoreFailureIsReportedAsText()
    {
        MainFlowsFixture f;
        f.restore.outcome = MainFlowsRestore::Outcome::failure;
        f.model->startRestore(mainFlowsLabServer, std::nullopt);
        f.finishRestore();
        QVERIFY(f.model->showingRestoreError());
        // The message still contains the markup from the error.
        QVERIFY(f.model->restoreErrorMessage()->contains(QStringLiteral("<b>disk</b> unreadable")));
        QVERIFY(f.registry.isEmpty());
        f.model->dismissRestoreError();
        QVERIFY(!f.model->showingRestoreError());
        QVERIFY(!f.model->restoreErrorMessage());
    }

    // A package from the real exporter, restored by the real service: the name is taken, so
    // the sheet proposes one from the file name and the restore under it selects the new VM.
    void realPackageRestoresUnderANewName()
    {
        // The source VM lives in the storage folder under the name Lab, with a real configuration
        // and a 1 MiB raw disk.
        MainFlowsFixture f;
        const QString path = QDir(f.settings.storagePath()).filePath(QStringLiteral("Lab"));
        QDir().mkpath(path);
        const VMBundle bundle(path);
        test::engineLinuxConfig().write(bundle.filePath(VMBundle::configFileName));
        QFile disk(bundle.filePath(VMBundle::rawDiskFileName));
        QVERIFY(disk.open(QIODevice::WriteOnly));
        QVERIFY(disk.resize(1024 * 1024));
        disk.close();
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = QStringLiteral("Lab");
        fields.osType = VMOSType::linux;
        fields.status = VMStatus::stopped;
        fields.vmPath = path;
        fields.diskSizeBytes = 1024 * 1024;
        auto source = std::make_shared<VMRecord>(fields);
        f.container->mainContext().insert(source);
        f.container->mainContext().save();
        const QString package = f.dir.filePath(QStringLiteral("Lab Server.halvanebackup"));
        VMBackupService exporter(f.settings, QStringLiteral("test engine"));
        // The real exporter writes the package; runTask allows it up to 120 seconds.
        test::runTask(exporter.exportBackup(source, package), std::chrono::seconds(120));

        // No restore or panels are set here, so the model restores with its default service.
        MainViewModel::Dependencies d{&f.state, nullptr, &f.container->mainContext()};
        d.registry = &f.registry;
        MainViewModel model(std::move(d));
        model.startRestore(package, std::nullopt);
        // qWaitFor keeps processing events for up to 120000 ms until the restore ends.
        QVERIFY(QTest::qWaitFor([&] { return !model.isRestoringBackup(); }, 120000));
        QVERIFY2(!model.showingRestoreError(), qPrintable(model.restoreErrorMessage().value_or(QString())));
        QVERIFY(model.showingRestoreRenameSheet());
        // The restore stopped at the rename sheet, suggesting the file name plus " Restored".
        QCOMPARE(model.restoreName(), QStringLiteral("Lab Server Restored"));
        model.confirmRestoreRename();
        QVERIFY(QTest::qWaitFor([&] { return !model.isRestoringBackup(); }, 120000));
        QVERIFY2(!model.showingRestoreError(), qPrintable(model.restoreErrorMessage().value_or(QString())));
        QVERIFY(model.selectedVM());
        QCOMPARE(model.selectedVM()->name(), QStringLiteral("Lab Server Restored"));
        QVERIFY(QFileInfo(model.selectedVM()->vmPath()).isDir());
        // The source record and the restored one.
        QCOMPARE(f.container->mainContext().vmRecords().size(), 2);
        QVERIFY(!model.pendingRestoreBackupPath());
        QVERIFY(f.registry.isEmpty());
    }

    void automaticMigration()
    {
        MainFlowsFixture f;
        // Nothing to migrate: the flag is set and no sheet shows.
        test::runTask(f.model->runLumeMigrationIfNeeded());
        // With both root lists empty there is nothing to migrate, yet the completed flag is set
        // and no sheet shows.
        QCOMPARE(f.defaults.boolean(MainViewModel::LumeMigrationCompletedKey, false), true);
        QVERIFY(!f.model->rootSheet());

        // Once completed it never runs again.
        const QString elsewhere = f.dir.filePath(QStringLiteral("elsewhere"));
        // A bundle added after completion is never picked up.
        MainFlowsFixture::lumeBundle(elsewhere, QStringLiteral("late"));
        f.bestEffortRoots = QStringList{elsewhere};
        test::runTask(f.model->runLumeMigrationIfNeeded());
        QVERIFY(!f.model->rootSheet());
        QVERIFY(f.container->mainContext().vmRecords().isEmpty());

        // A required root that cannot be read keeps the flag unset; an unreadable best-effort
        // one asks for authorisation with the results as they were.
        f.defaults.setValue(MainViewModel::LumeMigrationCompletedKey, false);
        // The flag is reset so the failure cases below run the migration again.
        const QString locked = f.dir.filePath(QStringLiteral("locked"));
        QDir().mkpath(locked);
        // All permissions are removed, so listing the folder should fail.
        QFile::setPermissions(locked, QFileDevice::Permissions());
        // The folder is empty, so an empty listing alone proves nothing; if it is still readable
        // the process can read any folder and the checks are skipped.
        if (QDir(locked).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty() && QFileInfo(locked).isReadable())
            QSKIP("running with privileges that read any folder");
        f.requiredRoots = QStringList{locked};
        // An unreadable required root leaves the flag unset.
        test::runTask(f.model->runLumeMigrationIfNeeded());
        QCOMPARE(f.defaults.boolean(MainViewModel::LumeMigrationCompletedKey, false), false);
        f.requiredRoots = QStringList();
        f.bestEffortRoots = QStringList{locked};
        // An unreadable best-effort root still sets the flag, but shows the sheet asking for
        // authorisation with no results.
        test::runTask(f.model->runLumeMigrationIfNeeded());
        QCOMPARE(f.defaults.boolean(MainViewModel::LumeMigrationCompletedKey, false), true);
        QVERIFY(f.model->rootSheet() == MainViewModel::RootSheet::lumeMigration);
        QVERIFY(f.model->lumeMigrationNeedsAuthorization());
        QVERIFY(f.model->lumeMigrationResults().isEmpty());
        // Owner permissions are given back so the temporary folder can be removed.
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void migrationUnderATemporaryHome()
    {
        MainFlowsFixture f;
        const QByteArray savedHome = qgetenv("HOME");
        // The guard puts HOME back even if a check below ends the test early.
        const auto restoreHome = qScopeGuard([&] { qputenv("HOME", savedHome); });
        const QString home = f.dir.filePath(QStringLiteral("home"));
        // HOME now points at the fixture's home, where ~/.lume is made below.
        qputenv("HOME", home.toLocal8Bit());
        MainFlowsFixture::lumeBundle(home + QStringLiteral("/.lume"), QStringLiteral("old-linux"));
        // The service's own locations: the storage folder, ~/.lume and the documents folder.
        f.requiredRoots.reset();
        // With no explicit roots the service searches its own locations, including ~/.lume under
        // this home.
        f.bestEffortRoots.reset();
        const QUuid token = f.model->sidebarRefreshToken();
        test::runTask(f.model->runLumeMigrationIfNeeded());
        QCOMPARE(f.model->lumeMigrationResults().size(), 1);
        QCOMPARE(f.model->lumeMigrationResults().first().name, QStringLiteral("old-linux"));
        QVERIFY(f.model->rootSheet() == MainViewModel::RootSheet::lumeMigration);
        // A migration that found a VM changes the refresh token and inserts its record.
        QVERIFY(f.model->sidebarRefreshToken() != token);
        QCOMPARE(f.container->mainContext().vmRecords().size(), 1);
        f.model->closeRootSheet();

        // An authorised folder without VMs changes nothing; one with VMs shows them.
        const QList<LumeMigrationResult> before = f.model->lumeMigrationResults();
        // The authorised folder comes from the panel queue.
        const QString empty = f.dir.filePath(QStringLiteral("empty"));
        QDir().mkpath(empty);
        f.panels.folders.append(empty);
        test::runTask(f.model->authorizeAndMigrateExternalVMs());
        QVERIFY(!f.model->rootSheet());
        // A folder with no VMs opens no sheet and keeps the earlier results.
        QCOMPARE(f.model->lumeMigrationResults(), before);
        const QString external = f.dir.filePath(QStringLiteral("external"));
        MainFlowsFixture::lumeBundle(external, QStringLiteral("elsewhere"));
        f.panels.folders.append(external);
        // A folder with a bundle shows the sheet with its VM, and no further authorisation is
        // needed.
        test::runTask(f.model->authorizeAndMigrateExternalVMs());
        QVERIFY(f.model->rootSheet() == MainViewModel::RootSheet::lumeMigration);
        QCOMPARE(f.model->lumeMigrationResults().first().name, QStringLiteral("elsewhere"));
        QVERIFY(!f.model->lumeMigrationNeedsAuthorization());
    }

    void rootSheetRawValues()
    {
        QCOMPARE(MainViewModel::rawValue(MainViewModel::RootSheet::lumeMigration), QStringLiteral("lumeMigration"));
        QVERIFY(MainViewModel::rootSheet(QStringLiteral("lumeMigration")) == MainViewModel::RootSheet::lumeMigration);
        // An unknown raw value gives no sheet.
        QVERIFY(!MainViewModel::rootSheet(QStringLiteral("other")));
    }
};

HALVANE_TEST_MAIN(TestMainViewFlows)
#include "tst_mainviewflows.moc"
