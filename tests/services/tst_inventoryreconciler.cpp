/*
 * Tests that the VM inventory reconciler keeps the library's records in step with the VM bundle
 * folders on disk. A Library fixture joins a temporary folder, a real record store, an engine
 * whose status answers each test sets, a manual clock and a scan callback that counts every folder
 * scanned and can be blocked. Most tests build bundles and records, run one or more refreshes and
 * then check records, snapshots, files, log lines and publications. The checks cover how refreshes
 * are serialised, which folders are scanned, how paths are matched, how duplicates are merged, how
 * interrupted work is recovered, saved-state detection, the scan cache and the folder watch.
 * Several tests read the reconciler's process-wide sets of swept and checked paths, which stay
 * distinct between tests only because each Library has its own temporary folder.
 */
#include "core/async/Clock.h"
#include "core/files/FileIO.h"
#include "core/json/JsonWriter.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "engine/qemu/QEMUImageTool.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "support/UnavailableQEMUEngine.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/lifecycle/BundleScanCache.h"
#include "services/lifecycle/VMInventoryReconciler.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/lifecycle/VMRunSessionTable.h"
#include "services/lifecycle/VMStatusRecorder.h"
#include "services/snapshots/BundleJournal.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SecurityScopedBookmarkStore.h"
#include "services/storage/SettingsService.h"
#include "support/EngineDecorator.h"
#include "support/LibraryStoreFaults.h"
#include "support/RecordListPublisher.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QMutex>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <atomic>
#include <ctime>
#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

// Three fixed moments: the creation time of fixture records, the updatedAt they start with, and
// the manual clock's starting time. A test compares a record's updatedAt with ReconcilerEarlier
// against ReconcilerNow to tell whether the refresh touched it.
const QDateTime ReconcilerCreated(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC);
const QDateTime ReconcilerEarlier(QDate(2025, 7, 1), QTime(9, 0), Qt::UTC);
const QDateTime ReconcilerNow(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// The engine's answers for status(), set by each test; every other call is the engine of a
// build that runs no VM.
class InventoryReconcilerStatusEngine final : public test::EngineDecorator
{
public:
    InventoryReconcilerStatusEngine() : EngineDecorator(UnavailableQEMUEngine::shared()) {}

    // An id that is not in the map gets nullopt, which the tests use as "the engine does not know
    // this VM" (the -1 rows of the unreachable-record test).
    std::optional<VMStatus> status(const QUuid &id) override
    {
        const auto found = statuses.constFind(id);
        return found == statuses.cend() ? std::nullopt : std::optional(*found);
    }

    // Filled by tests after addRecord, because record ids come from recordFields and only exist
    // once the record is made.
    QHash<QUuid, VMStatus> statuses;
};

// Sizes are given in MB and GB and scaled to bytes in 64-bit arithmetic. For example, configFor(4,
// 4096, 64) gives memoryBytes 4096 × 1048576 = 4,294,967,296 and diskSizeBytes 64 × 1073741824 =
// 68,719,476,736. These match recordFields, so a default bundle and a default record agree on
// hardware.
HalvaneVMConfig configFor(qint64 cpus, quint64 memoryMB, quint64 diskGB, VMOSType os = VMOSType::linux)
{
    HalvaneVMConfig config;
    config.os = os;
    config.cpuCount = cpus;
    config.memoryBytes = memoryMB * 1024 * 1024;
    config.diskSizeBytes = diskGB * 1024 * 1024 * 1024;
    config.macAddress = QStringLiteral("52:54:00:12:34:56");
    config.display = VMDisplayConfig{1920, 1080, 80};
    return config;
}

bool reconcilerWriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Truncate makes sure a shorter rewrite leaves no old tail. The function returns false if the
    // file cannot be opened or the write is short.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray reconcilerReadFile(const QString &path)
{
    QFile file(path);
    // A missing file reads as the literal "<missing>", so a comparison with expected content fails
    // instead of matching an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A bundle here is a folder holding config.json and an empty disk.img. A QVERIFY failure returns
// from this helper only, so callers go on and fail at their own checks.
void makeBundle(const QString &path, const HalvaneVMConfig &config = configFor(4, 4096, 64))
{
    QVERIFY(QDir().mkpath(path));
    config.write(path + QStringLiteral("/config.json"));
    QFile disk(path + QStringLiteral("/disk.img"));
    // Opening for writing creates the empty disk file, and the QFile destructor closes it.
    QVERIFY(disk.open(QIODevice::WriteOnly));
}

// A record as the library would hold it for a bundle made by makeBundle's default config.
VMRecord::Fields recordFields(const QString &name, const QString &vmPath)
{
    VMRecord::Fields fields;
    // Each call makes a new id, so two calls for one path give two distinct records, which is what
    // the duplicate tests need.
    fields.id = QUuid::createUuid();
    fields.name = name;
    fields.osType = VMOSType::linux;
    fields.backendModeRaw = QStringLiteral("native");
    fields.vmPath = vmPath;
    // 64 GiB, 4096 MB, 4 CPUs and 1920×1080 are the same as makeBundle's default config, so a
    // refresh finds no hardware difference with a default bundle.
    fields.diskSizeBytes = 64ll * 1024 * 1024 * 1024;
    fields.memoryMB = 4096;
    fields.cpuCount = 4;
    fields.displayResolution = DisplayResolution{1920, 1080};
    fields.createdAt = ReconcilerCreated;
    // Starts at ReconcilerEarlier rather than the clock's now, so any change a refresh makes shows
    // up as updatedAt moving to ReconcilerNow.
    fields.updatedAt = ReconcilerEarlier;
    return fields;
}

// A snapshot folder the rebuild registers: "meta.json" and a disk.
QUuid makeSnapshotFolder(const QString &bundle, const QString &name)
{
    const QUuid id = QUuid::createUuid();
    // The folder name is the id in upper case without braces. Tests that look up a snapshot folder
    // later build its path the same way.
    const QString folder = bundle + QStringLiteral("/Snapshots/") + id.toString(QUuid::WithoutBraces).toUpper();
    QDir().mkpath(folder);
    SnapshotMetadata meta;
    meta.id = id;
    meta.name = name;
    meta.createdAt = ReconcilerCreated;
    meta.guestOSType = VMOSType::linux;
    meta.configHash = QString(64, u'0');
    meta.logicalDiskSizeBytes = 1024;
    // Only meta.json and an empty disk.img are written. Tests that need a damaged or different
    // snapshot change these files afterwards.
    files::writeAtomically(folder + QStringLiteral("/meta.json"), writeJson(meta.toJson()));
    QFile disk(folder + QStringLiteral("/disk.img"));
    disk.open(QIODevice::WriteOnly);
    return id;
}

Task<void> waitUntilCancelled(Clock *clock)
{
    // The manual clock is only ever moved forward by minutes in these tests, so this sleep stays
    // pending. A watcher built on it therefore stays installed unless the reconciler removes it.
    co_await clock->sleep(std::chrono::hours(24));
}

// Owns every collaborator a VMInventoryReconciler needs, all rooted in one temporary folder that
// is removed when the Library is destroyed.
class Library
{
public:
    // The initialiser list relies on declaration order: storage and defaults read root, settings
    // reads defaults, store reads container, and recorder reads engine and clock. Moving a field
    // above something it uses would leave it reading an object not yet built. When watched is
    // true, the folder watch starts before any refresh.
    explicit Library(bool watched = false)
        : storage(root.path() + QStringLiteral("/VMs")),
          defaults(root.path() + QStringLiteral("/defaults.json")),
          settings(defaults),
          container(ModelContainer::open(root.path() + QStringLiteral("/Halvane.store"))),
          store(&container->mainContext()),
          clock(ReconcilerNow),
          recorder(&engine, Logger(QStringLiteral("VMService")), clock)
    {
        QDir().mkpath(storage);
        settings.setStoragePath(storage);
        store.setPublisher(&publisher);
        // The scan callback records the path under scanMutex, because scans can run off the test
        // thread. It then runs scanHook, which lets a test block a scan before it reads anything,
        // and only then does the real bundle scan. The resources lambda reads the member on each
        // call, so a test can set resources after construction.
        reconciler = std::make_unique<VMInventoryReconciler>(
            engine, store, recorder, settings, sessions,
            [this](const QString &path) {
                {
                    QMutexLocker lock(&scanMutex);
                    scannedPaths.append(path);
                }
                if (scanHook)
                    scanHook(path);
                return VMBundle::scanBundles(path);
            },
            [this] { return resources; }, Logger(QStringLiteral("VMService")), clock, &gate, &registry);
        // Only the watch tests ask for this. Other tests always get a full scan of every folder on
        // each refresh.
        if (watched)
            reconciler->watchStorageFolders();
    }

    qsizetype scans()
    {
        // Locked for the same reason as the append in the scan callback: a scan may still be
        // adding to the list from another thread.
        QMutexLocker lock(&scanMutex);
        return scannedPaths.size();
    }

    ModelContext &context() { return container->mainContext(); }

    // The record is saved straight away, so it is already in the store when a refresh reads it.
    // The returned pointer lets a test watch the same object the reconciler changes.
    std::shared_ptr<VMRecord> addRecord(const VMRecord::Fields &fields)
    {
        auto record = std::make_shared<VMRecord>(fields);
        context().insert(record);
        context().save();
        return record;
    }

    void setPreviousRoots(const QStringList &paths)
    {
        // Each path becomes a key of the bookmark map that SettingsService reads as an earlier
        // storage root. The reconciler then counts that path among the folders to scan.
        UserDefaultsValue::Map map;
        for (const QString &path : paths)
            map.emplace(path, QByteArray("bookmark"));
        defaults.setValue(SettingsService::PreviousStorageRootBookmarksKey, map);
    }

    void refresh()
    {
        // Runs the refresh to completion on the test thread. An exception from a failed refresh
        // propagates to the test.
        test::runTask(reconciler->refreshVMList());
    }

    std::shared_ptr<VMRecord> recordAt(const QString &path) const
    {
        std::shared_ptr<VMRecord> found;
        // Compares paths as exact strings, so a record still holding "X/" or a relative spelling
        // is not found under the clean path. When several records match, the last one listed wins;
        // with no match the result is null.
        for (const auto &record : container->mainContext().vmRecords()) {
            if (record->vmPath() == path)
                found = record;
        }
        return found;
    }

    // From now on (or no longer) saving records fails in the database.
    void failSaves(bool fail) { test::failLibrarySaves(container->storePath(), fail); }

    // Declared first so it is built before, and removed after, everything that uses paths inside
    // it.
    QTemporaryDir root;
    QString storage;
    UserDefaults defaults;
    SettingsService settings;
    std::unique_ptr<ModelContainer> container;
    test::RecordListPublisher publisher;
    VMRecordStore store;
    InventoryReconcilerStatusEngine engine;
    ManualClock clock;
    VMStatusRecorder recorder;
    VMRunSessionTable sessions;
    VMOperationGate gate;
    LongOperationRegistry registry;
    QMutex scanMutex;
    QStringList scannedPaths;
    // Empty unless a test sets it. It runs inside the scan callback, on whatever thread the scan
    // uses.
    std::function<void(const QString &)> scanHook;
    // nullopt means no QEMU components are available, which is the "no QEMU components" row of
    // copiedChainNeedsTheImageTool.
    std::optional<QEMURuntimeResources> resources;
    // Declared last, so it is destroyed first, before the store, engine, clock and sessions it was
    // given references to.
    std::unique_ptr<VMInventoryReconciler> reconciler;
};

} // namespace

// QtTest runs these slots in declaration order. Each *_data slot fills the rows for the slot of
// the same name that follows it.
class TestInventoryReconciler : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refreshesRunOneAfterAnotherEvenAfterAFailure();
    void pathListCoversRootsAndRecordParents();
    void unreadableRootsAreCountedAndSkipped();
    void newBundleBecomesARecord();
    void bundlesMatchWhereThePathLeads_data();
    void bundlesMatchWhereThePathLeads();
    void duplicatesUnderTwoSpellingsAreMerged();
    void configurationWinsOnlyForHardware();
    void updatedAtMovesOnlyOnAChange_data();
    void updatedAtMovesOnlyOnAChange();
    void duplicateRanking_data();
    void duplicateRanking();
    void droppedDuplicateHandsOverSnapshotsAndBookmarks();
    void unreachableRecordsOnlyFollowTheEngine_data();
    void unreachableRecordsOnlyFollowTheEngine();
    void sweepWaitsForLongOperationsAndStaysInStorageRoots();
    void refreshFinishesWhatAnEarlierRunLeft();
    void snapshotRecordsAreRebuiltOncePerPath();
    void rebuildSkipsBusyAndRunningVMs();
    void copiedChainNeedsTheImageTool_data();
    void copiedChainNeedsTheImageTool();
    void refreshVMStateSavesOnlyChanges();
    void refreshWithNothingNewStaysSilent();
    void configurationChangesAreSeenThroughTheScanCache_data();
    void configurationChangesAreSeenThroughTheScanCache();
    void savedStateIsSeenThroughTheScanCache();
    void savedStateSeenByTheLatestRefresh();
    void stateWithoutFingerprintIsDiscardedAtLaunch_data();
    void stateWithoutFingerprintIsDiscardedAtLaunch();
    void watchedFolderIsScannedAgainOnlyAfterAChange_data();
    void watchedFolderIsScannedAgainOnlyAfterAChange();
    void lostEventsMeanAScanOfEveryFolder();
};

