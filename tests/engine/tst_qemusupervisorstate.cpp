/*
 * Tests QEMUProcessSupervisor's saving and restoring of VM state and its switching of the system
 * disk onto a new overlay image. Some tests run a real qemu-system process with a tiny guest;
 * others run a fake QMP peer that answers from the JSON script in FAKE_QMP_SCRIPT and logs each
 * command name to FAKE_QMP_LOG. Each test makes a fresh bundle folder and drives a StateRun, whose
 * manual clock only moves while a driving helper runs. It then checks the outcome text, the files
 * and symbolic links on disk, and the QMP command trace QEMU writes to trace.log. Outcome text is
 * "ok" on success and an error description otherwise. Tests that need real QEMU skip when no QEMU
 * program is found.
 */
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"

#include "core/logging/Logger.h"
#include "engine/qemu/QEMUCommandBuilder.h"
#include "engine/qemu/QMPConnection.h"
#include "models/HalvaneError.h"
#include "support/DiskTools.h"
#include "support/QemuPeers.h"
#include "support/SupervisorDriving.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;
using namespace halvane::test;
using namespace std::chrono_literals;

namespace {

// One supervised run on a manual clock.
struct StateRun
{
    // Each run gets a fresh UUID, a Windows config and the bundle for the folder, so two runs on
    // one folder differ only in identity.
    explicit StateRun(const QString &bundleDirectory)
        : supervisor(QUuid::createUuid(), windowsConfig(), VMBundle(bundleDirectory), 600, clock)
    {
    }

    // If a test fails, the destructor still ends a process it left alive, so no QEMU outlives its
    // test.
    ~StateRun()
    {
        // A run that never started has process ID 0, so it skips the stop; overlayOnEndedRun
        // relies on this.
        if (!supervisor.isTerminated() && supervisor.processID() != 0) {
            // A forced stop with a zero timeout, since a test that failed halfway may leave the
            // guest in any state.
            Task<void> stopping = supervisor.stop(true, 0);
            drive(clock, [&] { return stopping.isDone(); });
        }
        // Also covers runs that were already ending, such as the one whose QEMU
        // saveWhenQEMUDiesMidWait kills.
        drive(clock, [&] { return supervisor.processID() == 0 || supervisor.isTerminated(); });
    }

    // Only the OS type is set; every other field keeps the default of HalvaneVMConfig.
    static HalvaneVMConfig windowsConfig()
    {
        HalvaneVMConfig config;
        config.os = VMOSType::windows;
        return config;
    }

    // Drives the task on this run's clock in `step` increments and returns its outcome text; a
    // larger step lets long deadlines pass in fewer turns.
    QString run(Task<void> task, Milliseconds step = 20ms) { return driven(clock, std::move(task), step); }

    // Declared before supervisor, because members are built in declaration order and the
    // supervisor's constructor is handed this clock; reversing the two would pass an unbuilt
    // clock.
    ManualClock clock;
    QEMUProcessSupervisor supervisor;
};


// Returns the raw trace so tests can search the JSON arguments QEMU logged, such as filenames and
// node names; returns empty if the file can't be opened.
QString stateTraceText(const QString &traceFile)
{
    QFile file(traceFile);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}


// True only if the file opened and every byte was written; Truncate makes a shorter write replace
// longer old content entirely.
bool stateWrite(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A missing file reads as empty, so a comparison against expected content fails instead of
// aborting.
QByteArray stateRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// qemu-io reads `length` bytes at `offset` through the image's chain and checks every byte is
// `pattern`; empty when they are, else what qemu-io said.
QString stateReadPattern(const QString &image, int pattern, qint64 offset, qint64 length)
{
    // -r opens the chain read-only, which lets the test inspect images after the supervisor has
    // stopped QEMU. The pattern goes in as decimal: 0xdd becomes "read -P 221 8192 4096".
    QProcess tool;
    tool.start(QStringLiteral("qemu-io"),
               {QStringLiteral("-r"), QStringLiteral("-f"), QStringLiteral("qcow2"), QStringLiteral("-c"),
                QStringLiteral("read -P %1 %2 %3").arg(pattern).arg(offset).arg(length), image});
    // A 60 s limit keeps a hung qemu-io from stalling the suite; the returned text makes the
    // QCOMPARE fail.
    if (!tool.waitForFinished(60000))
        return QStringLiteral("qemu-io did not finish");
    const QString output = QString::fromUtf8(tool.readAllStandardOutput() + tool.readAllStandardError());
    // A pass needs all three: exit code 0, no "fail" anywhere in stdout plus stderr in any case,
    // and a "read " line. The last rules out empty output counting as a match.
    if (tool.exitCode() != 0 || output.contains(QLatin1String("fail"), Qt::CaseInsensitive)
        || !output.contains(QLatin1String("read ")))
        return output;
    return {};
}

// QFileInfo gives an empty string for a path that is not a symbolic link, so a comparison against
// a path fails there.
QString stateLinkTarget(const QString &link)
{
    return QFileInfo(link).symLinkTarget();
}

// Two 64-character values in the order devices, engine, matching the two lines of
// stateCompanionText.
const QEMUSuspendFingerprint stateFingerprint{
    QStringLiteral("1111111111111111111111111111111111111111111111111111111111111111"),
    QStringLiteral("2222222222222222222222222222222222222222222222222222222222222222")};

// The companion text for stateFingerprint, written out by hand.
const QByteArray stateCompanionText =
    "devices=1111111111111111111111111111111111111111111111111111111111111111\n"
    "engine=2222222222222222222222222222222222222222222222222222222222222222\n";

// virtioBlk uses the test's own drive/device pair; builderNVMe takes the pair QEMUCommandBuilder
// produces for a Windows VM, which savingRefusedForNVMe checks contains "nvme,drive=sysdisk".
enum class SystemDisk { virtioBlk, builderNVMe };

} // namespace

// Each private slot is a QtTest function. A slot ending in _data supplies the rows its partner
// runs once each, and all bundles of the whole run live under m_dir.
class TestQemuSupervisorState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void roundTripWithTPM();
    void savingOnOneRun();
    void savingRefusedForNVMe();
    void saveWhenQEMUDiesMidWait();
    void saveFailuresReported_data();
    void saveFailuresReported();
    void restoreVerdicts_data();
    void restoreVerdicts();
    void overlaySwitches();
    void overlayAddFailureUndoesLinks();
    void overlayWithoutRunDirectory();
    void overlayErrorsAfterAdd_data();
    void overlayErrorsAfterAdd();
    void overlayOnEndedRun();

private:
    // Gives a new, unused folder on each call.
    QString freshBundle();
    // The tiny guest, the system disk "sysdisk"/"sysroot" on `diskFile`, QMP at "q.sock", a
    // second monitor for the test at "m.sock" and the QMP command trace in "trace.log".
    QStringList qemuArguments(const QString &folder, TinyGuest guest, const QString &diskFile,
                              SystemDisk disk = SystemDisk::virtioBlk);
    // Paths for a real QEMU; the QMP socket matches the first -qmp option of qemuArguments.
    QEMURuntimePaths qemuPaths(const QString &folder);
    // Paths that launch the fake QMP peer in place of QEMU, with the same q.sock location.
    QEMURuntimePaths fakePaths(const QString &folder);
    // The test's own QMP connection to "m.sock".
    std::unique_ptr<QMPConnection> monitor(const QString &folder);
    // Sends one HMP command line through QMP and returns the reply as text, or "error: " plus the
    // description if it throws.
    QString hmp(QMPConnection &connection, const QString &commandLine);
    // True when a QEMU system program was found; STATE_REQUIRE_QEMU skips on false.
    bool haveQemu() const { return !qemuSystemProgram().isEmpty(); }

