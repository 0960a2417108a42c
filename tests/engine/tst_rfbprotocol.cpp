/*
 * Unit tests for the RFB wire layer, using no server. Client messages are compared byte for byte
 * with hex strings. The pixel format and the raw-value lookups must round-trip, and Tight's
 * compact length must decode. Server rectangles are parsed from a reader that must return nothing
 * and keep its offset until the whole rectangle is present. Errors are checked by their
 * RFBParseError kind and text, and the PC scan code map and the display value types get checks of
 * their own.
 */
#include "engine/qemu/GuestDisplayTransport.h"
#include "engine/qemu/dbus/PCScanCodeMap.h"
#include "engine/qemu/vnc/RFBProtocol.h"
#include "engine/qemu/vnc/RFBRectangle.h"
#include "support/TestSupport.h"

#include <QTest>

using namespace halvane;

namespace {

// Spaces only group the hex by protocol field for reading; they are removed before decoding.
QByteArray hexRfbProtocol(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Builds the 12-byte rectangle header: x, y, w and h as big-endian 16-bit values, then the
// encoding as a 32-bit value. A negative pseudo-encoding keeps its two's-complement bits, so -308
// becomes fffffecc.
QByteArray header(quint16 x, quint16 y, quint16 w, quint16 h, qint32 encoding)
{
    QByteArray bytes;
    for (quint16 v : {x, y, w, h}) {
        bytes.append(char(v >> 8));
        bytes.append(char(v & 0xFF));
    }
    appendBigEndian(bytes, quint32(encoding));
    return bytes;
}

// Wraps one alternative of the message variant so that data rows can be written inline.
RFBClientMessage message(RFBClientMessage::Value value)
{
    return RFBClientMessage{std::move(value)};
}

} // namespace

class TestRfbProtocol : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void clientMessages_data()
    {
        QTest::addColumn<RFBClientMessage>("message");
        QTest::addColumn<QByteArray>("bytes");
        // Message type 0 and three padding bytes, then the same 16 pixel-format bytes that
        // pixelFormatAndLookups checks: 32 bits per pixel, depth 24, little-endian, true colour,
        // maxima of 255, shifts 16, 8 and 0.
        QTest::newRow("set pixel format bgra32")
            << message(RFBClientMessage::SetPixelFormat{RFBPixelFormat::bgra32})
            << hexRfbProtocol("00000000 201800 01 00FF 00FF 00FF 10 08 00 000000");
        const auto &preferred = RFBEncodings::preferred;
        // Type 2, one padding byte, a 16-bit count of 9, then each encoding as a signed 32-bit
        // value in list order. This row and the next differ only in where tight (7) and zrle (16)
        // sit relative to raw (0).
        QTest::newRow("set encodings preferred")
            << message(RFBClientMessage::SetEncodings{
                   QList<RFBEncoding>(preferred.begin(), preferred.end())})
            << hexRfbProtocol("02 00 0009 00000001 00000000 00000007 00000010 fffffecc ffffff21 ffffff11 "
                   "fffffefe ffffff05");
        const auto &tight = RFBEncodings::tightFirst;
        QTest::newRow("set encodings tight first")
            << message(RFBClientMessage::SetEncodings{QList<RFBEncoding>(tight.begin(), tight.end())})
            << hexRfbProtocol("02 00 0009 00000001 00000007 00000010 00000000 fffffecc ffffff21 ffffff11 "
                   "fffffefe ffffff05");
        // Out-of-range values are clamped, not wrapped: x of -4 becomes 0000 and y of 70000
        // becomes ffff. The width 800 is 0320 and the height 600 is 0258.
        QTest::newRow("update request clamped")
            << message(RFBClientMessage::FramebufferUpdateRequest{true, -4, 70000, 800, 600})
            << hexRfbProtocol("03 01 0000 ffff 0320 0258");
        // Type 4, a down flag of 01, two padding bytes, then the 32-bit keysym.
        QTest::newRow("key event") << message(RFBClientMessage::KeyEvent{true, 0xff0d})
                                   << hexRfbProtocol("04 01 0000 0000ff0d");
        // Type ff with subtype 00, the down flag as a 16-bit value, a keysym of 0, then the scan
        // code 0xC8 as a 32-bit value.
        QTest::newRow("qemu extended key event")
            << message(RFBClientMessage::QemuExtendedKeyEvent{false, 0, 0xC8})
            << hexRfbProtocol("ff 00 0000 00000000 000000c8");
        // The button mask passes through as 05, and the coordinates clamp: -1 to 0000 and 65536 to
        // ffff.
        QTest::newRow("pointer clamped") << message(RFBClientMessage::PointerEvent{0x05, -1, 65536})
                                         << hexRfbProtocol("05 05 0000 ffff");
        // The text is sent as Latin-1: é becomes e9, and €, which Latin-1 lacks, becomes 3f ('?').
        // The length counts the two encoded bytes.
        QTest::newRow("client cut text latin-1")
            << message(RFBClientMessage::ClientCutText{QString::fromUtf8("\u00e9\u20ac")})
            << hexRfbProtocol("06 000000 00000002 e9 3f");
        // Type fb, a width of 70000 clamped to ffff and a height of -5 clamped to 0000, then one
        // screen with id 0 at 0,0, the same clamped size and flags of 0.
        QTest::newRow("set desktop size clamped")
            << message(RFBClientMessage::SetDesktopSize{70000, -5})
            << hexRfbProtocol("fb 00 ffff 0000 01 00 00000000 0000 0000 ffff 0000 00000000");
    }

