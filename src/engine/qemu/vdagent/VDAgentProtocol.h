#pragma once

#include "core/errors/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace halvane {

// Message types of the SPICE agent protocol (the wire value is the enumerator's value).
enum class VDAgentMessageType : quint32 {
    mouseState = 1,
    monitorsConfig = 2,
    reply = 3,
    clipboard = 4,
    displayConfig = 5,
    announceCapabilities = 6,
    clipboardGrab = 7,
    clipboardRequest = 8,
    clipboardRelease = 9,
    fileXferStart = 10,
    fileXferStatus = 11,
    fileXferData = 12,
    clientDisconnected = 13,
    maxClipboard = 14,
    audioVolumeSync = 15,
};

// 1 to 15 only.
std::optional<VDAgentMessageType> vdAgentMessageType(quint32 rawValue);
QString toString(VDAgentMessageType type);

// Capabilities, in declaration order; capabilityBit() gives the bit each occupies. Bits 0 to 17
// mean what the published protocol says; bit 28 is ours: guest tools that announce it take and
// offer file lists on the clipboard, and count as current.
enum class VDAgentCapability {
    mouseState,
    monitorsConfig,
    reply,
    clipboard,
    displayConfig,
    clipboardByDemand,
    clipboardSelection,
    sparseMonitorsConfig,
    guestLineEndLF,
    guestLineEndCRLF,
    maxClipboard,
    audioVolumeSync,
    monitorsConfigPosition,
    fileXferDisabled,
    fileXferDetailedErrors,
    graphicsDeviceInfo,
    clipboardNoReleaseOnRegrab,
    clipboardGrabSerial,
    halvaneClipboardFileList,
};

int capabilityBit(VDAgentCapability capability);
// Bits 0 to 17 and 28; nothing for the others.
std::optional<VDAgentCapability> vdAgentCapability(quint32 bit);

enum class VDAgentClipboardFormat : quint32 {
    none = 0,
    utf8Text = 1,
    png = 2,
    bmp = 3,
    tiff = 4,
    jpg = 5,
    fileList = 6,
};

std::optional<VDAgentClipboardFormat> vdAgentClipboardFormat(quint32 rawValue);

enum class VDAgentFileTransferStatus : quint32 {
    canSendData = 0,
    cancelled = 1,
    error = 2,
    success = 3,
    notEnoughSpace = 4,
    sessionLocked = 5,
    agentNotConnected = 6,
    disabled = 7,
};

std::optional<VDAgentFileTransferStatus> vdAgentFileTransferStatus(quint32 rawValue);

// A message from the guest that the host acts on.
struct VDAgentIncomingMessage
{
    enum class Kind {
        capabilities,       // request, bits
        clipboardGrab,      // formats
        clipboardRequest,   // format
        clipboardData,      // format, content
        fileTransferStatus, // id, status
        ignored,            // ignoredType: a known type the host does not handle
        clipboardRelease,
    };

    Kind kind = Kind::ignored;
    bool request = false;
    quint32 bits = 0;
    QList<VDAgentClipboardFormat> formats;
    VDAgentClipboardFormat format = VDAgentClipboardFormat::none;
    QByteArray content;
    quint32 id = 0;
    VDAgentFileTransferStatus status = VDAgentFileTransferStatus::canSendData;
    VDAgentMessageType ignoredType = VDAgentMessageType::mouseState;

    static VDAgentIncomingMessage capabilities(bool request, quint32 bits);
    static VDAgentIncomingMessage clipboardGrab(QList<VDAgentClipboardFormat> formats);
    static VDAgentIncomingMessage clipboardRequest(VDAgentClipboardFormat format);
    static VDAgentIncomingMessage clipboardData(VDAgentClipboardFormat format, QByteArray content);
    static VDAgentIncomingMessage fileTransferStatus(quint32 id, VDAgentFileTransferStatus status);
    static VDAgentIncomingMessage ignored(VDAgentMessageType type);
    static VDAgentIncomingMessage clipboardRelease();

    bool operator==(const VDAgentIncomingMessage &) const = default;
};

// Appends `value` least significant byte first (4 or 8 bytes by type).
void appendLittleEndian(QByteArray &data, quint32 value);
void appendLittleEndian(QByteArray &data, quint64 value);

// The host side's encoder: framing and the payloads the host writes. Stateless.
namespace VDAgentProtocol {

inline constexpr qsizetype chunkHeaderSize = 8;
inline constexpr qsizetype messageHeaderSize = 20;
// What the host puts in one chunk. The guest's agents read no more than this at a time.
inline constexpr qsizetype maximumChunkData = 2048;
inline constexpr quint32 maximumMessageSize = 0x2000000;
// What the host takes in one chunk from the guest: the agent of Linux guests writes a whole
// message as a single chunk, so a chunk may carry up to the largest message with its header.
inline constexpr qsizetype maximumIncomingChunkData = messageHeaderSize + maximumMessageSize;

// The host's own capabilities, announced in every capability message (the word 0x4420).
QList<VDAgentCapability> hostCapabilities();

// The whole chunked byte sequence of one message. The payload must be shorter than 4 GiB.
QByteArray encode(VDAgentMessageType type, const QByteArray &payload);
QByteArray capabilitiesPayload(bool request, const QList<VDAgentCapability> &capabilities);
QByteArray clipboardGrabPayload(const QList<VDAgentClipboardFormat> &formats);
QByteArray fileTransferStartPayload(quint32 id, const QString &fileName, quint64 size);

} // namespace VDAgentProtocol

// A stream from the guest that breaks the protocol's framing; the channel cannot go on.
class VDAgentDecodeError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("Halvane.VDAgentStreamDecoder.DecodeError");

    enum class Kind { badProtocol, oversizedMessage, oversizedChunk };

    VDAgentDecodeError(Kind kind, quint64 value) : m_kind(kind), m_value(value) {}

    Kind kind() const { return m_kind; }
    // The protocol or size field that was refused.
    quint64 value() const { return m_value; }

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    void raise() const override { throw *this; }
    VDAgentDecodeError *clone() const override { return new VDAgentDecodeError(*this); }

    bool operator==(const VDAgentDecodeError &other) const
    {
        return m_kind == other.m_kind && m_value == other.m_value;
    }

private:
    Kind m_kind;
    quint64 m_value;
};

// Turns the guest's byte stream back into messages. The owner appends what it received with
// append() and calls next() until it gives nothing. Framing is by chunk, so a malformed
// payload or an unknown type is dropped and the stream stays in step; a framing error throws
// VDAgentDecodeError and leaves the decoder unusable.
class VDAgentStreamDecoder final
{
public:
    using DecodeError = VDAgentDecodeError;

    void append(const QByteArray &bytes);
    // Bytes received and not yet cut into chunks.
    qsizetype bufferedBytes() const { return m_buffer.size() - m_offset; }

    std::optional<VDAgentIncomingMessage> next();

    // The message a type and payload stand for, or nothing for an unknown type or a
    // malformed payload.
    static std::optional<VDAgentIncomingMessage> interpret(quint32 type, const QByteArray &body);

private:
    struct Pending
    {
        quint32 type = 0;
        qsizetype expected = 0;
        QByteArray payload;
    };

    std::optional<VDAgentIncomingMessage> absorb(const QByteArray &chunk);

    QByteArray m_buffer;
    // Start of the unread bytes in m_buffer: consumed chunks are dropped in one go, not one
    // by one from the front.
    qsizetype m_offset = 0;
    std::optional<Pending> m_pending;
};

} // namespace halvane
