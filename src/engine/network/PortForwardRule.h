#pragma once

#include "models/PortForwardRule.h"

#include <QList>

#include <functional>
#include <optional>

namespace halvane {

// Checks on a VM's set of rules and the host ports Halvane keeps for itself.
namespace PortForwardRules {

struct ClosedRange
{
    qint64 lower;
    qint64 upper;
    bool contains(qint64 value) const { return value >= lower && value <= upper; }
};

// Windows shared-folder file servers, then forwarded SSH of Windows guests.
inline constexpr ClosedRange reservedRanges[] = {{47000, 47099}, {47100, 47199}};
inline constexpr int maximumRuleCount = 32;

struct Problem
{
    enum class Kind { InvalidPort, ReservedHostPort, McpServerHostPort, DuplicateHostPort, TooManyRules };
    Kind kind;
    qint64 port = 0; // the port at fault; the limit for TooManyRules

    QString message() const;
    bool operator==(const Problem &) const = default;
};

using PortTest = std::function<bool(qint64)>;

// The first problem of the set, checked rule by rule in order.
std::optional<Problem> problem(const QList<PortForwardRule> &rules,
                               std::optional<qint64> mcpServerPort);

struct Launchable
{
    QList<PortForwardRule> usable;
    QList<PortForwardRule> skipped;
};
// The rules that can be opened now; only the first 32 rules are looked at.
Launchable launchable(const QList<PortForwardRule> &rules, std::optional<qint64> mcpServerPort,
                      const PortTest &isFree);

// Host ports (1…65535) of the rules that are not free right now, in rule order.
QList<qint64> occupiedHostPorts(const QList<PortForwardRule> &rules, const PortTest &isFree);

// Binds a TCP socket to 127.0.0.1:port (no address reuse) and closes it at once.
bool isHostPortFree(qint64 port);

// Why a loopback port can or cannot be opened by this process right now.
enum class PortProbeResult {
    free,
    inUse,            // another socket holds it
    permissionDenied, // below 1024 without the administrator's rights
    failed,           // the probe itself could not run (no socket, an invalid port)
};
using PortProbe = std::function<PortProbeResult(qint64)>;

// isHostPortFree() with the reason. The socket is closed at once.
PortProbeResult probeHostPort(qint64 port);

// The host port for a new forward: the first candidate from `start` up to 65535 that no rule
// in `usedPorts` holds and the probe finds free. Ports in use or closed to this user are
// passed over; any other probe failure ends the search on that candidate, so a broken probe
// never walks the whole range. Never a port of `usedPorts`; nothing when every candidate is.
std::optional<qint64> nextFreeForwardPort(qint64 start, const QList<qint64> &usedPorts, const PortProbe &probe);

} // namespace PortForwardRules

namespace WindowsSharesPortAllocator {

// The first free port of the range; the lower bound when none is free.
qint64 pickFreePort(PortForwardRules::ClosedRange range,
                    const PortForwardRules::PortTest &isFree = PortForwardRules::isHostPortFree);

// 16 bytes from the system's secure random source as 32 lower-case hexadecimal digits.
QString makeToken();

} // namespace WindowsSharesPortAllocator

} // namespace halvane
