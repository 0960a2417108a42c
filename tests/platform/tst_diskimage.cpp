/*
 * Tests the layered disk image code: encoding, decoding and rejecting layer headers, refusing
 * damaged or unsuitable files with an error code and description, and creating, writing, reading,
 * growing and stacking images. Every test works on files in one temporary directory owned by the
 * test object. The helpers at the top write and read those files, fill buffers with a repeating
 * pattern, measure the space the file system really allocated, and turn a thrown PlatformError
 * into its code. Stacks are built bottom-up with appending: reads fall through to lower layers,
 * and writes land only in the top one.
 */
#include "platform/diskimage/DiskImage.h"
#include "platform/diskimage/DiskImageError.h"
#include "platform/diskimage/LayerImageFormat.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QtEndian>

#include <functional>
#include <sys/stat.h>
#include <zlib.h>

using namespace halvane;
using namespace halvane::diskimage;

namespace {

// Binary units. 64 * KiB is 65536 bytes, the default cluster size that headerRoundTrip expects
// from make.
constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;
constexpr qint64 GiB = 1024 * MiB;

// Bytes the file system has allocated for the file.
qint64 allocatedBytes(const QString &path)
{
    struct stat info = {};
    // Returns -1 when stat fails, so a size check built on it fails instead of passing on garbage.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // st_blocks counts 512-byte units. This gives the space actually in use, which for a sparse
    // file is far below its apparent size.
    return qint64(info.st_blocks) * 512;
}

// Bytes that repeat every 251 positions. A slice read 512 or 4096 bytes off its place holds
// different bytes (512 mod 251 is 10), so misplaced blocks show up. Adding to the seed wraps
// within char.
QByteArray pattern(char seed, qint64 length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i)
        bytes[i] = char(seed + (i % 251));
    return bytes;
}

void writeFile(const QString &path, const QByteArray &data)
{
    // On failure QVERIFY and QCOMPARE record it and return from this helper only; the calling test
    // carries on.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), data.size());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An unopenable file gives an empty array, which differs from any non-empty expected content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The error code of what `body` throws, or 0 when it throws nothing.
int errorCodeOf(const std::function<void()> &body, QString *description = nullptr)
{
    try {
        // Only PlatformError is caught; any other exception leaves the test function.
        body();
    } catch (const PlatformError &error) {
        if (description)
            *description = error.description();
        // A PlatformError from another domain maps to -1, so it is never mistaken for "nothing
        // thrown" (0).
        return error.domain() == ErrorDomain ? error.code() : -1;
    }
    return 0;
}

// A header with a changed field and a checksum that matches again, so the field itself is
// what decoding has to catch.
QByteArray withField(QByteArray header, int offset, quint64 value, int width)
{
    // The header is taken by value, so the caller's good header stays untouched for the other
    // rows.
    if (width == 4)
        qToLittleEndian<quint32>(quint32(value), header.data() + offset);
    else
        qToLittleEndian<quint64>(value, header.data() + offset);
    // The CRC-32 covers bytes 0 to 59 and is stored little-endian in bytes 60 to 63. Recomputing
    // it means each row fails on its field check and not on the checksum.
    const quint32 crc = quint32(::crc32(0L, reinterpret_cast<const Bytef *>(header.constData()), 60));
    qToLittleEndian<quint32>(crc, header.data() + 60);
    return header;
}

} // namespace

