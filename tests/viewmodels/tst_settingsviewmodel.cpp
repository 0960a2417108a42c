#include "core/settings/UserDefaults.h"
#include "services/app/AppState.h"
#include "services/power/BatteryGuardNotifier.h"
#include "services/power/HostPower.h"
#include "services/storage/SettingsService.h"
#include "support/RecordingAppDialogs.h"
#include "support/TestSupport.h"
#include "viewmodels/GeneralSettingsModel.h"
#include "viewmodels/SettingsTabSelection.h"
#include "viewmodels/SettingsViewModel.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

class SettingsViewModelUpdates final : public UpdateServiceProtocol
{
public:
    ReleaseInfo currentReleaseInfo() const override
    {
        return {QStringLiteral("9.9"), QStringLiteral("99"), releaseNotes, rollbackGuidance};
    }

    Task<UpdateCheckResult> checkForUpdates() override
    {
        co_return results.isEmpty() ? UpdateCheckResult{} : results.takeFirst();
    }

    QStringList releaseNotes;
    QStringList rollbackGuidance;
    QList<UpdateCheckResult> results;
};

struct SettingsViewModelFixture
{
    SettingsViewModelFixture()
        : defaults(dir.filePath(QStringLiteral("defaults.json"))), settings(defaults),
          updates(std::make_shared<SettingsViewModelUpdates>())
    {
    }

    SettingsViewModel make(std::optional<JsonObject> info = JsonObject{
                               {QStringLiteral("CFBundleShortVersionString"), JsonValue(QStringLiteral("2.3.1"))},
                               {QStringLiteral("CFBundleVersion"), JsonValue(QStringLiteral("417"))}})
    {
        return SettingsViewModel(settings, updates, std::move(info));
    }

    QTemporaryDir dir;
    UserDefaults defaults;
    SettingsService settings;
    std::shared_ptr<SettingsViewModelUpdates> updates;
};

AppState::Dependencies settingsViewModelStateDependencies(SettingsService &settings, UserDefaults &defaults,
                                                          test::RecordingAppDialogs &dialogs)
{
    AppState::Dependencies d;
    d.settingsService = &settings;
    d.userDefaults = &defaults;
    d.dialogs = &dialogs;
    d.batteryGuardNotifier = std::make_unique<LoggingBatteryGuardNotifier>();
    d.powerProbe = std::make_shared<SystemHostPowerProbe>(QStringLiteral("/nonexistent"));
    return d;
}

} // namespace

Q_DECLARE_METATYPE(JsonObject)
Q_DECLARE_METATYPE(UpdateCheckResult)

class SettingsViewModelTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void appVersionFallsBackPerKey_data()
    {
        QTest::addColumn<JsonObject>("info");
        QTest::addColumn<QString>("expected");

        const QString versionKey = QStringLiteral("CFBundleShortVersionString");
        const QString buildKey = QStringLiteral("CFBundleVersion");
        QTest::newRow("both keys") << JsonObject{{versionKey, JsonValue("2.3.1")}, {buildKey, JsonValue("417")}}
                                   << "2.3.1 (417)";
        QTest::newRow("no keys") << JsonObject{} << "1.0.0 (1)";
        QTest::newRow("no build") << JsonObject{{versionKey, JsonValue("2.3.1")}} << "2.3.1 (1)";
        QTest::newRow("version not text") << JsonObject{{versionKey, JsonValue(2)}, {buildKey, JsonValue("417")}}
                                          << "1.0.0 (417)";
        QTest::newRow("build not text") << JsonObject{{versionKey, JsonValue("2.3.1")}, {buildKey, JsonValue(true)}}
                                        << "2.3.1 (1)";
    }

    void appVersionFallsBackPerKey()
    {
        QFETCH(JsonObject, info);
        QFETCH(QString, expected);

        SettingsViewModelFixture f;
        f.updates->releaseNotes = {QStringLiteral("Faster start")};
        SettingsViewModel model = f.make(info);
        QCOMPARE(model.appVersion(), QString()); // nothing is read before loadSettings()
        model.loadSettings();
        QCOMPARE(model.appVersion(), expected);
        QCOMPARE(model.releaseNotes(), QStringList{QStringLiteral("Faster start")});
        // The release-notes sheet names the same version-and-build text.
        QCOMPARE(model.updateSheetContent(UpdateInfoSheet::releaseNotes).title,
                 QStringLiteral("Halvane %1 Release Notes").arg(expected));
    }

    void storageFolderChoice()
    {
        SettingsViewModelFixture f;
        SettingsViewModel model = f.make();
        QStringList picks = {QStringLiteral("relative/VMs"), QString()};
        QString startedIn;
        model.setFolderPicker([&](const QString &initial) -> std::optional<QString> {
            startedIn = initial;
            const QString pick = picks.takeFirst();
            return pick.isNull() ? std::nullopt : std::optional<QString>(pick);
        });
        model.loadSettings();
        const QString before = model.storagePath();

        model.selectStorageLocation();
        QCOMPARE(startedIn, QDir::homePath() + QStringLiteral("/Documents/Halvane"));
        QCOMPARE(model.storagePathError(), QStringLiteral("Storage location must be an absolute path."));
        QCOMPARE(model.storagePath(), before);
        QVERIFY(!f.defaults.contains(QStringLiteral("vmStoragePath")));

        // Cancelling keeps the earlier error.
        model.selectStorageLocation();
        QCOMPARE(model.storagePathError(), QStringLiteral("Storage location must be an absolute path."));

        // An absolute folder is stored before its bookmark, and the error goes.
        const QString chosen = f.dir.filePath(QStringLiteral("My VMs"));
        QVERIFY(QDir().mkpath(chosen));
        QStringList writes;
        connect(&f.defaults, &UserDefaults::valueChanged, this, [&](const QString &key) { writes.append(key); });
        picks = {chosen};
        model.selectStorageLocation();
        QCOMPARE(model.storagePathError(), std::nullopt);
        QCOMPARE(model.storagePath(), chosen);
        QCOMPARE(f.defaults.text(QStringLiteral("vmStoragePath")), std::optional<QString>(chosen));
        const qsizetype path = writes.indexOf(QStringLiteral("vmStoragePath"));
        const qsizetype bookmark = writes.indexOf(QStringLiteral("vmStoragePathBookmark"));
        QVERIFY2(path >= 0 && bookmark > path, qPrintable(writes.join(QLatin1Char(','))));
    }

    void updateCheckResults_data()
    {
        QTest::addColumn<UpdateCheckResult>("result");
        QTest::addColumn<QString>("message");

        QTest::newRow("up to date") << UpdateCheckResult{UpdateCheckResult::UpToDate{
            QStringLiteral("You are running the latest version (2.3.1).")}}
                                    << "You are running the latest version (2.3.1).";
        QTest::newRow("no feed") << UpdateCheckResult{UpdateCheckResult::NoFeedConfigured{QStringLiteral("No feed.")}}
                                 << "No feed.";
        QTest::newRow("failed") << UpdateCheckResult{UpdateCheckResult::Failed{
            QStringLiteral("Update check failed: timed out")}}
                                << "Update check failed: timed out";
    }

    // An offer fills the three update fields and its message; every other answer shows its own
    // message and withdraws the offer.
    void updateCheckResults()
    {
        QFETCH(UpdateCheckResult, result);
        QFETCH(QString, message);

        SettingsViewModelFixture f;
        const QUrl download(QStringLiteral("https://halvane.app/download/3.0"));
        f.updates->results = {
            UpdateCheckResult{UpdateCheckResult::UpdateAvailable{QStringLiteral("3.0"), {QStringLiteral("New engine")},
                                                                 download}},
            result};
        SettingsViewModel model = f.make();
        model.loadSettings();
        QCOMPARE(model.updateSheetContent(UpdateInfoSheet::updateAvailable).title,
                 QStringLiteral("Halvane  Update Available"));

        // The check starts with the flag up and no status text, whenever its answer comes.
        QList<std::pair<bool, bool>> checking; // flag, status text shown
        connect(&model, &SettingsViewModel::isCheckingForUpdatesChanged, this, [&] {
            checking.append({model.isCheckingForUpdates(), model.updateStatusMessage().has_value()});
        });
        model.checkForUpdates();
        QTRY_VERIFY(!model.isCheckingForUpdates());
        QCOMPARE(checking.value(0), std::make_pair(true, false));
        QCOMPARE(checking.value(1), std::make_pair(false, true));
        QCOMPARE(model.availableUpdateVersion(), QStringLiteral("3.0"));
        QCOMPARE(model.availableUpdateNotes(), QStringList{QStringLiteral("New engine")});
        QCOMPARE(model.availableUpdateURL(), download);
        QCOMPARE(model.updateStatusMessage(),
                 QStringLiteral("New version 3.0 found. You can read the release notes before deciding whether to "
                                "update."));
        const SettingsViewModel::UpdateSheetContent offer = model.updateSheetContent(UpdateInfoSheet::updateAvailable);
        QCOMPARE(offer.title, QStringLiteral("Halvane 3.0 Update Available"));
        QCOMPARE(offer.items, QStringList{QStringLiteral("New engine")});
        QCOMPARE(offer.downloadURL, download);
        QCOMPARE(model.updateSheetContent(UpdateInfoSheet::releaseNotes).downloadURL, std::nullopt);

        model.checkForUpdates();
        QTRY_VERIFY(!model.isCheckingForUpdates());
        QCOMPARE(model.updateStatusMessage(), message);
        QCOMPARE(model.availableUpdateVersion(), std::nullopt);
        QVERIFY(model.availableUpdateNotes().isEmpty());
        QCOMPARE(model.availableUpdateURL(), std::nullopt);
        QCOMPARE(model.updateSheetContent(UpdateInfoSheet::updateAvailable).title,
                 QStringLiteral("Halvane  Update Available"));
    }

    void rollbackSheetTitle()
    {
        SettingsViewModelFixture f;
        f.updates->rollbackGuidance = {QStringLiteral("Keep a backup"), QStringLiteral("Keep a backup")};
        SettingsViewModel model = f.make();
        model.loadSettings();
        const SettingsViewModel::UpdateSheetContent sheet = model.updateSheetContent(UpdateInfoSheet::rollbackGuidance);
        QCOMPARE(sheet.title, QStringLiteral("Read these rollback and recovery guides before updating"));
        QCOMPARE(sheet.items.size(), 2);
    }

    void pendingTabAtAppearanceAndWhileOpen()
    {
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        SettingsService settings(defaults);
        test::RecordingAppDialogs dialogs;
        AppState state(settingsViewModelStateDependencies(settings, defaults, dialogs));
        SettingsTabSelection selection(state);
        QCOMPARE(selection.selectedTab(), AppState::SettingsTab::general);

        // Asked for before the window shows: taken at appearance.
        state.setPendingSettingsTab(AppState::SettingsTab::diagnostics);
        QCOMPARE(selection.selectedTab(), AppState::SettingsTab::general);
        selection.appear();
        QCOMPARE(selection.selectedTab(), AppState::SettingsTab::diagnostics);
        QCOMPARE(state.pendingSettingsTab(), std::nullopt);

        // While open: switches and clears; none leaves the selection alone.
        state.setPendingSettingsTab(AppState::SettingsTab::automation);
        QCOMPARE(selection.selectedTab(), AppState::SettingsTab::automation);
        QCOMPARE(state.pendingSettingsTab(), std::nullopt);
        state.setPendingSettingsTab(std::nullopt);
        QCOMPARE(selection.selectedTab(), AppState::SettingsTab::automation);

        // Closed: the request waits for the next appearance.
        selection.disappear();
        state.setPendingSettingsTab(AppState::SettingsTab::about);
        QCOMPARE(selection.selectedTab(), AppState::SettingsTab::automation);
        QCOMPARE(state.pendingSettingsTab(), AppState::SettingsTab::about);
        selection.appear();
        QCOMPARE(selection.selectedTab(), AppState::SettingsTab::about);
        QCOMPARE(state.pendingSettingsTab(), std::nullopt);

        // An appearance with nothing pending keeps the user's tab.
        selection.disappear();
        selection.appear();
        QCOMPARE(selection.selectedTab(), AppState::SettingsTab::about);
    }

    void generalDefaultsWithNothingStored()
    {
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        GeneralSettingsModel model(defaults, {[] { return false; }, [](bool) {}});
        QVERIFY(model.opensDisplayOnStart());
        QVERIFY(model.showsMenuBarExtra());
        // On a Linux keyboard Ctrl is Ctrl: Super stays the Windows key until the user asks.
        QVERIFY(!model.commandAsControl());
        QVERIFY(model.capturesSystemKeys());
        QCOMPARE(model.cloudImageMirror(), QString());
        QCOMPARE(model.ubuntuPackageMirror(), QString());
        QVERIFY(!model.showsMirrorWarning());
        QVERIFY(defaults.keys().isEmpty()); // reading writes nothing
    }

    // The Super-as-Ctrl choice as a later run reads it from the settings file.
    void superAsControlChoiceSurvives_data()
    {
        QTest::addColumn<QVariant>("stored");  // by an earlier run; invalid: nothing stored
        QTest::addColumn<int>("switchedTo");   // in this run: -1 left alone, 0 off, 1 on
        QTest::addColumn<bool>("expected");
        QTest::newRow("fresh file") << QVariant() << -1 << false;
        QTest::newRow("turned on") << QVariant() << 1 << true;
        QTest::newRow("turned on, then off") << QVariant(true) << 0 << false;
        // A choice stored by an earlier version, which had it on by default, is kept.
        QTest::newRow("stored on") << QVariant(true) << -1 << true;
        QTest::newRow("stored off") << QVariant(false) << -1 << false;
        QTest::newRow("not a Boolean") << QVariant(QStringLiteral("yes")) << -1 << false;
    }
    void superAsControlChoiceSurvives()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, switchedTo);
        QFETCH(bool, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("defaults.json"));
        const QString key = QStringLiteral("HalvaneWindowsCommandAsControl");
        if (stored.isValid()) {
            UserDefaults earlier(path);
            if (stored.typeId() == QMetaType::Bool)
                earlier.setValue(key, UserDefaultsValue(stored.toBool()));
            else
                earlier.setValue(key, UserDefaultsValue(stored.toString()));
        } // written when the store goes
        {
            UserDefaults defaults(path);
            GeneralSettingsModel model(defaults, {[] { return false; }, [](bool) {}});
            if (switchedTo >= 0)
                model.setCommandAsControl(switchedTo == 1);
        }
        UserDefaults later(path);
        GeneralSettingsModel model(later, {[] { return false; }, [](bool) {}});
        QCOMPARE(model.commandAsControl(), expected);
        QCOMPARE(GeneralSettingsModel::commandAsControl(later), expected);
        QCOMPARE(later.contains(key), stored.isValid() || switchedTo >= 0); // reading stores nothing
    }

    void mirrorWarning_data()
    {
        QTest::addColumn<QString>("cloud");
        QTest::addColumn<QString>("packages");
        QTest::addColumn<bool>("warns");

        QTest::newRow("both empty") << "" << "" << false;
        QTest::newRow("only spaces") << "   " << "\t" << false;
        QTest::newRow("good https") << "https://mirror.example.edu/ubuntu-cloud-images"
                                    << "https://mirror.example.edu/ubuntu-ports" << false;
        QTest::newRow("http") << "http://mirror.example.edu/ubuntu" << "" << true;
        QTest::newRow("no host") << "" << "https://" << true;
        QTest::newRow("user name") << "https://me@mirror.example.edu/ubuntu" << "" << true;
        QTest::newRow("password") << "" << "https://me:secret@mirror.example.edu/ubuntu" << true;
        QTest::newRow("query") << "https://mirror.example.edu/ubuntu?x=1" << "" << true;
        QTest::newRow("fragment") << "" << "https://mirror.example.edu/ubuntu#top" << true;
        QTest::newRow("both bad") << "http://a.example" << "https://b.example?y" << true;
    }

    void mirrorWarning()
    {
        QFETCH(QString, cloud);
        QFETCH(QString, packages);
        QFETCH(bool, warns);

        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        GeneralSettingsModel model(defaults, {[] { return false; }, [](bool) {}});
        model.setCloudImageMirror(cloud);
        model.setUbuntuPackageMirror(packages);
        QCOMPARE(model.showsMirrorWarning(), warns);
        // Stored as typed, valid or not.
        QCOMPARE(defaults.text(QStringLiteral("HalvaneCloudImageMirror")), std::optional<QString>(cloud));
        QCOMPARE(defaults.text(QStringLiteral("HalvaneUbuntuPackageMirror")), std::optional<QString>(packages));
    }

    // Over the real autostart entry in a private configuration folder.
    void openAtLoginSwitch()
    {
        QTemporaryDir dir;
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        const QString entry = dir.path() + QStringLiteral("/autostart/halvane.desktop");

        GeneralSettingsModel model(defaults);
        QVERIFY(!model.opensAtLogin());
        model.setOpensAtLogin(true);
        QVERIFY(QFile::exists(entry));
        QVERIFY(model.opensAtLogin());
        QCOMPARE(model.loginItemError(), std::nullopt);

        // A new view reads the entry.
        GeneralSettingsModel again(defaults);
        QVERIFY(again.opensAtLogin());
        again.setOpensAtLogin(false);
        QVERIFY(!QFile::exists(entry));

        // The folder cannot be made: the switch goes back off and says why.
        QVERIFY(QDir(dir.path() + QStringLiteral("/autostart")).removeRecursively());
        QFile blocker(dir.path() + QStringLiteral("/autostart"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        GeneralSettingsModel failing(defaults);
        QSignalSpy switched(&failing, &GeneralSettingsModel::opensAtLoginChanged);
        failing.setOpensAtLogin(true);
        QVERIFY(!failing.opensAtLogin());
        QVERIFY(failing.loginItemError().has_value() && !failing.loginItemError()->isEmpty());
        QCOMPARE(switched.size(), 2);
        QCOMPARE(switched.last().first().toBool(), false);

        // The next change that works clears the error.
        QVERIFY(blocker.remove());
        failing.setOpensAtLogin(true);
        QVERIFY(failing.opensAtLogin());
        QCOMPARE(failing.loginItemError(), std::nullopt);
    }
};

HALVANE_TEST_MAIN(SettingsViewModelTest)
#include "tst_settingsviewmodel.moc"
