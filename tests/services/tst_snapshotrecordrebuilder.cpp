/*
 * Tests that SnapshotRecordRebuilder turns the snapshot folders in a VM bundle into stored
 * VMSnapshot records. It reads each folder's meta.json, skips folders that do not describe a
 * snapshot, takes over records whose VM is gone, and gives new identities to folders whose records
 * still belong to another VM. For those folders it renames the folders, rewrites meta.json and
 * repoints any qcow2 backing chain. A fixture builds a temporary store and bundle, and each test
 * lays out folders and records, calls rebuild, and then checks the returned count, the stored
 * records, the files on disk and the logs. One test drives the real qemu-img, so it needs that
 * tool to be installed.
 */
#include "core/files/FileIO.h"
#include "core/json/JsonWriter.h"
#include "core/logging/Logger.h"
#include "engine/VMBundle.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/snapshots/SnapshotChainStore.h"
#include "services/snapshots/SnapshotRecordRebuilder.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace halvane;

namespace {

// A fixed timestamp lets tests compare the rebuilt createdAt exactly against the value written
// into meta.json.
const QDateTime RebuilderCreated(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC);

// Snapshot folder names and the IDs inside meta.json use the uppercase UUID form without braces,
// so every expected path and ID is built with this helper.
QString upper(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString imageToolSnapshotRecordRebuilder()
{
    // Uses the located qemu-img, or the DebianImageTool path when locate finds none.
    return QEMUImageTool::locate().value_or(QEMUImageTool::DebianImageTool);
}

// The backing file name qemu-img itself reads from the image's header.
QString backingOf(const QString &image)
{
    // The -U flag lets qemu-img read the header without taking the image lock. The exit status is
    // not checked, so a timeout or unreadable output gives a null document and therefore an empty
    // string.
    QProcess process;
    process.start(imageToolSnapshotRecordRebuilder(), {QStringLiteral("info"), QStringLiteral("--output=json"), QStringLiteral("-U"), image});
    process.waitForFinished(30000);
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object().value(QStringLiteral("backing-filename")).toString();
}

// Returns an empty object if meta.json is missing or does not parse, because readAll then yields
// nothing and fromJson gives a null document.
QJsonObject metaOf(const QString &folder)
{
    QFile file(folder + QStringLiteral("/meta.json"));
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

void writeMeta(const QString &folder, const SnapshotMetadata &meta)
{
    // The snapshot folder is created before meta.json is written into it, because tests call this
    // for folders that do not exist yet.
    QDir().mkpath(folder);
    files::writeAtomically(folder + QStringLiteral("/meta.json"), writeJson(meta.toJson()));
}

// Storage and parent default to unset, which is how metadata written without those keys looks. The
// config hash is 64 'a' characters, and the logical size is 1 << 20 = 1048576 bytes.
SnapshotMetadata metadata(const QUuid &id, const QString &name, std::optional<QString> storage = std::nullopt,
                          std::optional<QUuid> parent = std::nullopt)
{
    SnapshotMetadata meta;
    meta.id = id;
    meta.name = name;
    meta.createdAt = RebuilderCreated;
    meta.guestOSType = VMOSType::linux;
    meta.configHash = QString(64, u'a');
    meta.logicalDiskSizeBytes = 1 << 20;
    meta.storage = std::move(storage);
    meta.parentSnapshotID = parent;
    return meta;
}

// Holds one store and one bundle under a single temporary directory. root must be declared before
// container and bundle, because their initializers call root.path() and members are built in
// declaration order.
class SnapshotRecordRebuilderFixture
{
public:
    SnapshotRecordRebuilderFixture()
        : container(ModelContainer::open(root.path() + QStringLiteral("/Halvane.store"))),
          bundle(root.path() + QStringLiteral("/VMs/Copy"))
    {
        // The bundle sits at VMs/Copy, and its Snapshots directory starts out existing and empty.
        QDir().mkpath(bundle.filePath(VMBundle::snapshotsDirectoryName));
    }

    ModelContext &context() { return container->mainContext(); }
    // Gives Snapshots/<UPPER-UUID>, the folder name the rebuilder matches against a snapshot ID.
    QString folder(const QUuid &id) const { return bundle.filePath(QStringLiteral("Snapshots/") + upper(id)); }

    // A raw-disk snapshot folder of a macOS or Linux VM.
    QUuid addRawSnapshot(const QString &name, const std::function<void(SnapshotMetadata &)> &edit = {})
    {
        // The edit runs after the defaults and before the write, so a test can, for example,
        // change meta.id so it no longer matches the folder name.
        const QUuid id = QUuid::createUuid();
        SnapshotMetadata meta = metadata(id, name);
        if (edit)
            edit(meta);
        writeMeta(folder(id), meta);
        // The empty disk.img is only there to mark the folder as having a disk; its contents are
        // never read here.
        QFile disk(folder(id) + QStringLiteral("/disk.img"));
        disk.open(QIODevice::WriteOnly);
        return id;
    }

    std::shared_ptr<VMRecord> addVM(const QString &name)
    {
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = name;
        // Each VM gets its own path under the temp root, and it is saved at once so the store
        // already knows it when rebuild runs.
        fields.vmPath = root.path() + u'/' + name;
        fields.createdAt = RebuilderCreated;
        fields.updatedAt = RebuilderCreated;
        auto vm = std::make_shared<VMRecord>(fields);
        context().insert(vm);
        context().save();
        return vm;
    }

    std::shared_ptr<VMSnapshot> addRecord(const QUuid &id, const QUuid &vmID)
    {
        // Every record is named "record", which differs from each meta.json name, so a test can
        // tell whether an existing record was kept or rebuilt from the folder.
        auto snapshot = std::make_shared<VMSnapshot>(id, vmID, QStringLiteral("record"), false, VMOSType::linux,
                                                     QString(64, u'a'), 1024, std::nullopt, RebuilderCreated,
                                                     VMSnapshotKind::manual, VMSnapshotStorage::clone, std::nullopt,
                                                     false);
        context().insert(snapshot);
        context().save();
        return snapshot;
    }

    // With no chain store, rebuild has no disk image tool, which is the case
    // copiedChainWaitsForTheTool relies on.
    int rebuild(const QUuid &vmID, VMOSType os = VMOSType::linux, const SnapshotChainStore *chain = nullptr)
    {
        return SnapshotRecordRebuilder::rebuild(vmID, os, bundle, context(), chain);
    }

    QTemporaryDir root;
    std::unique_ptr<ModelContainer> container;
    VMBundle bundle;
};

} // namespace

class TestSnapshotRecordRebuilder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nothingToDo();
    void registersFoldersFromTheirMetadata();
    void skipsFoldersThatDoNotDescribeASnapshot();
    void adoptsRecordsOfAVMThatIsGone();
    void copiesOfClonesGetNewIdentities();
    void copiedChainIsRepointedWithTheRealTool();
    void copiedChainWaitsForTheTool();
    void saveFailureCountsNothing();
};

void TestSnapshotRecordRebuilder::nothingToDo()
{
    SnapshotRecordRebuilderFixture fixture;
    // With the Snapshots directory gone, rebuild must return 0 rather than fail.
    QVERIFY(QDir(fixture.bundle.filePath(QStringLiteral("Snapshots"))).removeRecursively());
    QCOMPARE(fixture.rebuild(QUuid::createUuid()), 0);
    QDir().mkpath(fixture.bundle.filePath(QStringLiteral("Snapshots/notes")));
    // A braced UUID folder name and a non-UUID name like "notes" are both ignored, leaving the
    // store empty.
    QDir().mkpath(fixture.bundle.filePath(QStringLiteral("Snapshots/{") + upper(QUuid::createUuid()) + u'}'));
    QCOMPARE(fixture.rebuild(QUuid::createUuid()), 0);
    QVERIFY(fixture.context().snapshots().isEmpty());
}

void TestSnapshotRecordRebuilder::registersFoldersFromTheirMetadata()
{
    SnapshotRecordRebuilderFixture fixture;
    const auto vm = fixture.addVM(QStringLiteral("Copy"));
    // Written by an older version: no kind, storage, parent or running flag.
    const QUuid plain = fixture.addRawSnapshot(QStringLiteral("plain"));
    const QByteArray plainMeta = files::read(fixture.folder(plain) + QStringLiteral("/meta.json"));
    // Sets every optional field so the test can check that each one is carried into the record.
    const QUuid automatic = fixture.addRawSnapshot(QStringLiteral("auto"), [&](SnapshotMetadata &meta) {
        meta.kind = QStringLiteral("automatic");
        meta.storage = QStringLiteral("layered");
        meta.parentSnapshotID = plain;
        meta.takenWhileRunning = true;
        meta.includesRAMState = true; // but no state file
        meta.note = QStringLiteral("before update");
    });
    const QByteArray automaticMeta = files::read(fixture.folder(automatic) + QStringLiteral("/meta.json"));
    const QUuid withState = fixture.addRawSnapshot(QStringLiteral("state"), [](SnapshotMetadata &meta) {
        meta.includesRAMState = true;
        // An unrecognised kind is expected to be stored as unset.
        meta.kind = QStringLiteral("sideways"); // unknown: manual
    });
    // The state file is what makes includesRAMState true in the record; the flag in meta.json
    // alone is not enough.
    QFile state(fixture.folder(withState) + QStringLiteral("/state.vzvmsave"));
    QVERIFY(state.open(QIODevice::WriteOnly));
    // Already registered for this VM, with a name that differs from its meta.json.
    const QUuid known = fixture.addRawSnapshot(QStringLiteral("on disk"));
    fixture.addRecord(known, vm->id());

    LogCapture logs;
    // The count is 3, not 4, because the folder for known already has a record for this VM.
    QCOMPARE(fixture.rebuild(vm->id()), 3);
    QVERIFY(logs.contains(QStringLiteral("Re-registered 3 snapshot(s) found on disk for VM %1").arg(upper(vm->id()))));

    const auto p = fixture.context().snapshot(plain)->fields();
    QCOMPARE(p.vmID, vm->id());
    QCOMPARE(p.name, QStringLiteral("plain"));
    QCOMPARE(p.createdAt, RebuilderCreated);
    QCOMPARE(p.guestOSTypeRaw, QStringLiteral("linux"));
    // Keys missing from older metadata stay unset in the record instead of being filled with
    // defaults.
    QCOMPARE(p.kindRaw, std::nullopt);
    QCOMPARE(p.storageRaw, std::nullopt);
    QCOMPARE(p.parentSnapshotID, std::nullopt);
    QCOMPARE(p.takenWhileRunningRaw, std::nullopt);
    QCOMPARE(p.includesRAMState, false);

    const auto a = fixture.context().snapshot(automatic)->fields();
    QCOMPARE(a.kindRaw, std::optional(QStringLiteral("automatic")));
    QCOMPARE(a.storageRaw, std::optional(QStringLiteral("layered")));
    QCOMPARE(a.parentSnapshotID, std::optional(plain));
    QCOMPARE(a.takenWhileRunningRaw, std::optional(true));
    // This is false even though meta.json said true, because the automatic folder has no
    // state.vzvmsave.
    QCOMPARE(a.includesRAMState, false);
    QCOMPARE(a.note, std::optional(QStringLiteral("before update")));

    const auto s = fixture.context().snapshot(withState)->fields();
    QCOMPARE(s.includesRAMState, true);
    QCOMPARE(s.kindRaw, std::nullopt);
    // The existing record keeps its own name, so it was neither replaced nor renamed from
    // meta.json.
    QCOMPARE(fixture.context().snapshot(known)->name(), QStringLiteral("record"));
    // Nothing about the plain folder needed rewriting, and a dropped memory flag alone is no
    // reason to rewrite either.
    QCOMPARE(files::read(fixture.folder(plain) + QStringLiteral("/meta.json")), plainMeta);
    QCOMPARE(files::read(fixture.folder(automatic) + QStringLiteral("/meta.json")), automaticMeta);
    // Saved: a fresh store sees them.
    const auto reopened = ModelContainer::open(fixture.root.path() + QStringLiteral("/Halvane.store"));
    // 4 records: the three registered plus known. The store is reopened from the same file to show
    // they were saved.
    QCOMPARE(reopened->mainContext().snapshots(vm->id()).size(), 4);

    // A second run finds nothing new, so repeating the rebuild registers nothing twice.
    QCOMPARE(fixture.rebuild(vm->id()), 0);
}

void TestSnapshotRecordRebuilder::skipsFoldersThatDoNotDescribeASnapshot()
{
    SnapshotRecordRebuilderFixture fixture;
    const QUuid vmID = QUuid::createUuid();
    // With disk.img removed, this folder has neither a disk nor layers.json.
    const QUuid noDisk = fixture.addRawSnapshot(QStringLiteral("no disk"));
    QVERIFY(QFile::remove(fixture.folder(noDisk) + QStringLiteral("/disk.img")));
    const QUuid otherID = fixture.addRawSnapshot(QStringLiteral("other id"),
                                                 [](SnapshotMetadata &meta) { meta.id = QUuid::createUuid(); });
    const QUuid broken = fixture.addRawSnapshot(QStringLiteral("broken"));
    // Truncated JSON, so meta.json does not parse.
    files::writeAtomically(fixture.folder(broken) + QStringLiteral("/meta.json"), "{\"id\":");
    // A Windows snapshot's disk is disk.qcow2: disk.img does not count for it.
    QCOMPARE(fixture.rebuild(vmID, VMOSType::windows), 0);
    // A layered snapshot has its layers.json instead of a disk.
    files::writeAtomically(fixture.folder(noDisk) + QStringLiteral("/layers.json"), "{}");
    // Under Linux only noDisk now counts, through its layers.json. broken still fails to parse,
    // and otherID's metadata does not match its folder.
    QCOMPARE(fixture.rebuild(vmID), 1);
    QVERIFY(fixture.context().snapshot(noDisk));
    // The folder whose meta.json names another ID gets no record under the folder's ID.
    QVERIFY(!fixture.context().snapshot(otherID));
}

void TestSnapshotRecordRebuilder::adoptsRecordsOfAVMThatIsGone()
{
    SnapshotRecordRebuilderFixture fixture;
    const auto vm = fixture.addVM(QStringLiteral("Copy"));
    const QUuid id = fixture.addRawSnapshot(QStringLiteral("survivor"));
    // Points the record at a random VM ID that has no VMRecord, which stands for a deleted VM.
    const auto record = fixture.addRecord(id, QUuid::createUuid()); // its VM was deleted
    QCOMPARE(fixture.rebuild(vm->id()), 1);
    // The same record object is reassigned to this VM, keeping its ID, and its folder stays where
    // it is.
    QCOMPARE(record->vmID(), vm->id());
    QCOMPARE(fixture.context().snapshots().size(), 1);
    QVERIFY(QFileInfo::exists(fixture.folder(id)));
}

void TestSnapshotRecordRebuilder::copiesOfClonesGetNewIdentities()
{
    SnapshotRecordRebuilderFixture fixture;
    // Both records belong to Source, which still exists, so the Copy VM's folders must be
    // re-identified instead of adopted.
    const auto source = fixture.addVM(QStringLiteral("Source"));
    const auto copy = fixture.addVM(QStringLiteral("Copy"));
    const QUuid parent = fixture.addRawSnapshot(QStringLiteral("parent"));
    const QUuid child = fixture.addRawSnapshot(QStringLiteral("child"),
                                               [&](SnapshotMetadata &meta) { meta.parentSnapshotID = parent; });
    const auto sourceParent = fixture.addRecord(parent, source->id());
    const auto sourceChild = fixture.addRecord(child, source->id());
    const auto inodeOf = [](const QString &path) {
        struct stat info {};
        // Returns -1 when stat fails, so a missing file never matches a real inode.
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_ino) : qint64(-1);
    };
    const qint64 childMetaInode = inodeOf(fixture.folder(child) + QStringLiteral("/meta.json"));

