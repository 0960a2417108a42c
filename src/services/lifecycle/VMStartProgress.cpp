/*
 * Keeps a shared, per-VM count of starts in progress and emits changed(id) whenever a count moves.
 * begin() raises the count and returns an Entry; that Entry's end(), or a move-assignment over it,
 * lowers the count once, because a moved-from Entry holds no board. awaitSettled() waits until the
 * VM's count is gone or the deadline passes.
 */
#include "services/lifecycle/VMStartProgress.h"

#include "core/async/Signal.h"
#include "core/errors/Error.h"

#include <utility>

namespace halvane {

// Nulling the source's board means only this Entry can still end the count.
VMStartProgress::Entry::Entry(Entry &&other) noexcept : m_board(std::exchange(other.m_board, nullptr)), m_id(other.m_id)
{
}

VMStartProgress::Entry &VMStartProgress::Entry::operator=(Entry &&other) noexcept
{
    if (this != &other) {
        // The entry this one held is ended before it takes over another, so its count is not
        // leaked.
        end();
        m_board = std::exchange(other.m_board, nullptr);
        m_id = other.m_id;
    }
    return *this;
}

void VMStartProgress::Entry::end()
{
    if (VMStartProgress *board = std::exchange(m_board, nullptr))
        board->endEntry(m_id);
}

VMStartProgress::VMStartProgress(QObject *parent) : QObject(parent) {}

VMStartProgress &VMStartProgress::shared()
{
    static VMStartProgress *const instance = new VMStartProgress();
    return *instance;
}

VMStartProgress::Entry VMStartProgress::begin(const QUuid &id)
{
    // Starts nest: two begin() calls for one id need two ends before the id leaves the table.
    ++m_starts[id];
    Q_EMIT changed(id);
    return Entry(this, id);
}

void VMStartProgress::endEntry(const QUuid &id)
{
    const auto it = m_starts.find(id);
    // An id with no count is ignored, so a stray end never drives a count below zero.
    if (it == m_starts.end())
        return;
    if (--it.value() <= 0)
        m_starts.erase(it);
    Q_EMIT changed(id);
}

Task<bool> VMStartProgress::awaitSettled(QUuid id, QDateTime deadline, Clock &clock)
{
    QPointer<VMStartProgress> self(this);
    for (;;) {
        if (!self)
            throw CancelledError();
        if (!self->isStarting(id))
            co_return true;
        // For example, a deadline 500 ms away lets the next wait last at most 500 ms; at or past
        // the deadline it answers false.
        const qint64 left = clock.now().msecsTo(deadline);
        if (left <= 0)
            co_return false;
        // Any change of any VM wakes the wait, and so does the deadline: either way the loop
        // looks again at this VM.
        try {
            const QUuid changedID =
                co_await waitForSignal(self.data(), &VMStartProgress::changed, Milliseconds(left), clock);
            Q_UNUSED(changedID);
        } catch (const TimeoutError &) {
        }
    }
}

} // namespace halvane
