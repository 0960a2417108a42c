/*
 * Resolves a guest's IPv4 address from three kinds of evidence keyed by its MAC address: ARP rows,
 * DHCP leases and the guest agent's report. The text overload of resolve() parses the lease text
 * and passes it to the list overload, which does all the ranking. resolution() reads the host's
 * lease files and ARP table afresh and feeds them to that same overload, unless the agent is
 * preferred and has already answered. readLeasesFile() turns a missing or bad file into empty
 * text, so that file simply adds no leases.
 */
#include "engine/network/GuestIPResolver.h"

#include "core/files/FileIO.h"
#include "core/text/StrictUtf8.h"

#include <QHash>

namespace halvane::GuestIPResolver {

namespace {

// Per-file cap handed to files::read; a file over it, like any read failure, reads as empty text.
constexpr qint64 maximumLeasesFileSize = 16 * 1024 * 1024;

} // namespace

std::optional<Resolution> resolve(const QString &macAddress,
                                  const QList<ARPCacheResolver::Entry> &arpEntries,
                                  const QString &leasesFileContents,
                                  const std::optional<QString> &agentAddress)
{
    return resolve(macAddress, arpEntries, DHCPLeaseResolver::leases(leasesFileContents), agentAddress);
}

std::optional<Resolution> resolve(const QString &macAddress,
                                  const QList<ARPCacheResolver::Entry> &arpEntries,
                                  const QList<DHCPLeaseResolver::Lease> &leases,
                                  const std::optional<QString> &agentAddress)
{
    // A MAC that does not normalize gives no answer at all, not even the agent's address.
    const std::optional<QString> mac = DHCPLeaseResolver::normalizedMAC(macAddress);
    if (!mac)
        return std::nullopt;

    QStringList candidates;
    for (const ARPCacheResolver::Entry &entry : arpEntries) {
        // An ARP row whose MAC fails to normalize yields nullopt, which never equals the engaged
        // `mac`, so that row is skipped.
        if (DHCPLeaseResolver::normalizedMAC(entry.macAddress) == mac)
            candidates.append(entry.ipAddress);
    }

    if (candidates.size() == 1)
        return Resolution{candidates.first(), Source::arp};

    if (candidates.size() > 1) {
        // A guest that changed address leaves stale ARP rows; the newest lease tells which
        // one is current.
        QHash<QString, quint64> latestExpiry;
        for (const DHCPLeaseResolver::Lease &lease : leases) {
            // operator[] inserts 0 for an address not seen yet, so an address leased more than
            // once keeps its latest expiry.
            quint64 &expiry = latestExpiry[lease.ipAddress];
            expiry = std::max(expiry, lease.expiry);
        }
        qsizetype best = 0;
        for (qsizetype i = 1; i < candidates.size(); ++i) {
            const quint64 expiry = latestExpiry.value(candidates[i]);
            const quint64 bestExpiry = latestExpiry.value(candidates[best]);
            if (expiry > bestExpiry || (expiry == bestExpiry && candidates[i] > candidates[best]))
                best = i;
        }
        return Resolution{candidates[best], Source::arp};
    }

    // Reached only with no ARP match. Here the agent outranks the lease file; resolution() can
    // also put the agent ahead of ARP.
    if (agentAddress)
        return Resolution{*agentAddress, Source::guestAgent};
    if (std::optional<QString> leased = DHCPLeaseResolver::ipAddress(*mac, leases))
        return Resolution{*leased, Source::dhcpLease};
    return std::nullopt;
}

QString readLeasesFile(const QString &path)
{
    QByteArray bytes;
    try {
        bytes = files::read(path, maximumLeasesFileSize);
    } catch (const FileError &) {
        // A failed read yields empty text, which parses to no leases.
        return {};
    }
    // Bytes that are not valid UTF-8 are dropped whole, not decoded in part.
    return decodeStrictUtf8(bytes).value_or(QString());
}

std::optional<Resolution> resolution(const QString &macAddress,
                                     const std::optional<QString> &agentAddress,
                                     bool prefersGuestAgent, const HostSources &sources)
{
    if (prefersGuestAgent && agentAddress)
        return Resolution{*agentAddress, Source::guestAgent};
    // Each file on its own: a block left open at the end of one must not swallow the next.
    QList<DHCPLeaseResolver::Lease> leases;
    const QStringList paths = sources.leasesPaths.isEmpty() ? DHCPLeaseResolver::hostLeasesPaths() : sources.leasesPaths;
    for (const QString &path : paths)
        leases += DHCPLeaseResolver::leases(readLeasesFile(path));
    // A table that cannot be read leaves the ARP evidence empty, so the agent's address or the
    // leases decide.
    const std::optional<QByteArray> table = ARPCacheResolver::tableBytes(sources.arpTablePath);
    const QList<ARPCacheResolver::Entry> arpEntries =
        table ? ARPCacheResolver::entries(*table) : QList<ARPCacheResolver::Entry>{};
    return resolve(macAddress, arpEntries, leases, agentAddress);
}

} // namespace halvane::GuestIPResolver
