/*
 * Keeps the admission books for connection IDs. `pending` holds connections not yet authorized,
 * first in first out up to maxPending, and the oldest is evicted when it is full. `authorized` is
 * bounded by maxAuthorized. `idle` marks authorized connections waiting for a head, and each has a
 * stamp from a counter. The caller closes any ID that is returned as evicted.
 */
#include "engine/qemu/fileserver/WebDAVConnectionAdmission.h"

#include <algorithm>

namespace halvane {

std::optional<WebDAVConnectionAdmission::ConnectionID> WebDAVConnectionAdmission::admit(ConnectionID id)
{
    std::optional<ConnectionID> evicted;
    if (int(pending.size()) >= maxPending) {
        evicted = pending.front();
        pending.erase(pending.begin());
    }
    pending.push_back(id);
    return evicted;
}

// A repeat call for an already authorized ID returns true. An ID found in neither list returns
// false.
bool WebDAVConnectionAdmission::promote(ConnectionID id)
{
    const auto it = std::find(pending.begin(), pending.end(), id);
    if (it == pending.end())
        return authorized.count(id) > 0;
    if (int(authorized.size()) >= maxAuthorized)
        return false;
    pending.erase(it);
    authorized.insert(id);
    return true;
}

// The victim is the idle authorized connection with the smallest stamp, and a missing stamp counts
// as 0, the oldest. Without a victim, an empty Promotion is returned.
WebDAVConnectionAdmission::Promotion WebDAVConnectionAdmission::promoteEvictingIdle(ConnectionID id)
{
    if (promote(id))
        return {Promotion::Kind::promoted, std::nullopt};
    if (std::find(pending.begin(), pending.end(), id) == pending.end())
        return {};
    std::optional<ConnectionID> victim;
    quint64 oldest = 0;
    for (const ConnectionID candidate : idle) {
        if (candidate == id)
            continue;
        const auto stamp = lastActivity.find(candidate);
        const quint64 value = stamp == lastActivity.end() ? 0 : stamp->second;
        if (!victim || value < oldest) {
            victim = candidate;
            oldest = value;
        }
    }
    if (!victim)
        return {};
    release(*victim);
    if (promote(id))
        return {Promotion::Kind::promoted, victim};
    return {};
}

void WebDAVConnectionAdmission::release(ConnectionID id)
{
    pending.erase(std::remove(pending.begin(), pending.end(), id), pending.end());
    authorized.erase(id);
    idle.erase(id);
    lastActivity.erase(id);
}

// Any ID can be marked busy, but only authorized IDs are marked idle, so eviction never picks a
// pending one.
void WebDAVConnectionAdmission::activity(ConnectionID id, bool busy)
{
    if (busy) {
        idle.erase(id);
        lastActivity[id] = ++activityClock;
        return;
    }
    if (authorized.count(id) == 0)
        return;
    idle.insert(id);
    lastActivity[id] = ++activityClock;
}

} // namespace halvane
