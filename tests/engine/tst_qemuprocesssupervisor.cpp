/*
 * Exercises QEMUProcessSupervisor end to end: starting QEMU (the real qemu-system-aarch64 with a
 * tiny guest, or the fake_qmp_peer helper scripted through FAKE_QMP_SCRIPT), optional swtpm and
 * render-server companions, status streams, QMP-driven pause, resume, keys and shutdown, the stop
 * paths, and the accelerated-driver verdicts. Each test makes a fresh bundle folder and wraps one
 * supervisor in a Run that owns a ManualClock; drive and driven advance that clock until a task or
 * condition settles, so timeouts are measured in clock time. Results are read from statuses, stop
 * reasons, captured log messages, QMP commands QEMU traces to trace.log, and /proc entries of the
 * spawned processes. Tests that need real QEMU or swtpm skip when those programs are not
 * installed.
 */
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"

#include "core/async/Clock.h"
#include "core/logging/Logger.h"
#include "engine/qemu/AcceleratedDriverRegistry.h"
#include "models/HalvaneError.h"
#include "support/QemuPeers.h"
#include "support/StreamReading.h"
#include "support/SupervisorDriving.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace halvane;
using namespace halvane::test;
using namespace std::chrono_literals;

namespace {

using DriverStatus = AcceleratedDriverProbe::Status;

QString reasonText(const std::optional<VMStopReason> &reason)
{
    return reason ? reason->text() : QStringLiteral("<none>");
}

// Reads the state letter from /proc/<pid>/stat, two characters after the last ')', since the
// command name in parentheses may itself hold spaces or ')'. A zombie ('Z') has exited but not
// been reaped and counts as dead, as do a missing entry and any pid ≤ 0.
bool isAlive(qint64 pid)
{
    if (pid <= 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text.at(close + 2) != 'Z';
}



// A socket file nobody listens on.
bool makeDeadSocket(const QString &path)
{
    // Binding creates the socket file; closing without listening leaves the file on disk with
    // nobody accepting on it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    // The address was zero-initialised, so the copied path stays NUL-terminated provided it is
    // shorter than sun_path.
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Reads the NAME=value entries of /proc/<pid>/environ; an empty map when the file cannot be
// opened, for example once the process is gone.
QMap<QString, QString> environmentOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    QMap<QString, QString> result;
    if (!file.open(QIODevice::ReadOnly))
        return result;
    // Entries are NUL-separated; the empty piece after the final NUL, and any entry without a
    // name, fail the equals > 0 test and are skipped.
    for (const QByteArray &entry : file.readAll().split('\0')) {
        const qsizetype equals = entry.indexOf('=');
        if (equals > 0)
            result.insert(QString::fromUtf8(entry.left(equals)), QString::fromUtf8(entry.mid(equals + 1)));
    }
    return result;
}

// One supervised run on a manual clock, with a status subscriber from the start.
struct Run
{
    // connectTimeout is in seconds: the default of 600 never runs out in these tests, while the
    // start test passes 2 for its unreachable-socket row. Subscribing in the constructor records
    // the initial stopped status before anything else happens.
    Run(const QString &bundleDirectory, double connectTimeout = 600)
        : supervisor(QUuid::createUuid(), windowsConfig(), VMBundle(bundleDirectory), connectTimeout, clock)
    {
        statuses.emplace(readToEnd(supervisor.statusUpdates()));
    }

    // Force-stops a process still running, with no grace, so no QEMU or helper outlives the test,
    // then drives the clock until the supervisor has let go of its process or ended.
    ~Run()
    {
        if (!supervisor.isTerminated() && supervisor.processID() != 0) {
            Task<void> stopping = supervisor.stop(true, 0);
            drive(clock, [&] { return stopping.isDone(); });
        }
        drive(clock, [&] { return supervisor.processID() == 0 || supervisor.isTerminated(); });
    }

    // Only the OS type is set; the bundle folder supplies the VM's name.
    static HalvaneVMConfig windowsConfig()
    {
        HalvaneVMConfig config;
        config.os = VMOSType::windows;
        return config;
    }

    // Runs the start on the clock and returns its outcome as text, which the tests compare against
    // "ok" or an expected error message.
    QString start(const QStringList &arguments, const QEMURuntimePaths &paths)
    {
        return driven(clock, supervisor.start(arguments, paths));
    }

    // Every status the first subscriber saw, once the run has ended.
    QList<VMStatus> seenStatuses()
    {
        // An empty list when the status stream never finishes within the drive.
        if (!drive(clock, [&] { return statuses->isDone(); }))
            return {};
        return statuses->result();
    }

    // Declared before the supervisor so it is constructed first and can be passed to the
    // supervisor's constructor; members are initialised in declaration order.
    ManualClock clock;
    QEMUProcessSupervisor supervisor;
    // Optional only so it can be filled in the constructor body after the supervisor exists.
    std::optional<Task<QList<VMStatus>>> statuses;
};

// File name of the tiny guest image written into each bundle.
const QString tinyGuestFile = QStringLiteral("guest.bin");

} // namespace

class TestQemuProcessSupervisor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    // Each _data slot fills the rows for the test slot of the same name, following the QTest
    // convention.
    void start_data();
    void start();
    void secondStartRefused();
    void qemuEnvironment_data();
    void qemuEnvironment();
    void statusStreams();
    void stderrFloodKeepsTheTail();
    void eventsAndExits_data();
    void eventsAndExits();
    void stopPaths_data();
    void stopPaths();
    void heldGracefulStop_data();
    void heldGracefulStop();
    void stoppedQemuIsKilledAfterSigterm();
    void stopWithoutConnection();
    void resumeAfterDiskError_data();
    void resumeAfterDiskError();
    void sendKeyKeepsGoing();
    void terminateActsOnce();
    void driverStatus_data();
    void driverStatus();
    void driverVerdicts_data();
    void driverVerdicts();

private:
    // A fresh bundle folder "<n>/Test VM <n>"; its name is the VM's name.
    QString freshBundle();
    // QEMU with the tiny guest and QMP at "q.sock"; with `trace`, every QMP command it
    // receives is logged to "trace.log".
    QStringList qemuArguments(const QString &folder, TinyGuest guest, const QStringList &extra = {},
                              bool trace = true);
    QEMURuntimePaths qemuPaths(const QString &folder);
    QEMURuntimePaths fakePaths(const QString &folder);
    bool haveQemu() const { return !qemuSystemProgram().isEmpty(); }

    // Parent folder of all bundles; removed with the test object.
    QTemporaryDir m_dir;
    // Counts bundles made so far; the current value also forms the VM name "Test VM <n>" that the
    // log and error checks expect.
    int m_bundles = 0;
};

// The do/while(false) wrapper makes the macro a single statement, so it is safe under an unbraced
// if; QSKIP returns from the calling slot.
#define REQUIRE_QEMU()                                                                             \
    do {                                                                                           \
        if (!haveQemu())                                                                           \
            QSKIP("qemu-system-aarch64 is not installed");                                         \
    } while (false)

void TestQemuProcessSupervisor::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The application's own environment, which QEMU inherits unless a render server runs.
    qputenv("APP_SANDBOX_GROUP_ID", "inherited.group");
    // Clears fake-peer settings that could leak in from the outer environment; tests that set them
    // unset them again.
    qunsetenv("FAKE_QMP_SCRIPT");
    qunsetenv("FAKE_QMP_LOG");
}

QString TestQemuProcessSupervisor::freshBundle()
{
    ++m_bundles;
    // For the third bundle: "<tmp>/3/Test VM 3", each bundle in its own numbered parent folder.
    const QString folder = m_dir.filePath(QStringLiteral("%1/Test VM %1").arg(m_bundles));
    QDir().mkpath(folder);
    return folder;
}

