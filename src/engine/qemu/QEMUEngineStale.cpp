/*
 * Finds QEMU processes left over from earlier sessions, stops them, and removes orphaned runtime
 * folders. stopStaleInstanceIfAny() probes a folder's QMP socket. If a listener answers QMP,
 * shutDownStaleInstance() picks a plan from "query-status" and waits for the connection to drop;
 * if the listener does not answer, it is terminated by pid. sweepOrphanedInstances() runs once per
 * engine and starts one sweepOrphan() per unclaimed folder owned by this user, recording each in
 * m_orphanSweeps until that sweep ends. sweepOrphan() decides whether the listener is an orphan,
 * stops it, ends a listening TPM peer and deletes the folder if nothing claimed it meanwhile.
 * Cancellation is always rethrown, while other QMP failures are swallowed so the shutdown falls
 * through to the next step.
 */
#include "engine/qemu/QEMUEngine.h"

#include "engine/qemu/QEMURuntimeDirectory.h"
#include "engine/qemu/QMPConnection.h"
#include "engine/qemu/UnixSocketPeer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace halvane {

namespace {

const QString qemuEngineStaleQEMUPrefix = QStringLiteral("qemu-system");
const QString qemuEngineStaleTPMPrefix = QStringLiteral("swtpm");
// Timeouts are seconds as doubles and pauses are Milliseconds.
constexpr double qemuEngineStaleTerminateGrace = 5.0;
constexpr double qemuEngineStaleConnectTimeout = 2.0;
constexpr double qemuEngineStaleCommandTimeout = 5.0;
constexpr double qemuEngineStaleQuitTimeout = 2.0;
// Together with the silence pause this allows up to 20 × 200 ms = 4 s for the socket to go quiet
// after a stop.
constexpr int qemuEngineStaleSilenceChecks = 20;
constexpr Milliseconds qemuEngineStaleSilencePause{200};
constexpr Milliseconds qemuEngineStalePowerdownPoll{200};
constexpr Milliseconds qemuEngineStaleQuitPoll{100};

// The program file behind a process, through /proc; empty when it cannot be read.
QString qemuEngineStaleExecutable(qint64 pid)
{
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
}

// A pause on the clock that a cancellation only shortens.
Task<void> qemuEngineStalePause(Clock &clock, Milliseconds duration)
{
    // A cancelled sleep returns early instead of throwing, so each polling loop below simply
    // rechecks its connection and deadline.
    try {
        co_await clock.sleep(duration);
    } catch (const CancelledError &) {
    }
}

} // namespace

QString toString(QEMUEngine::StaleShutdownPlan plan)
{
    switch (plan) {
    case QEMUEngine::StaleShutdownPlan::powerDown:
        return QStringLiteral("powerDown");
    case QEMUEngine::StaleShutdownPlan::resumeAndPowerDown:
        return QStringLiteral("resumeAndPowerDown");
    case QEMUEngine::StaleShutdownPlan::quit:
        return QStringLiteral("quit");
    }
    // Reached only for a value outside the three enumerators.
    return {};
}

// Makes the path absolute and cleaned, then resolves links when the path exists;
// canonicalFilePath() is empty for a missing path, so the cleaned form is used then. Example:
// "a/../b" with working folder /tmp gives "/tmp/b" even if it does not exist.
QString QEMUEngine::resolvedPath(const QString &path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    const QString canonical = QFileInfo(clean).canonicalFilePath();
    return canonical.isEmpty() ? clean : canonical;
}

bool QEMUEngine::isSweeping(const QString &runtime) const
{
    // A folder stays listed here from the start of its sweep until that sweep finishes while the
    // engine still exists.
    return m_orphanSweeps.contains(resolvedPath(runtime));
}

bool QEMUEngine::isClaimed(const QString &resolvedRuntime) const
{
    // Each claimed directory is resolved again on every call, so the comparison holds even if a
    // link changed after it was claimed.
    for (const QString &directory : m_runtimeDirectories) {
        if (resolvedPath(directory) == resolvedRuntime)
            return true;
    }
    return false;
}

