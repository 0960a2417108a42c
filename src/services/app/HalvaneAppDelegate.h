#pragma once

#include "core/async/Task.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>

namespace halvane {

class AppDialogs;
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
        int stoppedCount = 0; // suspend failed, then stopped
        int failedCount = 0;  // neither suspended nor stopped

        bool operator==(const SuspendAllResult &) const = default;
    };

    using LaunchHandler = std::function<void()>;
    using SuspendAllHandler = std::function<Task<SuspendAllResult>()>;

    // Class-level slots, set by the application's start-up and read here. Both start empty.
    static LaunchHandler launchHandler;
    static SuspendAllHandler suspendAllHandler;

    // The facts a quit decision reads, taken once before anything is shown.
    struct QuitFacts
    {
        QStringList operationNames; // the long operations' names, in any order
        int busyVMCount = 0;        // VMs inside an exclusive operation
        bool hasRunningVMs = false;
        int runningVMCount = 0;
        // Running VMs whose engine cannot save their state (VMEngineProtocol::saveStateBlocker):
        // suspending is offered only when at least one running VM can be suspended.
        int unsuspendableVMCount = 0;
        bool hasSuspendHandler = false;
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

    // All references must outlive the delegate.
    HalvaneAppDelegate(AppDialogs &dialogs, LongOperationRegistry &operations, VMOperationGate &gate,
                       VMEngineProtocol &engines, QObject *parent = nullptr);

    // Runs the launch handler when one is set.
    void applicationDidFinishLaunching();

    // Decides, asking the user when needed. With terminateLater the deferred work runs on the
    // event loop and replyToApplicationShouldTerminate(true) follows once, when it is done.
    TerminateReply applicationShouldTerminate();

    // The same decision without asking anyone, for a request to end that cannot wait for an
    // answer (SIGTERM, SIGINT or SIGHUP, the end of the desktop session): at once when no VM
    // runs (unfinished work is interrupted, as "Quit Anyway" does); otherwise the running VMs
    // are suspended where the prompt would offer it (a VM whose suspend fails is stopped),
    // else stopped as "Stop VMs and Quit" does (gracefully, forced after the engines'
    // timeout), and replyToApplicationShouldTerminate(true) follows once that is done. Never
    // answers terminateCancel.
    TerminateReply terminateWithoutPrompt();

    QuitFacts currentQuitFacts() const;
    bool isTerminationPending() const { return m_terminationPending; }

    // Suspends every running or paused VM of `vms`, one after the other; a VM whose suspend
    // fails is stopped instead. Never throws.
    static Task<SuspendAllResult> suspendAll(BatteryProtectableVMs &vms);

Q_SIGNALS:
    // Sent once per terminateLater, after its work; the application then quits.
    void replyToApplicationShouldTerminate(bool shouldTerminate);

private:
    static Task<void> stopThenReply(QPointer<HalvaneAppDelegate> self, VMEngineProtocol *engines);
    static Task<void> suspendThenReply(QPointer<HalvaneAppDelegate> self, VMEngineProtocol *engines);
    void finishPending();
    bool m_terminationPending = false;

    AppDialogs &m_dialogs;
    LongOperationRegistry &m_operations;
    VMOperationGate &m_gate;
    VMEngineProtocol &m_engines;
    std::optional<Task<void>> m_pending;
};

} // namespace halvane