QStringList TestQemuProcessSupervisor::qemuArguments(const QString &folder, TinyGuest guest,
                                                     const QStringList &extra, bool trace)
{
    // The guest image is rewritten on every call; if the file cannot be opened no image is written
    // and QEMU fails later on the missing file.
    const QString image = QDir(folder).filePath(tinyGuestFile);
    QFile file(image);
    if (file.open(QIODevice::WriteOnly))
        file.write(tinyGuestImage(guest));
    file.close();
    // A virt machine under TCG with 256 MiB, no default devices and no display; QMP listens on
    // q.sock with wait=off, so QEMU boots without waiting for a client.
    QStringList arguments{QStringLiteral("-M"), QStringLiteral("virt"),
                          QStringLiteral("-accel"), QStringLiteral("tcg"),
                          QStringLiteral("-cpu"), QStringLiteral("max"),
                          QStringLiteral("-m"), QStringLiteral("256M"),
                          QStringLiteral("-nodefaults"), QStringLiteral("-display"), QStringLiteral("none"),
                          QStringLiteral("-qmp"),
                          QStringLiteral("unix:%1,server=on,wait=off").arg(QDir(folder).filePath(QStringLiteral("q.sock")))};
    arguments << tinyGuestArguments(guest, image);
    // Tracing handle_qmp_command writes every QMP command QEMU receives to trace.log, which
    // tracedQMPCommands later reads.
    if (trace)
        arguments << QStringLiteral("-trace") << QStringLiteral("handle_qmp_command")
                  << QStringLiteral("-D") << QDir(folder).filePath(QStringLiteral("trace.log"));
    // Extra arguments come last, after the guest arguments.
    return arguments + extra;
}

QEMURuntimePaths TestQemuProcessSupervisor::qemuPaths(const QString &folder)
{
    QEMURuntimePaths paths;
    paths.executable = qemuSystemProgram();
    paths.qmpSocket = QDir(folder).filePath(QStringLiteral("q.sock"));
    return paths;
}

QEMURuntimePaths TestQemuProcessSupervisor::fakePaths(const QString &folder)
{
    QEMURuntimePaths paths;
    // The fake peer stands in for QEMU; callers pass it the QMP socket path as its only argument.
    paths.executable = helperProgram(QStringLiteral("fake_qmp_peer"));
    paths.qmpSocket = QDir(folder).filePath(QStringLiteral("q.sock"));
    return paths;
}

// Test-table cases for the swtpm and QEMU setups; they travel through the table as int and are
// cast back in start().
enum class Tpm { none, real, missing, exitsAtOnce, stale, deadSocket };
enum class Qemu { idles, missing, badOption, badFlash, socketElsewhere };

void TestQemuProcessSupervisor::start_data()
{
    QTest::addColumn<int>("tpm");
    QTest::addColumn<int>("qemu");
    QTest::addColumn<bool>("stopFirst");
    QTest::addColumn<QString>("outcome");

    // Shared by the row where swtpm exits at once and the row with a stale socket file.
    const QString tpmDidNotStart = QStringLiteral("The virtual TPM did not start. Try starting the VM again.");
    QTest::newRow("no TPM") << int(Tpm::none) << int(Qemu::idles) << false << QStringLiteral("ok");
    QTest::newRow("TPM") << int(Tpm::real) << int(Qemu::idles) << false << QStringLiteral("ok");
    QTest::newRow("swtpm missing")
        << int(Tpm::missing) << int(Qemu::idles) << false
        << QStringLiteral("Virtual TPM was requested but the swtpm binary is missing.");
    QTest::newRow("swtpm exits at once") << int(Tpm::exitsAtOnce) << int(Qemu::idles) << false
                                         << tpmDidNotStart;
    QTest::newRow("stale swtpm ended") << int(Tpm::stale) << int(Qemu::idles) << false
                                       << QStringLiteral("ok");
    QTest::newRow("listener-less socket deleted") << int(Tpm::deadSocket) << int(Qemu::idles) << false
                                                  << tpmDidNotStart;
    // A stop issued before start() must make the later start fail with this message.
    QTest::newRow("stop before launch") << int(Tpm::none) << int(Qemu::idles) << true
                                        << QStringLiteral("The VM was stopped while it was starting.");
    // The text of the failed exec is passed on as the start outcome.
    QTest::newRow("QEMU missing") << int(Tpm::none) << int(Qemu::missing) << false
                                  << QStringLiteral("execvp: No such file or directory");
    QTest::newRow("unknown option")
        << int(Tpm::none) << int(Qemu::badOption) << false
        << QStringLiteral("The virtual machine exited during startup with status 1.\n"
                          "-bogus-option: invalid option");
    // QEMU rejects the 512-byte flash file; its stderr line follows the exit status line.
    QTest::newRow("wrong-size flash")
        << int(Tpm::none) << int(Qemu::badFlash) << false
        << QStringLiteral("The virtual machine exited during startup with status 1.\n"
                          "device requires 67108864 bytes, block backend provides 512 bytes");
    // %1 is filled with the QMP socket path inside start().
    QTest::newRow("QEMU alive after a failed connect")
        << int(Tpm::none) << int(Qemu::socketElsewhere) << false
        << QStringLiteral("Could not connect to the VM control socket at %1.");
}

