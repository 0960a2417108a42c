#include "services/automation/MCPLoopbackProbe.h"

#include "core/async/Clock.h"
#include "core/async/Completion.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "core/text/StrictUtf8.h"
#include "services/automation/MCPJsonText.h"

#include <QPointer>
#include <QStringList>
#include <QTcpSocket>

namespace halvane {

namespace MCPLoopbackProbe {

namespace {

// A fixed body with id 1. Its size is written into Content-Length by requestBytes.
const QByteArray probeBody = QByteArrayLiteral(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");

// Wires the socket outside the coroutine body, so no capturing lambda lives in its frame.
void probeStartExchange(QTcpSocket &socket, const QByteArray &request, const Completion<Result> &outcome);
std::unique_ptr<ClockTimer> probeScheduleTimeout(Clock &clock, const Completion<Result> &outcome);

} // namespace

// The token travels in the path after /mcp/. "Connection: close" asks the server to end the
// stream, and that end is how the probe knows the reply is complete.
QByteArray requestBytes(int port, const QString &token)
{
    QByteArray request;
    request += "POST /mcp/" + token.toUtf8() + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + QByteArray::number(probeBody.size()) + "\r\n";
    request += "Connection: close\r\n\r\n";
    request += probeBody;
    return request;
}

// The head ends at the first blank line and must decode as strict UTF-8, otherwise the reply is
// malformed. "HTTP/1.1 200 OK" splits into three words, and the second gives status 200.
Result interpret(const QByteArray &reply)
{
    const qsizetype end = reply.indexOf("\r\n\r\n");
    const std::optional<QString> head = end < 0 ? std::nullopt : decodeStrictUtf8(reply.left(end));
    if (!head)
        return UnexpectedResponse{QStringLiteral("Malformed HTTP response")};
    const QStringList words = head->split(QStringLiteral("\r\n")).first().split(u' ', Qt::SkipEmptyParts);
    bool numeric = words.size() >= 2;
    int status = 0;
    if (numeric) {
        // Each character must be an ASCII digit. isDigit alone would also accept other Unicode
        // digits.
        for (const QChar c : words[1])
            numeric = numeric && c.isDigit() && c.unicode() < 128;
        status = numeric ? words[1].toInt(&numeric) : 0;
    }
    if (!numeric)
        return UnexpectedResponse{QStringLiteral("Malformed status line")};
    // 401 gets its own outcome so the settings can tell a stale token apart from other failures.
    if (status == 401)
        return Unauthorized{};
    if (status != 200)
        return UnexpectedResponse{QStringLiteral("HTTP ") + QString::number(status)};
    try {
        // The body starts four bytes after the blank-line marker. Ok needs result.tools to be an
        // array whose items are all objects, and it counts them; an empty array gives Ok{0}. A
        // parse error falls through to UnexpectedResponse.
        const JsonValue body = parseJson(reply.mid(end + 4));
        const JsonValue *result = body.find(QStringLiteral("result"));
        const JsonValue *tools = result ? result->find(QStringLiteral("tools")) : nullptr;
        if (tools && tools->isArray()) {
            const bool allObjects = std::all_of(tools->array()->begin(), tools->array()->end(),
                                                [](const JsonValue &each) { return each.isObject(); });
            if (allObjects)
                return Ok{int(tools->array()->size())};
        }
    } catch (const JsonParseError &) {
    }
    return UnexpectedResponse{QStringLiteral("Response was not an MCP tools/list result")};
}

Task<Result> probe(int port, QString token, Clock *clock)
{
    // An out-of-range port is replaced by 0 before the quint16 cast, which would otherwise wrap;
    // 70000 would become 4464.
    if (port < 0 || port > 65535)
        port = 0;
    Clock &time = clock ? *clock : Clock::system();
    const QByteArray request = requestBytes(port, token);

    // The first of: the peer ends the stream (the reply), a connection error, or the time limit.
    const Completion<Result> outcome;
    // The socket lives in the coroutine frame through this shared_ptr. Its handlers use the raw
    // pointer, with the socket as their context object.
    auto socket = std::make_shared<QTcpSocket>();
    probeStartExchange(*socket, request, outcome);
    // The timer is owned here and goes away when the coroutine returns, so a finished probe has no
    // pending timeout.
    const std::unique_ptr<ClockTimer> timer = probeScheduleTimeout(time, outcome);
    socket->connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(port));

    // All signal connections are cut before abort, so nothing abort emits can reach the handlers
    // and resolve the outcome again.
    Result result = co_await outcome;
    socket->disconnect();
    socket->abort();
    co_return result;
}

namespace {

void probeStartExchange(QTcpSocket &socket, const QByteArray &request, const Completion<Result> &outcome)
{
    QTcpSocket *raw = &socket;
    auto reply = std::make_shared<QByteArray>();
    // Writing waits for the connection, so a refused connection never sends anything.
    QObject::connect(raw, &QTcpSocket::connected, raw, [raw, request] { raw->write(request); });
    // Chunks from every readyRead build up in a buffer shared by the handlers.
    QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw, reply] { *reply += raw->readAll(); });
    // A final readAll picks up bytes still buffered when the peer closes.
    QObject::connect(raw, &QTcpSocket::disconnected, raw, [raw, reply, outcome] {
        *reply += raw->readAll();
        outcome.resolve(interpret(*reply));
    });
    QObject::connect(raw, &QTcpSocket::errorOccurred, raw,
                     [raw, reply, outcome](QAbstractSocket::SocketError error) {
                         // The peer ending its stream is how a reply completes.
                         if (error == QAbstractSocket::RemoteHostClosedError) {
                             *reply += raw->readAll();
                             outcome.resolve(interpret(*reply));
                             return;
                         }
                         // Any other socket error, such as a refused connection when nothing
                         // listens, becomes Unreachable with Qt's error text.
                         outcome.resolve(Unreachable{raw->errorString()});
                     });
}

std::unique_ptr<ClockTimer> probeScheduleTimeout(Clock &clock, const Completion<Result> &outcome)
{
    // One shot at 3000 ms. This is what bounds every probe when the server never answers.
    return clock.schedule(Milliseconds(3000), Clock::Repeat::Once, [outcome] {
        outcome.resolve(Unreachable{QStringLiteral("The MCP server did not respond.")});
    });
}

} // namespace

} // namespace MCPLoopbackProbe

namespace MCPClientSetupSnippets {

// The URL holds only host, port and /mcp; the token goes in the Authorization header. Slashes are
// unescaped after pretty printing. A serialization exception gives nullopt instead of a snippet.
std::optional<QString> jsonConfigSnippet(int port, const QString &token)
{
    const QString url = QStringLiteral("http://127.0.0.1:") + QString::number(port) + QStringLiteral("/mcp");
    const QString bearer = QStringLiteral("Bearer ") + token;
    JsonObject server;
    server[QStringLiteral("type")] = QStringLiteral("http");
    server[QStringLiteral("url")] = url;
    server[QStringLiteral("headers")] = JsonObject{{QStringLiteral("Authorization"), bearer}};
    const JsonObject document{
        {QStringLiteral("mcpServers"), JsonObject{{QStringLiteral("halvane"), server}}}};
    try {
        return QString::fromUtf8(mcpUnescapedSlashes(writeJson(document, JsonFormat::Pretty)));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace MCPClientSetupSnippets

} // namespace halvane
