#pragma once

#include "core/async/CancellationToken.h"
#include "core/errors/Error.h"

#include <QPointer>
#include <QtGlobal>

#include <atomic>
#include <coroutine>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

class QObject;

namespace halvane {

template<typename T = void>
class Task;

namespace detail {

// The calling thread's resume target: an object living on that thread, created on first use.
QObject *currentResumer();
// Resumes `handle` later through the event queue of the thread that `resumer` lives on.
// Never resumes inside the caller's stack.
void postResume(QObject *resumer, std::coroutine_handle<> handle);
// Logs an error that no one awaited (cancellations are not logged).
void reportUnobservedException(std::exception_ptr error);
// Identifies the calling thread (QThread::currentThreadId()).
void *currentThreadKey() noexcept;

// Where an awaiting coroutine waits for a task: filled in by the awaiting thread before it is
// published to the task, read once by whichever thread finishes the task.
struct TaskContinuation
{
    std::coroutine_handle<> handle;
    QPointer<QObject> resumer;
    void *thread = nullptr;
};

class TaskPromiseBase
{
public:
    // Tasks start eagerly, so a task works as a slot or as fire-and-forget work.
    std::suspend_never initial_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { m_exception = std::current_exception(); }

    const CancellationToken &cancellationToken() const noexcept { return m_token; }
    bool isDone() const noexcept { return m_done.load(std::memory_order_acquire); }
    std::exception_ptr exception() const noexcept { return m_exception; }
    bool isObserved() const noexcept { return m_observed; }

    // Publishes where the one awaiter waits. False when the task finished meanwhile (the
    // awaiter then goes on at once); a second awaiter is refused.
    bool publishContinuation(TaskContinuation *continuation)
    {
        void *expected = nullptr;
        if (m_continuation.compare_exchange_strong(expected, continuation, std::memory_order_acq_rel))
            return true;
        if (expected == doneMarker())
            return false;
        throw std::logic_error("a task can be awaited only once");
    }

    // Claims the task for one awaiter; throws for the second.
    void claimAwaiter()
    {
        if (m_awaited.exchange(true, std::memory_order_acq_rel))
            throw std::logic_error("a task can be awaited only once");
    }

    // The frame is owned jointly by the Task object, the running coroutine and an awaiter
    // while it waits; whoever lets go last destroys it. Returns true for the last owner.
    void retain() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
    bool release() noexcept { return m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1; }

    struct FinalAwaiter
    {
        bool await_ready() const noexcept { return false; }

        template<typename Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> handle) noexcept
        {
            TaskPromiseBase &promise = handle.promise();
            promise.m_done.store(true, std::memory_order_release);
            void *const waiting =
                promise.m_continuation.exchange(promise.doneMarker(), std::memory_order_acq_rel);
            // Copied before letting go: the frame may be destroyed by another owner after that.
            TaskContinuation continuation;
            if (waiting)
                continuation = *static_cast<TaskContinuation *>(waiting);
            if (promise.release()) {
                // Nobody holds the task any more: it ran detached, so nobody can await it.
                if (promise.m_exception)
                    reportUnobservedException(promise.m_exception);
                handle.destroy();
                return std::noop_coroutine();
            }
            if (!continuation.handle)
                return std::noop_coroutine();
            if (continuation.thread == currentThreadKey())
                return continuation.handle;
            // Finished on another thread: the awaiter goes on on its own thread.
            postResume(continuation.resumer.data(), continuation.handle);
            return std::noop_coroutine();
        }

        void await_resume() const noexcept {}
    };

    FinalAwaiter final_suspend() const noexcept { return {}; }

protected:
    void rethrowIfFailed()
    {
        m_observed = true;
        if (m_consumed)
            throw std::logic_error("a task's result was taken twice");
        m_consumed = true;
        if (m_exception)
            std::rethrow_exception(m_exception);
    }

    // Never a TaskContinuation's address, so it can mark the finished state.
    void *doneMarker() noexcept { return this; }

    CancellationToken m_token;
    std::exception_ptr m_exception;
    // Null, the waiting awaiter's TaskContinuation, or doneMarker() once finished.
    std::atomic<void *> m_continuation{nullptr};
    std::atomic<int> m_refs{2};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_awaited{false};
    bool m_observed = false;
    bool m_consumed = false;
};

template<typename T>
class TaskPromise final : public TaskPromiseBase
{
public:
    Task<T> get_return_object() noexcept;

    template<typename U>
        requires std::is_convertible_v<U &&, T>
    void return_value(U &&value)
    {
        m_value.emplace(std::forward<U>(value));
    }

    T takeResult()
    {
        rethrowIfFailed();
        return std::move(*m_value);
    }

private:
    std::optional<T> m_value;
};

template<>
class TaskPromise<void> final : public TaskPromiseBase
{
public:
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void takeResult() { rethrowIfFailed(); }
};

} // namespace detail

// A coroutine that runs on the event loop of the thread it was started on. It starts at
// once and runs until its first suspension. Awaiting it gives its value or rethrows what it
// threw. Dropping the Task does not stop the coroutine: it goes on detached and frees itself
// when it ends; an awaiter that is waiting for it is still resumed. cancel() makes every
// later suspension point of the coroutine (and of the tasks it awaits) throw CancelledError.
//
// A task has at most one awaiter: awaiting it a second time (while the first waits, or after)
// is refused with std::logic_error, since a second continuation would have nowhere to go.
// The awaiter is always resumed on its own thread: at once when the task finishes on that
// thread, else through that thread's event queue.
template<typename T>
class Task
{
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;
    using ValueType = T;

