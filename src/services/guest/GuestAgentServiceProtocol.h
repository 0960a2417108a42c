#pragma once

#include "core/async/Task.h"
#include "engine/vsock/GuestAgentInfo.h"
#include "services/guest/GuestCommandResult.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace halvane {

class VMRecord;

// The application's requests to its guest agent inside a running Linux guest. Each call opens
// its own connection. Failures are the HalvaneError guest agent cases: guestAgentNotEnabled,
// guestAgentUnavailable and guestAgentTimedOut mean the request did not reach the guest (it may
// be sent again another way); guestAgentNoReply means it may have run; guestAgentFailed
// carries the agent's own refusal.
class GuestAgentServiceProtocol
{
public:
    virtual ~GuestAgentServiceProtocol() = default;

    // What the agent says about itself (3 s).
    virtual Task<GuestAgentInfo> ping(std::shared_ptr<VMRecord> vm) = 0;
    // Runs `command` with the guest's own time limit `timeoutSeconds`; as `username` when
    // given, else as the agent's root context. The host waits 5 s longer than the guest.
    virtual Task<GuestCommandResult> exec(QString command, std::shared_ptr<VMRecord> vm,
                                          std::optional<QString> username, double timeoutSeconds) = 0;
    // The PNG bytes of the guest's screen, as sent (60 s).
    virtual Task<QByteArray> screenshot(std::shared_ptr<VMRecord> vm, std::optional<QString> username) = 0;
    // Whether an agent has answered in the VM's current run, or in the run whose saved state
    // it resumed. False for a service that does not keep track.
    virtual bool hasAnswered(const VMRecord &vm) const
    {
        (void)vm;
        return false;
    }
};

} // namespace halvane
