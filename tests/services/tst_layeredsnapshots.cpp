/*
 * Tests LayeredSnapshotStore, which turns a bundle's raw disk.img into a base layer under Layers/
 * with a writable disk.asif above it. The store records each chain in a layers.json manifest, one
 * at the bundle root for the live disk and one per snapshot folder, and captures, restores,
 * deletes, grows, garbage-collects and compacts those chains. init() gives each test a fresh
 * temporary bundle, and store() builds stores over the real qemu-img layer tool and flattener.
 * chainDigest judges a chain by the bytes qemu-img reads through its top. Tool doubles inject
 * failures at chosen points, the journal tests cover what BundleRecovery accepts, and compaction
 * plans are checked on hand-made chains and on real bundles.
 */
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "core/json/JsonWriter.h"
#include "core/logging/Logger.h"
#include "engine/layers/DiskChainFlattener.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "models/HalvaneError.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "services/snapshots/BundleJournal.h"
#include "services/snapshots/BundleRecovery.h"
#include "services/snapshots/LayeredSnapshotStore.h"
#include "support/DiskTools.h"
#include "support/ErrorCapture.h"
#include "support/SnapshotServiceFixture.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;
using Kind = HalvaneError::Kind;
using Owner = LayeredSnapshotStore::ChainOwner;
using Group = LayeredSnapshotStore::CompactionGroup;
using Plan = LayeredSnapshotStore::CompactionPlan;

namespace {

constexpr qint64 LayeredSnapshotsMiB = 1024 * 1024;
// 8 MiB, 8388608 bytes: the virtual size expected in manifests of bundles made by makeRawBundle.
constexpr qint64 DiskSize = 8 * LayeredSnapshotsMiB;

// A manifest entry for a layer, relative to the bundle, as the store writes them: layer("A.img")
// gives "Layers/A.img".
QString layer(const char *name)
{
    return QStringLiteral("Layers/") + QString::fromLatin1(name);
}

QStringList layers(std::initializer_list<const char *> names)
{
    QStringList list;
    for (const char *name : names)
        list << layer(name);
    return list;
}

// An upper-case UUID without braces plus an extension, the same shape as the layer names the store
// creates. garbageCollection uses it to make stray files that look like real layers.
QString uuidName(const char *extension)
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + u'.' + QString::fromLatin1(extension);
}

// st_blocks counts 512-byte units, so this is the space the file really takes, which for a sparse
// file is below its length; -1 means stat failed.
qint64 allocated(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512 : -1;
}

QEMUImageChainTool layeredSnapshotsImageTool()
{
    return QEMUImageChainTool(test::snapshotImageTool());
}

// What a chain presents to the guest, read by qemu-img through the top's own backing chain:
// its size and the digest of every byte.
QByteArray chainDigest(const QStringList &chain)
{
    // Only the top is passed to qemu-img, which follows the backing files named in each header.
    // Digesting therefore checks those headers, not only the manifest.
    const QString top = chain.last();
    QTemporaryDir scratch;
    const QString raw = scratch.filePath(QStringLiteral("flat.raw"));
    // -U lets qemu-img read an image even when another user holds its lock.
    const auto converted = test::runImageTool({QStringLiteral("convert"), QStringLiteral("-U"), QStringLiteral("-f"),
                                               LayeredBundleLayout::formatOf(top), QStringLiteral("-O"),
                                               QStringLiteral("raw"), top, raw});
    // A fixed marker instead of a digest when the conversion fails.
    if (!converted)
        return QByteArrayLiteral("unreadable");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const QByteArray bytes = files::read(raw);
    // The byte count is hashed before the bytes, so a grown disk with identical leading content
    // still gives a different digest.
    hash.addData(QByteArray::number(bytes.size()));
    hash.addData(bytes);
    return hash.result().toHex();
}

