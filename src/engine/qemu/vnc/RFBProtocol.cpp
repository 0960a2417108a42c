/*
 * Turns RFB structures into their big-endian wire bytes and back. A pixel format is encoded to, or
 * read from, 16 bytes. Raw encoding numbers and server message numbers are matched against the
 * known cases. Each client message alternative is written by its own Encoder overload as a fixed
 * layout, with positions and sizes clamped into 16 bits. No state is kept between calls.
 */
#include "engine/qemu/vnc/RFBProtocol.h"

#include <QtEndian>

#include <algorithm>

namespace halvane {

// Field order follows the struct: 32 bits per pixel, depth 24, little-endian, true colour, each
// maximum 255, and shifts of 16, 8 and 0 for red, green and blue.
const RFBPixelFormat RFBPixelFormat::bgra32{32, 24, false, true, 255, 255, 255, 16, 8, 0};

QByteArray RFBPixelFormat::encoded() const
{
    // Bytes 13 to 15 are padding and stay zero from this initial fill.
    QByteArray bytes(16, '\0');
    auto *p = reinterpret_cast<uchar *>(bytes.data());
    p[0] = bitsPerPixel;
    p[1] = depth;
    p[2] = isBigEndian ? 1 : 0;
    p[3] = isTrueColor ? 1 : 0;
    qToBigEndian(redMax, p + 4);
    qToBigEndian(greenMax, p + 6);
    qToBigEndian(blueMax, p + 8);
    p[10] = redShift;
    p[11] = greenShift;
    p[12] = blueShift;
    return bytes;
}

std::optional<RFBPixelFormat> RFBPixelFormat::read(RFBByteReader &reader)
{
    RFBPixelFormat format;
    const auto bpp = reader.readUInt8();
    // Each read runs only when the one before yielded a value. The test is on presence, so a zero
    // byte, such as a depth of 0, still lets the chain go on.
    const auto depth = bpp ? reader.readUInt8() : std::nullopt;
    const auto bigEndian = depth ? reader.readUInt8() : std::nullopt;
    const auto trueColor = bigEndian ? reader.readUInt8() : std::nullopt;
    const auto redMax = trueColor ? reader.readUInt16() : std::nullopt;
    const auto greenMax = redMax ? reader.readUInt16() : std::nullopt;
    const auto blueMax = greenMax ? reader.readUInt16() : std::nullopt;
    const auto redShift = blueMax ? reader.readUInt8() : std::nullopt;
    const auto greenShift = redShift ? reader.readUInt8() : std::nullopt;
    const auto blueShift = greenShift ? reader.readUInt8() : std::nullopt;
    // The 3 padding bytes must also be present, or the whole format is refused with the reader
    // past whatever fields were read.
    if (!blueShift || !reader.skip(3))
        return std::nullopt;
    format.bitsPerPixel = *bpp;
    format.depth = *depth;
    format.isBigEndian = *bigEndian != 0;
    format.isTrueColor = *trueColor != 0;
    format.redMax = *redMax;
    format.greenMax = *greenMax;
    format.blueMax = *blueMax;
    format.redShift = *redShift;
    format.greenShift = *greenShift;
    format.blueShift = *blueShift;
    return format;
}

namespace RFBEncodings {

const std::array<RFBEncoding, 9> allCases{
    RFBEncoding::raw,          RFBEncoding::copyRect,    RFBEncoding::zrle,
    RFBEncoding::tight,        RFBEncoding::compressLevel5, RFBEncoding::desktopSize,
    RFBEncoding::cursor,       RFBEncoding::extendedDesktopSize,
    RFBEncoding::qemuExtendedKeyEvent,
};

// These two lists hold the same nine values as allCases and differ only in where raw, tight and
// zrle fall; compressLevel5 comes last in both.
const std::array<RFBEncoding, 9> preferred{
    RFBEncoding::copyRect,          RFBEncoding::raw,         RFBEncoding::tight,
    RFBEncoding::zrle,              RFBEncoding::extendedDesktopSize, RFBEncoding::desktopSize,
    RFBEncoding::cursor,            RFBEncoding::qemuExtendedKeyEvent, RFBEncoding::compressLevel5,
};

const std::array<RFBEncoding, 9> tightFirst{
    RFBEncoding::copyRect,          RFBEncoding::tight,       RFBEncoding::zrle,
    RFBEncoding::raw,               RFBEncoding::extendedDesktopSize, RFBEncoding::desktopSize,
    RFBEncoding::cursor,            RFBEncoding::qemuExtendedKeyEvent, RFBEncoding::compressLevel5,
};

std::optional<RFBEncoding> fromRawValue(qint32 rawValue)
{
    // A linear search over the nine known values; any other number, such as 5, yields nothing.
    for (const RFBEncoding encoding : allCases) {
        if (qint32(encoding) == rawValue)
            return encoding;
    }
    return std::nullopt;
}

} // namespace RFBEncodings

std::optional<RFBServerMessageType> rfbServerMessageTypeFromRawValue(quint8 rawValue)
{
    if (rawValue > 3)
        return std::nullopt;
    return RFBServerMessageType(rawValue);
}

QByteArray RFBByteReader::slice(qsizetype begin, qsizetype end) const
{
    return m_data->mid(begin, end - begin);
}

void appendBigEndian(QByteArray &data, quint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    data.append(bytes, 4);
}

namespace {

// Negative values become 0 and values past the 16-bit range become 65535: -5 gives 0 and 70000
// gives 65535.
quint16 clamp16(qint64 value)
{
    return quint16(std::clamp<qint64>(value, 0, 65535));
}

void append16(QByteArray &data, quint16 value)
{
    char bytes[2];
    qToBigEndian(value, bytes);
    data.append(bytes, 2);
}

struct Encoder
{
    QByteArray operator()(const RFBClientMessage::SetPixelFormat &m) const
    {
        // Message type 0 and three padding bytes, then the 16-byte format: 20 bytes in all.
        QByteArray out(4, '\0');
        out.append(m.format.encoded());
        return out;
    }
    QByteArray operator()(const RFBClientMessage::SetEncodings &m) const
    {
        QByteArray out;
        out.reserve(4 + 4 * m.encodings.size());
        out.append(char(2));
        out.append('\0');
        append16(out, quint16(m.encodings.size()));
        for (const RFBEncoding encoding : m.encodings)
            appendBigEndian(out, quint32(qint32(encoding)));
        return out;
    }
    QByteArray operator()(const RFBClientMessage::FramebufferUpdateRequest &m) const
    {
        // Type 3, the incremental flag, then x, y, width and height as clamped 16-bit values: 10
        // bytes.
        QByteArray out;
        out.append(char(3));
        out.append(char(m.incremental ? 1 : 0));
        append16(out, clamp16(m.x));
        append16(out, clamp16(m.y));
        append16(out, clamp16(m.width));
        append16(out, clamp16(m.height));
        return out;
    }
    QByteArray operator()(const RFBClientMessage::KeyEvent &m) const
    {
        QByteArray out;
        out.append(char(4));
        out.append(char(m.down ? 1 : 0));
        // Two padding bytes sit between the down flag and the keysym, for 8 bytes in all.
        append16(out, 0);
        appendBigEndian(out, m.keysym);
        return out;
    }
    QByteArray operator()(const RFBClientMessage::QemuExtendedKeyEvent &m) const
    {
        QByteArray out;
        // Message type 255 with submessage 0. The down flag takes 16 bits here, giving 12 bytes
        // with the keysym and scan code.
        out.append(char(255));
        out.append('\0');
        append16(out, m.down ? 1 : 0);
        appendBigEndian(out, m.keysym);
        appendBigEndian(out, m.qnum);
        return out;
    }
    QByteArray operator()(const RFBClientMessage::PointerEvent &m) const
    {
        QByteArray out;
        out.append(char(5));
        out.append(char(m.buttonMask));
        append16(out, clamp16(m.x));
        append16(out, clamp16(m.y));
        return out;
    }
    QByteArray operator()(const RFBClientMessage::ClientCutText &m) const
    {
        // Latin-1 on the wire: scalars above 255 become "?".
        QByteArray text;
        const QList<uint> scalars = m.text.toUcs4();
        text.reserve(scalars.size());
        for (const uint scalar : scalars)
            text.append(char(scalar < 256 ? scalar : '?'));
        QByteArray out(4, '\0');
        out[0] = char(6);
        appendBigEndian(out, quint32(text.size()));
        out.append(text);
        return out;
    }
    QByteArray operator()(const RFBClientMessage::SetDesktopSize &m) const
    {
        const quint16 width = clamp16(m.width);
        const quint16 height = clamp16(m.height);
        QByteArray out;
        // Type 251, padding, the clamped size, a screen count of 1 and padding, then one screen of
        // id 0 at 0,0 covering the same size with no flags: 24 bytes.
        out.append(char(251));
        out.append('\0');
        append16(out, width);
        append16(out, height);
        out.append(char(1));
        out.append('\0');
        appendBigEndian(out, 0); // screen id
        append16(out, 0);
        append16(out, 0);
        append16(out, width);
        append16(out, height);
        appendBigEndian(out, 0); // flags
        return out;
    }
};

} // namespace

QByteArray RFBClientMessage::encoded() const
{
    return std::visit(Encoder{}, value);
}

} // namespace halvane
