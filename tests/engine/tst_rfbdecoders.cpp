/*
 * Exercises the VNC framebuffer store, the shared pixel-row helpers and the Tight and ZRLE
 * decoders against hand-built payloads. Helpers in the anonymous namespace build inputs the way a
 * server would. Hex strings become bytes, a Deflater produces sync-flushed zlib chunks that
 * continue one stream, and compactLength writes Tight's one-to-three-byte length prefix. Each slot
 * makes its own decoders, so zlib state carries over only between calls within one slot, and the
 * stream-continuation cases depend on that. Expected errors go through throwsKind, which matches
 * the thrown kind and, when asked, its value and, for Tight, its actual size.
 */
#include "engine/qemu/vnc/RFBFramebuffer.h"
#include "engine/qemu/vnc/RFBPixelRows.h"
#include "engine/qemu/vnc/TightDecoder.h"
#include "engine/qemu/vnc/ZRLEDecoder.h"
#include "support/TestSupport.h"

#include <QTest>

#include <zlib.h>

#include <cstring>
#include <deque>

using namespace halvane;

namespace {

// Turns a hex string with optional spaces into bytes, so payloads can be grouped by field; "80
// 112233" gives four bytes.
QByteArray hexRfbDecoders(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// A server-side deflate stream: each chunk ends with a sync flush, so the next chunk goes on
// with the same dictionary and no zlib header, as VNC servers send it.
class Deflater
{
public:
    // Compression level 6. The stream is initialised once and kept for the object's life, so every
    // chunk after the first continues the same dictionary.
    Deflater() { deflateInit(&m_stream, 6); }
    ~Deflater() { deflateEnd(&m_stream); }
    QByteArray chunk(const QByteArray &data)
    {
        // Sized to deflateBound plus 64 spare bytes so that one deflate call with a sync flush
        // fits; the unused tail is trimmed below by what avail_out reports as left.
        QByteArray out(int(deflateBound(&m_stream, uLong(data.size()))) + 64, '\0');
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
        m_stream.avail_in = uInt(data.size());
        m_stream.next_out = reinterpret_cast<Bytef *>(out.data());
        m_stream.avail_out = uInt(out.size());
        // Z_SYNC_FLUSH ends the output on a byte boundary without closing the stream, so the
        // decoder can inflate this chunk completely and still accept the next one.
        deflate(&m_stream, Z_SYNC_FLUSH);
        out.resize(out.size() - qsizetype(m_stream.avail_out));
        return out;
    }

private:
    // Zero-initialised so that zalloc, zfree and opaque are null and zlib uses its default
    // allocator.
    z_stream m_stream{};
};

// Writes Tight's compact length: seven bits per byte, lowest first, with the top bit set while
// more bytes follow; lengths above 0x3FFF take a third byte holding the remaining bits. For 200
// the bytes are c8 01 (200 & 0x7F = 0x48, plus 0x80, then 200 >> 7 = 1), and for 100 just 64.
QByteArray compactLength(qsizetype length)
{
    QByteArray bytes;
    bytes.append(char((length & 0x7F) | (length > 0x7F ? 0x80 : 0)));
    if (length > 0x7F) {
        bytes.append(char(((length >> 7) & 0x7F) | (length > 0x3FFF ? 0x80 : 0)));
        if (length > 0x3FFF)
            bytes.append(char(length >> 14));
    }
    return bytes;
}

// Copies a decoder's byte vector into a QByteArray so results can be compared and printed as hex.
QByteArray bytesOf(const std::vector<uchar> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

// Feeds the whole payload to decode in one call. The decoder is taken by reference, so its zlib
// streams persist across calls within a slot.
QByteArray tightDecode(TightDecoder &decoder, qint64 w, qint64 h, const QByteArray &payload)
{
    return bytesOf(decoder.decode(w, h, reinterpret_cast<const uchar *>(payload.constData()),
                                  payload.size()));
}

// Same as tightDecode, for ZRLE; the decoder's inflater also persists between calls.
QByteArray zrleDecode(ZRLEDecoder &decoder, qint64 w, qint64 h, const QByteArray &payload)
{
    return bytesOf(decoder.decode(w, h, reinterpret_cast<const uchar *>(payload.constData()),
                                  payload.size()));
}

// Returns count copies of one pixel's bytes back to back.
QByteArray repeated(const QByteArray &pixel, qsizetype count)
{
    return pixel.repeated(count);
}

// Runs `body`, which must throw E of `kind` (and `value` when given).
template<typename E, typename F>
bool throwsKind(F body, typename E::Kind kind, std::optional<qint64> value = std::nullopt,
                std::optional<qint64> actual = std::nullopt)
{
    // Returns false when body finishes without throwing. An exception of any type other than E is
    // not caught here and propagates out of this function.
    try {
        body();
    } catch (const E &error) {
        if (error.kind() != kind) {
            qWarning() << "other kind" << error.description();
            return false;
        }
        if (value && error.value() != *value) {
            qWarning() << "other value" << error.description();
            return false;
        }
        // Only TightDecodeError carries an actual size, so this check is compiled in for that type
        // alone; for ZRLE errors `actual` is ignored.
        if constexpr (std::is_same_v<E, TightDecodeError>) {
            if (actual && error.actual() != *actual) {
                qWarning() << "other actual" << error.description();
                return false;
            }
        }
        return true;
    }
    return false;
}

} // namespace

// Qt Test runs the private slots in declaration order. A slot ending in _data fills the table that
// the slot of the same base name reads through QFETCH, once per row.
class TestRfbDecoders : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // ---- framebuffer ----
    void framebufferResize()
    {
        // A 2x1 store; the raw rectangle writes one pixel at the origin with the bytes 10 20 30
        // 00.
        RFBFramebuffer fb(2, 1);
        fb.applyRaw({0, 0, 1, 1, 0}, hexRfbDecoders("10203000"));
        // Resizing to the current size keeps the contents, as the next check shows.
        fb.resize(2, 1);
        QCOMPARE(uchar(fb.pixels()[0]), uchar(0x10));
        // A new size drops the old pixels: all six pixels of the 3x2 image come back as opaque
        // black, 00 00 00 ff.
        fb.resize(3, 2);
        QCOMPARE(fb.makeImage()->pixels, QByteArray::fromHex("000000ff").repeated(6));
        // A negative width is held at zero while the height is kept, and an empty store yields no
        // image at all.
        fb.resize(-3, 10);
        QCOMPARE(fb.width(), 0);
        QCOMPARE(fb.height(), 10);
        QVERIFY(fb.pixels().isEmpty());
        QVERIFY(!fb.makeImage());
    }

    void framebufferImage()
    {
        RFBFramebuffer fb(1, 1);
        fb.applyRaw({0, 0, 1, 1, 0}, hexRfbDecoders("10203000"));
        const std::optional<GuestDisplayImage> image = fb.makeImage();
        QVERIFY(image);
        // The stored bytes 10 20 30 00 come back as 0xFF302010: the first byte is the lowest, and
        // the top byte is set to FF.
        QCOMPARE(image->pixel(0, 0), 0xFF302010u);
        fb.applyRaw({0, 0, 1, 1, 0}, hexRfbDecoders("00000000"));
        QCOMPARE(image->pixel(0, 0), 0xFF302010u); // independent of later changes
    }

    // The framebuffer writes into stores that images no longer hold and brings them up to date
    // from what changed since; a region it forgets shows an old picture in a later image, and
    // a store reused too early changes an image already handed out. A plain screen copy per
    // image is the model; images are held and released the way a view and a slow hand-off do.
    void framebufferStoresTakeTurns_data()
    {
        QTest::addColumn<int>("held"); // images kept alive at once
        QTest::newRow("view holds the newest") << 1;
        QTest::newRow("view and hand-off slot") << 2;
        QTest::newRow("slow view holds more than the spares") << 7;
        QTest::newRow("history too short for an old spare") << 12;
    }

    void framebufferStoresTakeTurns()
    {
        QFETCH(int, held);
        constexpr int w = 23, h = 17;
        RFBFramebuffer fb(w, h);
        // The model starts as the framebuffer's cleared state, opaque black, and takes every write
        // the same way, so a whole image can be compared byte for byte.
        QByteArray model = QByteArray::fromHex("000000ff").repeated(w * h);
        std::deque<std::pair<GuestDisplayImage, QByteArray>> images;
        quint32 seed = 7;
        // A fixed-seed linear congruential generator that drops the low 8 bits before the modulo;
        // the same seed gives the same 120 frames on every run.
        auto next = [&](int bound) {
            seed = seed * 1103515245u + 12345u;
            return int((seed >> 8) % quint32(bound));
        };
        for (int frame = 0; frame < 120; ++frame) {
            // Most frames make 1 to 4 writes, and every ninth frame (0, 9, 18 and so on) makes 1
            // to 90.
            const int writes = 1 + next(frame % 9 == 0 ? 90 : 4); // sometimes past the region cap
            for (int i = 0; i < writes; ++i) {
                const int x = next(w), y = next(h);
                // Width and height are drawn so that the rectangle never crosses the right or
                // bottom edge: x = 20 in the 23-wide store gives rw in 1..3.
                const int rw = 1 + next(w - x), rh = 1 + next(h - y);
                const char colour = char(1 + next(250));
                // Kind 0 writes raw data, 1 writes through a target, and 2 copies a rectangle.
                const int kind = next(3);
                if (kind == 2) {
                    // The source also lies fully inside the store, and it may overlap the
                    // destination.
                    const int sx = next(w - rw + 1), sy = next(h - rh + 1);
                    fb.applyCopyRect({x, y, rw, rh, 1}, sx, sy);
                    // The model's copy reads from a snapshot, so an overlapping source is taken as
                    // it was before the copy; the framebuffer must match that.
                    const QByteArray before = model;
                    for (int r = 0; r < rh; ++r)
                        std::memcpy(model.data() + ((y + r) * w + x) * 4,
                                    before.constData() + ((sy + r) * w + sx) * 4, size_t(rw) * 4);
                    continue;
                }
                QByteArray pixels;
                for (int p = 0; p < rw * rh; ++p)
                    pixels.append(char(colour + p)).append(colour).append(char(frame)).append(char(0xFF));
                if (kind == 0) {
                    fb.applyRaw({x, y, rw, rh, 0}, pixels);
                } else {
                    // targetFor hands back a pointer and a stride into the store for the caller to
                    // fill row by row; the rows are copied in exactly as applyRaw's data would
                    // land.
                    const auto target = fb.targetFor({x, y, rw, rh, 7});
                    QVERIFY(target);
                    for (int r = 0; r < rh; ++r)
                        std::memcpy(target->pixels + r * target->stride,
                                    pixels.constData() + r * rw * 4, size_t(rw) * 4);
                }
                for (int r = 0; r < rh; ++r)
                    std::memcpy(model.data() + ((y + r) * w + x) * 4,
                                pixels.constData() + r * rw * 4, size_t(rw) * 4);
            }
            // Every image must equal the model after this frame's writes. This fails if a store
            // being reused misses any region changed since it was last current.
            const std::optional<GuestDisplayImage> image = fb.makeImage();
            QVERIFY(image);
            QVERIFY2(image->pixels == model, qPrintable(QStringLiteral("frame %1").arg(frame)));
            // Each image is kept with its own model snapshot, so that a later write reaching it
            // can be detected.
            images.emplace_back(*image, model);
            // Sometimes the holder lets go of everything at once, as a hidden view does.
            while (int(images.size()) > held || (frame % 17 == 16 && !images.empty()))
                images.pop_front();
            // Images still held must be unchanged by every later frame's writes.
            for (const auto &[kept, picture] : images)
                QVERIFY2(kept.pixels == picture, qPrintable(QStringLiteral("after frame %1").arg(frame)));
        }
    }

    void framebufferRawClipping_data()
    {
        QTest::addColumn<RFBRectangleHeader>("header");
        QTest::addColumn<int>("shortBy");
        QTest::addColumn<QString>("expected"); // 4x2 store, one letter per pixel, . = untouched
        // Pixels are lettered in reading order: a and b on the rectangle's first row, c and d on
        // its second.
        QTest::newRow("inside") << RFBRectangleHeader{1, 0, 2, 2, 0} << 0 << ".ab.\n.cd.";
        QTest::newRow("right edge keeps two leftmost columns")
            << RFBRectangleHeader{2, 0, 4, 1, 0} << 0 << "..ab\n....";
        // x = -1 puts pixel a outside the store, so only b lands, at (0, 1).
        QTest::newRow("negative x drops left columns")
            << RFBRectangleHeader{-1, 1, 2, 1, 0} << 0 << "....\nb...";
        QTest::newRow("below the bottom") << RFBRectangleHeader{0, 2, 1, 1, 0} << 0 << "....\n....";
        // The data is one byte short of the 8 bytes a 2x1 rectangle needs, and the whole rectangle
        // is refused rather than partly written.
        QTest::newRow("one byte short changes nothing")
            << RFBRectangleHeader{0, 0, 2, 1, 0} << 1 << "....\n....";
        QTest::newRow("zero width") << RFBRectangleHeader{0, 0, 0, 1, 0} << 0 << "....\n....";
    }

    void framebufferRawClipping()
    {
        QFETCH(RFBRectangleHeader, header);
        QFETCH(int, shortBy);
        QFETCH(QString, expected);
        RFBFramebuffer fb(4, 2);
        QByteArray pixels;
        // Each pixel is four copies of its letter, so the first byte read back shows which source
        // pixel landed there.
        for (qint64 i = 0; i < header.width * header.height; ++i)
            pixels.append(QByteArray(4, char('a' + i)));
        pixels.chop(shortBy);
        fb.applyRaw(header, pixels);
        QString got;
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 4; ++x) {
                // Only the first byte of each pixel is read; a zero there means the store's
                // initial contents were not overwritten.
                const uchar c = uchar(fb.pixels()[(y * 4 + x) * 4]);
                got.append(c ? QChar(c) : QChar('.'));
            }
            if (y == 0)
                got.append('\n');
        }
        QCOMPARE(got, expected);
    }

    void framebufferCopyRect_data()
    {
        QTest::addColumn<RFBRectangleHeader>("header");
        QTest::addColumn<int>("sourceX");
        QTest::addColumn<int>("sourceY");
        QTest::addColumn<QString>("expected"); // 3x3 store starting as "abc/def/ghi"
        // Copying rows 0-1 onto rows 1-2 must read row 1 before it is overwritten, giving
        // abc/abc/def rather than abc/abc/abc.
        QTest::newRow("one row down onto itself") << RFBRectangleHeader{0, 1, 3, 2, 1} << 0 << 0
                                                  << "abc/abc/def";
        QTest::newRow("one row up onto itself") << RFBRectangleHeader{0, 0, 3, 2, 1} << 0 << 1
                                                << "def/ghi/ghi";
        QTest::newRow("one pixel right") << RFBRectangleHeader{1, 0, 2, 3, 1} << 0 << 0
                                         << "aab/dde/ggh";
        QTest::newRow("one pixel left") << RFBRectangleHeader{0, 0, 2, 3, 1} << 1 << 0
                                        << "bcc/eff/hii";
        // The source starts at (1, 2), and its third column would be at x = 3, outside the store.
        // Only the two columns inside are copied, h and i to x 0 and 1, and c stays.
        QTest::newRow("source past the right edge") << RFBRectangleHeader{0, 0, 3, 1, 1} << 1 << 2
                                                    << "hic/def/ghi";
        QTest::newRow("destination outside") << RFBRectangleHeader{5, 5, 2, 2, 1} << 0 << 0
                                             << "abc/def/ghi";
        // Only destination x = 1 is written, from source x = 0; destination x = 0 keeps its
        // letter.
        QTest::newRow("negative source") << RFBRectangleHeader{0, 0, 2, 2, 1} << -1 << 0
                                         << "aac/ddf/ghi"; // column 0 of the source is outside
    }

    void framebufferCopyRect()
    {
        QFETCH(RFBRectangleHeader, header);
        QFETCH(int, sourceX);
        QFETCH(int, sourceY);
        QFETCH(QString, expected);
        RFBFramebuffer fb(3, 3);
        QByteArray pixels;
        for (char c = 'a'; c <= 'i'; ++c)
            pixels.append(QByteArray(4, c));
        // Fills the store with a..i in reading order before the copy.
        fb.applyRaw({0, 0, 3, 3, 0}, pixels);
        fb.applyCopyRect(header, sourceX, sourceY);
        QString got;
        for (int i = 0; i < 9; ++i) {
            got.append(QChar(uchar(fb.pixels()[i * 4])));
            if (i % 3 == 2 && i < 8)
                got.append('/');
        }
        QCOMPARE(got, expected);
    }

    // ---- the decoders' row loops ----

    // Every way of widening a row (the portable one, and the byte shuffle where the processor
    // has it) at every width up to a few steps of each: a step that reads or writes one pixel
    // too far, or leaves one out near the end, shows here. The row sits at the very end of its
    // buffer so that a read past it is caught by the sanitizers.
    void pixelRowsWidenEveryWidth()
    {
        using namespace rfbpixels;
        // Pairs the two byte orders of one implementation so that both are checked at every width.
        struct Way
        {
            const char *name;
            void (*blueFirst)(quint32 *, const uchar *, qsizetype, quint32);
            void (*redFirst)(quint32 *, const uchar *, qsizetype, quint32);
        };
        // The portable widening is always present. The SSSE3 one joins only when the build has the
        // x86 path and the processor reports SSSE3.
        std::vector<Way> ways{{"portable", widenRowPortable<Order::blueFirst>, widenRowPortable<Order::redFirst>}};
#ifdef HALVANE_RFB_PIXEL_ROWS_X86
        if (cpuHasSsse3())
            ways.push_back({"ssse3", widenRowSsse3<Order::blueFirst>, widenRowSsse3<Order::redFirst>});
#endif
        for (const Way &way : ways) {
            for (qsizetype count = 0; count <= 40; ++count) {
                // Exactly count * 3 bytes with no slack, so any read past the last pixel falls
                // outside the allocation.
                std::vector<uchar> bytes(size_t(count * 3));
                for (size_t i = 0; i < bytes.size(); ++i)
                    bytes[i] = uchar(i * 37 + 11);
                // The unused value is ORed into every pixel: with 0 the top byte must come out
                // zero, and with 0xFF000000 it must be set.
                for (const quint32 unused : {0u, 0xFF000000u}) {
                    // One extra slot holding 0x12345678 past the row catches a write one pixel too
                    // far.
                    std::vector<quint32> blue(size_t(count + 1), 0x12345678u), red = blue;
                    way.blueFirst(blue.data(), bytes.data(), count, unused);
                    way.redFirst(red.data(), bytes.data(), count, unused);
                    for (qsizetype x = 0; x < count; ++x) {
                        const uchar *p = bytes.data() + x * 3;
                        const quint32 b = p[0], g = p[1], r = p[2];
                        // Blue-first keeps the source bytes in order in the low 24 bits, and
                        // red-first swaps the first and third: bytes 01 02 03 give 0x030201 and
                        // 0x010203.
                        QVERIFY2(blue[size_t(x)] == (b | g << 8 | r << 16 | unused),
                                 qPrintable(QStringLiteral("%1 blue first, %2 pixels, pixel %3").arg(way.name).arg(count).arg(x)));
                        QVERIFY2(red[size_t(x)] == (r | g << 8 | b << 16 | unused),
                                 qPrintable(QStringLiteral("%1 red first, %2 pixels, pixel %3").arg(way.name).arg(count).arg(x)));
                    }
                    QCOMPARE(blue[size_t(count)], 0x12345678u);
                    QCOMPARE(red[size_t(count)], 0x12345678u);
                }
            }
        }
    }

    // A run of one colour: exactly its pixels, or, where the row has room after it, possibly
    // up to 4 pixels but never past the room.
    void pixelRowsFill()
    {
        // For every run length up to 40, room is the row's capacity from the run's start: exactly
        // the run, or 1, 3 or 8 more.
        for (qsizetype count = 0; count <= 40; ++count) {
            for (qsizetype room : {count, count + 1, count + 3, count + 8}) {
                std::vector<quint32> row(size_t(count + 12), 5u);
                rfbpixels::fillRow(row.data(), count, 9u, room);
                for (qsizetype x = 0; x < qsizetype(row.size()); ++x) {
                    // Pixels past the run may be written only below min(room, 4), and only when
                    // that is beyond the run. Count 1 with room 9 may write up to x = 3, count 2
                    // with room 3 up to x = 2, and count 6 nothing past x = 5.
                    const bool run = x < count, mayWrite = x < std::max<qsizetype>(count, std::min<qsizetype>(room, 4));
                    // Inside the run every pixel must be 9; outside it, a pixel either may be
                    // written or must still hold the filler 5.
                    QVERIFY2(run ? row[size_t(x)] == 9u : mayWrite || row[size_t(x)] == 5u,
                             qPrintable(QStringLiteral("count %1, room %2, pixel %3").arg(count).arg(room).arg(x)));
                }
            }
        }
    }

    // ---- Tight ----
    void tightUncompressed_data()
    {
        QTest::addColumn<qint64>("width");
        QTest::addColumn<qint64>("height");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("pixels");
        // Control 0x80 is a fill: one RGB triple 11 22 33 becomes 33 22 11 00 in every pixel, with
        // the byte order reversed and a zero fourth byte.
        QTest::newRow("fill") << qint64(2) << qint64(2) << hexRfbDecoders("80 112233")
                              << repeated(hexRfbDecoders("33221100"), 4);
        // Six bytes of data are fewer than 12, so they follow the control byte directly, with no
        // length and no zlib.
        QTest::newRow("copy 2x1 without compact length")
            << qint64(2) << qint64(1) << hexRfbDecoders("00 010203 040506") << hexRfbDecoders("03020100 06050400");
        // Control 0x40 sets the explicit-filter bit on stream 0. Filter 1 is the palette and 01 is
        // the count minus one, so two colours at one bit per pixel. Width 10 needs two bytes per
        // row: 0x80 gives white then seven blacks, 0x7f's top two bits give black and white, and
        // its last six bits are padding.
        QTest::newRow("palette 2 colours width 10 ignores padding bits")
            << qint64(10) << qint64(1) << hexRfbDecoders("40 01 01 000000 ffffff 80 7f")
            << hexRfbDecoders("ffffff00") + repeated(hexRfbDecoders("00000000"), 8) + hexRfbDecoders("ffffff00");
        // Three colours take a whole byte per pixel, here indices 2, 1 and 0.
        QTest::newRow("palette 3 colours one byte per pixel")
            << qint64(3) << qint64(1) << hexRfbDecoders("40 01 02 ff0000 00ff00 0000ff 02 01 00")
            << hexRfbDecoders("ff000000 00ff0000 0000ff00");
        // Filter 2 is the gradient; all-zero residuals predict and produce zero.
        QTest::newRow("gradient all zero is black")
            << qint64(2) << qint64(1) << hexRfbDecoders("40 02 000000 000000") << repeated(hexRfbDecoders("00000000"), 2);
        QTest::newRow("gradient single pixel is its data")
            << qint64(1) << qint64(1) << hexRfbDecoders("40 02 0a1420") << hexRfbDecoders("20140a00");
        // On one row, each pixel adds its residual to the pixel on its left: 0a, then 0a + 01 =
        // 0b, then 0b + 02 = 0d.
        QTest::newRow("gradient 3x1 predicts from the left")
            << qint64(3) << qint64(1) << hexRfbDecoders("40 02 0a0a0a 010101 020202")
            << hexRfbDecoders("0a0a0a00 0b0b0b00 0d0d0d00");
        // Zero width means no pixels, so the decoder reads the control byte and expects nothing
        // more, whatever the height.
        QTest::newRow("zero width consumes only the control byte")
            << qint64(0) << qint64(5) << hexRfbDecoders("00") << QByteArray();
    }

    void tightUncompressed()
    {
        QFETCH(qint64, width);
        QFETCH(qint64, height);
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, pixels);
        TightDecoder decoder;
        // Hex with spaces makes a mismatch show pixel by pixel.
        QCOMPARE(tightDecode(decoder, width, height, payload).toHex(' '), pixels.toHex(' '));
    }

    void tightGradient2x2()
    {
        // Worked by hand: (1,0) predicts 10, (0,1) predicts 10, (1,1) predicts 40 + 30 - 10.
        TightDecoder decoder;
        Deflater stream;
        // Twelve bytes reach Tight's compression threshold, so the data goes through stream 0 with
        // a compact length. The results are 0a, then (1,0) = 1e, (0,1) = 28, and (1,1) = 3c + 05 =
        // 41.
        const QByteArray z = stream.chunk(hexRfbDecoders("0a0a0a 141414 1e1e1e 050505"));
        QCOMPARE(tightDecode(decoder, 2, 2, hexRfbDecoders("40 02") + compactLength(z.size()) + z).toHex(' '),
                 hexRfbDecoders("0a0a0a00 1e1e1e00 28282800 41414100").toHex(' '));
    }

    void tightErrors_data()
    {
        QTest::addColumn<qint64>("width");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("value");
        using K = TightDecodeError::Kind;
        // A fill carries exactly three colour bytes: four leave one trailing, and two are
        // truncated.
        QTest::newRow("fill with five bytes") << qint64(1) << hexRfbDecoders("80 11223344") << int(K::trailingBytes) << qint64(1);
        QTest::newRow("fill with three bytes") << qint64(1) << hexRfbDecoders("80 1122") << int(K::truncated) << qint64(0);
        QTest::newRow("empty payload") << qint64(1) << QByteArray() << int(K::truncated) << qint64(0);
        // The compression type is the control byte's top four bits: 0x90 gives 9 and 0xf0 gives
        // 15, and both are refused.
        QTest::newRow("jpeg") << qint64(1) << hexRfbDecoders("90 00") << int(K::unsupportedCompression) << qint64(9);
        QTest::newRow("compression type 15") << qint64(1) << hexRfbDecoders("f0") << int(K::unsupportedCompression) << qint64(15);
        QTest::newRow("filter 3") << qint64(1) << hexRfbDecoders("40 03") << int(K::unknownFilter) << qint64(3);
        QTest::newRow("filter byte missing") << qint64(1) << hexRfbDecoders("40") << int(K::truncated) << qint64(0);
        QTest::newRow("palette short") << qint64(1) << hexRfbDecoders("40 01 02 ffffff") << int(K::truncated) << qint64(0);
        // Index 3 at the second pixel lies outside a palette of three colours (0 to 2).
        QTest::newRow("palette index 3 of 3 colours")
            << qint64(3) << hexRfbDecoders("40 01 02 ff0000 00ff00 0000ff 00 03 00") << int(K::paletteIndexOutOfRange) << qint64(0);
        QTest::newRow("copy data short") << qint64(2) << hexRfbDecoders("00 0102030405") << int(K::truncated) << qint64(0);
        // Four pixels are 12 bytes, which must come compressed with a compact length; 0xff has its
        // continuation bit set, but no byte follows.
        QTest::newRow("compact length past the end") << qint64(4) << hexRfbDecoders("00 ff") << int(K::truncated) << qint64(0);
        // The length announces five compressed bytes, but only two remain.
        QTest::newRow("zlib bytes past the end") << qint64(4) << hexRfbDecoders("00 05 0000") << int(K::truncated) << qint64(0);
        // Four ff bytes are no valid zlib header, and the zlib error code becomes the error's
        // value.
        QTest::newRow("zlib garbage") << qint64(4) << hexRfbDecoders("00 04 ffffffff") << int(K::zlibFailure) << qint64(Z_DATA_ERROR);
    }

    void tightErrors()
    {
        QFETCH(qint64, width);
        QFETCH(QByteArray, payload);
        QFETCH(int, kind);
        QFETCH(qint64, value);
        TightDecoder decoder;
        // Truncation is matched by kind only; every other kind also checks its value.
        QVERIFY(throwsKind<TightDecodeError>([&] { tightDecode(decoder, width, 1, payload); },
                                             TightDecodeError::Kind(kind),
                                             kind == int(TightDecodeError::Kind::truncated)
                                                 ? std::nullopt
                                                 : std::optional(value)));
    }

    void tightErrorTexts()
    {
        QCOMPARE(TightDecodeError(TightDecodeError::Kind::unsupportedCompression, 9).description(),
                 QStringLiteral("Tight compression type 9 is not supported"));
        QCOMPARE(TightDecodeError(TightDecodeError::Kind::sizeMismatch, 12, 13).description(),
                 QStringLiteral("Tight data size mismatch: expected 12, got 13"));
    }

    void tightStreamsAndResets()
    {
        TightDecoder decoder;
        Deflater stream0, stream1;
        // Four RGB pixels make 12 bytes, enough to go through zlib; each pixel comes back with its
        // bytes reversed and a zero fourth byte.
        const QByteArray pixels4 = hexRfbDecoders("010203 040506 070809 0a0b0c");
        const QByteArray expected = hexRfbDecoders("03020100 06050400 09080700 0c0b0a00");
        // Stream 0, two rectangles: the second continues the dictionary without a header.
        for (int i = 0; i < 2; ++i) {
            const QByteArray z = stream0.chunk(pixels4);
            QCOMPARE(tightDecode(decoder, 4, 1, hexRfbDecoders("00") + compactLength(z.size()) + z), expected);
        }
        // The stream is created on first use and kept for the next rectangle.
        QVERIFY(decoder.hasStream(0));
        // 0x0F with only stream 0 present: stream 0 reset, a fresh one decodes a new stream.
        Deflater fresh0;
        const QByteArray z0 = fresh0.chunk(pixels4);
        // 0x0F sets the reset bits of all four streams and selects stream 0 (bits 4 and 5 clear),
        // so a new Deflater's output, zlib header included, is accepted.
        QCOMPARE(tightDecode(decoder, 4, 1, hexRfbDecoders("0f") + compactLength(z0.size()) + z0), expected);
        // Stream 1.
        const QByteArray z1 = stream1.chunk(pixels4);
        // 0x10 selects stream 1 through bits 4 and 5, with no resets.
        QCOMPARE(tightDecode(decoder, 4, 1, hexRfbDecoders("10") + compactLength(z1.size()) + z1), expected);
        QVERIFY(decoder.hasStream(1));
        // 0x13: ends streams 0 and 1, then inflates with a fresh stream 1.
        Deflater fresh1;
        const QByteArray z2 = fresh1.chunk(pixels4);
        // Low bits 0011 reset streams 0 and 1, and bits 4 and 5 select stream 1. Stream 0 is not
        // recreated, because this rectangle does not use it.
        QCOMPARE(tightDecode(decoder, 4, 1, hexRfbDecoders("13") + compactLength(z2.size()) + z2), expected);
        QVERIFY(!decoder.hasStream(0));
        QVERIFY(decoder.hasStream(1));
        // Without the reset, data from a fresh server stream is refused by the old dictionary.
        Deflater fresh1Again;
        const QByteArray z3 = fresh1Again.chunk(pixels4);
        // A new Deflater starts with a zlib header that the running stream 1 cannot take, and no
        // reset bit is set.
        QVERIFY(throwsKind<TightDecodeError>(
            [&] { tightDecode(decoder, 4, 1, hexRfbDecoders("10") + compactLength(z3.size()) + z3); },
            TightDecodeError::Kind::zlibFailure));
        // 0x90 applies no reset (its low bits are 0) and is refused.
        QVERIFY(throwsKind<TightDecodeError>([&] { tightDecode(decoder, 1, 1, hexRfbDecoders("90")); },
                                             TightDecodeError::Kind::unsupportedCompression, 9));
        // The refused rectangle left stream 1 in place.
        QVERIFY(decoder.hasStream(1));
    }

    void tightSizeMismatch_data()
    {
        QTest::addColumn<int>("extra");
        QTest::newRow("one byte more") << 1;
        QTest::newRow("one byte less") << -1;
    }

    void tightSizeMismatch()
    {
        QFETCH(int, extra);
        TightDecoder decoder;
        Deflater stream;
        // A 4x1 rectangle needs exactly 12 bytes. The stream inflates to 13 or 11, and the error
        // reports 12 as expected and the inflated count as actual.
        const QByteArray z = stream.chunk(QByteArray(12 + extra, 'x'));
        QVERIFY(throwsKind<TightDecodeError>(
            [&] { tightDecode(decoder, 4, 1, hexRfbDecoders("00") + compactLength(z.size()) + z); },
            TightDecodeError::Kind::sizeMismatch, 12, 12 + extra));
    }

    void tightStreamEndWithInputLeft()
    {
        // A complete zlib stream followed by more bytes must fail, not loop.
        TightDecoder decoder;
        // compress writes a complete zlib stream, end marker included, into a buffer large enough
        // for 12 bytes; the four bytes appended after it are reported as trailing.
        QByteArray z(64, '\0');
        uLongf size = uLongf(z.size());
        const QByteArray data(12, 'x');
        compress(reinterpret_cast<Bytef *>(z.data()), &size,
                 reinterpret_cast<const Bytef *>(data.constData()), uLong(data.size()));
        z.resize(qsizetype(size));
        z.append("junk");
        QVERIFY(throwsKind<TightDecodeError>(
            [&] { tightDecode(decoder, 4, 1, hexRfbDecoders("00") + compactLength(z.size()) + z); },
            TightDecodeError::Kind::trailingBytes, 4));
    }

    // ---- ZRLE ----
    void zrleTiles_data()
    {
        QTest::addColumn<qint64>("width");
        QTest::addColumn<qint64>("height");
        QTest::addColumn<QByteArray>("tiles");
        QTest::addColumn<QByteArray>("pixels");
        // Subencoding 1 is a solid tile, one three-byte colour for all its pixels. Unlike Tight,
        // ZRLE keeps the bytes in order: 10 20 30 becomes 10 20 30 00.
        QTest::newRow("solid tile") << qint64(2) << qint64(2) << hexRfbDecoders("01 102030")
                                    << repeated(hexRfbDecoders("10203000"), 4);
        // Subencoding 0 is raw, one three-byte colour per pixel.
        QTest::newRow("raw tile") << qint64(2) << qint64(1) << hexRfbDecoders("00 010203 040506")
                                  << hexRfbDecoders("01020300 04050600");
        // Tiles are 64 pixels wide, so 65 columns need a second tile for the last column.
        QTest::newRow("65x1 is two tiles")
            << qint64(65) << qint64(1) << hexRfbDecoders("01 0a0a0a 01 0b0b0b")
            << repeated(hexRfbDecoders("0a0a0a00"), 64) + hexRfbDecoders("0b0b0b00");
        // Subencoding 2 is a packed palette of two colours at one bit per pixel, with each row
        // starting on a fresh byte: a0 gives 1, 0, 1 and 40 gives 0, 1, 0.
        QTest::newRow("packed palette 2 colours")
            << qint64(3) << qint64(2) << hexRfbDecoders("02 000000 ffffff a0 40")
            << hexRfbDecoders("ffffff00 00000000 ffffff00 00000000 ffffff00 00000000");
        // Three colours take two bits each: 0x18 is 00 01 10 00, and the second byte supplies the
        // fifth pixel, index 0.
        QTest::newRow("packed palette 3 colours width 5 two bytes per row")
            << qint64(5) << qint64(1) << hexRfbDecoders("03 010101 020202 030303 18 00")
            << hexRfbDecoders("01010100 02020200 03030300 01010100 01010100");
        // Five colours take four bits each: 0x43 gives 4 and 3, and 0x20 gives 2.
        QTest::newRow("packed palette 5 colours 4 bits")
            << qint64(3) << qint64(1) << hexRfbDecoders("05 000000 010101 020202 030303 040404 43 20")
            << hexRfbDecoders("04040400 03030300 02020200");
        // Subencoding 128 is plain RLE: each run is a colour followed by length bytes that are
        // summed plus one, where 255 means another byte follows. Here 255 + 255 + 3 + 1 = 514, and
        // 0x3d + 1 = 62 fills the rest of the 576-pixel 64x9 tile.
        QTest::newRow("plain rle run 255 255 3 is 514 pixels")
            << qint64(64) << qint64(9) << hexRfbDecoders("80 050505 ffff03 060606 3d")
            << repeated(hexRfbDecoders("05050500"), 514) + repeated(hexRfbDecoders("06060600"), 62);
        // Subencoding 130 is palette RLE with two colours. An index with its top bit set (0x80,
        // 0x81) is followed by a run length, here 1 + 1 = 2 pixels each.
        QTest::newRow("palette rle")
            << qint64(4) << qint64(1) << hexRfbDecoders("82 0a0a0a 0b0b0b 80 01 81 01")
            << hexRfbDecoders("0a0a0a00 0a0a0a00 0b0b0b00 0b0b0b00");
        // An empty rectangle needs no tiles, and the slot then passes an empty payload rather than
        // a deflated chunk.
        QTest::newRow("zero width inflates to nothing") << qint64(0) << qint64(4) << QByteArray()
                                                        << QByteArray();
    }

    void zrleTiles()
    {
        QFETCH(qint64, width);
        QFETCH(qint64, height);
        QFETCH(QByteArray, tiles);
        QFETCH(QByteArray, pixels);
        ZRLEDecoder decoder;
        Deflater stream;
        const QByteArray payload = tiles.isEmpty() ? QByteArray() : stream.chunk(tiles);
        QCOMPARE(zrleDecode(decoder, width, height, payload).toHex(' '), pixels.toHex(' '));
    }

    void zrleTileOrder()
    {
        // 100 x 70: four solid tiles in the order (0,0) 64x64, (64,0) 36x64, (0,64) 64x6,
        // (64,64) 36x6.
        ZRLEDecoder decoder;
        Deflater stream;
        const QByteArray payload = stream.chunk(hexRfbDecoders("01 010101 01 020202 01 030303 01 040404"));
        // 100 x 70 is two tile columns and two tile rows, with the right and bottom tiles cut
        // short; the checked corners confirm that tiles go left to right, then top to bottom.
        const QByteArray out = zrleDecode(decoder, 100, 70, payload);
        auto at = [&](int x, int y) { return uchar(out[(y * 100 + x) * 4]); };
        QCOMPARE(at(0, 0), uchar(1));
        QCOMPARE(at(63, 63), uchar(1));
        QCOMPARE(at(64, 0), uchar(2));
        QCOMPARE(at(99, 63), uchar(2));
        QCOMPARE(at(0, 64), uchar(3));
        QCOMPARE(at(63, 69), uchar(3));
        QCOMPARE(at(64, 64), uchar(4));
        QCOMPARE(at(99, 69), uchar(4));
        // The bound on inflated bytes for this size; zrleLimitExactly accepts exactly this many
        // and refuses one more.
        QCOMPARE(ZRLEDecoder::maximumInflatedBytes(100, 70), qint64(30112));
    }

    void zrleErrors_data()
    {
        QTest::addColumn<qint64>("width");
        QTest::addColumn<qint64>("height");
        QTest::addColumn<QByteArray>("tiles");
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("value");
        using K = ZRLEDecodeError::Kind;
        // 17 is above the largest packed palette of 16 colours, and 129 sits between plain RLE
        // (128) and palette RLE (130 and up).
        QTest::newRow("subencoding 17") << qint64(1) << qint64(1) << hexRfbDecoders("11") << int(K::badSubencoding) << qint64(17);
        QTest::newRow("subencoding 129") << qint64(1) << qint64(1) << hexRfbDecoders("81") << int(K::badSubencoding) << qint64(129);
        QTest::newRow("one byte after the last tile") << qint64(1) << qint64(1) << hexRfbDecoders("01 010203 00")
                                                      << int(K::trailingBytes) << qint64(1);
        QTest::newRow("raw tile short") << qint64(2) << qint64(1) << hexRfbDecoders("00 010203 0405") << int(K::truncated) << qint64(0);
        QTest::newRow("palette short") << qint64(2) << qint64(1) << hexRfbDecoders("03 010101") << int(K::truncated) << qint64(0);
        // c0 packs index 3 into the first two bits, past a three-colour palette.
        QTest::newRow("packed index 3 of 3") << qint64(5) << qint64(1) << hexRfbDecoders("03 010101 020202 030303 c0 00")
                                             << int(K::paletteIndexOutOfRange) << qint64(0);
        // Five pixels at two bits need two bytes per row, so four for two rows; only three follow
        // the palette.
        QTest::newRow("packed body short") << qint64(5) << qint64(2) << hexRfbDecoders("03 010101 020202 030303 00 00 00")
                                           << int(K::truncated) << qint64(0);
        // Run byte 02 means three pixels, more than the tile's two.
        QTest::newRow("rle run overshoots") << qint64(2) << qint64(1) << hexRfbDecoders("80 010101 02") << int(K::truncated) << qint64(0);
        // Index 2 without the run bit, in a palette of two colours.
        QTest::newRow("palette rle index out of range") << qint64(2) << qint64(1) << hexRfbDecoders("82 010101 020202 02")
                                                        << int(K::paletteIndexOutOfRange) << qint64(0);
        // Index 0 with run byte 05 asks for six pixels, and the overshoot is reported as
        // truncation.
        QTest::newRow("palette rle run overshoots before index check")
            << qint64(2) << qint64(1) << hexRfbDecoders("82 010101 020202 80 05") << int(K::truncated) << qint64(0);
        // 0xff means another length byte follows, and none does.
        QTest::newRow("run length bytes missing") << qint64(2) << qint64(1) << hexRfbDecoders("80 010101 ff") << int(K::truncated) << qint64(0);
        QTest::newRow("missing subencoding") << qint64(65) << qint64(1) << hexRfbDecoders("01 010101") << int(K::truncated) << qint64(0);
        // 581 zero bytes is more than a 1x1 rectangle may inflate to, so the error is oversized
        // rather than trailing bytes after the one raw tile.
        QTest::newRow("inflated past the limit") << qint64(1) << qint64(1) << QByteArray(4 + 512 + 64 + 1, '\0')
                                                 << int(K::oversized) << qint64(0);
    }

    void zrleErrors()
    {
        QFETCH(qint64, width);
        QFETCH(qint64, height);
        QFETCH(QByteArray, tiles);
        QFETCH(int, kind);
        QFETCH(qint64, value);
        ZRLEDecoder decoder;
        Deflater stream;
        const QByteArray payload = stream.chunk(tiles);
        // Only bad subencodings and trailing bytes carry a value the table pins; the others are
        // matched by kind.
        const bool checkValue = kind == int(ZRLEDecodeError::Kind::badSubencoding) ||
                                kind == int(ZRLEDecodeError::Kind::trailingBytes);
        QVERIFY(throwsKind<ZRLEDecodeError>([&] { zrleDecode(decoder, width, height, payload); },
                                            ZRLEDecodeError::Kind(kind),
                                            checkValue ? std::optional(value) : std::nullopt));
    }

    void zrleLimitExactly()
    {
        // 100 x 70 may inflate to exactly 30,112 bytes; one more is refused.
        for (const int size : {30112, 30113}) {
            ZRLEDecoder decoder;
            Deflater stream;
            // Bytes of 0x01 read as four solid tiles with colour 01 01 01, sixteen bytes in all.
            // The rest are trailing when the total is at the limit, and one byte more is refused
            // as oversized first.
            const QByteArray payload = stream.chunk(QByteArray(size, '\x01'));
            try {
                zrleDecode(decoder, 100, 70, payload);
                QFAIL("no error");
            } catch (const ZRLEDecodeError &error) {
                QCOMPARE(error.kind(), size == 30112 ? ZRLEDecodeError::Kind::trailingBytes
                                                     : ZRLEDecodeError::Kind::oversized);
            }
        }
    }

    void zrleStreamContinues()
    {
        ZRLEDecoder decoder;
        Deflater stream;
        // Two chunks from one Deflater: the second has no zlib header, so the decoder must keep
        // its inflater from the first call.
        const QByteArray first = stream.chunk(hexRfbDecoders("01 102030"));
        const QByteArray second = stream.chunk(hexRfbDecoders("01 405060"));
        QCOMPARE(zrleDecode(decoder, 1, 1, first), hexRfbDecoders("10203000"));
        QCOMPARE(zrleDecode(decoder, 1, 1, second), hexRfbDecoders("40506000"));
    }

    // Writing straight into a framebuffer gives the same pixels, unused byte 0xFF, and leaves
    // the bytes between rows alone.
    void decodeIntoMatchesDecode()
    {
        const qint64 w = 70, h = 3; // two ZRLE tiles across
        // Each target row has 8 spare bytes after its 280 pixel bytes, filled with P, to catch
        // writes between rows.
        const qsizetype stride = w * 4 + 8;
        // Compares each target row with decode's output after setting every fourth byte to 0xFF,
        // and requires the row's 8 padding bytes to still be P.
        const auto check = [&](const QByteArray &expected, const QByteArray &target) {
            for (qint64 y = 0; y < h; ++y) {
                QByteArray row = expected.mid(y * w * 4, w * 4);
                for (qsizetype i = 3; i < row.size(); i += 4)
                    row[i] = char(0xFF);
                if (target.mid(y * stride, w * 4) != row || target.mid(y * stride + w * 4, 8) != QByteArray(8, 'P'))
                    return false;
            }
            return true;
        };
        // A raw tile covering the first 64 x 3 pixels, 192 three-byte colours.
        QByteArray tiles = hexRfbDecoders("00");
        for (int i = 0; i < 64 * 3; ++i)
            tiles += QByteArray(1, char(i)) + QByteArray(1, char(i * 3)) + QByteArray(1, char(i * 7));
        tiles += hexRfbDecoders("82 0a0a0a 0b0b0b 80 0a 81 05 00"); // 6 x 3 tile: runs of 11, 6, 1
        // Each decoder gets its own Deflater, because a decoder must see its stream from the zlib
        // header on.
        Deflater forDecode, forInto;
        ZRLEDecoder zrleA, zrleB;
        const QByteArray zA = forDecode.chunk(tiles), zB = forInto.chunk(tiles);
        const QByteArray expected = zrleDecode(zrleA, w, h, zA);
        QByteArray target(stride * h, 'P');
        zrleB.decodeInto(w, h, reinterpret_cast<const uchar *>(zB.constData()), zB.size(),
                         reinterpret_cast<uchar *>(target.data()), stride);
        QVERIFY(check(expected, target));

        QByteArray rgb;
        for (int i = 0; i < w * h; ++i)
            rgb += QByteArray(1, char(i)) + QByteArray(1, char(255 - i)) + QByteArray(1, char(i / 2));
        // The copy filter and the gradient filter; 210 pixels, 630 bytes, go through zlib with a
        // compact length.
        for (const char *filter : {"00", "40 02"}) {
            Deflater a, b;
            TightDecoder tightA, tightB;
            const QByteArray za = a.chunk(rgb), zb = b.chunk(rgb);
            const QByteArray payloadA = hexRfbDecoders(filter) + compactLength(za.size()) + za;
            const QByteArray payloadB = hexRfbDecoders(filter) + compactLength(zb.size()) + zb;
            const QByteArray tightExpected = tightDecode(tightA, w, h, payloadA);
            QByteArray tightTarget(stride * h, 'P');
            tightB.decodeInto(w, h, reinterpret_cast<const uchar *>(payloadB.constData()),
                              payloadB.size(), reinterpret_cast<uchar *>(tightTarget.data()), stride);
            QVERIFY2(check(tightExpected, tightTarget), filter);
        }
    }

    // Rectangles whose inflated data is larger than the decoders' window, so that refills fall
    // inside tiles, rows, palettes and run lengths; two rectangles in a row on one stream.
    void largeRectanglesCrossTheInflateWindow_data()
    {
        QTest::addColumn<QString>("encoding");
        QTest::newRow("zrle raw tiles") << QStringLiteral("zrle raw");
        QTest::newRow("zrle rle tiles") << QStringLiteral("zrle rle");
        QTest::newRow("tight copy filter") << QStringLiteral("tight copy");
        QTest::newRow("tight palette filter") << QStringLiteral("tight palette");
    }

    void largeRectanglesCrossTheInflateWindow()
    {
        QFETCH(QString, encoding);
        // Neither side is a multiple of 64, so ZRLE's last tile column and tile row are partial.
        const qint64 w = 301, h = 403;
        // A picture of 200 colours in runs of 1 to 3 pixels and now and then of up to 600
        // (pseudo-random, fixed seed), with one band of whole tiles in a single colour.
        std::vector<quint32> picture(size_t(w * h));
        quint32 seed = 12345;
        // The same generator as the earlier framebuffer slot, returning the state's top 24 bits.
        auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
        for (size_t i = 0; i < picture.size();) {
            // Colours are 0 to 199 times 0x010305, so the palette form recovers the index by
            // division.
            const quint32 colour = (next() % 200) * 0x010305u;
            // About one run in 64 is long, up to 600 pixels; the rest are 1 to 3 pixels.
            for (quint32 run = next() % 64 ? next() % 3 + 1 : next() % 600 + 1; run > 0 && i < picture.size(); --run)
                picture[i++] = colour;
        }
        // Rows 64 to 127 are the second row of tiles, all in colour 7, so each tile there is one
        // long run.
        std::fill(picture.begin() + 64 * w, picture.begin() + 128 * w, 7 * 0x010305u);
        auto bytes3 = [](char a, char b, char c) -> QByteArray { return QByteArray(1, a) + b + c; };
        auto bgr = [&](quint32 c) { return bytes3(char(c), char(c >> 8), char(c >> 16)); };
        auto rgb = [&](quint32 c) { return bytes3(char(c >> 16), char(c >> 8), char(c)); };
        QByteArray expected;
        // Expected output puts the low byte first, followed by a zero fourth byte.
        for (quint32 c : picture)
            expected += bgr(c) + char(0);

        QByteArray data; // inflated form of one rectangle
        if (encoding.startsWith("zrle")) {
            for (qint64 ty = 0; ty < h; ty += 64) {
                for (qint64 tx = 0; tx < w; tx += 64) {
                    std::vector<quint32> tile;
                    for (qint64 y = ty; y < std::min(h, ty + 64); ++y)
                        for (qint64 x = tx; x < std::min(w, tx + 64); ++x)
                            tile.push_back(picture[size_t(y * w + x)]);
                    if (encoding == "zrle raw") {
                        // Raw subencoding, with colours in the expected byte order, since ZRLE
                        // keeps it.
                        data += '\0';
                        for (quint32 c : tile)
                            data += bgr(c);
                        continue;
                    }
                    // Plain RLE: each run is written as a colour and run length minus one, split
                    // into bytes of 255 and a final byte below 255.
                    data += char(128);
                    for (size_t i = 0; i < tile.size();) {
                        size_t run = 1;
                        while (i + run < tile.size() && tile[i + run] == tile[i])
                            ++run;
                        data += bgr(tile[i]);
                        // A run of 600 leaves 599, written as 255, 255, 89; a remainder of exactly
                        // 255 gets a closing 0.
                        for (size_t left = run - 1; ; left -= 255) {
                            data += char(std::min<size_t>(left, 255));
                            if (left < 255)
                                break;
                        }
                        i += run;
                    }
                }
            }
        } else if (encoding == "tight copy") {
            // Tight copy data is RGB, the reverse of the expected layout.
            for (quint32 c : picture)
                data += rgb(c);
        } else {
            // One index byte per pixel, since 200 colours need eight bits.
            for (quint32 c : picture)
                data += char(c / 0x010305u);
        }
        QVERIFY(data.size() > 65536); // the window

        Deflater stream;
        ZRLEDecoder zrle;
        TightDecoder tight;
        for (int rectangle = 0; rectangle < 2; ++rectangle) {
            // The second chunk continues the same zlib stream, so the second rectangle also checks
            // that state survives a full first rectangle.
            const QByteArray z = stream.chunk(data);
            QByteArray got;
            if (encoding.startsWith("zrle")) {
                got = zrleDecode(zrle, w, h, z);
            } else if (encoding == "tight copy") {
                got = tightDecode(tight, w, h, hexRfbDecoders("00") + compactLength(z.size()) + z);
            } else {
                QByteArray palette;
                for (quint32 i = 0; i < 200; ++i)
                    palette += rgb(i * 0x010305u);
                // Palette filter on stream 0, with count byte 199 for 200 colours, then the
                // 600-byte palette ahead of the compressed indices.
                got = tightDecode(tight, w, h, hexRfbDecoders("40 01") + char(199) + palette +
                                                   compactLength(z.size()) + z);
            }
            QCOMPARE(got.size(), expected.size());
            QVERIFY2(got == expected, qPrintable(QStringLiteral("rectangle %1").arg(rectangle)));
        }
    }

    void zrleGarbage()
    {
        ZRLEDecoder decoder;
        // Four ff bytes are no zlib header and are reported as a zlib failure.
        QVERIFY(throwsKind<ZRLEDecodeError>([&] { zrleDecode(decoder, 1, 1, hexRfbDecoders("ffffffff")); },
                                            ZRLEDecodeError::Kind::zlibFailure));
        QCOMPARE(ZRLEDecodeError(ZRLEDecodeError::Kind::badSubencoding, 17).description(),
                 QStringLiteral("ZRLE unknown subencoding 17"));
    }
};

HALVANE_TEST_MAIN(TestRfbDecoders)
#include "tst_rfbdecoders.moc"
