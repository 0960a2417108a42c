/*
 * Checks that VMConfigurationBuilder::materialize turns a VMDeviceSpec and its HalvaneVMConfig
 * into a VZVirtualMachineConfiguration with the expected device graph and bundle files, or into
 * the expected error. Each test makes a numbered bundle folder under one temporary directory and
 * builds a spec with buildSpec through specFor. Some tests then edit the spec directly before
 * materializing it. initTestCase installs host overrides that hold for the whole run: platform
 * version 27, macOS guests allowed, and a bridged interface list holding only eth0. Single tests
 * stack their own overrides, which last only for their own scope. errorOf catches the thrown error
 * so its kind and text can be compared.
 */
#include "core/files/FileIO.h"
#include "core/host/HostSystem.h"
#include "core/logging/Logger.h"
#include "engine/VMConfigurationBuilder.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "engine/network/HostOnlyNetwork.h"
#include "engine/qemu/VZQEMUHostAccess.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"
#include "platform/VZTestMachines.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZHostSupport.h"
#include "platform/virtualization/VZVirtualMachine.h"
#include "support/FakeHostRoot.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>

#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;
using Storage = VMDeviceSpec::StorageDevice;

namespace {

// 1024 * 1024 = 1048576 bytes. GiB below is 1024 of these, 1073741824 bytes; both size the disk
// files and the memory values.
constexpr quint64 VMConfigurationMaterializerMiB = 1024 * 1024;
constexpr quint64 GiB = 1024 * VMConfigurationMaterializerMiB;
// Given to every config by linuxConfig and expected back on the network device in linuxGuestGraph
// and hostOnlyNetwork.
const QString Mac = QStringLiteral("52:54:00:aa:bb:cc");
// Fixed so linuxGuestGraph can compare the generic platform's machine identifier with the value
// linuxConfig stored.
const QString LinuxMachineID = QStringLiteral("{0d6f3f1e-8b7c-4f4e-9a11-5b2f6c3d7e80}");

// Copies the standard test host facts and changes only the platform version to major.0; the whole
// run uses 27, and usbControllerFollowsTheDeviceSpec also tries 14.
HostSystem::Facts host(int major)
{
    HostSystem::Facts facts = test::vzTestHost();
    facts.platformVersion = QVersionNumber(major, 0);
    return facts;
}

// Nested virtualization is reported as unsupported here; nestedVirtualization overwrites that
// field per row, and the other tests rely on it being off.
VZHostSupport::Facts interfaces(QList<VZBridgedNetworkInterfaceInfo> list)
{
    VZHostSupport::Facts facts;
    facts.bridgedInterfaces = std::move(list);
    facts.nestedVirtualizationSupported = false;
    return facts;
}

// The only bridged interface the default host offers: bridgedNetwork selects it as "eth0", while
// the refused case asking for "en9" fails because the list lacks that name.
const VZBridgedNetworkInterfaceInfo Eth0{QStringLiteral("eth0"), QStringLiteral("Ethernet (eth0)")};

// The error `body` throws; fails the test when it throws another kind or nothing.
template<typename E = HalvaneError>
std::optional<E> errorOf(const std::function<void()> &body)
{
    // Only E comes back. Any other std::exception is logged and gives nullopt, as does a body that
    // throws nothing, so the caller's QVERIFY(error) fails. The caught error is copied out as E.
    try {
        body();
    } catch (const E &error) {
        return error;
    } catch (const std::exception &error) {
        // Logged so a failing test shows which error arrived instead of the expected one.
        qWarning("unexpected error: %s", error.what());
    }
    return std::nullopt;
}

// dynamic_cast on the raw pointer gives null both for an empty shared_ptr and for an object of
// another type, so QVERIFY(as<T>(x)) checks presence and type at once; the result lives only as
// long as the owning shared_ptr.
template<typename T, typename Base>
const T *as(const std::shared_ptr<Base> &object)
{
    return dynamic_cast<const T *>(object.get());
}

// A file that cannot be opened, including one that does not exist, reads as an empty array rather
// than failing.
QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// lstat does not follow symbolic links, so this is the inode of the named entry itself; a missing
// path gives 0. Comparing inodes tells whether a file was replaced, since a rewrite gives the name
// a new inode.
quint64 inodeOfVMConfigurationMaterializer(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

// Baseline guest: 2 CPUs and 2 GiB sit inside the 1–4 CPU and 128–8192 MiB limits quoted in
// refusedCases, so the base passes validation and each refused case breaks exactly one thing.
// linuxGuestGraph checks the 1280x800 size, and macOSGuestGraph checks the 144 pixels per inch.
HalvaneVMConfig linuxConfig()
{
    HalvaneVMConfig config;
    config.os = VMOSType::linux;
    config.cpuCount = 2;
    config.memoryBytes = 2 * GiB;
    config.macAddress = Mac;
    config.display = {1280, 800, 144};
    config.linuxPlatform = LinuxPlatformIdentity{
        VZGenericMachineIdentifier(QUuid::fromString(LinuxMachineID)).dataRepresentation()};
    return config;
}

// The hardware model macConfig stores and macOSGuestGraph compares back; the model built with
// version 28 in macPlatformIdentityErrors is the one the host refuses.
const VZMacHardwareModel SupportedModel(2, QVersionNumber(14));

// Starts from linuxConfig, so CPU, memory, MAC address and display stay the same. It drops the
// Linux identity and stores a Mac hardware model and a machine identifier whose ECID, 0x1234,
// macOSGuestGraph reads back.
HalvaneVMConfig macConfig()
{
    HalvaneVMConfig config = linuxConfig();
    config.os = VMOSType::macOS;
    config.linuxPlatform.reset();
    config.macPlatform = MacPlatformIdentity{SupportedModel.dataRepresentation(),
                                             VZMacMachineIdentifier(0x1234).dataRepresentation()};
    return config;
}

// One row of refusedConfigurations: name becomes the row tag, edit breaks one field of an
// otherwise valid spec, and message is compared with the error text by QCOMPARE.
struct RefusedCase
{
    const char *name;
    // Applied after buildSpec, so the broken value reaches materialize directly, whatever
    // buildSpec would have derived.
    std::function<void(VMDeviceSpec &)> edit;
    QString message; // the whole text, or its start when it ends with "…"
};

// Every case must fail with kind invalidConfiguration. Some failures are wrapped as "Virtual
// machine configuration failed validation: …" and others carry their own text. Memory is reported
// in MiB: 64 * 1048576 bytes prints as 64 MiB, and 16 GiB prints as 16384 MiB. The empty MAC case
// expects nothing after "config: ", while the spaced MAC case keeps its leading space. en9 is
// refused because the host list holds only eth0.
const RefusedCase refusedCases[] = {
        {"empty MAC address", [](VMDeviceSpec &s) { s.networkDevices = {VMDeviceSpec::NetworkDevice::nat({})}; },
         QStringLiteral("Invalid MAC address in VM config: ")},
        {"MAC address with spaces",
         [](VMDeviceSpec &s) { s.networkDevices = {VMDeviceSpec::NetworkDevice::nat(QStringLiteral(" 52:54:00:aa:bb:cc"))}; },
         QStringLiteral("Invalid MAC address in VM config:  52:54:00:aa:bb:cc")},
        {"MAC address too short",
         [](VMDeviceSpec &s) { s.networkDevices = {VMDeviceSpec::NetworkDevice::nat(QStringLiteral("52:54:00:aa:bb"))}; },
         QStringLiteral("Invalid MAC address in VM config: 52:54:00:aa:bb")},
        {"multicast MAC address is refused by validation",
         [](VMDeviceSpec &s) { s.networkDevices = {VMDeviceSpec::NetworkDevice::nat(QStringLiteral("01:00:5e:00:00:01"))}; },
         QStringLiteral("Virtual machine configuration failed validation: Invalid virtual machine configuration. "
                        "The MAC address 01:00:5e:00:00:01 is not a unicast address.")},
        {"share name the framework refuses",
         [](VMDeviceSpec &s) { s.directoryShares = {{QStringLiteral("halvane"), {{QStringLiteral("a/b"), QStringLiteral("/tmp"), false}}}}; },
         QStringLiteral("The shared folder name \"a/b\" cannot be used: A shared directory name must not contain “/”.")},
        {"empty share name",
         [](VMDeviceSpec &s) { s.directoryShares = {{QStringLiteral("halvane"), {{QString(), QStringLiteral("/tmp"), false}}}}; },
         QStringLiteral("The shared folder name \"\" cannot be used: A shared directory name must not be empty.")},
        {"no CPU", [](VMDeviceSpec &s) { s.cpuCount = 0; },
         QStringLiteral("Virtual machine configuration failed validation: Invalid virtual machine configuration. "
                        "The number of CPUs (0) must be between 1 and 4 on this host.")},
        {"more CPUs than the host", [](VMDeviceSpec &s) { s.cpuCount = 5; },
         QStringLiteral("Virtual machine configuration failed validation: Invalid virtual machine configuration. "
                        "The number of CPUs (5) must be between 1 and 4 on this host.")},
        {"memory below the limit", [](VMDeviceSpec &s) { s.memoryBytes = 64 * VMConfigurationMaterializerMiB; },
         QStringLiteral("Virtual machine configuration failed validation: Invalid virtual machine configuration. "
                        "The memory size (64 MiB) must be between 128 MiB and 8192 MiB on this host.")},
        {"memory above the limit", [](VMDeviceSpec &s) { s.memoryBytes = 16 * GiB; },
         QStringLiteral("Virtual machine configuration failed validation: Invalid virtual machine configuration. "
                        "The memory size (16384 MiB) must be between 128 MiB and 8192 MiB on this host.")},
        {"bridged interface the host lacks",
         [](VMDeviceSpec &s) { s.networkDevices = {VMDeviceSpec::NetworkDevice::bridged(QStringLiteral("en9"), Mac)}; },
         QStringLiteral("Bridged network interface en9 is unavailable.")},
    };

} // namespace

// Fixture for the materializer tests. Host overrides live for the whole run, while each test
// builds its own bundle, spec and any extra overrides.
class VMConfigurationMaterializerTest : public QObject
{
    Q_OBJECT

private:
    // Parent of every bundle, the defaults file, the hard-link copies and the firmware files;
    // QTemporaryDir removes it when the fixture is destroyed.
    QTemporaryDir m_dir;
    // Incremented by freshBundle and by the original-/precious- names, so every path a test makes
    // under m_dir is new and no test sees another's files.
    int m_counter = 0;
    // The overrides are held for the whole run and released in cleanupTestCase.
    std::unique_ptr<HostSystem::Override> m_host;
    std::unique_ptr<HostCapabilities::Override> m_macHost;
    std::unique_ptr<VZHostSupport::Override> m_hostSupport;
    // Passed by reference to buildSpec on every specFor call.
    std::unique_ptr<UserDefaults> m_defaults;

