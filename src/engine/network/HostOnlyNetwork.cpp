/*
 * Checks whether the host-only bridge can be used and builds the attachment that joins a VM to it.
 * unavailableReason() inspects a VZQEMUHostAccess snapshot for three pieces: the bridge, the
 * setuid bridge helper and the helper's ACL entry for the bridge. makeAttachment() refuses with
 * that reason, otherwise logs the host's own IPv4 addresses on the bridge and returns the
 * attachment. The overloads without arguments use VZQEMUHostAccess::current().
 */
#include "engine/network/HostOnlyNetwork.h"

#include "core/logging/Logger.h"
#include "engine/qemu/VZQEMUHostAccess.h"
#include "models/HalvaneError.h"
#include "platform/virtualization/VZNetworkDevices.h"

#include <QCoreApplication>
#include <QNetworkInterface>
#include <QStringList>

namespace halvane {

namespace {

QString trHostOnlyNetwork(const char *text)
{
    // Texts are looked up under the "HostOnlyNetwork" translation context.
    return QCoreApplication::translate("HostOnlyNetwork", text);
}

const Logger &hostOnlyLog()
{
    // Built once, on first use.
    static const Logger logger(QStringLiteral("HostOnlyNetwork"));
    return logger;
}

// The IPv4 addresses the host has on the bridge, as "address/prefix": what the guests on it
// reach the host at. Empty when it has none (the administrator's DHCP server then hands out
// addresses the host does not share).
QStringList hostOnlyBridgeAddresses(const QString &bridge)
{
    QStringList shown;
    // A name Qt does not know gives an invalid interface with no address entries, so the list is
    // then empty.
    const QNetworkInterface interface = QNetworkInterface::interfaceFromName(bridge);
    for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
        if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
            shown.append(QStringLiteral("%1/%2").arg(entry.ip().toString()).arg(entry.prefixLength()));
    }
    return shown;
}

} // namespace

namespace HostOnlyNetwork {

std::optional<QString> unavailableReason(const VZQEMUHostAccess &host)
{
    const QString &bridge = VZQEMUHostAccess::hostOnlyBridge;
    QStringList missing;
    // The bridge counts as present only when the host's interface-to-bridge table lists it as its
    // own bridge.
    if (host.bridgeOfInterface.value(bridge) != bridge)
        missing.append(trHostOnlyNetwork("There is no bridge “%1” on this computer: an administrator creates it "
                                         "once, without an uplink, with a DHCP server such as dnsmasq on it.")
                           .arg(bridge));
    if (host.bridgeHelper.isEmpty())
        missing.append(trHostOnlyNetwork("QEMU’s bridge helper (%1) is not installed setuid root.")
                           .arg(VZQEMUHostAccess::defaultBridgeHelper));
    if (!host.bridgeACL.allows(bridge))
        missing.append(trHostOnlyNetwork("%1 does not allow the bridge (it needs the line “allow %2”).")
                           .arg(VZQEMUHostAccess::defaultBridgeACL, bridge));
    // All three checks always run, so the message names every missing piece at once.
    if (missing.isEmpty())
        return std::nullopt;
    // One lead sentence, then each missing piece, joined by spaces.
    return trHostOnlyNetwork("Host-only networking is not set up on this computer. %1").arg(missing.join(u' '));
}

std::optional<QString> unavailableReason()
{
    return unavailableReason(VZQEMUHostAccess::current());
}

std::shared_ptr<VZVmnetNetworkDeviceAttachment> makeAttachment(const VZQEMUHostAccess &host)
{
    // The check comes first, so nothing is logged or built on a host that lacks a piece.
    if (const std::optional<QString> reason = unavailableReason(host))
        throw HalvaneError::invalidConfiguration(*reason);
    const QString &bridge = VZQEMUHostAccess::hostOnlyBridge;
    // The addresses serve only the log line; the attachment takes just the bridge name.
    const QStringList addresses = hostOnlyBridgeAddresses(bridge);
    hostOnlyLog().info(addresses.isEmpty()
                           ? QStringLiteral("Host-only network ready: bridge %1, which has no IPv4 address on this host")
                                 .arg(bridge)
                           : QStringLiteral("Host-only network ready: bridge %1, host at %2")
                                 .arg(bridge, addresses.join(QStringLiteral(", "))));
    return std::make_shared<VZVmnetNetworkDeviceAttachment>(bridge);
}

std::shared_ptr<VZVmnetNetworkDeviceAttachment> makeAttachment()
{
    return makeAttachment(VZQEMUHostAccess::current());
}

} // namespace HostOnlyNetwork

} // namespace halvane
