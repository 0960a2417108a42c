#pragma once

#include "core/async/Task.h"

#include <memory>

namespace halvane {

class GuestAgentServiceProtocol;
class VMRecord;

// Whether `vm`'s guest agent answers a ping now. Every failure of the ping (no agent yet, no
// answer in time, an answer without the agent's version) is a no; only CancelledError passes
// through, so the caller's own stop is never mistaken for a silent agent. `agent` must outlive
// the task.
Task<bool> guestAgentAnswers(std::shared_ptr<GuestAgentServiceProtocol> agent, std::shared_ptr<VMRecord> vm);

} // namespace halvane
