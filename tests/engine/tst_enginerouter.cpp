/*
 * Tests that EngineRouter sends each VM operation to the engine that launched or first reported
 * the VM. Two FakeEngine instances named "vz" and "qemu" share a ManualClock, and each test slot
 * gets a fresh directory, clock, engines and router from init(). Because every fake logs its calls
 * as text, a test can check both what the router answered and which engine it asked, in what
 * order. Launches and shutdowns that take time are finished by advancing the clock in steps with
 * finishOnClock, so a test can inspect routes while a launch is still suspended. The operations()
 * table turns each forwarding call into a string, so data-driven rows compare answers per
 * operation.
 */
#include "core/async/Clock.h"
#include "engine/EngineRouter.h"
#include "engine/qemu/QEMUEngine.h"
#include "support/UnavailableQEMUEngine.h"
#include "models/HalvaneError.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <map>

using namespace halvane;
using namespace std::chrono_literals;
using Kind = HalvaneError::Kind;

namespace {

// An engine that records every call ("<operation> <first 8 characters of the id>") and
// answers from what the test set. A launch takes `launchTime` on the test's clock, so a test
// can ask questions while it is in progress.
class FakeEngine final : public VMEngineProtocol
{
public:
    // Holds the clock by reference, so the clock must outlive the engine; cleanup() resets the
    // engines before the clock for this reason.
    FakeEngine(QString name, Clock &clock) : name(std::move(name)), m_clock(clock) {}

    QString name;
    QStringList calls;
    std::map<QUuid, VMStatus> statuses;      // VMs this engine knows
    std::map<QUuid, VMStopReason> reasons;
    std::map<QUuid, QString> macAddresses;
    // Appended to by a successful launch and emptied by shutdownAll; runningVMIDs and
    // hasRunningVMs answer from it.
    QList<QUuid> running;
    // When set, launch throws this after its sleep, once the VM has been removed from `statuses`.
    std::optional<HalvaneError> launchFailure;
    Milliseconds launchTime{0};
    Milliseconds shutdownTime{0};
    // The answer canSaveStateNow gives for every operating system.
    bool savesState = true;

    // The first 8 characters of the UUID without braces, e.g. "1b4e28ba" for
    // 1b4e28ba-2fa1-11d2-883f-0016d3cca427; enough to tell two test VMs apart in `calls`.
    static QString shortID(const QUuid &id) { return id.toString(QUuid::WithoutBraces).left(8); }
    void record(const QString &operation, const QUuid &id)
    {
        calls << operation + QLatin1Char(' ') + shortID(id);
    }

