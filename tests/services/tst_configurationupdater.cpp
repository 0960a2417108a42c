/*
 * Drives VMConfigurationUpdater against real VM folders on disk and checks what each edit leaves
 * behind. Each test builds a fixture that wires a record store, a manual clock, an operation gate
 * and a resource lookup into the updater. It adds a stopped VM with a config.json and a 16 GiB
 * disk, runs updateVMConfiguration through errorOf, and then reads back the config file, the
 * record fields and the disk. Windows guests get a qcow2 disk made by the image tool, and other
 * families get a raw disk.img. Host facts are swapped in by scoped Override objects, and refusals
 * are matched by their exact description text.
 */
#include "core/async/Clock.h"
#include "core/files/FileIO.h"
#include "core/host/HostSystem.h"
#include "core/process/ProcessRunner.h"
#include "engine/VMBundle.h"
#include "engine/qemu/QEMUImageTool.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "engine/qemu/VZQEMUHostAccess.h"
#include "models/HalvaneError.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMRecord.h"
#include "platform/virtualization/VZHostSupport.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/provisioning/VMConfigurationUpdater.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "support/RecordListPublisher.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace halvane;

namespace {

// Bytes in one GiB. Every VM the fixture adds starts at 16 of these, 17179869184 bytes, in the
// config, the record and the disk.
constexpr quint64 ConfigurationUpdaterGiB = 1024ull * 1024 * 1024;
// Creation and update stamp of every new record. An updatedAt equal to Now afterwards shows the
// updater took its time from the fixture's clock.
const QDateTime Earlier(QDate(2025, 7, 1), QTime(9, 0), Qt::UTC);
// Time the fixture's ManualClock reports to the updater.
const QDateTime Now(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

QString imageTool()
{
    // Falls back to the fixed image tool path when locate() finds nothing, so a path to start is
    // always returned; the fixture's tool field starts from this same value.
    return QEMUImageTool::locate().value_or(QEMUImageTool::DebianImageTool);
}

// What qemu-img itself reports of an image.
quint64 qemuVirtualSize(const QString &image)
{
    // Returns 0 when the tool fails or runs past 30 seconds. 0 never equals an expected size, so a
    // broken tool makes the comparison fail instead of passing.
    QProcess process;
    process.start(imageTool(), {QStringLiteral("info"), QStringLiteral("--output=json"), image});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return 0;
    // JSON numbers come back as doubles; multiples of a GiB at these sizes convert back to quint64
    // exactly.
    return quint64(QJsonDocument::fromJson(process.readAllStandardOutput()).object().value(
                       QStringLiteral("virtual-size")).toDouble());
}

// On failure the zero-initialised struct is returned, so st_size and st_blocks then read as 0.
struct stat statOf(const QString &path)
{
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info;
}

// The keys "config.json" holds, read without our decoder.
QJsonObject configKeys(const QString &bundle)
{
    // A missing or unparsable file yields an empty object, on which every contains() check reports
    // the key as absent.
    QFile file(bundle + QStringLiteral("/config.json"));
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Runs the task to completion with a 60-second limit. Success gives an empty optional and a
// HalvaneError is returned as it is. Any other exception is logged and wrapped as an unknown
// error, so the test still sees a failure instead of the exception escaping the slot.
std::optional<HalvaneError> errorOf(Task<void> task)
{
    try {
        test::runTask(task, std::chrono::seconds(60));
    } catch (const HalvaneError &error) {
        return error;
    } catch (const std::exception &error) {
        qWarning("unexpected error: %s", error.what());
        return HalvaneError::unknown(ErrorInfo::from(error));
    }
    return std::nullopt;
}

class ConfigurationUpdaterFixture
{
public:
    // Members are built in declaration order, not initialiser-list order. gate and tool are
    // declared before updater, so &gate and the lambda's reads of tool are valid. The lambda reads
    // tool on every call, so a test that changes or resets tool after construction affects the
    // next update.
    ConfigurationUpdaterFixture()
        : container(ModelContainer::open(root.path() + QStringLiteral("/Halvane.store"))),
          store(&container->mainContext()),
          clock(Now),
          updater(store, [this] { return resources(); }, clock, &gate)
    {
        // Attached after construction; cpuOnlyTouchesCPU counts the publications made through it.
        store.setPublisher(&publisher);
    }

    // A stopped VM of the guest family with a 16 ConfigurationUpdaterGiB disk of the family's kind.
    std::shared_ptr<VMRecord> addVM(VMOSType os, const std::function<void(HalvaneVMConfig &)> &edit = {})
    {
        // The running counter makes each folder name unique within one fixture, for example
        // "linux1" and then "linux2" when the family's raw value is "linux".
        const QString path = root.path() + QStringLiteral("/VMs/") + rawValue(os) + QString::number(++count);
        QDir().mkpath(path);
        HalvaneVMConfig config;
        config.os = os;
        config.cpuCount = 2;
        config.memoryBytes = 4096ull * 1024 * 1024;
        config.diskSizeBytes = 16 * ConfigurationUpdaterGiB;
        config.macAddress = QStringLiteral("52:54:00:aa:bb:cc");
        config.display = VMDisplayConfig{1280, 800, 80};
        // Runs after the defaults and before the write, so tests can preset fields that must
        // survive an unrelated edit.
        if (edit)
            edit(config);
        config.write(path + QStringLiteral("/config.json"));
        // Windows bundles get a qcow2 image with a 16 GiB virtual size made by the image tool.
        // Other families get a raw file extended by resize() without writing data, which the
        // sparse check in diskGrowsOnly relies on.
        if (os == VMOSType::windows) {
            QProcess process;
            process.start(imageTool(), {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                        QStringLiteral("qcow2"), path + QStringLiteral("/disk.qcow2"),
                                        QString::number(16 * ConfigurationUpdaterGiB)});
            process.waitForFinished(30000);
        } else {
            QFile disk(path + QStringLiteral("/disk.img"));
            disk.open(QIODevice::WriteOnly);
            disk.resize(qint64(16 * ConfigurationUpdaterGiB));
        }
        // Record fields mirror the config file: 4096 MB matches 4096 MiB of memoryBytes, and the
        // disk is the same 16 GiB.
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = QStringLiteral("VM %1").arg(count);
        fields.osType = os;
        fields.vmPath = path;
        fields.cpuCount = 2;
        fields.memoryMB = 4096;
        fields.diskSizeBytes = qint64(16 * ConfigurationUpdaterGiB);
        fields.createdAt = Earlier;
        fields.updatedAt = Earlier;
        auto record = std::make_shared<VMRecord>(fields);
        // Inserting and saving leaves the context with no pending changes, so hasChanges() after
        // an update reflects only what the updater did.
        container->mainContext().insert(record);
        container->mainContext().save();
        return record;
    }

    Task<void> update(const std::shared_ptr<VMRecord> &vm, const VMConfiguration &edit)
    {
        return updater.updateVMConfiguration(vm, edit);
    }

    // The located components, as far as the updater looks at them.
    std::optional<QEMURuntimeResources> resources() const
    {
        // A reset tool stands for components that could not be located, and the updater then gets
        // no resources at all.
        if (!tool)
            return std::nullopt;
        QEMURuntimeResources located;
        // The emulator path is placed in the image tool's folder, so a tool path in a missing
        // folder also yields an emulator path in that folder.
        located.executable = QFileInfo(*tool).path() + QStringLiteral("/qemu-system-aarch64");
        located.imageTool = *tool;
        return located;
    }

    // Reads the config back from disk through VMBundle, so comparisons see what was written and
    // not an in-memory copy.
    HalvaneVMConfig config(const VMRecord &vm) const { return VMBundle(vm.vmPath()).readConfig(); }

    QTemporaryDir root;
    std::unique_ptr<ModelContainer> container;
    test::RecordListPublisher publisher;
    VMRecordStore store;
    ManualClock clock;
    VMOperationGate gate;
    // Starts from imageTool(), which always returns a path, so resources() answers until a test
    // changes this.
    std::optional<QString> tool = imageTool();
    VMConfigurationUpdater updater;
    int count = 0;
};

} // namespace

class TestConfigurationUpdater : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refusesUnlessShutDown_data();
    void refusesUnlessShutDown();
    void refusesOutOfRangeAndBusy();
    void cpuOnlyTouchesCPU();
    void recordFieldsAndBookmarks();
    void diskGrowsOnly_data();
    void diskGrowsOnly();
    void laterRefusalLeavesTheDiskAlone();
    void windowsDiskNeedsTheImageTool();
    void windowsFields();
    void sharePortAndTokenAreKept();
    void familyFieldsAreIgnoredElsewhere();
    void hostOnlyNetwork_data();
    void hostOnlyNetwork();
    void portForwards();
    void missingAndUnreadableFolders();
};

// Only stopped and error records may be edited. Running, starting and paused are refused.
void TestConfigurationUpdater::refusesUnlessShutDown_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("stopped") << int(VMStatus::stopped) << true;
    QTest::newRow("error") << int(VMStatus::error) << true;
    QTest::newRow("running") << int(VMStatus::running) << false;
    QTest::newRow("starting") << int(VMStatus::starting) << false;
    QTest::newRow("paused") << int(VMStatus::paused) << false;
}

