#pragma once

#include <QtGlobal>

#include <mutex>
#include <optional>

namespace halvane {

// Carries frames from a transport's thread to the GUI thread without a backlog: only the
// newest frame waits, and at most one delivery is outstanding. The producer calls store() and
// schedules one delivery when it answers true; the delivery calls take() first and then works
// on what it got. Because take() clears the delivery flag before the frame is published, a
// frame stored while the GUI thread is still publishing the previous one schedules a new
// delivery, so nothing is ever left waiting with no delivery on its way.
template<typename Frame>
class LatestFrameSlot final
{
public:
    // Any thread. True when the caller must now schedule exactly one delivery.
    bool store(Frame frame)
    {
        std::optional<Frame> replaced;
        bool mustSchedule = false;
        {
            std::lock_guard lock(m_lock);
            replaced = std::exchange(m_pending, std::move(frame));
            mustSchedule = !m_isDeliveryScheduled;
            m_isDeliveryScheduled = true;
        }
        // The replaced frame is released here, outside the lock.
        return mustSchedule;
    }

    // The delivery's first step: the newest frame, if any.
    std::optional<Frame> take()
    {
        std::lock_guard lock(m_lock);
        m_isDeliveryScheduled = false;
        return std::exchange(m_pending, std::nullopt);
    }

    bool isDeliveryScheduled() const
    {
        std::lock_guard lock(m_lock);
        return m_isDeliveryScheduled;
    }

private:
    mutable std::mutex m_lock;
    std::optional<Frame> m_pending;
    bool m_isDeliveryScheduled = false;
};

} // namespace halvane