std::optional<qint64> QEMUEngine::parentProcessID(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One read of at most 4096 bytes is enough to reach the parent field, which comes early in the
    // line.
    const QByteArray text = stat.read(4096);
    // "pid (name) state ppid …": the name may hold spaces and parentheses.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // After the last ')', the state is field 0 and the parent pid is field 1. Example: "123 (qemu
    // (x)) S 1 …" leaves "S 1 …", so the parent is 1.
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    if (fields.size() < 2)
        return std::nullopt;
    bool ok = false;
    const qint64 parent = fields.at(1).toLongLong(&ok);
    if (!ok || parent < 0)
        return std::nullopt;
    return parent;
}

bool QEMUEngine::ownerIsAlive(const QString &runtime, bool whenUnknown) const
{
    // An owner pid that is missing or below 1 cannot be checked, so the caller's default decides.
    const std::optional<qint32> owner = QEMURuntimeDirectory::ownerPID(runtime);
    if (!owner || *owner < 1)
        return whenUnknown;
    if (*owner == m_ownProcessID)
        return true;
    // Signal 0 only tests for the process. EPERM means it exists under another user, so only ESRCH
    // counts as gone.
    if (::kill(pid_t(*owner), 0) == 0)
        return true;
    return errno != ESRCH;
}

QEMUEngine::StaleShutdownPlan QEMUEngine::staleShutdownPlan(const std::optional<QString> &runState)
{
    // An empty optional matches none of these strings, so a failed "query-status" falls through to
    // quit.
    if (runState == QStringLiteral("running") || runState == QStringLiteral("suspended"))
        return StaleShutdownPlan::powerDown;
    if (runState == QStringLiteral("paused"))
        return StaleShutdownPlan::resumeAndPowerDown;
    return StaleShutdownPlan::quit;
}

Task<void> QEMUEngine::shutDownStaleInstance(QMPConnection &connection, double gracefulTimeout, double quitWait,
                                             Clock &clock)
{
    std::optional<QString> runState;
    // A failed or unanswered status query leaves runState empty, which selects the quit plan.
    try {
        const QMPObject reply =
            co_await connection.execute(QStringLiteral("query-status"), std::nullopt, std::nullopt,
                                        qemuEngineStaleCommandTimeout);
        if (const QMPValue *status = findMember(reply, QStringLiteral("status")))
            runState = status->stringValue();
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
    }
    const StaleShutdownPlan plan = staleShutdownPlan(runState);
    bool quit = true;
    if (plan == StaleShutdownPlan::quit) {
        // With the quit plan and the connection already dropped, QEMU is taken as gone and no quit
        // is sent.
        if (!connection.isConnected())
            co_return;
    } else {
        // A paused guest cannot react to the power button, so it is resumed first; a failed resume
        // still lets the power-down be tried.
        if (plan == StaleShutdownPlan::resumeAndPowerDown) {
            try {
                co_await connection.execute(QStringLiteral("cont"), std::nullopt, std::nullopt,
                                            qemuEngineStaleCommandTimeout);
            } catch (const CancelledError &) {
                throw;
            } catch (...) {
            }
        }
        bool poweringDown = false;
        try {
            co_await connection.execute(QStringLiteral("system_powerdown"), std::nullopt, std::nullopt,
                                        qemuEngineStaleCommandTimeout);
            poweringDown = true;
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
        }
        // The polling happens only if QEMU accepted the power-down. Example: gracefulTimeout 30
        // gives a 30 000 ms deadline checked every 200 ms.
        if (poweringDown) {
            const QDateTime deadline = clock.now().addMSecs(qint64(gracefulTimeout * 1000));
            while (connection.isConnected() && clock.now() < deadline)
                co_await qemuEngineStalePause(clock, qemuEngineStalePowerdownPoll);
        }
        // If the guest shut down and QEMU closed the connection, no quit is needed.
        quit = connection.isConnected();
    }
    if (!quit)
        co_return;
    try {
        co_await connection.execute(QStringLiteral("quit"), std::nullopt, std::nullopt, qemuEngineStaleQuitTimeout);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
    }
    // The wait after "quit" runs even if the command failed, since QEMU may exit without
    // answering.
    const QDateTime deadline = clock.now().addMSecs(qint64(quitWait * 1000));
    while (connection.isConnected() && clock.now() < deadline)
        co_await qemuEngineStalePause(clock, qemuEngineStaleQuitPoll);
}

