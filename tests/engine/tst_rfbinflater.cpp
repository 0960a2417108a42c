#include "engine/qemu/vnc/RFBInflater.h"
#include "support/TestSupport.h"

#include <QRandomGenerator>
#include <QTest>

#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace halvane;

namespace {

// A deflate stream made by zlib itself, with a flush of the given kind after each rectangle's
// data, as a VNC server sends it (the servers use Z_SYNC_FLUSH; others are legal).
class InflaterTestDeflater
{
public:
    InflaterTestDeflater(int level, int strategy) { deflateInit2(&m_stream, level, Z_DEFLATED, 15, 8, strategy); }
    ~InflaterTestDeflater() { deflateEnd(&m_stream); }
    QByteArray chunk(const QByteArray &data, int flush)
    {
        QByteArray out;
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
        m_stream.avail_in = uInt(data.size());
        char buffer[16384];
        do {
            m_stream.next_out = reinterpret_cast<Bytef *>(buffer);
            m_stream.avail_out = sizeof buffer;
            deflate(&m_stream, flush);
            out.append(buffer, qsizetype(sizeof buffer - m_stream.avail_out));
        } while (m_stream.avail_out == 0 || m_stream.avail_in > 0);
        return out;
    }
    // Switches level mid-stream (level 0 makes stored blocks).
    void setLevel(int level, int strategy) { deflateParams(&m_stream, level, strategy); }

private:
    z_stream m_stream{};
};

// Feeds `chunks` one at a time and pulls `room` bytes at a time until each gives nothing or fails.
struct InflateRun
{
    QByteArray output;
    RFBInflater::Status status = RFBInflater::Status::ok;
    int code = Z_OK;
    qint64 leftover = 0;
    QList<qsizetype> outputAfterChunk;
};

InflateRun inflateChunks(RFBInflater &inflater, const QList<QByteArray> &chunks, qint64 room)
{
    InflateRun run;
    std::vector<uchar> buffer(size_t(std::max<qint64>(room, 1)));
    for (const QByteArray &chunk : chunks) {
        // Each rectangle in a block of its own size, so that a sanitizer sees any read past it.
        const std::unique_ptr<uchar[]> data(new uchar[size_t(chunk.size())]);
        std::memcpy(data.get(), chunk.constData(), size_t(chunk.size()));
        inflater.setInput(data.get(), chunk.size());
        while (true) {
            const RFBInflater::Result r = inflater.pull(buffer.data(), room);
            run.output.append(reinterpret_cast<const char *>(buffer.data()), qsizetype(r.produced));
            if (r.status != RFBInflater::Status::ok) {
                run.status = r.status;
                run.code = r.code;
                run.leftover = r.leftover;
                run.outputAfterChunk.append(run.output.size());
                return run;
            }
            if (r.produced == 0)
                break;
        }
        run.outputAfterChunk.append(run.output.size());
    }
    return run;
}

QList<QByteArray> bytewise(const QByteArray &stream)
{
    QList<QByteArray> chunks;
    for (char c : stream)
        chunks.append(QByteArray(1, c));
    return chunks;
}

// zlib's own verdict on a zlib stream: true when it refuses the data (any error other than
// running out of input), with what it inflated before.
bool zlibRefuses(const QByteArray &stream, QByteArray *output = nullptr)
{
    z_stream z{};
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.constData()));
    z.avail_in = uInt(stream.size());
    char buffer[4096];
    int code = Z_OK;
    do {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        code = inflate(&z, Z_SYNC_FLUSH);
        if (output)
            output->append(buffer, qsizetype(sizeof buffer - z.avail_out));
    } while (code == Z_OK && z.avail_out == 0);
    inflateEnd(&z);
    return code != Z_OK && code != Z_BUF_ERROR && code != Z_STREAM_END;
}