void TestConfigurationUpdater::refusesUnlessShutDown()
{
    QFETCH(int, status);
    QFETCH(bool, allowed);
    ConfigurationUpdaterFixture fixture;
    const auto vm = fixture.addVM(VMOSType::linux);
    // Only the record's status changes; the VM folder and config are the same in every row.
    vm->setStatus(VMStatus(status));
    VMConfiguration edit;
    edit.cpuCount = 6;
    const std::optional<HalvaneError> error = errorOf(fixture.update(vm, edit));
    if (allowed) {
        QVERIFY(!error);
        QCOMPARE(fixture.config(*vm).cpuCount, 6);
    } else {
        QVERIFY(error);
        QCOMPARE(error->description(),
                 QStringLiteral("Invalid configuration: Shut down the VM before changing its configuration."));
        // A refusal leaves both the file and the record at the original 2 CPUs.
        QCOMPARE(fixture.config(*vm).cpuCount, 2);
        QCOMPARE(vm->cpuCount(), 2);
    }
    // The gate holds no claim afterwards, whether the update succeeded or was refused, so the
    // updater releases its claim on both paths.
    QVERIFY(fixture.gate.busyVMIDs().isEmpty());
}

void TestConfigurationUpdater::refusesOutOfRangeAndBusy()
{
    ConfigurationUpdaterFixture fixture;
    const auto vm = fixture.addVM(VMOSType::linux);
    VMConfiguration edit;
    // 128 is below the 256 MB floor, so the range check refuses the edit before anything is
    // written.
    edit.memoryMB = 128;
    std::optional<HalvaneError> error = errorOf(fixture.update(vm, edit));
    QVERIFY(error);
    QCOMPARE(error->description(), QStringLiteral("Invalid configuration: Memory must be between 256 MB and "
                                                  "16777216 MB."));

    // Claims the VM as another operation would. The next, valid edit of 8192 MB is then refused as
    // busy and memory stays at 4096.
    fixture.gate.begin(vm->id(), vm->name());
    edit.memoryMB = 8192;
    error = errorOf(fixture.update(vm, edit));
    QVERIFY(error);
    QCOMPARE(error->description(), HalvaneError::vmBusy(vm->name()).description());
    QCOMPARE(vm->memoryMB(), 4096);
    // The refusal leaves the other holder's claim in place.
    QVERIFY(fixture.gate.isBusy(vm->id()));
}

