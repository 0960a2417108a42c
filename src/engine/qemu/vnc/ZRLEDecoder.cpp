#include "engine/qemu/vnc/ZRLEDecoder.h"

#include "engine/qemu/vnc/RFBPixelRows.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace halvane {

QString ZRLEDecodeError::description() const
{
    switch (m_kind) {
    case Kind::zlibFailure: return QStringLiteral("ZRLE zlib error %1").arg(m_value);
    case Kind::badSubencoding: return QStringLiteral("ZRLE unknown subencoding %1").arg(m_value);
    case Kind::trailingBytes:
        return QStringLiteral("ZRLE rectangle left %1 undecoded bytes").arg(m_value);
    case Kind::truncated: return QStringLiteral("ZRLE tile data ended early");
    case Kind::paletteIndexOutOfRange: return QStringLiteral("ZRLE palette index out of range");
    case Kind::oversized: return QStringLiteral("ZRLE rectangle inflated past its maximum size");
    }
    return {};
}

ZRLEDecoder::ZRLEDecoder() = default;

qint64 ZRLEDecoder::maximumInflatedBytes(qint64 width, qint64 height)
{
    return width * height * 4 + ((width + 63) / 64) * ((height + 63) / 64) * 512 + 64;
}

namespace {

using Kind = ZRLEDecodeError::Kind;

inline quint32 cpixel(const uchar *p, quint32 unused)
{
    return rfbpixels::widen<rfbpixels::Order::blueFirst>(p, unused);
}

} // namespace

const std::vector<uchar> &ZRLEDecoder::decode(qint64 width, qint64 height, const uchar *payload,
                                              qsizetype size)
{
    const qint64 w = std::max<qint64>(width, 0), h = std::max<qint64>(height, 0);
    m_output.resize(size_t(w * h * 4));
    decodeTo(w, h, payload, size, m_output.data(), qsizetype(w * 4), 0);
    return m_output;
}

void ZRLEDecoder::decodeInto(qint64 width, qint64 height, const uchar *payload, qsizetype size,
                             uchar *target, qsizetype stride)
{
    decodeTo(std::max<qint64>(width, 0), std::max<qint64>(height, 0), payload, size, target,
             stride, 0xFF000000u);
}

void ZRLEDecoder::failTake() const
{
    const RFBInflater::Result &failure = m_reader.failure();
    switch (failure.status) {
    case RFBInflater::Status::ok:
    case RFBInflater::Status::overLimit: throw ZRLEDecodeError(Kind::truncated);
    case RFBInflater::Status::zlibFailure: throw ZRLEDecodeError(Kind::zlibFailure, failure.code);
    case RFBInflater::Status::endedEarly:
        throw ZRLEDecodeError(Kind::zlibFailure, Z_STREAM_END);
    }
    throw ZRLEDecodeError(Kind::truncated);
}

void ZRLEDecoder::decodeTo(qint64 width, qint64 height, const uchar *payload, qsizetype size,
                           uchar *target, qsizetype stride, quint32 unused)
{
    // Tiles are decoded as their bytes are inflated, through a window of a few kilobytes.
    m_reader.begin(m_inflater, payload, size);
    for (qint64 tileY = 0; tileY < height; tileY += 64) {
        for (qint64 tileX = 0; tileX < width; tileX += 64) {
            decodeTile(target, stride, unused, tileX, tileY, std::min<qint64>(64, width - tileX),
                       std::min<qint64>(64, height - tileY));
        }
    }
    const qint64 taken = m_reader.taken();
    const RFBInflater::Result result = m_reader.finish(maximumInflatedBytes(width, height));
    switch (result.status) {
    case RFBInflater::Status::ok: break;
    case RFBInflater::Status::zlibFailure: throw ZRLEDecodeError(Kind::zlibFailure, result.code);
    case RFBInflater::Status::overLimit: throw ZRLEDecodeError(Kind::oversized);
    case RFBInflater::Status::endedEarly:
        throw ZRLEDecodeError(Kind::zlibFailure, Z_STREAM_END);
    }
    if (result.produced != taken)
        throw ZRLEDecodeError(Kind::trailingBytes, result.produced - taken);
}

