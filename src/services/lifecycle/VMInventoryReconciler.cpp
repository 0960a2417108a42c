#include "services/lifecycle/VMInventoryReconciler.h"

#include "core/async/Future.h"
#include "core/errors/Error.h"
#include "engine/VMEngineProtocol.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "models/VMRecord.h"
#include "services/lifecycle/BundleScanCache.h"
#include "services/lifecycle/StorageFolderWatch.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/lifecycle/VMStartProgress.h"
#include "services/snapshots/SnapshotChainStore.h"
#include "services/snapshots/SnapshotRecordRebuilder.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SecurityScopedBookmarkStore.h"
#include "services/storage/SettingsService.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QScopeGuard>

#include <sys/stat.h>
#include <vector>

namespace halvane {

namespace {

// Compaction copies younger than this may belong to a compaction still running.
constexpr std::chrono::seconds StaleCompactionAge{3600};

using ScannedBundle = VMInventoryReconciler::ScannedBundle;

struct FolderScan
{
    QList<ScannedBundle> bundles;
    // Where each absolute path asked about, and each bundle's folder, leads.
    QHash<QString, QString> resolvedKeys;
    std::optional<QString> failure;
};

// Runs on a pool thread: the absolute clean paths with their links resolved (unchanged where
// the path does not exist). The bundles of a library share a few parent folders, so each parent
// is resolved once; a bundle folder the scan has just seen to be a real folder needs no further
// look, any other path one lstat, not a lookup of every component of its path.
class BundleKeyResolver
{
public:
    explicit BundleKeyResolver(QHash<QString, QString> &keys) : m_keys(keys) {}

    void resolve(const QStringList &absolutePaths)
    {
        for (const QString &path : absolutePaths) {
            if (m_keys.contains(path))
                continue;
            struct stat info {};
            if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
                m_keys.insert(path, path);
                continue;
            }
            resolve(path, S_ISLNK(info.st_mode));
        }
    }

    void resolve(const QList<VMBundle> &bundles)
    {
        for (const VMBundle &bundle : bundles) {
            if (!QDir::isAbsolutePath(bundle.directoryPath()))
                continue;
            const QString &path = bundle.directoryPath(); // already clean
            if (m_keys.contains(path))
                continue;
            if (bundle.scannedFolderStatus())
                resolve(path, false);
            else
                resolve(QStringList{path});
        }
    }

private:
    // `path` exists; `isLink` tells whether it is a link itself.
    void resolve(const QString &path, bool isLink)
    {
        const qsizetype slash = path.lastIndexOf(u'/');
        if (isLink || slash <= 0) {
            const QString canonical = QFileInfo(path).canonicalFilePath();
            m_keys.insert(path, canonical.isEmpty() ? path : canonical);
            return;
        }
        const QString parent = path.left(slash);
        auto resolvedParent = m_parents.constFind(parent);
        if (resolvedParent == m_parents.cend())
            resolvedParent = m_parents.insert(parent, QFileInfo(parent).canonicalFilePath());
        if (resolvedParent->isEmpty()) { // gone meanwhile
            m_keys.insert(path, path);
            return;
        }
        m_keys.insert(path, (*resolvedParent == QLatin1String("/") ? QString() : *resolvedParent) + path.mid(slash));
    }

public:
    // The parent folders met so far and where each leads (empty: gone).
    const QHash<QString, QString> &parents() const { return m_parents; }

private:
    QHash<QString, QString> &m_keys;
    QHash<QString, QString> m_parents;
};

} // namespace

// The last scan of each watched folder, handed out again while its watch reports no change.
struct VMInventoryReconciler::WatchedScans
{
    struct LastScan
    {
        QList<ScannedBundle> bundles;
        // Where the bundles' paths lead, and the parent folders that made it so.
        QHash<QString, QString> keys;
        QHash<QString, QString> parents;
    };

    StorageFolderWatch watch;
    std::mutex mutex;
    QHash<QString, LastScan> last;

    std::optional<LastScan> lastScan(const QString &path)
    {
        std::lock_guard lock(mutex);
        const auto found = last.constFind(path);
        return found == last.cend() ? std::nullopt : std::optional(*found);
    }
    void keep(const QString &path, LastScan scan)
    {
        std::lock_guard lock(mutex);
        last.insert(path, std::move(scan));
    }
    void drop(const QString &path)
    {
        watch.forget(path);
        std::lock_guard lock(mutex);
        last.remove(path);
    }
};

