#pragma once

#include "core/async/AsyncStream.h"
#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/ForcedStopHold.h"
#include "engine/FreshStartReason.h"
#include "engine/VMStopReason.h"
#include "models/HalvaneError.h"
#include "models/RecordValueTypes.h"
#include "services/lifecycle/VMLaunchAttachmentsBuilder.h"
#include "services/lifecycle/VMPowerProgress.h"
#include "services/lifecycle/VMRunSession.h"
#include "services/lifecycle/VMStatusRecorder.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace halvane {

class GuestCommandServiceProtocol;
struct HalvaneVMConfig;
class VMEngineProtocol;
class VMInstallationWatching;
class VMOperationGate;
class VMRecord;
class VMRecordPublishing;
class VMRecordStore;
class VMRunSessionTable;

// Every power action of the application: start, stop, guest shutdown, pause, resume, suspend
// to disk and discarding a suspended state, and what follows a run (the engine's status
// stream driving the record, the clock of a resumed Windows guest).
//
// Refusals are HalvaneError cases carrying the VM's name (vmBusy, vmAlreadyRunning,
// vmNotRunning); the engine's failures are passed on unchanged. The status of a record is
// written only through the status recorder. Saves and syncs that follow a change are best
// effort, except the final save of stop, pause, resume and suspend, whose failure is thrown.
// Only the suspend takes the operation gate; the other actions read it and refuse while their
// VM is busy.
//
// Lives on the GUI thread; every member is called there and the tasks resume there. A task
// still running when the controller is destroyed ends with CancelledError at its next step.
class VMPowerController final : public QObject
{
    Q_OBJECT

public:
    // The engine, record store, run-session table, watchers and gate are not owned and must
    // outlive the controller and every task it started. The attachments builder and the
    // status recorder are copied. `clock` gives the times written into records and paces the
    // guest clock sync. The gate and the progress board are the application's when null.
    VMPowerController(VMEngineProtocol &engine, VMRecordStore &store, VMStatusRecorder statusRecorder,
                      VMRunSessionTable &runSessions, VMInstallationWatching &watchers,
                      VMLaunchAttachmentsBuilder attachmentsBuilder,
                      std::shared_ptr<GuestCommandServiceProtocol> guestCommandRunner,
                      Logger logger = Logger(QStringLiteral("VMService")),
                      Clock &clock = Clock::system(), VMOperationGate *gate = nullptr,
                      VMPowerProgress *progress = nullptr, QObject *parent = nullptr);
    ~VMPowerController() override;

    VMEngineProtocol &engine() const { return *m_engine; }
    VMRecordStore &store() const { return *m_store; }
    const VMStatusRecorder &statusRecorder() const { return m_statusRecorder; }
    VMRunSessionTable &runSessions() const { return *m_runSessions; }
    VMInstallationWatching &watchers() const { return *m_watchers; }
    const VMLaunchAttachmentsBuilder &attachmentsBuilder() const { return m_attachmentsBuilder; }
    const std::shared_ptr<GuestCommandServiceProtocol> &guestCommandRunner() const { return m_guestCommandRunner; }
    const Logger &logger() const { return m_logger; }
    VMOperationGate &gate() const { return *m_gate; }
    // Where every suspend and every graceful stop of a running VM is noted while it runs.
    VMPowerProgress &progress() const { return *m_progress; }

    // The VM service, whose published list the status watch looks records up in. Followed
    // weakly; must be a QObject.
    void setOwner(VMRecordPublishing *owner);
    VMRecordPublishing *owner() const;

    // --- Start ---------------------------------------------------------------------------

    // The one way a VM starts. Refuses a busy VM (vmBusy) and one that runs (vmAlreadyRunning;
    // a record left at starting or paused asks the engine), opens the run's file access in a
    // new session, checks the bundle (vmStartupFailed), records starting, builds the launch
    // attachments and has the engine launch the VM. Then installs the session, records running
    // and the launch time, saves, and starts the status watch and the installation watchers.
    // A failed build or launch records statusAfterFailedLaunch() and is rethrown; the VM's
    // previous session stays installed. A VM that had a saved state but started afresh gets
    // freshStartText() in its launch record, also logged as a notice.
    Task<void> startVM(std::shared_ptr<VMRecord> vm);

    // What a start tells the user when the VM was suspended but booted afresh, from the
    // engine's reason (none: the engine did not tell).
    static QString freshStartText(const QString &vmName, const std::optional<FreshStartReason> &reason);

