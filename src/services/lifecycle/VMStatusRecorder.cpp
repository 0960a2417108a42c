#include "services/lifecycle/VMStatusRecorder.h"

#include "engine/VMBundle.h"
#include "models/VMRecord.h"
#include "services/provisioning/LinuxBootEvidenceInspector.h"

#include <QDir>

namespace halvane {

VMStatusRecorder::VMStatusRecorder(VMEngineProtocol *engine, Logger logger, Clock &clock)
    : m_engine(engine), m_logger(std::move(logger)), m_clock(&clock)
{
}

VMStatusRecorder::Outcome VMStatusRecorder::record(VMStatus status, VMRecord &vm,
                                                   bool completingInstallation) const
{
    const VMStatus before = vm.status();
    // Writing the same status would still tell every observer and the store that the record
    // changed; a refresh that finds nothing new must stay silent.
    if (status != before)
        vm.setStatus(status);
    Outcome outcome;
    outcome.installationCompleted = completingInstallation && autoCompleteLinuxInstallationIfDetected(vm);
    outcome.statusChanged = status != before;
    return outcome;
}

bool VMStatusRecorder::dropInstallerImageIfSystemIsBootable(VMRecord &vm) const
{
    if (vm.osType() != VMOSType::linux || !vm.hasPendingInstallerImage())
        return false;
    if (!linuxSystemDiskShowsInstallationEvidence(vm))
        return false;
    vm.setPendingInstallerImagePath(std::nullopt);
    vm.setUpdatedAt(m_clock->now());
    m_logger.info(QStringLiteral("Found an installed system on %1; starting without the installer image")
                      .arg(vm.name()));
    return true;
}

bool VMStatusRecorder::autoCompleteLinuxInstallationIfDetected(VMRecord &vm) const
{
    if (!shouldAttemptAutomaticLinuxInstallationCompletion(vm) || !linuxSystemDiskShowsInstallationEvidence(vm))
        return false;
    vm.setPendingInstallerImagePath(std::nullopt);
    vm.setUpdatedAt(m_clock->now());
    m_logger.info(QStringLiteral("Automatically completed Linux installation for VM: %1").arg(vm.name()));
    return true;
}

bool VMStatusRecorder::shouldAttemptAutomaticLinuxInstallationCompletion(const VMRecord &vm)
{
    // Only a VM that has run at least once and has just come to rest: the installer has had
    // its chance to write the disk.
    return vm.osType() == VMOSType::linux && vm.hasPendingInstallerImage() && vm.lastLaunchedAt().has_value()
           && (vm.status() == VMStatus::stopped || vm.status() == VMStatus::error);
}

bool VMStatusRecorder::linuxSystemDiskShowsInstallationEvidence(const VMRecord &vm)
{
    // A relative path would be read against the working folder, not the bundle.
    if (!QDir::isAbsolutePath(vm.vmPath()))
        return false;
    // Only the raw disk is examined: Linux guests install onto "disk.img".
    const VMBundle bundle(vm.vmPath());
    return LinuxBootEvidenceInspector::diskShowsBootableSystem(bundle.filePath(VMBundle::rawDiskFileName));
}

} // namespace halvane
