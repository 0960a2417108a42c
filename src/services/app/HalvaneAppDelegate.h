#pragma once

#include "core/async/AsyncStream.h"
#include "core/async/Task.h"
#include "services/app/AppDialogs.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <optional>

namespace halvane {

class BatteryProtectableVMs;
class LongOperationRegistry;
class VMEngineProtocol;
class VMOperationGate;

// The application's answers to "finished launching" and "may I quit?". Quitting goes ahead at
// once when no VM runs and no work is busy; otherwise the user is asked, and running VMs are
// stopped or suspended before the application ends. This is the only place that protects
// running guests and unfinished work from an abrupt quit.
//
// Lives on the GUI thread.
class HalvaneAppDelegate final : public QObject
{
    Q_OBJECT

public:
    // What the suspend-all handler did, one count per VM it touched.
    struct SuspendAllResult
    {
        int suspendedCount = 0;
        int stoppedCount = 0; // suspend failed or impossible, then stopped
        int failedCount = 0;  // neither suspended nor stopped
        // The user called the quit off after a suspend failed: that VM and those not reached
        // yet keep running, and the application does not quit.
        bool cancelled = false;

        bool operator==(const SuspendAllResult &) const = default;
    };

    // The user's answer when a VM's suspend failed during "Suspend VMs and Quit".
    enum class FailedSuspendChoice {
        stopAndQuit, // shut the VM down (powered off after the engines' timeout) and go on
        cancel,      // keep it running and call the quit off
    };
    // A VM whose suspend failed during the quit, and where the quit's other VMs stand.
    struct FailedSuspend
    {
        QString vmName;
        QString reason; // why, in words the user can act on
        QStringList suspended;    // VMs this quit has suspended already
        QStringList shuttingDown; // VMs whose graceful stop this quit began, still under way
        QStringList notReached;   // VMs still waiting for their suspend, still running

        bool operator==(const FailedSuspend &) const = default;
    };
    // Asks the user what to do about the VM whose suspend failed. `changes` gives where the
    // quit's other VMs stand anew each time that changes while the question is open (a guest
    // the quit asked to shut down has finished), so that its words stay true; it ends when
    // the question is answered.
    using FailedSuspendQuestion =
        std::function<Task<FailedSuspendChoice>(FailedSuspend failure, AsyncStream<FailedSuspend> changes)>;
    // The question's informative text: the reason, what each button does, and what Cancel
    // does to the quit's other VMs, named.
    static QString failedSuspendText(const FailedSuspend &failure);

    using LaunchHandler = std::function<void()>;
    // `ask` is empty when nobody is there to answer (a termination signal, the session's end):
    // a VM whose suspend fails is then shut down.
    using SuspendAllHandler = std::function<Task<SuspendAllResult>(FailedSuspendQuestion ask)>;

    // Class-level slots, set by the application's start-up and read here. Both start empty.
    static LaunchHandler launchHandler;
    static SuspendAllHandler suspendAllHandler;

    // A VM the quit stops or suspends.
    struct RunningVM
    {
        QString name;
        // Why its engine cannot save its state (VMEngineProtocol::saveStateBlocker): "Suspend
        // VMs and Quit" shuts it down instead.
        std::optional<QString> suspendBlocker;
    };

    // The facts a quit decision reads, taken once before anything is shown.
    struct QuitFacts
    {
        QStringList operationNames; // the long operations' names, in any order
        int busyVMCount = 0;        // VMs inside an exclusive operation
        bool hasRunningVMs = false;
        QList<RunningVM> runningVMs; // by name
        bool hasSuspendHandler = false;

        int unsuspendableVMCount() const;
    };

    enum class QuitChoice { stopOrQuitAnyway, suspend, cancel };

    // What the quit alert shows; nothing when quitting may go ahead at once.
    struct QuitPrompt
    {
        QString messageText;
        QString informativeText;
        // In the order added; choices[i] is what buttons[i] does.
        QStringList buttons;
        QList<QuitChoice> choices;
        bool offersSuspend = false;
    };
    static std::optional<QuitPrompt> quitPrompt(const QuitFacts &facts);

    enum class TerminateReply { terminateNow, terminateCancel, terminateLater };

    // The engines' graceful timeout when VMs are stopped on quit.
    static constexpr double shutdownTimeoutSeconds = 30;

    // What the quit's work does to a VM, told before it begins so the windows can show it.
    enum class QuitStep {
        waiting,    // its state is saved once the VMs before it are done
        suspending, // its state is being saved
        stopping,   // asked to shut down; powered off at the time given, if it has not
        released,   // the quit was called off: it no longer covers the VM
    };
    using QuitProgress = std::function<void(const QUuid &vmID, QuitStep step, const QDateTime &forcedAt)>;
    // The names of VMs by identifier, as the library has them; nothing for a VM it does not
    // know (the prompt then names it by its identifier).
    using VMNames = std::function<std::optional<QString>(const QUuid &vmID)>;

