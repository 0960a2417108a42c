/*
 * Tests for the application state object, each building it over a temporary defaults file, a
 * settings service and recording dialogs through the shared fixture. They check that the
 * onboarding flag persists across instances, that the backend mode is rewritten at each start, and
 * that requests get fresh identifiers. They also cover the one-shot settings tab, backend
 * availability alerts and the once-per-run store recovery notice. The remaining cases cover VM
 * list membership tracking and the single shared VM service. Every instance is scoped to one test,
 * so nothing carries over between cases except what is written to disk.
 */
#include "core/settings/UserDefaults.h"
#include "models/VMRecord.h"
#include "platform/virtualization/VZVirtualMachineSupport.h"
#include "services/app/AppState.h"
#include "services/power/BatteryGuardNotifier.h"
#include "services/power/HostPower.h"
#include "services/storage/SettingsService.h"
#include "support/FakeHostRoot.h"
#include "support/RecordingAppDialogs.h"
#include "support/TestSupport.h"
#include "support/VMServiceFixture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

// An application state over its own defaults file, as a run of the application builds it.
struct AppStateFixture
{
    // The initializer list runs in member declaration order (defaults, settings, dialogs, state),
    // so all three dependencies exist before the state takes their addresses.
    explicit AppStateFixture(const QString &defaultsPath)
        : defaults(defaultsPath), settings(defaults), state(dependencies(settings, defaults, dialogs))
    {
    }

    // Fills the dependencies the way the application does, but with plain pointers to objects the
    // caller owns. The caller must keep those objects alive longer than the AppState built from
    // them.
    static AppState::Dependencies dependencies(SettingsService &settings, UserDefaults &defaults,
                                               test::RecordingAppDialogs &dialogs)
    {
        AppState::Dependencies d;
        d.settingsService = &settings;
        d.userDefaults = &defaults;
        d.dialogs = &dialogs;
        // Both power pieces are real implementations; the probe is pointed at a path that does not
        // exist, so no host power files are read during tests.
        d.batteryGuardNotifier = std::make_unique<LoggingBatteryGuardNotifier>();
        d.powerProbe = std::make_shared<SystemHostPowerProbe>(QStringLiteral("/nonexistent"));
        return d;
    }

    // The field order is load-bearing: moving state above any of these would hand it pointers to
    // members not yet constructed.
    UserDefaults defaults;
    SettingsService settings;
    test::RecordingAppDialogs dialogs;
    AppState state;
};

// Builds a bare record with a fresh random id, so two calls with the same name still count as
// different VMs in membership checks.
std::shared_ptr<VMRecord> appStateRecord(const QString &name)
{
    VMRecord::Fields fields;
    fields.id = QUuid::createUuid();
    fields.name = name;
    return std::make_shared<VMRecord>(fields);
}

} // namespace

