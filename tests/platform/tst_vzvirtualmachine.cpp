/*
 * Tests the simulated virtual machine: its states and allowed transitions, start and stop timing,
 * guest shutdown and errors, injected failures, saved states, the framebuffer, the serial console
 * and USB passthrough. Each case gets a fresh temporary directory, a ManualClock and a simulation
 * override; simulate replaces the override, so the timings a case sets apply to the machines it
 * creates afterwards. With immediate timings test::runTask completes operations directly; with
 * default timings the case moves time with ManualClock::advance or finish. cleanup drops the
 * override and drains events before destroying the clock and directory, so outstanding work ends
 * while the clock still exists.
 */
#include "platform/VZTestMachines.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZFramebuffer.h"
#include "platform/virtualization/VZSavedMachineState.h"
#include "platform/virtualization/VZSealedFile.h"
#include "platform/virtualization/VZUSBController.h"
#include "platform/virtualization/VZVirtioSocketDevice.h"
#include "platform/virtualization/VZVirtualMachine.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <optional>

using namespace halvane;
using namespace std::chrono_literals;
using State = VZVirtualMachine::State;

namespace {

// A fixed error handed to injectFailure and simulateGuestError; cases compare what comes back
// against its info or description.
const PlatformError Injected(QStringLiteral("TestDomain"), 42, QStringLiteral("injected failure"));

// Returns the PlatformError that call throws, or nullopt when call returns normally; other
// exception types propagate.
std::optional<PlatformError> errorOfVZVirtualMachine(const std::function<void()> &call)
{
    try {
        call();
    } catch (const PlatformError &error) {
        return error;
    }
    return std::nullopt;
}

// Advances the clock in small steps until the task is done.
template<typename T>
T finish(ManualClock &clock, Task<T> &task)
{
    // Steps in 10 ms increments with a limit of 100000 steps, 1000 simulated seconds, and throws
    // TaskTimeout if the task is still not done.
    if (!test::stepUntil([&] { return task.isDone(); }, [&] { clock.advance(10ms); }, 100000))
        throw test::TaskTimeout();
    // result rethrows the task's error, which is why callers wrap finish in
    // errorOfVZVirtualMachine.
    return task.result();
}

// Lets temporaries such as vm->start() be finished in place; inside, the named parameter is an
// lvalue, so the call picks the reference overload.
template<typename T>
T finish(ManualClock &clock, Task<T> &&task)
{
    return finish(clock, task);
}

// Keeps each delegate call in order together with the machine state at the moment of the call, so
// cases can check that the state has not yet changed when the delegate hears of it.
struct RecordingDelegate final : VZVirtualMachineDelegate
{
    QStringList calls;
    QList<State> statesAtCall;

    void guestDidStop(VZVirtualMachine *machine) override
    {
        calls << QStringLiteral("guestDidStop");
        statesAtCall << machine->state();
    }
    void virtualMachineDidStopWithError(VZVirtualMachine *machine, const PlatformError &error) override
    {
        calls << QStringLiteral("error: ") + error.description();
        statesAtCall << machine->state();
    }
};

struct RecordingUSBDelegate final : VZUSBControllerDelegate
{
    // Devices reported as disconnected, in the order of the reports.
    QList<std::shared_ptr<VZUSBPassthroughDevice>> disconnected;
    void usbPassthroughDeviceDidDisconnect(VZUSBController *, const std::shared_ptr<VZUSBPassthroughDevice> &device) override
    {
        disconnected << device;
    }
};

// Only the registry ID varies; the other configuration fields are fixed, and a registry ID of 0
// makes construction throw (see the end of usbPassthrough).
std::shared_ptr<VZUSBPassthroughDevice> usbDevice(quint64 registryID)
{
    return std::make_shared<VZUSBPassthroughDevice>(
        VZUSBPassthroughDeviceConfiguration({registryID, 0x05ac, 0x12a8, QStringLiteral("Test Stick"), 1, 2, {}}));
}

// Setup lists the states reach can produce; Operation lists the actions that transitions applies
// to them.
enum class Setup { stopped, running, paused, errored };
enum class Operation { start, pause, resume, stop, requestStop, save, restore };

} // namespace

