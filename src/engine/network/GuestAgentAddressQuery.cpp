/*
 * Runs a fixed command in the guest over the agent channel and picks the VM's IPv4 address from
 * its output. query() sends request(), drops failed replies and passes the decoded output, with
 * the host subnets, to selectAddress(). That parser first matches interfaces by the normalized MAC
 * from their "link/ether" lines. Failing that, it takes the first address inside a host subnet,
 * bridges first. currentHostSubnets() supplies those subnets from Qt's interface list unless the
 * caller passes another source.
 */
#include "engine/network/GuestAgentAddressQuery.h"

#include "engine/network/DHCPLeaseResolver.h"
#include "engine/network/IntegerText.h"

#include <QNetworkInterface>

#include <algorithm>

namespace halvane::GuestAgentAddressQuery {

namespace {

bool isLineBreak(QChar c)
{
    // Besides LF and CR, vertical tab, form feed and the Unicode next-line, line-separator and
    // paragraph-separator characters end a line.
    switch (c.unicode()) {
    case u'\n':
    case u'\r':
    case u'\v':
    case u'\f':
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

QList<QStringView> lines(QStringView text)
{
    QList<QStringView> result;
    qsizetype start = 0;
    // Treating i == size as a break keeps the last line. Empty stretches between consecutive
    // breaks are skipped, so CRLF yields no blank lines.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isLineBreak(text[i])) {
            if (i > start)
                result.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    return result;
}

QList<QStringView> tokens(QStringView line)
{
    QList<QStringView> result;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == u' ' || line[i] == u'\t') {
            if (i > start)
                result.append(line.mid(start, i - start));
            start = i + 1;
        }
    }
    return result;
}

// The token after the first `marker`, if any.
std::optional<QStringView> valueAfter(const QList<QStringView> &lineTokens, QStringView marker)
{
    // std::find takes the first matching token. A marker that is the last token has no value.
    const auto it = std::find(lineTokens.begin(), lineTokens.end(), marker);
    if (it == lineTokens.end() || it + 1 == lineTokens.end())
        return std::nullopt;
    return *(it + 1);
}

} // namespace

std::optional<quint32> parseIPv4(const QString &text)
{
    const QList<QStringView> pieces = QStringView(text).split(u'.');
    if (pieces.size() != 4)
        return std::nullopt;
    quint32 address = 0;
    for (QStringView piece : pieces) {
        const std::optional<quint64> octet = integerText::parseUnsigned(piece, 10, 255);
        if (!octet)
            return std::nullopt;
        address = (address << 8) | quint32(*octet);
    }
    return address;
}

std::optional<QString> selectAddress(const QString &output, const QString &macAddress,
                                     const QList<HostSubnet> &hostSubnets)
{
    struct Candidate
    {
        QString interface;
        QString address;
        quint32 parsed;
    };
    QList<Candidate> candidates;
    QHash<QString, QString> macByInterface;

    for (QStringView line : lines(output)) {
        const QList<QStringView> lineTokens = tokens(line);
        if (lineTokens.size() < 2)
            continue;
        // "2: eth0: <…>" and "2: eth0@if5: <…>" both name eth0.
        QStringView name = lineTokens[1];
        // The second token is taken as the name on every line, since `ip -o` prints the interface
        // second on both link and addr lines.
        if (name.endsWith(u':'))
            name.chop(1);
        if (const qsizetype at = name.indexOf(u'@'); at >= 0)
            name.truncate(at);
        const QString interface = name.toString();

        // A link line records the interface's normalized MAC, or removes an earlier one when the
        // MAC does not parse. The line is then not searched for "inet".
        if (const std::optional<QStringView> mac = valueAfter(lineTokens, u"link/ether")) {
            if (std::optional<QString> normal = DHCPLeaseResolver::normalizedMAC(mac->toString()))
                macByInterface.insert(interface, *normal);
            else
                macByInterface.remove(interface);
            continue;
        }
        if (const std::optional<QStringView> inet = valueAfter(lineTokens, u"inet")) {
            const QList<QStringView> parts = inet->split(u'/', Qt::SkipEmptyParts);
            if (parts.isEmpty())
                continue;
            const QString address = parts.first().toString();
            if (const std::optional<quint32> parsed = parseIPv4(address))
                candidates.append(Candidate{interface, address, *parsed});
        }
    }

    // Candidates are checked in output order, so the first address of the MAC's interface wins. A
    // `macAddress` that does not normalize skips this step.
    if (const std::optional<QString> mac = DHCPLeaseResolver::normalizedMAC(macAddress)) {
        for (const Candidate &candidate : candidates) {
            const auto stored = macByInterface.constFind(candidate.interface);
            if (stored != macByInterface.constEnd() && *stored == *mac)
                return candidate.address;
        }
    }

    // No interface carries the VM's MAC (a renamed or bonded link): take an address the host
    // can reach, preferring the subnets of the host's VM bridges.
    QList<HostSubnet> ordered;
    for (const HostSubnet &subnet : hostSubnets) {
        if (subnet.interface.startsWith(u"bridge"))
            ordered.append(subnet);
    }
    for (const HostSubnet &subnet : hostSubnets) {
        if (!subnet.interface.startsWith(u"bridge"))
            ordered.append(subnet);
    }
    for (const HostSubnet &subnet : ordered) {
        // A netmask of 0 would match every address, so such subnets are skipped.
        if (subnet.netmask == 0)
            continue;
        for (const Candidate &candidate : candidates) {
            if (((candidate.parsed ^ subnet.address) & subnet.netmask) == 0)
                return candidate.address;
        }
    }
    return std::nullopt;
}

QList<HostSubnet> currentHostSubnets()
{
    QList<HostSubnet> result;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const QNetworkInterface::InterfaceFlags flags = interface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            // Entries without a netmask are skipped because no subnet test can be made for them.
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol || entry.netmask().isNull())
                continue;
            result.append(HostSubnet{interface.name(), entry.ip().toIPv4Address(),
                                     entry.netmask().toIPv4Address()});
        }
    }
    return result;
}

GuestAgentProtocol::Request request()
{
    GuestAgentProtocol::Request request;
    request.version = 1;
    request.op = GuestAgentProtocol::Operation::exec;
    request.command = command;
    request.timeoutSeconds = commandTimeoutSeconds;
    return request;
}

Task<std::optional<QString>> query(std::shared_ptr<GuestAgentChannel> channel, QString macAddress,
                                   HostSubnetSource hostSubnets)
{
    GuestAgentReply reply = co_await channel->send(request(), sendTimeoutSeconds);
    const GuestAgentProtocol::Response &response = reply.response;
    // A missing exit code counts as failure, just like a non-zero one.
    if (response.error || !response.exitCode || *response.exitCode != 0)
        co_return std::nullopt;
    const QString output = QString::fromUtf8(reply.blob);
    // An empty HostSubnetSource gives no subnets, leaving only the MAC match.
    const QList<HostSubnet> subnets = hostSubnets ? hostSubnets() : QList<HostSubnet>{};
    co_return selectAddress(output, macAddress, subnets);
}

} // namespace halvane::GuestAgentAddressQuery
