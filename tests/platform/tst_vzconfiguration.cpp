/*
 * Tests the Virtualization-style configuration layer: host-derived limits, validation of a full
 * Linux machine and of single-rule breaks, MAC address text, identity data, EFI variable stores,
 * disk image files, share names and tags, Rosetta, bridged interfaces and guest provisioning
 * options. `initTestCase` installs host-fact overrides that stay in force for every test, and
 * single tests stack narrower `VZHostSupport` overrides in nested scopes. Most failure checks go
 * through `errorOf`, which turns a thrown `PlatformError` into an optional so that domain, code
 * and description can be compared. Each test builds its own temporary directory and configuration,
 * so no state passes between rows or tests.
 */
#include "platform/VZTestMachines.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZHostSupport.h"
#include "platform/virtualization/VZStartOptions.h"
#include "platform/virtualization/VZVirtualMachineConfiguration.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <optional>
#include <unistd.h>

using namespace halvane;

namespace {

// The error a call throws, if any.
template<typename F>
std::optional<PlatformError> errorOf(F &&call)
{
    // Only `PlatformError` is caught, so any other exception escapes to the test runner. A call
    // that returns normally yields an empty optional, which the tests read as the input being
    // accepted.
    try {
        call();
    } catch (const PlatformError &error) {
        return error;
    }
    return std::nullopt;
}

using Mutation = std::function<void(VZVirtualMachineConfiguration &, const QString &folder)>;

// The text must parse, because the optional from `fromString` is dereferenced directly. The table
// passes only strings that parse, including single-digit groups such as 0:0:0:0:0:0.
std::shared_ptr<VZVirtioNetworkDeviceConfiguration> natDevice(const QString &mac)
{
    auto device = std::make_shared<VZVirtioNetworkDeviceConfiguration>();
    device->setAttachment(std::make_shared<VZNATNetworkDeviceAttachment>());
    device->setMacAddress(*VZMACAddress::fromString(mac));
    return device;
}

// Replaces every directory-sharing device with one writable share of `folder` under `name`.
// Validation then sees only the name being tested, under the fixed tag "halvane".
void shareNamed(VZVirtualMachineConfiguration &config, const QString &folder, const QString &name)
{
    auto device = std::make_shared<VZVirtioFileSystemDeviceConfiguration>(QStringLiteral("halvane"));
    device->setShare(std::make_shared<VZMultipleDirectoryShare>(
        VZMultipleDirectoryShare::Directories{{name, VZSharedDirectory(folder, false)}}));
    config.setDirectorySharingDevices({device});
}

// One row of the refusal table. `name` becomes the data-row name, `mutate` is applied to a valid
// Linux configuration, and `reason` must appear in the error description.
struct InvalidCase
{
    const char *name;
    Mutation mutate;
    const char *reason; // a fragment of the description
};

// Each row breaks one rule of the configuration from `test::linuxConfiguration`. The limits come
// from the test host: 1 to 4 CPUs and 128 to 8192 MiB. For example, 9ull << 30 is 9216 MiB, which
// is above 8192. (1ull << 30) + 1 is 1073741825 bytes, one byte past a whole MiB. 128 copies of
// U+00E9 take two UTF-8 bytes each, so they make 256 bytes.
const InvalidCase invalidCases[] = {
    {"no CPU", [](auto &c, auto &) { c.setCpuCount(0); }, "number of CPUs (0) must be between 1 and 4"},
    {"more CPUs than the host", [](auto &c, auto &) { c.setCpuCount(5); }, "number of CPUs (5)"},
    {"memory below the minimum", [](auto &c, auto &) { c.setMemorySize(64ull << 20); }, "memory size (64 MiB)"},
    {"memory above the host", [](auto &c, auto &) { c.setMemorySize(9ull << 30); }, "between 128 MiB and 8192 MiB"},
    {"memory not whole MiB", [](auto &c, auto &) { c.setMemorySize((1ull << 30) + 1); }, "multiple of 1 MiB"},
    {"no boot loader", [](auto &c, auto &) { c.setBootLoader(nullptr); }, "boot loader is required"},
    {"EFI without store", [](auto &c, auto &) { c.setBootLoader(std::make_shared<VZEFIBootLoader>()); },
     "needs a variable store"},
    {"macOS boot loader on generic platform",
     [](auto &c, auto &) { c.setBootLoader(std::make_shared<VZMacOSBootLoader>()); }, "needs the Mac platform"},
    {"Mac trackpad on generic platform",
     [](auto &c, auto &) { c.setPointingDevices({std::make_shared<VZMacTrackpadConfiguration>()}); },
     "trackpad needs the Mac platform"},
    {"multicast MAC", [](auto &c, auto &) { c.setNetworkDevices({natDevice(QStringLiteral("01:00:5e:00:00:01"))}); },
     "01:00:5e:00:00:01 is not a unicast address"},
    {"broadcast MAC", [](auto &c, auto &) { c.setNetworkDevices({natDevice(QStringLiteral("ff:ff:ff:ff:ff:ff"))}); },
     "not a unicast address"},
    {"zero MAC", [](auto &c, auto &) { c.setNetworkDevices({natDevice(QStringLiteral("0:0:0:0:0:0"))}); },
     "00:00:00:00:00:00 is not valid"},
    {"same MAC twice",
     [](auto &c, auto &) {
         // These are two separate device objects with equal addresses, so duplicates must be found
         // by address value, not by object identity.
         c.setNetworkDevices({natDevice(QStringLiteral("52:54:00:00:00:01")), natDevice(QStringLiteral("52:54:00:00:00:01"))});
     },
     "used by more than one network device"},
    {"network device without attachment",
     [](auto &c, auto &) { c.setNetworkDevices({std::make_shared<VZVirtioNetworkDeviceConfiguration>()}); },
     "needs an attachment"},
    {"share name with slash", [](auto &c, auto &f) { shareNamed(c, f, QStringLiteral("a/b")); }, "must not contain “/”"},
    {"share name dot dot", [](auto &c, auto &f) { shareNamed(c, f, QStringLiteral("..")); }, "must not be “.” or “..”"},
    {"empty share name", [](auto &c, auto &f) { shareNamed(c, f, QString()); }, "must not be empty"},
    {"share name of 256 bytes", [](auto &c, auto &f) { shareNamed(c, f, QString(128, QChar(0x00e9))); },
     "longer than 255 bytes"},
    {"tag of 37 bytes",
     [](auto &c, auto &) {
         // Relies on the base configuration's first sharing device being a virtio file-system
         // device, which `static_pointer_cast` does not check. 37 ASCII characters make 37 bytes,
         // one over the tag limit.
         auto device = std::static_pointer_cast<VZVirtioFileSystemDeviceConfiguration>(c.directorySharingDevices().first());
         device->setTag(QString(37, u't'));
     },
     "tag must not be longer than 36 bytes"},
    {"same tag twice",
     [](auto &c, auto &) { c.setDirectorySharingDevices({c.directorySharingDevices().first(), c.directorySharingDevices().first()}); },
     "used more than once"},
    {"two socket devices",
     [](auto &c, auto &) {
         // Two default socket devices are enough to break the one-device rule; nothing else about
         // them needs to differ.
         c.setSocketDevices({std::make_shared<VZVirtioSocketDeviceConfiguration>(),
                             std::make_shared<VZVirtioSocketDeviceConfiguration>()});
     },
     "Only one socket device"},
    {"SPICE agent on a misnamed port",
     [](auto &c, auto &) {
         // Depends on the base configuration's first console device having a port at index 0 whose
         // name is checked. Renaming that port is the only change this row makes.
         auto console = std::static_pointer_cast<VZVirtioConsoleDeviceConfiguration>(c.consoleDevices().first());
         console->port(0)->setName(QStringLiteral("clipboard"));
     },
     "must be named “com.redhat.spice.0”"},
    {"console port out of range",
     [](auto &c, auto &) {
         auto console = std::static_pointer_cast<VZVirtioConsoleDeviceConfiguration>(c.consoleDevices().first());
         // Puts the same port object at index 32, just past the accepted 0 to 31, so only the
         // index is wrong.
         console->setPort(32, console->port(0));
     },
     "outside 0 to 31"},
    {"scanout too large",
     [](auto &c, auto &) {
         auto graphics = std::make_shared<VZVirtioGraphicsDeviceConfiguration>();
         // The width of 8193 is one over the 8192-pixel limit; the height of 600 is within range,
         // so only the width is refused.
         graphics->setScanouts({VZVirtioGraphicsScanoutConfiguration(8193, 600)});
         c.setGraphicsDevices({graphics});
     },
     "between 1 and 8192 pixels"},
    {"sound device without streams",
     [](auto &c, auto &) { c.setAudioDevices({std::make_shared<VZVirtioSoundDeviceConfiguration>()}); },
     "at least one stream"},
    {"serial port with a closed file",
     [](auto &c, auto &f) {
         // The `QFile` is created but never opened, and its path need not exist. The read side is
         // null, so the only fault left is the unopened write file.
         auto port = std::make_shared<VZVirtioConsoleDeviceSerialPortConfiguration>();
         port->setAttachment(std::make_shared<VZFileHandleSerialPortAttachment>(
             nullptr, std::make_shared<QFile>(f + QStringLiteral("/closed.log"))));
         c.setSerialPorts({port});
     },
     "not open for writing"},
};

} // namespace

