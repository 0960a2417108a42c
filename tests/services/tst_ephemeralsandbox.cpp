/*
 * Exercises EphemeralSandboxService from end to end: picking a free sandbox name, creating a
 * sandbox as a clone with a clamped lifetime and optional network isolation, keeping or extending
 * it, and reaping expired stopped sandboxes. SandboxHost sits between the service and the real
 * VMCloneService and VMRecordStore. It records every configuration update and deletion request and
 * can be told to fail either one. Each test function gets a fresh temporary folder, record store
 * and ManualClock fixed at SandboxNow, with HOME and XDG_DATA_HOME pointed into that folder so
 * moves to the Trash land under trash(). init builds the chain store, clone service, host and
 * service in that order; cleanup releases the service before the objects it refers to and the
 * folder last.
 */
#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMConfiguration.h"
#include "models/VMRecord.h"
#include "services/backup/VMCloneService.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <ctime>
#include <limits>

using namespace halvane;

namespace {

// 2026-12-14 10:00:00 UTC, 15:30:00 in the tests' time zone (UTC+05:30).
const QDateTime SandboxNow(QDate(2026, 12, 14), QTime(10, 0), Qt::UTC);

// The VM service as the sandbox service sees it: the real clone service, a scripted
// configuration updater, and deletion to the freedesktop Trash (or for good).
class SandboxHost final : public EphemeralSandboxHosting
{
public:
    // Holds references only, so the host must be released before the clone service, store and
    // context; cleanup resets it right after the service for that reason.
    SandboxHost(VMCloneService &clones, VMRecordStore &store, ModelContext &context)
        : m_clones(clones), m_store(store), m_context(context)
    {
    }

    // When set, updateVMConfiguration throws after recording the request, so a test can see the
    // isolation step fail and check what the service does with the clone it just made.
    bool updateFails = false;
    // Names are matched exactly against vm->name(); a listed VM's deletion throws before any file
    // or record is touched.
    QStringList failingDeletions;
    // Every configuration the service asked for, in order, including requests that then failed
    // because updateFails was set.
    QList<VMConfiguration> updates;
    // Each deletion attempt as (name, permanently). It is appended before the failure check, so
    // attempts that throw are counted too.
    QList<std::pair<QString, bool>> deletions;

    // The service walks VMs in the order this returns; reapTakesExpiredStoppedSandboxes builds its
    // expected list from the same call so the reaped order can be compared exactly.
    QList<std::shared_ptr<VMRecord>> vms() const override { return m_store.sync(); }

    // Goes straight to the real clone service, so its refusals (such as for a running source in
    // cloneFailureIsPassedOn) reach the sandbox service unchanged.
    Task<std::shared_ptr<VMRecord>> cloneVM(std::shared_ptr<VMRecord> vm, QString newName) override
    {
        return m_clones.cloneVM(std::move(vm), std::move(newName));
    }

    // Only the network part of the requested configuration is applied; every other field of
    // VMConfiguration is ignored by this host.
    Task<void> updateVMConfiguration(std::shared_ptr<VMRecord> vm, VMConfiguration configuration) override
    {
        updates.append(configuration);
        if (updateFails)
            throw HalvaneError::invalidConfiguration(QStringLiteral("Shut down the VM before changing its configuration."));
        // Read, change and write back the bundle's own config file, so
        // isolatedSandboxChangesOnlyTheNetwork can read the isolated mode back from disk.
        const VMBundle bundle(vm->vmPath());
        HalvaneVMConfig config = bundle.readConfig();
        config.network = configuration.network;
        config.write(bundle.filePath(VMBundle::configFileName));
        co_return;
    }

