/*
 * Checks the path from raw bytes to messages and back. QMPLineBuffer cuts appended bytes into
 * complete lines and caps how long one line may grow. QMPCodec::decode turns each line into either
 * a QMPMessage or a DecodeError, QMPCodec::convert maps parsed JSON values to QMPValue, and
 * QMPCodec::encode turns a command, optional arguments and optional id into one newline-terminated
 * line. Expected results are compared as text from debugText and describe, so a failing row prints
 * both sides readably.
 */
#include "engine/qemu/QMPCodec.h"
#include "engine/qemu/QMPLineBuffer.h"

#include "core/json/JsonParser.h"
#include "support/QmpPrinting.h"
#include "support/OptionalTextMetaType.h"
#include "support/TestSupport.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace halvane;

// These registrations let QTest carry QMPValue and an optional JsonObject as data columns in
// convertsNumbers_data and encodes_data.
Q_DECLARE_METATYPE(halvane::QMPValue)
Q_DECLARE_METATYPE(std::optional<halvane::JsonObject>)

namespace {

using Lines = QList<QByteArray>;

// Builds a Result message to compare with decoded "return" lines; the defaults, no id and an empty
// payload, are what a bare {"return":{}} line gives.
QMPMessage result(std::optional<QString> id, QMPObject payload = {})
{
    return QMPMessage::Result{std::move(id), std::move(payload)};
}

// Builds an ErrorReply from an id, an error class and a description, to compare with decoded
// "error" lines.
QMPMessage errorReply(std::optional<QString> id, QString className, QString message)
{
    return QMPMessage::ErrorReply{std::move(id), std::move(className), std::move(message)};
}

// Gives the text describe() must produce for a failed decode, so failing rows share the expected
// column with succeeding ones.
QString expectedError(QMPCodec::DecodeError error)
{
    return QStringLiteral("error: ") + toString(error);
}

// Lines QEMU 7.2 sent to a client, as captured from qemu-system-aarch64.
const QByteArray qemuGreeting =
    R"({"QMP": {"version": {"qemu": {"micro": 22, "minor": 2, "major": 7}, "package": "Debian 1:7.2+dfsg-7+deb12u18+b3"}, "capabilities": ["oob"]}})";
// A captured event line; its data object is the payload the "QEMU's event" row expects.
const QByteArray qemuShutdown =
    R"({"timestamp": {"seconds": 1797244014, "microseconds": 854365}, "event": "SHUTDOWN", "data": {"guest": true, "reason": "guest-shutdown"}})";
// A captured reply with an id; both the stream-splitting test and the decode table use it.
const QByteArray qemuStatus =
    R"({"return": {"status": "running", "singlestep": false, "running": true}, "id": "halvane-3"})";

} // namespace

// Each slot ending in _data fills the table that the slot of the same name reads with QFETCH.
class QmpCodecTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void splitsLines_data();
    void splitsLines();
    void splitsInputCutAtEveryByte();
    void capsLineLength_data();
    void capsLineLength();
    void decodes_data();
    void decodes();
    void decodesPrefixesAsNotJSON();
    void convertsNumbers_data();
    void convertsNumbers();
    void encodes_data();
    void encodes();
    void encodingRejectsWhatJSONCannotHold();
};

// Each row lists the chunks appended in turn, every line those appends return together, and what
// stays buffered after the last one.
void QmpCodecTest::splitsLines_data()
{
    QTest::addColumn<Lines>("appends");
    QTest::addColumn<Lines>("expectedLines");
    QTest::addColumn<QByteArray>("expectedRest");

    // The third line is split over two appends, so the buffer must keep {"c" until the line feed
    // arrives in the second chunk.
    QTest::newRow("two lines and half a third")
        << Lines{"{\"a\":1}\n{\"b\":2}\n{\"c\"", ":3}\n"} << Lines{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}
        << QByteArray();
    QTest::newRow("no line feed") << Lines{"{\"a\":1}"} << Lines{} << QByteArray("{\"a\":1}");
    // Consecutive line feeds give no empty lines.
    QTest::newRow("empty line dropped") << Lines{"a\n\nb\n"} << Lines{"a", "b"} << QByteArray();
    QTest::newRow("only line feeds") << Lines{"\n\n\n"} << Lines{} << QByteArray();
    // Only the line feed ends a line, so the carriage return stays at the end of each returned
    // line; decode accepts such lines, as the "carriage return at the end" row shows.
    QTest::newRow("carriage return kept") << Lines{"a\r\nb\r\n"} << Lines{"a\r", "b\r"} << QByteArray();
    QTest::newRow("lone carriage return ends nothing") << Lines{"a\rb"} << Lines{} << QByteArray("a\rb");
    // A line feed arriving alone still ends the line held from the earlier append.
    QTest::newRow("line feed in the next append") << Lines{"abc", "\n"} << Lines{"abc"} << QByteArray();
    // An empty append returns nothing and leaves the buffer unchanged.
    QTest::newRow("empty append") << Lines{"", "x"} << Lines{} << QByteArray("x");
}

