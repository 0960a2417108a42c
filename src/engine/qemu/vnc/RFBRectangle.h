#pragma once

#include "core/errors/Error.h"
#include "engine/qemu/vnc/RFBProtocol.h"

#include <optional>
#include <variant>

namespace halvane {

struct RFBRectangleHeader
{
    qint64 x = 0, y = 0, width = 0, height = 0;
    qint32 encoding = 0; // as received

    bool operator==(const RFBRectangleHeader &) const = default;
};

struct RFBExtendedDesktopSize
{
    qint64 reason = 0; // the header's x: why the size changed (1: this client asked)
    qint64 result = 0; // the header's y: the status of that request
    qint64 width = 0, height = 0;
    qint64 screenCount = 0;

    bool operator==(const RFBExtendedDesktopSize &) const = default;
};

// Half-open range of reader offsets into the receive buffer.
struct RFBByteRange
{
    qsizetype begin = 0, end = 0;

    qsizetype size() const { return end - begin; }
    bool operator==(const RFBByteRange &) const = default;
};

// The rectangle at the reader could not be accepted.
class RFBParseError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.rfb.rectangle");

    enum class Kind { unsupportedEncoding, unsupportedTightVariant, oversizedRectangle };

    static RFBParseError unsupportedEncoding(qint32 encoding);
    static RFBParseError unsupportedTightVariant(quint8 variant);
    static RFBParseError oversizedRectangle(qint64 width, qint64 height);

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    Kind kind() const { return m_kind; }
    // The encoding number or Tight variant; the width for oversizedRectangle.
    qint64 value() const { return m_value; }
    qint64 height() const { return m_height; }

    void raise() const override { throw *this; }
    RFBParseError *clone() const override { return new RFBParseError(*this); }

private:
    RFBParseError(Kind kind, qint64 value, qint64 height = 0)
        : m_kind(kind), m_value(value), m_height(height)
    {
    }

    Kind m_kind;
    qint64 m_value;
    qint64 m_height;
};

// One parsed rectangle of a FramebufferUpdate. Ranges point into the receive buffer;
// nothing is copied at parse time.
struct RFBRectangle
{
    struct Raw
    {
        RFBRectangleHeader header;
        RFBByteRange pixels;
        bool operator==(const Raw &) const = default;
    };
    struct CopyRect
    {
        RFBRectangleHeader header;
        qint64 sourceX = 0, sourceY = 0;
        bool operator==(const CopyRect &) const = default;
    };
    struct ZRLE
    {
        RFBRectangleHeader header;
        RFBByteRange payload; // the zlib data, without the length field
        bool operator==(const ZRLE &) const = default;
    };
    struct Tight
    {
        RFBRectangleHeader header;
        RFBByteRange payload; // from the control byte to the end of the rectangle
        bool operator==(const Tight &) const = default;
    };
    struct DesktopSize
    {
        qint64 width = 0, height = 0;
        bool operator==(const DesktopSize &) const = default;
    };
    struct ExtendedDesktopSize
    {
        RFBExtendedDesktopSize size;
        bool operator==(const ExtendedDesktopSize &) const = default;
    };
    struct Cursor
    {
        RFBRectangleHeader header;
        RFBByteRange pixels;
        RFBByteRange mask;
        bool operator==(const Cursor &) const = default;
    };
    struct QemuExtendedKeyEventSupported
    {
        bool operator==(const QemuExtendedKeyEventSupported &) const = default;
    };

    using Value = std::variant<Raw, CopyRect, ZRLE, Tight, DesktopSize, ExtendedDesktopSize,
                               Cursor, QemuExtendedKeyEventSupported>;
    Value value;

    bool operator==(const RFBRectangle &) const = default;

    // Size limit of pixel-carrying rectangles, either way.
    static constexpr qint64 maximumDimension = 8192;

    // Recognises one rectangle at the reader. Incomplete: nothing, with the reader's offset
    // unchanged. Complete: the rectangle, the reader just after it. Throws RFBParseError (the
    // reader then stands wherever it stopped). Lengths are checked against the limits before
    // any of the bytes they announce are needed.
    static std::optional<RFBRectangle> parse(RFBByteReader &reader,
                                             const RFBPixelFormat &pixelFormat);
};

// Tight compact length: 1 to 3 bytes at the reader, 7 + 7 + 8 bits. Nothing when incomplete
// (the reader's offset is then unspecified).
std::optional<quint32> readTightCompactLength(RFBByteReader &reader);

} // namespace halvane
