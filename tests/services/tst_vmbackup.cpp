#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/json/JsonWriter.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/backup/BackupExportJournal.h"
#include "services/backup/BackupExportRecovery.h"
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
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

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

// Random bytes (fill 1) or written zeros (fill 0) of a disk, at an offset.
struct BackupTestRegion
{
    qint64 offset = 0;
    qint64 length = 0;
    int fill = 1;
};

void backupTestDisk(const QString &path, qint64 size, const QList<BackupTestRegion> &regions)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    QRandomGenerator random(83);
    for (const BackupTestRegion &region : regions) {
        QByteArray bytes(region.length, '\0');
        if (region.fill == 1) {
            QByteArray words((region.length + 3) / 4 * 4, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32 *>(words.data()), words.size() / 4);
            bytes = words.left(region.length);
        }
        QCOMPARE(::pwrite(fd, bytes.constData(), size_t(bytes.size()), region.offset), ssize_t(bytes.size()));
    }
    QCOMPARE(::ftruncate(fd, size), 0);
    ::close(fd);
}

// The next offset at or after `offset` where the kernel says `fd` may hold data, or `size`.
qint64 backupTestNextData(int fd, qint64 offset, qint64 size)
{
    const off_t data = ::lseek(fd, offset, SEEK_DATA);
    return data < 0 ? size : std::min<qint64>(data, size);
}

