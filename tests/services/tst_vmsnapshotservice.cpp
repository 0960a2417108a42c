/*
 * Exercises the snapshot service through a fixture that owns the service, its record context, the
 * busy gate, the change notifier and a clock. Each test builds a VM bundle and record, takes or
 * restores snapshots through the helpers below, and then checks four things: the returned error,
 * the files left on disk, the saved records and the emitted notifications. Data-driven tests pair
 * a `_data` slot that adds named rows with a body that fetches them and branches on the row's
 * values. Most tests end by confirming that the gate no longer marks the VM busy, so every path is
 * expected to release it.
 */
#include "core/json/JsonCodec.h"
#include "core/logging/Logger.h"
#include "support/UnavailableQEMUEngine.h"
#include "support/EngineDecorator.h"
#include "support/ErrorCapture.h"
#include "support/SnapshotServiceFixture.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

using namespace halvane;
using namespace halvane::test;

namespace {

// A name made only of whitespace. Both taking and renaming are expected to trim it to nothing and
// refuse it with "Enter a name for the snapshot."
const QString BlankName = QStringLiteral(" \n\t ");

// Controls what `offlineCapture` writes before taking a snapshot. `none` writes nothing.
// `matching` writes a hash equal to the bundle configuration's own hash. `stale` writes a hash
// that differs from it, so the saved state must not be adopted.
enum class SavedState { none, matching, stale };

// An engine that cannot save any guest's state now (a locked session, an NVMe disk on QEMU).
class UnableToSaveEngine final : public EngineDecorator
{
public:
    // Everything except `canSaveStateNow` goes to the shared unavailable engine.
    UnableToSaveEngine() : EngineDecorator(UnavailableQEMUEngine::shared()) {}
    // Returning false for every OS type makes each memory snapshot that reaches the engine check
    // fail. The `refusals` rows show that the service words this failure differently for Linux (a
    // locked session) and for Windows (an NVMe disk).
    bool canSaveStateNow(VMOSType) override { return false; }
};

// Lists only the top level of the folder, not its subfolders. A folder that does not exist gives
// an empty list, which the failed-save test relies on for an absent "Layers" folder.
QStringList snapshotEntriesOf(const QString &folder)
{
    // `Hidden` is included so that dot-files such as a leftover ".restoring" file are counted.
    // `NoDotAndDotDot` drops the "." and ".." entries.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // Sorting lets callers compare the result against literal lists written in alphabetical order.
    names.sort();
    return names;
}

// Every file below the bundle's "Snapshots", relative to it.
QStringList snapshotFiles(const VMBundle &bundle)
{
    QStringList files;
    const QString root = bundle.filePath(VMBundle::snapshotsDirectoryName);
    // The iterator walks subfolders but yields only files, so empty folders left behind do not
    // count. A missing root yields nothing at all.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

// Writes the four files that make the bundle look suspended. The hash file gets a trailing
// newline, which `restoreMemory` later expects to be gone after a restore.
void writeSavedState(const VMBundle &bundle, const QString &hash)
{
    writeBytes(bundle.filePath(VMBundle::savedStateFileName), "memory image");
    writeBytes(bundle.filePath(VMBundle::savedStateHashFileName), hash.toUtf8() + "\n");
    writeBytes(bundle.filePath(VMBundle::savedStateDevicesFileName), "devices=abc");
    writeBytes(bundle.filePath(VMBundle::savedStateMediaFileName), "media=abc");
}

// Marks the first 4 KiB of a raw disk so a restore can be told apart.
void markDisk(const QString &path, char mark)
{
    // `ReadWrite` opens without truncating, so the file keeps its size. `restoreClone` relies on
    // this when it expects 1 MiB after restoring.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Overwrites only bytes 0 to 4095. For example, `markDisk(disk, 'A')` makes the first byte 'A'
    // and leaves the rest of the disk as it was.
    file.write(QByteArray(4096, mark));
}

char diskMark(const QString &path)
{
    const QByteArray bytes = fileBytes(path);
    // An empty read gives '\0', so a disk with no data never matches any mark letter.
    return bytes.isEmpty() ? '\0' : bytes.at(0);
}

// Takes a snapshot that does not wait for any engine.
std::shared_ptr<VMSnapshot> take(SnapshotServiceFixture &f, const std::shared_ptr<VMRecord> &vm, const QString &name,
                                 bool includeRAM = false)
{
    // Always asks for a manual snapshot in the fixture's context. `runTask` drives the task to its
    // end, and any failure leaves this helper through the exception path that `halvaneErrorOf`
    // catches in callers.
    Task<std::shared_ptr<VMSnapshot>> task =
        f.service->takeSnapshot(vm, name, includeRAM, VMSnapshotKind::manual, &f.context());
    return runTask(task);
}

void restore(SnapshotServiceFixture &f, const std::shared_ptr<VMSnapshot> &snapshot, const std::shared_ptr<VMRecord> &vm)
{
    // A restore has no result. Only a failure matters here, and it propagates out of `runTask`
    // just as in `take`.
    Task<void> task = f.service->restoreSnapshot(snapshot, vm, &f.context());
    runTask(task);
}

} // namespace

// Registering the enum lets `QTest::addColumn<SavedState>` and `QFETCH` carry it. The macro has to
// sit outside the anonymous namespace.
Q_DECLARE_METATYPE(SavedState)

class TestVMSnapshotService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest runs each `_data` slot before the slot of the same name, once per row that slot adds.
    void offlineCapture_data();
    void offlineCapture();
    void chainSnapshotsNameTheirParent();
    void chainDepthLimit();
    void refusals_data();
    void refusals();
    void failedSaveUndoesCapture_data();
    void failedSaveUndoesCapture();
    void busyVMIsRefused();

    void listNewestFirstForThisVMOnly();
    void renameAndNote();
    void editRefusals_data();
    void editRefusals();
    void allocatedBytes();
    void cloneKeepsTheDiskSparse();

    void restoreClone();
    void restoreCloneOverLayeredBundle();
    void restoreMemory_data();
    void restoreMemory();
    void restoreKeepsMissingFirmware();
    void restoreStatus_data();
    void restoreStatus();
    void restoreDiskSize();
    void restoreRefusals_data();
    void restoreRefusals();
    void restoreChain();
};

