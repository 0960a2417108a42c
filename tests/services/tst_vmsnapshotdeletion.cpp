// Deleting and pruning snapshots through the snapshot service, on real qcow2 chains (qemu-img,
// with content compared by `qemu-img compare` against flattened copies taken before each
// delete), the layer tool over our disk-image layer and the SQLite library store.
#include "core/errors/Error.h"
#include "core/logging/Logger.h"
#include "support/DiskTools.h"
#include "support/ErrorCapture.h"
#include "support/SnapshotServiceFixture.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace halvane;
using namespace halvane::test;

namespace {

// Upper bound for each runTask call in this file; real qemu-img merges and compares run inside it.
constexpr std::chrono::seconds DeletionTimeout(180);

// What a failing call threw, told apart the way the callers branch on it.
struct DeletionOutcome
{
    // Set only when the body returned normally.
    bool succeeded = false;
    // Set when the call threw a HalvaneError, kept whole so its kind and text can be compared.
    std::optional<HalvaneError> halvaneError;
    bool otherError = false; // a file-system or store error, not wrapped
    // The description ErrorInfo builds from the std::exception; the tests look in it for the path
    // of the folder involved.
    QString otherText;
};

DeletionOutcome deletionOutcomeOf(const std::function<void()> &body)
{
    // Exactly one of the three outcomes is set: the catch clauses are tried in order, so a
    // HalvaneError is recorded as such before the std::exception fallback is reached. An exception
    // of any other type leaves this function.
    DeletionOutcome outcome;
    try {
        body();
        outcome.succeeded = true;
    } catch (const HalvaneError &error) {
        outcome.halvaneError = error;
    } catch (const std::exception &error) {
        outcome.otherError = true;
        outcome.otherText = ErrorInfo::from(error).description;
    }
    return outcome;
}

// chattr +i / -i: even root cannot remove an immutable file, which makes a removal fail for
// real.
bool deletionSetImmutable(const QString &path, bool on)
{
    // Read-only is enough to get and set inode flags through ioctl; a false return lets the caller
    // skip the test.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    // Read-modify-write, so that only the immutable bit changes and the file's other flags stay as
    // they were.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Clears the immutable flag again when the test leaves, so the temporary folder can go.
class DeletionImmutableFile
{
public:
    // Non-copyable, so only one owner clears the flag on destruction.
    DeletionImmutableFile() = default;
    DeletionImmutableFile(const DeletionImmutableFile &) = delete;
    DeletionImmutableFile &operator=(const DeletionImmutableFile &) = delete;
    ~DeletionImmutableFile()
    {
        // Does nothing when set was never called.
        if (!m_path.isEmpty())
            deletionSetImmutable(m_path, false);
    }
    bool set(const QString &path)
    {
        // The path is recorded before the attempt, so the destructor tries to clear the flag even
        // if setting it failed.
        m_path = path;
        return deletionSetImmutable(path, true);
    }

private:
    QString m_path;
};

// Every entry below a folder, relative to it, for "nothing changed" checks.
QStringList deletionTree(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(root).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

std::shared_ptr<VMSnapshot> deletionTake(SnapshotServiceFixture &f, const std::shared_ptr<VMRecord> &vm,
                                         const QString &name, VMSnapshotKind kind = VMSnapshotKind::manual)
{
    // Creation times one minute apart, so the age order is certain.
    f.clock.advance(std::chrono::minutes(1));
    Task<std::shared_ptr<VMSnapshot>> task = f.service->takeSnapshot(vm, name, false, kind, &f.context());
    return runTask(task, DeletionTimeout);
}

void deletionRestore(SnapshotServiceFixture &f, const std::shared_ptr<VMSnapshot> &snapshot,
                     const std::shared_ptr<VMRecord> &vm)
{
    Task<void> task = f.service->restoreSnapshot(snapshot, vm, &f.context());
    runTask(task, DeletionTimeout);
}

void deletionDelete(SnapshotServiceFixture &f, const std::shared_ptr<VMSnapshot> &snapshot,
                    const std::shared_ptr<VMRecord> &vm)
{
    Task<void> task = f.service->deleteSnapshot(snapshot, vm, &f.context());
    runTask(task, DeletionTimeout);
}

int deletionPrune(SnapshotServiceFixture &f, const std::shared_ptr<VMRecord> &vm, int keeping)
{
    // Returns the count that pruneAutomaticSnapshots reports; prune() compares it with the number
    // of snapshots it expects to go.
    Task<int> task = f.service->pruneAutomaticSnapshots(vm, keeping, &f.context());
    return runTask(task, DeletionTimeout);
}

// A Windows chain built by a small script: "take:X" writes a new pattern into the live disk
// and takes snapshot X, "restore:X" restores it, "write" writes a new pattern into the live
// disk. Each pattern overlaps the one before, so every layer holds data the next one hides in
// part.
struct DeletionChain
{
    // The VM the script runs on; its bundle is in the next field.
    std::shared_ptr<VMRecord> vm;
    VMBundle bundle;
    // Snapshot records keyed by their script name, such as "A" or "root".
    QHash<QString, std::shared_ptr<VMSnapshot>> snapshots;
    // Counts the patterns written so far; each write uses the next count as its byte and offset.
    int writes = 0;

    QString liveDisk() const { return bundle.filePath(VMBundle::qcow2DiskFileName); }
    // "live" maps to the bundle's qcow2 disk; any other name maps to that snapshot's disk in its
    // folder, named by the upper-case id.
    QString imageOf(const QString &node) const
    {
        if (node == QLatin1String("live"))
            return liveDisk();
        return bundle.filePath(QStringLiteral("Snapshots/%1/disk.qcow2").arg(test::upperID(snapshots.value(node)->id())));
    }
    // "{A}" becomes A's identifier.
    QString expand(QString text) const
    {
        // Replaces every "{name}" with that snapshot's upper-case id: "Snapshots/{A}/disk.qcow2"
        // becomes the path of A's disk.
        for (auto it = snapshots.cbegin(); it != snapshots.cend(); ++it)
            text.replace(u'{' + it.key() + u'}', test::upperID(it.value()->id()));
        return text;
    }
    QString nameOf(const std::optional<QUuid> &id) const
    {
        // No id, as with a record that has no parent, gives the empty string; an id no script name
        // knows gives "?", so a stray record shows up in the compared lists.
        if (!id)
            return {};
        for (auto it = snapshots.cbegin(); it != snapshots.cend(); ++it) {
            if (it.value()->id() == *id)
                return it.key();
        }
        return QStringLiteral("?");
    }

    void writePattern()
    {
        ++writes;
        // Pattern n fills 196608 bytes (three 64 KiB blocks) with byte 0x10 + n, starting at n ×
        // 65536: the first write covers 65536 to 262143 and the second covers 131072 to 327679, so
        // each write hides two thirds of the one before.
        const QString complaint = qcow2::write(liveDisk(), 0x10 + writes, quint64(writes) * 65536, 196608);
        QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
    }
};

void runDeletionScript(SnapshotServiceFixture &f, DeletionChain &chain, const QString &script,
                       VMSnapshotKind kind = VMSnapshotKind::manual)
{
    // Steps are separated by spaces; section(':', 1) gives the text after the colon ("take:A"
    // gives "A"; "write" gives an empty name it never uses).
    for (const QString &step : script.split(u' ', Qt::SkipEmptyParts)) {
        const QString name = step.section(u':', 1);
        // "take:" uses the kind the caller passed; "auto:" is always automatic, so one script can
        // mix manual and automatic snapshots.
        if (step.startsWith(QLatin1String("take:"))) {
            chain.writePattern();
            chain.snapshots.insert(name, deletionTake(f, chain.vm, name, kind));
        } else if (step.startsWith(QLatin1String("auto:"))) {
            chain.writePattern();
            chain.snapshots.insert(name, deletionTake(f, chain.vm, name, VMSnapshotKind::automatic));
        } else if (step.startsWith(QLatin1String("restore:"))) {
            deletionRestore(f, chain.snapshots.value(name), chain.vm);
        } else if (step == QLatin1String("write")) {
            chain.writePattern();
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
        }
    }
}

DeletionChain makeDeletionChain(SnapshotServiceFixture &f, const QString &script)
{
    DeletionChain chain;
    // Chain storage only arises on a Windows VM in these tests, so every script runs on a Windows
    // bundle and OS type.
    chain.bundle = f.windowsBundle(QStringLiteral("Windows"));
    chain.vm = f.addVM(chain.bundle, VMOSType::windows);
    runDeletionScript(f, chain, script);
    return chain;
}

// Automatic clone snapshots of a Linux VM, each one minute newer than the one before.
QList<std::shared_ptr<VMSnapshot>> takeDeletionClones(SnapshotServiceFixture &f, const std::shared_ptr<VMRecord> &vm,
                                                      const QStringList &names, VMSnapshotKind kind)
{
    // Each snapshot goes through deletionTake, so each one is a minute newer than the one before.
    QList<std::shared_ptr<VMSnapshot>> taken;
    for (const QString &name : names)
        taken << deletionTake(f, vm, name, kind);
    return taken;
}

QStringList deletedNamesLogged(const LogCapture &log)
{
    QStringList names;
    for (const QString &line : log.messages(VMSnapshotService::LogCategory)) {
        if (line.startsWith(QLatin1String("Deleted snapshot '")))
            names << line.mid(18).chopped(1);
    }
    return names;
}

} // namespace

class TestVMSnapshotDeletion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void outcomes_data();
    void outcomes();
    void chainContentSurvives_data();
    void chainContentSurvives();
    void layeredWhileRunningKeepsLiveLayers();
    void failedSaveAfterTheFilesAreGone();

    void prune_data();
    void prune();
    void pruneGoesOnAfterAFailure_data();
    void pruneGoesOnAfterAFailure();
};

void TestVMSnapshotDeletion::outcomes_data()
{
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<VMStatus>("status");
    // Expected: "" for success, "file error" for an unwrapped error, else the HalvaneError
    // kind's number and its text ("%1": the VM's path; a trailing "…": a prefix).
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");

    // Sentinels for the kind column; outcomes() branches on -1 and -2 before comparing real kinds.
    const int success = -1;
    const int fileError = -2;
    const int deleteFailed = int(HalvaneError::Kind::vmSnapshotDeleteFailed);
    const QString shutDown = QStringLiteral("Shut down the VM before deleting this snapshot. Later snapshots are built "
                                            "on top of it and have to be merged first.");
    // The message this service gives for chain work it can't do, both for a chain record on a
    // Linux VM and when the service has no tool.
    const QString noTool = QStringLiteral("The disk image tool is missing from this build.");

    QTest::newRow("clone folder removed by hand: only the record goes")
        << "clone folder gone" << VMStatus::stopped << success << "";
    QTest::newRow("chain folder removed by hand while running: only the record goes")
        << "chain folder gone" << VMStatus::running << success << "";
    QTest::newRow("bundle gone: the path in the message")
        << "bundle gone" << VMStatus::stopped << deleteFailed
        << "Halvane can't read this VM's files at %1. If they are on an external disk, connect it. Otherwise "
           "choose the folder again in Settings > Storage.";
    QTest::newRow("clone while running") << "clone" << VMStatus::running << success << "";
    QTest::newRow("chain with a later snapshot, running") << "chain parent" << VMStatus::running << deleteFailed
                                                         << shutDown;
    QTest::newRow("chain with a later snapshot, paused") << "chain parent" << VMStatus::paused << deleteFailed
                                                        << shutDown;
    QTest::newRow("chain with a later snapshot, starting") << "chain parent" << VMStatus::starting << deleteFailed
                                                          << shutDown;
    QTest::newRow("chain branch nothing is built on, running") << "chain branch" << VMStatus::running << success
                                                               << "";
    QTest::newRow("chain branch nothing is built on, paused") << "chain branch" << VMStatus::paused << success << "";
    QTest::newRow("chain record of a Linux VM") << "chain record on linux" << VMStatus::stopped << deleteFailed
                                                << noTool;
    QTest::newRow("chain snapshot without the disk tool") << "chain without tool" << VMStatus::stopped
                                                          << deleteFailed << noTool;
    QTest::newRow("another VM's snapshot") << "another VM" << VMStatus::stopped << deleteFailed
                                           << "This snapshot does not belong to the selected VM.";
    // The chain bundle is named "Windows", and a vmBusy error's text is the VM name the gate was
    // given.
    QTest::newRow("busy VM") << "busy" << VMStatus::stopped << int(HalvaneError::Kind::vmBusy) << "Windows";
    QTest::newRow("qemu-img fails on a damaged layer: the tool's reason")
        << "damaged layer" << VMStatus::stopped << deleteFailed << "The disk image tool failed: qemu-img…";
    QTest::newRow("clone folder cannot be removed: the file error as it is")
        << "clone stuck" << VMStatus::stopped << fileError << "";
    QTest::newRow("chain folder cannot be removed: the file error as it is")
        << "chain stuck" << VMStatus::stopped << fileError << "";
    QTest::newRow("layered folder cannot be removed: the file error as it is")
        << "layered stuck" << VMStatus::stopped << fileError << "";
}

void TestVMSnapshotDeletion::outcomes()
{
    QFETCH(QString, caseName);
    QFETCH(VMStatus, status);
    QFETCH(int, kind);
    QFETCH(QString, text);

    // The busy and damaged-layer rows also need a real chain, so they build one.
    const bool chainCase = caseName.startsWith(QLatin1String("chain")) || caseName == QLatin1String("busy")
                           || caseName == QLatin1String("damaged layer");
    // Only the layered row turns the layer tool on, through the second fixture option.
    const bool layered = caseName.startsWith(QLatin1String("layered"));
    SnapshotServiceFixture f(nullptr, {true, layered});
    std::shared_ptr<VMRecord> vm;
    std::shared_ptr<VMSnapshot> target;
    DeletionImmutableFile stuck;

    if (caseName == QLatin1String("chain record on linux")) {
        // A chain record where no chain can be: a Linux VM with a folder that has a layer.
        vm = f.addVM(f.rawBundle(QStringLiteral("Windows")), VMOSType::linux);
        // A chain record made by hand on a Linux VM, saved to the store, with a real qcow2 in its
        // folder so there is something the call could wrongly touch.
        target = std::make_shared<VMSnapshot>(QUuid::createUuid(), vm->id(), QStringLiteral("odd"), false,
                                              VMOSType::linux, QString(64, u'a'), 0, std::nullopt, f.clock.now(),
                                              VMSnapshotKind::manual, VMSnapshotStorage::chain, std::nullopt, false);
        f.context().insert(target);
        f.context().save();
        QDir().mkpath(f.folderOf(*vm, target->id()));
        QVERIFY(qcow2::create(f.folderOf(*vm, target->id()) + QStringLiteral("/disk.qcow2"), 1 << 20).isEmpty());
    } else if (chainCase) {
        // In "chain branch" the live disk goes back to A, so nothing is built on B. In the other
        // rows A carries B, which blocks deleting A while the VM runs.
        DeletionChain chain = makeDeletionChain(f, caseName == QLatin1String("chain branch")
                                                       ? QStringLiteral("take:A take:B restore:A")
                                                       : QStringLiteral("take:A take:B"));
        vm = chain.vm;
        // "chain stuck" deletes B after the restore below moves the live disk back to A, so
        // nothing refuses the deletion and the failing removal is the only error.
        target = chain.snapshots.value(caseName == QLatin1String("chain branch") || caseName == QLatin1String("chain stuck")
                                           ? QStringLiteral("B")
                                           : QStringLiteral("A"));
        if (caseName == QLatin1String("chain stuck"))
            deletionRestore(f, chain.snapshots.value(QStringLiteral("A")), vm);
    } else if (layered) {
        vm = f.addVM(f.rawBundle(QStringLiteral("Windows")), VMOSType::linux);
        target = deletionTake(f, vm, QStringLiteral("layered"));
        QCOMPARE(target->storage(), VMSnapshotStorage::layered);
    } else {
        vm = f.addVM(f.rawBundle(QStringLiteral("Windows")), VMOSType::linux);
        auto owner = vm;
        // The snapshot belongs to a second VM but is deleted with the first one named as its VM.
        if (caseName == QLatin1String("another VM"))
            owner = f.addVM(f.rawBundle(QStringLiteral("Other")), VMOSType::linux);
        target = deletionTake(f, owner, QStringLiteral("clone"));
        QCOMPARE(target->storage(), VMSnapshotStorage::clone);
    }
    // The folder is worked out for the VM passed to the call, even in the "another VM" row.
    const QString folder = f.folderOf(*vm, target->id());
    const QString bundlePath = vm->vmPath();

    if (caseName.endsWith(QLatin1String("folder gone")))
        QVERIFY(QDir(folder).removeRecursively());
    // Renaming the bundle folder makes its old path unreadable; the expected message contains that
    // old path.
    if (caseName == QLatin1String("bundle gone"))
        QVERIFY(QDir().rename(bundlePath, bundlePath + QStringLiteral(" (unplugged)")));
    // Rebuilds the service with both options off after the chain exists.
    if (caseName == QLatin1String("chain without tool"))
        f.makeService(nullptr, {false, false});
    if (caseName == QLatin1String("busy"))
        f.gate.begin(vm->id(), vm->name());
    if (caseName == QLatin1String("damaged layer"))
        writeBytes(folder + QStringLiteral("/disk.qcow2"), QByteArray(4096, 'x'));
    if (caseName.endsWith(QLatin1String("stuck"))) {
        // An immutable file inside the folder makes the folder's removal fail even for root.
        const QString pinned = folder + QStringLiteral("/meta.json");
        if (!stuck.set(pinned))
            QSKIP("this file system has no immutable attribute");
    }
    vm->setStatus(status);
    // Recorded after every setup step and the status change, so they reflect what the delete call
    // alone changes.
    const QStringList filesBefore = deletionTree(bundlePath);
    const QByteArray liveBefore = fileBytes(VMBundle(bundlePath).filePath(VMBundle::qcow2DiskFileName));
    const int storedBefore = f.storedSnapshotCount(target->vmID());
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);
    LogCapture log;

