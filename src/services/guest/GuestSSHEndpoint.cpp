#include "services/guest/GuestSSHEndpoint.h"

#include <QCoreApplication>

namespace halvane {

QString GuestSSHEndpoint::displayText() const
{
    if (!port)
        return host;
    // An IPv6 address takes brackets before a port.
    const QString shown = host.contains(u':') ? u'[' + host + u']' : host;
    return shown + u':' + QString::number(*port);
}

QString GuestSSHEndpoint::sshCommand() const
{
    if (!port)
        return QStringLiteral("ssh ") + host;
    return QStringLiteral("ssh -p %1 %2").arg(*port).arg(host);
}

namespace GuestSSHRoute {

Way way(VMOSType os, const std::optional<NetworkConfig> &network, std::optional<int> forwardedPort)
{
    // A forwarded port beats every other setting, including Windows and an isolated network.
    if (forwardedPort)
        return Way::forwardedPort;
    if (os == VMOSType::windows)
        return Way::none;
    // A missing network configuration is treated as NAT.
    const NetworkConfig::Mode mode = network ? network->mode : NetworkConfig::Mode::nat;
    switch (mode) {
    case NetworkConfig::Mode::bridged:
    case NetworkConfig::Mode::hostOnly:
        return Way::guestAddress;
    case NetworkConfig::Mode::nat:
        // A macOS guest's NAT network (another host's) gives it an address the host reaches.
        return os == VMOSType::macOS ? Way::guestAddress : Way::none;
    case NetworkConfig::Mode::isolated:
        return Way::none;
    }
    // Reached only when mode holds a value outside the enum.
    return Way::none;
}

std::optional<GuestSSHEndpoint> endpoint(VMOSType os, const std::optional<NetworkConfig> &network,
                                         std::optional<int> forwardedPort,
                                         const std::optional<QString> &guestAddress)
{
    switch (way(os, network, forwardedPort)) {
    case Way::forwardedPort:
        return GuestSSHEndpoint{QStringLiteral("127.0.0.1"), *forwardedPort};
    case Way::guestAddress:
        // An empty or unknown address gives no endpoint, the same result as Way::none.
        if (guestAddress && !guestAddress->isEmpty())
            return GuestSSHEndpoint{*guestAddress, std::nullopt};
        return std::nullopt;
    case Way::none:
        break;
    }
    return std::nullopt;
}

QString noForwardReason(const QString &vmName)
{
    return QCoreApplication::translate("GuestSSHRoute",
                                       "SSH cannot reach VM '%1'. It is on the shared (NAT) network, whose guest "
                                       "addresses this computer cannot reach, and no SSH forwarding port "
                                       "(127.0.0.1:47100 to 47199) was free when it started. Free one and restart "
                                       "the VM, or switch it to bridged networking.")
        .arg(vmName);
}

} // namespace GuestSSHRoute

} // namespace halvane
