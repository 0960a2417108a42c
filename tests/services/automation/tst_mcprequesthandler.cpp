/*
 * Drives MCPRequestHandler end to end over fakes for the VM, snapshot and sandbox services. The
 * areas covered are HTTP gatekeeping, JSON-RPC framing and error codes, the tool catalogue and its
 * schemas, and each tool's arguments, refusals and result JSON. HandlerFixture builds one handler
 * over a temporary directory, settings and a manual clock; its post, rpc and call helpers send one
 * request each, so checks see exactly what a client would. The destructive-tools setting and
 * whether a sandbox service exists decide which tools are listed and which calls are refused. The
 * fakes record each call as a string, so tests compare what the handler asked of the services, in
 * order.
 */
#include "core/async/Clock.h"
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "models/HalvaneVMConfig.h"
#include "core/settings/UserDefaults.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPJsonText.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/MCPToolError.h"
#include "services/guest/GuestHostKeyStore.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/AutomationServiceFakes.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

// This is the only token the fixture's provider returns. post() sends it as a bearer header, and
// the gate rows also put it in the path.
const QString handlerToken = QStringLiteral("00112233445566778899aabbccddeeff");

// Clones into a new record of the VM list, marked to expire `ttl` seconds after the clock's
// present; records each request.
class HandlerSandboxFake final : public EphemeralSandboxServicing
{
public:
    Task<std::shared_ptr<VMRecord>> createSandbox(std::shared_ptr<VMRecord> source, double ttl, bool isolates,
                                                  ModelContext *) override
    {
        // Requests are recorded as the name, the ttl in seconds and an optional isolated flag. For
        // example, "Dev 86400" is the default day, and "Dev 120 isolated" is 1.5 minutes rounded
        // to 2. clonesSandboxes compares these strings.
        requests.append(QStringLiteral("%1 %2%3").arg(source->name()).arg(ttl).arg(isolates ? QStringLiteral(" isolated") : QString()));
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = source->name() + QStringLiteral(" sandbox");
        fields.osType = source->osType();
        fields.vmPath = source->vmPath();
        // The clone shares the source's bundle path, so files written into the source bundle are
        // read for the clone too. The expiry is the fake's present plus ttl seconds, cut to whole
        // seconds by the qint64 cast.
        fields.ephemeral = EphemeralInfo{now, now.addSecs(qint64(ttl)), source->id()};
        auto clone = std::make_shared<VMRecord>(fields);
        // Once linked to the VM fake's list, the clone is visible to later lookups, and
        // list.last() is the clone.
        if (list)
            list->append(clone);
        co_return clone;
    }
    QStringList requests;
    // A fixed UTC present, so the expiry in clone results is predictable. It is separate from the
    // fixture's ManualClock.
    QDateTime now = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    test::AutomationVMServiceFake::VMList *list = nullptr;
    void keep(VMRecord &, ModelContext *) override {}
    void extend(VMRecord &, double, const QDateTime &, ModelContext *) override {}
    Task<QStringList> reap(QDateTime, ModelContext *) override { throw std::logic_error("unused"); }
};

// Owns everything the handler depends on. Members are built in declaration order, so dir exists
// before defaults reads its path. handler is declared last, so it is built only after every
// service it points at.
struct HandlerFixture
{
    // withSandbox=false hands the handler no sandbox service. That removes the destructive tools
    // from the catalogue and refuses creation even with the switch on. "9.9" is the version
    // reported in serverInfo.
    explicit HandlerFixture(bool withSandbox = true)
        : defaults(dir.filePath(QStringLiteral("defaults.json"))),
          settings(defaults),
          container(PersistenceStore::makeModelContainer(dir.path())),
          log(std::nullopt),
          handler(MCPRequestHandler::Dependencies{
              &vms, &snapshots, &container->mainContext(),
              [] { return std::optional<QString>(handlerToken); },
              withSandbox ? &sandbox : nullptr, &settings, &log, &clock, QStringLiteral("9.9")})
    {
        // Links the sandbox fake to the VM list, so a clone shows up where the handler and the
        // tests look for VMs.
        sandbox.list = &vms.list;
    }

    // Every VM gets 2 CPUs and 4096 MB, which appear in list_vms and get_vm_status rows. Each also
    // gets a real bundle directory, so tests can drop a saved-state file or config.json into it.
    std::shared_ptr<VMRecord> addVM(const QString &name, VMStatus status = VMStatus::stopped,
                                    VMOSType os = VMOSType::linux)
    {
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = name;
        fields.osType = os;
        fields.status = status;
        fields.cpuCount = 2;
        fields.memoryMB = 4096;
        fields.vmPath = dir.filePath(name + QStringLiteral(".bundle"));
        QDir().mkpath(fields.vmPath);
        auto vm = std::make_shared<VMRecord>(fields);
        vms.list.append(vm);
        return vm;
    }

    // One full request through the handler: status line and the parsed JSON body.
    MCPHTTPResponse post(const QByteArray &body, std::map<QString, QString> headers = {},
                         const QString &path = QStringLiteral("/mcp"), const QString &method = QStringLiteral("POST"))
    {
        // emplace leaves an existing authorization entry untouched, so a caller's own header wins.
        // The fixture's bearer token is added only when the caller gave none.
        headers.emplace(QStringLiteral("authorization"), QStringLiteral("Bearer ") + handlerToken);
        HTTPRequest request{method, path, headers, body};
        // handle() is asynchronous, and runTask waits for its response.
        auto task = handler.handle(request);
        return test::runTask(task);
    }

    QJsonObject rpc(const QByteArray &body)
    {
        const MCPHTTPResponse response = post(body);
        // A body that is not a JSON object, as in a 202 reply, gives an empty object.
        return QJsonDocument::fromJson(response.body).object();
    }

    // A tools/call through the whole stack; gives the result object.
    QJsonObject call(const QString &tool, const QJsonObject &arguments = {})
    {
        // The request id is always 1. On a JSON-RPC error there is no result member, so this
        // yields an empty object, and tests read tool failures through isError instead.
        const QJsonObject message{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                  {QStringLiteral("id"), 1},
                                  {QStringLiteral("method"), QStringLiteral("tools/call")},
                                  {QStringLiteral("params"),
                                   QJsonObject{{QStringLiteral("name"), tool},
                                               {QStringLiteral("arguments"), arguments}}}};
        return rpc(QJsonDocument(message).toJson()).value(QStringLiteral("result")).toObject();
    }
    static QString text(const QJsonObject &result)
    {
        // The text of the first content item, where a tool puts its message or its JSON.
        return result.value(QStringLiteral("content")).toArray().first().toObject().value(QStringLiteral("text")).toString();
    }
    // Only isError marks a failure; a missing member reads as success.
    static bool failed(const QJsonObject &result) { return result.value(QStringLiteral("isError")).toBool(); }
    // The JSON object a successful tool wrote as its text.
    static QJsonObject object(const QJsonObject &result) { return QJsonDocument::fromJson(text(result).toUtf8()).object(); }

    QTemporaryDir dir;
    UserDefaults defaults;
    SettingsService settings;
    std::unique_ptr<ModelContainer> container;
    test::AutomationVMServiceFake vms;
    test::AutomationSnapshotServiceFake snapshots;
    HandlerSandboxFake sandbox;
    ManualClock clock;
    AgentActivityLog log;
    MCPRequestHandler handler;
};

// Keeps catalogue order, so comparisons also check the order in which tools are listed.
QStringList handlerToolNames(const QJsonObject &listResponse)
{
    QStringList names;
    for (const QJsonValue &tool : listResponse.value(QStringLiteral("result")).toObject().value(QStringLiteral("tools")).toArray())
        names.append(tool.toObject().value(QStringLiteral("name")).toString());
    return names;
}

const QByteArray handlerToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

// The 22 tools listed whatever the destructive setting, in catalogue order. toolLists expects the
// five destructive tools to follow these.
const QStringList handlerCoreAndAgent{
    "list_vms", "start_vm", "stop_vm", "restart_vm", "suspend_vm", "get_vm_status", "get_vm_ip",
    "list_snapshots", "take_snapshot", "exec_shell", "screenshot", "upload_file", "download_file",
    "send_keys", "mouse_click", "mouse_move", "mouse_drag", "scroll", "wait_for_vm", "get_task_output",
    "cancel_task", "reset_ssh_host_key"};

} // namespace

class TestMCPRequestHandler final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void gate_data();
    void gate();
    void jsonRpc_data();
    void jsonRpc();
    void toolLists();
    void catalogueTexts();
    void catalogueSchemas();
    void resolvesVMs_data();
    void resolvesVMs();
    void wholeNumbers_data();
    void wholeNumbers();
    void recordsCalls();
    void listsVMs();
    void answerSlashes_data();
    void answerSlashes();
    void reportsStatus();
    void addressReasons_data();
    void addressReasons();
    void listsSnapshots();
    void automaticSnapshots_data();
    void automaticSnapshots();
    void powerTools();
    void snapshotTools();
    void createsVMs_data();
    void createsVMs();
    void clonesSandboxes_data();
    void clonesSandboxes();
    void guestIdentityNotes();
    void deletesSandboxes();
    void deletesSnapshotsAndForgetsHostKeys();
};

void TestMCPRequestHandler::gate_data()
{
    QTest::addColumn<QString>("origin"); // "-" for no header
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("authorization");
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    // gate() builds its request directly rather than through post(). Rows with an empty
    // authorization therefore send no bearer header and must rely on the token in the path.
    const QString bearer = QStringLiteral("Bearer ") + handlerToken;
    QTest::newRow("no origin") << "-" << "/mcp" << bearer << "POST" << 200 << "OK";
    // Origins are judged by host. localhost, the IPv4 loopback and the bracketed IPv6 loopback
    // pass with any scheme and port. "null", an empty value, a host that merely starts with
    // localhost, and any other host get 403.
    QTest::newRow("localhost any scheme and port") << "chrome-extension://localhost:1234" << "/mcp" << bearer << "POST" << 200 << "OK";
    QTest::newRow("127.0.0.1") << "http://127.0.0.1:8080" << "/mcp" << bearer << "POST" << 200 << "OK";
    QTest::newRow("::1 bracketed") << "http://[::1]:3000" << "/mcp" << bearer << "POST" << 200 << "OK";
    QTest::newRow("origin null") << "null" << "/mcp" << bearer << "POST" << 403 << "Forbidden";
    QTest::newRow("empty origin") << "" << "/mcp" << bearer << "POST" << 403 << "Forbidden";
    QTest::newRow("localhost.evil") << "http://localhost.evil" << "/mcp" << bearer << "POST" << 403 << "Forbidden";
    QTest::newRow("foreign host") << "https://example.com" << "/mcp" << bearer << "POST" << 403 << "Forbidden";
    // A path other than /mcp or /mcp/<token> is 404 even with a valid bearer. A token in the path
    // stands in for the header, and a wrong one gets 401 with a reason phrase asking the user to
    // reconnect.
    QTest::newRow("other path") << "-" << "/other" << bearer << "POST" << 404 << "Not Found";
    QTest::newRow("wrong token in path") << "-" << "/mcp/ffffffffffffffffffffffffffffffff" << "" << "POST" << 401
                                         << "Unauthorized - reconnect Halvane in your MCP client";
    QTest::newRow("token in path") << "-" << "/mcp/" + handlerToken << "" << "POST" << 200 << "OK";
    // Only the exact method POST is accepted. The check is case-sensitive, so "post" gets 405 just
    // like GET and DELETE.
    QTest::newRow("GET") << "-" << "/mcp" << bearer << "GET" << 405 << "Method Not Allowed";
    QTest::newRow("DELETE") << "-" << "/mcp" << bearer << "DELETE" << 405 << "Method Not Allowed";
    QTest::newRow("post in lower case") << "-" << "/mcp" << bearer << "post" << 405 << "Method Not Allowed";
}

