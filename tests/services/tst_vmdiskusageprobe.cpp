/*
 * Checks VMDiskUsageProbe, which measures the bytes a VM bundle occupies on disk: usedBytes for
 * the whole folder, systemDiskUsedBytes for the system disk of a given OS type. test::runTask runs
 * each asynchronous call to its result. Expected figures come from blocksOf, the kernel's count of
 * allocated blocks, so a sparse file counts only the data written into it. The tests cover which
 * files count, a capacity cap, a thirty-second cache driven by a ManualClock, missing folders,
 * qcow2 snapshot layers made with the located image tool, and a layers.json manifest that names a
 * live chain.
 */
#include "core/async/Clock.h"
#include "core/files/FileIO.h"
#include "engine/VMBundle.h"
#include "engine/qemu/QEMUImageTool.h"
#include "services/provisioning/VMDiskUsageProbe.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace halvane;

namespace {

constexpr qint64 VMDiskUsageProbeMiB = 1024 * 1024;

// What the kernel says the file occupies (du's own source).
qint64 blocksOf(const QString &path)
{
    // Zero-initialised, so a stat that fails leaves st_blocks at 0 and the helper returns 0.
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    // st_blocks counts 512-byte units whatever the file system's own block size is; for example, 8
    // blocks give 4096 bytes.
    return qint64(info.st_blocks) * 512;
}

// A sparse file of `logical` bytes with `written` bytes of data at its start.
void makeSparse(const QString &path, qint64 logical, qint64 written)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Whole 1 MiB chunks are written until at least written bytes are on disk: 3 MiB gives three
    // chunks, and 1.5 MiB would round up to two.
    const QByteArray chunk(int(VMDiskUsageProbeMiB), 'x');
    for (qint64 done = 0; done < written; done += VMDiskUsageProbeMiB)
        file.write(chunk);
    // resize then sets the logical length without writing the rest, leaving a hole after the data.
    QVERIFY(file.resize(logical));
    file.close();
}

std::optional<qint64> usedBytes(VMDiskUsageProbe &probe, const QString &path, bool allowCached)
{
    // Runs the probe's task to its result, so tests can compare plain optional values.
    return test::runTask(probe.usedBytes(path, allowCached));
}

std::optional<qint64> systemBytes(VMDiskUsageProbe &probe, const QString &path, VMOSType os, qint64 capacity,
                                  bool allowCached = false)
{
    return test::runTask(probe.systemDiskUsedBytes(path, os, capacity, allowCached));
}

} // namespace

class TestVMDiskUsageProbe : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void countsAllocatedBytesOfSparseFiles();
    void cachesForThirtySeconds();
    void missingThingsYieldNothing();
    void windowsDiskCountsEverySnapshotLayer();
    void layeredDiskCountsItsLiveChain();

private:
    QTemporaryDir m_dir;
};

void TestVMDiskUsageProbe::countsAllocatedBytesOfSparseFiles()
{
    const QString bundle = m_dir.path() + QStringLiteral("/Sparse");
    QDir().mkpath(bundle + QStringLiteral("/Logs"));
    // 100 GiB logically, 3 VMDiskUsageProbeMiB of data.
    makeSparse(bundle + QStringLiteral("/disk.img"), 100 * 1024 * VMDiskUsageProbeMiB, 3 * VMDiskUsageProbeMiB);
    files::writeAtomically(bundle + QStringLiteral("/Logs/console.log"), QByteArray(10000, 'l'));
    // The dot-named marker file and the dot-named folder are left out of expected below, so the
    // probe must skip them even though they hold more data than the log.
    files::writeAtomically(bundle + QStringLiteral("/.halvane-installing"), QByteArray(100000, 'h'));
    QDir().mkpath(bundle + QStringLiteral("/.hidden"));
    files::writeAtomically(bundle + QStringLiteral("/.hidden/big"), QByteArray(int(VMDiskUsageProbeMiB), 'h'));

    // Only the disk and the log count, each by its allocated size.
    const qint64 expected = blocksOf(bundle + QStringLiteral("/disk.img"))
                            + blocksOf(bundle + QStringLiteral("/Logs/console.log"));
    VMDiskUsageProbe probe;
    QCOMPARE(usedBytes(probe, bundle, false), std::optional(expected));
    // 3 MiB of data plus a few blocks of log stay below 5 MiB, while the 100 GiB logical length
    // would be far above it, so allocation is what the probe counts.
    QVERIFY(expected >= 3 * VMDiskUsageProbeMiB && expected < 5 * VMDiskUsageProbeMiB);
    // With capacity 0 there is no cap, and for a Linux bundle the system figure is the raw disk
    // alone, without the log.
    QCOMPARE(systemBytes(probe, bundle, VMOSType::linux, 0), std::optional(blocksOf(bundle + QStringLiteral("/disk.img"))));
    // Never above a positive capacity.
    QCOMPARE(systemBytes(probe, bundle, VMOSType::linux, VMDiskUsageProbeMiB), std::optional(VMDiskUsageProbeMiB));
}