// One instance runs every slot. The host overrides it holds shape the limits and platform support
// that all the tests see.
class TestVZConfiguration : public QObject
{
    Q_OBJECT

private:
    // Host system facts from `test::vzTestHost`; `limitsFollowTheHost` shows these give 4 CPUs and
    // 8 GiB of memory.
    std::unique_ptr<HostSystem::Override> m_host;
    // Capability sources from `test::vzMacHostSources`, which decide which Mac hardware models
    // count as supported in `macPlatformNeedsASupportedIdentity`.
    std::unique_ptr<HostCapabilities::Override> m_macHost;

private Q_SLOTS:
    void initTestCase()
    {
        m_host = std::make_unique<HostSystem::Override>(test::vzTestHost());
        m_macHost = std::make_unique<HostCapabilities::Override>(test::vzMacHostSources());
    }
    // Releases the overrides in the reverse order of `initTestCase`.
    void cleanupTestCase()
    {
        m_macHost.reset();
        m_host.reset();
    }

    // The bounds come from the overridden host facts, not from the machine running the test.
    void limitsFollowTheHost()
    {
        QCOMPARE(VZVirtualMachineConfiguration::minimumAllowedCPUCount(), 1u);
        QCOMPARE(VZVirtualMachineConfiguration::maximumAllowedCPUCount(), 4u);
        QCOMPARE(VZVirtualMachineConfiguration::minimumAllowedMemorySize(), 128ull << 20);
        QCOMPARE(VZVirtualMachineConfiguration::maximumAllowedMemorySize(), 8ull << 30);
        HostSystem::Facts odd = test::vzTestHost();
        // 4 GiB plus 12345 bytes is not a whole MiB. The maximum must round down to 4096 MiB,
        // which is exactly 4ull << 30.
        odd.physicalMemory = (4ull << 30) + 12345; // not whole MiB
        // This override lasts only until the function returns.
        HostSystem::Override override(odd);
        QCOMPARE(VZVirtualMachineConfiguration::maximumAllowedMemorySize(), 4ull << 30);
    }

