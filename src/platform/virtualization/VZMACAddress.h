#pragma once

#include <QString>

#include <array>
#include <optional>

namespace halvane {

// A 48-bit Ethernet address.
class VZMACAddress
{
public:
    using Bytes = std::array<quint8, 6>;

    explicit VZMACAddress(const Bytes &bytes) : m_bytes(bytes) {}

    // Six groups of one or two hexadecimal digits separated by colons, either letter case
    // ("52:54:0:ab:cd:ef"); nothing for any other text (no white space is trimmed).
    static std::optional<VZMACAddress> fromString(const QString &text);
    // A random unicast address with the locally administered bit set.
    static VZMACAddress randomLocallyAdministeredAddress();

    // Lower-case, two digits per group: "52:54:00:ab:cd:ef".
    QString string() const;
    const Bytes &ethernetAddress() const { return m_bytes; }

    bool isBroadcastAddress() const;
    bool isMulticastAddress() const { return (m_bytes[0] & 0x01) != 0; }
    bool isUnicastAddress() const { return !isMulticastAddress(); }
    bool isLocallyAdministeredAddress() const { return (m_bytes[0] & 0x02) != 0; }
    bool isUniversallyAdministeredAddress() const { return !isLocallyAdministeredAddress(); }

    bool operator==(const VZMACAddress &other) const = default;

private:
    Bytes m_bytes;
};

} // namespace halvane