// Refreshes never overlap; the callers that arrive while one runs share the one refresh that
// follows it, and a caller arriving once that one has begun gets a refresh of its own.
void TestInventoryReconciler::refreshesRunOneAfterAnotherEvenAfterAFailure()
{
    Library library;
    makeBundle(library.storage + QStringLiteral("/Alpha"));
    // One semaphore per scan. Each is acquired once by the scan it guards, so a scan stays blocked
    // until the test releases it.
    QSemaphore scans[3];
    // A failure below must not leave a scan waiting on the pool for ever.
    const auto releaseScans = qScopeGuard([&scans] {
        for (QSemaphore &scan : scans)
            scan.release(100);
    });
    std::atomic<int> calls = 0;
    library.scanHook = [&](const QString &) {
        const int call = ++calls; // scans never overlap, so this is not raced
        // Call n waits on scans[min(n, 3) - 1]. Call 1 waits on scans[0] and call 2 on scans[1],
        // while calls 3, 4 and later would all wait on scans[2].
        scans[std::min(call, 3) - 1].acquire();
    };
    // Alpha is new, so the first refresh has to save a record and fails here. This shows that a
    // failure still lets the queued refresh run.
    library.failSaves(true);

    Task<void> first = library.reconciler->refreshVMList();
    Task<void> second = library.reconciler->refreshVMList();
    // Asked for while the first refresh is still pending, like second, so the two are expected to
    // share one refresh.
    Task<void> joining = library.reconciler->refreshVMList();
    QVERIFY(QTest::qWaitFor([&] { return calls == 1; }, 5000));
    // Gives a wrongly overlapping second refresh time to start its scan before the count is
    // checked.
    QTest::qWait(50);
    QCOMPARE(calls, 1); // the second refresh has not begun while the first is scanning

    scans[0].release();
    QVERIFY(QTest::qWaitFor([&] { return first.isDone(); }, 5000));
    // The failure belongs to the first caller only. The queued callers are still waiting.
    QVERIFY_THROWS_EXCEPTION(std::exception, first.result()); // its save failed
    QCOMPARE(second.isDone(), false);
    QCOMPARE(joining.isDone(), false);

    // Cleared before the second scan is released, so the second refresh's save succeeds.
    library.failSaves(false);
    QVERIFY(QTest::qWaitFor([&] { return calls == 2; }, 5000));
    // The second refresh has begun and may already have looked where this caller's change would
    // be, so this caller gets a third refresh, after the second.
    Task<void> late = library.reconciler->refreshVMList();
    scans[1].release();
    // Runs second to the end, so its save has been tried with saves allowed again.
    test::runTask(second); // a complete refresh of its own succeeds
    test::runTask(joining); // the same refresh
    QVERIFY(QTest::qWaitFor([&] { return calls == 3; }, 5000));
    QCOMPARE(late.isDone(), false);
    scans[2].release();
    test::runTask(late);
    // Exactly three scans: joining got no scan of its own, while late did.
    QCOMPARE(calls, 3);
    // One record shows that the failed first save did not leave a second Alpha record behind.
    QCOMPARE(library.context().vmRecords().size(), 1);
    // Nothing the failed save left unsaved is still pending in the context.
    QVERIFY(!library.context().hasChanges());
}

void TestInventoryReconciler::pathListCoversRootsAndRecordParents()
{
    Library library;
    const QString elsewhere = library.root.path() + QStringLiteral("/Elsewhere");
    const QString older = library.root.path() + QStringLiteral("/Older");
    // The storage folder is also listed as an earlier root. The expected list still holds it only
    // once.
    library.setPreviousRoots({older, library.storage});
    QList<std::shared_ptr<VMRecord>> records{
        std::make_shared<VMRecord>(recordFields(QStringLiteral("a"), library.storage + QStringLiteral("/A"))),
        std::make_shared<VMRecord>(recordFields(QStringLiteral("b"), elsewhere + QStringLiteral("/B"))),
        std::make_shared<VMRecord>(recordFields(QStringLiteral("c"), elsewhere + QStringLiteral("/C"))),
        std::make_shared<VMRecord>(recordFields(QStringLiteral("d"), elsewhere + QStringLiteral("/D/"))),
    };
    // "/D/" names the folder D, whose parent is the same as its siblings'.
    QStringList expected{library.storage, older, elsewhere};
    std::sort(expected.begin(), expected.end());
    // The records are only in this list, not in the store. The path list is built from the list
    // passed in.
    QCOMPARE(library.reconciler->storagePathsToRefresh(records), expected);

    // A record whose bundle sits outside every root is found in its own folder, once.
    makeBundle(elsewhere + QStringLiteral("/B"));
    // Only B is stored and only B's bundle exists, so A, C and D play no part in the refresh.
    const auto b = library.addRecord(records[1]->fields());
    library.refresh();
    // B is matched to its bundle during the scan of Elsewhere. No second record is made for it.
    QCOMPARE(library.context().vmRecords().size(), 1);
    QCOMPARE(b->status(), VMStatus::stopped);
    // The storage folder was given both as the current root and as an earlier root, and is still
    // scanned only once.
    QCOMPARE(library.scannedPaths.count(library.storage), 1);
    QVERIFY(library.scannedPaths.contains(elsewhere));
}

void TestInventoryReconciler::unreadableRootsAreCountedAndSkipped()
{
    Library library;
    makeBundle(library.storage + QStringLiteral("/Alpha"));
    // This folder is never created, so reading it fails.
    library.setPreviousRoots({library.root.path() + QStringLiteral("/Gone")});
    LogCapture logs;
    library.refresh();
    QCOMPARE(library.context().vmRecords().size(), 1);
    const QStringList lines = logs.messages(QStringLiteral("VMService"));
    // Two paths: the storage folder and Gone. Alpha gives 1 VM, and Gone counts as the 1
    // unreadable path.
    QVERIFY(lines.contains(QStringLiteral("Refreshed VM list across 2 storage path(s): 1 VM(s), 0 unreachable, "
                                          "1 unreadable path(s)")));
    bool skipped = false;
    for (const QString &line : lines)
        skipped |= line.startsWith(QStringLiteral("Skipping unreadable storage path ") + library.root.path()
                                   + QStringLiteral("/Gone: "));
    QVERIFY2(skipped, qPrintable(lines.join(u'\n')));
}

void TestInventoryReconciler::newBundleBecomesARecord()
{
    Library library;
    const QString path = library.storage + QStringLiteral("/Sandbox Copy");
    HalvaneVMConfig config = configFor(6, 3000, 80, VMOSType::windows);
    // 3000 MB plus 12,345 bytes. The extra does not make up another megabyte, so the record's
    // memoryMB is expected to be 3000.
    config.memoryBytes += 12345; // not a whole number of megabytes
    makeBundle(path, config);
    // The VM's ephemeral details are read from this file beside the configuration, and expiresAt
    // ends up in the record.
    files::writeAtomically(path + QStringLiteral("/ephemeral.json"),
                           R"({"createdAt":"2026-02-01T10:00:00Z","expiresAt":"2026-02-02T10:00:00Z"})");
    library.refresh();

    const auto record = library.recordAt(path);
    QVERIFY(record);
    QCOMPARE(record->name(), QStringLiteral("Sandbox Copy"));
    QCOMPARE(record->osType(), VMOSType::windows);
    QCOMPARE(record->backendModeRaw(), QStringLiteral("native"));
    QCOMPARE(record->cpuCount(), 6);
    QCOMPARE(record->memoryMB(), 3000);
    QCOMPARE(record->diskSizeBytes(), 80ll * 1024 * 1024 * 1024);
    QCOMPARE(record->displayResolution(), std::optional(DisplayResolution{1920, 1080}));
    QCOMPARE(record->status(), VMStatus::stopped);
    // A newly found bundle gets the clock's time for both createdAt and updatedAt, not the
    // creation time written in ephemeral.json.
    QCOMPARE(record->createdAt(), ReconcilerNow);
    QCOMPARE(record->updatedAt(), ReconcilerNow);
    QVERIFY(record->ephemeral());
    QCOMPARE(record->ephemeral()->expiresAt, QDateTime(QDate(2026, 2, 2), QTime(10, 0), Qt::UTC));
    QVERIFY(record->sharedFolders().isEmpty());
    QVERIFY(!record->bookmarksByPath());

    // Found again: the same identity, no second record.
    const QUuid id = record->id();
    // A second refresh must match the bundle to the existing record by its path, not make a second
    // record.
    library.refresh();
    QCOMPARE(library.context().vmRecords().size(), 1);
    QCOMPARE(library.recordAt(path)->id(), id);
}

