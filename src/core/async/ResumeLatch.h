#pragma once

#include "core/async/Task.h"

#include <QPointer>

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace halvane::detail {

// The meeting point of a suspended coroutine and the events that may wake it (the awaited
// event, an error, a time limit, cancellation). The first of them wins; the coroutine is then
// resumed exactly once, through its own thread's event queue. Safe to settle from any thread.
template<typename V>
class ResumeLatch
{
public:
    bool complete(V value)
    {
        std::unique_lock lock(m_mutex);
        if (m_settled)
            return false;
        m_settled = true;
        m_value.emplace(std::move(value));
        lock.unlock();
        wake();
        return true;
    }

    bool fail(std::exception_ptr error)
    {
        std::unique_lock lock(m_mutex);
        if (m_settled)
            return false;
        m_settled = true;
        m_error = std::move(error);
        lock.unlock();
        wake();
        return true;
    }

    bool cancel() { return fail(std::make_exception_ptr(CancelledError())); }

    bool isSettled() const
    {
        std::lock_guard lock(m_mutex);
        return m_settled;
    }

    void arm(std::coroutine_handle<> handle, QObject *resumer)
    {
        m_handle = handle;
        m_resumer = resumer;
    }

    V take()
    {
        std::lock_guard lock(m_mutex);
        if (m_error)
            std::rethrow_exception(m_error);
        return std::move(*m_value);
    }

private:
    void wake()
    {
        if (m_handle)
            postResume(m_resumer.data(), m_handle);
    }

    mutable std::mutex m_mutex;
    bool m_settled = false;
    std::optional<V> m_value;
    std::exception_ptr m_error;
    std::coroutine_handle<> m_handle;
    QPointer<QObject> m_resumer;
};

// Base of awaiters that wait for something outside the coroutine world. A derived awaiter
// calls beginSuspend() first in await_suspend and finishResume() in await_resume; its
// callbacks settle latch().
template<typename V>
class LatchedAwaiter
{
public:
    bool await_ready() const noexcept { return false; }

protected:
    LatchedAwaiter() : m_latch(std::make_shared<ResumeLatch<V>>()) {}

    template<typename Promise>
    bool beginSuspend(std::coroutine_handle<Promise> handle)
    {
        const CancellationToken &token = handle.promise().cancellationToken();
        if (token.isCancelled()) {
            m_latch->cancel();
            return false;
        }
        m_latch->arm(handle, currentResumer());
        std::weak_ptr<ResumeLatch<V>> weak = m_latch;
        m_cancellation = token.onCancel([weak] {
            if (auto latch = weak.lock())
                latch->cancel();
        });
        return true;
    }

    V finishResume()
    {
        m_cancellation.reset();
        return m_latch->take();
    }

    const std::shared_ptr<ResumeLatch<V>> &latch() const { return m_latch; }

private:
    std::shared_ptr<ResumeLatch<V>> m_latch;
    CancellationToken::Registration m_cancellation;
};

} // namespace halvane::detail
