/*
 * Checks the D-Bus wire codec in both directions: messages the codec encodes are read back by a
 * GLib helper process, and messages GLib writes from GVariant text are decoded here and compared
 * value for value. The shared table `typeRows` pairs each body with the text and signature GLib
 * prints for it, so one table serves both directions. Further cases run without GLib: the
 * signature parser's limits, value readers fed malformed bytes, damaged whole messages, every
 * truncated prefix, header size limits in `completeLength`, and how `decode` asks its descriptor
 * source. Tests that need GLib skip when `test::glibPython()` finds no interpreter with
 * python3-gi.
 */
#include "engine/qemu/dbus/DBusMessage.h"
#include "engine/qemu/dbus/DBusReader.h"
#include "engine/qemu/dbus/DBusWireError.h"
#include "engine/qemu/dbus/DBusWriter.h"

#include "support/GlibDBusPeer.h"
#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QtEndian>

#include <optional>

using namespace halvane;

Q_DECLARE_METATYPE(std::vector<halvane::DBusValue>)

namespace {

using DBusWireV = DBusValue;
using T = DBusType;
using TK = DBusType::Kind;

T basic(TK kind)
{
    return T::basic(kind);
}

// Wraps an int32 1 in `depth` variants, so nestedVariants(2) is variant(variant(int32 1)); depth 0
// returns the bare int32.
DBusWireV nestedVariants(int depth)
{
    DBusWireV value = DBusWireV::int32(1);
    for (int i = 0; i < depth; ++i)
        value = DBusWireV::variant(value);
    return value;
}

// GLib's text for a one-value body built by nestedVariants(depth), e.g. depth 2 gives "(<<1>>,)".
QByteArray nestedVariantText(int depth)
{
    return "(" + QByteArray(depth, '<') + "1" + QByteArray(depth, '>') + ",)";
}

// Body values and the same body as GLib prints it (GVariant text with type annotations).
struct TypeRow
{
    // Row label, also used as the failure message in QVERIFY2.
    const char *name;
    std::vector<DBusWireV> body;
    QByteArray glibText;
    // The body signature both sides must report, one code per top-level value.
    QByteArray signature;
};

std::vector<TypeRow> typeRows()
{
    const T structII = T::structure({basic(TK::int32), basic(TK::int32)});
    const T dictSV = T::dictEntry(basic(TK::string), basic(TK::variant));
    // Each row must keep body, glibText and signature in step, since both GLib tests and
    // bodySignature are checked against all three.
    return {
        {"every basic type",
         {DBusWireV::byte(1), DBusWireV::boolean(true), DBusWireV::int16(-2), DBusWireV::uint16(65535), DBusWireV::int32(-5),
          DBusWireV::uint32(4000000000u), DBusWireV::int64(-9000000000LL), DBusWireV::uint64(18446744073709551615ULL),
          DBusWireV::doubleValue(1.5), DBusWireV::string(QStringLiteral("h\u00e9llo")),
          DBusWireV::objectPath(QStringLiteral("/a/b")), DBusWireV::signature(QStringLiteral("a{sv}")),
          DBusWireV::unixFD(0)},
         "(byte 0x01, true, int16 -2, uint16 65535, -5, uint32 4000000000, int64 -9000000000, "
         "uint64 18446744073709551615, 1.5, 'h\xc3\xa9llo', objectpath '/a/b', signature 'a{sv}', "
         "handle 0)",
         "ybnqiuxtdsogh"},
        {"extremes",
         {DBusWireV::boolean(false), DBusWireV::int16(-32768), DBusWireV::int32(-2147483647 - 1),
          DBusWireV::int64(-9223372036854775807LL - 1), DBusWireV::doubleValue(-0.25), DBusWireV::string(QString())},
         "(false, int16 -32768, -2147483648, int64 -9223372036854775808, -0.25, '')",
         "bnixds"},
        {"ay as bytes", {DBusWireV::bytes(QByteArray("abc", 3))}, "([byte 0x61, 0x62, 0x63],)", "ay"},
        {"empty arrays with their padding",
         {DBusWireV::byte(7), DBusWireV::bytes({}), DBusWireV::byte(8), DBusWireV::array(structII, {}), DBusWireV::byte(9),
          DBusWireV::array(basic(TK::int64), {})},
         "(byte 0x07, @ay [], byte 0x08, @a(ii) [], byte 0x09, @ax [])", "yayya(ii)yax"},
        {"dict entries",
         {DBusWireV::array(dictSV, {DBusWireV::dictEntry(DBusWireV::string(QStringLiteral("k")), DBusWireV::variant(DBusWireV::int32(1))),
                            DBusWireV::dictEntry(DBusWireV::string(QStringLiteral("s")),
                                         DBusWireV::variant(DBusWireV::string(QStringLiteral("x"))))})},
         "({'k': <1>, 's': <'x'>},)", "a{sv}"},
        {"nested containers",
         {DBusWireV::byte(1),
          DBusWireV::structure({DBusWireV::int32(1),
                        DBusWireV::structure({DBusWireV::string(QStringLiteral("s")), DBusWireV::doubleValue(2.0)}),
                        DBusWireV::bytes(QByteArray("\x00\xff", 2))}),
          DBusWireV::array(T::array(basic(TK::uint16)),
                   {DBusWireV::array(basic(TK::uint16), {DBusWireV::uint16(1), DBusWireV::uint16(2)}),
                    DBusWireV::array(basic(TK::uint16), {})}),
          DBusWireV::array(structII, {DBusWireV::structure({DBusWireV::int32(3), DBusWireV::int32(4)})})},
         "(byte 0x01, (1, ('s', 2.0), [byte 0x00, 0xff]), [[uint16 1, 2], []], [(3, 4)])",
         "y(i(sd)ay)aaqa(ii)"},
        {"variant of variant", {DBusWireV::variant(DBusWireV::variant(DBusWireV::uint32(1)))}, "(<<uint32 1>>,)", "v"},
        {"64 nested variants", {nestedVariants(64)}, nestedVariantText(64), "v"},
    };
}

// Every message the tests build has serial 7 and these path, interface and member values, which
// the GLib tests then expect back.
DBusMessage callWith(std::vector<DBusWireV> body)
{
    DBusMessage message;
    message.kind = DBusMessage::Kind::methodCall;
    message.serial = 7;
    message.path = QStringLiteral("/org/halvane/Test");
    message.interface = QStringLiteral("org.halvane.Test");
    message.member = QStringLiteral("Echo");
    message.body = std::move(body);
    return message;
}

// The descriptor source throws std::runtime_error unless the message announces exactly
// `fds.size()` descriptors; that is not a DBusWireError, so decodeError lets it escape and the
// test fails instead of reporting a wire error.
DBusMessage decodeAll(const QByteArray &data, QList<int> fds = {})
{
    return DBusMessage::decode(data, [fds](quint32 count) {
        if (quint32(fds.size()) != count)
            throw std::runtime_error("descriptor count");
        return fds;
    });
}

// Returns the kind of the DBusWireError that decoding raised, or nullopt when decoding succeeded.
std::optional<DBusWireError::Kind> decodeError(const QByteArray &data)
{
    try {
        (void)decodeAll(data);
    } catch (const DBusWireError &error) {
        return error.kind();
    }
    return std::nullopt;
}

// Overwrites four bytes at `at` in little-endian order; the caller must keep `at + 4` within
// `data`.
void setUInt32(QByteArray &data, qsizetype at, quint32 value)
{
    qToLittleEndian(value, data.data() + at);
}

// A method call with the member field given as a uint32 5 and the path "/", laid out by
// hand from the message format.
const QByteArray memberAsNumber = QByteArray::fromHex("6c010001" "00000000" "01000000" "12000000"
                                                      "03017500" "05000000"
                                                      "01016f00" "01000000" "2f00" "000000000000");

} // namespace

class DBusWireTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void glibReadsWhatWeWrite();
    void weReadWhatGlibWrites();
    void nestedVariantLimit();
    void headerFields();
    void emptyArrayPadding();
    void byteArraysReadAsBytes();
    void parsesSignatures_data();
    void parsesSignatures();
    void rejectsMalformedValues_data();
    void rejectsMalformedValues();
    void rejectsMalformedMessages();
    void truncationAtEveryOffset();
    void framingLimits_data();
    void framingLimits();
    void descriptorsAreTakenOnce();
};

// Each row is encoded and sent hex-encoded to the oracle in "read" mode, which answers with one
// JSON object per message, holding a "failed" key when GLib refused it.
void DBusWireTest::glibReadsWhatWeWrite()
{
    if (test::glibPython().isEmpty())
        QSKIP("python3-gi is not installed");
    const auto rows = typeRows();
    QList<QByteArray> blobs;
    for (const TypeRow &row : rows)
        blobs << callWith(row.body).encode().toHex();
    const QList<QByteArray> answers = test::runGlibOracle(QStringLiteral("read"), blobs);
    // Answers come back in the order the blobs were sent, so index i pairs with rows[i].
    QCOMPARE(answers.size(), qsizetype(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        const QJsonObject answer = QJsonDocument::fromJson(answers[qsizetype(i)]).object();
        QVERIFY2(!answer.contains(QStringLiteral("failed")), rows[i].name);
        QCOMPARE(answer.value(QStringLiteral("body")).toString().toUtf8(), rows[i].glibText);
        QCOMPARE(answer.value(QStringLiteral("signature")).toString().toUtf8(),
                 rows[i].signature);
        QCOMPARE(answer.value(QStringLiteral("serial")).toInt(), 7);
        QCOMPARE(answer.value(QStringLiteral("member")).toString(), QStringLiteral("Echo"));
        QCOMPARE(answer.value(QStringLiteral("path")).toString(), QStringLiteral("/org/halvane/Test"));
        QCOMPARE(callWith(rows[i].body).bodySignature(), rows[i].signature);
    }
}

// In "write" mode the oracle builds a message from each row's GVariant text, so this direction
// exercises the decoder on bytes it did not produce.
void DBusWireTest::weReadWhatGlibWrites()
{
    if (test::glibPython().isEmpty())
        QSKIP("python3-gi is not installed");
    const auto rows = typeRows();
    QList<QByteArray> texts;
    for (const TypeRow &row : rows)
        texts << row.glibText;
    const QList<QByteArray> blobs = test::runGlibOracle(QStringLiteral("write"), texts);
    QCOMPARE(blobs.size(), qsizetype(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        const QByteArray data = QByteArray::fromHex(blobs[qsizetype(i)]);
        // completeLength must report the whole blob as one message, neither waiting for more nor
        // stopping short.
        QCOMPARE(DBusMessage::completeLength(data), std::optional<qsizetype>(data.size()));
        const DBusMessage message = decodeAll(data);
        // Body equality also covers the value kinds, e.g. "ay" must decode as bytes, not as an
        // array of byte values.
        QVERIFY2(message.body == rows[i].body, rows[i].name);
        QCOMPARE(message.serial, 7u);
        QCOMPARE(message.kind, DBusMessage::Kind::methodCall);
        QCOMPARE(message.path, std::optional<QString>(QStringLiteral("/org/halvane/Test")));
        QCOMPARE(message.interface, std::optional<QString>(QStringLiteral("org.halvane.Test")));
        QCOMPARE(message.member, std::optional<QString>(QStringLiteral("Echo")));
        // GLib orders the header fields its own way; the lengths agree.
        QCOMPARE(message.encode().size(), data.size());
    }
}

// The limit sits between 64 levels, which both this codec and GLib accept, and 65, which both
// refuse; the test checks it from both sides of the wire.
void DBusWireTest::nestedVariantLimit()
{
    // 65 levels: GLib writes them but refuses to read them, as we do.
    const QByteArray ours = callWith({nestedVariants(65)}).encode();
    // The encoder writes 65 levels without complaint; only decoding enforces the limit.
    QCOMPARE(decodeError(ours), std::optional(DBusWireError::Kind::nestingTooDeep));
    QVERIFY(decodeAll(callWith({nestedVariants(64)}).encode()).body.size() == 1);
    if (test::glibPython().isEmpty())
        QSKIP("python3-gi is not installed");
    const auto answers = test::runGlibOracle(QStringLiteral("read"), {ours.toHex()});
    QCOMPARE(answers.size(), 1);
    QCOMPARE(QJsonDocument::fromJson(answers[0]).object().value(QStringLiteral("failed")).toString(),
             QStringLiteral("Value nested too deeply"));
    // Checks the same limit on bytes GLib wrote, so the rule does not depend on this encoder's
    // layout.
    const auto blobs = test::runGlibOracle(QStringLiteral("write"), {nestedVariantText(65)});
    QCOMPARE(blobs.size(), 1);
    QCOMPARE(decodeError(QByteArray::fromHex(blobs[0])),
             std::optional(DBusWireError::Kind::nestingTooDeep));
}

void DBusWireTest::headerFields()
{
    if (test::glibPython().isEmpty())
        QSKIP("python3-gi is not installed");
    // An error message filling every optional header field, with the largest serial, to check each
    // field survives both GLib and a round trip.
    DBusMessage reply;
    reply.kind = DBusMessage::Kind::error;
    reply.flags = DBusMessage::noReplyExpected;
    reply.serial = 0xFFFFFFFFu;
    reply.errorName = QStringLiteral("org.halvane.Error.Failed");
    reply.replySerial = 42;
    reply.destination = QStringLiteral(":1.7");
    reply.sender = QStringLiteral(":1.8");
    DBusMessage withDescriptors = callWith({});
    withDescriptors.fds = {10, 11};
    const auto answers = test::runGlibOracle(QStringLiteral("read"),
                                             {reply.encode().toHex(), withDescriptors.encode().toHex()});
    QCOMPARE(answers.size(), 2);
    const QJsonObject first = QJsonDocument::fromJson(answers[0]).object();
    // Message type 3 is the standard D-Bus code for an error, and flags 1 is the noReplyExpected
    // bit set above.
    QCOMPARE(first.value(QStringLiteral("type")).toInt(), 3);
    QCOMPARE(first.value(QStringLiteral("flags")).toInt(), 1);
    // Read as a double because 4294967295 does not fit in the int that toInt returns.
    QCOMPARE(first.value(QStringLiteral("serial")).toDouble(), 4294967295.0);
    QCOMPARE(first.value(QStringLiteral("error")).toString(), QStringLiteral("org.halvane.Error.Failed"));
    QCOMPARE(first.value(QStringLiteral("replySerial")).toInt(), 42);
    // An empty body: no SIGNATURE field, no body bytes.
    QCOMPARE(first.value(QStringLiteral("signature")).toString(), QString());
    QVERIFY(first.value(QStringLiteral("body")).isNull());
    const QByteArray bytes = reply.encode();
    // The body length word sits at offset 4 of the fixed header, so an empty body must leave it
    // zero.
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 4), 0u);
    QVERIFY(!bytes.contains(QByteArray("\x08\x01g\x00", 4)));
    // Descriptors with an empty body still announce their number.
    const QJsonObject second = QJsonDocument::fromJson(answers[1]).object();
    QVERIFY2(!second.contains(QStringLiteral("failed")), answers[1].constData());
    // Decoded descriptors are those the source returns, not the 10 and 11 set before encoding, so
    // only the count travels in the message.
    const DBusMessage decoded = decodeAll(withDescriptors.encode(), {3, 4});
    QCOMPARE(decoded.fds, QList<int>({3, 4}));
    const DBusMessage back = decodeAll(bytes);
    QCOMPARE(back.errorName, reply.errorName);
    QCOMPARE(back.replySerial, reply.replySerial);
    QCOMPARE(back.destination, reply.destination);
    QCOMPARE(back.sender, reply.sender);
    QCOMPARE(back.flags, quint8(1));
    QCOMPARE(back.serial, 0xFFFFFFFFu);
}

