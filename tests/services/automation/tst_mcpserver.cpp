/*
 * Tests the MCP HTTP listener end to end over real localhost sockets. A fixture builds settings,
 * an in-memory keychain, a manual clock and the server, stores a free port and enables the
 * service, and startServing attaches a test handler and waits for the listener. Raw clients write
 * hand-built HTTP bytes and collect everything until the server closes the connection, so each
 * check reads the status line or the tail of the reply. Deadlines are driven by advancing the
 * manual clock instead of sleeping, with pendingTimerCount telling the test when a connection's
 * timers are armed. The handler can hold its answers, which stands for calls still running while
 * limits and stop are exercised.
 */
#include "core/async/Clock.h"
#include "core/async/Completion.h"
#include "core/settings/UserDefaults.h"
#include "services/automation/MCPRequestHandlerProtocol.h"
#include "services/automation/MCPServerService.h"
#include "services/storage/SettingsService.h"
#include "support/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace halvane;

namespace {

// Answers at once, or holds every answer until the test releases it.
class MCPServerTestHandler final : public MCPRequestHandlerProtocol
{
public:
    // Each request is recorded before hold is checked, so tests can count requests that are still
    // held; an unheld reply echoes the body after "served:", which headCheck expects at the very
    // end of the reply.
    Task<MCPHTTPResponse> handle(HTTPRequest request) override
    {
        requests.append(request);
        if (!hold)
            co_return MCPHTTPResponse{200, QStringLiteral("OK"), {}, "served:" + request.body};
        // A held call parks the coroutine on a Completion kept in held and resumes only when
        // releaseAll resolves it.
        const Completion<MCPHTTPResponse> answer;
        held.append(answer);
        MCPHTTPResponse response = co_await answer;
        co_return response;
    }

    // Resolves every parked call with body "late" and then empties the list, so a later release
    // resolves only calls that arrived since.
    void releaseAll()
    {
        for (const auto &answer : held)
            answer.resolve(MCPHTTPResponse{200, QStringLiteral("OK"), {}, "late"});
        held.clear();
    }

    // hold is read at the start of each handle call, so changing it affects only requests that
    // arrive afterwards.
    bool hold = false;
    QList<HTTPRequest> requests;
    QList<Completion<MCPHTTPResponse>> held;
};

// Listening on port 0 lets the OS pick a free port; the probe closes on return, which frees the
// port for the server to bind.
quint16 mcpServerFreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A raw client on its own socket: sends what it is told and keeps everything it receives.
struct MCPServerRawClient
{
    // Both handlers use the socket as context object, so they are disconnected when the socket is
    // destroyed; received keeps growing across reads until the server closes.
    explicit MCPServerRawClient(quint16 port)
    {
        socket = std::make_unique<QTcpSocket>();
        QObject::connect(socket.get(), &QTcpSocket::readyRead, socket.get(),
                         [this] { received += socket->readAll(); });
        // closed flips only on the disconnected signal, which is what waitClosed polls for.
        QObject::connect(socket.get(), &QTcpSocket::disconnected, socket.get(), [this] { closed = true; });
        socket->connectToHost(QHostAddress::LocalHost, port);
        socket->waitForConnected(5000);
    }
    void send(const QByteArray &bytes)
    {
        socket->write(bytes);
        socket->flush();
    }
    // Pumps the event loop in 20 ms slices so the readyRead and disconnected handlers can run;
    // returns false if the server has not closed within the limit.
    bool waitClosed(int milliseconds = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!closed && timer.elapsed() < milliseconds)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return closed;
    }
    // The status line is everything before the first CRLF; with no CRLF received yet, the whole
    // buffer is returned.
    QByteArray statusLine() const { return received.left(received.indexOf("\r\n")); }

    std::unique_ptr<QTcpSocket> socket;
    QByteArray received;
    bool closed = false;
};

struct MCPServerFixture
{
    // Members are initialised in declaration order, so the server is built after settings and
    // keychain; the port is chosen and the service enabled before any test attaches a handler.
    MCPServerFixture()
        : defaults(dir.filePath(QStringLiteral("defaults.json"))),
          settings(defaults),
          keychain(items),
          server(settings, keychain, clock)
    {
        port = mcpServerFreePort();
        settings.setMCPServerPort(port);
        settings.setMCPServerEnabled(true);
    }

