#pragma once

#include "core/async/Clock.h"
#include "core/async/Completion.h"
#include "core/async/Future.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/VMEngineProtocol.h"
#include "engine/qemu/GraphicsSandboxGroup.h"
#include "engine/qemu/QEMURuntimePaths.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "engine/qemu/WindowsGuestAvailability.h"
#include "engine/usb/USBPassthroughEngine.h"

#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class FirmwareConsoleTail;
class GuestFileServer;
class GuestFileServerRegistry;
class GuestToolsRegistry;
class QEMUProcessSupervisor;
class QEMUUSBPassthrough;
class QMPConnection;
class UserDefaults;

// What tests replace in a QEMUEngine; the defaults are the application's.
struct QEMUEngineEnvironment
{
    Clock *clock = nullptr;                   // Clock::system()
    UserDefaults *defaults = nullptr;         // UserDefaults::standard()
    GuestToolsRegistry *guestTools = nullptr; // GuestToolsRegistry::shared()
    // Rewrites the backing paths of the bundle's snapshot chain after the bundle moved, with
    // the given qemu-img; runs off the main thread and must not throw. Empty: the one
    // installed with QEMUEngine::setBackingPathRepair().
    std::function<void(const VMBundle &bundle, const QString &imageTool)> repairBackingPaths;
    qint64 ownProcessID = 0; // this process
    GuestFileServerRegistry *fileServerRegistry = nullptr; // GuestFileServerRegistry::shared()
    // The VM's SSH public key line for its guest's setup drive, made when missing; throws
    // when there is none. Empty: the one installed with QEMUEngine::setGuestSSHKeySource().
    std::function<Task<QString>(QUuid vmID)> guestSSHPublicKey;
};

// The engine of Windows (ARM64) guests: each VM runs in a QEMU child process watched by a
// QEMUProcessSupervisor. The launch prepares the VM's bundle and its per-run directory (the
// firmware variables, generated discs, the system-disk link, the command line), decides what
// happens to a saved state and starts the supervisor; the other operations forward to the
// VM's supervisor. When a run ends, its stop reason is kept and its runtime directory
// deleted. QEMU processes left behind by an earlier run of the application are shut down
// before a launch reuses their directory, and swept once per run.
//
// Lives on the main thread; every member is called there.
class QEMUEngine final : public QObject, public VMEngineProtocol, public USBPassthroughEngine
{
    Q_OBJECT

public:
    using ResourceLocator = std::function<std::optional<QEMURuntimeResources>()>;
    using SystemVersion = WindowsGuestAvailability::SystemVersion;
    using BackingPathRepair = std::function<void(const VMBundle &bundle, const QString &imageTool)>;
    using GuestSSHKeySource = std::function<Task<QString>(QUuid vmID)>;

    using Environment = QEMUEngineEnvironment;

    enum class StaleShutdownPlan { powerDown, resumeAndPowerDown, quit };

    static constexpr double stopGracefulTimeout = 30.0;
    static constexpr double saveStateTimeout = 900.0;
    static constexpr double qmpConnectTimeout = 10.0;
    static constexpr double staleGracefulTimeout = 30.0;
    static constexpr double staleQuitWait = 8.0;
    static constexpr Milliseconds failedStartWait{10000};
    static constexpr Milliseconds failedStartPoll{100};
    static constexpr double bootPromptCoverSeconds = 90.0;
    static constexpr Milliseconds bootPromptKeyPause{150};
    static constexpr qint64 nvramSearchChunk = 4 * 1024 * 1024;
    static constexpr qint64 nvramSearchLimit = 512LL * 1024 * 1024;
    static constexpr quint64 installedDiskThreshold = 8ULL * 1024 * 1024 * 1024;
    static constexpr quint32 currentGuestToolsCapability = 1u << 28;
    // Host ports on 127.0.0.1, both ends included: the shared-folder servers, then the
    // forwards to the guests' SSH servers.
    static constexpr int sharesPortLow = 47000;
    static constexpr int sharesPortHigh = 47099;
    static constexpr int sshPortLow = 47100;
    static constexpr int sshPortHigh = 47199;