    QCOMPARE(fixture.rebuild(copy->id()), 2);
    const auto records = fixture.context().snapshots(copy->id());
    QCOMPARE(records.size(), 2);
    std::shared_ptr<VMSnapshot> newParent, newChild;
    for (const auto &record : records)
        (record->name() == QLatin1String("parent") ? newParent : newChild) = record;
    QVERIFY(newParent && newChild);
    QVERIFY(newParent->id() != parent && newChild->id() != child);
    // The child's parent link is remapped to the parent's new ID, not left on the old one.
    QCOMPARE(newChild->parentSnapshotID(), std::optional(newParent->id()));
    // The old folders no longer exist, so each one was moved under its new ID rather than copied.
    QVERIFY(!QFileInfo::exists(fixture.folder(parent)) && !QFileInfo::exists(fixture.folder(child)));
    QCOMPARE(metaOf(fixture.folder(newParent->id())).value(QStringLiteral("id")).toString(), upper(newParent->id()));
    QCOMPARE(metaOf(fixture.folder(newChild->id())).value(QStringLiteral("parentSnapshotID")).toString(),
             upper(newParent->id()));
    // Rewritten as a new file put in place whole, not written over the old one; nothing of
    // the write is left beside it.
    const QString newChildMeta = fixture.folder(newChild->id()) + QStringLiteral("/meta.json");
    QVERIFY(inodeOf(newChildMeta) != childMetaInode);
    // Only disk.img and meta.json remain; no temporary or backup file is left in the folder.
    QCOMPARE(QDir(fixture.folder(newChild->id())).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("disk.img"), QStringLiteral("meta.json")}));
    // The source VM's records keep their VM and their original IDs.
    QCOMPARE(sourceParent->vmID(), source->id());
    QCOMPARE(sourceChild->vmID(), source->id());
    QCOMPARE(sourceParent->id(), parent);
}

