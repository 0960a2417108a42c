#pragma once

#include <algorithm>
#include <memory>
#include <vector>

namespace halvane {

// How many connections of the automation server may wait for an accepted head (pending) and
// how many may be served at once (authorized). Slots are compared by identity. A slot is in at
// most one list. Not thread-safe: the server touches it on its network thread only.
template<typename Slot>
struct MCPConnectionAdmission
{
    using SlotPointer = std::shared_ptr<Slot>;

    int maxPending = 16;
    int maxAuthorized = 16;
    std::vector<SlotPointer> pending;    // oldest first
    std::vector<SlotPointer> authorized;

    // Appends the slot to the pending list; when that list is full, the oldest pending slot
    // is removed first and returned so its connection can be closed.
    SlotPointer admit(SlotPointer slot)
    {
        SlotPointer evicted;
        if (int(pending.size()) >= maxPending && !pending.empty()) {
            evicted = pending.front();
            pending.erase(pending.begin());
        }
        pending.push_back(std::move(slot));
        return evicted;
    }

    // Moves a pending slot to the authorized list; false when it is not pending or when the
    // authorized list is full (the slot then stays pending).
    bool promote(const SlotPointer &slot)
    {
        const auto found = std::find(pending.begin(), pending.end(), slot);
        if (found == pending.end() || int(authorized.size()) >= maxAuthorized)
            return false;
        pending.erase(found);
        authorized.push_back(slot);
        return true;
    }

    void release(const SlotPointer &slot)
    {
        std::erase(pending, slot);
        std::erase(authorized, slot);
    }
};

} // namespace halvane
