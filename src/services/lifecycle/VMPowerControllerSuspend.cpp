// Suspend to disk, and the removal of a suspended state on request or once it has gone stale.
#include "services/lifecycle/VMPowerController.h"

#include "core/files/FileIO.h"
#include "engine/VMBundle.h"
#include "engine/VMEngineProtocol.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/SaveStateFailureText.h"
#include "services/lifecycle/VMPowerProgress.h"
#include "services/storage/SecurityScopedBookmarkStore.h"

#include <QFileInfo>

namespace halvane {

namespace {

// The reason inside an engine's failure: the payload of the HalvaneError cases that carry one,
// else the failure's whole description.
QString suspendFailureReason(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HalvaneError &error) {
        switch (error.kind()) {
        case HalvaneError::Kind::vmSnapshotFailed:
        case HalvaneError::Kind::vmStopFailed:
        case HalvaneError::Kind::invalidConfiguration:
        case HalvaneError::Kind::usbPassthroughFailed:
            return error.text();
        default:
            return error.description();
        }
    } catch (...) {
        return ErrorInfo::from(std::current_exception()).description;
    }
}

} // namespace

QString VMPowerController::cannotSuspendText(const QString &blocker)
{
    return tr("%1. Shut it down instead.").arg(blocker);
}

Task<void> VMPowerController::checkSuspendable(std::shared_ptr<VMRecord> vm)
{
    const QString name = vm->name();
    const QUuid id = vm->id();
    return loggingSuspend(refuseUnsuspendable(std::move(vm)), name, id, m_logger);
}

Task<void> VMPowerController::refuseUnsuspendable(std::shared_ptr<VMRecord> vm)
{
    QPointer<VMPowerController> self(this);
    if (vm->hasPendingInstallerImage())
        throw SuspendRefusal{
            HalvaneError::invalidConfiguration(tr("Finish the installation before suspending this VM."))};
    if (m_engine->isRunningWithInstallerImage(vm->id()))
        throw SuspendRefusal{HalvaneError::invalidConfiguration(tr("The installer image is still attached from this "
                                                                   "boot. Shut down or restart the VM once, then try "
                                                                   "again."))};
    if (vm->status() != VMStatus::running && vm->status() != VMStatus::paused)
        throw HalvaneError::vmNotRunning(vm->name());
    if (m_engine->isRunningWithCloudInitSeed(vm->id()))
        throw SuspendRefusal{HalvaneError::invalidConfiguration(tr("This VM is still finishing its first-time setup. "
                                                                   "Shut it down or restart it once setup is done, "
                                                                   "then try again."))};
    // What QEMU can save changes with the guest itself (a 9p share it has mounted): ask afresh
    // before anything is paused.
    Task<void> asking = m_engine->refreshSaveStateBlocker(vm->id());
    co_await asking;
    if (!self)
        throw CancelledError();
    if (const std::optional<QString> blocker = m_engine->saveStateBlocker(vm->id()))
        throw SuspendRefusal{HalvaneError::vmSuspendFailed(vm->name(), cannotSuspendText(*blocker))};
    if (!m_engine->canSaveStateNow(vm->osType())) {
        // A Windows guest is held back by its engine, not by a locked screen: QEMU cannot
        // migrate a guest whose system disk is an NVMe drive.
        if (vm->osType() == VMOSType::windows)
            throw SuspendRefusal{HalvaneError::invalidConfiguration(
                tr("This VM can't be suspended, because its engine cannot save the memory of a guest with an NVMe "
                   "system disk. Shut it down instead."))};
        throw SuspendRefusal{
            HalvaneError::invalidConfiguration(tr("VMs can only be suspended while this computer is unlocked."))};
    }
    const SecurityScopedBookmarkStore::AccessToken access = beginFileAccess(*vm);
    suspendableConfig(*vm);
}

HalvaneVMConfig VMPowerController::suspendableConfig(const VMRecord &vm)
{
    const VMBundle bundle(vm.vmPath());
    if (!bundle.isValid())
        throw HalvaneError::vmSnapshotFailed(
            tr("The VM bundle at %1 is missing its config or system disk.").arg(vm.vmPath()));
    std::optional<HalvaneVMConfig> config;
    try {
        config = bundle.readConfig();
    } catch (const std::exception &) {
        throw HalvaneError::vmSnapshotFailed(tr("Could not read the VM configuration."));
    }
    if (config->isGraphicsAccelerated())
        throw SuspendRefusal{HalvaneError::invalidConfiguration(
            tr("VMs with graphics acceleration can't be suspended. Shut the VM down instead."))};
    return *config;
}