    const DeletionOutcome outcome = deletionOutcomeOf([&] { deletionDelete(f, target, vm); });

    // Success means the record is detached, gone from the context and the store, its folder is
    // gone, and exactly one change signal carries this VM's id.
    if (kind == -1) {
        QVERIFY2(outcome.succeeded, outcome.halvaneError ? qPrintable(outcome.halvaneError->description())
                                                          : qPrintable(outcome.otherText));
        QVERIFY(target->isDetachedFromStore());
        QCOMPARE(f.context().snapshot(target->id()), nullptr);
        QCOMPARE(f.storedSnapshotCount(vm->id()), storedBefore - 1);
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes.at(0).at(0).value<QUuid>(), vm->id());
        // Removed by hand: nothing to log, since nothing was deleted here.
        QCOMPARE(deletedNamesLogged(log),
                 caseName.endsWith(QLatin1String("gone")) ? QStringList() : QStringList{target->name()});
        if (caseName == QLatin1String("chain branch")) {
            // The live disk was never built on the branch and is left as it was.
            QCOMPARE(fileBytes(VMBundle(bundlePath).filePath(VMBundle::qcow2DiskFileName)), liveBefore);
            QVERIFY(qcow2::isConsistent(VMBundle(bundlePath).filePath(VMBundle::qcow2DiskFileName)));
        }
    } else {
        QVERIFY(!outcome.succeeded);
        // An unwrapped file error has to name the folder through its last two path parts, such as
        // "Snapshots/<ID>".
        if (kind == -2) {
            QVERIFY2(outcome.otherError, outcome.halvaneError ? qPrintable(outcome.halvaneError->description()) : "");
            QVERIFY2(outcome.otherText.contains(folder.section(u'/', -2)), qPrintable(outcome.otherText));
        } else {
            QVERIFY2(outcome.halvaneError, qPrintable(outcome.otherText));
            QCOMPARE(int(outcome.halvaneError->kind()), kind);
            // A trailing ellipsis turns the expected text into a prefix; "%1" is filled with the
            // bundle path.
            if (text.endsWith(u'…'))
                QVERIFY2(outcome.halvaneError->text().startsWith(text.chopped(1)),
                         qPrintable(outcome.halvaneError->text()));
            else
                QCOMPARE(outcome.halvaneError->text(), text.contains(QLatin1String("%1")) ? text.arg(bundlePath) : text);
        }
        // On any failure the record is still attached, in the context and in the store, and no
        // change signal or deletion log line appears.
        QVERIFY(!target->isDetachedFromStore());
        QCOMPARE(f.context().snapshot(target->id()), target);
        QCOMPARE(f.storedSnapshotCount(target->vmID()), storedBefore);
        QCOMPARE(changes.size(), 0);
        QVERIFY(deletedNamesLogged(log).isEmpty());
        // Refusals change nothing; a removal that fails part way may have removed some files.
        if (kind != -2)
            QCOMPARE(deletionTree(bundlePath), filesBefore);
    }
    // The gate is busy afterwards only in the row where the test took it, and it is released in
    // every row before the fixture goes away.
    QCOMPARE(f.gate.isBusy(vm->id()), caseName == QLatin1String("busy"));
    f.gate.release(vm->id());
}