void ZRLEDecoder::decodeTile(uchar *target, qsizetype stride, quint32 unused, qint64 tileX,
                             qint64 tileY, qint64 tileWidth, qint64 tileHeight)
{
    const qint64 n = tileWidth * tileHeight;
    uchar *const origin = target + tileY * stride + tileX * 4;
    auto rowAt = [&](qint64 row) { return reinterpret_cast<quint32 *>(origin + row * stride); };
    // Only the entries a tile names are written; an index past them is refused before use.
    std::array<quint32, 128> palette;
    auto readPalette = [&](int count) {
        rfbpixels::widenRow<rfbpixels::Order::blueFirst>(palette.data(), take(qsizetype(count) * 3),
                                                         count, unused);
    };
    // Runs follow the tile's rows; the place of the next pixel and the room left in its row
    // are kept, not recomputed. A run that ends inside a row may write on to the row's end:
    // the pixels after it are always written again by the items that follow.
    qint64 at = 0;
    quint32 *d = rowAt(0);
    qint64 left = tileWidth;
    const qsizetype strideWords = stride / 4;
    auto fillRun = [&](qint64 count, quint32 colour) {
        at += count;
        while (count >= left) {
            rfbpixels::fillRow(d, left, colour);
            count -= left;
            d += strideWords - (tileWidth - left);
            left = tileWidth;
            if (count == 0)
                return;
        }
        rfbpixels::fillRow(d, count, colour, left);
        d += count;
        left -= count;
    };
    auto putOne = [&](quint32 colour) {
        ++at;
        *d++ = colour;
        if (--left == 0) {
            d += strideWords - tileWidth;
            left = tileWidth;
        }
    };
    auto readRunLength = [&]() -> qint64 {
        qint64 sum = 0;
        while (true) {
            const uchar b = *take(1);
            sum += b;
            if (b != 255)
                return sum + 1;
        }
    };
    // A run that cannot fit is refused as soon as its length passes the tile, so a run
    // length read in place spans at most 18 bytes.
    auto runLengthAt = [&](const uchar *&p) -> qint64 {
        qint64 sum = 0;
        uint b;
        while ((b = *p++) == 255) {
            sum += 255;
            if (sum >= n - at)
                throw ZRLEDecodeError(Kind::truncated);
        }
        return sum + b + 1;
    };
    // Run-length tiles are read in place from the inflate window while it holds more than
    // the longest item (a pixel or index and its run length), one item at a time near the
    // end of the data.
    constexpr qsizetype itemGuard = 24;
    auto runLengthTile = [&]<bool Palette>(int colours) {
        while (at < n) {
            qsizetype available = 0;
            const uchar *p = m_reader.peek(itemGuard * 16, available);
            if (available >= itemGuard) {
                const uchar *const start = p, *const last = p + available - itemGuard;
                while (at < n && p <= last) {
                    if constexpr (Palette) {
                        const uint v = *p++;
                        const uint index = v & 127;
                        if (index >= uint(colours))
                            throw ZRLEDecodeError(Kind::paletteIndexOutOfRange);
                        if (!(v & 128)) {
                            putOne(palette[index]);
                            continue;
                        }
                        const qint64 run = runLengthAt(p);
                        if (run > n - at)
                            throw ZRLEDecodeError(Kind::truncated);
                        fillRun(run, palette[index]);
                    } else {
                        // One load for the pixel and the byte after it: the guard keeps it in
                        // the window.
                        quint32 word;
                        std::memcpy(&word, p, 4);
                        const quint32 colour = (qFromLittleEndian(word) & 0xFFFFFFu) | unused;
                        p += 3;
                        const qint64 run = runLengthAt(p);
                        if (run > n - at)
                            throw ZRLEDecodeError(Kind::truncated);
                        fillRun(run, colour);
                    }
                }
                m_reader.skip(p - start);
                continue;
            }
            if constexpr (Palette) {
                const uchar v = *take(1);
                const int index = v & 127;
                if (index >= colours)
                    throw ZRLEDecodeError(Kind::paletteIndexOutOfRange);
                const qint64 run = (v & 128) ? readRunLength() : 1;
                if (run > n - at)
                    throw ZRLEDecodeError(Kind::truncated);
                fillRun(run, palette[size_t(index)]);
            } else {
                const quint32 colour = cpixel(take(3), unused);
                const qint64 run = readRunLength();
                if (run > n - at)
                    throw ZRLEDecodeError(Kind::truncated);
                fillRun(run, colour);
            }
        }
    };

    const quint8 sub = *take(1);
    if (sub == 0) {
        const uchar *in = take(qsizetype(n * 3));
        for (qint64 y = 0; y < tileHeight; ++y)
            rfbpixels::widenRow<rfbpixels::Order::blueFirst>(rowAt(y), in + y * tileWidth * 3, tileWidth, unused);
    } else if (sub == 1) {
        const quint32 colour = cpixel(take(3), unused);
        fillRun(n, colour);
    } else if (sub <= 16) {
        readPalette(sub);
        const int bits = sub == 2 ? 1 : sub <= 4 ? 2 : 4;
        const qint64 rowBytes = (tileWidth * bits + 7) / 8;
        const uchar *in = take(qsizetype(rowBytes * tileHeight));
        // Indices a field can hold but the palette lacks read a harmless 0 and fail the tile.
        std::fill(palette.begin() + sub, palette.begin() + (1 << bits), 0u);
        bool outOfRange = false;
        // One loop per field width, so that positions in a byte are shifts, not divisions; and
        // where the palette has an entry for every value a field holds (always for 1 bit), no
        // field is checked.
        auto unpack = [&]<int Bits, bool Full>() {
            constexpr uint mask = (1u << Bits) - 1;
            constexpr qint64 perByte = 8 / Bits;
            auto put = [&](quint32 *d, uint byte, int k) {
                const uint index = (byte >> uint(8 - Bits - k * Bits)) & mask;
                outOfRange |= index >= uint(sub);
                *d = palette[index];
            };
            // Narrow fields: the pixels of each of the 16 nibbles are made once per tile, so a
            // whole byte is two small copies (and two lookups of whether a field is too big).
            constexpr int perNibble = Bits < 4 ? 4 / Bits : 1;
            std::array<std::array<quint32, perNibble>, 16> nibblePixels;
            std::array<bool, 16> nibbleBad;
            if constexpr (Bits < 4) {
                for (uint v = 0; v < 16; ++v) {
                    bool bad = false;
                    for (int k = 0; k < perNibble; ++k) {
                        const uint index = (v >> uint(4 - Bits - k * Bits)) & mask;
                        bad |= index >= uint(sub);
                        nibblePixels[v][size_t(k)] = palette[index];
                    }
                    nibbleBad[v] = bad;
                }
            }
            for (qint64 y = 0; y < tileHeight; ++y) {
                const uchar *s = in + y * rowBytes;
                quint32 *d = rowAt(y);
                // Whole bytes first, each a fixed set of shifts.
                const qsizetype wholeBytes = qsizetype(tileWidth / perByte);
                for (qsizetype i = 0; i < wholeBytes; ++i) {
                    const uint byte = s[i];
                    quint32 *to = d + i * perByte;
                    if constexpr (Bits < 4) {
                        std::memcpy(to, nibblePixels[byte >> 4].data(), perNibble * 4);
                        std::memcpy(to + perNibble, nibblePixels[byte & 15].data(), perNibble * 4);
                        if constexpr (!Full)
                            outOfRange |= nibbleBad[byte >> 4] | nibbleBad[byte & 15];
                    } else {
                        for (int k = 0; k < perByte; ++k)
                            put(to + k, byte, k);
                    }
                }
                for (qint64 x = wholeBytes * perByte, k = 0; x < tileWidth; ++x, ++k)
                    put(d + x, s[wholeBytes], int(k));
            }
        };
        if (bits == 1)
            unpack.template operator()<1, true>();
        else if (sub == 4)
            unpack.template operator()<2, true>();
        else if (bits == 2)
            unpack.template operator()<2, false>();
        else
            unpack.template operator()<4, false>();
        if (outOfRange)
            throw ZRLEDecodeError(Kind::paletteIndexOutOfRange);
    } else if (sub == 128) {
        runLengthTile.template operator()<false>(0);
    } else if (sub >= 130) {
        const int colours = sub - 128;
        readPalette(colours);
        runLengthTile.template operator()<true>(colours);
    } else {
        throw ZRLEDecodeError(Kind::badSubencoding, sub);
    }
}

} // namespace halvane