    // `validate` is called without `errorOf`, so any throw fails the test. The checks after it
    // confirm that the built object graph keeps its shares, disk modes and MAC address rather than
    // replacing them with defaults.
    void builtGraphValidatesAndKeepsWhatItWasGiven()
    {
        QTemporaryDir dir;
        const VZVirtualMachineConfiguration config = test::linuxConfiguration(dir.path());
        config.validate();
        auto fs = std::dynamic_pointer_cast<VZVirtioFileSystemDeviceConfiguration>(config.directorySharingDevices().first());
        QVERIFY(fs);
        auto share = std::dynamic_pointer_cast<VZMultipleDirectoryShare>(fs->share());
        QVERIFY(share);
        QCOMPARE(share->directories().size(), size_t(2));
        // `at` would throw if the share lacked "data 2", so this line also checks that the name
        // was kept as given.
        QVERIFY(share->directories().at(QStringLiteral("data 2")).isReadOnly());
        auto disk = std::dynamic_pointer_cast<VZDiskImageStorageDeviceAttachment>(
            config.storageDevices().first()->attachment());
        QVERIFY(disk);
        QCOMPARE(disk->cachingMode(), VZDiskImageCachingMode::cached);
        QCOMPARE(disk->synchronizationMode(), VZDiskImageSynchronizationMode::full);
        QVERIFY(!disk->isReadOnly());
        QCOMPARE(config.networkDevices().first()->macAddress().string(), QStringLiteral("52:54:00:12:34:56"));
    }