void TestSnapshotRecordRebuilder::copiedChainIsRepointedWithTheRealTool()
{
    SnapshotRecordRebuilderFixture fixture;
    const auto source = fixture.addVM(QStringLiteral("Source"));
    const auto copy = fixture.addVM(QStringLiteral("Copy"));
    QProcess create;
    // Creates a real 64M qcow2 disk at the bundle root so that the two captures produce an actual
    // backing chain.
    create.start(imageToolSnapshotRecordRebuilder(), {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                               QStringLiteral("qcow2"), fixture.bundle.filePath(QStringLiteral("disk.qcow2")),
                               QStringLiteral("64M")});
    QVERIFY(create.waitForFinished(30000) && create.exitCode() == 0);
    const SnapshotChainStore chain(std::make_shared<QEMUImageChainTool>(imageToolSnapshotRecordRebuilder()));
    const QUuid first = QUuid::createUuid();
    const QUuid second = QUuid::createUuid();
    chain.capture(fixture.bundle, first);
    chain.capture(fixture.bundle, second);
    // Chain storage with a Windows guest makes the rebuilder treat these folders as qcow2 chain
    // members.
    SnapshotMetadata firstMeta = metadata(first, QStringLiteral("first"), QStringLiteral("chain"));
    firstMeta.guestOSType = VMOSType::windows;
    SnapshotMetadata secondMeta = metadata(second, QStringLiteral("second"), QStringLiteral("chain"), first);
    secondMeta.guestOSType = VMOSType::windows;
    writeMeta(fixture.folder(first), firstMeta);
    writeMeta(fixture.folder(second), secondMeta);
    fixture.addRecord(first, source->id());
    fixture.addRecord(second, source->id());

    // The chain store is passed in, so the rebuilder has the image tool it needs to repoint the
    // backing files.
    QCOMPARE(fixture.rebuild(copy->id(), VMOSType::windows, &chain), 2);
    std::shared_ptr<VMSnapshot> newFirst, newSecond;
    for (const auto &record : fixture.context().snapshots(copy->id()))
        (record->name() == QLatin1String("first") ? newFirst : newSecond) = record;
    QVERIFY(newFirst && newSecond);
    QCOMPARE(newSecond->parentSnapshotID(), std::optional(newFirst->id()));
    QCOMPARE(newSecond->storageRaw(), std::optional(QStringLiteral("chain")));
    QCOMPARE(newSecond->guestOSTypeRaw(), QStringLiteral("windows"));
    // qemu-img reads the new places from the images themselves.
    QCOMPARE(backingOf(fixture.bundle.filePath(QStringLiteral("disk.qcow2"))),
             QStringLiteral("Snapshots/%1/disk.qcow2").arg(upper(newSecond->id())));
    QCOMPARE(backingOf(fixture.folder(newSecond->id()) + QStringLiteral("/disk.qcow2")),
             QStringLiteral("../%1/disk.qcow2").arg(upper(newFirst->id())));
    QCOMPARE(metaOf(fixture.folder(newSecond->id())).value(QStringLiteral("parentSnapshotID")).toString(),
             upper(newFirst->id()));
    // The source VM keeps its records under the old identities.
    QCOMPARE(fixture.context().snapshot(first)->vmID(), source->id());
    QCOMPARE(fixture.context().snapshot(second)->vmID(), source->id());
    QVERIFY(!QFileInfo::exists(fixture.folder(first)) && !QFileInfo::exists(fixture.folder(second)));
}

