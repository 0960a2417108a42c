#pragma once

#include "core/async/ResumeLatch.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QUnhandledException>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

namespace halvane {

namespace detail {

template<typename T>
T futureResult(QFuture<T> &future)
{
    try {
        if constexpr (std::is_void_v<T>) {
            future.waitForFinished();
            if (future.isCanceled())
                throw CancelledError();
        } else {
            // Rethrows what the work threw, which would otherwise look like a cancellation.
            future.waitForFinished();
            if (future.isCanceled() && future.resultCount() == 0)
                throw CancelledError();
            return future.result();
        }
    } catch (const QUnhandledException &unhandled) {
        // Work that threw something other than a QException: hand on the original.
        if (unhandled.exception())
            std::rethrow_exception(unhandled.exception());
        throw;
    }
}

// Awaits a QFuture (work sent to a thread pool); resumes on the awaiting task's thread.
template<typename T>
class FutureAwaiter : public LatchedAwaiter<std::monostate>
{
public:
    explicit FutureAwaiter(QFuture<T> future) : m_future(std::move(future)) {}

    bool await_ready() const { return m_future.isFinished(); }

    template<typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle)
    {
        m_suspending = true;
        if (!beginSuspend(handle))
            return false;
        m_watcher = std::make_unique<QFutureWatcher<T>>();
        std::weak_ptr<ResumeLatch<std::monostate>> weak = latch();
        QObject::connect(m_watcher.get(), &QFutureWatcherBase::finished, m_watcher.get(), [weak] {
            if (auto latch = weak.lock())
                latch->complete({});
        });
        m_watcher->setFuture(m_future);
        return true;
    }

    T await_resume()
    {
        if (m_suspending) {
            m_watcher.reset();
            finishResume();
        }
        return futureResult(m_future);
    }

private:
    QFuture<T> m_future;
    std::unique_ptr<QFutureWatcher<T>> m_watcher;
    bool m_suspending = false;
};

} // namespace detail

// Runs blocking work on the global thread pool. `co_await runInBackground(...)` gives its
// result (or rethrows what it threw) back on the awaiting task's thread.
template<typename Function>
auto runInBackground(Function &&function)
{
    return QtConcurrent::run(std::forward<Function>(function));
}

} // namespace halvane

// Found by argument-dependent lookup: QFuture lives in the global namespace.
template<typename T>
halvane::detail::FutureAwaiter<T> operator co_await(QFuture<T> future)
{
    return halvane::detail::FutureAwaiter<T>(std::move(future));
}
