// The qcow2 converter against images made by qemu-img and qemu-io, with `qemu-img convert
// -O raw` as the oracle, and a refusal table built from real image options and from real
// images damaged at known places.

#include "core/files/FileIO.h"
#include "services/provisioning/QCOW2Image.h"
#include "support/DiskTools.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <sys/stat.h>

using namespace halvane;
using QCOW2Image::ConversionError;

Q_DECLARE_METATYPE(ConversionError::Kind)

namespace {

constexpr quint64 KiB = 1024;
constexpr quint64 Qcow2ImageMiB = 1024 * KiB;

// Fails the calling test function when a tool complains.
#define RUN_TOOL(name, ...)                                                                        \
    do {                                                                                           \
        const QString complaint = test::runDiskTool(QStringLiteral(name), __VA_ARGS__);            \
        QVERIFY2(complaint.isEmpty(), qPrintable(complaint));                                      \
    } while (false)

// Builds a fixture and ends the calling test function when that failed.
#define BUILD(...)                                                                                 \
    do {                                                                                           \
        build(__VA_ARGS__);                                                                        \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

// Turns each command into its own `-c` argument so a single qemu-io run applies them in order; for
// example {"write -P 0x11 0 64k"} gives `-f qcow2 -c "write -P 0x11 0 64k" image`.
QStringList qemuIoArguments(const QStringList &commands, const QString &image)
{
    QStringList arguments{QStringLiteral("-f"), QStringLiteral("qcow2")};
    for (const QString &command : commands)
        arguments << QStringLiteral("-c") << command;
    arguments << image;
    return arguments;
}

// Returns an empty array when the file cannot be opened, so a missing output reads as zero bytes
// and fails the size comparisons instead of crashing.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Overwrites `bytes` at `offset` in place; the rows of `refuses` use it to damage one header field
// or table entry of a real image while leaving the rest as qemu-img wrote it.
void patch(const QString &path, qint64 offset, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(offset));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Big-endian encoding, as qcow2 stores its fields: i = 0 shifts by 24, so the high byte comes
// first, and be32(8) gives 00 00 00 08.
QByteArray be32(quint32 value)
{
    QByteArray bytes(4, 0);
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(value >> (24 - 8 * i));
    return bytes;
}

// The high 32 bits go first, so be64(2) is seven zero bytes followed by 02.
QByteArray be64(quint64 value)
{
    return be32(quint32(value >> 32)) + be32(quint32(value));
}

// `st_blocks` counts 512-byte units, so this is the disk space the file really occupies; a fully
// sparse raw file gives 0. It returns -1 when stat fails.
qint64 allocatedBytes(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return qint64(info.st_blocks) * 512;
}

// Data that DEFLATE shrinks, with holes and runs in it, so compressed fixtures hold both
// compressed and plain clusters.
QByteArray mixedData(qsizetype length)
{
    // The fixed seed makes every run produce the same bytes, so compressed fixtures and their
    // oracle outputs can be reproduced.
    QByteArray data;
    quint32 state = 0x1234567;
    while (data.size() < length) {
        // Linear congruential step; the top three bits pick the piece, so about one piece in eight
        // is a 4096-byte hole, one in eight is a 1000-byte run of a single byte, and the rest is
        // text that compresses well.
        state = state * 1103515245 + 12345;
        switch (state >> 29) {
        case 0:
            data.append(4096, '\0');
            break;
        case 1:
            data.append(1000, char(state >> 8));
            break;
        default:
            data.append(QByteArray::number(state) + " usr/lib/aarch64-linux-gnu ");
        }
    }
    // The last piece may overshoot, so the data is cut back to exactly `length`; that makes the
    // compressed image's virtual size equal the requested size.
    data.truncate(length);
    return data;
}

// Returns the ConversionError that `convert` throws. It returns nullopt when the conversion
// succeeds, or when some other std::exception is thrown, which is logged; callers then fail on
// QVERIFY(error).
std::optional<ConversionError> conversionErrorOf(const QString &image, const QString &raw,
                                                 std::optional<quint64> size = std::nullopt)
{
    try {
        QCOW2Image::convert(image, raw, size);
    } catch (const ConversionError &error) {
        return error;
    } catch (const std::exception &error) {
        qWarning("unexpected error: %s", error.what());
    }
    return std::nullopt;
}

// How a fixture image comes about.
enum class Recipe {
    Create,   // qemu-img create with the options, then qemu-io writes
    Compress, // mixed data written raw, then qemu-img convert -c with the options
};

} // namespace

// Every fixture is built with the real qemu-img or qemu-io tools. It is then checked against
// qemu-img's own raw conversion, or damaged on purpose and expected to be refused with a specific
// kind and detail.
class Qcow2ImageTest : public QObject
{
    Q_OBJECT

private:
    // One temporary folder for the whole run. File names are reused across tests and data rows, so
    // each test removes or overwrites its files before building.
    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Builds a fixture in `image`; QVERIFY failures end the calling test.
    void build(Recipe recipe, const QString &options, quint64 size, const QStringList &writes, const QString &image)
    {
        // Each fixture starts with no file at `image`, so nothing is left over from an earlier
        // row.
        QFile::remove(image);
        if (recipe == Recipe::Create) {
            RUN_TOOL("qemu-img", {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                  QStringLiteral("qcow2"), QStringLiteral("-o"), options, image,
                                  QString::number(size)});
        } else {
            const QString raw = image + QStringLiteral(".source");
            // The source is as long as the virtual size, so the qcow2 image that `convert -c`
            // makes has exactly that virtual size.
            files::writeInPlace(raw, mixedData(qsizetype(size)));
            RUN_TOOL("qemu-img", {QStringLiteral("convert"), QStringLiteral("-c"), QStringLiteral("-f"),
                                  QStringLiteral("raw"), QStringLiteral("-O"), QStringLiteral("qcow2"),
                                  QStringLiteral("-o"), options, raw, image});
            QFile::remove(raw);
        }
        // The qemu-io writes run after either recipe, which is how a compressed fixture gets plain
        // and zero-flagged clusters written over compressed ones.
        if (!writes.isEmpty())
            RUN_TOOL("qemu-io", qemuIoArguments(writes, image));
    }

