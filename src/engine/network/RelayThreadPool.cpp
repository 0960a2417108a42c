#include "engine/network/RelayThreadPool.h"

#include "engine/network/SocketThread.h"

#include <QObject>

#include <algorithm>
#include <atomic>

namespace halvane {

struct RelayThreadPool::Slot
{
    SocketThread thread;
    bool started = false;
    // Objects placed on the thread and not yet destroyed; lowered on the thread that
    // destroys them.
    std::atomic<int> objects{0};
};

std::shared_ptr<RelayThreadPool> RelayThreadPool::shared()
{
    static std::mutex mutex;
    static std::weak_ptr<RelayThreadPool> current;
    std::lock_guard lock(mutex);
    std::shared_ptr<RelayThreadPool> pool = current.lock();
    if (!pool) {
        pool = std::make_shared<RelayThreadPool>(std::max(1, QThread::idealThreadCount()));
        current = pool;
    }
    return pool;
}

RelayThreadPool::RelayThreadPool(int threadCount)
{
    for (int i = 0; i < std::max(1, threadCount); ++i) {
        auto slot = std::make_unique<Slot>();
        slot->thread.setObjectName(QStringLiteral("com.halvane.port-forward.relay-%1").arg(i + 1));
        m_threads.push_back(std::move(slot));
    }
}

RelayThreadPool::~RelayThreadPool()
{
    for (const std::unique_ptr<Slot> &slot : m_threads) {
        slot->thread.quit();
        slot->thread.wait();
    }
}

int RelayThreadPool::startedCount() const
{
    std::lock_guard lock(m_mutex);
    return int(std::count_if(m_threads.cbegin(), m_threads.cend(),
                             [](const std::unique_ptr<Slot> &slot) { return slot->started; }));
}

void RelayThreadPool::place(QObject *object)
{
    Slot *chosen = nullptr;
    {
        std::lock_guard lock(m_mutex);
        // The least busy started thread; a thread not started yet instead when every started
        // one is busy.
        for (const std::unique_ptr<Slot> &slot : m_threads) {
            if (!slot->started)
                continue;
            if (!chosen || slot->objects.load() < chosen->objects.load())
                chosen = slot.get();
        }
        if (!chosen || chosen->objects.load() > 0) {
            const auto idle = std::find_if(m_threads.cbegin(), m_threads.cend(),
                                           [](const std::unique_ptr<Slot> &slot) { return !slot->started; });
            if (idle != m_threads.cend()) {
                chosen = idle->get();
                chosen->started = true;
                chosen->thread.start();
            }
        }
        ++chosen->objects;
    }
    // Runs on the thread that destroys the object; the pool outlives its objects.
    QObject::connect(object, &QObject::destroyed, [chosen] { --chosen->objects; });
    object->moveToThread(&chosen->thread);
}

} // namespace halvane