void TestVMSnapshotDeletion::chainContentSurvives_data()
{
    // The script that builds the chain, the snapshot to delete and the VM status during the
    // delete.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("deleted");
    QTest::addColumn<VMStatus>("status");
    // node=backing path qemu-img reads from the image afterwards ("" for none).
    QTest::addColumn<QStringList>("backings");
    // snapshot=parent of its record afterwards ("" for none).
    QTest::addColumn<QStringList>("parents");

    // In "live=Snapshots/{A}/disk.qcow2" the live disk is backed by A's disk; in "A=" A has no
    // backing file.
    QTest::newRow("newest snapshot: merged into the live disk")
        << "take:A take:B write" << "B" << VMStatus::stopped
        << QStringList{"live=Snapshots/{A}/disk.qcow2", "A="} << QStringList{"A="};
    QTest::newRow("only snapshot: the live disk becomes standalone")
        << "take:A write" << "A" << VMStatus::stopped << QStringList{"live="} << QStringList{};
    // After B goes, C is backed by "../{A}/disk.qcow2", a path relative to C's own folder, and C's
    // record names A as its parent.
    QTest::newRow("middle snapshot: the child keeps its id, its parent moves")
        << "take:A take:B take:C write" << "B" << VMStatus::stopped
        << QStringList{"live=Snapshots/{C}/disk.qcow2", "C=../{A}/disk.qcow2", "A="} << QStringList{"A=", "C=A"};
    QTest::newRow("root with one later snapshot, VM in the error state")
        << "take:A take:B write" << "A" << VMStatus::error
        << QStringList{"live=Snapshots/{B}/disk.qcow2", "B="} << QStringList{"B="};
    QTest::newRow("restored then branched: both children rebased onto the grandparent")
        << "take:A take:B take:C restore:B write" << "B" << VMStatus::stopped
        << QStringList{"live=Snapshots/{A}/disk.qcow2", "C=../{A}/disk.qcow2", "A="} << QStringList{"A=", "C=A"};
    // Deleting the root that both the live disk and B stand on leaves both of them standalone.
    QTest::newRow("restored then branched at the root: both children standalone")
        << "take:A take:B restore:A write" << "A" << VMStatus::stopped << QStringList{"live=", "B="}
        << QStringList{"B="};
}