    // The oracle's raw image of `image`.
    QByteArray oracle(const QString &image)
    {
        const QString raw = image + QStringLiteral(".oracle");
        QFile::remove(raw);
        // A complaint is only logged here. The empty data that follows then fails the caller's
        // size comparison.
        const QString complaint = test::runDiskTool(
            QStringLiteral("qemu-img"), {QStringLiteral("convert"), QStringLiteral("-f"), QStringLiteral("qcow2"),
                                         QStringLiteral("-O"), QStringLiteral("raw"), image, raw});
        if (!complaint.isEmpty())
            qWarning("%s", qPrintable(complaint));
        const QByteArray data = readAll(raw);
        QFile::remove(raw);
        return data;
    }

    // A plain 4 Qcow2ImageMiB v3 image, 64 KiB clusters: L1 table at 0x30000, L2 table at 0x40000,
    // data clusters from 0x50000 on; 512 KiB long.
    void buildPlain(const QString &image)
    {
        // The offsets the `refuses` rows patch depend on this layout. The 0x11 write fills the
        // data cluster at 0x50000, which L2 entry 0 (at 0x40000) maps to guest offset 0. The 128
        // KiB 0x22 write fills the clusters at 0x60000 and 0x70000, so the file ends at 0x80000.
        build(Recipe::Create, QStringLiteral("compat=1.1"), 4 * Qcow2ImageMiB,
              {QStringLiteral("write -P 0x11 0 64k"), QStringLiteral("write -P 0x22 1M 128k")}, image);
    }

private Q_SLOTS:
    // All fixture paths live in m_dir, so nothing can run without it.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void convertsLikeQemu_data()
    {
        QTest::addColumn<int>("recipe");
        QTest::addColumn<QString>("options");
        QTest::addColumn<quint64>("virtualSize");
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<quint64>("requestedSize");
        QTest::addColumn<bool>("allHoles");

        // The table is kept as structs and turned into rows by the loop below; `recipe` goes into
        // an int column, and `convertsLikeQemu` casts it back to Recipe.
        static const struct
        {
            const char *name;
            Recipe recipe;
            const char *options;
            quint64 virtualSize;
            QStringList writes;
            quint64 requestedSize; // 0: none given
            bool allHoles;
        } cases[] = {
            {"v2, 64 KiB clusters, allocated", Recipe::Create, "compat=0.10,cluster_size=65536", 4 * Qcow2ImageMiB,
             {"write -P 0x11 0 64k", "write -P 0x22 1M 192k", "write -P 0x33 4032k 64k"}, 0, false},
            {"v3, 64 KiB clusters, partial last cluster", Recipe::Create, "compat=1.1", 4 * Qcow2ImageMiB + 1024,
             {"write -P 0x44 0 100k", "write -P 0x45 4190000 5304"}, 0, false},
            {"v3, 512 B clusters across many L1 spans", Recipe::Create, "compat=1.1,cluster_size=512", 3 * Qcow2ImageMiB,
             {"write -P 0x55 0 100k", "write -P 0x56 2M 33k", "write -P 0x57 3071k 1k"}, 0, false},
            {"v3, 4 KiB clusters", Recipe::Create, "compat=1.1,cluster_size=4096", 2 * Qcow2ImageMiB + 512,
             {"write -P 0x58 4k 40k", "write -P 0x59 2M 512"}, 0, false},
            {"v3, 2 MiB clusters, partial last cluster", Recipe::Create, "compat=1.1,cluster_size=2M", 9 * Qcow2ImageMiB,
             {"write -P 0x77 0 3M", "write -P 0x78 8M 1M"}, 0, false},
            {"v2, zero writes leave holes", Recipe::Create, "compat=0.10", 2 * Qcow2ImageMiB,
             {"write -P 0x11 0 1M", "write -z 0 1M"}, 0, true},
            {"v3, zero-flagged and all-zero clusters leave holes", Recipe::Create, "compat=1.1", 2 * Qcow2ImageMiB,
             {"write -P 0 0 1M", "write -P 0x12 1M 64k", "write -z 1M 64k"}, 0, true},
            {"v3, nothing written", Recipe::Create, "compat=1.1", 64 * Qcow2ImageMiB, {}, 0, true},
            {"requested size above the virtual size", Recipe::Create, "compat=1.1", 4 * Qcow2ImageMiB,
             {"write -P 0x66 3M 1M"}, 8 * Qcow2ImageMiB + 512, false},
            {"virtual size 0", Recipe::Create, "compat=1.1", 0, {}, 1 * Qcow2ImageMiB, true},
            {"v3, compressed, 64 KiB clusters", Recipe::Compress, "compat=1.1", 3 * Qcow2ImageMiB + 1024, {}, 0, false},
            {"v2, compressed, 512 B clusters", Recipe::Compress, "compat=0.10,cluster_size=512", 256 * KiB, {}, 0,
             false},
            {"v3, compressed, 2 MiB clusters", Recipe::Compress, "compat=1.1,cluster_size=2M", 5 * Qcow2ImageMiB, {}, 0,
             false},
            {"v3, compressed, 4 KiB clusters in several inflate batches", Recipe::Compress,
             "compat=1.1,cluster_size=4096", 5 * Qcow2ImageMiB, {}, 0, false},
            {"v3, compressed with plain and zero clusters over it", Recipe::Compress, "compat=1.1", 2 * Qcow2ImageMiB,
             {"write -P 0x31 64k 64k", "write -z 512k 128k"}, 0, false},
        };
        // A requestedSize of 0 stands for no size given. In the "partial last cluster" row, the
        // write at 4190000 of 5304 bytes ends at 4195304, 1000 bytes into the 1024-byte tail after
        // 4 MiB.
        for (const auto &c : cases) {
            QTest::newRow(c.name) << int(c.recipe) << QString::fromLatin1(c.options) << c.virtualSize << c.writes
                                  << c.requestedSize << c.allHoles;
        }
    }

