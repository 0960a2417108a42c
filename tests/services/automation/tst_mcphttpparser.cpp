/*
 * Exercises HTTPRequestParser, an incremental parser that is fed raw bytes through append and
 * answers each call with a complete HTTPRequest, Invalid with a reason, NeedMoreData or
 * Unauthorized. Most checks reduce that variant to one line of text, so table rows can compare a
 * single string. The tests check several things: feeding input byte by byte reaches the same
 * outcome as feeding it whole, and an optional head check sees the path and the headers before any
 * body byte arrives. They also check that the head and body size limits hold at the tested
 * boundaries, and that MCPHTTPResponse serializes a fixed header block.
 */
#include "services/automation/HTTPRequestParser.h"
#include "support/TestSupport.h"

#include <QTest>

using namespace halvane;

namespace {

using ParseResult = HTTPRequestParser::ParseResult;

// The body is hex-encoded so that an empty or binary body still compares exactly; for example,
// body "abc" becomes body=616263. Any alternative not matched by the three checks is reported as
// unauthorized.
QString mcpParserDescribe(const ParseResult &result)
{
    if (const auto *request = std::get_if<HTTPRequest>(&result))
        return QStringLiteral("complete %1 %2 body=%3")
            .arg(request->method, request->path, QString::fromUtf8(request->body.toHex()));
    if (const auto *invalid = std::get_if<HTTPRequestParser::Invalid>(&result))
        return QStringLiteral("invalid: ") + invalid->reason;
    if (std::holds_alternative<HTTPRequestParser::NeedMoreData>(result))
        return QStringLiteral("needMoreData");
    return QStringLiteral("unauthorized");
}

// A head of exactly `size` bytes (without its blank line), padded with one long header.
QByteArray mcpParserHeadOfSize(qsizetype size)
{
    // The prefix is 27 bytes long, so mcpParserHeadOfSize(65536) adds 65509 padding bytes; callers
    // pass sizes far above the prefix length.
    QByteArray head = "POST /mcp HTTP/1.1\r\nX-Pad: ";
    head += QByteArray(size - head.size(), 'a');
    return head;
}

} // namespace

class TestMCPHTTPParser final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parsesOneInput_data();
    void parsesOneInput();
    void byteByByteEqualsWhole_data();
    void byteByByteEqualsWhole();
    void bufferWithoutBlankLine();
    void headCheckRunsBeforeTheBody();
    void pathFromTarget_data();
    void pathFromTarget();
    void serializesResponses();
};

