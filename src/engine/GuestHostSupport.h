#pragma once

#include "models/HalvaneVMConfig.h"

#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace halvane {

// Whether this host has what a guest needs to run at all, before anything of a start happens.
namespace GuestHostSupport {

// Why a guest of `config` cannot start on this host, in words the user can act on (the
// missing program and the Debian package that installs it), or nothing when it can: a macOS
// guest never can here; a Linux guest needs the emulator; a Windows guest the QEMU
// components and the TPM emulator. Reads the file system only.
std::optional<QString> startRefusal(const HalvaneVMConfig &config,
                                    const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

} // namespace GuestHostSupport

} // namespace halvane
