#pragma once

#include "core/logging/Logger.h"
#include "engine/VMEngineKind.h"
#include "engine/VMEngineProtocol.h"

#include <QHash>
#include <QObject>

#include <functional>

namespace halvane {

// The engine the rest of the application holds. It chooses an engine when a VM is launched
// (Windows guests go to the QEMU engine, all others to the Virtualization-framework engine),
// remembers that choice per VM identifier, and sends every later operation for the VM to the
// same engine. Errors of the engines are passed on unchanged.
//
// A VM no engine knows gets: stop() succeeds doing nothing; requestShutdown(), pause(),
// resume(), saveState() and attachSystemDiskOverlay() fail with vmNotFound;
// connectToGuestAgent() fails with guestAgentUnavailable ("The VM is not running."); the
// queries answer nothing or false; refreshAgentReportedAddress() does nothing.
//
// Lives on the main thread, like the engines.
class EngineRouter final : public QObject, public VMEngineProtocol
{
    Q_OBJECT

public:
    // Neither engine is owned; both must outlive the router. `qemu` may be null: Windows
    // launches then fail and Windows guests count as able to save their state.
    EngineRouter(VMEngineProtocol *virtualization, VMEngineProtocol *qemu,
                 QObject *parent = nullptr);
    ~EngineRouter() override;

    // The application's router, built on first use from the installed Virtualization-framework
    // engine and QEMUEngine::shared(), and kept for the whole run. Using it before a
    // provider is installed is a programming error and ends the program.
    static EngineRouter &shared();
    // Installs how shared() reaches the Virtualization-framework engine; the application calls
    // it once at start-up. The engine returned must live for the whole run. Has no effect once
    // shared() has been built.
    using EngineProvider = std::function<VMEngineProtocol &()>;
    static void setVirtualizationEngineProvider(EngineProvider provider);

    VMEngineProtocol *virtualization() const { return m_virtualization; }
    VMEngineProtocol *qemu() const { return m_qemu; }
    // The Virtualization-framework engine, then the QEMU engine when there is one: the order
    // in which every question to all engines is asked.
    QList<VMEngineProtocol *> allEngines() const;
    // The engine that runs, or last ran, each VM.
    const QHash<QUuid, VMEngineProtocol *> &routes() const { return m_routes; }

    // The engine for a configuration; throws vmStartupFailed ("Windows guests are not
    // supported yet.") for a Windows guest when there is no QEMU engine.
    VMEngineProtocol &engineFor(const HalvaneVMConfig &config) const;
    // The engine that knows the VM: its route, or else the first engine that has a status for
    // it (then recorded as its route); null when none does.
    VMEngineProtocol *engineRunning(const QUuid &id);

    // Reads the bundle's configuration, records the chosen engine as the VM's route before
    // awaiting its launch (so questions asked meanwhile reach it), and removes the route again
    // when the launch fails. A configuration that cannot be read fails before any engine is
    // involved and records nothing.
    Task<void> launch(QUuid id, VMBundle bundle, VMAttachments attachments) override;
    Task<void> stop(QUuid id, bool force) override;
    void withdrawForcedStop(const QUuid &id) override;
    ForcedStopHold holdForcedStop(const QUuid &id) override;
    Task<void> requestShutdown(QUuid id) override;
    Task<void> pause(QUuid id) override;
    Task<void> resume(QUuid id) override;
    Task<void> saveState(QUuid id, QString path) override;
    // Windows guests ask the QEMU engine (true without one), all others the
    // Virtualization-framework engine.
    bool canSaveStateNow(VMOSType os) override;
    bool isRunningWithCloudInitSeed(const QUuid &id) override;
    bool isRunningWithInstallerImage(const QUuid &id) override;
    // The engine the VM runs on answers; absent without one.
    std::optional<bool> launchRestoredSavedState(const QUuid &id) override;
    std::optional<FreshStartReason> launchFreshStartReason(const QUuid &id) override;
    std::optional<int> guestSSHForwardPort(const QUuid &id) override;
    bool guestAgentHasAnswered(const QUuid &id) override;
    std::optional<QString> saveStateBlocker(const QUuid &id) override;
    Task<void> refreshSaveStateBlocker(QUuid id) override;
    Task<void> attachSystemDiskOverlay(QUuid id, QString overlayPath, QString movedPreviousLayerTo,
                                       std::optional<ParentRewrite> parentRewrite) override;
    std::optional<VMStatus> status(const QUuid &id) override;
    std::optional<AsyncStream<VMStatus>> statusUpdates(const QUuid &id) override;
    // The first answer of any engine, in engine order; routes are neither read nor changed.
    std::optional<VMStopReason> stopReason(const QUuid &id) override;
    std::optional<QString> macAddress(const QUuid &id) override;
    Task<std::unique_ptr<GuestAgentChannel>> connectToGuestAgent(QUuid id) override;
    std::optional<QString> agentReportedAddress(const QUuid &id) override;
    Task<void> refreshAgentReportedAddress(QUuid id) override;
    std::optional<GuestDisplayHandle> displayHandle(const QUuid &id) override;
    // Virtualization-framework VMs first.
    QList<QUuid> runningVMIDs() override;
    bool hasRunningVMs() override;
    // Shuts every engine down side by side with the same time limit, waits for all of them,
    // then forgets every route. An engine that fails anyway is logged, not reported.
    Task<void> shutdownAll(double timeoutSeconds) override;

private:
    VMEngineProtocol *m_virtualization;
    VMEngineProtocol *m_qemu;
    QHash<QUuid, VMEngineProtocol *> m_routes;
    Logger m_logger{QStringLiteral("EngineRouter")};
};

} // namespace halvane
