// The SPICE agent wire format: the host's encoder byte for byte, and the stream decoder on
// whole streams, streams cut at every byte, malformed payloads and framing errors.

#include "engine/qemu/vdagent/VDAgentProtocol.h"
#include "support/TestSupport.h"

#include <QTest>

using namespace halvane;

namespace {

// Test vectors are written as spaced hex words; the spaces are removed before decoding.
QByteArray hexVDAgentProtocol(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// A message as a guest writes it, framed by hand: header, payload, chunks of `chunkSize`.
QByteArray guestMessage(quint32 type, const QByteArray &payload, qsizetype chunkSize = 2048,
                        quint32 protocol = 1, std::optional<quint32> sizeField = std::nullopt)
{
    // Builds the 20-byte message header from five little-endian words: protocol, type, two zero
    // words and the payload size, unless sizeField overrides it to announce a different size.
    QByteArray message;
    // Appends value as four little-endian bytes, for example 1 as 01 00 00 00.
    auto word = [&message](quint32 value) {
        for (int i = 0; i < 4; ++i)
            message.append(char((value >> (8 * i)) & 0xFF));
    };
    word(protocol);
    word(type);
    word(0);
    word(0);
    word(sizeField.value_or(quint32(payload.size())));
    message.append(payload);
    QByteArray wire;
    // Splits the message into chunks of at most chunkSize bytes. Each chunk gets an 8-byte header:
    // port 1 in the first word and the piece length in the second. For example, 5024 bytes at 2000
    // give pieces of 2000, 2000 and 1024.
    for (qsizetype offset = 0; offset < message.size(); offset += chunkSize) {
        const QByteArray piece = message.mid(offset, chunkSize);
        QByteArray header(8, '\0');
        header[0] = 1;
        for (int i = 0; i < 4; ++i)
            header[4 + i] = char((piece.size() >> (8 * i)) & 0xFF);
        wire.append(header).append(piece);
    }
    return wire;
}

QList<VDAgentIncomingMessage> decodeAll(const QByteArray &stream, qsizetype piece = 0)
{
    VDAgentStreamDecoder decoder;
    QList<VDAgentIncomingMessage> messages;
    // piece 0 feeds the whole stream at once; the max with 1 keeps the step positive for any
    // stream.
    const qsizetype step = piece > 0 ? piece : std::max<qsizetype>(stream.size(), 1);
    for (qsizetype offset = 0; offset < stream.size(); offset += step) {
        decoder.append(stream.mid(offset, step));
        // Drains every message that is complete after each append, since one append can finish
        // several messages.
        while (std::optional<VDAgentIncomingMessage> message = decoder.next())
            messages.append(*message);
    }
    return messages;
}

} // namespace

class TestVDAgentProtocol : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void encodesEmptyMessageAsOneChunk()
    {
        // One chunk with port 1 and length 0x14 = 20, holding a header with protocol 1, type 9,
        // two zero words and size 0.
        QCOMPARE(VDAgentProtocol::encode(VDAgentMessageType::clipboardRelease, {}),
                 hexVDAgentProtocol("01000000 14000000 01000000 09000000 0000000000000000 00000000"));
    }

    // A chunk holds at most 2048 bytes of message, and the header takes 20, so 2028 payload bytes
    // fill one chunk. 65548 + 20 = 65568 = 32 × 2048 + 32.
    void chunksAt2048Bytes_data()
    {
        QTest::addColumn<int>("payloadSize");
        QTest::addColumn<QList<int>>("chunkSizes");
        QTest::addRow("2028 bytes: one full chunk") << 2028 << QList<int>{2048};
        QTest::addRow("2029 bytes: a second chunk of one byte") << 2029 << QList<int>{2048, 1};
        QTest::addRow("4076 bytes: two full chunks") << 4076 << QList<int>{2048, 2048};
        QTest::addRow("65548 bytes: 33 chunks") << 65548 << [] {
            QList<int> sizes(32, 2048);
            sizes.append(32);
            return sizes;
        }();
    }

