#pragma once

#include "core/async/Task.h"

#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace halvane {

namespace detail {

template<typename T>
struct WhenAllState
{
    std::vector<CancellationToken> tokens;
    std::vector<std::optional<T>> values;
    std::exception_ptr failure;

    // The first failure wins and ends the others: what they throw because of that is noise.
    void fail(std::exception_ptr error)
    {
        if (failure)
            return;
        failure = std::move(error);
        for (const CancellationToken &token : tokens)
            token.cancel();
    }
};

template<>
struct WhenAllState<void> : WhenAllState<std::monostate>
{
};

// Watches one task of a whenAll. Never throws: it reports to the shared state instead.
template<typename T>
Task<void> watchForWhenAll(Task<T> *task, std::size_t index, std::shared_ptr<WhenAllState<T>> state)
{
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task->shieldedAwaiter();
        } else {
            T value = co_await task->shieldedAwaiter();
            state->values[index].emplace(std::move(value));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        state->fail(error);
}

template<typename T>
Task<void> awaitEveryTask(std::vector<Task<T>> &tasks, std::shared_ptr<WhenAllState<T>> state)
{
    state->tokens.reserve(tasks.size());
    for (const Task<T> &task : tasks)
        state->tokens.push_back(task.cancellationToken());
    if constexpr (!std::is_void_v<T>)
        state->values.resize(tasks.size());

    // The awaiting task's cancellation reaches every task, not just the one awaited first.
    const CancellationToken token = co_await currentCancellationToken();
    CancellationToken::Registration link = token.onCancel([state] {
        for (const CancellationToken &child : state->tokens)
            child.cancel();
    });

    std::vector<Task<void>> watchers;
    watchers.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i)
        watchers.push_back(watchForWhenAll<T>(&tasks[i], i, state));
    // Structured: every task has ended before whenAll does, whatever happened.
    for (Task<void> &watcher : watchers)
        co_await watcher.shieldedAwaiter();
    link.reset();
    if (state->failure)
        std::rethrow_exception(state->failure);
}

} // namespace detail

// Awaits every task and gives their values in the order given. When one fails, the others
// are cancelled and whenAll rethrows that first failure once all have ended; when the
// awaiting task is cancelled, all of them are cancelled and whenAll ends with what that
// brought (normally CancelledError). An empty or moved-from task in the list is a logic error.
template<typename T>
    requires(!std::is_void_v<T>)
Task<std::vector<T>> whenAll(std::vector<Task<T>> tasks)
{
    auto state = std::make_shared<detail::WhenAllState<T>>();
    Task<void> all = detail::awaitEveryTask<T>(tasks, state);
    co_await all;
    std::vector<T> values;
    values.reserve(tasks.size());
    for (std::optional<T> &value : state->values)
        values.push_back(std::move(*value));
    co_return values;
}

inline Task<void> whenAll(std::vector<Task<void>> tasks)
{
    auto state = std::make_shared<detail::WhenAllState<void>>();
    Task<void> all = detail::awaitEveryTask<void>(tasks, state);
    co_await all;
}

} // namespace halvane
