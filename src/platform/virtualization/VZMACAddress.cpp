/*
 * Parses, generates, formats and tests MAC addresses held as a fixed byte array. Parsing accepts
 * only six colon-separated groups of one or two hex digits in either case. Formatting always
 * writes two lower-case digits per byte, so "0:1A:ff:3:4:5" reads back as "00:1a:ff:03:04:05".
 */
#include "platform/virtualization/VZMACAddress.h"

#include <QRandomGenerator>
#include <QStringList>

namespace halvane {

std::optional<VZMACAddress> VZMACAddress::fromString(const QString &text)
{
    // Longest valid text: 6 × 2 digits + 5 colons.
    if (text.size() > 17)
        return std::nullopt;
    const QStringList groups = text.split(u':');
    if (groups.size() != 6)
        return std::nullopt;
    Bytes bytes{};
    for (int i = 0; i < 6; ++i) {
        const QString &group = groups.at(i);
        // Empty groups, as in "a::b:c:d:e", and groups longer than two characters are rejected
        // before any digit is read.
        if (group.isEmpty() || group.size() > 2)
            return std::nullopt;
        int value = 0;
        for (QChar c : group) {
            int digit;
            if (c >= u'0' && c <= u'9')
                digit = c.unicode() - u'0';
            else if (c >= u'a' && c <= u'f')
                digit = c.unicode() - u'a' + 10;
            else if (c >= u'A' && c <= u'F')
                digit = c.unicode() - u'A' + 10;
            else
                return std::nullopt;
            value = value * 16 + digit;
        }
        bytes[size_t(i)] = quint8(value);
    }
    return VZMACAddress(bytes);
}

VZMACAddress VZMACAddress::randomLocallyAdministeredAddress()
{
    Bytes bytes{};
    // Each address byte takes the next 8 bits of one 64-bit system random value, lowest bits
    // first.
    const quint64 random = QRandomGenerator::system()->generate64();
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = quint8(random >> (8 * i));
    // Unicast, locally administered.
    bytes[0] = quint8((bytes[0] & 0xfc) | 0x02);
    return VZMACAddress(bytes);
}

QString VZMACAddress::string() const
{
    QString text;
    text.reserve(17);
    for (size_t i = 0; i < m_bytes.size(); ++i) {
        if (i)
            text += u':';
        text += QStringLiteral("%1").arg(m_bytes[i], 2, 16, QLatin1Char('0'));
    }
    return text;
}

bool VZMACAddress::isBroadcastAddress() const
{
    for (quint8 byte : m_bytes) {
        if (byte != 0xff)
            return false;
    }
    return true;
}

} // namespace halvane
