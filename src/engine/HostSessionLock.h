#pragma once

namespace halvane {

// Whether the host's console session is locked. The engine asks before saving or restoring a
// guest's state.
namespace HostSessionLock {

// logind's LockedHint of the desktop session (ConsoleSession); false when logind cannot tell
// (no system bus, no session). Blocks on D-Bus briefly.
bool isLocked();

} // namespace HostSessionLock

} // namespace halvane
