/*
 * Exercises VMInstanceController on a simulated VZVirtualMachine whose time runs on a ManualClock,
 * so every wait the controller makes is moved on by the tests. initTestCase installs the host,
 * clock and simulation overrides once for all tests. init and cleanup give each test a fresh
 * temporary directory for bundles, saved states and sockets. Tests build controllers with
 * controller() or runningController(), run their tasks with drive(), let queued machine reports
 * land with settle(), then read status, stop reasons, subscriber logs and captured log lines. The
 * guest-agent tests add a FakeAgent thread that exchanges frames over the device's Unix socket.
 */
#include "core/host/HostCapabilities.h"
#include "core/logging/Logger.h"
#include "engine/VMInstanceController.h"
#include "engine/vsock/GuestAgentFrame.h"
#include "models/HalvaneError.h"
#include "platform/VZTestMachines.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZSavedMachineState.h"
#include "platform/virtualization/VZVirtioSocketDevice.h"
#include "support/LoopbackPeers.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>

#include <atomic>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace halvane;
using namespace std::chrono_literals;
using Kind = HalvaneError::Kind;
using RestoreFailure = VMInstanceController::RestoreFailure;

namespace {

// Domain TestDomain and code 42 reappear in the RestoreFailure expected when resume is made to
// fail.
const PlatformError InjectedControllerError(QStringLiteral("TestDomain"), 42, QStringLiteral("injected failure"));
// The category LogCapture filters on in every log assertion.
const QString Category = QStringLiteral("VMInstanceController");

// Everything a status stream delivered, recorded by a consumer that runs until the stream
// ends or its task is cancelled (which drops the stream: the subscriber stops listening).
struct StatusLog
{
    // Statuses in arrival order; the first is the controller's status when the stream was taken.
    QList<VMStatus> values;
    // Set only when next() yielded nothing; a cancelled consumer leaves it false.
    bool ended = false;
};

// Takes the stream by value and the log by shared pointer, so both stay alive while the coroutine
// is suspended.
Task<void> consume(AsyncStream<VMStatus> stream, std::shared_ptr<StatusLog> log)
{
    while (true) {
        std::optional<VMStatus> value = co_await stream.next();
        if (!value) {
            log->ended = true;
            co_return;
        }
        log->values.append(*value);
    }
}

struct Subscriber
{
    std::shared_ptr<StatusLog> log = std::make_shared<StatusLog>();
    Task<void> task;

    // Subscribes at construction, so the first logged value is the controller's status at that
    // moment.
    explicit Subscriber(VMInstanceController &controller) { task = consume(controller.statusUpdates(), log); }
    // Cancels the consumer, then drains events so the controller has dropped the subscriber before
    // the test goes on; the statusSubscriberCount checks rely on this.
    ~Subscriber()
    {
        task.cancel();
        test::drainEvents();
    }
};

// Runs call and returns a copy of a thrown T, or nullopt when nothing is thrown; any other
// exception type propagates.
template<typename T>
std::optional<T> errorOfVMInstanceController(const std::function<void()> &call)
{
    try {
        call();
    } catch (const T &error) {
        return error;
    }
    return std::nullopt;
}

// The guest agent, played on a thread: accepts one connection on the port's socket, reads
// one request frame, and answers it with `answer` unless that is empty (it then waits until
// the host end goes away).
class FakeAgent
{
public:
    FakeAgent(const QString &socketPath, QByteArray answer) : m_answer(std::move(answer))
    {
        // The listener exists before the thread starts, so a host connect cannot arrive before it;
        // backlog is 1 for the single connection.
        m_listener = test::listenOnUnixSocket(socketPath, 1);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeAgent()
    {
        // Ends an accept that never got a connection, or a read the host never ends.
        ::shutdown(m_listener, SHUT_RDWR);
        // Read atomically because serve sets and clears it on the other thread.
        if (const int fd = m_connection; fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        // Joined before the listener is closed so serve never uses a closed descriptor.
        m_thread.join();
        ::close(m_listener);
    }

    // Polled by the test thread; set once a request frame was read, or once the host ended the
    // connection before sending one.
    std::atomic<bool> gotRequest{false};
    // Set after the host closed its end following the exchange.
    std::atomic<bool> sawEnd{false};

private:
    void serve()
    {
        // Fails when the destructor shuts the listener down before any connection, ending the
        // thread at once.
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        m_connection = fd;
        GuestAgentFrame::Decoder decoder;
        char chunk[4096];
        // Reads until the decoder holds a whole frame; a read of 0 or an error ends the loop
        // without one.
        while (!decoder.next()) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0)
                break;
            decoder.buffer.append(chunk, got);
        }
        gotRequest = true;
        if (!m_answer.isEmpty()) {
            // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
            // SIGPIPE in the test process.
            const QByteArray frame = GuestAgentFrame::encode(m_answer);
            (void)::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL);
        }
        // Drains until the host closes its end or the destructor shuts the socket down.
        while (::read(fd, chunk, sizeof chunk) > 0) {
        }
        sawEnd = true;
        // Cleared before close so the destructor stops shutting this descriptor down.
        m_connection = -1;
        ::close(fd);
    }

