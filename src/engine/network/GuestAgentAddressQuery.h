#pragma once

#include "core/async/Task.h"
#include "engine/vsock/GuestAgentChannel.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

// Asks the guest agent for the guest's own addresses: the command the guest runs, the
// parser that picks the VM's IPv4 address from its output, and the host subnets the parser
// falls back on.
namespace GuestAgentAddressQuery {

inline const QString command = QStringLiteral("ip -o link show; ip -4 -o addr show scope global");

// Budget of the command in the guest, and of the exchange on the host.
inline constexpr double commandTimeoutSeconds = 3.0;
inline constexpr double sendTimeoutSeconds = 4.0;

struct HostSubnet
{
    QString interface;
    quint32 address = 0; // first octet in the highest byte
    quint32 netmask = 0;

    bool operator==(const HostSubnet &) const = default;
};

// The address of the interface whose MAC is `macAddress`; failing that, the first address
// (in output order) inside a host subnet, bridge interfaces first. Nothing when none fits.
std::optional<QString> selectAddress(const QString &output, const QString &macAddress,
                                     const QList<HostSubnet> &hostSubnets);

// Four decimal octets 0…255 joined by "."; nothing for anything else.
std::optional<quint32> parseIPv4(const QString &text);

// IPv4 subnets of the host's interfaces that are up and not loopback, in system order.
QList<HostSubnet> currentHostSubnets();

// The exec request of the query: the command, no user, 3 s in the guest.
GuestAgentProtocol::Request request();

using HostSubnetSource = std::function<QList<HostSubnet>()>;

// Sends request() over `channel` with a 4 s limit and picks the address from the answer's
// output. An answer with an error, or without an exit status of 0, gives nothing. Failures
// of the exchange are thrown unchanged for the caller to log; the caller also bounds the
// whole query with its own deadline.
Task<std::optional<QString>> query(std::shared_ptr<GuestAgentChannel> channel, QString macAddress,
                                   HostSubnetSource hostSubnets = currentHostSubnets);

} // namespace GuestAgentAddressQuery

} // namespace halvane
