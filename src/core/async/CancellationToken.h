#pragma once

#include <functional>
#include <memory>

namespace halvane {

// Shared cancellation flag with callbacks. Copies share one state. Cancelling runs each
// registered callback once, on the cancelling thread, outside the token's lock; a callback
// registered after cancellation runs at once.
class CancellationToken
{
public:
    using Callback = std::function<void()>;

    // Removes its callback when destroyed, unless released.
    class Registration
    {
    public:
        Registration() = default;
        Registration(Registration &&other) noexcept;
        Registration &operator=(Registration &&other) noexcept;
        Registration(const Registration &) = delete;
        Registration &operator=(const Registration &) = delete;
        ~Registration();

        void reset();

    private:
        friend class CancellationToken;
        struct State;
        Registration(std::weak_ptr<State> state, unsigned long long id);
        std::weak_ptr<State> m_state;
        unsigned long long m_id = 0;
    };

    CancellationToken();

    void cancel() const;
    bool isCancelled() const;

    [[nodiscard]] Registration onCancel(Callback callback) const;

    bool operator==(const CancellationToken &other) const { return m_state == other.m_state; }

    // Throws CancelledError when cancelled.
    void throwIfCancelled() const;

private:
    std::shared_ptr<Registration::State> m_state;
};

} // namespace halvane
