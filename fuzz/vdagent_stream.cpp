// The guest's side of the SPICE agent channel as the connection reads it: the stream cut at
// the places the first input byte picks, fed piece by piece into one decoder, against the same
// stream fed at once. Both must give the same messages and the same error, and a message must
// never carry more content than the stream holds.

#include "engine/qemu/vdagent/VDAgentProtocol.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace halvane;

namespace {

struct Outcome
{
    QList<VDAgentIncomingMessage> messages;
    std::optional<VDAgentDecodeError> error;
};

void drain(VDAgentStreamDecoder &decoder, Outcome &outcome)
{
    while (!outcome.error) {
        try {
            std::optional<VDAgentIncomingMessage> message = decoder.next();
            if (!message)
                return;
            outcome.messages.append(std::move(*message));
        } catch (const VDAgentDecodeError &error) {
            outcome.error = error;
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

    Outcome whole;
    VDAgentStreamDecoder wholeDecoder;
    wholeDecoder.append(stream);
    drain(wholeDecoder, whole);

    Outcome pieces;
    VDAgentStreamDecoder pieceDecoder;
    for (qsizetype offset = 0; offset < stream.size() && !pieces.error; offset += piece) {
        pieceDecoder.append(stream.mid(offset, piece));
        drain(pieceDecoder, pieces);
    }

    if (whole.messages != pieces.messages || whole.error != pieces.error)
        std::abort();
    for (const VDAgentIncomingMessage &message : whole.messages) {
        if (message.content.size() > stream.size())
            std::abort();
    }
    return 0;
}
