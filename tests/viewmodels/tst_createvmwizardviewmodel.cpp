// The creation wizard's model: default names, floors, rules, guest account drafts and the
// reading of a picked Windows disc (real UDF images made with genisoimage holding WIM files
// made with wimlib-imagex).
#include "core/host/HostCapabilities.h"
#include "core/async/Clock.h"
#include "core/settings/UserDefaults.h"
#include "models/VMRecord.h"
#include "services/power/HostMemory.h"
#include "services/provisioning/CloudImageService.h"
#include "services/provisioning/LinuxInstallerImageService.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/LibraryStoreFaults.h"
#include "support/AutomationServiceFakes.h"
#include "support/DiskTools.h"
#include "support/OptionalTextMetaType.h"
#include "support/TestSupport.h"
#include "viewmodels/CreateVMWizardViewModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <thread>

Q_DECLARE_METATYPE(halvane::LinuxDistribution)
Q_DECLARE_METATYPE(std::optional<double>)

using namespace halvane;

namespace {

using WizardModel = CreateVMWizardViewModel;
using WizardMediaStatus = CreateVMWizardViewModel::WindowsMediaStatus;

// Download services that report from a thread of their own, as the real ones do, and can
// wait until the test cancels them (then throw something other than a cancellation).
class WizardInstallerServiceFake final : public LinuxInstallerImageServiceProtocol
{
public:
    // Each call is logged as the raw distribution value, a space, and the storage path. It then
    // reports one status from another thread and, if a clock is set, waits an hour on it. A
    // cancelled wait is rethrown as a creation failure rather than a cancellation. That lets
    // secondCallWhileRunningIsRefused check that the model shows no error after a cancel, even
    // though the service threw one of its own.
    Task<LinuxInstallerDownload> downloadLatestInstaller(LinuxDistribution distribution,
                                                         std::optional<QString> storagePath,
                                                         LinuxInstallerStatusHandler statusHandler) override
    {
        // value_or(QString()) logs a missing storage path as nothing after the space.
        // installerRouteBuildsACleanRequest expects the distribution, a space, then the trimmed
        // storage folder.
        calls.append(rawValue(distribution) + u' ' + storagePath.value_or(QString()));
        // The thread is joined before the coroutine goes on, so the handler has already run by
        // then. The model therefore gets its first status title from a thread other than its own.
        std::thread([statusHandler] {
            statusHandler(QStringLiteral("Downloading Alpine 3.24.1"), QStringLiteral("From the official mirror"));
        }).join();
        // The clock is only set by secondCallWhileRunningIsRefused. No test here advances the
        // manual clock, so the hour-long sleep ends only when the task is cancelled.
        if (clock) {
            try {
                co_await clock->sleep(std::chrono::hours(1));
            } catch (const CancelledError &) {
                throw HalvaneError::vmCreationFailed(QStringLiteral("download interrupted"));
            }
        }
        // Suspends once through the event loop, so the download result never arrives in the same
        // call that started it.
        co_await yieldToEventLoop();
        // A failure set by the test is thrown only after the status has been reported, so the
        // model sees a status title before the error.
        if (failure)
            throw *failure;
        // These fixed values come back to the test in three places. The release label becomes the
        // record's osVersionLabel and the URL its imageSource. The local path becomes the
        // request's pendingInstallerImagePath.
        LinuxInstallerDownload download;
        download.distribution = distribution;
        download.releaseLabel = QStringLiteral("Alpine 3.24.1 ARM64 Installer");
        download.downloadURL = QUrl(QStringLiteral("https://dl-cdn.example.org/alpine-3.24.1-aarch64.iso"));
        download.localFilePath = QStringLiteral("/cache/alpine-3.24.1-aarch64.iso");
        co_return download;
    }

    // One entry per download request; an empty list proves the installer route never ran, as
    // creationRefusals and cloudRouteLabelsTheRecord check.
    QStringList calls;
    // Null means no waiting; set it to keep a download pending until the task is cancelled.
    Clock *clock = nullptr;
    // When set, the download throws this instead of returning a result.
    std::optional<HalvaneError> failure;
};

// Stands in for the cloud image download: it logs each request, reports one progress fraction and
// returns a path under "/cache/".
class WizardCloudImageServiceFake final : public CloudImageServiceProtocol
{
public:
    // Each call is logged as file name, storage path and mirror root, separated by spaces. With no
    // mirror the last part is empty, so cloudRouteLabelsTheRecord expects a trailing space after
    // the storage folder.
    Task<QString> download(LinuxCloudImage image, QString storagePath, std::optional<QUrl> mirrorRoot,
                           CloudImageProgress progress) override
    {
        calls.append(image.fileName + u' ' + storagePath + u' ' + (mirrorRoot ? mirrorRoot->toString() : QString()));
        // The progress of 0.25 is delivered from a joined foreign thread.
        // cloudRouteLabelsTheRecord expects the model's fraction to go through 0.25 and then back
        // to nullopt.
        std::thread([progress] { progress(0.25); }).join();
        // Two trips through the event loop come before the result or the failure, so the progress
        // report is seen while the task is still running.
        co_await yieldToEventLoop();
        co_await yieldToEventLoop();
        if (failure)
            throw *failure;
        // The returned path is "/cache/" plus the image's file name, which
        // cloudRouteLabelsTheRecord expects as the request's cloudImagePath.
        co_return QStringLiteral("/cache/") + image.fileName;
    }

    QStringList calls;
    std::optional<HalvaneError> failure;
};

// Host memory probe that never has a reading, so no test here depends on the machine's actual
// memory.
class WizardMemoryProbeFake final : public HostMemoryProbing
{
public:
    std::optional<HostMemorySnapshot> currentSnapshot() const override { return std::nullopt; }
};

// Answers open panels from a queue (nothing: cancelled) and records what they asked.
class WizardPanelsFake final : public CreateVMWizardPanels
{
public:
    // Each call stores the request and pops one queued answer. Both an empty queue and a nullopt
    // entry act as a cancelled panel, and attachmentListsAndBookmarks puts a nullopt in the middle
    // of its queue.
    std::optional<QString> choosePath(const Request &request) override
    {
        requests.append(request);
        return answers.isEmpty() ? std::nullopt : answers.takeFirst();
    }

    // Answers are consumed in order, one per panel the model opens.
    QList<std::optional<QString>> answers;
    // Every request in the order asked, so tests can check each panel's message, prompt and
    // whether it picks directories.
    QList<Request> requests;
};

// One wizard over a temporary storage folder, on 1 March 2026 at noon.
class WizardFixture
{
public:
    // Members are initialised in declaration order: dir, then defaults, then settings, so
    // dir.filePath is valid here. The storage folder is created and saved before make() because
    // the model takes the storage path from the settings once, when it is built.
    explicit WizardFixture(bool hostSupportsAccountSetup = true)
        : defaults(dir.filePath(QStringLiteral("defaults.json")))
        , settings(defaults)
    {
        QDir().mkpath(storage());
        settings.setStoragePath(storage());
        make(hostSupportsAccountSetup);
    }

    // Resetting first destroys any old model before its replacement is built. The environment
    // lambdas capture this, so the fixture must outlive the model. The model is declared last, so
    // it is destroyed first.
    void make(bool hostSupportsAccountSetup = true)
    {
        model.reset();
        WizardModel::Environment environment;
        environment.clock = &clock;
        // Read on every call rather than copied, so a test can change screenScale after the model
        // exists. The default of 2.0 gives the desktopScale of 2 checked in linuxDraft.
        environment.screenScale = [this] { return screenScale; };
        environment.panels = &panels;
        // The rules of a host that runs every guest; Linux hosts are the views' tests.
        environment.macOSGuestsSupported = [] { return true; };
        // Logs each folder the model asks about and answers with availableBytes.
        // installerRouteBuildsACleanRequest expects one query, for the trimmed storage folder.
        environment.availableCapacity = [this](const QString &folder) {
            capacityFolders.append(folder);
            return availableBytes;
        };
        // Counts requests and refuses any path containing "nobookmark". Every other path gets
        // "bookmark:" plus its UTF-8 bytes, as attachmentListsAndBookmarks checks for the storage
        // location.
        environment.makeBookmark = [this](const QString &path) -> std::optional<QByteArray> {
            ++bookmarkRequests;
            if (path.contains(QStringLiteral("nobookmark")))
                return std::nullopt;
            return QByteArray("bookmark:") + path.toUtf8();
        };
        // The model receives references to the fixture's settings, services and memory probe, so
        // these members must stay alive and unmoved while the model exists.
        model = std::make_unique<WizardModel>(settings, installers, cloudImages, memory, hostSupportsAccountSetup,
                                              environment);
    }

    QString storage() const { return dir.filePath(QStringLiteral("VMs")); }

    // Creates a record with a fresh id and adds it to the service's list. With inStore false its
    // model context stays unset, and defaultNameBecomesUniqueAgainstLibraryAndFolders expects such
    // a record not to block a name.
    std::shared_ptr<VMRecord> addVM(const QString &name, bool inStore = true)
    {
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = name;
        auto vm = std::make_shared<VMRecord>(fields);
        if (inStore)
            vm->setModelContext(&store);
        service.list.append(vm);
        return vm;
    }

