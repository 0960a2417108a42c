#pragma once

#include "core/async/Clock.h"

#include <functional>
#include <optional>

namespace halvane {

class VZVirtualMachine;

// How long the simulated machine takes for each step. Time passes on the machine's Clock,
// so under a ManualClock a step completes when the test advances the clock; a zero duration
// completes through the event loop without the clock.
struct VZSimulationTimings
{
    Milliseconds start{300};
    Milliseconds pause{100};
    Milliseconds resume{100};
    Milliseconds stop{100};
    Milliseconds save{500};
    Milliseconds restore{500};
    // From an accepted stop request until the guest has shut down.
    Milliseconds guestShutdown{2000};
    Milliseconds usbAttach{200};
    Milliseconds usbDetach{100};
    // Between two frames of the test picture while the guest runs.
    Milliseconds frameInterval{500};

    // Every step completes at the next turn of the event loop (frames still need the clock).
    static VZSimulationTimings immediate();
};

// The steps at which a test can make a machine fail (VZVirtualMachine::injectFailure).
enum class VZSimulatedOperation {
    start,
    pause,
    resume,
    requestStop,
    stop,
    save,
    restore,
    connect,
    usbAttach,
    usbDetach,
};

// What runs a machine's guest while a test's simulation settings are in force. `automatic`
// runs a Linux guest on QEMU when the host has the emulator and the test set no clock; a test
// that drives time itself (and every macOS guest) gets the simulated guest.
enum class VZMachineBackendChoice {
    automatic,
    simulated,
    qemu,
};

// The simulation a test puts in force, read when a machine is made. The engine makes its
// machines itself, so tests reach them through these settings: they set a ManualClock and
// timings, and get each new machine through onMachineCreated (to inject failures or drive the
// guest). Without settings in force no guest is ever simulated. Override is defined in the
// test support library only, so the application cannot turn the simulation on. Used on the
// thread that makes machines.
class VZSimulation
{
public:
    struct Settings
    {
        // Not owned; must outlive the machines made with it. Null: Clock::system().
        Clock *clock = nullptr;
        VZSimulationTimings timings;
        // Whether the guest shuts down when asked (requestStop()).
        bool guestHonoursStopRequests = true;
        // Called at the end of every machine's construction.
        std::function<void(VZVirtualMachine *)> onMachineCreated;
        VZMachineBackendChoice backend = VZMachineBackendChoice::automatic;
        // Whether a simulated machine pretends to take host USB devices (tests of the
        // passthrough bookkeeping). Off by default, so a simulated guest never claims a
        // device it cannot have; machines on an emulator ask the emulator instead.
        bool simulatesUSBPassthrough = false;
    };

    // The settings a test put in force; nothing in the application.
    static std::optional<Settings> active();
    // The settings in force, or the defaults.
    static Settings current() { return active().value_or(Settings{}); }

    // Puts settings in force until destroyed (test support only).
    class Override
    {
    public:
        explicit Override(Settings settings);
        ~Override();
        Override(const Override &) = delete;
        Override &operator=(const Override &) = delete;

    private:
        std::optional<Settings> m_previous;
    };

private:
    // Swaps the settings in force; Override's only way in.
    static std::optional<Settings> exchange(std::optional<Settings> settings);
};

} // namespace halvane