    static inline const QString guestToolsMarkerName = QStringLiteral("guest-tools-detected");
    static inline const QString traceDefaultsKey = QStringLiteral("HalvaneQEMUTrace");
    static inline const QString traceEnvironmentVariable = QStringLiteral("HALVANE_QEMU_TRACE");
    static inline const QString monitorSocketDefaultsKey = QStringLiteral("HalvaneQEMUMonitorSocket");

    // Windows guests are judged by the located emulator's own version.
    QEMUEngine(ResourceLocator resourceLocator, GraphicsSandboxGroup::Requirement sandboxGroupRequirement,
               Environment environment = Environment(), QObject *parent = nullptr);
    // The same, judged by `hostSystemVersion` as the emulator's version (tests).
    QEMUEngine(ResourceLocator resourceLocator, SystemVersion hostSystemVersion,
               GraphicsSandboxGroup::Requirement sandboxGroupRequirement, Environment environment = Environment(),
               QObject *parent = nullptr);
    ~QEMUEngine() override;

    // The application's engine, built on first use and kept for the whole run.
    static QEMUEngine &shared();
    // How shared() (and every engine made without its own) repairs snapshot backing paths;
    // the application installs it at start-up, as the snapshot store lives above the engine.
    static void setBackingPathRepair(BackingPathRepair repair);
    // Where shared() (and every engine made without its own) gets a VM's guest SSH key; the
    // key store lives above the engine, so the application installs it at start-up.
    static void setGuestSSHKeySource(GuestSSHKeySource source);
    // The resource locator of the application: QEMURuntimeResources::locate() with the
    // process environment at the moment of the call.
    static std::optional<QEMURuntimeResources> locateResources();

    // VMEngineProtocol.
    Task<void> launch(QUuid id, VMBundle bundle, VMAttachments attachments) override;
    Task<void> stop(QUuid id, bool force) override;
    void withdrawForcedStop(const QUuid &id) override;
    ForcedStopHold holdForcedStop(const QUuid &id) override;
    Task<void> requestShutdown(QUuid id) override;
    Task<void> pause(QUuid id) override;
    Task<void> resume(QUuid id) override;
    Task<void> saveState(QUuid id, QString path) override;
    bool canSaveStateNow(VMOSType os) override;
    std::optional<QString> saveStateBlocker(const QUuid &id) override;
    Task<void> refreshSaveStateBlocker(QUuid id) override;
    bool isRunningWithCloudInitSeed(const QUuid &id) override;
    bool isRunningWithInstallerImage(const QUuid &id) override;
    // What the VM's last successful launch did with a saved state it found.
    std::optional<bool> launchRestoredSavedState(const QUuid &id) override;
    std::optional<FreshStartReason> launchFreshStartReason(const QUuid &id) override;
    Task<void> attachSystemDiskOverlay(QUuid id, QString overlayPath, QString movedPreviousLayerTo,
                                       std::optional<ParentRewrite> parentRewrite) override;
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

    // Host USB devices passed through to a running Windows VM, over the run's QEMU
    // (QEMUUSBPassthrough). A VM without a live run is unsupported, holds nothing and
    // attaches nothing (vmNotFound).
    bool hasUSBInstance(const QUuid &vmID) override;
    USBPassthroughAvailability usbPassthroughAvailability(const QUuid &vmID) override;
    QList<USBAccessoryInfo> passthroughAccessories(const QUuid &vmID) override;
    QSet<quint64> passthroughAccessoryIDs(const QUuid &ownedByVMsOtherThan) override;
    std::optional<QUuid> observeUSBChanges(const QUuid &vmID, std::function<void()> onChange) override;
    void removeUSBChangeObserver(const QUuid &token, const QUuid &vmID) override;
    Task<void> attachUSBAccessory(quint64 registryID, QUuid vmID) override;
    Task<void> detachUSBAccessory(quint64 registryID, QUuid vmID) override;

    // The configuration without `windowsDisplayDriverMissing` when the guest tools reported
    // in during an earlier run of a Windows guest that lacked the display driver.
    static std::optional<HalvaneVMConfig> switchingToFullDisplay(const HalvaneVMConfig &config,
                                                                 const VMBundle &bundle);