    QByteArray m_answer;
    int m_listener = -1;
    // -1 while no connection is open.
    std::atomic<int> m_connection{-1};
    std::thread m_thread;
};

// One value per stopReasons row, selecting how that row starts and stops the machine.
enum class Scenario {
    guestShutsDown,
    gracefulStopHonoured,
    gracefulStopAskedTwice,
    forcedStop,
    gracefulStopIgnored,
    gracefulStopWithoutWait,
    stopRequestFails,
    errorAfterRequestedStop,
    shutdownRequestThenGuestStops,
    startFails,
    forcedStopOfStoppedMachine,
};

} // namespace

class TestVMInstanceController : public QObject
{
    Q_OBJECT

private:
    // Host, clock and simulation live across all tests; only the directory is renewed per test.
    std::unique_ptr<HostSystem::Override> m_host;
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<VZSimulation::Override> m_simulation;
    std::unique_ptr<QTemporaryDir> m_dir;

    // Each call makes a new simulated Linux machine in the current test's directory and a config
    // that sets only the OS. The bundle name "Test VM" is the one the expected log lines and
    // errors quote.
    std::unique_ptr<VMInstanceController> controller(const test::LinuxMachineOptions &options = {},
                                                     VMOSType os = VMOSType::linux)
    {
        auto machine = std::make_shared<VZVirtualMachine>(test::linuxConfiguration(m_dir->path(), options));
        HalvaneVMConfig config;
        config.os = os;
        // A random id each time; every controller shares the one manual clock.
        return std::make_unique<VMInstanceController>(QUuid::createUuid(), config,
                                                      VMBundle(m_dir->filePath(QStringLiteral("Test VM"))),
                                                      machine, *m_clock);
    }

    // Moves simulated time on in small steps until the task is done.
    template<typename T>
    T drive(Task<T> &task)
    {
        return test::driveTask(task, *m_clock);
    }
    // Overload for temporaries such as drive(vm->start()); it forwards to the lvalue version.
    template<typename T>
    T drive(Task<T> &&task)
    {
        return drive(task);
    }

    // Lets the controller apply what the machine reported so far.
    void settle()
    {
        test::drainEvents();
        test::drainEvents();
    }

    // Started and settled, so the controller already reports running.
    std::unique_ptr<VMInstanceController> runningController(const test::LinuxMachineOptions &options = {})
    {
        auto vm = controller(options);
        drive(vm->start());
        settle();
        return vm;
    }

    // Path inside the current test's temporary directory.
    QString path(const QString &name) const { return m_dir->filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        // The host, clock and a simulation tied to that clock must exist before any controller is
        // made.
        m_host = std::make_unique<HostSystem::Override>(test::vzTestHost());
        m_clock = std::make_unique<ManualClock>();
        m_simulation = std::make_unique<VZSimulation::Override>(
            VZSimulation::Settings{m_clock.get(), VZSimulationTimings(), true, {}});
    }
    void cleanupTestCase()
    {
        // Removes the simulation before the host override, undoing initTestCase in reverse.
        m_simulation.reset();
        m_host.reset();
    }
    // A fresh directory per test keeps saved states and socket paths from leaking into the next
    // test.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }
    void cleanup() { m_dir.reset(); }

    void stateMapping_data()
    {
        QTest::addColumn<int>("raw");
        QTest::addColumn<VMStatus>("expected");
        QTest::addColumn<bool>("terminates");
        // Transitional raw states report the status at one end of the move: pausing and saving
        // give paused, resuming and stopping give running, restoring gives starting. Numbers past
        // 9 give error but do not terminate; only stopped (0) and error (3) do.
        static const struct
        {
            const char *name;
            int raw;
            VMStatus expected;
            bool terminates;
        } cases[] = {
            {"stopped", 0, VMStatus::stopped, true},
            {"running", 1, VMStatus::running, false},
            {"paused", 2, VMStatus::paused, false},
            {"error", 3, VMStatus::error, true},
            {"starting", 4, VMStatus::starting, false},
            {"pausing", 5, VMStatus::paused, false},
            {"resuming", 6, VMStatus::running, false},
            {"stopping", 7, VMStatus::running, false},
            {"saving", 8, VMStatus::paused, false},
            {"restoring", 9, VMStatus::starting, false},
            {"unknown 10", 10, VMStatus::error, false},
            {"unknown 12345", 12345, VMStatus::error, false},
        };
        for (const auto &row : cases)
            QTest::newRow(row.name) << row.raw << row.expected << row.terminates;
    }