void TestVMDiskUsageProbe::cachesForThirtySeconds()
{
    const QString bundle = m_dir.path() + QStringLiteral("/Cached");
    QDir().mkpath(bundle);
    makeSparse(bundle + QStringLiteral("/disk.img"), 64 * VMDiskUsageProbeMiB, VMDiskUsageProbeMiB);
    ManualClock clock;
    VMDiskUsageProbe probe(clock);
    // Both figures are cached at clock time zero.
    const std::optional<qint64> first = usedBytes(probe, bundle, true);
    const std::optional<qint64> system = systemBytes(probe, bundle, VMOSType::linux, 0, true);
    QVERIFY(first && system);

    // A new file adds 2 MiB, and the disk's written data grows from 1 to 4 MiB, so any fresh
    // measurement must come out larger.
    makeSparse(bundle + QStringLiteral("/more.img"), 8 * VMDiskUsageProbeMiB, 2 * VMDiskUsageProbeMiB);
    makeSparse(bundle + QStringLiteral("/disk.img"), 64 * VMDiskUsageProbeMiB, 4 * VMDiskUsageProbeMiB);
    // At 29 seconds both calls that allow the cache still return the first figures.
    clock.advance(std::chrono::seconds(29));
    QCOMPARE(usedBytes(probe, bundle, true), first);
    QCOMPARE(systemBytes(probe, bundle, VMOSType::linux, 0, true), system);

    // Not allowed: measured afresh and the cache refreshed.
    const std::optional<qint64> fresh = usedBytes(probe, bundle, false);
    QVERIFY(fresh && *fresh > *first);
    // The fresh measurement replaced the cached whole-folder figure.
    QCOMPARE(usedBytes(probe, bundle, true), fresh);

    // Thirty seconds after the system figure was cached it is no longer served, so a call that
    // allows the cache measures afresh and sees the added data.
    clock.advance(std::chrono::seconds(1));
    QVERIFY(systemBytes(probe, bundle, VMOSType::linux, 0, true) > system);
}

void TestVMDiskUsageProbe::missingThingsYieldNothing()
{
    VMDiskUsageProbe probe;
    const QString missing = m_dir.path() + QStringLiteral("/Missing");
    // A missing folder gives no figure.
    QCOMPARE(usedBytes(probe, missing, true), std::nullopt);
    QDir().mkpath(missing);
    // Nothing was cached for the missing folder: the empty one is measured.
    QCOMPARE(usedBytes(probe, missing, true), std::optional(qint64(0)));
    // Without a folder there is no system figure either, whatever the OS type.
    QCOMPARE(systemBytes(probe, missing, VMOSType::linux, 0), std::nullopt);
    QCOMPARE(systemBytes(probe, missing, VMOSType::windows, 0), std::nullopt);
}