void TestVMSnapshotService::offlineCapture_data()
{
    QTest::addColumn<VMOSType>("os");
    QTest::addColumn<VMStatus>("status");
    QTest::addColumn<bool>("chainTool");
    QTest::addColumn<bool>("layerTool");
    QTest::addColumn<SavedState>("savedState");
    QTest::addColumn<bool>("usbStorage");
    QTest::addColumn<QString>("storageRaw");
    QTest::addColumn<bool>("includesRAM");
    QTest::addColumn<bool>("takenWhileRunning");
    QTest::addColumn<QStringList>("folder");

    // The expected sorted entries of a snapshot folder. A clone copies `disk.img`, while a layered
    // snapshot keeps `layers.json` in its place.
    const QStringList rawClone{"disk.img", "efi_vars.fd", "meta.json", "nvram.bin"};
    const QStringList layered{"efi_vars.fd", "layers.json", "meta.json", "nvram.bin"};
    const auto none = SavedState::none;
    // Columns three and four become the fixture's tool flags as `{chainTool, layerTool}`. Without
    // the layer tool, a Linux raw disk is cloned and no storage value is recorded.
    QTest::newRow("linux, no layer tool: clone")
        << VMOSType::linux << VMStatus::stopped << true << false << none << false << "" << false << false << rawClone;
    QTest::newRow("macOS, layer tool: layered")
        << VMOSType::macOS << VMStatus::stopped << true << true << none << false << "layered" << false << false
        << layered;
    // A VM in the error state may still be captured, and even with neither tool it falls back to a
    // clone.
    QTest::newRow("linux in error state: clone")
        << VMOSType::linux << VMStatus::error << false << false << none << false << "" << false << false << rawClone;
    QTest::newRow("windows with chain tool: chain")
        << VMOSType::windows << VMStatus::stopped << true << true << none << false << "chain" << false << false
        << QStringList{"disk.qcow2", "meta.json", "nvram.qcow2"};
    // Without the chain tool, a Windows qcow2 bundle is cloned file by file, so the folder matches
    // the chain row but no storage value is recorded.
    QTest::newRow("windows without chain tool: clone")
        << VMOSType::windows << VMStatus::stopped << false << true << none << false << "" << false << false
        << QStringList{"disk.qcow2", "meta.json", "nvram.qcow2"};
    // The snapshot is asked for without RAM, yet a suspended state whose hash matches is adopted
    // and `includesRAMState` turns true. Only the state file and its devices file are copied into
    // the folder; the hash and media files are not.
    QTest::newRow("matching suspended state adopted")
        << VMOSType::linux << VMStatus::stopped << true << false << SavedState::matching << false << "" << true
        << false << (rawClone + QStringList{"state.vzvmsave", "state.vzvmsave.devices"});
    QTest::newRow("matching state adopted also into layers")
        << VMOSType::linux << VMStatus::stopped << true << true << SavedState::matching << false << "layered" << true
        << false << (layered + QStringList{"state.vzvmsave", "state.vzvmsave.devices"});
    // A hash that differs from the configuration's blocks adoption. The snapshot is then recorded
    // as taken while running, without memory.
    QTest::newRow("stale suspended state: taken while running")
        << VMOSType::linux << VMStatus::stopped << true << false << SavedState::stale << false << "" << false << true
        << rawClone;
    // Attached USB storage blocks adoption even when the hash matches.
    QTest::newRow("matching state with USB storage: taken while running")
        << VMOSType::linux << VMStatus::stopped << true << false << SavedState::matching << true << "" << false << true
        << rawClone;
}

void TestVMSnapshotService::offlineCapture()
{
    QFETCH(VMOSType, os);
    QFETCH(VMStatus, status);
    QFETCH(bool, chainTool);
    QFETCH(bool, layerTool);
    QFETCH(SavedState, savedState);
    QFETCH(bool, usbStorage);
    QFETCH(QString, storageRaw);
    QFETCH(bool, includesRAM);
    QFETCH(bool, takenWhileRunning);
    QFETCH(QStringList, folder);

    // Passing `nullptr` as the engine lets the fixture use its default one.
    SnapshotServiceFixture f(nullptr, {chainTool, layerTool});
    const VMBundle bundle = os == VMOSType::windows ? f.windowsBundle(QStringLiteral("VM")) : f.rawBundle(QStringLiteral("VM"), os);
    auto vm = f.addVM(bundle, os, status);
    if (usbStorage) {
        vm->setUsbStorageDevices(QStringList{QStringLiteral("/srv/usb.img")});
    }
    if (savedState != SavedState::none) {
        // Hashing the same configuration the service reads makes the matching case agree with it.
        // The other branch only needs a 64-character value that differs.
        const QString hash = savedState == SavedState::matching ? VMSnapshot::configHash(bundle.readConfig())
                                                                : QString(64, u'0');
        writeSavedState(bundle, hash);
    }
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);

    // The leading spaces and the trailing newline are expected to be trimmed from the stored name.
    const auto snapshot = take(f, vm, QStringLiteral("  Before update\n"));

    QCOMPARE(snapshot->name(), QStringLiteral("Before update"));
    // `value_or` maps an absent storage value to an empty string, which is what the clone rows
    // expect. A missing "storage" key in `meta.json` also reads back as an empty string.
    QCOMPARE(snapshot->storageRaw().value_or(QString()), storageRaw);
    QCOMPARE(snapshot->includesRAMState(), includesRAM);
    QCOMPARE(snapshot->takenWhileRunningRaw().value_or(false), takenWhileRunning);
    // The taken-while-running flag is either absent or true; a stored false never occurs.
    QVERIFY(!snapshot->takenWhileRunningRaw() || *snapshot->takenWhileRunningRaw());
    // A manual snapshot records no kind at all.
    QCOMPARE(snapshot->kindRaw(), std::nullopt);
    QCOMPARE(snapshot->parentSnapshotID(), std::nullopt);
    // This relies on `f.clock.now()` returning the same instant after `take` as it did during it.
    QCOMPARE(snapshot->createdAt(), f.clock.now());
    QCOMPARE(f.context().snapshot(snapshot->id()), snapshot);
    // `storedSnapshotCount` checks the saved records, while the line above checks the in-memory
    // context.
    QCOMPARE(f.storedSnapshotCount(vm->id()), 1);
    QCOMPARE(snapshotEntriesOf(f.folderOf(*vm, snapshot->id())), folder);

    const QJsonObject meta = jsonFileObject(f.folderOf(*vm, snapshot->id()) + QStringLiteral("/meta.json"));
    QCOMPARE(meta.value(QStringLiteral("formatVersion")).toInt(), 5);
    QCOMPARE(meta.value(QStringLiteral("name")).toString(), QStringLiteral("Before update"));
    QCOMPARE(meta.value(QStringLiteral("includesRAMState")).toBool(), includesRAM);
    QCOMPARE(meta.value(QStringLiteral("storage")).toString(), storageRaw);
    QCOMPARE(meta.value(QStringLiteral("takenWhileRunning")).toBool(), takenWhileRunning);

    // Exactly one change signal, whose first argument is the VM's id.
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.at(0).at(0).value<QUuid>(), vm->id());
    QVERIFY(!f.gate.isBusy(vm->id()));
    // The first layered capture converts the bundle itself: it becomes layered and its raw
    // `disk.img` goes away.
    if (storageRaw == QStringLiteral("layered")) {
        QVERIFY(bundle.isLayered());
        QVERIFY(!QFile::exists(bundle.filePath(VMBundle::rawDiskFileName)));
    }
    // After a chain capture, the live qcow2 disk is backed by the snapshot's image. The backing
    // path is relative to the bundle folder.
    if (storageRaw == QStringLiteral("chain"))
        QCOMPARE(qcow2BackingOf(bundle.filePath(VMBundle::qcow2DiskFileName)),
                 QStringLiteral("Snapshots/%1/disk.qcow2").arg(upperID(snapshot->id())));
    // The memory image is copied byte for byte, and the bundle's own saved-state files stay in
    // place.
    if (includesRAM) {
        const QString snapshotFolder = f.folderOf(*vm, snapshot->id());
        QCOMPARE(fileBytes(snapshotFolder + QStringLiteral("/state.vzvmsave")), QByteArray("memory image"));
        // The VM stays suspended: its own state is only read.
        QVERIFY(QFile::exists(bundle.filePath(VMBundle::savedStateHashFileName)));
        QVERIFY(QFile::exists(bundle.filePath(VMBundle::savedStateMediaFileName)));
    }
}

