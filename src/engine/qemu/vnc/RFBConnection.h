#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/errors/Error.h"
#include "engine/qemu/GuestDisplayTransport.h"
#include "engine/qemu/vnc/RFBProtocol.h"

#include <chrono>
#include <memory>

namespace halvane {

class RFBConnectionError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.rfb.connection");

    enum class Kind { socketPathTooLong, socketUnavailable, handshakeFailed, connectionClosed };

    static RFBConnectionError socketPathTooLong(QString path, int limit);
    static RFBConnectionError socketUnavailable(QString path);
    static RFBConnectionError handshakeFailed(QString reason);
    static RFBConnectionError connectionClosed();

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    Kind kind() const { return m_kind; }
    // The path (socketPathTooLong, socketUnavailable) or the reason (handshakeFailed).
    const QString &text() const { return m_text; }
    int limit() const { return m_limit; }

    void raise() const override { throw *this; }
    RFBConnectionError *clone() const override { return new RFBConnectionError(*this); }

private:
    RFBConnectionError(Kind kind, QString text = {}, int limit = 0)
        : m_kind(kind), m_text(std::move(text)), m_limit(limit)
    {
    }

    Kind m_kind;
    QString m_text;
    int m_limit;
};

// The RFB 3.8 client for the VNC server of a QEMU guest on a Unix socket: Raw, CopyRect,
// Tight and ZRLE pictures in, keys (QEMU extended key events with PC scan codes once the
// server acknowledges them), pointer events and SetDesktopSize requests out.
//
// All socket work, parsing, decoding and every callback run on the connection's own thread
// ("com.halvane.vnc"), which it starts when it is made and ends when it is destroyed.
// Lifecycle: made → connect() → streaming → closed. A connection is used once; owners make a
// new one to reconnect.
//
// Signals: onFrame once per update that changed pixels; onResize once per size change after
// the handshake; onDisconnect exactly once, when streaming ends (with the error, or none when
// the server closed the stream or close() was called), and also, with none, after close()
// on a connection that never streamed. A failed connect() reports through its exception only.
class RFBConnection final : public GuestDisplayTransport
{
public:
    static constexpr int socketPathLimit = 104;
    static constexpr qsizetype maximumPendingOutput = 1 << 20;
    static constexpr qint64 maximumCutText = 16 << 20;
    static constexpr qint64 maximumServerDimension = 8192;
    static inline const QString preferTightKey = QStringLiteral("HalvaneVNCPreferTight");

    // `clock` paces connection attempts and must outlive the connection.
    explicit RFBConnection(Clock &clock = Clock::system());
    // Ends the connection's thread after the work already handed to it (a close() still
    // runs and reports); later work is dropped. No callback runs after this returns, unless
    // it is called from a callback itself.
    ~RFBConnection() override;

    RFBConnection(const RFBConnection &) = delete;
    RFBConnection &operator=(const RFBConnection &) = delete;

    void setOnFrame(FrameCallback callback) override;
    void setOnResize(ResizeCallback callback) override;
    void setOnDisconnect(DisconnectCallback callback) override;
    // Discarded: this transport never reports a pointer shape.
    void setOnCursor(CursorCallback callback) override;

    // Tries to connect every 200 ms until `timeoutSeconds` have passed (a monotonic
    // deadline), runs the handshake (blocking reads on the connection's thread, each given
    // up after handshakeReadTimeout()) and starts streaming. Throws RFBConnectionError,
    // RFBParseError (a server size above 8192) or CancelledError. Reads the user default
    // "HalvaneVNCPreferTight" of UserDefaults::standard() on the calling thread.
    Task<void> connect(QString socketPath, double timeoutSeconds);

    void send(RFBClientMessage message);
    void sendPointer(quint8 buttonMask, int x, int y) override;
    void sendKey(GuestKey key, bool down) override;
    void close() override;
    void requestGuestResolution(GuestResolution resolution) override;
    GuestResolution maximumGuestResolution() const override { return {5120, 2160}; }

    // 5 s unless a test shortens it; set before connect().
    std::chrono::milliseconds handshakeReadTimeout() const;
    void setHandshakeReadTimeout(std::chrono::milliseconds timeout);
    // Whether the server has acknowledged QEMU extended key events; any thread.
    bool hasExtendedKeyEvents() const;

    struct Core;

private:
    std::shared_ptr<Core> m_core;
    Clock &m_clock;
};

} // namespace halvane