    void stateMapping()
    {
        QFETCH(int, raw);
        QFETCH(VMStatus, expected);
        QFETCH(bool, terminates);
        // Each row pushes one raw state into a fresh controller and checks status, termination,
        // the stream and the single log line.
        LogCapture capture;
        auto vm = controller();
        Subscriber subscriber(*vm);
        vm->virtualMachine()->simulateStateForTesting(raw);
        settle();

        QCOMPARE(vm->status(), expected);
        QCOMPARE(vm->isTerminated(), terminates);
        // The current status first, then only a change.
        QList<VMStatus> delivered{VMStatus::stopped};
        if (expected != VMStatus::stopped)
            delivered.append(expected);
        QCOMPARE(subscriber.log->values, delivered);
        QCOMPARE(subscriber.log->ended, terminates);
        // Exactly one message per change, carrying the raw number and the mapped status's raw
        // value.
        QCOMPARE(capture.messages(Category),
                 QStringList{QStringLiteral("VM Test VM VZ state → %1 (mapped: %2)")
                                 .arg(raw)
                                 .arg(rawValue(expected))});
    }

    // Streams skip repeated statuses, a dropped subscriber is removed, and termination ends every
    // stream for good.
    void streamsCarryOnlyChangesAndEndAtTermination()
    {
        auto vm = controller();
        VZVirtualMachine &machine = *vm->virtualMachine();
        Subscriber first(*vm);
        auto second = std::make_unique<Subscriber>(*vm);
        QCOMPARE(vm->statusSubscriberCount(), std::size_t(2));

        // Raw 1, 6 and 7 all map to running, so after the initial stopped only one running
        // arrives.
        for (int raw : {1, 6, 7, 1})
            machine.simulateStateForTesting(raw);
        settle();
        QCOMPARE(first.log->values, (QList<VMStatus>{VMStatus::stopped, VMStatus::running}));
        QCOMPARE(second->log->values, first.log->values);

        // One subscriber stops listening; it is removed and the other keeps receiving.
        second.reset();
        QCOMPARE(vm->statusSubscriberCount(), std::size_t(1));
        // A change reported after the stop, still queued when the controller terminates, is
        // not applied.
        for (int raw : {2, 7, 0, 1})
            machine.simulateStateForTesting(raw);
        // Of 2, 7, 0 and 1, the first three give paused, running and stopped; the trailing 1 comes
        // after termination and is dropped.
        settle();
        QCOMPARE(first.log->values, (QList<VMStatus>{VMStatus::stopped, VMStatus::running, VMStatus::paused,
                                                     VMStatus::running, VMStatus::stopped}));
        QVERIFY(first.log->ended);
        QVERIFY(vm->isTerminated());
        // Termination ends every stream, so no subscriber stays registered.
        QCOMPARE(vm->statusSubscriberCount(), std::size_t(0));

        // Terminated for good: later states are not observed, a late subscriber gets the last
        // status once and then the end.
        machine.simulateStateForTesting(1);
        settle();
        QCOMPARE(vm->status(), VMStatus::stopped);
        Subscriber late(*vm);
        settle();
        QCOMPARE(late.log->values, QList<VMStatus>{VMStatus::stopped});
        QVERIFY(late.log->ended);
    }

    // A full run: start passes through starting to running, and the forced stop ends the stream
    // after stopped.
    void realRunStreamsItsStates()
    {
        auto vm = controller();
        Subscriber subscriber(*vm);
        drive(vm->start());
        settle();
        QCOMPARE(vm->status(), VMStatus::running);
        drive(vm->stop(true, 30));
        settle();
        QCOMPARE(subscriber.log->values, (QList<VMStatus>{VMStatus::stopped, VMStatus::starting,
                                                          VMStatus::running, VMStatus::stopped}));
        QVERIFY(subscriber.log->ended);
        QVERIFY(vm->isTerminated());
    }

    // The test keeps its own pointer to the machine, so the machine outlives the controller and
    // its delegates can be inspected.
    void destroyedControllerEndsItsStreamsAndLetsGoOfTheMachine()
    {
        auto vm = runningController();
        std::shared_ptr<VZVirtualMachine> machine = vm->virtualMachine();
        Subscriber subscriber(*vm);
        vm.reset();
        settle();
        QVERIFY(subscriber.log->ended);
        // The machine's delegate and the first USB controller's delegate are both cleared when the
        // controller goes away.
        QCOMPARE(machine->delegate(), nullptr);
        QCOMPARE(machine->usbControllers().first()->delegate(), nullptr);
        // A guest stop reported now reaches nobody.
        machine->simulateGuestShutdown();
        settle();
    }

