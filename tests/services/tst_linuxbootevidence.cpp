/*
 * Checks LinuxBootEvidenceInspector::diskShowsBootableSystem against real partitioned images.
 * sfdisk writes a GPT or MBR table, mkfs.fat puts a FAT32 volume inside one partition, and mtools
 * fills the volume with folders and files. buildDisk turns a Layout and a list of Steps into such
 * an image. evidence runs a table of layouts and trees, while damagedFields, truncatedImages and
 * mutatedImagesNeverCrash overwrite or cut the one valid image built in initTestCase. BytePatch
 * puts patched bytes back when it leaves scope, so the shared image is valid again before the next
 * row or round.
 */
#include "core/logging/Logger.h"
#include "core/process/ProcessRunner.h"
#include "services/provisioning/LinuxBootEvidenceInspector.h"
#include "support/DiskTools.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

using namespace halvane;
using LinuxBootEvidenceInspector::diskShowsBootableSystem;

namespace {

constexpr qint64 mib = 1024 * 1024;

// Disks are real GPT (or MBR) images made with sfdisk, with a FAT32 file system made by
// mkfs.fat and filled with mtools, all on plain sparse files.
enum class Layout {
    EspFirst,        // GPT; the ESP is entry 1 at 1 MiB
    EspThird,        // GPT; Linux, swap, then the ESP as entry 3
    LinuxOnly,       // GPT; the FAT volume sits in a Linux filesystem partition
    MbrOnly,         // MBR with an EFI partition type, no GPT
    EspWith4KSectors // GPT; the ESP's file system uses 4096-byte sectors
};

// How each Layout becomes an image: the sfdisk script, the FAT volume's start, sector size and
// size, and the length of the image file.
struct LayoutSpec
{
    const char *table;
    qint64 fatStartSector; // in 512-byte disk sectors
    // Bytes per sector given to mkfs.fat. With one sector per cluster, this is also the cluster
    // size.
    int fatSectorSize;
    // Volume size in KiB, passed as mkfs.fat's block count.
    qint64 fatSizeKiB;
    // Length of the sparse image file in bytes.
    qint64 imageSize;
};

LayoutSpec specFor(Layout layout)
{
    switch (layout) {
    case Layout::EspFirst:
        // 2048 sectors × 512 bytes puts the partition at 1 MiB. 73728 sectors make a 36 MiB
        // partition, matched by a 36864 KiB volume, inside a 40 MiB image.
        return {"label: gpt\nunit: sectors\nstart=2048, size=73728, type=U\n", 2048, 512, 36864,
                40 * mib};
    case Layout::EspThird:
        // The Linux and swap partitions fill sectors 2048 to 6143, so the ESP starts at sector
        // 6144, which is 3 MiB.
        return {"label: gpt\nunit: sectors\nstart=2048, size=2048, type=L\n"
                "start=4096, size=2048, type=S\nstart=6144, size=73728, type=U\n",
                6144, 512, 36864, 40 * mib};
    case Layout::LinuxOnly:
        return {"label: gpt\nunit: sectors\nstart=2048, size=73728, type=L\n", 2048, 512, 36864,
                40 * mib};
    case Layout::MbrOnly:
        return {"label: dos\nunit: sectors\nstart=2048, size=73728, type=ef\n", 2048, 512, 36864,
                40 * mib};
    case Layout::EspWith4KSectors:
        // 800000 sectors × 512 bytes is 409600000 bytes, the same as the 400000 KiB volume, inside
        // a 400 MiB (419430400-byte) image.
        return {"label: gpt\nunit: sectors\nstart=2048, size=800000, type=U\n", 2048, 4096, 400000,
                400 * mib};
    }
    // Reached only for a value outside the enum; the zeroed spec has no table.
    return {};
}



// What goes into the FAT volume, in order.
struct Step
{
    // Directory makes a folder and File copies a one-byte payload. RemoveDirectory deletes an
    // empty folder, and Files copies count payloads named F01.TXT, F02.TXT and so on.
    enum Kind { Directory, File, RemoveDirectory, Files };
    Kind kind;
    const char *path;
    int count = 0; // Files: how many 8.3 files F01.TXT… to put into `path`
};

struct Disk
{
    QString path;
    qint64 fatOffset = 0; // byte offset of the FAT volume
};

// Builds the image for a layout, fills in disk, and returns an empty string on success or the
// first problem met. The file is sized sparsely before sfdisk writes the table. mkfs.fat then
// formats the partition in place, and mtools applies each step in order.
QString buildDisk(const QString &folder, const QString &name, Layout layout,
                  const QList<Step> &steps, Disk *disk)
{
    const LayoutSpec spec = specFor(layout);
    disk->path = folder + u'/' + name + QStringLiteral(".img");
    // For EspThird this is 6144 × 512 = 3145728.
    disk->fatOffset = spec.fatStartSector * 512;
    QFile image(disk->path);
    if (!image.open(QIODevice::WriteOnly | QIODevice::Truncate) || !image.resize(spec.imageSize))
        return QStringLiteral("cannot create ") + disk->path;
    image.close();
    // The layout's table script is handed to sfdisk together with the image path.
    QString problem = test::runDiskTool(QStringLiteral("sfdisk"), {QStringLiteral("-q"), disk->path}, spec.table);
    if (problem.isEmpty()) {
        // mkfs.fat's --offset counts in sectors of the volume's own size: 1048576 / 512 = 2048 for
        // EspFirst, and 1048576 / 4096 = 256 for the 4K layout. -s 1 gives one sector per cluster.
        problem = test::runDiskTool(QStringLiteral("mkfs.fat"),
                      {QStringLiteral("-F"), QStringLiteral("32"), QStringLiteral("-S"),
                       QString::number(spec.fatSectorSize), QStringLiteral("-s"), QStringLiteral("1"),
                       QStringLiteral("--offset"),
                       QString::number(disk->fatOffset / spec.fatSectorSize), disk->path,
                       QString::number(spec.fatSizeKiB)});
    }
    // mtools opens the volume inside the image through the "image@@byte-offset" form, so no
    // partition device is needed.
    const QString volume = disk->path + QStringLiteral("@@") + QString::number(disk->fatOffset);
    // The one-byte payload that every File and Files step copies.
    const QString payload = folder + QStringLiteral("/payload.bin");
    QFile payloadFile(payload);
    if (!payloadFile.open(QIODevice::WriteOnly) || payloadFile.write("x") != 1)
        return QStringLiteral("cannot write ") + payload;
    payloadFile.close();
    // A failure in sfdisk, in mkfs.fat or in an earlier step stops the loop, so the first problem
    // is the one returned.
    for (const Step &step : steps) {
        if (!problem.isEmpty())
            break;
        // "::" names the drive that -i points at.
        const QString target = QStringLiteral("::") + QLatin1String(step.path);
        switch (step.kind) {
        case Step::Directory:
            problem = test::runDiskTool(QStringLiteral("mmd"), {QStringLiteral("-i"), volume, target});
            break;
        case Step::RemoveDirectory:
            problem = test::runDiskTool(QStringLiteral("mrd"), {QStringLiteral("-i"), volume, target});
            break;
        case Step::File:
            problem = test::runDiskTool(QStringLiteral("mcopy"), {QStringLiteral("-i"), volume, payload, target});
            break;
        case Step::Files:
            // With count 13, this copies F01.TXT through F13.TXT; the loop stops early once a copy
            // fails.
            for (int i = 1; i <= step.count && problem.isEmpty(); ++i) {
                problem = test::runDiskTool(QStringLiteral("mcopy"),
                              {QStringLiteral("-i"), volume, payload,
                               target + QStringLiteral("/F%1.TXT").arg(i, 2, 10, QLatin1Char('0'))});
            }
            break;
        }
    }
    return problem;
}

// Returns an empty array when open or seek fails; a read near the end may return fewer than length
// bytes.
QByteArray readBytes(const QString &path, qint64 offset, qint64 length)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return {};
    return file.read(length);
}

