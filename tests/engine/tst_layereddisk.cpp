#include "core/files/FileIO.h"
#include "core/host/HostSystem.h"
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "engine/layers/DiskChainFlattener.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "models/HalvaneError.h"
#include "platform/diskimage/DiskImageError.h"
#include "services/snapshots/LayeredSnapshotStore.h"
#include "support/ErrorCapture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

using namespace halvane;
using diskimage::DiskImage;

namespace {

constexpr qint64 MiB = 1024 * 1024;

void writeFileLayeredDisk(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), data.size());
}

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

qint64 allocatedBytes(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512 : -1;
}

quint64 inodeOf(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

// The HalvaneError `body` throws; fails the test when it throws anything else or nothing.
HostSystem::Facts platform(int major)
{
    HostSystem::Facts facts;
    facts.platformVersion = QVersionNumber(major, 0);
    return facts;
}

// A layered bundle: a raw frozen base, one frozen overlay, and the live top.
struct LayeredBundle
{
    QString path;
    QByteArray baseBytes;

    explicit LayeredBundle(const QString &folder, qint64 size = 4 * MiB) : path(folder)
    {
        QDir().mkpath(QDir(path).filePath(QStringLiteral("Layers")));
        baseBytes = pattern('b', size);
        writeFileLayeredDisk(file("Layers/BASE.img"), baseBytes);
        DiskImageKitLayerTool tool;
        tool.createOverlay(file("Layers/MID.asif"), {file("Layers/BASE.img")});
        tool.createOverlay(file("disk.asif"), {file("Layers/BASE.img"), file("Layers/MID.asif")});
        LayeredDiskManifest manifest;
        manifest.layers = {QStringLiteral("Layers/BASE.img"), QStringLiteral("Layers/MID.asif")};
        manifest.virtualSizeBytes = quint64(size);
        manifest.write(file("layers.json"));
    }

    QString file(const char *name) const { return QDir(path).filePath(QString::fromLatin1(name)); }
    QStringList liveChain() const { return {file("Layers/BASE.img"), file("Layers/MID.asif"), file("disk.asif")}; }
};

} // namespace

class LayeredDiskTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_counter = 0;
    QString freshFolder()
    {
        const QString folder = m_dir.filePath(QString::number(++m_counter));
        QDir().mkpath(folder);
        return folder;
    }