    void convertsLikeQemu()
    {
        QFETCH(int, recipe);
        QFETCH(QString, options);
        QFETCH(quint64, virtualSize);
        QFETCH(QStringList, writes);
        QFETCH(quint64, requestedSize);
        QFETCH(bool, allHoles);

        const QString image = path(QStringLiteral("image.qcow2"));
        const QString raw = path(QStringLiteral("image.raw"));
        // BUILD leaves this test function as soon as any tool complained, so no comparison runs on
        // a half-built image.
        BUILD(Recipe(recipe), options, virtualSize, writes, image);
        const QByteArray expected = oracle(image);
        // The oracle must cover exactly the virtual size; the converter's output is then compared
        // with it byte by byte.
        QCOMPARE(quint64(expected.size()), virtualSize);

        std::optional<quint64> size;
        // Zero in the table means no requested size, so convert chooses the size from the image
        // itself.
        if (requestedSize)
            size = requestedSize;
        QCOW2Image::convert(image, raw, size);

        const QByteArray converted = readAll(raw);
        // A larger requested size must lengthen the output: for 8 MiB + 512 requested on a 4 MiB
        // image, the raw file is 8389120 bytes long. In every row the requested size is at least
        // the virtual size, so first() below stays in range.
        QCOMPARE(quint64(converted.size()), requestedSize ? requestedSize : virtualSize);
        QVERIFY(converted.first(expected.size()) == expected);
        // Any bytes past the image's virtual size must all be zero.
        QVERIFY(converted.sliced(expected.size()).count('\0') == converted.size() - expected.size());
        // The converter must leave zero clusters, unallocated clusters and zero-flagged clusters
        // as holes. Other rows are only bounded: the allocation may not exceed the virtual size
        // plus 2 MiB of slack.
        if (allHoles)
            QCOMPARE(allocatedBytes(raw), 0);
        else
            QVERIFY(allocatedBytes(raw) <= qint64(virtualSize) + qint64(2 * Qcow2ImageMiB));
    }

