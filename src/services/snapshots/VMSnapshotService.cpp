/*
 * Holds the snapshot service's shared helpers and its operations other than restore: construction
 * and choice of disk tools, conversion of old layered disks, listing and editing snapshots,
 * reporting sizes and disk problems, recovery of interrupted work, and the file-copy steps used
 * when snapshots are taken and restored. The layered store always receives a flattener derived
 * from the layer tool. A chain store exists only when a chain tool is given, and chainStoreFor
 * hands it out only for Windows VMs. Long file work runs off the main thread inside shielded,
 * under an access token rebuilt from copied bookmarks, because the caller's token stays in the
 * caller's frame.
 */
#include "services/snapshots/VMSnapshotService.h"

#include "core/errors/Error.h"
#include "core/async/Shielded.h"
#include "core/files/FileIO.h"
#include "core/json/JsonWriter.h"
#include "engine/EngineRouter.h"
#include "engine/SavedStateFiles.h"
#include "engine/layers/DiskChainFlattener.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskConversion.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/snapshots/BundleRecovery.h"
#include "services/snapshots/ChainFiles.h"
#include "services/snapshots/LayeredSnapshotFiles.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "services/snapshots/VMSnapshotServiceSupport.h"
#include "services/storage/ModelContext.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include <sys/stat.h>

