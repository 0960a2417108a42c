#pragma once

#include "core/async/ResumeLatch.h"

#include <memory>
#include <optional>
#include <vector>

namespace halvane::vzdetail {

// The completion of one machine operation: settled once by the machine (on its thread), and
// awaited by the caller. A cancelled caller stops waiting; the operation itself goes on, as
// the framework's operations do. Copies share one completion.
template<typename T>
class Pending
{
    struct State
    {
        bool settled = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::weak_ptr<detail::ResumeLatch<std::monostate>>> waiters;

        void wakeAll()
        {
            for (const auto &weak : waiters) {
                if (auto latch = weak.lock())
                    latch->complete({});
            }
            waiters.clear();
        }
    };

public:
    Pending() : m_state(std::make_shared<State>()) {}

    bool isSettled() const { return m_state->settled; }

    void resolve(T value) const
    {
        if (m_state->settled)
            return;
        m_state->settled = true;
        m_state->value.emplace(std::move(value));
        m_state->wakeAll();
    }

    void reject(std::exception_ptr error) const
    {
        if (m_state->settled)
            return;
        m_state->settled = true;
        m_state->error = std::move(error);
        m_state->wakeAll();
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

        bool await_ready() const noexcept { return m_state->settled; }

        template<typename Promise>
        bool await_suspend(std::coroutine_handle<Promise> handle)
        {
            m_suspended = true;
            if (!beginSuspend(handle))
                return false;
            m_state->waiters.push_back(latch());
            return true;
        }

        // Copies the value: several callers may await one completion.
        T await_resume()
        {
            if (m_suspended)
                finishResume(); // throws CancelledError for a cancelled caller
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
    std::shared_ptr<State> m_state;
};

} // namespace halvane::vzdetail