    Task() = default;
    explicit Task(Handle handle) noexcept : m_handle(handle) {}
    Task(Task &&other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
    Task &operator=(Task &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task() { reset(); }

    bool isValid() const noexcept { return bool(m_handle); }
    bool isDone() const noexcept { return m_handle && m_handle.promise().isDone(); }

    void cancel() const
    {
        if (m_handle)
            m_handle.promise().cancellationToken().cancel();
    }
    CancellationToken cancellationToken() const
    {
        checkValid();
        return m_handle.promise().cancellationToken();
    }

    // Only for a task that is done: its value, or what it threw.
    T result()
    {
        checkValid();
        if (!isDone())
            throw std::logic_error("the task has not finished");
        return m_handle.promise().takeResult();
    }
    std::exception_ptr exception() const noexcept
    {
        return isDone() ? m_handle.promise().exception() : nullptr;
    }

    // Awaits the task once; holds the task's frame until it has resumed the awaiter, so
    // dropping the Task object meanwhile does not lose the awaiter.
    class Awaiter
    {
    public:
        Awaiter(Handle child, bool linkCancellation) noexcept
            : m_child(child), m_linkCancellation(linkCancellation)
        {
            if (m_child)
                m_child.promise().retain();
        }
        Awaiter(Awaiter &&other) noexcept
            : m_child(std::exchange(other.m_child, {})),
              m_linkCancellation(other.m_linkCancellation)
        {
        }
        Awaiter &operator=(Awaiter &&) = delete;
        ~Awaiter()
        {
            if (m_child && m_child.promise().release())
                m_child.destroy();
        }

        bool await_ready()
        {
            if (!m_child) {
                Q_ASSERT_X(false, "Task", "awaiting an empty task");
                throw std::logic_error("awaiting an empty task");
            }
            m_child.promise().claimAwaiter();
            return m_child.promise().isDone();
        }

        template<typename ParentPromise>
        bool await_suspend(std::coroutine_handle<ParentPromise> parent)
        {
            m_continuation.handle = parent;
            m_continuation.resumer = detail::currentResumer();
            m_continuation.thread = detail::currentThreadKey();
            // Cancelling the awaiting task cancels the awaited one; the awaiting task then
            // receives whatever the child ends with.
            if (m_linkCancellation) {
                const CancellationToken child = m_child.promise().cancellationToken();
                m_link = parent.promise().cancellationToken().onCancel([child] { child.cancel(); });
            }
            return m_child.promise().publishContinuation(&m_continuation);
        }

        T await_resume()
        {
            m_link.reset();
            return m_child.promise().takeResult();
        }

    private:
        Handle m_child;
        bool m_linkCancellation;
        detail::TaskContinuation m_continuation;
        CancellationToken::Registration m_link;
    };

    // A task can be awaited once, by one awaiter; a second `co_await` throws std::logic_error.
    // A const task cannot be awaited.
    Awaiter operator co_await() & noexcept { return Awaiter(m_handle, true); }
    Awaiter operator co_await() && noexcept { return Awaiter(m_handle, true); }

    // The awaiter that does not hand the awaiting task's cancellation on; see shielded().
    Awaiter shieldedAwaiter() noexcept { return Awaiter(m_handle, false); }

private:
    void checkValid() const
    {
        if (!m_handle)
            throw std::logic_error("empty task");
    }

    void reset() noexcept
    {
        if (!m_handle)
            return;
        auto &promise = m_handle.promise();
        if (promise.isDone() && promise.exception() && !promise.isObserved())
            detail::reportUnobservedException(promise.exception());
        if (promise.release())
            m_handle.destroy();
        m_handle = {};
    }

    Handle m_handle;
};

namespace detail {

template<typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept
{
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept
{
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

struct CurrentTokenAwaiter
{
    std::optional<CancellationToken> token;
    bool await_ready() const noexcept { return false; }
    template<typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle) noexcept
    {
        token = handle.promise().cancellationToken();
        return false;
    }
    CancellationToken await_resume() { return *token; }
};

struct CheckCancellationAwaiter
{
    bool cancelled = false;
    bool await_ready() const noexcept { return false; }
    template<typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle) noexcept
    {
        cancelled = handle.promise().cancellationToken().isCancelled();
        return false;
    }
    void await_resume() const
    {
        if (cancelled)
            throw CancelledError();
    }
};

struct YieldAwaiter
{
    bool cancelled = false;
    bool await_ready() const noexcept { return false; }
    template<typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle)
    {
        cancelled = handle.promise().cancellationToken().isCancelled();
        if (cancelled)
            return false;
        postResume(currentResumer(), handle);
        return true;
    }
    void await_resume() const
    {
        if (cancelled)
            throw CancelledError();
    }
};

} // namespace detail

// `co_await currentCancellationToken()` gives the running task's token without suspending.
inline detail::CurrentTokenAwaiter currentCancellationToken()
{
    return {};
}

// `co_await checkCancellation()` throws CancelledError when the running task is cancelled.
inline detail::CheckCancellationAwaiter checkCancellation()
{
    return {};
}

// `co_await yieldToEventLoop()` lets pending events run before the task goes on.
inline detail::YieldAwaiter yieldToEventLoop()
{
    return {};
}

} // namespace halvane
