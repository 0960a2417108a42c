#pragma once

#include "core/async/Task.h"
#include "engine/qemu/GuestDisplayTransport.h"

#include <QByteArray>

namespace halvane {

// One picture of a QEMU guest's screen, taken from the host side over the guest's display
// transport: what the display window's screenshot command and the automation server's
// screenshot tool use for Windows guests. The VM service holds one when the build has a
// display client that can take it; without one it answers as for a VM that shows no display.
class HostFramebufferCapturing
{
public:
    virtual ~HostFramebufferCapturing() = default;

    // PNG data of the first complete frame that arrives over `channel`. Throws when no frame
    // arrives within `timeoutSeconds` ("The VM display did not produce a frame in time.") and
    // when the frame cannot be encoded ("The captured frame could not be encoded as PNG.").
    virtual Task<QByteArray> capturePNG(GuestDisplayChannel channel, double timeoutSeconds) = 0;
};

// The capture over the engine's own display clients (RFB or D-Bus, as the channel says).
class GuestDisplayFramebufferCapture final : public HostFramebufferCapturing
{
public:
    Task<QByteArray> capturePNG(GuestDisplayChannel channel, double timeoutSeconds) override;
};

} // namespace halvane
