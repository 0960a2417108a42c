/*
 * Keeps per-VM guest-agent results behind one mutex and judges them by the age of the stored
 * times. record() writes, address() and needsRefresh() read, and entry() returns a copy for
 * inspection.
 */
#include "engine/network/GuestAgentAddressCache.h"

namespace halvane {

namespace {

// Seconds from `then` to `now`; negative when the clock was set back.
double age(const QDateTime &then, const QDateTime &now)
{
    return double(now.toMSecsSinceEpoch() - then.toMSecsSinceEpoch()) / 1000.0;
}

} // namespace

std::optional<QString> GuestAgentAddressCache::address(const QUuid &vm, const QDateTime &now) const
{
    std::lock_guard lock(m_lock);
    const auto it = m_entries.find(vm);
    if (it == m_entries.end())
        return std::nullopt;
    const Entry &entry = it->second;
    // Ages are compared in fractional seconds, so an address recorded exactly 120 s ago is still
    // returned and one 120.001 s old is not.
    if (entry.address && entry.recordedAt && age(*entry.recordedAt, now) <= double(usableSeconds))
        return entry.address;
    return std::nullopt;
}

bool GuestAgentAddressCache::needsRefresh(const QUuid &vm, const QDateTime &now) const
{
    std::lock_guard lock(m_lock);
    const auto it = m_entries.find(vm);
    if (it == m_entries.end())
        return true;
    const Entry &entry = it->second;
    if (entry.address && entry.recordedAt && age(*entry.recordedAt, now) < double(trustedSeconds))
        return false;
    // A query without answer blocks a retry for only 5 s. An address aged between 30 and 120 s
    // stays usable while a refresh is already asked for.
    if (entry.lastAttemptAt && age(*entry.lastAttemptAt, now) < double(retrySeconds))
        return false;
    return true;
}

void GuestAgentAddressCache::record(const std::optional<QString> &address, const QUuid &vm,
                                    const QDateTime &at)
{
    std::lock_guard lock(m_lock);
    // operator[] creates an empty entry for a VM not seen before.
    Entry &entry = m_entries[vm];
    entry.lastAttemptAt = at;
    if (address) {
        entry.address = address;
        entry.recordedAt = at;
    }
}

void GuestAgentAddressCache::removeEntry(const QUuid &vm)
{
    std::lock_guard lock(m_lock);
    m_entries.erase(vm);
}

GuestAgentAddressCache::Entry GuestAgentAddressCache::entry(const QUuid &vm) const
{
    std::lock_guard lock(m_lock);
    const auto it = m_entries.find(vm);
    return it == m_entries.end() ? Entry{} : it->second;
}

} // namespace halvane
