#include "services/backup/VMCloneService.h"
#include "services/backup/OperationFailure.h"

#include "core/async/Future.h"
#include "core/async/Shielded.h"
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "engine/SavedStateFiles.h"
#include "engine/VMIdentityFactory.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredDiskConversion.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "models/HalvaneError.h"
#include "models/VMConfiguration.h"
#include "models/VMRecord.h"
#include "services/guest/GuestIdentityReset.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/snapshots/BundleRecovery.h"
#include "services/snapshots/ChainFiles.h"
#include "services/snapshots/LayeredSnapshotFiles.h"
#include "services/snapshots/LayeredSnapshotStore.h"
#include "services/snapshots/SnapshotChainStore.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SecurityScopedBookmarkStore.h"
#include "services/storage/SettingsService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

[[noreturn]] void throwCloneErrno(int error, const QString &path)
{
    throw FileError::fromErrno(error, path);
}

QByteArray nativeClonePath(const QString &path)
{
    return QFile::encodeName(path);
}

// Staging and the final rename, started on a worker thread.
QFuture<void> startStaging(VMBundle source, QString stagingPath, QString targetPath, bool isQEMUGuest,
                           std::optional<QString> imageTool, QSet<qint64> reservedHostPorts)
{
    return runInBackground([=] {
        VMCloneService::stageClone(source, stagingPath, isQEMUGuest, imageTool, reservedHostPorts);
        // RENAME_NOREPLACE: two clones racing for one name end with the second one failing
        // here, never with one bundle replacing the other.
        chainfiles::move(stagingPath, targetPath);
    });
}

// Awaited shielded by cloneVM: a caller that gives up must not remove the staging folder
// while the copy still writes into it.
Task<void> stageAndMove(VMBundle source, QString stagingPath, QString targetPath, bool isQEMUGuest,
                        std::optional<QString> imageTool, QSet<qint64> reservedHostPorts)
{
    QFuture<void> staging = startStaging(std::move(source), std::move(stagingPath), std::move(targetPath),
                                         isQEMUGuest, std::move(imageTool), std::move(reservedHostPorts));
    co_await staging;
}

struct StagingJob
{
    VMBundle source;
    QString stagingPath;
    QString targetPath;
    bool isQEMUGuest = false;
    std::optional<QString> imageTool;
    QSet<qint64> reservedHostPorts;
};

// A plain function, not a coroutine: GCC 12 mishandles capturing lambdas made inside one.
Task<void> trackStaging(LongOperationRegistry &registry, const QString &name, StagingJob job)
{
    return registry.track(name, [job] {
        return stageAndMove(job.source, job.stagingPath, job.targetPath, job.isQEMUGuest, job.imageTool,
                            job.reservedHostPorts);
    });
}

} // namespace

const QStringList &VMCloneService::neverCopiedNames()
{
    // The whole saved-state family, a state an interrupted save left under its pending name too:
    // a clone boots afresh.
    static const QStringList names{VMBundle::snapshotsDirectoryName,
                                   VMBundle::savedStateFileName,
                                   VMBundle::savedStateHashFileName,
                                   VMBundle::savedStateDevicesFileName,
                                   VMBundle::savedStateMediaFileName,
                                   SavedStateFiles::pendingPath(VMBundle::savedStateFileName)};
    return names;
}

VMCloneService::VMCloneService(VMRecordStore &store, SettingsService &settingsService, ImageToolLocator qemuImageTool,
                               Logger logger, VMOperationGate *gate, LongOperationRegistry *longOperations,
                               Clock &clock, QObject *parent)
    : QObject(parent),
      m_store(&store),
      m_settingsService(&settingsService),
      m_qemuImageTool(std::move(qemuImageTool)),
      m_logger(std::move(logger)),
      m_gate(gate ? gate : &VMOperationGate::shared()),
      m_longOperations(longOperations ? longOperations : &LongOperationRegistry::shared()),
      m_clock(&clock)
{
}