    QTemporaryDir dir;
    // Fixed time read by the model for its dated default names, so every expected name in these
    // tests uses the same day.
    ManualClock clock{QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC)};
    UserDefaults defaults;
    SettingsService settings;
    WizardInstallerServiceFake installers;
    WizardCloudImageServiceFake cloudImages;
    WizardMemoryProbeFake memory;
    // The service fake; tests read its list, calls, created requests and createFailure.
    test::AutomationVMServiceFake service;
    // Bare object whose address serves only as the model context given to records that count as in
    // the store.
    QObject store;
    WizardPanelsFake panels;
    int bookmarkRequests = 0;
    // 100 << 30 is 107,374,182,400 bytes, more than any floor these tests need. Setting nullopt
    // makes the free space unknown.
    std::optional<qint64> availableBytes = qint64(100) << 30;
    QStringList capacityFolders;
    std::optional<double> screenScale = 2.0;
    std::unique_ptr<WizardModel> model;
};

// Expected account problem text shared by rows of macAccountProblems_data.
const QString wizardEmptyAccount =
    QStringLiteral("Enter a full name, a username and a password, or turn off automatic account setup.");
// Expected mismatch text, shared by the macOS, Linux and Windows account rows.
const QString wizardMismatch = QStringLiteral("The two passwords do not match.");

} // namespace

class TestCreateVMWizardViewModel : public QObject
{
    Q_OBJECT

private:
    // Holds every built disc for the whole run, so the discs are removed only when the test object
    // is destroyed.
    QTemporaryDir m_discs;
    // Numbers the disc trees; it is incremented before use, so the first tree is "disc1" and
    // repeated calls never collide.
    int m_discRound = 0;

    // A UDF disc with an install image of a Home (Core) and a Pro (Professional) edition.
    QString makeDisc(const QString &architecture)
    {
        // Each disc gets its own tree with a sources folder holding install.wim, which genisoimage
        // turns into a disc of the same name with ".iso" added.
        const QString tree = m_discs.filePath(QStringLiteral("disc%1").arg(++m_discRound));
        // The capture source sits beside the tree, not inside it, so its file ends up only within
        // the WIM and not loose on the disc.
        const QString source = tree + QStringLiteral("-capture");
        QDir().mkpath(tree + QStringLiteral("/sources"));
        QDir().mkpath(source);
        // One small file gives wimlib something to capture; its contents do not matter. If it
        // cannot be written, the empty return fails the caller's QVERIFY.
        QFile file(source + QStringLiteral("/hal.dll"));
        if (!file.open(QIODevice::WriteOnly) || file.write("not really") < 0)
            return {};
        file.close();
        const QString wim = tree + QStringLiteral("/sources/install.wim");
        // capture creates the WIM with the Home image first and gives only that image the default
        // language property. discReadingLandsOnlyTheLatestPick expects the Pro image, appended
        // second, to be chosen with index 2 and language de-DE.
        const QStringList home{QStringLiteral("capture"), source, wim, QStringLiteral("Windows 11 Home"),
                               QStringLiteral("--image-property"), QStringLiteral("EDITIONID=Core"),
                               QStringLiteral("--image-property"), QStringLiteral("WINDOWS/ARCH=") + architecture,
                               QStringLiteral("--image-property"), QStringLiteral("WINDOWS/LANGUAGES/DEFAULT=de-DE")};
        // The appended image sets the edition id and architecture but no language.
        const QStringList pro{QStringLiteral("append"), source, wim, QStringLiteral("Windows 11 Pro"),
                              QStringLiteral("--image-property"), QStringLiteral("EDITIONID=Professional"),
                              QStringLiteral("--image-property"), QStringLiteral("WINDOWS/ARCH=") + architecture};
        // A non-empty result from runDiskTool is treated as failure. The empty path returned then
        // fails the test at its QVERIFY instead of at a later reading.
        if (!test::runDiskTool(QStringLiteral("wimlib-imagex"), home).isEmpty()
            || !test::runDiskTool(QStringLiteral("wimlib-imagex"), pro).isEmpty())
            return {};
        const QString iso = tree + QStringLiteral(".iso");
        // The -udf flag makes genisoimage write a UDF image from the whole tree, and -quiet keeps
        // its progress output out of the test log.
        if (!test::runDiskTool(QStringLiteral("genisoimage"),
                               {QStringLiteral("-quiet"), QStringLiteral("-udf"), QStringLiteral("-o"), iso, tree})
                 .isEmpty())
            return {};
        return iso;
    }

    // Lets every disc reading end and its result reach the model.
    static void settleReadings()
    {
        // Blocks until every pooled disc reading has finished. The processEvents rounds then
        // deliver the queued results to the model on this thread.
        QThreadPool::globalInstance()->waitForDone();
        for (int round = 0; round < 5; ++round)
            QCoreApplication::processEvents();
    }

    // The wizard's rules on a host that runs every guest (its account checks ask the host).
    std::unique_ptr<HostCapabilities::Override> m_macHost;

private Q_SLOTS:
    // The override is built once and kept in m_macHost until the test object goes away, so every
    // test runs with macOS guests allowed.
    void initTestCase()
    {
        QVERIFY(m_discs.isValid());
        HostCapabilities::Sources mac;
        mac.macOSGuests = true;
        m_macHost = std::make_unique<HostCapabilities::Override>(mac);
    }

    // This test checks three things: name clashes ignore case, records outside the store are
    // skipped, and folders in storage count. Numbered suffixes start at -2.
    void defaultNameBecomesUniqueAgainstLibraryAndFolders()
    {
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        // Before configure there is no service, and the storage folder is empty, so the bare dated
        // name is free.
        QCOMPARE(model.vmName(), QStringLiteral("macOS-2026-03-01"));
        QCOMPARE(model.lastAutoGeneratedName(), QStringLiteral("macOS-2026-03-01"));

        // A record that left the store does not count; one that is in it does, in any case.
        fixture.addVM(QStringLiteral("macOS-2026-03-01-2"), false);
        fixture.addVM(QStringLiteral("MACOS-2026-03-01"));
        QSignalSpy nameChanges(&model, &WizardModel::vmNameChanged);
        model.configure(&fixture.service);
        // "MACOS-2026-03-01" clashes with the base name despite its case, and the out-of-store
        // "-2" record does not, so the next free name is "-2".
        QCOMPARE(model.vmName(), QStringLiteral("macOS-2026-03-01-2"));
        QCOMPARE(model.lastAutoGeneratedName(), QStringLiteral("macOS-2026-03-01-2"));
        // Exactly one change signal is expected for the refreshed name.
        QCOMPARE(nameChanges.count(), 1);

        // A folder in the storage folder clashes too, even without a service.
        QVERIFY(QDir(fixture.storage()).mkpath(QStringLiteral("Ubuntu-2026-03-01")));
        QVERIFY(QDir(fixture.storage()).mkpath(QStringLiteral("Ubuntu-2026-03-01-2")));
        model.configure(nullptr);
        model.setSelectedOS(VMOSType::linux);
        // The base name and "-2" both exist as folders, so numbering goes on to "-3" even with no
        // service configured.
        QCOMPARE(model.vmName(), QStringLiteral("Ubuntu-2026-03-01-3"));
        model.setSelectedLinuxDistribution(LinuxDistribution::fedora);
        // Switching distribution builds a fresh base name. Nothing named Fedora exists, so it
        // needs no suffix.
        QCOMPARE(model.vmName(), QStringLiteral("Fedora-2026-03-01"));
        model.setSelectedOS(VMOSType::windows);
        QCOMPARE(model.vmName(), QStringLiteral("Windows-2026-03-01"));
    }

    // This test checks that a typed name is kept when the OS or distribution changes, and that an
    // emptied field is refilled with the default.
    void typedNamesSurviveAndClearedOnesRefill()
    {
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        model.setVmName(QStringLiteral("Build box"));
        model.setSelectedOS(VMOSType::linux);
        model.setSelectedLinuxDistribution(LinuxDistribution::debian);
        QCOMPARE(model.vmName(), QStringLiteral("Build box"));

        // Spaces were typed; an empty field is not.
        model.setVmName(QStringLiteral("  "));
        model.setSelectedOS(VMOSType::linux);
        // A name of only spaces still counts as typed, so it is kept. Only a truly empty string
        // lets the default return.
        QCOMPARE(model.vmName(), QStringLiteral("  "));
        model.setVmName(QString());
        // The observers run on an equal assignment too.
        model.setSelectedLinuxDistribution(LinuxDistribution::debian);
        QCOMPARE(model.vmName(), QStringLiteral("Debian-2026-03-01"));
        QCOMPARE(model.lastAutoGeneratedName(), QStringLiteral("Debian-2026-03-01"));
    }

