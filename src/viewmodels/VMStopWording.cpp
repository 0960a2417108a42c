/*
 * Builds the user-facing texts of a graceful stop: the confirmation before it, the notice after a
 * forced power-off, and the line shown while it waits. Guests whose shutdown is confirmed inside
 * the guest get their own wording, chosen through VMRecord::shutdownAsksInsideGuest(). waitLine()
 * picks its words from the kind of wait. For a timed wait it counts down with secondsLeft() and
 * waitText().
 */
#include "viewmodels/VMStopWording.h"

#include "models/VMRecord.h"
#include "utilities/PluralText.h"

#include <QCoreApplication>

namespace halvane::VMStopWording {

namespace {
QString trVMStopWording(const char *text)
{
    return QCoreApplication::translate("VMStopWording", text);
}
} // namespace

QString confirmation(const VMRecord &vm)
{
    // Guests that ask inside before shutting down get the longer wording, which tells the user to
    // click Shut Down within the grace.
    if (vm.shutdownAsksInsideGuest())
        return macOSConfirmation(vm);
    return trVMStopWording("Stopping \"%1\" asks the guest to shut down. Unsaved work inside it may be lost.")
        .arg(vm.name());
}

QString macOSConfirmation(const VMRecord &vm)
{
    return trVMStopWording("Stopping \u201c%1\u201d presses its power button. macOS then asks inside the VM "
                           "whether to shut down: click Shut Down in the VM's window. If nobody does within "
                           "30 seconds, Halvane powers it off and unsaved work may be lost.")
        .arg(vm.name());
}

QString forcedNotice(const VMRecord &vm)
{
    if (vm.shutdownAsksInsideGuest())
        return trVMStopWording("\u201c%1\u201d didn't shut down within 30 seconds, so it was powered off. macOS "
                               "asks inside the VM before it shuts down; next time, click Shut Down in the "
                               "VM's window. Anything that wasn't saved inside the guest may be lost.")
            .arg(vm.name());
    return trVMStopWording("\u201c%1\u201d didn't respond to the shutdown request within 30 seconds, so it was "
                           "powered off. Anything that wasn't saved inside the guest may be lost.")
        .arg(vm.name());
}

QString waitText(qint64 secondsLeft)
{
    if (secondsLeft <= 0)
        return trVMStopWording("Shutting down\u2026 Powering off now.");
    return pluralText("VMStopWording", "Shutting down\u2026 Powered off in %n second if the guest does not stop.",
                      "Shutting down\u2026 Powered off in %n seconds if the guest does not stop.", secondsLeft);
}

qint64 secondsLeft(const QDateTime &now, const QDateTime &forcedAt)
{
    const qint64 milliseconds = now.msecsTo(forcedAt);
    // Rounds up so that a partial second still counts. 29001 ms left gives (29001 + 999) / 1000 =
    // 30, and 1 ms gives 1. A moment already passed gives 0, which waitText() reads as powering
    // off now.
    return milliseconds <= 0 ? 0 : (milliseconds + 999) / 1000;
}

std::optional<QString> waitLine(std::optional<VMStateWording::ShutdownWait> wait,
                                const std::optional<QDateTime> &forcedAt, const QDateTime &now)
{
    if (!wait)
        return std::nullopt;
    // Held and self-finishing waits return their words before forcedAt is looked at, because
    // nothing will power the VM off.
    switch (*wait) {
    case VMStateWording::ShutdownWait::timed:
        break;
    case VMStateWording::ShutdownWait::held:
        return trVMStopWording("Shutting down\u2026 Not powered off while Halvane waits for your answer.");
    case VMStateWording::ShutdownWait::byItself:
        return trVMStopWording("Shutting down\u2026 The guest finishes by itself; Halvane does not power it off.");
    }
    // A timed wait whose power-off moment is not known shows no line rather than a countdown
    // without a number.
    if (!forcedAt)
        return std::nullopt;
    return waitText(secondsLeft(now, *forcedAt));
}

} // namespace halvane::VMStopWording