    void stopReasons_data()
    {
        // Each row lists the reasons passed to the callback in order, the start error expected,
        // and whether the forcing line is logged. That line appears only when the guest ignored a
        // graceful request, not when the request itself failed.
        QTest::addColumn<Scenario>("scenario");
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("logsForcing");
        static const struct
        {
            const char *name;
            Scenario scenario;
            QStringList changes;
            const char *error;
            bool logsForcing;
        } cases[] = {
            {"guest shuts down by itself", Scenario::guestShutsDown, {"guestInitiated"}, "", false},
            {"graceful stop honoured", Scenario::gracefulStopHonoured, {"requested"}, "", false},
            {"graceful stop asked twice", Scenario::gracefulStopAskedTwice, {"requested"}, "", false},
            {"forced stop", Scenario::forcedStop, {"forced"}, "", false},
            {"graceful stop ignored", Scenario::gracefulStopIgnored, {"requested", "forced"}, "", true},
            {"graceful stop of 0 s", Scenario::gracefulStopWithoutWait, {"requested", "forced"}, "", true},
            {"stop request fails", Scenario::stopRequestFails, {"requested", "forced"}, "", false},
            {"error after requested stop", Scenario::errorAfterRequestedStop,
             {"requested", "failure(injected failure)"}, "", false},
            {"shutdown request, then the guest stops", Scenario::shutdownRequestThenGuestStops,
             {"guestInitiated"}, "", false},
            {"start fails", Scenario::startFails, {"failure(injected failure)"},
             "Failed to start VM: injected failure", false},
            {"forced stop of a stopped machine", Scenario::forcedStopOfStoppedMachine, {}, "", false},
        };
        for (const auto &row : cases)
            QTest::newRow(row.name) << row.scenario << row.changes << QString::fromUtf8(row.error)
                                    << row.logsForcing;
    }

    void stopReasons()
    {
        QFETCH(Scenario, scenario);
        QFETCH(QStringList, changes);
        QFETCH(QString, error);
        QFETCH(bool, logsForcing);
        LogCapture capture;

        // Only the start-failure and stopped-machine rows need a machine that was never started.
        auto vm = scenario == Scenario::startFails || scenario == Scenario::forcedStopOfStoppedMachine
                      ? controller()
                      : runningController();
        VZVirtualMachine &machine = *vm->virtualMachine();
        QStringList seen;
        // A cleared reason is recorded as "none", so it would show up in the list.
        vm->setOnStopReasonChange([&](const std::optional<VMStopReason> &reason) {
            seen << (reason ? reason->text() : QStringLiteral("none"));
        });

        QString failure;
        // Only startFails is expected to throw; its description is compared with the row's error.
        try {
            switch (scenario) {
            case Scenario::guestShutsDown:
                machine.simulateGuestShutdown();
                break;
            case Scenario::gracefulStopHonoured:
                drive(vm->stop(false, 30));
                break;
            case Scenario::gracefulStopAskedTwice: {
                Task<void> first = vm->stop(false, 30);
                Task<void> second = vm->stop(false, 30);
                drive(first);
                drive(second);
                break;
            }
            case Scenario::forcedStop:
                drive(vm->stop(true, 30));
                break;
            case Scenario::gracefulStopIgnored: {
                machine.setGuestHonoursStopRequests(false);
                const QDateTime begun = m_clock->now();
                drive(vm->stop(false, 1.0));
                // Polled every 250 ms up to the deadline, then the hard stop's own time.
                QVERIFY(begun.msecsTo(m_clock->now()) >= 1000);
                // With hard-stop time s, the elapsed time must lie in [1000, 1300 + s): the 1000
                // ms grace, at most one 250 ms poll, and 50 ms slack.
                QVERIFY(begun.msecsTo(m_clock->now()) < 1000 + 250 + machine.timings().stop.count() + 50);
                break;
            }
            case Scenario::gracefulStopWithoutWait: {
                machine.setGuestHonoursStopRequests(false);
                const QDateTime begun = m_clock->now();
                drive(vm->stop(false, 0));
                // Zero grace goes straight to the hard stop, so only its own time plus 10 ms slack
                // may pass.
                QVERIFY(begun.msecsTo(m_clock->now()) <= machine.timings().stop.count() + 10);
                break;
            }
            case Scenario::stopRequestFails:
                // The graceful request fails, and the controller falls back to a forced stop
                // without logging the forcing line.
                machine.injectFailure(VZSimulatedOperation::requestStop, InjectedControllerError);
                drive(vm->stop(false, 30));
                break;
            case Scenario::errorAfterRequestedStop: {
                machine.setGuestHonoursStopRequests(false);
                Task<void> stopping = vm->stop(false, 30);
                // Half a second in, the request is out and being ignored when the guest error
                // arrives.
                m_clock->advance(500ms);
                settle();
                machine.simulateGuestError(InjectedControllerError);
                drive(stopping);
                break;
            }
            case Scenario::shutdownRequestThenGuestStops:
                // A shutdown request is not a stop request: no reason is recorded until the guest
                // stops itself once its shutdown time has passed.
                vm->requestShutdown();
                QVERIFY(!vm->wasStopRequested());
                QCOMPARE(vm->stopReason(), std::nullopt);
                m_clock->advance(machine.timings().guestShutdown);
                break;
            case Scenario::startFails:
                machine.injectFailure(VZSimulatedOperation::start, InjectedControllerError);
                drive(vm->start());
                break;
            case Scenario::forcedStopOfStoppedMachine:
                // Stopping a machine that never ran records the request but reports no reason
                // change.
                drive(vm->stop(true, 30));
                QVERIFY(vm->wasStopRequested());
                break;
            }
        } catch (const HalvaneError &thrown) {
            failure = thrown.errorDescription();
        }
        settle();

        QCOMPARE(failure, error);
        QCOMPARE(seen, changes);
        if (!changes.isEmpty())
            QCOMPARE(vm->stopReason()->text(), changes.last());
        QCOMPARE(capture.contains(QStringLiteral("VM Test VM ignored graceful stop; forcing."), Category),
                 logsForcing);
        // These two rows leave the controller alive: one never started, the other had nothing to
        // stop.
        if (scenario != Scenario::forcedStopOfStoppedMachine && scenario != Scenario::startFails)
            QVERIFY(vm->isTerminated());
        if (scenario == Scenario::guestShutsDown)
            QVERIFY(capture.contains(
                QStringLiteral("VM Test VM guest stopped (reason: guestInitiated)"), Category));
        if (scenario == Scenario::errorAfterRequestedStop) {
            QVERIFY(capture.contains(
                QStringLiteral("VM Test VM stopped with error: injected failure"), Category));
            QCOMPARE(vm->status(), VMStatus::error);
        }
    }

