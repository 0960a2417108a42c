// Windows install media read from real UDF images made with genisoimage, holding WIM files
// made with wimlib-imagex; the XML parser and the WIM header checks on hand-written input.

#include "core/files/FileIO.h"
#include "engine/qemu/UDFReader.h"
#include "engine/qemu/WindowsInstallMedia.h"
#include "support/DiskTools.h"
#include "support/OptionalTextMetaType.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

using namespace halvane;
using Media = WindowsInstallMedia;
using Edition = WindowsInstallMedia::Edition;
using InspectionError = WindowsInstallMedia::InspectionError;
using InspectionKind = InspectionError::Kind;

// These registrations let QList<Edition> and std::optional<qint64> be data columns in
// parsesXML_data.
Q_DECLARE_METATYPE(QList<WindowsInstallMedia::Edition>)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

Edition edition(qint64 index, std::optional<QString> id, const QString &name)
{
    // Edition is built in aggregate order: image index, optional edition id, then display name.
    return Edition{index, std::move(id), name};
}

QByteArray utf16le(const QString &text)
{
    QByteArray bytes;
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xff));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

// A 208-byte WIM header whose XML resource has the given size field and offset.
QByteArray wimHeader(quint64 sizeField, quint64 offset)
{
    // All fields are zero except the 8-byte magic at offset 0 and the little-endian XML size and
    // offset at 72 and 80. For example, wimHeader(64, 208) describes 64 bytes of XML starting
    // right after the header.
    QByteArray header(208, '\0');
    memcpy(header.data(), "MSWIM\0\0\0", 8);
    qToLittleEndian<quint64>(sizeField, header.data() + 72);
    qToLittleEndian<quint64>(offset, header.data() + 80);
    return header;
}

// Runs `body` and gives the InspectionError it threw, or fails.
template<typename Body>
std::optional<InspectionError> inspectionError(Body body)
{
    // Only InspectionError is caught, and anything else propagates. When body finishes normally
    // the result is nullopt, which then fails the caller's QCOMPARE or QVERIFY against the
    // expected error.
    try {
        body();
    } catch (const InspectionError &error) {
        return error;
    }
    return std::nullopt;
}


// A small UDF volume written byte by byte, for layouts genisoimage does not make: data embedded
// in file entries, extended file entries and holes between extents. Partition at sector 300;
// block 0 the file set, block 1 the root folder, block 2 "sources", block 3 "install.wim".
class SyntheticVolume
{
public:
    // Builds 400 zeroed sectors, chained from sector 256 through sectors 32 to 34. The 300 written
    // into sector 32 is the partition start, and every block number below is added to it. Sector
    // 300 + 1 gets value 1 at offset 404, pointing the file set at root folder block 1.
    SyntheticVolume() : m_image(400 * 2048, '\0')
    {
        sector(256, 2);
        put32(256, 16, 4096);
        put32(256, 20, 32);
        sector(32, 5);
        put32(32, 188, 300);
        sector(33, 6);
        put32(33, 252, 0);
        sector(34, 8);
        sector(300, 256);
        put32(300, 404, 1);
    }

    // A file entry (tag 261) whose data are embedded in it.
    void embeddedEntry(quint32 block, const QByteArray &data)
    {
        // Block numbers are relative to the partition, so block 2 lands at absolute sector 302.
        const quint64 s = 300 + block;
        sector(s, 261);
        // The 3 here, against the 0 in extendedEntry, is what selects embedded data instead of
        // short allocation descriptors.
        put16(s, 34, 3);
        put64(s, 56, quint64(data.size()));
        // There are no extended attributes, so the embedded bytes start at 176, right after the
        // field at 172 that gives their length.
        put32(s, 168, 0);
        put32(s, 172, quint32(data.size()));
        m_image.replace(qsizetype(s * 2048 + 176), data.size(), data);
    }

    // An extended file entry (tag 266) with short allocation descriptors.
    struct Extent
    {
        quint32 length;
        quint32 type; // 0 recorded, 1 allocated only
        quint32 block;
    };
    void extendedEntry(quint32 block, quint64 informationLength, const QList<Extent> &extents)
    {
        const quint64 s = 300 + block;
        sector(s, 266);
        // Allocation descriptors begin at 216 in this entry type, after zero extended-attribute
        // bytes and the descriptor-area length at 212, which is 8 bytes per extent.
        put16(s, 34, 0);
        put64(s, 56, informationLength);
        put32(s, 208, 0);
        put32(s, 212, quint32(extents.size() * 8));
        for (qsizetype i = 0; i < extents.size(); ++i) {
            // The extent type sits in the top two bits of the length word; for example {1024, 1,
            // 11} stores 1024 | (1 << 30) = 1073742848.
            put32(s, 216 + int(i) * 8, extents[i].length | (extents[i].type << 30));
            put32(s, 216 + int(i) * 8 + 4, extents[i].block);
        }
    }

