/*
 * Implements the SPICE agent wire format on the host side: mapping raw numbers to the protocol's
 * enums, building framed messages and their payloads, and decoding the guest's stream. encode()
 * puts a message header before the payload and splits the result into chunks of at most
 * maximumChunkData bytes. The decoder reverses this through next(), absorb() and interpret() in
 * that order, keeping a buffer, a read offset and one partly assembled message between calls.
 * Every multi-byte field is a little-endian 32 or 64-bit word.
 */
#include "engine/qemu/vdagent/VDAgentProtocol.h"

#include <QCoreApplication>
#include <QtEndian>

#include <array>

namespace halvane {

namespace {

QString trVDAgentProtocol(const char *text)
{
    // Decode error texts use the "VDAgentStreamDecoder" translation context.
    return QCoreApplication::translate("VDAgentStreamDecoder", text);
}

// Indexed by VDAgentCapability's position, each entry is the bit that capability occupies in the
// capability word; the first eighteen map to themselves and the last to bit 28, so the table must
// grow in step with the enumeration.
constexpr std::array<int, 19> capabilityBits = {0, 1, 2,  3,  4,  5,  6,  7,  8, 9,
                                                10, 11, 12, 13, 14, 15, 16, 17, 28};

quint32 readWord(const char *data)
{
    // No bounds check: callers make sure four bytes are there.
    return qFromLittleEndian<quint32>(data);
}

} // namespace

std::optional<VDAgentMessageType> vdAgentMessageType(quint32 rawValue)
{
    // The message types run without gaps from 1 to 15, so a range check is enough for the cast.
    if (rawValue < 1 || rawValue > 15)
        return std::nullopt;
    return VDAgentMessageType(rawValue);
}

QString toString(VDAgentMessageType type)
{
    switch (type) {
    case VDAgentMessageType::mouseState: return QStringLiteral("mouseState");
    case VDAgentMessageType::monitorsConfig: return QStringLiteral("monitorsConfig");
    case VDAgentMessageType::reply: return QStringLiteral("reply");
    case VDAgentMessageType::clipboard: return QStringLiteral("clipboard");
    case VDAgentMessageType::displayConfig: return QStringLiteral("displayConfig");
    case VDAgentMessageType::announceCapabilities: return QStringLiteral("announceCapabilities");
    case VDAgentMessageType::clipboardGrab: return QStringLiteral("clipboardGrab");
    case VDAgentMessageType::clipboardRequest: return QStringLiteral("clipboardRequest");
    case VDAgentMessageType::clipboardRelease: return QStringLiteral("clipboardRelease");
    case VDAgentMessageType::fileXferStart: return QStringLiteral("fileXferStart");
    case VDAgentMessageType::fileXferStatus: return QStringLiteral("fileXferStatus");
    case VDAgentMessageType::fileXferData: return QStringLiteral("fileXferData");
    case VDAgentMessageType::clientDisconnected: return QStringLiteral("clientDisconnected");
    case VDAgentMessageType::maxClipboard: return QStringLiteral("maxClipboard");
    case VDAgentMessageType::audioVolumeSync: return QStringLiteral("audioVolumeSync");
    }
    // Only for values outside the enumeration; the raw number is printed instead.
    return QString::number(quint32(type));
}

int capabilityBit(VDAgentCapability capability)
{
    // No range check: the capability's position indexes the table directly.
    return capabilityBits[size_t(capability)];
}

std::optional<VDAgentCapability> vdAgentCapability(quint32 bit)
{
    // Linear search over the table; a bit with no capability, such as 20, gives nothing.
    for (size_t index = 0; index < capabilityBits.size(); ++index) {
        if (quint32(capabilityBits[index]) == bit)
            return VDAgentCapability(index);
    }
    return std::nullopt;
}

std::optional<VDAgentClipboardFormat> vdAgentClipboardFormat(quint32 rawValue)
{
    // Formats run without gaps from 0 to 6, and 0 (none) is accepted.
    if (rawValue > 6)
        return std::nullopt;
    return VDAgentClipboardFormat(rawValue);
}

std::optional<VDAgentFileTransferStatus> vdAgentFileTransferStatus(quint32 rawValue)
{
    // Statuses run without gaps from 0 to 7.
    if (rawValue > 7)
        return std::nullopt;
    return VDAgentFileTransferStatus(rawValue);
}

VDAgentIncomingMessage VDAgentIncomingMessage::capabilities(bool request, quint32 bits)
{
    VDAgentIncomingMessage message;
    message.kind = Kind::capabilities;
    message.request = request;
    message.bits = bits;
    return message;
}

VDAgentIncomingMessage VDAgentIncomingMessage::clipboardGrab(QList<VDAgentClipboardFormat> formats)
{
    VDAgentIncomingMessage message;
    message.kind = Kind::clipboardGrab;
    message.formats = std::move(formats);
    return message;
}

VDAgentIncomingMessage VDAgentIncomingMessage::clipboardRequest(VDAgentClipboardFormat format)
{
    VDAgentIncomingMessage message;
    message.kind = Kind::clipboardRequest;
    message.format = format;
    return message;
}

VDAgentIncomingMessage VDAgentIncomingMessage::clipboardData(VDAgentClipboardFormat format,
                                                             QByteArray content)
{
    VDAgentIncomingMessage message;
    message.kind = Kind::clipboardData;
    message.format = format;
    message.content = std::move(content);
    return message;
}

VDAgentIncomingMessage VDAgentIncomingMessage::fileTransferStatus(quint32 id,
                                                                  VDAgentFileTransferStatus status)
{
    VDAgentIncomingMessage message;
    message.kind = Kind::fileTransferStatus;
    message.id = id;
    message.status = status;
    return message;
}

VDAgentIncomingMessage VDAgentIncomingMessage::ignored(VDAgentMessageType type)
{
    VDAgentIncomingMessage message;
    message.kind = Kind::ignored;
    message.ignoredType = type;
    return message;
}

VDAgentIncomingMessage VDAgentIncomingMessage::clipboardRelease()
{
    VDAgentIncomingMessage message;
    message.kind = Kind::clipboardRelease;
    return message;
}

void appendLittleEndian(QByteArray &data, quint32 value)
{
    char bytes[4];
    // Writes the bytes in wire order whatever the host's byte order.
    qToLittleEndian(value, bytes);
    data.append(bytes, 4);
}

void appendLittleEndian(QByteArray &data, quint64 value)
{
    char bytes[8];
    qToLittleEndian(value, bytes);
    data.append(bytes, 8);
}

namespace VDAgentProtocol {

QList<VDAgentCapability> hostCapabilities()
{
    return {VDAgentCapability::clipboardByDemand, VDAgentCapability::maxClipboard,
            VDAgentCapability::fileXferDetailedErrors};
}

QByteArray encode(VDAgentMessageType type, const QByteArray &payload)
{
    // The size field is 32 bits wide; the check runs only in debug builds.
    Q_ASSERT(quint64(payload.size()) <= 0xFFFFFFFFu);
    QByteArray message;
    message.reserve(messageHeaderSize + payload.size());
    // The 20-byte message header: protocol version 1, type, a 64-bit field left zero, and the
    // payload size.
    appendLittleEndian(message, quint32(1));
    appendLittleEndian(message, quint32(type));
    appendLittleEndian(message, quint64(0));
    appendLittleEndian(message, quint32(payload.size()));
    message.append(payload);

    // Ceiling division: a 5000-byte payload gives a 5020-byte message and (5020 + 2047) / 2048 = 3
    // chunks of 2048, 2048 and 924 bytes.
    const qsizetype chunks = (message.size() + maximumChunkData - 1) / maximumChunkData;
    QByteArray wire;
    wire.reserve(message.size() + chunks * chunkHeaderSize);
    for (qsizetype offset = 0; offset < message.size(); offset += maximumChunkData) {
        const qsizetype length = std::min(maximumChunkData, message.size() - offset);
        // Each chunk header is a first word of 1 and the chunk's data length; the message header
        // travels only in the first chunk.
        appendLittleEndian(wire, quint32(1));
        appendLittleEndian(wire, quint32(length));
        wire.append(message.constData() + offset, length);
    }
    return wire;
}

QByteArray capabilitiesPayload(bool request, const QList<VDAgentCapability> &capabilities)
{
    // Sets each capability's bit; a duplicate sets the same bit again. The highest bit is 28, so
    // one 32-bit word holds them all.
    quint32 word = 0;
    for (VDAgentCapability capability : capabilities)
        word |= quint32(1) << capabilityBit(capability);
    QByteArray payload;
    appendLittleEndian(payload, quint32(request ? 1 : 0));
    appendLittleEndian(payload, word);
    return payload;
}

QByteArray clipboardGrabPayload(const QList<VDAgentClipboardFormat> &formats)
{
    QByteArray payload;
    // One word per format in list order, with no count; an empty list gives an empty payload.
    for (VDAgentClipboardFormat format : formats)
        appendLittleEndian(payload, quint32(format));
    return payload;
}

QByteArray fileTransferStartPayload(quint32 id, const QString &fileName, quint64 size)
{
    QByteArray payload;
    // The id word comes before the key-file text.
    appendLittleEndian(payload, id);
    // The guest reads a key file; the name goes in as it is (validation has refused line
    // breaks before a name gets here).
    payload.append("[vdagent-file-xfer]\nname=");
    payload.append(fileName.toUtf8());
    payload.append("\nsize=");
    // The size in decimal, e.g. a 1500-byte file gives "size=1500".
    payload.append(QByteArray::number(size));
    payload.append('\n');
    // The text ends with a newline and then a NUL byte.
    payload.append('\0');
    return payload;
}

} // namespace VDAgentProtocol

QString VDAgentDecodeError::description() const
{
    switch (m_kind) {
    case Kind::badProtocol:
        // m_value holds the refused field: the protocol word, the announced message size or the
        // chunk size.
        return trVDAgentProtocol("The guest agent sent protocol version %1, expected 1.").arg(m_value);
    case Kind::oversizedMessage:
        return trVDAgentProtocol("The guest agent announced a %1-byte message, which is too large.").arg(m_value);
    case Kind::oversizedChunk:
        return trVDAgentProtocol("The guest agent sent a %1-byte chunk, which exceeds the protocol limit.")
            .arg(m_value);
    }
    return {};
}

void VDAgentStreamDecoder::append(const QByteArray &bytes)
{
    // Once everything buffered has been consumed the buffer is emptied before appending, so read
    // bytes do not pile up.
    if (m_offset > 0 && m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    m_buffer.append(bytes);
}

std::optional<VDAgentIncomingMessage> VDAgentStreamDecoder::next()
{
    using namespace VDAgentProtocol;
    // Each pass takes one complete chunk: an 8-byte header whose second word is the data length,
    // then that many bytes. A partial chunk stays buffered until more arrives.
    while (bufferedBytes() >= chunkHeaderSize) {
        const char *start = m_buffer.constData() + m_offset;
        const quint32 size = readWord(start + 4);
        // The size is checked before waiting for the data, so a huge announced chunk fails at once
        // instead of being buffered.
        if (size > maximumIncomingChunkData)
            throw DecodeError(DecodeError::Kind::oversizedChunk, size);
        if (bufferedBytes() < chunkHeaderSize + qsizetype(size))
            break;
        const QByteArray chunk(start + chunkHeaderSize, size);
        m_offset += chunkHeaderSize + size;
        if (m_offset == m_buffer.size()) {
            m_buffer.clear();
            m_offset = 0;
        } else if (m_offset >= 65536 && m_offset * 2 >= m_buffer.size()) {
            m_buffer.remove(0, m_offset);
            m_offset = 0;
        }
        // A chunk that completes no message, or whose message is dropped, lets the loop go on to
        // the next chunk.
        if (std::optional<VDAgentIncomingMessage> message = absorb(chunk))
            return message;
    }
    return std::nullopt;
}

std::optional<VDAgentIncomingMessage> VDAgentStreamDecoder::absorb(const QByteArray &chunk)
{
    using namespace VDAgentProtocol;
    // With no message in progress the chunk must begin with the 20-byte message header; a shorter
    // chunk is dropped whole.
    if (!m_pending) {
        if (chunk.size() < messageHeaderSize)
            return std::nullopt;
        // Header words: protocol at offset 0, type at 4, size at 16; the 64-bit field at 8 is
        // skipped.
        const quint32 protocol = readWord(chunk.constData());
        const quint32 type = readWord(chunk.constData() + 4);
        const quint32 size = readWord(chunk.constData() + 16);
        if (protocol != 1)
            throw DecodeError(DecodeError::Kind::badProtocol, protocol);
        if (size > maximumMessageSize)
            throw DecodeError(DecodeError::Kind::oversizedMessage, size);
        // The rest of the first chunk starts the payload; later chunks are appended until the
        // expected size is reached.
        m_pending = Pending{type, qsizetype(size), chunk.mid(messageHeaderSize)};
    } else {
        m_pending->payload.append(chunk);
    }
    // A message with size 0 completes on its first chunk.
    if (m_pending->payload.size() < m_pending->expected)
        return std::nullopt;
    Pending done = std::move(*m_pending);
    m_pending.reset();
    // Bytes past the announced size in the last chunk are discarded.
    done.payload.truncate(done.expected);
    return interpret(done.type, done.payload);
}

std::optional<VDAgentIncomingMessage> VDAgentStreamDecoder::interpret(quint32 type,
                                                                      const QByteArray &body)
{
    // An unknown type is dropped without error; framing is by chunk, so the stream stays in step.
    const std::optional<VDAgentMessageType> known = vdAgentMessageType(type);
    if (!known)
        return std::nullopt;
    const char *data = body.constData();
    switch (*known) {
    case VDAgentMessageType::announceCapabilities:
        if (body.size() < 8)
            return std::nullopt;
        // The request flag is true only when the word is exactly 1.
        return VDAgentIncomingMessage::capabilities(readWord(data) == 1, readWord(data + 4));
    case VDAgentMessageType::clipboardGrab: {
        QList<VDAgentClipboardFormat> formats;
        // Only whole words are read; a trailing partial word and unknown formats are skipped, so
        // the list may be empty.
        for (qsizetype offset = 0; offset + 4 <= body.size(); offset += 4) {
            if (const auto format = vdAgentClipboardFormat(readWord(data + offset)))
                formats.append(*format);
        }
        return VDAgentIncomingMessage::clipboardGrab(formats);
    }
    case VDAgentMessageType::clipboardRequest: {
        if (body.size() < 4)
            return std::nullopt;
        const auto format = vdAgentClipboardFormat(readWord(data));
        if (!format)
            return std::nullopt;
        return VDAgentIncomingMessage::clipboardRequest(*format);
    }
    case VDAgentMessageType::clipboard: {
        if (body.size() < 4)
            return std::nullopt;
        const auto format = vdAgentClipboardFormat(readWord(data));
        if (!format)
            return std::nullopt;
        // The content is everything after the format word.
        return VDAgentIncomingMessage::clipboardData(*format, body.mid(4));
    }
    case VDAgentMessageType::clipboardRelease:
        return VDAgentIncomingMessage::clipboardRelease();
    case VDAgentMessageType::fileXferStatus: {
        if (body.size() < 8)
            return std::nullopt;
        // The payload is the id word then the status word; an unknown status drops the message.
        const auto status = vdAgentFileTransferStatus(readWord(data + 4));
        if (!status)
            return std::nullopt;
        return VDAgentIncomingMessage::fileTransferStatus(readWord(data), *status);
    }
    default:
        // A known type the host does not handle comes back as ignored with its type, while an
        // unknown type gives nothing.
        return VDAgentIncomingMessage::ignored(*known);
    }
}

} // namespace halvane