Task<void> QEMUEngine::stopStaleInstanceIfAny(QString runtime, double gracefulTimeout)
{
    const QString socket = QDir(runtime).filePath(QEMURuntimeDirectory::QMPSocketName);
    // QFileInfo::exists() is false for a link whose target is gone, so the link check keeps such a
    // leftover socket in play.
    if (!QFileInfo::exists(socket) && !QFileInfo(socket).isSymLink())
        co_return;
    const UnixSocketPeer::Probe probe = UnixSocketPeer::probe(socket);
    // Nothing accepts on the socket, so it is a leftover file and is removed without contacting
    // anyone.
    if (probe.kind == UnixSocketPeer::Probe::Kind::noListener) {
        QFile::remove(socket);
        co_return;
    }
    Clock &clock = m_clock;
    auto connection = std::make_unique<QMPConnection>(clock);
    bool connected = false;
    try {
        // A connection that fails within 2 s is not an error here; the pid-based path below
        // handles it.
        co_await connection->connect(socket, qemuEngineStaleConnectTimeout);
        connected = true;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
    }

    if (connected) {
        m_logger.error(QStringLiteral("A QEMU left from an earlier session still holds this VM; stopping it first"));
        co_await shutDownStaleInstance(*connection, gracefulTimeout, staleQuitWait, clock);
        connection->close();
        // The extra termination runs only when the probe named a pid and that process is a QEMU,
        // in case the QMP shutdown left it running.
        if (probe.kind == UnixSocketPeer::Probe::Kind::listening) {
            const std::optional<QString> name = UnixSocketPeer::processName(probe.pid);
            if (name && name->startsWith(qemuEngineStaleQEMUPrefix))
                (void)co_await UnixSocketPeer::terminate(probe.pid, qemuEngineStaleQEMUPrefix,
                                                         qemuEngineStaleTerminateGrace);
        }
        // The socket is rechecked every 200 ms. It is removed once nothing listens, and kept if
        // something still does after the last check.
        for (int check = 0; check < qemuEngineStaleSilenceChecks; ++check) {
            if (!QFileInfo::exists(socket))
                co_return;
            if (UnixSocketPeer::probe(socket).kind == UnixSocketPeer::Probe::Kind::noListener) {
                QFile::remove(socket);
                co_return;
            }
            co_await qemuEngineStalePause(clock, qemuEngineStaleSilencePause);
        }
        co_return;
    }

    // The pid path needs a pid from the probe; an undetermined probe leaves both process and
    // socket alone.
    if (probe.kind == UnixSocketPeer::Probe::Kind::listening) {
        m_logger.error(QStringLiteral("The leftover QEMU (pid %1) does not answer QMP; stopping it by pid").arg(probe.pid));
        const bool gone =
            co_await UnixSocketPeer::terminate(probe.pid, qemuEngineStaleQEMUPrefix, qemuEngineStaleTerminateGrace);
        if (gone)
            QFile::remove(socket);
    } else {
        m_logger.error(
            QStringLiteral("A process listens on %1 but cannot be identified; keeping the socket").arg(socket));
    }
}

void QEMUEngine::sweepOrphanedInstances(const std::optional<QString> &temporaryDirectory)
{
    // The flag is set before any work, so a second call does nothing even while the first call's
    // sweeps are still running.
    if (m_didSweepOrphans)
        return;
    m_didSweepOrphans = true;
    const QDir root(QEMURuntimeDirectory::baseDirectory(temporaryDirectory));
    const QFileInfoList entries =
        root.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    QSet<QString> claimed;
    for (const QString &directory : std::as_const(m_runtimeDirectories))
        claimed.insert(resolvedPath(directory));
    // Folders are compared by owner uid, so only this user's runtime folders qualify.
    const uint ownUser = ::getuid();
    for (const QFileInfo &entry : entries) {
        // Only real folders of this user: a link or someone else's folder is never swept.
        if (entry.isSymLink() || !entry.isDir() || entry.ownerId() != ownUser)
            continue;
        const QString resolved = resolvedPath(entry.filePath());
        // A folder in use by this engine, or one whose sweep is already running, is skipped.
        if (claimed.contains(resolved) || m_orphanSweeps.contains(resolved))
            continue;
        const Completion<bool> done;
        // The entry is recorded before the sweep starts, so isSweeping() and later duplicate
        // checks see it at once.
        m_orphanSweeps.insert(resolved, done);
        struct Sweep
        {
            static Task<void> run(QPointer<QEMUEngine> engine, QString runtime, QString resolved,
                                  Completion<bool> done)
            {
                // The QPointer makes the sweep skip its work and its map update if the engine is
                // destroyed before or during the await; done resolves in either case.
                if (engine) {
                    co_await engine->sweepOrphan(runtime);
                    if (engine)
                        engine->m_orphanSweeps.remove(resolved);
                }
                done.resolve(true);
            }
        };
        // Nothing here awaits the task; each sweep removes its own entry and resolves its
        // completion.
        Task<void> sweeping = Sweep::run(QPointer<QEMUEngine>(this), entry.filePath(), resolved, done);
        (void)sweeping;
    }
}

