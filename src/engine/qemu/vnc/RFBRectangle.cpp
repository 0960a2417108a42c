/*
 * Recognises one rectangle of a framebuffer update in the receive buffer without decoding it.
 * parse saves the offset, and parseBody reads the 12-byte header and measures how far the body
 * reaches for its encoding. A rectangle with byte ranges comes back only when every announced byte
 * is present. Pixel-carrying sizes pass checkLimit first, Tight bodies are sized by tightEnd, and
 * unsupported or oversized input throws RFBParseError.
 */
#include "engine/qemu/vnc/RFBRectangle.h"

#include <QCoreApplication>

namespace halvane {

RFBParseError RFBParseError::unsupportedEncoding(qint32 encoding)
{
    return RFBParseError(Kind::unsupportedEncoding, encoding);
}

RFBParseError RFBParseError::unsupportedTightVariant(quint8 variant)
{
    return RFBParseError(Kind::unsupportedTightVariant, variant);
}

RFBParseError RFBParseError::oversizedRectangle(qint64 width, qint64 height)
{
    return RFBParseError(Kind::oversizedRectangle, width, height);
}

QString RFBParseError::description() const
{
    switch (m_kind) {
    case Kind::unsupportedEncoding:
        return QCoreApplication::translate(
                   "RFBRectangle", "The VM display sent an unsupported encoding (%1).")
            .arg(m_value);
    case Kind::unsupportedTightVariant:
        return QCoreApplication::translate(
                   "RFBRectangle",
                   "The VM display sent a Tight variant this client does not support (%1).")
            .arg(m_value);
    case Kind::oversizedRectangle:
        return QStringLiteral("The VM display sent an oversized rectangle (") +
               QString::number(m_value) + u'x' + QString::number(m_height) + QStringLiteral(").");
    }
    return {};
}

std::optional<quint32> readTightCompactLength(RFBByteReader &reader)
{
    const auto first = reader.readUInt8();
    if (!first)
        return std::nullopt;
    // Each of the first two bytes adds 7 bits and continues when its high bit is set; the third
    // adds a full 8, so the largest length is 4194303. For example, 90 4E gives 0x10 = 16, then
    // 0x4E << 7 = 9984, for a total of 10000.
    quint32 length = *first & 0x7F;
    if (!(*first & 0x80))
        return length;
    const auto second = reader.readUInt8();
    if (!second)
        return std::nullopt;
    length |= quint32(*second & 0x7F) << 7;
    if (!(*second & 0x80))
        return length;
    const auto third = reader.readUInt8();
    if (!third)
        return std::nullopt;
    return length | (quint32(*third) << 14);
}

namespace {

void checkLimit(const RFBRectangleHeader &header)
{
    // Header sizes are 16-bit, up to 65535. Anything past 8192 in either direction is refused;
    // 8192 itself passes.
    if (header.width > RFBRectangle::maximumDimension ||
        header.height > RFBRectangle::maximumDimension)
        throw RFBParseError::oversizedRectangle(header.width, header.height);
}

// The end of the Tight rectangle whose control byte is at the reader, or nothing when
// incomplete.
std::optional<qsizetype> tightEnd(RFBByteReader &reader, qint64 width, qint64 height)
{
    const auto control = reader.readUInt8();
    if (!control)
        return std::nullopt;
    const quint8 type = *control >> 4;
    // A high nibble of 8 is followed by exactly 3 bytes. It is tested before the 0x80 check, which
    // it would otherwise fail.
    if (type == 8)
        return reader.skip(3) ? std::optional(reader.offset()) : std::nullopt;
    // Other types with the top bit set (9 to 15) are rejected. Bits other than 0x80 and 0x40 do
    // not affect the length here.
    if (*control & 0x80)
        throw RFBParseError::unsupportedTightVariant(type);
    // Without a filter byte, or with filters 0 and 2, the data is 3 bytes per pixel.
    qint64 dataSize = width * height * 3;
    if (*control & 0x40) {
        const auto filter = reader.readUInt8();
        if (!filter)
            return std::nullopt;
        if (*filter == 1) {
            const auto last = reader.readUInt8();
            if (!last)
                return std::nullopt;
            const int colours = *last + 1;
            if (!reader.skip(qint64(colours) * 3))
                return std::nullopt;
            // Two colours pack 1 bit per pixel, each row padded to a byte; otherwise 1 byte per
            // pixel. A 10x3 rectangle gives 2 x 3 = 6 bytes with two colours and 30 with three.
            dataSize = colours == 2 ? (width + 7) / 8 * height : width * height;
        } else if (*filter != 0 && *filter != 2) {
            throw RFBParseError::unsupportedTightVariant(*filter);
        }
    }
    // Below 12 bytes the data follows with no length, so the 6 bytes above are skipped directly.
    // From 12 up, a compact length gives the count.
    if (dataSize < 12)
        return reader.skip(dataSize) ? std::optional(reader.offset()) : std::nullopt;
    const auto length = readTightCompactLength(reader);
    if (!length || !reader.skip(*length))
        return std::nullopt;
    return reader.offset();
}

std::optional<RFBRectangle> parseBody(RFBByteReader &reader, const RFBPixelFormat &format)
{
    const auto x = reader.readUInt16();
    const auto y = x ? reader.readUInt16() : std::nullopt;
    const auto width = y ? reader.readUInt16() : std::nullopt;
    const auto height = width ? reader.readUInt16() : std::nullopt;
    const auto encoding = height ? reader.readUInt32() : std::nullopt;
    if (!encoding)
        return std::nullopt;
    const RFBRectangleHeader header{*x, *y, *width, *height, qint32(*encoding)};
    const qint64 bytesPerPixel = format.bitsPerPixel / 8;

    switch (header.encoding) {
    case qint32(RFBEncoding::raw): {
        checkLimit(header);
        const qsizetype begin = reader.offset();
        if (!reader.skip(header.width * header.height * bytesPerPixel))
            return std::nullopt;
        return RFBRectangle{RFBRectangle::Raw{header, {begin, reader.offset()}}};
    }
    case qint32(RFBEncoding::copyRect): {
        // CopyRect carries no pixels, so no size limit applies; only the two 16-bit source
        // coordinates follow.
        const auto sourceX = reader.readUInt16();
        const auto sourceY = sourceX ? reader.readUInt16() : std::nullopt;
        if (!sourceY)
            return std::nullopt;
        return RFBRectangle{RFBRectangle::CopyRect{header, *sourceX, *sourceY}};
    }
    case qint32(RFBEncoding::tight): {
        checkLimit(header);
        const qsizetype begin = reader.offset();
        const auto end = tightEnd(reader, header.width, header.height);
        if (!end)
            return std::nullopt;
        return RFBRectangle{RFBRectangle::Tight{header, {begin, *end}}};
    }
    case qint32(RFBEncoding::zrle): {
        checkLimit(header);
        const auto length = reader.readUInt32();
        if (!length)
            return std::nullopt;
        // The length is bounded before any payload is awaited: a 64x64 rectangle allows at most 64
        // * 64 * 4 + 4096 = 20480 bytes.
        if (qint64(*length) > header.width * header.height * 4 + 4096)
            throw RFBParseError::oversizedRectangle(header.width, header.height);
        const qsizetype begin = reader.offset();
        if (!reader.skip(*length))
            return std::nullopt;
        return RFBRectangle{RFBRectangle::ZRLE{header, {begin, reader.offset()}}};
    }
    case qint32(RFBEncoding::desktopSize):
        return RFBRectangle{RFBRectangle::DesktopSize{header.width, header.height}};
    case qint32(RFBEncoding::extendedDesktopSize): {
        const auto screens = reader.readUInt8();
        if (!screens || !reader.skip(3 + qint64(*screens) * 16))
            return std::nullopt;
        return RFBRectangle{RFBRectangle::ExtendedDesktopSize{
            {header.x, header.y, header.width, header.height, *screens}}};
    }
    case qint32(RFBEncoding::cursor): {
        checkLimit(header);
        const qsizetype pixelsBegin = reader.offset();
        if (!reader.skip(header.width * header.height * bytesPerPixel))
            return std::nullopt;
        const qsizetype maskBegin = reader.offset();
        // The mask follows the pixels at one bit per pixel, rows padded to bytes. A 10x2 cursor at
        // 4 bytes per pixel has 80 pixel bytes and 2 x 2 = 4 mask bytes.
        if (!reader.skip((header.width + 7) / 8 * header.height))
            return std::nullopt;
        return RFBRectangle{RFBRectangle::Cursor{
            header, {pixelsBegin, maskBegin}, {maskBegin, reader.offset()}}};
    }
    case qint32(RFBEncoding::qemuExtendedKeyEvent):
        return RFBRectangle{RFBRectangle::QemuExtendedKeyEventSupported{}};
    default:
        // Any other number is thrown as received, including compressLevel5, which RFBEncodings
        // knows but which has no case here.
        throw RFBParseError::unsupportedEncoding(header.encoding);
    }
}

} // namespace

std::optional<RFBRectangle> RFBRectangle::parse(RFBByteReader &reader,
                                                const RFBPixelFormat &pixelFormat)
{
    const qsizetype start = reader.offset();
    std::optional<RFBRectangle> rectangle = parseBody(reader, pixelFormat);
    // Rewinding only when nothing is returned lets the caller retry the same rectangle once more
    // bytes arrive. A thrown error skips this step and leaves the reader where parsing stopped.
    if (!rectangle)
        reader.setOffset(start);
    return rectangle;
}

} // namespace halvane
