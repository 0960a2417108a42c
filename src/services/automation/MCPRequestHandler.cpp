/*
 * Turns HTTP requests into JSON-RPC answers for the MCP server. handle checks origin, path, token
 * and method in that order, each with its own HTTP status. handlePost parses one JSON-RPC message,
 * dispatch routes it by method, and tools/call goes on to callTool. Errors at each level become
 * JSON-RPC error objects with the standard codes. Messages without an id are treated as
 * notifications and answered 202 with no body. The tool list grows only when destructive tools are
 * allowed.
 */
#include "services/automation/MCPRequestHandler.h"

#include "core/async/Clock.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "services/automation/MCPAuthToken.h"
#include "services/automation/MCPToolCatalogue.h"
#include "services/storage/SettingsService.h"

#include <QCoreApplication>
#include <QUrl>

namespace halvane {

namespace {

// Answered when the client asks for no protocol version or for one not in
// supportedProtocolVersions.
const QString mcpHandlerFallbackVersion = QStringLiteral("2025-03-26");

// A status-only response with an empty body, for the rejections and the 202.
MCPHTTPResponse mcpHandlerStatus(int status, const char *reason,
                                 std::map<QString, QString> headers = {})
{
    return {status, QString::fromLatin1(reason), std::move(headers), {}};
}

MCPHTTPResponse mcpHandlerJson(QByteArray body)
{
    return {200, QStringLiteral("OK"),
            {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}}, std::move(body)};
}

// A serialization failure gives "{}" rather than an exception, so every path still returns a body.
QByteArray mcpHandlerSerialize(const JsonObject &object)
{
    try {
        return writeJson(object, JsonFormat::Compact);
    } catch (const std::exception &) {
        return QByteArrayLiteral("{}");
    }
}

} // namespace

// Fills in missing dependencies. The clock is set first because an owned task manager is built on
// it. An empty server version takes the application version, or "0" when that is empty too.
MCPRequestHandler::MCPRequestHandler(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies))
{
    if (!m_deps.clock)
        m_deps.clock = &Clock::system();
    if (!m_deps.taskManager) {
        m_ownTaskManager = std::make_unique<GuestTaskManager>(m_deps.clock);
        m_deps.taskManager = m_ownTaskManager.get();
    }
    if (m_deps.serverVersion.isEmpty()) {
        const QString version = QCoreApplication::applicationVersion();
        m_deps.serverVersion = version.isEmpty() ? QStringLiteral("0") : version;
    }
}

const QSet<QString> &MCPRequestHandler::supportedProtocolVersions()
{
    static const QSet<QString> versions{QStringLiteral("2024-11-05"), QStringLiteral("2025-03-26"),
                                        QStringLiteral("2025-06-18")};
    return versions;
}

const QString &MCPRequestHandler::instructions()
{
    static const QString text = QStringList{
        QStringLiteral("Drive the virtual machines on this computer."),
        QString(),
        QStringLiteral("Inventory and lifecycle: list_vms, get_vm_status, get_vm_ip, start_vm, stop_vm, "
                       "restart_vm, suspend_vm."),
        QStringLiteral("Snapshots: list_snapshots, take_snapshot."),
        QStringLiteral("Waiting for a guest to come up: wait_for_vm (use it after start_vm instead of "
                       "retrying)."),
        QStringLiteral("Inside a running guest: exec_shell (with cwd, env, and background=true for long "
                       "jobs), get_task_output, cancel_task, upload_file, download_file, screenshot."),
        QStringLiteral("Keyboard and mouse, Windows guests only: send_keys, mouse_click, mouse_move, "
                       "mouse_drag, scroll. Coordinates are pixels of the screenshot image, so take a "
                       "screenshot, act, and take another."),
        QStringLiteral("SSH host keys are trusted the first time and checked afterwards; "
                       "reset_ssh_host_key forgets one."),
        QString(),
        QStringLiteral("Only when the user has allowed destructive tools in Settings: restore_snapshot, "
                       "delete_snapshot, clone_vm, delete_vm, create_vm, and stop_vm with force=true."),
        QString(),
        QStringLiteral(
            "VMs are identified by name (case-insensitive) or UUID. suspend_vm and take_snapshot's "
            "include_memory work for Linux VMs only, never for Windows VMs, and not while a shared folder "
            "or a USB device is attached; suspending, and resuming a suspended VM, need this computer to "
            "be unlocked. "
            "Snapshots are near-instant regardless of disk size, so taking one before a risky change is "
            "cheap; taking one works on a running VM (crash-consistent, disk only) but restoring "
            "requires the VM to be stopped. By default start_vm takes one automatically and reports it back, so a VM an "
            "agent started can be rolled back with restore_snapshot. exec_shell prefers the Halvane "
            "guest agent on Linux, which needs neither a network address nor SSH, and otherwise falls "
            "back to SSH using the credentials configured for that VM in Halvane; Windows guests are "
            "reached over SSH on a forwarded loopback port once OpenSSH Server has been added inside them "
            "and Configure-Halvane-SSH has been run there. screenshot works on every guest, and on Windows it needs nothing installed "
            "in the guest at all."),
        QString(),
        QStringLiteral(
            "When you need somewhere to work that you can safely break, clone_vm an existing VM rather "
            "than create_vm: the clone is instant, arrives with an OS already installed, and can be "
            "deleted afterwards. delete_vm only ever removes sandboxes clone_vm made, and moves them to "
            "the Trash."),
    }.join(u'\n');
    return text;
}

