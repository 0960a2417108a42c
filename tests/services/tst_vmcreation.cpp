// VM creation over a real library store (SQLite in a temporary folder), real bundles and
// disks, the real setup stores over an in-memory keychain, and a scripted macOS installation
// (this host runs no macOS).

#include "core/files/FileIO.h"
#include "core/host/HostCapabilities.h"
#include "core/host/HostSystem.h"
#include "core/json/JsonParser.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "models/HalvaneError.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/provisioning/GuestProvisioningStore.h"
#include "services/provisioning/LinuxCloudSetupStore.h"
#include "services/provisioning/LinuxCloudSetupValidation.h"
#include "services/provisioning/MacOSInstallService.h"
#include "services/provisioning/VMCreationService.h"
#include "services/provisioning/WindowsSetupStore.h"
#include "services/provisioning/WindowsSetupValidation.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "support/JsonLookup.h"
#include "support/RecordListPublisher.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

using Phases = QList<std::optional<MacOSInstallPhase>>;

// Makes a small bundle the way the installation would, reporting three phases, or fails.
class ScriptedMacInstaller final : public MacOSInstallServiceProtocol
{
public:
    // When set, installLatestMacOS throws after reporting two phases and passing the cancellation
    // check, so no bundle or config is ever written for a failed run.
    bool fail = false;
    // Must be set before installLatestMacOS runs, because the method dereferences it to snapshot
    // the active operation names; the fixture points it at its own registry.
    LongOperationRegistry *registry = nullptr;
    // Snapshot of the registry taken on entry; macOSRoad expects exactly "Installing macOS" here,
    // which shows the service registers that operation before calling the installer.
    QStringList operationsDuringInstall;
    // Counts invocations; every refusal row expects 0, so each refusal must happen before the
    // installer is reached.
    int calls = 0;
    // The cpus, memory, disk and display arguments are kept as received so tests can compare them
    // with the request, e.g. 100 GB arriving as 107374182400 bytes.
    qint64 cpuCount = 0;
    qint64 memoryMB = 0;
    quint64 diskSizeBytes = 0;
    VMDisplayConfig display;

    // Records its arguments, reports two phases, then either throws or writes a 1 MiB bundle with
    // a config and reports the third phase; the result carries the config plus a version label and
    // an image source that the record later shows.
    Task<MacOSInstallResult> installLatestMacOS(QString bundlePath, qint64 cpus, qint64 memory, quint64 disk,
                                                VMDisplayConfig shown, OnProgress onProgress) override
    {
        ++calls;
        cpuCount = cpus;
        memoryMB = memory;
        diskSizeBytes = disk;
        display = shown;
        operationsDuringInstall = registry->activeNames();
        onProgress(MacOSInstallPhase::fetchingRestoreImage());
        onProgress(MacOSInstallPhase::preparingBundle());
        // A cancelled task stops here, before anything exists on disk.
        co_await checkCancellation();
        if (fail)
            throw HalvaneError::vmCreationFailed(QStringLiteral("macOS installation failed: the disk is full"));
        // 1 << 20 = 1048576 bytes; the size of this placeholder has no bearing on the disk size
        // that the record reports.
        VMBundle::create(bundlePath, 1 << 20);
        HalvaneVMConfig config;
        config.os = VMOSType::macOS;
        // These values differ from any request on purpose: a request of 2 CPUs and default memory
        // still yields a record with 6 CPUs and 8192 MB, proving that the record follows the
        // installer's config (8 << 30 = 8589934592 bytes, divided by 1048576 = 8192 MB).
        config.cpuCount = 6;
        config.memoryBytes = 8ull << 30;
        // The disk and display are passed through unchanged, so the record's disk size equals the
        // requested one.
        config.diskSizeBytes = disk;
        config.macAddress = QStringLiteral("52:54:00:12:34:56");
        config.display = shown;
        config.write(bundlePath + QStringLiteral("/config.json"));
        // The last phase is reported after config.json is written, just before returning.
        onProgress(MacOSInstallPhase::installing(1));
        co_return MacOSInstallResult{config, QStringLiteral("macOS 15.2.0 (24C101)"), QStringLiteral("ipsw:24C101")};
    }
};

// One library, one storage folder, the stores and the service.
struct VMCreationFixture
{
    // Every file the fixture makes, including the store, the defaults and the VM folders, lives
    // under this folder and goes away with the fixture.
    QTemporaryDir dir;
    // The library database; savedNames and failRecordInserts open their own connections to the
    // same file through storePath.
    std::unique_ptr<ModelContainer> container;
    // Receives the record list that the store publishes; linuxDefaults expects exactly one VM
    // after one creation.
    test::RecordListPublisher publisher;
    std::unique_ptr<VMRecordStore> store;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<SettingsService> settings;
    // Members are initialised in declaration order, so items must come before keychain and
    // keychain before the three stores, each of which takes the previous one by reference.
    InMemoryKeychain items;
    // All three setup stores share this helper, so a failNext on items hits whichever store writes
    // next, and an empty items list proves that no store saved a secret.
    KeychainHelper keychain{items};
    GuestProvisioningStore provisioningStore{keychain};
    WindowsSetupStore windowsStore{keychain};
    LinuxCloudSetupStore cloudStore{keychain};
    // Shared by the scripted installer and the service; count() of 0 after a creation shows that
    // every operation the service began was ended.
    LongOperationRegistry registry;
    ScriptedMacInstaller macInstaller;
    // Empty when locate finds no runtime; windowsUnavailable resets the whole value or only its
    // swtpm to produce the matching refusal.
    std::optional<QEMURuntimeResources> qemu;
    // Handed to the service at construction; windowsUnavailable sets {6, 2, 0} and rebuilds the
    // service to get the message naming QEMU 6.2.
    WindowsGuestAvailability::SystemVersion hostVersion{27, 0, 0};
    std::unique_ptr<VMCreationService> service;
    // Every phase the service forwards, nullopt included, in order of arrival.
    Phases phases;

