/*
 * Runs a virtual machine's lifecycle state machine on one of two engines: an emulator backend made
 * through VZMachineBackend, or a simulated guest whose steps are timers on an injectable clock,
 * with failures that tests can inject. The constructor builds the child devices (socket devices
 * with a private runtime folder, USB controllers, a framebuffer) and picks the engine. Each public
 * operation checks the owner thread and the current state, moves to a transitional state, and
 * awaits a backend task or a scheduled step. Afterwards it checks the state again, because a stop,
 * a guest stop or destruction may have happened meanwhile. setState is the one place that keeps
 * uptime, the frame timer, a deferred guest shutdown and the framebuffer phase in step, and it
 * ends USB attachments and socket connections whenever the machine reaches stopped or error.
 */
#include "platform/virtualization/VZVirtualMachine.h"

#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZFramebuffer.h"
#include "platform/virtualization/VZMachineBackend.h"
#include "core/async/Completion.h"
#include "platform/virtualization/VZSavedMachineState.h"
#include "platform/virtualization/VZUSBController.h"
#include "platform/virtualization/VZVirtioSocketDevice.h"

#include <QDir>
#include <QFileDevice>
#include <QFileInfo>
#include <QMetaEnum>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

const Logger &log()
{
    static const Logger logger(QStringLiteral("VZVirtualMachine"));
    return logger;
}

QString stateName(VZVirtualMachine::State state)
{
    // valueToKey returns null for a value with no key, such as a raw state set by
    // simulateStateForTesting; the number is shown instead.
    const char *key = QMetaEnum::fromType<VZVirtualMachine::State>().valueToKey(int(state));
    return key ? QString::fromLatin1(key) : QString::number(int(state));
}

PlatformError destroyedError()
{
    return vzError::make(vzError::operationCancelled,
                         QStringLiteral("The virtual machine was destroyed before the operation finished."));
}

PlatformError missingFile(const QString &what, const QString &path)
{
    return vzError::cocoa(vzError::fileReadNoSuchFile,
                          QStringLiteral("%1 “%2” couldn’t be opened because there is no such file.")
                              .arg(what, QFileInfo(path).fileName()));
}

// A private folder for the machine's guest ports: <runtime>/vz/<16 hex digits>. Kept short
// because Unix socket paths are limited to 107 bytes.
// The folder holds an "owner" file with this process's id, so that a later run can tell the
// folders of a process that has gone from those of one that still runs.
QString makeRuntimeDirectory()
{
    // An empty result means there is no usable runtime folder, so neither socket devices nor the
    // emulator can have a place for their sockets.
    const QString runtime = Directories::runtime();
    if (runtime.isEmpty())
        throw vzError::make(vzError::internalError,
                            QStringLiteral("There is no private folder for the guest’s sockets: neither "
                                           "XDG_RUNTIME_DIR nor the temporary folder can be used safely."));
    const QString base = QDir(runtime).filePath(QStringLiteral("vz"));
    try {
        // The "vz" base folder is shared by every machine; each machine gets its own subfolder
        // below it.
        files::makePrivateFolder(base);
    } catch (const FileError &error) {
        throw vzError::make(vzError::internalError,
                            QStringLiteral("The folder for the guest’s sockets cannot be used: %1").arg(error.description()));
    }
    // 64 random bits written as 16 zero-padded hex digits, so 0x1f becomes "000000000000001f". The
    // fixed width keeps the path length predictable against the socket-path limit.
    const QString name = QStringLiteral("%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    const QString path = QDir(base).filePath(name);
    // mkdir fails with EEXIST on a name that is already taken, so two machines never share a
    // folder. The 0700 mode applies from the moment the folder is made.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0)
        throw vzError::posix(errno, QStringLiteral("Creating the folder for the guest’s sockets"));
    try {
        files::writeAtomically(QDir(path).filePath(VZVirtualMachine::runtimeOwnerFileName),
                               QByteArray::number(qint64(::getpid())) + '\n');
    } catch (const FileError &) {
        // Without it a later run treats the folder as left behind once nothing listens in it.
    }
    return path;
}

} // namespace

