// Deleting one snapshot and pruning old automatic ones.
#include "services/snapshots/VMSnapshotService.h"

#include "core/async/Shielded.h"
#include "core/errors/Error.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/snapshots/BundleJournal.h"
#include "services/snapshots/ChainFiles.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "services/snapshots/VMSnapshotServiceSupport.h"
#include "services/storage/ModelContext.h"

#include <QPointer>

namespace halvane {

using namespace snapshotservice;

namespace {

const QString AutomaticKindText = QStringLiteral("automatic");

// A failed disk-tool run (how the chain tool reports a failed run or an unreadable layer)
// becomes this operation's own error with the same reason; every other error, a file
// system's included, passes on as it is.
[[noreturn]] void throwDeletionMapped(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const HalvaneError &failure) {
        if (failure.kind() == HalvaneError::Kind::vmSnapshotFailed)
            throw HalvaneError::vmSnapshotDeleteFailed(failure.text());
        throw;
    }
}

bool isShutDownForDeletion(VMStatus status)
{
    return status == VMStatus::stopped || status == VMStatus::error;
}

BundleJournal deletionJournal(const QUuid &snapshotID, VMSnapshotStorage storage)
{
    BundleJournal journal = BundleJournal::begin(BundleJournal::Operation::deleteSnapshot);
    journal.snapshot = snapshotID;
    journal.storage = storage;
    return journal;
}

// The file work of a deletion, marked first: from then on the snapshot is as good as gone,
// and an interrupted deletion is finished, record and all, before anything else runs. Failing
// on its own, the work stops where it is and takes the mark with it: the record stays, shown
// as damaged when its disk went.
template<typename Work>
auto removeMarked(const BundleJournal &journal, const QString &bundlePath, const Work &work)
{
    journal.write(bundlePath);
    try {
        return work();
    } catch (...) {
        try {
            BundleJournal::remove(bundlePath);
        } catch (const std::exception &) {
        }
        throw;
    }
}

// The record goes once the files have, and then the mark: a failed save keeps the mark, and the
// next recovery removes the record.
void forgetDeleted(const std::shared_ptr<VMSnapshot> &snapshot, const VMRecord &vm, ModelContext &modelContext,
                   const Logger &logger)
{
    const QString name = snapshot->name();
    modelContext.remove(snapshot);
    modelContext.save();
    {
        SecurityScopedBookmarkStore::AccessToken access = beginAccess(vm);
        BundleJournal::remove(vm.vmPath());
    }
    logger.info(QStringLiteral("Deleted snapshot '%1'").arg(name));
}

} // namespace

Task<void> VMSnapshotService::deleteSnapshot(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm,
                                             ModelContext *modelContext)
{
    QPointer<SnapshotNotifications> notifier = m_notifier;
    const QUuid vmID = vm->id();
    {
        // Claimed before the first suspension, so a busy VM is refused at once; released
        // before the notice goes out.
        const std::shared_ptr<VMRecord> record = vm;
        try {
            VMOperationGate::Claim claim = m_gate->claim(vm->id(), vm->name());
            SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
            Task<void> body = deleteSnapshotLocked(std::move(snapshot), std::move(vm), modelContext);
            co_await body;
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
            logFailure(QStringLiteral("delete a snapshot of"), *record);
            throw;
        }
    }
    if (notifier)
        notifier->postSnapshotsDidChange(vmID);
}

Task<void> VMSnapshotService::deleteSnapshotLocked(std::shared_ptr<VMSnapshot> snapshot,
                                                   std::shared_ptr<VMRecord> vm, ModelContext *modelContext)
{
    // Another VM's record would lose its record here while its files stay in that VM's bundle.
    if (snapshot->vmID() != vm->id())
        throw HalvaneError::vmSnapshotDeleteFailed(tr("This snapshot does not belong to the selected VM."));
    co_await recoverInterruptedWork(vm, modelContext, &HalvaneError::vmSnapshotDeleteFailed);
    // The recovery may have finished deleting this very snapshot.
    if (snapshot->isDetachedFromStore())
        co_return;
    const VMBundle bundle(vm->vmPath());
    const VMBundle folder = snapshotFolder(bundle, snapshot->id());

    if (!fileExists(folder.directoryPath())) {
        if (!fileExists(bundle.directoryPath()))
            throw HalvaneError::vmSnapshotDeleteFailed(
                tr("Halvane can't read this VM's files at %1. If they are on an external disk, connect it. "
                   "Otherwise choose the folder again in Settings > Storage.")
                    .arg(vm->vmPath()));
        // Removed by hand: only the record is left to go, whatever its kind.
        modelContext->remove(snapshot);
        modelContext->save();
        co_return;
    }

    if (snapshot->storage() == VMSnapshotStorage::chain) {
        Task<void> chain = deleteChainSnapshot(std::move(snapshot), std::move(vm), modelContext);
        co_await chain;
        co_return;
    }

    const bool layered = snapshot->storage() == VMSnapshotStorage::layered;
    const LayeredSnapshotStore layeredStore = m_layeredStore;
    const QMap<QString, QByteArray> bookmarks = bookmarksOf(*vm);
    const QString bundlePath = bundle.directoryPath();
    const QString folderPath = folder.directoryPath();
    const QUuid id = snapshot->id();
    const BundleJournal journal = deletionJournal(id, snapshot->storage());
    auto removeFiles = [layered, layeredStore, bookmarks, bundlePath, folderPath, id, journal] {
        SecurityScopedBookmarkStore::AccessToken access = SecurityScopedBookmarkStore::beginAccess(bookmarks);
        removeMarked(journal, bundlePath, [&] {
            if (layered)
                layeredStore.deleteSnapshot(bundlePath, id);
            else
                chainfiles::removeTree(folderPath);
        });
    };
    // Shielded: the record may only go once the files are gone.
    Task<void> removal = offMain(std::move(removeFiles));
    co_await shielded(std::move(removal));
    forgetDeleted(snapshot, *vm, *modelContext, m_logger);
}