    // Opens the store, wires the record store to the publisher, points the settings at a VMs
    // folder made beforehand, hands the registry to the installer, and only then builds the
    // service from all of these.
    VMCreationFixture()
    {
        container = ModelContainer::open(dir.filePath(QStringLiteral("Halvane.store")));
        store = std::make_unique<VMRecordStore>(&container->mainContext());
        store->setPublisher(&publisher);
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.json")));
        settings = std::make_unique<SettingsService>(*defaults);
        QDir().mkpath(storage());
        settings->setStoragePath(storage());
        macInstaller.registry = &registry;
        // Located from an empty environment, so the result depends only on what locate finds
        // outside environment variables.
        qemu = QEMURuntimeResources::locate(QProcessEnvironment());
        makeService();
    }

    // Called again after a test changes qemu or hostVersion; both lambdas capture this, so the
    // installer and the QEMU value are read from the fixture each time the service invokes them.
    void makeService()
    {
        service = std::make_unique<VMCreationService>(
            *store, *settings, [this]() -> MacOSInstallServiceProtocol & { return macInstaller; },
            [this] { return qemu; }, hostVersion, provisioningStore, windowsStore, cloudStore,
            Logger(QStringLiteral("VMService")), &registry);
        // Phases are only collected, never checked here; Linux and Windows creations leave the
        // list empty, as linuxDefaults asserts.
        service->setOnInstallPhase([this](const std::optional<MacOSInstallPhase> &phase) { phases.append(phase); });
    }

    QString storage() const { return dir.filePath(QStringLiteral("VMs")); }
    // The default bundle location is the storage folder plus the VM name, e.g. VMs/Ubuntu.
    QString bundle(const QString &name) const { return storage() + u'/' + name; }

    std::shared_ptr<VMRecord> create(const QString &name, VMOSType os, const VMConfiguration &configuration = {})
    {
        // runTask drives the coroutine to completion, so any exception thrown during creation
        // reaches the caller.
        return test::runTask(service->createVM(name, os, configuration));
    }

    // The error of a creation that must fail.
    ErrorInfo failure(const QString &name, VMOSType os, const VMConfiguration &configuration = {})
    {
        try {
            create(name, os, configuration);
        } catch (...) {
            // Converts the thrown error into ErrorInfo so tests can compare its description text.
            return ErrorInfo::from(std::current_exception());
        }
        // A creation that unexpectedly succeeds returns an empty ErrorInfo, whose description then
        // fails the caller's comparison.
        return {};
    }

    // An existing VM in the library, without a bundle.
    void addRecord(const QString &name)
    {
        // The path points into storage, but no folder is made; the record exists only to trigger
        // the duplicate-name refusal.
        auto record = std::make_shared<VMRecord>(QUuid::createUuid(), name, VMOSType::linux, std::nullopt,
                                                 BackendMode::native, bundle(name), 1, 1024, 1, VMStatus::stopped,
                                                 std::nullopt, QList<SharedFolder>{}, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt);
        container->mainContext().insert(record);
        // Saved so that the separate reader connection in savedNames finds the record.
        container->mainContext().save();
    }

    // The names of the records a fresh look at the database finds.
    QStringList savedNames() const
    {
        // A named connection of its own, so the default connection and the container's connection
        // are never touched.
        const QString connection = QStringLiteral("creation-test-reader");
        QStringList names;
        {
            // The db and query objects live in this inner scope so they are destroyed before
            // removeDatabase; Qt warns when a connection is removed while still in use.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(container->storePath());
            db.open();
            QSqlQuery query(db);
            // Ordered by name so that comparisons with expected lists do not depend on insertion
            // order.
            query.exec(QStringLiteral("SELECT name FROM VMRecord ORDER BY name"));
            while (query.next())
                names.append(query.value(0).toString());
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return names;
    }

    // Installs a trigger that aborts every insert into VMRecord with "database or disk is full",
    // so the service's library save fails after the bundle is already on disk.
    void failRecordInserts()
    {
        const QString connection = QStringLiteral("creation-test-saboteur");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(container->storePath());
            // On failure QVERIFY returns from this void helper, and the test then fails.
            QVERIFY(db.open());
            QSqlQuery query(db);
            QVERIFY2(query.exec(QStringLiteral("CREATE TRIGGER refuse_insert BEFORE INSERT ON VMRecord "
                                               "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")),
                     qPrintable(query.lastError().text()));
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
    }

    // Hidden and system entries are included so that leftover marker files or partly made bundles
    // are noticed; sorting by name makes before and after lists comparable.
    QStringList storageEntries() const
    {
        return QDir(storage()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    }
};

// Parses the raw JSON so tests can check whether a key is present at all, which the typed
// readConfig cannot show.
JsonValue configDocument(const QString &bundlePath)
{
    return parseJson(files::read(bundlePath + QStringLiteral("/config.json")));
}

bool hasKey(const JsonValue &document, const char *key)
{
    // Null when the value is not a JSON object, in which case hasKey reports false.
    const JsonObject *members = document.object();
    return members && members->find(QString::fromUtf8(key)) != members->end();
}

// A small real qcow2 cloud image made by qemu-img.
QString makeCloudImage(const QString &folder, const QString &size = QStringLiteral("16M"))
{
    // Calls qemu-img at a fixed path; the default virtual size is 16M and -q keeps the tool quiet.
    const QString path = folder + QStringLiteral("/cloud.qcow2");
    QProcess tool;
    tool.start(QStringLiteral("/usr/bin/qemu-img"), {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                                     QStringLiteral("qcow2"), path, size});
    tool.waitForFinished(30000);
    // Returns an empty path when the tool exits non-zero; callers check isEmpty before relying on
    // the image.
    return tool.exitCode() == 0 ? path : QString();
}

// The lowercase user name and non-empty password pass validation; refusal rows change one of these
// fields to break it.
LinuxCloudSetupDraft cloudDraftVMCreation(bool desktop = false)
{
    LinuxCloudSetupDraft draft;
    draft.request.username = QStringLiteral("ada");
    draft.request.hostname = QStringLiteral("ada-vm");
    draft.request.installsDesktop = desktop;
    draft.password = QStringLiteral("correct horse");
    return draft;
}

MacProvisioningDraft macDraft(const QString &username = QStringLiteral("ada"))
{
    // A lowercase default; row 9 passes "Ada", whose uppercase letter the macOS username rule
    // refuses.
    return MacProvisioningDraft{{QStringLiteral("Ada Lovelace"), username, true, false}, QStringLiteral("secret")};
}

// "Ada" with "Secret-123" is valid; rows 7 and 8 swap in "Administrator" or an empty password to
// get each refusal.
WindowsSetupDraft windowsDraftVMCreation(const QString &username = QStringLiteral("Ada"),
                               const QString &password = QStringLiteral("Secret-123"))
{
    WindowsSetupDraft draft;
    draft.request.username = username;
    draft.password = password;
    return draft;
}

} // namespace

class TestVMCreation : public QObject
{
    Q_OBJECT

