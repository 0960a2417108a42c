/*
 * Wraps each bridgeable interface that VZHostSupport reports at the moment of the call, keeping
 * the order it reports; nothing is cached between calls.
 */
#include "platform/virtualization/VZNetworkDevices.h"

namespace halvane {

QList<VZBridgedNetworkInterface> VZBridgedNetworkInterface::networkInterfaces()
{
    QList<VZBridgedNetworkInterface> result;
    const QList<VZBridgedNetworkInterfaceInfo> infos = VZHostSupport::bridgedInterfaces();
    for (const VZBridgedNetworkInterfaceInfo &info : infos)
        result.append(VZBridgedNetworkInterface(info));
    return result;
}

} // namespace halvane
