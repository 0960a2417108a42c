#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace halvane {

// The lease file of the DHCP server that hands out the guests' addresses: blocks of
// "key=value" lines between "{" and "}", one block per lease.
namespace DHCPLeaseResolver {

struct Lease
{
    QString ipAddress;       // as the file gives it
    QString hardwareAddress; // as the file gives it, less the "1," hardware-type prefix
    quint64 expiry = 0;      // lease end in seconds; 0 when unreadable

    bool operator==(const Lease &) const = default;
};

inline const QString defaultLeasesPath = QStringLiteral("/var/db/dhcpd_leases");

// The form every MAC comparison uses: six lower-case hexadecimal octets without leading
// zeros joined by ":" (52:54:00:0A:bC:01 gives 52:54:0:a:bc:1). Nothing for other text.
std::optional<QString> normalizedMAC(const QString &text);

// Every complete block with an address, in file order.
QList<Lease> leases(const QString &fileContents);

// One block's fields; nothing without a non-empty "ip_address".
std::optional<Lease> lease(const QHash<QString, QString> &fields);

// "0x" followed by hexadecimal digits, or decimal digits; must fit 64 bits.
std::optional<quint64> parseHexTimestamp(const QString &text);

// The address of the first lease in the file whose hardware address is `mac`, expired or not.
std::optional<QString> ipAddress(const QString &mac, const QString &fileContents);

} // namespace DHCPLeaseResolver

} // namespace halvane
