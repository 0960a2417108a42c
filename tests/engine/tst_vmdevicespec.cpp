/*
 * Tests VMConfigurationBuilder by running a table of DeviceCase rows through buildSpec. Each row
 * starts from baseConfig for its OS, edits the config and the attachments, and edits the expected
 * spec from baseSpec. The output is then compared with that expectation, first as describe() text
 * and then with ==. For the whole test case, initTestCase installs a HostSystem::Override built
 * from test::vzTestHost(), so the CPU and memory limits in the table assume that host. Other slots
 * cover the refusal of Windows configurations, layered system disks and their failures, naming of
 * shared directories, and UTF-8 byte truncation. Each test takes a fresh bundle folder and
 * defaults file from one temporary directory.
 */
#include "core/host/HostSystem.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMConfigurationBuilder.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "models/HalvaneError.h"
#include "platform/VZTestMachines.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <memory>

using namespace halvane;
using Storage = VMDeviceSpec::StorageDevice;
using Network = VMDeviceSpec::NetworkDevice;

namespace {

// The units are quint64, so 64 * VMDeviceSpecGiB (68,719,476,736) is computed without overflow.
constexpr quint64 VMDeviceSpecMiB = 1024 * 1024;
constexpr quint64 VMDeviceSpecGiB = 1024 * VMDeviceSpecMiB;
// baseConfig and baseSpec share this MAC, so the default NAT device in both compares equal.
const QString VMDeviceSpecMac = QStringLiteral("52:54:00:aa:bb:cc");

// Renders flags as yes/no so the lines from describe stay readable when a comparison fails.
QString yes(bool value)
{
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

// One line per field, so a failed comparison shows which one differs.
QString describe(const VMDeviceSpec &spec)
{
    QStringList lines;
    lines << QStringLiteral("cpu %1 memory %2").arg(spec.cpuCount).arg(spec.memoryBytes);
    // Scoped enums are cast to int because QString::arg has no overload that takes them directly.
    lines << QStringLiteral("boot %1 %2").arg(int(spec.bootLoader.kind)).arg(spec.bootLoader.variableStorePath);
    lines << QStringLiteral("platform %1 %2").arg(int(spec.platform.kind)).arg(spec.platform.auxiliaryStoragePath);
    lines << QStringLiteral("graphics %1 input %2").arg(int(spec.graphics)).arg(int(spec.input));
    lines << QStringLiteral("display %1x%2@%3")
                 .arg(spec.display.widthInPixels).arg(spec.display.heightInPixels).arg(spec.display.pixelsPerInch);
    for (const Storage &disk : spec.storageDevices)
        lines << QStringLiteral("disk %1 ro=%2 kind=%3 lower=[%4]")
                     .arg(disk.path, yes(disk.isReadOnly)).arg(int(disk.kind)).arg(disk.lowerLayerPaths.join(u','));
    for (const Network &net : spec.networkDevices)
        lines << QStringLiteral("net %1 [%2] %3").arg(int(net.kind)).arg(net.interfaceIdentifier, net.macAddress);
    for (const auto &share : spec.directoryShares) {
        lines << QStringLiteral("share %1").arg(share.tag);
        for (const auto &directory : share.directories)
            lines << QStringLiteral("  dir %1 -> %2 ro=%3").arg(directory.name, directory.path, yes(directory.isReadOnly));
    }
    lines << QStringLiteral("audio out=%1 in=%2 entropy=%3 balloon=%4")
                 .arg(yes(spec.hasAudioOutput), yes(spec.hasAudioInput), yes(spec.hasEntropy), yes(spec.hasMemoryBalloon));
    lines << QStringLiteral("rosetta=%1 spice=%2 vsock=%3 secureboot=%4 usb=%5 nested=%6")
                 .arg(yes(spec.hasRosettaShare), yes(spec.hasSpiceAgent), yes(spec.hasVsockDevice),
                      yes(spec.hasSecureBoot), yes(spec.hasUSBController), yes(spec.hasNestedVirtualization));
    // An unset console log path prints as "-", so "no console" differs from an empty path.
    lines << QStringLiteral("console %1").arg(spec.consoleLogPath.value_or(QStringLiteral("-")));
    return lines.join(u'\n');
}

// Network, audio, the Linux switches and serialConsole keep their defaults here, and baseSpec
// expects those defaults to give NAT, audio output only and no extras.
HalvaneVMConfig baseConfig(VMOSType os)
{
    HalvaneVMConfig config;
    config.os = os;
    config.cpuCount = 2;
    config.memoryBytes = 2 * VMDeviceSpecGiB;
    config.diskSizeBytes = 16 * VMDeviceSpecGiB;
    config.macAddress = VMDeviceSpecMac;
    config.display = {1280, 800, 144};
    return config;
}

// What the builder gives for baseConfig(os) with empty attachments.
VMDeviceSpec baseSpec(VMOSType os, const VMBundle &bundle)
{
    VMDeviceSpec spec;
    spec.cpuCount = 2;
    spec.memoryBytes = 2 * VMDeviceSpecGiB;
    // Linux boots through EFI with its variable store efi_vars.fd in the bundle. macOS keeps its
    // NVRAM as nvram.bin in the platform's auxiliary storage.
    if (os == VMOSType::linux) {
        spec.bootLoader = VMDeviceSpec::BootLoader::linuxEFI(bundle.filePath(QStringLiteral("efi_vars.fd")));
        spec.platform = VMDeviceSpec::Platform::generic();
        spec.graphics = VMDeviceSpec::GraphicsKind::virtioGraphics;
        spec.input = VMDeviceSpec::InputKind::usb;
    } else {
        spec.bootLoader = VMDeviceSpec::BootLoader::macOS();
        spec.platform = VMDeviceSpec::Platform::mac(bundle.filePath(QStringLiteral("nvram.bin")));
        spec.graphics = VMDeviceSpec::GraphicsKind::macGraphics;
        spec.input = VMDeviceSpec::InputKind::macNative;
    }
    spec.display = {1280, 800, 144};
    // A fresh folder has neither layers.json nor disk.asif, so the system disk is the writable raw
    // disk.img on virtio block with no lower layers.
    spec.storageDevices = {{bundle.filePath(QStringLiteral("disk.img")), false, Storage::Kind::virtioBlock, {}}};
    spec.networkDevices = {Network::nat(VMDeviceSpecMac)};
    // Audio output, entropy and the memory balloon are on by default. Audio input, Rosetta, the
    // SPICE agent, vsock, Secure Boot, USB and nested virtualization stay off.
    spec.hasAudioOutput = true;
    spec.hasEntropy = true;
    spec.hasMemoryBalloon = true;
    return spec;
}

// Gives the per-row data to the edit functions. agentPayload is only a path string, and no file is
// created for it.
struct Context
{
    VMBundle bundle;
    QString agentPayload = QStringLiteral("/opt/halvane/agent");
};

// Fields are id, local path, mount point and read-only. The second folder has an empty mount
// point, so its directory name comes from the local path: "Music".
const QList<SharedFolder> TwoFolders = {
    {QUuid(), QStringLiteral("/home/ann/Projects"), QStringLiteral("code"), false},
    {QUuid(), QStringLiteral("/home/ann/Music"), QString(), true},
};

// The expected share for TwoFolders keeps the folders' order under one tag, with only Music
// read-only.
void addSharedFolderDirectories(VMDeviceSpec &spec, const QString &tag)
{
    spec.directoryShares.append({tag, {{QStringLiteral("code"), QStringLiteral("/home/ann/Projects"), false},
                                       {QStringLiteral("Music"), QStringLiteral("/home/ann/Music"), true}}});
}

// Plain function pointers let captureless lambdas sit in this aggregate table. Each row changes
// the config, the attachments and the expected spec separately.
struct DeviceCase
{
    const char *name;
    VMOSType os;
    std::optional<bool> serialConsoleDefault; // unset: the key is absent
    void (*editConfig)(HalvaneVMConfig &);
    void (*editAttachments)(VMAttachments &, const Context &);
    void (*editExpected)(VMDeviceSpec &, const Context &);
};

// No-op edits for rows that leave a part at its base value.
void none(HalvaneVMConfig &) {}
void noAttachments(VMAttachments &, const Context &) {}
void unchanged(VMDeviceSpec &, const Context &) {}

void guestAgentPayload(VMAttachments &attachments, const Context &context)
{
    attachments.guestAgentPayloadPath = context.agentPayload;
}

// Used only by a macOS row, to show that macOS ignores every one of these switches.
void everySwitchOn(HalvaneVMConfig &config)
{
    config.linuxRosetta = true;
    config.linuxClipboard = true;
    config.linuxGuestAgent = true;
    config.linuxSecureBoot = true;
    config.linuxNestedVirtualization = true;
    config.serialConsole = true;
}

// A row's index in this array is the value deviceList_data hands to deviceList.
const DeviceCase deviceCases[] = {
    {"macOS, nothing set", VMOSType::macOS, std::nullopt, none, noAttachments, unchanged},
    {"macOS ignores the Linux switches, the agent payload and the console default", VMOSType::macOS, true,
     everySwitchOn, guestAgentPayload, unchanged},
    {"Linux, nothing set", VMOSType::linux, std::nullopt, none, noAttachments, unchanged},
    {"Linux with guest agent and payload", VMOSType::linux, std::nullopt,
     [](HalvaneVMConfig &c) { c.linuxGuestAgent = true; }, guestAgentPayload,
     [](VMDeviceSpec &s, const Context &context) {
         // With the guest agent on and a payload attached, the expected spec gains a vsock device
         // and one read-only share whose tag and directory are both named halvane-agent.
         s.hasVsockDevice = true;
         s.directoryShares = {{QStringLiteral("halvane-agent"),
                               {{QStringLiteral("halvane-agent"), context.agentPayload, true}}}};
     }},
    {"Linux with guest agent, no payload attached", VMOSType::linux, std::nullopt,
     [](HalvaneVMConfig &c) { c.linuxGuestAgent = true; }, noAttachments,
     [](VMDeviceSpec &s, const Context &) { s.hasVsockDevice = true; }},
    {"Linux without guest agent ignores the payload", VMOSType::linux, std::nullopt,
     [](HalvaneVMConfig &c) { c.linuxGuestAgent = false; }, guestAgentPayload, unchanged},
    {"Linux clipboard", VMOSType::linux, std::nullopt, [](HalvaneVMConfig &c) { c.linuxClipboard = true; },
     noAttachments, [](VMDeviceSpec &s, const Context &) { s.hasSpiceAgent = true; }},
    {"Linux Rosetta", VMOSType::linux, std::nullopt, [](HalvaneVMConfig &c) { c.linuxRosetta = true; },
     noAttachments, [](VMDeviceSpec &s, const Context &) { s.hasRosettaShare = true; }},
    {"Linux Secure Boot and nested virtualization", VMOSType::linux, std::nullopt,
     [](HalvaneVMConfig &c) {
         c.linuxSecureBoot = true;
         c.linuxNestedVirtualization = true;
     },
     noAttachments,
     [](VMDeviceSpec &s, const Context &) {
         s.hasSecureBoot = true;
         s.hasNestedVirtualization = true;
     }},
    {"Linux switches stored as false", VMOSType::linux, std::nullopt,
     [](HalvaneVMConfig &c) {
         c.linuxRosetta = false;
         c.linuxClipboard = false;
         c.linuxSecureBoot = false;
         c.linuxNestedVirtualization = false;
     },
     noAttachments, unchanged},
    {"audio switches false", VMOSType::linux, std::nullopt,
     [](HalvaneVMConfig &c) {
         // Only the output expectation changes, because audio input is already off in baseSpec.
         c.audioOutput = false;
         c.audioInput = false;
     },
     noAttachments, [](VMDeviceSpec &s, const Context &) { s.hasAudioOutput = false; }},
    {"audio input only", VMOSType::macOS, std::nullopt,
     [](HalvaneVMConfig &c) {
         c.audioOutput = false;
         c.audioInput = true;
     },
     noAttachments,
     [](VMDeviceSpec &s, const Context &) {
         s.hasAudioOutput = false;
         s.hasAudioInput = true;
     }},
    {"isolated network has no adapter", VMOSType::linux, std::nullopt,
     [](HalvaneVMConfig &c) { c.network = NetworkConfig{NetworkConfig::Mode::isolated, QStringLiteral("eth0")}; },
     noAttachments, [](VMDeviceSpec &s, const Context &) { s.networkDevices.clear(); }},
    {"host-only network", VMOSType::linux, std::nullopt,
     [](HalvaneVMConfig &c) { c.network = NetworkConfig{NetworkConfig::Mode::hostOnly, std::nullopt}; },
     noAttachments, [](VMDeviceSpec &s, const Context &) { s.networkDevices = {Network::hostOnly(VMDeviceSpecMac)}; }},
    {"bridged keeps the identifier as stored", VMOSType::macOS, std::nullopt,
     [](HalvaneVMConfig &c) { c.network = NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral(" eth0 ")}; },
     noAttachments,
     [](VMDeviceSpec &s, const Context &) { s.networkDevices = {Network::bridged(QStringLiteral(" eth0 "), VMDeviceSpecMac)}; }},
    {"bridged with a blank identifier is NAT", VMOSType::linux, std::nullopt,
     [](HalvaneVMConfig &c) { c.network = NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral(" \t ")}; },
     noAttachments, unchanged},
    {"bridged without an identifier is NAT", VMOSType::linux, std::nullopt,
     [](HalvaneVMConfig &c) { c.network = NetworkConfig{NetworkConfig::Mode::bridged, std::nullopt}; },
     noAttachments, unchanged},
    {"bridged: a line break is not blank", VMOSType::linux, std::nullopt,
     [](HalvaneVMConfig &c) { c.network = NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral("\n")}; },
     noAttachments,
     [](VMDeviceSpec &s, const Context &) { s.networkDevices = {Network::bridged(QStringLiteral("\n"), VMDeviceSpecMac)}; }},
    {"MAC address passes through unchecked", VMOSType::linux, std::nullopt,
     [](HalvaneVMConfig &c) { c.macAddress = QStringLiteral("not a mac"); }, noAttachments,
     [](VMDeviceSpec &s, const Context &) { s.networkDevices = {Network::nat(QStringLiteral("not a mac"))}; }},
    {"serial console by flag", VMOSType::linux, false, [](HalvaneVMConfig &c) { c.serialConsole = true; },
     noAttachments,
     [](VMDeviceSpec &s, const Context &context) { s.consoleLogPath = context.bundle.filePath(QStringLiteral("console.log")); }},
    {"serial console flag false, default on", VMOSType::linux, true,
     [](HalvaneVMConfig &c) { c.serialConsole = false; }, noAttachments,
     [](VMDeviceSpec &s, const Context &context) { s.consoleLogPath = context.bundle.filePath(QStringLiteral("console.log")); }},
    {"serial console flag unset, default on", VMOSType::linux, true, none, noAttachments,
     [](VMDeviceSpec &s, const Context &context) { s.consoleLogPath = context.bundle.filePath(QStringLiteral("console.log")); }},
    {"serial console flag false, default off", VMOSType::linux, false,
     [](HalvaneVMConfig &c) { c.serialConsole = false; }, noAttachments, unchanged},
    {"CPU count 0 and tiny memory are raised", VMOSType::linux, std::nullopt,
     [](HalvaneVMConfig &c) {
         // The floors: 0 CPUs becomes 1, and 1 byte of memory becomes 128 MiB (134,217,728).
         c.cpuCount = 0;
         c.memoryBytes = 1;
     },
     noAttachments,
     [](VMDeviceSpec &s, const Context &) {
         s.cpuCount = 1;
         s.memoryBytes = 128 * VMDeviceSpecMiB;
     }},
    {"CPU count and memory above the host are lowered", VMOSType::macOS, std::nullopt,
     [](HalvaneVMConfig &c) {
         // With the test host, 64 CPUs are cut to 4 and 64 GiB is cut to 8 GiB.
         c.cpuCount = 64;
         c.memoryBytes = 64 * VMDeviceSpecGiB;
     },
     noAttachments,
     [](VMDeviceSpec &s, const Context &) {
         s.cpuCount = 4;
         s.memoryBytes = 8 * VMDeviceSpecGiB;
     }},
    {"negative CPU count is raised", VMOSType::linux, std::nullopt, [](HalvaneVMConfig &c) { c.cpuCount = -3; },
     noAttachments, [](VMDeviceSpec &s, const Context &) { s.cpuCount = 1; }},
    {"every attachment, Linux", VMOSType::linux, std::nullopt, none,
     [](VMAttachments &a, const Context &) {
         a.sharedFolders = TwoFolders;
         a.cloudInitSeedPath = QStringLiteral("/tmp/seed.iso");
         a.installerImagePath = QStringLiteral("/tmp/installer.iso");
         a.mountedImages = {QStringLiteral("/tmp/a.dmg"), QStringLiteral("/tmp/b.dmg")};
         a.usbStorageDevices = {QStringLiteral("/tmp/stick.img")};
         a.windowsSetupFiles = WindowsSetupFiles{QStringLiteral("<xml/>"), QStringLiteral("echo")};
     },
     [](VMDeviceSpec &s, const Context &) {
         s.storageDevices += {
             {QStringLiteral("/tmp/seed.iso"), true, Storage::Kind::virtioBlock, {}},
             {QStringLiteral("/tmp/installer.iso"), true, Storage::Kind::usbMassStorage, {}},
             {QStringLiteral("/tmp/a.dmg"), true, Storage::Kind::usbMassStorage, {}},
             {QStringLiteral("/tmp/b.dmg"), true, Storage::Kind::usbMassStorage, {}},
             {QStringLiteral("/tmp/stick.img"), false, Storage::Kind::usbMassStorage, {}},
         };
         addSharedFolderDirectories(s, QStringLiteral("halvane"));
     }},
    {"shared folders, macOS automount tag", VMOSType::macOS, std::nullopt, none,
     [](VMAttachments &a, const Context &) { a.sharedFolders = TwoFolders; },
     [](VMDeviceSpec &s, const Context &) { addSharedFolderDirectories(s, QStringLiteral("com.apple.virtio-fs.automount")); }},
    {"shared folders before the agent share", VMOSType::linux, std::nullopt,
     [](HalvaneVMConfig &c) { c.linuxGuestAgent = true; },
     [](VMAttachments &a, const Context &context) {
         a.sharedFolders = TwoFolders;
         a.guestAgentPayloadPath = context.agentPayload;
     },
     [](VMDeviceSpec &s, const Context &context) {
         s.hasVsockDevice = true;
         addSharedFolderDirectories(s, QStringLiteral("halvane"));
         s.directoryShares.append({QStringLiteral("halvane-agent"),
                                   {{QStringLiteral("halvane-agent"), context.agentPayload, true}}});
     }},
};

