#pragma once

#include <mutex>

namespace halvane {

// The one link between a compaction's caller and its merge on a worker thread: set once by
// the caller's cancellation, polled by the merge. Made fresh for every compaction, so a
// cancelled one never leaks into the next.
class CompactionCancelFlag final
{
public:
    void set()
    {
        std::lock_guard lock(m_lock);
        m_value = true;
    }

    bool isSet() const
    {
        std::lock_guard lock(m_lock);
        return m_value;
    }

private:
    mutable std::mutex m_lock;
    bool m_value = false;
};

} // namespace halvane
