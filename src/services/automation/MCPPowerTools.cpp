/*
 * Implements the power tools of the MCP request handler. performPowerTool matches start_vm,
 * stop_vm, restart_vm and suspend_vm, resolves the VM from the arguments, calls the VM service and
 * builds a small JSON answer. Any other name returns nullopt. Before a start,
 * takeAutomaticSnapshotIfEnabled may take an automatic snapshot. If the start then throws,
 * discardAutomaticSnapshot deletes that snapshot before the start error is rethrown. A failed
 * snapshot never blocks the start: it is logged and reported in the answer's autoSnapshot summary.
 */
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/MCPToolError.h"

#include "core/async/Clock.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "services/lifecycle/VMStartProgress.h"
#include "services/snapshots/VMSnapshotServiceProtocol.h"
#include "services/storage/SettingsService.h"

namespace halvane {

namespace {

// What goes into the log lines: the error's own words, without the recovery suggestion the
// tool results carry.
QString powerToolsLogText(std::exception_ptr error)
{
    // Rethrows to learn the error's type. Halvane's Error gives its description, a std::exception
    // gives what(), and anything else gets a fixed sentence.
    try {
        std::rethrow_exception(error);
    } catch (const Error &ownError) {
        return ownError.description();
    } catch (const std::exception &other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
        return QStringLiteral("The operation could not be completed.");
    }
}

// Both stopped and error count as powered off, for the snapshot rule and for the stop check.
bool powerToolsIsStoppedOrFailed(const VMRecord &vm)
{
    return vm.status() == VMStatus::stopped || vm.status() == VMStatus::error;
}

} // namespace

Task<std::optional<JsonValue>> MCPRequestHandler::performPowerTool(QString name, JsonObject arguments)
{
    if (name == QLatin1String("start_vm")) {
        std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
        // From here on the start is under way, its automatic snapshot included: the guest tools
        // wait for it rather than find the VM still stopped.
        VMStartProgress::Entry starting = VMStartProgress::shared().begin(vm->id());
        AutomaticSnapshotOutcome automatic = co_await takeAutomaticSnapshotIfEnabled(vm);
        // The start error is held, not let through, so the entry is ended and the snapshot
        // discarded first. co_await may not appear inside a catch handler, so the discard runs
        // after it.
        std::exception_ptr startError;
        try {
            co_await m_deps.vmService->startVM(vm);
        } catch (...) {
            startError = std::current_exception();
        }
        starting.end();
        if (startError) {
            co_await discardAutomaticSnapshot(automatic.snapshot, vm);
            std::rethrow_exception(startError);
        }
        JsonObject answer{{QStringLiteral("status"), QStringLiteral("started")},
                          {QStringLiteral("vm"), vm->name()},
                          {QStringLiteral("autoSnapshot"), automatic.summary}};
        // A suspended VM that could not be resumed lost what ran in it: the caller is told.
        if (const std::optional<QString> notice = m_deps.vmService->freshStartNotice(*vm))
            answer[QStringLiteral("notice")] = *notice;
        co_return JsonValue(std::move(answer));
    }
    if (name == QLatin1String("stop_vm")) {
        std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
        const auto given = arguments.find(QStringLiteral("force"));
        // Force applies only when the key is present and toBool gives true. Any other value means
        // a graceful stop.
        const bool force = given != arguments.end() && given->second.toBool() == true;
        // The permission check runs before stopVM is called.
        if (force)
            requireDestructiveTools(QStringLiteral("Force-stopping a VM (stop_vm with force=true)"));
        co_await m_deps.vmService->stopVM(vm, force);
        // A graceful stop whose power-off was called off (quitting was cancelled while it
        // waited) returns with the guest still on its way down.
        if (!powerToolsIsStoppedOrFailed(*vm))
            throw MCPToolError(QStringLiteral("VM '") + vm->name()
                               + QStringLiteral("' was asked to shut down and is still shutting down by itself: "
                                                "quitting Halvane was cancelled while it waited, so it is not "
                                                "powered off. Check it with get_vm_status, or call stop_vm with "
                                                "force=true to power it off now."));
        // forced is also true when the service records the last stop as forced although the caller
        // did not ask for force.
        const bool forced = force || m_deps.vmService->lastStopWasForced(*vm);
        co_return JsonValue(JsonObject{{QStringLiteral("status"), QStringLiteral("stopped")},
                                       {QStringLiteral("vm"), vm->name()},
                                       {QStringLiteral("forced"), forced}});
    }
    if (name == QLatin1String("restart_vm")) {
        std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
        co_await m_deps.vmService->restartVM(vm);
        co_return JsonValue(JsonObject{{QStringLiteral("status"), QStringLiteral("restarted")},
                                       {QStringLiteral("vm"), vm->name()},
                                       {QStringLiteral("forced"), m_deps.vmService->lastStopWasForced(*vm)}});
    }
    if (name == QLatin1String("suspend_vm")) {
        std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
        co_await m_deps.vmService->suspendVM(vm);
        co_return JsonValue(JsonObject{{QStringLiteral("status"), QStringLiteral("suspended")},
                                       {QStringLiteral("vm"), vm->name()}});
    }
    // nullopt tells the caller this name is not a power tool.
    co_return std::nullopt;
}

Task<MCPRequestHandler::AutomaticSnapshotOutcome>
MCPRequestHandler::takeAutomaticSnapshotIfEnabled(std::shared_ptr<VMRecord> vm)
{
    // The VM's own setting, when set, overrides the global MCP auto-snapshot setting.
    const bool enabled = vm->autoSnapshotBeforeAgentStart().value_or(m_deps.settingsService->isMCPAutoSnapshotEnabled());
    if (!enabled)
        co_return AutomaticSnapshotOutcome{QStringLiteral("disabled"), nullptr};
    // Snapshots are taken only of a powered-off VM. A running or suspended one gets a "skipped"
    // summary and no snapshot.
    if (!powerToolsIsStoppedOrFailed(*vm))
        co_return AutomaticSnapshotOutcome{QStringLiteral("skipped: VM was not stopped"), nullptr};

    // The clock's current time as an ISO date makes each automatic snapshot's name distinct in
    // time.
    const QString snapshotName = QStringLiteral("Before agent start ") + isoDate(m_deps.clock->now());
    VMSnapshotServiceProtocol &snapshots = *m_deps.snapshotService;
    ModelContext *context = m_deps.modelContext;

    std::shared_ptr<VMSnapshot> taken;
    std::exception_ptr failure;
    try {
        taken = co_await snapshots.takeSnapshot(vm, snapshotName, false, VMSnapshotKind::automatic, context);
    } catch (...) {
        failure = std::current_exception();
    }

    // When the snapshot chain is full, the automatic snapshots are counted and all but one are
    // kept; five automatic snapshots prune to four. If the listing throws, the count is 0 and
    // nothing is pruned. Compaction, when possible, allows a retry. If it fails, its error
    // replaces the first. Without compaction, a retry happens only if pruning removed something.
    if (failure && isSnapshotChainFull(failure)) {
        // Give up the oldest rollback point, and merge layers where the disk allows, to make
        // room for this one.
        int automaticCount = 0;
        try {
            for (const auto &snapshot : snapshots.listSnapshots(*vm, *context))
                if (snapshot->kindRaw() == rawValue(VMSnapshotKind::automatic))
                    ++automaticCount;
        } catch (...) {
            automaticCount = 0;
        }
        int pruned = 0;
        if (automaticCount > 0)
            pruned = co_await snapshots.pruneAutomaticSnapshots(vm, automaticCount - 1, context);

        bool retry = false;
        if (snapshots.canCompactSnapshots(*vm)) {
            try {
                co_await snapshots.compactSnapshots(vm, [](double) {});
                retry = true;
            } catch (...) {
                failure = std::current_exception();
            }
        } else if (pruned > 0) {
            retry = true;
        }
        if (retry) {
            failure = nullptr;
            try {
                taken = co_await snapshots.takeSnapshot(vm, snapshotName, false, VMSnapshotKind::automatic,
                                                        context);
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }

    // A failure at this point is logged and summed up in the answer. The start itself still goes
    // ahead.
    if (failure) {
        m_logger.info(QStringLiteral("Automatic snapshot skipped for %1: %2")
                          .arg(vm->name(), powerToolsLogText(failure)));
        co_return AutomaticSnapshotOutcome{QStringLiteral("skipped: ") + describe(failure), nullptr};
    }
    // After a successful snapshot, the automatic snapshots are pruned to the keep count from
    // settings.
    const qint64 keeping = m_deps.settingsService->mcpAutoSnapshotKeepCount();
    co_await snapshots.pruneAutomaticSnapshots(vm, int(keeping), context);
    co_return AutomaticSnapshotOutcome{QStringLiteral("created: ") + taken->name(), taken};
}

Task<void> MCPRequestHandler::discardAutomaticSnapshot(std::shared_ptr<VMSnapshot> snapshot,
                                                       std::shared_ptr<VMRecord> vm)
{
    // A null snapshot means none was taken (disabled or skipped), so there is nothing to remove.
    if (!snapshot)
        co_return;
    std::exception_ptr failure;
    try {
        co_await m_deps.snapshotService->deleteSnapshot(snapshot, vm, m_deps.modelContext);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed deletion is only logged, so the start error rethrown by the caller stays the one
    // the client sees.
    if (failure)
        m_logger.error(QStringLiteral("Could not remove the automatic snapshot after a failed start of %1: %2")
                           .arg(vm->name(), powerToolsLogText(failure)));
}

} // namespace halvane
