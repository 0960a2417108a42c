#include "services/snapshots/BundleRecovery.h"

#include "core/async/Future.h"
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "engine/SavedStateFiles.h"
#include "engine/VMBundle.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskConversion.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "models/HalvaneError.h"
#include "services/snapshots/ChainFiles.h"
#include "services/snapshots/LayeredSnapshotStore.h"
#include "services/snapshots/SnapshotChainStore.h"
#include "services/snapshots/VMSnapshotService.h"
#include "services/storage/ModelContext.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>

#include <sys/stat.h>

namespace halvane::BundleRecovery {

namespace {

const Logger &recoveryLog()
{
    static const Logger logger(QStringLiteral("BundleRecovery"));
    return logger;
}

QString bundleName(const QString &bundlePath)
{
    return QFileInfo(QDir::cleanPath(bundlePath)).fileName();
}

QString snapshotFolderOf(const QString &bundlePath, const QUuid &snapshot)
{
    return QDir(bundlePath).filePath(VMBundle::snapshotsDirectoryName + u'/' + SnapshotChainStore::idText(snapshot));
}

quint64 fileSize(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_size) : 0;
}

const SnapshotChainStore &requireChainStore(const SnapshotChainStore *chainStore)
{
    if (!chainStore)
        throw HalvaneError::vmSnapshotFailed(
            QCoreApplication::translate("BundleRecovery", "The disk image tool is missing from this build."));
    return *chainStore;
}

// A running chain take saves its record before the guest is switched onto the new overlay:
// undone, its record has to go as well.
bool keepsJournalForRecord(const BundleJournal &journal)
{
    return journal.operation == BundleJournal::Operation::deleteSnapshot
           || (journal.operation == BundleJournal::Operation::take && journal.storage == VMSnapshotStorage::chain
               && journal.running);
}

// Layers that no manifest names any more: what an operation of an earlier run (or of an
// earlier version, which removed its journal first) was removing when it ended. Only files
// older than this process go: an operation of this run may have just made or moved one that
// its manifests do not name yet. The collection keeps whatever an image's header still names.
QStringList collectLeftLayers(const QString &bundlePath, const LayeredSnapshotStore &layeredStore)
{
    if (!chainfiles::entryExists(QDir(bundlePath).filePath(LayeredBundleLayout::LayersFolderName))
        || VMBundle(bundlePath).hasUnfinishedOperation())
        return {};
    const QStringList removed = layeredStore.collectGarbage(bundlePath, files::processStartNanoseconds());
    if (!removed.isEmpty()) {
        QStringList names;
        for (const QString &path : removed)
            names << QFileInfo(path).fileName();
        recoveryLog().info(QStringLiteral("Removed %1 layer(s) of %2 that no snapshot and no live disk uses, left by "
                                          "an interrupted operation: %3")
                               .arg(removed.size())
                               .arg(bundleName(bundlePath), names.join(QStringLiteral(", "))));
    }
    return removed;
}

} // namespace

bool isPending(const QString &bundlePath)
{
    return VMBundle(bundlePath).hasUnfinishedOperation();
}

void undoTake(const QString &bundlePath, const BundleJournal &journal, const LayeredSnapshotStore &layeredStore,
              const SnapshotChainStore *chainStore)
{
    switch (journal.storage) {
    case VMSnapshotStorage::layered:
        layeredStore.rollBackCapture(bundlePath, journal.snapshot, journal.previousLive, journal.running);
        return;
    case VMSnapshotStorage::clone:
        // A copy of the disk and the firmware files: the live files were only read.
        chainfiles::removeTree(snapshotFolderOf(bundlePath, journal.snapshot));
        return;
    case VMSnapshotStorage::chain:
        requireChainStore(chainStore).rollBackCapture(VMBundle(bundlePath), journal.snapshot, journal.running);
        return;
    }
}

