#pragma once

#include "core/async/Clock.h"
#include "core/async/Completion.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/VMBundle.h"
#include "services/lifecycle/QEMUResourcesFunction.h"
#include "services/lifecycle/VMStatusRecorder.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

namespace halvane {

class BundleScanCache;
class LongOperationRegistry;
class SettingsService;
class SnapshotChainStore;
class VMEngineProtocol;
class VMOperationGate;
class VMRecord;
class VMRecordStore;
class VMRunSessionTable;

// Keeps the library's VM records in step with the bundle directories on disk. A full refresh
// scans the storage folder, the earlier storage folders and the folder of every recorded
// bundle, matches bundles to records by their exact path string (a bundle without a record
// gets a new one; the bundle's "config.json" wins for the hardware fields), merges records
// that point at the same bundle, re-registers snapshots found on disk, and aligns the status
// of records whose bundle cannot be reached with the engine. Such records are never deleted.
//
// Full refreshes never overlap: each waits for the one before it (whether that one failed or
// not). A caller gets the outcome of a complete refresh that began after it called: callers
// that arrive while a refresh runs share the one refresh that follows it, so a burst of
// callers costs two refreshes, not one each.
// Folder scans, and the reading of each bundle's "config.json", run on the thread pool;
// everything else on the GUI thread, where the reconciler lives. A refresh that finds
// nothing new changes no record, so it neither saves nor republishes the library. A refresh still running when the reconciler is destroyed ends with
// CancelledError at its next step.
class VMInventoryReconciler final : public QObject
{
    Q_OBJECT

public:
    // Lists the bundles of one storage folder; throws when the folder cannot be listed. Called
    // on a pool thread.
    using BundleScanner = std::function<QList<VMBundle>(const QString &storagePath)>;
    // A bundle a scan found, with its "config.json" as read on the scanning thread: none when
    // it could not be read or decoded.
    struct ScannedBundle
    {
        VMBundle bundle;
        std::optional<HalvaneVMConfig> config;
        // Whether the bundle held saved memory state when scanned.
        bool holdsSavedState = false;
    };
    // Duplicate ranking, compared lexicographically, larger is better: engine reports it
    // active; how much the user set up (launched, shared folders, bookmarks, SSH user); a
    // version label or image source; older creation.
    using DuplicateRank = std::tuple<int, int, int, double>;

    // The engine, store, settings service, run-session table, gate and registry are not owned
    // and must outlive the reconciler and every refresh. `gate` and `longOperations` default to
    // the application's; `clock` gives the times written into records.
    VMInventoryReconciler(VMEngineProtocol &engine, VMRecordStore &store, VMStatusRecorder statusRecorder,
                          SettingsService &settingsService, VMRunSessionTable &runSessions,
                          BundleScanner bundleScanner, QEMUResourcesFunction qemuResources,
                          Logger logger = Logger(QStringLiteral("VMService")), Clock &clock = Clock::system(),
                          VMOperationGate *gate = nullptr, LongOperationRegistry *longOperations = nullptr,
                          QObject *parent = nullptr);
    ~VMInventoryReconciler() override;

    // A full refresh that begins after this call and after every earlier refresh has ended
    // (shared with the other callers waiting for that same one). Unreadable folders are logged
    // and counted; a failing save or sync ends the refresh with that error.
    Task<void> refreshVMList();
    // Re-reads one VM's status from the engine (a VM it does not know counts as stopped);
    // saves and republishes only when the status changed or an installation was completed.
    Task<void> refreshVMState(std::shared_ptr<VMRecord> vm);

    // Whether the bundle of `vm` held saved memory state ("state.vzvmsave") when the latest
    // full refresh looked, if that refresh matched the record and the record's path and status
    // are still what they were then; none otherwise. The view of a refresh replaces the last
    // one's when it begins, so an answer always comes from a look taken after the most recent
    // refreshVMList() call that has ended began. GUI thread.
    std::optional<bool> savedStateSeen(const VMRecord &vm) const;
    // For the VM whose saved state is about to be removed.
    void forgetSavedStateSeen(const QUuid &id) { m_savedStatesSeen.remove(id); }

