/*
 * Runs the snapshot and host-key tools of the request handler, chosen by tool name. Each branch
 * resolves the VM from the arguments and, except take_snapshot, checks the destructive-tools
 * permission. It then calls the snapshot service or the host-key store and returns a JSON object
 * describing the outcome. A name none of the branches handles yields an empty optional rather than
 * an error. deleteSnapshot and resetHostKey are separate coroutines that performSnapshotTool
 * awaits, and failures surface as MCPToolError or from the awaited calls.
 */
#include "services/automation/MCPRequestHandler.h"

#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/automation/MCPToolError.h"
#include "services/guest/GuestHostKeyStore.h"
#include "services/snapshots/VMSnapshotServiceProtocol.h"

namespace halvane {

Task<std::optional<JsonValue>> MCPRequestHandler::performSnapshotTool(QString name, JsonObject arguments)
{
    // take_snapshot is the one branch here with no requireDestructiveTools check, since taking a
    // snapshot discards nothing.
    if (name == QLatin1String("take_snapshot")) {
        std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
        // Used as given: a name of spaces is the user's choice.
        const auto given = arguments.find(QStringLiteral("name"));
        // A missing key gives nullopt, and the check below refuses that and an empty string alike
        // with the same "Missing required argument" error.
        const std::optional<QString> snapshotName =
            given != arguments.end() ? given->second.toString() : std::nullopt;
        if (!snapshotName || snapshotName->isEmpty())
            throw MCPToolError(QStringLiteral("Missing required argument: name"));
        const auto memory = arguments.find(QStringLiteral("include_memory"));
        // Memory capture is on only when the value compares equal to true; a missing key or any
        // other value gives a disk-only snapshot.
        const bool includeRAM = memory != arguments.end() && memory->second.toBool() == true;
        // Recorded as a manual snapshot; the reply is whatever describe makes of the snapshot the
        // service returns.
        std::shared_ptr<VMSnapshot> snapshot = co_await m_deps.snapshotService->takeSnapshot(
            vm, *snapshotName, includeRAM, VMSnapshotKind::manual, m_deps.modelContext);
        co_return JsonValue(describe(*snapshot));
    }
    if (name == QLatin1String("restore_snapshot")) {
        // Before any lookup: with the switch off a client learns nothing about the library.
        requireDestructiveTools(QStringLiteral("Restoring snapshots"));
        std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
        // Not awaited: the snapshot is looked up against the VM already resolved, so a name is
        // matched only among that VM's snapshots.
        std::shared_ptr<VMSnapshot> snapshot = resolveSnapshot(arguments, *vm);
        co_await m_deps.snapshotService->restoreSnapshot(snapshot, vm, m_deps.modelContext);
        co_return JsonValue(JsonObject{{QStringLiteral("status"), QStringLiteral("restored")},
                                       {QStringLiteral("vm"), vm->name()},
                                       {QStringLiteral("snapshot"), snapshot->name()}});
    }
    if (name == QLatin1String("delete_snapshot")) {
        JsonObject result = co_await deleteSnapshot(std::move(arguments));
        co_return JsonValue(std::move(result));
    }
    if (name == QLatin1String("reset_ssh_host_key")) {
        JsonObject result = co_await resetHostKey(std::move(arguments));
        co_return JsonValue(std::move(result));
    }
    co_return std::nullopt;
}

Task<JsonObject> MCPRequestHandler::deleteSnapshot(JsonObject arguments)
{
    requireDestructiveTools(QStringLiteral("Deleting snapshots"));
    std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
    std::shared_ptr<VMSnapshot> snapshot = resolveSnapshot(arguments, *vm);
    // Copied before the delete so the reply does not read from the snapshot after the service has
    // removed it.
    const QString snapshotName = snapshot->name();
    co_await m_deps.snapshotService->deleteSnapshot(snapshot, vm, m_deps.modelContext);
    co_return JsonObject{{QStringLiteral("status"), QStringLiteral("deleted")},
                         {QStringLiteral("vm"), vm->name()},
                         {QStringLiteral("snapshot"), snapshotName}};
}

Task<JsonObject> MCPRequestHandler::resetHostKey(JsonObject arguments)
{
    // Forgetting the key makes the next connection trust whatever key the guest shows, so a
    // local client may do it only where the user allowed the tools that can lose data.
    requireDestructiveTools(QStringLiteral("Forgetting SSH host keys"));
    std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
    // False when no key was stored for this VM, which selects the second note in the reply.
    const bool forgotten = GuestHostKeyStore::reset(vm->id());
    co_return JsonObject{
        {QStringLiteral("vm"), vm->name()},
        {QStringLiteral("forgotten"), forgotten},
        {QStringLiteral("note"),
         forgotten ? QStringLiteral("The next SSH connection to this VM will trust whatever host key the guest "
                                    "presents and remember it.")
                   : QStringLiteral("Halvane had no saved host key for this VM.")}};
}

} // namespace halvane