    // The status is `starting` during the sleep and `running` after it, so a router question asked
    // mid-launch reaches this engine and sees `starting`.
    Task<void> launch(QUuid id, VMBundle, VMAttachments) override
    {
        record(QStringLiteral("launch"), id);
        statuses[id] = VMStatus::starting;
        // Suspends here until the test advances the clock by `launchTime`.
        co_await m_clock.sleep(launchTime);
        if (launchFailure) {
            // Removed before throwing, so after a failed launch this engine no longer knows the VM
            // and a later lookup finds nothing here.
            statuses.erase(id);
            throw *launchFailure;
        }
        statuses[id] = VMStatus::running;
        running.append(id);
    }
    Task<void> stop(QUuid id, bool force) override
    {
        record(force ? QStringLiteral("stop force") : QStringLiteral("stop"), id);
        co_return;
    }
    Task<void> requestShutdown(QUuid id) override
    {
        record(QStringLiteral("requestShutdown"), id);
        co_return;
    }
    Task<void> pause(QUuid id) override
    {
        record(QStringLiteral("pause"), id);
        co_return;
    }
    Task<void> resume(QUuid id) override
    {
        record(QStringLiteral("resume"), id);
        co_return;
    }
    Task<void> saveState(QUuid id, QString) override
    {
        record(QStringLiteral("saveState"), id);
        co_return;
    }
    bool canSaveStateNow(VMOSType os) override
    {
        // Logged with the operating system rather than an id, because this question is asked per
        // guest system, e.g. "canSaveStateNow windows".
        calls << QStringLiteral("canSaveStateNow ") + rawValue(os);
        return savesState;
    }
    bool isRunningWithCloudInitSeed(const QUuid &id) override
    {
        record(QStringLiteral("isRunningWithCloudInitSeed"), id);
        // Answers true for any id, so a routed call on a launched VM yields "true" while an
        // unknown VM yields the router's own "false".
        return true;
    }
    bool isRunningWithInstallerImage(const QUuid &id) override
    {
        record(QStringLiteral("isRunningWithInstallerImage"), id);
        return true;
    }
    Task<void> attachSystemDiskOverlay(QUuid id, QString, QString,
                                       std::optional<ParentRewrite>) override
    {
        record(QStringLiteral("attachSystemDiskOverlay"), id);
        co_return;
    }
    std::optional<VMStatus> status(const QUuid &id) override
    {
        record(QStringLiteral("status"), id);
        const auto it = statuses.find(id);
        return it == statuses.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<AsyncStream<VMStatus>> statusUpdates(const QUuid &id) override
    {
        record(QStringLiteral("statusUpdates"), id);
        auto [stream, continuation] = AsyncStream<VMStatus>::make();
        continuation.yield(VMStatus::running);
        return std::move(stream);
    }
    std::optional<VMStopReason> stopReason(const QUuid &id) override
    {
        record(QStringLiteral("stopReason"), id);
        const auto it = reasons.find(id);
        return it == reasons.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<QString> macAddress(const QUuid &id) override
    {
        record(QStringLiteral("macAddress"), id);
        const auto it = macAddresses.find(id);
        return it == macAddresses.end() ? std::nullopt : std::optional(it->second);
    }
    Task<std::unique_ptr<GuestAgentChannel>> connectToGuestAgent(QUuid id) override
    {
        record(QStringLiteral("connectToGuestAgent"), id);
        // The error carries the engine's name, so the expected error text shows which engine was
        // reached; the co_return only makes this function a coroutine.
        throw HalvaneError::guestAgentNotEnabled(name);
        co_return nullptr;
    }
    std::optional<QString> agentReportedAddress(const QUuid &id) override
    {
        record(QStringLiteral("agentReportedAddress"), id);
        // Answers with the engine's name, so the routed answer identifies the engine that gave it.
        return name;
    }
    Task<void> refreshAgentReportedAddress(QUuid id) override
    {
        record(QStringLiteral("refreshAgentReportedAddress"), id);
        co_return;
    }
    std::optional<GuestDisplayHandle> displayHandle(const QUuid &id) override
    {
        record(QStringLiteral("displayHandle"), id);
        GuestDisplayHandle handle;
        // Named after the engine for the same reason as agentReportedAddress.
        handle.name = name;
        return handle;
    }
    QList<QUuid> runningVMIDs() override
    {
        calls << QStringLiteral("runningVMIDs");
        return running;
    }
    bool hasRunningVMs() override
    {
        calls << QStringLiteral("hasRunningVMs");
        return !running.isEmpty();
    }
    Task<void> shutdownAll(double timeoutSeconds) override
    {
        // arg() formats a timeout of 30.0 as "30", which is the text the shutdown test expects.
        calls << QStringLiteral("shutdownAll %1").arg(timeoutSeconds);
        // Sleeping lets a test see both engines begin shutting down before either has finished.
        co_await m_clock.sleep(shutdownTime);
        calls << QStringLiteral("shutdownAll done");
        // Cleared only after the sleep, so the VMs count as running until the shutdown ends.
        running.clear();
    }

private:
    Clock &m_clock;
};

// Every forwarding operation, run through the router; gives what it answered ("ok",
// "absent", a value) or the error's kind.
using RoutedOperation = std::function<QString(EngineRouter &, const QUuid &)>;

// Runs the task to completion and discards any value; a HalvaneError becomes "error " plus its
// description, and any other exception escapes and fails the test.
template<typename T>
QString outcome(Task<T> &&task)
{
    try {
        (void)test::runTask(task);
        return QStringLiteral("ok");
    } catch (const HalvaneError &error) {
        return QStringLiteral("error ") + error.errorDescription();
    }
}

QString optionalText(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("absent");
}

// Built once on first use; its keys are the "operation" column values of the data tables, and at()
// throws for a name that is missing.
const std::map<QString, RoutedOperation> &operations()
{
    static const std::map<QString, RoutedOperation> table = {
        {QStringLiteral("stop"), [](EngineRouter &r, const QUuid &id) { return outcome(r.stop(id, true)); }},
        {QStringLiteral("requestShutdown"),
         [](EngineRouter &r, const QUuid &id) { return outcome(r.requestShutdown(id)); }},
        {QStringLiteral("pause"), [](EngineRouter &r, const QUuid &id) { return outcome(r.pause(id)); }},
        {QStringLiteral("resume"), [](EngineRouter &r, const QUuid &id) { return outcome(r.resume(id)); }},
        {QStringLiteral("saveState"),
         [](EngineRouter &r, const QUuid &id) { return outcome(r.saveState(id, QStringLiteral("/tmp/s"))); }},
        {QStringLiteral("attachSystemDiskOverlay"),
         [](EngineRouter &r, const QUuid &id) {
             // The placeholder paths and default ParentRewrite are ignored by FakeEngine; only the
             // routing is under test.
             return outcome(r.attachSystemDiskOverlay(id, QStringLiteral("o"), QStringLiteral("m"),
                                                      ParentRewrite{}));
         }},
        {QStringLiteral("connectToGuestAgent"),
         [](EngineRouter &r, const QUuid &id) { return outcome(r.connectToGuestAgent(id)); }},
        {QStringLiteral("refreshAgentReportedAddress"),
         [](EngineRouter &r, const QUuid &id) { return outcome(r.refreshAgentReportedAddress(id)); }},
        {QStringLiteral("isRunningWithCloudInitSeed"),
         [](EngineRouter &r, const QUuid &id) { return QVariant(r.isRunningWithCloudInitSeed(id)).toString(); }},
        {QStringLiteral("isRunningWithInstallerImage"),
         [](EngineRouter &r, const QUuid &id) { return QVariant(r.isRunningWithInstallerImage(id)).toString(); }},
        {QStringLiteral("status"),
         [](EngineRouter &r, const QUuid &id) {
             const auto status = r.status(id);
             // rawValue gives the status's text form, e.g. "running", which the data rows compare.
             return status ? rawValue(*status) : QStringLiteral("absent");
         }},
        {QStringLiteral("statusUpdates"),
         [](EngineRouter &r, const QUuid &id) {
             // Only whether a stream came back is compared, not its contents.
             return r.statusUpdates(id) ? QStringLiteral("stream") : QStringLiteral("absent");
         }},
        {QStringLiteral("agentReportedAddress"),
         [](EngineRouter &r, const QUuid &id) { return optionalText(r.agentReportedAddress(id)); }},
        {QStringLiteral("displayHandle"),
         [](EngineRouter &r, const QUuid &id) {
             const auto handle = r.displayHandle(id);
             // The handle's name is the name of the engine that made it.
             return handle ? handle->name : QStringLiteral("absent");
         }},
    };
    return table;
}

} // namespace

class TestEngineRouter : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<FakeEngine> m_vz;
    std::unique_ptr<FakeEngine> m_qemu;
    // Holds raw pointers to both engines, so cleanup() resets it before resetting the engines.
    std::unique_ptr<EngineRouter> m_router;