    void write(quint32 block, qint64 offset, const QByteArray &data)
    {
        // Writes raw bytes at a block-relative position; for example write(11, 924, ...) lands at
        // byte 311 * 2048 + 924 = 637852 of the image.
        m_image.replace(qsizetype((300 + block) * 2048 + offset), data.size(), data);
    }

    static QByteArray identifier(quint8 characteristics, const QByteArray &name, quint32 block)
    {
        QByteArray d(38, '\0');
        d[0] = 1;
        d[1] = 1;
        d[18] = char(characteristics);
        // One more than the name length, because the 0x08 compression byte appended below counts
        // as part of the identifier. For example, "Sources" gives 8, and 38 + 8 = 46 bytes are
        // padded to 48.
        d[19] = char(name.size() + 1);
        qToLittleEndian<quint32>(block, d.data() + 24);
        d += '\x08' + name;
        // File identifier descriptors are padded to a multiple of four so the next one starts
        // aligned, which is how the reader steps through a folder.
        while (d.size() % 4 != 0)
            d += '\0';
        return d;
    }

    const QByteArray &bytes() const { return m_image; }

private:
    void sector(quint64 s, quint16 tag) { put16(s, 0, tag); }
    // These writes do no bounds check, so s must stay below 400 and at + width within 2048.
    void put16(quint64 s, int at, quint16 v) { qToLittleEndian<quint16>(v, m_image.data() + s * 2048 + at); }
    void put32(quint64 s, int at, quint32 v) { qToLittleEndian<quint32>(v, m_image.data() + s * 2048 + at); }
    void put64(quint64 s, int at, quint64 v) { qToLittleEndian<quint64>(v, m_image.data() + s * 2048 + at); }

    QByteArray m_image;
};

} // namespace

class TestWindowsInstallMedia : public QObject
{
    Q_OBJECT

private:
    // Shared by every test; the capture folder, ISO trees and images all live here until the run
    // ends.
    QTemporaryDir m_dir;
    // Bumped for each tree or synthetic image, so every row gets a file name of its own.
    int m_round = 0;

    QString tool(const QString &name, const QStringList &arguments)
    {
        // An empty result means the tool succeeded, and every caller treats any other text as the
        // problem to report.
        return test::runDiskTool(name, arguments);
    }

    // A folder tree with one small file, to capture into WIM images.
    QString captureSource()
    {
        const QString source = m_dir.filePath(QStringLiteral("capture"));
        // The capture folder is built once and reused, because makeWim captures it twice per image
        // file and several tests call makeWim.
        if (!QFileInfo::exists(source)) {
            QDir().mkpath(source + QStringLiteral("/Windows/System32"));
            files::writeInPlace(source + QStringLiteral("/Windows/System32/hal.dll"), "not really");
        }
        return source;
    }

    // A WIM with a Home (Core) and a Pro (Professional) image, ARM64, en-US.
    QString makeWim(const QString &path, bool solid = false)
    {
        // Image 1 is captured first and alone carries a default language, so the reader must take
        // the language from it; the appended image 2 has only an edition id, a display name and
        // the architecture.
        QStringList first{QStringLiteral("capture"), captureSource(), path, QStringLiteral("Windows 11 Home"),
                          QStringLiteral("--image-property"), QStringLiteral("EDITIONID=Core"),
                          QStringLiteral("--image-property"), QStringLiteral("DISPLAYNAME=Windows 11 Home"),
                          QStringLiteral("--image-property"), QStringLiteral("WINDOWS/ARCH=12"),
                          QStringLiteral("--image-property"), QStringLiteral("WINDOWS/LANGUAGES/DEFAULT=de-DE")};
        // A solid archive is the form the ESD test needs, since it stores the images differently
        // from a plain WIM.
        if (solid)
            first << QStringLiteral("--solid");
        QString problem = tool(QStringLiteral("wimlib-imagex"), first);
        if (!problem.isEmpty())
            return problem;
        return tool(QStringLiteral("wimlib-imagex"),
                    {QStringLiteral("append"), captureSource(), path, QStringLiteral("Windows 11 Pro"),
                     QStringLiteral("--image-property"), QStringLiteral("EDITIONID=Professional"),
                     QStringLiteral("--image-property"), QStringLiteral("DISPLAYNAME=Windows 11 Pro"),
                     QStringLiteral("--image-property"), QStringLiteral("WINDOWS/ARCH=12")});
    }