    // A bundle folder with a small raw system disk.
    VMBundle freshBundle()
    {
        // Numbered folders keep each test's bundle apart inside the shared temporary directory.
        const QString folder = m_dir.filePath(QString::number(++m_counter));
        QDir().mkpath(folder);
        // A 1 MiB file named disk.img, which linuxGuestGraph expects as the first storage device,
        // writable and on virtio block.
        test::makeFile(QDir(folder).filePath(QStringLiteral("disk.img")), qint64(VMConfigurationMaterializerMiB));
        return VMBundle(folder);
    }

    // Attachments default to empty, so the spec holds only the system disk and the devices the
    // config itself turns on.
    VMDeviceSpec specFor(const HalvaneVMConfig &config, const VMBundle &bundle, const VMAttachments &attachments = {})
    {
        // Called outside errorOf in every test, so buildSpec must succeed; the refusals checked
        // afterwards come from materialize.
        return VMConfigurationBuilder::buildSpec(config, bundle, attachments, *m_defaults);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Platform version 27 for the whole run; usbControllerFollowsTheDeviceSpec stacks a
        // different version inside its own scope.
        m_host = std::make_unique<HostSystem::Override>(host(27));
        // macOS guests are materialized as on a Mac; no Linux host runs them.
        HostCapabilities::Sources mac;
        // Lets macOSGuestGraph and macPlatformIdentityErrors materialize macOS guests;
        // nestedVirtualization replaces this override within its own scope.
        mac.macOSGuests = true;
        m_macHost = std::make_unique<HostCapabilities::Override>(mac);
        // eth0 is the only bridged interface, and nested virtualization is reported unsupported,
        // until a test stacks its own facts.
        m_hostSupport = std::make_unique<VZHostSupport::Override>(interfaces({Eth0}));
        // Lives inside m_dir, so it disappears together with the bundles.
        m_defaults = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.json")));
    }

    void cleanupTestCase()
    {
        // Released in reverse order of their creation in initTestCase.
        m_hostSupport.reset();
        m_macHost.reset();
        m_host.reset();
    }

