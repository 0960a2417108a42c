#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace halvane {

class VZVmnetNetworkDeviceAttachment;
struct VZQEMUHostAccess;

// The host-only network: the bridge "halvane0" that an administrator made without an uplink
// (with a DHCP server on it, such as dnsmasq), which guests join through QEMU's bridge
// helper. Every VM in host-only mode joins the same bridge, so they reach each other and the
// host, and nothing beyond. Halvane makes no network of its own: availability is what the
// host has right now.
namespace HostOnlyNetwork {

// Why the host-only mode cannot be used with `host`, naming each missing piece (the bridge,
// the setuid bridge helper, the helper's permission for the bridge), or nothing when it can.
std::optional<QString> unavailableReason(const VZQEMUHostAccess &host);
// The same for this host as it is now (VZQEMUHostAccess::current()).
std::optional<QString> unavailableReason();

// An attachment to the host-only bridge. Throws HalvaneError::invalidConfiguration with
// unavailableReason() when the mode cannot be used. Logs the bridge and the addresses the
// host has on it.
std::shared_ptr<VZVmnetNetworkDeviceAttachment> makeAttachment(const VZQEMUHostAccess &host);
std::shared_ptr<VZVmnetNetworkDeviceAttachment> makeAttachment();

} // namespace HostOnlyNetwork

} // namespace halvane
