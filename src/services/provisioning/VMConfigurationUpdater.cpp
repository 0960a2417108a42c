/*
 * Applies an edit to a VM that is stopped or in error, changing its bundle and then its record.
 * updateVMConfiguration checks ranges and status, claims the VM in the operation gate, opens
 * bookmark access, and finishes any interrupted bundle operation. planBundleChanges then builds
 * the new configuration in memory and throws on any refusal, so nothing is written before every
 * check passes. After that, a larger disk is grown on the thread pool under a journal,
 * "config.json" is written, the journal is removed, and the graphics fallback may be cleared.
 * updateRecord last copies the edit onto the record, which is saved and synced.
 */
#include "services/provisioning/VMConfigurationUpdater.h"

#include "core/async/Future.h"
#include "core/errors/Error.h"
#include "core/host/HostSystem.h"
#include "engine/VMBundle.h"
#include "engine/network/HostOnlyNetwork.h"
#include "engine/network/NestedVirtualizationSupport.h"
#include "engine/network/PortForwardRule.h"
#include "engine/qemu/AcceleratedDriverFallback.h"
#include "engine/qemu/LinuxGuestFirmware.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "platform/virtualization/VZPlatformConfiguration.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/snapshots/BundleRecovery.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SecurityScopedBookmarkStore.h"

#include <QCoreApplication>
#include <QFile>

#include <sys/stat.h>