    // Removed with the test object, taking every bundle, image and socket with it.
    QTemporaryDir m_dir;
    // Counter behind freshBundle's folder numbers.
    int m_bundles = 0;
};

// do/while(false) makes the macro a single statement. QSKIP returns from the calling function, so
// it only works directly inside a test slot.
#define STATE_REQUIRE_QEMU()                                                                       \
    do {                                                                                           \
        if (!haveQemu())                                                                           \
            QSKIP("qemu-system-aarch64 is not installed");                                         \
    } while (false)

void TestQemuSupervisorState::initTestCase()
{
    // If the temporary directory couldn't be made, every bundle path would be invalid, so the run
    // fails here.
    QVERIFY(m_dir.isValid());
    // A value left in the environment from outside would change how the fake peer answers.
    qunsetenv("FAKE_QMP_SCRIPT");
    qunsetenv("FAKE_QMP_LOG");
}

void TestQemuSupervisorState::cleanup()
{
    // QtTest calls this after each test function, so the script and log set by one data-driven
    // test don't reach the next test function.
    qunsetenv("FAKE_QMP_SCRIPT");
    qunsetenv("FAKE_QMP_LOG");
}

// The Nth call makes "N/State VM N" under m_dir, for example "3/State VM 3". The numbered parent
// keeps bundles apart, and the folder name contains spaces, so every path handed to QEMU has them.
// The mkpath result is not checked.
QString TestQemuSupervisorState::freshBundle()
{
    ++m_bundles;
    const QString folder = m_dir.filePath(QStringLiteral("%1/State VM %1").arg(m_bundles));
    QDir().mkpath(folder);
    return folder;
}

// Writes the guest image into the folder on every call. Both QMP sockets use server=on,wait=off,
// so QEMU starts without waiting for either client, and handle_qmp_command tracing goes to
// trace.log through -D.
QStringList TestQemuSupervisorState::qemuArguments(const QString &folder, TinyGuest guest,
                                                   const QString &diskFile, SystemDisk disk)
{
    const QString image = QDir(folder).filePath(QStringLiteral("guest.bin"));
    stateWrite(image, tinyGuestImage(guest));
    QStringList arguments{QStringLiteral("-M"), QStringLiteral("virt"),
                          QStringLiteral("-accel"), QStringLiteral("tcg"),
                          QStringLiteral("-cpu"), QStringLiteral("max"),
                          QStringLiteral("-m"), QStringLiteral("256M"),
                          QStringLiteral("-nodefaults"), QStringLiteral("-display"), QStringLiteral("none"),
                          QStringLiteral("-qmp"),
                          QStringLiteral("unix:%1,server=on,wait=off").arg(QDir(folder).filePath(QStringLiteral("q.sock"))),
                          QStringLiteral("-qmp"),
                          QStringLiteral("unix:%1,server=on,wait=off").arg(QDir(folder).filePath(QStringLiteral("m.sock"))),
                          QStringLiteral("-trace"), QStringLiteral("handle_qmp_command"),
                          QStringLiteral("-D"), QDir(folder).filePath(QStringLiteral("trace.log"))};
    arguments << tinyGuestArguments(guest, image);
    // The test's own pair: node name "sysroot" under drive id "sysdisk", which the overlay and
    // qemu-io commands name.
    if (disk == SystemDisk::virtioBlk) {
        arguments << QStringLiteral("-drive")
                  << QStringLiteral("if=none,id=sysdisk,node-name=sysroot,format=qcow2,cache=writeback,file=")
                         + diskFile
                  << QStringLiteral("-device") << QStringLiteral("virtio-blk-pci,drive=sysdisk");
        return arguments;
    }
    // The system disk exactly as the command builder writes it for a Windows VM.
    HalvaneVMConfig config;
    config.os = VMOSType::windows;
    config.cpuCount = 1;
    config.memoryBytes = 256ull << 20;
    config.macAddress = QStringLiteral("52:54:00:12:34:56");
    QEMURuntimePaths paths;
    paths.executable = qemuSystemProgram();
    paths.firmwareCode = QStringLiteral("/nonexistent/code.fd");
    paths.qmpSocket = QDir(folder).filePath(QStringLiteral("q.sock"));
    paths.systemDiskPath = diskFile;
    const QStringList built = QEMUCommandBuilder::buildArguments(config, VMBundle(folder), VMAttachments(), paths);
    // Keeps each option whose value mentions id=sysdisk or drive=sysdisk, together with that
    // option, e.g. the "-drive" pair and the "-device" pair of the NVMe disk. The i + 1 bound
    // stops before the last element, which has no value after it.
    for (qsizetype i = 0; i + 1 < built.size(); ++i) {
        if (built.at(i + 1).contains(QLatin1String("id=sysdisk"))
            || built.at(i + 1).contains(QLatin1String("drive=sysdisk")))
            arguments << built.at(i) << built.at(i + 1);
    }
    return arguments;
}

// No swtpm paths here; roundTripWithTPM adds them itself.
QEMURuntimePaths TestQemuSupervisorState::qemuPaths(const QString &folder)
{
    QEMURuntimePaths paths;
    paths.executable = qemuSystemProgram();
    paths.qmpSocket = QDir(folder).filePath(QStringLiteral("q.sock"));
    return paths;
}

// Tests pass {paths.qmpSocket} to start as the whole argument list, so the fake peer is given only
// the socket path.
QEMURuntimePaths TestQemuSupervisorState::fakePaths(const QString &folder)
{
    QEMURuntimePaths paths;
    paths.executable = helperProgram(QStringLiteral("fake_qmp_peer"));
    paths.qmpSocket = QDir(folder).filePath(QStringLiteral("q.sock"));
    return paths;
}

// Connects to the second socket, so the supervisor's own connection on q.sock is left alone.
// Returns nullptr on failure, which callers turn into a QVERIFY failure.
std::unique_ptr<QMPConnection> TestQemuSupervisorState::monitor(const QString &folder)
{
    auto connection = std::make_unique<QMPConnection>();
    try {
        runTask(connection->connect(QDir(folder).filePath(QStringLiteral("m.sock")), 20), 30s);
    } catch (const std::exception &error) {
        qWarning("monitor connection failed: %s", error.what());
        return nullptr;
    }
    return connection;
}

