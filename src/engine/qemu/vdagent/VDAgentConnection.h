#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "engine/qemu/vdagent/VDAgentConnectionError.h"
#include "engine/qemu/vdagent/VDAgentMessageSink.h"

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

// The host end of a QEMU guest's SPICE agent channel ("a.sock"): announces the host's
// capabilities, keeps the capability word the guest announced, decodes the guest's messages
// and writes the host's messages in order.
//
// Threads: "com.halvane.vdagent" reads, decodes, dispatches and closes; it runs every
// callback. "com.halvane.vdagent.write" writes (blocking) and runs every send completion.
// Both start when the connection is made and end when it is destroyed.
//
// Lifecycle: made → connect() → open → closed; never reopened. Callbacks are set before
// connect(). onReady fires for the guest's first capability announcement (and again only
// after an announcement of 0 bits); onMessage for every other message except the ones the
// host does not handle; onDisconnect exactly once when an open channel ends (no error for an
// orderly end or close()). A failed connect() reports through its exception only. No callback
// runs after the destructor returns, unless the destructor is called from a callback.
class VDAgentConnection final : public VDAgentMessageSink
{
public:
    using ReadyCallback = std::function<void(quint32 capabilities)>;
    using MessageCallback = std::function<void(const VDAgentIncomingMessage &message)>;
    // Null for an orderly end.
    using DisconnectCallback = std::function<void(std::exception_ptr error)>;

    // Paths of this many UTF-8 bytes or more are refused (as for the QMP socket).
    static constexpr qint64 socketPathLimit = 104;
    // Payload bytes that may wait for the writer before a send ends the channel: a guest that
    // stopped reading costs a disconnect, not unbounded memory.
    static constexpr qint64 writeQueueLimit = 0x6000000;
    static constexpr qsizetype readSize = 16384;

    // `clock` paces connection attempts and must outlive the connection.
    explicit VDAgentConnection(Clock &clock = Clock::system());
    ~VDAgentConnection() override;

    VDAgentConnection(const VDAgentConnection &) = delete;
    VDAgentConnection &operator=(const VDAgentConnection &) = delete;

    void setOnReady(ReadyCallback callback);
    void setOnMessage(MessageCallback callback);
    void setOnDisconnect(DisconnectCallback callback);

    // Tries to connect every 200 ms until `timeoutSeconds` have passed (0: no attempt), then
    // starts reading and hands the host's capability announcement to send(). Throws
    // VDAgentConnectionError (socketPathTooLong, socketUnavailable, or connectionClosed when
    // close() came first) or CancelledError. Each attempt blocks the calling thread briefly.
    Task<void> connect(QString socketPath, double timeoutSeconds);

    // Any thread. The completion runs exactly once on the write thread: after the message was
    // written, after a write failure, after it was dropped, and also when the channel has
    // ended.
    void send(VDAgentMessageType type, QByteArray payload, std::function<void()> completion) override;
    void send(VDAgentMessageType type, QByteArray payload);

    // Whether the guest announced `capability`; asks the read thread and waits, so it must
    // not be called from a callback.
    bool guestSupports(VDAgentCapability capability) const;

    // Waits at most `flushTimeout` seconds for queued writes (only on the first call), then
    // ends the channel. Blocks the caller for that long; idempotent.
    void close(double flushTimeout);

    struct Core;

private:
    std::shared_ptr<Core> m_core;
    Clock &m_clock;
};

} // namespace halvane