    // Cloud images end with their last compressed cluster, whose sector count may reach past
    // the end of the file: the read is cut there.
    void lastCompressedClusterReachesPastTheEnd()
    {
        const QString image = path(QStringLiteral("cut.qcow2"));
        const QString raw = path(QStringLiteral("cut.raw"));
        BUILD(Recipe::Compress, QStringLiteral("compat=1.1"), 1 * Qcow2ImageMiB, {}, image);
        const QByteArray expected = oracle(image);
        QByteArray bytes = readAll(image);
        // The tail of the file after the last deflate stream is sector padding.
        qsizetype end = bytes.size();
        // Trailing zero bytes are stripped, so the last compressed cluster's recorded sector count
        // reaches past the new end of the file.
        while (end > 0 && bytes.at(end - 1) == '\0')
            --end;
        // If there were no padding to strip, the test would prove nothing, so it must find some.
        QVERIFY(end < bytes.size());
        files::writeInPlace(image, bytes.first(end));
        QCOW2Image::convert(image, raw);
        QVERIFY(readAll(raw) == expected);
    }

    void reportsProgressOncePerL1Span()
    {
        const QString image = path(QStringLiteral("progress.qcow2"));
        // 512 B clusters: one L1 entry covers 32 KiB, so 3 Qcow2ImageMiB is 96 spans.
        BUILD(Recipe::Create, QStringLiteral("cluster_size=512"), 3 * Qcow2ImageMiB, {QStringLiteral("write -P 1 40k 1k")},
              image);
        QList<double> fractions;
        QCOW2Image::convert(image, path(QStringLiteral("progress.raw")), std::nullopt,
                            [&](double fraction) { fractions.append(fraction); });
        // With 512-byte clusters, an L2 table holds 512 / 8 = 64 entries of 512 bytes each, so one
        // L1 entry covers 32 KiB; 3 MiB / 32 KiB = 96 calls, rising in steps of 1/96 up to exactly
        // 1.0.
        QCOMPARE(fractions.size(), 96);
        QCOMPARE(fractions.first(), 1.0 / 96);
        QCOMPARE(fractions.last(), 1.0);
        QVERIFY(std::is_sorted(fractions.begin(), fractions.end()));

        fractions.clear();
        // An image with virtual size 0 has no L1 spans, so even with 4096 bytes requested, the
        // callback must never be called.
        BUILD(Recipe::Create, QStringLiteral("compat=1.1"), 0, {}, image);
        QCOW2Image::convert(image, path(QStringLiteral("progress.raw")), 4096,
                            [&](double fraction) { fractions.append(fraction); });
        QVERIFY(fractions.isEmpty());
    }

