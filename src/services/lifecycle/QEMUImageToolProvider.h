#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace halvane {

// What the inventory and the configuration updater use of the located QEMU components: the
// path of the disk-image tool, or nothing when the components are not available. The VM
// service hands each of them a function that locates the components afresh at every call.
using QEMUImageToolProvider = std::function<std::optional<QString>()>;

} // namespace halvane
