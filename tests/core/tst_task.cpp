/*
 * Tests the Task coroutine type and the async helpers built around it: sleeps on a ManualClock,
 * which end only when the test advances time; runInBackground futures; waitForSignal; and
 * cancellation, which must travel through chains of awaited tasks. The helper coroutines in the
 * anonymous namespace each set up one situation, some writing through pointers so the test can see
 * how far they ran. test::runTask waits for a task, optionally within a time limit, and returns
 * its value or rethrows its exception. The process tests run real shells through runProcess and
 * then check the reaper's pending count and the process table for children left behind.
 */
#include "core/async/Clock.h"
#include "core/async/Future.h"
#include "core/async/Signal.h"
#include "core/async/Task.h"
#include "core/process/ProcessReaper.h"
#include "core/process/ProcessRunner.h"
#include "core/process/ProcessTable.h"
#include "support/TestSupport.h"

#include <QThread>

#include <optional>

#include <signal.h>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

class TaskDomainError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The throw comes only after the clock resumes the coroutine, so the error must travel back
// through every awaiting frame.
Task<int> innermost(Clock *clock)
{
    co_await clock->sleep(10ms);
    throw TaskDomainError("disk on fire");
}

// The additions are never reached, because the awaited task always throws.
Task<int> middle(Clock *clock)
{
    const int value = co_await innermost(clock);
    co_return value + 1;
}

Task<int> outer(Clock *clock)
{
    const int value = co_await middle(clock);
    co_return value + 1;
}

// There is no co_await, so the task is already done when the call returns.
Task<int> immediate(int value)
{
    co_return value;
}

// counter rises before the first suspension; afterSleep rises once after each 100 ms sleep.
Task<void> sleepThenCount(Clock *clock, int *counter, int *afterSleep)
{
    ++*counter;
    co_await clock->sleep(100ms);
    ++*afterSleep;
    co_await clock->sleep(100ms);
    ++*afterSleep;
}

// The lambda runs on another thread, yet the value returned is the thread the coroutine continues
// on after the await.
Task<QThread *> threadAfterFuture()
{
    QThread *worker = co_await runInBackground([] { return QThread::currentThread(); });
    Q_UNUSED(worker);
    co_return QThread::currentThread();
}

// Returns the lambda's thread, which shows the work really left the caller's thread.
Task<QThread *> workerThread()
{
    QThread *worker = co_await runInBackground([] { return QThread::currentThread(); });
    co_return worker;
}

// Covers both the void form and the value-returning form; each must rethrow the worker's own
// exception type.
Task<void> failingBackgroundWork()
{
    co_await runInBackground([] { throw TaskDomainError("worker failed"); });
}

Task<int> failingBackgroundValue()
{
    const int value = co_await runInBackground([]() -> int { throw TaskDomainError("worker failed"); });
    co_return value;
}

class Emitter : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void progress(int percent, const QString &label);
    void done();
};

// waitForSignal yields the signal's arguments as a tuple, here the percent and the label.
Task<std::tuple<int, QString>> waitForProgress(Emitter *emitter)
{
    auto value = co_await waitForSignal(emitter, &Emitter::progress);
    co_return value;
}

// Given a limit and a clock, the wait throws TimeoutError once that clock passes the limit.
Task<void> waitForDone(Emitter *emitter, Clock *clock, Milliseconds limit)
{
    co_await waitForSignal(emitter, &Emitter::done, limit, *clock);
}

// Returns -1 when the sleep ends in CancelledError and 0 after a normal wake; reachedAfterSleep
// stays false on cancellation.
Task<int> cancellationObserver(Clock *clock, bool *reachedAfterSleep)
{
    try {
        co_await clock->sleep(1h);
        *reachedAfterSleep = true;
    } catch (const CancelledError &) {
        co_return -1;
    }
    co_return 0;
}

// Records that the cancellation reached this frame, then rethrows so it keeps travelling upward.
Task<void> parentOfSleeper(Clock *clock, bool *childCancelled)
{
    try {
        co_await clock->sleep(1h);
    } catch (const CancelledError &) {
        *childCancelled = true;
        throw;
    }
}