void TestVMSnapshotService::chainSnapshotsNameTheirParent()
{
    SnapshotServiceFixture f;
    // The `false` argument gives a Windows bundle without "nvram.qcow2", as the check on the
    // folder contents below shows.
    const VMBundle bundle = f.windowsBundle(QStringLiteral("Win"), false);
    auto vm = f.addVM(bundle, VMOSType::windows);
    const auto first = take(f, vm, QStringLiteral("first"));
    const auto second = take(f, vm, QStringLiteral("second"));

    // A second chain snapshot records the first as its parent, both in the object and as a string
    // in `meta.json`.
    QCOMPARE(second->parentSnapshotID(), std::optional<QUuid>(first->id()));
    QCOMPARE(jsonFileObject(f.folderOf(*vm, second->id()) + QStringLiteral("/meta.json"))
                 .value(QStringLiteral("parentSnapshotID"))
                 .toString(),
             upperID(first->id()));
    // Inside a snapshot folder, the backing path climbs to the sibling folder
    // ("../<id>/disk.qcow2"). This differs from the live disk's bundle-relative "Snapshots/<id>"
    // path.
    QCOMPARE(qcow2BackingOf(f.folderOf(*vm, second->id()) + QStringLiteral("/disk.qcow2")),
             QStringLiteral("../%1/disk.qcow2").arg(upperID(first->id())));
    // Without "nvram.qcow2" in the bundle the snapshot simply has none.
    QCOMPARE(snapshotEntriesOf(f.folderOf(*vm, second->id())), (QStringList{"disk.qcow2", "meta.json"}));
    // The live disk must still pass the image check after being rebased twice.
    QVERIFY(qcow2Checks(bundle.filePath(VMBundle::qcow2DiskFileName)));
}

void TestVMSnapshotService::chainDepthLimit()
{
    SnapshotServiceFixture f;
    const VMBundle bundle = f.windowsBundle(QStringLiteral("Deep"));
    auto vm = f.addVM(bundle, VMOSType::windows);
    // The 16th snapshot is taken over a chain of 15 layers.
    for (int i = 1; i <= 16; ++i)
        (void)take(f, vm, QStringLiteral("layer %1").arg(i));
    // Sixteen snapshot folders exist before the refused attempt.
    QCOMPARE(snapshotEntriesOf(bundle.filePath(VMBundle::snapshotsDirectoryName)).size(), 16);
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);

    // The seventeenth attempt must fail with `snapshotChainTooDeep` and report 16 as its first
    // number. The checks that follow show it leaves no folder, no record, no signal and an intact
    // live disk.
    const auto error = halvaneErrorOf([&] { (void)take(f, vm, QStringLiteral("one too many")); });
    QVERIFY(error);
    QCOMPARE(error->kind(), HalvaneError::Kind::snapshotChainTooDeep);
    QCOMPARE(error->firstNumber(), qint64(16));
    QVERIFY(error->description().contains(QStringLiteral("This VM already has 16 stacked snapshots")));
    QCOMPARE(snapshotEntriesOf(bundle.filePath(VMBundle::snapshotsDirectoryName)).size(), 16);
    QCOMPARE(f.service->listSnapshots(*vm, f.context()).size(), 16);
    QCOMPARE(changes.size(), 0);
    QVERIFY(qcow2Checks(bundle.filePath(VMBundle::qcow2DiskFileName)));
}

// Each `caseName` drives the setup in `refusals`, either by equality or by substring. An expected
// text holding "%1" is filled in with the VM's path before comparing.
void TestVMSnapshotService::refusals_data()
{
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<QString>("expected");
    QTest::newRow("blank name") << "blank name" << "Enter a name for the snapshot.";
    QTest::newRow("no system disk") << "no system disk" << "The VM bundle is incomplete at %1.";
    QTest::newRow("unreadable configuration") << "unreadable configuration" << "Could not read the VM configuration.";
    // The memory rows are named to show the order of checks. The engine used here refuses every
    // OS, yet the USB message wins over it, and the graphics message wins over the engine's.
    QTest::newRow("USB storage before graphics")
        << "USB storage before graphics"
        << "A snapshot with memory can't be taken while a USB storage device is attached, because restoring it "
           "would corrupt that device. Detach the device, or take a disk-only snapshot.";
    QTest::newRow("graphics before the engine")
        << "graphics before the engine"
        << "A snapshot with memory can't be taken while graphics acceleration is on. Take a disk-only snapshot "
           "instead.";
    QTest::newRow("locked session")
        << "locked session"
        << "A snapshot with memory can only be taken while this computer is unlocked. Unlock it, or take a disk-only "
           "snapshot.";
    QTest::newRow("windows engine cannot save")
        << "windows engine cannot save"
        << "A snapshot with memory can't be taken of this VM, because its engine cannot save the memory of a guest "
           "with an NVMe system disk. Take a disk-only snapshot instead.";
    // A starting VM is refused even for a disk-only snapshot.
    QTest::newRow("starting VM") << "starting VM" << "Shut down the VM before taking a disk-only snapshot.";
}

void TestVMSnapshotService::refusals()
{
    QFETCH(QString, caseName);
    QFETCH(QString, expected);

    // Every row runs against the engine that cannot save, so any memory row that gets past the
    // earlier checks fails at the engine check.
    UnableToSaveEngine engine;
    SnapshotServiceFixture f(&engine);
    // Rows naming graphics or Windows need a Windows bundle, because the accelerated-graphics
    // setting is Windows-only.
    const bool windows = caseName.contains(QStringLiteral("graphics")) || caseName.contains(QStringLiteral("windows"));
    const VMBundle bundle = windows ? f.windowsBundle(QStringLiteral("VM")) : f.rawBundle(QStringLiteral("VM"));
    VMStatus status = VMStatus::stopped;
    QString name = QStringLiteral("snap");
    bool includeRAM = false;
    if (caseName == QStringLiteral("blank name"))
        name = BlankName;
    if (caseName == QStringLiteral("no system disk"))
        QFile::remove(bundle.filePath(VMBundle::rawDiskFileName));
    if (caseName == QStringLiteral("unreadable configuration"))
        writeBytes(bundle.filePath(VMBundle::configFileName), "{\"version\": 1");
    if (caseName == QStringLiteral("starting VM"))
        status = VMStatus::starting;
    // The four memory rows set the VM running and ask for RAM, so they reach the memory checks.
    if (caseName.contains(QStringLiteral("USB")) || caseName.contains(QStringLiteral("graphics"))
        || caseName.contains(QStringLiteral("locked")) || caseName.contains(QStringLiteral("cannot save"))) {
        status = VMStatus::running;
        includeRAM = true;
    }
    if (caseName.contains(QStringLiteral("graphics"))) {
        HalvaneVMConfig config = bundle.readConfig();
        config.windowsGraphics = WindowsGraphicsMode::accelerated;
        config.write(bundle.filePath(VMBundle::configFileName));
    }
    auto vm = f.addVM(bundle, windows ? VMOSType::windows : VMOSType::linux, status);
    if (caseName.contains(QStringLiteral("USB")))
        vm->setUsbStorageDevices(QStringList{QStringLiteral("/srv/usb.img")});
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);
    // The bytes at the qcow2 path are read before the attempt. The last check then proves that no
    // refusal touches them.
    const QByteArray diskBefore = fileBytes(bundle.filePath(VMBundle::qcow2DiskFileName));

    Task<std::shared_ptr<VMSnapshot>> task =
        f.service->takeSnapshot(vm, name, includeRAM, VMSnapshotKind::manual, &f.context());
    const auto error = halvaneErrorOf([&] { (void)runTask(task); });

    QVERIFY(error);
    QCOMPARE(error->kind(), HalvaneError::Kind::vmSnapshotFailed);
    QCOMPARE(error->text(), expected.contains(QStringLiteral("%1")) ? expected.arg(vm->vmPath()) : expected);
    // Not even an empty "Snapshots" folder may appear, so every refusal must happen before any
    // file work.
    QVERIFY(!QFile::exists(bundle.filePath(VMBundle::snapshotsDirectoryName)));
    QCOMPARE(f.service->listSnapshots(*vm, f.context()).size(), 0);
    QCOMPARE(changes.size(), 0);
    QVERIFY(!f.gate.isBusy(vm->id()));
    QCOMPARE(fileBytes(bundle.filePath(VMBundle::qcow2DiskFileName)), diskBefore);
}

