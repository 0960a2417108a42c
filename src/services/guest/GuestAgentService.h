#pragma once

#include "core/async/Clock.h"
#include "core/logging/Logger.h"
#include "engine/vsock/GuestAgentChannel.h"
#include "services/guest/GuestAgentServiceProtocol.h"

namespace halvane {

class VMEngineProtocol;

// Serves the guest agent requests of the application over the engine's channel to each VM:
// a fresh connection per request, released (and so closed) when the request ends. Used on the
// main thread.
//
// A command or screenshot goes to a VM only once an agent has answered in it during this run
// (or in the run whose saved state this one resumed): otherwise a ping goes first, and when
// nothing answers it the request is not sent at all (guestAgentUnavailable), instead of
// waiting its whole limit for an agent that is not there. An agent that has answered before
// but cannot take a request yet (it is coming back after a resume) is waited for, within the
// request's own limit.
class GuestAgentService final : public GuestAgentServiceProtocol
{
public:
    static constexpr double pingTimeoutSeconds = 3.0;
    static constexpr double execExtraSeconds = 5.0;
    static constexpr double screenshotTimeoutSeconds = 60.0;
    // How long the ping before the first request of a run waits for an answer. A little more
    // than a probe's: an agent that has just started in a slow guest answers late.
    static constexpr double presenceTimeoutSeconds = 8.0;
    // The pause before a request the returning agent could not take yet is tried again.
    static constexpr Milliseconds returnRetryInterval{1000};

    // `engine` must outlive every call; null takes EngineRouter::shared(). `clock` paces the
    // wait for a returning agent and must outlive every call; null takes the system clock.
    explicit GuestAgentService(VMEngineProtocol *engine = nullptr, Clock *clock = nullptr);

    VMEngineProtocol &engine() const { return *m_engine; }

    // Fails with guestAgentUnavailable ("The guest agent sent an answer Halvane could not
    // read.") when the answer carries no agent version.
    Task<GuestAgentInfo> ping(std::shared_ptr<VMRecord> vm) override;
    Task<GuestCommandResult> exec(QString command, std::shared_ptr<VMRecord> vm, std::optional<QString> username,
                                  double timeoutSeconds) override;
    Task<QByteArray> screenshot(std::shared_ptr<VMRecord> vm, std::optional<QString> username) override;
    bool hasAnswered(const VMRecord &vm) const override;

    // One exchange with the VM's agent, after the ping when no agent has answered yet. The
    // engine's and the channel's errors pass through unchanged; an answer carrying an error
    // text fails with guestAgentFailed and that text.
    Task<GuestAgentReply> send(GuestAgentProtocol::Request request, std::shared_ptr<VMRecord> vm,
                               double timeoutSeconds);

    // The reason guestAgentUnavailable carries when no agent answered the ping before a
    // request, so nothing was sent.
    static QString noAgentAnsweredText();

private:
    VMEngineProtocol *m_engine;
    Clock *m_clock;
    Logger m_logger{QStringLiteral("GuestAgentService")};
};

} // namespace halvane