VZVirtualMachine::VZVirtualMachine(const VZVirtualMachineConfiguration &configuration, QObject *parent)
    : QObject(parent), m_configuration(configuration)
{
    m_configuration.validate();
    // Taken once. It goes into every saved state and must match on restore.
    m_fingerprint = m_configuration.hardwareFingerprint();

    // Only a test simulates a guest: without its simulation settings a machine runs on the
    // emulator or not at all.
    const std::optional<VZSimulation::Settings> simulation = VZSimulation::active();
    // Without an active simulation, default Settings apply: the system clock, the default timings
    // and the default backend choice.
    const VZSimulation::Settings settings = simulation.value_or(VZSimulation::Settings{});
    m_clock = settings.clock ? settings.clock : &Clock::system();
    m_timings = settings.timings;
    m_guestHonoursStopRequests = settings.guestHonoursStopRequests;
    m_simulatesUSBPassthrough = settings.simulatesUSBPassthrough;

    // Only virtio socket configurations get a device. Each device is a child QObject and receives
    // the folder made just before it.
    for (const auto &device : m_configuration.socketDevices()) {
        if (!dynamic_cast<const VZVirtioSocketDeviceConfiguration *>(device.get()))
            continue;
        m_runtimeDirectory = makeRuntimeDirectory();
        m_socketDevices.append(new VZVirtioSocketDevice(this, m_runtimeDirectory));
    }
    for (const auto &controller : m_configuration.usbControllers()) {
        if (dynamic_cast<const VZXHCIControllerConfiguration *>(controller.get()))
            m_usbControllers.append(new VZUSBController(this));
    }
    // Only the first graphics device sets the framebuffer size.
    if (!m_configuration.graphicsDevices().isEmpty()) {
        const auto &graphics = m_configuration.graphicsDevices().first();
        m_framebuffer = new VZFramebuffer(QSize(int(graphics->primaryWidth()), int(graphics->primaryHeight())), this);
    }

    const VZMachineBackend::EmulatorProvider emulator = VZMachineBackend::emulatorProvider();
    // The emulator is used when a factory exists and either the settings ask for qemu, or the
    // choice is automatic, no test clock is injected and the emulator reports that it can run this
    // configuration.
    const bool onEmulator = emulator.make
        && (settings.backend == VZMachineBackendChoice::qemu
            || (settings.backend == VZMachineBackendChoice::automatic && !settings.clock && emulator.canRun
                && emulator.canRun(m_configuration)));
    if (onEmulator) {
        // The emulator gets a runtime folder even when the configuration has no socket device.
        if (m_runtimeDirectory.isEmpty())
            m_runtimeDirectory = makeRuntimeDirectory();
        std::unique_ptr<VZMachineBackend> backend = emulator.make(m_configuration, m_runtimeDirectory);
        VZMachineBackend::Events events;
        // These callbacks capture this. That holds because the destructor resets m_backend before
        // the machine's devices and folder go.
        events.guestStopped = [this] { backendGuestStopped(); };
        events.failed = [this](const PlatformError &error) { simulateGuestError(error); };
        // Passes false because the emulator has already lost the device, so no release request is
        // sent back to it.
        events.usbDeviceLost = [this](quint64 registryID) {
            for (VZUSBController *controller : std::as_const(m_usbControllers))
                controller->dropDevice(registryID, false);
        };
        events.serialOutput = [this](const QByteArray &bytes) { Q_EMIT serialOutput(bytes); };
        events.note = [this](const QString &text) { Q_EMIT hostNote(text); };
        backend->setEvents(std::move(events));
        m_backend = std::move(backend);
    } else if (!simulation || settings.backend == VZMachineBackendChoice::qemu) {
        m_unavailableReason = emulator.unavailableReason
            ? emulator.unavailableReason(m_configuration)
            : QStringLiteral("No emulator is installed that can run this virtual machine.");
    }

    if (settings.onMachineCreated)
        settings.onMachineCreated(this);
}

VZVirtualMachine::~VZVirtualMachine()
{
    // Fail what is still under way; the waiting callers resume later, on their own.
    std::map<quint64, Step> steps = std::move(m_steps);
    m_steps.clear();
    for (auto &[id, step] : steps) {
        // Each timer is dropped before its abandon runs, so the step can no longer fire.
        step.timer.reset();
        if (step.abandon)
            step.abandon();
    }
    m_frameTimer.reset();
    // The emulator ends with the machine, before its sockets' folder goes.
    m_backend.reset();
    // Cut live guest connections before the folder holding their sockets is removed.
    for (VZVirtioSocketDevice *device : std::as_const(m_socketDevices))
        device->shutDownConnections();
    if (!m_runtimeDirectory.isEmpty())
        QDir(m_runtimeDirectory).removeRecursively();
}

void VZVirtualMachine::assertOwnerThread(const char *operation) const
{
    if (QThread::currentThread() != thread()) {
        log().fault(QStringLiteral("VZVirtualMachine::%1 called off the machine's thread")
                        .arg(QString::fromLatin1(operation)));
        Q_ASSERT_X(false, operation, "called off the machine's thread");
    }
}

bool VZVirtualMachine::supportsUSBPassthrough() const
{
    return m_backend ? m_backend->supportsUSBPassthrough() : m_simulatesUSBPassthrough;
}

