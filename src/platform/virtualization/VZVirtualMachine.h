#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/errors/Error.h"
#include "platform/virtualization/VZSimulation.h"
#include "platform/virtualization/VZStartOptions.h"
#include "platform/virtualization/VZVirtualMachineConfiguration.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <map>
#include <memory>
#include <optional>

namespace halvane {

class VZFramebuffer;
class VZMachineBackend;
class VZSocketDevice;
class VZUSBController;
class VZVirtioSocketDevice;
class VZVirtualMachine;

namespace vzdetail {
template<typename T>
class Pending;
}

class VZVirtualMachineDelegate
{
public:
    virtual ~VZVirtualMachineDelegate() = default;
    // The guest shut itself down (also after an accepted requestStop()). Called just before
    // the state becomes stopped.
    virtual void guestDidStop(VZVirtualMachine *machine) = 0;
    // The machine stopped because of an error. Called just before the state becomes error.
    virtual void virtualMachineDidStopWithError(VZVirtualMachine *machine, const PlatformError &error) = 0;
};

// A virtual machine with the framework's states and operations. Its guest runs on the
// emulator the engine layer installs (VZMachineBackend::installEmulatorProvider: QEMU for
// Linux guests); a machine the emulator cannot run refuses to start or restore with the
// emulator's reason (VZErrorDomain 10), and nothing else changes.
//
// Tests can instead simulate the guest (VZSimulation::Override, defined only in the test
// support library): the "guest" boots, runs, shuts down on request, draws a test picture, and
// its ports are Unix sockets a host program can listen on (VZVirtioSocketDevice). Every step
// takes its simulated time on the machine's Clock, so tests drive it fully.
//
// Threading: the machine lives on the thread that made it and every operation must be called
// there. Signals, delegate calls and completions arrive on that thread. stateChanged() is
// emitted synchronously when the state changes, which may be inside the call that changed
// it (start() emits the move to starting before it returns).
//
// Operations are coroutines: they fail at once with VZErrorDomain 4 when the machine's state
// does not allow them (see the can… queries; saving and restoring fail with VZErrorDomain 3
// instead), otherwise move to their transitional state
// and complete when the step's time has passed. Cancelling the awaiting task only stops the
// wait: the machine finishes the step. Destroying the machine fails the operations still
// under way with VZErrorDomain 9.
//
// States and steps:
//   start:        stopped|error → starting → running        (failure: → stopped)
//   pause:        running → pausing → paused                 (failure: → running)
//   resume:       paused → resuming → running                (failure: → paused)
//   stop:         running|paused → stopping → stopped        (failure: back where it was)
//                 starting|restoring → stopping → stopped    (the start or restore fails at
//                                                             once with VZErrorDomain 9)
//   requestStop:  running; the guest then shuts down (guestDidStop, → stopped)
//   save:         paused → saving → paused                   (failure: → paused)
//   restore:      stopped|error → restoring → paused         (failure: → stopped)
//   the guest fails (simulateGuestError): any live state → error
// A move to stopped or error takes the guest's USB devices and shuts its socket connections.
class VZVirtualMachine final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)