void TestInventoryReconciler::bundlesMatchWhereThePathLeads_data()
{
    QTest::addColumn<QString>("recorded"); // "<s>" is the storage folder, "<h>" the home folder
    QTest::addColumn<QString>("repairedTo");  // what the record holds afterwards; empty: no match
    // Each row gives a spelling of the record's path. After a match, the record holds the absolute
    // path with "." and ".." resolved and with no trailing slash or doubled slash, but with links
    // kept as written.
    QTest::newRow("same path") << "<s>/Debian" << "<s>/Debian";
    QTest::newRow("trailing slash") << "<s>/Debian/" << "<s>/Debian";
    QTest::newRow("doubled and dot segments") << "<s>//./Debian" << "<s>/Debian";
    QTest::newRow("a dot-dot segment") << "<s>/../VMs/Debian" << "<s>/Debian";
    QTest::newRow("ending in a dot segment") << "<s>/Debian/." << "<s>/Debian";
    // Resolved against HOME, which the test points at the temporary root. VMs/Debian therefore
    // becomes <root>/VMs/Debian, which is the storage folder's Debian.
    QTest::newRow("relative to the home folder") << "VMs/Debian" << "<h>/VMs/Debian";
    // Link points at the storage folder. The path leads to the bundle and is kept through the link
    // rather than resolved to the storage folder.
    QTest::newRow("through a link to the storage folder") << "<h>/Link/Debian" << "<h>/Link/Debian";
    QTest::newRow("the bundle folder a link") << "<h>/Alias" << "<h>/Alias";
    // On this case-sensitive file system "debian" leads nowhere. The record is kept as written,
    // and the bundle gets a second record.
    QTest::newRow("other letter case") << "<s>/debian" << "";
}

// A record matches its bundle by where its path leads, however it is spelled, and holds the
// absolute path from then on; a record that leads elsewhere is kept as it is.
void TestInventoryReconciler::bundlesMatchWhereThePathLeads()
{
    QFETCH(QString, recorded);
    QFETCH(QString, repairedTo);
    Library library;
    const QString home = library.root.path();
    const QByteArray oldHome = qgetenv("HOME");
    // HOME is set to the temporary root so relative record paths resolve there. The guard puts the
    // old value back for the tests that follow.
    qputenv("HOME", QFile::encodeName(home));
    const auto restoreHome = qScopeGuard([&oldHome] { qputenv("HOME", oldHome); });
    // Link goes to the storage folder, and Alias, made below, goes to the bundle folder itself.
    QVERIFY(QFile::link(library.storage, home + QStringLiteral("/Link")));
    const QString path = library.storage + QStringLiteral("/Debian");
    makeBundle(path);
    QVERIFY(QFile::link(path, home + QStringLiteral("/Alias")));
    const auto expand = [&](QString text) {
        return text.replace(QStringLiteral("<s>"), library.storage).replace(QStringLiteral("<h>"), home);
    };
    const auto record = library.addRecord(recordFields(QStringLiteral("Debian"), expand(recorded)));
    library.refresh();

    const bool matches = !repairedTo.isEmpty();
    // With no match, the original record stays and a new record is made for the bundle, so there
    // are two records.
    QCOMPARE(library.context().vmRecords().size(), matches ? 1 : 2);
    // The original record survives whether or not its path matched.
    QVERIFY(library.context().vmRecord(record->id()));
    QCOMPARE(record->vmPath(), matches ? expand(repairedTo) : expand(recorded));
}

// One bundle recorded twice under two spellings (as two processes with different views of
// their folders recorded it) becomes one record with the absolute path.
void TestInventoryReconciler::duplicatesUnderTwoSpellingsAreMerged()
{
    Library library;
    const QString home = library.root.path();
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home));
    const auto restoreHome = qScopeGuard([&oldHome] { qputenv("HOME", oldHome); });
    const QString path = library.storage + QStringLiteral("/Twin");
    makeBundle(path);
    VMRecord::Fields absolute = recordFields(QStringLiteral("Twin"), path);
    absolute.lastLaunchedAt = ReconcilerEarlier; // set up more: this one stays
    const auto kept = library.addRecord(absolute);
    // The relative "VMs/Twin" resolves under HOME to the same bundle as path, so both records
    // point at one bundle.
    const auto dropped = library.addRecord(recordFields(QStringLiteral("Twin"), QStringLiteral("VMs/Twin")));

    library.refresh();
    QCOMPARE(library.context().vmRecords().size(), 1);
    QVERIFY(library.context().vmRecord(kept->id()));
    QVERIFY(dropped->isDetachedFromStore());
    QCOMPARE(kept->vmPath(), path);
    // A container opened afresh from the file shows that the merge and the repaired path were
    // saved, not only changed in memory.
    const auto reopened = ModelContainer::open(library.root.path() + QStringLiteral("/Halvane.store"));
    QCOMPARE(reopened->mainContext().vmRecords().size(), 1);
    QCOMPARE(reopened->mainContext().vmRecords().first()->vmPath(), path);
}

void TestInventoryReconciler::configurationWinsOnlyForHardware()
{
    Library library;
    const QString path = library.storage + QStringLiteral("/Work");
    HalvaneVMConfig config = configFor(8, 8192, 128);
    // Every hardware value here differs from recordFields (8 CPUs, 8192 MB, 128 GB, 2560×1600), so
    // a refresh must copy each one from the configuration.
    config.display = VMDisplayConfig{2560, 1600, 144};
    makeBundle(path, config);
    VMRecord::Fields fields = recordFields(QStringLiteral("My work VM"), path);
    fields.tags = {QStringLiteral("dev")};
    fields.notes = QStringLiteral("keep");
    fields.isFavorite = true;
    fields.sshUsername = QStringLiteral("user");
    fields.sharedFolders = {SharedFolder{QUuid::createUuid(), QStringLiteral("/home/user/src"),
                                         QStringLiteral("src"), false}};
    // Name, tags, notes, favourite, SSH user and shared folders exist only in the record. The
    // refresh must leave them as the user set them.
    const auto record = library.addRecord(fields);
    library.refresh();

    QCOMPARE(record->cpuCount(), 8);
    QCOMPARE(record->memoryMB(), 8192);
    QCOMPARE(record->diskSizeBytes(), 128ll * 1024 * 1024 * 1024);
    QCOMPARE(record->displayResolution(), std::optional(DisplayResolution{2560, 1600}));
    QCOMPARE(record->name(), QStringLiteral("My work VM"));
    QCOMPARE(record->tags(), QStringList{QStringLiteral("dev")});
    QCOMPARE(record->notes(), std::optional(QStringLiteral("keep")));
    QCOMPARE(record->isFavorite(), std::optional(true));
    QCOMPARE(record->sshUsername(), std::optional(QStringLiteral("user")));
    QCOMPARE(record->sharedFolders(), fields.sharedFolders);
    // Moves to the clock's time because the hardware changed.
    QCOMPARE(record->updatedAt(), ReconcilerNow);
}

void TestInventoryReconciler::updatedAtMovesOnlyOnAChange_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("moves");
    QTest::newRow("nothing") << QString() << false;
    // The record says Windows while the bundle says Linux. The refresh sets linux (checked below)
    // but does not count that as a change that moves updatedAt.
    QTest::newRow("only the guest type") << QStringLiteral("os") << false;
    // The backend mode goes back to "native" and does count as a change.
    QTest::newRow("backend mode bundled") << QStringLiteral("backend") << true;
    QTest::newRow("no resolution recorded") << QStringLiteral("resolution") << true;
    QTest::newRow("memory") << QStringLiteral("memory") << true;
    // Only the engine's answer differs. The record's stored status changes, and that moves
    // updatedAt.
    QTest::newRow("engine runs it") << QStringLiteral("status") << true;
}

void TestInventoryReconciler::updatedAtMovesOnlyOnAChange()
{
    QFETCH(QString, change);
    QFETCH(bool, moves);
    Library library;
    const QString path = library.storage + QStringLiteral("/Steady");
    makeBundle(path);
    VMRecord::Fields fields = recordFields(QStringLiteral("Steady"), path);
    if (change == QLatin1String("os"))
        fields.osType = VMOSType::windows;
    if (change == QLatin1String("backend"))
        fields.backendModeRaw = QStringLiteral("bundled");
    if (change == QLatin1String("resolution"))
        fields.displayResolution.reset();
    if (change == QLatin1String("memory"))
        fields.memoryMB = 2048;
    const auto record = library.addRecord(fields);
    if (change == QLatin1String("status"))
        library.engine.statuses.insert(record->id(), VMStatus::running);
    library.refresh();

    QCOMPARE(record->updatedAt(), moves ? ReconcilerNow : ReconcilerEarlier);
    // Checked in every row. Whatever the row changed, these two fields end up as the bundle gives
    // them.
    QCOMPARE(record->osType(), VMOSType::linux);
    QCOMPARE(record->backendModeRaw(), QStringLiteral("native"));
}

void TestInventoryReconciler::duplicateRanking_data()
{
    QTest::addColumn<QString>("difference");
    QTest::addColumn<bool>("secondWins");
    // The first record is the more recently updated one, so the store lists it first.
    QTest::newRow("second runs in the engine") << QStringLiteral("running") << true;
    QTest::newRow("second has shared folders") << QStringLiteral("sharedFolders") << true;
    QTest::newRow("second has an image source") << QStringLiteral("imageSource") << true;
    QTest::newRow("second is older") << QStringLiteral("older") << true;
    QTest::newRow("second is newer") << QStringLiteral("newer") << false;
    QTest::newRow("equal ranks") << QString() << false;
}