QStringList VZVirtualMachine::stateSaveBlockers() const
{
    return m_backend ? m_backend->stateSaveBlockers() : QStringList();
}

Task<void> VZVirtualMachine::refreshStateSaveBlockers()
{
    if (!m_backend)
        co_return;
    Task<void> asking = m_backend->refreshStateSaveBlockers();
    co_await asking;
}

bool VZVirtualMachine::canStart() const
{
    // A machine in error can be started again, just like a stopped one.
    return m_state == State::stopped || m_state == State::error;
}

bool VZVirtualMachine::canPause() const
{
    return m_state == State::running;
}

bool VZVirtualMachine::canResume() const
{
    return m_state == State::paused;
}

bool VZVirtualMachine::canRequestStop() const
{
    return m_state == State::running;
}

bool VZVirtualMachine::canStop() const
{
    // A stop is allowed while starting or restoring; it cancels the boot under way.
    return m_state == State::running || m_state == State::paused || m_state == State::starting
        || m_state == State::restoring;
}

PlatformError VZVirtualMachine::transitionError(const QString &operation) const
{
    return vzError::make(vzError::invalidVirtualMachineStateTransition,
                         QStringLiteral("The virtual machine cannot %1 in its current state (%2).")
                             .arg(operation, stateName(m_state)));
}

quint64 VZVirtualMachine::guestUptimeMilliseconds() const
{
    quint64 uptime = m_uptimeMilliseconds;
    // Adds the open running span to the stored total. For example, 4000 ms stored and running for
    // the last 1500 ms gives 5500. The clamp at 0 covers a clock that steps backward.
    if (m_runningSince)
        uptime += quint64(std::max<qint64>(0, m_runningSince->msecsTo(m_clock->now())));
    return uptime;
}

void VZVirtualMachine::accumulateUptime()
{
    if (!m_runningSince)
        return;
    // Folds the open span into the total and closes it, so it is never counted twice.
    m_uptimeMilliseconds += quint64(std::max<qint64>(0, m_runningSince->msecsTo(m_clock->now())));
    m_runningSince.reset();
}

bool VZVirtualMachine::setState(State state)
{
    // Setting the current state again has no side effects and emits no signal. It returns true
    // because the machine still exists.
    if (m_state == state)
        return true;
    const State previous = m_state;
    m_state = state;
    log().debug(QStringLiteral("state %1 → %2").arg(stateName(previous), stateName(state)));

    if (state == State::running) {
        if (!m_runningSince)
            m_runningSince = m_clock->now();
        // Only the simulated guest draws frames on a timer. The timer holds a QPointer, so it does
        // nothing once the framebuffer is gone.
        if (m_framebuffer && !m_frameTimer && !m_backend) {
            QPointer<VZFramebuffer> framebuffer = m_framebuffer;
            m_frameTimer = m_clock->schedule(m_timings.frameInterval, Clock::Repeat::Repeating, [framebuffer] {
                if (framebuffer)
                    framebuffer->advanceFrame();
            });
        }
        // A guest shutdown that came due while the machine was not running happens now. It is
        // queued so that listeners first see running and the shutdown does not run inside
        // setState.
        if (m_guestShutdownDue) {
            m_guestShutdownDue = false;
            QMetaObject::invokeMethod(this, [this] { simulateGuestShutdown(); }, Qt::QueuedConnection);
        }
    } else if (previous == State::running) {
        accumulateUptime();
        m_frameTimer.reset();
    }
    // Reaching stopped or error always ends what depends on a live guest, even when the previous
    // state was not running.
    if (state == State::stopped || state == State::error)
        haltGuest();

    if (m_framebuffer) {
        switch (state) {
        case State::stopped:
        case State::error:
            m_framebuffer->setPhase(VZFramebuffer::Phase::off);
            break;
        case State::starting:
        case State::restoring:
            m_framebuffer->setPhase(VZFramebuffer::Phase::booting);
            break;
        case State::running:
        case State::pausing:
        case State::resuming:
        case State::stopping:
            m_framebuffer->setPhase(VZFramebuffer::Phase::running);
            break;
        case State::paused:
        case State::saving:
            m_framebuffer->setPhase(VZFramebuffer::Phase::paused);
            break;
        }
    }

    // A stateChanged listener may destroy the machine. The return value tells the caller whether
    // this still exists, and callers that get false throw destroyedError.
    QPointer<VZVirtualMachine> self(this);
    Q_EMIT stateChanged(state);
    return !self.isNull();
}

