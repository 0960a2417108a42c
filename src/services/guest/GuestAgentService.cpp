/*
 * Sends requests to a VM's guest agent through the engine, with a fresh channel for each exchange.
 * Each public call builds a Request and hands it to deliver. When the engine reports no earlier
 * answer, deliver first pings with the longer presence limit, then retries within one deadline
 * while an agent that answered before is still unavailable. exchange turns an error text in the
 * answer into guestAgentFailed, and ping, exec and screenshot unpack the response fields or the
 * blob. The free coroutines take only the engine and clock pointers, never the service.
 */
#include "services/guest/GuestAgentService.h"

#include "engine/EngineRouter.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"

#include <QCoreApplication>

#include <cmath>

namespace halvane {

namespace {

// Takes the engine as a pointer: the service itself may be gone when the exchange ends.
Task<GuestAgentReply> exchange(VMEngineProtocol *engine, QUuid id, GuestAgentProtocol::Request request,
                               double timeoutSeconds)
{
    // The channel is a local of this coroutine, so it is released when the exchange returns or
    // throws.
    Task<std::unique_ptr<GuestAgentChannel>> connecting = engine->connectToGuestAgent(id);
    std::unique_ptr<GuestAgentChannel> channel = co_await connecting;
    Task<GuestAgentReply> sending = channel->send(std::move(request), timeoutSeconds);
    GuestAgentReply reply = co_await sending;
    if (reply.response.error)
        throw HalvaneError::guestAgentFailed(*reply.response.error);
    co_return reply;
}

// Each request starts at protocol version 1; callers fill the fields for their operation
// afterwards.
GuestAgentProtocol::Request request(GuestAgentProtocol::Operation op)
{
    GuestAgentProtocol::Request request;
    request.version = 1;
    request.op = op;
    return request;
}

// Rethrows the stored error to test it: true only for a HalvaneError of that kind, false for any
// other exception.
bool isKind(const std::exception_ptr &error, HalvaneError::Kind kind)
{
    try {
        std::rethrow_exception(error);
    } catch (const HalvaneError &halvane) {
        return halvane.kind() == kind;
    } catch (...) {
        return false;
    }
}

// Whether anything in the guest answers. An agent that refuses the ping still answered.
Task<bool> agentAnswers(VMEngineProtocol *engine, QUuid id)
{
    // The failure is kept rather than handled inside the catch, so it can be classified once
    // below.
    std::exception_ptr failure;
    try {
        Task<GuestAgentReply> pinging =
            exchange(engine, id, request(GuestAgentProtocol::Operation::ping), GuestAgentService::presenceTimeoutSeconds);
        co_await pinging;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // A ping that went through, or one the agent refused with guestAgentFailed, shows that
    // something in the guest is listening.
    if (!failure || isKind(failure, HalvaneError::Kind::guestAgentFailed))
        co_return true;
    // No agent device at all says so itself.
    if (isKind(failure, HalvaneError::Kind::guestAgentNotEnabled))
        std::rethrow_exception(failure);
    // Any other failure means nothing answered within presenceTimeoutSeconds.
    co_return false;
}

// Pings skip the presence check; every other request is sent only after the engine or a fresh ping
// shows that an agent answered.
Task<GuestAgentReply> deliver(VMEngineProtocol *engine, Clock *clock, QUuid id, GuestAgentProtocol::Request request,
                              double timeoutSeconds)
{
    const bool isPing = request.op == GuestAgentProtocol::Operation::ping;
    if (!isPing && !engine->guestAgentHasAnswered(id)) {
        Task<bool> asking = agentAnswers(engine, id);
        // Awaited as a statement, not in the condition (GCC 12.2 miscompiles a co_await there).
        const bool answers = co_await asking;
        if (!answers)
            throw HalvaneError::guestAgentUnavailable(GuestAgentService::noAgentAnsweredText());
    }
    // The request's limit holds for the whole wait: a returning agent that cannot take it yet
    // is asked again until then.
    const QDateTime deadline = clock->now().addMSecs(qint64(std::ceil(timeoutSeconds * 1000.0)));
    // Each attempt gets only what is left of one deadline. For example, with timeoutSeconds 10 the
    // deadline is now plus 10000 ms; if the first attempt fails after 3.2 s, the retry after the 1
    // s pause is sent with about 5.8 s.
    for (;;) {
        // Milliseconds are turned into seconds, and the value is clamped to zero below, so a late
        // attempt never carries a negative limit.
        const double remaining = double(clock->now().msecsTo(deadline)) / 1000.0;
        std::exception_ptr failure;
        try {
            Task<GuestAgentReply> sending = exchange(engine, id, request, std::max(remaining, 0.0));
            GuestAgentReply reply = co_await sending;
            co_return reply;
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        // A retry happens only when the agent is unavailable now, the engine says it has answered
        // in this run, and one more pause still ends before the deadline. Every other failure,
        // guestAgentFailed included, is rethrown unchanged.
        const bool returning = isKind(failure, HalvaneError::Kind::guestAgentUnavailable)
                               && engine->guestAgentHasAnswered(id)
                               && clock->now().addMSecs(GuestAgentService::returnRetryInterval.count()) < deadline;
        if (!returning)
            std::rethrow_exception(failure);
        // The pause lies outside the catch; the captured failure is dropped and the next pass
        // opens a new channel.
        co_await clock->sleep(GuestAgentService::returnRetryInterval);
    }
}

} // namespace

// Null pointers fall back to the process-wide engine router and the system clock.
GuestAgentService::GuestAgentService(VMEngineProtocol *engine, Clock *clock)
    : m_engine(engine ? engine : &EngineRouter::shared()), m_clock(clock ? clock : &Clock::system())
{
}

QString GuestAgentService::noAgentAnsweredText()
{
    return QCoreApplication::translate("GuestAgentService",
                                       "No Halvane guest agent has answered in this VM since it started, so "
                                       "nothing was sent to the guest.");
}

// Gives callers the raw reply, after the same presence check and retries as the typed calls.
Task<GuestAgentReply> GuestAgentService::send(GuestAgentProtocol::Request request, std::shared_ptr<VMRecord> vm,
                                              double timeoutSeconds)
{
    return deliver(m_engine, m_clock, vm->id(), std::move(request), timeoutSeconds);
}

// The per-VM answered state is read from the engine; the service keeps none of its own.
bool GuestAgentService::hasAnswered(const VMRecord &vm) const
{
    return m_engine->guestAgentHasAnswered(vm.id());
}

Task<GuestAgentInfo> GuestAgentService::ping(std::shared_ptr<VMRecord> vm)
{
    Task<GuestAgentReply> sending =
        deliver(m_engine, m_clock, vm->id(), request(GuestAgentProtocol::Operation::ping), pingTimeoutSeconds);
    const GuestAgentReply reply = co_await sending;
    const GuestAgentProtocol::Response &response = reply.response;
    // A reply without agentVersion is not taken as the agent's, so ping fails as unavailable, and
    // guestAgentAnswers counts that as no.
    if (!response.agentVersion)
        throw HalvaneError::guestAgentUnavailable(QCoreApplication::translate(
            "GuestAgentService", "The guest agent sent an answer Halvane could not read."));
    // A missing OS or Python version becomes an empty string; the screenshot tool and session user
    // are passed on as they came.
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
    // For example, a 30 s guest limit gives the host 35 s in deliver.
    execRequest.timeoutSeconds = timeoutSeconds;
    // The guest's own limit fires first and answers with timedOut before the host gives up.
    Task<GuestAgentReply> sending =
        deliver(m_engine, m_clock, vm->id(), std::move(execRequest), timeoutSeconds + execExtraSeconds);
    GuestAgentReply reply = co_await sending;
    const GuestAgentProtocol::Response &response = reply.response;
    GuestCommandResult result;
    // A response without an exit code is reported as -1.
    result.exitCode = response.exitCode.value_or(-1);
    // stdout comes from the reply's binary blob, stderr from the response's text field.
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
        deliver(m_engine, m_clock, vm->id(), std::move(screenshotRequest), screenshotTimeoutSeconds);
    GuestAgentReply reply = co_await sending;
    // The blob is returned as received, with no check of its format here.
    co_return std::move(reply.blob);
}

} // namespace halvane
