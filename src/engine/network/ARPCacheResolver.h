#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace halvane {

// The host's ARP cache as (IPv4 address, MAC address) pairs. On Linux the kernel publishes
// it as the text table /proc/net/arp.
namespace ARPCacheResolver {

struct Entry
{
    QString ipAddress;  // dotted decimal without leading zeros
    QString macAddress; // six two-digit lower-case hexadecimal octets joined by ":"

    bool operator==(const Entry &) const = default;
};

inline const QString defaultTablePath = QStringLiteral("/proc/net/arp");

// The raw table, or nothing when it cannot be read (or is implausibly large).
std::optional<QByteArray> tableBytes(const QString &path = defaultTablePath);

// The complete entries of a table, in table order. Rows that are incomplete (no link-layer
// address yet), not Ethernet-sized or malformed give no entry; nothing here fails.
QList<Entry> entries(const QByteArray &table);

} // namespace ARPCacheResolver

} // namespace halvane