    void chunksAt2048Bytes()
    {
        QFETCH(int, payloadSize);
        QFETCH(QList<int>, chunkSizes);
        QByteArray payload(payloadSize, '\0');
        for (int i = 0; i < payloadSize; ++i)
            payload[i] = char(i * 7);
        const QByteArray wire = VDAgentProtocol::encode(VDAgentMessageType::clipboard, payload);
        QList<int> sizes;
        QByteArray rebuilt;
        for (qsizetype offset = 0; offset < wire.size();) {
            QCOMPARE(quint8(wire[offset]), quint8(1)); // port
            // Only the low two bytes of the length word are read; chunk lengths here never exceed
            // 2048.
            const int size = quint8(wire[offset + 4]) | quint8(wire[offset + 5]) << 8;
            sizes.append(size);
            rebuilt.append(wire.mid(offset + 8, size));
            offset += 8 + size;
        }
        QCOMPARE(sizes, chunkSizes);
        // Stripping the 20-byte header from the rejoined chunks gives back the payload, so no byte
        // is lost or repeated at chunk edges.
        QCOMPARE(rebuilt.mid(20), payload);
        QCOMPARE(rebuilt.left(4), hexVDAgentProtocol("01000000"));
        QCOMPARE(rebuilt.mid(4, 4), hexVDAgentProtocol("04000000"));
    }

    void buildsPayloads()
    {
        // The first word is the request flag, then the capability mask as little-endian words;
        // halvaneClipboardFileList alone is bit 28, 0x10000000.
        QCOMPARE(VDAgentProtocol::capabilitiesPayload(true, VDAgentProtocol::hostCapabilities()),
                 hexVDAgentProtocol("01000000 20440000"));
        QCOMPARE(VDAgentProtocol::capabilitiesPayload(false, {VDAgentCapability::halvaneClipboardFileList}),
                 hexVDAgentProtocol("00000000 00000010"));
        // One word per format, in the given order: png as 2, then utf8Text as 1.
        QCOMPARE(VDAgentProtocol::clipboardGrabPayload({VDAgentClipboardFormat::png,
                                                        VDAgentClipboardFormat::utf8Text}),
                 hexVDAgentProtocol("02000000 01000000"));
        const QByteArray start = VDAgentProtocol::fileTransferStartPayload(7, "a.txt", 12);
        // 44 = 4-byte id + 39 characters of key file + 1 NUL.
        QCOMPARE(start.size(), 44);
        QCOMPARE(start, hexVDAgentProtocol("07000000") + QByteArray("[vdagent-file-xfer]\nname=a.txt\nsize=12\n")
                            + QByteArray(1, '\0'));
    }

    void mapsRawValues()
    {
        // Message types run 1 to 15. Known capabilities go up to 17, then skip 18 to 27, with 28
        // as the next one.
        QVERIFY(vdAgentMessageType(0) == std::nullopt);
        QVERIFY(vdAgentMessageType(16) == std::nullopt);
        QVERIFY(vdAgentMessageType(15) == VDAgentMessageType::audioVolumeSync);
        QVERIFY(vdAgentCapability(28) == VDAgentCapability::halvaneClipboardFileList);
        QVERIFY(vdAgentCapability(17) == VDAgentCapability::clipboardGrabSerial);
        QVERIFY(vdAgentCapability(18) == std::nullopt);
        QVERIFY(vdAgentCapability(27) == std::nullopt);
        QVERIFY(vdAgentCapability(29) == std::nullopt);
        QCOMPARE(capabilityBit(VDAgentCapability::halvaneClipboardFileList), 28);
        QCOMPARE(capabilityBit(VDAgentCapability::fileXferDetailedErrors), 14);
        QVERIFY(vdAgentClipboardFormat(6) == VDAgentClipboardFormat::fileList);
        QVERIFY(vdAgentClipboardFormat(7) == std::nullopt);
        QVERIFY(vdAgentFileTransferStatus(7) == VDAgentFileTransferStatus::disabled);
        QVERIFY(vdAgentFileTransferStatus(8) == std::nullopt);
    }

