/*
 * Tests for VMCloneService. Each test builds a source VM bundle in a temporary storage folder,
 * with a saved record in the model container, and runs cloneVM through test::runTask. It then
 * inspects the new bundle on disk, its config, its identity reset token and the returned record.
 * init gives every test function fresh settings, a fresh library file and fresh services. The
 * Windows and layered tests use a real qemu-img to build qcow2 backing chains. The helpers in the
 * anonymous namespace read stat facts, build sparse files and read whole files.
 */
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "core/json/JsonWriter.h"
#include "engine/VMBundle.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/backup/VMCloneService.h"
#include "services/guest/GuestIdentityReset.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/DiskTools.h"
#include "support/LibraryStoreFaults.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

// One mebibyte (1024 * 1024 = 1048576 bytes), the unit for disk sizes, write blocks and offsets
// throughout.
constexpr qint64 VMCloneMiB = 1024 * 1024;
// Absolute path that the service's image tool locator reports in init and that the Windows tests
// run directly; the layered test instead calls qemu-img by bare name.
const QString QemuImg = QStringLiteral("/usr/bin/qemu-img");

// Stat facts about one path; every field stays zero when lstat fails, so a missing file reads as
// size 0, allocated 0 and mode 0.
struct FileFacts
{
    qint64 size = 0;
    // Bytes actually allocated on disk, used to check that holes survive a copy.
    qint64 allocated = 0;
    // Permission bits only, so comparisons such as 0600 ignore the file-type bits.
    mode_t mode = 0;
};

// Uses lstat, so for a symlink it describes the link itself, not its target.
FileFacts facts(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    // st_blocks counts 512-byte units whatever the file system's block size; for example, 2048
    // blocks give 1048576 allocated bytes.
    return {qint64(info.st_size), qint64(info.st_blocks) * 512, info.st_mode & 07777};
}

// A sparse file of `size` bytes with 1 VMCloneMiB of `pattern` at each offset and holes elsewhere.
void writeSparse(const QString &path, qint64 size, const QList<qint64> &offsets, char pattern)
{
    // O_TRUNC makes a rewrite start from an empty file, so no old data fills the holes.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    const QByteArray block(VMCloneMiB, pattern);
    // Writing only at the listed offsets leaves every other range unwritten, so it stays a hole;
    // with size 64 MiB and offsets {0, 40 MiB} about 2 MiB is allocated.
    for (const qint64 offset : offsets)
        QCOMPARE(::pwrite(fd, block.constData(), size_t(block.size()), offset), ssize_t(block.size()));
    // Extends the file to its full logical size without allocating, so the range after the last
    // written block is also a hole.
    QCOMPARE(::ftruncate(fd, size), 0);
    ::close(fd);
}