Task<std::shared_ptr<VMRecord>> VMCloneService::cloneVM(std::shared_ptr<VMRecord> vm, QString newName)
{
    VMNameRules::validate(newName);
    if (vm->status() != VMStatus::stopped && vm->status() != VMStatus::error)
        throw HalvaneError::vmCloneFailed(tr("Shut down the VM before cloning it."));

    const QList<std::shared_ptr<VMRecord>> records = m_store->sync();
    for (const std::shared_ptr<VMRecord> &record : records) {
        if (record->name().compare(newName, Qt::CaseInsensitive) == 0)
            throw HalvaneError::invalidConfiguration(tr("A VM with name '%1' already exists").arg(newName));
    }

    const QString storagePath = m_settingsService->storagePath();
    const QString targetPath = QDir(storagePath).filePath(newName);
    if (chainfiles::entryExists(targetPath))
        throw HalvaneError::vmCloneFailed(tr("A directory named '%1' already exists in storage.").arg(newName));

    const VMOperationGate::Claim claim = m_gate->claim(vm->id(), vm->name());
    const SecurityScopedBookmarkStore::AccessToken access =
        SecurityScopedBookmarkStore::beginAccess(vm->bookmarksByPath().value_or(QMap<QString, QByteArray>()));

    const VMBundle source(vm->vmPath());
    // A clone copies the source as it is: what an earlier run left unfinished is put right first.
    {
        const BundleRecovery::Outcome recovery =
            co_await BundleRecovery::recoverPending(source.directoryPath(), BundleRecovery::Scope::ownedByCaller);
        if (recovery.failure)
            throw HalvaneError::vmCloneFailed(*recovery.failure);
    }
    if (!source.isValid())
        throw HalvaneError::vmCloneFailed(tr("The source VM bundle is incomplete."));
    const bool hadSavedState = chainfiles::entryExists(source.filePath(VMBundle::savedStateFileName));

    QStringList bundlePaths;
    for (const std::shared_ptr<VMRecord> &record : records)
        bundlePaths << record->vmPath();
    const QSet<qint64> reservedHostPorts = VMIdentityFactory::hostPortsRecorded(bundlePaths);

    const bool isQEMUGuest = vm->osType() == VMOSType::windows;
    std::optional<QString> imageTool;
    if (isQEMUGuest && m_qemuImageTool) {
        if (const std::optional<QString> tool = m_qemuImageTool(); tool && QFile::exists(*tool))
            imageTool = tool;
    }

    const QString stagingPath =
        QDir(storagePath).filePath(u'.' + newName + QStringLiteral(".cloning-")
                                   + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper());

    std::exception_ptr failure;
    try {
        Task<void> staging = trackStaging(*m_longOperations, tr("Cloning a VM"),
                                          StagingJob{source, stagingPath, targetPath, isQEMUGuest, imageTool,
                                                     reservedHostPorts});
        co_await shielded(std::move(staging));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            chainfiles::removeTree(stagingPath);
        } catch (const std::exception &) {
            // Left for the sweep at the next start.
        }
        rethrowAsOperationFailure(failure, &HalvaneError::vmCloneFailed);
    }
    // A caller that gave up while the copy ran gets its cancellation now; the finished
    // bundle is a VM the inventory will list.
    co_await checkCancellation();

    auto clone = std::make_shared<VMRecord>(
        QUuid::createUuid(), newName, vm->osType(), vm->osVersionLabel(),
        vm->backendModeRaw() == QStringLiteral("native") ? BackendMode::native : BackendMode::bundled, targetPath,
        vm->diskSizeBytes(), vm->memoryMB(), vm->cpuCount(), VMStatus::stopped, vm->imageSource(),
        vm->sharedFolders(), vm->pendingInstallerImagePath(), vm->mountedImages().value_or(QStringList()),
        vm->usbStorageDevices().value_or(QStringList()), vm->displayResolution());
    clone->setCreatedAt(m_clock->now());
    clone->setUpdatedAt(m_clock->now());
    clone->setTags(vm->tags());
    clone->setNotes(vm->notes());
    clone->setBookmarksByPath(vm->bookmarksByPath());
    clone->setSshUsername(vm->sshUsername());
    clone->setSshPrivateKeyPath(vm->sshPrivateKeyPath());
    clone->setSshPrivateKeyBookmark(vm->sshPrivateKeyBookmark());

    if (ModelContext *context = m_store->modelContext()) {
        context->insert(clone);
        try {
            context->save();
        } catch (...) {
            // A clone reported as failed must not appear with the next save or start.
            context->remove(clone);
            try {
                chainfiles::removeTree(targetPath);
            } catch (const std::exception &) {
                // Listed by the inventory as a bundle without a record; removable there.
            }
            throw;
        }
    }
    (void)m_store->sync();
    m_logger.info(QStringLiteral("Cloned VM: %1 to %2").arg(vm->name(), newName));
    if (hadSavedState)
        m_logger.notice(QStringLiteral("%1 was suspended; its saved memory state was not copied, so %2 will cold-boot "
                                       "from the disk as it was at suspend time")
                            .arg(vm->name(), newName));
    co_return clone;
}