    // A bundle whose "config.json" names the guest system.
    VMBundle bundle(VMOSType os)
    {
        // Each bundle gets its own directory named by a new UUID, so several bundles in one test
        // never share a config file.
        const QString path = m_dir->filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
        QDir().mkpath(path);
        HalvaneVMConfig config;
        config.os = os;
        config.cpuCount = 2;
        // 4ull << 30 is 4 GiB and 64ull << 30 is 64 GiB; the values only need to make a writable
        // config.
        config.memoryBytes = 4ull << 30;
        config.diskSizeBytes = 64ull << 30;
        config.macAddress = QStringLiteral("52:54:00:12:34:56");
        // Written where VMBundle looks for its configuration; the router reads the OS from here to
        // choose an engine.
        config.write(QDir(path).filePath(VMBundle::configFileName));
        return VMBundle(path);
    }

    // Launches through the router and lets the launch finish.
    QUuid launched(VMOSType os)
    {
        const QUuid id = QUuid::createUuid();
        Task<void> launch = m_router->launch(id, bundle(os), {});
        // result() rethrows a failed launch, so a helper launch that did not succeed stops the
        // test here.
        finishOnClock(launch);
        launch.result();
        // Clearing both logs leaves only the calls made by the rest of the test.
        m_vz->calls.clear();
        m_qemu->calls.clear();
        return id;
    }

