#pragma once

#include <QtGlobal>

namespace halvane {

// Tells, while a Windows guest runs, whether it really uses the accelerated 3D graphics
// driver. Only the answer type is here so far; the probe itself comes with the QEMU engine.
class AcceleratedDriverProbe
{
public:
    enum class Status : quint8 {
        unknown,  // not decided yet
        active,   // the guest uses the 3D driver
        notInUse, // the guest has run long enough without using it
    };
};

} // namespace halvane
