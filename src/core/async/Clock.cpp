/*
 * Provides a real clock and a test clock behind one interface. SystemClock answers with the
 * current UTC time and wraps a precise QTimer in QtClockTimer. ManualClock keeps time as
 * milliseconds since the epoch in a shared State, with timers in a map keyed by creation sequence;
 * each ManualClockTimer holds a weak pointer to that State plus its sequence so it can remove its
 * own entry. advanceTo repeatedly takes the earliest due timer up to the target, sets the time to
 * its due moment, runs it unlocked and drains posted events, then sets the time to the target.
 */
#include "core/async/Clock.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <map>
#include <mutex>

namespace halvane {

namespace {

class QtClockTimer final : public ClockTimer
{
public:
    QtClockTimer(Milliseconds interval, Clock::Repeat repeat, std::function<void()> callback)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setSingleShot(repeat == Clock::Repeat::Once);
        m_timer.setInterval(interval);
        // The QTimer is its own context object, so the connection goes away with QtClockTimer and
        // no call follows its destruction.
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, std::move(callback));
        m_timer.start();
    }

    void cancel() override { m_timer.stop(); }

private:
    QTimer m_timer;
};

} // namespace

Clock &Clock::system()
{
    // Function-local static: built on first use, one per process.
    static SystemClock clock;
    return clock;
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTimeUtc();
}

std::unique_ptr<ClockTimer> SystemClock::schedule(Milliseconds interval, Repeat repeat,
                                                  std::function<void()> callback)
{
    return std::make_unique<QtClockTimer>(interval, repeat, std::move(callback));
}

struct ManualClock::State
{
    struct Entry
    {
        qint64 due = 0; // milliseconds since the epoch
        qint64 interval = 0;
        bool repeating = false;
        std::function<void()> callback;
    };

    // Atomic: now() may be asked from other threads (address callbacks of port forwarders)
    // while a test advances the clock.
    std::atomic<qint64> now{0};
    // Guards the timers: socket threads (file-server connections) schedule and cancel their
    // idle timers while a test advances the clock on its own thread. Callbacks run unlocked.
    mutable std::mutex lock;
    // Keyed by creation sequence: among timers due at the same time the oldest fires first.
    std::map<quint64, Entry> timers;
    quint64 nextSequence = 1;

    // The strict < keeps the first sequence among equal due times, since the map iterates in
    // ascending sequence. Example: seq 3 due 100, seq 5 due 100, seq 7 due 50, limit 100 gives 7;
    // once 7 is gone, 3.
    std::optional<quint64> nextDue(qint64 limit) const
    {
        std::optional<quint64> best;
        qint64 bestDue = 0;
        for (const auto &[sequence, entry] : timers) {
            if (entry.due <= limit && (!best || entry.due < bestDue)) {
                best = sequence;
                bestDue = entry.due;
            }
        }
        return best;
    }
};

namespace {

class ManualClockTimer final : public ClockTimer
{
public:
    ManualClockTimer(std::weak_ptr<ManualClock::State> state, quint64 sequence)
        : m_state(std::move(state)), m_sequence(sequence)
    {
    }
    ~ManualClockTimer() override { cancel(); }

    void cancel() override
    {
        if (auto state = m_state.lock()) {
            std::map<quint64, ManualClock::State::Entry>::node_type node;
            {
                std::lock_guard lock(state->lock);
                // Gives an empty node when the entry is already gone (a fired one-shot or an
                // earlier cancel).
                node = state->timers.extract(m_sequence);
            }
            // The callback may own objects whose destructors touch the clock.
            node = {};
        }
        // Later cancel calls, including the destructor's, then do nothing.
        m_state.reset();
    }

private:
    std::weak_ptr<ManualClock::State> m_state;
    quint64 m_sequence;
};

void drainPostedEvents()
{
    if (QCoreApplication::instance())
        QCoreApplication::sendPostedEvents();
}

} // namespace

ManualClock::ManualClock(QDateTime start) : m_state(std::make_shared<State>())
{
    m_state->now = start.toMSecsSinceEpoch();
}

ManualClock::~ManualClock() = default;

QDateTime ManualClock::now() const
{
    return QDateTime::fromMSecsSinceEpoch(m_state->now.load(), Qt::UTC);
}

std::unique_ptr<ClockTimer> ManualClock::schedule(Milliseconds interval, Repeat repeat,
                                                  std::function<void()> callback)
{
    // A negative interval counts as zero: due at the current time, it fires on the next advance,
    // even advance(0).
    const qint64 ms = std::max<qint64>(interval.count(), 0);
    std::lock_guard lock(m_state->lock);
    const quint64 sequence = m_state->nextSequence++;
    m_state->timers.emplace(sequence, State::Entry{m_state->now.load() + ms,
                                                   // A zero period would fire forever.
                                                   std::max<qint64>(ms, 1),
                                                   repeat == Repeat::Repeating,
                                                   std::move(callback)});
    return std::make_unique<ManualClockTimer>(m_state, sequence);
}

void ManualClock::advance(Milliseconds duration)
{
    // Negative durations become zero, so advance never moves time back.
    advanceTo(now().addMSecs(std::max<qint64>(duration.count(), 0)));
}

void ManualClock::advanceTo(const QDateTime &time)
{
    // Keep the state alive even if a callback destroys the clock.
    const std::shared_ptr<State> state = m_state;
    // The target is never earlier than now, so moving to the past only fires timers already
    // overdue.
    const qint64 target = std::max(time.toMSecsSinceEpoch(), state->now.load());
    drainPostedEvents();
    while (true) {
        std::function<void()> callback;
        {
            std::lock_guard lock(state->lock);
            const std::optional<quint64> sequence = state->nextDue(target);
            if (!sequence)
                break;
            auto it = state->timers.find(*sequence);
            // max keeps time from going back when setNow has moved past an overdue timer.
            state->now = std::max(state->now.load(), it->second.due);
            if (it->second.repeating) {
                // One interval per firing: interval 10, due 100, target 135 fires at 100, 110, 120
                // and 130, then stops at due 140. The callback is copied, so the entry keeps its
                // own.
                it->second.due += it->second.interval;
                callback = it->second.callback;
            } else {
                callback = std::move(it->second.callback);
                // Removed before running, so cancelling this timer from its own callback finds
                // nothing.
                state->timers.erase(it);
            }
        }
        // Unlocked, so the callback may schedule or cancel timers; new ones due by the target fire
        // in this same loop.
        callback();
        drainPostedEvents();
    }
    state->now = target;
    drainPostedEvents();
}

void ManualClock::setNow(const QDateTime &time)
{
    // Due times stay as they are: moving back delays every timer, and moving forward leaves
    // overdue ones for the next advance.
    m_state->now = time.toMSecsSinceEpoch();
}

int ManualClock::pendingTimerCount() const
{
    std::lock_guard lock(m_state->lock);
    return int(m_state->timers.size());
}

} // namespace halvane