class DiskImageTest : public QObject
{
    Q_OBJECT

private:
    // One directory serves all test functions of the object, so every test uses its own file
    // names.
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    void headerRoundTrip()
    {
        // One block past 3 GiB. That is 49152 full 64 KiB clusters plus a partial one, so
        // clusterCount rounds up to 49153.
        const auto header = LayerImageHeader::make(3 * GiB / 512 + 1);
        QVERIFY(header);
        QCOMPARE(header->clusterCount(), quint64(3 * GiB / (64 * KiB) + 1));
        // The bitmap starts right where the cluster data ends.
        QCOMPARE(header->bitmapOffset, header->dataEnd());
        const QByteArray bytes = header->encode();
        QCOMPARE(bytes.size(), 4096);
        // A round trip through the 4096 encoded bytes gives back an equal header.
        QCOMPARE(LayerImageHeader::decode(bytes), header);
        QVERIFY(!LayerImageHeader::make(1, 3000));
        // One block beyond MaximumVirtualSize is refused by make as well as by decode.
        QVERIFY(!LayerImageHeader::make(LayerImageHeader::MaximumVirtualSize / 512 + 1));
    }

    void malformedHeaders_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("problem");
        // A valid header for 2048 blocks (1 MiB of data). The rows change one field each at these
        // offsets: 8 version, 12 header size, 16 block size, 20 cluster size, 24 block count, 32
        // data offset, 40 bitmap offset, 48 bitmap size, 56 feature flags.
        const QByteArray good = LayerImageHeader::make(2048)->encode();
        QByteArray badMagic = good;
        badMagic[0] = 'X';
        QByteArray badChecksum = good;
        // Byte 30 lies inside the checksummed range and the checksum is left stale, so only the
        // checksum check can catch it.
        badChecksum[30] = char(badChecksum[30] ^ 1);
        const quint64 huge = ~quint64(0);
        QTest::newRow("empty") << QByteArray() << "it is not a Halvane layer image";
        QTest::newRow("magic only") << good.left(8) << "the header is cut short";
        // 63 bytes is one short of the checksum's end at byte 64, so the header counts as cut
        // short and not as a bad checksum.
        QTest::newRow("63 bytes") << good.left(63) << "the header is cut short";
        QTest::newRow("wrong magic") << badMagic << "it is not a Halvane layer image";
        QTest::newRow("flipped bit") << badChecksum << "the header checksum does not match";
        QTest::newRow("version 2") << withField(good, 8, 2, 4) << "format version 2 is not supported";
        QTest::newRow("feature flag") << withField(good, 56, 1, 4)
                                      << "it uses features this version does not support";
        QTest::newRow("header size") << withField(good, 12, 512, 4) << "the header size is wrong";
        // A data offset of 0 is reported as a wrong header size, the same as a changed header size
        // field.
        QTest::newRow("data offset") << withField(good, 32, 0, 8) << "the header size is wrong";
        QTest::newRow("block size 1000") << withField(good, 16, 1000, 4)
                                         << "the block size 1000 is not supported";
        QTest::newRow("cluster 3000") << withField(good, 20, 3000, 4)
                                      << "the cluster size 3000 is not supported";
        QTest::newRow("cluster 2 MiB") << withField(good, 20, 2 * MiB, 4)
                                       << "the cluster size 2097152 is not supported";
        // A block count of 2^64-1 is reported against the 2^46-byte limit named in the message.
        QTest::newRow("block count 2^64-1") << withField(good, 24, huge, 8)
                                            << "the virtual size is larger than 70368744177664 bytes";
        QTest::newRow("bitmap size 0") << withField(good, 48, 0, 8)
                                       << "the allocation bitmap has the wrong size";
        QTest::newRow("bitmap size huge") << withField(good, 48, huge, 8)
                                          << "the allocation bitmap has the wrong size";
        QTest::newRow("bitmap inside data") << withField(good, 40, 4096, 8)
                                            << "the allocation bitmap is out of place";
        // An offset of 2^64-512, whose bitmap end would not fit in 64 bits.
        QTest::newRow("bitmap offset 2^64-512") << withField(good, 40, huge - 511, 8)
                                                << "the allocation bitmap is out of place";
        // One byte past 4096 + 1 MiB, the end of the 4096-byte header and the 1 MiB of data, so
        // the offset is no longer aligned.
        QTest::newRow("bitmap offset unaligned") << withField(good, 40, 4096 + 1024 * 1024 + 1, 8)
                                                 << "the allocation bitmap is out of place";
    }

    void malformedHeaders()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, problem);
        QString reason;
        // decode returns an empty result and writes its reason through the pointer.
        QVERIFY(!LayerImageHeader::decode(bytes, &reason));
        QCOMPARE(reason, problem);
    }

    void damagedFilesAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("detail");
        // 2049 blocks: 2048 fill 16 clusters of 64 KiB, and the extra block starts a 17th.
        const LayerImageHeader header = *LayerImageHeader::make(2048 + 1); // 17 clusters
        const QByteArray encoded = header.encode();
        // A file of exactly the required size, zero after the header, so no cluster is marked
        // allocated.
        QByteArray full(qsizetype(header.requiredFileSize()), '\0');
        full.replace(0, encoded.size(), encoded);
        QByteArray strayBit = full;
        strayBit[qsizetype(header.bitmapOffset + 2)] = char(0x02); // cluster 17 of 17
        // One byte short of requiredFileSize, which cuts the end of the bitmap.
        QTest::newRow("bitmap cut off") << "a.asif" << full.left(full.size() - 1)
                                        << int(ErrorCode::damaged) << "the file is cut short";
        QTest::newRow("header only") << "b.asif" << encoded << int(ErrorCode::damaged)
                                     << "the file is cut short";
        QTest::newRow("bit past the end") << "c.asif" << strayBit << int(ErrorCode::damaged)
                                          << "the allocation bitmap marks clusters past the end";
        // The .asif rows are judged as layer images even without magic and give damaged. The .img
        // row is taken as raw and gives incompatible.
        QTest::newRow("asif without magic") << "d.asif" << QByteArray(4096, 'x')
                                            << int(ErrorCode::damaged)
                                            << "it is not a Halvane layer image";
        QTest::newRow("empty asif") << "e.asif" << QByteArray() << int(ErrorCode::damaged)
                                    << "it is not a Halvane layer image";
        QTest::newRow("raw of odd size") << "f.img" << QByteArray(1000, '\0')
                                         << int(ErrorCode::incompatible)
                                         << "its size is not a multiple of 512 bytes";
    }

    void damagedFilesAreRefused()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(int, code);
        QFETCH(QString, detail);
        // Each row uses its own file name, so the check below can find that name in the
        // description.
        writeFile(path(name), content);
        QString description;
        QCOMPARE(errorCodeOf([&] { DiskImage(OpenConfiguration::open(path(name), OpenMode::readOnly)); },
                             &description),
                 code);
        QVERIFY2(description.contains(name), qPrintable(description));
        // detail is this row's fetched copy, so capitalising it here does not touch the data
        // table. The description must end with it and a full stop.
        detail[0] = detail[0].toUpper();
        QVERIFY2(description.endsWith(detail + QLatin1Char('.')), qPrintable(description));
    }

    void filesThatAreNotImages()
    {
        QCOMPARE(errorCodeOf([&] { DiskImage(OpenConfiguration::open(path("missing.asif"), OpenMode::readOnly)); }),
                 int(ErrorCode::notFound));
        // Opening the directory itself is refused as not a regular file.
        QCOMPARE(errorCodeOf([&] { DiskImage(OpenConfiguration::open(m_dir.path(), OpenMode::readOnly)); }),
                 int(ErrorCode::notRegularFile));
        DiskImage::create(path("target.asif"), MiB);
        QVERIFY(QFile::link(path("target.asif"), path("link.asif")));
        // A symbolic link is refused even though its target is a valid image, so open does not
        // follow links.
        QCOMPARE(errorCodeOf([&] { DiskImage(OpenConfiguration::open(path("link.asif"), OpenMode::readOnly)); }),
                 int(ErrorCode::notRegularFile));
        // create refuses to overwrite an existing file.
        QCOMPARE(errorCodeOf([&] { DiskImage::create(path("target.asif"), MiB); }),
                 int(ErrorCode::alreadyExists));
    }

    void newImageIsSparseAndGrowsByClusters()
    {
        const QString file = path("sparse.asif");
        DiskImage image = DiskImage::create(file, 4 * GiB);
        QCOMPARE(image.size(), 4 * GiB);
        QCOMPARE(image.blockCount(), 4 * GiB / 512);
        // The file is bigger than the virtual size because the header and bitmap come on top of
        // it, yet it allocates at most 64 KiB.
        QVERIFY(QFileInfo(file).size() > 4 * GiB);
        QVERIFY2(allocatedBytes(file) <= 64 * KiB, qPrintable(QString::number(allocatedBytes(file))));
        QCOMPARE(image.read(3 * GiB, 4096), QByteArray(4096, '\0'));

        const qint64 before = allocatedBytes(file);
        // The 2 GiB offset is cluster-aligned, so bytes 100 to 4195 fall within one 64 KiB
        // cluster.
        image.write(2 * GiB + 100, pattern('a', 4096));
        // synchronize comes before measuring, so the allocation reflects the write.
        image.synchronize();
        const qint64 grown = allocatedBytes(file) - before;
        // At least the one cluster written; the upper bound leaves room for header or bitmap
        // blocks that also get allocated.
        QVERIFY2(grown >= 64 * KiB && grown <= 256 * KiB, qPrintable(QString::number(grown)));
        QCOMPARE(image.read(2 * GiB + 100, 4096), pattern('a', 4096));
        // The part of the newly allocated cluster before the write still reads as zeros.
        QCOMPARE(image.read(2 * GiB, 100), QByteArray(100, '\0'));
    }

    void readsFallThroughAndWritesGoToTheTop()
    {
        // A raw base, a frozen overlay and a writable top, each holding different blocks.
        const qint64 size = 4 * MiB;
        writeFile(path("base.img"), pattern('b', size));
        const QByteArray baseBytes = readFile(path("base.img"));
        {
            DiskImage base(OpenConfiguration::open(path("base.img"), OpenMode::readOnly));
            // Appending a creation configuration creates a new writable overlay of the same size
            // on top of a read-only base.
            DiskImage middle = base.appending(ASIFCreationConfiguration::layer(path("middle.asif"), LayerType::overlay));
            QCOMPARE(middle.size(), size);
            QVERIFY(middle.isWritable());
            middle.write(MiB, pattern('m', 2 * MiB)); // whole clusters
            // The two bytes land in a cluster the base already holds; expected below keeps the
            // base's bytes around them.
            middle.write(100, "MM", 2);               // inside a cluster the base holds
        }
        // middle was closed at the end of the block above, so it can be reopened read-only and
        // stacked on the base again.
        DiskImage chain = DiskImage(OpenConfiguration::open(path("base.img"), OpenMode::readOnly))
                              .appending(DiskImage(OpenConfiguration::open(path("middle.asif"), OpenMode::readOnly)));
        DiskImage top = chain.appending(ASIFCreationConfiguration::layer(path("top.asif"), LayerType::overlay));
        QCOMPARE(top.layerCount(), 3);
        // Inside a cluster middle holds, so the top must hold these four bytes over middle's data.
        top.write(MiB + 10, "TTTT", 4);
        // The last three bytes of the image, in a cluster only the base holds.
        top.write(size - 3, "ZZZ", 3);

        QByteArray expected = baseBytes;
        expected.replace(MiB, 2 * MiB, pattern('m', 2 * MiB));
        expected.replace(100, 2, "MM");
        expected.replace(MiB + 10, 4, "TTTT");
        expected.replace(size - 3, 3, "ZZZ");
        QCOMPARE(top.read(0, size), expected);
        // Odd-sized reads that straddle cluster and layer borders.
        QCOMPARE(top.read(MiB - 7, 30), expected.mid(MiB - 7, 30));
        QCOMPARE(top.read(98, 5), expected.mid(98, 5));

        // The lower layers were never written.
        QCOMPARE(readFile(path("base.img")), baseBytes);
        // Without the top, the chain shows middle's pattern: offset MiB + 10 is byte 10 of the
        // pattern middle wrote at MiB.
        QCOMPARE(chain.read(MiB + 10, 4), pattern('m', 2 * MiB).mid(10, 4));
        QCOMPARE(chain.read(size - 3, 3), baseBytes.right(3));
        // The top holds only the two clusters it wrote.
        QVERIFY(allocatedBytes(path("top.asif")) <= 4 * KiB + 2 * 64 * KiB + 8 * KiB);
    }

    void contentSurvivesReopening()
    {
        const QString file = path("persist.asif");
        {
            // The third argument gives 4096-byte clusters, as the growing test also uses.
            DiskImage image = DiskImage::create(file, 10 * MiB, 4096);
            // Three blocks written at an unaligned offset span four clusters. The scope end closes
            // the image before it is reopened.
            image.write(5 * MiB + 1, pattern('p', 3 * 4096));
        }
        DiskImage image(OpenConfiguration::open(file, OpenMode::readOnly));
        QCOMPARE(image.read(5 * MiB + 1, 3 * 4096), pattern('p', 3 * 4096));
        // The byte just before the write stays zero.
        QCOMPARE(image.read(5 * MiB, 1), QByteArray(1, '\0'));
    }

    void growing()
    {
        // Small clusters make the bitmap larger than one cluster, so a grow by one cluster
        // must move it past the old one instead of overwriting it.
        const QString file = path("grow.asif");
        // 200 MiB + 512 bytes with 4096-byte clusters is 51200 full clusters plus one that holds
        // only 512 bytes.
        const qint64 size = 200 * MiB + 512; // a partial last cluster
        {
            DiskImage image = DiskImage::create(file, size, 4096);
            image.write(size - 512, pattern('e', 512));
            image.write(0, pattern('s', 4096));
            // Eight blocks add 4096 bytes. This fills the rest of the partial cluster and reaches
            // into a new one.
            image.truncate(image.blockCount() + 8);
            QCOMPARE(image.size(), size + 4096);
            // The added range reads as zeros even though the old last cluster holds data.
            QCOMPARE(image.read(size, 4096), QByteArray(4096, '\0'));
            image.write(size, pattern('n', 4096));
            image.truncate(image.blockCount() + 1);
            image.truncate(image.blockCount()); // the same count changes nothing
            // Grows to 2 GiB; the bitmap has to grow with it.
            image.truncate(2 * GiB / 512);
            image.write(2 * GiB - 512, pattern('l', 512));
            // A shrink to 10 blocks is refused as incompatible and leaves the image at 2 GiB.
            QCOMPARE(errorCodeOf([&] { image.truncate(10); }), int(ErrorCode::incompatible));
        }
        DiskImage image(OpenConfiguration::open(file, OpenMode::readOnly));
        QCOMPARE(image.size(), 2 * GiB);
        QCOMPARE(image.read(0, 4096), pattern('s', 4096));
        QCOMPARE(image.read(size - 512, 512), pattern('e', 512));
        QCOMPARE(image.read(size, 4096), pattern('n', 4096));
        // The single block added by the +1 grow was never written.
        QCOMPARE(image.read(size + 4096, 512), QByteArray(512, '\0'));
        QCOMPARE(image.read(2 * GiB - 512, 512), pattern('l', 512));
        // A range never written is known to hold no data.
        QVERIFY(!image.mayHoldData(GiB, 512 * MiB));
        // 2 GiB of virtual size, but only the few clusters written are allocated.
        QVERIFY2(allocatedBytes(file) < 2 * MiB, qPrintable(QString::number(allocatedBytes(file))));
    }

    void growingARawTop()
    {
        writeFile(path("raw.img"), pattern('r', 8192));
        DiskImage image(OpenConfiguration::open(path("raw.img"), OpenMode::readWrite));
        // 32 blocks is 16384 bytes, so the raw file grows from 8192 bytes.
        image.truncate(32);
        QCOMPARE(QFileInfo(path("raw.img")).size(), 16384);
        QCOMPARE(image.read(8192, 8192), QByteArray(8192, '\0'));
        // A write to a raw top goes straight into the file.
        image.write(0, "x", 1);
        QCOMPARE(readFile(path("raw.img")).at(0), 'x');
    }

    void accessRules()
    {
        DiskImage::create(path("rules.asif"), MiB);
        DiskImage readOnly(OpenConfiguration::open(path("rules.asif"), OpenMode::readOnly));
        QVERIFY(!readOnly.isWritable());
        QCOMPARE(errorCodeOf([&] { readOnly.write(0, "x", 1); }), int(ErrorCode::notWritable));
        QCOMPARE(errorCodeOf([&] { readOnly.truncate(4096); }), int(ErrorCode::notWritable));
        // Readers share a file; a writer needs it alone.
        DiskImage secondReader(OpenConfiguration::open(path("rules.asif"), OpenMode::readOnly));
        // Two readers share the file, but a writer is refused while either reader is open.
        QCOMPARE(errorCodeOf([&] { DiskImage(OpenConfiguration::open(path("rules.asif"), OpenMode::readWrite)); }),
                 int(ErrorCode::inUse));

        DiskImage writer = DiskImage::create(path("writer.asif"), MiB);
        // An image made by create is open for writing, so even a reader is refused.
        QCOMPARE(errorCodeOf([&] { DiskImage(OpenConfiguration::open(path("writer.asif"), OpenMode::readOnly)); }),
                 int(ErrorCode::inUse));

        struct Range { qint64 offset, length; };
        // Rows: negative offset, negative length, one byte at the end, a range that crosses the
        // end by one byte, and a length whose sum with the offset overflows qint64.
        for (const Range range : {Range{-1, 1}, Range{0, -1}, Range{MiB, 1}, Range{MiB - 1, 2},
                                  Range{1, std::numeric_limits<qint64>::max()}}) {
            QCOMPARE(errorCodeOf([&] { writer.read(range.offset, range.length); }), int(ErrorCode::outOfRange));
            // The buffer holds at most two bytes, so the range must be refused before write reads
            // the length it is given.
            QCOMPARE(errorCodeOf([&] { writer.write(range.offset, QByteArray(int(std::min<qint64>(range.length, 2)), 'x').constData(), range.length); }),
                     int(ErrorCode::outOfRange));
        }
        // A zero-length read right at the end is allowed and gives an empty array.
        QCOMPARE(writer.read(MiB, 0), QByteArray());
    }

    void stackingRules()
    {
        DiskImage::create(path("small.asif"), MiB);
        DiskImage::create(path("large.asif"), 2 * MiB);
        DiskImage small(OpenConfiguration::open(path("small.asif"), OpenMode::readOnly));
        DiskImage large(OpenConfiguration::open(path("large.asif"), OpenMode::readOnly));
        // A larger layer may sit on a smaller one, and the stack takes the larger size.
        QCOMPARE(small.appending(large).size(), 2 * MiB);
        // A smaller layer on a larger one is refused.
        QCOMPARE(errorCodeOf([&] { large.appending(small); }), int(ErrorCode::incompatible));

        DiskImage writable = DiskImage::create(path("writable.asif"), MiB);
        // A writable image cannot take another layer, whether opened or newly created.
        QCOMPARE(errorCodeOf([&] { writable.appending(large); }), int(ErrorCode::incompatible));
        QCOMPARE(errorCodeOf([&] { writable.appending(ASIFCreationConfiguration::layer(path("over.asif"), LayerType::overlay)); }),
                 int(ErrorCode::incompatible));
        // The refused creation leaves no file behind.
        QVERIFY(!QFile::exists(path("over.asif")));
    }
};

HALVANE_TEST_MAIN(DiskImageTest)
#include "tst_diskimage.moc"
