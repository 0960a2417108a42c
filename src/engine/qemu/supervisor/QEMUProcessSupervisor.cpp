/*
 * Runs a QEMU guest, optionally with a swtpm beside it, as children of this process, and publishes
 * the VM's status. start() clears any stale swtpm, launches it and waits for its socket, then
 * launches QEMU, waits for its QMP socket file, connects and optionally restores incoming state
 * before the status becomes running. Failures up to the restore go through startFailureCleanup,
 * which stops swtpm and sets the status to stopped. QEMU's stderr goes into a tail that explains a
 * failed start, and its exit is queued to handleProcessExit behind any QMP events still pending.
 * Every child comes from makeProcess, so it runs with a private umask in its own process group,
 * and it is ended through the reaper if it is still running when its last handle goes.
 */
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"

#include "core/async/Shielded.h"
#include "core/process/ChildLifetime.h"
#include "core/process/ProcessReaper.h"
#include "engine/qemu/UnixSocketPeer.h"
#include "engine/qemu/supervisor/QEMUStartupFailure.h"
#include "models/HalvaneError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

// A child that is still running when its handle goes is ended through the reaper, so
// dropping a handle never blocks the GUI thread the way QProcess's destructor would.
void releaseProcess(QProcess *process)
{
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        // The reaper takes ownership through the unique_ptr, and deleteLater is not used on this
        // path, so the object is freed once.
        ProcessReaper::shared().reap(std::unique_ptr<QProcess>(process));
        return;
    }
    // deleteLater defers the deletion to the event loop, which also covers a release that happens
    // inside one of the process's own signal handlers.
    process->deleteLater();
}

std::shared_ptr<QProcess> makeProcess(QEMUProcessSupervisor::ChildLifetime lifetime)
{
    // The deleter replaces plain delete, so whichever copy of the handle goes last, including one
    // held by a kill timer, decides how the child is released.
    auto process = std::shared_ptr<QProcess>(new QProcess, releaseProcess);
    const bool endsWithApplication = lifetime == QEMUProcessSupervisor::ChildLifetime::endsWithApplication;
    // Taken here in the parent, because inside the modifier getpid would return the child's own
    // id.
    const pid_t parent = ::getpid();
    // The modifier runs in the child between fork and exec.
    process->setChildProcessModifier([endsWithApplication, parent] {
        // Sockets, state files and logs the children create are this user's alone, wherever
        // they lie.
        ::umask(077);
        // A group of its own: a Ctrl+C or a hang-up in the application's terminal goes to the
        // application, which stops or suspends its guests, not straight to the emulators.
        ::setpgid(0, 0);
        // SIGTERM: QEMU then flushes its disk images and leaves; swtpm closes its state.
        if (endsWithApplication)
            endWithParent(parent, SIGTERM);
    });
    return process;
}

bool isRunning(const std::shared_ptr<QProcess> &process)
{
    // A null handle counts as not running, so the lock() of an expired weak pointer can be passed
    // in directly.
    return process && process->state() != QProcess::NotRunning;
}

QString errorText(std::exception_ptr error)
{
    return ErrorInfo::from(error).description;
}

bool isSocketPathTooLong(std::exception_ptr error)
{
    // Rethrowing is the only way to test the type behind an exception_ptr; any other exception
    // type gives false.
    try {
        std::rethrow_exception(error);
    } catch (const QMPConnectionError &connectionError) {
        return connectionError.kind() == QMPConnectionError::Kind::socketPathTooLong;
    } catch (...) {
        return false;
    }
}

QMPConnection::LivenessCheck livenessOf(std::weak_ptr<QProcess> child)
{
    // Holds only a weak pointer, so the check never keeps the QProcess alive; once the handle is
    // gone, the child counts as dead.
    return [child] { return isRunning(child.lock()); };
}

} // namespace

QEMUProcessSupervisor::QEMUProcessSupervisor(QUuid id, HalvaneVMConfig config, VMBundle bundle,
                                             double qmpConnectTimeout, Clock &clock,
                                             QObject *parent)
    : QObject(parent),
      m_id(id),
      m_name(QFileInfo(bundle.directoryPath()).fileName()),
      m_config(std::move(config)),
      m_bundle(std::move(bundle)),
      m_logger(QStringLiteral("QEMUSupervisor")),
      m_qmpConnectTimeout(qmpConnectTimeout),
      m_clock(clock)
{
    // Sent once here, because updateStatus sends only on a change.
    m_statusBroadcaster.send(m_status);
    AcceleratedDriverProbe::forgetFrames(m_id);
}

