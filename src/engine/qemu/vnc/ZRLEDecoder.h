#pragma once

#include "core/errors/Error.h"
#include "engine/qemu/vnc/RFBInflater.h"

#include <vector>

namespace halvane {

class ZRLEDecodeError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.rfb.zrle");

    enum class Kind {
        zlibFailure,    // value: zlib's return code
        badSubencoding, // value: the subencoding byte
        trailingBytes,  // value: inflated bytes left over
        truncated,
        paletteIndexOutOfRange,
        oversized,
    };

    explicit ZRLEDecodeError(Kind kind, qint64 value = 0) : m_kind(kind), m_value(value) {}

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    Kind kind() const { return m_kind; }
    qint64 value() const { return m_value; }

    void raise() const override { throw *this; }
    ZRLEDecodeError *clone() const override { return new ZRLEDecodeError(*this); }

private:
    Kind m_kind;
    qint64 m_value;
};

// Decodes ZRLE rectangles for the client's BGRA32 format (a compressed pixel is 3 bytes:
// blue, green, red). One decoder per connection: ZRLE runs one zlib stream through all
// rectangles of a connection. One thread at a time.
class ZRLEDecoder final
{
public:
    ZRLEDecoder();

    // The rectangle's pixels, width × height × 4 bytes (blue, green, red, 0). `payload` is
    // the zlib data after the length field. The result stays valid until the next call.
    // Throws ZRLEDecodeError; after one the stream is unusable.
    const std::vector<uchar> &decode(qint64 width, qint64 height, const uchar *payload,
                                     qsizetype size);
    // The same pixels written straight into `target` (rows `stride` bytes apart) with the
    // unused byte 0xFF, as the framebuffer keeps them. On an error the target may hold part
    // of the rectangle.
    void decodeInto(qint64 width, qint64 height, const uchar *payload, qsizetype size,
                    uchar *target, qsizetype stride);

    // The most a rectangle may inflate to: its pixels plus the worst case of tile overhead.
    static qint64 maximumInflatedBytes(qint64 width, qint64 height);

private:
    void decodeTo(qint64 width, qint64 height, const uchar *payload, qsizetype size,
                  uchar *target, qsizetype stride, quint32 unused);
    void decodeTile(uchar *target, qsizetype stride, quint32 unused, qint64 tileX, qint64 tileY,
                    qint64 tileWidth, qint64 tileHeight);
    // The next `count` inflated bytes of the rectangle; throws when they are not there.
    const uchar *take(qsizetype count)
    {
        if (const uchar *bytes = m_reader.take(count))
            return bytes;
        failTake();
    }
    [[noreturn]] void failTake() const;

    RFBInflater m_inflater;
    RFBInflateReader m_reader;
    std::vector<uchar> m_output;
};

} // namespace halvane