    void readsTheHeader()
    {
        const QString image = path(QStringLiteral("header.qcow2"));
        BUILD(Recipe::Create, QStringLiteral("compat=0.10,cluster_size=4096"), 3 * Qcow2ImageMiB + 512, {}, image);
        QFile file(image);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QCOW2Image::Header header = QCOW2Image::readHeader(file);
        QCOMPARE(header.version, 2u);
        // A 4096-byte cluster size is 2^12, so clusterBits is 12.
        QCOMPARE(header.clusterBits, 12u);
        QCOMPARE(header.size, 3 * Qcow2ImageMiB + 512);
        // 512 L2 entries of 4 KiB each cover 2 Qcow2ImageMiB per L1 entry.
        QCOMPARE(header.l1Size, 2u);
    }

    void refuses_data()
    {
        QTest::addColumn<QStringList>("createArguments"); // after "create -f qcow2"
        QTest::addColumn<QStringList>("afterwards");      // a qemu-img command run on the image
        QTest::addColumn<qint64>("patchOffset");          // -1: none
        QTest::addColumn<QByteArray>("patchBytes");
        QTest::addColumn<qint64>("cutAt");                // -1: keep the whole file
        QTest::addColumn<ConversionError::Kind>("kind");
        QTest::addColumn<QString>("detail");

        using K = ConversionError::Kind;
        // Both lists are empty; `plain` marks rows that start from buildPlain, and `none` marks
        // rows with no follow-up qemu-img command.
        const QStringList plain;
        const QStringList none;
        const QByteArray noBytes;
        // Real options of qemu-img.
        QTest::newRow("backing file") << QStringList{"-b", "@/base.qcow2", "-F", "qcow2"} << none << -1ll << noBytes
                                      << -1ll << K::unsupported << "backing file";
        QTest::newRow("LUKS encryption")
            << QStringList{"--object", "secret,id=sec0,data=halvane", "-o", "encrypt.format=luks,encrypt.key-secret=sec0,encrypt.iter-time=10"}
            << none << -1ll << noBytes << -1ll << K::unsupported << "encryption";
        // The plain fixture is built first, and then `qemu-img snapshot -c before image` adds the
        // snapshot.
        QTest::newRow("internal snapshot") << plain << QStringList{"snapshot", "-c", "before"} << -1ll << noBytes
                                           << -1ll << K::unsupported << "internal snapshots";
        QTest::newRow("extended L2 entries") << QStringList{"-o", "extended_l2=on"} << none << -1ll << noBytes
                                             << -1ll << K::unsupported << "extended L2 entries";
        QTest::newRow("zstd compression") << QStringList{"-o", "compression_type=zstd"} << none << -1ll << noBytes
                                          << -1ll << K::unsupported << "compression type 1";
        QTest::newRow("external data file") << QStringList{"-o", "data_file=@/data.raw"} << none << -1ll << noBytes
                                            << -1ll << K::unsupported << "external data file";
        // Real images damaged at known places (offsets of the plain fixture).
        QTest::newRow("corrupt bit") << plain << none << 72ll << be64(2) << -1ll << K::malformed << "marked corrupt";
        QTest::newRow("unknown feature bit") << plain << none << 72ll << be64(32) << -1ll << K::unsupported
                                             << "feature bits 32";
        // Offset 20 holds cluster_bits. The rows expect 8 and 22 to be refused, while
        // convertsLikeQemu converts 512-byte (9) and 2 MiB (21) clusters.
        QTest::newRow("cluster bits 8") << plain << none << 20ll << be32(8) << -1ll << K::malformed << "cluster bits 8";
        QTest::newRow("cluster bits 22") << plain << none << 20ll << be32(22) << -1ll << K::malformed
                                         << "cluster bits 22";
        // Offset 4 holds the version; only 2 and 3 appear among the fixtures that convert.
        QTest::newRow("version 1") << plain << none << 4ll << be32(1) << -1ll << K::unsupported << "version 1";
        QTest::newRow("version 4") << plain << none << 4ll << be32(4) << -1ll << K::unsupported << "version 4";
        // The first four bytes are replaced by a value other than the magic, so the file is
        // refused as not qcow2, with an empty detail.
        QTest::newRow("not qcow2 magic") << plain << none << 0ll << QByteArray("QFI\xfa", 4) << -1ll << K::notQCOW2
                                         << "";
        // 71 bytes is one byte short of the 72-byte v2 header, so the file is refused as not
        // qcow2. A 100-byte cut keeps the magic and version but is shorter than the 104-byte v3
        // header, so it is refused as malformed instead.
        QTest::newRow("file of 71 bytes") << plain << none << -1ll << noBytes << 71ll << K::notQCOW2 << "";
        QTest::newRow("v3 header of 100 bytes") << plain << none << -1ll << noBytes << 100ll << K::malformed
                                                << "v3 header";
        // Offset 36 holds the L1 entry count. The plain fixture needs 1 entry, because 8192
        // entries of 64 KiB cover 512 MiB per L1 entry, so 0 is too few.
        QTest::newRow("L1 table too small") << plain << none << 36ll << be32(0) << -1ll << K::malformed << "L1 size 0";
        QTest::newRow("L1 table too large") << plain << none << 36ll << be32(0x400001) << -1ll << K::malformed
                                            << "L1 size 4194305";
        // Offset 24 holds the virtual size. 0xFFFFFFFFFFFFFE00 is 18446744073709551104, above the
        // largest signed 64-bit value.
        QTest::newRow("virtual size beyond signed 64 bits")
            << plain << none << 24ll << be64(0xFFFFFFFFFFFFFE00ull) << -1ll << K::malformed
            << "virtual size 18446744073709551104";
        // The L1 count stays at 1, so the huge size is reported as a mismatch with that stored
        // count rather than overflowing while the needed count is computed.
        QTest::newRow("virtual size whose L1 count would overflow")
            << plain << none << 24ll << be64(0x7FFFFFFFFFFFFFFFull) << -1ll << K::malformed << "L1 size 1";
        // Offset 40 holds the L1 table offset. Moved to 0x7FFFF0, reading its one 8-byte entry
        // would reach past the 524288-byte file.
        QTest::newRow("L1 table past the end") << plain << none << 40ll << be64(0x7FFFF0) << -1ll << K::malformed
                                               << "read of 8 bytes at 8388592 beyond 524288";
        // The L1 entry at 0x30000 gets the copied flag (bit 63) and points to 0x200000 = 2097152,
        // past the end of the file.
        QTest::newRow("L2 table past the end") << plain << none << 0x30000ll << be64(0x8000000000200000ull) << -1ll
                                               << K::malformed << "read of 65536 bytes at 2097152 beyond 524288";
        // The L2 entry at 0x40000 gets the same flag and maps guest cluster 0 to 1 MiB, where no
        // data lies.
        QTest::newRow("data cluster past the end") << plain << none << 0x40000ll << be64(0x8000000000100000ull)
                                                   << -1ll << K::malformed
                                                   << "read of 65536 bytes at 1048576 beyond 524288";
        // A cut at 0x58000 = 360448 leaves only half of the 64 KiB cluster at 0x50000 = 327680.
        QTest::newRow("file cut inside a data cluster") << plain << none << -1ll << noBytes << 0x58000ll
                                                        << K::malformed
                                                        << "read of 65536 bytes at 327680 beyond 360448";
        // Bit 62 marks the L2 entry as compressed, and all lower bits are set, so the offset and
        // sector count it encodes reach past the file.
        QTest::newRow("compressed cluster at the top of the field")
            << plain << none << 0x40000ll << be64(0x7FFFFFFFFFFFFFFFull) << -1ll << K::malformed
            << "compressed cluster beyond end";
        // With this entry, the compressed data is read from 0x50000, which `refuses` fills with 64
        // bytes of 0xff.
        QTest::newRow("compressed data that does not inflate")
            << plain << none << 0x40000ll << be64(0x4000000000050000ull) << -1ll << K::malformed << "deflate";
        // A stored DEFLATE block of 100 bytes where a whole cluster belongs.
        QTest::newRow("compressed cluster that inflates short")
            << plain << none << 0x40000ll << be64(0x4000000000060000ull) << -1ll << K::malformed
            << "short compressed cluster at 0";
    }