public:
    // The framework's states and raw values.
    enum class State : int {
        stopped = 0,
        running = 1,
        paused = 2,
        error = 3,
        starting = 4,
        pausing = 5,
        resuming = 6,
        stopping = 7,
        saving = 8,
        restoring = 9,
    };
    Q_ENUM(State)

    // In each machine's private runtime folder (<runtime>/vz/<16 hex digits>): the id of the
    // process that made it, in decimal, followed by a line feed.
    static inline const QString runtimeOwnerFileName = QStringLiteral("owner");

    // Validates the configuration (throws its VZErrorDomain 2 error) and keeps a copy of it.
    // Clock, timings and guest behaviour come from the test's VZSimulation, if any.
    explicit VZVirtualMachine(const VZVirtualMachineConfiguration &configuration, QObject *parent = nullptr);
    ~VZVirtualMachine() override;

    const VZVirtualMachineConfiguration &configuration() const { return m_configuration; }

    State state() const { return m_state; }
    bool canStart() const;
    bool canPause() const;
    bool canResume() const;
    bool canRequestStop() const;
    bool canStop() const;

    // Not owned; must outlive the machine or be unset first.
    VZVirtualMachineDelegate *delegate() const { return m_delegate; }
    void setDelegate(VZVirtualMachineDelegate *delegate) { m_delegate = delegate; }

    // Starting checks what the guest needs on disk: the EFI variable store (readable and
    // sound), the Mac auxiliary storage (made for the configured hardware model), a Linux
    // kernel file, the shared folders (existing directories) and the disk images. A problem
    // fails the start with the error of the file concerned. macOS start options need the
    // macOS boot loader (else VZErrorDomain 2, before anything changes).
    Task<void> start(std::shared_ptr<VZVirtualMachineStartOptions> options = {});
    Task<void> pause();
    Task<void> resume();
    // Asks the guest to shut down and returns; it does so after the guestShutdown time, if it
    // honours requests (VZSimulation), by calling guestDidStop and moving to stopped. Throws
    // VZErrorDomain 4 unless running, or an injected failure (requestStop).
    void requestStop();
    // Stops at once, like pulling the plug (no delegate call).
    Task<void> stop();
    // Writes the paused machine's state to a new file (see VZSavedMachineState).
    Task<void> saveMachineStateTo(QString path);
    // Reads a state saved by a machine of the same configuration; afterwards the machine is
    // paused and resume() continues the guest. A state of another configuration fails with
    // VZErrorDomain 2; file problems as VZSavedMachineState::read() says.
    Task<void> restoreMachineStateFrom(QString path);

    // Runtime devices, owned by the machine and alive as long as it is.
    QList<VZSocketDevice *> socketDevices() const;
    QList<VZUSBController *> usbControllers() const { return m_usbControllers; }
    // Whether host USB devices can be handed to this machine's guest: its emulator can take
    // them (asked of the current run; false before the first start), or, for a simulated
    // machine, the simulation says so (VZSimulation::Settings::simulatesUSBPassthrough).
    bool supportsUSBPassthrough() const;
    // Why the guest's state cannot be saved now, as the emulator tells it
    // (VZMachineBackend::stateSaveBlockers); a simulated guest can always be saved.
    QStringList stateSaveBlockers() const;
    // Asks the emulator again; does nothing for a simulated guest. Never fails.
    Task<void> refreshStateSaveBlockers();
    // The first graphics device's screen; null without a graphics device.
    VZFramebuffer *framebuffer() const { return m_framebuffer; }

    // What the guest would report about itself.
    quint64 bootCount() const { return m_bootCount; }
    quint64 guestUptimeMilliseconds() const;
    // The options of the last successful start (they may hold a password: keep them out of
    // logs).
    const std::shared_ptr<VZVirtualMachineStartOptions> &lastStartOptions() const { return m_lastStartOptions; }

    // What runs the guest instead of the simulation (VZSimulation::Settings::backend); null
    // for a simulated guest and for one nothing can run. Owned by the machine.
    VZMachineBackend *backend() const { return m_backend.get(); }
    // Why the guest cannot run here (no emulator for it); nothing when it can.
    const std::optional<QString> &unavailableReason() const { return m_unavailableReason; }

    // --- Simulation controls (tests and the simulated host) ---

    Clock &clock() const { return *m_clock; }
    const VZSimulationTimings &timings() const { return m_timings; }
    void setTimings(const VZSimulationTimings &timings) { m_timings = timings; }
    bool guestHonoursStopRequests() const { return m_guestHonoursStopRequests; }
    void setGuestHonoursStopRequests(bool honours) { m_guestHonoursStopRequests = honours; }

    // The next `times` attempts of `operation` fail with `error` (after the step's time, at
    // the point where the framework would report it); -1 for every attempt.
    void injectFailure(VZSimulatedOperation operation, const PlatformError &error, int times = 1);
    void clearInjectedFailures();

    // The guest powers off by itself (running or paused): guestDidStop, then stopped.
    void simulateGuestShutdown();
    // The machine fails (any state but stopped and error): the delegate's error call, then
    // error.
    void simulateGuestError(const PlatformError &error);
    // Sets the raw state value as it is, with no other effect (also values above 9).
    void simulateStateForTesting(int rawState);

    // Used by the machine's devices.
    std::optional<PlatformError> takeInjectedFailure(VZSimulatedOperation operation);
    // Runs `step` after `duration` on the machine's clock (next event-loop turn for zero).
    // The step is dropped if the machine is destroyed first; `abandon` runs then instead.
    // Returns an identifier for cancelStep().
    quint64 scheduleStep(Milliseconds duration, std::function<void()> step,
                         std::function<void()> abandon = {});
    // Drops a step that has not run yet, without calling its abandon function.
    void cancelStep(quint64 id);
    // VZErrorDomain 4 for an operation the current state does not allow.
    PlatformError transitionError(const QString &operation) const;

