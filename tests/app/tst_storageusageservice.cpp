/*
 * Tests StorageUsageService through a fixture that owns a temporary library folder, a manual
 * clock, the disk-usage probe built on that clock and the service using the probe. Snapshots run
 * to completion through test::runTask and are checked against allocated sizes. VM bundles found in
 * the storage folder are merged with the given inputs by standardized path, and the five largest
 * are listed. Download caches, including two legacy folders outside the library, are summed and
 * cleared. The legacy folders are shared by the whole test run, so the fixture empties them before
 * and after each test.
 */
#include "core/async/Clock.h"
#include "models/VMConfiguration.h"
#include "services/app/StorageUsageService.h"
#include "services/provisioning/VMDiskUsageProbe.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

// Files are written in 64 KiB chunks, so each bundle disk is a whole number of chunks.
constexpr qint64 usageChunk = 65536;
// A small file occupies one 4 KiB block.
constexpr qint64 usageSmallFile = 4096;

// Creates the parent folders, then writes 'x' bytes, shortening the last chunk so the file is
// exactly the requested length.
void writeUsageFile(const QString &path, qint64 bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray chunk(usageChunk, 'x');
    for (qint64 written = 0; written < bytes; written += usageChunk)
        QCOMPARE(file.write(chunk.constData(), std::min(usageChunk, bytes - written)), std::min(usageChunk, bytes - written));
}

// A bundle with a configuration and a disk of `chunks` × 64 KiB.
QString makeUsageBundle(const QString &folder, const QString &name, int chunks)
{
    const QString path = folder + u'/' + name;
    // The 2-byte configuration takes one 4096-byte block, so a bundle of n chunks allocates n ×
    // 65536 + 4096 bytes; for example, 2 chunks give 135168.
    writeUsageFile(path + QStringLiteral("/config.json"), 2);
    writeUsageFile(path + QStringLiteral("/disk.img"), chunks * usageChunk);
    return path;
}

struct UsageFixture
{
    // The probe is built on the clock and the service on the probe; the members are declared in
    // that order, so each is constructed after what it is given.
    UsageFixture() : probe(clock), service(&probe)
    {
        QDir().mkpath(storage());
        removeLegacyCaches();
    }
    ~UsageFixture() { removeLegacyCaches(); }

    // The caches of earlier versions live under the test run's shared folders.
    static void removeLegacyCaches()
    {
        QDir(DownloadCacheLocation::legacyIPSWDirectory()).removeRecursively();
        QDir(DownloadCacheLocation::legacyLinuxInstallersDirectory()).removeRecursively();
    }

    QString storage() const { return dir.path() + QStringLiteral("/VMs"); }
    StorageUsageSnapshot snapshot(const QList<StorageUsageService::VMInput> &vms)
    {
        // Runs the asynchronous snapshot to completion and returns its result.
        return test::runTask(service.snapshot(storage(), vms));
    }

    QTemporaryDir dir;
    ManualClock clock;
    VMDiskUsageProbe probe;
    StorageUsageService service;
};

QStringList usageNames(const StorageUsageSnapshot &snapshot)
{
    QStringList names;
    for (const auto &usage : snapshot.largestVMs)
        names.append(usage.name + u'=' + QString::number(usage.bytes));
    return names;
}

} // namespace

