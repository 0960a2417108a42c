/*
 * Tests the main window's view model over a real application state, a real battery guard and an
 * in-memory store. The tests check the banners it lists and their order, the action a banner
 * triggers, the sidebar refresh token, and what it shows once the selected record is deleted. Each
 * test builds a fresh fixture whose members are constructed in declaration order, so the host
 * override, settings and state exist before the guard and the model that are given pointers to
 * them. The guard runs on a manual clock and a probe whose snapshot the test sets, so protection
 * happens only when the test advances that clock and drains events.
 */
#include "core/async/Clock.h"
#include "core/settings/UserDefaults.h"
#include "models/VMRecord.h"
#include "services/app/AppState.h"
#include "services/power/BatteryGuardNotifier.h"
#include "services/power/BatteryGuardService.h"
#include "services/power/HostPower.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/FakeHostRoot.h"
#include "support/RecordingAppDialogs.h"
#include "support/TestSupport.h"
#include "viewmodels/MainViewModel.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

// Reports whatever snapshot the test has stored and returns std::nullopt until one is set.
class MainModelPowerProbe final : public HostPowerProbing
{
public:
    std::optional<HostPowerSnapshot> snapshot;
    std::optional<HostPowerSnapshot> currentSnapshot() const override { return snapshot; }
};

// Guests that suspend and stop at once; only the listed systems can be suspended.
class MainModelVMs final : public BatteryProtectableVMs
{
public:
    QList<std::shared_ptr<VMRecord>> records;
    // Only guests of these systems count as savable, by default just Linux; in the banner tests
    // this makes the Windows guest the one given a pending shutdown and the Cancel action.
    QList<VMOSType> savable{VMOSType::linux};

    QList<std::shared_ptr<VMRecord>> vms() const override { return records; }
    Task<void> refreshVMList() override { co_return; }
    bool canSaveStateNow(VMOSType os) override { return savable.contains(os); }
    // Returns at once and leaves the record untouched, so each guest still reads as running after
    // the guard has acted on it.
    Task<void> suspendVM(std::shared_ptr<VMRecord>) override { co_return; }
    Task<void> stopVM(std::shared_ptr<VMRecord>, bool) override { co_return; }

    // Adds a running record with a fresh id and a bundle path that does not exist, so nothing on
    // disk is found or touched for it.
    void add(const QString &name, VMOSType os)
    {
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = name;
        fields.osType = os;
        fields.status = VMStatus::running;
        fields.vmPath = QStringLiteral("/nonexistent/") + name;
        records << std::make_shared<VMRecord>(fields);
    }
};

// The application state on a host without virtualization, a real battery guard over a
// battery the test drains, and the library store in memory.
struct MainModelFixture
{
    // The initializer list builds `defaults` from `dir`, `settings` from `defaults`, and the state
    // from both; this only works because the members are declared in that same order below.
    MainModelFixture()
        : defaults(dir.path() + QStringLiteral("/defaults.json")), settings(defaults),
          state(stateDependencies(settings, defaults, dialogs)), container(ModelContainer::openInMemory()),
          probe(std::make_shared<MainModelPowerProbe>()), vms(std::make_shared<MainModelVMs>())
    {
        // Set before the guard is created or configured, so the setting is already on whenever
        // either reads it.
        defaults.setValue(BatteryGuardService::EnabledKey, true);
        guard = std::make_unique<BatteryGuardService>(settings, probe, std::make_unique<LoggingBatteryGuardNotifier>(),
                                                      60s, clock);
        // runTask drives configure to completion here, so the guard already holds the fake VM
        // source before the model is created.
        test::runTask(guard->configure(vms));
        // The model is given raw pointers to the state, the guard and the main context; `model` is
        // declared last, so it is destroyed first and never outlives them.
        model = std::make_unique<MainViewModel>(
            MainViewModel::Dependencies{&state, guard.get(), &container->mainContext()});
    }