// Even an empty array is followed by padding up to its element's alignment, so a struct array,
// which aligns to eight, writes its zero length and then pads to eight bytes.
void DBusWireTest::emptyArrayPadding()
{
    DBusWriter writer;
    writer.write(DBusWireV::array(T::structure({basic(TK::int32)}), {}));
    QCOMPARE(writer.data().toHex(), QByteArray("0000000000000000"));
    DBusWriter afterByte;
    afterByte.write(DBusWireV::byte(0xAA));
    // After one byte, the length word is aligned to four and the int64 element to eight, which
    // puts padding both before the length and after it.
    afterByte.write(DBusWireV::array(basic(TK::int64), {DBusWireV::int64(1)}));
    QCOMPARE(afterByte.data().toHex(),
             QByteArray("aa000000" "08000000" "0100000000000000"));
}

void DBusWireTest::byteArraysReadAsBytes()
{
    DBusWriter writer;
    writer.write(DBusWireV::array(basic(TK::byte), {DBusWireV::byte(1), DBusWireV::byte(2)}));
    QCOMPARE(writer.data().toHex(), QByteArray("020000000102"));
    // Reading "ay" yields DBusValue::bytes, not an array of byte values, even though it was
    // written as an array of bytes.
    DBusReader reader(writer.data());
    QVERIFY(reader.read(T::array(basic(TK::byte))) == DBusWireV::bytes(QByteArray("\x01\x02", 2)));
}

