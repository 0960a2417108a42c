#pragma once

#include <QtGlobal>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace halvane {

// Which connections of a file server may stay: at most `maxPending` that have not yet shown
// the token (the oldest makes room for a new one) and `maxAuthorized` that have (an idle one,
// longest idle first, makes room for a newcomer with the token). Used under the registry's lock.
struct WebDAVConnectionAdmission
{
    using ConnectionID = quint64; // unique for the registry's life, never reused

    struct Promotion
    {
        enum class Kind { promoted, refused };
        Kind kind = Kind::refused;
        std::optional<ConnectionID> evicted; // promoted: the idle connection that made room

        bool operator==(const Promotion &) const = default;
    };

    int maxPending = 8;
    int maxAuthorized = 32;
    std::vector<ConnectionID> pending; // oldest first
    std::set<ConnectionID> authorized;
    std::set<ConnectionID> idle; // a subset of authorized
    std::map<ConnectionID, quint64> lastActivity;
    quint64 activityClock = 0;

    // The pending connection evicted to make room, if any.
    std::optional<ConnectionID> admit(ConnectionID id);
    bool promote(ConnectionID id);
    Promotion promoteEvictingIdle(ConnectionID id);
    void release(ConnectionID id);
    void activity(ConnectionID id, bool busy);
};

} // namespace halvane
