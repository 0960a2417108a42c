#pragma once

#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "services/guest/GuestCommandResult.h"
#include "services/guest/GuestSSHEndpoint.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class GuestAgentServiceProtocol;
class GuestCommandServiceProtocol;
class VMRecord;

// Which way into the guest served a request; reported to automation clients as "vsock" or
// "ssh".
enum class GuestChannelKind { vsock, ssh };
QString rawValue(GuestChannelKind kind);

// Where the guest's SSH server is; asked for only when a request goes over SSH, at most once.
using GuestSSHEndpointProvider = std::function<Task<GuestSSHEndpoint>()>;

// Screenshots, commands and file copies in a running guest, over whichever channel serves.
class GuestChannelRouting
{
public:
    struct Screenshot
    {
        QByteArray png;
        GuestChannelKind channel = GuestChannelKind::vsock;
    };
    struct Execution
    {
        GuestCommandResult result;
        GuestChannelKind channel = GuestChannelKind::vsock;
    };
    struct Download
    {
        QByteArray data;
        GuestChannelKind channel = GuestChannelKind::vsock;
    };

    virtual ~GuestChannelRouting() = default;

    // `sshCommand` prints a PNG of the guest's screen on standard output.
    virtual Task<Screenshot> screenshot(std::shared_ptr<VMRecord> vm, std::optional<QString> username,
                                        QString sshCommand, GuestSSHEndpointProvider sshEndpoint) = 0;
    virtual Task<Execution> exec(std::shared_ptr<VMRecord> vm, QString command, std::optional<QString> username,
                                 double timeoutSeconds, GuestSSHEndpointProvider sshEndpoint) = 0;
    virtual Task<GuestChannelKind> upload(std::shared_ptr<VMRecord> vm, QByteArray data, QString remotePath,
                                          std::optional<QString> username, double timeoutSeconds,
                                          GuestSSHEndpointProvider sshEndpoint) = 0;
    virtual Task<Download> download(std::shared_ptr<VMRecord> vm, QString remotePath, qint64 maximumBytes,
                                    std::optional<QString> username, double timeoutSeconds,
                                    GuestSSHEndpointProvider sshEndpoint) = 0;
};

// Tries the guest agent first and goes over SSH only when the agent cannot have received the
// request, or, for requests that are safe to repeat (screenshots, downloads), when it sent no
// answer: a command that may already have run in the guest is never run a second time.
// Uploads and downloads use the agent for Linux guests only. A Linux guest whose agent cannot
// be used and that has no SSH user fails with guestNotReachable: nothing ran, and the error
// says what to set up. Holds no state; used on the GUI thread.
class GuestChannelRouter final : public GuestChannelRouting
{
public:
    // Both services must outlive the router.
    GuestChannelRouter(GuestAgentServiceProtocol &agent, GuestCommandServiceProtocol &ssh);

    Task<Screenshot> screenshot(std::shared_ptr<VMRecord> vm, std::optional<QString> username, QString sshCommand,
                                GuestSSHEndpointProvider sshEndpoint) override;
    Task<Execution> exec(std::shared_ptr<VMRecord> vm, QString command, std::optional<QString> username,
                         double timeoutSeconds, GuestSSHEndpointProvider sshEndpoint) override;
    Task<GuestChannelKind> upload(std::shared_ptr<VMRecord> vm, QByteArray data, QString remotePath,
                                  std::optional<QString> username, double timeoutSeconds,
                                  GuestSSHEndpointProvider sshEndpoint) override;
    Task<Download> download(std::shared_ptr<VMRecord> vm, QString remotePath, qint64 maximumBytes,
                            std::optional<QString> username, double timeoutSeconds,
                            GuestSSHEndpointProvider sshEndpoint) override;

    // True when `error` says the agent never got the request (or, when `idempotent`, sent no
    // answer to it), so the request may go over SSH instead.
    static bool isChannelUnavailable(const std::exception_ptr &error, bool idempotent);

private:
    // Before a request goes over SSH because the agent could not take it (`agentFailure`):
    // guestNotReachable for a Linux guest that has no SSH user either, saying whether an agent
    // answered in it before.
    static void refuseWithoutSSH(const GuestAgentServiceProtocol &agent, const VMRecord &vm,
                                 const std::optional<QString> &username, const std::exception_ptr &agentFailure);

    GuestAgentServiceProtocol &m_agent;
    GuestCommandServiceProtocol &m_ssh;
    Logger m_logger{QStringLiteral("GuestChannelRouter")};
};

} // namespace halvane
