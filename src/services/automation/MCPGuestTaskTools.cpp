/*
 * Backs the background task tools: starting a command in a guest, reading its new output and
 * cancelling it. The task manager keeps each task's entry and its output bookkeeping. This handler
 * gives the manager an Exec callback that runs one command through the guest channel router, and
 * it turns the manager's TaskError refusals into tool errors. Guest calls keep their failure as an
 * exception_ptr and pass it to rethrowGuestFailure after the catch, so an unreachable guest in a
 * VM that is not running is reported as that VM's state. Output and cancel look up the task's VM
 * again by id before touching the guest.
 */
#include "services/automation/MCPRequestHandler.h"

#include "core/async/Clock.h"
#include "models/VMRecord.h"
#include "services/automation/MCPToolError.h"
#include "services/guest/GuestBackgroundTask.h"
#include "services/lifecycle/VMServiceProtocol.h"

#include <QPointer>

#include <algorithm>

namespace halvane {

namespace {

// Upper bound for wait_seconds in get_task_output; larger values are clamped to it.
constexpr double guestTaskLongestWaitSeconds = 30;

Task<GuestCommandResult> guestTaskRun(QPointer<MCPRequestHandler> handler, GuestChannelRouting *router,
                                      std::shared_ptr<VMRecord> vm, std::optional<QString> username,
                                      QString command, double timeoutSeconds)
{
    // The QPointer becomes null once the handler is destroyed, so a callback still held after that
    // throws instead of using the handler.
    if (!handler)
        throw MCPToolError(QStringLiteral("Halvane is shutting down."));
    const GuestChannelRouting::Execution execution =
        co_await router->exec(vm, command, username, timeoutSeconds, handler->sshEndpointProvider(vm));
    co_return execution.result;
}

// A task manager's refusal reaches the client in its own words.
template<typename Body>
auto guestTaskTranslated(Body body) -> decltype(body())
{
    // Only TaskError is translated; every other exception passes through unchanged.
    try {
        return body();
    } catch (const GuestTaskManager::TaskError &error) {
        throw MCPToolError(error.message());
    }
}

} // namespace

GuestTaskManager &MCPRequestHandler::taskManager()
{
    return *m_deps.taskManager;
}

GuestTaskManager::Exec MCPRequestHandler::taskExec(std::shared_ptr<VMRecord> vm, std::optional<QString> username)
{
    // The callback copies a guarded pointer to this handler, the router pointer, a shared
    // reference to the VM record and the username.
    QPointer<MCPRequestHandler> self(this);
    GuestChannelRouting *router = m_deps.guestChannelRouter;
    return [self, router, vm, username](QString command, double timeoutSeconds) {
        return guestTaskRun(self, router, vm, username, std::move(command), timeoutSeconds);
    };
}

Task<JsonObject> MCPRequestHandler::startBackgroundTask(QString command, std::shared_ptr<VMRecord> vm,
                                                        std::optional<QString> username)
{
    GuestTaskManager::Entry entry;
    std::exception_ptr failure;
    try {
        // A TaskError is the manager refusing the request and is reported in its own words. Any
        // other exception goes through the guest state check.
        entry = co_await taskManager().start(vm, command, username, taskExec(vm, username));
    } catch (const GuestTaskManager::TaskError &error) {
        throw MCPToolError(error.message());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await rethrowGuestFailure(failure, vm, GuestRoad::command);
    co_return JsonObject{
        {QStringLiteral("status"), QStringLiteral("running")},
        {QStringLiteral("taskId"), entry.id},
        {QStringLiteral("vm"), vm->name()},
        {QStringLiteral("guestPid"), entry.guestPID},
        {QStringLiteral("note"), QStringLiteral("Read output with get_task_output (it returns only what is new "
                                                "since the last call) and stop it with cancel_task.")}};
}

Task<std::shared_ptr<VMRecord>> MCPRequestHandler::taskVM(GuestTaskManager::Entry entry)
{
    // The list is refreshed first, so a VM deleted since the task started is reported as gone
    // instead of being matched from an old list.
    co_await m_deps.vmService->refreshVMList();
    for (const auto &vm : m_deps.vmService->vms())
        if (vm->id() == entry.vmID)
            co_return vm;
    throw MCPToolError(QStringLiteral("The VM this task ran in ('") + entry.vmName
                       + QStringLiteral("') no longer exists."));
}

Task<JsonObject> MCPRequestHandler::taskOutput(JsonObject arguments)
{
    const QString id = taskID(arguments);
    const GuestTaskManager::Entry entry = guestTaskTranslated([&] { return taskManager().entry(id); });
    std::shared_ptr<VMRecord> vm = co_await taskVM(entry);
    // A task whose output was all read and whose guest folder is gone needs no guest.
    if (!entry.isCollected)
        co_await requireRunningGuest(vm, GuestRoad::taskOutput, GuestTaskManager::readTimeoutSeconds);

    double waitSeconds = 0;
    // A wait_seconds that is not a number is ignored and leaves the wait at 0. A value of 45 is
    // clamped to 30.
    if (const auto found = arguments.find(QStringLiteral("wait_seconds"));
        found != arguments.end() && found->second.isNumber())
        waitSeconds = std::clamp(*found->second.toDouble(), 0.0, guestTaskLongestWaitSeconds);
    Clock *clock = m_deps.clock;
    const QDateTime deadline = clock->now().addMSecs(qint64(waitSeconds * 1000.0));

    GuestTaskManager::Output output;
    // Polls once a second. It stops as soon as a read returns any output, when the task is no
    // longer running, or at the deadline. With a wait of 0 the first quiet read already meets the
    // deadline, so there is exactly one read.
    for (;;) {
        std::exception_ptr failure;
        try {
            output = co_await taskManager().readOnce(id, taskExec(vm, entry.username));
        } catch (const GuestTaskManager::TaskError &error) {
            throw MCPToolError(error.message());
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            co_await rethrowGuestFailure(failure, vm, GuestRoad::taskOutput);
        const bool quiet = output.stdout.isEmpty() && output.stderr.isEmpty();
        if (!quiet || output.entry.state.kind != GuestTaskManager::State::Kind::running)
            break;
        if (clock->now() >= deadline)
            break;
        co_await clock->sleep(Milliseconds(1000));
    }
    JsonObject result = describe(output.entry, clock->now());
    result[QStringLiteral("stdout")] = output.stdout;
    result[QStringLiteral("stderr")] = output.stderr;
    // The key is added only when the manager reports hasMore, so it is absent otherwise rather
    // than false.
    if (output.hasMore)
        result[QStringLiteral("more")] = true;
    co_return result;
}

Task<JsonObject> MCPRequestHandler::cancelTask(JsonObject arguments)
{
    const QString id = taskID(arguments);
    const GuestTaskManager::Entry first = guestTaskTranslated([&] { return taskManager().entry(id); });
    std::shared_ptr<VMRecord> vm = co_await taskVM(first);
    // The state may have moved on while the VM list was refreshed.
    GuestTaskManager::Entry entry = guestTaskTranslated([&] { return taskManager().entry(id); });
    // A task in any other state is described as it stands, and the guest is not contacted.
    if (entry.state.kind == GuestTaskManager::State::Kind::running) {
        co_await requireRunningGuest(vm, GuestRoad::taskCancel, GuestTaskManager::cancelTimeoutSeconds);
        const QString stop = GuestBackgroundTask::cancelCommand(entry.id, entry.os, entry.guestPID);
        GuestTaskManager::Exec exec = taskExec(vm, entry.username);
        GuestCommandResult result;
        std::exception_ptr failure;
        try {
            result = co_await exec(stop, GuestTaskManager::cancelTimeoutSeconds);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            co_await rethrowGuestFailure(failure, vm, GuestRoad::taskCancel);
        // On Windows a non-zero exit is accepted. On other systems it fails the cancel, quoting
        // stderr, or the exit code when stderr is empty.
        if (result.exitCode != 0 && entry.os != VMOSType::windows)
            throw MCPToolError(QStringLiteral("Could not stop the task in the guest: ")
                               + (result.stderrText.isEmpty()
                                      ? QStringLiteral("exit code ") + QString::number(result.exitCode)
                                      : result.stderrText));
        // taskkill reports a tree that ended by itself as a failure; the task is over either way.
        entry = guestTaskTranslated([&] { return taskManager().entry(id); });
        // Only the state of the freshly read entry is changed, so anything the manager recorded
        // while the stop command ran is kept when it is stored.
        entry.state = GuestTaskManager::State::cancelled();
        taskManager().storeEntry(entry);
    }
    JsonObject result = describe(entry, m_deps.clock->now());
    result[QStringLiteral("note")] =
        QStringLiteral("Output written before it stopped can still be read with get_task_output.");
    co_return result;
}

} // namespace halvane
