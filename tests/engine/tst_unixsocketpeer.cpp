/*
 * Tests UnixSocketPeer against real sockets and processes. probe tells whether a Unix socket path
 * has a listener and which process it is. processName reads a process's short name. terminate
 * signals a process only when its name matches a prefix, then escalates to SIGKILL after a grace
 * period. Fake QMP peers from the support code act as listeners, some running as another user, and
 * answer x-signals so the test can count the SIGTERMs they received. Each case works in its own
 * numbered folder under one temporary directory. A last case repeats the checks with real QEMU and
 * swtpm when both are installed.
 */
#include "engine/qemu/UnixSocketPeer.h"

#include "engine/qemu/QMPConnection.h"
#include "support/LoopbackPeers.h"
#include "support/QemuPeers.h"
#include "support/QmpPrinting.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace halvane;
using namespace halvane::test;

Q_DECLARE_METATYPE(halvane::UnixSocketPeer::Probe)

namespace halvane {
// Lets QCOMPARE print a Probe as kind(pid). qstrdup is used because QTest frees the returned
// string with delete[].
inline char *toString(const UnixSocketPeer::Probe &probe)
{
    return qstrdup(QStringLiteral("%1(%2)").arg(toString(probe.kind)).arg(probe.pid).toUtf8().constData());
}
} // namespace halvane

namespace {

// How many SIGTERMs the fake peer at `socketPath` has seen, asked over QMP.
int sigtermsSeenBy(const QString &socketPath)
{
    QMPConnection connection;
    Task<void> connecting = connection.connect(socketPath, 10);
    runTask(connecting);
    Task<QMPObject> asking = connection.execute(QStringLiteral("x-signals"), {}, {}, 10);
    const QMPObject reply = runTask(asking);
    const QMPValue *count = findMember(reply, QStringLiteral("sigterm"));
    // Returns -1 when the reply lacks an integer "sigterm" member, keeping that apart from a real
    // count of 0.
    return count && count->integerValue() ? int(*count->integerValue()) : -1;
}

// A socket file at `path` that nobody listens on.
void makeStaleSocket(const QString &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding creates the socket file. Closing without ever listening leaves the file with nobody
    // behind it, so a later connect is refused.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        qFatal("bind failed");
    ::close(fd);
}

} // namespace

class UnixSocketPeerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void probe_data();
    void probe();
    void processName();
    void terminate_data();
    void terminate();
    void idsThatNameNoSingleProcess_data();
    void idsThatNameNoSingleProcess();
    void realQemuAndSwtpm();

private:
    QString freshFolder();

    // Every folder from freshFolder lives under m_dir; m_folders numbers them.
    QTemporaryDir m_dir;
    int m_folders = 0;
};

void UnixSocketPeerTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Another user's peer must reach its own folder below this one.
    QVERIFY(QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                    | QFile::ReadOther | QFile::ExeOther
                                                    | QFile::ReadGroup | QFile::ExeGroup));
}

QString UnixSocketPeerTest::freshFolder()
{
    // Numbered folders f1, f2 and so on keep each case clear of sockets left by another.
    const QString folder = m_dir.filePath(QStringLiteral("f%1").arg(++m_folders));
    QDir().mkpath(folder);
    return folder;
}

void UnixSocketPeerTest::probe_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("expected");

    // `setup` picks the arrangement in probe(); `expected` is the kind's printed name.
    QTest::newRow("no file") << "none" << "noListener";
    QTest::newRow("stale socket, connection refused") << "stale" << "noListener";
    QTest::newRow("regular file") << "file" << "noListener";
    QTest::newRow("path too long for a socket") << "long" << "undetermined";
    QTest::newRow("our own listener") << "own" << "listening";
    QTest::newRow("another user's listener") << "nobody" << "undetermined";
}