void TestMCPRequestHandler::gate()
{
    QFETCH(QString, origin);
    QFETCH(QString, path);
    QFETCH(QString, authorization);
    QFETCH(QString, method);
    QFETCH(int, status);
    QFETCH(QString, reason);
    HandlerFixture f;
    std::map<QString, QString> headers;
    if (origin != QLatin1String("-"))
        headers[QStringLiteral("origin")] = origin;
    if (!authorization.isEmpty())
        headers[QStringLiteral("authorization")] = authorization;
    // A ping is the smallest call that succeeds, so every 200 here must carry the empty result
    // object.
    HTTPRequest request{method, path, headers, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"};
    auto task = f.handler.handle(request);
    const MCPHTTPResponse response = test::runTask(task);
    QCOMPARE(response.status, status);
    QCOMPARE(response.reason, reason);
    // A 401 advertises the Bearer scheme, a 405 carries Allow: POST as its only header, and every
    // non-200 reply has an empty body.
    if (status == 401)
        QCOMPARE(response.headers.at(QStringLiteral("WWW-Authenticate")), QStringLiteral("Bearer"));
    if (status == 405)
        QCOMPARE(response.headers, (std::map<QString, QString>{{QStringLiteral("Allow"), QStringLiteral("POST")}}));
    if (status == 200) {
        QCOMPARE(response.headers.at(QStringLiteral("Content-Type")), QStringLiteral("application/json"));
        // Members come out in alphabetical order (id, jsonrpc, result), so the body can be
        // compared byte for byte.
        QCOMPARE(response.body, QByteArray(R"({"id":1,"jsonrpc":"2.0","result":{}})"));
    } else {
        QVERIFY(response.body.isEmpty());
    }
}

void TestMCPRequestHandler::jsonRpc_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("expected"); // exact compact body
    // A body that is not JSON, an empty body and a bare scalar all get -32700 with a null id,
    // since no id could be read.
    QTest::newRow("not JSON") << QByteArray("{oops") << 200
                              << QByteArray(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    QTest::newRow("empty body") << QByteArray() << 200
                                << QByteArray(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    QTest::newRow("bare scalar") << QByteArray("7") << 200
                                 << QByteArray(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    // A top-level array is refused as a batch with -32600, rather than handled element by element.
    QTest::newRow("batch") << QByteArray(R"([{"id":1,"method":"ping"}])") << 200
                           << QByteArray(R"({"error":{"code":-32600,"message":"Batch requests are not supported"},"id":null,"jsonrpc":"2.0"})");
    // A message without an id, or with a null id, is a notification. It gets 202 with no body, and
    // the tool it names never runs.
    QTest::newRow("notification") << QByteArray(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") << 202 << QByteArray();
    QTest::newRow("tools/call with id null") << QByteArray(R"({"id":null,"method":"tools/call","params":{"name":"list_vms"}})")
                                             << 202 << QByteArray();
    // Once an id is read it is echoed unchanged, whatever its JSON type: number, fraction, string
    // or array. A missing method gets -32600. Params that are not an object count as having no
    // tool name and get -32602. An unknown method gets -32601 with its name, and its slash is
    // written as "\/".
    QTest::newRow("id 7 without method") << QByteArray(R"({"id":7})") << 200
                                         << QByteArray(R"({"error":{"code":-32600,"message":"Invalid Request"},"id":7,"jsonrpc":"2.0"})");
    QTest::newRow("tools/call without name") << QByteArray(R"({"id":7,"method":"tools/call","params":{}})") << 200
                                             << QByteArray(R"({"error":{"code":-32602,"message":"Missing tool name"},"id":7,"jsonrpc":"2.0"})");
    QTest::newRow("params as an array") << QByteArray(R"({"id":"a","method":"tools/call","params":["list_vms"]})") << 200
                                        << QByteArray(R"({"error":{"code":-32602,"message":"Missing tool name"},"id":"a","jsonrpc":"2.0"})");
    QTest::newRow("unknown method") << QByteArray(R"({"id":[1],"method":"resources/list"})") << 200
                                    << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: resources\/list"},"id":[1],"jsonrpc":"2.0"})");
    // Requests need no jsonrpc member, but replies always carry "2.0".
    QTest::newRow("ping, no jsonrpc member") << QByteArray(R"({"id":1.5,"method":"ping"})") << 200
                                             << QByteArray(R"({"id":1.5,"jsonrpc":"2.0","result":{}})");
}

void TestMCPRequestHandler::jsonRpc()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, expected);
    HandlerFixture f;
    const MCPHTTPResponse response = f.post(body);
    QCOMPARE(response.status, status);
    QCOMPARE(response.body, expected);
    // For notifications, listRefreshes staying 0 shows list_vms never ran, and the activity log
    // stays empty.
    if (status == 202) {
        QCOMPARE(response.reason, QStringLiteral("Accepted"));
        QVERIFY(response.headers.empty());
        QCOMPARE(f.vms.listRefreshes, 0); // the tool did not run
        QVERIFY(f.log.entries().isEmpty());
    } else {
        QCOMPARE(response.reason, QStringLiteral("OK"));
        QCOMPARE(response.headers.at(QStringLiteral("Content-Type")), QStringLiteral("application/json"));
    }
}

void TestMCPRequestHandler::toolLists()
{
    HandlerFixture f;
    // With the switch off, only the core and agent tools are listed.
    QCOMPARE(handlerToolNames(f.rpc(handlerToolsList)), handlerCoreAndAgent);
    f.settings.setMCPDestructiveToolsEnabled(true);
    QStringList all = handlerCoreAndAgent;
    // The five destructive tools follow the core ones, in exactly this order.
    all << "restore_snapshot" << "clone_vm" << "delete_vm" << "create_vm" << "delete_snapshot";
    QCOMPARE(handlerToolNames(f.rpc(handlerToolsList)), all);

    // Without a sandbox service the switch has no effect on the catalogue.
    HandlerFixture withoutSandbox(false);
    withoutSandbox.settings.setMCPDestructiveToolsEnabled(true);
    QCOMPARE(handlerToolNames(withoutSandbox.rpc(handlerToolsList)), handlerCoreAndAgent);

    // initialize: the version asked for when known, else 2025-03-26.
    for (const auto &[asked, answered] : {std::pair{R"("2025-06-18")", "2025-06-18"},
                                          std::pair{R"("2024-11-05")", "2024-11-05"},
                                          std::pair{R"("2099-01-01")", "2025-03-26"},
                                          std::pair{"5", "2025-03-26"}}) {
        // A known protocol version is echoed back. An unknown version, or a number in place of a
        // string, falls back to the server's default version.
        const QJsonObject result =
            f.rpc(QByteArray(R"({"id":1,"method":"initialize","params":{"protocolVersion":)") + asked + "}}")
                .value(QStringLiteral("result")).toObject();
        QCOMPARE(result.value(QStringLiteral("protocolVersion")).toString(), QString::fromLatin1(answered));
    }
    // With no params at all, the default version is chosen too. capabilities announces only tools,
    // and serverInfo carries the fixture's version string.
    const QJsonObject init = f.rpc(R"({"id":1,"method":"initialize"})").value(QStringLiteral("result")).toObject();
    QCOMPARE(init.value(QStringLiteral("protocolVersion")).toString(), QStringLiteral("2025-03-26"));
    QCOMPARE(init.value(QStringLiteral("capabilities")).toObject(),
             QJsonObject({{QStringLiteral("tools"), QJsonObject()}}));
    QCOMPARE(init.value(QStringLiteral("serverInfo")).toObject(),
             QJsonObject({{QStringLiteral("name"), QStringLiteral("Halvane")}, {QStringLiteral("version"), QStringLiteral("9.9")}}));
    const QString instructions = init.value(QStringLiteral("instructions")).toString();
    // "this Mac" became "this computer" twice: 2043 + 2 * 5; Windows guests are reached over SSH
    // once "OpenSSH Server has been added inside them and Configure-Halvane-SSH has been run
    // there" rather than "Install-Halvane-Drivers has been run inside them": + 38. Which VMs can be
    // suspended or keep their memory: "suspend_vm, and resuming a suspended macOS or Linux VM, need
    // this computer to be unlocked." (90) became "suspend_vm and take_snapshot's include_memory work
    // for Linux VMs only, never for Windows VMs, and not while a shared folder or a USB device is
    // attached; suspending, and resuming a suspended VM, need this computer to be unlocked." (228).
    QCOMPARE(instructions.size(), 2229);
    // Fourteen parts means thirteen newlines. Together with the length, this pins the instructions
    // text as a whole.
    QCOMPARE(instructions.split(u'\n').size(), 14);
    QVERIFY(instructions.startsWith(QStringLiteral("Drive the virtual machines on this computer.\n\nInventory")));
}

void TestMCPRequestHandler::catalogueTexts()
{
    HandlerFixture f;
    f.settings.setMCPDestructiveToolsEnabled(true);
    // Tools are keyed by name so each check can pick out one description or argument schema.
    QHash<QString, QJsonObject> tools;
    for (const QJsonValue &tool : f.rpc(handlerToolsList).value(QStringLiteral("result")).toObject().value(QStringLiteral("tools")).toArray())
        tools.insert(tool.toObject().value(QStringLiteral("name")).toString(), tool.toObject());
    const auto description = [&](const char *tool) {
        return tools.value(QString::fromLatin1(tool)).value(QStringLiteral("description")).toString();
    };
    const auto property = [&](const char *tool, const char *name) {
        return tools.value(QString::fromLatin1(tool)).value(QStringLiteral("inputSchema")).toObject()
            .value(QStringLiteral("properties")).toObject().value(QString::fromLatin1(name)).toObject();
    };
    // Where only a fragment matters, texts are checked by their ending, a contained part or their
    // start. Where the exact text matters, they are compared whole.
    QVERIFY(description("stop_vm").endsWith(QString::fromUtf8(
        "force=true is refused unless the user has allowed destructive tools in File \u2192 Settings \u2192 Automation.")));
    QVERIFY(description("suspend_vm").contains(QStringLiteral("report the VM as stopped with \"suspended\": true.")));
    QVERIFY(property("clone_vm", "network").value(QStringLiteral("description")).toString().startsWith(
        QStringLiteral("\"inherit\" (default) keeps the source VM's network. \"isolated\" cuts")));
    QVERIFY(property("send_keys", "keys").value(QStringLiteral("description")).toString().startsWith(
        QStringLiteral("Key combinations pressed in order, e.g. [\"ctrl+alt+delete\"], [\"win+r\"],")));
    QVERIFY(property("upload_file", "path").value(QStringLiteral("description")).toString().contains(
        QStringLiteral("C:\\Users\\me\\Desktop\\notes.txt")));
    QCOMPARE(description("list_vms"), QStringLiteral("List all virtual machines with their OS type, status, CPU, and memory."));
    QCOMPARE(description("delete_snapshot"), QStringLiteral("Delete a snapshot of a VM. This cannot be undone."));
    // env is an object whose values must be strings, and scroll's direction is an enum of four
    // words. mouse_click's count is bounded to 1..3, and mouse_drag's to_y to zero or more.
    QCOMPARE(property("exec_shell", "env").value(QStringLiteral("additionalProperties")).toObject(),
             QJsonObject({{QStringLiteral("type"), QStringLiteral("string")}}));
    QCOMPARE(property("scroll", "direction"),
             QJsonObject({{QStringLiteral("type"), QStringLiteral("string")},
                          {QStringLiteral("enum"), QJsonArray{"up", "down", "left", "right"}}}));
    QCOMPARE(property("mouse_click", "count"),
             QJsonObject({{QStringLiteral("type"), QStringLiteral("integer")}, {QStringLiteral("minimum"), 1},
                          {QStringLiteral("maximum"), 3},
                          {QStringLiteral("description"), QStringLiteral("1 for a click (default), 2 for a double click.")}}));
    QCOMPARE(property("mouse_drag", "to_y"),
             QJsonObject({{QStringLiteral("type"), QStringLiteral("integer")}, {QStringLiteral("minimum"), 0},
                          {QStringLiteral("description"), QStringLiteral("End, vertical")}}));
    QCOMPARE(property("screenshot", "username").value(QStringLiteral("description")).toString(),
             QStringLiteral("SSH username. Defaults to the VM's configured username."));
    // take_snapshot requires vm and name. A tool with no arguments still carries empty properties
    // and required members.
    QCOMPARE(tools.value(QStringLiteral("take_snapshot")).value(QStringLiteral("inputSchema")).toObject()
                 .value(QStringLiteral("required")).toArray(), QJsonArray({"vm", "name"}));
    QCOMPARE(tools.value(QStringLiteral("list_vms")).value(QStringLiteral("inputSchema")).toObject(),
             QJsonObject({{QStringLiteral("type"), QStringLiteral("object")},
                          {QStringLiteral("properties"), QJsonObject()},
                          {QStringLiteral("required"), QJsonArray()}}));
}

void TestMCPRequestHandler::catalogueSchemas()
{
    HandlerFixture f;
    f.settings.setMCPDestructiveToolsEnabled(true);
    // The only keys a property schema may use. Any other key fails with the tool, property and key
    // named.
    const QSet<QString> propertyKeys{"type", "description", "enum", "minimum", "maximum", "items", "additionalProperties"};
    QSet<QString> names;
    for (const QJsonValue &value : f.rpc(handlerToolsList).value(QStringLiteral("result")).toObject().value(QStringLiteral("tools")).toArray()) {
        const QJsonObject tool = value.toObject();
        const QString name = tool.value(QStringLiteral("name")).toString();
        // keys() comes back sorted, so these lists fix exactly which members a tool and its schema
        // have, no more and no fewer.
        QCOMPARE(tool.keys(), (QStringList{"description", "inputSchema", "name"}));
        QVERIFY2(!names.contains(name), qPrintable(name));
        names.insert(name);
        const QJsonObject schema = tool.value(QStringLiteral("inputSchema")).toObject();
        QCOMPARE(schema.keys(), (QStringList{"properties", "required", "type"}));
        const QJsonObject properties = schema.value(QStringLiteral("properties")).toObject();
        // Every required name must be declared in properties, and every property must state a
        // type.
        for (const QJsonValue &required : schema.value(QStringLiteral("required")).toArray())
            QVERIFY2(properties.contains(required.toString()), qPrintable(name + u' ' + required.toString()));
        for (auto it = properties.begin(); it != properties.end(); ++it) {
            for (const QString &key : it.value().toObject().keys())
                QVERIFY2(propertyKeys.contains(key), qPrintable(name + u' ' + it.key() + u' ' + key));
            QVERIFY(it.value().toObject().contains(QStringLiteral("type")));
        }
    }
    // 27 distinct names: the 22 core and agent tools plus the 5 destructive ones.
    QCOMPARE(names.size(), 27);
}

void TestMCPRequestHandler::resolvesVMs_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("found"); // name of the VM found, or the error text
    // Lookup trims spaces, tabs and a no-break space, but not a line break. An exact match beats a
    // case-insensitive one. Among case-insensitive matches the first in the VM list wins, so "DEv"
    // finds "Dev", which was added before "dev".
    QTest::newRow("exact") << "Dev" << "Dev";
    QTest::newRow("spaces and tabs trimmed") << " \tdev \u00a0" << "dev";
    // The error lists known names sorted by character code, not in the order they were added:
    // Build, DEV2 ("E" sorts before "e"), Dev, dev.
    QTest::newRow("line break not trimmed") << "Dev\n" << "No VM named 'Dev\n'. Known VMs: Build, DEV2, Dev, dev";
    QTest::newRow("exact wins over case") << "dev" << "dev";
    QTest::newRow("case-insensitive: first in list") << "DEv" << "Dev";
    QTest::newRow("unknown") << "nothing" << "No VM named 'nothing'. Known VMs: Build, DEV2, Dev, dev";
    // A name that is blank after trimming is a missing argument, not an unknown VM.
    QTest::newRow("blank") << "   " << "Missing required argument: vm (a VM name or UUID)";
}

