/*
 * Tests how the engine reaches guests: port forwarding to a guest address, the address the guest
 * agent reports and the cache that keeps it, the withDeadline race, and GuestAgentService talking
 * to the agent over the engine's socket. The guest side is played by a loopback echo server, by
 * ARP and DHCP lease files written into the fixture directory, by a fake agent that sends a fixed
 * head and body, or by a Python agent process. The address tests rely on an order: launch, bring
 * up the agent on the VM's socket, then start a refresh or a forwarded connection. The address
 * found is kept per VM id until that VM stops.
 */
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "engine/VMInstanceController.h"
#include "engine/VZEngine.h"
#include "engine/network/GuestAgentAddressCache.h"
#include "engine/network/VZPortForwarder.h"
#include "engine/vsock/GuestAgentAnswers.h"
#include "engine/vsock/GuestAgentPayload.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "platform/virtualization/VZMachineBackend.h"
#include "platform/virtualization/VZSavedMachineState.h"
#include "platform/virtualization/VZVirtioSocketDevice.h"
#include "services/guest/GuestAgentService.h"
#include "support/ErrorCapture.h"
#include "support/GuestAgentPeers.h"
#include "support/LoopbackPeers.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>

using namespace halvane;
using namespace std::chrono_literals;
using Kind = HalvaneError::Kind;

namespace {

// The loopback address that the test ARP and lease files list for the guest, and that the fake
// agent's output resolves to. It lets forwarded connections land on the local echo guest.
const QString GuestAddress = QStringLiteral("127.0.0.1");

// A successful head that still says timedOut. The address refresh test shows the address is read
// from such an answer anyway.
const QByteArray AnswerHead = R"({"version":1,"exitCode":0,"stderr":"","timedOut":true,"outputTruncated":false})";

// Builds a record with only an id and a name. That is all the service tests need; the name also
// appears as the text of the not-enabled error.
std::shared_ptr<VMRecord> recordOf(const QUuid &id, const QString &name)
{
    VMRecord::Fields fields;
    fields.id = id;
    fields.name = name;
    return std::make_shared<VMRecord>(fields);
}

// An emulator whose guest does whatever it is told at once, and whose network carries port
// forwards only when it is NAT, as QEMU's does.
class VZEngineGuestEmulator final : public VZMachineBackend
{
public:
    explicit VZEngineGuestEmulator(const VZVirtualMachineConfiguration &configuration)
    {
        // The network carries forwards if any of its network devices has a NAT attachment, checked
        // with dynamic_cast on each one.
        for (const auto &device : configuration.networkDevices())
            m_hasNAT = m_hasNAT || dynamic_cast<const VZNATNetworkDeviceAttachment *>(device->attachment().get());
    }
    Task<void> start() override { co_return; }
    Task<void> pause() override { co_return; }
    Task<void> resume() override { co_return; }
    Task<void> requestStop() override { co_return; }
    Task<void> stop() override { co_return; }
    Task<void> save(QString, VZSavedMachineState) override { co_return; }
    Task<VZSavedMachineState> restore(QString, std::function<void(const VZSavedMachineState &)>) override
    {
        co_return VZSavedMachineState();
    }
    // A false return means the emulator took none of the forwards; the NAT and bridged rows below
    // show the engine then starts its own forwarder.
    bool setPortForwards(QList<PortForward>) override { return m_hasNAT; }

private:
    bool m_hasNAT = false;
};

// Builds a TCP rule with a fresh id.
PortForwardRule ruleVZEngineGuest(qint64 hostPort, qint64 guestPort)
{
    return PortForwardRule{QUuid::createUuid(), PortForwardRule::TransportProtocol::Tcp, hostPort, guestPort};
}

// Writes a one-entry ARP table, in the usual column layout, to "arp" in the fixture directory,
// listing the given address beside the MAC 52:54:00:12:34:56.
void writeArpTable(const test::EngineFixture &f, const QString &address)
{
    files::writeInPlace(f.dir.filePath(QStringLiteral("arp")),
                        "IP address       HW type     Flags       HW address            Mask     Device\n"
                            + address.toUtf8() + "        0x1         0x2         52:54:00:12:34:56     *        br0\n");
}

// Writes a one-block lease file to "dhcpd_leases" in the fixture directory for the same MAC. It is
// written with a leading "1," and the octet 00 written as "0".
void writeLeases(const test::EngineFixture &f, const QString &address)
{
    files::writeInPlace(f.dir.filePath(QStringLiteral("dhcpd_leases")),
                        "{\n\tname=guest\n\tip_address=" + address.toUtf8()
                            + "\n\thw_address=1,52:54:0:12:34:56\n\tlease=0x70000000\n}\n");
}

// Waits for a background exchange while the event loop (and the engine on it) runs.
QByteArray await(std::future<QByteArray> &future)
{
    // The future is polled with a zero wait so qWaitFor can keep running the event loop in
    // between. After 20 s the marker "<timed out>" is returned, so the comparison fails readably
    // instead of blocking in get().
    if (!QTest::qWaitFor([&] { return future.wait_for(0ms) == std::future_status::ready; }, 20000))
        return "<timed out>";
    return future.get();
}

// Sleeps on the clock, then gives `value` (or throws for a negative one); notes a cancellation.
Task<int> sleepThen(Clock *clock, Milliseconds duration, int value, std::shared_ptr<bool> cancelled)
{
    // The cancellation is rethrown after it is noted, so the race still sees the operation end as
    // cancelled.
    try {
        co_await clock->sleep(duration);
    } catch (const CancelledError &) {
        *cancelled = true;
        throw;
    }
    if (value < 0)
        throw HalvaneError::invalidConfiguration(QStringLiteral("failed on purpose"));
    co_return value;
}

// Races the work against a 1.0 s deadline, advancing the manual clock 10 ms at a time, at most
// 1000 times (10 s), and draining events after each step. Example: 500 ms of work finishes after
// 50 steps and gives 7; 5000 ms of work loses at the 1000 ms deadline and gives nullopt. result()
// rethrows the work's error.
std::optional<int> raceOnClock(ManualClock &clock, Milliseconds work, int value, std::shared_ptr<bool> cancelled)
{
    Task<std::optional<int>> race = VZEngine::withDeadline<int>(
        clock, 1.0, [&clock, work, value, cancelled] { return sleepThen(&clock, work, value, cancelled); });
    for (int i = 0; i < 1000 && !race.isDone(); ++i) {
        clock.advance(10ms);
        test::drainEvents();
    }
    return race.result();
}

} // namespace

