/*
 * Runs an operation under a time limit. The seconds are checked, clamped and rounded up to whole
 * milliseconds, then the operation's task goes to completeWithin on the given clock, and its
 * optional result is passed on unchanged.
 */
#pragma once

// The body of VZEngine::withDeadline; included by VZEngine.h.

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/async/Timeout.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace halvane {

template<typename T>
Task<std::optional<T>> VZEngine::withDeadline(Clock &clock, double seconds,
                                              std::function<Task<T>()> operation)
{
    Q_ASSERT_X(std::isfinite(seconds) && seconds >= 0, "VZEngine::withDeadline",
               "the deadline must be finite and not negative");
    const double bounded = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1.0e9) : 0.0;
    // Rounds up, so no positive limit becomes zero: 0.0015 s gives 1.5, which becomes 2 ms.
    const Milliseconds duration(qint64(std::ceil(bounded * 1000.0)));
    Task<T> work = operation();
    std::optional<T> result = co_await completeWithin(std::move(work), duration, clock);
    co_return result;
}

} // namespace halvane