void TestMCPRequestHandler::resolvesVMs()
{
    QFETCH(QString, given);
    QFETCH(QString, found);
    HandlerFixture f;
    // Added in this order so that list order and sorted order differ.
    f.addVM(QStringLiteral("Dev"));
    f.addVM(QStringLiteral("dev"));
    f.addVM(QStringLiteral("Build"));
    f.addVM(QStringLiteral("DEV2"));
    const QJsonObject result = f.call(QStringLiteral("get_vm_status"), {{QStringLiteral("vm"), given}});
    const QString text = HandlerFixture::text(result);
    // A failure is checked by its error text; a success by the name in the status JSON.
    if (HandlerFixture::failed(result))
        QCOMPARE(text, found);
    else
        QCOMPARE(QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("name")).toString(), found);
}

void TestMCPRequestHandler::wholeNumbers_data()
{
    QTest::addColumn<QByteArray>("json"); // the value as JSON, "-" for absent
    QTest::addColumn<QString>("expected"); // the number, "-" for nothing, or the error
    // Fractions round half away from zero: 7.5 becomes 8, -7.5 becomes -8, -2.5 becomes -3, and
    // 2.4 becomes 2.
    QTest::newRow("7.5") << QByteArray("7.5") << "8";
    QTest::newRow("-7.5") << QByteArray("-7.5") << "-8";
    QTest::newRow("2.4") << QByteArray("2.4") << "2";
    QTest::newRow("-2.5") << QByteArray("-2.5") << "-3";
    // Values must stay strictly inside plus or minus the largest 32-bit int. 2147483646.4 rounds
    // to 2147483646 and passes, but 2147483647 and -2147483647 are refused with the same text used
    // for wrong types.
    QTest::newRow("2147483646.4") << QByteArray("2147483646.4") << "2147483646";
    QTest::newRow("2147483647") << QByteArray("2147483647") << "count must be a number.";
    QTest::newRow("-2147483647") << QByteArray("-2147483647") << "count must be a number.";
    // Booleans, strings (even "7") and arrays are refused. null and an absent member both mean no
    // value.
    QTest::newRow("true") << QByteArray("true") << "count must be a number.";
    QTest::newRow("string 7") << QByteArray("\"7\"") << "count must be a number.";
    QTest::newRow("array") << QByteArray("[7]") << "count must be a number.";
    QTest::newRow("null") << QByteArray("null") << "-";
    QTest::newRow("absent") << QByteArray("-") << "-";
}

void TestMCPRequestHandler::wholeNumbers()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    JsonValue value;
    // Wrapping the value in an array lets QJsonDocument parse a bare scalar.
    if (json != "-")
        value = JsonValue::fromQJsonValue(QJsonDocument::fromJson("[" + json + "]").array().first());
    QString got;
    try {
        // A null pointer stands for a missing argument. wholeNumber reports bad input by throwing
        // MCPToolError, whose message becomes the compared text.
        const auto number = MCPRequestHandler::wholeNumber(json == "-" ? nullptr : &value, QStringLiteral("count"));
        got = number ? QString::number(*number) : QStringLiteral("-");
    } catch (const MCPToolError &error) {
        got = error.message();
    }
    QCOMPARE(got, expected);
}