namespace {

// The last scan of `path` when nothing it rests on changed since and it has no housekeeping
// due (copies turn stale with time alone). Asks the kernel's queue and the folder's identity,
// and resolves the bundles' paths under the folder, whose links the scan would have resolved.
std::optional<FolderScan> reuseUnchangedScan(const QString &path, bool idleGate, BundleScanCache &visits,
                                             VMInventoryReconciler::WatchedScans &watched)
{
    if (!watched.watch.look(path).unchanged)
        return std::nullopt;
    std::optional<VMInventoryReconciler::WatchedScans::LastScan> last = watched.lastScan(path);
    if (!last)
        return std::nullopt;
    QList<VMBundle> bundles;
    bundles.reserve(last->bundles.size());
    bool scannedAsFolders = true;
    for (const ScannedBundle &each : std::as_const(last->bundles)) {
        bundles.append(each.bundle);
        scannedAsFolders = scannedAsFolders && each.bundle.scannedFolderStatus();
    }
    if (visits.housekeepingDue(bundles, idleGate))
        return std::nullopt;
    FolderScan scan;
    // The bundles' keys are their parent's resolved path and their name: kept while each
    // parent still leads where it did (a link on the way may have been pointed elsewhere).
    bool parentsLeadAsBefore = scannedAsFolders;
    for (auto parent = last->parents.cbegin(); parentsLeadAsBefore && parent != last->parents.cend(); ++parent)
        parentsLeadAsBefore = !parent.value().isEmpty() && QFileInfo(parent.key()).canonicalFilePath() == parent.value();
    if (parentsLeadAsBefore)
        scan.resolvedKeys = std::move(last->keys);
    else
        BundleKeyResolver(scan.resolvedKeys).resolve(bundles);
    scan.bundles = std::move(last->bundles);
    return scan;
}

// Runs on a pool thread: touches only its arguments.
FolderScan scanFolder(const QString &path, bool sweep, bool idleGate,
                      const VMInventoryReconciler::BundleScanner &scanner, const Logger &logger,
                      BundleScanCache &visits, const QStringList &resolve,
                      const std::shared_ptr<VMInventoryReconciler::WatchedScans> &watched)
{
    if (sweep) {
        for (const QString &removed : VMBundle::sweepInterruptedWork(path)) {
            logger.info(QStringLiteral("Removed interrupted work from a previous session: %1")
                            .arg(QFileInfo(removed).fileName()));
        }
    }
    FolderScan scan;
    BundleKeyResolver keys(scan.resolvedKeys);
    // Taken after the sweep, whose removals count as changes.
    const StorageFolderWatch::Look look = watched ? watched->watch.look(path) : StorageFolderWatch::Look();
    QList<VMBundle> bundles;
    try {
        bundles = scanner(path);
    } catch (const std::exception &error) {
        if (watched)
            watched->drop(path);
        keys.resolve(resolve);
        scan.failure = ErrorInfo::from(error).description;
        return scan;
    }
    // The recorded paths are mostly the bundles just listed, whose folders the scan looked at.
    keys.resolve(bundles);
    const QHash<QString, QString> bundleKeys = scan.resolvedKeys;
    const QHash<QString, QString> bundleParents = keys.parents();
    keys.resolve(resolve);
    // Stale compaction copies and full copies of a file (config.json holds the share token)
    // left by a process that ended in the middle of replacing it are removed only while no VM
    // is busy, then each bundle is excluded from backups and its configuration read here
    // rather than in the merge, which runs on the GUI thread.
    const std::optional<std::chrono::seconds> staleCopyAge =
        idleGate ? std::optional(StaleCompactionAge) : std::nullopt;
    QStringList swept;
    QList<bool> savedStates;
    const QList<std::optional<HalvaneVMConfig>> configs = visits.visit(bundles, staleCopyAge, &swept, &savedStates);
    for (const QString &removed : std::as_const(swept))
        logger.info(QStringLiteral("Removed a temporary file left by an interrupted write: %1").arg(removed));
    scan.bundles.reserve(bundles.size());
    for (qsizetype i = 0; i < bundles.size(); ++i)
        scan.bundles.append({bundles[i], configs[i], savedStates[i]});
    if (watched) {
        watched->watch.scanned(path, look);
        watched->keep(path, {scan.bundles, bundleKeys, bundleParents});
    }
    return scan;
}

// Runs on a pool thread: the bundles of recorded paths that lie outside every scanned folder.
FolderScan scanRecordPaths(const QStringList &paths, BundleScanCache &visits)
{
    QList<VMBundle> valid;
    for (const QString &path : paths) {
        const VMBundle bundle(path);
        if (bundle.isValid() || bundle.hasUnfinishedOperation())
            valid.append(bundle);
    }
    QList<bool> savedStates;
    const QList<std::optional<HalvaneVMConfig>> configs = visits.visit(valid, std::nullopt, nullptr, &savedStates);
    FolderScan scan;
    for (qsizetype i = 0; i < valid.size(); ++i)
        scan.bundles.append({valid[i], configs[i], savedStates[i]});
    BundleKeyResolver(scan.resolvedKeys).resolve(valid);
    return scan;
}

} // namespace