    // This test checks three rules: switching OS raises memory and disk to that guest's floor but
    // never lowers them, a resolution missing from the new guest's list is replaced, and one
    // present in both lists is kept.
    void floorsOnlyRiseAndResolutionsClamp()
    {
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        model.setMemoryMB(2048);
        model.setDiskSizeGB(32);
        QCOMPARE(model.displayResolution(), (DisplayResolution{1024, 768}));

        model.setSelectedOS(VMOSType::windows);
        // Windows raises the 2048 MB and 32 GB set above to 4096 MB and 64 GB.
        QCOMPARE(model.memoryMB(), qint64(4096));
        QCOMPARE(model.diskSizeGB(), qint64(64));
        // 1024 × 768 is not a Windows choice, so it becomes 1280 × 800; the Windows list holds
        // five entries.
        QCOMPARE(model.displayResolution(), (DisplayResolution{1280, 800}));
        QCOMPARE(model.availableResolutions().size(), 5);

        model.setSelectedOS(VMOSType::macOS);
        // macOS keeps the raised values, which shows that floors only rise. Its resolution becomes
        // 1024 × 768, the value the test expects after leaving 1280 × 800.
        QCOMPARE(model.memoryMB(), qint64(4096));
        QCOMPARE(model.diskSizeGB(), qint64(64));
        QCOMPARE(model.displayResolution(), (DisplayResolution{1024, 768}));

        // Sizes above the floor and resolutions both lists hold stay.
        model.setMemoryMB(8192);
        model.setDiskSizeGB(128);
        model.setDisplayResolution(DisplayResolution{1920, 1080});
        model.setSelectedOS(VMOSType::windows);
        QCOMPARE(model.memoryMB(), qint64(8192));
        QCOMPARE(model.diskSizeGB(), qint64(128));
        QCOMPARE(model.displayResolution(), (DisplayResolution{1920, 1080}));
        // 2560 × 1600 is a Windows size only.
        model.setDisplayResolution(DisplayResolution{2560, 1600});
        model.setSelectedOS(VMOSType::linux);
        // Leaving Windows with 2560 × 1600 falls back to 1024 × 768 on Linux.
        QCOMPARE(model.displayResolution(), (DisplayResolution{1024, 768}));
    }

