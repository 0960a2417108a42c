// What follows a start: the engine's status stream driving the record, and the clock of a
// Windows guest that resumed from a saved state.
#include "services/lifecycle/VMPowerController.h"

#include "engine/VMEngineProtocol.h"
#include "models/VMRecord.h"
#include "services/guest/GuestClockSync.h"
#include "services/lifecycle/VMRecordStore.h"

#include <algorithm>

namespace halvane {

namespace {

constexpr int clockSyncAttempts = 20;
constexpr double clockSyncDelaySeconds = 4.0;

} // namespace

void VMPowerController::watchEngineStatus(std::shared_ptr<VMRecord> vm, std::shared_ptr<VMRunSession> session)
{
    session->cancelWatcher(VMRunSession::Role::engineStatus);
    std::optional<AsyncStream<VMStatus>> updates = m_engine->statusUpdates(vm->id());
    if (!updates)
        return;
    // Shared so the watcher's body can be copied; only the one watcher reads it.
    auto stream = std::make_shared<AsyncStream<VMStatus>>(std::move(*updates));
    QPointer<VMPowerController> self(this);
    const QUuid vmID = vm->id();
    // Weakly: the session holds this watcher, and a session nobody holds has nothing to follow.
    std::weak_ptr<VMRunSession> weakSession = session;
    session->startWatcher(VMRunSession::Role::engineStatus,
                          [self, vmID, stream, weakSession](VMRunSession::Ticket ticket) {
                              return runEngineStatusWatch(self, vmID, stream, weakSession, ticket);
                          });
}

Task<void> VMPowerController::runEngineStatusWatch(QPointer<VMPowerController> self, QUuid vmID,
                                                   std::shared_ptr<AsyncStream<VMStatus>> stream,
                                                   std::weak_ptr<VMRunSession> weakSession,
                                                   VMRunSession::Ticket ticket)
{
    while (true) {
        std::optional<VMStatus> status = co_await stream->next();
        // A replaced watcher, or one of a closed session, never writes.
        const std::shared_ptr<VMRunSession> session = weakSession.lock();
        if (!session || !session->isCurrent(ticket) || !self)
            co_return;
        if (!status) {
            // The engine forgot the VM: whatever it last said, the VM has come to rest.
            self->applyEngineStatus(VMStatus::stopped, vmID, *session);
            session->finishWatcher(ticket);
            co_return;
        }
        self->applyEngineStatus(*status, vmID, *session);
    }
}

void VMPowerController::applyEngineStatus(VMStatus status, const QUuid &vmID, VMRunSession &session)
{
    if (status == VMStatus::stopped || status == VMStatus::error) {
        session.endAccess();
        // A watch that hears of the end late may find the next run already launching, whose
        // engine has forgotten this run's reason: only a reason of a VM at rest is kept.
        const std::optional<VMStatus> engineStatus = m_engine->status(vmID);
        if (m_engine->stopReason(vmID)
            && (!engineStatus || *engineStatus == VMStatus::stopped || *engineStatus == VMStatus::error))
            noteStopReason(vmID);
    }

    std::shared_ptr<VMRecord> record = publishedRecord(vmID);
    if (!record) {
        syncQuietly();
        record = publishedRecord(vmID);
    }
    if (!record || record->status() == status)
        return;

    const VMStatusRecorder::Outcome outcome = m_statusRecorder.record(status, *record, true);
    if (!outcome.installationCompleted)
        record->setUpdatedAt(m_clock->now());
    saveQuietly();
    syncQuietly();
    if (status == VMStatus::error) {
        m_logger.error(QStringLiteral("VM %1 (%2) failed: %3")
                           .arg(record->name(), record->id().toString(QUuid::WithoutBraces).toUpper(),
                                lastFailureReason(*record).value_or(tr("The engine gave no reason."))));
    }
}

std::shared_ptr<VMRecord> VMPowerController::publishedRecord(const QUuid &vmID) const
{
    const VMRecordPublishing *list = owner();
    if (!list)
        return nullptr;
    const QList<std::shared_ptr<VMRecord>> records = list->vms();
    const auto found = std::find_if(records.cbegin(), records.cend(), [&vmID](const std::shared_ptr<VMRecord> &r) {
        return r && !r->isDetachedFromStore() && r->id() == vmID;
    });
    return found == records.cend() ? nullptr : *found;
}

void VMPowerController::scheduleGuestClockSync(std::shared_ptr<VMRecord> vm)
{
    std::erase_if(m_clockSyncs, [](const Task<void> &sync) { return sync.isDone(); });
    m_clockSyncs.push_back(runGuestClockSync(QPointer<VMPowerController>(this), std::move(vm)));
}

Task<void> VMPowerController::runGuestClockSync(QPointer<VMPowerController> self, std::shared_ptr<VMRecord> vm)
{
    // Runs on a later turn: the start finishes first, and its log line comes first.
    co_await yieldToEventLoop();
    if (!self || !self->m_guestCommandRunner)
        co_return;
    const std::optional<int> port = sshForwardedPort(*vm, *self->m_engine);
    if (!port)
        co_return;
    const QUuid vmID = vm->id();
    Clock *clock = self->m_clock;
    auto isVMRunning = [self, vmID] {
        return self && self->m_engine->status(vmID) == VMStatus::running;
    };
    auto now = [clock] { return clock->now(); };
    Task<bool> syncing = GuestClockSync::syncAfterRestore(vm, *port, self->m_guestCommandRunner, now, isVMRunning,
                                                          clockSyncAttempts, clockSyncDelaySeconds, clock);
    co_await syncing; // it logs its own outcome
}

} // namespace halvane