void TestInventoryReconciler::duplicateRanking()
{
    QFETCH(QString, difference);
    QFETCH(bool, secondWins);
    Library library;
    const QString path = library.storage + QStringLiteral("/Twin");
    makeBundle(path);
    VMRecord::Fields first = recordFields(QStringLiteral("first"), path);
    // One day later than the second's updatedAt, which is what puts the first record first in the
    // store's list.
    first.updatedAt = ReconcilerEarlier.addDays(1);
    VMRecord::Fields second = recordFields(QStringLiteral("second"), path);
    if (difference == QLatin1String("sharedFolders"))
        second.sharedFolders = {SharedFolder{QUuid::createUuid(), QStringLiteral("/srv"), QStringLiteral("srv"), true}};
    if (difference == QLatin1String("imageSource"))
        second.imageSource = QStringLiteral("debian-13");
    if (difference == QLatin1String("older"))
        second.createdAt = ReconcilerCreated.addDays(-1);
    if (difference == QLatin1String("newer"))
        second.createdAt = ReconcilerCreated.addDays(1);
    const auto a = library.addRecord(first);
    const auto b = library.addRecord(second);
    if (difference == QLatin1String("running"))
        library.engine.statuses.insert(b->id(), VMStatus::running);

    LogCapture logs;
    library.refresh();
    const auto kept = secondWins ? b : a;
    const auto dropped = secondWins ? a : b;
    QCOMPARE(library.context().vmRecords().size(), 1);
    QVERIFY(library.context().vmRecord(kept->id()));
    // The dropped record is detached from the store and missing from the published list, not only
    // from the context.
    QVERIFY(dropped->isDetachedFromStore());
    QVERIFY(!library.publisher.vms().contains(dropped));
    // Ids in the log line are upper case without braces.
    QVERIFY(logs.contains(QStringLiteral("Two records pointed at %1; keeping %2, dropping %3")
                              .arg(path, kept->id().toString(QUuid::WithoutBraces).toUpper(),
                                   dropped->id().toString(QUuid::WithoutBraces).toUpper())));
}

void TestInventoryReconciler::droppedDuplicateHandsOverSnapshotsAndBookmarks()
{
    Library library;
    const QString path = library.storage + QStringLiteral("/Twin");
    makeBundle(path);
    VMRecord::Fields keptFields = recordFields(QStringLiteral("kept"), path);
    keptFields.bookmarksByPath = QMap<QString, QByteArray>{{QStringLiteral("/a"), QByteArray("kept-a")}};
    VMRecord::Fields droppedFields = recordFields(QStringLiteral("dropped"), path);
    // Dropped is also updated less recently. Kept running in the engine decides the ranking either
    // way.
    droppedFields.updatedAt = ReconcilerEarlier.addDays(-1);
    // The two records share "/a". The kept record's bookmark for it must win, and dropped's "/b"
    // must be added.
    droppedFields.bookmarksByPath = QMap<QString, QByteArray>{{QStringLiteral("/a"), QByteArray("dropped-a")},
                                                              {QStringLiteral("/b"), QByteArray("dropped-b")}};
    const auto kept = library.addRecord(keptFields);
    const auto dropped = library.addRecord(droppedFields);
    library.engine.statuses.insert(kept->id(), VMStatus::running);
    auto snapshot = std::make_shared<VMSnapshot>(QUuid::createUuid(), dropped->id(), QStringLiteral("before"), false,
                                                 VMOSType::linux, QString(64, u'0'), 1024, std::nullopt, ReconcilerCreated,
                                                 VMSnapshotKind::manual, VMSnapshotStorage::clone, std::nullopt, false);
    library.context().insert(snapshot);
    library.context().save();
    // The dropped VM's status watch belongs to a record that is going away.
    const auto session = library.sessions.currentOrInstall(dropped->id());
    Clock *clock = &library.clock;
    session->startWatcher(VMRunSession::Role::engineStatus,
                          [clock](VMRunSession::Ticket) { return waitUntilCancelled(clock); });

    library.refresh();
    QCOMPARE(snapshot->vmID(), kept->id());
    QCOMPARE(kept->bookmarksByPath(), (std::optional(QMap<QString, QByteArray>{
                                          {QStringLiteral("/a"), QByteArray("kept-a")},
                                          {QStringLiteral("/b"), QByteArray("dropped-b")}})));
    QVERIFY(!session->hasWatcher(VMRunSession::Role::engineStatus));
    QVERIFY(dropped->isDetachedFromStore());
    // The hand-over is saved: a fresh store sees it.
    const auto reopened = ModelContainer::open(library.root.path() + QStringLiteral("/Halvane.store"));
    QCOMPARE(reopened->mainContext().vmRecords().size(), 1);
    // The snapshot is now listed under the kept id in a freshly opened store, so the move was
    // saved.
    QCOMPARE(reopened->mainContext().snapshots(kept->id()).size(), 1);
}

void TestInventoryReconciler::unreachableRecordsOnlyFollowTheEngine_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("engine"); // -1: the engine does not know the VM
    QTest::addColumn<int>("expected");
    // True only in the damaged-bundle row, where the folder exists but is not a bundle.
    QTest::addColumn<bool>("folderExists"); // a folder without config.json or disk
    // Each row is stored status, engine status, expected status. A running or paused record the
    // engine does not know becomes stopped; otherwise the engine's answer stands, and an unknown
    // stopped record stays stopped.
    QTest::newRow("running, engine forgot it") << int(VMStatus::running) << -1 << int(VMStatus::stopped) << false;
    QTest::newRow("running, engine still runs it") << int(VMStatus::running) << int(VMStatus::running)
                                                   << int(VMStatus::running) << false;
    QTest::newRow("stopped, unknown") << int(VMStatus::stopped) << -1 << int(VMStatus::stopped) << false;
    QTest::newRow("stopped, engine runs it") << int(VMStatus::stopped) << int(VMStatus::running)
                                             << int(VMStatus::running) << false;
    QTest::newRow("damaged bundle, paused, unknown") << int(VMStatus::paused) << -1 << int(VMStatus::stopped) << true;
}

void TestInventoryReconciler::unreachableRecordsOnlyFollowTheEngine()
{
    QFETCH(int, stored);
    QFETCH(int, engine);
    QFETCH(int, expected);
    QFETCH(bool, folderExists);
    Library library;
    // Outside the storage folder, under a folder that exists only when folderExists is true.
    const QString path = library.root.path() + QStringLiteral("/Unmounted/Volume VM");
    if (folderExists)
        QDir().mkpath(path);
    VMRecord::Fields fields = recordFields(QStringLiteral("Volume VM"), path);
    fields.status = VMStatus(stored);
    // The Linux installer would be completed by the recorder; an unreachable VM never is.
    fields.pendingInstallerImagePath = QStringLiteral("/isos/debian.iso");
    // A VM that is unreachable keeps its other fields as well. Only its status can change.
    fields.lastLaunchedAt = ReconcilerCreated;
    const auto record = library.addRecord(fields);
    if (engine >= 0)
        library.engine.statuses.insert(record->id(), VMStatus(engine));

    LogCapture logs;
    library.refresh();
    QCOMPARE(int(record->status()), expected);
    QVERIFY(library.context().vmRecord(record->id()));
    QCOMPARE(record->pendingInstallerImagePath(), fields.pendingInstallerImagePath);
    // For example, stored running with the engine not knowing the VM gives stopped: updatedAt
    // moves to ReconcilerNow and the transition is logged. Stored stopped and unknown gives no
    // change, no log line, and updatedAt stays at ReconcilerEarlier.
    const bool changes = stored != expected;
    QCOMPARE(record->updatedAt(), changes ? ReconcilerNow : ReconcilerEarlier);
    const QString line = QStringLiteral("VM Volume VM bundle unreachable at %1; status %2 -> %3")
                             .arg(path, rawValue(VMStatus(stored)), rawValue(VMStatus(expected)));
    QCOMPARE(logs.contains(line, QStringLiteral("VMService")), changes);
    // Two paths are scanned: the storage folder and Unmounted, the record's parent folder.
    // Unmounted counts as unreadable only when it does not exist.
    QVERIFY(logs.contains(QStringLiteral("Refreshed VM list across 2 storage path(s): 1 VM(s), 1 unreachable, "
                                         "%1 unreadable path(s)")
                              .arg(folderExists ? 0 : 1)));
    // Any status change the refresh made has been saved.
    QVERIFY(!library.context().hasChanges());
}

// The first refresh finishes what an earlier run left half done before it reads the bundles: a
// deletion that stopped after its files began to go loses its record too, a disk growth that
// stopped after the resize ends with the configuration (and so the record) at the new size, and
// a first snapshot that stopped with the disk moved aside gives it back (a new record would be
// made for it otherwise). What an operation of this run is doing is left alone.
void TestInventoryReconciler::refreshFinishesWhatAnEarlierRunLeft()
{
    Library library;
    const QString deleting = library.storage + QStringLiteral("/Deleting");
    makeBundle(deleting);
    auto vm = library.addRecord(recordFields(QStringLiteral("Deleting"), deleting));
    // Two snapshots of one VM, both registered below. Only Gone is named in the deletion journal.
    const QUuid gone = makeSnapshotFolder(deleting, QStringLiteral("Gone"));
    const QUuid kept = makeSnapshotFolder(deleting, QStringLiteral("Kept"));
    for (const QUuid &id : {gone, kept}) {
        VMSnapshot::Fields fields;
        fields.id = id;
        fields.vmID = vm->id();
        fields.name = id == gone ? QStringLiteral("Gone") : QStringLiteral("Kept");
        fields.createdAt = ReconcilerCreated;
        fields.guestOSTypeRaw = QStringLiteral("linux");
        library.context().insert(std::make_shared<VMSnapshot>(fields));
    }
    library.context().save();
    const QString goneFolder = deleting + QStringLiteral("/Snapshots/") + gone.toString(QUuid::WithoutBraces).toUpper();
    // Gone's folder is left without its metadata, as a deletion stopped partway would leave it.
    QVERIFY(QFile::remove(goneFolder + QStringLiteral("/meta.json")));
    BundleJournal deletion;
    deletion.operation = BundleJournal::Operation::deleteSnapshot;
    deletion.writer = QStringLiteral("an earlier run");
    deletion.snapshot = gone;
    deletion.write(deleting);

    const QString grown = library.storage + QStringLiteral("/Grown");
    makeBundle(grown);
    auto grownVM = library.addRecord(recordFields(QStringLiteral("Grown"), grown));
    BundleJournal growth;
    growth.operation = BundleJournal::Operation::grow;
    growth.writer = QStringLiteral("an earlier run");
    // 65 << 30 is 65 GiB = 69,793,218,560 bytes, one GiB more than the 64 GiB bundle.
    growth.size = 65ull << 30;
    growth.write(grown);

    // A first snapshot stopped right after the raw disk became its layer: no disk to list.
    const QString taking = library.storage + QStringLiteral("/Taking");
    makeBundle(taking);
    BundleJournal take;
    take.operation = BundleJournal::Operation::take;
    take.writer = QStringLiteral("an earlier run");
    take.snapshot = QUuid::createUuid();
    take.storage = VMSnapshotStorage::layered;
    take.write(taking);
    const QString frozen = taking + QStringLiteral("/Layers/") + take.snapshot.toString(QUuid::WithoutBraces).toUpper()
                           + QStringLiteral(".img");
    QVERIFY(QDir().mkpath(taking + QStringLiteral("/Layers")));
    // The bundle has a journal and a layer file but no disk.img and no record. Recovery must move
    // the layer back to disk.img before the scan, so that the bundle is found as it was.
    QVERIFY(QFile::rename(taking + QStringLiteral("/disk.img"), frozen));

    const QString busy = library.storage + QStringLiteral("/Busy");
    makeBundle(busy);
    library.addRecord(recordFields(QStringLiteral("Busy"), busy));
    // Begun by this run rather than written by an earlier one. The refresh must leave this journal
    // in place and the 64 GiB configuration as it is.
    BundleJournal running = BundleJournal::begin(BundleJournal::Operation::grow);
    running.size = 65ull << 30;
    running.write(busy);

    library.refresh();
    QVERIFY(!QFileInfo::exists(goneFolder));
    QVERIFY(!QFileInfo::exists(BundleJournal::path(deleting)));
    QVERIFY(!library.context().snapshot(gone));
    QVERIFY(library.context().snapshot(kept));
    QVERIFY(!QFileInfo::exists(BundleJournal::path(grown)));
    // The disk file itself has grown to 65 GiB, and so have the configuration and the record below
    // it.
    QCOMPARE(QFileInfo(grown + QStringLiteral("/disk.img")).size(), qint64(65) << 30);
    QCOMPARE(VMBundle(grown).readConfig().diskSizeBytes, quint64(65) << 30);
    QCOMPARE(grownVM->diskSizeBytes(), qint64(65) << 30);
    QVERIFY(QFileInfo::exists(taking + QStringLiteral("/disk.img")));
    // The Layers folder is gone as well, so nothing of the interrupted snapshot is left.
    QVERIFY(!QFileInfo::exists(taking + QStringLiteral("/Layers")));
    QVERIFY(library.recordAt(taking));
    QVERIFY(QFileInfo::exists(BundleJournal::path(busy)));
    QCOMPARE(VMBundle(busy).readConfig().diskSizeBytes, quint64(64) << 30);
}

