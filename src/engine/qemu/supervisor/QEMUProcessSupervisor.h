#pragma once

#include "core/async/AsyncStream.h"
#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/ForcedStopHold.h"
#include "engine/VMBundle.h"
#include "engine/VMStopReason.h"
#include "engine/layers/ParentRewrite.h"
#include "engine/qemu/AcceleratedDriverProbe.h"
#include "engine/qemu/AcceleratedDriverSessionTracker.h"
#include "engine/qemu/QEMURuntimePaths.h"
#include "engine/qemu/QEMUSuspendState.h"
#include "engine/qemu/QMPConnection.h"
#include "engine/qemu/supervisor/QEMUDiskErrorPause.h"
#include "engine/qemu/supervisor/QEMUStderrTail.h"
#include "models/HalvaneVMConfig.h"
#include "models/RecordValueTypes.h"

#include <QDateTime>
#include <QObject>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

class QProcess;

namespace halvane {

// One run of one Windows VM: the QEMU child process, the TPM emulator (swtpm) when the run
// has a virtual TPM, the QMP connection to QEMU's control socket, the tail of QEMU's standard
// error, and the status the rest of the application sees. Lives on the GUI thread; every
// member is called there.
//
// Lifecycle: created stopped → start() (starting → running) → events, control operations
// and QEMU's exit move the status → terminate() (reached through QEMU's exit, or at once when
// a start fails before QEMU was launched) ends the run for good. terminate() is the single
// end of life: it closes the connection, sends SIGTERM to the TPM emulator and finishes
// every status stream exactly once. A failed start leaves the supervisor stopped with its
// streams finished.
//
// Waits, polls and time limits run on the injected clock. Callbacks and detached tasks hold
// the supervisor weakly: a destroyed supervisor drops late events and exits. Destroying it
// does not stop a run in an orderly way; the owner stops the run first (children still
// running at destruction are ended through the ProcessReaper rather than left behind).
class QEMUProcessSupervisor final : public QObject
{
    Q_OBJECT

public:
    using DiskErrorPause = QEMUDiskErrorPause;

    // Timing of the start.
    static constexpr qsizetype stderrTailCapacity = 65536;
    static constexpr Milliseconds swtpmSocketWait{10000};
    // swtpm makes its socket within a few tens of milliseconds; a coarser poll adds most of
    // its step to every start with a TPM.
    static constexpr Milliseconds swtpmSocketPoll{10};
    static constexpr double staleSwtpmGrace = 5.0;
    static constexpr Milliseconds qmpSocketPoll{10};
    static constexpr Milliseconds exitAfterConnectFailure{1000};
    static constexpr Milliseconds exitPoll{50};
    // Timing of the control operations.
    static constexpr double quitTimeout = 2.0;
    static constexpr double contBeforePowerdownTimeout = 5.0;
    static constexpr double powerdownTimeout = 10.0;
    static constexpr double pauseResumeTimeout = 10.0;
    static constexpr double inputTimeout = 10.0;
    static constexpr Milliseconds gracefulPoll{250};
    static constexpr double killAfterSeconds = 5.0;
    static constexpr Milliseconds exitWait{8000};
    static constexpr Milliseconds exitWaitPoll{100};
    static constexpr Milliseconds diskErrorRecheck{1500};
    static constexpr Milliseconds diskErrorRecheckPoll{50};
    // Timing of saving and restoring the guest state.
    static constexpr double migrateCommandTimeout = 30.0;
    static constexpr double migrationQueryTimeout = 30.0;
    static constexpr Milliseconds migrationPoll{300};
    static constexpr double cancelQueryTimeout = 5.0;
    static constexpr double cancelWaitAfterFailedSave = 30.0;
    static constexpr Milliseconds cancelPoll{200};
    static constexpr double incomingMigrationTimeout = 900.0;
    static constexpr Milliseconds verdictExitWait{1000};
    static constexpr Milliseconds verdictExitPoll{50};
    static constexpr double verdictQueryTimeout = 5.0;
    static constexpr double contAfterRestoreTimeout = 10.0;
    // Timing of the live overlay switch.
    static constexpr double blockCommandTimeout = 10.0;
    static constexpr double queryBlockTimeout = 5.0;
    // Accelerated-driver watch.
    static constexpr Milliseconds driverProbeInterval{10000};
    static constexpr qint64 driverNotInUseAfterSeconds = 90;

    // Starts nothing. Forgets any frame the display recorded for `id` before this run.
    // `clock` must outlive the supervisor and every task it starts.
    QEMUProcessSupervisor(QUuid id, HalvaneVMConfig config, VMBundle bundle,
                          double qmpConnectTimeout, Clock &clock = Clock::system(),
                          QObject *parent = nullptr);
    ~QEMUProcessSupervisor() override;