void VMCloneService::stageClone(const VMBundle &source, const QString &stagingPath, bool isQEMUGuest,
                                const std::optional<QString> &imageTool, const QSet<qint64> &reservedHostPorts)
{
    // The copy takes the disk as it is: layers of an earlier version's format are converted
    // first, in the source, where its next start would convert them anyway.
    if (!isQEMUGuest)
        (void)LayeredDiskConversion::convertWithHostTool(source.directoryPath(), &HalvaneError::vmCloneFailed);

    const QString snapshotsPath = source.filePath(VMBundle::snapshotsDirectoryName);

    // Chain snapshots are copied only so the live overlay's backing files resolve inside the
    // staging folder while it is flattened.
    QList<std::pair<QString, QString>> chainSnapshots;
    if (isQEMUGuest) {
        for (const QString &name : layeredfiles::listNames(snapshotsPath).value_or(QStringList())) {
            const QString disk = QDir(snapshotsPath).filePath(name + u'/' + SnapshotChainStore::DiskFileName);
            if (chainfiles::entryExists(disk))
                chainSnapshots.append({name, disk});
        }
    }
    if (!chainSnapshots.isEmpty() && !imageTool)
        throw HalvaneError::vmCloneFailed(tr("The disk image tool is missing from this build."));

    chainfiles::makeFolder(stagingPath);
    const std::optional<QStringList> names = layeredfiles::listNames(source.directoryPath());
    if (!names)
        throwCloneErrno(errno ? errno : EIO, source.directoryPath());
    for (const QString &name : *names) {
        if (neverCopiedNames().contains(name))
            continue;
        copyEntry(source.filePath(name), QDir(stagingPath).filePath(name));
    }
    const QString stagingSnapshots = QDir(stagingPath).filePath(VMBundle::snapshotsDirectoryName);
    for (const auto &[name, disk] : chainSnapshots) {
        const QString folder = QDir(stagingSnapshots).filePath(name);
        chainfiles::makeFolder(folder);
        copyEntry(disk, QDir(folder).filePath(SnapshotChainStore::DiskFileName));
    }

    const VMBundle staging(stagingPath);
    staging.discardSavedState();
    if (imageTool) {
        const SnapshotChainStore chainStore(std::make_shared<QEMUImageChainTool>(*imageTool));
        chainStore.flattenLiveDisk(staging);
    }
    try {
        chainfiles::removeTree(stagingSnapshots);
    } catch (const std::exception &) {
        // The clone's own snapshot list is empty either way.
    }
    // The layer tool reads which layers the live chain's images still lead down to.
    (void)LayeredSnapshotStore(QCOW2LayerTool::availableOnHost(), nullptr).collectGarbage(stagingPath);
    staging.removeEphemeralMarker();

    const HalvaneVMConfig config =
        VMIdentityFactory::rotatedIdentity(staging.readConfig(), reservedHostPorts);
    config.write(staging.filePath(VMBundle::configFileName));
    GuestIdentityReset::markPending(staging, config.os);
}

void VMCloneService::copyEntry(const QString &from, const QString &to)
{
    struct stat info {};
    if (::lstat(nativeClonePath(from).constData(), &info) != 0)
        throwCloneErrno(errno, from);
    const mode_t permissions = info.st_mode & 07777;

    if (S_ISLNK(info.st_mode)) {
        // Copied as the link it is; following it could copy host files into the bundle.
        QByteArray target(qsizetype(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
        const ssize_t length = ::readlink(nativeClonePath(from).constData(), target.data(), size_t(target.size()));
        if (length < 0)
            throwCloneErrno(errno, from);
        target.truncate(length);
        if (::symlink(target.constData(), nativeClonePath(to).constData()) != 0)
            throwCloneErrno(errno, to);
        return;
    }
    if (S_ISDIR(info.st_mode)) {
        if (::mkdir(nativeClonePath(to).constData(), 0700) != 0)
            throwCloneErrno(errno, to);
        const std::optional<QStringList> names = layeredfiles::listNames(from);
        if (!names)
            throwCloneErrno(errno ? errno : EIO, from);
        for (const QString &name : *names)
            copyEntry(QDir(from).filePath(name), QDir(to).filePath(name));
        if (::chmod(nativeClonePath(to).constData(), permissions) != 0)
            throwCloneErrno(errno, to);
        return;
    }
    if (!S_ISREG(info.st_mode))
        return; // a stale socket or pipe has no content to copy
    if (const std::optional<QString> problem = layeredfiles::cloneFile(from, to))
        throw FileError(FileError::Kind::WriteFailed, to, *problem);
    if (::chmod(nativeClonePath(to).constData(), permissions) != 0)
        throwCloneErrno(errno, to);
}

} // namespace halvane