void DBusWireTest::parsesSignatures_data()
{
    QTest::addColumn<QByteArray>("signature");
    // Row counts give how many top-level types the signature holds.
    QTest::addColumn<int>("count"); // -1: badSignature
    QTest::newRow("a{sv}") << QByteArray("a{sv}") << 1;
    // This parser accepts a dict entry outside an array at top level.
    QTest::newRow("dict entry at top level") << QByteArray("{sv}") << 1;
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("ii") << QByteArray("ii") << 2;
    QTest::newRow("empty structure") << QByteArray("()") << -1;
    QTest::newRow("unclosed structure") << QByteArray("(i") << -1;
    QTest::newRow("lone a") << QByteArray("a") << -1;
    QTest::newRow("dict entry of three") << QByteArray("{sss}") << -1;
    QTest::newRow("dict entry of one") << QByteArray("{s}") << -1;
    QTest::newRow("unknown code") << QByteArray("iz") << -1;
    // Depth limits: 32 nested arrays or structures are accepted and 33 are refused.
    QTest::newRow("32 arrays") << QByteArray(32, 'a') + 'i' << 1;
    QTest::newRow("33 arrays") << QByteArray(33, 'a') + 'i' << -1;
    QTest::newRow("32 structures") << QByteArray(32, '(') + 'i' + QByteArray(32, ')') << 1;
    QTest::newRow("33 structures") << QByteArray(33, '(') + 'i' + QByteArray(33, ')') << -1;
    QTest::newRow("32 dict entries")
        << QByteArray(32, '{') + 's' + QByteArray("i}") + QByteArray(31, '}') << -1;
    // Very long unbalanced signatures must end in badSignature rather than deep recursion or a
    // crash.
    QTest::newRow("64 KiB of arrays") << QByteArray(65536, 'a') << -1;
    QTest::newRow("64 KiB of structures") << QByteArray(65536, '(') << -1;
}

