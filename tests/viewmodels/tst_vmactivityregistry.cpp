/*
 * Tests VMActivityRegistry's per-VM power-action counting and its backup tracking.
 * beginPowerAction reports whether an action is admitted. An exclusive action is refused while any
 * action for that VM runs, and a non-exclusive one is always admitted. runBackup allows one backup
 * per VM at a time and hands the operation a ProgressReporter that may be called from other
 * threads. Its updates are applied on the registry's thread through the event loop.
 * ControlledBackup lets a test decide when an operation ends and whether it throws.
 */
#include "core/async/Completion.h"
#include "core/errors/Error.h"
#include "models/HalvaneError.h"
#include "support/TestSupport.h"
#include "viewmodels/VMActivityRegistry.h"

#include <QSignalSpy>
#include <QTest>

#include <thread>

using namespace halvane;

namespace {

using RegistryProgress = VMBackupProgress;
using RegistryPhase = VMBackupProgress::Phase;

// A backup that reports what it is told to and ends when the test says so.
struct ControlledBackup
{
    // Resolved by the test to let the operation end.
    Completion<std::monostate> finish;
    // Kept so the test can send progress later, including from other threads and after the backup
    // ends.
    VMActivityRegistry::ProgressReporter reporter;
    // Counts invocations, showing that a refused run never calls the operation.
    int calls = 0;
    // Read when the operation starts, so it must be set before runBackup to take effect.
    std::optional<HalvaneError> failure;

    // The lambda captures this, so the ControlledBackup must outlive the task it returns.
    VMActivityRegistry::BackupOperation operation()
    {
        return [this](VMActivityRegistry::ProgressReporter report) -> Task<void> {
            ++calls;
            reporter = std::move(report);
            return waitAndMaybeFail(finish, failure);
        };
    }

    // Static and taking its arguments by value, so the coroutine frame owns what it awaits rather
    // than referring to the struct.
    static Task<void> waitAndMaybeFail(Completion<std::monostate> finish, std::optional<HalvaneError> failure)
    {
        std::monostate done = co_await finish;
        Q_UNUSED(done);
        if (failure)
            throw *failure;
    }
};

// Progress reports are queued to the registry's thread, so a few event-loop passes let them apply.
void settleRegistryEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class TestVMActivityRegistry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row: a sequence of registrations for one VM, the answers and the count after them.
    void powerActions_data()
    {
        // Whether each successive call asks for exclusivity, the answer expected for each, and the
        // number of admitted actions.
        QTest::addColumn<QList<bool>>("exclusive");
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<int>("count");
        QTest::newRow("exclusive twice") << QList<bool>{true, true} << QList<bool>{true, false} << 1;
        QTest::newRow("non-exclusive on exclusive") << QList<bool>{true, false} << QList<bool>{true, true} << 2;
        QTest::newRow("exclusive on non-exclusive") << QList<bool>{false, true} << QList<bool>{true, false} << 1;
        QTest::newRow("non-exclusive twice") << QList<bool>{false, false} << QList<bool>{true, true} << 2;
    }

    void powerActions()
    {
        QFETCH(QList<bool>, exclusive);
        QFETCH(QList<bool>, answers);
        QFETCH(int, count);
        VMActivityRegistry registry;
        const QUuid vm = QUuid::createUuid();
        const QUuid other = QUuid::createUuid();
        for (qsizetype i = 0; i < exclusive.size(); ++i)
            QCOMPARE(registry.beginPowerAction(vm, exclusive.at(i)), answers.at(i));
        // The count equals the number of admitted calls; refused calls leave it unchanged.
        QCOMPARE(registry.powerActionCounts().value(vm), count);
        // Other VMs are never held up.
        QVERIFY(registry.beginPowerAction(other, true));

        // Each admitted action needs its own end; only after the last does the VM become idle, its
        // entry disappear, and an exclusive action become possible again.
        for (int i = 0; i < count; ++i) {
            QVERIFY(registry.isPerformingPowerAction(vm));
            registry.endPowerAction(vm);
        }
        QVERIFY(!registry.isPerformingPowerAction(vm));
        QVERIFY(!registry.powerActionCounts().contains(vm));
        QVERIFY(registry.beginPowerAction(vm, true));
    }

    void endingAnIdleVMPublishesNothing()
    {
        VMActivityRegistry registry;
        const QUuid busy = QUuid::createUuid();
        QVERIFY(registry.beginPowerAction(busy, true));
        QSignalSpy before(&registry, &VMActivityRegistry::aboutToChange);
        QSignalSpy after(&registry, &VMActivityRegistry::changed);

        // Ending a VM with no action changes nothing, so neither signal fires and the busy VM's
        // count stays 1.
        registry.endPowerAction(QUuid::createUuid());

        QCOMPARE(before.count(), 0);
        QCOMPARE(after.count(), 0);
        QCOMPARE(registry.powerActionCounts(), (QHash<QUuid, int>{{busy, 1}}));
    }

