/*
 * Keeps the process-wide simulation settings in a static optional guarded by a mutex. active
 * returns a copy taken under the lock. exchange swaps in a replacement and returns the previous
 * value, which lets an Override put back what it replaced. immediate zeroes every step duration
 * except frameInterval.
 */
#include "platform/virtualization/VZSimulation.h"

#include <mutex>

namespace halvane {

namespace {

std::mutex &settingsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<VZSimulation::Settings> &settingsInForce()
{
    static std::optional<VZSimulation::Settings> value;
    return value;
}

} // namespace

VZSimulationTimings VZSimulationTimings::immediate()
{
    VZSimulationTimings timings;
    // frameInterval keeps its 500 ms default, so frames still depend on the clock.
    timings.start = timings.pause = timings.resume = timings.stop = Milliseconds(0);
    timings.save = timings.restore = timings.guestShutdown = Milliseconds(0);
    timings.usbAttach = timings.usbDetach = Milliseconds(0);
    return timings;
}

std::optional<VZSimulation::Settings> VZSimulation::active()
{
    std::lock_guard lock(settingsMutex());
    return settingsInForce();
}

std::optional<VZSimulation::Settings> VZSimulation::exchange(std::optional<Settings> replacement)
{
    std::lock_guard lock(settingsMutex());
    // The previous value is returned so that it can be restored later.
    return std::exchange(settingsInForce(), std::move(replacement));
}

} // namespace halvane
