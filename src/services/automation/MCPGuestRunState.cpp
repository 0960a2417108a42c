// What the guest tools say about a VM that does not run, and their wait for one that is
// starting: a tool that reaches into a guest first makes sure the guest is there, so that its
// refusal tells the truth (suspended, paused, stopped) instead of advice for a running guest.
#include "services/automation/MCPRequestHandler.h"

#include "core/async/Clock.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/automation/MCPToolError.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "services/lifecycle/VMStartProgress.h"

namespace halvane {

namespace {

// How often a VM the engine reports as starting, outside any start this application runs, is
// looked at again.
constexpr Milliseconds guestRunStatePollInterval{1000};

// What cannot happen, completing "VM 'name' is suspended, …".
QString guestRunStateClause(MCPRequestHandler::GuestRoad road)
{
    switch (road) {
    case MCPRequestHandler::GuestRoad::command:
        return QStringLiteral("so no command can run in it");
    case MCPRequestHandler::GuestRoad::screenshot:
    case MCPRequestHandler::GuestRoad::hostScreenshot:
        return QStringLiteral("so there is no display to capture");
    case MCPRequestHandler::GuestRoad::input:
        return QStringLiteral("so there is no display to send input to");
    case MCPRequestHandler::GuestRoad::upload:
        return QStringLiteral("so no file can be copied into it");
    case MCPRequestHandler::GuestRoad::download:
        return QStringLiteral("so no file can be copied out of it");
    case MCPRequestHandler::GuestRoad::taskOutput:
        return QStringLiteral("so its task's output cannot be read");
    case MCPRequestHandler::GuestRoad::taskCancel:
        return QStringLiteral("so its task cannot be stopped");
    }
    return {};
}

QString guestRunStateRefusal(const VMRecord &vm, bool suspended, MCPRequestHandler::GuestRoad road)
{
    const QString subject = QStringLiteral("VM '") + vm.name() + QStringLiteral("' is ");
    const QString clause = guestRunStateClause(road);
    switch (vm.status()) {
    case VMStatus::paused:
        return subject + QStringLiteral("paused, ") + clause + QStringLiteral(". Resume it in Halvane first.");
    case VMStatus::stopped:
    case VMStatus::error:
        if (suspended)
            return subject + QStringLiteral("suspended, ") + clause
                   + QStringLiteral(". Resume it first with start_vm, which brings it back where it left off.");
        return subject + QStringLiteral("not running, ") + clause + QStringLiteral(". Start it first with start_vm.");
    case VMStatus::starting:
    case VMStatus::running:
        break;
    }
    return {};
}

QString guestRunStateStillStarting(const VMRecord &vm, double limitSeconds)
{
    return QStringLiteral("VM '") + vm.name() + QStringLiteral("' was still starting after ")
           + QString::number(qint64(limitSeconds)) + QStringLiteral(
               " seconds, so nothing was done in it. Call wait_for_vm to wait until it is ready, then try again.");
}

// Failures that say only that the guest could not be reached: nothing was sent to it.
bool guestRunStateIsUnreachable(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HalvaneError &halvane) {
        return halvane.kind() == HalvaneError::Kind::guestNotReachable
               || halvane.kind() == HalvaneError::Kind::guestAgentUnavailable;
    } catch (...) {
        return false;
    }
}

} // namespace

Task<void> MCPRequestHandler::requireRunningGuest(std::shared_ptr<VMRecord> vm, GuestRoad road, double limitSeconds)
{
    Clock &clock = *m_deps.clock;
    const QDateTime deadline = clock.now().addMSecs(qint64(limitSeconds * 1000.0));
    for (;;) {
        // The start's own steps say how it went; the engine knows the VM only part of the way.
        Task<bool> settling = VMStartProgress::shared().awaitSettled(vm->id(), deadline, clock);
        const bool settled = co_await settling;
        if (!settled)
            throw MCPToolError(guestRunStateStillStarting(*vm, limitSeconds));
        co_await m_deps.vmService->refreshVMState(vm);
        const bool throughHostDisplay = road == GuestRoad::hostScreenshot || road == GuestRoad::input;
        if (vm->status() == VMStatus::running || (vm->status() == VMStatus::paused && throughHostDisplay))
            co_return;
        if (vm->status() != VMStatus::starting)
            throw MCPToolError(guestRunStateRefusal(*vm, m_deps.vmService->hasSuspendedState(*vm), road));
        if (clock.now().addMSecs(guestRunStatePollInterval.count()) >= deadline)
            throw MCPToolError(guestRunStateStillStarting(*vm, limitSeconds));
        co_await clock.sleep(guestRunStatePollInterval);
    }
}

Task<void> MCPRequestHandler::rethrowGuestFailure(std::exception_ptr failure, std::shared_ptr<VMRecord> vm,
                                                  GuestRoad road)
{
    if (!guestRunStateIsUnreachable(failure) || VMStartProgress::shared().isStarting(vm->id()))
        std::rethrow_exception(failure);
    co_await m_deps.vmService->refreshVMState(vm);
    if (vm->status() == VMStatus::running || vm->status() == VMStatus::starting)
        std::rethrow_exception(failure);
    throw MCPToolError(guestRunStateRefusal(*vm, m_deps.vmService->hasSuspendedState(*vm), road));
}

} // namespace halvane