// Opens ReadWrite without truncating, so bytes outside the range keep their values and a write
// past the end grows the file.
bool writeBytes(const QString &path, qint64 offset, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.seek(offset)
           && file.write(bytes) == bytes.size();
}

// Offset of `needle` in the first `span` bytes from `from`, or -1.
qint64 findBytes(const QString &path, qint64 from, qint64 span, const QByteArray &needle)
{
    // Searches only the bytes actually read, so a span past the end of the file just searches
    // fewer bytes.
    const qsizetype at = readBytes(path, from, span).indexOf(needle);
    return at < 0 ? -1 : from + at;
}

// Puts other bytes at an offset for the lifetime of the object.
class BytePatch
{
public:
    // Saves the bytes currently at offset, then writes the replacement. The patch counts as
    // applied only when a full-length original was read and the write succeeded.
    BytePatch(QString path, qint64 offset, const QByteArray &bytes)
        : m_path(std::move(path)), m_offset(offset),
          m_original(readBytes(m_path, offset, bytes.size()))
    {
        m_applied = m_original.size() == bytes.size() && writeBytes(m_path, offset, bytes);
    }
    // Restores only what it changed; a patch that failed leaves the file untouched.
    ~BytePatch()
    {
        if (m_applied)
            writeBytes(m_path, m_offset, m_original);
    }
    // Not copyable, because two owners would restore the same bytes twice.
    BytePatch(const BytePatch &) = delete;
    BytePatch &operator=(const BytePatch &) = delete;