    // Creating macOS guests is checked on a host that runs them (no Linux host does).
    std::unique_ptr<HostCapabilities::Override> m_macHost;

private Q_SLOTS:
    // Lets the macOS creation tests run on this Linux host; the override lives in a member, so it
    // lasts for the whole run, and row 10 of refusalsWriteNothing sets an empty one inside its own
    // scope.
    void initTestCase()
    {
        HostCapabilities::Sources mac;
        mac.macOSGuests = true;
        m_macHost = std::make_unique<HostCapabilities::Override>(mac);
    }

    // With an empty request, defaults apply: 4 CPUs, 4096 MB, a 64 GiB disk and a 1440x900
    // display, with a native backend and a stopped status.
    void linuxDefaults()
    {
        VMCreationFixture f;
        const auto record = f.create(QStringLiteral("Ubuntu"), VMOSType::linux);
        const QString path = f.bundle(QStringLiteral("Ubuntu"));

        QCOMPARE(record->name(), QStringLiteral("Ubuntu"));
        QCOMPARE(record->osType(), VMOSType::linux);
        QCOMPARE(record->vmPath(), path);
        QCOMPARE(record->cpuCount(), 4);
        QCOMPARE(record->memoryMB(), 4096);
        // 64 GiB = 64 × 1073741824 = 68719476736 bytes.
        QCOMPARE(record->diskSizeBytes(), qint64(68719476736));
        QCOMPARE(record->displayResolution(), (DisplayResolution{1440, 900}));
        QCOMPARE(record->backendModeRaw(), QStringLiteral("native"));
        QCOMPARE(record->status(), VMStatus::stopped);
        QVERIFY(record->tags().isEmpty());
        QCOMPARE(record->sharedFolders(), QList<SharedFolder>{});
        QCOMPARE(record->mountedImages(), QStringList{});
        QCOMPARE(record->usbStorageDevices(), QStringList{});
        QVERIFY(!record->osVersionLabel() && !record->imageSource() && !record->sshUsername());
        QVERIFY(!record->bookmarksByPath() && !record->pendingInstallerImagePath());

        // A plain Linux bundle holds exactly config.json and disk.img, with no setup files and no
        // marker.
        QCOMPARE(QDir(path).entryList(QDir::Files | QDir::Hidden, QDir::Name), (QStringList{"config.json", "disk.img"}));
        // The disk file's length equals the full requested disk size.
        QCOMPARE(QFileInfo(path + QStringLiteral("/disk.img")).size(), qint64(68719476736));
        const HalvaneVMConfig config = VMBundle(path).readConfig();
        QCOMPARE(config.version, qint64(1));
        QCOMPARE(config.cpuCount, qint64(4));
        // 4096 MB × 1048576 = 4294967296 bytes, so the config keeps memory in bytes while the
        // record keeps megabytes.
        QCOMPARE(config.memoryBytes, quint64(4294967296));
        QCOMPARE(config.diskSizeBytes, quint64(68719476736));
        QCOMPARE(config.display, (VMDisplayConfig{1440, 900, 80}));

        QCOMPARE(f.savedNames(), QStringList{"Ubuntu"});
        QCOMPARE(f.publisher.vms().size(), 1);
        // No long operation remains registered, and no phases arrive, because Linux creation never
        // goes through the installer.
        QCOMPARE(f.registry.count(), 0);
        QVERIFY(f.phases.isEmpty());
    }

    void requestValuesAreUsed()
    {
        VMCreationFixture f;
        // A second storage folder chosen by the request instead of the settings' storage path.
        const QString other = f.dir.filePath(QStringLiteral("elsewhere"));
        QDir().mkpath(other);
        VMConfiguration request;
        request.cpuCount = 2;
        request.memoryMB = 2048;
        // 3 GB becomes 3 × 1073741824 = 3221225472 bytes on the record.
        request.diskSizeGB = 3;
        request.displayResolution = DisplayResolution{1920, 1080};
        request.storagePath = other;
        request.pendingInstallerImagePath = QStringLiteral("/isos/debian.iso");
        request.mountedImages = QStringList{QStringLiteral("/isos/tools.iso")};
        request.bookmarksByPath = QMap<QString, QByteArray>{{QStringLiteral("/isos/debian.iso"), QByteArray("mark")}};
        const auto record = f.create(QStringLiteral("Debian"), VMOSType::linux, request);

        QCOMPARE(record->vmPath(), QString(other + QStringLiteral("/Debian")));
        QCOMPARE(record->cpuCount(), 2);
        QCOMPARE(record->memoryMB(), 2048);
        QCOMPARE(record->diskSizeBytes(), qint64(3221225472));
        QCOMPARE(record->displayResolution(), (DisplayResolution{1920, 1080}));
        QCOMPARE(record->pendingInstallerImagePath(), QStringLiteral("/isos/debian.iso"));
        QCOMPARE(record->mountedImages(), QStringList{"/isos/tools.iso"});
        QCOMPARE(record->bookmarksByPath(),
                 (QMap<QString, QByteArray>{{QStringLiteral("/isos/debian.iso"), QByteArray("mark")}}));
        const HalvaneVMConfig config = VMBundle(record->vmPath()).readConfig();
        QCOMPARE(config.memoryBytes, quint64(2147483648));
        QCOMPARE(config.display, (VMDisplayConfig{1920, 1080, 80}));
        // Nothing lands in the default storage folder when the request names another one.
        QVERIFY(f.storageEntries().isEmpty());
    }

