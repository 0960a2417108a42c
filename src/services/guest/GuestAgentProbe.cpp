/*
 * Turns a ping into a yes or no: any failure is false, except CancelledError, which is rethrown so
 * cancellation reaches the caller.
 */
#include "services/guest/GuestAgentProbe.h"

#include "core/errors/Error.h"
#include "services/guest/GuestAgentServiceProtocol.h"

namespace halvane {

Task<bool> guestAgentAnswers(std::shared_ptr<GuestAgentServiceProtocol> agent, std::shared_ptr<VMRecord> vm)
{
    try {
        Task<GuestAgentInfo> pinging = agent->ping(vm);
        (void)co_await pinging;
        co_return true;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
        co_return false;
    }
}

} // namespace halvane