VMInventoryReconciler::VMInventoryReconciler(VMEngineProtocol &engine, VMRecordStore &store,
                                             VMStatusRecorder statusRecorder, SettingsService &settingsService,
                                             VMRunSessionTable &runSessions, BundleScanner bundleScanner,
                                             QEMUResourcesFunction qemuResources, Logger logger, Clock &clock,
                                             VMOperationGate *gate, LongOperationRegistry *longOperations,
                                             QObject *parent)
    : QObject(parent),
      m_engine(&engine),
      m_store(&store),
      m_statusRecorder(std::move(statusRecorder)),
      m_settingsService(&settingsService),
      m_runSessions(&runSessions),
      m_bundleScanner(std::move(bundleScanner)),
      m_qemuResources(std::move(qemuResources)),
      m_logger(std::move(logger)),
      m_clock(&clock),
      m_gate(gate ? gate : &VMOperationGate::shared()),
      m_longOperations(longOperations ? longOperations : &LongOperationRegistry::shared()),
      m_bundleVisits(std::make_shared<BundleScanCache>())
{
}

VMInventoryReconciler::~VMInventoryReconciler()
{
    for (const Task<void> &run : std::as_const(m_runs))
        run.cancel();
}

void VMInventoryReconciler::watchStorageFolders()
{
    if (!m_watchedScans)
        m_watchedScans = std::make_shared<WatchedScans>();
}

QSet<QString> &VMInventoryReconciler::sweptStoragePaths()
{
    static QSet<QString> paths;
    return paths;
}

QSet<QString> &VMInventoryReconciler::snapshotRebuildCheckedPaths()
{
    static QSet<QString> paths;
    return paths;
}

Task<void> VMInventoryReconciler::refreshVMList()
{
    // A refresh that has not begun yet starts after this caller arrived, so what it finds is as
    // fresh as a refresh of the caller's own: the caller joins it rather than queueing another.
    if (m_queuedRefresh) {
        const Completion<std::monostate> joined = *m_queuedRefresh;
        co_await joined;
        co_return;
    }
    std::optional<Completion<std::monostate>> predecessor = m_refreshInFlight;
    const Completion<std::monostate> done;
    const quint64 run = ++m_lastRun;
    m_refreshInFlight = done;
    m_queuedRefresh = done;
    m_queuedRun = run;
    std::erase_if(m_runs, [](const Task<void> &task) { return task.isDone(); });
    // The refresh belongs to the reconciler, not to this caller: a caller that stops waiting
    // does not stop the refresh, which later callers wait for.
    m_runs.push_back(runAfter(std::move(predecessor), done, run));
    co_await done;
}