void TestInventoryReconciler::sweepWaitsForLongOperationsAndStaysInStorageRoots()
{
    Library library;
    // A hidden staging folder inside the storage root. userStaging, with the same kind of name,
    // sits in an ordinary folder that only a record points at.
    const QString staging = library.storage + QStringLiteral("/.restoring-0a1b2c3d");
    const QString userFolder = library.root.path() + QStringLiteral("/Projects");
    const QString userStaging = userFolder + QStringLiteral("/.cloning-0a1b2c3d");
    QDir().mkpath(staging);
    QDir().mkpath(userStaging);
    // Left by an earlier run: work of this one is never swept.
    for (const QString &folder : {staging, userStaging}) {
        // Both access and modification times are set to a fixed past time, so the folders look
        // like they were left by an earlier run.
        const timespec past[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(folder).constData(), past, 0), 0);
    }
    makeBundle(userFolder + QStringLiteral("/Outside"));
    library.addRecord(recordFields(QStringLiteral("Outside"), userFolder + QStringLiteral("/Outside")));

    // While any long operation is registered, the refresh does not sweep, and it does not mark the
    // storage root as swept.
    const QUuid operation = library.registry.begin(QStringLiteral("Restoring backup"));
    library.refresh();
    QVERIFY(QFileInfo::exists(staging));
    QVERIFY(!VMInventoryReconciler::sweptStoragePaths().contains(library.storage));

    library.registry.end(operation);
    LogCapture logs;
    library.refresh();
    // The sweep runs once the operation has ended, and logs the folder name alone.
    QVERIFY(!QFileInfo::exists(staging));
    QVERIFY(logs.contains(QStringLiteral("Removed interrupted work from a previous session: .restoring-0a1b2c3d")));
    // A record's own folder is any folder of the user's: nothing there is swept.
    QVERIFY(QFileInfo::exists(userStaging));
    // The static set of swept paths never gains the record's folder, so that folder can never be
    // swept.
    QVERIFY(!VMInventoryReconciler::sweptStoragePaths().contains(userFolder));

    // Swept once per run: a new leftover waits for the next application start.
    QDir().mkpath(staging);
    library.refresh();
    QVERIFY(QFileInfo::exists(staging));
}

void TestInventoryReconciler::snapshotRecordsAreRebuiltOncePerPath()
{
    Library library;
    const QString path = library.storage + QStringLiteral("/Copied");
    makeBundle(path);
    // The snapshot folder exists before any record, so the first refresh both makes the VM record
    // and registers the snapshot for it.
    const QUuid snapshotID = makeSnapshotFolder(path, QStringLiteral("clean install"));
    library.refresh();

    const auto record = library.recordAt(path);
    QVERIFY(record);
    const auto registered = library.context().snapshots(record->id());
    QCOMPARE(registered.size(), 1);
    QCOMPARE(registered.first()->id(), snapshotID);
    QCOMPARE(registered.first()->name(), QStringLiteral("clean install"));

    // An existing record's path is examined once per run.
    library.context().remove(registered.first());
    library.context().save();
    library.refresh();
    // Still none, because the path is already in the process-wide checked set.
    QCOMPARE(library.context().snapshots(record->id()).size(), 0);
}

void TestInventoryReconciler::rebuildSkipsBusyAndRunningVMs()
{
    Library library;
    const QString path = library.storage + QStringLiteral("/Busy");
    makeBundle(path);
    const auto record = library.addRecord(recordFields(QStringLiteral("Busy"), path));
    makeSnapshotFolder(path, QStringLiteral("one"));

    // Holding the operation gate for the VM makes the refresh skip the rebuild and leave the path
    // unmarked, so it is tried again later.
    library.gate.begin(record->id(), record->name());
    library.refresh();
    QCOMPARE(library.context().snapshots(record->id()).size(), 0);
    QVERIFY(!VMInventoryReconciler::snapshotRebuildCheckedPaths().contains(path));
    library.gate.release(record->id());

    // A running VM is skipped in the same way, and its path is not marked either.
    library.engine.statuses.insert(record->id(), VMStatus::running);
    library.refresh();
    QCOMPARE(library.context().snapshots(record->id()).size(), 0);
    QVERIFY(!VMInventoryReconciler::snapshotRebuildCheckedPaths().contains(path));

    library.engine.statuses.insert(record->id(), VMStatus::stopped);
    library.refresh();
    // Stopped and not busy: the snapshot is registered and the path is marked, so it is not
    // examined again.
    QCOMPARE(library.context().snapshots(record->id()).size(), 1);
    QVERIFY(VMInventoryReconciler::snapshotRebuildCheckedPaths().contains(path));
}

void TestInventoryReconciler::copiedChainNeedsTheImageTool_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<bool>("registered");
    QTest::newRow("no QEMU components") << QString() << false;
    QTest::newRow("image tool missing") << QStringLiteral("/nonexistent/qemu-img") << false;
    // The located qemu-img, or the fixed fallback path when none is found. This is the only row
    // expected to register the snapshot.
    QTest::newRow("Debian's qemu-img") << QEMUImageTool::locate().value_or(QEMUImageTool::DebianImageTool) << true;
}

void TestInventoryReconciler::copiedChainNeedsTheImageTool()
{
    QFETCH(QString, tool);
    QFETCH(bool, registered);
    Library library;
    // Without a tool, resources stays nullopt. With a tool, the image tool path may point nowhere,
    // as in the "image tool missing" row.
    if (!tool.isEmpty()) {
        QEMURuntimeResources located;
        located.executable = QStringLiteral("/usr/bin/qemu-system-aarch64");
        located.imageTool = tool;
        library.resources = located;
    }
    // A Windows bundle copied from a VM that still exists: its one snapshot is that VM's.
    const QString path = library.storage + QStringLiteral("/Windows Copy");
    makeBundle(path, configFor(4, 4096, 1, VMOSType::windows));
    // The raw disk goes away. The bundle's disk becomes a qcow2 file backed by the snapshot's
    // qcow2 layer.
    QFile::remove(path + QStringLiteral("/disk.img"));
    const QUuid id = makeSnapshotFolder(path, QStringLiteral("before drivers"));
    const QString folder = path + QStringLiteral("/Snapshots/") + id.toString(QUuid::WithoutBraces).toUpper();
    QFile::remove(folder + QStringLiteral("/disk.img"));
    // The metadata is rewritten to say the snapshot is stored as a chain and belongs to a Windows
    // guest.
    SnapshotMetadata meta = SnapshotMetadata::decode(files::read(folder + QStringLiteral("/meta.json")));
    meta.storage = QStringLiteral("chain");
    meta.guestOSType = VMOSType::windows;
    files::writeAtomically(folder + QStringLiteral("/meta.json"), writeJson(meta.toJson()));
    const QString qemuImg = QEMUImageTool::locate().value_or(QEMUImageTool::DebianImageTool);
    // The first command makes the snapshot's 64M qcow2 layer. The second makes the bundle's
    // disk.qcow2 with that layer as its backing file, given by a path relative to the bundle. The
    // working directory is set to the bundle so that relative path resolves when the file is
    // created.
    for (const QStringList &arguments :
         {QStringList{QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("qcow2"),
                      folder + QStringLiteral("/disk.qcow2"), QStringLiteral("64M")},
          QStringList{QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("qcow2"),
                      QStringLiteral("-b"), QStringLiteral("Snapshots/") + QFileInfo(folder).fileName()
                          + QStringLiteral("/disk.qcow2"),
                      QStringLiteral("-F"), QStringLiteral("qcow2"), path + QStringLiteral("/disk.qcow2")}}) {
        QProcess process;
        process.setWorkingDirectory(path);
        process.start(qemuImg, arguments);
        QVERIFY(process.waitForFinished(30000) && process.exitCode() == 0);
    }
    // The source VM's own bundle folder is never created. It matters only as the owner of the
    // snapshot id the copy also holds.
    const auto source = library.addRecord(recordFields(QStringLiteral("Windows"), library.root.path() + QStringLiteral("/Original")));
    library.context().insert(std::make_shared<VMSnapshot>(id, source->id(), QStringLiteral("before drivers"), false,
                                                          VMOSType::windows, QString(64, u'0'), 1024, std::nullopt,
                                                          ReconcilerCreated, VMSnapshotKind::manual, VMSnapshotStorage::chain,
                                                          std::nullopt, false));
    library.context().save();

    library.refresh();
    const auto copy = library.recordAt(path);
    QVERIFY(copy);
    // With a usable tool the copy gets one snapshot of its own and the folder under the old id no
    // longer exists. Without a tool nothing is registered for the copy and the folder stays as it
    // was.
    QCOMPARE(library.context().snapshots(copy->id()).size(), registered ? 1 : 0);
    QCOMPARE(QFileInfo::exists(folder), !registered);
    // The source's registration stays as it was in every row.
    QCOMPARE(library.context().snapshots(source->id()).size(), 1);
}

