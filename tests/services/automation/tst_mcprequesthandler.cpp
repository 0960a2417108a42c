#include "core/async/Clock.h"
#include "core/settings/UserDefaults.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/MCPToolError.h"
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

const QString handlerToken = QStringLiteral("00112233445566778899aabbccddeeff");

class HandlerSandboxFake final : public EphemeralSandboxServicing
{
public:
    Task<std::shared_ptr<VMRecord>> createSandbox(std::shared_ptr<VMRecord>, double, bool, ModelContext *) override
    {
        throw std::logic_error("unused");
    }
    void keep(VMRecord &, ModelContext *) override {}
    void extend(VMRecord &, double, const QDateTime &, ModelContext *) override {}
    Task<QStringList> reap(QDateTime, ModelContext *) override { throw std::logic_error("unused"); }
};

struct HandlerFixture
{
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
    }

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
        headers.emplace(QStringLiteral("authorization"), QStringLiteral("Bearer ") + handlerToken);
        HTTPRequest request{method, path, headers, body};
        auto task = handler.handle(request);
        return test::runTask(task);
    }

    QJsonObject rpc(const QByteArray &body)
    {
        const MCPHTTPResponse response = post(body);
        return QJsonDocument::fromJson(response.body).object();
    }

    // A tools/call through the whole stack; gives the result object.
    QJsonObject call(const QString &tool, const QJsonObject &arguments = {})
    {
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
        return result.value(QStringLiteral("content")).toArray().first().toObject().value(QStringLiteral("text")).toString();
    }
    static bool failed(const QJsonObject &result) { return result.value(QStringLiteral("isError")).toBool(); }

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

QStringList handlerToolNames(const QJsonObject &listResponse)
{
    QStringList names;
    for (const QJsonValue &tool : listResponse.value(QStringLiteral("result")).toObject().value(QStringLiteral("tools")).toArray())
        names.append(tool.toObject().value(QStringLiteral("name")).toString());
    return names;
}

const QByteArray handlerToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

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
    void reportsStatus();
    void addressReasons_data();
    void addressReasons();
    void listsSnapshots();
};

