// Restart, completing an installation from an ISO, and the end of an unattended Windows setup.
#include "services/lifecycle/VMService.h"

#include "engine/VMBundle.h"
#include "engine/VMEngineProtocol.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMPowerController.h"
#include "services/provisioning/WindowsSetupStore.h"
#include "services/storage/ModelContext.h"

namespace halvane {

namespace {

bool isAtRest(VMStatus status)
{
    return status == VMStatus::stopped || status == VMStatus::error;
}

} // namespace

Task<void> VMService::restartVM(std::shared_ptr<VMRecord> vm)
{
    QPointer<VMService> self(this);
    // Only read: the stop and the start below check the gate again themselves.
    if (m_gate->isBusy(vm->id()))
        throw HalvaneError::vmBusy(vm->name());
    if (vm->status() != VMStatus::running && vm->status() != VMStatus::paused)
        throw HalvaneError::vmNotRunning(vm->name());

    Task<void> stopping = m_power->stopVM(vm, false);
    co_await stopping;
    if (!self)
        throw CancelledError();
    // Its power-off was called off while it waited (quitting was cancelled): the guest is still
    // on its way down, and starting it now would only meet it running.
    if (!isAtRest(vm->status()))
        throw HalvaneError::vmStopFailed(
            tr("\u201c%1\u201d is still shutting down by itself: quitting Halvane was cancelled while it waited, so it "
               "was neither powered off nor started again.")
                .arg(vm->name()));
    Task<void> starting = m_power->startVM(vm);
    co_await starting;
    if (!self)
        throw CancelledError();
    m_logger.info(QStringLiteral("Restarted VM: %1").arg(vm->name()));
}

Task<void> VMService::completeInstallation(std::shared_ptr<VMRecord> vm)
{
    if (vm->osType() != VMOSType::linux && vm->osType() != VMOSType::windows)
        throw HalvaneError::invalidConfiguration(tr("Only VMs installed from an ISO can finish the installer boot flow."));
    if (!vm->hasPendingInstallerImage())
        co_return;
    if (!isAtRest(vm->status()))
        throw HalvaneError::invalidConfiguration(tr("Shut down the VM before removing the installer image."));

    vm->setPendingInstallerImagePath(std::nullopt);
    vm->setUpdatedAt(m_clock->now());
    if (m_modelContext)
        m_modelContext->save();
    m_store.sync();

    if (vm->osType() == VMOSType::windows) {
        m_windowsSetupStore->discard(vm->id(), VMBundle(vm->vmPath()));
        if (const VMRunSessionTable::SessionPointer session = m_runSessions.current(vm->id()))
            session->cancelWatcher(VMRunSession::Role::windowsSetup);
    }
    m_logger.info(QStringLiteral("Completed installation for VM: %1").arg(vm->name()));
}

Task<void> VMService::finishUnattendedWindowsSetup(std::shared_ptr<VMRecord> vm)
{
    QPointer<VMService> self(this);
    const QUuid id = vm->id();

    const bool stopped = co_await unattendedStep(self, vm, m_power->stopVM(vm, false));
    if (!stopped)
        co_return;

    const bool goOn = co_await waitForEngineToStop(id);
    if (!goOn || !self)
        co_return;

    // A VM the engine still runs after the wait must not be started a second time beside
    // itself: it is powered off first, and the setup is left unfinished when that fails.
    const std::optional<VMStatus> stillReported = m_engine->status(id);
    if (stillReported && !isAtRest(*stillReported)) {
        m_logger.warning(QStringLiteral("VM %1 is still running after its shutdown; forcing it off").arg(vm->name()));
        const bool forced = co_await unattendedStep(self, vm, m_engine->stop(id, true));
        if (!forced)
            co_return;
        const std::optional<VMStatus> afterForcing = m_engine->status(id);
        if (afterForcing && !isAtRest(*afterForcing)) {
            logUnattendedFailure(*vm, tr("The VM did not stop."));
            co_return;
        }
    }

    if (!isAtRest(vm->status()))
        m_statusRecorder.record(VMStatus::stopped, *vm, false);

    const bool completed = co_await unattendedStep(self, vm, completeInstallation(vm));
    if (!completed)
        co_return;
    co_await unattendedStep(self, vm, m_power->startVM(vm));
}

Task<bool> VMService::unattendedStep(QPointer<VMService> self, std::shared_ptr<VMRecord> vm, Task<void> step)
{
    try {
        co_await step;
    } catch (const std::exception &error) {
        if (self)
            self->logUnattendedFailure(*vm, ErrorInfo::from(error).description);
        co_return false;
    }
    co_return bool(self);
}

Task<bool> VMService::waitForEngineToStop(QUuid id)
{
    QPointer<VMService> self(this);
    Clock *clock = m_clock;
    for (int read = 1; read <= unattendedStopReads; ++read) {
        const std::optional<VMStatus> status = self->m_engine->status(id);
        if (!status || isAtRest(*status))
            co_return true;
        if (read == unattendedStopReads)
            break;
        try {
            co_await clock->sleep(std::chrono::seconds(1));
        } catch (const CancelledError &) {
            // The wait goes on; the next read still decides.
        }
        if (!self)
            co_return false;
    }
    co_return true;
}

void VMService::logUnattendedFailure(const VMRecord &vm, const QString &reason) const
{
    m_logger.error(QStringLiteral("Could not finish the unattended Windows setup for %1: %2").arg(vm.name(), reason));
}

} // namespace halvane