void TestVMSnapshotDeletion::chainContentSurvives()
{
    QFETCH(QString, script);
    QFETCH(QString, deleted);
    QFETCH(VMStatus, status);
    QFETCH(QStringList, backings);
    QFETCH(QStringList, parents);

    SnapshotServiceFixture f;
    DeletionChain chain = makeDeletionChain(f, script);
    const std::shared_ptr<VMSnapshot> target = chain.snapshots.value(deleted);
    chain.vm->setStatus(status);

    // What every other image shows the guest, flattened by qemu-img before the delete.
    QStringList survivors{QStringLiteral("live")};
    for (auto it = chain.snapshots.cbegin(); it != chain.snapshots.cend(); ++it) {
        if (it.key() != deleted)
            survivors << it.key();
    }
    QHash<QString, QString> flattened;
    for (const QString &node : std::as_const(survivors)) {
        const QString copy = f.dir.filePath(QStringLiteral("flat-") + node + QStringLiteral(".qcow2"));
        // Each survivor is flattened into a standalone copy before the delete, so the comparison
        // afterwards checks what the guest sees, whatever the new backing layout.
        const QString complaint = qcow2::flattenedCopy(chain.imageOf(node), copy);
        QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
        flattened.insert(node, copy);
    }
    // Creation times before the delete; a record rebuilt instead of kept would show a different
    // time.
    QHash<QString, QDateTime> createdBefore;
    for (const QString &node : std::as_const(survivors)) {
        if (node != QLatin1String("live"))
            createdBefore.insert(node, chain.snapshots.value(node)->createdAt());
    }
    const QString deletedFolder = f.folderOf(*chain.vm, target->id());
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);

    deletionDelete(f, target, chain.vm);

    QVERIFY(!QFileInfo::exists(deletedFolder));
    QCOMPARE(f.context().snapshot(target->id()), nullptr);
    QCOMPARE(changes.size(), 1);
    for (const QString &node : std::as_const(survivors)) {
        // Each survivor must match its flattened copy and pass qemu-img's consistency check.
        QVERIFY2(qcow2::sameContent(chain.imageOf(node), flattened.value(node)), qPrintable(node));
        QVERIFY2(qcow2::isConsistent(chain.imageOf(node)), qPrintable(node));
    }
    for (const QString &entry : std::as_const(backings)) {
        const QString node = entry.section(u'=', 0, 0);
        const QString expected = chain.expand(entry.section(u'=', 1));
        // value_or turns "no backing file" into the empty string that the data rows use.
        QCOMPARE(qcow2::backingPath(chain.imageOf(node)).value_or(QString()), expected);
    }
    // Each surviving record keeps its identity; the parents follow the chain.
    QStringList actualParents;
    // Each record becomes "name=parent", and the list is sorted so the comparison does not depend
    // on the context's order.
    for (const std::shared_ptr<VMSnapshot> &record : f.context().snapshots(chain.vm->id())) {
        const QString name = chain.nameOf(record->id());
        actualParents << name + u'=' + chain.nameOf(record->parentSnapshotID());
        QCOMPARE(record->createdAt(), createdBefore.value(name));
    }
    actualParents.sort();
    QCOMPARE(actualParents, parents);
    // Saved: the store holds the same.
    QCOMPARE(f.storedSnapshotCount(chain.vm->id()), int(parents.size()));
    QVERIFY(!f.context().hasChanges());
    QVERIFY(!f.gate.isBusy(chain.vm->id()));
}

