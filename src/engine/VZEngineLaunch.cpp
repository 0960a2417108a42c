// The launch of a VM: the saved-state decision, restore with its fall-back to a cold boot,
// and the cold boot with pending account provisioning.
#include "engine/VZEngine.h"

#include "core/async/Future.h"
#include "core/host/HostCapabilities.h"
#include "core/host/HostSystem.h"
#include "core/settings/UserDefaults.h"
#include "engine/GuestProvisioningStoring.h"
#include "engine/SavedStateFiles.h"
#include "engine/VMConfigurationBuilder.h"
#include "engine/VMInstanceController.h"
#include "engine/layers/LayeredDiskLaunch.h"
#include "models/HalvaneError.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZVirtualMachine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace halvane {

namespace {

using RestoreFailure = VMInstanceController::RestoreFailure;

// Selects between starting the machine fresh and resuming it from the saved state file; the switch
// on the saved-state decision sets it, and cold boot is the default.
enum class LaunchMode { coldBoot, restore };

QString bundleName(const VMBundle &bundle)
{
    // cleanPath drops a trailing slash, so "/vms/Dev.bundle/" still yields "Dev.bundle" for the
    // user-facing error texts rather than an empty name.
    return QFileInfo(QDir::cleanPath(bundle.directoryPath())).fileName();
}

// Errors after which the saved state can never be restored: booting fresh is the only way on.
bool isUnusableStateError(const RestoreFailure &failure)
{
    // Only the restore error and the invalid-configuration error of the virtualization domain
    // count; any other code there means the state may still be good and is kept.
    if (failure.domain() == vzError::Domain)
        return failure.code() == vzError::restore || failure.code() == vzError::invalidVirtualMachineConfiguration;
    // In the Cocoa domain only a missing or corrupt file counts, as no later attempt could read it
    // either.
    if (failure.domain() == vzError::CocoaDomain)
        return failure.code() == vzError::fileReadNoSuchFile || failure.code() == vzError::fileReadCorruptFile
            || failure.code() == vzError::fileNoSuchFile;
    // Errors from any other domain never discard the state; the launch reports them and the user
    // keeps the suspended VM.
    return false;
}

// Translated under the "VZEngine" context; used both when the host is locked before a restore is
// attempted.
QString lockedRestoreText()
{
    return QCoreApplication::translate(
        "VZEngine", "This computer is locked, and a suspended VM can only resume while it is unlocked.");
}

} // namespace