void finishGrowth(const QString &bundlePath, quint64 size, const LayeredSnapshotStore &layeredStore)
{
    const VMBundle bundle(bundlePath);
    if (bundle.isLayered()) {
        const LayeredDiskManifest manifest =
            LayeredDiskManifest::read(LayeredBundleLayout::liveManifestPath(bundlePath));
        if (manifest.virtualSizeBytes < size)
            layeredStore.grow(bundlePath, size);
    } else if (chainfiles::entryExists(bundle.filePath(VMBundle::qcow2DiskFileName))) {
        const std::optional<QEMUImageChainTool> tool = QEMUImageChainTool::locate();
        if (!tool)
            throw HalvaneError::invalidConfiguration(QCOW2LayerTool::unavailableText());
        const QString disk = bundle.filePath(VMBundle::qcow2DiskFileName);
        if (tool->virtualSize(disk) < size)
            tool->resize(disk, size);
    } else if (fileSize(bundle.filePath(VMBundle::rawDiskFileName)) < size) {
        bundle.allocateSparseDiskImage(size);
    }
    HalvaneVMConfig config = bundle.readConfig();
    if (config.diskSizeBytes != size) {
        config.diskSizeBytes = size;
        config.write(bundle.filePath(VMBundle::configFileName));
    }
}

Report recover(const QString &bundlePath, const LayeredSnapshotStore &layeredStore,
               const SnapshotChainStore *chainStore, Scope scope)
{
    // The inventory's visit and an operation's start may find the same journal at once: one
    // recovers, the other then finds nothing left to do.
    static QMutex running;
    const QMutexLocker lock(&running);
    Report report;
    LayeredDiskConversion::recover(bundlePath);
    std::optional<BundleJournal> journal;
    try {
        journal = BundleJournal::read(bundlePath);
    } catch (const std::exception &error) {
        // Not one this program wrote (it writes them whole): nothing in it can be trusted.
        recoveryLog().error(QStringLiteral("Removed an unreadable journal of %1: %2")
                                .arg(bundleName(bundlePath), ErrorInfo::from(error).description));
        BundleJournal::remove(bundlePath);
        return report;
    }
    if (!journal) {
        report.removedLayers = collectLeftLayers(bundlePath, layeredStore);
        return report;
    }
    if (scope == Scope::earlierProcesses && journal->isFromThisProcess())
        return report;

    recoveryLog().info(QStringLiteral("Recovering the interrupted %1 of %2")
                           .arg(toString(journal->operation), bundleName(bundlePath)));
    switch (journal->operation) {
    case BundleJournal::Operation::take:
        undoTake(bundlePath, *journal, layeredStore, chainStore);
        if (keepsJournalForRecord(*journal))
            report.recordToRemove = journal->snapshot;
        else
            BundleJournal::remove(bundlePath);
        break;
    case BundleJournal::Operation::restore:
        (void)VMSnapshotService::restoreFiles(bundlePath, *journal, layeredStore, chainStore);
        BundleJournal::remove(bundlePath);
        break;
    case BundleJournal::Operation::deleteSnapshot:
        if (journal->storage == VMSnapshotStorage::layered)
            layeredStore.deleteSnapshot(bundlePath, journal->snapshot);
        else if (journal->storage == VMSnapshotStorage::chain)
            // Every step of a chain's delete can be run again: the layers above go on from
            // where the merge or rebase stopped.
            (void)requireChainStore(chainStore).deleteSnapshot(VMBundle(bundlePath), journal->snapshot);
        else
            chainfiles::removeTree(snapshotFolderOf(bundlePath, journal->snapshot));
        // The journal stays until the record has gone too.
        report.recordToRemove = journal->snapshot;
        break;
    case BundleJournal::Operation::merge:
        layeredStore.finishMerge(bundlePath, journal->prefix, journal->output);
        BundleJournal::remove(bundlePath);
        break;
    case BundleJournal::Operation::grow:
        finishGrowth(bundlePath, journal->size, layeredStore);
        BundleJournal::remove(bundlePath);
        break;
    }
    report.recovered = journal->operation;
    return report;
}

Report recover(const QString &bundlePath, Scope scope)
{
    if (!isPending(bundlePath)
        && !chainfiles::entryExists(QDir(bundlePath).filePath(LayeredBundleLayout::LayersFolderName)))
        return {};
    const LayeredSnapshotStore layeredStore;
    std::optional<SnapshotChainStore> chainStore;
    if (std::optional<QEMUImageChainTool> tool = QEMUImageChainTool::locate())
        chainStore.emplace(std::make_shared<QEMUImageChainTool>(std::move(*tool)));
    return recover(bundlePath, layeredStore, chainStore ? &*chainStore : nullptr, scope);
}

