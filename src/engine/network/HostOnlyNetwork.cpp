#include "engine/network/HostOnlyNetwork.h"

#include "core/host/HostSystem.h"
#include "engine/network/HostNetworkInterfaces.h"
#include "platform/virtualization/VZNetworkDevices.h"

#include <QCoreApplication>

namespace halvane {

namespace {

QString trHostOnlyNetwork(const char *text)
{
    return QCoreApplication::translate("HostOnlyNetwork", text);
}

} // namespace

SharedNetwork &SharedNetwork::shared()
{
    static SharedNetwork *instance = new SharedNetwork;
    return *instance;
}

SharedNetwork::SharedNetwork() : m_logger(QStringLiteral("HostOnlyNetwork")) {}

std::shared_ptr<const vmnet::Network> SharedNetwork::network()
{
    std::lock_guard lock(m_lock);
    if (m_cached)
        return m_cached;
    quint32 status = vmnet::success;
    const auto configuration = vmnet::NetworkConfiguration::create(vmnet::OperatingMode::host, status);
    std::shared_ptr<const vmnet::Network> network;
    if (configuration)
        network = vmnet::Network::create(*configuration, status);
    if (!network)
        throw failure(status);
    const vmnet::Ipv4Subnet subnet = network->ipv4Subnet();
    m_logger.info(QStringLiteral("Host-only network ready: %1/%2").arg(subnet.subnet, subnet.mask));
    m_cached = network;
    return network;
}

HalvaneError SharedNetwork::failure(quint32 status) const
{
    m_logger.error(QStringLiteral("vmnet host-only network could not be created, status %1").arg(status));
    return HalvaneError::invalidConfiguration(
        trHostOnlyNetwork("Halvane could not create the host-only network (vmnet error %1). Switch this VM to "
           "shared (NAT) networking to start it.")
            .arg(qint64(status)));
}

namespace HostOnlyNetwork {

std::optional<QString> unavailableReason()
{
    if (!HostSystem::current()->isPlatformAtLeast(26))
        return trHostOnlyNetwork("Host-only networking needs macOS 26 or later on this Mac.");
    if (!HostNetworkInterfaces::isBridgingSupported())
        return trHostOnlyNetwork("Host-only networking needs a network interface on this computer that virtual "
                  "machines can use, and none was found.");
    return std::nullopt;
}

std::shared_ptr<VZVmnetNetworkDeviceAttachment> makeAttachment(SharedNetwork &network)
{
    if (!HostSystem::current()->isPlatformAtLeast(26) || !HostNetworkInterfaces::isBridgingSupported())
        throw HalvaneError::invalidConfiguration(unavailableReason().value_or(QString()));
    const std::shared_ptr<const vmnet::Network> shared = network.network();
    return std::make_shared<VZVmnetNetworkDeviceAttachment>(shared->identifier(), shared);
}

} // namespace HostOnlyNetwork

} // namespace halvane