class TestVZVirtualMachine : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<HostSystem::Override> m_host;
    std::unique_ptr<HostCapabilities::Override> m_macHost;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<VZSimulation::Override> m_simulation;

    // Machines of this test case run on the manual clock with the given timings.
    void simulate(const VZSimulationTimings &timings, std::function<void(VZVirtualMachine *)> created = {})
    {
        m_simulation.reset();
        m_simulation = std::make_unique<VZSimulation::Override>(
            VZSimulation::Settings{m_clock.get(), timings, true, std::move(created)});
    }

    std::unique_ptr<VZVirtualMachine> machine(const test::LinuxMachineOptions &options = {})
    {
        return std::make_unique<VZVirtualMachine>(test::linuxConfiguration(m_dir->path(), options));
    }

    QString path(const QString &name) const { return m_dir->filePath(name); }

    // Brings an immediate-timing machine into `setup`.
    void reach(VZVirtualMachine &vm, Setup setup)
    {
        if (setup == Setup::stopped)
            return;
        test::runTask(vm.start());
        if (setup == Setup::paused)
            test::runTask(vm.pause());
        if (setup == Setup::errored)
            vm.simulateGuestError(Injected);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_host = std::make_unique<HostSystem::Override>(test::vzTestHost());
        m_macHost = std::make_unique<HostCapabilities::Override>(test::vzMacHostSources());
    }
    void cleanupTestCase()
    {
        m_macHost.reset();
        m_host.reset();
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_clock = std::make_unique<ManualClock>();
        // Cases that never call simulate use immediate timings, still on this case's manual clock.
        simulate(VZSimulationTimings::immediate());
    }

    void cleanup()
    {
        // Dropping the override and draining events comes before the clock is destroyed, so no
        // queued work touches a deleted clock.
        m_simulation.reset();
        test::drainEvents();
        m_clock.reset();
        m_dir.reset();
    }

    void startPassesThroughStartingOnTheClock()
    {
        // Default timings: start takes 300 ms of clock time, shown by 299 ms leaving the task
        // unfinished and one more millisecond finishing it.
        simulate(VZSimulationTimings{});
        auto vm = machine();
        QSignalSpy states(vm.get(), &VZVirtualMachine::stateChanged);
        QVERIFY(vm->canStart() && !vm->canPause() && !vm->canStop());
        Task<void> start = vm->start();
        QCOMPARE(vm->state(), State::starting);
        // The single stateChanged so far is the one entering starting.
        QCOMPARE(states.size(), 1);
        QVERIFY(!vm->canStart() && !vm->canRequestStop() && vm->canStop());
        auto during = errorOfVZVirtualMachine([&] { test::runTask(vm->pause()); });
        // Pausing during start is refused as an invalid transition, and the start continues.
        QVERIFY(during && during->code() == int(vzError::invalidVirtualMachineStateTransition));

        m_clock->advance(299ms);
        QVERIFY(!start.isDone());
        m_clock->advance(1ms);
        QVERIFY(start.isDone());
        start.result();
        QCOMPARE(vm->state(), State::running);
        // Reaching running completes a boot, so bootCount becomes 1.
        QCOMPARE(vm->bootCount(), 1u);
        QVERIFY(vm->canPause() && vm->canRequestStop() && vm->canStop() && !vm->canResume());
        QCOMPARE(states.size(), 2);
        QCOMPARE(states.at(1).at(0).value<State>(), State::running);
    }

    void transitions_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<Operation>("operation");
        // A non-zero code is the expected VZErrorDomain code; the after column shows that every
        // refused operation leaves the state unchanged.
        QTest::addColumn<int>("code"); // 0: allowed
        QTest::addColumn<State>("after");
        QTest::newRow("pause while stopped") << Setup::stopped << Operation::pause << 4 << State::stopped;
        QTest::newRow("resume while running") << Setup::running << Operation::resume << 4 << State::running;
        QTest::newRow("start while running") << Setup::running << Operation::start << 4 << State::running;
        QTest::newRow("start while paused") << Setup::paused << Operation::start << 4 << State::paused;
        QTest::newRow("stop while stopped") << Setup::stopped << Operation::stop << 4 << State::stopped;
        // After a guest error stop is refused and the state stays error, while start from error is
        // allowed (last row).
        QTest::newRow("stop after an error") << Setup::errored << Operation::stop << 4 << State::error;
        QTest::newRow("request stop while paused") << Setup::paused << Operation::requestStop << 4 << State::paused;
        QTest::newRow("request stop while stopped") << Setup::stopped << Operation::requestStop << 4 << State::stopped;
        // Save while running and restore while paused are refused with a different code from the
        // other refused rows.
        QTest::newRow("save while running") << Setup::running << Operation::save << 3 << State::running;
        QTest::newRow("restore while paused") << Setup::paused << Operation::restore << 3 << State::paused;
        QTest::newRow("pause while running") << Setup::running << Operation::pause << 0 << State::paused;
        QTest::newRow("resume while paused") << Setup::paused << Operation::resume << 0 << State::running;
        QTest::newRow("stop while paused") << Setup::paused << Operation::stop << 0 << State::stopped;
        QTest::newRow("start after an error") << Setup::errored << Operation::start << 0 << State::running;
    }

    void transitions()
    {
        QFETCH(Setup, setup);
        QFETCH(Operation, operation);
        QFETCH(int, code);
        QFETCH(State, after);
        auto vm = machine();
        reach(*vm, setup);
        // The file is never written here, so the refused restore row fails because of the state,
        // not because the file is missing.
        const QString file = path(QStringLiteral("state.vzvmsave"));
        const auto error = errorOfVZVirtualMachine([&] {
            switch (operation) {
            case Operation::start: test::runTask(vm->start()); break;
            case Operation::pause: test::runTask(vm->pause()); break;
            case Operation::resume: test::runTask(vm->resume()); break;
            case Operation::stop: test::runTask(vm->stop()); break;
            case Operation::requestStop: vm->requestStop(); break;
            case Operation::save: test::runTask(vm->saveMachineStateTo(file)); break;
            case Operation::restore: test::runTask(vm->restoreMachineStateFrom(file)); break;
            }
        });
        QCOMPARE(error ? error->code() : 0, code);
        if (error)
            QCOMPARE(error->domain(), QStringLiteral("VZErrorDomain"));
        QCOMPARE(vm->state(), after);
    }

    // Stopping while start is under way enters stopping and cancels the start with
    // operationCancelled.
    void stopEndsAStartOrRestoreUnderWay()
    {
        simulate(VZSimulationTimings{});
        auto vm = machine();
        Task<void> start = vm->start();
        m_clock->advance(100ms);
        Task<void> stop = vm->stop();
        QCOMPARE(vm->state(), State::stopping);
        // The cancelled result of start only arrives once queued events run.
        test::drainEvents();
        QVERIFY(start.isDone());
        auto startError = errorOfVZVirtualMachine([&] { start.result(); });
        QVERIFY(startError && startError->code() == int(vzError::operationCancelled));
        finish(*m_clock, stop);
        QCOMPARE(vm->state(), State::stopped);
        // A further second of clock time shows the cancelled start does not resume, and bootCount
        // staying 0 shows the boot never counted.
        m_clock->advance(1s);
        QCOMPARE(vm->state(), State::stopped);
        QCOMPARE(vm->bootCount(), 0u);

        finish(*m_clock, vm->start());
        finish(*m_clock, vm->pause());
        const QString file = path(QStringLiteral("state.vzvmsave"));
        finish(*m_clock, vm->saveMachineStateTo(file));
        finish(*m_clock, vm->stop());
        // A restore under way is cancelled by a stop in the same way, and the machine ends
        // stopped.
        Task<void> restore = vm->restoreMachineStateFrom(file);
        finish(*m_clock, vm->stop());
        QVERIFY(restore.isDone());
        auto restoreError = errorOfVZVirtualMachine([&] { restore.result(); });
        QVERIFY(restoreError && restoreError->code() == int(vzError::operationCancelled));
        QCOMPARE(vm->state(), State::stopped);
    }

    // A guest that honours the request stops 2000 ms later: 1999 ms leaves it running and one more
    // millisecond stops it.
    void guestShutsDownWhenAsked()
    {
        simulate(VZSimulationTimings{});
        auto vm = machine();
        RecordingDelegate delegate;
        vm->setDelegate(&delegate);
        finish(*m_clock, vm->start());
        vm->requestStop();
        m_clock->advance(1999ms);
        QCOMPARE(vm->state(), State::running);
        m_clock->advance(1ms);
        QCOMPARE(vm->state(), State::stopped);
        QCOMPARE(delegate.calls, QStringList{QStringLiteral("guestDidStop")});
        // guestDidStop is called while the state is still running; it becomes stopped afterwards.
        QCOMPARE(delegate.statesAtCall, QList<State>{State::running});
    }

    void guestThatIgnoresTheRequestKeepsRunning()
    {
        simulate(VZSimulationTimings{});
        auto vm = machine();
        RecordingDelegate delegate;
        vm->setDelegate(&delegate);
        // With requests ignored, 60 s pass without a stop, and the delegate is never called even
        // after the explicit stop.
        vm->setGuestHonoursStopRequests(false);
        finish(*m_clock, vm->start());
        vm->requestStop();
        m_clock->advance(60s);
        QCOMPARE(vm->state(), State::running);
        finish(*m_clock, vm->stop());
        QCOMPARE(vm->state(), State::stopped);
        QVERIFY(delegate.calls.isEmpty());
    }

    // While paused, the shutdown requested before the pause does not complete even after 5 s;
    // after resume a zero advance is enough for it to finish.
    void shutdownRequestedBeforeAPauseFinishesAfterResume()
    {
        simulate(VZSimulationTimings{});
        auto vm = machine();
        finish(*m_clock, vm->start());
        vm->requestStop();
        finish(*m_clock, vm->pause());
        m_clock->advance(5s);
        QCOMPARE(vm->state(), State::paused);
        finish(*m_clock, vm->resume());
        m_clock->advance(0ms);
        QCOMPARE(vm->state(), State::stopped);
    }

    void guestErrorGoesThroughTheDelegate()
    {
        auto vm = machine();
        RecordingDelegate delegate;
        vm->setDelegate(&delegate);
        test::runTask(vm->start());
        // With immediate timings the delegate is called at once with the error description, while
        // the state is still running; the machine then sits in error and can be started again.
        vm->simulateGuestError(PlatformError(vzError::Domain, 1, QStringLiteral("The guest crashed.")));
        QCOMPARE(delegate.calls, QStringList{QStringLiteral("error: The guest crashed.")});
        QCOMPARE(delegate.statesAtCall, QList<State>{State::running});
        QCOMPARE(vm->state(), State::error);
        QVERIFY(vm->canStart());
    }

    void rawStatesAreDrivable()
    {
        auto vm = machine();
        QSignalSpy states(vm.get(), &VZVirtualMachine::stateChanged);
        // simulateStateForTesting sets the state from a raw integer and emits stateChanged once.
        vm->simulateStateForTesting(10);
        QCOMPARE(int(vm->state()), 10);
        QCOMPARE(states.size(), 1);
    }

    void injectedFailures_data()
    {
        QTest::addColumn<VZSimulatedOperation>("operation");
        QTest::addColumn<State>("after");
        // after is the state the failed operation leaves behind, which in every row is the state
        // the operation started from.
        QTest::newRow("start") << VZSimulatedOperation::start << State::stopped;
        QTest::newRow("pause") << VZSimulatedOperation::pause << State::running;
        QTest::newRow("resume") << VZSimulatedOperation::resume << State::paused;
        QTest::newRow("request stop") << VZSimulatedOperation::requestStop << State::running;
        QTest::newRow("stop") << VZSimulatedOperation::stop << State::running;
        QTest::newRow("save") << VZSimulatedOperation::save << State::paused;
        QTest::newRow("restore") << VZSimulatedOperation::restore << State::stopped;
        QTest::newRow("connect") << VZSimulatedOperation::connect << State::running;
        QTest::newRow("USB attach") << VZSimulatedOperation::usbAttach << State::running;
        QTest::newRow("USB detach") << VZSimulatedOperation::usbDetach << State::running;
    }

    void injectedFailures()
    {
        QFETCH(VZSimulatedOperation, operation);
        QFETCH(State, after);
        auto vm = machine();
        const QString saved = path(QStringLiteral("state.vzvmsave"));
        const auto device = usbDevice(7);
        VZUSBController *usb = vm->usbControllers().value(0);
        QVERIFY(usb);

        // Puts the machine where the operation is allowed: restore needs a saved file and a
        // stopped machine, detach needs an attached device, and the default running state covers
        // pause, request stop, stop, connect and attach.
        switch (operation) {
        case VZSimulatedOperation::start:
            break;
        case VZSimulatedOperation::resume:
        case VZSimulatedOperation::save:
            reach(*vm, Setup::paused);
            break;
        case VZSimulatedOperation::restore:
            reach(*vm, Setup::paused);
            test::runTask(vm->saveMachineStateTo(saved));
            test::runTask(vm->stop());
            break;
        case VZSimulatedOperation::usbDetach:
            reach(*vm, Setup::running);
            test::runTask(usb->attach(device));
            break;
        default:
            reach(*vm, Setup::running);
        }

        auto attempt = [&]() {
            switch (operation) {
            case VZSimulatedOperation::start: test::runTask(vm->start()); break;
            case VZSimulatedOperation::pause: test::runTask(vm->pause()); break;
            case VZSimulatedOperation::resume: test::runTask(vm->resume()); break;
            case VZSimulatedOperation::requestStop: vm->requestStop(); break;
            case VZSimulatedOperation::stop: test::runTask(vm->stop()); break;
            case VZSimulatedOperation::save:
                // Save refuses an existing file (see saveRefusesAnExistingFile), so removing it
                // first keeps each save attempt starting from no file.
                QFile::remove(saved);
                test::runTask(vm->saveMachineStateTo(saved));
                break;
            case VZSimulatedOperation::restore: test::runTask(vm->restoreMachineStateFrom(saved)); break;
            case VZSimulatedOperation::connect: {
                // Port 1 has no listener, so once the injection is used up this connect still
                // fails, with a POSIX error.
                auto *socket = qobject_cast<VZVirtioSocketDevice *>(vm->socketDevices().value(0));
                (void)test::runTask(socket->connectToPort(1));
                break;
            }
            case VZSimulatedOperation::usbAttach: test::runTask(usb->attach(device)); break;
            case VZSimulatedOperation::usbDetach: test::runTask(usb->detach(device)); break;
            }
        };

        // Without a count the injection fails only the next attempt of this operation;
        // persistentInjectionFailsEveryAttempt passes -1 to fail every attempt.
        vm->injectFailure(operation, Injected);
        const auto error = errorOfVZVirtualMachine(attempt);
        QVERIFY(error);
        // Equal info shows the thrown error is the injected one and not some other failure.
        QCOMPARE(error->info(), Injected.info());
        QCOMPARE(vm->state(), after);
        // A failed attach leaves no device, a failed detach keeps the device, and a failed save
        // leaves no file.
        if (operation == VZSimulatedOperation::usbAttach)
            QVERIFY(usb->usbDevices().isEmpty());
        if (operation == VZSimulatedOperation::usbDetach)
            QCOMPARE(usb->usbDevices(), QList{device});
        if (operation == VZSimulatedOperation::save)
            QVERIFY(!QFile::exists(saved));

        // One failure was asked for: the next attempt gets past the injection (a connection
        // then fails only because no guest listens).
        const auto second = errorOfVZVirtualMachine(attempt);
        if (operation == VZSimulatedOperation::connect)
            QVERIFY(second && second->domain() == vzError::PosixDomain);
        else
            QVERIFY2(!second, second ? qPrintable(second->description()) : "");
    }

    void persistentInjectionFailsEveryAttempt()
    {
        auto vm = machine();
        // A count of -1 keeps failing start on all three tries; only clearInjectedFailures lets
        // the next start through.
        vm->injectFailure(VZSimulatedOperation::start, Injected, -1);
        for (int i = 0; i < 3; ++i)
            QVERIFY(errorOfVZVirtualMachine([&] { test::runTask(vm->start()); }));
        vm->clearInjectedFailures();
        test::runTask(vm->start());
    }

    void savedStateRoundTrip()
    {
        simulate(VZSimulationTimings{});
        auto vm = machine();
        finish(*m_clock, vm->start());
        // Five seconds of running with a frame every 500 ms (see framebufferShowsTheMachineState)
        // give an uptime of at least 5000 ms and at least 10 frames.
        m_clock->advance(5000ms);
        finish(*m_clock, vm->pause());
        const quint64 uptime = vm->guestUptimeMilliseconds();
        const quint64 frames = vm->framebuffer()->frameNumber();
        QVERIFY(uptime >= 5000 && frames >= 10);
        const QString file = path(QStringLiteral("state.vzvmsave"));
        Task<void> save = vm->saveMachineStateTo(file);
        // The state is saving while the save runs and returns to paused when it completes.
        QCOMPARE(vm->state(), State::saving);
        finish(*m_clock, save);
        QCOMPARE(vm->state(), State::paused);
        QFile saved(file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The saved file begins with the 8-byte magic "HVZSTATE".
        QCOMPARE(saved.read(8), QByteArray("HVZSTATE"));
        finish(*m_clock, vm->stop());

        // A new machine of the same configuration continues the guest.
        auto restored = machine();
        QSignalSpy states(restored.get(), &VZVirtualMachine::stateChanged);
        finish(*m_clock, restored->restoreMachineStateFrom(file));
        QCOMPARE(restored->state(), State::paused);
        // A restore enters restoring first and ends paused, carrying over boot count, uptime and
        // frame number.
        QCOMPARE(states.first().at(0).value<State>(), State::restoring);
        QCOMPARE(restored->bootCount(), 1u);
        QCOMPARE(restored->guestUptimeMilliseconds(), uptime);
        QCOMPARE(restored->framebuffer()->frameNumber(), frames);
        finish(*m_clock, restored->resume());
        QCOMPARE(restored->state(), State::running);
        m_clock->advance(1000ms);
        // Uptime moves on again only after resume.
        QVERIFY(restored->guestUptimeMilliseconds() > uptime);

        // Another configuration refuses the state.
        restored.reset();
        test::LinuxMachineOptions other;
        // A CPU count of 3 differs from the saved configuration, so restore fails with
        // VZErrorDomain code 2 and the machine stays stopped.
        other.cpuCount = 3;
        auto stranger = machine(other);
        const auto error = errorOfVZVirtualMachine([&] { finish(*m_clock, stranger->restoreMachineStateFrom(file)); });
        QVERIFY(error);
        QCOMPARE(error->domain(), QStringLiteral("VZErrorDomain"));
        QCOMPARE(error->code(), 2);
        QCOMPARE(stranger->state(), State::stopped);
    }

    void damagedStateFile_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        // Each row names a way to damage the saved file and the domain and code that restore must
        // fail with.
        QTest::newRow("missing") << "missing" << "NSCocoaErrorDomain" << 260;
        QTest::newRow("foreign") << "foreign" << "NSCocoaErrorDomain" << 259;
        QTest::newRow("header cut") << "header cut" << "NSCocoaErrorDomain" << 259;
        QTest::newRow("payload cut") << "payload cut" << "NSCocoaErrorDomain" << 259;
        QTest::newRow("altered byte") << "altered byte" << "NSCocoaErrorDomain" << 259;
        QTest::newRow("trailing bytes") << "trailing bytes" << "NSCocoaErrorDomain" << 259;
        QTest::newRow("huge length") << "huge length" << "NSCocoaErrorDomain" << 259;
        QTest::newRow("newer version") << "newer version" << "VZErrorDomain" << 12;
        QTest::newRow("unreadable record") << "unreadable record" << "VZErrorDomain" << 12;
    }

    void damagedStateFile()
    {
        QFETCH(QString, damage);
        QFETCH(QString, domain);
        QFETCH(int, code);
        auto vm = machine();
        reach(*vm, Setup::paused);
        const QString file = path(QStringLiteral("state.vzvmsave"));
        test::runTask(vm->saveMachineStateTo(file));
        test::runTask(vm->stop());

        QFile handle(file);
        QVERIFY(handle.open(QIODevice::ReadOnly));
        QByteArray bytes = handle.readAll();
        handle.close();
        const QByteArray magic("HVZSTATE");
        // Besides cutting, extending and flipping one bit (0x20) of the third-from-last byte,
        // "huge length" overwrites the 8 bytes at offset 16, "newer version" reseals the original
        // payload with version 2 after stripping the header, and "unreadable record" reseals a
        // JSON body under version 1 so only its content is wrong.
        if (damage == u"missing")
            bytes.clear();
        else if (damage == u"foreign")
            bytes = QByteArray("#!/bin/sh\necho not a saved state\n");
        else if (damage == u"header cut")
            bytes.truncate(30);
        else if (damage == u"payload cut")
            bytes.chop(5);
        else if (damage == u"altered byte")
            bytes[bytes.size() - 3] = char(bytes.at(bytes.size() - 3) ^ 0x20);
        else if (damage == u"trailing bytes")
            bytes.append("extra");
        else if (damage == u"huge length")
            bytes.replace(16, 8, QByteArray("\xff\xff\xff\xff\xff\xff\xff\x7f", 8));
        else if (damage == u"newer version")
            bytes = vzdetail::SealedFile::encode(magic, 2, bytes.mid(vzdetail::SealedFile::HeaderSize));
        else if (damage == u"unreadable record")
            bytes = vzdetail::SealedFile::encode(magic, 1, QByteArray("{\"configuration\":1}"));
        // The file is removed and rewritten from the damaged bytes; for "missing" nothing is
        // written, so no file exists.
        QFile::remove(file);
        if (damage != u"missing") {
            QVERIFY(handle.open(QIODevice::WriteOnly));
            handle.write(bytes);
            handle.close();
        }

        const auto error = errorOfVZVirtualMachine([&] { test::runTask(vm->restoreMachineStateFrom(file)); });
        QVERIFY(error);
        QCOMPARE(error->domain(), domain);
        QCOMPARE(error->code(), code);
        // Every failed restore leaves the machine stopped and startable.
        QCOMPARE(vm->state(), State::stopped);
        QVERIFY(vm->canStart());
    }

    void saveRefusesAnExistingFile()
    {
        auto vm = machine();
        reach(*vm, Setup::paused);
        // makeFile leaves a 3-byte file at the path; save fails with code 516 and leaves both the
        // paused state and the 3 bytes untouched.
        const QString file = test::makeFile(path(QStringLiteral("state.vzvmsave")), 3);
        const auto error = errorOfVZVirtualMachine([&] { test::runTask(vm->saveMachineStateTo(file)); });
        QVERIFY(error);
        QCOMPARE(error->code(), 516);
        QCOMPARE(vm->state(), State::paused);
        QCOMPARE(QFileInfo(file).size(), 3);
    }

    void destroyingTheMachineFailsWorkUnderWay()
    {
        simulate(VZSimulationTimings{});
        auto vm = machine();
        Task<void> start = vm->start();
        // Destroying the machine mid-start fails the start with operationCancelled once events
        // run, and leaves no timer pending on the clock.
        vm.reset();
        test::drainEvents();
        QVERIFY(start.isDone());
        const auto error = errorOfVZVirtualMachine([&] { start.result(); });
        QVERIFY(error);
        QCOMPARE(error->code(), int(vzError::operationCancelled));
        QCOMPARE(m_clock->pendingTimerCount(), 0);
    }

    void cancellingTheCallerLeavesTheMachineGoing()
    {
        simulate(VZSimulationTimings{});
        auto vm = machine();
        Task<void> start = vm->start();
        // Cancelling only the caller's task gives CancelledError from result, while the machine
        // still reaches running after its 300 ms.
        start.cancel();
        test::drainEvents();
        QVERIFY(start.isDone());
        QVERIFY_THROWS_EXCEPTION(CancelledError, start.result());
        m_clock->advance(300ms);
        QCOMPARE(vm->state(), State::running);
    }

    void framebufferShowsTheMachineState()
    {
        simulate(VZSimulationTimings{});
        auto vm = machine();
        VZFramebuffer *screen = vm->framebuffer();
        QVERIFY(screen);
        // The screen is 64 by 48 pixels and starts black; 64 pixels at 4 bytes each give 256 bytes
        // per line.
        QCOMPARE(screen->size(), QSize(64, 48));
        QCOMPARE(screen->image().pixel(0, 0), 0xff000000u);
        Task<void> start = vm->start();
        // The phase is booting as soon as start begins, before any time passes.
        QCOMPARE(screen->phase(), VZFramebuffer::Phase::booting);
        finish(*m_clock, start);
        const VZFramebufferImage first = screen->image();
        QCOMPARE(first.width, 64);
        QCOMPARE(first.bytesPerLine, 256);
        QCOMPARE(first.pixel(0, 0), 0xffbfbfbfu); // the white bar
        QCOMPARE(first.pixel(63, 0), 0xff0000bfu); // the blue bar

        QSignalSpy frames(screen, &VZFramebuffer::frameChanged);
        const quint64 frame = screen->frameNumber();
        // 500 ms yield exactly one new frame and one frameChanged signal.
        m_clock->advance(500ms);
        QCOMPARE(screen->frameNumber(), frame + 1);
        QCOMPARE(frames.size(), 1);
        QVERIFY(screen->image().pixels != first.pixels); // the marker moved

        finish(*m_clock, vm->pause());
        // Pausing changes the first pixel, and 5 s while paused add no frame; stopping returns the
        // screen to black.
        QCOMPARE(screen->image().pixel(0, 0), 0xff5f5f5fu);
        m_clock->advance(5s);
        QCOMPARE(screen->frameNumber(), frame + 1);
        finish(*m_clock, vm->stop());
        QCOMPARE(screen->image().pixel(0, 0), 0xff000000u);
    }

    void serialConsoleReceivesTheBootLog()
    {
        test::LinuxMachineOptions options;
        // With the serial console on, the boot log goes to console.log in the directory, naming
        // the boot number and the default 2 CPUs and 2048 MiB.
        options.serialConsole = true;
        auto vm = machine(options);
        test::runTask(vm->start());
        QFile log(path(QStringLiteral("console.log")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QVERIFY2(text.contains("halvane-simulated-guest: boot 1 with 2 CPU(s) and 2048 MiB"), text.constData());
    }

    void startChecksWhatTheGuestNeeds()
    {
        auto vm = machine();
        // Removing the share-b folder makes start fail with code 260 and stay stopped; the folder
        // is recreated for the next check.
        QVERIFY(QDir(path(QStringLiteral("share-b"))).removeRecursively());
        auto missingShare = errorOfVZVirtualMachine([&] { test::runTask(vm->start()); });
        QVERIFY(missingShare);
        QCOMPARE(missingShare->code(), 260);
        QCOMPARE(vm->state(), State::stopped);
        QDir().mkpath(path(QStringLiteral("share-b")));

        QFile store(path(QStringLiteral("efi_vars.fd")));
        // Opening ReadWrite without truncating overwrites the first bytes of the variable store,
        // which start then rejects with code 259.
        QVERIFY(store.open(QIODevice::ReadWrite));
        store.write("garbage!");
        store.close();
        auto damagedStore = errorOfVZVirtualMachine([&] { test::runTask(vm->start()); });
        QVERIFY(damagedStore);
        QCOMPARE(damagedStore->code(), 259);
    }

    void macStartOptionsNeedTheMacBootLoader()
    {
        auto vm = machine();
        QSignalSpy states(vm.get(), &VZVirtualMachine::stateChanged);
        auto options = std::make_shared<VZMacOSVirtualMachineStartOptions>();
        options->setGuestProvisioningOptions(std::make_shared<VZMacGuestProvisioningOptions>(
            QStringLiteral("Ada"), QStringLiteral("ada"), QStringLiteral("secret"), true, false));
        // Mac start options on this Linux machine fail with code 2 before any state change, and a
        // later plain start records no start options.
        auto error = errorOfVZVirtualMachine([&] { test::runTask(vm->start(options)); });
        QVERIFY(error);
        QCOMPARE(error->code(), 2);
        QCOMPARE(states.size(), 0);
        test::runTask(vm->start());
        QVERIFY(!vm->lastStartOptions());
    }

    void newMachinesAreReported()
    {
        QList<VZVirtualMachine *> created;
        // The callback receives each machine as it is built, and the machine runs on this case's
        // manual clock.
        simulate(VZSimulationTimings::immediate(), [&created](VZVirtualMachine *vm) { created << vm; });
        auto vm = machine();
        QCOMPARE(created, QList<VZVirtualMachine *>{vm.get()});
        QCOMPARE(&vm->clock(), static_cast<Clock *>(m_clock.get()));
    }

    void usbPassthrough()
    {
        auto vm = machine();
        VZUSBController *usb = vm->usbControllers().value(0);
        QVERIFY(usb);
        RecordingUSBDelegate delegate;
        usb->setDelegate(&delegate);
        const auto stick = usbDevice(42);

        // Attaching is refused until the machine runs.
        auto notRunning = errorOfVZVirtualMachine([&] { test::runTask(usb->attach(stick)); });
        QVERIFY(notRunning && notRunning->code() == int(vzError::invalidVirtualMachineState));
        reach(*vm, Setup::running);
        test::runTask(usb->attach(stick));
        QCOMPARE(usb->usbDevices(), QList{stick});
        auto twice = errorOfVZVirtualMachine([&] { test::runTask(usb->attach(stick)); });
        QVERIFY(twice && twice->code() == int(vzError::deviceAlreadyAttached));
        // A new device object with the same registry ID also counts as already attached.
        auto sameDevice = errorOfVZVirtualMachine([&] { test::runTask(usb->attach(usbDevice(42))); });
        QVERIFY(sameDevice && sameDevice->code() == int(vzError::deviceAlreadyAttached));

        test::runTask(usb->detach(stick));
        QVERIFY(usb->usbDevices().isEmpty());
        auto notAttached = errorOfVZVirtualMachine([&] { test::runTask(usb->detach(stick)); });
        QVERIFY(notAttached && notAttached->code() == int(vzError::deviceNotFound));

        // Unplugged on the host: dropped, and the delegate hears of it later.
        test::runTask(usb->attach(stick));
        // The host report goes by registry ID: the device is dropped, but the delegate is only
        // told once events are drained, and a second report for the same ID adds no further call.
        VZUSBController::hostDeviceDisconnected(42);
        QVERIFY(delegate.disconnected.isEmpty());
        test::drainEvents();
        QCOMPARE(delegate.disconnected, QList{stick});
        QVERIFY(usb->usbDevices().isEmpty());
        VZUSBController::hostDeviceDisconnected(42);
        test::drainEvents();
        QCOMPARE(delegate.disconnected.size(), 1);

        // The guest going away takes its devices, without delegate calls.
        test::runTask(usb->attach(stick));
        // Stopping the machine removes attached devices without telling the delegate.
        test::runTask(vm->stop());
        QVERIFY(usb->usbDevices().isEmpty());
        QCOMPARE(delegate.disconnected.size(), 1);

        auto noIdentity = errorOfVZVirtualMachine([] { (void)usbDevice(0); });
        QVERIFY(noIdentity && noIdentity->code() == int(vzError::deviceInitializationFailure));
    }

    void usbAttachOutlivedByTheGuest()
    {
        simulate(VZSimulationTimings{});
        auto vm = machine();
        finish(*m_clock, vm->start());
        VZUSBController *usb = vm->usbControllers().value(0);
        // The attach is started just before a stop; both tasks finish and no device stays
        // attached.
        Task<void> attach = usb->attach(usbDevice(9));
        Task<void> stop = vm->stop();
        finish(*m_clock, stop);
        finish(*m_clock, attach);
        QVERIFY(usb->usbDevices().isEmpty());
    }
};

HALVANE_TEST_MAIN(TestVZVirtualMachine)
#include "tst_vzvirtualmachine.moc"
