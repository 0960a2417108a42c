#include "services/lifecycle/VMServiceProtocol.h"

#include "models/VMRecord.h"

namespace halvane {

// The interface's out-of-line members: its type information lives here, beside its header, for
// every program that uses the interface.
bool VMServiceProtocol::hasSuspendedState(const VMRecord &vm) const
{
    return vm.hasSuspendedState();
}

Task<void> VMServiceProtocol::checkSuspendable(std::shared_ptr<VMRecord> vm)
{
    (void)vm;
    co_return;
}

} // namespace halvane