    // Attaching the handler is what lets the server start here (startsAndStops shows that start
    // before attach reports not ready); the wait polls isRunning for up to 5 s.
    bool startServing()
    {
        server.attach(&handler);
        return QTest::qWaitFor([&] { return server.isRunning(); }, 5000);
    }

    // Content-Length always matches the body, e.g. body "abc" gives "Content-Length: 3";
    // extraHeaders must already end in CRLF.
    QByteArray request(const QString &target, const QByteArray &extraHeaders = {},
                       const QByteArray &body = "{}") const
    {
        return "POST " + target.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders
            + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    // Reads the current token each time, so after regenerateToken it gives the new path.
    QString tokenPath() const { return QStringLiteral("/mcp/") + server.endpointToken(); }

    // Runs one request on a fresh connection and returns everything the server sent.
    QByteArray exchange(const QByteArray &bytes)
    {
        // Every reply carries Connection: close, so waiting for the close collects the full
        // answer; on timeout whatever arrived so far is returned.
        MCPServerRawClient client(port);
        client.send(bytes);
        client.waitClosed();
        return client.received;
    }

    QTemporaryDir dir;
    UserDefaults defaults;
    SettingsService settings;
    InMemoryKeychain items;
    KeychainHelper keychain;
    ManualClock clock;
    MCPServerTestHandler handler;
    // Declared after handler, so it is destroyed before the handler it was attached to.
    MCPServerService server;
    // setPortRules overwrites this after moving the server, so exchange dials the new port.
    quint16 port = 0;
};

QByteArray mcpServerStatus(const QByteArray &reply)
{
    return reply.left(reply.indexOf("\r\n"));
}

} // namespace

class TestMCPServer final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void effectivePort_data();
    void effectivePort();
    void setPortRules();
    void startsAndStops();
    void keychainReadOnlyWhenTheTokenIsNeeded();
    void headCheck_data();
    void headCheck();
    void refusesBeforeTheBody();
    void regeneratedTokenRefusesTheOld();
    void seventeenIdleConnections();
    void requestDeadlines();
    void seventeenRunningCalls();
    void stopKeepsRunningCalls();
};

void TestMCPServer::effectivePort_data()
{
    QTest::addColumn<QVariant>("stored"); // invalid: unset
    QTest::addColumn<int>("expected");
    // Unset, zero, ports below 1024 and ports above 65535 all fall back to 59800; both ends of the
    // accepted range are kept as stored.
    QTest::newRow("unset") << QVariant() << 59800;
    QTest::newRow("0") << QVariant(0) << 59800;
    QTest::newRow("80") << QVariant(80) << 59800;
    QTest::newRow("70000") << QVariant(70000) << 59800;
    QTest::newRow("1024") << QVariant(1024) << 1024;
    QTest::newRow("65535") << QVariant(65535) << 65535;
}

void TestMCPServer::effectivePort()
{
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    SettingsService settings(defaults);
    InMemoryKeychain items;
    KeychainHelper keychain(items);
    if (stored.isValid())
        settings.setMCPServerPort(stored.toInt());
    // The system clock suffices because no deadline runs here; the endpoint URL must embed the
    // effective port and the 32-character token.
    MCPServerService server(settings, keychain, Clock::system());
    QCOMPARE(server.effectivePort(), expected);
    QCOMPARE(server.endpointURLString(), QStringLiteral("http://127.0.0.1:%1/mcp/%2")
                                             .arg(expected)
                                             .arg(server.endpointToken()));
    QCOMPARE(server.endpointToken().size(), 32);
}

