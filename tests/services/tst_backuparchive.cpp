/*
 * Qt Test cases for the backup archive code. DeflateZeroRuns builds raw deflate blocks that stand
 * for runs of zero bytes and recognises them again, and both are checked against zlib's inflate
 * and crc32. sparsefiles::StretchWriter turns a byte stream into writes that leave all-zero blocks
 * out. BackupArchiveReader must refuse, whole and at construction, any archive that breaks its
 * rules. A package written by VMBackupService with a tampered group index must still extract byte
 * for byte. Damaged archives are made by writing a valid one and patching bytes in place, always
 * inside the temporary folder that init creates and cleanup deletes for each test.
 */
#include "core/files/FileIO.h"
#include "services/backup/BackupArchiveReader.h"
#include "services/backup/DeflateZeroRuns.h"
#include "services/backup/SparseFiles.h"
#include "services/backup/VMBackupService.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <zlib.h>

using namespace halvane;

namespace {

// One mebibyte, 1048576 bytes. The zero-run rows call a run of exactly this size the largest
// block, so one byte more must take a second block.
constexpr qint64 archiveTestMiB = 1024 * 1024;

// What zlib makes of a raw deflate stream: the bytes, or nothing when it is not valid.
std::optional<QByteArray> archiveTestInflate(const QByteArray &compressed, qint64 expected)
{
    // The buffer is 16 bytes longer than expected and filled with 0x55. A stream that inflates to
    // a few bytes too many still fits and shows up as a wrong size rather than a buffer error.
    // left(produced) keeps only what zlib wrote.
    QByteArray output(expected + 16, '\x55');
    z_stream stream{};
    ::inflateInit2(&stream, -15);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.constData()));
    stream.avail_in = uInt(compressed.size());
    stream.next_out = reinterpret_cast<Bytef *>(output.data());
    stream.avail_out = uInt(output.size());
    // All input and output are handed over at once with Z_FINISH. Any status but Z_STREAM_END,
    // whether from a truncated stream, bad data or output that does not fit, counts as not valid.
    const int status = ::inflate(&stream, Z_FINISH);
    const qint64 produced = qint64(stream.total_out);
    ::inflateEnd(&stream);
    if (status != Z_STREAM_END)
        return std::nullopt;
    return output.left(produced);
}

// Overwrites bytes of a file in place.
void archiveTestPatch(const QString &path, qint64 offset, const QByteArray &bytes)
{
    QFile file(path);
    // On failure QVERIFY and QCOMPARE return from this helper only. The failure is recorded for
    // the running test, but the caller carries on with the file as it is.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(offset));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Encodes the low `width` bytes of `value`, least significant first, as ZIP header fields are
// stored. For example, 12 with width 2 gives the bytes 0x0c 0x00.
QByteArray archiveTestLittleEndian(quint64 value, int width)
{
    QByteArray bytes;
    for (int i = 0; i < width; ++i)
        bytes.append(char((value >> (8 * i)) & 0xff));
    return bytes;
}

} // namespace

// Each test slot runs between init and cleanup, so every archive and folder a test makes lives in
// a QTemporaryDir of its own.
class TestBackupArchive : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_folder;

    // Resolves a name inside the current test's folder. It is only usable between init and
    // cleanup, because m_folder is null outside them.
    QString path(const QString &name) const { return m_folder->filePath(name); }

