#pragma once

#include <QList>
#include <QSet>
#include <QString>

namespace halvane {

// What the host lets VMs do with its network interfaces.
namespace HostNetworkInterfaces {

// A host interface a VM can be bridged to.
struct Interface
{
    QString identifier;  // the interface's name, e.g. "eth0"
    QString displayName; // what the system calls it; empty when it has no name
    bool isWireless = false;

    // "Wi-Fi (wlan0)", or the identifier alone without a display name.
    QString label() const;

    bool operator==(const Interface &) const = default;
};

// The kernel's interface tree, where Wi-Fi interfaces are told apart.
inline const QString defaultSysClassNet = QStringLiteral("/sys/class/net");

// Whether VMs may be bridged to a host interface, which also gates the host-only network.
// On Linux there is no entitlement to hold: bridging is offered when the virtualization
// layer lists at least one bridgeable interface. Read afresh at each call, so an adapter that
// appears later is seen at the next start.
bool isBridgingSupported();

// The names of the host's Wi-Fi interfaces (a "wireless" folder or "phy80211" link in the
// interface's sysfs folder). Read at each call.
QSet<QString> wirelessBSDNames(const QString &sysClassNet = defaultSysClassNet);

// The interfaces a VM can be bridged to, sorted by identifier (plain text order, so eth10
// comes before eth2); empty when bridging is not supported. Read at each call.
QList<Interface> available(const QString &sysClassNet = defaultSysClassNet);

} // namespace HostNetworkInterfaces

} // namespace halvane
