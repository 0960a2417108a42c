/*
 * Exercises the loopback probe that checks a local automation server over HTTP. It covers the
 * exact request the probe writes and how interpret() maps raw reply bytes to a result alternative.
 * It also runs a full round trip against a running MCPServerService that has a real request
 * handler attached, and it checks the connection-refused and timeout paths. probeDescribe reduces
 * every result to a short string, so table rows and comparisons stay plain text. The timeout cases
 * hand probe() a ManualClock, so the deadline is reached only when the test advances that clock.
 * The last case checks the JSON configuration snippet a client is given.
 */
#include "core/async/Clock.h"
#include "core/settings/UserDefaults.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPLoopbackProbe.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/MCPServerService.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "support/AutomationServiceFakes.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

using ProbeResult = MCPLoopbackProbe::Result;

// Turns each result alternative into one comparable string. Ok gives its tool count, and
// Unreachable and UnexpectedResponse give their text. Any other alternative reads as
// "unauthorized", which is how the 401 row and the stale-token check are matched.
QString probeDescribe(const ProbeResult &result)
{
    if (const auto *ok = std::get_if<MCPLoopbackProbe::Ok>(&result))
        return QStringLiteral("ok %1").arg(ok->toolCount);
    if (const auto *unreachable = std::get_if<MCPLoopbackProbe::Unreachable>(&result))
        return QStringLiteral("unreachable: ") + unreachable->error;
    if (const auto *unexpected = std::get_if<MCPLoopbackProbe::UnexpectedResponse>(&result))
        return QStringLiteral("unexpected: ") + unexpected->description;
    return QStringLiteral("unauthorized");
}

// Stands in for the sandbox service the handler needs. A probe only lists tools, so creating and
// reaping throw if they are ever reached, and keep and extend do nothing.
class ProbeSandboxFake final : public EphemeralSandboxServicing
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

// Listens on port 0 so the system picks a free loopback port, then returns that port after the
// server closes on scope exit. Nothing listens there afterwards, which gives refusedFast its
// refusal and gives probesTheRealServer a port to configure.
quint16 probeFreePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace

class TestMCPLoopbackProbe final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requestBytes();
    void interprets_data();
    void interprets();
    void probesTheRealServer();
    void refusedFast();
    void silentListenerTimesOut();
    void snippet();
};

void TestMCPLoopbackProbe::requestBytes()
{
    // Content-Length must equal the byte length of the JSON-RPC body, 46 here. Connection: close
    // lets the probe take the server closing the socket as the end of the reply.
    QCOMPARE(MCPLoopbackProbe::requestBytes(59800, QStringLiteral("abc")),
             QByteArray("POST /mcp/abc HTTP/1.1\r\nHost: 127.0.0.1:59800\r\nContent-Type: application/json\r\n"
                        "Content-Length: 46\r\nConnection: close\r\n\r\n"
                        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
}

void TestMCPLoopbackProbe::interprets_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("expected");
    // An empty tools array is still a valid list and gives "ok 0"; two empty objects give "ok 2".
    QTest::newRow("two tools") << QByteArray("HTTP/1.1 200 OK\r\n\r\n{\"result\":{\"tools\":[{},{}]}}") << "ok 2";
    QTest::newRow("empty list") << QByteArray("HTTP/1.1 200 OK\r\n\r\n{\"result\":{\"tools\":[]}}") << "ok 0";
    // Every element of tools must be a JSON object. A number in the array, an error member instead
    // of result, and a body that is not JSON all end in the same unexpected-response text.
    QTest::newRow("tool not an object") << QByteArray("HTTP/1.1 200 OK\r\n\r\n{\"result\":{\"tools\":[1]}}")
                                        << "unexpected: Response was not an MCP tools/list result";
    QTest::newRow("JSON-RPC error") << QByteArray("HTTP/1.1 200 OK\r\n\r\n{\"error\":{\"code\":-32601}}")
                                    << "unexpected: Response was not an MCP tools/list result";
    QTest::newRow("not JSON") << QByteArray("HTTP/1.1 200 OK\r\n\r\n<html>") << "unexpected: Response was not an MCP tools/list result";
    // For 401 only the code matters, whatever reason phrase follows. Any status other than 200 and
    // 401, such as 503, is reported with its number.
    QTest::newRow("401") << QByteArray("HTTP/1.1 401 Whatever\r\n\r\n") << "unauthorized";
    QTest::newRow("503") << QByteArray("HTTP/1.1 503 Service Unavailable\r\n\r\n") << "unexpected: HTTP 503";
    // The status line needs a numeric code as its second word: "OK" in that place, or no second
    // word at all, is a malformed status line. A head without a blank line, or one that is not
    // valid UTF-8, fails as a malformed response instead.
    QTest::newRow("status not numeric") << QByteArray("HTTP/1.1 OK\r\n\r\n") << "unexpected: Malformed status line";
    QTest::newRow("one word") << QByteArray("HTTP/1.1\r\n\r\n") << "unexpected: Malformed status line";
    QTest::newRow("no blank line") << QByteArray("HTTP/1.1 200 OK\r\n") << "unexpected: Malformed HTTP response";
    QTest::newRow("head not UTF-8") << QByteArray("HTTP/1.1 200 \xff\r\n\r\n{}") << "unexpected: Malformed HTTP response";
}

void TestMCPLoopbackProbe::interprets()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, expected);
    QCOMPARE(probeDescribe(MCPLoopbackProbe::interpret(reply)), expected);
}

