/*
 * Tests VMDetailViewModel against a VM service fixture whose clock moves only when a test advances
 * it, so every wait, retry and follow-up pass happens at a chosen moment. DetailServiceProbe wraps
 * the real VM service, passing most calls through while letting a test inject failures or canned
 * answers and count what the model asked for. DetailSnapshotFake, DetailBackupFake and
 * DetailAgentFake stand in for the snapshot, backup and guest agent services. DetailFixture wires
 * these into a model: bind sets the VM and runs the loop until the first snapshot listing; advance
 * moves the clock and settles. Each test then drives model tasks or advances time and checks the
 * published properties and signals.
 */
#include "core/errors/Error.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "platform/virtualization/VZSimulation.h"
#include "services/app/ReviewPromptService.h"
#include "services/backup/VMBackupService.h"
#include "services/guest/GuestAgentInstaller.h"
#include "services/guest/GuestAgentServiceProtocol.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "services/snapshots/VMSnapshotService.h"
#include "services/storage/SecurityScopedBookmarkStore.h"
#include "support/OptionalTextMetaType.h"
#include "support/VMServiceFixture.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMDetailViewModel.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <QSignalSpy>
#include <QTest>

#include <thread>

using namespace halvane;

namespace {

// The co_return makes this a coroutine, so the throw happens inside the coroutine body and goes to
// the task's promise through unhandled_exception; the probe returns this task in place of the real
// service's task, so the error shows when the task runs.
Task<void> detailTestFailure(HalvaneError error)
{
    throw error;
    co_return;
}

// The real VM service with a few answers a test needs to choose, and counts of the calls the
// detail model makes.
class DetailServiceProbe final : public VMServiceProtocol
{
public:
    // Both references are held, not owned: the fixture declares its service before the probe, so
    // the real service and its clock outlive it.
    DetailServiceProbe(VMService &real, ManualClock &clock) : m_real(real), m_clock(clock) {}

    VMList vms() const override { return m_real.vms(); }
    QMetaObject::Connection observeVms(const QObject *context, VMListObserver observer) override
    {
        return m_real.observeVms(context, std::move(observer));
    }
    Task<std::shared_ptr<VMRecord>> createVM(QString name, VMOSType osType, VMConfiguration configuration) override
    {
        return m_real.createVM(name, osType, configuration);
    }
    Task<void> updateVMConfiguration(std::shared_ptr<VMRecord> vm, VMConfiguration configuration) override
    {
        // The configuration is recorded before the failure check, so a refused update still
        // appears in requests; sharedFoldersAreSaved and saveConfiguration read requests.last()
        // after a failed save.
        requests.append(configuration);
        if (updateFailure)
            return detailTestFailure(*updateFailure);
        return m_real.updateVMConfiguration(vm, configuration);
    }
    Task<void> startVM(std::shared_ptr<VMRecord> vm) override
    {
        // Calls are appended in order, so a test can check that a discard came before a start, or
        // that a failed discard was followed by no start.
        calls.append(QStringLiteral("start"));
        if (startFailure)
            return detailTestFailure(*startFailure);
        return m_real.startVM(vm);
    }
    Task<void> stopVM(std::shared_ptr<VMRecord> vm, bool force) override { return m_real.stopVM(vm, force); }
    Task<void> requestGuestShutdown(std::shared_ptr<VMRecord> vm) override { return m_real.requestGuestShutdown(vm); }
    Task<void> pauseVM(std::shared_ptr<VMRecord> vm) override { return m_real.pauseVM(vm); }
    Task<void> resumeVM(std::shared_ptr<VMRecord> vm) override { return m_real.resumeVM(vm); }
    Task<void> suspendVM(std::shared_ptr<VMRecord> vm) override { return m_real.suspendVM(vm); }
    Task<void> restartVM(std::shared_ptr<VMRecord> vm) override { return m_real.restartVM(vm); }
    Task<void> completeInstallation(std::shared_ptr<VMRecord> vm) override { return m_real.completeInstallation(vm); }
    // This method returns no task, so the injected failure is thrown straight to the caller
    // instead of through detailTestFailure.
    void discardSuspendedState(const VMRecord &vm) override
    {
        calls.append(QStringLiteral("discard"));
        if (discardFailure)
            throw *discardFailure;
        m_real.discardSuspendedState(vm);
    }
    bool canSaveStateNow(VMOSType osType) override { return m_real.canSaveStateNow(osType); }
    Task<void> deleteVM(std::shared_ptr<VMRecord> vm, bool permanently) override
    {
        return m_real.deleteVM(vm, permanently);
    }
    Task<void> renameVM(std::shared_ptr<VMRecord> vm, QString newName) override { return m_real.renameVM(vm, newName); }
    Task<std::shared_ptr<VMRecord>> cloneVM(std::shared_ptr<VMRecord> vm, QString newName) override
    {
        return m_real.cloneVM(vm, newName);
    }
    Task<void> refreshVMList() override { return m_real.refreshVMList(); }
    Task<std::shared_ptr<VMRecord>> syncImportedVM(QString name, QString storagePath,
                                                   std::optional<QString> imageSource) override
    {
        return m_real.syncImportedVM(name, storagePath, imageSource);
    }
    // Each pass of the model's status follow-up lands here, and stateRefreshes counts the passes.
    Task<void> refreshVMState(std::shared_ptr<VMRecord> vm) override
    {
        ++stateRefreshes;
        // statusAfterRefresh is one-shot: it stands for a status change made by the guest during
        // this pass, and resetting it lets the next pass go on as usual.
        if (statusAfterRefresh) {
            vm->setStatus(*statusAfterRefresh);
            statusAfterRefresh.reset();
            return detailNothing();
        }
        // With forwardStateRefresh false, a status set directly on the record stays put, because
        // the real service never gets to overwrite it.
        if (!forwardStateRefresh)
            return detailNothing();
        return m_real.refreshVMState(vm);
    }
    Task<std::optional<QByteArray>> captureHostFramebuffer(std::shared_ptr<VMRecord> vm) override
    {
        return m_real.captureHostFramebuffer(vm);
    }
    Task<std::optional<int>> sshForwardedPort(std::shared_ptr<VMRecord> vm) override
    {
        return m_real.sshForwardedPort(vm);
    }
    Task<std::optional<VMDisplayInfo>> getVMDisplayInfo(std::shared_ptr<VMRecord> vm) override
    {
        // displayFailure wins over displayAnswer, and both skip the real service; displayRequests
        // counts every attempt, including each retry.
        ++displayRequests;
        if (displayFailure)
            return answerDisplay(*displayFailure);
        if (displayAnswer)
            return answerDisplay(*displayAnswer);
        return m_real.getVMDisplayInfo(vm);
    }
    // The progress handler is kept so a test could report through it; the answer comes from
    // reclaim, which reads the probe's settings when it runs.
    Task<qint64> reclaimDiskSpace(std::shared_ptr<VMRecord> vm, ProgressHandler progress) override
    {
        Q_UNUSED(vm);
        ++reclaims;
        reclaimProgress = progress;
        return reclaim(this);
    }
    Task<QString> getVMLogs(std::shared_ptr<VMRecord> vm) override
    {
        // A failure wins over canned text; with neither set, the real service's logs are returned.
        if (logsFailure)
            return failedLogs(*logsFailure);
        if (logsText)
            return logs(*logsText);
        return m_real.getVMLogs(vm);
    }
    std::optional<QString> lastFailureReason(const VMRecord &vm) const override { return m_real.lastFailureReason(vm); }
    bool lastStopWasForced(const VMRecord &vm) const override { return m_real.lastStopWasForced(vm); }
    std::shared_ptr<VMRunSession> currentRunSession(const QUuid &vmID) const override
    {
        return m_real.currentRunSession(vmID);
    }
    QMetaObject::Connection observeMacOSInstallPhase(const QObject *context, InstallPhaseObserver observer) override
    {
        return m_real.observeMacOSInstallPhase(context, std::move(observer));
    }