// One row per storage mode, so each rollback path is covered.
void TestVMSnapshotService::failedSaveUndoesCapture_data()
{
    QTest::addColumn<VMOSType>("os");
    QTest::addColumn<bool>("layerTool");
    QTest::newRow("clone") << VMOSType::linux << false;
    QTest::newRow("layered") << VMOSType::linux << true;
    QTest::newRow("chain") << VMOSType::windows << false;
}

void TestVMSnapshotService::failedSaveUndoesCapture()
{
    QFETCH(VMOSType, os);
    QFETCH(bool, layerTool);

    // The chain tool is on in every row. `layerTool` alone decides between clone and layered for
    // the Linux rows.
    SnapshotServiceFixture f(nullptr, {true, layerTool});
    const VMBundle bundle = os == VMOSType::windows ? f.windowsBundle(QStringLiteral("VM")) : f.rawBundle(QStringLiteral("VM"));
    if (os != VMOSType::windows)
        markDisk(bundle.filePath(VMBundle::rawDiskFileName), 'L');
    auto vm = f.addVM(bundle, os);
    // The bundle's top-level entries before the attempt; the comparison below ignores the folders
    // a capture may leave empty.
    const QStringList bundleBefore = snapshotEntriesOf(bundle.directoryPath());
    // From here, saving the snapshot record fails with the store's "database or disk is full"
    // text, after the files have already been captured.
    f.failSnapshotSaves(true);
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);

    const auto error = halvaneErrorOf([&] { (void)take(f, vm, QStringLiteral("doomed")); });

    QVERIFY(error);
    QCOMPARE(error->kind(), HalvaneError::Kind::vmSnapshotFailed);
    QVERIFY2(error->text().contains(QStringLiteral("database or disk is full")), qPrintable(error->text()));
    QCOMPARE(f.context().snapshots(vm->id()).size(), 0);
    QCOMPARE(changes.size(), 0);
    // No file may remain anywhere under "Snapshots".
    QVERIFY(snapshotFiles(bundle).isEmpty());
    QStringList after = snapshotEntriesOf(bundle.directoryPath());
    // The "Snapshots" and "Layers" folders may survive as empty folders, so they are dropped
    // before comparing.
    after.removeAll(VMBundle::snapshotsDirectoryName);
    after.removeAll(QStringLiteral("Layers"));
    QCOMPARE(after, bundleBefore);
    if (os == VMOSType::windows) {
        // The chain rollback must remove the backing link that the capture added to the live disk.
        QCOMPARE(qcow2BackingOf(bundle.filePath(VMBundle::qcow2DiskFileName)), QString());
        QVERIFY(qcow2Checks(bundle.filePath(VMBundle::qcow2DiskFileName)));
    } else {
        QCOMPARE(diskMark(bundle.filePath(VMBundle::rawDiskFileName)), 'L');
        QVERIFY(snapshotEntriesOf(bundle.filePath(QStringLiteral("Layers"))).isEmpty());
    }

    // The store takes snapshots again once it can.
    f.failSnapshotSaves(false);
    (void)take(f, vm, QStringLiteral("fine"));
    // One record after the recovery shows that the failed attempt left nothing stored.
    QCOMPARE(f.storedSnapshotCount(vm->id()), 1);
}

void TestVMSnapshotService::busyVMIsRefused()
{
    SnapshotServiceFixture f;
    auto vm = f.addVM(f.rawBundle(QStringLiteral("Busy")), VMOSType::linux);
    // A second service shares the gate, as every instance in the application does.
    VMSnapshotService other(nullptr, nullptr, nullptr, &f.gate, &f.notifier, f.clock);
    // Holding the gate marks the VM busy for every service that shares it.
    f.gate.begin(vm->id(), vm->name());

    // Both the fixture's service and the second one must refuse with `vmBusy`, using the VM's name
    // as the text.
    for (VMSnapshotServiceProtocol *service : {static_cast<VMSnapshotServiceProtocol *>(f.service.get()),
                                               static_cast<VMSnapshotServiceProtocol *>(&other)}) {
        Task<std::shared_ptr<VMSnapshot>> task =
            service->takeSnapshot(vm, QStringLiteral("x"), false, VMSnapshotKind::manual, &f.context());
        const auto error = halvaneErrorOf([&] { (void)runTask(task); });
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::vmBusy);
        QCOMPARE(error->text(), vm->name());
    }
    // A refusal must not release a hold it did not take.
    QVERIFY(f.gate.isBusy(vm->id()));
    QVERIFY(!QFile::exists(VMBundle(vm->vmPath()).filePath(VMBundle::snapshotsDirectoryName)));
    // Once the hold is released, a snapshot succeeds at once.
    f.gate.release(vm->id());
    QCOMPARE(take(f, vm, QStringLiteral("now"))->name(), QStringLiteral("now"));
}