    bool isApplied() const { return m_applied; }

private:
    QString m_path;
    qint64 m_offset;
    QByteArray m_original;
    bool m_applied = false;
};

// Encodes an integer in little-endian byte order for on-disk fields; littleEndian<quint32>(96)
// gives 60 00 00 00.
template<typename T>
QByteArray littleEndian(T value)
{
    QByteArray bytes(sizeof(T), Qt::Uninitialized);
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// A FAT short-name entry as stored: the name padded with spaces to 11 bytes, followed by the
// attribute byte with its directory bit set. Searching for it finds EFI's entry in the root
// directory.
const QByteArray efiDirectoryEntry = QByteArray("EFI        \x10", 12);
// The same form for the "." entry that opens a subdirectory; the tests take the first match as the
// start of EFI's own directory cluster.
const QByteArray dotEntry = QByteArray(".          \x10", 12);

// Each row names a layout, the steps that fill its volume, and whether the probe should report a
// bootable system.
const struct EvidenceCase
{
    const char *name;
    Layout layout;
    QList<Step> steps;
    bool expected;
} evidenceCases[] = {
    {"ESP with EFI/BOOT", Layout::EspFirst, {{Step::Directory, "/EFI"}, {Step::Directory, "/EFI/BOOT"}},
     true},
    {"ESP as the third entry", Layout::EspThird,
     {{Step::Directory, "/EFI"}, {Step::Directory, "/EFI/debian"}}, true},
    {"file system with 4096-byte sectors", Layout::EspWith4KSectors,
     {{Step::Directory, "/EFI"}, {Step::Directory, "/EFI/BOOT"}}, true},
    {"long-named distribution folder", Layout::EspFirst,
     {{Step::File, "/README"}, {Step::Directory, "/EFI"}, {Step::File, "/EFI/grub.cfg"},
      {Step::Directory, "/EFI/Fedora Linux"}},
     true},
    {"empty ESP", Layout::EspFirst, {}, false},
    {"EFI holding only . and ..", Layout::EspFirst, {{Step::Directory, "/EFI"}}, false},
    {"EFI holding only files", Layout::EspFirst,
     {{Step::Directory, "/EFI"}, {Step::File, "/EFI/BOOTAA64.EFI"}}, false},
    {"EFI is a file", Layout::EspFirst, {{Step::File, "/EFI"}}, false},
    {"subfolder deleted again", Layout::EspFirst,
     {{Step::Directory, "/EFI"}, {Step::Directory, "/EFI/BOOT"}, {Step::RemoveDirectory, "/EFI/BOOT"}},
     false},
    // 512-byte clusters hold 16 entries: ".", "..", 13 files and BOOT still fit…
    {"subfolder as the last entry of the first cluster", Layout::EspFirst,
     {{Step::Directory, "/EFI"}, {Step::Files, "/EFI", 13}, {Step::Directory, "/EFI/BOOT"}}, true},
    // …one more file pushes BOOT into the directory's second cluster, which is never read.
    {"subfolder only in the second cluster", Layout::EspFirst,
     {{Step::Directory, "/EFI"}, {Step::Files, "/EFI", 14}, {Step::Directory, "/EFI/BOOT"}}, false},
    {"Linux filesystem partition only", Layout::LinuxOnly,
     {{Step::Directory, "/EFI"}, {Step::Directory, "/EFI/BOOT"}}, false},
    {"MBR disk without GPT", Layout::MbrOnly,
     {{Step::Directory, "/EFI"}, {Step::Directory, "/EFI/BOOT"}}, false},
};

} // namespace

