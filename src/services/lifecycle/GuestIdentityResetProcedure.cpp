/*
 * Runs the guest identity reset through the guest agent. perform() polls until the agent answers,
 * reading the bundle's pending token anew on each attempt, then hands that token to execute().
 * execute() runs the reset script and clears the marker only when the script reports success.
 * refreshNeighbors() separately sends the gateway refresh script to each listed guest in turn.
 * Errors other than cancellation end in an Outcome or a log line; cancellation leaves execute()
 * and refreshNeighbors(), while perform() absorbs it during a pause and relies on shouldContinue
 * to stop.
 */
#include "services/lifecycle/GuestIdentityResetProcedure.h"

#include "core/errors/Error.h"
#include "core/logging/Logger.h"
#include "models/VMRecord.h"
#include "services/guest/GuestAgentProbe.h"
#include "services/guest/GuestAgentServiceProtocol.h"

#include <QStringList>

#include <algorithm>

namespace halvane::GuestIdentityReset {

namespace {

// A function-local static, so the logger is built on first use rather than when the program loads.
const Logger &guestIdentityResetProcedureLogger()
{
    static const Logger instance(LogCategory);
    return instance;
}

} // namespace

QString describe(const Outcome &outcome)
{
    switch (outcome.kind) {
    case Outcome::Kind::succeeded:
        return QStringLiteral("succeeded");
    case Outcome::Kind::deferred:
        return QStringLiteral("deferred");
    case Outcome::Kind::notAttempted:
        return QStringLiteral("notAttempted");
    case Outcome::Kind::failed:
        // Only failed carries an exit code and a message; every other kind prints its name alone.
        return QStringLiteral("failed(exitCode: %1, message: %2)").arg(outcome.exitCode).arg(outcome.message);
    }
    // Reached only for a value outside the enumerators, which yields an empty string.
    return {};
}

QString neighbourRefreshScript()
{
    // The lines are joined with newlines. awk's third field of each default route is its gateway.
    // The closing `true` makes the exit status 0 even when the flush or the ping fails.
    return QStringList{
        QStringLiteral("for gw in $(ip -4 route show default 2>/dev/null | awk '{print $3}'); do"),
        QStringLiteral("    ip neigh flush to \"$gw\" 2>/dev/null"),
        QStringLiteral("    ping -c 1 -W 1 \"$gw\" >/dev/null 2>&1"),
        QStringLiteral("done"),
        QStringLiteral("true"),
    }.join(u'\n');
}

Task<Outcome> perform(std::shared_ptr<VMRecord> vm, VMBundle bundle, std::shared_ptr<GuestAgentServiceProtocol> agent,
                      Milliseconds pollInterval, int attempts, ShouldContinue shouldContinue, Clock *clock)
{
    // Zero or negative attempts still give one attempt: attempts 0 gives limit 1, so one probe and
    // no pause.
    const int limit = std::max(attempts, 1);
    for (int attempt = 1; attempt <= limit; ++attempt) {
        if (!shouldContinue())
            co_return Outcome::notAttempted();
        // Read anew each time: the marker may have been replaced (a newer clone or restore)
        // or cleared (the user dismissed the notice) while the guest was booting.
        const std::optional<QString> token = pendingToken(bundle);
        if (!token)
            co_return Outcome::notAttempted();

        Task<bool> probing = guestAgentAnswers(agent, vm);
        const bool answered = co_await probing;
        if (answered) {
            // Asked again because the probe may have taken a while, and the caller may have
            // stopped in the meantime.
            if (!shouldContinue())
                co_return Outcome::notAttempted();
            Task<Outcome> executing = execute(*token, vm, bundle, agent);
            Outcome outcome = co_await executing;
            co_return outcome;
        }
        // There is no pause after the last attempt, so with limit 3 the task sleeps at most twice
        // before returning deferred.
        if (attempt < limit) {
            try {
                co_await clock->sleep(pollInterval);
            } catch (const CancelledError &) {
                // The next attempt's question to the caller notices a stop.
            }
        }
    }
    guestIdentityResetProcedureLogger().notice(QStringLiteral("Guest agent in %1 never answered; its machine ID will be reset on a later start")
                        .arg(vm->name()));
    co_return Outcome::deferred();
}

Task<Outcome> execute(QString token, std::shared_ptr<VMRecord> vm, VMBundle bundle,
                      std::shared_ptr<GuestAgentServiceProtocol> agent)
{
    GuestCommandResult result;
    try {
        // No user: the agent's own (root) context, which may write /etc/machine-id.
        Task<GuestCommandResult> running = agent->exec(script(token), vm, std::nullopt, resetTimeoutSeconds);
        result = co_await running;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        guestIdentityResetProcedureLogger().notice(QStringLiteral("Could not reset the machine ID in %1: %2; will try again on the next start")
                            .arg(vm->name(), ErrorInfo::from(error).description));
        co_return Outcome::deferred();
    }

    // All three conditions must hold: a zero exit that timed out, or one whose output lacks
    // successSentinel, counts as failed.
    const bool reportedSuccess = result.exitCode == 0 && !result.timedOut
                                 && QString::fromUtf8(result.stdout).contains(successSentinel);
    if (reportedSuccess) {
        // The marker is removed only on this path, so deferred and failed outcomes leave it for
        // the next start.
        clear(bundle);
        guestIdentityResetProcedureLogger().info(QStringLiteral("Gave %1 its own machine ID and renewed its network address").arg(vm->name()));
        co_return Outcome::succeeded();
    }
    const QString message = result.stderrText.trimmed();
    guestIdentityResetProcedureLogger().error(QStringLiteral("Resetting the machine ID in %1 failed (exit %2, timed out: %3): %4; will try "
                                  "again on the next start")
                       .arg(vm->name())
                       .arg(result.exitCode)
                       .arg(result.timedOut ? QStringLiteral("true") : QStringLiteral("false"))
                       .arg(message));
    co_return Outcome::failed(result.exitCode, message);
}

Task<void> refreshNeighbors(QList<std::shared_ptr<VMRecord>> vms, std::shared_ptr<GuestAgentServiceProtocol> agent)
{
    // Each guest's reply is awaited before the next guest is asked, so a slow guest delays the
    // rest.
    for (const std::shared_ptr<VMRecord> &vm : vms) {
        try {
            // A fresh connection per guest; the reply's exit status is not examined.
            Task<GuestCommandResult> running =
                agent->exec(neighbourRefreshScript(), vm, std::nullopt, neighbourRefreshTimeoutSeconds);
            (void)co_await running;
        } catch (const CancelledError &) {
            // Cancellation ends the whole loop, and the remaining guests are not asked.
            throw;
        } catch (const std::exception &error) {
            guestIdentityResetProcedureLogger().notice(QStringLiteral("Could not ask %1 to re-announce its address: %2")
                                .arg(vm->name(), ErrorInfo::from(error).description));
        }
    }
}

} // namespace halvane::GuestIdentityReset
