/*
 * Keeps one process supervisor per running QEMU guest, keyed by VM id, and routes lifecycle
 * operations to it: stopping, pausing, resuming, shutting down, saving state and attaching disk
 * overlays. Operations that need the guest to exist throw vmNotFound when it does not. Next to the
 * supervisors it holds each VM's runtime directory, console tail, reserved SSH port, file server
 * and the stop reason of its last run. A run ends through concludeRun(), which can be reached from
 * a status watch, from stop() or from shutdownAll(); the supervisor's markRunConcluded() decides
 * whether the call goes on. finishTermination() then drops the supervisor and cleans up the
 * runtime, unless a newer run of the same VM has taken over. When guest tools report current, a
 * marker file is written that makes a later cold boot leave the fallback display.
 */
#include "engine/qemu/QEMUEngine.h"

#include "core/host/HostSystem.h"
#include "core/settings/UserDefaults.h"
#include "engine/network/GuestSSHForwardPorts.h"
#include "engine/qemu/FirmwareConsoleTail.h"
#include "engine/qemu/QEMUMigrationBlockers.h"
#include "engine/qemu/QEMURuntimeDirectory.h"
#include "engine/qemu/QEMUUSBPassthrough.h"
#include "engine/qemu/fileserver/GuestFileServer.h"
#include "engine/qemu/fileserver/GuestFileServerRegistry.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "engine/qemu/vdagent/GuestToolsRegistry.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <vector>

