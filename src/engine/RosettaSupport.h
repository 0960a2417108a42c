#pragma once

#include "core/async/Task.h"

namespace halvane {

// Whether the host's x86-64 translation for Linux guests is present, and its installation.
// Asked on the GUI thread whenever needed; nothing is cached.
namespace RosettaSupport {

enum class Availability { installed, notInstalled, notSupported };

Availability availability();

// Installs the translation; the framework's failure is passed on unchanged.
Task<void> install();

} // namespace RosettaSupport

} // namespace halvane