void TestMCPRequestHandler::recordsCalls()
{
    HandlerFixture f;
    f.addVM(QStringLiteral("Dev"));
    // The manual clock does not move, so each entry's date equals this moment.
    const QDateTime start = f.clock.now();
    f.call(QStringLiteral("get_vm_status"), {{QStringLiteral("vm"), QStringLiteral(" Dev ")}});
    // Unknown tools are logged too, giving five entries for five calls. A vm argument that is not
    // a string is logged as absent.
    f.call(QStringLiteral("bogus_tool"), {{QStringLiteral("vm"), 3}});
    const QJsonObject unknown = f.call(QStringLiteral("no_such_tool"));
    QVERIFY(HandlerFixture::failed(unknown));
    QCOMPARE(HandlerFixture::text(unknown), QStringLiteral("Unknown tool: no_such_tool"));
    // exec_shell does not succeed here, yet its command is still the entry's summary.
    // restore_snapshot's summary is the snapshot name.
    f.call(QStringLiteral("exec_shell"), {{QStringLiteral("vm"), QStringLiteral("Dev")}, {QStringLiteral("command"), QStringLiteral("uname -a")}});
    f.call(QStringLiteral("restore_snapshot"), {{QStringLiteral("vm"), QStringLiteral("Dev")}, {QStringLiteral("snapshot"), QStringLiteral("s1")}});

    const QList<AgentActivityEntry> &entries = f.log.entries();
    QCOMPARE(entries.size(), 5);
    QCOMPARE(entries[0].tool, QStringLiteral("get_vm_status"));
    QCOMPARE(entries[0].vm, std::optional<QString>(QStringLiteral(" Dev "))); // as given, untrimmed
    QVERIFY(entries[0].succeeded);
    QVERIFY(!entries[0].error);
    QCOMPARE(entries[0].date, start);
    QCOMPARE(entries[1].vm, std::nullopt); // not a string
    QVERIFY(!entries[1].succeeded);
    QCOMPARE(entries[1].error, std::optional<QString>(QStringLiteral("Unknown tool: bogus_tool")));
    QCOMPARE(entries[3].summary, QStringLiteral("uname -a"));
    QVERIFY(!entries[3].succeeded);
    QCOMPARE(entries[4].summary, QStringLiteral("s1"));
    // Destructive tools are off: the switch is what refuses the call.
    QCOMPARE(*entries[4].error,
             QString::fromUtf8("Restoring snapshots is turned off. It can lose data inside the guest, so it sits behind the "
                               "same switch as creating and deleting VMs: turn on \"Allow creating and deleting VMs\" in "
                               "File \u2192 Settings \u2192 Automation."));

    // Summaries of the other tools.
    JsonObject keys{{QStringLiteral("keys"), JsonArray{QStringLiteral("ctrl+alt+delete"), QStringLiteral("enter")}}};
    // For send_keys, the summary joins keys with spaces, or counts the characters of text as a
    // reader sees them. "he", a combining accent and "llo" make six code units but five
    // characters.
    QCOMPARE(MCPRequestHandler::activitySummary(QStringLiteral("send_keys"), keys), QStringLiteral("ctrl+alt+delete enter"));
    JsonObject text{{QStringLiteral("text"), QString::fromUtf8("he\u0301llo")}}; // e + combining accent
    QCOMPARE(MCPRequestHandler::activitySummary(QStringLiteral("send_keys"), text), QStringLiteral("5 characters"));
    JsonObject point{{QStringLiteral("x"), 640}, {QStringLiteral("y"), 400}};
    // mouse_click shows x,y, while mouse_drag gives an empty summary for these x and y arguments.
    // create_vm joins name and os with a middle dot, and stop_vm shows force when it is true.
    QCOMPARE(MCPRequestHandler::activitySummary(QStringLiteral("mouse_click"), point), QStringLiteral("640,400"));
    QCOMPARE(MCPRequestHandler::activitySummary(QStringLiteral("mouse_drag"), point), QString());
    JsonObject create{{QStringLiteral("name"), QStringLiteral("box")}, {QStringLiteral("os"), QStringLiteral("linux")}};
    QCOMPARE(MCPRequestHandler::activitySummary(QStringLiteral("create_vm"), create), QString::fromUtf8("box \u00b7 linux"));
    JsonObject force{{QStringLiteral("force"), true}};
    QCOMPARE(MCPRequestHandler::activitySummary(QStringLiteral("stop_vm"), force), QStringLiteral("force"));
    // A failed result with no content is recorded without an error text.
    QCOMPARE(MCPRequestHandler::firstText({{QStringLiteral("content"), JsonArray{}}, {QStringLiteral("isError"), true}}),
             std::nullopt);
}

// Answers are JSON written with "\/" for every slash; the text a client reads has plain
// slashes, and an escaped backslash before a slash stays as it is.
void TestMCPRequestHandler::answerSlashes_data()
{
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("no backslash") << QByteArray(R"({"a" : "b"})") << QByteArray(R"({"a" : "b"})");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("escaped slashes") << QByteArray(R"({"p" : "\/tmp\/x"})") << QByteArray(R"({"p" : "/tmp/x"})");
    // Backslashes pair up from left to right. In "C:\\/x" the backslash is itself escaped, so the
    // slash after it is plain and nothing changes. In "\\\/" the first pair stays and the
    // following "\/" becomes "/".
    QTest::newRow("escaped backslash, then slash")
        << QByteArray(R"({"p" : "C:\\/x"})") << QByteArray(R"({"p" : "C:\\/x"})");
    QTest::newRow("escaped backslash, then escaped slash")
        << QByteArray(R"({"p" : "\\\/"})") << QByteArray(R"({"p" : "\\/"})");
    QTest::newRow("other escapes only") << QByteArray(R"({"t" : "a\nb\"c\u00e9"})")
                                       << QByteArray(R"({"t" : "a\nb\"c\u00e9"})");
    // Other escapes such as \n and \t pass through unchanged and do not disturb a later "\/". A
    // lone trailing backslash is kept.
    QTest::newRow("slash after other escapes") << QByteArray(R"(["\n\t\/"])") << QByteArray(R"(["\n\t/"])");
    QTest::newRow("ends in backslash") << QByteArray(R"(ab\)") << QByteArray(R"(ab\)");
}

void TestMCPRequestHandler::answerSlashes()
{
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, expected);
    // Each row's text in a buffer of exactly its size, so a read past the end shows.
    const QByteArray exact(written.constData(), written.size());
    QCOMPARE(mcpUnescapedSlashes(exact), expected);
}

void TestMCPRequestHandler::listsVMs()
{
    HandlerFixture f;
    // With no VMs the tool writes an empty JSON array, not an error.
    QCOMPARE(HandlerFixture::text(f.call(QStringLiteral("list_vms"))), QStringLiteral("[]"));

    const auto plain = f.addVM(QStringLiteral("Plain"), VMStatus::running, VMOSType::windows);
    const auto suspended = f.addVM(QStringLiteral("Saved"));
    // An empty saved-state file in the bundle is enough for the VM to be reported as suspended.
    QFile state(QDir(suspended->vmPath()).filePath(QStringLiteral("state.vzvmsave")));
    QVERIFY(state.open(QIODevice::WriteOnly));
    state.close();
    // The record is rebuilt with ephemeral info. addVM appends it, removeLast drops that copy, and
    // the rebuilt record takes its place at the end.
    VMRecord::Fields fields = f.addVM(QStringLiteral("Sandbox"))->fields();
    f.vms.list.removeLast();
    fields.ephemeral = EphemeralInfo{QDateTime(QDate(2026, 12, 1), QTime(8, 0), Qt::UTC),
                                     QDateTime(QDate(2026, 12, 2), QTime(8, 0, 5, 700), Qt::UTC), std::nullopt};
    fields.osVersionLabel = QStringLiteral("Ubuntu 24.04");
    f.vms.list.append(std::make_shared<VMRecord>(fields));

    const QJsonObject result = f.call(QStringLiteral("list_vms"));
    QVERIFY(!HandlerFixture::failed(result));
    const QJsonArray rows = QJsonDocument::fromJson(HandlerFixture::text(result).toUtf8()).array();
    QCOMPARE(rows.size(), 3);
    // IDs are written upper case without braces, and a plain VM has exactly these six members.
    QCOMPARE(rows[0].toObject(), QJsonObject({{"id", plain->id().toString(QUuid::WithoutBraces).toUpper()},
                                              {"name", "Plain"}, {"os", "windows"}, {"status", "running"},
                                              {"cpuCount", 2}, {"memoryMB", 4096}}));
    QCOMPARE(rows[1].toObject().value(QStringLiteral("suspended")), QJsonValue(true));
    // Seven members: the six of a plain VM plus suspended.
    QCOMPARE(rows[1].toObject().keys().size(), 7);
    const QJsonObject sandbox = rows[2].toObject();
    QCOMPARE(sandbox.value(QStringLiteral("ephemeral")), QJsonValue(true));
    // The expiry's 700 ms are dropped, not rounded up, and a sandbox never reports suspended.
    QCOMPARE(sandbox.value(QStringLiteral("expiresAt")).toString(), QStringLiteral("2026-12-02T08:00:05Z"));
    QCOMPARE(sandbox.value(QStringLiteral("osVersion")).toString(), QStringLiteral("Ubuntu 24.04"));
    QVERIFY(!sandbox.contains(QStringLiteral("suspended")));
    // Each list_vms call refreshes the list once, the first empty call included. A failing refresh
    // makes the call fail.
    QCOMPARE(f.vms.listRefreshes, 2);

    f.vms.failRefresh = true;
    QVERIFY(HandlerFixture::failed(f.call(QStringLiteral("list_vms"))));
}

void TestMCPRequestHandler::reportsStatus()
{
    HandlerFixture f;
    const auto stopped = f.addVM(QStringLiteral("Off"));
    const auto running = f.addVM(QStringLiteral("On"), VMStatus::running);
    // Display info exists only for the running VM; the stopped one reports just the six basic
    // members.
    f.vms.displayInfo.insert(running->id(), VMDisplayInfo{std::nullopt, QStringLiteral("1920 \u00d7 1080"), true,
                                                          NetworkSummary::nat(), std::nullopt});
    const QJsonObject off = QJsonDocument::fromJson(
        HandlerFixture::text(f.call(QStringLiteral("get_vm_status"), {{QStringLiteral("vm"), QStringLiteral("Off")}})).toUtf8()).object();
    QCOMPARE(off.keys(), (QStringList{"cpuCount", "id", "memoryMB", "name", "os", "status"}));
    const QJsonObject on = QJsonDocument::fromJson(
        HandlerFixture::text(f.call(QStringLiteral("get_vm_status"), {{QStringLiteral("vm"), QStringLiteral("on")}})).toUtf8()).object();
    // "on" finds "On" case-insensitively. ipAddress is present as null while the guest has no
    // address.
    QVERIFY(on.contains(QStringLiteral("ipAddress")));
    QVERIFY(on.value(QStringLiteral("ipAddress")).isNull());
    QCOMPARE(on.value(QStringLiteral("resolution")).toString(), QString::fromUtf8("1920 \u00d7 1080"));
    QCOMPARE(on.value(QStringLiteral("network")).toString(), NetworkSummary::nat().label());
    QCOMPARE(on.value(QStringLiteral("status")).toString(), QStringLiteral("running"));

    f.vms.displayInfo[running->id()].ipAddress = QStringLiteral("192.168.64.7");
    // get_vm_ip also accepts a lower-case UUID without braces, and the answer names the VM by its
    // record name.
    const QJsonObject ip = f.call(QStringLiteral("get_vm_ip"), {{QStringLiteral("vm"), running->id().toString(QUuid::WithoutBraces)}});
    QCOMPARE(QJsonDocument::fromJson(HandlerFixture::text(ip).toUtf8()).object(),
             QJsonObject({{"vm", "On"}, {"ipAddress", "192.168.64.7"}}));
    const QJsonObject notRunning = f.call(QStringLiteral("get_vm_ip"), {{QStringLiteral("vm"), QStringLiteral("Off")}});
    // A stopped VM is refused with advice instead of an address lookup.
    QCOMPARE(HandlerFixture::text(notRunning),
             QStringLiteral("VM 'Off' is not running, so it has no IP address. Start it first with start_vm."));
    Q_UNUSED(stopped);
}

