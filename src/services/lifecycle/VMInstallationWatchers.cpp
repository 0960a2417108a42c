/*
 * Runs the per-VM watchers that a run session hosts while a guest installs or first boots: one
 * waits for unattended Windows setup by running a command over the forwarded SSH port, one waits
 * for the guest agent to answer after cloud setup, one reads the raw disk until it holds a
 * bootable Linux system, and one performs the guest identity reset. Each watch*() call hands the
 * session a factory for a coroutine, and the session calls it with a Ticket. The coroutine polls
 * through pause() and returns its ticket through finish(). Because the watchers object can be
 * destroyed while a coroutine is suspended, `self` is tested again after every await before it is
 * used.
 */
#include "services/lifecycle/VMInstallationWatchers.h"

#include "core/async/Future.h"
#include "core/errors/Error.h"
#include "engine/VMEngineProtocol.h"
#include "models/VMRecord.h"
#include "services/guest/GuestAgentProbe.h"
#include "services/guest/GuestAgentService.h"
#include "services/guest/GuestCommandServiceProtocol.h"
#include "services/lifecycle/GuestIdentityResetProcedure.h"
#include "services/lifecycle/VMPowerController.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/provisioning/LinuxBootEvidenceInspector.h"
#include "services/provisioning/LinuxCloudSetupStoring.h"
#include "services/storage/ModelContext.h"