    template<typename T>
    void finishOnClock(Task<T> &task, Milliseconds step = 100ms)
    {
        // At most 1000 steps of 100 ms, i.e. 100 s of clock time; a task still unfinished after
        // that is left to the caller's isDone() or result() check.
        for (int i = 0; i < 1000 && !task.isDone(); ++i) {
            m_clock->advance(step);
            // Lets coroutines woken by the clock run before the next check.
            test::drainEvents();
        }
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_clock = std::make_unique<ManualClock>();
        m_vz = std::make_unique<FakeEngine>(QStringLiteral("vz"), *m_clock);
        m_qemu = std::make_unique<FakeEngine>(QStringLiteral("qemu"), *m_clock);
        // vz is given first and qemu second; the lookup tests show engines being asked in that
        // order.
        m_router = std::make_unique<EngineRouter>(m_vz.get(), m_qemu.get());
    }
    void cleanup()
    {
        m_router.reset();
        m_qemu.reset();
        m_vz.reset();
        m_clock.reset();
        m_dir.reset();
    }

    // Linux and macOS guests go to the "vz" engine and Windows guests to "qemu".
    void launchRecordsTheRouteBeforeTheEngineReturns_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<QString>("engine");
        QTest::newRow("linux") << VMOSType::linux << QStringLiteral("vz");
        QTest::newRow("macOS") << VMOSType::macOS << QStringLiteral("vz");
        QTest::newRow("windows") << VMOSType::windows << QStringLiteral("qemu");
    }

    void launchRecordsTheRouteBeforeTheEngineReturns()
    {
        QFETCH(VMOSType, os);
        QFETCH(QString, engine);
        FakeEngine &chosen = engine == QLatin1String("vz") ? *m_vz : *m_qemu;
        FakeEngine &other = engine == QLatin1String("vz") ? *m_qemu : *m_vz;
        // A one-second launch keeps the launch suspended until the clock is advanced.
        chosen.launchTime = 1s;
        const QUuid id = QUuid::createUuid();

        Task<void> launch = m_router->launch(id, bundle(os), {});
        // Not done yet, because the clock has not moved past the engine's sleep.
        QVERIFY(!launch.isDone());
        // The route is already recorded while the engine is still launching.
        QCOMPARE(m_router->routes().value(id), &chosen);
        QCOMPARE(m_router->status(id), std::optional(VMStatus::starting));
        // The chosen engine received the launch and then the status question, with no lookup
        // through other engines first.
        QCOMPARE(chosen.calls, (QStringList{QStringLiteral("launch ") + FakeEngine::shortID(id),
                                            QStringLiteral("status ") + FakeEngine::shortID(id)}));
        // The other engine was never asked, not even for the status.
        QVERIFY(other.calls.isEmpty());

        finishOnClock(launch);
        QVERIFY(launch.isDone());
        launch.result();
        QCOMPARE(m_router->routes().value(id), &chosen);
        QCOMPARE(m_router->status(id), std::optional(VMStatus::running));
    }

    void failedLaunchLeavesNoRoute()
    {
        // The failure only comes after a one-second sleep, so the route can be seen to exist while
        // the launch is pending and to be gone once it fails.
        m_vz->launchFailure = HalvaneError::vmStartupFailed(QStringLiteral("no kernel"));
        m_vz->launchTime = 1s;
        const QUuid id = QUuid::createUuid();
        Task<void> launch = m_router->launch(id, bundle(VMOSType::linux), {});
        QCOMPARE(m_router->routes().value(id), m_vz.get());
        finishOnClock(launch);
        try {
            launch.result();
            QFAIL("the launch succeeded");
        } catch (const HalvaneError &error) {
            // The router passes the engine's error through unchanged.
            QCOMPARE(error, HalvaneError::vmStartupFailed(QStringLiteral("no kernel"))); // unchanged
        }
        QVERIFY(!m_router->routes().contains(id));

        // The next question goes through every engine in turn.
        m_vz->calls.clear();
        // With no route, status asks vz and then qemu; neither knows the VM, so the answer is
        // empty and each logs exactly one status call.
        QCOMPARE(m_router->status(id), std::nullopt);
        QCOMPARE(m_vz->calls, QStringList{QStringLiteral("status ") + FakeEngine::shortID(id)});
        QCOMPARE(m_qemu->calls, QStringList{QStringLiteral("status ") + FakeEngine::shortID(id)});
    }

