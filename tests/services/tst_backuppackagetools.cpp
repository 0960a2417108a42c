/*
 * Qt Test cases for VMBackupService's package tools that look into an archive without unpacking
 * it. They cover parsing zipinfo's total line, reading the manifest, record and single members,
 * estimating the uncompressed size for progress, judging every central directory entry, and
 * refusing cut or patched archives. Other cases punch holes in the zero blocks of disk images.
 * Archives come from the Python fixture writer. Images are written fully allocated so that freed
 * space can be measured through st_blocks or SEEK_DATA/SEEK_HOLE and contents compared by SHA-256.
 * Each test works in a fresh temporary folder.
 */
#include "core/files/FileIO.h"
#include "models/HalvaneError.h"
#include "services/backup/BackupArchiveListing.h"
#include "services/backup/VMBackupService.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

constexpr qint64 packageToolsTestMiB = 1024 * 1024;

// Returns bytes allocated to the file: st_blocks counts 512-byte units whatever the file system's
// block size. Returns -1 when stat fails.
qint64 packageToolsTestAllocated(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512 : -1;
}

// The bytes of `path` that hold data, in whole 4 KiB blocks, as SEEK_DATA/SEEK_HOLE report them:
// unlike st_blocks this leaves out the file system's own bookkeeping (an extent tree block a
// fragmented file keeps after its holes are punched).
qint64 packageToolsTestDataBlocks(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    qint64 total = 0;
    off_t at = 0;
    // Each pass finds the next data region at or after `at`, then the hole that ends it. SEEK_DATA
    // fails past the last data, with ENXIO, and that ends the loop.
    while (true) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0)
            break;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            break;
        // Rounds the region out to whole 4 KiB blocks. A single byte at 28677 counts as the block
        // 28672 to 32768, which is 4096 bytes.
        const qint64 start = qint64(data) / 4096 * 4096;
        const qint64 end = (qint64(hole) + 4095) / 4096 * 4096;
        total += end - start;
        at = hole;
    }
    ::close(fd);
    return total;
}

// A fully allocated file of `size` bytes: zeros, with `data` MiB of 'd' at the start.
void packageToolsTestDenseFile(const QString &path, qint64 size, qint64 dataMiB)
{
    // Every megabyte is written explicitly, zeros included, so the file system has to allocate it.
    // The final check fails the test if the result still has holes, or if stat fails and gives -1.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray zeros(packageToolsTestMiB, '\0');
    const QByteArray data(packageToolsTestMiB, 'd');
    qint64 written = 0;
    while (written < size) {
        // The last piece may be short. A size of 64 MiB - 1 ends with a piece of 1 MiB - 1.
        const qint64 piece = std::min(size - written, packageToolsTestMiB);
        // Pieces before dataMiB MiB are 'd' and the rest zeros. With dataMiB 1, only the first MiB
        // holds data.
        const QByteArray &source = written < dataMiB * packageToolsTestMiB ? data : zeros;
        QCOMPARE(file.write(source.constData(), piece), piece);
        written += piece;
    }
    file.close();
    QVERIFY(packageToolsTestAllocated(path) >= size);
}

// SHA-256 of the whole file, or empty when it cannot be opened. Tests compare it before and after
// punching to show the contents did not change.
QByteArray packageToolsTestHash(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

// A manifest whose uncompressedBytes is 123456, the figure the lookups below expect to read back.
const QByteArray packageToolsTestManifest = R"({"formatVersion": 1, "createdAt": "2026-03-01T12:00:00Z",
"appVersion": "2.1", "engineVersion": "E", "originalName": "U", "originalDirectoryName": "U",
"originalVMPath": "/VMs/U", "uncompressedBytes": 123456})";

// A VM record with the given diskSizeBytes. Its length in bytes depends on the digits, and on the
// sign of a negative size, so the tests recompute it rather than fix a number.
QByteArray packageToolsTestRecord(qint64 diskSize)
{
    return QStringLiteral(R"({"name": "U", "osType": "linux", "vmPath": "/VMs/U", "diskSizeBytes": %1,
"memoryMB": 1, "cpuCount": 1, "sharedFolders": [], "mountedImages": [], "usbStorageDevices": []})")
        .arg(diskSize)
        .toUtf8();
}

} // namespace

