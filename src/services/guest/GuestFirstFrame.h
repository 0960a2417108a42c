#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/errors/Error.h"
#include "engine/qemu/GuestDisplayTransport.h"

#include <functional>
#include <memory>

namespace halvane {

// No frame came from a connected guest display in time.
class GuestFirstFrameTimeout final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.guest.first-frame");

    QString domain() const override { return Domain; }
    int code() const override { return 1; }
    QString description() const override { return QStringLiteral("The VM display did not produce a frame in time."); }
    void raise() const override { throw *this; }
    GuestFirstFrameTimeout *clone() const override { return new GuestFirstFrameTimeout(*this); }
};

// Connects `transport` with `connect` and gives the first picture it sends. Sets the
// transport's frame and disconnect callbacks (they may fire on any thread; the result is
// handed to the calling thread). Throws the connect operation's error; the disconnect's error,
// or RFBConnectionError::connectionClosed() when it carries none; GuestFirstFrameTimeout when
// no frame came within `timeout` of connecting; CancelledError when the calling task is
// cancelled. Only the first outcome counts. The transport stays open; closing it is the
// caller's task. `transport` and `clock` must outlive the task.
Task<GuestDisplayImage> connectForFirstFrame(std::shared_ptr<GuestDisplayTransport> transport,
                                             std::function<Task<void>()> connect, Milliseconds timeout,
                                             Clock *clock);

} // namespace halvane
