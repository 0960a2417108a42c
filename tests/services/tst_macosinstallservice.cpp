// The macOS installation over a fake restore-image catalogue and installer (this host runs
// no macOS), with the real download cache, the streaming downloader against lighttpd, the
// stale-image clean-up and the bundle's clean-up.

#include "core/host/HostCapabilities.h"
#include "core/async/Clock.h"
#include "core/files/FileIO.h"
#include "core/host/HostSystem.h"
#include "core/logging/Logger.h"
#include "models/HalvaneError.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZMacOSRestoreImage.h"
#include "services/provisioning/MacOSInstallService.h"
#include "support/JsonLookup.h"
#include "support/LighttpdServer.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

// The build the fake catalogue advertises in init(); the service names its cache file after it, so
// the checks below expect macOS-24C101.ipsw.
const QString Build = QStringLiteral("24C101");

// A catalogue naming one image; a downloaded file loads as an image when its content is
// "IPSW:<build>".
class FakeRestoreImages final : public MacRestoreImageSource
{
public:
    // The image the catalogue reports, and the template load() copies; init() sets its URL, build,
    // OS version and requirements before every test.
    VZMacOSRestoreImage latest;
    // Counts load() calls; a cache hit must leave it at 0, which shows that a cached file is taken
    // without being loaded.
    int loads = 0;

    Task<VZMacOSRestoreImage> fetchLatestSupported() override { co_return latest; }

    // Reads the whole file and throws invalidDiskImage unless it starts with "IPSW:"; otherwise it
    // returns a copy of latest whose build is the rest of the content. For example, the served
    // other-build.ipsw holds "IPSW:24A335", so it loads as build 24A335, which differs from Build.
    Task<VZMacOSRestoreImage> load(QString ipswPath) override
    {
        ++loads;
        const QByteArray content = files::read(ipswPath);
        if (!content.startsWith("IPSW:"))
            throw vzError::make(vzError::invalidDiskImage, QStringLiteral("Not a restore image."));
        VZMacOSRestoreImage image = latest;
        // Skips the five characters of "IPSW:".
        image.buildVersion = QString::fromLatin1(content.mid(5));
        co_return image;
    }
};

// Reports 0.5 and 1, then succeeds, fails or waits to be cancelled.
class FakeInstaller final : public MacGuestInstaller
{
public:
    // succeed reports 0.5 then 1, fail throws after 0.5, hang sleeps after 0.5 until cancelled.
    enum class Mode { succeed, fail, hang };
    Mode mode = Mode::succeed;
    // Must be set before hang mode is used; initTestCase points it at the test's ManualClock,
    // which the tests never advance, so the 24-hour sleep ends only when the task is cancelled.
    Clock *clock = nullptr;
    // Reset to 0 in init(); tests read it to see whether the service reached the installer at all.
    int installs = 0;
    QString ipswPath;
    // Taken at the start of install(), so it shows the bundle as the service left it before
    // installing, marker included.
    QStringList filesSeen; // the bundle's files while installing

    // Set by the test before each call, because install() receives only the IPSW path and not the
    // bundle's folder.
    QString bundlePath;

    // Records the call and the IPSW path, lists the bundle's files, then reports 0.5 before the
    // mode decides the outcome, so every mode shows at least one installing fraction.
    Task<void> install(VZVirtualMachineConfiguration configuration, QString ipsw, OnFraction onFraction) override
    {
        Q_UNUSED(configuration);
        ++installs;
        ipswPath = ipsw;
        filesSeen = QDir(bundlePath).entryList(QDir::Files | QDir::Hidden, QDir::Name);
        onFraction(0.5);
        if (mode == Mode::fail)
            throw vzError::make(vzError::internalError, QStringLiteral("The installer ran out of disk space."));
        if (mode == Mode::hang)
            co_await clock->sleep(24h);
        onFraction(1.0);
    }
};