void TestVMSnapshotService::listNewestFirstForThisVMOnly()
{
    SnapshotServiceFixture f;
    auto vm = f.addVM(f.rawBundle(QStringLiteral("A")), VMOSType::linux);
    auto other = f.addVM(f.rawBundle(QStringLiteral("B")), VMOSType::linux);
    QCOMPARE(f.service->listSnapshots(*vm, f.context()).size(), 0);
    // A fixed base time makes the order depend only on the minute offsets.
    const QDateTime base(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    // Inserts a record directly into the context, with no files, created `minutes` after the base
    // time.
    auto add = [&](const QUuid &vmID, const QString &name, int minutes) {
        auto s = std::make_shared<VMSnapshot>(QUuid::createUuid(), vmID, name, false, VMOSType::linux,
                                              QString(64, u'a'), 0, std::nullopt, base.addSecs(60 * minutes),
                                              VMSnapshotKind::manual, VMSnapshotStorage::clone, std::nullopt, false);
        f.context().insert(s);
    };
    // The insertion order (5, 7, 1, 9) differs from the time order, so the list must sort. The
    // record created at minute 7 belongs to the other VM and must be left out.
    add(vm->id(), QStringLiteral("middle"), 5);
    add(other->id(), QStringLiteral("other VM"), 7);
    add(vm->id(), QStringLiteral("oldest"), 1);
    add(vm->id(), QStringLiteral("newest"), 9);
    f.context().save();

    QStringList names;
    for (const auto &s : f.service->listSnapshots(*vm, f.context()))
        names << s->name();
    QCOMPARE(names, (QStringList{"newest", "middle", "oldest"}));
}

void TestVMSnapshotService::renameAndNote()
{
    SnapshotServiceFixture f;
    auto vm = f.addVM(f.rawBundle(QStringLiteral("Notes")), VMOSType::linux);
    const auto snapshot = take(f, vm, QStringLiteral("old"));
    const QString meta = f.folderOf(*vm, snapshot->id()) + QStringLiteral("/meta.json");
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);

    // Renaming trims the name and rewrites `meta.json`.
    f.service->renameSnapshot(snapshot, *vm, QStringLiteral("  Clean install \n"), f.context());
    QCOMPARE(snapshot->name(), QStringLiteral("Clean install"));
    QCOMPARE(jsonFileObject(meta).value(QStringLiteral("name")).toString(), QStringLiteral("Clean install"));
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.at(0).at(0).value<QUuid>(), vm->id());

    // A note is trimmed the same way as a name.
    f.service->setSnapshotNote(snapshot, *vm, QStringLiteral("\tbefore the driver update  "), f.context());
    QCOMPARE(snapshot->note(), std::optional<QString>(QStringLiteral("before the driver update")));
    QCOMPARE(jsonFileObject(meta).value(QStringLiteral("note")).toString(), QStringLiteral("before the driver update"));
    // A whitespace-only note clears the note and removes the "note" key from `meta.json`.
    f.service->setSnapshotNote(snapshot, *vm, QStringLiteral(" \n "), f.context());
    QCOMPARE(snapshot->note(), std::nullopt);
    QVERIFY(!jsonFileObject(meta).contains(QStringLiteral("note")));
    f.service->setSnapshotNote(snapshot, *vm, QStringLiteral("again"), f.context());
    f.service->setSnapshotNote(snapshot, *vm, std::nullopt, f.context());
    QCOMPARE(snapshot->note(), std::nullopt);
    // One rename plus four note edits gives 5 signals, so even a call that clears the note emits
    // one.
    QCOMPARE(changes.size(), 5);
    // Each edit is saved right away, leaving no unsaved changes in the context.
    QVERIFY(!f.context().hasChanges());
}

void TestVMSnapshotService::editRefusals_data()
{
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expected");
    // Kinds are carried as `int`, so the column needs only a built-in type and the test compares
    // `int(error->kind())`.
    const int edit = int(HalvaneError::Kind::vmSnapshotEditFailed);
    QTest::newRow("blank name") << "blank name" << edit << "Enter a name for the snapshot.";
    // For a busy VM, the error text is the VM's name, "Notes".
    QTest::newRow("busy VM") << "busy VM" << int(HalvaneError::Kind::vmBusy) << "Notes";
    QTest::newRow("busy VM, note") << "busy VM, note" << int(HalvaneError::Kind::vmBusy) << "Notes";
    QTest::newRow("folder missing") << "folder missing" << edit << "The snapshot's disk image is missing.";
    QTest::newRow("folder missing, note") << "folder missing, note" << edit << "The snapshot's disk image is missing.";
    // The row label and `caseName` differ here; the setup matches on "another VM".
    QTest::newRow("another VM's snapshot") << "another VM" << edit << "This snapshot does not belong to the selected VM.";
    QTest::newRow("deleted record") << "deleted record" << edit << "This snapshot no longer exists.";
}

void TestVMSnapshotService::editRefusals()
{
    QFETCH(QString, caseName);
    QFETCH(int, kind);
    QFETCH(QString, expected);

    SnapshotServiceFixture f;
    auto vm = f.addVM(f.rawBundle(QStringLiteral("Notes")), VMOSType::linux);
    auto other = f.addVM(f.rawBundle(QStringLiteral("Other")), VMOSType::linux);
    const auto snapshot = take(f, vm, QStringLiteral("kept"));
    // A note is set first so that each refused edit can be shown to leave both the name and the
    // note untouched.
    f.service->setSnapshotNote(snapshot, *vm, QStringLiteral("kept note"), f.context());
    QString name = QStringLiteral("new name");
    if (caseName == QStringLiteral("blank name"))
        name = BlankName;
    if (caseName.startsWith(QStringLiteral("busy")))
        f.gate.begin(vm->id(), vm->name());
    if (caseName.startsWith(QStringLiteral("folder missing")))
        QDir(f.folderOf(*vm, snapshot->id())).removeRecursively();
    if (caseName == QStringLiteral("deleted record")) {
        // The record is removed and saved, but the test keeps its pointer to pass to the edit.
        f.context().remove(snapshot);
        f.context().save();
    }
    // Only the "another VM" row passes a VM that does not own the snapshot.
    const VMRecord &owner = caseName == QStringLiteral("another VM") ? *other : *vm;
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);

    const auto error = halvaneErrorOf([&] {
        // Rows whose case name ends in "note" edit the note; all other rows rename.
        if (caseName.endsWith(QStringLiteral("note")))
            f.service->setSnapshotNote(snapshot, owner, QStringLiteral("new note"), f.context());
        else
            f.service->renameSnapshot(snapshot, owner, name, f.context());
    });
    QVERIFY(error);
    QCOMPARE(int(error->kind()), kind);
    QCOMPARE(error->text(), expected);
    QCOMPARE(snapshot->name(), QStringLiteral("kept"));
    QCOMPARE(snapshot->note(), std::optional<QString>(QStringLiteral("kept note")));
    QCOMPARE(changes.size(), 0);
    QVERIFY(!f.context().hasChanges());
}

