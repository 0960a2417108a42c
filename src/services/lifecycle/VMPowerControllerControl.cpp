// Stop, guest shutdown, pause and resume of a VM that runs, and what the engine says about
// its last stop.
#include "services/lifecycle/VMPowerController.h"

#include "core/errors/Error.h"
#include "engine/VMBundle.h"
#include "engine/VMEngineProtocol.h"
#include "engine/VZEngine.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/lifecycle/VMPowerProgress.h"
#include "services/lifecycle/VMRunSessionTable.h"
#include "services/lifecycle/VMStartProgress.h"
#include "services/storage/SecurityScopedBookmarkStore.h"

namespace halvane {

namespace {

// Holds the start's entry on the board until the start has ended, whichever way. Ended by
// hand: the finished frame may live on for as long as its caller keeps the task.
Task<void> powerControlNotedStart(VMStartProgress::Entry entry, Task<void> start)
{
    std::exception_ptr failure;
    try {
        co_await start;
    } catch (...) {
        failure = std::current_exception();
    }
    entry.end();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

Task<void> VMPowerController::startVM(std::shared_ptr<VMRecord> vm)
{
    const QString name = vm->name();
    const QUuid id = vm->id();
    // Noted before the start runs its first step: the task starts at once.
    VMStartProgress::Entry entry = VMStartProgress::shared().begin(id);
    Task<void> start = loggingFailure(performStart(std::move(vm)), QStringLiteral("start"), name, id, m_logger);
    return powerControlNotedStart(std::move(entry), std::move(start));
}

Task<void> VMPowerController::stopVM(std::shared_ptr<VMRecord> vm, bool force)
{
    const QString name = vm->name();
    const QUuid id = vm->id();
    return loggingFailure(performStop(std::move(vm), force), force ? QStringLiteral("force-stop") : QStringLiteral("stop"),
                          name, id, m_logger);
}

Task<void> VMPowerController::requestGuestShutdown(std::shared_ptr<VMRecord> vm)
{
    const QString name = vm->name();
    const QUuid id = vm->id();
    return loggingFailure(performGuestShutdownRequest(std::move(vm)), QStringLiteral("ask to shut down"), name, id,
                          m_logger);
}

Task<void> VMPowerController::pauseVM(std::shared_ptr<VMRecord> vm)
{
    const QString name = vm->name();
    const QUuid id = vm->id();
    return loggingFailure(performPause(std::move(vm)), QStringLiteral("pause"), name, id, m_logger);
}

Task<void> VMPowerController::resumeVM(std::shared_ptr<VMRecord> vm)
{
    const QString name = vm->name();
    const QUuid id = vm->id();
    return loggingFailure(performResume(std::move(vm)), QStringLiteral("resume"), name, id, m_logger);
}

Task<void> VMPowerController::suspendVM(std::shared_ptr<VMRecord> vm)
{
    const QString name = vm->name();
    const QUuid id = vm->id();
    return loggingSuspend(performSuspend(std::move(vm)), name, id, m_logger);
}

Task<void> VMPowerController::loggingSuspend(Task<void> operation, QString name, QUuid id, Logger logger)
{
    std::optional<HalvaneError> refused;
    try {
        Task<void> suspending = loggingFailure(std::move(operation), QStringLiteral("suspend"), name, id, logger);
        co_await suspending;
    } catch (const SuspendRefusal &refusal) {
        refused = refusal.error;
    }
    if (!refused)
        co_return;
    QString reason = refused->description();
    const QString said = QStringLiteral("Could not suspend %1: ").arg(name);
    if (reason.startsWith(said))
        reason.remove(0, said.size());
    logger.notice(QStringLiteral("Not suspending VM %1 (%2): %3")
                      .arg(name, id.toString(QUuid::WithoutBraces).toUpper(), reason));
    throw *refused;
}

Task<void> VMPowerController::loggingFailure(Task<void> operation, QString verb, QString name, QUuid id,
                                             Logger logger)
{
    try {
        co_await operation;
    } catch (const CancelledError &) {
        throw;
    } catch (const SuspendRefusal &) {
        throw; // logged as a notice by loggingSuspend()
    } catch (...) {
        // The name and the identifier, so the VM's Logs tab finds the line. A failure that
        // already says "Could not suspend <VM>: " is not prefixed twice.
        QString reason = ErrorInfo::from(std::current_exception()).description;
        const QString said = QStringLiteral("Could not %1 %2: ").arg(verb, name);
        if (reason.startsWith(said))
            reason.remove(0, said.size());
        logger.error(QStringLiteral("Could not %1 VM %2 (%3): %4")
                         .arg(verb, name, id.toString(QUuid::WithoutBraces).toUpper(), reason));
        throw;
    }
}

Task<void> VMPowerController::performStop(std::shared_ptr<VMRecord> vm, bool force)
{
    QPointer<VMPowerController> self(this);
    refuseIfBusy(*vm);
    const VMStatus status = vm->status();
    if (status != VMStatus::running && status != VMStatus::paused && status != VMStatus::starting)
        throw HalvaneError::vmNotRunning(vm->name());

    // Every window shows the wait, whoever began the stop. The windows count it down against
    // the wall clock; every engine gives the guest the same grace before it powers it off.
    VMPowerProgress::Entry waiting;
    if (!force && status != VMStatus::starting) {
        waiting = m_progress->beginGracefulStop(
            vm->id(), QDateTime::currentDateTimeUtc().addMSecs(qint64(VZEngine::gracefulStopTimeoutSeconds * 1000)));
        m_logger.info(QStringLiteral("Stopping VM %1: its guest is asked to shut down, and it is powered off after "
                                     "%2 seconds if it has not")
                          .arg(vm->name())
                          .arg(VZEngine::gracefulStopTimeoutSeconds));
    }

    // A paused guest cannot shut down by itself: give it back its processors first.
    if (status == VMStatus::paused && !force) {
        Task<void> resuming = m_engine->resume(vm->id());
        co_await resuming;
        if (!self)
            throw CancelledError();
        m_statusRecorder.record(VMStatus::running, *vm, false);
    }

    Task<void> stopping = m_engine->stop(vm->id(), force);
    co_await stopping;
    if (!self)
        throw CancelledError();
    if (!force) {
        // Called off before its grace ended (withdrawForcedStop): the guest shuts down by
        // itself, and the status watch records the stop when it is down. Until then every
        // window shows it shutting down, with nothing counting down, rather than simply
        // running.
        const std::optional<VMStatus> now = m_engine->status(vm->id());
        if (now == VMStatus::running || now == VMStatus::paused || now == VMStatus::starting) {
            followShutdownByItself(vm->id());
            co_return;
        }
    }

    noteStopReason(vm->id());
    const VMStatusRecorder::Outcome outcome = m_statusRecorder.record(VMStatus::stopped, *vm, true);
    if (!outcome.installationCompleted)
        vm->setUpdatedAt(m_clock->now());
    save();
    syncQuietly();
    if (const VMRunSessionTable::SessionPointer session = m_runSessions->current(vm->id()))
        session->endAccess();
    m_logger.info(QStringLiteral("Stopped VM: %1").arg(vm->name()));
}

ForcedStopHold VMPowerController::holdForcedStop(const QUuid &vmID)
{
    // Shared: the hold's release is copied, and each part must end exactly once.
    auto engineHold = std::make_shared<ForcedStopHold>(m_engine->holdForcedStop(vmID));
    auto shown = std::make_shared<VMPowerProgress::Entry>(m_progress->holdGracefulStops(vmID));
    return ForcedStopHold([engineHold, shown] {
        engineHold->end();
        shown->end();
    });
}

void VMPowerController::withdrawForcedStop(const QUuid &vmID)
{
    // A countdown still shown until the stop's next check would promise a power-off that no
    // longer comes.
    if (m_progress->gracefulStopForcedAt(vmID))
        followShutdownByItself(vmID);
    m_engine->withdrawForcedStop(vmID);
}

void VMPowerController::followShutdownByItself(const QUuid &vmID)
{
    // Once per run: the stop that notices its withdrawal comes here after the withdrawal did.
    if (m_progress->isShuttingDownByItself(vmID))
        return;
    std::optional<AsyncStream<VMStatus>> updates = m_engine->statusUpdates(vmID);
    if (!updates)
        return;
    std::erase_if(m_shutdownsByItself, [](const Task<void> &following) { return following.isDone(); });
    m_shutdownsByItself.push_back(runShutdownByItself(m_progress->beginShutdownByItself(vmID), std::move(*updates)));
}

Task<void> VMPowerController::runShutdownByItself(VMPowerProgress::Entry shown, AsyncStream<VMStatus> updates)
{
    // Locals: a parameter lives in the frame for as long as the task is held, while these end
    // with the body, when the run is down or the controller goes.
    const VMPowerProgress::Entry entry = std::move(shown);
    const AsyncStream<VMStatus> stream = std::move(updates);
    while (true) {
        const std::optional<VMStatus> status = co_await stream.next();
        if (!status || *status == VMStatus::stopped || *status == VMStatus::error)
            co_return;
    }
}

Task<void> VMPowerController::performGuestShutdownRequest(std::shared_ptr<VMRecord> vm)
{
    QPointer<VMPowerController> self(this);
    refuseIfBusy(*vm);
    const VMStatus status = vm->status();
    if (status != VMStatus::running && status != VMStatus::paused)
        throw HalvaneError::vmNotRunning(vm->name());

    if (status == VMStatus::paused) {
        Task<void> resuming = m_engine->resume(vm->id());
        co_await resuming;
        if (!self)
            throw CancelledError();
        m_statusRecorder.record(VMStatus::running, *vm, false);
    }

    // The status watch records the stop once the guest has powered off.
    Task<void> asking = m_engine->requestShutdown(vm->id());
    co_await asking;
    if (!self)
        throw CancelledError();
    m_logger.info(QStringLiteral("Asked VM %1 to shut down").arg(vm->name()));
}

Task<void> VMPowerController::performPause(std::shared_ptr<VMRecord> vm)
{
    QPointer<VMPowerController> self(this);
    refuseIfBusy(*vm);
    if (vm->status() != VMStatus::running)
        throw HalvaneError::vmNotRunning(vm->name());

    Task<void> pausing = m_engine->pause(vm->id());
    co_await pausing;
    if (!self)
        throw CancelledError();

    m_statusRecorder.record(VMStatus::paused, *vm, false);
    vm->setUpdatedAt(m_clock->now());
    save();
    syncQuietly();
    m_logger.info(QStringLiteral("Paused VM: %1").arg(vm->name()));
}

Task<void> VMPowerController::performResume(std::shared_ptr<VMRecord> vm)
{
    QPointer<VMPowerController> self(this);
    refuseIfBusy(*vm);
    if (vm->status() != VMStatus::paused)
        throw HalvaneError::vmNotRunning(vm->name());

    Task<void> resuming = m_engine->resume(vm->id());
    co_await resuming;
    if (!self)
        throw CancelledError();

    {
        const SecurityScopedBookmarkStore::AccessToken access = beginFileAccess(*vm);
        discardStaleSavedState(*vm);
    }
    m_statusRecorder.record(VMStatus::running, *vm, false);
    vm->setUpdatedAt(m_clock->now());
    save();
    syncQuietly();
    m_logger.info(QStringLiteral("Resumed VM: %1").arg(vm->name()));
}

std::optional<QString> VMPowerController::lastFailureReason(const VMRecord &vm) const
{
    const std::optional<VMStopReason> reason = m_engine->stopReason(vm.id());
    if (reason && reason->kind() == VMStopReason::Kind::failure)
        return reason->message();
    return std::nullopt;
}

bool VMPowerController::lastStopWasForced(const VMRecord &vm) const
{
    // What was noted when the run ended comes first: once the VM runs again (a restart), the
    // engine knows nothing of the stop before, or something older.
    const auto noted = m_lastStopReasons.find(vm.id());
    const std::optional<VMStopReason> reason =
        noted != m_lastStopReasons.end() ? std::optional<VMStopReason>(noted->second) : m_engine->stopReason(vm.id());
    return reason && reason->kind() == VMStopReason::Kind::forced;
}

void VMPowerController::noteStopReason(const QUuid &id)
{
    if (const std::optional<VMStopReason> reason = m_engine->stopReason(id))
        m_lastStopReasons.insert_or_assign(id, *reason);
    else
        m_lastStopReasons.erase(id);
}

} // namespace halvane