    const QUuid &id() const { return m_id; }
    // The last path component of the bundle directory: the VM's name in errors and logs.
    const QString &name() const { return m_name; }
    const HalvaneVMConfig &config() const { return m_config; }
    const VMBundle &bundle() const { return m_bundle; }
    VMStatus status() const { return m_status; }
    const std::optional<VMStopReason> &stopReason() const { return m_stopReason; }
    bool isTerminated() const { return m_isTerminated; }
    bool didRequestStop() const { return m_didRequestStop; }
    bool restoreRejectedState() const { return m_restoreRejectedState; }
    double qmpConnectTimeout() const { return m_qmpConnectTimeout; }
    const std::optional<DiskErrorPause> &diskErrorPause() const { return m_diskErrorPause; }
    // Whether QEMU and the TPM emulator end with the application (set before start()).
    enum class ChildLifetime {
        endsWithApplication, // the kernel ends them when this process ends, however it ends
        outlivesApplication, // they run on; a later run finds them and shuts them down over QMP
    };
    ChildLifetime childLifetime() const { return m_childLifetime; }
    void setChildLifetime(ChildLifetime lifetime) { m_childLifetime = lifetime; }
    const std::optional<QString> &runtimeDirectory() const { return m_runtimeDirectory; }
    void setRuntimeDirectory(std::optional<QString> directory) { m_runtimeDirectory = std::move(directory); }
    // What a state save writes beside the state file; set by the launch.
    const std::optional<QEMUSuspendFingerprint> &suspendFingerprint() const { return m_suspendFingerprint; }
    void setSuspendFingerprint(std::optional<QEMUSuspendFingerprint> fingerprint)
    {
        m_suspendFingerprint = std::move(fingerprint);
    }
    // Why QEMU would refuse to migrate this run's guest (its "blocked-reasons"), as it said
    // the last time refreshMigrationBlockers() asked; empty when nothing blocks a state save
    // or QEMU did not say.
    const QStringList &migrationBlockers() const { return m_migrationBlockers; }
    void setMigrationBlockers(QStringList reasons) { m_migrationBlockers = std::move(reasons); }
    // Asks QEMU again (query-migrate) and keeps its answer. The answer changes with the
    // devices (a device QEMU cannot save, added or removed) and with the guest (a 9p share
    // blocks saving while the guest has it mounted). A question that fails keeps the previous
    // answer and is logged; only a cancellation is thrown.
    static constexpr double migrationBlockerQueryTimeout = 5.0;
    Task<void> refreshMigrationBlockers(double timeout = migrationBlockerQueryTimeout);
    const QString &systemDiskTopNode() const { return m_systemDiskTopNode; }
    int systemDiskLinkIndex() const { return m_systemDiskLinkIndex; }
    const std::optional<QDateTime> &launchedAt() const { return m_launchedAt; }
    const std::optional<QString> &renderServer() const { return m_renderServer; }
    // What the run's emulator offers, as the launch found it (set by start()).
    const QEMUHostProfile &hostProfile() const { return m_hostProfile; }
    const AcceleratedDriverSessionTracker &driverSession() const { return m_driverSession; }
    // True while a state save keeps the guest paused for its migration: a stop then powers
    // the paused guest down without continuing it, and a shutdown request is refused.
    bool didBeginSavingState() const { return m_didBeginSavingState; }
    void setDidBeginSavingState(bool saving) { m_didBeginSavingState = saving; }
    // The QEMU and TPM emulator processes' ids while they are held; 0 otherwise.
    qint64 processID() const;
    qint64 swtpmProcessID() const;
    bool hasConnection() const { return bool(m_connection); }

    // A new stream at every call: the current status at once, then every change; finished
    // when the run terminates (at once, after the one value, once it has).
    AsyncStream<VMStatus> statusUpdates();

    // Starts swtpm (when `paths.swtpmSocket` is set) and QEMU with `arguments`, and connects
    // QMP. With `restoringFrom` (QEMU started with "-incoming" "defer") it then loads that
    // saved state and lets the guest run. Returns once QEMU runs and QMP is connected; throws
    // HalvaneError vmAlreadyRunning when this supervisor launched QEMU already, else
    // vmStartupFailed with the reason and leaves the supervisor stopped; after a failed
    // restore restoreRejectedState() tells whether the state file itself is unusable. The
    // supervisor must outlive the task.
    Task<void> start(QStringList arguments, QEMURuntimePaths paths,
                     std::optional<QString> restoringFrom = std::nullopt);