    // Turns on clipboard, guest agent, serial console and audio input, and gives one of every
    // attachment kind. It checks the whole device graph and then boots it in the simulation.
    void linuxGuestGraph()
    {
        const VMBundle bundle = freshBundle();
        QDir dir(bundle.directoryPath());
        const QString seed = test::makeFile(dir.filePath(QStringLiteral("seed.iso")), 4096);
        const QString installer = test::makeFile(dir.filePath(QStringLiteral("installer.iso")), 4096);
        const QString mounted = test::makeFile(dir.filePath(QStringLiteral("tools.dmg")), 4096);
        const QString stick = test::makeFile(dir.filePath(QStringLiteral("stick.img")), 4096);
        dir.mkpath(QStringLiteral("Projects"));
        dir.mkpath(QStringLiteral("agent"));
        // A stale log from an earlier boot, so the later size check can show that materialize
        // empties an existing console.log instead of appending to it.
        QFile old(bundle.filePath(QStringLiteral("console.log")));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("output of the previous boot\n");
        old.close();

        HalvaneVMConfig config = linuxConfig();
        config.linuxClipboard = true;
        config.linuxGuestAgent = true;
        config.serialConsole = true;
        config.audioInput = true;
        VMAttachments attachments;
        attachments.sharedFolders = {{QUuid::createUuid(), dir.filePath(QStringLiteral("Projects")), QStringLiteral("code"), true}};
        attachments.cloudInitSeedPath = seed;
        attachments.installerImagePath = installer;
        attachments.mountedImages = {mounted};
        attachments.usbStorageDevices = {stick};
        attachments.guestAgentPayloadPath = dir.filePath(QStringLiteral("agent"));
        VMDeviceSpec spec = specFor(config, bundle, attachments);
        // Forced on after buildSpec, so the xHCI check below does not depend on what buildSpec
        // decided.
        spec.hasUSBController = true;

        // Builds the device graph from the spec and config.
        const VZVirtualMachineConfiguration vz = VMConfigurationBuilder::materialize(spec, config);

        QCOMPARE(vz.cpuCount(), 2u);
        QCOMPARE(vz.memorySize(), 2 * GiB);
        const auto *efi = as<VZEFIBootLoader>(vz.bootLoader());
        QVERIFY(efi);
        // The variable store is made as a real file named efi_vars.fd in the bundle, and Secure
        // Boot stays off because the config does not ask for it.
        QCOMPARE(efi->variableStore()->path(), bundle.filePath(QStringLiteral("efi_vars.fd")));
        QVERIFY(QFileInfo(efi->variableStore()->path()).isFile());
        QVERIFY(!efi->variableStore()->isSecureBootEnabled());
        const auto *platform = as<VZGenericPlatformConfiguration>(vz.platform());
        QVERIFY(platform);
        QCOMPARE(platform->machineIdentifier()->identifier(), QUuid::fromString(LinuxMachineID));
        // Off because neither the config asks for nested virtualization nor do the host facts
        // support it.
        QVERIFY(!platform->isNestedVirtualizationEnabled());

        QCOMPARE(vz.graphicsDevices().size(), 1);
        const auto *graphics = as<VZVirtioGraphicsDeviceConfiguration>(vz.graphicsDevices().first());
        QVERIFY(graphics);
        QCOMPARE(graphics->scanouts().size(), 1);
        QCOMPARE(graphics->scanouts().first().widthInPixels(), 1280);
        QCOMPARE(graphics->scanouts().first().heightInPixels(), 800);
        QCOMPARE(vz.keyboards().size(), 1);
        QVERIFY(as<VZUSBKeyboardConfiguration>(vz.keyboards().first()));
        QCOMPARE(vz.pointingDevices().size(), 1);
        QVERIFY(as<VZUSBScreenCoordinatePointingDeviceConfiguration>(vz.pointingDevices().first()));
        QCOMPARE(vz.usbControllers().size(), 1);
        QVERIFY(as<VZXHCIControllerConfiguration>(vz.usbControllers().first()));

        // Expected device order: system disk, cloud-init seed, installer, mounted image, USB
        // stick. For example, index 2, the installer, is read-only and not virtio, so it must be a
        // USB mass storage device. Only the system disk and the stick are writable, and only the
        // system disk and the seed sit on virtio block.
        const QStringList paths = {bundle.filePath(QStringLiteral("disk.img")), seed, installer, mounted, stick};
        const QList<bool> readOnly = {false, true, true, true, false};
        const QList<bool> virtio = {true, true, false, false, false};
        QCOMPARE(vz.storageDevices().size(), paths.size());
        for (qsizetype i = 0; i < paths.size(); ++i) {
            const auto &device = vz.storageDevices().at(i);
            QCOMPARE(as<VZVirtioBlockDeviceConfiguration>(device) != nullptr, virtio.at(i));
            QCOMPARE(as<VZUSBMassStorageDeviceConfiguration>(device) != nullptr, !virtio.at(i));
            const auto *disk = as<VZDiskImageStorageDeviceAttachment>(device->attachment());
            QVERIFY(disk);
            QCOMPARE(disk->path(), paths.at(i));
            QCOMPARE(disk->isReadOnly(), readOnly.at(i));
            // Every disk attachment, whatever its bus or access, uses cached mode with full
            // synchronization.
            QCOMPARE(disk->cachingMode(), VZDiskImageCachingMode::cached);
            QCOMPARE(disk->synchronizationMode(), VZDiskImageSynchronizationMode::full);
        }

        QCOMPARE(vz.networkDevices().size(), 1);
        QVERIFY(as<VZNATNetworkDeviceAttachment>(vz.networkDevices().first()->attachment()));
        QCOMPARE(vz.networkDevices().first()->macAddress().string(), Mac);

        // Two sharing devices in this order: the user folders under tag "halvane", then the guest
        // agent payload under "halvane-agent". The folder is keyed by its share name "code", and
        // it is read-only because the attachment's last field is true.
        QCOMPARE(vz.directorySharingDevices().size(), 2);
        const auto *shares = as<VZVirtioFileSystemDeviceConfiguration>(vz.directorySharingDevices().at(0));
        QCOMPARE(shares->tag(), QStringLiteral("halvane"));
        const auto *folders = as<VZMultipleDirectoryShare>(shares->share());
        QVERIFY(folders);
        QCOMPARE(folders->directories().size(), 1u);
        QCOMPARE(folders->directories().at(QStringLiteral("code")).path(), dir.filePath(QStringLiteral("Projects")));
        QVERIFY(folders->directories().at(QStringLiteral("code")).isReadOnly());
        const auto *agent = as<VZVirtioFileSystemDeviceConfiguration>(vz.directorySharingDevices().at(1));
        QCOMPARE(agent->tag(), QStringLiteral("halvane-agent"));
        // The agent payload is shared read-only under the same name as its tag.
        QVERIFY(as<VZMultipleDirectoryShare>(agent->share())->directories().at(QStringLiteral("halvane-agent")).isReadOnly());

        // linuxConfig leaves audioOutput at its default and sets only audioInput, yet two streams
        // come out: output at index 0, then input at index 1.
        QCOMPARE(vz.audioDevices().size(), 1);
        const auto *sound = as<VZVirtioSoundDeviceConfiguration>(vz.audioDevices().first());
        QCOMPARE(sound->streams().size(), 2);
        QVERIFY(as<VZHostAudioOutputStreamSink>(as<VZVirtioSoundDeviceOutputStreamConfiguration>(sound->streams().at(0))->sink()));
        QVERIFY(as<VZHostAudioInputStreamSource>(as<VZVirtioSoundDeviceInputStreamConfiguration>(sound->streams().at(1))->source()));

        QCOMPARE(vz.serialPorts().size(), 1);
        QVERIFY(as<VZVirtioConsoleDeviceSerialPortConfiguration>(vz.serialPorts().first()));
        // The serial port only writes into the log: it has no reading handle.
        const auto *log = as<VZFileHandleSerialPortAttachment>(vz.serialPorts().first()->attachment());
        QVERIFY(log && !log->fileHandleForReading() && log->fileHandleForWriting()->isWritable());
        // Size 0 shows that the stale log written at the start was truncated.
        QCOMPARE(QFileInfo(bundle.filePath(QStringLiteral("console.log"))).size(), 0);

        // The clipboard comes through the spice agent port on console port 0, with clipboard
        // sharing, because linuxClipboard is set.
        QCOMPARE(vz.consoleDevices().size(), 1);
        const auto port = as<VZVirtioConsoleDeviceConfiguration>(vz.consoleDevices().first())->port(0);
        QCOMPARE(port->name(), VZSpiceAgentPortAttachment::spiceAgentPortName());
        QVERIFY(as<VZSpiceAgentPortAttachment>(port->attachment())->sharesClipboard());
        QCOMPARE(vz.socketDevices().size(), 1);
        QCOMPARE(vz.entropyDevices().size(), 1);
        QCOMPARE(vz.memoryBalloonDevices().size(), 1);

        // The simulated guest boots from it and writes its console into the log.
        VZSimulation::Settings settings;
        // Immediate timings let start and stop complete without simulated delays.
        settings.timings = VZSimulationTimings::immediate();
        VZSimulation::Override simulation(settings);
        VZVirtualMachine machine(vz);
        // runTask waits for the asynchronous start to finish before the state is read.
        test::runTask(machine.start());
        QCOMPARE(machine.state(), VZVirtualMachine::State::running);
        // The simulated guest writes this marker through the serial port, which proves the
        // attachment points at the bundle's own console.log.
        QVERIFY(contentsOf(bundle.filePath(QStringLiteral("console.log"))).contains("halvane-simulated-guest: ready"));
        // Stopped so the simulated machine does not outlive the test's simulation override.
        test::runTask(machine.stop());
    }