void TestMCPServer::setPortRules()
{
    MCPServerFixture f;
    QVERIFY(f.startServing());
    // Out-of-range ports are refused and leave the effective port unchanged; setting the current
    // port again returns true while the listener keeps running.
    QVERIFY(!f.server.setPort(1023));
    QVERIFY(!f.server.setPort(65536));
    QCOMPARE(f.server.effectivePort(), int(f.port));
    QVERIFY(f.server.setPort(f.port)); // unchanged: no restart
    QVERIFY(f.server.isRunning());

    // A new free port restarts the listener, so the test waits for it and then moves f.port so
    // exchange reaches the new listener.
    const quint16 next = mcpServerFreePort();
    QVERIFY(f.server.setPort(next));
    QCOMPARE(f.server.effectivePort(), int(next));
    QVERIFY(QTest::qWaitFor([&] { return f.server.isRunning(); }, 5000));
    f.port = next;
    QCOMPARE(mcpServerStatus(f.exchange(f.request(f.tokenPath()))), QByteArray("HTTP/1.1 200 OK"));
}

void TestMCPServer::keychainReadOnlyWhenTheTokenIsNeeded()
{
    MCPServerFixture f;
    // Constructing the service must not touch the keychain at all: no reads, adds or updates, and
    // no items stored.
    for (const auto operation : {InMemoryKeychain::Operation::copyMatching, InMemoryKeychain::Operation::add,
                                 InMemoryKeychain::Operation::update})
        QCOMPARE(f.items.callCount(operation), 0);
    QVERIFY(f.items.items().isEmpty());

    // Starting creates the token and stores exactly one item whose data equals the token the
    // listener checks.
    QVERIFY(f.startServing());
    QCOMPARE(f.server.endpointToken().size(), 32);
    const QList<InMemoryKeychain::Item> stored =
        f.items.items(QStringLiteral("com.pellmoor.halvane.mcp"), QStringLiteral("endpointToken"));
    QCOMPARE(stored.size(), 1);
    QCOMPARE(QString::fromUtf8(stored.first().data), f.server.endpointToken());
    // The listener checks the token it was started with.
    QCOMPARE(mcpServerStatus(f.exchange(f.request(f.tokenPath()))), QByteArray("HTTP/1.1 200 OK"));
}

void TestMCPServer::startsAndStops()
{
    MCPServerFixture f;
    // Before a handler is attached start fails with a not-ready message; a successful start
    // afterwards clears it.
    f.server.start();
    QCOMPARE(f.server.lastErrorMessage().value_or(QString()),
             QStringLiteral("MCP server is not ready yet. Relaunch Halvane and try again."));
    QVERIFY(f.startServing());
    QVERIFY(!f.server.lastErrorMessage());
    f.server.start(); // a second start keeps the one listener
    QVERIFY(f.server.isRunning());

    // Another server on the same port cannot start.
    UserDefaults otherDefaults(f.dir.filePath(QStringLiteral("other.json")));
    SettingsService otherSettings(otherDefaults);
    otherSettings.setMCPServerPort(f.port);
    otherSettings.setMCPServerEnabled(true);
    // This service shares keychain and clock but its own settings name the port already in use, so
    // its listen fails and it keeps no listener.
    MCPServerService other(otherSettings, f.keychain, f.clock);
    MCPServerTestHandler otherHandler;
    other.attach(&otherHandler);
    QVERIFY(other.lastErrorMessage().value_or(QString()).startsWith(QStringLiteral("Failed to start MCP server: ")));
    QVERIFY(!other.hasListener());

    // Disabling stops the listener and persists the flag; a connection attempt afterwards must
    // either fail or be dropped at once, hence the two-way check.
    f.server.setEnabled(false);
    QVERIFY(!f.server.isRunning());
    QVERIFY(!f.settings.isMCPServerEnabled());
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, f.port);
    QVERIFY(!refused.waitForConnected(2000) || refused.waitForDisconnected(2000));

    // Re-enabling starts the listener again on the same port.
    f.server.setEnabled(true);
    QVERIFY(QTest::qWaitFor([&] { return f.server.isRunning(); }, 5000));
}

