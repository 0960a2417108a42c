#include "core/files/FileIO.h"
#include "core/json/JsonWriter.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/backup/VMBackupService.h"
#include "services/guest/GuestIdentityReset.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/LibraryStoreFaults.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"
#include "support/ZipFixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

constexpr qint64 backupTestMiB = 1024 * 1024;
const QString backupTestAbsoluteEntry = QStringLiteral("/tmp/halvane-backup-test-absolute-entry");
const QString backupTestSnapshotID = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");

qint64 backupTestAllocated(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512 : -1;
}

void backupTestSparse(const QString &path, qint64 size, const QList<qint64> &dataOffsets)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    const QByteArray block(backupTestMiB, 'd');
    for (const qint64 offset : dataOffsets)
        QCOMPARE(::pwrite(fd, block.constData(), size_t(block.size()), offset), ssize_t(block.size()));
    QCOMPARE(::ftruncate(fd, size), 0);
    ::close(fd);
}

QByteArray backupTestHash(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

QStringList backupTestEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// A second count of a folder's file bytes, made independently of the service.
quint64 backupTestFileBytes(const QString &folder)
{
    quint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += quint64(it.fileInfo().size());
    }
    return total;
}

HalvaneError::Kind backupTestKind(const std::function<void()> &call, QString *text = nullptr)
{
    try {
        call();
    } catch (const HalvaneError &error) {
        if (text)
            *text = error.errorDescription();
        return error.kind();
    }
    return HalvaneError::Kind(-1);
}

} // namespace

class TestVMBackup : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<SettingsService> m_settings;
    std::unique_ptr<ModelContainer> m_container;
    std::unique_ptr<VMOperationGate> m_gate;
    std::unique_ptr<VMBackupService> m_service;
    std::optional<qint64> m_freeBytes;

    QString storage() const { return m_folder->filePath(QStringLiteral("VMs")); }
    QString out() const { return m_folder->filePath(QStringLiteral("Out")); }
    ModelContext &context() { return m_container->mainContext(); }

    std::shared_ptr<VMRecord> addSource(const QString &name, qint64 diskSize = 80 * backupTestMiB)
    {
        const QString path = QDir(storage()).filePath(name);
        QDir().mkpath(path);
        const VMBundle bundle(path);
        test::engineLinuxConfig().write(bundle.filePath(VMBundle::configFileName));
        backupTestSparse(bundle.filePath(VMBundle::rawDiskFileName), diskSize, {0, 40 * backupTestMiB});
        files::writeInPlace(bundle.filePath(VMBundle::savedStateFileName), "memory");
        files::writeInPlace(bundle.filePath(VMBundle::savedStateHashFileName), "hash");
        const QString snapshot = bundle.filePath(QStringLiteral("Snapshots/") + backupTestSnapshotID);
        QDir().mkpath(snapshot);
        SnapshotMetadata metadata;
        metadata.id = QUuid::fromString(backupTestSnapshotID);
        metadata.name = QStringLiteral("Before update");
        metadata.createdAt = QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::UTC);
        metadata.guestOSType = VMOSType::linux;
        metadata.configHash = QStringLiteral("abc");
        metadata.storage = QStringLiteral("clone");
        files::writeInPlace(snapshot + QStringLiteral("/meta.json"), writeJson(metadata.toJson()));
        files::writeInPlace(snapshot + QStringLiteral("/disk.img"), "snapshot disk");

        auto record = std::make_shared<VMRecord>(
            QUuid::createUuid(), name, VMOSType::linux, QStringLiteral("Ubuntu 24.04"), BackendMode::native, path,
            diskSize, 2048, 2, VMStatus::stopped, std::nullopt,
            QList<SharedFolder>{{QUuid::createUuid(), QStringLiteral("/home/u/share"), QStringLiteral("s"), false}},
            std::nullopt, QStringList{path + QStringLiteral("/tools.iso")}, std::nullopt, std::nullopt);
        record->setTags({QStringLiteral("web")});
        context().insert(record);
        context().save();
        return record;
    }

    QString exportOf(const std::shared_ptr<VMRecord> &vm, const QString &fileName = QStringLiteral("b.halvanebackup"))
    {
        const QString destination = QDir(out()).filePath(fileName);
        return test::runTask(m_service->exportBackup(vm, destination), std::chrono::seconds(120));
    }

    std::shared_ptr<VMRecord> restore(const QString &archive, std::optional<QString> name, bool withContext = true,
                                      VMBackupService::ProgressHandler progress = {})
    {
        return test::runTask(m_service->restoreBackupTracked(archive, std::move(name),
                                                             withContext ? &context() : nullptr, std::move(progress)),
                             std::chrono::seconds(120));
    }

    // A package folder zipped the way the export does, from files given here.
    QString packageOf(const QMap<QString, QByteArray> &files)
    {
        const QString folder = m_folder->filePath(QStringLiteral("package"));
        QDir(folder).removeRecursively();
        QDir().mkpath(folder + QStringLiteral("/vm"));
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QDir().mkpath(QFileInfo(QDir(folder).filePath(it.key())).absolutePath());
            files::writeInPlace(QDir(folder).filePath(it.key()), it.value());
        }
        const QString archive = m_folder->filePath(QStringLiteral("package.halvanebackup"));
        QFile::remove(archive);
        if (test::runToEnd(QStringLiteral("/usr/bin/zip"),
                           {QStringLiteral("-r"), QStringLiteral("-q"), QStringLiteral("-X"), QStringLiteral("-y"),
                            archive, QStringLiteral("manifest.json"), QStringLiteral("vm-record.json"),
                            QStringLiteral("vm")},
                           nullptr, folder)
            != 0)
            return {};
        return archive;
    }

    static QByteArray manifestText(const QString &createdAt = QStringLiteral("2026-12-14T10:00:00Z"))
    {
        return QStringLiteral(R"({"formatVersion": 1, "createdAt": "%1", "appVersion": "1", "engineVersion": "E",
"originalName": "Old", "originalDirectoryName": "Old", "originalVMPath": "/VMs/Old", "uncompressedBytes": 4096})")
            .arg(createdAt)
            .toUtf8();
    }

    static QByteArray recordText(const QString &name = QStringLiteral("Old"))
    {
        return QStringLiteral(R"({"name": "%1", "osType": "linux", "vmPath": "/VMs/Old", "diskSizeBytes": 4096,
"memoryMB": 1024, "cpuCount": 1, "sharedFolders": [], "mountedImages": [], "usbStorageDevices": []})")
            .arg(name)
            .toUtf8();
    }

    void verifyNothingRestored()
    {
        QCOMPARE(backupTestEntries(storage()), QStringList());
        QCOMPARE(context().vmRecords().size(), 0);
    }