    // Each row gets a fresh image: either the plain fixture or a qemu-img create with the row's
    // arguments. Then it may get a follow-up command, a patch or a cut, and the conversion must
    // throw exactly the expected kind and detail.
    void refuses()
    {
        QFETCH(QStringList, createArguments);
        QFETCH(QStringList, afterwards);
        QFETCH(qint64, patchOffset);
        QFETCH(QByteArray, patchBytes);
        QFETCH(qint64, cutAt);
        QFETCH(ConversionError::Kind, kind);
        QFETCH(QString, detail);

        const QString image = path(QStringLiteral("refused.qcow2"));
        const QString raw = path(QStringLiteral("refused.raw"));
        // The raw output and data.raw are removed first, so the existence check at the end sees
        // only what this conversion made, and the external-data-file row creates its data.raw
        // anew.
        QFile::remove(raw);
        QFile::remove(path(QStringLiteral("data.raw")));
        if (createArguments.isEmpty()) {
            buildPlain(image);
            if (QTest::currentTestFailed())
                return;
            // For the rows that turn L2 entry 0 into a compressed one: the data cluster at
            // 0x50000 starts with a broken DEFLATE stream, the one at 0x60000 with a stored
            // block of 100 bytes.
            patch(image, 0x50000, QByteArray(64, '\xff'));
            // The stored-block bytes at 0x60000 are meant to hold 100 bytes; they are followed by
            // 100 'x' bytes.
            patch(image, 0x60000, QByteArray("\x01\x64\x00\x9b\xff", 5) + QByteArray(100, 'x'));
        } else {
            QFile::remove(image);
            if (createArguments.contains(QStringLiteral("@/base.qcow2")))
                BUILD(Recipe::Create, QStringLiteral("compat=1.1"), 1 * Qcow2ImageMiB, {}, path(QStringLiteral("base.qcow2")));
            // Rows name side files relative to the test folder.
            createArguments.replaceInStrings(QStringLiteral("@/"), m_dir.path() + u'/');
            // Debian 12's qemu-img times its LUKS key derivation by the thread's CPU time and gives
            // up ("Unable to get accurate CPU usage") when its first, short round reads as no time
            // at all, which the scheduler's accounting on a busy machine does now and then; a new
            // run measures again.
            QString complaint;
            // Any other outcome, success or a different complaint, stops the retries. After five
            // failed attempts, the last complaint fails the row.
            for (int attempt = 0; attempt < 5; ++attempt) {
                complaint = test::runDiskTool(QStringLiteral("qemu-img"),
                                              QStringList{QStringLiteral("create"), QStringLiteral("-q"),
                                                          QStringLiteral("-f"), QStringLiteral("qcow2")}
                                                  + createArguments + QStringList{image, QStringLiteral("1M")});
                if (!complaint.contains(QStringLiteral("Unable to get accurate CPU usage")))
                    break;
            }
            QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
        }
        if (!afterwards.isEmpty())
            RUN_TOOL("qemu-img", afterwards + QStringList{image});
        if (patchOffset >= 0)
            patch(image, patchOffset, patchBytes);
        // `cutAt` truncates the file, giving the short-file and cut-cluster rows.
        if (cutAt >= 0)
            QVERIFY(QFile::resize(image, cutAt));

        const std::optional<ConversionError> error = conversionErrorOf(image, raw);
        QVERIFY(error);
        QCOMPARE(error->kind(), kind);
        QCOMPARE(error->detail(), detail);
        // Beyond kind and detail, each refusal must also carry a readable description.
        QVERIFY(!error->description().isEmpty());
        // Header and L1 refusals come before the destination is made.
        if (patchOffset < 0x30000 && cutAt != 0x58000 && !detail.startsWith(QStringLiteral("read of")))
            QVERIFY(!QFile::exists(raw));
    }