void TestMCPServer::headCheck_data()
{
    QTest::addColumn<QString>("target");   // "{token}" is replaced
    QTest::addColumn<QByteArray>("headers"); // "{token}" is replaced
    QTest::addColumn<QByteArray>("status");
    // Rows show the auth rules: the token is accepted only as "/mcp/<token>" or as a Bearer header
    // on "/mcp" (query allowed, header name and scheme case-insensitive); a glued path, another
    // path or an upper-cased token give 401.
    QTest::newRow("token in the path") << "/mcp/{token}" << QByteArray() << QByteArray("200 OK");
    QTest::newRow("bearer on /mcp") << "/mcp" << QByteArray("Authorization: Bearer {token}\r\n")
                                    << QByteArray("200 OK");
    QTest::newRow("bearer in lower case, query")
        << "/mcp?x=1" << QByteArray("authorization: bearer {token}\r\n") << QByteArray("200 OK");
    QTest::newRow("no token") << "/mcp" << QByteArray() << QByteArray("401 Unauthorized - reconnect Halvane in your MCP client");
    QTest::newRow("/mcp<token>") << "/mcp{token}" << QByteArray() << QByteArray("401 Unauthorized - reconnect Halvane in your MCP client");
    QTest::newRow("other path with bearer") << "/other" << QByteArray("Authorization: Bearer {token}\r\n")
                                            << QByteArray("401 Unauthorized - reconnect Halvane in your MCP client");
    QTest::newRow("/mcpx with bearer") << "/mcpx" << QByteArray("Authorization: Bearer {token}\r\n")
                                       << QByteArray("401 Unauthorized - reconnect Halvane in your MCP client");
    QTest::newRow("upper-case token") << "/mcp/{TOKEN}" << QByteArray() << QByteArray("401 Unauthorized - reconnect Halvane in your MCP client");
    // A malformed target and a chunked body are answered 400, the second even with a valid token
    // in the path.
    QTest::newRow("malformed before token") << "*" << QByteArray() << QByteArray("400 Bad Request");
    QTest::newRow("chunked") << "/mcp/{token}" << QByteArray("Transfer-Encoding: chunked\r\n")
                             << QByteArray("400 Bad Request");
}

void TestMCPServer::headCheck()
{
    QFETCH(QString, target);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, status);
    MCPServerFixture f;
    QVERIFY(f.startServing());
    const QString token = f.server.endpointToken();
    // {TOKEN} takes the upper-cased token, so the row checks that token comparison is
    // case-sensitive.
    target.replace(QStringLiteral("{token}"), token).replace(QStringLiteral("{TOKEN}"), token.toUpper());
    headers.replace("{token}", token.toUtf8());
    // Body "abc" makes a served reply end in "served:abc".
    const QByteArray reply = f.exchange(f.request(target, headers, "abc"));
    QCOMPARE(mcpServerStatus(reply), "HTTP/1.1 " + status);
    // Only a 200 reaches the handler; every other status must leave it uncalled, and every reply
    // must carry Connection: close.
    if (status.startsWith("200")) {
        QVERIFY(reply.endsWith("\r\n\r\nserved:abc"));
        QCOMPARE(f.handler.requests.size(), 1);
        QCOMPARE(f.handler.requests.first().body, QByteArray("abc"));
    } else {
        QCOMPARE(f.handler.requests.size(), 0);
    }
    if (status.startsWith("401"))
        QVERIFY(reply.contains("\r\nWWW-Authenticate: Bearer\r\n"));
    QVERIFY(reply.contains("\r\nConnection: close\r\n"));
}

void TestMCPServer::refusesBeforeTheBody()
{
    MCPServerFixture f;
    QVERIFY(f.startServing());
    // A head announcing a body that never comes: the refusal arrives at once.
    MCPServerRawClient client(f.port);
    // The head announces 1000 bytes and none follow; if the server waited for the body before
    // checking the token, waitClosed would time out.
    client.send("POST /mcp HTTP/1.1\r\nAuthorization: Bearer wrong\r\nContent-Length: 1000\r\n\r\n");
    QVERIFY(client.waitClosed());
    QCOMPARE(client.statusLine(), QByteArray("HTTP/1.1 401 Unauthorized - reconnect Halvane in your MCP client"));

    // Oversized heads and bodies are answered 400.
    const QByteArray big = "POST /mcp HTTP/1.1\r\nX: " + QByteArray(70000, 'a') + "\r\n\r\n";
    QCOMPARE(mcpServerStatus(f.exchange(big)), QByteArray("HTTP/1.1 400 Bad Request"));
    QCOMPARE(mcpServerStatus(f.exchange("POST " + f.tokenPath().toUtf8() + " HTTP/1.1\r\nContent-Length: 25165825\r\n\r\n")),
             QByteArray("HTTP/1.1 400 Bad Request"));
}