Q_SIGNALS:
    void stateChanged(halvane::VZVirtualMachine::State state);
    // From a machine that runs on an emulator: what its guest wrote to the serial console
    // (also when the configuration keeps no console), and what the host chose for the run.
    void serialOutput(const QByteArray &bytes);
    void hostNote(const QString &text);

private:
    // After the backend started or restored the guest: a stop that came meanwhile wins (the
    // guest goes again and the call fails with `stoppedText`), and a failure leaves the machine
    // stopped and is thrown.
    Task<void> settleBackendBoot(State expected, std::exception_ptr failure, QString stoppedText);
    struct InjectedFailure
    {
        PlatformError error;
        int remaining;
    };

    // Returns false when a slot destroyed the machine.
    bool setState(State state);
    void bootGuest();
    void haltGuest();
    void accumulateUptime();
    void scheduleGuestShutdown();
    void checkBootResources() const;
    void assertOwnerThread(const char *operation) const;
    // Moves through `through` for `duration`, then to `to`; an injected failure of `operation`
    // goes to `onFailure` instead, and a state changed meanwhile fails as `action`.
    Task<void> runTransition(QString action, VZSimulatedOperation operation, Milliseconds duration,
                             State through, State to, State onFailure);
    // The same over the backend: moves through `through` while `work` runs, then to `to`, or
    // to `onFailure` when it fails; a state changed meanwhile fails as `action`.
    Task<void> runBackendTransition(QString action, std::function<Task<void>()> work, State through, State to,
                                    State onFailure);
    void backendGuestStopped();

    VZVirtualMachineConfiguration m_configuration;
    QByteArray m_fingerprint;
    Clock *m_clock;
    VZSimulationTimings m_timings;
    bool m_guestHonoursStopRequests;
    bool m_simulatesUSBPassthrough = false;
    State m_state = State::stopped;
    VZVirtualMachineDelegate *m_delegate = nullptr;

    QList<VZVirtioSocketDevice *> m_socketDevices;
    QList<VZUSBController *> m_usbControllers;
    VZFramebuffer *m_framebuffer = nullptr;

    quint64 m_bootCount = 0;
    quint64 m_uptimeMilliseconds = 0;
    std::optional<QDateTime> m_runningSince;
    std::unique_ptr<ClockTimer> m_frameTimer;
    // An accepted stop request: the step that shuts the guest down, and whether it came due
    // while the guest was not running (it then shuts down as soon as it runs again).
    std::optional<quint64> m_guestShutdownStep;
    bool m_guestShutdownDue = false;
    std::shared_ptr<VZVirtualMachineStartOptions> m_lastStartOptions;

    std::multimap<VZSimulatedOperation, InjectedFailure> m_failures;

    struct Step
    {
        std::unique_ptr<ClockTimer> timer;
        std::function<void()> run;
        std::function<void()> abandon;
    };
    std::map<quint64, Step> m_steps;
    // The step of a start or restore under way, and how to fail its caller when a stop
    // ends it early.
    std::optional<quint64> m_transitionStep;
    std::function<void(const PlatformError &)> m_abortTransition;
    quint64 m_nextStep = 1;
    QString m_runtimeDirectory;
    std::unique_ptr<VZMachineBackend> m_backend;
    std::optional<QString> m_unavailableReason;
};

} // namespace halvane
