/*
 * Checks how GuestClockSync::syncAfterRestore pushes the host's clock into a restored Windows
 * guest over SSH. A ManualClock drives it, so the pauses between tries cost no real time. The Sync
 * helper builds the record, the fake command runner and the VM-running check, starts one sync,
 * then alternates draining events with one-second clock steps until the task ends. Each test
 * scripts the runner's answers, then checks the recorded calls, the simulated milliseconds that
 * passed and the messages logged under the service's category.
 */
#include "core/async/Clock.h"
#include "core/logging/Logger.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/guest/GuestClockSync.h"
#include "support/FakeGuestCommandRunner.h"
#include "support/TestSupport.h"

using namespace halvane;
using namespace std::chrono_literals;
using Runner = test::FakeGuestCommandRunner;

namespace {

const QString Category = GuestClockSync::LogCategory;
const QString Success = QStringLiteral("Pushed the host time to Windows 11 (attempt %1)");
const QString GaveUp = QStringLiteral("Could not set the clock of Windows 11 (SSH unavailable); leaving it to Windows to correct");

std::shared_ptr<VMRecord> windowsRecord()
{
    VMRecord::Fields fields;
    fields.id = QUuid::createUuid();
    fields.name = QStringLiteral("Windows 11");
    fields.osType = VMOSType::windows;
    return std::make_shared<VMRecord>(fields);
}

// Runs one sync on the clock, moving time on a second at a time until it ends.
struct Sync
{
    // The start time carries 890 ms so the pushed command can show that the fraction of a second
    // is dropped.
    ManualClock clock{QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC)};
    std::shared_ptr<Runner> runner = std::make_shared<Runner>();
    std::shared_ptr<VMRecord> vm = windowsRecord();
    // Defaults to a VM that stays up; stopsWhenTheVMStops swaps in its own check.
    std::function<bool()> isVMRunning = [] { return true; };
    // Set by run to the simulated time between the sync's start and its end, so it counts only the
    // pauses.
    qint64 elapsedMilliseconds = 0;

    // The delay defaults to 4 seconds between tries, which is why the tests expect multiples of
    // 4000 ms.
    bool run(int attempts, double delay = 4.0)
    {
        const QDateTime start = clock.now();
        Task<bool> task = GuestClockSync::syncAfterRestore(vm, 2222, runner, [this] { return clock.now(); },
                                                           [this] { return isVMRunning(); }, attempts, delay, &clock);
        // The 1000-step cap stops the loop after 1000 simulated seconds even if the task never
        // finishes.
        for (int i = 0; i < 1000 && !task.isDone(); ++i) {
            test::drainEvents();
            // The clock only moves while the task is still pending, so no extra second is added
            // after it ends.
            if (!task.isDone())
                clock.advance(1s);
        }
        elapsedMilliseconds = start.msecsTo(clock.now());
        return task.result();
    }
};

} // namespace

class GuestClockSyncTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pushesTheWholeSecondsOverTheLoopbackPort()
    {
        Sync sync;
        // Exit status 0 on the first call means one try is enough.
        sync.runner->answers = {qint32(0)};
        LogCapture capture;
        QVERIFY(sync.run(20));

        QCOMPARE(sync.runner->calls.size(), 1);
        const Runner::Call &call = sync.runner->calls.first();
        // The port given to syncAfterRestore is used on the loopback address.
        QCOMPARE(call.endpoint, (GuestSSHEndpoint{QStringLiteral("127.0.0.1"), 2222}));
        QCOMPARE(call.username, std::optional<QString>());
        QCOMPARE(call.timeoutSeconds, 20.0);
        // 05:06:07.890 pushes 05:06:07: the fraction is dropped, not rounded.
        const qint64 seconds = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC).toSecsSinceEpoch();
        QCOMPARE(call.command,
                 QStringLiteral("powershell -NoProfile -NonInteractive -Command \"Set-Date -Date "
                                "([TimeZoneInfo]::ConvertTimeFromUtc([DateTimeOffset]::FromUnixTimeSeconds(")
                     + QString::number(seconds)
                     + QStringLiteral(").UtcDateTime, [TimeZoneInfo]::Local)) | Out-Null\""));
        QCOMPARE(capture.messages(Category), QStringList{Success.arg(1)});
    }

    void retriesUntilTheGuestAnswers()
    {
        Sync sync;
        // A launch failure, then a nonzero exit status, then success: the third try is the one
        // that succeeds.
        sync.runner->answers = {std::make_exception_ptr(PlatformError(QStringLiteral("ssh"), 255, QStringLiteral("refused"))),
                                qint32(1), qint32(0)};
        LogCapture capture;
        QVERIFY(sync.run(20));
        QCOMPARE(sync.runner->calls.size(), 3);
        // Two 4-second pauses: 2 × 4000 = 8000 ms.
        QCOMPARE(sync.elapsedMilliseconds, 8000);
        // The time is read afresh for each try.
        QVERIFY(sync.runner->calls[2].command != sync.runner->calls[0].command);
        QCOMPARE(capture.messages(Category), QStringList{Success.arg(3)});
    }

    void givesUpAfterTheLastAttempt_data()
    {
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("tries");
        // With 20 attempts and every try failing, the sync makes 19 pauses, so 19 × 4000 = 76000
        // ms.
        QTest::newRow("20 attempts") << 20 << 20;
        QTest::newRow("no attempts still tries once") << 0 << 1;
        QTest::newRow("negative attempts still try once") << -3 << 1;
    }

    void givesUpAfterTheLastAttempt()
    {
        QFETCH(int, attempts);
        QFETCH(int, tries);
        Sync sync;
        LogCapture capture;
        // The runner has no scripted answers here, so every try fails and the sync ends in
        // failure.
        QVERIFY(!sync.run(attempts));
        QCOMPARE(sync.runner->calls.size(), tries);
        QCOMPARE(sync.elapsedMilliseconds, qint64(tries - 1) * 4000); // no pause after the last
        QCOMPARE(capture.messages(Category), QStringList{GaveUp});
    }

    void stopsWhenTheVMStops()
    {
        Sync sync;
        // The check reports the VM as running until two calls have been made, so the sync stops
        // after its second try.
        sync.isVMRunning = [&sync] { return sync.runner->calls.size() < 2; };
        LogCapture capture;
        QVERIFY(!sync.run(20));
        QCOMPARE(sync.runner->calls.size(), 2);
        // Stopping because the VM stopped logs neither the success message nor the give-up
        // message.
        QVERIFY(capture.messages(Category).isEmpty());
    }

    void cancellationEndsTheRetries()
    {
        Sync sync;
        LogCapture capture;
        // Calls syncAfterRestore directly instead of Sync::run, so the task can be cancelled while
        // it waits between tries.
        Task<bool> task = GuestClockSync::syncAfterRestore(
            sync.vm, 2222, sync.runner, [&sync] { return sync.clock.now(); }, [] { return true; }, 20,
            4.0, &sync.clock);
        QCOMPARE(sync.runner->calls.size(), 1); // the first try failed; now in the pause
        task.cancel();
        // After cancel the task ends with CancelledError, and no further try is made.
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(task, 2s));
        QCOMPARE(sync.runner->calls.size(), 1);
        QVERIFY(capture.messages(Category).isEmpty());
    }

    void stopsWhenSSHIsNotConfigured()
    {
        Sync sync;
        // This error ends the sync at once: one call, no pause (0 ms) and no log message.
        sync.runner->answers = {std::make_exception_ptr(HalvaneError::guestSSHNotConfigured(QStringLiteral("Windows 11")))};
        LogCapture capture;
        QVERIFY(!sync.run(20));
        QCOMPARE(sync.runner->calls.size(), 1);
        QCOMPARE(sync.elapsedMilliseconds, 0);
        QVERIFY(capture.messages(Category).isEmpty());
    }
};

HALVANE_TEST_MAIN(GuestClockSyncTest)
#include "tst_guestclocksync.moc"