// The 30 passed to execute is bounded again by runTask's 40 s, so a stuck reply can't hang the
// test.
QString TestQemuSupervisorState::hmp(QMPConnection &connection, const QString &commandLine)
{
    try {
        const QMPObject reply = runTask(connection.execute(
            QStringLiteral("human-monitor-command"),
            JsonObject{{QStringLiteral("command-line"), commandLine}}, std::nullopt, 30), 40s);
        return debugText(reply);
    } catch (const std::exception &error) {
        return QStringLiteral("error: ") + ErrorInfo::from(error).description;
    }
}

// Saves a paused guest that has a TPM and a fingerprint, ends that run, then restores the file in
// a second run and powers the restored guest off gracefully.
void TestQemuSupervisorState::roundTripWithTPM()
{
    STATE_REQUIRE_QEMU();
    if (swtpmProgram().isEmpty())
        QSKIP("swtpm is not installed");
    const QString folder = freshBundle();
    const QString disk = QDir(folder).filePath(QStringLiteral("disk.qcow2"));
    // 16 << 20 is 16 MiB; the helper returns an empty string on success.
    QCOMPARE(qcow2::create(disk, 16 << 20), QString());
    const QString state = QDir(folder).filePath(QStringLiteral("state.vzvmsave"));
    QEMURuntimePaths paths = qemuPaths(folder);
    paths.swtpmSocket = QDir(folder).filePath(QStringLiteral("t.sock"));
    paths.swtpmExecutable = swtpmProgram();
    QStringList arguments = qemuArguments(folder, TinyGuest::honoursPowerdown, disk);
    // The chardev points at the same socket path the supervisor is given as swtpmSocket.
    arguments << QStringLiteral("-chardev") << QStringLiteral("socket,id=chrtpm,path=%1").arg(*paths.swtpmSocket)
              << QStringLiteral("-tpmdev") << QStringLiteral("emulator,id=tpm0,chardev=chrtpm")
              << QStringLiteral("-device") << QStringLiteral("tpm-tis-device,tpmdev=tpm0");

    {
        // The inner block ends the first run, destructor included, before the second run reuses
        // the same sockets and state file.
        StateRun first(folder);
        first.supervisor.setSuspendFingerprint(stateFingerprint);
        QCOMPARE(first.run(first.supervisor.start(arguments, paths)), QStringLiteral("ok"));
        QCOMPARE(first.run(first.supervisor.pause()), QStringLiteral("ok"));
        QCOMPARE(first.run(first.supervisor.saveState(state, 900)), QStringLiteral("ok"));
        QVERIFY(first.supervisor.didBeginSavingState());
        QCOMPARE(first.supervisor.status(), VMStatus::paused);
        // QEMU's state files start with its magic "QEVM" and version 3.
        QCOMPARE(stateRead(state).left(8), QByteArray("QEVM\x00\x00\x00\x03", 8));
        // Only the owner may read or write the state file; the User flags appear too because the
        // test's user owns the file.
        QCOMPARE(QFile::permissions(state),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
        QCOMPARE(stateRead(state + QStringLiteral(".devices")), stateCompanionText);
        // The suspend path then ends the process; that power-off ends a suspend, it is no
        // forced stop.
        QCOMPARE(first.run(first.supervisor.stop(true, 0)), QStringLiteral("ok"));
        QCOMPARE(first.supervisor.stopReason()->text(), QStringLiteral("suspended"));
        QVERIFY(first.supervisor.isTerminated());
    }

    // The second QEMU logs into a fresh trace, so the checks below see only its commands.
    QFile::remove(QDir(folder).filePath(QStringLiteral("trace.log")));
    StateRun second(folder);
    // -incoming defer makes QEMU wait for migrate-incoming, and the third argument names the file
    // to load.
    const QString started = second.run(
        second.supervisor.start(QStringList{QStringLiteral("-incoming"), QStringLiteral("defer")} + arguments,
                                paths, state));
    QCOMPARE(started, QStringLiteral("ok"));
    QCOMPARE(second.supervisor.status(), VMStatus::running);
    // A successful load leaves the rejection flag clear.
    QVERIFY(!second.supervisor.restoreRejectedState());
    const QStringList commands = tracedQMPCommands(QDir(folder).filePath(QStringLiteral("trace.log")));
    QVERIFY2(commands.contains(QStringLiteral("migrate-incoming")) && commands.contains(QStringLiteral("cont")),
             qPrintable(commands.join(u' ')));
    // The restored guest still waits for the power button and powers off on it.
    QCOMPARE(second.run(second.supervisor.stop(false, 600)), QStringLiteral("ok"));
    QVERIFY(second.supervisor.isTerminated());
    QCOMPARE(second.supervisor.stopReason()->text(), VMStopReason::requested().text());
    const QStringList stopCommands = tracedQMPCommands(QDir(folder).filePath(QStringLiteral("trace.log")));
    QVERIFY2(stopCommands.contains(QStringLiteral("system_powerdown")) && !stopCommands.contains(QStringLiteral("quit")),
             qPrintable(stopCommands.join(u' ')));
}

// Runs every save case against one QEMU process in order: refused while running, saved without a
// fingerprint, resumed, then saved with one over a symbolic link.
void TestQemuSupervisorState::savingOnOneRun()
{
    STATE_REQUIRE_QEMU();
    const QString folder = freshBundle();
    const QString disk = QDir(folder).filePath(QStringLiteral("disk.qcow2"));
    QCOMPARE(qcow2::create(disk, 16 << 20), QString());
    const QString state = QDir(folder).filePath(QStringLiteral("state.vzvmsave"));
    const QString companion = state + QStringLiteral(".devices");
    StateRun run(folder);
    QCOMPARE(run.run(run.supervisor.start(qemuArguments(folder, TinyGuest::idles, disk), qemuPaths(folder))),
             QStringLiteral("ok"));

    // A running guest is not saved, and an earlier state stays.
    QVERIFY(stateWrite(state, "an earlier state"));
    run.supervisor.setSuspendFingerprint(stateFingerprint);
    // A save of a running guest comes back with the supervisor's name as its outcome text, and the
    // earlier file is left as it was.
    QCOMPARE(run.run(run.supervisor.saveState(state, 900)), run.supervisor.name());
    QCOMPARE(stateRead(state), QByteArray("an earlier state"));
    QVERIFY(!run.supervisor.didBeginSavingState());

    // Paused and without a fingerprint: the old file is replaced, no companion is written.
    run.supervisor.setSuspendFingerprint(std::nullopt);
    QCOMPARE(run.run(run.supervisor.pause()), QStringLiteral("ok"));
    // Here the file is replaced with QEMU's state, and the cleared fingerprint means no ".devices"
    // file appears.
    QCOMPARE(run.run(run.supervisor.saveState(state, 900)), QStringLiteral("ok"));
    QCOMPARE(stateRead(state).left(4), QByteArray("QEVM"));
    QVERIFY(!QFile::exists(companion));

    // QEMU refuses a second migration of a guest its first one stopped; a resume lifts that
    // and ends the hold of the save.
    QCOMPARE(run.run(run.supervisor.resume()), QStringLiteral("ok"));
    QVERIFY(!run.supervisor.didBeginSavingState());
    QCOMPARE(run.run(run.supervisor.pause()), QStringLiteral("ok"));

    // Again with a fingerprint, into a state file that is a symbolic link elsewhere: the link
    // is replaced, its target untouched.
    const QString elsewhere = QDir(folder).filePath(QStringLiteral("elsewhere"));
    QVERIFY(stateWrite(elsewhere, "keep me"));
    // The state path becomes a link to "elsewhere", which checks that the save writes a new file
    // instead of through the link.
    QVERIFY(QFile::remove(state));
    QVERIFY(QFile::link(elsewhere, state));
    run.supervisor.setSuspendFingerprint(stateFingerprint);
    QCOMPARE(run.run(run.supervisor.saveState(state, 900)), QStringLiteral("ok"));
    QVERIFY(!QFileInfo(state).isSymLink());
    QCOMPARE(stateRead(elsewhere), QByteArray("keep me"));
    QCOMPARE(stateRead(companion), stateCompanionText);
    // 64 digits per value plus "devices=" (8), "engine=" (7) and two newlines gives 64 + 64 + 17 =
    // 145 bytes.
    QCOMPARE(stateRead(companion).size(), qsizetype(64 + 64 + 17));
    QVERIFY(run.supervisor.didBeginSavingState());
    QCOMPARE(run.supervisor.status(), VMStatus::paused);

    // A graceful stop leaves the saved guest stopped: the resume above sent the only "cont".
    QCOMPARE(run.run(run.supervisor.stop(false, 0)), QStringLiteral("ok"));
    // Counts over the whole run's trace: the resume sent the one "cont", and neither the save nor
    // the graceful stop sent another.
    QCOMPARE(int(tracedQMPCommands(QDir(folder).filePath(QStringLiteral("trace.log")))
                     .count(QStringLiteral("cont"))),
             1);
}

// The NVMe device blocks migration, so the save fails before any data moves. Unlike the running
// case, the earlier state file and its companion are both gone afterwards.
void TestQemuSupervisorState::savingRefusedForNVMe()
{
    STATE_REQUIRE_QEMU();
    const QString folder = freshBundle();
    const QString disk = QDir(folder).filePath(QStringLiteral("disk.qcow2"));
    QCOMPARE(qcow2::create(disk, 16 << 20), QString());
    const QString state = QDir(folder).filePath(QStringLiteral("state.vzvmsave"));
    QVERIFY(stateWrite(state, "an earlier state"));
    // A stale companion, checked below to be removed along with the state file.
    QVERIFY(stateWrite(state + QStringLiteral(".devices"), "devices=a\nengine=b\n"));
    StateRun run(folder);
    run.supervisor.setSuspendFingerprint(stateFingerprint);
    const QStringList arguments = qemuArguments(folder, TinyGuest::idles, disk, SystemDisk::builderNVMe);
    // Guards the premise: if the builder stopped emitting an NVMe device, the refusal below would
    // test nothing.
    QVERIFY2(arguments.join(u' ').contains(QLatin1String("nvme,drive=sysdisk")), qPrintable(arguments.join(u' ')));
    QCOMPARE(run.run(run.supervisor.start(arguments, qemuPaths(folder))), QStringLiteral("ok"));
    QCOMPARE(run.run(run.supervisor.pause()), QStringLiteral("ok"));

    const QString outcome = run.run(run.supervisor.saveState(state, 900));
    // QEMU's blocker text comes through word for word, including the device's PCI path.
    QCOMPARE(outcome, QStringLiteral("State blocked by non-migratable device '0000:00:01.0/nvme'"));
    // Nothing ran, so nothing is cancelled; the descriptor QEMU did not take is dropped.
    const QStringList commands = tracedQMPCommands(QDir(folder).filePath(QStringLiteral("trace.log")));
    QVERIFY2(!commands.contains(QStringLiteral("migrate_cancel")) && commands.contains(QStringLiteral("closefd")),
             qPrintable(commands.join(u' ')));
    QVERIFY(!QFile::exists(state));
    QVERIFY(!QFile::exists(state + QStringLiteral(".devices")));
    QVERIFY(!run.supervisor.didBeginSavingState());
    QCOMPARE(run.supervisor.status(), VMStatus::paused);
}

// Kills QEMU while the supervisor waits for a save to finish, and expects an exit error with
// nothing left on disk and no cancel sent.
void TestQemuSupervisorState::saveWhenQEMUDiesMidWait()
{
    STATE_REQUIRE_QEMU();
    const QString folder = freshBundle();
    const QString disk = QDir(folder).filePath(QStringLiteral("disk.qcow2"));
    QCOMPARE(qcow2::create(disk, 16 << 20), QString());
    const QString state = QDir(folder).filePath(QStringLiteral("state.vzvmsave"));
    const QString trace = QDir(folder).filePath(QStringLiteral("trace.log"));
    StateRun run(folder);
    run.supervisor.setSuspendFingerprint(stateFingerprint);
    QCOMPARE(run.run(run.supervisor.start(qemuArguments(folder, TinyGuest::idles, disk), qemuPaths(folder))),
             QStringLiteral("ok"));
    QCOMPARE(run.run(run.supervisor.pause()), QStringLiteral("ok"));
    // A slow channel keeps the migration running while QEMU is killed.
    std::unique_ptr<QMPConnection> side = monitor(folder);
    QVERIFY(side);
    // Through the test's own monitor, 4096 bytes per second keeps the migration active long after
    // the first status query.
    runTask(side->execute(QStringLiteral("migrate-set-parameters"),
                          JsonObject{{QStringLiteral("max-bandwidth"), 4096}}, std::nullopt, 10));

    // The task is created but not driven, so its waits only advance when the clock is moved.
    Task<void> saving = run.supervisor.saveState(state, 900);
    // The clock stands still, so the wait sleeps after its first query until QEMU has gone.
    QVERIFY(QTest::qWaitFor([&] { return tracedQMPCommands(trace).count(QStringLiteral("query-migrate")) >= 1; },
                            30000));
    // Gives the save 200 ms of real time, in which a finished migration would have completed the
    // task.
    QTest::qWait(200);
    QVERIFY(!saving.isDone());
    ::kill(pid_t(run.supervisor.processID()), SIGKILL);
    // Waits in real time until the supervisor has seen the process die.
    QVERIFY(QTest::qWaitFor([&] { return run.supervisor.isTerminated(); }, 30000));
    // Driving the save now gives the process-exit error, not a save or timeout message.
    QCOMPARE(run.run(std::move(saving)), QStringLiteral("The VM process exited unexpectedly."));
    // No cancel is sent to a process that no longer exists.
    QVERIFY(!tracedQMPCommands(trace).contains(QStringLiteral("migrate_cancel")));
    QVERIFY(!QFile::exists(state));
    QVERIFY(!QFile::exists(state + QStringLiteral(".devices")));
    QVERIFY(!run.supervisor.didBeginSavingState());
}

void TestQemuSupervisorState::saveFailuresReported_data()
{
    // The fake peer answers every status query with this row's value, so the status never changes.
    QTest::addColumn<QString>("status"); // the reply of every "query-migrate"
    QTest::addColumn<double>("timeout");
    QTest::addColumn<QString>("outcome");
    // For the timeout rows, 150 is the ceiling on status queries after the cancel; the test also
    // allows down to two thirds of it.
    QTest::addColumn<int>("pollsAfterCancel"); // -1: no "migrate_cancel"

    QTest::newRow("failed with a reason")
        << R"({"status": "failed", "error-desc": "disk full while writing"})" << 900.0
        << "disk full while writing" << -1;
    QTest::newRow("failed without a reason") << R"({"status": "failed"})" << 900.0
                                             << "Saving the VM state failed." << -1;
    // An empty error-desc counts as no reason and gives the generic text.
    QTest::newRow("failed with an empty reason") << R"({"status": "failed", "error-desc": ""})" << 900.0
                                                 << "Saving the VM state failed." << -1;
    // A non-string error-desc is ignored, so a cancelled migration gives the generic text.
    QTest::newRow("cancelled") << R"({"status": "cancelled", "error-desc": 7})" << 900.0
                               << "Saving the VM state failed." << -1;
    // Polled at once and every 200 ms until 30 s have passed: up to 150 queries.
    QTest::newRow("still active past the timeout") << R"({"status": "active"})" << 5.0
                                                   << "Saving the VM state timed out." << 150;
    // A zero timeout also ends in the cancel and the full 30 s of polling after it.
    QTest::newRow("zero timeout") << R"({"status": "active"})" << 0.0
                                  << "Saving the VM state timed out." << 150;
}

// Runs each save failure against the fake peer and checks the outcome, the cleanup on disk and the
// order of commands.
void TestQemuSupervisorState::saveFailuresReported()
{
    QFETCH(QString, status);
    QFETCH(double, timeout);
    QFETCH(QString, outcome);
    QFETCH(int, pollsAfterCancel);

    const QString folder = freshBundle();
    const QString commandLog = QDir(folder).filePath(QStringLiteral("commands.log"));
    const QString state = QDir(folder).filePath(QStringLiteral("state.vzvmsave"));
    // An earlier state file that every failure must remove.
    QVERIFY(stateWrite(state, "an earlier state"));
    // For the "failed with a reason" row the script becomes {"query-migrate": {"return":
    // {"status": "failed", "error-desc": "disk full while writing"}}}.
    qputenv("FAKE_QMP_SCRIPT", QStringLiteral(R"({"query-migrate": {"return": %1}})").arg(status).toUtf8());
    qputenv("FAKE_QMP_LOG", commandLog.toUtf8());
    LogCapture log;
    StateRun run(folder);
    run.supervisor.setSuspendFingerprint(stateFingerprint);
    const QEMURuntimePaths paths = fakePaths(folder);
    // The fake peer's only argument is its socket path.
    QCOMPARE(run.run(run.supervisor.start({paths.qmpSocket}, paths)), QStringLiteral("ok"));
    QCOMPARE(run.run(run.supervisor.pause()), QStringLiteral("ok"));

    // The clock moves in small steps, each after a turn of real time: a poll's reply that is
    // late on a busy machine still comes before the next poll is due, so the count below
    // measures the supervisor's pace, not the host's.
    QCOMPARE(run.run(run.supervisor.saveState(state, timeout)), outcome);
    QVERIFY(!QFile::exists(state));
    QVERIFY(!QFile::exists(state + QStringLiteral(".devices")));
    QVERIFY(!run.supervisor.didBeginSavingState());

    const QStringList commands = fileLines(commandLog);
    // The pause sends "stop"; the save then hands over a descriptor, starts the migration and
    // polls, in this order.
    QCOMPARE(commands.mid(0, 5), (QStringList{"qmp_capabilities", "stop", "getfd", "migrate", "query-migrate"}));
    const qsizetype cancel = commands.indexOf(QStringLiteral("migrate_cancel"));
    // Failed and cancelled rows end here, because no cancel may follow a migration that has
    // already ended.
    if (pollsAfterCancel < 0) {
        QCOMPARE(cancel, qsizetype(-1));
        return;
    }
    // Index 0 is qmp_capabilities, so a cancel found at any index is above 0.
    QVERIFY(cancel > 0);
    // Every 200 ms for 30 s: at most 150 polls; fewer when a reply arrives after the clock
    // has moved on.
    const int polls = int(commands.mid(cancel + 1).count(QStringLiteral("query-migrate")));
    // For 150 the bounds are 100 to 150 polls; the integer division 150 * 2 / 3 gives 100.
    QVERIFY2(polls <= pollsAfterCancel && polls >= pollsAfterCancel * 2 / 3, qPrintable(QString::number(polls)));
    // The supervisor gives up after 30 s of an unstopped migration and logs it with its name.
    QVERIFY(log.contains(QStringLiteral("Migration still not stopped 30.000000 s after the cancel: %1")
                             .arg(run.supervisor.name())));
}

namespace {
// corrupt is junk after a valid header; the two pipe kinds give QEMU a FIFO that never sends data;
// noIncomingOption loads the junk file into a QEMU started without -incoming.
enum class StateFileKind { corrupt, pipeWithoutData, pipeThenStop, noIncomingOption };
} // namespace

void TestQemuSupervisorState::restoreVerdicts_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("rejected");
    QTest::addColumn<QString>("outcomeContains");

    // An empty expected text matches any outcome, since QString::contains("") is always true.
    QTest::newRow("corrupt file") << int(StateFileKind::corrupt) << true << "";
    // A load that never finishes reaches its 900 s deadline and reports the same timed-out text as
    // a save.
    QTest::newRow("load still running at its deadline")
        << int(StateFileKind::pipeWithoutData) << false << "Saving the VM state timed out.";
    QTest::newRow("stop during the load") << int(StateFileKind::pipeThenStop) << false << "";
    QTest::newRow("migrate-incoming refused")
        << int(StateFileKind::noIncomingOption) << false << "'-incoming' was not specified on the command line";
}

