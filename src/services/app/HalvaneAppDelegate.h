#pragma once

#include "core/async/Task.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUuid>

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
        suspending, // its state is being saved
        stopping,   // asked to shut down; powered off at the time given, if it has not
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
    // timeout), and replyToApplicationShouldTerminate(true) follows once that is done. Never
    // answers terminateCancel.
    TerminateReply terminateWithoutPrompt();

    QuitFacts currentQuitFacts() const;
    bool isTerminationPending() const { return m_terminationPending; }

    // Suspends every running or paused VM of `vms`, one after the other. A VM whose state its
    // engine cannot save is not tried; it and every VM whose suspend fails are then stopped
    // side by side, as "Stop VMs and Quit" stops them: gracefully, powered off after the
    // engines' timeout. `progress` hears of each VM before its step. Never throws.
    static Task<SuspendAllResult> suspendAll(BatteryProtectableVMs &vms, QuitProgress progress = {});

Q_SIGNALS:
    // Sent once per terminateLater, after its work; the application then quits.
    void replyToApplicationShouldTerminate(bool shouldTerminate);

private:
    static Task<void> stopThenReply(QPointer<HalvaneAppDelegate> self, VMEngineProtocol *engines);
    static Task<void> suspendThenReply(QPointer<HalvaneAppDelegate> self, VMEngineProtocol *engines);
    // Stops every VM the engines run (shutdownAll), telling each one's countdown first.
    static Task<void> stopAll(QPointer<HalvaneAppDelegate> self, VMEngineProtocol *engines);
    void finishPending();
    bool m_terminationPending = false;

    AppDialogs &m_dialogs;
    LongOperationRegistry &m_operations;
    VMOperationGate &m_gate;
    VMEngineProtocol &m_engines;
    VMNames m_vmNames;
    QuitProgress m_progress;
    std::optional<Task<void>> m_pending;
};

} // namespace halvane
