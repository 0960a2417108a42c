#pragma once

namespace halvane {

// What the host lets VMs do with its network interfaces.
namespace HostNetworkInterfaces {

// Whether VMs may be bridged to a host interface, which also gates the host-only network.
// On Linux there is no entitlement to hold: bridging is offered when the virtualization
// layer lists at least one bridgeable interface. Read afresh at each call, so an adapter that
// appears later is seen at the next start.
bool isBridgingSupported();

} // namespace HostNetworkInterfaces

} // namespace halvane
