/*
 * Imports an inspected Parallels Desktop Windows VM as a native Windows VM. importVMTracked first
 * refuses what it can without writing: Windows guests unavailable, a bad or taken name, or too
 * little space. It then converts the disk into a hidden staging folder, writes a fresh
 * configuration beside it and renames the folder into the storage folder. A record is inserted and
 * saved only after that rename, and a failure at any step removes what was written.
 */
#include "services/backup/ParallelsImportService.h"
#include "services/backup/OperationFailure.h"

#include "core/host/HostSystem.h"
#include "engine/network/PortForwardRule.h"
#include "engine/qemu/QEMUImageConverter.h"
#include "engine/qemu/WindowsGuestAvailability.h"
#include "models/HalvaneError.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMConfiguration.h"
#include "models/VMRecord.h"
#include "platform/virtualization/VZMACAddress.h"
#include "services/backup/VMBackupService.h"
#include "services/power/BackupExclusion.h"
#include "services/snapshots/ChainFiles.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SettingsService.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <limits>

namespace halvane {

namespace {

// The range the Windows shares port is picked from each time a configuration is built.
constexpr PortForwardRules::ClosedRange parallelsImportSharesPorts{47000, 47099};
const QString parallelsImportMachineType = QStringLiteral("virt-11.1");
const QString parallelsImportImageSource = QStringLiteral("Parallels Desktop");
constexpr qint64 parallelsImportDisplayWidth = 1440;
constexpr qint64 parallelsImportDisplayHeight = 900;
constexpr qint64 parallelsImportPixelsPerInch = 80;

// Cleanup for failure paths: it swallows its own errors, so the failure being reported is never
// replaced by a removal error.
void parallelsImportRemoveQuietly(const QString &path)
{
    try {
        chainfiles::removeTree(path);
    } catch (const std::exception &) {
        // The start-up sweep takes a staging folder; a bundle without a record is listed by
        // the inventory and can be removed there.
    }
}

// Nothing identifying is taken from the package; each call draws a new random locally administered
// MAC address, a free shares port and a token. For memory, 4096 MB gives 4096 × 1048576 =
// 4294967296 bytes, and the largest allowed 16777216 MB is 2^44 bytes, well within 64 bits.
HalvaneVMConfig parallelsImportConfig(int cpuCount, int memoryMB, quint64 diskSizeBytes)
{
    HalvaneVMConfig config;
    config.version = 1;
    config.os = VMOSType::windows;
    config.cpuCount = cpuCount;
    config.memoryBytes = quint64(memoryMB) * 1048576ULL;
    config.diskSizeBytes = diskSizeBytes;
    config.macAddress = VZMACAddress::randomLocallyAdministeredAddress().string();
    config.display = VMDisplayConfig{parallelsImportDisplayWidth, parallelsImportDisplayHeight,
                                     parallelsImportPixelsPerInch};
    config.windowsPlatform = WindowsPlatformIdentity{parallelsImportMachineType, true, true};
    config.windowsClipboard = true;
    config.windowsShares = WindowsSharesConfig{true, WindowsSharesPortAllocator::pickFreePort(parallelsImportSharesPorts),
                                               WindowsSharesPortAllocator::makeToken()};
    config.windowsFileDrop = true;
    return config;
}

} // namespace

// Empty providers fall back to locating the QEMU runtime and to VMBackupService's volume capacity.
// The clock is kept by pointer, so it must outlive the service like the settings service.
ParallelsImportService::ParallelsImportService(SettingsService &settingsService, ResourcesProvider qemuResources,
                                               CapacityFunction availableCapacity, Clock &clock,
                                               std::shared_ptr<const HostSystem> host, QObject *parent)
    : QObject(parent),
      m_settingsService(&settingsService),
      m_qemuResources(qemuResources ? std::move(qemuResources)
                                    : ResourcesProvider([] { return QEMURuntimeResources::locate(); })),
      m_availableCapacity(availableCapacity ? std::move(availableCapacity)
                                            : CapacityFunction(VMBackupService::volumeAvailableCapacity)),
      m_clock(&clock),
      m_host(std::move(host)),
      m_logger(LogCategory)
{
}

Task<std::shared_ptr<VMRecord>> ParallelsImportService::importVMTracked(ParallelsVMPackage package, QString name,
                                                                        ModelContext *modelContext,
                                                                        ProgressHandler progress)
{
    const std::shared_ptr<const HostSystem> host = m_host ? m_host : HostSystem::current();
    // Located before anything else, so a host that cannot run Windows guests refuses the import
    // before the name is even checked.
    const std::optional<QEMURuntimeResources> resources = m_qemuResources();
    if (const std::optional<WindowsGuestAvailability::Unavailable> reason = WindowsGuestAvailability::probe(
            resources, std::nullopt,
            WindowsGuestAvailability::declaredMinimumSystemVersion()))
        throw HalvaneError::vmImportFailed(reason->localizedReason());

    const QString trimmed = name.trimmed();
    VMNameRules::validate(trimmed);
    if (!modelContext)
        throw HalvaneError::vmImportFailed(tr("No model context available."));
    // Exact, case-sensitive comparison against every record's name.
    for (const std::shared_ptr<VMRecord> &record : modelContext->vmRecords()) {
        if (record->name() == trimmed)
            throw HalvaneError::vmNameCollision(trimmed);
    }

    const QString storage = m_settingsService->storagePath();
    chainfiles::makeFolder(storage);
    const QString target = QDir(storage).filePath(trimmed);
    // Any entry at the target counts, even one that no record knows of.
    if (chainfiles::entryExists(target))
        throw HalvaneError::vmNameCollision(trimmed);

    // An unknown or negative capacity skips the check rather than refusing. For example, 10 GiB
    // allocated plus the 1 GiB margin requires 11811160064 bytes, so 10737418240 bytes free
    // refuses.
    if (const std::optional<qint64> available = m_availableCapacity(storage); available && *available >= 0) {
        quint64 required = 0;
        // A sum beyond 64 bits fits on no volume.
        if (__builtin_add_overflow(package.diskAllocatedBytes, SpaceMargin, &required))
            required = std::numeric_limits<quint64>::max();
        if (quint64(*available) < required)
            throw HalvaneError::diskSpaceInsufficient(
                qint64(std::min<quint64>(required, quint64(std::numeric_limits<qint64>::max()))), *available);
    }

    const QString staging = QDir(storage).filePath(
        u'.' + trimmed + QStringLiteral(".importing-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper());
    // At least one CPU and at most the host's count: a package with 0 gives 1, and one with 16 on
    // an 8-core host gives 8.
    const int cpuCount = std::min(host->processorCount(), std::max(package.cpuCount, 1));
    // Out-of-range memory is pulled to the limits, so 128 MB becomes 256.
    const int memoryMB = std::clamp(package.memoryMB, MinimumMemoryMB, MaximumMemoryMB);

    // The failure is held so that removing the staging folder happens before it is rethrown in the
    // operation's terms.
    std::exception_ptr failure;
    try {
        chainfiles::makeFolder(staging);
        m_logger.info(QStringLiteral("Converting Parallels disk %1").arg(QFileInfo(package.diskImagePath).fileName()));
        co_await QEMUImageConverter::convertToQcow2(resources->imageTool, package.diskImagePath,
                                                    package.diskImageFormat,
                                                    QDir(staging).filePath(QStringLiteral("disk.qcow2")), progress);
        // A cancellation requested during conversion stops here, before a configuration is written
        // or anything is moved.
        co_await checkCancellation();
        // Written after the disk exists, so a bundle that reaches the target holds both files.
        parallelsImportConfig(cpuCount, memoryMB, package.diskSizeBytes)
            .write(QDir(staging).filePath(QStringLiteral("config.json")));
        // Never replaces: an entry made at the target meanwhile fails the import here.
        chainfiles::move(staging, target);
        (void)BackupExclusion::excludeFromBackup(target);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Removes the staging folder whichever step failed.
        parallelsImportRemoveQuietly(staging);
        rethrowAsOperationFailure(failure, &HalvaneError::vmImportFailed);
    }

    // The record's disk size is the logical size, clamped to qint64. The backend is native, and
    // the display matches the 1440 by 900 configuration.
    auto record = std::make_shared<VMRecord>(
        QUuid::createUuid(), trimmed, VMOSType::windows, std::nullopt, BackendMode::native, target,
        qint64(std::min<quint64>(package.diskSizeBytes, quint64(std::numeric_limits<qint64>::max()))), memoryMB,
        cpuCount, VMStatus::stopped, parallelsImportImageSource, QList<SharedFolder>{}, std::nullopt, QStringList(),
        QStringList(), DisplayResolution{parallelsImportDisplayWidth, parallelsImportDisplayHeight});
    record->setCreatedAt(m_clock->now());
    record->setUpdatedAt(m_clock->now());
    // Inserted only after the bundle is in place, so the record points at a complete folder.
    modelContext->insert(record);
    try {
        modelContext->save();
    } catch (const std::exception &error) {
        // A VM reported as failed must not come back with the next save or start.
        modelContext->remove(record);
        parallelsImportRemoveQuietly(target);
        throw HalvaneError::vmImportFailed(ErrorInfo::from(error).description);
    }
    co_return record;
}

// Tries the plain name, then the marked one, then numbers from 2 upward. With "Win" and "Win
// (Parallels)" taken, it returns "Win (Parallels) 2".
QString ParallelsImportService::suggestedName(const ParallelsVMPackage &package, const QSet<QString> &existingNames)
{
    if (!existingNames.contains(package.name))
        return package.name;
    const QString marked = tr("%1 (Parallels)").arg(package.name);
    if (!existingNames.contains(marked))
        return marked;
    for (qint64 counter = 2;; ++counter) {
        const QString candidate = marked + u' ' + QString::number(counter);
        if (!existingNames.contains(candidate))
            return candidate;
    }
}

} // namespace halvane