    void decodesPayloads_data()
    {
        QTest::addColumn<quint32>("type");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QList<VDAgentIncomingMessage>>("expected");
        using M = VDAgentIncomingMessage;
        using F = VDAgentClipboardFormat;
        // Mask 0x10000008 has bits 3 and 28 set; request word 1 sets the request flag.
        QTest::addRow("capabilities, request 1, bits 3 and 28")
            << 6u << hexVDAgentProtocol("01000000 08000010") << QList<M>{M::capabilities(true, 0x10000008)};
        // Only request word 1 counts as a request, and only the first mask word is read; the
        // trailing ffffffff changes nothing.
        QTest::addRow("capabilities, request 2 is no request")
            << 6u << hexVDAgentProtocol("02000000 08000000 ffffffff") << QList<M>{M::capabilities(false, 8)};
        // A payload too short for the mask yields no message, not an error.
        QTest::addRow("capabilities of 7 bytes") << 6u << hexVDAgentProtocol("01000000 080000") << QList<M>{};
        // Whole words are read: format 9 is unknown and dropped, and the stray last byte is
        // ignored.
        QTest::addRow("grab 1, 9, 2 and a stray byte")
            << 7u << hexVDAgentProtocol("01000000 09000000 02000000 ff") << QList<M>{M::clipboardGrab({F::utf8Text, F::png})};
        QTest::addRow("empty grab") << 7u << QByteArray() << QList<M>{M::clipboardGrab({})};
        QTest::addRow("request png") << 8u << hexVDAgentProtocol("02000000") << QList<M>{M::clipboardRequest(F::png)};
        QTest::addRow("request of format 7") << 8u << hexVDAgentProtocol("07000000") << QList<M>{};
        QTest::addRow("request of 3 bytes") << 8u << hexVDAgentProtocol("010000") << QList<M>{};
        QTest::addRow("clipboard text")
            << 4u << hexVDAgentProtocol("01000000 6869") << QList<M>{M::clipboardData(F::utf8Text, "hi")};
        // Only a format word and no content gives data that is empty.
        QTest::addRow("clipboard without content")
            << 4u << hexVDAgentProtocol("06000000") << QList<M>{M::clipboardData(F::fileList, {})};
        QTest::addRow("release") << 9u << hexVDAgentProtocol("ff") << QList<M>{M::clipboardRelease()};
        // An unknown status value drops the message; the 8 extra bytes of a detailed error after a
        // known status are ignored.
        QTest::addRow("status 8 yields nothing") << 11u << hexVDAgentProtocol("05000000 08000000") << QList<M>{};
        QTest::addRow("status 4 with detailed error")
            << 11u << hexVDAgentProtocol("05000000 04000000 0000100000000000")
            << QList<M>{M::fileTransferStatus(5, VDAgentFileTransferStatus::notEnoughSpace)};
        QTest::addRow("status of 7 bytes") << 11u << hexVDAgentProtocol("05000000 040000") << QList<M>{};
        // Known types with no handling are still reported, as ignored, so callers can see them.
        QTest::addRow("type 1 is ignored mouse state")
            << 1u << hexVDAgentProtocol("00000000") << QList<M>{M::ignored(VDAgentMessageType::mouseState)};
        QTest::addRow("type 16 yields nothing") << 16u << hexVDAgentProtocol("00000000") << QList<M>{};
        QTest::addRow("type 0 yields nothing") << 0u << QByteArray() << QList<M>{};
    }

    void decodesPayloads()
    {
        QFETCH(quint32, type);
        QFETCH(QByteArray, payload);
        QFETCH(QList<VDAgentIncomingMessage>, expected);
        QCOMPARE(decodeAll(guestMessage(type, payload)), expected);
        // The stream stays in step: a message after it still comes through.
        const QByteArray stream = guestMessage(type, payload) + guestMessage(9, {});
        QCOMPARE(decodeAll(stream), expected + QList<VDAgentIncomingMessage>{
                                                   VDAgentIncomingMessage::clipboardRelease()});
    }

    void sizeLimits_data()
    {
        QTest::addColumn<quint32>("sizeField");
        QTest::addColumn<bool>("refused");
        // 0x2000000 bytes is the largest size accepted; one more is refused from the header alone,
        // before any payload arrives.
        QTest::addRow("0x2000000 accepted") << 0x2000000u << false;
        QTest::addRow("0x2000001 refused") << 0x2000001u << true;
    }