// Launches the VM by deciding between restore and cold boot, building a controller, then resuming
// or booting it; a restore that fails with an unusable state falls back to a cold boot, while
// other failures keep the saved state and throw.
Task<void> VZEngine::launch(QUuid id, VMBundle bundle, VMAttachments attachments)
{
    // Every co_await below may outlive the engine; after each one a null self turns into
    // CancelledError instead of touching freed members.
    QPointer<VZEngine> self(this);
    // A terminated controller left in the map does not block a new launch; only a live one does.
    if (const auto it = m_controllers.find(id); it != m_controllers.end() && !it->second->isTerminated())
        throw HalvaneError::vmAlreadyRunning(it->second->name());

    if (LayeredDiskLaunch::isNeeded(bundle.directoryPath())) {
        // A layered disk of an earlier version becomes a qcow2 chain, and every chain is proved
        // to stay inside the bundle, before anything opens the disk for the guest.
        QFuture<void> preparing = runInBackground([bundle] { LayeredDiskLaunch::prepare(bundle.directoryPath()); });
        co_await preparing;
        if (!self)
            throw CancelledError();
    }
    // The config is read only after any layered-disk preparation, so it reflects the prepared
    // bundle.
    const HalvaneVMConfig config = bundle.readConfig();
    // A stop reason from an earlier run must not be read as the outcome of this launch.
    m_lastStopReasons.erase(id);
    const UserDefaults &defaults = m_environment.defaults ? *m_environment.defaults : UserDefaults::standard();
    const VMDeviceSpec spec = VMConfigurationBuilder::buildSpec(config, bundle, attachments, defaults);

    // Every fresh boot gets a USB controller (QEMU's xHCI), on which host USB devices are
    // handed to the guest; it costs a guest that takes none nothing. A state saved by a run
    // without one (a build that had none) is still restored, without.
    const RosettaSupport::Availability rosetta = rosettaAvailability();
    VMDeviceSpec fullSpec = spec;
    fullSpec.hasUSBController = true;
    // This fingerprint ends with the "usb-controller" line, so it only matches states saved by
    // runs that had the controller.
    const QString fullFingerprint = deviceFingerprint(fullSpec, rosetta);
    const SavedStateDecision decision = savedStateDecision(bundle, config, fullFingerprint);
    // A state the decision passes over is discarded by the cold boot: the start says why.
    std::optional<FreshStartReason> freshStart;
    // A saved state file that exists under a cold-boot decision means the config hash did not
    // match; whether a fingerprint companion exists picks between the unrecorded and changed
    // reasons.
    if (decision == SavedStateDecision::coldBoot && QFileInfo::exists(bundle.filePath(VMBundle::savedStateFileName)))
        freshStart = FreshStartReason{SavedStateFiles::lacksFingerprint(bundle)
                                          ? FreshStartReason::Kind::configurationUnrecorded
                                          : FreshStartReason::Kind::configurationChanged,
                                      {}};

    LaunchMode mode = LaunchMode::coldBoot;
    bool usbController = true;
    QString fingerprint = fullFingerprint;
    bool refused = false;
    VMDeviceSpec legacySpec = spec;
    legacySpec.hasUSBController = false;
    // The same devices without the "usb-controller" line; a saved state whose recorded fingerprint
    // equals this came from a run without the controller.
    const QString legacyFingerprint = deviceFingerprint(legacySpec, rosetta);
    switch (decision) {
    case SavedStateDecision::coldBoot:
        break;
    case SavedStateDecision::restoreSavedState:
        mode = LaunchMode::restore;
        // No recorded fingerprint means the state predates device recording and cannot show it had
        // the controller, so it is restored on a machine without one.
        if (!recordedDeviceFingerprint(bundle)) {
            usbController = false;
            fingerprint = legacyFingerprint;
        }
        break;
    case SavedStateDecision::hardwareChanged:
        // Example: the recorded fingerprint hashes lines with no "usb-controller"; the full
        // fingerprint differs, the legacy one matches, so the state restores without USB. If
        // neither matches, the devices really changed.
        if (savedStateDecision(bundle, config, legacyFingerprint) == SavedStateDecision::restoreSavedState) {
            mode = LaunchMode::restore;
            usbController = false;
            fingerprint = legacyFingerprint;
        } else {
            refused = true;
        }
        break;
    }

    // Refusals keep the saved state, so the user can put the devices back or discard it.
    if (refused)
        throw HalvaneError::suspendedStateHardwareChanged(bundleName(bundle));
    // Both checks run before any controller exists, so a refusal leaves the map and the saved
    // state untouched.
    if (mode == LaunchMode::restore) {
        if (!writableMediaMatches(bundle, spec))
            throw HalvaneError::suspendedStateHardwareChanged(bundleName(bundle));
        // A locked host is refused up front with its own text rather than letting the restore
        // fail.
        if (isHostSessionLocked())
            throw HalvaneError::suspendedStateRestoreFailed(bundleName(bundle), lockedRestoreText());
    }

    // makeController registers the controller under id at once, so a concurrent launch of the same
    // VM sees it as running.
    const ControllerPointer controller = makeController(id, config, bundle, spec, usbController);

    if (mode == LaunchMode::coldBoot) {
        // True asks for pending account provisioning on this boot.
        Task<void> booting = coldBoot(id, controller, config, bundle, true);
        co_await booting;
        if (!self)
            throw CancelledError();
        finishLaunch(id, controller, config, attachments, spec, fingerprint, false, freshStart);
        co_return;
    }

    std::exception_ptr failure;
    std::optional<RestoreFailure> restoreFailure;
    try {
        // RestoreFailure is caught apart so its stage, domain and code stay available; any other
        // exception is only kept for rethrowing.
        Task<void> restoring = controller->restoreAndResume(bundle.filePath(VMBundle::savedStateFileName));
        co_await restoring;
    } catch (const RestoreFailure &error) {
        restoreFailure = error;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw CancelledError();
    if (!failure) {
        // Once resumed the state file is spent; leaving it would make the next launch restore the
        // same moment again.
        bundle.discardSavedState();
        m_logger.info(QStringLiteral("Restored VM %1 from saved state").arg(controller->name()));
        finishLaunch(id, controller, config, attachments, spec, fingerprint, true);
        co_return;
    }
    // A failure that is not a RestoreFailure is recorded and rethrown unchanged, with the saved
    // state kept.
    if (!restoreFailure) {
        recordFailedLaunch(id, controller, failure);
        std::rethrow_exception(failure);
    }

    // A stop requested mid-restore says nothing about the state's health, so it is kept.
    if (controller->wasStopRequested()) {
        m_logger.info(QStringLiteral("Restoring VM %1 was interrupted by a stop request; keeping the saved state")
                          .arg(controller->name()));
        const HalvaneError error = HalvaneError::vmSnapshotRestoreFailed(restoreFailure->reason());
        recordFailedLaunch(id, controller, std::make_exception_ptr(error));
        throw error;
    }

    // Only a failure of the restore stage itself, on an unlocked host, with an unusable-state
    // error, discards the state; a failure while locked may stem from the lock alone.
    if (restoreFailure->stage() == RestoreFailure::Stage::restore && !isHostSessionLocked()
        && isUnusableStateError(*restoreFailure)) {
        bundle.discardSavedState();
        m_logger.error(QStringLiteral("Saved state of VM %1 is unusable (%2); cold-booting instead")
                           .arg(controller->name(), restoreFailure->reason()));
        ControllerPointer fresh;
        // makeController overwrites the map slot only once it succeeds; if it throws, the slot
        // still holds the failed controller and recordFailedLaunch removes it.
        try {
            fresh = makeController(id, config, bundle, spec, true);
        } catch (...) {
            recordFailedLaunch(id, controller, std::current_exception());
            throw;
        }
        VMDeviceSpec freshSpec = spec;
        freshSpec.hasUSBController = true;
        // The fresh machine always has the USB controller, so its fingerprint carries the
        // "usb-controller" line.
        const QString freshFingerprint = deviceFingerprint(freshSpec, rosettaAvailability());
        // False: no account provisioning on this fallback boot.
        Task<void> booting = coldBoot(id, fresh, config, bundle, false);
        co_await booting;
        if (!self)
            throw CancelledError();
        // The fresh start records the restore failure's reason text, so the user learns why the
        // suspended state was lost.
        finishLaunch(id, fresh, config, attachments, spec, freshFingerprint, false,
                     FreshStartReason{FreshStartReason::Kind::stateUnusable, restoreFailure->reason()});
        co_return;
    }

    // Every remaining restore failure keeps the saved state for a later attempt.
    m_logger.error(QStringLiteral("Restoring VM %1 failed (%2); keeping the saved state")
                       .arg(controller->name(), restoreFailure->reason()));
    const HalvaneError error = HalvaneError::suspendedStateRestoreFailed(bundleName(bundle), restoreFailure->reason());
    recordFailedLaunch(id, controller, std::make_exception_ptr(error));
    throw error;
}

// Loads pending macOS account provisioning off the main thread when asked and supported, discards
// any saved state, starts the controller, and only after a successful start discards the delivered
// provisioning.
Task<void> VZEngine::coldBoot(QUuid id, ControllerPointer controller, HalvaneVMConfig config, VMBundle bundle,
                              bool withProvisioning)
{
    QPointer<VZEngine> self(this);
    // The keychain may take a while to answer (a keyring being unlocked): not on this thread.
    GuestProvisioningStoring *const store = &m_provisioningStore;
    std::optional<MacGuestProvisioning> provisioning;
    // Provisioning applies only to macOS guests on a host that runs them, and only when the caller
    // asks.
    if (withProvisioning && config.os == VMOSType::macOS && HostCapabilities::current()->runsMacOSGuests()) {
        QFuture<std::optional<MacGuestProvisioning>> loading =
            runInBackground([store, id, bundle] { return store->load(id, bundle); });
        provisioning = co_await loading;
        if (!self)
            throw CancelledError();
    }
    // A cold boot supersedes any saved state, so it is removed before the machine starts.
    bundle.discardSavedState();

    std::exception_ptr failure;
    try {
        Task<void> starting = controller->start(provisioning);
        co_await starting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw CancelledError();
    // A failed start records the failure and leaves the provisioning stored, so the next launch
    // offers it again.
    if (failure) {
        recordFailedLaunch(id, controller, failure);
        std::rethrow_exception(failure);
    }
    if (provisioning) {
        QFuture<void> discarding = runInBackground([store, id, bundle] { store->discard(id, bundle); });
        co_await discarding;
        // The VM has already started, so a vanished engine ends quietly rather than reporting a
        // failed launch.
        if (!self)
            co_return;
        m_logger.info(QStringLiteral("Delivered account provisioning for VM %1").arg(controller->name()));
    }
}

// Builds the machine from spec with the USB flag overridden, wires port forwarding through the
// emulator, and stores the controller under id, replacing any earlier entry.
VZEngine::ControllerPointer VZEngine::makeController(const QUuid &id, const HalvaneVMConfig &config,
                                                     const VMBundle &bundle, VMDeviceSpec spec,
                                                     bool usbController)
{
    spec.hasUSBController = usbController;
    const VZVirtualMachineConfiguration configuration = VMConfigurationBuilder::materialize(spec, config);
    auto machine = std::make_shared<VZVirtualMachine>(configuration);
    forwardPortsThroughEmulator(id, *machine, config);
    auto controller = std::make_shared<VMInstanceController>(id, config, bundle, std::move(machine),
                                                             *m_environment.clock);
    m_controllers[id] = controller;
    return controller;
}

void VZEngine::recordFailedLaunch(const QUuid &id, const ControllerPointer &controller,
                                  const std::exception_ptr &error)
{
    // The controller's own stop reason wins; otherwise the error's description becomes a failure
    // reason.
    if (const std::optional<VMStopReason> &reason = controller->stopReason())
        m_lastStopReasons.insert_or_assign(id, *reason);
    else
        m_lastStopReasons.insert_or_assign(id, VMStopReason::failure(ErrorInfo::from(error).description));
    // A newer launch of the same VM may have taken the slot meanwhile; its entries stay.
    if (const auto it = m_controllers.find(id); it != m_controllers.end() && it->second == controller) {
        // The launch record and SSH forward port belong to this controller's run and go with it.
        m_controllers.erase(it);
        m_launchRecords.erase(id);
        releaseSSHForwardPort(id);
    }
}

// Records the launch (fingerprint, attachments, writable media, how it started), then starts port
// forwarding and watches for termination.
void VZEngine::finishLaunch(const QUuid &id, const ControllerPointer &controller, const HalvaneVMConfig &config,
                            const VMAttachments &attachments, const VMDeviceSpec &spec, const QString &fingerprint,
                            bool restoredSavedState, const std::optional<FreshStartReason> &freshStartReason)
{
    m_launchRecords.insert_or_assign(id, LaunchRecord{fingerprint, attachments.cloudInitSeedPath.has_value(),
                                                      attachments.installerImagePath.has_value(),
                                                      writableMediaPaths(spec), restoredSavedState, freshStartReason});
    // The guest agent's earlier answer only carries over into a resumed run; the flag is erased
    // either way so it never reaches a later launch.
    if (restoredSavedState && m_agentAnsweredInSavedRun.contains(id))
        controller->noteGuestAgentAnswered();
    m_agentAnsweredInSavedRun.erase(id);
    startPortForwarding(id, config, controller->name());
    watchForTermination(id, controller);
    m_logger.info(QStringLiteral("Launched VM %1").arg(controller->name()));
}

std::optional<bool> VZEngine::launchRestoredSavedState(const QUuid &id)
{
    // nullopt means no launch record for id, distinct from false, a cold-booted launch.
    if (const std::optional<LaunchRecord> record = launchRecord(id))
        return record->restoredSavedState;
    return std::nullopt;
}

std::optional<FreshStartReason> VZEngine::launchFreshStartReason(const QUuid &id)
{
    // nullopt either when no launch record exists or when the launch recorded no fresh-start
    // reason.
    if (const std::optional<LaunchRecord> record = launchRecord(id))
        return record->freshStartReason;
    return std::nullopt;
}

} // namespace halvane
