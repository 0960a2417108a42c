#pragma once

#include "core/async/ResumeLatch.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace halvane {

// A result that something settles once, later, and any number of tasks await. Settling may
// happen on any thread; each awaiter is resumed on its own thread. A cancelled awaiter stops
// waiting (CancelledError) while the work behind the completion goes on. Copies share one
// completion; the value is copied to every awaiter.
template<typename T>
class Completion
{
    struct State
    {
        std::mutex mutex;
        bool settled = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::weak_ptr<detail::ResumeLatch<std::monostate>>> waiters;
    };

public:
    Completion() : m_state(std::make_shared<State>()) {}

    bool isSettled() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->settled;
    }

    // The first of resolve() and reject() wins; later calls do nothing.
    void resolve(T value) const
    {
        settle([&](State &state) { state.value.emplace(std::move(value)); });
    }

    void reject(std::exception_ptr error) const
    {
        settle([&](State &state) { state.error = std::move(error); });
    }

    template<typename E>
    void reject(const E &error) const
    {
        reject(std::make_exception_ptr(error));
    }

    class Awaiter : public detail::LatchedAwaiter<std::monostate>
    {
    public:
        explicit Awaiter(std::shared_ptr<State> state) : m_state(std::move(state)) {}

        bool await_ready() const
        {
            std::lock_guard lock(m_state->mutex);
            return m_state->settled;
        }

        template<typename Promise>
        bool await_suspend(std::coroutine_handle<Promise> handle)
        {
            m_suspended = true;
            if (!beginSuspend(handle))
                return false;
            std::lock_guard lock(m_state->mutex);
            if (m_state->settled)
                latch()->complete({}); // settled between await_ready and now
            else
                m_state->waiters.push_back(latch());
            return true;
        }

        T await_resume()
        {
            if (m_suspended)
                finishResume(); // throws CancelledError for a cancelled awaiter
            std::lock_guard lock(m_state->mutex);
            if (m_state->error)
                std::rethrow_exception(m_state->error);
            return *m_state->value;
        }

    private:
        std::shared_ptr<State> m_state;
        bool m_suspended = false;
    };

    Awaiter operator co_await() const { return Awaiter(m_state); }

private:
    template<typename Store>
    void settle(Store store) const
    {
        std::vector<std::weak_ptr<detail::ResumeLatch<std::monostate>>> waiters;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->settled)
                return;
            m_state->settled = true;
            store(*m_state);
            waiters.swap(m_state->waiters);
        }
        for (const auto &weak : waiters) {
            if (auto latch = weak.lock())
                latch->complete({});
        }
    }

    std::shared_ptr<State> m_state;
};

} // namespace halvane