private Q_SLOTS:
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
        QVERIFY(!LayeredBundleLayout::isLayered(bundle));
        writeFileLayeredDisk(manifest, json("{'formatVersion':1,'layers':['Layers/B.img','Layers/C.asif'],'virtualSizeBytes':5}"));
        // Files that do not exist are listed all the same, bottom first, disk.asif last.
        QCOMPARE(LayeredBundleLayout::liveLayerChainURLs(bundle),
                 (QStringList{bundle + QStringLiteral("/Layers/B.img"),
                              bundle + QStringLiteral("/Layers/C.asif"), disk}));
        writeFileLayeredDisk(manifest, "{");
        QVERIFY_THROWS_EXCEPTION(JsonParseError, LayeredBundleLayout::liveLayerChainURLs(bundle));
    }

    void openChainModes()
    {
        const LayeredBundle bundle(freshFolder());
        const auto error = test::halvaneErrorOf([] { DiskImageKitLayerTool::openChain({}, true); });
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::vmSnapshotFailed);
        QCOMPARE(error->text(), QStringLiteral("The layered disk has no layers."));

        {
            DiskImage single = DiskImageKitLayerTool::openChain({bundle.file("disk.asif")}, true);
            QVERIFY(single.isWritable());
        }
        {
            DiskImage chain = DiskImageKitLayerTool::openChain(bundle.liveChain(), true);
            QCOMPARE(chain.layerCount(), 3);
            QVERIFY(chain.isWritable());
            // The lower layers are open for reading only: others may read them, not write.
            DiskImage reader(diskimage::OpenConfiguration::open(bundle.file("Layers/MID.asif"),
                                                               diskimage::OpenMode::readOnly));
            QVERIFY_THROWS_EXCEPTION(PlatformError, DiskImage(diskimage::OpenConfiguration::open(
                                                        bundle.file("Layers/MID.asif"), diskimage::OpenMode::readWrite)));
        }
        DiskImage readOnly = DiskImageKitLayerTool::openChain(bundle.liveChain(), false);
        QVERIFY(!readOnly.isWritable());
        QCOMPARE(readOnly.read(0, 4 * MiB), bundle.baseBytes);

        // A missing layer gives the disk-image layer's own error.
        try {
            DiskImageKitLayerTool::openChain({bundle.file("Layers/GONE.asif"), bundle.file("disk.asif")}, true);
            QFAIL("opened a chain with a missing layer");
        } catch (const PlatformError &platformError) {
            QCOMPARE(platformError.domain(), diskimage::ErrorDomain);
            QCOMPARE(platformError.code(), int(diskimage::ErrorCode::notFound));
        }
    }

    void overlayAndSize()
    {
        const LayeredBundle bundle(freshFolder());
        DiskImageKitLayerTool tool;
        {
            DiskImage live = DiskImageKitLayerTool::openChain(bundle.liveChain(), true);
            live.write(MiB, pattern('w', 4096));
        }
        const QString staged = bundle.file(".disk.asif.STAGE.restoring");
        tool.createOverlay(staged, bundle.liveChain());
        QCOMPARE(tool.virtualSize(bundle.liveChain()), 4 * MiB);
        QStringList stacked = bundle.liveChain();
        stacked.append(staged);
        DiskImage image = DiskImageKitLayerTool::openChain(stacked, false);
        QCOMPARE(image.size(), 4 * MiB);
        QCOMPARE(image.read(MiB, 4096), pattern('w', 4096));
        QVERIFY(allocatedBytes(staged) <= 8 * 1024);
        QVERIFY_THROWS_EXCEPTION(PlatformError, tool.createOverlay(staged, bundle.liveChain()));
    }

    void growingAChain()
    {
        const LayeredBundle bundle(freshFolder());
        DiskImageKitLayerTool tool;
        const QByteArray lowerBefore = files::read(bundle.file("Layers/MID.asif"));
        const QByteArray topBefore = files::read(bundle.file("disk.asif"));

        tool.grow(bundle.liveChain(), 4 * MiB);     // the current size
        tool.grow(bundle.liveChain(), 4 * MiB - 1); // covered already
        QCOMPARE(files::read(bundle.file("disk.asif")), topBefore);

        tool.grow(bundle.liveChain(), 4 * MiB + 1); // one block more
        DiskImage grown = DiskImageKitLayerTool::openChain(bundle.liveChain(), false);
        QCOMPARE(grown.blockCount(), 4 * MiB / 512 + 1);
        QCOMPARE(grown.read(4 * MiB, 512), QByteArray(512, '\0'));
        QCOMPARE(grown.read(0, 4 * MiB), bundle.baseBytes);
        QCOMPARE(files::read(bundle.file("Layers/MID.asif")), lowerBefore);
    }

    void storeGrow()
    {
        const LayeredBundle bundle(freshFolder());
        const LayeredSnapshotStore store(std::make_shared<DiskImageKitLayerTool>(), nullptr);
        const QString manifestPath = bundle.file("layers.json");
        const QByteArray manifestBefore = files::read(manifestPath);

        auto shrink = test::halvaneErrorOf([&] { store.grow(bundle.path, 4 * MiB - 1); });
        QVERIFY(shrink);
        QCOMPARE(shrink->kind(), HalvaneError::Kind::invalidConfiguration);
        QCOMPARE(shrink->text(), QStringLiteral("The system disk can only grow; shrinking is not supported."));

        // The same size writes nothing: an atomic write would have replaced the file.
        const quint64 inodeBefore = inodeOf(manifestPath);
        store.grow(bundle.path, 4 * MiB);
        QCOMPARE(inodeOf(manifestPath), inodeBefore);
        QCOMPARE(files::read(manifestPath), manifestBefore);

        const LayeredSnapshotStore withoutTool(nullptr, nullptr);
        auto unavailable = test::halvaneErrorOf([&] { withoutTool.grow(bundle.path, 8 * MiB); });
        QVERIFY(unavailable);
        QCOMPARE(unavailable->kind(), HalvaneError::Kind::invalidConfiguration);
        QCOMPARE(unavailable->text(),
                 QStringLiteral("This VM uses layered snapshots, which need qemu-img on this computer."));
        QCOMPARE(files::read(manifestPath), manifestBefore);

        store.grow(bundle.path, 4 * MiB + 1);
        QCOMPARE(LayeredDiskManifest::read(manifestPath).virtualSizeBytes, quint64(4 * MiB + 1));
        QCOMPARE(LayeredDiskManifest::read(manifestPath).layers,
                 (QStringList{QStringLiteral("Layers/BASE.img"), QStringLiteral("Layers/MID.asif")}));
        QCOMPARE(DiskImageKitLayerTool::openChain(bundle.liveChain(), false).size(), 4 * MiB + 512);

        QFile::remove(manifestPath);
        QVERIFY_THROWS_EXCEPTION(FileError, store.grow(bundle.path, 16 * MiB));
    }

    void hostGatesTheToolAndFlattener()
    {
        {
            HostSystem::Override older(platform(26));
            const LayeredSnapshotStore store;
            QVERIFY(!store.tool());
            QVERIFY(!store.flattener());
        }
        HostSystem::Override current(platform(27));
        const LayeredSnapshotStore store;
        QVERIFY(store.tool());
        QVERIFY(store.flattener());
        QVERIFY(store.availableCapacity()(m_dir.path()).value_or(-1) > 0);
    }

    void flattening()
    {
        const LayeredBundle bundle(freshFolder(), 8 * MiB);
        {
            DiskImage live = DiskImageKitLayerTool::openChain(bundle.liveChain(), true);
            live.write(2 * MiB + 5, pattern('t', 3000));
            live.truncate(live.blockCount() * 2); // grown: the new half is empty
        }
        DiskImageChainFlattener flattener;
        const QString destination = bundle.file("Layers/.flatten-ONE.img");
        QList<double> reports;
        flattener.flatten(bundle.liveChain(), destination, [&](double p) { reports.append(p); },
                          [] { return false; });
        const QByteArray merged = files::read(destination);
        QCOMPARE(merged.size(), 16 * MiB);
        QCOMPARE(merged, DiskImageKitLayerTool::openChain(bundle.liveChain(), false).read(0, 16 * MiB));
        QCOMPARE(merged.mid(2 * MiB + 5, 3000), pattern('t', 3000));
        QVERIFY(allocatedBytes(destination) <= 8 * MiB + 64 * 1024); // the empty half is a hole
        QVERIFY(!reports.isEmpty());
        QCOMPARE(reports.last(), 1.0);
        QVERIFY(std::is_sorted(reports.begin(), reports.end()));

        auto tooShort = test::halvaneErrorOf([&] {
            flattener.flatten({bundle.file("disk.asif")}, bundle.file("Layers/.flatten-TWO.img"), {}, {});
        });
        QVERIFY(tooShort);
        QCOMPARE(tooShort->kind(), HalvaneError::Kind::vmSnapshotCompactFailed);
        QCOMPARE(tooShort->text(), QStringLiteral("There is nothing to compact."));
        QVERIFY(!QFile::exists(bundle.file("Layers/.flatten-TWO.img")));

        // A destination that exists already is never overwritten.
        auto exists = test::halvaneErrorOf([&] { flattener.flatten(bundle.liveChain(), destination, {}, {}); });
        QVERIFY(exists);
        QCOMPARE(exists->kind(), HalvaneError::Kind::vmSnapshotCompactFailed);
        QVERIFY2(exists->text().startsWith(QStringLiteral("Halvane couldn't merge the disk layers: A file named")),
                 qPrintable(exists->text()));
        QCOMPARE(files::read(destination), merged);

        int polls = 0;
        QVERIFY_THROWS_EXCEPTION(CancelledError,
                                 flattener.flatten(bundle.liveChain(), bundle.file("Layers/.flatten-THREE.img"),
                                                   {}, [&] { return ++polls > 3; }));
        QCOMPARE(polls, 4);
    }
};

HALVANE_TEST_MAIN(LayeredDiskTest)
#include "tst_layereddisk.moc"
