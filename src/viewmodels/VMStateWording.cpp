/*
 * Turns a VM's record and three lifecycle flags into the words the windows show for its state, and
 * supplies fixed tooltip texts. state() picks one case by a fixed priority. text() maps that case
 * to a translated label and falls back to the status's own display name. Every string is looked up
 * under the VMStateWording translation context.
 */
#include "viewmodels/VMStateWording.h"

#include "models/VMRecord.h"

#include <QCoreApplication>

namespace halvane::VMStateWording {

namespace {
// Looks each string up under the VMStateWording context and returns the source text when no
// translation is loaded.
QString trVMStateWording(const char *text)
{
    return QCoreApplication::translate("VMStateWording", text);
}
} // namespace

// The order of the checks is the priority. A suspend in progress wins over a saved state, and a
// saved state wins over a stop or quit wait. The two waits count only while the status is running
// or paused, so a stopped VM with a shuttingDown flag still set reads as its status. Example:
// running with both shuttingDown and waitingInQuit true gives shuttingDown.
State state(const VMRecord &vm, bool suspending, bool shuttingDown, bool waitingInQuit)
{
    // The saved state's file appears while the suspend still writes it.
    if (suspending)
        return State::suspending;
    if (vm.hasSuspendedState())
        return State::suspended;
    if (shuttingDown && (vm.status() == VMStatus::running || vm.status() == VMStatus::paused))
        return State::shuttingDown;
    if (waitingInQuit && (vm.status() == VMStatus::running || vm.status() == VMStatus::paused))
        return State::waitingToSuspend;
    return State::status;
}

QString text(const VMRecord &vm, bool suspending, bool shuttingDown, bool waitingInQuit)
{
    // Every State case either returns or breaks, so only State::status reaches the status name
    // below.
    switch (state(vm, suspending, shuttingDown, waitingInQuit)) {
    case State::suspending:
        return suspendingText();
    case State::suspended:
        return trVMStateWording("Suspended");
    case State::shuttingDown:
        return trVMStateWording("Shutting Down\u2026");
    case State::waitingToSuspend:
        return waitingToSuspendText();
    case State::status:
        break;
    }
    return displayName(vm.status());
}

QString suspendingText()
{
    return trVMStateWording("Suspending\u2026");
}

QString suspendingDetail()
{
    return trVMStateWording("The guest's memory is being saved to disk; the VM powers off when it is done.");
}

QString shuttingDownDetail(ShutdownWait wait)
{
    switch (wait) {
    case ShutdownWait::timed:
        break;
    case ShutdownWait::held:
        return trVMStateWording(
            "The guest was asked to shut down. Halvane does not power it off while it waits for your answer.");
    case ShutdownWait::byItself:
        return trVMStateWording("The guest was asked to shut down and finishes by itself; Halvane does not power it "
                                "off. Force Stop powers it off now.");
    }
    return trVMStateWording("The guest was asked to shut down. Halvane powers it off if it has not stopped in time.");
}

QString waitingToSuspendText()
{
    return trVMStateWording("Waiting to Suspend\u2026");
}

QString waitingToSuspendDetail()
{
    return trVMStateWording("Halvane is quitting: this VM is suspended once the VMs before it are done.");
}

QString suspendedDetail()
{
    return trVMStateWording("This VM was suspended to disk. Starting it resumes where it left off.");
}

} // namespace halvane::VMStateWording