// A cancel on this task must reach the sleep two frames below it.
Task<void> grandParent(Clock *clock, bool *childCancelled)
{
    co_await parentOfSleeper(clock, childCancelled);
}

Task<int> sleepThenValue(Clock *clock, Milliseconds duration, int value)
{
    co_await clock->sleep(duration);
    co_return value;
}

// Awaits a task that someone else owns (and may drop meanwhile).
Task<int> awaitOwnedElsewhere(Task<int> *task)
{
    // Awaits through a pointer, so this frame owns nothing and the awaited task's owner decides
    // its lifetime.
    const int value = co_await *task;
    co_return value;
}

// The test resets the optional while this coroutine is suspended in the await.
Task<int> awaitHeld(std::optional<Task<int>> *held)
{
    const int value = co_await **held;
    co_return value;
}

// The concept checks whether a const reference offers operator co_await; the static_assert
// requires that a Task can be awaited only through a non-const reference.
template<typename T>
concept AwaitableWhenConst = requires(const T &task) { task.operator co_await(); };
static_assert(!AwaitableWhenConst<Task<int>>, "a const task must not be awaitable");

// Resumes the awaiting coroutine on the thread that `anchor` lives on.
struct ResumeOnThreadOf
{
    QObject *anchor;
    bool await_ready() const noexcept { return false; }
    // Always suspends, then posts the resumption as a queued call on anchor, so the coroutine
    // continues on whichever thread anchor lives on.
    void await_suspend(std::coroutine_handle<> handle) const
    {
        QMetaObject::invokeMethod(anchor, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

Task<QThread *> finishOnThreadOf(QObject *anchor)
{
    co_await ResumeOnThreadOf{anchor};
    co_return QThread::currentThread();
}

struct Threads
{
    QThread *childEnded = nullptr;
    QThread *awaiterResumed = nullptr;
};

// Records the thread the child ended on and the thread this awaiter resumed on, so the test can
// compare the two.
Task<Threads> awaitWorkerTask(Task<QThread *> *child)
{
    Threads threads;
    threads.childEnded = co_await *child;
    threads.awaiterResumed = QThread::currentThread();
    co_return threads;
}

} // namespace

class TaskTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void exceptionCrossesThreeAwaits()
    {
        ManualClock clock;
        // All three frames stay suspended until the clock moves.
        Task<int> task = outer(&clock);
        QVERIFY(!task.isDone());
        // One 10 ms step ends the innermost sleep, and the throw then passes through middle and
        // outer within that same step.
        clock.advance(10ms);
        QVERIFY(task.isDone());
        try {
            // result() rethrows the innermost error with its own type and message.
            task.result();
            QFAIL("expected the inner error");
        } catch (const TaskDomainError &error) {
            QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("disk on fire"));
        }
    }

    void valueReadyBeforeFirstAwait()
    {
        Task<int> task = immediate(42);
        QVERIFY(task.isDone());
        QCOMPARE(task.result(), 42);
    }

    void droppedWhileSuspendedStillRuns()
    {
        ManualClock clock;
        int started = 0, after = 0;
        {
            // The Task object is destroyed here, while its coroutine is suspended in its first
            // sleep.
            Task<void> dropped = sleepThenCount(&clock, &started, &after);
        }
        QCOMPARE(started, 1);
        clock.advance(100ms);
        QCOMPARE(after, 1);
        clock.advance(100ms);
        QCOMPARE(after, 2);
        // Both sleeps ended, and the dropped coroutine left no timer behind.
        QCOMPARE(clock.pendingTimerCount(), 0);
    }

    void droppedAfterCompletion()
    {
        ManualClock clock;
        int started = 0, after = 0;
        Task<void> task = sleepThenCount(&clock, &started, &after);
        clock.advance(1s);
        QVERIFY(task.isDone());
        // Assigning an empty Task releases the frame; this must not run the body again, so after
        // stays 2.
        task = Task<void>(); // frees the finished frame
        QCOMPARE(after, 2);
    }