namespace halvane {

namespace {

// Binary units: 4096 MB is 4096 × 1,048,576 = 4,294,967,296 bytes.
constexpr quint64 BytesPerMegabyte = 1024ull * 1024;
constexpr quint64 BytesPerGigabyte = 1024ull * 1024 * 1024;
// Stored with every display resolution set by an edit.
constexpr qint64 PixelsPerInch = 80;

QString trVMConfigurationUpdater(const char *text)
{
    return QCoreApplication::translate("VMConfigurationUpdater", text);
}

// Uses lstat, so a dangling symbolic link still counts as an existing entry.
bool updaterEntryExists(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Uses stat, so a link to a regular file passes; directories and missing paths do not.
bool isFile(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

// What the edit does to the bundle once every check has passed.
struct BundleChanges
{
    // Starts as the bundle's current configuration; each edited field overwrites its part.
    HalvaneVMConfig config;
    // Set only when the requested size is larger than the current one.
    std::optional<quint64> growDiskTo;
    // The qemu-img that grows a Windows disk.
    QString imageTool;
    // Set whenever the edit carries a graphics mode, whatever mode it is.
    bool clearGraphicsFallback = false;
};

// Steps that only read: the new configuration and what the bundle needs, or the refusal.
BundleChanges planBundleChanges(const VMBundle &bundle, const VMConfiguration &edit, VMOSType os,
                                const QEMUResourcesFunction &qemuResources)
{
    BundleChanges changes;
    HalvaneVMConfig &config = changes.config;
    config = bundle.readConfig();

    // An absent field leaves the value read from the bundle.
    if (edit.cpuCount)
        config.cpuCount = *edit.cpuCount;
    if (edit.memoryMB)
        config.memoryBytes = quint64(*edit.memoryMB) * BytesPerMegabyte;

    if (edit.diskSizeGB) {
        // For example, 80 GB gives 85,899,345,920 bytes.
        const quint64 newSize = quint64(*edit.diskSizeGB) * BytesPerGigabyte;
        // An equal size neither throws nor schedules growth.
        if (newSize < config.diskSizeBytes)
            throw HalvaneError::invalidConfiguration(trVMConfigurationUpdater("The system disk can only grow; shrinking is not supported."));
        if (newSize > config.diskSizeBytes) {
            // Only Windows disks need the image tool. Other families grow through
            // allocateSparseDiskImage.
            if (os == VMOSType::windows) {
                const std::optional<QEMURuntimeResources> resources =
                    qemuResources ? qemuResources() : std::nullopt;
                if (!resources || !isFile(resources->imageTool))
                    throw HalvaneError::invalidConfiguration(trVMConfigurationUpdater("The disk image tool is missing from this build."));
                changes.imageTool = resources->imageTool;
            }
            changes.growDiskTo = newSize;
            config.diskSizeBytes = newSize;
        }
    }

    if (edit.displayResolution)
        config.display = VMDisplayConfig{edit.displayResolution->width, edit.displayResolution->height, PixelsPerInch};

    // Linux-only fields are dropped silently for other families.
    if (os == VMOSType::linux) {
        if (edit.linuxRosetta)
            config.linuxRosetta = edit.linuxRosetta;
        if (edit.linuxClipboard)
            config.linuxClipboard = edit.linuxClipboard;
        if (edit.linuxGuestAgent)
            config.linuxGuestAgent = edit.linuxGuestAgent;
    }

    if (os == VMOSType::windows) {
        if (edit.windowsClipboard)
            config.windowsClipboard = edit.windowsClipboard;
        if (edit.windowsShares) {
            // The port and token the guest was told about stay, whichever way the flag goes.
            WindowsSharesConfig shares;
            // An existing shares entry keeps its port and token.
            if (config.windowsShares) {
                shares = *config.windowsShares;
            } else {
                // A port and token are made the first time the flag appears, even if the edit
                // turns shares off.
                shares.hostPort = WindowsSharesPortAllocator::pickFreePort(PortForwardRules::reservedRanges[0]);
                shares.token = WindowsSharesPortAllocator::makeToken();
            }
            shares.enabled = *edit.windowsShares;
            config.windowsShares = shares;
        }
        if (edit.windowsFileDrop)
            config.windowsFileDrop = edit.windowsFileDrop;
        if (edit.windowsGraphics) {
            // Only the accelerated mode is stored. Any other mode removes the key so the default
            // applies.
            config.windowsGraphics = *edit.windowsGraphics == WindowsGraphicsMode::accelerated
                                         ? std::optional(WindowsGraphicsMode::accelerated)
                                         : std::nullopt;
            // Choosing a mode again forgets the automatic disable, and the bundle's fallback state
            // is cleared after the write.
            config.windowsGraphicsAutoDisabled.reset();
            changes.clearGraphicsFallback = true;
        }
        if (edit.windowsDynamicResolution) {
            // True removes the key so the default applies. False is stored explicitly.
            if (*edit.windowsDynamicResolution)
                config.windowsDynamicResolution.reset();
            else
                config.windowsDynamicResolution = false;
        }
    }

    if (edit.network)
        config.network = edit.network;
    if (edit.audioInput)
        config.audioInput = edit.audioInput;
    if (edit.audioOutput)
        config.audioOutput = edit.audioOutput;

    if (os == VMOSType::linux) {
        if (edit.linuxSecureBoot) {
            // Turning secure boot off never consults the firmware check.
            if (*edit.linuxSecureBoot && !LinuxGuestFirmware::isSecureBootAvailable())
                throw HalvaneError::invalidConfiguration(LinuxGuestFirmware::secureBootUnavailableReason());
            config.linuxSecureBoot = edit.linuxSecureBoot;
        }
        if (edit.serialConsole)
            config.serialConsole = edit.serialConsole;
        if (edit.linuxNestedVirtualization) {
            // Enabling is checked against host support. Disabling removes the key rather than
            // storing false.
            if (*edit.linuxNestedVirtualization) {
                if (const std::optional<QString> problem = NestedVirtualizationSupport::unavailableReason())
                    throw HalvaneError::invalidConfiguration(*problem);
                config.linuxNestedVirtualization = true;
            } else {
                config.linuxNestedVirtualization.reset();
            }
        }
    }

    if (edit.portForwards) {
        // The rules are checked before anything is stored. An empty list removes the key instead
        // of storing an empty array.
        if (const std::optional<PortForwardRules::Problem> problem =
                PortForwardRules::problem(*edit.portForwards, std::nullopt))
            throw HalvaneError::invalidConfiguration(problem->message());
        if (edit.portForwards->isEmpty())
            config.portForwards.reset();
        else
            config.portForwards = edit.portForwards;
    }

    // Checked only when this edit carries a network setting. The Windows refusal comes before the
    // host's availability check.
    if (edit.network && config.network && config.network->mode == NetworkConfig::Mode::hostOnly) {
        if (os == VMOSType::windows)
            throw HalvaneError::invalidConfiguration(
                trVMConfigurationUpdater("Host-only networking is not available for Windows VMs."));
        if (const std::optional<QString> reason = HostOnlyNetwork::unavailableReason())
            throw HalvaneError::invalidConfiguration(*reason);
    }
    return changes;
}

// Blocking: runs on the thread pool.
void growSystemDisk(const VMBundle &bundle, VMOSType os, quint64 size, const QString &imageTool)
{
    // Windows disks are qcow2 and are resized with the image tool. Other families grow the raw
    // disk through the bundle.
    if (os == VMOSType::windows) {
        QEMUImageChainTool(imageTool).resize(bundle.filePath(VMBundle::qcow2DiskFileName), size);
        return;
    }
    bundle.allocateSparseDiskImage(size);
}

// Mirrors the edit onto the library record. It runs even when the bundle was skipped.
void updateRecord(VMRecord &vm, const VMConfiguration &edit, const QDateTime &now)
{
    // The record keeps CPU count and memory as int, so the values are narrowed here.
    if (edit.cpuCount)
        vm.setCpuCount(int(*edit.cpuCount));
    if (edit.memoryMB)
        vm.setMemoryMB(int(*edit.memoryMB));
    if (edit.diskSizeGB)
        vm.setDiskSizeBytes(qint64(quint64(*edit.diskSizeGB) * BytesPerGigabyte));
    if (edit.displayResolution)
        vm.setDisplayResolution(edit.displayResolution);
    if (edit.sharedFolders)
        vm.setSharedFolders(*edit.sharedFolders);
    if (edit.mountedImages)
        vm.setMountedImages(edit.mountedImages);
    if (edit.pendingInstallerImagePath)
        vm.setPendingInstallerImagePath(edit.pendingInstallerImagePath);
    if (edit.usbStorageDevices)
        vm.setUsbStorageDevices(edit.usbStorageDevices);
    // The edit's bookmarks are merged in: matching paths are replaced, new paths added, and other
    // paths kept.
    if (edit.bookmarksByPath) {
        QMap<QString, QByteArray> bookmarks = vm.bookmarksByPath().value_or(QMap<QString, QByteArray>());
        for (auto entry = edit.bookmarksByPath->cbegin(); entry != edit.bookmarksByPath->cend(); ++entry)
            bookmarks.insert(entry.key(), entry.value());
        vm.setBookmarksByPath(bookmarks);
    }
    // Set on every call, even when the edit changed nothing.
    vm.setUpdatedAt(now);
}

} // namespace

// A null gate falls back to the application-wide gate.
VMConfigurationUpdater::VMConfigurationUpdater(VMRecordStore &store, QEMUResourcesFunction qemuResources, Clock &clock,
                                               VMOperationGate *gate)
    : m_store(&store),
      m_qemuResources(std::move(qemuResources)),
      m_clock(&clock),
      m_gate(gate ? gate : &VMOperationGate::shared())
{
}

Task<void> VMConfigurationUpdater::updateVMConfiguration(std::shared_ptr<VMRecord> vm, VMConfiguration configuration)
{
    // Range errors are thrown before the status check and before the gate is claimed.
    configuration.validateRanges();
    // Only stopped or error VMs can be edited; every other status is refused.
    if (vm->status() != VMStatus::stopped && vm->status() != VMStatus::error)
        throw HalvaneError::invalidConfiguration(trVMConfigurationUpdater("Shut down the VM before changing its configuration."));

    // Both end with this frame, however the call ends.
    const VMOperationGate::Claim claim = m_gate->claim(vm->id(), vm->name());
    // Access covers every path in the record's bookmarks, so the bundle can be read even when it
    // lives outside the default storage.
    const SecurityScopedBookmarkStore::AccessToken access =
        SecurityScopedBookmarkStore::beginAccess(vm->bookmarksByPath().value_or(QMap<QString, QByteArray>()));

    const VMBundle bundle(vm->vmPath());
    const VMOSType os = vm->osType();
    // What an earlier run left unfinished on this bundle is put right first.
    {
        const BundleRecovery::Outcome recovery =
            co_await BundleRecovery::recoverPending(bundle.directoryPath(), BundleRecovery::Scope::ownedByCaller);
        // A recovery failure refuses the whole edit, with the recovery's message included.
        if (recovery.failure)
            throw HalvaneError::invalidConfiguration(
                trVMConfigurationUpdater("Halvane could not finish an interrupted operation on this VM's disk: %1")
                    .arg(*recovery.failure));
        // The outcome of finishDeletedRecord is discarded, and the update goes on.
        if (recovery.report.recordToRemove) {
            if (ModelContext *context = m_store->modelContext())
                (void)BundleRecovery::finishDeletedRecord(vm->id(), bundle.directoryPath(), *context,
                                                          BundleRecovery::Scope::ownedByCaller);
        }
    }
    // An invalid bundle whose path still exists is unreadable, so the edit is refused. If nothing
    // exists at the path, the bundle steps are skipped and only the record is updated.
    if (!bundle.isValid() && updaterEntryExists(vm->vmPath())) {
        throw HalvaneError::invalidConfiguration(
            trVMConfigurationUpdater("Halvane can't read this VM's files at %1. If they are on an external disk, connect it. "
               "Otherwise choose the folder again in Settings > Storage.")
                .arg(vm->vmPath()));
    }
    if (bundle.isValid()) {
        if (os == VMOSType::windows)
            bundle.removeStrayRawDiskIfEmpty();
        // Any refusal throws here, before the disk, the configuration or the record is touched.
        const BundleChanges changes = planBundleChanges(bundle, configuration, os, m_qemuResources);
        if (changes.growDiskTo) {
            // A disk cannot shrink back: once it may have grown, an interrupted change is
            // finished (BundleRecovery) so that the configuration and the library say its size.
            BundleJournal journal = BundleJournal::begin(BundleJournal::Operation::grow);
            // The target size is journaled before resizing, so recovery can finish a growth that a
            // crash interrupted.
            journal.size = *changes.growDiskTo;
            journal.write(bundle.directoryPath());
            const quint64 size = *changes.growDiskTo;
            const QString imageTool = changes.imageTool;
            // The lambda captures everything by value because it runs on the thread pool after
            // this frame suspends.
            QFuture<void> growing = runInBackground([bundle, os, size, imageTool] {
                try {
                    growSystemDisk(bundle, os, size, imageTool);
                } catch (...) {
                    // A failed resize leaves the disk at its size: nothing to finish.
                    try {
                        // A failure to remove the journal is swallowed so that the resize error is
                        // the one rethrown.
                        BundleJournal::remove(bundle.directoryPath());
                    } catch (const std::exception &) {
                    }
                    throw;
                }
            });
            co_await growing;
        }
        // The configuration is written only after growth succeeds. The journal stays until the
        // write is done, so a crash in between leaves it for recovery.
        changes.config.write(bundle.filePath(VMBundle::configFileName));
        if (changes.growDiskTo)
            BundleJournal::remove(bundle.directoryPath());
        // Cleared only after the new configuration is on disk.
        if (changes.clearGraphicsFallback)
            AcceleratedDriverFallback::clear(bundle);
    }

    // The timestamp comes from the injected clock.
    updateRecord(*vm, configuration, m_clock->now());
    if (ModelContext *context = m_store->modelContext())
        context->save();
    // Sync runs even when the store has no model context.
    m_store->sync();
}

} // namespace halvane