using FolderList = QList<std::pair<QString, QString>>; // mount point, local path

// One row for shareDirectoryNames: the folders in order and the names expected for them, position
// by position.
struct FolderNames
{
    const char *name;
    FolderList folders;
    QStringList expected;
};

// Repeats piece count times, used to build long multi-byte names.
QString repeatedVMDeviceSpec(const QString &piece, int count)
{
    return piece.repeated(count);
}

} // namespace

class VMDeviceSpecTest : public QObject
{
    Q_OBJECT

private:
    // All folders and defaults files live here. m_counter is shared by freshFolder and defaults,
    // so no two names collide within a run.
    QTemporaryDir m_dir;
    // Holds the host override for the whole test case. It is released in cleanupTestCase.
    std::unique_ptr<HostSystem::Override> m_host;
    int m_counter = 0;

    QString freshFolder()
    {
        const QString folder = m_dir.filePath(QString::number(++m_counter));
        QDir().mkpath(folder);
        return folder;
    }

    // With nullopt the key is never written, so the builder sees an absent key rather than false.
    std::unique_ptr<UserDefaults> defaults(std::optional<bool> serialConsole)
    {
        // Each call gets its own JSON file, so a value stored for one row cannot leak into the
        // next.
        auto store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults-%1.json").arg(++m_counter)));
        if (serialConsole)
            store->setValue(VMConfigurationBuilder::SerialConsoleDefaultsKey, UserDefaultsValue(*serialConsole));
        return store;
    }

private Q_SLOTS:
    void initTestCase() { m_host = std::make_unique<HostSystem::Override>(test::vzTestHost()); }
    void cleanupTestCase() { m_host.reset(); }