QEMUProcessSupervisor::~QEMUProcessSupervisor()
{
    // Cuts every path that could call back into this object: the driver watch, the QMP event
    // observer and the QProcess signals connected in launchQEMU. The processes themselves are
    // released by their handles' deleter.
    if (m_driverWatchTask)
        m_driverWatchTask->cancel();
    if (m_connection) {
        if (m_eventToken)
            m_connection->removeObserver(*m_eventToken);
        m_connection->close();
    }
    if (m_process)
        m_process->disconnect(this);
}

qint64 QEMUProcessSupervisor::processID() const
{
    // 0 stands for no process; QProcess also reports 0 once the child is not running.
    return m_process ? m_process->processId() : 0;
}

qint64 QEMUProcessSupervisor::swtpmProcessID() const
{
    return m_swtpmProcess ? m_swtpmProcess->processId() : 0;
}

AsyncStream<VMStatus> QEMUProcessSupervisor::statusUpdates()
{
    return m_statusBroadcaster.subscribe();
}

void QEMUProcessSupervisor::updateStatus(VMStatus status)
{
    // Repeated statuses are dropped, so subscribers and the log see each transition only once.
    if (status == m_status)
        return;
    m_status = status;
    m_logger.info(QStringLiteral("VM %1 → %2").arg(m_name, rawValue(status)));
    m_statusBroadcaster.send(status);
}

void QEMUProcessSupervisor::finishStatusStreams()
{
    m_didFinishStatusStreams = true;
    m_statusBroadcaster.finish();
}

// The state directory is a relative name; it resolves inside the bundle folder because startSWTPM
// makes that folder the working directory. For example, "tpm" and socket S give: socket --tpm2
// --tpmstate dir=tpm --ctrl type=unixio,path=S --terminate.
QStringList QEMUProcessSupervisor::swtpmArguments(const QString &stateDirectoryName,
                                                  const QString &socket)
{
    // This swtpm has no ",terminate" option on the control channel; its "--terminate" flag
    // ends it likewise when QEMU drops the connection.
    return {QStringLiteral("socket"),
            QStringLiteral("--tpm2"),
            QStringLiteral("--tpmstate"),
            QStringLiteral("dir=") + stateDirectoryName,
            QStringLiteral("--ctrl"),
            QStringLiteral("type=unixio,path=") + socket,
            QStringLiteral("--terminate")};
}

Task<void> QEMUProcessSupervisor::sleep(Milliseconds duration)
{
    // A cancelled caller still waits the interval: the loops around end only by their own
    // condition or deadline, and would otherwise spin.
    co_await shielded(m_clock.sleep(duration));
}

Task<void> QEMUProcessSupervisor::clearStaleSWTPM(QString socket)
{
    // A process still listening on the socket path is taken to be a swtpm from an earlier run that
    // would hold the same path and state.
    const UnixSocketPeer::Probe probe = UnixSocketPeer::probe(socket);
    if (probe.kind == UnixSocketPeer::Probe::Kind::listening && probe.pid > 0) {
        m_logger.error(QStringLiteral("A swtpm left from an earlier session (pid %1); stopping it first")
                           .arg(probe.pid));
        try {
            // Waits up to staleSwtpmGrace; the socket is unlinked afterwards whatever the boolean
            // result.
            Task<bool> ending = UnixSocketPeer::terminate(probe.pid, QStringLiteral("swtpm"), staleSwtpmGrace);
            (void)co_await ending;
        } catch (const CancelledError &) {
            // Cancellation passes through, so a cancelled start stops here instead of launching
            // anything.
            throw;
        } catch (const std::exception &) {
            // The new emulator's own failure, if any, is what the start reports.
        }
    }
    ::unlink(QFile::encodeName(socket).constData());
}

void QEMUProcessSupervisor::startSWTPM(const QString &executable, const QString &socket)
{
    const QString stateDirectoryName = QStringLiteral("tpm");
    if (!QDir(m_bundle.directoryPath()).mkpath(stateDirectoryName))
        throw HalvaneError::vmStartupFailed(
            tr("Could not create the folder for the virtual TPM in %1.").arg(m_bundle.directoryPath()));
    std::shared_ptr<QProcess> process = makeProcess(m_childLifetime);
    process->setProgram(executable);
    process->setArguments(swtpmArguments(stateDirectoryName, socket));
    process->setWorkingDirectory(m_bundle.directoryPath());
    // Both outputs go to the null device, so no unread pipe can fill up and stall swtpm.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(QIODevice::ReadOnly);
    // waitForStarted blocks this thread until the exec succeeds or fails.
    if (!process->waitForStarted())
        throw HalvaneError::vmStartupFailed(process->errorString());
    // Stored only after a successful start, so a failed start leaves no handle for stopSWTPM.
    m_swtpmProcess = std::move(process);
}

