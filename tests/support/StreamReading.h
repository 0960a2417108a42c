#pragma once

#include "core/async/AsyncStream.h"
#include "core/async/Task.h"

#include <QList>

#include <optional>

namespace halvane::test {

// Reads a stream to its end and gives every value it carried, in order.
template<typename T>
Task<QList<T>> readToEnd(AsyncStream<T> stream)
{
    QList<T> values;
    while (true) {
        std::optional<T> value = co_await stream.next();
        if (!value)
            break;
        values.append(std::move(*value));
    }
    co_return values;
}

} // namespace halvane::test
