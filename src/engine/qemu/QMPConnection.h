#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/json/JsonValue.h"
#include "engine/qemu/QMPConnectionError.h"
#include "engine/qemu/QMPMessage.h"

#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

// The client end of one QMP control socket of a QEMU process.
//
// Threads: the connection belongs to the thread that creates it (the GUI thread in the
// application) and every member is called there. Reading is driven by a socket notifier on
// that thread and never blocks (at most 16 reads of 8 KiB per wake-up); lines are written by a thread of the connection's own, so a
// peer that stops reading never holds the caller. Replies, time limits and events are handled
// on the owner's thread, and awaiting callers resume through its event queue.
//
// Lifecycle: new → connect() → open → close() or loss of the peer → closed. A later
// successful connect() opens it again with the registered handlers kept.
//
// Events: every registered handler is called for each "event" message, synchronously on the
// owner's thread, in no defined order. When the connection ends (close(), end of stream, a
// read error, or a line longer than QMPLineBuffer::defaultLineLimit), every waiting command
// fails with connectionClosed and then every handler receives one event named
// "__DISCONNECTED__" with empty data; a second close() does nothing.
class QMPConnection final
{
public:
    using ConnectionError = QMPConnectionError;
    using EventHandler = std::function<void(const QMPMessage &)>;
    // Whether the process that should serve the socket still runs.
    using LivenessCheck = std::function<bool()>;

    // Paths longer than this many UTF-8 bytes are refused before any attempt; the error
    // reports the limit of the socket address field, one more.
    static constexpr qsizetype maximumSocketPathLength = 103;
    static constexpr qint64 socketPathLimit = 104;
    static constexpr qsizetype readChunkSize = 8192;
    static constexpr Milliseconds connectRetryInterval{200};
    static constexpr double capabilitiesTimeoutCap = 10.0;
    // The event name handed to every handler when the connection ends.
    static inline const QString disconnectedEvent = QStringLiteral("__DISCONNECTED__");

    // `clock` times connect's deadline and retries and every command's time limit; it must
    // outlive the connection.
    explicit QMPConnection(Clock &clock = Clock::system());
    // Closes the socket; commands still waiting fail with connectionClosed. Handlers receive
    // nothing.
    ~QMPConnection();

    QMPConnection(const QMPConnection &) = delete;
    QMPConnection &operator=(const QMPConnection &) = delete;

    // Connects to `socketPath`, retrying every 200 ms until `timeout` seconds have passed,
    // and negotiates capabilities ("qmp_capabilities", time limit the smaller of `timeout`
    // and 10 s). QEMU's greeting is not waited for. Fails with socketPathTooLong (nothing
    // tried), socketUnavailable (deadline passed; a timeout of 0 or less makes no attempt),
    // peerExited (`isPeerAlive` answered false after a failed attempt; it is called on the
    // owner's thread between attempts), or the capabilities command's error after closing.
    // When a new socket opens while an earlier one is still open, the earlier one is closed
    // first as by close(). Cancelling the awaiting task ends the retries with CancelledError.
    Task<void> connect(QString socketPath, double timeout, LivenessCheck isPeerAlive = {});

    // Sends one command with a fresh id ("halvane-" and a counter starting at 1 for the
    // capabilities command) and gives the reply's payload (an array reply under "_items").
    // `passing` is a descriptor sent along with the command's bytes; it stays the caller's
    // (a duplicate travels). Fails with commandFailed (QEMU's "desc"), commandTimedOut
    // (`timeout` seconds passed; a later reply is dropped and the connection stays open),
    // connectionClosed (closed connection, failed write, or lost while waiting; a closed
    // connection consumes no id), or the JSON writer's std::invalid_argument. Any number of
    // commands may wait at once.
    Task<QMPObject> execute(QString command, std::optional<JsonObject> arguments,
                            std::optional<int> passing, double timeout);

    // Registers a handler for events and gives its token. Handlers must not throw (a throw
    // is logged and swallowed).
    QUuid observeEvents(EventHandler handler);
    // Unknown tokens are ignored.
    void removeObserver(const QUuid &token);

    void close();
    bool isConnected() const;
    // Reads what the peer has already sent, at once rather than at the socket's next
    // wake-up: a peer's last events must be seen before its exit is acted on.
    void readPending();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace halvane