void TestInventoryReconciler::refreshVMStateSavesOnlyChanges()
{
    Library library;
    // The bundle folder is never created, so the record is unreachable and its running status has
    // to become stopped.
    VMRecord::Fields fields = recordFields(QStringLiteral("Gone"), library.storage + QStringLiteral("/Gone"));
    fields.status = VMStatus::running;
    const auto record = library.addRecord(fields);
    // Syncs before the publication count is read, so only what refreshVMState publishes is
    // counted.
    library.store.sync();
    const int publications = library.publisher.publications;

    test::runTask(library.reconciler->refreshVMState(record));
    QCOMPARE(record->status(), VMStatus::stopped);
    QCOMPARE(record->updatedAt(), ReconcilerNow);
    QVERIFY(!library.context().hasChanges());
    // The change is saved and the list is published exactly once.
    QCOMPARE(library.publisher.publications, publications + 1);

    // Five minutes later, with nothing left to change, updatedAt stays at ReconcilerNow rather
    // than becoming now plus five minutes, and nothing more is published.
    library.clock.advance(std::chrono::minutes(5));
    test::runTask(library.reconciler->refreshVMState(record));
    QCOMPARE(record->updatedAt(), ReconcilerNow);
    QCOMPARE(library.publisher.publications, publications + 1);
}

void TestInventoryReconciler::refreshWithNothingNewStaysSilent()
{
    Library library;
    const QString alphaPath = library.storage + QStringLiteral("/Alpha");
    const QString betaPath = library.storage + QStringLiteral("/Beta");
    makeBundle(alphaPath);
    makeBundle(betaPath);
    library.refresh();
    const auto alpha = library.recordAt(alphaPath);
    const auto beta = library.recordAt(betaPath);
    QVERIFY(alpha && beta);
    const int publications = library.publisher.publications;
    QSignalSpy alphaChanges(alpha.get(), &VMRecord::changed);
    QSignalSpy betaChanges(beta.get(), &VMRecord::changed);
    QSignalSpy contents(&library.context(), &ModelContext::contentsChanged);

    // Nothing changed: no record is written, nothing is published, and no save is tried (the
    // store refuses every write, so one would fail the refresh).
    library.failSaves(true);
    library.clock.advance(std::chrono::minutes(5));
    library.refresh();
    // A second idle refresh shows the first did not leave work behind that only a later refresh
    // would save.
    library.refresh();
    QCOMPARE(library.publisher.publications, publications);
    QCOMPARE(alphaChanges.count(), 0);
    QCOMPARE(betaChanges.count(), 0);
    QCOMPARE(contents.count(), 0);
    QVERIFY(!library.context().hasChanges());
    library.failSaves(false);

    // One bundle's hardware changes: that record alone changes, and the list is published once.
    makeBundle(betaPath, configFor(8, 4096, 64));
    library.refresh();
    QCOMPARE(beta->cpuCount(), 8);
    // The clock was moved by 5 minutes above, so the change is stamped ReconcilerNow plus 300
    // seconds.
    QCOMPARE(beta->updatedAt(), ReconcilerNow.addSecs(300));
    QCOMPARE(alphaChanges.count(), 0);
    QVERIFY(betaChanges.count() > 0);
    QCOMPARE(library.publisher.publications, publications + 1);
    QVERIFY(!library.context().hasChanges());
}

void TestInventoryReconciler::configurationChangesAreSeenThroughTheScanCache_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("replaced by a rename") << QStringLiteral("replace");
    QTest::newRow("replaced by a rename, same size, old times put back") << QStringLiteral("replace, old times");
    QTest::newRow("edited in place, same size, old time put back") << QStringLiteral("in place");
    QTest::newRow("removed") << QStringLiteral("remove");
    QTest::newRow("made unreadable garbage") << QStringLiteral("garbage");
}

void TestInventoryReconciler::configurationChangesAreSeenThroughTheScanCache()
{
    // The cache trusts only file times older than two seconds; an hour ahead, every file here is.
    QFETCH(QString, change);
    QTemporaryDir root;
    const QString path = root.path() + QStringLiteral("/Cached");
    makeBundle(path, configFor(4, 4096, 64));
    const QString configPath = path + QStringLiteral("/config.json");
    // The cache's clock runs 3600 seconds ahead of real time, given in nanoseconds.
    BundleScanCache cache([] {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return (qint64(now.tv_sec) + 3600) * 1'000'000'000 + now.tv_nsec;
    });
    // As the refresh does: each visit right after a scan of the folder, which hands over what
    // it saw of the bundle folder; and as the record-path scan does, by path alone.
    const auto visitBoth = [&] {
        const QList<VMBundle> scanned = VMBundle::scanBundles(root.path());
        // The first visit takes the bundles the scan returned, and the second takes one bundle
        // named only by path, as the record-path scan does. Each returns one optional
        // configuration per bundle, empty where it cannot be read.
        const QList<std::optional<HalvaneVMConfig>> configs = cache.visit(scanned, std::nullopt);
        const QList<std::optional<HalvaneVMConfig>> byPath = cache.visit({VMBundle(path)}, std::nullopt);
        return std::pair(configs, byPath);
    };
    // Two visits before the change, so the cache has already seen the bundle at least once when
    // the changed file is looked at.
    for (int visit = 0; visit < 2; ++visit) {
        const auto [configs, byPath] = visitBoth();
        QCOMPARE(configs.size(), 1);
        QVERIFY(configs[0] && byPath[0]);
        QCOMPARE(configs[0]->cpuCount, 4);
        QCOMPARE(byPath[0]->cpuCount, 4);
    }

    struct stat before {};
    QCOMPARE(::stat(QFile::encodeName(configPath).constData(), &before), 0);
    if (change == QLatin1String("replace")) {
        configFor(6, 4096, 64).write(configPath);
    } else if (change == QLatin1String("replace, old times")) {
        QByteArray text = files::read(configPath);
        // The first '4' after "cpuCount" becomes '6': one character for one, so the size stays the
        // same.
        const qsizetype at = text.indexOf("\"cpuCount\"");
        QVERIFY(at >= 0);
        text[text.indexOf('4', at)] = '6';
        const QString other = path + QStringLiteral("/config.json.new");
        QVERIFY(reconcilerWriteFile(other, text));
        // The new file gets the old file's access and modification times before the rename puts it
        // in place.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(other).constData(), times, 0), 0);
        QCOMPARE(::rename(QFile::encodeName(other).constData(), QFile::encodeName(configPath).constData()), 0);
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(configPath).constData(), &after), 0);
        QCOMPARE(after.st_size, before.st_size);
        // Size and modification time match before and after, so these alone cannot tell the cache
        // that the file changed.
        QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    } else if (change == QLatin1String("in place")) {
        QFile file(configPath);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray text = file.readAll();
        const qsizetype at = text.indexOf("\"cpuCount\"");
        QVERIFY(at >= 0);
        const qsizetype digit = text.indexOf('4', at);
        QVERIFY(digit > at);
        text[digit] = '6';
        QVERIFY(file.seek(0));
        QCOMPARE(file.write(text), text.size());
        file.close();
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        // Written through the same file, and then the old times are put back, so the name, size
        // and modification time all stay as they were.
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(configPath).constData(), times, 0), 0);
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(configPath));
    } else {
        QFile file(configPath);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Cut-off JSON: the folder still holds config.json, so it is still a bundle, but its
        // configuration cannot be read.
        file.write("{\"cpuCount\":");
    }

    const auto [configs, byPath] = visitBoth();
    if (change == QLatin1String("remove")) {
        // Without config.json the scan no longer lists the folder. The path-only visit still
        // returns one entry, and it is empty.
        QVERIFY(configs.isEmpty()); // no longer a bundle
        QVERIFY(!byPath[0]);
    } else if (change == QLatin1String("garbage")) {
        QCOMPARE(configs.size(), 1);
        QVERIFY(!configs[0] && !byPath[0]);
    } else {
        QCOMPARE(configs.size(), 1);
        QVERIFY(configs[0] && byPath[0]);
        QCOMPARE(configs[0]->cpuCount, 6);
        QCOMPARE(byPath[0]->cpuCount, 6);
    }
}

void TestInventoryReconciler::savedStateIsSeenThroughTheScanCache()
{
    // Every identity counts as settled here, so the cache keeps what it learnt as long as the
    // bundle folder keeps its identity. The folder's modification time is set to a fixed past
    // moment after each change, so the next change always gives it a new identity even within
    // one tick of the file system's clock.
    QTemporaryDir root;
    const QString path = root.path() + QStringLiteral("/Saved");
    makeBundle(path);
    const QString state = path + QStringLiteral("/state.vzvmsave");
    BundleScanCache cache([] {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return (qint64(now.tv_sec) + 3600) * 1'000'000'000 + now.tv_nsec;
    });
    int stamp = 0;
    const auto pinFolderTime = [&] {
        // Each call sets both times to a new whole second one past the last one. Two changes made
        // within one file-system clock tick therefore still give the folder different times.
        const struct timespec times[2] = {{1'000'000'000 + ++stamp, 0}, {1'000'000'000 + stamp, 0}};
        return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
    };
    const auto seen = [&] {
        QList<bool> scanned;
        // The fourth argument collects, per bundle, whether a saved-state file was found.
        cache.visit(VMBundle::scanBundles(root.path()), std::nullopt, nullptr, &scanned);
        // -1 means the scan did not find exactly one bundle, so a miscount cannot pass as false or
        // true.
        return scanned.size() == 1 ? int(scanned[0]) : -1;
    };
    const auto seenByPath = [&] {
        QList<bool> byPath;
        cache.visit({VMBundle(path)}, std::nullopt, nullptr, &byPath);
        return byPath.size() == 1 ? int(byPath[0]) : -1;
    };

    QVERIFY(pinFolderTime());
    QCOMPARE(seen(), 0);
    // Asked twice after each change, so the second answer comes from a cache that has already seen
    // the bundle in that state.
    QCOMPARE(seen(), 0);
    QVERIFY(reconcilerWriteFile(state, "saved"));
    QVERIFY(pinFolderTime());
    QCOMPARE(seen(), 1);
    QCOMPARE(seen(), 1);
    QCOMPARE(seenByPath(), 1);
    QVERIFY(QFile::remove(state));
    QVERIFY(pinFolderTime());
    QCOMPARE(seen(), 0);
    QCOMPARE(seen(), 0);
    QCOMPARE(seenByPath(), 0);

    // A link is followed, and looked at again each time: its target can go unnoticed by the
    // folder.
    const QString target = root.path() + QStringLiteral("/elsewhere.vzvmsave");
    QVERIFY(reconcilerWriteFile(target, "saved"));
    // The state file is now a link to a file outside the bundle.
    QVERIFY(QFile::link(target, state));
    QVERIFY(pinFolderTime());
    QCOMPARE(seen(), 1);
    QVERIFY(QFile::remove(target));
    // The folder's time is not pinned here. Removing the link's target changes nothing in the
    // bundle folder, yet the answer turns to false.
    QCOMPARE(seen(), 0);
}

