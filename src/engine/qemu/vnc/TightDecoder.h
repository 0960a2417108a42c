#pragma once

#include "core/errors/Error.h"
#include "engine/qemu/vnc/RFBInflater.h"

#include <array>
#include <memory>
#include <vector>

namespace halvane {

class TightDecodeError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.rfb.tight");

    enum class Kind {
        zlibFailure,            // value: zlib's return code
        unsupportedCompression, // value: the compression type
        unknownFilter,          // value: the filter number
        sizeMismatch,           // value: expected; actual()
        trailingBytes,          // value: bytes left over
        truncated,
        paletteIndexOutOfRange,
    };

    TightDecodeError(Kind kind, qint64 value = 0, qint64 actual = 0)
        : m_kind(kind), m_value(value), m_actual(actual)
    {
    }

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    Kind kind() const { return m_kind; }
    qint64 value() const { return m_value; }
    qint64 actual() const { return m_actual; }

    void raise() const override { throw *this; }
    TightDecodeError *clone() const override { return new TightDecodeError(*this); }

private:
    Kind m_kind;
    qint64 m_value;
    qint64 m_actual;
};

// Decodes Tight rectangles (fill; basic compression with the copy, palette and gradient
// filters; no JPEG) for the client's BGRA32 format, where a Tight pixel is 3 bytes red,
// green, blue. One decoder per connection: its four zlib streams keep their dictionaries
// from rectangle to rectangle until a control byte resets them. One thread at a time.
class TightDecoder final
{
public:
    TightDecoder();
    ~TightDecoder();

    // The rectangle's pixels, width × height × 4 bytes (blue, green, red, 0), rows top to
    // bottom. `payload` runs from the control byte to the rectangle's end. The result stays
    // valid until the next call. Throws TightDecodeError.
    const std::vector<uchar> &decode(qint64 width, qint64 height, const uchar *payload,
                                     qsizetype size);
    // The same pixels written straight into `target` (rows `stride` bytes apart) with the
    // unused byte 0xFF, as the framebuffer keeps them: no intermediate copy. On an error the
    // target may hold part of the rectangle.
    void decodeInto(qint64 width, qint64 height, const uchar *payload, qsizetype size,
                    uchar *target, qsizetype stride);

    // Whether stream `index` (0-3) exists now.
    bool hasStream(int index) const { return m_streams[size_t(index)] != nullptr; }

private:
    // The next `count` bytes of the rectangle's data, from the payload (`direct`, when it is
    // sent uncompressed) or inflated; throws when they are not there.
    const uchar *take(qsizetype count);
    void decodeTo(qint64 width, qint64 height, const uchar *payload, qsizetype size,
                  uchar *target, qsizetype stride, quint32 unused);

    std::array<std::unique_ptr<RFBInflater>, 4> m_streams;
    RFBInflateReader m_reader;
    const uchar *m_direct = nullptr; // uncompressed data in the payload, or null
    qint64 m_dataSize = 0;
    std::vector<uchar> m_output;
    std::vector<int> m_gradientRows;
};

} // namespace halvane