    // Deletes the bundle's files first and the record second, so a VM whose files could not be
    // moved to the Trash stays listed and can be tried again.
    Task<void> deleteVM(std::shared_ptr<VMRecord> vm, bool permanently) override
    {
        deletions.append({vm->name(), permanently});
        if (failingDeletions.contains(vm->name()))
            throw HalvaneError::vmDeleteFailed(QStringLiteral("the bundle is in use"));
        // A permanent deletion removes the folder outright; otherwise QFile::moveToTrash uses the
        // freedesktop Trash under XDG_DATA_HOME, which init points inside the test folder.
        if (permanently)
            QDir(vm->vmPath()).removeRecursively();
        else if (!QFile::moveToTrash(vm->vmPath()))
            throw HalvaneError::vmDeleteFailed(QStringLiteral("could not move to the Trash"));
        // The record is removed and saved only after the files are gone, then the store is synced
        // so later vms() calls no longer list the VM.
        m_context.remove(vm);
        m_context.save();
        (void)m_store.sync();
        co_return;
    }

private:
    VMCloneService &m_clones;
    VMRecordStore &m_store;
    ModelContext &m_context;
};

// Signed difference in whole seconds: positive when to is later than from, negative for an expiry
// already in the past.
qint64 seconds(const QDateTime &from, const QDateTime &to)
{
    return from.secsTo(to);
}

} // namespace

class TestEphemeralSandbox : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_folder;
    // Everything below is rebuilt by init for each test function, so no state carries from one
    // test to the next.
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<SettingsService> m_settings;
    std::unique_ptr<ModelContainer> m_container;
    std::unique_ptr<VMRecordStore> m_store;
    std::unique_ptr<VMOperationGate> m_gate;
    std::unique_ptr<LongOperationRegistry> m_operations;
    // Starts at SandboxNow and moves only when a test calls advance, so every timestamp the tests
    // compare is exact.
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<VMCloneService> m_clones;
    std::unique_ptr<SandboxHost> m_host;
    std::unique_ptr<EphemeralSandboxService> m_service;

    // Also set as the settings' storage path in init; cloneRemovedWhenIsolationFails checks this
    // folder's listing after a failed create.
    QString storage() const { return m_folder->filePath(QStringLiteral("VMs")); }
    // The files folder of the freedesktop Trash below XDG_DATA_HOME, where a non-permanent
    // deletion puts a VM folder under its own name.
    QString trash() const { return m_folder->filePath(QStringLiteral("data/Trash/files")); }
    ModelContext &context() { return m_container->mainContext(); }

    // Builds a real engine bundle at storage()/name and saves a matching record, so the context
    // has no unsaved changes afterwards. The ephemeral marker file is not written here; tests that
    // need it write it themselves.
    std::shared_ptr<VMRecord> addVM(const QString &name, VMStatus status = VMStatus::stopped,
                                    std::optional<EphemeralInfo> ephemeral = std::nullopt)
    {
        const QString path = QDir(storage()).filePath(name);
        test::makeEngineBundle(path, test::engineLinuxConfig());
        auto record = std::make_shared<VMRecord>(QUuid::createUuid(), name, VMOSType::linux, std::nullopt,
                                                 BackendMode::native, path, 1024 * 1024, 2048, 2, status,
                                                 std::nullopt, QList<SharedFolder>{}, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt);
        // Ephemeral info lives on the record only; markerIn stays empty until the service or the
        // test writes the marker into the bundle.
        record->setEphemeral(ephemeral);
        context().insert(record);
        context().save();
        return record;
    }

    // createdAt is one day before SandboxNow and the source id is random, so only the expiry
    // differs between the sandboxes a test builds.
    static EphemeralInfo expiringAt(const QDateTime &expiresAt)
    {
        return EphemeralInfo{SandboxNow.addDays(-1), expiresAt, QUuid::createUuid()};
    }

    // Reads the ephemeral marker back from the bundle, or nullopt when there is none; comparing it
    // to the record's info checks that the service keeps the two in step.
    std::optional<EphemeralInfo> markerIn(const VMRecord &vm) const
    {
        const QString path = VMBundle(vm.vmPath()).filePath(VMBundle::ephemeralMarkerFileName);
        if (!QFile::exists(path))
            return std::nullopt;
        return EphemeralInfo::fromJson(parseJson(files::read(path)));
    }

