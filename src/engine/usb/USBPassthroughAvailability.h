#pragma once

namespace halvane {

// Whether a VM can take host USB devices now.
enum class USBPassthroughAvailability {
    // No live instance of the VM (never started, or ended), or a host without passthrough.
    unsupported,
    // The VM runs but its machine has no USB controller (it was resumed from a state saved
    // without one): it must be shut down and started again.
    needsRestart,
    // The VM runs and its machine has a USB controller.
    available,
};

} // namespace halvane