private Q_SLOTS:
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        QDir().mkpath(storage());
        QDir().mkpath(out());
        m_defaults = std::make_unique<UserDefaults>(m_folder->filePath(QStringLiteral("defaults.json")));
        m_settings = std::make_unique<SettingsService>(*m_defaults);
        m_settings->setStoragePath(storage());
        m_container = ModelContainer::open(m_folder->filePath(QStringLiteral("Halvane.store")));
        m_gate = std::make_unique<VMOperationGate>();
        m_freeBytes.reset();
        m_service = std::make_unique<VMBackupService>(
            *m_settings, QStringLiteral("QEMU 7.2"), QStringLiteral("3.0"),
            [this](const QString &) { return m_freeBytes; },
            [] { return std::optional<QString>(QStringLiteral("/usr/bin/qemu-img")); }, m_gate.get());
    }

    void cleanup()
    {
        m_service.reset();
        m_gate.reset();
        m_container.reset();
        m_settings.reset();
        m_defaults.reset();
        m_folder.reset();
    }

    void exportThenRestoreUnderANewName()
    {
        const auto source = addSource(QStringLiteral("Ubuntu"));
        const VMBundle from(source->vmPath());
        QList<VMBackupProgress> exportProgress;
        const QString destination = QDir(out()).filePath(QStringLiteral("Ubuntu.halvanebackup"));
        // An older file under the chosen name is replaced by the complete package.
        files::writeInPlace(destination, "old package");
        QCOMPARE(test::runTask(m_service->exportBackup(source, destination,
                                                       [&](const VMBackupProgress &p) { exportProgress.append(p); }),
                               std::chrono::seconds(120)),
                 destination);
        QVERIFY(exportProgress.size() >= 2);
        QCOMPARE(exportProgress[0], (VMBackupProgress{VMBackupProgress::Phase::preparing, std::nullopt}));
        QCOMPARE(exportProgress[1], (VMBackupProgress{VMBackupProgress::Phase::compressing, std::nullopt}));
        QVERIFY(!m_gate->isBusy(source->id()));
        // Nothing but the package is left anywhere.
        QCOMPARE(backupTestEntries(out()), QStringList{QStringLiteral("Ubuntu.halvanebackup")});
        QCOMPARE(backupTestEntries(storage()), QStringList{QStringLiteral("Ubuntu")});

        // Info-ZIP and Python both read it; the layout is the package's.
        QCOMPARE(test::runToEnd(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-tq"), destination}), 0);
        QCOMPARE(test::runToEnd(QStringLiteral("/usr/bin/python3"),
                                {QStringLiteral("-c"),
                                 QStringLiteral("import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() "
                                                "is not None)"),
                                 destination}),
                 0);
        QByteArray listing;
        QCOMPARE(test::runToEnd(QStringLiteral("/usr/bin/zipinfo"), {QStringLiteral("-1"), destination}, &listing), 0);
        QSet<QString> tops;
        for (const QByteArray &line : listing.split('\n')) {
            if (!line.isEmpty())
                tops.insert(QString::fromUtf8(line).section(u'/', 0, 0));
        }
        QCOMPARE(tops, (QSet<QString>{QStringLiteral("manifest.json"), QStringLiteral("vm-record.json"),
                                      QStringLiteral("vm")}));
        QVERIFY(listing.contains("vm/disk.img\n"));
        QVERIFY(listing.contains(QByteArray(QByteArray("vm/Snapshots/") + backupTestSnapshotID.toUtf8() + "/meta.json\n")));
        const auto manifest = test::runTask(VMBackupService::archivedManifest(destination));
        QVERIFY(manifest);
        QCOMPARE(manifest->appVersion, QStringLiteral("3.0"));
        QCOMPARE(manifest->engineVersion, QStringLiteral("QEMU 7.2"));
        QCOMPARE(manifest->originalName, QStringLiteral("Ubuntu"));
        QCOMPARE(manifest->originalDirectoryName, QStringLiteral("Ubuntu"));
        QCOMPARE(manifest->originalVMPath, source->vmPath());
        QCOMPARE(manifest->uncompressedBytes, std::optional<quint64>(backupTestFileBytes(source->vmPath())));

        QList<VMBackupProgress> restoreProgress;
        const auto restored = restore(destination, QStringLiteral("  Ubuntu Restored \n"), true,
                                      [&](const VMBackupProgress &p) { restoreProgress.append(p); });
        const QString target = QDir(storage()).filePath(QStringLiteral("Ubuntu Restored"));
        QCOMPARE(restored->name(), QStringLiteral("Ubuntu Restored"));
        QCOMPARE(restored->vmPath(), target);
        QVERIFY(restored->id() != source->id());
        QCOMPARE(restored->tags(), QStringList{QStringLiteral("web")});
        QCOMPARE(restored->osVersionLabel(), std::optional<QString>(QStringLiteral("Ubuntu 24.04")));
        QCOMPARE(restored->sharedFolders(), QList<SharedFolder>());
        QCOMPARE(restored->mountedImages(), std::optional<QStringList>(QStringList{target + QStringLiteral("/tools.iso")}));
        QVERIFY(context().vmRecord(restored->id()));
        QVERIFY(!context().hasChanges());
        QCOMPARE(backupTestEntries(storage()), (QStringList{QStringLiteral("Ubuntu"), QStringLiteral("Ubuntu Restored")}));
        QCOMPARE(restoreProgress.first(), (VMBackupProgress{VMBackupProgress::Phase::extracting, 0.0}));
        QCOMPARE(restoreProgress.last(), (VMBackupProgress{VMBackupProgress::Phase::installing, std::nullopt}));

        // Same disk bytes, sparse again.
        const VMBundle to(target);
        QCOMPARE(QFileInfo(to.filePath(VMBundle::rawDiskFileName)).size(), 80 * backupTestMiB);
        QCOMPARE(backupTestHash(to.filePath(VMBundle::rawDiskFileName)),
                 backupTestHash(from.filePath(VMBundle::rawDiskFileName)));
        QVERIFY2(backupTestAllocated(to.filePath(VMBundle::rawDiskFileName)) <= 4 * backupTestMiB,
                 qPrintable(QString::number(backupTestAllocated(to.filePath(VMBundle::rawDiskFileName)))));
        // Another name: a new identity, no saved state, a pending guest identity reset.
        QVERIFY(to.readConfig().macAddress != from.readConfig().macAddress);
        QVERIFY(!QFile::exists(to.filePath(VMBundle::savedStateFileName)));
        QVERIFY(!QFile::exists(to.filePath(VMBundle::savedStateHashFileName)));
        QVERIFY(GuestIdentityReset::pendingToken(to));
        // The snapshot that came with it has its record.
        QCOMPARE(context().snapshots(restored->id()).size(), 1);
    }

    void restoreUnderItsOwnNameKeepsTheIdentity()
    {
        const auto source = addSource(QStringLiteral("Ubuntu"));
        const QString archive = exportOf(source);
        const QByteArray config = files::read(VMBundle(source->vmPath()).filePath(VMBundle::configFileName));
        context().remove(source);
        context().save();
        QVERIFY(QDir(source->vmPath()).removeRecursively());

        const auto restored = restore(archive, QStringLiteral(" \t"));
        const VMBundle to(restored->vmPath());
        QCOMPARE(restored->name(), QStringLiteral("Ubuntu"));
        QCOMPARE(files::read(to.filePath(VMBundle::configFileName)), config);
        QCOMPARE(files::read(to.filePath(VMBundle::savedStateFileName)), QByteArray("memory"));
        QVERIFY(!QFile::exists(GuestIdentityReset::markerPath(to)));
    }

    void restoreUnderItsOwnNameRotatesASharedIdentity()
    {
        const auto source = addSource(QStringLiteral("Ubuntu"));
        const QString archive = exportOf(source);
        // The VM is in the library under another name now, its bundle with the same MAC.
        const QString moved = QDir(storage()).filePath(QStringLiteral("Renamed"));
        QVERIFY(QDir().rename(source->vmPath(), moved));
        source->setName(QStringLiteral("Renamed"));
        source->setVmPath(moved);
        context().save();
        const auto restored = restore(archive, std::nullopt);
        const VMBundle to(restored->vmPath());
        QVERIFY(to.readConfig().macAddress != VMBundle(source->vmPath()).readConfig().macAddress);
        QVERIFY(!QFile::exists(to.filePath(VMBundle::savedStateFileName)));
        QVERIFY(GuestIdentityReset::pendingToken(to));
    }

    void nameClashIsRefusedBeforeUnpacking_data()
    {
        QTest::addColumn<std::optional<QString>>("name");
        QTest::newRow("stored name") << std::optional<QString>();
        QTest::newRow("same name") << std::optional<QString>(QStringLiteral("Ubuntu"));
        QTest::newRow("other letter case") << std::optional<QString>(QStringLiteral(" uBUNTU "));
    }

    void nameClashIsRefusedBeforeUnpacking()
    {
        QFETCH(std::optional<QString>, name);
        const auto source = addSource(QStringLiteral("Ubuntu"));
        const QString archive = exportOf(source);
        QString text;
        QCOMPARE(backupTestKind([&] { restore(archive, name); }, &text), HalvaneError::Kind::vmNameCollision);
        QCOMPARE(text, QStringLiteral("A VM named '%1' already exists.").arg(name.value_or(QStringLiteral("Ubuntu")).trimmed()));
        QCOMPARE(backupTestEntries(storage()), QStringList{QStringLiteral("Ubuntu")});
    }

    void exportRefusals_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("damage"); // "", "missing", "file", "link", "fifo"
        QTest::addColumn<QString>("message");
        QTest::newRow("running") << int(VMStatus::running) << "" << "VM 'Ubuntu' must be stopped before creating a backup.";
        QTest::newRow("paused") << int(VMStatus::paused) << "" << "VM 'Ubuntu' must be stopped before creating a backup.";
        QTest::newRow("starting") << int(VMStatus::starting) << "" << "VM 'Ubuntu' must be stopped before creating a backup.";
        QTest::newRow("no folder") << int(VMStatus::stopped) << "missing" << "VM directory does not exist at %1.";
        QTest::newRow("a file") << int(VMStatus::stopped) << "file" << "VM directory does not exist at %1.";
        QTest::newRow("link inside")
            << int(VMStatus::stopped) << "link"
            << "The VM folder holds \"Snapshots/host-link\", which is neither a regular file nor a folder.";
        QTest::newRow("pipe inside") << int(VMStatus::stopped) << "fifo"
                                     << "The VM folder holds \"pipe\", which is neither a regular file nor a folder.";
    }

    void exportRefusals()
    {
        QFETCH(int, status);
        QFETCH(QString, damage);
        QFETCH(QString, message);
        const auto source = addSource(QStringLiteral("Ubuntu"));
        source->setStatus(VMStatus(status));
        const QString elsewhere = m_folder->filePath(QStringLiteral("elsewhere"));
        if (damage == QStringLiteral("missing")) {
            source->setVmPath(elsewhere);
        } else if (damage == QStringLiteral("file")) {
            files::writeInPlace(elsewhere, "x");
            source->setVmPath(elsewhere);
        } else if (damage == QStringLiteral("link")) {
            QVERIFY(QFile::link(QStringLiteral("/etc/hostname"),
                                source->vmPath() + QStringLiteral("/Snapshots/host-link")));
        } else if (damage == QStringLiteral("fifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(source->vmPath() + QStringLiteral("/pipe")).constData(), 0600), 0);
        }
        QString text;
        QCOMPARE(backupTestKind([&] { exportOf(source); }, &text), HalvaneError::Kind::vmBackupFailed);
        if (message.contains(QStringLiteral("%1")))
            message = message.arg(source->vmPath());
        QCOMPARE(text, QStringLiteral("Failed to back up VM: ") + message);
        QVERIFY(!m_gate->isBusy(source->id()));
        QCOMPARE(backupTestEntries(out()), QStringList());
        QCOMPARE(backupTestEntries(storage()), QStringList{QStringLiteral("Ubuntu")});
    }

    void exportOfABusyVMIsRefused()
    {
        const auto source = addSource(QStringLiteral("Ubuntu"));
        m_gate->begin(source->id(), source->name());
        QCOMPARE(backupTestKind([&] { exportOf(source); }), HalvaneError::Kind::vmBusy);
        QVERIFY(m_gate->isBusy(source->id()));
        m_gate->release(source->id());
        QCOMPARE(backupTestEntries(out()), QStringList());
    }

    void cancelledExportKeepsTheOldFile()
    {
        const auto source = addSource(QStringLiteral("Ubuntu"), 3LL * 1024 * backupTestMiB);
        const QString destination = QDir(out()).filePath(QStringLiteral("b.halvanebackup"));
        files::writeInPlace(destination, "old package");
        bool compressing = false;
        Task<QString> run = m_service->exportBackup(source, destination, [&](const VMBackupProgress &p) {
            compressing = compressing || p.phase == VMBackupProgress::Phase::compressing;
        });
        QVERIFY(QTest::qWaitFor([&] { return compressing || run.isDone(); }, 60000));
        QTest::qWait(300);
        QVERIFY2(!run.isDone(), "the archive was finished before it could be cancelled");
        run.cancel();
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(run, std::chrono::seconds(30)));
        QCOMPARE(files::read(destination), QByteArray("old package"));
        QCOMPARE(backupTestEntries(out()), QStringList{QStringLiteral("b.halvanebackup")});
        QCOMPARE(backupTestEntries(storage()), QStringList{QStringLiteral("Ubuntu")});
        QVERIFY(!m_gate->isBusy(source->id()));
    }

    void restoreRefusesDamagedPackages_data()
    {
        QTest::addColumn<QList<test::ZipFixtureEntry>>("entries");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text"); // empty: not compared
        const test::ZipFixtureEntry manifest{QStringLiteral("manifest.json"), manifestText()};
        const test::ZipFixtureEntry record{QStringLiteral("vm-record.json"), recordText()};
        const test::ZipFixtureEntry folder{QStringLiteral("vm/"), {}, 040755};
        const test::ZipFixtureEntry config{QStringLiteral("vm/config.json"),
                                           writeJson(test::engineLinuxConfig().toJson())};
        const auto with = [&](QList<test::ZipFixtureEntry> extra) {
            return QList<test::ZipFixtureEntry>{manifest, record, folder, config} + extra;
        };
        const int invalid = int(HalvaneError::Kind::invalidBackupPackage);
        const int failed = int(HalvaneError::Kind::vmRestoreFailed);
        QTest::newRow("symbolic link") << with({{QStringLiteral("vm/link"), "/etc/passwd", 0120777}}) << invalid << "";
        QTest::newRow("device") << with({{QStringLiteral("vm/dev"), {}, 060644}}) << invalid << "";
        QTest::newRow("absolute name") << with({{backupTestAbsoluteEntry, "x"}}) << invalid << "";
        QTest::newRow("dot-dot") << with({{QStringLiteral("vm/../../evil"), "x"}}) << invalid << "";
        QTest::newRow("stray entry") << with({{QStringLiteral("evil"), "x"}}) << invalid << "";
        QTest::newRow("no record") << QList<test::ZipFixtureEntry>{manifest, folder, config} << invalid << "";
        QTest::newRow("no vm") << QList<test::ZipFixtureEntry>{manifest, record} << invalid << "";
        QTest::newRow("empty name")
            << QList<test::ZipFixtureEntry>{manifest, {QStringLiteral("vm-record.json"), recordText(QString())}, folder,
                                            config}
            << invalid << "";
        QTest::newRow("fractional seconds")
            << QList<test::ZipFixtureEntry>{{QStringLiteral("manifest.json"), manifestText("2026-12-14T10:00:00.250Z")},
                                            record, folder, config}
            << failed << "";
        QTest::newRow("record not a document")
            << QList<test::ZipFixtureEntry>{manifest, {QStringLiteral("vm-record.json"), "[1, 2"}, folder, config}
            << failed << "";
        QTest::newRow("huge manifest")
            << QList<test::ZipFixtureEntry>{{QStringLiteral("manifest.json"), {}, 0100644, 3 * backupTestMiB}, record,
                                            folder, config}
            << failed << "";
        QTest::newRow("bad name") << QList<test::ZipFixtureEntry>{manifest,
                                                                  {QStringLiteral("vm-record.json"), recordText("a/b")},
                                                                  folder, config}
                                  << int(HalvaneError::Kind::invalidConfiguration) << "";
        QTest::newRow("untranslatable Lume bundle")
            << QList<test::ZipFixtureEntry>{manifest, record, folder, {QStringLiteral("vm/config.json"), R"({"os": "Windows"})"}}
            << failed << "Failed to restore VM: The guest OS 'Windows' is not supported by the built-in engine.";
    }

    void restoreRefusesDamagedPackages()
    {
        QFETCH(QList<test::ZipFixtureEntry>, entries);
        QFETCH(int, kind);
        QFETCH(QString, text);
        const QString archive = m_folder->filePath(QStringLiteral("p.halvanebackup"));
        QVERIFY(test::writeZipWithPython(archive, entries));
        QString description;
        QCOMPARE(int(backupTestKind([&] { restore(archive, std::nullopt); }, &description)), kind);
        if (!text.isEmpty())
            QCOMPARE(description, text);
        verifyNothingRestored();
        QVERIFY(!QFile::exists(backupTestAbsoluteEntry));
    }

    void restoreRefusesDisksReachingOutside_data()
    {
        QTest::addColumn<QStringList>("create"); // qemu-img arguments; %1: the image, %2: a file outside
        QTest::addColumn<bool>("accepted");
        QTest::newRow("backing file outside")
            << QStringList{"create", "-q", "-f", "qcow2", "-u", "-b", "%2", "-F", "raw", "%1", "1M"} << false;
        QTest::newRow("relative backing leaving the bundle")
            << QStringList{"create", "-q", "-f", "qcow2", "-u", "-b", "../../outside.raw", "-F", "raw", "%1", "1M"}
            << false;
        QTest::newRow("data file outside")
            << QStringList{"create", "-q", "-f", "qcow2", "-o", "data_file=%2", "%1", "1M"} << false;
        QTest::newRow("backing inside")
            << QStringList{"create", "-q", "-f", "qcow2", "-u", "-b", "Snapshots/base.raw", "-F", "raw", "%1", "1M"}
            << true;
    }

    void restoreRefusesDisksReachingOutside()
    {
        QFETCH(QStringList, create);
        QFETCH(bool, accepted);
        const QString archive = packageOf({{QStringLiteral("manifest.json"), manifestText()},
                                           {QStringLiteral("vm-record.json"), recordText()},
                                           {QStringLiteral("vm/config.json"), writeJson(test::engineLinuxConfig().toJson())},
                                           {QStringLiteral("vm/Snapshots/base.raw"), QByteArray(4096, '\0')}});
        QVERIFY(!archive.isEmpty());
        const QString image = m_folder->filePath(QStringLiteral("package/vm/disk.qcow2"));
        const QString outside = m_folder->filePath(QStringLiteral("outside.raw"));
        for (QString &argument : create)
            argument = argument.replace(QStringLiteral("%1"), image).replace(QStringLiteral("%2"), outside);
        QCOMPARE(test::runToEnd(QStringLiteral("/usr/bin/qemu-img"), create), 0);
        QCOMPARE(test::runToEnd(QStringLiteral("/usr/bin/zip"), {QStringLiteral("-q"), archive, QStringLiteral("vm/disk.qcow2")},
                                nullptr, m_folder->filePath(QStringLiteral("package"))),
                 0);
        if (accepted) {
            const auto restored = restore(archive, std::nullopt);
            QVERIFY(QFile::exists(restored->vmPath() + QStringLiteral("/disk.qcow2")));
            return;
        }
        QCOMPARE(backupTestKind([&] { restore(archive, std::nullopt); }), HalvaneError::Kind::invalidBackupPackage);
        verifyNothingRestored();
    }

    void freeSpaceIsCheckedFirst_data()
    {
        QTest::addColumn<qint64>("offset"); // free bytes = required + offset; < -1000: unknown
        QTest::addColumn<bool>("passes");
        QTest::newRow("exactly enough") << qint64(0) << true;
        QTest::newRow("one byte short") << qint64(-1) << false;
        QTest::newRow("unknown") << qint64(-100000) << true;
    }

    void freeSpaceIsCheckedFirst()
    {
        QFETCH(qint64, offset);
        QFETCH(bool, passes);
        const QString archive = packageOf({{QStringLiteral("manifest.json"), manifestText()},
                                           {QStringLiteral("vm-record.json"), recordText()},
                                           {QStringLiteral("vm/config.json"), writeJson(test::engineLinuxConfig().toJson())}});
        const qint64 required = 4096; // the manifest's
        m_freeBytes = offset < -1000 ? std::nullopt : std::optional<qint64>(required + offset);
        if (passes) {
            QVERIFY(restore(archive, std::nullopt));
            return;
        }
        QString text;
        QCOMPARE(backupTestKind([&] { restore(archive, std::nullopt); }, &text), HalvaneError::Kind::vmRestoreFailed);
        QCOMPARE(text, QStringLiteral("Failed to restore VM: Restoring this backup needs %1 of free space, but only %2 "
                                      "is available on the destination disk. Free up space and try again.")
                           .arg(QLocale().formattedDataSize(4096, 1, QLocale::DataSizeSIFormat),
                                QLocale().formattedDataSize(4095, 1, QLocale::DataSizeSIFormat)));
        verifyNothingRestored();
        // A negative answer is not held against the restore.
        m_freeBytes = -1;
        QVERIFY(restore(archive, std::nullopt));
    }

    void restoreNeedsAModelContext()
    {
        const QString archive = packageOf({{QStringLiteral("manifest.json"), manifestText()},
                                           {QStringLiteral("vm-record.json"), recordText()},
                                           {QStringLiteral("vm/config.json"), writeJson(test::engineLinuxConfig().toJson())}});
        QString text;
        QCOMPARE(backupTestKind([&] { restore(archive, std::nullopt, false); }, &text),
                 HalvaneError::Kind::vmRestoreFailed);
        QCOMPARE(text, QStringLiteral("Failed to restore VM: No model context available."));
        verifyNothingRestored();
    }

    void existingDestinationIsLeftAlone()
    {
        const QString archive = packageOf({{QStringLiteral("manifest.json"), manifestText()},
                                           {QStringLiteral("vm-record.json"), recordText()},
                                           {QStringLiteral("vm/config.json"), writeJson(test::engineLinuxConfig().toJson())}});
        const QString existing = QDir(storage()).filePath(QStringLiteral("Old"));
        QDir().mkpath(existing);
        files::writeInPlace(existing + QStringLiteral("/mine"), "keep");
        QString text;
        QCOMPARE(backupTestKind([&] { restore(archive, std::nullopt); }, &text), HalvaneError::Kind::vmRestoreFailed);
        QCOMPARE(text, QStringLiteral("Failed to restore VM: The restore destination already exists at %1.").arg(existing));
        QCOMPARE(files::read(existing + QStringLiteral("/mine")), QByteArray("keep"));
        QCOMPARE(backupTestEntries(storage()), QStringList{QStringLiteral("Old")});
    }

    void lumeBundleIsTranslated()
    {
        const QByteArray lume = R"({"os": "linux", "cpuCount": 3, "display": "1280x800"})";
        const QString archive = packageOf({{QStringLiteral("manifest.json"), manifestText()},
                                           {QStringLiteral("vm-record.json"), recordText()},
                                           {QStringLiteral("vm/config.json"), lume}});
        const auto restored = restore(archive, QStringLiteral("Old Copy"));
        const VMBundle to(restored->vmPath());
        QCOMPARE(files::read(to.filePath(VMBundle::lumeConfigFileName)), lume);
        const HalvaneVMConfig config = to.readConfig();
        QCOMPARE(config.cpuCount, qint64(3));
        QCOMPARE(config.display, (VMDisplayConfig{1280, 800, 80}));
    }

    void failedSaveRemovesTheNewVM()
    {
        const QString archive = packageOf({{QStringLiteral("manifest.json"), manifestText()},
                                           {QStringLiteral("vm-record.json"), recordText()},
                                           {QStringLiteral("vm/config.json"), writeJson(test::engineLinuxConfig().toJson())}});
        test::failLibrarySaves(m_folder->filePath(QStringLiteral("Halvane.store")), true);
        QString text;
        QCOMPARE(backupTestKind([&] { restore(archive, std::nullopt); }, &text), HalvaneError::Kind::vmRestoreFailed);
        QVERIFY2(text.startsWith(QStringLiteral("Failed to restore VM: ")) && text.contains(QStringLiteral("full")),
                 qPrintable(text));
        test::failLibrarySaves(m_folder->filePath(QStringLiteral("Halvane.store")), false);
        verifyNothingRestored();
        // What is still pending saves now and leaves the library without the VM.
        context().save();
        m_container.reset();
        m_container = ModelContainer::open(m_folder->filePath(QStringLiteral("Halvane.store")));
        QCOMPARE(context().vmRecords().size(), 0);
    }

    void cancelledUnpackingLeavesNothing()
    {
        const auto source = addSource(QStringLiteral("Ubuntu"), 3LL * 1024 * backupTestMiB);
        const QString archive = exportOf(source);
        context().remove(source);
        context().save();
        QVERIFY(QDir(source->vmPath()).removeRecursively());
        bool extracting = false;
        Task<std::shared_ptr<VMRecord>> run = m_service->restoreBackupTracked(
            archive, std::nullopt, &context(), [&](const VMBackupProgress &p) {
                extracting = extracting || p.phase == VMBackupProgress::Phase::extracting;
            });
        QVERIFY(QTest::qWaitFor([&] { return extracting || run.isDone(); }, 60000));
        QTest::qWait(300);
        QVERIFY2(!run.isDone(), "unpacked before it could be cancelled");
        run.cancel();
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(run, std::chrono::seconds(30)));
        verifyNothingRestored();
    }
};

HALVANE_TEST_MAIN(TestVMBackup)
#include "tst_vmbackup.moc"
