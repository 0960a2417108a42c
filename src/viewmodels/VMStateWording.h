#pragma once

#include <QString>

namespace halvane {

class VMRecord;

// How the windows name a VM's state (the detail header's badge, the sidebar row, the tray menu,
// the display window): its status, except while a suspend saves its state to disk, while a saved
// state waits for the next start to resume it (its status is stopped then), and while a graceful
// stop waits for the guest (it still runs, on its way out).
namespace VMStateWording {

// How a graceful stop waits for its guest, for the words that explain it.
enum class ShutdownWait {
    timed,    // powered off at the end of its grace if the guest has not stopped
    held,     // not powered off while the user is asked whether to go on with the stop
    byItself, // the stop was called off: the guest finishes by itself, nothing powers it off
};

enum class State {
    status,     // the status's own name
    suspending, // a suspend holds the VM (it reads "Paused" as a status on its way)
    suspended,  // a saved state waits in the bundle
    shuttingDown, // a graceful stop waits for the running or paused guest
    waitingToSuspend, // the quit suspends it once the VMs before it are done
};

// `suspending`: the lifecycle core is saving the VM's state (VMActivityRegistry::isSuspending());
// `shuttingDown`: a graceful stop of the VM waits for its guest, whoever began it;
// `waitingInQuit`: the quit holds the VM until its turn (VMActivityRegistry::isWaitingInQuit()).
State state(const VMRecord &vm, bool suspending, bool shuttingDown = false, bool waitingInQuit = false);
// "Suspending…", "Suspended", "Shutting Down…", "Waiting to Suspend…" or the status's name.
QString text(const VMRecord &vm, bool suspending, bool shuttingDown = false, bool waitingInQuit = false);
// "Waiting to Suspend…"
QString waitingToSuspendText();
// What the quit does with a VM that waits, for a tooltip or a line under the name.
QString waitingToSuspendDetail();
// "Suspending…"
QString suspendingText();
// The badge's tooltip while the guest shuts down.
QString shuttingDownDetail(ShutdownWait wait = ShutdownWait::timed);
// What a suspend is doing, for a tooltip or a line under the name.
QString suspendingDetail();
// The badge's tooltip for a suspended VM.
QString suspendedDetail();

} // namespace VMStateWording

} // namespace halvane
