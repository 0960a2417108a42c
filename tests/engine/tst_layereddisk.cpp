/*
 * Tests the layered disk of a VM bundle: the layers.json manifest, the chain of qcow2 overlays
 * over a raw base, and the layer tool, flattener and snapshot store built on qemu-img. Most tests
 * build a LayeredBundle in a fresh numbered folder and run a real qemu-img, found on the host or
 * at the Debian path. Expected values come from qemu-img's own info and convert output, not from
 * the code under test. Chains are always listed bottom first: Layers/BASE.img, Layers/MID.asif,
 * then the live disk.asif.
 */
#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "engine/layers/DiskChainFlattener.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"
#include "services/snapshots/LayeredSnapshotStore.h"
#include "support/DiskTools.h"
#include "support/ErrorCapture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <sys/stat.h>

using namespace halvane;

namespace {

constexpr qint64 MiB = 1024 * 1024;

void writeFileLayeredDisk(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), data.size());
}

// Byte i is seed plus i mod 253, wrapping in a char. Different seeds give different content, and
// the pattern repeats every 253 bytes.
QByteArray pattern(char seed, qint64 length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i)
        bytes[i] = char(seed + (i % 253));
    return bytes;
}

// JSON written with single quotes, which keeps the rows readable.
QByteArray json(const char *text)
{
    return QByteArray(text).replace('\'', '"');
}

// st_blocks counts 512-byte units, so this is the space actually allocated on disk, which stays
// small for unwritten regions. Returns -1 when stat fails.
qint64 allocatedBytes(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512 : -1;
}

// Returns 0 when stat fails. Used to tell a file rewritten in place from one replaced by a rename.
quint64 inodeOf(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

// Falls back to the Debian path when locate() finds no qemu-img.
QEMUImageChainTool layeredDiskImageTool()
{
    return QEMUImageChainTool(QEMUImageTool::locate().value_or(QEMUImageTool::DebianImageTool));
}

// What qemu-img itself reads from one image alone, for expected values.
QJsonObject layeredDiskImageInfo(const QString &path, const QString &format)
{
    // -U reads the image without taking its lock. If the tool fails, the output does not parse and
    // the returned object is empty, so later comparisons fail.
    QProcess tool;
    tool.start(layeredDiskImageTool().imageTool(), {QStringLiteral("info"), QStringLiteral("-U"),
                                                    QStringLiteral("--output=json"), QStringLiteral("-f"), format, path});
    tool.waitForFinished(60000);
    return QJsonDocument::fromJson(tool.readAllStandardOutput()).object();
}

// The chain's content as qemu-img reads it through the top's header.
QByteArray layeredDiskChainBytes(const QString &top, const QString &scratchFolder)
{
    // The raw file is removed before and after each use, so a stale copy from an earlier call is
    // never read.
    const QString raw = QDir(scratchFolder).filePath(QStringLiteral("read.raw"));
    QFile::remove(raw);
    QProcess tool;
    // The top's format comes from its file name via formatOf; the lower layers are read as their
    // headers name them.
    tool.start(layeredDiskImageTool().imageTool(), {QStringLiteral("convert"), QStringLiteral("-U"), QStringLiteral("-f"),
                                                    LayeredBundleLayout::formatOf(top), QStringLiteral("-O"),
                                                    QStringLiteral("raw"), top, raw});
    tool.waitForFinished(60000);
    const QByteArray bytes = files::read(raw);
    QFile::remove(raw);
    return bytes;
}

// A layered bundle: a raw frozen base, one frozen overlay, and the live top.
struct LayeredBundle
{
    QString path;
    QByteArray baseBytes;

    // The base is raw pattern 'b' of the given size. Each createOverlay receives the layers below
    // the new file, bottom first. The manifest lists only the two frozen layers, not disk.asif.
    explicit LayeredBundle(const QString &folder, qint64 size = 4 * MiB) : path(folder)
    {
        QDir().mkpath(QDir(path).filePath(QStringLiteral("Layers")));
        baseBytes = pattern('b', size);
        writeFileLayeredDisk(file("Layers/BASE.img"), baseBytes);
        QCOW2LayerTool tool(layeredDiskImageTool());
        tool.createOverlay(file("Layers/MID.asif"), {file("Layers/BASE.img")});
        tool.createOverlay(file("disk.asif"), {file("Layers/BASE.img"), file("Layers/MID.asif")});
        LayeredDiskManifest manifest;
        manifest.layers = {QStringLiteral("Layers/BASE.img"), QStringLiteral("Layers/MID.asif")};
        manifest.virtualSizeBytes = quint64(size);
        manifest.write(file("layers.json"));
    }

    QString file(const char *name) const { return QDir(path).filePath(QString::fromLatin1(name)); }
    // The full chain including the live top, in the form the layer tool and the flattener take.
    QStringList liveChain() const { return {file("Layers/BASE.img"), file("Layers/MID.asif"), file("disk.asif")}; }
};

} // namespace

class LayeredDiskTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_counter = 0;
    // Each call gives a new numbered folder (1, 2, ...) under one temporary folder, so tests never
    // share files.
    QString freshFolder()
    {
        const QString folder = m_dir.filePath(QString::number(++m_counter));
        QDir().mkpath(folder);
        return folder;
    }

private Q_SLOTS:
    // The keys must appear in the order formatVersion, layers, virtualSizeBytes in the written
    // text. The largest unsigned 64-bit size must be written exactly and read back equal. The
    // slash in "Layers/A.img" is written escaped as "\/".
    void manifestIsWrittenWithSortedKeys()
    {
        LayeredDiskManifest manifest;
        manifest.layers = {QStringLiteral("Layers/A.img"), QStringLiteral("Layers/B.asif")};
        manifest.virtualSizeBytes = 18446744073709551615ull;
        const QString path = m_dir.filePath(QStringLiteral("written.json"));
        manifest.write(path);
        const QString text = QString::fromUtf8(files::read(path));
        const qsizetype version = text.indexOf(QLatin1String("\"formatVersion\" : 1"));
        const qsizetype layers = text.indexOf(QLatin1String("\"layers\""));
        const qsizetype size = text.indexOf(QLatin1String("\"virtualSizeBytes\" : 18446744073709551615"));
        QVERIFY2(version >= 0 && layers > version && size > layers, qPrintable(text));
        QVERIFY(text.contains(QLatin1String("\"Layers\\/A.img\"")));
        QCOMPARE(LayeredDiskManifest::read(path), manifest);
    }

    // formatVersion 7 and unknown keys still decode. Missing keys, wrong types and a negative size
    // do not. Layer entries must be a plain file name directly inside "Layers/": parent steps,
    // absolute paths, subfolders, a bare folder, names outside Layers and a lower-case "layers/"
    // are all refused.
    void manifestDecoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("plain") << json("{'formatVersion':1,'layers':[],'virtualSizeBytes':5}") << true;
        QTest::newRow("extra key") << json("{'formatVersion':1,'layers':[],'virtualSizeBytes':5,'x':[]}") << true;
        QTest::newRow("format version 7") << json("{'formatVersion':7,'layers':['Layers/A.asif'],'virtualSizeBytes':5}") << true;
        QTest::newRow("no virtualSizeBytes") << json("{'formatVersion':1,'layers':[]}") << false;
        QTest::newRow("no layers") << json("{'formatVersion':1,'virtualSizeBytes':5}") << false;
        QTest::newRow("no formatVersion") << json("{'layers':[],'virtualSizeBytes':5}") << false;
        QTest::newRow("negative size") << json("{'formatVersion':1,'layers':[],'virtualSizeBytes':-1}") << false;
        QTest::newRow("size as text") << json("{'formatVersion':1,'layers':[],'virtualSizeBytes':'5'}") << false;
        QTest::newRow("version as text") << json("{'formatVersion':'1','layers':[],'virtualSizeBytes':5}") << false;
        QTest::newRow("layer not text") << json("{'formatVersion':1,'layers':[3],'virtualSizeBytes':5}") << false;
        QTest::newRow("not an object") << json("[]") << false;
        // Entries that would take a chain outside the bundle's Layers folder.
        for (const char *entry : {"../../etc/passwd", "/etc/passwd", "Layers/../disk.img", "Layers/",
                                  "Layers/..", "Layers/a/b.asif", "disk.asif", "layers/A.asif"})
            QTest::addRow("entry %s", entry)
                << json("{'formatVersion':1,'layers':['") + entry + json("'],'virtualSizeBytes':5}")
                << false;
    }

    // Only JsonDecodingError counts as a refusal; any other exception fails the test.
    void manifestDecoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        bool decoded = false;
        try {
            (void)LayeredDiskManifest::fromJson(parseJson(json));
            decoded = true;
        } catch (const JsonDecodingError &) {
        }
        QCOMPARE(decoded, decodes);
    }

    // A bundle is layered only when both layers.json and disk.asif exist. With disk.asif alone,
    // the chain query throws FileError because the manifest is absent. An empty layers list gives
    // a chain of disk.asif alone, and a manifest that is not JSON throws JsonParseError.
    void bundleQueries()
    {
        const QString bundle = freshFolder();
        const QString manifest = QDir(bundle).filePath(QStringLiteral("layers.json"));
        const QString disk = QDir(bundle).filePath(QStringLiteral("disk.asif"));
        QVERIFY(!LayeredBundleLayout::isLayered(bundle));
        writeFileLayeredDisk(disk, {});
        QVERIFY(!LayeredBundleLayout::isLayered(bundle));
        QVERIFY_THROWS_EXCEPTION(FileError, LayeredBundleLayout::liveLayerChainURLs(bundle));
        writeFileLayeredDisk(manifest, json("{'formatVersion':1,'layers':[],'virtualSizeBytes':5}"));
        QVERIFY(LayeredBundleLayout::isLayered(bundle));
        QCOMPARE(LayeredBundleLayout::liveLayerChainURLs(bundle), QStringList{disk});
        QFile::remove(disk);
        // With the manifest still present, removing disk.asif makes the bundle no longer layered.
        QVERIFY(!LayeredBundleLayout::isLayered(bundle));
        writeFileLayeredDisk(manifest, json("{'formatVersion':1,'layers':['Layers/B.img','Layers/C.asif'],'virtualSizeBytes':5}"));
        // Files that do not exist are listed all the same, bottom first, disk.asif last.
        QCOMPARE(LayeredBundleLayout::liveLayerChainURLs(bundle),
                 (QStringList{bundle + QStringLiteral("/Layers/B.img"),
                              bundle + QStringLiteral("/Layers/C.asif"), disk}));
        writeFileLayeredDisk(manifest, "{");
        QVERIFY_THROWS_EXCEPTION(JsonParseError, LayeredBundleLayout::liveLayerChainURLs(bundle));
    }

    // New overlays name the layer below them relative to their own folder, with its format, so
    // qemu-img (and QEMU) reads the whole chain from the top's header alone.
    void overlaysFormChains()
    {
        const LayeredBundle bundle(freshFolder());
        const QJsonObject mid = layeredDiskImageInfo(bundle.file("Layers/MID.asif"), QStringLiteral("qcow2"));
        // Backing names are relative to the overlay's own folder: MID, inside Layers, names
        // "BASE.img", while disk.asif at the bundle root names "Layers/MID.asif".
        QCOMPARE(mid.value(QStringLiteral("backing-filename")).toString(), QStringLiteral("BASE.img"));
        QCOMPARE(mid.value(QStringLiteral("backing-filename-format")).toString(), QStringLiteral("raw"));
        const QJsonObject live = layeredDiskImageInfo(bundle.file("disk.asif"), QStringLiteral("qcow2"));
        QCOMPARE(live.value(QStringLiteral("backing-filename")).toString(), QStringLiteral("Layers/MID.asif"));
        QCOMPARE(live.value(QStringLiteral("backing-filename-format")).toString(), QStringLiteral("qcow2"));
        // Neither overlay holds data yet, so reading through disk.asif gives exactly the base
        // bytes.
        QCOMPARE(layeredDiskChainBytes(bundle.file("disk.asif"), m_dir.path()), bundle.baseBytes);

        QCOW2LayerTool tool(layeredDiskImageTool());
        // Data written here into the live top must later read back through the staged overlay
        // placed above it.
        QVERIFY(test::qcow2::writeAs(bundle.file("disk.asif"), QStringLiteral("qcow2"), 'w', MiB, 4096).isEmpty());
        const QString staged = bundle.file(".disk.asif.STAGE.restoring");
        // The staged overlay goes above the whole live chain, disk.asif included, and sees the
        // chain's 4 MiB size.
        tool.createOverlay(staged, bundle.liveChain());
        QCOMPARE(tool.virtualSize(bundle.liveChain()), 4 * MiB);
        QCOMPARE(tool.virtualSize(QStringList{staged}), 4 * MiB);
        QVERIFY(test::qcow2::reads(staged, QStringLiteral("qcow2"), 'w', MiB, 4096));
        // The new overlay holds no data of its own, so its allocation stays within 256 KiB even
        // though the chain is 4 MiB.
        QVERIFY(allocatedBytes(staged) <= 256 * 1024);

        // Never over an existing file (qemu-img itself would replace it).
        const QByteArray before = files::read(staged);
        // A second create over the existing staged file fails with vmSnapshotFailed and leaves the
        // file's bytes unchanged.
        const auto exists = test::halvaneErrorOf([&] { tool.createOverlay(staged, bundle.liveChain()); });
        QVERIFY(exists);
        QCOMPARE(exists->kind(), HalvaneError::Kind::vmSnapshotFailed);
        QCOMPARE(files::read(staged), before);
        // An empty chain is refused before anything is created.
        const auto empty = test::halvaneErrorOf([&] { tool.createOverlay(bundle.file("other.asif"), {}); });
        QVERIFY(empty);
        QCOMPARE(empty->text(), QStringLiteral("The layered disk has no layers."));

        // A layer that moved one folder down names the same layer below it by a new path.
        QVERIFY(QFile::rename(staged, bundle.file("Layers/MOVED.asif")));
        // After the move the backing name is rewritten. From Layers, the layer below (disk.asif at
        // the root) becomes "../disk.asif".
        tool.setBacking(bundle.file("Layers/MOVED.asif"), bundle.liveChain());
        QCOMPARE(layeredDiskImageInfo(bundle.file("Layers/MOVED.asif"), QStringLiteral("qcow2")).value(QStringLiteral("backing-filename")).toString(),
                 QStringLiteral("../disk.asif"));
        QVERIFY(test::qcow2::reads(bundle.file("Layers/MOVED.asif"), QStringLiteral("qcow2"), 'w', MiB, 4096));
    }

    void growingAChain()
    {
        const LayeredBundle bundle(freshFolder());
        QCOW2LayerTool tool(layeredDiskImageTool());
        const QByteArray lowerBefore = files::read(bundle.file("Layers/MID.asif"));
        const QByteArray topBefore = files::read(bundle.file("disk.asif"));

        // grow takes the new size in bytes. Sizes at or below the current 4 MiB leave the top's
        // bytes unchanged.
        tool.grow(bundle.liveChain(), 4 * MiB);     // the current size
        tool.grow(bundle.liveChain(), 4 * MiB - 1); // covered already
        QCOMPARE(files::read(bundle.file("disk.asif")), topBefore);

        // One byte more is rounded up to a whole 512-byte sector, so 4 MiB + 1 becomes 4 MiB +
        // 512. The added sector reads as zeros, and the frozen MID layer is untouched.
        tool.grow(bundle.liveChain(), 4 * MiB + 1); // one sector more
        QCOMPARE(layeredDiskImageInfo(bundle.file("disk.asif"), QStringLiteral("qcow2")).value(QStringLiteral("virtual-size")).toInteger(),
                 4 * MiB + 512);
        const QByteArray grown = layeredDiskChainBytes(bundle.file("disk.asif"), m_dir.path());
        QCOMPARE(grown.size(), 4 * MiB + 512);
        QCOMPARE(grown.left(4 * MiB), bundle.baseBytes);
        QCOMPARE(grown.mid(4 * MiB), QByteArray(512, '\0'));
        QCOMPARE(files::read(bundle.file("Layers/MID.asif")), lowerBefore);
    }

    void storeGrow()
    {
        const LayeredBundle bundle(freshFolder());
        const LayeredSnapshotStore store(std::make_shared<QCOW2LayerTool>(layeredDiskImageTool()), nullptr);
        const QString manifestPath = bundle.file("layers.json");
        const QByteArray manifestBefore = files::read(manifestPath);

        // Shrinking by one byte is refused with invalidConfiguration before anything is written.
        auto shrink = test::halvaneErrorOf([&] { store.grow(bundle.path, 4 * MiB - 1); });
        QVERIFY(shrink);
        QCOMPARE(shrink->kind(), HalvaneError::Kind::invalidConfiguration);
        QCOMPARE(shrink->text(), QStringLiteral("The system disk can only grow; shrinking is not supported."));

        // The same size writes nothing: an atomic write would have replaced the file.
        const quint64 inodeBefore = inodeOf(manifestPath);
        store.grow(bundle.path, 4 * MiB);
        QCOMPARE(inodeOf(manifestPath), inodeBefore);
        QCOMPARE(files::read(manifestPath), manifestBefore);

        // Without a tool the store refuses a real growth to 8 MiB with invalidConfiguration and
        // leaves the manifest as it was.
        const LayeredSnapshotStore withoutTool(nullptr, nullptr);
        auto unavailable = test::halvaneErrorOf([&] { withoutTool.grow(bundle.path, 8 * MiB); });
        QVERIFY(unavailable);
        QCOMPARE(unavailable->kind(), HalvaneError::Kind::invalidConfiguration);
        QCOMPARE(unavailable->text(), QStringLiteral("This VM uses layered snapshots, which need QEMU's disk image tool "
                                                     "(qemu-img, in the qemu-utils package) on this computer."));
        QCOMPARE(files::read(manifestPath), manifestBefore);

        // The manifest records the exact request, 4 MiB + 1, while the image itself rounds up to 4
        // MiB + 512. The layers list is kept as it was.
        store.grow(bundle.path, 4 * MiB + 1);
        QCOMPARE(LayeredDiskManifest::read(manifestPath).virtualSizeBytes, quint64(4 * MiB + 1));
        QCOMPARE(LayeredDiskManifest::read(manifestPath).layers,
                 (QStringList{QStringLiteral("Layers/BASE.img"), QStringLiteral("Layers/MID.asif")}));
        QCOMPARE(layeredDiskChainBytes(bundle.file("disk.asif"), m_dir.path()).size(), 4 * MiB + 512);

        // With layers.json gone, grow throws FileError.
        QFile::remove(manifestPath);
        QVERIFY_THROWS_EXCEPTION(FileError, store.grow(bundle.path, 16 * MiB));
    }

    // Layered disks are there when qemu-img is there and answers, whatever the host's version.
    void hostGatesTheToolAndFlattener_data()
    {
        // An empty value leaves the environment as it is, so the host's own qemu-img is used. The
        // other values point HALVANE_QEMU_BIN at a fake emulator in a fresh folder, with either no
        // qemu-img beside it or one that exits with status 1. The tool and the flattener must
        // agree on availability.
        QTest::addColumn<QString>("emulatorFolderContent"); // "", "missing", "broken"
        QTest::addColumn<bool>("available");
        QTest::newRow("Debian's qemu-img") << QString() << true;
        QTest::newRow("no qemu-img beside the emulator") << QStringLiteral("missing") << false;
        QTest::newRow("a qemu-img that does not answer") << QStringLiteral("broken") << false;
    }

    void hostGatesTheToolAndFlattener()
    {
        QFETCH(QString, emulatorFolderContent);
        QFETCH(bool, available);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!emulatorFolderContent.isEmpty()) {
            const QString folder = freshFolder();
            const QString emulator = QDir(folder).filePath(QStringLiteral("qemu-system-aarch64"));
            writeFileLayeredDisk(emulator, "#!/bin/sh\nexit 0\n");
            if (emulatorFolderContent == QStringLiteral("broken")) {
                const QString tool = QDir(folder).filePath(QStringLiteral("qemu-img"));
                writeFileLayeredDisk(tool, "#!/bin/sh\nexit 1\n");
                // Owner read and execute, so the script can run and return its failing status.
                QVERIFY(QFile::setPermissions(tool, QFile::ReadOwner | QFile::ExeOwner));
            }
            environment.insert(QStringLiteral("HALVANE_QEMU_BIN"), emulator);
        }
        QCOMPARE(QCOW2LayerTool::availableOnHost(environment) != nullptr, available);
        QCOMPARE(QCOW2ChainFlattener::availableOnHost(environment) != nullptr, available);
        if (available) {
            // A default store finds both its tool and its flattener on the host. It must report
            // positive free space for the temporary folder.
            const LayeredSnapshotStore store;
            QVERIFY(store.tool());
            QVERIFY(store.flattener());
            QVERIFY(store.availableCapacity()(m_dir.path()).value_or(-1) > 0);
        }
    }

    void flattening()
    {
        // An 8 MiB base that the test grows to 16 MiB. The chain's bytes, read before flattening,
        // are the expected result.
        const LayeredBundle bundle(freshFolder(), 8 * MiB);
        QCOW2LayerTool tool(layeredDiskImageTool());
        QVERIFY(test::qcow2::writeAs(bundle.file("disk.asif"), QStringLiteral("qcow2"), 't', 2 * MiB, 3072).isEmpty());
        tool.grow(bundle.liveChain(), 16 * MiB); // the new half is empty
        const QByteArray expected = layeredDiskChainBytes(bundle.file("disk.asif"), m_dir.path());
        QCOMPARE(expected.size(), 16 * MiB);

        QCOW2ChainFlattener flattener(layeredDiskImageTool());
        const QString destination = bundle.file("Layers/.flatten-ONE.asif");
        QList<double> reports;
        // The progress callback collects fractions; the cancel callback never asks to stop.
        flattener.flatten(bundle.liveChain(), destination, [&](double p) { reports.append(p); },
                          [] { return false; });
        // A standalone image: no backing file, the chain's content, the empty half unallocated.
        const QJsonObject merged = layeredDiskImageInfo(destination, QStringLiteral("qcow2"));
        QVERIFY(!merged.contains(QStringLiteral("backing-filename")));
        QCOMPARE(merged.value(QStringLiteral("virtual-size")).toInteger(), 16 * MiB);
        QCOMPARE(layeredDiskChainBytes(destination, m_dir.path()), expected);
        // The limit allows the 8 MiB of base data plus the top's writes, while the grown half
        // stays unallocated.
        QVERIFY(allocatedBytes(destination) <= 9 * MiB);
        QVERIFY(!reports.isEmpty());
        QCOMPARE(reports.last(), 1.0);
        // Progress never goes backward and ends at exactly 1.0.
        QVERIFY(std::is_sorted(reports.begin(), reports.end()));

        // A one-layer chain is refused with "nothing to compact", and no destination file is
        // created. Empty progress and cancel callbacks are accepted.
        auto tooShort = test::halvaneErrorOf([&] {
            flattener.flatten({bundle.file("disk.asif")}, bundle.file("Layers/.flatten-TWO.asif"), {}, {});
        });
        QVERIFY(tooShort);
        QCOMPARE(tooShort->kind(), HalvaneError::Kind::vmSnapshotCompactFailed);
        QCOMPARE(tooShort->text(), QStringLiteral("There is nothing to compact."));
        QVERIFY(!QFile::exists(bundle.file("Layers/.flatten-TWO.asif")));

        // A destination that exists already is never overwritten.
        const QByteArray mergedBytes = files::read(destination);
        auto exists = test::halvaneErrorOf([&] { flattener.flatten(bundle.liveChain(), destination, {}, {}); });
        QVERIFY(exists);
        QCOMPARE(exists->kind(), HalvaneError::Kind::vmSnapshotCompactFailed);
        QVERIFY2(exists->text().startsWith(QStringLiteral("Halvane couldn't merge the disk layers: A file named")),
                 qPrintable(exists->text()));
        QCOMPARE(files::read(destination), mergedBytes);

        // A damaged layer: the tool's own complaint.
        writeFileLayeredDisk(bundle.file("Layers/MID.asif"), "QFI\xfb damaged");
        auto damaged = test::halvaneErrorOf(
            [&] { flattener.flatten(bundle.liveChain(), bundle.file("Layers/.flatten-THREE.asif"), {}, {}); });
        QVERIFY(damaged);
        QVERIFY2(damaged->text().startsWith(QStringLiteral("Halvane couldn't merge the disk layers: ")),
                 qPrintable(damaged->text()));
    }

    // The tool runs with an event loop nowhere near: cancelling is seen by polling, the tool is
    // ended, and the partial destination is left for the caller.
    void cancellingAFlatten()
    {
        // A 256 MiB sparse base with 64 KiB of data every 4 MiB, on which a one-overlay chain is
        // built for the flattener to merge.
        const QString folder = freshFolder();
        const QString big = QDir(folder).filePath(QStringLiteral("big.img"));
        {
            QFile file(big);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(256 * MiB));
            for (qint64 offset = 0; offset < 256 * MiB; offset += 4 * MiB) {
                file.seek(offset);
                file.write(pattern('c', 64 * 1024));
            }
        }
        QCOW2LayerTool tool(layeredDiskImageTool());
        tool.createOverlay(QDir(folder).filePath(QStringLiteral("top.asif")), {big});
        // The cancel callback answers false on the first poll and true from the second on, so the
        // flatten ends with CancelledError. A count of at least 2 shows that polling went on after
        // the work had started.
        int polls = 0;
        QVERIFY_THROWS_EXCEPTION(CancelledError,
                                 QCOW2ChainFlattener(layeredDiskImageTool())
                                     .flatten({big, QDir(folder).filePath(QStringLiteral("top.asif"))},
                                              QDir(folder).filePath(QStringLiteral("out.asif")), {},
                                              [&] { return ++polls > 1; }));
        QVERIFY(polls >= 2);
    }
};

HALVANE_TEST_MAIN(LayeredDiskTest)
#include "tst_layereddisk.moc"