    void linuxConfigFields()
    {
        VMCreationFixture f;
        f.create(QStringLiteral("Plain"), VMOSType::linux);
        const JsonValue plain = configDocument(f.bundle(QStringLiteral("Plain")));
        // The first VM uses defaults: Linux features that are on by default, a machine identifier,
        // and none of the other families' keys or optional settings.
        QCOMPARE(test::text(test::member(plain, "os")), QStringLiteral("linux"));
        QCOMPARE(test::member(plain, "linuxClipboard").toBool(), std::optional<bool>(true));
        QCOMPARE(test::member(plain, "linuxGuestAgent").toBool(), std::optional<bool>(true));
        QVERIFY(hasKey(plain, "linuxPlatform"));
        QVERIFY(hasKey(test::member(plain, "linuxPlatform"), "machineIdentifierData"));
        for (const char *absent : {"macPlatform", "windowsPlatform", "linuxRosetta", "linuxSecureBoot",
                                   "windowsClipboard", "windowsShares", "windowsFileDrop", "windowsSSH",
                                   "windowsDisplayDriverMissing", "windowsGraphics", "windowsGraphicsAutoDisabled",
                                   "windowsDynamicResolution", "network", "audioInput", "audioOutput",
                                   "serialConsole", "linuxCloudInit", "linuxDesktop", "linuxNestedVirtualization",
                                   "portForwards"})
            QVERIFY2(!hasKey(plain, absent), absent);
        const QString mac = test::text(test::member(plain, "macAddress"));
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$")).match(mac).hasMatch(), qPrintable(mac));
        // In the first octet, bit 1 set marks the address locally administered and bit 0 clear
        // marks it unicast, so masking with 0x03 must give 0x02.
        QVERIFY((mac.left(2).toInt(nullptr, 16) & 0x03) == 0x02); // locally administered unicast

        // The second VM sets every Linux-relevant option to a non-default value and also sets
        // fields that creation must drop.
        VMConfiguration request;
        request.linuxRosetta = false;
        request.linuxClipboard = false;
        request.linuxGuestAgent = false;
        request.network = NetworkConfig{NetworkConfig::Mode::isolated, std::nullopt};
        request.audioInput = false;
        request.audioOutput = true;
        request.serialConsole = true;
        request.windowsClipboard = true;       // another family's field: ignored
        request.portForwards = QList<PortForwardRule>{}; // not used at creation
        f.create(QStringLiteral("Set"), VMOSType::linux, request);
        const HalvaneVMConfig set = VMBundle(f.bundle(QStringLiteral("Set"))).readConfig();
        QCOMPARE(set.linuxRosetta, std::optional<bool>(false));
        QCOMPARE(set.linuxClipboard, std::optional<bool>(false));
        QCOMPARE(set.linuxGuestAgent, std::optional<bool>(false));
        QCOMPARE(set.network, request.network);
        QCOMPARE(set.audioInput, std::optional<bool>(false));
        QCOMPARE(set.audioOutput, std::optional<bool>(true));
        QCOMPARE(set.serialConsole, std::optional<bool>(true));
        // The Windows field and the port forwards are absent from the Linux config, even though
        // the request set them.
        QVERIFY(!set.windowsClipboard && !set.portForwards);
    }

    void refusalsWriteNothing_data()
    {
        QTest::addColumn<QString>("name");
        // OS and case are stored as ints; the test converts them back to VMOSType, and the row
        // number picks which request field its switch breaks.
        QTest::addColumn<int>("os");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("message");
        const auto linux = int(VMOSType::linux);
        const auto mac = int(VMOSType::macOS);
        const auto windows = int(VMOSType::windows);
        const auto invalid = [](const QString &message) -> QString {
            return QStringLiteral("Invalid configuration: ") + message;
        };
        QTest::newRow("name with slash") << "a/b" << linux << 0
            << invalid(QString("VM names cannot be empty, start with a period, or contain \"/\", \":\" or control characters."));
        QTest::newRow("CPU count") << "X" << linux << 1 << invalid(QString("CPU count must be between 1 and 1024."));
        QTest::newRow("memory") << "X" << linux << 2 << invalid(QString("Memory must be between 256 MB and 16777216 MB."));
        // The existing record is named "Ubuntu", so this row shows that duplicate names are
        // compared without regard to case.
        QTest::newRow("name in other case") << "ubuntu" << linux << 0 << invalid(QString("A VM with name 'ubuntu' already exists"));
        QTest::newRow("cloud image without account") << "X" << linux << 3
            << invalid(QString("A Linux cloud image needs an account, and an account needs a cloud image."));
        QTest::newRow("account without cloud image") << "X" << linux << 4
            << invalid(QString("A Linux cloud image needs an account, and an account needs a cloud image."));
        // The expected text comes from the validation function itself, so the row follows its
        // wording; the dereference assumes that "Ada" does produce a problem.
        QTest::newRow("cloud-init user name") << "X" << linux << 5
            << invalid(QString(*LinuxCloudSetupValidation::usernameProblem(QStringLiteral("Ada"))));
        QTest::newRow("cloud-init password") << "X" << linux << 6
            << invalid(QString(*LinuxCloudSetupValidation::passwordProblem(QString())));
        QTest::newRow("Windows user name") << "X" << windows << 7
            << invalid(QString(*WindowsSetupValidation::usernameProblem(QStringLiteral("Administrator"))));
        QTest::newRow("Windows password") << "X" << windows << 8
            << invalid(QString(*WindowsSetupValidation::passwordProblem(QString())));
        QTest::newRow("macOS user name") << "X" << mac << 9
            << invalid(QString("The username is not valid for a macOS account. Try a short name with only lowercase letters and digits."));
        // The only refusal that is not an invalid configuration; the test's switch removes macOS
        // support just for this row.
        QTest::newRow("Linux host") << "X" << mac << 10
            << QStringLiteral("Failed to create VM: macOS virtual machines need Apple's Virtualization framework on a "
                              "Mac; they cannot run on Linux.");
        // The message stays empty here because the bundle path depends on the temporary folder,
        // and the test fills it in after the fixture exists.
        QTest::newRow("file at the bundle path") << "Taken" << linux << 11 << QString();
        QTest::newRow("file at the Windows bundle path") << "Taken" << windows << 11 << QString();
    }