void TestVMSnapshotService::allocatedBytes()
{
    // With both tools on, the Linux raw bundle takes a layered snapshot and the Windows bundle a
    // chain snapshot.
    SnapshotServiceFixture f(nullptr, {true, true});
    auto linux = f.addVM(f.rawBundle(QStringLiteral("Linux")), VMOSType::linux);
    auto windows = f.addVM(f.windowsBundle(QStringLiteral("Win")), VMOSType::windows);
    // A clone record inserted by hand has no files, and its allocated size is expected to be
    // unknown.
    auto clone = std::make_shared<VMSnapshot>(QUuid::createUuid(), linux->id(), QStringLiteral("c"), false,
                                              VMOSType::linux, QString(), 0, std::nullopt, f.clock.now(),
                                              VMSnapshotKind::manual, VMSnapshotStorage::clone, std::nullopt, false);
    f.context().insert(clone);
    const auto layered = take(f, linux, QStringLiteral("layered"));
    const auto chain = take(f, windows, QStringLiteral("chain"));

    // The sizes the file system reports, read with stat(1).
    auto statBytes = [](const QString &path) -> std::optional<qint64> {
        QProcess process;
        process.start(QStringLiteral("/usr/bin/stat"), {QStringLiteral("--format=%b %B"), path});
        process.waitForFinished();
        const QStringList parts = QString::fromUtf8(process.readAllStandardOutput()).trimmed().split(u' ');
        return parts.size() == 2 ? std::optional<qint64>(parts[0].toLongLong() * parts[1].toLongLong()) : std::nullopt;
    };
    const QString chainImage = f.folderOf(*windows, chain->id()) + QStringLiteral("/disk.qcow2");
    // The layer file sits in the bundle's "Layers" folder, named after the snapshot's id.
    const QString layerFile = VMBundle(linux->vmPath()).filePath(QStringLiteral("Layers/%1.img").arg(upperID(layered->id())));
    QVERIFY(QFile::exists(layerFile));

    QCOMPARE(f.service->snapshotAllocatedBytes(*clone, *linux), std::nullopt);
    QCOMPARE(f.service->snapshotAllocatedBytes(*chain, *windows), statBytes(chainImage));
    QVERIFY(*f.service->snapshotAllocatedBytes(*chain, *windows) > 0);
    // A layered snapshot is measured by its layer file, not by its own folder.
    QCOMPARE(f.service->snapshotAllocatedBytes(*layered, *linux), statBytes(layerFile));

    // A manifest that cannot be parsed makes the size unknown.
    writeBytes(f.folderOf(*linux, layered->id()) + QStringLiteral("/layers.json"), "{\"layers\": []");
    QCOMPARE(f.service->snapshotAllocatedBytes(*layered, *linux), std::nullopt);
    // A manifest that parses but lists no layers also gives no size.
    writeBytes(f.folderOf(*linux, layered->id()) + QStringLiteral("/layers.json"),
               "{\"formatVersion\": 1, \"layers\": [], \"virtualSizeBytes\": 1048576}");
    QCOMPARE(f.service->snapshotAllocatedBytes(*layered, *linux), std::nullopt);
    QFile::remove(chainImage);
    QCOMPARE(f.service->snapshotAllocatedBytes(*chain, *windows), std::nullopt);
    // With both the image and the record gone, the size stays unknown.
    f.context().remove(chain);
    QCOMPARE(f.service->snapshotAllocatedBytes(*chain, *windows), std::nullopt);
}

// A clone snapshot copies the data of the disk, not its holes.
void TestVMSnapshotService::cloneKeepsTheDiskSparse()
{
    SnapshotServiceFixture f;
    const VMBundle bundle = f.rawBundle(QStringLiteral("Sparse"));
    const QString disk = bundle.filePath(VMBundle::rawDiskFileName);
    // 512 << 20 is 536,870,912 bytes, or 512 MiB.
    constexpr qint64 diskSize = qint64(512) << 20;
    const QByteArray data(64 * 1024, 'd');
    {
        QFile file(disk);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // `resize` extends the file without writing its data, leaving a hole.
        QVERIFY(file.resize(diskSize));
        // 64 KiB of data goes in at 100 MiB, so the rest of the disk stays unwritten.
        QVERIFY(file.seek(qint64(100) << 20));
        QCOMPARE(file.write(data), qint64(data.size()));
    }
    auto vm = f.addVM(bundle, VMOSType::linux);

    const auto snapshot = take(f, vm, QStringLiteral("sparse"));

    const QString copy = f.folderOf(*vm, snapshot->id()) + QStringLiteral("/disk.img");
    // The copy keeps the full logical size.
    QCOMPARE(QFileInfo(copy).size(), diskSize);
    struct stat status = {};
    QCOMPARE(::stat(QFile::encodeName(copy).constData(), &status), 0);
    // 512-byte units: the 64 KiB written and a little file-system slack, far below 512 MiB.
    QVERIFY2(qint64(status.st_blocks) * 512 < (qint64(4) << 20), qPrintable(QString::number(status.st_blocks)));
    QFile file(copy);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.seek(qint64(100) << 20));
    // The written data must sit at the same offset in the copy.
    QCOMPARE(file.read(data.size()), data);
}

void TestVMSnapshotService::restoreClone()
{
    SnapshotServiceFixture f;
    const VMBundle bundle = f.rawBundle(QStringLiteral("Clone"));
    auto vm = f.addVM(bundle, VMOSType::linux);
    const QString disk = bundle.filePath(VMBundle::rawDiskFileName);
    // Sequence: mark A and take A, then mark B with new EFI variables and take B, then mark C and
    // add a suspended state whose hash does not match.
    markDisk(disk, 'A');
    const auto a = take(f, vm, QStringLiteral("A"));
    markDisk(disk, 'B');
    writeBytes(bundle.filePath(VMBundle::efiVariablesFileName), "efi at B");
    const auto b = take(f, vm, QStringLiteral("B"));
    markDisk(disk, 'C');
    writeSavedState(bundle, QString(64, u'0'));
    // Left by an earlier attempt that died; it must not get in the way.
    const QString leftover = bundle.filePath(QStringLiteral(".disk.img.0D6F3F1E-8B7C-4F4E-9A11-5B2F6C3D7E80.restoring"));
    // A stray ".restoring" file whose name carries a UUID, which a restore must neither trip over
    // nor delete.
    writeBytes(leftover, "old attempt");
    const QStringList bFiles = snapshotEntriesOf(f.folderOf(*vm, b->id()));
    const QByteArray bMeta = fileBytes(f.folderOf(*vm, b->id()) + QStringLiteral("/meta.json"));
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);

    restore(f, a, vm);
    QCOMPARE(diskMark(disk), 'A');
    // The EFI file returns to its content from before B was taken.
    QCOMPARE(fileBytes(bundle.filePath(VMBundle::efiVariablesFileName)), QByteArray("efi Clone"));
    // The bundle's saved state is discarded, because A holds no memory.
    QVERIFY(!QFile::exists(bundle.filePath(VMBundle::savedStateFileName)));
    QVERIFY(!QFile::exists(bundle.filePath(VMBundle::savedStateHashFileName)));
    QVERIFY(!QFile::exists(bundle.filePath(VMBundle::savedStateMediaFileName)));
    // The live disk keeps its 1 MiB size after the copy back.
    QCOMPARE(QFileInfo(disk).size(), qint64(1 << 20));
    // Restoring A must leave the files and `meta.json` of the newer snapshot B exactly as they
    // were.
    QCOMPARE(snapshotEntriesOf(f.folderOf(*vm, b->id())), bFiles);
    QCOMPARE(fileBytes(f.folderOf(*vm, b->id()) + QStringLiteral("/meta.json")), bMeta);
    QCOMPARE(f.service->listSnapshots(*vm, f.context()).size(), 2);
    // A restore emits no snapshot change signal.
    QCOMPARE(changes.size(), 0);
    // The only ".restoring" entry left is the leftover, so the restore cleans up its own temporary
    // file.
    QStringList restoring = snapshotEntriesOf(bundle.directoryPath()).filter(QStringLiteral(".restoring"));
    QCOMPARE(restoring, QStringList{QFileInfo(leftover).fileName()});

    // The newer snapshot is still whole.
    restore(f, b, vm);
    QCOMPARE(diskMark(disk), 'B');
    QCOMPARE(fileBytes(bundle.filePath(VMBundle::efiVariablesFileName)), QByteArray("efi at B"));
    QVERIFY(!f.gate.isBusy(vm->id()));
}

