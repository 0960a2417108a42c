#pragma once

// The deadline race of VZEngine::withDeadline; included by VZEngine.h.

#include "core/async/CancellationToken.h"
#include "core/async/Clock.h"
#include "core/async/ResumeLatch.h"
#include "core/async/Task.h"
#include "engine/network/OnceGate.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>

namespace halvane {

namespace vzengine_detail {

// Shared by the operation's task, the timer's task and the waiting caller. Holds the tasks'
// tokens, not the tasks, so that nothing here keeps a coroutine frame alive in a cycle.
template<typename T>
struct DeadlineRace
{
    OnceGate gate;
    std::shared_ptr<detail::ResumeLatch<std::optional<T>>> latch;
    std::optional<CancellationToken> workToken;
    std::optional<CancellationToken> timerToken;
};

template<typename T>
Task<void> runDeadlineWork(std::shared_ptr<DeadlineRace<T>> race, std::function<Task<T>()> operation)
{
    std::optional<T> value;
    std::exception_ptr error;
    try {
        Task<T> work = operation();
        T finished = co_await work;
        value.emplace(std::move(finished));
    } catch (...) {
        error = std::current_exception();
    }
    if (!race->gate.claim())
        co_return; // the deadline won: the result is dropped
    if (race->timerToken)
        race->timerToken->cancel();
    if (error)
        race->latch->fail(error);
    else
        race->latch->complete(std::move(value));
}

template<typename T>
Task<void> runDeadlineTimer(std::shared_ptr<DeadlineRace<T>> race, Clock *clock, Milliseconds duration)
{
    try {
        co_await clock->sleep(duration);
    } catch (const CancelledError &) {
        // Cancelled because the operation won or the caller gave up: the gate tells which.
    }
    if (!race->gate.claim())
        co_return;
    if (race->workToken)
        race->workToken->cancel();
    race->latch->complete(std::nullopt);
}

template<typename T>
class DeadlineAwaiter : public detail::LatchedAwaiter<std::optional<T>>
{
    using Base = detail::LatchedAwaiter<std::optional<T>>;

public:
    DeadlineAwaiter(Clock *clock, Milliseconds duration, std::function<Task<T>()> operation)
        : m_clock(clock), m_duration(duration), m_operation(std::move(operation))
    {
    }

    template<typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle)
    {
        if (!Base::beginSuspend(handle))
            return false;
        m_race = std::make_shared<DeadlineRace<T>>();
        m_race->latch = Base::latch();
        // The timer first: it always suspends, so its token exists when the work finishes.
        Task<void> timer = runDeadlineTimer<T>(m_race, m_clock, m_duration);
        m_race->timerToken = timer.cancellationToken();
        Task<void> work = runDeadlineWork<T>(m_race, std::move(m_operation));
        if (!work.isDone())
            m_race->workToken = work.cancellationToken();
        return true; // both tasks go on detached; the latch resumes the caller exactly once
    }

    std::optional<T> await_resume()
    {
        // When the caller was cancelled, neither racer is needed any more.
        if (m_race && m_race->gate.claim()) {
            if (m_race->workToken)
                m_race->workToken->cancel();
            if (m_race->timerToken)
                m_race->timerToken->cancel();
        }
        return Base::finishResume();
    }

private:
    Clock *m_clock;
    Milliseconds m_duration;
    std::function<Task<T>()> m_operation;
    std::shared_ptr<DeadlineRace<T>> m_race;
};

} // namespace vzengine_detail

template<typename T>
Task<std::optional<T>> VZEngine::withDeadline(Clock &clock, double seconds,
                                              std::function<Task<T>()> operation)
{
    Q_ASSERT_X(std::isfinite(seconds) && seconds >= 0, "VZEngine::withDeadline",
               "the deadline must be finite and not negative");
    const double bounded = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1.0e9) : 0.0;
    const Milliseconds duration(qint64(std::ceil(bounded * 1000.0)));
    std::optional<T> result =
        co_await vzengine_detail::DeadlineAwaiter<T>(&clock, duration, std::move(operation));
    co_return result;
}

} // namespace halvane
