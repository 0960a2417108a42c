/*
 * Tests the HTTP/1.x request-head parser, the chunked body decoder and the response-head writer.
 * Both readers take bytes through repeated append calls and return a result kind: needMoreData; a
 * finished head or body, with the bytes past its end as remainder; progress, with the body bytes
 * decoded so far; or invalid, with a reason. The split tests check that results do not depend on
 * how the input is cut across appends. The size tests pin the limits on the head, the chunk-size
 * line and the trailers. The last test feeds damaged input to both readers to show they return
 * rather than crash.
 */
#include "engine/qemu/fileserver/ChunkedBodyDecoder.h"
#include "engine/qemu/fileserver/HTTPRequestHead.h"
#include "engine/qemu/fileserver/HTTPResponseHead.h"
#include "support/TestSupport.h"

#include <QRandomGenerator>

using namespace halvane;

using HeadKind = HTTPRequestHeadParser::Result::Kind;
using ChunkKind = ChunkedBodyDecoder::Result::Kind;

namespace {

// A fresh parser per call, so no buffered bytes carry over between cases.
HTTPRequestHeadParser::Result parseOnce(const QByteArray &bytes)
{
    HTTPRequestHeadParser parser;
    return parser.append(bytes);
}

// Wraps header lines in a GET request line and the blank line that ends the head. Aborts the run
// if the head does not parse, since every caller expects a head.
HTTPRequestHead headWith(const QByteArray &headerLines, const QByteArray &version = "HTTP/1.1")
{
    const auto result = parseOnce("GET /t/a " + version + "\r\n" + headerLines + "\r\n");
    if (result.kind != HeadKind::head)
        qFatal("fixture head did not parse");
    return result.head;
}

} // namespace

