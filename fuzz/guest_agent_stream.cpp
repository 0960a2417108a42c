// The guest agent's side of its stream as the connection reads it: frames cut at the places
// the first input byte picks and fed piece by piece into one decoder, against the same stream
// fed at once. Both must give the same frames and the same error; no frame may hold more than
// the stream did; each frame must encode back to the bytes it came from; and each head is
// decoded as the reply the host reads, which may only fail with a JSON error.

#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "engine/vsock/GuestAgentFrame.h"
#include "engine/vsock/GuestAgentProtocol.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace halvane;

namespace {

struct AgentStreamOutcome
{
    QList<GuestAgentFrame::Frame> frames;
    std::optional<quint64> refusedLength; // the announced length of a refused segment
};

void drainAgentFrames(GuestAgentFrame::Decoder &decoder, AgentStreamOutcome &outcome)
{
    while (!outcome.refusedLength) {
        try {
            std::optional<GuestAgentFrame::Frame> frame = decoder.next();
            if (!frame)
                return;
            outcome.frames.append(std::move(*frame));
        } catch (const GuestAgentFrame::DecodeError &error) {
            if (error.announcedLength() <= GuestAgentFrame::maximumSegmentLength)
                std::abort();
            outcome.refusedLength = error.announcedLength();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const qsizetype piece = 1 + data[0];
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    AgentStreamOutcome whole;
    GuestAgentFrame::Decoder wholeDecoder;
    wholeDecoder.buffer = stream;
    drainAgentFrames(wholeDecoder, whole);

    AgentStreamOutcome pieces;
    GuestAgentFrame::Decoder pieceDecoder;
    for (qsizetype offset = 0; offset < stream.size() && !pieces.refusedLength; offset += piece) {
        pieceDecoder.buffer.append(stream.mid(offset, piece));
        drainAgentFrames(pieceDecoder, pieces);
    }

    if (whole.frames != pieces.frames || whole.refusedLength != pieces.refusedLength)
        std::abort();

    // The frames are the stream's front, byte for byte.
    QByteArray encoded;
    for (const GuestAgentFrame::Frame &frame : whole.frames)
        encoded += GuestAgentFrame::encode(frame.json, frame.blob);
    if (!stream.startsWith(encoded))
        std::abort();
    if (!whole.refusedLength && wholeDecoder.buffer != stream.mid(encoded.size()))
        std::abort();

    for (const GuestAgentFrame::Frame &frame : whole.frames) {
        try {
            const GuestAgentProtocol::Response response = GuestAgentProtocol::Response::decode(frame.json);
            if (!(GuestAgentProtocol::Response::decode(frame.json) == response))
                std::abort();
        } catch (const JsonParseError &) {
        } catch (const JsonDecodingError &) {
        }
    }
    return 0;
}
