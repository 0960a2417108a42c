#pragma once

#include "engine/qemu/QEMURuntimeResources.h"

#include <functional>
#include <optional>

namespace halvane {

// How the lifecycle services reach the QEMU components: a function the VM service hands to
// the inventory, the creation service, the configuration updater and the clone service, which
// locates them afresh at each call. Nothing when they are not available.
using QEMUResourcesFunction = std::function<std::optional<QEMURuntimeResources>()>;

} // namespace halvane