// Data like a desktop's pixels: runs of colours, repeated rows, some text, some noise (which
// deflate stores or codes with many literals), in rectangles of many sizes.
QList<QByteArray> desktopRectangles(quint32 seed)
{
    QRandomGenerator random(seed);
    QList<QByteArray> rectangles;
    const QList<qsizetype> sizes = {1, 0, 5, 300, 4096, 70000, 17, 33000, 1, 120000, 2, 9000, 65536, 3};
    for (qsizetype size : sizes) {
        QByteArray data;
        while (data.size() < size) {
            const int kind = int(random.bounded(4));
            const qsizetype n = std::min<qsizetype>(size - data.size(), 1 + random.bounded(3000));
            if (kind == 0) { // a run of one pixel
                const QByteArray pixel = QByteArray::number(random.bounded(1 << 24), 16).left(3);
                data += pixel.repeated(n / 3 + 1).left(n);
            } else if (kind == 1 && data.size() > 0) { // a copy from up to 40 KiB back
                const qsizetype from = data.size() - 1 - random.bounded(std::min<qsizetype>(data.size(), 40000));
                for (qsizetype i = 0; i < n; ++i)
                    data.append(data[from + i]);
            } else if (kind == 2) {
                for (qsizetype i = 0; i < n; ++i)
                    data.append(char(random.bounded(256)));
            } else {
                data += QByteArray("The quick brown fox jumps over the lazy dog. ").repeated(n / 45 + 1).left(n);
            }
        }
        rectangles.append(data.left(size));
    }
    return rectangles;
}

// Writes deflate's bit fields (least significant bit first) and Huffman codes (most
// significant bit first) after a zlib header.
class InflaterTestBits
{
public:
    InflaterTestBits() : m_bytes("\x78\x01") {}
    InflaterTestBits &put(quint32 value, int count)
    {
        for (int i = 0; i < count; ++i)
            bit(i < 32 ? (value >> i) & 1 : 0);
        return *this;
    }
    InflaterTestBits &code(quint32 code, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            bit((code >> i) & 1);
        return *this;
    }
    InflaterTestBits &align()
    {
        while (m_used != 0)
            bit(0);
        return *this;
    }
    InflaterTestBits &bytes(const QByteArray &data)
    {
        align();
        m_bytes += data;
        return *this;
    }
    QByteArray done()
    {
        align();
        return m_bytes;
    }

private:
    void bit(quint32 b)
    {
        if (m_used == 0)
            m_bytes.append('\0');
        m_bytes.back() = char(uchar(m_bytes.back()) | (b << m_used));
        m_used = (m_used + 1) & 7;
    }
    QByteArray m_bytes;
    int m_used = 0;
};

// The start of a dynamic block: HLIT, HDIST, and the code length code's lengths in the order
// the format sends them (16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15).
InflaterTestBits dynamicHeader(int literalCodes, int distanceCodes, const QList<int> &codeLengthLengths)
{
    InflaterTestBits bits;
    bits.put(0, 1).put(2, 2).put(quint32(literalCodes - 257), 5).put(quint32(distanceCodes - 1), 5);
    bits.put(quint32(codeLengthLengths.size() - 4), 4);
    for (int length : codeLengthLengths)
        bits.put(quint32(length), 3);
    return bits;
}

// Code length codes used below (canonical codes by hand): A gives symbols 0 and 1 one bit each
// ("0", "1"); B gives 0 one bit and 1, 2 two bits ("0", "10", "11").
const QList<int> codeLengthsA = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const QList<int> codeLengthsB = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};

// Literal/length lengths sent with code B: 'a' and end-of-block two bits, length 3 (257) one.
InflaterTestBits oneDistanceBlock()
{
    InflaterTestBits bits = dynamicHeader(258, 1, codeLengthsB);
    for (int i = 0; i < 97; ++i)
        bits.code(0, 1);
    bits.code(0b11, 2); // 'a': 2
    for (int i = 98; i < 256; ++i)
        bits.code(0, 1);
    bits.code(0b11, 2).code(0b10, 1 + 1); // end of block: 2; 257: 1
    bits.code(0b10, 2);                   // the single distance code: 1
    return bits;
}

} // namespace

