/*
 * Sends each guest request to the guest agent first and over SSH only when the agent's failure
 * allows it. Each method catches the agent's exception into an exception_ptr and decides after the
 * try block, because a coroutine may not co_await inside a catch handler. isChannelUnavailable
 * decides whether the request may move. refuseWithoutSSH then throws guestNotReachable for a Linux
 * guest with no SSH user, and only after that is sshEndpoint awaited. Screenshots and downloads
 * pass idempotent true; commands and uploads pass false. File transfers go through the agent for
 * Linux guests only, as shell commands built by GuestShellCommand.
 */
#include "services/guest/GuestChannelRouter.h"

#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/guest/GuestAgentServiceProtocol.h"
#include "services/guest/GuestCommandServiceProtocol.h"
#include "services/guest/GuestFileTransferError.h"
#include "services/guest/GuestShellCommand.h"

#include <QCoreApplication>

namespace halvane {

namespace {

// Looks the text up in the GuestChannelRouter translation context, so translated messages are
// found under that name.
QString guestChannelRouterText(const char *source)
{
    return QCoreApplication::translate("GuestChannelRouter", source);
}

// Base64 as the guest's tool prints it: characters outside the alphabet (line breaks, stray
// blanks) are passed over; what remains must be whole, padded groups.
std::optional<QByteArray> decodeBase64(const QByteArray &text)
{
    // Keeps only base64 alphabet and padding characters. Example: 10 bytes of output holding two
    // line breaks leave 8 characters, two whole groups that decode to 6 bytes.
    QByteArray alphabet;
    alphabet.reserve(text.size());
    for (const char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
            || c == '=')
            alphabet.append(c);
    }
    // A count that is not a multiple of four means a clipped or unpadded last group, and it is
    // refused before decoding.
    if (alphabet.size() % 4 != 0)
        return std::nullopt;
    // With AbortOnBase64DecodingErrors, malformed input such as padding in the middle gives a
    // result that converts to false instead of partly decoded bytes.
    auto decoded = QByteArray::fromBase64Encoding(alphabet, QByteArray::Base64Encoding
                                                                | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// Uploads: the agent's guest-side limit per command, and the channel's, a little longer.
constexpr double uploadCommandSeconds = 60;
// Limit for the agent command that removes a partly written upload.
constexpr double cleanupCommandSeconds = 15;

} // namespace

// Every value other than vsock prints as "ssh".
QString rawValue(GuestChannelKind kind)
{
    return kind == GuestChannelKind::vsock ? QStringLiteral("vsock") : QStringLiteral("ssh");
}

GuestChannelRouter::GuestChannelRouter(GuestAgentServiceProtocol &agent, GuestCommandServiceProtocol &ssh)
    : m_agent(agent), m_ssh(ssh)
{
}

// Rethrows the stored exception only to look at its type; a null pointer means nothing failed.
// Anything that is not a HalvaneError, and every HalvaneError kind not listed, gives false, so the
// caller rethrows it. guestAgentNoReply counts only for idempotent requests, because the agent may
// already have carried the request out.
bool GuestChannelRouter::isChannelUnavailable(const std::exception_ptr &error, bool idempotent)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const HalvaneError &halvane) {
        switch (halvane.kind()) {
        case HalvaneError::Kind::guestAgentNotEnabled:
        case HalvaneError::Kind::guestAgentUnavailable:
        case HalvaneError::Kind::guestAgentTimedOut:
            return true;
        case HalvaneError::Kind::guestAgentNoReply:
            return idempotent;
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

// Returns without effect for non-Linux guests and when hasUser finds a given or configured
// username. Otherwise it always throws, so no SSH endpoint is ever asked for.
void GuestChannelRouter::refuseWithoutSSH(const GuestAgentServiceProtocol &agent, const VMRecord &vm,
                                          const std::optional<QString> &username,
                                          const std::exception_ptr &agentFailure)
{
    // Windows guests have no agent at all; their SSH road gives its own advice.
    if (vm.osType() != VMOSType::linux || GuestCommandServiceProtocol::hasUser(vm, username))
        return;
    // Only guestAgentNotEnabled marks the agent as turned off; any other failure, of any type,
    // leaves turnedOff false.
    bool turnedOff = false;
    try {
        std::rethrow_exception(agentFailure);
    } catch (const HalvaneError &halvane) {
        turnedOff = halvane.kind() == HalvaneError::Kind::guestAgentNotEnabled;
    } catch (...) {
    }
    // Advice to install the agent is for a guest in which none has answered: one that answered
    // is there, only silent now.
    using Silence = HalvaneError::AgentSilence;
    // A turned-off agent wins over the agent's history; otherwise hasAnswered picks between an
    // agent that went quiet and one never heard from.
    const Silence silence = turnedOff            ? Silence::turnedOff
                            : agent.hasAnswered(vm) ? Silence::stoppedAnswering
                                                    : Silence::neverAnswered;
    throw HalvaneError::guestNotReachable(vm.name(), silence);
}

Task<GuestChannelRouting::Screenshot> GuestChannelRouter::screenshot(std::shared_ptr<VMRecord> vm,
                                                                     std::optional<QString> username,
                                                                     QString sshCommand,
                                                                     GuestSSHEndpointProvider sshEndpoint)
{
    // The failure is stored and handled after the try block because co_await is not allowed inside
    // a catch handler, and the SSH path below awaits.
    std::exception_ptr failure;
    try {
        QByteArray png = co_await m_agent.screenshot(vm, username);
        co_return Screenshot{std::move(png), GuestChannelKind::vsock};
    } catch (...) {
        failure = std::current_exception();
    }
    // Passes true: a screenshot taken again over SSH changes nothing in the guest, so an agent
    // that sent no answer also lets it move to SSH.
    if (!isChannelUnavailable(failure, true))
        std::rethrow_exception(failure);
    refuseWithoutSSH(m_agent, *vm, username, failure);
    m_logger.info(QStringLiteral("vsock unavailable for %1, falling back to SSH").arg(vm->name()));
    const GuestSSHEndpoint endpoint = co_await sshEndpoint();
    // The SSH screenshot command has a fixed 60-second limit, whatever the caller's other limits.
    const GuestCommandResult result = co_await m_ssh.run(vm, endpoint, sshCommand, username, 60);
    // Only a non-zero exit with empty standard output fails; output that comes with a non-zero
    // exit is still returned as the image. The command's standard error is the message when it has
    // any.
    if (result.exitCode != 0 && result.stdout.isEmpty())
        throw HalvaneError::guestAgentFailed(result.stderrText.isEmpty()
                                                 ? guestChannelRouterText("The screenshot command produced no output.")
                                                 : result.stderrText);
    co_return Screenshot{result.stdout, GuestChannelKind::ssh};
}

// Passes false for idempotent: a command whose reply was lost may have run, so it is not run again
// over SSH. Only failures showing the agent never got the command move it to SSH.
Task<GuestChannelRouting::Execution> GuestChannelRouter::exec(std::shared_ptr<VMRecord> vm, QString command,
                                                              std::optional<QString> username,
                                                              double timeoutSeconds,
                                                              GuestSSHEndpointProvider sshEndpoint)
{
    std::exception_ptr failure;
    try {
        GuestCommandResult result = co_await m_agent.exec(command, vm, username, timeoutSeconds);
        co_return Execution{std::move(result), GuestChannelKind::vsock};
    } catch (...) {
        failure = std::current_exception();
    }
    if (!isChannelUnavailable(failure, false))
        std::rethrow_exception(failure);
    refuseWithoutSSH(m_agent, *vm, username, failure);
    m_logger.info(QStringLiteral("vsock unavailable for %1, falling back to SSH").arg(vm->name()));
    const GuestSSHEndpoint endpoint = co_await sshEndpoint();
    GuestCommandResult result = co_await m_ssh.run(vm, endpoint, command, username, timeoutSeconds);
    co_return Execution{std::move(result), GuestChannelKind::ssh};
}

// Linux guests: the data goes through the agent as the command list from agentUploadCommands, each
// command run with uploadCommandSeconds; `timeoutSeconds` applies only to the SSH copy. Other
// guests, and a Linux guest whose first agent command could not reach it, use m_ssh.upload.
Task<GuestChannelKind> GuestChannelRouter::upload(std::shared_ptr<VMRecord> vm, QByteArray data, QString remotePath,
                                                  std::optional<QString> username, double timeoutSeconds,
                                                  GuestSSHEndpointProvider sshEndpoint)
{
    if (vm->osType() == VMOSType::linux) {
        const QStringList commands = GuestShellCommand::agentUploadCommands(data, remotePath);
        // Set only when the first command failed for channel reasons; non-null after the loop
        // means the upload goes over SSH.
        std::exception_ptr agentUnavailable;
        for (qsizetype index = 0; index < commands.size(); ++index) {
            std::exception_ptr failure;
            GuestCommandResult result;
            try {
                result = co_await m_agent.exec(commands.at(index), vm, username, uploadCommandSeconds);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // Only a first command that never reached the guest may go over SSH: after
                // that a part of the file is already there.
                if (index == 0 && isChannelUnavailable(failure, false)) {
                    agentUnavailable = failure;
                    break;
                }
                std::rethrow_exception(failure);
            }
            // A command that ran but failed: the remote path is cleaned up through the agent, then
            // the write fails with the command's own detail.
            if (result.exitCode != 0) {
                try {
                    const GuestCommandResult cleanup = co_await m_agent.exec(
                        GuestShellCommand::agentUploadCleanupCommand(remotePath), vm, username, cleanupCommandSeconds);
                    Q_UNUSED(cleanup);
                } catch (const CancelledError &) {
                    throw;
                } catch (...) {
                    // The clean-up is best effort; the write's own failure is what matters.
                }
                throw GuestFileTransferError(QStringLiteral("Could not write ") + remotePath
                                             + QStringLiteral(" in the guest: ") + result.failureDetail());
            }
        }
        // Reached with a null pointer only when every command ran with exit status 0.
        if (!agentUnavailable)
            co_return GuestChannelKind::vsock;
        refuseWithoutSSH(m_agent, *vm, username, agentUnavailable);
        m_logger.info(QStringLiteral("vsock unavailable for %1, uploading over SSH").arg(vm->name()));
    }
    const GuestSSHEndpoint endpoint = co_await sshEndpoint();
    co_await m_ssh.upload(vm, endpoint, data, remotePath, username, timeoutSeconds);
    co_return GuestChannelKind::ssh;
}

// Linux guests are read through one agent command that prints the file as base64 and refuses files
// over `maximumBytes`. Any other guest, or a Linux guest whose agent cannot take the request, goes
// to m_ssh.download.
Task<GuestChannelRouting::Download> GuestChannelRouter::download(std::shared_ptr<VMRecord> vm, QString remotePath,
                                                                 qint64 maximumBytes,
                                                                 std::optional<QString> username,
                                                                 double timeoutSeconds,
                                                                 GuestSSHEndpointProvider sshEndpoint)
{
    if (vm->osType() == VMOSType::linux) {
        std::exception_ptr failure;
        GuestCommandResult result;
        try {
            result = co_await m_agent.exec(GuestShellCommand::agentDownloadCommand(remotePath, maximumBytes), vm,
                                           username, timeoutSeconds);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Downloads change nothing in the guest, so they pass idempotent true and move to SSH
            // also when the agent sent no answer.
            if (!isChannelUnavailable(failure, true))
                std::rethrow_exception(failure);
            refuseWithoutSSH(m_agent, *vm, username, failure);
            m_logger.info(QStringLiteral("vsock unavailable for %1, downloading over SSH").arg(vm->name()));
        } else {
            // Truncated output may end inside a base64 group, so it is never decoded, even with
            // exit status 0.
            if (result.exitCode == 0 && !result.outputTruncated) {
                const std::optional<QByteArray> decoded = decodeBase64(result.stdout);
                if (!decoded)
                    throw GuestFileTransferError(QStringLiteral("The guest returned ") + remotePath
                                                 + QStringLiteral(" in a form Halvane could not decode."));
                co_return Download{*decoded, GuestChannelKind::vsock};
            }
            // Exit status 3 is reported as an oversized file, with the size taken after the last
            // "=" in standard error. Example: "size=5000000" splits into "size" and "5000000",
            // giving 5000000. "size=" leaves only "size", which is not a number, so the generic
            // error below follows.
            if (result.exitCode == 3) {
                const QStringList pieces = result.stderrText.split(u'=', Qt::SkipEmptyParts);
                bool ok = false;
                const qint64 size = pieces.isEmpty() ? 0 : pieces.last().trimmed().toLongLong(&ok);
                if (ok)
                    throw GuestFileTransferError(remotePath + QStringLiteral(" is ") + QString::number(size)
                                                 + QStringLiteral(" bytes, more than the ")
                                                 + QString::number(maximumBytes)
                                                 + QStringLiteral("-byte limit for download_file. Compress it or "
                                                                  "split it in the guest first."));
            }
            // Every other outcome of the agent command ends here, with standard error or the exit
            // status as the detail.
            throw GuestFileTransferError(QStringLiteral("Could not read ") + remotePath
                                         + QStringLiteral(" in the guest: ") + result.failureDetail());
        }
    }
    // Reached by non-Linux guests directly and by Linux guests whose agent was unavailable; the
    // endpoint is asked for only here.
    const GuestSSHEndpoint endpoint = co_await sshEndpoint();
    QByteArray data = co_await m_ssh.download(vm, endpoint, remotePath, maximumBytes, username, timeoutSeconds);
    co_return Download{std::move(data), GuestChannelKind::ssh};
}

} // namespace halvane
