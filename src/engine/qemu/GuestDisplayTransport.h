#pragma once

#include <QByteArray>
#include <QHashFunctions>
#include <QPoint>
#include <QString>
#include <QtGlobal>

#include <exception>
#include <functional>
#include <optional>

namespace halvane {

// One complete picture of a guest screen. Pixels are 32-bit words in memory order blue,
// green, red, unused, with the unused byte 0xFF, rows of `bytesPerLine` bytes: the layout of
// QImage::Format_RGB32, so a view wraps the bytes without converting them. The bytes are
// implicitly shared and never written after the image is made, so an image can cross threads.
struct GuestDisplayImage
{
    int width = 0;
    int height = 0;
    qsizetype bytesPerLine = 0;
    QByteArray pixels;

    bool isNull() const { return pixels.isEmpty(); }
    // The pixel at (x, y) as 0xFFRRGGBB.
    quint32 pixel(int x, int y) const;
};

// One key of the host keyboard as the guest transports need it.
struct GuestKey
{
    quint32 keysym = 0;  // X11 keysym; 0: the key has none
    quint16 keyCode = 0; // macOS virtual key code of the physical key position

    bool operator==(const GuestKey &) const = default;
};

inline size_t qHash(const GuestKey &key, size_t seed = 0) noexcept
{
    return ::qHash((quint64(key.keysym) << 16) | key.keyCode, seed);
}

// The guest's pointer shape; the hot spot in picture pixels from the top-left corner.
struct GuestCursor
{
    GuestDisplayImage image;
    QPoint hotSpot;
};

struct GuestResolution
{
    int width = 0;
    int height = 0;

    bool operator==(const GuestResolution &) const = default;
};

// Which transport to open for a running QEMU guest.
struct GuestDisplayChannel
{
    enum class Kind {
        vnc,  // QEMU's VNC server on a Unix socket (the runtime directory's v.sock)
        dbus, // the QMP socket that attaches QEMU's D-Bus display (d.sock)
    };

    static GuestDisplayChannel vnc(QString socketPath) { return {Kind::vnc, std::move(socketPath)}; }
    static GuestDisplayChannel dbus(QString qmpSocketPath)
    {
        return {Kind::dbus, std::move(qmpSocketPath)};
    }

    Kind kind = Kind::vnc;
    QString path;

    bool operator==(const GuestDisplayChannel &) const = default;
};

// What the display session, the one-shot capture and the guest input service use of either
// guest display transport. Connecting belongs to each transport, not to this interface.
//
// The callbacks are set by the owner before the transport connects and are not synchronised.
// Each transport calls them on a thread of its own choosing, so owners assume no particular
// thread and hop to their own before touching their state. The send operations,
// requestGuestResolution() and close() may be called from any thread.
class GuestDisplayTransport
{
public:
    using FrameCallback = std::function<void(const GuestDisplayImage &)>;
    using ResizeCallback = std::function<void(int width, int height)>;
    // The error that ended the connection, or none.
    using DisconnectCallback = std::function<void(std::exception_ptr error)>;
    // No cursor: the pointer is hidden.
    using CursorCallback = std::function<void(const std::optional<GuestCursor> &cursor)>;

    virtual ~GuestDisplayTransport() = default;

    // Every new complete picture of the guest screen.
    virtual void setOnFrame(FrameCallback callback) = 0;
    // The guest display changed size.
    virtual void setOnResize(ResizeCallback callback) = 0;
    // Called once when the connection ends.
    virtual void setOnDisconnect(DisconnectCallback callback) = 0;
    // The guest defined or hid its pointer.
    virtual void setOnCursor(CursorCallback callback) = 0;

    // Pointer position in guest pixels and the buttons held, as the RFB PointerEvent button
    // mask defines them (bit n: button n + 1; 1-3 left, middle, right; 4 and 5 one wheel step
    // up and down).
    virtual void sendPointer(quint8 buttonMask, int x, int y) = 0;
    virtual void sendKey(GuestKey key, bool down) = 0;
    // Ends the connection; safe more than once and from any thread.
    virtual void close() = 0;
    // Asks the guest to change its display size; the transport may ignore it.
    virtual void requestGuestResolution(GuestResolution resolution) = 0;
    // The largest size worth requesting over this transport.
    virtual GuestResolution maximumGuestResolution() const = 0;
};

} // namespace halvane