void TestVMSnapshotDeletion::layeredWhileRunningKeepsLiveLayers()
{
    SnapshotServiceFixture f(nullptr, {true, true});
    const VMBundle bundle = f.rawBundle(QStringLiteral("Layered"));
    auto vm = f.addVM(bundle, VMOSType::linux);
    const auto first = deletionTake(f, vm, QStringLiteral("first"));
    const auto second = deletionTake(f, vm, QStringLiteral("second"));
    // Back on the first: the second snapshot alone uses its own layer now.
    deletionRestore(f, first, vm);
    // The first snapshot's layer has the .img extension and the second's .asif, each named by its
    // upper-case id.
    const QString firstLayer = QStringLiteral("%1.img").arg(test::upperID(first->id()));
    const QString secondLayer = QStringLiteral("%1.asif").arg(test::upperID(second->id()));
    const QString layers = bundle.filePath(QStringLiteral("Layers"));
    QStringList bothLayers{firstLayer, secondLayer};
    bothLayers.sort();
    // Both layers exist before any delete.
    QCOMPARE(QDir(layers).entryList(QDir::Files, QDir::Name), bothLayers);
    const QByteArray liveManifest = fileBytes(bundle.filePath(VMBundle::layerManifestFileName));
    vm->setStatus(VMStatus::running);

    // The second snapshot's layer has no other user, so it is removed even though the VM is
    // running.
    deletionDelete(f, second, vm);
    QCOMPARE(QDir(layers).entryList(QDir::Files, QDir::Name), QStringList{firstLayer});
    // The live disk's own layer is listed by the live manifest: it stays while the guest runs.
    deletionDelete(f, first, vm);
    QCOMPARE(QDir(layers).entryList(QDir::Files, QDir::Name), QStringList{firstLayer});
    QCOMPARE(fileBytes(bundle.filePath(VMBundle::layerManifestFileName)), liveManifest);
    QVERIFY(QFileInfo::exists(bundle.filePath(VMBundle::layeredDiskFileName)));
    QCOMPARE(deletionTree(bundle.filePath(VMBundle::snapshotsDirectoryName)), QStringList());
    QCOMPARE(f.storedSnapshotCount(vm->id()), 0);
}

