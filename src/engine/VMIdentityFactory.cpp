/*
 * Gives a copied VM configuration an identity of its own: a random MAC address, new machine
 * identifiers for whichever platform records are present, a new Windows shared-folder port and
 * token, a new Windows SSH port, and port forwards moved to new host ports. Port choices go
 * through a free-port test that callers may replace. Two helpers read other bundles'
 * configurations, skipping any that cannot be read, to collect the host ports they record and to
 * detect a clashing MAC address or shares token.
 */
#include "engine/VMIdentityFactory.h"

#include "engine/VMBundle.h"
#include "platform/virtualization/VZMACAddress.h"
#include "platform/virtualization/VZPlatformIdentity.h"

namespace halvane::VMIdentityFactory {

namespace {

// The upper bound of the port-forward search; no host port lies above it.
constexpr qint64 HighestPort = 65535;

// Keeps moved port forwards out of every reserved range, including those the Windows shares and
// SSH ports are picked from.
bool inReservedRange(qint64 port)
{
    for (const PortForwardRules::ClosedRange &range : PortForwardRules::reservedRanges) {
        if (range.contains(port))
            return true;
    }
    return false;
}

// The first port of the range outside `inUse` that is free; else the first outside `inUse`;
// else the range's lower bound.
qint64 pickPort(PortForwardRules::ClosedRange range, const QSet<qint64> &inUse,
                const PortForwardRules::PortTest &isFree)
{
    // For the range 50000–50002 with 50000 in use and no port free, this remembers 50001 and
    // returns it; with all three in use it returns 50000 although it is taken.
    std::optional<qint64> firstCandidate;
    for (qint64 port = range.lower; port <= range.upper; ++port) {
        if (inUse.contains(port))
            continue;
        if (!firstCandidate)
            firstCandidate = port;
        if (isFree(port))
            return port;
    }
    return firstCandidate.value_or(range.lower);
}

std::optional<HalvaneVMConfig> readConfig(const QString &bundlePath)
{
    // Any error reading the bundle gives absent, so the callers below skip that bundle.
    try {
        return VMBundle(bundlePath).readConfig();
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

HalvaneVMConfig rotatedIdentity(const HalvaneVMConfig &config, const QSet<qint64> &reservedHostPorts)
{
    return rotatedIdentity(config, reservedHostPorts, PortForwardRules::isHostPortFree);
}

HalvaneVMConfig rotatedIdentity(const HalvaneVMConfig &config, const QSet<qint64> &reservedHostPorts,
                                const PortForwardRules::PortTest &isFree)
{
    // Starts as a full copy, so every field not changed below stays as it was, the hardware model
    // included.
    HalvaneVMConfig rotated = config;
    rotated.macAddress = VZMACAddress::randomLocallyAdministeredAddress().string();
    // Only platform records that exist get new identifiers; absent ones stay absent.
    if (rotated.macPlatform)
        rotated.macPlatform->machineIdentifierData = VZMacMachineIdentifier().dataRepresentation();
    if (rotated.linuxPlatform)
        rotated.linuxPlatform->machineIdentifierData = VZGenericMachineIdentifier().dataRepresentation();

    // The source's own ports count as in use, so the copy never receives the same port as the VM
    // it came from.
    QSet<qint64> inUse = reservedHostPorts;
    if (config.windowsShares)
        inUse.insert(config.windowsShares->hostPort);
    if (config.windowsSSH)
        inUse.insert(config.windowsSSH->hostPort);
    if (rotated.windowsShares) {
        rotated.windowsShares->hostPort = pickPort(PortForwardRules::reservedRanges[0], inUse, isFree);
        rotated.windowsShares->token = WindowsSharesPortAllocator::makeToken();
        // Marked in use so the SSH pick below cannot take the same port.
        inUse.insert(rotated.windowsShares->hostPort);
    }
    if (rotated.windowsSSH)
        rotated.windowsSSH->hostPort = pickPort(PortForwardRules::reservedRanges[1], inUse, isFree);

    // Shares and SSH ports need not be passed here: they lie in reserved ranges, which the forward
    // search skips anyway.
    rotated.portForwards = rotatedPortForwards(config.portForwards, reservedHostPorts, isFree);
    return rotated;
}

std::optional<QList<PortForwardRule>> rotatedPortForwards(const std::optional<QList<PortForwardRule>> &rules,
                                                          const QSet<qint64> &reservedHostPorts,
                                                          const PortForwardRules::PortTest &isFree)
{
    // An absent or empty list comes back unchanged.
    if (!rules || rules->isEmpty())
        return rules;
    QSet<qint64> inUse = reservedHostPorts;
    // Every current host port counts as taken, so no rule moves onto another rule's port.
    for (const PortForwardRule &rule : *rules)
        inUse.insert(rule.hostPort);

    auto search = [&inUse](qint64 from, const PortForwardRules::PortTest &accepts) -> std::optional<qint64> {
        // Starting at 1 at the lowest keeps port 0 from ever being chosen.
        for (qint64 port = std::max<qint64>(from, 1); port <= HighestPort; ++port) {
            if (!inUse.contains(port) && !inReservedRange(port) && accepts(port))
                return port;
        }
        return std::nullopt;
    };

    QList<PortForwardRule> result;
    result.reserve(rules->size());
    for (const PortForwardRule &rule : *rules) {
        // A rule at or above the highest port has nowhere to move.
        const qint64 start = rule.hostPort < HighestPort ? rule.hostPort + 1 : HighestPort + 1;
        std::optional<qint64> port = search(start, isFree);
        if (!port)
            port = search(start, [](qint64) { return true; });
        PortForwardRule moved = rule;
        moved.hostPort = port.value_or(rule.hostPort);
        // Recorded so the following rules cannot pick the same new port.
        inUse.insert(moved.hostPort);
        result.append(moved);
    }
    return result;
}

QSet<qint64> hostPortsRecorded(const QStringList &bundlePaths)
{
    QSet<qint64> ports;
    for (const QString &path : bundlePaths) {
        const std::optional<HalvaneVMConfig> config = readConfig(path);
        if (!config)
            continue;
        if (config->windowsShares)
            ports.insert(config->windowsShares->hostPort);
        if (config->windowsSSH)
            ports.insert(config->windowsSSH->hostPort);
        if (config->portForwards) {
            for (const PortForwardRule &rule : *config->portForwards)
                ports.insert(rule.hostPort);
        }
    }
    return ports;
}

bool sharesIdentity(const HalvaneVMConfig &config, const QStringList &bundlePaths)
{
    // Both sides are lowercased, so MAC addresses that differ only in letter case count as the
    // same.
    const QString macAddress = config.macAddress.toLower();
    for (const QString &path : bundlePaths) {
        const std::optional<HalvaneVMConfig> other = readConfig(path);
        if (!other)
            continue;
        if (other->macAddress.toLower() == macAddress)
            return true;
        // Tokens are compared only when both configurations have Windows shares.
        if (config.windowsShares && other->windowsShares && config.windowsShares->token == other->windowsShares->token)
            return true;
    }
    return false;
}

} // namespace halvane::VMIdentityFactory
