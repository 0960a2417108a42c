/*
 * Tests VMService's disk-space reclaim and its log view against a fixture that supplies VMs, an
 * operation gate, an engine under test and a log file. The reclaim tests build a stopped Windows
 * VM with a real qcow2 disk. They check each refusal, the order in which the checks answer, the
 * free-space boundary, a real compaction, and that the gate is taken when the call is made and
 * released afterwards. Allocated size is measured from stat blocks, because that is the number the
 * reclaim reports and its free-space check uses. The log tests write console and application log
 * files in place and compare the text that getVMLogs returns.
 */
#include "core/files/FileIO.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/app/DailyLogFileSink.h"
#include "services/lifecycle/VMService.h"
#include "support/DiskTools.h"
#include "support/ErrorCapture.h"
#include "support/VMServiceFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>

#include <sys/stat.h>

using namespace halvane;
using namespace std::chrono_literals;
using ServiceFixture = test::VMServiceFixture;

namespace {

// The category under which the service logs its reclaim result; the tests read the captured
// messages through it.
const QString DiskLogCategory = QStringLiteral("VMService");
// 1 << 30 = 1073741824 bytes. This is the margin the free-space check adds on top of the disk's
// allocated size.
constexpr qint64 GiB = qint64(1) << 30;

// The blocks the file takes on its volume, as stat(2) reports them.
qint64 vmServiceDiskBlocksOf(const QString &path)
{
    // Zero-initialised, so no field is read uninitialised if stat fails.
    struct stat status {};
    // A stat failure gives -1. No file allocates a negative size, so the comparisons below cannot
    // mistake a missing file for an empty one.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // st_blocks counts 512-byte units, so this is the space actually allocated. For a compacted
    // qcow2 it falls while the guest-visible content stays the same.
    return qint64(status.st_blocks) * 512;
}

// A stopped Windows VM whose bundle holds a real qcow2 system disk of 64 MiB with 32 MiB
// written and then 24 MiB of it zeroed, space a compaction gives back.
std::shared_ptr<VMRecord> windowsVM(ServiceFixture &f, bool withData = true)
{
    // The raw disk that addVM places is deleted first, so the qcow2 image is the only disk in the
    // bundle.
    auto vm = f.addVM(QStringLiteral("Windows 11"), VMOSType::windows);
    const VMBundle bundle(vm->vmPath());
    QFile::remove(bundle.filePath(VMBundle::rawDiskFileName));
    const QString disk = bundle.filePath(VMBundle::qcow2DiskFileName);
    // qcow2::create returns an error text and is empty on success. Any failure yields nullptr, so
    // the caller's QVERIFY(vm) stops the test.
    if (!test::qcow2::create(disk, 64 << 20).isEmpty())
        return nullptr;
    // Without data the disk is created but never written. Refusal tests use that form, since they
    // never reach the point of copying data.
    if (withData
        && !test::runDiskTool(QStringLiteral("qemu-io"), {"-f", "qcow2", "-c", "write -P 0x33 0 32M", "-c",
                                                          "write -z 0 24M", disk})
                .isEmpty())
        return nullptr;
    return vm;
}

// One value per refusal scenario. refusals() switches on it to break the VM in exactly one way.
enum class Setup { linuxGuest, busy, running, paused, incomplete, suspended, snapshots, diskMissing, toolMissing,
                   noResources };

// One row of the refusal table: the expected error kind, and its text or nullptr.
const struct ReclaimRefusal
{
    const char *name;
    Setup setup;
    std::optional<HalvaneError::Kind> kind;
    // nullptr stands for the incomplete-bundle text, which holds the VM's path and so is built at
    // run time.
    const char *message;
} reclaimRefusalCases[] = {
    {"not a Windows guest", Setup::linuxGuest, HalvaneError::Kind::vmDiskReclaimFailed,
     "Disk space can only be reclaimed for Windows VMs."},
    {"busy", Setup::busy, HalvaneError::Kind::vmBusy, "Windows 11"},
    {"running", Setup::running, HalvaneError::Kind::vmDiskReclaimFailed,
     "Shut down the VM before reclaiming disk space."},
    {"paused", Setup::paused, HalvaneError::Kind::vmDiskReclaimFailed,
     "Shut down the VM before reclaiming disk space."},
    {"bundle without its configuration", Setup::incomplete, HalvaneError::Kind::vmDiskReclaimFailed, nullptr},
    {"suspended to disk", Setup::suspended, HalvaneError::Kind::vmDiskReclaimFailed,
     "Discard the suspended state before reclaiming disk space."},
    {"snapshots", Setup::snapshots, HalvaneError::Kind::vmDiskReclaimFailed,
     "Delete the snapshots before reclaiming disk space."},
    {"raw disk only", Setup::diskMissing, HalvaneError::Kind::vmDiskReclaimFailed, "The VM's disk image is missing."},
    {"disk tool missing", Setup::toolMissing, HalvaneError::Kind::vmDiskReclaimFailed,
     "The disk image tool is missing from this build."},
    {"QEMU components missing", Setup::noResources, HalvaneError::Kind::vmDiskReclaimFailed,
     "The disk image tool is missing from this build."},
};

// One row of the log table. A nullopt file is not written at all; an empty QByteArray writes an
// empty file. Both cases expect the same empty result.
const struct LogCase
{
    const char *name;
    std::optional<QByteArray> console;
    std::optional<QByteArray> appLog;
    // The exact text getVMLogs must return. An empty string means no section at all, with no
    // headers.
    const char *expected;
} logCases[] = {
    {"neither file", std::nullopt, std::nullopt, ""},
    {"empty files", QByteArray(), QByteArray(), ""},
    {"console only", QByteArray("boot\nlogin: "), std::nullopt, "=== Guest console (console.log) ===\nboot\nlogin: "},
    {"console with a final line feed", QByteArray("a\nb\n"), std::nullopt,
     "=== Guest console (console.log) ===\na\nb\n"},
    {"console not UTF-8", QByteArray("bad \xff\xfe"), std::nullopt, ""},
    {"app log lines naming the VM or its identifier, and a VM whose name contains it",
     std::nullopt,
     QByteArray("Started VM: Debian\nStarted VM: Fedora\nRenamed VM 0F3A2C1E-0000-4000-8000-00000000AB12 to x\n"
                "Started VM: Debian Testing\nstarted vm: debian\n"),
     "=== App log (filtered for Debian) ===\nStarted VM: Debian\n"
     "Renamed VM 0F3A2C1E-0000-4000-8000-00000000AB12 to x\nStarted VM: Debian Testing"},
    {"app log without a line about the VM", std::nullopt, QByteArray("Started VM: Fedora\n"), ""},
    {"both", QByteArray("tty ready"), QByteArray("Stopped VM: Debian"),
     "=== Guest console (console.log) ===\ntty ready\n\n=== App log (filtered for Debian) ===\nStopped VM: Debian"},
    // As the application writes its log: the engine's routine lines are left out, the others
    // read as time and message, a failure of any component with its kind.
    {"the application's lines in words",
     std::nullopt,
     QByteArray("2025-06-01T09:00:00.120+02:00 info VZEngine: Launched VM Debian\n"
                "2025-06-01T09:00:00.200+02:00 info VMInstanceController: VM Debian VZ state \xe2\x86\x92 4 "
                "(mapped: starting)\n"
                "2025-06-01T09:00:01.000+02:00 info VMService: Started VM: Debian\n"
                "2025-06-01T09:03:10.000+02:00 notice VMSnapshotService: Took snapshot clean of Debian\n"
                "2025-06-01T09:03:30.000+02:00 notice VZPortForwarder: Debian: port forward found no guest address\n"
                "2025-06-01T09:04:00.000+02:00 warning QMPConnection: Debian did not answer\n"
                "2025-06-01T09:05:00.000+02:00 fault VMInstanceController: VM Debian stopped with error: boom\n"
                "2025-06-01T09:06:00.000+02:00 debug VMService: Debian detail\n"),
     "=== App log (filtered for Debian) ===\n09:00:01  Started VM: Debian\n"
     "09:03:10  Took snapshot clean of Debian\n09:03:30  Debian: port forward found no guest address\n"
     "09:04:00  Warning: Debian did not answer\n"
     "09:05:00  Error: VM Debian stopped with error: boom"},
    {"further lines of a message go with its first",
     std::nullopt,
     QByteArray("2025-06-01T09:00:00.000+02:00 info VZEngine: Launched VM Debian\n    Debian argument list\n"
                "2025-06-01T09:01:00.000+02:00 error VMService: Could not start VM Debian\n    Debian: no disk\n"),
     "=== App log (filtered for Debian) ===\n09:01:00  Error: Could not start VM Debian\n    Debian: no disk"},
};

} // namespace