void QmpCodecTest::splitsLines()
{
    QFETCH(Lines, appends);
    QFETCH(Lines, expectedLines);
    QFETCH(QByteArray, expectedRest);

    QMPLineBuffer buffer;
    Lines lines;
    // Lines are gathered over all appends, since a line is returned by the append that completes
    // it, not by the one that began it.
    for (const QByteArray &bytes : appends)
        lines << buffer.append(bytes);
    QCOMPARE(lines, expectedLines);
    QCOMPARE(buffer.buffer(), expectedRest);
    // No row comes near the default limit, so overflow must never be reported here.
    QVERIFY(!buffer.hasOverflowed());
}

// Splits one stream at every position into two appends and checks that where the cut falls changes
// nothing.
void QmpCodecTest::splitsInputCutAtEveryByte()
{
    // The blank line between status and shutdown is dropped and each carriage return stays on its
    // line, which is why three lines ending in \r are expected.
    const QByteArray stream = qemuGreeting + "\r\n" + qemuStatus + "\r\n\n" + qemuShutdown + "\r\n";
    const Lines expected{qemuGreeting + "\r", qemuStatus + "\r", qemuShutdown + "\r"};
    // The cut runs from 0 to stream.size() inclusive, so an empty first chunk and an empty second
    // chunk are both tried.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        QMPLineBuffer buffer;
        Lines lines = buffer.append(stream.left(cut));
        lines << buffer.append(stream.mid(cut));
        QCOMPARE(lines, expected);
        // After the final line feed nothing may stay buffered.
        QVERIFY(buffer.buffer().isEmpty());
    }
    // And one byte at a time, every line decoding as it completes.
    QMPLineBuffer buffer;
    QList<QMPMessage::Kind> kinds;
    for (const char byte : stream) {
        for (const QByteArray &line : buffer.append(QByteArray(1, byte))) {
            const auto decoded = QMPCodec::decode(line);
            QVERIFY2(std::holds_alternative<QMPMessage>(decoded), qPrintable(describe(decoded)));
            // The kinds must come out in stream order, one per completed line: greeting, result,
            // event.
            kinds << std::get<QMPMessage>(decoded).kind();
        }
    }
    QCOMPARE(kinds, (QList<QMPMessage::Kind>{QMPMessage::Kind::greeting, QMPMessage::Kind::result,
                                             QMPMessage::Kind::event}));
}

// The overflowed column is what hasOverflowed must report after all appends.
void QmpCodecTest::capsLineLength_data()
{
    QTest::addColumn<Lines>("appends");
    QTest::addColumn<Lines>("expectedLines");
    QTest::addColumn<bool>("overflowed");

    // The limit is 8 bytes in these rows.
    QTest::newRow("line of exactly the limit") << Lines{"12345678\n"} << Lines{"12345678"} << false;
    // An unfinished line of exactly 8 bytes is still within the limit; only more than 8 buffered
    // bytes trip it.
    QTest::newRow("unfinished line of the limit") << Lines{"12345678"} << Lines{} << false;
    // Nine bytes before the line feed overflow even though the line is complete, and that line is
    // not returned.
    QTest::newRow("complete line one over") << Lines{"123456789\n"} << Lines{} << true;
    // The held line grows over three appends, 4 + 4 + 1 bytes, and trips the cap only on the ninth
    // byte.
    QTest::newRow("unfinished line grows past the limit")
        << Lines{"1234", "5678", "9"} << Lines{} << true;
    // Lines completed before the long one come back from the same append.
    QTest::newRow("lines before the long one are kept")
        << Lines{"ab\ncd\n123456789"} << Lines{"ab", "cd"} << true;
    // Once overflowed, the buffer returns nothing more, not even short complete lines that follow.
    QTest::newRow("nothing after overflowing")
        << Lines{"123456789", "\nab\n"} << Lines{} << true;
    // Nine one-byte lines come to more than 8 bytes in all, showing that the cap applies to each
    // line, not to the whole input.
    QTest::newRow("many short lines") << Lines{"a\nb\nc\nd\ne\nf\ng\nh\ni\n"}
                                      << Lines{"a", "b", "c", "d", "e", "f", "g", "h", "i"} << false;
}