    // All references must outlive the delegate.
    HalvaneAppDelegate(AppDialogs &dialogs, LongOperationRegistry &operations, VMOperationGate &gate,
                       VMEngineProtocol &engines, QObject *parent = nullptr);

    // Runs the launch handler when one is set.
    void applicationDidFinishLaunching();

    void setVMNames(VMNames names) { m_vmNames = std::move(names); }
    // Told about each VM the quit's own stop begins on (the suspend handler tells its own).
    void setQuitProgress(QuitProgress progress) { m_progress = std::move(progress); }

    // Decides, asking the user when needed. With terminateLater the deferred work runs on the
    // event loop and replyToApplicationShouldTerminate(true) follows once, when it is done.
    TerminateReply applicationShouldTerminate();

    // The same decision without asking anyone, for a request to end that cannot wait for an
    // answer (SIGTERM, SIGINT or SIGHUP, the end of the desktop session): at once when no VM
    // runs (unfinished work is interrupted, as "Quit Anyway" does); otherwise the running VMs
    // are suspended where the prompt would offer it (a VM whose suspend fails is stopped),
    // else stopped as "Stop VMs and Quit" does (gracefully, forced after the engines'
    // timeout), and replyToApplicationShouldTerminate(true) follows once that is done. While
    // a quit's work already runs, a failed suspend's question that is up is closed and that
    // VM shut down: nobody may be left to answer it. Never answers terminateCancel.
    TerminateReply terminateWithoutPrompt();

    QuitFacts currentQuitFacts() const;
    bool isTerminationPending() const { return m_terminationPending; }

    // Suspends every running or paused VM of `vms`, one after the other. A VM whose state its
    // engine cannot save is not tried: it is stopped as "Stop VMs and Quit" stops it
    // (gracefully, powered off after the engines' timeout), and all such stops begin together
    // with the first suspend, under one deadline. When a suspend fails, `ask` decides: shut
    // that VM down too and go on, or call the quit off (the VMs suspended so far stay
    // suspended, the stops already begun go on, the rest keep running; the result says
    // cancelled and does not wait for the stops, whose guests, already asked, go on shutting
    // down without being powered off). While the question is open no stop the quit began
    // powers its VM off (BatteryProtectableVMs::holdForcedStop); after "Stop VM and Quit"
    // they go on with what is left of their grace, and one whose grace ran out meanwhile
    // powers its VM off at once. Without `ask` the VM is shut down and the log says why.
    // `progress` hears of every VM the quit covers before the first step begins, again when
    // its step changes, and of the release of every VM it covered when a cancel ends it.
    // Never throws.
    static Task<SuspendAllResult> suspendAll(BatteryProtectableVMs &vms, QuitProgress progress = {},
                                             FailedSuspendQuestion ask = {});

Q_SIGNALS:
    // Sent once per terminateLater, after its work; the application then quits.
    void replyToApplicationShouldTerminate(bool shouldTerminate);

private:
    static Task<void> stopThenReply(QPointer<HalvaneAppDelegate> self, VMEngineProtocol *engines);
    // `withUser`: someone answered the prompt and can answer a failed suspend's question.
    static Task<void> suspendThenReply(QPointer<HalvaneAppDelegate> self, VMEngineProtocol *engines, bool withUser);
    // The question after a failed suspend, as an alert.
    FailedSuspendChoice askAboutFailedSuspend(const FailedSuspend &failure);
    static AppDialogs::Alert failedSuspendAlert(const FailedSuspend &failure);
    static Task<FailedSuspendChoice> answerFailedSuspend(QPointer<HalvaneAppDelegate> self, FailedSuspend failure,
                                                         AsyncStream<FailedSuspend> changes);
    // Rewords the open question each time `changes` gives new facts, until it ends or is
    // cancelled.
    static Task<void> followFailedSuspend(QPointer<HalvaneAppDelegate> self, AsyncStream<FailedSuspend> changes);
    // Stops every VM the engines run (shutdownAll), telling each one's countdown first.
    static Task<void> stopAll(QPointer<HalvaneAppDelegate> self, VMEngineProtocol *engines);
    void finishPending();
    bool m_terminationPending = false;
    // A termination signal came while a failed suspend's question was open: its answer no
    // longer matters, the VM is shut down.
    bool m_userGone = false;
    // The failed suspend's question as it is shown now, while it is open.
    std::optional<AppDialogs::Alert> m_openQuestion;

    AppDialogs &m_dialogs;
    LongOperationRegistry &m_operations;
    VMOperationGate &m_gate;
    VMEngineProtocol &m_engines;
    VMNames m_vmNames;
    QuitProgress m_progress;
    std::optional<Task<void>> m_pending;
};

} // namespace halvane