void TestMCPServer::regeneratedTokenRefusesTheOld()
{
    MCPServerFixture f;
    QVERIFY(f.startServing());
    const QString old = f.server.endpointToken();
    // The spy must see exactly one endpointTokenChanged per regeneration.
    QSignalSpy changed(&f.server, &MCPServerService::endpointTokenChanged);
    f.server.regenerateToken();
    QCOMPARE(changed.size(), 1);
    QVERIFY(f.server.endpointToken() != old);
    // The new token replaces the stored one; afterwards the old path gets 401 while the new one is
    // served without restarting the service in the test.
    QCOMPARE(f.keychain.read(QStringLiteral("com.pellmoor.halvane.mcp"), QStringLiteral("endpointToken")),
             std::optional<QByteArray>(f.server.endpointToken().toUtf8()));
    QCOMPARE(mcpServerStatus(f.exchange(f.request(QStringLiteral("/mcp/") + old))),
             QByteArray("HTTP/1.1 401 Unauthorized - reconnect Halvane in your MCP client"));
    QCOMPARE(mcpServerStatus(f.exchange(f.request(f.tokenPath()))), QByteArray("HTTP/1.1 200 OK"));
}

void TestMCPServer::seventeenIdleConnections()
{
    MCPServerFixture f;
    QVERIFY(f.startServing());
    std::vector<std::unique_ptr<MCPServerRawClient>> clients;
    // Sixteen idle connections are opened one by one; waiting for 2 * (i + 1) timers after each
    // makes sure every connection has been accepted, in order, before the next.
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<MCPServerRawClient>(f.port));
        // Each accepted connection has its two deadlines on the clock.
        QVERIFY(QTest::qWaitFor([&] { return f.clock.pendingTimerCount() == 2 * (i + 1); }, 5000));
    }
    // Advancing 1 s makes the first sixteen one second older than the seventeenth, which sets up
    // the deadline checks below.
    f.clock.advance(Milliseconds(1000));
    clients.push_back(std::make_unique<MCPServerRawClient>(f.port));
    // The oldest waiting connection makes room for the seventeenth. It is told so with a
    // complete answer: a client that had not yet sent its request on it (fetch's pool) waits
    // forever on a connection that just closes.
    const QByteArray refused = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // Only the oldest connection is closed, with the complete 503 answer; every other client must
    // still be open.
    QVERIFY(clients.front()->waitClosed());
    QCOMPARE(clients.front()->received, refused);
    for (size_t i = 1; i < clients.size(); ++i)
        QVERIFY2(!clients[i]->closed, qPrintable(QString::number(i)));

    // Three seconds after acceptance the first sixteen are closed, the seventeenth 1 s later.
    f.clock.advance(Milliseconds(2000));
    // At 3 s after their acceptance the first sixteen reach their head deadline; the seventeenth,
    // accepted at 1 s, has 1 s left.
    for (size_t i = 1; i < 16; ++i)
        QVERIFY(clients[i]->waitClosed());
    // One event pass lets any early close of the seventeenth show before asserting it is still
    // open.
    QCoreApplication::processEvents();
    QVERIFY(!clients[16]->closed);
    f.clock.advance(Milliseconds(1000));
    QVERIFY(clients[16]->waitClosed());
    // Connections closed by the head deadline also get the complete 503 answer rather than a bare
    // close.
    for (const auto &client : clients)
        QCOMPARE(client->received, refused);
    // Polls until the server has released every connection.
    QTRY_COMPARE(f.server.openConnectionCount(), 0);
}

