#pragma once

#include "models/HalvaneVMConfig.h"

namespace halvane {

// Which engine runs a guest.
enum class VMEngineKind {
    virtualization, // macOS and Linux guests, inside the application
    qemu,           // Windows guests, in a QEMU child process
};

inline VMEngineKind vmEngineKind(VMOSType os)
{
    return os == VMOSType::windows ? VMEngineKind::qemu : VMEngineKind::virtualization;
}

inline VMEngineKind vmEngineKind(const HalvaneVMConfig &config)
{
    return vmEngineKind(config.os);
}

} // namespace halvane
