#pragma once

#include <mutex>

namespace halvane {

// Lets only the first of several racing completions go on (a timer and the work it bounds,
// say), from any threads.
class OnceGate final
{
public:
    // True for the first caller only.
    bool claim()
    {
        std::lock_guard lock(m_lock);
        if (m_claimed)
            return false;
        m_claimed = true;
        return true;
    }

    bool isClaimed() const
    {
        std::lock_guard lock(m_lock);
        return m_claimed;
    }

private:
    mutable std::mutex m_lock;
    bool m_claimed = false;
};

} // namespace halvane
