/*
 * Keeps a shared cancellation flag whose callbacks live in a map keyed by increasing ids, inside
 * one mutex-guarded State that every token copy points to. onCancel stores a callback and returns
 * a Registration that holds a weak reference and the id, and reset removes that entry unless
 * cancel already took it. cancel sets the flag once, swaps the whole map out under the lock and
 * runs the callbacks afterwards, so a callback may register or reset without deadlocking on the
 * same mutex.
 */
#include "core/async/CancellationToken.h"

#include "core/errors/Error.h"

#include <map>
#include <mutex>

namespace halvane {

struct CancellationToken::Registration::State
{
    std::mutex mutex;
    bool cancelled = false;
    // Ids start at 1 because 0 marks an empty or released Registration.
    unsigned long long nextId = 1;
    std::map<unsigned long long, Callback> callbacks;
};

// A weak reference, so a Registration never keeps the token state alive; once every token is gone,
// reset finds nothing to remove.
CancellationToken::Registration::Registration(std::weak_ptr<State> state, unsigned long long id)
    : m_state(std::move(state)), m_id(id)
{
}

CancellationToken::Registration::Registration(Registration &&other) noexcept
    : m_state(std::move(other.m_state)), m_id(other.m_id)
{
    // A zero id makes the moved-from object's reset and destructor do nothing.
    other.m_id = 0;
}

CancellationToken::Registration &
CancellationToken::Registration::operator=(Registration &&other) noexcept
{
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

CancellationToken::Registration::~Registration()
{
    reset();
}

void CancellationToken::Registration::reset()
{
    if (m_id == 0)
        return;
    Callback dropped;
    if (auto state = m_state.lock()) {
        std::lock_guard lock(state->mutex);
        auto it = state->callbacks.find(m_id);
        if (it != state->callbacks.end()) {
            // Destroy the callback outside the lock: its captures may own other tokens.
            dropped = std::move(it->second);
            state->callbacks.erase(it);
        }
    }
    m_id = 0;
    m_state.reset();
}

CancellationToken::CancellationToken() : m_state(std::make_shared<Registration::State>()) {}

void CancellationToken::cancel() const
{
    std::map<unsigned long long, Callback> callbacks;
    {
        std::lock_guard lock(m_state->mutex);
        // A second cancel returns at once, so each callback runs at most once.
        if (m_state->cancelled)
            return;
        m_state->cancelled = true;
        // Swapping empties the shared map, so a reset after this finds nothing; the callbacks then
        // run in id order, which is registration order.
        callbacks.swap(m_state->callbacks);
    }
    for (auto &[id, callback] : callbacks)
        callback();
}

bool CancellationToken::isCancelled() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

CancellationToken::Registration CancellationToken::onCancel(Callback callback) const
{
    {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->cancelled) {
            const auto id = m_state->nextId++;
            m_state->callbacks.emplace(id, std::move(callback));
            return Registration(m_state, id);
        }
    }
    // Already cancelled: the callback runs on the calling thread, outside the lock, and the
    // returned Registration has id 0.
    callback();
    return {};
}

void CancellationToken::throwIfCancelled() const
{
    if (isCancelled())
        throw CancelledError();
}

} // namespace halvane
