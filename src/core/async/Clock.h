#pragma once

#include "core/async/ResumeLatch.h"

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

namespace halvane {

using Milliseconds = std::chrono::milliseconds;

// A scheduled callback of a Clock. Destroying it (or cancel()) stops further calls.
class ClockTimer
{
public:
    virtual ~ClockTimer() = default;
    virtual void cancel() = 0;
};

class SleepAwaiter;

// Source of the current time and of timers. Services take a Clock so tests can drive time
// with a ManualClock instead of waiting for real.
class Clock
{
public:
    enum class Repeat { Once, Repeating };

    virtual ~Clock() = default;

    // Wall-clock time in UTC.
    virtual QDateTime now() const = 0;

    // Calls `callback` on the calling thread after `interval` (and then every `interval`
    // when repeating) until the returned timer is destroyed or cancelled.
    [[nodiscard]] virtual std::unique_ptr<ClockTimer>
    schedule(Milliseconds interval, Repeat repeat, std::function<void()> callback) = 0;

    // `co_await clock.sleep(d)`: resumes after d; throws CancelledError at once when the
    // awaiting task is cancelled.
    SleepAwaiter sleep(Milliseconds duration);

    // The process-wide real clock.
    static Clock &system();
};

class SleepAwaiter : public detail::LatchedAwaiter<std::monostate>
{
public:
    SleepAwaiter(Clock &clock, Milliseconds duration) : m_clock(clock), m_duration(duration) {}

    template<typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle)
    {
        if (!beginSuspend(handle))
            return false;
        std::weak_ptr<detail::ResumeLatch<std::monostate>> weak = latch();
        m_timer = m_clock.schedule(std::max(m_duration, Milliseconds(0)), Clock::Repeat::Once,
                                   [weak] {
                                       if (auto latch = weak.lock())
                                           latch->complete({});
                                   });
        return true;
    }

    void await_resume()
    {
        m_timer.reset();
        finishResume();
    }

private:
    Clock &m_clock;
    Milliseconds m_duration;
    std::unique_ptr<ClockTimer> m_timer;
};

inline SleepAwaiter Clock::sleep(Milliseconds duration)
{
    return SleepAwaiter(*this, duration);
}

// Real time: QDateTime::currentDateTimeUtc() and precise Qt timers.
class SystemClock final : public Clock
{
public:
    QDateTime now() const override;
    std::unique_ptr<ClockTimer> schedule(Milliseconds interval, Repeat repeat,
                                         std::function<void()> callback) override;
};

// Time that only moves when a test advances it. Timers due at the same instant fire in the
// order they were created; after each firing the calling thread's posted events run, so
// coroutines woken by the timer get to their next suspension before the next timer fires.
// now(), schedule() and cancelling a timer may be called from any thread; timers fire on the
// thread that advances the clock, and everything else belongs to that thread.
class ManualClock final : public Clock
{
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC));
    ~ManualClock() override;

    QDateTime now() const override;
    std::unique_ptr<ClockTimer> schedule(Milliseconds interval, Repeat repeat,
                                         std::function<void()> callback) override;

    void advance(Milliseconds duration);
    void advanceTo(const QDateTime &time);
    // Moves the time without firing timers (a wall-clock jump).
    void setNow(const QDateTime &time);

    int pendingTimerCount() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace halvane