    // Firmware variables and the installer's first boot.
    // "Windows Boot Manager" as UTF-16LE, the description of an installed Windows' boot entry.
    static const QByteArray &windowsBootEntryDescription();
    // Creates "nvram.qcow2" from the raw template (qemu-img convert) unless a file is there.
    // The tool runs as a child process the task awaits; throws as QEMUImageTool::run().
    static Task<void> prepareNVRAMIfNeeded(QString destination, QString nvramTemplate, QString imageTool);
    // Whether the variable store holds the boot entry; nothing when it cannot tell
    // (unreadable, or more than 512 MiB read without a match). Blocking.
    static std::optional<bool> nvramContainsWindowsBootEntry(const QString &path);
    // Whether the largest file of the system disk and its snapshot layers reaches 8 GiB.
    // Blocking; never fails.
    static bool systemDiskLooksInstalled(const QString &disk, const QString &snapshotsDirectory);

    // Left-over QEMU processes of an earlier run of the application.
    // Shuts down whatever QEMU still serves the runtime directory's "q.sock"; absorbs every
    // failure.
    Task<void> stopStaleInstanceIfAny(QString runtime, double gracefulTimeout);
    static StaleShutdownPlan staleShutdownPlan(const std::optional<QString> &runState);
    static Task<void> shutDownStaleInstance(QMPConnection &connection, double gracefulTimeout,
                                            double quitWait, Clock &clock);
    // Once per run: sweeps every runtime directory under "<temporaryDirectory>/hlv" (the
    // default runtime root when none) whose QEMU is an orphan or whose owner is gone. Only
    // starts tasks.
    void sweepOrphanedInstances(const std::optional<QString> &temporaryDirectory = std::nullopt);
    Task<void> sweepOrphan(QString runtime);
    // Whether a sweep of the directory (by resolved path) is in progress.
    bool isSweeping(const QString &runtime) const;
    // The parent process id from /proc; nothing when it cannot be read.
    static std::optional<qint64> parentProcessID(qint64 pid);

    // Shared folders and SSH of a Windows guest. Neither can fail a launch: a VM gets no
    // shares or no SSH this time, the reason is logged and, for shares, published in the file
    // server registry.
    //
    // Starts the VM's file server over the launch's shared folders and writes the mapping
    // script and instructions into the run's guest setup folder. `config` gets a share port
    // and token when it has none, or a token that is not 32 lower-case hexadecimal digits
    // replaced, and the port actually bound; each change is written to "config.json".
    // Returns the setup folder, or nothing when no mapping files were written.
    std::optional<QString> prepareSharedFolders(const QUuid &id, HalvaneVMConfig &config, const VMBundle &bundle,
                                                const VMAttachments &attachments, const QString &runtime);
    // Reserves a free host port for the forward to the guest's port 22 (never one another VM
    // holds) and writes the VM's public key and the script that enables the guest's SSH
    // server into the setup folder. `config` gets the port as for shares and must outlive the
    // task. Returns the port, or nothing for no forward; a key or file failure keeps the
    // reservation until the run's clean-up.
    Task<std::optional<int>> prepareGuestSSH(QUuid id, HalvaneVMConfig &config, VMBundle bundle, QString runtime);
    // Stops and forgets the VM's file server and removes its registry entries.
    void stopFileServer(const QUuid &id);
    // `preferred` first when it lies in the range, then the rest of the range ascending.
    static QList<int> portCandidates(int low, int high, qint64 preferred);
    // What the guest-access steps hold for a VM, for diagnostics and tests.
    std::optional<int> reservedSSHPort(const QUuid &id) const;
    GuestFileServer *fileServer(const QUuid &id) const;

    // Runs blocking work on the thread pool and resumes on the caller's thread.
    template<typename Function>
    static auto offMain(Function &&function)
    {
        return runInBackground(std::forward<Function>(function));
    }

    // The engine's state, for diagnostics and tests.
    QEMUProcessSupervisor *supervisor(const QUuid &id) const;
    std::optional<QString> runtimeDirectory(const QUuid &id) const;
    bool isLaunching(const QUuid &id) const { return m_launchingIDs.contains(id); }

private:
    using SupervisorPointer = std::shared_ptr<QEMUProcessSupervisor>;