void TestQemuProcessSupervisor::start()
{
    QFETCH(int, tpm);
    QFETCH(int, qemu);
    QFETCH(bool, stopFirst);
    QFETCH(QString, outcome);
    REQUIRE_QEMU();
    // Rows that use a TPM need swtpm installed.
    if (Tpm(tpm) != Tpm::none && swtpmProgram().isEmpty())
        QSKIP("swtpm is not installed");

    const QString folder = freshBundle();
    LogCapture log;
    // Only the unreachable-socket row gets a 2 s connect timeout so its failure comes quickly.
    Run run(folder, Qemu(qemu) == Qemu::socketElsewhere ? 2 : 600);
    QEMURuntimePaths paths = qemuPaths(folder);
    QStringList extra;
    const QString tpmSocket = QDir(folder).filePath(QStringLiteral("t.sock"));
    // Started only in the stale row; there it plays a swtpm left running from an earlier session
    // on the configured control socket.
    SwtpmPeer stale;
    switch (Tpm(tpm)) {
    case Tpm::none:
        break;
    case Tpm::stale: {
        const QString staleFolder = QDir(folder).filePath(QStringLiteral("stale"));
        QDir().mkpath(staleFolder);
        QVERIFY(stale.start(staleFolder));
        paths.swtpmSocket = stale.controlSocketPath();
        paths.swtpmExecutable = swtpmProgram();
        break;
    }
    case Tpm::real:
        paths.swtpmSocket = tpmSocket;
        paths.swtpmExecutable = swtpmProgram();
        break;
    // A TPM socket with no swtpm executable configured.
    case Tpm::missing:
        paths.swtpmSocket = tpmSocket;
        break;
    // /bin/false stands in for swtpm and exits at once.
    case Tpm::exitsAtOnce:
        paths.swtpmSocket = tpmSocket;
        paths.swtpmExecutable = QStringLiteral("/bin/false");
        break;
    // A socket file with no listener sits at the TPM path; the row expects the start to remove it.
    case Tpm::deadSocket:
        QVERIFY(makeDeadSocket(tpmSocket));
        paths.swtpmSocket = tpmSocket;
        paths.swtpmExecutable = QStringLiteral("/bin/false");
        break;
    }
    // QEMU gets the TPM chardev, tpmdev and device arguments only when the real swtpm program is
    // configured, which covers the real and stale rows.
    if (paths.swtpmSocket && paths.swtpmExecutable == swtpmProgram())
        extra << QStringLiteral("-chardev")
              << QStringLiteral("socket,id=chrtpm,path=%1").arg(*paths.swtpmSocket)
              << QStringLiteral("-tpmdev") << QStringLiteral("emulator,id=tpm0,chardev=chrtpm")
              << QStringLiteral("-device") << QStringLiteral("tpm-tis-device,tpmdev=tpm0");
    switch (Qemu(qemu)) {
    case Qemu::idles:
        break;
    case Qemu::missing:
        paths.executable = QDir(folder).filePath(QStringLiteral("no-such-qemu"));
        break;
    case Qemu::badOption:
        extra << QStringLiteral("-bogus-option");
        break;
    case Qemu::badFlash: {
        const QString flash = QDir(folder).filePath(QStringLiteral("small.fd"));
        QFile file(flash);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(512, '\0'));
        file.close();
        extra << QStringLiteral("-drive") << QStringLiteral("if=pflash,format=raw,file=%1").arg(flash);
        break;
    }
    // QEMU still serves q.sock while the supervisor looks for QMP at a socket nobody creates.
    case Qemu::socketElsewhere:
        paths.qmpSocket = QDir(folder).filePath(QStringLiteral("elsewhere.sock"));
        outcome = outcome.arg(paths.qmpSocket);
        break;
    }

    // Runs a graceful stop with 30 s of grace on the run before it has started anything.
    if (stopFirst) {
        Task<void> stopping = run.supervisor.stop(false, 30);
        QVERIFY(drive(run.clock, [&] { return stopping.isDone(); }));
    }
    // Read before start() because the stale swtpm is expected to be ended during it.
    const qint64 stalePid = stale.pid();
    // Elapsed times in this test are measured on the manual clock, not in real time.
    const QDateTime began = run.clock.now();
    QCOMPARE(run.start(qemuArguments(folder, TinyGuest::idles, extra), paths), outcome);

    if (outcome == QLatin1String("ok")) {
        QCOMPARE(run.supervisor.status(), VMStatus::running);
        QVERIFY(run.supervisor.hasConnection());
        QVERIFY(log.contains(QStringLiteral("Launched QEMU VM Test VM %1").arg(m_bundles),
                             QStringLiteral("QEMUSupervisor")));
        // A swtpm pid is reported exactly when a TPM was requested.
        const qint64 swtpm = run.supervisor.swtpmProcessID();
        QCOMPARE(swtpm != 0, Tpm(tpm) != Tpm::none);
        // The stale swtpm must exit, and exactly one log line names its pid.
        if (Tpm(tpm) == Tpm::stale) {
            QVERIFY(stale.waitForExit(10000));
            const QStringList stopped = log.messages(QStringLiteral("QEMUSupervisor"))
                                            .filter(QStringLiteral("A swtpm left from an earlier session"));
            QCOMPARE(stopped, QStringList{QStringLiteral("A swtpm left from an earlier session (pid %1); "
                                                         "stopping it first").arg(stalePid)});
        }
        // The TPM state folder is created inside the bundle, and the swtpm process stays alive
        // while QEMU runs.
        if (swtpm) {
            QVERIFY(QFileInfo(QDir(folder).filePath(QStringLiteral("tpm"))).isDir());
            QVERIFY(isAlive(swtpm));
        }
        // Force stop with no grace; afterwards the swtpm must also end.
        Task<void> stopping = run.supervisor.stop(true, 0);
        QVERIFY(drive(run.clock, [&] { return stopping.isDone(); }));
        QVERIFY(run.supervisor.isTerminated());
        if (swtpm)
            QVERIFY(QTest::qWaitFor([&] { return !isAlive(swtpm); }, 10000));
        // The first status is the initial stopped seen at subscription, then one status per
        // change.
        QCOMPARE(run.seenStatuses(), (QList<VMStatus>{VMStatus::stopped, VMStatus::starting,
                                                      VMStatus::running, VMStatus::stopped}));
        return;
    }

    // A failed start leaves the run stopped with its streams finished, and nothing running.
    QCOMPARE(run.supervisor.status(), VMStatus::stopped);
    // Nothing is left connected or running, and the status stream ends.
    QVERIFY(!run.supervisor.hasConnection());
    QCOMPARE(run.supervisor.swtpmProcessID(), qint64(0));
    QVERIFY(drive(run.clock, [&] { return run.supervisor.isTerminated(); }));
    QCOMPARE(run.seenStatuses(),
             (QList<VMStatus>{VMStatus::stopped, VMStatus::starting, VMStatus::stopped}));
    switch (Tpm(tpm)) {
    case Tpm::exitsAtOnce:
        // The emulator's end ends the wait, long before its 10 s.
        QVERIFY(began.msecsTo(run.clock.now()) < 5000);
        break;
    case Tpm::deadSocket:
        // The start removed the listener-less socket file.
        QVERIFY(!QFileInfo::exists(tpmSocket));
        break;
    default:
        break;
    }
    if (Qemu(qemu) == Qemu::socketElsewhere) {
        // The connect gave up after 2 s, QEMU was given 1 s more, then SIGTERM ended it.
        QVERIFY(began.msecsTo(run.clock.now()) >= 3000);
    }
}

void TestQemuProcessSupervisor::secondStartRefused()
{
    REQUIRE_QEMU();
    const QString folder = freshBundle();
    Run run(folder);
    QCOMPARE(run.start(qemuArguments(folder, TinyGuest::idles), qemuPaths(folder)), QStringLiteral("ok"));
    const qint64 pid = run.supervisor.processID();
    // The second start completes at once with vmAlreadyRunning carrying the VM's name, and the
    // first QEMU is left untouched.
    Task<void> again = run.supervisor.start(qemuArguments(folder, TinyGuest::idles), qemuPaths(folder));
    QVERIFY(again.isDone());
    try {
        again.result();
        QFAIL("a second start succeeded");
    } catch (const HalvaneError &error) {
        QCOMPARE(error.kind(), HalvaneError::Kind::vmAlreadyRunning);
        QCOMPARE(error.text(), QStringLiteral("Test VM %1").arg(m_bundles));
    }
    QCOMPARE(run.supervisor.processID(), pid);
    QCOMPARE(run.supervisor.status(), VMStatus::running);
}

void TestQemuProcessSupervisor::qemuEnvironment_data()
{
    QTest::addColumn<bool>("renderServer");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("expectedGroup"); // "<absent>" when the variable must be missing

    // The application's own group id, set in initTestCase, reaches QEMU only when no render server
    // is configured.
    QTest::newRow("no render server: the application's environment") << false << QString()
                                                                      << QStringLiteral("inherited.group");
    QTest::newRow("render server with a group") << true << QStringLiteral("GRP123")
                                                << QStringLiteral("GRP123");
    // With a render server and no group id, the variable must be absent rather than inherited.
    QTest::newRow("render server without a group") << true << QString() << QStringLiteral("<absent>");
}

void TestQemuProcessSupervisor::qemuEnvironment()
{
    QFETCH(bool, renderServer);
    QFETCH(QString, group);
    QFETCH(QString, expectedGroup);

    const QString folder = freshBundle();
    Run run(folder);
    QEMURuntimePaths paths = fakePaths(folder);
    const QString server = helperProgram(QStringLiteral("render_server_peer"));
    if (renderServer)
        paths.renderServer = server;
    if (!group.isEmpty())
        paths.sandboxGroupID = group;
    // Uses the fake peer, so this test runs without QEMU installed.
    QCOMPARE(run.start({paths.qmpSocket}, paths), QStringLiteral("ok"));

    // Reads the environment of the running peer process from /proc.
    const QMap<QString, QString> environment = environmentOf(run.supervisor.processID());
    QVERIFY(!environment.isEmpty());
    QCOMPARE(environment.value(QStringLiteral("APP_SANDBOX_GROUP_ID"), QStringLiteral("<absent>")),
             expectedGroup);
    QCOMPARE(environment.value(QStringLiteral("RENDER_SERVER_EXEC_PATH"), QStringLiteral("<absent>")),
             renderServer ? server : QStringLiteral("<absent>"));
    // HOME passes through unchanged in every row.
    QCOMPARE(environment.value(QStringLiteral("HOME")), qEnvironmentVariable("HOME"));
}

