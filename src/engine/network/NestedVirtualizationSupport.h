#pragma once

#include <QString>

#include <optional>

namespace halvane::NestedVirtualizationSupport {

// Why Linux guests cannot run their own virtual machines on this host, or nothing when they can.
// Read at each call.
std::optional<QString> unavailableReason();

} // namespace halvane::NestedVirtualizationSupport