Task<Outcome> recoverPending(QString bundlePath, Scope scope)
{
    Outcome outcome;
    if (!isPending(bundlePath))
        co_return outcome;
    try {
        QFuture<Report> recovering = runInBackground([bundlePath, scope] { return recover(bundlePath, scope); });
        outcome.report = co_await recovering;
    } catch (...) {
        outcome.failure = ErrorInfo::from(std::current_exception()).description;
    }
    co_return outcome;
}

bool discardStateWithoutFingerprint(const QString &bundlePath)
{
    const VMBundle bundle(bundlePath);
    // A journal still there (its recovery failed, or an operation of this process runs) may
    // yet write the fingerprint.
    if (isPending(bundlePath) || !SavedStateFiles::lacksFingerprint(bundle))
        return false;
    // A state this process wrote got its fingerprint first; only an earlier run's is judged.
    struct stat info {};
    if (::lstat(QFile::encodeName(bundle.filePath(VMBundle::savedStateFileName)).constData(), &info) != 0
        || qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec >= files::processStartNanoseconds())
        return false;
    bundle.discardSavedState();
    recoveryLog().notice(QStringLiteral("Discarded the saved state of %1: it has no readable configuration "
                                        "fingerprint (its suspend did not finish), so it cannot be resumed")
                             .arg(bundleName(bundlePath)));
    return true;
}

bool recoverEarlierWork(const QString &bundlePath)
{
    bool acted = false;
    try {
        const Report report = recover(bundlePath, Scope::earlierProcesses);
        acted = report.recovered.has_value() || !report.removedLayers.isEmpty();
    } catch (const std::exception &error) {
        recoveryLog().error(QStringLiteral("Could not finish the interrupted work on %1: %2")
                                .arg(bundleName(bundlePath), ErrorInfo::from(error).description));
    }
    // After the journal: a snapshot restore it finishes writes the fingerprint of its state.
    if (discardStateWithoutFingerprint(bundlePath))
        acted = true;
    return acted;
}

bool finishDeletedRecord(const QUuid &vmID, const QString &bundlePath, ModelContext &modelContext, Scope scope)
{
    std::optional<BundleJournal> journal;
    try {
        journal = BundleJournal::read(bundlePath);
    } catch (const std::exception &) {
        return false;
    }
    if (!journal || !keepsJournalForRecord(*journal)
        || (scope == Scope::earlierProcesses && journal->isFromThisProcess())
        || chainfiles::entryExists(snapshotFolderOf(bundlePath, journal->snapshot)))
        return false;
    bool removed = false;
    try {
        const QList<std::shared_ptr<VMSnapshot>> snapshots = modelContext.snapshots(vmID);
        for (const std::shared_ptr<VMSnapshot> &snapshot : snapshots) {
            if (snapshot->id() != journal->snapshot)
                continue;
            // A chain's layers above the deleted one were merged or rebased onto its parent.
            for (const std::shared_ptr<VMSnapshot> &child : snapshots) {
                if (journal->storage == VMSnapshotStorage::chain && child->parentSnapshotID() == journal->snapshot)
                    child->setParentSnapshotID(snapshot->parentSnapshotID());
            }
            modelContext.remove(snapshot);
            removed = true;
        }
        if (removed)
            modelContext.save();
    } catch (const std::exception &error) {
        recoveryLog().error(QStringLiteral("Could not remove the record of deleted snapshot %1: %2")
                                .arg(SnapshotChainStore::idText(journal->snapshot), ErrorInfo::from(error).description));
        return false;
    }
    try {
        BundleJournal::remove(bundlePath);
    } catch (const std::exception &error) {
        recoveryLog().error(QStringLiteral("Could not remove the journal of %1: %2")
                                .arg(bundleName(bundlePath), ErrorInfo::from(error).description));
    }
    if (removed)
        recoveryLog().info(QStringLiteral("Finished deleting snapshot %1 of %2")
                               .arg(SnapshotChainStore::idText(journal->snapshot), bundleName(bundlePath)));
    return removed;
}

} // namespace halvane::BundleRecovery
