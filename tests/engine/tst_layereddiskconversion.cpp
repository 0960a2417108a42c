#include "core/files/FileIO.h"
#include "engine/layers/DiskChainCheck.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskConversion.h"
#include "engine/layers/LayeredDiskLaunch.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"
#include "support/DiskTools.h"
#include "support/ErrorCapture.h"
#include "support/OldLayeredBundle.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;
using Step = LayeredDiskConversion::Step;

namespace {

constexpr qint64 ConversionMiB = 1024 * 1024;
constexpr qint64 ConversionMarker = 64 * 1024;

QString conversionImageTool()
{
    return QEMUImageTool::locate().value_or(QEMUImageTool::DebianImageTool);
}

// What one chain must present: the byte expected in each of the first four MiB's first 64 KiB.
struct ConversionExpected
{
    QString top; // relative to the bundle
    QList<int> bytes;
};

// A bundle of every shape earlier builds made: a raw base, layers holding data, a layer that
// overwrote its parent's data with zeros, a copy taken while "running", an empty layer, and
// data in the live top. Markers are written so that each chain's content is known by hand.
struct OldBundleFixture
{
    // `small`: only a raw base, one layer and the live top, each holding data.
    explicit OldBundleFixture(const QString &path, bool small = false) : bundle(path, 8 * ConversionMiB), small(small)
    {
        bundle.write(0, 0x11, ConversionMarker);
        s1 = bundle.capture();
        bundle.write(ConversionMiB, 0x22, ConversionMarker);
        s2 = bundle.capture();
        if (small) {
            bundle.write(2 * ConversionMiB, 0x33, ConversionMarker);
            return;
        }
        bundle.write(2 * ConversionMiB, 0x33, ConversionMarker);
        bundle.write(0, 0x00, ConversionMarker);
        s3 = bundle.captureWhileRunning();
        s4 = bundle.capture();
        s5 = bundle.capture();
        bundle.write(3 * ConversionMiB, 0x44, ConversionMarker);
    }

    QList<ConversionExpected> chains() const
    {
        const auto top = [this](const QUuid &id) { return bundle.snapshotLayers(id).last(); };
        if (small)
            return {{top(s1), {0x11, 0, 0, 0}}, {top(s2), {0x11, 0x22, 0, 0}},
                    {QStringLiteral("disk.asif"), {0x11, 0x22, 0x33, 0}}};
        return {{top(s1), {0x11, 0, 0, 0}},          {top(s2), {0x11, 0x22, 0, 0}},
                {top(s3), {0, 0x22, 0x33, 0}},        {top(s4), {0, 0x22, 0x33, 0}},
                {top(s5), {0, 0x22, 0x33, 0}},        {QStringLiteral("disk.asif"), {0, 0x22, 0x33, 0x44}}};
    }

    test::OldLayeredBundle bundle;
    bool small;
    QUuid s1, s2, s3, s4, s5;
};

// Every file of the bundle with its content, for "nothing changed" checks.
QByteArray bundleDigest(const QString &path)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QStringList files;
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    for (const QString &file : files) {
        hash.addData(QDir(path).relativeFilePath(file).toUtf8());
        hash.addData(files::read(file));
    }
    return hash.result().toHex();
}

// Every file below `path` (links followed) with its identity, size and last change: for
// "nothing changed" checks on files too large to hash at little cost.
QStringList bundleListing(const QString &path)
{
    QStringList files;
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
    while (it.hasNext()) {
        const QString file = it.next();
        struct stat info {};
        if (::stat(QFile::encodeName(file).constData(), &info) != 0)
            continue;
        files << QStringLiteral("%1 %2 %3 %4.%5")
                     .arg(QDir(path).relativeFilePath(file))
                     .arg(info.st_ino)
                     .arg(info.st_size)
                     .arg(info.st_mtim.tv_sec)
                     .arg(info.st_mtim.tv_nsec);
    }
    files.sort();
    return files;
}

