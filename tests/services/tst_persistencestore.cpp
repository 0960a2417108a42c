/*
 * Tests how PersistenceStore opens the library store and what it does when that fails, plus two
 * AppSettings helpers. A healthy store opens on disk, and saved records and snapshots must come
 * back field for field after a reopen. A damaged store, or one with an unknown layout, is moved
 * aside under a name built from the open time, and that time is recorded in UserDefaults. A newer
 * layout, a path that cannot be opened, or a locked file runs the session in memory and leaves the
 * file as it was. Each test starts from an empty base folder made by init(), and open() passes the
 * fixed recoveryTime so the set-aside names are predictable.
 */
#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/StoreError.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

using namespace halvane;
using Recovery = PersistenceStore::Recovery;

namespace {

// Fixed clock passed to every open(); the set-aside file name and the recoveredAtKey value are
// both derived from it, so the tests can spell them out exactly.
const QDateTime recoveryTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC);

// Builds a record with most optional fields filled, so comparing fields after a reopen exercises
// as many columns as possible: a name with non-ASCII quotes, a shared folder, disk paths, tags, a
// millisecond launch time, bookmarks, an SSH user and ephemeral info.
std::shared_ptr<VMRecord> sampleRecord()
{
    auto record = std::make_shared<VMRecord>(
        QUuid::createUuid(), QStringLiteral("Dev ‘box’"), VMOSType::linux, QStringLiteral("Ubuntu 24.04"),
        BackendMode::native, QStringLiteral("/vms/Dev"), qint64(64) << 30, 8192, 4, VMStatus::stopped,
        std::nullopt, QList<SharedFolder>{{QUuid::createUuid(), "/home/me/src", "src", true}}, QString(),
        QStringList{}, QStringList{"/a.img", "/b.img"}, DisplayResolution{1920, 1080});
    record->setTags({"work", "linux"});
    record->setIsFavorite(false);
    record->setNotes(QString());
    record->setLastLaunchedAt(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 678), Qt::UTC));
    // The bookmark contains a zero byte, so it only round-trips if the store keeps it as binary
    // data and not as a C string.
    record->setBookmarksByPath(QMap<QString, QByteArray>{{"/home/me/src", QByteArray("\x00\x01\xff", 3)}});
    record->setSshUsername(QStringLiteral("dev"));
    record->setSshPrivateKeyBookmark(QByteArray(300, '\x7f'));
    record->setEphemeral(EphemeralInfo{recoveryTime, recoveryTime.addDays(1), QUuid::createUuid()});
    record->setStartsWithHalvane(true);
    return record;
}

} // namespace