void TestConfigurationUpdater::cpuOnlyTouchesCPU()
{
    ConfigurationUpdaterFixture fixture;
    // The preset clipboard flag gives the whole-config comparison an unrelated field that must
    // come through unchanged.
    const auto vm = fixture.addVM(VMOSType::linux, [](HalvaneVMConfig &config) { config.linuxClipboard = true; });
    const HalvaneVMConfig before = fixture.config(*vm);
    const struct stat diskBefore = statOf(vm->vmPath() + QStringLiteral("/disk.img"));
    VMConfiguration edit;
    edit.cpuCount = 8;
    QVERIFY(!errorOf(fixture.update(vm, edit)));

    // Whole-struct equality with only cpuCount changed catches any other field the updater might
    // touch.
    HalvaneVMConfig expected = before;
    expected.cpuCount = 8;
    QCOMPARE(fixture.config(*vm), expected);
    QCOMPARE(vm->cpuCount(), 8);
    QCOMPARE(vm->memoryMB(), 4096);
    QCOMPARE(vm->updatedAt(), Now);
    // The raw disk keeps its size when the edit carries no disk size.
    QCOMPARE(statOf(vm->vmPath() + QStringLiteral("/disk.img")).st_size, diskBefore.st_size);
    // The updater saved the context itself; no change is left pending.
    QVERIFY(!fixture.container->mainContext().hasChanges());
    QVERIFY(fixture.publisher.publications > 0);
}

