// Offering and running the compaction of layered snapshot storage through the snapshot
// service: plans read from real manifests, merges run by the real layer store and flattener on
// a worker thread, cancelled from the caller's task.
#include "core/async/Shielded.h"
#include "core/logging/Logger.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "support/DiskTools.h"
#include "support/ErrorCapture.h"
#include "support/SnapshotServiceFixture.h"

#include <QDirIterator>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <mutex>

using namespace halvane;
using namespace halvane::test;

namespace {

// Upper bound passed to every runTask call in this file; the merges run the real layer store and
// qemu-img, so the bound is generous.
constexpr std::chrono::seconds CompactionTimeout(120);

// Lists every entry below root, hidden ones included, as a path relative to root, then sorts the
// list so two listings compare equal whatever order the iterator yields; the tests take one before
// a call and compare it after to show that no file was added, removed or renamed.
QStringList compactionTree(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(root).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

void writeCompactionManifest(const QString &path, const QStringList &layers)
{
    // Snapshot folders don't exist yet when a test writes their manifest, so the parent folder is
    // made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The manifest is written at the current format version with the given layer list, in the
    // given order.
    LayeredDiskManifest{LayeredDiskManifest::CurrentFormatVersion, layers, 1 << 20}.write(path);
}

// "Layers/<name>" entries.
QStringList compactionLayers(const QStringList &names)
{
    QStringList entries;
    for (const QString &name : names)
        entries << QStringLiteral("Layers/") + name;
    return entries;
}

// The base layer A.img and `count - 1` layers L01.asif… above it.
QStringList liveChainOf(int count)
{
    // The loop pads the index to two digits: count 3 gives Layers/A.img, Layers/L01.asif,
    // Layers/L02.asif. A count of 1 or less gives the base alone, since the loop body never runs.
    QStringList names{QStringLiteral("A.img")};
    for (int i = 1; i < count; ++i)
        names << QStringLiteral("L%1.asif").arg(i, 2, 10, QLatin1Char('0'));
    return compactionLayers(names);
}

std::shared_ptr<VMSnapshot> compactionTake(SnapshotServiceFixture &f, const std::shared_ptr<VMRecord> &vm,
                                           const QString &name)
{
    // Takes a manual snapshot, waits for it within CompactionTimeout and returns the new record,
    // so each step of a setup finishes before the next one starts.
    Task<std::shared_ptr<VMSnapshot>> task =
        f.service->takeSnapshot(vm, name, false, VMSnapshotKind::manual, &f.context());
    return runTask(task, CompactionTimeout);
}

void compactionDelete(SnapshotServiceFixture &f, const std::shared_ptr<VMSnapshot> &snapshot,
                      const std::shared_ptr<VMRecord> &vm)
{
    // Deletes through the service and waits for the result; any error thrown by the task reaches
    // the caller.
    Task<void> task = f.service->deleteSnapshot(snapshot, vm, &f.context());
    runTask(task, CompactionTimeout);
}

// A stopped Linux VM whose live chain and newest snapshot share three layers (base, A, B) that
// nothing else uses: one group, two layers fewer once merged.
std::shared_ptr<VMRecord> mergeableVM(SnapshotServiceFixture &f)
{
    // The bundle name "Mergeable" is the name the log and busy messages in this file expect.
    const VMBundle bundle = f.rawBundle(QStringLiteral("Mergeable"));
    auto vm = f.addVM(bundle, VMOSType::linux);
    // The first snapshot is taken and deleted straight away, and A is deleted after B is taken;
    // mergesOffTheGuiThreadWithProgress checks that the live manifest lists 3 layers once these
    // steps are done.
    compactionDelete(f, compactionTake(f, vm, QStringLiteral("base")), vm);
    const auto a = compactionTake(f, vm, QStringLiteral("A"));
    (void)compactionTake(f, vm, QStringLiteral("B"));
    compactionDelete(f, a, vm);
    return vm;
}

int liveLayerCount(const VMRecord &vm)
{
    // Counts the layers in the live manifest of the VM's bundle; the merge tests expect 3 before
    // compaction and 1 after.
    return int(LayeredDiskManifest::read(VMBundle(vm.vmPath()).filePath(LayeredDiskManifest::FileName)).layers.size());
}

// Progress values as the worker reports them, with the threads they came from.
class CompactionProgressLog
{
public:
    // Called from the worker thread while the GUI thread reads, so every access takes the mutex.
    // The flag only ever goes from true to false: one report made on the GUI thread makes
    // allOffGuiThread false for good.
    void record(double value)
    {
        std::lock_guard lock(m_mutex);
        m_values << value;
        m_offGuiThread = m_offGuiThread && QThread::currentThread() != m_guiThread;
    }
    QList<double> values() const
    {
        std::lock_guard lock(m_mutex);
        return m_values;
    }
    bool allOffGuiThread() const
    {
        std::lock_guard lock(m_mutex);
        return m_offGuiThread;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    QList<double> m_values;
    // Starts true, so a log with no values counts as off the GUI thread; the tests check
    // separately that values arrived.
    bool m_offGuiThread = true;
    // The thread that built the log; in these tests that is the test function's thread, which is
    // the GUI thread.
    QThread *m_guiThread = QThread::currentThread();
};

} // namespace

class TestVMSnapshotCompaction : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void offer_data();
    void offer();
    void refusals_data();
    void refusals();
    void mergesOffTheGuiThreadWithProgress();
    void emptyPlanReportsOnce();
    void cancelStopsTheMergeAndFreesTheVM();
};

void TestVMSnapshotCompaction::offer_data()
{
    // caseName picks the setup branch in offer(); offered is the expected result of
    // canCompactSnapshots.
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<bool>("offered");
    // The two "layers" rows differ only in chain length, so they pin the depth at which a merge is
    // offered even though no space comes back.
    QTest::newRow("32 live layers, shorter without space coming back") << "32 layers" << true;
    QTest::newRow("31 live layers of the same shape") << "31 layers" << false;
    QTest::newRow("live chain alone: merging frees space") << "frees space" << true;
    QTest::newRow("only snapshots share layers: the live chain stays as long") << "no depth reduction" << false;
    QTest::newRow("Windows VM") << "windows" << false;
    QTest::newRow("no layer tool on this host") << "no layer tool" << false;
    QTest::newRow("a snapshot manifest that cannot be read") << "damaged manifest" << false;
    QTest::newRow("raw disk without layers") << "raw" << false;
}

void TestVMSnapshotCompaction::offer()
{
    QFETCH(QString, caseName);
    QFETCH(bool, offered);

    // The second option is false only in the "no layer tool" row, which is how that row takes the
    // tool away from the service.
    SnapshotServiceFixture f(nullptr, {true, caseName != QLatin1String("no layer tool")});
    const VMBundle bundle = f.rawBundle(QStringLiteral("Offer"));
    auto vm = f.addVM(bundle, caseName == QLatin1String("windows") ? VMOSType::windows : VMOSType::linux);
    const QString live = bundle.filePath(LayeredDiskManifest::FileName);
    const auto snapshotManifest = [&](const char *name) {
        return bundle.filePath(QStringLiteral("Snapshots/%1/layers.json").arg(QString::fromLatin1(name)));
    };
    // "32 layers" and "31 layers" both take this branch; startsWith("32") picks the chain length.
    if (caseName.endsWith(QLatin1String(" layers"))) {
        // One snapshot stands on the second layer, another branched off the base: the merge
        // of the bottom two layers frees nothing, since the branch still needs the base.
        const QStringList chain = liveChainOf(caseName.startsWith(QLatin1String("32")) ? 32 : 31);
        // The live manifest gets the whole chain.
        writeCompactionManifest(live, chain);
        writeCompactionManifest(snapshotManifest("11111111-1111-4111-8111-111111111111"), chain.mid(0, 2));
        writeCompactionManifest(snapshotManifest("22222222-2222-4222-8222-222222222222"),
                                QStringList{chain.first()} + compactionLayers({QStringLiteral("X.asif")}));
    } else if (caseName == QLatin1String("no depth reduction")) {
        // The live disk stands on a single layer of its own, while the two snapshots share A.img
        // and C.asif, so merging what they share leaves the live chain as long as before.
        writeCompactionManifest(live, compactionLayers({QStringLiteral("B.img")}));
        writeCompactionManifest(snapshotManifest("11111111-1111-4111-8111-111111111111"),
                                compactionLayers({QStringLiteral("A.img"), QStringLiteral("C.asif"),
                                                  QStringLiteral("D.asif")}));
        writeCompactionManifest(snapshotManifest("22222222-2222-4222-8222-222222222222"),
                                compactionLayers({QStringLiteral("A.img"), QStringLiteral("C.asif"),
                                                  QStringLiteral("E.asif")}));
    } else if (caseName == QLatin1String("frees space")) {
        // Real layers, each rewriting the whole disk: the merged layer holds one copy of it,
        // as qemu-img measures, where the three hold three.
        writeCompactionManifest(live, liveChainOf(3));
        // The same three layer names as in the manifest, so every layer the manifest lists exists
        // as a real file.
        const QStringList chain = liveChainOf(3);
        QVERIFY(QDir().mkpath(QFileInfo(bundle.filePath(chain.at(0))).absolutePath()));
        // The base is a raw 1 MiB file of 'a' bytes.
        writeBytes(bundle.filePath(chain.at(0)), QByteArray(1 << 20, 'a'));
        for (int i = 1; i < chain.size(); ++i) {
            // Each overlay is a qcow2 image backed by the previous layer through its bare file
            // name, which resolves beside it, with the backing format that formatOf reports for
            // that name.
            QVERIFY(runImageTool({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                  QStringLiteral("qcow2"), QStringLiteral("-b"), QFileInfo(chain.at(i - 1)).fileName(),
                                  QStringLiteral("-F"), LayeredBundleLayout::formatOf(chain.at(i - 1)),
                                  bundle.filePath(chain.at(i))}));
            // Each overlay rewrites the whole 1 MiB with its own byte ('b' for L01, 'c' for L02),
            // so each of the three layers holds a full copy of the disk.
            QVERIFY(qcow2::write(bundle.filePath(chain.at(i)), 'a' + i, 0, 1 << 20).isEmpty());
        }
    } else if (caseName != QLatin1String("raw")) {
        // The remaining rows (windows, no layer tool, damaged manifest) get the same plain
        // three-layer chain, so only the condition that the row names differs.
        writeCompactionManifest(live, liveChainOf(3));
        if (caseName == QLatin1String("damaged manifest")) {
            QDir().mkpath(QFileInfo(snapshotManifest("11111111-1111-4111-8111-111111111111")).absolutePath());
            // A snapshot manifest whose only layer points outside the bundle; the row expects no
            // offer.
            writeBytes(snapshotManifest("11111111-1111-4111-8111-111111111111"), "{\"layers\": [\"../../etc\"]}");
        }
    }
    // A layered bundle has its writable top beside the manifest; the planner reads neither.
    if (caseName != QLatin1String("raw"))
        writeBytes(bundle.filePath(VMBundle::layeredDiskFileName), QByteArray());
    const QStringList before = compactionTree(bundle.directoryPath());

    // Offering has to be a pure read: the tree stays the same and the VM's gate is not left busy.
    QCOMPARE(f.service->canCompactSnapshots(*vm), offered);
    QCOMPARE(compactionTree(bundle.directoryPath()), before);
    QVERIFY(!f.gate.isBusy(vm->id()));
}

void TestVMSnapshotCompaction::refusals_data()
{
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<VMStatus>("status");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    // Kinds are stored as ints in the data table and compared as ints in refusals().
    const int failed = int(HalvaneError::Kind::vmSnapshotCompactFailed);
    const QString shutDown = QStringLiteral("Shut down the VM before compacting its snapshots.");
    const QString layered = QStringLiteral("This VM uses layered snapshots, which need QEMU's disk image tool (qemu-img, in the qemu-utils package) on this computer.");
    QTest::newRow("paused") << "linux" << VMStatus::paused << failed << shutDown;
    QTest::newRow("running") << "linux" << VMStatus::running << failed << shutDown;
    QTest::newRow("starting") << "linux" << VMStatus::starting << failed << shutDown;
    QTest::newRow("Windows") << "windows" << VMStatus::stopped << failed << layered;
    QTest::newRow("no layer tool") << "no layer tool" << VMStatus::stopped << failed << layered;
    // The error text is compared in full, so for vmBusy it is exactly the VM's name as the gate
    // was given it.
    QTest::newRow("busy VM") << "busy" << VMStatus::stopped << int(HalvaneError::Kind::vmBusy) << "Mergeable";
}

void TestVMSnapshotCompaction::refusals()
{
    QFETCH(QString, caseName);
    QFETCH(VMStatus, status);
    QFETCH(int, kind);
    QFETCH(QString, text);

    // The fixture starts with the tool so that mergeableVM can build its layers; each row then
    // changes one thing.
    SnapshotServiceFixture f(nullptr, {true, true});
    auto vm = mergeableVM(f);
    if (caseName == QLatin1String("windows"))
        vm->setOsType(VMOSType::windows);
    if (caseName == QLatin1String("no layer tool"))
        f.makeService(nullptr, {true, false});
    // Takes the gate the way another operation on the VM would.
    if (caseName == QLatin1String("busy"))
        f.gate.begin(vm->id(), vm->name());
    // The status is set last, after the setup steps that took snapshots.
    vm->setStatus(status);
    // Recorded after every change to the setup, so any difference comes from the compactSnapshots
    // call alone.
    const QStringList before = compactionTree(vm->vmPath());
    CompactionProgressLog progress;

    Task<void> task = f.service->compactSnapshots(vm, [&progress](double value) { progress.record(value); });
    // halvaneErrorOf runs the task and hands back the HalvaneError it threw, if it threw one.
    const auto error = halvaneErrorOf([&] { runTask(task, CompactionTimeout); });

    QVERIFY(error);
    QCOMPARE(int(error->kind()), kind);
    QCOMPARE(error->text(), text);
    // A refusal reports no progress, touches no file and leaves the gate as it found it: busy only
    // in the row where the test took it.
    QVERIFY(progress.values().isEmpty());
    QCOMPARE(compactionTree(vm->vmPath()), before);
    QCOMPARE(f.gate.isBusy(vm->id()), caseName == QLatin1String("busy"));
}

void TestVMSnapshotCompaction::mergesOffTheGuiThreadWithProgress()
{
    SnapshotServiceFixture f(nullptr, {true, true});
    auto vm = mergeableVM(f);
    // A VM that ended in the error state is shut down as far as its disk goes.
    vm->setStatus(VMStatus::error);
    // Precondition: three live layers, which the merge should collapse to one.
    QCOMPARE(liveLayerCount(*vm), 3);
    QVERIFY(f.service->canCompactSnapshots(*vm));
    // Compaction does not change the list of snapshots, so the spy must stay empty.
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);
    LogCapture log;
    CompactionProgressLog progress;