// m_base lives for the whole test object, but init() empties it before each test, so no store,
// set-aside file or defaults entry leaks from one test to the next.
class PersistenceStoreTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_base{Directories::temporary() + "/store-XXXXXX"};
    // Recreated in init() so a recoveredAtKey written by one test cannot satisfy or break the
    // checks of another.
    std::unique_ptr<UserDefaults> m_defaults;

    // The file openModelContainer uses under the base path; tests plant files here to control what
    // open() finds.
    QString storePath() const { return m_base.path() + "/Halvane/Halvane.store"; }

    PersistenceStore::OpenResult open(const QDateTime &now = recoveryTime)
    {
        // Passing the temporary base keeps the store out of the real user folders.
        return PersistenceStore::openModelContainer(*m_defaults, now, m_base.path());
    }

    // Non-SQLite bytes plus both companions, so a recovery has to move all three files.
    void plantGarbageStore()
    {
        QDir().mkpath(m_base.path() + "/Halvane");
        files::writeInPlace(storePath(), QByteArray(4096, 'x'));
        files::writeInPlace(storePath() + "-wal", "wal");
        files::writeInPlace(storePath() + "-shm", "shm");
    }

    // Writes a readable SQLite file whose only content is a HalvaneSchema version row, so the
    // store's layout check, not file damage, decides the outcome.
    void plantLayout(const QString &version)
    {
        QDir().mkpath(m_base.path() + "/Halvane");
        {
            // The inner scope destroys db and query before removeDatabase runs; Qt requires that
            // no handle to a connection is alive when it is removed.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "layout");
            db.setDatabaseName(storePath());
            QVERIFY(db.open());
            QSqlQuery query(db);
            QVERIFY(query.exec("CREATE TABLE HalvaneSchema (version TEXT NOT NULL)"));
            QVERIFY(query.exec("INSERT INTO HalvaneSchema VALUES ('" + version + "')"));
            query.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase("layout");
    }

private Q_SLOTS:
    void init()
    {
        // removeRecursively also deletes the base folder itself, hence the mkpath right after.
        QDir(m_base.path()).removeRecursively();
        QDir().mkpath(m_base.path());
        m_defaults = std::make_unique<UserDefaults>(m_base.path() + "/defaults.json");
    }

    void freshStoreOpensWithoutRecovery()
    {
        auto result = open();
        QVERIFY(!result.recovery);
        QCOMPARE(result.container->storage(), ModelContainer::Storage::onDisk);
        QCOMPARE(result.container->configurationName(), QStringLiteral("Halvane"));
        QVERIFY(!m_defaults->contains(PersistenceStore::recoveredAtKey));
        result.container->mainContext().insert(sampleRecord());
        result.container->mainContext().save();
        // A "-wal" file after the first save shows the store writes in write-ahead log mode.
        QVERIFY(QFileInfo::exists(storePath() + "-wal"));
    }

    void recordsSurviveReopen()
    {
        const auto record = sampleRecord();
        // A record built from default Fields with only the id and timestamps set checks that empty
        // and unset values survive storage as well as filled ones.
        const auto bare = std::make_shared<VMRecord>(VMRecord::Fields{});
        VMRecord::Fields bareFields = bare->fields();
        bareFields.id = QUuid::createUuid();
        bareFields.createdAt = bareFields.updatedAt = recoveryTime;
        const auto minimal = std::make_shared<VMRecord>(bareFields);
        const auto snapshot = std::make_shared<VMSnapshot>(
            QUuid::createUuid(), record->id(), "Before", true, VMOSType::linux, QString(64, u'f'), 42,
            QStringLiteral("note"), recoveryTime, VMSnapshotKind::automatic, VMSnapshotStorage::layered,
            QUuid::createUuid(), true);
        // Likewise for snapshots: only the id, owner and creation time are set.
        VMSnapshot::Fields sparse;
        sparse.id = QUuid::createUuid();
        sparse.vmID = record->id();
        sparse.createdAt = recoveryTime;
        const auto sparseSnapshot = std::make_shared<VMSnapshot>(sparse);
        {
            auto result = open();
            ModelContext &context = result.container->mainContext();
            context.insert(record);
            context.insert(minimal);
            context.insert(snapshot);
            context.insert(sparseSnapshot);
            QVERIFY(context.hasChanges());
            context.save();
            QVERIFY(!context.hasChanges());
            record->setStatus(VMStatus::error); // a later change is saved too
            context.save();
        }
        // Closing the container at the end of the scope detaches the objects it had handed out;
        // the reopened copy is attached again.
        QVERIFY(record->isDetachedFromStore());
        auto result = open();
        ModelContext &context = result.container->mainContext();
        QCOMPARE(context.vmRecords().size(), 2);
        QCOMPARE(context.vmRecord(record->id())->fields(), record->fields());
        QCOMPARE(context.vmRecord(minimal->id())->fields(), minimal->fields());
        QCOMPARE(context.snapshot(snapshot->id())->fields(), snapshot->fields());
        QCOMPARE(context.snapshot(sparseSnapshot->id())->fields(), sparseSnapshot->fields());
        // Both snapshots belong to the sample record, so its snapshot list has two entries.
        QCOMPARE(context.snapshots(record->id()).size(), 2);
        QVERIFY(!context.vmRecord(record->id())->isDetachedFromStore());
    }

    void removalAndIdentity()
    {
        auto result = open();
        ModelContext &context = result.container->mainContext();
        const auto record = sampleRecord();
        context.insert(record);
        context.save();
        // Same fields means the same id, so inserting the replacement takes the original's place:
        // the original is detached and the count stays at one.
        auto replacement = std::make_shared<VMRecord>(record->fields());
        replacement->setName(QStringLiteral("Renamed"));
        context.insert(replacement);
        QVERIFY(record->isDetachedFromStore());
        QCOMPARE(context.vmRecords().size(), 1);
        context.remove(replacement);
        QVERIFY(replacement->isDetachedFromStore());
        context.save();
        // Reopening after remove and save shows the removal reached the file, not just the
        // context.
        result = open();
        QVERIFY(result.container->mainContext().vmRecords().isEmpty());
    }

    void damagedStoreIsSetAside()
    {
        plantGarbageStore();
        LogCapture capture;
        auto result = open();
        // The suffix is recoveryTime formatted as date and time down to the second.
        const QString aside = storePath() + ".unreadable-20260304-050607";
        QCOMPARE(result.recovery, std::optional(Recovery{Recovery::Rebuilt{aside}}));
        QCOMPARE(files::read(aside), QByteArray(4096, 'x'));
        QCOMPARE(files::read(aside + "-wal"), QByteArray("wal"));
        // The shared-memory index is SQLite's own cache; it is moved, its content may change.
        QVERIFY(QFileInfo::exists(aside + "-shm"));
        // The recovery time is stored as seconds since the epoch in a real value; 0 is only the
        // default when the key is absent.
        QCOMPARE(m_defaults->real(PersistenceStore::recoveredAtKey, 0), double(recoveryTime.toSecsSinceEpoch()));
        QVERIFY(capture.contains("Rebuilt the library store; the previous one was kept at " + aside, "PersistenceStore"));
        result.container->mainContext().insert(sampleRecord());
        result.container->mainContext().save();

        const auto notice = PersistenceStore::notice(*result.recovery);
        QCOMPARE(notice.title, QStringLiteral("Halvane rebuilt its library"));
        QVERIFY(notice.message.endsWith("The old file was kept at " + aside + "."));
        QCOMPARE(notice.revealPath, std::optional(aside));

        // A second recovery in the same second takes another name.
        result.container.reset();
        // The container is reset first so the new store file is closed before it is overwritten.
        // The companions are then removed, and the same clock is reused so the set-aside name
        // collides with the first one.
        plantGarbageStore();
        QFile::remove(storePath() + "-wal");
        QFile::remove(storePath() + "-shm");
        result = open();
        const auto &second = std::get<Recovery::Rebuilt>(result.recovery->kind).movedAsideTo;
        QVERIFY(QRegularExpression(QRegularExpression::escape(aside) + "-[0-9A-F]{8}$").match(second).hasMatch());
        // Missing companions are skipped without error.
        QVERIFY(!QFileInfo::exists(second + "-wal"));
        QVERIFY(!QFileInfo::exists(second + "-shm"));
    }

    void companionThatCannotMoveIsDeleted()
    {
        plantGarbageStore();
        const QString aside = storePath() + ".unreadable-20260304-050607";
        QDir().mkpath(aside + "-wal/blocker"); // a non-empty folder: the rename fails
        auto result = open();
        QVERIFY(result.recovery);
        // The old log is gone; a "-wal" there now belongs to the new store.
        QVERIFY(!QFileInfo::exists(storePath() + "-wal") || files::read(storePath() + "-wal") != "wal");
        QVERIFY(QFileInfo::exists(aside + "-wal/blocker"));
        QVERIFY(QFileInfo::exists(aside + "-shm"));
    }

    void unknownLayoutIsSetAside_data()
    {
        QTest::addColumn<QString>("version");
        QTest::newRow("older") << QStringLiteral("0.9.0");
        QTest::newRow("not a version") << QStringLiteral("draft");
    }
    void unknownLayoutIsSetAside()
    {
        QFETCH(QString, version);
        plantLayout(version);
        auto result = open();
        QVERIFY(result.recovery && std::holds_alternative<Recovery::Rebuilt>(result.recovery->kind));
    }

    // Going back to an older build and forward again must find the library as it was: the
    // older build runs in memory and leaves the file alone.
    void newerLayoutIsLeftUntouched_data()
    {
        QTest::addColumn<QString>("version");
        QTest::newRow("newer major") << QStringLiteral("2.0.0");
        QTest::newRow("newer patch") << QStringLiteral("1.0.1");
    }
    void newerLayoutIsLeftUntouched()
    {
        QFETCH(QString, version);
        plantLayout(version);
        // Comparing bytes before and after a full in-memory session proves nothing was written to,
        // or renamed from, the newer file.
        const QByteArray before = files::read(storePath());
        auto result = open();
        QCOMPARE(result.recovery, std::optional(Recovery{Recovery::InMemory{true, true}}));
        QCOMPARE(result.container->storage(), ModelContainer::Storage::inMemory);
        QVERIFY(QDir(m_base.path() + "/Halvane").entryList({"*.unreadable-*"}, QDir::Files).isEmpty());
        QVERIFY(!m_defaults->contains(PersistenceStore::recoveredAtKey));
        result.container->mainContext().insert(sampleRecord());
        result.container->mainContext().save();
        result.container.reset();
        QCOMPARE(files::read(storePath()), before);

        const auto notice = PersistenceStore::notice(*result.recovery);
        QCOMPARE(notice.title, QStringLiteral("Halvane could not open its library"));
        QVERIFY2(notice.message.contains("written by a newer version of Halvane"), qPrintable(notice.message));
        QVERIFY(notice.message.contains("left untouched"));
        QVERIFY(!notice.revealPath);
    }

    void passingFailureKeepsTheFile()
    {
        // A store path that cannot be opened (here: a folder) is not damage: nothing is
        // renamed and the session runs in memory.
        QDir().mkpath(storePath());
        // Opening fails without the file being judged damaged, so there is no set-aside, no
        // recoveredAtKey entry and a separate in-memory configuration name.
        auto result = open();
        QCOMPARE(result.recovery, std::optional(Recovery{Recovery::InMemory{true}}));
        QCOMPARE(result.container->storage(), ModelContainer::Storage::inMemory);
        QCOMPARE(result.container->configurationName(), QStringLiteral("Halvane-InMemory"));
        QVERIFY(QFileInfo(storePath()).isDir());
        QVERIFY(!m_defaults->contains(PersistenceStore::recoveredAtKey));
        result.container->mainContext().insert(sampleRecord());
        result.container->mainContext().save();
        const auto notice = PersistenceStore::notice(*result.recovery);
        QCOMPARE(notice.title, QStringLiteral("Halvane could not open its library"));
        QVERIFY(!notice.revealPath);
    }

    void lockedStoreIsNotRenamed()
    {
        {
            auto first = open();
            first.container->mainContext().insert(sampleRecord());
            first.container->mainContext().save();
        }
        // A second connection takes an exclusive lock and holds it, so the store cannot read the
        // file while it is still intact.
        QSqlDatabase holder = QSqlDatabase::addDatabase("QSQLITE", "holder");
        holder.setDatabaseName(storePath());
        QVERIFY(holder.open());
        QSqlQuery lock(holder);
        QVERIFY(lock.exec("PRAGMA locking_mode=EXCLUSIVE"));
        QVERIFY(lock.exec("BEGIN EXCLUSIVE"));
        auto result = open();
        // A locked file must not be mistaken for damage: the session runs in memory and no
        // ".unreadable-" file appears.
        QVERIFY(result.recovery && std::holds_alternative<Recovery::InMemory>(result.recovery->kind));
        QVERIFY(QDir(m_base.path() + "/Halvane").entryList({"*.unreadable-*"}, QDir::Files).isEmpty());
        // The lock is released in order: roll back, finish the query, close, and drop the handle
        // before removeDatabase, so the next open sees an unlocked file.
        lock.exec("ROLLBACK");
        lock.finish();
        holder.close();
        holder = QSqlDatabase();
        QSqlDatabase::removeDatabase("holder");
        result = open();
        // Once the lock is gone, the same file opens normally with the record saved before the
        // lock.
        QVERIFY(!result.recovery);
        QCOMPARE(result.container->mainContext().vmRecords().size(), 1);
    }

    void directoryHasContents()
    {
        const QString folder = m_base.path() + "/contents";
        // A missing folder, a folder with only ".DS_Store", and a path that is a file all count as
        // having no contents; only a real entry such as a subfolder counts.
        QVERIFY(!AppSettings::directoryHasContents(folder));
        QDir().mkpath(folder);
        files::writeInPlace(folder + "/.DS_Store", "");
        QVERIFY(!AppSettings::directoryHasContents(folder));
        QDir().mkpath(folder + "/Dev VM");
        QVERIFY(AppSettings::directoryHasContents(folder));
        QVERIFY(!AppSettings::directoryHasContents(folder + "/.DS_Store"));
        QCOMPARE(AppSettings::defaultVMStoragePath(), Directories::documents() + "/Halvane/VMs");
    }
};

HALVANE_TEST_MAIN(PersistenceStoreTest)
#include "tst_persistencestore.moc"