namespace halvane {

namespace {

// A std::nullopt status, meaning the engine does not know the VM, equals neither value, so the
// result is false.
bool isStartingOrRunning(const std::optional<VMStatus> &status)
{
    return status == VMStatus::starting || status == VMStatus::running;
}

// Used only by the Linux installation watch, so a paused VM keeps that watcher alive while the
// other watchers would stop.
bool isRunningOrPaused(const std::optional<VMStatus> &status)
{
    return status == VMStatus::running || status == VMStatus::paused;
}

// The interval read from the watchers object while it exists, else the constant it starts with.
Milliseconds intervalOf(const QPointer<VMInstallationWatchers> &self, Milliseconds VMInstallationWatchers::*member,
                        Milliseconds fallback)
{
    // Reading through a pointer to member at each poll means a change to the member between polls
    // applies to the next pause.
    return self ? (*self).*member : fallback;
}

// The disk is read on a worker thread. A plain function: GCC 12 mishandles capturing lambdas
// made inside a coroutine.
QFuture<bool> inspectDisk(const QString &diskPath)
{
    // `diskPath` is captured by value, so the worker thread holds its own copy of the string.
    return runInBackground([diskPath] { return LinuxBootEvidenceInspector::diskShowsBootableSystem(diskPath); });
}

} // namespace

// Only pointers to the engine, store, cloud setup store and clock are kept, so each of these must
// outlive this object.
VMInstallationWatchers::VMInstallationWatchers(VMEngineProtocol &engine, VMRecordStore &store,
                                               std::shared_ptr<GuestCommandServiceProtocol> guestCommandRunner,
                                               LinuxCloudSetupStoring &cloudSetupStore,
                                               std::shared_ptr<GuestAgentServiceProtocol> guestAgent, Logger logger,
                                               Clock &clock, QObject *parent)
    : QObject(parent),
      m_engine(&engine),
      m_store(&store),
      m_guestCommandRunner(std::move(guestCommandRunner)),
      m_cloudSetupStore(&cloudSetupStore),
      m_guestAgentOverride(std::move(guestAgent)),
      m_logger(std::move(logger)),
      m_clock(&clock)
{
}

VMInstallationWatchers::~VMInstallationWatchers() = default;

std::shared_ptr<GuestAgentServiceProtocol> VMInstallationWatchers::guestAgent()
{
    // An agent given to the constructor always wins. Otherwise one GuestAgentService is made on
    // the first call and reused by every later watcher.
    if (m_guestAgentOverride)
        return m_guestAgentOverride;
    if (!m_guestAgent)
        m_guestAgent = std::make_shared<GuestAgentService>(m_engine);
    return m_guestAgent;
}

void VMInstallationWatchers::finish(const WeakSession &session, const Ticket &ticket)
{
    // A session that is already gone needs no word; nothing is done.
    if (const auto held = session.lock())
        held->finishWatcher(ticket);
}

// Returns false in three cases: cancellation before the sleep, cancellation that arrives during
// it, or the watchers object gone when it wakes. Callers therefore stop on false without catching
// anything.
Task<bool> VMInstallationWatchers::pause(Self self, Clock *clock, Milliseconds interval)
{
    const CancellationToken token = co_await currentCancellationToken();
    if (token.isCancelled())
        co_return false;
    try {
        co_await clock->sleep(interval);
    } catch (const CancelledError &) {
        // An interrupted pause is no failure; the check below ends the watcher.
    }
    co_return self && !token.isCancelled();
}

// --- Windows setup ------------------------------------------------------------------------

void VMInstallationWatchers::watchWindowsSetupCompletion(std::shared_ptr<VMRecord> vm,
                                                         std::shared_ptr<VMRunSession> session)
{
    // Without a session there is nothing to host the watcher, so none starts.
    if (!session)
        return;
    const Self self(this);
    const WeakSession weak = session;
    // Only a weak reference to the session is captured, so a running watcher does not keep its
    // session alive.
    session->startWatcher(VMRunSession::Role::windowsSetup, [self, weak, vm](Ticket ticket) {
        return runWindowsSetupWatch(self, weak, vm, ticket);
    });
}

Task<void> VMInstallationWatchers::runWindowsSetupWatch(Self self, WeakSession session, std::shared_ptr<VMRecord> vm,
                                                        Ticket ticket)
{
    if (!self)
        co_return;
    Clock *clock = self->m_clock;
    const QUuid id = vm->id();
    for (;;) {
        const bool goOn = co_await pause(self, clock, windowsSetupPollInterval);
        if (!goOn)
            co_return;
        // A VM that stopped, or that the engine no longer knows, ends this watcher without
        // finishing its ticket.
        if (!isStartingOrRunning(self->m_engine->status(id)))
            co_return;
        // The forward appears once the engine knows the VM and its configuration says so.
        const std::optional<int> port = VMPowerController::sshForwardedPort(*vm, *self->m_engine);
        // No SSH forward yet; the next poll asks again.
        if (!port)
            continue;
        // The shared pointer is copied so the runner stays alive across the await even if the
        // watchers object is destroyed meanwhile.
        const std::shared_ptr<GuestCommandServiceProtocol> runner = self->m_guestCommandRunner;
        bool finished = false;
        try {
            Task<GuestCommandResult> running =
                runner->run(vm, GuestSSHEndpoint{QStringLiteral("127.0.0.1"), *port}, WindowsSetupCommand,
                            std::nullopt, windowsSetupCommandTimeoutSeconds);
            const GuestCommandResult result = co_await running;
            // Setup counts as finished only when the command exits with 0 and its output contains
            // the done text. Any exception other than cancellation counts as not finished, and the
            // loop polls again.
            finished = result.exitCode == 0 && QString::fromUtf8(result.stdout).contains(WindowsSetupDoneText);
        } catch (const CancelledError &) {
            co_return;
        } catch (const std::exception &) {
            finished = false;
        }
        // The object may have been destroyed while the command ran.
        if (!self)
            co_return;
        if (!finished)
            continue;
        self->m_logger.info(
            QStringLiteral("Unattended Windows setup finished in %1; completing the install").arg(vm->name()));
        // The ticket is finished before the handler runs. The handler is copied first, so the copy
        // stays valid while its task is awaited.
        finish(session, ticket);
        const WindowsSetupFinished handler = self->m_onWindowsSetupFinished;
        if (handler) {
            Task<void> completing = handler(vm);
            // An invalid task from the handler is not awaited.
            if (completing.isValid())
                co_await completing;
        }
        co_return;
    }
}

// --- Cloud setup --------------------------------------------------------------------------

void VMInstallationWatchers::watchCloudSetupCompletion(std::shared_ptr<VMRecord> vm,
                                                       std::shared_ptr<VMRunSession> session)
{
    if (!session)
        return;
    const Self self(this);
    const WeakSession weak = session;
    session->startWatcher(VMRunSession::Role::cloudSetup, [self, weak, vm](Ticket ticket) {
        return runCloudSetupWatch(self, weak, vm, ticket);
    });
}

Task<void> VMInstallationWatchers::runCloudSetupWatch(Self self, WeakSession session, std::shared_ptr<VMRecord> vm,
                                                      Ticket ticket)
{
    if (!self)
        co_return;
    Clock *clock = self->m_clock;
    const QUuid id = vm->id();
    // The bundle is built once from the path the record had when the watch began.
    const VMBundle bundle(vm->vmPath());
    for (;;) {
        // The ten-second value applies only when the object is gone, and pause() then returns
        // false anyway.
        const Milliseconds interval =
            intervalOf(self, &VMInstallationWatchers::cloudSetupPollInterval, std::chrono::seconds(10));
        const bool goOn = co_await pause(self, clock, interval);
        if (!goOn)
            co_return;
        if (!isStartingOrRunning(self->m_engine->status(id)))
            co_return;
        const std::shared_ptr<GuestAgentServiceProtocol> agent = self->guestAgent();
        bool answered = false;
        try {
            // Only cancellation is caught here; any other exception from the probe leaves the
            // coroutine.
            Task<bool> probing = guestAgentAnswers(agent, vm);
            answered = co_await probing;
        } catch (const CancelledError &) {
            co_return;
        }
        if (!self)
            co_return;
        if (!answered)
            continue;
        // The agent starts only once cloud-init has run, so the next start needs no seed disc.
        self->m_cloudSetupStore->discard(id, bundle);
        finish(session, ticket);
        self->m_logger.info(QStringLiteral("First-time setup finished in %1; the setup disk will not be attached again")
                                .arg(vm->name()));
        co_return;
    }
}

// --- Linux installation -------------------------------------------------------------------

void VMInstallationWatchers::watchLinuxInstallation(std::shared_ptr<VMRecord> vm,
                                                    std::shared_ptr<VMRunSession> session)
{
    if (!session)
        return;
    const Self self(this);
    const WeakSession weak = session;
    const QString diskPath = VMBundle(vm->vmPath()).filePath(VMBundle::rawDiskFileName);
    session->startWatcher(VMRunSession::Role::linuxInstallation, [self, weak, vm, diskPath](Ticket ticket) {
        return runLinuxInstallationWatch(self, weak, vm, diskPath, ticket);
    });
}

Task<void> VMInstallationWatchers::runLinuxInstallationWatch(Self self, WeakSession session,
                                                             std::shared_ptr<VMRecord> vm, QString diskPath,
                                                             Ticket ticket)
{
    if (!self)
        co_return;
    Clock *clock = self->m_clock;
    const QUuid id = vm->id();
    // The token is read once so that later checks can tell a cancelled watcher apart from a VM
    // that simply stopped.
    const CancellationToken token = co_await currentCancellationToken();
    for (;;) {
        const Milliseconds interval =
            intervalOf(self, &VMInstallationWatchers::linuxInstallPollInterval, std::chrono::seconds(20));
        const bool goOn = co_await pause(self, clock, interval);
        if (!goOn)
            co_return;
        // If the VM stopped on its own, the ticket is finished; if the watcher was cancelled, it
        // is left as it is.
        if (!isRunningOrPaused(self->m_engine->status(id))) {
            if (!token.isCancelled())
                finish(session, ticket);
            co_return;
        }
        bool bootable = false;
        try {
            QFuture<bool> inspection = inspectDisk(diskPath);
            // A disk with no bootable system yet just waits for the next poll.
            bootable = co_await inspection;
        } catch (const CancelledError &) {
            co_return;
        }
        if (!self || token.isCancelled())
            co_return;
        if (!bootable)
            continue;
        // A record deleted meanwhile is left alone.
        if (!vm->isDetachedFromStore() && vm->hasPendingInstallerImage()) {
            vm->setPendingInstallerImagePath(std::nullopt);
            // The record's change time comes from the injected clock.
            vm->setUpdatedAt(clock->now());
            if (ModelContext *context = self->m_store->modelContext()) {
                try {
                    // Save and sync failures are swallowed, so the installer image stays cleared
                    // in memory even when nothing was written.
                    context->save();
                } catch (const std::exception &) {
                    // The next save writes the change.
                }
            }
            try {
                (void)self->m_store->sync();
            } catch (const std::exception &) {
                // The published list catches up at the next sync.
            }
            self->m_logger.info(QStringLiteral("Found an installed system on %1 while it runs; the installer image "
                                               "will not be attached again")
                                    .arg(vm->name()));
        }
        // Reached whether or not the record was changed, so one bootable result always ends the
        // watch.
        if (!token.isCancelled())
            finish(session, ticket);
        co_return;
    }
}

// --- Guest identity reset -----------------------------------------------------------------

void VMInstallationWatchers::watchGuestIdentityReset(std::shared_ptr<VMRecord> vm,
                                                     std::shared_ptr<VMRunSession> session)
{
    if (!session)
        return;
    const Self self(this);
    const WeakSession weak = session;
    const VMBundle bundle(vm->vmPath());
    session->startWatcher(VMRunSession::Role::guestIdentityReset, [self, weak, vm, bundle](Ticket ticket) {
        return runGuestIdentityReset(self, weak, vm, bundle, ticket);
    });
}

Task<void> VMInstallationWatchers::runGuestIdentityReset(Self self, WeakSession session, std::shared_ptr<VMRecord> vm,
                                                         VMBundle bundle, Ticket ticket)
{
    if (!self)
        co_return;
    // One agent is taken up front and used both for the reset and for the neighbour refresh.
    const std::shared_ptr<GuestAgentServiceProtocol> agent = self->guestAgent();
    const QUuid id = vm->id();
    // The reset asks this closure between steps, so it stops once the session moves on or the VM
    // stops.
    const GuestIdentityReset::ShouldContinue shouldContinue = resetMayContinue(self, session, ticket, id);
    GuestIdentityReset::Outcome outcome;
    try {
        Task<GuestIdentityReset::Outcome> performing = GuestIdentityReset::perform(
            vm, bundle, agent, self->guestIdentityResetPollInterval, self->guestIdentityResetAttempts,
            shouldContinue, self->m_clock);
        outcome = co_await performing;
        // Neighbours are refreshed only after a successful reset and only while the watchers
        // object still exists.
        if (outcome.kind == GuestIdentityReset::Outcome::Kind::succeeded && self) {
            Task<void> refreshing = GuestIdentityReset::refreshNeighbors(self->runningLinuxGuestsWithAgent(id), agent);
            co_await refreshing;
        }
    } catch (const CancelledError &) {
        // Replaced or closed: the marker stays for the next start.
    }
    // Reached after any outcome and after cancellation alike. Only other exceptions, which
    // propagate, skip it.
    finish(session, ticket);
}

GuestIdentityReset::ShouldContinue VMInstallationWatchers::resetMayContinue(Self self, WeakSession session,
                                                                           Ticket ticket, QUuid id)
{
    // Each call checks again, in order: the watchers object, the session, whether the ticket is
    // still current, and whether the VM is starting or running. The closure answers false as soon
    // as one fails.
    return [self, session, ticket, id] {
        if (!self)
            return false;
        const auto held = session.lock();
        return held && held->isCurrent(ticket) && isStartingOrRunning(self->m_engine->status(id));
    };
}

QList<std::shared_ptr<VMRecord>> VMInstallationWatchers::runningLinuxGuestsWithAgent(const QUuid &excluded)
{
    QList<std::shared_ptr<VMRecord>> records;
    // If the store cannot sync, no neighbours are returned.
    try {
        records = m_store->sync();
    } catch (const std::exception &) {
        return {};
    }
    QList<std::shared_ptr<VMRecord>> guests;
    for (const std::shared_ptr<VMRecord> &record : records) {
        // Filtering on the record is cheap; only records that pass it have their bundle
        // configuration read.
        if (record->id() == excluded || record->osType() != VMOSType::linux
            || m_engine->status(record->id()) != VMStatus::running)
            continue;
        try {
            const HalvaneVMConfig config = VMBundle(record->vmPath()).readConfig();
            // The configuration must agree that the OS is Linux, and an unset guest-agent flag
            // counts as off.
            if (config.os == VMOSType::linux && config.linuxGuestAgent.value_or(false))
                guests.append(record);
        } catch (const std::exception &) {
            // A guest whose configuration cannot be read is not asked.
        }
    }
    return guests;
}

} // namespace halvane