void TestQemuSupervisorState::restoreVerdicts()
{
    QFETCH(int, kind);
    QFETCH(bool, rejected);
    QFETCH(QString, outcomeContains);
    STATE_REQUIRE_QEMU();

    const QString folder = freshBundle();
    const QString disk = QDir(folder).filePath(QStringLiteral("disk.qcow2"));
    QCOMPARE(qcow2::create(disk, 16 << 20), QString());
    const QString state = QDir(folder).filePath(QStringLiteral("state.vzvmsave"));
    const QString trace = QDir(folder).filePath(QStringLiteral("trace.log"));
    // -1 means no pipe was opened, which the scope guard checks before closing.
    int writer = -1;
    if (StateFileKind(kind) == StateFileKind::corrupt || StateFileKind(kind) == StateFileKind::noIncomingOption) {
        // QEMU's 8-byte header followed by 4096 bytes that are not valid state, so the load starts
        // and then fails.
        QByteArray junk("QEVM\x00\x00\x00\x03", 8);
        for (int i = 0; i < 4096; ++i)
            junk.append(char(i * 31 + 7));
        QVERIFY(stateWrite(state, junk));
    } else {
        // A pipe the test holds open: QEMU waits for bytes that never come.
        QVERIFY(::mkfifo(QFile::encodeName(state).constData(), 0600) == 0);
        // Opening read-write keeps open() from blocking on a FIFO with no reader on Linux. Holding
        // a writer end means QEMU's reads wait instead of seeing end of file.
        writer = ::open(QFile::encodeName(state).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(writer >= 0);
    }
    // Closes the pipe on every exit, including a QVERIFY that returns early.
    const auto closeWriter = qScopeGuard([&] {
        if (writer >= 0)
            ::close(writer);
    });

    QStringList arguments = qemuArguments(folder, TinyGuest::idles, disk);
    // Every kind but noIncomingOption starts QEMU waiting for the incoming migration.
    if (StateFileKind(kind) != StateFileKind::noIncomingOption)
        arguments = QStringList{QStringLiteral("-incoming"), QStringLiteral("defer")} + arguments;
    StateRun run(folder);
    Task<void> starting = run.supervisor.start(arguments, qemuPaths(folder), state);
    // For the pipe kinds, waits until the restore has sent its first status query or finished, so
    // the stop or the deadline hits a load in progress.
    if (StateFileKind(kind) == StateFileKind::pipeThenStop || StateFileKind(kind) == StateFileKind::pipeWithoutData)
        QVERIFY(drive(run.clock, [&] {
            return starting.isDone() || tracedQMPCommands(trace).contains(QStringLiteral("query-migrate"));
        }));
    if (StateFileKind(kind) == StateFileKind::pipeThenStop) {
        // A forced stop while the load is blocked on the pipe; the start task must then fail, not
        // report "ok".
        Task<void> stopping = run.supervisor.stop(true, 0);
        QCOMPARE(run.run(std::move(stopping)), QStringLiteral("ok"));
    }
    // Once the load waits, the clock may run in large steps to its 900 s deadline.
    const QString outcome =
        run.run(std::move(starting), StateFileKind(kind) == StateFileKind::pipeWithoutData ? 2000ms : 20ms);
    // Every row is a failed start; the row's text must appear in its outcome.
    QVERIFY2(outcome != QStringLiteral("ok") && outcome.contains(outcomeContains), qPrintable(outcome));
    // Only the corrupt file counts as a rejected state; a timeout, a stop or a refused command
    // does not.
    QCOMPARE(run.supervisor.restoreRejectedState(), rejected);
    QCOMPARE(run.supervisor.status(), VMStatus::stopped);
}

// Switches the running system disk onto two new overlays in turn through numbered links in the run
// directory. It then checks on disk where each guest write landed.
void TestQemuSupervisorState::overlaySwitches()
{
    STATE_REQUIRE_QEMU();
    const QString folder = freshBundle();
    const QDir bundle(folder);
    const QString runtime = bundle.filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QDir().mkpath(bundle.filePath(QStringLiteral("Snapshots/one"))));
    QVERIFY(QDir().mkpath(bundle.filePath(QStringLiteral("Snapshots/two"))));
    const QString base = bundle.filePath(QStringLiteral("base.qcow2"));
    const QString live = bundle.filePath(QStringLiteral("disk.qcow2"));
    const QString movedOne = bundle.filePath(QStringLiteral("Snapshots/one/disk.qcow2"));
    const QString movedTwo = bundle.filePath(QStringLiteral("Snapshots/two/disk.qcow2"));
    QCOMPARE(qcow2::create(base, 16 << 20), QString());
    // 0xaa over the first 64 KiB of base and 0xcc over the next 64 KiB of live, so each layer owns
    // data the later reads can tell apart.
    QCOMPARE(qcow2::write(base, 0xaa, 0, 65536), QString());
    QCOMPARE(runDiskTool(QStringLiteral("qemu-img"),
                         {"create", "-f", "qcow2", "-b", base, "-F", "qcow2", live}),
             QString());
    QCOMPARE(qcow2::write(live, 0xcc, 65536, 65536), QString());
    const QString link0 = QDir(runtime).filePath(QStringLiteral("sys-0.qcow2"));
    const QString link1 = QDir(runtime).filePath(QStringLiteral("sys-1.qcow2"));
    const QString link2 = QDir(runtime).filePath(QStringLiteral("sys-2.qcow2"));
    // QEMU opens the disk through link 0.
    QVERIFY(QFile::link(live, link0));
    // Left by an earlier failed attempt.
    QVERIFY(QFile::link(base, link1));

    const QString trace = bundle.filePath(QStringLiteral("trace.log"));
    StateRun run(folder);
    // Set before start, so the overlay switches place their links here.
    run.supervisor.setRuntimeDirectory(runtime);
    QCOMPARE(run.run(run.supervisor.start(qemuArguments(folder, TinyGuest::idles, link0), qemuPaths(folder))),
             QStringLiteral("ok"));
    std::unique_ptr<QMPConnection> side = monitor(folder);
    QVERIFY(side);

    // First switch, with the moved image's backing path rewritten to a relative one.
    QVERIFY(QFile::rename(live, movedOne));
    QCOMPARE(runDiskTool(QStringLiteral("qemu-img"),
                         {"create", "-f", "qcow2", "-b", movedOne, "-F", "qcow2", live}),
             QString());
    // Rewrites the moved image's absolute base path to one relative to Snapshots/one, since two
    // levels up is the bundle.
    const ParentRewrite rewrite{base, QStringLiteral("../../base.qcow2")};
    QCOMPARE(run.run(run.supervisor.attachSystemDiskOverlay(live, movedOne, rewrite)), QStringLiteral("ok"));
    const QString firstNode = run.supervisor.systemDiskTopNode();
    // "snap" followed by exactly eight lowercase hex digits.
    QVERIFY2(QRegularExpression(QStringLiteral("^snap[0-9a-f]{8}$")).match(firstNode).hasMatch(), qPrintable(firstNode));
    // Link 0 now resolves to the moved file because that file was renamed, and link 1, which
    // pointed at base, now points to the new live.
    QCOMPARE(run.supervisor.systemDiskLinkIndex(), 1);
    QCOMPARE(stateLinkTarget(link0), movedOne);
    QCOMPARE(stateLinkTarget(link1), live);
    // Asks QEMU itself which node is on top, which must agree with what the supervisor records.
    QCOMPARE(runTask(run.supervisor.querySystemDiskTopNode()), std::optional<QString>(firstNode));
    const QStringList commands = tracedQMPCommands(trace);
    const qsizetype add = commands.indexOf(QStringLiteral("blockdev-add"));
    // Add the new node, rewrite the backing path, then switch; the rewrite comes before the
    // switch.
    QCOMPARE(commands.mid(add, 3), (QStringList{"blockdev-add", "change-backing-file", "blockdev-snapshot"}));
    const QString traced = stateTraceText(trace);
    // The trace shows the backing rewrite was aimed at the original node, and that the new node
    // was opened through link 1, not through live's own path.
    QVERIFY2(traced.contains(QStringLiteral("\"image-node-name\": \"sysroot\"")), qPrintable(traced));
    QVERIFY2(traced.contains(QStringLiteral("\"filename\": \"%1\"").arg(link1)), qPrintable(traced));

    // A write of the guest lands in the new top.
    QVERIFY(!hmp(*side, QStringLiteral("qemu-io sysdisk \"write -P 0xbb 0 4k\"")).startsWith(u"error"));

    // Second switch, no rewrite.
    QVERIFY(QFile::rename(live, movedTwo));
    // The current live, which holds the 0xbb write, moves to Snapshots/two under a fresh live.
    QCOMPARE(runDiskTool(QStringLiteral("qemu-img"),
                         {"create", "-f", "qcow2", "-b", movedTwo, "-F", "qcow2", live}),
             QString());
    QCOMPARE(run.run(run.supervisor.attachSystemDiskOverlay(live, movedTwo, std::nullopt)), QStringLiteral("ok"));
    const QString secondNode = run.supervisor.systemDiskTopNode();
    QVERIFY(secondNode != firstNode);
    // Link 2 is new; links 0 and 1 now resolve to the renamed files.
    QCOMPARE(run.supervisor.systemDiskLinkIndex(), 2);
    QCOMPARE(stateLinkTarget(link0), movedOne);
    QCOMPARE(stateLinkTarget(link1), movedTwo);
    QCOMPARE(stateLinkTarget(link2), live);
    // Without a rewrite the second switch sends no change-backing-file, so the total stays at the
    // first one.
    QCOMPARE(int(tracedQMPCommands(trace).count(QStringLiteral("change-backing-file"))), 1);
    QVERIFY(!hmp(*side, QStringLiteral("qemu-io sysdisk \"write -P 0xdd 8192 4k\"")).startsWith(u"error"));

    // The test's monitor is closed before the forced stop.
    side.reset();
    QCOMPARE(run.run(run.supervisor.stop(true, 0)), QStringLiteral("ok"));

    // On disk afterwards: each write in the image that was on top, older layers unchanged,
    // and the rewritten backing path in the first moved image's header.
    QCOMPARE(qcow2::backingPath(movedOne), std::optional<QString>(QStringLiteral("../../base.qcow2")));
    QCOMPARE(qcow2::backingPath(movedTwo), std::optional<QString>(movedOne));
    // Reads go through each chain. live shows 0xdd from its own write and 0xbb from movedTwo.
    // movedTwo shows 0xbb and base's 0xaa at 8192. movedOne shows base's 0xaa at 0, so the 0xbb
    // write did not land in it.
    QCOMPARE(stateReadPattern(live, 0xdd, 8192, 4096), QString());
    QCOMPARE(stateReadPattern(live, 0xbb, 0, 4096), QString());
    QCOMPARE(stateReadPattern(movedTwo, 0xbb, 0, 4096), QString());
    QCOMPARE(stateReadPattern(movedTwo, 0xaa, 8192, 4096), QString());
    QCOMPARE(stateReadPattern(movedOne, 0xaa, 0, 4096), QString());
    QCOMPARE(stateReadPattern(movedOne, 0xcc, 65536, 65536), QString());
    QVERIFY(qcow2::isConsistent(movedOne));
    QVERIFY(qcow2::isConsistent(live));
}