void TestQemuProcessSupervisor::statusStreams()
{
    REQUIRE_QEMU();
    const QString folder = freshBundle();
    LogCapture log;
    Run run(folder);
    QCOMPARE(run.start(qemuArguments(folder, TinyGuest::idles), qemuPaths(folder)), QStringLiteral("ok"));

    // pause() records "paused" and QEMU's own STOP event repeats it: one change.
    QCOMPARE(driven(run.clock, run.supervisor.pause()), QStringLiteral("ok"));
    // Waits until QEMU has actually received the stop command.
    QVERIFY(drive(run.clock, [&] {
        return tracedQMPCommands(QDir(folder).filePath(QStringLiteral("trace.log"))).contains(QStringLiteral("stop"));
    }));
    // Advancing the clock and waiting 200 ms of real time let QEMU's STOP event arrive and be
    // handled before the second pause.
    run.clock.advance(100ms);
    QTest::qWait(200);
    // Pausing a paused guest and resuming a running one are refused with the VM's name.
    QCOMPARE(driven(run.clock, run.supervisor.pause()), QStringLiteral("Test VM %1").arg(m_bundles));
    QCOMPARE(driven(run.clock, run.supervisor.resume()), QStringLiteral("ok"));
    QCOMPARE(driven(run.clock, run.supervisor.resume()), QStringLiteral("Test VM %1").arg(m_bundles));

    Task<void> stopping = run.supervisor.stop(true, 0);
    QVERIFY(drive(run.clock, [&] { return stopping.isDone(); }));
    QCOMPARE(run.seenStatuses(),
             (QList<VMStatus>{VMStatus::stopped, VMStatus::starting, VMStatus::running,
                              VMStatus::paused, VMStatus::running, VMStatus::stopped}));
    // Exactly one "→ paused" log line shows that the STOP event after pause() did not count as a
    // second change.
    QCOMPARE(log.messages(QStringLiteral("QEMUSupervisor")).filter(QStringLiteral("→ paused")).size(), 1);

    // A subscriber after the end gets the last status once, then the end.
    Task<QList<VMStatus>> late = readToEnd(run.supervisor.statusUpdates());
    // A subscription made after the end completes immediately.
    QVERIFY(late.isDone());
    QCOMPARE(late.result(), QList<VMStatus>{VMStatus::stopped});
}

void TestQemuProcessSupervisor::stderrFloodKeepsTheTail()
{
    REQUIRE_QEMU();
    const QString folder = freshBundle();
    LogCapture log;
    Run run(folder);
    // Every translated block is logged to standard error: a flood that never stops.
    QCOMPARE(run.start(qemuArguments(folder, TinyGuest::spins,
                                     {QStringLiteral("-d"), QStringLiteral("exec,nochain")}, false),
                       qemuPaths(folder)),
             QStringLiteral("ok"));
    // 1.5 s of real time lets far more than 64 KiB of standard error pile up.
    QTest::qWait(1500);
    ::kill(pid_t(run.supervisor.processID()), SIGKILL);
    // SIGKILL leaves no clean exit, so the run ends with a failure reason.
    QVERIFY(drive(run.clock, [&] { return run.supervisor.isTerminated(); }));

    const QStringList stderrLines = log.messages(QStringLiteral("QEMUSupervisor")).filter(QStringLiteral("QEMU stderr: "));
    // The stderr is logged once, as a single message, when the run ends.
    QCOMPARE(stderrLines.size(), 1);
    // mid(13) strips the 13-character "QEMU stderr: " prefix.
    const QByteArray tail = stderrLines.first().mid(13).toUtf8();
    // Only the last 65536 bytes (64 KiB) of the flood are kept.
    QCOMPARE(tail.size(), qsizetype(65536));
    QVERIFY(tail.contains("Trace "));
    // The stop reason quotes the last lines of that tail.
    QCOMPARE(run.supervisor.stopReason()->kind(), VMStopReason::Kind::failure);
    const QStringList lastLines = run.supervisor.stopReason()->message().split(QLatin1Char('\n'));
    // The failure message holds five lines taken from the end of that tail.
    QCOMPARE(lastLines.size(), 5);
    QVERIFY(QString::fromUtf8(tail).trimmed().endsWith(lastLines.last()));
}

enum class Trigger { stopGracefully, requestShutdown, sigterm, sendKeyThenKill, sigtermFake, sendKey, sigkill };

void TestQemuProcessSupervisor::eventsAndExits_data()
{
    QTest::addColumn<bool>("fake");
    QTest::addColumn<int>("guest");
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("trigger");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("sawError");

    // Rows marked fake use the fake peer; for them the guest column is unused and given as 0.
    QTest::newRow("SHUTDOWN after a stop request")
        << false << int(TinyGuest::honoursPowerdown) << QString() << int(Trigger::stopGracefully)
        << QStringLiteral("requested") << false;
    QTest::newRow("SHUTDOWN from the guest")
        << false << int(TinyGuest::honoursPowerdown) << QString() << int(Trigger::requestShutdown)
        << QStringLiteral("guestInitiated") << false;
    QTest::newRow("SHUTDOWN nobody asked for")
        << false << int(TinyGuest::idles) << QString() << int(Trigger::sigterm)
        << QStringLiteral("failure(QEMU reported an unexpected shutdown)") << false;
    // The script makes the fake peer answer input-send-event with a GUEST_PANICKED event; the
    // status passes through error before the process is killed, and the crash stays the stop
    // reason.
    QTest::newRow("panic then exit")
        << true << 0
        << QStringLiteral(R"({"input-send-event": {"events": [{"event": "GUEST_PANICKED", "data": {"action": "pause"}}]}})")
        << int(Trigger::sendKeyThenKill) << QStringLiteral("failure(The guest operating system crashed.)")
        << true;
    // The fake peer exits with status 0 on SIGTERM, which counts as a guest-initiated end.
    QTest::newRow("exit 0") << true << 0 << QString() << int(Trigger::sigtermFake)
                            << QStringLiteral("guestInitiated") << false;
    // The peer writes a stderr line and exits with 1; the reason quotes that line with its
    // "qemu-system-aarch64: " prefix removed.
    QTest::newRow("exit 1 with a prefixed line")
        << true << 0
        << QStringLiteral(R"({"input-send-event": {"stderr": "qemu-system-aarch64: the disk went away", "exit": 1}})")
        << int(Trigger::sendKey) << QStringLiteral("failure(the disk went away)") << false;
    // A process killed by SIGKILL is reported as exiting with status 9.
    QTest::newRow("SIGKILL is status 9")
        << false << int(TinyGuest::idles) << QString() << int(Trigger::sigkill)
        << QStringLiteral("failure(The virtual machine exited with status 9.)") << false;
}