    void backupRunsOnceAndReportsProgress()
    {
        VMActivityRegistry registry;
        const QUuid vm = QUuid::createUuid();
        ControlledBackup first;
        ControlledBackup second;

        Task<std::optional<QString>> running = registry.runBackup(vm, first.operation());
        QVERIFY(registry.isBackingUp(vm));
        // A backup starts in the preparing phase with no fraction before any report arrives.
        QCOMPARE(registry.backupProgress(vm), std::optional(RegistryProgress{RegistryPhase::preparing, std::nullopt}));

        // A second backup for the same VM finishes at once with no message, and its operation
        // never runs.
        Task<std::optional<QString>> refused = registry.runBackup(vm, second.operation());
        QVERIFY(refused.isDone());
        QCOMPARE(refused.result(), std::optional<QString>());
        QCOMPARE(second.calls, 0);
        QCOMPARE(first.calls, 1);

        // Reports come from a worker thread and are applied on the registry's own.
        std::thread worker([&] { first.reporter(RegistryProgress{RegistryPhase::compressing, 0.25}); });
        worker.join();
        // Right after the worker joins, the report has not been applied yet; it is only queued.
        QCOMPARE(registry.backupProgress(vm), std::optional(RegistryProgress{RegistryPhase::preparing, std::nullopt}));
        settleRegistryEvents();
        QCOMPARE(registry.backupProgress(vm), std::optional(RegistryProgress{RegistryPhase::compressing, 0.25}));

        first.finish.resolve(std::monostate{});
        // The operation ends only after finish is resolved; the wait allows up to 20 seconds.
        QVERIFY(QTest::qWaitFor([&] { return running.isDone(); }, 20000));
        QCOMPARE(running.result(), std::optional<QString>());
        QVERIFY(!registry.isBackingUp(vm));

        // A report that arrives after the end does not bring the backup back.
        std::thread late([&] { first.reporter(RegistryProgress{RegistryPhase::compressing, 0.9}); });
        late.join();
        settleRegistryEvents();
        QVERIFY(!registry.isBackingUp(vm));
        // The late report is dropped rather than recreating a progress entry.
        QVERIFY(!registry.backupProgressByVM().contains(vm));
    }

    void cancelledBackupReportsNoFailure()
    {
        VMActivityRegistry registry;
        const QUuid vm = QUuid::createUuid();
        // Cancelling a VM with no backup is a no-op.
        registry.cancelBackup(vm); // nothing runs: nothing happens
        ControlledBackup backup;
        Task<std::optional<QString>> running = registry.runBackup(vm, backup.operation());

        // Cancels while the operation waits on a finish that is never resolved; the task still
        // completes.
        registry.cancelBackup(vm);
        QVERIFY(QTest::qWaitFor([&] { return running.isDone(); }, 20000));

        // A cancelled backup yields no message and leaves no pending error behind.
        QCOMPARE(running.result(), std::optional<QString>());
        QVERIFY(!registry.isBackingUp(vm));
        QVERIFY(registry.pendingBackupErrors().isEmpty());
    }

    void newBackupClearsThePendingError()
    {
        VMActivityRegistry registry;
        const QUuid vm = QUuid::createUuid();
        // A pending error left from an earlier backup.
        registry.setPendingBackupError(vm, QStringLiteral("The disk is full."));
        ControlledBackup backup;
        backup.failure = HalvaneError::vmBusy(QStringLiteral("Debian"));

        Task<std::optional<QString>> running = registry.runBackup(vm, backup.operation());
        // Starting a backup clears that VM's pending error immediately.
        QVERIFY(!registry.pendingBackupErrors().contains(vm));
        backup.finish.resolve(std::monostate{});
        QVERIFY(QTest::qWaitFor([&] { return running.isDone(); }, 20000));

        // The failure is handed back, not kept: the starter decides where it goes.
        QCOMPARE(running.result(),
                 std::optional(QStringLiteral("\"Debian\" is busy saving or restoring its state. Try again when it finishes.")));
        QVERIFY(registry.pendingBackupErrors().isEmpty());
        registry.setPendingBackupError(vm, QStringLiteral("x"));
        // Taking a pending error returns it and removes it, so a second take finds nothing.
        QCOMPARE(registry.takePendingBackupError(vm), std::optional(QStringLiteral("x")));
        QCOMPARE(registry.takePendingBackupError(vm), std::optional<QString>());
    }
};

HALVANE_TEST_MAIN(TestVMActivityRegistry)
#include "tst_vmactivityregistry.moc"