    void clientMessages()
    {
        QFETCH(RFBClientMessage, message);
        QFETCH(QByteArray, bytes);
        // The hex forms are compared so that a failure prints the differing bytes readably.
        QCOMPARE(message.encoded().toHex(' '), bytes.toHex(' '));
    }

    void pixelFormatAndLookups()
    {
        const QByteArray encoded = RFBPixelFormat::bgra32.encoded();
        QCOMPARE(encoded, hexRfbProtocol("20 18 00 01 00 FF 00 FF 00 FF 10 08 00 00 00 00"));
        RFBByteReader reader(encoded, 0);
        QCOMPARE(RFBPixelFormat::read(reader), std::optional(RFBPixelFormat::bgra32));
        // A true-colour byte of 7 instead of 1 still reads as true colour.
        QByteArray odd = encoded;
        odd[3] = 7;
        RFBByteReader oddReader(odd, 0);
        QVERIFY(RFBPixelFormat::read(oddReader)->isTrueColor);
        // With 15 of the 16 bytes, read gives nothing.
        const QByteArray shortBytes = encoded.left(15);
        RFBByteReader shortReader(shortBytes, 0);
        QVERIFY(!RFBPixelFormat::read(shortReader));

        // The server message type 4 is unknown, while 3 is server cut text.
        QVERIFY(!rfbServerMessageTypeFromRawValue(4));
        QCOMPARE(rfbServerMessageTypeFromRawValue(3), std::optional(RFBServerMessageType::serverCutText));
        QVERIFY(!RFBEncodings::fromRawValue(5));
        QCOMPARE(RFBEncodings::fromRawValue(-308), std::optional(RFBEncoding::extendedDesktopSize));

        // Neither the failed 32-bit read nor the skip past the end moves the offset. The two bytes
        // therefore still read afterwards as one big-endian 16-bit value.
        const QByteArray two = hexRfbProtocol("0102");
        RFBByteReader r(two, 0);
        QVERIFY(!r.readUInt32());
        QCOMPARE(r.offset(), 0);
        QVERIFY(!r.skip(3));
        QCOMPARE(r.readUInt16(), std::optional<quint16>(0x0102));
    }