void TestMCPHTTPParser::parsesOneInput_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected");

    const QByteArray post = "POST /mcp HTTP/1.1\r\n";
    // Notable rows: a length at the limit gives needMoreData because no body byte has arrived yet.
    // A space before the colon yields a header of a different name, so the body is empty and the
    // trailing "abc" is ignored. With a repeated Content-Length, the last value (1) wins, so only
    // "x" of "xy" is body.
    static const struct
    {
        const char *name;
        QByteArray input;
        const char *expected;
    } cases[] = {
        {"head and body in one chunk", post + "Content-Length: 3\r\n\r\nabc",
         "complete POST /mcp body=616263"},
        {"no content-length: empty body", post + "Host: x\r\n\r\n", "complete POST /mcp body="},
        {"bytes beyond the length are not body", post + "Content-Length: 2\r\n\r\nabcdef",
         "complete POST /mcp body=6162"},
        {"body still missing", post + "Content-Length: 4\r\n\r\nab", "needMoreData"},
        {"HTTP/1.0 accepted", "GET /mcp HTTP/1.0\r\n\r\n", "complete GET /mcp body="},
        {"runs of spaces in the request line", "POST   /mcp    HTTP/1.1\r\n\r\n",
         "complete POST /mcp body="},
        {"query dropped from the path", "POST /mcp/abc?x=/y HTTP/1.1\r\n\r\n",
         "complete POST /mcp/abc body="},
        {"method kept as sent", "post /mcp HTTP/1.1\r\n\r\n", "complete post /mcp body="},
        {"two words", "POST /mcp\r\n\r\n", "invalid: malformed request line"},
        {"four words", "POST /mcp HTTP/1.1 x\r\n\r\n", "invalid: malformed request line"},
        {"version 2.0", "POST /mcp HTTP/2.0\r\n\r\n", "invalid: malformed request line"},
        {"version in lower case", "POST /mcp http/1.1\r\n\r\n", "invalid: malformed request line"},
        {"tab is not a separator", "POST\t/mcp HTTP/1.1\r\n\r\n", "invalid: malformed request line"},
        {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", "invalid: malformed request target"},
        {"absolute target", "POST http://127.0.0.1/mcp HTTP/1.1\r\n\r\n",
         "invalid: malformed request target"},
        {"header without colon", post + "Host 127.0.0.1\r\n\r\n", "invalid: malformed header line"},
        {"not UTF-8", "POST /mcp HTTP/1.1\r\nX: \xff\xfe\r\n\r\n",
         "invalid: header is not valid UTF-8"},
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n",
         "invalid: chunked encoding not supported"},
        {"chunked in any case, anywhere", post + "transfer-encoding: gzip, ChUnKeD\r\n\r\n",
         "invalid: chunked encoding not supported"},
        {"other transfer encoding ignored", post + "Transfer-Encoding: gzip\r\n\r\n",
         "complete POST /mcp body="},
        {"length 25165824 accepted", post + "Content-Length: 25165824\r\n\r\n", "needMoreData"},
        {"length 25165825 too large", post + "Content-Length: 25165825\r\n\r\n",
         "invalid: body too large"},
        {"length -1", post + "Content-Length: -1\r\n\r\n", "invalid: malformed Content-Length"},
        {"length in letters", post + "Content-Length: ten\r\n\r\n",
         "invalid: malformed Content-Length"},
        {"length with plus sign", post + "Content-Length: +2\r\n\r\nab", "complete POST /mcp body=6162"},
        {"length overflowing 64 bits", post + "Content-Length: 99999999999999999999\r\n\r\n",
         "invalid: malformed Content-Length"},
        {"length with surrounding white space", post + "Content-Length: \t 1 \t\r\n\r\nz",
         "complete POST /mcp body=7a"},
        {"space before the colon hides the length", post + "Content-Length : 3\r\n\r\nabc",
         "complete POST /mcp body="},
        {"repeated header keeps the last value",
         post + "Content-Length: 9\r\nContent-Length: 1\r\n\r\nxy", "complete POST /mcp body=78"},
        {"syntax checked before size: bad line and big length",
         "POST /mcp\r\nContent-Length: 99999999\r\n\r\n", "invalid: malformed request line"},
        {"head of 65536 bytes accepted", mcpParserHeadOfSize(65536) + "\r\n\r\n",
         "complete POST /mcp body="},
        {"head of 65537 bytes too large", mcpParserHeadOfSize(65537) + "\r\n\r\n",
         "invalid: header too large"},
    };
    // Each row name becomes the data tag shown when that row fails.
    for (const auto &c : cases)
        QTest::newRow(c.name) << c.input << QString::fromUtf8(c.expected);
}

void TestMCPHTTPParser::parsesOneInput()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);
    HTTPRequestParser parser;
    // Each row uses a fresh parser and a single append, so the expectation is the outcome of that
    // first call.
    QCOMPARE(mcpParserDescribe(parser.append(input)), expected);
}

void TestMCPHTTPParser::byteByByteEqualsWhole_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("with body") << QByteArray("POST /mcp/t HTTP/1.1\r\nContent-Length: 5\r\n"
                                             "Authorization: Bearer x\r\n\r\nhello");
    QTest::newRow("without body") << QByteArray("GET /mcp HTTP/1.1\r\nHost: a\r\n\r\n");
    QTest::newRow("malformed") << QByteArray("GET /mcp\r\nHost: a\r\n\r\n");
}