    // A failing hard stop surfaces as vmStopFailed with the platform's description, keeps the
    // forced reason, and leaves the controller not terminated.
    void hardStopFailureKeepsForcedReason()
    {
        auto vm = runningController();
        vm->virtualMachine()->injectFailure(VZSimulatedOperation::stop, InjectedControllerError);
        const auto error = errorOfVMInstanceController<HalvaneError>([&] { drive(vm->stop(true, 30)); });
        QVERIFY(error);
        QCOMPARE(*error, HalvaneError::vmStopFailed(QStringLiteral("injected failure")));
        QCOMPARE(vm->stopReason(), VMStopReason::forced());
        settle();
        QVERIFY(!vm->isTerminated());
    }

    // Cancelling 300 ms into a 2 s grace does not abandon the stop. The task waits out the whole
    // grace, forces the guest down, and only then reports the cancellation.
    void cancelledGracefulStopStillForcesTheGuestDown()
    {
        auto vm = runningController();
        vm->virtualMachine()->setGuestHonoursStopRequests(false);
        const QDateTime begun = m_clock->now();
        Task<void> stopping = vm->stop(false, 2.0);
        m_clock->advance(300ms);
        stopping.cancel();
        settle();
        // Settling alone cannot finish it; the clock must move.
        QVERIFY(!stopping.isDone());
        QVERIFY(errorOfVMInstanceController<CancelledError>([&] { drive(stopping); }));
        QVERIFY(m_clock->now() >= begun.addMSecs(2000));
        QCOMPARE(vm->stopReason(), VMStopReason::forced());
        m_clock->advance(1s);
        settle();
        // The hard stop completes within one more simulated second.
        QCOMPARE(vm->virtualMachine()->state(), VZVirtualMachine::State::stopped);
    }

    // A graceful stop of 2 s whose guest ignores the request, held for a while: no hard stop
    // while the hold lives, however long; once it ends, the stop goes on with what is left of
    // its grace (a hard stop at once when none is), or, withdrawn first, ends without one.
    void heldGracefulStop_data()
    {
        QTest::addColumn<int>("holdEnds");   // ms after the stop began
        QTest::addColumn<bool>("withdrawn"); // called off just before the hold ends
        QTest::addColumn<int>("forcedAt");   // ms after the stop began; -1: never forced
        // With a 2 s grace: a hold ending at 60 s forces at once, while a hold ending at 500 ms
        // waits out the remaining 1500 ms and forces at 2000.
        QTest::newRow("hold ends long after the grace") << 60000 << false << 60000;
        QTest::newRow("hold ends within the grace") << 500 << false << 2000;
        QTest::newRow("withdrawn while held past the grace") << 60000 << true << -1;
    }

