#pragma once

#include "engine/VMEngineProtocol.h"

namespace halvane {

// The engine of Windows guests in a build that cannot run them yet. It runs no VM and says
// so plainly: a launch fails with vmStartupFailed ("Windows guests cannot run in this build
// yet."), and every other member gives the answer of an engine that knows no VM, with the
// answers callers rely on from the Windows engine: saving state counts as possible, no run
// carries a seed disc or installer image, no agent address, and the guest agent is never
// enabled (guestAgentNotEnabled with an empty name), which sends guest commands to SSH.
class UnavailableQEMUEngine final : public VMEngineProtocol
{
public:
    // The process-wide instance; lives for the whole run.
    static UnavailableQEMUEngine &shared();

    static QString launchFailureReason();

    Task<void> launch(QUuid id, VMBundle bundle, VMAttachments attachments) override;
    // A VM this engine does not run needs no stopping.
    Task<void> stop(QUuid id, bool force) override;
    // vmNotFound.
    Task<void> requestShutdown(QUuid id) override;
    Task<void> pause(QUuid id) override;
    Task<void> resume(QUuid id) override;
    Task<void> saveState(QUuid id, QString path) override;
    Task<void> attachSystemDiskOverlay(QUuid id, QString overlayPath, QString movedPreviousLayerTo,
                                       std::optional<ParentRewrite> parentRewrite) override;
    bool canSaveStateNow(VMOSType os) override;
    bool isRunningWithCloudInitSeed(const QUuid &id) override;
    bool isRunningWithInstallerImage(const QUuid &id) override;
    std::optional<VMStatus> status(const QUuid &id) override;
    std::optional<AsyncStream<VMStatus>> statusUpdates(const QUuid &id) override;
    std::optional<VMStopReason> stopReason(const QUuid &id) override;
    std::optional<QString> macAddress(const QUuid &id) override;
    Task<std::unique_ptr<GuestAgentChannel>> connectToGuestAgent(QUuid id) override;
    std::optional<QString> agentReportedAddress(const QUuid &id) override;
    Task<void> refreshAgentReportedAddress(QUuid id) override;
    std::optional<GuestDisplayHandle> displayHandle(const QUuid &id) override;
    QList<QUuid> runningVMIDs() override;
    bool hasRunningVMs() override;
    Task<void> shutdownAll(double timeoutSeconds) override;
};

} // namespace halvane
