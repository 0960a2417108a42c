#include "engine/network/HostNetworkInterfaces.h"

#include "platform/virtualization/VZNetworkDevices.h"

namespace halvane::HostNetworkInterfaces {

bool isBridgingSupported()
{
    return !VZBridgedNetworkInterface::networkInterfaces().isEmpty();
}

} // namespace halvane::HostNetworkInterfaces