void TestVMSnapshotService::restoreCloneOverLayeredBundle()
{
    SnapshotServiceFixture f;
    const VMBundle bundle = f.rawBundle(QStringLiteral("Moved on"));
    auto vm = f.addVM(bundle, VMOSType::linux);
    markDisk(bundle.filePath(VMBundle::rawDiskFileName), 'R');
    const auto clone = take(f, vm, QStringLiteral("raw"));
    // Switches to a service with the layer tool, so the next snapshot converts the bundle to
    // layers.
    f.makeService(nullptr, {true, true});
    const auto layered = take(f, vm, QStringLiteral("layered"));
    QVERIFY(bundle.isLayered());
    const QString layeredLayer = QStringLiteral("Layers/%1.img").arg(upperID(layered->id()));

    // Restoring the older clone snapshot turns the bundle back into a raw disk and removes the
    // layer manifest and the layered disk.
    restore(f, clone, vm);
    QCOMPARE(diskMark(bundle.filePath(VMBundle::rawDiskFileName)), 'R');
    QVERIFY(!QFile::exists(bundle.filePath(VMBundle::layerManifestFileName)));
    QVERIFY(!QFile::exists(bundle.filePath(VMBundle::layeredDiskFileName)));
    QVERIFY(!bundle.isLayered());
    // The layered snapshot still owns its layer.
    QVERIFY(QFile::exists(bundle.filePath(layeredLayer)));
}

void TestVMSnapshotService::restoreMemory_data()
{
    QTest::addColumn<bool>("configChanged");
    QTest::newRow("same configuration: memory comes back") << false;
    QTest::newRow("changed configuration: memory dropped") << true;
}

void TestVMSnapshotService::restoreMemory()
{
    QFETCH(bool, configChanged);
    SnapshotServiceFixture f;
    const VMBundle bundle = f.rawBundle(QStringLiteral("Suspended"));
    auto vm = f.addVM(bundle, VMOSType::linux);
    // The matching hash lets the next `take` adopt the saved state as the snapshot's memory.
    const QString hash = VMSnapshot::configHash(bundle.readConfig());
    writeSavedState(bundle, hash);
    const auto snapshot = take(f, vm, QStringLiteral("with memory"));
    QVERIFY(snapshot->includesRAMState());
    // The bundle's own state is discarded, so any memory present after the restore must come from
    // the snapshot.
    bundle.discardSavedState();
    if (configChanged) {
        HalvaneVMConfig config = bundle.readConfig();
        // Changing the CPU count changes the configuration hash, so the restore must drop the
        // memory instead of restoring it.
        config.cpuCount = 4;
        config.write(bundle.filePath(VMBundle::configFileName));
    }
    LogCapture log;

    restore(f, snapshot, vm);

    // The service logs whether the RAM came back, under the category "VMSnapshotService".
    const QString line = QStringLiteral("Restored snapshot 'with memory' onto VM Suspended (RAM: %1)")
                             .arg(configChanged ? QStringLiteral("false") : QStringLiteral("true"));
    QVERIFY2(log.contains(line, QStringLiteral("VMSnapshotService")),
             qPrintable(log.messages(QStringLiteral("VMSnapshotService")).join(u'\n')));
    if (configChanged) {
        QVERIFY(!QFile::exists(bundle.filePath(VMBundle::savedStateFileName)));
        QVERIFY(!QFile::exists(bundle.filePath(VMBundle::savedStateHashFileName)));
    } else {
        QCOMPARE(fileBytes(bundle.filePath(VMBundle::savedStateFileName)), QByteArray("memory image"));
        // The hash file is written back without the trailing newline that `writeSavedState` added.
        QCOMPARE(fileBytes(bundle.filePath(VMBundle::savedStateHashFileName)), hash.toUtf8());
        QCOMPARE(fileBytes(bundle.filePath(VMBundle::savedStateDevicesFileName)), QByteArray("devices=abc"));
        // The media file never went into the snapshot, so the restore does not bring it back.
        QVERIFY(!QFile::exists(bundle.filePath(VMBundle::savedStateMediaFileName)));
    }
}

void TestVMSnapshotService::restoreKeepsMissingFirmware()
{
    SnapshotServiceFixture f;
    const VMBundle bundle = f.rawBundle(QStringLiteral("Firmware"));
    auto vm = f.addVM(bundle, VMOSType::linux);
    const auto snapshot = take(f, vm, QStringLiteral("A"));
    // With its EFI file removed, the snapshot has no EFI variables to restore.
    QFile::remove(f.folderOf(*vm, snapshot->id()) + QStringLiteral("/efi_vars.fd"));
    writeBytes(bundle.filePath(VMBundle::efiVariablesFileName), "live efi");
    writeBytes(bundle.filePath(VMBundle::macAuxiliaryStorageFileName), "live nvram");

    restore(f, snapshot, vm);
    // A firmware file the snapshot lacks keeps its live content rather than being deleted.
    QCOMPARE(fileBytes(bundle.filePath(VMBundle::efiVariablesFileName)), QByteArray("live efi"));
    // The other firmware file still returns to the snapshot's copy.
    QCOMPARE(fileBytes(bundle.filePath(VMBundle::macAuxiliaryStorageFileName)), QByteArray("nvram Firmware"));
}

void TestVMSnapshotService::restoreStatus_data()
{
    QTest::addColumn<VMStatus>("status");
    QTest::addColumn<bool>("allowed");
    // Only the stopped and error states allow a restore.
    QTest::newRow("stopped") << VMStatus::stopped << true;
    QTest::newRow("error") << VMStatus::error << true;
    QTest::newRow("paused") << VMStatus::paused << false;
    QTest::newRow("running") << VMStatus::running << false;
    QTest::newRow("starting") << VMStatus::starting << false;
}

void TestVMSnapshotService::restoreStatus()
{
    QFETCH(VMStatus, status);
    QFETCH(bool, allowed);
    SnapshotServiceFixture f;
    const VMBundle bundle = f.rawBundle(QStringLiteral("Status"));
    auto vm = f.addVM(bundle, VMOSType::linux);
    markDisk(bundle.filePath(VMBundle::rawDiskFileName), 'S');
    const auto snapshot = take(f, vm, QStringLiteral("S"));
    markDisk(bundle.filePath(VMBundle::rawDiskFileName), 'T');
    // The status is set after the snapshot is taken, so only the restore is judged against it.
    vm->setStatus(status);

    const auto error = halvaneErrorOf([&] { restore(f, snapshot, vm); });
    if (allowed) {
        QCOMPARE(error, std::nullopt);
        QCOMPARE(diskMark(bundle.filePath(VMBundle::rawDiskFileName)), 'S');
    } else {
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::vmSnapshotRestoreFailed);
        QCOMPARE(error->text(), QStringLiteral("Shut down the VM before restoring a snapshot."));
        // A refused restore leaves the live disk's mark 'T' in place.
        QCOMPARE(diskMark(bundle.filePath(VMBundle::rawDiskFileName)), 'T');
    }
    QVERIFY(!f.gate.isBusy(vm->id()));
}

