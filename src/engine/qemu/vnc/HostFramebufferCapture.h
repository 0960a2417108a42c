#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/errors/Error.h"
#include "engine/qemu/GuestDisplayTransport.h"

#include <QByteArray>

#include <functional>
#include <memory>

namespace halvane {

class HostFramebufferCaptureError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("Halvane.HostFramebufferCapture.CaptureError");

    enum class Kind { timedOut, encodingFailed };

    static HostFramebufferCaptureError timedOut() { return HostFramebufferCaptureError(Kind::timedOut); }
    static HostFramebufferCaptureError encodingFailed() { return HostFramebufferCaptureError(Kind::encodingFailed); }

    Kind kind() const { return m_kind; }

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;
    void raise() const override { throw *this; }
    HostFramebufferCaptureError *clone() const override { return new HostFramebufferCaptureError(*this); }

private:
    explicit HostFramebufferCaptureError(Kind kind) : m_kind(kind) {}

    Kind m_kind;
};

// One picture of a running QEMU guest's screen, taken from the host over a fresh display
// transport, without software in the guest.
namespace HostFramebufferCapture {

// Opens a transport for `channel` (connect time-out = `timeoutSeconds`, so connection retries
// and the frame wait share one span), waits for its first frame and returns it as PNG; the
// transport is closed on every path. Throws what firstFrame() throws, and
// HostFramebufferCaptureError::encodingFailed.
Task<QByteArray> capturePNG(GuestDisplayChannel channel, double timeoutSeconds,
                            Clock &clock = Clock::system());

// Takes over the transport's frame and disconnect callbacks (and leaves them set), starts
// `connect` without awaiting it, and gives the first frame. The first outcome wins: the
// frame; the connect's error; the transport's end (its error, or
// RFBConnectionError::connectionClosed() without one); HostFramebufferCaptureError::timedOut
// after max(timeoutSeconds, 0) from the call; CancelledError when the caller is cancelled.
// Later outcomes are ignored. Closing the transport is the caller's task; the connect attempt
// keeps `connect` (and what it holds) alive until it ends by itself.
Task<GuestDisplayImage> firstFrame(std::shared_ptr<GuestDisplayTransport> transport, double timeoutSeconds,
                                   std::function<Task<void>()> connect, Clock &clock = Clock::system());

} // namespace HostFramebufferCapture

} // namespace halvane