quint64 conversionInode(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

qint64 conversionAllocated(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512 : -1;
}

// A tmpfs mounted for the test's life, so that the free space a conversion sees can be set.
class ScratchVolume
{
public:
    explicit ScratchVolume(QString path) : m_path(std::move(path))
    {
        QDir().mkpath(m_path);
        m_mounted = ::mount("tmpfs", QFile::encodeName(m_path).constData(), "tmpfs", 0, "size=1g,mode=0700") == 0;
        m_error = errno;
    }
    ~ScratchVolume()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }
    ScratchVolume(const ScratchVolume &) = delete;
    ScratchVolume &operator=(const ScratchVolume &) = delete;

    bool isMounted() const { return m_mounted; }
    int error() const { return m_error; }
    const QString &path() const { return m_path; }

    // Resizes the volume so that `bytes` are free.
    bool leaveFree(qint64 bytes)
    {
        const qint64 used = QStorageInfo(m_path).bytesTotal() - QStorageInfo(m_path).bytesFree();
        const QByteArray options = "size=" + QByteArray::number(used + bytes);
        return ::mount(nullptr, QFile::encodeName(m_path).constData(), nullptr, MS_REMOUNT, options.constData()) == 0;
    }

private:
    QString m_path;
    bool m_mounted = false;
    int m_error = 0;
};

} // namespace

class LayeredDiskConversionTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_bundles = 0;

    QString freshBundlePath() { return m_dir.filePath(QStringLiteral("VM%1.halvane").arg(++m_bundles)); }

    // Each chain reads as expected through qemu-img, and stays inside the bundle.
    void verifyChains(const QString &bundle, const QList<ConversionExpected> &chains)
    {
        const QEMUImageChainTool tool(conversionImageTool());
        for (const ConversionExpected &chain : chains) {
            const QString top = QDir(bundle).filePath(chain.top);
            const auto refused = test::halvaneErrorOf(
                [&] { (void)DiskChainCheck::verified(tool, bundle, top, DiskChainCheck::Kind::layered); });
            QVERIFY2(!refused, refused ? qPrintable(refused->text()) : "");
            QList<test::qcow2::PatternRange> ranges;
            for (qsizetype i = 0; i < chain.bytes.size(); ++i)
                ranges.append({chain.bytes.at(i), quint64(i) * ConversionMiB, ConversionMarker});
            const QString wrong = test::qcow2::readsAll(top, LayeredBundleLayout::formatOf(top), ranges);
            QVERIFY2(wrong.isEmpty(), qPrintable(chain.top + QStringLiteral(": ") + wrong));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!QFile::exists(conversionImageTool()))
            QSKIP("qemu-img is not installed");
    }

    void convertsEveryChain()
    {
        const OldBundleFixture old(freshBundlePath());
        const QString bundle = old.bundle.path();
        QVERIFY(LayeredDiskConversion::isNeeded(bundle));
        const QString base = old.bundle.file(old.bundle.liveLayers().first());
        const quint64 baseInode = conversionInode(base);
        QStringList manifests{QStringLiteral("layers.json")};
        for (const QUuid &id : {old.s1, old.s2, old.s3, old.s4, old.s5})
            manifests << QStringLiteral("Snapshots/") + jsonText::fromUuid(id) + QStringLiteral("/layers.json");
        QMap<QString, QByteArray> manifestBytes;
        for (const QString &manifest : manifests)
            manifestBytes.insert(manifest, files::read(old.bundle.file(manifest)));

        const LayeredDiskConversion::Report report =
            LayeredDiskConversion::convertIfNeeded(bundle, QEMUImageChainTool(conversionImageTool()));
        QVERIFY(report.converted);
        QVERIFY(!report.becameRaw);
        QVERIFY(report.droppedSnapshots.isEmpty());
        QVERIFY(!LayeredDiskConversion::isNeeded(bundle));
        QVERIFY(!QFile::exists(old.bundle.file(LayeredDiskConversion::WorkFolderName)));

        // The names and the manifests stay; the raw base is the very same file.
        for (const QString &manifest : manifests)
            QCOMPARE(files::read(old.bundle.file(manifest)), manifestBytes.value(manifest));
        QCOMPARE(conversionInode(base), baseInode);
        QDirIterator layers(old.bundle.file(QStringLiteral("Layers")), {QStringLiteral("*.asif")}, QDir::Files);
        while (layers.hasNext())
            QCOMPARE(files::read(layers.next()).left(4), QByteArray("QFI\xfb", 4));
        verifyChains(bundle, old.chains());

        // An empty layer costs a few clusters, not a copy.
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(old.bundle.snapshotTop(old.s5)).constData(), &info), 0);
        QVERIFY(qint64(info.st_blocks) * 512 < 1024 * 1024);

        // Nothing is left to do; a second call changes nothing.
        const QByteArray after = bundleDigest(bundle);
        QVERIFY(!LayeredDiskConversion::convertIfNeeded(bundle, QEMUImageChainTool(conversionImageTool())).converted);
        QCOMPARE(bundleDigest(bundle), after);
    }

    void snapshotsThatCannotBeKept()
    {
        const OldBundleFixture old(freshBundlePath());
        const QString bundle = old.bundle.path();
        QList<ConversionExpected> kept = old.chains();
        kept.removeAt(2); // s3
        kept.removeAt(0); // s1
        QVERIFY(QFile::remove(old.bundle.snapshotTop(old.s3)));
        const QString s1Manifest =
            old.bundle.file(QStringLiteral("Snapshots/") + jsonText::fromUuid(old.s1) + QStringLiteral("/layers.json"));
        files::writeInPlace(s1Manifest, "{");

        const LayeredDiskConversion::Report report =
            LayeredDiskConversion::convertIfNeeded(bundle, QEMUImageChainTool(conversionImageTool()));
        QVERIFY(!report.becameRaw);
        QCOMPARE(report.droppedSnapshots.size(), 2);
        QStringList dropped;
        for (const auto &[name, reason] : report.droppedSnapshots)
            dropped << name;
        dropped.sort();
        QStringList expected{jsonText::fromUuid(old.s1), jsonText::fromUuid(old.s3)};
        expected.sort();
        QCOMPARE(dropped, expected);
        for (const QString &name : expected) {
            const QString folder = old.bundle.file(QStringLiteral("Snapshots/") + name);
            QVERIFY(!QFile::exists(folder + QStringLiteral("/layers.json")));
            QVERIFY(QFile::exists(folder + u'/' + LayeredDiskConversion::UnconvertedManifestName));
        }
        verifyChains(bundle, kept);
    }

    // qemu-img cannot carry the layers over (here: every rebase fails): the live disk's
    // content becomes the plain disk, and the layered snapshots are reported as not kept.
    void liveDiskBecomesPlainWhenLayersCannotBeConverted()
    {
        const OldBundleFixture old(freshBundlePath());
        const QString bundle = old.bundle.path();
        const QString wrapper = m_dir.filePath(QStringLiteral("qemu-img-without-rebase"));
        files::writeInPlace(wrapper, QStringLiteral("#!/bin/sh\n[ \"$1\" = rebase ] && { echo 'rebase refused' >&2; exit 1; }\n"
                                                    "exec %1 \"$@\"\n")
                                         .arg(conversionImageTool())
                                         .toUtf8());
        QVERIFY(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::ExeOwner));

        const LayeredDiskConversion::Report report =
            LayeredDiskConversion::convertIfNeeded(bundle, QEMUImageChainTool(wrapper));
        QVERIFY(report.converted);
        QVERIFY(report.becameRaw);
        QCOMPARE(report.droppedSnapshots.size(), 5);
        QVERIFY(!LayeredBundleLayout::isLayered(bundle));
        QVERIFY(!QFile::exists(old.bundle.file(QStringLiteral("layers.json"))));
        QVERIFY(!QFile::exists(old.bundle.file(QStringLiteral("Layers"))));
        const QString disk = old.bundle.file(QStringLiteral("disk.img"));
        const QList<int> live{0, 0x22, 0x33, 0x44};
        QList<test::qcow2::PatternRange> ranges;
        for (qsizetype i = 0; i < live.size(); ++i)
            ranges.append({live.at(i), quint64(i) * ConversionMiB, ConversionMarker});
        const QString wrong = test::qcow2::readsAll(disk, QStringLiteral("raw"), ranges);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(QFileInfo(disk).size(), 8 * ConversionMiB);
        QVERIFY(!LayeredDiskConversion::isNeeded(bundle));
    }

    // The bundle's layers live on another file system than the bundle itself (its "Layers" is a
    // link to them), so the raw base cannot be hard-linked into the new bundle and is copied.
    // The copy keeps the base's holes, and the space check counts it: the conversion refuses
    // to start when the volume would lack the room for the copy and the scratch image both.
    void refusedHardLink_data()
    {
        QTest::addColumn<qint64>("freeBeyondMargin"); // MiB free beyond the conversion's margin
        QTest::addColumn<bool>("converts");
        QTest::newRow("room for the copy") << qint64(512) << true;
        // The copy of the base's 8 MiB of data and the 8 MiB scratch image of the chain under
        // the live layer do not fit into 12 MiB.
        QTest::newRow("no room for the copy") << qint64(12) << false;
    }

    void refusedHardLink()
    {
        QFETCH(qint64, freeBeyondMargin);
        QFETCH(bool, converts);
        constexpr qint64 margin = 512 * ConversionMiB; // kept free beyond every conversion's estimate
        constexpr qint64 baseSize = 64 * ConversionMiB;
        constexpr qint64 baseData = 8 * ConversionMiB;

        // The old bundle on this folder's file system: a raw base of 64 MiB holding a marker
        // and 8 MiB of data, and a live layer in the old format holding a marker of its own.
        const QString source = freshBundlePath();
        test::OldLayeredBundle old(source, baseSize);
        old.write(0, 0x11, ConversionMarker);
        old.write(32 * ConversionMiB, 0x55, baseData);
        old.capture();
        old.write(ConversionMiB, 0x22, ConversionMarker);
        const QString baseEntry = old.liveLayers().first();

        ScratchVolume volume(m_dir.filePath(QStringLiteral("volume-%1").arg(m_bundles)));
        if (!volume.isMounted())
            QSKIP(qPrintable(QStringLiteral("mounting a tmpfs for the bundle is not allowed here (%1); it needs root")
                                 .arg(qt_error_string(volume.error()))));
        // The bundle on the tmpfs, its layers left where they are.
        const QString bundle = QDir(volume.path()).filePath(QStringLiteral("VM.halvane"));
        QVERIFY(QDir().mkpath(bundle));
        QStringList entries;
        for (const QString &name : QDir(source).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            if (name != QLatin1String("Layers"))
                entries << QDir(source).filePath(name);
        QCOMPARE(QProcess::execute(QStringLiteral("cp"), QStringList{QStringLiteral("-a")} << entries << bundle), 0);
        QVERIFY(QFile::link(QDir(source).filePath(QStringLiteral("Layers")), QDir(bundle).filePath(QStringLiteral("Layers"))));
        const QString probe = QDir(bundle).filePath(QStringLiteral("probe"));
        QCOMPARE(::link(QFile::encodeName(QDir(bundle).filePath(baseEntry)).constData(), QFile::encodeName(probe).constData()), -1);
        QCOMPARE(errno, EXDEV);
        QVERIFY(volume.leaveFree(margin + freeBeyondMargin * ConversionMiB));
        const QStringList before = bundleListing(bundle);

        std::optional<LayeredDiskConversion::Report> report;
        const std::optional<HalvaneError> refused = test::halvaneErrorOf(
            [&] { report = LayeredDiskConversion::convertIfNeeded(bundle, QEMUImageChainTool(conversionImageTool())); });
        if (!converts) {
            QVERIFY(refused);
            QCOMPARE(refused->kind(), HalvaneError::Kind::diskSpaceInsufficient);
            QVERIFY2(refused->description().startsWith(QStringLiteral("Insufficient disk space. Required: ")),
                     qPrintable(refused->description()));
            QVERIFY(refused->firstNumber() >= margin + 2 * baseData);
            // Nothing changed, nothing is left behind, and the next start tries again.
            QCOMPARE(bundleListing(bundle), before);
            QVERIFY(!QFile::exists(QDir(bundle).filePath(LayeredDiskConversion::WorkFolderName)));
            QVERIFY(LayeredDiskConversion::isNeeded(bundle));
            return;
        }
        QVERIFY2(!refused, refused ? qPrintable(refused->text()) : "");
        QVERIFY(report && report->converted && !report->becameRaw);
        const QString base = QDir(bundle).filePath(baseEntry);
        QVERIFY(!QFileInfo(QDir(bundle).filePath(QStringLiteral("Layers"))).isSymLink());
        QCOMPARE(QFileInfo(base).size(), baseSize);
        // Only the data was written: the marker's and the bulk's blocks, not the holes.
        const qint64 allocated = conversionAllocated(base);
        QVERIFY2(allocated >= baseData && allocated <= baseData + ConversionMiB, qPrintable(QString::number(allocated)));
        verifyChains(bundle, {{baseEntry, {0x11, 0, 0, 0}}, {QStringLiteral("disk.asif"), {0x11, 0x22, 0, 0}}});
        const QString wrong = test::qcow2::readsAll(QDir(bundle).filePath(QStringLiteral("disk.asif")),
                                                    LayeredBundleLayout::QCOW2Format,
                                                    {{0x55, quint64(32 * ConversionMiB), quint64(baseData)},
                                                     {0, quint64(40 * ConversionMiB), quint64(24 * ConversionMiB)}});
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    // Killed at any point, the conversion leaves either the old bundle untouched or a journal
    // from which the next use completes the new one; either way the disk then opens with every
    // chain's content.
    void killedAnywhere_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("count");
        QTest::newRow("after the first layer") << int(Step::layerStaged) << 1;
        QTest::newRow("after the last layer") << int(Step::layerStaged) << 3;
        QTest::newRow("journal written") << int(Step::journalWritten) << 1;
        QTest::newRow("old layers moved aside") << int(Step::oldLayersRetired) << 1;
        QTest::newRow("new layers in place") << int(Step::newLayersInstalled) << 1;
        QTest::newRow("old live disk moved aside") << int(Step::oldDiskRetired) << 1;
        QTest::newRow("new live disk in place") << int(Step::newDiskInstalled) << 1;
        QTest::newRow("not killed") << -1 << 1;
    }

    void killedAnywhere()
    {
        QFETCH(int, step);
        QFETCH(int, count);
        const OldBundleFixture old(freshBundlePath(), true);
        const QString bundle = old.bundle.path();
        const QByteArray before = bundleDigest(bundle);

        QProcess peer;
        peer.start(test::helperProgram(QStringLiteral("kill_point_peer")),
                   {QStringLiteral("convert"), bundle, conversionImageTool(), QString::number(step), QString::number(count)});
        QVERIFY(peer.waitForFinished(120000));
        if (step < 0) {
            QCOMPARE(peer.exitStatus(), QProcess::NormalExit);
            QCOMPARE(peer.exitCode(), 0);
        } else {
            QCOMPARE(peer.exitStatus(), QProcess::CrashExit);
        }
        const QString work = old.bundle.file(LayeredDiskConversion::WorkFolderName);
        const bool journal = QFile::exists(work + QStringLiteral("/ready.json"));
        if (!journal && QFile::exists(work)) {
            // Stopped before the journal: nothing of the old bundle changed.
            QVERIFY(QDir(work).removeRecursively());
            QCOMPARE(bundleDigest(bundle), before);
            QVERIFY(QDir().mkpath(work)); // as the killed run left it, for the next use to sweep
        }

        // The next use (a start) finishes the work.
        LayeredDiskLaunch::prepare(bundle);
        QVERIFY(!QFile::exists(work));
        QVERIFY(!LayeredDiskConversion::isNeeded(bundle));
        verifyChains(bundle, old.chains());
    }
};

HALVANE_TEST_MAIN(LayeredDiskConversionTest)
#include "tst_layereddiskconversion.moc"