// A blockdev-add that fails must leave the links, top node and link index as they were.
void TestQemuSupervisorState::overlayAddFailureUndoesLinks()
{
    STATE_REQUIRE_QEMU();
    const QString folder = freshBundle();
    const QDir bundle(folder);
    const QString runtime = bundle.filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QDir().mkpath(bundle.filePath(QStringLiteral("Snapshots/one"))));
    const QString live = bundle.filePath(QStringLiteral("disk.qcow2"));
    const QString moved = bundle.filePath(QStringLiteral("Snapshots/one/disk.qcow2"));
    QCOMPARE(qcow2::create(live, 16 << 20), QString());
    const QString link0 = QDir(runtime).filePath(QStringLiteral("sys-0.qcow2"));
    const QString link1 = QDir(runtime).filePath(QStringLiteral("sys-1.qcow2"));
    QVERIFY(QFile::link(live, link0));
    const QString trace = bundle.filePath(QStringLiteral("trace.log"));
    StateRun run(folder);
    run.supervisor.setRuntimeDirectory(runtime);
    QCOMPARE(run.run(run.supervisor.start(qemuArguments(folder, TinyGuest::idles, link0), qemuPaths(folder))),
             QStringLiteral("ok"));

    // The new top is no qcow2 image.
    QVERIFY(QFile::rename(live, moved));
    // 64 KiB of "x" in place of the live image, so QEMU rejects it as qcow2.
    QVERIFY(stateWrite(live, QByteArray(65536, 'x')));
    const QString outcome = run.run(run.supervisor.attachSystemDiskOverlay(
        live, moved, ParentRewrite{QStringLiteral("a"), QStringLiteral("b")}));
    QVERIFY2(outcome.contains(QLatin1String("qcow2")), qPrintable(outcome));
    const QStringList commands = tracedQMPCommands(trace);
    // blockdev-add is the last command traced, so neither the backing rewrite nor the switch was
    // sent.
    QCOMPARE(commands.last(), QStringLiteral("blockdev-add"));
    // Link 0 still names the live path, and the link 1 made for the attempt is removed.
    QCOMPARE(stateLinkTarget(link0), live);
    QVERIFY(!QFileInfo(link1).isSymLink());
    QCOMPARE(run.supervisor.systemDiskTopNode(), QStringLiteral("sysroot"));
    QCOMPARE(run.supervisor.systemDiskLinkIndex(), 0);
}