class TestRfbInflater : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // zlib's deflate at several levels and strategies, with each kind of flush between
    // rectangles, pulled in several sizes: every byte comes back, and after a sync or full
    // flush all of a rectangle comes out with its own data.
    void inflatesWhatZlibDeflates_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("strategy");
        QTest::addColumn<int>("flush");
        QTest::addColumn<qint64>("room");
        static const struct {
            const char *name;
            int level, strategy, flush;
            qint64 room;
        } cases[] = {
            {"level 6, sync flush, large pulls", 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 1 << 20},
            {"level 6, sync flush, 1-byte pulls", 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 1},
            {"level 1, full flush, 7-byte pulls", 1, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, 7},
            {"level 9, partial flush, 4096-byte pulls", 9, Z_DEFAULT_STRATEGY, Z_PARTIAL_FLUSH, 4096},
            {"level 9, block flush, 4096-byte pulls", 9, Z_DEFAULT_STRATEGY, Z_BLOCK, 4096},
            {"level 0 (stored), sync flush, 7-byte pulls", 0, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 7},
            {"filtered, block flush, large pulls", 6, Z_FILTERED, Z_BLOCK, 1 << 20},
            {"Huffman only, partial flush, 7-byte pulls", 6, Z_HUFFMAN_ONLY, Z_PARTIAL_FLUSH, 7},
            {"run-length, sync flush, 4096-byte pulls", 6, Z_RLE, Z_SYNC_FLUSH, 4096},
            {"fixed codes, block flush, 1-byte pulls", 6, Z_FIXED, Z_BLOCK, 1},
            {"fixed codes, full flush, large pulls", 9, Z_FIXED, Z_FULL_FLUSH, 1 << 20},
            {"no flush between rectangles, 4096-byte pulls", 6, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 4096},
        };
        for (const auto &c : cases)
            QTest::newRow(c.name) << c.level << c.strategy << c.flush << c.room;
    }
    void inflatesWhatZlibDeflates()
    {
        QFETCH(int, level);
        QFETCH(int, strategy);
        QFETCH(int, flush);
        QFETCH(qint64, room);
        const QList<QByteArray> rectangles = desktopRectangles(quint32(level * 100 + strategy * 10 + flush));
        InflaterTestDeflater deflater(level, strategy);
        QList<QByteArray> chunks;
        QByteArray original;
        for (const QByteArray &rectangle : rectangles) {
            chunks.append(deflater.chunk(rectangle, flush));
            original += rectangle;
        }
        // What the flushes held back comes out with the last rectangle.
        chunks.append(deflater.chunk({}, Z_SYNC_FLUSH));
        RFBInflater inflater;
        const InflateRun run = inflateChunks(inflater, chunks, room);
        QCOMPARE(int(run.status), int(RFBInflater::Status::ok));
        QCOMPARE(run.output.size(), original.size());
        QVERIFY(run.output == original);
        if (flush == Z_SYNC_FLUSH || flush == Z_FULL_FLUSH) {
            qsizetype expected = 0;
            for (qsizetype i = 0; i < rectangles.size(); ++i) {
                expected += rectangles[i].size();
                QCOMPARE(run.outputAfterChunk[i], expected);
            }
        }
    }

    // A stream with a dynamic block, a stored block and a fixed block, cut once at every byte,
    // and fed one byte at a time: input that ends inside a header, a code, or a stored block's
    // length is taken up again where it stopped.
    void resumesAtEveryCut()
    {
        InflaterTestDeflater deflater(9, Z_DEFAULT_STRATEGY);
        const QByteArray text = QByteArray("Halvane shows the guest's display; ").repeated(12);
        QByteArray noise;
        QRandomGenerator random(7);
        for (int i = 0; i < 300; ++i)
            noise.append(char(random.bounded(256)));
        QByteArray stream = deflater.chunk(text, Z_BLOCK);
        deflater.setLevel(0, Z_DEFAULT_STRATEGY);
        stream += deflater.chunk(noise, Z_BLOCK);
        deflater.setLevel(6, Z_FIXED);
        stream += deflater.chunk(text.left(100), Z_SYNC_FLUSH);
        const QByteArray original = text + noise + text.left(100);

        for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
            RFBInflater inflater;
            const InflateRun run = inflateChunks(inflater, {stream.left(cut), stream.mid(cut)}, 4096);
            QCOMPARE(int(run.status), int(RFBInflater::Status::ok));
            if (run.output != original)
                QFAIL(qPrintable(QStringLiteral("cut at %1 of %2").arg(cut).arg(stream.size())));
        }
        RFBInflater inflater;
        const InflateRun run = inflateChunks(inflater, bytewise(stream), 3);
        QVERIFY(run.output == original);
    }

    // Malformed data fails with a data error, whole or fed byte by byte, as zlib refuses it;
    // what comes before the fault is inflated as zlib inflates it. Odd but valid codes pass.
    void refusesMalformedData_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<bool>("malformed");
        QTest::addColumn<QByteArray>("expected"); // the output (up to the fault)

        QTest::newRow("compression method 7") << QByteArray::fromHex("7709") << true << QByteArray();
        QTest::newRow("window of 64 KiB") << QByteArray::fromHex("881c") << true << QByteArray();
        QTest::newRow("header check bits wrong") << QByteArray::fromHex("7802") << true << QByteArray();
        QTest::newRow("preset dictionary") << QByteArray::fromHex("78bb00000000") << true << QByteArray();
        QTest::newRow("block type 3") << InflaterTestBits().put(1, 1).put(3, 2).done() << true << QByteArray();
        QTest::newRow("stored block whose LEN and NLEN disagree")
            << InflaterTestBits().put(0, 1).put(0, 2).bytes(QByteArray::fromHex("05000000") + "hello").done()
            << true << QByteArray();
        QTest::newRow("stored block, then one whose NLEN is off by one")
            << InflaterTestBits().put(0, 1).put(0, 2).bytes(QByteArray::fromHex("0200fdff") + "hi")
                   .put(0, 1).put(0, 2).bytes(QByteArray::fromHex("0100fffe") + "!").done()
            << true << QByteArray("hi");
        QTest::newRow("287 literal/length codes") << InflaterTestBits().put(0, 1).put(2, 2).put(30, 5).put(0, 5).put(0, 4).done()
                                                  << true << QByteArray();
        QTest::newRow("31 distance codes") << InflaterTestBits().put(0, 1).put(2, 2).put(0, 5).put(30, 5).put(0, 4).done()
                                           << true << QByteArray();
        QTest::newRow("code length code over-subscribed") << dynamicHeader(257, 1, {1, 1, 1, 1}).done() << true
                                                          << QByteArray();
        QTest::newRow("code length code incomplete") << dynamicHeader(257, 1, {0, 0, 0, 1}).done() << true
                                                     << QByteArray();
        // zlib reads each bit as a zero length, so the block fails once all are read.
        QTest::newRow("code length code empty, lengths cut short")
            << dynamicHeader(257, 1, {0, 0, 0, 0}).put(0, 200).done() << false << QByteArray();
        QTest::newRow("code length code empty") << dynamicHeader(257, 1, {0, 0, 0, 0}).put(0xFF, 8).put(0, 250).done()
                                                << true << QByteArray();
        // 16 sorts after 0: "0" is 0, "1" is 16.
        QTest::newRow("repeat with nothing to repeat")
            << dynamicHeader(257, 1, {1, 0, 0, 1}).code(1, 1).put(0, 2).done() << true << QByteArray();
        // 0: "0", 18: "1"; 2 × 138 zeros for 258 lengths.
        QTest::newRow("zero run past the last length")
            << dynamicHeader(257, 1, {0, 0, 1, 1}).code(1, 1).put(127, 7).code(1, 1).put(127, 7).done() << true
            << QByteArray();
        QTest::newRow("no end-of-block code")
            << dynamicHeader(257, 1, {0, 0, 1, 1}).code(1, 1).put(127, 7).code(1, 1).put(109, 7).done() << true
            << QByteArray();
        {
            // Literals 0 and 1 and end-of-block all one bit long.
            InflaterTestBits bits = dynamicHeader(257, 1, codeLengthsA);
            bits.code(1, 1).code(1, 1);
            for (int i = 2; i < 256; ++i)
                bits.code(0, 1);
            bits.code(1, 1).code(0, 1);
            QTest::newRow("literal/length code over-subscribed") << bits.done() << true << QByteArray();
        }
        {
            // Literal 0 one bit and end-of-block two: half a code.
            InflaterTestBits bits = dynamicHeader(257, 1, codeLengthsB);
            bits.code(0b10, 2);
            for (int i = 1; i < 256; ++i)
                bits.code(0, 1);
            bits.code(0b11, 2).code(0, 1);
            QTest::newRow("literal/length code incomplete") << bits.done() << true << QByteArray();
        }
        {
            // End-of-block alone, one bit ("0"), no distance codes: an empty block, then "hi".
            InflaterTestBits bits = dynamicHeader(257, 1, codeLengthsA);
            for (int i = 0; i < 256; ++i)
                bits.code(0, 1);
            bits.code(1, 1).code(0, 1);
            bits.code(0, 1); // end of block
            bits.put(0, 1).put(0, 2).bytes(QByteArray::fromHex("0200fdff") + "hi");
            QTest::newRow("a lone end-of-block code of one bit") << bits.done() << false << QByteArray("hi");
        }
        // One distance code of one bit ("0"); literal/length: 257 "0", 'a' "10", end "11".
        QTest::newRow("a single distance code")
            << oneDistanceBlock().code(0b10, 2).code(0, 1).code(0, 1).code(0b11, 2).done() << false
            << QByteArray("aaaa");
        QTest::newRow("the unused distance code of a single one")
            << oneDistanceBlock().code(0b10, 2).code(0, 1).code(1, 1).code(0b11, 2).done() << true
            << QByteArray("a");
        // Fixed codes: 'a' is 0x30 + 0x61 in 8 bits, 257 is 7 bits of 1, 280-287 are 0xC0 + n.
        QTest::newRow("fixed literal/length code 286") << InflaterTestBits().put(0, 1).put(1, 2).code(0xC6, 8).done()
                                                       << true << QByteArray();
        QTest::newRow("fixed literal/length code 287")
            << InflaterTestBits().put(0, 1).put(1, 2).code(0x91, 8).code(0xC7, 8).done() << true << QByteArray("a");
        QTest::newRow("fixed distance code 30")
            << InflaterTestBits().put(0, 1).put(1, 2).code(0x91, 8).code(0x91, 8).code(1, 7).code(30, 5).done()
            << true << QByteArray("aa");
        QTest::newRow("fixed distance code 31")
            << InflaterTestBits().put(0, 1).put(1, 2).code(0x91, 8).code(1, 7).code(31, 5).done() << true
            << QByteArray("a");
        QTest::newRow("distance past the output")
            << InflaterTestBits().put(0, 1).put(1, 2).code(0x91, 8).code(1, 7).code(1, 5).done() << true
            << QByteArray("a");
        QTest::newRow("a match before any output")
            << InflaterTestBits().put(0, 1).put(1, 2).code(1, 7).code(0, 5).done() << true << QByteArray();
        QTest::newRow("distance back to the first byte")
            << InflaterTestBits().put(0, 1).put(1, 2).code(0x91, 8).code(0x92, 8).code(1, 7).code(1, 5).code(0, 7).done()
            << false << QByteArray("ababa");
    }
    void refusesMalformedData()
    {
        QFETCH(QByteArray, stream);
        QFETCH(bool, malformed);
        QFETCH(QByteArray, expected);
        QByteArray zlibOutput;
        QCOMPARE(zlibRefuses(stream, &zlibOutput), malformed);
        QCOMPARE(zlibOutput, expected);
        for (const QList<QByteArray> &chunks : {QList<QByteArray>{stream}, bytewise(stream)}) {
            RFBInflater inflater;
            const InflateRun run = inflateChunks(inflater, chunks, 5);
            QCOMPARE(run.output, expected);
            QCOMPARE(int(run.status), int(malformed ? RFBInflater::Status::zlibFailure : RFBInflater::Status::ok));
            if (malformed) {
                QCOMPARE(run.code, Z_DATA_ERROR);
                // It stays failed.
                uchar byte;
                QCOMPARE(int(inflater.pull(&byte, 1).status), int(RFBInflater::Status::zlibFailure));
            }
        }
    }

    // A stream that ends (final block, then the 4-byte Adler-32) is done; more input after it,
    // in the same rectangle or a later one, is refused with the count of bytes left.
    void streamEnd_data()
    {
        QTest::addColumn<QList<QByteArray>>("after");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("leftover");
        QTest::newRow("nothing after the trailer") << QList<QByteArray>{} << int(RFBInflater::Status::ok) << qint64(0);
        QTest::newRow("3 bytes after the trailer")
            << QList<QByteArray>{QByteArray("xyz")} << int(RFBInflater::Status::endedEarly) << qint64(3);
        QTest::newRow("a later rectangle")
            << QList<QByteArray>{QByteArray(), QByteArray("more")} << int(RFBInflater::Status::endedEarly)
            << qint64(4);
    }
    void streamEnd()
    {
        QFETCH(QList<QByteArray>, after);
        QFETCH(int, status);
        QFETCH(qint64, leftover);
        InflaterTestDeflater deflater(6, Z_DEFAULT_STRATEGY);
        const QByteArray data = QByteArray("final picture ").repeated(50);
        const QByteArray stream = deflater.chunk(data, Z_FINISH);
        // The trailer cut between rectangles; the extra bytes go with the last one.
        QList<QByteArray> chunks = {stream.left(stream.size() - 2), stream.right(2)};
        for (qsizetype i = 0; i < after.size(); ++i) {
            if (i == 0)
                chunks.back() += after[0];
            else
                chunks.append(after[i]);
        }
        RFBInflater inflater;
        const InflateRun run = inflateChunks(inflater, chunks, 100);
        QVERIFY(run.output == data);
        QCOMPARE(int(run.status), status);
        QCOMPARE(run.leftover, leftover);
    }
};

HALVANE_TEST_MAIN(TestRfbInflater)
#include "tst_rfbinflater.moc"
