/*
 * Tests LongOperationRegistry, which keeps named entries keyed by generated UUIDs and announces
 * each addition or removal through activeChanged. begin and end are driven by hand. track
 * registers an entry, starts a coroutine from a factory, and removes the entry once the task
 * completes, throws or is cancelled. ManualClock keeps the helper coroutines suspended until a
 * test advances it by their full 1000 ms.
 */
#include "core/async/Clock.h"
#include "models/HalvaneError.h"
#include "services/storage/LongOperationRegistry.h"
#include "support/TestSupport.h"

#include <QSignalSpy>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

// Stays suspended until the clock moves 1000 ms, then yields value, so a test can inspect the
// registry while the operation is still pending.
Task<int> finishLater(ManualClock *clock, int value)
{
    co_await clock->sleep(1000ms);
    co_return value;
}

// Waits the same way, then throws a vmCloneFailed error so track's failure path can be checked.
Task<void> failLater(ManualClock *clock)
{
    co_await clock->sleep(1000ms);
    throw HalvaneError::vmCloneFailed(QStringLiteral("disk full"));
}

} // namespace

class LongOperationRegistryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nestedBeginAndEndCount()
    {
        LongOperationRegistry registry;
        QSignalSpy changes(&registry, &LongOperationRegistry::activeChanged);

        const QUuid outer = registry.begin(QStringLiteral("Restoring a backup"));
        const QUuid first = registry.begin(QStringLiteral("Cloning a VM"));
        const QUuid second = registry.begin(QStringLiteral("Cloning a VM"));
        QCOMPARE(registry.count(), 3);
        QVERIFY(first != second);
        // Two clones are two entries, and the prompt lists the name twice, sorted.
        QCOMPARE(registry.activeNames(),
                 QStringList({QStringLiteral("Cloning a VM"), QStringLiteral("Cloning a VM"),
                              QStringLiteral("Restoring a backup")}));

        registry.end(second);
        QCOMPARE(registry.count(), 2);
        // Ending an id twice, or one never issued, leaves the count at 2 and, per the final check,
        // emits no activeChanged.
        registry.end(second); // already gone
        registry.end(QUuid::createUuid());
        QCOMPARE(registry.count(), 2);
        registry.end(first);
        QCOMPARE(registry.active().value(outer), QStringLiteral("Restoring a backup"));
        registry.end(outer);
        QVERIFY(registry.isEmpty());
        QCOMPARE(changes.count(), 6); // three additions, three removals; ignored ends say nothing
    }

    void trackKeepsTheEntryWhileTheOperationRuns()
    {
        ManualClock clock;
        LongOperationRegistry registry;
        int countWhenStarted = -1;
        // The factory reads the count from inside, proving track registers the entry before it
        // starts the operation.
        Task<int> tracked = registry.track(QStringLiteral("Cloning a VM"), [&] {
            countWhenStarted = int(registry.count());
            return finishLater(&clock, 42);
        });
        QCOMPARE(countWhenStarted, 1);
        QCOMPARE(registry.activeNames(), QStringList{QStringLiteral("Cloning a VM")});
        // The clock has not moved, so the task is still suspended on its sleep and the entry stays
        // listed.
        QVERIFY(!tracked.isDone());

        clock.advance(1000ms);
        QCOMPARE(test::runTask(tracked), 42);
        QVERIFY(registry.isEmpty());
    }

    void aFailedOperationIsUnregisteredBeforeItsErrorArrives()
    {
        ManualClock clock;
        LongOperationRegistry registry;
        Task<void> tracked = registry.track(QStringLiteral("Cloning a VM"), [&] { return failLater(&clock); });
        QCOMPARE(registry.count(), 1);
        clock.advance(1000ms);
        try {
            test::runTask(tracked);
            QFAIL("the error was not passed on");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::vmCloneFailed);
        }
        QVERIFY(registry.isEmpty());
    }

    void aCancelledOperationIsUnregistered()
    {
        ManualClock clock;
        LongOperationRegistry registry;
        Task<int> tracked = registry.track(QStringLiteral("Installing macOS"),
                                           [&] { return finishLater(&clock, 1); });
        // Cancelling before the clock advances makes runTask rethrow CancelledError; the entry
        // must still be gone afterwards.
        tracked.cancel();
        clock.advance(1000ms);
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(tracked));
        QVERIFY(registry.isEmpty());
    }

    void sharedIsOneInstance()
    {
        QCOMPARE(&LongOperationRegistry::shared(), &LongOperationRegistry::shared());
        // No test here registers on the shared instance, so it is expected empty.
        QVERIFY(LongOperationRegistry::shared().isEmpty());
    }
};

HALVANE_TEST_MAIN(LongOperationRegistryTest)
#include "tst_longoperationregistry.moc"