void TestQemuProcessSupervisor::eventsAndExits()
{
    QFETCH(bool, fake);
    QFETCH(int, guest);
    QFETCH(QString, script);
    QFETCH(int, trigger);
    QFETCH(QString, reason);
    QFETCH(bool, sawError);
    // Only rows using real QEMU need it installed.
    if (!fake)
        REQUIRE_QEMU();

    const QString folder = freshBundle();
    // The fake peer is launched during start and inherits this variable from the test's
    // environment.
    qputenv("FAKE_QMP_SCRIPT", script.toUtf8());
    Run run(folder);
    const QEMURuntimePaths paths = fake ? fakePaths(folder) : qemuPaths(folder);
    // On SIGTERM this QEMU reports its SHUTDOWN and then pauses instead of exiting, so the
    // event is handled before the exit.
    const QStringList extra = Trigger(trigger) == Trigger::sigterm
                                  ? QStringList{QStringLiteral("-action"), QStringLiteral("shutdown=pause")}
                                  : QStringList();
    const QStringList arguments =
        fake ? QStringList{paths.qmpSocket} : qemuArguments(folder, TinyGuest(guest), extra);
    const QString started = run.start(arguments, paths);
    // Unset before the check so a failed QCOMPARE cannot leave the script set for later tests.
    qunsetenv("FAKE_QMP_SCRIPT");
    QCOMPARE(started, QStringLiteral("ok"));
    const pid_t pid = pid_t(run.supervisor.processID());

    switch (Trigger(trigger)) {
    case Trigger::stopGracefully:
        QCOMPARE(driven(run.clock, run.supervisor.stop(false, 30)), QStringLiteral("ok"));
        break;
    case Trigger::requestShutdown:
        QCOMPARE(driven(run.clock, run.supervisor.requestShutdown()), QStringLiteral("ok"));
        break;
    case Trigger::sigterm:
        ::kill(pid, SIGTERM);
        // Waits until the SHUTDOWN event has set a stop reason, then kills the QEMU that paused
        // itself instead of exiting.
        QVERIFY(drive(run.clock, [&] { return run.supervisor.stopReason().has_value(); }));
        ::kill(pid, SIGKILL);
        break;
    case Trigger::sigtermFake:
        ::kill(pid, SIGTERM);
        break;
    case Trigger::sendKeyThenKill:
        QCOMPARE(driven(run.clock, run.supervisor.sendKey(QStringLiteral("spc"))), QStringLiteral("ok"));
        // Waits for the panic event to put the VM in the error status before killing the fake
        // QEMU.
        QVERIFY(drive(run.clock, [&] { return run.supervisor.status() == VMStatus::error; }));
        ::kill(pid, SIGKILL);
        break;
    case Trigger::sendKey:
        QCOMPARE(driven(run.clock, run.supervisor.sendKey(QStringLiteral("spc"))), QStringLiteral("ok"));
        break;
    case Trigger::sigkill:
        ::kill(pid, SIGKILL);
        break;
    }
    // However the run ended, it settles stopped, disconnected and with no process.
    QVERIFY(drive(run.clock, [&] { return run.supervisor.isTerminated(); }));
    QCOMPARE(run.supervisor.status(), VMStatus::stopped);
    QCOMPARE(reasonText(run.supervisor.stopReason()), reason);
    // Only the panic row passes through the error status.
    QCOMPARE(run.seenStatuses().contains(VMStatus::error), sawError);
    QVERIFY(!run.supervisor.hasConnection());
    QCOMPARE(run.supervisor.processID(), qint64(0));
}

enum class StopCase { powersOff, ignores, pausedIsContinued, savingKeepsPaused, forced };

void TestQemuProcessSupervisor::stopPaths_data()
{
    QTest::addColumn<int>("stopCase");
    QTest::addColumn<int>("guest");
    QTest::addColumn<bool>("force");
    QTest::addColumn<double>("graceful");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("commands"); // after qmp_capabilities
    QTest::addColumn<bool>("ignoredLogged");

    // The guest honours system_powerdown well within its 30 s grace, so only that command is sent.
    QTest::newRow("guest powers off")
        << int(StopCase::powersOff) << int(TinyGuest::honoursPowerdown) << false << 30.0
        << QStringLiteral("requested") << QStringList{QStringLiteral("system_powerdown")} << false;
    // A 3 s grace for a guest that ignores the power button: after the grace, quit is sent, the
    // reason is forced and the ignored request is logged.
    QTest::newRow("guest ignores the request")
        << int(StopCase::ignores) << int(TinyGuest::idles) << false << 3.0
        << QStringLiteral("forced") << QStringList{QStringLiteral("system_powerdown"), QStringLiteral("quit")}
        << true;
    // A paused guest gets cont before system_powerdown so it can act on the request.
    QTest::newRow("paused guest continued first")
        << int(StopCase::pausedIsContinued) << int(TinyGuest::honoursPowerdown) << false << 30.0
        << QStringLiteral("requested")
        << QStringList{QStringLiteral("stop"), QStringLiteral("cont"), QStringLiteral("system_powerdown")} << false;
    // While a state save has begun, the paused guest is not continued, so the power button goes
    // unheeded and quit follows after 2 s.
    QTest::newRow("a state save keeps the guest paused")
        << int(StopCase::savingKeepsPaused) << int(TinyGuest::honoursPowerdown) << false << 2.0
        << QStringLiteral("forced")
        << QStringList{QStringLiteral("stop"), QStringLiteral("system_powerdown"), QStringLiteral("quit")} << true;
    // A forced stop skips the power button and sends quit only.
    QTest::newRow("forced") << int(StopCase::forced) << int(TinyGuest::idles) << true << 30.0
                            << QStringLiteral("forced") << QStringList{QStringLiteral("quit")} << false;
}

void TestQemuProcessSupervisor::stopPaths()
{
    QFETCH(int, stopCase);
    QFETCH(int, guest);
    QFETCH(bool, force);
    QFETCH(double, graceful);
    QFETCH(QString, reason);
    QFETCH(QStringList, commands);
    QFETCH(bool, ignoredLogged);
    REQUIRE_QEMU();

    const QString folder = freshBundle();
    LogCapture log;
    Run run(folder);
    QCOMPARE(run.start(qemuArguments(folder, TinyGuest(guest)), qemuPaths(folder)), QStringLiteral("ok"));
    // The two paused rows pause first; only the saving row marks a state save as begun.
    if (StopCase(stopCase) == StopCase::pausedIsContinued || StopCase(stopCase) == StopCase::savingKeepsPaused) {
        QCOMPARE(driven(run.clock, run.supervisor.pause()), QStringLiteral("ok"));
        run.supervisor.setDidBeginSavingState(StopCase(stopCase) == StopCase::savingKeepsPaused);
    }
    const QDateTime began = run.clock.now();
    QCOMPARE(driven(run.clock, run.supervisor.stop(force, graceful)), QStringLiteral("ok"));
    // Elapsed manual-clock milliseconds; for the 3 s grace row at least 3000 are expected.
    const qint64 took = began.msecsTo(run.clock.now());
    QVERIFY(run.supervisor.isTerminated());
    QCOMPARE(reasonText(run.supervisor.stopReason()), reason);
    // QEMU's own trace shows which QMP commands the stop sent, in order; the handshake command is
    // removed first.
    QStringList traced = tracedQMPCommands(QDir(folder).filePath(QStringLiteral("trace.log")));
    traced.removeAll(QStringLiteral("qmp_capabilities"));
    QCOMPARE(traced, commands);
    QCOMPARE(log.contains(QStringLiteral("VM Test VM %1 ignored the graceful shutdown request; forcing a stop")
                              .arg(m_bundles),
                          QStringLiteral("QEMUSupervisor")),
             ignoredLogged);
    if (ignoredLogged)
        QVERIFY2(took >= qint64(graceful * 1000), qPrintable(QString::number(took)));
    else
        QVERIFY2(took < 5000, qPrintable(QString::number(took)));

    // An ended run: stop returns at once and sends nothing.
    Task<void> again = run.supervisor.stop(false, 30);
    // A stop after the end completes immediately.
    QVERIFY(again.isDone());
}

// A real guest that ignores the power button, its graceful stop of 1 s held for 4 s: QEMU is
// neither quit nor killed while the hold lives. When it ends, the stop, whose grace has run
// out, quits QEMU at once; withdrawn first, it ends without touching QEMU.
void TestQemuProcessSupervisor::heldGracefulStop_data()
{
    QTest::addColumn<bool>("withdrawn");
    QTest::newRow("hold ends") << false;
    QTest::newRow("withdrawn, then the hold ends") << true;
}