    // The status recorded after a failed launch: stopped when the launch could not resume a
    // suspended state and left it in the bundle (the user can start again or discard it),
    // error otherwise.
    static VMStatus statusAfterFailedLaunch(const std::exception_ptr &error, bool savedStateKept);
    // The port on 127.0.0.1 forwarded to the guest's SSH server, the one way into a guest on
    // QEMU's NAT network. A Windows guest the engine knows (in any status): from the bundle's
    // configuration; none for an unreadable configuration, SSH forwarding off, or a number
    // that is no TCP port. Any other guest: the port its engine holds for the run, none when
    // the guest is on a bridge or no port was free.
    static std::optional<int> sshForwardedPort(const VMRecord &vm, VMEngineProtocol &engine);

    // --- Stop, guest shutdown, pause and resume -------------------------------------------

    // Allowed while running, paused or starting. A graceful stop of a paused VM resumes it
    // first. Records stopped, saves (thrown), ends the run's file access. A graceful stop of
    // a running or paused VM is on the progress board, with the moment the engine powers the
    // VM off, from before the guest is asked until the stop has ended. A graceful stop called
    // off before the guest was down (VMEngineProtocol::withdrawForcedStop) returns with the VM
    // still running; the board then shows it shutting down by itself until its run ends.
    Task<void> stopVM(std::shared_ptr<VMRecord> vm, bool force);
    // The VM's graceful stops no longer power it off (VMEngineProtocol::withdrawForcedStop);
    // the progress board shows it shutting down by itself at once, before the stops notice,
    // until its run ends.
    void withdrawForcedStop(const QUuid &vmID);
    // While the hold lives, no graceful stop of the VM is forced when its grace ends
    // (VMEngineProtocol::holdForcedStop), and the progress board shows their wait held, without
    // a countdown.
    ForcedStopHold holdForcedStop(const QUuid &vmID);
    // Allowed while running or paused; a paused VM is resumed first. Does not wait for the
    // guest; the status watch records the stop.
    Task<void> requestGuestShutdown(std::shared_ptr<VMRecord> vm);
    // Allowed while running; records paused and saves (thrown).
    Task<void> pauseVM(std::shared_ptr<VMRecord> vm);
    // Allowed while paused; removes a suspended state the guest has now moved past, records
    // running and saves (thrown).
    Task<void> resumeVM(std::shared_ptr<VMRecord> vm);
    // The message of the VM's last stop when it was a failure.
    std::optional<QString> lastFailureReason(const VMRecord &vm) const;
    // Whether the VM's last run ended in a forced stop, as the engine recorded it when the run
    // ended; still so once the VM has been started again (the stop half of a restart).
    bool lastStopWasForced(const VMRecord &vm) const;

    // --- Suspend to disk ------------------------------------------------------------------

    // Saves a running or paused VM's state into its bundle with the configuration's
    // fingerprint and powers it off, holding the operation gate throughout. Refusals change
    // nothing. A failed save rolls back: no state files stay, a VM that was running is asked
    // to resume, and the record shows what the engine reports then. A failed forced stop
    // discards the state and leaves the VM paused.
    Task<void> suspendVM(std::shared_ptr<VMRecord> vm);
    // Throws what suspendVM() would refuse this VM for (its installer, its first-time setup,
    // what QEMU says it cannot save, graphics acceleration) without taking the gate or showing
    // anything: a window asks before it shows the VM as busy, and suspendVM() asks before it
    // marks the VM suspending. A refusal is logged as a notice, as suspendVM() logs it.
    Task<void> checkSuspendable(std::shared_ptr<VMRecord> vm);
    // A failure of the engine's pause, save or forced stop is vmSuspendFailed with its reason;
    // so is a VM whose state QEMU cannot save now (VMEngineProtocol::saveStateBlocker, asked
    // afresh), refused before it is paused.
    // The text that follows "Could not suspend <VM>: " for such a VM.
    static QString cannotSuspendText(const QString &blocker);
    // Removes the suspended state of a VM the engine does not run (vmAlreadyRunning
    // otherwise). The record is not changed.
    void discardSuspendedState(const VMRecord &vm);

    // --- After a start --------------------------------------------------------------------