    // Asks for the guest agent and serial console as the Linux test does, yet a macOS guest gets
    // no serial port, socket or console device and no console.log. It has no EFI store, and its
    // one shared folder goes under the framework's automount tag.
    void macOSGuestGraph()
    {
        const VMBundle bundle = freshBundle();
        const QString auxiliary = bundle.filePath(QStringLiteral("nvram.bin"));
        HalvaneVMConfig config = macConfig();
        config.linuxGuestAgent = true;
        config.serialConsole = true;
        VMAttachments attachments;
        attachments.sharedFolders = {{QUuid::createUuid(), bundle.directoryPath(), QStringLiteral("bundle"), false}};
        VMDeviceSpec spec = specFor(config, bundle, attachments);

        VZVirtualMachineConfiguration vz = VMConfigurationBuilder::materialize(spec, config);
        QVERIFY(as<VZMacOSBootLoader>(vz.bootLoader()));
        QVERIFY2(!QFileInfo::exists(auxiliary), "the auxiliary storage is made by the installer only");
        const auto *platform = as<VZMacPlatformConfiguration>(vz.platform());
        QVERIFY(platform);
        QCOMPARE(*platform->hardwareModel(), SupportedModel);
        QCOMPARE(platform->machineIdentifier()->ecid(), 0x1234u);
        // The auxiliary storage path is set even though the file itself is absent.
        QCOMPARE(platform->auxiliaryStorage()->path(), auxiliary);
        const auto *graphics = as<VZMacGraphicsDeviceConfiguration>(vz.graphicsDevices().first());
        QVERIFY(graphics);
        QCOMPARE(graphics->displays().size(), 1);
        QCOMPARE(graphics->displays().first().pixelsPerInch(), 144);
        QVERIFY(as<VZMacKeyboardConfiguration>(vz.keyboards().first()));
        QVERIFY(as<VZMacTrackpadConfiguration>(vz.pointingDevices().first()));
        QVERIFY(vz.usbControllers().isEmpty());
        QCOMPARE(vz.directorySharingDevices().size(), 1);
        QCOMPARE(as<VZVirtioFileSystemDeviceConfiguration>(vz.directorySharingDevices().first())->tag(),
                 VZVirtioFileSystemDeviceConfiguration::macOSGuestAutomountTag());
        QVERIFY(vz.serialPorts().isEmpty());
        QVERIFY(vz.socketDevices().isEmpty());
        QVERIFY(vz.consoleDevices().isEmpty());
        QVERIFY(!QFileInfo::exists(bundle.filePath(QStringLiteral("console.log"))));
        QVERIFY(!QFileInfo::exists(bundle.filePath(QStringLiteral("efi_vars.fd"))));
    }

    // Each row spoils one part of the Mac identity, and each must fail with kind
    // invalidConfiguration and the given text. Bytes that do not parse as a model, and machine
    // identifier bytes given as the model, both count as invalid model data. A parsable model the
    // host does not support has its own text, as does empty machine identifier data.
    void macPlatformIdentityErrors_data()
    {
        QTest::addColumn<std::optional<MacPlatformIdentity>>("identity");
        QTest::addColumn<QString>("message");
        // One valid machine identifier is shared by the rows where the hardware model is the
        // broken part, so only that part can fail.
        const QByteArray machine = VZMacMachineIdentifier(7).dataRepresentation();
        QTest::newRow("missing") << std::optional<MacPlatformIdentity>()
                                 << QStringLiteral("macOS VM config is missing its platform identity.");
        QTest::newRow("hardware model data invalid")
            << std::optional(MacPlatformIdentity{QByteArray("junk"), machine})
            << QStringLiteral("Stored macOS hardware model data is invalid.");
        QTest::newRow("machine identifier given as hardware model")
            << std::optional(MacPlatformIdentity{machine, machine})
            << QStringLiteral("Stored macOS hardware model data is invalid.");
        QTest::newRow("hardware model not supported here")
            << std::optional(MacPlatformIdentity{VZMacHardwareModel(2, QVersionNumber(28)).dataRepresentation(), machine})
            << QStringLiteral("This VM's hardware model is not supported on this host.");
        QTest::newRow("machine identifier data invalid")
            << std::optional(MacPlatformIdentity{SupportedModel.dataRepresentation(), QByteArray()})
            << QStringLiteral("Stored macOS machine identifier data is invalid.");
    }

