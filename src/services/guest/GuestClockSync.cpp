#include "services/guest/GuestClockSync.h"

#include "core/logging/Logger.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/guest/GuestCommandServiceProtocol.h"

#include <cmath>

namespace halvane::GuestClockSync {

namespace {

// Created on first use and shared by every call.
const Logger &guestClockSyncLogger()
{
    static const Logger instance(LogCategory);
    return instance;
}

enum class Attempt { accepted, notConfigured, failed };

} // namespace

// FromUnixTimeSeconds yields a UTC instant that ConvertTimeFromUtc turns into the guest's local
// time; Out-Null keeps Set-Date's printed result off standard output.
QString setDateCommand(qint64 unixSeconds)
{
    return QStringLiteral("powershell -NoProfile -NonInteractive -Command \"Set-Date -Date "
                          "([TimeZoneInfo]::ConvertTimeFromUtc([DateTimeOffset]::FromUnixTimeSeconds(")
           + QString::number(unixSeconds)
           + QStringLiteral(").UtcDateTime, [TimeZoneInfo]::Local)) | Out-Null\"");
}

Task<bool> syncAfterRestore(std::shared_ptr<VMRecord> vm, int port,
                            std::shared_ptr<GuestCommandServiceProtocol> runner,
                            std::function<QDateTime()> now, std::function<bool()> isVMRunning,
                            int attempts, double delaySeconds, Clock *clock)
{
    Clock &timer = clock ? *clock : Clock::system();
    if (!now)
        now = [&timer] { return timer.now(); };
    // Zero or negative attempts still make one try; a NaN, infinite or non-positive delay becomes
    // no pause.
    const int tries = std::max(1, attempts);
    const double pause = std::isfinite(delaySeconds) && delaySeconds > 0 ? delaySeconds : 0.0;
    const QString name = vm->name();

    for (int attempt = 1; attempt <= tries; ++attempt) {
        if (isVMRunning && !isVMRunning())
            co_return false;
        // Read afresh each time, so a late success still sets the current time.
        const qint64 seconds = now().toMSecsSinceEpoch() / 1000;
        // A non-zero exit status leaves the try counted as failed, the same as a connection error.
        Attempt outcome = Attempt::failed;
        try {
            Task<GuestCommandResult> running =
                runner->run(vm, GuestSSHEndpoint{QStringLiteral("127.0.0.1"), port},
                            setDateCommand(seconds), std::nullopt, commandTimeoutSeconds);
            const GuestCommandResult result = co_await running;
            if (result.exitCode == 0)
                outcome = Attempt::accepted;
        } catch (const CancelledError &) {
            throw; // the caller gave up: no more attempts
        } catch (const HalvaneError &error) {
            if (error.kind() == HalvaneError::Kind::guestSSHNotConfigured)
                outcome = Attempt::notConfigured;
        } catch (...) {
            // Refused connections while the guest boots, authentication failures and the
            // like are all retried.
        }
        if (outcome == Attempt::accepted) {
            guestClockSyncLogger().info(QStringLiteral("Pushed the host time to %1 (attempt %2)").arg(name).arg(attempt));
            co_return true;
        }
        if (outcome == Attempt::notConfigured)
            co_return false;
        // No sleep follows the last try. A pause of 1.5 s waits llround(1500.0) = 1500 ms.
        if (attempt == tries)
            break;
        co_await timer.sleep(Milliseconds(qint64(std::llround(pause * 1000.0))));
    }
    guestClockSyncLogger().info(QStringLiteral("Could not set the clock of %1 (SSH unavailable); leaving it to Windows to correct")
                      .arg(name));
    co_return false;
}

} // namespace halvane::GuestClockSync