// Each test builds its own ServiceFixture, so no VM, gate entry or file carries over between rows
// or slots.
class TestVMServiceDisk : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows carry only an index into reclaimRefusalCases, so the table stays the single source
    // of names and expectations.
    void refusals_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(std::size(reclaimRefusalCases)); ++i)
            QTest::newRow(reclaimRefusalCases[i].name) << i;
    }

    // Breaks a VM in one way, runs the reclaim, and checks the error, that the disk bytes are
    // untouched, and the gate state.
    void refusals()
    {
        QFETCH(int, index);
        const ReclaimRefusal &c = reclaimRefusalCases[index];
        ServiceFixture f;
        // Only the Linux case uses addVM's default guest type. Every other case needs a Windows VM
        // so that the OS check passes and the intended check answers.
        std::shared_ptr<VMRecord> vm = c.setup == Setup::linuxGuest ? f.addVM(QStringLiteral("Debian"))
                                                                     : windowsVM(f, false);
        QVERIFY(vm);
        const VMBundle bundle(vm->vmPath());
        switch (c.setup) {
        case Setup::linuxGuest:
            // Claiming the gate here as well shows that the OS check answers first. Had the gate
            // been asked, this case would report vmBusy instead.
            f.gate.begin(vm->id(), vm->name()); // refused before the gate is asked
            break;
        case Setup::busy:
            f.gate.begin(vm->id(), vm->name());
            break;
        case Setup::running:
            vm->setStatus(VMStatus::running);
            break;
        case Setup::paused:
            vm->setStatus(VMStatus::paused);
            break;
        case Setup::incomplete:
            QVERIFY(QFile::remove(bundle.filePath(VMBundle::configFileName)));
            break;
        case Setup::suspended:
            files::writeInPlace(bundle.filePath(VMBundle::savedStateFileName), "state");
            break;
        case Setup::snapshots:
            QVERIFY(QDir().mkpath(bundle.filePath(VMBundle::snapshotsDirectoryName) + QStringLiteral("/snap-1")));
            break;
        case Setup::diskMissing:
            QVERIFY(QFile::rename(bundle.filePath(VMBundle::qcow2DiskFileName),
                                  bundle.filePath(VMBundle::rawDiskFileName)));
            break;
        case Setup::toolMissing:
            // Points the image tool at a path in the test folder, which this case expects to be
            // reported as missing.
            f.resources->imageTool = f.under->folder() + QStringLiteral("/bin/qemu-img");
            break;
        case Setup::noResources:
            // With no resources at all, the reclaim reports the same text as for a missing tool.
            f.resources.reset();
            break;
        }
        const QString disk = bundle.filePath(VMBundle::qcow2DiskFileName);
        // In the diskMissing case the qcow2 was renamed away, so there is nothing to snapshot and
        // the comparison below is skipped.
        const QByteArray before = QFileInfo::exists(disk) ? files::read(disk) : QByteArray();

        const std::optional<HalvaneError> failure =
            test::halvaneErrorOf([&] { f.under->drive(f.service->reclaimDiskSpace(vm, {})); });

        QVERIFY(failure);
        QCOMPARE(std::optional(failure->kind()), c.kind);
        // For Setup::incomplete the text holds the full VM path, so the expectation is built from
        // vm->vmPath().
        const QString message = c.message ? QString::fromUtf8(c.message)
                                          : QStringLiteral("The VM bundle is incomplete at %1.").arg(vm->vmPath());
        QCOMPARE(failure->text(), message);
        if (QFileInfo::exists(disk))
            QCOMPARE(files::read(disk), before);
        // The gate is busy afterwards only where the test itself claimed it, so a refused reclaim
        // never leaves the gate held.
        QCOMPARE(f.gate.isBusy(vm->id()), c.setup == Setup::busy || c.setup == Setup::linuxGuest);
    }

    // With every problem at once, each check answers in turn as the one before it is fixed.
    void checksRunInOrder()
    {
        // Every fault is applied at once, then removed one at a time. Each call must report
        // exactly the next fault in the order the service checks them.
        ServiceFixture f;
        auto vm = windowsVM(f, false);
        QVERIFY(vm);
        const VMBundle bundle(vm->vmPath());
        const QString config = bundle.filePath(VMBundle::configFileName);
        // Saved before deletion so that the configuration can be written back byte for byte later.
        const QByteArray configBytes = files::read(config);
        const QString snapshot = bundle.filePath(VMBundle::snapshotsDirectoryName) + QStringLiteral("/snap-1");
        vm->setStatus(VMStatus::running);
        QVERIFY(QFile::remove(config));
        files::writeInPlace(bundle.filePath(VMBundle::savedStateFileName), "state");
        QVERIFY(QDir().mkpath(snapshot));
        QVERIFY(QFile::rename(bundle.filePath(VMBundle::qcow2DiskFileName), bundle.filePath(VMBundle::rawDiskFileName)));
        f.resources->imageTool = f.under->folder() + QStringLiteral("/bin/qemu-img");
        f.availableCapacity = std::nullopt; // unknown counts as nothing free

        const auto failure = [&] {
            return test::halvaneErrorOf([&] { f.under->drive(f.service->reclaimDiskSpace(vm, {})); });
        };
        const auto reclaimFailed = [](const QString &message) {
            return std::optional(HalvaneError::vmDiskReclaimFailed(message));
        };

        QCOMPARE(failure(), reclaimFailed(QStringLiteral("Shut down the VM before reclaiming disk space.")));
        vm->setStatus(VMStatus::stopped);
        QCOMPARE(failure(), reclaimFailed(QStringLiteral("The VM bundle is incomplete at %1.").arg(vm->vmPath())));
        files::writeInPlace(config, configBytes);
        QCOMPARE(failure(), reclaimFailed(QStringLiteral("Discard the suspended state before reclaiming disk space.")));
        QVERIFY(QFile::remove(bundle.filePath(VMBundle::savedStateFileName)));
        QCOMPARE(failure(), reclaimFailed(QStringLiteral("Delete the snapshots before reclaiming disk space.")));
        QVERIFY(QDir(snapshot).removeRecursively());
        QCOMPARE(failure(), reclaimFailed(QStringLiteral("The VM's disk image is missing.")));
        QVERIFY(QFile::rename(bundle.filePath(VMBundle::rawDiskFileName), bundle.filePath(VMBundle::qcow2DiskFileName)));
        QCOMPARE(failure(), reclaimFailed(QStringLiteral("The disk image tool is missing from this build.")));
        f.resources->imageTool = QStringLiteral("/usr/bin/qemu-img");
        // The last check needs the allocated size plus 1 GiB. Capacity is unknown and counts as 0,
        // so the error carries (required, 0).
        const qint64 required = vmServiceDiskBlocksOf(bundle.filePath(VMBundle::qcow2DiskFileName)) + GiB;
        QCOMPARE(failure(), std::optional(HalvaneError::diskSpaceInsufficient(required, 0)));
        // After seven refused calls the gate is still free, so every refusal releases it or never
        // takes it.
        QVERIFY(!f.gate.isBusy(vm->id()));
    }

    // The free space must cover the disk's allocated size plus 1 GiB, to the byte.
    void freeSpaceBoundary_data()
    {
        // Added to allocated + GiB to form the free capacity the fixture reports.
        QTest::addColumn<qint64>("extra");
        QTest::addColumn<bool>("runs");
        // With allocated size A, capacity A + 1073741824 is enough. The next row's A + 1073741823
        // is refused.
        QTest::newRow("exactly allocated size plus 1 GiB") << qint64(0) << true;
        QTest::newRow("one byte less") << qint64(-1) << false;
    }

    void freeSpaceBoundary()
    {
        QFETCH(qint64, extra);
        QFETCH(bool, runs);
        ServiceFixture f;
        auto vm = windowsVM(f);
        QVERIFY(vm);
        const QString disk = VMBundle(vm->vmPath()).filePath(VMBundle::qcow2DiskFileName);
        // Measured on the disk that windowsVM filled, before any compaction.
        const qint64 allocated = vmServiceDiskBlocksOf(disk);
        f.availableCapacity = allocated + GiB + extra;

        const std::optional<HalvaneError> failure =
            test::halvaneErrorOf([&] { test::runTask(f.service->reclaimDiskSpace(vm, {}), 60s); });

        if (runs) {
            QCOMPARE(failure, std::nullopt);
            // Compaction must lower the allocated blocks below the starting figure, because 24 MiB
            // of the data was zeroed.
            QVERIFY(vmServiceDiskBlocksOf(disk) < allocated);
        } else {
            // The error reports both what was needed and what was free: (A + GiB, A + GiB - 1).
            QCOMPARE(failure, std::optional(HalvaneError::diskSpaceInsufficient(allocated + GiB, allocated + GiB - 1)));
            // A refused reclaim leaves the disk's allocation unchanged.
            QCOMPARE(vmServiceDiskBlocksOf(disk), allocated);
        }
        QVERIFY(!f.gate.isBusy(vm->id()));
    }

    void reclaimsARealDisk()
    {
        ServiceFixture f;
        auto vm = windowsVM(f);
        QVERIFY(vm);
        const VMBundle bundle(vm->vmPath());
        const QString disk = bundle.filePath(VMBundle::qcow2DiskFileName);
        const QString copy = f.under->folder() + QStringLiteral("/before.qcow2");
        // A flattened copy of the disk before compaction. sameContent later proves that the
        // guest-visible data survived. An empty result means the copy succeeded.
        QCOMPARE(test::qcow2::flattenedCopy(disk, copy), QString());
        // A copy left by an interrupted compaction, however recent, goes first.
        const QString leftover = bundle.filePath(QStringLiteral(".reclaim-0B1C2D3E-0000-4000-8000-000000000001.qcow2"));
        // 1 MiB of filler under the reclaim's temporary-copy naming. The assertion below requires
        // that the run removes it.
        files::writeInPlace(leftover, QByteArray(1 << 20, 'x'));
        // Hidden entries in the snapshot folder are no snapshots.
        QVERIFY(QDir().mkpath(bundle.filePath(VMBundle::snapshotsDirectoryName)));
        // The folder holds only a hidden file, so the snapshot check must not treat it as a
        // snapshot.
        files::writeInPlace(bundle.filePath(VMBundle::snapshotsDirectoryName) + QStringLiteral("/.DS_Store"), "x");
        // An error status is allowed to reclaim. Only running and paused are refused in the
        // refusal table.
        vm->setStatus(VMStatus::error);
        const qint64 before = vmServiceDiskBlocksOf(disk);
        QList<double> progress;
        LogCapture capture;

        // The progress callback records each reported fraction. The test asserts only that at
        // least one arrives.
        const qint64 reclaimed =
            test::runTask(f.service->reclaimDiskSpace(vm, [&](double fraction) { progress.append(fraction); }), 60s);

        // The returned count equals the drop in allocated bytes measured by stat, not the change
        // in file length.
        QCOMPARE(reclaimed, before - vmServiceDiskBlocksOf(disk));
        // At least 20 << 20 = 20971520 bytes of the 24 MiB zeroed must come back. The number is
        // printed if it falls short.
        QVERIFY2(reclaimed >= 20 << 20, qPrintable(QString::number(reclaimed)));
        QVERIFY(test::qcow2::sameContent(disk, copy));
        QVERIFY(test::qcow2::isConsistent(disk));
        QVERIFY(!QFileInfo::exists(leftover));
        QVERIFY(!progress.isEmpty());
        QVERIFY(!f.gate.isBusy(vm->id()));
        QVERIFY(capture.messages(DiskLogCategory).contains(
            QStringLiteral("Reclaimed %1 bytes for VM Windows 11").arg(reclaimed)));

        // A second pass finds nothing more and still says so.
        capture.clear();
        // A second compaction on the same disk returns 0, and that zero is still logged.
        const qint64 again = test::runTask(f.service->reclaimDiskSpace(vm, {}), 60s);
        QCOMPARE(again, qint64(0));
        QVERIFY(capture.messages(DiskLogCategory).contains(QStringLiteral("Reclaimed 0 bytes for VM Windows 11")));
    }

    void gateHoldsTheVMWhileItRuns()
    {
        ServiceFixture f;
        auto vm = windowsVM(f);
        QVERIFY(vm);
        // The task is created but not yet run. The gate must already be held at this point.
        Task<qint64> reclaiming = f.service->reclaimDiskSpace(vm, {});
        QVERIFY(f.gate.isBusy(vm->id()));
        // A delete attempted while the reclaim is pending is refused as busy and names the VM.
        QCOMPARE(test::halvaneErrorOf([&] { f.under->drive(f.service->deleteVM(vm, true)); }),
                 std::optional(HalvaneError::vmBusy(QStringLiteral("Windows 11"))));
        // Running the pending task to completion must release the gate.
        test::runTask(reclaiming, 60s);
        QVERIFY(!f.gate.isBusy(vm->id()));
    }

    // --- Logs ---------------------------------------------------------------------------

    void logs_data()
    {
        // As with refusals_data, each row carries only an index into logCases.
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(std::size(logCases)); ++i)
            QTest::newRow(logCases[i].name) << i;
    }

    void logs()
    {
        QFETCH(int, index);
        const LogCase &c = logCases[index];
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        VMRecord::Fields fields = vm->fields();
        // A fixed identifier, so the expected text can name it. The log case shows that it is
        // matched in upper case without braces.
        fields.id = QUuid::fromString(QStringLiteral("{0f3a2c1e-0000-4000-8000-00000000ab12}"));
        // A new record built from the changed fields carries the fixed identifier, in place of the
        // one the fixture created.
        auto record = std::make_shared<VMRecord>(fields);
        const QString console = VMBundle(record->vmPath()).filePath(VMBundle::consoleLogFileName);
        if (c.console)
            files::writeInPlace(console, *c.console);
        if (c.appLog)
            files::writeInPlace(f.logFile(), *c.appLog);

        // Case sensitivity follows the table. Lines containing "Debian", including "Debian
        // Testing", are kept, but "started vm: debian" is not.
        QCOMPARE(f.under->drive(f.service->getVMLogs(record)), QString::fromUtf8(c.expected));
    }

    // The day's file and the parts rotated out of it are read oldest first.
    void logsReadTheRotatedParts()
    {
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        // chopped(4) drops ".log", so the rotated parts are named stem.N.log next to the day's
        // file.
        const QString stem = f.logFile().chopped(4);
        // The unrelated line "other" is filtered out, and this part is read before .1, so a higher
        // number is older.
        files::writeInPlace(stem + QStringLiteral(".3.log"), "Debian one\nother\n");
        files::writeInPlace(stem + QStringLiteral(".1.log"), "Debian two\n");
        files::writeInPlace(f.logFile(), "Debian three\n");
        // A part numbered 5 is not read, so rotation keeps fewer than five numbered parts.
        files::writeInPlace(stem + QStringLiteral(".5.log"), "Debian beyond the kept parts\n");

        QCOMPARE(f.under->drive(f.service->getVMLogs(vm)),
                 QStringLiteral("=== App log (filtered for Debian) ===\nDebian one\nDebian two\nDebian three"));
    }

    // Every way a start fails leaves its reason, with the VM's name and identifier, in the
    // day's log file, and so in the VM's Logs tab.
    void failedStartsReachTheLogFileAndTheLogsTab_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::newRow("incomplete bundle") << "bundle";
        QTest::newRow("already running") << "running";
        QTest::newRow("inside another operation") << "busy";
        QTest::newRow("the engine refuses the launch") << "engine";
        QTest::newRow("a shared folder is gone") << "share";
    }

    void failedStartsReachTheLogFileAndTheLogsTab()
    {
        QFETCH(QString, cause);
        ServiceFixture f;
        const QString logs = f.under->folder() + QStringLiteral("/Logs");
        // A real daily sink in the test folder, so the start failure is written the way the
        // application writes it.
        DailyLogFileSink sink(logs);
        Logger::addSink(&sink);
        // The scope guard removes the sink even when a QVERIFY returns early. Without it, the
        // Logger would keep a pointer to a destroyed sink.
        const auto removeSink = qScopeGuard([&sink] { Logger::removeSink(&sink); });
        auto vm = f.addVM(QStringLiteral("Tiny Dev"));
        if (cause == QLatin1String("bundle")) {
            // The VM is the default guest type from addVM, so removing its raw disk leaves the
            // bundle incomplete.
            QVERIFY(QFile::remove(VMBundle(vm->vmPath()).filePath(VMBundle::rawDiskFileName)));
        } else if (cause == QLatin1String("running")) {
            vm->setStatus(VMStatus::running);
        } else if (cause == QLatin1String("busy")) {
            f.gate.begin(vm->id(), vm->name());
        } else if (cause == QLatin1String("engine")) {
            f.under->injectFault(vm->id(), test::EngineUnderTest::Fault::launch);
        } else {
            // A shared folder whose host path lies in the test folder and is never created by the
            // test.
            vm->setSharedFolders({SharedFolder{QUuid::createUuid(), f.under->folder() + QStringLiteral("/gone"),
                                               QStringLiteral("gone"), false}});
        }

        QString reason;
        try {
            f.under->drive(f.service->power().startVM(vm));
            QFAIL("the start went through");
        } catch (const std::exception &error) {
            // The same description the log line carries, so the expected text can be built from
            // it.
            reason = ErrorInfo::from(error).description;
        }
        QVERIFY(!reason.isEmpty());
        // The identifier is written in upper case without braces, after the VM's name.
        const QString line = QStringLiteral("error VMService: Could not start VM Tiny Dev (%1): %2")
                                 .arg(vm->id().toString(QUuid::WithoutBraces).toUpper(), reason);
        // In the Logs tab the level and category become "Error:". The two leading spaces come
        // after the time of day, which the test does not predict.
        const QString shown = QStringLiteral("  Error: Could not start VM Tiny Dev (%1): %2")
                                  .arg(vm->id().toString(QUuid::WithoutBraces).toUpper(), reason);
        // Exactly one file must exist for today, so nothing was rotated and the failure is in it.
        const QStringList files = DailyLogFileSink::filesOfDay(logs, QDate::currentDate());
        QCOMPARE(files.size(), 1);
        const QString written = QString::fromUtf8(files::read(files.first()));
        QVERIFY2(written.contains(line), qPrintable(written));

        // Points the service's log reading at the sink's file, so the tab reflects what was
        // actually written.
        f.applicationLog = files.first();
        const QString tab = f.under->drive(f.service->getVMLogs(vm));
        QVERIFY2(tab.startsWith(QStringLiteral("=== App log (filtered for Tiny Dev) ===\n")), qPrintable(tab));
        QVERIFY2(tab.contains(shown), qPrintable(tab));
    }

    // Firmware menus drawn with terminal control sequences read as their text: no escape
    // sequences, carriage returns or other control characters are left for the view to show
    // as boxes.
    void logsShowTheConsoleWithoutTerminalControls()
    {
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        // As the UEFI firmware writes its boot menu to the serial console.
        const QByteArray console = "\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01HBdsDxe: No bootable option or device "
                                   "was found.\r\n"
                                   "\x1b[0m\x1b[30m\x1b[40m\x1b[25;56H\x1b(BQEMU Virtual Machine\x1b]0;menu\x07 virt-7.2\r\n"
                                   "\tkeep the tab\x1b]2;title\x1b\\ done\x07\x08\r\n";
        files::writeInPlace(VMBundle(vm->vmPath()).filePath(VMBundle::consoleLogFileName), console);

        const QString text = f.under->drive(f.service->getVMLogs(vm));

        // section keeps everything before the app log header, or the whole text when there is no
        // app log section.
        QCOMPARE(text.section(QStringLiteral("\n\n=== App log"), 0, 0),
                 QStringLiteral("=== Guest console (console.log) ===\n"
                                "BdsDxe: No bootable option or device was found.\n"
                                "QEMU Virtual Machine virt-7.2\n"
                                "\tkeep the tab done\n"));
    }

    void logsKeepTheLast200Lines()
    {
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        QByteArray console;
        QByteArray appLog;
        // 1000 lines in each file. The console ends with a line feed, and so does every line of
        // the app log.
        for (int i = 1; i <= 1000; ++i) {
            console += "line " + QByteArray::number(i) + '\n';
            appLog += "Debian event " + QByteArray::number(i) + '\n';
        }
        files::writeInPlace(VMBundle(vm->vmPath()).filePath(VMBundle::consoleLogFileName), console);
        files::writeInPlace(f.logFile(), appLog);

        const QString text = f.under->drive(f.service->getVMLogs(vm));

        const qsizetype appSection = text.indexOf(QStringLiteral("\n\n=== App log"));
        QVERIFY(appSection > 0);
        // Splitting on the line feed gives the header, then the kept lines, then one empty piece.
        QStringList consoleLines = text.left(appSection).split(u'\n');
        QCOMPARE(consoleLines.takeFirst(), QStringLiteral("=== Guest console (console.log) ==="));
        // The empty piece after the final line feed is one of the 200.
        QCOMPARE(consoleLines.size(), 200);
        QCOMPARE(consoleLines.first(), QStringLiteral("line 802"));
        QCOMPARE(consoleLines.at(198), QStringLiteral("line 1000"));
        QCOMPARE(consoleLines.last(), QString());
        // + 2 skips the "\n\n" that separates the two sections.
        QStringList appLines = text.mid(appSection + 2).split(u'\n');
        QCOMPARE(appLines.takeFirst(), QStringLiteral("=== App log (filtered for Debian) ==="));
        QCOMPARE(appLines.size(), 200);
        // App lines are kept without the empty piece, so 200 lines run from event 801 to event
        // 1000.
        QCOMPARE(appLines.first(), QStringLiteral("Debian event 801"));
        QCOMPARE(appLines.last(), QStringLiteral("Debian event 1000"));
    }
};

HALVANE_TEST_MAIN(TestVMServiceDisk)
#include "tst_vmservicedisk.moc"
