#include "services/lifecycle/VMServiceProtocol.h"

#include "models/VMRecord.h"
#include "services/lifecycle/VMRunSession.h"

namespace halvane {

// The interface's out-of-line members: its type information lives here, beside its header, for
// every program that uses the interface.
bool VMServiceProtocol::hasSuspendedState(const VMRecord &vm) const
{
    return vm.hasSuspendedState();
}

std::optional<QString> VMServiceProtocol::freshStartNotice(const VMRecord &vm) const
{
    const std::shared_ptr<VMRunSession> session = currentRunSession(vm.id());
    if (!session || session->isClosed() || !session->launch())
        return std::nullopt;
    return session->launch()->freshStartNotice;
}

Task<void> VMServiceProtocol::checkSuspendable(std::shared_ptr<VMRecord> vm)
{
    (void)vm;
    co_return;
}

} // namespace halvane