    void unreadableConfigurationInvolvesNoEngine()
    {
        // One directory has no config.json; the other has one whose "os" value cannot be read as a
        // guest system.
        const QString empty = m_dir->filePath(QStringLiteral("empty"));
        QDir().mkpath(empty);
        QFile broken(m_dir->filePath(QStringLiteral("broken/config.json")));
        QDir().mkpath(m_dir->filePath(QStringLiteral("broken")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("{\"os\": \"plan9\"}");
        broken.close();

        for (const QString &path : {empty, m_dir->filePath(QStringLiteral("broken"))}) {
            const QUuid id = QUuid::createUuid();
            Task<void> launch = m_router->launch(id, VMBundle(path), {});
            // Done without advancing the clock: the configuration is read before any engine is
            // involved, and reading it fails.
            QVERIFY(launch.isDone());
            // Only that some std::exception is thrown is checked, not its kind.
            QVERIFY_THROWS_EXCEPTION(std::exception, launch.result());
            QVERIFY(!m_router->routes().contains(id));
        }
        QVERIFY(m_vz->calls.isEmpty());
        QVERIFY(m_qemu->calls.isEmpty());
    }

    void operationsGoToTheEngineThatLaunchedTheVM_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("linuxAnswer");
        QTest::addColumn<QString>("windowsAnswer");
        static const struct
        {
            // Columns: the operation key in operations(), then the expected answer for a Linux VM
            // (routed to vz) and for a Windows VM (routed to qemu).
            const char *operation;
            const char *linuxAnswer;
            const char *windowsAnswer;
        } cases[] = {
            {"stop", "ok", "ok"},
            {"requestShutdown", "ok", "ok"},
            {"pause", "ok", "ok"},
            {"resume", "ok", "ok"},
            {"saveState", "ok", "ok"},
            {"attachSystemDiskOverlay", "ok", "ok"},
            {"connectToGuestAgent", "error The guest agent is turned off for VM 'vz'.",
             "error The guest agent is turned off for VM 'qemu'."},
            {"refreshAgentReportedAddress", "ok", "ok"},
            {"isRunningWithCloudInitSeed", "true", "true"},
            {"isRunningWithInstallerImage", "true", "true"},
            {"status", "running", "running"},
            {"statusUpdates", "stream", "stream"},
            {"agentReportedAddress", "vz", "qemu"},
            {"displayHandle", "vz", "qemu"},
        };
        // Each row is named after its operation.
        for (const auto &row : cases)
            QTest::newRow(row.operation) << QString::fromLatin1(row.operation) << QString::fromUtf8(row.linuxAnswer)
                                         << QString::fromUtf8(row.windowsAnswer);
    }

    void operationsGoToTheEngineThatLaunchedTheVM()
    {
        QFETCH(QString, operation);
        QFETCH(QString, linuxAnswer);
        QFETCH(QString, windowsAnswer);
        // The row's operation from the shared table; at() throws if the data row names an
        // operation that is not in it.
        const RoutedOperation &run = operations().at(operation);
        const QUuid linuxID = launched(VMOSType::linux);
        // Both helpers clear the logs, so only the operation under test shows up in them.
        const QUuid windowsID = launched(VMOSType::windows);
        // Both engines claim both VMs: only the route decides, nothing falls back.
        m_vz->statuses[windowsID] = VMStatus::paused;
        m_qemu->statuses[linuxID] = VMStatus::paused;

        // The rows whose answers differ between the two VMs are the ones where FakeEngine answers
        // with its own name.
        QCOMPARE(run(*m_router, linuxID), linuxAnswer);
        QCOMPARE(run(*m_router, windowsID), windowsAnswer);
        // The table calls stop with force set, which FakeEngine logs as "stop force".
        const QString verb = operation == QLatin1String("stop") ? QStringLiteral("stop force") : operation;
        // Exactly one call per engine: the routed operation reached its engine directly, with no
        // status lookup first.
        QCOMPARE(m_vz->calls, QStringList{verb + QLatin1Char(' ') + FakeEngine::shortID(linuxID)});
        QCOMPARE(m_qemu->calls, QStringList{verb + QLatin1Char(' ') + FakeEngine::shortID(windowsID)});
    }

    void unknownVM_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("answer");
        const QString notFound = QStringLiteral("error VM not found: ");
        // For a VM no engine knows, the router answers by itself after the lookup: stop and
        // refreshAgentReportedAddress succeed, the two yes/no questions give false, queries give
        // nothing, connectToGuestAgent gives a not-running error, and the other operations fail
        // with vmNotFound.
        static const struct
        {
            const char *operation;
            const char *answer; // "<not found>" stands for the vmNotFound text of the id
        } cases[] = {
            {"stop", "ok"},
            {"requestShutdown", "<not found>"},
            {"pause", "<not found>"},
            {"resume", "<not found>"},
            {"saveState", "<not found>"},
            {"attachSystemDiskOverlay", "<not found>"},
            {"connectToGuestAgent", "error The guest agent did not answer: The VM is not running."},
            {"refreshAgentReportedAddress", "ok"},
            {"isRunningWithCloudInitSeed", "false"},
            {"isRunningWithInstallerImage", "false"},
            {"status", "absent"},
            {"statusUpdates", "absent"},
            {"agentReportedAddress", "absent"},
            {"displayHandle", "absent"},
        };
        for (const auto &row : cases)
            QTest::newRow(row.operation) << QString::fromLatin1(row.operation) << QString::fromUtf8(row.answer);
    }