// Writes `length` bytes of `byte` at `offset` into the top of a chain (qemu-io).
void writeInto(const QStringList &chain, qint64 offset, int byte, qint64 length = 64 * 1024)
{
    // Writes through the top of the chain, so the data lands in that layer only and the layers
    // below stay untouched; an empty return means success.
    const QString problem = test::qcow2::writeAs(chain.last(), LayeredBundleLayout::formatOf(chain.last()), byte,
                                                 quint64(offset), quint64(length));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

// A layer tool that fails where a test asks.
class FailingOverlayTool final : public DiskLayerToolProtocol
{
public:
    // Leaves a partial file at the overlay path, then throws a PlatformError carrying a no-space
    // message, so a capture fails halfway and has to undo its work. All other calls go to a real
    // QCOW2LayerTool.
    void createOverlay(const QString &path, const QStringList &) const override
    {
        files::writeInPlace(path, "partial");
        throw PlatformError(QStringLiteral("test"), 28, QStringLiteral("No space left on device"));
    }
    qint64 virtualSize(const QStringList &chain) const override { return m_real.virtualSize(chain); }
    void grow(const QStringList &chain, quint64 size) const override { m_real.grow(chain, size); }
    void setBacking(const QString &image, const QStringList &chain) const override { m_real.setBacking(image, chain); }
    void check(const QString &image) const override { m_real.check(image); }
    std::optional<QString> backingFile(const QString &image) const override { return m_real.backingFile(image); }
    bool presentSameContent(const QStringList &first, const QStringList &second) const override
    {
        return m_real.presentSameContent(first, second);
    }
    qint64 mergedSize(const QStringList &chain) const override { return m_real.mergedSize(chain); }
    QStringList verifiedChain(const QString &bundlePath, const QString &top) const override
    {
        return m_real.verifiedChain(bundlePath, top);
    }

private:
    QCOW2LayerTool m_real{layeredSnapshotsImageTool()};
};

// A flattener that runs the real one, then lets the test act (change the bundle).
class HookedFlattener final : public DiskChainFlattenerProtocol
{
public:
    // Runs once the real merge has written its output and before the store goes on, so a test can
    // change the bundle or set a cancel condition at that exact point.
    std::function<void()> afterFlatten;
    void flatten(const QStringList &chain, const QString &destination, const Progress &progress,
                 const IsCancelled &isCancelled) const override
    {
        QCOW2ChainFlattener(layeredSnapshotsImageTool()).flatten(chain, destination, progress, isCancelled);
        if (afterFlatten)
            afterFlatten();
    }
};

bool setImmutable(const QString &path, bool on)
{
    // Toggles the file system's immutable flag through the inode-flags ioctls. It returns false
    // when the file cannot be opened or either ioctl fails, for example without the needed
    // privilege or on a file system without the flag.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace

// Needed so QFETCH and QTest::addColumn can carry these types in data-driven tests.
Q_DECLARE_METATYPE(LayeredSnapshotStore::Chains)
Q_DECLARE_METATYPE(LayeredSnapshotStore::CompactionPlan)

class LayeredSnapshotsTest : public QObject
{
    Q_OBJECT

private:
    // Replaced in every init(), which deletes the previous temporary folder and the bundle in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_bundle;
    // One tool shared by every store this test makes and used directly to read virtual sizes and
    // create overlays.
    std::shared_ptr<const DiskLayerToolProtocol> m_tool = std::make_shared<QCOW2LayerTool>(layeredSnapshotsImageTool());

    // available is what the free-space query answers for any path; nullopt means "unknown".
    // compactSpaceAndEmptyPlans passes exact byte counts to test the space check.
    LayeredSnapshotStore store(std::optional<qint64> available = std::nullopt,
                               std::shared_ptr<const DiskChainFlattenerProtocol> flattener =
                                   std::make_shared<QCOW2ChainFlattener>(layeredSnapshotsImageTool())) const
    {
        return LayeredSnapshotStore(m_tool, flattener, [available](const QString &) { return available; });
    }

    QString path(const QString &relative) const { return QDir(m_bundle).filePath(relative); }

    // A raw bundle whose disk holds a pattern in its first and last LayeredSnapshotsMiB.
    void makeRawBundle(qint64 size = DiskSize)
    {
        QFile disk(path(QStringLiteral("disk.img")));
        QVERIFY(disk.open(QIODevice::WriteOnly));
        QVERIFY(disk.resize(size));
        disk.write(QByteArray(LayeredSnapshotsMiB, 'a'));
        disk.seek(size - LayeredSnapshotsMiB);
        disk.write(QByteArray(LayeredSnapshotsMiB, 'z'));
    }

    // The live chain as absolute paths, as the layout resolves them from the live manifest.
    QStringList liveChain() const { return LayeredBundleLayout::liveLayerChainURLs(m_bundle); }

    // Resolves each entry of the snapshot's own manifest, so the chain is what that snapshot would
    // present.
    QStringList chainOf(const QUuid &snapshot) const
    {
        const LayeredDiskManifest manifest = LayeredDiskManifest::read(
            path(QStringLiteral("Snapshots/") + jsonText::fromUuid(snapshot) + QStringLiteral("/layers.json")));
        QStringList chain;
        for (const QString &entry : manifest.layers)
            chain << LayeredBundleLayout::resolve(m_bundle, entry);
        return chain;
    }

    LayeredDiskManifest liveManifest() const { return LayeredDiskManifest::read(path(QStringLiteral("layers.json"))); }

    // Sorted by name and including hidden files, so leftover ".flatten-*" files are counted and
    // lists compare stably.
    QStringList layerFiles() const
    {
        return QDir(path(QStringLiteral("Layers"))).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    // A layered bundle whose raw base layer only the live chain uses (the snapshot that made
    // it layered is gone), so its chains can be merged.
    void makeLayeredBundle()
    {
        // The first capture turns disk.img into the base layer. Deleting that snapshot leaves the
        // base used only by the live chain, so compaction has something it may merge.
        makeRawBundle();
        const QUuid base = QUuid::createUuid();
        store().capture(m_bundle, base);
        store().deleteSnapshot(m_bundle, base);
    }

    // Captures a snapshot and writes new data into the live disk afterwards.
    QUuid captureAndWrite(char seed)
    {
        const QUuid id = QUuid::createUuid();
        store().capture(m_bundle, id);
        // The write goes at 2 MiB, after the capture, so the new snapshot keeps the disk as it was
        // and the live chain differs from it.
        writeInto(liveChain(), 2 * LayeredSnapshotsMiB, seed);
        return id;
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_bundle = m_dir->filePath(QStringLiteral("VM.halvanevm"));
        // Each test starts with an empty bundle folder named "VM.halvanevm", the name log messages
        // quote.
        QVERIFY(QDir().mkpath(m_bundle));
    }

    void firstCaptureOfARawBundleAndItsUndo()
    {
        makeRawBundle();
        const QByteArray before = chainDigest({path(QStringLiteral("disk.img"))});
        const QUuid id = QUuid::createUuid();
        LogCapture log;
        const LayeredDiskManifest captured = store().capture(m_bundle, id);
        const QString entry = QStringLiteral("Layers/") + jsonText::fromUuid(id) + QStringLiteral(".img");
        // Format version 1, one layer named after the snapshot id with the raw ".img" extension,
        // and the 8 MiB virtual size.
        QCOMPARE(captured, (LayeredDiskManifest{1, {entry}, quint64(DiskSize)}));
        QCOMPARE(liveManifest(), captured);
        QCOMPARE(LayeredDiskManifest::read(path(QStringLiteral("Snapshots/") + jsonText::fromUuid(id)
                                                + QStringLiteral("/layers.json"))),
                 captured);
        // The raw disk has been moved into Layers/ instead of copied.
        QVERIFY(!QFile::exists(path(QStringLiteral("disk.img"))));
        QVERIFY(LayeredBundleLayout::isLayered(m_bundle));
        QCOMPARE(chainDigest(liveChain()), before);
        QVERIFY(log.contains(QStringLiteral("Froze the live disk of VM.halvanevm as layer ") + entry));

        // Undoing the capture with its manifest puts disk.img back and removes every trace of
        // layering, with the disk's bytes unchanged.
        store().uncapture(m_bundle, id, captured);
        QVERIFY(QFile::exists(path(QStringLiteral("disk.img"))));
        QVERIFY(!QFile::exists(path(QStringLiteral("layers.json"))));
        QVERIFY(!QFile::exists(path(QStringLiteral("disk.asif"))));
        QCOMPARE(chainDigest({path(QStringLiteral("disk.img"))}), before);
    }

    void layerLimit()
    {
        // A 1 MiB disk keeps 32 layers cheap.
        makeRawBundle(LayeredSnapshotsMiB);
        store().capture(m_bundle, QUuid::createUuid());
        // The first capture above makes one layer; these 30 bring the count to 31.
        for (int i = 1; i < 31; ++i)
            store().capture(m_bundle, QUuid::createUuid());
        QCOMPARE(liveManifest().layers.size(), 31);
        store().capture(m_bundle, QUuid::createUuid());
        QCOMPARE(liveManifest().layers.size(), 32);
        const QByteArray manifest = files::read(path(QStringLiteral("layers.json")));
        // The limit holds for stopped and for running captures alike.
        for (const bool running : {false, true}) {
            const auto refused = test::halvaneErrorOf([&] {
                running ? (void)store().captureWhileRunning(m_bundle, QUuid::createUuid())
                        : (void)store().capture(m_bundle, QUuid::createUuid());
            });
            QVERIFY(refused);
            QCOMPARE(refused->kind(), Kind::vmSnapshotFailed);
            QCOMPARE(refused->text(), QStringLiteral("This VM's disk already has 32 layers, which is the limit. Delete "
                                                     "snapshots you no longer need, then choose Compact Snapshots in "
                                                     "the Snapshots tab to merge layers. Restoring an older snapshot "
                                                     "also works."));
        }
        // Neither refusal touched the live manifest.
        QCOMPARE(files::read(path(QStringLiteral("layers.json"))), manifest);
    }

    void refusals()
    {
        // A raw disk of 8 MiB plus 100 bytes is refused before anything is created: no Snapshots
        // or Layers folder appears.
        makeRawBundle(DiskSize + 100);
        const auto odd = test::halvaneErrorOf([&] { store().capture(m_bundle, QUuid::createUuid()); });
        QVERIFY(odd);
        QCOMPARE(odd->text(), QStringLiteral("The system disk can't be layered."));
        QVERIFY(!QFile::exists(path(QStringLiteral("Snapshots"))));
        QVERIFY(!QFile::exists(path(QStringLiteral("Layers"))));

        // With no layer tool at all, a capture fails with vmSnapshotFailed and a message naming
        // qemu-img.
        const LayeredSnapshotStore toolless(nullptr, nullptr);
        const QString availability =
            QStringLiteral("This VM uses layered snapshots, which need QEMU's disk image tool (qemu-img, in the "
                           "qemu-utils package) on this computer.");
        const auto capture = test::halvaneErrorOf([&] { toolless.capture(m_bundle, QUuid::createUuid()); });
        QCOMPARE(capture->kind(), Kind::vmSnapshotFailed);
        QCOMPARE(capture->text(), availability);
        // A store with a tool but no flattener fails to compact with the same message, but with
        // vmSnapshotCompactFailed.
        const auto compact = test::halvaneErrorOf([&] {
            (void)LayeredSnapshotStore(m_tool, nullptr).compact(m_bundle, [](double) {}, [] { return false; });
        });
        QCOMPARE(compact->kind(), Kind::vmSnapshotCompactFailed);
        QCOMPARE(compact->text(), availability);
    }

    void failedOverlayCreationRollsBack()
    {
        makeRawBundle();
        store().capture(m_bundle, QUuid::createUuid());
        // A small write after the first capture gives the live top content of its own that the
        // rollback must keep.
        writeInto(liveChain(), 0, 'q', 4096);
        const QByteArray digest = chainDigest(liveChain());
        const QByteArray manifest = files::read(path(QStringLiteral("layers.json")));
        const QStringList filesBefore = layerFiles();
        const QUuid id = QUuid::createUuid();
        const LayeredSnapshotStore failing(std::make_shared<FailingOverlayTool>(), nullptr);
        // The failing tool throws after writing a partial overlay; everything below checks that
        // the capture undid itself.
        QVERIFY_THROWS_EXCEPTION(PlatformError, failing.capture(m_bundle, id));
        QCOMPARE(files::read(path(QStringLiteral("layers.json"))), manifest);
        QCOMPARE(chainDigest(liveChain()), digest);
        QCOMPARE(layerFiles(), filesBefore);
        // The snapshot's folder stays, but empty.
        const QDir snapshot(path(QStringLiteral("Snapshots/") + jsonText::fromUuid(id)));
        QVERIFY(snapshot.exists());
        QCOMPARE(snapshot.entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
        // No hidden "disk.asif" side files are left in the bundle.
        QCOMPARE(QDir(m_bundle).entryList(QStringList{QStringLiteral(".disk.asif.*")}, QDir::Hidden | QDir::Files),
                 QStringList());
    }

    // A running capture must leave the live disk's file and the live manifest unchanged byte for
    // byte while still giving the snapshot a chain that presents the disk as it was.
    void runningCaptureLeavesTheLiveDiskAlone()
    {
        makeRawBundle();
        store().capture(m_bundle, QUuid::createUuid());
        writeInto(liveChain(), LayeredSnapshotsMiB, 'r', 8192);
        const QByteArray liveDisk = files::read(path(QStringLiteral("disk.asif")));
        const QByteArray manifest = files::read(path(QStringLiteral("layers.json")));
        const QByteArray digest = chainDigest(liveChain());
        const QUuid id = QUuid::createUuid();
        const LayeredDiskManifest captured = store().captureWhileRunning(m_bundle, id);
        // The base layer plus a new layer named after the snapshot id, holding what the live top
        // held at capture.
        QCOMPARE(captured.layers.size(), 2);
        QCOMPARE(captured.layers.last(), QStringLiteral("Layers/") + jsonText::fromUuid(id) + QStringLiteral(".asif"));
        QCOMPARE(files::read(path(QStringLiteral("disk.asif"))), liveDisk);
        QCOMPARE(files::read(path(QStringLiteral("layers.json"))), manifest);
        QCOMPARE(chainDigest(chainOf(id)), digest);
        // The guest writes on; the snapshot keeps the moment of the capture.
        writeInto(liveChain(), LayeredSnapshotsMiB, 's', 8192);
        QCOMPARE(chainDigest(chainOf(id)), digest);
    }

    // Steps through growing, restoring, a restore that must fail, and deletes, checking content,
    // size and layer files at each step.
    void restoreAndDelete()
    {
        makeRawBundle();
        const QUuid first = captureAndWrite('b');
        const QByteArray atSecond = chainDigest(liveChain());
        const QUuid second = captureAndWrite('c');
        // Grows the live disk from 8 MiB to 12 MiB (12582912 bytes).
        store().grow(m_bundle, DiskSize + 4 * LayeredSnapshotsMiB);
        QCOMPARE(liveManifest().virtualSizeBytes, quint64(DiskSize + 4 * LayeredSnapshotsMiB));

        // Back to the second snapshot: its content and its (smaller) size.
        store().restore(m_bundle, second);
        QCOMPARE(chainDigest(liveChain()), atSecond);
        // The snapshot was taken before the grow, so restoring it brings the 8 MiB size back in
        // the manifest and in the image header alike.
        QCOMPARE(liveManifest().virtualSizeBytes, quint64(DiskSize));
        QCOMPARE(m_tool->virtualSize(liveChain()), DiskSize);

        // A snapshot whose layer is gone changes nothing.
        const QString firstLayer = chainOf(first).last();
        const QString moved = firstLayer + QStringLiteral(".away");
        // Hides the first snapshot's top layer to make its chain incomplete.
        QVERIFY(QFile::rename(firstLayer, moved));
        const QByteArray manifest = files::read(path(QStringLiteral("layers.json")));
        const QByteArray liveDisk = files::read(path(QStringLiteral("disk.asif")));
        const auto missing = test::halvaneErrorOf([&] { store().restore(m_bundle, first); });
        QCOMPARE(missing->kind(), Kind::vmSnapshotRestoreFailed);
        QCOMPARE(missing->text(), QStringLiteral("The snapshot's disk image is missing."));
        QCOMPARE(files::read(path(QStringLiteral("layers.json"))), manifest);
        QCOMPARE(files::read(path(QStringLiteral("disk.asif"))), liveDisk);
        // Puts the layer back for the steps that follow.
        QVERIFY(QFile::rename(moved, firstLayer));

        // Deleting the second snapshot removes only what nobody lists.
        const QStringList before = layerFiles();
        store().deleteSnapshot(m_bundle, second);
        QVERIFY(!QFile::exists(path(QStringLiteral("Snapshots/") + jsonText::fromUuid(second))));
        // The live chain, just restored from the second snapshot, still uses every layer, so
        // deleting that snapshot frees no file.
        QCOMPARE(layerFiles(), before);
        QCOMPARE(chainDigest(liveChain()), atSecond);
        // After restoring the first snapshot, the layer the live chain dropped goes.
        const QString secondLayer = QFileInfo(chainOf(first).last()).fileName();
        // The live manifest's last entry is an existing file in Layers/.
        QVERIFY(layerFiles().contains(QFileInfo(LayeredBundleLayout::resolve(m_bundle, liveManifest().layers.last())).fileName()));
        store().restore(m_bundle, first);
        store().deleteSnapshot(m_bundle, first);
        // After restoring the first snapshot and deleting it, only the base layer remains, named
        // by the first entry of the live manifest.
        QCOMPARE(layerFiles(), QStringList{QFileInfo(liveManifest().layers.first()).fileName()});
        QCOMPARE(liveManifest().layers.size(), 1);
        Q_UNUSED(secondLayer);
    }

    // A live manifest that names another chain than the live disk's own header (what a restore
    // interrupted between the two left before recovery existed) never lets a delete cut the
    // disk's chain: the layer its header names stays, and so does every unused layer when no
    // tool can read the headers.
    void collectionKeepsWhatAHeaderStillNames()
    {
        makeLayeredBundle();
        // Two snapshots on top of the merged-base bundle, each followed by a live write.
        const QUuid a = captureAndWrite('s');
        const QUuid b = captureAndWrite('t');
        const QString live = path(QStringLiteral("disk.asif"));
        const QByteArray liveBefore = chainDigest({live});
        // Overwrites the live manifest with snapshot a's, so the manifest no longer lists b's
        // layer while disk.asif's header still backs onto it.
        files::writeInPlace(path(QStringLiteral("layers.json")),
                            files::read(path(QStringLiteral("Snapshots/") + jsonText::fromUuid(a) + QStringLiteral("/layers.json"))));
        const QString bLayer = chainOf(b).last();
        LogCapture log;
        // Deleting b would normally free b's layer; the store reads the live disk's header, sees
        // the layer still used there, keeps it and logs why.
        store().deleteSnapshot(m_bundle, b);
        QVERIFY(QFile::exists(bLayer));
        QVERIFY(log.contains(QStringLiteral("Kept layer %1 of VM.halvanevm: a disk image of the VM still uses it as its "
                                            "backing file")
                                 .arg(QFileInfo(bLayer).fileName())));
        QCOMPARE(chainDigest({live}), liveBefore);

        // An empty disk.asif has no header to read.
        QVERIFY(QFile::remove(live));
        files::writeInPlace(live, QByteArray());
        // With no tool the store cannot read any header, so it removes nothing, returns an empty
        // list and logs the reason.
        QCOMPARE(LayeredSnapshotStore(nullptr, nullptr).collectGarbage(m_bundle), QStringList());
        QVERIFY(QFile::exists(bLayer));
        QVERIFY(log.contains(QStringLiteral("Kept the unused layers of VM.halvanevm: This VM uses layered snapshots, "
                                            "which need QEMU's disk image tool (qemu-img, in the qemu-utils package) "
                                            "on this computer.")));
    }

    // What the bundle recovery reads: every journal this program writes reads back as it was;
    // one it could not have written is refused.
    void journalDecoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("accepted");
        // Shared snapshot field for the rows below.
        const QByteArray id = "\"snapshot\": \"0D6F3F1E-8B7C-4F4E-9A11-5B2F6C3D7E80\"";
        // Rows accepted: each operation in the shapes the program writes. Rows refused: malformed
        // JSON, an unknown operation, a take without a snapshot, an unknown storage kind, a merge
        // of fewer than two layers, a prefix or output leaving Layers/, and a grow to zero or
        // less.
        QTest::newRow("take of a raw disk") << "{\"operation\": \"take\", " + id + ", \"storage\": \"layered\", \"running\": false}" << true;
        QTest::newRow("take of a layered disk")
            << "{\"operation\": \"take\", " + id + ", \"storage\": \"layered\", \"running\": false, \"previousLive\": "
               "{\"formatVersion\": 1, \"layers\": [\"Layers/A.img\"], \"virtualSizeBytes\": 1048576}}"
            << true;
        QTest::newRow("restore") << "{\"operation\": \"restore\", " + id + ", \"storage\": \"clone\", \"memory\": true, "
                                    "\"configHash\": \"ab\", \"writer\": \"W\"}"
                                 << true;
        QTest::newRow("delete") << "{\"operation\": \"delete\", " + id + ", \"storage\": \"layered\"}" << true;
        QTest::newRow("take of a running chain")
            << "{\"operation\": \"take\", " + id + ", \"storage\": \"chain\", \"running\": true}" << true;
        QTest::newRow("delete of a chain snapshot")
            << "{\"operation\": \"delete\", " + id + ", \"storage\": \"chain\"}" << true;
        QTest::newRow("merge") << QByteArray("{\"operation\": \"merge\", \"prefix\": [\"Layers/A.img\", \"Layers/B.asif\"], "
                                             "\"output\": \".flatten-C.asif\"}")
                               << true;
        QTest::newRow("grow") << QByteArray("{\"operation\": \"grow\", \"size\": 1073741824}") << true;
        QTest::newRow("not JSON") << QByteArray("{") << false;
        QTest::newRow("unknown operation") << QByteArray("{\"operation\": \"shrink\", \"size\": 1}") << false;
        QTest::newRow("take without a snapshot") << QByteArray("{\"operation\": \"take\", \"storage\": \"clone\", \"running\": true}") << false;
        QTest::newRow("delete of an unknown storage") << "{\"operation\": \"delete\", " + id + ", \"storage\": \"copy\"}" << false;
        QTest::newRow("merge of one layer")
            << QByteArray("{\"operation\": \"merge\", \"prefix\": [\"Layers/A.img\"], \"output\": \".flatten-C.asif\"}") << false;
        QTest::newRow("merge outside the layers")
            << QByteArray("{\"operation\": \"merge\", \"prefix\": [\"Layers/A.img\", \"../B.asif\"], \"output\": \".flatten-C.asif\"}")
            << false;
        QTest::newRow("merged image elsewhere")
            << QByteArray("{\"operation\": \"merge\", \"prefix\": [\"Layers/A.img\", \"Layers/B.asif\"], \"output\": \".flatten-/../../x\"}")
            << false;
        QTest::newRow("grow to nothing") << QByteArray("{\"operation\": \"grow\", \"size\": 0}") << false;
        QTest::newRow("grow to a negative size") << QByteArray("{\"operation\": \"grow\", \"size\": -1}") << false;
    }

    void journalDecoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, accepted);
        std::optional<BundleJournal> journal;
        try {
            // A refused journal makes decode throw, which leaves the optional empty.
            journal = BundleJournal::decode(json);
        } catch (const std::exception &) {
        }
        QCOMPARE(journal.has_value(), accepted);
        // Round trip: encoding an accepted journal and decoding it again gives an equal journal.
        if (journal)
            QCOMPARE(BundleJournal::decode(writeJson(journal->toJson())), *journal);
        // A journal that cannot be read is set aside, never acted on.
        files::writeInPlace(BundleJournal::path(m_bundle), json);
        if (!accepted) {
            LogCapture log;
            // A journal that does not decode is not recovered, is removed and produces exactly one
            // BundleRecovery log message.
            QVERIFY(!BundleRecovery::recover(m_bundle, store(), nullptr, BundleRecovery::Scope::ownedByCaller).recovered);
            QVERIFY(!QFile::exists(BundleJournal::path(m_bundle)));
            QCOMPARE(log.messages(QStringLiteral("BundleRecovery")).size(), 1);
        }
    }

    // The new top layer cannot take the place of "disk.asif" (a folder is in the way): the
    // previous manifest comes back, so the old top layer stays on its own chain.
    void failedRestoreKeepsTheLiveManifest()
    {
        makeLayeredBundle();
        const QUuid a = captureAndWrite('p');
        captureAndWrite('q');
        const QByteArray manifest = files::read(path(QStringLiteral("layers.json")));
        // disk.asif is moved aside and a non-empty folder takes its name, so putting the restored
        // top in place fails with a FileError.
        QVERIFY(QFile::rename(path(QStringLiteral("disk.asif")), path(QStringLiteral("top.asif"))));
        QVERIFY(QDir().mkpath(path(QStringLiteral("disk.asif/in-the-way"))));
        QVERIFY_THROWS_EXCEPTION(FileError, store().restore(m_bundle, a));
        QCOMPARE(files::read(path(QStringLiteral("layers.json"))), manifest);
        // No hidden temporary copies of disk.asif are left behind.
        QCOMPARE(QDir(m_bundle).entryList(QStringList{QStringLiteral(".disk.asif.*")}, QDir::Hidden | QDir::Files),
                 QStringList());
    }

    // Collection removes only files shaped like layers and listed by no manifest. It keeps
    // ".flatten-*" files and files with other names or extensions, and does nothing at all while
    // any snapshot manifest cannot be read.
    void garbageCollection()
    {
        makeRawBundle();
        const QUuid id = captureAndWrite('d');
        Q_UNUSED(id);
        QDir layersFolder(path(QStringLiteral("Layers")));
        const QString unused = uuidName("asif");
        // A leftover merge output; collection keeps it, though compaction removes such files
        // (compactKeepsEveryChain).
        const QString flatten = QStringLiteral(".flatten-") + uuidName("img");
        for (const QString &name : {unused, flatten, QStringLiteral("notes.asif"), uuidName("txt")})
            files::writeInPlace(layersFolder.filePath(name), "x");

        // A damaged snapshot manifest stops everything.
        QDir().mkpath(path(QStringLiteral("Snapshots/broken")));
        files::writeInPlace(path(QStringLiteral("Snapshots/broken/layers.json")), "{");
        // The broken manifest makes collection remove nothing and return an empty list.
        QCOMPARE(store().collectGarbage(m_bundle), QStringList());
        QVERIFY(layersFolder.exists(unused));
        QVERIFY(QFile::remove(path(QStringLiteral("Snapshots/broken/layers.json"))));

        // Returns the absolute paths it removed: only the UUID-named ".asif" that no chain lists.
        QCOMPARE(store().collectGarbage(m_bundle), QStringList{layersFolder.filePath(unused)});
        QVERIFY(layersFolder.exists(flatten));
        QVERIFY(layersFolder.exists(QStringLiteral("notes.asif")));

        // Detaching without "disk.img" changes nothing.
        const QByteArray manifest = files::read(path(QStringLiteral("layers.json")));
        // The live disk has no disk.img to detach from, so this changes nothing.
        store().detachLiveLayers(m_bundle);
        QCOMPARE(files::read(path(QStringLiteral("layers.json"))), manifest);
        QVERIFY(QFile::exists(path(QStringLiteral("disk.asif"))));
    }

    // Hand-made chains and the plan each must give. A group is a layer prefix merged into one,
    // with the owners sharing it and sharedLayerCount. liveDepthReduction is how many layers the
    // live chain loses: three layers merged into one lose 2.
    void plan_data()
    {
        QTest::addColumn<LayeredSnapshotStore::Chains>("chains");
        QTest::addColumn<LayeredSnapshotStore::CompactionPlan>("plan");
        QTest::addColumn<int>("liveDepthReduction");
        const Owner live = Owner::live();
        const Owner s = Owner::snapshot(QStringLiteral("S"));
        QTest::newRow("live chain alone")
            << LayeredSnapshotStore::Chains{{live, layers({"A.img", "B.asif", "C.asif"})}}
            << Plan{{Group{layers({"A.img", "B.asif", "C.asif"}), {live}, 0}}, true} << 2;
        // The snapshot ends after B, so only A and B are merged for both owners; C and D stay
        // separate and the live chain loses 1.
        QTest::newRow("a snapshot leaves early")
            << LayeredSnapshotStore::Chains{{live, layers({"A.img", "B.asif", "C.asif", "D.asif"})},
                                            {s, layers({"A.img", "B.asif"})}}
            << Plan{{Group{layers({"A.img", "B.asif"}), {live, s}, 0}}, true} << 1;
        // The live chain shares only A with the snapshot, and no group is planned.
        QTest::newRow("no group without sharing")
            << LayeredSnapshotStore::Chains{{live, layers({"A.img", "B.asif", "C.asif"})},
                                            {s, layers({"A.img", "X.asif"})}}
            << Plan{} << 0;
        LayeredSnapshotStore::Chains full;
        QStringList liveLayers = layers({"A.img"});
        // A plus L01 to L31: 32 layers, the capture limit. The padded arg gives "L01" for 1.
        for (int i = 1; i <= 31; ++i)
            liveLayers << QStringLiteral("Layers/L%1.asif").arg(i, 2, 10, QLatin1Char('0'));
        full.emplace(live, liveLayers);
        full.emplace(s, QStringList{liveLayers.at(0), liveLayers.at(1), layer("X.asif")});
        // At the limit the whole live chain is merged for the live owner alone; the 2 layers the
        // snapshot shares are recorded as sharedLayerCount, and the live chain drops 31 layers.
        QTest::newRow("full live chain takes the shared group")
            << full << Plan{{Group{liveLayers, {live}, 2}}, true} << 31;
        // qemu-img merges a chain whatever format its base has.
        QTest::newRow("asif bottom") << LayeredSnapshotStore::Chains{{live, layers({"A.asif", "B.asif"})}}
                                     << Plan{{Group{layers({"A.asif", "B.asif"}), {live}, 0}}, true} << 1;
        const Owner t = Owner::snapshot(QStringLiteral("T"));
        // Two snapshots sharing A and B form a group with no live owner, so it frees no live depth
        // and liveGroupReclaimsSpace is false.
        QTest::newRow("snapshots only")
            << LayeredSnapshotStore::Chains{{t, layers({"A.img", "B.asif", "D.asif"})},
                                            {s, layers({"A.img", "B.asif", "C.asif"})}}
            << Plan{{Group{layers({"A.img", "B.asif"}), {s, t}, 0}}, false} << 0;
        QTest::newRow("single layer") << LayeredSnapshotStore::Chains{{live, layers({"A.img"})}} << Plan{} << 0;
        // Groups are ordered by their bottom layer's text: the group on A comes before the live
        // group on B.
        QTest::newRow("bottoms in text order")
            << LayeredSnapshotStore::Chains{{live, layers({"B.img", "C.asif"})}, {s, layers({"A.img", "D.asif"})},
                                            {t, layers({"A.img", "D.asif", "E.asif"})}}
            << Plan{{Group{layers({"A.img", "D.asif"}), {s, t}, 0}, Group{layers({"B.img", "C.asif"}), {live}, 0}},
                    true}
            << 1;
    }

    void plan()
    {
        QFETCH(LayeredSnapshotStore::Chains, chains);
        QFETCH(LayeredSnapshotStore::CompactionPlan, plan);
        // The static overload plans from given chains without reading any bundle.
        const Plan actual = LayeredSnapshotStore::compactionPlan(chains);
        QCOMPARE(actual.groups.size(), plan.groups.size());
        for (qsizetype i = 0; i < plan.groups.size(); ++i) {
            QCOMPARE(actual.groups.at(i).prefix, plan.groups.at(i).prefix);
            QCOMPARE(actual.groups.at(i).owners, plan.groups.at(i).owners);
            QCOMPARE(actual.groups.at(i).sharedLayerCount, plan.groups.at(i).sharedLayerCount);
        }
        QCOMPARE(actual.liveGroupReclaimsSpace, plan.liveGroupReclaimsSpace);
        // QTEST compares with the value of the named column of the current row.
        QTEST(actual.liveDepthReduction(), "liveDepthReduction");
    }

    void planReadsEveryManifest()
    {
        makeLayeredBundle();
        const QUuid first = captureAndWrite('e');
        captureAndWrite('f');
        // A snapshot folder without layers.json is skipped when planning.
        QDir().mkpath(path(QStringLiteral("Snapshots/other-kind")));
        const Plan plan = store().compactionPlan(m_bundle);
        QCOMPARE(plan.groups.size(), 1);
        QCOMPARE(plan.groups.at(0).owners.first(), Owner::live());
        // "[]" is valid JSON but not a manifest, and it makes planning fail as a whole with
        // vmSnapshotCompactFailed.
        files::writeInPlace(path(QStringLiteral("Snapshots/") + jsonText::fromUuid(first) + QStringLiteral("/layers.json")),
                            "[]");
        const auto damaged = test::halvaneErrorOf([&] { (void)store().compactionPlan(m_bundle); });
        QCOMPARE(damaged->kind(), Kind::vmSnapshotCompactFailed);
        QCOMPARE(damaged->text(),
                 QStringLiteral("One of the snapshot records on disk could not be read, so nothing was changed."));
    }

    // A whole compaction on real layers: every chain presents the same disk afterwards, the
    // merged layer is sparse, and unlisted layers are gone.
    void compactKeepsEveryChain()
    {
        makeLayeredBundle();
        const QUuid a = captureAndWrite('g');
        // After deleting a, the live chain and b both run through the base, a's layer and b's
        // layer, one three-layer group.
        const QUuid b = captureAndWrite('h');
        // Only the live chain and the newest snapshot pass through all three layers.
        store().deleteSnapshot(m_bundle, a);
        const QByteArray liveBefore = chainDigest(liveChain());
        const QByteArray bBefore = chainDigest(chainOf(b));
        files::writeInPlace(path(QStringLiteral("Layers/.flatten-stale.img")), "old");
        LogCapture log;
        QList<double> fractions;
        const int removed = store().compact(m_bundle, [&](double f) { fractions << f; }, [] { return false; });
        // Three layers become one: 2 removed.
        QCOMPARE(removed, 2);
        QCOMPARE(chainDigest(liveChain()), liveBefore);
        QCOMPARE(chainDigest(chainOf(b)), bBefore);
        QCOMPARE(liveManifest().layers.size(), 1);
        QVERIFY(!QFile::exists(path(QStringLiteral("Layers/.flatten-stale.img"))));
        QCOMPARE(layerFiles().size(), 1);
        // The merged layer takes under 4 MiB of real space for an 8 MiB disk, which shows the
        // unwritten regions stayed holes.
        QVERIFY(allocated(LayeredBundleLayout::resolve(m_bundle, liveManifest().layers.first())) < DiskSize / 2);
        QCOMPARE(fractions.last(), 1.0);
        QVERIFY(std::is_sorted(fractions.cbegin(), fractions.cend()));
        QVERIFY(log.contains(QStringLiteral("Compacted 1 layer group(s) of VM.halvanevm, 2 layer(s) fewer")));
    }

    void compactProgressOverTwoGroups()
    {
        // Two snapshots on raw layer A and two on raw layer X, each pair sharing two layers.
        QDir().mkpath(path(QStringLiteral("Layers")));
        // A raw layer made by hand: a full-size sparse file whose first MiB holds the seed byte.
        const auto rawLayer = [&](const char *name, char seed) {
            QFile file(path(layer(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(DiskSize));
            file.write(QByteArray(LayeredSnapshotsMiB, seed));
        };
        rawLayer("A.img", 'a');
        rawLayer("X.img", 'x');
        const auto overlay = [&](const QStringList &below, const char *name) {
            QStringList chain;
            for (const QString &entry : below)
                chain << path(entry);
            m_tool->createOverlay(path(layer(name)), chain);
            // The chain gets the new overlay appended, so the 4 KiB at 3 MiB land in the overlay
            // and not in the raw layer.
            writeInto(chain << path(layer(name)), 3 * LayeredSnapshotsMiB, name[0], 4096);
        };
        overlay(layers({"A.img"}), "B.asif");
        overlay(layers({"X.img"}), "Y.asif");
        const auto snapshot = [&](const char *name, const QStringList &chain) {
            QDir().mkpath(path(QStringLiteral("Snapshots/") + QString::fromLatin1(name)));
            // No live manifest is written here, so both groups belong to snapshots only.
            LayeredDiskManifest{1, chain, quint64(DiskSize)}.write(
                path(QStringLiteral("Snapshots/") + QString::fromLatin1(name) + QStringLiteral("/layers.json")));
        };
        snapshot("S1", layers({"A.img", "B.asif"}));
        snapshot("S2", layers({"A.img", "B.asif"}));
        snapshot("S3", layers({"X.img", "Y.asif"}));
        QList<double> fractions;
        const int removed = store().compact(m_bundle, [&](double f) { fractions << f; }, [] { return false; });
        QCOMPARE(removed, 2);
        // Progress values come from floating-point sums, so they are compared within 1e-9.
        const auto seen = [&](double value) {
            return std::any_of(fractions.cbegin(), fractions.cend(),
                               [value](double f) { return std::abs(f - value) < 1e-9; });
        };
        // Each group has its half: merged and verified at 0.95 of it, done at its end.
        QVERIFY2(seen(0.475), qPrintable(QString::number(fractions.size())));
        QVERIFY(seen(0.5));
        QVERIFY(seen(0.975));
        QVERIFY(std::is_sorted(fractions.cbegin(), fractions.cend()));
        QCOMPARE(fractions.last(), 1.0);
    }

    void compactSpaceAndEmptyPlans()
    {
        makeLayeredBundle();
        // Only one layer: nothing to merge, but leftovers go.
        LayeredSnapshotStore::Chains chains{{Owner::live(), liveManifest().layers}};
        QVERIFY(LayeredSnapshotStore::compactionPlan(chains).groups.isEmpty());
        files::writeInPlace(path(QStringLiteral("Layers/.flatten-x.img")), "x");
        QList<double> fractions;
        // No group means 0 layers removed and a single progress report of 1.0, while leftover
        // merge files are still removed.
        QCOMPARE(store().compact(m_bundle, [&](double f) { fractions << f; }, [] { return false; }), 0);
        QCOMPARE(fractions, QList<double>{1.0});
        QVERIFY(!QFile::exists(path(QStringLiteral("Layers/.flatten-x.img"))));

        captureAndWrite('k');
        QCOMPARE(liveManifest().layers.size(), 2);
        // The exact free space a compaction asks for: the plan's own need plus the fixed margin.
        const qint64 required = store().compactionSpaceRequired(store().compactionPlan(m_bundle), m_bundle)
                                + LayeredSnapshotStore::CompactionSpaceMargin;
        QVERIFY(required > LayeredSnapshotStore::CompactionSpaceMargin);
        const auto shortOfSpace = test::halvaneErrorOf(
            [&] { (void)store(required - 1).compact(m_bundle, [](double) {}, [] { return false; }); });
        QVERIFY(shortOfSpace);
        QCOMPARE(shortOfSpace->kind(), Kind::diskSpaceInsufficient);
        QCOMPARE(liveManifest().layers.size(), 2);
        QCOMPARE(store(required).compact(m_bundle, [](double) {}, [] { return false; }), 1);
        QCOMPARE(liveManifest().layers.size(), 1);
    }

    void chainsChangedAfterPlanning_data()
    {
        QTest::addColumn<bool>("deleteOwner");
        QTest::newRow("owner deleted") << true;
        QTest::newRow("layer newly shared") << false;
    }

    // The free-space callback runs after planning and before the merge, so it changes the bundle
    // there. Removing the planned snapshot, or adding one that shares a layer, must stop the
    // compaction with nothing changed.
    void chainsChangedAfterPlanning()
    {
        QFETCH(bool, deleteOwner);
        makeLayeredBundle();
        const QUuid a = captureAndWrite('l');
        const QString snapshotFolder = path(QStringLiteral("Snapshots/") + jsonText::fromUuid(a));
        const QStringList layersBefore = layerFiles();
        // The free-space question comes after planning and before the merge.
        const LayeredSnapshotStore changing(m_tool, std::make_shared<QCOW2ChainFlattener>(layeredSnapshotsImageTool()),
                                            [&](const QString &) {
            if (deleteOwner) {
                QDir(snapshotFolder).removeRecursively();
            } else {
                QDir().mkpath(path(QStringLiteral("Snapshots/newcomer")));
                // The newcomer shares only the base layer, which changes who owns the planned
                // group.
                LayeredDiskManifest{1, liveManifest().layers.mid(0, 1), quint64(DiskSize)}.write(
                    path(QStringLiteral("Snapshots/newcomer/layers.json")));
            }
            // "Unknown" free space, so the space check does not refuse before the change is
            // noticed.
            return std::optional<qint64>();
        });
        // Without the change the plan would merge for the live chain and the snapshot alone.
        const auto changed =
            test::halvaneErrorOf([&] { (void)changing.compact(m_bundle, [](double) {}, [] { return false; }); });
        QVERIFY(changed);
        QCOMPARE(changed->text(), QStringLiteral("The snapshots changed while they were being compacted, so nothing "
                                                 "was changed. Try again."));
        QCOMPARE(layerFiles(), layersBefore);
    }

    // A cancel during verification, and a failed live-manifest write after the snapshot manifest
    // was rewritten, leave every chain presenting what it did; a later compaction completes the
    // second case through the journal.
    void cancelledOrFailedMergesChangeNothing()
    {
        makeLayeredBundle();
        const QUuid a = captureAndWrite('n');
        captureAndWrite('o');
        const QByteArray liveManifestBytes = files::read(path(QStringLiteral("layers.json")));
        const QString snapshotManifest =
            path(QStringLiteral("Snapshots/") + jsonText::fromUuid(a) + QStringLiteral("/layers.json"));
        const QByteArray snapshotBytes = files::read(snapshotManifest);
        const QStringList layersBefore = layerFiles();

        // Cancelled after the merge, while it is verified.
        int questions = 0;
        auto hooked = std::make_shared<HookedFlattener>();
        hooked->afterFlatten = [&] { questions = 1000; };
        // The cancel check returns false until the hook sets questions to 1000. The next call
        // raises it to 1001, which is not above 1001, so false; the call after reaches 1002 and
        // cancels, after the merge.
        QVERIFY_THROWS_EXCEPTION(CancelledError, store(std::nullopt, hooked).compact(m_bundle, [](double) {}, [&] {
            return questions >= 1000 && ++questions > 1001;
        }));
        QCOMPARE(layerFiles(), layersBefore);
        QCOMPARE(files::read(path(QStringLiteral("layers.json"))), liveManifestBytes);

        // Writing the live manifest fails after the merged layer took its place and the
        // snapshot's manifest was rewritten: every disk still presents what it did, and the next
        // compaction finishes the rewrite.
        const QByteArray liveBefore = chainDigest(liveChain());
        const QByteArray snapshotBefore = chainDigest(chainOf(a));
        hooked->afterFlatten = [&] {
            // Makes the live manifest immutable once the merge is done, so writing it fails
            // partway through the compaction.
            QVERIFY(setImmutable(path(QStringLiteral("layers.json")), true));
        };
        // Clearing the flag first probes whether it can be set at all; without that ability the
        // test is skipped.
        if (!setImmutable(path(QStringLiteral("layers.json")), false))
            QSKIP("this file system has no immutable attribute (or no right to set it)");
        const bool threw = [&] {
            try {
                (void)store(std::nullopt, hooked).compact(m_bundle, [](double) {}, [] { return false; });
            } catch (const std::exception &) {
                return true;
            }
            return false;
        }();
        // Cleared before any assertion, so the file stays removable by the temporary folder.
        setImmutable(path(QStringLiteral("layers.json")), false);
        QVERIFY(threw);
        QCOMPARE(files::read(path(QStringLiteral("layers.json"))), liveManifestBytes);
        QVERIFY(files::read(snapshotManifest) != snapshotBytes);
        QCOMPARE(chainDigest(liveChain()), liveBefore);
        QCOMPARE(chainDigest(chainOf(a)), snapshotBefore);
        // The journal of the interrupted compaction remains for the next run.
        QVERIFY(QFile::exists(path(QStringLiteral(".halvane-journal.json"))));

        (void)store().compact(m_bundle, [](double) {}, [] { return false; });
        QVERIFY(!QFile::exists(path(QStringLiteral(".halvane-journal.json"))));
        // The next compaction finishes from the journal: the live chain is the merged layer plus
        // its own later layer, snapshot a has one layer, and two layer files remain.
        QCOMPARE(liveManifest().layers.size(), 2);
        QCOMPARE(chainOf(a).size(), 1);
        QCOMPARE(chainDigest(liveChain()), liveBefore);
        QCOMPARE(chainDigest(chainOf(a)), snapshotBefore);
        QVERIFY2(layerFiles().size() == 2, qPrintable(layerFiles().join(u' ')));
    }
};

HALVANE_TEST_MAIN(LayeredSnapshotsTest)
#include "tst_layeredsnapshots.moc"