void QmpCodecTest::capsLineLength()
{
    QFETCH(Lines, appends);
    QFETCH(Lines, expectedLines);
    QFETCH(bool, overflowed);

    // The constructor argument sets the per-line limit for these rows.
    QMPLineBuffer buffer(8);
    Lines lines;
    for (const QByteArray &bytes : appends)
        lines << buffer.append(bytes);
    QCOMPARE(lines, expectedLines);
    QCOMPARE(buffer.hasOverflowed(), overflowed);
    // An overflowed buffer must also have dropped what it held.
    if (overflowed)
        QVERIFY(buffer.buffer().isEmpty());
}

// Each row pairs a line with the text describe() must give for its decode: the debugText of the
// expected message, or "error: " and the error's name.
void QmpCodecTest::decodes_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("expected");

    const auto row = [](const char *name, const QByteArray &line, const QMPMessage &message) {
        QTest::newRow(name) << line << message.debugText();
    };
    const auto fails = [](const char *name, const QByteArray &line, QMPCodec::DecodeError error) {
        QTest::newRow(name) << line << expectedError(error);
    };

    // The version is joined as major.minor.micro, here 7, 2 and 22.
    row("QEMU's greeting", qemuGreeting, QMPMessage::Greeting{QStringLiteral("7.2.22")});
    // A missing micro counts as 0, so major 9 and minor 2 give "9.2.0".
    row("greeting without micro", R"({"QMP":{"version":{"qemu":{"major":9,"minor":2}}}})",
        QMPMessage::Greeting{QStringLiteral("9.2.0")});
    // Without a version object, or when qemu is not an object, the version falls back to
    // "unknown".
    row("greeting without version", R"({"QMP":{"capabilities":[]}})",
        QMPMessage::Greeting{QStringLiteral("unknown")});
    row("greeting whose qemu is no object", R"({"QMP":{"version":{"qemu":7}}})",
        QMPMessage::Greeting{QStringLiteral("unknown")});
    row("empty return", R"({"return":{}})", result(std::nullopt));
    row("return with id", qemuStatus,
        result(QStringLiteral("halvane-3"),
               {{QStringLiteral("status"), QMPValue::string(QStringLiteral("running"))},
                {QStringLiteral("singlestep"), QMPValue::boolean(false)},
                {QStringLiteral("running"), QMPValue::boolean(true)}}));
    // An array return is wrapped under the key "_items", so the payload stays an object.
    row("array return under _items", R"({"return":[1,2],"id":"x"})",
        result(QStringLiteral("x"),
               {{QStringLiteral("_items"),
                 QMPValue::array({QMPValue::integer(1), QMPValue::integer(2)})}}));
    // A string return has no place in an object payload and is dropped, leaving the payload empty.
    row("string return gives an empty payload", R"({"return":"virt-7.2-machine"})",
        result(std::nullopt));
    // A null return also gives an empty payload, but the id is kept.
    row("null return", R"({"return":null,"id":"a"})", result(QStringLiteral("a")));
    // Only a string id is kept; a numeric or object id decodes as no id.
    row("numeric id is no id", R"({"return":{},"id":2})", result(std::nullopt));
    row("object id is no id", R"({"return":{},"id":{"a":1}})", result(std::nullopt));
    // The carriage return that QMPLineBuffer leaves at a line's end must not stop the decode.
    row("carriage return at the end", R"({"return":{},"id":"a"})"
                                      "\r",
        result(QStringLiteral("a")));
    row("error", R"({"error":{"class":"CommandNotFound","desc":"The command x has not been found"},"id":"halvane-2"})",
        errorReply(QStringLiteral("halvane-2"), QStringLiteral("CommandNotFound"),
                   QStringLiteral("The command x has not been found")));
    // A missing class and desc fall back to "GenericError" and "Unknown QMP error"; members of the
    // wrong type do the same in the next row.
    row("error holding an empty object", R"({"error":{}})",
        errorReply(std::nullopt, QStringLiteral("GenericError"), QStringLiteral("Unknown QMP error")));
    row("error with mistyped members", R"({"error":{"class":1,"desc":false},"id":"b"})",
        errorReply(QStringLiteral("b"), QStringLiteral("GenericError"),
                   QStringLiteral("Unknown QMP error")));
    // When error and return both appear, the error is decoded; its missing class still falls back
    // to GenericError.
    row("error wins over return", R"({"return":{},"error":{"desc":"no"},"id":"c"})",
        errorReply(QStringLiteral("c"), QStringLiteral("GenericError"), QStringLiteral("no")));
    row("QEMU's event", qemuShutdown,
        QMPMessage::event(QStringLiteral("SHUTDOWN"),
                          {{QStringLiteral("guest"), QMPValue::boolean(true)},
                           {QStringLiteral("reason"), QMPValue::string(QStringLiteral("guest-shutdown"))}}));
    // An event's id is ignored, and without data the event gets an empty data object.
    row("event without data", R"({"event":"STOP","id":"ignored"})",
        QMPMessage::event(QStringLiteral("STOP")));
    // Data that is not an object is treated as absent.
    row("event whose data is no object", R"({"event":"STOP","data":[1]})",
        QMPMessage::event(QStringLiteral("STOP")));
    // A name that is not a string makes no event, so decoding falls through to the return member.
    row("event name no string, with return", R"({"event":1,"return":{"a":"b"}})",
        result(std::nullopt, {{QStringLiteral("a"), QMPValue::string(QStringLiteral("b"))}}));
    // Nested objects and arrays convert member by member: null becomes QMPValue::null and -3 an
    // integer.
    row("nested values", R"({"return":{"o":{"n":null,"a":[true,"s",{"x":-3}]}}})",
        result(std::nullopt,
               {{QStringLiteral("o"),
                 QMPValue::object(
                     {{QStringLiteral("n"), QMPValue::null()},
                      {QStringLiteral("a"),
                       QMPValue::array({QMPValue::boolean(true), QMPValue::string(QStringLiteral("s")),
                                        QMPValue::object({{QStringLiteral("x"), QMPValue::integer(-3)}})})}})}}));
    // Likewise a QMP member that is not an object makes no greeting, and the return member is used
    // instead.
    row("QMP that is no object falls through to return", R"({"QMP":1,"return":{}})",
        result(std::nullopt));
    // Only a complete JSON object at the top level counts: arrays, bare numbers, text, an empty
    // line, trailing data and invalid UTF-8 all give notJSON.
    fails("array at the top", "[1,2]", QMPCodec::DecodeError::notJSON);
    fails("number at the top", "42", QMPCodec::DecodeError::notJSON);
    fails("not JSON", "hello", QMPCodec::DecodeError::notJSON);
    fails("empty", "", QMPCodec::DecodeError::notJSON);
    fails("trailing data", R"({"return":{}} x)", QMPCodec::DecodeError::notJSON);
    fails("invalid UTF-8", "{\"event\":\"\xff\"}", QMPCodec::DecodeError::notJSON);
    // Valid objects with none of the recognised members, or with an error that is not an object,
    // give unrecognizedShape instead.
    fails("none of the keys", R"({"foo":1})", QMPCodec::DecodeError::unrecognizedShape);
    fails("empty object", "{}", QMPCodec::DecodeError::unrecognizedShape);
    fails("error that is no object", R"({"error":"bad"})", QMPCodec::DecodeError::unrecognizedShape);
}