    // Every row makes one creation fail and then checks that nothing changed: the storage listing,
    // the file in the way, the library, the keychain, the installer call count and the registry.
    void refusalsWriteNothing()
    {
        QFETCH(QString, name);
        QFETCH(int, os);
        QFETCH(int, row);
        QFETCH(QString, message);
        VMCreationFixture f;
        // Gives the library a record named "Ubuntu", which row 3 of the data collides with by
        // case.
        f.addRecord(QStringLiteral("Ubuntu"));
        // Made outside the storage folder, so the before and after listings do not include it.
        const QString image = makeCloudImage(f.dir.path());
        QVERIFY(!image.isEmpty());
        // A plain file where the "Taken" bundle would go; rows 11 and 12 must refuse rather than
        // overwrite it, for Linux and for Windows alike.
        files::writeInPlace(f.bundle(QStringLiteral("Taken")), "not a folder");
        // Only row 10 emplaces this override with empty sources; it lasts until the end of this
        // function.
        std::optional<HostCapabilities::Override> linuxHost;

        VMConfiguration request;
        switch (row) {
        case 1: request.cpuCount = 0; break;
        case 2: request.memoryMB = 255; break;
        case 3: request.cloudImagePath = image; break;
        case 4: request.linuxCloudSetup = cloudDraftVMCreation(); break;
        case 5:
            request.cloudImagePath = image;
            request.linuxCloudSetup = cloudDraftVMCreation();
            request.linuxCloudSetup->request.username = QStringLiteral("Ada");
            break;
        case 6:
            request.cloudImagePath = image;
            request.linuxCloudSetup = cloudDraftVMCreation();
            request.linuxCloudSetup->password.clear();
            break;
        case 7: request.windowsSetup = windowsDraftVMCreation(QStringLiteral("Administrator")); break;
        case 8: request.windowsSetup = windowsDraftVMCreation(QStringLiteral("Ada"), QString()); break;
        case 9: request.macProvisioning = macDraft(QStringLiteral("Ada")); break;
        case 10: {
            linuxHost.emplace(HostCapabilities::Sources{});
            request.macProvisioning = macDraft();
            break;
        }
        default: break;
        }
        if (message.isEmpty())
            message = QStringLiteral("Failed to create VM: A folder already exists at %1.").arg(f.bundle(name));

        // Taken before the attempt, so any entry created and left behind shows up as a difference.
        const QStringList before = f.storageEntries();
        const ErrorInfo error = f.failure(name, VMOSType(os), request);
        QCOMPARE(error.description, message);
        QCOMPARE(f.storageEntries(), before);
        QCOMPARE(files::read(f.bundle(QStringLiteral("Taken"))), QByteArray("not a folder"));
        QCOMPARE(f.savedNames(), QStringList{"Ubuntu"});
        QVERIFY(f.items.items().isEmpty());
        QCOMPARE(f.macInstaller.calls, 0);
        QCOMPARE(f.registry.count(), 0);
    }

    void cloudImagesGetTheirAccount_data()
    {
        QTest::addColumn<bool>("desktop");
        QTest::newRow("server") << false;
        QTest::newRow("desktop") << true;
    }

    void cloudImagesGetTheirAccount()
    {
        // Runs once without and once with a desktop to check that the linuxDesktop key follows the
        // flag.
        QFETCH(bool, desktop);
        VMCreationFixture f;
        const QString image = makeCloudImage(f.dir.path());
        QVERIFY(!image.isEmpty());
        VMConfiguration request;
        request.cloudImagePath = image;
        request.linuxCloudSetup = cloudDraftVMCreation(desktop);
        // 2 GB is well above the 16M image, so the disk can grow to the requested size.
        request.diskSizeGB = 2;
        const auto record = f.create(QStringLiteral("Cloud"), VMOSType::linux, request);
        const QString path = f.bundle(QStringLiteral("Cloud"));

        QCOMPARE(record->sshUsername(), QStringLiteral("ada"));
        // A cloud bundle adds cloud-init.json next to the config and the disk.
        QCOMPARE(QDir(path).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 (QStringList{"cloud-init.json", "config.json", "disk.img"}));
        const JsonValue config = configDocument(path);
        QCOMPARE(test::member(config, "linuxCloudInit").toBool(), std::optional<bool>(true));
        // linuxDesktop is written only when a desktop was requested, and is true when present.
        QCOMPARE(hasKey(config, "linuxDesktop"), desktop);
        if (desktop)
            QCOMPARE(test::member(config, "linuxDesktop").toBool(), std::optional<bool>(true));
        // The pending setup is found by record id and bundle, and holds the same request that was
        // sent.
        const auto pending = f.cloudStore.load(record->id(), VMBundle(path));
        QVERIFY(pending);
        QCOMPARE(pending->request, request.linuxCloudSetup->request);
    }