    void deviceList_data()
    {
        QTest::addColumn<int>("row");
        for (int i = 0; i < int(std::size(deviceCases)); ++i)
            QTest::newRow(deviceCases[i].name) << i;
    }

    // Builds the input and the expectation from the same row, then runs buildSpec with that row's
    // defaults store.
    void deviceList()
    {
        QFETCH(int, row);
        const DeviceCase &c = deviceCases[row];
        const Context context{VMBundle(freshFolder())};
        HalvaneVMConfig config = baseConfig(c.os);
        c.editConfig(config);
        VMAttachments attachments;
        c.editAttachments(attachments, context);
        VMDeviceSpec expected = baseSpec(c.os, context.bundle);
        c.editExpected(expected, context);

        const auto store = defaults(c.serialConsoleDefault);
        const VMDeviceSpec spec = VMConfigurationBuilder::buildSpec(config, context.bundle, attachments, *store);
        // The text comparison gives a readable per-field diff. The == check below also catches
        // fields that describe leaves out, such as the storage format.
        QCOMPARE(describe(spec), describe(expected));
        QVERIFY(spec == expected);
    }

    // Only a HalvaneError of kind invalidConfiguration passes. If nothing is thrown, QFAIL fails
    // the test.
    void windowsConfigurationIsRefused()
    {
        const auto store = defaults(std::nullopt);
        try {
            (void)VMConfigurationBuilder::buildSpec(baseConfig(VMOSType::windows), VMBundle(freshFolder()), {}, *store);
            QFAIL("a Windows configuration was accepted");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::invalidConfiguration);
        }
    }

    void layeredSystemDisk()
    {
        const VMBundle bundle(freshFolder());
        // An empty disk.asif beside layers.json is what makes the bundle count as layered here.
        QFile(bundle.filePath(QStringLiteral("disk.asif"))).open(QIODevice::WriteOnly);
        LayeredDiskManifest manifest;
        // Layer paths are relative to the bundle, and the builder returns them as bundle.filePath
        // results in the same order.
        manifest.layers = {QStringLiteral("Layers/BASE.img"), QStringLiteral("Layers/MID.asif")};
        manifest.virtualSizeBytes = 4 * VMDeviceSpecMiB;
        manifest.write(bundle.filePath(QStringLiteral("layers.json")));

        const Storage disk = VMConfigurationBuilder::systemDiskDevice(bundle);
        QCOMPARE(disk.path, bundle.filePath(QStringLiteral("disk.asif")));
        QCOMPARE(disk.lowerLayerPaths, (QStringList{bundle.filePath(QStringLiteral("Layers/BASE.img")),
                                                    bundle.filePath(QStringLiteral("Layers/MID.asif"))}));
        QVERIFY(!disk.isReadOnly);
        QCOMPARE(disk.kind, Storage::Kind::virtioBlock);
        // The live disk is reported as qcow2 even though its file name ends in .asif.
        QCOMPARE(disk.format, Storage::Format::qcow2);

        // A manifest without layers still runs from the live disk, a qcow2 image all the same.
        manifest.layers.clear();
        manifest.write(bundle.filePath(QStringLiteral("layers.json")));
        QCOMPARE(VMConfigurationBuilder::systemDiskDevice(bundle),
                 (Storage{bundle.filePath(QStringLiteral("disk.asif")), false, Storage::Kind::virtioBlock, {}, Storage::Format::qcow2}));
    }

    // Starting "disk.img" beside a layered disk would boot a stale disk and write to it.
    void unreadableLayerChainFailsTheLaunch_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        // Three ways the chain can be unreadable: broken JSON, a manifest without
        // virtualSizeBytes, and a layer path that leaves the bundle.
        QTest::newRow("not JSON") << QByteArray("{ layers");
        QTest::newRow("missing key") << QByteArray(R"({"formatVersion": 1, "layers": []})");
        QTest::newRow("layer outside the bundle")
            << QByteArray(R"({"formatVersion": 1, "layers": ["../other/disk.img"], "virtualSizeBytes": 1})");
    }

    void unreadableLayerChainFailsTheLaunch()
    {
        QFETCH(QByteArray, manifest);
        const VMBundle bundle(freshFolder());
        // A 1024-byte disk.img is present so a fallback would be possible, and the launch must
        // still fail instead of using it.
        test::makeFile(bundle.filePath(QStringLiteral("disk.img")), 1024);
        QFile(bundle.filePath(QStringLiteral("disk.asif"))).open(QIODevice::WriteOnly);
        QFile file(bundle.filePath(QStringLiteral("layers.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(manifest);
        file.close();

        LogCapture capture;
        const auto store = defaults(std::nullopt);
        QVERIFY_THROWS_EXCEPTION(Error, VMConfigurationBuilder::buildSpec(baseConfig(VMOSType::linux), bundle, {}, *store));
        // Exactly one message is logged under the VMConfigurationBuilder category for the failure.
        QCOMPARE(capture.messages(QStringLiteral("VMConfigurationBuilder")).size(), 1);
    }

    void halfLayeredBundleUsesTheRawDisk()
    {
        // Only "layers.json", no "disk.asif": not layered, so its content is never read.
        const VMBundle bundle(freshFolder());
        QFile file(bundle.filePath(QStringLiteral("layers.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("garbage");
        file.close();
        const auto store = defaults(std::nullopt);
        const VMDeviceSpec spec = VMConfigurationBuilder::buildSpec(baseConfig(VMOSType::linux), bundle, {}, *store);
        // The first storage device is the raw disk.img, as in a bundle with no layers.json at all.
        QCOMPARE(spec.storageDevices.first().path, bundle.filePath(QStringLiteral("disk.img")));
    }

    void shareDirectoryNames_data()
    {
        QTest::addColumn<FolderList>("folders");
        QTest::addColumn<QStringList>("expected");
        const QString twoByte = repeatedVMDeviceSpec(QStringLiteral("é"), 150); // 300 UTF-8 bytes
        const QString decomposed = QStringLiteral("cafe\u0301");
        const FolderNames cases[] = {
            {"same mount point three times",
             {{"data", "/a/x"}, {"data", "/b/y"}, {"data", "/c/z"}},
             {"data", "data 2", "data 3"}},
            {"candidates come from the base name",
             {{"data", "/a"}, {"data 2", "/b"}, {"data", "/c"}},
             {"data", "data 2", "data 3"}},
            {"root mount point and root path", {{"/", "/"}}, {"Shared"}},
            {"colon becomes a hyphen", {{"a:b", "/x"}}, {"a-b"}},
            {"backslash becomes a hyphen", {{"a\\b", "/x"}}, {"a-b"}},
            {"dot-dot falls back to the local path", {{"..", "/home/ann/Projects"}}, {"Projects"}},
            {"dot falls back to the local path", {{".", "/home/ann/Projects/"}}, {"Projects"}},
            {"empty mount point uses the local path", {{"", "/home/ann/Music"}}, {"Music"}},
            {"last component of a mount point path", {{"/mnt/backup//", "/x"}}, {"backup"}},
            {"control and format characters dropped, then trimmed",
             {{QStringLiteral(" \tda\u0007ta\u200B \n"), "/x"}},
             {"data"}},
            {"blank everywhere gives Shared", {{"   ", " / "}}, {"Shared"}},
            {"canonically equal spellings are one name",
             {{QStringLiteral("caf\u00e9"), "/a"}, {decomposed, "/b"}},
             {QStringLiteral("caf\u00e9"), decomposed + QStringLiteral(" 2")}},
            {"long names are cut on whole characters",
             {{twoByte, "/a"}, {twoByte, "/b"}},
             {repeatedVMDeviceSpec(QStringLiteral("é"), 127), repeatedVMDeviceSpec(QStringLiteral("é"), 125) + QStringLiteral(" 2")}},
        };
        for (const FolderNames &c : cases)
            QTest::newRow(c.name) << c.folders << c.expected;
    }

    void shareDirectoryNames()
    {
        QFETCH(FolderList, folders);
        QFETCH(QStringList, expected);
        QList<SharedFolder> shared;
        // Each folder gets a new random UUID and is writable. Only the mount point and local path
        // affect the names.
        for (const auto &[mountPoint, localPath] : folders)
            shared.append({QUuid::createUuid(), localPath, mountPoint, false});
        const QStringList names = VMConfigurationBuilder::shareDirectoryNames(shared);
        QCOMPARE(names, expected);
        for (const QString &name : names) // what the framework will check
            VZMultipleDirectoryShare::validateName(name);
    }

    void truncatedToUTF8Bytes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QString>("expected");
        QTest::newRow("within the limit") << QStringLiteral("data") << qint64(4) << QStringLiteral("data");
        QTest::newRow("two-byte characters") << repeatedVMDeviceSpec(QStringLiteral("é"), 150) << qint64(255)
                                             << repeatedVMDeviceSpec(QStringLiteral("é"), 127);
        // Each flag is two 4-byte regional indicators (8 bytes). With a 10-byte limit one flag
        // fits, and half of the second is never kept.
        QTest::newRow("flag emoji kept whole") << QStringLiteral("🇫🇷🇫🇷") << qint64(10) << QStringLiteral("🇫🇷");
        // "e" plus U+0301 takes 1 + 2 = 3 bytes. With a limit of 5, the second cluster would bring
        // the total to 6, so only the first is kept.
        QTest::newRow("combining accent kept with its letter")
            << QStringLiteral("e\u0301e\u0301") << qint64(5) << QStringLiteral("e\u0301");
        // The single cluster needs 3 bytes, more than the limit of 2, so the result is an empty
        // string rather than a bare "e".
        QTest::newRow("nothing fits") << QStringLiteral("e\u0301") << qint64(2) << QString();
    }

    void truncatedToUTF8Bytes()
    {
        QFETCH(QString, text);
        QFETCH(qint64, limit);
        QFETCH(QString, expected);
        QCOMPARE(VMConfigurationBuilder::truncatedToUTF8Bytes(text, limit), expected);
    }
};

// The test main and the moc include are needed for the Q_OBJECT slots to be found and run.
HALVANE_TEST_MAIN(VMDeviceSpecTest)
#include "tst_vmdevicespec.moc"
