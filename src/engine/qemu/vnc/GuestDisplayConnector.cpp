/*
 * Builds the transport a display channel asks for, D-Bus for a dbus channel and RFB otherwise,
 * paired with a connect call bound to the channel's path and time-out.
 */
#include "engine/qemu/vnc/GuestDisplayConnector.h"

#include "engine/qemu/dbus/DBusDisplayConnection.h"
#include "engine/qemu/vnc/RFBConnection.h"

namespace halvane {

GuestDisplayConnector GuestDisplayConnector::make(const GuestDisplayChannel &channel, double timeoutSeconds,
                                                  Clock &clock)
{
    if (channel.kind == GuestDisplayChannel::Kind::dbus) {
        auto dbus = std::make_shared<DBusDisplayConnection>(clock);
        // Capturing the shared pointer keeps the transport alive while a connect runs.
        return {dbus, [dbus, path = channel.path, timeoutSeconds] { return dbus->connect(path, timeoutSeconds); }};
    }
    auto rfb = std::make_shared<RFBConnection>(clock);
    return {rfb, [rfb, path = channel.path, timeoutSeconds] { return rfb->connect(path, timeoutSeconds); }};
}

} // namespace halvane
