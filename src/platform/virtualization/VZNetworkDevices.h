#pragma once

#include "platform/virtualization/VZHostSupport.h"
#include "platform/virtualization/VZMACAddress.h"

#include <QList>
#include <QString>

#include <memory>

namespace halvane {

class VZNetworkDeviceAttachment
{
public:
    virtual ~VZNetworkDeviceAttachment() = default;

protected:
    VZNetworkDeviceAttachment() = default;
    VZNetworkDeviceAttachment(const VZNetworkDeviceAttachment &) = default;
};

// Shared network through the host's address translation.
class VZNATNetworkDeviceAttachment final : public VZNetworkDeviceAttachment
{
};

// A host interface a guest can be bridged to.
class VZBridgedNetworkInterface
{
public:
    explicit VZBridgedNetworkInterface(VZBridgedNetworkInterfaceInfo info) : m_info(std::move(info)) {}

    // The host's bridgeable interfaces now (VZHostSupport::bridgedInterfaces()).
    static QList<VZBridgedNetworkInterface> networkInterfaces();

    const QString &identifier() const { return m_info.identifier; }
    const QString &localizedDisplayName() const { return m_info.localizedDisplayName; }

private:
    VZBridgedNetworkInterfaceInfo m_info;
};

// The guest appears on the host interface's own network.
class VZBridgedNetworkDeviceAttachment final : public VZNetworkDeviceAttachment
{
public:
    explicit VZBridgedNetworkDeviceAttachment(VZBridgedNetworkInterface interface)
        : m_interface(std::move(interface))
    {
    }

    const VZBridgedNetworkInterface &interface() const { return m_interface; }

private:
    VZBridgedNetworkInterface m_interface;
};

// A host-only network that the host's network layer made (identified by that layer).
// `network` is kept alive as long as the attachment; it may be empty.
class VZVmnetNetworkDeviceAttachment final : public VZNetworkDeviceAttachment
{
public:
    explicit VZVmnetNetworkDeviceAttachment(QString networkIdentifier,
                                            std::shared_ptr<const void> network = {})
        : m_networkIdentifier(std::move(networkIdentifier)), m_network(std::move(network))
    {
    }

    const QString &networkIdentifier() const { return m_networkIdentifier; }
    const std::shared_ptr<const void> &network() const { return m_network; }

private:
    QString m_networkIdentifier;
    std::shared_ptr<const void> m_network;
};

class VZNetworkDeviceConfiguration
{
public:
    virtual ~VZNetworkDeviceConfiguration() = default;

    const std::shared_ptr<VZNetworkDeviceAttachment> &attachment() const { return m_attachment; }
    void setAttachment(std::shared_ptr<VZNetworkDeviceAttachment> attachment) { m_attachment = std::move(attachment); }

    // A new device starts with a random locally administered address.
    const VZMACAddress &macAddress() const { return m_macAddress; }
    void setMacAddress(const VZMACAddress &address) { m_macAddress = address; }

protected:
    VZNetworkDeviceConfiguration() : m_macAddress(VZMACAddress::randomLocallyAdministeredAddress()) {}
    VZNetworkDeviceConfiguration(const VZNetworkDeviceConfiguration &) = default;

private:
    std::shared_ptr<VZNetworkDeviceAttachment> m_attachment;
    VZMACAddress m_macAddress;
};

class VZVirtioNetworkDeviceConfiguration final : public VZNetworkDeviceConfiguration
{
};

} // namespace halvane