// Returns an empty array when the file cannot be opened, so a missing file compares equal to an
// empty one.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Members are built in init in dependency order and dropped in cleanup; the service holds
// references to the store, settings, gate, registry and clock.
class TestVMClone : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_folder;
    // The defaults file lives in the temporary folder, so settings never touch a real defaults
    // file.
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<SettingsService> m_settings;
    // Library whose main context holds the records that the store and the service see.
    std::unique_ptr<ModelContainer> m_container;
    std::unique_ptr<VMRecordStore> m_store;
    // Per-VM claims; tests check that the source is released after each clone and that a claim
    // held elsewhere blocks cloning.
    std::unique_ptr<VMOperationGate> m_gate;
    // Registry of long operations; every test expects it empty once cloneVM has finished or
    // failed.
    std::unique_ptr<LongOperationRegistry> m_operations;
    // Clock that is never advanced here, so now() gives the same instant for createdAt and the
    // ephemeral marker.
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<VMCloneService> m_service;

    // Root for VM bundles; init registers it as the storage path, and storageEntries lists it to
    // detect leftovers.
    QString storage() const { return m_folder->filePath(QStringLiteral("VMs")); }

    // Creates a bundle folder named after the VM and writes its config. Unless withRawDisk is
    // false, it adds a 64 MiB sparse raw disk with two written MiB. It then inserts and saves a
    // stopped native record with a 64 MiB disk, 2048 memory and 2 CPUs. The Windows, layered and
    // "no disk" cases pass false to supply their own disk or none.
    std::shared_ptr<VMRecord> addSource(const QString &name, VMOSType os, const HalvaneVMConfig &config,
                                        bool withRawDisk = true)
    {
        const QString path = QDir(storage()).filePath(name);
        QDir().mkpath(path);
        config.write(VMBundle(path).filePath(VMBundle::configFileName));
        if (withRawDisk)
            writeSparse(VMBundle(path).filePath(VMBundle::rawDiskFileName), 64 * VMCloneMiB, {0, 40 * VMCloneMiB}, 'd');
        auto record = std::make_shared<VMRecord>(QUuid::createUuid(), name, os, std::nullopt, BackendMode::native,
                                                 path, 64 * VMCloneMiB, 2048, 2, VMStatus::stopped, std::nullopt,
                                                 QList<SharedFolder>{}, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt);
        // Saving at once leaves the context without pending changes, which the Linux test relies
        // on when it asserts hasChanges is false after cloning.
        m_container->mainContext().insert(record);
        m_container->mainContext().save();
        return record;
    }

    // Lists hidden entries too, so a hidden staging folder left by a failed clone would show up;
    // sorting by name keeps comparisons stable.
    QStringList storageEntries() const
    {
        return QDir(storage()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }

private Q_SLOTS:
    // Qt Test runs this before each test function, so no state carries over between tests or data
    // rows.
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        QDir().mkpath(storage());
        m_defaults = std::make_unique<UserDefaults>(m_folder->filePath(QStringLiteral("defaults.json")));
        m_settings = std::make_unique<SettingsService>(*m_defaults);
        m_settings->setStoragePath(storage());
        // The store file sits beside the VMs folder, not inside it, so it never appears in
        // storageEntries.
        m_container = ModelContainer::open(m_folder->filePath(QStringLiteral("Halvane.store")));
        m_store = std::make_unique<VMRecordStore>(&m_container->mainContext());
        m_gate = std::make_unique<VMOperationGate>();
        m_operations = std::make_unique<LongOperationRegistry>();
        m_clock = std::make_unique<ManualClock>(QDateTime(QDate(2026, 12, 14), QTime(10, 0), Qt::UTC));
        // The locator always reports QemuImg, so the service treats the disk tool as present; the
        // "no tool" row replaces the service with an empty locator.
        m_service = std::make_unique<VMCloneService>(
            *m_store, *m_settings, [] { return std::optional(QemuImg); }, Logger(QStringLiteral("VMService")),
            m_gate.get(), m_operations.get(), *m_clock);
    }

    // Resets the service before the store and the store before the container, because each refers
    // to the next; the temporary folder goes last so it is deleted only after the library file is
    // released.
    void cleanup()
    {
        m_service.reset();
        m_store.reset();
        m_container.reset();
        m_settings.reset();
        m_defaults.reset();
        m_folder.reset();
    }

    void linuxCloneIsAPlainSparseCopyWithANewIdentity()
    {
        HalvaneVMConfig config = test::engineLinuxConfig();
        config.linuxGuestAgent = true;
        auto source = addSource(QStringLiteral("Ubuntu"), VMOSType::linux, config);
        source->setTags({QStringLiteral("web")});
        source->setNotes(QStringLiteral("notes"));
        source->setSshUsername(QStringLiteral("admin"));
        const VMBundle from(source->vmPath());
        // Everything a bundle may hold besides its disk.
        files::writeInPlace(from.filePath(VMBundle::efiVariablesFileName), QByteArray(4096, 'v'));
        // Owner read and write only, so the test can check that the copy keeps mode 0600.
        QFile::setPermissions(from.filePath(VMBundle::efiVariablesFileName), files::OwnerReadWrite);
        QDir().mkpath(from.filePath(QStringLiteral("Layers/inner")));
        files::writeInPlace(from.filePath(QStringLiteral("Layers/inner/file")), "nested");
        // A link to an absolute host path; the clone must keep it as a link with the same target
        // rather than copy the target's bytes.
        QVERIFY(QFile::link(QStringLiteral("/etc/hostname"), from.filePath(QStringLiteral("host-link"))));
        QDir().mkpath(from.filePath(QStringLiteral("Snapshots/6F9619FF-8B86-D011-B42D-00C04FC964FF")));
        for (const QString &name : {VMBundle::savedStateFileName, VMBundle::savedStateHashFileName,
                                    VMBundle::savedStateDevicesFileName, VMBundle::savedStateMediaFileName})
            files::writeInPlace(from.filePath(name), "state");
        // An ephemeral marker valid for one day; the clone's bundle must not carry it, and the
        // clone's record leaves ephemeral unset.
        from.writeEphemeralMarker(EphemeralInfo{m_clock->now(), m_clock->now().addDays(1), QUuid::createUuid()});
        // An existing identity reset token that the clone must replace with a fresh one.
        files::writeInPlace(GuestIdentityReset::markerPath(from), "SOURCE-TOKEN");

        // Collects the log lines written during the clone, for the two messages checked at the
        // end.
        LogCapture log;
        // runTask waits for the task and rethrows its failure.
        auto clone = test::runTask(m_service->cloneVM(source, QStringLiteral("Ubuntu Copy")));

        const VMBundle to(QDir(storage()).filePath(QStringLiteral("Ubuntu Copy")));
        // Exactly two entries, so no staging or temporary folder remains.
        QCOMPARE(storageEntries(), (QStringList{QStringLiteral("Ubuntu"), QStringLiteral("Ubuntu Copy")}));
        // The disk: same bytes, holes kept.
        const QString sourceDisk = from.filePath(VMBundle::rawDiskFileName);
        const QString cloneDisk = to.filePath(VMBundle::rawDiskFileName);
        QCOMPARE(facts(cloneDisk).size, 64 * VMCloneMiB);
        QVERIFY(contentOf(cloneDisk) == contentOf(sourceDisk));
        // The source disk has about 2 MiB allocated; the 4 MiB bound allows for file-system
        // granularity but fails if the copy filled its holes, which would allocate near 64 MiB.
        QVERIFY2(facts(cloneDisk).allocated <= 4 * VMCloneMiB, QByteArray::number(facts(cloneDisk).allocated));
        // Side files, folders and links copied as they are.
        QCOMPARE(contentOf(to.filePath(VMBundle::efiVariablesFileName)), QByteArray(4096, 'v'));
        QCOMPARE(facts(to.filePath(VMBundle::efiVariablesFileName)).mode, mode_t(0600));
        QCOMPARE(contentOf(to.filePath(QStringLiteral("Layers/inner/file"))), QByteArray("nested"));
        QCOMPARE(QFileInfo(to.filePath(QStringLiteral("host-link"))).symLinkTarget(), QStringLiteral("/etc/hostname"));
        // Never copied, or removed from the copy.
        for (const QString &name : {VMBundle::snapshotsDirectoryName, VMBundle::savedStateFileName,
                                    VMBundle::savedStateHashFileName, VMBundle::savedStateDevicesFileName,
                                    VMBundle::savedStateMediaFileName, VMBundle::ephemeralMarkerFileName})
            QVERIFY2(!QFileInfo::exists(to.filePath(name)), qPrintable(name));
        // The source keeps everything.
        QVERIFY(QFile::exists(from.filePath(VMBundle::savedStateFileName)));
        // The ephemeral marker also stays on the source.
        QVERIFY(QFile::exists(from.filePath(VMBundle::ephemeralMarkerFileName)));
        // A new identity and a new identity reset token.
        const HalvaneVMConfig copied = to.readConfig();
        // The MAC address is regenerated.
        QVERIFY(copied.macAddress != config.macAddress);
        // linuxPlatform must be present in the copy, with a new machine identifier.
        QVERIFY(copied.linuxPlatform && copied.linuxPlatform->machineIdentifierData
                                            != config.linuxPlatform->machineIdentifierData);
        // Settings unrelated to identity carry over unchanged.
        QCOMPARE(copied.cpuCount, config.cpuCount);
        const std::optional<QString> token = GuestIdentityReset::pendingToken(to);
        // 36 characters is the length of a hyphenated UUID in text form without braces (32 hex
        // digits plus 4 hyphens).
        QVERIFY(token && *token != QStringLiteral("SOURCE-TOKEN") && token->size() == 36);

        // The record.
        QVERIFY(clone->id() != source->id());
        QCOMPARE(clone->name(), QStringLiteral("Ubuntu Copy"));
        QCOMPARE(clone->vmPath(), to.directoryPath());
        QCOMPARE(clone->status(), VMStatus::stopped);
        QCOMPARE(clone->backendModeRaw(), QStringLiteral("native"));
        // Mounted images and USB storage become empty lists rather than staying unset.
        QCOMPARE(clone->mountedImages(), std::optional<QStringList>(QStringList()));
        QCOMPARE(clone->usbStorageDevices(), std::optional<QStringList>(QStringList()));
        QCOMPARE(clone->tags(), QStringList{QStringLiteral("web")});
        QCOMPARE(clone->notes(), std::optional<QString>(QStringLiteral("notes")));
        QCOMPARE(clone->sshUsername(), std::optional<QString>(QStringLiteral("admin")));
        // Ephemeral state and the auto-snapshot setting are not inherited.
        QCOMPARE(clone->ephemeral(), std::nullopt);
        QCOMPARE(clone->autoSnapshotBeforeAgentStart(), std::nullopt);
        // createdAt comes from the injected clock, not from wall time.
        QCOMPARE(clone->createdAt(), m_clock->now());
        // The returned record is the same object the main context holds.
        QCOMPARE(m_container->mainContext().vmRecord(clone->id()), clone);
        QVERIFY(!m_container->mainContext().hasChanges());
        QVERIFY(!m_gate->isBusy(source->id()));
        QVERIFY(m_operations->isEmpty());
        QVERIFY(log.contains(QStringLiteral("Cloned VM: Ubuntu to Ubuntu Copy")));
        QVERIFY(log.contains(QStringLiteral("Ubuntu was suspended; its saved memory state was not copied, so Ubuntu "
                                            "Copy will cold-boot from the disk as it was at suspend time")));
    }

    // Each row gives the clone name, a fault to stage, the expected error kind and a substring of
    // the expected description.
    void refusalsLeaveNothing_data()
    {
        QTest::addColumn<QString>("newName");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message"); // empty: not compared
        using K = HalvaneError::Kind;
        // A slash in the name is refused as invalid configuration.
        QTest::newRow("invalid name") << "a/b" << "" << int(K::invalidConfiguration) << "";
        // The name clash is found regardless of case: "ubuntu" against the existing "Ubuntu".
        QTest::newRow("name in another case") << "ubuntu" << "" << int(K::invalidConfiguration)
                                              << "A VM with name 'ubuntu' already exists";
        // A folder already in storage with no record behind it still blocks the clone.
        QTest::newRow("folder left by hand") << "Stray" << "folder" << int(K::vmCloneFailed)
                                             << "A directory named 'Stray' already exists in storage.";
        QTest::newRow("running source") << "Copy" << "running" << int(K::vmCloneFailed)
                                        << "Shut down the VM before cloning it.";
        // No message is checked; only the vmBusy kind is.
        QTest::newRow("busy source") << "Copy" << "busy" << int(K::vmBusy) << "";
        QTest::newRow("incomplete bundle") << "Copy" << "no disk" << int(K::vmCloneFailed)
                                           << "The source VM bundle is incomplete.";
        // A config file that is not JSON makes the source unreadable.
        QTest::newRow("unreadable configuration") << "Copy" << "bad config" << int(K::vmCloneFailed) << "";
        // A Windows source with a snapshot qcow2 in its bundle and no way to locate the disk tool.
        QTest::newRow("windows chain without the disk tool") << "Copy" << "no tool" << int(K::vmCloneFailed)
                                                             << "The disk image tool is missing from this build.";
    }

    void refusalsLeaveNothing()
    {
        QFETCH(QString, newName);
        QFETCH(QString, problem);
        QFETCH(int, kind);
        QFETCH(QString, message);
        // Only the "no tool" row uses a Windows source.
        const VMOSType os = problem == QStringLiteral("no tool") ? VMOSType::windows : VMOSType::linux;
        HalvaneVMConfig config = test::engineLinuxConfig();
        config.os = os;
        // The "no disk" row builds the bundle without its raw disk.
        auto source = addSource(QStringLiteral("Ubuntu"), os, config, problem != QStringLiteral("no disk"));
        const VMBundle from(source->vmPath());
        // Held in an optional so that, for the "busy" row, the claim lasts until the end of the
        // function, past the isBusy check.
        std::optional<VMOperationGate::Claim> claim;
        if (problem == QStringLiteral("folder"))
            QDir().mkpath(QDir(storage()).filePath(newName));
        if (problem == QStringLiteral("running"))
            source->setStatus(VMStatus::running);
        if (problem == QStringLiteral("busy"))
            claim = m_gate->claim(source->id(), source->name());
        if (problem == QStringLiteral("bad config"))
            files::writeInPlace(from.filePath(VMBundle::configFileName), "{ not json");
        if (problem == QStringLiteral("no tool")) {
            // A snapshot qcow2 inside the bundle, so this Windows source needs the image tool.
            QVERIFY(QDir().mkpath(from.filePath(QStringLiteral("Snapshots/A"))));
            QCOMPARE(test::qcow2::create(from.filePath(QStringLiteral("Snapshots/A/disk.qcow2")), 16 * VMCloneMiB),
                     QString());
            // An empty locator, so this service is never given a tool path.
            m_service = std::make_unique<VMCloneService>(*m_store, *m_settings, VMCloneService::ImageToolLocator{},
                                                         Logger(QStringLiteral("VMService")), m_gate.get(),
                                                         m_operations.get(), *m_clock);
        }
        // Taken after the staging above, so only what cloneVM leaves behind is compared.
        const QStringList before = storageEntries();
        try {
            test::runTask(m_service->cloneVM(source, newName));
            QFAIL("the clone was made");
        } catch (const HalvaneError &error) {
            QCOMPARE(int(error.kind()), kind);
            if (!message.isEmpty())
                QVERIFY2(error.description().contains(message), qPrintable(error.description()));
        }
        // A refusal leaves storage exactly as it was.
        QCOMPARE(storageEntries(), before);
        // No record is added for the refused clone.
        QCOMPARE(m_container->mainContext().vmRecords().size(), 1);
        // Only the test's own claim keeps the source busy; cloneVM must not leave one of its own.
        QCOMPARE(m_gate->isBusy(source->id()), problem == QStringLiteral("busy"));
        QVERIFY(m_operations->isEmpty());
    }

    // A Windows guest's overlay chain is merged into one standalone disk (real qemu-img).
    void windowsChainIsFlattened()
    {
        HalvaneVMConfig config = test::engineLinuxConfig();
        config.os = VMOSType::windows;
        auto source = addSource(QStringLiteral("Win"), VMOSType::windows, config, false);
        const VMBundle from(source->vmPath());
        const QString id = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
        QDir().mkpath(from.filePath(QStringLiteral("Snapshots/") + id));
        const QString base = from.filePath(QStringLiteral("Snapshots/") + id + QStringLiteral("/disk.qcow2"));
        // Base image of 32 MiB whose first MiB is filled with 0x5a.
        QCOMPARE(test::qcow2::create(base, 32 * VMCloneMiB), QString());
        QCOMPARE(test::qcow2::write(base, 0x5a, 0, VMCloneMiB), QString());
        // The overlay at the bundle root names its backing file by a path relative to the
        // overlay's folder, and gives no size, so it takes the backing image's size.
        QCOMPARE(test::runDiskTool(QemuImg, {QStringLiteral("create"), QStringLiteral("-f"), QStringLiteral("qcow2"),
                                             QStringLiteral("-b"), QStringLiteral("Snapshots/") + id + QStringLiteral("/disk.qcow2"),
                                             QStringLiteral("-F"), QStringLiteral("qcow2"),
                                             from.filePath(VMBundle::qcow2DiskFileName)}),
                 QString());
        // 0x33 at 8 MiB goes only into the overlay, so the merged disk must combine both layers.
        QCOMPARE(test::qcow2::write(from.filePath(VMBundle::qcow2DiskFileName), 0x33, 8 * VMCloneMiB, VMCloneMiB), QString());
        // A leftover reset marker in the source; the Windows clone's bundle must end up without
        // one.
        files::writeInPlace(GuestIdentityReset::markerPath(from), "LEFTOVER");

        // A 60-second timeout, because real qemu-img does the merging.
        auto clone = test::runTask(m_service->cloneVM(source, QStringLiteral("Win Copy")), std::chrono::seconds(60));
        const VMBundle to(clone->vmPath());
        // The clone's disk has no backing file.
        QCOMPARE(test::qcow2::backingPath(to.filePath(VMBundle::qcow2DiskFileName)), std::nullopt);
        QVERIFY(test::qcow2::sameContent(to.filePath(VMBundle::qcow2DiskFileName),
                                         from.filePath(VMBundle::qcow2DiskFileName)));
        QVERIFY(test::qcow2::isConsistent(to.filePath(VMBundle::qcow2DiskFileName)));
        QVERIFY(!QFileInfo::exists(to.filePath(VMBundle::snapshotsDirectoryName)));
        QVERIFY(!QFileInfo::exists(GuestIdentityReset::markerPath(to)));
        // The source's chain is untouched.
        QCOMPARE(test::qcow2::backingPath(from.filePath(VMBundle::qcow2DiskFileName)),
                 std::optional<QString>(QStringLiteral("Snapshots/") + id + QStringLiteral("/disk.qcow2")));
    }

    // Three chain snapshots under the live overlay: the clone gets one standalone disk with
    // the content the guest sees (real qemu-img).
    void windowsThreeSnapshotChainIsMerged()
    {
        HalvaneVMConfig config = test::engineLinuxConfig();
        config.os = VMOSType::windows;
        auto source = addSource(QStringLiteral("Win"), VMOSType::windows, config, false);
        const VMBundle from(source->vmPath());
        const QStringList ids{QStringLiteral("11111111-1111-1111-1111-111111111111"),
                              QStringLiteral("22222222-2222-2222-2222-222222222222"),
                              QStringLiteral("33333333-3333-3333-3333-333333333333")};
        // Path of the previous layer relative to the bundle; it is empty for the first layer,
        // which gets no backing file.
        QString below;
        for (int i = 0; i < ids.size(); ++i) {
            const QString layer = QStringLiteral("Snapshots/") + ids[i] + QStringLiteral("/disk.qcow2");
            QVERIFY(QDir().mkpath(from.filePath(QStringLiteral("Snapshots/") + ids[i])));
            QStringList create{QStringLiteral("create"), QStringLiteral("-f"), QStringLiteral("qcow2")};
            // Backing paths are relative to the new layer's own folder, so for the second layer
            // "Snapshots/<first id>/disk.qcow2" becomes "../<first id>/disk.qcow2"; section(u'/',
            // 1) keeps every field after the first.
            if (!below.isEmpty())
                create << QStringLiteral("-b") << QStringLiteral("../") + below.section(u'/', 1)
                       << QStringLiteral("-F") << QStringLiteral("qcow2");
            // The explicit 32M size is needed by the first layer, which has no backing file.
            create << from.filePath(layer) << QStringLiteral("32M");
            QCOMPARE(test::runDiskTool(QemuImg, create), QString());
            // Layer i fills MiB i with 0x10 + i: layer 0 writes 0x10 at 0, layer 1 writes 0x11 at
            // 1 MiB and layer 2 writes 0x12 at 2 MiB.
            QCOMPARE(test::qcow2::write(from.filePath(layer), 0x10 + i, quint64(i) * VMCloneMiB, VMCloneMiB), QString());
            below = layer;
        }
        // The live overlay at the bundle root stands on the last snapshot layer, named by its
        // bundle-relative path.
        QCOMPARE(test::runDiskTool(QemuImg, {QStringLiteral("create"), QStringLiteral("-f"), QStringLiteral("qcow2"),
                                             QStringLiteral("-b"), below, QStringLiteral("-F"), QStringLiteral("qcow2"),
                                             from.filePath(VMBundle::qcow2DiskFileName)}),
                 QString());
        // 4096 bytes of 0x44 at 1 MiB overwrite part of layer 1's data, so the merged view mixes
        // the live overlay with older layers.
        QCOMPARE(test::qcow2::write(from.filePath(VMBundle::qcow2DiskFileName), 0x44, VMCloneMiB, 4096), QString());

        auto clone = test::runTask(m_service->cloneVM(source, QStringLiteral("Win Copy")), std::chrono::seconds(60));
        const VMBundle to(clone->vmPath());
        QCOMPARE(test::qcow2::backingPath(to.filePath(VMBundle::qcow2DiskFileName)), std::nullopt);
        QVERIFY(test::qcow2::sameContent(to.filePath(VMBundle::qcow2DiskFileName),
                                         from.filePath(VMBundle::qcow2DiskFileName)));
        QVERIFY(!QFileInfo::exists(to.filePath(VMBundle::snapshotsDirectoryName)));
        // All three of the source's snapshot folders remain, in name order.
        QCOMPARE(QDir(from.filePath(VMBundle::snapshotsDirectoryName)).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                 ids);
    }

    // A layered disk keeps the layers its live chain uses and loses those only snapshots used.
    void layeredLinuxKeepsOnlyLiveLayers()
    {
        auto source = addSource(QStringLiteral("Layered"), VMOSType::linux, test::engineLinuxConfig(), false);
        const VMBundle from(source->vmPath());
        const QString base = QStringLiteral("Layers/AAAAAAAA-0000-0000-0000-000000000001.img");
        const QString snapshotOnly = QStringLiteral("Layers/BBBBBBBB-0000-0000-0000-000000000002.asif");
        const QString top = QStringLiteral("Layers/CCCCCCCC-0000-0000-0000-000000000003.asif");
        QVERIFY(QDir().mkpath(from.filePath(QStringLiteral("Layers"))));
        // A real chain: which layers the live disk still stands on is read from the images.
        files::writeInPlace(from.filePath(base), QByteArray());
        QVERIFY(QFile::resize(from.filePath(base), VMCloneMiB));
        // Creates a qcow2 overlay whose backing path is relative to the image's own folder: a bare
        // file name for images in Layers, and "Layers/..." for the live disk at the bundle root.
        const auto overlay = [&](const QString &image, const QString &below, const QString &belowFormat) {
            QCOMPARE(test::runDiskTool(QStringLiteral("qemu-img"),
                                       {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                        QStringLiteral("qcow2"), QStringLiteral("-b"), below, QStringLiteral("-F"),
                                        belowFormat, from.filePath(image)}),
                     QString());
        };
        // snapshotOnly stands on base, but only the snapshot manifest lists it.
        overlay(snapshotOnly, base.section(u'/', 1), QStringLiteral("raw"));
        overlay(top, base.section(u'/', 1), QStringLiteral("raw"));
        // The live disk stands on top, which stands on base.
        overlay(VMBundle::layeredDiskFileName, top, QStringLiteral("qcow2"));
        QCOMPARE(test::qcow2::write(from.filePath(VMBundle::layeredDiskFileName), 0x5a, 0, 4096), QString());
        // Builds a manifest with the given layers and a 64 MiB virtual size, so the expected clone
        // manifest can be produced byte for byte.
        const auto manifest = [](QStringList layers) {
            LayeredDiskManifest value;
            value.layers = std::move(layers);
            value.virtualSizeBytes = 64 * VMCloneMiB;
            return writeJson(value.toJson());
        };
        files::writeInPlace(from.filePath(VMBundle::layerManifestFileName), manifest({base, top}));
        const QString snapshot = QStringLiteral("Snapshots/6F9619FF-8B86-D011-B42D-00C04FC964FF");
        QVERIFY(QDir().mkpath(from.filePath(snapshot)));
        // The snapshot's manifest names base and snapshotOnly; snapshotOnly is used by no live
        // chain, so the clone should drop it.
        files::writeInPlace(from.filePath(snapshot + QStringLiteral("/layers.json")), manifest({base, snapshotOnly}));

        auto clone = test::runTask(m_service->cloneVM(source, QStringLiteral("Layered Copy")));
        const VMBundle to(clone->vmPath());
        // The live manifest is copied byte for byte.
        QCOMPARE(files::read(to.filePath(VMBundle::layerManifestFileName)), manifest({base, top}));
        // The clone's Layers folder holds exactly the two live layers.
        QCOMPARE(QDir(to.filePath(QStringLiteral("Layers"))).entryList(QDir::Files),
                 (QStringList{base.section(u'/', 1), top.section(u'/', 1)}));
        QVERIFY(test::qcow2::sameContent(to.filePath(VMBundle::layeredDiskFileName),
                                         from.filePath(VMBundle::layeredDiskFileName)));
        QVERIFY(!QFileInfo::exists(to.filePath(VMBundle::snapshotsDirectoryName)));
        // A Linux clone gets a pending identity reset token.
        QVERIFY(GuestIdentityReset::pendingToken(to));
        // The source keeps its snapshot-only layer.
        QVERIFY(QFileInfo::exists(from.filePath(snapshotOnly)));
    }

    // Host ports other bundles record are not handed out again.
    void identityAvoidsRecordedPorts()
    {
        // Another bundle records Windows share port 47000.
        HalvaneVMConfig other = test::engineLinuxConfig();
        other.os = VMOSType::windows;
        other.windowsShares = WindowsSharesConfig{true, 47000, QStringLiteral("a")};
        addSource(QStringLiteral("Other"), VMOSType::windows, other, false);
        HalvaneVMConfig config = other;
        // The source records port 47001 and share token "b".
        config.windowsShares = WindowsSharesConfig{true, 47001, QStringLiteral("b")};
        auto source = addSource(QStringLiteral("Win"), VMOSType::windows, config, false);
        // A 1 MiB qcow2 disk gives the Windows source a disk to copy.
        QCOMPARE(test::qcow2::create(VMBundle(source->vmPath()).filePath(VMBundle::qcow2DiskFileName), VMCloneMiB),
                 QString());

        auto clone = test::runTask(m_service->cloneVM(source, QStringLiteral("Win Copy")), std::chrono::seconds(60));
        const HalvaneVMConfig copied = VMBundle(clone->vmPath()).readConfig();
        QVERIFY(copied.windowsShares);
        // The new port lands in 47002 to 47099, past the two recorded ports 47000 and 47001.
        QVERIFY(copied.windowsShares->hostPort >= 47002 && copied.windowsShares->hostPort <= 47099);
        // The share token is regenerated as well.
        QVERIFY(copied.windowsShares->token != QStringLiteral("b"));
        QVERIFY(copied.macAddress != config.macAddress);
    }

    // A clone reported as failed leaves neither its folder nor a record a later save could write.
    void failedSaveRemovesTheClone()
    {
        auto source = addSource(QStringLiteral("Ubuntu"), VMOSType::linux, test::engineLinuxConfig());
        // Makes library saves fail, so cloneVM's final save throws.
        test::failLibrarySaves(m_folder->filePath(QStringLiteral("Halvane.store")), true);
        // Any exception derived from std::exception satisfies this check.
        QVERIFY_THROWS_EXCEPTION(std::exception, test::runTask(m_service->cloneVM(source, QStringLiteral("Copy"))));
        test::failLibrarySaves(m_folder->filePath(QStringLiteral("Halvane.store")), false);
        QCOMPARE(storageEntries(), QStringList{QStringLiteral("Ubuntu")});
        QVERIFY(!m_gate->isBusy(source->id()));
        // A later save must not write the clone's record; reopening the store below reads only
        // what reached the file.
        m_container->mainContext().save();
        // The store and the service refer to the container's context, so they are dropped before
        // the container.
        m_store.reset();
        m_service.reset();
        m_container.reset();
        m_container = ModelContainer::open(m_folder->filePath(QStringLiteral("Halvane.store")));
        QCOMPARE(m_container->mainContext().vmRecords().size(), 1);
    }

    void clonesOfClonesKeepDistinctPorts()
    {
        HalvaneVMConfig config = test::engineLinuxConfig();
        // A forward from host port 48022 to guest port 22, which each clone must remap.
        PortForwardRule rule;
        rule.hostPort = 48022;
        rule.guestPort = 22;
        config.portForwards = QList<PortForwardRule>{rule};
        auto source = addSource(QStringLiteral("Base"), VMOSType::linux, config);
        auto first = test::runTask(m_service->cloneVM(source, QStringLiteral("One")));
        // A second clone of the same source, made after the first clone's bundle has recorded its
        // port.
        auto second = test::runTask(m_service->cloneVM(source, QStringLiteral("Two")));
        const qint64 a = VMBundle(first->vmPath()).readConfig().portForwards->at(0).hostPort;
        const qint64 b = VMBundle(second->vmPath()).readConfig().portForwards->at(0).hostPort;
        // Neither clone keeps the source's port, and the two clones differ from each other.
        QVERIFY(a != 48022 && b != 48022 && a != b);
    }
};

// Expands to the test program's main, which runs every private slot of TestVMClone.
HALVANE_TEST_MAIN(TestVMClone)
#include "tst_vmclone.moc"