    void otherFamiliesIgnoreCloudImages()
    {
        VMCreationFixture f;
        const QString image = makeCloudImage(f.dir.path());
        VMConfiguration request;
        request.cloudImagePath = image;
        request.linuxCloudSetup = cloudDraftVMCreation();
        // A macOS creation given a cloud image and a cloud account ignores both: no SSH user, no
        // cloud-init.json and nothing in the keychain.
        const auto record = f.create(QStringLiteral("Mac"), VMOSType::macOS, request);
        QVERIFY(!record->sshUsername());
        QVERIFY(!QFileInfo::exists(f.bundle(QStringLiteral("Mac")) + QStringLiteral("/cloud-init.json")));
        QVERIFY(f.items.items().isEmpty());
    }

    void failedCloudSetupSaveRemovesTheBundle()
    {
        VMCreationFixture f;
        VMConfiguration request;
        request.cloudImagePath = makeCloudImage(f.dir.path());
        request.linuxCloudSetup = cloudDraftVMCreation();
        // The next keychain update fails with this status, so the cloud setup save fails after the
        // bundle has been made.
        f.items.failNext(InMemoryKeychain::Operation::update, -25308);
        const ErrorInfo error = f.failure(QStringLiteral("Cloud"), VMOSType::linux, request);
        QVERIFY2(error.description.startsWith(QStringLiteral("Failed to create VM: ")), qPrintable(error.description));
        QVERIFY(error.description.contains(QStringLiteral("-25308")));
        // The failed save removes the whole bundle and saves no record.
        QVERIFY(f.storageEntries().isEmpty());
        QVERIFY(f.savedNames().isEmpty());
    }

    void macOSRoad()
    {
        VMCreationFixture f;
        VMConfiguration request;
        request.cpuCount = 2;
        request.diskSizeGB = 100;
        request.macProvisioning = macDraft();
        // The Windows draft is dropped for macOS, as the missing windows-setup.json below
        // confirms.
        request.windowsSetup = windowsDraftVMCreation(); // another family's field: ignored
        const auto record = f.create(QStringLiteral("Sequoia"), VMOSType::macOS, request);
        const QString path = f.bundle(QStringLiteral("Sequoia"));

        // "Installing macOS" was the only active operation while the installer ran, and none
        // remain afterwards.
        QCOMPARE(f.macInstaller.operationsDuringInstall, QStringList{"Installing macOS"});
        QCOMPARE(f.registry.count(), 0);
        QCOMPARE(f.macInstaller.cpuCount, qint64(2));
        // Memory was not requested, so the installer receives the default of 4096 MB.
        QCOMPARE(f.macInstaller.memoryMB, qint64(4096));
        // 100 GB = 100 × 1073741824 = 107374182400 bytes.
        QCOMPARE(f.macInstaller.diskSizeBytes, quint64(107374182400));
        QCOMPARE(f.macInstaller.display, (VMDisplayConfig{1440, 900, 80}));
        // The installer's three phases arrive in order, then the service adds a nullopt to mark
        // the end.
        QCOMPARE(f.phases, (Phases{MacOSInstallPhase::fetchingRestoreImage(), MacOSInstallPhase::preparingBundle(),
                                   MacOSInstallPhase::installing(1), std::nullopt}));

        // The installation's CPUs and memory, the requested disk.
        QCOMPARE(record->cpuCount(), 6);
        // Taken from the installer's config: 8589934592 / 1048576 = 8192 MB, not the request's
        // default of 4096 MB.
        QCOMPARE(record->memoryMB(), 8192);
        QCOMPARE(record->diskSizeBytes(), qint64(107374182400));
        QCOMPARE(record->osVersionLabel(), QStringLiteral("macOS 15.2.0 (24C101)"));
        QCOMPARE(record->imageSource(), QStringLiteral("ipsw:24C101"));
        QVERIFY(!record->sshUsername());

        // The provisioning draft, password included, is saved under the new record's id and can be
        // loaded back.
        const auto provisioning = f.provisioningStore.load(record->id(), VMBundle(path));
        QVERIFY(provisioning);
        QCOMPARE(provisioning->request, request.macProvisioning->request);
        QCOMPARE(provisioning->password, QStringLiteral("secret"));
        QVERIFY(!QFileInfo::exists(path + QStringLiteral("/windows-setup.json")));
        QCOMPARE(f.savedNames(), QStringList{"Sequoia"});
    }

    void failedMacOSInstallation()
    {
        VMCreationFixture f;
        f.macInstaller.fail = true;
        // No request fields are needed: the scripted failure alone triggers the refusal.
        const ErrorInfo error = f.failure(QStringLiteral("Sequoia"), VMOSType::macOS);
        // The installer's message is wrapped once in the "Failed to create VM" prefix.
        QCOMPARE(error.description, QStringLiteral("Failed to create VM: macOS installation failed: the disk is full"));
        QCOMPARE(f.registry.count(), 0);
        QVERIFY(!f.phases.isEmpty());
        // Even a failed installation ends its phase list with nullopt, and it ends its registered
        // operation.
        QCOMPARE(f.phases.last(), std::optional<MacOSInstallPhase>());
        QVERIFY(f.savedNames().isEmpty());
    }