// Whether two files hold the same bytes; regions that both keep as holes are not read.
bool backupTestSameContent(const QString &a, const QString &b)
{
    const qint64 size = QFileInfo(a).size();
    if (QFileInfo(b).size() != size)
        return false;
    const int fa = ::open(QFile::encodeName(a).constData(), O_RDONLY);
    const int fb = ::open(QFile::encodeName(b).constData(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    QByteArray ba(backupTestMiB, Qt::Uninitialized);
    QByteArray bb(backupTestMiB, Qt::Uninitialized);
    qint64 offset = 0;
    while (same && offset < size) {
        offset = std::min(backupTestNextData(fa, offset, size), backupTestNextData(fb, offset, size));
        if (offset >= size)
            break;
        const qint64 length = std::min(backupTestMiB, size - offset);
        same = ::pread(fa, ba.data(), size_t(length), offset) == length
               && ::pread(fb, bb.data(), size_t(length), offset) == length
               && std::memcmp(ba.constData(), bb.constData(), size_t(length)) == 0;
        offset += length;
    }
    if (fa >= 0)
        ::close(fa);
    if (fb >= 0)
        ::close(fb);
    return same;
}

// The first 4 KiB block (at a multiple of 4 KiB) that `restored` keeps allocated although it
// is all zeros in `source`, or -1.
qint64 backupTestZeroBlockNotAHole(const QString &source, const QString &restored)
{
    const qint64 size = QFileInfo(restored).size();
    const int fs = ::open(QFile::encodeName(source).constData(), O_RDONLY);
    const int fr = ::open(QFile::encodeName(restored).constData(), O_RDONLY);
    qint64 found = -1;
    QByteArray block(4096, Qt::Uninitialized);
    qint64 offset = 0;
    while (found < 0 && fs >= 0 && fr >= 0) {
        const off_t data = ::lseek(fr, offset, SEEK_DATA);
        if (data < 0 || data >= size)
            break;
        const off_t hole = std::min<qint64>(::lseek(fr, data, SEEK_HOLE), size);
        for (qint64 at = data / 4096 * 4096; at + 4096 <= hole && found < 0; at += 4096) {
            if (::pread(fs, block.data(), 4096, at) == 4096 && block.count('\0') == 4096)
                found = at;
        }
        offset = hole;
    }
    if (fs >= 0)
        ::close(fs);
    if (fr >= 0)
        ::close(fr);
    return found;
}

// Relative paths of everything below `folder`, folders marked with a trailing "/".
QStringList backupTestTree(const QString &folder)
{
    QStringList items;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        items.append(QDir(folder).relativeFilePath(it.filePath()) + (it.fileInfo().isDir() ? QStringLiteral("/") : QString()));
    }
    items.sort();
    return items;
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

Q_DECLARE_METATYPE(QList<BackupTestRegion>)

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
    QList<VMBackupLeftOutImage> m_imagesLeftOut; // of the last restore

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
            outsideImage(QStringLiteral("installer.iso")),
            QStringList{path + QStringLiteral("/tools.iso"), outsideImage(QStringLiteral("debian.iso"))},
            QStringList{outsideImage(QStringLiteral("stick.img")), path + QStringLiteral("/usb/data.img")}, std::nullopt);
        QDir().mkpath(outsideImage({}));
        for (const char *image : {"installer.iso", "debian.iso", "stick.img"})
            files::writeInPlace(outsideImage(QString::fromLatin1(image)), "image");
        record->setTags({QStringLiteral("web")});
        context().insert(record);
        context().save();
        return record;
    }

    // A stopped VM whose "disk.img" has the given size and regions, with an empty file, an
    // empty folder and nested folders beside it.
    std::shared_ptr<VMRecord> addBundle(const QString &name, qint64 diskSize, const QList<BackupTestRegion> &regions)
    {
        const QString path = QDir(storage()).filePath(name);
        QDir().mkpath(path + QStringLiteral("/a/b/c"));
        QDir().mkpath(path + QStringLiteral("/Empty Folder"));
        const VMBundle bundle(path);
        test::engineLinuxConfig().write(bundle.filePath(VMBundle::configFileName));
        backupTestDisk(bundle.filePath(VMBundle::rawDiskFileName), diskSize, regions);
        files::writeInPlace(path + QStringLiteral("/empty.bin"), {});
        files::writeInPlace(path + QStringLiteral("/a/b/c/notes.txt"), "nested");
        auto record = std::make_shared<VMRecord>(QUuid::createUuid(), name, VMOSType::linux, std::nullopt,
                                                 BackendMode::native, path, diskSize, 2048, 2, VMStatus::stopped,
                                                 std::nullopt, QList<SharedFolder>{}, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt);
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
        const VMBackupRestoreResult result =
            test::runTask(m_service->restoreBackupTracked(archive, std::move(name), withContext ? &context() : nullptr,
                                                          std::move(progress)),
                          std::chrono::seconds(120));
        m_imagesLeftOut = result.imagesLeftOut;
        return result.record;
    }

    // Disk images of the source VM that live outside its bundle (they exist).
    QString outsideImage(const QString &name) const { return m_folder->filePath(QStringLiteral("Images/") + name); }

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

    // The folder the export records its work in, as the application's data folder of a peer
    // started with peerEnvironment() holds it.
    QString exportRecords() const { return m_folder->filePath(QStringLiteral("Data/Halvane/Backup Exports")); }

    QProcessEnvironment peerEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_folder->filePath(QStringLiteral("Data")));
        // Its log lines are part of what is checked.
        environment.remove(QStringLiteral("QT_LOGGING_RULES"));
        return environment;
    }

    // Runs the kill-point peer; its exit code, or -1 when it was killed. `output` gets the
    // standard output and `errors` the standard error.
    int runPeer(const QStringList &arguments, QByteArray *output = nullptr, QByteArray *errors = nullptr)
    {
        QProcess peer;
        peer.setProcessEnvironment(peerEnvironment());
        peer.start(test::helperProgram(QStringLiteral("kill_point_peer")), arguments);
        if (!peer.waitForFinished(120000))
            return -2;
        if (output)
            *output = peer.readAllStandardOutput();
        if (errors)
            *errors = peer.readAllStandardError();
        return peer.exitStatus() == QProcess::CrashExit ? -1 : peer.exitCode();
    }

    // Whether the file is a package that restores, through the real restore path, to the
    // source's disk; the restored VM goes again afterwards.
    bool restoresTo(const QString &package, const QString &sourceDisk, const QString &name)
    {
        std::shared_ptr<VMRecord> restored;
        try {
            restored = restore(package, name);
        } catch (const std::exception &error) {
            qWarning("%s", qPrintable(ErrorInfo::from(error).description));
            return false;
        }
        const bool same = backupTestHash(VMBundle(restored->vmPath()).filePath(VMBundle::rawDiskFileName))
                          == backupTestHash(sourceDisk);
        context().remove(restored);
        context().save();
        QDir(restored->vmPath()).removeRecursively();
        return same;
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
        LogCapture capture;
        const auto restored = restore(destination, QStringLiteral("  Ubuntu Restored \n"), true,
                                      [&](const VMBackupProgress &p) { restoreProgress.append(p); });
        const QString target = QDir(storage()).filePath(QStringLiteral("Ubuntu Restored"));
        QCOMPARE(restored->name(), QStringLiteral("Ubuntu Restored"));
        QCOMPARE(restored->vmPath(), target);
        QVERIFY(restored->id() != source->id());
        QCOMPARE(restored->tags(), QStringList{QStringLiteral("web")});
        QCOMPARE(restored->osVersionLabel(), std::optional<QString>(QStringLiteral("Ubuntu 24.04")));
        QCOMPARE(restored->sharedFolders(), QList<SharedFolder>());
        // The images inside the bundle came along; those outside it are named, in the result
        // and in the log.
        QCOMPARE(restored->mountedImages(), std::optional<QStringList>(QStringList{target + QStringLiteral("/tools.iso")}));
        QCOMPARE(restored->usbStorageDevices(),
                 std::optional<QStringList>(QStringList{target + QStringLiteral("/usb/data.img")}));
        QCOMPARE(restored->pendingInstallerImagePath(), std::nullopt);
        const QList<VMBackupLeftOutImage> leftOut{
            {VMBackupLeftOutImage::Kind::mountedImage, outsideImage(QStringLiteral("debian.iso"))},
            {VMBackupLeftOutImage::Kind::usbStorage, outsideImage(QStringLiteral("stick.img"))},
            {VMBackupLeftOutImage::Kind::installer, outsideImage(QStringLiteral("installer.iso"))}};
        QCOMPARE(m_imagesLeftOut, leftOut);
        for (const VMBackupLeftOutImage &image : leftOut)
            QVERIFY(capture.messages(QStringLiteral("VMBackupService"))
                        .contains(QStringLiteral("Restored Ubuntu Restored without the disk image %1, which lay outside "
                                                 "the VM's folder and is not part of the backup")
                                      .arg(image.path)));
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

    void roundTripKeepsEveryByteAndTheHoles_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<BackupTestRegion>>("regions");
        const qint64 GiB = 1024 * backupTestMiB;
        QTest::newRow("data at the start") << 64 * backupTestMiB << QList<BackupTestRegion>{{0, backupTestMiB}};
        QTest::newRow("data at the end") << 64 * backupTestMiB
                                         << QList<BackupTestRegion>{{63 * backupTestMiB, backupTestMiB}};
        QTest::newRow("unaligned data blocks")
            << 48 * backupTestMiB + 1234
            << QList<BackupTestRegion>{{backupTestMiB + 1000, 100 * 1024},
                                       {5 * backupTestMiB + 4095, 3},
                                       {20 * backupTestMiB + 17, 2 * backupTestMiB},
                                       {48 * backupTestMiB + 1000, 234}};
        QTest::newRow("no data") << 32 * backupTestMiB << QList<BackupTestRegion>{};
        QTest::newRow("all data") << 6 * backupTestMiB << QList<BackupTestRegion>{{0, 6 * backupTestMiB}};
        QTest::newRow("written zeros") << 16 * backupTestMiB
                                       << QList<BackupTestRegion>{{0, 16 * backupTestMiB, 0}, {3 * backupTestMiB + 5, 10}};
        QTest::newRow("larger than 4 GiB")
            << 4 * GiB + 3 * backupTestMiB + 7
            << QList<BackupTestRegion>{{100 * backupTestMiB, backupTestMiB}, {4 * GiB + backupTestMiB, backupTestMiB + 3}};
    }

    void roundTripKeepsEveryByteAndTheHoles()
    {
        QFETCH(qint64, size);
        QFETCH(QList<BackupTestRegion>, regions);
        const auto source = addBundle(QStringLiteral("Disk"), size, regions);
        const QString sourceDisk = VMBundle(source->vmPath()).filePath(VMBundle::rawDiskFileName);
        const QString archive = exportOf(source);

        // Info-ZIP tests every entry's data and lists what the package should hold.
        QCOMPARE(test::runToEnd(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-tq"), archive}), 0);
        QByteArray listing;
        QCOMPARE(test::runToEnd(QStringLiteral("/usr/bin/zipinfo"), {QStringLiteral("-1"), archive}, &listing), 0);
        QStringList names = QString::fromUtf8(listing).split(u'\n', Qt::SkipEmptyParts);
        names.sort();
        QCOMPARE(names, (QStringList{"manifest.json", "vm-record.json", "vm/", "vm/Empty Folder/", "vm/a/", "vm/a/b/",
                                     "vm/a/b/c/", "vm/a/b/c/notes.txt", "vm/config.json", "vm/disk.img",
                                     "vm/empty.bin"}));
        QByteArray long_;
        QCOMPARE(test::runToEnd(QStringLiteral("/usr/bin/zipinfo"), {QStringLiteral("-l"), archive, QStringLiteral("vm/disk.img")},
                                &long_),
                 0);
        QVERIFY2(QString::fromUtf8(long_).split(QRegularExpression(QStringLiteral("\\s+"))).contains(QString::number(size)),
                 long_.constData());
        // Info-ZIP's own extraction gives the same files (not for disks it would write out whole).
        if (size <= 64 * backupTestMiB) {
            const QString unzipped = m_folder->filePath(QStringLiteral("unzipped"));
            QCOMPARE(test::runToEnd(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-q"), archive, QStringLiteral("-d"), unzipped}),
                     0);
            QCOMPARE(backupTestTree(unzipped + QStringLiteral("/vm")), backupTestTree(source->vmPath()));
            QVERIFY(backupTestSameContent(unzipped + QStringLiteral("/vm/disk.img"), sourceDisk));
            QDir(unzipped).removeRecursively();
        }

        const auto restored = restore(archive, QStringLiteral("Disk Copy"));
        const QString restoredDisk = VMBundle(restored->vmPath()).filePath(VMBundle::rawDiskFileName);
        QStringList expectedTree = backupTestTree(source->vmPath());
        QStringList restoredTree = backupTestTree(restored->vmPath());
        restoredTree.removeAll(QFileInfo(GuestIdentityReset::markerPath(VMBundle(restored->vmPath()))).fileName());
        QCOMPARE(restoredTree, expectedTree);
        QCOMPARE(files::read(restored->vmPath() + QStringLiteral("/a/b/c/notes.txt")), QByteArray("nested"));
        QCOMPARE(QFileInfo(restored->vmPath() + QStringLiteral("/empty.bin")).size(), qint64(0));
        QVERIFY(backupTestSameContent(restoredDisk, sourceDisk));
        QCOMPARE(backupTestZeroBlockNotAHole(sourceDisk, restoredDisk), qint64(-1));
    }

    void infoZipPackagesRestore_data()
    {
        QTest::addColumn<bool>("streamed"); // written to a pipe: data descriptors, no seeking back
        QTest::newRow("zip -r") << false;
        QTest::newRow("zip -r to a pipe") << true;
    }

    void infoZipPackagesRestore()
    {
        QFETCH(bool, streamed);
        const QString folder = m_folder->filePath(QStringLiteral("package"));
        QDir().mkpath(folder + QStringLiteral("/vm/Snapshots/x"));
        files::writeInPlace(folder + QStringLiteral("/manifest.json"), manifestText());
        files::writeInPlace(folder + QStringLiteral("/vm-record.json"), recordText());
        files::writeInPlace(folder + QStringLiteral("/vm/config.json"), writeJson(test::engineLinuxConfig().toJson()));
        files::writeInPlace(folder + QStringLiteral("/vm/Snapshots/x/note"), "snapshot");
        const QString disk = folder + QStringLiteral("/vm/disk.img");
        backupTestDisk(disk, 40 * backupTestMiB, {{8 * backupTestMiB + 100, backupTestMiB}});
        const QString archive = m_folder->filePath(QStringLiteral("zip.halvanebackup"));
        const QString command = streamed ? QStringLiteral("/usr/bin/zip -r -q -X -y - manifest.json vm-record.json vm | cat > '%1'")
                                         : QStringLiteral("/usr/bin/zip -r -q -X -y '%1' manifest.json vm-record.json vm");
        QCOMPARE(test::runToEnd(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command.arg(archive)}, nullptr, folder), 0);

        const auto restored = restore(archive, std::nullopt);
        const QString restoredDisk = VMBundle(restored->vmPath()).filePath(VMBundle::rawDiskFileName);
        QVERIFY(backupTestSameContent(restoredDisk, disk));
        QCOMPARE(files::read(restored->vmPath() + QStringLiteral("/Snapshots/x/note")), QByteArray("snapshot"));
        // Inflated in full, and still only the data's blocks are allocated.
        QCOMPARE(backupTestZeroBlockNotAHole(disk, restoredDisk), qint64(-1));
        QVERIFY2(backupTestAllocated(restoredDisk) <= backupTestMiB + 8192,
                 qPrintable(QString::number(backupTestAllocated(restoredDisk))));
    }

    void damagedPackagesFailCleanly_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("cut in half") << "half";
        QTest::newRow("last byte missing") << "last";
        QTest::newRow("disk data changed") << "data";
        QTest::newRow("checksum changed") << "crc";
    }

    void damagedPackagesFailCleanly()
    {
        QFETCH(QString, damage);
        const auto source = addBundle(QStringLiteral("Disk"), 40 * backupTestMiB, {{backupTestMiB, 14 * backupTestMiB}});
        const QString archive = exportOf(source);
        context().remove(source);
        context().save();
        QVERIFY(QDir(source->vmPath()).removeRecursively());
        QByteArray bytes = files::read(archive, 1024 * backupTestMiB);
        if (damage == QStringLiteral("half")) {
            bytes.truncate(bytes.size() / 2);
        } else if (damage == QStringLiteral("last")) {
            bytes.chop(1);
        } else if (damage == QStringLiteral("data")) {
            const qsizetype disk = bytes.indexOf("vm/disk.img");
            bytes[disk + 6 * backupTestMiB] = char(bytes[disk + 6 * backupTestMiB] ^ 0x20);
        } else {
            const qsizetype record = bytes.lastIndexOf("vm/disk.img") - 46;
            QCOMPARE(bytes.mid(record, 4), QByteArray("PK\x01\x02", 4));
            bytes[record + 16] = char(bytes[record + 16] ^ 1);
        }
        files::writeInPlace(archive, bytes);
        QString text;
        QCOMPARE(backupTestKind([&] { restore(archive, QStringLiteral("Disk Copy")); }, &text),
                 HalvaneError::Kind::vmRestoreFailed);
        QVERIFY2(text.startsWith(QStringLiteral("Failed to restore VM: The backup package is damaged or incomplete: ")),
                 qPrintable(text));
        verifyNothingRestored();
    }

    void freeSpaceCountsTheDataNotTheDiskSize()
    {
        // 80 MiB of disk holding 2 MiB of data: the restore needs room for the data only.
        const auto source = addSource(QStringLiteral("Ubuntu"));
        const QString archive = exportOf(source);
        m_freeBytes = 16 * backupTestMiB;
        QVERIFY(restore(archive, QStringLiteral("Copy")));
        m_freeBytes = backupTestMiB;
        QCOMPARE(backupTestKind([&] { restore(archive, QStringLiteral("Second Copy")); }),
                 HalvaneError::Kind::vmRestoreFailed);
        QVERIFY(!QFile::exists(QDir(storage()).filePath(QStringLiteral("Second Copy"))));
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

    void restoreRefusesDamagedPackages_data()
    {
        QTest::addColumn<QList<test::ZipFixtureEntry>>("entries");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text"); // empty: not compared
        QTest::addColumn<bool>("judgedFromTheDirectory"); // refused before anything is unpacked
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
        QTest::newRow("symbolic link") << with({{QStringLiteral("vm/link"), "/etc/passwd", 0120777}}) << invalid << "" << true;
        QTest::newRow("device") << with({{QStringLiteral("vm/dev"), {}, 060644}}) << invalid << "" << true;
        QTest::newRow("absolute name") << with({{backupTestAbsoluteEntry, "x"}}) << invalid << "" << true;
        QTest::newRow("dot-dot") << with({{QStringLiteral("vm/../../evil"), "x"}}) << invalid << "" << true;
        QTest::newRow("stray entry") << with({{QStringLiteral("evil"), "x"}}) << invalid << "" << true;
        QTest::newRow("no record") << QList<test::ZipFixtureEntry>{manifest, folder, config} << invalid << "" << false;
        QTest::newRow("no vm") << QList<test::ZipFixtureEntry>{manifest, record} << invalid << "" << false;
        QTest::newRow("empty name")
            << QList<test::ZipFixtureEntry>{manifest, {QStringLiteral("vm-record.json"), recordText(QString())}, folder,
                                            config}
            << invalid << "" << false;
        QTest::newRow("fractional seconds")
            << QList<test::ZipFixtureEntry>{{QStringLiteral("manifest.json"), manifestText("2026-12-14T10:00:00.250Z")},
                                            record, folder, config}
            << failed << "" << false;
        QTest::newRow("record not a document")
            << QList<test::ZipFixtureEntry>{manifest, {QStringLiteral("vm-record.json"), "[1, 2"}, folder, config}
            << failed << "" << false;
        QTest::newRow("huge manifest")
            << QList<test::ZipFixtureEntry>{{QStringLiteral("manifest.json"), {}, 0100644, 3 * backupTestMiB}, record,
                                            folder, config}
            << failed << "" << false;
        QTest::newRow("bad name") << QList<test::ZipFixtureEntry>{manifest,
                                                                  {QStringLiteral("vm-record.json"), recordText("a/b")},
                                                                  folder, config}
                                  << int(HalvaneError::Kind::invalidConfiguration) << "" << false;
        QTest::newRow("untranslatable Lume bundle")
            << QList<test::ZipFixtureEntry>{manifest, record, folder, {QStringLiteral("vm/config.json"), R"({"os": "Windows"})"}}
            << failed << "Failed to restore VM: The guest OS 'Windows' is not supported by the built-in engine." << false;
    }    void restoreRefusesDamagedPackages()
    {
        QFETCH(QList<test::ZipFixtureEntry>, entries);
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(bool, judgedFromTheDirectory);
        const QString archive = m_folder->filePath(QStringLiteral("p.halvanebackup"));
        QVERIFY(test::writeZipWithPython(archive, entries));
        QString description;
        bool unpacking = false;
        QCOMPARE(int(backupTestKind(
                     [&] {
                         restore(archive, std::nullopt, true, [&](const VMBackupProgress &) { unpacking = true; });
                     },
                     &description)),
                 kind);
        // Unpacking reports progress from its start: none means nothing was written.
        if (judgedFromTheDirectory)
            QVERIFY(!unpacking);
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

    // A backup export killed (SIGKILL) right before its first and its last write into the
    // package, and right before and after each change of a file's name it makes, then the next
    // launch: the folder the user chose holds no work of it and the backup is there whole (it
    // restores) or not at all, each put right with a log line; once a kill came late enough for
    // the backup to be there, every later one leaves it too. An older file under the chosen name
    // stays until a whole package replaces it; a file that took the name after the export began
    // is never replaced.
    void killedExportLeavesNothingHidden_data()
    {
        QTest::addColumn<QByteArray>("before"); // at the destination when the export begins
        QTest::addColumn<bool>("newerFile");    // a file takes the name after the kill
        QTest::newRow("new file") << QByteArray() << false;
        QTest::newRow("replacing an older file") << QByteArray("old package") << false;
        QTest::newRow("a newer file took the name") << QByteArray() << true;
    }

    void killedExportLeavesNothingHidden()
    {
        QFETCH(QByteArray, before);
        QFETCH(bool, newerFile);
        const auto source = addBundle(QStringLiteral("Ubuntu"), 8 * backupTestMiB,
                                      {{0, backupTestMiB}, {6 * backupTestMiB, 64 * 1024, 0}});
        const QString sourceDisk = VMBundle(source->vmPath()).filePath(VMBundle::rawDiskFileName);
        const QString destination = QDir(out()).filePath(QStringLiteral("Ubuntu.halvanebackup"));
        const QString recovered = QDir(out()).filePath(QStringLiteral("Ubuntu (recovered).halvanebackup"));
        const QByteArray newer("newer file");
        const QString store = m_folder->filePath(QStringLiteral("Halvane.store"));
        const QStringList exporting{QStringLiteral("export"), store, source->id().toString(), destination};
        const auto reset = [&] {
            QDir(out()).removeRecursively();
            QDir().mkpath(out());
            QDir(exportRecords()).removeRecursively();
            if (!before.isEmpty())
                files::writeInPlace(destination, before);
        };

        // Not killed: it says how many changes and writes into the package it made.
        reset();
        QByteArray counted;
        QCOMPARE(runPeer(exporting + QStringList{QStringLiteral("-")}, &counted), 0);
        const QList<QByteArray> counts = counted.trimmed().split(' ');
        QCOMPARE(counts.size(), 2);
        const int changes = counts.at(0).toInt();
        const int writes = counts.at(1).toInt();
        QVERIFY2(changes > 2 && writes > 1, counted.constData());
        QVERIFY(restoresTo(destination, sourceDisk, QStringLiteral("Unkilled")));

        QStringList kills{QStringLiteral("write:1"), QStringLiteral("write:%1").arg(writes)};
        for (int point = 1; point <= changes; ++point)
            kills << QStringLiteral("before:%1").arg(point);
        kills << QStringLiteral("after:%1").arg(changes);
        bool wasThere = false;
        for (const QString &kill : std::as_const(kills)) {
            reset();
            QVERIFY2(runPeer(exporting + QStringList{kill}) == -1, qPrintable(kill));
            if (newerFile && !QFile::exists(destination))
                files::writeInPlace(destination, newer);
            bool workLeft = false;
            for (const QString &name : backupTestEntries(out()))
                workLeft = workLeft || name.startsWith(u'.');
            QByteArray log;
            QCOMPARE(runPeer({QStringLiteral("recover"), store, source->id().toString()}, nullptr, &log), 0);

            // Nothing hidden, no record left, and a line for what was put right.
            for (const QString &name : backupTestEntries(out()))
                QVERIFY2(QDir(out()).filePath(name) == destination || QDir(out()).filePath(name) == recovered,
                         qPrintable(kill + QStringLiteral(": ") + name));
            QCOMPARE(backupTestEntries(exportRecords()), QStringList());
            if (workLeft)
                QVERIFY2(log.contains("interrupted backup export of Ubuntu") || log.contains("interrupted export had finished"),
                         qPrintable(kill + QStringLiteral(": ") + QString::fromUtf8(log)));

            // The backup: whole under its name, or not there; never over someone else's file.
            const QByteArray atDestination = QFile::exists(destination) ? files::read(destination) : QByteArray();
            QString package;
            if (QFile::exists(recovered)) {
                QCOMPARE(atDestination, newer);
                package = recovered;
            } else if (QFile::exists(destination) && atDestination != before && atDestination != newer) {
                package = destination;
            }
            QVERIFY2(!newerFile || package == destination || atDestination == newer, qPrintable(kill));
            const bool there = !package.isEmpty();
            if (there)
                QVERIFY2(restoresTo(package, sourceDisk, QStringLiteral("Restored")), qPrintable(kill));
            QVERIFY2(there || !wasThere, qPrintable(kill + QStringLiteral(": the backup went again")));
            QVERIFY2(there || atDestination == (newerFile ? newer : before), qPrintable(kill));
            wasThere = there;
            if (kill == kills.first())
                QVERIFY2(!there, qPrintable(kill));
        }
        QVERIFY(wasThere);
    }

    // The record of an interrupted export is outside input to the next launch: what the export
    // writes reads back as it was; one naming anything but a work folder of the export's form
    // beside an absolute destination is refused, and the launch removes it with a line in the
    // log and touches nothing it names.
    void exportRecordDecoding_data()
    {
        QTest::addColumn<QString>("json"); // %1: the test's folder
        QTest::addColumn<bool>("accepted");
        const QString id = QStringLiteral("\"id\": \"0D6F3F1E-8B7C-4F4E-9A11-5B2F6C3D7E80\", \"vmName\": \"Ubuntu\"");
        const QString whole = QStringLiteral("\"destination\": \"%1/Out/b.halvanebackup\", \"workFolder\": \".halvane-export-Ab12Cd\"");
        const auto record = [&id](const QString &members) -> QString {
            return u'{' + id + QStringLiteral(", ") + members + u'}';
        };
        QTest::newRow("begun") << record(whole) << true;
        QTest::newRow("finished")
            << record(whole + QStringLiteral(", \"replaces\": {\"device\": 1, \"inode\": 2, \"size\": 11, \"modified\": 3}, "
                                             "\"package\": {\"device\": 1, \"inode\": 4, \"size\": 4096, "
                                             "\"modified\": 1765900000123456789}"))
            << true;
        QTest::newRow("not JSON") << QStringLiteral("{") << false;
        QTest::newRow("no id") << QString(QStringLiteral("{\"vmName\": \"Ubuntu\", ") + whole + u'}') << false;
        QTest::newRow("relative destination")
            << record(QStringLiteral("\"destination\": \"Out/b.halvanebackup\", \"workFolder\": \".halvane-export-Ab12Cd\""))
            << false;
        QTest::newRow("destination climbing out")
            << record(QStringLiteral("\"destination\": \"%1/Out/../../b\", \"workFolder\": \".halvane-export-Ab12Cd\"")) << false;
        QTest::newRow("destination a folder")
            << record(QStringLiteral("\"destination\": \"%1/Out/\", \"workFolder\": \".halvane-export-Ab12Cd\"")) << false;
        QTest::newRow("work folder elsewhere")
            << record(QStringLiteral("\"destination\": \"%1/Out/b.halvanebackup\", \"workFolder\": \".halvane-export-Ab12Cd/../../VMs\""))
            << false;
        QTest::newRow("another kind of work folder")
            << record(QStringLiteral("\"destination\": \"%1/Out/b.halvanebackup\", \"workFolder\": \".halvane-work-Ab12Cd\""))
            << false;
        QTest::newRow("negative size")
            << record(whole + QStringLiteral(", \"package\": {\"device\": 1, \"inode\": 4, \"size\": -1, \"modified\": 0}"))
            << false;
        QTest::newRow("size as text")
            << record(whole + QStringLiteral(", \"package\": {\"device\": 1, \"inode\": 4, \"size\": \"4096\", \"modified\": 0}"))
            << false;
    }

    void exportRecordDecoding()
    {
        QFETCH(QString, json);
        QFETCH(bool, accepted);
        const QByteArray bytes = json.arg(m_folder->path()).toUtf8();
        std::optional<BackupExportJournal> record;
        try {
            record = BackupExportJournal::decode(bytes);
        } catch (const std::exception &) {
        }
        QCOMPARE(record.has_value(), accepted);
        if (record)
            QCOMPARE(BackupExportJournal::decode(writeJson(record->toJson())), *record);
        if (accepted)
            return;
        // A work folder that the record could be meant to name stays.
        const QString records = m_folder->filePath(QStringLiteral("Records"));
        QDir().mkpath(records);
        QDir().mkpath(out() + QStringLiteral("/.halvane-export-Ab12Cd"));
        const QString file = records + QStringLiteral("/0D6F3F1E-8B7C-4F4E-9A11-5B2F6C3D7E80.json");
        files::writeInPlace(file, bytes);
        LogCapture log;
        BackupExportRecovery::recoverInterruptedExports(records);
        QVERIFY(!QFile::exists(file));
        QVERIFY(QFileInfo(out() + QStringLiteral("/.halvane-export-Ab12Cd")).isDir());
        QCOMPARE(backupTestEntries(storage()), QStringList());
        const QStringList lines = log.messages(QStringLiteral("VMBackupService"));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QStringLiteral("Removed an unreadable record of an interrupted backup export "
                                                         "0D6F3F1E-8B7C-4F4E-9A11-5B2F6C3D7E80.json: ")),
                 qPrintable(lines.first()));
    }

    // What the next launch leaves alone: the record of an export this process is running, a
    // work folder on a disk that is not there now (its record stays for a later launch), and
    // a link in the work folder's place (its record goes; the link and what it leads to stay).
    void exportRecoveryLeavesAlone_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("recordStays");
        QTest::newRow("export still running") << QStringLiteral("running") << true;
        QTest::newRow("folder not there") << QStringLiteral("unmounted") << true;
        QTest::newRow("link in the work folder's place") << QStringLiteral("link") << false;
    }

    void exportRecoveryLeavesAlone()
    {
        QFETCH(QString, situation);
        QFETCH(bool, recordStays);
        const QString records = m_folder->filePath(QStringLiteral("Records"));
        const QString folder = situation == QLatin1String("unmounted") ? m_folder->filePath(QStringLiteral("Stick/Backups"))
                                                                       : out();
        BackupExportJournal record = BackupExportJournal::begin(QStringLiteral("Ubuntu"),
                                                                folder + QStringLiteral("/Ubuntu.halvanebackup"));
        record.write(records);
        const QString elsewhere = m_folder->filePath(QStringLiteral("Elsewhere"));
        QDir().mkpath(elsewhere);
        files::writeInPlace(elsewhere + QStringLiteral("/Ubuntu.halvanebackup"), "not ours");
        if (situation == QLatin1String("link"))
            QVERIFY(QFile::link(elsewhere, record.workFolder()));
        else if (situation == QLatin1String("running"))
            QVERIFY(QDir().mkpath(record.workFolder()));
        if (situation == QLatin1String("running"))
            BackupExportJournal::markRunning(record.id);
        const QStringList outBefore = backupTestEntries(out());
        BackupExportRecovery::recoverInterruptedExports(records);
        BackupExportJournal::markEnded(record.id);
        QCOMPARE(QFile::exists(record.path(records)), recordStays);
        QCOMPARE(backupTestEntries(out()), outBefore);
        QCOMPARE(files::read(elsewhere + QStringLiteral("/Ubuntu.halvanebackup")), QByteArray("not ours"));
    }

    void cancellingLeavesNothingBehind()
    {
        // Enough data that both directions take a while: 160 MiB that deflate barely shrinks.
        const auto source = addBundle(QStringLiteral("Ubuntu"), 256 * backupTestMiB, {{0, 160 * backupTestMiB}});
        const QString destination = QDir(out()).filePath(QStringLiteral("b.halvanebackup"));
        files::writeInPlace(destination, "old package");
        // Cancelled as soon as the archive is being written.
        Task<QString> exporting;
        exporting = m_service->exportBackup(source, destination, [&](const VMBackupProgress &p) {
            if (p.phase == VMBackupProgress::Phase::compressing && p.fraction)
                QTimer::singleShot(0, [&] { exporting.cancel(); });
        });
        QVERIFY(QTest::qWaitFor([&] { return exporting.isDone(); }, 60000));
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(exporting));
        QCOMPARE(files::read(destination), QByteArray("old package"));
        QCOMPARE(backupTestEntries(out()), QStringList{QStringLiteral("b.halvanebackup")});
        QCOMPARE(backupTestEntries(storage()), QStringList{QStringLiteral("Ubuntu")});
        QVERIFY(!m_gate->isBusy(source->id()));

        const QString archive = exportOf(source);
        context().remove(source);
        context().save();
        QVERIFY(QDir(source->vmPath()).removeRecursively());
        Task<VMBackupRestoreResult> restoring;
        restoring = m_service->restoreBackupTracked(archive, std::nullopt, &context(), [&](const VMBackupProgress &p) {
            if (p.phase == VMBackupProgress::Phase::extracting && p.fraction)
                QTimer::singleShot(0, [&] { restoring.cancel(); });
        });
        QVERIFY(QTest::qWaitFor([&] { return restoring.isDone(); }, 60000));
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(restoring));
        verifyNothingRestored();
    }
};

HALVANE_TEST_MAIN(TestVMBackup)
#include "tst_vmbackup.moc"