void TestMCPServer::requestDeadlines()
{
    MCPServerFixture f;
    QVERIFY(f.startServing());
    // The head announces 4 bytes, so "ab" leaves the request incomplete until "cd" arrives.
    const QByteArray head = "POST " + f.tokenPath().toUtf8() + " HTTP/1.1\r\nContent-Length: 4\r\n\r\n";

    // Head at 2.9 s, body complete at 14.9 s: served.
    MCPServerRawClient served(f.port);
    // Two timers per fresh connection: the head deadline and the whole-request deadline.
    QVERIFY(QTest::qWaitFor([&] { return f.clock.pendingTimerCount() == 2; }, 5000));
    // 2.9 s is inside the 3 s head deadline seen in seventeenIdleConnections; once the head
    // arrives only one timer remains.
    f.clock.advance(Milliseconds(2900));
    served.send(head + "ab");
    QVERIFY(QTest::qWaitFor([&] { return f.clock.pendingTimerCount() == 1; }, 5000)); // head deadline gone
    // Total 14.9 s, inside the 15 s request deadline, so the body completes in time and is served.
    f.clock.advance(Milliseconds(12000));
    served.send("cd");
    QVERIFY(served.waitClosed());
    QCOMPARE(served.statusLine(), QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(served.received.endsWith("served:abcd"));

    // Body still incomplete at 15 s: cut off without a response.
    MCPServerRawClient cut(f.port);
    QVERIFY(QTest::qWaitFor([&] { return f.clock.pendingTimerCount() == 2; }, 5000));
    cut.send(head + "abc");
    QVERIFY(QTest::qWaitFor([&] { return f.clock.pendingTimerCount() == 1; }, 5000));
    // 14999 ms after acceptance the connection is still open; the next 1 ms reaches 15 s and the
    // server closes it without writing anything.
    f.clock.advance(Milliseconds(14999));
    QCoreApplication::processEvents();
    QVERIFY(!cut.closed);
    f.clock.advance(Milliseconds(1));
    QVERIFY(cut.waitClosed());
    QVERIFY(cut.received.isEmpty());
    // Only the served request reached the handler; the cut one never did.
    QCOMPARE(f.handler.requests.size(), 1);
}

void TestMCPServer::seventeenRunningCalls()
{
    MCPServerFixture f;
    QVERIFY(f.startServing());
    // Holding keeps all sixteen calls running so the limit on running calls is reached.
    f.handler.hold = true;
    std::vector<std::unique_ptr<MCPServerRawClient>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<MCPServerRawClient>(f.port));
        clients.back()->send(f.request(f.tokenPath()));
    }
    // Waits until all sixteen requests are inside the handler.
    QTRY_COMPARE(f.handler.held.size(), 16);
    // Once a request is complete no deadline applies.
    f.clock.advance(Milliseconds(60000));

    // With sixteen calls running the seventeenth gets 503 and never reaches the handler, so held
    // stays at 16.
    MCPServerRawClient seventeenth(f.port);
    seventeenth.send(f.request(f.tokenPath()));
    QVERIFY(seventeenth.waitClosed());
    QCOMPARE(seventeenth.statusLine(), QByteArray("HTTP/1.1 503 Service Unavailable"));
    QCOMPARE(f.handler.held.size(), 16);

    // Releasing answers every held call with 200, and once they finish a new request is served
    // again.
    f.handler.releaseAll();
    for (const auto &client : clients) {
        QVERIFY(client->waitClosed());
        QCOMPARE(client->statusLine(), QByteArray("HTTP/1.1 200 OK"));
    }
    // Room again.
    f.handler.hold = false;
    QCOMPARE(mcpServerStatus(f.exchange(f.request(f.tokenPath()))), QByteArray("HTTP/1.1 200 OK"));
}

void TestMCPServer::stopKeepsRunningCalls()
{
    MCPServerFixture f;
    QVERIFY(f.startServing());
    f.handler.hold = true;
    MCPServerRawClient client(f.port);
    client.send(f.request(f.tokenPath()));
    QTRY_COMPARE(f.handler.held.size(), 1);
    // stop closes the listener, yet the held call still receives its late 200 after release.
    f.server.stop();
    QVERIFY(!f.server.isRunning());
    f.handler.releaseAll();
    QVERIFY(client.waitClosed());
    QCOMPARE(client.statusLine(), QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(client.received.endsWith("late"));
}

HALVANE_TEST_MAIN(TestMCPServer)
#include "tst_mcpserver.moc"
