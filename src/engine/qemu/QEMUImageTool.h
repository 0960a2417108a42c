#pragma once

#include "core/async/Task.h"

#include <QProcessEnvironment>
#include <QStringList>

#include <optional>

namespace halvane {

// Runs QEMU's disk-image tool, qemu-img, as a child process without blocking the calling
// thread.
namespace QEMUImageTool {

// Debian's qemu-img (package qemu-utils), beside Debian's emulator.
inline const QString DebianImageTool = QStringLiteral("/usr/bin/qemu-img");
// QEMURuntimeResources::EmulatorVariable, the emulator whose "qemu-img" is used.
inline const QString EmulatorOverrideVariable = QStringLiteral("HALVANE_QEMU_BIN");

// The `imageTool` of QEMURuntimeResources, without requiring the firmware: the "qemu-img"
// beside the emulator that "HALVANE_QEMU_BIN" names, else beside Debian's; nothing when no
// file or folder exists at the emulator's path (the tool itself is not checked). An empty
// environment is one without the variable.
std::optional<QString> locate(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

// Runs `tool` with `arguments`. Throws HalvaneError::vmStartupFailed with "The disk image tool
// is missing from this build." when no file exists at `tool` (nothing is started);
// PlatformError (domain ProcessErrorDomain) when the tool cannot be started; and
// HalvaneError::vmStartupFailed with `failureReason`, one space and the tool's standard error
// (as UTF-8, untrimmed; empty when it is not valid UTF-8) when it ends with another status
// than 0. Standard output is not used. Cancelling the task ends the tool.
Task<void> run(QString tool, QStringList arguments, QString failureReason);

// Creates an empty qcow2 disk of `sizeBytes` bytes at `path`:
// qemu-img create -f qcow2 <path> <size in bytes>. Fails like run() with "Could not create
// the VM disk image.".
Task<void> createQcow2(QString tool, QString path, quint64 sizeBytes);

inline const QString ProcessErrorDomain = QStringLiteral("com.halvane.process");

} // namespace QEMUImageTool

} // namespace halvane