// With no runtime directory, the switch uses the image paths directly and keeps link index 0.
void TestQemuSupervisorState::overlayWithoutRunDirectory()
{
    STATE_REQUIRE_QEMU();
    const QString folder = freshBundle();
    const QDir bundle(folder);
    QVERIFY(QDir().mkpath(bundle.filePath(QStringLiteral("Snapshots/one"))));
    const QString live = bundle.filePath(QStringLiteral("disk.qcow2"));
    const QString moved = bundle.filePath(QStringLiteral("Snapshots/one/disk.qcow2"));
    QCOMPARE(qcow2::create(live, 16 << 20), QString());
    QCOMPARE(qcow2::write(live, 0xaa, 0, 65536), QString());
    const QString trace = bundle.filePath(QStringLiteral("trace.log"));
    StateRun run(folder);
    QCOMPARE(run.run(run.supervisor.start(qemuArguments(folder, TinyGuest::idles, live), qemuPaths(folder))),
             QStringLiteral("ok"));
    QVERIFY(QFile::rename(live, moved));
    QCOMPARE(runDiskTool(QStringLiteral("qemu-img"), {"create", "-f", "qcow2", "-b", moved, "-F", "qcow2", live}),
             QString());
    QCOMPARE(run.run(run.supervisor.attachSystemDiskOverlay(live, moved, std::nullopt)), QStringLiteral("ok"));
    QVERIFY(run.supervisor.systemDiskTopNode().startsWith(u"snap"));
    QCOMPARE(run.supervisor.systemDiskLinkIndex(), 0);
    const QString traced = stateTraceText(trace);
    // The new node was opened by live's own path.
    QVERIFY2(traced.contains(QStringLiteral("\"filename\": \"%1\"").arg(live)), qPrintable(traced));
    QVERIFY(!tracedQMPCommands(trace).contains(QStringLiteral("change-backing-file")));
}

