#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/host/HostSystem.h"
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "models/HalvaneVMConfig.h"
#include "services/app/DiagnosticsService.h"
#include "services/storage/SettingsService.h"
#include "support/DiagnosticStatusPrinting.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

// A diagnostics service over its own settings, with the storage folder under a temporary
// folder and the free space answered by the test.
struct DiagnosticsFixture
{
    DiagnosticsFixture()
        : defaults(root.filePath(QStringLiteral("defaults.json"))), settings(defaults), service(settings)
    {
        setStoragePath(root.filePath(QStringLiteral("VMs")));
        service.setVolumeCapacityProbe([this](const QString &path) -> std::optional<qint64> {
            probed.append(path);
            if (capacityError)
                throw FileError(FileError::Kind::ReadFailed, path, QStringLiteral("no volume"));
            return capacity;
        });
        service.setLogFileLister([this] { return logFiles; });
    }

    void setStoragePath(const QString &path) { settings.setStoragePath(path); }
    QString storagePath() const { return settings.storagePath(); }

    QTemporaryDir root;
    UserDefaults defaults;
    SettingsService settings;
    DiagnosticsService service;
    std::optional<qint64> capacity = qint64(100) * 1000 * 1000 * 1000;
    bool capacityError = false;
    QStringList probed;
    QList<QUrl> logFiles;
};

void writeDiagnosticsFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), data.size());
}

// A VM bundle the storage discovery accepts: a folder with "config.json" and "disk.img".
void makeDiagnosticsBundle(const QString &path, const QByteArray &config)
{
    writeDiagnosticsFile(path + QStringLiteral("/config.json"), config);
    writeDiagnosticsFile(path + QStringLiteral("/disk.img"), QByteArray());
}

JsonValue readDiagnosticsJson(const QString &path)
{
    return parseJson(files::read(path));
}

QStringList diagnosticsFolderEntries(const QString &path)
{
    QStringList names = QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

HostSystem::Facts diagnosticsFacts(const QString &architecture, QVersionNumber version)
{
    HostSystem::Facts facts;
    facts.architecture = architecture;
    facts.platformVersion = std::move(version);
    facts.modelIdentifier = QStringLiteral("Test Model 1,1");
    facts.processorCount = 4;
    return facts;
}

} // namespace