class TestHttpCodec : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void headInOneAppend()
    {
        // The "X" after the blank line is not part of the head and comes back as the remainder.
        const auto result = parseOnce("GET /t/a HTTP/1.1\r\n\r\nX");
        QCOMPARE(result.kind, HeadKind::head);
        QCOMPARE(result.head.method, QStringLiteral("GET"));
        QCOMPARE(result.head.path, QStringLiteral("/t/a"));
        QVERIFY(result.head.isHTTP11);
        QVERIFY(result.head.headers.empty());
        QCOMPARE(result.remainder, QByteArray("X"));
    }

    // Every cut of a request into two appends, and one byte at a time, parses the same.
    void everySplitParsesTheSame()
    {
        // The head ends before "abc", so the body bytes and "NEXT" are all remainder. The cuts
        // therefore fall both inside the head and inside the remainder.
        const QByteArray request = "PROPFIND /abc/Docs/a%20b?x=1 HTTP/1.1\r\nHost: 10.0.2.2\r\n"
                                   "Depth:  1 \r\nContent-Length: 3\r\n\r\nabcNEXT";
        const auto whole = parseOnce(request);
        QCOMPARE(whole.kind, HeadKind::head);
        for (qsizetype cut = 0; cut <= request.size(); ++cut) {
            HTTPRequestHeadParser parser;
            auto first = parser.append(request.left(cut));
            // For a cut past the end of the head, the first append already yields the head. Its
            // remainder plus the unsent tail must equal the whole remainder.
            if (first.kind == HeadKind::head) {
                QCOMPARE(first.head, whole.head);
                QCOMPARE(first.remainder + request.mid(cut), whole.remainder);
                continue;
            }
            QCOMPARE(first.kind, HeadKind::needMoreData);
            // Otherwise the second append finishes the head, and the whole result, remainder
            // included, must equal the one-append result.
            QCOMPARE(parser.append(request.mid(cut)), whole);
        }
        HTTPRequestHeadParser parser;
        const qsizetype headEnd = request.indexOf("\r\n\r\n") + 4;
        // Sent one byte at a time, every byte before the final "\n" of "\r\n\r\n" gives
        // needMoreData, and that last byte gives the head.
        for (qsizetype i = 0; i < headEnd - 1; ++i)
            QCOMPARE(parser.append(request.mid(i, 1)).kind, HeadKind::needMoreData);
        const auto last = parser.append(request.mid(headEnd - 1, 1));
        QCOMPARE(last.kind, HeadKind::head);
        QCOMPARE(last.head, whole.head);
    }

    // 65,536 bytes with no head end are still pending. One more byte goes past the limit, and the
    // head becomes invalid.
    void headerTooLarge()
    {
        HTTPRequestHeadParser parser;
        QCOMPARE(parser.append(QByteArray(65536, 'a')).kind, HeadKind::needMoreData);
        const auto over = parser.append("a");
        QCOMPARE(over.kind, HeadKind::invalid);
        QCOMPARE(over.reason, QStringLiteral("header too large"));
    }

    // A request line needs exactly three words and a version the parser accepts; HTTP/2.0 gets the
    // same reason as a wrong word count. The last row crosses the 65,536-byte head limit within a
    // single append.
    void invalidHeads_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        QTest::newRow("four words") << QByteArray("GET /a b HTTP/1.1\r\n\r\n") << "malformed request line";
        QTest::newRow("HTTP/2.0") << QByteArray("GET /a HTTP/2.0\r\n\r\n") << "malformed request line";
        QTest::newRow("two words") << QByteArray("GET /a\r\n\r\n") << "malformed request line";
        QTest::newRow("empty request line") << QByteArray("\r\n\r\n") << "malformed request line";
        QTest::newRow("header without colon") << QByteArray("GET /a HTTP/1.1\r\nHost\r\n\r\n")
                                              << "malformed header line";
        QTest::newRow("not UTF-8") << QByteArray("GET /\xff HTTP/1.1\r\n\r\n") << "header is not valid UTF-8";
        QTest::newRow("head over 65,536 bytes")
            << QByteArray("GET /a HTTP/1.1\r\nX: " + QByteArray(65536, 'x') + "\r\n\r\n") << "header too large";
    }
    void invalidHeads()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        const auto result = parseOnce(bytes);
        QCOMPARE(result.kind, HeadKind::invalid);
        QCOMPARE(result.reason, reason);
    }

    void requestLineAndHeaderForms()
    {
        // The method is upper-cased, so "get" becomes "GET". target keeps the query, while path
        // drops it. HTTP/1.0 wants close unless "Connection: keep-alive" is sent.
        const auto http10 = parseOnce("get /x?y=1 HTTP/1.0\r\n\r\n");
        QCOMPARE(http10.kind, HeadKind::head);
        QCOMPARE(http10.head.method, QStringLiteral("GET"));
        QCOMPARE(http10.head.target, QStringLiteral("/x?y=1"));
        QCOMPARE(http10.head.path, QStringLiteral("/x"));
        QVERIFY(!http10.head.isHTTP11);
        QVERIFY(http10.head.wantsClose());
        QVERIFY(!headWith("Connection: keep-alive\r\n", "HTTP/1.0").wantsClose());

        // Runs of spaces between request-line words are accepted.
        QCOMPARE(parseOnce("GET  /a   HTTP/1.1\r\n\r\n").kind, HeadKind::head);
        // Header names are lower-cased and values trimmed. The space before the colon in "HOST :"
        // stays in the name, which makes a separate "host " key. For X-A and then x-a the later
        // value wins, and header() finds it whatever the case of the name asked for.
        const HTTPRequestHead head = headWith("Host:example\r\nHOST :  example \r\nX-A: 1\r\nx-a: 2\r\n");
        QCOMPARE(head.headers.at(QStringLiteral("host")), QStringLiteral("example"));
        QCOMPARE(head.headers.at(QStringLiteral("host ")), QStringLiteral("example"));
        QCOMPARE(head.header(QStringLiteral("X-A")), std::optional<QString>(QStringLiteral("2")));
        QCOMPARE(head.header(QStringLiteral("missing")), std::nullopt);
    }

    // A contentLength of -1 means no length. Content-Length takes a decimal with surrounding
    // blanks and an optional plus. Empty, trailing letters, negative values and values past
    // 9223372036854775807 count as absent. Chunked is found case-insensitively within a
    // Transfer-Encoding list. Close and 100-continue also match in any case. Depth is trimmed and
    // reads "infinity" when absent or written "Infinity".
    void accessors_data()
    {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<qint64>("contentLength"); // -1: none
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<bool>("wantsClose");
        QTest::addColumn<bool>("expectsContinue");
        QTest::addColumn<QString>("depth");
        QTest::newRow("nothing") << QByteArray() << qint64(-1) << false << false << false << "infinity";
        QTest::newRow("length 12 with blanks") << QByteArray("Content-Length:  12 \r\n") << qint64(12) << false
                                               << false << false << "infinity";
        QTest::newRow("length +12") << QByteArray("Content-Length: +12\r\n") << qint64(12) << false << false
                                    << false << "infinity";
        QTest::newRow("length empty") << QByteArray("Content-Length:\r\n") << qint64(-1) << false << false
                                      << false << "infinity";
        QTest::newRow("length 12a") << QByteArray("Content-Length: 12a\r\n") << qint64(-1) << false << false
                                    << false << "infinity";
        QTest::newRow("length -1") << QByteArray("Content-Length: -1\r\n") << qint64(-1) << false << false
                                   << false << "infinity";
        QTest::newRow("length beyond 64 bits") << QByteArray("Content-Length: 9223372036854775808\r\n")
                                               << qint64(-1) << false << false << false << "infinity";
        QTest::newRow("length at the 64-bit limit")
            << QByteArray("Content-Length: 9223372036854775807\r\n") << qint64(9223372036854775807LL) << false
            << false << false << "infinity";
        QTest::newRow("chunked, close") << QByteArray("Transfer-Encoding: gzip, Chunked\r\nConnection: Close\r\n")
                                        << qint64(-1) << true << true << false << "infinity";
        QTest::newRow("continue, depth 1") << QByteArray("Expect: 100-Continue\r\nDepth:  1 \r\n") << qint64(-1)
                                           << false << false << true << "1";
        QTest::newRow("depth Infinity") << QByteArray("Depth: Infinity\r\n") << qint64(-1) << false << false
                                        << false << "infinity";
    }
    void accessors()
    {
        QFETCH(QByteArray, headers);
        QFETCH(qint64, contentLength);
        const HTTPRequestHead head = headWith(headers);
        QCOMPARE(head.contentLength(), contentLength < 0 ? std::nullopt : std::optional<qint64>(contentLength));
        QTEST(head.isChunked(), "chunked");
        QTEST(head.wantsClose(), "wantsClose");
        QTEST(head.expectsContinue(), "expectsContinue");
        QTEST(head.depth(), "depth");
    }

    void chunkedInOneAppend()
    {
        ChunkedBodyDecoder decoder;
        // Chunk sizes are hex. The ";ext=1" extension is skipped, and the zero-size chunk plus a
        // blank line ends the body. "NEXT" is what follows the body.
        const auto result = decoder.append("4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\n\r\nNEXT");
        QCOMPARE(result.kind, ChunkKind::complete);
        QCOMPARE(result.bytes, QByteArray("Wikipedia"));
        QCOMPARE(result.remainder, QByteArray("NEXT"));
    }

    // Cut anywhere, the pieces the decoder hands out add up to the same body and remainder.
    void chunkedEverySplit()
    {
        // Adds a chunk of size A (10 bytes) and a trailer line. The trailer is dropped from the
        // output.
        const QByteArray body = "4\r\nWiki\r\n5;ext=1\r\npedia\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\nNEXT";
        for (qsizetype cut = 0; cut <= body.size(); ++cut) {
            ChunkedBodyDecoder decoder;
            QByteArray output;
            auto first = decoder.append(body.left(cut));
            output += first.bytes;
            if (first.kind == ChunkKind::complete) {
                QCOMPARE(output, QByteArray("Wikipedia0123456789"));
                QCOMPARE(first.remainder + body.mid(cut), QByteArray("NEXT"));
                continue;
            }
            // An unfinished append may report progress or needMoreData. Progress always carries
            // bytes. The second append must complete the body and supply the rest of it.
            QVERIFY(first.kind == ChunkKind::progress || first.kind == ChunkKind::needMoreData);
            if (first.kind == ChunkKind::progress)
                QVERIFY(!first.bytes.isEmpty());
            const auto second = decoder.append(body.mid(cut));
            QCOMPARE(second.kind, ChunkKind::complete);
            QCOMPARE(output + second.bytes, QByteArray("Wikipedia0123456789"));
            QCOMPARE(second.remainder, QByteArray("NEXT"));
        }
    }

    // After "0\r\n" the body is not complete until the blank line that ends the trailers arrives.
    // The first append gives progress with "Wiki", and the second completes with no new bytes.
    void chunkedSplitAfterFinalSize()
    {
        ChunkedBodyDecoder decoder;
        const auto first = decoder.append("4\r\nWiki\r\n0\r\n");
        QCOMPARE(first.kind, ChunkKind::progress);
        QCOMPARE(first.bytes, QByteArray("Wiki"));
        const auto second = decoder.append("\r\n");
        QCOMPARE(second.kind, ChunkKind::complete);
        QVERIFY(second.bytes.isEmpty());
    }

    // Size lines that are not hex, are negative, or run over 4,096 bytes, with or without a line
    // end, are invalid. The trailer row is 16,383 bytes plus CRLF, which makes 16,385, just past
    // the 16,384-byte trailer limit. An unfinished trailer past that limit is refused too.
    void chunkedInvalid_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("size zz") << QByteArray("zz\r\n");
        QTest::newRow("size -1") << QByteArray("-1\r\n");
        QTest::newRow("size line over 4,096 bytes") << QByteArray(QByteArray(4097, '0') + "\r\n");
        QTest::newRow("no size line end in 4,097 bytes") << QByteArray(4097, '0');
        QTest::newRow("trailers over 16,384 bytes")
            << QByteArray("0\r\n" + QByteArray(16383, 'x') + "\r\n");
        QTest::newRow("unfinished trailer over 16,384 bytes") << QByteArray("0\r\n" + QByteArray(16385, 'x'));
    }
    void chunkedInvalid()
    {
        QFETCH(QByteArray, bytes);
        ChunkedBodyDecoder decoder;
        QCOMPARE(decoder.append(bytes).kind, ChunkKind::invalid);
    }

    // Upper- and lower-case hex digits and a leading plus all read as 10, matching the 10 data
    // bytes.
    void chunkedHexSizes()
    {
        for (const QByteArray &size : {QByteArray("A"), QByteArray("a"), QByteArray("+a")}) {
            ChunkedBodyDecoder decoder;
            const auto result = decoder.append(size + "\r\n0123456789\r\n0\r\nT: 1\r\n\r\n");
            QCOMPARE(result.kind, ChunkKind::complete);
            QCOMPARE(result.bytes, QByteArray("0123456789"));
        }
    }

    // A fixed time keeps the Date header predictable. Headers come out sorted by byte order, so
    // upper case sorts before lower case and accept-ranges comes last. The length field (5)
    // replaces the "99" given in the list. The close flag adds "Connection: close".
    void responseHead()
    {
        const QDateTime date(QDate(2024, 3, 5), QTime(9, 7, 3), Qt::UTC);
        const HTTPResponseHead notFound{404, QStringLiteral("Not Found"), {}, 0, true};
        QCOMPARE(notFound.serialized(date),
                 QByteArray("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n"
                            "Date: Tue, 05 Mar 2024 09:07:03 GMT\r\nServer: Halvane\r\n\r\n"));
        const HTTPResponseHead options{200, QStringLiteral("OK"),
                                       {{QStringLiteral("DAV"), QStringLiteral("1,2")},
                                        {QStringLiteral("Content-Length"), QStringLiteral("99")},
                                        {QStringLiteral("accept-ranges"), QStringLiteral("bytes")}},
                                       5, false};
        QCOMPARE(options.serialized(date),
                 QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDAV: 1,2\r\n"
                            "Date: Tue, 05 Mar 2024 09:07:03 GMT\r\nServer: Halvane\r\naccept-ranges: bytes\r\n\r\n"));
    }

    // Random bytes and damaged requests never crash the parser or the decoder (run under ASan
    // in the sanitizer build; the fuzz target goes further).
    void randomBytesNeverCrash()
    {
        // A fixed seed makes the damage the same on every run.
        QRandomGenerator random(45);
        const QByteArray valid = "PUT /abc/Docs/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n";
        for (int round = 0; round < 2000; ++round) {
            QByteArray bytes = valid;
            // One to eight bytes are replaced at random positions. Every fourth round then swaps
            // the request for 0 to 299 random bytes.
            const int damage = int(random.bounded(8)) + 1;
            for (int i = 0; i < damage; ++i)
                bytes[qsizetype(random.bounded(quint32(bytes.size())))] = char(random.bounded(256));
            if (round % 4 == 0) {
                bytes.resize(qsizetype(random.bounded(300)));
                for (char &c : bytes)
                    c = char(random.bounded(256));
            }
            HTTPRequestHeadParser parser;
            const auto result = parser.append(bytes);
            // Only a parsed head drives the decoder and the accessors, fed with whatever followed
            // the head. The results are discarded, because only returning without a crash is
            // checked.
            if (result.kind == HeadKind::head) {
                ChunkedBodyDecoder decoder;
                (void)decoder.append(result.remainder);
                (void)result.head.contentLength();
                (void)result.head.depth();
            }
        }
    }
};

HALVANE_TEST_MAIN(TestHttpCodec)
#include "tst_httpcodec.moc"