class VZEngineGuestTest : public QObject
{
    Q_OBJECT

private:
    // Launches a new bundle named after the VM under a fresh id, with no attachments, and returns
    // the id.
    QUuid launch(test::EngineFixture &f, const QString &name, const HalvaneVMConfig &config)
    {
        const QUuid id = QUuid::createUuid();
        f.drive(f.engine->launch(id, f.bundle(name, config), {}));
        return id;
    }

    QString agentSocket(test::EngineFixture &f, const QUuid &id) { return test::guestAgentSocket(f, id); }

    static HalvaneVMConfig agentConfig() { return test::guestAgentConfig(); }

private Q_SLOTS:
    void initTestCase()
    {
        // The Python agent runs under this interpreter; without it, the whole test case fails at
        // the start.
        QVERIFY2(QFile::exists(test::PythonGuestAgent::python), "python3 is needed to run the guest agent");
    }

    // Covers the race's three outcomes: the work wins, the deadline wins, and the work fails.
    void deadlineRace()
    {
        ManualClock clock;
        auto cancelled = std::make_shared<bool>(false);
        QCOMPARE(raceOnClock(clock, 500ms, 7, cancelled), std::optional<int>(7));
        QVERIFY(!*cancelled);
        // Once the work has won, no timer is left pending on the clock.
        QCOMPARE(clock.pendingTimerCount(), 0);

        const QDateTime start = clock.now();
        QCOMPARE(raceOnClock(clock, 5000ms, 7, cancelled), std::nullopt);
        // The losing race ends exactly at the 1000 ms deadline.
        QCOMPARE(start.msecsTo(clock.now()), 1000);
        // The cancellation only reaches the losing operation once events are drained.
        test::drainEvents();
        QVERIFY2(*cancelled, "the operation that lost is cancelled");

        // A failure inside the race is passed on as an error, not turned into nullopt.
        const auto error = test::halvaneErrorOf([&] { (void)raceOnClock(clock, 100ms, -1, cancelled); });
        QVERIFY(error);
        QCOMPARE(error->text(), QStringLiteral("failed on purpose"));
    }

