#pragma once

#include "viewmodels/VMStateWording.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace halvane {

class VMRecord;

// The texts of a stop's confirmation and of the notice after a stop that had to power the VM
// off. They differ for guests that ask inside before shutting down (macOS). The 30 seconds
// they name is the lifecycle core's grace period; the texts state it, they do not set it.
namespace VMStopWording {

QString confirmation(const VMRecord &vm);
QString macOSConfirmation(const VMRecord &vm);
QString forcedNotice(const VMRecord &vm);
// The line shown while a graceful stop waits for the guest: how many whole seconds are left
// before the VM is powered off (0 or less: now).
QString waitText(qint64 secondsLeft);
// Whole seconds from `now` to `forcedAt`, rounded up: the wait reads 30 at its start and 1 in
// its last second.
qint64 secondsLeft(const QDateTime &now, const QDateTime &forcedAt);
// The line a window shows while the VM shuts down (`wait`, VMActivityRegistry::shutdownWait()),
// as of `now`: the countdown to `forcedAt` for a timed wait, and words without a countdown
// while nothing powers the VM off. Nothing when it does not shut down, or for a timed wait
// without its moment.
std::optional<QString> waitLine(std::optional<VMStateWording::ShutdownWait> wait,
                                const std::optional<QDateTime> &forcedAt, const QDateTime &now);

} // namespace VMStopWording

} // namespace halvane