void TestInventoryReconciler::savedStateSeenByTheLatestRefresh()
{
    Library library;
    const QString path = library.storage + QStringLiteral("/Alpha");
    makeBundle(path);
    // Nothing is answered before a refresh has looked.
    const auto other = library.addRecord(recordFields(QStringLiteral("Other"), library.storage + QStringLiteral("/Other")));
    // Other's bundle was never made and no refresh has run, so there is no answer.
    QCOMPARE(library.reconciler->savedStateSeen(*other), std::nullopt);
    library.refresh();
    const auto alpha = library.recordAt(path);
    QVERIFY(alpha);
    QCOMPARE(library.reconciler->savedStateSeen(*alpha), std::optional(false));

    QVERIFY(reconcilerWriteFile(path + QStringLiteral("/state.vzvmsave"), "saved"));
    // Still false: the answer is what the last refresh saw, not what is on disk now.
    QCOMPARE(library.reconciler->savedStateSeen(*alpha), std::optional(false)); // as last seen
    library.refresh();
    QCOMPARE(library.reconciler->savedStateSeen(*alpha), std::optional(true));

    // A record whose status or path moved on since is not answered for.
    alpha->setStatus(VMStatus::running);
    // The answer is tied to the status the record had when it was seen. Setting that status back
    // brings the answer back.
    QCOMPARE(library.reconciler->savedStateSeen(*alpha), std::nullopt);
    alpha->setStatus(VMStatus::stopped);
    QCOMPARE(library.reconciler->savedStateSeen(*alpha), std::optional(true));
    // Forgetting clears the answer until the next refresh sets it again.
    library.reconciler->forgetSavedStateSeen(alpha->id());
    QCOMPARE(library.reconciler->savedStateSeen(*alpha), std::nullopt);

    QVERIFY(QFile::remove(path + QStringLiteral("/state.vzvmsave")));
    library.refresh();
    QCOMPARE(library.reconciler->savedStateSeen(*alpha), std::optional(false));
}

void TestInventoryReconciler::stateWithoutFingerprintIsDiscardedAtLaunch_data()
{
    QTest::addColumn<QString>("fingerprint"); // what stands beside the state
    QTest::addColumn<bool>("kept");
    // A suspend killed before its fingerprint was written, or by a build that named the state
    // before its companions; then damaged fingerprints.
    QTest::newRow("no fingerprint") << "none" << false;
    QTest::newRow("empty fingerprint") << "empty" << false;
    QTest::newRow("fingerprint cut short") << "short" << false;
    QTest::newRow("fingerprint not text") << "binary" << false;
    // These can resume or tell at the start why not: they stay.
    QTest::newRow("whole family") << "match" << true;
    QTest::newRow("fingerprint of another configuration") << "other" << true;
    QTest::newRow("fingerprint ends with a line feed") << "newline" << true;
    // Whatever this run writes is its own.
    QTest::newRow("state written since the launch") << "none, new" << true;
    // The journal's recovery puts the snapshot's state back whole, fingerprint last.
    QTest::newRow("snapshot restore an earlier run left unfinished") << "none, restore journal" << true;
}

void TestInventoryReconciler::stateWithoutFingerprintIsDiscardedAtLaunch()
{
    QFETCH(QString, fingerprint);
    QFETCH(bool, kept);
    Library library;
    const QString path = library.storage + QStringLiteral("/Alpha");
    const HalvaneVMConfig config = configFor(4, 4096, 64);
    makeBundle(path, config);
    // Whether it matches matters to a start, not here: any 64 hexadecimal digits are readable.
    const QByteArray ownHash = VMSnapshot::configHash(config).toUtf8();
    const QString state = path + QStringLiteral("/state.vzvmsave");
    // The state and its devices and media companions. The row decides what, if anything, is
    // written as the .hash beside them.
    QVERIFY(reconcilerWriteFile(state, QByteArray(4096, 's')));
    QVERIFY(reconcilerWriteFile(state + QStringLiteral(".devices"), QByteArray(64, 'd')));
    QVERIFY(reconcilerWriteFile(state + QStringLiteral(".media"), "2049:12"));
    const QMap<QString, QByteArray> hashes{{QStringLiteral("empty"), QByteArray()},
                                           {QStringLiteral("short"), ownHash.left(31)},
                                           {QStringLiteral("binary"), QByteArray(64, '\xff')},
                                           {QStringLiteral("match"), ownHash},
                                           {QStringLiteral("other"), QByteArray(64, 'a')},
                                           {QStringLiteral("newline"), ownHash + '\n'}};
    // The "none" rows write no .hash file at all.
    if (hashes.contains(fingerprint))
        QVERIFY(reconcilerWriteFile(state + QStringLiteral(".hash"), hashes.value(fingerprint)));
    // What else a bundle holds, which the discard must leave as it is.
    QVERIFY(reconcilerWriteFile(path + QStringLiteral("/console.log"), "boot\n"));
    QVERIFY(reconcilerWriteFile(path + QStringLiteral("/efi_vars.fd"), QByteArray(512, 'v')));
    const QUuid snapshot = makeSnapshotFolder(path, QStringLiteral("Kept"));
    const QString snapshotFolder =
        path + QStringLiteral("/Snapshots/") + snapshot.toString(QUuid::WithoutBraces).toUpper();
    // The snapshot holds its own state and devices files but no media file. The journal records a
    // restore with memory and the fingerprint to put back.
    if (fingerprint.endsWith(QLatin1String("restore journal"))) {
        // The snapshot holds memory; the restore had copied the state and stopped.
        QVERIFY(reconcilerWriteFile(snapshotFolder + QStringLiteral("/state.vzvmsave"), QByteArray(2048, 'm')));
        QVERIFY(reconcilerWriteFile(snapshotFolder + QStringLiteral("/state.vzvmsave.devices"), QByteArray(64, 'e')));
        BundleJournal restore;
        restore.operation = BundleJournal::Operation::restore;
        restore.writer = QStringLiteral("an earlier run");
        restore.snapshot = snapshot;
        restore.storage = VMSnapshotStorage::clone;
        restore.memory = true;
        restore.configHash = QString::fromLatin1(ownHash);
        restore.write(path);
    }
    // Written by an earlier run, unless the row says otherwise.
    if (!fingerprint.contains(QLatin1String("new"))) {
        const struct timespec earlier[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        for (const QString &name : QDir(path).entryList(QDir::Files))
            QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path + u'/' + name).constData(), earlier, 0) == 0);
    }
    // Lists every file in the bundle and the snapshot folder, other than the state family and the
    // journal, with its size and modification time. Comparing this before and after shows the
    // discard touched nothing else.
    const auto others = [&] {
        QStringList listing;
        for (const QString &folder : {path, snapshotFolder}) {
            for (const QFileInfo &file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
                if (!file.fileName().startsWith(QLatin1String("state.vzvmsave"))
                    && file.fileName() != BundleJournal::FileName)
                    listing << file.fileName() + u' ' + QString::number(file.size()) + u' '
                                   + QString::number(file.lastModified().toMSecsSinceEpoch());
            }
        }
        return listing;
    };
    const QStringList before = others();
    LogCapture capture;

    library.refresh();

    const auto vm = library.recordAt(path);
    QVERIFY(vm);
    QCOMPARE(vm->status(), VMStatus::stopped);
    // The sidebar's badge and the automation's "suspended" read these.
    QCOMPARE(vm->hasSuspendedState(), kept);
    // The refresh's saved-state answer follows the discard: true only where the state was kept.
    QCOMPARE(library.reconciler->savedStateSeen(*vm), std::optional(kept));
    QStringList family;
    // Lists by name, so the expected family below is also written in name order.
    for (const QString &name : QDir(path).entryList({QStringLiteral("state.vzvmsave*")}, QDir::Files | QDir::Hidden))
        family << name;
    QStringList expectedFamily;
    if (kept) {
        expectedFamily = QStringList{QStringLiteral("state.vzvmsave"), QStringLiteral("state.vzvmsave.devices"),
                                     QStringLiteral("state.vzvmsave.media")};
        // Inserted at index 2, between .devices and .media, keeping name order. The restore row
        // gets a .hash because the recovery writes one.
        if (hashes.contains(fingerprint) || fingerprint.endsWith(QLatin1String("restore journal")))
            expectedFamily.insert(2, QStringLiteral("state.vzvmsave.hash"));
        if (fingerprint.endsWith(QLatin1String("restore journal")))
            expectedFamily.removeLast(); // the restore put back what the snapshot holds
    }
    QCOMPARE(family, expectedFamily);
    const QString notice = QStringLiteral("Discarded the saved state of Alpha: it has no readable configuration "
                                          "fingerprint (its suspend did not finish), so it cannot be resumed");
    bool noticed = false;
    // The notice has to come from the BundleRecovery category, at notice level, and only in the
    // rows whose state is discarded.
    for (const LogEntry &entry : capture.entries())
        noticed = noticed || (entry.category == QLatin1String("BundleRecovery") && entry.message == notice
                              && entry.level == LogLevel::Notice);
    QCOMPARE(noticed, !kept);
    if (fingerprint.endsWith(QLatin1String("restore journal"))) {
        QVERIFY(!QFileInfo::exists(BundleJournal::path(path)));
        // The restore put back the journal's fingerprint and the snapshot's 2048-byte state in
        // place of the bundle's 4096 bytes. The test returns here because the restore changed
        // files on purpose.
        QCOMPARE(reconcilerReadFile(state + QStringLiteral(".hash")), ownHash);
        QCOMPARE(reconcilerReadFile(state), QByteArray(2048, 'm'));
        return;
    }
    QCOMPARE(others(), before);
}

namespace {

// Rewrites the digit of "cpuCount" in place or through a rename, keeping the size and putting
// the file's old times back: nothing but the change itself tells the two versions apart.
void changeCPUCountKeepingTimes(const QString &configPath, char digit, bool inPlace)
{
    struct stat before {};
    QCOMPARE(::stat(QFile::encodeName(configPath).constData(), &before), 0);
    QByteArray text = files::read(configPath);
    const qsizetype at = text.indexOf("\"cpuCount\"");
    QVERIFY(at >= 0);
    // Skips the 10 characters of "cpuCount" with its quotes, then moves to the first digit. For
    // `"cpuCount": 4` that is the 4, so only one digit changes and the size is unchanged.
    qsizetype position = at + 10;
    while (position < text.size() && !std::isdigit(uchar(text[position])))
        ++position;
    QVERIFY(position < text.size());
    text[position] = digit;
    const QString written = inPlace ? configPath : configPath + QStringLiteral(".new");
    QFile file(written);
    // In place, the file is opened read-write, which does not truncate, and the same-length text
    // overwrites it. Otherwise the text goes to a ".new" file.
    QVERIFY(file.open(inPlace ? QIODevice::ReadWrite : QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
    file.close();
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    // The times are restored on the file actually written, before any rename, so the renamed file
    // carries the old times too.
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(written).constData(), times, 0), 0);
    if (!inPlace)
        QCOMPARE(::rename(QFile::encodeName(written).constData(), QFile::encodeName(configPath).constData()), 0);
}

} // namespace

