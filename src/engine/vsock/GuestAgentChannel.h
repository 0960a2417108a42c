#pragma once

#include "core/async/Task.h"
#include "engine/vsock/GuestAgentProtocol.h"

#include <QByteArray>

namespace halvane {

// The decoded answer of the guest agent and the frame's blob (command output, PNG bytes).
struct GuestAgentReply
{
    GuestAgentProtocol::Response response;
    QByteArray blob;
};

// One connection to the guest agent inside a running VM, good for one exchange. Releasing
// the channel closes the connection.
class GuestAgentChannel
{
public:
    virtual ~GuestAgentChannel() = default;

    // Writes the request, reads one answer, both within `timeoutSeconds`. Fails with the
    // HalvaneError guest agent cases: guestAgentTimedOut or guestAgentUnavailable while the
    // request was not completely written, or not completely read by the guest side (it
    // certainly did not run), guestAgentNoReply after that (it may have run). A channel released while its send runs ends that send with
    // CancelledError.
    virtual Task<GuestAgentReply> send(GuestAgentProtocol::Request request, double timeoutSeconds) = 0;
};

} // namespace halvane