void QmpCodecTest::decodes()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, expected);
    QCOMPARE(describe(QMPCodec::decode(line)), expected);
}

// Every strict prefix of the three captured lines must fail as notJSON, never as a partial message
// or unrecognizedShape; the cut stays below line.size(), so the whole line is not tried.
void QmpCodecTest::decodesPrefixesAsNotJSON()
{
    for (const QByteArray &line : {qemuGreeting, qemuStatus, qemuShutdown}) {
        for (qsizetype cut = 0; cut < line.size(); ++cut) {
            const auto decoded = QMPCodec::decode(line.left(cut));
            QVERIFY2(std::holds_alternative<QMPCodec::DecodeError>(decoded)
                         && std::get<QMPCodec::DecodeError>(decoded) == QMPCodec::DecodeError::notJSON,
                     qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(describe(decoded))));
        }
    }
}

// Each row pairs JSON text with the QMPValue that convert must give once parseJson has parsed it.
void QmpCodecTest::convertsNumbers_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QMPValue>("expected");

    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();
    // Non-integral numbers truncate toward zero: 2.7 gives 2, and -2.7 gives -2, not -3.
    QTest::newRow("2.7 truncates") << QByteArray("2.7") << QMPValue::integer(2);
    QTest::newRow("-2.7 truncates toward zero") << QByteArray("-2.7") << QMPValue::integer(-2);
    QTest::newRow("1 stays") << QByteArray("1") << QMPValue::integer(1);
    // 1e3 has an integral value and gives 1000.
    QTest::newRow("exponent") << QByteArray("1e3") << QMPValue::integer(1000);
    QTest::newRow("true") << QByteArray("true") << QMPValue::boolean(true);
    QTest::newRow("false") << QByteArray("false") << QMPValue::boolean(false);
    QTest::newRow("null") << QByteArray("null") << QMPValue::null();
    QTest::newRow("largest signed") << QByteArray("9223372036854775807") << QMPValue::integer(max);
    QTest::newRow("smallest signed") << QByteArray("-9223372036854775808") << QMPValue::integer(min);
    // Values outside the qint64 range saturate: 2^64 - 1 and 1e300 give the largest qint64, and
    // -1e300 the smallest.
    QTest::newRow("above signed saturates") << QByteArray("18446744073709551615") << QMPValue::integer(max);
    QTest::newRow("huge double saturates") << QByteArray("1e300") << QMPValue::integer(max);
    QTest::newRow("huge negative saturates") << QByteArray("-1e300") << QMPValue::integer(min);
    // A JSON string stays a string, even when it holds digits.
    QTest::newRow("string") << QByteArray("\"2\"") << QMPValue::string(QStringLiteral("2"));
}