    void macPlatformIdentityErrors()
    {
        QFETCH(std::optional<MacPlatformIdentity>, identity);
        QFETCH(QString, message);
        const VMBundle bundle = freshBundle();
        HalvaneVMConfig config = macConfig();
        // Set before specFor, yet specFor runs outside errorOf, so the refusal has to come from
        // materialize.
        config.macPlatform = identity;
        const VMDeviceSpec spec = specFor(config, bundle);
        const auto error = errorOf([&] { (void)VMConfigurationBuilder::materialize(spec, config); });
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::invalidConfiguration);
        QCOMPARE(error->text(), message);
    }

    // Mac machine identifier bytes stored as the Linux identifier do not make materialize throw.
    // The generic platform simply gets no machine identifier.
    void refusedGenericMachineIdentifierIsIgnored()
    {
        const VMBundle bundle = freshBundle();
        HalvaneVMConfig config = linuxConfig();
        config.linuxPlatform->machineIdentifierData = VZMacMachineIdentifier(9).dataRepresentation();
        const auto vz = VMConfigurationBuilder::materialize(specFor(config, bundle), config);
        QVERIFY(!as<VZGenericPlatformConfiguration>(vz.platform())->machineIdentifier());
    }

    void refusedConfigurations_data()
    {
        // A row carries only an index into refusedCases; the test function looks the case up
        // itself.
        QTest::addColumn<int>("row");
        for (int i = 0; i < int(std::size(refusedCases)); ++i)
            QTest::newRow(refusedCases[i].name) << i;
    }

