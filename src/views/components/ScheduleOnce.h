#pragma once

#include <QMetaObject>
#include <QObject>

#include <utility>

namespace halvane {

// Runs `work` once from the event loop for any number of calls made before it runs; `pending`
// is the owner's flag for it (false while nothing waits). Views use it to look at a model once
// its announced change is made, and once for a burst of changes. Nothing runs after `owner` is
// gone.
template <typename Work>
void scheduleOnce(QObject *owner, bool &pending, Work work)
{
    if (pending)
        return;
    pending = true;
    QMetaObject::invokeMethod(
        owner,
        [&pending, work = std::move(work)]() mutable {
            pending = false;
            work();
        },
        Qt::QueuedConnection);
}

} // namespace halvane