Task<void> QEMUEngine::sweepOrphan(QString runtime)
{
    // Checked after each await, because the engine can be destroyed while a stop is under way.
    QPointer<QEMUEngine> self(this);
    const QDir directory(runtime);
    const QString socket = directory.filePath(QEMURuntimeDirectory::QMPSocketName);
    if (!QFileInfo::exists(socket) && !QFileInfo(socket).isSymLink())
        co_return;
    const UnixSocketPeer::Probe probe = UnixSocketPeer::probe(socket);
    switch (probe.kind) {
    // Without knowing who holds the socket, the folder is left untouched.
    case UnixSocketPeer::Probe::Kind::undetermined:
        co_return;
    case UnixSocketPeer::Probe::Kind::listening: {
        const std::optional<QString> name = UnixSocketPeer::processName(probe.pid);
        const std::optional<qint64> parent = parentProcessID(probe.pid);
        // A listener whose name is known but not a QEMU is never treated as an orphan. Example:
        // name "qemu-system-aarch64" passes, and the parent test then decides.
        bool orphan = !name || name->startsWith(qemuEngineStaleQEMUPrefix);
        if (orphan) {
            if (parent) {
                // Its parent is no running instance of this program: PID 1, or a subreaper
                // such as the user's service manager that took it over.
                const QString ownProgram = qemuEngineStaleExecutable(m_ownProcessID);
                // An unreadable own executable also counts as an orphan, since the parent cannot
                // be matched then.
                orphan = *parent <= 1 || ownProgram.isEmpty() || qemuEngineStaleExecutable(*parent) != ownProgram;
            } else {
                // With no readable parent, an owner pid that cannot be checked counts as alive, so
                // the folder is kept.
                orphan = !ownerIsAlive(runtime, true);
            }
        }
        if (!orphan) {
            m_logger.info(QStringLiteral("The process in runtime folder %1 (pid %2) is not an orphan; leaving it")
                              .arg(QFileInfo(runtime).fileName())
                              .arg(probe.pid));
            co_return;
        }
        m_logger.error(QStringLiteral("Cleaning up a QEMU left from an earlier session (pid %1, folder %2)")
                           .arg(probe.pid)
                           .arg(QFileInfo(runtime).fileName()));
        co_await stopStaleInstanceIfAny(runtime, staleGracefulTimeout);
        if (!self)
            co_return;
        // If anything still listens after the stop, or the result is undetermined, the folder is
        // kept.
        if (UnixSocketPeer::probe(socket).kind != UnixSocketPeer::Probe::Kind::noListener)
            co_return;
        break;
    }
    case UnixSocketPeer::Probe::Kind::noListener:
        // Here an owner that cannot be checked counts as gone, since no process holds the socket.
        if (ownerIsAlive(runtime, false))
            co_return;
        break;
    }

    const UnixSocketPeer::Probe tpm = UnixSocketPeer::probe(directory.filePath(QEMURuntimeDirectory::TPMSocketName));
    // A TPM peer still listening in the folder is ended too, checked against the "swtpm" name
    // prefix.
    if (tpm.kind == UnixSocketPeer::Probe::Kind::listening) {
        (void)co_await UnixSocketPeer::terminate(tpm.pid, qemuEngineStaleTPMPrefix, qemuEngineStaleTerminateGrace);
        if (!self)
            co_return;
    }
    // Checked again, because a launch may have claimed this folder during the awaits above.
    if (!isClaimed(resolvedPath(runtime)))
        QDir(runtime).removeRecursively();
}

} // namespace halvane
