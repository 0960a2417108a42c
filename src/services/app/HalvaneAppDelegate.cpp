#include "services/app/HalvaneAppDelegate.h"

#include "engine/VMEngineProtocol.h"
#include "models/VMRecord.h"
#include "services/app/AppDialogs.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/power/BatteryGuardService.h"
#include "services/storage/LongOperationRegistry.h"

#include <QLocale>

#include <algorithm>

namespace halvane {

HalvaneAppDelegate::LaunchHandler HalvaneAppDelegate::launchHandler;
HalvaneAppDelegate::SuspendAllHandler HalvaneAppDelegate::suspendAllHandler;

HalvaneAppDelegate::HalvaneAppDelegate(AppDialogs &dialogs, LongOperationRegistry &operations,
                                       VMOperationGate &gate, VMEngineProtocol &engines, QObject *parent)
    : QObject(parent), m_dialogs(dialogs), m_operations(operations), m_gate(gate), m_engines(engines)
{
}

void HalvaneAppDelegate::applicationDidFinishLaunching()
{
    if (launchHandler)
        launchHandler();
}

HalvaneAppDelegate::QuitFacts HalvaneAppDelegate::currentQuitFacts() const
{
    QuitFacts facts;
    facts.operationNames = m_operations.active().values();
    facts.busyVMCount = int(m_gate.busyVMIDs().size());
    facts.hasRunningVMs = m_engines.hasRunningVMs();
    const QList<QUuid> running = facts.hasRunningVMs ? m_engines.runningVMIDs() : QList<QUuid>();
    facts.runningVMCount = int(running.size());
    for (const QUuid &id : running) {
        if (m_engines.saveStateBlocker(id))
            ++facts.unsuspendableVMCount;
    }
    facts.hasSuspendHandler = bool(suspendAllHandler);
    return facts;
}

std::optional<HalvaneAppDelegate::QuitPrompt> HalvaneAppDelegate::quitPrompt(const QuitFacts &facts)
{
    QStringList names = facts.operationNames;
    // Plain comparison of the UTF-16 code units: the order does not follow the locale.
    std::sort(names.begin(), names.end());
    const bool busy = facts.busyVMCount > 0;
    if (!facts.hasRunningVMs && !busy && names.isEmpty())
        return std::nullopt;

    QuitPrompt prompt;
    prompt.messageText = tr("Quit Halvane?");
    QStringList lines;
    if (!names.isEmpty() || busy) {
        QStringList items = names;
        if (busy)
            items.append(tr("A snapshot, clone, backup or suspend"));
        lines.append(tr("Still in progress: %1. Quitting now interrupts it, and what it has not "
                        "finished is discarded.")
                         .arg(QLocale().createSeparatedList(items)));
    }
    if (facts.hasRunningVMs)
        lines.append(tr("Quitting will stop %1 running virtual machine(s).").arg(facts.runningVMCount));
    prompt.offersSuspend = facts.hasRunningVMs && names.isEmpty() && !busy && facts.hasSuspendHandler
                           && facts.unsuspendableVMCount < facts.runningVMCount;
    if (prompt.offersSuspend) {
        lines.append(tr("Suspend VMs and Quit keeps their running state and resumes where they left "
                        "off next time."));
        if (facts.unsuspendableVMCount > 0)
            lines.append(tr("%1 of them cannot keep its running state on this computer and is shut down "
                            "instead.")
                             .arg(facts.unsuspendableVMCount));
    }
    prompt.informativeText = lines.join(QStringLiteral("\n\n"));

    prompt.buttons.append(facts.hasRunningVMs ? tr("Stop VMs and Quit") : tr("Quit Anyway"));
    prompt.choices.append(QuitChoice::stopOrQuitAnyway);
    if (prompt.offersSuspend) {
        prompt.buttons.append(tr("Suspend VMs and Quit"));
        prompt.choices.append(QuitChoice::suspend);
    }
    prompt.buttons.append(tr("Cancel"));
    prompt.choices.append(QuitChoice::cancel);
    return prompt;
}

HalvaneAppDelegate::TerminateReply HalvaneAppDelegate::applicationShouldTerminate()
{
    // A second request while the first one's work runs changes nothing; that work ends in a
    // reply of its own.
    if (m_terminationPending)
        return TerminateReply::terminateLater;

    const QuitFacts facts = currentQuitFacts();
    const std::optional<QuitPrompt> prompt = quitPrompt(facts);
    if (!prompt)
        return TerminateReply::terminateNow;

    AppDialogs::Alert alert;
    alert.style = AppDialogs::AlertStyle::warning;
    alert.messageText = prompt->messageText;
    alert.informativeText = prompt->informativeText;
    alert.buttons = prompt->buttons;
    const int pressed = m_dialogs.runModal(alert);
    // Closing the alert without a button (Escape, the window's close button) is Cancel.
    const QuitChoice choice = pressed >= 0 && pressed < prompt->choices.size()
        ? prompt->choices.at(pressed)
        : QuitChoice::cancel;

    switch (choice) {
    case QuitChoice::cancel:
        return TerminateReply::terminateCancel;
    case QuitChoice::stopOrQuitAnyway:
        if (!facts.hasRunningVMs)
            return TerminateReply::terminateNow;
        m_terminationPending = true;
        m_pending.emplace(stopThenReply(QPointer<HalvaneAppDelegate>(this), &m_engines));
        return TerminateReply::terminateLater;
    case QuitChoice::suspend:
        m_terminationPending = true;
        m_pending.emplace(suspendThenReply(QPointer<HalvaneAppDelegate>(this), &m_engines));
        return TerminateReply::terminateLater;
    }
    return TerminateReply::terminateCancel;
}

HalvaneAppDelegate::TerminateReply HalvaneAppDelegate::terminateWithoutPrompt()
{
    if (m_terminationPending)
        return TerminateReply::terminateLater;
    const QuitFacts facts = currentQuitFacts();
    if (!facts.hasRunningVMs)
        return TerminateReply::terminateNow;
    m_terminationPending = true;
    const std::optional<QuitPrompt> prompt = quitPrompt(facts);
    if (prompt && prompt->offersSuspend)
        m_pending.emplace(suspendThenReply(QPointer<HalvaneAppDelegate>(this), &m_engines));
    else
        m_pending.emplace(stopThenReply(QPointer<HalvaneAppDelegate>(this), &m_engines));
    return TerminateReply::terminateLater;
}

Task<void> HalvaneAppDelegate::stopThenReply(QPointer<HalvaneAppDelegate> self, VMEngineProtocol *engines)
{
    co_await yieldToEventLoop();
    if (!self)
        co_return;
    try {
        co_await engines->shutdownAll(shutdownTimeoutSeconds);
    } catch (...) {
        // VMs that would not stop are the engines' to end; quitting goes ahead.
    }
    if (self)
        self->finishPending();
}

Task<void> HalvaneAppDelegate::suspendThenReply(QPointer<HalvaneAppDelegate> self, VMEngineProtocol *engines)
{
    co_await yieldToEventLoop();
    if (!self)
        co_return;
    if (suspendAllHandler) {
        SuspendAllHandler handler = suspendAllHandler;
        try {
            SuspendAllResult result = co_await handler();
            Q_UNUSED(result)
        } catch (...) {
        }
    }
    if (!self)
        co_return;
    // A VM that could be neither suspended nor stopped, or that was started while the others
    // were being suspended, would otherwise be cut off when the process ends.
    if (engines->hasRunningVMs()) {
        try {
            co_await engines->shutdownAll(shutdownTimeoutSeconds);
        } catch (...) {
        }
    }
    if (self)
        self->finishPending();
}

void HalvaneAppDelegate::finishPending()
{
    m_terminationPending = false;
    // Queued so that the reply never runs inside the coroutine that produced it.
    QMetaObject::invokeMethod(this, [this] { Q_EMIT replyToApplicationShouldTerminate(true); },
                              Qt::QueuedConnection);
}

Task<HalvaneAppDelegate::SuspendAllResult> HalvaneAppDelegate::suspendAll(BatteryProtectableVMs &vms)
{
    SuspendAllResult result;
    const QList<std::shared_ptr<VMRecord>> list = vms.vms();
    for (const std::shared_ptr<VMRecord> &vm : list) {
        if (vm->isDetachedFromStore())
            continue;
        if (vm->status() != VMStatus::running && vm->status() != VMStatus::paused)
            continue;
        bool suspended = false;
        try {
            co_await vms.suspendVM(vm);
            suspended = true;
        } catch (...) {
        }
        if (suspended) {
            ++result.suspendedCount;
            continue;
        }
        bool stopped = false;
        try {
            co_await vms.stopVM(vm, false);
            stopped = true;
        } catch (...) {
        }
        if (stopped)
            ++result.stoppedCount;
        else
            ++result.failedCount;
    }
    co_return result;
}

} // namespace halvane