namespace halvane {

// Delegates to the common constructor with no host system version.
QEMUEngine::QEMUEngine(ResourceLocator resourceLocator, GraphicsSandboxGroup::Requirement sandboxGroupRequirement,
                       Environment environment, QObject *parent)
    : QEMUEngine(std::move(resourceLocator), VersionRule{std::nullopt}, std::move(sandboxGroupRequirement),
                 std::move(environment), parent)
{
}

QEMUEngine::QEMUEngine(ResourceLocator resourceLocator, SystemVersion hostSystemVersion,
                       GraphicsSandboxGroup::Requirement sandboxGroupRequirement, Environment environment,
                       QObject *parent)
    : QEMUEngine(std::move(resourceLocator), VersionRule{hostSystemVersion}, std::move(sandboxGroupRequirement),
                 std::move(environment), parent)
{
}

// Each dependency in the environment may be absent; it then defaults to the shared instance, the
// system clock or the application's own pid.
QEMUEngine::QEMUEngine(ResourceLocator resourceLocator, VersionRule versionRule,
                       GraphicsSandboxGroup::Requirement sandboxGroupRequirement, Environment environment,
                       QObject *parent)
    : QObject(parent),
      m_resourceLocator(resourceLocator ? std::move(resourceLocator) : ResourceLocator(&QEMUEngine::locateResources)),
      m_hostSystemVersion(versionRule.version),
      m_sandboxGroupRequirement(std::move(sandboxGroupRequirement)),
      m_clock(environment.clock ? *environment.clock : Clock::system()),
      m_defaults(environment.defaults ? environment.defaults : &UserDefaults::standard()),
      m_guestTools(environment.guestTools ? environment.guestTools : &GuestToolsRegistry::shared()),
      m_repairBackingPaths(environment.repairBackingPaths),
      m_ownProcessID(environment.ownProcessID > 0 ? environment.ownProcessID
                                                   : QCoreApplication::applicationPid()),
      m_fileServerRegistry(environment.fileServerRegistry ? environment.fileServerRegistry
                                                          : &GuestFileServerRegistry::shared()),
      m_guestSSHPublicKey(std::move(environment.guestSSHPublicKey))
{
    // The registry publishes on the main thread, where the engine lives: no hop needed.
    m_guestToolsConnection = connect(m_guestTools, &GuestToolsRegistry::statesChanged, this,
                                     &QEMUEngine::onGuestToolsChanged);
}

QEMUEngine::~QEMUEngine()
{
    // Disconnects from the registry first, then releases every SSH port this engine still holds.
    disconnect(m_guestToolsConnection);
    for (auto it = m_reservedSSHPorts.constBegin(); it != m_reservedSSHPorts.constEnd(); ++it)
        GuestSSHForwardPorts::shared().release(it.key());
    qDeleteAll(m_consoleTails);
}

QEMUEngine &QEMUEngine::shared()
{
    // Created on first use and never deleted.
    static QEMUEngine *const engine = new QEMUEngine(
        &QEMUEngine::locateResources, GraphicsSandboxGroup::current());
    return *engine;
}

QEMUEngine::BackingPathRepair &QEMUEngine::installedBackingPathRepair()
{
    // A function-local static, so setBackingPathRepair() replaces the one value that every caller
    // of installedBackingPathRepair() shares.
    static BackingPathRepair repair;
    return repair;
}

void QEMUEngine::setBackingPathRepair(BackingPathRepair repair)
{
    installedBackingPathRepair() = std::move(repair);
}

std::optional<QEMURuntimeResources> QEMUEngine::locateResources()
{
    return QEMURuntimeResources::locate(QProcessEnvironment::systemEnvironment());
}

QEMUProcessSupervisor *QEMUEngine::supervisor(const QUuid &id) const
{
    // value() yields an empty pointer for an unknown id, so this returns null.
    return m_supervisors.value(id).get();
}

QEMUEngine::SupervisorPointer QEMUEngine::supervisorPointer(const QUuid &id) const
{
    return m_supervisors.value(id);
}

std::optional<QString> QEMUEngine::runtimeDirectory(const QUuid &id) const
{
    const auto found = m_runtimeDirectories.constFind(id);
    if (found == m_runtimeDirectories.constEnd())
        return std::nullopt;
    return *found;
}

void QEMUEngine::onGuestToolsChanged()
{
    const QHash<QUuid, GuestToolsState> states = m_guestTools->states();
    for (auto it = states.cbegin(); it != states.cend(); ++it) {
        // Only guests whose reported capabilities include the current-tools bit are acted on.
        if (it->capabilities & currentGuestToolsCapability)
            noteGuestToolsCurrent(it.key());
    }
}

void QEMUEngine::noteGuestToolsCurrent(const QUuid &id)
{
    const SupervisorPointer supervisor = supervisorPointer(id);
    if (!supervisor)
        return;
    const HalvaneVMConfig &config = supervisor->config();
    // Only a Windows guest flagged as missing its display driver needs the switch; for any other
    // guest no marker is written.
    if (config.os != VMOSType::windows || config.windowsDisplayDriverMissing != true)
        return;
    const QString marker = supervisor->bundle().filePath(guestToolsMarkerName);
    if (QFileInfo::exists(marker))
        return;
    QFile file(marker);
    // NewOnly makes creation fail when the file already exists, so a marker is created, and
    // logged, only once.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return;
    file.close();
    m_logger.info(QStringLiteral("Guest tools of %1 are in place; the next cold boot switches to virtio-gpu")
                      .arg(supervisor->name()));
}

std::optional<HalvaneVMConfig> QEMUEngine::switchingToFullDisplay(const HalvaneVMConfig &config,
                                                                  const VMBundle &bundle)
{
    // Pairs with noteGuestToolsCurrent(): the marker written there is what clears the flag here,
    // in a copy, leaving the caller's configuration untouched.
    if (config.os != VMOSType::windows || config.windowsDisplayDriverMissing != true)
        return std::nullopt;
    if (!QFileInfo::exists(bundle.filePath(guestToolsMarkerName)))
        return std::nullopt;
    HalvaneVMConfig switched = config;
    switched.windowsDisplayDriverMissing.reset();
    return switched;
}

// Operations.

Task<void> QEMUEngine::stop(QUuid id, bool force)
{
    const SupervisorPointer supervisor = supervisorPointer(id);
    // A stop for an id that is neither running nor launching does nothing.
    if (!supervisor) {
        // Before its supervisor exists a launch cannot be stopped directly; it ends at its
        // next step instead of starting a guest nobody wants any more.
        if (m_launchingIDs.contains(id))
            m_pendingStops.insert(id);
        co_return;
    }
    // The engine may be destroyed while the stop is awaited, and the guard is checked before
    // concluding.
    QPointer<QEMUEngine> self(this);
    Task<void> stopping = supervisor->stop(force, stopGracefulTimeout);
    co_await stopping;
    // The run's end (its log line, its runtime folder) must not wait for the status watch's
    // next turn: whoever goes on from here (the quit's reply above all) finds it done. A stop
    // called off leaves the guest running, and the watch concludes the run when it is down.
    if (self && supervisor->isTerminated())
        self->concludeRun(id, supervisor);
}

void QEMUEngine::withdrawForcedStop(const QUuid &id)
{
    if (const SupervisorPointer supervisor = supervisorPointer(id))
        supervisor->withdrawForcedStop();
}

ForcedStopHold QEMUEngine::holdForcedStop(const QUuid &id)
{
    if (const SupervisorPointer supervisor = supervisorPointer(id))
        return supervisor->holdForcedStop();
    return {};
}

Task<void> QEMUEngine::requestShutdown(QUuid id)
{
    const SupervisorPointer supervisor = supervisorPointer(id);
    // Unlike stop(), these operations throw for an unknown id rather than returning quietly.
    if (!supervisor)
        throw HalvaneError::vmNotFound(id);
    co_await supervisor->requestShutdown();
}

Task<void> QEMUEngine::pause(QUuid id)
{
    const SupervisorPointer supervisor = supervisorPointer(id);
    if (!supervisor)
        throw HalvaneError::vmNotFound(id);
    co_await supervisor->pause();
}

Task<void> QEMUEngine::resume(QUuid id)
{
    const SupervisorPointer supervisor = supervisorPointer(id);
    if (!supervisor)
        throw HalvaneError::vmNotFound(id);
    co_await supervisor->resume();
}

Task<void> QEMUEngine::saveState(QUuid id, QString path)
{
    const SupervisorPointer supervisor = supervisorPointer(id);
    if (!supervisor)
        throw HalvaneError::vmNotFound(id);
    // Passed-through USB devices make saving fail with a user-facing reason before QEMU is asked.
    if (const QEMUUSBPassthrough *usb = usbPassthrough(id); usb && usb->hasDevices())
        throw HalvaneError::invalidConfiguration(usbDeviceBlocksSavingText());
    co_await supervisor->saveState(path, saveStateTimeout);
}

bool QEMUEngine::canSaveStateNow(VMOSType os)
{
    // Every run of one guest type has the same devices: one that QEMU cannot migrate stands
    // for all of them.
    for (const SupervisorPointer &supervisor : std::as_const(m_supervisors)) {
        // Terminated runs are skipped, so a leftover supervisor of an ended run cannot block
        // saving.
        if (!supervisor->isTerminated() && supervisor->config().os == os && !supervisor->migrationBlockers().isEmpty())
            return false;
    }
    return true;
}

std::optional<QString> QEMUEngine::saveStateBlocker(const QUuid &id)
{
    const SupervisorPointer supervisor = supervisorPointer(id);
    if (!supervisor || supervisor->isTerminated())
        return std::nullopt;
    // Turns the supervisor's current blocker list into text for the user; a stopped or unknown VM
    // has no blocker.
    return QEMUMigrationBlockers::userReasons(supervisor->migrationBlockers());
}

Task<void> QEMUEngine::refreshSaveStateBlocker(QUuid id)
{
    const SupervisorPointer supervisor = supervisorPointer(id);
    if (!supervisor || supervisor->isTerminated())
        co_return;
    // A cancelled query is swallowed; any other error still reaches the caller.
    try {
        Task<void> asking = supervisor->refreshMigrationBlockers();
        co_await asking;
    } catch (const CancelledError &) {
    }
}

bool QEMUEngine::isRunningWithCloudInitSeed(const QUuid &)
{
    return false;
}

std::optional<bool> QEMUEngine::launchRestoredSavedState(const QUuid &id)
{
    if (const SupervisorPointer supervisor = supervisorPointer(id); !supervisor || supervisor->isTerminated())
        return std::nullopt;
    // The stored flag is answered only while the run is live.
    if (const auto it = m_launchRestoredSavedStates.constFind(id); it != m_launchRestoredSavedStates.cend())
        return *it;
    return std::nullopt;
}

std::optional<FreshStartReason> QEMUEngine::launchFreshStartReason(const QUuid &id)
{
    if (const SupervisorPointer supervisor = supervisorPointer(id); !supervisor || supervisor->isTerminated())
        return std::nullopt;
    if (const auto it = m_launchFreshStartReasons.constFind(id); it != m_launchFreshStartReasons.cend())
        return *it;
    return std::nullopt;
}

bool QEMUEngine::isRunningWithInstallerImage(const QUuid &)
{
    return false;
}

Task<void> QEMUEngine::attachSystemDiskOverlay(QUuid id, QString overlayPath, QString movedPreviousLayerTo,
                                               std::optional<ParentRewrite> parentRewrite)
{
    const SupervisorPointer supervisor = supervisorPointer(id);
    if (!supervisor)
        throw HalvaneError::vmNotFound(id);
    co_await supervisor->attachSystemDiskOverlay(overlayPath, movedPreviousLayerTo, std::move(parentRewrite));
}

std::optional<VMStatus> QEMUEngine::status(const QUuid &id)
{
    const SupervisorPointer supervisor = supervisorPointer(id);
    if (!supervisor)
        return std::nullopt;
    return supervisor->status();
}

std::optional<AsyncStream<VMStatus>> QEMUEngine::statusUpdates(const QUuid &id)
{
    const SupervisorPointer supervisor = supervisorPointer(id);
    if (!supervisor)
        return std::nullopt;
    return supervisor->statusUpdates();
}

std::optional<VMStopReason> QEMUEngine::stopReason(const QUuid &id)
{
    // The live supervisor's reason wins; otherwise the reason kept from the previous run is used,
    // if there is one.
    if (const SupervisorPointer supervisor = supervisorPointer(id); supervisor && supervisor->stopReason())
        return supervisor->stopReason();
    const auto found = m_lastStopReasons.constFind(id);
    if (found != m_lastStopReasons.constEnd())
        return *found;
    return std::nullopt;
}

std::optional<QString> QEMUEngine::macAddress(const QUuid &id)
{
    const SupervisorPointer supervisor = supervisorPointer(id);
    if (!supervisor)
        return std::nullopt;
    return supervisor->config().macAddress;
}

Task<std::unique_ptr<GuestAgentChannel>> QEMUEngine::connectToGuestAgent(QUuid id)
{
    // QEMU guests have no virtio socket for the application's guest agent.
    const SupervisorPointer supervisor = supervisorPointer(id);
    // Always throws; the co_return only makes this function a coroutine.
    throw HalvaneError::guestAgentNotEnabled(supervisor ? supervisor->name() : QString());
    co_return nullptr;
}

std::optional<QString> QEMUEngine::agentReportedAddress(const QUuid &)
{
    return std::nullopt;
}

Task<void> QEMUEngine::refreshAgentReportedAddress(QUuid)
{
    co_return;
}

std::optional<GuestDisplayHandle> QEMUEngine::displayHandle(const QUuid &id)
{
    const SupervisorPointer supervisor = supervisorPointer(id);
    if (!supervisor || supervisor->isTerminated())
        return std::nullopt;
    // A live supervisor without a recorded runtime directory gets no handle.
    const std::optional<QString> runtime = runtimeDirectory(id);
    if (!runtime)
        return std::nullopt;
    const QDir directory(*runtime);
    const QString agentSocket = directory.filePath(QEMURuntimeDirectory::AgentSocketName);
    const QString displaySocket = directory.filePath(QEMURuntimeDirectory::DisplayMonitorSocketName);
    const QString vncSocket = directory.filePath(QEMURuntimeDirectory::VNCSocketName);

    GuestDisplayHandle handle;
    // Whether the D-Bus display socket exists decides the transport; without it the guest is
    // reached over VNC. Both variants also carry the agent socket path.
    if (QFileInfo::exists(displaySocket)) {
        handle.source = GuestDisplaySource::dbus(displaySocket, agentSocket);
        // The status callback holds a weak pointer, so a handle that outlives the run reports
        // nothing instead of keeping the supervisor alive.
        std::weak_ptr<QEMUProcessSupervisor> weak = supervisor;
        Clock *clock = &m_clock;
        handle.acceleratedDriverStatus = [weak, clock]() -> std::optional<AcceleratedDriverProbe::Status> {
            const SupervisorPointer held = weak.lock();
            if (!held)
                return std::nullopt;
            return held->acceleratedDriverStatus(clock->now());
        };
    } else {
        handle.source = GuestDisplaySource::vnc(vncSocket, agentSocket);
    }
    const HalvaneVMConfig &config = supervisor->config();
    handle.name = supervisor->name();
    handle.os = config.os;
    // Clipboard defaults differ by guest: off for Linux unless enabled, on for Windows unless
    // disabled, and never shared for macOS.
    switch (config.os) {
    case VMOSType::macOS:
        handle.sharesClipboard = false;
        break;
    case VMOSType::linux:
        handle.sharesClipboard = config.linuxClipboard.value_or(false);
        break;
    case VMOSType::windows:
        handle.sharesClipboard = config.windowsClipboard.value_or(true);
        break;
    }
    // File drops are Windows-only and on unless the configuration turns them off; following the
    // window size is Windows-only and opt-in.
    handle.acceptsFileDrops = config.os == VMOSType::windows && config.windowsFileDrop.value_or(true);
    handle.followsWindowSize = config.os == VMOSType::windows && config.windowsDynamicResolution.value_or(false);
    return handle;
}

QList<QUuid> QEMUEngine::runningVMIDs()
{
    QList<QUuid> ids;
    for (auto it = m_supervisors.cbegin(); it != m_supervisors.cend(); ++it) {
        const VMStatus status = (*it)->status();
        // Only running, starting and paused count; any other status leaves the VM out of the list.
        if (status == VMStatus::running || status == VMStatus::starting || status == VMStatus::paused)
            ids.append(it.key());
    }
    return ids;
}

bool QEMUEngine::hasRunningVMs()
{
    for (const SupervisorPointer &supervisor : std::as_const(m_supervisors)) {
        // Unlike runningVMIDs(), any status other than stopped counts here, as long as the process
        // has not terminated.
        if (supervisor->status() != VMStatus::stopped && !supervisor->isTerminated())
            return true;
    }
    return false;
}

Task<void> QEMUEngine::shutdownAll(double timeoutSeconds)
{
    QPointer<QEMUEngine> self(this);
    // The live supervisors are copied out, so changes to m_supervisors during the awaits or in
    // concludeRun() cannot disturb the loops below.
    std::vector<SupervisorPointer> live;
    for (const SupervisorPointer &supervisor : std::as_const(m_supervisors)) {
        if (!supervisor->isTerminated())
            live.push_back(supervisor);
    }
    if (live.empty())
        co_return;
    m_logger.info(QStringLiteral("Stopping %1 QEMU guest(s) before the application quits").arg(live.size()));
    // Every stop starts at once, so they run side by side; each bounds itself.
    std::vector<Task<void>> stops;
    stops.reserve(live.size());
    for (const SupervisorPointer &supervisor : live)
        stops.push_back(supervisor->stop(false, timeoutSeconds));
    // A failed stop is ignored so that one guest cannot keep the others from being stopped; only
    // cancellation is rethrown.
    for (Task<void> &stopping : stops) {
        try {
            co_await stopping;
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
        }
    }
    // The engine may have been destroyed during the awaits; nothing below is touched in that case.
    if (!self)
        co_return;
    // The runs that ended are concluded here, not on the watches' later turns: the
    // application may be gone by then.
    for (const SupervisorPointer &supervisor : live) {
        if (supervisor->isTerminated())
            concludeRun(supervisor->id(), supervisor);
    }
    // The map is cleared and every runtime directory is removed, whether or not each stop
    // succeeded.
    m_supervisors.clear();
    const QList<QUuid> ids = m_runtimeDirectories.keys();
    for (const QUuid &id : ids)
        cleanUpRuntime(id);
}

// End of a run.

void QEMUEngine::watchForTermination(const QUuid &id, SupervisorPointer supervisor)
{
    // A run that is already over is concluded at once, without watching any stream.
    if (supervisor->isTerminated()) {
        concludeRun(id, supervisor);
        return;
    }
    // Once the status stream ends, watchStatuses() concludes the run.
    Task<void> watching = watchStatuses(QPointer<QEMUEngine>(this), id, supervisor, supervisor->statusUpdates());
    (void)watching;
}

Task<void> QEMUEngine::watchStatuses(QPointer<QEMUEngine> self, QUuid id, SupervisorPointer supervisor,
                                     AsyncStream<VMStatus> statuses)
{
    // Each co_await is a statement of its own, never a condition: GCC 12.2 miscompiled
    // `while (co_await statuses.next())` here, and the awaiter read a code address as its
    // cancellation token (a crash in the launch, at the first wait).
    while (true) {
        const std::optional<VMStatus> value = co_await statuses.next();
        // An empty value means the stream has finished; the statuses before it are only drained.
        if (!value)
            break;
    }
    // Concluding needs the engine to still be alive, and the watch may outlast it.
    if (self)
        self->concludeRun(id, supervisor);
}

void QEMUEngine::concludeRun(const QUuid &id, const SupervisorPointer &supervisor)
{
    // Nothing happens when the supervisor refuses the mark. stop(), shutdownAll() and the watch
    // may all reach this point for the same run.
    if (!supervisor->markRunConcluded())
        return;
    const std::optional<VMStopReason> reason = supervisor->stopReason();
    m_logger.info(QStringLiteral("QEMU VM %1 ended (%2)")
                      .arg(supervisor->name(), reason ? reason->text() : QStringLiteral("no reason")));
    finishTermination(id, supervisor);
}

void QEMUEngine::finishTermination(const QUuid &id, const SupervisorPointer &supervisor)
{
    // The run's own launch may still be finishing (a stop during its last step): that is this
    // run, not a new one.
    const bool current = m_supervisors.value(id) == supervisor;
    // An older supervisor whose id now belongs to a launching or registered run leaves everything,
    // including the runtime directory, to that run.
    if (!current && (m_launchingIDs.contains(id) || m_supervisors.contains(id))) {
        m_logger.info(QStringLiteral("The old QEMU process of %1 ended while a new one exists; its runtime "
                                     "resources are left alone")
                          .arg(supervisor->name()));
        return;
    }
    // The last stop reason outlives the supervisor so that stopReason() can still answer; a run
    // that has no reason clears any older one.
    if (supervisor->stopReason())
        m_lastStopReasons.insert(id, *supervisor->stopReason());
    else
        m_lastStopReasons.remove(id);
    m_supervisors.remove(id);
    cleanUpRuntime(id);
}

void QEMUEngine::cleanUpRuntime(const QUuid &id)
{
    // take() removes the entry, and deleting the null pointer it returns when there is no tail
    // does nothing.
    delete m_consoleTails.take(id);
    stopFileServer(id);
    // The port is released only when this engine had reserved one for the id.
    if (m_reservedSSHPorts.remove(id) > 0)
        GuestSSHForwardPorts::shared().release(id);
    const auto found = m_runtimeDirectories.constFind(id);
    if (found == m_runtimeDirectories.constEnd())
        return;
    const QString runtime = *found;
    m_runtimeDirectories.remove(id);
    // The directory is dropped from the map before its files are removed recursively.
    QDir(runtime).removeRecursively();
}

} // namespace halvane