class LinuxBootEvidenceTest : public QObject
{
    Q_OBJECT

private:
    // Holds every image, and is removed together with the test object.
    QTemporaryDir m_folder;
    // Built once in initTestCase and patched in place by the later tests.
    Disk m_valid; // GPT, ESP first, EFI/BOOT

private Q_SLOTS:
    void initTestCase()
    {
        // Each tool is also searched for in the sbin folders, which PATH may not include.
        for (const char *name : {"sfdisk", "mkfs.fat", "mmd", "mrd", "mcopy"})
            QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(name), {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
                          .isEmpty(),
                     name);
        QVERIFY(m_folder.isValid());
        const QString problem = buildDisk(m_folder.path(), QStringLiteral("valid"), Layout::EspFirst,
                                          {{Step::Directory, "/EFI"}, {Step::Directory, "/EFI/BOOT"}},
                                          &m_valid);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The later negative rows only mean something if the untouched image passes here.
        QVERIFY(diskShowsBootableSystem(m_valid.path));
    }

    void evidence_data()
    {
        QTest::addColumn<int>("index");
        // Rows carry an index into evidenceCases rather than the case itself.
        for (int i = 0; i < int(std::size(evidenceCases)); ++i)
            QTest::newRow(evidenceCases[i].name) << i;
    }

    void evidence()
    {
        QFETCH(int, index);
        const EvidenceCase &testCase = evidenceCases[index];
        Disk disk;
        const QString problem = buildDisk(m_folder.path(), QStringLiteral("case%1").arg(index),
                                          testCase.layout, testCase.steps, &disk);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(diskShowsBootableSystem(disk.path), testCase.expected);
        QFile::remove(disk.path);
    }

    void damagedFields_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("expected");

