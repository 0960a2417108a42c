#include "platform/virtualization/VZSimulation.h"

#include <mutex>

namespace halvane {

namespace {

std::mutex &settingsMutex()
{
    static std::mutex mutex;
    return mutex;
}

VZSimulation::Settings &settings()
{
    static VZSimulation::Settings value;
    return value;
}

} // namespace

VZSimulationTimings VZSimulationTimings::immediate()
{
    VZSimulationTimings timings;
    timings.start = timings.pause = timings.resume = timings.stop = Milliseconds(0);
    timings.save = timings.restore = timings.guestShutdown = Milliseconds(0);
    timings.usbAttach = timings.usbDetach = Milliseconds(0);
    return timings;
}

VZSimulation::Settings VZSimulation::current()
{
    std::lock_guard lock(settingsMutex());
    return settings();
}

VZSimulation::Override::Override(Settings replacement)
{
    std::lock_guard lock(settingsMutex());
    m_previous = std::exchange(settings(), std::move(replacement));
}

VZSimulation::Override::~Override()
{
    std::lock_guard lock(settingsMutex());
    settings() = std::move(m_previous);
}

} // namespace halvane