    // The rows carry only an index into `invalidCases`, because `Mutation` is a `std::function`
    // and is not passed as a test column.
    void validateRefusesWithTheFrameworkError_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(std::size(invalidCases)); ++i)
            QTest::newRow(invalidCases[i].name) << i;
    }

    // Each row gets a fresh directory and configuration, so one mutation never leaks into another
    // row. Every refusal must share one domain, code 2, and one fixed description prefix; only the
    // row's `reason` fragment tells the rows apart.
    void validateRefusesWithTheFrameworkError()
    {
        QFETCH(int, index);
        const InvalidCase &row = invalidCases[index];
        QTemporaryDir dir;
        VZVirtualMachineConfiguration config = test::linuxConfiguration(dir.path());
        row.mutate(config, dir.path());
        const auto error = errorOf([&] { config.validate(); });
        QVERIFY(error);
        QCOMPARE(error->domain(), QStringLiteral("VZErrorDomain"));
        QCOMPARE(error->code(), 2);
        QVERIFY2(error->description().startsWith(QStringLiteral("Invalid virtual machine configuration. ")),
                 qPrintable(error->description()));
        QVERIFY2(error->description().contains(QString::fromUtf8(row.reason)), qPrintable(error->description()));
    }

    // The same configuration is validated under two host answers, so only the host fact decides
    // the result.
    void nestedVirtualizationNeedsHostSupport()
    {
        QTemporaryDir dir;
        VZVirtualMachineConfiguration config = test::linuxConfiguration(dir.path());
        std::static_pointer_cast<VZGenericPlatformConfiguration>(config.platform())->setNestedVirtualizationEnabled(true);
        {
            VZHostSupport::Facts facts;
            facts.nestedVirtualizationSupported = false;
            VZHostSupport::Override host(facts);
            QVERIFY(!VZGenericPlatformConfiguration::isNestedVirtualizationSupported());
            QVERIFY(errorOf([&] { config.validate(); }));
        }
        VZHostSupport::Facts facts;
        facts.nestedVirtualizationSupported = true;
        VZHostSupport::Override host(facts);
        config.validate();
    }

    void macPlatformNeedsASupportedIdentity()
    {
        QTemporaryDir dir;
        // Hardware model 2 with version 13.0 is a model the `m_macHost` sources accept, in
        // contrast to the two refused below.
        const VZMacHardwareModel model(2, QVersionNumber(13, 0));
        auto platform = std::make_shared<VZMacPlatformConfiguration>();
        platform->setHardwareModel(model);
        platform->setMachineIdentifier(VZMacMachineIdentifier());
        platform->setAuxiliaryStorage(VZMacAuxiliaryStorage::create(dir.filePath(QStringLiteral("nvram.bin")), model));
        VZVirtualMachineConfiguration config;
        config.setCpuCount(2);
        config.setMemorySize(4ull << 30);
        config.setBootLoader(std::make_shared<VZMacOSBootLoader>());
        config.setPlatform(platform);
        auto graphics = std::make_shared<VZMacGraphicsDeviceConfiguration>();
        graphics->setDisplays({VZMacGraphicsDisplayConfiguration(1920, 1200, 80)});
        config.setGraphicsDevices({graphics});
        config.setKeyboards({std::make_shared<VZMacKeyboardConfiguration>()});
        config.setPointingDevices({std::make_shared<VZMacTrackpadConfiguration>()});
        // A complete Mac-platform setup: the Mac boot loader, graphics, keyboard and trackpad pass
        // only because the platform is the Mac one, which the generic-platform rows in the table
        // refuse.
        config.validate();
        // Auxiliary storage created for a model records that model, and it can be read back.
        QCOMPARE(platform->auxiliaryStorage()->readHardwareModel(), model);

        // Version 28.0 is refused as unsupported on this host. Version 12.0 with model 1 is
        // refused as well, but its message is not checked.
        platform->setHardwareModel(VZMacHardwareModel(2, QVersionNumber(28, 0)));
        auto error = errorOf([&] { config.validate(); });
        QVERIFY(error && error->description().contains(QStringLiteral("not supported on this host")));
        platform->setHardwareModel(VZMacHardwareModel(1, QVersionNumber(12, 0)));
        QVERIFY(errorOf([&] { config.validate(); }));

        // `create` refuses a path that already exists instead of overwriting it.
        const auto existing = errorOf([&] { VZMacAuxiliaryStorage::create(platform->auxiliaryStorage()->path(), model); });
        QVERIFY(existing);
        QCOMPARE(existing->code(), int(vzError::fileWriteFileExists));
    }

    // The parser accepts exactly six colon-separated groups of one or two hex digits, in any case,
    // with no surrounding spaces. It prints them back in lower case, two digits per group; "2"
    // becomes "02".
    void macAddressText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("printed"); // empty: refused
        QTest::newRow("lower case") << "52:54:00:ab:cd:ef" << "52:54:00:ab:cd:ef";
        QTest::newRow("upper case") << "52:54:00:AB:CD:EF" << "52:54:00:ab:cd:ef";
        QTest::newRow("single digits") << "2:4:0:a:b:c" << "02:04:00:0a:0b:0c";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("five groups") << "52:54:00:ab:cd" << "";
        QTest::newRow("seven groups") << "52:54:00:ab:cd:ef:01" << "";
        QTest::newRow("dashes") << "52-54-00-ab-cd-ef" << "";
        QTest::newRow("leading space") << " 52:54:00:ab:cd:ef" << "";
        QTest::newRow("three digits") << "152:54:00:ab:cd:e" << "";
        QTest::newRow("empty group") << "52::00:ab:cd:ef" << "";
        QTest::newRow("not hex") << "52:54:00:ab:cd:eg" << "";
    }

    void macAddressText()
    {
        QFETCH(QString, text);
        QFETCH(QString, printed);
        const auto address = VZMACAddress::fromString(text);
        // An empty `printed` column marks a refusal, so the optional must be empty exactly for
        // those rows.
        QCOMPARE(address.has_value(), !printed.isEmpty());
        if (address)
            QCOMPARE(address->string(), printed);
    }

    // Random addresses must carry the locally administered and unicast properties. Their text must
    // also parse back to the same value.
    void randomMacAddressIsLocalUnicast()
    {
        const VZMACAddress first = VZMACAddress::randomLocallyAdministeredAddress();
        const VZMACAddress second = VZMACAddress::randomLocallyAdministeredAddress();
        QVERIFY(first.isLocallyAdministeredAddress() && first.isUnicastAddress());
        QVERIFY(first != second);
        QCOMPARE(VZMACAddress::fromString(first.string()), first);
    }

    // Each identity type's data must round-trip through `fromDataRepresentation` and be refused by
    // the other types.
    void identityRepresentations()
    {
        const VZMacHardwareModel model(2, QVersionNumber(14, 2, 1));
        QCOMPARE(VZMacHardwareModel::fromDataRepresentation(model.dataRepresentation()), model);
        const VZMacMachineIdentifier macId;
        QCOMPARE(VZMacMachineIdentifier::fromDataRepresentation(macId.dataRepresentation()), macId);
        // Two default-constructed Mac identifiers differ, so default construction creates a new
        // identity each time.
        QVERIFY(VZMacMachineIdentifier() != macId);
        const VZGenericMachineIdentifier genericId;
        QCOMPARE(VZGenericMachineIdentifier::fromDataRepresentation(genericId.dataRepresentation()), genericId);

        // One kind's data is never another kind, and malformed data is refused.
        QVERIFY(!VZMacHardwareModel::fromDataRepresentation(macId.dataRepresentation()));
        QVERIFY(!VZGenericMachineIdentifier::fromDataRepresentation(macId.dataRepresentation()));
        QVERIFY(!VZMacMachineIdentifier::fromDataRepresentation(genericId.dataRepresentation()));
        // The bad inputs are empty data, non-JSON text, an empty object, a numeric zero and a
        // string for the same field, and 5000 spaces. No type may accept any of them.
        for (const QByteArray &bad : {QByteArray(), QByteArray("garbage"), QByteArray("{}"),
                                      QByteArray(R"({"ECID":0,"kind":"macMachineIdentifier"})"),
                                      QByteArray(R"({"ECID":"1","kind":"macMachineIdentifier"})"),
                                      QByteArray(5000, ' ')}) {
            QVERIFY(!VZMacMachineIdentifier::fromDataRepresentation(bad));
            QVERIFY(!VZMacHardwareModel::fromDataRepresentation(bad));
            QVERIFY(!VZGenericMachineIdentifier::fromDataRepresentation(bad));
        }
    }

    // A newly created store starts with secure boot off. Signatures may be enrolled only after the
    // default platform key is set.
    void efiVariableStoreSecureBoot()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("efi_vars.fd"));
        auto store = VZEFIVariableStore::create(path);
        QVERIFY(!store->isSecureBootEnabled());

        // Enrolling signatures needs a platform key first.
        auto early = errorOf([&] { store->enrollDefaultSecureBootSignatures(); });
        QVERIFY(early);
        // Enrolling too early fails with `invalidVirtualMachineState` rather than a file error.
        QCOMPARE(early->code(), int(vzError::invalidVirtualMachineState));

        store->enableSecureBootUsingDefaultPlatformKey();
        store->enrollDefaultSecureBootSignatures();
        // A second object naming the file sees the change.
        VZEFIVariableStore reopened(path);
        // The change is written to the file, so a separate object opened on the same path reads
        // all three flags set.
        QCOMPARE(reopened.readContents(), (VZEFIVariableStore::Contents{true, true, true}));

        // Queries leave the file as it is.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        file.close();
        // Both the bytes and the modification time are captured, so a query that rewrote identical
        // bytes would still be caught.
        const QDateTime modified = QFileInfo(path).lastModified();
        QVERIFY(reopened.isSecureBootEnabled());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes);
        QCOMPARE(QFileInfo(path).lastModified(), modified);
        file.close();

        store->disableSecureBoot();
        // Disabling clears the first and third flags but keeps the second.
        QCOMPARE(reopened.readContents(), (VZEFIVariableStore::Contents{false, true, false}));
    }

    // A missing file is reported on first use in `NSCocoaErrorDomain` with code 260. Creating over
    // an existing file gives 516 unless `allowOverwrite` is passed.
    void efiVariableStoreFileErrors()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("efi_vars.fd"));
        auto missing = errorOf([&] { (void)VZEFIVariableStore(path).isSecureBootEnabled(); });
        QVERIFY(missing);
        QCOMPARE(missing->domain(), QStringLiteral("NSCocoaErrorDomain"));
        QCOMPARE(missing->code(), 260);

        VZEFIVariableStore::create(path);
        auto exists = errorOf([&] { VZEFIVariableStore::create(path); });
        QVERIFY(exists);
        QCOMPARE(exists->code(), 516);
        VZEFIVariableStore::create(path, VZEFIVariableStore::InitializationOption::allowOverwrite);

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Overwriting one byte at offset 100 damages the store. Both a query and a change must
        // then fail with 259 instead of using the damaged data.
        file.seek(100);
        file.write("x");
        file.close();
        auto damaged = errorOf([&] { (void)VZEFIVariableStore(path).isSecureBootEnabled(); });
        QVERIFY(damaged);
        QCOMPARE(damaged->code(), 259);
        auto refusedChange = errorOf([&] { VZEFIVariableStore(path).enableSecureBootUsingDefaultPlatformKey(); });
        QVERIFY(refusedChange && refusedChange->code() == 259);
    }

    // The attachment opens its file at construction. A missing path gives a Cocoa-domain 260,
    // while a directory gives `invalidDiskImage` in `VZErrorDomain`.
    void diskImageAttachmentOpensTheFile()
    {
        QTemporaryDir dir;
        auto missing = errorOf([&] { VZDiskImageStorageDeviceAttachment(dir.filePath(QStringLiteral("none.img")), true); });
        QVERIFY(missing);
        QCOMPARE(missing->domain(), QStringLiteral("NSCocoaErrorDomain"));
        QCOMPARE(missing->code(), 260);

        auto directory = errorOf([&] { VZDiskImageStorageDeviceAttachment(dir.path(), true); });
        QVERIFY(directory);
        QCOMPARE(directory->domain(), QStringLiteral("VZErrorDomain"));
        QCOMPARE(directory->code(), int(vzError::invalidDiskImage));

        const QString image = test::makeFile(dir.filePath(QStringLiteral("disk.img")), 4096);
        VZDiskImageStorageDeviceAttachment attachment(image, true);
        // The inode identifies the opened file. It must stay the same after the path is deleted
        // and recreated, because the attachment keeps the file it opened.
        const quint64 inode = attachment.fileInode();
        QVERIFY(inode != 0);
        // Replacing the file at the path does not change what the attachment opened.
        QFile::remove(image);
        test::makeFile(image, 4096);
        QCOMPARE(attachment.fileInode(), inode);

        // Skipped when running as root, whose access is not limited by POSIX permission bits.
        // Passing false as the second argument on an owner-read-only file must fail with code 513.
        if (::geteuid() != 0) {
            QFile::setPermissions(image, QFileDevice::ReadOwner);
            auto readOnly = errorOf([&] { VZDiskImageStorageDeviceAttachment(image, false); });
            QVERIFY(readOnly);
            QCOMPARE(readOnly->code(), 513);
        }
    }

    // Names and tags follow different rules. "." and "a/b" are bad names but good tags, and tags
    // stop at 36 bytes while names stop at 255; NUL and empty text fail both.
    void directoryShareNamesAndTags_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("validName");
        QTest::addColumn<bool>("validTag");
        QTest::newRow("plain") << "data" << true << true;
        QTest::newRow("with space and colon") << "data 2:x" << true << true;
        QTest::newRow("dot") << "." << false << true;
        QTest::newRow("slash") << "a/b" << false << true;
        QTest::newRow("NUL") << QStringLiteral("a%1b").arg(QChar(0)) << false << false;
        QTest::newRow("empty") << "" << false << false;
        QTest::newRow("36 bytes") << QString(36, u'x') << true << true;
        QTest::newRow("37 bytes") << QString(37, u'x') << true << false;
        QTest::newRow("255 bytes") << QString(255, u'x') << true << false;
        QTest::newRow("256 bytes") << QString(256, u'x') << false << false;
    }

    void directoryShareNamesAndTags()
    {
        QFETCH(QString, name);
        QFETCH(bool, validName);
        QFETCH(bool, validTag);
        // The two validators are called with the same text, so each row compares the name rules
        // and the tag rules side by side.
        const auto nameError = errorOf([&] { VZMultipleDirectoryShare::validateName(name); });
        QCOMPARE(!nameError, validName);
        if (nameError)
            QCOMPARE(nameError->domain(), QStringLiteral("VZErrorDomain"));
        QCOMPARE(!errorOf([&] { VZVirtioFileSystemDeviceConfiguration::validateTag(name); }), validTag);
    }

    // With the default host facts, Rosetta is not supported. Constructing a share and running the
    // install task must both throw.
    void rosettaFollowsTheHost()
    {
        QCOMPARE(VZLinuxRosettaDirectoryShare::availability(), VZLinuxRosettaAvailability::notSupported);
        auto unsupported = errorOf([] { VZLinuxRosettaDirectoryShare share; });
        QVERIFY(unsupported);
        QCOMPARE(unsupported->code(), int(vzError::notSupported));
        QVERIFY_THROWS_EXCEPTION(PlatformError, test::runTask(VZLinuxRosettaDirectoryShare::installRosetta()));

        VZHostSupport::Facts facts;
        facts.rosetta = VZLinuxRosettaAvailability::notInstalled;
        facts.rosettaInstallSucceeds = false;
        {
            VZHostSupport::Override host(facts);
            // A failed install reports `internalError` and must leave availability at
            // `notInstalled`.
            auto failed = errorOf([] { test::runTask(VZLinuxRosettaDirectoryShare::installRosetta()); });
            QVERIFY(failed);
            QCOMPARE(failed->code(), int(vzError::internalError));
            QCOMPARE(VZLinuxRosettaDirectoryShare::availability(), VZLinuxRosettaAvailability::notInstalled);
        }
        facts.rosettaInstallSucceeds = true;
        VZHostSupport::Override host(facts);
        // A successful install changes availability to `installed`, after which a share can be
        // constructed without throwing.
        test::runTask(VZLinuxRosettaDirectoryShare::installRosetta());
        QCOMPARE(VZLinuxRosettaDirectoryShare::availability(), VZLinuxRosettaAvailability::installed);
        VZLinuxRosettaDirectoryShare share;
    }

    void bridgedInterfaces()
    {
        // With the default facts, no listed interface may be "lo".
        for (const VZBridgedNetworkInterface &interface : VZBridgedNetworkInterface::networkInterfaces())
            QVERIFY(interface.identifier() != u"lo");
        VZHostSupport::Facts facts;
        facts.bridgedInterfaces = QList<VZBridgedNetworkInterfaceInfo>{{QStringLiteral("eth7"), QStringLiteral("Ethernet (eth7)")}};
        // The override replaces the host list, so exactly the one listed interface is returned.
        VZHostSupport::Override host(facts);
        const auto interfaces = VZBridgedNetworkInterface::networkInterfaces();
        QCOMPARE(interfaces.size(), 1);
        QCOMPARE(interfaces.first().identifier(), QStringLiteral("eth7"));
    }

    // Each field has its own refusal code: 40001 for the full name, 40002 for the user name and
    // 40003 for the password.
    void provisioningOptions_data()
    {
        QTest::addColumn<QString>("fullName");
        QTest::addColumn<QString>("userName");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("code");
        QTest::newRow("good") << "Ada Lovelace" << "ada" << "secret" << true << 0;
        QTest::newRow("underscore start") << "Ada" << "_ada.l-1" << "secret" << true << 0;
        // User names must be lower case and must not start with a digit. A 32-character name is
        // refused; a leading underscore with dots and hyphens is accepted.
        QTest::newRow("upper-case user") << "Ada" << "Ada" << "secret" << false << 40002;
        QTest::newRow("digit start") << "Ada" << "1ada" << "secret" << false << 40002;
        QTest::newRow("32 characters") << "Ada" << QString(32, u'a') << "secret" << false << 40002;
        QTest::newRow("empty password") << "Ada" << "ada" << "" << false << 40003;
        // A full name of only spaces counts as blank, and an embedded newline counts as a control
        // character.
        QTest::newRow("blank full name") << "  " << "ada" << "secret" << false << 40001;
        QTest::newRow("control character") << "Ada\nL" << "ada" << "secret" << false << 40001;
    }

    void provisioningOptions()
    {
        QFETCH(QString, fullName);
        QFETCH(QString, userName);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        QFETCH(int, code);
        const auto error = errorOf([&] { VZMacGuestProvisioningOptions(fullName, userName, password, true, false); });
        QCOMPARE(!error, accepted);
        if (error) {
            QCOMPARE(error->code(), code);
            // The refusal text must never include the password. An empty password is swapped for a
            // one-character string that a description is not expected to contain.
            QVERIFY(!error->description().contains(password.isEmpty() ? QStringLiteral("\x01") : password));
        }
    }
};

HALVANE_TEST_MAIN(TestVZConfiguration)
#include "tst_vzconfiguration.moc"