void VZVirtualMachine::haltGuest()
{
    accumulateUptime();
    m_frameTimer.reset();
    // Cancels a pending simulated shutdown, so it cannot hit a guest that is booted later.
    if (m_guestShutdownStep)
        cancelStep(*m_guestShutdownStep);
    m_guestShutdownStep.reset();
    m_guestShutdownDue = false;
    for (VZUSBController *controller : std::as_const(m_usbControllers))
        controller->clearDevices();
    for (VZVirtioSocketDevice *device : std::as_const(m_socketDevices))
        device->shutDownConnections();
}

void VZVirtualMachine::bootGuest()
{
    // Counts every simulated boot. The banner goes only to serial ports whose attachment has a
    // writable handle.
    ++m_bootCount;
    // For example, 2 CPUs and 4294967296 bytes of memory on the first boot give "boot 1 with 2
    // CPU(s) and 4096 MiB of memory".
    const QByteArray banner =
        QStringLiteral("halvane-simulated-guest: boot %1 with %2 CPU(s) and %3 MiB of memory\n"
                       "halvane-simulated-guest: ready\n")
            .arg(m_bootCount)
            .arg(m_configuration.cpuCount())
            .arg(m_configuration.memorySize() / (1024 * 1024))
            .toUtf8();
    for (const auto &port : m_configuration.serialPorts()) {
        const auto *handles = dynamic_cast<const VZFileHandleSerialPortAttachment *>(port->attachment().get());
        if (!handles || !handles->fileHandleForWriting() || !handles->fileHandleForWriting()->isWritable())
            continue;
        QIODevice *device = handles->fileHandleForWriting().get();
        device->write(banner);
        if (auto *file = qobject_cast<QFileDevice *>(device))
            file->flush();
    }
}

void VZVirtualMachine::checkBootResources() const
{
    if (const auto *efi = dynamic_cast<const VZEFIBootLoader *>(m_configuration.bootLoader().get()))
        (void)efi->variableStore()->readContents();
    if (const auto *kernel = dynamic_cast<const VZLinuxBootLoader *>(m_configuration.bootLoader().get())) {
        if (!QFileInfo(kernel->kernelPath()).isFile())
            throw missingFile(QStringLiteral("The kernel"), kernel->kernelPath());
        if (!kernel->initialRamdiskPath().isEmpty() && !QFileInfo(kernel->initialRamdiskPath()).isFile())
            throw missingFile(QStringLiteral("The initial RAM disk"), kernel->initialRamdiskPath());
    }
    if (const auto *mac = dynamic_cast<const VZMacPlatformConfiguration *>(m_configuration.platform().get())) {
        const VZMacHardwareModel model = mac->auxiliaryStorage()->readHardwareModel();
        if (model != *mac->hardwareModel())
            throw vzError::invalidConfiguration(
                QStringLiteral("The auxiliary storage was made for another hardware model."));
    }
    for (const auto &device : m_configuration.storageDevices()) {
        const auto *disk = dynamic_cast<const VZDiskImageStorageDeviceAttachment *>(device->attachment().get());
        // When the attachment has no path of its own, the first file of its disk image is named in
        // the error.
        if (disk && !disk->isAvailable())
            throw missingFile(QStringLiteral("The disk image"),
                              disk->path().isEmpty() ? disk->diskImage()->filePaths().value(0) : disk->path());
    }
    for (const auto &device : m_configuration.directorySharingDevices()) {
        const auto *fs = dynamic_cast<const VZVirtioFileSystemDeviceConfiguration *>(device.get());
        if (!fs)
            continue;
        auto check = [](const VZSharedDirectory &directory) {
            if (!QFileInfo(directory.path()).isDir())
                throw missingFile(QStringLiteral("The shared folder"), directory.path());
        };
        if (const auto *multiple = dynamic_cast<const VZMultipleDirectoryShare *>(fs->share().get())) {
            for (const auto &[name, directory] : multiple->directories())
                check(directory);
        } else if (const auto *single = dynamic_cast<const VZSingleDirectoryShare *>(fs->share().get())) {
            check(single->directory());
        }
    }
}

