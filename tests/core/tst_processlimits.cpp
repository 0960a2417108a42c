/*
 * Qt Test cases that start /bin/sh scripts through runProcess and check the ProcessResult it
 * delivers: per-stream output caps that stop the child with a single SIGTERM, time-outs and the
 * descendant grace period measured on a ManualClock, exit codes and start failures. Scripts write
 * pids or signal notes to files in a QTemporaryDir for the test to read back. Time on the clock
 * passes only when the test advances it, so cases advance to one millisecond short of a deadline,
 * drain events to show the task is still pending, then advance the last millisecond.
 */
#include "core/process/ProcessReaper.h"
#include "core/process/ProcessRunner.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>

#include <csignal>

using namespace halvane;

namespace {

// Builds a /bin/sh -c request with the limits used throughout: 64 MiB on standard output, 1 MiB on
// standard error, stop at the first limit, 2 s descendant grace and 5 s kill grace.
ProcessRequest shell(const QString &script)
{
    ProcessRequest request;
    request.program = QStringLiteral("/bin/sh");
    request.arguments = {QStringLiteral("-c"), script};
    request.outputLimit = 64 * 1024 * 1024;
    request.standardErrorLimit = 1024 * 1024;
    request.terminateAtOutputLimit = true;
    request.descendantGrace = Milliseconds(2000);
    request.killGrace = Milliseconds(5000);
    return request;
}

// Returns 0 while the file is absent or unreadable, so QTRY checks can poll until the script has
// written its pid.
qint64 readPid(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toLongLong();
}

bool isAlive(qint64 pid)
{
    // Signal 0 sends nothing and only tests that the pid exists and may be signalled; pids of 0 or
    // below are never reported alive.
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

} // namespace

// The runner as the guest command service uses it: separate stream limits, a stop at the
// first limit, a grace period for descendants that hold the pipes, time-outs on the clock.
class ProcessLimitsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void floodStopsAtTheLimitWithOneTerm_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<int>("channel");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("100 MiB on standard output")
            << QStringLiteral("head -c 104857600 /dev/zero") << 0 << qint64(67'108'864);
        QTest::newRow("2 MiB on standard error")
            << QStringLiteral("head -c 2097152 /dev/zero >&2") << 1 << qint64(1'048'576);
    }

    void floodStopsAtTheLimitWithOneTerm()
    {
        QFETCH(QString, writer);
        QFETCH(int, channel);
        QFETCH(qint64, expected);
        QTemporaryDir folder;
        const QString terms = folder.filePath(QStringLiteral("terms"));
        ManualClock clock;
        // The shell notes every SIGTERM it receives once the writer is done.
        const ProcessResult result = test::runTask(runProcess(
            shell(QStringLiteral("trap 'echo term >> \"%1\"; exit 0' TERM; %2; sleep 1 >/dev/null 2>&1 & wait")
                      .arg(terms, writer)),
            &clock));
        QVERIFY(result.outputTruncated);
        QCOMPARE(channel == 0 ? result.standardOutput.size() : result.standardError.size(),
                 expected);
        QCOMPARE(channel == 0 ? result.standardError.size() : result.standardOutput.size(), 0);
        QFile file(terms);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // A single "term" line means exactly one SIGTERM reached the shell while it sat in wait.
        QCOMPARE(file.readAll(), QByteArray("term\n"));
    }

    void timeOutFollowsTheClockAndTheChildIsGone()
    {
        QTemporaryDir folder;
        const QString pidFile = folder.filePath(QStringLiteral("pid"));
        ManualClock clock;
        ProcessRequest request =
            shell(QStringLiteral("echo started; echo $$ > '%1'; exec sleep 300").arg(pidFile));
        request.timeout = Milliseconds(30'000);
        auto task = runProcess(request, &clock);
        QTRY_VERIFY(readPid(pidFile) > 0);
        const qint64 pid = readPid(pidFile);
        clock.advance(Milliseconds(29'999));
        test::drainEvents();
        // 29,999 of the 30,000 ms have passed, so the task must still be pending.
        QVERIFY(!task.isDone());
        clock.advance(Milliseconds(1));
        const ProcessResult result = test::runTask(task);
        QVERIFY(result.timedOut);
        // Output read before the time-out is kept in the result.
        QCOMPARE(result.standardOutput, QByteArray("started\n"));
        QTRY_VERIFY(!isAlive(pid));
        QTRY_COMPARE(ProcessReaper::shared().pendingCount(), 0);
    }

    void exitBeforeTheTimeOutIsNoTimeOut()
    {
        ManualClock clock;
        ProcessRequest request = shell(QStringLiteral("printf out; printf '  word\\n' >&2; exit 7"));
        request.timeout = Milliseconds(1000);
        const ProcessResult result = test::runTask(runProcess(request, &clock));
        clock.advance(Milliseconds(5000));
        QVERIFY(!result.timedOut);
        QVERIFY(!result.outputTruncated);
        QCOMPARE(result.exitCode, 7);
        QCOMPARE(result.standardOutput, QByteArray("out"));
        // Standard error is captured apart from standard output, leading spaces intact.
        QCOMPARE(result.standardError, QByteArray("  word\n"));
    }

    // A background process that inherited the pipes would otherwise hold the result back
    // for as long as it runs.
    void descendantHoldingThePipeDelaysTheResultByTheGrace()
    {
        QTemporaryDir folder;
        const QString pidFile = folder.filePath(QStringLiteral("pid"));
        ManualClock clock;
        auto task = runProcess(
            shell(QStringLiteral("echo before; sh -c 'echo $$ > \"%1\"; exec sleep 60' & "
                                 "echo after")
                      .arg(pidFile)),
            &clock);
        // Waits until the runner has a timer pending on the clock, so advancing it has an effect.
        QTRY_VERIFY(clock.pendingTimerCount() > 0);
        QTRY_VERIFY(readPid(pidFile) > 0);
        const qint64 grandchild = readPid(pidFile);
        clock.advance(Milliseconds(1999));
        test::drainEvents();
        // The shell has exited, but the grandchild still holds the pipes and only 1,999 of the
        // 2,000 ms grace have passed.
        QVERIFY(!task.isDone());
        clock.advance(Milliseconds(1));
        const ProcessResult result = test::runTask(task);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.standardOutput, QByteArray("before\nafter\n"));
        // The runner ends the wait without killing the grandchild, so the test kills it itself.
        QVERIFY(isAlive(grandchild));
        ::kill(pid_t(grandchild), SIGKILL);
    }

    void missingProgramFailsToStart()
    {
        // The script is empty because the program is replaced on the next line.
        ProcessRequest request = shell(QString());
        request.program = QStringLiteral("/nonexistent/halvane-no-such-program");
        const ProcessResult result = test::runTask(runProcess(request));
        QVERIFY(result.failedToStart);
        QVERIFY(!result.errorString.isEmpty());
    }
};

HALVANE_TEST_MAIN(ProcessLimitsTest)
#include "tst_processlimits.moc"