// Turns a phase into a short label, with "-" for a phase without a fraction. For example,
// downloadingRestoreImage(nullopt) gives "downloading -" and installing(0.5) gives "installing
// 0.5"; QString::number(1.0) prints "1", which is why the lists expect "installing 1".
QString phaseText(const MacOSInstallPhase &phase)
{
    const QString fraction = phase.fraction() ? QString::number(*phase.fraction()) : QStringLiteral("-");
    switch (phase.kind()) {
    case MacOSInstallPhase::Kind::fetchingRestoreImage:
        return QStringLiteral("fetching");
    case MacOSInstallPhase::Kind::downloadingRestoreImage:
        return QStringLiteral("downloading ") + fraction;
    case MacOSInstallPhase::Kind::preparingBundle:
        return QStringLiteral("preparing");
    case MacOSInstallPhase::Kind::installing:
        return QStringLiteral("installing ") + fraction;
    }
    // Reached only for a kind outside the four enumerators.
    return {};
}

// Creates the parent folders first, since cache and bundle folders may not exist yet. The default
// content "x" is not a restore image, so a file made this way would fail load().
void touch(const QString &path, const QByteArray &content = "x")
{
    QDir().mkpath(QFileInfo(path).path());
    files::writeInPlace(path, content);
}

// The outcome of one install() call: either a result or the captured exception, plus every phase
// label in the order reported.
struct Run
{
    std::optional<MacOSInstallResult> result;
    std::exception_ptr error;
    QStringList phases;

    ErrorInfo info() const { return ErrorInfo::from(error); }
};

} // namespace

class TestMacOSInstallService : public QObject
{
    Q_OBJECT

private:
    // Holds the served files, each test's storage and legacy folders, and the server's working
    // files, for the whole test case.
    QTemporaryDir m_dir;
    std::unique_ptr<test::LighttpdServer> m_server;
    FakeRestoreImages m_images;
    FakeInstaller m_installer;
    // Drives the downloader's timing and the fake installer's sleep; nothing here advances it.
    ManualClock m_clock;
    QString m_storage;
    // The older cache folder the service also searches and cleans; freshStorage() names it but
    // does not create it.
    QString m_legacy;
    // Numbers the folders, so each test gets new ones although m_dir lives for the whole case.
    int m_round = 0;

    // Builds a new service on each call over the same two fakes, so their counters and recorded
    // values carry over between calls within one test.
    MacOSInstallService makeService()
    {
        StreamingFileDownloader::Configuration downloads;
        downloads.clock = &m_clock;
        return MacOSInstallService(m_images, m_installer, m_legacy, downloads);
    }

    // The cache folder the service derives from the storage path; tests plant files there to act
    // as earlier downloads.
    QString ipswFolder() const { return MacOSInstallService::downloadDirectory(m_storage); }

    // Asks for 1 CPU and 1024 MB by default, with an 8 GiB disk (8 << 30 = 8589934592 bytes) and a
    // 1440x900 display at 80. Any exception ends up in Run::error instead of failing the test, so
    // each test decides what failure it expects.
    Run install(const QString &bundlePath, qint64 cpus = 1, qint64 memoryMB = 1024)
    {
        MacOSInstallService service = makeService();
        // Must be set before the call, because the installer lists this folder when it runs.
        m_installer.bundlePath = bundlePath;
        Run run;
        auto task = service.installLatestMacOS(bundlePath, cpus, memoryMB, 8ull << 30, VMDisplayConfig{1440, 900, 80},
                                               [&run](const MacOSInstallPhase &phase) { run.phases.append(phaseText(phase)); });
        try {
            run.result = test::runTask(task);
        } catch (...) {
            run.error = std::current_exception();
        }
        return run;
    }

    QString freshStorage()
    {
        // For example, the third call makes storage-3 and names legacy-3.
        m_storage = m_dir.filePath(QStringLiteral("storage-%1").arg(++m_round));
        m_legacy = m_dir.filePath(QStringLiteral("legacy-%1").arg(m_round));
        QDir().mkpath(m_storage);
        return m_storage;
    }