Task<void> VZVirtualMachine::start(std::shared_ptr<VZVirtualMachineStartOptions> options)
{
    assertOwnerThread("start");
    if (!canStart())
        throw transitionError(QStringLiteral("start"));
    if (dynamic_cast<const VZMacOSVirtualMachineStartOptions *>(options.get())
        && !dynamic_cast<const VZMacOSBootLoader *>(m_configuration.bootLoader().get()))
        throw vzError::invalidConfiguration(QStringLiteral("macOS start options need the macOS boot loader."));
    if (m_unavailableReason)
        throw vzError::make(vzError::notSupported, *m_unavailableReason);

    if (m_backend) {
        // A false return means a listener destroyed the machine during the signal.
        if (!setState(State::starting))
            throw destroyedError();
        QPointer<VZVirtualMachine> self(this);
        std::exception_ptr failure;
        try {
            checkBootResources();
            Task<void> booting = m_backend->start();
            co_await booting;
        } catch (...) {
            failure = std::current_exception();
        }
        // The machine may have been destroyed while the boot was awaited.
        if (!self)
            throw destroyedError();
        Task<void> settling = settleBackendBoot(State::starting, failure,
                                                QStringLiteral("The virtual machine was stopped while starting."));
        co_await settling;
        // The start options and the boot count change only once the boot has settled without
        // failure.
        m_lastStartOptions = options;
        ++m_bootCount;
        setState(State::running);
        co_return;
    }

    // The simulated start waits on a Completion. Either the scheduled step resolves it, or stop()
    // rejects it early through m_abortTransition.
    Completion<std::monostate> done;
    if (!setState(State::starting))
        throw destroyedError();
    m_abortTransition = [done](const PlatformError &error) { done.reject(error); };
    m_transitionStep = scheduleStep(
        m_timings.start,
        [this, done, options] {
            // Once the step has fired, there is nothing left for stop() to cancel or reject.
            m_transitionStep.reset();
            m_abortTransition = nullptr;
            std::optional<PlatformError> failure = takeInjectedFailure(VZSimulatedOperation::start);
            if (!failure) {
                try {
                    checkBootResources();
                } catch (const PlatformError &error) {
                    failure = error;
                }
            }
            if (failure) {
                // A failed simulated start returns to stopped, not error.
                setState(State::stopped);
                done.reject(*failure);
                return;
            }
            m_lastStartOptions = options;
            bootGuest();
            setState(State::running);
            done.resolve({});
        },
        [done] { done.reject(destroyedError()); });
    co_await done;
}

Task<void> VZVirtualMachine::settleBackendBoot(State expected, std::exception_ptr failure, QString stoppedText)
{
    // The state moved away from the expected one while the boot ran, which only happens through a
    // stop or a guest stop. The caller then always gets operationCancelled.
    if (m_state != expected) {
        // A stop came first; the guest may have come up after it and must not stay.
        if (!failure) {
            Task<void> ending = m_backend->stop();
            co_await ending;
        }
        throw vzError::make(vzError::operationCancelled, stoppedText);
    }
    // Failed without interference: go back to stopped and pass on the backend's own error.
    if (failure) {
        setState(State::stopped);
        std::rethrow_exception(failure);
    }
}

Task<void> VZVirtualMachine::pause()
{
    assertOwnerThread("pause");
    if (!canPause())
        throw transitionError(QStringLiteral("pause"));
    if (m_backend) {
        std::function<Task<void>()> work = [this] { return m_backend->pause(); };
        Task<void> transition = runBackendTransition(QStringLiteral("pause"), work, State::pausing, State::paused,
                                                     State::running);
        co_await transition;
        co_return;
    }
    Task<void> transition = runTransition(QStringLiteral("pause"), VZSimulatedOperation::pause, m_timings.pause,
                                          State::pausing, State::paused, State::running);
    co_await transition;
}

Task<void> VZVirtualMachine::resume()
{
    assertOwnerThread("resume");
    if (!canResume())
        throw transitionError(QStringLiteral("resume"));
    if (m_backend) {
        std::function<Task<void>()> work = [this] { return m_backend->resume(); };
        Task<void> transition = runBackendTransition(QStringLiteral("resume"), work, State::resuming, State::running,
                                                     State::paused);
        co_await transition;
        co_return;
    }
    Task<void> transition = runTransition(QStringLiteral("resume"), VZSimulatedOperation::resume, m_timings.resume,
                                          State::resuming, State::running, State::paused);
    co_await transition;
}