namespace halvane {

using namespace snapshotservice;

// The folder is "<bundle>/<snapshots directory>/<id text>" and is wrapped as a VMBundle, so its
// filePath names files the same way as in a live bundle.
VMBundle snapshotservice::snapshotFolder(const VMBundle &bundle, const QUuid &snapshotID)
{
    return VMBundle(QDir(bundle.filePath(VMBundle::snapshotsDirectoryName)).filePath(SnapshotChainStore::idText(snapshotID)));
}

void snapshotservice::throwMapped(std::exception_ptr error, HalvaneError (*wrap)(const QString &))
{
    // Anything not derived from std::exception matches no handler and leaves unchanged.
    try {
        std::rethrow_exception(error);
    } catch (const HalvaneError &) {
        throw;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &other) {
        throw wrap(ErrorInfo::from(other).description);
    }
}

bool snapshotservice::fileExists(const QString &path)
{
    return chainfiles::entryExists(path);
}

void snapshotservice::copyFile(const QString &from, const QString &to)
{
    // cloneFile returns a message only on failure; an empty result means the copy succeeded.
    if (const std::optional<QString> failure = layeredfiles::cloneFile(from, to))
        throw FileError(FileError::Kind::WriteFailed, to, *failure);
}

namespace {

// A device fingerprint is a line or two; anything far larger is not one.
constexpr qint64 savedStateCompanionLimit = 64 * 1024;

// The flattener over the same qemu-img as the layer tool; a layer tool of another kind gets
// the host's.
std::shared_ptr<const DiskChainFlattenerProtocol> flattenerFor(const std::shared_ptr<const DiskLayerToolProtocol> &tool)
{
    // Without a layer tool the layered store gets no flattener either.
    if (!tool)
        return nullptr;
    // A qcow2 layer tool shares its chain tool with the flattener, so both run the same qemu-img.
    if (const auto *qcow2 = dynamic_cast<const QCOW2LayerTool *>(tool.get()))
        return std::make_shared<QCOW2ChainFlattener>(qcow2->chainTool());
    return QCOW2ChainFlattener::availableOnHost();
}

} // namespace

// A null gate or notifier falls back to the shared instance. Without a chain tool m_chainStore
// stays empty, and chainStoreFor then returns null.
VMSnapshotService::VMSnapshotService(VMEngineProtocol *engine, std::shared_ptr<const QCOW2ChainToolProtocol> chainTool,
                                     std::shared_ptr<const DiskLayerToolProtocol> layerTool, VMOperationGate *gate,
                                     SnapshotNotifications *notifier, Clock &clock, QObject *parent)
    : QObject(parent),
      m_engine(engine),
      m_layeredStore(layerTool, flattenerFor(layerTool)),
      m_gate(gate ? gate : &VMOperationGate::shared()),
      m_notifier(notifier ? notifier : &SnapshotNotifications::shared()),
      m_clock(clock)
{
    if (chainTool)
        m_chainStore.emplace(std::move(chainTool));
}

VMSnapshotService::~VMSnapshotService() = default;

std::unique_ptr<VMSnapshotService> VMSnapshotService::createForApplication(QObject *parent)
{
    return createForApplication(EngineRouter::shared(), parent);
}

std::unique_ptr<VMSnapshotService> VMSnapshotService::createForApplication(VMEngineProtocol &engine, QObject *parent)
{
    std::shared_ptr<const QCOW2ChainToolProtocol> chainTool;
    // When qemu-img cannot be located, the chain tool stays null and the service has no chain
    // store.
    if (std::optional<QEMUImageChainTool> located = QEMUImageChainTool::locate())
        chainTool = std::make_shared<QEMUImageChainTool>(std::move(*located));
    return std::make_unique<VMSnapshotService>(&engine, std::move(chainTool), QCOW2LayerTool::availableOnHost(),
                                               nullptr, nullptr, Clock::system(), parent);
}

// Windows VMs have no layered disk and are skipped. The need check runs under a short access
// scope. Only errors of kind vmStartupFailed are rewrapped with the caller's wrap; any other error
// propagates unchanged.
Task<void> VMSnapshotService::convertOldLayers(std::shared_ptr<VMRecord> vm, HalvaneError (*wrap)(const QString &))
{
    if (vm->osType() == VMOSType::windows)
        co_return;
    const auto *tool = dynamic_cast<const QCOW2LayerTool *>(m_layeredStore.tool().get());
    const QString bundlePath = vm->vmPath();
    {
        SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
        // Past this scope tool is known to be non-null, which the dereference at the next use
        // relies on.
        if (!tool || !LayeredDiskConversion::isNeeded(bundlePath))
            co_return;
    }
    const QMap<QString, QByteArray> bookmarks = bookmarksOf(*vm);
    const QEMUImageChainTool chainTool = tool->chainTool();
    // The lambda captures copies of the path, chain tool and bookmarks, so it does not depend on
    // this coroutine's frame while it runs off the main thread.
    auto convert = [bundlePath, chainTool, bookmarks] {
        SecurityScopedBookmarkStore::AccessToken access = SecurityScopedBookmarkStore::beginAccess(bookmarks);
        (void)LayeredDiskConversion::convertIfNeeded(bundlePath, chainTool);
    };
    std::exception_ptr failure;
    try {
        // Shielded: the bundle must not be left to another operation while it is rewritten.
        Task<void> converting = offMain(std::move(convert));
        co_await shielded(std::move(converting));
    } catch (const HalvaneError &error) {
        if (error.kind() != HalvaneError::Kind::vmStartupFailed)
            throw;
        failure = std::make_exception_ptr(wrap(error.text()));
    }
    if (failure)
        std::rethrow_exception(failure);
}

const SnapshotChainStore *VMSnapshotService::chainStoreFor(const VMRecord &vm) const
{
    // The chain store serves only Windows VMs, whose system disk is qcow2.
    if (vm.osType() != VMOSType::windows || !m_chainStore)
        return nullptr;
    return &*m_chainStore;
}

// Windows keeps one variables file; other guests keep auxiliary storage and EFI variables, and
// cloneIfExists copies only those present.
QStringList VMSnapshotService::firmwareFileNames(VMOSType os)
{
    if (os == VMOSType::windows)
        return {VMBundle::windowsVariablesFileName};
    return {VMBundle::macAuxiliaryStorageFileName, VMBundle::efiVariablesFileName};
}

QString VMSnapshotService::systemDiskFileName(VMOSType os)
{
    return os == VMOSType::windows ? VMBundle::qcow2DiskFileName : VMBundle::rawDiskFileName;
}

QList<std::shared_ptr<VMSnapshot>> VMSnapshotService::listSnapshots(const VMRecord &vm, ModelContext &modelContext)
{
    QList<std::shared_ptr<VMSnapshot>> snapshots = modelContext.snapshots(vm.id());
    // Newest first; the stable sort keeps the model's order for snapshots created at the same
    // instant.
    std::stable_sort(snapshots.begin(), snapshots.end(), [](const auto &a, const auto &b) {
        return a->createdAt() > b->createdAt();
    });
    return snapshots;
}

void VMSnapshotService::logFailure(const QString &what, const VMRecord &vm) const
{
    // Reads std::current_exception, so it gives a useful description only when called from inside
    // a catch block.
    m_logger.error(QStringLiteral("Could not %1 VM %2 (%3): %4")
                       .arg(what, vm.name(), vm.id().toString(QUuid::WithoutBraces).toUpper(),
                            ErrorInfo::from(std::current_exception()).description));
}

// Applies the change, saves the model, then rewrites the folder's metadata file. On any failure it
// undoes the change and saves again, ignoring that second save's failure, then rethrows the first
// error. Observers are notified only on success.
void VMSnapshotService::editSnapshot(const std::shared_ptr<VMSnapshot> &snapshot, const VMRecord &vm,
                                     ModelContext &modelContext, const std::function<void()> &apply,
                                     const std::function<void()> &undo)
{
    apply();
    try {
        modelContext.save();
        writeSnapshotMetadata(*snapshot, vm);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        undo();
        try {
            modelContext.save();
        } catch (const std::exception &) {
        }
        std::rethrow_exception(failure);
    }
    m_notifier->postSnapshotsDidChange(vm.id());
}

namespace {

// Checks in order: the snapshot still exists, belongs to this VM, and no other operation holds the
// VM.
void checkEditable(const VMSnapshot &snapshot, const VMRecord &vm, const VMOperationGate &gate)
{
    if (snapshot.isDetachedFromStore())
        throw HalvaneError::vmSnapshotEditFailed(tr("This snapshot no longer exists."));
    if (snapshot.vmID() != vm.id())
        throw HalvaneError::vmSnapshotEditFailed(tr("This snapshot does not belong to the selected VM."));
    if (gate.isBusy(vm.id()))
        throw HalvaneError::vmBusy(vm.name());
}

} // namespace

void VMSnapshotService::renameSnapshot(const std::shared_ptr<VMSnapshot> &snapshot, const VMRecord &vm,
                                       const QString &name, ModelContext &modelContext)
{
    checkEditable(*snapshot, vm, *m_gate);
    const QString trimmed = name.trimmed();
    // A name made only of whitespace trims to empty and is refused.
    if (trimmed.isEmpty())
        throw HalvaneError::vmSnapshotEditFailed(tr("Enter a name for the snapshot."));
    const QString previous = snapshot->name();
    editSnapshot(snapshot, vm, modelContext, [&] { snapshot->setName(trimmed); },
                 [&] { snapshot->setName(previous); });
}

void VMSnapshotService::setSnapshotNote(const std::shared_ptr<VMSnapshot> &snapshot, const VMRecord &vm,
                                        const std::optional<QString> &note, ModelContext &modelContext)
{
    checkEditable(*snapshot, vm, *m_gate);
    std::optional<QString> next;
    // An absent, empty or whitespace-only note is stored as no note at all.
    if (note && !note->trimmed().isEmpty())
        next = note->trimmed();
    const std::optional<QString> previous = snapshot->note();
    editSnapshot(snapshot, vm, modelContext, [&] { snapshot->setNote(next); },
                 [&] { snapshot->setNote(previous); });
}

void VMSnapshotService::writeSnapshotMetadata(const VMSnapshot &snapshot, const VMRecord &vm) const
{
    const VMBundle folder = snapshotFolder(VMBundle(vm.vmPath()), snapshot.id());
    SecurityScopedBookmarkStore::AccessToken access = beginAccess(vm);
    // Metadata is never written into a folder that does not exist, which would create a snapshot
    // folder with no disk.
    if (!fileExists(folder.directoryPath()))
        throw HalvaneError::vmSnapshotEditFailed(tr("The snapshot's disk image is missing."));
    writeMetadataFile(snapshot, folder);
}

void VMSnapshotService::writeMetadataFile(const VMSnapshot &snapshot, const VMBundle &snapshotBundle) const
{
    // Atomically, unlike a plain write: a crash mid-write must not leave a snapshot whose record
    // can no longer be rebuilt from its folder.
    files::writeAtomically(snapshotBundle.filePath(MetadataFileName), writeJson(SnapshotMetadata(snapshot).toJson()));
}

std::optional<qint64> VMSnapshotService::allocatedBytes(const QString &path)
{
    struct stat info {};
    // lstat describes the path itself and does not follow a symbolic link.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    // st_blocks counts 512-byte units, so 8 blocks give 4096 bytes. For a sparse file this is the
    // allocated space, which may be less than its logical size.
    return qint64(info.st_blocks) * 512;
}

std::optional<qint64> VMSnapshotService::snapshotAllocatedBytes(const VMSnapshot &snapshot, const VMRecord &vm)
{
    if (snapshot.isDetachedFromStore())
        return std::nullopt;
    const VMBundle bundle(vm.vmPath());
    const VMBundle folder = snapshotFolder(bundle, snapshot.id());
    SecurityScopedBookmarkStore::AccessToken access = beginAccess(vm);
    switch (snapshot.storage()) {
    case VMSnapshotStorage::clone:
        // Clone snapshots report no size.
        return std::nullopt;
    case VMSnapshotStorage::chain:
        return allocatedBytes(folder.filePath(VMBundle::qcow2DiskFileName));
    case VMSnapshotStorage::layered:
        try {
            const LayeredDiskManifest manifest = LayeredDiskManifest::read(folder.filePath(LayeredDiskManifest::FileName));
            if (manifest.layers.isEmpty())
                return std::nullopt;
            // Only the manifest's last layer is measured, resolved against the bundle directory;
            // an empty or unreadable manifest reports nothing.
            return allocatedBytes(LayeredBundleLayout::resolve(bundle.directoryPath(), manifest.layers.last()));
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<SnapshotDiskProblem> VMSnapshotService::snapshotDiskProblem(const VMSnapshot &snapshot, const VMRecord &vm)
{
    if (snapshot.isDetachedFromStore())
        return std::nullopt;
    const VMBundle bundle(vm.vmPath());
    const VMBundle folder = snapshotFolder(bundle, snapshot.id());
    SecurityScopedBookmarkStore::AccessToken access = beginAccess(vm);
    // A VM whose files cannot be reached (a disk not connected) says so when it is used.
    if (!fileExists(bundle.directoryPath()))
        return std::nullopt;
    const SnapshotDiskProblem missing{SnapshotDiskProblem::Kind::missing, tr("The snapshot's disk image is missing.")};
    switch (snapshot.storage()) {
    case VMSnapshotStorage::clone:
        // A clone is checked against the disk name for the VM's current OS.
        if (!fileExists(folder.filePath(systemDiskFileName(vm.osType()))))
            return missing;
        return std::nullopt;
    case VMSnapshotStorage::chain:
        if (!fileExists(folder.filePath(VMBundle::qcow2DiskFileName)))
            return missing;
        return std::nullopt;
    case VMSnapshotStorage::layered:
        break;
    }
    const QString manifestPath = folder.filePath(LayeredDiskManifest::FileName);
    if (!fileExists(manifestPath)) {
        if (fileExists(folder.filePath(LayeredDiskConversion::UnconvertedManifestName)))
            return SnapshotDiskProblem{
                SnapshotDiskProblem::Kind::notCarriedOver,
                tr("This snapshot's disk could not be carried over when Halvane converted the VM's disk from the "
                   "format of an earlier version (the log says why), so it cannot be restored. You can delete it.")};
        return missing;
    }
    try {
        const LayeredDiskManifest manifest = LayeredDiskManifest::read(manifestPath);
        if (manifest.layers.isEmpty())
            return missing;
        // Every layer the manifest names must exist; one absent entry makes the whole snapshot
        // missing.
        for (const QString &entry : manifest.layers) {
            if (!fileExists(LayeredBundleLayout::resolve(bundle.directoryPath(), entry)))
                return missing;
        }
    } catch (const std::exception &) {
        return missing;
    }
    return std::nullopt;
}

Task<void> VMSnapshotService::recoverInterruptedWork(std::shared_ptr<VMRecord> vm, ModelContext *modelContext,
                                                     HalvaneError (*wrap)(const QString &))
{
    const QString bundlePath = vm->vmPath();
    {
        SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
        if (!BundleRecovery::isPending(bundlePath))
            co_return;
    }
    const QMap<QString, QByteArray> bookmarks = bookmarksOf(*vm);
    // The stores are copied into the lambda so the background work owns its inputs and does not
    // read the service's members.
    const LayeredSnapshotStore layeredStore = m_layeredStore;
    const std::optional<SnapshotChainStore> chainStore = m_chainStore;
    auto recover = [bundlePath, bookmarks, layeredStore, chainStore] {
        SecurityScopedBookmarkStore::AccessToken access = SecurityScopedBookmarkStore::beginAccess(bookmarks);
        return BundleRecovery::recover(bundlePath, layeredStore, chainStore ? &*chainStore : nullptr,
                                       BundleRecovery::Scope::ownedByCaller);
    };
    BundleRecovery::Report report;
    std::optional<QString> failure;
    try {
        // Shielded: the VM must not be given to anyone else while its files are put right.
        Task<BundleRecovery::Report> recovering = offMain(std::move(recover));
        // recover receives Scope::ownedByCaller because this caller already holds the VM's gate.
        report = co_await shielded(std::move(recovering));
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        // Only the description is kept, and it is thrown after the catch block has ended, wrapped
        // in the caller's error kind.
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    if (failure)
        throw wrap(tr("Halvane could not finish an interrupted operation on this VM's disk: %1").arg(*failure));
    // Recovery may report a deleted snapshot whose record is still in the model; that record is
    // removed only when a model context was supplied.
    if (report.recordToRemove && modelContext) {
        SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
        (void)BundleRecovery::finishDeletedRecord(vm->id(), bundlePath, *modelContext,
                                                  BundleRecovery::Scope::ownedByCaller);
    }
}

// Restores the bundle to its state before an unfinished take. Failures are only logged; a journal
// already on disk stays for the next start to retry.
void VMSnapshotService::rollBackTake(const VMBundle &bundle, const BundleJournal &journal, bool journalOnDisk) const
{
    try {
        // The undo changes as much as the capture did: it needs its journal back.
        if (!journalOnDisk)
            journal.write(bundle.directoryPath());
        BundleRecovery::undoTake(bundle.directoryPath(), journal, m_layeredStore,
                                 m_chainStore ? &*m_chainStore : nullptr);
        BundleJournal::remove(bundle.directoryPath());
    } catch (const std::exception &error) {
        m_logger.error(QStringLiteral("Could not undo the unfinished snapshot %1 of %2; the next start of Halvane "
                                      "tries again: %3")
                           .arg(SnapshotChainStore::idText(journal.snapshot), bundle.directoryPath(),
                                ErrorInfo::from(error).description));
    }
}

void VMSnapshotService::cloneIfExists(const QString &source, const QString &destination)
{
    if (QFileInfo(source).isFile())
        copyFile(source, destination);
}

void VMSnapshotService::cloneDisk(const VMBundle &source, const VMBundle &destination, VMOSType os,
                                  const QMap<QString, QByteArray> &bookmarks) const
{
    SecurityScopedBookmarkStore::AccessToken access = SecurityScopedBookmarkStore::beginAccess(bookmarks);
    const QStringList firmware = firmwareFileNames(os);
    // Only a non-Windows layered source whose destination folder is named by a UUID is captured as
    // a layer, with that UUID as the snapshot id; any other source falls through to a whole-file
    // copy.
    if (os != VMOSType::windows && source.isLayered()) {
        const QString folderName = QFileInfo(destination.directoryPath()).fileName();
        // The id is parsed before the UUID check but used only once that check passes.
        const QUuid id = QUuid::fromString(folderName);
        if (layeredfiles::isUuidText(folderName)) {
            (void)m_layeredStore.captureWhileRunning(source.directoryPath(), id);
            for (const QString &name : firmware)
                cloneIfExists(source.filePath(name), destination.filePath(name));
            return;
        }
    }
    // The copy path makes the folder itself, copies the system disk, and then copies whichever
    // firmware files exist.
    chainfiles::makeFolder(destination.directoryPath());
    const QString disk = systemDiskFileName(os);
    copyFile(source.filePath(disk), destination.filePath(disk));
    for (const QString &name : firmware)
        cloneIfExists(source.filePath(name), destination.filePath(name));
}

// Unlike restore, this publishes the state at once, because the snapshot's record rather than a
// hash file keeps the config fingerprint.
void VMSnapshotService::copySuspendedState(const VMBundle &from, const VMBundle &to) const
{
    chainfiles::makeFolder(to.directoryPath());
    copySavedState(from, to);
    // The snapshot's record keeps the configuration's fingerprint; the state is whole now.
    SavedStateFiles::commitPending(to.filePath(VMBundle::savedStateFileName));
}

void VMSnapshotService::copySavedState(const VMBundle &from, const VMBundle &to)
{
    const QString statePath = to.filePath(VMBundle::savedStateFileName);
    // A stale pending file from an earlier run is removed first. The state is copied under the
    // pending name, so its real name appears only when a caller commits it.
    SavedStateFiles::removePending(statePath);
    copyFile(from.filePath(VMBundle::savedStateFileName), SavedStateFiles::pendingPath(statePath));
    const QString devices = from.filePath(VMBundle::savedStateDevicesFileName);
    // The devices companion is optional. It is read up to savedStateCompanionLimit bytes and
    // written atomically.
    if (QFileInfo(devices).isFile())
        files::writeAtomically(to.filePath(VMBundle::savedStateDevicesFileName),
                                        files::read(devices, savedStateCompanionLimit));
}

// Copies the source beside the target under a hidden unique name, then swaps it in, so the target
// is never left partly written.
void VMSnapshotService::replaceFile(const QString &target, const QString &source)
{
    const QFileInfo info(target);
    // For a target "disk.img" the temporary is ".disk.img.<UUID>.restoring" in the same directory,
    // so the final replace or move stays within one folder.
    const QString temporary = QDir(info.absolutePath())
                                  .filePath(QStringLiteral(".") + info.fileName() + QStringLiteral(".")
                                            + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                                            + QStringLiteral(".restoring"));
    try {
        // Clears any file already at that name, ignoring a failure.
        chainfiles::removeFile(temporary);
    } catch (const std::exception &) {
    }
    copyFile(source, temporary);
    try {
        // An existing target is replaced; a missing one receives the temporary by a move.
        if (fileExists(target))
            chainfiles::replace(temporary, target);
        else
            chainfiles::move(temporary, target);
    } catch (...) {
        // On a failed swap the temporary is removed, ignoring a failure to remove it, and the
        // original error is rethrown.
        try {
            chainfiles::removeFile(temporary);
        } catch (const std::exception &) {
        }
        throw;
    }
}

} // namespace halvane
