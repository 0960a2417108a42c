#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "engine/qemu/GuestDisplayTransport.h"

#include <functional>
#include <memory>

namespace halvane {

// A new, unconnected transport for a display channel and the call that connects it: an
// RFBConnection for a vnc channel, a DBusDisplayConnection for a dbus one. `connect` holds
// the transport, so a connect attempt keeps it alive until it ends.
struct GuestDisplayConnector
{
    std::shared_ptr<GuestDisplayTransport> transport;
    std::function<Task<void>()> connect;

    // `clock` must outlive the transport.
    static GuestDisplayConnector make(const GuestDisplayChannel &channel, double timeoutSeconds,
                                      Clock &clock = Clock::system());
};

} // namespace halvane