    void sizeLimits()
    {
        QFETCH(quint32, sizeField);
        QFETCH(bool, refused);
        VDAgentStreamDecoder decoder;
        decoder.append(guestMessage(4, hexVDAgentProtocol("01000000"), 2048, 1, sizeField));
        try {
            // nullopt means the decoder waits for more bytes; an error is thrown only for a size
            // over the limit.
            QVERIFY(decoder.next() == std::nullopt); // waits for the rest
            QVERIFY(!refused);
        } catch (const VDAgentDecodeError &error) {
            QVERIFY(refused);
            QCOMPARE(error, VDAgentDecodeError(VDAgentDecodeError::Kind::oversizedMessage, 0x2000001));
            QCOMPARE(error.description(),
                     "The guest agent announced a 33554433-byte message, which is too large.");
        }
    }

    void chunkLimits_data()
    {
        QTest::addColumn<QByteArray>("chunkHeader");
        QTest::addColumn<bool>("refused");
        // The host's own 2048-byte limit is not the guest's: the Linux agent sends a whole
        // message (header included) as one chunk, up to the message limit.
        QTest::addRow("2049 bytes waits for its data") << hexVDAgentProtocol("01000000 01080000") << false;
        QTest::addRow("header plus 0x2000000 waits") << hexVDAgentProtocol("01000000 14000002") << false;
        QTest::addRow("one byte more is refused") << hexVDAgentProtocol("01000000 15000002") << true;
        QTest::addRow("0xffffffff is refused") << hexVDAgentProtocol("01000000 ffffffff") << true;
    }

    void chunkLimits()
    {
        QFETCH(QByteArray, chunkHeader);
        QFETCH(bool, refused);
        // Refused from its header alone, before any data arrives.
        VDAgentStreamDecoder decoder;
        decoder.append(chunkHeader);
        try {
            QVERIFY(decoder.next() == std::nullopt);
            QVERIFY(!refused);
        } catch (const VDAgentDecodeError &error) {
            QVERIFY(refused);
            QCOMPARE(error.kind(), VDAgentDecodeError::Kind::oversizedChunk);
            // Only the ends of the text are checked, since the number in the middle depends on the
            // case.
            QVERIFY(error.description().startsWith("The guest agent sent a "));
            QVERIFY(error.description().endsWith("-byte chunk, which exceeds the protocol limit."));
        }
    }

    void refusesFraming()
    {
        {
            VDAgentStreamDecoder decoder;
            decoder.append(hexVDAgentProtocol("01000000 15000002"));
            try {
                decoder.next();
                QFAIL("oversized chunk accepted");
            } catch (const VDAgentDecodeError &error) {
                // 33554453 = 0x2000015, one byte over the largest chunk allowed.
                QCOMPARE(error.description(),
                         "The guest agent sent a 33554453-byte chunk, which exceeds the protocol limit.");
            }
        }
        {
            VDAgentStreamDecoder decoder;
            // Six bytes are less than a chunk header, so the decoder waits instead of failing.
            decoder.append(hexVDAgentProtocol("01000000 0008"));
            QVERIFY(decoder.next() == std::nullopt);
        }
        {
            VDAgentStreamDecoder decoder;
            // The version word is checked in the message header, not the chunk header, which has
            // port 1 here.
            decoder.append(guestMessage(9, {}, 2048, 2));
            try {
                decoder.next();
                QFAIL("protocol 2 accepted");
            } catch (const VDAgentDecodeError &error) {
                QCOMPARE(error.description(), "The guest agent sent protocol version 2, expected 1.");
            }
        }
    }

    void wholeMessageInOneLargeChunk_data()
    {
        QTest::addColumn<qsizetype>("chunkSize");
        // A chunk size of 1 MiB puts each message in one chunk, well over the host's 2048.
        QTest::addRow("one chunk, as Linux agents write") << qsizetype(1 << 20);
        QTest::addRow("odd chunks") << qsizetype(3001);
    }

    void wholeMessageInOneLargeChunk()
    {
        QFETCH(qsizetype, chunkSize);
        QByteArray text(5000, 'x');
        for (int i = 0; i < text.size(); ++i)
            text[i] = char('a' + i % 26);
        const QByteArray stream = guestMessage(4, hexVDAgentProtocol("01000000") + text, chunkSize)
            + guestMessage(9, {}, chunkSize);
        const QList<VDAgentIncomingMessage> expected{
            VDAgentIncomingMessage::clipboardData(VDAgentClipboardFormat::utf8Text, text),
            VDAgentIncomingMessage::clipboardRelease()};
        QCOMPARE(decodeAll(stream), expected);
        // Byte by byte gives the same.
        VDAgentStreamDecoder decoder;
        QList<VDAgentIncomingMessage> messages;
        // Feeding single bytes makes every header and payload boundary fall between two appends.
        for (const char byte : stream) {
            decoder.append(QByteArray(1, byte));
            while (const auto message = decoder.next())
                messages.append(*message);
        }
        QCOMPARE(messages, expected);
    }

