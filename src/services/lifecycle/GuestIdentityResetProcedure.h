#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "engine/VMBundle.h"
#include "services/guest/GuestIdentityReset.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace halvane {

class GuestAgentServiceProtocol;
class VMRecord;

// Running the identity reset (GuestIdentityReset.h) in a started guest through its guest
// agent: wait until the agent answers, run the script, clear the marker when the script
// reported success, and afterwards ask the other running Linux guests to re-announce their
// gateway neighbour so the new address is found at once.
//
// Everything runs on the GUI thread and never fails: problems end in an Outcome or a log
// line of the "GuestIdentityReset" category. A cancelled caller gets CancelledError.
namespace GuestIdentityReset {

struct Outcome
{
    enum class Kind {
        succeeded,    // the script reported success; the marker is gone
        deferred,     // the agent never answered, or the request did not reach the guest
        notAttempted, // the caller said stop, or the bundle holds no marker
        failed,       // the script ran but did not report success
    };

    Kind kind = Kind::notAttempted;
    // For failed: the exit status (-1 when the agent reported none) and the script's error
    // output, trimmed.
    qint32 exitCode = 0;
    QString message;

    static Outcome succeeded() { return {Kind::succeeded, 0, {}}; }
    static Outcome deferred() { return {Kind::deferred, 0, {}}; }
    static Outcome notAttempted() { return {Kind::notAttempted, 0, {}}; }
    static Outcome failed(qint32 exitCode, QString message) { return {Kind::failed, exitCode, std::move(message)}; }

    bool operator==(const Outcome &) const = default;
};

QString describe(const Outcome &outcome);

// Asked on the GUI thread before each attempt and again once the agent answered.
using ShouldContinue = std::function<bool()>;

// The agent's own limit for the reset script, and how long the host waits for its answer.
inline constexpr double resetTimeoutSeconds = 60;
// The same for the neighbour refresh.
inline constexpr double neighbourRefreshTimeoutSeconds = 10;

// The guest script that forgets the neighbour entry of every IPv4 default gateway and pings
// it once; its exit status is always 0.
QString neighbourRefreshScript();

// Up to max(attempts, 1) attempts. Each one stops with notAttempted when `shouldContinue`
// says no or the marker is gone (the token is read anew each time, so a replaced marker's
// newer token is the one sent), then pings the agent; an answer leads to execute(), no
// answer to a pause of `pollInterval` on `clock` before the next attempt, and deferred after
// the last one. The marker stays unless the outcome is succeeded. `agent` and `clock` must
// outlive the task.
Task<Outcome> perform(std::shared_ptr<VMRecord> vm, VMBundle bundle, std::shared_ptr<GuestAgentServiceProtocol> agent,
                      Milliseconds pollInterval, int attempts, ShouldContinue shouldContinue,
                      Clock *clock = &Clock::system());

// Runs the script for `token` as the agent's own user and maps the answer: exit status 0,
// not timed out and the success sentinel in the output is succeeded (the marker is then
// cleared); a request that failed or was refused is deferred; anything else is failed.
Task<Outcome> execute(QString token, std::shared_ptr<VMRecord> vm, VMBundle bundle,
                      std::shared_ptr<GuestAgentServiceProtocol> agent);

// Asks each guest in turn to refresh its gateway neighbour; a guest that cannot be asked is
// logged and the others are still asked.
Task<void> refreshNeighbors(QList<std::shared_ptr<VMRecord>> vms, std::shared_ptr<GuestAgentServiceProtocol> agent);

} // namespace GuestIdentityReset

} // namespace halvane
