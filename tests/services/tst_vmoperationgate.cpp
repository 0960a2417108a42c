/*
 * Checks VMOperationGate, which keeps the set of VM identifiers that are busy with a long
 * operation. begin adds an identifier or throws vmBusy carrying the name of the refused caller,
 * and release removes one. Each real change of the set emits busyVMIDsWillChange before it and
 * busyVMIDsChanged after it. A Claim holds an identifier until it is released or destroyed.
 * perform claims the VM before running a coroutine body and lets go when the body returns, throws
 * or is cancelled. A ManualClock keeps bodies suspended until a test advances it.
 */
#include "core/async/Clock.h"
#include "core/logging/Logger.h"
#include "models/HalvaneError.h"
#include "services/lifecycle/VMOperationGate.h"
#include "support/ErrorCapture.h"
#include "support/TestSupport.h"

#include <QSignalSpy>

using namespace halvane;

namespace {

const QUuid First = QUuid::fromString(QStringLiteral("{1F0E2D3C-4B5A-4697-8887-766554433221}"));
const QUuid Second = QUuid::fromString(QStringLiteral("{2A1B3C4D-5E6F-4071-8293-A4B5C6D7E8F9}"));

// The error a call threw, or nothing.
Task<int> sleepThenAnswer(Clock *clock, int answer)
{
    // The body stays suspended until the clock has moved five seconds, so the test can inspect the
    // gate while the body is still running.
    co_await clock->sleep(std::chrono::seconds(5));
    co_return answer;
}

Task<void> sleepThenFail(Clock *clock)
{
    // One second in, the body throws, which lets a test check that the claim is let go on an
    // error.
    co_await clock->sleep(std::chrono::seconds(1));
    throw HalvaneError::vmSnapshotFailed(QStringLiteral("disk full"));
}

Task<void> markRan(bool *ran)
{
    *ran = true;
    co_return;
}

} // namespace

class VMOperationGateTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void secondBeginIsRefusedWithTheSecondCallersName()
    {
        VMOperationGate gate;
        QSignalSpy willChange(&gate, &VMOperationGate::busyVMIDsWillChange);
        QSignalSpy changed(&gate, &VMOperationGate::busyVMIDsChanged);

        gate.begin(First, QStringLiteral("Build Box"));
        QCOMPARE(gate.busyVMIDs(), QSet<QUuid>({First}));
        QCOMPARE(willChange.count(), 1);
        QCOMPARE(changed.count(), 1);

        const auto error = test::halvaneErrorOf([&] { gate.begin(First, QStringLiteral("Other Name")); });
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::vmBusy);
        // The error carries the name of the caller that was refused, not the holder's name.
        QCOMPARE(error->text(), QStringLiteral("Other Name"));
        QCOMPARE(error->errorDescription(),
                 QStringLiteral("\"Other Name\" is busy saving or restoring its state. Try again when it finishes."));
        QCOMPARE(gate.busyVMIDs().size(), 1);
        QCOMPARE(changed.count(), 1); // a refusal is no change
    }

    void vmsAreIndependentAndReleasingIsIdempotent()
    {
        VMOperationGate gate;
        gate.begin(First, QStringLiteral("one"));
        gate.begin(Second, QStringLiteral("two"));
        // The spies are attached after both begins, so they count only what the releases do.
        QSignalSpy willChange(&gate, &VMOperationGate::busyVMIDsWillChange);
        QSignalSpy changed(&gate, &VMOperationGate::busyVMIDsChanged);
        // The old set is still visible when the will-change notice goes out.
        connect(&gate, &VMOperationGate::busyVMIDsWillChange, this,
                [&gate] { QCOMPARE(gate.busyVMIDs().size(), 2); });

        gate.release(First);
        QCOMPARE(gate.busyVMIDs(), QSet<QUuid>({Second}));
        QCOMPARE(changed.count(), 1);
        // busyVMIDsChanged carries the new set as its argument.
        QCOMPARE(changed.at(0).at(0).value<QSet<QUuid>>(), QSet<QUuid>({Second}));

        // Releasing an identifier that is not busy emits neither signal.
        gate.release(First);
        QCOMPARE(gate.busyVMIDs(), QSet<QUuid>({Second}));
        QCOMPARE(willChange.count(), 1);
        QCOMPARE(changed.count(), 1);
        // The handler is disconnected before the next begin, whose will-change would see one
        // identifier and fail the handler's size check.
        disconnect(&gate, nullptr, this, nullptr);

        // A released VM can be claimed again.
        gate.begin(First, QStringLiteral("one"));
        QVERIFY(gate.isBusy(First));
    }

    void claimReleasesOnEveryWayOut()
    {
        VMOperationGate gate;
        try {
            VMOperationGate::Claim claim = gate.claim(First, QStringLiteral("one"));
            QVERIFY(gate.isBusy(First));
            // The hold passes to moved; when the throw unwinds the block, both objects are
            // destroyed and the set must end up empty.
            VMOperationGate::Claim moved = std::move(claim);
            throw HalvaneError::vmDeleteFailed(QStringLiteral("no"));
        } catch (const HalvaneError &) {
        }
        QVERIFY(gate.busyVMIDs().isEmpty());

        // A refused claim leaves the first holder in place when it goes out of scope.
        VMOperationGate::Claim held = gate.claim(First, QStringLiteral("one"));
        // gate.claim throws before any second Claim exists, so nothing in the lambda can release
        // the first holder's identifier.
        QVERIFY(test::halvaneErrorOf([&] { VMOperationGate::Claim second = gate.claim(First, QStringLiteral("x")); }));
        QVERIFY(gate.isBusy(First));
        // An explicit release frees the identifier before the Claim goes out of scope.
        held.release();
        QVERIFY(!gate.isBusy(First));

        // A claim that outlives its gate does nothing.
        auto shortLived = std::make_unique<VMOperationGate>();
        VMOperationGate::Claim orphan = shortLived->claim(Second, QStringLiteral("two"));
        shortLived.reset();
        orphan.release();
    }

    void performHoldsTheVMWhileTheBodyRuns()
    {
        VMOperationGate gate;
        ManualClock clock;
        LogCapture capture;
        Task<int> task = gate.perform(First, QStringLiteral("Build Box"),
                                      [&clock] { return sleepThenAnswer(&clock, 42); });
        // The gate is claimed as soon as perform returns, before the test runs the task.
        QVERIFY(gate.isBusy(First));
        // Claiming logs one line in the gate's category, naming the VM.
        QCOMPARE(capture.messages(VMOperationGate::LogCategory), QStringList{QStringLiteral("VM Build Box is busy")});

        // A power action on the busy VM is refused meanwhile, a different VM is not affected.
        QVERIFY(test::halvaneErrorOf([&] { gate.begin(First, QStringLiteral("Build Box")); }));
        gate.begin(Second, QStringLiteral("other"));

        clock.advance(std::chrono::seconds(5));
        // Once the clock has moved, the body completes and its value comes out of the task.
        QCOMPARE(test::runTask(task), 42);
        // Only First was released; the separate begin on Second is untouched.
        QCOMPARE(gate.busyVMIDs(), QSet<QUuid>({Second}));
    }

    void performReleasesWhenTheBodyThrows()
    {
        VMOperationGate gate;
        ManualClock clock;
        Task<void> task = gate.perform(First, QStringLiteral("one"), [&clock] { return sleepThenFail(&clock); });
        QVERIFY(gate.isBusy(First));
        // Advancing the clock lets the body reach its throw.
        clock.advance(std::chrono::seconds(1));
        try {
            test::runTask(task);
            QFAIL("the body's error was swallowed");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::vmSnapshotFailed);
            QCOMPARE(error.text(), QStringLiteral("disk full"));
        }
        QVERIFY(gate.busyVMIDs().isEmpty());
    }

    void performReleasesWhenCancelled()
    {
        VMOperationGate gate;
        ManualClock clock;
        Task<int> task = gate.perform(First, QStringLiteral("one"), [&clock] { return sleepThenAnswer(&clock, 1); });
        // The task is cancelled before it ever runs; running it then throws CancelledError, and
        // the claim must still be let go.
        task.cancel();
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(task));
        QVERIFY(gate.busyVMIDs().isEmpty());
    }

    void performOnABusyVMRunsNothing()
    {
        VMOperationGate gate;
        gate.begin(First, QStringLiteral("holder"));
        bool ran = false;
        // perform itself does not throw here: the refusal comes out when the task runs.
        Task<void> task = gate.perform(First, QStringLiteral("second"), [&ran] { return markRan(&ran); });
        try {
            test::runTask(task);
            QFAIL("a busy VM was not refused");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::vmBusy);
            QCOMPARE(error.text(), QStringLiteral("second"));
        }
        // The body was never started, and the holder's claim is still in place.
        QVERIFY(!ran);
        QCOMPARE(gate.busyVMIDs(), QSet<QUuid>({First}));
    }
};

HALVANE_TEST_MAIN(VMOperationGateTest)
#include "tst_vmoperationgate.moc"
