#include "services/lifecycle/VMPowerProgress.h"

#include <utility>

namespace halvane {

VMPowerProgress::Entry::Entry(Entry &&other) noexcept
    : m_board(std::exchange(other.m_board, nullptr)), m_id(other.m_id), m_suspend(other.m_suspend)
{
}

VMPowerProgress::Entry &VMPowerProgress::Entry::operator=(Entry &&other) noexcept
{
    if (this != &other) {
        end();
        m_board = std::exchange(other.m_board, nullptr);
        m_id = other.m_id;
        m_suspend = other.m_suspend;
    }
    return *this;
}

void VMPowerProgress::Entry::end()
{
    if (VMPowerProgress *board = std::exchange(m_board, nullptr))
        board->endEntry(m_id, m_suspend);
}

VMPowerProgress::VMPowerProgress(QObject *parent) : QObject(parent) {}

VMPowerProgress &VMPowerProgress::shared()
{
    static VMPowerProgress *const instance = new VMPowerProgress();
    return *instance;
}

VMPowerProgress::Entry VMPowerProgress::beginSuspend(const QUuid &id)
{
    ++m_suspends[id];
    Q_EMIT changed(id);
    return Entry(this, id, true);
}

VMPowerProgress::Entry VMPowerProgress::beginGracefulStop(const QUuid &id, const QDateTime &forcedAt)
{
    Stops &stops = m_stops[id];
    ++stops.count;
    stops.forcedAt = forcedAt;
    Q_EMIT changed(id);
    return Entry(this, id, false);
}

std::optional<QDateTime> VMPowerProgress::gracefulStopForcedAt(const QUuid &id) const
{
    const auto it = m_stops.constFind(id);
    return it == m_stops.constEnd() ? std::nullopt : std::optional<QDateTime>(it->forcedAt);
}

void VMPowerProgress::endEntry(const QUuid &id, bool suspend)
{
    if (suspend) {
        const auto it = m_suspends.find(id);
        if (it == m_suspends.end())
            return;
        if (--it.value() <= 0)
            m_suspends.erase(it);
    } else {
        const auto it = m_stops.find(id);
        if (it == m_stops.end())
            return;
        if (--it->count <= 0)
            m_stops.erase(it);
    }
    Q_EMIT changed(id);
}

} // namespace halvane
