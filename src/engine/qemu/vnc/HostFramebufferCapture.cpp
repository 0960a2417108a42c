#include "engine/qemu/vnc/HostFramebufferCapture.h"

#include "core/async/Completion.h"
#include "engine/qemu/vnc/GuestDisplayConnector.h"
#include "engine/qemu/vnc/PNGWriter.h"
#include "engine/qemu/vnc/RFBConnection.h"

#include <QCoreApplication>

#include <cmath>

namespace halvane {

QString HostFramebufferCaptureError::description() const
{
    switch (m_kind) {
    case Kind::timedOut:
        return QCoreApplication::translate("HostFramebufferCapture", "The VM display did not produce a frame in time.");
    case Kind::encodingFailed:
        return QCoreApplication::translate("HostFramebufferCapture", "The captured frame could not be encoded as PNG.");
    }
    return {};
}

namespace HostFramebufferCapture {

namespace {

// Runs the connect step on its own, so the wait does not depend on it; a failure settles the
// wait unless something settled it earlier.
Task<void> captureConnectRelay(std::function<Task<void>()> connect, Completion<GuestDisplayImage> outcome)
{
    try {
        Task<void> connecting = connect();
        co_await connecting;
    } catch (...) {
        outcome.reject(std::current_exception());
    }
}

Milliseconds captureTimeoutInterval(double seconds)
{
    if (!(seconds > 0))
        return Milliseconds(0);
    // A time-out of a day or more is as good as none for one picture.
    return Milliseconds(qint64(std::ceil(std::min(seconds, 86400.0) * 1000)));
}

} // namespace

Task<GuestDisplayImage> firstFrame(std::shared_ptr<GuestDisplayTransport> transport, double timeoutSeconds,
                                   std::function<Task<void>()> connect, Clock &clock)
{
    const Completion<GuestDisplayImage> outcome;
    const GuestDisplayTransport::FrameCallback onFrame = [outcome](const GuestDisplayImage &image) {
        outcome.resolve(image);
    };
    const GuestDisplayTransport::DisconnectCallback onDisconnect = [outcome](std::exception_ptr error) {
        // Whatever the transport, a silent end reads as the RFB client's closed connection.
        if (!error)
            error = std::make_exception_ptr(RFBConnectionError::connectionClosed());
        outcome.reject(error);
    };
    const std::function<void()> onTimeout = [outcome] { outcome.reject(HostFramebufferCaptureError::timedOut()); };
    // The timer goes with this frame: when the wait ends first, it never fires.
    const std::unique_ptr<ClockTimer> timer =
        clock.schedule(captureTimeoutInterval(timeoutSeconds), Clock::Repeat::Once, onTimeout);
    transport->setOnFrame(onFrame);
    transport->setOnDisconnect(onDisconnect);
    Task<void> connecting = captureConnectRelay(std::move(connect), outcome);
    // A connect still pending when the wait ends (time-out, disconnect, cancellation) is
    // cancelled with it; left alone it would wait for an answer that never comes.
    struct CancelPendingConnect {
        Task<void> &task;
        ~CancelPendingConnect() { task.cancel(); }
    } cancelPendingConnect{connecting};
    GuestDisplayImage image = co_await outcome;
    co_return image;
}

Task<QByteArray> capturePNG(GuestDisplayChannel channel, double timeoutSeconds, Clock &clock)
{
    GuestDisplayConnector made = GuestDisplayConnector::make(channel, timeoutSeconds, clock);
    const std::shared_ptr<GuestDisplayTransport> transport = made.transport;

    GuestDisplayImage image;
    try {
        Task<GuestDisplayImage> waiting = firstFrame(transport, timeoutSeconds, std::move(made.connect), clock);
        image = co_await waiting;
    } catch (...) {
        transport->close();
        throw;
    }
    QByteArray png = encodePNG(image);
    transport->close();
    if (png.isEmpty())
        throw HostFramebufferCaptureError::encodingFailed();
    co_return png;
}

} // namespace HostFramebufferCapture

} // namespace halvane