Task<void> VMInventoryReconciler::runAfter(std::optional<Completion<std::monostate>> predecessor,
                                           Completion<std::monostate> done, quint64 run)
{
    std::exception_ptr failure;
    try {
        if (predecessor) {
            try {
                co_await *predecessor;
            } catch (const CancelledError &) {
                throw;
            } catch (const std::exception &) {
                // Its callers got its error; this refresh runs regardless.
            }
        }
        // From here on a new caller may have changed what this refresh is to find.
        if (m_queuedRun == run)
            m_queuedRefresh.reset();
        co_await performRefreshVMList();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        done.reject(failure);
    else
        done.resolve({});
}

QStringList VMInventoryReconciler::storagePathsToRefresh(const QList<std::shared_ptr<VMRecord>> &records) const
{
    QSet<QString> paths;
    paths.insert(m_settingsService->storagePath());
    for (const QString &path : m_settingsService->previousStorageRootPaths())
        paths.insert(path);
    // Most records share a parent folder: one met just before is not looked up again.
    QString previousParent;
    for (const std::shared_ptr<VMRecord> &record : records) {
        // "/x/VM/" names the folder VM as much as "/x/VM" does: its parent is "/x". Taken from
        // the text (as QFileInfo::path() would), without a file object per record.
        const QString &recorded = record->vmPath();
        const QString cleaned = isCleanAbsolutePath(recorded) ? recorded : QDir::cleanPath(recorded);
        const qsizetype slash = cleaned.lastIndexOf(u'/');
        if (slash > 0 && QStringView(cleaned).left(slash) == previousParent)
            continue;
        previousParent = slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : cleaned.left(slash);
        paths.insert(previousParent);
    }
    QStringList sorted(paths.cbegin(), paths.cend());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

Task<void> VMInventoryReconciler::performRefreshVMList()
{
    const QPointer<VMInventoryReconciler> self(this);
    const auto ensureAlive = [&self] {
        if (!self)
            throw CancelledError();
    };

    QList<std::shared_ptr<VMRecord>> persisted = m_store->sync();
    // What an earlier refresh saw may be older than a caller of this one.
    m_savedStatesSeen.clear();

    // Bundles recorded with a bookmark may lie in folders that only these make readable.
    std::vector<SecurityScopedBookmarkStore::AccessToken> accessTokens;
    accessTokens.reserve(size_t(persisted.size()));
    for (const std::shared_ptr<VMRecord> &record : std::as_const(persisted))
        accessTokens.push_back(
            SecurityScopedBookmarkStore::beginAccess(record->bookmarksByPath().value_or(QMap<QString, QByteArray>())));

    const QStringList paths = storagePathsToRefresh(persisted);
    // Interrupted work is swept only in folders the user chose for storage; a recorded
    // bundle's parent can be any folder of the user's, whose entries are not ours to delete.
    QSet<QString> sweepRoots{m_settingsService->storagePath()};
    for (const QString &root : m_settingsService->previousStorageRootPaths())
        sweepRoots.insert(root);

    QSet<QString> covered;
    int unreadable = 0;
    QList<std::shared_ptr<VMRecord>> latest = persisted;

    // Where the records' paths lead is learnt on the pool along with the first folder's scan;
    // the merges look it up rather than walk every path on this thread. A path met later (a
    // record another task added meanwhile) is resolved here when needed.
    m_resolvedKeys.clear();
    const auto forgetResolvedKeys = qScopeGuard([this, &self] {
        if (self)
            m_resolvedKeys.clear();
    });
    QStringList recordPaths;
    recordPaths.reserve(persisted.size());
    for (const std::shared_ptr<VMRecord> &record : std::as_const(persisted))
        recordPaths.append(absoluteBundlePath(record->vmPath()));

    for (const QString &path : paths) {
        bool sweep = false;
        if (sweepRoots.contains(path) && !sweptStoragePaths().contains(path) && m_longOperations->isEmpty()) {
            sweep = true;
            sweptStoragePaths().insert(path);
        }
        const bool idleGate = m_gate->busyVMIDs().isEmpty();
        // A folder the kernel reports unchanged costs no trip to the pool: a few system calls
        // that do not wait on a disk.
        std::optional<FolderScan> reused = m_watchedScans && !sweep
                                               ? reuseUnchangedScan(path, idleGate, *m_bundleVisits, *m_watchedScans)
                                               : std::nullopt;
        FolderScan scan;
        if (reused) {
            scan = std::move(*reused);
            recordPaths.removeIf([&scan](const QString &recorded) { return scan.resolvedKeys.contains(recorded); });
        } else {
            QFuture<FolderScan> scanning = runInBackground(
                [path, sweep, idleGate, scanner = m_bundleScanner, logger = m_logger, visits = m_bundleVisits,
                 resolve = std::exchange(recordPaths, {}), watched = m_watchedScans] {
                    return scanFolder(path, sweep, idleGate, scanner, logger, *visits, resolve, watched);
                });
            FolderScan scanned = co_await scanning;
            ensureAlive();
            scan = std::move(scanned);
        }
        if (m_resolvedKeys.isEmpty())
            m_resolvedKeys = scan.resolvedKeys; // shared, not copied entry by entry
        else
            m_resolvedKeys.insert(scan.resolvedKeys);
        if (scan.failure) {
            m_logger.error(QStringLiteral("Skipping unreadable storage path %1: %2").arg(path, *scan.failure));
            ++unreadable;
            continue;
        }
        const QList<std::shared_ptr<VMRecord>> matched = mergeVMs(scan.bundles, latest);
        latest = m_store->sync();
        for (const std::shared_ptr<VMRecord> &record : matched)
            covered.insert(record->vmPath());
    }

    QStringList candidates;
    for (const std::shared_ptr<VMRecord> &record : std::as_const(latest)) {
        if (!covered.contains(record->vmPath()))
            candidates.append(record->vmPath());
    }
    if (!candidates.isEmpty()) {
        QFuture<FolderScan> scanning =
            runInBackground([candidates, visits = m_bundleVisits] { return scanRecordPaths(candidates, *visits); });
        const FolderScan found = co_await scanning;
        ensureAlive();
        m_resolvedKeys.insert(found.resolvedKeys);
        if (!found.bundles.isEmpty()) {
            const QList<std::shared_ptr<VMRecord>> matched = mergeVMs(found.bundles, latest);
            latest = m_store->sync();
            for (const std::shared_ptr<VMRecord> &record : matched)
                covered.insert(record->vmPath());
        }
    }

    QList<std::shared_ptr<VMRecord>> unreachable;
    for (const std::shared_ptr<VMRecord> &record : std::as_const(latest)) {
        if (!covered.contains(record->vmPath()))
            unreachable.append(record);
    }
    reconcileStatusOfUnreachableVMs(unreachable);
    m_store->sync();

    VMRecordPublishing *publisher = m_store->publisher();
    const qsizetype published = publisher ? publisher->vms().size() : 0;
    m_logger.info(QStringLiteral("Refreshed VM list across %1 storage path(s): %2 VM(s), %3 unreachable, "
                                 "%4 unreadable path(s)")
                      .arg(paths.size())
                      .arg(published)
                      .arg(unreachable.size())
                      .arg(unreadable));
}

std::optional<bool> VMInventoryReconciler::savedStateSeen(const VMRecord &vm) const
{
    const auto seen = m_savedStatesSeen.constFind(vm.id());
    if (seen == m_savedStatesSeen.cend() || seen->vmPath != vm.vmPath() || seen->status != vm.status())
        return std::nullopt;
    return seen->holds;
}

VMStatus VMInventoryReconciler::engineStatus(VMEngineProtocol *engine, const QUuid &id) const
{
    if (!engine)
        return VMStatus::stopped;
    return engine->status(id).value_or(VMStatus::stopped);
}

VMStatus VMInventoryReconciler::observedStatus(const VMRecord &vm) const
{
    if (VMStartProgress::shared().isStarting(vm.id()))
        return vm.status();
    return engineStatus(m_statusRecorder.engine(), vm.id());
}

void VMInventoryReconciler::reconcileStatusOfUnreachableVMs(const QList<std::shared_ptr<VMRecord>> &vms)
{
    bool changed = false;
    for (const std::shared_ptr<VMRecord> &vm : vms) {
        const VMStatus status = engineStatus(m_statusRecorder.engine(), vm->id());
        if (status == vm->status())
            continue;
        m_logger.notice(QStringLiteral("VM %1 bundle unreachable at %2; status %3 -> %4")
                            .arg(vm->name(), vm->vmPath(), rawValue(vm->status()), rawValue(status)));
        // Written directly, not through the recorder: an installation is never completed for a
        // VM whose disk cannot be looked at.
        vm->setStatus(status);
        vm->setUpdatedAt(m_clock->now());
        changed = true;
    }
    if (changed && m_store->modelContext())
        m_store->modelContext()->save();
}

std::unique_ptr<SnapshotChainStore> VMInventoryReconciler::snapshotChainStoreForRebuild() const
{
    const std::optional<QEMURuntimeResources> resources = m_qemuResources ? m_qemuResources() : std::nullopt;
    if (!resources)
        return nullptr;
    struct stat info {};
    if (::stat(QFile::encodeName(resources->imageTool).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    return std::make_unique<SnapshotChainStore>(std::make_shared<QEMUImageChainTool>(resources->imageTool));
}

void VMInventoryReconciler::rebuildSnapshotRecordsIfNeeded(const VMRecord &vm, const VMBundle &bundle,
                                                           bool isNewRecord, const SnapshotChainStore *chainStore)
{
    ModelContext *context = m_store->modelContext();
    if (!context)
        return;
    if (m_gate->isBusy(vm.id()))
        return;
    if (!isNewRecord && snapshotRebuildCheckedPaths().contains(bundle.directoryPath()))
        return;
    const std::optional<VMStatus> status = m_engine->status(vm.id());
    if (status && *status != VMStatus::stopped && *status != VMStatus::error)
        return;
    snapshotRebuildCheckedPaths().insert(bundle.directoryPath());
    SnapshotRecordRebuilder::rebuild(vm.id(), vm.osType(), bundle, *context, chainStore);
}

Task<void> VMInventoryReconciler::refreshVMState(std::shared_ptr<VMRecord> vm)
{
    const VMStatus status = observedStatus(*vm);
    const VMStatusRecorder::Outcome outcome = m_statusRecorder.record(status, *vm, true);
    if (!outcome.statusChanged && !outcome.installationCompleted)
        co_return;
    if (!outcome.installationCompleted)
        vm->setUpdatedAt(m_clock->now());
    if (ModelContext *context = m_store->modelContext())
        context->save();
    m_store->sync();
}

} // namespace halvane
