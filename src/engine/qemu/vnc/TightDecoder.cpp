/*
 * Decodes one Tight rectangle at a time into 32-bit pixels, either into the decoder's own buffer
 * or straight into a caller's framebuffer rows. Both public entry points clamp the size and hand
 * over to decodeTo. decodeTo reads the control byte, resets the zlib streams it names, and then
 * either paints a fill colour or reads the filter, palette and data length. Rows are pulled
 * through take(), which serves them from the payload when the data is short and sent raw, or from
 * m_reader inflating with one of four persistent streams. After the rows, the inflate result and
 * any leftover payload bytes are checked, and each problem is thrown as a TightDecodeError.
 */
#include "engine/qemu/vnc/TightDecoder.h"

#include "engine/qemu/vnc/RFBPixelRows.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstring>

namespace halvane {

// Builds the message from the kind and its stored numbers; only sizeMismatch uses the second
// number (expected, then actual).
QString TightDecodeError::description() const
{
    switch (m_kind) {
    case Kind::zlibFailure: return QStringLiteral("Tight zlib error %1").arg(m_value);
    case Kind::unsupportedCompression:
        return QStringLiteral("Tight compression type %1 is not supported").arg(m_value);
    case Kind::unknownFilter: return QStringLiteral("Tight unknown filter %1").arg(m_value);
    case Kind::sizeMismatch:
        return QStringLiteral("Tight data size mismatch: expected %1, got %2")
            .arg(m_value)
            .arg(m_actual);
    case Kind::trailingBytes:
        return QStringLiteral("Tight rectangle left %1 undecoded bytes").arg(m_value);
    case Kind::truncated: return QStringLiteral("Tight rectangle data ended early");
    case Kind::paletteIndexOutOfRange: return QStringLiteral("Tight palette index out of range");
    }
    return {};
}

TightDecoder::TightDecoder() = default;
TightDecoder::~TightDecoder() = default;

namespace {

using Kind = TightDecodeError::Kind;

// Throws truncated unless `count` bytes starting at `offset` lie within a payload of `size` bytes;
// a negative count, as from a bad size computation, is refused too.
inline void needBytes(qsizetype offset, qint64 count, qsizetype size)
{
    if (count < 0 || qint64(offset) + count > qint64(size))
        throw TightDecodeError(Kind::truncated);
}

} // namespace

const uchar *TightDecoder::take(qsizetype count)
{
    // The raw path does no bounds check of its own, because decodeTo has already checked the whole
    // data size against the payload and the row takes add up to exactly that size.
    if (m_direct) {
        const uchar *bytes = m_direct;
        m_direct += count;
        return bytes;
    }
    if (const uchar *bytes = m_reader.take(count))
        return bytes;
    // The reader could not supply the bytes, so its failure status picks the error. A zlib failure
    // or an early end map to their own kinds; ok and overLimit fall through to a size mismatch
    // between m_dataSize and what was inflated.
    const RFBInflater::Result &failure = m_reader.failure();
    switch (failure.status) {
    case RFBInflater::Status::ok:
    case RFBInflater::Status::overLimit: break;
    case RFBInflater::Status::zlibFailure: throw TightDecodeError(Kind::zlibFailure, failure.code);
    case RFBInflater::Status::endedEarly: throw TightDecodeError(Kind::trailingBytes, failure.leftover);
    }
    throw TightDecodeError(Kind::sizeMismatch, m_dataSize, m_reader.produced());
}

const std::vector<uchar> &TightDecoder::decode(qint64 width, qint64 height, const uchar *payload,
                                               qsizetype size)
{
    // Negative sizes become zero, which gives an empty buffer and a rectangle with nothing to
    // paint.
    const qint64 w = std::max<qint64>(width, 0), h = std::max<qint64>(height, 0);
    m_output.resize(size_t(w * h * 4));
    // Rows are packed, so the stride is width × 4, and the top byte stays 0 because `unused` is 0.
    decodeTo(w, h, payload, size, m_output.data(), qsizetype(w * 4), 0);
    return m_output;
}

void TightDecoder::decodeInto(qint64 width, qint64 height, const uchar *payload, qsizetype size,
                              uchar *target, qsizetype stride)
{
    // Same clamping as decode; 0xFF000000 is ORed into every pixel as its top byte.
    decodeTo(std::max<qint64>(width, 0), std::max<qint64>(height, 0), payload, size, target,
             stride, 0xFF000000u);
}

void TightDecoder::decodeTo(qint64 width, qint64 height, const uchar *payload, qsizetype size,
                            uchar *target, qsizetype stride, quint32 unused)
{
    if (size < 1)
        throw TightDecodeError(Kind::truncated);
    const quint8 control = payload[0];
    qsizetype offset = 1;

    // Resets come first, also for fill and for rejected types.
    for (int i = 0; i < 4; ++i) {
        // Bit i of the low nibble drops stream i; for example 0x05 drops streams 0 and 2. A
        // dropped stream is created again, with an empty dictionary, the next time it is used.
        if (control & (1 << i))
            m_streams[size_t(i)].reset();
    }

    const qint64 pixelCount = width * height;
    auto row = [&](qint64 y) { return reinterpret_cast<quint32 *>(target + y * stride); };
    auto rgb = [unused](const uchar *c) { return rfbpixels::widen<rfbpixels::Order::redFirst>(c, unused); };
    // The high nibble is the compression type: 8 is fill, any other value with bit 3 set is
    // refused, and below 8 bits 0-1 pick the stream and bit 2 says a filter byte follows.
    const quint8 type = control >> 4;

    if (type == 8) {
        needBytes(0, 4, size);
        const quint32 word = rgb(payload + 1);
        // One row by doubling copies, then row copies: memcpy is far quicker than a word loop.
        if (width > 0 && height > 0) {
            quint32 *first = row(0);
            first[0] = word;
            for (qint64 done = 1; done < width;) {
                // Each copy doubles the filled part until the last step fills the rest. For width
                // 10, done goes 1, 2, 4, 8, 10. Source and destination never overlap, because step
                // never exceeds done.
                const qint64 step = std::min(done, width - done);
                std::memcpy(first + done, first, size_t(step) * 4);
                done += step;
            }
            for (qint64 y = 1; y < height; ++y)
                std::memcpy(row(y), first, size_t(width) * 4);
        }
        offset = 4;
    } else {
        if (type & 8)
            throw TightDecodeError(Kind::unsupportedCompression, type);
        const int stream = type & 3;
        quint8 filter = 0;
        if (control & 0x40) {
            needBytes(offset, 1, size);
            filter = payload[offset++];
        }
        // Only the entries the rectangle names are written; other indices are refused unread.
        std::array<quint32, 256> palette;
        int colours = 0;
        if (filter == 1) {
            needBytes(offset, 1, size);
            // The count byte holds colours minus one, so 0 gives a 2-colour palette and 255 gives
            // 256.
            colours = payload[offset++] + 1;
            needBytes(offset, qint64(colours) * 3, size);
            rfbpixels::widenRow<rfbpixels::Order::redFirst>(palette.data(), payload + offset, colours, unused);
            offset += colours * 3;
        } else if (filter != 0 && filter != 2) {
            throw TightDecodeError(Kind::unknownFilter, filter);
        }

        // A 2-colour palette packs 8 pixels per byte, with each row rounded up to a whole byte:
        // width 10 takes 2 bytes per row. Larger palettes use one byte per pixel, and the copy and
        // gradient filters use 3 bytes per pixel.
        const qint64 rowBytes = colours == 2 ? (width + 7) / 8 : width;
        const qint64 dataSize = filter == 1 ? rowBytes * height : pixelCount * 3;
        // Kept for take(), which reports it as the expected size when inflated data runs short.
        m_dataSize = dataSize;
        // Rows are converted as their bytes are inflated, through a window of a few kilobytes.
        m_direct = nullptr;
        // Fewer than 12 bytes are sent uncompressed with no length prefix, and no zlib stream is
        // touched.
        if (dataSize < 12) {
            needBytes(offset, dataSize, size);
            m_direct = payload + offset;
            offset += qsizetype(dataSize);
        } else {
            needBytes(offset, 1, size);
            // The length is 1 to 3 bytes, 7 bits each, low bits first, and the high bit means
            // another byte follows. For example, 0x90 0x4E gives 0x10 | 0x4E << 7 = 16 + 9984 =
            // 10000.
            quint32 length = payload[offset] & 0x7F;
            if (payload[offset++] & 0x80) {
                needBytes(offset, 1, size);
                length |= quint32(payload[offset] & 0x7F) << 7;
                if (payload[offset++] & 0x80) {
                    needBytes(offset, 1, size);
                    length |= quint32(payload[offset++]) << 14;
                }
            }
            // The whole compressed block must be present in this payload before any of it is
            // inflated.
            needBytes(offset, length, size);
            std::unique_ptr<RFBInflater> &inflater = m_streams[size_t(stream)];
            if (!inflater)
                inflater = std::make_unique<RFBInflater>();
            // The stream's inflater is reused from earlier rectangles, so its dictionary carries
            // over unless the control byte reset it above.
            m_reader.begin(*inflater, payload + offset, qsizetype(length));
            offset += qsizetype(length);
        }

        if (filter == 0) {
            for (qint64 y = 0; y < height; ++y) {
                const uchar *s = take(qsizetype(width * 3));
                rfbpixels::widenRow<rfbpixels::Order::redFirst>(row(y), s, width, unused);
            }
        } else if (filter == 1 && colours == 2) {
            const quint32 background = palette[0], foreground = palette[1];
            // The four pixels of each nibble are made once, so a byte is two 16-byte copies.
            std::array<std::array<quint32, 4>, 16> nibblePixels;
            for (uint v = 0; v < 16; ++v) {
                for (uint k = 0; k < 4; ++k)
                    nibblePixels[v][k] = (v >> (3 - k)) & 1 ? foreground : background;
            }
            for (qint64 y = 0; y < height; ++y) {
                const uchar *bits = take(qsizetype(rowBytes));
                quint32 *d = row(y);
                qint64 x = 0;
                for (; x + 8 <= width; x += 8) {
                    const uint byte = bits[x >> 3];
                    std::memcpy(d + x, nibblePixels[byte >> 4].data(), 16);
                    std::memcpy(d + x + 4, nibblePixels[byte & 15].data(), 16);
                }
                // Pixels past the last whole byte come from the final, partly used byte, MSB
                // first. For width 10, x = 8 and 9 read bits 7 and 6 of bits[1].
                for (; x < width; ++x)
                    d[x] = (bits[x >> 3] >> (7 - (x & 7))) & 1 ? foreground : background;
            }
        } else if (filter == 1) {
            for (qint64 y = 0; y < height; ++y) {
                const uchar *indices = take(qsizetype(width));
                quint32 *d = row(y);
                // A row is checked before it is looked up, so no index reads past the palette:
                // the largest index found in a loop of its own, which goes 16 bytes at a time,
                // and not at all for a palette of 256.
                if (colours < 256) {
                    uchar largest = 0;
                    for (qint64 i = 0; i < width; ++i)
                        largest = std::max(largest, indices[i]);
                    if (largest >= colours)
                        throw TightDecodeError(Kind::paletteIndexOutOfRange);
                }
                for (qint64 x = 0; x < width; ++x)
                    d[x] = palette[indices[x]];
            }
        } else {
            // Gradient: each component is predicted from left + up - up-left (clamped) and
            // the data byte is the difference modulo 256.
            const qsizetype rowLength = qsizetype(width) * 3;
            // Both rows start at zero, so the first row's up and up-left values are 0, and at x =
            // 0 the prediction is just up.
            m_gradientRows.assign(size_t(rowLength) * 2, 0);
            int *previous = m_gradientRows.data();
            int *current = previous + rowLength;
            for (qint64 y = 0; y < height; ++y) {
                quint32 *d = row(y);
                const uchar *data = take(rowLength);
                for (qint64 x = 0; x < width; ++x) {
                    for (int k = 0; k < 3; ++k) {
                        const qsizetype at = qsizetype(x) * 3 + k;
                        const int left = x > 0 ? current[at - 3] : 0;
                        const int up = previous[at];
                        const int upLeft = x > 0 ? previous[at - 3] : 0;
                        // For example, left 200, up 200 and up-left 0 give 400, which is clamped
                        // to 255. A data byte of 10 then yields (10 + 255) & 0xFF = 9.
                        const int prediction = std::clamp(left + up - upLeft, 0, 255);
                        current[at] = (data[at] + prediction) & 0xFF;
                    }
                    // current holds red, green, blue per pixel, so blue goes to the low byte, red
                    // to bits 16-23, and `unused` to the top byte.
                    d[x] = quint32(current[x * 3 + 2]) | quint32(current[x * 3 + 1]) << 8 |
                           quint32(current[x * 3]) << 16 | unused;
                }
                // The row just built becomes the next row's "up"; the old one is overwritten next
                // time.
                std::swap(previous, current);
            }
        }
        if (!m_direct) {
            // Recorded before finish(), which must find that every byte it inflated was consumed
            // by the rows.
            const qint64 taken = m_reader.taken();
            const RFBInflater::Result result = m_reader.finish(dataSize);
            switch (result.status) {
            case RFBInflater::Status::ok:
            case RFBInflater::Status::overLimit: break;
            case RFBInflater::Status::zlibFailure:
                throw TightDecodeError(Kind::zlibFailure, result.code);
            case RFBInflater::Status::endedEarly:
                throw TightDecodeError(Kind::trailingBytes, result.leftover);
            }
            if (result.produced != taken)
                throw TightDecodeError(Kind::sizeMismatch, dataSize, result.produced);
        }
        // Cleared so no pointer into this payload is left behind once the rectangle is done.
        m_direct = nullptr;
    }

    // Bytes past the rectangle's data, for example a compressed block longer than its length
    // prefix covers, count as an error rather than being skipped.
    if (offset != size)
        throw TightDecodeError(Kind::trailingBytes, size - offset);
}

} // namespace halvane