    void heldGracefulStop()
    {
        QFETCH(int, holdEnds);
        QFETCH(bool, withdrawn);
        QFETCH(int, forcedAt);
        LogCapture capture;
        auto vm = runningController();
        VZVirtualMachine &machine = *vm->virtualMachine();
        machine.setGuestHonoursStopRequests(false);
        // Taken before the stop begins, so the stop starts out held.
        ForcedStopHold hold = vm->holdForcedStop();
        const QDateTime begun = m_clock->now();
        Task<void> stopping = vm->stop(false, 2.0);
        // Advancing in 10 ms steps with a settle each time lets every poll of the stop see time
        // move.
        while (begun.msecsTo(m_clock->now()) < holdEnds) {
            m_clock->advance(10ms);
            settle();
        }
        QVERIFY(!stopping.isDone());
        QCOMPARE(machine.state(), VZVirtualMachine::State::running);
        QCOMPARE(vm->stopReason(), VMStopReason::requested());
        // The held-past-grace line is logged only when the hold outlasts the 2000 ms grace.
        QCOMPARE(capture.contains(QStringLiteral("VM Test VM: the graceful stop's grace has ended, but it is held: the "
                                                 "guest is not powered off while the user is asked"),
                                  Category),
                 holdEnds > 2000);

        if (withdrawn)
            vm->withdrawForcedStop();
        hold.end();
        drive(stopping);
        settle();
        const qint64 took = begun.msecsTo(m_clock->now());
        QCOMPARE(capture.contains(QStringLiteral("VM Test VM ignored graceful stop; forcing."), Category), forcedAt >= 0);
        // Withdrawn: the stop returns within one 250 ms poll of the hold ending, with the guest
        // still running. The forced stop afterwards only tidies up.
        if (forcedAt < 0) {
            QVERIFY2(took <= holdEnds + 250, qPrintable(QString::number(took)));
            QCOMPARE(machine.state(), VZVirtualMachine::State::running);
            QCOMPARE(vm->stopReason(), VMStopReason::requested());
            drive(vm->stop(true, 30));
            return;
        }
        // At its next check: one poll at most, then the hard stop's own time.
        QVERIFY2(took >= forcedAt && took < forcedAt + 250 + machine.timings().stop.count() + 50,
                 qPrintable(QString::number(took)));
        QCOMPARE(vm->stopReason(), VMStopReason::forced());
        QVERIFY(vm->isTerminated());
    }

    // Walks one controller through stopped, running and paused, checking which calls each state
    // refuses: restore needs stopped, save needs paused, and resume is refused while stopped and
    // while running.
    void operationsRefusedInTheWrongState()
    {
        auto vm = controller();
        const QString existing = path(QStringLiteral("state.vzvmsave"));
        test::makeFile(existing, 5);

        const auto refused = [&](const std::function<void()> &call) {
            // A call that throws nothing yields Kind::unknown, which fails the comparison.
            return errorOfVMInstanceController<HalvaneError>(call).value_or(HalvaneError(Kind::unknown));
        };
        QCOMPARE(refused([&] { drive(vm->pause()); }), HalvaneError::vmNotRunning(QStringLiteral("Test VM")));
        QCOMPARE(refused([&] { drive(vm->resume()); }), HalvaneError::vmNotRunning(QStringLiteral("Test VM")));
        QCOMPARE(refused([&] { vm->requestShutdown(); }),
                 HalvaneError::vmStopFailed(QStringLiteral("This VM cannot be asked to shut down.")));
        QCOMPARE(refused([&] { drive(vm->saveState(existing)); }),
                 HalvaneError::vmSnapshotFailed(QStringLiteral("The VM must be paused before saving its state.")));

        drive(vm->start());
        QCOMPARE(refused([&] { drive(vm->resume()); }), HalvaneError::vmNotRunning(QStringLiteral("Test VM")));
        QCOMPARE(refused([&] { drive(vm->saveState(existing)); }),
                 HalvaneError::vmSnapshotFailed(QStringLiteral("The VM must be paused before saving its state.")));
        const auto restoreRefusal = HalvaneError::vmSnapshotRestoreFailed(
            QStringLiteral("The VM must be stopped before restoring its state."));
        QCOMPARE(refused([&] { drive(vm->restoreAndResume(existing)); }), restoreRefusal);
        drive(vm->pause());
        QCOMPARE(refused([&] { drive(vm->restoreAndResume(existing)); }), restoreRefusal);
        // The refused saves left the 5-byte file untouched, and no refusal set a stop reason.
        QCOMPARE(QFileInfo(existing).size(), qint64(5));
        QCOMPARE(vm->stopReason(), std::nullopt);
    }

