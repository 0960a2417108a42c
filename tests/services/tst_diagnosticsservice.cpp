/*
 * Exercises DiagnosticsService checks and its report export. Host capability checks read a fake
 * host root installed by HostCapabilities::Override. The disk space check goes through a capacity
 * probe the fixture can answer, fail or remove, and the storage checks run against a folder under
 * a temporary directory. A full run is checked for check order, running flag and signals. Exports
 * are checked for the bundle's files, their contents and how a repeated export or a link at the
 * destination is handled. LogCapture records what the service logs and at which level.
 */
#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/host/HostCapabilities.h"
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
#include "support/FakeHostRoot.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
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
    // Members are built in declaration order: the defaults file, then settings over it, then the
    // service over the settings.
    DiagnosticsFixture()
        : defaults(root.filePath(QStringLiteral("defaults.json"))), settings(defaults), service(settings)
    {
        // The VMs folder is only named here, not created; tests make it when they need it.
        setStoragePath(root.filePath(QStringLiteral("VMs")));
        // The probe records every path it is asked about. It throws a FileError when capacityError
        // is set and otherwise returns capacity, where nullopt means the size is unknown.
        service.setVolumeCapacityProbe([this](const QString &path) -> std::optional<qint64> {
            probed.append(path);
            if (capacityError)
                throw FileError(FileError::Kind::ReadFailed, path, QStringLiteral("no volume"));
            return capacity;
        });
        // Export copies whatever paths this list holds, so tests decide which log files exist.
        service.setLogFileLister([this] { return logFiles; });
    }

    void setStoragePath(const QString &path) { settings.setStoragePath(path); }
    QString storagePath() const { return settings.storagePath(); }

    QTemporaryDir root;
    UserDefaults defaults;
    SettingsService settings;
    DiagnosticsService service;
    // 100 GB in decimal units, above the 53687091200-byte threshold, so the disk space check
    // passes by default.
    std::optional<qint64> capacity = qint64(100) * 1000 * 1000 * 1000;
    bool capacityError = false;
    QStringList probed;
    QList<QUrl> logFiles;
};

// QVERIFY and QCOMPARE here return from this helper only; the calling test carries on and is still
// marked failed.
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
    // Discovery needs both files present; the disk image may be empty.
    writeDiagnosticsFile(path + QStringLiteral("/config.json"), config);
    writeDiagnosticsFile(path + QStringLiteral("/disk.img"), QByteArray());
}

JsonValue readDiagnosticsJson(const QString &path)
{
    return parseJson(files::read(path));
}

QStringList diagnosticsFolderEntries(const QString &path)
{
    // Hidden and system entries are included while . and .. are not; the sort gives a stable order
    // for comparisons.
    QStringList names = QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

} // namespace