void TestVMDiskUsageProbe::windowsDiskCountsEverySnapshotLayer()
{
    const QString bundle = m_dir.path() + QStringLiteral("/Windows");
    // Uses the image tool found on the system, or else a fixed path that QEMUImageTool provides.
    const QString tool = QEMUImageTool::locate().value_or(QEMUImageTool::DebianImageTool);
    QStringList disks{bundle + QStringLiteral("/disk.qcow2"), bundle + QStringLiteral("/Snapshots/A/disk.qcow2"),
                      bundle + QStringLiteral("/Snapshots/B/disk.qcow2")};
    for (const QString &disk : disks) {
        QDir().mkpath(QFileInfo(disk).path());
        QProcess create;
        // Each call creates a quiet, fresh 1 GiB qcow2 image with little data allocated.
        create.start(tool, {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                            QStringLiteral("qcow2"), disk, QStringLiteral("1G")});
        // Each creation gets 30 seconds and must exit with code 0.
        QVERIFY(create.waitForFinished(30000) && create.exitCode() == 0);
    }
    // A disk in the dot-named .partial snapshot folder is left out of expected, so an unfinished
    // snapshot must not count.
    QDir().mkpath(bundle + QStringLiteral("/Snapshots/.partial"));
    makeSparse(bundle + QStringLiteral("/Snapshots/.partial/disk.qcow2"), VMDiskUsageProbeMiB, VMDiskUsageProbeMiB);

    // The expected figure adds the allocated size of the main disk and both snapshot disks.
    qint64 expected = 0;
    for (const QString &disk : disks)
        expected += blocksOf(disk);
    VMDiskUsageProbe probe;
    QCOMPARE(systemBytes(probe, bundle, VMOSType::windows, 0), std::optional(expected));
    // The cap applies to the sum of the layers: a capacity one byte below the total gives exactly
    // that capacity.
    QCOMPARE(systemBytes(probe, bundle, VMOSType::windows, expected - 1), std::optional(expected - 1));
}

void TestVMDiskUsageProbe::layeredDiskCountsItsLiveChain()
{
    const QString bundle = m_dir.path() + QStringLiteral("/Layered");
    QDir().mkpath(bundle + QStringLiteral("/Layers"));
    const QString layer = bundle + QStringLiteral("/Layers/0B4D3C8E-2F39-4C57-9E5A-1D3B3D7E6A11.img");
    makeSparse(layer, 32 * VMDiskUsageProbeMiB, 2 * VMDiskUsageProbeMiB);
    makeSparse(bundle + QStringLiteral("/disk.asif"), 32 * VMDiskUsageProbeMiB, VMDiskUsageProbeMiB);
    makeSparse(bundle + QStringLiteral("/disk.img"), 32 * VMDiskUsageProbeMiB, 5 * VMDiskUsageProbeMiB);
    // The manifest names the one layer by its path inside the bundle; 33554432 is 32 × 1048576,
    // the logical size given to each file here.
    files::writeAtomically(bundle + QStringLiteral("/layers.json"),
                           R"({"formatVersion":1,"layers":["Layers/0B4D3C8E-2F39-4C57-9E5A-1D3B3D7E6A11.img"],)"
                           R"("virtualSizeBytes":33554432})");
    VMDiskUsageProbe probe;
    const std::optional<qint64> figure = systemBytes(probe, bundle, VMOSType::linux, 0);
    // Checking against the raw disk first turns a silent fallback into a clear failure message.
    if (figure == blocksOf(bundle + QStringLiteral("/disk.img")))
        QFAIL("the live chain was not read");
    // The live chain is the listed layer plus disk.asif; disk.img, which holds the most data, is
    // not counted.
    QCOMPARE(figure, std::optional(blocksOf(layer) + blocksOf(bundle + QStringLiteral("/disk.asif"))));

    // An unreadable manifest falls back to the raw disk.
    files::writeAtomically(bundle + QStringLiteral("/layers.json"), "not json");
    QCOMPARE(systemBytes(probe, bundle, VMOSType::linux, 0), std::optional(blocksOf(bundle + QStringLiteral("/disk.img"))));
}

HALVANE_TEST_MAIN(TestVMDiskUsageProbe)
#include "tst_vmdiskusageprobe.moc"
