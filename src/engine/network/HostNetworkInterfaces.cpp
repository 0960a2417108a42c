/*
 * Lists the host interfaces the virtualization layer can bridge a VM to and marks the Wi-Fi ones
 * by scanning a sysfs interface tree. Nothing is cached between calls.
 */
#include "engine/network/HostNetworkInterfaces.h"

#include "platform/virtualization/VZNetworkDevices.h"

#include <QDir>

#include <algorithm>

namespace halvane::HostNetworkInterfaces {

QString Interface::label() const
{
    // Example: identifier "eth0" with display name "Ethernet" gives "Ethernet (eth0)".
    if (displayName.isEmpty())
        return identifier;
    return displayName + QStringLiteral(" (") + identifier + u')';
}

bool isBridgingSupported()
{
    return !VZBridgedNetworkInterface::networkInterfaces().isEmpty();
}

QSet<QString> wirelessBSDNames(const QString &sysClassNet)
{
    QSet<QString> names;
    const QStringList entries = QDir(sysClassNet).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &name : entries) {
        if (VZHostSupport::isWirelessInterface(sysClassNet, name))
            names.insert(name);
    }
    return names;
}

QList<Interface> available(const QString &sysClassNet)
{
    const QList<VZBridgedNetworkInterface> bridgeable = VZBridgedNetworkInterface::networkInterfaces();
    if (bridgeable.isEmpty())
        return {};
    // The sysfs scan runs only once something is bridgeable.
    const QSet<QString> wireless = wirelessBSDNames(sysClassNet);
    QList<Interface> interfaces;
    for (const VZBridgedNetworkInterface &interface : bridgeable)
        interfaces.append({interface.identifier(), interface.localizedDisplayName(),
                           wireless.contains(interface.identifier())});
    // A stable sort keeps the virtualization layer's order among entries that share an identifier.
    std::stable_sort(interfaces.begin(), interfaces.end(),
                     [](const Interface &a, const Interface &b) { return a.identifier < b.identifier; });
    return interfaces;
}

} // namespace halvane::HostNetworkInterfaces
