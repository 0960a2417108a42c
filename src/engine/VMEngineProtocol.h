#pragma once

#include "core/async/AsyncStream.h"
#include "core/async/Task.h"
#include "engine/ForcedStopHold.h"
#include "engine/GuestDisplayHandle.h"
#include "engine/FreshStartReason.h"
#include "engine/VMAttachments.h"
#include "engine/VMBundle.h"
#include "engine/VMStopReason.h"
#include "engine/layers/ParentRewrite.h"
#include "engine/vsock/GuestAgentChannel.h"
#include "models/RecordValueTypes.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace halvane {

// The one interface every operation on a virtual machine goes through. Implemented by the
// engine of macOS and Linux guests, the engine of Windows guests, and the router that sends
// each VM's operations to the engine that runs it.
//
// All members are called on the application's main thread, and asynchronous ones resume
// there. The immediate queries never block. A VM the engine does not know gives the absent
// answers (nothing, false, an empty list) unless a member says otherwise; errors are
// HalvaneError unless an engine documents its own.
class VMEngineProtocol
{
public:
    using ParentRewrite = halvane::ParentRewrite;

    virtual ~VMEngineProtocol() = default;

    // Starts the VM from its bundle with this launch's attachments; returns once the engine
    // has started (or restored) it.
    virtual Task<void> launch(QUuid id, VMBundle bundle, VMAttachments attachments) = 0;
    // Graceful: ask the guest, then force after the engine's grace period. Forced: at once.
    virtual Task<void> stop(QUuid id, bool force) = 0;
    // The graceful stops of the VM under way no longer power it off when their grace ends:
    // they end their wait at once, without a forced stop, and the guest goes on shutting down
    // by itself (the status stream tells when it is down). Used when whoever began the stop
    // has called it off; nothing when no graceful stop waits. The default, for engines
    // without a graceful wait of their own, does nothing.
    virtual void withdrawForcedStop(const QUuid &id);
    // While the returned hold lives, no graceful stop of the VM's run powers it off when its
    // grace ends: each waits on for its guest (and one begun meanwhile too). When the last hold
    // ends, each goes on with what is left of its own grace, not a new one; one whose grace ran
    // out meanwhile powers the VM off at once. Used while whoever began a stop asks the user
    // whether to go on with it. A hold outlives nothing: it ends with the run. The default, for
    // engines without a graceful wait of their own, holds nothing.
    virtual ForcedStopHold holdForcedStop(const QUuid &id);
    // Asks the guest operating system to shut down; does not wait for it.
    virtual Task<void> requestShutdown(QUuid id) = 0;
    virtual Task<void> pause(QUuid id) = 0;
    virtual Task<void> resume(QUuid id) = 0;
    // Saves the machine state to the file at `path` with the engine's companion files beside
    // it. The file takes its name last, once it and every companion beside it (those the caller
    // wrote before too) are on the disk: a file at `path` always comes with its companions.
    virtual Task<void> saveState(QUuid id, QString path) = 0;
    // Whether a guest of this operating system can have its state saved at this moment.
    virtual bool canSaveStateNow(VMOSType os) = 0;
    // Why the running VM's state cannot be saved now, told as a clause that completes "… can't
    // be suspended: " ("a shared folder is attached"): QEMU refuses to migrate a guest with a
    // device it cannot save, such as 7.2's NVMe controller or a vhost-user-fs share, and the
    // engine itself may refuse (a USB device from the host is connected); absent when saving
    // is possible or the engine does not tell. Suspend and snapshots with memory are offered
    // only without one.
    virtual std::optional<QString> saveStateBlocker(const QUuid &id);
    // Asks the emulator again what saveStateBlocker() tells: the answer can change with the
    // guest itself (a 9p shared folder blocks saving while the guest has it mounted). Never
    // fails; the default, for engines that do not tell, does nothing.
    virtual Task<void> refreshSaveStateBlocker(QUuid id);
    virtual bool isRunningWithCloudInitSeed(const QUuid &id) = 0;
    virtual bool isRunningWithInstallerImage(const QUuid &id) = 0;
    // Whether the running VM's launch resumed a saved state (false after a cold boot, also one
    // that followed a failed restore). The default, for engines that do not tell, is absent.
    virtual std::optional<bool> launchRestoredSavedState(const QUuid &id);
    // Why the running VM's launch started it afresh though a saved state waited for it; absent
    // when it resumed, found none, or the engine does not tell (the default).
    virtual std::optional<FreshStartReason> launchFreshStartReason(const QUuid &id);
    // The port on 127.0.0.1 that reaches the running VM's SSH server through the emulator's
    // NAT network, held for this run; absent when the guest has no such forward (it runs on a
    // bridge, has no network, or no port was free). The default, for engines that keep their
    // ports elsewhere, is absent.
    virtual std::optional<int> guestSSHForwardPort(const QUuid &id);
    // Puts a new writable overlay on top of the running VM's system disk (a live snapshot).
    // The default, for engines without live snapshots, fails with vmSnapshotFailed.
    virtual Task<void> attachSystemDiskOverlay(QUuid id, QString overlayPath,
                                               QString movedPreviousLayerTo,
                                               std::optional<ParentRewrite> parentRewrite);
    // Absent: this engine does not know the VM.
    virtual std::optional<VMStatus> status(const QUuid &id) = 0;
    // The running VM's status values, the current one first; absent when the engine runs no
    // VM of that identifier.
    virtual std::optional<AsyncStream<VMStatus>> statusUpdates(const QUuid &id) = 0;
    // Why the VM stopped or is stopping, as far as the engine knows.
    virtual std::optional<VMStopReason> stopReason(const QUuid &id) = 0;
    // The MAC address of the running VM's network device.
    virtual std::optional<QString> macAddress(const QUuid &id) = 0;
    // A channel to the application's guest agent inside the VM.
    virtual Task<std::unique_ptr<GuestAgentChannel>> connectToGuestAgent(QUuid id) = 0;
    // Whether the guest agent of the running VM has answered a request during this run, or
    // during the run whose saved state this run resumed (its agent is still there, coming back
    // to the host). A request to an agent that never answered may wait its whole time limit for
    // nothing. The default, for engines without a guest agent, is false.
    virtual bool guestAgentHasAnswered(const QUuid &id);
    // The guest address last reported by the guest agent.
    virtual std::optional<QString> agentReportedAddress(const QUuid &id) = 0;
    // Asks the guest agent again for the guest's address; never fails.
    virtual Task<void> refreshAgentReportedAddress(QUuid id) = 0;
    // How to show the running VM's screen; absent when it does not run on this engine.
    virtual std::optional<GuestDisplayHandle> displayHandle(const QUuid &id) = 0;
    virtual QList<QUuid> runningVMIDs() = 0;
    virtual bool hasRunningVMs() = 0;
    // Stops every VM of this engine (the application is quitting); never fails.
    virtual Task<void> shutdownAll(double timeoutSeconds) = 0;
};

} // namespace halvane