void TestMCPRequestHandler::addressReasons_data()
{
    QTest::addColumn<bool>("hasNetwork");
    QTest::addColumn<NetworkSummary>("network");
    QTest::addColumn<QString>("reasonStart");
    QTest::addColumn<int>("sshPort"); // forwarded to the guest; 0: none
    QTest::addColumn<VMOSType>("os");
    // Each NetworkSummary sets only the flags that pick one branch. The default-constructed one is
    // the shared network with no visible address.
    NetworkSummary wireless;
    wireless.isBridged = true;
    wireless.isBridgedOverWireless = true;
    NetworkSummary bridged;
    bridged.isBridged = true;
    NetworkSummary shared;
    NetworkSummary visibleNat;
    visibleNat.hasHostVisibleAddress = true;
    NetworkSummary hostOnly;
    hostOnly.isHostOnly = true;
    hostOnly.hasHostVisibleAddress = true;
    NetworkSummary agentOff = hostOnly;
    agentOff.guestAgent = NetworkSummary::GuestAgentAvailability::off;
    NetworkSummary agentOn = hostOnly;
    agentOn.guestAgent = NetworkSummary::GuestAgentAvailability::on;
    // Having no network summary reads as a guest still booting. So does a visible address on a
    // network that is neither host-only nor bridged.
    QTest::newRow("no summary") << false << NetworkSummary() << "The guest is still booting" << 0 << VMOSType::linux;
    // An isolated VM has no network to wait for; it is not on a shared one either.
    QTest::newRow("isolated") << true << NetworkSummary::isolated()
                              << "The VM is on an isolated network, so it has no network address at all" << 0
                              << VMOSType::linux;
    // Wireless bridging is checked before plain bridging, so a summary with both flags gets the
    // wireless reason.
    QTest::newRow("wireless wins over bridged") << true << wireless << "The VM is bridged to a wireless interface." << 0 << VMOSType::linux;
    QTest::newRow("bridged") << true << bridged << "The guest has not produced network traffic yet." << 0 << VMOSType::linux;
    QTest::newRow("shared without visible address") << true << shared << "This VM uses a shared network" << 0 << VMOSType::linux;
    QTest::newRow("visible, not host-only") << true << visibleNat << "The guest is still booting" << 0 << VMOSType::linux;
    // On a host-only network the reason depends on the guest agent's state: unsupported, off and
    // on each have their own text.
    QTest::newRow("host-only, agent unsupported") << true << hostOnly << "The VM is on a host-only network, where the guest does not always" << 0 << VMOSType::linux;
    QTest::newRow("host-only, agent off") << true << agentOff << "The VM is on a host-only network and the Halvane guest agent is off" << 0 << VMOSType::linux;
    QTest::newRow("host-only, agent on") << true << agentOn << "The VM is on a host-only network, where this computer learns" << 0 << VMOSType::linux;
    // QEMU's NAT network hides a Linux guest's own address from the host for good; the SSH
    // port forwarded to it is the way in.
    QTest::newRow("shared, Linux guest with an SSH forward")
        << true << shared
        << "This VM uses a shared network whose guest address exists only inside the VM, so this computer cannot "
           "look it up and waiting will not help. This computer reaches the guest over SSH at 127.0.0.1:47123 "
           "(the sshEndpoint of get_vm_status)"
        << 47123 << VMOSType::linux;
    // With an SSH port forwarded, a Linux guest is pointed at that loopback port, taken from
    // sshForwardPort. A Windows guest is told to run ipconfig instead.
    QTest::newRow("shared, Windows guest with an SSH forward")
        << true << shared << "This VM uses a shared network whose guest address exists only inside the VM, so this "
                             "computer cannot look it up and waiting will not help. Run ipconfig"
        << 47123 << VMOSType::windows;
}

void TestMCPRequestHandler::addressReasons()
{
    QFETCH(bool, hasNetwork);
    QFETCH(NetworkSummary, network);
    QFETCH(QString, reasonStart);
    QFETCH(int, sshPort);
    QFETCH(VMOSType, os);
    HandlerFixture f;
    const auto vm = f.addVM(QStringLiteral("Guest"), VMStatus::running, os);
    VMDisplayInfo info;
    if (hasNetwork)
        info.network = network;
    // A port of 0 in a row leaves sshForwardPort unset.
    if (sshPort != 0)
        info.sshForwardPort = sshPort;
    f.vms.displayInfo.insert(vm->id(), info);
    const QJsonObject result = f.call(QStringLiteral("get_vm_ip"), {{QStringLiteral("vm"), QStringLiteral("Guest")}});
    QVERIFY(HandlerFixture::failed(result));
    // Each reason follows a fixed prefix that names the VM, and the call is logged as failed.
    QVERIFY2(HandlerFixture::text(result).startsWith(QStringLiteral("No IP address found for VM 'Guest'. ") + reasonStart),
             qPrintable(HandlerFixture::text(result)));
    QVERIFY(!f.log.entries().last().succeeded);
}

void TestMCPRequestHandler::listsSnapshots()
{
    HandlerFixture f;
    const auto vm = f.addVM(QStringLiteral("Dev"));
    // A VM with no snapshots gets an empty array.
    QCOMPARE(HandlerFixture::text(f.call(QStringLiteral("list_snapshots"), {{QStringLiteral("vm"), QStringLiteral("Dev")}})),
             QStringLiteral("[]"));
    VMSnapshot::Fields fields;
    fields.id = QUuid::createUuid();
    fields.vmID = vm->id();
    fields.name = QStringLiteral("before upgrade");
    // The milliseconds of createdAt are dropped in the output, and takenWhileRunning reads false.
    // The disk size is compared as a double because QJsonValue holds every number that way.
    fields.createdAt = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC);
    fields.includesRAMState = true;
    fields.logicalDiskSizeBytes = 68719476736;
    f.snapshots.snapshots[vm->id()].append(std::make_shared<VMSnapshot>(fields));
    const QJsonArray list = QJsonDocument::fromJson(
        HandlerFixture::text(f.call(QStringLiteral("list_snapshots"), {{QStringLiteral("vm"), QStringLiteral("Dev")}})).toUtf8()).array();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list[0].toObject(), QJsonObject({{"id", fields.id.toString(QUuid::WithoutBraces).toUpper()},
                                              {"name", "before upgrade"},
                                              {"createdAt", "2026-03-04T05:06:07Z"},
                                              {"includesRAMState", true},
                                              {"takenWhileRunning", false},
                                              {"logicalDiskSizeBytes", 68719476736.0}}));
    // Snapshot names are matched exactly.
    try {
        // resolveSnapshot reports a miss by throwing MCPToolError, whose message lists the VM's
        // snapshots.
        f.handler.resolveSnapshot({{QStringLiteral("snapshot"), QStringLiteral("Before Upgrade")}}, *vm);
        QFAIL("found a snapshot in another letter case");
    } catch (const MCPToolError &error) {
        QCOMPARE(error.message(), QStringLiteral("No snapshot named 'Before Upgrade' for VM 'Dev'. Known snapshots: before upgrade"));
    }
    // A UUID without braces finds the snapshot as well.
    QCOMPARE(f.handler.resolveSnapshot({{QStringLiteral("snapshot"), fields.id.toString(QUuid::WithoutBraces)}}, *vm)->name(),
             QStringLiteral("before upgrade"));

    // One whose disk is gone says why it cannot be restored; the others say nothing of it.
    fields.id = QUuid::createUuid();
    fields.name = QStringLiteral("lost");
    f.snapshots.snapshots[vm->id()].append(std::make_shared<VMSnapshot>(fields));
    // A snapshot with a disk problem gets restoreRefusal with the problem's text, and the first
    // snapshot's object is unchanged.
    f.snapshots.problems.insert(fields.id, {SnapshotDiskProblem::Kind::missing,
                                            QStringLiteral("The snapshot's disk image is missing.")});
    const QJsonArray two = QJsonDocument::fromJson(
        HandlerFixture::text(f.call(QStringLiteral("list_snapshots"), {{QStringLiteral("vm"), QStringLiteral("Dev")}})).toUtf8()).array();
    QCOMPARE(two.size(), 2);
    QCOMPARE(two[0].toObject(), list[0].toObject());
    QCOMPARE(two[1].toObject().value("restoreRefusal"), QJsonValue("The snapshot's disk image is missing."));
}

namespace {

// The exact name expected for the automatic snapshot. A retried take uses the same name again.
const QString handlerAutoName = QStringLiteral("Before agent start 2026-01-01T00:00:00Z");
// The layer-limit refusal. handlerSnapshotFailure("layer") returns it as a snapshot failure, and
// the handler answers it by giving up older automatic snapshots.
const QString handlerLayerLimit = QStringLiteral(
    "This VM's disk already has 32 layers, which is the limit. Delete snapshots you no longer need, then choose "
    "Compact Snapshots in the Snapshots tab to merge layers. Restoring an older snapshot also works.");

// Builds the destructive switch's refusal text. Creating and deleting VMs has its own short form;
// any other feature gets the longer form explaining why it shares that switch.
QString handlerSwitchRefusal(const QString &feature)
{
    const QString where = QString::fromUtf8("turn on \"Allow creating and deleting VMs\" in File \u2192 Settings \u2192 "
                                            "Automation.");
    if (feature == QLatin1String("Creating and deleting VMs"))
        return QStringLiteral("Creating and deleting VMs is turned off: ") + where;
    return feature
        + QString::fromUtf8(" is turned off. It can lose data inside the guest, so it sits behind the same switch as "
                            "creating and deleting VMs: ")
        + where;
}

// Turns a row's failure name into the error the snapshot fake produces for a take. "layer" is the
// layer limit, "deep" is a chain too deep, and anything else is a busy VM.
HalvaneError handlerSnapshotFailure(const QString &name)
{
    if (name == QLatin1String("layer"))
        return HalvaneError::vmSnapshotFailed(handlerLayerLimit);
    if (name == QLatin1String("deep"))
        return HalvaneError::snapshotChainTooDeep(16);
    return HalvaneError::vmBusy(QStringLiteral("Dev"));
}

} // namespace

