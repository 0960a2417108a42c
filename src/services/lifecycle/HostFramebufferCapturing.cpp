/*
 * Forwards the host-side PNG capture of a guest's display to the engine's HostFramebufferCapture.
 */
#include "services/lifecycle/HostFramebufferCapturing.h"

#include "engine/qemu/vnc/HostFramebufferCapture.h"

namespace halvane {

Task<QByteArray> GuestDisplayFramebufferCapture::capturePNG(GuestDisplayChannel channel, double timeoutSeconds)
{
    return HostFramebufferCapture::capturePNG(std::move(channel), timeoutSeconds);
}

} // namespace halvane