void TestVMSnapshotService::restoreDiskSize()
{
    SnapshotServiceFixture f;
    const VMBundle bundle = f.rawBundle(QStringLiteral("Sized"));
    auto vm = f.addVM(bundle, VMOSType::linux);
    const auto snapshot = take(f, vm, QStringLiteral("1 MiB"));

    // The configuration says less than the snapshot's disk: both follow the disk.
    HalvaneVMConfig config = bundle.readConfig();
    // At 512 KiB, the configuration understates the snapshot's 1 MiB (1,048,576-byte) disk.
    config.diskSizeBytes = 512 * 1024;
    config.write(bundle.filePath(VMBundle::configFileName));
    vm->setDiskSizeBytes(512 * 1024);
    // The restore raises both the configuration and the record to the disk's real size.
    restore(f, snapshot, vm);
    QCOMPARE(bundle.readConfig().diskSizeBytes, quint64(1 << 20));
    QCOMPARE(vm->diskSizeBytes(), qint64(1 << 20));

    // Equal sizes: neither the configuration file nor the record is written.
    const QByteArray compact = fileBytes(bundle.filePath(VMBundle::configFileName)).simplified();
    writeBytes(bundle.filePath(VMBundle::configFileName), compact);
    // Spies on the record so the test can prove it is not touched when the sizes already agree.
    QSignalSpy recordChanges(vm.get(), &VMRecord::changed);
    restore(f, snapshot, vm);
    QCOMPARE(fileBytes(bundle.filePath(VMBundle::configFileName)), compact);
    QCOMPARE(recordChanges.size(), 0);
}

void TestVMSnapshotService::restoreRefusals_data()
{
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<QString>("expected");
    // When owner and target differ, the text matches the ownership refusal used for edits.
    QTest::newRow("another VM's snapshot") << "another VM" << "This snapshot does not belong to the selected VM.";
    QTest::newRow("disk missing") << "disk missing" << "The snapshot's disk image is missing.";
    QTest::newRow("layers missing") << "layers missing" << "The snapshot's disk image is missing.";
    QTest::newRow("layers not carried over")
        << "layers not carried over"
        << "This snapshot's disk could not be carried over when Halvane converted the VM's disk from the format of an "
           "earlier version (the log says why), so it cannot be restored. You can delete it.";
    // The row label and the case name differ; the setup matches on "no layer tool".
    QTest::newRow("layered without layer tool")
        << "no layer tool" << "This VM uses layered snapshots, which need QEMU's disk image tool (qemu-img, in the qemu-utils package) on this computer.";
    QTest::newRow("chain without disk tool") << "no chain tool" << "The disk image tool is missing from this build.";
}

void TestVMSnapshotService::restoreRefusals()
{
    QFETCH(QString, caseName);
    QFETCH(QString, expected);
    // Only the chain-tool row needs a Windows bundle.
    const bool windows = caseName == QStringLiteral("no chain tool");
    // Every row whose case name contains "layer" starts with the layer tool, so its snapshot is
    // layered.
    const bool layered = caseName.contains(QStringLiteral("layer"));
    SnapshotServiceFixture f(nullptr, {true, layered});
    const VMBundle bundle = windows ? f.windowsBundle(QStringLiteral("R")) : f.rawBundle(QStringLiteral("R"));
    auto vm = f.addVM(bundle, windows ? VMOSType::windows : VMOSType::linux);
    auto other = f.addVM(f.rawBundle(QStringLiteral("Other")), VMOSType::linux);
    // For "another VM" the snapshot belongs to the other VM, yet the restore below targets `vm`.
    const auto owner = caseName == QStringLiteral("another VM") ? other : vm;
    auto snapshot = take(f, owner, QStringLiteral("R"));
    // A freshly taken snapshot reports no disk problem.
    QVERIFY(!f.service->snapshotDiskProblem(*snapshot, *owner));
    if (caseName == QStringLiteral("disk missing"))
        QFile::remove(f.folderOf(*vm, snapshot->id()) + QStringLiteral("/disk.img"));
    if (caseName == QStringLiteral("layers missing"))
        QFile::remove(f.folderOf(*vm, snapshot->id()) + QStringLiteral("/layers.json"));
    if (caseName == QStringLiteral("layers not carried over")) {
        // What a conversion leaves of a snapshot whose layers it could not convert.
        QVERIFY(QFile::rename(f.folderOf(*vm, snapshot->id()) + QStringLiteral("/layers.json"),
                              f.folderOf(*vm, snapshot->id()) + QStringLiteral("/layers.json.unconverted")));
    }
    // A snapshot whose disk is gone is listed as damaged, with the reason a restore would give.
    const std::optional<SnapshotDiskProblem> problem = f.service->snapshotDiskProblem(*snapshot, *owner);
    // Only the missing-file rows and the not-carried-over row report a problem up front. Missing
    // tools are discovered only when a restore is attempted.
    QCOMPARE(problem.has_value(), caseName.contains(QStringLiteral("missing")) || caseName.contains(QStringLiteral("carried")));
    if (problem) {
        QCOMPARE(problem->reason, expected);
        QCOMPARE(problem->kind == SnapshotDiskProblem::Kind::notCarriedOver, caseName.contains(QStringLiteral("carried")));
    }
    // The tool is taken away only after the problem check, so the service's earlier view had it.
    if (caseName == QStringLiteral("no layer tool"))
        f.makeService(nullptr, {true, false});
    if (caseName == QStringLiteral("no chain tool"))
        f.makeService(nullptr, {false, false});
    // A saved state whose hash does not match is written, so a refused restore can be shown to
    // leave every bundle entry as it was.
    writeSavedState(bundle, QString(64, u'0'));
    const QStringList before = snapshotEntriesOf(bundle.directoryPath());

    const auto error = halvaneErrorOf([&] { restore(f, snapshot, vm); });
    QVERIFY(error);
    QCOMPARE(error->kind(), HalvaneError::Kind::vmSnapshotRestoreFailed);
    QCOMPARE(error->text(), expected);
    // A refusal must not add, remove or rename anything in the bundle, not even the saved state.
    QCOMPARE(snapshotEntriesOf(bundle.directoryPath()), before);
    QVERIFY(!f.gate.isBusy(vm->id()));
}

void TestVMSnapshotService::restoreChain()
{
    SnapshotServiceFixture f;
    const VMBundle bundle = f.windowsBundle(QStringLiteral("Chain"));
    auto vm = f.addVM(bundle, VMOSType::windows);
    const auto a = take(f, vm, QStringLiteral("A"));
    // The variables change after A, so the restore must bring back A's copy.
    writeBytes(bundle.filePath(VMBundle::windowsVariablesFileName), "vars later");
    (void)take(f, vm, QStringLiteral("B"));
    // The record starts at 1 MiB, which the restore then replaces with the disk's real size.
    vm->setDiskSizeBytes(1 << 20);

    // Restoring A rebases the live disk onto A's image, skipping B.
    restore(f, a, vm);
    QCOMPARE(qcow2BackingOf(bundle.filePath(VMBundle::qcow2DiskFileName)),
             QStringLiteral("Snapshots/%1/disk.qcow2").arg(upperID(a->id())));
    QVERIFY(qcow2Checks(bundle.filePath(VMBundle::qcow2DiskFileName)));
    // The Windows variables return to their content from when A was taken.
    QCOMPARE(fileBytes(bundle.filePath(VMBundle::windowsVariablesFileName)), QByteArray("vars Chain"));
    // qemu-img's virtual size of the restored disk: 64 MiB.
    QCOMPARE(vm->diskSizeBytes(), qint64(64) << 20);
}

HALVANE_TEST_MAIN(TestVMSnapshotService)
#include "tst_vmsnapshotservice.moc"