class TestAppState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The inner scope destroys the first fixture before a second one reopens the same file. This
    // is how the test proves the flag comes back from disk rather than from memory.
    void onboardingFlagPersists()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("defaults.json"));
        {
            AppStateFixture f(path);
            QVERIFY(!f.state.hasCompletedOnboarding());
            QVERIFY(!f.defaults.contains(QStringLiteral("hasCompletedOnboarding")));
            QSignalSpy changed(&f.state, &AppState::hasCompletedOnboardingChanged);
            f.state.completeOnboarding(QDateTime::currentDateTimeUtc());
            QVERIFY(f.state.hasCompletedOnboarding());
            QCOMPARE(f.defaults.boolean(QStringLiteral("hasCompletedOnboarding")), std::optional<bool>(true));
            // The spy expects exactly one change signal for the first completion.
            QCOMPARE(changed.size(), 1);
            // A second completion stores it again and leaves it on.
            f.defaults.setValue(QStringLiteral("hasCompletedOnboarding"), UserDefaultsValue(false));
            f.state.completeOnboarding(QDateTime::currentDateTimeUtc());
            QCOMPARE(f.defaults.boolean(QStringLiteral("hasCompletedOnboarding")), std::optional<bool>(true));
            // The flush writes the defaults to disk before the scope ends, so the second fixture
            // reads the completed flag.
            f.defaults.flush();
        }
        AppStateFixture again(path);
        QVERIFY(again.state.hasCompletedOnboarding());
    }

    // The stored backend mode is given as nothing, the other valid raw value, the wrong letter
    // case, and a non-string. Each case must end as "native" after a start.
    void backendModeWrittenEveryStart_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::newRow("absent") << QVariant();
        QTest::newRow("bundled") << QVariant(QStringLiteral("bundled"));
        QTest::newRow("capital Native") << QVariant(QStringLiteral("Native"));
        QTest::newRow("a number") << QVariant(7);
    }

    void backendModeWrittenEveryStart()
    {
        QFETCH(QVariant, stored);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("defaults.json"));
        {
            UserDefaults defaults(path);
            // Strings are stored as text and any other valid variant as an integer, so the "a
            // number" row puts a value of the wrong type under the key.
            if (stored.typeId() == QMetaType::QString)
                defaults.setValue(QStringLiteral("backendMode"), UserDefaultsValue(stored.toString()));
            else if (stored.isValid())
                defaults.setValue(QStringLiteral("backendMode"), UserDefaultsValue(qint64(stored.toInt())));
        }
        // Building the state alone is expected to overwrite whatever was stored.
        AppStateFixture f(path);
        QCOMPARE(f.defaults.text(QStringLiteral("backendMode")), std::optional<QString>(QStringLiteral("native")));
    }

    // The parser matches exactly: a capitalised spelling and an empty string both give nullopt
    // rather than a default.
    void backendModeRawValues()
    {
        QCOMPARE(backendModeFromString(QStringLiteral("native")), std::optional(BackendMode::native));
        QCOMPARE(backendModeFromString(QStringLiteral("bundled")), std::optional(BackendMode::bundled));
        QCOMPARE(backendModeFromString(QStringLiteral("Native")), std::nullopt);
        QCOMPARE(backendModeFromString(QString()), std::nullopt);
    }

    // Each request is expected to carry a new UUID, so a listener can tell two identical requests
    // apart even when nothing else differs. For new VMs the spy expects one signal per call.
    void requestsAreFreshEachTime()
    {
        QTemporaryDir dir;
        AppStateFixture f(dir.filePath(QStringLiteral("d.json")));
        QSignalSpy newVM(&f.state, &AppState::newVMRequestChanged);
        f.state.requestNewVM();
        const std::optional<QUuid> first = f.state.newVMRequest();
        f.state.requestNewVM();
        QVERIFY(first && f.state.newVMRequest() && *first != *f.state.newVMRequest());
        QCOMPARE(newVM.size(), 2);

        // The import request starts unset and, once made, also changes its id on each repeat.
        QVERIFY(!f.state.parallelsImportRequest());
        f.state.requestParallelsImport();
        const std::optional<QUuid> import = f.state.parallelsImportRequest();
        f.state.requestParallelsImport();
        QVERIFY(import && *import != *f.state.parallelsImportRequest());
    }

    // The pending tab is consumed on first read: a set tab comes back once, then nullopt.
    void settingsTabConsumedOnce()
    {
        QTemporaryDir dir;
        AppStateFixture f(dir.filePath(QStringLiteral("d.json")));
        QCOMPARE(f.state.consumePendingSettingsTab(), std::nullopt);
        f.state.setPendingSettingsTab(AppState::SettingsTab::automation);
        QCOMPARE(f.state.consumePendingSettingsTab(), std::optional(AppState::SettingsTab::automation));
        QCOMPARE(f.state.consumePendingSettingsTab(), std::nullopt);

        // Raw values 0 to 3 map to tabs; 4 and -1 fall outside that range and are rejected instead
        // of clamped.
        QCOMPARE(AppState::settingsTabFromRawValue(0), std::optional(AppState::SettingsTab::general));
        QCOMPARE(AppState::settingsTabFromRawValue(3), std::optional(AppState::SettingsTab::automation));
        QCOMPARE(AppState::settingsTabFromRawValue(4), std::nullopt);
        QCOMPARE(AppState::settingsTabFromRawValue(-1), std::nullopt);
    }

    // Equality covers every field: notes in another order, or a different download URL, makes two
    // updates unequal.
    void availableUpdateEquality()
    {
        const AppState::AvailableUpdate a{QStringLiteral("2.0"), {QStringLiteral("one"), QStringLiteral("two")}, {}};
        AppState::AvailableUpdate b = a;
        QVERIFY(a == b);
        b.notes = {QStringLiteral("two"), QStringLiteral("one")};
        QVERIFY(!(a == b));
        b = a;
        b.downloadURL = QUrl(QStringLiteral("https://example.invalid/x"));
        QVERIFY(!(a == b));
    }

    // Availability is unknown (nullopt) until the first refresh.
    void backendAvailability()
    {
        QTemporaryDir dir;
        AppStateFixture f(dir.filePath(QStringLiteral("d.json")));
        QCOMPARE(f.state.isBackendAvailable(), std::nullopt);
        {
            // A host with the firmware but without the emulator.
            test::FakeHostRoot root;
            root.fullInstall().remove(QStringLiteral("/usr/bin/qemu-system-aarch64"));
            // The override puts the fake host root in place only until the end of this block.
            HostCapabilities::Override host(root.sources());
            f.state.refreshBackendAvailability(false);
            QCOMPARE(f.state.isBackendAvailable(), std::optional(false));
            QVERIFY(f.state.showBackendAlert());
            // The alert text names the missing binary and the package that provides it.
            QCOMPARE(f.state.backendAlertMessage(),
                     std::optional<QString>(QStringLiteral(
                         "Halvane cannot run virtual machines on this computer: QEMU for ARM64 guests is not "
                         "installed (missing: qemu-system-aarch64). Install it with: sudo apt install "
                         "qemu-system-arm")));
            f.state.dismissBackendAlert();
            QVERIFY(!f.state.showBackendAlert());
            // Every unsupported check raises the alert again, forced or not.
            f.state.refreshBackendAvailability(false);
            QVERIFY(f.state.showBackendAlert());
            f.state.dismissBackendAlert();
            f.state.refreshBackendAvailability(true);
            QVERIFY(f.state.showBackendAlert());
        }
        // With the override gone, a refresh is expected to report the backend available and to
        // clear both the alert flag and its message.
        f.state.refreshBackendAvailability(false);
        QCOMPARE(f.state.isBackendAvailable(), std::optional(true));
        QVERIFY(!f.state.showBackendAlert());
        QCOMPARE(f.state.backendAlertMessage(), std::nullopt);
    }

    // Each row gives the recovery kind, the index of the button the recording dialogs will answer,
    // the buttons expected on the alert, and whether the set-aside file should be revealed.
    void storeRecoveryNotice_data()
    {
        QTest::addColumn<bool>("rebuilt");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<bool>("reveals");
        QTest::newRow("rebuilt, OK") << true << 0
                                     << QStringList{QStringLiteral("OK"), QStringLiteral("Show in File Manager")}
                                     << false;
        QTest::newRow("rebuilt, show") << true << 1
                                       << QStringList{QStringLiteral("OK"), QStringLiteral("Show in File Manager")}
                                       << true;
        QTest::newRow("in memory") << false << 0 << QStringList{QStringLiteral("OK")} << false;
    }

    // A call with no recovery shows nothing and does not count as presenting, so a later real
    // recovery still gets its notice.
    void storeRecoveryNotice()
    {
        QFETCH(bool, rebuilt);
        QFETCH(int, answer);
        QFETCH(QStringList, buttons);
        QFETCH(bool, reveals);
        QTemporaryDir dir;
        AppStateFixture f(dir.filePath(QStringLiteral("d.json")));

        f.state.presentStoreRecoveryNoticeIfNeeded(std::nullopt);
        QVERIFY(f.dialogs.alerts.isEmpty());
        QVERIFY(!f.state.didPresentStoreRecoveryNotice());

        // A made-up path for the set-aside store. The test checks that this path is named in the
        // alert and passed to the reveal call.
        const QString aside = QStringLiteral("/home/user/.local/share/Halvane/Halvane.store.corrupt-1");
        PersistenceStore::Recovery recovery;
        if (rebuilt)
            recovery.kind = PersistenceStore::Recovery::Rebuilt{aside};
        else
            recovery.kind = PersistenceStore::Recovery::InMemory{};
        // The recording dialogs answer the next alert with this button index: 1 picks "Show in
        // File Manager" and leads to a reveal of the set-aside path, while 0 picks "OK" and
        // reveals nothing.
        f.dialogs.answers = {answer};
        f.state.presentStoreRecoveryNoticeIfNeeded(recovery);
        QCOMPARE(f.dialogs.alerts.size(), 1);
        const AppDialogs::Alert &alert = f.dialogs.alerts.first();
        QCOMPARE(alert.style, AppDialogs::AlertStyle::warning);
        QCOMPARE(alert.messageText, rebuilt ? QStringLiteral("Halvane rebuilt its library")
                                            : QStringLiteral("Halvane could not open its library"));
        if (rebuilt)
            QVERIFY(alert.informativeText.endsWith(aside) || alert.informativeText.contains(aside));
        QCOMPARE(alert.buttons, buttons);
        QCOMPARE(f.dialogs.revealed, reveals ? QStringList{aside} : QStringList{});

        // Once per run, whatever comes next.
        f.state.presentStoreRecoveryNoticeIfNeeded(recovery);
        PersistenceStore::Recovery other;
        // Uses a recovery value different from the first; it still shows no alert, because the
        // notice is limited per run, not per kind.
        other.kind = PersistenceStore::Recovery::InMemory{true, false};
        f.state.presentStoreRecoveryNoticeIfNeeded(other);
        QCOMPARE(f.dialogs.alerts.size(), 1);
    }

    // The revision is a UUID that changes only when the set of VM ids changes. Renames, status
    // changes and reordering keep it as it is.
    void listMembership()
    {
        QTemporaryDir dir;
        AppStateFixture f(dir.filePath(QStringLiteral("d.json")));
        test::VMServiceFixture services;
        auto alpha = services.addVM(QStringLiteral("Alpha"));
        auto beta = services.addVM(QStringLiteral("Beta"));

        const QUuid initial = f.state.vmListRevision();
        QVERIFY(!initial.isNull());
        QSignalSpy revisions(&f.state, &AppState::vmListRevisionChanged);
        // The state takes the service's current list as its starting set, and this first
        // observation sends no revision signal.
        f.state.observeSharedVMListMembership(*services.service);
        QCOMPARE(revisions.size(), 0); // the first list is not a change
        QCOMPARE(f.state.sharedVMIDs(), (QSet<QUuid>{alpha->id(), beta->id()}));

        // Field changes and reordering are not membership changes.
        alpha->setName(QStringLiteral("Alpha 2"));
        alpha->setStatus(VMStatus::error);
        // Same two ids in a new order with edited fields: the set is unchanged, so no revision.
        services.service->setVms({beta, alpha});
        QCOMPARE(revisions.size(), 0);
        QCOMPARE(f.state.vmListRevision(), initial);

        auto gamma = appStateRecord(QStringLiteral("Gamma"));
        // Adding one id makes one revision; removing it again makes a second.
        services.service->setVms({beta, alpha, gamma});
        QCOMPARE(revisions.size(), 1);
        const QUuid afterAdd = f.state.vmListRevision();
        QVERIFY(afterAdd != initial);

        services.service->setVms({beta, alpha});
        QCOMPARE(revisions.size(), 2);

        // One replaced by another in one update: one change.
        auto delta = appStateRecord(QStringLiteral("Delta"));
        // Delta replaces Alpha in a single update, so one revision is sent rather than one for the
        // removal and one for the addition.
        services.service->setVms({beta, delta});
        QCOMPARE(revisions.size(), 3);
        QVERIFY(f.state.vmListRevision() != afterAdd);
    }

    // The observer is attached inside a scope and the state is destroyed before the service
    // changes again.
    void listMembershipIgnoredAfterStateIsGone()
    {
        QTemporaryDir dir;
        test::VMServiceFixture services;
        services.addVM(QStringLiteral("Alpha"));
        {
            AppStateFixture f(dir.filePath(QStringLiteral("d.json")));
            f.state.observeSharedVMListMembership(*services.service);
        }
        // Would touch the destroyed state if the subscription outlived it.
        services.service->setVms({appStateRecord(QStringLiteral("Late"))});
        // Passing only means the late update went through with no crash.
        QCOMPARE(services.service->vms().size(), 1);
    }

    // A counting factory checks that the state builds its VM service once, on the first context it
    // sees. Later calls with any other context get the same service back.
    void oneSharedService()
    {
        QTemporaryDir dir;
        test::VMServiceFixture services;
        UserDefaults defaults(dir.filePath(QStringLiteral("d.json")));
        SettingsService settings(defaults);
        test::RecordingAppDialogs dialogs;
        AppState::Dependencies d = AppStateFixture::dependencies(settings, defaults, dialogs);
        QList<ModelContext *> builtOn;
        d.makeVMService = [&](ModelContext &context) {
            builtOn.append(&context);
            // The deleter does nothing, so the state shares the fixture's service without
            // destroying it when the state goes away.
            return std::shared_ptr<VMService>(services.service.get(), [](VMService *) {});
        };
        AppState state(std::move(d));
        std::unique_ptr<ModelContainer> other = ModelContainer::openInMemory();
        VMService &first = state.sharedVMService(services.context());
        // The second call passes a different in-memory container's context, yet the factory is not
        // called again.
        VMService &second = state.sharedVMService(other->mainContext());
        QCOMPARE(&first, &second);
        QCOMPARE(builtOn, QList<ModelContext *>{&services.context()});
    }
};

HALVANE_TEST_MAIN(TestAppState)
#include "tst_appstate.moc"