Task<bool> QEMUProcessSupervisor::waitForSWTPMSocket(QString socket)
{
    QPointer<QEMUProcessSupervisor> self(this);
    const QDateTime deadline = m_clock.now().addMSecs(swtpmSocketWait.count());
    while (m_clock.now() < deadline) {
        // The socket file's appearance is taken as swtpm being ready.
        if (QFileInfo::exists(socket))
            co_return true;
        // A swtpm that has already exited ends the wait at once with false instead of letting it
        // run out the deadline.
        if (!self || !isRunning(m_swtpmProcess))
            co_return false;
        co_await sleep(swtpmSocketPoll);
    }
    // One last look after the deadline, so a socket created during the final sleep still counts.
    co_return QFileInfo::exists(socket);
}

void QEMUProcessSupervisor::stopSWTPM()
{
    if (!m_swtpmProcess)
        return;
    // SIGTERM only; the handle is dropped right away, and a child that is still running is then
    // released through the reaper.
    if (isRunning(m_swtpmProcess))
        ::kill(pid_t(m_swtpmProcess->processId()), SIGTERM);
    m_swtpmProcess.reset();
}

void QEMUProcessSupervisor::startFailureCleanup()
{
    stopSWTPM();
    updateStatus(VMStatus::stopped);
    // Without a QEMU process no exit will ever arrive to finish the teardown, so terminate() runs
    // directly.
    if (m_process)
        finishStatusStreams(); // the teardown follows when QEMU's exit is handled
    else
        terminate();
}

void QEMUProcessSupervisor::abortStartIfStopRequested()
{
    // Checked after the swtpm phase and before QEMU's launch, so a stop requested during the
    // awaits above keeps QEMU from starting.
    if (!m_didRequestStop)
        return;
    startFailureCleanup();
    throw HalvaneError::vmStartupFailed(tr("The VM was stopped while it was starting."));
}