private Q_SLOTS:
    void init() { m_folder = std::make_unique<QTemporaryDir>(); }
    void cleanup() { m_folder.reset(); }

    void zeroBlocksInflateToTheirZeros_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::newRow("one") << qint64(1);
        // 259 is one more than 258, the longest match deflate can express, so this run cannot be a
        // single match.
        QTest::newRow("one match") << qint64(259);
        // 258 * 3 + 1 + 100 = 875 zeros: three full-length matches' worth and then 101 more, which
        // the row name says end in literals.
        QTest::newRow("literals after matches") << qint64(258 * 3 + 1 + 100);
        QTest::newRow("one block") << qint64(4096);
        // 1 MiB is the largest single block here. 1 MiB + 1 must therefore spill into a second
        // block, and 5 MiB + 12345 spreads over several.
        QTest::newRow("largest block") << qint64(archiveTestMiB);
        QTest::newRow("two blocks") << qint64(archiveTestMiB + 1);
        QTest::newRow("several blocks") << qint64(5 * archiveTestMiB + 12345);
    }

    void zeroBlocksInflateToTheirZeros()
    {
        QFETCH(qint64, count);
        QByteArray stream;
        // appendRun adds the zero blocks, and finalBlock closes the stream. Without a block marked
        // final, inflate would not reach Z_STREAM_END.
        DeflateZeroRuns::appendRun(stream, quint64(count));
        stream.append(DeflateZeroRuns::finalBlock());
        // zlib reads them as exactly that many zeros.
        const std::optional<QByteArray> inflated = archiveTestInflate(stream, count);
        QVERIFY(inflated);
        QCOMPARE(inflated->size(), count);
        QCOMPARE(inflated->count('\0'), count);
        // The recogniser reads the same count out of the blocks, and leaves the final block.
        qsizetype at = 0;
        quint64 recognised = 0;
        // Walks the stream block by block. Each Match adds the zeros it stands for and moves `at`
        // past the bytes it consumed. The first result that is not Match stops the walk, which
        // should happen exactly at the final block. atEnd is true because the whole stream is
        // present.
        while (true) {
            const DeflateZeroRuns::Recognition found = DeflateZeroRuns::recognize(
                reinterpret_cast<const uchar *>(stream.constData()) + at, stream.size() - at, true);
            if (found.outcome != DeflateZeroRuns::Recognition::Outcome::Match)
                break;
            recognised += found.zeros;
            at += found.consumed;
        }
        QCOMPARE(recognised, quint64(count));
        QCOMPARE(stream.mid(at), DeflateZeroRuns::finalBlock());
        // Their CRC-32 is that of the zeros, from zlib over a real buffer.
        const QByteArray zeros(count, '\0');
        // Starting from the CRC of "abc" rather than 0 checks that crc32AppendZeros extends an
        // existing checksum and not only one that begins at zero.
        const quint32 prefix = quint32(::crc32(0, reinterpret_cast<const Bytef *>("abc"), 3));
        QCOMPARE(DeflateZeroRuns::crc32AppendZeros(prefix, quint64(count)),
                 quint32(::crc32(prefix, reinterpret_cast<const Bytef *>(zeros.constData()), uInt(zeros.size()))));
    }

    void recogniserIgnoresLookalikes()
    {
        using Outcome = DeflateZeroRuns::Recognition::Outcome;
        const auto outcome = [](const QByteArray &bytes, bool atEnd) {
            return DeflateZeroRuns::recognize(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size(), atEnd)
                .outcome;
        };
        // zlib's own deflate of zeros is read by inflating it.
        const QByteArray zeros(64 * 1024, '\0');
        // made is cut down afterwards to the bytes deflate actually produced, using avail_out.
        QByteArray made(1024, '\0');
        z_stream stream{};
        ::deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = uInt(zeros.size());
        stream.next_out = reinterpret_cast<Bytef *>(made.data());
        stream.avail_out = uInt(made.size());
        ::deflate(&stream, Z_SYNC_FLUSH);
        made.resize(made.size() - qsizetype(stream.avail_out));
        ::deflateEnd(&stream);
        QCOMPARE(outcome(made, true), Outcome::NoMatch);

        QByteArray block;
        DeflateZeroRuns::appendRun(block, 4096);
        QCOMPARE(outcome(block, true), Outcome::Match);
        // Cut short: more may come, unless the stream ends there.
        QCOMPARE(outcome(block.left(block.size() - 1), false), Outcome::NeedMore);
        QCOMPARE(outcome(block.left(block.size() - 1), true), Outcome::NoMatch);
        // The final-block bit set, or a stored block that is not empty: no longer a zero block.
        QByteArray final = block;
        // Bit 0 of a deflate block's first byte is BFINAL. Setting it makes the block claim to be
        // the last one.
        final[0] = char(final[0] | 1);
        QCOMPARE(outcome(final, true), Outcome::NoMatch);
        QByteArray stored = block;
        // In a stored block the last four bytes are LEN and its complement NLEN. Setting LEN's low
        // byte to 1 claims one byte of stored data.
        stored[stored.size() - 4] = 1;
        QCOMPARE(outcome(stored, true), Outcome::NoMatch);
    }

    void stretchesLeaveZeroBlocksOut_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<QList<qint64>>("pieces"); // > 0: that many bytes of 'd'; < 0: zeros; 0: skip 8192 zeros
        QTest::addColumn<QList<qint64>>("writes"); // offset, length pairs, by hand
        // A 'd' at 0, zeros up to 8192, then 4096 'd' bytes. The block at 0 holds data and is
        // written whole, its zeros included. The all-zero block 4096 to 8192 is left out, and the
        // block at 8192 follows.
        QTest::newRow("data then zero blocks") << qint64(0) << QList<qint64>{1, -8191, 4096} << QList<qint64>{0, 4096, 8192, 4096};
        // skipZeros moves the offset from 100 to 8292 without handing over any bytes. The block
        // from 8192 holds the last 10 'd' bytes and is written only up to the end, 8302, so its
        // length is 110.
        QTest::newRow("skipped zeros") << qint64(0) << QList<qint64>{100, 0, 10} << QList<qint64>{0, 4096, 8192, 110};
        // Zeros from 1000 to 4096 and from 8192 to 13192 are never written. That includes the
        // short zero tail past 12288, so only the data block 4096 to 8192 is written.
        QTest::newRow("unaligned start")
            << qint64(1000) << QList<qint64>{-3096, 4096, -5000} << QList<qint64>{4096, 4096};
        // The first write starts at the start offset, 1000, not at the block boundary below it,
        // and runs to 4096. The 20000 zeros after it write nothing.
        QTest::newRow("partial first block with data")
            << qint64(1000) << QList<qint64>{10, -20000} << QList<qint64>{1000, 3096};
        // The zero block 8192 to 12288 is left out. The 5 data bytes at 12288 are written up to
        // the end and no further.
        QTest::newRow("short tail with data") << qint64(8192) << QList<qint64>{-4096, 5} << QList<qint64>{12288, 5};
        // Only zeros, written or skipped, produce no write at all. The offset still ends at 3 +
        // 100000 + 8192 = 108195.
        QTest::newRow("only zeros") << qint64(3) << QList<qint64>{-100000, 0} << QList<qint64>{};
    }

    void stretchesLeaveZeroBlocksOut()
    {
        QFETCH(qint64, start);
        QFETCH(QList<qint64>, pieces);
        QFETCH(QList<qint64>, writes);
        QList<qint64> made;
        // 1 MiB covers every row. The farthest any row reaches is 108195 bytes.
        QByteArray content(1024 * 1024, '\0'); // what the writes put where
        sparsefiles::StretchWriter writer(
            [&](qint64 offset, const char *data, qint64 length) {
                // Adjacent writes merge, as one would after the other.
                if (!made.isEmpty() && made[made.size() - 2] + made.last() == offset)
                    made.last() += length;
                else
                    made << offset << length;
                std::memcpy(content.data() + offset, data, size_t(length));
            },
            start);
        // expected stays zero except where 'd' pieces go. Comparing it with content shows every
        // data byte arrived and that nothing the writer left out held data.
        QByteArray expected(1024 * 1024, '\0');
        qint64 offset = start;
        for (const qint64 piece : pieces) {
            if (piece > 0) {
                const QByteArray data(piece, 'd');
                writer.write(data.constData(), piece);
                std::memset(expected.data() + offset, 'd', size_t(piece));
                offset += piece;
            } else if (piece < 0) {
                const QByteArray zeros(-piece, '\0');
                writer.write(zeros.constData(), -piece);
                offset -= piece;
            } else {
                writer.skipZeros(8192);
                offset += 8192;
            }
        }
        // finish hands over what the writer still holds, such as a short last block. offset() must
        // then equal start plus every written and skipped byte.
        writer.finish();
        QCOMPARE(writer.offset(), offset);
        QCOMPARE(made, writes);
        QCOMPARE(content, expected);
    }

    void archivesOutsideTheRulesAreRefusedWhole_data()
    {
        QTest::addColumn<QList<test::ZipFixtureEntry>>("entries");
        QTest::addColumn<QString>("damage"); // how the written archive is changed
        QTest::addColumn<int>("kind");
        // The folder entry carries a Unix directory mode. The file entries give only a name and
        // content.
        const test::ZipFixtureEntry folder{QStringLiteral("vm/"), {}, 040755};
        const test::ZipFixtureEntry file{QStringLiteral("vm/a"), "first"};
        const int notAPackage = int(BackupArchiveError::Kind::NotAPackage);
        const int damaged = int(BackupArchiveError::Kind::Damaged);
        const int unsupported = int(BackupArchiveError::Kind::Unsupported);
        // These first two rows break the naming rules, with the same name twice or vm/a used both
        // as a file and as the folder of vm/a/b, and are NotAPackage. The header changes below are
        // Unsupported or Damaged instead.
        QTest::newRow("name twice") << QList<test::ZipFixtureEntry>{folder, file, {QStringLiteral("vm/a"), "second"}}
                                    << "" << notAPackage;
        QTest::newRow("file and folder") << QList<test::ZipFixtureEntry>{folder, file, {QStringLiteral("vm/a/b"), "x"}}
                                         << "" << notAPackage;
        QTest::newRow("encrypted") << QList<test::ZipFixtureEntry>{folder, file} << "encrypted" << unsupported;
        QTest::newRow("bzip2") << QList<test::ZipFixtureEntry>{folder, file} << "method 12" << unsupported;
        QTest::newRow("local name differs") << QList<test::ZipFixtureEntry>{folder, file} << "local name" << damaged;
        QTest::newRow("entries overlap") << QList<test::ZipFixtureEntry>{folder, file} << "overlap" << damaged;
    }

    void archivesOutsideTheRulesAreRefusedWhole()
    {
        QFETCH(QList<test::ZipFixtureEntry>, entries);
        QFETCH(QString, damage);
        QFETCH(int, kind);
        const QString archive = path(QStringLiteral("p.zip"));
        QVERIFY(test::writeZipWithPython(archive, entries));
        const QByteArray bytes = files::read(archive);
        // The records of "vm/a": its local header comes second, its directory record last.
        const qsizetype local = bytes.indexOf(QByteArray("PK\x03\x04", 4), 1);
        const qsizetype central = bytes.lastIndexOf(QByteArray("PK\x01\x02", 4));
        if (damage == QStringLiteral("encrypted")) {
            // The general-purpose flag field sits at offset 6 of a local header and offset 8 of a
            // central record. Bit 0 marks the entry encrypted, and it is set in both places so the
            // two records agree.
            archiveTestPatch(archive, local + 6, QByteArray(1, char(bytes[local + 6] | 1)));
            archiveTestPatch(archive, central + 8, QByteArray(1, char(bytes[central + 8] | 1)));
        } else if (damage == QStringLiteral("method 12")) {
            // The compression method sits at offset 8 locally and 10 centrally, and method 12 is
            // bzip2. Both records are changed so that only the method itself can be the objection.
            archiveTestPatch(archive, local + 8, archiveTestLittleEndian(12, 2));
            archiveTestPatch(archive, central + 10, archiveTestLittleEndian(12, 2));
        } else if (damage == QStringLiteral("local name")) {
            // The local name starts at offset 30, and +3 is its fourth character. Locally the name
            // becomes vm/b while the central record still says vm/a.
            archiveTestPatch(archive, local + 30 + 3, "b");
        } else if (damage == QStringLiteral("overlap")) {
            // Offset 42 of a central record is the local header's offset. Setting it to 0 points
            // vm/a at vm/'s header, so the two entries claim the same bytes.
            archiveTestPatch(archive, central + 42, archiveTestLittleEndian(0, 4)); // where "vm/" starts
        }
        try {
            // The test expects the constructor itself to throw. Reaching QFAIL means the archive
            // was accepted.
            BackupArchiveReader reader(std::make_shared<BackupArchiveFile>(archive));
            QFAIL("the archive was accepted");
        } catch (const BackupArchiveError &error) {
            QCOMPARE(int(error.kind()), kind);
        }
    }

    void aWrongGroupIndexFallsBackToOneStream()
    {
        // A file that deflates into several groups of the index.
        QDir().mkpath(path(QStringLiteral("staging")));
        QDir().mkpath(path(QStringLiteral("bundle")));
        files::writeInPlace(path(QStringLiteral("staging/manifest.json")), "{}");
        files::writeInPlace(path(QStringLiteral("staging/vm-record.json")), "{}");
        // 14 MiB of random data barely compresses, so the deflated image spreads over several
        // index groups. The fixed seed 83 gives the same bytes on every run.
        QByteArray data(14 * archiveTestMiB, Qt::Uninitialized);
        // fillRange fills size / 4 words, which covers all of the 14 MiB because it divides by 4.
        QRandomGenerator(83).fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
        files::writeInPlace(path(QStringLiteral("bundle/disk.img")), data);
        const QString archive = path(QStringLiteral("p.zip"));
        VMBackupService::writePackage(archive, path(QStringLiteral("staging")), path(QStringLiteral("bundle")), {});

        // Move a group boundary by one byte: the sums still agree, the boundary does not.
        QByteArray bytes = files::read(archive);
        // The index is taken to be the last "HV" in the archive. The two bytes at +14 hold the
        // group count, least significant first, and at least three groups are needed.
        const qsizetype index = bytes.lastIndexOf(QByteArray("HV", 2));
        QVERIFY(index > 0);
        const qsizetype groups = qsizetype(quint8(bytes[index + 14])) | (qsizetype(quint8(bytes[index + 15])) << 8);
        QVERIFY2(groups >= 3, qPrintable(QString::number(groups)));
        // Reads four bytes at `at` as a little-endian 32-bit value.
        const auto field = [&](qsizetype at) {
            quint32 value = 0;
            for (int i = 3; i >= 0; --i)
                value = (value << 8) | quint8(bytes[at + i]);
            return value;
        };
        // The field at `first` gains 1 and the field 12 bytes on loses 1. Their sum stays the same
        // while the boundary between them moves by a byte.
        const qsizetype first = index + 4 + 14;
        archiveTestPatch(archive, first, archiveTestLittleEndian(field(first) + 1, 4));
        archiveTestPatch(archive, first + 12, archiveTestLittleEndian(field(first + 12) - 1, 4));

        BackupArchiveReader reader(std::make_shared<BackupArchiveFile>(archive));
        QDir().mkpath(path(QStringLiteral("out")));
        // The reader is expected to see the wrong boundary and read the entry as one stream, so
        // the extracted image must still equal data exactly.
        reader.extractAll(path(QStringLiteral("out")), {});
        QCOMPARE(files::read(path(QStringLiteral("out/vm/disk.img")), 64 * archiveTestMiB), data);
        // Info-ZIP reads the same archive.
        QCOMPARE(test::runToEnd(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-tq"), archive}), 0);
    }
};

HALVANE_TEST_MAIN(TestBackupArchive)
#include "tst_backuparchive.moc"