Task<void> VZVirtualMachine::runBackendTransition(QString action, std::function<Task<void>()> work, State through,
                                                  State to, State onFailure)
{
    if (!setState(through))
        throw destroyedError();
    QPointer<VZVirtualMachine> self(this);
    std::exception_ptr failure;
    try {
        Task<void> working = work();
        co_await working;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw destroyedError();
    // Something else moved the machine while the work ran. The state is left as it is, and the
    // caller gets the work's own error or, failing that, a transition error.
    if (m_state != through) {
        if (failure)
            std::rethrow_exception(failure);
        throw transitionError(action);
    }
    if (failure) {
        // The work failed: return to the state the caller gave for that case, such as running
        // after a failed pause.
        setState(onFailure);
        std::rethrow_exception(failure);
    }
    setState(to);
}

void VZVirtualMachine::backendGuestStopped()
{
    // Already down, for example after stop() finished; the delegate is not told twice.
    if (m_state == State::stopped || m_state == State::error)
        return;
    QPointer<VZVirtualMachine> self(this);
    // The delegate hears of the stop before the state changes, and it may destroy the machine.
    if (m_delegate)
        m_delegate->guestDidStop(this);
    if (self)
        setState(State::stopped);
}

Task<void> VZVirtualMachine::runTransition(QString action, VZSimulatedOperation operation, Milliseconds duration,
                                           State through, State to, State onFailure)
{
    Completion<std::monostate> done;
    if (!setState(through))
        throw destroyedError();
    scheduleStep(
        duration,
        [this, done, action, operation, through, to, onFailure] {
            // A stop, or the guest stopping, changed the state before the step fired.
            if (m_state != through) {
                done.reject(transitionError(action));
                return;
            }
            if (auto failure = takeInjectedFailure(operation)) {
                setState(onFailure);
                done.reject(*failure);
                return;
            }
            setState(to);
            done.resolve({});
        },
        [done] { done.reject(destroyedError()); });
    co_await done;
}

void VZVirtualMachine::requestStop()
{
    assertOwnerThread("requestStop");
    if (!canRequestStop())
        throw transitionError(QStringLiteral("request a stop"));
    // An injected failure applies to both engines and is checked before either is asked.
    if (auto failure = takeInjectedFailure(VZSimulatedOperation::requestStop))
        throw *failure;
    if (m_backend) {
        struct Asking
        {
            // requestStop does not wait for the guest's answer. A failure of the request is logged
            // here and never thrown to the caller.
            static Task<void> run(Task<void> request)
            {
                try {
                    co_await request;
                } catch (const std::exception &error) {
                    log().error(QStringLiteral("The guest could not be asked to stop: %1")
                                    .arg(ErrorInfo::from(error).description));
                }
            }
        };
        Task<void> asking = Asking::run(m_backend->requestStop());
        (void)asking;
        return;
    }
    // The simulated guest reacts only when the test settings say it honours stop requests.
    if (m_guestHonoursStopRequests)
        scheduleGuestShutdown();
}

void VZVirtualMachine::scheduleGuestShutdown()
{
    // At most one simulated shutdown is pending at a time.
    if (m_guestShutdownStep || m_guestShutdownDue)
        return;
    m_guestShutdownStep = scheduleStep(m_timings.guestShutdown, [this] {
        m_guestShutdownStep.reset();
        // If the machine is paused or in another transitional state, the shutdown waits; setState
        // runs it once the machine is running again.
        if (m_state == State::running)
            simulateGuestShutdown();
        else if (m_state != State::stopped && m_state != State::error)
            m_guestShutdownDue = true; // the guest finishes once it runs again
    });
}

Task<void> VZVirtualMachine::stop()
{
    assertOwnerThread("stop");
    if (!canStop())
        throw transitionError(QStringLiteral("stop"));
    State previous = m_state;
    if (m_backend) {
        // A start or restore under way sees the state change and fails as cancelled.
        if (m_state == State::starting || m_state == State::restoring)
            previous = State::stopped;
        std::function<Task<void>()> work = [this] { return m_backend->stop(); };
        Task<void> transition = runBackendTransition(QStringLiteral("stop"), work, State::stopping, State::stopped,
                                                     previous);
        co_await transition;
        co_return;
    }
    if (m_state == State::starting || m_state == State::restoring) {
        // The start or restore under way ends here; whatever happens to the stop, the guest
        // never came up.
        const QString what = m_state == State::starting ? QStringLiteral("starting") : QStringLiteral("restoring");
        // Cancel the pending simulated boot step and reject its waiting caller before the stop
        // itself starts.
        if (m_transitionStep)
            cancelStep(*m_transitionStep);
        m_transitionStep.reset();
        const auto abort = std::exchange(m_abortTransition, nullptr);
        if (abort)
            abort(vzError::make(vzError::operationCancelled,
                                QStringLiteral("The virtual machine was stopped while %1.").arg(what)));
        // If the stop step then fails (by injection), the machine falls back to stopped rather
        // than to starting or restoring.
        previous = State::stopped;
    }
    Task<void> transition = runTransition(QStringLiteral("stop"), VZSimulatedOperation::stop, m_timings.stop,
                                          State::stopping, State::stopped, previous);
    co_await transition;
}

Task<void> VZVirtualMachine::saveMachineStateTo(QString path)
{
    assertOwnerThread("saveMachineStateTo");
    if (m_state != State::paused)
        throw vzError::make(vzError::invalidVirtualMachineState,
                            QStringLiteral("The virtual machine must be paused to save its state (it is %1).")
                                .arg(stateName(m_state)));
    if (m_backend) {
        if (!setState(State::saving))
            throw destroyedError();
        VZSavedMachineState saved;
        saved.configurationFingerprint = m_fingerprint;
        saved.bootCount = m_bootCount;
        saved.uptimeMilliseconds = guestUptimeMilliseconds();
        // Cut to whole seconds in UTC, so 12:00:05.730 is stored as 12:00:05.
        saved.savedAt = QDateTime::fromSecsSinceEpoch(m_clock->now().toSecsSinceEpoch(), Qt::UTC);
        QPointer<VZVirtualMachine> self(this);
        std::exception_ptr failure;
        try {
            Task<void> writing = m_backend->save(path, saved);
            co_await writing;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            throw destroyedError();
        // After a stop, the machine stays stopped instead of being set back to paused.
        if (m_state != State::saving)
            throw vzError::make(vzError::save, QStringLiteral("The machine stopped while its state was saved."));
        // Returns to paused even when writing failed, and only then rethrows.
        setState(State::paused);
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    Completion<std::monostate> done;
    if (!setState(State::saving))
        throw destroyedError();
    scheduleStep(
        m_timings.save,
        [this, done, path] {
            if (m_state != State::saving) {
                done.reject(vzError::make(vzError::save, QStringLiteral("The machine stopped while its state was saved.")));
                return;
            }
            std::optional<PlatformError> failure = takeInjectedFailure(VZSimulatedOperation::save);
            if (!failure) {
                VZSavedMachineState saved;
                saved.configurationFingerprint = m_fingerprint;
                saved.bootCount = m_bootCount;
                saved.uptimeMilliseconds = guestUptimeMilliseconds();
                // The simulated state also keeps the frame number, so a restore continues the
                // framebuffer's count.
                saved.frameNumber = m_framebuffer ? m_framebuffer->frameNumber() : 0;
                const QDateTime now = m_clock->now();
                saved.savedAt = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC);
                try {
                    saved.write(path);
                } catch (const PlatformError &error) {
                    failure = error;
                }
            }
            setState(State::paused);
            if (failure)
                done.reject(*failure);
            else
                done.resolve({});
        },
        [done] { done.reject(destroyedError()); });
    co_await done;
}

Task<void> VZVirtualMachine::restoreMachineStateFrom(QString path)
{
    assertOwnerThread("restoreMachineStateFrom");
    if (m_state != State::stopped && m_state != State::error)
        throw vzError::make(vzError::invalidVirtualMachineState,
                            QStringLiteral("The virtual machine must be stopped to restore a saved state (it is %1).")
                                .arg(stateName(m_state)));
    if (m_unavailableReason)
        throw vzError::make(vzError::notSupported, *m_unavailableReason);
    if (m_backend) {
        if (!setState(State::restoring))
            throw destroyedError();
        QPointer<VZVirtualMachine> self(this);
        std::exception_ptr failure;
        std::optional<VZSavedMachineState> saved;
        // The backend runs this on the saved state before it restores the guest. It copies the
        // fingerprint instead of capturing this.
        std::function<void(const VZSavedMachineState &)> check = [fingerprint = m_fingerprint](const VZSavedMachineState &state) {
            if (state.configurationFingerprint != fingerprint)
                throw vzError::invalidConfiguration(
                    QStringLiteral("The saved state belongs to a virtual machine with a different configuration."));
        };
        try {
            checkBootResources();
            Task<VZSavedMachineState> reading = m_backend->restore(path, check);
            saved = co_await reading;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            throw destroyedError();
        Task<void> settling = settleBackendBoot(State::restoring, failure,
                                                QStringLiteral("The virtual machine was stopped while restoring."));
        co_await settling;
        // saved is set here, because settleBackendBoot only returns when there was no failure.
        m_bootCount = saved->bootCount;
        m_uptimeMilliseconds = saved->uptimeMilliseconds;
        // A restored machine is left paused; the caller resumes it.
        setState(State::paused);
        co_return;
    }
    Completion<std::monostate> done;
    if (!setState(State::restoring))
        throw destroyedError();
    m_abortTransition = [done](const PlatformError &error) { done.reject(error); };
    m_transitionStep = scheduleStep(
        m_timings.restore,
        [this, done, path] {
            m_transitionStep.reset();
            m_abortTransition = nullptr;
            std::optional<PlatformError> failure = takeInjectedFailure(VZSimulatedOperation::restore);
            std::optional<VZSavedMachineState> saved;
            if (!failure) {
                try {
                    checkBootResources();
                    saved = VZSavedMachineState::read(path);
                    if (saved->configurationFingerprint != m_fingerprint)
                        failure = vzError::invalidConfiguration(
                            QStringLiteral("The saved state belongs to a virtual machine with a different configuration."));
                } catch (const PlatformError &error) {
                    failure = error;
                }
            }
            if (failure) {
                setState(State::stopped);
                done.reject(*failure);
                return;
            }
            // The simulated restore also comes back paused, with the saved boot count, uptime and
            // frame number.
            m_bootCount = saved->bootCount;
            m_uptimeMilliseconds = saved->uptimeMilliseconds;
            if (m_framebuffer)
                m_framebuffer->setFrameNumber(saved->frameNumber);
            setState(State::paused);
            done.resolve({});
        },
        [done] { done.reject(destroyedError()); });
    co_await done;
}

QList<VZSocketDevice *> VZVirtualMachine::socketDevices() const
{
    QList<VZSocketDevice *> devices;
    for (VZVirtioSocketDevice *device : m_socketDevices)
        devices.append(device);
    return devices;
}

void VZVirtualMachine::injectFailure(VZSimulatedOperation operation, const PlatformError &error, int times)
{
    // A count of 0 adds nothing. A negative count never goes down in takeInjectedFailure, so that
    // failure repeats until clearInjectedFailures.
    if (times == 0)
        return;
    m_failures.emplace(operation, InjectedFailure{error, times});
}

void VZVirtualMachine::clearInjectedFailures()
{
    m_failures.clear();
}

std::optional<PlatformError> VZVirtualMachine::takeInjectedFailure(VZSimulatedOperation operation)
{
    auto it = m_failures.find(operation);
    if (it == m_failures.end())
        return std::nullopt;
    PlatformError error = it->second.error;
    // With times 2, the first take leaves 1, and the second leaves 0 and removes the entry.
    if (it->second.remaining > 0 && --it->second.remaining == 0)
        m_failures.erase(it);
    return error;
}

void VZVirtualMachine::simulateGuestShutdown()
{
    assertOwnerThread("simulateGuestShutdown");
    // Only a running or paused guest can shut down; any other state ignores the call.
    if (m_state != State::running && m_state != State::paused)
        return;
    QPointer<VZVirtualMachine> self(this);
    if (m_delegate)
        m_delegate->guestDidStop(this);
    if (self)
        setState(State::stopped);
}

void VZVirtualMachine::simulateGuestError(const PlatformError &error)
{
    assertOwnerThread("simulateGuestError");
    if (m_state == State::stopped || m_state == State::error)
        return;
    QPointer<VZVirtualMachine> self(this);
    if (m_delegate)
        m_delegate->virtualMachineDidStopWithError(this, error);
    if (self)
        setState(State::error);
}

void VZVirtualMachine::simulateStateForTesting(int rawState)
{
    assertOwnerThread("simulateStateForTesting");
    // Sets the state directly, skipping all of setState's side effects, but still emits
    // stateChanged.
    m_state = State(rawState);
    Q_EMIT stateChanged(m_state);
}

quint64 VZVirtualMachine::scheduleStep(Milliseconds duration, std::function<void()> step,
                                       std::function<void()> abandon)
{
    const quint64 id = m_nextStep++;
    auto fire = [this, id] {
        // An entry that is missing was cancelled or abandoned, and the fire does nothing.
        auto node = m_steps.extract(id);
        if (node.empty())
            return;
        if (node.mapped().timer) {
            // The timer that fires may not be destroyed inside its own callback; let it go
            // at the next turn of the event loop (not tied to this machine, which the step
            // may destroy).
            std::shared_ptr<ClockTimer> spent(std::move(node.mapped().timer));
            QTimer::singleShot(0, [spent] {});
        }
        // The step is moved out of the entry before it runs, so it may schedule or cancel steps,
        // or destroy the machine, without touching a live map node.
        const std::function<void()> run = std::move(node.mapped().run);
        run();
    };
    Step &entry = m_steps[id];
    entry.run = std::move(step);
    entry.abandon = std::move(abandon);
    // A zero or negative duration runs at the next event-loop turn without a timer. cancelStep
    // still stops it, because fire then finds no entry.
    if (duration > Milliseconds(0))
        entry.timer = m_clock->schedule(duration, Clock::Repeat::Once, fire);
    else
        QMetaObject::invokeMethod(this, fire, Qt::QueuedConnection);
    return id;
}

void VZVirtualMachine::cancelStep(quint64 id)
{
    // A cancelled step's abandon is never called. Any waiting caller has to be rejected by whoever
    // cancels it, as stop() does through m_abortTransition.
    auto node = m_steps.extract(id);
    if (!node.empty() && node.mapped().timer)
        node.mapped().timer->cancel();
}

} // namespace halvane
