/*
 * Tests LumeMigrationService end to end against a temporary folder holding a VM storage directory,
 * a defaults file and a model store. Each test builds Lume-style bundles on disk and runs
 * migrateAll or migrateAuthorizedDirectory through a service whose bookmark function just prefixes
 * "bookmark:" to the path. It then checks the per-bundle results, the log lines under the
 * LumeMigration category, the rewritten files and the VMRecords in the main context. init builds
 * everything afresh for each test function and data row, and cleanup tears it down, so no bundle
 * or record carries over.
 */
#include "core/files/FileIO.h"
#include "core/json/JsonWriter.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMRecord.h"
#include "services/backup/LumeMigrationService.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/LibraryStoreFaults.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace halvane;

namespace {

// Valid Base64 of "hw" and "id".
const QByteArray lumeMigrationMac = R"({"os": "macOS", "hardwareModel": "aHc=", "machineIdentifier": "aWQ="})";
// Has no memorySize, so a migrated record falls back to the default memory, and its diskSize is
// what the record reports.
const QByteArray lumeMigrationLinux = R"({"os": "linux", "cpuCount": 3, "display": "1280x800", "diskSize": 1048576})";

// Returns the marker "<missing>" rather than empty bytes, so a comparison with expected content
// fails visibly when the file is absent.
QByteArray lumeMigrationRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestLumeMigration : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<SettingsService> m_settings;
    // Opened on the store file inside m_folder; its main context is where migration inserts or
    // updates VMRecords.
    std::unique_ptr<ModelContainer> m_container;

    QString storage() const { return m_folder->filePath(QStringLiteral("VMs")); }
    ModelContext &context() { return m_container->mainContext(); }

    // A Lume-era bundle: its configuration, a small sparse "disk.img" and, when asked, "nvram.bin".
    QString bundle(const QString &root, const QString &name, const QByteArray &config, bool disk = true,
                   bool nvram = false)
    {
        const QString path = QDir(root).filePath(name);
        QDir().mkpath(path);
        files::writeInPlace(QDir(path).filePath(QStringLiteral("config.json")), config);
        if (disk) {
            QFile image(QDir(path).filePath(QStringLiteral("disk.img")));
            image.open(QIODevice::WriteOnly);
            // Resizing the new file extends it to 2 MiB without writing data, giving a disk.img
            // whose size can later be shown untouched.
            image.resize(2 * 1024 * 1024);
        }
        if (nvram)
            files::writeInPlace(QDir(path).filePath(QStringLiteral("nvram.bin")), "nvram");
        return path;
    }

    LumeMigrationService service(std::optional<QStringList> required = std::nullopt,
                                 std::optional<QStringList> bestEffort = std::nullopt)
    {
        // With no required roots given, only storage() is scanned, and bestEffort stays nullopt
        // unless a test supplies it. The bookmark function never fails, and its "bookmark:" prefix
        // lets authorizedDirectory predict the stored bytes.
        return LumeMigrationService(*m_settings, required ? required : QStringList{storage()}, bestEffort,
                                    [](const QString &path) { return std::optional(("bookmark:" + path).toUtf8()); });
    }

    QList<LumeMigrationResult> migrateStorage()
    {
        LumeMigrationService migration = service();
        // Keeps only the per-bundle results and drops the summary flags, which locationFlags
        // checks separately.
        return test::runTask(migration.migrateAll(&context())).results;
    }