void TestMCPRequestHandler::automaticSnapshots_data()
{
    QTest::addColumn<QString>("ownChoice");
    QTest::addColumn<bool>("settingOn");
    QTest::addColumn<VMStatus>("status");
    QTest::addColumn<int>("automaticBefore"); // "auto1" newest
    QTest::addColumn<QStringList>("takeFailures");
    QTest::addColumn<bool>("canCompact");
    QTest::addColumn<bool>("compactFails");
    QTest::addColumn<bool>("startFails");
    QTest::addColumn<bool>("discardFails");
    QTest::addColumn<QString>("outcome"); // "autoSnapshot" of a start, or the failed start's text
    QTest::addColumn<QStringList>("snapshotCalls");
    QTest::addColumn<QStringList>("remaining"); // besides the manual "mine", always kept last

    // Call strings as the snapshot fake records them: a take of the automatic kind, a prune with
    // the number of automatic snapshots to keep, a compact, and a delete.
    const QString take = QStringLiteral("take ") + handlerAutoName + QStringLiteral(" automatic");
    const QString created = QStringLiteral("created: ") + handlerAutoName;
    const QString busy = QStringLiteral("\"Dev\" is busy saving or restoring its state. Try again when it finishes.");
    const VMStatus stopped = VMStatus::stopped;

    // The VM's own choice overrides the setting in either direction; when it is unset, the setting
    // decides.
    QTest::newRow("setting off, own choice unset") << "unset" << false << stopped << 0 << QStringList() << false
        << false << false << false << "disabled" << QStringList() << QStringList();
    QTest::newRow("setting off, own choice on") << "on" << false << stopped << 0 << QStringList() << false << false
        << false << false << created << QStringList{take, "prune keeping 3"} << QStringList{handlerAutoName};
    QTest::newRow("setting on, own choice off") << "off" << true << stopped << 0 << QStringList() << false << false
        << false << false << "disabled" << QStringList() << QStringList();
    // An error status counts like stopped and is snapshotted. Paused is skipped without a log
    // line. A running VM is refused by the start itself, before any snapshot.
    QTest::newRow("error status is snapshotted") << "unset" << true << VMStatus::error << 0 << QStringList() << false
        << false << false << false << created << QStringList{take, "prune keeping 3"} << QStringList{handlerAutoName};
    QTest::newRow("paused is skipped") << "unset" << true << VMStatus::paused << 0 << QStringList() << false << false
        << false << false << "skipped: VM was not stopped" << QStringList() << QStringList();
    QTest::newRow("running: start refused, nothing removed") << "unset" << true << VMStatus::running << 1
        << QStringList() << false << false << false << false << "VM 'Dev' is already running" << QStringList()
        << QStringList{"auto1"};
    // Pruning keeps three automatic snapshots, counting the new one. With auto1 (newest) to auto3
    // before, auto3 goes.
    QTest::newRow("keep 3 keeps the three newest") << "unset" << true << stopped << 3 << QStringList() << false
        << false << false << false << created << QStringList{take, "prune keeping 3"}
        << QStringList{handlerAutoName, "auto1", "auto2"};
    // When the start fails, the new snapshot is deleted again, but the prune already done stays
    // done. If that delete fails too, it is only logged and the snapshot remains.
    QTest::newRow("failed start deletes the new one") << "unset" << true << stopped << 3 << QStringList() << false
        << false << true << false << "Failed to start VM: no memory"
        << QStringList{take, "prune keeping 3", "delete " + handlerAutoName} << QStringList{"auto1", "auto2"};
    QTest::newRow("failed discard only logged") << "unset" << true << stopped << 0 << QStringList() << false << false
        << true << true << "Failed to start VM: no memory"
        << QStringList{take, "prune keeping 3", "delete " + handlerAutoName} << QStringList{handlerAutoName};
    // At the layer limit the handler prunes to one fewer automatic snapshot than exist, then
    // retakes under the same name. With two it keeps one, with one it keeps none, and with none
    // there is nothing to give up, so it skips.
    QTest::newRow("layer limit, nothing to prune or compact") << "unset" << true << stopped << 0
        << QStringList{"layer"} << false << false << false << false
        << QString("skipped: Failed to take snapshot: " + handlerLayerLimit) << QStringList{take} << QStringList();
    QTest::newRow("layer limit, oldest automatic given up, same name again") << "unset" << true << stopped << 2
        << QStringList{"layer"} << false << false << false << false << created
        << QStringList{take, "prune keeping 1", take, "prune keeping 3"} << QStringList{handlerAutoName, "auto1"};
    // A chain too deep is compacted when the fake allows it, and then the take is repeated. A
    // failed compaction skips the snapshot with its error.
    QTest::newRow("chain too deep, compacted, taken again") << "unset" << true << stopped << 0 << QStringList{"deep"}
        << true << false << false << false << created << QStringList{take, "compact", take, "prune keeping 3"}
        << QStringList{handlerAutoName};
    QTest::newRow("compaction fails") << "unset" << true << stopped << 0 << QStringList{"deep"} << true << true
        << false << false << "skipped: Failed to compact snapshots: merge failed" << QStringList{take, "compact"}
        << QStringList();
    // If the retry fails too, the snapshot is skipped with the second error, after the prune has
    // already removed auto1. A busy VM on the first take is not retried.
    QTest::newRow("second try fails") << "unset" << true << stopped << 1 << QStringList{"layer", "busy"} << false
        << false << false << false << QString("skipped: " + busy) << QStringList{take, "prune keeping 0", take}
        << QStringList();
    QTest::newRow("busy VM") << "unset" << true << stopped << 1 << QStringList{"busy"} << false << false << false
        << false << QString("skipped: " + busy) << QStringList{take} << QStringList{"auto1"};
}

void TestMCPRequestHandler::automaticSnapshots()
{
    QFETCH(QString, ownChoice);
    QFETCH(bool, settingOn);
    QFETCH(VMStatus, status);
    QFETCH(int, automaticBefore);
    QFETCH(QStringList, takeFailures);
    QFETCH(bool, canCompact);
    QFETCH(bool, compactFails);
    QFETCH(bool, startFails);
    QFETCH(bool, discardFails);
    QFETCH(QString, outcome);
    QFETCH(QStringList, snapshotCalls);
    QFETCH(QStringList, remaining);

    HandlerFixture f;
    LogCapture capture;
    const auto vm = f.addVM(QStringLiteral("Dev"), status);
    // "unset" leaves the VM's own choice empty, so the global setting decides.
    if (ownChoice != QLatin1String("unset"))
        vm->setAutoSnapshotBeforeAgentStart(ownChoice == QLatin1String("on"));
    f.settings.setMCPAutoSnapshotEnabled(settingOn);
    // A manual snapshot that pruning must never remove; it ends up last in names().
    f.snapshots.add(*vm, QStringLiteral("mine"), VMSnapshotKind::manual, 1000);
    for (int i = 1; i <= automaticBefore; ++i)
        f.snapshots.add(*vm, QStringLiteral("auto%1").arg(i), VMSnapshotKind::automatic, 10 * i);
    // The failures are queued in the order the takes should meet them, so two entries make the
    // first and the second attempt fail differently.
    for (const QString &failure : takeFailures)
        f.snapshots.takeFailures.append(handlerSnapshotFailure(failure));
    f.snapshots.canCompact = canCompact;
    if (compactFails)
        f.snapshots.compactFailure = HalvaneError::vmSnapshotCompactFailed(QStringLiteral("merge failed"));
    if (startFails)
        f.vms.startFailure = HalvaneError::vmStartupFailed(QStringLiteral("no memory"));
    if (discardFails)
        f.snapshots.deleteFailure = HalvaneError::vmSnapshotDeleteFailed(QStringLiteral("locked"));

    const QJsonObject result = f.call(QStringLiteral("start_vm"), {{QStringLiteral("vm"), QStringLiteral("Dev")}});
    // Only a failed start or an already running VM makes the call fail. In every other row the
    // snapshot outcome appears under autoSnapshot in a successful start.
    const bool startRefused = startFails || status == VMStatus::running;
    QCOMPARE(HandlerFixture::failed(result), startRefused);
    if (startRefused)
        QCOMPARE(HandlerFixture::text(result), outcome);
    else
        QCOMPARE(HandlerFixture::object(result),
                 QJsonObject({{"status", "started"}, {"vm", "Dev"}, {"autoSnapshot", outcome}}));
    QCOMPARE(f.vms.calls, QStringList{QStringLiteral("start Dev")}); // the start goes ahead whatever happened
    QCOMPARE(f.snapshots.calls, snapshotCalls);
    QCOMPARE(f.snapshots.names(*vm), remaining + QStringList{QStringLiteral("mine")});

    const QStringList logged = capture.messages(QStringLiteral("MCPRequestHandler"));
    // mid(9) strips "skipped: ", so the logged line carries just the reason. The not-stopped skip
    // is the one skip never logged.
    if (outcome.startsWith(QLatin1String("skipped: ")) && outcome != QLatin1String("skipped: VM was not stopped"))
        QVERIFY2(logged.contains(QStringLiteral("Automatic snapshot skipped for Dev: ") + outcome.mid(9)),
                 qPrintable(logged.join(u'\n')));
    // A failed discard produces exactly one log line and nothing else.
    if (discardFails)
        QCOMPARE(logged, QStringList{QStringLiteral("Could not remove the automatic snapshot after a failed start of "
                                                    "Dev: Failed to delete snapshot: locked")});
}

void TestMCPRequestHandler::powerTools()
{
    HandlerFixture f;
    // Automatic snapshots are off, so start_vm reports "disabled" and the snapshot fake sees no
    // calls.
    f.settings.setMCPAutoSnapshotEnabled(false);
    const auto vm = f.addVM(QStringLiteral("Dev"), VMStatus::running);

    // Force named as a string is no force, and needs no switch.
    QJsonObject result = f.call(QStringLiteral("stop_vm"), {{"vm", "Dev"}, {"force", "true"}});
    QCOMPARE(HandlerFixture::object(result), QJsonObject({{"status", "stopped"}, {"vm", "Dev"}, {"forced", false}}));
    QCOMPARE(f.vms.calls, QStringList{QStringLiteral("stop Dev")});

    // A real force with the switch off: refused, nothing stopped.
    vm->setStatus(VMStatus::running);
    f.vms.calls.clear();
    result = f.call(QStringLiteral("stop_vm"), {{"vm", "Dev"}, {"force", true}});
    QVERIFY(HandlerFixture::failed(result));
    // The refusal names the forced stop and its argument.
    QCOMPARE(HandlerFixture::text(result), handlerSwitchRefusal(QStringLiteral("Force-stopping a VM (stop_vm with force=true)")));
    QVERIFY(f.vms.calls.isEmpty());
    QCOMPARE(vm->status(), VMStatus::running);
    // The VM is looked up before the switch.
    QCOMPARE(HandlerFixture::text(f.call(QStringLiteral("stop_vm"), {{"vm", "Nope"}, {"force", true}})),
             QStringLiteral("No VM named 'Nope'. Known VMs: Dev"));

    f.settings.setMCPDestructiveToolsEnabled(true);
    result = f.call(QStringLiteral("stop_vm"), {{"vm", "Dev"}, {"force", true}});
    QCOMPARE(HandlerFixture::object(result), QJsonObject({{"status", "stopped"}, {"vm", "Dev"}, {"forced", true}}));
    QCOMPARE(f.vms.calls, QStringList{QStringLiteral("stop Dev force")});

    // A graceful stop the power controller had to force says so.
    f.vms.stopWasForced = true;
    result = f.call(QStringLiteral("stop_vm"), {{"vm", "Dev"}});
    QCOMPARE(HandlerFixture::object(result), QJsonObject({{"status", "stopped"}, {"vm", "Dev"}, {"forced", true}}));
    // restart_vm also reports forced when the stop inside it had to be forced, and "dev" resolves
    // to "Dev".
    result = f.call(QStringLiteral("restart_vm"), {{"vm", "dev"}});
    QCOMPARE(HandlerFixture::object(result), QJsonObject({{"status", "restarted"}, {"vm", "Dev"}, {"forced", true}}));
    f.vms.stopWasForced = false;
    result = f.call(QStringLiteral("restart_vm"), {{"vm", "Dev"}});
    QCOMPARE(HandlerFixture::object(result), QJsonObject({{"status", "restarted"}, {"vm", "Dev"}, {"forced", false}}));

    result = f.call(QStringLiteral("start_vm"), {{"vm", "Dev"}});
    QCOMPARE(HandlerFixture::object(result), QJsonObject({{"status", "started"}, {"vm", "Dev"}, {"autoSnapshot", "disabled"}}));
    result = f.call(QStringLiteral("suspend_vm"), {{"vm", "Dev"}});
    QCOMPARE(HandlerFixture::object(result), QJsonObject({{"status", "suspended"}, {"vm", "Dev"}}));
    // The fake records forced stops with a "force" suffix, and only calls that passed their checks
    // appear.
    QCOMPARE(f.vms.calls, (QStringList{"stop Dev force", "stop Dev", "restart Dev", "restart Dev", "start Dev", "suspend Dev"}));
    QVERIFY(f.snapshots.calls.isEmpty());
}