bool MCPRequestHandler::isAllowedOrigin(const QString &origin)
{
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString host = url.host();
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost")
        || host == QLatin1String("::1");
}

QByteArray MCPRequestHandler::resultResponse(const JsonValue &id, const JsonValue &result)
{
    return mcpHandlerSerialize({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                {QStringLiteral("id"), id},
                                {QStringLiteral("result"), result}});
}

QByteArray MCPRequestHandler::errorResponse(const JsonValue &id, qint64 code, const QString &message)
{
    return mcpHandlerSerialize(
        {{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
         {QStringLiteral("id"), id},
         {QStringLiteral("error"),
          JsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}}});
}

Task<MCPHTTPResponse> MCPRequestHandler::handle(HTTPRequest request)
{
    // The origin is checked only when the header is present. Clients that send none reach the path
    // check.
    if (const auto origin = request.headers.find(QStringLiteral("origin"));
        origin != request.headers.end() && !isAllowedOrigin(origin->second))
        co_return mcpHandlerStatus(403, "Forbidden");
    if (request.path != QLatin1String("/mcp") && !request.path.startsWith(QLatin1String("/mcp/")))
        co_return mcpHandlerStatus(404, "Not Found");
    // With no token provider, the token is empty and authorization is left to isAuthorized.
    const QString token = m_deps.tokenProvider ? m_deps.tokenProvider().value_or(QString()) : QString();
    // Authorization comes before the method check, so a GET with a bad token gets 401, not 405.
    if (!MCPAuthToken::isAuthorized(request.path, request.headers, token))
        co_return mcpHandlerStatus(401, "Unauthorized - reconnect Halvane in your MCP client",
                                   {{QStringLiteral("WWW-Authenticate"), QStringLiteral("Bearer")}});
    if (request.method != QLatin1String("POST"))
        co_return mcpHandlerStatus(405, "Method Not Allowed",
                                   {{QStringLiteral("Allow"), QStringLiteral("POST")}});
    QByteArray body = co_await handlePost(std::move(request.body));
    // A null body marks a notification, answered 202 Accepted.
    if (body.isNull())
        co_return mcpHandlerStatus(202, "Accepted");
    co_return mcpHandlerJson(std::move(body));
}