    // The bundle lives inside the storage folder, next to the cache folder.
    QString bundlePath() const { return QDir(m_storage).filePath(QStringLiteral("Sequoia")); }

    // Phases without the download's intermediate fractions, which depend on chunking.
    static QStringList coarse(const QStringList &phases)
    {
        QStringList result;
        for (const QString &phase : phases) {
            // Keeps "downloading -" (the start, before any size is known) and "downloading 1" (the
            // end), and drops every fraction in between.
            if (phase.startsWith(QStringLiteral("downloading ")) && phase != QStringLiteral("downloading -")
                && phase != QStringLiteral("downloading 1"))
                continue;
            // Collapses consecutive repeats, so two "downloading 1" reports in a row count once.
            if (result.isEmpty() || result.last() != phase)
                result.append(phase);
        }
        return result;
    }

    // Held for the whole case, so every test, the host-source test included, runs as if the host
    // could run macOS guests.
    std::unique_ptr<HostCapabilities::Override> m_macHost;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Installing macOS needs a host that runs macOS guests, which no Linux host is.
        HostCapabilities::Sources mac;
        mac.macOSGuests = true;
        m_macHost = std::make_unique<HostCapabilities::Override>(mac);
        const QString root = m_dir.filePath(QStringLiteral("www"));
        // Three served files: the current build, a valid image of another build, and content that
        // is no restore image.
        touch(root + QStringLiteral("/current.ipsw"), "IPSW:" + Build.toLatin1());
        touch(root + QStringLiteral("/other-build.ipsw"), "IPSW:24A335");
        touch(root + QStringLiteral("/garbage.ipsw"), "<html>not an image</html>");
        m_server = std::make_unique<test::LighttpdServer>();
        // The served root is www; m_dir is passed as the second argument, so the server's own
        // files stay in the temporary folder.
        QVERIFY2(m_server->start(root, m_dir.path()), qPrintable(m_server->errorString()));
        m_installer.clock = &m_clock;
    }

    void cleanupTestCase() { m_server.reset(); }

    // Replacing m_images resets loads to 0; only the installer's mode and call count are reset, so
    // its ipswPath and filesSeen keep the previous test's values.
    void init()
    {
        freshStorage();
        m_images = FakeRestoreImages();
        m_images.latest.url = m_server->url(QStringLiteral("/current.ipsw"));
        m_images.latest.buildVersion = Build;
        m_images.latest.operatingSystemVersion = {15, 2, 0};
        // Hardware model at platform version 2 with OS 15, at least 2 CPUs and 4 GiB (4 << 30
        // bytes); the default request of 1 CPU and 1024 MB is below both.
        m_images.latest.mostFeaturefulSupportedConfiguration =
            VZMacOSConfigurationRequirements{VZMacHardwareModel(2, QVersionNumber(15)), 2, 4ull << 30};
        m_installer.mode = FakeInstaller::Mode::succeed;
        m_installer.installs = 0;
    }

    void downloadsInstallsAndCleansTheCache()
    {
        // Outdated images and an unfinished download of another build, and files that are
        // not ours, in both cache folders.
        touch(ipswFolder() + QStringLiteral("/macOS-A.ipsw"));
        // A partial download of another build counts as stale like a finished one; notes.txt and
        // the .dmg do not match the image pattern and must survive.
        touch(ipswFolder() + QStringLiteral("/macOS-B.ipsw.part"));
        touch(ipswFolder() + QStringLiteral("/notes.txt"));
        touch(ipswFolder() + QStringLiteral("/macOS-X.dmg"));
        touch(m_legacy + QStringLiteral("/macOS-OLD.ipsw"));
        touch(m_legacy + QStringLiteral("/readme.txt"));

        LogCapture logs;
        const Run run = install(bundlePath());
        QVERIFY2(!run.error, qPrintable(run.info().description));

        // The fake never reports 0, so "installing 0" comes from the service itself when the
        // installing phase starts.
        QCOMPARE(coarse(run.phases), (QStringList{"fetching", "downloading -", "downloading 1", "preparing",
                                                  "installing 0", "installing 0.5", "installing 1"}));

        // Only the new image and the two foreign files remain; the outdated image and the other
        // build's .part are gone.
        QCOMPARE(QDir(ipswFolder()).entryList(QDir::Files, QDir::Name),
                 (QStringList{"macOS-24C101.ipsw", "macOS-X.dmg", "notes.txt"}));
        QCOMPARE(QDir(m_legacy).entryList(QDir::Files, QDir::Name), QStringList{"readme.txt"});
        QVERIFY(logs.contains(QStringLiteral("Removed outdated restore image macOS-A.ipsw"), "MacOSInstallService"));
        QVERIFY(logs.contains(QStringLiteral("Removed outdated restore image macOS-OLD.ipsw"), "MacOSInstallService"));
        QCOMPARE(m_installer.ipswPath, QString(ipswFolder() + QStringLiteral("/macOS-24C101.ipsw")));

        // The installer ran over a marked, configured bundle; the marker is gone afterwards.
        QCOMPARE(m_installer.filesSeen, (QStringList{".halvane-installing", "config.json", "disk.img", "nvram.bin"}));
        QCOMPARE(QDir(bundlePath()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 (QStringList{"config.json", "disk.img", "nvram.bin"}));
        // The disk image is created at the full 8 GiB asked for by install().
        QCOMPARE(QFileInfo(bundlePath() + QStringLiteral("/disk.img")).size(), qint64(8) << 30);

        // 1 CPU and 1024 MB asked, the image needs 2 CPUs and 4 GiB.
        const HalvaneVMConfig config = VMBundle(bundlePath()).readConfig();
        QCOMPARE(config.os, VMOSType::macOS);
        // Raised from the 1 CPU asked to the image's minimum of 2, and memory from 1024 MB to 4
        // GiB (4294967296 bytes).
        QCOMPARE(config.cpuCount, qint64(2));
        QCOMPARE(config.memoryBytes, quint64(4294967296));
        QCOMPARE(config.diskSizeBytes, quint64(8589934592));
        QCOMPARE(config.display, (VMDisplayConfig{1440, 900, 80}));
        QVERIFY(config.macPlatform);
        QVERIFY(!config.linuxPlatform && !config.windowsPlatform && !config.linuxClipboard);
        QCOMPARE(run.result->config, config);
        QCOMPARE(run.result->osVersionLabel, QStringLiteral("macOS 15.2.0 (24C101)"));
        // The image source label is "ipsw:" followed by the build.
        QCOMPARE(run.result->imageSource, QStringLiteral("ipsw:24C101"));
        QVERIFY(logs.contains(QStringLiteral("Installed macOS 15.2.0 (24C101) into ") + bundlePath(), "MacOSInstallService"));
    }

    // 6 CPUs and 8192 MB exceed the image's 2 CPUs and 4 GiB, so both stay; 8192 × 1048576 bytes
    // is 8 GiB.
    void largerRequestsAreKept()
    {
        const Run run = install(bundlePath(), 6, 8192);
        QVERIFY2(!run.error, qPrintable(run.info().description));
        QCOMPARE(run.result->config.cpuCount, qint64(6));
        QCOMPARE(run.result->config.memoryBytes, quint64(8192) * 1048576);
    }

    void cachedImagesAreUsedWithoutDownload_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::newRow("storage folder cache") << false;
        QTest::newRow("older cache folder") << true;
    }

    void cachedImagesAreUsedWithoutDownload()
    {
        QFETCH(bool, legacy);
        // The legacy column picks which of the two cache folders holds the image.
        const QString cached = (legacy ? m_legacy : ipswFolder()) + QStringLiteral("/macOS-24C101.ipsw");
        touch(cached, "IPSW:24C101");
        // An outdated image in the older cache; it must still exist at the end, because a cache
        // hit runs no clean-up.
        touch(m_legacy + QStringLiteral("/macOS-OLD.ipsw"));
        // A download would fail: the cached file must be taken as it is.
        m_images.latest.url = m_server->url(QStringLiteral("/missing.ipsw"));

        const Run run = install(bundlePath());
        QVERIFY2(!run.error, qPrintable(run.info().description));
        // No downloading phase at all: the cached file skips the download.
        QCOMPARE(coarse(run.phases), (QStringList{"fetching", "preparing", "installing 0", "installing 0.5", "installing 1"}));
        QCOMPARE(m_installer.ipswPath, cached);
        // The cached file is not loaded, so its content is never checked on this path.
        QCOMPARE(m_images.loads, 0);
        // No clean-up on a cache hit.
        QVERIFY(QFileInfo::exists(m_legacy + QStringLiteral("/macOS-OLD.ipsw")));
    }

    void refusedDownloadLeavesNoBundle()
    {
        m_images.latest.url = m_server->url(QStringLiteral("/missing.ipsw"));
        const Run run = install(bundlePath());
        QVERIFY(run.error);
        // The server answers 404 for the missing file; the text wraps the download failure with
        // its status.
        QCOMPARE(run.info().description, QStringLiteral("Failed to create VM: The macOS restore image download failed (HTTP 404)."));
        QVERIFY(!QFileInfo::exists(bundlePath()));
        QCOMPARE(m_installer.installs, 0);
        // The failure comes before bundle preparation, which is why no bundle exists and the
        // installer was never called.
        QVERIFY(!run.phases.contains(QStringLiteral("preparing")));
    }

    void wrongDownloadsAreDeleted_data()
    {
        QTest::addColumn<QString>("served");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        // Each row gives the error domain and code the service must report: a valid image of the
        // wrong build, or content that load() rejects.
        QTest::newRow("another build") << "other-build.ipsw" << vzError::CocoaDomain << 259;
        QTest::newRow("not a restore image") << "garbage.ipsw" << vzError::Domain << int(vzError::invalidDiskImage);
    }

    void wrongDownloadsAreDeleted()
    {
        QFETCH(QString, served);
        QFETCH(QString, domain);
        QFETCH(int, code);
        // An outdated image planted to show that a rejected download does not trigger the
        // clean-up.
        touch(ipswFolder() + QStringLiteral("/macOS-A.ipsw"));
        m_images.latest.url = m_server->url(QLatin1Char('/') + served);

        const Run run = install(bundlePath());
        QVERIFY(run.error);
        QCOMPARE(run.info().domain, domain);
        QCOMPARE(run.info().code, code);
        // Neither the finished file nor its .part remains, so the next call cannot mistake it for
        // a cached image.
        QVERIFY(!QFileInfo::exists(ipswFolder() + QStringLiteral("/macOS-24C101.ipsw")));
        QVERIFY(!QFileInfo::exists(ipswFolder() + QStringLiteral("/macOS-24C101.ipsw.part")));
        QVERIFY(!QFileInfo::exists(bundlePath()));
        // Nothing is cleaned up after a failed check.
        QVERIFY(QFileInfo::exists(ipswFolder() + QStringLiteral("/macOS-A.ipsw")));

        // The next call downloads again.
        m_images.latest.url = m_server->url(QStringLiteral("/current.ipsw"));
        // A second install in the same storage: since the rejected file was removed, the download
        // starts again, which the "downloading -" phase shows.
        const Run again = install(bundlePath());
        QVERIFY2(!again.error, qPrintable(again.info().description));
        QVERIFY(again.phases.contains(QStringLiteral("downloading -")));
    }

    void unsupportedHostsCreateNothing_data()
    {
        QTest::addColumn<bool>("configuration");
        QTest::addColumn<int>("platformVersion");
        QTest::addColumn<QString>("message");
        // The first row removes the supported configuration; the second keeps it but asks for a
        // hardware model at platform version 3 instead of 2.
        QTest::newRow("no configuration") << false << 2 << "This computer cannot run the latest macOS restore image.";
        QTest::newRow("hardware model") << true << 3 << "The required virtual hardware model is not supported on this computer.";
    }

    void unsupportedHostsCreateNothing()
    {
        QFETCH(bool, configuration);
        QFETCH(int, platformVersion);
        QFETCH(QString, message);
        if (configuration)
            m_images.latest.mostFeaturefulSupportedConfiguration->hardwareModel =
                VZMacHardwareModel(platformVersion, QVersionNumber(15));
        else
            m_images.latest.mostFeaturefulSupportedConfiguration.reset();
        const Run run = install(bundlePath());
        QCOMPARE(run.info().description, QString(QStringLiteral("Failed to create VM: ") + message));
        // Only the fetching phase is reported: the host check comes before the download, so not
        // even the cache folder is created.
        QCOMPARE(run.phases, QStringList{"fetching"});
        QVERIFY(!QFileInfo::exists(ipswFolder()));
        QVERIFY(!QFileInfo::exists(bundlePath()));
    }

    void thisHostRunsNoMacOS()
    {
        // Uses the host's own catalogue and installer instead of the fakes; with the capability
        // override still active, the refusal comes from the image check and has the same text as
        // an image without a supported configuration.
        MacOSInstallService service(MacRestoreImageSource::host(), MacGuestInstaller::host(), m_legacy);
        std::exception_ptr error;
        try {
            // An empty phase callback; the disk is 1 GiB (1 << 30 bytes).
            test::runTask(service.installLatestMacOS(bundlePath(), 4, 4096, 1ull << 30, {1440, 900, 80}, {}));
        } catch (...) {
            error = std::current_exception();
        }
        QCOMPARE(ErrorInfo::from(error).description,
                 QStringLiteral("Failed to create VM: This computer cannot run the latest macOS restore image."));
        QVERIFY(!QFileInfo::exists(bundlePath()));
    }

    void failedInstallationsRemoveTheBundle_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("installer error") << false;
        QTest::newRow("cancelled") << true;
    }

    void failedInstallationsRemoveTheBundle()
    {
        QFETCH(bool, cancel);
        // A cached image, so the installer is reached without a download.
        touch(ipswFolder() + QStringLiteral("/macOS-24C101.ipsw"), "IPSW:24C101");
        m_installer.mode = cancel ? FakeInstaller::Mode::hang : FakeInstaller::Mode::fail;
        // Set here because this test calls the service directly instead of going through
        // install().
        m_installer.bundlePath = bundlePath();

        MacOSInstallService service = makeService();
        auto task = service.installLatestMacOS(bundlePath(), 2, 4096, 1ull << 30, {1440, 900, 80}, {});
        if (cancel) {
            // Waits until the installer has started, which means its file listing has run and, in
            // hang mode, it is sleeping on the clock that never advances.
            QVERIFY(QTest::qWaitFor([this] { return m_installer.installs == 1; }, 5000));
            // The marker exists while the installer runs; the failure clean-up must remove the
            // whole bundle, marker included.
            QVERIFY(QFileInfo::exists(bundlePath() + QStringLiteral("/.halvane-installing")));
            task.cancel();
        }
        QVERIFY(QTest::qWaitFor([&] { return task.isDone(); }, 10000));
        std::exception_ptr error;
        try {
            // Rethrows the task's exception, which the catch keeps for the checks below.
            task.result();
        } catch (...) {
            error = std::current_exception();
        }
        QVERIFY(error);
        if (cancel)
            QCOMPARE(ErrorInfo::from(error).domain, CancelledError::Domain);
        else
            QCOMPARE(ErrorInfo::from(error).description,
                     QStringLiteral("Failed to create VM: macOS installation failed: The installer ran out of disk space."));
        QVERIFY(!QFileInfo::exists(bundlePath()));
        // The image stays cached for the next try.
        QVERIFY(QFileInfo::exists(ipswFolder() + QStringLiteral("/macOS-24C101.ipsw")));
    }

    // A folder already at the bundle path with a user's file: the install is refused before the
    // installer, and the failure clean-up must not touch a folder the service did not create.
    void existingBundleIsLeftAlone()
    {
        touch(ipswFolder() + QStringLiteral("/macOS-24C101.ipsw"), "IPSW:24C101");
        touch(bundlePath() + QStringLiteral("/keep.txt"), "mine");
        const Run run = install(bundlePath());
        QVERIFY(run.error);
        QCOMPARE(m_installer.installs, 0);
        QCOMPARE(QDir(bundlePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.txt"});
        QCOMPARE(files::read(bundlePath() + QStringLiteral("/keep.txt")), QByteArray("mine"));
    }

    // Against a kept macOS-C.ipsw, stale files are other macOS-*.ipsw images and their .ipsw.part
    // downloads, returned as full paths sorted by name. The kept image's own .part, the .dmg,
    // notes.txt, the mac- prefix and the .partial suffix are all left out.
    void staleImages()
    {
        const QString folder = m_dir.filePath(QStringLiteral("stale"));
        for (const char *name : {"macOS-C.ipsw", "macOS-C.ipsw.part", "macOS-B.ipsw", "macOS-A.ipsw.part",
                                 "macOS-X.dmg", "notes.txt", "mac-A.ipsw", "macOS-C.ipsw.partial"})
            touch(folder + u'/' + QLatin1String(name));
        QCOMPARE(MacOSInstallService::staleIPSWFiles(folder, QStringLiteral("macOS-C.ipsw")),
                 (QStringList{QString(folder + "/macOS-A.ipsw.part"), QString(folder + "/macOS-B.ipsw")}));
        // A folder that does not exist yields an empty list instead of an error.
        QVERIFY(MacOSInstallService::staleIPSWFiles(m_dir.filePath(QStringLiteral("nowhere")), QStringLiteral("x")).isEmpty());
    }

    void cacheLookupPrefersTheStorageFolder()
    {
        const QString name = QStringLiteral("macOS-24C101.ipsw");
        // Takes the storage root, not the cache folder, and derives the cache folder from it;
        // nothing in either place gives no value.
        QVERIFY(!MacOSInstallService::cachedIPSW(name, m_storage, m_legacy));
        touch(m_legacy + u'/' + name);
        QCOMPARE(MacOSInstallService::cachedIPSW(name, m_storage, m_legacy), std::optional<QString>(m_legacy + u'/' + name));
        touch(ipswFolder() + u'/' + name);
        // With the image in both places, the storage folder's cache wins.
        QCOMPARE(MacOSInstallService::cachedIPSW(name, m_storage, m_legacy), std::optional<QString>(ipswFolder() + u'/' + name));
    }

    void phaseTexts()
    {
        QCOMPARE(MacOSInstallPhase::fetchingRestoreImage().localizedTitle(), QStringLiteral("Checking Latest macOS Version"));
        QCOMPARE(MacOSInstallPhase::downloadingRestoreImage(0.2).localizedTitle(), QStringLiteral("Downloading macOS Restore Image"));
        QCOMPARE(MacOSInstallPhase::preparingBundle().localizedDetail(),
                 QStringLiteral("Creating the virtual machine bundle and auxiliary storage."));
        QCOMPARE(MacOSInstallPhase::installing(0.3).localizedDetail(),
                 QStringLiteral("Installing macOS into the virtual machine. Do not quit Halvane during installation."));
        // Phases compare by kind and fraction, so no fraction differs from a fraction of 0.0.
        QVERIFY(MacOSInstallPhase::downloadingRestoreImage(std::nullopt) == MacOSInstallPhase::downloadingRestoreImage(std::nullopt));
        QVERIFY(MacOSInstallPhase::downloadingRestoreImage(std::nullopt) != MacOSInstallPhase::downloadingRestoreImage(0.0));
        QVERIFY(MacOSInstallPhase::installing(0.5) != MacOSInstallPhase::installing(0.6));
    }
};

HALVANE_TEST_MAIN(TestMacOSInstallService)
#include "tst_macosinstallservice.moc"