void QmpCodecTest::convertsNumbers()
{
    QFETCH(QByteArray, json);
    QFETCH(QMPValue, expected);
    QCOMPARE(QMPCodec::convert(parseJson(json)), expected);
}

// Each row gives a command, optional arguments, an optional id, and JSON that means the same as
// the encoded line must.
void QmpCodecTest::encodes_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<std::optional<JsonObject>>("arguments");
    QTest::addColumn<std::optional<QString>>("id");
    QTest::addColumn<QByteArray>("expectedJson");

    // An empty arguments object is left out, just as if no arguments were given.
    QTest::newRow("empty arguments, no id")
        << QStringLiteral("stop") << std::optional<JsonObject>(JsonObject{})
        << std::optional<QString>() << QByteArray(R"({"execute":"stop"})");
    // Without arguments, the id still appears beside execute.
    QTest::newRow("no arguments, id") << QStringLiteral("cont") << std::optional<JsonObject>()
                                      << std::optional<QString>(QStringLiteral("halvane-2"))
                                      << QByteArray(R"({"execute":"cont","id":"halvane-2"})");
    // A value with a space, slashes and escaped quotes, an array mixing an integer, a double, a
    // bool and null, and a nested 2^40 integer must all survive encoding.
    QTest::newRow("nested arguments")
        << QStringLiteral("migrate")
        << std::optional<JsonObject>(JsonObject{
               {QStringLiteral("uri"), "file:/tmp/a b/\"x\""},
               {QStringLiteral("n"), JsonArray{1, 2.5, true, JsonValue()}},
               {QStringLiteral("o"), JsonObject{{QStringLiteral("k"), qint64(1) << 40}}}})
        << std::optional<QString>(QStringLiteral("halvane-9"))
        << QByteArray(R"({"execute":"migrate","id":"halvane-9","arguments":{"uri":"file:/tmp/a b/\"x\"","n":[1,2.5,true,null],"o":{"k":1099511627776}}})");
}

void QmpCodecTest::encodes()
{
    QFETCH(QString, command);
    QFETCH(std::optional<JsonObject>, arguments);
    QFETCH(std::optional<QString>, id);
    QFETCH(QByteArray, expectedJson);

    const QByteArray line = QMPCodec::encode(command, arguments, id);
    // Exactly one line feed, at the end, since the reader splits its input on line feeds.
    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    // The output must be compact, with no space after colons or commas; no row has such text
    // inside a string value.
    QVERIFY(!line.contains(": ") && !line.contains(", "));
    // Member order is free; what the line means is fixed.
    QCOMPARE(parseJson(line.chopped(1)), parseJson(expectedJson));
}

void QmpCodecTest::encodingRejectsWhatJSONCannotHold()
{
    // NaN has no JSON form, so encode must throw std::invalid_argument instead of producing a
    // line.
    const JsonObject arguments{{QStringLiteral("x"), std::nan("")}};
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             QMPCodec::encode(QStringLiteral("a"), arguments, std::nullopt));
}

HALVANE_TEST_MAIN(QmpCodecTest)
#include "tst_qmpcodec.moc"