    // A fresh, empty disc folder.
    QString freshTree()
    {
        const QString tree = m_dir.filePath(QStringLiteral("tree%1").arg(++m_round));
        QDir().mkpath(tree);
        return tree;
    }

    QString makeISO(const QString &tree, bool udf = true)
    {
        const QString iso = tree + QStringLiteral(".iso");
        // The tree's names are UTF-8 whatever the locale the tests run in (C in a bare CI shell).
        QStringList arguments{QStringLiteral("-quiet"), QStringLiteral("-input-charset"), QStringLiteral("utf-8")};
        // Without -udf genisoimage writes plain ISO 9660, which the refusesOtherMedia row "plain
        // ISO 9660" uses to provoke NotUDF.
        if (udf)
            arguments << QStringLiteral("-udf");
        arguments << QStringLiteral("-o") << iso << tree;
        const QString problem = tool(QStringLiteral("genisoimage"), arguments);
        // An empty path signals failure, which each caller checks with QVERIFY before inspecting.
        return problem.isEmpty() ? iso : QString();
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void readsEditionsFromARealISO()
    {
        const QString tree = freshTree();
        QDir().mkpath(tree + QStringLiteral("/sources"));
        QDir().mkpath(tree + QStringLiteral("/efi/boot"));
        // setup.exe and the efi folder sit beside sources so the inspector has to find install.wim
        // among other entries.
        files::writeInPlace(tree + QStringLiteral("/setup.exe"), "MZ");
        const QString problem = makeWim(tree + QStringLiteral("/sources/install.wim"));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QString iso = makeISO(tree);
        QVERIFY(!iso.isEmpty());

        const Media media = Media::inspect(iso);
        QCOMPARE(media.editions, (QList<Edition>{edition(1, QStringLiteral("Core"), QStringLiteral("Windows 11 Home")),
                                                 edition(2, QStringLiteral("Professional"),
                                                         QStringLiteral("Windows 11 Pro"))}));
        QCOMPARE(media.defaultLanguage, std::optional<QString>(QStringLiteral("de-DE")));
        QCOMPARE(media.architecture, std::optional<qint64>(12));
        // Professional is preferred over Core even though Core has the lower index.
        QCOMPARE(media.recommendedEdition()->index, 2);
    }

    void acceptsCapitalFoldersAndESD()
    {
        const QString tree = freshTree();
        QDir().mkpath(tree + QStringLiteral("/SOURCES"));
        // Upper-case folder and file names and the .esd extension must all be found, so lookup
        // ignores case and accepts both image extensions.
        const QString problem = makeWim(tree + QStringLiteral("/SOURCES/INSTALL.ESD"), true);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QString iso = makeISO(tree);
        QVERIFY(!iso.isEmpty());
        const Media media = Media::inspect(iso);
        QCOMPARE(media.editions.size(), 2);
        QCOMPARE(media.editions.at(0).name, QStringLiteral("Windows 11 Home"));
    }

    void listsTheRootFolder()
    {
        const QString tree = freshTree();
        QDir().mkpath(tree + QStringLiteral("/sources"));
        files::writeInPlace(tree + QStringLiteral("/autorun.inf"), "[AutoRun]");
        files::writeInPlace(tree + QStringLiteral(u"/Grüße.txt"), "x");
        const QString iso = makeISO(tree);
        QVERIFY(!iso.isEmpty());
        QFile file(iso);
        QVERIFY(file.open(QIODevice::ReadOnly));
        UDFReader reader(file);
        const QList<UDFReader::Entry> entries = reader.list(reader.rootDirectory());
        QStringList names;
        for (const UDFReader::Entry &entry : entries) {
            names << entry.name;
            // Only "sources" is a folder, and the root's parent entry is not listed, which is why
            // there are exactly three names.
            QCOMPARE(entry.isDirectory, entry.name == QStringLiteral("sources"));
        }
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("Grüße.txt"), QStringLiteral("autorun.inf"),
                                     QStringLiteral("sources")}));
        const UDFReader::Entry autorun = *std::find_if(entries.begin(), entries.end(), [](const UDFReader::Entry &e) {
            return e.name == QStringLiteral("autorun.inf");
        });
        // The last argument decides whether a short read is allowed. With true, offset 1 and
        // length 100 yield the 8 bytes left and offset 20 yields nothing; with false, the same
        // reads throw. A negative length throws either way.
        QCOMPARE(reader.read(autorun.icb, 0, 9, false), QByteArray("[AutoRun]"));
        QCOMPARE(reader.read(autorun.icb, 1, 100, true), QByteArray("AutoRun]"));
        QCOMPARE(reader.read(autorun.icb, 20, 4, true), QByteArray());
        const auto shorter = inspectionError([&] { reader.read(autorun.icb, 1, 100, false); });
        QCOMPARE(shorter, InspectionError::malformed(QStringLiteral("file shorter than requested")));
        const auto beyond = inspectionError([&] { reader.read(autorun.icb, 20, 4, false); });
        QCOMPARE(beyond, InspectionError::malformed(QStringLiteral("offset beyond end of file")));
        const auto negative = inspectionError([&] { reader.read(autorun.icb, 0, -1, true); });
        QCOMPARE(negative, InspectionError::malformed(QStringLiteral("negative length")));
    }

    void refusesOtherMedia_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("detail");
        // The detail column is empty for every kind except Malformed, which also carries the
        // reader's exact message.
        QTest::newRow("plain ISO 9660") << "iso9660" << int(InspectionKind::NotUDF) << QString();
        QTest::newRow("not an image") << "text" << int(InspectionKind::NotUDF) << QString();
        QTest::newRow("empty file") << "empty" << int(InspectionKind::NotUDF) << QString();
        QTest::newRow("no sources folder") << "nosources" << int(InspectionKind::NoInstallImage) << QString();
        QTest::newRow("sources without image") << "emptysources" << int(InspectionKind::NoInstallImage) << QString();
        QTest::newRow("install.wim not a WIM") << "notwim" << int(InspectionKind::NotWIM) << QString();
        QTest::newRow("install.wim shorter than a header")
            << "shortwim" << int(InspectionKind::Malformed) << QStringLiteral("file shorter than requested");
        QTest::newRow("XML size 2") << "size2" << int(InspectionKind::Malformed) << QStringLiteral("WIM XML resource 2 bytes at 208");
        QTest::newRow("XML offset 100")
            << "offset100" << int(InspectionKind::Malformed) << QStringLiteral("WIM XML resource 64 bytes at 100");
        QTest::newRow("XML size over 16 MiB")
            << "hugesize" << int(InspectionKind::Malformed) << QStringLiteral("WIM XML resource 16777217 bytes at 208");
        QTest::newRow("XML offset past the file")
            << "faroffset" << int(InspectionKind::Malformed) << QStringLiteral("offset beyond end of file");
        QTest::newRow("XML offset near 2^64")
            << "maxoffset" << int(InspectionKind::Malformed) << QStringLiteral("offset beyond end of file");
        QTest::newRow("XML runs past the file")
            << "pastend" << int(InspectionKind::Malformed) << QStringLiteral("file shorter than requested");
        QTest::newRow("odd XML size") << "oddsize" << int(InspectionKind::Malformed) << QStringLiteral("WIM XML is not UTF-16LE");
    }

    void refusesOtherMedia()
    {
        QFETCH(QString, setup);
        QFETCH(int, kind);
        QFETCH(QString, detail);
        const QString tree = freshTree();
        QString iso;
        // The 36-character XML is 72 bytes in UTF-16LE, cut to 64, so each wimWith file is 208 +
        // 64 = 272 bytes once the header is added.
        const QByteArray xml = utf16le(QStringLiteral("<WIM><IMAGE INDEX=\"1\"></IMAGE></WIM>")).left(64);
        const auto wimWith = [&](const QByteArray &header, const QByteArray &rest) {
            QDir().mkpath(tree + QStringLiteral("/sources"));
            files::writeInPlace(tree + QStringLiteral("/sources/install.wim"), header + rest);
            return makeISO(tree);
        };
        if (setup == QStringLiteral("iso9660")) {
            files::writeInPlace(tree + QStringLiteral("/readme.txt"), "hello");
            iso = makeISO(tree, false);
        } else if (setup == QStringLiteral("text")) {
            iso = tree + QStringLiteral(".iso");
            // 600 KiB of text reaches past sector 256, byte 524288, where SyntheticVolume starts
            // its chain, so the check sees wrong data there rather than a file too short to hold
            // it.
            files::writeInPlace(iso, QByteArray(600 * 1024, 'x'));
        } else if (setup == QStringLiteral("empty")) {
            iso = tree + QStringLiteral(".iso");
            files::writeInPlace(iso, QByteArray());
        } else if (setup == QStringLiteral("nosources")) {
            QDir().mkpath(tree + QStringLiteral("/boot"));
            files::writeInPlace(tree + QStringLiteral("/boot/install.wim"), "x");
            iso = makeISO(tree);
        } else if (setup == QStringLiteral("emptysources")) {
            QDir().mkpath(tree + QStringLiteral("/sources"));
            files::writeInPlace(tree + QStringLiteral("/sources/boot.wim"), "x");
            iso = makeISO(tree);
        } else if (setup == QStringLiteral("notwim")) {
            // 4096 bytes without the magic gives NotWIM, and the 8-byte magic alone in the next
            // row is shorter than the 208-byte header.
            iso = wimWith(QByteArray(4096, 'W'), {});
        } else if (setup == QStringLiteral("shortwim")) {
            iso = wimWith(QByteArray("MSWIM\0\0\0", 8), {});
        } else if (setup == QStringLiteral("size2")) {
            // A 2-byte resource and an offset of 100, inside the header, are both refused with the
            // header's own values in the message.
            iso = wimWith(wimHeader(2, 208), xml);
        } else if (setup == QStringLiteral("offset100")) {
            iso = wimWith(wimHeader(64, 100), xml);
        } else if (setup == QStringLiteral("hugesize")) {
            // 16 MiB + 1 = 16777217 bytes is one over the size limit the inspector enforces.
            iso = wimWith(wimHeader(16 * 1024 * 1024 + 1, 208), xml);
        } else if (setup == QStringLiteral("faroffset")) {
            iso = wimWith(wimHeader(64, 1'000'000), xml);
        } else if (setup == QStringLiteral("maxoffset")) {
            // An offset 10 below 2^64, with 64 bytes, must be refused as beyond the file rather
            // than wrapping around when size is added.
            iso = wimWith(wimHeader(64, ~quint64(0) - 10), xml);
        } else if (setup == QStringLiteral("pastend")) {
            // The header claims 200 bytes at 208, but only 64 follow, so the read is short.
            iso = wimWith(wimHeader(200, 208), xml);
        } else if (setup == QStringLiteral("oddsize")) {
            // 63 bytes cannot be whole UTF-16 units.
            iso = wimWith(wimHeader(63, 208), xml);
        }
        QVERIFY(!iso.isEmpty());
        const auto error = inspectionError([&] { Media::inspect(iso); });
        QVERIFY(error);
        // The kind is compared as an int because the data column holds it as an int.
        QCOMPARE(int(error->kind()), kind);
        QCOMPARE(error->detail(), detail);
    }

    void readsEmbeddedDataAndExtents_data()
    {
        QTest::addColumn<bool>("hole");
        QTest::newRow("recorded extents") << false;
        QTest::newRow("hole inside the XML") << true;
    }

    void readsEmbeddedDataAndExtents()
    {
        QFETCH(bool, hole);
        // 87 characters, so xml.size() is 174 bytes in UTF-16LE.
        const QByteArray xml = utf16le(QStringLiteral("<WIM><IMAGE INDEX=\"1\"><EDITIONID>Professional</EDITIONID>"
                                                      "<NAME>Pro</NAME></IMAGE></WIM>"));
        SyntheticVolume volume;
        // Block 1, the root folder, holds its own parent entry and "Sources" with mixed case, so
        // the lookup of sources and install.wim must ignore case.
        volume.embeddedEntry(1, SyntheticVolume::identifier(0x0a, {}, 1)
                                    + SyntheticVolume::identifier(0x02, "Sources", 2));
        volume.embeddedEntry(2, SyntheticVolume::identifier(0x00, "Install.WIM", 3));
        // Header in a 1024-byte extent at block 10, then 1024 bytes (a hole or recorded at block
        // 11), then the XML at block 12. The XML starts 100 bytes before the third extent.
        const quint64 xmlOffset = 2048 - 100;
        // The file is 2048 + 174 - 100 = 2122 bytes, held in extents of 1024, 1024 and 74 bytes.
        // The XML starts at file offset 1948, which is byte 924 of the second extent, and it runs
        // into the third.
        volume.extendedEntry(3, 2048 + xml.size() - 100,
                             {{1024, 0, 10}, {1024, hole ? 1u : 0u, 11}, {quint32(xml.size() - 100), 0, 12}});
        volume.write(10, 0, wimHeader(quint64(xml.size()), xmlOffset));
        // The first 100 XML bytes go at block 11, offset 924, the end of the second extent. When
        // that extent is allocated only, the reader must not hand back these bytes.
        volume.write(11, 1024 - 100, xml.left(100));
        volume.write(12, 0, xml.mid(100));
        const QString path = m_dir.filePath(QStringLiteral("synthetic%1.iso").arg(++m_round));
        files::writeInPlace(path, volume.bytes());

        if (hole) {
            const auto error = inspectionError([&] { Media::inspect(path); });
            // With the middle extent marked allocated only, the read that spans it fails with this
            // message instead of returning zeros.
            QCOMPARE(error, InspectionError::malformed(QStringLiteral("extents end early")));
            return;
        }
        const Media media = Media::inspect(path);
        QCOMPARE(media.editions, (QList<Edition>{edition(1, QStringLiteral("Professional"), QStringLiteral("Pro"))}));
    }

    void missingFileIsAFileError()
    {
        // A path that does not exist fails with FileError before any UDF parsing, so callers can
        // tell it from bad media.
        QVERIFY_THROWS_EXCEPTION(FileError, Media::inspect(m_dir.filePath(QStringLiteral("missing.iso"))));
    }

    void headerFlagsAreMaskedOffTheSize()
    {
        const QByteArray xml = utf16le(QStringLiteral("<WIM></WIM>"));
        // Top byte 0x02 is a resource flag, not part of the size.
        const QByteArray header = wimHeader((quint64(0x02) << 56) | quint64(xml.size()), 208);
        // The callback plays the part of the file reader and returns the XML only when asked for
        // offset 208 and exactly 22 bytes; any other request gets empty data.
        const QString text = WIMHeader::xmlFromHeader(header, [&](quint64 offset, qint64 size) {
            return offset == 208 && size == xml.size() ? xml : QByteArray();
        });
        QCOMPARE(text, QStringLiteral("<WIM></WIM>"));
    }

    void byteOrderMarkIsRemoved()
    {
        const QString body = QStringLiteral("<WIM><IMAGE INDEX=\"1\"><NAME>A</NAME></IMAGE></WIM>");
        // A leading FF FE is dropped, and text without it decodes the same.
        QCOMPARE(WIMHeader::decodeXML(QByteArray("\xff\xfe", 2) + utf16le(body)), body);
        QCOMPARE(WIMHeader::decodeXML(utf16le(body)), body);
        // The single unit 0xD800 is an unpaired surrogate, so decoding throws instead of returning
        // broken text.
        QVERIFY_THROWS_EXCEPTION(InspectionError, WIMHeader::decodeXML(QByteArray("\x00\xd8", 2)));
    }

    void directoryEntries()
    {
        // Four file identifier descriptors: a parent entry, one with an empty identifier, one
        // with an unknown compression id and a plain directory "Sources" with 4 bytes of
        // implementation use.
        const auto descriptor = [](quint8 characteristics, const QByteArray &identifier, quint32 block,
                                   quint16 implementationUse) {
            QByteArray d(38, '\0');
            d[0] = 1;
            d[1] = 1;
            d[18] = char(characteristics);
            // Unlike SyntheticVolume::identifier, the length here is the identifier as given,
            // compression byte included, and the implementation-use bytes sit before it.
            d[19] = char(identifier.size());
            qToLittleEndian<quint32>(block, d.data() + 24);
            qToLittleEndian<quint16>(implementationUse, d.data() + 36);
            d += QByteArray(implementationUse, 'i') + identifier;
            while (d.size() % 4 != 0)
                d += '\0';
            return d;
        };
        // Only "Sources" and "OK" come back. The parent entry, the empty identifier, compression
        // id 9, an odd UTF-16 byte count and an unpaired surrogate are each skipped while the walk
        // goes on. Id 0x10 stores big-endian UTF-16, so 00 4F 00 4B reads "OK".
        QByteArray data = descriptor(0x08 | 0x02, {}, 5, 0);
        data += descriptor(0x00, {}, 6, 0);
        data += descriptor(0x00, QByteArray("\x09name", 5), 7, 0);
        data += descriptor(0x02, QByteArray("\x08Sources", 8), 42, 4);
        data += descriptor(0x00, QByteArray("\x10\x00S\x00", 4), 43, 0); // odd UTF-16 length
        data += descriptor(0x00, QByteArray("\x10\xd8\x00\x00x", 5), 44, 0); // lone surrogate
        data += descriptor(0x00, QByteArray("\x10\x00O\x00K", 5), 45, 0);
        const QList<UDFReader::Entry> entries = UDFReader::parseDirectory(data);
        QCOMPARE(entries, (QList<UDFReader::Entry>{UDFReader::Entry{QStringLiteral("Sources"), {42}, true},
                                                   UDFReader::Entry{QStringLiteral("OK"), {45}, false}}));

        // A descriptor whose identifier runs past the data ends the walk.
        QByteArray cut = descriptor(0x00, QByteArray("\x08install.wim", 12), 9, 0);
        // The descriptor is 50 bytes before padding, so cutting it to 45 leaves the identifier
        // incomplete, and the walk stops with no entries.
        cut.truncate(45);
        QCOMPARE(UDFReader::parseDirectory(cut), QList<UDFReader::Entry>{});
        // 37 bytes is short of the 38-byte fixed part, so nothing is read.
        QCOMPARE(UDFReader::parseDirectory(descriptor(0x00, QByteArray("\x10\x00O\x00K", 5), 1, 0).left(37)),
                 QList<UDFReader::Entry>{});
        // Seven bytes are one compression byte plus three UTF-16 units, giving "OK!"; this shows
        // the length isn't limited to two characters.
        const QByteArray two = descriptor(0x00, QByteArray("\x10\x00O\x00K\x00!", 7), 3, 0);
        QCOMPARE(UDFReader::parseDirectory(two),
                 (QList<UDFReader::Entry>{UDFReader::Entry{QStringLiteral("OK!"), {3}, false}}));
    }

    void parsesXML_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QList<Edition>>("editions");
        QTest::addColumn<std::optional<QString>>("language");
        QTest::addColumn<std::optional<qint64>>("architecture");
        // -1 stands for "no recommended edition", since the int column cannot hold an empty
        // optional.
        QTest::addColumn<int>("recommended"); // index, or -1 for none
        const std::optional<QString> noLanguage;
        const std::optional<qint64> noArchitecture;
        QTest::newRow("empty") << QString() << QList<Edition>{} << noLanguage << noArchitecture << -1;
        QTest::newRow("sorted by index")
            << QStringLiteral("<WIM><IMAGE INDEX=\"6\"><NAME>Six</NAME></IMAGE>"
                              "<IMAGE INDEX=\"1\"><NAME>One</NAME></IMAGE>"
                              "<IMAGE INDEX=\"4\"><NAME>Four</NAME></IMAGE></WIM>")
            << QList<Edition>{edition(1, {}, QStringLiteral("One")), edition(4, {}, QStringLiteral("Four")),
                              edition(6, {}, QStringLiteral("Six"))}
            << noLanguage << noArchitecture << 1;
        // A blank EDITIONID counts as no id, and a missing name falls back to "Windows (n)". NAME
        // is trimmed, and DISPLAYNAME wins over NAME when both are present.
        QTest::newRow("name fallbacks")
            << QStringLiteral("<IMAGE INDEX=\"3\"><EDITIONID>  </EDITIONID></IMAGE>"
                              "<IMAGE INDEX=\"5\"><NAME> Plain </NAME></IMAGE>"
                              "<IMAGE INDEX=\"7\"><NAME>Plain</NAME><DISPLAYNAME>Shown</DISPLAYNAME></IMAGE>")
            << QList<Edition>{edition(3, {}, QStringLiteral("Windows (3)")), edition(5, {}, QStringLiteral("Plain")),
                              edition(7, {}, QStringLiteral("Shown"))}
            << noLanguage << noArchitecture << 3;
        QTest::newRow("Professional recommended")
            << QStringLiteral("<IMAGE INDEX=\"1\"><EDITIONID>Core</EDITIONID></IMAGE>"
                              "<IMAGE INDEX=\"2\"><EDITIONID>Professional</EDITIONID></IMAGE>")
            << QList<Edition>{edition(1, QStringLiteral("Core"), QStringLiteral("Windows (1)")),
                              edition(2, QStringLiteral("Professional"), QStringLiteral("Windows (2)"))}
            << noLanguage << noArchitecture << 2;
        // Only the exact spelling "Professional" is recommended; otherwise the pick is the first
        // edition after sorting, here index 1.
        QTest::newRow("other casing not recommended")
            << QStringLiteral("<IMAGE INDEX=\"2\"><EDITIONID>professional</EDITIONID></IMAGE>"
                              "<IMAGE INDEX=\"1\"><EDITIONID>Core</EDITIONID></IMAGE>")
            << QList<Edition>{edition(1, QStringLiteral("Core"), QStringLiteral("Windows (1)")),
                              edition(2, QStringLiteral("professional"), QStringLiteral("Windows (2)"))}
            << noLanguage << noArchitecture << 1;
        // Image 1's ARCH "x" is not a number and is passed over, so both values come from image 2
        // and image 3's are ignored.
        QTest::newRow("language and architecture from the first that has them")
            << QStringLiteral("<IMAGE INDEX=\"1\"><WINDOWS><ARCH>x</ARCH></WINDOWS></IMAGE>\n"
                              "<IMAGE INDEX=\"2\"><WINDOWS><ARCH>12</ARCH><LANGUAGES><LANGUAGE>fr-FR</LANGUAGE>"
                              "<DEFAULT>fr-FR</DEFAULT></LANGUAGES></WINDOWS></IMAGE>\n"
                              "<IMAGE INDEX=\"3\"><WINDOWS><ARCH>9</ARCH><LANGUAGES><DEFAULT>en-US</DEFAULT>"
                              "</LANGUAGES></WINDOWS></IMAGE>")
            << QList<Edition>{edition(1, {}, QStringLiteral("Windows (1)")), edition(2, {}, QStringLiteral("Windows (2)")),
                              edition(3, {}, QStringLiteral("Windows (3)"))}
            << std::optional<QString>(QStringLiteral("fr-FR")) << std::optional<qint64>(12) << 1;
        // An empty index, one too large for qint64, an extra attribute on IMAGE and lowercase tags
        // all drop the image. An attribute on NAME only drops that name, so index 4 falls back to
        // "Windows (4)".
        QTest::newRow("bad and attributed entries skipped")
            << QStringLiteral("<IMAGE INDEX=\"\"><NAME>none</NAME></IMAGE>"
                              "<IMAGE INDEX=\"99999999999999999999\"><NAME>huge</NAME></IMAGE>"
                              "<IMAGE INDEX=\"2\" x=\"1\"><NAME>attr</NAME></IMAGE>"
                              "<image index=\"3\"><NAME>lower</NAME></image>"
                              "<IMAGE INDEX=\"4\">\n<NAME a=\"b\">attributed</NAME>\n</IMAGE>")
            << QList<Edition>{edition(4, {}, QStringLiteral("Windows (4)"))} << noLanguage << noArchitecture << 4;
        QTest::newRow("body spans lines, non-greedy")
            << QStringLiteral("<IMAGE INDEX=\"1\">\r\n<NAME>\r\n One \r\n</NAME>\r\n</IMAGE>"
                              "<IMAGE INDEX=\"2\"></IMAGE>")
            << QList<Edition>{edition(1, {}, QStringLiteral("One")), edition(2, {}, QStringLiteral("Windows (2)"))}
            << noLanguage << noArchitecture << 1;
        // The sort by index is stable, so the two index-2 images keep their document order, B
        // before C.
        QTest::newRow("equal indexes keep their order")
            << QStringLiteral("<IMAGE INDEX=\"2\"><NAME>B</NAME></IMAGE><IMAGE INDEX=\"1\"><NAME>A</NAME></IMAGE>"
                              "<IMAGE INDEX=\"2\"><NAME>C</NAME></IMAGE>")
            << QList<Edition>{edition(1, {}, QStringLiteral("A")), edition(2, {}, QStringLiteral("B")),
                              edition(2, {}, QStringLiteral("C"))}
            << noLanguage << noArchitecture << 1;
    }

    void parsesXML()
    {
        QFETCH(QString, xml);
        QFETCH(QList<Edition>, editions);
        QFETCH(std::optional<QString>, language);
        QFETCH(std::optional<qint64>, architecture);
        QFETCH(int, recommended);
        const Media media = Media::parse(xml);
        QCOMPARE(media.editions, editions);
        QCOMPARE(media.defaultLanguage, language);
        QCOMPARE(media.architecture, architecture);
        const std::optional<Edition> pick = media.recommendedEdition();
        // An empty pick maps to -1 so it can be compared against the int column.
        QCOMPARE(pick ? int(pick->index) : -1, recommended);
        // A byte-order mark in front changes nothing.
        QCOMPARE(Media::parse(QChar(0xFEFF) + xml).editions, editions);
    }
};

HALVANE_TEST_MAIN(TestWindowsInstallMedia)
#include "tst_windowsinstallmedia.moc"