private Q_SLOTS:
    // Runs once before all test functions, so every name stamp in the file is computed in the same
    // time zone.
    void initTestCase()
    {
        // Local time differs from UTC by a fraction of an hour, so a stamp in UTC shows.
        qputenv("TZ", "Asia/Kolkata");
        ::tzset();
    }

    // Runs before each test function and rebuilds every fixture from scratch.
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        QDir().mkpath(storage());
        // The freedesktop Trash of this test's own home.
        qputenv("HOME", m_folder->path().toUtf8());
        // The data folder must exist before XDG_DATA_HOME points at it, so the Trash lands at
        // data/Trash, which is exactly the folder trash() names.
        QDir().mkpath(m_folder->filePath(QStringLiteral("data")));
        qputenv("XDG_DATA_HOME", m_folder->filePath(QStringLiteral("data")).toUtf8());
        m_defaults = std::make_unique<UserDefaults>(m_folder->filePath(QStringLiteral("defaults.json")));
        m_settings = std::make_unique<SettingsService>(*m_defaults);
        m_settings->setStoragePath(storage());
        // The record store file lives in the temporary folder and disappears along with it in
        // cleanup.
        m_container = ModelContainer::open(m_folder->filePath(QStringLiteral("Halvane.store")));
        m_store = std::make_unique<VMRecordStore>(&context());
        m_gate = std::make_unique<VMOperationGate>();
        m_operations = std::make_unique<LongOperationRegistry>();
        m_clock = std::make_unique<ManualClock>(SandboxNow);
        // The clone service and the sandbox service share the same ManualClock, so the clone's
        // times and the sandbox's createdAt come from one source.
        m_clones = std::make_unique<VMCloneService>(*m_store, *m_settings, VMCloneService::ImageToolLocator{},
                                                    Logger(QStringLiteral("VMService")), m_gate.get(),
                                                    m_operations.get(), *m_clock);
        m_host = std::make_unique<SandboxHost>(*m_clones, *m_store, context());
        m_service = std::make_unique<EphemeralSandboxService>(*m_host, *m_clock);
    }

    // Releases the service first because it refers to the host and the clock, then the host and
    // clone service before the store and container they use, and the folder last so its files go
    // only after nothing else needs them.
    void cleanup()
    {
        m_service.reset();
        m_host.reset();
        m_clones.reset();
        m_store.reset();
        m_container.reset();
        m_settings.reset();
        m_defaults.reset();
        m_folder.reset();
    }

    // --- Names ----------------------------------------------------------------------------------

    void nameOfAFreeCandidate()
    {
        // Counts calls of the draw function; the first two draws give suffixes 0001 and 0002, and
        // both of those names are taken.
        int draws = 0;
        const QStringList taken{QStringLiteral("Web-sandbox-261214-153000-0001"),
                                QStringLiteral("Web-sandbox-261214-153000-0002")};
        // Candidates are base-sandbox-yyMMdd-HHmmss-xxxx, with local time and four lowercase hex
        // digits of the draw. Draw 1 gives 0001 (taken) and draw 2 gives 0002 (taken). Draw 3
        // returns 0xbeef, which is free, so the search stops after three draws.
        const QString name = EphemeralSandboxService::makeSandboxName(
            QStringLiteral("Web"), SandboxNow, [&](const QString &candidate) { return taken.contains(candidate); },
            [&draws] { return quint16(++draws == 3 ? 0xbeef : draws); });
        QCOMPARE(name, QStringLiteral("Web-sandbox-261214-153000-beef"));
        QCOMPARE(draws, 3);
        // The predicate is exact: another letter case is a different name.
        QCOMPARE(EphemeralSandboxService::makeSandboxName(
                     QStringLiteral("Web"), SandboxNow,
                     [](const QString &candidate) { return candidate == QStringLiteral("web-sandbox-261214-153000-0001"); },
                     [] { return quint16(1); }),
                 QStringLiteral("Web-sandbox-261214-153000-0001"));
    }

    void collisionFallbackAfterEightDraws()
    {
        // No draw function is passed here, and the predicate calls every candidate taken.
        int asked = 0;
        const QString name = EphemeralSandboxService::makeSandboxName(
            QStringLiteral("Web"), SandboxNow, [&asked](const QString &) { return ++asked > 0; });
        // After eight taken candidates the predicate is not asked again. The name falls back to
        // eight uppercase hex digits, which the regular expression below requires.
        QCOMPARE(asked, 8);
        QVERIFY2(QRegularExpression(QStringLiteral("^Web-sandbox-261214-153000-[0-9A-F]{8}$")).match(name).hasMatch(),
                 qPrintable(name));
    }

    void longNamesAreShortenedToFit_data()
    {
        // allTaken makes every four-digit candidate taken, so the name ends in the eight-digit
        // fallback suffix instead.
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("allTaken");
        // 200 ASCII bytes already fill the 200-byte limit, so the base itself must be cut to make
        // room for the suffix.
        QTest::newRow("200 ASCII bytes") << QString(200, u'a') << false;
        // 100 letters of two UTF-8 bytes each are again 200 bytes, so the cut has to fall between
        // whole two-byte letters.
        QTest::newRow("100 two-byte letters") << QString(100, QChar(0xe9)) << false;
        // 50 four-byte UTF-8 sequences, each a surrogate pair in UTF-16, so a cut must never split
        // a pair.
        QTest::newRow("50 emoji, fallback") << QString::fromUtf8(QByteArray("\xf0\x9f\x90\xb1").repeated(50)) << true;
        // 3 bytes plus the 31-byte fallback suffix fits easily, so the base stays whole.
        QTest::newRow("short stays") << QStringLiteral("Web") << true;
    }

    void longNamesAreShortenedToFit()
    {
        QFETCH(QString, base);
        QFETCH(bool, allTaken);
        // Validates the input first, so a failure below is about the generated name rather than a
        // bad base.
        VMNameRules::validate(base);
        const QString name = EphemeralSandboxService::makeSandboxName(
            base, SandboxNow, [allTaken](const QString &) { return allTaken; }, [] { return quint16(0x1234); });
        QVERIFY(name.toUtf8().size() <= 200);
        VMNameRules::validate(name);
        // Whole characters: the UTF-16 text survives a round trip through UTF-8.
        QCOMPARE(QString::fromUtf8(name.toUtf8()), name);
        const QString kept = name.left(name.indexOf(QStringLiteral("-sandbox-")));
        QVERIFY(base.startsWith(kept));
        // The suffix -sandbox-yyMMdd-HHmmss-xxxx is 9 + 13 + 1 + 4 = 27 bytes, and 31 bytes with
        // the eight-digit fallback.
        const qsizetype suffixBytes = allTaken ? 31 : 27;
        // The base is kept whole exactly when it fits with the suffix. For example, Web needs 3 +
        // 31 = 34 bytes and stays, while 200 a's need 227 bytes and are cut.
        QCOMPARE(kept.size() == base.size(), base.toUtf8().size() + suffixBytes <= 200);
    }

    // --- Creating ---------------------------------------------------------------------------------

    void lifetimeIsClamped_data()
    {
        // The requested lifetime is clamped to between 60 seconds and 7 days (604,800 s). NaN and
        // anything at or below 60 give 60, and infinity gives the ceiling.
        QTest::addColumn<double>("ttl");
        QTest::addColumn<qint64>("lifetime");
        QTest::newRow("0") << 0.0 << qint64(60);
        QTest::newRow("negative") << -5.0 << qint64(60);
        QTest::newRow("exactly 60") << 60.0 << qint64(60);
        QTest::newRow("61") << 61.0 << qint64(61);
        QTest::newRow("one day") << 86400.0 << qint64(86400);
        QTest::newRow("exactly 7 days") << 604800.0 << qint64(604800);
        QTest::newRow("10 days") << 864000.0 << qint64(604800);
        QTest::newRow("not a number") << std::nan("") << qint64(60);
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << qint64(604800);
    }

    // Creates a sandbox without isolation for each row and checks the lifetime along with
    // everything else a new sandbox carries.
    void lifetimeIsClamped()
    {
        QFETCH(double, ttl);
        QFETCH(qint64, lifetime);
        auto source = addVM(QStringLiteral("Web"));
        LogCapture log;
        // The third argument asks for network isolation; false here, so the host must receive no
        // configuration update.
        auto sandbox = test::runTask(m_service->createSandbox(source, ttl, false, &context()));
        QVERIFY(sandbox->ephemeral());
        const EphemeralInfo info = *sandbox->ephemeral();
        // createdAt is the clock's time, so the expiry differs from it by exactly the clamped
        // lifetime.
        QCOMPARE(info.createdAt, SandboxNow);
        QCOMPARE(seconds(info.createdAt, info.expiresAt), lifetime);
        QCOMPARE(info.sourceVMID, std::optional<QUuid>(source->id()));
        // A new sandbox has the automatic snapshot before agent start turned off explicitly,
        // rather than left unset.
        QCOMPARE(sandbox->autoSnapshotBeforeAgentStart(), std::optional<bool>(false));
        // The marker in the bundle holds the same info as the record.
        QCOMPARE(markerIn(*sandbox), std::optional<EphemeralInfo>(info));
        // No unsaved changes remain, so the service saved the context itself.
        QVERIFY(!context().hasChanges());
        QVERIFY(m_host->updates.isEmpty());
        // Four lowercase hex digits, with the local-time stamp from the shared clock.
        QVERIFY(QRegularExpression(QStringLiteral("^Web-sandbox-261214-153000-[0-9a-f]{4}$"))
                    .match(sandbox->name())
                    .hasMatch());
        QVERIFY(log.contains(QStringLiteral("Created sandbox %1 from Web").arg(sandbox->name()),
                             EphemeralSandboxService::LogCategory));
    }

    // With isolation requested, the service sends one configuration update whose only field is the
    // network.
    void isolatedSandboxChangesOnlyTheNetwork()
    {
        auto source = addVM(QStringLiteral("Web"));
        auto sandbox = test::runTask(m_service->createSandbox(source, 3600, true, &context()));
        VMConfiguration expected;
        expected.network = NetworkConfig{NetworkConfig::Mode::isolated, std::nullopt};
        QCOMPARE(m_host->updates.size(), 1);
        QVERIFY(m_host->updates[0].network == expected.network);
        // Every other optional field is left empty, so applying the update cannot change CPU,
        // memory, disk, port forwards or shared folders.
        QVERIFY(!m_host->updates[0].cpuCount && !m_host->updates[0].memoryMB && !m_host->updates[0].diskSizeGB
                && !m_host->updates[0].portForwards && !m_host->updates[0].sharedFolders);
        // The host wrote the change into the clone's bundle, so the isolated mode can be read back
        // from its config file.
        QCOMPARE(VMBundle(sandbox->vmPath()).readConfig().network, expected.network);
    }

    // When isolation fails, the clone must be removed for good and the original error must reach
    // the caller.
    void cloneRemovedWhenIsolationFails()
    {
        auto source = addVM(QStringLiteral("Web"));
        // The update is still recorded, but then throws the shut-down error that the catch block
        // below checks.
        m_host->updateFails = true;
        try {
            test::runTask(m_service->createSandbox(source, 3600, true, &context()));
            QFAIL("the sandbox was made");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::invalidConfiguration);
            QVERIFY(error.description().contains(QStringLiteral("Shut down the VM before changing its configuration.")));
        }
        // One deletion, and it is permanent, so a half-made sandbox never goes to the Trash.
        QCOMPARE(m_host->deletions.size(), 1);
        QCOMPARE(m_host->deletions[0].second, true);
        // Hidden entries are counted too, so no leftover clone file can go unnoticed; only the
        // source folder may remain.
        QCOMPARE(QDir(storage()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QStringLiteral("Web")});
        QCOMPARE(context().vmRecords().size(), 1);
        // The Trash folder may never have been created; either way it holds nothing.
        QVERIFY(!QDir(trash()).exists() || QDir(trash()).isEmpty());
    }

    // A running source makes the real clone service throw. The error passes through before any
    // isolation update, and no record is added.
    void cloneFailureIsPassedOn()
    {
        auto source = addVM(QStringLiteral("Web"), VMStatus::running);
        QVERIFY_THROWS_EXCEPTION(HalvaneError, test::runTask(m_service->createSandbox(source, 3600, true, &context())));
        QVERIFY(m_host->updates.isEmpty());
        QCOMPARE(context().vmRecords().size(), 1);
    }

    // --- Keeping and extending ----------------------------------------------------------------

    void keepTurnsASandboxIntoARegularVM()
    {
        // A sandbox expiring a minute from SandboxNow, with its automatic snapshot turned off.
        auto sandbox = addVM(QStringLiteral("Box"), VMStatus::stopped, expiringAt(SandboxNow.addSecs(60)));
        sandbox->setAutoSnapshotBeforeAgentStart(false);
        // The marker is written by hand so that its removal by keep can be observed.
        VMBundle(sandbox->vmPath()).writeEphemeralMarker(*sandbox->ephemeral());
        context().save();
        // Moving the clock 5 seconds shows that keep stamps updatedAt with the clock's current
        // time.
        m_clock->advance(std::chrono::seconds(5));
        LogCapture log;
        m_service->keep(*sandbox, &context());
        QCOMPARE(sandbox->ephemeral(), std::nullopt);
        QCOMPARE(sandbox->updatedAt(), SandboxNow.addSecs(5));
        // Keeping clears only the ephemeral state; the snapshot setting stays false rather than
        // being reset.
        QCOMPARE(sandbox->autoSnapshotBeforeAgentStart(), std::optional<bool>(false));
        QCOMPARE(markerIn(*sandbox), std::nullopt);
        QVERIFY(!context().hasChanges());
        QVERIFY(log.contains(QStringLiteral("Kept sandbox Box as a regular VM"), EphemeralSandboxService::LogCategory));
    }

    // keep and extend change nothing on a VM that has no ephemeral info: no timestamp, no marker,
    // and no saved change.
    void regularVMsAreLeftAlone()
    {
        auto vm = addVM(QStringLiteral("Plain"));
        const QDateTime updated = vm->updatedAt();
        // The clock advances so that any stamping by keep or extend would show up as a changed
        // updatedAt.
        m_clock->advance(std::chrono::seconds(5));
        m_service->keep(*vm, &context());
        m_service->extend(*vm, 86400, SandboxNow, &context());
        QCOMPARE(vm->updatedAt(), updated);
        QCOMPARE(vm->ephemeral(), std::nullopt);
        QCOMPARE(markerIn(*vm), std::nullopt);
    }

    // The new expiry is the later of now and the old expiry, plus by, capped at now + 604,800 s.
    // For example, 3600 + 86,400 = 90,000; an expired one counts from now, so 0 + 60 = 60; 600,000
    // + 86,400 is capped to 604,800. Negative values move the expiry earlier (3600 − 7200 =
    // −3600), and NaN leaves it as it was.
    void extendMovesTheExpiry_data()
    {
        QTest::addColumn<qint64>("expiresIn"); // from now, before extending
        QTest::addColumn<double>("by");
        QTest::addColumn<qint64>("expected"); // from now
        QTest::newRow("still running") << qint64(3600) << 86400.0 << qint64(90000);
        QTest::newRow("already expired counts from now") << qint64(-3600) << 60.0 << qint64(60);
        QTest::newRow("30 days hit the ceiling") << qint64(3600) << 2592000.0 << qint64(604800);
        QTest::newRow("ceiling from an expiry near it") << qint64(600000) << 86400.0 << qint64(604800);
        QTest::newRow("negative moves earlier") << qint64(3600) << -7200.0 << qint64(-3600);
        QTest::newRow("negative on an expired one") << qint64(-3600) << -60.0 << qint64(-60);
        QTest::newRow("not a number changes nothing") << qint64(3600) << std::nan("") << qint64(3600);
    }

    // The marker is not written beforehand, so the check below also shows that extend writes it.
    void extendMovesTheExpiry()
    {
        QFETCH(qint64, expiresIn);
        QFETCH(double, by);
        QFETCH(qint64, expected);
        const EphemeralInfo before = expiringAt(SandboxNow.addSecs(expiresIn));
        auto sandbox = addVM(QStringLiteral("Box"), VMStatus::stopped, before);
        // The fourth argument is the time the start-from-now rule and the ceiling are measured
        // from, not the clock.
        m_service->extend(*sandbox, by, SandboxNow, &context());
        const EphemeralInfo after = *sandbox->ephemeral();
        QCOMPARE(seconds(SandboxNow, after.expiresAt), expected);
        // Only the expiry moves; createdAt and the source id stay as they were.
        QCOMPARE(after.createdAt, before.createdAt);
        QCOMPARE(after.sourceVMID, before.sourceVMID);
        QCOMPARE(markerIn(*sandbox), std::optional<EphemeralInfo>(after));
        QVERIFY(!context().hasChanges());
    }

    // --- Reaping ------------------------------------------------------------------------------------

    void reapTakesExpiredStoppedSandboxes()
    {
        // One second overdue, shared by sandboxes in several states to show that status decides
        // what is reaped.
        const EphemeralInfo expired = expiringAt(SandboxNow.addSecs(-1));
        addVM(QStringLiteral("Expired stopped"), VMStatus::stopped, expired);
        auto running = addVM(QStringLiteral("Expired running"), VMStatus::running, expired);
        addVM(QStringLiteral("Expired paused"), VMStatus::paused, expired);
        addVM(QStringLiteral("Expired starting"), VMStatus::starting, expired);
        addVM(QStringLiteral("Expired error"), VMStatus::error, expired);
        // An expiry equal to now counts as expired.
        addVM(QStringLiteral("Due exactly now"), VMStatus::stopped, expiringAt(SandboxNow));
        addVM(QStringLiteral("Not yet"), VMStatus::stopped, expiringAt(SandboxNow.addSecs(1)));
        addVM(QStringLiteral("Regular"), VMStatus::stopped);
        // Expired and stopped, but its deletion is scripted to fail: it is logged, left out of the
        // result, and the others still go.
        addVM(QStringLiteral("Stuck"), VMStatus::stopped, expired);
        m_host->failingDeletions = {QStringLiteral("Stuck")};
        // Captured before reaping, because each deletion removes a VM from the host's list.
        const QStringList order = [&] {
            QStringList names;
            for (const auto &vm : m_host->vms())
                names << vm->name();
            return names;
        }();

        LogCapture log;
        const QStringList reaped = test::runTask(m_service->reap(SandboxNow, &context()));
        QStringList expected;
        // Only stopped and error sandboxes that are due are reaped; running, paused and starting
        // ones are skipped, as are the not-yet-due and regular VMs.
        for (const QString &name : order) {
            if (QStringList{"Expired stopped", "Expired error", "Due exactly now"}.contains(name))
                expected << name;
        }
        QCOMPARE(reaped, expected);
        // Non-permanent deletion moves each folder to the Trash under its own name. Both lists are
        // sorted so the Trash's listing order does not matter.
        QStringList inTrash = QDir(trash()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        inTrash.sort();
        QStringList sorted = expected;
        sorted.sort();
        QCOMPARE(inTrash, sorted);
        // Every attempt, the failed one included, asked for the Trash rather than permanent
        // removal.
        for (const auto &[name, permanently] : m_host->deletions)
            QVERIFY(!permanently);
        QVERIFY(log.contains(QStringLiteral("Failed to reap sandbox Stuck: ")
                                 + HalvaneError::vmDeleteFailed(QStringLiteral("the bundle is in use")).description(),
                             EphemeralSandboxService::LogCategory));
        // The count covers only successful deletions: three, not four.
        QVERIFY(log.contains(QStringLiteral("Reaped 3 expired sandbox(es)"), EphemeralSandboxService::LogCategory));

        // Once it has stopped, the running one goes on the next pass; the failed one is tried again.
        running->setStatus(VMStatus::stopped);
        context().save();
        m_host->failingDeletions.clear();
        // Half an hour later the stopped one, the retried Stuck one and Not yet (due one second
        // after SandboxNow) are all taken. The exact set shows paused and starting ones are still
        // skipped; compared as a set because this pass's order is not checked.
        const QStringList second = test::runTask(m_service->reap(SandboxNow.addSecs(1800), &context()));
        QCOMPARE(QSet<QString>(second.begin(), second.end()),
                 (QSet<QString>{QStringLiteral("Expired running"), QStringLiteral("Stuck"), QStringLiteral("Not yet")}));
    }

    // When nothing is due, reap returns an empty list, writes no log line in its category and asks
    // the host to delete nothing.
    void reapWithNothingExpiredIsQuiet()
    {
        addVM(QStringLiteral("Not yet"), VMStatus::stopped, expiringAt(SandboxNow.addSecs(60)));
        LogCapture log;
        QCOMPARE(test::runTask(m_service->reap(SandboxNow, &context())), QStringList());
        QVERIFY(log.messages(EphemeralSandboxService::LogCategory).isEmpty());
        QVERIFY(m_host->deletions.isEmpty());
    }
};

HALVANE_TEST_MAIN(TestEphemeralSandbox)
#include "tst_ephemeralsandbox.moc"
