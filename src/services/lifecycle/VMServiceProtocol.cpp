#include "services/lifecycle/VMServiceProtocol.h"

#include "models/VMRecord.h"

namespace halvane {

// The interface's one out-of-line member: its type information lives here, beside its header,
// for every program that uses the interface.
bool VMServiceProtocol::hasSuspendedState(const VMRecord &vm) const
{
    return vm.hasSuspendedState();
}

} // namespace halvane