    QStringList calls; // "start", "discard"
    // Every configuration passed to updateVMConfiguration, in order, including ones answered with
    // updateFailure.
    QList<VMConfiguration> requests;
    std::optional<HalvaneError> startFailure;
    std::optional<HalvaneError> discardFailure;
    std::optional<HalvaneError> updateFailure;
    // Counts calls to refreshVMState, made by the bind and by each follow-up pass.
    int stateRefreshes = 0;
    bool forwardStateRefresh = true;
    std::optional<VMStatus> statusAfterRefresh;
    int displayRequests = 0;
    std::optional<HalvaneError> displayFailure;
    // The outer optional says whether to answer at all; an inner std::nullopt is the answer "no
    // display information", which the model retries on.
    std::optional<std::optional<VMDisplayInfo>> displayAnswer;
    std::optional<HalvaneError> logsFailure;
    std::optional<QString> logsText;
    int reclaims = 0;
    ProgressHandler reclaimProgress;
    // Set when the clock sleep inside reclaim is cancelled, which shows that the model cancelled
    // the reclaim.
    bool reclaimCancelled = false;
    std::optional<HalvaneError> reclaimFailure;
    qint64 reclaimResult = 0;
    // Zero makes reclaim finish without waiting on the clock; a positive value keeps it pending
    // until the clock passes that much time or the task is cancelled.
    Milliseconds reclaimTakes{0};

private:
    static Task<void> detailNothing() { co_return; }
    static Task<std::optional<VMDisplayInfo>> answerDisplay(std::optional<VMDisplayInfo> info) { co_return info; }
    static Task<std::optional<VMDisplayInfo>> answerDisplay(HalvaneError error)
    {
        throw error;
        co_return std::nullopt;
    }
    static Task<QString> logs(QString text) { co_return text; }
    static Task<QString> failedLogs(HalvaneError error)
    {
        throw error;
        co_return QString();
    }
    // Order of outcomes: wait if reclaimTakes is positive, then throw reclaimFailure if set, else
    // return reclaimResult. With 60000 ms, as in rebindingCancelsReclaimNotCompaction, the reclaim
    // is still asleep when the model is bound to another VM.
    static Task<qint64> reclaim(DetailServiceProbe *self)
    {
        if (self->reclaimTakes.count() > 0) {
            try {
                co_await self->m_clock.sleep(self->reclaimTakes);
            } catch (const CancelledError &) {
                self->reclaimCancelled = true;
                throw;
            }
        }
        if (self->reclaimFailure)
            throw *self->reclaimFailure;
        co_return self->reclaimResult;
    }

    VMService &m_real;
    ManualClock &m_clock;
};

// Snapshot service fake: listings return the test-owned list and count themselves, takes are only
// recorded, deletes edit the list, and a compaction stays pending on the manual clock until it
// finishes or is cancelled.
class DetailSnapshotFake final : public VMSnapshotServiceProtocol
{
public:
    explicit DetailSnapshotFake(ManualClock &clock) : m_clock(clock) {}

    QList<std::shared_ptr<VMSnapshot>> listSnapshots(const VMRecord &, ModelContext &) override
    {
        // DetailFixture::bind waits for this count to rise, which marks that the model's first
        // load reached the snapshot listing.
        ++lists;
        return list;
    }
    void renameSnapshot(const std::shared_ptr<VMSnapshot> &, const VMRecord &, const QString &, ModelContext &) override
    {
    }
    void setSnapshotNote(const std::shared_ptr<VMSnapshot> &, const VMRecord &, const std::optional<QString> &,
                         ModelContext &) override
    {
    }
    std::optional<qint64> snapshotAllocatedBytes(const VMSnapshot &snapshot, const VMRecord &) override
    {
        // Ids that are not in sizes get no size, so the model's size table only holds snapshots a
        // test priced.
        if (sizes.contains(snapshot.id()))
            return sizes.value(snapshot.id());
        return std::nullopt;
    }
    Task<std::shared_ptr<VMSnapshot>> takeSnapshot(std::shared_ptr<VMRecord>, QString name, bool includeRAM,
                                                   VMSnapshotKind, ModelContext *) override
    {
        // Records the name, plus " with memory" when RAM is included: a take named "Before" with
        // memory is stored as "Before with memory". The returned snapshot is null, so the model
        // must list again to see anything.
        takes.append(name + (includeRAM ? QStringLiteral(" with memory") : QString()));
        return tookNothing();
    }
    Task<void> restoreSnapshot(std::shared_ptr<VMSnapshot>, std::shared_ptr<VMRecord>, ModelContext *) override
    {
        return nothing();
    }
    Task<void> deleteSnapshot(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord>,
                              ModelContext *) override
    {
        // Removing from the list makes the next listing leave out the deleted snapshot;
        // deleteLeavesCompactable then makes canCompactSnapshots answer true, as a layered delete
        // would.
        list.removeAll(snapshot);
        if (deleteLeavesCompactable)
            compactable = true;
        return nothing();
    }
    Task<int> pruneAutomaticSnapshots(std::shared_ptr<VMRecord>, int, ModelContext *) override { return none(); }
    bool canCompactSnapshots(const VMRecord &) override { return compactable; }
    Task<void> compactSnapshots(std::shared_ptr<VMRecord>, std::function<void(double)> progress) override
    {
        ++compactions;
        // The progress callback is kept so a test can report values from any thread while the
        // compaction waits.
        compactionProgress = std::move(progress);
        return compact(this);
    }

    QList<std::shared_ptr<VMSnapshot>> list;
    QHash<QUuid, qint64> sizes;
    int lists = 0;
    QStringList takes;
    bool compactable = false;
    bool deleteLeavesCompactable = false;
    int compactions = 0;
    std::function<void(double)> compactionProgress;
    bool compactionCancelled = false;

private:
    static Task<void> nothing() { co_return; }
    static Task<int> none() { co_return 0; }
    static Task<std::shared_ptr<VMSnapshot>> tookNothing() { co_return nullptr; }
    // Reports no progress itself; it waits one minute on the manual clock, so a compaction stays
    // in flight until the task is driven to its end or cancelled.
    static Task<void> compact(DetailSnapshotFake *self)
    {
        try {
            co_await self->m_clock.sleep(Milliseconds(60000));
        } catch (const CancelledError &) {
            // Recorded and rethrown, so compactionProgress can show that a cancelled compaction
            // saw the cancel and that one left running after a rebind did not.
            self->compactionCancelled = true;
            throw;
        }
    }

    ManualClock &m_clock;
};

// Backup fake: each export counts itself, waits one minute on the manual clock, then throws
// failure if one is set, or returns the destination path as the saved package.
class DetailBackupFake final : public VMBackupServiceProtocol
{
public:
    explicit DetailBackupFake(ManualClock &clock) : m_clock(clock) {}

    Task<QString> exportBackup(std::shared_ptr<VMRecord>, QString destinationPath, ProgressHandler) override
    {
        ++exports;
        return run(this, destinationPath);
    }

    int exports = 0;
    std::optional<HalvaneError> failure;

private:
    static Task<QString> run(DetailBackupFake *self, QString path)
    {
        // There is no catch here, so a cancelled backup ends with the cancellation and never
        // reaches the path; tests advance the clock by 60000 ms to finish an export.
        co_await self->m_clock.sleep(Milliseconds(60000));
        if (self->failure)
            throw *self->failure;
        co_return path;
    }

    ManualClock &m_clock;
};

// Guest agent fake: ping counts and answers an empty GuestAgentInfo; exec and screenshot throw
// from the call itself, so any use of them fails the test at once.
class DetailAgentFake final : public GuestAgentServiceProtocol
{
public:
    Task<GuestAgentInfo> ping(std::shared_ptr<VMRecord>) override
    {
        ++pings;
        return answer();
    }
    Task<GuestCommandResult> exec(QString, std::shared_ptr<VMRecord>, std::optional<QString>, double) override
    {
        throw std::logic_error("not used");
    }
    Task<QByteArray> screenshot(std::shared_ptr<VMRecord>, std::optional<QString>) override
    {
        throw std::logic_error("not used");
    }

    int pings = 0;

private:
    static Task<GuestAgentInfo> answer() { co_return GuestAgentInfo{}; }
};

// A detail model over the VM service fixture, with fakes for what a test must hold still.
class DetailFixture
{
public:
    // Members are built in declaration order, so service exists before review, probe, snapshots,
    // backup and installer read its clock and commands; the review clock lambda reads the service
    // only when it is called.
    DetailFixture()
        : review(service.defaults, ReviewPromptPolicy{}, false, QStringLiteral("1.0"),
                 [this] { return service.under->clock().now(); }),
          probe(*service.service, service.under->clock()),
          snapshots(service.under->clock()),
          backup(service.under->clock()),
          installer(*service.commands)
    {
        // Five display attempts, the count that the displayRetries rows trace.
        model = makeModel(5);
    }

    std::unique_ptr<VMDetailViewModel> makeModel(int attempts)
    {
        // The third argument is the number of display attempts and the fourth the wait between
        // them, one second, which is the step that displayRetries advances by.
        auto made = std::make_unique<VMDetailViewModel>(service.settings, attempts, Milliseconds(1000), &agent,
                                                        &installer, &review, &registry, service.under->clock());
        made->setOperationGate(&service.gate);
        made->setSnapshotNotifications(&notifications);
        made->setServiceFactories({});
        // configure comes last, after the gate, notifications and factories are set;
        // realSnapshotService and realBackupServiceFailure call it again to swap a fake for a real
        // service.
        made->configure(&probe, &backup, &snapshots);
        return made;
    }

    // Binds the way the detail view does, and lets the first loading finish.
    void bind(const std::shared_ptr<VMRecord> &vm)
    {
        // Taking the count first makes the wait below depend on a listing caused by this bind, not
        // by an earlier one.
        const int before = snapshots.lists;
        model->setVM(vm, &service.context());
        // QVERIFY returns from this void method on failure, so a listing that never comes fails
        // the calling test instead of hanging it; settle then lets the rest of the load finish.
        QVERIFY(service.under->driveUntil([&] { return snapshots.lists > before; }));
        service.under->settle();
    }

    void advance(Milliseconds duration)
    {
        // The clock moves first, so timers that are now due fire; settle then runs the work they
        // queue.
        service.under->clock().advance(duration);
        service.under->settle();
    }

