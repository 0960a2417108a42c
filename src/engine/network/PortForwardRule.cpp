/*
 * Validates a VM's port-forward rules, probes loopback ports and picks host ports for new forwards
 * and for the Windows share server. problem() reports the first fault in a whole rule set.
 * launchable() applies problem() to each rule alone and then tests live availability, so a set
 * with faults can still open its good rules. isHostPortFree(), the default port test elsewhere,
 * wraps probeHostPort(), which does one loopback bind.
 */
#include "engine/network/PortForwardRule.h"

#include <QCoreApplication>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvane {

namespace PortForwardRules {

namespace {

bool isValidPort(qint64 port)
{
    return port >= 1 && port <= 65535;
}

// Covers both reserved ranges, 47000–47199 in all.
bool isReserved(qint64 port)
{
    for (const ClosedRange &range : reservedRanges) {
        if (range.contains(port))
            return true;
    }
    return false;
}

} // namespace

QString Problem::message() const
{
    QString format;
    switch (kind) {
    case Kind::InvalidPort:
        format = QCoreApplication::translate("PortForwardRules",
                                             "Port %1 is not valid. Use a number from 1 to 65535.");
        break;
    case Kind::ReservedHostPort:
        format = QCoreApplication::translate(
            "PortForwardRules", "Port %1 on this computer is reserved for Halvane's Windows shared folders "
                                "and SSH (47000-47199). Choose another port.");
        break;
    case Kind::McpServerHostPort:
        format = QCoreApplication::translate(
            "PortForwardRules", "Port %1 on this computer is used by Halvane's MCP server. Choose another port.");
        break;
    case Kind::DuplicateHostPort:
        format = QCoreApplication::translate(
            "PortForwardRules", "Port %1 on this computer is forwarded more than once. Each port on this computer "
                                "can forward to only one guest port.");
        break;
    case Kind::TooManyRules:
        format = QCoreApplication::translate("PortForwardRules", "A VM can have at most %1 port forwards.");
        break;
    }
    // For TooManyRules the port field holds the limit, so %1 becomes 32.
    return format.arg(port);
}

std::optional<Problem> problem(const QList<PortForwardRule> &rules, std::optional<qint64> mcpServerPort)
{
    // The count is checked first, so a set of more than 32 rules reports that alone, whatever its
    // rules contain.
    if (rules.size() > maximumRuleCount)
        return Problem{Problem::Kind::TooManyRules, maximumRuleCount};
    QSet<QString> seen;
    for (const PortForwardRule &rule : rules) {
        if (!isValidPort(rule.hostPort))
            return Problem{Problem::Kind::InvalidPort, rule.hostPort};
        if (!isValidPort(rule.guestPort))
            return Problem{Problem::Kind::InvalidPort, rule.guestPort};
        if (isReserved(rule.hostPort))
            return Problem{Problem::Kind::ReservedHostPort, rule.hostPort};
        // Checked before duplicates, so a repeated rule on the MCP port reports the MCP conflict.
        if (mcpServerPort && rule.hostPort == *mcpServerPort)
            return Problem{Problem::Kind::McpServerHostPort, rule.hostPort};
        // The key pairs transport with host port. TCP 8080 and UDP 8080 make two keys and pass; a
        // second TCP 8080 is a duplicate.
        const QString key = PortForwardRule::toString(rule.transport) + u'/' + QString::number(rule.hostPort);
        if (seen.contains(key))
            return Problem{Problem::Kind::DuplicateHostPort, rule.hostPort};
        seen.insert(key);
    }
    return std::nullopt;
}

Launchable launchable(const QList<PortForwardRule> &rules, std::optional<qint64> mcpServerPort,
                      const PortTest &isFree)
{
    Launchable result;
    QSet<qint64> taken;
    // Rules past the 32nd go into neither list.
    const qsizetype count = std::min<qsizetype>(rules.size(), maximumRuleCount);
    for (qsizetype i = 0; i < count; ++i) {
        const PortForwardRule &rule = rules.at(i);
        // `taken` holds host ports without their transport. A later rule on a port an earlier
        // usable rule opened is therefore skipped, even over another transport. isFree is asked
        // only once the other checks pass.
        if (problem({rule}, mcpServerPort) || taken.contains(rule.hostPort) || !isFree(rule.hostPort)) {
            result.skipped.append(rule);
            continue;
        }
        result.usable.append(rule);
        taken.insert(rule.hostPort);
    }
    return result;
}

QList<qint64> occupiedHostPorts(const QList<PortForwardRule> &rules, const PortTest &isFree)
{
    QList<qint64> occupied;
    for (const PortForwardRule &rule : rules) {
        // Invalid ports are left out without calling the test.
        if (isValidPort(rule.hostPort) && !isFree(rule.hostPort))
            occupied.append(rule.hostPort);
    }
    return occupied;
}

bool isHostPortFree(qint64 port)
{
    return probeHostPort(port) == PortProbeResult::free;
}

PortProbeResult probeHostPort(qint64 port)
{
    // Port 0 passes this check, and the kernel then binds an ephemeral port, so it reports free.
    if (port < 0 || port > 65535)
        return PortProbeResult::failed;
    // SOCK_CLOEXEC keeps the probe socket out of any child process started meanwhile.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return PortProbeResult::failed;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    // errno is saved before close(), which may overwrite it.
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    if (rc == 0)
        return PortProbeResult::free;
    if (error == EADDRINUSE)
        return PortProbeResult::inUse;
    if (error == EACCES || error == EPERM)
        return PortProbeResult::permissionDenied;
    return PortProbeResult::failed;
}

std::optional<qint64> nextFreeForwardPort(qint64 start, const QList<qint64> &usedPorts, const PortProbe &probe)
{
    const QSet<qint64> used(usedPorts.cbegin(), usedPorts.cend());
    // The search starts at 1 even when `start` is lower.
    for (qint64 candidate = std::max<qint64>(start, 1); candidate <= 65535; ++candidate) {
        if (used.contains(candidate))
            continue;
        switch (probe(candidate)) {
        case PortProbeResult::free:
        case PortProbeResult::failed:
            return candidate;
        case PortProbeResult::inUse:
        case PortProbeResult::permissionDenied:
            break;
        }
    }
    // Every free-looking port is taken; the last one no rule holds is still a valid choice.
    for (qint64 candidate = 65535; candidate >= std::max<qint64>(start, 1); --candidate) {
        // Example: with start 65530, ports 65530–65535 all in use or denied and 65535 in no rule,
        // the answer is 65535. Nothing is returned only when every port from start up is in
        // usedPorts.
        if (!used.contains(candidate))
            return candidate;
    }
    return std::nullopt;
}

} // namespace PortForwardRules

namespace WindowsSharesPortAllocator {

qint64 pickFreePort(PortForwardRules::ClosedRange range, const PortForwardRules::PortTest &isFree)
{
    for (qint64 port = range.lower; port <= range.upper; ++port) {
        if (isFree(port))
            return port;
    }
    // When no port is free the lower bound comes back anyway, though it may be taken.
    return range.lower;
}

QString makeToken()
{
    // QRandomGenerator::system() reads the kernel's secure source and has no failure path.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    // The four words' raw memory, 16 bytes; toHex writes lower-case digits.
    const QByteArray bytes(reinterpret_cast<const char *>(words), sizeof words);
    return QString::fromLatin1(bytes.toHex());
}

} // namespace WindowsSharesPortAllocator

} // namespace halvane