void TestConfigurationUpdater::recordFieldsAndBookmarks()
{
    ConfigurationUpdaterFixture fixture;
    const auto vm = fixture.addVM(VMOSType::linux);
    // Existing bookmarks for /a and /b, which the edit's map is merged into.
    vm->setBookmarksByPath(QMap<QString, QByteArray>{{QStringLiteral("/a"), "old-a"}, {QStringLiteral("/b"), "b"}});
    VMConfiguration edit;
    edit.memoryMB = 6144;
    edit.displayResolution = DisplayResolution{1920, 1200};
    edit.sharedFolders = QList<SharedFolder>{{QUuid::createUuid(), QStringLiteral("/srv"), QStringLiteral("srv"), true}};
    edit.mountedImages = QStringList{QStringLiteral("/isos/tools.iso")};
    edit.pendingInstallerImagePath = QStringLiteral("/isos/debian.iso");
    edit.usbStorageDevices = QStringList{QStringLiteral("/images/usb.img")};
    // After the merge /a holds the new value, /b is kept and /c is added, as the comparison below
    // expects.
    edit.bookmarksByPath = QMap<QString, QByteArray>{{QStringLiteral("/a"), "new-a"}, {QStringLiteral("/c"), "c"}};
    QVERIFY(!errorOf(fixture.update(vm, edit)));

    const HalvaneVMConfig config = fixture.config(*vm);
    // 6144 MB is written to the config as 6144 * 1024 * 1024 = 6442450944 bytes.
    QCOMPARE(config.memoryBytes, 6144ull * 1024 * 1024);
    // Only width and height change; the third display value keeps the 80 set when the VM was
    // added.
    QCOMPARE(config.display, (VMDisplayConfig{1920, 1200, 80}));
    QCOMPARE(vm->memoryMB(), 6144);
    QCOMPARE(vm->displayResolution(), edit.displayResolution);
    QCOMPARE(vm->sharedFolders(), *edit.sharedFolders);
    QCOMPARE(vm->mountedImages(), edit.mountedImages);
    QCOMPARE(vm->pendingInstallerImagePath(), edit.pendingInstallerImagePath);
    QCOMPARE(vm->usbStorageDevices(), edit.usbStorageDevices);
    QCOMPARE(vm->bookmarksByPath(), (std::optional(QMap<QString, QByteArray>{
                                         {QStringLiteral("/a"), "new-a"}, {QStringLiteral("/b"), "b"},
                                         {QStringLiteral("/c"), "c"}})));
}

// For each family: 16 GB equals the current disk and is accepted, 15 GB would shrink it and is
// refused, and 40 GB grows it.
void TestConfigurationUpdater::diskGrowsOnly_data()
{
    QTest::addColumn<int>("os");
    QTest::addColumn<int>("sizeGB");
    QTest::addColumn<bool>("allowed");
    for (VMOSType os : {VMOSType::linux, VMOSType::windows}) {
        const QByteArray family = rawValue(os).toUtf8();
        QTest::addRow("%s: equal", family.constData()) << int(os) << 16 << true;
        QTest::addRow("%s: one gigabyte less", family.constData()) << int(os) << 15 << false;
        QTest::addRow("%s: larger", family.constData()) << int(os) << 40 << true;
    }
}