    template<typename T>
    T drive(Task<T> &&task)
    {
        return service.under->drive(task);
    }

    // Builds a manual snapshot of the given storage kind, saves it to the store and prepends it to
    // the fake's list, newest first. Names count from the list: with two snapshots listed, the
    // next is "Snapshot 3".
    std::shared_ptr<VMSnapshot> addSnapshot(const VMRecord &vm, VMSnapshotStorage storage)
    {
        VMSnapshot::Fields fields;
        fields.id = QUuid::createUuid();
        fields.vmID = vm.id();
        fields.name = QStringLiteral("Snapshot %1").arg(snapshots.list.size() + 1);
        fields.createdAt = service.under->clock().now();
        fields.kindRaw = rawValue(VMSnapshotKind::manual);
        fields.storageRaw = rawValue(storage);
        auto snapshot = std::make_shared<VMSnapshot>(fields);
        service.context().insert(snapshot);
        service.context().save();
        snapshots.list.prepend(snapshot);
        return snapshot;
    }

    // The successful-start count that the review prompt keeps in defaults, 0 when no start has
    // succeeded; tests use it to tell a counted start from a failed one.
    qint64 starts() const { return service.defaults.integer(ReviewPromptService::SuccessfulVMStartsKey, 0); }

    // The declaration order is the build order that the constructor relies on; model comes last,
    // so it is destroyed first, before the fakes and registry it points to.
    test::VMServiceFixture service;
    VMActivityRegistry registry;
    ReviewPromptService review;
    DetailServiceProbe probe;
    DetailSnapshotFake snapshots;
    DetailBackupFake backup;
    DetailAgentFake agent;
    GuestAgentInstaller installer;
    SnapshotNotifications notifications;
    std::unique_ptr<VMDetailViewModel> model;
};

// Display information that has only an IP address; tests use it to tell fetched information from
// empty information.
VMDisplayInfo detailAddressed(const QString &address)
{
    VMDisplayInfo info;
    info.ipAddress = address;
    return info;
}

// The message the model gives when a VM that is already running still reports no display
// information after every attempt.
const QString detailNoDisplayText = QStringLiteral("The current VM did not report display information.");

} // namespace

