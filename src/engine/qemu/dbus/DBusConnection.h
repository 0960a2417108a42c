#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "engine/qemu/dbus/DBusConnectionError.h"
#include "engine/qemu/dbus/DBusMessage.h"

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

// One peer-to-peer D-Bus connection over a connected Unix stream socket (no bus daemon):
// the client side of the authentication handshake, method calls with time-outs, messages
// sent without waiting, incoming method calls answered by one handler, and descriptors
// travelling with messages both ways.
//
// Threads: the connection has a thread of its own ("com.halvane.dbus." + label). After
// start() every piece of its state is touched only there: reading, decoding, dispatch,
// sending, call time-outs and the end of the connection. The method handler and onClose run
// on that thread, one at a time; the handler answers synchronously and must not wait for
// anything that needs that thread. authenticate() also runs there, so it never blocks the
// caller.
//
// Order of use: construct, set the handlers, authenticate(), start(), any number of call(),
// send() and perform(), then close() (or the end by the peer or an error). The end comes
// once: every waiting call fails with connectionClosed, then onClose runs once with the error
// that ended the connection (none for close() and for the peer's end of stream). A closed
// connection is never reopened: call() fails at once, send() does nothing.
//
// Descriptors: the connection owns its socket and every received descriptor not yet handed
// out. A descriptor given out with a message (a call to the handler, a reply to a caller)
// belongs to the receiver. Descriptors of messages nobody receives (signals, unmatched or
// error replies, a message that fails to decode) are closed at once. Descriptors of an
// outgoing message stay the sender's.
class DBusConnection final
{
public:
    using ConnectionError = DBusConnectionError;

    // The handler's answer to an incoming method call.
    struct MethodResult
    {
        enum class Kind { reply, error };
        Kind kind = Kind::reply;
        std::vector<DBusValue> values; // reply: the body
        QString name;                  // error
        QString message;               // error

        static MethodResult reply(std::vector<DBusValue> values)
        {
            return {Kind::reply, std::move(values), {}, {}};
        }
        static MethodResult error(QString name, QString message)
        {
            return {Kind::error, {}, std::move(name), std::move(message)};
        }
        // "org.freedesktop.DBus.Error.UnknownMethod", "No such method " + interface.member.
        static MethodResult unknownMethod(const DBusMessage &message);

        bool operator==(const MethodResult &) const = default;
    };

    using MethodHandler = std::function<MethodResult(const DBusMessage &)>;
    using CloseHandler = std::function<void(const std::optional<DBusConnectionError> &)>;

    // One receive takes at most this many bytes and this many descriptors.
    static constexpr qsizetype readChunkSize = 262144;
    static constexpr int maximumDescriptorsPerRead = 64;
    // A handshake line may hold this many bytes before its CR LF.
    static constexpr qsizetype maximumHandshakeLine = 4094;

    // Takes ownership of `fileDescriptor`, a connected Unix stream socket. `clock` times the
    // calls' time-outs and must outlive the connection. Nothing is read or written yet.
    DBusConnection(int fileDescriptor, const QString &label, Clock &clock = Clock::system());
    // Ends everything at once: closes the socket and the pooled descriptors, fails waiting
    // calls with connectionClosed; onClose is not called.
    ~DBusConnection();

    DBusConnection(const DBusConnection &) = delete;
    DBusConnection &operator=(const DBusConnection &) = delete;

    // Set before start(); the handler stays set after the end, onClose is dropped.
    void setMethodHandler(MethodHandler handler);
    void setOnClose(CloseHandler handler);

    // The handshake: AUTH EXTERNAL with the real user id, ANONYMOUS after a REJECTED,
    // NEGOTIATE_UNIX_FD, BEGIN. Runs on the connection's thread under one deadline of
    // `timeout` seconds for the whole exchange. Fails with authenticationFailed (the peer's
    // line, "closed", "line too long" or the system's error text) or connectionClosed (a
    // write failed). Call once, before start().
    Task<void> authenticate(double timeout);

    // Starts receiving; returns once the connection's thread has done so.
    void start();

    // Sends `message` as a method call (NO_REPLY_EXPECTED cleared, the connection's serial)
    // and gives the method return with its descriptors, now the caller's. Fails with remote
    // (an error reply), timedOut (no answer within `timeout` seconds; a late reply is
    // dropped) or connectionClosed.
    Task<DBusMessage> call(DBusMessage message, double timeout);

    // Sends `message` as given, with the connection's serial; nothing is reported back.
    void send(DBusMessage message);

    // Runs `body` on the connection's thread, after the work issued before it.
    void perform(std::function<void()> body);

    // Ends the connection without an error; returns once it has ended. Safe to repeat.
    void close();

    // Test seam: the serial given to the last outgoing message.
    void setLastSerialForTesting(quint32 serial);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace halvane