void TestConfigurationUpdater::diskGrowsOnly()
{
    QFETCH(int, os);
    QFETCH(int, sizeGB);
    QFETCH(bool, allowed);
    ConfigurationUpdaterFixture fixture;
    const VMOSType family = VMOSType(os);
    const auto vm = fixture.addVM(family);
    const QString raw = vm->vmPath() + QStringLiteral("/disk.img");
    const QString qcow2 = vm->vmPath() + QStringLiteral("/disk.qcow2");
    VMConfiguration edit;
    edit.diskSizeGB = sizeGB;
    const std::optional<HalvaneError> error = errorOf(fixture.update(vm, edit));

    // Allowed rows expect sizeGB GiB, for example 40 * 1073741824 = 42949672960 bytes. Refused
    // rows expect the untouched 16 GiB.
    const quint64 expected = allowed ? quint64(sizeGB) * ConfigurationUpdaterGiB : 16 * ConfigurationUpdaterGiB;
    if (!allowed) {
        QVERIFY(error);
        QCOMPARE(error->description(),
                 QStringLiteral("Invalid configuration: The system disk can only grow; shrinking is not supported."));
    } else {
        QVERIFY(!error);
    }
    QCOMPARE(fixture.config(*vm).diskSizeBytes, expected);
    QCOMPARE(quint64(vm->diskSizeBytes()), expected);
    if (family == VMOSType::windows) {
        // The qcow2 virtual size comes from qemu-img, not from the file length.
        QCOMPARE(qemuVirtualSize(qcow2), expected);
    } else {
        // The raw file length must match, while fewer than 1 MiB of 512-byte blocks may be
        // allocated.
        const struct stat info = statOf(raw);
        QCOMPARE(quint64(info.st_size), expected);
        // Grown sparsely: nothing was written.
        QVERIFY(qint64(info.st_blocks) * 512 < 1024 * 1024);
    }
}

// The disk growth comes first in the edit, but the nested virtualization request is refused by the
// host facts. Nothing is resized, so every check runs before any change is applied.
void TestConfigurationUpdater::laterRefusalLeavesTheDiskAlone()
{
    ConfigurationUpdaterFixture fixture;
    VZHostSupport::Facts facts;
    facts.nestedVirtualizationSupported = false;
    // Swaps the host facts in until the end of the scope.
    VZHostSupport::Override host(facts);
    const auto vm = fixture.addVM(VMOSType::linux);
    VMConfiguration edit;
    edit.diskSizeGB = 64;
    edit.linuxNestedVirtualization = true;
    const std::optional<HalvaneError> error = errorOf(fixture.update(vm, edit));
    QVERIFY(error);
    // Still 16 GiB although 64 was asked for.
    QCOMPARE(statOf(vm->vmPath() + QStringLiteral("/disk.img")).st_size, qint64(16 * ConfigurationUpdaterGiB));
    QCOMPARE(fixture.config(*vm).diskSizeBytes, 16 * ConfigurationUpdaterGiB);
    // The key was never written, not even as false.
    QCOMPARE(fixture.config(*vm).linuxNestedVirtualization, std::nullopt);
}

void TestConfigurationUpdater::windowsDiskNeedsTheImageTool()
{
    ConfigurationUpdaterFixture fixture;
    const auto vm = fixture.addVM(VMOSType::windows);
    // A tool path inside a folder that does not exist. Growing the qcow2 needs the tool, so the
    // update is refused.
    fixture.tool = fixture.root.path() + QStringLiteral("/missing/qemu-img");
    VMConfiguration edit;
    edit.diskSizeGB = 32;
    edit.windowsClipboard = true;
    const std::optional<HalvaneError> error = errorOf(fixture.update(vm, edit));
    QVERIFY(error);
    QCOMPARE(error->description(), QStringLiteral("Invalid configuration: The disk image tool is missing from this build."));
    // Neither the image nor the clipboard setting changed, so the refusal applied none of the
    // edit.
    QCOMPARE(qemuVirtualSize(vm->vmPath() + QStringLiteral("/disk.qcow2")), 16 * ConfigurationUpdaterGiB);
    QCOMPARE(fixture.config(*vm).windowsClipboard, std::nullopt);

    // With the tool reset, resources() yields nothing and the same edit is still refused.
    fixture.tool.reset();
    QVERIFY(errorOf(fixture.update(vm, edit)));
    // Without growth no tool is needed.
    edit.diskSizeGB.reset();
    // The same edit without diskSizeGB succeeds even with no resources located.
    QVERIFY(!errorOf(fixture.update(vm, edit)));
    QCOMPARE(fixture.config(*vm).windowsClipboard, std::optional(true));
}

