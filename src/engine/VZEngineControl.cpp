// Control of running VMs: power operations, saved state with its companions, queries, the
// termination watch and the shutdown of every VM.
#include "engine/VZEngine.h"

#include "core/async/WhenAll.h"
#include "core/files/FileIO.h"
#include "engine/SavedStateFiles.h"
#include "engine/VMInstanceController.h"
#include "engine/usb/USBPassthroughAvailability.h"
#include "models/HalvaneError.h"
#include "platform/virtualization/VZMachineBackend.h"
#include "platform/virtualization/VZVirtualMachine.h"
#include "utilities/ListFormatter.h"

#include <QFile>
#include <QFileInfo>

namespace halvane {

namespace {

QString reasonText(const std::optional<VMStopReason> &reason)
{
    return reason ? reason->text() : QStringLiteral("none");
}

} // namespace

Task<void> VZEngine::stop(QUuid id, bool force)
{
    QPointer<VZEngine> self(this);
    const auto it = m_controllers.find(id);
    if (it == m_controllers.end())
        co_return;
    // Held for the whole stop: a guest that shuts down during the graceful wait ends its run,
    // and the engine lets go of the controller before the wait has noticed.
    const ControllerPointer controller = it->second;
    Task<void> stopping = controller->stop(force, gracefulStopTimeoutSeconds);
    co_await stopping;
    // The controller hears of the machine's end on a queued notification; whoever awaited the
    // stop must not still find the VM running here.
    // Nor may the run's end (its log line, its run folder) wait for the status watch: whoever
    // goes on from here (the quit's reply above all) finds it done.
    const VZVirtualMachine::State state = controller->virtualMachine()->state();
    if (!self || (state != VZVirtualMachine::State::stopped && state != VZVirtualMachine::State::error))
        co_return;
    const auto current = self->m_controllers.find(id);
    if (current == self->m_controllers.end() || current->second != controller)
        co_return;
    self->concludeRun(id, controller);
}

void VZEngine::withdrawForcedStop(const QUuid &id)
{
    if (const auto it = m_controllers.find(id); it != m_controllers.end())
        it->second->withdrawForcedStop();
}

ForcedStopHold VZEngine::holdForcedStop(const QUuid &id)
{
    if (const auto it = m_controllers.find(id); it != m_controllers.end())
        return it->second->holdForcedStop();
    return {};
}

Task<void> VZEngine::requestShutdown(QUuid id)
{
    const auto it = m_controllers.find(id);
    if (it == m_controllers.end())
        throw HalvaneError::vmNotFound(id);
    it->second->requestShutdown();
    co_return;
}

Task<void> VZEngine::pause(QUuid id)
{
    const auto it = m_controllers.find(id);
    if (it == m_controllers.end())
        throw HalvaneError::vmNotFound(id);
    const ControllerPointer controller = it->second;
    Task<void> pausing = controller->pause();
    co_await pausing;
}

Task<void> VZEngine::resume(QUuid id)
{
    QPointer<VZEngine> self(this);
    const auto it = m_controllers.find(id);
    if (it == m_controllers.end())
        throw HalvaneError::vmNotFound(id);
    const ControllerPointer controller = it->second;
    Task<void> resuming = controller->resume();
    co_await resuming;
    // A suspend that saved the state but could not stop the VM leaves a state the guest has
    // now moved past; restoring it later would lose everything since.
    const VMBundle &bundle = controller->bundle();
    if (QFileInfo::exists(bundle.filePath(VMBundle::savedStateFileName))) {
        if (self)
            m_logger.error(QStringLiteral("VM %1 resumed with a pending saved state on disk; discarding it")
                               .arg(controller->name()));
        bundle.discardSavedState();
    }
}

Task<void> VZEngine::saveState(QUuid id, QString path)
{
    QPointer<VZEngine> self(this);
    const auto it = m_controllers.find(id);
    if (it == m_controllers.end())
        throw HalvaneError::vmNotFound(id);
    const ControllerPointer controller = it->second;

    std::optional<SaveStateBlocker> blocker;
    if (const std::optional<LaunchRecord> record = launchRecord(id)) {
        if (record->hasCloudInitSeed)
            blocker = SaveStateBlocker::cloudInitSetup;
        else if (record->hasInstallerImage)
            blocker = SaveStateBlocker::installerImage;
    }
    if (!blocker && controller->hasPassthroughDevices())
        blocker = SaveStateBlocker::usbPassthrough;
    if (blocker)
        throw HalvaneError::invalidConfiguration(message(*blocker));

    // An earlier state goes first: it must never stand beside the companions written below.
    QFile::remove(path);
    std::exception_ptr failure;
    try {
        Task<void> saving = controller->saveState(SavedStateFiles::pendingPath(path));
        co_await saving;
        if (!self)
            throw CancelledError();
        // The guest keeps its agent in the saved memory: the run that resumes it may wait for it.
        if (controller->guestAgentHasAnswered())
            m_agentAnsweredInSavedRun.insert(id);
        else
            m_agentAnsweredInSavedRun.erase(id);

        if (const std::optional<LaunchRecord> record = launchRecord(id)) {
            files::writeAtomically(path + QStringLiteral(".devices"), record->deviceFingerprint.toUtf8());
            const QString mediaPath = path + QStringLiteral(".media");
            if (!record->writableMediaPaths.isEmpty())
                files::writeAtomically(mediaPath,
                                                writableMediaIdentity(record->writableMediaPaths).toUtf8());
            else
                QFile::remove(mediaPath);
        }
        SavedStateFiles::commitPending(path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        SavedStateFiles::removePending(path);
        std::rethrow_exception(failure);
    }
}

bool VZEngine::canSaveStateNow(VMOSType)
{
    return !isHostSessionLocked();
}

std::optional<QString> VZEngine::saveStateBlocker(const QUuid &id)
{
    const ControllerPointer *live = liveController(id);
    if (!live)
        return std::nullopt;
    QStringList clauses;
    if (const std::optional<LaunchRecord> record = launchRecord(id)) {
        if (record->hasCloudInitSeed)
            clauses << tr("it is still finishing its first-time setup");
        else if (record->hasInstallerImage)
            clauses << tr("the installer image is still attached from this boot");
    }
    if ((*live)->hasPassthroughDevices())
        clauses << usbDeviceConnectedClause();
    for (const QString &clause : (*live)->virtualMachine()->stateSaveBlockers()) {
        if (!clauses.contains(clause))
            clauses << clause;
    }
    if (clauses.isEmpty())
        return std::nullopt;
    return ListFormatter::conjunction(clauses);
}

Task<void> VZEngine::refreshSaveStateBlocker(QUuid id)
{
    const ControllerPointer *live = liveController(id);
    if (!live)
        co_return;
    const std::shared_ptr<VZVirtualMachine> machine = (*live)->virtualMachine();
    Task<void> asking = machine->refreshStateSaveBlockers();
    co_await asking;
}

bool VZEngine::isRunningWithCloudInitSeed(const QUuid &id)
{
    const std::optional<LaunchRecord> record = launchRecord(id);
    return record && record->hasCloudInitSeed;
}

bool VZEngine::isRunningWithInstallerImage(const QUuid &id)
{
    const std::optional<LaunchRecord> record = launchRecord(id);
    return record && record->hasInstallerImage;
}

std::optional<VMStatus> VZEngine::status(const QUuid &id)
{
    if (const VMInstanceController *held = controller(id))
        return held->status();
    return std::nullopt;
}

std::optional<AsyncStream<VMStatus>> VZEngine::statusUpdates(const QUuid &id)
{
    if (VMInstanceController *held = controller(id))
        return held->statusUpdates();
    return std::nullopt;
}

std::optional<VMStopReason> VZEngine::stopReason(const QUuid &id)
{
    if (const VMInstanceController *held = controller(id); held && held->stopReason())
        return held->stopReason();
    const auto it = m_lastStopReasons.find(id);
    if (it == m_lastStopReasons.end())
        return std::nullopt;
    return it->second;
}

std::optional<QString> VZEngine::macAddress(const QUuid &id)
{
    if (const VMInstanceController *held = controller(id))
        return held->config().macAddress;
    return std::nullopt;
}

std::optional<GuestDisplayHandle> VZEngine::displayHandle(const QUuid &id)
{
    const ControllerPointer *live = liveController(id);
    if (!live)
        return std::nullopt;
    const VMInstanceController &held = **live;
    const HalvaneVMConfig &config = held.config();
    GuestDisplayHandle handle;
    handle.name = held.name();
    handle.os = config.os;
    // A guest on an emulator shows its screen through the emulator's RFB server.
    const VZMachineBackend *backend = held.virtualMachine()->backend();
    const QString displaySocket = backend ? backend->displaySocketPath() : QString();
    const QString clipboardSocket = backend ? backend->clipboardSocketPath() : QString();
    handle.source = displaySocket.isEmpty()
        ? GuestDisplaySource::virtualization(held.virtualMachine())
        : GuestDisplaySource::vnc(displaySocket, clipboardSocket.isEmpty() ? std::nullopt
                                                                           : std::optional<QString>(clipboardSocket));
    switch (config.os) {
    case VMOSType::linux:
        handle.sharesClipboard = config.linuxClipboard.value_or(false);
        break;
    case VMOSType::windows:
        handle.sharesClipboard = config.windowsClipboard.value_or(true);
        break;
    case VMOSType::macOS:
        handle.sharesClipboard = false;
        break;
    }
    // On an emulator the clipboard travels only over the guest's SPICE agent port.
    if (!displaySocket.isEmpty() && clipboardSocket.isEmpty())
        handle.sharesClipboard = false;
    handle.acceptsFileDrops = false;
    handle.followsWindowSize = config.os == VMOSType::linux && config.linuxDesktop.value_or(false);
    return handle;
}

QList<QUuid> VZEngine::runningVMIDs()
{
    QList<QUuid> ids;
    for (const auto &[id, held] : m_controllers) {
        const VMStatus current = held->status();
        if (current == VMStatus::running || current == VMStatus::starting || current == VMStatus::paused)
            ids.append(id);
    }
    return ids;
}

bool VZEngine::hasRunningVMs()
{
    for (const auto &[id, held] : m_controllers) {
        if (held->status() != VMStatus::stopped && !held->isTerminated())
            return true;
    }
    return false;
}

Task<void> VZEngine::shutdownAll(double timeoutSeconds)
{
    QPointer<VZEngine> self(this);
    std::vector<std::pair<QUuid, ControllerPointer>> live;
    for (const auto &[id, held] : m_controllers) {
        if (!held->isTerminated())
            live.emplace_back(id, held);
    }
    if (live.empty())
        co_return;
    m_logger.info(QStringLiteral("Shutting down %1 VM(s) before app termination").arg(live.size()));

    // Started together, so the stops wait side by side and the whole takes the longest one.
    std::vector<Task<void>> stops;
    stops.reserve(live.size());
    for (const auto &entry : live)
        stops.push_back(shutdownOne(entry.second, timeoutSeconds));
    // A cancelled shutdown cancels every stop, not only the first.
    Task<void> stopping = whenAll(std::move(stops));
    co_await stopping;
    if (!self)
        co_return;

    // Nothing the stopped VMs used may outlive them: a listener left open would keep taking
    // connections for a guest that is gone.
    for (const auto &[id, held] : live) {
        const auto it = m_controllers.find(id);
        if (it != m_controllers.end() && it->second != held)
            continue;
        const VZVirtualMachine::State state = held->virtualMachine()->state();
        if (state == VZVirtualMachine::State::stopped || state == VZVirtualMachine::State::error)
            concludeRun(id, held);
        else
            releaseGuestResources(id);
    }
    m_controllers.clear();
    m_launchRecords.clear();
}

Task<void> VZEngine::shutdownOne(ControllerPointer controller, double timeoutSeconds)
{
    static const Logger logger(QStringLiteral("VZEngine"));
    if (controller->status() == VMStatus::paused) {
        try {
            Task<void> resuming = controller->resume();
            co_await resuming;
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
            // Stopping a paused VM works too; the resume only gives the guest its chance.
        }
    }
    std::optional<QString> failure;
    try {
        Task<void> stopping = controller->stop(false, timeoutSeconds);
        co_await stopping;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        failure = ErrorInfo::from(error).description;
    }
    if (failure)
        logger.error(QStringLiteral("Failed to stop VM %1 during shutdown: %2").arg(controller->name(), *failure));
}

void VZEngine::watchForTermination(const QUuid &id, const ControllerPointer &controller)
{
    QPointer<VZEngine> self(this);
    const VMInstanceController *watched = controller.get();
    controller->setOnStopReasonChange([self, id, watched](const std::optional<VMStopReason> &reason) {
        if (!self)
            return;
        const auto it = self->m_controllers.find(id);
        if (it == self->m_controllers.end() || it->second.get() == watched)
            self->setLastStopReason(id, reason);
    });
    if (controller->isTerminated()) {
        setLastStopReason(id, controller->stopReason());
        forgetLaunch(id, controller.get());
        return;
    }
    keepTask(watchStatuses(self, id, controller, controller->statusUpdates()));
}

Task<void> VZEngine::watchStatuses(QPointer<VZEngine> self, QUuid id, ControllerPointer controller,
                                   AsyncStream<VMStatus> stream)
{
    // The stream ends when the controller terminates.
    while (true) {
        std::optional<VMStatus> value = co_await stream.next();
        if (!value)
            break;
    }
    if (self)
        self->concludeRun(id, controller);
    // The engine keeps this task until its next clean-up; the ended VM's machine need not
    // wait for that.
    controller.reset();
}

void VZEngine::concludeRun(const QUuid &id, const ControllerPointer &controller)
{
    if (!controller->markRunConcluded())
        return;
    const auto it = m_controllers.find(id);
    if (it == m_controllers.end() || it->second == controller)
        setLastStopReason(id, controller->stopReason());
    m_logger.info(QStringLiteral("VM %1 reached terminal stop (reason: %2)")
                      .arg(controller->name(), reasonText(controller->stopReason())));
    forgetLaunch(id, controller.get());
}

void VZEngine::setLastStopReason(const QUuid &id, const std::optional<VMStopReason> &reason)
{
    if (reason)
        m_lastStopReasons.insert_or_assign(id, *reason);
    else
        m_lastStopReasons.erase(id);
}

void VZEngine::forgetLaunch(const QUuid &id, const VMInstanceController *controller)
{
    // An older controller of a relaunched VM must not take the new run's entries with it.
    const auto it = m_controllers.find(id);
    if (it == m_controllers.end() || it->second.get() != controller)
        return;
    m_controllers.erase(it);
    m_launchRecords.erase(id);
    releaseGuestResources(id);
}

} // namespace halvane
