#include "services/app/HalvaneAppDelegate.h"

#include "core/errors/Error.h"
#include "core/logging/Logger.h"
#include "engine/VMEngineProtocol.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/app/AppDialogs.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/power/BatteryGuardService.h"
#include "services/storage/LongOperationRegistry.h"

#include "utilities/ListFormatter.h"
#include "utilities/PluralText.h"


#include <QObject>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace halvane {

namespace {

const Logger &quitLogger()
{
    static const Logger logger(QStringLiteral("HalvaneAppDelegate"));
    return logger;
}

// Why a suspend failed, in the words that follow "Could not suspend <VM>: ".
QString quitSuspendFailureReason(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HalvaneError &error) {
        if (error.kind() == HalvaneError::Kind::vmSuspendFailed && !error.secondText().isEmpty())
            return error.secondText();
        return error.description();
    } catch (...) {
        return ErrorInfo::from(std::current_exception()).description;
    }
}

bool quitVMIsLive(const VMRecord &vm)
{
    return vm.status() == VMStatus::running || vm.status() == VMStatus::paused;
}

// Stops one VM for the quit; true when it stopped.
Task<bool> quitStopOne(BatteryProtectableVMs *vms, std::shared_ptr<VMRecord> vm)
{
    try {
        Task<void> stopping = vms->stopVM(vm, false);
        co_await stopping;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        co_return false;
    }
    co_return true;
}

} // namespace

int HalvaneAppDelegate::QuitFacts::unsuspendableVMCount() const
{
    return int(std::count_if(runningVMs.cbegin(), runningVMs.cend(),
                             [](const RunningVM &vm) { return vm.suspendBlocker.has_value(); }));
}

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
    for (const QUuid &id : running) {
        const std::optional<QString> name = m_vmNames ? m_vmNames(id) : std::nullopt;
        facts.runningVMs.append({name.value_or(id.toString(QUuid::WithoutBraces).toUpper()),
                                 m_engines.saveStateBlocker(id)});
    }
    // The engines keep no order a user would know; the prompt lists the VMs by name.
    std::sort(facts.runningVMs.begin(), facts.runningVMs.end(),
              [](const RunningVM &a, const RunningVM &b) { return a.name.localeAwareCompare(b.name) < 0; });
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
                         .arg(ListFormatter::conjunction(items)));
    }
    const int running = int(facts.runningVMs.size());
    const int unsuspendable = facts.unsuspendableVMCount();
    if (facts.hasRunningVMs)
        lines.append(pluralText("HalvaneAppDelegate", "Quitting will stop %n running virtual machine.",
                                "Quitting will stop %n running virtual machines.", running));
    const bool suspendPossible = facts.hasRunningVMs && names.isEmpty() && !busy && facts.hasSuspendHandler;
    prompt.offersSuspend = suspendPossible && unsuspendable < running;
    // The buttons name one VM or several, as the count line does.
    const bool oneVM = running == 1;
    if (prompt.offersSuspend && unsuspendable == 0) {
        lines.append(oneVM ? tr("Suspend VM and Quit keeps its running state, and it resumes where it left off next "
                                "time.")
                           : tr("Suspend VMs and Quit keeps their running state, and they resume where they left off "
                                "next time."));
    } else if (prompt.offersSuspend) {
        // What happens to each VM, once they do not all share the same fate.
        QStringList fates{tr("With Suspend VMs and Quit:")};
        for (const RunningVM &vm : facts.runningVMs) {
            fates.append(vm.suspendBlocker
                             ? tr("\u2022 \u201c%1\u201d is shut down instead: it can't be suspended, because %2.")
                                   .arg(vm.name, *vm.suspendBlocker)
                             : tr("\u2022 \u201c%1\u201d is suspended: it keeps its running state and resumes where "
                                  "it left off next time.")
                                   .arg(vm.name));
        }
        lines.append(fates.join(u'\n'));
    } else if (suspendPossible) {
        // No VM can be suspended: say why, so the missing choice is no mystery.
        QStringList reasons;
        for (const RunningVM &vm : facts.runningVMs)
            reasons.append(tr("\u201c%1\u201d can't be suspended, because %2.").arg(vm.name, *vm.suspendBlocker));
        lines.append(reasons.join(u'\n'));
    }
    prompt.informativeText = lines.join(QStringLiteral("\n\n"));

    if (!facts.hasRunningVMs)
        prompt.buttons.append(tr("Quit Anyway"));
    else
        prompt.buttons.append(oneVM ? tr("Stop VM and Quit") : tr("Stop VMs and Quit"));
    prompt.choices.append(QuitChoice::stopOrQuitAnyway);
    if (prompt.offersSuspend) {
        prompt.buttons.append(oneVM ? tr("Suspend VM and Quit") : tr("Suspend VMs and Quit"));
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
        m_userGone = false;
        m_pending.emplace(suspendThenReply(QPointer<HalvaneAppDelegate>(this), &m_engines, true));
        return TerminateReply::terminateLater;
    }
    return TerminateReply::terminateCancel;
}