    void acceptsADirtyImage()
    {
        const QString image = path(QStringLiteral("dirty.qcow2"));
        buildPlain(image);
        if (QTest::currentTestFailed())
            return;
        // The expected output comes from the image before the dirty bit is set.
        const QByteArray expected = oracle(image);
        // Only bit 0 of the incompatible features is set, which must be converted as if clean,
        // unlike the corrupt bit 1 in `refuses`.
        patch(image, 72, be64(1));
        QCOW2Image::convert(image, path(QStringLiteral("dirty.raw")));
        QVERIFY(readAll(path(QStringLiteral("dirty.raw"))) == expected);
    }

    void refusesASmallDestinationBeforeTouchingIt()
    {
        const QString image = path(QStringLiteral("small.qcow2"));
        const QString raw = path(QStringLiteral("small.raw"));
        buildPlain(image);
        if (QTest::currentTestFailed())
            return;
        QFile::remove(raw);
        // One byte below the 4 MiB virtual size is already too small, and the error carries the
        // size that was needed.
        std::optional<ConversionError> error = conversionErrorOf(image, raw, 4 * Qcow2ImageMiB - 1);
        QVERIFY(error);
        QVERIFY(*error == ConversionError::destinationTooSmall(4 * Qcow2ImageMiB));
        QVERIFY(!QFile::exists(raw));

        // An existing destination must keep its content when the size check fails.
        files::writeInPlace(raw, "keep me");
        error = conversionErrorOf(image, raw, 1 * Qcow2ImageMiB);
        QVERIFY(error && error->kind() == ConversionError::Kind::destinationTooSmall);
        QCOMPARE(readAll(raw), QByteArray("keep me"));
    }

