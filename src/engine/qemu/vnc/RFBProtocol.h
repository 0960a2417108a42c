#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtEndian>
#include <QtGlobal>

#include <array>
#include <optional>
#include <variant>

namespace halvane {

// The byte-level vocabulary of the RFB 3.8 client (big-endian on the wire): pixel format,
// encodings, server message types, a reader over a receive buffer and the client messages.
// Nothing here does input or output or keeps state between calls.

class RFBByteReader;

// The RFB PIXEL_FORMAT.
struct RFBPixelFormat
{
    quint8 bitsPerPixel = 0;
    quint8 depth = 0;
    bool isBigEndian = false;
    bool isTrueColor = false;
    quint16 redMax = 0;
    quint16 greenMax = 0;
    quint16 blueMax = 0;
    quint8 redShift = 0;
    quint8 greenShift = 0;
    quint8 blueShift = 0;

    // The only format the client asks for: 32 bits, depth 24, little-endian true colour with
    // red at 16, green at 8, blue at 0, so each pixel lies in memory as blue, green, red,
    // unused.
    static const RFBPixelFormat bgra32;

    // The 16 bytes of the wire form.
    QByteArray encoded() const;
    // Reads 16 bytes; nothing when fewer remain (the reader then stops where reading did).
    static std::optional<RFBPixelFormat> read(RFBByteReader &reader);

    bool operator==(const RFBPixelFormat &) const = default;
};

enum class RFBEncoding : qint32 {
    raw = 0,
    copyRect = 1,
    zrle = 16,
    tight = 7,
    compressLevel5 = -251, // Tight compression level 5
    desktopSize = -223,
    cursor = -239,
    extendedDesktopSize = -308,
    qemuExtendedKeyEvent = -258,
};

namespace RFBEncodings {
// In declaration order.
extern const std::array<RFBEncoding, 9> allCases;
// SetEncodings contents, most preferred first.
extern const std::array<RFBEncoding, 9> preferred;
extern const std::array<RFBEncoding, 9> tightFirst;
std::optional<RFBEncoding> fromRawValue(qint32 rawValue);
} // namespace RFBEncodings

enum class RFBServerMessageType : quint8 {
    framebufferUpdate = 0,
    setColourMapEntries = 1,
    bell = 2,
    serverCutText = 3,
};

std::optional<RFBServerMessageType> rfbServerMessageTypeFromRawValue(quint8 rawValue);

// Big-endian reads over a byte buffer from `offset`; a read that does not fit yields nothing
// and leaves the offset where it was. The buffer must outlive the reader.
class RFBByteReader
{
public:
    RFBByteReader(const QByteArray &data, qsizetype offset) : m_data(&data), m_offset(offset) {}

    const QByteArray &data() const { return *m_data; }
    qsizetype offset() const { return m_offset; }
    void setOffset(qsizetype offset) { m_offset = offset; }
    qsizetype remaining() const { return m_data->size() - m_offset; }

    // Inline: a rectangle header is a handful of these, read for every rectangle.
    std::optional<quint8> readUInt8()
    {
        if (remaining() < 1)
            return std::nullopt;
        return quint8(m_data->constData()[m_offset++]);
    }
    std::optional<quint16> readUInt16()
    {
        if (remaining() < 2)
            return std::nullopt;
        const quint16 value = qFromBigEndian<quint16>(m_data->constData() + m_offset);
        m_offset += 2;
        return value;
    }
    std::optional<quint32> readUInt32()
    {
        if (remaining() < 4)
            return std::nullopt;
        const quint32 value = qFromBigEndian<quint32>(m_data->constData() + m_offset);
        m_offset += 4;
        return value;
    }
    // Advances by `count` when that many bytes remain.
    bool skip(qint64 count)
    {
        if (count < 0 || count > qint64(remaining()))
            return false;
        m_offset += qsizetype(count);
        return true;
    }
    // The bytes of [begin, end) as a new buffer.
    QByteArray slice(qsizetype begin, qsizetype end) const;

private:
    const QByteArray *m_data;
    qsizetype m_offset;
};

// Appends a 32-bit value, most significant byte first.
void appendBigEndian(QByteArray &data, quint32 value);

// One message the client sends.
struct RFBClientMessage
{
    struct SetPixelFormat
    {
        RFBPixelFormat format;
        bool operator==(const SetPixelFormat &) const = default;
    };
    struct SetEncodings
    {
        QList<RFBEncoding> encodings; // at most 65535
        bool operator==(const SetEncodings &) const = default;
    };
    struct FramebufferUpdateRequest
    {
        bool incremental = false;
        qint64 x = 0, y = 0, width = 0, height = 0;
        bool operator==(const FramebufferUpdateRequest &) const = default;
    };
    struct KeyEvent
    {
        bool down = false;
        quint32 keysym = 0;
        bool operator==(const KeyEvent &) const = default;
    };
    struct QemuExtendedKeyEvent
    {
        bool down = false;
        quint32 keysym = 0;
        quint32 qnum = 0; // PC scan code in QEMU's numbering
        bool operator==(const QemuExtendedKeyEvent &) const = default;
    };
    struct PointerEvent
    {
        quint8 buttonMask = 0;
        qint64 x = 0, y = 0;
        bool operator==(const PointerEvent &) const = default;
    };
    struct ClientCutText
    {
        QString text;
        bool operator==(const ClientCutText &) const = default;
    };
    struct SetDesktopSize
    {
        qint64 width = 0, height = 0;
        bool operator==(const SetDesktopSize &) const = default;
    };

    using Value = std::variant<SetPixelFormat, SetEncodings, FramebufferUpdateRequest, KeyEvent,
                               QemuExtendedKeyEvent, PointerEvent, ClientCutText, SetDesktopSize>;
    Value value;

    // The exact bytes on the wire. 16-bit positions and sizes are clamped into 0..65535.
    QByteArray encoded() const;

    bool operator==(const RFBClientMessage &) const = default;
};

} // namespace halvane