// Without a disk image tool, a copied chain snapshot is left as it is instead of being registered
// half-done.
void TestSnapshotRecordRebuilder::copiedChainWaitsForTheTool()
{
    SnapshotRecordRebuilderFixture fixture;
    const auto source = fixture.addVM(QStringLiteral("Source"));
    const QUuid id = QUuid::createUuid();
    writeMeta(fixture.folder(id), metadata(id, QStringLiteral("chain"), QStringLiteral("chain")));
    QFile disk(fixture.folder(id) + QStringLiteral("/disk.qcow2"));
    QVERIFY(disk.open(QIODevice::WriteOnly));
    disk.close();
    fixture.addRecord(id, source->id());

    LogCapture logs;
    // A random VM ID makes the source's record belong to another existing VM, so this folder would
    // need new identities, and those need the tool.
    QCOMPARE(fixture.rebuild(QUuid::createUuid(), VMOSType::windows, nullptr), 0);
    QVERIFY(logs.contains(
        QStringLiteral("Leaving chain snapshot %1 unregistered: the disk image tool is unavailable").arg(upper(id))));
    // The disk and the folder are left in place, and the store still holds only the source's
    // record.
    QVERIFY(QFileInfo::exists(fixture.folder(id) + QStringLiteral("/disk.qcow2")));
    QCOMPARE(fixture.context().snapshots().size(), 1);
}