Task<void> VMSnapshotService::deleteChainSnapshot(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm,
                                                  ModelContext *modelContext)
{
    const SnapshotChainStore *found = chainStoreFor(*vm);
    if (!found)
        throw HalvaneError::vmSnapshotDeleteFailed(tr("The disk image tool is missing from this build."));
    const SnapshotChainStore store = *found;
    const QMap<QString, QByteArray> bookmarks = bookmarksOf(*vm);
    const VMBundle bundle(vm->vmPath());
    const QUuid id = snapshot->id();

    // Reading the children runs qemu-img once per layer: off the GUI thread as well.
    QList<SnapshotChainStore::Node> children;
    try {
        auto readChildren = [store, bookmarks, bundle, id] {
            SecurityScopedBookmarkStore::AccessToken access = SecurityScopedBookmarkStore::beginAccess(bookmarks);
            return store.children(bundle, id);
        };
        Task<QList<SnapshotChainStore::Node>> reading = offMain(std::move(readChildren));
        children = co_await shielded(std::move(reading));
    } catch (...) {
        throwDeletionMapped(std::current_exception());
    }
    // A branch nothing is built on can go while the guest runs; merging into a layer under a
    // running guest's disk cannot.
    if (!children.isEmpty() && !isShutDownForDeletion(vm->status()))
        throw HalvaneError::vmSnapshotDeleteFailed(
            tr("Shut down the VM before deleting this snapshot. Later snapshots are built on top of it and have "
               "to be merged first."));

    // The merge changes the snapshot's own image: an interrupted deletion can only be finished.
    const BundleJournal journal = deletionJournal(id, VMSnapshotStorage::chain);
    SnapshotChainStore::ParentMap parents;
    try {
        auto removeLayer = [store, bookmarks, bundle, id, journal] {
            SecurityScopedBookmarkStore::AccessToken access = SecurityScopedBookmarkStore::beginAccess(bookmarks);
            return removeMarked(journal, bundle.directoryPath(), [&] { return store.deleteSnapshot(bundle, id); });
        };
        Task<SnapshotChainStore::ParentMap> removal = offMain(std::move(removeLayer));
        parents = co_await shielded(std::move(removal));
    } catch (...) {
        throwDeletionMapped(std::current_exception());
    }

    if (!parents.isEmpty()) {
        QList<std::shared_ptr<VMSnapshot>> records;
        try {
            records = listSnapshots(*vm, *modelContext);
        } catch (const std::exception &) {
        }
        for (const std::shared_ptr<VMSnapshot> &record : std::as_const(records)) {
            const auto parent = parents.constFind(record->id());
            if (parent != parents.cend())
                record->setParentSnapshotID(*parent);
        }
    }
    forgetDeleted(snapshot, *vm, *modelContext, m_logger);
}

Task<int> VMSnapshotService::pruneAutomaticSnapshots(std::shared_ptr<VMRecord> vm, int keeping,
                                                     ModelContext *modelContext)
{
    if (keeping < 0)
        co_return 0;
    QList<std::shared_ptr<VMSnapshot>> listed;
    bool listingFailed = false;
    try {
        listed = listSnapshots(*vm, *modelContext);
    } catch (const std::exception &) {
        listingFailed = true;
    }
    if (listingFailed)
        co_return 0;

    // listSnapshots() gives them newest first already.
    QList<std::shared_ptr<VMSnapshot>> automatic;
    for (const std::shared_ptr<VMSnapshot> &snapshot : std::as_const(listed)) {
        if (snapshot->kindRaw() == AutomaticKindText)
            automatic.append(snapshot);
    }
    if (keeping >= automatic.size())
        co_return 0;

    QPointer<SnapshotNotifications> notifier = m_notifier;
    const QUuid vmID = vm->id();
    int deleted = 0;
    for (qsizetype index = keeping; index < automatic.size(); ++index) {
        const std::shared_ptr<VMSnapshot> snapshot = automatic.at(index);
        const QString name = snapshot->name();
        std::exception_ptr failure;
        try {
            // Each deletion is an exclusive operation of its own: between two of them the VM
            // is free for whoever asks.
            VMOperationGate::Claim claim = m_gate->claim(vm->id(), vm->name());
            SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
            Task<void> body = deleteSnapshotLocked(snapshot, vm, modelContext);
            co_await body;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            m_logger.error(QStringLiteral("Failed to prune automatic snapshot %1: %2")
                               .arg(name, ErrorInfo::from(failure).description));
            continue;
        }
        if (notifier)
            notifier->postSnapshotsDidChange(vmID);
        ++deleted;
    }
    co_return deleted;
}

} // namespace halvane
