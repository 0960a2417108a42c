#pragma once

#include <QString>

#include <optional>

namespace halvane::NestedVirtualizationSupport {

// Why Linux guests cannot run their own virtual machines on this host, or nothing when they can:
// emulated guests get the processor's virtualization extensions from QEMU, KVM guests do not.
// Read at each call.
std::optional<QString> unavailableReason();

} // namespace halvane::NestedVirtualizationSupport
