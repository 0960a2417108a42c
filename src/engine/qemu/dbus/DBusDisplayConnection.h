#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "engine/qemu/GuestDisplayTransport.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

// The guest display transport for a QEMU guest whose display is exported over D-Bus
// ("-display dbus,p2p=yes"). Two peer-to-peer D-Bus connections are attached through the
// guest's QMP socket: the display connection, on which keys, pointer events and size requests
// go to QEMU's console, and the listener connection, on which QEMU sends scanouts, updates and
// the pointer shape.
//
// Threads: each connection has a thread of its own ("com.halvane.dbus.display" and
// "com.halvane.dbus.display-listener"). Frames are made on the listener's thread and handed
// to onFrame on the application's (GUI) thread, at most one at a time: any number of updates
// while a frame is on its way give exactly one more frame, made once that frame has been
// delivered. onResize and onCursor run on the listener's thread; onDisconnect on the thread
// of the connection that ended. Callbacks on the connections' threads must not wait for the
// GUI thread (close() and destruction from the GUI thread wait for those threads).
//
// Lifecycle: idle → connect() → connected → closed (close(), or either connection ending).
// onDisconnect comes at most once: when either connection ends, or after close() with no
// error. A closed object is not reconnected; owners make a new one.
//
// Signals: onFrame per delivered frame; onResize with the size of every new scanout (also
// when the size is unchanged); onCursor with the shape (or none when the pointer is hidden)
// when the guest defines a shape while the pointer is visible or changes its visibility.
class DBusDisplayConnection final : public GuestDisplayTransport
{
public:
    // The console object that both directions' calls concern.
    static inline const QString consolePath = QStringLiteral("/org/qemu/Display1/Console_0");
    // The name under which the display's socket is handed to QEMU.
    static inline const QString descriptorName = QStringLiteral("halvane-display");
    static constexpr GuestResolution maximumResolution{7680, 4320};
    static constexpr int maximumCursorDimension = 512;

    // `clock` times the D-Bus and QMP calls' time-outs and must outlive the object.
    explicit DBusDisplayConnection(Clock &clock = Clock::system());
    // Closes both connections; no callback starts after this returns. Allowed from within a
    // callback.
    ~DBusDisplayConnection() override;

    DBusDisplayConnection(const DBusDisplayConnection &) = delete;
    DBusDisplayConnection &operator=(const DBusDisplayConnection &) = delete;

    // Set before connect().
    void setOnFrame(FrameCallback callback) override;
    void setOnResize(ResizeCallback callback) override;
    void setOnDisconnect(DisconnectCallback callback) override;
    void setOnCursor(CursorCallback callback) override;

    // Attaches both connections through the QMP monitor at `qmpSocketPath`; `timeout` bounds
    // only the wait for that socket (the later steps have time-outs of their own: 10 s per
    // QMP command and for the listener's registration, 5 s per handshake). Throws the
    // QMPConnectionError of the QMP steps unchanged, DBusConnectionError for the D-Bus steps
    // (connectionClosed when close() came first), PlatformError when no socket pair can be
    // made. Awaited on a thread with a Qt event loop.
    Task<void> connect(QString qmpSocketPath, double timeout);

    // Input is dropped silently while no display connection is up. Sends never wait for a
    // reply and reach QEMU in call order. Pointer events come from one thread at a time.
    void sendPointer(quint8 buttonMask, int x, int y) override;
    void sendKey(GuestKey key, bool down) override;
    // Sent unless QEMU has refused a size request on this connection; call it on a thread
    // with a Qt event loop (the reply is awaited there).
    void requestGuestResolution(GuestResolution resolution) override;
    GuestResolution maximumGuestResolution() const override { return maximumResolution; }
    void close() override;

    // The pointer shape QEMU defines: 1 to 512 pixels each way, rows of 4 × width bytes of
    // blue, green, red and (not premultiplied) alpha. Nothing for other sizes or short data.
    static std::optional<GuestCursor> makeCursor(qint64 width, qint64 height, qint64 hotX,
                                                 qint64 hotY, const QByteArray &data);

    // Test seam: called on the connecting thread right before each of connect()'s three
    // checks for close() (1, 2, 3).
    void setConnectCheckHookForTesting(std::function<void(int check)> hook);

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

} // namespace halvane