    Task<void> task = f.service->compactSnapshots(vm, [&progress](double value) { progress.record(value); });
    runTask(task, CompactionTimeout);

    // 3 layers before and 1 after gives "2 layer(s) fewer".
    QVERIFY(log.contains(QStringLiteral("Compacted the snapshots of 'Mergeable': 2 layer(s) fewer"),
                         VMSnapshotService::LogCategory));
    QCOMPARE(liveLayerCount(*vm), 1);
    const QList<double> values = progress.values();
    QVERIFY(!values.isEmpty());
    // Progress ends at exactly 1.0, never goes down, starts at zero or above, and every report
    // came from a thread other than the GUI thread.
    QCOMPARE(values.last(), 1.0);
    QVERIFY(std::is_sorted(values.cbegin(), values.cend()));
    QVERIFY(values.first() >= 0.0);
    QVERIFY(progress.allOffGuiThread());
    QCOMPARE(changes.size(), 0);
    QVERIFY(!f.gate.isBusy(vm->id()));
    // Once merged, nothing is left to merge, so the VM is no longer offered.
    QVERIFY(!f.service->canCompactSnapshots(*vm));
    // No progress function at all is fine as well.
    Task<void> again = f.service->compactSnapshots(vm, {});
    runTask(again, CompactionTimeout);
}