void TestQemuProcessSupervisor::heldGracefulStop()
{
    QFETCH(bool, withdrawn);
    REQUIRE_QEMU();

    const QString folder = freshBundle();
    LogCapture log;
    Run run(folder);
    QCOMPARE(run.start(qemuArguments(folder, TinyGuest::idles), qemuPaths(folder)), QStringLiteral("ok"));
    const qint64 pid = run.supervisor.processID();
    // The hold is taken before the stop starts, so it covers the stop's grace period.
    ForcedStopHold hold = run.supervisor.holdForcedStop();
    const QDateTime began = run.clock.now();
    Task<void> stopping = run.supervisor.stop(false, 1.0);
    // 4 s of clock time: the 1 s grace, then 3 s more while held.
    QVERIFY(drive(run.clock, [&] { return began.msecsTo(run.clock.now()) >= 4000; }));
    QVERIFY(!stopping.isDone());
    QVERIFY(!run.supervisor.isTerminated());
    QCOMPARE(run.supervisor.processID(), pid);
    // Signal 0 only checks that the QEMU process still exists.
    QVERIFY(::kill(pid_t(pid), 0) == 0);
    const auto sent = [&] {
        QStringList traced = tracedQMPCommands(QDir(folder).filePath(QStringLiteral("trace.log")));
        traced.removeAll(QStringLiteral("qmp_capabilities"));
        return traced;
    };
    // Only the power button was sent during the hold; no quit yet.
    QCOMPARE(sent(), QStringList{QStringLiteral("system_powerdown")});
    QVERIFY(log.contains(QStringLiteral("VM Test VM %1: the graceful stop's grace has ended, but it is held: the "
                                        "guest is not powered off while the user is asked")
                             .arg(m_bundles),
                         QStringLiteral("QEMUSupervisor")));

    // Withdrawing before the hold ends means the stop must finish without quitting QEMU.
    if (withdrawn)
        run.supervisor.withdrawForcedStop();
    // Withdrawn stops must finish within 500 ms of this point.
    const QDateTime released = run.clock.now();
    hold.end();
    QVERIFY(drive(run.clock, [&] { return stopping.isDone(); }));
    QCOMPARE(supervisorOutcome(stopping), QStringLiteral("ok"));
    QCOMPARE(log.contains(QStringLiteral("VM Test VM %1 ignored the graceful shutdown request; forcing a stop")
                              .arg(m_bundles),
                          QStringLiteral("QEMUSupervisor")),
             !withdrawn);
    if (withdrawn) {
        QVERIFY2(released.msecsTo(run.clock.now()) <= 500, qPrintable(QString::number(released.msecsTo(run.clock.now()))));
        // QEMU keeps running after a withdrawn stop; the Run's destructor force-stops it
        // afterwards.
        QVERIFY(!run.supervisor.isTerminated());
        QCOMPARE(run.supervisor.processID(), pid);
        QCOMPARE(sent(), QStringList{QStringLiteral("system_powerdown")});
        QCOMPARE(reasonText(run.supervisor.stopReason()), QStringLiteral("requested"));
        return;
    }
    // Quit at its next check, with no new grace: what was left of it ran out while held.
    QVERIFY(run.supervisor.isTerminated());
    QCOMPARE(reasonText(run.supervisor.stopReason()), QStringLiteral("forced"));
    QCOMPARE(sent(), (QStringList{QStringLiteral("system_powerdown"), QStringLiteral("quit")}));
    // Waits until the quit QEMU has exited.
    QVERIFY(drive(run.clock, [&] { return ::kill(pid_t(pid), 0) != 0; }));
}

void TestQemuProcessSupervisor::stoppedQemuIsKilledAfterSigterm()
{
    REQUIRE_QEMU();
    const QString folder = freshBundle();
    LogCapture log;
    Run run(folder);
    QCOMPARE(run.start(qemuArguments(folder, TinyGuest::idles), qemuPaths(folder)), QStringLiteral("ok"));
    // SIGSTOP freezes QEMU, so it answers no QMP command and cannot act on SIGTERM until killed.
    const pid_t pid = pid_t(run.supervisor.processID());
    ::kill(pid, SIGSTOP);

    const QDateTime began = run.clock.now();
    QCOMPARE(driven(run.clock, run.supervisor.stop(true, 0)), QStringLiteral("ok"));
    const qint64 took = began.msecsTo(run.clock.now());
    QVERIFY(run.supervisor.isTerminated());
    QCOMPARE(reasonText(run.supervisor.stopReason()), QStringLiteral("forced"));
    // "quit" waits 2 s for the stopped QEMU, SIGTERM then cannot be handled, SIGKILL 5 s later.
    QVERIFY2(took >= 7000 && took < 8000, qPrintable(QString::number(took)));
    // The wait after SIGTERM is printed with six decimals, as in "5.000000 s".
    QVERIFY(log.contains(QStringLiteral("VM Test VM %1 still has not exited 5.000000 s after SIGTERM; "
                                        "sending SIGKILL").arg(m_bundles),
                         QStringLiteral("QEMUSupervisor")));
}

void TestQemuProcessSupervisor::stopWithoutConnection()
{
    REQUIRE_QEMU();
    if (swtpmProgram().isEmpty())
        QSKIP("swtpm is not installed");
    const QString folder = freshBundle();
    Run run(folder);
    QEMURuntimePaths paths = qemuPaths(folder);
    paths.swtpmSocket = QDir(folder).filePath(QStringLiteral("t.sock"));
    paths.swtpmExecutable = swtpmProgram();
    // QEMU serves QMP elsewhere, so the start keeps trying to connect.
    paths.qmpSocket = QDir(folder).filePath(QStringLiteral("elsewhere.sock"));
    // The start is not awaited: it keeps trying to connect to a socket QEMU never serves.
    Task<void> starting = run.supervisor.start(qemuArguments(folder, TinyGuest::idles), paths);
    // Waits until QEMU and swtpm have been launched.
    QVERIFY(drive(run.clock, [&] { return run.supervisor.processID() != 0; }));
    const qint64 qemu = run.supervisor.processID();
    const qint64 swtpm = run.supervisor.swtpmProcessID();
    QVERIFY(swtpm != 0);
    QTest::qWait(300);

    const QDateTime began = run.clock.now();
    QCOMPARE(driven(run.clock, run.supervisor.stop(false, 30)), QStringLiteral("ok"));
    // With no QMP connection the stop cannot ask the guest, so it ends within 8.1 s of clock time
    // despite 30 s of grace, with a forced reason.
    QVERIFY(began.msecsTo(run.clock.now()) <= 8100);
    QVERIFY(run.supervisor.isTerminated());
    QCOMPARE(reasonText(run.supervisor.stopReason()), QStringLiteral("forced"));
    // Both QEMU and its swtpm are gone afterwards.
    QVERIFY(QTest::qWaitFor([&] { return !isAlive(qemu) && !isAlive(swtpm); }, 10000));
    QVERIFY(drive(run.clock, [&] { return starting.isDone(); }));
    // The pending start then ends in a failure.
    QVERIFY(supervisorOutcome(starting) != QLatin1String("ok"));
}

void TestQemuProcessSupervisor::resumeAfterDiskError_data()
{
    QTest::addColumn<QString>("contEvents");
    QTest::addColumn<QString>("outcome");

    // The event the fake peer sends when a write failed for lack of space and the guest was
    // stopped.
    const QString diskFull = QStringLiteral(
        R"({"event": "BLOCK_IO_ERROR", "data": {"device": "", "node-name": "sysroot", "operation": "write", "action": "stop", "nospace": true, "reason": "No space left on device"}})");
    // contEvents is what the peer sends after cont: resuming into another full-disk error and STOP
    // makes resume fail with the full-disk message.
    QTest::newRow("disk still full")
        << QStringLiteral(R"([{"event": "RESUME"}, %1, {"event": "STOP"}])").arg(diskFull)
        << QStringLiteral("The disk that holds this VM is full, so the VM was paused to protect its "
                          "data. Free up space on that disk, then resume the VM.");
    // A plain RESUME with no new error lets resume succeed.
    QTest::newRow("space freed") << QStringLiteral(R"([{"event": "RESUME"}])") << QStringLiteral("ok");
}