class TestBackupPackageTools : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_folder;

    QString path(const QString &name) const { return m_folder->filePath(name); }

private Q_SLOTS:
    void init() { m_folder = std::make_unique<QTemporaryDir>(); }
    void cleanup() { m_folder.reset(); }

    void zipinfoTotals_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("total"); // -1: nothing
        // The total is the number before "bytes uncompressed". The file count and the compressed
        // size around it are ignored.
        QTest::newRow("totals line") << "3 files, 842 bytes uncompressed, 512 bytes compressed:  39.2%" << qint64(842);
        // Only the first "bytes uncompressed" phrase counts, so 7 and not 9.
        QTest::newRow("first of two") << "7 bytes uncompressed\n9 bytes uncompressed" << qint64(7);
        QTest::newRow("largest 64-bit") << "1 file, 18446744073709551615 bytes uncompressed" << qint64(-2);
        QTest::newRow("too large") << "1 file, 18446744073709551616 bytes uncompressed" << qint64(-1);
        QTest::newRow("no phrase") << "3 files, 842 bytes, 512 bytes compressed" << qint64(-1);
        QTest::newRow("no number") << "bytes uncompressed" << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
    }

    void zipinfoTotals()
    {
        QFETCH(QString, text);
        QFETCH(qint64, total);
        const std::optional<quint64> parsed = VMBackupService::parseZipinfoTotal(text);
        // -1 expects no result, and -2 expects the largest quint64, 2^64 - 1, which the qint64
        // column cannot hold. Any other value is expected as it stands.
        if (total == -1)
            QCOMPARE(parsed, std::nullopt);
        else if (total == -2)
            QCOMPARE(parsed, std::optional<quint64>(18446744073709551615ULL));
        else
            QCOMPARE(parsed, std::optional<quint64>(quint64(total)));
    }

    void packageLookedIntoWithoutUnpacking()
    {
        const QString archive = path(QStringLiteral("p.halvanebackup"));
        // The disk entry is given no content but a size of 3000. That is its uncompressed size, as
        // the sum below counts.
        QVERIFY(test::writeZipWithPython(archive, {{QStringLiteral("manifest.json"), packageToolsTestManifest},
                                                   {QStringLiteral("vm-record.json"), packageToolsTestRecord(5000)},
                                                   {QStringLiteral("vm/"), {}, 040755},
                                                   {QStringLiteral("vm/disk.img"), {}, 0100644, 3000}}));
        const auto manifest = test::runTask(VMBackupService::archivedManifest(archive));
        QVERIFY(manifest);
        QCOMPARE(manifest->uncompressedBytes, std::optional<quint64>(123456));
        QCOMPARE(test::runTask(VMBackupService::manifestUncompressedBytes(archive)), std::optional<quint64>(123456));
        // With a manifest present, the progress estimate is the manifest's 123456 and not the
        // archive's real member total.
        QCOMPARE(test::runTask(VMBackupService::expectedUncompressedBytes(archive)), std::optional<quint64>(123456));
        // The sizes of the four members, by hand.
        const quint64 members = quint64(packageToolsTestManifest.size() + packageToolsTestRecord(5000).size() + 3000);
        // The archive total is the sum of every member's uncompressed size. The vm/ folder adds 0.
        QCOMPARE(test::runTask(VMBackupService::zipUncompressedBytes(archive)), std::optional<quint64>(members));
        QCOMPARE(test::runTask(VMBackupService::archivedRecord(archive))->diskSizeBytes, qint64(5000));
        // An absent member or a missing archive gives no result rather than an error.
        QCOMPARE(test::runTask(VMBackupService::archivedMember(QStringLiteral("absent.json"), archive)), std::nullopt);
        QCOMPARE(test::runTask(VMBackupService::archivedManifest(path(QStringLiteral("missing")))), std::nullopt);
        // No problem means the entries are acceptable.
        QCOMPARE(VMBackupService::archiveEntryProblem(archive), std::nullopt);
    }

    void progressEstimateFallsBack_data()
    {
        QTest::addColumn<bool>("withManifest");
        QTest::addColumn<qint64>("diskSize"); // < -1000: no record
        QTest::addColumn<qint64>("expected"); // -1: nothing; -2: the archive's own total
        // Without a manifest the estimate is the larger of the record's disk size and the
        // archive's member total. 1 GiB beats 4000 plus the record's bytes, while a disk of 10
        // loses to them. A negative disk counts as 0, and no record at all leaves the archive
        // total.
        QTest::newRow("record disk larger than archive") << false << qint64(1 << 30) << qint64(1 << 30);
        QTest::newRow("archive larger than record disk") << false << qint64(10) << qint64(-2);
        QTest::newRow("negative disk counts as 0") << false << qint64(-5) << qint64(-2);
        QTest::newRow("no record") << false << qint64(-100000) << qint64(-2);
    }

    void progressEstimateFallsBack()
    {
        QFETCH(bool, withManifest);
        QFETCH(qint64, diskSize);
        QFETCH(qint64, expected);
        QList<test::ZipFixtureEntry> entries{{QStringLiteral("vm/disk.img"), {}, 0100644, 4000}};
        // A disk size above -1000 adds a record. The rows use -100000 for none.
        if (diskSize > -1000)
            entries.append({QStringLiteral("vm-record.json"), packageToolsTestRecord(diskSize)});
        if (withManifest)
            entries.append({QStringLiteral("manifest.json"), packageToolsTestManifest});
        const QString archive = path(QStringLiteral("p.zip"));
        QVERIFY(test::writeZipWithPython(archive, entries));
        // 4000 for the disk entry, plus the record's length when there is one. This is the
        // archive's own total that rows with -2 expect.
        const quint64 archiveTotal = 4000 + (diskSize > -1000 ? quint64(packageToolsTestRecord(diskSize).size()) : 0);
        const std::optional<quint64> estimate = test::runTask(VMBackupService::expectedUncompressedBytes(archive));
        QCOMPARE(estimate, std::optional<quint64>(expected == -2 ? archiveTotal : quint64(expected)));
        // Nothing readable at all: no estimate.
        files::writeInPlace(path(QStringLiteral("junk")), "not a zip");
        QCOMPARE(test::runTask(VMBackupService::expectedUncompressedBytes(path(QStringLiteral("junk")))), std::nullopt);
    }

    void oversizedDocumentIsUnreadable()
    {
        const QString archive = path(QStringLiteral("p.zip"));
        // A member one byte over ArchivedDocumentLimit is expected to give no result at all, not a
        // shortened document.
        QVERIFY(test::writeZipWithPython(archive, {{QStringLiteral("manifest.json"), {}, 0100644,
                                                    VMBackupService::ArchivedDocumentLimit + 1}}));
        QCOMPARE(test::runTask(VMBackupService::archivedMember(QStringLiteral("manifest.json"), archive)),
                 std::nullopt);
    }

    void centralDirectoryIsJudged_data()
    {
        QTest::addColumn<QList<test::ZipFixtureEntry>>("entries");
        QTest::addColumn<bool>("acceptable");
        const test::ZipFixtureEntry manifest{QStringLiteral("manifest.json"), "{}"};
        const test::ZipFixtureEntry record{QStringLiteral("vm-record.json"), "{}"};
        const test::ZipFixtureEntry folder{QStringLiteral("vm/"), {}, 040755};
        // Every row starts from the same valid skeleton of manifest, record and vm/ folder, so the
        // added entries alone decide the verdict.
        const auto with = [&](QList<test::ZipFixtureEntry> extra) {
            return QList<test::ZipFixtureEntry>{manifest, record, folder} + extra;
        };
        // Names may contain spaces, and a folder entry may come after the files inside it.
        QTest::newRow("package") << with({{QStringLiteral("vm/Snapshots/A B/disk.img"), "x"},
                                          {QStringLiteral("vm/Snapshots/"), {}, 040700}})
                                 << true;
        // Mode 0644 carries no file-type bits, and such an entry is still accepted.
        QTest::newRow("entry without a Unix type") << with({{QStringLiteral("vm/x"), "x", 0644}}) << true;
        QTest::newRow("absolute name") << with({{QStringLiteral("/etc/evil"), "x"}}) << false;
        QTest::newRow("dot-dot inside vm") << with({{QStringLiteral("vm/../../evil"), "x"}}) << false;
        QTest::newRow("dot-dot at the top") << with({{QStringLiteral("../evil"), "x"}}) << false;
        QTest::newRow("backslash") << with({{QStringLiteral("vm\\..\\evil"), "x"}}) << false;
        QTest::newRow("empty component") << with({{QStringLiteral("vm//x"), "x"}}) << false;
        // The high octal digits are the Unix file type: 0120 is a symbolic link, 020 a character
        // device, 010 a FIFO and 0140 a socket. Each is refused even inside vm/.
        QTest::newRow("symbolic link") << with({{QStringLiteral("vm/link"), "/etc/passwd", 0120777}}) << false;
        QTest::newRow("device") << with({{QStringLiteral("vm/dev"), {}, 020644}}) << false;
        QTest::newRow("fifo") << with({{QStringLiteral("vm/fifo"), {}, 010644}}) << false;
        QTest::newRow("socket") << with({{QStringLiteral("vm/sock"), {}, 0140644}}) << false;
        // A top-level name outside the package layout, here README, is refused.
        QTest::newRow("stray entry") << with({{QStringLiteral("README"), "x"}}) << false;
        QTest::newRow("vm as a file") << QList<test::ZipFixtureEntry>{manifest, record, {QStringLiteral("vm"), "x"}}
                                      << false;
        QTest::newRow("manifest as a folder") << with({{QStringLiteral("manifest.json/"), {}, 040755}}) << false;
    }

    void centralDirectoryIsJudged()
    {
        QFETCH(QList<test::ZipFixtureEntry>, entries);
        QFETCH(bool, acceptable);
        const QString archive = path(QStringLiteral("p.zip"));
        QVERIFY(test::writeZipWithPython(archive, entries));
        const std::optional<QString> problem = VMBackupService::archiveEntryProblem(archive);
        // Passes when a problem is reported exactly for the rows marked unacceptable. On failure
        // the message shows the problem, or "accepted".
        QVERIFY2(problem.has_value() != acceptable, qPrintable(problem.value_or(QStringLiteral("accepted"))));
    }

    void damagedArchivesHaveNoDirectory()
    {
        const QString archive = path(QStringLiteral("p.zip"));
        QVERIFY(test::writeZipWithPython(archive, {{QStringLiteral("manifest.json"), "{}"}}));
        QByteArray bytes = files::read(archive);
        QVERIFY(!VMBackupService::archiveEntryProblem(archive));
        // Cut at every length: never accepted, never a crash.
        for (qsizetype length = 0; length < bytes.size(); ++length) {
            files::writeInPlace(archive, bytes.left(length));
            // The end-of-central-directory record lies at the very end, so each strict prefix cuts
            // into it. Every length must be reported as a problem.
            QVERIFY2(VMBackupService::archiveEntryProblem(archive), qPrintable(QString::number(length)));
        }
        QVERIFY(VMBackupService::archiveEntryProblem(path(QStringLiteral("missing"))));
        // The end record's directory size reaching past the archive.
        QByteArray oversized = bytes;
        const qsizetype end = oversized.lastIndexOf(QByteArray("PK\x05\x06", 4));
        // Offset 12 of the end record is the central directory size. Setting its low byte to 0xff
        // makes the directory claim more bytes than lie before the end record.
        oversized[end + 12] = char(0xff);
        files::writeInPlace(archive, oversized);
        QVERIFY(VMBackupService::archiveEntryProblem(archive));
    }

    void zeroRunsAreDeallocated()
    {
        const QString disk = path(QStringLiteral("disk.img"));
        // 100 MiB with only the first MiB as data, so 99 MiB of zeros can be freed. That is the
        // figure punchZeroHolesInFile must return.
        packageToolsTestDenseFile(disk, 100 * packageToolsTestMiB, 1);
        const QByteArray before = packageToolsTestHash(disk);
        QCOMPARE(VMBackupService::punchZeroHolesInFile(disk), 99 * packageToolsTestMiB);
        QCOMPARE(QFileInfo(disk).size(), 100 * packageToolsTestMiB);
        QCOMPARE(packageToolsTestHash(disk), before);
        // At most 2 MiB may stay allocated: the data MiB, plus up to one more for what the file
        // system keeps.
        QVERIFY2(packageToolsTestAllocated(disk) <= 2 * packageToolsTestMiB,
                 qPrintable(QString::number(packageToolsTestAllocated(disk))));
        // A missing file frees nothing and returns 0 instead of throwing.
        QCOMPARE(VMBackupService::punchZeroHolesInFile(path(QStringLiteral("missing"))), qint64(0));
    }

    void wholeZeroBlocksArePunched_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("dataOffset"); // one byte of data there, or -1
        QTest::addColumn<qint64>("allocated");  // afterwards, by hand from the 4 KiB rule
        // Only whole 4 KiB zero blocks are punched. 64 MiB - 1 ends in a 4095-byte block that
        // stays allocated, so 4096 bytes remain.
        QTest::newRow("short last block stays") << 64 * packageToolsTestMiB - 1 << qint64(-1) << qint64(4096);
        QTest::newRow("whole blocks only") << 64 * packageToolsTestMiB << qint64(-1) << qint64(0);
        // 10 KiB is two whole blocks and a 2 KiB tail. The tail's block stays and counts as 4096.
        QTest::newRow("small file") << qint64(10 * 1024) << qint64(-1) << qint64(4096);
        // One byte at 28677 keeps its block, 28672 to 32768, and every other block goes.
        QTest::newRow("one data byte keeps its block") << qint64(1024 * 1024) << qint64(4096 * 7 + 5) << qint64(4096);
        // 8292 bytes, with data at 8291 in the short last block 8192 to 8292. That block stays
        // either way, and the two whole zero blocks before it go.
        QTest::newRow("data in the short last block") << qint64(8192 + 100) << qint64(8192 + 99) << qint64(4096);
    }

    void wholeZeroBlocksArePunched()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, dataOffset);
        QFETCH(qint64, allocated);
        // The image sits two folders down, so punchZeroHoles, given only vm, has to walk into
        // subfolders.
        QDir().mkpath(path(QStringLiteral("vm/deep")));
        const QString file = path(QStringLiteral("vm/deep/disk.img"));
        packageToolsTestDenseFile(file, size, 0);
        if (dataOffset >= 0) {
            QFile edit(file);
            QVERIFY(edit.open(QIODevice::ReadWrite));
            QVERIFY(edit.seek(dataOffset));
            QCOMPARE(edit.write("d", 1), qint64(1));
        }
        const QByteArray before = packageToolsTestHash(file);
        VMBackupService::punchZeroHoles(path(QStringLiteral("vm")));
        // Counted with SEEK_DATA rather than st_blocks, which can keep extent blocks after
        // punching.
        QCOMPARE(packageToolsTestDataBlocks(file), allocated);
        QCOMPARE(QFileInfo(file).size(), size);
        QCOMPARE(packageToolsTestHash(file), before);
    }

    void punchingStopsWhenCancelled()
    {
        const QString disk = path(QStringLiteral("disk.img"));
        packageToolsTestDenseFile(disk, 64 * packageToolsTestMiB, 0);
        // The token is cancelled before the call, so the first check must throw CancelledError and
        // leave the file fully allocated.
        CancellationToken token;
        token.cancel();
        QVERIFY_THROWS_EXCEPTION(CancelledError, VMBackupService::punchZeroHolesInFile(disk, token));
        QVERIFY(packageToolsTestAllocated(disk) >= 64 * packageToolsTestMiB);
    }
};

HALVANE_TEST_MAIN(TestBackupPackageTools)
#include "tst_backuppackagetools.moc"