class TestDiagnosticsService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hostChecks_data()
    {
        QTest::addColumn<QString>("architecture");
        QTest::addColumn<QVersionNumber>("version");
        QTest::addColumn<int>("virtualizationStatus");
        QTest::addColumn<QString>("virtualizationDescription");
        QTest::addColumn<QString>("virtualizationMessage");
        QTest::addColumn<int>("versionStatus");
        QTest::addColumn<QString>("versionMessage");
        const QString supported = QStringLiteral("Check if Mac supports virtualization");
        QTest::newRow("arm64, 14.2") << "arm64" << QVersionNumber(14, 2) << int(DiagnosticStatus::passed) << supported
                                     << "Apple Silicon detected with macOS 14.2. Virtualization is supported."
                                     << int(DiagnosticStatus::passed) << "macOS 14.2.0";
        QTest::newRow("arm64, 13.6.1") << "arm64" << QVersionNumber(13, 6, 1) << int(DiagnosticStatus::warning)
                                       << "Check if macOS version is compatible"
                                       << "macOS 13.6 detected. macOS 14.0+ recommended for best compatibility."
                                       << int(DiagnosticStatus::warning) << "macOS 13.6.1. macOS 14.0+ recommended.";
        QTest::newRow("arm64, 12") << "arm64" << QVersionNumber(12) << int(DiagnosticStatus::warning)
                                   << "Check if macOS version is compatible"
                                   << "macOS 12.0 detected. macOS 14.0+ recommended for best compatibility."
                                   << int(DiagnosticStatus::failed)
                                   << "macOS 12.0.0 is not supported. Please upgrade to macOS 13+.";
        QTest::newRow("x86_64, 15.2") << "x86_64" << QVersionNumber(15, 2) << int(DiagnosticStatus::failed) << supported
                                      << "This Mac does not have Apple Silicon (M1/M2/M3). Virtualization is not supported."
                                      << int(DiagnosticStatus::passed) << "macOS 15.2.0";
    }

    void hostChecks()
    {
        QFETCH(QString, architecture);
        QFETCH(QVersionNumber, version);
        QFETCH(int, virtualizationStatus);
        QFETCH(QString, virtualizationDescription);
        QFETCH(QString, virtualizationMessage);
        QFETCH(int, versionStatus);
        QFETCH(QString, versionMessage);
        HostSystem::Override host(diagnosticsFacts(architecture, version));
        DiagnosticsFixture f;

        const DiagnosticCheck virtualization = f.service.checkVirtualizationSupport();
        QCOMPARE(virtualization.name, QStringLiteral("Virtualization Support"));
        QCOMPARE(int(virtualization.status), virtualizationStatus);
        QCOMPARE(virtualization.description, virtualizationDescription);
        QCOMPARE(virtualization.message, std::optional<QString>(virtualizationMessage));

        const DiagnosticCheck os = f.service.checkOSVersion();
        QCOMPARE(os.name, QStringLiteral("macOS Version"));
        QCOMPARE(os.description, QStringLiteral("Check macOS version compatibility"));
        QCOMPARE(int(os.status), versionStatus);
        QCOMPARE(os.message, std::optional<QString>(versionMessage));

        const DiagnosticCheck engine = f.service.checkBackendAvailability();
        QCOMPARE(engine.status, DiagnosticStatus::passed);
        QCOMPARE(engine.message, std::optional<QString>(QStringLiteral("Built-in engine is available (%1)")
                                                             .arg(DiagnosticsService::engineVersionDescription())));
    }

    void versionTexts()
    {
        JsonObject info{{"CFBundleShortVersionString", "1.2.0"}, {"CFBundleVersion", "42"}};
        QCOMPARE(DiagnosticsService::appVersion(info), QStringLiteral("1.2.0 (42)"));
        QCOMPARE(DiagnosticsService::engineVersionDescription(info),
                 QStringLiteral("Halvane Native Engine 1.2.0 (Virtualization.framework)"));
        info.erase(QStringLiteral("CFBundleVersion"));
        QCOMPARE(DiagnosticsService::appVersion(info), QStringLiteral("1.2.0 (Unknown)"));
        info[QStringLiteral("CFBundleShortVersionString")] = JsonValue(qint64(3));
        QCOMPARE(DiagnosticsService::engineVersionDescription(info),
                 QStringLiteral("Halvane Native Engine Unknown (Virtualization.framework)"));
    }

    void diskSpace_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("exactly 50 GiB") << qint64(53'687'091'200) << int(DiagnosticStatus::passed)
                                        << "Sufficient disk space: 53.69 GB available";
        QTest::newRow("one byte less") << qint64(53'687'091'199) << int(DiagnosticStatus::warning)
                                       << "Low disk space: 53.69 GB available. At least 50 GB recommended for VM operations.";
        QTest::newRow("50 GB decimal is not enough") << qint64(50'000'000'000) << int(DiagnosticStatus::warning)
                                                     << "Low disk space: 50 GB available. At least 50 GB recommended for VM operations.";
        QTest::newRow("unknown") << qint64(-1) << int(DiagnosticStatus::warning)
                                 << "Could not determine disk space. Please verify manually.";
    }

    void diskSpace()
    {
        QFETCH(qint64, bytes);
        QFETCH(int, status);
        QFETCH(QString, message);
        DiagnosticsFixture f;
        QVERIFY(QDir().mkpath(f.storagePath()));
        f.capacity = bytes < 0 ? std::nullopt : std::optional<qint64>(bytes);
        LogCapture log;
        const DiagnosticCheck check = f.service.checkDiskSpace();
        QCOMPARE(check.name, QStringLiteral("Disk Space"));
        QCOMPARE(int(check.status), status);
        QCOMPARE(check.message, std::optional<QString>(message));
        QCOMPARE(f.probed, QStringList{f.storagePath()});
        // Only a failed query is logged.
        QVERIFY(log.messages(DiagnosticsService::LogCategory).isEmpty());
    }

    void diskSpaceTarget()
    {
        DiagnosticsFixture f;
        // Not made yet: measured on the parent's volume.
        const QString missing = f.root.filePath(QStringLiteral("Later/VMs"));
        QVERIFY(QDir().mkpath(f.root.filePath(QStringLiteral("Later"))));
        f.setStoragePath(missing);
        QCOMPARE(f.service.checkDiskSpace().status, DiagnosticStatus::passed);
        QCOMPARE(f.probed, QStringList{f.root.filePath(QStringLiteral("Later"))});

        // Neither present: the real volume query fails, is logged and becomes a warning.
        f.service.setVolumeCapacityProbe({});
        f.setStoragePath(f.root.filePath(QStringLiteral("Gone/VMs")));
        LogCapture log;
        const DiagnosticCheck check = f.service.checkDiskSpace();
        QCOMPARE(check.status, DiagnosticStatus::warning);
        QCOMPARE(check.message, std::optional<QString>(QStringLiteral("Could not determine disk space. Please verify manually.")));
        const QStringList lines = log.messages(DiagnosticsService::LogCategory);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(QStringLiteral("Failed to check disk space: ")), qPrintable(lines[0]));
        for (const LogEntry &entry : log.entries()) {
            if (entry.category == DiagnosticsService::LogCategory)
                QCOMPARE(entry.level, LogLevel::Error);
        }

        // The real query on a folder that exists gives a figure.
        f.setStoragePath(f.root.path());
        QVERIFY(f.service.checkDiskSpace().message->contains(QStringLiteral(" available")));
    }

    void storageFolderChecks()
    {
        DiagnosticsFixture f;
        // Missing: Permissions makes it, so the contents check finds it empty.
        const DiagnosticCheck permissions = f.service.checkPermissions();
        QCOMPARE(permissions.name, QStringLiteral("Permissions"));
        QCOMPARE(permissions.status, DiagnosticStatus::passed);
        QCOMPARE(permissions.message, std::optional<QString>(QStringLiteral("File system permissions are correct")));
        QVERIFY(QFileInfo(f.storagePath()).isDir());
        QVERIFY(!QFileInfo::exists(f.storagePath() + QStringLiteral("/.write_test")));
        const DiagnosticCheck empty = f.service.checkVMStorageContents();
        QCOMPARE(empty.status, DiagnosticStatus::warning);
        QCOMPARE(empty.message, std::optional<QString>(QStringLiteral(
                                    "VM storage directory is accessible, but no VM folders were found.")));

        // Hidden items and plain files are no VM folders; a link to a folder is not one either.
        QVERIFY(QDir().mkpath(f.storagePath() + QStringLiteral("/.hidden")));
        writeDiagnosticsFile(f.storagePath() + QStringLiteral("/notes.txt"), "x");
        QVERIFY(QFile::link(f.root.path(), f.storagePath() + QStringLiteral("/linked")));
        QCOMPARE(f.service.checkVMStorageContents().status, DiagnosticStatus::warning);

        QVERIFY(QDir().mkpath(f.storagePath() + QStringLiteral("/Alpha")));
        QVERIFY(QDir().mkpath(f.storagePath() + QStringLiteral("/Beta")));
        const DiagnosticCheck found = f.service.checkVMStorageContents();
        QCOMPARE(found.name, QStringLiteral("VM Storage Contents"));
        QCOMPARE(found.description, QStringLiteral("Check configured VM storage directory contents"));
        QCOMPARE(found.status, DiagnosticStatus::passed);
        QCOMPARE(found.message, std::optional<QString>(QStringLiteral(
                                    "Found 2 VM folder(s) in the configured storage directory.")));
    }

    void writeTestNeverFollowsALink()
    {
        DiagnosticsFixture f;
        QVERIFY(QDir().mkpath(f.storagePath()));
        const QString outside = f.root.filePath(QStringLiteral("outside.txt"));
        writeDiagnosticsFile(outside, "keep me");
        QVERIFY(QFile::link(outside, f.storagePath() + QStringLiteral("/.write_test")));
        QCOMPARE(f.service.checkPermissions().status, DiagnosticStatus::passed);
        QCOMPARE(files::read(outside), QByteArray("keep me"));
        QVERIFY(!QFileInfo(f.storagePath() + QStringLiteral("/.write_test")).isSymLink());
        QVERIFY(!QFileInfo::exists(f.storagePath() + QStringLiteral("/.write_test")));
    }

    void storagePathProblems()
    {
        DiagnosticsFixture f;
        // A file where the folder should be: no write, no listing.
        const QString file = f.root.filePath(QStringLiteral("VMs"));
        writeDiagnosticsFile(file, "not a folder");
        const DiagnosticCheck permissions = f.service.checkPermissions();
        QCOMPARE(permissions.status, DiagnosticStatus::failed);
        QVERIFY2(permissions.message->startsWith(QStringLiteral("Cannot write to VM storage directory: ")),
                 qPrintable(*permissions.message));
        const DiagnosticCheck contents = f.service.checkVMStorageContents();
        QCOMPARE(contents.status, DiagnosticStatus::failed);
        QVERIFY2(contents.message->startsWith(QStringLiteral("Could not inspect VM storage directory: ")),
                 qPrintable(*contents.message));

        // A folder that cannot be made (its parent is a file): still missing afterwards.
        f.setStoragePath(file + QStringLiteral("/VMs"));
        const DiagnosticCheck create = f.service.checkPermissions();
        QCOMPARE(create.status, DiagnosticStatus::failed);
        QVERIFY2(create.message->startsWith(QStringLiteral("Cannot create VM storage directory: ")),
                 qPrintable(*create.message));
        QCOMPARE(f.service.checkVMStorageContents().message,
                 std::optional<QString>(QStringLiteral("Configured VM storage directory does not exist yet.")));
    }

    void runProducesSixChecksInOrder()
    {
        HostSystem::Override host(diagnosticsFacts(QStringLiteral("x86_64"), QVersionNumber(15, 2)));
        DiagnosticsFixture f;
        QSignalSpy running(&f.service, &DiagnosticsService::isRunningChanged);
        QSignalSpy reported(&f.service, &DiagnosticsService::currentReportChanged);
        LogCapture log;
        auto task = f.service.runDiagnostics();
        QVERIFY(f.service.isRunning());
        const DiagnosticReport report = test::runTask(task);

        QStringList names;
        for (const DiagnosticCheck &check : report.checks)
            names.append(check.name);
        QCOMPARE(names, (QStringList{"Virtualization Support", "Engine Availability", "Disk Space",
                                     "Permissions", "VM Storage Contents", "macOS Version"}));
        QCOMPARE(report.overallStatus(), DiagnosticStatus::failed);
        QCOMPARE(report.hardwareModel, QStringLiteral("Test Model 1,1"));
        QCOMPARE(report.macOSVersion, QSysInfo::prettyProductName());
        QCOMPARE(report.backendVersion, std::optional<QString>(DiagnosticsService::engineVersionDescription()));
        QVERIFY(!report.logsArchivePath);
        QVERIFY(f.service.currentReport());
        QCOMPARE(f.service.currentReport()->id, report.id);
        QCOMPARE(reported.size(), 1);
        QVERIFY(log.contains(QStringLiteral("Diagnostics completed with status: Failed"),
                             DiagnosticsService::LogCategory));
        QTRY_VERIFY(!f.service.isRunning());
        QCOMPARE(running.size(), 2);
    }

    void suggestedNameUsesLocalTime()
    {
        const QByteArray previous = qgetenv("TZ");
        qputenv("TZ", "Europe/Berlin");
        ::tzset();
        DiagnosticReport report;
        // 09:07:02 in Berlin on 5 March 2027 (winter time, one hour ahead of UTC).
        report.timestamp = QDateTime(QDate(2027, 3, 5), QTime(8, 7, 2), Qt::UTC);
        const QString name = DiagnosticsService::suggestedExportBundleName(report);
        qputenv("TZ", previous);
        ::tzset();
        QCOMPARE(name, QStringLiteral("halvane-diagnostics-20270305-090702.diagnosticsbundle"));
    }

    void exportWritesTheBundle()
    {
        DiagnosticsFixture f;
        const QString storage = f.storagePath();
        QVERIFY(QDir().mkpath(storage));
        HalvaneVMConfig config;
        config.os = VMOSType::linux;
        config.cpuCount = 4;
        config.memoryBytes = 8ull << 30;
        config.diskSizeBytes = 64ull << 30;
        makeDiagnosticsBundle(storage + QStringLiteral("/Alpha"), writeJson(config.toJson()));
        makeDiagnosticsBundle(storage + QStringLiteral("/Broken"), "{ not json");
        makeDiagnosticsBundle(storage + QStringLiteral("/Quiet"), writeJson(config.toJson()));
        QByteArray console(1'000'000, Qt::Uninitialized);
        for (int i = 0; i < console.size(); ++i)
            console[i] = char('a' + i % 26);
        writeDiagnosticsFile(storage + QStringLiteral("/Alpha/console.log"), console);
        writeDiagnosticsFile(storage + QStringLiteral("/Quiet/console.log"), QByteArray());
        writeDiagnosticsFile(storage + QStringLiteral("/.hidden"), "x");
        writeDiagnosticsFile(storage + QStringLiteral("/readme.txt"), "12345");
        const QString logA = f.root.filePath(QStringLiteral("Logs/halvane-2027-03-05.log"));
        writeDiagnosticsFile(logA, "line\n");
        f.logFiles = {QUrl::fromLocalFile(logA)};
        f.defaults.setValue(SettingsService::MCPServerPortKey, UserDefaultsValue(qint64(60000)));

        DiagnosticReport report;
        report.timestamp = QDateTime(QDate(2027, 3, 5), QTime(9, 7, 2), Qt::UTC);
        report.appVersion = QStringLiteral("1.2.0 (42)");
        report.backendVersion = QStringLiteral("Halvane Native Engine 1.2.0 (Virtualization.framework)");
        report.macOSVersion = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
        report.hardwareModel = QStringLiteral("Test Model 1,1");
        const QString destination = f.root.filePath(QStringLiteral("out/bundle.diagnosticsbundle"));
        const QString bundle = test::runTask(f.service.exportReport(report, destination));
        QCOMPARE(bundle, destination);
        QVERIFY(!report.logsArchivePath);

        QCOMPARE(diagnosticsFolderEntries(bundle),
                 (QStringList{"engine", "logs", "report.json", "settings.json", "storage.json", "system.json"}));
        const DiagnosticReport written = DiagnosticReport::fromJson(readDiagnosticsJson(bundle + "/report.json"));
        QCOMPARE(written.logsArchivePath, std::optional<QString>(bundle));
        QCOMPARE(written.appVersion, report.appVersion);

        const JsonValue settingsJson = readDiagnosticsJson(bundle + "/settings.json");
        QCOMPARE(settingsJson.object()->size(), size_t(2));
        QCOMPARE(settingsJson.object()->at("storagePath").toString(), std::optional<QString>(storage));
        QCOMPARE(settingsJson.object()->at("backendMode").toString(), std::optional<QString>("native"));
        QVERIFY(files::read(bundle + "/settings.json").indexOf("storagePath")
                < files::read(bundle + "/settings.json").indexOf("backendMode"));

        const auto system = DiagnosticsSystemSnapshot::fromJson(readDiagnosticsJson(bundle + "/system.json"));
        QCOMPARE(system.bundleIdentifier, QStringLiteral("com.halvane.app"));
        QCOMPARE(system.backendVersion, report.backendVersion);
        QCOMPARE(system.hardwareModel, report.hardwareModel);

        const auto storageSnapshot = DiagnosticsStorageSnapshot::fromJson(readDiagnosticsJson(bundle + "/storage.json"));
        QVERIFY(storageSnapshot.exists);
        QStringList listed;
        for (const auto &entry : storageSnapshot.entries) {
            listed.append(entry.name);
            QCOMPARE(entry.path, storage + "/" + entry.name);
            if (entry.name == QLatin1String("readme.txt")) {
                QVERIFY(!entry.isDirectory);
                QCOMPARE(entry.fileSize, qint64(5));
            } else {
                QVERIFY(entry.isDirectory);
                QCOMPARE(entry.fileSize, qint64(0));
            }
        }
        listed.sort();
        QCOMPARE(listed, (QStringList{"Alpha", "Broken", "Quiet", "readme.txt"}));

        QCOMPARE(diagnosticsFolderEntries(bundle + "/engine"), (QStringList{"Alpha", "metadata.json", "vm-list.json"}));
        const JsonValue vmList = readDiagnosticsJson(bundle + "/engine/vm-list.json");
        QCOMPARE(vmList.array()->size(), size_t(3));
        const auto alpha = DiagnosticsVMBundleEntry::fromJson(vmList.array()->at(0));
        QCOMPARE(alpha.name, QStringLiteral("Alpha"));
        QCOMPARE(alpha.os, std::optional<QString>("linux"));
        QCOMPARE(alpha.cpuCount, std::optional<qint64>(4));
        QCOMPARE(alpha.memoryBytes, std::optional<qint64>(8589934592));
        QCOMPARE(alpha.diskSizeBytes, std::optional<qint64>(68719476736));
        const JsonObject &broken = *vmList.array()->at(1).object();
        QCOMPARE(broken.size(), size_t(2));
        QCOMPARE(broken.at("name").toString(), std::optional<QString>("Broken"));
        QCOMPARE(broken.at("path").toString(), std::optional<QString>(storage + "/Broken"));
        const QByteArray tail = files::read(bundle + "/engine/Alpha/console.log");
        QCOMPARE(tail.size(), 524288);
        QCOMPARE(tail, console.right(524288));
        const auto metadata = DiagnosticsEngineMetadata::fromJson(readDiagnosticsJson(bundle + "/engine/metadata.json"));
        QCOMPARE(metadata.engineVersion, DiagnosticsService::engineVersionDescription());

        QCOMPARE(diagnosticsFolderEntries(bundle + "/logs"), QStringList{"halvane-2027-03-05.log"});
        QCOMPARE(files::read(bundle + "/logs/halvane-2027-03-05.log"), QByteArray("line\n"));

        // A second export replaces everything, also what it does not write again.
        writeDiagnosticsFile(bundle + "/stray.txt", "old");
        f.logFiles.clear();
        QVERIFY(QDir(storage + "/Alpha").removeRecursively());
        QVERIFY(QDir(storage + "/Broken").removeRecursively());
        QVERIFY(QDir(storage + "/Quiet").removeRecursively());
        QCOMPARE(test::runTask(f.service.exportReport(report, destination)), destination);
        QVERIFY(!QFileInfo::exists(bundle + "/stray.txt"));
        QCOMPARE(diagnosticsFolderEntries(bundle + "/engine"), (QStringList{"metadata.json", "vm-list.json"}));
        QCOMPARE(readDiagnosticsJson(bundle + "/engine/vm-list.json"), JsonValue(JsonArray{}));
        QCOMPARE(diagnosticsFolderEntries(bundle + "/logs"), QStringList{"README.txt"});
        const QByteArray readme = files::read(bundle + "/logs/README.txt");
        QCOMPARE(readme, QByteArray("No Halvane log files were found at export time.\n"));
        QCOMPARE(readme.size(), 48);
    }

    void exportStorageEdges()
    {
        DiagnosticsFixture f;
        DiagnosticReport report;
        report.timestamp = QDateTime(QDate(2027, 3, 5), QTime(9, 7, 2), Qt::UTC);
        const QString destination = f.root.filePath(QStringLiteral("missing.diagnosticsbundle"));
        test::runTask(f.service.exportReport(report, destination));
        auto storage = DiagnosticsStorageSnapshot::fromJson(readDiagnosticsJson(destination + "/storage.json"));
        QVERIFY(!storage.exists);
        QVERIFY(storage.entries.isEmpty());

        writeDiagnosticsFile(f.storagePath(), "a file");
        test::runTask(f.service.exportReport(report, destination));
        storage = DiagnosticsStorageSnapshot::fromJson(readDiagnosticsJson(destination + "/storage.json"));
        QVERIFY(storage.exists);
        QVERIFY(storage.entries.isEmpty());
    }

    void exportNeverFollowsALinkAtTheDestination()
    {
        DiagnosticsFixture f;
        const QString victim = f.root.filePath(QStringLiteral("victim"));
        writeDiagnosticsFile(victim + QStringLiteral("/keep.txt"), "keep");
        const QString destination = f.root.filePath(QStringLiteral("link.diagnosticsbundle"));
        QVERIFY(QFile::link(victim, destination));
        DiagnosticReport report;
        report.timestamp = QDateTime::currentDateTimeUtc();
        test::runTask(f.service.exportReport(report, destination));
        QCOMPARE(files::read(victim + QStringLiteral("/keep.txt")), QByteArray("keep"));
        QVERIFY(!QFileInfo(destination).isSymLink());
        QVERIFY(QFileInfo::exists(destination + QStringLiteral("/report.json")));
    }

    void exportWithoutDestinationUsesAPrivateFolder()
    {
        DiagnosticsFixture f;
        DiagnosticReport report;
        report.timestamp = QDateTime(QDate(2027, 3, 5), QTime(9, 7, 2), Qt::UTC);
        const QString bundle = test::runTask(f.service.exportReport(report, std::nullopt));
        QCOMPARE(QFileInfo(bundle).fileName(), DiagnosticsService::suggestedExportBundleName(report));
        const QString parent = QFileInfo(bundle).path();
        QCOMPARE(QFileInfo(parent).path(), QDir::cleanPath(Directories::temporary()));
        struct stat status {};
        QCOMPARE(::lstat(QFile::encodeName(parent).constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, mode_t(0700));
        QVERIFY(QFileInfo::exists(bundle + QStringLiteral("/logs/README.txt")));
    }
};

HALVANE_TEST_MAIN(TestDiagnosticsService)
#include "tst_diagnosticsservice.moc"
