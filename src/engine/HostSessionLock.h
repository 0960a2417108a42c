#pragma once

namespace halvane {

// Whether the host's console session is locked. The engine asks before saving or restoring a
// guest's state.
namespace HostSessionLock {

// The session registry's "IOConsoleLocked" value when it is a bool; false when the registry
// cannot tell (missing property, another type). Unlocked on Linux unless a test switches it
// (ConsoleSession::Override).
bool isLocked();

} // namespace HostSessionLock

} // namespace halvane