Task<void> VMPowerController::performSuspend(std::shared_ptr<VMRecord> vm)
{
    QPointer<VMPowerController> self(this);
    // A suspend that cannot be done is refused before anything shows the VM as busy or
    // suspending: the gate and the progress board are taken only once the checks have passed.
    refuseIfBusy(*vm);
    Task<void> checking = refuseUnsuspendable(vm);
    co_await checking;
    if (!self)
        throw CancelledError();
    // Held to the end, whichever way the suspend ends.
    VMOperationGate::Claim busy = m_gate->claim(vm->id(), vm->name());
    // The VM may have stopped while the engine was asked.
    if (vm->status() != VMStatus::running && vm->status() != VMStatus::paused)
        throw HalvaneError::vmNotRunning(vm->name());
    const VMPowerProgress::Entry suspending = m_progress->beginSuspend(vm->id());

    const SecurityScopedBookmarkStore::AccessToken access = beginFileAccess(*vm);
    const VMBundle bundle(vm->vmPath());
    const std::optional<HalvaneVMConfig> config = suspendableConfig(*vm);

    const bool wasRunning = vm->status() == VMStatus::running;
    if (wasRunning) {
        std::exception_ptr pauseFailure;
        try {
            Task<void> pausing = m_engine->pause(vm->id());
            co_await pausing;
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
            pauseFailure = std::current_exception();
        }
        if (pauseFailure)
            throw HalvaneError::vmSuspendFailed(vm->name(), suspendFailureReason(pauseFailure));
        if (!self)
            throw CancelledError();
        m_statusRecorder.record(VMStatus::paused, *vm, false);
    }

    std::exception_ptr failure;
    try {
        // The engines restore the state only while this fingerprint matches the configuration,
        // and whoever finds a state file takes its companions to be whole: the fingerprint is
        // on the disk before the engine gives the state its name, and nothing of an earlier
        // state stays to stand beside it.
        bundle.discardSavedState();
        files::writeAtomically(bundle.filePath(VMBundle::savedStateHashFileName),
                               VMSnapshot::configHash(*config).toUtf8());
        Task<void> saving = m_engine->saveState(vm->id(), bundle.filePath(VMBundle::savedStateFileName));
        co_await saving;
        if (!self)
            throw CancelledError();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A state without its fingerprint must not be left for the next start to find.
        bundle.discardSavedState();
        if (self && wasRunning) {
            try {
                Task<void> resuming = m_engine->resume(vm->id());
                co_await resuming;
            } catch (...) {
                // The status below tells what the failed resume left.
            }
            if (self) {
                // Whatever the resume achieved, the record shows what the engine runs now; a VM
                // the engine no longer knows has stopped.
                const VMStatus now = m_engine->status(vm->id()).value_or(VMStatus::stopped);
                m_statusRecorder.record(now, *vm, false);
            }
        }
        if (!self)
            std::rethrow_exception(failure);
        saveQuietly();
        if (isCancellation(failure))
            std::rethrow_exception(failure);
        // The engine asked QEMU again while it tried: its reason, when it has one, is the one the
        // user can act on.
        if (const std::optional<QString> blocker = m_engine->saveStateBlocker(vm->id()))
            throw SuspendRefusal{HalvaneError::vmSuspendFailed(vm->name(), cannotSuspendText(*blocker))};
        // The engine speaks of its own file; the user needs to know what to do about the folder.
        throw HalvaneError::vmSuspendFailed(
            vm->name(), SaveStateFailureText::describe(bundle.directoryPath(), qint64(vm->memoryMB()) << 20,
                                                       suspendFailureReason(failure)));
    }

    std::exception_ptr stopFailure;
    try {
        Task<void> stopping = m_engine->stop(vm->id(), true);
        co_await stopping;
        if (!self)
            throw CancelledError();
    } catch (...) {
        stopFailure = std::current_exception();
    }
    if (stopFailure) {
        // The guest is still there and will move on from the saved state.
        bundle.discardSavedState();
        if (!self)
            std::rethrow_exception(stopFailure);
        saveQuietly();
        if (isCancellation(stopFailure))
            std::rethrow_exception(stopFailure);
        throw HalvaneError::vmSuspendFailed(vm->name(), suspendFailureReason(stopFailure));
    }

    noteStopReason(vm->id());
    m_statusRecorder.record(VMStatus::stopped, *vm, false);
    vm->setUpdatedAt(m_clock->now());
    save();
    syncQuietly();
    m_logger.info(QStringLiteral("Suspended VM to disk: %1").arg(vm->name()));
}

void VMPowerController::discardSuspendedState(const VMRecord &vm)
{
    const std::optional<VMStatus> status = m_engine->status(vm.id());
    if (status == VMStatus::starting || status == VMStatus::running || status == VMStatus::paused)
        throw HalvaneError::vmAlreadyRunning(vm.name());
    SecurityScopedBookmarkStore::AccessToken access = beginFileAccess(vm);
    VMBundle(vm.vmPath()).discardSavedState();
    m_logger.info(QStringLiteral("Discarded suspended state of %1 at the user's request").arg(vm.name()));
    access.end();
}

void VMPowerController::discardStaleSavedState(const VMRecord &vm) const
{
    const VMBundle bundle(vm.vmPath());
    if (!QFileInfo::exists(bundle.filePath(VMBundle::savedStateFileName)))
        return;
    bundle.discardSavedState();
    m_logger.notice(QStringLiteral("Discarded a stale suspended state of %1: the VM kept running after it was written")
                        .arg(vm.name()));
}

} // namespace halvane
