/*
 * Checks a manual clock's timers, the system clock's real sleep, and the buffering and
 * end-of-stream behaviour of async streams and a broadcaster. ManualClock moves time only when
 * advance is called, so every timer callback in those tests runs inside an advance call on the
 * test thread. Stream tests build a reading task with test::readToEnd and drive it to completion
 * with test::runTask, usually after the producer has already sent and finished.
 */
#include "core/async/AsyncStream.h"
#include "core/async/Clock.h"
#include "support/StreamReading.h"
#include "support/TestSupport.h"

using namespace halvane;
using namespace std::chrono_literals;

class ClockAndStreamTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void timersDueTogetherFireInCreationOrder()
    {
        ManualClock clock;
        QStringList fired;
        auto b = clock.schedule(2s, Clock::Repeat::Once, [&] { fired << "first-created"; });
        auto a = clock.schedule(2s, Clock::Repeat::Once, [&] { fired << "second-created"; });
        // The expected order is by due time first: early (1 s) before both 2 s timers, and the two
        // tied 2 s timers in the order they were scheduled.
        auto early = clock.schedule(1s, Clock::Repeat::Once, [&] { fired << "early"; });
        clock.advance(2s);
        QCOMPARE(fired, (QStringList{"early", "first-created", "second-created"}));
    }

    void repeatingTimerFiresOncePerPeriod()
    {
        ManualClock clock;
        const QDateTime start = clock.now();
        QList<qint64> firedAt;
        auto timer = clock.schedule(60s, Clock::Repeat::Repeating,
                                    [&] { firedAt << start.msecsTo(clock.now()); });
        // 59 s is one second short of the first 60 s period, so nothing may have fired yet.
        clock.advance(59s);
        QVERIFY(firedAt.isEmpty());
        // 59 + 181 = 240 s, which is four whole periods. The callback reads clock.now(), so the
        // list shows that the clock stood at each due time while firing, not at the end of the
        // advance.
        clock.advance(181s); // now at 240 s
        QCOMPARE(firedAt, (QList<qint64>{60000, 120000, 180000, 240000}));
        // Dropping the only handle is expected to stop the repeating timer. The next 600 s add no
        // firings, yet the clock still moves to 240 + 600 = 840 s.
        timer.reset();
        clock.advance(600s);
        QCOMPARE(firedAt.size(), 4);
        QCOMPARE(clock.now(), start.addSecs(840));
    }

    void cancelledTimerNeverFires()
    {
        ManualClock clock;
        bool fired = false;
        auto timer = clock.schedule(1s, Clock::Repeat::Once, [&] { fired = true; });
        timer->cancel();
        clock.advance(10s);
        QVERIFY(!fired);
        // A cancelled timer must also leave the pending count, not just stay silent.
        QCOMPARE(clock.pendingTimerCount(), 0);
    }

    void systemClockSleepsForReal()
    {
        const QDateTime before = Clock::system().now();
        test::runTask([]() -> Task<void> { co_await Clock::system().sleep(30ms); }());
        // The test waits 30 ms but checks for 25 ms, leaving slack for clock resolution.
        QVERIFY(before.msecsTo(Clock::system().now()) >= 25);
    }

    void lateSubscriberGetsCurrentThenLaterThenEnd()
    {
        StreamBroadcaster<int> broadcaster;
        broadcaster.send(1);
        broadcaster.send(2);
        // Subscribing after 1 and 2 were sent gives only the latest value, 2, followed by whatever
        // is sent later.
        AsyncStream<int> late = broadcaster.subscribe();
        // The reading task is created before 3 and 4 are sent and is only driven by runTask after
        // finish, so the stream must hold those values until they are read.
        Task<QList<int>> task = test::readToEnd(std::move(late));
        broadcaster.send(3);
        broadcaster.send(4);
        broadcaster.finish();
        QCOMPARE(test::runTask(task), (QList<int>{2, 3, 4}));
    }

    void subscriberAfterFinishGetsLastValueThenEnd()
    {
        StreamBroadcaster<int> broadcaster;
        broadcaster.send(7);
        broadcaster.finish();
        // Even after finish, a new subscriber still receives the last value, 7, and then the end.
        QCOMPARE(test::runTask(test::readToEnd(broadcaster.subscribe())), (QList<int>{7}));
    }

    void bufferIsUnboundedAndOrdered()
    {
        auto [stream, continuation] = AsyncStream<int>::make();
        for (int i = 0; i < 10000; ++i)
            QVERIFY(continuation.yield(i));
        continuation.finish();
        // Once finish has been called, yield reports false.
        QVERIFY(!continuation.yield(-1));
        const QList<int> values = test::runTask(test::readToEnd(std::move(stream)));
        QCOMPARE(values.size(), 10000);
        QCOMPARE(values.first(), 0);
        QCOMPARE(values.last(), 9999);
    }

    void droppedConsumerTerminatesProducer()
    {
        StreamBroadcaster<int> broadcaster;
        bool terminated = false;
        {
            auto [stream, continuation] = AsyncStream<int>::make();
            // The handler is set on a stream that is dropped at the end of this scope without ever
            // being read.
            continuation.setOnTermination([&] { terminated = true; });
            AsyncStream<int> subscriber = broadcaster.subscribe();
            QCOMPARE(broadcaster.subscriberCount(), std::size_t(1));
        }
        // Leaving the scope destroys the unread stream, which must run its termination handler. It
        // also destroys the subscriber, which must remove itself from the broadcaster.
        QVERIFY(terminated);
        QCOMPARE(broadcaster.subscriberCount(), std::size_t(0));
    }
};

HALVANE_TEST_MAIN(ClockAndStreamTest)
#include "tst_clock.moc"