        // The GPT header sits at byte 512 (LBA 1). Its fields used below are +72 for the entry
        // array LBA, +80 for the entry count and +84 for the entry size.
        const qint64 header = 512;
        const qint64 espEntry = 1024; // entry 1 of the array at LBA 2
        const qint64 boot = m_valid.fatOffset;
        // Writes back the byte already there, so this row checks that patching by itself changes
        // nothing.
        QTest::newRow("untouched") << header << readBytes(m_valid.path, header, 1) << true;
        QTest::newRow("signature") << header << QByteArray("EFI PARX") << false;
        QTest::newRow("entry size 96") << header + 84 << littleEndian<quint32>(96) << false;
        QTest::newRow("entry size 2048") << header + 84 << littleEndian<quint32>(2048) << false;
        // An entry size of 1024 still puts entry 1 at byte 1024, so the ESP is still found.
        QTest::newRow("entry size 1024") << header + 84 << littleEndian<quint32>(1024) << true;
        QTest::newRow("entry count 0") << header + 80 << littleEndian<quint32>(0) << false;
        QTest::newRow("entry count 600") << header + 80 << littleEndian<quint32>(600) << false;
        // A count of 1 still covers the ESP, which is entry 1.
        QTest::newRow("entry count 1") << header + 80 << littleEndian<quint32>(1) << true;
        // 2^30 sectors × 512 bytes is 512 GiB, far past the 40 MiB image.
        QTest::newRow("entry array past the end") << header + 72 << littleEndian<quint64>(1u << 30)
                                                  << false;
        // 2^56 × 512 = 2^65, so the byte offset of such an LBA no longer fits in 64 bits; 2^64-1
        // overflows the same way.
        QTest::newRow("entry array LBA overflows") << header + 72
                                                   << littleEndian<quint64>(quint64(1) << 56) << false;
        QTest::newRow("entry array LBA 2^64-1") << header + 72 << littleEndian<quint64>(~quint64(0))
                                                << false;
        // Overwrites the first byte of the ESP entry, the start of its type GUID.
        QTest::newRow("ESP type changed") << espEntry << QByteArray("\x29", 1) << false;
        // +32 is the entry's first LBA; 2^24 sectors × 512 bytes is 8 GiB, past the image.
        QTest::newRow("ESP start past the end") << espEntry + 32 << littleEndian<quint64>(1u << 24)
                                                << false;
        // 2^60 × 512 overflows 64 bits.
        QTest::newRow("ESP start overflows") << espEntry + 32 << littleEndian<quint64>(quint64(1) << 60)
                                             << false;
        QTest::newRow("ESP start 2^64-1") << espEntry + 32 << littleEndian<quint64>(~quint64(0))
                                          << false;
        // Boot-sector fields at fatOffset: +11 bytes per sector, +13 sectors per cluster, +14
        // reserved sectors, +16 number of FATs, +36 sectors per FAT, +44 root cluster. 256, 511,
        // 4097 and 8192 bytes per sector are refused, while 512 and 4096 pass in the valid and 4K
        // images.
        QTest::newRow("bytes per sector 256") << boot + 11 << littleEndian<quint16>(256) << false;
        QTest::newRow("bytes per sector 511") << boot + 11 << littleEndian<quint16>(511) << false;
        QTest::newRow("bytes per sector 8192") << boot + 11 << littleEndian<quint16>(8192) << false;
        QTest::newRow("bytes per sector 4097") << boot + 11 << littleEndian<quint16>(4097) << false;
        // 0, 129 and 255 sectors per cluster are all refused; neither 129 nor 255 is a power of
        // two.
        QTest::newRow("sectors per cluster 0") << boot + 13 << QByteArray(1, '\0') << false;
        QTest::newRow("sectors per cluster 255") << boot + 13 << QByteArray(1, '\xff') << false;
        QTest::newRow("sectors per cluster 129") << boot + 13 << QByteArray(1, '\x81') << false;
        QTest::newRow("reserved sectors 0") << boot + 14 << littleEndian<quint16>(0) << false;
        QTest::newRow("FATs 0") << boot + 16 << QByteArray(1, '\0') << false;
        QTest::newRow("sectors per FAT 0") << boot + 36 << littleEndian<quint32>(0) << false;
        QTest::newRow("root cluster 0") << boot + 44 << littleEndian<quint32>(0) << false;
        QTest::newRow("root cluster 1") << boot + 44 << littleEndian<quint32>(1) << false;
        // 0x0ffffff0 lies beyond the clusters a 36 MiB volume holds.
        QTest::newRow("root cluster past the end") << boot + 44 << littleEndian<quint32>(0x0ffffff0)
                                                   << false;
        // 2^32-1 sectors per FAT pushes the data area far past the image.
        QTest::newRow("sectors per FAT 2^32-1") << boot + 36 << littleEndian<quint32>(0xffffffff)
                                                << false;

