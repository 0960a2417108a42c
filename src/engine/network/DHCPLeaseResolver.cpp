/*
 * Parses DHCP lease files in two forms and looks up a guest's address by MAC. leases() walks the
 * text line by line. It routes "{" … "}" blocks to lease() and every other line outside a block to
 * dnsmasqLease(). ipAddress() compares MACs only in their normalizedMAC() form, so differently
 * written addresses still match. hostLeasesPaths() builds the list of files from a user default
 * and the fixed default path.
 */
#include "engine/network/DHCPLeaseResolver.h"

#include "core/settings/UserDefaults.h"
#include "engine/network/IntegerText.h"

#include <QHostAddress>

#include <limits>

namespace halvane::DHCPLeaseResolver {

namespace {

// Only spaces and tabs are stripped, unlike QString::trimmed, so other whitespace such as '\r'
// stays part of the text.
QStringView trimmedSpacesAndTabs(QStringView text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && (text[start] == u' ' || text[start] == u'\t'))
        ++start;
    while (end > start && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(start, end - start);
}

bool isLeaseSeparator(QChar ch)
{
    // '\r' counts as a separator so that a dnsmasq line ending in CRLF still splits cleanly.
    return ch == u' ' || ch == u'\t' || ch == u'\r';
}

} // namespace

QStringList hostLeasesPaths()
{
    QStringList paths;
    const QString configured = UserDefaults::standard().text(leasesPathDefaultsKey, QString()).trimmed();
    if (!configured.isEmpty())
        paths.append(configured);
    // The exact-string check skips the default when the user default already names it, so that
    // file is not listed twice.
    if (!paths.contains(defaultLeasesPath))
        paths.append(defaultLeasesPath);
    return paths;
}

std::optional<Lease> dnsmasqLease(QStringView line)
{
    QList<QStringView> fields;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= line.size() && fields.size() < 4; ++i) {
        const bool separator = i == line.size() || isLeaseSeparator(line[i]);
        if (!separator && start < 0)
            start = i;
        else if (separator && start >= 0) {
            fields.append(line.mid(start, i - start));
            start = -1;
        }
    }
    // Needs expiry, MAC and address. A "+"-signed expiry is refused before parsing.
    if (fields.size() < 3 || fields[0].startsWith(u'+'))
        return std::nullopt;
    const std::optional<quint64> expiry =
        integerText::parseUnsigned(fields[0], 10, std::numeric_limits<quint64>::max());
    if (!expiry)
        return std::nullopt;
    // Only IPv4 leases, written the one way the server writes them.
    const QString address = fields[2].toString();
    const QHostAddress parsed(address);
    // Comparing toString() with the input keeps only IPv4 addresses already written in
    // QHostAddress's own textual form.
    if (parsed.protocol() != QAbstractSocket::IPv4Protocol || parsed.toString() != address)
        return std::nullopt;
    Lease result;
    result.ipAddress = address;
    result.hardwareAddress = fields[1].toString();
    // Expiry 0 becomes the largest value, so a never-ending lease compares later than any real
    // expiry.
    result.expiry = *expiry == 0 ? std::numeric_limits<quint64>::max() : *expiry;
    return result;
}

std::optional<QString> normalizedMAC(const QString &text)
{
    const QString lowered = trimmedSpacesAndTabs(text).toString().toLower();
    const QList<QStringView> pieces = QStringView(lowered).split(u':');
    if (pieces.size() != 6)
        return std::nullopt;
    QStringList octets;
    for (QStringView piece : pieces) {
        // Each octet has one or two hexadecimal digits. Base-16 QString::number then drops leading
        // zeros, so "00" becomes "0" and "0a" becomes "a".
        if (piece.size() < 1 || piece.size() > 2)
            return std::nullopt;
        const std::optional<quint64> octet = integerText::parseUnsigned(piece, 16, 255);
        if (!octet)
            return std::nullopt;
        octets.append(QString::number(*octet, 16));
    }
    return octets.join(u':');
}

std::optional<quint64> parseHexTimestamp(const QString &text)
{
    const QString lowered = trimmedSpacesAndTabs(text).toString().toLower();
    constexpr quint64 maximum = std::numeric_limits<quint64>::max();
    // "0x1a2b" is read as hexadecimal, and text without the prefix, such as "6699", as decimal.
    if (lowered.startsWith(u"0x"))
        return integerText::parseUnsigned(QStringView(lowered).mid(2), 16, maximum);
    return integerText::parseUnsigned(lowered, 10, maximum);
}

std::optional<Lease> lease(const QHash<QString, QString> &fields)
{
    const QString address = fields.value(QStringLiteral("ip_address"));
    if (address.isEmpty())
        return std::nullopt;
    // "1,52:54:0:a:bc:1": the hardware type, then the address.
    const QString hardware = fields.value(QStringLiteral("hw_address"));
    const qsizetype comma = hardware.indexOf(u',');
    QStringList pieces;
    if (comma < 0)
        pieces = QStringList{hardware};
    else
        pieces = QStringList{hardware.left(comma), hardware.mid(comma + 1)};
    // Empty pieces are dropped, so ",52:54:0:a:bc:1" still gives the address. A hw_address without
    // a comma is taken whole.
    pieces.removeAll(QString());
    Lease result;
    result.ipAddress = address;
    result.hardwareAddress = pieces.isEmpty() ? QString() : pieces.last();
    const auto expiry = fields.constFind(QStringLiteral("lease"));
    if (expiry != fields.constEnd())
        result.expiry = parseHexTimestamp(*expiry).value_or(0);
    return result;
}

QList<Lease> leases(const QString &fileContents)
{
    QList<Lease> result;
    bool inBlock = false;
    QHash<QString, QString> fields;
    for (QStringView rawLine : QStringView(fileContents).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringView line = trimmedSpacesAndTabs(rawLine);
        // A "{" restarts the field set even inside an open block, so an unclosed block's fields
        // are discarded.
        if (line == u"{") {
            fields.clear();
            inBlock = true;
        } else if (line == u"}") {
            // A "}" with no open block adds nothing.
            if (inBlock) {
                if (std::optional<Lease> found = lease(fields))
                    result.append(std::move(*found));
            }
            fields.clear();
            inBlock = false;
        } else if (inBlock) {
            const qsizetype equals = line.indexOf(u'=');
            if (equals < 0)
                continue;
            fields.insert(trimmedSpacesAndTabs(line.left(equals)).toString(),
                          trimmedSpacesAndTabs(line.mid(equals + 1)).toString());
        } else if (std::optional<Lease> found = dnsmasqLease(line)) {
            result.append(std::move(*found));
        }
    }
    return result;
}

std::optional<QString> ipAddress(const QString &mac, const QString &fileContents)
{
    return ipAddress(mac, leases(fileContents));
}

std::optional<QString> ipAddress(const QString &mac, const QList<Lease> &leases)
{
    const std::optional<QString> wanted = normalizedMAC(mac);
    if (!wanted)
        return std::nullopt;
    for (const Lease &candidate : leases) {
        // A lease whose hardware address does not normalize gives nothing, which never equals the
        // set `wanted`.
        if (normalizedMAC(candidate.hardwareAddress) == wanted)
            return candidate.ipAddress;
    }
    return std::nullopt;
}

} // namespace halvane::DHCPLeaseResolver
