#pragma once

#include <QString>

namespace halvane {

class VMRecord;

// How the windows name a VM's state (the detail header's badge, the sidebar row, the tray menu,
// the display window): its status, except while a suspend saves its state to disk, and while a
// saved state waits for the next start to resume it (its status is stopped then).
namespace VMStateWording {

enum class State {
    status,     // the status's own name
    suspending, // a suspend holds the VM (it reads "Paused" as a status on its way)
    suspended,  // a saved state waits in the bundle
};

// `suspending`: a suspend holds the VM (VMOperationGate::isSuspending()).
State state(const VMRecord &vm, bool suspending);
// "Suspending…", "Suspended" or the status's name.
QString text(const VMRecord &vm, bool suspending);
// "Suspending…"
QString suspendingText();
// What a suspend is doing, for a tooltip or a line under the name.
QString suspendingDetail();
// The badge's tooltip for a suspended VM.
QString suspendedDetail();

} // namespace VMStateWording

} // namespace halvane
