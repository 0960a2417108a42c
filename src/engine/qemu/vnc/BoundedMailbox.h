#pragma once

#include <QList>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace halvane {

// Carries messages from a reader thread to the GUI thread in arrival order, bounded by a
// message count and a total cost; beyond either cap new messages are dropped. Delivery follows
// the same protocol as LatestFrameSlot: post() tells the producer when to schedule the one
// outstanding delivery, and drain() clears that flag before the messages are handled.
template<typename Message>
class BoundedMailbox final
{
public:
    enum class PostResult {
        dropped,          // not queued: a cap would be exceeded; nothing to schedule
        queued,           // queued or coalesced; a delivery is already on its way
        scheduleDelivery, // queued or coalesced; the caller must schedule one delivery
    };

    BoundedMailbox(qsizetype maximumCount, qint64 maximumBytes)
        : m_maximumCount(maximumCount), m_maximumBytes(maximumBytes)
    {
    }

    // Any thread. A message for which `isDuplicate` holds against a waiting one is coalesced
    // (not added) before the caps are looked at, so a duplicate is never reported as dropped.
    // `isDuplicate` runs under the lock and must not call back into the mailbox.
    PostResult post(Message message, qint64 cost,
                    const std::function<bool(const Message &waiting)> &isDuplicate = {})
    {
        std::lock_guard lock(m_lock);
        bool coalesced = false;
        if (isDuplicate) {
            for (const Entry &entry : m_pending) {
                if (isDuplicate(entry.first)) {
                    coalesced = true;
                    break;
                }
            }
        }
        if (!coalesced) {
            if (qsizetype(m_pending.size()) >= m_maximumCount || cost < 0
                || cost > m_maximumBytes - m_pendingBytes)
                return PostResult::dropped;
            m_pending.emplace_back(std::move(message), cost);
            m_pendingBytes += cost;
        }
        if (m_isDeliveryScheduled)
            return PostResult::queued;
        m_isDeliveryScheduled = true;
        return PostResult::scheduleDelivery;
    }

    // The delivery's first step: every waiting message, oldest first.
    QList<Message> drain()
    {
        QList<Message> messages;
        std::lock_guard lock(m_lock);
        m_isDeliveryScheduled = false;
        messages.reserve(qsizetype(m_pending.size()));
        for (Entry &entry : m_pending)
            messages.append(std::move(entry.first));
        m_pending.clear();
        m_pendingBytes = 0;
        return messages;
    }

    qsizetype pendingCount() const
    {
        std::lock_guard lock(m_lock);
        return qsizetype(m_pending.size());
    }
    qint64 pendingBytes() const
    {
        std::lock_guard lock(m_lock);
        return m_pendingBytes;
    }

private:
    using Entry = std::pair<Message, qint64>;

    const qsizetype m_maximumCount;
    const qint64 m_maximumBytes;
    mutable std::mutex m_lock;
    std::vector<Entry> m_pending;
    qint64 m_pendingBytes = 0;
    bool m_isDeliveryScheduled = false;
};

} // namespace halvane