    void failedAccountSaveRemovesTheMacBundle()
    {
        VMCreationFixture f;
        VMConfiguration request;
        request.macProvisioning = macDraft();
        // The provisioning save fails after the installer has written the bundle.
        f.items.failNext(InMemoryKeychain::Operation::update, -25308);
        const ErrorInfo error = f.failure(QStringLiteral("Sequoia"), VMOSType::macOS, request);
        QCOMPARE(error.description,
                 QStringLiteral("Failed to create VM: Could not save the account password to the keyring (OSStatus -25308)."));
        // The bundle the installer made is removed, so the storage folder is empty again.
        QVERIFY(f.storageEntries().isEmpty());
        QVERIFY(f.savedNames().isEmpty());
    }

    void failedLibrarySaveKeepsTheBundle()
    {
        VMCreationFixture f;
        // Must run after the fixture has created the table, since the trigger is attached to
        // VMRecord.
        f.failRecordInserts();
        const ErrorInfo error = f.failure(QStringLiteral("Ubuntu"), VMOSType::linux);
        QVERIFY2(error.description.contains(QStringLiteral("database or disk is full")), qPrintable(error.description));
        // Unlike a keychain failure, a failed library save leaves a valid bundle in place while no
        // record is saved.
        QVERIFY(VMBundle(f.bundle(QStringLiteral("Ubuntu"))).isValid());
        QVERIFY(f.savedNames().isEmpty());
    }

    void windowsRoad()
    {
        VMCreationFixture f;
        // Needs the host's QEMU, firmware and swtpm; without them this test fails at once.
        QVERIFY2(f.qemu, "Debian's QEMU, firmware and swtpm must be installed");
        VMConfiguration request;
        request.windowsShares = false;
        request.serialConsole = true; // not used for Windows
        request.linuxClipboard = true; // another family's field
        // Whitespace around the user name is trimmed, so " Ada\t" becomes the SSH user "Ada".
        request.windowsSetup = windowsDraftVMCreation(QStringLiteral(" Ada\t"));
        const auto record = f.create(QStringLiteral("Windows 11"), VMOSType::windows, request);
        const QString path = f.bundle(QStringLiteral("Windows 11"));

        QCOMPARE(record->sshUsername(), QStringLiteral("Ada"));
        // Windows uses the same 4 CPU and 4096 MB defaults as Linux.
        QCOMPARE(record->cpuCount(), 4);
        QCOMPARE(record->memoryMB(), 4096);
        QCOMPARE(QDir(path).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 (QStringList{"config.json", "disk.qcow2", "windows-setup.json"}));
        QVERIFY(f.windowsStore.load(record->id(), VMBundle(path)));

        // The disk as qemu-img itself sees it.
        QProcess info;
        // Asks qemu-img itself, so the format and size checks rest on the tool rather than on the
        // service's own reader.
        info.start(QStringLiteral("/usr/bin/qemu-img"),
                   {QStringLiteral("info"), QStringLiteral("--output=json"), path + QStringLiteral("/disk.qcow2")});
        QVERIFY(info.waitForFinished(30000));
        const JsonValue disk = parseJson(info.readAllStandardOutput());
        QCOMPARE(test::text(test::member(disk, "format")), QStringLiteral("qcow2"));
        // The default 64 GiB disk, the same 68719476736 bytes as a Linux disk.
        QCOMPARE(test::member(disk, "virtual-size").toInt64(), std::optional<qint64>(68719476736));

        const JsonValue config = configDocument(path);
        QCOMPARE(test::text(test::member(config, "os")), QStringLiteral("windows"));
        const JsonValue &platform = test::member(config, "windowsPlatform");
        QCOMPARE(test::text(test::member(platform, "machineType")), QStringLiteral("virt-11.1"));
        QCOMPARE(test::member(platform, "hasTPM").toBool(), std::optional<bool>(true));
        QCOMPARE(test::member(platform, "hasSecureBoot").toBool(), std::optional<bool>(true));
        QCOMPARE(test::member(config, "windowsClipboard").toBool(), std::optional<bool>(true));
        QCOMPARE(test::member(config, "windowsFileDrop").toBool(), std::optional<bool>(true));
        const JsonValue &shares = test::member(config, "windowsShares");
        QCOMPARE(test::member(shares, "enabled").toBool(), std::optional<bool>(false));
        // value_or(0) turns a missing port into 0, which fails the 47000 to 47099 range check.
        const qint64 port = test::member(shares, "hostPort").toInt64().value_or(0);
        QVERIFY2(port >= 47000 && port <= 47099, qPrintable(QString::number(port)));
        const QString token = test::text(test::member(shares, "token"));
        // The share token is 32 lowercase hex characters.
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(token).hasMatch(), qPrintable(token));
        for (const char *absent : {"macPlatform", "linuxPlatform", "linuxRosetta", "linuxClipboard", "linuxGuestAgent",
                                   "linuxSecureBoot", "windowsSSH", "windowsDisplayDriverMissing", "windowsGraphics",
                                   "windowsGraphicsAutoDisabled", "windowsDynamicResolution", "network", "audioInput",
                                   "audioOutput", "serialConsole", "linuxCloudInit", "linuxDesktop",
                                   "linuxNestedVirtualization", "portForwards"})
            QVERIFY2(!hasKey(config, absent), absent);
        QCOMPARE(f.savedNames(), QStringList{"Windows 11"});
    }

