#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace halvane {

// The lease file of the DHCP server that hands out the guests' addresses. Two forms are read,
// in one file or several: dnsmasq's, one lease a line ("<expiry> <MAC> <IPv4> <name>
// <client id>", expiry in seconds since 1970, 0 for a lease that never ends), as the DHCP
// server on an administrator's bridge writes it; and blocks of "key=value" lines between "{"
// and "}", one block per lease.
namespace DHCPLeaseResolver {

struct Lease
{
    QString ipAddress;       // as the file gives it
    QString hardwareAddress; // as the file gives it, less the "1," hardware-type prefix
    quint64 expiry = 0;      // lease end in seconds; 0 when unreadable

    bool operator==(const Lease &) const = default;
};

// dnsmasq's lease file as Debian's package keeps it.
inline const QString defaultLeasesPath = QStringLiteral("/var/lib/misc/dnsmasq.leases");
// The user default naming another lease file (a DHCP server started with its own
// --dhcp-leasefile); it is read before the default one.
inline const QString leasesPathDefaultsKey = QStringLiteral("HalvaneDHCPLeasesFile");

// The lease files to read: the one the user default names, then the default one.
QStringList hostLeasesPaths();

// The form every MAC comparison uses: six lower-case hexadecimal octets without leading
// zeros joined by ":" (52:54:00:0A:bC:01 gives 52:54:0:a:bc:1). Nothing for other text.
std::optional<QString> normalizedMAC(const QString &text);

// Every complete block with an address and every dnsmasq line with an IPv4 address, in file
// order. dnsmasq's "never ends" expiry reads as the largest one.
QList<Lease> leases(const QString &fileContents);

// One dnsmasq lease line; nothing for any other line (a "duid" line, an IPv6 lease).
std::optional<Lease> dnsmasqLease(QStringView line);

// One block's fields; nothing without a non-empty "ip_address".
std::optional<Lease> lease(const QHash<QString, QString> &fields);

// "0x" followed by hexadecimal digits, or decimal digits; must fit 64 bits.
std::optional<quint64> parseHexTimestamp(const QString &text);

// The address of the first lease in the file whose hardware address is `mac`, expired or not.
std::optional<QString> ipAddress(const QString &mac, const QString &fileContents);
std::optional<QString> ipAddress(const QString &mac, const QList<Lease> &leases);

} // namespace DHCPLeaseResolver

} // namespace halvane