HalvaneAppDelegate::TerminateReply HalvaneAppDelegate::terminateWithoutPrompt()
{
    if (m_terminationPending) {
        // Nobody may be left to answer a failed suspend's question: the VM is shut down.
        m_userGone = true;
        m_dialogs.closeOpenAlerts();
        return TerminateReply::terminateLater;
    }
    const QuitFacts facts = currentQuitFacts();
    if (!facts.hasRunningVMs)
        return TerminateReply::terminateNow;
    m_terminationPending = true;
    const std::optional<QuitPrompt> prompt = quitPrompt(facts);
    if (prompt && prompt->offersSuspend)
        m_pending.emplace(suspendThenReply(QPointer<HalvaneAppDelegate>(this), &m_engines, false));
    else
        m_pending.emplace(stopThenReply(QPointer<HalvaneAppDelegate>(this), &m_engines));
    return TerminateReply::terminateLater;
}

Task<void> HalvaneAppDelegate::stopAll(QPointer<HalvaneAppDelegate> self, VMEngineProtocol *engines)
{
    if (self && self->m_progress) {
        // The engines wait this long for each guest before they power it off.
        const QDateTime forcedAt =
            QDateTime::currentDateTimeUtc().addMSecs(qint64(shutdownTimeoutSeconds * 1000));
        for (const QUuid &id : engines->runningVMIDs())
            self->m_progress(id, QuitStep::stopping, forcedAt);
    }
    try {
        Task<void> stopping = engines->shutdownAll(shutdownTimeoutSeconds);
        co_await stopping;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        // VMs that would not stop are the engines' to end; quitting goes ahead.
    }
}

Task<void> HalvaneAppDelegate::stopThenReply(QPointer<HalvaneAppDelegate> self, VMEngineProtocol *engines)
{
    co_await yieldToEventLoop();
    if (!self)
        co_return;
    Task<void> stopping = stopAll(self, engines);
    co_await stopping;
    if (self)
        self->finishPending();
}

Task<void> HalvaneAppDelegate::suspendThenReply(QPointer<HalvaneAppDelegate> self, VMEngineProtocol *engines,
                                                bool withUser)
{
    co_await yieldToEventLoop();
    if (!self)
        co_return;
    bool cancelled = false;
    if (suspendAllHandler) {
        SuspendAllHandler handler = suspendAllHandler;
        FailedSuspendQuestion ask;
        if (withUser) {
            ask = [self](FailedSuspend failure, AsyncStream<FailedSuspend> changes) {
                return answerFailedSuspend(self, std::move(failure), std::move(changes));
            };
        }
        try {
            SuspendAllResult result = co_await handler(std::move(ask));
            cancelled = result.cancelled;
        } catch (...) {
        }
    }
    if (!self)
        co_return;
    if (cancelled) {
        // The user stays: no reply follows, and the next request to quit asks afresh.
        self->m_terminationPending = false;
        co_return;
    }
    // A VM that could be neither suspended nor stopped, or that was started while the others
    // were being suspended, would otherwise be cut off when the process ends.
    if (engines->hasRunningVMs()) {
        Task<void> stopping = stopAll(self, engines);
        co_await stopping;
    }
    if (self)
        self->finishPending();
}