    // Without a setup draft, a Windows VM has no SSH user and no windows-setup.json.
    void windowsRequestValues()
    {
        VMCreationFixture f;
        VMConfiguration request;
        request.windowsClipboard = false;
        request.windowsFileDrop = false;
        request.network = NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral("eth0")};
        request.audioInput = true;
        request.audioOutput = false;
        // 1 GB is enough here because the disk size is not checked.
        request.diskSizeGB = 1;
        const auto record = f.create(QStringLiteral("Win"), VMOSType::windows, request);
        QVERIFY(!record->sshUsername());
        const HalvaneVMConfig config = VMBundle(record->vmPath()).readConfig();
        QCOMPARE(config.windowsClipboard, std::optional<bool>(false));
        QCOMPARE(config.windowsFileDrop, std::optional<bool>(false));
        // Shares stay enabled by default, since the request does not set windowsShares.
        QVERIFY(config.windowsShares && config.windowsShares->enabled);
        QCOMPARE(config.network, request.network);
        QCOMPARE(config.audioInput, std::optional<bool>(true));
        QCOMPARE(config.audioOutput, std::optional<bool>(false));
        QVERIFY(!QFileInfo::exists(record->vmPath() + QStringLiteral("/windows-setup.json")));
    }

    void windowsUnavailable_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("message");
        // Row 0 removes the runtime entirely, row 1 lowers the host version and row 2 removes only
        // swtpm.
        QTest::newRow("no QEMU") << 0
                                 << "Windows virtual machines need QEMU for ARM64 and its UEFI firmware. Install the Debian "
                                    "packages qemu-system-arm and qemu-efi-aarch64.";
        QTest::newRow("old emulator") << 1
                                      << "Windows virtual machines need QEMU 7.2 or later. This computer has QEMU 6.2.";
        QTest::newRow("no TPM emulator") << 2
                                         << "Windows 11 requires a TPM. Install the Debian package swtpm, which provides "
                                            "the TPM emulator.";
    }

    void windowsUnavailable()
    {
        QFETCH(int, row);
        QFETCH(QString, message);
        VMCreationFixture f;
        // Each row starts from a runtime that was found, so the test needs QEMU installed as well.
        QVERIFY(f.qemu);
        if (row == 0)
            f.qemu.reset();
        if (row == 1)
            f.hostVersion = {6, 2, 0};
        if (row == 2)
            f.qemu->swtpm.reset();
        // A new service is built so that the changed host version applies.
        f.makeService();
        VMConfiguration request;
        request.windowsSetup = windowsDraftVMCreation();
        // A valid setup draft is sent, so that only the missing runtime causes the refusal.
        const ErrorInfo error = f.failure(QStringLiteral("Win"), VMOSType::windows, request);
        QCOMPARE(error.description, QString(QStringLiteral("Failed to create VM: ") + message));
        // The refusal comes before any folder or keychain item is written.
        QVERIFY(f.storageEntries().isEmpty());
        QVERIFY(f.items.items().isEmpty());
        QVERIFY(f.savedNames().isEmpty());
    }

    void failedWindowsSetupSaveRemovesTheBundle()
    {
        VMCreationFixture f;
        VMConfiguration request;
        request.windowsSetup = windowsDraftVMCreation();
        f.items.failNext(InMemoryKeychain::Operation::update, -25308);
        const ErrorInfo error = f.failure(QStringLiteral("Win"), VMOSType::windows, request);
        // The store's own error, not wrapped again.
        QCOMPARE(error.description,
                 QStringLiteral("Failed to create VM: Could not save the account password to the keyring (OSStatus -25308)."));
        QVERIFY(f.storageEntries().isEmpty());
        QVERIFY(f.savedNames().isEmpty());
    }

    void interruptedInstallationsAreSwept_data()
    {
        QTest::addColumn<bool>("installing");
        QTest::newRow("no installation running") << false;
        QTest::newRow("an installation running") << true;
    }

    // A folder left with the .halvane-installing marker is swept before a creation by the same
    // name, unless an "Installing macOS" operation is registered, in which case the folder is kept
    // and creation is refused.
    void interruptedInstallationsAreSwept()
    {
        QFETCH(bool, installing);
        VMCreationFixture f;
        const QString left = f.bundle(QStringLiteral("Sequoia"));
        QDir().mkpath(left);
        files::writeInPlace(left + QStringLiteral("/.halvane-installing"), QByteArray());
        files::writeInPlace(left + QStringLiteral("/disk.img"), "x");
        // A VM without the marker, and a link to a marked folder elsewhere, are not swept.
        QDir().mkpath(f.bundle(QStringLiteral("Other")));
        const QString outside = f.dir.filePath(QStringLiteral("outside"));
        QDir().mkpath(outside);
        files::writeInPlace(outside + QStringLiteral("/.halvane-installing"), QByteArray());
        // The link lives inside storage, but the marked folder it points to does not.
        QVERIFY(QFile::link(outside, f.bundle(QStringLiteral("Linked"))));

        // Begun but never ended, so the operation stays active through the creation attempt.
        std::optional<QUuid> operation;
        if (installing)
            operation = f.registry.begin(QStringLiteral("Installing macOS"));
        if (installing) {
            const ErrorInfo error = f.failure(QStringLiteral("Sequoia"), VMOSType::linux);
            QCOMPARE(error.description, QStringLiteral("Failed to create VM: A folder already exists at %1.").arg(left));
            // The leftover disk survives, showing that nothing was swept while an installation was
            // running.
            QVERIFY(QFileInfo::exists(left + QStringLiteral("/disk.img")));
        } else {
            f.create(QStringLiteral("Sequoia"), VMOSType::linux);
            QVERIFY(VMBundle(left).isValid());
            // The swept folder is replaced by a valid new bundle that has no marker.
            QVERIFY(!QFileInfo::exists(left + QStringLiteral("/.halvane-installing")));
        }
        QVERIFY(QFileInfo::exists(f.bundle(QStringLiteral("Other"))));
        QVERIFY(QFileInfo::exists(outside + QStringLiteral("/.halvane-installing")));
        // The link itself remains, and its target keeps its marker.
        QVERIFY(QFileInfo(f.bundle(QStringLiteral("Linked"))).isSymLink());
    }
};

HALVANE_TEST_MAIN(TestVMCreation)
#include "tst_vmcreation.moc"