class TestDiagnosticsService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The capability table: a host laid out in a folder gives these rows. Expected texts are
    // the checks' own words; the packages are Debian's.
    void hostChecks_data()
    {
        // missing lists paths removed after a full install. statuses and messages hold one entry
        // per row, in the order the test builds its rows.
        QTest::addColumn<QByteArray>("architecture");
        QTest::addColumn<int>("kvm"); // test::FakeHostRoot::Kvm
        QTest::addColumn<QStringList>("missing");
        QTest::addColumn<QStringList>("statuses"); // one per host row, in order
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<int>("overall");
        using FakeKvm = test::FakeHostRoot::Kvm;
        const QString qemu = QStringLiteral("Built-in engine is available (%1): QEMU 7.2.9, qemu-img 7.2.9 and the ARM64 "
                                            "UEFI firmware are installed.")
                                 .arg(DiagnosticsService::engineVersionDescription());
        const QString emulation = QStringLiteral("This x86_64 computer runs ARM64 guests in emulation (QEMU TCG): they "
                                                 "work, but much slower than with KVM on an ARM64 computer.");
        const QStringList installed{
            QStringLiteral("swtpm 0.7.1 is installed."), QStringLiteral("xorriso is installed."),
            QStringLiteral("ssh, scp and ssh-keygen are installed."),
            QStringLiteral("No Secret Service answers on the session bus, so guest setup passwords and the automation "
                           "token cannot be stored. Install gnome-keyring (or another Secret Service) and log in to a "
                           "desktop session."),
            QStringLiteral("qemu-bridge-helper is not installed, so bridged and host-only networks are unavailable; "
                           "shared (NAT) networking works. Install the Debian package qemu-system-common.")};
        // The last two rows warn in every case, since the fake host answers no Secret Service and
        // has no bridge helper.
        const QStringList installedStatuses{"passed", "passed", "passed", "warning", "warning"};
        QTest::newRow("aarch64 with kvm, all installed")
            << QByteArray("aarch64") << int(FakeKvm::usable) << QStringList()
            << (QStringList{"passed", "passed"} + installedStatuses)
            << (QStringList{QStringLiteral("KVM is available: guests run with hardware acceleration."), qemu} + installed)
            << int(DiagnosticStatus::warning);
        // On x86_64 the emulation row is a warning, so the overall status stays warning and does
        // not become failed.
        QTest::newRow("x86_64: emulation is a warning, not a failure")
            << QByteArray("x86_64") << int(FakeKvm::absent) << QStringList()
            << (QStringList{"warning", "passed"} + installedStatuses) << (QStringList{emulation, qemu} + installed)
            << int(DiagnosticStatus::warning);
        QTest::newRow("aarch64, kvm not openable")
            << QByteArray("aarch64") << int(FakeKvm::notUsable) << QStringList()
            << (QStringList{"warning", "passed"} + installedStatuses)
            << (QStringList{QStringLiteral("/dev/kvm exists, but Halvane cannot open it, so guests run in emulation, "
                                           "which is much slower. Add your user to the kvm group (sudo adduser $USER "
                                           "kvm) and log in again."),
                            qemu}
                + installed)
            << int(DiagnosticStatus::warning);
        // Removing the engine parts turns the engine row to failed and the overall status to
        // failed. One message lists every missing part of a group, with ROOT standing for the fake
        // root; ssh itself stays installed, so only scp and ssh-keygen are named.
        QTest::newRow("aarch64 without kvm, no QEMU, no tools")
            << QByteArray("aarch64") << int(FakeKvm::absent)
            << QStringList{"/usr/bin/qemu-system-aarch64", "/usr/bin/qemu-img", "/usr/share/AAVMF/AAVMF_CODE.fd",
                           "/usr/bin/swtpm", "/usr/bin/xorriso", "/usr/bin/scp", "/usr/bin/ssh-keygen"}
            << QStringList{"warning", "failed", "warning", "warning", "warning", "warning", "warning"}
            << QStringList{
                   QStringLiteral("KVM is not available (there is no /dev/kvm), so guests run in emulation, which is "
                                  "much slower. Turn on virtualization in the firmware settings, or load the kvm module."),
                   QStringLiteral("Virtual machines cannot run. Not installed: qemu-system-aarch64 (ROOT/usr/bin/"
                                  "qemu-system-aarch64), AAVMF_CODE.fd (ROOT/usr/share/AAVMF/AAVMF_CODE.fd), qemu-img "
                                  "(ROOT/usr/bin/qemu-img). Install with: sudo apt install qemu-system-arm "
                                  "qemu-efi-aarch64 qemu-utils"),
                   QStringLiteral("swtpm is not installed, so Windows 11 guests cannot be created. Install the Debian "
                                  "package swtpm."),
                   QStringLiteral("xorriso is not installed, so setup discs for Linux cloud images and Windows guests "
                                  "cannot be made. Install the Debian package xorriso."),
                   QStringLiteral("Commands and file copies in guests need them. Not installed: scp (ROOT/usr/bin/scp), "
                                  "ssh-keygen (ROOT/usr/bin/ssh-keygen). Install with: sudo apt install openssh-client"),
                   installed.at(3), installed.at(4)}
            << int(DiagnosticStatus::failed);
    }

    void hostChecks()
    {
        QFETCH(QByteArray, architecture);
        QFETCH(int, kvm);
        QFETCH(QStringList, missing);
        QFETCH(QStringList, statuses);
        QFETCH(QStringList, messages);
        QFETCH(int, overall);
        test::FakeHostRoot root;
        // Debian 12 layout with the chosen architecture and KVM state, fully installed before the
        // listed paths are taken away.
        root.debian12().architecture(architecture).kvm(test::FakeHostRoot::Kvm(kvm)).fullInstall();
        for (const QString &path : std::as_const(missing))
            root.remove(path);
        HostCapabilities::Override host(root.sources());
        DiagnosticsFixture f;

        // The two host checks first, then the component checks, the same order a full run reports.
        QList<DiagnosticCheck> rows{f.service.checkVirtualizationSupport(), f.service.checkBackendAvailability()};
        rows.append(f.service.checkHostComponents());
        QStringList names;
        QStringList shownStatuses;
        QStringList shownMessages;
        for (const DiagnosticCheck &row : rows) {
            names.append(row.name);
            shownStatuses.append(rawValue(row.status));
            // The temporary root path is replaced by ROOT so the expected texts do not depend on
            // where the test runs.
            shownMessages.append(row.message.value_or(QString()).replace(root.path(), QStringLiteral("ROOT")));
        }
        QCOMPARE(names, (QStringList{"Virtualization Support", "Engine Availability", "TPM Emulator", "Disc Image Tool",
                                     "SSH Client", "Secret Service", "Bridged Networking"}));
        QCOMPARE(shownStatuses, statuses);
        QCOMPARE(shownMessages, messages);

        // The full run's overall status follows from these rows, and its system text ends with the
        // fake root's architecture.
        const DiagnosticReport report = test::runTask(f.service.runDiagnostics());
        QCOMPARE(int(report.overallStatus()), overall);
        QCOMPARE(report.macOSVersion, QStringLiteral("Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-arm64 on %1")
                                          .arg(QString::fromLatin1(architecture)));
    }

    void operatingSystem_data()
    {
        QTest::addColumn<QByteArray>("osRelease");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // Debian 12, testing without a VERSION_ID, and a system whose ID_LIKE is debian all pass.
        // Debian 11 and other families warn with the reason added, and a missing file warns on its
        // own.
        QTest::newRow("debian 12") << QByteArray("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n")
                                   << int(DiagnosticStatus::passed)
                                   << "Debian GNU/Linux 12 (bookworm), Linux 6.1.0 on aarch64";
        QTest::newRow("debian testing") << QByteArray("PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nID=debian\n")
                                        << int(DiagnosticStatus::passed)
                                        << "Debian GNU/Linux trixie/sid, Linux 6.1.0 on aarch64";
        QTest::newRow("ubuntu") << QByteArray("PRETTY_NAME=\"Ubuntu 24.04 LTS\"\nID=ubuntu\nID_LIKE=debian\n")
                                << int(DiagnosticStatus::passed) << "Ubuntu 24.04 LTS, Linux 6.1.0 on aarch64";
        QTest::newRow("debian 11") << QByteArray("PRETTY_NAME=\"Debian GNU/Linux 11 (bullseye)\"\nID=debian\nVERSION_ID=\"11\"\n")
                                   << int(DiagnosticStatus::warning)
                                   << "Debian GNU/Linux 11 (bullseye), Linux 6.1.0 on aarch64. Halvane needs Debian 12 "
                                      "or later.";
        QTest::newRow("fedora") << QByteArray("PRETTY_NAME=\"Fedora Linux 40\"\nID=fedora\n") << int(DiagnosticStatus::warning)
                                << "Fedora Linux 40, Linux 6.1.0 on aarch64. Halvane is made for Debian 12 or later; the "
                                   "package names in these checks are Debian's.";
        QTest::newRow("no os-release") << QByteArray() << int(DiagnosticStatus::warning)
                                       << "Could not read /etc/os-release to tell which system this is.";
    }

    void operatingSystem()
    {
        QFETCH(QByteArray, osRelease);
        QFETCH(int, status);
        QFETCH(QString, message);
        test::FakeHostRoot root;
        // The kernel release "6.1.0" read here appears in every expected message.
        root.architecture("aarch64").file(QStringLiteral("/proc/sys/kernel/osrelease"), "6.1.0\n");
        // An empty row leaves /etc/os-release absent, giving the warning that it could not be
        // read.
        if (!osRelease.isEmpty())
            root.file(QStringLiteral("/etc/os-release"), osRelease);
        HostCapabilities::Override host(root.sources());
        DiagnosticsFixture f;
        const DiagnosticCheck os = f.service.checkOSVersion();
        QCOMPARE(os.name, QStringLiteral("Operating System"));
        QCOMPARE(int(os.status), status);
        QCOMPARE(os.message, std::optional<QString>(message));
    }

    // Where the emulator is there but does not run, the engine check fails and says so.
    void brokenEmulator()
    {
        test::FakeHostRoot root;
        root.debian12().architecture("aarch64").fullInstall();
        // The emulator exists but exits with 127 and that output, so the version query yields
        // nothing.
        root.program(QStringLiteral("/usr/bin/qemu-system-aarch64"), "cannot open shared object", 127);
        HostCapabilities::Override host(root.sources());
        DiagnosticsFixture f;
        const DiagnosticCheck engine = f.service.checkBackendAvailability();
        QCOMPARE(engine.status, DiagnosticStatus::failed);
        QCOMPARE(engine.message, std::optional<QString>(root.at(QStringLiteral("/usr/bin/qemu-system-aarch64"))
                                                        + QStringLiteral(" is installed but does not run: it gave no "
                                                                         "version when asked. Reinstall the Debian "
                                                                         "package qemu-system-arm.")));
    }

    void versionTexts()
    {
        // appVersion joins the short version and the build as "1.2.0 (42)".
        JsonObject info{{"CFBundleShortVersionString", "1.2.0"}, {"CFBundleVersion", "42"}};
        QCOMPARE(DiagnosticsService::appVersion(info), QStringLiteral("1.2.0 (42)"));
        QCOMPARE(DiagnosticsService::engineVersionDescription(info),
                 QStringLiteral("Halvane Native Engine 1.2.0 (QEMU)"));
        info.erase(QStringLiteral("CFBundleVersion"));
        // Without a build entry, Unknown stands in its place.
        QCOMPARE(DiagnosticsService::appVersion(info), QStringLiteral("1.2.0 (Unknown)"));
        // A short version that is not a string also reads as Unknown in the engine description.
        info[QStringLiteral("CFBundleShortVersionString")] = JsonValue(qint64(3));
        QCOMPARE(DiagnosticsService::engineVersionDescription(info),
                 QStringLiteral("Halvane Native Engine Unknown (QEMU)"));
    }

    void diskSpace_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // The threshold is 50 GiB = 53687091200 bytes, shown in decimal gigabytes to two places as
        // 53.69. One byte less warns although it prints the same figure, and 50000000000 bytes
        // print as 50 GB and warn.
        QTest::newRow("exactly 50 GiB") << qint64(53'687'091'200) << int(DiagnosticStatus::passed)
                                        << "Sufficient disk space: 53.69 GB available";
        QTest::newRow("one byte less") << qint64(53'687'091'199) << int(DiagnosticStatus::warning)
                                       << "Low disk space: 53.69 GB available. At least 53.69 GB recommended for VM operations.";
        QTest::newRow("50 GB decimal is not enough") << qint64(50'000'000'000) << int(DiagnosticStatus::warning)
                                                     << "Low disk space: 50 GB available. At least 53.69 GB recommended for VM operations.";
        // -1 marks the row where the probe answers nullopt.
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
        // A negative row value makes the probe answer nullopt.
        f.capacity = bytes < 0 ? std::nullopt : std::optional<qint64>(bytes);
        LogCapture log;
        const DiagnosticCheck check = f.service.checkDiskSpace();
        QCOMPARE(check.name, QStringLiteral("Disk Space"));
        QCOMPARE(int(check.status), status);
        QCOMPARE(check.message, std::optional<QString>(message));
        // The probe is asked exactly once, for the storage folder itself.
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
        // Neither Gone nor Gone/VMs exists, so the real query fails. It is logged once at Error
        // level and reported as a warning.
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
        // The real query on the temporary root succeeds and reports an available figure.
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
        // A hidden folder, a plain file and a link to a folder are all present, and the contents
        // check still finds no VM folders.
        writeDiagnosticsFile(f.storagePath() + QStringLiteral("/notes.txt"), "x");
        QVERIFY(QFile::link(f.root.path(), f.storagePath() + QStringLiteral("/linked")));
        QCOMPARE(f.service.checkVMStorageContents().status, DiagnosticStatus::warning);

        // Two real folders make the check pass with a count of 2.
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
        // A link planted where the write test writes. The check passes, the target keeps its text,
        // and no entry is left at that name, so the link is removed rather than written through.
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
        // A plain file where the storage folder should be fails both checks, each with its own
        // message prefix.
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
        // The folder's parent is a file, so it cannot be created; the contents check then reports
        // that the folder does not exist yet.
        const DiagnosticCheck create = f.service.checkPermissions();
        QCOMPARE(create.status, DiagnosticStatus::failed);
        QVERIFY2(create.message->startsWith(QStringLiteral("Cannot create VM storage directory: ")),
                 qPrintable(*create.message));
        QCOMPARE(f.service.checkVMStorageContents().message,
                 std::optional<QString>(QStringLiteral("Configured VM storage directory does not exist yet.")));
    }

    void runProducesEveryCheckInOrder()
    {
        test::FakeHostRoot root;
        root.debian12().architecture("x86_64").fullInstall();
        // The hardware model is built from these files: one processor line gives 1 logical
        // processor, and 2097152 kB is 2048 MiB.
        root.file(QStringLiteral("/sys/class/dmi/id/product_name"), "Test Model 1,1\n");
        root.file(QStringLiteral("/proc/cpuinfo"), "processor\t: 0\nmodel name\t: Example CPU\n");
        root.file(QStringLiteral("/proc/meminfo"), "MemTotal: 2097152 kB\n");
        HostCapabilities::Override host(root.sources());
        DiagnosticsFixture f;
        QSignalSpy running(&f.service, &DiagnosticsService::isRunningChanged);
        QSignalSpy reported(&f.service, &DiagnosticsService::currentReportChanged);
        LogCapture log;
        auto task = f.service.runDiagnostics();
        // The flag is already set after runDiagnostics returns and before the task is driven.
        QVERIFY(f.service.isRunning());
        const DiagnosticReport report = test::runTask(task);

        QStringList names;
        for (const DiagnosticCheck &check : report.checks)
            names.append(check.name);
        QCOMPARE(names, (QStringList{"Virtualization Support", "Engine Availability", "TPM Emulator",
                                     "Disc Image Tool", "SSH Client", "Secret Service", "Bridged Networking",
                                     "Disk Space", "Permissions", "VM Storage Contents", "Operating System"}));
        QCOMPARE(report.overallStatus(), DiagnosticStatus::warning);
        QCOMPARE(report.hardwareModel, QStringLiteral("Test Model 1,1 (Example CPU, 1 logical processor, 2048 MiB memory)"));
        QCOMPARE(report.macOSVersion, QStringLiteral("Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-arm64 on x86_64"));
        QCOMPARE(report.backendVersion, std::optional<QString>(DiagnosticsService::engineVersionDescription()));
        QVERIFY(!report.logsArchivePath);
        QVERIFY(f.service.currentReport());
        QCOMPARE(f.service.currentReport()->id, report.id);
        // One report change per run.
        QCOMPARE(reported.size(), 1);
        QVERIFY(log.contains(QStringLiteral("Diagnostics completed with status: Warning"),
                             DiagnosticsService::LogCategory));
        // The flag may clear after the result is delivered, hence the polling wait; it changes
        // twice in all, on and off.
        QTRY_VERIFY(!f.service.isRunning());
        QCOMPARE(running.size(), 2);
    }

    void suggestedNameUsesLocalTime()
    {
        // TZ is saved, set and applied with tzset(). It is restored before the comparison, so a
        // failing check does not leave the process in that zone.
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
        // 8 GiB and 64 GiB, which appear in vm-list.json as 8589934592 and 68719476736.
        config.memoryBytes = 8ull << 30;
        config.diskSizeBytes = 64ull << 30;
        makeDiagnosticsBundle(storage + QStringLiteral("/Alpha"), writeJson(config.toJson()));
        // An unparsable config still gives a vm-list entry, holding only name and path.
        makeDiagnosticsBundle(storage + QStringLiteral("/Broken"), "{ not json");
        makeDiagnosticsBundle(storage + QStringLiteral("/Quiet"), writeJson(config.toJson()));
        // A 1000000-byte repeating pattern, so the copied tail can be compared byte for byte with
        // the end of the source.
        QByteArray console(1'000'000, Qt::Uninitialized);
        for (int i = 0; i < console.size(); ++i)
            console[i] = char('a' + i % 26);
        writeDiagnosticsFile(storage + QStringLiteral("/Alpha/console.log"), console);
        writeDiagnosticsFile(storage + QStringLiteral("/Quiet/console.log"), QByteArray());
        // The hidden file is left out of the storage listing; the 5-byte readme is listed as a
        // file of size 5.
        writeDiagnosticsFile(storage + QStringLiteral("/.hidden"), "x");
        writeDiagnosticsFile(storage + QStringLiteral("/readme.txt"), "12345");
        const QString logA = f.root.filePath(QStringLiteral("Logs/halvane-2027-03-05.log"));
        writeDiagnosticsFile(logA, "line\n");
        f.logFiles = {QUrl::fromLocalFile(logA)};
        // A port value is stored in the defaults, yet settings.json holds exactly two keys, so
        // that setting is not exported.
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
        // The caller's report is not modified; only the written copy carries the bundle path as
        // logsArchivePath.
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
        // storagePath is written before backendMode in the file.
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
            // Each entry's path is the storage folder joined with its name; folders report size 0.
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

        // Only Alpha gets an engine folder: Quiet's console log is empty and Broken has none.
        QCOMPARE(diagnosticsFolderEntries(bundle + "/engine"), (QStringList{"Alpha", "metadata.json", "vm-list.json"}));
        const JsonValue vmList = readDiagnosticsJson(bundle + "/engine/vm-list.json");
        QCOMPARE(vmList.array()->size(), size_t(3));
        // Entries are listed in name order, so Alpha is at index 0 and Broken at index 1.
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
        // Only the last 524288 bytes (512 KiB) of the 1000000-byte console log are copied.
        QCOMPARE(tail.size(), 524288);
        QCOMPARE(tail, console.right(524288));
        const auto metadata = DiagnosticsEngineMetadata::fromJson(readDiagnosticsJson(bundle + "/engine/metadata.json"));
        QCOMPARE(metadata.engineVersion, DiagnosticsService::engineVersionDescription());

        QCOMPARE(diagnosticsFolderEntries(bundle + "/logs"), QStringList{"halvane-2027-03-05.log"});
        QCOMPARE(files::read(bundle + "/logs/halvane-2027-03-05.log"), QByteArray("line\n"));

        // A second export replaces everything, also what it does not write again.
        writeDiagnosticsFile(bundle + "/stray.txt", "old");
        // Before the second export the bundle gains a stray file, and the log list and all VM
        // folders are removed.
        f.logFiles.clear();
        QVERIFY(QDir(storage + "/Alpha").removeRecursively());
        QVERIFY(QDir(storage + "/Broken").removeRecursively());
        QVERIFY(QDir(storage + "/Quiet").removeRecursively());
        QCOMPARE(test::runTask(f.service.exportReport(report, destination)), destination);
        QVERIFY(!QFileInfo::exists(bundle + "/stray.txt"));
        QCOMPARE(diagnosticsFolderEntries(bundle + "/engine"), (QStringList{"metadata.json", "vm-list.json"}));
        // With no VM folders left, vm-list.json is an empty array.
        QCOMPARE(readDiagnosticsJson(bundle + "/engine/vm-list.json"), JsonValue(JsonArray{}));
        QCOMPARE(diagnosticsFolderEntries(bundle + "/logs"), QStringList{"README.txt"});
        const QByteArray readme = files::read(bundle + "/logs/README.txt");
        // Without log files the logs folder holds only this note, 48 bytes including the newline.
        QCOMPARE(readme, QByteArray("No Halvane log files were found at export time.\n"));
        QCOMPARE(readme.size(), 48);
    }

    void exportStorageEdges()
    {
        DiagnosticsFixture f;
        DiagnosticReport report;
        report.timestamp = QDateTime(QDate(2027, 3, 5), QTime(9, 7, 2), Qt::UTC);
        const QString destination = f.root.filePath(QStringLiteral("missing.diagnosticsbundle"));
        // The storage folder was never created, so the snapshot reports it as missing with no
        // entries.
        test::runTask(f.service.exportReport(report, destination));
        auto storage = DiagnosticsStorageSnapshot::fromJson(readDiagnosticsJson(destination + "/storage.json"));
        QVERIFY(!storage.exists);
        QVERIFY(storage.entries.isEmpty());

        // A file at the storage path counts as existing but gives no entries.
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
        // The destination is a link to a folder with a file in it. The export puts a real folder
        // in the link's place and leaves the linked folder's contents untouched.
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
        // Without a destination, the bundle gets the suggested name inside a new folder directly
        // under the temporary directory.
        const QString bundle = test::runTask(f.service.exportReport(report, std::nullopt));
        QCOMPARE(QFileInfo(bundle).fileName(), DiagnosticsService::suggestedExportBundleName(report));
        const QString parent = QFileInfo(bundle).path();
        QCOMPARE(QFileInfo(parent).path(), QDir::cleanPath(Directories::temporary()));
        struct stat status {};
        // lstat reads the folder itself rather than a link target; its mode must be exactly 0700.
        QCOMPARE(::lstat(QFile::encodeName(parent).constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, mode_t(0700));
        QVERIFY(QFileInfo::exists(bundle + QStringLiteral("/logs/README.txt")));
    }
};

HALVANE_TEST_MAIN(TestDiagnosticsService)
#include "tst_diagnosticsservice.moc"