void DBusWireTest::parsesSignatures()
{
    QFETCH(QByteArray, signature);
    QFETCH(int, count);
    try {
        // On success each parsed type must print back its own part of the signature, so joining
        // them reproduces the input exactly.
        const auto types = T::parse(signature);
        QCOMPARE(int(types.size()), count);
        QByteArray joined;
        for (const T &type : types)
            joined += type.signature();
        QCOMPARE(joined, signature);
    } catch (const DBusWireError &error) {
        // Any throw here must be badSignature, and only for rows that expect a refusal.
        QCOMPARE(int(error.kind()), int(DBusWireError::Kind::badSignature));
        QCOMPARE(count, -1);
    }
}

void DBusWireTest::rejectsMalformedValues_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<int>("error");
    using K = DBusWireError::Kind;
    // Each row feeds raw body bytes for one signature straight to DBusReader, without a message
    // header around them.
    QTest::newRow("boolean 2") << QByteArray::fromHex("02000000") << QByteArray("b") << int(K::valueDoesNotMatchType);
    QTest::newRow("string without terminator") << QByteArray::fromHex("0200000061627a") << QByteArray("s") << int(K::invalidString);
    QTest::newRow("string cut before terminator") << QByteArray::fromHex("020000006162") << QByteArray("s") << int(K::truncated);
    QTest::newRow("string length past end") << QByteArray::fromHex("ffffffff6100") << QByteArray("s") << int(K::truncated);
    QTest::newRow("invalid UTF-8") << QByteArray::fromHex("0200000061ff00") << QByteArray("s") << int(K::invalidString);
    QTest::newRow("overlong UTF-8") << QByteArray::fromHex("02000000c0af00") << QByteArray("o") << int(K::invalidString);
    QTest::newRow("UTF-16 surrogate") << QByteArray::fromHex("03eda08000") << QByteArray("g") << int(K::invalidString);
    QTest::newRow("variant of two types") << QByteArray::fromHex("026969000100000002000000") << QByteArray("v") << int(K::badSignature);
    QTest::newRow("variant of bad signature") << QByteArray::fromHex("01280000") << QByteArray("v") << int(K::badSignature);
    QTest::newRow("array past end") << QByteArray::fromHex("0800000001000000") << QByteArray("ai") << int(K::truncated);
    QTest::newRow("array ends inside element") << QByteArray::fromHex("060000000100000002000000") << QByteArray("ai") << int(K::truncated);
    QTest::newRow("padding past end") << QByteArray::fromHex("01") << QByteArray("yx") << int(K::truncated);
}

