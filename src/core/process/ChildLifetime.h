#pragma once

#include <csignal>

#include <sys/types.h>

namespace halvane {

// For a child process that must not outlive the application (a guest's emulator and its TPM
// emulator): called in the child between fork and exec, with the id the parent had before it
// forked. The kernel sends `signal` to the child as soon as the thread that forked it ends,
// and so when the application ends in any way, a crash or SIGKILL included. If the parent has
// already gone by the time the child gets here, the request would never fire: the child ends
// at once instead of running on as an orphan. Only async-signal-safe calls.
void endWithParent(pid_t parent, int signal = SIGTERM) noexcept;

} // namespace halvane
