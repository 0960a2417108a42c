#pragma once

#include "core/async/Task.h"

#include <concepts>
#include <type_traits>
#include <utility>

namespace halvane {

template<typename T>
class Shielded;

namespace detail {

template<typename Awaitable>
using AwaitResult = decltype(std::declval<Awaitable &>().await_resume());

// Awaits `awaitable` in a task of its own, whose cancellation token nobody else holds.
template<typename Awaitable>
    requires std::is_void_v<AwaitResult<Awaitable>>
Task<void> awaitInOwnTask(Awaitable awaitable)
{
    co_await std::move(awaitable);
}

template<typename Awaitable>
    requires(!std::is_void_v<AwaitResult<Awaitable>>)
Task<std::decay_t<AwaitResult<Awaitable>>> awaitInOwnTask(Awaitable awaitable)
{
    auto value = co_await std::move(awaitable);
    co_return value;
}

} // namespace detail

// `co_await shielded(task)` waits for the task to end without handing the awaiting task's
// cancellation on: work whose outcome must be recorded (a device the guest took, a file half
// written) runs to its end even when its caller gives up. The caller's own later suspension
// points still see its cancellation.
template<typename T>
class [[nodiscard]] Shielded
{
public:
    explicit Shielded(Task<T> task) : m_task(std::move(task)) {}

    auto operator co_await() && { return m_task.shieldedAwaiter(); }

private:
    Task<T> m_task;
};

template<typename T>
Shielded<T> shielded(Task<T> task)
{
    return Shielded<T>(std::move(task));
}

// The same for any other awaiter (a clock's sleep, a completion): it is awaited in a task of
// its own, so the caller's cancellation does not end it.
template<typename Awaitable>
    requires requires(Awaitable &a) { a.await_resume(); }
auto shielded(Awaitable awaitable)
{
    return shielded(detail::awaitInOwnTask(std::move(awaitable)));
}

} // namespace halvane