void TestVMSnapshotDeletion::failedSaveAfterTheFilesAreGone()
{
    SnapshotServiceFixture f;
    auto vm = f.addVM(f.rawBundle(QStringLiteral("Full disk")), VMOSType::linux);
    const auto snapshot = deletionTake(f, vm, QStringLiteral("doomed"));
    const QString folder = f.folderOf(*vm, snapshot->id());
    // Makes the store's deletion of snapshot records fail; the message below shows the failure
    // arrives as "database or disk is full".
    f.failSnapshotDeletes(true);
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);

    const DeletionOutcome outcome = deletionOutcomeOf([&] { deletionDelete(f, snapshot, vm); });

    // The files are removed before the save, so the folder is gone even though the call failed
    // with the unwrapped store error.
    QVERIFY(outcome.otherError);
    QVERIFY2(outcome.otherText.contains(QLatin1String("database or disk is full")), qPrintable(outcome.otherText));
    QVERIFY(!QFileInfo::exists(folder));
    // The deletion waits in the context; the store still has the record.
    QCOMPARE(f.context().snapshot(snapshot->id()), nullptr);
    QVERIFY(f.context().hasChanges());
    QCOMPARE(f.storedSnapshotCount(vm->id()), 1);
    QCOMPARE(changes.size(), 0);
    QVERIFY(!f.gate.isBusy(vm->id()));

    // Once deletes work again, a plain save flushes the pending deletion, which shows the context
    // kept it.
    f.failSnapshotDeletes(false);
    f.context().save();
    QCOMPARE(f.storedSnapshotCount(vm->id()), 0);
}