    static AppState::Dependencies stateDependencies(SettingsService &settings, UserDefaults &defaults,
                                                    test::RecordingAppDialogs &dialogs)
    {
        AppState::Dependencies d;
        d.settingsService = &settings;
        d.userDefaults = &defaults;
        d.dialogs = &dialogs;
        // Reports no virtualization, so refreshBackendAvailability produces the error banner the
        // tests expect.
        d.virtualizationSupported = [] { return false; };
        d.batteryGuardNotifier = std::make_unique<LoggingBatteryGuardNotifier>();
        // A system probe rooted at a missing path, separate from `probe`; the guard under test is
        // built with `probe` instead.
        d.powerProbe = std::make_shared<SystemHostPowerProbe>(QStringLiteral("/nonexistent"));
        return d;
    }

    // Two low samples on battery make the guard protect the VMs.
    void drainBattery()
    {
        // Every later sample reads this snapshot; the loop then moves the manual clock by the 60 s
        // interval given to the guard, twice, draining events after each step so the guard's
        // queued work runs.
        probe->snapshot = HostPowerSnapshot{true, true, 10};
        for (int i = 0; i < 2; ++i) {
            clock.advance(60s);
            test::drainEvents();
        }
    }

    QStringList bannerText() const
    {
        QStringList lines;
        for (const MainViewModel::Banner &banner : model->banners()) {
            // Flattens each banner to one line: the kind as a prefix, the message, then the action
            // label in brackets when there is one, e.g. a warning with a Cancel action ends in "
            // [Cancel]".
            lines.append(QString::fromLatin1(banner.kind == MainViewModel::Banner::Kind::error ? "error: " : "warning: ")
                         + banner.message + (banner.actionLabel ? QStringLiteral(" [") + *banner.actionLabel + u']' : QString()));
        }
        return lines;
    }

    // A host without QEMU: the alert names what to install.
    test::FakeHostRoot host;
    // Declared before every other member, so the state and the model are built while it is in
    // place.
    HostCapabilities::Override hostOverride{host.sources()};
    // Must come before `defaults`, whose file path is built from dir.path() in the constructor.
    QTemporaryDir dir;
    UserDefaults defaults;
    SettingsService settings;
    test::RecordingAppDialogs dialogs;
    AppState state;
    std::unique_ptr<ModelContainer> container;
    ManualClock clock;
    std::shared_ptr<MainModelPowerProbe> probe;
    std::shared_ptr<MainModelVMs> vms;
    std::unique_ptr<BatteryGuardService> guard;
    std::unique_ptr<MainViewModel> model;
};

// The error text expected on the fake host, which has no virtualization and lacks the listed
// files.
const QString mainModelUnavailable = QStringLiteral(
    "Halvane cannot run virtual machines on this computer: QEMU for ARM64 guests is not installed (missing: "
    "qemu-system-aarch64, AAVMF_CODE.fd, AAVMF_VARS.fd). Install it with: sudo apt install qemu-system-arm "
    "qemu-efi-aarch64");

} // namespace

class TestMainViewModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Columns: whether availability is refreshed, the guest systems to add as int values, and the
    // expected banner lines in order; the error banner always comes before the battery notice.
    void bannersInOrder_data()
    {
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QList<int>>("guests"); // VMOSType values
        QTest::addColumn<QStringList>("banners");
        const QString cancellable = QStringLiteral(
            "warning: Suspended Ubuntu to disk; they will pick up where they left off. Windows will shut "
            "down in 60 seconds to protect your work. [Cancel]");
        QTest::newRow("availability not checked yet") << false << QList<int>() << QStringList();
        QTest::newRow("virtualization unavailable") << true << QList<int>() << QStringList{"error: " + mainModelUnavailable};
        QTest::newRow("battery notice under the virtualization banner")
            << true << QList<int>{int(VMOSType::linux), int(VMOSType::windows)}
            << QStringList{"error: " + mainModelUnavailable, cancellable};
        QTest::newRow("battery notice alone") << false << QList<int>{int(VMOSType::linux), int(VMOSType::windows)}
                                              << QStringList{cancellable};
        QTest::newRow("notice without a pending shutdown has no button")
            << false << QList<int>{int(VMOSType::linux)}
            << QStringList{"warning: Suspended Ubuntu to disk; they will pick up where they left off."};
    }

    void bannersInOrder()
    {
        QFETCH(bool, checked);
        QFETCH(QList<int>, guests);
        QFETCH(QStringList, banners);
        MainModelFixture f;
        // Created before any step of the test, so it records only changes those steps cause.
        QSignalSpy changed(f.model.get(), &MainViewModel::bannersChanged);
        if (checked)
            f.state.refreshBackendAvailability();
        for (int os : guests)
            f.vms->add(os == int(VMOSType::windows) ? QStringLiteral("Windows") : QStringLiteral("Ubuntu"), VMOSType(os));
        // Rows without guests skip the drain, so no battery notice can appear in them.
        if (!guests.isEmpty())
            f.drainBattery();
        QCOMPARE(f.bannerText(), banners);
        // A row that expects no banners must also see no bannersChanged signal, and a row that
        // expects banners must see at least one.
        QCOMPARE(changed.isEmpty(), banners.isEmpty());
    }

    // Checks that each banner index maps to its own banner's action and that Cancel on the battery
    // notice ends the guard's grace period.
    void cancelFromTheBannerReachesTheGuard()
    {
        MainModelFixture f;
        f.state.refreshBackendAvailability();
        f.vms->add(QStringLiteral("Ubuntu"), VMOSType::linux);
        f.vms->add(QStringLiteral("Windows"), VMOSType::windows);
        f.drainBattery();
        QVERIFY(f.guard->hasPendingGracePeriod());
        // The virtualization banner has no action.
        f.model->triggerBannerAction(0);
        QVERIFY(f.guard->hasPendingGracePeriod());
        // Index 1 is the battery notice; its Cancel ends the grace period, after which only the
        // error banner remains.
        f.model->triggerBannerAction(1);
        QVERIFY(!f.guard->hasPendingGracePeriod());
        QCOMPARE(f.bannerText(), QStringList{"error: " + mainModelUnavailable});
        // An index past the end of the list; the test only checks that the call returns.
        f.model->triggerBannerAction(7);
    }

    // Checks that the token starts non-null and is replaced, with one signal each time, only when
    // the list membership really changes.
    void refreshTokenFollowsListRevisions()
    {
        MainModelFixture f;
        const QUuid first = f.model->sidebarRefreshToken();
        QVERIFY(!first.isNull());
        QSignalSpy tokens(f.model.get(), &MainViewModel::sidebarRefreshTokenChanged);
        // Draining first shows that no queued work from construction re-emits the token.
        test::drainEvents();
        QCOMPARE(tokens.size(), 0);

        f.state.applyVMListMembership({QUuid::createUuid()});
        QCOMPARE(tokens.size(), 1);
        const QUuid second = f.model->sidebarRefreshToken();
        QVERIFY(second != first);
        QCOMPARE(tokens.at(0).at(0).toUuid(), second);

        // The same membership is no new revision.
        f.state.applyVMListMembership(f.state.sharedVMIDs());
        QCOMPARE(tokens.size(), 1);
        f.state.applyVMListMembership({});
        QCOMPARE(tokens.size(), 2);
        QVERIFY(f.model->sidebarRefreshToken() != second);
    }

    // Checks that removing the selected record from the store hides it and emits contentChanged
    // without clearing the selection.
    void deletedSelectionShowsTheEmptyState()
    {
        MainModelFixture f;
        QVERIFY(!f.model->showsSelectedVM());
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = QStringLiteral("Ubuntu");
        auto record = std::make_shared<VMRecord>(fields);
        ModelContext &context = f.container->mainContext();
        context.insert(record);
        QSignalSpy content(f.model.get(), &MainViewModel::contentChanged);
        f.model->setSelectedVM(record);
        QVERIFY(f.model->showsSelectedVM());
        QCOMPARE(content.size(), 1);

        context.remove(record);
        QCOMPARE(content.size(), 2);
        QVERIFY(!f.model->showsSelectedVM());
        // The selection still holds the removed record; only what the view shows changes.
        QCOMPARE(f.model->selectedVM(), record);
    }
};

HALVANE_TEST_MAIN(TestMainViewModel)
#include "tst_mainviewmodel.moc"
