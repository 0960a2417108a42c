#include "services/guest/GuestAgentService.h"

#include "engine/EngineRouter.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"

#include <QCoreApplication>

namespace halvane {

namespace {

// Takes the engine as a pointer: the service itself may be gone when the exchange ends.
Task<GuestAgentReply> exchange(VMEngineProtocol *engine, QUuid id, GuestAgentProtocol::Request request,
                               double timeoutSeconds)
{
    Task<std::unique_ptr<GuestAgentChannel>> connecting = engine->connectToGuestAgent(id);
    std::unique_ptr<GuestAgentChannel> channel = co_await connecting;
    Task<GuestAgentReply> sending = channel->send(std::move(request), timeoutSeconds);
    GuestAgentReply reply = co_await sending;
    if (reply.response.error)
        throw HalvaneError::guestAgentFailed(*reply.response.error);
    co_return reply;
}

GuestAgentProtocol::Request request(GuestAgentProtocol::Operation op)
{
    GuestAgentProtocol::Request request;
    request.version = 1;
    request.op = op;
    return request;
}

} // namespace

GuestAgentService::GuestAgentService(VMEngineProtocol *engine)
    : m_engine(engine ? engine : &EngineRouter::shared())
{
}

Task<GuestAgentReply> GuestAgentService::send(GuestAgentProtocol::Request request, std::shared_ptr<VMRecord> vm,
                                              double timeoutSeconds)
{
    return exchange(m_engine, vm->id(), std::move(request), timeoutSeconds);
}

Task<GuestAgentInfo> GuestAgentService::ping(std::shared_ptr<VMRecord> vm)
{
    Task<GuestAgentReply> sending = exchange(m_engine, vm->id(), request(GuestAgentProtocol::Operation::ping),
                                             pingTimeoutSeconds);
    const GuestAgentReply reply = co_await sending;
    const GuestAgentProtocol::Response &response = reply.response;
    if (!response.agentVersion)
        throw HalvaneError::guestAgentUnavailable(QCoreApplication::translate(
            "GuestAgentService", "The guest agent sent an answer Halvane could not read."));
    co_return GuestAgentInfo{*response.agentVersion, response.os.value_or(QString()),
                             response.pythonVersion.value_or(QString()), response.screenshotTool,
                             response.sessionUser};
}

Task<GuestCommandResult> GuestAgentService::exec(QString command, std::shared_ptr<VMRecord> vm,
                                                 std::optional<QString> username, double timeoutSeconds)
{
    GuestAgentProtocol::Request execRequest = request(GuestAgentProtocol::Operation::exec);
    execRequest.command = std::move(command);
    execRequest.user = std::move(username);
    execRequest.timeoutSeconds = timeoutSeconds;
    // The guest's own limit fires first and answers with timedOut before the host gives up.
    Task<GuestAgentReply> sending =
        exchange(m_engine, vm->id(), std::move(execRequest), timeoutSeconds + execExtraSeconds);
    GuestAgentReply reply = co_await sending;
    const GuestAgentProtocol::Response &response = reply.response;
    GuestCommandResult result;
    result.exitCode = response.exitCode.value_or(-1);
    result.stdout = std::move(reply.blob);
    result.stderrText = response.stderrText.value_or(QString());
    result.timedOut = response.timedOut.value_or(false);
    result.textEncoding = QStringLiteral("UTF-8");
    result.outputTruncated = response.outputTruncated.value_or(false);
    co_return result;
}

Task<QByteArray> GuestAgentService::screenshot(std::shared_ptr<VMRecord> vm, std::optional<QString> username)
{
    GuestAgentProtocol::Request screenshotRequest = request(GuestAgentProtocol::Operation::screenshot);
    screenshotRequest.user = std::move(username);
    Task<GuestAgentReply> sending =
        exchange(m_engine, vm->id(), std::move(screenshotRequest), screenshotTimeoutSeconds);
    GuestAgentReply reply = co_await sending;
    co_return std::move(reply.blob);
}

} // namespace halvane