Task<HalvaneAppDelegate::FailedSuspendChoice> HalvaneAppDelegate::answerFailedSuspend(
    QPointer<HalvaneAppDelegate> self, FailedSuspend failure, AsyncStream<FailedSuspend> changes)
{
    if (!self)
        co_return FailedSuspendChoice::stopAndQuit;
    // Runs beside the alert, inside its event loop.
    Task<void> following = followFailedSuspend(self, std::move(changes));
    const FailedSuspendChoice choice = self->askAboutFailedSuspend(failure);
    following.cancel();
    co_return choice;
}

Task<void> HalvaneAppDelegate::followFailedSuspend(QPointer<HalvaneAppDelegate> self,
                                                   AsyncStream<FailedSuspend> changes)
{
    while (true) {
        const std::optional<FailedSuspend> now = co_await changes.next();
        if (!now || !self)
            co_return;
        if (!self->m_openQuestion)
            continue;
        AppDialogs::Alert updated = failedSuspendAlert(*now);
        self->m_dialogs.updateOpenAlert(*self->m_openQuestion, updated);
        self->m_openQuestion = std::move(updated);
    }
}

QString HalvaneAppDelegate::failedSuspendText(const FailedSuspend &failure)
{
    const auto quoted = [](const QStringList &names) {
        QStringList items;
        for (const QString &name : names)
            items.append(QStringLiteral("\u201c%1\u201d").arg(name));
        return ListFormatter::conjunction(items);
    };
    QStringList cancel{tr("Cancel keeps it running and Halvane open.")};
    if (!failure.notReached.isEmpty()) {
        cancel.append(failure.notReached.size() == 1
                          ? tr("%1 keeps running too.").arg(quoted(failure.notReached))
                          : tr("%1 keep running too.").arg(quoted(failure.notReached)));
    }
    if (!failure.suspended.isEmpty()) {
        cancel.append(failure.suspended.size() == 1 ? tr("%1 stays suspended.").arg(quoted(failure.suspended))
                                                    : tr("%1 stay suspended.").arg(quoted(failure.suspended)));
    }
    if (!failure.shuttingDown.isEmpty()) {
        // The guest was asked already: Cancel lets it finish, it does not take its power.
        cancel.append(failure.shuttingDown.size() == 1
                          ? tr("%1 is already shutting down: it finishes by itself, and Cancel does not power it "
                               "off.")
                                .arg(quoted(failure.shuttingDown))
                          : tr("%1 are already shutting down: they finish by themselves, and Cancel does not "
                               "power them off.")
                                .arg(quoted(failure.shuttingDown)));
    }
    return tr("%1\n\nStop VM and Quit shuts it down: anything not saved inside it is lost, and it starts afresh "
              "next time. %2")
        .arg(failure.reason, cancel.join(u' '));
}

AppDialogs::Alert HalvaneAppDelegate::failedSuspendAlert(const FailedSuspend &failure)
{
    AppDialogs::Alert alert;
    alert.style = AppDialogs::AlertStyle::warning;
    alert.messageText = tr("\u201c%1\u201d Couldn't Be Suspended").arg(failure.vmName);
    alert.informativeText = failedSuspendText(failure);
    alert.buttons = {tr("Stop VM and Quit"), tr("Cancel")};
    return alert;
}