void TestMCPLoopbackProbe::probesTheRealServer()
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    SettingsService settings(defaults);
    InMemoryKeychain items;
    KeychainHelper keychain(items);
    const quint16 port = probeFreePort();
    settings.setMCPServerPort(port);
    settings.setMCPServerEnabled(true);
    auto container = PersistenceStore::makeModelContainer(dir.path());
    test::AutomationVMServiceFake vms;
    test::AutomationSnapshotServiceFake snapshots;
    ProbeSandboxFake sandbox;
    AgentActivityLog log(std::nullopt);
    MCPServerService server(settings, keychain, Clock::system());
    QPointer<MCPServerService> weakServer(&server);
    MCPRequestHandler handler(MCPRequestHandler::Dependencies{
        &vms, &snapshots, &container->mainContext(),
        [weakServer] { return weakServer ? std::optional<QString>(weakServer->endpointToken()) : std::nullopt; },
        &sandbox, &settings, &log, nullptr, {}});
    server.attach(&handler);
    // The server starts listening asynchronously after attach, so the probe waits until it reports
    // running before connecting.
    QTRY_VERIFY(server.isRunning());

    // With destructive tools off the catalogue lists 22 tools. Turning the setting on lists 27,
    // which shows the probe reads the live catalogue on each call.
    QCOMPARE(probeDescribe(test::runTask(MCPLoopbackProbe::probe(port, server.endpointToken()))), QStringLiteral("ok 22"));
    settings.setMCPDestructiveToolsEnabled(true);
    QCOMPARE(probeDescribe(test::runTask(MCPLoopbackProbe::probe(port, server.endpointToken()))), QStringLiteral("ok 27"));
    // After regenerateToken the old token no longer matches, and the server's 401 is read as
    // unauthorized rather than as an unexpected response.
    const QString stale = server.endpointToken();
    server.regenerateToken();
    QCOMPARE(probeDescribe(test::runTask(MCPLoopbackProbe::probe(port, stale))), QStringLiteral("unauthorized"));
}

void TestMCPLoopbackProbe::refusedFast()
{
    ManualClock clock;
    QElapsedTimer elapsed;
    elapsed.start();
    // Nothing listens on the fresh port, so the connection is refused at once. The manual clock
    // never advances, so the probe must finish on the refusal itself, well under two seconds of
    // real time.
    const ProbeResult result = test::runTask(MCPLoopbackProbe::probe(probeFreePort(), QStringLiteral("t"), &clock));
    QCOMPARE(probeDescribe(result), QStringLiteral("unreachable: Connection refused"));
    QVERIFY(elapsed.elapsed() < 2000);
}

void TestMCPLoopbackProbe::silentListenerTimesOut()
{
    ManualClock clock;
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> accepted;
    connect(&silent, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = silent.nextPendingConnection())
            accepted.append(socket); // read nothing, answer nothing
    });
    // The listener accepts but never reads or answers, so only the probe's deadline on the
    // injected clock can end the task.
    auto task = MCPLoopbackProbe::probe(silent.serverPort(), QStringLiteral("t"), &clock);
    QTRY_COMPARE(accepted.size(), 1);
    // One millisecond before the deadline the task is still pending. The next millisecond reaches
    // 3000 ms, and the probe gives up with the no-response text.
    clock.advance(Milliseconds(2999));
    QCoreApplication::processEvents();
    QVERIFY(!task.isDone());
    clock.advance(Milliseconds(1));
    QCOMPARE(probeDescribe(test::runTask(task)), QStringLiteral("unreachable: The MCP server did not respond."));

    // A server that answers but keeps the connection open is not complete either.
    connect(&silent, &QTcpServer::newConnection, this, [&] {
        // This slot is connected after the first one, so it runs after the append and writes to
        // the socket just accepted. The reply is complete, but the socket stays open, so the probe
        // still waits and times out at 3000 ms.
        accepted.last()->write("HTTP/1.1 200 OK\r\n\r\n{\"result\":{\"tools\":[]}}");
    });
    auto open = MCPLoopbackProbe::probe(silent.serverPort(), QStringLiteral("t"), &clock);
    QTRY_COMPARE(accepted.size(), 2);
    clock.advance(Milliseconds(3000));
    QCOMPARE(probeDescribe(test::runTask(open)), QStringLiteral("unreachable: The MCP server did not respond."));
}

void TestMCPLoopbackProbe::snippet()
{
    const QString token = QStringLiteral("00112233445566778899aabbccddeeff");
    // value_or(QString()) turns an absent snippet into an empty string, so the comparison fails
    // plainly. The token goes into a Bearer header and the port into the loopback URL, with keys
    // in alphabetical order.
    QCOMPARE(MCPClientSetupSnippets::jsonConfigSnippet(59800, token).value_or(QString()),
             QStringLiteral("{\n"
                            "  \"mcpServers\" : {\n"
                            "    \"halvane\" : {\n"
                            "      \"headers\" : {\n"
                            "        \"Authorization\" : \"Bearer 00112233445566778899aabbccddeeff\"\n"
                            "      },\n"
                            "      \"type\" : \"http\",\n"
                            "      \"url\" : \"http://127.0.0.1:59800/mcp\"\n"
                            "    }\n"
                            "  }\n"
                            "}"));
}

HALVANE_TEST_MAIN(TestMCPLoopbackProbe)
#include "tst_mcploopbackprobe.moc"