    // Saves a paused machine, stops it, then restores into a fresh controller; the restored
    // machine resumes without booting again.
    void saveThenRestoreRunsTheGuestAgain()
    {
        const QString state = path(QStringLiteral("state.vzvmsave"));
        test::makeFile(state, 5); // replaced by the save
        quint64 bootCount = 0;
        {
            auto vm = runningController();
            drive(vm->pause());
            drive(vm->saveState(state));
            // The saved state records the machine's boot count at save time.
            QCOMPARE(VZSavedMachineState::read(state).bootCount, vm->virtualMachine()->bootCount());
            bootCount = vm->virtualMachine()->bootCount();
            drive(vm->stop(true, 30));
            settle();
            QVERIFY(vm->isTerminated());
        }

        auto vm = controller();
        Subscriber subscriber(*vm);
        drive(vm->restoreAndResume(state));
        settle();
        QCOMPARE(vm->status(), VMStatus::running);
        QCOMPARE(vm->virtualMachine()->state(), VZVirtualMachine::State::running);
        QCOMPARE(vm->virtualMachine()->bootCount(), bootCount); // resumed, not booted again
        // Restoring passes through starting and paused before running.
        QCOMPARE(subscriber.log->values, (QList<VMStatus>{VMStatus::stopped, VMStatus::starting,
                                                          VMStatus::paused, VMStatus::running}));
        QCOMPARE(vm->stopReason(), std::nullopt);
    }

    void saveFailureIsASnapshotFailure()
    {
        auto vm = runningController();
        drive(vm->pause());
        // A failing save maps to vmSnapshotFailed carrying the platform's description.
        vm->virtualMachine()->injectFailure(VZSimulatedOperation::save, InjectedControllerError);
        const auto error = errorOfVMInstanceController<HalvaneError>([&] { drive(vm->saveState(path(QStringLiteral("s")))); });
        QCOMPARE(error.value_or(HalvaneError(Kind::unknown)),
                 HalvaneError::vmSnapshotFailed(QStringLiteral("injected failure")));
    }

    // A damaged file fails at the restore stage with exactly the error the saved-state reader
    // reports. A sound file fails at the resume stage with the machine's own error.
    void restoreFailures()
    {
        const QString damaged = path(QStringLiteral("damaged.vzvmsave"));
        {
            QFile file(damaged);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("HVZSTATE but not really a saved state");
        }
        // What the virtualization layer itself says about the file.
        const auto readError = errorOfVMInstanceController<PlatformError>([&] { VZSavedMachineState::read(damaged); });
        QVERIFY(readError);
        QCOMPARE(readError->domain(), vzError::CocoaDomain);
        QCOMPARE(readError->code(), int(vzError::fileReadCorruptFile));

        auto vm = controller();
        auto failure = errorOfVMInstanceController<RestoreFailure>([&] { drive(vm->restoreAndResume(damaged)); });
        QVERIFY(failure);
        QCOMPARE(*failure, RestoreFailure(RestoreFailure::Stage::restore, readError->domain(), readError->code(),
                                          readError->description()));
        QCOMPARE(failure->description(), readError->description());
        settle();
        // A failed restore sets no stop reason.
        QCOMPARE(vm->stopReason(), std::nullopt);

        // A sound state whose machine then cannot resume fails at the second stage.
        const QString state = path(QStringLiteral("state.vzvmsave"));
        {
            // The saving controller is destroyed when this block ends; only its file is used
            // afterwards.
            auto saved = runningController();
            drive(saved->pause());
            drive(saved->saveState(state));
        }
        auto second = controller();
        second->virtualMachine()->injectFailure(VZSimulatedOperation::resume, InjectedControllerError);
        failure = errorOfVMInstanceController<RestoreFailure>([&] { drive(second->restoreAndResume(state)); });
        QVERIFY(failure);
        QCOMPARE(*failure, RestoreFailure(RestoreFailure::Stage::resume, QStringLiteral("TestDomain"), 42,
                                          QStringLiteral("injected failure")));
    }