    // Stops the run: a graceful stop asks the guest to power down ("cont" first for a guest
    // paused by anything but a state save) and waits `gracefulTimeout` seconds (longer while a
    // hold lives, see holdForcedStop()), then quits QEMU; every path that gives up ends with
    // SIGTERM and, 5 s later, SIGKILL, and a wait of up to 8 s for the exit. Records
    // `requested` or `forced` as the stop reason. Never throws; returns at once for an ended
    // run.
    Task<void> stop(bool force, double gracefulTimeout);
    // The graceful stops waiting now end their wait without quitting QEMU; the guest was
    // asked and goes on shutting down by itself. Stops begun later wait as usual.
    void withdrawForcedStop() { ++m_forcedStopWithdrawals; }
    // While the hold lives, no graceful stop of this run quits QEMU when its grace ends; it goes
    // on waiting for the guest. When the last hold ends, each stop goes on with what is left of
    // its own grace, and one whose grace has run out quits QEMU at its next check. A hold that
    // outlives the supervisor does nothing when it ends.
    ForcedStopHold holdForcedStop();
    // The engine has logged this run's end and let go of what it held for it: true for the
    // first caller only, so whichever notices the end first (the stop, or the status watch)
    // does it once.
    bool markRunConcluded() { return !std::exchange(m_runConcluded, true); }
    // Asks the guest to power down and returns; the guest's own power-off is then recorded
    // as guest-initiated. Throws vmStopFailed for an ended run, one without connection or a
    // guest held by a state save; QMP errors reach the caller.
    Task<void> requestShutdown();
    // Throws vmNotRunning unless connected and running (pause) or paused (resume); QMP
    // errors reach the caller. A resume after a disk-error pause throws that pause when QEMU
    // pauses the guest again for it within 1.5 s.
    Task<void> pause();
    Task<void> resume();
    // Saves the paused guest into `path` (replacing any file there) and, with a suspend
    // fingerprint, its text into `path` + ".devices"; waits up to `timeout` seconds for the
    // migration. The guest stays paused in QEMU afterwards and didBeginSavingState() stays
    // true until a resume. Throws vmNotRunning (nothing touched) unless connected and
    // paused; any other failure removes both files, clears the flag and throws
    // vmSnapshotFailed.
    Task<void> saveState(QString path, double timeout);

    // Makes the new, empty qcow2 image `overlay` (at the path where the previous top image
    // lived, and recording `movedPreviousLayerTo` as its backing file) the top of the running
    // system disk, keeping the run directory's "sys-N.qcow2" links in step; with
    // `parentRewrite` the moved image's recorded backing file changes first. Throws
    // vmNotRunning for an ended run, else vmSnapshotFailed after undoing what it did.
    // Callers must not overlap it with another switch or a state save.
    Task<void> attachSystemDiskOverlay(QString overlay, QString movedPreviousLayerTo,
                                       std::optional<ParentRewrite> parentRewrite);
    // The block node on top of "sysdisk" as QEMU reports it; nothing when it cannot tell.
    Task<std::optional<QString>> querySystemDiskTopNode();

    // Presses and releases one key (a QEMU qcode such as "spc"). Never throws; does nothing
    // without a connection.
    Task<void> sendKey(QString qcode);
    // Sends one QMP command as it is, with `passing` (a descriptor that stays the caller's)
    // sent along, and gives QEMU's reply: for work the supervisor has no operation of its
    // own for, such as migrating the guest's state. Throws vmNotRunning without a
    // connection; QMP errors reach the caller.
    Task<QMPObject> command(QString name, std::optional<JsonObject> arguments, std::optional<int> passing,
                            double timeout);

    // The accelerated-driver status of this run at `now`: nothing for a run without render
    // server or whose QEMU has gone; `active` after a display frame or with at least one
    // GPU context; `notInUse` with none 90 s after the launch; else `unknown`.
    std::optional<AcceleratedDriverProbe::Status> acceleratedDriverStatus(const QDateTime &now) const;

    // The TPM emulator's arguments: a TPM 2.0 whose state lives in `stateDirectoryName`
    // (relative to the bundle, the emulator's working directory) with its control socket at
    // `socket`, ending when QEMU drops the connection.
    static QStringList swtpmArguments(const QString &stateDirectoryName, const QString &socket);

    // SIGTERM to `process` now and SIGKILL `killAfter` seconds later if it still runs; for a
    // process the run no longer holds (a start that failed after the launch).
    void terminateEscalating(std::shared_ptr<QProcess> process, double killAfter);

    // The single end of a run (see the class comment); later calls do nothing.
    void terminate();

    // What QEMU reports, as the start's observer and exit handler deliver it; exposed for
    // the engine's diagnostics and tests. handle() ignores messages that are not events.
    void handle(const QMPMessage &message);
    void handleProcessExit(int terminationStatus, const QString &stderrText);

Q_SIGNALS:
    // QEMU finished removing the device of id `deviceID` (its DEVICE_DELETED event), after a
    // device_del or on its own; devices without an id are not reported.
    void deviceDeleted(const QString &deviceID);

private:
    struct LaunchedProcess;

