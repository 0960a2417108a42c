#pragma once

#include "core/async/ResumeLatch.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace halvane {

namespace detail {

template<typename T>
struct StreamState
{
    std::mutex mutex;
    std::deque<T> buffer;
    bool finished = false;
    bool terminated = false; // the consumer is gone
    std::shared_ptr<ResumeLatch<std::monostate>> waiter;
    std::function<void()> onTermination;

    // Wakes a waiting consumer; call with the lock released.
    static void wake(std::shared_ptr<ResumeLatch<std::monostate>> waiter)
    {
        if (waiter)
            waiter->complete({});
    }
};

} // namespace detail

// One consumer's stream of values with an unbounded buffer. The producer side is the
// Continuation; `co_await stream.next()` gives the next value, or nothing once the stream
// has finished and its buffer is empty.
template<typename T>
class AsyncStream
{
    using State = detail::StreamState<T>;

public:
    // The producer side. Copies share the stream; when the last copy goes (a producer that
    // ended without finish(), say by an error), the stream finishes, so no consumer waits for
    // a value that can never come.
    class Continuation
    {
    public:
        Continuation() = default;

        // False when the consumer has gone (the value is dropped) or the stream has finished.
        bool yield(T value) const
        {
            std::shared_ptr<detail::ResumeLatch<std::monostate>> waiter;
            {
                std::lock_guard lock(m_state->mutex);
                if (m_state->finished || m_state->terminated)
                    return false;
                m_state->buffer.push_back(std::move(value));
                waiter = std::move(m_state->waiter);
            }
            State::wake(std::move(waiter));
            return true;
        }

        void finish() const { finishStream(*m_state); }

        bool isTerminated() const
        {
            std::lock_guard lock(m_state->mutex);
            return m_state->terminated;
        }

        // Runs once, on the consumer's thread, when the consumer drops the stream; at once, on
        // the calling thread, when the consumer has already gone.
        void setOnTermination(std::function<void()> callback) const
        {
            {
                std::lock_guard lock(m_state->mutex);
                if (!m_state->terminated) {
                    m_state->onTermination = std::move(callback);
                    return;
                }
            }
            if (callback)
                callback();
        }

    private:
        friend class AsyncStream;

        // Shared by every copy of one producer; ends the stream when the last copy goes.
        struct Lease
        {
            explicit Lease(std::shared_ptr<State> held) : state(std::move(held)) {}
            Lease(const Lease &) = delete;
            Lease &operator=(const Lease &) = delete;
            ~Lease() { finishStream(*state); }
            std::shared_ptr<State> state;
        };

        explicit Continuation(std::shared_ptr<State> state)
            : m_state(state), m_lease(std::make_shared<Lease>(std::move(state)))
        {
        }

        static void finishStream(State &state)
        {
            std::shared_ptr<detail::ResumeLatch<std::monostate>> waiter;
            {
                std::lock_guard lock(state.mutex);
                if (state.finished)
                    return;
                state.finished = true;
                waiter = std::move(state.waiter);
            }
            State::wake(std::move(waiter));
        }

        std::shared_ptr<State> m_state;
        std::shared_ptr<Lease> m_lease;
    };

    class NextAwaiter : public detail::LatchedAwaiter<std::monostate>
    {
    public:
        explicit NextAwaiter(std::shared_ptr<State> state) : m_state(std::move(state)) {}

        bool await_ready() const
        {
            std::lock_guard lock(m_state->mutex);
            return !m_state->buffer.empty() || m_state->finished;
        }

        template<typename Promise>
        bool await_suspend(std::coroutine_handle<Promise> handle)
        {
            m_suspending = true;
            if (!beginSuspend(handle))
                return false;
            std::lock_guard lock(m_state->mutex);
            if (!m_state->buffer.empty() || m_state->finished) {
                latch()->complete({});
                return true;
            }
            m_state->waiter = latch();
            return true;
        }

        std::optional<T> await_resume()
        {
            if (m_suspending) {
                {
                    std::lock_guard lock(m_state->mutex);
                    if (m_state->waiter == latch())
                        m_state->waiter.reset();
                }
                finishResume();
            }
            std::lock_guard lock(m_state->mutex);
            if (m_state->buffer.empty())
                return std::nullopt;
            std::optional<T> value(std::move(m_state->buffer.front()));
            m_state->buffer.pop_front();
            return value;
        }

    private:
        std::shared_ptr<State> m_state;
        bool m_suspending = false;
    };

    static std::pair<AsyncStream, Continuation> make()
    {
        auto state = std::make_shared<State>();
        return {AsyncStream(state), Continuation(state)};
    }

    AsyncStream() = default;
    AsyncStream(AsyncStream &&other) noexcept = default;
    AsyncStream &operator=(AsyncStream &&other) noexcept
    {
        if (this != &other) {
            terminate();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    AsyncStream(const AsyncStream &) = delete;
    AsyncStream &operator=(const AsyncStream &) = delete;
    ~AsyncStream() { terminate(); }

    bool isValid() const { return bool(m_state); }

    // One awaiter at a time per stream.
    NextAwaiter next() const { return NextAwaiter(m_state); }

    // Values that arrived and have not been taken yet (for tests and diagnostics).
    std::size_t bufferedCount() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->buffer.size();
    }

private:
    explicit AsyncStream(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    void terminate()
    {
        if (!m_state)
            return;
        std::function<void()> callback;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->terminated = true;
            m_state->buffer.clear();
            callback = std::move(m_state->onTermination);
        }
        m_state.reset();
        if (callback)
            callback();
    }

    std::shared_ptr<State> m_state;
};

// Fans one sequence of values out to any number of subscribers, each with its own stream.
// A subscriber first receives the current value (when there is one), then every later value
// in order; finish() ends every stream, and a subscriber that comes after that gets the last
// value and then the end. Destroying the broadcaster ends every stream as finish() does.
template<typename T>
class StreamBroadcaster
{
public:
    AsyncStream<T> subscribe()
    {
        auto [stream, continuation] = AsyncStream<T>::make();
        if (m_current)
            continuation.yield(*m_current);
        if (m_finished)
            continuation.finish();
        else
            m_subscribers.push_back(continuation);
        return std::move(stream);
    }

    void send(T value)
    {
        if (m_finished)
            return;
        m_current = value;
        std::erase_if(m_subscribers, [&](const auto &continuation) {
            return !continuation.yield(value);
        });
    }

    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        for (const auto &continuation : m_subscribers)
            continuation.finish();
        m_subscribers.clear();
    }

    const std::optional<T> &current() const { return m_current; }
    bool isFinished() const { return m_finished; }
    std::size_t subscriberCount()
    {
        std::erase_if(m_subscribers, [](const auto &c) { return c.isTerminated(); });
        return m_subscribers.size();
    }

private:
    std::optional<T> m_current;
    std::vector<typename AsyncStream<T>::Continuation> m_subscribers;
    bool m_finished = false;
};

} // namespace halvane