Task<void> QEMUProcessSupervisor::start(QStringList arguments, QEMURuntimePaths paths,
                                        std::optional<QString> restoringFrom)
{
    // One QEMU per supervisor: a second start fails before the status changes.
    if (m_process)
        throw HalvaneError::vmAlreadyRunning(m_name);
    updateStatus(VMStatus::starting);

    if (paths.swtpmSocket) {
        // A socket path without an executable fails the start before anything is launched.
        if (!paths.swtpmExecutable) {
            startFailureCleanup();
            throw HalvaneError::vmStartupFailed(
                tr("Virtual TPM was requested but the swtpm binary is missing."));
        }
        // Runs before startSWTPM so the new swtpm can bind the path that a stale one may still
        // hold.
        co_await clearStaleSWTPM(*paths.swtpmSocket);
        // HalvaneErrors pass through unchanged, and other exceptions become a startup failure
        // carrying their description.
        try {
            startSWTPM(*paths.swtpmExecutable, *paths.swtpmSocket);
        } catch (const HalvaneError &) {
            startFailureCleanup();
            throw;
        } catch (const std::exception &error) {
            startFailureCleanup();
            throw HalvaneError::vmStartupFailed(ErrorInfo::from(error).description);
        }
        const bool ready = co_await waitForSWTPMSocket(*paths.swtpmSocket);
        if (!ready) {
            startFailureCleanup();
            throw HalvaneError::vmStartupFailed(
                tr("The virtual TPM did not start. Try starting the VM again."));
        }
    }

    abortStartIfStopRequested();

    // The tail is shared with the process's signal handlers, so the text collected since launch is
    // still there for startupFailureReason.
    auto tail = std::make_shared<QEMUStderrTail>(stderrTailCapacity);
    std::shared_ptr<QProcess> process = launchQEMU(arguments, paths, tail);
    // launchQEMU returns the handle even when the exec failed. errorString is read before the
    // cleanup runs.
    if (process->state() == QProcess::NotRunning) {
        const QString reason = process->errorString();
        startFailureCleanup();
        throw HalvaneError::vmStartupFailed(reason);
    }
    // From here on m_process is set, so startFailureCleanup leaves the teardown to the exit
    // handler.
    m_process = process;
    m_renderServer = paths.renderServer;
    m_hostProfile = paths.hostProfile;
    m_launchedAt = m_clock.now();

    std::optional<QString> failure;
    // Kept local until it is adopted, so a failed connect never installs an event observer.
    auto connection = std::make_unique<QMPConnection>(m_clock);
    {
        std::weak_ptr<QProcess> child = process;
        std::exception_ptr connectError;
        QMPConnection::LivenessCheck isAlive = livenessOf(child);
        // The connection retries only every 200 ms; watching for QEMU's socket file first
        // lets the first attempt succeed as soon as QEMU listens. The time limit is shared.
        const QDateTime deadline = m_clock.now().addMSecs(qint64(m_qmpConnectTimeout * 1000));
        // An over-long path skips the file poll and leaves the error to connect() at once.
        const bool pathFits =
            paths.qmpSocket.toUtf8().size() <= QMPConnection::maximumSocketPathLength;
        // Polls until the file exists, QEMU exits or the shared deadline passes.
        while (pathFits && !QFileInfo::exists(paths.qmpSocket) && isRunning(process)
               && m_clock.now() < deadline)
            co_await sleep(qmpSocketPoll);
        // Example: with a 10 s timeout and 2.5 s spent polling, connect gets 7.5 s; past the
        // deadline it gets 0 rather than a negative time.
        const double remaining = qMax<qint64>(m_clock.now().msecsTo(deadline), 0) / 1000.0;
        // The error is only captured here and awaited after the catch block, because co_await is
        // not allowed inside a handler.
        try {
            Task<void> connecting = connection->connect(paths.qmpSocket, remaining, std::move(isAlive));
            co_await connecting;
        } catch (const std::exception &) {
            connectError = std::current_exception();
        }
        if (connectError)
            failure = co_await startupFailureReason(process, tail, connectError);
    }

    if (!failure) {
        // The raw pointer is taken before the move; after that, m_connection keeps the object
        // alive.
        QMPConnection *adopted = connection.get();
        adoptConnection(std::move(connection));
        if (restoringFrom) {
            std::exception_ptr restoreError;
            try {
                Task<void> restoring = restoreIncoming(*restoringFrom, adopted, process);
                co_await restoring;
            } catch (const std::exception &) {
                restoreError = std::current_exception();
            }
            if (restoreError)
                failure = co_await startupFailureReason(process, tail, restoreError);
        }
    }

    // QEMU may still be running after a failed connect or restore: it gets SIGTERM now and SIGKILL
    // after killAfterSeconds if it is still there.
    if (failure) {
        if (isRunning(process))
            terminateEscalating(process, killAfterSeconds);
        startFailureCleanup();
        throw HalvaneError::vmStartupFailed(*failure);
    }

    // If the supervisor was terminated while start was awaiting, the start fails, and a failure
    // stop reason supplies the message when there is one.
    if (m_isTerminated) {
        const QString reason =
            m_stopReason && m_stopReason->kind() == VMStopReason::Kind::failure
                ? m_stopReason->message()
                : tr("The VM process exited unexpectedly.");
        // The observer is removed and the connection closed, so no further events reach the
        // supervisor.
        if (m_connection) {
            if (m_eventToken)
                m_connection->removeObserver(*m_eventToken);
            m_connection->close();
            m_connection.reset();
        }
        throw HalvaneError::vmStartupFailed(reason);
    }

    updateStatus(VMStatus::running);
    m_logger.info(QStringLiteral("Launched QEMU VM %1").arg(m_name));
    startWatchingAcceleratedDriver();
}