    void replacesAnExistingDestination()
    {
        const QString image = path(QStringLiteral("replace.qcow2"));
        const QString raw = path(QStringLiteral("replace.raw"));
        buildPlain(image);
        if (QTest::currentTestFailed())
            return;
        // The destination is twice as long as the 4 MiB output, so an exact match with the oracle
        // requires convert to shrink the file, not only overwrite its start.
        files::writeInPlace(raw, QByteArray(8 * Qcow2ImageMiB, 'z'));
        QCOW2Image::convert(image, raw);
        QVERIFY(readAll(raw) == oracle(image));
    }

    void refusesUnreadableSources()
    {
        // A missing source surfaces as a FileError of kind NotFound, not as a ConversionError.
        try {
            QCOW2Image::convert(path(QStringLiteral("missing.qcow2")), path(QStringLiteral("missing.raw")));
            QFAIL("no error");
        } catch (const FileError &error) {
            QCOMPARE(error.kind(), FileError::Kind::NotFound);
        }
        // An empty file is refused as not qcow2, like the 71-byte cut in `refuses`.
        files::writeInPlace(path(QStringLiteral("empty.qcow2")), {});
        const auto error = conversionErrorOf(path(QStringLiteral("empty.qcow2")), path(QStringLiteral("empty.raw")));
        QVERIFY(error && error->kind() == ConversionError::Kind::notQCOW2);
    }

    // Every cut of a small compressed image either converts or is refused cleanly.
    void survivesEveryCut()
    {
        const QString image = path(QStringLiteral("cuts.qcow2"));
        BUILD(Recipe::Compress, QStringLiteral("compat=1.1,cluster_size=4096"), 64 * KiB, {}, image);
        const QByteArray whole = readAll(image);
        const QString cut = path(QStringLiteral("cut-image.qcow2"));
        // Prefixes of 0, 97, 194 and so on bytes, up to but not including the whole file; each one
        // must either convert or throw ConversionError or FileError. Any other exception escapes
        // and fails the test.
        for (qsizetype length = 0; length < whole.size(); length += 97) {
            files::writeInPlace(cut, whole.first(length));
            try {
                QCOW2Image::convert(cut, path(QStringLiteral("cut-image.raw")));
            } catch (const ConversionError &) {
            } catch (const FileError &) {
            }
        }
    }
};

HALVANE_TEST_MAIN(Qcow2ImageTest)
#include "tst_qcow2image.moc"
