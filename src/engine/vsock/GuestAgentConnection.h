#pragma once

#include "core/async/Clock.h"
#include "engine/vsock/GuestAgentChannel.h"

#include <memory>

namespace halvane {

// The host end of one guest agent connection: a connected stream socket to the agent's
// virtio socket port. The blocking socket work of an exchange runs on a thread of its own,
// never on the calling thread; the caller's task resumes on its own thread, exactly once.
class GuestAgentConnection final : public GuestAgentChannel
{
public:
    // Takes ownership of `fileDescriptor`, a connected stream socket, and closes it when
    // destroyed. Writes never raise SIGPIPE. `clock` times the exchange and must outlive it.
    explicit GuestAgentConnection(int fileDescriptor, Clock &clock = Clock::system());
    ~GuestAgentConnection() override;

    GuestAgentConnection(const GuestAgentConnection &) = delete;
    GuestAgentConnection &operator=(const GuestAgentConnection &) = delete;

    int fileDescriptor() const;

    // One exchange: the request frame is written and one answer frame read within one
    // deadline of `timeoutSeconds`. A timeout that is not above 0 fails with
    // guestAgentTimedOut before anything is written. Errors until the request is written
    // come unchanged (guestAgentTimedOut; guestAgentUnavailable with the system's reason or
    // "The guest agent connection dropped."). When no answer comes and the guest side has
    // not even read the whole request, the failure is guestAgentUnavailable ("Nothing in the
    // guest read the request, so it did not run."); any other failure after the write is
    // guestAgentNoReply carrying the underlying error's description, or "The guest agent sent
    // an answer Halvane could not read." for an oversized or undecodable answer (logged). One
    // exchange at a time: a second send while one runs throws std::logic_error.
    //
    // A request without an id gets a new random one. An answer that names another request
    // (an agent on a serial port finishing one whose host gave up) is passed over, and the
    // exchange reads on; an answer without an id (agents before version 6) is taken.
    Task<GuestAgentReply> send(GuestAgentProtocol::Request request, double timeoutSeconds) override;

    // Size of each read from the socket.
    static constexpr qsizetype readChunkSize = 65536;

    struct Link;

private:
    std::shared_ptr<Link> m_link;
    Clock &m_clock;
};

} // namespace halvane