void TestMCPHTTPParser::byteByByteEqualsWhole()
{
    QFETCH(QByteArray, input);
    HTTPRequestParser whole;
    // The single-append result is the reference that the byte-by-byte run must match.
    const ParseResult expected = whole.append(input);

    HTTPRequestParser parser;
    // It is initialised because the variant needs a value before the loop assigns one.
    ParseResult last = HTTPRequestParser::NeedMoreData{};
    for (qsizetype i = 0; i < input.size(); ++i) {
        last = parser.append(input.mid(i, 1));
        // Any outcome other than NeedMoreData before the last byte counts as a failure. For the
        // malformed row, this means the bad request line "GET /mcp" must not be reported until the
        // head's blank line has arrived.
        if (i + 1 < input.size() && !std::holds_alternative<HTTPRequestParser::NeedMoreData>(last))
            QFAIL(qPrintable(QStringLiteral("decided early at byte %1: %2")
                                 .arg(i)
                                 .arg(mcpParserDescribe(last))));
    }
    // Comparing the descriptions first gives a readable message on mismatch.
    QCOMPARE(mcpParserDescribe(last), mcpParserDescribe(expected));
    // Full equality then also covers fields the description omits, such as headers.
    QVERIFY(last == expected);
}

// Without a blank line, 65536 buffered bytes are still acceptable, but one more byte exceeds the
// head limit.
void TestMCPHTTPParser::bufferWithoutBlankLine()
{
    HTTPRequestParser atLimit;
    QCOMPARE(mcpParserDescribe(atLimit.append(QByteArray(65536, 'a'))), QStringLiteral("needMoreData"));
    HTTPRequestParser overLimit;
    QCOMPARE(mcpParserDescribe(overLimit.append(QByteArray(65537, 'a'))),
             QStringLiteral("invalid: header too large"));
    // An empty chunk changes nothing.
    QCOMPARE(mcpParserDescribe(atLimit.append({})), QStringLiteral("needMoreData"));
}

void TestMCPHTTPParser::headCheckRunsBeforeTheBody()
{
    QString seenPath;
    std::map<QString, QString> seenHeaders;
    int calls = 0;
    // The check gets the query-free path and the header map, and returning false makes the parser
    // answer Unauthorized.
    HTTPRequestParser refusing([&](const QString &path, const std::map<QString, QString> &headers) {
        ++calls;
        seenPath = path;
        seenHeaders = headers;
        return false;
    });
    const QByteArray head =
        "POST /mcp/abc?q=1 HTTP/1.1\r\nAuthorization:  Bearer  t \r\nContent-Length: 100\r\n\r\n";
    // The head declares 100 body bytes and only 2 follow, yet the refusal comes at once instead of
    // waiting for the body.
    QVERIFY(std::holds_alternative<HTTPRequestParser::Unauthorized>(refusing.append(head + "xy")));
    QCOMPARE(calls, 1);
    QCOMPARE(seenPath, QStringLiteral("/mcp/abc"));
    // Header names are looked up in lower case. The value loses its outer spaces but keeps the
    // inner double space.
    QCOMPARE(seenHeaders.at(QStringLiteral("authorization")), QStringLiteral("Bearer  t"));
    QCOMPARE(seenHeaders.at(QStringLiteral("content-length")), QStringLiteral("100"));
    // After a refusal, nothing stays buffered, not even the two body bytes that arrived with the
    // head.
    QCOMPARE(refusing.bufferedBytes(), 0);

    // Accepted as soon as the head is complete, before any body byte.
    calls = 0;
    HTTPRequestParser accepting([&](const QString &, const std::map<QString, QString> &) {
        ++calls;
        return true;
    });
    // A complete head with an accepting check still needs the body, but the check has already run
    // once.
    QVERIFY(std::holds_alternative<HTTPRequestParser::NeedMoreData>(accepting.append(head)));
    QCOMPARE(calls, 1);
    QVERIFY(accepting.hasAcceptedHead());
    // 99 of the 100 declared bytes are not enough; the 100th byte completes the request.
    QVERIFY(std::holds_alternative<HTTPRequestParser::NeedMoreData>(accepting.append(QByteArray(99, 'b'))));
    QVERIFY(std::holds_alternative<HTTPRequest>(accepting.append("c")));
    // The check is not asked again while the body arrives.
    QCOMPARE(calls, 1);

    // A malformed request is invalid even without a token: the check is never asked.
    calls = 0;
    HTTPRequestParser malformed([&](const QString &, const std::map<QString, QString> &) {
        ++calls;
        return false;
    });
    // A malformed Content-Length makes the request Invalid before the check would run, so the
    // check never sees it.
    QVERIFY(std::holds_alternative<HTTPRequestParser::Invalid>(
        malformed.append("POST /mcp HTTP/1.1\r\nContent-Length: x\r\n\r\n")));
    QCOMPARE(calls, 0);
}

