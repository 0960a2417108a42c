#pragma once

#include "core/logging/Logger.h"
#include "engine/vsock/GuestAgentChannel.h"
#include "services/guest/GuestAgentServiceProtocol.h"

namespace halvane {

class VMEngineProtocol;

// Serves the guest agent requests of the application over the engine's channel to each VM:
// a fresh connection per request, released (and so closed) when the request ends. Used on the
// main thread.
class GuestAgentService final : public GuestAgentServiceProtocol
{
public:
    static constexpr double pingTimeoutSeconds = 3.0;
    static constexpr double execExtraSeconds = 5.0;
    static constexpr double screenshotTimeoutSeconds = 60.0;

    // `engine` must outlive every call; null takes EngineRouter::shared().
    explicit GuestAgentService(VMEngineProtocol *engine = nullptr);

    VMEngineProtocol &engine() const { return *m_engine; }

    // Fails with guestAgentUnavailable ("The guest agent sent an answer Halvane could not
    // read.") when the answer carries no agent version.
    Task<GuestAgentInfo> ping(std::shared_ptr<VMRecord> vm) override;
    Task<GuestCommandResult> exec(QString command, std::shared_ptr<VMRecord> vm, std::optional<QString> username,
                                  double timeoutSeconds) override;
    Task<QByteArray> screenshot(std::shared_ptr<VMRecord> vm, std::optional<QString> username) override;

    // One exchange with the VM's agent. The engine's and the channel's errors pass through
    // unchanged; an answer carrying an error text fails with guestAgentFailed and that text.
    Task<GuestAgentReply> send(GuestAgentProtocol::Request request, std::shared_ptr<VMRecord> vm,
                               double timeoutSeconds);

private:
    VMEngineProtocol *m_engine;
    Logger m_logger{QStringLiteral("GuestAgentService")};
};

} // namespace halvane
