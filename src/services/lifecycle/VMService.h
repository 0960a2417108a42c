#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/network/GuestIPResolver.h"
#include "engine/qemu/WindowsGuestAvailability.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/lifecycle/QEMUResourcesFunction.h"
#include "services/lifecycle/VMInventoryReconciler.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/lifecycle/VMRunSessionTable.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "services/lifecycle/VMStatusRecorder.h"
#include "services/power/BatteryGuardService.h"

#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class GuestAgentServiceProtocol;
class GuestCommandServiceProtocol;
class GuestProvisioningStoring;
class HostFramebufferCapturing;
class LinuxCloudSetupStoring;
class MacOSInstallServiceProtocol;
class ModelContext;
class SettingsService;
class VMCloneService;
class VMConfigurationUpdater;
class VMCreationService;
class VMDirectoryDisposing;
class VMEngineProtocol;
class VMInstallationWatchers;
class VMOperationGate;
class VMPowerProgress;
class VMPowerController;
class WindowsSetupStoring;

// The one object through which the application manages its VMs. It publishes the list of VM
// records, builds and owns every lifecycle component (record store, status recorder, run
// sessions, installation watchers, inventory, creation, configuration updates, cloning,
// launch attachments, power control) and implements what combines them: restart, finishing
// an installation, deletion, renaming, display information with the guest address, one-shot
// screenshots of QEMU guests, disk reclamation of Windows guests and a VM's log text.
//
// The components that call back hold the service weakly, so releasing the service frees the
// whole graph and a late callback does nothing. Nothing starts work on its own: watchers run
// in the run sessions the power controller opens, and the list is filled by the first
// refreshVMList() or record store sync.
//
// Lives on the GUI thread; every member is called there and every task resumes there.
class VMService final : public QObject,
                        public VMServiceProtocol,
                        public VMRecordPublishing,
                        public BatteryProtectableVMs,
                        public EphemeralSandboxHosting
{
    Q_OBJECT

public:
    // Free bytes of the volume holding a path; nothing when they cannot be read.
    using AvailableCapacity = std::function<std::optional<qint64>(const QString &path)>;

    // What the service is built from. References and pointers must outlive the service; a
    // member left at its default takes the application's own.
    struct Dependencies
    {
        // Every engine call goes here; EngineRouter::shared() when null.
        VMEngineProtocol *engine = nullptr;
        // Required.
        SettingsService *settingsService = nullptr;
        // MacOSInstallService::shared() when null, asked at each macOS creation.
        MacOSInstallServiceProtocol *macOSInstaller = nullptr;
        // The library store; without one, records live in the published list only.
        ModelContext *modelContext = nullptr;
        // Moves a deleted VM's bundle to the Trash or erases it; the file manager's when null.
        std::shared_ptr<VMDirectoryDisposing> directoryDisposer;
        // Lists the bundles of a storage folder; VMBundle::scanBundles when empty.
        VMInventoryReconciler::BundleScanner bundleScanner;
        // Locates the QEMU components afresh at each call; QEMURuntimeResources::locate when
        // empty.
        QEMUResourcesFunction qemuResources;
        // The emulator version Windows guests are judged by; absent: the located emulator's.
        std::optional<WindowsGuestAvailability::SystemVersion> hostSystemVersion;
        // A new GuestCommandService when null.
        std::shared_ptr<GuestCommandServiceProtocol> guestCommandRunner;
        // The application's shared stores when null.
        GuestProvisioningStoring *provisioningStore = nullptr;
        WindowsSetupStoring *windowsSetupStore = nullptr;
        LinuxCloudSetupStoring *cloudSetupStore = nullptr;
        // The installation watchers' guest agent; made from the engine on first use when null.
        std::shared_ptr<GuestAgentServiceProtocol> guestAgent;

        // Takes one PNG frame of a QEMU guest; without one, no screenshot is taken from the
        // host side (captureHostFramebuffer answers nothing).
        std::shared_ptr<HostFramebufferCapturing> framebufferCapture;
        // Free space for disk reclamation; the volume's available bytes when empty.
        AvailableCapacity availableCapacity;
        // Where the guests' ARP entries and DHCP leases are read.
        GuestIPResolver::HostSources addressSources;
        // The host's Wi-Fi interface names; HostNetworkInterfaces::wirelessBSDNames when empty.
        std::function<QSet<QString>()> wirelessInterfaceNames;
        // The folder that holds the cloud-init seed folders; CloudInitSeedDisc::defaultRoot()
        // when empty.
        QString seedRoot;
        // Today's application log file (its rotated parts are read too);
        // LoggingService::currentLogFilePath() when empty.
        std::function<QString()> applicationLogFile;
        // Times written into records and the pace of the waits; the system clock when null.
        Clock *clock = nullptr;
        // The application's gate when null.
        VMOperationGate *gate = nullptr;
        // Where suspends and graceful stops are noted while they run; the application's
        // when null.
        VMPowerProgress *powerProgress = nullptr;
    };

    static inline const QString LogCategory = QStringLiteral("VMService");
    // How long a host-side screenshot waits for a frame.
    static constexpr double framebufferCaptureTimeoutSeconds = 10;
    // Free space a reclamation needs beyond the disk's allocated size.
    static constexpr qint64 reclaimHeadroomBytes = qint64(1) << 30;
    // Lines kept of the console log and of the application log.
    static constexpr int logTailLines = 200;
    // Status reads while a finishing Windows setup waits for its VM to stop, one second apart.
    static constexpr int unattendedStopReads = 60;

    explicit VMService(Dependencies dependencies, QObject *parent = nullptr);
    ~VMService() override;

    // --- Published state ------------------------------------------------------------------

    VMList vms() const override { return m_vms; }
    void setVms(const VMList &vms) override;
    QMetaObject::Connection observeVms(const QObject *context, VMListObserver observer) override;

    const std::optional<MacOSInstallPhase> &macOSInstallPhase() const { return m_macOSInstallPhase; }
    QMetaObject::Connection observeMacOSInstallPhase(const QObject *context, InstallPhaseObserver observer) override;

    // --- Components -----------------------------------------------------------------------

    VMEngineProtocol &engine() const { return *m_engine; }
    const Logger &logger() const { return m_logger; }
    VMRecordStore &store() { return m_store; }
    const VMStatusRecorder &statusRecorder() const { return m_statusRecorder; }
    VMRunSessionTable &runSessions() { return m_runSessions; }
    VMInstallationWatchers &watchers() const { return *m_watchers; }
    VMInventoryReconciler &inventory() const { return *m_inventory; }
    VMCreationService &creator() const { return *m_creator; }
    VMConfigurationUpdater &configurationUpdater() const { return *m_configurationUpdater; }
    VMCloneService &cloner() const { return *m_cloner; }
    VMPowerController &power() const { return *m_power; }
    VMDirectoryDisposing &directoryDisposer() const { return *m_directoryDisposer; }
    GuestProvisioningStoring &provisioningStore() const { return *m_provisioningStore; }
    WindowsSetupStoring &windowsSetupStore() const { return *m_windowsSetupStore; }
    LinuxCloudSetupStoring &cloudSetupStore() const { return *m_cloudSetupStore; }

    // --- Forwarded to the components ------------------------------------------------------

    Task<std::shared_ptr<VMRecord>> createVM(QString name, VMOSType osType, VMConfiguration configuration) override;
    Task<void> updateVMConfiguration(std::shared_ptr<VMRecord> vm, VMConfiguration configuration) override;
    Task<void> startVM(std::shared_ptr<VMRecord> vm) override;
    Task<void> stopVM(std::shared_ptr<VMRecord> vm, bool force) override;
    Task<void> requestGuestShutdown(std::shared_ptr<VMRecord> vm) override;
    Task<void> pauseVM(std::shared_ptr<VMRecord> vm) override;
    Task<void> resumeVM(std::shared_ptr<VMRecord> vm) override;
    Task<void> suspendVM(std::shared_ptr<VMRecord> vm) override;
    Task<void> checkSuspendable(std::shared_ptr<VMRecord> vm) override;
    void discardSuspendedState(const VMRecord &vm) override;
    std::optional<QString> lastFailureReason(const VMRecord &vm) const override;
    bool lastStopWasForced(const VMRecord &vm) const override;
    bool canSaveStateNow(VMOSType osType) override;
    std::optional<QString> saveStateBlocker(const QUuid &vmID) const override;
    void withdrawForcedStop(const QUuid &vmID) override;
    ForcedStopHold holdForcedStop(const QUuid &vmID) override;
    std::shared_ptr<VMRunSession> currentRunSession(const QUuid &vmID) const override;
    Task<std::shared_ptr<VMRecord>> cloneVM(std::shared_ptr<VMRecord> vm, QString newName) override;
    Task<void> refreshVMList() override;
    Task<void> refreshVMState(std::shared_ptr<VMRecord> vm) override;
    bool hasSuspendedState(const VMRecord &vm) const override;
    Task<std::optional<int>> sshForwardedPort(std::shared_ptr<VMRecord> vm) override;

    // The installation watchers' timing.
    Milliseconds cloudSetupPollInterval() const;
    void setCloudSetupPollInterval(Milliseconds interval);
    Milliseconds guestIdentityResetPollInterval() const;
    void setGuestIdentityResetPollInterval(Milliseconds interval);
    int guestIdentityResetAttempts() const;
    void setGuestIdentityResetAttempts(int attempts);
    Milliseconds linuxInstallPollInterval() const;
    void setLinuxInstallPollInterval(Milliseconds interval);

    // The VM's run session still holds its access to the user's files.
    bool isHoldingScopedAccess(const QUuid &vmID) const;
    // A guest identity reset is running in the VM's current run.
    bool isResettingGuestIdentity(const VMRecord &vm) const;
    // The VM's current run is still waiting for its cloud-init first boot to finish.
    bool isCloudSetupPending(const VMRecord &vm) const;

    // Refreshes the list and gives the record of the bundle at `storagePath`, carrying
    // `imageSource` when given. Throws HalvaneError::vmImportFailed when no record has that
    // bundle after the refresh. `name` is only used in the error.
    Task<std::shared_ptr<VMRecord>> syncImportedVM(QString name, QString storagePath,
                                                   std::optional<QString> imageSource) override;

    // --- Restart and installation completion ----------------------------------------------

    // A graceful stop followed by a start of a running or paused VM. Refuses a busy VM
    // (vmBusy) and one that does not run (vmNotRunning); the stop's error ends it before the
    // start, the start's error leaves the VM stopped.
    Task<void> restartVM(std::shared_ptr<VMRecord> vm) override;
    // Stops attaching the installer image of a shut-down Linux or Windows VM installed from
    // an ISO; a Windows VM also loses its pending unattended setup and its run's setup
    // watcher. A VM without an installer image is left alone. Refuses macOS guests and VMs
    // that are not stopped or in error (invalidConfiguration); a failed save or sync is
    // thrown after the record was changed in memory.
    Task<void> completeInstallation(std::shared_ptr<VMRecord> vm) override;

    // --- Deleting and renaming ------------------------------------------------------------

    // Removes the VM for good: stops it forcibly when it runs, erases its bundle
    // (`permanently`) or moves it to the Trash, and removes its run session, pending setups,
    // cloud-init seed folder, SSH keys, snapshot records and record. Refuses a busy VM
    // (vmBusy). A failed stop is thrown with the VM's status watch running again; a failed
    // disposal throws vmDeleteFailed and keeps everything. A bundle already gone only
    // removes the rest. A failed save or sync is thrown after the files are gone.
    Task<void> deleteVM(std::shared_ptr<VMRecord> vm, bool permanently) override;
    // Gives the VM the trimmed `newName`; the bundle keeps its name. The exact current name
    // changes nothing. Throws the name rules' error, vmNameCollision for a name another VM has
    // in any letter case, and a failed save (the record keeps the new name in memory).
    Task<void> renameVM(std::shared_ptr<VMRecord> vm, QString newName) override;

    // --- Display and address --------------------------------------------------------------

    // The guest address, display resolution and network of a VM the engine runs; nothing
    // for one it does not know. Never fails.
    Task<std::optional<VMDisplayInfo>> getVMDisplayInfo(std::shared_ptr<VMRecord> vm) override;
    // One PNG frame of a QEMU guest's display; nothing for a VM without a host-side display
    // (not running, shown by the machine itself, or no capture in this build). The capture's
    // timeout and encoding errors are thrown unchanged.
    Task<std::optional<QByteArray>> captureHostFramebuffer(std::shared_ptr<VMRecord> vm) override;

    // --- Disk reclamation and logs --------------------------------------------------------

    // Compacts a shut-down Windows VM's qcow2 system disk and gives the bytes it shrank by.
    // Holds the VM in the operation gate. Refuses (vmDiskReclaimFailed) other guests, a VM
    // that is not stopped or in error, an incomplete bundle, a suspended state, snapshots, a
    // missing disk and a missing disk tool; diskSpaceInsufficient without the disk's
    // allocated size plus 1 GiB free; the compaction's errors pass unchanged.
    Task<qint64> reclaimDiskSpace(std::shared_ptr<VMRecord> vm, ProgressHandler progress) override;
    // The last 200 lines of the guest console log and of the application log's lines that
    // name the VM, each under its heading; empty when there is neither. Never fails.
    Task<QString> getVMLogs(std::shared_ptr<VMRecord> vm) override;

Q_SIGNALS:
    void vmsChanged();
    void macOSInstallPhaseChanged();

private:
    void setMacOSInstallPhase(const std::optional<MacOSInstallPhase> &phase);

    // The end of an unattended Windows installation: shut down, complete, start again.
    // Failures are logged, never thrown.
    Task<void> finishUnattendedWindowsSetup(std::shared_ptr<VMRecord> vm);
    static Task<void> finishUnattendedWindowsSetupIfAlive(QPointer<VMService> self, std::shared_ptr<VMRecord> vm);
    // Awaits one step of the unattended setup: false, with the reason logged, when it failed,
    // and false when the service went away meanwhile.
    static Task<bool> unattendedStep(QPointer<VMService> self, std::shared_ptr<VMRecord> vm, Task<void> step);
    // Reads the engine's status of the VM until it rests; false when the service went away.
    Task<bool> waitForEngineToStop(QUuid id);
    void logUnattendedFailure(const VMRecord &vm, const QString &reason) const;

    Task<std::optional<QString>> resolveGuestAddress(std::shared_ptr<VMRecord> vm, bool usesGuestAgent,
                                                     bool isHostOnly);
    void refreshAgentAddressInBackground(const QUuid &id);

    Task<qint64> reclaimWithinGate(std::shared_ptr<VMRecord> vm, ProgressHandler progress);

    VMList m_vms;
    std::optional<MacOSInstallPhase> m_macOSInstallPhase;
    VMEngineProtocol *m_engine;
    Logger m_logger;
    Clock *m_clock;
    VMOperationGate *m_gate;
    ModelContext *m_modelContext;
    std::shared_ptr<VMDirectoryDisposing> m_directoryDisposer;
    GuestProvisioningStoring *m_provisioningStore;
    WindowsSetupStoring *m_windowsSetupStore;
    LinuxCloudSetupStoring *m_cloudSetupStore;
    QEMUResourcesFunction m_qemuResources;
    std::shared_ptr<HostFramebufferCapturing> m_framebufferCapture;
    AvailableCapacity m_availableCapacity;
    GuestIPResolver::HostSources m_addressSources;
    std::function<QSet<QString>()> m_wirelessInterfaceNames;
    QString m_seedRoot;
    std::function<QString()> m_applicationLogFile;

    // Built in this order; destroyed the other way round, the power controller first.
    VMRecordStore m_store;
    VMStatusRecorder m_statusRecorder;
    VMRunSessionTable m_runSessions;
    std::unique_ptr<VMInstallationWatchers> m_watchers;
    std::unique_ptr<VMInventoryReconciler> m_inventory;
    std::unique_ptr<VMCreationService> m_creator;
    std::unique_ptr<VMConfigurationUpdater> m_configurationUpdater;
    std::unique_ptr<VMCloneService> m_cloner;
    std::unique_ptr<VMPowerController> m_power;
};

} // namespace halvane