std::shared_ptr<QProcess> QEMUProcessSupervisor::launchQEMU(const QStringList &arguments,
                                                          const QEMURuntimePaths &paths,
                                                          std::shared_ptr<QEMUStderrTail> tail)
{
    std::shared_ptr<QProcess> process = makeProcess(m_childLifetime);
    process->setProgram(paths.executable);
    process->setArguments(arguments);
    // The environment is replaced only when a render server is given; otherwise the child inherits
    // this process's environment.
    if (paths.renderServer) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("RENDER_SERVER_EXEC_PATH"), *paths.renderServer);
        if (paths.sandboxGroupID)
            environment.insert(QStringLiteral("APP_SANDBOX_GROUP_ID"), *paths.sandboxGroupID);
        else
            environment.remove(QStringLiteral("APP_SANDBOX_GROUP_ID"));
        process->setProcessEnvironment(environment);
    }
    process->setStandardOutputFile(QProcess::nullDevice());
    // The handlers capture the raw pointer, not the handle, so they do not keep the QProcess
    // alive; disconnect(this) cuts them on exit, on a failed start and in the destructor.
    QProcess *raw = process.get();
    connect(raw, &QProcess::readyReadStandardError, this,
            [raw, tail] { tail->append(raw->readAllStandardError()); });
    connect(raw, &QProcess::finished, this, [this, raw, tail](int exitCode, QProcess::ExitStatus) {
        // Qt drains the pipe before reporting the exit, so this is QEMU's last word.
        tail->append(raw->readAllStandardError());
        // Disconnected first, so no later signal from this process reaches the supervisor.
        raw->disconnect(this);
        // For a child killed by a signal Qt reports the signal number as the code.
        const QString text = tail->text();
        // QEMU writes its last events (SHUTDOWN says who asked) before it exits, but the
        // socket's wake-up may come after this one: read them first, so their handling is
        // queued ahead of the exit's.
        if (m_connection)
            m_connection->readPending();
        // Queued, so handleProcessExit runs after the event handling that readPending queued and
        // after this signal handler returns.
        QMetaObject::invokeMethod(
            this, [this, exitCode, text] { handleProcessExit(exitCode, text); },
            Qt::QueuedConnection);
    });
    process->start(QIODevice::ReadWrite);
    // On a failed exec the handlers go, and the caller sees NotRunning and reports errorString.
    if (!process->waitForStarted())
        raw->disconnect(this);
    return process;
}

void QEMUProcessSupervisor::adoptConnection(std::unique_ptr<QMPConnection> connection)
{
    m_connection = std::move(connection);
    // The token is kept so the destructor and the failed-start path can remove the observer before
    // closing.
    m_eventToken = m_connection->observeEvents([this](const QMPMessage &message) {
        // Each event becomes its own turn of the event loop, after whatever the supervisor
        // is doing now.
        QMetaObject::invokeMethod(this, [this, message] { handle(message); },
                                  Qt::QueuedConnection);
    });
}

Task<QString> QEMUProcessSupervisor::startupFailureReason(std::shared_ptr<QProcess> process,
                                                          std::shared_ptr<QEMUStderrTail> tail,
                                                          std::exception_ptr connectError)
{
    // The connection error's own description is the answer whenever no exit status can be had.
    const QString fallback = errorText(connectError);
    // A path-length error is reported as is, with no wait for QEMU to exit.
    if (isSocketPathTooLong(connectError))
        co_return fallback;
    // A QEMU that exits within exitAfterConnectFailure yields a reason built from its exit code,
    // signal and stderr; one still running after that gets the fallback.
    const QDateTime deadline = m_clock.now().addMSecs(exitAfterConnectFailure.count());
    while (isRunning(process) && m_clock.now() < deadline)
        co_await sleep(exitPoll);
    if (isRunning(process))
        co_return fallback;
    // CrashExit marks a child that was ended by a signal.
    const bool wasSignaled = process->exitStatus() == QProcess::CrashExit;
    co_return QEMUStartupFailure::reason(process->exitCode(), wasSignaled, tail->text());
}

void QEMUProcessSupervisor::terminateEscalating(std::shared_ptr<QProcess> process,
                                                double killAfter)
{
    if (!isRunning(process))
        return;
    const qint64 pid = process->processId();
    ::kill(pid_t(pid), SIGTERM);
    // The timer holds the handle until the check, so the id cannot be collected and reused
    // before it; the supervisor owns the timer, so nothing outlives it waiting on a clock.
    const QPointer<QEMUProcessSupervisor> self(this);
    // Example: with killAfter 5, the check runs 5 s after the SIGTERM; a QEMU that has exited by
    // then gets nothing more.
    scheduleKill(killAfter, [self, process, pid, killAfter] {
        if (!self || !isRunning(process))
            return;
        // killAfter is printed with six decimals, so 5 appears as 5.000000.
        self->m_logger.error(
            QStringLiteral("VM %1 still has not exited %2 s after its failed start\uFF0Csending SIGKILL")
                .arg(self->m_name)
                .arg(killAfter, 0, 'f', 6));
        ::kill(pid_t(pid), SIGKILL);
    });
}

} // namespace halvane