void TestMCPHTTPParser::pathFromTarget_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("expected"); // "-" for nothing
    QTest::newRow("plain") << "/mcp" << "/mcp";
    // Only the first '?' splits off the query, so the second one is dropped with it.
    QTest::newRow("query") << "/mcp?a=b?c" << "/mcp";
    // Going by these rows, a target whose part before the query is empty yields no path, and so do
    // "*" and an absolute URL.
    QTest::newRow("only query") << "?a" << "-";
    QTest::newRow("asterisk") << "*" << "-";
    QTest::newRow("absolute") << "http://h/mcp" << "-";
    // Percent escapes are not decoded.
    QTest::newRow("percent kept") << "/mcp/%41" << "/mcp/%41";
}

void TestMCPHTTPParser::pathFromTarget()
{
    QFETCH(QString, target);
    QFETCH(QString, expected);
    QCOMPARE(HTTPRequestParser::pathFromRequestTarget(target).value_or(QStringLiteral("-")), expected);
}

// The serialized form is "HTTP/1.1 <code> <reason>", then the headers sorted by name, then a blank
// line and the body. "Connection: close" and a Content-Length matching the body are always
// included.
void TestMCPHTTPParser::serializesResponses()
{
    MCPHTTPResponse unauthorized{401, QStringLiteral("Unauthorized - reconnect Halvane in your MCP client"),
                                 {{QStringLiteral("WWW-Authenticate"), QStringLiteral("Bearer")}},
                                 {}};
    QCOMPARE(unauthorized.serialized(),
             QByteArray("HTTP/1.1 401 Unauthorized - reconnect Halvane in your MCP client\r\n"
                        "Connection: close\r\nContent-Length: 0\r\nWWW-Authenticate: Bearer\r\n\r\n"));

    // The body "abc" sets Content-Length to 3.
    MCPHTTPResponse plain{200, QStringLiteral("OK"), {}, "abc"};
    QCOMPARE(plain.serialized(),
             QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc"));

    // Own entries of the same names are replaced; one differing in case is kept and sorts
    // after the upper-case names.
    MCPHTTPResponse replaced{202, QStringLiteral("Accepted"),
                             {{QStringLiteral("Content-Length"), QStringLiteral("99")},
                              {QStringLiteral("connection"), QStringLiteral("keep-alive")},
                              {QStringLiteral("Allow"), QStringLiteral("POST")}},
                             {}};
    // The caller's "Content-Length: 99" is replaced by 0, taken from the empty body. "connection"
    // differs in case, so it is kept and sorts after every name that begins with an upper-case
    // letter.
    QCOMPARE(replaced.serialized(),
             QByteArray("HTTP/1.1 202 Accepted\r\nAllow: POST\r\nConnection: close\r\n"
                        "Content-Length: 0\r\nconnection: keep-alive\r\n\r\n"));
}

HALVANE_TEST_MAIN(TestMCPHTTPParser)
#include "tst_mcphttpparser.moc"