    // Provisioning is applied only to a macOS guest on a host that runs macOS guests; otherwise
    // start proceeds as if none were given.
    void startWithProvisioning_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<bool>("macOSGuests"); // whether the host runs macOS guests
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("error");
        static const struct
        {
            const char *name;
            VMOSType os;
            bool macOSGuests;
            const char *username;
            const char *error;
        } cases[] = {
            {"Linux guest ignores the request", VMOSType::linux, true, "ann", ""},
            {"a host without macOS guests ignores the request", VMOSType::macOS, false, "ann", ""},
            // The machine is not a macOS one, so it refuses macOS options: they were used.
            {"macOS guest passes the options on", VMOSType::macOS, true, "ann",
             "Invalid virtual machine configuration. macOS start options need the macOS boot loader."},
            {"macOS guest with a refused account", VMOSType::macOS, true, "Not Valid",
             "The username is not valid for a macOS account. Try a short name with only lowercase "
             "letters and digits."},
        };
        for (const auto &row : cases)
            QTest::newRow(row.name) << row.os << row.macOSGuests << QString::fromUtf8(row.username)
                                    << QString::fromUtf8(row.error);
    }

    void startWithProvisioning()
    {
        QFETCH(VMOSType, os);
        QFETCH(bool, macOSGuests);
        QFETCH(QString, username);
        QFETCH(QString, error);
        HostCapabilities::Sources sources;
        sources.macOSGuests = macOSGuests;
        HostCapabilities::Override host(sources);

        auto vm = controller({}, os);
        // Only the username varies between rows; the refused row shows it is validated.
        const MacGuestProvisioning provisioning{
            {QStringLiteral("Ann Example"), username, true, false}, QStringLiteral("secret")};
        const auto failure = errorOfVMInstanceController<HalvaneError>([&] { drive(vm->start(provisioning)); });
        if (error.isEmpty()) {
            QVERIFY(!failure);
            QCOMPARE(vm->virtualMachine()->state(), VZVirtualMachine::State::running);
            // No start options reached the machine.
            QCOMPARE(vm->virtualMachine()->lastStartOptions(), nullptr);
            QCOMPARE(vm->stopReason(), std::nullopt);
        } else {
            QVERIFY(failure);
            QCOMPARE(*failure, HalvaneError::vmStartupFailed(error));
            // A failed start records the same text as the stop reason.
            QCOMPARE(vm->stopReason(), VMStopReason::failure(error));
        }
    }

    // Connecting on port 59801 fails while nothing listens, then succeeds against a FakeAgent that
    // answers agentVersion 3. Dropping the channel closes the connection.
    void guestAgentConnection()
    {
        auto vm = runningController();
        // The first socket device; its socketPath for a guest port is where the FakeAgent listens.
        auto *device = qobject_cast<VZVirtioSocketDevice *>(vm->virtualMachine()->socketDevices().value(0));
        QVERIFY(device);

        // Nothing listens: the system's reason.
        auto error = errorOfVMInstanceController<HalvaneError>([&] { test::runTask(vm->connectToGuestAgent(59801)); });
        QVERIFY(error);
        QCOMPARE(error->kind(), Kind::guestAgentUnavailable);
        QVERIFY(!error->text().isEmpty());

        FakeAgent agent(device->socketPath(59801), R"({"agentVersion":3,"version":1})");
        // Real I/O, timed by the manual clock, which stands still: no time limit can interfere.
        std::unique_ptr<GuestAgentChannel> channel = test::runTask(vm->connectToGuestAgent(59801));
        QVERIFY(channel);
        const GuestAgentReply reply = test::runTask(channel->send(GuestAgentProtocol::Request{}, 5));
        QCOMPARE(reply.response.agentVersion, std::optional<qint64>(3));
        channel.reset();
        // Polled, since the agent thread notices the end on its own schedule.
        QTRY_VERIFY(agent.sawEnd);
    }

    // An exchange waiting on a silent agent fails with guestAgentNoReply once the machine is
    // stopped, well before its 600 s limit.
    void stoppingTheGuestEndsAnExchangeInFlight()
    {
        auto vm = runningController();
        auto *device = qobject_cast<VZVirtioSocketDevice *>(vm->virtualMachine()->socketDevices().value(0));
        FakeAgent silent(device->socketPath(59801), {});
        std::unique_ptr<GuestAgentChannel> channel = test::runTask(vm->connectToGuestAgent(59801));
        Task<GuestAgentReply> exchange = channel->send(GuestAgentProtocol::Request{}, 600);
        // Waits until the request reached the agent, so the stop interrupts an exchange in flight.
        QTRY_VERIFY(silent.gotRequest);
        drive(vm->stop(true, 30));
        // No simulated time passes: the end comes from the guest going away, not the limit.
        const auto error = errorOfVMInstanceController<HalvaneError>([&] { test::runTask(exchange, 10s); });
        QVERIFY(error);
        QCOMPARE(error->kind(), Kind::guestAgentNoReply);
        QTRY_VERIFY(silent.sawEnd);
    }

    // With the socket device left out of the configuration, the controller refuses with
    // guestAgentNotEnabled naming the VM.
    void guestAgentNeedsASocketDevice()
    {
        test::LinuxMachineOptions options;
        options.socketDevice = false;
        auto vm = controller(options);
        drive(vm->start());
        const auto error = errorOfVMInstanceController<HalvaneError>([&] { drive(vm->connectToGuestAgent(59801)); });
        QCOMPARE(error.value_or(HalvaneError(Kind::unknown)),
                 HalvaneError::guestAgentNotEnabled(QStringLiteral("Test VM")));
    }
};

HALVANE_TEST_MAIN(TestVMInstanceController)
#include "tst_vminstancecontroller.moc"