        // The directory entries themselves.
        const qint64 efiEntry = findBytes(m_valid.path, boot, 2 * mib, efiDirectoryEntry);
        const qint64 efiDot = findBytes(m_valid.path, boot, 2 * mib, dotEntry);
        QVERIFY(efiEntry > boot && efiDot > efiEntry);
        // The short name is matched as stored; "efi" in lower case is another name.
        QTest::newRow("lower-case efi") << efiEntry << QByteArray("efi") << false;
        QTest::newRow("EFI entry deleted") << efiEntry << QByteArray("\xe5", 1) << false;
        QTest::newRow("end marker before EFI") << efiEntry << QByteArray(1, '\0') << false;
        // +11 is the attribute byte: 0x0f marks a long-name part and 0x20 a plain file.
        QTest::newRow("EFI entry is a long-name part") << efiEntry + 11 << QByteArray("\x0f", 1)
                                                       << false;
        QTest::newRow("EFI loses its directory bit") << efiEntry + 11 << QByteArray("\x20", 1) << false;
        // Cluster 0 points before the data area; that region is read like any other.
        // (bytes 20 to 27: the cluster's high half, the write time and date, its low half)
        QTest::newRow("EFI first cluster 0") << efiEntry + 20 << QByteArray(8, '\0') << false;
        // Writing 0x0fff into the high half gives a first cluster of at least 0x0fff0000, past the
        // volume.
        QTest::newRow("EFI first cluster past the end") << efiEntry + 20 << littleEndian<quint16>(0x0fff)
                                                        << false;
        // BOOT is the third entry of the EFI directory.
        QTest::newRow("BOOT deleted") << efiDot + 64 << QByteArray("\xe5", 1) << false;
        // efiDot + 64 skips two 32-byte entries, "." and "..", to reach BOOT.
        QTest::newRow("BOOT named .") << efiDot + 64 << QByteArray(".   ") << false;
        QTest::newRow("BOOT named ..") << efiDot + 64 << QByteArray("..  ") << false;
        QTest::newRow("end marker before BOOT") << efiDot + 64 << QByteArray(1, '\0') << false;
        QTest::newRow("BOOT a file") << efiDot + 64 + 11 << QByteArray("\x20", 1) << false;
        QTest::newRow("BOOT a long-name part") << efiDot + 64 + 11 << QByteArray("\x0f", 1) << false;
        // Attribute 0x16 still has the directory bit set, so BOOT still counts.
        QTest::newRow("BOOT with more attributes") << efiDot + 64 + 11 << QByteArray("\x16", 1) << true;
        // Renaming "." has no effect, because the probe does not depend on the name of EFI's first
        // entry.
        QTest::newRow("\".\" renamed X") << efiDot << QByteArray("X") << true;
    }

    void damagedFields()
    {
        QFETCH(qint64, offset);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, expected);
        // Each row patches the shared image, and the patch is restored when it leaves scope at the
        // end of the row.
        BytePatch patch(m_valid.path, offset, bytes);
        QVERIFY(patch.isApplied());
        QCOMPARE(diskShowsBootableSystem(m_valid.path), expected);
    }

    void truncatedImages()
    {
        const qint64 efiDot = findBytes(m_valid.path, m_valid.fatOffset, 2 * mib, dotEntry);
        QVERIFY(efiDot > 0);
        const qint64 evidenceEnd = efiDot + 512; // the end of the EFI directory's first cluster
        const QString path = m_folder.path() + QStringLiteral("/truncated.img");
        QFile::remove(path);
        // Copies only the bytes up to the end of EFI's first cluster into a new file. The probe
        // still passes, so all the evidence lies within that prefix.
        QVERIFY(writeBytes(path, 0, readBytes(m_valid.path, 0, evidenceEnd)));
        QVERIFY(diskShowsBootableSystem(path));

        // Cut shorter and shorter: each region the probe needs is cut at every byte near its
        // edges, the rest in strides.
        const qint64 edges[] = {0, 512, 1024, 1024 + 128, 1024 + 16384, m_valid.fatOffset,
                                m_valid.fatOffset + 512, efiDot - 512, efiDot};
        // The edges are the GPT header at 512, the entry array at 1024, the end of entry 1 at
        // 1152, and the end of a 128 × 128-byte array at 17408. After them come the boot sector
        // and its end, the 512 bytes before efiDot, and efiDot itself.
        QList<qint64> cuts;
        // Strides of 4099 = 8 × 512 + 3 bytes shift each cut 3 bytes further within its sector
        // than the one before.
        for (qint64 size = evidenceEnd - 1; size >= 0; size -= 4099)
            cuts.append(size);
        for (qint64 edge : edges) {
            for (qint64 delta = -3; delta <= 3; ++delta) {
                if (edge + delta >= 0 && edge + delta < evidenceEnd)
                    cuts.append(edge + delta);
            }
        }
        // Largest size first, so each resize only shrinks the file and never refills it with
        // zeros.
        std::sort(cuts.begin(), cuts.end(), std::greater<>());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        for (qint64 size : cuts) {
            QVERIFY(file.resize(size));
            // Every cut must be rejected, and the failing size is printed.
            QVERIFY2(!diskShowsBootableSystem(path), qPrintable(QString::number(size)));
        }
    }

    // Whatever the bytes, the probe answers and stays inside its buffers (run under the
    // sanitizers to see the second half of that).
    void mutatedImagesNeverCrash()
    {
        const qint64 boot = m_valid.fatOffset;
        const qint64 efiEntry = findBytes(m_valid.path, boot, 2 * mib, efiDirectoryEntry);
        const qint64 efiDot = findBytes(m_valid.path, boot, 2 * mib, dotEntry);
        QVERIFY(efiEntry > 0 && efiDot > 0);
        // Start of the 512-byte sector holding EFI's root entry; an entry at byte 1049632 would
        // give 1049600.
        const qint64 rootStart = efiEntry - efiEntry % 512;
        // Regions: the 92-byte GPT header, entry 1, the first 64 bytes of the boot sector, the
        // root sector around EFI, and the first four entries of EFI's directory.
        const struct
        {
            qint64 start;
            qint64 length;
        } regions[] = {{512, 92}, {1024, 128}, {boot, 64}, {rootStart, 128}, {efiDot, 128}};

        int answered = 0;
        for (const auto &region : regions) {
            // 540 bytes in all, each set to five values in turn: three bit flips of the original,
            // 0x00 and 0xff, for 2700 probes.
            for (qint64 offset = region.start; offset < region.start + region.length; ++offset) {
                const char original = readBytes(m_valid.path, offset, 1).at(0);
                for (char value : {char(original ^ 0x01), char(original ^ 0x80), char(original ^ 0xff),
                                   '\0', '\xff'}) {
                    // Scoped to one value, so the byte is restored before the next value is tried.
                    BytePatch patch(m_valid.path, offset, QByteArray(1, value));
                    QVERIFY(patch.isApplied());
                    answered += diskShowsBootableSystem(m_valid.path) ? 1 : 0;
                }
            }
        }

        // Several bytes at once, anywhere in those regions.
        QRandomGenerator random(20240601);
        // The fixed seed makes every run mutate the same offsets with the same bytes.
        for (int round = 0; round < 3000; ++round) {
            const auto &region = regions[random.bounded(int(std::size(regions)))];
            const qint64 offset = region.start + random.bounded(int(region.length));
            // Runs of 1 to 8 random bytes, which may extend past the end of their region.
            QByteArray bytes(1 + random.bounded(8), Qt::Uninitialized);
            for (char &byte : bytes)
                byte = char(random.bounded(256));
            BytePatch patch(m_valid.path, offset, bytes);
            QVERIFY(patch.isApplied());
            answered += diskShowsBootableSystem(m_valid.path) ? 1 : 0;
        }
        QVERIFY(answered > 0); // many mutations hit bytes the probe does not look at
        // With every patch restored, the image must pass again.
        QVERIFY(diskShowsBootableSystem(m_valid.path));
    }

    void unreadableFiles()
    {
        // Captures log output from here to the end of the test.
        LogCapture capture;
        // A missing file, a folder and an empty file all answer false and log nothing under the
        // LinuxBootEvidence category.
        QVERIFY(!diskShowsBootableSystem(m_folder.path() + QStringLiteral("/missing.img")));
        QVERIFY(!diskShowsBootableSystem(m_folder.path()));
        const QString empty = m_folder.path() + QStringLiteral("/empty.img");
        QVERIFY(writeBytes(empty, 0, {}));
        QVERIFY(!diskShowsBootableSystem(empty));
        QVERIFY(capture.messages(QStringLiteral("LinuxBootEvidence")).isEmpty());

        // A file whose reads fail: this process's own memory, unmapped at low addresses.
        if (!QFile::exists(QStringLiteral("/proc/self/mem")))
            QSKIP("no /proc/self/mem to fail a read");
        // The probe answers false and leaves exactly one captured entry, at Debug level, beginning
        // with the failure prefix.
        QVERIFY(!diskShowsBootableSystem(QStringLiteral("/proc/self/mem")));
        const QList<LogEntry> entries = capture.entries();
        QCOMPARE(entries.size(), 1);
        QVERIFY(entries.at(0).level == LogLevel::Debug);
        QVERIFY2(entries.at(0).message.startsWith(QStringLiteral("Boot evidence probe failed: ")),
                 qPrintable(entries.at(0).message));
    }
};

HALVANE_TEST_MAIN(LinuxBootEvidenceTest)
#include "tst_linuxbootevidence.moc"