    struct LaunchContext;

    Task<void> launchUnguarded(QUuid id, VMBundle bundle, VMAttachments attachments, int attempt);
    Task<void> startSupervisor(LaunchContext &context, int attempt);
    void throwIfStopRequested(const QUuid &id, const VMBundle &bundle);
    void noteGuestToolsCurrent(const QUuid &id);
    void onGuestToolsChanged();
    void watchForTermination(const QUuid &id, SupervisorPointer supervisor);
    // Follows the run's status until its stream ends, then concludes the run.
    static Task<void> watchStatuses(QPointer<QEMUEngine> self, QUuid id, SupervisorPointer supervisor,
                                    AsyncStream<VMStatus> statuses);
    // What the engine does once a run has ended, done once by whoever notices first (the
    // stop, the status watch, the quit): logs the end, keeps the stop reason and lets go of
    // the run's runtime folder, file server and SSH port.
    void concludeRun(const QUuid &id, const SupervisorPointer &supervisor);
    void finishTermination(const QUuid &id, const SupervisorPointer &supervisor);
    void cleanUpRuntime(const QUuid &id);
    void coverInstallerBootPrompt(const SupervisorPointer &supervisor);
    SupervisorPointer supervisorPointer(const QUuid &id) const;
    // The USB passthrough of the VM's live run, made on first use; null without a live run.
    QEMUUSBPassthrough *usbPassthrough(const QUuid &id);
    bool isClaimed(const QString &resolvedRuntime) const;
    bool ownerIsAlive(const QString &runtime, bool whenUnknown) const;
    static QString resolvedPath(const QString &path);
    static BackingPathRepair &installedBackingPathRepair();
    static GuestSSHKeySource &installedGuestSSHKeySource();
    void writeConfigIgnoringFailure(const HalvaneVMConfig &config, const VMBundle &bundle) const;
    QString traceEvents() const;

    Logger m_logger{QStringLiteral("QEMUEngine")};
    QHash<QUuid, SupervisorPointer> m_supervisors;
    QHash<QUuid, VMStopReason> m_lastStopReasons;
    QHash<QUuid, QString> m_runtimeDirectories;
    QHash<QUuid, int> m_reservedSSHPorts;
    QHash<QUuid, std::shared_ptr<GuestFileServer>> m_fileServers;
    QHash<QUuid, std::shared_ptr<QEMUUSBPassthrough>> m_usbPassthrough;
    // The console of each run, read for the firmware's boot reports; owned.
    QHash<QUuid, FirmwareConsoleTail *> m_consoleTails;
    ResourceLocator m_resourceLocator;
    // The emulator version Windows guests are judged by; absent: the located emulator's.
    struct VersionRule
    {
        std::optional<SystemVersion> version;
    };
    QEMUEngine(ResourceLocator resourceLocator, VersionRule versionRule,
               GraphicsSandboxGroup::Requirement sandboxGroupRequirement, Environment environment, QObject *parent);

    std::optional<SystemVersion> m_hostSystemVersion;
    GraphicsSandboxGroup::Requirement m_sandboxGroupRequirement;
    QMetaObject::Connection m_guestToolsConnection;
    QSet<QUuid> m_launchingIDs;
    // Per VM, of its last launch: whether it resumed the saved state, or why it set one aside.
    QHash<QUuid, bool> m_launchRestoredSavedStates;
    QHash<QUuid, FreshStartReason> m_launchFreshStartReasons;
    // Stops asked for while a launch had no supervisor yet: the launch ends at its next step.
    QSet<QUuid> m_pendingStops;
    QHash<QString, Completion<bool>> m_orphanSweeps;
    bool m_didSweepOrphans = false;
    Clock &m_clock;
    UserDefaults *m_defaults;
    GuestToolsRegistry *m_guestTools;
    BackingPathRepair m_repairBackingPaths;
    qint64 m_ownProcessID;
    GuestFileServerRegistry *m_fileServerRegistry;
    GuestSSHKeySource m_guestSSHPublicKey;
};

QString toString(QEMUEngine::StaleShutdownPlan plan);

} // namespace halvane
