/*
 * Keeps count of the power operations under way for each VM, and hands out move-only Entry handles
 * that undo their own count. Each begin method adds one to a per-VM count in one of four hashes,
 * emits changed(id) and returns an Entry bound to this board. Entry::end reaches the board through
 * a weak pointer and calls endEntry, which subtracts one, drops the VM's key when the count
 * reaches zero and emits changed(id) again. Graceful stops also store a deadline, which each new
 * stop overwrites.
 */
#include "services/lifecycle/VMPowerProgress.h"

#include <utility>

namespace halvane {

VMPowerProgress::Entry::Entry(Entry &&other) noexcept
    : m_board(std::exchange(other.m_board, nullptr)), m_id(other.m_id), m_kind(other.m_kind)
{
}

VMPowerProgress::Entry &VMPowerProgress::Entry::operator=(Entry &&other) noexcept
{
    if (this != &other) {
        // Ends the entry this handle already held before taking over the other one, so assigning
        // over a live handle does not leave its count raised forever.
        end();
        m_board = std::exchange(other.m_board, nullptr);
        m_id = other.m_id;
        m_kind = other.m_kind;
    }
    return *this;
}

void VMPowerProgress::Entry::end()
{
    // Clearing m_board before the call makes a second end(), or the destructor after an explicit
    // end(), do nothing; once the board is destroyed the QPointer reads null and nothing is
    // called.
    if (VMPowerProgress *board = std::exchange(m_board, nullptr))
        board->endEntry(m_id, m_kind);
}

VMPowerProgress::VMPowerProgress(QObject *parent) : QObject(parent) {}

VMPowerProgress &VMPowerProgress::shared()
{
    // Created on the first call and never deleted, so handles that end late still find it.
    static VMPowerProgress *const instance = new VMPowerProgress();
    return *instance;
}

VMPowerProgress::Entry VMPowerProgress::beginCounted(QHash<QUuid, int> &counts, const QUuid &id, EntryKind kind)
{
    ++counts[id];
    Q_EMIT changed(id);
    return Entry(this, id, kind);
}

VMPowerProgress::Entry VMPowerProgress::beginSuspend(const QUuid &id)
{
    return beginCounted(m_suspends, id, EntryKind::suspend);
}

VMPowerProgress::Entry VMPowerProgress::holdGracefulStops(const QUuid &id)
{
    return beginCounted(m_holds, id, EntryKind::hold);
}

VMPowerProgress::Entry VMPowerProgress::beginShutdownByItself(const QUuid &id)
{
    return beginCounted(m_shutdownsByItself, id, EntryKind::shutdownByItself);
}

VMPowerProgress::Entry VMPowerProgress::beginGracefulStop(const QUuid &id, const QDateTime &forcedAt)
{
    Stops &stops = m_stops[id];
    ++stops.count;
    // A later stop overwrites the deadline of one still running: a stop forced at T1 followed by
    // one forced at T2 reports T2 until both end, even if the second one ends first.
    stops.forcedAt = forcedAt;
    Q_EMIT changed(id);
    return Entry(this, id, EntryKind::gracefulStop);
}

std::optional<QDateTime> VMPowerProgress::gracefulStopForcedAt(const QUuid &id) const
{
    const auto it = m_stops.constFind(id);
    return it == m_stops.constEnd() ? std::nullopt : std::optional<QDateTime>(it->forcedAt);
}

void VMPowerProgress::endEntry(const QUuid &id, EntryKind kind)
{
    if (kind == EntryKind::gracefulStop) {
        const auto it = m_stops.find(id);
        if (it == m_stops.end())
            return;
        // The deadline stays while any stop for the VM remains; only the last end removes it, so
        // the VM no longer counts as active.
        if (--it->count <= 0)
            m_stops.erase(it);
    } else {
        QHash<QUuid, int> &counts = kind == EntryKind::suspend ? m_suspends
                                    : kind == EntryKind::hold  ? m_holds
                                                               : m_shutdownsByItself;
        const auto it = counts.find(id);
        // An end with no count recorded for the VM returns without emitting changed.
        if (it == counts.end())
            return;
        if (--it.value() <= 0)
            counts.erase(it);
    }
    Q_EMIT changed(id);
}

} // namespace halvane