void TestQemuSupervisorState::overlayErrorsAfterAdd_data()
{
    // The fake peer's replies for this row, keyed by command name.
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("rewrite");
    QTest::addColumn<QString>("outcome");
    // Command names logged after blockdev-add, in order.
    QTest::addColumn<QStringList>("commandsAfterAdd");
    // Empty when the row expects no particular log line.
    QTest::addColumn<QString>("logged");

    // The switch reports an error, but query-block lists another device first and sysdisk with the
    // added node on top; the row expects this read as success.
    const QString tookEffect = QStringLiteral(
        R"({"blockdev-snapshot": {"error": "switch reported a failure"},
            "query-block": {"return": [{"device": "other"}, {"device": "sysdisk", "inserted": {"node-name": "$blockdev-add.node-name"}}]}})");
    // The switch reports an error and sysdisk still has sysroot on top, so the switch did not
    // happen.
    const QString didNot = QStringLiteral(
        R"({"blockdev-snapshot": {"error": "switch reported a failure"},
            "query-block": {"return": [{"device": "sysdisk", "inserted": {"node-name": "sysroot"}}]}})");
    QTest::newRow("switch error but the switch took effect")
        << tookEffect << true << "ok"
        << QStringList{"change-backing-file", "blockdev-snapshot", "query-block"}
        << "blockdev-snapshot reported an error but the disk switch took effect; treating it as success: "
           "switch reported a failure";
    // The rollback undoes the rewrite with a second change-backing-file, then deletes the added
    // node.
    QTest::newRow("switch error, rolled back with the rewrite")
        << didNot << true << "switch reported a failure"
        << QStringList{"change-backing-file", "blockdev-snapshot", "query-block", "change-backing-file", "blockdev-del"}
        << "";
    // Without a rewrite there is nothing to undo but the added node.
    QTest::newRow("switch error, rolled back without a rewrite")
        << didNot << false << "switch reported a failure"
        << QStringList{"blockdev-snapshot", "query-block", "blockdev-del"} << "";
    // A failed rewrite is not reverted and the switch is never sent; the failing query-block still
    // leads to deleting the node.
    QTest::newRow("rewrite error, its revert not sent")
        << QStringLiteral(R"({"change-backing-file": {"error": "read-only image"}, "query-block": {"error": "no"}})")
        << true << "read-only image" << QStringList{"change-backing-file", "query-block", "blockdev-del"} << "";
}