class TestStorageUsageService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emptyLibrary()
    {
        UsageFixture f;
        const StorageUsageSnapshot snapshot = f.snapshot({});
        QCOMPARE(snapshot.vmBytes, 0);
        QCOMPARE(snapshot.cacheBytes, 0);
        QVERIFY(!snapshot.cacheIsPresent);
        QVERIFY(snapshot.largestVMs.isEmpty());
        // Space is known here because the storage folder exists; missingStorageFolder shows the
        // opposite case.
        QVERIFY(snapshot.availableBytes.has_value());
    }

    void missingStorageFolder()
    {
        UsageFixture f;
        const QString elsewhere = makeUsageBundle(f.dir.path() + QStringLiteral("/Other"), QStringLiteral("Far"), 2);
        const StorageUsageSnapshot snapshot = test::runTask(
            f.service.snapshot(f.dir.path() + QStringLiteral("/Missing"), {{QStringLiteral("Far VM"), elsewhere}}));
        QCOMPARE(usageNames(snapshot), QStringList{QStringLiteral("Far VM=135168")});
        QVERIFY(!snapshot.availableBytes.has_value());
    }

    // Seven VMs: all are counted, the five largest listed; inputs and bundles found in the
    // folder are merged by their standardised paths.
    void bundlesAndInputs()
    {
        UsageFixture f;
        QList<StorageUsageService::VMInput> inputs;
        for (int i = 1; i <= 5; ++i) {
            const QString path = makeUsageBundle(f.storage(), QStringLiteral("vm%1.halvane").arg(i), i);
            inputs.append({QStringLiteral("VM %1").arg(i), path});
        }
        // The same bundle twice, once through a detour: one entry, the later name.
        const QString big = makeUsageBundle(f.storage(), QStringLiteral("big.halvane"), 10);
        inputs.append({QStringLiteral("Early name"), big});
        // Resolves through .. to big.halvane, so it merges with the earlier input under the later
        // name: 10 × 65536 + 4096 = 659456.
        inputs.append({QStringLiteral("Big"), f.storage() + QStringLiteral("/vm1.halvane/../big.halvane")});
        inputs.append({QStringLiteral("No path"), QString()});
        inputs.append({QStringLiteral("Gone"), f.storage() + QStringLiteral("/gone.halvane")});
        // Found in the folder only: named after the folder, hidden files inside not counted.
        const QString found = makeUsageBundle(f.storage(), QStringLiteral("Found.halvane"), 7);
        writeUsageFile(found + QStringLiteral("/.hidden-cache"), 20 * usageChunk);
        // Not bundles: no configuration, or hidden.
        writeUsageFile(f.storage() + QStringLiteral("/loose/disk.img"), 30 * usageChunk);
        // Thirty chunks that must not count, because the bundle's name is hidden.
        makeUsageBundle(f.storage(), QStringLiteral(".trash.halvane"), 30);

        const StorageUsageSnapshot snapshot = f.snapshot(inputs);

        // Seven bundles (VM 1 to 5, Big and Found), each with one 4096-byte configuration block.
        // The hidden cache, the loose disk and .trash add nothing, and neither do "No path" or
        // "Gone".
        QCOMPARE(snapshot.vmBytes, (1 + 2 + 3 + 4 + 5 + 10 + 7) * usageChunk + 7 * usageSmallFile);
        QCOMPARE(usageNames(snapshot),
                 (QStringList{"Big=659456", "Found.halvane=462848", "VM 5=331776", "VM 4=266240", "VM 3=200704"}));
        // Two snapshots of the same inputs give different ids, so an id is not derived from the
        // path.
        QVERIFY(snapshot.largestVMs.first().id != f.snapshot(inputs).largestVMs.first().id);
    }

    void cachesCountAllocatedBlocks()
    {
        UsageFixture f;
        const QStringList folders = StorageUsageService::cacheDirectories(f.storage());
        QCOMPARE(folders.size(), 5);
        // The three current cache folders under .halvane-downloads in the storage folder come
        // first, then the two legacy locations.
        QCOMPARE(folders.at(0), f.storage() + QStringLiteral("/.halvane-downloads/IPSW"));
        QCOMPARE(folders.at(1), f.storage() + QStringLiteral("/.halvane-downloads/CloudImages"));
        QCOMPARE(folders.at(2), f.storage() + QStringLiteral("/.halvane-downloads/Installers"));
        QCOMPARE(folders.at(3), DownloadCacheLocation::legacyIPSWDirectory());
        QCOMPARE(folders.at(4), DownloadCacheLocation::legacyLinuxInstallersDirectory());

        // Only hidden files and empty folders: nothing.
        writeUsageFile(folders.at(0) + QStringLiteral("/.partial"), 4 * usageChunk);
        QDir().mkpath(folders.at(1) + QStringLiteral("/empty"));
        QCOMPARE(f.snapshot({}).cacheIsPresent, false);

        // A sparse 64 GiB image holding 3 MiB counts 3 MiB.
        const QString sparse = folders.at(1) + QStringLiteral("/cloud.img");
        QFile image(sparse);
        QVERIFY(image.open(QIODevice::WriteOnly));
        // Resizes to 64 GiB, then seeks to 1 GiB: only the 3 MiB written get blocks, and
        // allocatedBytes counts blocks, not length.
        QVERIFY(image.resize(qint64(64) << 30));
        QVERIFY(image.seek(qint64(1) << 30));
        QCOMPARE(image.write(QByteArray(3 * 1048576, 'z')), qint64(3 * 1048576));
        image.close();
        QCOMPARE(StorageUsageService::allocatedBytes(sparse), qint64(3 * 1048576));
        writeUsageFile(folders.at(3) + QStringLiteral("/restore.ipsw"), 2 * usageChunk);

        const StorageUsageSnapshot snapshot = f.snapshot({});
        // 3 MiB from the sparse image plus 2 chunks in the legacy IPSW folder; the hidden .partial
        // adds nothing.
        QCOMPARE(snapshot.cacheBytes, qint64(3 * 1048576) + 2 * usageChunk);
        QVERIFY(snapshot.cacheIsPresent);
        // A path that does not exist counts as 0.
        QCOMPARE(StorageUsageService::allocatedBytes(f.storage() + QStringLiteral("/nothing")), 0);
    }

    void clearingRemovesOnlyTheCaches()
    {
        UsageFixture f;
        const QStringList folders = StorageUsageService::cacheDirectories(f.storage());
        // Clearing when no cache exists frees 0 bytes.
        QCOMPARE(test::runTask(f.service.clearDownloadCache(f.storage())), 0);

        writeUsageFile(folders.at(0) + QStringLiteral("/a.ipsw"), 2 * usageChunk);
        writeUsageFile(folders.at(4) + QStringLiteral("/b.iso"), 3 * usageChunk);
        // A cache folder that is a link: the link goes, what it points at stays.
        const QString outside = f.dir.path() + QStringLiteral("/outside");
        writeUsageFile(outside + QStringLiteral("/keep.img"), 5 * usageChunk);
        QVERIFY(QFile::link(outside, folders.at(1)));
        const QString bundle = makeUsageBundle(f.storage(), QStringLiteral("vm.halvane"), 1);
        writeUsageFile(f.storage() + QStringLiteral("/.halvane-downloads/other/keep"), usageChunk);

        // Freed bytes are a.ipsw's 2 chunks plus b.iso's 3; the 5-chunk keep.img behind the link
        // is not counted.
        QCOMPARE(test::runTask(f.service.clearDownloadCache(f.storage())), 5 * usageChunk);

        for (const QString &folder : folders)
            QVERIFY2(!QFileInfo(folder).exists() && !QFileInfo(folder).isSymLink(), qPrintable(folder));
        QVERIFY(QFileInfo::exists(outside + QStringLiteral("/keep.img")));
        QVERIFY(QFileInfo::exists(bundle + QStringLiteral("/disk.img")));
        // A sibling folder under .halvane-downloads is not a cache folder, so it stays.
        QVERIFY(QFileInfo::exists(f.storage() + QStringLiteral("/.halvane-downloads/other/keep")));
        // A second clear finds nothing left and frees 0.
        QCOMPARE(test::runTask(f.service.clearDownloadCache(f.storage())), 0);
    }
};

HALVANE_TEST_MAIN(TestStorageUsageService)
#include "tst_storageusageservice.moc"
