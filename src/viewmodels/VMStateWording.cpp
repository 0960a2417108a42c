#include "viewmodels/VMStateWording.h"

#include "models/VMRecord.h"

#include <QCoreApplication>

namespace halvane::VMStateWording {

namespace {
QString trVMStateWording(const char *text)
{
    return QCoreApplication::translate("VMStateWording", text);
}
} // namespace

State state(const VMRecord &vm, bool suspending)
{
    // The saved state's file appears while the suspend still writes it.
    if (suspending)
        return State::suspending;
    if (vm.hasSuspendedState())
        return State::suspended;
    return State::status;
}

QString text(const VMRecord &vm, bool suspending)
{
    switch (state(vm, suspending)) {
    case State::suspending:
        return suspendingText();
    case State::suspended:
        return trVMStateWording("Suspended");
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

QString suspendedDetail()
{
    return trVMStateWording("This VM was suspended to disk. Starting it resumes where it left off.");
}

} // namespace halvane::VMStateWording