    void unknownVM()
    {
        QFETCH(QString, operation);
        QFETCH(QString, answer);
        const QUuid id = QUuid::createUuid();
        // The placeholder is replaced by the vmNotFound text for this particular id, since that
        // text depends on the id.
        if (answer == QLatin1String("<not found>"))
            answer = QStringLiteral("error ") + HalvaneError::vmNotFound(id).errorDescription();
        QCOMPARE(operations().at(operation)(*m_router, id), answer);
        // Only the lookup reached the engines, in order; no route was made.
        const QStringList lookup{QStringLiteral("status ") + FakeEngine::shortID(id)};
        // Each engine got one status question, vz before qemu, and nothing else.
        QCOMPARE(m_vz->calls, lookup);
        QCOMPARE(m_qemu->calls, lookup);
        // A lookup that found no engine leaves no route behind.
        QVERIFY(m_router->routes().isEmpty());
    }

    void lookupRecordsTheEngineThatKnowsTheVM()
    {
        const QUuid id = QUuid::createUuid();
        // Only qemu knows this VM, so the router's lookup passes vz and is answered by qemu, which
        // records a route to qemu.
        m_qemu->statuses[id] = VMStatus::paused;
        QCOMPARE(m_router->status(id), std::optional(VMStatus::paused));
        QCOMPARE(m_router->routes().value(id), m_qemu.get());
        m_vz->calls.clear();
        m_qemu->calls.clear();

        // From now on the route answers, even once the engine has forgotten the VM.
        m_qemu->statuses.erase(id);
        // vz now claims the VM, but it is never asked, because the route to qemu is kept.
        m_vz->statuses[id] = VMStatus::running;
        test::runTask(m_router->pause(id));
        // qemu has forgotten the VM, so status answers nothing rather than falling back to vz.
        QCOMPARE(m_router->status(id), std::nullopt);
        QVERIFY(m_vz->calls.isEmpty());
        QCOMPARE(m_qemu->calls, (QStringList{QStringLiteral("pause ") + FakeEngine::shortID(id),
                                             QStringLiteral("status ") + FakeEngine::shortID(id)}));
    }