void DBusWireTest::rejectsMalformedValues()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, signature);
    QFETCH(int, error);
    // Signatures here are all valid, so parse is expected not to throw; only reading the bytes
    // should fail.
    const auto types = T::parse(signature);
    std::optional<DBusWireError::Kind> failure;
    try {
        DBusReader reader(bytes);
        for (const T &type : types)
            (void)reader.read(type);
    } catch (const DBusWireError &caught) {
        failure = caught.kind();
    }
    // A row whose bytes read cleanly leaves failure empty and fails this comparison, so each row
    // must raise exactly its error.
    QCOMPARE(failure, std::optional(DBusWireError::Kind(error)));
}

void DBusWireTest::rejectsMalformedMessages()
{
    using K = DBusWireError::Kind;
    // The body ends with the string "abc" and its terminator, so the last bytes of `good` are that
    // string's characters and its NUL.
    const QByteArray good = callWith({DBusWireV::boolean(true), DBusWireV::string(QStringLiteral("abc"))}).encode();
    QVERIFY(!decodeError(good));

    QByteArray badBoolean = callWith({DBusWireV::boolean(true)}).encode();
    // A body made of one boolean ends with that boolean's four bytes, so this sets it to 2.
    setUInt32(badBoolean, badBoolean.size() - 4, 2);
    QCOMPARE(decodeError(badBoolean), std::optional(K::valueDoesNotMatchType));

    QByteArray noTerminator = good;
    // Replaces the string's terminating NUL, the last byte of the message.
    noTerminator[noTerminator.size() - 1] = 'x';
    QCOMPARE(decodeError(noTerminator), std::optional(K::invalidString));

    QByteArray badUtf8 = good;
    // Counting back from the NUL at size-1, size-3 is 'b', which becomes an invalid UTF-8 byte.
    badUtf8[badUtf8.size() - 3] = char(0xff);
    QCOMPARE(decodeError(badUtf8), std::optional(K::invalidString));

    QByteArray bigEndian = good;
    // Byte 0 is the endianness marker; 'B' marks big-endian, which this codec refuses both when
    // decoding and when framing.
    bigEndian[0] = 'B';
    QCOMPARE(decodeError(bigEndian), std::optional(K::bigEndianNotSupported));
    QVERIFY_THROWS_EXCEPTION(DBusWireError, DBusMessage::completeLength(bigEndian));

    QByteArray badType = good;
    // Byte 1 is the message type; standard D-Bus types run 1 to 4, so 5 and 0 are both outside the
    // range.
    badType[1] = 5;
    QCOMPARE(decodeError(badType), std::optional(K::badHeader));
    badType[1] = 0;
    QCOMPARE(decodeError(badType), std::optional(K::badHeader));

    QByteArray badVersion = good;
    // Byte 3 is the protocol version, which must be 1.
    badVersion[3] = 2;
    QCOMPARE(decodeError(badVersion), std::optional(K::badHeader));

    // Bytes after a complete message are reported as truncated rather than ignored.
    QByteArray extra = good + QByteArray(8, '\0');
    QCOMPARE(decodeError(extra), std::optional(K::truncated));

    // A longer body than its values need: the rest is ignored.
    QByteArray padded = good + QByteArray(4, '\x5a');
    // Raises the body length at offset 4 by the four appended bytes so the frame covers them.
    setUInt32(padded, 4, qFromLittleEndian<quint32>(good.constData() + 4) + 4);
    QVERIFY(!decodeError(padded));

    // A header field of the wrong type leaves the field absent.
    QVERIFY(!decodeError(memberAsNumber));
    const DBusMessage message = decodeAll(memberAsNumber);
    // The member field is dropped rather than failing the message, while the correctly typed path
    // field is kept.
    QCOMPARE(message.member, std::nullopt);
    QCOMPARE(message.path, std::optional<QString>(QStringLiteral("/")));
    QVERIFY(message.body.empty());
}