// A trigger makes every insert into VMSnapshot abort, so the save after the folder work fails.
void TestSnapshotRecordRebuilder::saveFailureCountsNothing()
{
    SnapshotRecordRebuilderFixture fixture;
    const auto source = fixture.addVM(QStringLiteral("Source"));
    const QUuid id = fixture.addRawSnapshot(QStringLiteral("copied"));
    fixture.addRecord(id, source->id());
    {
        // A separately named connection is used, and the block scope ends db's life before
        // removeDatabase, because Qt warns if a QSqlDatabase still uses the connection being
        // removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("rebuild-saboteur"));
        db.setDatabaseName(fixture.container->storePath());
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON VMSnapshot "
                                          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("rebuild-saboteur"));

    LogCapture logs;
    // Returns 0 even though the folder was re-identified, because nothing could be saved.
    QCOMPARE(fixture.rebuild(QUuid::createUuid()), 0);
    // The folder work happened before the save and stays.
    QVERIFY(!QFileInfo::exists(fixture.folder(id)));
    bool logged = false;
    for (const QString &line : logs.messages(SnapshotRecordRebuilder::LogCategory))
        logged |= line.startsWith(QStringLiteral("Could not save rebuilt snapshot records: "));
    QVERIFY(logged);
}

HALVANE_TEST_MAIN(TestSnapshotRecordRebuilder)
#include "tst_snapshotrecordrebuilder.moc"