void TestVMSnapshotDeletion::prune_data()
{
    QTest::addColumn<int>("automatic");
    QTest::addColumn<int>("keeping");
    QTest::addColumn<int>("result");
    // Names of the deleted snapshots in the order they went ("auto 1" is the oldest).
    QTest::addColumn<QStringList>("deleted");

    // Deleted names are listed newest first: keeping 0 of 3 deletes auto 3, then auto 2, then auto
    // 1.
    QTest::newRow("keep 0: every automatic one, newest first")
        << 3 << 0 << 3 << QStringList{"auto 3", "auto 2", "auto 1"};
    QTest::newRow("5 automatic, keep 3: the two oldest, the newer first")
        << 5 << 3 << 2 << QStringList{"auto 2", "auto 1"};
    QTest::newRow("keep as many as there are") << 3 << 3 << 0 << QStringList{};
    QTest::newRow("keep more than there are") << 2 << 50 << 0 << QStringList{};
    // A negative count to keep deletes nothing.
    QTest::newRow("negative keep: nothing") << 2 << -1 << 0 << QStringList{};
}

void TestVMSnapshotDeletion::prune()
{
    QFETCH(int, automatic);
    QFETCH(int, keeping);
    QFETCH(int, result);
    QFETCH(QStringList, deleted);

    SnapshotServiceFixture f;
    auto vm = f.addVM(f.rawBundle(QStringLiteral("Agent")), VMOSType::linux);
    // Manual ones older and newer than the automatic ones, and one whose kind is absent.
    (void)deletionTake(f, vm, QStringLiteral("manual old"));
    QStringList names;
    for (int i = 1; i <= automatic; ++i)
        names << QStringLiteral("auto %1").arg(i);
    (void)takeDeletionClones(f, vm, names, VMSnapshotKind::automatic);
    (void)deletionTake(f, vm, QStringLiteral("manual new"));
    auto odd = deletionTake(f, vm, QStringLiteral("kind unknown"));
    // A kind this code does not know; the snapshot is never pruned and is expected among those
    // left.
    odd->setKindRaw(QStringLiteral("scheduled"));
    f.context().save();
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);
    LogCapture log;

    QCOMPARE(deletionPrune(f, vm, keeping), result);

    QCOMPARE(deletedNamesLogged(log), deleted);
    // One change signal for each snapshot deleted.
    QCOMPARE(changes.size(), result);
    QStringList left;
    for (const auto &snapshot : f.service->listSnapshots(*vm, f.context()))
        left << snapshot->name();
    // listSnapshots gives newest first: with 5 automatic and 3 kept, what is left is kind unknown,
    // manual new, auto 5, auto 4, auto 3, manual old.
    QStringList expectedLeft{QStringLiteral("kind unknown"), QStringLiteral("manual new")};
    for (int i = automatic; i >= 1; --i) {
        if (!deleted.contains(QStringLiteral("auto %1").arg(i)))
            expectedLeft << QStringLiteral("auto %1").arg(i);
    }
    expectedLeft << QStringLiteral("manual old");
    QCOMPARE(left, expectedLeft);
    QCOMPARE(f.storedSnapshotCount(vm->id()), int(expectedLeft.size()));
    QVERIFY(!f.gate.isBusy(vm->id()));
}

void TestVMSnapshotDeletion::pruneGoesOnAfterAFailure_data()
{
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<QString>("reason");
    QTest::newRow("busy VM") << "busy"
                             << "\"Agent\" is busy saving or restoring its state. Try again when it finishes.";
    // An empty reason makes the test check that the failure names Y's folder instead of comparing
    // text.
    QTest::newRow("folder cannot be removed") << "stuck" << "";
    QTest::newRow("chain snapshot with a later layer while running")
        << "chain"
        << "Failed to delete snapshot: Shut down the VM before deleting this snapshot. Later snapshots are built on "
           "top of it and have to be merged first.";
}