void TestMCPRequestHandler::snapshotTools()
{
    HandlerFixture f;
    const auto vm = f.addVM(QStringLiteral("Dev"), VMStatus::running);
    // A missing, empty or non-string name gives the same missing-argument error, and no take
    // reaches the service.
    for (const QJsonObject &arguments : {QJsonObject{{"vm", "Dev"}}, QJsonObject{{"vm", "Dev"}, {"name", ""}},
                                         QJsonObject{{"vm", "Dev"}, {"name", 7}}}) {
        const QJsonObject result = f.call(QStringLiteral("take_snapshot"), arguments);
        QVERIFY(HandlerFixture::failed(result));
        QCOMPARE(HandlerFixture::text(result), QStringLiteral("Missing required argument: name"));
    }
    QVERIFY(f.snapshots.calls.isEmpty());

    // A name of spaces is kept as given, not trimmed as VM names are. include_memory given as the
    // string "true" does not count, so the fake records "take" plus the three spaces, without
    // "with memory".
    QJsonObject result = f.call(QStringLiteral("take_snapshot"), {{"vm", "Dev"}, {"name", "   "}, {"include_memory", "true"}});
    QVERIFY(!HandlerFixture::failed(result));
    const QJsonObject spaces = HandlerFixture::object(result);
    QCOMPARE(spaces.value("name").toString(), QStringLiteral("   "));
    QCOMPARE(spaces.value("id").toString(), f.snapshots.snapshots[vm->id()].first()->id().toString(QUuid::WithoutBraces).toUpper());
    QCOMPARE(spaces.value("createdAt").toString(), QStringLiteral("2026-05-01T12:00:00Z"));
    result = f.call(QStringLiteral("take_snapshot"), {{"vm", "Dev"}, {"name", "clean"}, {"include_memory", true}});
    QCOMPARE(f.snapshots.calls, (QStringList{"take    ", "take clean with memory"}));

    // Restoring sits behind the switch, checked before the VM is looked up.
    result = f.call(QStringLiteral("restore_snapshot"), {{"vm", "Nope"}, {"snapshot", "clean"}});
    // Here the switch is checked before the VM lookup, the opposite order from stop_vm with force.
    QCOMPARE(HandlerFixture::text(result), handlerSwitchRefusal(QStringLiteral("Restoring snapshots")));
    f.settings.setMCPDestructiveToolsEnabled(true);
    result = f.call(QStringLiteral("restore_snapshot"), {{"vm", "Dev"}, {"snapshot", "clean"}});
    QVERIFY(HandlerFixture::failed(result)); // the service refuses a running VM
    QCOMPARE(HandlerFixture::text(result), QStringLiteral("Failed to restore snapshot: The VM must be stopped."));
    vm->setStatus(VMStatus::stopped);
    result = f.call(QStringLiteral("restore_snapshot"), {{"vm", "Dev"}, {"snapshot", "clean"}});
    QCOMPARE(HandlerFixture::object(result), QJsonObject({{"status", "restored"}, {"vm", "Dev"}, {"snapshot", "clean"}}));
    // Names must match case exactly, and the error lists "clean" before the name of spaces.
    result = f.call(QStringLiteral("restore_snapshot"), {{"vm", "Dev"}, {"snapshot", "Clean"}});
    QCOMPARE(HandlerFixture::text(result), QStringLiteral("No snapshot named 'Clean' for VM 'Dev'. Known snapshots: clean,    "));
}

void TestMCPRequestHandler::createsVMs_data()
{
    QTest::addColumn<bool>("switchOn");
    QTest::addColumn<QJsonObject>("arguments");
    QTest::addColumn<QString>("failure");   // empty: created
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("os");
    QTest::addColumn<QList<qint64>>("sizes"); // cpu, memory, disk; -1 unset

    // macOS has its own refusal text. Any other unknown or missing os gets the generic text
    // listing the two accepted values.
    const QString macOS = QStringLiteral(
        "create_vm does not create macOS VMs: macOS guests cannot run on Linux. Create a Linux or Windows VM "
        "instead.");
    const QString unknownOS = QStringLiteral("Missing or unknown argument: os. Expected one of linux, windows.");
    // -1 marks a size that must reach the service unset.
    const QList<qint64> unset{-1, -1, -1};

    QTest::newRow("switch off") << false << QJsonObject{{"name", "box"}, {"os", "linux"}}
        << handlerSwitchRefusal(QStringLiteral("Creating and deleting VMs")) << "" << "" << unset;
    // Names here are trimmed of tabs and line breaks too, unlike VM lookups. os matches in any
    // letter case and is reported in lower case.
    QTest::newRow("trimmed name, os in any case") << true << QJsonObject{{"name", " \tbox \n"}, {"os", "LiNuX"}} << ""
        << "box" << "linux" << unset;
    // cpuCount 2.6 rounds to 3, while memory and disk pass through unchanged.
    QTest::newRow("windows with sizes") << true
        << QJsonObject{{"name", "win"}, {"os", "WINDOWS"}, {"cpuCount", 2.6}, {"memoryMB", 8192}, {"diskSizeGB", 64}}
        << "" << "win" << "windows" << QList<qint64>{3, 8192, 64};
    // The name is checked before os, so a blank name wins over an unknown os.
    QTest::newRow("blank name before bad os") << true << QJsonObject{{"name", " \n "}, {"os", "beos"}}
        << "Missing required argument: name" << "" << "" << unset;
    QTest::newRow("name not a text") << true << QJsonObject{{"name", 5}, {"os", "linux"}}
        << "Missing required argument: name" << "" << "" << unset;
    QTest::newRow("macOS") << true << QJsonObject{{"name", "mac"}, {"os", "macOS"}} << macOS << "" << "" << unset;
    QTest::newRow("unknown os") << true << QJsonObject{{"name", "box"}, {"os", "beos"}} << unknownOS << "" << "" << unset;
    QTest::newRow("no os") << true << QJsonObject{{"name", "box"}} << unknownOS << "" << "" << unset;
    // Size arguments must be JSON numbers; strings and booleans get an error naming the argument.
    QTest::newRow("cpuCount as a text") << true << QJsonObject{{"name", "box"}, {"os", "linux"}, {"cpuCount", "2"}}
        << "cpuCount must be a number." << "" << "" << unset;
    QTest::newRow("diskSizeGB as a Boolean") << true << QJsonObject{{"name", "box"}, {"os", "linux"}, {"diskSizeGB", true}}
        << "diskSizeGB must be a number." << "" << "" << unset;
}

void TestMCPRequestHandler::createsVMs()
{
    QFETCH(bool, switchOn);
    QFETCH(QJsonObject, arguments);
    QFETCH(QString, failure);
    QFETCH(QString, name);
    QFETCH(QString, os);
    QFETCH(QList<qint64>, sizes);

    HandlerFixture f;
    f.settings.setMCPDestructiveToolsEnabled(switchOn);
    const QJsonObject result = f.call(QStringLiteral("create_vm"), arguments);
    if (!failure.isEmpty()) {
        QVERIFY(HandlerFixture::failed(result));
        QCOMPARE(HandlerFixture::text(result), failure);
        // A refused call never reaches the VM service.
        QVERIFY(f.vms.calls.isEmpty());
        return;
    }
    QCOMPARE(f.vms.calls, QStringList{QStringLiteral("create ") + name});
    // Each size reaches the service as given, or as nullopt when absent; the handler fills in no
    // default.
    const auto unsetOr = [](qint64 value) { return value < 0 ? std::optional<qint64>() : std::optional<qint64>(value); };
    QVERIFY(f.vms.created.first().cpuCount == unsetOr(sizes[0]));
    QVERIFY(f.vms.created.first().memoryMB == unsetOr(sizes[1]));
    QVERIFY(f.vms.created.first().diskSizeGB == unsetOr(sizes[2]));
    // The new VM's id is read from the last list entry, where the fake puts it.
    QCOMPARE(HandlerFixture::object(result),
             QJsonObject({{"status", "created"},
                          {"vm", name},
                          {"id", f.vms.list.last()->id().toString(QUuid::WithoutBraces).toUpper()},
                          {"os", os},
                          {"note", "This VM has no operating system installed yet. Installing one is interactive and "
                                   "cannot be driven through MCP. To get a ready-to-use environment, use clone_vm on a "
                                   "VM that already has one."}}));
}