void TestQemuProcessSupervisor::resumeAfterDiskError()
{
    QFETCH(QString, contEvents);
    QFETCH(QString, outcome);

    const QString diskFull = QStringLiteral(
        R"({"event": "BLOCK_IO_ERROR", "data": {"device": "", "node-name": "sysroot", "operation": "write", "action": "stop", "nospace": true, "reason": "No space left on device"}})");
    const QString folder = freshBundle();
    // The peer answers stop with STOP plus the full-disk error, and answers cont with the row's
    // events; %1 is the disk error, %2 the row's events.
    qputenv("FAKE_QMP_SCRIPT", QStringLiteral(R"({"stop": {"events": [{"event": "STOP"}, %1]}, "cont": {"after": %2}})")
                                   .arg(diskFull, contEvents)
                                   .toUtf8());
    LogCapture log;
    Run run(folder);
    const QEMURuntimePaths paths = fakePaths(folder);
    const QString started = run.start({paths.qmpSocket}, paths);
    qunsetenv("FAKE_QMP_SCRIPT");
    QCOMPARE(started, QStringLiteral("ok"));

    // Resuming a running guest is refused with the VM's name.
    QCOMPARE(driven(run.clock, run.supervisor.resume()), QStringLiteral("Test VM %1").arg(m_bundles));
    QCOMPARE(driven(run.clock, run.supervisor.pause()), QStringLiteral("ok"));
    // The disk error arrives after the pause and is recorded as an out-of-space pause.
    QVERIFY(drive(run.clock, [&] { return run.supervisor.diskErrorPause().has_value(); }));
    QVERIFY(run.supervisor.diskErrorPause()->isOutOfSpace());
    QVERIFY(log.contains(QStringLiteral("VM Test VM %1 was stopped by a disk error (nospace=1): No space left on device")
                             .arg(m_bundles),
                         QStringLiteral("QEMUSupervisor")));

    const QDateTime began = run.clock.now();
    QCOMPARE(driven(run.clock, run.supervisor.resume()), outcome);
    const qint64 took = began.msecsTo(run.clock.now());
    if (outcome == QLatin1String("ok")) {
        // Nothing paused the guest again during the 1.5 s look.
        QVERIFY(took >= 1500);
        QCOMPARE(run.supervisor.status(), VMStatus::running);
        QVERIFY(!run.supervisor.diskErrorPause());
    } else {
        // A renewed disk error fails the resume well before the 1.5 s look ends, and the guest
        // stays paused.
        QVERIFY(took < 1500);
        QCOMPARE(run.supervisor.status(), VMStatus::paused);
    }
}

void TestQemuProcessSupervisor::sendKeyKeepsGoing()
{
    const QString folder = freshBundle();
    const QString commandLog = QDir(folder).filePath(QStringLiteral("commands.log"));
    // The peer refuses every input-send-event with an error.
    qputenv("FAKE_QMP_SCRIPT", R"({"input-send-event": {"error": "key refused"}})");
    // FAKE_QMP_LOG names a file where the peer records each command it receives.
    qputenv("FAKE_QMP_LOG", commandLog.toUtf8());
    Run run(folder);
    const QEMURuntimePaths paths = fakePaths(folder);
    const QString started = run.start({paths.qmpSocket}, paths);
    qunsetenv("FAKE_QMP_SCRIPT");
    qunsetenv("FAKE_QMP_LOG");
    QCOMPARE(started, QStringLiteral("ok"));

    // sendKey still reports success although the peer refused it.
    QCOMPARE(driven(run.clock, run.supervisor.sendKey(QStringLiteral("spc"))), QStringLiteral("ok"));
    // Both input-send-event commands were sent despite the first refusal, and the VM stays
    // running.
    QCOMPARE(fileLines(commandLog), (QStringList{QStringLiteral("qmp_capabilities"),
                                             QStringLiteral("input-send-event"),
                                             QStringLiteral("input-send-event")}));
    QCOMPARE(run.supervisor.status(), VMStatus::running);
}

void TestQemuProcessSupervisor::terminateActsOnce()
{
    const QString folder = freshBundle();
    Run run(folder);
    const QEMURuntimePaths paths = fakePaths(folder);
    QCOMPARE(run.start({paths.qmpSocket}, paths), QStringLiteral("ok"));
    const qint64 pid = run.supervisor.processID();

    // terminate acts at once, with no clock driving: the supervisor ends, disconnects and drops
    // its process id.
    run.supervisor.terminate();
    QVERIFY(run.supervisor.isTerminated());
    QVERIFY(!run.supervisor.hasConnection());
    QCOMPARE(run.supervisor.processID(), qint64(0));
    // Terminating emits no final stopped status; the stream ends after running.
    QCOMPARE(run.seenStatuses(), (QList<VMStatus>{VMStatus::stopped, VMStatus::starting, VMStatus::running}));
    // A second terminate changes nothing.
    run.supervisor.terminate();
    QVERIFY(run.supervisor.isTerminated());
    // An ended run ignores stops, keys and shutdown requests; pause and resume find no
    // connection.
    QVERIFY(run.supervisor.stop(true, 0).isDone());
    QVERIFY(run.supervisor.sendKey(QStringLiteral("spc")).isDone());
    // An ended run refuses a shutdown request with this text.
    QCOMPARE(driven(run.clock, run.supervisor.requestShutdown()),
             QStringLiteral("This VM cannot be asked to shut down."));
    QCOMPARE(driven(run.clock, run.supervisor.pause()), QStringLiteral("Test VM %1").arg(m_bundles));
    // The process the run no longer holds is ended, not left behind.
    QVERIFY(QTest::qWaitFor([&] { return !isAlive(pid); }, 10000));
}

enum class DriverCase { contexts, frameSeen, qemuGone, noRenderServer, serverNotFound };

void TestQemuProcessSupervisor::driverStatus_data()
{
    QTest::addColumn<int>("driverCase");
    QTest::addColumn<int>("contexts");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("status");

    // With a render server and no contexts, the status is unknown up to 89 s after launch and
    // notInUse from 90 s.
    QTest::newRow("no context after 89 s") << int(DriverCase::contexts) << 0 << 89 << QStringLiteral("unknown");
    QTest::newRow("no context after 90 s") << int(DriverCase::contexts) << 0 << 90 << QStringLiteral("notInUse");
    QTest::newRow("one context at once") << int(DriverCase::contexts) << 1 << 0 << QStringLiteral("active");
    QTest::newRow("three contexts") << int(DriverCase::contexts) << 3 << 200 << QStringLiteral("active");
    // A noted frame counts as use even though no render server can be found.
    QTest::newRow("frame seen, render server not found")
        << int(DriverCase::frameSeen) << 0 << 200 << QStringLiteral("active");
    // Without a render server process to count, the status stays unknown.
    QTest::newRow("render server not found") << int(DriverCase::serverNotFound) << 0 << 200
                                             << QStringLiteral("unknown");
    // Once QEMU is gone, or when no render server is configured, no status is given at all.
    QTest::newRow("QEMU gone") << int(DriverCase::qemuGone) << 1 << 0 << QStringLiteral("<none>");
    QTest::newRow("no render server") << int(DriverCase::noRenderServer) << 1 << 0 << QStringLiteral("<none>");
}