// A null result means "notification": answered 202 without a body.
Task<QByteArray> MCPRequestHandler::handlePost(QByteArray body)
{
    JsonValue message;
    try {
        message = parseJson(body);
    } catch (const JsonParseError &) {
        // Unparsable text gets -32700 with a null id. A batch array gets -32600. Any other
        // non-object, such as a bare number, gets -32700.
        co_return errorResponse(nullptr, -32700, QStringLiteral("Parse error"));
    }
    if (message.isArray())
        co_return errorResponse(nullptr, -32600, QStringLiteral("Batch requests are not supported"));
    if (!message.isObject())
        co_return errorResponse(nullptr, -32700, QStringLiteral("Parse error"));

    const JsonValue *id = message.find(QStringLiteral("id"));
    // No id, or a null id, makes the message a notification. It gets no answer even when its
    // method is invalid.
    if (!id || id->isNull())
        co_return QByteArray();
    const JsonValue idValue = *id;
    const JsonValue *method = message.find(QStringLiteral("method"));
    if (!method || !method->isString())
        co_return errorResponse(idValue, -32600, QStringLiteral("Invalid Request"));
    JsonObject params;
    // Params that are not an object are ignored, and an empty object is used.
    if (const JsonValue *given = message.find(QStringLiteral("params")); given && given->isObject())
        params = *given->object();

    const QString methodName = *method->toString();
    try {
        DispatchResult result = co_await dispatch(methodName, std::move(params));
        if (const auto *error = std::get_if<MethodError>(&result))
            co_return errorResponse(idValue, error->code, error->message);
        co_return resultResponse(idValue, std::get<JsonObject>(result));
    } catch (...) {
        // Any exception from dispatch or a tool becomes -32603 with describe's text, keeping the
        // request's id.
        co_return errorResponse(idValue, -32603, describe(std::current_exception()));
    }
}

// General tools first, then the agent tools. The destructive and agent-destructive sets are added
// only when destructiveToolsAllowed.
JsonArray MCPRequestHandler::toolList() const
{
    JsonArray tools = MCPToolCatalogue::toolDefinitions();
    const JsonArray &agent = MCPToolCatalogue::agentToolDefinitions();
    tools.insert(tools.end(), agent.begin(), agent.end());
    if (destructiveToolsAllowed()) {
        const JsonArray &destructive = MCPToolCatalogue::destructiveToolDefinitions();
        tools.insert(tools.end(), destructive.begin(), destructive.end());
        const JsonArray &agentDestructive = MCPToolCatalogue::agentDestructiveToolDefinitions();
        tools.insert(tools.end(), agentDestructive.begin(), agentDestructive.end());
    }
    return tools;
}

Task<MCPRequestHandler::DispatchResult> MCPRequestHandler::dispatch(QString method, JsonObject params)
{
    if (method == QLatin1String("initialize")) {
        // A client asking for "2024-11-05" gets that version back. One asking for "2026-01-01"
        // gets "2025-03-26".
        QString version = mcpHandlerFallbackVersion;
        if (const auto requested = params.find(QStringLiteral("protocolVersion"));
            requested != params.end() && requested->second.isString()
            && supportedProtocolVersions().contains(*requested->second.toString()))
            version = *requested->second.toString();
        co_return JsonObject{
            {QStringLiteral("protocolVersion"), version},
            {QStringLiteral("capabilities"), JsonObject{{QStringLiteral("tools"), JsonObject{}}}},
            {QStringLiteral("serverInfo"), JsonObject{{QStringLiteral("name"), QStringLiteral("Halvane")},
                                                      {QStringLiteral("version"), m_deps.serverVersion}}},
            {QStringLiteral("instructions"), instructions()}};
    }
    // ping answers with an empty result object.
    if (method == QLatin1String("ping"))
        co_return JsonObject{};
    if (method == QLatin1String("tools/list"))
        co_return JsonObject{{QStringLiteral("tools"), toolList()}};
    if (method == QLatin1String("tools/call")) {
        const auto name = params.find(QStringLiteral("name"));
        // A missing or non-string tool name gives -32602 before any tool runs.
        if (name == params.end() || !name->second.isString())
            co_return MethodError{-32602, QStringLiteral("Missing tool name")};
        JsonObject arguments;
        // Arguments that are not an object are replaced by an empty object.
        if (const auto given = params.find(QStringLiteral("arguments"));
            given != params.end() && given->second.isObject())
            arguments = *given->second.object();
        JsonObject result = co_await callTool(*name->second.toString(), std::move(arguments));
        co_return result;
    }
    // Any other method gives -32601, naming the method.
    co_return MethodError{-32601, QStringLiteral("Method not found: ") + method};
}

bool MCPRequestHandler::destructiveToolsAllowed() const
{
    // Needs both the sandbox and settings services present and the setting turned on. Without
    // either service, the destructive tools stay hidden.
    return m_deps.sandboxService && m_deps.settingsService
        && m_deps.settingsService->isMCPDestructiveToolsEnabled();
}

} // namespace halvane