HalvaneAppDelegate::FailedSuspendChoice HalvaneAppDelegate::askAboutFailedSuspend(const FailedSuspend &failure)
{
    if (m_userGone)
        return FailedSuspendChoice::stopAndQuit;
    const AppDialogs::Alert alert = failedSuspendAlert(failure);
    m_openQuestion = alert;
    const int pressed = m_dialogs.runModal(alert);
    m_openQuestion.reset();
    // Closed because a termination signal came: nobody is there to keep it running for.
    if (pressed == 0 || m_userGone)
        return FailedSuspendChoice::stopAndQuit;
    return FailedSuspendChoice::cancel;
}

void HalvaneAppDelegate::finishPending()
{
    m_terminationPending = false;
    // Queued so that the reply never runs inside the coroutine that produced it.
    QMetaObject::invokeMethod(this, [this] { Q_EMIT replyToApplicationShouldTerminate(true); },
                              Qt::QueuedConnection);
}

Task<HalvaneAppDelegate::SuspendAllResult> HalvaneAppDelegate::suspendAll(BatteryProtectableVMs &vms,
                                                                          QuitProgress progress,
                                                                          FailedSuspendQuestion ask)
{
    SuspendAllResult result;
    BatteryProtectableVMs *list = &vms;
    const QList<std::shared_ptr<VMRecord>> records = vms.vms();
    QList<std::shared_ptr<VMRecord>> toSuspend;
    QList<std::shared_ptr<VMRecord>> unsavable;
    for (const std::shared_ptr<VMRecord> &vm : records) {
        if (vm->isDetachedFromStore())
            continue;
        if (vm->status() != VMStatus::running && vm->status() != VMStatus::paused)
            continue;
        // Its suspend would be refused at once; the prompt said it would be shut down.
        if (list->saveStateBlocker(vm->id()))
            unsavable.append(vm);
        else
            toSuspend.append(vm);
    }

    const auto deadline = [] {
        return QDateTime::currentDateTimeUtc().addMSecs(qint64(shutdownTimeoutSeconds * 1000));
    };
    // Every VM the quit covers shows its step before the first one begins: the windows hold
    // back controls that would fight it, and a VM whose turn has not come says it waits.
    const QDateTime forcedAt = deadline();
    if (progress) {
        for (const std::shared_ptr<VMRecord> &vm : std::as_const(unsavable))
            progress(vm->id(), QuitStep::stopping, forcedAt);
        for (const std::shared_ptr<VMRecord> &vm : std::as_const(toSuspend))
            progress(vm->id(), QuitStep::waiting, QDateTime());
    }
    // The guests that cannot be suspended get their whole wait while the others are saved,
    // so the quit takes one graceful wait however the work falls.
    std::vector<Task<bool>> stops;
    QList<std::shared_ptr<VMRecord>> stopping;
    for (const std::shared_ptr<VMRecord> &vm : std::as_const(unsavable)) {
        stops.push_back(quitStopOne(list, vm));
        stopping.append(vm);
    }

    QStringList suspended;
    for (qsizetype i = 0; i < toSuspend.size(); ++i) {
        const std::shared_ptr<VMRecord> &vm = toSuspend.at(i);
        if (progress)
            progress(vm->id(), QuitStep::suspending, QDateTime());
        std::exception_ptr failure;
        try {
            Task<void> suspending = list->suspendVM(vm);
            co_await suspending;
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            ++result.suspendedCount;
            suspended.append(vm->name());
            continue;
        }
        const QString reason = quitSuspendFailureReason(failure);
        // Where the quit's other VMs stand now: a stop that has ended needs no word about
        // Cancel, nor does a VM not reached that no longer runs.
        const auto describe = [&]() {
            FailedSuspend now;
            now.vmName = vm->name();
            now.reason = reason;
            now.suspended = suspended;
            for (const std::shared_ptr<VMRecord> &other : std::as_const(stopping)) {
                if (quitVMIsLive(*other))
                    now.shuttingDown.append(other->name());
            }
            for (qsizetype rest = i + 1; rest < toSuspend.size(); ++rest) {
                if (quitVMIsLive(*toSuspend.at(rest)))
                    now.notReached.append(toSuspend.at(rest)->name());
            }
            return now;
        };
        FailedSuspendChoice choice = FailedSuspendChoice::stopAndQuit;
        // The question promises that Cancel leaves the guests the quit asked to shut down
        // running: while it is open, none of their stops may take a guest's power. Their
        // grace goes on, so that "Stop VM and Quit" gives them only what is left of it.
        std::vector<ForcedStopHold> holds;
        if (ask) {
            for (const std::shared_ptr<VMRecord> &other : std::as_const(stopping)) {
                if (quitVMIsLive(*other))
                    holds.push_back(list->holdForcedStop(other->id()));
            }
            std::pair<AsyncStream<FailedSuspend>, AsyncStream<FailedSuspend>::Continuation> made =
                AsyncStream<FailedSuspend>::make();
            // The question's words follow the VMs while it is open: a guest that finishes
            // shutting down is no longer named as shutting down.
            auto told = std::make_shared<FailedSuspend>(describe());
            const AsyncStream<FailedSuspend>::Continuation tell = made.second;
            const auto recheck = [&describe, told, tell] {
                FailedSuspend now = describe();
                if (now == *told)
                    return;
                *told = now;
                tell.yield(std::move(now));
            };
            QObject watching;
            for (const std::shared_ptr<VMRecord> &other : std::as_const(stopping))
                QObject::connect(other.get(), &VMRecord::changed, &watching, recheck);
            for (qsizetype rest = i + 1; rest < toSuspend.size(); ++rest)
                QObject::connect(toSuspend.at(rest).get(), &VMRecord::changed, &watching, recheck);
            Task<FailedSuspendChoice> asking = ask(*told, std::move(made.first));
            choice = co_await asking;
            tell.finish();
        } else {
            quitLogger().notice(QStringLiteral("Shutting down %1 instead of suspending it, with nobody to ask: %2")
                                    .arg(vm->name(), reason));
        }
        if (choice == FailedSuspendChoice::cancel) {
            quitLogger().info(
                QStringLiteral("Quitting called off: %1 could not be suspended and keeps running").arg(vm->name()));
            result.cancelled = true;
            // The user called the quit off: the stops it began must not take a guest's power
            // when their grace ends. Each guest was asked and goes on shutting down by itself.
            // Withdrawn before their hold ends, so that none is forced in between.
            for (const std::shared_ptr<VMRecord> &other : std::as_const(stopping)) {
                list->withdrawForcedStop(other->id());
                if (quitVMIsLive(*other))
                    quitLogger().info(QStringLiteral("%1 goes on shutting down by itself; quitting no longer powers it "
                                                     "off")
                                          .arg(other->name()));
            }
            holds.clear();
            // Every VM the quit covered is the user's again: the suspended ones can be
            // resumed, the others keep running (or finish shutting down).
            if (progress) {
                for (const std::shared_ptr<VMRecord> &other : std::as_const(stopping))
                    progress(other->id(), QuitStep::released, QDateTime());
                for (const std::shared_ptr<VMRecord> &other : std::as_const(toSuspend))
                    progress(other->id(), QuitStep::released, QDateTime());
            }
            co_return result;
        }
        // Shut it down and go on: the stops held meanwhile go on with what is left of their
        // grace, and one whose grace ran out while the user was asked powers its VM off now.
        if (!holds.empty()) {
            quitLogger().info(QStringLiteral("Quitting goes on after %1 could not be suspended; the shutdowns it began "
                                             "go on with what is left of their grace")
                                  .arg(vm->name()));
        }
        holds.clear();
        if (progress)
            progress(vm->id(), QuitStep::stopping, deadline());
        stops.push_back(quitStopOne(list, vm));
        stopping.append(vm);
    }

    for (Task<bool> &stop : stops) {
        const bool stopped = co_await stop;
        if (stopped)
            ++result.stoppedCount;
        else
            ++result.failedCount;
    }
    co_return result;
}

} // namespace halvane