void UnixSocketPeerTest::probe()
{
    QFETCH(QString, setup);
    QFETCH(QString, expected);

    const QString folder = freshFolder();
    QString socketPath = folder + QStringLiteral("/q.sock");
    UnixSocketPeer::Probe expectedProbe;
    int listener = -1;
    FakeQmpPeer other;
    // A missing file, a refused connection and a non-socket file all count as no listener. A
    // too-long path and another user's listener both stay undetermined.
    if (setup == QLatin1String("none")) {
        expectedProbe = UnixSocketPeer::Probe::noListener();
    } else if (setup == QLatin1String("stale")) {
        makeStaleSocket(socketPath);
        expectedProbe = UnixSocketPeer::Probe::noListener();
    } else if (setup == QLatin1String("file")) {
        QFile file(socketPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        expectedProbe = UnixSocketPeer::Probe::noListener();
    } else if (setup == QLatin1String("long")) {
        // The length is folder.size() + 1 + (104 - folder.size()) = 105 characters, which the next
        // line confirms is 105 UTF-8 bytes.
        socketPath = folder + QLatin1Char('/') + QString(104 - folder.size(), QLatin1Char('l'));
        QCOMPARE(socketPath.toUtf8().size(), 105);
        QFile file(socketPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        expectedProbe = UnixSocketPeer::Probe::undetermined();
    } else if (setup == QLatin1String("own")) {
        listener = listenOnUnixSocket(socketPath, 4);
        // For our own listener the probe must name this very process.
        expectedProbe = UnixSocketPeer::Probe::listening(::getpid());
    } else {
        // The folder goes to uid and gid 65534 so the peer started with becomeNobody can create
        // its socket there. chown to another user needs privileges the test run must have.
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
        QVERIFY(other.start(socketPath, QStringLiteral("echo"), QStringLiteral("exit"), becomeNobody));
        // Confirms the peer really runs as uid 65534 before probing it.
        QCOMPARE(UnixSocketPeer::processUserIDs(pid_t(other.pid()))->first, uid_t(65534));
        expectedProbe = UnixSocketPeer::Probe::undetermined();
    }
    const UnixSocketPeer::Probe answer = UnixSocketPeer::probe(socketPath);
    // The kind is compared as text first so a mismatch reads plainly; the whole Probe, pid
    // included, is compared next.
    QCOMPARE(toString(answer.kind), expected);
    QCOMPARE(answer, expectedProbe);
    if (listener >= 0)
        ::close(listener);
}

void UnixSocketPeerTest::processName()
{
    // The kernel keeps the first 15 bytes of the program's name (this test runs inside its
    // folder's test program).
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    QCOMPARE(UnixSocketPeer::processName(::getpid()), std::optional<QString>(program.left(15)));
    // Pid 0 names no process, so there is no name.
    QCOMPARE(UnixSocketPeer::processName(0), std::optional<QString>());
    QFile pidMax(QStringLiteral("/proc/sys/kernel/pid_max"));
    QVERIFY(pidMax.open(QIODevice::ReadOnly));
    // One above pid_max can never be a live process id.
    const int beyond = pidMax.readAll().trimmed().toInt() + 1;
    QCOMPARE(UnixSocketPeer::processName(beyond), std::optional<QString>());
}

void UnixSocketPeerTest::terminate_data()
{
    QTest::addColumn<QString>("onSigterm");
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<double>("grace");
    QTest::addColumn<bool>("expectedGone");
    // "alive" (and no SIGTERM seen), "exited" (on its own), "killed" (SIGKILL), "renamed"
    QTest::addColumn<QString>("expectedEnd");

    // Grace is in seconds; the killed rows check at least grace*1000 ms elapsed, so 0.3 means at
    // least 300 ms before SIGKILL.
    QTest::newRow("wrong prefix sends nothing")
        << "ignore" << false << "qemu-system" << 0.2 << false << "alive";
    QTest::newRow("exits on SIGTERM within the grace")
        << "exit" << false << "fake_qmp" << 5.0 << true << "exited";
    QTest::newRow("SIGTERM ignored, then SIGKILL")
        << "ignore" << false << "fake_qmp" << 0.3 << true << "killed";
    QTest::newRow("grace 0 kills at once") << "ignore" << false << "fake_qmp" << 0.0 << true << "killed";
    // On SIGTERM this peer becomes "sleep". The name is checked again before SIGKILL, so the
    // renamed process survives and terminate answers false.
    QTest::newRow("renamed meanwhile is not killed")
        << "exec" << false << "fake_qmp" << 0.3 << false << "renamed";
    // A process of another user gets no signal at all, even with grace 0.
    QTest::newRow("another user's process") << "ignore" << true << "fake_qmp" << 0.0 << false << "alive";
}

void UnixSocketPeerTest::terminate()
{
    QFETCH(QString, onSigterm);
    QFETCH(bool, asNobody);
    QFETCH(QString, prefix);
    QFETCH(double, grace);
    QFETCH(bool, expectedGone);
    QFETCH(QString, expectedEnd);

    const QString folder = freshFolder();
    const QString socketPath = folder + QStringLiteral("/q.sock");
    if (asNobody)
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    FakeQmpPeer peer;
    QVERIFY(peer.start(socketPath, QStringLiteral("echo"), onSigterm,
                       asNobody ? std::function<void()>(becomeNobody) : std::function<void()>()));
    const pid_t pid = pid_t(peer.pid());

    QElapsedTimer elapsed;
    elapsed.start();
    Task<bool> ending = UnixSocketPeer::terminate(pid, prefix, grace);
    QCOMPARE(runTask(ending), expectedGone);

    if (expectedEnd == QLatin1String("alive")) {
        QVERIFY(peer.isRunning());
        // A SIGTERM count of 0 proves no signal arrived. Under a second elapsed shows terminate
        // did not wait out a grace.
        QCOMPARE(sigtermsSeenBy(socketPath), 0);
        QVERIFY(elapsed.elapsed() < 1000);
    } else if (expectedEnd == QLatin1String("exited")) {
        QVERIFY(peer.waitForExit(5000));
        QVERIFY(!peer.wasKilledBy(SIGKILL));
        QCOMPARE(peer.process().exitStatus(), QProcess::NormalExit);
        // Well under the 5 s grace, since this peer exits as soon as SIGTERM arrives.
        QVERIFY2(elapsed.elapsed() < 4000, qPrintable(QString::number(elapsed.elapsed())));
    } else if (expectedEnd == QLatin1String("killed")) {
        QVERIFY(peer.waitForExit(5000));
        QVERIFY(peer.wasKilledBy(SIGKILL));
        // SIGKILL comes only after the full grace; with grace 0 it comes at once.
        QVERIFY(elapsed.elapsed() >= qint64(grace * 1000));
    } else {
        // The process became "sleep" during the grace; it outlived the forced phase.
        QVERIFY(peer.isRunning());
        QCOMPARE(UnixSocketPeer::processName(pid), std::optional<QString>(QStringLiteral("sleep")));
        QVERIFY(elapsed.elapsed() >= 2000);
    }
}

void UnixSocketPeerTest::idsThatNameNoSingleProcess_data()
{
    QTest::addColumn<int>("pid");
    // For kill(), 0 addresses the caller's process group, -1 every process it may signal, and a
    // negative id a whole group. terminateBlocking must refuse all of them.
    QTest::newRow("0, the process group") << 0;
    QTest::newRow("-1, every process") << -1;
    // The negated id is the test's own group, so a wrongly sent signal would hit the test itself.
    QTest::newRow("negative, a process group") << -int(::getpgrp());
}

void UnixSocketPeerTest::idsThatNameNoSingleProcess()
{
    QFETCH(int, pid);
    // An empty prefix matches every name; still nothing may be signalled.
    QVERIFY(!UnixSocketPeer::terminateBlocking(pid, QString(), 0));
}

void UnixSocketPeerTest::realQemuAndSwtpm()
{
    // The case needs both programs and is skipped otherwise.
    if (qemuSystemProgram().isEmpty() || swtpmProgram().isEmpty())
        QSKIP("qemu-system-aarch64 or swtpm is not installed");
    QemuWithQmp qemu;
    QVERIFY2(qemu.start(freshFolder(), TinyGuest::idles), qPrintable(qemu.errorText()));
    SwtpmPeer swtpm;
    QVERIFY(swtpm.start(freshFolder()));

    // probe must report each real listener with that program's pid.
    QCOMPARE(UnixSocketPeer::probe(qemu.socketPath()),
             UnixSocketPeer::Probe::listening(pid_t(qemu.pid())));
    QCOMPARE(UnixSocketPeer::probe(swtpm.controlSocketPath()),
             UnixSocketPeer::Probe::listening(pid_t(swtpm.pid())));
    // "qemu-system-aar" is the first 15 bytes of qemu-system-aarch64.
    QCOMPARE(UnixSocketPeer::processName(pid_t(qemu.pid())),
             std::optional<QString>(QStringLiteral("qemu-system-aar")));
    QCOMPARE(UnixSocketPeer::processName(pid_t(swtpm.pid())),
             std::optional<QString>(QStringLiteral("swtpm")));

    // The probe's short visit leaves QEMU serving.
    QMPConnection connection;
    Task<void> connecting = connection.connect(qemu.socketPath(), 10);
    runTask(connecting);

    // QEMU is not the TPM emulator: nothing is sent to it.
    Task<bool> wrong = UnixSocketPeer::terminate(pid_t(qemu.pid()), QStringLiteral("swtpm"), 0.2);
    QCOMPARE(runTask(wrong), false);
    Task<QMPObject> status = connection.execute(QStringLiteral("query-status"), {}, {}, 10);
    // QEMU still answers and still runs after the refused terminate.
    QCOMPARE(debugText(runTask(status)),
             QStringLiteral("{\"running\":true,\"singlestep\":false,\"status\":\"running\"}"));

    QElapsedTimer elapsed;
    elapsed.start();
    // swtpm exits on SIGTERM well inside its 5 s grace, so no SIGKILL is sent.
    Task<bool> endTpm = UnixSocketPeer::terminate(pid_t(swtpm.pid()), QStringLiteral("swtpm"), 5);
    QCOMPARE(runTask(endTpm), true);
    QVERIFY(swtpm.waitForExit(5000));
    QVERIFY(!swtpm.wasKilledBy(SIGKILL));
    QVERIFY(elapsed.elapsed() < 5000);
    // Once swtpm has exited, its control socket has no listener.
    QCOMPARE(UnixSocketPeer::probe(swtpm.controlSocketPath()), UnixSocketPeer::Probe::noListener());

    // QEMU also ends on SIGTERM alone, without the forced phase.
    Task<bool> endQemu = UnixSocketPeer::terminate(pid_t(qemu.pid()), QStringLiteral("qemu-system"), 5);
    QCOMPARE(runTask(endQemu), true);
    QVERIFY(qemu.waitForExit(5000));
    QVERIFY(!qemu.wasKilledBy(SIGKILL));
}

HALVANE_TEST_MAIN(UnixSocketPeerTest)
#include "tst_unixsocketpeer.moc"
