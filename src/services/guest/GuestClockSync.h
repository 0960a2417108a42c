#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>

namespace halvane {

class GuestCommandServiceProtocol;
class VMRecord;

// Puts the host's time into a Windows guest that resumed from a saved state and woke up with
// the clock it had when the state was written. One PowerShell command over SSH, retried while
// the guest's SSH server comes up; when it gives up, the guest's own time service is left to
// correct the clock.
namespace GuestClockSync {

inline const QString LogCategory = QStringLiteral("GuestClockSync");
// Each try's limit for the SSH command.
inline constexpr double commandTimeoutSeconds = 20.0;

// The command that sets the guest's clock to `unixSeconds` (UTC); the guest converts the
// instant into its own time zone, so host and guest zones need not match.
QString setDateCommand(qint64 unixSeconds);

// Pushes now() to the guest's SSH server at 127.0.0.1:`port` through `runner`, at most
// `attempts` times (at least once) with `delaySeconds` between failed tries (on `clock`),
// asking `isVMRunning` before every try. True when the guest took the time; false when the
// VM stopped, SSH is not configured for it, or every try failed. Throws nothing but
// CancelledError (when cancelled, at once and without further tries); logs success and giving
// up itself. `clock` (null: the system clock) must outlive the task.
Task<bool> syncAfterRestore(std::shared_ptr<VMRecord> vm, int port,
                            std::shared_ptr<GuestCommandServiceProtocol> runner,
                            std::function<QDateTime()> now, std::function<bool()> isVMRunning,
                            int attempts, double delaySeconds, Clock *clock = nullptr);

} // namespace GuestClockSync

} // namespace halvane
