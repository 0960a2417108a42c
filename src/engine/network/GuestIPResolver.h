#pragma once

#include "engine/network/ARPCacheResolver.h"
#include "engine/network/DHCPLeaseResolver.h"

#include <optional>

namespace halvane {

// Decides a guest's IPv4 address from the host's ARP cache, the DHCP lease file and the
// address the guest agent reported, all keyed by the guest's MAC address. No answer is a
// plain absence, never an error.
namespace GuestIPResolver {

enum class Source : quint8 {
    arp = 0,        // the host's ARP cache
    guestAgent = 1, // what the guest agent reported
    dhcpLease = 2,  // the DHCP lease file
};

struct Resolution
{
    QString address;
    Source source = Source::arp;

    bool operator==(const Resolution &) const = default;
};

// Where the host keeps its neighbour (ARP) table and the DHCP lease files; tests point these
// at fixtures.
struct HostSources
{
    QString arpTablePath = ARPCacheResolver::defaultTablePath;
    // Empty: DHCPLeaseResolver::hostLeasesPaths(), looked up at each read.
    QStringList leasesPaths;
};

// From given evidence: one ARP match wins; several are ranked by their lease expiry, then by
// address text; without any, the agent's address, then the first matching lease.
std::optional<Resolution> resolve(const QString &macAddress,
                                  const QList<ARPCacheResolver::Entry> &arpEntries,
                                  const QString &leasesFileContents,
                                  const std::optional<QString> &agentAddress);
std::optional<Resolution> resolve(const QString &macAddress,
                                  const QList<ARPCacheResolver::Entry> &arpEntries,
                                  const QList<DHCPLeaseResolver::Lease> &leases,
                                  const std::optional<QString> &agentAddress);

// Reads both host sources anew and resolves; with `prefersGuestAgent` and an agent address,
// answers that address at once without reading anything. Cheap enough for the GUI thread.
std::optional<Resolution> resolution(const QString &macAddress,
                                     const std::optional<QString> &agentAddress,
                                     bool prefersGuestAgent, const HostSources &sources = {});

// The lease file as UTF-8 text; empty when missing, unreadable, too large or not UTF-8.
QString readLeasesFile(const QString &path);

} // namespace GuestIPResolver

} // namespace halvane