void TestConfigurationUpdater::windowsFields()
{
    ConfigurationUpdaterFixture fixture;
    // Presets that the first edit must clear from config.json.
    const auto vm = fixture.addVM(VMOSType::windows, [](HalvaneVMConfig &config) {
        config.windowsGraphics = WindowsGraphicsMode::accelerated;
        config.windowsGraphicsAutoDisabled = true;
        config.windowsDynamicResolution = false;
    });
    // A counter file and an empty stray disk.img in a Windows bundle, which the first update is
    // expected to delete.
    const QString counter = vm->vmPath() + QStringLiteral("/graphics-driver-misses");
    files::writeAtomically(counter, "1");
    QFile stray(vm->vmPath() + QStringLiteral("/disk.img"));
    QVERIFY(stray.open(QIODevice::WriteOnly));
    stray.close();

    VMConfiguration edit;
    edit.windowsGraphics = WindowsGraphicsMode::basic;
    edit.windowsDynamicResolution = true;
    edit.windowsFileDrop = false;
    // Going back to basic graphics and dynamic resolution removes those keys instead of writing
    // them. The auto-disabled flag goes too, while windowsFileDrop false is written explicitly.
    QVERIFY(!errorOf(fixture.update(vm, edit)));
    const QJsonObject keys = configKeys(vm->vmPath());
    QVERIFY(!keys.contains(QStringLiteral("windowsGraphics")));
    QVERIFY(!keys.contains(QStringLiteral("windowsGraphicsAutoDisabled")));
    QVERIFY(!keys.contains(QStringLiteral("windowsDynamicResolution")));
    QCOMPARE(keys.value(QStringLiteral("windowsFileDrop")), QJsonValue(false));
    QVERIFY(!QFileInfo::exists(counter));
    QVERIFY(!QFileInfo::exists(stray.fileName()));

    // A fresh edit, so only the graphics mode and dynamic resolution change; values that are not
    // the defaults are written as explicit keys.
    edit = {};
    edit.windowsGraphics = WindowsGraphicsMode::accelerated;
    edit.windowsDynamicResolution = false;
    QVERIFY(!errorOf(fixture.update(vm, edit)));
    QCOMPARE(fixture.config(*vm).windowsGraphics, std::optional(WindowsGraphicsMode::accelerated));
    QCOMPARE(fixture.config(*vm).windowsDynamicResolution, std::optional(false));
}

void TestConfigurationUpdater::sharePortAndTokenAreKept()
{
    ConfigurationUpdaterFixture fixture;
    const auto vm = fixture.addVM(VMOSType::windows);
    VMConfiguration edit;
    edit.windowsShares = true;
    QVERIFY(!errorOf(fixture.update(vm, edit)));
    const std::optional<WindowsSharesConfig> first = fixture.config(*vm).windowsShares;
    QVERIFY(first);
    QVERIFY(first->enabled);
    // The first enabling picks a host port in 47000-47099 and a 32-character lowercase hex token.
    QVERIFY(first->hostPort >= 47000 && first->hostPort <= 47099);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(first->token).hasMatch());

    edit.windowsShares = false;
    QVERIFY(!errorOf(fixture.update(vm, edit)));
    // Disabling keeps the port and token and only clears enabled.
    QCOMPARE(fixture.config(*vm).windowsShares, (std::optional(WindowsSharesConfig{false, first->hostPort, first->token})));
    edit.windowsShares = true;
    QVERIFY(!errorOf(fixture.update(vm, edit)));
    // Enabling again restores exactly the first values rather than generating new ones.
    QCOMPARE(fixture.config(*vm).windowsShares, first);
}