    void cancelledSleepReturnsAtOnce()
    {
        ManualClock clock;
        bool reached = false;
        Task<int> task = cancellationObserver(&clock, &reached);
        // The task is cancelled before the clock ever moves.
        task.cancel();
        // The time never moves: the sleep must end through cancellation alone.
        QCOMPARE(test::runTask(task, 2s), -1);
        QVERIFY(!reached);
        // Cancelling also removed the hour-long sleep's timer.
        QCOMPARE(clock.pendingTimerCount(), 0);
    }

    void cancellationReachesAwaitedChild()
    {
        ManualClock clock;
        bool childCancelled = false;
        Task<void> task = grandParent(&clock, &childCancelled);
        task.cancel();
        // The CancelledError that parentOfSleeper rethrows passes unchanged through grandParent.
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(task, 2s));
        QVERIFY(childCancelled);
    }

    void cancelledBeforeSuspensionStopsThere()
    {
        ManualClock clock;
        int started = 0, after = 0;
        Task<void> task = sleepThenCount(&clock, &started, &after);
        // The first sleep ended (after = 1), and the task now waits in the second sleep.
        clock.advance(100ms); // into the second sleep
        QCOMPARE(after, 1);
        task.cancel();
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(task, 2s));
        // Even past the second sleep's end, after stays 1, so the cancelled coroutine never ran
        // its remaining steps.
        clock.advance(1s);
        QCOMPARE(after, 1);
    }

    void droppedTaskStillResumesItsAwaiter()
    {
        ManualClock clock;
        std::optional<Task<int>> held = sleepThenValue(&clock, 10ms, 7);
        Task<int> awaiter = awaitHeld(&held);
        // The owner drops the task while the awaiter is suspended on it; advancing 10 ms must
        // still deliver 7 to the awaiter.
        held.reset(); // the owner lets go while the awaiter waits
        clock.advance(10ms);
        QCOMPARE(test::runTask(awaiter, 2s), 7);
    }

    void secondAwaiterIsRefused_data()
    {
        QTest::addColumn<bool>("firstDone");
        QTest::newRow("while the first waits") << false;
        QTest::newRow("after the first took the value") << true;
    }

    // A second awaiter on the same child is refused with std::logic_error, both while the first
    // awaiter waits and after it has taken the value.
    void secondAwaiterIsRefused()
    {
        QFETCH(bool, firstDone);
        ManualClock clock;
        Task<int> child = sleepThenValue(&clock, 10ms, 7);
        Task<int> first = awaitOwnedElsewhere(&child);
        if (firstDone) {
            clock.advance(10ms);
            QCOMPARE(test::runTask(first, 2s), 7);
        }
        Task<int> second = awaitOwnedElsewhere(&child);
        // The refusal happens when the second awaiter starts, without it ever suspending.
        QVERIFY(second.isDone());
        QVERIFY_THROWS_EXCEPTION(std::logic_error, second.result());
        if (!firstDone) {
            // The first awaiter is still the one that gets the value.
            clock.advance(10ms);
            QCOMPARE(test::runTask(first, 2s), 7);
        }
    }

    void taskFinishingOnWorkerResumesAwaiterOnItsThread()
    {
        QThread worker;
        worker.start();
        auto *anchor = new QObject;
        anchor->moveToThread(&worker);
        // Many rounds: the child may end before, while or after the awaiter suspends.
        for (int round = 0; round < 300; ++round) {
            Task<QThread *> child = finishOnThreadOf(anchor);
            Task<Threads> awaiter = awaitWorkerTask(&child);
            const Threads threads = test::runTask(awaiter, 5s);
            QCOMPARE(threads.childEnded, &worker);
            QCOMPARE(threads.awaiterResumed, QThread::currentThread());
        }
        // The anchor is deleted on its own thread through deleteLater, queued before quit, so the
        // worker runs it before its event loop ends.
        QMetaObject::invokeMethod(anchor, &QObject::deleteLater, Qt::QueuedConnection);
        worker.quit();
        worker.wait();
    }

    void futureResumesOnAwaitingThread()
    {
        QCOMPARE(test::runTask(threadAfterFuture()), QThread::currentThread());
        // The lambda's thread differs from this one, so the first line's match is not a trivial
        // result.
        QVERIFY(test::runTask(workerThread()) != QThread::currentThread());
    }

    void futureExceptionKeepsItsType()
    {
        QVERIFY_THROWS_EXCEPTION(TaskDomainError, test::runTask(failingBackgroundWork()));
        QVERIFY_THROWS_EXCEPTION(TaskDomainError, test::runTask(failingBackgroundValue()));
    }

    void signalArgumentsArrive()
    {
        Emitter emitter;
        Task<std::tuple<int, QString>> task = waitForProgress(&emitter);
        QVERIFY(!task.isDone());
        Q_EMIT emitter.progress(40, QStringLiteral("copying"));
        // Resumed through the event queue, never inside the emitter's call.
        QVERIFY(!task.isDone());
        // A second emission does not replace the first; the task keeps 40 and "copying".
        Q_EMIT emitter.progress(80, QStringLiteral("later"));
        const auto [percent, label] = test::runTask(task);
        QCOMPARE(percent, 40);
        QCOMPARE(label, QStringLiteral("copying"));
    }

    void destroyedSenderCancelsWait()
    {
        auto *emitter = new Emitter;
        Task<std::tuple<int, QString>> task = waitForProgress(emitter);
        delete emitter;
        // Deleting the sender ends the wait with CancelledError instead of leaving it pending
        // forever.
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(task, 2s));
    }

    void signalWaitTimesOut()
    {
        ManualClock clock;
        Emitter emitter;
        Task<void> task = waitForDone(&emitter, &clock, 5s);
        // Four seconds is below the 5 s limit; the next second reaches it.
        clock.advance(4s);
        QVERIFY(!task.isDone());
        clock.advance(1s);
        QVERIFY_THROWS_EXCEPTION(TimeoutError, test::runTask(task, 2s));
        // A late emission after the timeout must not resume anything twice.
        Q_EMIT emitter.done();
        // Processes any queued resumption, so a second resume, if one were queued, would happen
        // inside this test.
        test::drainEvents();
    }

    void processOutputAndExitCode()
    {
        ProcessRequest request;
        request.program = QStringLiteral("/bin/sh");
        // cat copies standard input to standard output; exit code 3 makes succeeded() false.
        request.arguments = {QStringLiteral("-c"), QStringLiteral("cat; echo oops >&2; exit 3")};
        request.standardInput = "hello";
        const ProcessResult result = test::runTask(runProcess(request));
        QCOMPARE(result.exitCode, 3);
        QCOMPARE(result.standardOutput, QByteArray("hello"));
        QCOMPARE(result.standardError, QByteArray("oops\n"));
        QVERIFY(!result.succeeded());
    }

    void processThatCannotStart()
    {
        ProcessRequest request;
        request.program = QStringLiteral("/nonexistent/tool");
        // A program that cannot start is reported through failedToStart and errorString rather
        // than thrown.
        const ProcessResult result = test::runTask(runProcess(request));
        QVERIFY(result.failedToStart);
        QVERIFY(!result.errorString.isEmpty());
    }

    void processTimeoutIsReaped()
    {
        ProcessRequest request;
        request.program = QStringLiteral("/bin/sleep");
        request.arguments = {QStringLiteral("30")};
        request.timeout = 200ms;
        const ProcessResult result = test::runTask(runProcess(request));
        QVERIFY(result.timedOut);
        // The killed sleep must be collected by the shared reaper within 5 seconds, leaving no
        // pending entry.
        QVERIFY(QTest::qWaitFor([] { return ProcessReaper::shared().pendingCount() == 0; }, 5000));
    }

    void timedOutShellTakesItsChildrenAlong()
    {
        ProcessRequest request;
        request.program = QStringLiteral("/bin/sh");
        // The background job ignores SIGTERM, so only the group's SIGKILL ends it.
        request.arguments = {QStringLiteral("-c"),
                             QStringLiteral("trap '' TERM; /bin/sleep 30 & echo $!; wait")};
        request.timeout = 300ms;
        const ProcessResult result = test::runTask(runProcess(request));
        QVERIFY(result.timedOut);
        bool ok = false;
        // The shell prints the background job's pid ($!), which is still in the output collected
        // before the timeout.
        const qint64 grandchild = result.standardOutput.trimmed().toLongLong(&ok);
        QVERIFY2(ok, result.standardOutput.constData());
        // Looks up the pid in the process table; a pid that is no longer listed counts as not
        // alive.
        const auto alive = [grandchild] {
            for (const ProcessStatus &status : listProcesses()) {
                if (status.pid == grandchild)
                    return status.isAlive();
            }
            return false;
        };
        QVERIFY(QTest::qWaitFor([&] { return !alive(); }, 10000));
        QVERIFY(QTest::qWaitFor([] { return ProcessReaper::shared().pendingCount() == 0; }, 5000));
    }

    void leftoverCheckSeesGrandchildren()
    {
        ProcessRequest request;
        request.program = QStringLiteral("/bin/sh");
        // The shell exits at once and leaves the sleep running without a parent.
        request.arguments = {QStringLiteral("-c"), QStringLiteral("/bin/sleep 30 & echo $!")};
        const ProcessResult result = test::runTask(runProcess(request));
        QCOMPARE(result.exitCode, 0);
        const qint64 grandchild = result.standardOutput.trimmed().toLongLong();
        QVERIFY(grandchild > 0);
        // The shell has ended; its job lives on and must not go unnoticed.
        QVERIFY(QTest::qWaitFor([&] { return test::leftoverProcesses().contains(grandchild); }, 5000));
        ::kill(pid_t(grandchild), SIGKILL);
        QVERIFY(QTest::qWaitFor([&] { return !test::leftoverProcesses().contains(grandchild); }, 5000));
    }

    void processStatLines_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("pid");
        QTest::addColumn<char>("state");
        QTest::addColumn<qint64>("parent");
        QTest::addColumn<qint64>("group");
        // The fields run as pid, name in parentheses, state, parent and group; in the second row
        // the parsed state is Z, so the name ends at the last closing parenthesis.
        QTest::newRow("plain") << QByteArray("1234 (sleep) S 1200 1234 1200 0 -1 4194304 91 0")
                               << true << qint64(1234) << 'S' << qint64(1200) << qint64(1234);
        QTest::newRow("name with spaces and parentheses")
            << QByteArray("77 (a) b (c) Z 5 6 7") << true << qint64(77) << 'Z' << qint64(5) << qint64(6);
        // Invalid rows lack the parentheses, stop before the parent, start with a non-numeric pid,
        // or are empty.
        QTest::newRow("no name") << QByteArray("77 S 5 6") << false << qint64(0) << '?' << qint64(0) << qint64(0);
        QTest::newRow("cut after the state") << QByteArray("77 (x) S") << false << qint64(0) << '?' << qint64(0) << qint64(0);
        QTest::newRow("bad pid") << QByteArray("x7 (x) S 1 2") << false << qint64(0) << '?' << qint64(0) << qint64(0);
        QTest::newRow("empty") << QByteArray() << false << qint64(0) << '?' << qint64(0) << qint64(0);
    }

    void processStatLines()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, valid);
        const std::optional<ProcessStatus> status = parseProcessStat(line);
        QCOMPARE(status.has_value(), valid);
        if (!valid)
            return;
        // QTEST compares each field with the column of the same name in the current row.
        QTEST(status->pid, "pid");
        QTEST(status->state, "state");
        QTEST(status->parent, "parent");
        QTEST(status->group, "group");
    }

    void cancelledProcessIsReaped()
    {
        ProcessRequest request;
        request.program = QStringLiteral("/bin/sleep");
        request.arguments = {QStringLiteral("30")};
        Task<ProcessResult> task = runProcess(request);
        // Waits 50 ms so the process is running before the cancel; the cancelled task must throw,
        // and the reaper must still collect the child.
        QTest::qWait(50);
        task.cancel();
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(task, 2s));
        QVERIFY(QTest::qWaitFor([] { return ProcessReaper::shared().pendingCount() == 0; }, 5000));
    }
};

HALVANE_TEST_MAIN(TaskTest)
#include "tst_task.moc"