    // From now on a folder whose contents did not change since its last scan (as the kernel
    // reports through a watch on it and its sub-folders) is not scanned again: the bundles that
    // scan found are merged again. Only for a scanner that lists what is on disk, as
    // VMBundle::scanBundles does. Folders the kernel cannot vouch for are scanned every time.
    void watchStorageFolders();
    // What the scans on the pool share with the reconciler for that (opaque).
    struct WatchedScans;

    // Storage folders swept of interrupted work in this process, and bundle paths whose
    // snapshot records were rebuilt; both only grow. GUI thread only.
    static QSet<QString> &sweptStoragePaths();
    static QSet<QString> &snapshotRebuildCheckedPaths();

    // The folders a refresh scans: the storage folder, the earlier storage folders and the
    // parent folder of every record's bundle, without duplicates, in ascending order.
    QStringList storagePathsToRefresh(const QList<std::shared_ptr<VMRecord>> &records) const;

private:
    Task<void> runAfter(std::optional<Completion<std::monostate>> predecessor, Completion<std::monostate> done,
                        quint64 run);
    Task<void> performRefreshVMList();

    QList<std::shared_ptr<VMRecord>> mergeVMs(const QList<ScannedBundle> &bundles,
                                              const QList<std::shared_ptr<VMRecord>> &persistedVMs);
    QHash<QString, std::shared_ptr<VMRecord>> deduplicatedByPath(const QList<std::shared_ptr<VMRecord>> &records);
    // A recorded bundle path made absolute and clean (a relative one from the home folder, else
    // the storage folder by its name).
    QString absoluteBundlePath(const QString &path) const;
    // An absolute path that cleaning would leave as it is: the paths the library records.
    static bool isCleanAbsolutePath(const QString &path);
    // What deduplicatedByPath() keys records by: the absolute path with links resolved (as the
    // refresh's scans found it, when they looked at that path).
    QString bundleKey(const QString &path) const;
    DuplicateRank duplicateRank(const VMRecord &vm) const;
    void reconcileStatusOfUnreachableVMs(const QList<std::shared_ptr<VMRecord>> &vms);
    std::unique_ptr<SnapshotChainStore> snapshotChainStoreForRebuild() const;
    void rebuildSnapshotRecordsIfNeeded(const VMRecord &vm, const VMBundle &bundle, bool isNewRecord,
                                        const SnapshotChainStore *chainStore);
    VMStatus engineStatus(VMEngineProtocol *engine, const QUuid &id) const;
    // The status a refresh records for `vm`: the engine's, except while a start of the VM is
    // under way, whose own steps record it (the engine knows the VM only part of the way, and
    // would have it stopped before its launch).
    VMStatus observedStatus(const VMRecord &vm) const;

    VMEngineProtocol *m_engine;
    VMRecordStore *m_store;
    VMStatusRecorder m_statusRecorder;
    SettingsService *m_settingsService;
    VMRunSessionTable *m_runSessions;
    BundleScanner m_bundleScanner;
    QEMUResourcesFunction m_qemuResources;
    Logger m_logger;
    Clock *m_clock;
    VMOperationGate *m_gate;
    LongOperationRegistry *m_longOperations;
    // Settled when the most recently started full refresh has ended; never cleared.
    std::optional<Completion<std::monostate>> m_refreshInFlight;
    // The refresh that waits for the running one to end, which new callers join.
    std::optional<Completion<std::monostate>> m_queuedRefresh;
    quint64 m_queuedRun = 0;
    quint64 m_lastRun = 0;
    std::vector<Task<void>> m_runs;
    // During a refresh: absolute bundle paths and where they lead, as resolved on the pool.
    QHash<QString, QString> m_resolvedKeys;
    struct SavedStateSeen
    {
        QString vmPath;
        VMStatus status = VMStatus::stopped;
        bool holds = false;
    };
    // By record: what the latest refresh's scans saw (see savedStateSeen()).
    QHash<QUuid, SavedStateSeen> m_savedStatesSeen;
    // Shared with the scans on the pool, which may outlive the reconciler by a moment.
    std::shared_ptr<BundleScanCache> m_bundleVisits;
    std::shared_ptr<WatchedScans> m_watchedScans; // set by watchStorageFolders()
};

} // namespace halvane
