#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"

#include <QDateTime>

#include <memory>
#include <optional>
#include <type_traits>

namespace halvane {

namespace detail {

template<typename T>
using TimedValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Nothing when the time ran out first.
template<typename T>
using TimedOutcome = std::optional<TimedValue<T>>;

// How the timer settles the latch: a type of its own, so an error of the work (a TimeoutError
// of its own, say) is never taken for the limit.
struct TimeLimitReached
{
};

// Hands the work's outcome to the latch; a task of its own so that the work can be cancelled
// (through this task) without waiting for it.
template<typename T>
Task<void> relayToLatch(Task<T> work, std::shared_ptr<ResumeLatch<TimedValue<T>>> latch)
{
    std::exception_ptr error;
    std::optional<TimedValue<T>> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await work;
            outcome.emplace();
        } else {
            T value = co_await work;
            outcome.emplace(std::move(value));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        latch->fail(error);
    else
        latch->complete(std::move(*outcome));
}

template<typename T>
class TimeLimitAwaiter : public LatchedAwaiter<TimedValue<T>>
{
    using Base = LatchedAwaiter<TimedValue<T>>;

public:
    TimeLimitAwaiter(Task<T> work, Milliseconds limit, Clock &clock)
        : m_work(std::move(work)), m_limit(limit), m_clock(clock)
    {
    }

    bool await_ready() const { return m_work.isDone(); }

    template<typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle)
    {
        m_suspended = true;
        if (!Base::beginSuspend(handle)) {
            m_work.cancel();
            return false;
        }
        const auto latch = Base::latch();
        std::weak_ptr<ResumeLatch<TimedValue<T>>> weak = latch;
        m_timer = m_clock.schedule(std::max(m_limit, Milliseconds(0)), Clock::Repeat::Once, [weak] {
            if (auto held = weak.lock())
                held->fail(std::make_exception_ptr(TimeLimitReached()));
        });
        m_relay = relayToLatch<T>(std::move(m_work), latch);
        return true;
    }

    TimedOutcome<T> await_resume()
    {
        if (!m_suspended) {
            if constexpr (std::is_void_v<T>) {
                m_work.result();
                return std::monostate();
            } else {
                return m_work.result();
            }
        }
        m_timer.reset();
        // After a timeout or the caller's cancellation the work is no longer wanted; it goes
        // on detached until its next suspension point sees the cancellation.
        if (m_relay.isValid() && !m_relay.isDone())
            m_relay.cancel();
        try {
            return TimedOutcome<T>(Base::finishResume());
        } catch (const TimeLimitReached &) {
            return TimedOutcome<T>();
        }
    }

private:
    Task<T> m_work;
    Milliseconds m_limit;
    Clock &m_clock;
    std::unique_ptr<ClockTimer> m_timer;
    Task<void> m_relay;
    bool m_suspended = false;
};

inline Milliseconds untilDeadline(Clock &clock, const QDateTime &deadline)
{
    return Milliseconds(std::max<qint64>(0, clock.now().msecsTo(deadline)));
}

} // namespace detail

// Gives the work's value, or nothing when `limit` passes first on `clock`. At the limit the
// work is cancelled and not waited for: the caller goes on at once. Cancelling the caller
// cancels the work the same way and ends the wait with CancelledError.
template<typename T>
    requires(!std::is_void_v<T>)
Task<std::optional<T>> completeWithin(Task<T> work, Milliseconds limit, Clock &clock = Clock::system())
{
    std::optional<T> outcome = co_await detail::TimeLimitAwaiter<T>(std::move(work), limit, clock);
    co_return outcome;
}

// As completeWithin(), but the time running out throws TimeoutError(what).
template<typename T>
    requires(!std::is_void_v<T>)
Task<T> withTimeout(Task<T> work, Milliseconds limit, Clock &clock = Clock::system(), QString what = {})
{
    std::optional<T> outcome = co_await detail::TimeLimitAwaiter<T>(std::move(work), limit, clock);
    if (!outcome)
        throw TimeoutError(what);
    co_return std::move(*outcome);
}

inline Task<void> withTimeout(Task<void> work, Milliseconds limit, Clock &clock = Clock::system(),
                              QString what = {})
{
    std::optional<std::monostate> outcome =
        co_await detail::TimeLimitAwaiter<void>(std::move(work), limit, clock);
    if (!outcome)
        throw TimeoutError(what);
}

// The same with an instant on `clock` instead of a duration; a past deadline leaves the work
// no more than one turn of the event loop.
template<typename T>
Task<T> withDeadline(Task<T> work, const QDateTime &deadline, Clock &clock = Clock::system(),
                     QString what = {})
{
    return withTimeout(std::move(work), detail::untilDeadline(clock, deadline), clock,
                       std::move(what));
}

} // namespace halvane