    void updateStatus(VMStatus status);
    void finishStatusStreams();
    Task<void> clearStaleSWTPM(QString socket);
    void startSWTPM(const QString &executable, const QString &socket);
    Task<bool> waitForSWTPMSocket(QString socket);
    void abortStartIfStopRequested();
    void startFailureCleanup();
    void stopSWTPM();
    Task<QString> startupFailureReason(std::shared_ptr<QProcess> process,
                                       std::shared_ptr<QEMUStderrTail> tail,
                                       std::exception_ptr connectError);
    std::shared_ptr<QProcess> launchQEMU(const QStringList &arguments, const QEMURuntimePaths &paths,
                                         std::shared_ptr<QEMUStderrTail> tail);
    void adoptConnection(std::unique_ptr<QMPConnection> connection);
    Task<void> sleep(Milliseconds duration);
    Task<bool> execute(QString command, std::optional<JsonObject> arguments, double timeout);
    void hardTerminate(double killAfter);
    Task<void> waitForExit();

    // Saved state (QEMUProcessSupervisorSavedState.cpp).
    Task<void> restoreIncoming(QString path, QMPConnection *connection,
                               std::shared_ptr<QProcess> process);
    Task<void> cancelMigrationIfRunning(QMPConnection *connection, double timeout);
    Task<void> waitForMigration(QMPConnection *connection, double timeout,
                                std::function<bool()> isGone);
    Task<bool> incomingFailureMeansBadState(std::shared_ptr<QProcess> process,
                                            QMPConnection *connection);
    // A command on `connection` while it is still this run's connection; fails with
    // connectionClosed once the run has dropped it.
    Task<QMPObject> runCommand(QMPConnection *connection, QString command,
                               std::optional<JsonObject> arguments, double timeout,
                               std::optional<int> passing = std::nullopt);
    void removeSavedStateFiles(const QString &path) const;

    void startWatchingAcceleratedDriver();
    void finishWatchingAcceleratedDriver();
    static Task<void> watchAcceleratedDriver(QPointer<QEMUProcessSupervisor> supervisor,
                                             Clock *clock);
    void killIfStillRunning(const std::weak_ptr<QProcess> &process, qint64 pid, double killAfter);
    void scheduleKill(double killAfter, std::function<void()> kill);

    const QUuid m_id;
    const QString m_name;
    const HalvaneVMConfig m_config;
    const VMBundle m_bundle;
    VMStatus m_status = VMStatus::stopped;
    std::optional<VMStopReason> m_stopReason;
    bool m_isTerminated = false;
    Logger m_logger;
    std::shared_ptr<QProcess> m_process;
    std::optional<QString> m_renderServer;
    QEMUHostProfile m_hostProfile;
    std::optional<QDateTime> m_launchedAt;
    std::shared_ptr<QProcess> m_swtpmProcess;
    std::unique_ptr<QMPConnection> m_connection;
    std::optional<QUuid> m_eventToken;
    StreamBroadcaster<VMStatus> m_statusBroadcaster;
    bool m_didFinishStatusStreams = false;
    bool m_didRequestStop = false;
    // Counts withdrawForcedStop() calls: a graceful stop that sees it change ends its wait.
    quint64 m_forcedStopWithdrawals = 0;
    // Holds alive (holdForcedStop()): while any does, no graceful stop forces the guest off.
    int m_forcedStopHolds = 0;
    bool m_runConcluded = false;
    bool m_restoreRejectedState = false;
    const double m_qmpConnectTimeout;
    std::optional<DiskErrorPause> m_diskErrorPause;
    bool m_didBeginSavingState = false;
    // A save finished and the guest has not run since: a forced stop now ends a suspend.
    bool m_holdsSavedState = false;
    QString m_systemDiskTopNode = QStringLiteral("sysroot");
    std::optional<QString> m_runtimeDirectory;
    int m_systemDiskLinkIndex = 0;
    std::optional<QEMUSuspendFingerprint> m_suspendFingerprint;
    QStringList m_migrationBlockers;
    AcceleratedDriverSessionTracker m_driverSession;
    std::optional<Task<void>> m_driverWatchTask;
    // SIGKILLs due after a SIGTERM, each dropped once it fired.
    std::map<quint64, std::unique_ptr<ClockTimer>> m_killTimers;
    quint64 m_nextKillTimer = 0;
    Clock &m_clock;
    ChildLifetime m_childLifetime = ChildLifetime::endsWithApplication;
};

} // namespace halvane