void TestInventoryReconciler::watchedFolderIsScannedAgainOnlyAfterAChange_data()
{
    QTest::addColumn<QString>("change");
    // False where the folder is scanned on every refresh (the watch cannot see every change).
    QTest::addColumn<bool>("reused");
    QTest::newRow("bundle added") << QStringLiteral("add") << true;
    QTest::newRow("bundle removed") << QStringLiteral("remove") << true;
    QTest::newRow("bundle renamed") << QStringLiteral("rename") << true;
    QTest::newRow("folder made a bundle") << QStringLiteral("complete") << true;
    QTest::newRow("config replaced by a rename, same size and times") << QStringLiteral("config replaced") << true;
    QTest::newRow("config edited in place, same size and times") << QStringLiteral("config edited") << true;
    QTest::newRow("saved state created") << QStringLiteral("state created") << true;
    QTest::newRow("saved state removed") << QStringLiteral("state removed") << true;
    QTest::newRow("storage folder replaced") << QStringLiteral("storage replaced") << true;
    QTest::newRow("storage folder's parent renamed") << QStringLiteral("parent renamed") << true;
    QTest::newRow("saved state is a link, its target removed") << QStringLiteral("state link") << false;
    QTest::newRow("config has a second name, edited through it") << QStringLiteral("config hard link") << false;
}

void TestInventoryReconciler::watchedFolderIsScannedAgainOnlyAfterAChange()
{
    QFETCH(QString, change);
    QFETCH(bool, reused);
    Library library(true);
    // Moves the storage folder one level down, into Library, so the "parent renamed" row has a
    // folder above it to rename.
    if (change == QLatin1String("parent renamed")) {
        library.storage = library.root.path() + QStringLiteral("/Library/VMs");
        QVERIFY(QDir().mkpath(library.storage));
        library.settings.setStoragePath(library.storage);
    }
    const QString alphaPath = library.storage + QStringLiteral("/Alpha");
    const QString betaPath = library.storage + QStringLiteral("/Beta");
    const QString gammaPath = library.storage + QStringLiteral("/Gamma");
    const QString alphaConfig = alphaPath + QStringLiteral("/config.json");
    const QString state = alphaPath + QStringLiteral("/state.vzvmsave");
    const QString elsewhere = library.root.path() + QStringLiteral("/alpha-config.json");
    makeBundle(alphaPath);
    makeBundle(betaPath);
    // Gamma has a disk but no configuration, so it is not a bundle until the "complete" row writes
    // one.
    QVERIFY(QDir().mkpath(gammaPath)); // not a bundle yet: no configuration
    QVERIFY(reconcilerWriteFile(gammaPath + QStringLiteral("/disk.img"), QByteArray()));
    if (change == QLatin1String("state removed"))
        QVERIFY(reconcilerWriteFile(state, "saved"));
    const QString stateElsewhere = library.root.path() + QStringLiteral("/alpha.vzvmsave");
    if (change == QLatin1String("state link")) {
        QVERIFY(reconcilerWriteFile(stateElsewhere, "saved"));
        QVERIFY(QFile::link(stateElsewhere, state));
    } else if (change == QLatin1String("config hard link")) {
        // A second name for Alpha's config.json outside the storage folder. The "config hard link"
        // row edits the file through that name.
        QCOMPARE(::link(QFile::encodeName(alphaConfig).constData(), QFile::encodeName(elsewhere).constData()), 0);
    }

    // The first refresh adds the watches, the second scans with them in place; after that a
    // refresh with nothing changed lists nothing.
    library.refresh();
    library.refresh();
    const auto alpha = library.recordAt(alphaPath);
    const auto beta = library.recordAt(betaPath);
    QVERIFY(alpha && beta);
    QCOMPARE(alpha->cpuCount(), 4);
    QVERIFY(!library.recordAt(gammaPath));
    // The scan count once the watches are in place. Rows marked reused must not add to it over two
    // idle refreshes.
    const qsizetype settled = library.scans();
    library.refresh();
    library.refresh();
    QCOMPARE(library.scans() == settled, reused);
    // Alpha starts with saved state in the two rows that create one before the first refresh.
    const bool stateBefore = change == QLatin1String("state removed") || change == QLatin1String("state link");
    QCOMPARE(library.reconciler->savedStateSeen(*alpha), std::optional(stateBefore));
    QCOMPARE(library.reconciler->savedStateSeen(*beta), std::optional(false));

    QString found; // a bundle the change brings
    if (change == QLatin1String("add")) {
        found = library.storage + QStringLiteral("/Delta");
        makeBundle(found);
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QDir(betaPath).removeRecursively());
    } else if (change == QLatin1String("rename")) {
        found = library.storage + QStringLiteral("/Delta");
        QVERIFY(QDir().rename(betaPath, found));
    } else if (change == QLatin1String("complete")) {
        found = gammaPath;
        // Writing a configuration turns Gamma into a bundle, and the refresh must find it.
        configFor(2, 2048, 32).write(gammaPath + QStringLiteral("/config.json"));
    } else if (change == QLatin1String("config replaced")) {
        changeCPUCountKeepingTimes(alphaConfig, '6', false);
    } else if (change == QLatin1String("config edited")) {
        changeCPUCountKeepingTimes(alphaConfig, '6', true);
    } else if (change == QLatin1String("config hard link")) {
        // Edits Alpha's configuration through the name outside every watched folder.
        changeCPUCountKeepingTimes(elsewhere, '6', true);
    } else if (change == QLatin1String("state link")) {
        QVERIFY(QFile::remove(stateElsewhere));
    } else if (change == QLatin1String("state created")) {
        QVERIFY(reconcilerWriteFile(state, "saved"));
    } else if (change == QLatin1String("state removed")) {
        QVERIFY(QFile::remove(state));
    } else if (change == QLatin1String("storage replaced") || change == QLatin1String("parent renamed")) {
        // The old folder moves away (itself, or with the folder holding it); a new one with
        // another bundle takes its place.
        const QString moved = change == QLatin1String("storage replaced")
                                  ? library.storage
                                  : library.root.path() + QStringLiteral("/Library");
        // The old folder is renamed aside. makeBundle then creates a new storage folder at the
        // same path, holding Epsilon.
        QVERIFY(QDir().rename(moved, moved + QStringLiteral("-old")));
        found = library.storage + QStringLiteral("/Epsilon");
        makeBundle(found);
    }
    library.refresh();

    if (!found.isEmpty())
        QVERIFY(library.recordAt(found));
    // Only the three config rows change Alpha's CPU count, from 4 to 6.
    const bool alphaChanged = change.startsWith(QLatin1String("config"));
    QCOMPARE(alpha->cpuCount(), alphaChanged ? 6 : 4);
    if (change.startsWith(QLatin1String("state")))
        QCOMPARE(library.reconciler->savedStateSeen(*alpha), std::optional(change == QLatin1String("state created")));
    // Beta is gone from its path after these changes, so there is no saved-state answer for it.
    if (change == QLatin1String("remove") || change == QLatin1String("rename")) // unreachable now
        QCOMPARE(library.reconciler->savedStateSeen(*beta), std::nullopt);
}

void TestInventoryReconciler::lostEventsMeanAScanOfEveryFolder()
{
    // A running guest writes its disk and console all the time: the watch ignores those writes.
    // Enough of them overflow the kernel's queue, and a configuration edited after that raises
    // no event of its own: the lost events make the folder scanned again.
    QFile limit(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    QVERIFY(limit.open(QIODevice::ReadOnly));
    // The kernel's limit on queued watch events, which the writes below must exceed.
    const qint64 queueLength = limit.readAll().trimmed().toLongLong();
    QVERIFY(queueLength > 0);
    if (queueLength > 1'000'000)
        QSKIP("the kernel's event queue is too long to fill here");
    Library library(true);
    const QString alphaPath = library.storage + QStringLiteral("/Alpha");
    makeBundle(alphaPath);
    QVERIFY(reconcilerWriteFile(alphaPath + QStringLiteral("/console.log"), QByteArray()));
    // Opened for appending like a running guest's files. The guard closes both on any exit.
    const int console = ::open(QFile::encodeName(alphaPath + QStringLiteral("/console.log")).constData(),
                               O_WRONLY | O_APPEND | O_CLOEXEC);
    const int disk = ::open(QFile::encodeName(alphaPath + QStringLiteral("/disk.img")).constData(),
                            O_WRONLY | O_APPEND | O_CLOEXEC);
    const auto closeFiles = qScopeGuard([&] {
        ::close(console);
        ::close(disk);
    });
    QVERIFY(console >= 0 && disk >= 0);
    const auto writeAlternately = [&](qint64 count) {
        // Alternating files: the kernel folds an event only into an equal one queued last.
        for (qint64 i = 0; i < count; ++i) {
            if (::write(i % 2 ? console : disk, "x", 1) != 1)
                return false;
        }
        return true;
    };

    library.refresh();
    library.refresh();
    const auto alpha = library.recordAt(alphaPath);
    QVERIFY(alpha);
    const qsizetype settled = library.scans();
    // A thousand ignored writes alone do not lead to a new scan.
    QVERIFY(writeAlternately(1000));
    library.refresh();
    QCOMPARE(library.scans(), settled);

    // Ten more alternating writes than the queue can hold, so events are lost before the edit
    // below.
    QVERIFY(writeAlternately(queueLength + 10));
    // Changes the CPU count in place with the old times put back, so the change can be found only
    // by scanning the folder again.
    changeCPUCountKeepingTimes(alphaPath + QStringLiteral("/config.json"), '6', true);
    library.refresh();
    QCOMPARE(alpha->cpuCount(), 6);
    const qsizetype rescanned = library.scans();
    QVERIFY(rescanned > settled);
    library.refresh();
    // After that one rescan the folder settles again, and the next refresh scans nothing.
    QCOMPARE(library.scans(), rescanned);
}

// Defines main, which runs every test slot of TestInventoryReconciler in declaration order.
HALVANE_TEST_MAIN(TestInventoryReconciler)
#include "tst_inventoryreconciler.moc"