void DBusWireTest::truncationAtEveryOffset()
{
    const QByteArray whole = callWith({DBusWireV::byte(1), DBusWireV::variant(DBusWireV::string(QStringLiteral("x"))),
                                       DBusWireV::array(basic(TK::uint64), {DBusWireV::uint64(5)})})
                                 .encode();
    // Every prefix, including the empty one, must both make completeLength wait and make decode
    // report truncated.
    for (qsizetype cut = 0; cut < whole.size(); ++cut) {
        const QByteArray part = whole.left(cut);
        QCOMPARE(DBusMessage::completeLength(part), std::nullopt);
        QCOMPARE(decodeError(part), std::optional(DBusWireError::Kind::truncated));
    }
    // A byte belonging to a following message does not change the length reported for the first
    // one.
    QCOMPARE(DBusMessage::completeLength(QByteArray(whole + "l")), std::optional<qsizetype>(whole.size()));
}

void DBusWireTest::framingLimits_data()
{
    QTest::addColumn<quint32>("bodyLength");
    QTest::addColumn<quint32>("fieldsLength");
    QTest::addColumn<bool>("refused");
    // Limits: bodies up to 128 MiB (134217728) and header fields up to 64 KiB are allowed; one
    // byte more is badHeader.
    QTest::newRow("body 128 MiB") << 134217728u << 0u << false;
    QTest::newRow("body 128 MiB + 1") << 134217729u << 0u << true;
    QTest::newRow("fields 64 KiB") << 0u << 65536u << false;
    QTest::newRow("fields 64 KiB + 1") << 0u << 65537u << true;
    // Both lengths at their maximum would wrap if summed in 32 bits; the check must still refuse.
    QTest::newRow("both at most, 32-bit overflow bait") << 0xFFFFFFFFu << 0xFFFFFFFFu << true;
}

void DBusWireTest::framingLimits()
{
    QFETCH(quint32, bodyLength);
    QFETCH(quint32, fieldsLength);
    QFETCH(bool, refused);
    QByteArray header = QByteArray::fromHex("6c010001" "00000000" "01000000" "00000000");
    setUInt32(header, 4, bodyLength);
    setUInt32(header, 12, fieldsLength);
    // Fifteen bytes are one short of the sixteen-byte fixed header, so no decision can be made
    // yet.
    QCOMPARE(DBusMessage::completeLength(header.left(15)), std::nullopt);
    if (refused) {
        try {
            (void)DBusMessage::completeLength(header);
            QFAIL("accepted");
        } catch (const DBusWireError &error) {
            QCOMPARE(int(error.kind()), int(DBusWireError::Kind::badHeader));
        }
    } else {
        // A length within the limits is accepted but the rest of the message is absent, so
        // completeLength waits.
        QCOMPARE(DBusMessage::completeLength(header), std::nullopt); // waits for the rest
    }
}

void DBusWireTest::descriptorsAreTakenOnce()
{
    // Two unixFD values in the body, but the descriptor source must be called once with the total
    // count, not once per value.
    DBusMessage message = callWith({DBusWireV::unixFD(1), DBusWireV::unixFD(0)});
    message.fds = {21, 22};
    int asked = 0;
    quint32 count = 0;
    const DBusMessage back = DBusMessage::decode(message.encode(), [&](quint32 n) {
        ++asked;
        count = n;
        return QList<int>{5, 6};
    });
    QCOMPARE(asked, 1);
    QCOMPARE(count, 2u);
    QCOMPARE(back.fds, QList<int>({5, 6}));
    QVERIFY(back.body == message.body);
    // The source's own error passes through unchanged.
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, DBusMessage::decode(message.encode(), [](quint32) -> QList<int> {
        // The source's own exception type reaches the caller instead of being wrapped in a
        // DBusWireError.
        throw std::out_of_range("none");
    }));
}

HALVANE_TEST_MAIN(DBusWireTest)
#include "tst_dbuswire.moc"
