/*
 * Turns a JSON head and a blob into one frame and takes complete frames back off a growing byte
 * stream. encode writes each segment behind its lengthPrefix. Decoder::next uses
 * completeSegmentLength to confirm that both segments have arrived, then cuts them out with
 * readSegment and drops their bytes from the buffer. completeSegmentLength throws DecodeError for
 * an oversized length, and description() turns that error into a message for the user.
 */
#include "engine/vsock/GuestAgentFrame.h"

#include <QCoreApplication>
#include <QtEndian>

#include <limits>
#include <stdexcept>

namespace halvane::GuestAgentFrame {

QString DecodeError::description() const
{
    // With an announced length of 100000000 this reads "…segment of 100000000 bytes; at most
    // 67108864 bytes are accepted."
    return QCoreApplication::translate("GuestAgentFrame",
                                       "The guest agent announced a segment of %1 bytes; at most %2 "
                                       "bytes are accepted.")
        .arg(m_announcedLength)
        .arg(maximumSegmentLength);
}

QByteArray lengthPrefix(quint32 length)
{
    // Leaving the bytes uninitialized is fine, because qToBigEndian writes all four of them; 300
    // becomes 00 00 01 2C.
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(length, bytes.data());
    return bytes;
}

QByteArray encode(const QByteArray &json, const QByteArray &blob)
{
    // The sizes are compared as qint64, so the check cannot wrap, and both are checked before
    // anything is appended.
    constexpr qint64 limit = std::numeric_limits<quint32>::max();
    if (qint64(json.size()) > limit || qint64(blob.size()) > limit)
        throw std::length_error("a guest agent frame segment does not fit a 32-bit length");
    QByteArray frame;
    // The 8 extra bytes are the two 4-byte prefixes.
    frame.reserve(json.size() + blob.size() + 8);
    frame.append(lengthPrefix(quint32(json.size())));
    frame.append(json);
    frame.append(lengthPrefix(quint32(blob.size())));
    frame.append(blob);
    return frame;
}

namespace {

// The length of the segment at `index` when all of it is in `buffer`. Only looks at lengths,
// so asking again after every received chunk costs nothing however large the frame is.
std::optional<quint32> completeSegmentLength(const QByteArray &buffer, qint64 index)
{
    // An index at or past the end gives 0 or less, which reads as incomplete.
    const qint64 available = qint64(buffer.size()) - index;
    if (available < 4)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(buffer.constData() + index);
    // This throws as soon as the 4 prefix bytes are present, before any of the segment's bytes
    // arrive.
    if (length > maximumSegmentLength)
        throw DecodeError(DecodeError::Kind::segmentTooLarge, length);
    if (available - 4 < qint64(length))
        return std::nullopt;
    return length;
}

} // namespace

std::optional<QByteArray> Decoder::readSegment(qsizetype &index) const
{
    const std::optional<quint32> length = completeSegmentLength(buffer, index);
    if (!length)
        return std::nullopt;
    // For the buffer 00 00 00 02 '{' '}', at index 0 the segment is "{}" and index moves to 6.
    QByteArray segment = buffer.mid(index + 4, qsizetype(*length));
    index += 4 + qsizetype(*length);
    return segment;
}

std::optional<Frame> Decoder::next()
{
    // The blob's prefix starts right after the head, at 4 + jsonLength. Both segments are checked
    // before either is read, so an incomplete blob leaves the buffer as it was.
    const std::optional<quint32> jsonLength = completeSegmentLength(buffer, 0);
    if (!jsonLength)
        return std::nullopt;
    if (!completeSegmentLength(buffer, 4 + qint64(*jsonLength)))
        return std::nullopt;
    qsizetype cursor = 0;
    // Both segments were just found complete, so each readSegment call returns a value.
    QByteArray json = *readSegment(cursor);
    QByteArray blob = *readSegment(cursor);
    // For "{}" with an empty blob the cursor ends at 10. Only those 10 bytes go, and the bytes of
    // any following frame stay at the front.
    buffer.remove(0, cursor);
    return Frame{std::move(json), std::move(blob)};
}

} // namespace halvane::GuestAgentFrame