    std::shared_ptr<VMRecord> recordAt(const QString &path)
    {
        // Matches by exact string, so a path differing only by a trailing slash is not found and
        // nullptr comes back.
        for (const std::shared_ptr<VMRecord> &record : context().vmRecords()) {
            if (record->vmPath() == path)
                return record;
        }
        return nullptr;
    }

private Q_SLOTS:
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        QDir().mkpath(storage());
        m_defaults = std::make_unique<UserDefaults>(m_folder->filePath(QStringLiteral("defaults.json")));
        m_settings = std::make_unique<SettingsService>(*m_defaults);
        m_settings->setStoragePath(storage());
        m_container = ModelContainer::open(m_folder->filePath(QStringLiteral("Halvane.store")));
    }

    void cleanup()
    {
        // Released in reverse order of creation, so the store and the defaults users close before
        // the temporary folder holding their files is deleted.
        m_container.reset();
        m_settings.reset();
        m_defaults.reset();
        m_folder.reset();
    }

    // Only direct, visible folders with "disk.img" and a Lume configuration, in name order;
    // migrated ones are found no more.
    void candidatesAndSecondRun()
    {
        bundle(storage(), QStringLiteral("beta"), lumeMigrationLinux);
        bundle(storage(), QStringLiteral("Cache"), lumeMigrationLinux);
        bundle(storage(), QStringLiteral("Alpha"), lumeMigrationLinux);
        bundle(storage(), QStringLiteral(".Hidden"), lumeMigrationLinux);
        bundle(storage(), QStringLiteral("No Disk"), lumeMigrationLinux, false);
        bundle(storage(), QStringLiteral("Native"), writeJson(test::engineLinuxConfig().toJson()));
        bundle(QDir(storage()).filePath(QStringLiteral("Alpha")), QStringLiteral("Nested"), lumeMigrationLinux);
        files::writeInPlace(QDir(storage()).filePath(QStringLiteral("notes.txt")), "x");
        LogCapture log;

        // Of the folders and file set up, only Alpha and beta qualify. Cache is passed over
        // despite having a disk and a Lume configuration. .Hidden is hidden, No Disk lacks
        // disk.img, Native holds a native configuration, Alpha/Nested is not direct, and notes.txt
        // is not a folder.
        const QList<LumeMigrationResult> results = migrateStorage();
        const QString alpha = QDir(storage()).filePath(QStringLiteral("Alpha"));
        const QString beta = QDir(storage()).filePath(QStringLiteral("beta"));
        QCOMPARE(results, (QList<LumeMigrationResult>{
                              {QStringLiteral("Alpha"), alpha, LumeMigrationOutcome::migrated()},
                              {QStringLiteral("beta"), beta, LumeMigrationOutcome::migrated()}}));
        QVERIFY(log.contains(QStringLiteral("Migrated Lume VM 'Alpha' at ") + alpha, QStringLiteral("LumeMigration")));

        // Translated in place: the old document kept, the disk untouched.
        const VMBundle migrated(alpha);
        QCOMPARE(lumeMigrationRead(migrated.filePath(VMBundle::lumeConfigFileName)), lumeMigrationLinux);
        const HalvaneVMConfig config = migrated.readConfig();
        QCOMPARE(config.os, VMOSType::linux);
        QCOMPARE(config.cpuCount, qint64(3));
        // The raw disk keeps its 2 MiB size while the record below reports the configuration's
        // 1048576, so the record is built from the Lume document, not the file.
        QCOMPARE(QFileInfo(migrated.filePath(VMBundle::rawDiskFileName)).size(), qint64(2 * 1024 * 1024));
        QCOMPARE(QDir(alpha).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QStringLiteral("config.json"), QStringLiteral("config.lume.json"),
                              QStringLiteral("disk.img")}));
        for (const QString &untouched : {QStringLiteral("Cache"), QStringLiteral(".Hidden"), QStringLiteral("No Disk"),
                                         QStringLiteral("Alpha/Nested")})
            QVERIFY2(!QFile::exists(QDir(storage()).filePath(untouched + QStringLiteral("/config.lume.json"))),
                     qPrintable(untouched));

        const std::shared_ptr<VMRecord> record = recordAt(alpha);
        QVERIFY(record);
        QCOMPARE(record->name(), QStringLiteral("Alpha"));
        QCOMPARE(record->osType(), VMOSType::linux);
        QCOMPARE(record->backendModeRaw(), QStringLiteral("native"));
        QCOMPARE(record->status(), VMStatus::stopped);
        QCOMPARE(record->diskSizeBytes(), qint64(1048576));
        QCOMPARE(record->memoryMB(), 2048); // the default 2147483648 bytes
        QCOMPARE(record->cpuCount(), 3);
        QCOMPARE(record->displayResolution(), std::optional<DisplayResolution>(DisplayResolution{1280, 800}));
        QCOMPARE(record->imageSource(), std::optional<QString>(QStringLiteral("lume-migration")));
        // Folders found under the storage root get no bookmarks; only migrateAuthorizedDirectory
        // stores one.
        QCOMPARE(record->bookmarksByPath(), std::nullopt);
        QCOMPARE(context().vmRecords().size(), 2);
        // Migration saves what it inserts, leaving no pending changes in the context.
        QVERIFY(!context().hasChanges());

        // The second run finds nothing because config.json is now native, so the folders are no
        // longer Lume candidates. Compare the "already migrated" row, where config.json is still
        // Lume and the kept copy turns it into a skip.
        QCOMPARE(migrateStorage(), QList<LumeMigrationResult>());
        QCOMPARE(context().vmRecords().size(), 2);
    }

    void outcomes_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<bool>("nvram");
        QTest::addColumn<bool>("alreadyMigrated");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("memoryMB");
        using K = LumeMigrationOutcome::Kind;
        // Rows that end skipped or failed carry memoryMB 0, which is never read; only migrated
        // rows check memory.
        QTest::newRow("Windows guest") << QByteArray(R"({"os": "Windows"})") << false << false << int(K::skipped)
                                       << "The guest OS 'Windows' is not supported by the built-in engine." << 0;
        QTest::newRow("macOS never installed") << QByteArray(R"({"os": "macOS"})") << true << false << int(K::skipped)
                                               << "This macOS VM was never fully installed." << 0;
        // Valid identity without nvram.bin still counts as never installed, just as nvram.bin
        // without identity does in the row above.
        QTest::newRow("macOS without nvram.bin") << lumeMigrationMac << false << false << int(K::skipped)
                                                 << "This macOS VM was never fully installed." << 0;
        // "a" is not valid Base64, so the identity cannot be decoded and the bundle is skipped
        // rather than failed.
        QTest::newRow("macOS identity corrupted")
            << QByteArray(R"({"os": "macOS", "hardwareModel": "a", "machineIdentifier": "aWQ="})") << true << false
            << int(K::skipped) << "The macOS hardware identity in the old configuration is corrupted." << 0;
        QTest::newRow("already migrated") << lumeMigrationLinux << false << true << int(K::skipped)
                                          << "This VM was already migrated." << 0;
        QTest::newRow("macOS installed") << lumeMigrationMac << true << false << int(K::migrated) << "" << 2048;
        // 3000000000 divided by 1048576 is about 2861.02, and the expected 2861 shows the fraction
        // is dropped; likewise the default 2147483648 bytes gives 2048.
        QTest::newRow("three thousand million bytes")
            << QByteArray(R"({"os": "linux", "memorySize": 3000000000})") << false << false << int(K::migrated) << ""
            << 2861;
        // 18446744073709551615 exceeds the qint64 maximum of 9223372036854775807, and this is
        // reported as a failure rather than a skip.
        QTest::newRow("disk size past the signed range")
            << QByteArray(R"({"os": "linux", "diskSize": 18446744073709551615})") << false << false << int(K::failed)
            << "The disk size in the old configuration is too large." << 0;
    }

    void outcomes()
    {
        QFETCH(QByteArray, config);
        QFETCH(bool, nvram);
        QFETCH(bool, alreadyMigrated);
        QFETCH(int, kind);
        QFETCH(QString, reason);
        QFETCH(int, memoryMB);
        const QString path = bundle(storage(), QStringLiteral("Old"), config, true, nvram);
        // A kept config.lume.json beside a Lume config.json marks the bundle as already migrated.
        if (alreadyMigrated)
            files::writeInPlace(QDir(path).filePath(QStringLiteral("config.lume.json")), "earlier");
        // Snapshot of the file list, so the skip and failure rows can prove no file was added or
        // removed.
        const QStringList filesBefore = QDir(path).entryList(QDir::Files | QDir::Hidden);
        LogCapture log;

        const QList<LumeMigrationResult> results = migrateStorage();
        QCOMPARE(results.size(), 1);
        QCOMPARE(results.first().name, QStringLiteral("Old"));
        QCOMPARE(results.first().path, path);
        QCOMPARE(int(results.first().outcome.kind), kind);
        QCOMPARE(results.first().outcome.reason, reason);
        if (kind == int(LumeMigrationOutcome::Kind::migrated)) {
            QCOMPARE(recordAt(path)->memoryMB(), memoryMB);
            // The old document is kept byte for byte under its new name.
            QCOMPARE(lumeMigrationRead(QDir(path).filePath(QStringLiteral("config.lume.json"))), config);
            return;
        }
        // Nothing touched.
        QCOMPARE(lumeMigrationRead(QDir(path).filePath(QStringLiteral("config.json"))), config);
        QCOMPARE(QDir(path).entryList(QDir::Files | QDir::Hidden), filesBefore);
        QCOMPARE(context().vmRecords().size(), 0);
        // Skipped and failed bundles are logged with different wording ahead of the same reason
        // text.
        const QString line = kind == int(LumeMigrationOutcome::Kind::skipped)
                                 ? QStringLiteral("Skipped Lume VM 'Old': ") + reason
                                 : QStringLiteral("Failed to migrate Lume VM 'Old': ") + reason;
        QVERIFY2(log.contains(line, QStringLiteral("LumeMigration")), qPrintable(log.messages().join(u'\n')));
    }

    // A record of the exact path is updated; one whose path differs only by a trailing slash
    // is a different VM.
    void existingRecords_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<int>("records");
        QTest::newRow("exact path") << "" << 1;
        QTest::newRow("trailing slash") << "/" << 2;
    }

    void existingRecords()
    {
        QFETCH(QString, suffix);
        QFETCH(int, records);
        const QString path = bundle(storage(), QStringLiteral("Old"), lumeMigrationLinux);
        // Differs from the Lume bundle in name, OS, backend, status, tags and possibly a path
        // suffix, so the test can tell which fields migration overwrites and which it keeps.
        auto existing = std::make_shared<VMRecord>(QUuid::createUuid(), QStringLiteral("My Old VM"), VMOSType::macOS,
                                                   std::nullopt, BackendMode::bundled, path + suffix, 5, 512, 1,
                                                   VMStatus::error, std::nullopt, QList<SharedFolder>{}, std::nullopt,
                                                   std::nullopt, std::nullopt, std::nullopt);
        existing->setTags({QStringLiteral("kept")});
        context().insert(existing);
        // Saved before migration so the record is already in the store the service works on.
        context().save();

        QCOMPARE(migrateStorage().size(), 1);
        QCOMPARE(int(context().vmRecords().size()), records);
        const std::shared_ptr<VMRecord> record = recordAt(path);
        if (records == 1) {
            // Same object as inserted: the record is updated in place and keeps its name and tags,
            // while backend, OS, status and image source are overwritten below.
            QCOMPARE(record, existing);
            QCOMPARE(record->name(), QStringLiteral("My Old VM"));
            QCOMPARE(record->tags(), QStringList{QStringLiteral("kept")});
        } else {
            QVERIFY(record && record != existing);
            QCOMPARE(record->name(), QStringLiteral("Old"));
            // The trailing-slash record is left as it was, and a new record named after the folder
            // is created beside it.
            QCOMPARE(existing->backendModeRaw(), QStringLiteral("bundled"));
        }
        QCOMPARE(record->backendModeRaw(), QStringLiteral("native"));
        QCOMPARE(record->osType(), VMOSType::linux);
        QCOMPARE(record->status(), VMStatus::stopped);
        QCOMPARE(record->imageSource(), std::optional<QString>(QStringLiteral("lume-migration")));
    }

    void failedSaveKeepsTheTranslation()
    {
        const QString path = bundle(storage(), QStringLiteral("Old"), lumeMigrationLinux);
        // Library saves fail for this one run and are switched back on right after, before any
        // assertion could end the test early.
        test::failLibrarySaves(m_folder->filePath(QStringLiteral("Halvane.store")), true);
        const QList<LumeMigrationResult> results = migrateStorage();
        test::failLibrarySaves(m_folder->filePath(QStringLiteral("Halvane.store")), false);
        QCOMPARE(results.size(), 1);
        QCOMPARE(results.first().outcome.kind, LumeMigrationOutcome::Kind::failed);
        QVERIFY(!results.first().outcome.reason.isEmpty());
        // The failed outcome comes from the save, yet config.lume.json still holds the Lume bytes,
        // so the on-disk translation is not rolled back.
        QCOMPARE(lumeMigrationRead(QDir(path).filePath(QStringLiteral("config.lume.json"))), lumeMigrationLinux);
    }

    void locationFlags_data()
    {
        QTest::addColumn<QString>("required");   // "folder", "missing", "unreadable"
        QTest::addColumn<QString>("bestEffort"); // the same, or "storage"
        QTest::addColumn<bool>("unreadableRoots");
        QTest::addColumn<bool>("needsAuthorization");
        QTest::addColumn<int>("results");
        QTest::newRow("readable") << "folder" << "folder" << false << false << 2;
        QTest::newRow("missing locations") << "missing" << "missing" << false << false << 0;
        QTest::newRow("unreadable required") << "unreadable" << "folder" << true << false << 1;
        QTest::newRow("unreadable best effort") << "folder" << "unreadable" << false << true << 1;
        QTest::newRow("storage listed twice") << "folder" << "storage" << false << false << 1;
    }

    void locationFlags()
    {
        QFETCH(QString, required);
        QFETCH(QString, bestEffort);
        QFETCH(bool, unreadableRoots);
        QFETCH(bool, needsAuthorization);
        QFETCH(int, results);
        bundle(storage(), QStringLiteral("Stored"), lumeMigrationLinux);
        const QString lume = m_folder->filePath(QStringLiteral("lume"));
        bundle(lume, QStringLiteral("Elsewhere"), lumeMigrationLinux);
        // A file where a folder is expected cannot be listed, whatever the user's rights.
        const QString unreadable = m_folder->filePath(QStringLiteral("not-a-folder"));
        files::writeInPlace(unreadable, "x");
        const auto location = [&](const QString &kind, const QString &folder) -> QString {
            if (kind == QStringLiteral("missing"))
                return m_folder->filePath(QStringLiteral("missing"));
            if (kind == QStringLiteral("unreadable"))
                return unreadable;
            if (kind == QStringLiteral("storage"))
                return storage() + QStringLiteral("/./");
            return folder;
        };
        LumeMigrationService migration =
            service(QStringList{location(required, storage())}, QStringList{location(bestEffort, lume)});
        LogCapture log;
        const LumeMigrationSummary summary = test::runTask(migration.migrateAll(&context()));
        QCOMPARE(summary.hadUnreadableRoots, unreadableRoots);
        QCOMPARE(summary.needsExternalAuthorization, needsAuthorization);
        // Readable roots give Stored and Elsewhere, and missing roots give nothing and raise no
        // flag. An unreadable required root sets hadUnreadableRoots, an unreadable best-effort
        // root sets needsExternalAuthorization, and each leaves one result from the other root.
        // The duplicated storage root yields Stored once.
        QCOMPARE(int(summary.results.size()), results);
        QCOMPARE(log.contains(QStringLiteral("A required migration root was unreadable; migration will retry on a "
                                             "later launch.")),
                 unreadableRoots);
        QCOMPARE(log.contains(QStringLiteral("External VM locations need user authorization before they can be "
                                             "migrated.")),
                 needsAuthorization);
    }

    void authorizedDirectory()
    {
        const QString chosen = m_folder->filePath(QStringLiteral("Chosen"));
        const QString first = bundle(chosen, QStringLiteral("One"), lumeMigrationLinux);
        // The Windows bundle is still listed, as skipped, after the migrated one.
        bundle(chosen, QStringLiteral("Two"), R"({"os": "Windows"})");
        LumeMigrationService migration = service();
        const QList<LumeMigrationResult> results =
            test::runTask(migration.migrateAuthorizedDirectory(chosen, &context()));
        QCOMPARE(results.size(), 2);
        QCOMPARE(results.at(0).outcome, LumeMigrationOutcome::migrated());
        QCOMPARE(results.at(1).outcome.kind, LumeMigrationOutcome::Kind::skipped);
        // A record migrated through an authorized directory stores one bookmark keyed by the
        // chosen folder, with the bytes made by the test's bookmark function.
        QCOMPARE(recordAt(first)->bookmarksByPath(),
                 (std::optional<QMap<QString, QByteArray>>(
                     QMap<QString, QByteArray>{{chosen, ("bookmark:" + chosen).toUtf8()}})));

        const QString file = m_folder->filePath(QStringLiteral("file"));
        files::writeInPlace(file, "x");
        // A plain file given as the directory yields an empty list rather than an error.
        QCOMPARE(test::runTask(migration.migrateAuthorizedDirectory(file, &context())), QList<LumeMigrationResult>());
        // A VM's own folder holds files only: nothing to migrate there.
        QCOMPARE(test::runTask(migration.migrateAuthorizedDirectory(first, &context())), QList<LumeMigrationResult>());
    }
};

HALVANE_TEST_MAIN(TestLumeMigration)
#include "tst_lumemigration.moc"