    // Tight's compact length holds 7 bits per byte, low bits first, and a set high bit means
    // another byte follows. A third byte gives all 8 of its bits: ff ff ff is 127 + 127·128 +
    // 255·16384 = 4194303.
    void compactLength_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("length");
        QTest::newRow("one byte") << hexRfbProtocol("7f") << qint64(127);
        QTest::newRow("0x80 0x01 is 128") << hexRfbProtocol("8001") << qint64(128);
        QTest::newRow("three bytes ff ff ff") << hexRfbProtocol("ffffff") << qint64(4194303);
        // The high bit asks for a second byte that is not there.
        QTest::newRow("incomplete second byte") << hexRfbProtocol("80") << qint64(-1);
        QTest::newRow("incomplete third byte") << hexRfbProtocol("ffff") << qint64(-1);
    }

    void compactLength()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, length);
        RFBByteReader reader(bytes, 0);
        const std::optional<quint32> got = readTightCompactLength(reader);
        QCOMPARE(got ? qint64(*got) : qint64(-1), length);
    }

    // Every rectangle is fed cut at every byte: nothing comes out and the offset stays until
    // the last byte is there; then exactly the expected rectangle, the reader at its end.
    void rectangleCutAtEveryByte_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<RFBRectangle>("expected");
        // 2×3 pixels of 4 bytes each. The pixels occupy 12 to 36, straight after the 12-byte
        // header.
        const QByteArray rawPixels(2 * 3 * 4, '\x11');
        QTest::newRow("raw 2x3") << header(1, 2, 2, 3, 0) + rawPixels
                                 << RFBRectangle{RFBRectangle::Raw{{1, 2, 2, 3, 0}, {12, 36}}};
        // The 4-byte body is the source position, x 9 and y 10.
        QTest::newRow("copy rect") << header(5, 6, 7, 8, 1) + hexRfbProtocol("0009 000a")
                                   << RFBRectangle{RFBRectangle::CopyRect{{5, 6, 7, 8, 1}, 9, 10}};
        // Control byte 0x80 is a Tight fill, followed by one colour of 3 bytes. The payload spans
        // the control byte and the colour, 12 to 16.
        QTest::newRow("tight fill") << header(0, 0, 4, 4, 7) + hexRfbProtocol("80 112233")
                                    << RFBRectangle{RFBRectangle::Tight{{0, 0, 4, 4, 7}, {12, 16}}};
        // With no filter, 1×3 pixels of 3 bytes give 9 bytes. Being under 12 bytes, they are sent
        // raw with no length: 1 + 9 bytes, ending at 22.
        QTest::newRow("tight copy 1x3 uncompressed")
            << header(0, 0, 1, 3, 7) + hexRfbProtocol("00") + QByteArray(9, 'a')
            << RFBRectangle{RFBRectangle::Tight{{0, 0, 1, 3, 7}, {12, 22}}};
        // 2×2×3 = 12 bytes reaches the compression threshold, so a compact length follows: 81 01 =
        // 1 + 1·128 = 129.
        QTest::newRow("tight copy 2x2 compact length")
            << header(0, 0, 2, 2, 7) + hexRfbProtocol("00 8101") + QByteArray(129, 'z')
            << RFBRectangle{RFBRectangle::Tight{{0, 0, 2, 2, 7}, {12, 12 + 3 + 129}}};
        // The 0x40 flag announces an explicit filter. Filter 01 is the palette, and 01 means two
        // colours of 3 bytes each. Two colours need one bit per pixel, with rows padded to whole
        // bytes, so width 9 takes 2 bytes per row and 4 in all.
        QTest::newRow("tight palette 2 colours width 9")
            << header(0, 0, 9, 2, 7) + hexRfbProtocol("40 01 01 000000 ffffff") + hexRfbProtocol("ff80 ff80")
            << RFBRectangle{RFBRectangle::Tight{{0, 0, 9, 2, 7}, {12, 12 + 3 + 6 + 4}}};
        // Filter 02 is gradient, which leaves 3 bytes per pixel: 4×1×3 = 12 bytes, so a compact
        // length of 03 precedes the 3 data bytes. The other bits of 0x5f do not change the layout.
        QTest::newRow("tight gradient compact length")
            << header(0, 0, 4, 1, 7) + hexRfbProtocol("5f 02 03") + QByteArray(3, 'g')
            << RFBRectangle{RFBRectangle::Tight{{0, 0, 4, 1, 7}, {12, 12 + 6}}};
        // ZRLE sends a 32-bit length, here 0x1400 = 5120. Unlike Tight, the payload starts after
        // the length field, at 16.
        QTest::newRow("zrle 16x16 length 5120")
            << header(0, 0, 16, 16, 16) + hexRfbProtocol("00001400") + QByteArray(5120, 'q')
            << RFBRectangle{RFBRectangle::ZRLE{{0, 0, 16, 16, 16}, {16, 16 + 5120}}};
        // The pseudo-rectangle has no body, and the result keeps only the width and the height.
        QTest::newRow("desktop size") << header(0, 0, 1024, 768, -223)
                                      << RFBRectangle{RFBRectangle::DesktopSize{1024, 768}};
        // One screen-count byte and three padding bytes, then 16 bytes per screen. The header's x
        // and y (1 and 4) are kept with the size and the count of two screens.
        QTest::newRow("extended desktop size two screens")
            << header(1, 4, 1280, 720, -308) + hexRfbProtocol("02 000000") + QByteArray(32, 's')
            << RFBRectangle{RFBRectangle::ExtendedDesktopSize{{1, 4, 1280, 720, 2}}};
        // 9×2 pixels of 4 bytes fill 12 to 84. The mask rows take one bit per pixel, padded to 2
        // bytes for width 9, so 2 rows end at 88.
        QTest::newRow("cursor 9x2")
            << header(3, 4, 9, 2, -239) + QByteArray(9 * 2 * 4, 'p') + QByteArray(4, 'm')
            << RFBRectangle{RFBRectangle::Cursor{{3, 4, 9, 2, -239}, {12, 84}, {84, 88}}};
        // A zero-sized header with no body.
        QTest::newRow("qemu key event acknowledgement")
            << header(0, 0, 0, 0, -258)
            << RFBRectangle{RFBRectangle::QemuExtendedKeyEventSupported{}};
        // A width of 8192 is still accepted; the 8193 error row below is one pixel over.
        QTest::newRow("raw 8192x1 accepted")
            << header(0, 0, 8192, 1, 0) + QByteArray(8192 * 4, '\0')
            << RFBRectangle{RFBRectangle::Raw{{0, 0, 8192, 1, 0}, {12, 12 + 8192 * 4}}};
    }

    void rectangleCutAtEveryByte()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(RFBRectangle, expected);
        const QByteArray prefix("PREFIX"); // the reader never starts at 0 in a connection
        const QByteArray full = prefix + bytes;
        // Large rows are only checked at the edges and a stride in between, to stay quick.
        const qsizetype step = bytes.size() > 1024 ? 97 : 1;
        for (qsizetype cut = 0; cut < bytes.size(); cut += step) {
            const QByteArray partial = full.left(prefix.size() + cut);
            // The reader starts after the prefix, so every offset checked here includes the
            // prefix.
            RFBByteReader reader(partial, prefix.size());
            const std::optional<RFBRectangle> got = RFBRectangle::parse(reader, RFBPixelFormat::bgra32);
            QVERIFY2(!got, qPrintable(QStringLiteral("cut at %1").arg(cut)));
            // A short parse leaves the offset where it started, so the caller can parse again once
            // more bytes arrive.
            QCOMPARE(reader.offset(), prefix.size());
        }
        RFBByteReader reader(full, prefix.size());
        std::optional<RFBRectangle> got = RFBRectangle::parse(reader, RFBPixelFormat::bgra32);
        QVERIFY(got);
        // Ranges in the expectation count from the rectangle's start.
        auto shift = [&](RFBByteRange range) {
            return RFBByteRange{range.begin + prefix.size(), range.end + prefix.size()};
        };
        // Only the alternatives that carry byte ranges are shifted; the other kinds compare as
        // they are.
        std::visit(
            [&](auto &value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, RFBRectangle::Raw>)
                    value.pixels = shift(value.pixels);
                else if constexpr (std::is_same_v<T, RFBRectangle::ZRLE> ||
                                   std::is_same_v<T, RFBRectangle::Tight>)
                    value.payload = shift(value.payload);
                else if constexpr (std::is_same_v<T, RFBRectangle::Cursor>) {
                    value.pixels = shift(value.pixels);
                    value.mask = shift(value.mask);
                }
            },
            expected.value);
        QVERIFY(*got == expected);
        // A successful parse leaves the reader exactly past the rectangle.
        QCOMPARE(reader.offset(), full.size());
    }

    void rectangleErrors_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        using K = RFBParseError::Kind;
        // The size is refused from the header alone, before any pixel bytes are present.
        QTest::newRow("raw 8193x1 before its pixels")
            << header(0, 0, 8193, 1, 0) << int(K::oversizedRectangle)
            << QStringLiteral("The VM display sent an oversized rectangle (8193x1).");
        // The limit applies to each dimension separately, as here to a height of 9000.
        QTest::newRow("cursor 1x9000") << header(0, 0, 1, 9000, -239) << int(K::oversizedRectangle)
                                       << QStringLiteral("The VM display sent an oversized rectangle (1x9000).");
        QTest::newRow("tight 8193 high") << header(0, 0, 1, 8193, 7) << int(K::oversizedRectangle)
                                         << QStringLiteral("The VM display sent an oversized rectangle (1x8193).");
        // A length of 5120 passes in the rows above, while 5121 fails. The message names the
        // rectangle's size, not the length.
        QTest::newRow("zrle length 5121 without its data")
            << header(0, 0, 16, 16, 16) + hexRfbProtocol("00001401") << int(K::oversizedRectangle)
            << QStringLiteral("The VM display sent an oversized rectangle (16x16).");
        // A huge length is refused at once, without waiting for the data.
        QTest::newRow("zrle length 0xffffffff")
            << header(0, 0, 1, 1, 16) + hexRfbProtocol("ffffffff") << int(K::oversizedRectangle)
            << QStringLiteral("The VM display sent an oversized rectangle (1x1).");
        // Hextile (5) is not handled, and the text reports the raw encoding number.
        QTest::newRow("hextile") << header(0, 0, 1, 1, 5) << int(K::unsupportedEncoding)
                                 << QStringLiteral("The VM display sent an unsupported encoding (5).");
        // An unknown negative pseudo-encoding is also unsupported.
        QTest::newRow("negative unknown") << header(0, 0, 1, 1, -1000) << int(K::unsupportedEncoding)
                                          << QStringLiteral("The VM display sent an unsupported encoding (-1000).");
        // The control nibble 9 selects Tight's JPEG variant, which is reported by that nibble.
        QTest::newRow("tight jpeg") << header(0, 0, 1, 1, 7) + hexRfbProtocol("90") << int(K::unsupportedTightVariant)
                                    << QStringLiteral("The VM display sent a Tight variant this client does not support (9).");
        // Filter ids 0 to 2 are handled; 3 is reported by its id.
        QTest::newRow("tight filter 3") << header(0, 0, 1, 1, 7) + hexRfbProtocol("40 03")
                                        << int(K::unsupportedTightVariant)
                                        << QStringLiteral("The VM display sent a Tight variant this client does not support (3).");
    }

    void rectangleErrors()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, kind);
        QFETCH(QString, text);
        RFBByteReader reader(bytes, 0);
        // The parse must throw; a normal return, even of nothing, fails the row.
        try {
            (void)RFBRectangle::parse(reader, RFBPixelFormat::bgra32);
            QFAIL("no error");
        } catch (const RFBParseError &error) {
            QCOMPARE(int(error.kind()), kind);
            QCOMPARE(error.description(), text);
        }
    }

    // CopyRect and DesktopSize carry no pixels, so a 9000×9000 size does not trip the oversize
    // limit.
    void unlimitedPseudoRectangles()
    {
        const QByteArray copy = header(0, 0, 9000, 9000, 1) + hexRfbProtocol("0000 0000");
        RFBByteReader copyReader(copy, 0);
        QVERIFY(RFBRectangle::parse(copyReader, RFBPixelFormat::bgra32));
        const QByteArray size = header(0, 0, 9000, 9000, -223);
        RFBByteReader sizeReader(size, 0);
        QVERIFY(RFBRectangle::parse(sizeReader, RFBPixelFormat::bgra32));
    }

    void scanCodes()
    {
        // Unmapped key codes are expected to give -1 in the table below.
        QCOMPARE(PCScanCodeMap::entryCount(), 108);
        const struct
        {
            quint16 keyCode;
            int scanCode;
        } cases[] = {
            {0x00, 0x1E}, {0x16, 0x07}, {0x17, 0x06}, {0x38, 0x2A}, {0x3C, 0x36}, {0x3B, 0x1D},
            {0x3E, 0x9D}, {0x37, 0xDB}, {0x36, 0xDC}, {0x3D, 0xB8}, {0x47, 0x45}, {0x4C, 0x9C},
            {0x4B, 0xB5}, {0x51, 0x59}, {0x72, 0xD2}, {0x75, 0xD3}, {0x6E, 0xDD}, {0x4A, 0xA0},
            {0x7E, 0xC8}, {0x0A, 0x56}, {0x5D, 0x7D}, {0x5E, 0x73},
            {0x34, -1}, {0x3F, -1}, {0x40, -1}, {0x42, -1}, {0x44, -1}, {0x46, -1}, {0x4D, -1},
            {0x4F, -1}, {0x50, -1}, {0x5A, -1}, {0x5F, -1}, {0x66, -1}, {0x68, -1}, {0x69, -1},
            {0x6A, -1}, {0x6B, -1}, {0x6C, -1}, {0x70, -1}, {0x71, -1}, {0x7F, -1}, {0x80, -1},
            {0xFFFF, -1},
        };
        for (const auto &c : cases) {
            const std::optional<quint32> got = PCScanCodeMap::scanCode(c.keyCode);
            QCOMPARE(got ? int(*got) : -1, c.scanCode);
        }
        QSet<quint32> seen;
        // Over key codes 0 to 0x7F, each mapped scan code must fit in one byte and appear only
        // once.
        for (quint16 code = 0; code < 0x80; ++code) {
            if (const auto scan = PCScanCodeMap::scanCode(code)) {
                QVERIFY(*scan < 0x100);
                QVERIFY(!seen.contains(*scan));
                seen.insert(*scan);
            }
        }
    }

    void displayValueTypes()
    {
        // Keys that share their first field but differ in the second must differ in both equality
        // and hash.
        const GuestKey a{0x61, 0x00}, b{0x61, 0x01};
        QVERIFY(a != b);
        QVERIFY(qHash(a) != qHash(b));
        // Channels on the same path but of different kinds are unequal.
        QVERIFY(GuestDisplayChannel::vnc("/x") != GuestDisplayChannel::dbus("/x"));
        QVERIFY(GuestDisplayChannel::vnc("/x") == GuestDisplayChannel::vnc("/x"));
    }
};

HALVANE_TEST_MAIN(TestRfbProtocol)
#include "tst_rfbprotocol.moc"