    // Each launch forwards its rules on 127.0.0.1; reserved and taken host ports are skipped.
    void forwarderRelaysToTheGuest()
    {
        test::EngineFixture f;
        test::EchoGuest guest;
        writeArpTable(f, GuestAddress);
        // A port held by this server, so the forwarder finds it taken.
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
        const quint16 hostPort = test::freeLoopbackPort();
        HalvaneVMConfig config = test::engineLinuxConfig();
        // The first rule can be served. The other two are expected to fail: 47010, which is
        // reserved, and the port held above.
        config.portForwards = QList<PortForwardRule>{ruleVZEngineGuest(hostPort, guest.port()), ruleVZEngineGuest(47010, guest.port()),
                                                     ruleVZEngineGuest(taken.serverPort(), guest.port())};
        const QUuid id = launch(f, QStringLiteral("Web"), config);
        VZPortForwarder *forwarder = f.engine->portForwarder(id);
        QVERIFY(forwarder);
        QCOMPARE(forwarder->vmName(), QStringLiteral("Web"));
        // Waits until all three rules have ended up either ready or failed, so the sets below are
        // complete.
        QVERIFY(QTest::qWaitFor([&] { return forwarder->readyPorts().size() + forwarder->failedPorts().size() == 3; },
                                10000));
        QCOMPARE(forwarder->readyPorts(), QSet<qint64>{hostPort});
        QCOMPARE(forwarder->failedPorts(), (QSet<qint64>{47010, taken.serverPort()}));

        std::future<QByteArray> answer = test::exchangeInBackground(hostPort, "hello, guest");
        QCOMPARE(await(answer), QByteArray("hello, guest"));
        QCOMPARE(guest.connections(), 1);
        QVERIFY2(!f.engine->hasAddressQuery(id), "a guest without the agent is never asked");

        // The next launch replaces the forwarder; one without forwards has none.
        f.drive(f.engine->stop(id, true));
        f.settle();
        QVERIFY(!f.engine->portForwarder(id));
        QVERIFY(!test::acceptsConnections(hostPort));
        // Reset clears the forwards. The rewritten config.json is what the next launch from the
        // bundle's path reads, under the same id.
        config.portForwards.reset();
        config.write(f.dir.filePath(QStringLiteral("Web/config.json")));
        f.drive(f.engine->launch(id, VMBundle(f.dir.filePath(QStringLiteral("Web"))), {}));
        QVERIFY(!f.engine->portForwarder(id));
        f.drive(f.engine->stop(id, true));
    }