void TestVMSnapshotCompaction::emptyPlanReportsOnce()
{
    SnapshotServiceFixture f(nullptr, {true, true});
    // A raw bundle with no snapshots gives an empty plan.
    auto vm = f.addVM(f.rawBundle(QStringLiteral("Plain")), VMOSType::linux);
    const QStringList before = compactionTree(vm->vmPath());
    LogCapture log;
    CompactionProgressLog progress;

    Task<void> task = f.service->compactSnapshots(vm, [&progress](double value) { progress.record(value); });
    runTask(task, CompactionTimeout);

    // An empty plan still reports once, at 1.0, and logs zero layers fewer without touching a
    // file.
    QCOMPARE(progress.values(), QList<double>{1.0});
    QVERIFY(log.contains(QStringLiteral("Compacted the snapshots of 'Plain': 0 layer(s) fewer"),
                         VMSnapshotService::LogCategory));
    QCOMPARE(compactionTree(vm->vmPath()), before);
}

void TestVMSnapshotCompaction::cancelStopsTheMergeAndFreesTheVM()
{
    SnapshotServiceFixture f(nullptr, {true, true});
    auto vm = mergeableVM(f);
    const VMBundle bundle(vm->vmPath());
    // The live manifest's bytes before the call; after the cancellation they must be identical.
    const QByteArray liveManifest = fileBytes(bundle.filePath(LayeredDiskManifest::FileName));
    const QStringList before = compactionTree(bundle.directoryPath());

    // At its first progress report the merge waits until the caller's task was cancelled and
    // everything that cancelling set in motion on the GUI thread has run.
    std::optional<Task<void>> task;
    // The worker blocks on this in its first progress report until the GUI thread has cancelled
    // the task and checked the gate.
    QSemaphore cancelled;
    // exchange lets exactly one report, the first, block; every later report returns at once.
    std::atomic<bool> first{true};
    // Written from the queued GUI-thread lambda and read after runTask returns.
    std::atomic<bool> busyWhileMerging{false};
    const auto progress = [&](double) {
        if (!first.exchange(false))
            return;
        // The progress function runs on the worker thread, so the cancellation is queued to this
        // object's thread, the thread the caller's task belongs to.
        QMetaObject::invokeMethod(
            this,
            [&] {
                task->cancel();
                // Queued behind whatever the cancellation posted: a call that stopped waiting
                // for its merge would have ended and freed the VM by now.
                QMetaObject::invokeMethod(
                    this,
                    [&] {
                        // True only if the gate is still held and the task has not finished after
                        // everything the cancellation queued has run, which shows that the call
                        // waits for its merge instead of ending early.
                        busyWhileMerging = f.gate.isBusy(vm->id()) && !task->isDone();
                        cancelled.release();
                    },
                    Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
        // Test macros belong to the GUI thread; a missing release shows as a late cancellation.
        (void)cancelled.tryAcquire(1, 60000);
    };
    // The task is stored before control returns to the event loop, where the queued cancel reads
    // it.
    task.emplace(f.service->compactSnapshots(vm, progress));

    bool sawCancellation = false;
    // Only CancelledError counts; any other error leaves this function through runTask.
    try {
        runTask(*task, CompactionTimeout);
    } catch (const CancelledError &) {
        sawCancellation = true;
    }
    QVERIFY(sawCancellation);
    // The cancelled merge leaves nothing behind: the gate is free, the live manifest is
    // byte-identical and the tree is unchanged.
    QVERIFY(busyWhileMerging);
    QVERIFY(!f.gate.isBusy(vm->id()));
    QCOMPARE(fileBytes(bundle.filePath(LayeredDiskManifest::FileName)), liveManifest);
    QCOMPARE(compactionTree(bundle.directoryPath()), before);

    // The next call has a flag of its own and merges.
    LogCapture log;
    // A fresh call after the cancellation merges the same 3 layers down to 1, so the cancelled
    // call left no lasting state behind.
    Task<void> next = f.service->compactSnapshots(vm, [](double) {});
    runTask(next, CompactionTimeout);
    QVERIFY(log.contains(QStringLiteral("Compacted the snapshots of 'Mergeable': 2 layer(s) fewer"),
                         VMSnapshotService::LogCategory));
    QCOMPARE(liveLayerCount(*vm), 1);
}

HALVANE_TEST_MAIN(TestVMSnapshotCompaction)
#include "tst_vmsnapshotcompaction.moc"