    // Unlike the other questions, stopReason and macAddress ask vz and then qemu, take the first
    // answer given, and record no route.
    void stopReasonAndMacAddressAskEveryEngineInOrder()
    {
        const QUuid id = QUuid::createUuid();
        // Neither engine knows the VM, so both questions answer nothing.
        QCOMPARE(m_router->stopReason(id), std::nullopt);
        QCOMPARE(m_router->macAddress(id), std::nullopt);

        m_qemu->reasons.emplace(id, VMStopReason::forced());
        m_qemu->macAddresses[id] = QStringLiteral("qemu-mac");
        // vz has no answer, so qemu's answer is returned.
        QCOMPARE(m_router->stopReason(id), std::optional(VMStopReason::forced()));
        QCOMPARE(m_router->macAddress(id), std::optional(QStringLiteral("qemu-mac")));

        // Once vz also answers, its answer wins and qemu is no longer asked.
        m_vz->reasons.emplace(id, VMStopReason::failure(QStringLiteral("boom")));
        m_vz->macAddresses[id] = QStringLiteral("vz-mac");
        m_qemu->calls.clear();
        QCOMPARE(m_router->stopReason(id), std::optional(VMStopReason::failure(QStringLiteral("boom"))));
        QCOMPARE(m_router->macAddress(id), std::optional(QStringLiteral("vz-mac")));
        QVERIFY(m_qemu->calls.isEmpty()); // the first answer ends the search
        QVERIFY(m_router->routes().isEmpty());
    }

    // canSaveStateNow picks its engine by guest system, as launch does; rawValue gives "macos" for
    // macOS.
    void canSaveStateNowAsksByOperatingSystem()
    {
        m_vz->savesState = false;
        m_qemu->savesState = false;
        QCOMPARE(m_router->canSaveStateNow(VMOSType::linux), false);
        QCOMPARE(m_router->canSaveStateNow(VMOSType::macOS), false);
        QCOMPARE(m_router->canSaveStateNow(VMOSType::windows), false);
        QCOMPARE(m_vz->calls, (QStringList{QStringLiteral("canSaveStateNow linux"),
                                           QStringLiteral("canSaveStateNow macos")}));
        QCOMPARE(m_qemu->calls, QStringList{QStringLiteral("canSaveStateNow windows")});

        // With no QEMU engine, the router answers true for Windows without asking any engine.
        EngineRouter withoutQEMU(m_vz.get(), nullptr);
        QCOMPARE(withoutQEMU.canSaveStateNow(VMOSType::windows), true);
    }

    // runningVMIDs lists vz's VMs before qemu's, whatever the launch order: the Windows VM is
    // launched first but listed last.
    void runningVMsListVirtualizationGuestsFirst()
    {
        const QUuid windowsID = launched(VMOSType::windows);
        const QUuid linuxID = launched(VMOSType::linux);
        const QUuid macID = launched(VMOSType::macOS);
        QCOMPARE(m_router->runningVMIDs(), (QList<QUuid>{linuxID, macID, windowsID}));

        m_vz->calls.clear();
        m_qemu->calls.clear();
        // hasRunningVMs stops at the first engine that says yes.
        QVERIFY(m_router->hasRunningVMs());
        QVERIFY(m_qemu->calls.isEmpty()); // not asked once one engine said yes
        m_vz->running.clear();
        // Still true: qemu's Windows VM is running after vz's list is emptied.
        QVERIFY(m_router->hasRunningVMs());
        m_qemu->running.clear();
        QVERIFY(!m_router->hasRunningVMs());
    }

    void shutdownAllRunsEnginesSideBySideAndForgetsRoutes()
    {
        launched(VMOSType::linux);
        launched(VMOSType::windows);
        m_vz->shutdownTime = 3s;
        m_qemu->shutdownTime = 1s;
        // The same 30-second timeout is passed to each engine.
        Task<void> shutdown = m_router->shutdownAll(30);
        // Both engines started before either finished.
        QCOMPARE(m_vz->calls, QStringList{QStringLiteral("shutdownAll 30")});
        QCOMPARE(m_qemu->calls, QStringList{QStringLiteral("shutdownAll 30")});
        // After 1 s qemu has finished but vz needs 3 s, so the router's shutdown is still waiting
        // and keeps both routes.
        m_clock->advance(1s);
        test::drainEvents();
        QVERIFY(!shutdown.isDone());
        QCOMPARE(m_router->routes().size(), 2);
        finishOnClock(shutdown);
        QVERIFY(shutdown.isDone());
        shutdown.result();
        // vz, the slower engine, logs its completion last.
        QCOMPARE(m_vz->calls.last(), QStringLiteral("shutdownAll done"));
        // Routes are dropped only after every engine has finished.
        QVERIFY(m_router->routes().isEmpty());

        // Nothing running: routes made by lookups are still forgotten.
        const QUuid known = QUuid::createUuid();
        m_vz->statuses[known] = VMStatus::stopped;
        // The lookup finds vz's stopped VM and records a route to vz.
        QVERIFY(m_router->status(known));
        QCOMPARE(m_router->routes().size(), 1);
        Task<void> again = m_router->shutdownAll(30);
        finishOnClock(again);
        again.result();
        QVERIFY(m_router->routes().isEmpty());
    }