void TestMCPRequestHandler::gate_data()
{
    QTest::addColumn<QString>("origin"); // "-" for no header
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("authorization");
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    const QString bearer = QStringLiteral("Bearer ") + handlerToken;
    QTest::newRow("no origin") << "-" << "/mcp" << bearer << "POST" << 200 << "OK";
    QTest::newRow("localhost any scheme and port") << "chrome-extension://localhost:1234" << "/mcp" << bearer << "POST" << 200 << "OK";
    QTest::newRow("127.0.0.1") << "http://127.0.0.1:8080" << "/mcp" << bearer << "POST" << 200 << "OK";
    QTest::newRow("::1 bracketed") << "http://[::1]:3000" << "/mcp" << bearer << "POST" << 200 << "OK";
    QTest::newRow("origin null") << "null" << "/mcp" << bearer << "POST" << 403 << "Forbidden";
    QTest::newRow("empty origin") << "" << "/mcp" << bearer << "POST" << 403 << "Forbidden";
    QTest::newRow("localhost.evil") << "http://localhost.evil" << "/mcp" << bearer << "POST" << 403 << "Forbidden";
    QTest::newRow("foreign host") << "https://example.com" << "/mcp" << bearer << "POST" << 403 << "Forbidden";
    QTest::newRow("other path") << "-" << "/other" << bearer << "POST" << 404 << "Not Found";
    QTest::newRow("wrong token in path") << "-" << "/mcp/ffffffffffffffffffffffffffffffff" << "" << "POST" << 401
                                         << "Unauthorized - reconnect Halvane in your MCP client";
    QTest::newRow("token in path") << "-" << "/mcp/" + handlerToken << "" << "POST" << 200 << "OK";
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
    HTTPRequest request{method, path, headers, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"};
    auto task = f.handler.handle(request);
    const MCPHTTPResponse response = test::runTask(task);
    QCOMPARE(response.status, status);
    QCOMPARE(response.reason, reason);
    if (status == 401)
        QCOMPARE(response.headers.at(QStringLiteral("WWW-Authenticate")), QStringLiteral("Bearer"));
    if (status == 405)
        QCOMPARE(response.headers, (std::map<QString, QString>{{QStringLiteral("Allow"), QStringLiteral("POST")}}));
    if (status == 200) {
        QCOMPARE(response.headers.at(QStringLiteral("Content-Type")), QStringLiteral("application/json"));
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
    QTest::newRow("not JSON") << QByteArray("{oops") << 200
                              << QByteArray(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    QTest::newRow("empty body") << QByteArray() << 200
                                << QByteArray(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    QTest::newRow("bare scalar") << QByteArray("7") << 200
                                 << QByteArray(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    QTest::newRow("batch") << QByteArray(R"([{"id":1,"method":"ping"}])") << 200
                           << QByteArray(R"({"error":{"code":-32600,"message":"Batch requests are not supported"},"id":null,"jsonrpc":"2.0"})");
    QTest::newRow("notification") << QByteArray(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") << 202 << QByteArray();
    QTest::newRow("tools/call with id null") << QByteArray(R"({"id":null,"method":"tools/call","params":{"name":"list_vms"}})")
                                             << 202 << QByteArray();
    QTest::newRow("id 7 without method") << QByteArray(R"({"id":7})") << 200
                                         << QByteArray(R"({"error":{"code":-32600,"message":"Invalid Request"},"id":7,"jsonrpc":"2.0"})");
    QTest::newRow("tools/call without name") << QByteArray(R"({"id":7,"method":"tools/call","params":{}})") << 200
                                             << QByteArray(R"({"error":{"code":-32602,"message":"Missing tool name"},"id":7,"jsonrpc":"2.0"})");
    QTest::newRow("params as an array") << QByteArray(R"({"id":"a","method":"tools/call","params":["list_vms"]})") << 200
                                        << QByteArray(R"({"error":{"code":-32602,"message":"Missing tool name"},"id":"a","jsonrpc":"2.0"})");
    QTest::newRow("unknown method") << QByteArray(R"({"id":[1],"method":"resources/list"})") << 200
                                    << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: resources\/list"},"id":[1],"jsonrpc":"2.0"})");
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
    QCOMPARE(handlerToolNames(f.rpc(handlerToolsList)), handlerCoreAndAgent);
    f.settings.setMCPDestructiveToolsEnabled(true);
    QStringList all = handlerCoreAndAgent;
    all << "restore_snapshot" << "clone_vm" << "delete_vm" << "create_vm" << "delete_snapshot";
    QCOMPARE(handlerToolNames(f.rpc(handlerToolsList)), all);

    HandlerFixture withoutSandbox(false);
    withoutSandbox.settings.setMCPDestructiveToolsEnabled(true);
    QCOMPARE(handlerToolNames(withoutSandbox.rpc(handlerToolsList)), handlerCoreAndAgent);

    // initialize: the version asked for when known, else 2025-03-26.
    for (const auto &[asked, answered] : {std::pair{R"("2025-06-18")", "2025-06-18"},
                                          std::pair{R"("2024-11-05")", "2024-11-05"},
                                          std::pair{R"("2099-01-01")", "2025-03-26"},
                                          std::pair{"5", "2025-03-26"}}) {
        const QJsonObject result =
            f.rpc(QByteArray(R"({"id":1,"method":"initialize","params":{"protocolVersion":)") + asked + "}}")
                .value(QStringLiteral("result")).toObject();
        QCOMPARE(result.value(QStringLiteral("protocolVersion")).toString(), QString::fromLatin1(answered));
    }
    const QJsonObject init = f.rpc(R"({"id":1,"method":"initialize"})").value(QStringLiteral("result")).toObject();
    QCOMPARE(init.value(QStringLiteral("protocolVersion")).toString(), QStringLiteral("2025-03-26"));
    QCOMPARE(init.value(QStringLiteral("capabilities")).toObject(),
             QJsonObject({{QStringLiteral("tools"), QJsonObject()}}));
    QCOMPARE(init.value(QStringLiteral("serverInfo")).toObject(),
             QJsonObject({{QStringLiteral("name"), QStringLiteral("Halvane")}, {QStringLiteral("version"), QStringLiteral("9.9")}}));
    const QString instructions = init.value(QStringLiteral("instructions")).toString();
    QCOMPARE(instructions.size(), 2043);
    QCOMPARE(instructions.split(u'\n').size(), 14);
    QVERIFY(instructions.startsWith(QStringLiteral("Drive the virtual machines on this Mac.\n\nInventory")));
}

void TestMCPRequestHandler::catalogueTexts()
{
    HandlerFixture f;
    f.settings.setMCPDestructiveToolsEnabled(true);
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
    QVERIFY(description("stop_vm").endsWith(QString::fromUtf8(
        "force=true is refused unless the user has allowed destructive tools in Halvane \u2192 Settings \u2192 Automation.")));
    QVERIFY(description("suspend_vm").contains(QStringLiteral("report the VM as stopped with \"suspended\": true.")));
    QVERIFY(property("clone_vm", "network").value(QStringLiteral("description")).toString().startsWith(
        QStringLiteral("\"inherit\" (default) keeps the source VM's network. \"isolated\" cuts")));
    QVERIFY(property("send_keys", "keys").value(QStringLiteral("description")).toString().startsWith(
        QStringLiteral("Key combinations pressed in order, e.g. [\"ctrl+alt+delete\"], [\"win+r\"],")));
    QVERIFY(property("upload_file", "path").value(QStringLiteral("description")).toString().contains(
        QStringLiteral("C:\\Users\\me\\Desktop\\notes.txt")));
    QCOMPARE(description("list_vms"), QStringLiteral("List all virtual machines with their OS type, status, CPU, and memory."));
    QCOMPARE(description("delete_snapshot"), QStringLiteral("Delete a snapshot of a VM. This cannot be undone."));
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
    const QSet<QString> propertyKeys{"type", "description", "enum", "minimum", "maximum", "items", "additionalProperties"};
    QSet<QString> names;
    for (const QJsonValue &value : f.rpc(handlerToolsList).value(QStringLiteral("result")).toObject().value(QStringLiteral("tools")).toArray()) {
        const QJsonObject tool = value.toObject();
        const QString name = tool.value(QStringLiteral("name")).toString();
        QCOMPARE(tool.keys(), (QStringList{"description", "inputSchema", "name"}));
        QVERIFY2(!names.contains(name), qPrintable(name));
        names.insert(name);
        const QJsonObject schema = tool.value(QStringLiteral("inputSchema")).toObject();
        QCOMPARE(schema.keys(), (QStringList{"properties", "required", "type"}));
        const QJsonObject properties = schema.value(QStringLiteral("properties")).toObject();
        for (const QJsonValue &required : schema.value(QStringLiteral("required")).toArray())
            QVERIFY2(properties.contains(required.toString()), qPrintable(name + u' ' + required.toString()));
        for (auto it = properties.begin(); it != properties.end(); ++it) {
            for (const QString &key : it.value().toObject().keys())
                QVERIFY2(propertyKeys.contains(key), qPrintable(name + u' ' + it.key() + u' ' + key));
            QVERIFY(it.value().toObject().contains(QStringLiteral("type")));
        }
    }
    QCOMPARE(names.size(), 27);
}

void TestMCPRequestHandler::resolvesVMs_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("found"); // name of the VM found, or the error text
    QTest::newRow("exact") << "Dev" << "Dev";
    QTest::newRow("spaces and tabs trimmed") << " \tdev \u00a0" << "dev";
    QTest::newRow("line break not trimmed") << "Dev\n" << "No VM named 'Dev\n'. Known VMs: Build, DEV2, Dev, dev";
    QTest::newRow("exact wins over case") << "dev" << "dev";
    QTest::newRow("case-insensitive: first in list") << "DEv" << "Dev";
    QTest::newRow("unknown") << "nothing" << "No VM named 'nothing'. Known VMs: Build, DEV2, Dev, dev";
    QTest::newRow("blank") << "   " << "Missing required argument: vm (a VM name or UUID)";
}

void TestMCPRequestHandler::resolvesVMs()
{
    QFETCH(QString, given);
    QFETCH(QString, found);
    HandlerFixture f;
    f.addVM(QStringLiteral("Dev"));
    f.addVM(QStringLiteral("dev"));
    f.addVM(QStringLiteral("Build"));
    f.addVM(QStringLiteral("DEV2"));
    const QJsonObject result = f.call(QStringLiteral("get_vm_status"), {{QStringLiteral("vm"), given}});
    const QString text = HandlerFixture::text(result);
    if (HandlerFixture::failed(result))
        QCOMPARE(text, found);
    else
        QCOMPARE(QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("name")).toString(), found);
}

void TestMCPRequestHandler::wholeNumbers_data()
{
    QTest::addColumn<QByteArray>("json"); // the value as JSON, "-" for absent
    QTest::addColumn<QString>("expected"); // the number, "-" for nothing, or the error
    QTest::newRow("7.5") << QByteArray("7.5") << "8";
    QTest::newRow("-7.5") << QByteArray("-7.5") << "-8";
    QTest::newRow("2.4") << QByteArray("2.4") << "2";
    QTest::newRow("-2.5") << QByteArray("-2.5") << "-3";
    QTest::newRow("2147483646.4") << QByteArray("2147483646.4") << "2147483646";
    QTest::newRow("2147483647") << QByteArray("2147483647") << "count must be a number.";
    QTest::newRow("-2147483647") << QByteArray("-2147483647") << "count must be a number.";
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
    if (json != "-")
        value = JsonValue::fromQJsonValue(QJsonDocument::fromJson("[" + json + "]").array().first());
    QString got;
    try {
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
    const QDateTime start = f.clock.now();
    f.call(QStringLiteral("get_vm_status"), {{QStringLiteral("vm"), QStringLiteral(" Dev ")}});
    f.call(QStringLiteral("bogus_tool"), {{QStringLiteral("vm"), 3}});
    const QJsonObject unknown = f.call(QStringLiteral("no_such_tool"));
    QVERIFY(HandlerFixture::failed(unknown));
    QCOMPARE(HandlerFixture::text(unknown), QStringLiteral("Unknown tool: no_such_tool"));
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
                               "Halvane \u2192 Settings \u2192 Automation."));

    // Summaries of the other tools.
    JsonObject keys{{QStringLiteral("keys"), JsonArray{QStringLiteral("ctrl+alt+delete"), QStringLiteral("enter")}}};
    QCOMPARE(MCPRequestHandler::activitySummary(QStringLiteral("send_keys"), keys), QStringLiteral("ctrl+alt+delete enter"));
    JsonObject text{{QStringLiteral("text"), QString::fromUtf8("he\u0301llo")}}; // e + combining accent
    QCOMPARE(MCPRequestHandler::activitySummary(QStringLiteral("send_keys"), text), QStringLiteral("5 characters"));
    JsonObject point{{QStringLiteral("x"), 640}, {QStringLiteral("y"), 400}};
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

void TestMCPRequestHandler::listsVMs()
{
    HandlerFixture f;
    QCOMPARE(HandlerFixture::text(f.call(QStringLiteral("list_vms"))), QStringLiteral("[]"));

    const auto plain = f.addVM(QStringLiteral("Plain"), VMStatus::running, VMOSType::windows);
    const auto suspended = f.addVM(QStringLiteral("Saved"));
    QFile state(QDir(suspended->vmPath()).filePath(QStringLiteral("state.vzvmsave")));
    QVERIFY(state.open(QIODevice::WriteOnly));
    state.close();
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
    QCOMPARE(rows[0].toObject(), QJsonObject({{"id", plain->id().toString(QUuid::WithoutBraces).toUpper()},
                                              {"name", "Plain"}, {"os", "windows"}, {"status", "running"},
                                              {"cpuCount", 2}, {"memoryMB", 4096}}));
    QCOMPARE(rows[1].toObject().value(QStringLiteral("suspended")), QJsonValue(true));
    QCOMPARE(rows[1].toObject().keys().size(), 7);
    const QJsonObject sandbox = rows[2].toObject();
    QCOMPARE(sandbox.value(QStringLiteral("ephemeral")), QJsonValue(true));
    QCOMPARE(sandbox.value(QStringLiteral("expiresAt")).toString(), QStringLiteral("2026-12-02T08:00:05Z"));
    QCOMPARE(sandbox.value(QStringLiteral("osVersion")).toString(), QStringLiteral("Ubuntu 24.04"));
    QVERIFY(!sandbox.contains(QStringLiteral("suspended")));
    QCOMPARE(f.vms.listRefreshes, 2);

    f.vms.failRefresh = true;
    QVERIFY(HandlerFixture::failed(f.call(QStringLiteral("list_vms"))));
}

void TestMCPRequestHandler::reportsStatus()
{
    HandlerFixture f;
    const auto stopped = f.addVM(QStringLiteral("Off"));
    const auto running = f.addVM(QStringLiteral("On"), VMStatus::running);
    f.vms.displayInfo.insert(running->id(), VMDisplayInfo{std::nullopt, QStringLiteral("1920 \u00d7 1080"), true,
                                                          NetworkSummary::nat()});
    const QJsonObject off = QJsonDocument::fromJson(
        HandlerFixture::text(f.call(QStringLiteral("get_vm_status"), {{QStringLiteral("vm"), QStringLiteral("Off")}})).toUtf8()).object();
    QCOMPARE(off.keys(), (QStringList{"cpuCount", "id", "memoryMB", "name", "os", "status"}));
    const QJsonObject on = QJsonDocument::fromJson(
        HandlerFixture::text(f.call(QStringLiteral("get_vm_status"), {{QStringLiteral("vm"), QStringLiteral("on")}})).toUtf8()).object();
    QVERIFY(on.contains(QStringLiteral("ipAddress")));
    QVERIFY(on.value(QStringLiteral("ipAddress")).isNull());
    QCOMPARE(on.value(QStringLiteral("resolution")).toString(), QString::fromUtf8("1920 \u00d7 1080"));
    QCOMPARE(on.value(QStringLiteral("network")).toString(), NetworkSummary::nat().label());
    QCOMPARE(on.value(QStringLiteral("status")).toString(), QStringLiteral("running"));

    f.vms.displayInfo[running->id()].ipAddress = QStringLiteral("192.168.64.7");
    const QJsonObject ip = f.call(QStringLiteral("get_vm_ip"), {{QStringLiteral("vm"), running->id().toString(QUuid::WithoutBraces)}});
    QCOMPARE(QJsonDocument::fromJson(HandlerFixture::text(ip).toUtf8()).object(),
             QJsonObject({{"vm", "On"}, {"ipAddress", "192.168.64.7"}}));
    const QJsonObject notRunning = f.call(QStringLiteral("get_vm_ip"), {{QStringLiteral("vm"), QStringLiteral("Off")}});
    QCOMPARE(HandlerFixture::text(notRunning),
             QStringLiteral("VM 'Off' is not running, so it has no IP address. Start it first with start_vm."));
    Q_UNUSED(stopped);
}

void TestMCPRequestHandler::addressReasons_data()
{
    QTest::addColumn<bool>("hasNetwork");
    QTest::addColumn<NetworkSummary>("network");
    QTest::addColumn<QString>("reasonStart");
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
    QTest::newRow("no summary") << false << NetworkSummary() << "The guest is still booting";
    QTest::newRow("wireless wins over bridged") << true << wireless << "The VM is bridged to a wireless interface.";
    QTest::newRow("bridged") << true << bridged << "The guest has not produced network traffic yet.";
    QTest::newRow("shared without visible address") << true << shared << "This VM uses a shared network";
    QTest::newRow("visible, not host-only") << true << visibleNat << "The guest is still booting";
    QTest::newRow("host-only, agent unsupported") << true << hostOnly << "The VM is on a host-only network, where the guest does not always";
    QTest::newRow("host-only, agent off") << true << agentOff << "The VM is on a host-only network and the Halvane guest agent is off";
    QTest::newRow("host-only, agent on") << true << agentOn << "The VM is on a host-only network, where this Mac learns";
}

void TestMCPRequestHandler::addressReasons()
{
    QFETCH(bool, hasNetwork);
    QFETCH(NetworkSummary, network);
    QFETCH(QString, reasonStart);
    HandlerFixture f;
    const auto vm = f.addVM(QStringLiteral("Guest"), VMStatus::running);
    VMDisplayInfo info;
    if (hasNetwork)
        info.network = network;
    f.vms.displayInfo.insert(vm->id(), info);
    const QJsonObject result = f.call(QStringLiteral("get_vm_ip"), {{QStringLiteral("vm"), QStringLiteral("Guest")}});
    QVERIFY(HandlerFixture::failed(result));
    QVERIFY2(HandlerFixture::text(result).startsWith(QStringLiteral("No IP address found for VM 'Guest'. ") + reasonStart),
             qPrintable(HandlerFixture::text(result)));
    QVERIFY(!f.log.entries().last().succeeded);
}

void TestMCPRequestHandler::listsSnapshots()
{
    HandlerFixture f;
    const auto vm = f.addVM(QStringLiteral("Dev"));
    QCOMPARE(HandlerFixture::text(f.call(QStringLiteral("list_snapshots"), {{QStringLiteral("vm"), QStringLiteral("Dev")}})),
             QStringLiteral("[]"));
    VMSnapshot::Fields fields;
    fields.id = QUuid::createUuid();
    fields.vmID = vm->id();
    fields.name = QStringLiteral("before upgrade");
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
        f.handler.resolveSnapshot({{QStringLiteral("snapshot"), QStringLiteral("Before Upgrade")}}, *vm);
        QFAIL("found a snapshot in another letter case");
    } catch (const MCPToolError &error) {
        QCOMPARE(error.message(), QStringLiteral("No snapshot named 'Before Upgrade' for VM 'Dev'. Known snapshots: before upgrade"));
    }
    QCOMPARE(f.handler.resolveSnapshot({{QStringLiteral("snapshot"), fields.id.toString(QUuid::WithoutBraces)}}, *vm)->name(),
             QStringLiteral("before upgrade"));
}

HALVANE_TEST_MAIN(TestMCPRequestHandler)
#include "tst_mcprequesthandler.moc"