    void refusedConfigurations()
    {
        QFETCH(int, row);
        const RefusedCase &c = refusedCases[row];
        const VMBundle bundle = freshBundle();
        const HalvaneVMConfig config = linuxConfig();
        VMDeviceSpec spec = specFor(config, bundle);
        // The edit lands after buildSpec, so only materialize can refuse the broken field.
        c.edit(spec);
        const auto error = errorOf([&] { (void)VMConfigurationBuilder::materialize(spec, config); });
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::invalidConfiguration);
        QCOMPARE(error->text(), c.message);
    }

    // Secure Boot is there when the firmware with Microsoft's keys is: the variables named by
    // "HALVANE_QEMU_NVRAM" (a file of the test, or a path where nothing is).
    void secureBoot_data()
    {
        // firmware: whether HALVANE_QEMU_NVRAM names an existing file. enabled: the config's
        // linuxSecureBoot. error: empty when materialize must succeed. storeWritten: whether
        // efi_vars.fd got a new inode. enabledAfter: Secure Boot as read back from the store.
        QTest::addColumn<bool>("firmware");
        QTest::addColumn<std::optional<bool>>("storeBefore"); // unset: no store file yet
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("storeWritten");
        QTest::addColumn<bool>("enabledAfter");
        const QString noFirmware = QStringLiteral("Secure Boot for Linux guests needs the UEFI firmware with Microsoft's "
                                                  "keys (/usr/share/AAVMF/AAVMF_VARS.ms.fd, from the qemu-efi-aarch64 "
                                                  "package), which is not installed on this computer.");
        // Without a store beforehand, original is never linked and its inode reads 0, so any
        // created store counts as written.
        QTest::newRow("no firmware, off, new store") << false << std::optional<bool>() << false << QString() << true << false;
        // Even when turning Secure Boot on fails for lack of firmware, a new store is still
        // created, with Secure Boot off.
        QTest::newRow("no firmware, on") << false << std::optional<bool>() << true << noFirmware << true << false;
        // Without firmware, an existing store is not rewritten even though its Secure Boot state
        // disagrees with the request.
        QTest::newRow("no firmware, off, store with Secure Boot left alone")
            << false << std::optional(true) << false << QString() << false << true;
        QTest::newRow("on, new store") << true << std::optional<bool>() << true << QString() << true << true;
        QTest::newRow("on, store off") << true << std::optional(false) << true << QString() << true << true;
        // With the firmware present, a store that disagrees with the request is replaced; a store
        // that already matches keeps its inode.
        QTest::newRow("off, store on") << true << std::optional(true) << false << QString() << true << false;
        QTest::newRow("on, matching store untouched") << true << std::optional(true) << true << QString() << false << true;
        QTest::newRow("off, matching store untouched") << true << std::optional(false) << false << QString() << false << false;
    }

    void secureBoot()
    {
        QFETCH(bool, firmware);
        QFETCH(std::optional<bool>, storeBefore);
        QFETCH(bool, enabled);
        QFETCH(QString, error);
        QFETCH(bool, storeWritten);
        QFETCH(bool, enabledAfter);

        const VMBundle bundle = freshBundle();
        const QString storePath = bundle.filePath(QStringLiteral("efi_vars.fd"));
        // A second name for the original file keeps its inode from being reused.
        const QString original = m_dir.filePath(QStringLiteral("original-%1").arg(++m_counter));
        if (storeBefore) {
            auto store = VZEFIVariableStore::create(storePath);
            if (*storeBefore)
                store->enableSecureBootUsingDefaultPlatformKey();
            // The hard link keeps the old inode alive under a second name; ::link returns 0 on
            // success.
            QCOMPARE(::link(QFile::encodeName(storePath).constData(), QFile::encodeName(original).constData()), 0);
        }
        // Both files are created empty: the firmware variable always points at CODE.ms.fd, and the
        // NVRAM variable points either at VARS.ms.fd or at a "none" path that is never created.
        const QString code = m_dir.filePath(QStringLiteral("CODE.ms.fd"));
        const QString variables = m_dir.filePath(QStringLiteral("VARS.ms.fd"));
        for (const QString &file : {code, variables}) {
            QFile touched(file);
            QVERIFY(touched.open(QIODevice::WriteOnly));
        }
        qputenv("HALVANE_QEMU_FIRMWARE", QFile::encodeName(code));
        qputenv("HALVANE_QEMU_NVRAM", QFile::encodeName(firmware ? variables : m_dir.filePath(QStringLiteral("none"))));
        // Unsets both variables when the function returns, including an early return from a failed
        // QVERIFY, so later tests see the host's own firmware lookup.
        const auto restore = qScopeGuard([] {
            qunsetenv("HALVANE_QEMU_FIRMWARE");
            qunsetenv("HALVANE_QEMU_NVRAM");
        });
        HalvaneVMConfig config = linuxConfig();
        config.linuxSecureBoot = enabled;
        const VMDeviceSpec spec = specFor(config, bundle);
        // buildSpec copies linuxSecureBoot into hasSecureBoot.
        QCOMPARE(spec.hasSecureBoot, enabled);

        // Rows expecting success call materialize outside errorOf, so an unexpected throw escapes
        // and fails the test.
        if (error.isEmpty()) {
            (void)VMConfigurationBuilder::materialize(spec, config);
        } else {
            const auto failure = errorOf([&] { (void)VMConfigurationBuilder::materialize(spec, config); });
            QVERIFY(failure);
            QCOMPARE(failure->kind(), HalvaneError::Kind::invalidConfiguration);
            QCOMPARE(failure->text(), error);
        }
        // Every change replaces the store file, so an unchanged inode means it was not written.
        QCOMPARE(inodeOfVMConfigurationMaterializer(storePath) != inodeOfVMConfigurationMaterializer(original), storeWritten);
        const VZEFIVariableStore::Contents contents = VZEFIVariableStore(storePath).readContents();
        QCOMPARE(contents.secureBootEnabled, enabledAfter);
        // Default signatures are checked only where materialize itself wrote a store with Secure
        // Boot on.
        if (enabledAfter && storeWritten)
            QVERIFY(contents.defaultSignaturesEnrolled);
    }

    // A store file whose contents are not a variable store makes a Secure Boot change fail. Only
    // the start of the text is fixed, and it names the file; QVERIFY2 prints the full text on a
    // mismatch.
    void damagedStoreCannotChangeSecureBoot()
    {
        const VMBundle bundle = freshBundle();
        files::writeAtomically(bundle.filePath(QStringLiteral("efi_vars.fd")), QByteArray("not a store"));
        HalvaneVMConfig config = linuxConfig();
        config.linuxSecureBoot = true;
        const VMDeviceSpec spec = specFor(config, bundle);
        const auto error = errorOf([&] { (void)VMConfigurationBuilder::materialize(spec, config); });
        QVERIFY(error);
        QVERIFY2(error->text().startsWith(QStringLiteral("Could not change Secure Boot for this VM: The file “efi_vars.fd”")),
                 qPrintable(error->text()));
    }

    // The first materialize creates the store. The second, with the same spec, must reuse it: same
    // path and same inode as the hard link made in between, so the file was neither recreated nor
    // replaced.
    void variableStoreIsCreatedOnceThenReused()
    {
        const VMBundle bundle = freshBundle();
        const HalvaneVMConfig config = linuxConfig();
        const VMDeviceSpec spec = specFor(config, bundle);
        const auto first = VMConfigurationBuilder::materialize(spec, config);
        const QString path = as<VZEFIBootLoader>(first.bootLoader())->variableStore()->path();
        QVERIFY(QFileInfo(path).isFile());
        const QString original = m_dir.filePath(QStringLiteral("original-%1").arg(++m_counter));
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(original).constData()), 0);
        const auto second = VMConfigurationBuilder::materialize(spec, config);
        QCOMPARE(as<VZEFIBootLoader>(second.bootLoader())->variableStore()->path(), path);
        QCOMPARE(inodeOfVMConfigurationMaterializer(path), inodeOfVMConfigurationMaterializer(original));
    }

    // QEMU's virt machine always has the xHCI controller: the VMDeviceSpec alone decides.
    void usbControllerFollowsTheDeviceSpec_data()
    {
        // Rows: a requested controller appears both at platform 14 and at 27; when it is not
        // requested there is none.
        QTest::addColumn<int>("platform");
        QTest::addColumn<bool>("requested");
        QTest::addColumn<int>("controllers");
        QTest::newRow("14, requested") << 14 << true << 1;
        QTest::newRow("27, requested") << 27 << true << 1;
        QTest::newRow("27, not requested") << 27 << false << 0;
    }

    void usbControllerFollowsTheDeviceSpec()
    {
        QFETCH(int, platform);
        QFETCH(bool, requested);
        QFETCH(int, controllers);
        // Stacks the row's platform version over the run's version 27 and undoes it on return.
        HostSystem::Override hostVersion(host(platform));
        const VMBundle bundle = freshBundle();
        const HalvaneVMConfig config = linuxConfig();
        VMDeviceSpec spec = specFor(config, bundle);
        // Overrides whatever buildSpec chose, so the row's requested value alone decides.
        spec.hasUSBController = requested;
        QCOMPARE(VMConfigurationBuilder::materialize(spec, config).usbControllers().size(), controllers);
    }

    // A layered disk is attached as its qcow2 top (the emulator follows the chain from its
    // header); a plain disk is raw, whatever its first bytes hold.
    void layeredSystemDisk()
    {
        // The first half checks a layered bundle, the second a plain one.
        const VMBundle bundle = freshBundle();
        QDir dir(bundle.directoryPath());
        dir.mkpath(QStringLiteral("Layers"));
        // A 4 MiB raw base layer inside the bundle's Layers folder.
        const QString base = test::makeFile(dir.filePath(QStringLiteral("Layers/BASE.img")), qint64(4 * VMConfigurationMaterializerMiB));
        // Creates disk.asif as a qcow2 overlay on the base, using the qemu-img tool that locate
        // finds, or QEMUImageTool::DebianImageTool when locate returns nothing.
        QCOW2LayerTool(QEMUImageChainTool(QEMUImageTool::locate().value_or(QEMUImageTool::DebianImageTool)))
            .createOverlay(bundle.filePath(QStringLiteral("disk.asif")), {base});
        // The manifest lists the base relative to the bundle, with the same 4 MiB virtual size;
        // its presence makes buildSpec mark the system disk as qcow2.
        LayeredDiskManifest manifest;
        manifest.layers = {QStringLiteral("Layers/BASE.img")};
        manifest.virtualSizeBytes = 4 * VMConfigurationMaterializerMiB;
        manifest.write(bundle.filePath(QStringLiteral("layers.json")));
        const HalvaneVMConfig config = linuxConfig();
        const VMDeviceSpec spec = specFor(config, bundle);
        QCOMPARE(spec.storageDevices.first().format, VMDeviceSpec::StorageDevice::Format::qcow2);

        const auto vz = VMConfigurationBuilder::materialize(spec, config);
        QVERIFY(as<VZVirtioBlockDeviceConfiguration>(vz.storageDevices().first()));
        const auto *attachment = as<VZDiskImageStorageDeviceAttachment>(vz.storageDevices().first()->attachment());
        // The attachment names the overlay disk.asif rather than the base, writable and with the
        // same cached, full-sync modes as raw disks.
        QCOMPARE(attachment->path(), bundle.filePath(QStringLiteral("disk.asif")));
        QCOMPARE(attachment->format(), VZDiskImageFormat::qcow2);
        QVERIFY(!attachment->diskImage());
        QVERIFY(!attachment->isReadOnly());
        QCOMPARE(attachment->cachingMode(), VZDiskImageCachingMode::cached);
        QCOMPARE(attachment->synchronizationMode(), VZDiskImageSynchronizationMode::full);

        // A bundle without layers.json: the first 8 bytes of its disk.img are overwritten, and
        // both the spec and the attachment must still say raw.
        const VMBundle plain = freshBundle();
        QFile disk(plain.filePath(QStringLiteral("disk.img")));
        QVERIFY(disk.open(QIODevice::ReadWrite));
        QCOMPARE(disk.write(QByteArray("QFI\xfb\0\0\0\3", 8)), 8);
        disk.close();
        const VMDeviceSpec plainSpec = specFor(config, plain);
        QCOMPARE(plainSpec.storageDevices.first().format, VMDeviceSpec::StorageDevice::Format::raw);
        const auto plainVZ = VMConfigurationBuilder::materialize(plainSpec, config);
        QCOMPARE(as<VZDiskImageStorageDeviceAttachment>(plainVZ.storageDevices().first()->attachment())->format(),
                 VZDiskImageFormat::raw);
    }

    // buildSpec accepts an installer path that does not exist. materialize then throws the
    // framework's PlatformError, in the Cocoa domain with the no-such-file read code, rather than
    // a HalvaneError.
    void missingDiskImageIsTheFrameworksError()
    {
        const VMBundle bundle = freshBundle();
        const HalvaneVMConfig config = linuxConfig();
        VMAttachments attachments;
        attachments.installerImagePath = bundle.filePath(QStringLiteral("gone.iso"));
        const VMDeviceSpec spec = specFor(config, bundle, attachments);
        const auto error = errorOf<PlatformError>([&] { (void)VMConfigurationBuilder::materialize(spec, config); });
        QVERIFY(error);
        QCOMPARE(error->domain(), vzError::CocoaDomain);
        QCOMPARE(error->code(), int(vzError::fileReadNoSuchFile));
    }

    // The answer of the host layer, and the host's own where nothing replaces it: emulated
    // guests get the virtualization extensions from QEMU, KVM guests do not.
    void nestedVirtualization_data()
    {
        // supported 1 or 0 forces the host layer's answer. -1 leaves it unset, so the FakeHostRoot
        // architecture decides: x86_64 with usable KVM enables it, aarch64 with usable KVM does
        // not.
        QTest::addColumn<int>("supported"); // -1: the host's own answer
        QTest::addColumn<QByteArray>("architecture");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("supported") << 1 << QByteArray("aarch64") << true;
        QTest::newRow("host without support") << 0 << QByteArray("aarch64") << false;
        QTest::newRow("emulating x86_64 host") << -1 << QByteArray("x86_64") << true;
        QTest::newRow("aarch64 host with kvm") << -1 << QByteArray("aarch64") << false;
    }

    void nestedVirtualization()
    {
        QFETCH(int, supported);
        QFETCH(QByteArray, architecture);
        QFETCH(bool, enabled);
        // For this scope the fake host root, with the row's architecture and usable KVM, replaces
        // the capability override from initTestCase.
        test::FakeHostRoot root;
        root.architecture(architecture).kvm(test::FakeHostRoot::Kvm::usable);
        HostCapabilities::Override capabilities(root.sources());
        VZHostSupport::Facts facts = interfaces({Eth0});
        // -1 maps to nullopt, meaning no answer from the host layer.
        facts.nestedVirtualizationSupported = supported < 0 ? std::nullopt : std::optional<bool>(supported == 1);
        VZHostSupport::Override support(facts);
        const VMBundle bundle = freshBundle();
        HalvaneVMConfig config = linuxConfig();
        config.linuxNestedVirtualization = true;
        // Collects the log lines written during materialize: exactly one VMConfigurationBuilder
        // message when nesting is not enabled, and none when it is.
        LogCapture capture;
        const auto vz = VMConfigurationBuilder::materialize(specFor(config, bundle), config);
        QCOMPARE(as<VZGenericPlatformConfiguration>(vz.platform())->isNestedVirtualizationEnabled(), enabled);
        const QStringList expectedLog = enabled ? QStringList()
                                                : QStringList{QStringLiteral("This host does not support nested "
                                                                             "virtualization; not enabled for this boot")};
        QCOMPARE(capture.messages(QStringLiteral("VMConfigurationBuilder")), expectedLog);
    }

    // With eth0 present, the bridged attachment is on eth0. With an empty interface list, the same
    // spec fails with a text about the build. That text differs from the "interface unavailable"
    // error for a name missing from a non-empty list.
    void bridgedNetwork()
    {
        const VMBundle bundle = freshBundle();
        HalvaneVMConfig config = linuxConfig();
        config.network = NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral("eth0")};
        const VMDeviceSpec spec = specFor(config, bundle);
        const auto vz = VMConfigurationBuilder::materialize(spec, config);
        const auto *bridged = as<VZBridgedNetworkDeviceAttachment>(vz.networkDevices().first()->attachment());
        QVERIFY(bridged);
        QCOMPARE(bridged->interface().identifier(), QStringLiteral("eth0"));

        // Stacks an empty interface list over initTestCase's for the rest of the function.
        VZHostSupport::Override noInterfaces(interfaces({}));
        const auto error = errorOf([&] { (void)VMConfigurationBuilder::materialize(spec, config); });
        QVERIFY(error);
        QCOMPARE(error->text(), QStringLiteral("Bridged networking is not available in this build of Halvane. "
                                               "Switch this VM to shared (NAT) networking to start it."));
    }

    // Host-only mode with no interface named. The host access grants the default bridge helper, an
    // ACL allowing halvane0, and halvane0 as its own bridge, so the attachment uses halvane0 and
    // one HostOnlyNetwork line is logged. Without the helper, materialize fails with the setup
    // message.
    void hostOnlyNetwork()
    {
        const VMBundle bundle = freshBundle();
        HalvaneVMConfig config = linuxConfig();
        config.network = NetworkConfig{NetworkConfig::Mode::hostOnly, std::nullopt};
        const VMDeviceSpec spec = specFor(config, bundle);
        VZQEMUHostAccess ready;
        ready.bridgeHelper = VZQEMUHostAccess::defaultBridgeHelper;
        ready.bridgeACL.allowed.insert(QStringLiteral("halvane0"));
        ready.bridgeOfInterface.insert(QStringLiteral("halvane0"), QStringLiteral("halvane0"));
        {
            VZQEMUHostAccess::Override host(ready);
            LogCapture capture;
            const auto vz = VMConfigurationBuilder::materialize(spec, config);
            const auto *attachment = as<VZVmnetNetworkDeviceAttachment>(vz.networkDevices().first()->attachment());
            QVERIFY(attachment);
            // The administrator's bridge itself: no network of Halvane's own, no subnet made up.
            QCOMPARE(attachment->networkIdentifier(), QStringLiteral("halvane0"));
            QCOMPARE(vz.networkDevices().first()->macAddress().string(), Mac);
            const QStringList lines = capture.messages(QStringLiteral("HostOnlyNetwork"));
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines.first().startsWith(QStringLiteral("Host-only network ready: bridge halvane0")),
                     qPrintable(lines.first()));
        }
        // A copy of ready in which the helper is the only missing piece.
        VZQEMUHostAccess noHelper = ready;
        noHelper.bridgeHelper.clear();
        VZQEMUHostAccess::Override host(noHelper);
        const auto error = errorOf([&] { (void)VMConfigurationBuilder::materialize(spec, config); });
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::invalidConfiguration);
        // The error kind is invalidConfiguration, and the text names the expected helper path.
        QCOMPARE(error->text(), QStringLiteral("Host-only networking is not set up on this computer. QEMU\u2019s bridge "
                                               "helper (/usr/lib/qemu/qemu-bridge-helper) is not installed setuid root."));
    }

    void rosettaShare_data()
    {
        // The Rosetta share is added only when Rosetta is installed and the config asks for it.
        QTest::addColumn<VZLinuxRosettaAvailability>("availability");
        QTest::addColumn<bool>("requested");
        QTest::addColumn<bool>("added");
        QTest::newRow("installed") << VZLinuxRosettaAvailability::installed << true << true;
        QTest::newRow("installed, not requested") << VZLinuxRosettaAvailability::installed << false << false;
        QTest::newRow("not installed") << VZLinuxRosettaAvailability::notInstalled << true << false;
        QTest::newRow("not supported") << VZLinuxRosettaAvailability::notSupported << true << false;
    }

    void rosettaShare()
    {
        QFETCH(VZLinuxRosettaAvailability, availability);
        QFETCH(bool, requested);
        QFETCH(bool, added);
        VZHostSupport::Facts facts = interfaces({Eth0});
        facts.rosetta = availability;
        VZHostSupport::Override support(facts);
        const VMBundle bundle = freshBundle();
        HalvaneVMConfig config = linuxConfig();
        config.linuxRosetta = requested;
        // linuxConfig has no shared folders and no guest agent, so the Rosetta share can only be
        // the sole sharing device; hence the 0 or 1 count.
        const auto vz = VMConfigurationBuilder::materialize(specFor(config, bundle), config);
        QCOMPARE(vz.directorySharingDevices().size(), added ? 1 : 0);
        if (added) {
            const auto *device = as<VZVirtioFileSystemDeviceConfiguration>(vz.directorySharingDevices().first());
            QCOMPARE(device->tag(), QStringLiteral("rosetta"));
            QVERIFY(as<VZLinuxRosettaDirectoryShare>(device->share()));
        }
    }

    void audioStreams_data()
    {
        QTest::addColumn<bool>("output");
        QTest::addColumn<bool>("input");
        // No row turns both on; linuxGuestGraph covers that case with two streams.
        QTest::newRow("none") << false << false;
        QTest::newRow("input only") << false << true;
        QTest::newRow("output only") << true << false;
    }

    void audioStreams()
    {
        QFETCH(bool, output);
        QFETCH(bool, input);
        const VMBundle bundle = freshBundle();
        HalvaneVMConfig config = linuxConfig();
        config.audioOutput = output;
        config.audioInput = input;
        const auto vz = VMConfigurationBuilder::materialize(specFor(config, bundle), config);
        // With neither direction, there is no sound device at all rather than an empty one.
        if (!output && !input) {
            QVERIFY(vz.audioDevices().isEmpty());
            return;
        }
        QCOMPARE(vz.audioDevices().size(), 1);
        const auto streams = as<VZVirtioSoundDeviceConfiguration>(vz.audioDevices().first())->streams();
        QCOMPARE(streams.size(), 1);
        QCOMPARE(as<VZVirtioSoundDeviceOutputStreamConfiguration>(streams.first()) != nullptr, output);
        QCOMPARE(as<VZVirtioSoundDeviceInputStreamConfiguration>(streams.first()) != nullptr, input);
    }

    // Files made or emptied inside the bundle must not be reached through a link planted there.
    void bundleFilesAreNotReachedThroughLinks_data()
    {
        // A symbolic link at console.log or efi_vars.fd points at a file with contents, or at a
        // path where nothing exists.
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("targetExists");
        QTest::newRow("console log to an existing file") << QStringLiteral("console.log") << true;
        QTest::newRow("console log, dangling") << QStringLiteral("console.log") << false;
        QTest::newRow("EFI store to an existing file") << QStringLiteral("efi_vars.fd") << true;
        QTest::newRow("EFI store, dangling") << QStringLiteral("efi_vars.fd") << false;
    }

    void bundleFilesAreNotReachedThroughLinks()
    {
        QFETCH(QString, fileName);
        QFETCH(bool, targetExists);
        const VMBundle bundle = freshBundle();
        // The link target lies outside the bundle, under m_dir.
        const QString target = m_dir.filePath(QStringLiteral("precious-%1").arg(++m_counter));
        if (targetExists) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("keep me");
        }
        // QFile::link makes a symbolic link at the bundle path that points at target.
        QVERIFY(QFile::link(target, bundle.filePath(fileName)));
        HalvaneVMConfig config = linuxConfig();
        // The serial console makes materialize open console.log; the EFI store is used for every
        // Linux guest.
        config.serialConsole = true;
        const VMDeviceSpec spec = specFor(config, bundle);
        auto materialize = [&] { (void)VMConfigurationBuilder::materialize(spec, config); };

        // A linked console log is reported as a vmStartupFailed HalvaneError whose text mentions
        // the symbolic link. A linked store surfaces as a FileError of kind SymbolicLink.
        if (fileName == u"console.log") {
            const auto error = errorOf(materialize);
            QVERIFY(error);
            QCOMPARE(error->kind(), HalvaneError::Kind::vmStartupFailed);
            QVERIFY2(error->text().contains(QStringLiteral("symbolic link")), qPrintable(error->text()));
        } else {
            const auto error = errorOf<FileError>(materialize);
            QVERIFY(error);
            QCOMPARE(error->kind(), FileError::Kind::SymbolicLink);
        }
        // The target is neither created through a dangling link nor changed through an existing
        // one.
        QCOMPARE(QFileInfo::exists(target), targetExists);
        if (targetExists)
            QCOMPARE(contentsOf(target), QByteArray("keep me"));
    }

    // A directory named console.log makes materialize fail with kind vmStartupFailed.
    void consoleLogMustBeARegularFile()
    {
        const VMBundle bundle = freshBundle();
        QVERIFY(QDir(bundle.directoryPath()).mkdir(QStringLiteral("console.log")));
        HalvaneVMConfig config = linuxConfig();
        config.serialConsole = true;
        const VMDeviceSpec spec = specFor(config, bundle);
        const auto error = errorOf([&] { (void)VMConfigurationBuilder::materialize(spec, config); });
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::vmStartupFailed);
    }
};

HALVANE_TEST_MAIN(VMConfigurationMaterializerTest)
#include "tst_vmconfigurationmaterializer.moc"
