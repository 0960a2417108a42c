// Building the service, its published state and what it forwards to its components.
#include "services/lifecycle/VMService.h"

#include "engine/EngineRouter.h"
#include "engine/VMBundleScanMemo.h"
#include "engine/VMEngineProtocol.h"
#include "engine/network/HostNetworkInterfaces.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/app/LoggingService.h"
#include "services/backup/VMCloneService.h"
#include "services/guest/GuestCommandService.h"
#include "services/lifecycle/HostFramebufferCapturing.h"
#include "services/lifecycle/VMInstallationWatchers.h"
#include "services/lifecycle/VMLaunchAttachmentsBuilder.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMPowerController.h"
#include "services/provisioning/CloudInitSeedDisc.h"
#include "services/provisioning/FileManagerDirectoryDisposer.h"
#include "services/provisioning/GuestProvisioningStore.h"
#include "services/provisioning/LinuxCloudSetupStore.h"
#include "services/provisioning/MacOSInstallService.h"
#include "services/provisioning/VMConfigurationUpdater.h"
#include "services/provisioning/VMCreationService.h"
#include "services/provisioning/WindowsSetupStore.h"
#include "services/snapshots/LayeredSnapshotStore.h"
#include "services/storage/ModelContext.h"

namespace halvane {

namespace {

// A task that is already finished, returned when the service is gone so the caller still has
// something to await.
Task<void> nothingToDo()
{
    co_return;
}

} // namespace

// Each dependency left null or empty in d falls back to a shared instance or a default. Components
// are built in the order below because later ones keep references to m_store, m_statusRecorder,
// m_runSessions and m_watchers, which must exist first.
VMService::VMService(Dependencies d, QObject *parent)
    : QObject(parent),
      m_engine(d.engine ? d.engine : &EngineRouter::shared()),
      m_logger(LogCategory),
      m_clock(d.clock ? d.clock : &Clock::system()),
      m_gate(d.gate ? d.gate : &VMOperationGate::shared()),
      m_modelContext(d.modelContext),
      m_directoryDisposer(d.directoryDisposer ? std::move(d.directoryDisposer)
                                              : std::make_shared<FileManagerDirectoryDisposer>()),
      m_provisioningStore(d.provisioningStore ? d.provisioningStore : &GuestProvisioningStore::shared()),
      m_windowsSetupStore(d.windowsSetupStore ? d.windowsSetupStore : &WindowsSetupStore::shared()),
      m_cloudSetupStore(d.cloudSetupStore ? d.cloudSetupStore : &LinuxCloudSetupStore::shared()),
      m_qemuResources(d.qemuResources ? std::move(d.qemuResources)
                                      : QEMUResourcesFunction([] { return QEMURuntimeResources::locate(); })),
      m_framebufferCapture(std::move(d.framebufferCapture)),
      m_availableCapacity(d.availableCapacity ? std::move(d.availableCapacity)
                                              : AvailableCapacity(&LayeredSnapshotStore::defaultAvailableCapacity)),
      m_addressSources(std::move(d.addressSources)),
      m_wirelessInterfaceNames(d.wirelessInterfaceNames
                                   ? std::move(d.wirelessInterfaceNames)
                                   : std::function<QSet<QString>()>([] { return HostNetworkInterfaces::wirelessBSDNames(); })),
      m_seedRoot(d.seedRoot.isEmpty() ? CloudInitSeedDisc::defaultRoot() : d.seedRoot),
      m_applicationLogFile(d.applicationLogFile
                               ? std::move(d.applicationLogFile)
                               : std::function<QString()>([] { return LoggingService::currentLogFilePath(); })),
      m_store(d.modelContext),
      m_statusRecorder(m_engine, Logger(LogCategory), *m_clock)
{
    // The settings service has no fallback and is dereferenced below for the inventory, the
    // creator and the cloner.
    Q_ASSERT_X(d.settingsService, "VMService", "a settings service is required");
    // One command runner is shared by the installation watchers and the power controller.
    const std::shared_ptr<GuestCommandServiceProtocol> commandRunner =
        d.guestCommandRunner ? std::move(d.guestCommandRunner) : std::make_shared<GuestCommandService>();

    // Built before the power controller, which receives a reference to it.
    m_watchers = std::make_unique<VMInstallationWatchers>(*m_engine, m_store, commandRunner, *m_cloudSetupStore,
                                                          std::move(d.guestAgent), Logger(LogCategory), *m_clock);

    // The automation server refreshes the inventory on every call: folders that did not
    // change since the last scan are not looked into again.
    const bool scansDisk = !d.bundleScanner;
    // scansDisk is read before d.bundleScanner is moved from here. The default scanner captures a
    // single memo through a shared_ptr, so every scan reuses what earlier scans stored.
    VMInventoryReconciler::BundleScanner scanner =
        d.bundleScanner ? std::move(d.bundleScanner)
                        : VMInventoryReconciler::BundleScanner(
                              [memo = std::make_shared<VMBundleScanMemo>()](const QString &path) {
                                  return VMBundle::scanBundles(path, *memo);
                              });
    // Gets m_runSessions by reference, like the power controller, so both work on the same session
    // table.
    m_inventory = std::make_unique<VMInventoryReconciler>(*m_engine, m_store, m_statusRecorder, *d.settingsService,
                                                          m_runSessions, std::move(scanner), m_qemuResources,
                                                          Logger(LogCategory), *m_clock, m_gate);
    // The default scanner lists what is on disk, so a folder the kernel reports unchanged need
    // not be listed again.
    if (scansDisk)
        m_inventory->watchStorageFolders();

    MacOSInstallServiceProtocol *injectedInstaller = d.macOSInstaller;
    // The installer is picked each time the provider is called. The shared install service is
    // reached only when no installer was injected.
    VMCreationService::MacOSInstallerProvider installer = [injectedInstaller]() -> MacOSInstallServiceProtocol & {
        if (injectedInstaller)
            return *injectedInstaller;
        return MacOSInstallService::shared();
    };
    m_creator = std::make_unique<VMCreationService>(m_store, *d.settingsService, std::move(installer), m_qemuResources,
                                                    d.hostSystemVersion, *m_provisioningStore, *m_windowsSetupStore,
                                                    *m_cloudSetupStore, Logger(LogCategory));

    m_configurationUpdater = std::make_unique<VMConfigurationUpdater>(m_store, m_qemuResources, *m_clock, m_gate);

    const QEMUResourcesFunction resources = m_qemuResources;
    // Locates the QEMU resources on every call and yields nothing when they cannot be found, so
    // the cloner never keeps a stale path.
    VMCloneService::ImageToolLocator imageTool = [resources]() -> std::optional<QString> {
        const std::optional<QEMURuntimeResources> located = resources();
        if (!located)
            return std::nullopt;
        return located->imageTool;
    };
    m_cloner = std::make_unique<VMCloneService>(m_store, *d.settingsService, std::move(imageTool), Logger(LogCategory),
                                                m_gate, nullptr, *m_clock);

    VMLaunchAttachmentsBuilder attachments(*m_windowsSetupStore, *m_cloudSetupStore, Logger(LogCategory));
    // Built last because it uses the watchers, the run-session table and the status recorder built
    // above.
    m_power = std::make_unique<VMPowerController>(*m_engine, m_store, m_statusRecorder, m_runSessions, *m_watchers,
                                                  std::move(attachments), commandRunner, Logger(LogCategory),
                                                  *m_clock, m_gate, d.powerProgress);

    // Everything that calls back holds the service weakly.
    m_store.setPublisher(this);
    m_power->setOwner(this);
    // The callbacks capture only this QPointer, so a callback that fires after the service is
    // destroyed does nothing.
    const QPointer<VMService> self(this);
    m_creator->setOnInstallPhase([self](const std::optional<MacOSInstallPhase> &phase) {
        if (self)
            self->setMacOSInstallPhase(phase);
    });
    // Goes through the static helper so that a destroyed service yields an empty finished task
    // instead of a call on a dangling pointer.
    m_watchers->setOnWindowsSetupFinished([self](std::shared_ptr<VMRecord> vm) {
        return finishUnattendedWindowsSetupIfAlive(self, std::move(vm));
    });
}

VMService::~VMService()
{
    // The controller and the watchers go first (members die in reverse order); the sessions
    // they leave behind are closed so no watcher outlives the service.
    m_power.reset();
    m_inventory.reset();
    // Sessions still held elsewhere stay in the table but are closed, so their watcher tasks are
    // cancelled and their file access ends before m_watchers is destroyed.
    for (const VMRunSessionTable::SessionPointer &session : m_runSessions.sessions())
        session->close();
    m_watchers.reset();
}

// Static and given a weak pointer, so the check runs before any member is touched.
Task<void> VMService::finishUnattendedWindowsSetupIfAlive(QPointer<VMService> self, std::shared_ptr<VMRecord> vm)
{
    if (!self)
        return nothingToDo();
    return self->finishUnattendedWindowsSetup(std::move(vm));
}

// --- Published state ----------------------------------------------------------------------

void VMService::setVms(const VMList &vms)
{
    // Emits even when the list is unchanged; m_store.sync() is what avoids handing over a list
    // that did not change.
    m_vms = vms;
    Q_EMIT vmsChanged();
}

QMetaObject::Connection VMService::observeVms(const QObject *context, VMListObserver observer)
{
    // The observer gets the current list at once, then again on every change. Because the
    // connection uses context, it is dropped when either context or this service is destroyed.
    observer(m_vms);
    return connect(this, &VMService::vmsChanged, context, [this, observer = std::move(observer)] { observer(m_vms); });
}

void VMService::setMacOSInstallPhase(const std::optional<MacOSInstallPhase> &phase)
{
    m_macOSInstallPhase = phase;
    Q_EMIT macOSInstallPhaseChanged();
}

QMetaObject::Connection VMService::observeMacOSInstallPhase(const QObject *context, InstallPhaseObserver observer)
{
    // Same pattern as observeVms: one immediate call, then one call on every phase change.
    observer(m_macOSInstallPhase);
    return connect(this, &VMService::macOSInstallPhaseChanged, context,
                   [this, observer = std::move(observer)] { observer(m_macOSInstallPhase); });
}

// --- Forwarded ----------------------------------------------------------------------------

Task<std::shared_ptr<VMRecord>> VMService::createVM(QString name, VMOSType osType, VMConfiguration configuration)
{
    return m_creator->createVM(std::move(name), osType, std::move(configuration));
}

Task<void> VMService::updateVMConfiguration(std::shared_ptr<VMRecord> vm, VMConfiguration configuration)
{
    return m_configurationUpdater->updateVMConfiguration(std::move(vm), std::move(configuration));
}

Task<void> VMService::startVM(std::shared_ptr<VMRecord> vm)
{
    return m_power->startVM(std::move(vm));
}

Task<void> VMService::stopVM(std::shared_ptr<VMRecord> vm, bool force)
{
    return m_power->stopVM(std::move(vm), force);
}

Task<void> VMService::requestGuestShutdown(std::shared_ptr<VMRecord> vm)
{
    return m_power->requestGuestShutdown(std::move(vm));
}

Task<void> VMService::pauseVM(std::shared_ptr<VMRecord> vm)
{
    return m_power->pauseVM(std::move(vm));
}

Task<void> VMService::resumeVM(std::shared_ptr<VMRecord> vm)
{
    return m_power->resumeVM(std::move(vm));
}

Task<void> VMService::suspendVM(std::shared_ptr<VMRecord> vm)
{
    return m_power->suspendVM(std::move(vm));
}

Task<void> VMService::checkSuspendable(std::shared_ptr<VMRecord> vm)
{
    return m_power->checkSuspendable(std::move(vm));
}

void VMService::discardSuspendedState(const VMRecord &vm)
{
    // The inventory's memory of the saved state it saw is dropped before the controller discards
    // the state, so hasSuspendedState no longer relies on that memory.
    m_inventory->forgetSavedStateSeen(vm.id());
    m_power->discardSuspendedState(vm);
}

std::optional<QString> VMService::lastFailureReason(const VMRecord &vm) const
{
    return m_power->lastFailureReason(vm);
}

bool VMService::lastStopWasForced(const VMRecord &vm) const
{
    return m_power->lastStopWasForced(vm);
}

bool VMService::canSaveStateNow(VMOSType osType)
{
    return m_engine->canSaveStateNow(osType);
}

std::optional<QString> VMService::saveStateBlocker(const QUuid &vmID) const
{
    return m_engine->saveStateBlocker(vmID);
}

void VMService::withdrawForcedStop(const QUuid &vmID)
{
    m_power->withdrawForcedStop(vmID);
}

ForcedStopHold VMService::holdForcedStop(const QUuid &vmID)
{
    return m_power->holdForcedStop(vmID);
}

std::shared_ptr<VMRunSession> VMService::currentRunSession(const QUuid &vmID) const
{
    return m_runSessions.current(vmID);
}

Task<std::shared_ptr<VMRecord>> VMService::cloneVM(std::shared_ptr<VMRecord> vm, QString newName)
{
    return m_cloner->cloneVM(std::move(vm), std::move(newName));
}

Task<void> VMService::refreshVMList()
{
    return m_inventory->refreshVMList();
}

bool VMService::hasSuspendedState(const VMRecord &vm) const
{
    // An answer from the inventory wins over the record, but a saved state it saw counts only when
    // the bundle files can be modified: seen true with canModifyBundleFiles false gives false.
    // With no answer, the record's own flag decides.
    if (const std::optional<bool> seen = m_inventory->savedStateSeen(vm))
        return *seen && vm.canModifyBundleFiles();
    return vm.hasSuspendedState();
}

Task<void> VMService::refreshVMState(std::shared_ptr<VMRecord> vm)
{
    return m_inventory->refreshVMState(std::move(vm));
}

Task<std::optional<int>> VMService::sshForwardedPort(std::shared_ptr<VMRecord> vm)
{
    // The port is computed without suspending; the coroutine only wraps the value in a Task.
    co_return VMPowerController::sshForwardedPort(*vm, *m_engine);
}

Milliseconds VMService::cloudSetupPollInterval() const
{
    // These accessors read and write the watchers' fields directly, with no checks on the value.
    return m_watchers->cloudSetupPollInterval;
}

void VMService::setCloudSetupPollInterval(Milliseconds interval)
{
    m_watchers->cloudSetupPollInterval = interval;
}

Milliseconds VMService::guestIdentityResetPollInterval() const
{
    return m_watchers->guestIdentityResetPollInterval;
}

void VMService::setGuestIdentityResetPollInterval(Milliseconds interval)
{
    m_watchers->guestIdentityResetPollInterval = interval;
}

int VMService::guestIdentityResetAttempts() const
{
    return m_watchers->guestIdentityResetAttempts;
}

void VMService::setGuestIdentityResetAttempts(int attempts)
{
    m_watchers->guestIdentityResetAttempts = attempts;
}

Milliseconds VMService::linuxInstallPollInterval() const
{
    return m_watchers->linuxInstallPollInterval;
}

void VMService::setLinuxInstallPollInterval(Milliseconds interval)
{
    m_watchers->linuxInstallPollInterval = interval;
}

bool VMService::isHoldingScopedAccess(const QUuid &vmID) const
{
    const VMRunSessionTable::SessionPointer session = m_runSessions.current(vmID);
    // A session that is closed but still in the table does not count.
    return session && !session->isClosed() && session->hasAccessToken();
}

bool VMService::isResettingGuestIdentity(const VMRecord &vm) const
{
    const VMRunSessionTable::SessionPointer session = m_runSessions.current(vm.id());
    // hasWatcher already answers false for a closed session, so a session left in the table after
    // close reports no reset in progress.
    return session && session->hasWatcher(VMRunSession::Role::guestIdentityReset);
}

bool VMService::isCloudSetupPending(const VMRecord &vm) const
{
    const VMRunSessionTable::SessionPointer session = m_runSessions.current(vm.id());
    return session && session->hasWatcher(VMRunSession::Role::cloudSetup);
}

Task<std::shared_ptr<VMRecord>> VMService::syncImportedVM(QString name, QString storagePath,
                                                          std::optional<QString> imageSource)
{
    // Awaiting the refresh lets other code run, and the service may be destroyed meanwhile; in
    // that case the task ends with CancelledError instead of reading freed members.
    QPointer<VMService> self(this);
    Task<void> refreshing = m_inventory->refreshVMList();
    co_await refreshing;
    if (!self)
        throw CancelledError();
    std::shared_ptr<VMRecord> found;
    // Matches on an exact path string, and the first record with that path wins.
    for (const std::shared_ptr<VMRecord> &vm : std::as_const(m_vms)) {
        if (vm->vmPath() == storagePath) {
            found = vm;
            break;
        }
    }
    if (!found)
        throw HalvaneError::vmImportFailed(tr("No VM bundle named \"%1\" was found at %2.").arg(name, storagePath));
    // Writes only when a source is given and differs from the record's, so syncing the same import
    // twice saves nothing.
    if (imageSource && found->imageSource() != imageSource) {
        found->setImageSource(imageSource);
        // Bumping updatedAt puts the record at the front of the next published list, which sorts
        // newest first.
        found->setUpdatedAt(m_clock->now());
        if (m_modelContext)
            m_modelContext->save();
        // The library store is saved before sync, the order that VMRecordStore expects of a
        // service that changed records.
        m_store.sync();
    }
    co_return found;
}

} // namespace halvane