void TestConfigurationUpdater::familyFieldsAreIgnoredElsewhere()
{
    ConfigurationUpdaterFixture fixture;
    HostSystem::Facts facts;
    facts.platformVersion = QVersionNumber(26, 0);
    // These host facts stay in force for the whole test, including the Linux edit at the end.
    HostSystem::Override older(facts);
    // Windows and macOS guests ignore the Linux-only fields and serialConsole, and macOS also
    // ignores the Windows fields. The edit succeeds and the config file stays equal to its earlier
    // state.
    for (VMOSType os : {VMOSType::windows, VMOSType::macOS}) {
        const auto vm = fixture.addVM(os);
        const HalvaneVMConfig before = fixture.config(*vm);
        VMConfiguration edit;
        edit.linuxSecureBoot = true;
        edit.linuxRosetta = true;
        edit.linuxNestedVirtualization = true;
        edit.serialConsole = true;
        if (os == VMOSType::macOS) {
            edit.windowsShares = true;
            edit.windowsClipboard = true;
        }
        QVERIFY(!errorOf(fixture.update(vm, edit)));
        QCOMPARE(fixture.config(*vm), before);
    }
    // The same edit of a Linux guest asks the host for the firmware with Microsoft's keys.
    const auto linux = fixture.addVM(VMOSType::linux);
    VMConfiguration edit;
    edit.linuxSecureBoot = true;
    // Points the firmware lookup at a path that does not exist. The scope guard unsets the
    // variable on every exit, including an early return from a failed QCOMPARE.
    qputenv("HALVANE_QEMU_NVRAM", "/nonexistent/AAVMF_VARS.ms.fd");
    const auto restore = qScopeGuard([] { qunsetenv("HALVANE_QEMU_NVRAM"); });
    const std::optional<HalvaneError> error = errorOf(fixture.update(linux, edit));
    QVERIFY(error);
    // The message names the standard firmware path and package, not the overridden path.
    QCOMPARE(error->description(),
             QStringLiteral("Invalid configuration: Secure Boot for Linux guests needs the UEFI firmware with "
                            "Microsoft's keys (/usr/share/AAVMF/AAVMF_VARS.ms.fd, from the qemu-efi-aarch64 package), "
                            "which is not installed on this computer."));
}

void TestConfigurationUpdater::hostOnlyNetwork_data()
{
    QTest::addColumn<int>("os");
    QTest::addColumn<bool>("bridge");
    QTest::addColumn<QString>("refusal");
    // Rows: Linux with the bridge is accepted, Windows is refused even with the bridge, and Linux
    // without the bridge is refused with setup instructions.
    QTest::newRow("Linux with the bridge set up") << int(VMOSType::linux) << true << QString();
    QTest::newRow("Windows") << int(VMOSType::windows) << true
                             << QStringLiteral("Host-only networking is not available for Windows VMs.");
    QTest::newRow("Linux without the bridge")
        << int(VMOSType::linux) << false
        << QStringLiteral("Host-only networking is not set up on this computer. There is no bridge \u201chalvane0\u201d "
                          "on this computer: an administrator creates it once, without an uplink, with a DHCP server "
                          "such as dnsmasq on it.");
}

