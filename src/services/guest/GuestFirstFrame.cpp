/*
 * Connects a guest display transport and waits for its first frame, turning a disconnect or a
 * time-out into a thrown error. The transport's callbacks, which may run on another thread, write
 * into a shared FrameOutcome that accepts only the first result and posts a queued signal to a
 * notifier living on the waiting thread. The coroutine awaits that signal once connect has
 * finished.
 */
#include "services/guest/GuestFirstFrame.h"

#include "core/async/Signal.h"
#include "engine/qemu/vnc/RFBConnection.h"

#include <QObject>

#include <mutex>
#include <optional>

namespace halvane {

namespace {

// Lives on the waiting thread; the transport's callbacks wake it through its event queue.
class FrameNotifier final : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    void settled();
};

// Shared with the transport's callbacks, which may outlive the wait.
struct FrameOutcome
{
    std::mutex mutex;
    bool isSettled = false;
    std::optional<GuestDisplayImage> image;
    std::exception_ptr error;
    FrameNotifier *notifier = nullptr; // cleared under the mutex before it is destroyed

    // The first call wins; later frames, a disconnect after a frame, or the time-out settling all
    // return here without changing the outcome.
    void settle(std::optional<GuestDisplayImage> frame, std::exception_ptr failure)
    {
        const std::lock_guard lock(mutex);
        if (isSettled)
            return;
        isSettled = true;
        image = std::move(frame);
        error = failure;
        if (notifier)
            QMetaObject::invokeMethod(notifier, &FrameNotifier::settled, Qt::QueuedConnection);
    }
};

class NotifierRelease
{
public:
    NotifierRelease(std::shared_ptr<FrameOutcome> outcome, FrameNotifier *notifier) : m_outcome(std::move(outcome))
    {
        const std::lock_guard lock(m_outcome->mutex);
        m_outcome->notifier = notifier;
    }
    ~NotifierRelease()
    {
        const std::lock_guard lock(m_outcome->mutex);
        m_outcome->notifier = nullptr;
    }
    NotifierRelease(const NotifierRelease &) = delete;
    NotifierRelease &operator=(const NotifierRelease &) = delete;

private:
    std::shared_ptr<FrameOutcome> m_outcome;
};

} // namespace

Task<GuestDisplayImage> connectForFirstFrame(std::shared_ptr<GuestDisplayTransport> transport,
                                             std::function<Task<void>()> connect, Milliseconds timeout,
                                             Clock *clock)
{
    const auto outcome = std::make_shared<FrameOutcome>();
    const auto notifier = std::make_unique<FrameNotifier>();
    // Publishes the notifier under the mutex. Since release is declared after notifier, its
    // destructor clears the pointer before the notifier is deleted, so a late callback never posts
    // to a destroyed object.
    const NotifierRelease release(outcome, notifier.get());
    // Named locals, not temporaries: GCC 12 can miscompile a capturing lambda made inside a
    // coroutine's expression.
    const GuestDisplayTransport::FrameCallback onFrame = [outcome](const GuestDisplayImage &image) {
        outcome->settle(image, nullptr);
    };
    const GuestDisplayTransport::DisconnectCallback onDisconnect = [outcome](std::exception_ptr error) {
        // A disconnect with no error still counts as a failure, so every settle without a frame
        // carries an error.
        if (!error)
            error = std::make_exception_ptr(RFBConnectionError::connectionClosed());
        outcome->settle(std::nullopt, error);
    };
    transport->setOnFrame(onFrame);
    transport->setOnDisconnect(onDisconnect);

    Task<void> connecting = connect();
    co_await connecting;

    bool settled = false;
    {
        const std::lock_guard lock(outcome->mutex);
        settled = outcome->isSettled;
    }
    // Skips the wait when a callback already settled the outcome while connect was running.
    if (!settled) {
        try {
            co_await waitForSignal(notifier.get(), &FrameNotifier::settled, timeout, *clock);
        } catch (const TimeoutError &) {
            // If a frame lands between the time-out and this call, settle ignores the time-out and
            // the frame is returned.
            outcome->settle(std::nullopt, std::make_exception_ptr(GuestFirstFrameTimeout()));
        }
    }
    const std::lock_guard lock(outcome->mutex);
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    // An absent error means a frame settled the outcome, so image is present here.
    co_return *outcome->image;
}

} // namespace halvane

#include "GuestFirstFrame.moc"