    void nameProblems_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected"); // empty: none; ending in "…": a prefix
        // Each "e" plus a combining accent is one character of two UTF-16 code units. 64 of them
        // are 128 code units, yet the row expects no problem, so the limit counts characters.
        const QString e = QStringLiteral("e\u0301");
        QTest::newRow("64 characters of two code points each") << e.repeated(64) << QString();
        QTest::newRow("65 characters") << QStringLiteral("a").repeated(65)
                                       << QStringLiteral("VM names can be at most 64 characters long.");
        QTest::newRow("blank") << QStringLiteral(" \t\n ") << QStringLiteral("Enter a name for this virtual machine.");
        // The two "Invalid configuration" rows end in an ellipsis, so they are matched by prefix
        // plus some detail, not exactly.
        QTest::newRow("leading period") << QStringLiteral(".hidden") << QStringLiteral("Invalid configuration: …");
        QTest::newRow("slash") << QStringLiteral("a/b") << QStringLiteral("Invalid configuration: …");
        // The name is trimmed to "demo box" and matched case-insensitively against the stored
        // "Demo Box". The message quotes the trimmed form.
        QTest::newRow("taken in another case, with blanks") << QStringLiteral("  demo box \n")
                                                            << QStringLiteral("A VM with name 'demo box' already exists");
        QTest::newRow("folder exists") << QStringLiteral("On disk")
                                       << QStringLiteral("A VM with name 'On disk' already exists");
        // Surrounding spaces are allowed on a free name; no problem is expected.
        QTest::newRow("free") << QStringLiteral(" Fresh ") << QString();
    }

    void nameProblems()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        WizardFixture fixture;
        fixture.addVM(QStringLiteral("Demo Box"));
        // An existing folder in storage with this name must clash just as a listed VM does.
        QVERIFY(QDir(fixture.storage()).mkpath(QStringLiteral("On disk")));
        fixture.model->configure(&fixture.service);
        fixture.model->setVmName(name);
        const std::optional<QString> problem = fixture.model->nameProblem();
        if (expected.isEmpty()) {
            QCOMPARE(problem, std::optional<QString>());
        } else if (expected.endsWith(u'…')) {
            QVERIFY(problem);
            QVERIFY2(problem->startsWith(expected.chopped(1)), qPrintable(*problem));
            QVERIFY(problem->size() > expected.size());
        } else {
            QCOMPARE(problem, std::optional<QString>(expected));
        }
    }

    // Rows for the static preflight check. Each row gives the name, whether the destination folder
    // already exists, the OS, and the free GiB.
    void preflight_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("destinationExists");
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<qint64>("availableGiB"); // negative: unknown
        QTest::addColumn<QString>("expected");
        QTest::newRow("Linux with 20 GB free") << QStringLiteral("a") << false << VMOSType::linux << qint64(20)
                                               << QString();
        // 20 × 2^30 and 30 × 2^30 bytes in decimal units.
        QTest::newRow("macOS with 20 GB free")
            << QStringLiteral("a") << false << VMOSType::macOS << qint64(20)
            << QStringLiteral("Not enough free space on the destination disk: 21.47 GB available, at least 32.21 GB "
                              "needed for this VM.");
        // Worked example for Windows. 24 × 2^30 = 25,769,803,776 bytes shows as 25.77 GB. The need
        // of 26.84 GB is 25 × 2^30 = 26,843,545,600 bytes.
        QTest::newRow("Windows with 24 GB free")
            << QStringLiteral("a") << false << VMOSType::windows << qint64(24)
            << QStringLiteral("Not enough free space on the destination disk: 25.77 GB available, at least 26.84 GB "
                              "needed for this VM.");
        // With free space unknown the space check is skipped, even for macOS's larger need.
        QTest::newRow("unknown free space") << QStringLiteral("a") << false << VMOSType::macOS << qint64(-1)
                                            << QString();
        // "OLD" matches the listed "old" regardless of case, so a duplicate is reported even
        // though no folder exists.
        QTest::newRow("listed in another case") << QStringLiteral("OLD") << false << VMOSType::linux << qint64(-1)
                                                << QStringLiteral("A VM with name 'OLD' already exists");
        // An existing destination folder is refused even with ample space, and the message quotes
        // the name.
        QTest::newRow("folder exists") << QStringLiteral("b") << true << VMOSType::linux << qint64(100)
                                       << QStringLiteral("A VM with name 'b' already exists");
    }

    void preflight()
    {
        QFETCH(QString, name);
        QFETCH(bool, destinationExists);
        QFETCH(VMOSType, os);
        QFETCH(qint64, availableGiB);
        QFETCH(QString, expected);
        // A negative row value becomes nullopt for unknown space. Otherwise GiB is shifted left by
        // 30 to give bytes.
        const std::optional<qint64> available =
            availableGiB < 0 ? std::nullopt : std::optional<qint64>(availableGiB << 30);
        const std::optional<QString> problem =
            WizardModel::preflightProblem(name, {QStringLiteral("old")}, destinationExists, os, available);
        QCOMPARE(problem, expected.isEmpty() ? std::optional<QString>() : std::optional<QString>(expected));
        // Checked in every row: with no names listed and unknown space, a leading period alone
        // still gives an "Invalid configuration: " problem.
        QVERIFY(WizardModel::preflightProblem(QStringLiteral(".x"), {}, false, VMOSType::linux, std::nullopt)
                    ->startsWith(QStringLiteral("Invalid configuration: ")));
    }

    // This test walks the steps and shows what each one needs before canProceed or canCreate
    // allows going on.
    void stepGating()
    {
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        model.configure(&fixture.service);
        // Step 0 with the default macOS selection needs nothing more.
        QVERIFY(model.canProceed());

        model.setSelectedOS(VMOSType::windows);
        model.setWindowsISOPath(QStringLiteral("  \n"));
        // A Windows guest needs a disc path that is not blank; spaces and a newline count as
        // blank.
        QVERIFY(!model.canProceed());
        model.setWindowsISOPath(QStringLiteral("/isos/win.iso"));
        model.setWindowsMediaStatus(WizardMediaStatus::unreadable);
        // An unreadable disc and one still being read both let the user go on. Of the statuses set
        // here, only a wrong architecture blocks step 0.
        QVERIFY(model.canProceed());
        model.setWindowsMediaStatus(WizardMediaStatus::reading);
        QVERIFY(model.canProceed());
        model.setWindowsMediaStatus(WizardMediaStatus::wrongArchitecture);
        QVERIFY(!model.canProceed());

        // Step 1 holds back an incomplete Windows account, whatever was typed.
        model.setCurrentStep(1);
        QVERIFY(!model.hasStartedFillingWindowsAccount());
        QVERIFY(!model.canProceed());
        model.setWindowsUsername(QStringLiteral("ana"));
        model.setWindowsPassword(QStringLiteral("secret"));
        model.setWindowsPasswordConfirm(QStringLiteral("secret"));
        QVERIFY(model.canProceed());
        // A blank storage path blocks both moving on and creating.
        model.setStoragePath(QStringLiteral(" "));
        QVERIFY(!model.canProceed());
        QVERIFY(!model.canCreate());
        model.setStoragePath(fixture.storage());
        // A shared folder row with an empty local path blocks both moving on and creating until it
        // is removed.
        model.setSharedFolders({SharedFolder{QUuid::createUuid(), QString(), QStringLiteral("x"), false}});
        QVERIFY(!model.canProceed());
        QVERIFY(!model.canCreate());
        model.setSharedFolders({});
        QVERIFY(model.canCreate());
        // canCreate also requires that no submission or creation is in progress; each flag alone
        // refuses it.
        model.setIsSubmitting(true);
        QVERIFY(!model.canCreate());
        model.setIsSubmitting(false);
        model.setIsCreating(true);
        QVERIFY(!model.canCreate());

        // Step 2 always proceeds here, while step 3 never does.
        model.setCurrentStep(2);
        QVERIFY(model.canProceed());
        model.setCurrentStep(3);
        QVERIFY(!model.canProceed());
    }

    // A preset applies a fixed setup and takes a name that is not yet in use. Its numbering adds "
    // 2" with a space, unlike the "-2" used for dated names.
    void demoPresetTakesTheNextFreeName()
    {
        WizardFixture fixture;
        fixture.addVM(QStringLiteral("Demo VM"));
        WizardModel &model = *fixture.model;
        model.configure(&fixture.service);
        model.apply(CreateVMWizardPreset::demoLinux);
        QCOMPARE(model.vmName(), QStringLiteral("Demo VM 2"));
        QCOMPARE(model.selectedOS(), VMOSType::linux);
        QCOMPARE(model.selectedLinuxDistribution(), LinuxDistribution::alpine);
        QCOMPARE(model.cpuCount(), qint64(2));
        QCOMPARE(model.memoryMB(), qint64(2048));
        QCOMPARE(model.diskSizeGB(), qint64(16));
        // The preset jumps straight to step 2.
        QCOMPARE(model.currentStep(), 2);
        // The preset's name counts as typed.
        model.setSelectedOS(VMOSType::windows);
        QCOMPARE(model.vmName(), QStringLiteral("Demo VM 2"));
    }

    // Rows for the macOS account check. Each row gives whether the host supports account setup,
    // the full name, the password and its confirmation.
    void macAccountProblems_data()
    {
        QTest::addColumn<bool>("hostSupports");
        QTest::addColumn<QString>("fullName");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("expected");
        QTest::newRow("all empty") << true << QString() << QString() << QString() << wizardEmptyAccount;
        QTest::newRow("blank full name counts as empty")
            << true << QStringLiteral(" \n") << QStringLiteral("pw") << QStringLiteral("pw") << wizardEmptyAccount;
        // A password of only spaces counts as filled in. Only the full name is trimmed before its
        // emptiness test.
        QTest::newRow("blank password counts") << true << QStringLiteral("Ana") << QStringLiteral("   ")
                                               << QStringLiteral("   ") << QString();
        // The confirmation is compared exactly, so a trailing space is a mismatch.
        QTest::newRow("mismatch") << true << QStringLiteral("Ana") << QStringLiteral("pw") << QStringLiteral("pw ")
                                  << wizardMismatch;
        // When the host lacks account setup, nothing is required and no draft exists.
        QTest::newRow("host without account setup")
            << false << QString() << QString() << QString() << QString();
    }

    void macAccountProblems()
    {
        QFETCH(bool, hostSupports);
        QFETCH(QString, fullName);
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        QFETCH(QString, expected);
        WizardFixture fixture(hostSupports);
        WizardModel &model = *fixture.model;
        model.setAutoSetupAccount(true);
        model.setAccountFullName(fullName);
        // The username " ana " is set only when a full name is given. The draft is expected to
        // hold it trimmed to "ana".
        model.setAccountUsername(fullName.isEmpty() ? QString() : QStringLiteral(" ana "));
        model.setAccountPassword(password);
        model.setAccountPasswordConfirm(confirm);
        QCOMPARE(model.accountProblem(), expected.isEmpty() ? std::optional<QString>() : std::optional<QString>(expected));
        // In these rows hasStartedFillingAccount follows the full name and password alone, even
        // when they are blank text.
        QCOMPARE(model.hasStartedFillingAccount(), !fullName.isEmpty() || !password.isEmpty());
        QCOMPARE(model.accountDraft().has_value(), hostSupports);
        if (hostSupports && !fullName.isEmpty()) {
            QCOMPARE(model.accountDraft()->request.username, QStringLiteral("ana"));
            QCOMPARE(model.accountDraft()->password, password);
        }
        // The account never blocks step 0; it is checked on step 1.
        QCOMPARE(model.canProceed(), true); // step 0
        model.setCurrentStep(1);
        QCOMPARE(model.canProceed(), expected.isEmpty());
    }

    // Rows for the Linux and Windows account checks, which trim the username but compare passwords
    // exactly.
    void guestAccountProblems_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("expected");
        QTest::newRow("Linux empty") << VMOSType::linux << QString() << QString() << QString()
                                     << QStringLiteral("Enter a user name for the Linux account.");
        QTest::newRow("Linux no password") << VMOSType::linux << QStringLiteral(" ana ") << QString() << QString()
                                           << QStringLiteral("Enter a password for the Linux account.");
        // The passwords differ only in case ("pw" against "pW"), and that is still a mismatch.
        QTest::newRow("Linux mismatch") << VMOSType::linux << QStringLiteral("ana") << QStringLiteral("pw")
                                        << QStringLiteral("pW") << wizardMismatch;
        // A tab and a space around the username are dropped from the draft, and the account counts
        // as complete.
        QTest::newRow("Linux complete") << VMOSType::linux << QStringLiteral("\tana ") << QStringLiteral("pw")
                                        << QStringLiteral("pw") << QString();
        QTest::newRow("Windows empty") << VMOSType::windows << QString() << QString() << QString()
                                       << QStringLiteral("Enter a user name for the Windows account.");
        QTest::newRow("Windows no password") << VMOSType::windows << QStringLiteral("ana") << QString() << QString()
                                             << QStringLiteral("Enter a password for the Windows account.");
        QTest::newRow("Windows mismatch") << VMOSType::windows << QStringLiteral("ana") << QStringLiteral("a")
                                          << QStringLiteral("b") << wizardMismatch;
        QTest::newRow("Windows complete") << VMOSType::windows << QStringLiteral(" ana") << QStringLiteral("a")
                                          << QStringLiteral("a") << QString();
    }

    void guestAccountProblems()
    {
        QFETCH(VMOSType, os);
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        QFETCH(QString, expected);
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        model.setSelectedOS(os);
        if (os == VMOSType::linux) {
            model.setLinuxUsername(username);
            model.setLinuxPassword(password);
            model.setLinuxPasswordConfirm(confirm);
            QCOMPARE(model.linuxAccountProblem(), expected.isEmpty() ? std::optional<QString>()
                                                                     : std::optional<QString>(expected));
            // Only the selected guest's account is checked; the other guest reports no problem.
            QCOMPARE(model.windowsAccountProblem(), std::optional<QString>());
            // The draft's username is compared with the trimmed input, which for "\tana " is
            // "ana".
            QCOMPARE(model.linuxCloudSetupDraft()->request.username, username.trimmed());
        } else {
            model.setWindowsUsername(username);
            model.setWindowsPassword(password);
            model.setWindowsPasswordConfirm(confirm);
            QCOMPARE(model.windowsAccountProblem(), expected.isEmpty() ? std::optional<QString>()
                                                                       : std::optional<QString>(expected));
            QCOMPARE(model.linuxAccountProblem(), std::optional<QString>());
            QCOMPARE(model.windowsSetupDraft()->request.username, username.trimmed());
        }
        model.setCurrentStep(1);
        QCOMPARE(model.canProceed(), expected.isEmpty());
    }

    // This test shows that the Linux username draft does not simply trim, and that a username with
    // a line break is refused.
    void linuxUserNameKeepsLineBreaks()
    {
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        model.setSelectedOS(VMOSType::linux);
        model.setLinuxUsername(QStringLiteral(" ana\n"));
        // The leading space is dropped but the trailing newline is kept, unlike QString::trimmed.
        // The account problem then flags the name.
        QCOMPARE(model.linuxCloudSetupDraft()->request.username, QStringLiteral("ana\n"));
        QVERIFY(model.linuxAccountProblem().has_value());
    }

    // Rows for the Linux draft. Each row gives the distribution, whether a desktop is installed,
    // the mirror setting, the expected mirror, and the expected browser flag.
    void linuxDraft_data()
    {
        QTest::addColumn<LinuxDistribution>("distribution");
        QTest::addColumn<bool>("desktop");
        QTest::addColumn<QString>("mirrorSetting");
        QTest::addColumn<std::optional<QString>>("mirror");
        QTest::addColumn<std::optional<bool>>("browser");
        const QString valid = QStringLiteral("https://mirror.example.org/ubuntu-ports/");
        QTest::newRow("Ubuntu desktop with a valid mirror")
            << LinuxDistribution::ubuntu << true << valid << std::optional<QString>(valid) << std::optional<bool>(false);
        QTest::newRow("Ubuntu without desktop") << LinuxDistribution::ubuntu << false << valid
                                                << std::optional<QString>() << std::optional<bool>();
        // Mirrors with a query, a user part or plain http are dropped, yet the browser flag
        // remains, since it depends only on Ubuntu with a desktop.
        QTest::newRow("Ubuntu mirror with a query")
            << LinuxDistribution::ubuntu << true << QStringLiteral("https://mirror.example.org/?a=1")
            << std::optional<QString>() << std::optional<bool>(false);
        QTest::newRow("Ubuntu mirror with a user")
            << LinuxDistribution::ubuntu << true << QStringLiteral("https://me@mirror.example.org/")
            << std::optional<QString>() << std::optional<bool>(false);
        QTest::newRow("Ubuntu http mirror") << LinuxDistribution::ubuntu << true
                                            << QStringLiteral("http://mirror.example.org/") << std::optional<QString>()
                                            << std::optional<bool>(false);
        // Debian and Fedora get neither a mirror nor a browser flag, even with a desktop.
        QTest::newRow("Debian desktop") << LinuxDistribution::debian << true << valid << std::optional<QString>()
                                        << std::optional<bool>();
        QTest::newRow("Fedora desktop") << LinuxDistribution::fedora << true << valid << std::optional<QString>()
                                        << std::optional<bool>();
    }

    void linuxDraft()
    {
        QFETCH(LinuxDistribution, distribution);
        QFETCH(bool, desktop);
        QFETCH(QString, mirrorSetting);
        QFETCH(std::optional<QString>, mirror);
        QFETCH(std::optional<bool>, browser);
        WizardFixture fixture;
        // The mirror setting is written after the model was built, and the draft still reflects
        // it.
        fixture.defaults.setValue(QStringLiteral("HalvaneUbuntuPackageMirror"), UserDefaultsValue(mirrorSetting));
        WizardModel &model = *fixture.model;
        model.setSelectedOS(VMOSType::linux);
        model.setSelectedLinuxDistribution(distribution);
        model.setVmName(QStringLiteral("Dev Box"));
        model.setLinuxInstallsDesktop(desktop);
        model.setLinuxLogsInAutomatically(true);
        model.setLinuxInstallsBrowser(false);
        model.setLinuxPassword(QStringLiteral(" pw "));

        const std::optional<LinuxCloudSetupDraft> draft = model.linuxCloudSetupDraft();
        QVERIFY(draft);
        QCOMPARE(draft->request.packageMirror, mirror);
        QCOMPARE(draft->request.installsBrowser, browser);
        QCOMPARE(draft->request.installsDesktop, desktop);
        // The automatic login set to true above is expected only when a desktop is installed.
        QCOMPARE(draft->request.logsInAutomatically, desktop);
        // The desktop scale comes from the fixture's screen factor of 2.0, and is given only with
        // a desktop.
        QCOMPARE(draft->request.desktopScale, desktop ? std::optional<qint64>(2) : std::nullopt);
        QCOMPARE(draft->request.installsGuestAgent, true);
        QCOMPARE(draft->request.distribution, std::optional<LinuxDistribution>(distribution));
        // The hostname "dev-box" is expected from the name "Dev Box", in lower case with the space
        // replaced by a hyphen.
        QCOMPARE(draft->request.hostname, QStringLiteral("dev-box"));
        // The password keeps its surrounding spaces.
        QCOMPARE(draft->password, QStringLiteral(" pw "));
    }

    // This test covers a distribution that counts as using a cloud image yet has no image to use.
    // It therefore has no cloud setup, no draft and no account problem.
    void alpineHasNoCloudSetup()
    {
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        model.setSelectedOS(VMOSType::linux);
        model.setSelectedLinuxDistribution(LinuxDistribution::alpine);
        QVERIFY(model.linuxUsesCloudImage());
        QVERIFY(!model.cloudImageForSelection());
        QVERIFY(!model.isLinuxCloudSetupVisible());
        QVERIFY(!model.linuxCloudSetupDraft());
        QCOMPARE(model.linuxAccountProblem(), std::optional<QString>());
        // The cloud image follows the distribution alone; the setup needs a Linux guest.
        model.setSelectedLinuxDistribution(LinuxDistribution::debian);
        // Debian maps to the debian13 image.
        QCOMPARE(model.cloudImageForSelection()->fileName, LinuxCloudImage::debian13().fileName);
        model.setSelectedOS(VMOSType::macOS);
        // The image lookup still answers with macOS selected, while the setup stays hidden.
        QVERIFY(model.cloudImageForSelection());
        QVERIFY(!model.isLinuxCloudSetupVisible());
        model.setSelectedOS(VMOSType::linux);
        model.setLinuxUsesCloudImage(false);
        // Turning off the cloud image removes the draft even for a Linux guest with a known image.
        QVERIFY(!model.linuxCloudSetupDraft());
    }

    void hostDisplayScale_data()
    {
        QTest::addColumn<std::optional<double>>("factor");
        QTest::addColumn<qint64>("expected");
        // With no screen the scale is 1. The rows show halves rounding up: 1.5 gives 2 and 2.5
        // gives 3, while 1.49 stays 1.
        QTest::newRow("no screen") << std::optional<double>() << qint64(1);
        QTest::newRow("1.0") << std::optional<double>(1.0) << qint64(1);
        QTest::newRow("1.5 rounds to 2") << std::optional<double>(1.5) << qint64(2);
        QTest::newRow("1.49") << std::optional<double>(1.49) << qint64(1);
        QTest::newRow("2.5 rounds up") << std::optional<double>(2.5) << qint64(3);
        QTest::newRow("0.5") << std::optional<double>(0.5) << qint64(1);
    }

    void hostDisplayScale()
    {
        QFETCH(std::optional<double>, factor);
        QFETCH(qint64, expected);
        QCOMPARE(WizardModel::hostDisplayScale(factor), expected);
    }

    // Without read media the Windows draft leaves out the chosen edition and the language. It
    // keeps the user and a computer name built from the VM name.
    void windowsDraftWithoutMedia()
    {
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        // The summary reads "Manual" while Windows automatic setup is off, which is the starting
        // state here.
        QCOMPARE(model.windowsSetupSummary(), QStringLiteral("Manual"));
        model.setSelectedOS(VMOSType::windows);
        model.setVmName(QStringLiteral("Work PC"));
        model.setWindowsUsername(QStringLiteral(" bob "));
        model.setWindowsEditionIndex(2);
        const std::optional<WindowsSetupDraft> draft = model.windowsSetupDraft();
        QVERIFY(draft);
        // Edition index 2 was set, but with no media it is not put into the request.
        QCOMPARE(draft->request.editionIndex, std::optional<qint64>());
        QCOMPARE(draft->request.language, std::optional<QString>());
        // "Work PC" becomes "Work-PC", with the space replaced by a hyphen and the case kept.
        QCOMPARE(draft->request.computerName, std::optional<QString>(QStringLiteral("Work-PC")));
        QCOMPARE(model.windowsSetupSummary(), QStringLiteral("Automatic · edition chosen during setup · user bob"));
        model.setWindowsAutoSetup(false);
        QCOMPARE(model.windowsSetupSummary(), QStringLiteral("Manual"));
    }

    // Builds two discs that differ only in their architecture value. The model is expected to
    // accept the first and mark the second. A plain file serves as an unreadable disc.
    void discReadingLandsOnlyTheLatestPick()
    {
        const QString arm = makeDisc(QStringLiteral("12"));
        const QString intel = makeDisc(QStringLiteral("9"));
        QVERIFY(!arm.isEmpty() && !intel.isEmpty());
        const QString notADisc = m_discs.filePath(QStringLiteral("notes.iso"));
        QFile file(notADisc);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 64 KiB of 'x' with no disc structure, so reading it must fail.
        file.write(QByteArray(64 * 1024, 'x'));
        file.close();

        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        model.setSelectedOS(VMOSType::windows);
        model.setWindowsAutoSetup(true);
        model.setWindowsUsername(QStringLiteral("bob"));

        // A, then B before A is read: only B's result lands.
        model.setWindowsISOPath(arm);
        model.inspectWindowsISO(arm);
        // The status becomes reading as soon as inspection starts, before any worker finishes.
        QCOMPARE(model.windowsMediaStatus(), WizardMediaStatus::reading);
        model.setWindowsISOPath(notADisc);
        model.inspectWindowsISO(notADisc);
        settleReadings();
        QCOMPARE(model.windowsMediaStatus(), WizardMediaStatus::unreadable);
        // The unreadable result leaves no media and no edition index; the first disc's reading
        // landed nowhere.
        QVERIFY(!model.windowsMedia());
        QCOMPARE(model.windowsEditionIndex(), std::optional<qint64>());

        model.setWindowsISOPath(arm);
        model.inspectWindowsISO(arm);
        settleReadings();
        QCOMPARE(model.windowsMediaStatus(), WizardMediaStatus::ready);
        // The first disc's reading lands: the status is ready, index 2 selects the Professional
        // image, and the language comes from the disc.
        QCOMPARE(model.windowsEditionIndex(), std::optional<qint64>(2)); // the Professional edition
        QCOMPARE(model.windowsSetupDraft()->request.editionIndex, std::optional<qint64>(2));
        QCOMPARE(model.windowsSetupDraft()->request.language, std::optional<QString>(QStringLiteral("de-DE")));
        QCOMPARE(model.windowsSetupSummary(), QStringLiteral("Automatic · Windows 11 Pro · user bob"));

        // Another processor: filled in all the same, but marked.
        model.setWindowsISOPath(intel);
        model.inspectWindowsISO(intel);
        // A new inspection clears the previous media at once, before the new reading ends.
        QVERIFY(!model.windowsMedia());
        settleReadings();
        QCOMPARE(model.windowsMediaStatus(), WizardMediaStatus::wrongArchitecture);
        QCOMPARE(model.windowsMedia()->editions.size(), 2);
        // The wrong-architecture disc still fills in its two editions, and index 2 is chosen
        // again.
        QCOMPARE(model.windowsEditionIndex(), std::optional<qint64>(2));

        // An empty path resets to none at once, with no wait for any reading.
        model.inspectWindowsISO(QString());
        QCOMPARE(model.windowsMediaStatus(), WizardMediaStatus::none);
        QVERIFY(!model.windowsMedia());
    }

    // Rows for Windows share names: the picked folder's name is used unless a name was typed.
    // Reserved device names and a trailing dot fall back to "Shared".
    void windowsShareNamesComeFromTheFolder_data()
    {
        QTest::addColumn<QString>("picked");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected");
        QTest::newRow("folder name") << QStringLiteral("/home/me/Projects") << QString() << QStringLiteral("Projects");
        QTest::newRow("blank name is filled") << QStringLiteral("/home/me/Music") << QStringLiteral("  ")
                                              << QStringLiteral("Music");
        QTest::newRow("con") << QStringLiteral("/home/me/con") << QString() << QStringLiteral("Shared");
        QTest::newRow("lpt1") << QStringLiteral("/home/me/LPT1") << QString() << QStringLiteral("Shared");
        QTest::newRow("trailing dot") << QStringLiteral("/home/me/notes.") << QString() << QStringLiteral("Shared");
        // A name that was typed and is not blank is kept exactly, spaces included.
        QTest::newRow("typed name kept") << QStringLiteral("/home/me/Projects") << QStringLiteral(" work ")
                                         << QStringLiteral(" work ");
    }

    void windowsShareNamesComeFromTheFolder()
    {
        QFETCH(QString, picked);
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        model.setSelectedOS(VMOSType::windows);
        model.addSharedFolder();
        const QUuid id = model.sharedFolders().first().id;
        // A new row for a Windows guest starts with an empty mount point.
        QCOMPARE(model.sharedFolders().first().mountPoint, QString());
        // The typed name is set before the folder is picked, so the pick can decide whether to
        // keep it.
        model.updateSharedFolder(id, std::nullopt, typed, std::nullopt);
        fixture.panels.answers = {picked};
        model.selectSharedFolderDirectory(id);
        QCOMPARE(model.sharedFolders().first().localPath, picked);
        QCOMPARE(model.sharedFolders().first().mountPoint, expected);
        QCOMPARE(fixture.panels.requests.first().choosesDirectories, true);
        QCOMPARE(fixture.panels.requests.first().prompt, QStringLiteral("Choose"));
        QCOMPARE(fixture.panels.requests.first().message,
                 QStringLiteral("Choose a local directory to share with the virtual machine"));
        QCOMPARE(model.mountPointLabel(), QStringLiteral("Folder name in the Z: drive"));
    }

    // For a guest that is not Windows, this test covers the default mount point, row updates,
    // cancelled or unknown picks, and removal by id.
    void sharedFolderRowsOfOtherGuests()
    {
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        QCOMPARE(model.mountPointLabel(), QStringLiteral("Mount point"));
        model.addSharedFolder();
        model.addSharedFolder();
        const QUuid first = model.sharedFolders().at(0).id;
        const QUuid second = model.sharedFolders().at(1).id;
        // Rows for guests other than Windows start with the mount point "Shared".
        QCOMPARE(model.sharedFolders().at(0).mountPoint, QStringLiteral("Shared"));
        QVERIFY(first != second);

        fixture.panels.answers = {QStringLiteral("/home/me/con")};
        model.selectSharedFolderDirectory(first);
        // Outside Windows, picking a folder leaves the mount point as it was, even for a name that
        // would be reserved on Windows.
        QCOMPARE(model.sharedFolders().at(0).mountPoint, QStringLiteral("Shared"));
        // The trailing arguments update only what they carry: nullopt keeps the local path, while
        // the mount point and the read-only flag change.
        model.updateSharedFolder(first, std::nullopt, QStringLiteral(" data "), true);
        QCOMPARE(model.sharedFolders().at(0),
                 (SharedFolder{first, QStringLiteral("/home/me/con"), QStringLiteral(" data "), true}));

        // A cancelled panel and an unknown row change nothing; a row removed while the panel
        // was open still leaves its bookmark.
        const QList<SharedFolder> before = model.sharedFolders();
        model.selectSharedFolderDirectory(second);
        fixture.panels.answers = {QStringLiteral("/home/me/gone")};
        model.selectSharedFolderDirectory(QUuid::createUuid());
        model.updateSharedFolder(QUuid::createUuid(), QStringLiteral("/x"), std::nullopt, std::nullopt);
        QCOMPARE(model.sharedFolders(), before);
        // A pick for an unknown row still stores its bookmark, though no row changes.
        QVERIFY(model.pickedBookmarks().contains(QStringLiteral("/home/me/gone")));

        model.removeSharedFolder(first);
        QCOMPARE(model.sharedFolders().size(), 1);
        QCOMPARE(model.sharedFolders().first().id, second);
    }

    // This test covers picks for disk images, USB storage devices and the storage location. The
    // queued answers are used in order: one path, the same path again, a cancel, then a path
    // refused a bookmark.
    void attachmentListsAndBookmarks()
    {
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        model.addMountedImage();
        model.addMountedImage();
        model.addUSBStorageDevice();
        fixture.panels.answers = {QStringLiteral("/img/a.img"), QStringLiteral("/img/a.img"), std::nullopt,
                                  QStringLiteral("/img/nobookmark.img")};
        model.selectMountedImage(0);
        model.selectUSBStorageDevice(0);
        model.selectMountedImage(1); // cancelled
        // The fourth answer goes to row 5, which does not exist, so no list changes. Its path also
        // gets no bookmark, since it contains "nobookmark".
        model.selectMountedImage(5); // picked, but the row does not exist
        QCOMPARE(model.mountedImages(), (QStringList{QStringLiteral("/img/a.img"), QString()}));
        QCOMPARE(model.usbStorageDevices(), (QStringList{QStringLiteral("/img/a.img")}));
        // One bookmark per path; a path without one is still used elsewhere.
        QCOMPARE(model.pickedBookmarks().keys(), (QStringList{QStringLiteral("/img/a.img")}));
        QCOMPARE(fixture.panels.requests.at(0).message,
                 QStringLiteral("Choose a disk image to attach read-only to the Linux VM"));
        QCOMPARE(fixture.panels.requests.at(1).message,
                 QStringLiteral("Choose a disk image to attach as USB storage to the virtual machine"));
        QCOMPARE(fixture.panels.requests.at(0).choosesDirectories, false);

        QSignalSpy changes(&model, &WizardModel::mountedImagesChanged);
        // Out-of-range or negative indices are ignored without emitting a change signal.
        model.removeMountedImage(2);
        model.removeMountedImage(-1);
        model.updateMountedImage(2, QStringLiteral("/x"));
        model.removeUSBStorageDevice(1);
        model.updateUSBStorageDevice(-1, QStringLiteral("/x"));
        QCOMPARE(changes.count(), 0);
        QCOMPARE(model.usbStorageDevices().size(), 1);
        model.removeMountedImage(0);
        // Removing index 0 shifts the remaining blank row into its place.
        QCOMPARE(model.mountedImages(), (QStringList{QString()}));

        fixture.panels.answers = {QStringLiteral("/srv/vms")};
        model.selectStorageLocation();
        QCOMPARE(model.storagePath(), QStringLiteral("/srv/vms"));
        QCOMPARE(model.pickedBookmarks().value(QStringLiteral("/srv/vms")), QByteArray("bookmark:/srv/vms"));
        QCOMPARE(fixture.panels.requests.last().message,
                 QStringLiteral("Choose a storage location for this virtual machine"));
        // A cancelled storage panel keeps the previously picked path.
        model.selectStorageLocation(); // cancelled
        QCOMPARE(model.storagePath(), QStringLiteral("/srv/vms"));
    }

    // Picking a disc sets the path and starts reading at once, even for a file that does not
    // exist. The reading then ends as unreadable.
    void pickingAWindowsDiscStartsItsReading()
    {
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        model.setSelectedOS(VMOSType::windows);
        model.selectWindowsISO(); // cancelled
        // A cancelled panel starts nothing, so the status stays none.
        QCOMPARE(model.windowsMediaStatus(), WizardMediaStatus::none);
        const QString missing = m_discs.filePath(QStringLiteral("missing.iso"));
        fixture.panels.answers = {missing};
        model.selectWindowsISO();
        QCOMPARE(fixture.panels.requests.last().message,
                 QStringLiteral("Choose the Windows 11 ARM64 installer ISO you downloaded from Microsoft."));
        QCOMPARE(model.windowsISOPath(), missing);
        QCOMPARE(model.windowsMediaStatus(), WizardMediaStatus::reading);
        settleReadings();
        QCOMPARE(model.windowsMediaStatus(), WizardMediaStatus::unreadable);
    }

    // Rows for refusals that stop creation before any work starts. Each row names which condition
    // the test sets up.
    void creationRefusals_data()
    {
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no service") << QStringLiteral("service")
                                    << QStringLiteral("VM creation is not available right now.");
        QTest::newRow("shared folder without a folder")
            << QStringLiteral("folder")
            << QStringLiteral("A shared folder has no folder chosen. Choose a folder for it, or remove that row.");
        QTest::newRow("destination exists") << QStringLiteral("exists")
                                            << QStringLiteral("A VM with name 'Box' already exists");
        // Worked example: 1 << 30 = 1,073,741,824 bytes shows as 1.07 GB. The installer-route
        // Linux need of 6.44 GB is 6 × 2^30 = 6,442,450,944 bytes.
        QTest::newRow("too little space")
            << QStringLiteral("space")
            << QStringLiteral("Not enough free space on the destination disk: 1.07 GB available, at least 6.44 GB "
                              "needed for this VM.");
    }

    void creationRefusals()
    {
        QFETCH(QString, refusal);
        QFETCH(QString, expected);
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        // Only the "service" row leaves the model without a VM service.
        if (refusal != QStringLiteral("service"))
            model.configure(&fixture.service);
        model.setSelectedOS(VMOSType::linux);
        model.setLinuxUsesCloudImage(false);
        // The name is trimmed to "Box", which is why the folder created below clashes.
        model.setVmName(QStringLiteral(" Box "));
        if (refusal == QStringLiteral("folder"))
            model.addSharedFolder();
        if (refusal == QStringLiteral("exists"))
            QVERIFY(QDir(fixture.storage()).mkpath(QStringLiteral("Box")));
        if (refusal == QStringLiteral("space"))
            fixture.availableBytes = qint64(1) << 30;

        QSignalSpy creating(&model, &WizardModel::isCreatingChanged);
        const std::shared_ptr<VMRecord> record = test::runTask(model.createVM());
        QVERIFY(!record);
        QCOMPARE(model.errorMessage(), expected);
        QVERIFY(model.showError());
        QVERIFY(!model.isSubmitting());
        // A refusal happens before the creating flag is ever raised. Nothing is created, no
        // installer is requested, and no status title is shown.
        QCOMPARE(creating.count(), 0);
        QVERIFY(fixture.service.created.isEmpty());
        QVERIFY(fixture.installers.calls.isEmpty());
        QCOMPARE(model.creationStatusTitle(), QString());
    }

    // This test walks the installer route and shows that every field of the request is trimmed and
    // cleaned before the service is called.
    void installerRouteBuildsACleanRequest()
    {
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        model.configure(&fixture.service);
        model.setSelectedOS(VMOSType::linux);
        model.setSelectedLinuxDistribution(LinuxDistribution::alpine); // no cloud image: installer route
        model.setVmName(QStringLiteral("  Lab \n"));
        model.setStoragePath(u' ' + fixture.storage() + u'\n');
        // A blank entry and one of only spaces are dropped, and the path with spaces is trimmed.
        // Together with the row picked below, the request holds a.img twice.
        model.setMountedImages({QStringLiteral(" /img/a.img "), QString(), QStringLiteral("  ")});
        model.setUsbStorageDevices({QStringLiteral("\t"), QStringLiteral("/img/usb.img")});
        model.addSharedFolder();
        model.updateSharedFolder(model.sharedFolders().first().id, QStringLiteral(" /srv/data "),
                                 QStringLiteral(" data "), true);
        // After three set rows, addMountedImage makes row index 3, which selectMountedImage(3)
        // fills from the queued answer.
        fixture.panels.answers = {QStringLiteral("/img/a.img")};
        model.addMountedImage();
        model.selectMountedImage(3);
        // Passwords are set for other guests too, to show that all of them are cleared after
        // success.
        model.setWindowsPassword(QStringLiteral("w"));
        model.setAccountPasswordConfirm(QStringLiteral("m"));
        model.setLinuxPassword(QStringLiteral("l"));

        QStringList titles;
        connect(&model, &WizardModel::creationStatusTitleChanged, this,
                [&] { titles.append(model.creationStatusTitle()); });
        const std::shared_ptr<VMRecord> record = test::runTask(model.createVM());
        QVERIFY(record);
        // The service receives the trimmed name "Lab".
        QCOMPARE(fixture.service.calls, (QStringList{QStringLiteral("create Lab")}));
        // The release of the fixed table first, then the service's own words.
        QCOMPARE(titles, (QStringList{QStringLiteral("Preparing Alpine Installer"),
                                      QStringLiteral("Downloading Alpine 3.24.1")}));
        QCOMPARE(fixture.installers.calls, (QStringList{QStringLiteral("alpine ") + fixture.storage()}));
        // Free space is queried once, for the trimmed storage folder.
        QCOMPARE(fixture.capacityFolders, (QStringList{fixture.storage()}));

        const VMConfiguration request = fixture.service.created.first();
        QCOMPARE(request.storagePath, std::optional<QString>(fixture.storage()));
        QCOMPARE(request.mountedImages, std::optional<QStringList>(QStringList{QStringLiteral("/img/a.img"),
                                                                    QStringLiteral("/img/a.img")}));
        QCOMPARE(request.usbStorageDevices, std::optional<QStringList>(QStringList{QStringLiteral("/img/usb.img")}));
        QCOMPARE(request.sharedFolders->first().localPath, QStringLiteral("/srv/data"));
        QCOMPARE(request.sharedFolders->first().mountPoint, QStringLiteral("data"));
        QCOMPARE(request.pendingInstallerImagePath,
                 std::optional<QString>(QStringLiteral("/cache/alpine-3.24.1-aarch64.iso")));
        // The installer route fills only pendingInstallerImagePath; there is no cloud image, cloud
        // setup or Windows setup.
        QVERIFY(!request.cloudImagePath && !request.linuxCloudSetup && !request.windowsSetup);
        QCOMPARE(request.cpuCount, std::optional<qint64>(4));
        QCOMPARE(request.memoryMB, std::optional<qint64>(4096));
        // Only the bookmarked pick goes into bookmarksByPath, even though the paths typed by hand
        // are in the lists.
        QCOMPARE(request.bookmarksByPath->keys(), (QStringList{QStringLiteral("/img/a.img")}));

        QCOMPARE(record->osVersionLabel(), std::optional<QString>(QStringLiteral("Alpine 3.24.1 ARM64 Installer")));
        QCOMPARE(record->imageSource(),
                 std::optional<QString>(QStringLiteral("https://dl-cdn.example.org/alpine-3.24.1-aarch64.iso")));
        // Every password field is emptied, those of other guests too.
        QCOMPARE(model.windowsPassword(), QString());
        QCOMPARE(model.accountPasswordConfirm(), QString());
        QCOMPARE(model.linuxPassword(), QString());
        // After success the flags and start time are cleared, while the last status title stays
        // visible.
        QVERIFY(!model.isCreating() && !model.isSubmitting() && !model.showError());
        QVERIFY(!model.creationStartedAt());
        QCOMPARE(model.creationStatusTitle(), QStringLiteral("Downloading Alpine 3.24.1"));
    }

    // Rows for the cloud route. The record's label is the image's release label, with " Desktop"
    // added when a desktop is installed.
    void cloudRouteLabelsTheRecord_data()
    {
        QTest::addColumn<bool>("desktop");
        QTest::addColumn<QString>("label");
        QTest::newRow("server") << false << LinuxCloudImage::ubuntu2404().releaseLabel;
        QTest::newRow("desktop") << true << LinuxCloudImage::ubuntu2404().releaseLabel + QStringLiteral(" Desktop");
    }

    void cloudRouteLabelsTheRecord()
    {
        QFETCH(bool, desktop);
        QFETCH(QString, label);
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        model.configure(&fixture.service);
        model.setSelectedOS(VMOSType::linux);
        model.setLinuxInstallsDesktop(desktop);
        model.setLinuxUsername(QStringLiteral("ana"));
        model.setLinuxPassword(QStringLiteral("pw"));
        model.setLinuxPasswordConfirm(QStringLiteral("pw"));
        QList<std::optional<double>> fractions;
        connect(&model, &WizardModel::creationProgressFractionChanged, this,
                [&] { fractions.append(model.creationProgressFraction()); });

        const std::shared_ptr<VMRecord> record = test::runTask(model.createVM());
        QVERIFY(record);
        const LinuxCloudImage &image = LinuxCloudImage::ubuntu2404();
        QCOMPARE(fixture.cloudImages.calls, (QStringList{image.fileName + u' ' + fixture.storage() + u' '}));
        // The model passes on the fake's 0.25 and then resets to nullopt once the download is
        // done.
        QCOMPARE(fractions, (QList<std::optional<double>>{0.25, std::nullopt}));
        const VMConfiguration request = fixture.service.created.first();
        QCOMPARE(request.cloudImagePath, std::optional<QString>(QStringLiteral("/cache/") + image.fileName));
        QCOMPARE(request.linuxCloudSetup->request.username, QStringLiteral("ana"));
        QCOMPARE(request.linuxCloudSetup->password, QStringLiteral("pw"));
        QVERIFY(!request.pendingInstallerImagePath);
        // The installer service is never asked on the cloud route.
        QVERIFY(fixture.installers.calls.isEmpty());
        QCOMPARE(record->osVersionLabel(), std::optional<QString>(label));
        QCOMPARE(record->imageSource(), std::optional<QString>(image.downloadURL().toString()));
        QCOMPARE(model.creationStatusTitle(), QStringLiteral("Downloading ") + image.releaseLabel);
    }

    // This test covers a failing Windows creation. The error text is shown, the password is kept
    // and the last title remains. A second, successful try then clears the alert.
    void windowsRequestAndFailures()
    {
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        model.configure(&fixture.service);
        model.setSelectedOS(VMOSType::windows);
        model.setWindowsISOPath(QStringLiteral(" \n"));
        model.setWindowsUsername(QStringLiteral("bob"));
        model.setWindowsPassword(QStringLiteral("pw"));
        // The service fails after it has received the request, so created still holds what the
        // model sent.
        fixture.service.createFailure = HalvaneError::vmCreationFailed(QStringLiteral("disk full"));

        QVERIFY(!test::runTask(model.createVM()));
        const QString description = HalvaneError::vmCreationFailed(QStringLiteral("disk full")).errorDescription();
        QCOMPARE(model.errorMessage(), description);
        QVERIFY(model.showError());
        QCOMPARE(model.windowsPassword(), QStringLiteral("pw")); // kept on failure
        QCOMPARE(model.creationStatusTitle(), QStringLiteral("Preparing Windows VM"));
        const VMConfiguration request = fixture.service.created.first();
        QVERIFY(!request.pendingInstallerImagePath); // a blank path attaches nothing
        QCOMPARE(request.windowsSetup->request.username, QStringLiteral("bob"));
        QVERIFY(!model.isCreating() && !model.isSubmitting());

        // The next try clears the alert when the work starts.
        fixture.service.createFailure.reset();
        // The disc path is trimmed before it is attached, as the last created request shows.
        model.setWindowsISOPath(QStringLiteral(" /isos/win.iso "));
        // A new name avoids a clash with anything the failed attempt may have left behind.
        model.setVmName(QStringLiteral("Second"));
        QSignalSpy alerts(&model, &WizardModel::showErrorChanged);
        QVERIFY(test::runTask(model.createVM()));
        QVERIFY(!model.showError());
        QCOMPARE(model.errorMessage(), QString());
        QCOMPARE(fixture.service.created.last().pendingInstallerImagePath,
                 std::optional<QString>(QStringLiteral("/isos/win.iso")));
    }

    // The first creation is kept waiting on the fake's hour-long sleep. A second call during that
    // time must be refused without touching any state.
    void secondCallWhileRunningIsRefused()
    {
        WizardFixture fixture;
        fixture.installers.clock = &fixture.clock;
        WizardModel &model = *fixture.model;
        model.configure(&fixture.service);
        model.setSelectedOS(VMOSType::linux);
        model.setLinuxUsesCloudImage(false);
        Task<std::shared_ptr<VMRecord>> first = model.createVM();
        // The returned task is already suspended in the download, so both flags and the start time
        // are set.
        QVERIFY(model.isSubmitting() && model.isCreating());
        QVERIFY(model.creationStartedAt());

        QSignalSpy anyChange(&model, &WizardModel::isSubmittingChanged);
        QVERIFY(!test::runTask(model.createVM()));
        // The refused call emits no isSubmittingChanged and leaves the first run's flag set.
        QCOMPARE(anyChange.count(), 0);
        QVERIFY(model.isSubmitting());

        // Cancelled mid-download: the service's own error is not shown.
        first.cancel();
        // After cancel the task yields no record, and the cleanup leaves no error, no flags and no
        // start time behind.
        QVERIFY(!test::runTask(first));
        QVERIFY(!model.showError());
        QCOMPARE(model.errorMessage(), QString());
        QVERIFY(!model.isSubmitting() && !model.isCreating());
        QVERIFY(!model.creationStartedAt());
        QVERIFY(fixture.service.created.isEmpty());
    }

    // A store that refuses every write must not turn a successful creation into a failure or an
    // alert.
    void failedLabelSaveStillSucceeds()
    {
        WizardFixture fixture;
        WizardModel &model = *fixture.model;
        model.configure(&fixture.service);
        model.setSelectedOS(VMOSType::linux);
        model.setLinuxUsesCloudImage(false);
        // A library store that refuses every write, with a change pending.
        const QString storePath = fixture.dir.filePath(QStringLiteral("Halvane.store"));
        std::unique_ptr<ModelContainer> container = ModelContainer::open(storePath);
        // From here every save to this store path fails, while an insert leaves a change pending
        // in its main context.
        test::failLibrarySaves(storePath, true);
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = QStringLiteral("pending");
        container->mainContext().insert(std::make_shared<VMRecord>(fields));
        model.setModelContext(&container->mainContext());
        const std::shared_ptr<VMRecord> record = test::runTask(model.createVM());
        QVERIFY(record);
        QVERIFY(!model.showError());
    }

    // This model is built with its own environment. The Windows availability probe is counted, and
    // a factory builds a VM service when a model context is set.
    void wiringAndWindowsAvailability()
    {
        WizardFixture fixture;
        int probes = 0;
        int factoryCalls = 0;
        WizardModel::Environment environment;
        environment.clock = &fixture.clock;
        environment.windowsAvailability = [&probes] {
            ++probes;
            return std::optional<WindowsGuestAvailability::Unavailable>(
                WindowsGuestAvailability::Unavailable::engineMissing());
        };
        environment.vmServiceFactory = [&](ModelContext *) -> std::shared_ptr<VMServiceProtocol> {
            ++factoryCalls;
            // The no-op deleter keeps the shared pointer from deleting the fixture-owned service.
            return std::shared_ptr<VMServiceProtocol>(&fixture.service, [](VMServiceProtocol *) {});
        };
        WizardModel model(fixture.settings, fixture.installers, fixture.cloudImages, fixture.memory, true,
                          environment);
        QCOMPARE(model.storagePath(), fixture.storage());
        // The setting is read once, when the wizard opens.
        fixture.settings.setStoragePath(fixture.dir.filePath(QStringLiteral("Elsewhere")));
        // The storage path stays as it was when the model was built, whatever the setting says
        // later.
        QCOMPARE(model.storagePath(), fixture.storage());

        QVERIFY(model.windowsUnavailableReason());
        QVERIFY(model.windowsUnavailableReason());
        // Two reads of the reason make only one probe, so the result is cached.
        QCOMPARE(probes, 1);

        // A service built for the store only when none was given; no name refresh then.
        fixture.addVM(QStringLiteral("macOS-2026-03-01"));
        model.setModelContext(nullptr);
        QCOMPARE(factoryCalls, 1);
        QCOMPARE(model.vmService(), static_cast<VMServiceProtocol *>(&fixture.service));
        // The name is not refreshed when the service is built, though the new record now clashes
        // with it. nameProblem reports the clash.
        QCOMPARE(model.vmName(), QStringLiteral("macOS-2026-03-01"));
        QVERIFY(model.nameProblem());
        model.setModelContext(nullptr);
        // A second setModelContext does not call the factory again once a service exists.
        QCOMPARE(factoryCalls, 1);

        QCOMPARE(WizardModel::windowsDownloadPageURL().path(), QStringLiteral("/software-download/windows11arm64"));
        QVERIFY(model.sharedFoldersExplanation().endsWith(QStringLiteral("under /Volumes/My Shared Files.")));
        model.setSelectedOS(VMOSType::windows);
        QVERIFY(model.sharedFoldersExplanation().startsWith(QStringLiteral("These folders appear inside Windows")));
    }

    // The model is destroyed while its disc reading still runs. The test passes if the late result
    // then touches nothing.
    void readingOutlivedByTheModelDoesNothing()
    {
        const QString arm = makeDisc(QStringLiteral("12"));
        QVERIFY(!arm.isEmpty());
        {
            WizardFixture fixture;
            fixture.model->setWindowsISOPath(arm);
            fixture.model->inspectWindowsISO(arm);
        }
        settleReadings();
    }
};

HALVANE_TEST_MAIN(TestCreateVMWizardViewModel)

#include "tst_createvmwizardviewmodel.moc"