// Runs each failure after the add against the fake peer, then checks the command order, the link
// state and the log.
void TestQemuSupervisorState::overlayErrorsAfterAdd()
{
    QFETCH(QString, script);
    QFETCH(bool, rewrite);
    QFETCH(QString, outcome);
    QFETCH(QStringList, commandsAfterAdd);
    QFETCH(QString, logged);

    const QString folder = freshBundle();
    const QString runtime = QDir(folder).filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(runtime));
    // Neither image is created here, because the fake peer never opens them.
    const QString live = QDir(folder).filePath(QStringLiteral("disk.qcow2"));
    const QString moved = QDir(folder).filePath(QStringLiteral("moved.qcow2"));
    const QString link0 = QDir(runtime).filePath(QStringLiteral("sys-0.qcow2"));
    const QString link1 = QDir(runtime).filePath(QStringLiteral("sys-1.qcow2"));
    QVERIFY(QFile::link(live, link0));
    const QString commandLog = QDir(folder).filePath(QStringLiteral("commands.log"));
    qputenv("FAKE_QMP_SCRIPT", script.toUtf8());
    qputenv("FAKE_QMP_LOG", commandLog.toUtf8());
    LogCapture log;
    StateRun run(folder);
    run.supervisor.setRuntimeDirectory(runtime);
    const QEMURuntimePaths paths = fakePaths(folder);
    QCOMPARE(run.run(run.supervisor.start({paths.qmpSocket}, paths)), QStringLiteral("ok"));

    std::optional<ParentRewrite> parentRewrite;
    if (rewrite)
        parentRewrite = ParentRewrite{QStringLiteral("/old/base.qcow2"), QStringLiteral("../base.qcow2")};
    // The outcome is "ok" or the error text of the failing command.
    QCOMPARE(run.run(run.supervisor.attachSystemDiskOverlay(live, moved, parentRewrite)), outcome);
    const QStringList commands = fileLines(commandLog);
    const qsizetype add = commands.indexOf(QStringLiteral("blockdev-add"));
    // qmp_capabilities comes first, so blockdev-add has an index above 0.
    QVERIFY(add > 0);
    QCOMPARE(commands.mid(add + 1), commandsAfterAdd);
    // On success the state matches a real switch: new top node, link 1 to live, link 0 to moved.
    // Otherwise everything is as before the call.
    if (outcome == QStringLiteral("ok")) {
        QVERIFY(run.supervisor.systemDiskTopNode().startsWith(u"snap"));
        QCOMPARE(run.supervisor.systemDiskLinkIndex(), 1);
        QCOMPARE(stateLinkTarget(link0), moved);
        QCOMPARE(stateLinkTarget(link1), live);
    } else {
        QCOMPARE(run.supervisor.systemDiskTopNode(), QStringLiteral("sysroot"));
        QCOMPARE(run.supervisor.systemDiskLinkIndex(), 0);
        QCOMPARE(stateLinkTarget(link0), live);
        QVERIFY(!QFileInfo(link1).isSymLink());
    }
    if (!logged.isEmpty())
        QVERIFY2(log.contains(logged), qPrintable(log.messages().join(u'\n')));
}

// On a supervisor that never started, both operations give its name as their outcome and the top
// node query returns nothing; no QEMU is needed.
void TestQemuSupervisorState::overlayOnEndedRun()
{
    const QString folder = freshBundle();
    StateRun run(folder);
    QCOMPARE(run.run(run.supervisor.attachSystemDiskOverlay(QStringLiteral("/a"), QStringLiteral("/b"), std::nullopt)),
             run.supervisor.name());
    QCOMPARE(run.run(run.supervisor.saveState(QDir(folder).filePath(QStringLiteral("s")), 900)), run.supervisor.name());
    QCOMPARE(runTask(run.supervisor.querySystemDiskTopNode()), std::optional<QString>());
}

HALVANE_TEST_MAIN(TestQemuSupervisorState)

#include "tst_qemusupervisorstate.moc"