    // A guest on an emulator's NAT network has its forwards from the emulator; a bridged or
    // host-only one is reached at its own address by the engine's forwarder.
    void emulatorGuestsForwardByNetwork_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("forwarder");
        QTest::newRow("NAT") << int(NetworkConfig::Mode::nat) << false;
        QTest::newRow("bridged") << int(NetworkConfig::Mode::bridged) << true;
        QTest::newRow("host-only") << int(NetworkConfig::Mode::hostOnly) << true;
    }

    void emulatorGuestsForwardByNetwork()
    {
        QFETCH(int, mode);
        QFETCH(bool, forwarder);
        test::EngineFixture f;
        // For this scope the simulation runs machines on the qemu backend. The provider installed
        // next builds VZEngineGuestEmulator for every configuration.
        VZSimulation::Settings settings = VZSimulation::current();
        settings.backend = VZMachineBackendChoice::qemu;
        const VZSimulation::Override onEmulator(settings);
        const VZMachineBackend::EmulatorProvider previous = VZMachineBackend::emulatorProvider();
        VZMachineBackend::EmulatorProvider provider;
        provider.canRun = [](const VZVirtualMachineConfiguration &) { return true; };
        provider.make = [](const VZVirtualMachineConfiguration &configuration, const QString &) {
            return std::unique_ptr<VZMachineBackend>(new VZEngineGuestEmulator(configuration));
        };
        VZMachineBackend::installEmulatorProvider(provider);
        // The scope guard puts the previous provider back even when a check returns early, so
        // later tests see the usual backend.
        const auto restore = qScopeGuard([&previous] { VZMachineBackend::installEmulatorProvider(previous); });

        HalvaneVMConfig config = test::engineLinuxConfig();
        NetworkConfig network;
        network.mode = NetworkConfig::Mode(mode);
        // A bridged network is given an interface identifier.
        if (network.mode == NetworkConfig::Mode::bridged)
            network.bridgedInterfaceIdentifier = QStringLiteral("eth0");
        config.network = network;
        config.portForwards = QList<PortForwardRule>{ruleVZEngineGuest(test::freeLoopbackPort(), 22)};
        const QUuid id = launch(f, QStringLiteral("Bridged"), config);
        // A backend on the machine shows that it runs on the emulator installed above.
        QVERIFY(f.engine->controller(id)->virtualMachine()->backend());
        // Only the NAT row has no forwarder, because that is the only case where the emulator
        // accepts the forwards.
        QCOMPARE(f.engine->portForwarder(id) != nullptr, forwarder);
        f.drive(f.engine->stop(id, true));
        f.settle();
        QVERIFY(!f.engine->portForwarder(id));
    }

    // On a host-only network the agent knows the address: the first connection waits for it.
    void agentAddressOnAHostOnlyNetwork()
    {
        test::EngineFixture f;
        test::EchoGuest guest;
        writeArpTable(f, QStringLiteral("10.9.9.9")); // stale; the agent's answer is preferred
        const quint16 hostPort = test::freeLoopbackPort();
        HalvaneVMConfig config = agentConfig();
        config.network = NetworkConfig{NetworkConfig::Mode::hostOnly, std::nullopt};
        config.portForwards = QList<PortForwardRule>{ruleVZEngineGuest(hostPort, guest.port())};
        const QUuid id = launch(f, QStringLiteral("Isolated"), config);
        test::PythonGuestAgent agent(agentSocket(f, id), f.dir.path());
        QVERIFY(agent.isReady());
        VZPortForwarder *forwarder = f.engine->portForwarder(id);
        QVERIFY(QTest::qWaitFor([&] { return forwarder->readyPorts().contains(hostPort); }, 10000));
        // No address is known yet, because no query is made at launch.
        QVERIFY(!f.engine->agentReportedAddress(id));

        std::future<QByteArray> answer = test::exchangeInBackground(hostPort, "through the agent's address");
        QCOMPARE(await(answer), QByteArray("through the agent's address"));
        QCOMPARE(f.engine->agentReportedAddress(id), std::optional<QString>(GuestAddress));
        QVERIFY(!f.engine->hasAddressQuery(id));

        // The address goes with the VM.
        f.drive(f.engine->stop(id, true));
        f.settle();
        QVERIFY(!f.engine->agentReportedAddress(id));
        // The cache entry goes back to its default, not just the address.
        QCOMPARE(f.engine->agentAddresses()->entry(id), GuestAgentAddressCache::Entry{});
    }

    void addressSourcesAndRefresh_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("agentRequests");
        // An address found in the ARP table is used without asking the agent; one from a DHCP
        // lease leads to one agent request.
        QTest::newRow("ARP table: no refresh") << "arp" << 0;
        QTest::newRow("DHCP lease: refreshed from the agent") << "lease" << 1;
    }

    void addressSourcesAndRefresh()
    {
        QFETCH(QString, source);
        QFETCH(int, agentRequests);
        test::EngineFixture f;
        test::EchoGuest guest;
        if (source == u"arp")
            writeArpTable(f, GuestAddress);
        else
            writeLeases(f, GuestAddress);
        const quint16 hostPort = test::freeLoopbackPort();
        HalvaneVMConfig config = agentConfig();
        config.portForwards = QList<PortForwardRule>{ruleVZEngineGuest(hostPort, guest.port())};
        const QUuid id = launch(f, QStringLiteral("Shared"), config);
        test::FakeGuestAgent agent(agentSocket(f, id), AnswerHead, test::IpOutput);
        VZPortForwarder *forwarder = f.engine->portForwarder(id);
        QVERIFY(QTest::qWaitFor([&] { return forwarder->readyPorts().contains(hostPort); }, 10000));

        std::future<QByteArray> answer = test::exchangeInBackground(hostPort, "ping");
        QCOMPARE(await(answer), QByteArray("ping"));
        // For the lease row, the test waits until the refresh has stored an address. For the ARP
        // row it waits 100 ms of real time, giving any stray request the chance to arrive before
        // they are counted.
        if (agentRequests > 0)
            QVERIFY(QTest::qWaitFor([&] { return f.engine->agentReportedAddress(id).has_value(); }, 10000));
        else
            QTest::qWait(100);
        QCOMPARE(agent.requests.load(), agentRequests);
        f.drive(f.engine->stop(id, true));
    }

    void refreshesShareOneQueryAndFollowTheCache()
    {
        test::EngineFixture f;
        const QUuid id = launch(f, QStringLiteral("Agent"), agentConfig());
        test::FakeGuestAgent agent(agentSocket(f, id), AnswerHead, test::IpOutput);

        // Both refreshes are started before either is run, so the second joins the query the first
        // opened, and the agent sees a single request.
        Task<void> first = f.engine->refreshAgentReportedAddress(id);
        Task<void> second = f.engine->refreshAgentReportedAddress(id);
        QVERIFY(f.engine->hasAddressQuery(id));
        test::runTask(first);
        test::runTask(second);
        QCOMPARE(agent.requests.load(), 1);
        // Parsed although the answer says the command timed out.
        QCOMPARE(f.engine->agentReportedAddress(id), std::optional<QString>(GuestAddress));
        QVERIFY(!f.engine->hasAddressQuery(id));

        // Fresh for 30 s, then asked again.
        test::runTask(f.engine->refreshAgentReportedAddress(id));
        // Within the 30 s window a refresh uses the cache and opens no new connection.
        QCOMPARE(agent.connections.load(), 1);
        f.clock.advance(31s);
        test::runTask(f.engine->refreshAgentReportedAddress(id));
        QCOMPARE(agent.connections.load(), 2);
        f.drive(f.engine->stop(id, true));
    }

    void unansweredQueryHoldsBackTheNext()
    {
        test::EngineFixture f;
        const QUuid id = launch(f, QStringLiteral("Silent"), agentConfig());
        test::FakeGuestAgent agent(agentSocket(f, id), AnswerHead, test::IpOutput);
        agent.setSilent(true);

        const QDateTime start = f.clock.now();
        Task<void> refresh = f.engine->refreshAgentReportedAddress(id);
        QVERIFY(QTest::qWaitFor([&] { return agent.requests.load() == 1; }, 10000));
        // While the agent stays silent, the refresh gives up after exactly 4000 ms of clock time.
        // The attempt time is recorded, but no address.
        f.drive(refresh, 100ms);
        QCOMPARE(start.msecsTo(f.clock.now()), 4000);
        QVERIFY(!f.engine->agentReportedAddress(id));
        QCOMPARE(f.engine->agentAddresses()->entry(id).lastAttemptAt, std::optional<QDateTime>(f.clock.now()));
        QVERIFY(!f.engine->hasAddressQuery(id));

        // No new attempt for 5 s.
        test::runTask(f.engine->refreshAgentReportedAddress(id));
        QCOMPARE(agent.connections.load(), 1);
        // Advancing exactly 5 s is enough to allow the next attempt.
        f.clock.advance(5s);
        agent.setSilent(false);
        test::runTask(f.engine->refreshAgentReportedAddress(id));
        QCOMPARE(agent.connections.load(), 2);
        QCOMPARE(f.engine->agentReportedAddress(id), std::optional<QString>(GuestAddress));
        f.drive(f.engine->stop(id, true));
    }

    void failedAnswersRecordAnAttempt_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::newRow("agent error") << QByteArray(R"({"error":"no shell"})");
        QTest::newRow("no exit code") << QByteArray(R"({"version":1})");
        QTest::newRow("non-zero exit code") << QByteArray(R"({"version":1,"exitCode":1})");
        QTest::newRow("unreadable head") << QByteArray("not json");
    }

    // Each of these heads counts as a failed attempt: the agent is asked once, no address is
    // stored, but lastAttemptAt is set.
    void failedAnswersRecordAnAttempt()
    {
        QFETCH(QByteArray, head);
        test::EngineFixture f;
        const QUuid id = launch(f, QStringLiteral("Odd"), agentConfig());
        test::FakeGuestAgent agent(agentSocket(f, id), head, test::IpOutput);
        test::runTask(f.engine->refreshAgentReportedAddress(id));
        QCOMPARE(agent.requests.load(), 1);
        QVERIFY(!f.engine->agentReportedAddress(id));
        QVERIFY(f.engine->agentAddresses()->entry(id).lastAttemptAt);
        f.drive(f.engine->stop(id, true));
    }

    void queryOfAVMThatEndsIsDropped()
    {
        test::EngineFixture f;
        const QUuid id = launch(f, QStringLiteral("Ending"), agentConfig());
        test::FakeGuestAgent agent(agentSocket(f, id), AnswerHead, test::IpOutput);
        agent.setSilent(true);
        Task<void> refresh = f.engine->refreshAgentReportedAddress(id);
        QVERIFY(QTest::qWaitFor([&] { return agent.requests.load() == 1; }, 10000));
        // The query is still unanswered when the VM stops; stopping drops it.
        f.drive(f.engine->stop(id, true));
        f.settle();
        QVERIFY(!f.engine->hasAddressQuery(id));
        // The dropped refresh finishes without writing anything into the cache.
        test::runTask(refresh);
        QCOMPARE(f.engine->agentAddresses()->entry(id), GuestAgentAddressCache::Entry{});
    }

    void refreshNeedsARunningVMWithTheAgent()
    {
        test::EngineFixture f;
        const QUuid plain = launch(f, QStringLiteral("Plain"), test::engineLinuxConfig());
        // A VM without the agent, and an id that was never launched, both return from a refresh
        // without error and without a cache entry.
        test::runTask(f.engine->refreshAgentReportedAddress(plain));
        test::runTask(f.engine->refreshAgentReportedAddress(QUuid::createUuid()));
        QCOMPARE(f.engine->agentAddresses()->entry(plain), GuestAgentAddressCache::Entry{});
        f.drive(f.engine->stop(plain, true));
    }

    void guestAgentServiceOverTheEngine()
    {
        test::EngineFixture f;
        const QUuid id = launch(f, QStringLiteral("Service"), agentConfig());
        test::PythonGuestAgent agent(agentSocket(f, id), f.dir.path());
        QVERIFY(agent.isReady());
        GuestAgentService service(f.engine.get());
        const std::shared_ptr<VMRecord> vm = recordOf(id, QStringLiteral("Service"));
        // The spy is attached before the first ping, so it catches the run's first answer.
        QSignalSpy firstAnswers(&GuestAgentAnswers::shared(), &GuestAgentAnswers::firstAnswer);

        QVERIFY(!service.hasAnswered(*vm));
        const GuestAgentInfo info = test::runTask(service.ping(vm));
        QCOMPARE(info.agentVersion, 6);
        QVERIFY(!info.pythonVersion.isEmpty());
        // The first answer of the run is told, once.
        QVERIFY(service.hasAnswered(*vm));
        QCOMPARE(firstAnswers.size(), 1);
        QCOMPARE(firstAnswers.at(0).at(0).value<QUuid>(), id);

        // stdout comes back as bytes and stderr as text, with the guest's exit code 3.
        const GuestCommandResult result =
            test::runTask(service.exec(QStringLiteral("printf out; printf err >&2; exit 3"), vm, std::nullopt, 10));
        QCOMPARE(result.exitCode, 3);
        QCOMPARE(result.stdout, QByteArray("out"));
        QCOMPARE(result.stderrText, QStringLiteral("err"));
        QVERIFY(!result.timedOut);
        QVERIFY(!result.outputTruncated);
        QCOMPARE(result.textEncoding, QStringLiteral("UTF-8"));
        QVERIFY(!result.codePage);

        // An empty command is refused with guestAgentFailed.
        const auto refused = test::halvaneErrorOf([&] { (void)test::runTask(service.exec(QString(), vm, std::nullopt, 10)); });
        QVERIFY(refused);
        QCOMPARE(refused->kind(), Kind::guestAgentFailed);
        QCOMPARE(refused->text(), QStringLiteral("Missing required argument: command"));

        // The agent's address query through the same program.
        test::runTask(f.engine->refreshAgentReportedAddress(id));
        QCOMPARE(f.engine->agentReportedAddress(id), std::optional<QString>(GuestAddress));
        // The address query reaches the same agent but does not count as a new first answer.
        QCOMPARE(firstAnswers.size(), 1);

        f.drive(f.engine->stop(id, true));
        f.settle();
        // After the stop, ping fails with the same not-running error the engine gives for an
        // unknown VM.
        const auto stopped = test::halvaneErrorOf([&] { (void)test::runTask(service.ping(vm)); });
        QVERIFY(stopped);
        QCOMPARE(stopped->kind(), Kind::guestAgentUnavailable);
        QCOMPARE(stopped->text(), QStringLiteral("The VM is not running."));
    }

    void guestAgentServiceAnswers()
    {
        test::EngineFixture f;
        const QUuid id = launch(f, QStringLiteral("Answers"), agentConfig());
        GuestAgentService service(f.engine.get());
        const std::shared_ptr<VMRecord> vm = recordOf(id, QStringLiteral("Answers"));
        {
            // The head has only a version, followed by the body "raw". exec reads it as exit code
            // -1 with "raw" as stdout; ping cannot read it; screenshot returns the body bytes as
            // they are.
            test::FakeGuestAgent agent(agentSocket(f, id), R"({"version":1})", "raw");
            const GuestCommandResult bare = test::runTask(service.exec(QStringLiteral("true"), vm, QStringLiteral("ada"), 1));
            QCOMPARE(bare, (GuestCommandResult{-1, "raw", QString(), false, QStringLiteral("UTF-8"), std::nullopt, false}));
            const auto unreadable = test::halvaneErrorOf([&] { (void)test::runTask(service.ping(vm)); });
            QVERIFY(unreadable);
            QCOMPARE(unreadable->kind(), Kind::guestAgentUnavailable);
            QCOMPARE(unreadable->text(), QStringLiteral("The guest agent sent an answer Halvane could not read."));
            QCOMPARE(test::runTask(service.screenshot(vm, std::nullopt)), QByteArray("raw"));
        }
        // The socket file left by the first agent is removed so the second one can listen at the
        // same path.
        QFile::remove(agentSocket(f, id));
        {
            test::FakeGuestAgent agent(agentSocket(f, id), R"({"version":1,"agentVersion":3})");
            const GuestAgentInfo info = test::runTask(service.ping(vm));
            // Only agentVersion is filled in; the other fields stay empty or unset.
            QCOMPARE(info, (GuestAgentInfo{3, QString(), QString(), std::nullopt, std::nullopt}));
        }
        f.drive(f.engine->stop(id, true));

        // A guest without the agent has no socket to reach it by.
        const QUuid off = launch(f, QStringLiteral("No Agent"), test::engineLinuxConfig());
        // A VM launched without the agent fails with guestAgentNotEnabled before any connection is
        // tried.
        const auto disabled = test::halvaneErrorOf([&] { (void)test::runTask(service.ping(recordOf(off, QStringLiteral("No Agent")))); });
        QVERIFY(disabled);
        QCOMPARE(disabled->kind(), Kind::guestAgentNotEnabled);
        QCOMPARE(disabled->text(), QStringLiteral("No Agent"));
        f.drive(f.engine->stop(off, true));
    }
};

HALVANE_TEST_MAIN(VZEngineGuestTest)
#include "tst_vzengineguest.moc"