// QtTest runs each private slot as a test; a slot with a _data twin runs once for each row that
// the twin adds.
class TestVMDetailViewModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // --- Construction and binding -------------------------------------------------------

    void attemptsAtLeastOne_data()
    {
        QTest::addColumn<int>("given");
        QTest::addColumn<int>("stored");
        // Any count below one is stored as one: zero and -4 both give 1, while 5 is kept as 5.
        QTest::newRow("zero") << 0 << 1;
        QTest::newRow("negative") << -4 << 1;
        QTest::newRow("one") << 1 << 1;
        QTest::newRow("five") << 5 << 5;
    }

    void attemptsAtLeastOne()
    {
        QFETCH(int, given);
        QFETCH(int, stored);
        DetailFixture f;
        QCOMPARE(f.makeModel(given)->displayRefreshAttempts(), stored);
    }

    // Everything of the previous VM goes; a backup error left for the VM shows once.
    void bindingResets()
    {
        DetailFixture f;
        auto first = f.service.addVM(QStringLiteral("First"));
        auto second = f.service.addVM(QStringLiteral("Second"));
        // Set before binding, so the first load shows this text and the reset to the loading text
        // below can be seen.
        f.probe.logsText = QStringLiteral("console text");
        f.addSnapshot(*first, VMSnapshotStorage::clone);
        f.bind(first);
        QCOMPARE(f.model->snapshots().size(), 1);
        QCOMPARE(f.model->logs(), QStringLiteral("console text"));
        QVERIFY(f.model->configSnapshot().has_value());
        QCOMPARE(f.model->errorMessage(), std::nullopt);

        // The error is parked in the registry before the rebind; setVM takes it at once, which is
        // why the registry no longer holds it afterwards.
        f.registry.setPendingBackupError(second->id(), QStringLiteral("The disk was full."));
        f.snapshots.list.clear();
        f.model->setVM(second, &f.service.context());
        // At once, before any loading has run.
        QCOMPARE(f.model->currentVMID(), std::optional(second->id()));
        QCOMPARE(f.model->errorMessage(), std::optional(QStringLiteral("The disk was full.")));
        QCOMPARE(f.model->logs(), QStringLiteral("Loading logs\u2026"));
        QVERIFY(f.model->snapshots().isEmpty());
        QVERIFY(!f.model->configSnapshot());
        QVERIFY(!f.registry.pendingBackupErrors().contains(second->id()));
        // Waiting for the second VM's load keeps it from finishing during the next check.
        f.service.under->driveUntil([&] { return !f.model->isLoadingLogs() && f.model->logs() != "Loading logs\u2026"; });

        // Binding again to the same VM clears the error: the pending backup error was consumed by
        // the first bind, so it shows only once.
        f.model->setVM(second, &f.service.context());
        QCOMPARE(f.model->errorMessage(), std::nullopt);
    }

    void rebindingCancelsReclaimNotCompaction()
    {
        DetailFixture f;
        auto windows = f.service.addVM(QStringLiteral("Windows"), VMOSType::windows);
        auto other = f.service.addVM(QStringLiteral("Other"));
        f.bind(windows);
        // A minute-long reclaim is still asleep when the rebind comes; 1 << 20 is 1048576 bytes, a
        // result that is never reported because the reclaim is cancelled.
        f.probe.reclaimTakes = Milliseconds(60000);
        f.probe.reclaimResult = 1 << 20;
        Task<void> reclaiming = f.model->reclaimDiskSpace();
        Task<void> compacting = f.model->compactSnapshots();
        // Both long operations publish 0.0 as soon as they start, before any progress report
        // arrives.
        QCOMPARE(f.model->diskReclaimProgress(), std::optional(0.0));
        QCOMPARE(f.model->compactionProgress(), std::optional(0.0));

        f.model->setVM(other, &f.service.context());
        // The reclaim state is cleared by setVM itself, before the cancellation reaches the
        // sleeping task.
        QCOMPARE(f.model->diskReclaimProgress(), std::nullopt);
        QCOMPARE(f.model->diskReclaimNotice(), std::nullopt);
        f.service.under->settle();
        QVERIFY(f.probe.reclaimCancelled);
        QVERIFY(reclaiming.isDone());
        QCOMPARE(f.model->diskReclaimError(), std::nullopt); // a cancellation says nothing
        // The compaction keeps running after the rebind and keeps the model's snapshot work marked
        // as busy until it ends.
        QVERIFY(!compacting.isDone());
        QCOMPARE(f.model->compactionProgress(), std::optional(0.0));
        QVERIFY(f.model->isSnapshotBusy());

        f.drive(std::move(compacting));
        QVERIFY(!f.snapshots.compactionCancelled);
        QCOMPARE(f.model->compactionProgress(), std::nullopt);
        QVERIFY(!f.model->isSnapshotBusy());
    }

    // A read that ends after the model was bound to another VM is returned, not published.
    void lateConfigurationRead()
    {
        DetailFixture f;
        auto first = f.service.addVM(QStringLiteral("First"));
        auto second = f.service.addVM(QStringLiteral("Second"));
        // With the second VM's config file gone, its own load cannot publish a config, so any
        // config that shows up after the rebind can only come from the first VM's late read.
        QVERIFY(QFile::remove(second->vmPath() + u'/' + VMBundle::configFileName));
        f.bind(first);
        // The read starts while the first VM is bound and has not finished when setVM switches the
        // model away.
        Task<std::optional<HalvaneVMConfig>> reading = f.model->reloadConfigSnapshot();
        f.model->setVM(second, &f.service.context());
        int publishedConfigs = 0;
        // Connected after the rebind, so only publications made once the second VM is bound are
        // counted, and only those that carry a value.
        QObject::connect(f.model.get(), &VMDetailViewModel::configSnapshotChanged, f.model.get(),
                         [&] { publishedConfigs += f.model->configSnapshot().has_value() ? 1 : 0; });
        // The late task still returns what it read to its awaiter; it is just not published.
        const std::optional<HalvaneVMConfig> config = f.drive(std::move(reading));
        QVERIFY(config.has_value());
        f.service.under->driveUntil([&] { return !f.model->isLoadingLogs() && f.model->logs() != "Loading logs\u2026"; });
        QCOMPARE(f.model->configSnapshot(), std::nullopt);
        QCOMPARE(publishedConfigs, 0);

        // A record deleted from the store reads nothing.
        f.bind(first);
        QVERIFY(f.model->configSnapshot().has_value());
        // With the record gone from the store, a reload returns nothing and leaves the config
        // published earlier in place.
        f.service.context().remove(first);
        QCOMPARE(f.drive(f.model->reloadConfigSnapshot()), std::nullopt);
        QVERIFY(f.model->configSnapshot().has_value());
    }

    void snapshotNoticesForTheBoundVMOnly()
    {
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        auto other = f.service.addVM(QStringLiteral("Other"));
        f.bind(vm);
        const int lists = f.snapshots.lists;
        // Notices for another VM or for a null id cause no listing.
        f.notifications.postSnapshotsDidChange(other->id());
        f.notifications.postSnapshotsDidChange(QUuid());
        f.service.under->settle();
        QCOMPARE(f.snapshots.lists, lists);
        f.notifications.postSnapshotsDidChange(vm->id());
        QCOMPARE(f.snapshots.lists, lists); // delivered on the event loop
        f.service.under->settle();
        QCOMPARE(f.snapshots.lists, lists + 1);
    }

    // --- Status follow-up ---------------------------------------------------------------

    void followUpOfAStoppedVM()
    {
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.bind(vm);
        const int states = f.probe.stateRefreshes;
        const int displays = f.probe.displayRequests;
        // Four passes of 3 s, 12 s in all, with no state or display call, because the follow-up
        // only polls a VM that is not stopped.
        for (int i = 0; i < 4; ++i)
            f.advance(Milliseconds(3000));
        QCOMPARE(f.probe.stateRefreshes, states);
        QCOMPARE(f.probe.displayRequests, displays);
    }

    void followUpOfARunningVM()
    {
        DetailFixture f;
        auto vm = f.service.runningVM(QStringLiteral("Debian"));
        // An empty display answer lets the bind's display fetch succeed without going to the real
        // service.
        f.probe.displayAnswer = std::optional(VMDisplayInfo{});
        f.bind(vm);
        const int states = f.probe.stateRefreshes;
        const int displays = f.probe.displayRequests;

        // One pass every 3 s, whatever the phase of the follow-up.
        f.advance(Milliseconds(3000));
        QCOMPARE(f.probe.stateRefreshes, states + 1);
        QCOMPARE(f.probe.displayRequests, displays); // status unchanged

        // The guest shut itself down during the next pass's refresh.
        f.probe.statusAfterRefresh = VMStatus::paused;
        f.advance(Milliseconds(3000));
        QCOMPARE(f.probe.stateRefreshes, states + 2);
        QCOMPARE(f.probe.displayRequests, displays); // paused: cleared without asking
        QCOMPARE(f.model->displayInfo(), std::nullopt);

        // A change recorded before the pass is not a change of the pass.
        f.probe.forwardStateRefresh = false;
        vm->setStatus(VMStatus::running);
        f.advance(Milliseconds(3000));
        QCOMPARE(f.probe.stateRefreshes, states + 3);
        QCOMPARE(f.probe.displayRequests, displays);
        // Running to starting during the refresh is a change other than pausing, so the model asks
        // for display information once.
        f.probe.statusAfterRefresh = VMStatus::starting;
        f.advance(Milliseconds(3000));
        QCOMPARE(f.probe.displayRequests, displays + 1);

        // Deleted: no calls.
        f.service.context().remove(vm);
        const int afterDeletion = f.probe.stateRefreshes;
        // 9 s is three passes' worth, and none run for a record removed from the store.
        f.advance(Milliseconds(9000));
        QCOMPARE(f.probe.stateRefreshes, afterDeletion);
    }

    void followUpEndsWithTheModel()
    {
        DetailFixture f;
        auto vm = f.service.runningVM(QStringLiteral("Debian"));
        f.probe.displayAnswer = std::optional(VMDisplayInfo{});
        f.bind(vm);
        const int states = f.probe.stateRefreshes;
        // QPointer goes null when the model is destroyed, which shows the reset really freed it
        // before the clock moves.
        QPointer<VMDetailViewModel> model(f.model.get());
        f.model.reset();
        QVERIFY(!model);
        // Three periods pass after the model is gone, and the unchanged refresh count shows its
        // follow-up timer went with it.
        f.advance(Milliseconds(9000));
        QCOMPARE(f.probe.stateRefreshes, states);
    }

    // --- Display information ------------------------------------------------------------

    void displayOfAPausedVM()
    {
        DetailFixture f;
        auto vm = f.service.runningVM(QStringLiteral("Debian"));
        f.probe.displayAnswer = std::optional(detailAddressed(QStringLiteral("192.168.64.5")));
        f.bind(vm);
        QVERIFY(f.model->displayInfo().has_value());
        f.drive(f.model->pauseVM());
        QCOMPARE(vm->status(), VMStatus::paused);
        // Spying on the loading signal shows that a paused VM clears its display information
        // without ever entering the loading state.
        QSignalSpy loading(f.model.get(), &VMDetailViewModel::isLoadingDisplayChanged);
        const int requests = f.probe.displayRequests;
        f.drive(f.model->refreshDisplayInfo());
        QCOMPARE(f.model->displayInfo(), std::nullopt);
        QCOMPARE(f.model->displayErrorMessage(), std::nullopt);
        QCOMPARE(loading.count(), 0);
        QCOMPARE(f.probe.displayRequests, requests);
    }

    void displayRetries_data()
    {
        QTest::addColumn<bool>("runningByTheEnd");
        QTest::addColumn<std::optional<QString>>("message");
        // A VM still starting after the last attempt gets no message; one that is running by then
        // gets detailNoDisplayText.
        QTest::newRow("still starting") << false << std::optional<QString>();
        QTest::newRow("running by then") << true << std::optional(detailNoDisplayText);
    }

    // Five empty answers a second apart: four waits, then the verdict.
    void displayRetries()
    {
        QFETCH(bool, runningByTheEnd);
        QFETCH(std::optional<QString>, message);
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.bind(vm);
        // emplace(std::nullopt) arms the "no display information" answer, which the model treats
        // as a reason to retry.
        f.probe.displayAnswer.emplace(std::nullopt);
        // Forwarding is off so the starting status set below is not overwritten by the real
        // service.
        f.probe.forwardStateRefresh = false;
        vm->setStatus(VMStatus::starting);
        const int requests = f.probe.displayRequests;
        Task<void> refreshing = f.model->refreshDisplayInfo();
        QVERIFY(f.model->isLoadingDisplay());
        int waits = 0;
        // The bound of 10 keeps a model that never stops retrying from hanging the test.
        while (!refreshing.isDone() && waits < 10) {
            // At the fourth wait, before the last attempt, the VM turns running, so the final
            // verdict sees a running VM. Trace: one request at start, then one after each second:
            // four waits, five requests.
            if (waits == 3 && runningByTheEnd)
                vm->setStatus(VMStatus::running);
            f.advance(Milliseconds(1000));
            ++waits;
        }
        QVERIFY(refreshing.isDone());
        QCOMPARE(waits, 4);
        QCOMPARE(f.probe.displayRequests - requests, 5);
        QCOMPARE(f.model->displayErrorMessage(), message);
        QVERIFY(!f.model->isLoadingDisplay());
    }

    void displayErrorStopsAtOnce()
    {
        DetailFixture f;
        auto vm = f.service.runningVM(QStringLiteral("Debian"));
        f.probe.displayAnswer = std::optional(VMDisplayInfo{});
        f.bind(vm);
        f.probe.displayFailure = HalvaneError::vmNotRunning(QStringLiteral("Debian"));
        const int requests = f.probe.displayRequests;
        Task<void> refreshing = f.model->refreshDisplayInfo();
        // A thrown error ends the refresh without any clock advance: one request and no retry,
        // unlike an empty answer.
        QVERIFY(refreshing.isDone());
        QCOMPARE(f.probe.displayRequests, requests + 1);
        QCOMPARE(f.model->displayInfo(), std::nullopt);
        QCOMPARE(f.model->displayErrorMessage(), std::optional(QStringLiteral("VM 'Debian' is not running")));
        QVERIFY(!f.model->isLoadingDisplay());
    }

    // --- Power operations ---------------------------------------------------------------

    void startTwiceRunsOnce()
    {
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.bind(vm);
        f.probe.displayAnswer = std::optional(detailAddressed(QStringLiteral("192.168.64.5")));
        Task<void> first = f.model->startVM();
        QVERIFY(f.model->isPerformingPowerAction());
        // A second start while the first is in flight finishes at once and does not reach the
        // service, so the probe records one "start".
        Task<void> second = f.model->startVM();
        QVERIFY(second.isDone());
        f.drive(std::move(first));
        QCOMPARE(f.probe.calls, QStringList{QStringLiteral("start")});
        QCOMPARE(vm->status(), VMStatus::running);
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        // A successful start adds one to the review prompt's count; the failed start below leaves
        // it at 1.
        QCOMPARE(f.starts(), 1);
        QCOMPARE(f.model->displayInfo()->ipAddress, std::optional(QStringLiteral("192.168.64.5")));
        QVERIFY(!f.model->isPerformingPowerAction());

        // Any other failure of a start is shown.
        f.drive(f.model->startVM());
        QCOMPARE(f.model->errorMessage(), std::optional(HalvaneError::vmAlreadyRunning(QStringLiteral("Debian"))
                                                            .errorDescription()));
        QCOMPARE(f.model->suspendedStateConflict(), std::nullopt);
        QCOMPARE(f.starts(), 1);
    }

    void savedStateConflicts_data()
    {
        QTest::addColumn<bool>("hardwareChanged");
        QTest::newRow("hardware changed") << true;
        QTest::newRow("restore failed") << false;
    }

    void savedStateConflicts()
    {
        QFETCH(bool, hardwareChanged);
        // Both saved-state errors take the conflict path instead of the error message.
        const HalvaneError error =
            hardwareChanged ? HalvaneError::suspendedStateHardwareChanged(QStringLiteral("Debian"))
                            : HalvaneError::suspendedStateRestoreFailed(QStringLiteral("Debian"), QStringLiteral("bad state"));
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.bind(vm);
        f.probe.startFailure = error;
        f.drive(f.model->startVM());
        QCOMPARE(f.model->suspendedStateConflict(), std::optional(error));
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        QCOMPARE(f.starts(), 0);
        // The power action ends in the registry even though the start failed.
        QVERIFY(!f.registry.isPerformingPowerAction(vm->id()));

        // The dialog's answer: the conflict goes first; a failed discard tries no start.
        f.probe.calls.clear();
        // Any error will do here; what counts is that the discard fails and the start is not
        // tried.
        f.probe.discardFailure = HalvaneError::vmAlreadyRunning(QStringLiteral("Debian"));
        QSignalSpy conflict(f.model.get(), &VMDetailViewModel::suspendedStateConflictChanged);
        f.drive(f.model->discardSuspendedStateAndStart());
        // Exactly one change, the clearing of the conflict, which happens before the discard is
        // tried.
        QCOMPARE(conflict.count(), 1);
        QCOMPARE(f.model->suspendedStateConflict(), std::nullopt);
        QCOMPARE(f.probe.calls, QStringList{QStringLiteral("discard")});
        QCOMPARE(f.model->errorMessage(), std::optional(f.probe.discardFailure->errorDescription()));

        // The same error after a discard is an ordinary failure.
        f.probe.calls.clear();
        f.probe.discardFailure.reset();
        // The discard now succeeds and the start fails again with the same error, which this time
        // goes to errorMessage, so the dialog is not offered a second time.
        f.drive(f.model->discardSuspendedStateAndStart());
        QCOMPARE(f.probe.calls, (QStringList{QStringLiteral("discard"), QStringLiteral("start")}));
        QCOMPARE(f.model->suspendedStateConflict(), std::nullopt);
        QCOMPARE(f.model->errorMessage(), std::optional(error.errorDescription()));

        // With the failure gone, discard and start both succeed, and the start is counted once.
        f.probe.startFailure.reset();
        f.probe.displayAnswer = std::optional(VMDisplayInfo{});
        f.drive(f.model->discardSuspendedStateAndStart());
        QCOMPARE(vm->status(), VMStatus::running);
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        QCOMPARE(f.starts(), 1);
    }

    void confirmedPowerActions()
    {
        DetailFixture f;
        auto vm = f.service.runningVM(QStringLiteral("Debian"));
        auto other = f.service.addVM(QStringLiteral("Other"));
        f.probe.displayAnswer = std::optional(detailAddressed(QStringLiteral("192.168.64.5")));
        f.bind(vm);

        // A confirmation for another VM does nothing at all.
        f.model->setErrorMessage(QStringLiteral("earlier"));
        // A request built for another VM is ignored: the error already set is not cleared.
        f.drive(f.model->perform(VMPowerActionRequest(other, VMPowerAction::stop), {}));
        QCOMPARE(f.model->errorMessage(), std::optional(QStringLiteral("earlier")));
        f.model->setErrorMessage(std::nullopt);

        // On a running VM a restart is held as a pending request for the caller to confirm,
        // instead of being acted on at once.
        f.model->requestPowerAction(VMPowerAction::restart);
        QVERIFY(f.model->pendingPowerRequest());
        QCOMPARE(f.model->pendingPowerRequest()->action, VMPowerAction::restart);
        const int requests = f.probe.displayRequests;
        // Performing the confirmed restart fetches the display again, so the display information
        // is present afterwards.
        f.drive(f.model->perform(*f.model->pendingPowerRequest(), {}));
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        QVERIFY(f.probe.displayRequests > requests);
        QVERIFY(f.model->displayInfo().has_value());

    }

    // The guest ignores the shutdown request: powered off, with the notice, and no display.
    void forcedStopNotice()
    {
        DetailFixture f;
        // Machines made while it lives ignore the request.
        VZSimulation::Settings settings = VZSimulation::current();
        settings.guestHonoursStopRequests = false;
        // The override applies to machines made while it exists, so the VM below is built with a
        // guest that ignores stop requests.
        VZSimulation::Override ignoring(settings);
        auto vm = f.service.runningVM(QStringLiteral("Debian"));
        f.probe.displayAnswer = std::optional(detailAddressed(QStringLiteral("192.168.64.5")));
        f.bind(vm);
        QVERIFY(f.model->displayInfo().has_value());
        // The model's stop asks the guest first, which ignores it, so the VM ends stopped through
        // a forced power-off.
        f.drive(f.model->perform(VMPowerActionRequest(vm, VMPowerAction::stop), {}));
        QCOMPARE(vm->status(), VMStatus::stopped);
        QVERIFY(f.model->forcedStopNotice().has_value());
        QVERIFY(f.model->forcedStopNotice()->contains(QStringLiteral("was powered off")));
        QCOMPARE(f.model->displayInfo(), std::nullopt);
        QCOMPARE(f.model->displayErrorMessage(), std::nullopt);
    }

    // A suspended VM resumes without a word; one whose saved state no longer fits its
    // configuration starts afresh, and the pane says so and why.
    void freshStartNotice()
    {
        DetailFixture f;
        auto vm = f.service.runningVM(QStringLiteral("Debian"));
        f.probe.displayAnswer = std::optional(detailAddressed(QStringLiteral("192.168.64.5")));
        f.bind(vm);
        // The suspend goes through the service directly, not the model, so the model just sees a
        // suspended VM.
        f.drive(f.service.service->suspendVM(vm));
        QSignalSpy notices(f.model.get(), &VMDetailViewModel::freshStartNoticeChanged);
        f.drive(f.model->startVM());
        QCOMPARE(vm->status(), VMStatus::running);
        QCOMPARE(notices.count(), 0);
        QCOMPARE(f.model->freshStartNotice(), std::nullopt);

        // Suspended again, then the config file gets a different CPU count, so the saved state no
        // longer fits and the next start has to discard it.
        f.drive(f.service.service->suspendVM(vm));
        const VMBundle bundle(vm->vmPath());
        HalvaneVMConfig config = bundle.readConfig();
        config.cpuCount = 1;
        config.write(bundle.filePath(VMBundle::configFileName));
        // Told last, once the start's own work is done: the caller opens the display at once
        // after, and the alert then comes in front of it.
        const int displayRequestsBefore = f.probe.displayRequests;
        QList<int> displayRequestsWhenTold;
        connect(f.model.get(), &VMDetailViewModel::freshStartNoticeChanged, this,
                [&] { displayRequestsWhenTold.append(f.probe.displayRequests - displayRequestsBefore); });
        f.drive(f.model->startVM());
        QCOMPARE(displayRequestsWhenTold.size(), 1);
        // A count above zero shows that the display was fetched before the notice came.
        QVERIFY(displayRequestsWhenTold.first() > 0);
        QCOMPARE(vm->status(), VMStatus::running);
        QVERIFY(!vm->hasSuspendedState());
        QCOMPARE(f.model->freshStartNotice(),
                 std::optional(QStringLiteral("\u201cDebian\u201d started afresh: its saved state was made with a "
                                              "different configuration, so it could not be resumed.")));
        QCOMPARE(f.model->errorMessage(), std::nullopt);
    }

    // While a start runs: a stop asks nothing; a force stop says why it does nothing.
    void requestsWhileBusy()
    {
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.bind(vm);
        // The registry now marks a power action as running for this VM; true means this call began
        // it.
        QVERIFY(f.registry.beginPowerAction(vm->id(), true));
        f.model->requestPowerAction(VMPowerAction::stop);
        // A stop during the action is dropped without a request and without an error.
        QVERIFY(!f.model->pendingPowerRequest());
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        f.model->requestPowerAction(VMPowerAction::forceStop);
        QVERIFY(!f.model->pendingPowerRequest());
        // A force stop during the action is also dropped, but the pane is told the VM is busy.
        QCOMPARE(f.model->errorMessage(), std::optional(HalvaneError::vmBusy(QStringLiteral("Debian")).errorDescription()));
        f.registry.endPowerAction(vm->id());

        // Once the record is gone from the store, no request is made.
        f.service.context().remove(vm);
        f.model->requestPowerAction(VMPowerAction::stop);
        QVERIFY(!f.model->pendingPowerRequest());
    }

    // --- Snapshots ----------------------------------------------------------------------

    void takeSnapshotMemory_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<VMStatus>("status");
        QTest::addColumn<bool>("withMemory");
        QTest::addColumn<bool>("usbStorage");
        QTest::addColumn<bool>("includeRAM");
        // Going by the rows: a stopped VM never includes RAM, nor does one with USB storage
        // attached; a running Linux VM includes it even when not asked; paused macOS and running
        // Windows include it when asked, while running macOS that is not asked does not.
        QTest::newRow("stopped, memory asked") << VMOSType::windows << VMStatus::stopped << true << false << false;
        QTest::newRow("stopped Linux") << VMOSType::linux << VMStatus::stopped << false << false << false;
        QTest::newRow("running Linux, memory not asked") << VMOSType::linux << VMStatus::running << false << false << true;
        QTest::newRow("running Linux with USB storage") << VMOSType::linux << VMStatus::running << true << true << false;
        QTest::newRow("paused macOS, memory asked") << VMOSType::macOS << VMStatus::paused << true << false << true;
        QTest::newRow("running macOS, memory not asked") << VMOSType::macOS << VMStatus::running << false << false << false;
        QTest::newRow("running Windows, memory asked") << VMOSType::windows << VMStatus::running << true << false << true;
    }

    void takeSnapshotMemory()
    {
        QFETCH(VMOSType, os);
        QFETCH(VMStatus, status);
        QFETCH(bool, withMemory);
        QFETCH(bool, usbStorage);
        QFETCH(bool, includeRAM);
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("VM"), os);
        f.bind(vm);
        // The status and USB devices are set after binding, so only the take sees them.
        vm->setStatus(status);
        if (usbStorage)
            vm->setUsbStorageDevices(QStringList{QStringLiteral("/images/usb.img")});
        const int lists = f.snapshots.lists;
        f.drive(f.model->takeSnapshot(QStringLiteral("Before"), withMemory));
        QCOMPARE(f.snapshots.takes,
                 QStringList{includeRAM ? QStringLiteral("Before with memory") : QStringLiteral("Before")});
        // The take is followed by one more listing, which is how a take shows up in the list.
        QCOMPARE(f.snapshots.lists, lists + 1);
        QVERIFY(!f.model->isSnapshotBusy());
    }

    void compactionProgress()
    {
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.bind(vm);
        f.snapshots.compactable = true;
        Task<void> compacting = f.model->compactSnapshots();
        // A second request while a compaction runs finishes at once without reaching the service.
        Task<void> again = f.model->compactSnapshots();
        QVERIFY(again.isDone());
        QCOMPARE(f.snapshots.compactions, 1);

        std::function<void(double)> report = f.snapshots.compactionProgress;
        // Reports come from another thread in the order 0.3, 0.7, 0.5; the model shows 0.7, the
        // highest value, and not the last one.
        std::thread worker([report] {
            report(0.3);
            report(0.7);
            report(0.5);
        });
        worker.join();
        // Settling delivers the reports queued from the worker thread.
        f.service.under->settle();
        QCOMPARE(f.model->compactionProgress(), std::optional(0.7));

        f.drive(std::move(compacting));
        QCOMPARE(f.model->compactionProgress(), std::nullopt);
        // A report that arrives after the compaction ended is dropped, and the progress stays
        // cleared.
        std::thread late([report] { report(0.9); });
        late.join();
        f.service.under->settle();
        QCOMPARE(f.model->compactionProgress(), std::nullopt);
        QCOMPARE(f.model->errorMessage(), std::nullopt);

        // A cancelled compaction says nothing.
        Task<void> cancelled = f.model->compactSnapshots();
        // Cancelled before the clock passes its minute, so the fake sees the cancellation and the
        // model shows no error.
        f.model->cancelCompaction();
        f.drive(std::move(cancelled));
        QVERIFY(f.snapshots.compactionCancelled);
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        QVERIFY(!f.model->isSnapshotBusy());
    }

    void compactionOfferedAfterLayeredDeletes_data()
    {
        QTest::addColumn<int>("storage");
        QTest::addColumn<bool>("offered");
        // The storage kind goes through the table as an int and is turned back into
        // VMSnapshotStorage below.
        QTest::newRow("layered") << int(VMSnapshotStorage::layered) << true;
        QTest::newRow("chain") << int(VMSnapshotStorage::chain) << false;
        QTest::newRow("clone") << int(VMSnapshotStorage::clone) << false;
    }

    void compactionOfferedAfterLayeredDeletes()
    {
        QFETCH(int, storage);
        QFETCH(bool, offered);
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        auto snapshot = f.addSnapshot(*vm, VMSnapshotStorage(storage));
        f.bind(vm);
        // Every delete now makes the fake compactable, so the only difference between rows is the
        // deleted snapshot's storage kind: only a layered one leads to the offer.
        f.snapshots.deleteLeavesCompactable = true;
        f.drive(f.model->deleteSnapshot(snapshot));
        QCOMPARE(f.model->offersCompactionAfterDelete(), offered);
        QVERIFY(f.model->snapshots().isEmpty());
    }

    void snapshotsGoneFromTheStore()
    {
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        auto kept = f.addSnapshot(*vm, VMSnapshotStorage::clone);
        auto gone = f.addSnapshot(*vm, VMSnapshotStorage::clone);
        // Each snapshot gets its own size, so the pruned size table below can be seen.
        f.snapshots.sizes.insert(kept->id(), 4096);
        f.snapshots.sizes.insert(gone->id(), 8192);
        f.bind(vm);
        QCOMPARE(f.model->liveSnapshots().size(), 2);
        QCOMPARE(f.model->snapshotSizes().size(), 2);

        // The removal is seen by liveSnapshots at once, even though the fake's list still holds
        // the removed snapshot.
        f.service.context().remove(gone);
        QCOMPARE(f.model->liveSnapshots(), VMDetailViewModel::SnapshotList{kept});
        // A restore of a snapshot gone from the store shows an error, and its size entry is
        // dropped.
        f.drive(f.model->restoreSnapshot(gone));
        QCOMPARE(f.model->errorMessage(), std::optional(QStringLiteral("This snapshot no longer exists.")));
        QCOMPARE(f.model->snapshotSizes(), (QHash<QUuid, qint64>{{kept->id(), 4096}}));
    }

    // The real snapshot service: a take is listed through the notice it sends, and a rename
    // shows at once.
    void realSnapshotService()
    {
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        // A real snapshot service with no engine helpers, sharing the fixture's gate,
        // notifications and clock.
        VMSnapshotService real(&f.service.engine, nullptr, nullptr, &f.service.gate, &f.notifications,
                               f.service.under->clock());
        // No backup service is given, and the snapshot service replaces the fake.
        f.model->configure(&f.probe, nullptr, &real);
        f.model->setVM(vm, &f.service.context());
        // bind cannot be used here: it waits on the fake's listing count, which the real service
        // never touches.
        f.service.under->driveUntil([&] { return !f.model->isLoadingLogs() && f.model->logs() != "Loading logs\u2026"; });
        f.service.under->settle();
        QVERIFY(f.model->snapshots().isEmpty());

        // The take posts a notice that makes the model list again, so the new snapshot shows
        // without a manual refresh.
        f.drive(f.model->takeSnapshot(QStringLiteral("Before"), false));
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        QCOMPARE(f.model->snapshots().size(), 1);
        f.model->renameSnapshot(f.model->snapshots().first(), QStringLiteral("Clean install"));
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        QCOMPARE(f.model->snapshots().first()->name(), QStringLiteral("Clean install"));
        f.drive(f.model->deleteSnapshot(f.model->snapshots().first()));
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        QVERIFY(f.model->liveSnapshots().isEmpty());
        QVERIFY(!f.model->offersCompactionAfterDelete());
    }

    // --- Disk reclaim and backup --------------------------------------------------------

    void reclaimNotice_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("notice");
        // Zero and negative results both read as nothing reclaimed.
        QTest::newRow("nothing") << qint64(0) << QStringLiteral("There was nothing to reclaim.");
        QTest::newRow("negative") << qint64(-5) << QStringLiteral("There was nothing to reclaim.");
        QTest::newRow("one byte") << qint64(1) << QStringLiteral("Reclaimed 1 byte.");
        // 1500000000 bytes reads as 1.5 GB, so the notice uses decimal units.
        QTest::newRow("1.5 GB") << qint64(1500000000) << QStringLiteral("Reclaimed 1.5 GB.");
    }

    void reclaimNotice()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, notice);
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Windows"), VMOSType::windows);
        f.bind(vm);
        const QDateTime before = vm->updatedAt();
        f.probe.reclaimResult = bytes;
        // Moving the clock 5 s first makes the reclaim's update time strictly later than the time
        // taken before.
        f.service.under->clock().advance(Milliseconds(5000));
        f.drive(f.model->reclaimDiskSpace());
        QCOMPARE(f.model->diskReclaimNotice(), std::optional(notice));
        QCOMPARE(f.model->diskReclaimProgress(), std::nullopt);
        QVERIFY(vm->updatedAt() > before);
        // The new update time has been saved: the context has no unsaved changes.
        QVERIFY(!f.service.context().hasChanges());

        // A failed reclaim clears the earlier notice and shows the error text instead.
        f.probe.reclaimFailure = HalvaneError::vmNotRunning(QStringLiteral("Windows"));
        f.drive(f.model->reclaimDiskSpace());
        QCOMPARE(f.model->diskReclaimNotice(), std::nullopt);
        QCOMPARE(f.model->diskReclaimError(), std::optional(QStringLiteral("VM 'Windows' is not running")));
    }

    void canReclaimDiskSpace_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("offered");
        // The rows expect the offer only for a Windows VM that is stopped or in error, with no
        // live snapshot, no saved state and no operation under way.
        QTest::newRow("stopped Windows") << "none" << true;
        QTest::newRow("Linux") << "linux" << false;
        QTest::newRow("running") << "running" << false;
        QTest::newRow("in error") << "error" << true;
        QTest::newRow("one live snapshot") << "snapshot" << false;
        QTest::newRow("a deleted snapshot") << "deleted snapshot" << true;
        QTest::newRow("suspended state") << "suspended" << false;
        QTest::newRow("operation in progress") << "busy" << false;
    }

    void canReclaimDiskSpace()
    {
        QFETCH(QString, situation);
        QFETCH(bool, offered);
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("VM"), situation == "linux" ? VMOSType::linux : VMOSType::windows);
        std::shared_ptr<VMSnapshot> snapshot;
        // Both snapshot rows match contains("snapshot"); the deleted one is removed from the store
        // after binding.
        if (situation.contains(QStringLiteral("snapshot")))
            snapshot = f.addSnapshot(*vm, VMSnapshotStorage::chain);
        f.bind(vm);
        if (situation == "running")
            vm->setStatus(VMStatus::running);
        if (situation == "error")
            vm->setStatus(VMStatus::error);
        if (situation == "deleted snapshot")
            f.service.context().remove(snapshot);
        if (situation == "suspended") {
            // Writing the saved-state file is enough for the VM to count as suspended.
            QFile state(vm->vmPath() + u'/' + VMBundle::savedStateFileName);
            QVERIFY(state.open(QIODevice::WriteOnly));
            state.write("state");
        }
        if (situation == "busy")
            f.service.gate.begin(vm->id(), vm->name());
        QCOMPARE(f.model->canReclaimDiskSpace(), offered);
    }

    void backupFailureAfterTheModelIsGone()
    {
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.bind(vm);
        f.backup.failure = HalvaneError::vmNotRunning(QStringLiteral("Debian"));
        f.model->startBackup(f.service.under->folder() + QStringLiteral("/Debian.halvanebackup"));
        QVERIFY(f.model->isBackingUp());
        f.model->setErrorMessage(QStringLiteral("earlier"));
        // A second backup while one runs is ignored: still one export, and the error already set
        // is left as it was.
        f.model->startBackup(f.service.under->folder() + QStringLiteral("/Second.halvanebackup"));
        QCOMPARE(f.backup.exports, 1);
        QCOMPARE(f.model->errorMessage(), std::optional(QStringLiteral("earlier")));

        // Dropping the model does not stop the export, which the registry still tracks.
        f.model.reset();
        // A minute finishes the fake export, which fails; its text is parked in the registry for
        // the VM.
        f.advance(Milliseconds(60000));
        QVERIFY(!f.registry.isBackingUp(vm->id()));
        QCOMPARE(f.registry.pendingBackupErrors().value(vm->id()), QStringLiteral("VM 'Debian' is not running"));

        f.model = f.makeModel(5);
        f.bind(vm);
        // The next model bound to the VM takes the parked error and shows it.
        QCOMPARE(f.model->errorMessage(), std::optional(QStringLiteral("VM 'Debian' is not running")));
    }

    // A finished backup names its package to the pane that started it, or to the next pane
    // of the VM when that one was gone; a cancelled one names nothing.
    void backupSuccessNamesThePackage_data()
    {
        QTest::addColumn<bool>("paneKept");
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("pane kept") << true << false;
        QTest::newRow("pane gone meanwhile") << false << false;
        QTest::newRow("cancelled") << true << true;
    }
    void backupSuccessNamesThePackage()
    {
        QFETCH(bool, paneKept);
        QFETCH(bool, cancelled);
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.bind(vm);
        const QString package = f.service.under->folder() + QStringLiteral("/Debian.halvanebackup");
        f.model->startBackup(package);
        QVERIFY(f.model->isBackingUp());
        // Cancelled before the minute passes, so the export never returns a package.
        if (cancelled)
            f.model->cancelBackup();
        if (!paneKept)
            f.model.reset();
        f.advance(Milliseconds(60000));
        QVERIFY(!f.registry.isBackingUp(vm->id()));
        const std::optional<QString> expected = cancelled ? std::nullopt : std::optional(package);
        if (!paneKept) {
            f.model = f.makeModel(5);
            f.bind(vm);
        }
        QCOMPARE(f.model->savedBackupPackage(), expected);
        QVERIFY(!f.model->errorMessage());
        // The package, if any, was already taken by the model that shows it, so the registry has
        // none left.
        QVERIFY(!f.registry.takePendingBackupPackage(vm->id()));
    }

    // The real backup service refuses a running VM; the text reaches the pane showing it.
    void realBackupServiceFailure()
    {
        DetailFixture f;
        auto vm = f.service.runningVM(QStringLiteral("Debian"));
        // A real backup service over the fixture's settings and gate, which refuses a running VM.
        VMBackupService real(f.service.settings, QStringLiteral("test engine"), QStringLiteral("1.0"), {}, {},
                             &f.service.gate, f.service.under->clock());
        f.model->configure(&f.probe, &real, &f.snapshots);
        f.probe.displayAnswer = std::optional(VMDisplayInfo{});
        f.bind(vm);
        f.model->startBackup(f.service.under->folder() + QStringLiteral("/Debian.halvanebackup"));
        // Waits until the registry says the backup is over; settle then delivers the error to the
        // model.
        QVERIFY(f.service.under->driveUntil([&] { return !f.registry.isBackingUp(vm->id()); }));
        f.service.under->settle();
        QVERIFY(f.model->errorMessage().has_value());
        // The refused backup leaves no package behind.
        QVERIFY(!QFile::exists(f.service.under->folder() + QStringLiteral("/Debian.halvanebackup")));
    }

    // --- Logs, guest agent and configuration --------------------------------------------

    void logsAndCrashes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("logs");
        QTest::addColumn<int>("kind"); // -1: no finding
        QTest::newRow("quiet") << "booted\n" << false << "booted\n" << -1;
        QTest::newRow("empty") << "" << false << "" << -1;
        QTest::newRow("panic")
            << "[ 1.0] Kernel panic - not syncing: VFS\n" << false << "[ 1.0] Kernel panic - not syncing: VFS\n"
            << int(GuestCrashDetector::Finding::Kind::kernelPanic);
        QTest::newRow("oops") << "BUG: unable to handle kernel NULL pointer\n" << false
                              << "BUG: unable to handle kernel NULL pointer\n"
                              << int(GuestCrashDetector::Finding::Kind::kernelOops);
        // When loading fails, the log text is replaced by "Failed to load logs." and no crash is
        // reported, even though the text holds a panic line.
        QTest::newRow("failure") << "Kernel panic" << true << "Failed to load logs." << -1;
    }

    void logsAndCrashes()
    {
        QFETCH(QString, text);
        QFETCH(bool, fails);
        QFETCH(QString, logs);
        QFETCH(int, kind);
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        // The first load holds a panic line, so every row starts with a crash finding and checks
        // that the refresh replaces or clears it.
        f.probe.logsText = QStringLiteral("Kernel panic - not syncing");
        f.bind(vm);
        QVERIFY(f.model->guestCrash().has_value());
        f.probe.logsText = text;
        if (fails)
            f.probe.logsFailure = HalvaneError::vmNotFound(vm->id());
        f.drive(f.model->refreshLogs());
        QCOMPARE(f.model->logs(), logs);
        QCOMPARE(f.model->guestCrash().has_value(), kind >= 0);
        if (kind >= 0)
            QCOMPARE(int(f.model->guestCrash()->kind), kind);
        QCOMPARE(f.model->logsErrorMessage().has_value(), fails);
        QVERIFY(!f.model->isLoadingLogs());
    }

    void sharedFolderMountPoints_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("mountPoint");
        // Going by the rows: the mount point is the folder's last name, with a trailing slash or
        // space dropped, and is numbered when taken, comparing case-insensitively ("projects" and
        // "Projects-2" taken give "Projects-3"); on Windows a reserved or invalid name falls back
        // to "Shared", numbered in the same way.
        QTest::newRow("Linux, taken twice") << VMOSType::linux << "/home/me/Projects"
                                            << QStringList{"projects", "Projects-2"} << "Projects-3";
        QTest::newRow("Linux, free") << VMOSType::linux << "/home/me/Projects/" << QStringList{"Data"} << "Projects";
        QTest::newRow("Windows, reserved name") << VMOSType::windows << "/home/me/con" << QStringList{} << "Shared";
        QTest::newRow("Windows, invalid and taken")
            << VMOSType::windows << "/home/me/a:b" << QStringList{"shared"} << "Shared-2";
        QTest::newRow("Windows, valid") << VMOSType::windows << "/home/me/Data " << QStringList{} << "Data";
    }

    void sharedFolderMountPoints()
    {
        QFETCH(VMOSType, os);
        QFETCH(QString, folder);
        QFETCH(QStringList, existing);
        QFETCH(QString, mountPoint);
        QList<SharedFolder> folders;
        for (const QString &name : existing)
            folders.append(SharedFolder{QUuid::createUuid(), QStringLiteral("/srv/") + name, name, false});
        QCOMPARE(VMDetailViewModel::sharedFolderMountPoint(folder, os, folders), mountPoint);
    }

    void sharedFoldersAreSaved()
    {
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.bind(vm);
        const QString folder = f.service.under->folder() + QStringLiteral("/Projects");
        QVERIFY(QDir().mkpath(folder));
        // The bookmark is made from a real folder, so the test needs the folder to exist first.
        const std::optional<QByteArray> bookmark = SecurityScopedBookmarkStore::makeBookmark(QUrl::fromLocalFile(folder));
        QVERIFY(bookmark);
        QVERIFY(f.drive(f.model->addSharedFolder(folder, bookmark)));
        const VMConfiguration request = f.probe.requests.last();
        // The saved request carries the bookmark for the new path and leaves the other settings
        // unset, so nothing else is changed.
        QCOMPARE(request.bookmarksByPath, (std::optional(QMap<QString, QByteArray>{{folder, *bookmark}})));
        QVERIFY(!request.cpuCount && !request.mountedImages);
        QCOMPARE(vm->sharedFolders().size(), 1);
        QCOMPARE(vm->sharedFolders().first().mountPoint, QStringLiteral("Projects"));

        QVERIFY(f.drive(f.model->removeSharedFolder(vm->sharedFolders().first().id)));
        QVERIFY(vm->sharedFolders().isEmpty());
        QVERIFY(!f.model->isSavingConfiguration());

        f.probe.updateFailure = HalvaneError::vmBusy(QStringLiteral("Debian"));
        // Removing an unknown id still sends an update with the current folders, now none; the
        // refused update is then shown as the pane's error.
        QVERIFY(!f.drive(f.model->removeSharedFolder(QUuid::createUuid())));
        QCOMPARE(f.model->errorMessage(), std::optional(f.probe.updateFailure->errorDescription()));
        QCOMPARE(f.probe.requests.last().sharedFolders, std::optional(QList<SharedFolder>{}));
    }

    void saveConfigurationRequest()
    {
        VMConfigurationChanges changes;
        changes.cpuCount = 4;
        changes.memoryMB = 4096;
        changes.diskSizeGB = 64;
        changes.displayResolution = DisplayResolution{1920, 1080};
        // Entries are trimmed and blank ones dropped: this list gives "/images/a.iso" and
        // "/b.iso".
        changes.mountedImages = {QStringLiteral("  /images/a.iso\n"), QStringLiteral(" \t"), QStringLiteral("/b.iso")};
        // A list of only blank entries becomes an empty list, which clears the devices instead of
        // leaving them unchanged.
        changes.usbStorageDevices = {QStringLiteral("\n")};
        changes.linuxRosetta = true;
        changes.audioOutput = false;
        const QList<SharedFolder> resolved{SharedFolder{QUuid::createUuid(), QStringLiteral("/srv"),
                                                        QStringLiteral("srv"), true}};

        // An empty bookmark map gives no bookmarksByPath; settings that the changes do not touch
        // stay unset in the request.
        const VMConfiguration request = VMDetailViewModel::configurationRequest(changes, resolved, {});
        QCOMPARE(request.cpuCount, std::optional<qint64>(4));
        QCOMPARE(request.memoryMB, std::optional<qint64>(4096));
        QCOMPARE(request.diskSizeGB, std::optional<qint64>(64));
        QCOMPARE(request.displayResolution, std::optional(DisplayResolution{1920, 1080}));
        QCOMPARE(request.sharedFolders, std::optional(resolved));
        QCOMPARE(request.mountedImages, std::optional(QStringList{"/images/a.iso", "/b.iso"}));
        QCOMPARE(request.usbStorageDevices, std::optional(QStringList{}));
        QCOMPARE(request.linuxRosetta, std::optional(true));
        QCOMPARE(request.audioOutput, std::optional(false));
        QCOMPARE(request.audioInput, std::nullopt);
        QCOMPARE(request.network, std::nullopt);
        QCOMPARE(request.portForwards, std::nullopt);
        QCOMPARE(request.bookmarksByPath, std::nullopt);
        QVERIFY(!request.pendingInstallerImagePath && !request.windowsClipboard && !request.windowsShares
                && !request.windowsFileDrop && !request.storagePath && !request.macProvisioning
                && !request.windowsSetup && !request.cloudImagePath && !request.linuxCloudSetup);

        // A non-empty map is passed through as it is.
        const QMap<QString, QByteArray> picked{{QStringLiteral("/srv"), QByteArray("mark")}};
        QCOMPARE(VMDetailViewModel::configurationRequest(changes, resolved, picked).bookmarksByPath,
                 std::optional(picked));
    }

    void saveConfiguration()
    {
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.bind(vm);
        VMConfigurationChanges changes;
        changes.cpuCount = 3;
        changes.memoryMB = 3072;
        changes.diskSizeGB = 0;
        changes.displayResolution = DisplayResolution{1440, 900};
        // A mount point of only spaces is refused before any request is made.
        changes.sharedFolders = {SharedFolder{QUuid::createUuid(), QStringLiteral("/srv/a"), QStringLiteral(" "), false}};

        // A refused row: nothing written, never saving.
        QSignalSpy saving(f.model.get(), &VMDetailViewModel::isSavingConfigurationChanged);
        QVERIFY(!f.drive(f.model->saveConfiguration(changes, {})));
        QCOMPARE(f.model->configurationErrorMessage(),
                 std::optional(QStringLiteral("Enter a mount point for the shared folder \u201ca\u201d, or remove that row.")));
        QCOMPARE(saving.count(), 0);
        QVERIFY(f.probe.requests.isEmpty());

        // The mount point is trimmed: " data " is sent as "data".
        changes.sharedFolders.first().mountPoint = QStringLiteral(" data ");
        f.probe.updateFailure = HalvaneError::vmBusy(QStringLiteral("Debian"));
        QVERIFY(!f.drive(f.model->saveConfiguration(changes, {})));
        QCOMPARE(f.model->configurationErrorMessage(), std::optional(f.probe.updateFailure->errorDescription()));
        // Save errors go to the configuration message, not to the pane's general error.
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        QCOMPARE(f.probe.requests.last().sharedFolders->first().mountPoint, QStringLiteral("data"));
        QVERIFY(!f.model->isSavingConfiguration());

        f.probe.updateFailure.reset();
        changes.diskSizeGB = 1;
        // Once saved, both the record and the published config snapshot show the new CPU count.
        QVERIFY(f.drive(f.model->saveConfiguration(changes, {})));
        QCOMPARE(f.model->configurationErrorMessage(), std::nullopt);
        QCOMPARE(vm->cpuCount(), 3);
        QCOMPARE(f.model->configSnapshot()->cpuCount, 3);
        QVERIFY(!f.model->isSavingConfiguration());
    }

    void sshCredentials()
    {
        DetailFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.bind(vm);
        const QString key = f.service.under->folder() + QStringLiteral("/id_ed25519");
        QFile file(key);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        // The user name is trimmed and the key path is stored with a bookmark; the record is
        // saved.
        QVERIFY(f.model->saveSSHCredentials(QStringLiteral("  ada \n"), key, false));
        QCOMPARE(vm->sshUsername(), std::optional(QStringLiteral("ada")));
        QCOMPARE(vm->sshPrivateKeyPath(), std::optional(key));
        QVERIFY(vm->sshPrivateKeyBookmark().has_value());
        QVERIFY(!f.service.context().hasChanges());

        // Blank user name, no key and no clearing: the key stays.
        QVERIFY(f.model->saveSSHCredentials(QStringLiteral("   "), std::nullopt, false));
        QCOMPARE(vm->sshUsername(), std::nullopt);
        QCOMPARE(vm->sshPrivateKeyPath(), std::optional(key));

        // The clearing flag removes the key and its bookmark even though a key path is given.
        QVERIFY(f.model->saveSSHCredentials(QStringLiteral("ada"), key, true));
        QCOMPARE(vm->sshPrivateKeyPath(), std::nullopt);
        QCOMPARE(vm->sshPrivateKeyBookmark(), std::nullopt);
    }

    void agentOverSSHNeedsAnAddress()
    {
        DetailFixture f;
        auto vm = f.service.runningVM(QStringLiteral("Debian"));
        // Display information without an IP address gives SSH no address to use.
        f.probe.displayAnswer = std::optional(VMDisplayInfo{});
        f.bind(vm);
        QVERIFY(!f.drive(f.model->installGuestAgentOverSSH()));
        // On the NAT network only a forward reaches the guest, and this run has none.
        QCOMPARE(f.model->errorMessage(),
                 std::optional(QStringLiteral("SSH cannot reach VM 'Debian'. It is on the shared (NAT) network, whose "
                                              "guest addresses this computer cannot reach, and no SSH forwarding port "
                                              "(127.0.0.1:47100 to 47199) was free when it started. Free one and "
                                              "restart the VM, or switch it to bridged networking.")));
        // No command ran and the agent was never pinged, so the refusal came before any work.
        QVERIFY(f.service.commands->calls.isEmpty());
        QCOMPARE(f.agent.pings, 0);
        QVERIFY(!f.model->isInstallingGuestAgent());
    }
};

HALVANE_TEST_MAIN(TestVMDetailViewModel)
#include "tst_vmdetailviewmodel.moc"
