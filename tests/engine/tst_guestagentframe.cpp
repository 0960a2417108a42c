/*
 * Checks GuestAgentFrame's byte layout and its incremental Decoder, and GuestAgentProtocol's JSON
 * for requests and responses. A frame is a 4-byte big-endian length with the head, then a 4-byte
 * length with the blob. The decoder tests feed whole frames, single bytes and oversized lengths,
 * and check both what next() returns and what stays in decoder.buffer. The protocol tests compare
 * compact request heads byte for byte, round-trip the operation names, and list response heads
 * that Response::decode must accept or refuse with an Error.
 */
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "engine/vsock/GuestAgentFrame.h"
#include "engine/vsock/GuestAgentProtocol.h"
#include "support/TestSupport.h"

using namespace halvane;
using Frame = GuestAgentFrame::Frame;
using Decoder = GuestAgentFrame::Decoder;
using DecodeError = GuestAgentFrame::DecodeError;
using Request = GuestAgentProtocol::Request;
using Response = GuestAgentProtocol::Response;
using Operation = GuestAgentProtocol::Operation;

namespace {

// Short name for the 4-byte big-endian length prefix, used to build inputs by hand.
QByteArray be32(quint32 value)
{
    return GuestAgentFrame::lengthPrefix(value);
}

} // namespace

class GuestAgentFrameTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void encodeLayout()
    {
        // The most significant byte comes first, which is big-endian order.
        QCOMPARE(GuestAgentFrame::lengthPrefix(0x01020304), QByteArray("\x01\x02\x03\x04", 4));
        const QByteArray frame = GuestAgentFrame::encode("{}", "xyz");
        // 13 bytes: a 4-byte length, the 2-byte head, a 4-byte length and the 3-byte blob.
        QCOMPARE(frame, QByteArray("\0\0\0\x02{}\0\0\0\x03xyz", 13));
        // An empty head and an empty blob still give two zero length prefixes, 8 bytes in all.
        QCOMPARE(GuestAgentFrame::encode({}, {}), QByteArray(8, '\0'));
    }

    void decodeWholeFrames_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<Frame>("expected");
        // left is how many bytes must stay in the buffer after one call to next().
        QTest::addColumn<qsizetype>("left");

        // Eight zero bytes decode to Frame{}, an empty head and blob, and consume the whole input.
        QTest::newRow("empty head and blob") << QByteArray(8, '\0') << Frame{} << qsizetype(0);
        QTest::newRow("head and blob") << GuestAgentFrame::encode(R"({"a":1})", QByteArray("\x00\xff", 2))
                                       << Frame{R"({"a":1})", QByteArray("\x00\xff", 2)} << qsizetype(0);
        const QByteArray second = GuestAgentFrame::encode("{}", "2");
        // One call takes only the first frame; the second frame's bytes stay whole at the front of
        // the buffer.
        QTest::newRow("two frames: the second stays")
            << GuestAgentFrame::encode("{}", "1") + second << Frame{"{}", "1"} << second.size();
    }
    void decodeWholeFrames()
    {
        QFETCH(QByteArray, input);
        QFETCH(Frame, expected);
        QFETCH(qsizetype, left);
        Decoder decoder;
        decoder.buffer = input;
        const std::optional<Frame> frame = decoder.next();
        QVERIFY(frame);
        QCOMPARE(*frame, expected);
        QCOMPARE(decoder.buffer.size(), left);
        // right(left) checks that the remainder is the input's tail, not just a buffer of the same
        // length.
        QCOMPARE(decoder.buffer, input.right(left));
    }

    // For every prefix shorter than the 322-byte frame (8 + 14 head + 300 blob), next() returns
    // empty and leaves the buffer untouched, so a partial frame is never consumed. The final byte
    // completes the frame and empties the buffer.
    void byteAtATime()
    {
        const QByteArray frame = GuestAgentFrame::encode(R"({"exitCode":0})", QByteArray(300, 'o'));
        Decoder decoder;
        for (qsizetype i = 0; i < frame.size() - 1; ++i) {
            decoder.buffer.append(frame[i]);
            const QByteArray before = decoder.buffer;
            QVERIFY2(!decoder.next(), qPrintable(QStringLiteral("complete after %1 bytes").arg(i + 1)));
            QCOMPARE(decoder.buffer, before);
        }
        decoder.buffer.append(frame.back());
        const std::optional<Frame> decoded = decoder.next();
        QVERIFY(decoded);
        QCOMPARE(decoded->blob, QByteArray(300, 'o'));
        QVERIFY(decoder.buffer.isEmpty());
    }

    void segmentLimits_data()
    {
        QTest::addColumn<QByteArray>("input");
        // Also holds the length that DecodeError must report; qint64 keeps 0xffffffff positive.
        QTest::addColumn<qint64>("refused"); // -1: accepted (still incomplete)

        const quint32 limit = GuestAgentFrame::maximumSegmentLength;
        // A blob of exactly the limit is allowed: next() returns nothing and waits for the blob
        // bytes.
        QTest::newRow("blob of exactly 64 MiB announced") << be32(2) + "{}" + be32(limit) << qint64(-1);
        // One byte past the limit is refused as soon as the blob length is read, even before any
        // blob byte arrives.
        QTest::newRow("blob of 64 MiB + 1, no blob byte yet")
            << be32(2) + "{}" + be32(limit + 1) << qint64(limit + 1);
        // The head length is refused from the first four bytes, so the blob length is never read.
        QTest::newRow("head over the limit, blob length never looked at")
            << be32(0xffffffff) << qint64(0xffffffff);
        // A head over the limit is refused even when a blob length that looks valid follows it.
        QTest::newRow("head over the limit with a plausible blob length after it")
            << be32(limit + 1) + be32(0) << qint64(limit + 1);
    }
    void segmentLimits()
    {
        QFETCH(QByteArray, input);
        QFETCH(qint64, refused);
        Decoder decoder;
        decoder.buffer = input;
        // Accepted rows must leave the buffer exactly as it was given.
        if (refused < 0) {
            QVERIFY(!decoder.next());
            QCOMPARE(decoder.buffer, input);
            return;
        }
        try {
            (void)decoder.next();
            QFAIL("an oversized segment was accepted");
        } catch (const DecodeError &error) {
            // A refusal throws DecodeError carrying the kind and the announced length, which the
            // connection tests see as an unreadable answer.
            QCOMPARE(error.kind(), DecodeError::Kind::segmentTooLarge);
            QCOMPARE(qint64(error.announcedLength()), refused);
        }
    }

    // readSegment reads a length and that many bytes at index and moves index past them, to 4 + 3
    // = 7. The second segment announces 5 bytes but only 2 are there, so it returns empty and
    // index stays at 7.
    void readSegmentAdvances()
    {
        Decoder decoder;
        decoder.buffer = be32(3) + "abc" + be32(5) + "de";
        qsizetype index = 0;
        QCOMPARE(decoder.readSegment(index), std::optional<QByteArray>("abc"));
        QCOMPARE(index, qsizetype(7));
        QVERIFY(!decoder.readSegment(index));
        QCOMPARE(index, qsizetype(7));
    }

    void requestHeads_data()
    {
        // Request fields go in the order version, op, command, user, timeoutSeconds and id; empty
        // fields are left out of the head and keys come out sorted.
        QTest::addColumn<Request>("request");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("ping") << Request{1, Operation::ping, {}, {}, {}, {}}
                              << QByteArray(R"({"op":"ping","version":1})");
        // The encoder writes the slash in the command as \/.
        QTest::newRow("exec with everything")
            << Request{1, Operation::exec, QStringLiteral("cat /etc/os-release"), QStringLiteral("bob"), 3.0,
                       QStringLiteral("5f0c9a")}
            << QByteArray(R"({"command":"cat \/etc\/os-release","id":"5f0c9a","op":"exec","timeoutSeconds":3,)"
                          R"("user":"bob","version":1})");
        // Quotes and the newline are escaped, and 0.5 stays fractional, while 3.0 in the row above
        // is written as 3.
        QTest::newRow("fractional timeout and quotes")
            << Request{1, Operation::exec, QStringLiteral("echo \"hi\"\n"), {}, 0.5, {}}
            << QByteArray("{\"command\":\"echo \\\"hi\\\"\\n\",\"op\":\"exec\","
                          "\"timeoutSeconds\":0.5,\"version\":1}");
        QTest::newRow("screenshot as a user") << Request{1, Operation::screenshot, {}, QStringLiteral("ann"), {}, {}}
                                              << QByteArray(R"({"op":"screenshot","user":"ann","version":1})");
    }
    void requestHeads()
    {
        QFETCH(Request, request);
        QFETCH(QByteArray, expected);
        QCOMPARE(GuestAgentProtocol::encode(request), expected);
    }

    // Every operation's name must round-trip. Lookup is case-sensitive, so "Ping" is refused, and
    // an empty string names no operation.
    void operations()
    {
        for (Operation op : {Operation::ping, Operation::exec, Operation::screenshot})
            QCOMPARE(GuestAgentProtocol::operationFromString(GuestAgentProtocol::toString(op)),
                     std::optional<Operation>(op));
        QCOMPARE(GuestAgentProtocol::toString(Operation::screenshot), QStringLiteral("screenshot"));
        QVERIFY(!GuestAgentProtocol::operationFromString(QStringLiteral("Ping")));
        QVERIFY(!GuestAgentProtocol::operationFromString(QString()));
    }

    void responseHeads()
    {
        // Every known member lands in its optional field; somethingNew, an unknown member with
        // nested content, is skipped without error.
        const Response full = Response::decode(R"({"version":1,"exitCode":-9,"stderr":"killed",
            "timedOut":true,"outputTruncated":false,"agentVersion":4,"os":"Debian 12",
            "pythonVersion":"3.11.2","screenshotTool":"grim","sessionUser":"ann","tool":"grim",
            "error":"boom","id":"5f0c9a","somethingNew":{"nested":[1,2]}})");
        QCOMPARE(full.version, std::optional<qint64>(1));
        QCOMPARE(full.exitCode, std::optional<qint32>(-9));
        QCOMPARE(full.stderrText, std::optional<QString>("killed"));
        QCOMPARE(full.timedOut, std::optional<bool>(true));
        QCOMPARE(full.outputTruncated, std::optional<bool>(false));
        QCOMPARE(full.agentVersion, std::optional<qint64>(4));
        QCOMPARE(full.os, std::optional<QString>("Debian 12"));
        QCOMPARE(full.pythonVersion, std::optional<QString>("3.11.2"));
        QCOMPARE(full.screenshotTool, std::optional<QString>("grim"));
        QCOMPARE(full.sessionUser, std::optional<QString>("ann"));
        QCOMPARE(full.tool, std::optional<QString>("grim"));
        QCOMPARE(full.error, std::optional<QString>("boom"));
        QCOMPARE(full.id, std::optional<QString>("5f0c9a"));

        // Members set to null count as absent, so this decodes to a default Response, the same as
        // "{}".
        const Response nulls = Response::decode(R"({"exitCode":null,"error":null})");
        QCOMPARE(nulls, Response{});
        QCOMPARE(Response::decode("{}"), Response{});
        // Exit codes cover the full qint32 range; the minimum is written as -2147483647 - 1
        // because 2147483648 alone does not fit in an int literal.
        QCOMPARE(Response::decode(R"({"exitCode":2147483647})").exitCode, std::optional<qint32>(2147483647));
        QCOMPARE(Response::decode(R"({"exitCode":-2147483648})").exitCode,
                 std::optional<qint32>(-2147483647 - 1));
    }

    // Each head has the wrong type for a member, a number out of range or fractional, a top level
    // that is not an object, broken or empty JSON, or invalid UTF-8.
    void unreadableResponses_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::newRow("exit code as a string") << QByteArray(R"({"exitCode":"0"})");
        // 2147483648 is one above the largest qint32.
        QTest::newRow("exit code above 32 bits") << QByteArray(R"({"exitCode":2147483648})");
        QTest::newRow("fractional agent version") << QByteArray(R"({"agentVersion":4.5})");
        // A number is not taken as a boolean.
        QTest::newRow("number for a flag") << QByteArray(R"({"timedOut":1})");
        QTest::newRow("number for a text") << QByteArray(R"({"stderr":5})");
        QTest::newRow("number for the request's id") << QByteArray(R"({"id":7})");
        QTest::newRow("array, not an object") << QByteArray("[]");
        QTest::newRow("not JSON") << QByteArray("{\"exitCode\":");
        QTest::newRow("empty head") << QByteArray();
        QTest::newRow("invalid UTF-8") << QByteArray("{\"os\":\"\xff\"}");
    }
    void unreadableResponses()
    {
        QFETCH(QByteArray, head);
        QVERIFY_THROWS_EXCEPTION(Error, Response::decode(head));
    }
};

HALVANE_TEST_MAIN(GuestAgentFrameTest)
#include "tst_guestagentframe.moc"
