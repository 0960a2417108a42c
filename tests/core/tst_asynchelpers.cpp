/*
 * Tests the coroutine helpers: whenAll, the time limits (withTimeout, completeWithin,
 * withDeadline), shielded, Completion, and the async streams. Work is modelled by sleeper
 * coroutines on a ManualClock, whose sleeps end only when the test advances it; a Trace records
 * whether each piece was cancelled or ran to its end. Tests check both the result or exception and
 * the trace, and, where timers were involved, that pendingTimerCount is back to zero, so no sleep
 * outlives its work. Completion tests need no clock: they resolve or reject by hand, once from
 * another thread.
 */
#include "core/async/AsyncStream.h"
#include "core/async/Clock.h"
#include "core/async/Completion.h"
#include "core/async/Shielded.h"
#include "core/async/Task.h"
#include "core/async/Timeout.h"
#include "core/async/WhenAll.h"
#include "support/StreamReading.h"
#include "support/TestSupport.h"

#include <QThread>

#include <thread>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

// A type of its own, so a test can tell the work's failure apart from CancelledError and
// TimeoutError.
class DomainError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// What happened to one piece of work.
struct Trace
{
    bool cancelled = false;
    bool finished = false;
};

// Sleeps, then gives `value`, or throws DomainError for a negative value.
Task<int> sleeper(Clock *clock, Milliseconds duration, int value, Trace *trace)
{
    // Only the sleep can be cancelled; the catch marks the trace and rethrows, so cancellation
    // still reaches the caller.
    try {
        co_await clock->sleep(duration);
    } catch (const CancelledError &) {
        trace->cancelled = true;
        throw;
    }
    // Set before the negative-value check, so work that fails still counts as having run to its
    // end.
    trace->finished = true;
    if (value < 0)
        throw DomainError("work failed");
    co_return value;
}

Task<void> voidSleeper(Clock *clock, Milliseconds duration, Trace *trace)
{
    // Sleeps with value 0 so the same Trace works for Task<void> tests; 0 never throws.
    const int value = co_await sleeper(clock, duration, 0, trace);
    Q_UNUSED(value);
}

Task<std::vector<int>> gather(std::vector<Task<int>> tasks)
{
    // Wraps whenAll in a coroutine, so the combined result is an ordinary Task<std::vector<int>>
    // the tests can run.
    std::vector<int> values = co_await whenAll(std::move(tasks));
    co_return values;
}

// A caller that takes a shielded wait, then suspends once more.
Task<int> shieldedCaller(Task<int> work, Clock *clock, bool *sawValue)
{
    // The wrapped work keeps running if this caller is cancelled; sawValue shows the value still
    // arrived.
    const int value = co_await shielded(std::move(work));
    *sawValue = true;
    co_await clock->sleep(1ms); // the caller's own cancellation shows here
    co_return value;
}

Task<void> shieldedSleep(Clock *clock, bool *slept)
{
    co_await shielded(clock->sleep(100ms));
    *slept = true;
}

Task<int> awaitCompletion(Completion<int> completion)
{
    // Copies of a Completion share one result: completionReachesEveryAwaiter resolves the original
    // and every copy's awaiter sees it.
    const int value = co_await completion;
    co_return value;
}

struct ResumedOn
{
    int value = 0;
    QThread *thread = nullptr;
};

Task<ResumedOn> awaitCompletionThread(Completion<int> completion)
{
    ResumedOn resumed;
    resumed.value = co_await completion;
    // Read after resuming, so it names the thread the awaiter was resumed on.
    resumed.thread = QThread::currentThread();
    co_return resumed;
}

} // namespace

class AsyncHelpersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Delays of 30, 10 and 20 ms finish in the order 2, 3, 1, but the values must come back in
    // task order. At 20 ms the 30 ms sleeper is still waiting, so the whole set is not done.
    void whenAllGivesValuesInOrder()
    {
        ManualClock clock;
        Trace traces[3];
        std::vector<Task<int>> tasks;
        tasks.push_back(sleeper(&clock, 30ms, 1, &traces[0]));
        tasks.push_back(sleeper(&clock, 10ms, 2, &traces[1]));
        tasks.push_back(sleeper(&clock, 20ms, 3, &traces[2]));
        Task<std::vector<int>> all = gather(std::move(tasks));
        clock.advance(20ms);
        QVERIFY(!all.isDone());
        clock.advance(10ms);
        QCOMPARE(test::runTask(all, 2s), (std::vector<int>{1, 2, 3}));
    }

    // An empty list gives an empty vector.
    void whenAllOfNothing()
    {
        QVERIFY(test::runTask(gather({}), 2s).empty());
    }

    // The 10 ms sleeper fails with -1, and both 1 h sleepers must then be cancelled and their
    // timers removed.
    void whenAllFailureCancelsTheRest()
    {
        ManualClock clock;
        Trace traces[3];
        std::vector<Task<int>> tasks;
        tasks.push_back(sleeper(&clock, 1h, 1, &traces[0]));
        tasks.push_back(sleeper(&clock, 10ms, -1, &traces[1]));
        tasks.push_back(sleeper(&clock, 1h, 3, &traces[2]));
        Task<std::vector<int>> all = gather(std::move(tasks));
        clock.advance(10ms);
        // The first failure is what comes out, not the cancellations it caused.
        QVERIFY_THROWS_EXCEPTION(DomainError, test::runTask(all, 2s));
        QVERIFY(traces[0].cancelled);
        QVERIFY(traces[2].cancelled);
        QCOMPARE(clock.pendingTimerCount(), 0);
    }

    void whenAllCancelReachesEveryTask()
    {
        ManualClock clock;
        Trace traces[2];
        std::vector<Task<void>> tasks;
        tasks.push_back(voidSleeper(&clock, 1h, &traces[0]));
        tasks.push_back(voidSleeper(&clock, 2h, &traces[1]));
        Task<void> all = whenAll(std::move(tasks));
        all.cancel();
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(all, 2s));
        // Not just the task awaited first: its sibling too.
        QVERIFY(traces[0].cancelled);
        QVERIFY(traces[1].cancelled);
        QCOMPARE(clock.pendingTimerCount(), 0);
    }

    // A default-constructed Task holds no work; whenAll throws logic_error for it.
    void whenAllRefusesAnEmptyTask()
    {
        std::vector<Task<void>> tasks(1);
        QVERIFY_THROWS_EXCEPTION(std::logic_error, test::runTask(whenAll(std::move(tasks)), 2s));
    }

    // The limit is 100 ms. Work that ends in 10 ms gives its value or its error. Work needing 200
    // ms is cut off with a timeout, and its own failure then never happens.
    void timeLimit_data()
    {
        QTest::addColumn<int>("workMs");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("outcome"); // "value", "timeout", "error"
        QTest::newRow("work first") << 10 << 5 << "value";
        QTest::newRow("limit first") << 200 << 5 << "timeout";
        QTest::newRow("work fails first") << 10 << -1 << "error";
        QTest::newRow("work fails after the limit") << 200 << -1 << "timeout";
    }

    void timeLimit()
    {
        QFETCH(int, workMs);
        QFETCH(int, value);
        QFETCH(QString, outcome);
        ManualClock clock;
        Trace trace;
        Task<int> limited = withTimeout(sleeper(&clock, Milliseconds(workMs), value, &trace), 100ms,
                                        clock, QStringLiteral("The work"));
        clock.advance(99ms);
        // At 99 ms only work shorter than 99 ms is done; the next millisecond reaches the 100 ms
        // limit exactly.
        QCOMPARE(limited.isDone(), workMs < 99);
        clock.advance(1ms);
        if (outcome == QLatin1String("value")) {
            QCOMPARE(test::runTask(limited, 2s), value);
        } else if (outcome == QLatin1String("error")) {
            QVERIFY_THROWS_EXCEPTION(DomainError, test::runTask(limited, 2s));
        } else {
            try {
                test::runTask(limited, 2s);
                QFAIL("expected a timeout");
            } catch (const TimeoutError &error) {
                // The description is the label given to withTimeout followed by " timed out.".
                QCOMPARE(error.description(), QStringLiteral("The work timed out."));
            }
            QVERIFY(trace.cancelled);
        }
        QCOMPARE(clock.pendingTimerCount(), 0);
    }

    // Reaching exactly 50 ms counts as past the limit: the result is empty and the work is
    // cancelled. The same trace is reused for the second, early task, which gives 4.
    void completeWithinGivesNothingAtTheLimit()
    {
        ManualClock clock;
        Trace trace;
        Task<std::optional<int>> late = completeWithin(sleeper(&clock, 1h, 1, &trace), 50ms, clock);
        clock.advance(50ms);
        QCOMPARE(test::runTask(late, 2s), std::optional<int>());
        QVERIFY(trace.cancelled);
        Task<std::optional<int>> early = completeWithin(sleeper(&clock, 10ms, 4, &trace), 50ms, clock);
        clock.advance(10ms);
        QCOMPARE(test::runTask(early, 2s), std::optional<int>(4));
    }

    void timeLimitOfFinishedWork()
    {
        ManualClock clock;
        Trace trace;
        // A 0 ms sleep still needs advance(0ms) to fire before the task is done.
        Task<int> done = sleeper(&clock, 0ms, 9, &trace);
        clock.advance(0ms);
        QVERIFY(done.isDone());
        // No suspension and no timer: the value is there.
        Task<int> limited = withTimeout(std::move(done), 0ms, clock);
        QVERIFY(limited.isDone());
        QCOMPARE(limited.result(), 9);
    }

    // A deadline 5 s in the past times out as soon as timers due now are run by advance(0ms), and
    // it cancels the work.
    void pastDeadlineTimesOut()
    {
        ManualClock clock;
        Trace trace;
        Task<void> limited = withDeadline(voidSleeper(&clock, 1h, &trace), clock.now().addSecs(-5), clock);
        clock.advance(0ms);
        QVERIFY_THROWS_EXCEPTION(TimeoutError, test::runTask(limited, 2s));
        QVERIFY(trace.cancelled);
    }

    void cancelledCallerCancelsLimitedWork()
    {
        ManualClock clock;
        Trace trace;
        Task<int> limited = withTimeout(sleeper(&clock, 1h, 1, &trace), 2h, clock);
        limited.cancel();
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(limited, 2s));
        // The caller's exception comes out before the limited work has run its own cancellation
        // step, so events are drained before the trace is read.
        test::drainEvents(); // the work sees its cancellation on its own next turn
        QVERIFY(trace.cancelled);
        QCOMPARE(clock.pendingTimerCount(), 0);
    }

    void shieldedWaitIgnoresCallerCancellation()
    {
        ManualClock clock;
        Trace trace;
        bool sawValue = false;
        Task<int> caller = shieldedCaller(sleeper(&clock, 100ms, 6, &trace), &clock, &sawValue);
        // Cancelled at once, yet after 50 ms the caller is still waiting on the shielded 100 ms
        // sleep.
        caller.cancel();
        clock.advance(50ms);
        QVERIFY(!caller.isDone());
        clock.advance(50ms);
        // The shielded work ran to its end and handed over its value...
        QVERIFY(trace.finished);
        QVERIFY(!trace.cancelled);
        QVERIFY(sawValue);
        // ...and the caller's next suspension point saw the cancellation.
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(caller, 2s));
    }

    void shieldedSleepRunsItsCourse()
    {
        ManualClock clock;
        bool slept = false;
        Task<void> task = shieldedSleep(&clock, &slept);
        // Cancelling does nothing visible even after events are drained; the task ends normally
        // only when the 100 ms pass. It does not throw, because shieldedSleep does not suspend
        // again.
        task.cancel();
        test::drainEvents();
        QVERIFY(!task.isDone());
        clock.advance(100ms);
        test::runTask(task, 2s);
        QVERIFY(slept);
    }

    void completionReachesEveryAwaiter()
    {
        Completion<int> completion;
        Task<int> first = awaitCompletion(completion);
        Task<int> second = awaitCompletion(completion);
        // This awaiter is cancelled and throws, without affecting the other two.
        Task<int> cancelled = awaitCompletion(completion);
        cancelled.cancel();
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(cancelled, 2s));
        QVERIFY(!first.isDone());
        completion.resolve(11);
        completion.resolve(12); // the first settlement wins
        QCOMPARE(test::runTask(first, 2s), 11);
        QCOMPARE(test::runTask(second, 2s), 11);
        // An awaiter that comes after settlement gets the stored 11 at once.
        QCOMPARE(test::runTask(awaitCompletion(completion), 2s), 11);
    }

    void completionRejected()
    {
        Completion<int> completion;
        Task<int> waiting = awaitCompletion(completion);
        completion.reject(DomainError("refused"));
        QVERIFY_THROWS_EXCEPTION(DomainError, test::runTask(waiting, 2s));
    }

    void completionSettledOnAnotherThread()
    {
        Completion<int> completion;
        Task<ResumedOn> waiting = awaitCompletionThread(completion);
        // The lambda holds its own copy of the Completion; the awaiter must still resume on the
        // test's thread, not the settler's.
        std::thread settler([completion] { completion.resolve(21); });
        settler.join();
        const ResumedOn resumed = test::runTask(waiting, 2s);
        QCOMPARE(resumed.value, 21);
        QCOMPARE(resumed.thread, QThread::currentThread());
    }

    void streamEndsWhenItsLastProducerGoes()
    {
        auto [stream, continuation] = AsyncStream<int>::make();
        Task<QList<int>> reading = test::readToEnd(std::move(stream));
        auto copy = std::make_optional(continuation);
        continuation.yield(1);
        // Dropping one of the two continuations does not end the stream: the reader stays open.
        continuation = {}; // one copy left
        test::drainEvents();
        QVERIFY(!reading.isDone());
        copy->yield(2);
        // Dropping the last continuation without calling finish() ends the stream, and the reader
        // gets both values.
        copy.reset(); // gone without finish()
        QCOMPARE(test::runTask(reading, 2s), (QList<int>{1, 2}));
    }

    void broadcasterDestroyedEndsSubscribers()
    {
        // The value sent before subscribe still reaches the subscriber, and destroying the
        // broadcaster ends its stream after 1 and 2.
        auto broadcaster = std::make_unique<StreamBroadcaster<int>>();
        broadcaster->send(1);
        Task<QList<int>> reading = test::readToEnd(broadcaster->subscribe());
        broadcaster->send(2);
        broadcaster.reset();
        QCOMPARE(test::runTask(reading, 2s), (QList<int>{1, 2}));
    }

    void terminationHandlerAfterConsumerLeft()
    {
        auto [stream, continuation] = AsyncStream<int>::make();
        int calls = 0;
        continuation.setOnTermination([&calls] { ++calls; });
        // Dropping the stream runs the handler that is already set, once.
        stream = {};
        QCOMPARE(calls, 1);
        // Set after the consumer went: runs at once, not never.
        continuation.setOnTermination([&calls] { calls += 10; });
        QCOMPARE(calls, 11);
        // With the consumer gone, yield returns false.
        QVERIFY(!continuation.yield(3));
    }
};

HALVANE_TEST_MAIN(AsyncHelpersTest)
#include "tst_asynchelpers.moc"