void TestConfigurationUpdater::hostOnlyNetwork()
{
    QFETCH(int, os);
    QFETCH(bool, bridge);
    QFETCH(QString, refusal);
    ConfigurationUpdaterFixture fixture;
    VZQEMUHostAccess access;
    // Helper and ACL allow halvane0 in every row; only the bridgeOfInterface entry differs.
    access.bridgeHelper = VZQEMUHostAccess::defaultBridgeHelper;
    access.bridgeACL.allowed.insert(QStringLiteral("halvane0"));
    if (bridge)
        access.bridgeOfInterface.insert(QStringLiteral("halvane0"), QStringLiteral("halvane0"));
    VZQEMUHostAccess::Override host(access);
    const auto vm = fixture.addVM(VMOSType(os));
    VMConfiguration edit;
    edit.network = NetworkConfig{NetworkConfig::Mode::hostOnly, std::nullopt};
    const std::optional<HalvaneError> error = errorOf(fixture.update(vm, edit));
    if (refusal.isEmpty()) {
        QVERIFY(!error);
        QCOMPARE(fixture.config(*vm).network, edit.network);
    } else {
        QVERIFY(error);
        QCOMPARE(error->description(), QStringLiteral("Invalid configuration: ") + refusal);
        // On refusal no network key is written, so it reads back as nullopt.
        QCOMPARE(fixture.config(*vm).network, std::nullopt);
    }
}

void TestConfigurationUpdater::portForwards()
{
    ConfigurationUpdaterFixture fixture;
    const auto vm = fixture.addVM(VMOSType::linux);
    PortForwardRule rule;
    rule.hostPort = 8080;
    rule.guestPort = 80;
    VMConfiguration edit;
    edit.portForwards = QList<PortForwardRule>{rule};
    QVERIFY(!errorOf(fixture.update(vm, edit)));
    QCOMPARE(fixture.config(*vm).portForwards, edit.portForwards);

    PortForwardRule reserved = rule;
    // 47010 falls in the reserved 47000-47199 range named in the message, so the rule is refused.
    reserved.hostPort = 47010;
    edit.portForwards = QList<PortForwardRule>{reserved};
    const std::optional<HalvaneError> error = errorOf(fixture.update(vm, edit));
    QVERIFY(error);
    QVERIFY(error->description().contains(QStringLiteral("47000-47199")));
    // The refused edit leaves the earlier 8080-to-80 rule in place.
    QCOMPARE(fixture.config(*vm).portForwards, (std::optional(QList<PortForwardRule>{rule})));

    // An empty list removes the key from config.json instead of writing an empty array.
    edit.portForwards = QList<PortForwardRule>{};
    QVERIFY(!errorOf(fixture.update(vm, edit)));
    QVERIFY(!configKeys(vm->vmPath()).contains(QStringLiteral("portForwards")));
}

void TestConfigurationUpdater::missingAndUnreadableFolders()
{
    ConfigurationUpdaterFixture fixture;
    const auto gone = fixture.addVM(VMOSType::linux);
    // With the folder gone, the update succeeds but changes only the record.
    QVERIFY(QDir(gone->vmPath()).removeRecursively());
    VMConfiguration edit;
    edit.cpuCount = 4;
    // Combined with Secure Boot, this edit is still accepted for the folderless VM.
    edit.diskSizeGB = 8; // smaller, but there is no disk to check it against
    edit.linuxSecureBoot = true;
    QVERIFY(!errorOf(fixture.update(gone, edit)));
    QCOMPARE(gone->cpuCount(), 4);
    // 8 GiB = 8589934592 bytes is taken even though it is smaller than the original 16 GiB.
    QCOMPARE(gone->diskSizeBytes(), qint64(8 * ConfigurationUpdaterGiB));
    // The update does not recreate the removed folder.
    QVERIFY(!QFileInfo::exists(gone->vmPath()));

    const auto damaged = fixture.addVM(VMOSType::linux);
    // The folder exists but has no config.json; the same edit is now refused with the
    // unreadable-files message.
    QVERIFY(QFile::remove(damaged->vmPath() + QStringLiteral("/config.json")));
    const std::optional<HalvaneError> error = errorOf(fixture.update(damaged, edit));
    QVERIFY(error);
    QCOMPARE(error->description(),
             QStringLiteral("Invalid configuration: Halvane can't read this VM's files at %1. If they are on an "
                            "external disk, connect it. Otherwise choose the folder again in Settings > Storage.")
                 .arg(damaged->vmPath()));
    // The record keeps its original 2 CPUs after the refusal.
    QCOMPARE(damaged->cpuCount(), 2);
}

HALVANE_TEST_MAIN(TestConfigurationUpdater)
#include "tst_configurationupdater.moc"
