#pragma once

#include "core/errors/Error.h"

#include <QByteArray>

#include <optional>

namespace halvane {

// The unit on the guest agent's stream, in both directions: a JSON head and a blob of raw
// bytes, each preceded by its length as a big-endian unsigned 32-bit number. Both segments
// are always present (an empty blob is the length 0 and nothing else).
namespace GuestAgentFrame {

// The largest segment either end accepts (64 MiB); a larger announced length is refused
// before any of its bytes are read.
inline constexpr quint32 maximumSegmentLength = 0x4000000;

struct Frame
{
    QByteArray json;
    QByteArray blob;

    bool operator==(const Frame &) const = default;
};

// The peer announced a segment above maximumSegmentLength.
class DecodeError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.guest-agent.frame");

    enum class Kind { segmentTooLarge };

    DecodeError(Kind kind, quint64 announcedLength) : m_kind(kind), m_announcedLength(announcedLength) {}

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    Kind kind() const { return m_kind; }
    quint64 announcedLength() const { return m_announcedLength; }

    void raise() const override { throw *this; }
    DecodeError *clone() const override { return new DecodeError(*this); }

private:
    Kind m_kind;
    quint64 m_announcedLength;
};

// One frame: the head's length, the head, the blob's length, the blob. Each segment must fit
// in an unsigned 32-bit length (std::length_error otherwise).
QByteArray encode(const QByteArray &json, const QByteArray &blob = {});

// The 4 bytes of a length, most significant first.
QByteArray lengthPrefix(quint32 length);

// Incremental and pure: the connection appends what it receives to `buffer` and asks for the
// next frame. It never consumes part of a frame.
class Decoder
{
public:
    // Bytes received so far, in arrival order.
    QByteArray buffer;

    // The next complete frame, whose bytes are then removed from the front of `buffer`;
    // nothing (and `buffer` untouched) while either segment is incomplete. Throws DecodeError
    // as soon as an announced length above the limit is in the buffer.
    std::optional<Frame> next();

    // The segment at `index` of `buffer`, moving `index` past it; nothing when fewer than 4
    // bytes, or fewer than the announced number of bytes, follow `index`.
    std::optional<QByteArray> readSegment(qsizetype &index) const;
};

} // namespace GuestAgentFrame

} // namespace halvane