    void shortFirstChunkIsDiscarded()
    {
        // A first chunk of 3 bytes cannot hold a 20-byte message header and is dropped; the
        // release after it still decodes.
        QByteArray stream = hexVDAgentProtocol("01000000 03000000 010203");
        stream += guestMessage(9, {});
        QCOMPARE(decodeAll(stream), QList<VDAgentIncomingMessage>{VDAgentIncomingMessage::clipboardRelease()});
    }

    void extraBytesInLastChunkAreDropped()
    {
        // Size field 2, but 5 bytes follow in the chunk.
        const QByteArray stream = guestMessage(4, hexVDAgentProtocol("01000000 6869"), 2048, 1, 6)
            + guestMessage(9, {});
        QCOMPARE(decodeAll(stream),
                 (QList<VDAgentIncomingMessage>{
                     VDAgentIncomingMessage::clipboardData(VDAgentClipboardFormat::utf8Text, "hi"),
                     VDAgentIncomingMessage::clipboardRelease()}));
    }

    void reassemblesAcrossChunksAndCuts()
    {
        QByteArray text(5000, 'x');
        for (int i = 0; i < text.size(); ++i)
            text[i] = char('a' + i % 26);
        QByteArray payload = hexVDAgentProtocol("01000000") + text;
        // Three chunks of the guest's choosing, then two more messages.
        const QByteArray stream = guestMessage(4, payload, 2000) + guestMessage(6, hexVDAgentProtocol("01000000 20000000"))
            + guestMessage(11, hexVDAgentProtocol("03000000 03000000"));
        const QList<VDAgentIncomingMessage> expected = {
            VDAgentIncomingMessage::clipboardData(VDAgentClipboardFormat::utf8Text, text),
            VDAgentIncomingMessage::capabilities(true, 0x20),
            VDAgentIncomingMessage::fileTransferStatus(3, VDAgentFileTransferStatus::success)};
        QCOMPARE(decodeAll(stream), expected);
        // Cuts of 1 and 7 bytes split headers and payloads at many different places.
        QCOMPARE(decodeAll(stream, 1), expected);
        QCOMPARE(decodeAll(stream, 7), expected);

        // Nothing comes out before the third chunk is complete.
        VDAgentStreamDecoder decoder;
        // Two whole chunks of 2008 bytes, then 1031 of the third chunk's 1032: just one byte short
        // of the first message.
        decoder.append(stream.left(2 * 2008 + 1031));
        QVERIFY(decoder.next() == std::nullopt);
        decoder.append(stream.mid(2 * 2008 + 1031, 1));
        QVERIFY(decoder.next() == expected.first());
    }

    void roundTripsThroughEncoder()
    {
        // The encoder's output read back: the host's own messages are valid guest input too.
        const QByteArray big(100000, 'q');
        // The 100004-byte payload is split by the encoder into 2048-byte chunks, which the decoder
        // must rejoin.
        const QByteArray stream =
            VDAgentProtocol::encode(VDAgentMessageType::clipboard, hexVDAgentProtocol("01000000") + big)
            + VDAgentProtocol::encode(VDAgentMessageType::clipboardGrab,
                                      VDAgentProtocol::clipboardGrabPayload({VDAgentClipboardFormat::fileList}));
        const QList<VDAgentIncomingMessage> expected = {
            VDAgentIncomingMessage::clipboardData(VDAgentClipboardFormat::utf8Text, big),
            VDAgentIncomingMessage::clipboardGrab({VDAgentClipboardFormat::fileList})};
        QCOMPARE(decodeAll(stream), expected);
        QCOMPARE(decodeAll(stream, 1), expected);
    }
};

HALVANE_TEST_MAIN(TestVDAgentProtocol)
#include "tst_vdagentprotocol.moc"