    void windowsGuestsWithoutARunnableQEMUEngine()
    {
        // The application's QEMU engine in this build: the route is taken, and the launch fails
        // there, plainly.
        EngineRouter router(m_vz.get(), &UnavailableQEMUEngine::shared());
        const QUuid id = QUuid::createUuid();
        Task<void> launch = router.launch(id, bundle(VMOSType::windows), {});
        try {
            test::runTask(launch);
            QFAIL("the launch succeeded");
        } catch (const HalvaneError &error) {
            QCOMPARE(error, HalvaneError::vmStartupFailed(
                                QStringLiteral("Windows guests cannot run in this build yet.")));
        }
        // The failed launch leaves no route, as a failure on the fake engine does.
        QVERIFY(router.routes().isEmpty());
        // vz is not involved in a Windows launch, not even for a lookup.
        QVERIFY(m_vz->calls.isEmpty());

        // A Windows VM's guest agent is never enabled there, whatever the VM.
        UnavailableQEMUEngine &qemu = UnavailableQEMUEngine::shared();
        try {
            test::runTask(qemu.connectToGuestAgent(id));
            QFAIL("connected");
        } catch (const HalvaneError &error) {
            QCOMPARE(error, HalvaneError::guestAgentNotEnabled(QString()));
        }
        // For any id it answers as an engine with no VMs: saving state is allowed, both yes/no
        // questions are false, and queries give nothing.
        QVERIFY(qemu.canSaveStateNow(VMOSType::windows));
        QVERIFY(!qemu.isRunningWithCloudInitSeed(id));
        QVERIFY(!qemu.isRunningWithInstallerImage(id));
        QCOMPARE(qemu.agentReportedAddress(id), std::nullopt);
        QCOMPARE(qemu.status(id), std::nullopt);
        QVERIFY(qemu.runningVMIDs().isEmpty());

        // Without any QEMU engine the router refuses before choosing.
        EngineRouter withoutQEMU(m_vz.get(), nullptr);
        try {
            test::runTask(withoutQEMU.launch(id, bundle(VMOSType::windows), {}));
            QFAIL("the launch succeeded");
        } catch (const HalvaneError &error) {
            QCOMPARE(error, HalvaneError::vmStartupFailed(
                                QStringLiteral("Windows guests are not supported yet.")));
        }
        // The router refused before recording any route.
        QVERIFY(withoutQEMU.routes().isEmpty());
        // A null engine is left out of allEngines().
        QCOMPARE(withoutQEMU.allEngines(), QList<VMEngineProtocol *>{m_vz.get()});
    }

    // The clock and engine are function-local statics, so the reference the provider returns stays
    // valid after this test ends, since the shared router outlives it.
    void sharedRouterIsAssembledFromTheInstalledEngine()
    {
        static ManualClock clock;
        static FakeEngine engine(QStringLiteral("application's"), clock);
        EngineRouter::setVirtualizationEngineProvider([]() -> VMEngineProtocol & { return engine; });
        EngineRouter &shared = EngineRouter::shared();
        // shared() returns the same router on every call.
        QCOMPARE(&EngineRouter::shared(), &shared);
        QCOMPARE(shared.virtualization(), &engine);
        // The QEMU side of the shared router is QEMUEngine's shared instance, not the installed
        // provider.
        QCOMPARE(shared.qemu(), &QEMUEngine::shared());
    }
};

HALVANE_TEST_MAIN(TestEngineRouter)
#include "tst_enginerouter.moc"
