// Control of a running QEMU: stop with escalation, shutdown request, pause, resume, keys and
// the one teardown.

#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"

#include "core/async/Shielded.h"
#include "core/errors/Error.h"
#include "engine/qemu/QMPValue.h"
#include "models/HalvaneError.h"

#include <QPointer>
#include <QProcess>

#include <csignal>

namespace halvane {

// Reduces one QMP command to a bool for the stop and key paths: false without a connection or on
// any failure, so the caller escalates or moves on. A cancellation is rethrown so that a cancelled
// caller ends instead of escalating.
Task<bool> QEMUProcessSupervisor::execute(QString command, std::optional<JsonObject> arguments,
                                          double timeout)
{
    if (!m_connection)
        co_return false;
    try {
        Task<QMPObject> reply = m_connection->execute(command, std::move(arguments), {}, timeout);
        (void)co_await reply;
        co_return true;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
        co_return false;
    }
}

// Polls every 100 ms until terminate() has run, giving up after 8 s (about 80 checks). A QEMU that
// is still alive at the deadline is left to the pending SIGKILL rather than waited on.
Task<void> QEMUProcessSupervisor::waitForExit()
{
    const QDateTime deadline = m_clock.now().addMSecs(exitWait.count());
    while (!m_isTerminated && m_clock.now() < deadline)
        co_await sleep(exitWaitPoll);
}

Task<void> QEMUProcessSupervisor::stop(bool force, double gracefulTimeout)
{
    if (m_isTerminated)
        co_return;

    // Without QMP there is nobody to ask, so the stop is forced. QEMU gets SIGTERM (SIGKILL 5 s
    // later), and the TPM emulator is stopped here directly.
    if (!m_connection) {
        m_stopReason = VMStopReason::forced();
        m_didRequestStop = true;
        // Captured before hardTerminate(). Without a QEMU process no exit will come to end the
        // run, so waiting would only spend the full 8 s.
        const bool hadProcess = bool(m_process);
        hardTerminate(killAfterSeconds);
        stopSWTPM();
        if (hadProcess)
            co_await waitForExit();
        co_return;
    }

    // The quit's outcome is ignored: hardTerminate() returns at once when QEMU has already exited,
    // and otherwise escalates.
    if (force) {
        // Powering off a guest whose state was just saved ends its suspend.
        m_stopReason = m_holdsSavedState ? VMStopReason::suspended() : VMStopReason::forced();
        m_didRequestStop = true;
        (void)co_await execute(QStringLiteral("quit"), std::nullopt, quitTimeout);
        hardTerminate(killAfterSeconds);
        co_await waitForExit();
        co_return;
    }

    m_didRequestStop = true;
    m_stopReason = VMStopReason::requested();
    // Snapshot of the withdrawal counter: only a withdrawForcedStop() made after this point ends
    // this stop's wait.
    const quint64 withdrawals = m_forcedStopWithdrawals;
    // A guest paused by the user or a disk error must be continued to act on the power-down
    // request. If "cont" fails, the status stays paused and the request is still tried.
    if (m_status == VMStatus::paused && !m_didBeginSavingState) {
        const bool continued =
            co_await execute(QStringLiteral("cont"), std::nullopt, contBeforePowerdownTimeout);
        if (continued)
            updateStatus(VMStatus::running);
    }
    const bool askedGuest =
        co_await execute(QStringLiteral("system_powerdown"), std::nullopt, powerdownTimeout);
    // If not even the request reached QEMU, nothing will power the guest down, so it is forced at
    // once.
    if (!askedGuest) {
        m_stopReason = VMStopReason::forced();
        hardTerminate(killAfterSeconds);
        co_await waitForExit();
        co_return;
    }
    // A hold keeps the wait going past the deadline; the deadline itself stays where it was, so
    // the stop goes on with what is left of its grace once the hold ends.
    const QDateTime deadline = m_clock.now().addMSecs(qint64(gracefulTimeout * 1000));
    // Makes the held-grace message appear once per stop, not at every 250 ms poll.
    bool toldHeld = false;
    while (true) {
        // QEMU has exited and the run ended: the guest shut down as asked, and the reason stays
        // requested.
        if (m_isTerminated)
            co_return;
        if (m_forcedStopWithdrawals != withdrawals) {
            m_logger.info(QStringLiteral("VM %1: the graceful stop was called off; its guest goes on shutting down "
                                         "by itself, without a forced stop")
                              .arg(m_name));
            co_return;
        }
        // Example: with a 30 s grace and a hold from 10 s to 40 s, the grace passes at 30 s while
        // the hold lives. The stop breaks at the first check after 40 s. Had the hold ended at 20
        // s, the remaining 10 s would still apply.
        if (m_clock.now() >= deadline) {
            if (m_forcedStopHolds == 0)
                break;
            if (!toldHeld) {
                toldHeld = true;
                m_logger.info(QStringLiteral("VM %1: the graceful stop's grace has ended, but it is held: the guest "
                                             "is not powered off while the user is asked")
                                  .arg(m_name));
            }
        }
        co_await sleep(gracefulPoll);
    }
    m_logger.error(
        QStringLiteral("VM %1 ignored the graceful shutdown request; forcing a stop").arg(m_name));
    // Recorded before the quit, so the run's end reads as forced whatever the quit returns.
    m_stopReason = VMStopReason::forced();
    (void)co_await execute(QStringLiteral("quit"), std::nullopt, quitTimeout);
    hardTerminate(killAfterSeconds);
    co_await waitForExit();
}

// The counter is undone by the callback handed to the hold. The QPointer makes that callback do
// nothing once the supervisor is gone.
ForcedStopHold QEMUProcessSupervisor::holdForcedStop()
{
    ++m_forcedStopHolds;
    return ForcedStopHold([self = QPointer<QEMUProcessSupervisor>(this)] {
        if (self)
            --self->m_forcedStopHolds;
    });
}

// Leaves m_didRequestStop and m_stopReason untouched, unlike stop(). QMP failures propagate to the
// caller.
Task<void> QEMUProcessSupervisor::requestShutdown()
{
    const QString refusal = tr("This VM cannot be asked to shut down.");
    if (m_isTerminated || !m_connection)
        throw HalvaneError::vmStopFailed(refusal);
    if (m_status == VMStatus::paused) {
        // A guest paused for a state save must stay paused, so the request is refused rather than
        // continuing it.
        if (m_didBeginSavingState)
            throw HalvaneError::vmStopFailed(refusal);
        Task<QMPObject> continuing =
            m_connection->execute(QStringLiteral("cont"), std::nullopt, {}, contBeforePowerdownTimeout);
        (void)co_await continuing;
        updateStatus(VMStatus::running);
    }
    // Checked again because the run may have ended and dropped its connection while "cont" was
    // awaited.
    if (!m_connection)
        throw HalvaneError::vmStopFailed(refusal);
    Task<QMPObject> powerdown =
        m_connection->execute(QStringLiteral("system_powerdown"), std::nullopt, {}, powerdownTimeout);
    (void)co_await powerdown;
}

Task<void> QEMUProcessSupervisor::pause()
{
    if (!m_connection || m_status != VMStatus::running)
        throw HalvaneError::vmNotRunning(m_name);
    Task<QMPObject> stopping =
        m_connection->execute(QStringLiteral("stop"), std::nullopt, {}, pauseResumeTimeout);
    (void)co_await stopping;
    // Set only after QEMU accepted "stop"; a failure throws and leaves the status running.
    updateStatus(VMStatus::paused);
}

Task<void> QEMUProcessSupervisor::resume()
{
    if (!m_connection || m_status != VMStatus::paused)
        throw HalvaneError::vmNotRunning(m_name);
    // The old pause is cleared before "cont", so that a pause set during the recheck below is a
    // new one.
    const bool hadDiskErrorPause = m_diskErrorPause.has_value();
    m_diskErrorPause.reset();
    Task<QMPObject> continuing =
        m_connection->execute(QStringLiteral("cont"), std::nullopt, {}, pauseResumeTimeout);
    (void)co_await continuing;
    // A guest that runs again has moved past any saved state. A later forced stop is then recorded
    // as forced, not as suspended.
    m_didBeginSavingState = false;
    m_holdsSavedState = false;
    updateStatus(VMStatus::running);
    if (!hadDiskErrorPause)
        co_return;
    // QEMU pauses the guest again at once when the disk is still full; report that instead
    // of a resume that did not last.
    const QDateTime deadline = m_clock.now().addMSecs(diskErrorRecheck.count());
    // With 1500 ms and 50 ms polls, this is at most about 30 checks. It ends early when the run
    // ends or a new disk-error pause arrives.
    while (m_clock.now() < deadline && !m_isTerminated && !m_diskErrorPause)
        co_await sleep(diskErrorRecheckPoll);
    if (m_diskErrorPause)
        throw *m_diskErrorPause;
}

Task<void> QEMUProcessSupervisor::sendKey(QString qcode)
{
    if (!m_connection || m_isTerminated)
        co_return;
    // Press then release, each its own input-send-event. A failed press still sends the release.
    for (const bool down : {true, false}) {
        JsonObject key{{QStringLiteral("type"), QStringLiteral("qcode")},
                       {QStringLiteral("data"), qcode}};
        JsonObject data{{QStringLiteral("down"), down}, {QStringLiteral("key"), std::move(key)}};
        JsonObject event{{QStringLiteral("type"), QStringLiteral("key")},
                         {QStringLiteral("data"), std::move(data)}};
        JsonObject arguments{{QStringLiteral("events"), JsonArray{std::move(event)}}};
        (void)co_await execute(QStringLiteral("input-send-event"), std::move(arguments), inputTimeout);
    }
}

Task<QMPObject> QEMUProcessSupervisor::command(QString name, std::optional<JsonObject> arguments,
                                              std::optional<int> passing, double timeout)
{
    if (!m_connection || m_isTerminated)
        throw HalvaneError::vmNotRunning(m_name);
    Task<QMPObject> reply = m_connection->execute(name, std::move(arguments), passing, timeout);
    co_return co_await reply;
}

Task<void> QEMUProcessSupervisor::refreshMigrationBlockers(double timeout)
{
    // Guards the accesses made after each await, since the supervisor may be destroyed while QEMU
    // answers.
    QPointer<QEMUProcessSupervisor> self(this);
    QStringList reasons;
    try {
        Task<QMPObject> querying = command(QStringLiteral("query-migrate"), std::nullopt, std::nullopt, timeout);
        const QMPObject reply = co_await querying;
        // A reply without an array "blocked-reasons" yields an empty list (nothing blocks).
        // Entries that are not strings are skipped.
        if (const QMPValue *blocked = findMember(reply, QStringLiteral("blocked-reasons"));
            blocked && blocked->arrayValue()) {
            for (const QMPValue &reason : *blocked->arrayValue()) {
                if (const std::optional<QString> text = reason.stringValue())
                    reasons << *text;
            }
        }
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        // A question that crossed the VM's stop (a suspend's, a shutdown's) has nothing left to
        // ask about.
        if (self && !m_didRequestStop && !m_isTerminated)
            m_logger.warning(QStringLiteral("Could not ask QEMU whether %1 can save its memory: %2")
                                 .arg(m_name, ErrorInfo::from(error).description));
        co_return;
    }
    // The answer is logged and stored only when it changed from the last one.
    if (!self || reasons == m_migrationBlockers)
        co_return;
    if (reasons.isEmpty())
        m_logger.info(QStringLiteral("QEMU can save the memory of %1 again").arg(m_name));
    else
        m_logger.info(QStringLiteral("QEMU cannot save the memory of %1: %2")
                          .arg(m_name, reasons.join(QStringLiteral("; "))));
    m_migrationBlockers = std::move(reasons);
}

void QEMUProcessSupervisor::terminate()
{
    if (m_isTerminated)
        return;
    // Set first, so any nested or later call returns at once.
    m_isTerminated = true;
    finishWatchingAcceleratedDriver();
    if (m_connection) {
        if (m_eventToken)
            m_connection->removeObserver(*m_eventToken);
        m_connection->close();
        m_connection.reset();
    }
    m_eventToken.reset();
    // Dropping the handle makes killIfStillRunning() see that the held process is no longer
    // m_process. A SIGKILL still pending then does nothing.
    m_process.reset();
    stopSWTPM();
    finishStatusStreams();
}

void QEMUProcessSupervisor::hardTerminate(double killAfter)
{
    // Nothing to signal without a process or after QEMU has exited. The pid is read now, while the
    // handle is known to be running.
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    const qint64 pid = m_process->processId();
    ::kill(pid_t(pid), SIGTERM);
    // The timer belongs to the supervisor: a supervisor that goes first takes the pending
    // kill with it (its children go to the reaper then), and nothing waits on a clock that
    // may be gone.
    const QPointer<QEMUProcessSupervisor> self(this);
    // Weak, so the pending kill does not keep the QProcess alive past the run.
    const std::weak_ptr<QProcess> process = m_process;
    scheduleKill(killAfter, [self, process, pid, killAfter] {
        if (self)
            self->killIfStillRunning(process, pid, killAfter);
    });
}

void QEMUProcessSupervisor::scheduleKill(double killAfter, std::function<void()> kill)
{
    // Each pending kill has its own key, so several can be outstanding and each is erased alone.
    const quint64 key = m_nextKillTimer++;
    const QPointer<QEMUProcessSupervisor> self(this);
    m_killTimers.emplace(key, m_clock.schedule(Milliseconds(qint64(killAfter * 1000)),
                                               Clock::Repeat::Once,
                                               [self, key, kill = std::move(kill)] {
                                                   kill();
                                                   // A timer is not destroyed from inside
                                                   // its own callback.
                                                   if (self)
                                                       QMetaObject::invokeMethod(
                                                           self.data(),
                                                           [self, key] {
                                                               if (self)
                                                                   self->m_killTimers.erase(key);
                                                           },
                                                           Qt::QueuedConnection);
                                               }));
}

void QEMUProcessSupervisor::killIfStillRunning(const std::weak_ptr<QProcess> &process, qint64 pid,
                                               double killAfter)
{
    const std::shared_ptr<QProcess> held = process.lock();
    // Never a signal to an id whose handle is not this run's QEMU any more: a collected
    // child's id may belong to another process by now.
    if (!held || m_process != held || held->state() == QProcess::NotRunning)
        return;
    // The delay is printed with six decimals, e.g. 5.000000 for the default of 5 s.
    m_logger.error(QStringLiteral("VM %1 still has not exited %2 s after SIGTERM; sending SIGKILL")
                       .arg(m_name)
                       .arg(killAfter, 0, 'f', 6));
    ::kill(pid_t(pid), SIGKILL);
}

} // namespace halvane
