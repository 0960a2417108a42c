#pragma once

#include <functional>
#include <utility>

namespace halvane {

// Keeps an engine from powering a VM off when a graceful stop's grace ends, for as long as it
// lives (VMEngineProtocol::holdForcedStop). Move-only; it ends once, when destroyed or at
// end(), whichever comes first. A default-constructed hold holds nothing.
class ForcedStopHold
{
public:
    ForcedStopHold() = default;
    // `release` runs once, when the hold ends, on the thread that ends it.
    explicit ForcedStopHold(std::function<void()> release) : m_release(std::move(release)) {}
    ForcedStopHold(ForcedStopHold &&other) noexcept : m_release(std::exchange(other.m_release, nullptr)) {}
    ForcedStopHold &operator=(ForcedStopHold &&other) noexcept
    {
        if (this != &other) {
            end();
            m_release = std::exchange(other.m_release, nullptr);
        }
        return *this;
    }
    ForcedStopHold(const ForcedStopHold &) = delete;
    ForcedStopHold &operator=(const ForcedStopHold &) = delete;
    ~ForcedStopHold() { end(); }

    bool isHolding() const { return bool(m_release); }

    void end()
    {
        // Taken out first: the release may end the owner of this hold.
        if (std::function<void()> release = std::exchange(m_release, nullptr))
            release();
    }

private:
    std::function<void()> m_release;
};

} // namespace halvane