void TestMCPRequestHandler::clonesSandboxes_data()
{
    QTest::addColumn<bool>("switchOn");
    QTest::addColumn<VMStatus>("status");
    QTest::addColumn<QJsonObject>("arguments");
    QTest::addColumn<QString>("failure"); // empty: cloned
    QTest::addColumn<QString>("request"); // what the sandbox service was asked
    QTest::addColumn<QString>("network");
    QTest::addColumn<QString>("expiresAt");

    // ttlMinutes must lie in 1..10080, where 10080 minutes are a week, or 604800 seconds.
    const QString ttl = QStringLiteral("ttlMinutes must be between 1 and 10080 (one week).");
    const QString network = QStringLiteral("network must be \"inherit\" or \"isolated\".");
    const VMStatus stopped = VMStatus::stopped;
    QTest::newRow("switch off") << false << stopped << QJsonObject{} << handlerSwitchRefusal("Creating and deleting VMs")
        << "" << "" << "";
    // A running source is refused, but a source in error status may be cloned.
    QTest::newRow("running source") << true << VMStatus::running << QJsonObject{}
        << "VM 'Dev' must be stopped before it can be cloned. Stop it first with stop_vm." << "" << "" << "";
    // The defaults are 1440 minutes, requested as 86400 seconds, and an inherited network.
    // expiresAt is the sandbox fake's fixed present plus that time.
    QTest::newRow("error source, defaults") << true << VMStatus::error << QJsonObject{} << "" << "Dev 86400"
        << "inherit" << "2026-01-02T00:00:00Z";
    QTest::newRow("one week") << true << stopped << QJsonObject{{"ttlMinutes", 10080}} << "" << "Dev 604800"
        << "inherit" << "2026-01-08T00:00:00Z";
    // 1.5 minutes rounds to 2, requested as 120 seconds, so the expiry is two minutes after the
    // fake's present.
    QTest::newRow("rounded minutes, isolated") << true << stopped
        << QJsonObject{{"ttlMinutes", 1.5}, {"network", "isolated"}} << "" << "Dev 120 isolated" << "isolated"
        << "2026-01-01T00:02:00Z";
    QTest::newRow("ttl 0") << true << stopped << QJsonObject{{"ttlMinutes", 0}} << ttl << "" << "" << "";
    QTest::newRow("ttl 10081") << true << stopped << QJsonObject{{"ttlMinutes", 10081}} << ttl << "" << "" << "";
    QTest::newRow("ttl as a text") << true << stopped << QJsonObject{{"ttlMinutes", "60"}} << "ttlMinutes must be a number."
        << "" << "" << "";
    // network must match exactly in lower case. A non-string value is ignored, and the default of
    // inherit is used.
    QTest::newRow("network in capitals") << true << stopped << QJsonObject{{"network", "Isolated"}} << network << ""
        << "" << "";
    QTest::newRow("network not a text") << true << stopped << QJsonObject{{"network", 5}} << "" << "Dev 86400"
        << "inherit" << "2026-01-02T00:00:00Z";
}

void TestMCPRequestHandler::clonesSandboxes()
{
    QFETCH(bool, switchOn);
    QFETCH(VMStatus, status);
    QFETCH(QJsonObject, arguments);
    QFETCH(QString, failure);
    QFETCH(QString, request);
    QFETCH(QString, network);
    QFETCH(QString, expiresAt);

    HandlerFixture f;
    f.settings.setMCPDestructiveToolsEnabled(switchOn);
    // A Windows source is cloned the same way.
    f.addVM(QStringLiteral("Dev"), status, VMOSType::windows);
    arguments.insert(QStringLiteral("vm"), QStringLiteral("Dev"));
    const QJsonObject result = f.call(QStringLiteral("clone_vm"), arguments);
    if (!failure.isEmpty()) {
        QCOMPARE(HandlerFixture::text(result), failure);
        // Every refusal happens before the sandbox service is asked.
        QVERIFY(f.sandbox.requests.isEmpty());
        return;
    }
    QCOMPARE(f.sandbox.requests, QStringList{request});
    // The clone is the sandbox fake's record, named after the source plus " sandbox".
    QCOMPARE(HandlerFixture::object(result),
             QJsonObject({{"status", "created"},
                          {"vm", "Dev sandbox"},
                          {"id", f.vms.list.last()->id().toString(QUuid::WithoutBraces).toUpper()},
                          {"clonedFrom", "Dev"},
                          {"ephemeral", true},
                          {"network", network},
                          {"expiresAt", expiresAt}}));
}

void TestMCPRequestHandler::guestIdentityNotes()
{
    HandlerFixture f;
    const auto lin = f.addVM(QStringLiteral("Lin"));
    const auto windows = f.addVM(QStringLiteral("Win"), VMStatus::stopped, VMOSType::windows);
    // Writes a config with the guest-agent flag, then creates or removes the marker that says the
    // clone's identity reset is still pending.
    const auto write = [](const VMRecord &vm, std::optional<bool> agent, bool marker) {
        HalvaneVMConfig config;
        config.os = vm.osType();
        config.linuxGuestAgent = agent;
        config.write(vm.vmPath() + QStringLiteral("/config.json"));
        QFile pending(vm.vmPath() + QStringLiteral("/guest-identity-reset-pending"));
        if (marker)
            QVERIFY(pending.open(QIODevice::WriteOnly));
        else
            pending.remove();
    };
    const QString agentNote = QStringLiteral(
        "On its first start, Halvane gives this clone its own machine ID through the guest agent so it does not get "
        "the same IP address as the original; wait_for_vm reports ready only after that is done.");
    const QString manualNote = QStringLiteral(
        "This clone still has the original's machine ID, and the guest agent is off, so Halvane cannot change it. If "
        "both run at the same time they get the same IP address. Inside the clone, run: sudo rm -f /etc/machine-id "
        "/run/systemd/netif/leases/* && sudo systemd-machine-id-setup && sudo systemctl restart systemd-networkd");

    // On Linux with the marker, agent on gives the automatic note, while agent unset or an
    // unreadable config gives the manual steps. No marker, or a Windows VM, gives no note.
    write(*lin, true, true);
    QCOMPARE(MCPRequestHandler::guestIdentityNote(*lin), std::optional<QString>(agentNote));
    write(*lin, std::nullopt, true);
    QCOMPARE(MCPRequestHandler::guestIdentityNote(*lin), std::optional<QString>(manualNote));
    QFile::remove(lin->vmPath() + QStringLiteral("/config.json")); // unreadable counts as off
    QCOMPARE(MCPRequestHandler::guestIdentityNote(*lin), std::optional<QString>(manualNote));
    write(*lin, true, false);
    QCOMPARE(MCPRequestHandler::guestIdentityNote(*lin), std::nullopt);
    write(*windows, true, true);
    QCOMPARE(MCPRequestHandler::guestIdentityNote(*windows), std::nullopt);

    // The clone's result carries the note.
    write(*lin, true, true);
    f.settings.setMCPDestructiveToolsEnabled(true);
    // The fake clone shares Lin's bundle path, so the note is computed from the marker and config
    // just written for Lin.
    const QJsonObject result = f.call(QStringLiteral("clone_vm"), {{"vm", "Lin"}});
    QCOMPARE(HandlerFixture::object(result).value("note").toString(), agentNote);
}

void TestMCPRequestHandler::deletesSandboxes()
{
    HandlerFixture f;
    const auto regular = f.addVM(QStringLiteral("Dev"));
    const auto box = f.addVM(QStringLiteral("Box"));
    // Marked ephemeral with the regular VM as its source; only such VMs may be deleted.
    box->setEphemeral(EphemeralInfo{f.clock.now(), f.clock.now().addDays(1), regular->id()});

    QCOMPARE(HandlerFixture::text(f.call(QStringLiteral("delete_vm"), {{"vm", "Box"}})),
             handlerSwitchRefusal(QStringLiteral("Creating and deleting VMs")));
    f.settings.setMCPDestructiveToolsEnabled(true);
    // A regular VM is refused without any call to the service.
    QJsonObject result = f.call(QStringLiteral("delete_vm"), {{"vm", "Dev"}});
    QCOMPARE(HandlerFixture::text(result),
             QStringLiteral("Halvane only deletes sandboxes it created. 'Dev' is a regular VM; delete it from the "
                            "Halvane window if you meant to."));
    QVERIFY(f.vms.calls.isEmpty());
    // The name is trimmed and matched in any letter case, and the answer uses the record's name.
    result = f.call(QStringLiteral("delete_vm"), {{"vm", " box "}});
    QCOMPARE(HandlerFixture::object(result), QJsonObject({{"status", "deleted"}, {"vm", "Box"}, {"movedToTrash", true}}));
    QCOMPARE(f.vms.calls, QStringList{QStringLiteral("delete Box")}); // to the Trash, not permanently
    // Afterwards only the regular VM is left in the list.
    QVERIFY(f.vms.list == VMServiceProtocol::VMList{regular});

    // Without a sandbox service nothing is allowed, whatever the setting says.
    HandlerFixture bare(false);
    bare.settings.setMCPDestructiveToolsEnabled(true);
    bare.addVM(QStringLiteral("Dev"));
    QCOMPARE(HandlerFixture::text(bare.call(QStringLiteral("create_vm"), {{"name", "x"}, {"os", "linux"}})),
             handlerSwitchRefusal(QStringLiteral("Creating and deleting VMs")));
}

void TestMCPRequestHandler::deletesSnapshotsAndForgetsHostKeys()
{
    HandlerFixture f;
    const auto vm = f.addVM(QStringLiteral("Dev"));
    const auto snapshot = f.snapshots.add(*vm, QStringLiteral("clean"), VMSnapshotKind::manual, 5);

    // The switch comes before any lookup.
    QCOMPARE(HandlerFixture::text(f.call(QStringLiteral("delete_snapshot"), {{"vm", "Nope"}})),
             handlerSwitchRefusal(QStringLiteral("Deleting snapshots")));
    // reset_ssh_host_key sits behind the same switch, and the switch is checked before the VM
    // lookup.
    QCOMPARE(HandlerFixture::text(f.call(QStringLiteral("reset_ssh_host_key"), {{"vm", "Nope"}})),
             handlerSwitchRefusal(QStringLiteral("Forgetting SSH host keys")));
    QVERIFY(f.snapshots.calls.isEmpty());

    f.settings.setMCPDestructiveToolsEnabled(true);
    // A missing snapshot argument is reported once the switch is on and the VM resolves.
    QCOMPARE(HandlerFixture::text(f.call(QStringLiteral("delete_snapshot"), {{"vm", "Dev"}})),
             QStringLiteral("Missing required argument: snapshot (a snapshot name or UUID)"));
    const QString id = snapshot->id().toString(QUuid::WithoutBraces);
    // The snapshot is deleted by UUID. The answer and the service call use its name, while the
    // log's summary keeps the argument as given.
    QJsonObject result = f.call(QStringLiteral("delete_snapshot"), {{"vm", "Dev"}, {"snapshot", id}});
    QCOMPARE(HandlerFixture::object(result), QJsonObject({{"status", "deleted"}, {"vm", "Dev"}, {"snapshot", "clean"}}));
    QCOMPARE(f.snapshots.calls, QStringList{QStringLiteral("delete clean")});
    QVERIFY(f.snapshots.names(*vm).isEmpty());
    QCOMPARE(f.log.entries().last().summary, id);

    // A saved known-hosts entry makes the first reset forget something. The second reset finds
    // nothing and says so.
    files::writeInPlace(GuestHostKeyStore::verification(vm->id()).knownHostsPath, "halvane-vm-x ssh-ed25519 AAAA\n");
    result = f.call(QStringLiteral("reset_ssh_host_key"), {{"vm", "Dev"}});
    QCOMPARE(HandlerFixture::object(result),
             QJsonObject({{"vm", "Dev"},
                          {"forgotten", true},
                          {"note", "The next SSH connection to this VM will trust whatever host key the guest presents "
                                   "and remember it."}}));
    result = f.call(QStringLiteral("reset_ssh_host_key"), {{"vm", "Dev"}});
    QCOMPARE(HandlerFixture::object(result),
             QJsonObject({{"vm", "Dev"}, {"forgotten", false}, {"note", "Halvane had no saved host key for this VM."}}));
}

HALVANE_TEST_MAIN(TestMCPRequestHandler)
#include "tst_mcprequesthandler.moc"