    // Starts (or replaces) the session's engine-status watcher: each status the engine
    // reports is recorded on the VM's record, and the end of the stream records stopped.
    // Nothing is started when the engine does not run the VM.
    void watchEngineStatus(std::shared_ptr<VMRecord> vm, std::shared_ptr<VMRunSession> session);

private:
    // The operations themselves; the public ones log a failure with the VM's name and
    // identifier (so its Logs tab shows it) and rethrow it.
    Task<void> performStart(std::shared_ptr<VMRecord> vm);
    Task<void> performStop(std::shared_ptr<VMRecord> vm, bool force);
    Task<void> performGuestShutdownRequest(std::shared_ptr<VMRecord> vm);
    Task<void> performPause(std::shared_ptr<VMRecord> vm);
    Task<void> performResume(std::shared_ptr<VMRecord> vm);
    Task<void> performSuspend(std::shared_ptr<VMRecord> vm);
    // The VM's configuration, read for a suspend; throws when the bundle is unusable or the
    // configuration rules a suspend out.
    static HalvaneVMConfig suspendableConfig(const VMRecord &vm);
    // checkSuspendable()'s checks; a refusal is thrown as SuspendRefusal, for loggingSuspend().
    Task<void> refuseUnsuspendable(std::shared_ptr<VMRecord> vm);
    static Task<void> loggingFailure(Task<void> operation, QString verb, QString name, QUuid id, Logger logger);
    // A suspend refused before anything changed (a shared folder, an installer, a locked
    // session): the caller gets `error`, and the log says so as a notice, not as a failure.
    struct SuspendRefusal
    {
        HalvaneError error;
    };
    static Task<void> loggingSuspend(Task<void> operation, QString name, QUuid id, Logger logger);

    void refuseIfBusy(const VMRecord &vm) const;
    // Keeps what the engine says about the run of `id` that has just ended.
    void noteStopReason(const QUuid &id);
    // Access to the files the user chose for the VM, for as long as the token lives.
    static SecurityScopedBookmarkStore::AccessToken beginFileAccess(const VMRecord &vm);
    void applyEngineStatus(VMStatus status, const QUuid &vmID, VMRunSession &session);
    std::shared_ptr<VMRecord> publishedRecord(const QUuid &vmID) const;
    void scheduleGuestClockSync(std::shared_ptr<VMRecord> vm);
    void discardStaleSavedState(const VMRecord &vm) const;
    void startInstallationWatchers(const std::shared_ptr<VMRecord> &vm,
                                   const std::shared_ptr<VMRunSession> &session,
                                   const VMAttachments &attachments);

    // Saves the library store when there is one; throws its error.
    void save();
    // Saves the library store, dropping a failure; false when the save failed.
    bool saveQuietly();
    void syncQuietly();

    static Task<void> runEngineStatusWatch(QPointer<VMPowerController> self, QUuid vmID,
                                           std::shared_ptr<AsyncStream<VMStatus>> stream,
                                           std::weak_ptr<VMRunSession> session,
                                           VMRunSession::Ticket ticket);
    static Task<void> runGuestClockSync(QPointer<VMPowerController> self, std::shared_ptr<VMRecord> vm);
    // Shows the VM shutting down by itself (`shown`) until its run's status stream ends or says
    // it is down.
    void followShutdownByItself(const QUuid &vmID);
    static Task<void> runShutdownByItself(VMPowerProgress::Entry shown, AsyncStream<VMStatus> updates);

    VMEngineProtocol *m_engine;
    VMRecordStore *m_store;
    VMStatusRecorder m_statusRecorder;
    VMRunSessionTable *m_runSessions;
    VMInstallationWatching *m_watchers;
    VMLaunchAttachmentsBuilder m_attachmentsBuilder;
    std::shared_ptr<GuestCommandServiceProtocol> m_guestCommandRunner;
    Logger m_logger;
    Clock *m_clock;
    VMOperationGate *m_gate;
    VMPowerProgress *m_progress;
    QPointer<QObject> m_ownerObject;
    VMRecordPublishing *m_owner = nullptr;
    // Why each VM's last run ended, noted when the end was seen: the engine forgets it when
    // the VM starts again.
    std::map<QUuid, VMStopReason> m_lastStopReasons;
    // Clock syncs still running; cancelled with the controller.
    std::vector<Task<void>> m_clockSyncs;
    // Guests shutting down by themselves, each followed until its run ends; cancelled with the
    // controller.
    std::vector<Task<void>> m_shutdownsByItself;
};

} // namespace halvane