void TestQemuProcessSupervisor::driverStatus()
{
    QFETCH(int, driverCase);
    QFETCH(int, contexts);
    QFETCH(int, seconds);
    QFETCH(QString, status);

    const QString folder = freshBundle();
    // The render_server_peer reads this to decide how many context children to start; it is
    // inherited at start and unset after.
    qputenv("FAKE_RENDER_CONTEXTS", QByteArray::number(contexts));
    Run run(folder);
    QEMURuntimePaths paths = fakePaths(folder);
    const QString server = helperProgram(QStringLiteral("render_server_peer"));
    // Only these two rows use the real render_server_peer; the others use /bin/true or no render
    // server.
    const bool serverFound = DriverCase(driverCase) == DriverCase::contexts
                             || DriverCase(driverCase) == DriverCase::qemuGone;
    if (serverFound)
        paths.renderServer = server;
    else if (DriverCase(driverCase) != DriverCase::noRenderServer)
        paths.renderServer = QStringLiteral("/bin/true"); // ends at once: no render server to find
    const QString started = run.start({paths.qmpSocket}, paths);
    qunsetenv("FAKE_RENDER_CONTEXTS");
    QCOMPARE(started, QStringLiteral("ok"));
    const pid_t qemu = pid_t(run.supervisor.processID());

    if (!serverFound && paths.renderServer) {
        // /bin/true has ended (its entry no longer names a program) before the probe looks.
        QVERIFY(QTest::qWaitFor([&] {
            // Counting against /bin/true must give nothing once that process has ended.
            return !AcceleratedDriverProbe::contextCount(qemu, QStringLiteral("/bin/true"));
        }, 10000));
    }
    if (serverFound) {
        // The real process tree: the stand-in QEMU, its render server, one child per context.
        QVERIFY(QTest::qWaitFor([&] {
            // The probe finds the peer under the fake QEMU and counts one child per context.
            return AcceleratedDriverProbe::contextCount(qemu, server) == std::optional<int>(contexts);
        }, 10000));
        // A wrong program path finds no render server, even while the real one runs.
        QCOMPARE(AcceleratedDriverProbe::contextCount(qemu, QStringLiteral("/bin/true")), std::nullopt);
    }
    if (DriverCase(driverCase) == DriverCase::frameSeen)
        AcceleratedDriverProbe::noteFrame(run.supervisor.id());
    if (DriverCase(driverCase) == DriverCase::qemuGone) {
        ::kill(qemu, SIGKILL);
        // Waits until the supervisor has seen the killed QEMU end.
        QVERIFY(QTest::qWaitFor([&] { return run.supervisor.processID() == 0; }, 10000));
    }

    // The moment asked about is the launch time plus the row's seconds; the current clock time
    // stands in when there is no launch time.
    const QDateTime at = run.supervisor.launchedAt().value_or(run.clock.now()).addSecs(seconds);
    const std::optional<DriverStatus> actual = run.supervisor.acceleratedDriverStatus(at);
    const QString text = !actual ? QStringLiteral("<none>")
                         : *actual == DriverStatus::active ? QStringLiteral("active")
                         : *actual == DriverStatus::notInUse ? QStringLiteral("notInUse")
                                                       : QStringLiteral("unknown");
    QCOMPARE(text, status);
    // Clears the noted frame so it cannot affect later rows that reuse the shared probe state.
    AcceleratedDriverProbe::forgetFrames(run.supervisor.id());
}

void TestQemuProcessSupervisor::driverVerdicts_data()
{
    QTest::addColumn<int>("contexts");
    QTest::addColumn<int>("runSeconds");
    QTest::addColumn<QByteArray>("counterBefore");
    QTest::addColumn<QByteArray>("counterAfter");
    QTest::addColumn<QString>("lastStatus");

    // The miss counter is the file "graphics-driver-misses" in the bundle: a session that never
    // used the 3D driver raises it from 1 to 2.
    QTest::newRow("never used: a miss") << 0 << 100 << QByteArray("1\n") << QByteArray("2\n")
                                        << QStringLiteral("notInUse");
    // A session that used the driver removes the counter file.
    QTest::newRow("used: counter cleared") << 2 << 30 << QByteArray("1\n") << QByteArray("<missing>")
                                           << QStringLiteral("active");
    // A session that ended before the first probe leaves the counter as it was.
    QTest::newRow("ended before the first probe: nothing recorded")
        << 0 << 5 << QByteArray("1\n") << QByteArray("1\n") << QStringLiteral("unknown");
    // An empty counterBefore means no file is written, and 80 s without use is too short to record
    // a miss.
    QTest::newRow("too short to decide") << 0 << 80 << QByteArray() << QByteArray("<missing>")
                                         << QStringLiteral("unknown");
}

void TestQemuProcessSupervisor::driverVerdicts()
{
    QFETCH(int, contexts);
    QFETCH(int, runSeconds);
    QFETCH(QByteArray, counterBefore);
    QFETCH(QByteArray, counterAfter);
    QFETCH(QString, lastStatus);

    const QString folder = freshBundle();
    const QString counter = QDir(folder).filePath(QStringLiteral("graphics-driver-misses"));
    if (!counterBefore.isEmpty()) {
        QFile file(counter);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(counterBefore);
    }
    LogCapture log;
    qputenv("FAKE_RENDER_CONTEXTS", QByteArray::number(contexts));
    Run run(folder);
    QEMURuntimePaths paths = fakePaths(folder);
    paths.renderServer = helperProgram(QStringLiteral("render_server_peer"));
    const QString started = run.start({paths.qmpSocket}, paths);
    qunsetenv("FAKE_RENDER_CONTEXTS");
    QCOMPARE(started, QStringLiteral("ok"));
    AcceleratedDriverRegistry &registry = AcceleratedDriverRegistry::shared();
    // The shared registry shows unknown for the VM right after start.
    QCOMPARE(registry.status(run.supervisor.id()), std::optional<DriverStatus>(DriverStatus::unknown));
    QVERIFY(QTest::qWaitFor([&] {
        return AcceleratedDriverProbe::contextCount(pid_t(run.supervisor.processID()), *paths.renderServer)
               == std::optional<int>(contexts);
    }, 10000));

    // Advances the clock one second at a time with 1 ms of real waiting, so the supervisor's timed
    // probes can run at each step.
    for (int second = 0; second < runSeconds; ++second) {
        run.clock.advance(1s);
        QTest::qWait(1);
    }
    const std::optional<DriverStatus> shown = registry.status(run.supervisor.id());
    QVERIFY(shown.has_value());
    const QString text = *shown == DriverStatus::active ? QStringLiteral("active")
                         : *shown == DriverStatus::notInUse ? QStringLiteral("notInUse")
                                                      : QStringLiteral("unknown");
    QCOMPARE(text, lastStatus);

    Task<void> stopping = run.supervisor.stop(true, 0);
    QVERIFY(drive(run.clock, [&] { return stopping.isDone(); }));
    QVERIFY(run.supervisor.isTerminated());
    // The registry forgets the VM once it has stopped.
    QCOMPARE(registry.status(run.supervisor.id()), std::nullopt);
    QFile file(counter);
    // "<missing>" stands for an absent counter file.
    QCOMPARE(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>"), counterAfter);
    const QStringList misses = log.messages(QStringLiteral("QEMUSupervisor"))
                                   .filter(QStringLiteral("the guest never used the 3D driver"));
    // Only the notInUse row logs a miss, quoting the new count of 2.
    if (lastStatus == QLatin1String("notInUse"))
        QCOMPARE(misses, QStringList{QStringLiteral("VM Test VM %1: the guest never used the 3D driver in "
                                                    "this session (2 times so far)").arg(m_bundles)});
    else
        QVERIFY(misses.isEmpty());
}

HALVANE_TEST_MAIN(TestQemuProcessSupervisor)
#include "tst_qemuprocesssupervisor.moc"