void TestVMSnapshotDeletion::pruneGoesOnAfterAFailure()
{
    QFETCH(QString, caseName);
    QFETCH(QString, reason);

    SnapshotServiceFixture f;
    std::shared_ptr<VMRecord> vm;
    QHash<QString, std::shared_ptr<VMSnapshot>> byName;
    if (caseName == QLatin1String("chain")) {
        // Of the automatic X, Y and Z only Y carries a later (manual) snapshot; the live disk
        // is back on the manual root.
        DeletionChain chain;
        chain.bundle = f.windowsBundle(QStringLiteral("Agent"));
        chain.vm = f.addVM(chain.bundle, VMOSType::windows);
        // Root is manual; X, Y and Z are automatic and each is taken on root; only Y gets the
        // manual "later" built on it; the final restore leaves the live disk on root.
        runDeletionScript(f, chain,
                          QStringLiteral("take:root auto:X restore:root auto:Y take:later restore:root auto:Z "
                                         "restore:root"));
        vm = chain.vm;
        byName = chain.snapshots;
        // Running, so deleting Y, which "later" stands on, is refused.
        vm->setStatus(VMStatus::running);
    } else {
        vm = f.addVM(f.rawBundle(QStringLiteral("Agent")), VMOSType::linux);
        const auto taken = takeDeletionClones(f, vm, {QStringLiteral("X"), QStringLiteral("Y"), QStringLiteral("Z")},
                                              VMSnapshotKind::automatic);
        for (const auto &snapshot : taken)
            byName.insert(snapshot->name(), snapshot);
    }
    // Y's folder; the "stuck" row pins a file in it, and failures are matched against its last two
    // path parts.
    const QString middle = f.folderOf(*vm, byName.value(QStringLiteral("Y"))->id());

    DeletionImmutableFile stuck;
    if (caseName == QLatin1String("stuck") && !stuck.set(middle + QStringLiteral("/meta.json")))
        QSKIP("this file system has no immutable attribute");
    // Another operation takes the VM right after the first deletion and lets go once the
    // second has failed.
    QMetaObject::Connection takeOver;
    if (caseName == QLatin1String("busy")) {
        // After a deletion's change signal, takes the gate in another name, but only if it is
        // free.
        takeOver = connect(&f.notifier, &SnapshotNotifications::snapshotsDidChange, this, [&f, vm] {
            if (!f.gate.isBusy(vm->id()))
                f.gate.begin(vm->id(), QStringLiteral("someone else"));
        });
    }
    // A log sink that, on the "Failed to prune" message, disconnects the takeover and releases the
    // gate, so the deletion after it can go ahead and the test ends with the gate free.
    class ReleaseOnFailure final : public LogSink
    {
    public:
        std::function<void()> onFailure;
        void write(const LogEntry &entry) override
        {
            if (entry.message.startsWith(QLatin1String("Failed to prune")) && onFailure)
                onFailure();
        }
    } release;
    release.onFailure = [&f, vm, &takeOver] {
        disconnect(takeOver);
        f.gate.release(vm->id());
    };
    // The sink lives on this function's stack, so it is removed right after the prune, before it
    // goes out of scope.
    Logger::addSink(&release);
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);
    LogCapture log;

    const int result = deletionPrune(f, vm, 0);
    Logger::removeSink(&release);

    // Newest first, the prune deletes Z, fails on Y and still goes on to delete X, so 2 snapshots
    // are deleted and 2 signals sent.
    QCOMPARE(result, 2);
    QCOMPARE(changes.size(), 2);
    QCOMPARE(deletedNamesLogged(log), (QStringList{"Z", "X"}));
    QStringList failures;
    for (const LogEntry &entry : log.entries()) {
        if (entry.category == VMSnapshotService::LogCategory && entry.level == LogLevel::Error)
            failures << entry.message;
    }
    // Exactly one error line, for Y, with the reason after the fixed prefix.
    QCOMPARE(failures.size(), 1);
    const QString prefix = QStringLiteral("Failed to prune automatic snapshot Y: ");
    QVERIFY2(failures.first().startsWith(prefix), qPrintable(failures.first()));
    if (!reason.isEmpty())
        QCOMPARE(failures.first().mid(prefix.size()), reason);
    else
        QVERIFY2(failures.first().contains(middle.section(u'/', -2)), qPrintable(failures.first()));
    // Y is still in the context and the two others are gone.
    QVERIFY(f.context().snapshot(byName.value(QStringLiteral("Y"))->id()));
    QVERIFY(!f.context().snapshot(byName.value(QStringLiteral("X"))->id()));
    QVERIFY(!f.context().snapshot(byName.value(QStringLiteral("Z"))->id()));
    QVERIFY(!f.gate.isBusy(vm->id()));
    if (caseName == QLatin1String("chain")) {
        // The manual snapshots and the chain under the live disk are untouched.
        QVERIFY(f.context().snapshot(byName.value(QStringLiteral("root"))->id()));
        QVERIFY(f.context().snapshot(byName.value(QStringLiteral("later"))->id()));
        QVERIFY(qcow2::isConsistent(VMBundle(vm->vmPath()).filePath(VMBundle::qcow2DiskFileName)));
    }
}

HALVANE_TEST_MAIN(TestVMSnapshotDeletion)
#include "tst_vmsnapshotdeletion.moc"
