/*
 * Exercises the start path of VMPowerController on each engine row the fixture offers. It checks
 * which starts are refused and what a refusal leaves untouched, and how stale or broken records
 * fare. It also checks that a launch replaces an earlier run's session only on success, and how
 * the engine status watcher writes, saves and ends file access. Each test builds a
 * PowerControllerFixture, drives the controller's Tasks through the engine under test's drive,
 * driveUntil, step and settle calls, then compares the record, the session store, access counts
 * and ModelContext::didSave signals. Table-driven cases sit in const arrays in the anonymous
 * namespace; each _data slot turns an array into rows carrying an index, which the test slot reads
 * back with QFETCH.
 */
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/guest/GuestClockSync.h"
#include "services/lifecycle/VMPowerController.h"
#include "services/snapshots/BundleJournal.h"
#include "services/storage/ModelContext.h"
#include "support/EngineDecorator.h"
#include "support/EngineUnderTest.h"
#include "support/PowerControllerFixture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

using namespace halvane;
using namespace std::chrono_literals;
using Fixture = test::PowerControllerFixture;
using Fault = test::EngineUnderTest::Fault;
using Role = VMRunSession::Role;

namespace {

// Log category that LogCapture is read with when the tests look for the start and failed-save
// messages.
const QString VMPowerStartCategory = QStringLiteral("VMService");

// Unattended Windows setup draft that the windowsSetup row of installationWatchers saves into the
// fixture's store, together with an installer image, before the start.
WindowsSetupDraft windowsDraftVMPowerStart()
{
    WindowsSetupDraft draft;
    draft.request.username = QStringLiteral("ada");
    draft.request.editionIndex = 6;
    draft.request.computerName = QStringLiteral("ADA-PC");
    draft.password = QStringLiteral("p<ss&word");
    return draft;
}

// Cloud-init draft saved by the cloudSetup row of installationWatchers; saving it alone is enough
// for that row to expect a cloudSetup watcher.
LinuxCloudSetupDraft cloudDraftVMPowerStart()
{
    LinuxCloudSetupDraft draft;
    draft.request.username = QStringLiteral("alice");
    draft.request.hostname = QStringLiteral("dev-box");
    draft.password = QStringLiteral("s3cret");
    return draft;
}

// Writes a small file into the fixture's folder and returns its path, so a pending installer image
// path handed to a record names a file that exists on disk.
QString existingFile(Fixture &f, const QString &name)
{
    const QString path = f.under->folder() + u'/' + name;
    files::writeInPlace(path, "image");
    return path;
}

// A session of an earlier run, still holding file access and a watcher.
std::shared_ptr<VMRunSession> installOldSession(Fixture &f, const VMRecord &vm)
{
    // The session begins access through the VM's bookmarks, so the fixture's access count for this
    // VM goes up by one; several tests start from that count of 1.
    auto session = std::make_shared<VMRunSession>(vm.id());
    session->setAccessToken(SecurityScopedBookmarkStore::beginAccess(*vm.bookmarksByPath()));
    Clock *clock = &f.under->clock();
    // The watcher waits on the fixture clock until it is cancelled, so it lives on until the
    // session is closed or the watcher removed; hasWatcher(Role::cloudSetup) then shows whether
    // the old session was torn down.
    session->startWatcher(Role::cloudSetup, [clock](VMRunSession::Ticket) { return test::waitUntilCancelled(clock); });
    f.sessions.install(session);
    // Settling lets the watcher task begin before the caller takes its snapshot of session state.
    f.under->settle();
    return session;
}

// An engine whose status stream for a VM the test feeds, or that has none.
class StreamEngine final : public test::EngineDecorator
{
public:
    using EngineDecorator::EngineDecorator;

    // Each call makes a fresh stream and overwrites feed, so yields and finish always reach the
    // stream handed out last, even after a second watchEngineStatus.
    std::optional<AsyncStream<VMStatus>> statusUpdates(const QUuid &) override
    {
        // With givesStream false the engine reports no stream at all, the case
        // startWithoutAStatusStream checks.
        if (!givesStream)
            return std::nullopt;
        auto [stream, continuation] = AsyncStream<VMStatus>::make();
        feed = continuation;
        return std::move(stream);
    }

    // Set before the start to choose whether statusUpdates hands out a stream.
    bool givesStream = true;
    // Continuation of the stream handed out last; tests yield statuses and finish the stream
    // through it.
    AsyncStream<VMStatus>::Continuation feed;
};

// Which state the refusals test builds so that startVM has a reason to refuse.
enum class StartSetup { busy, runningRecord, pausedInEngine, startingWhileEngineRuns };

// Rows of refusals: the row name, the state to build and the error kind the start must fail with.
const struct StartRefusal
{
    const char *name;
    StartSetup setup;
    HalvaneError::Kind refusal;
} startRefusals[] = {
    {"busy VM, before the running check and the bundle", StartSetup::busy, HalvaneError::Kind::vmBusy},
    {"running record, without asking the engine", StartSetup::runningRecord, HalvaneError::Kind::vmAlreadyRunning},
    {"paused record the engine runs paused", StartSetup::pausedInEngine, HalvaneError::Kind::vmAlreadyRunning},
    {"starting record the engine runs", StartSetup::startingWhileEngineRuns, HalvaneError::Kind::vmAlreadyRunning},
};

// Record statuses left over while the engine does not know the VM; a start from each must still
// succeed.
const struct StaleRecord
{
    const char *name;
    VMStatus status;
} staleRecords[] = {
    {"left at starting", VMStatus::starting},
    {"left at paused", VMStatus::paused},
    {"error", VMStatus::error},
};

// Rows for the static statusAfterFailedLaunch: the launch error, whether the saved state survived,
// and the status the record should take. The two snapshot-restore rows share one error and differ
// only in savedStateKept, giving stopped when the state was kept and error when it is gone; the
// hardware-changed and restore-failed rows give stopped with the state gone.
const struct FailedLaunchRow
{
    const char *name;
    std::exception_ptr error;
    bool savedStateKept;
    VMStatus status;
} failedLaunchRows[] = {
    {"error of another kind", std::make_exception_ptr(PlatformError(QStringLiteral("VZErrorDomain"), 1, QStringLiteral("x"))), true,
     VMStatus::error},
    {"cancelled", std::make_exception_ptr(CancelledError()), true, VMStatus::error},
    {"hardware changed", std::make_exception_ptr(HalvaneError::suspendedStateHardwareChanged(QStringLiteral("a"))), false,
     VMStatus::stopped},
    {"restore failed", std::make_exception_ptr(HalvaneError::suspendedStateRestoreFailed(QStringLiteral("a"), QStringLiteral("b"))),
     false, VMStatus::stopped},
    {"snapshot restore failed, state kept", std::make_exception_ptr(HalvaneError::vmSnapshotRestoreFailed(QStringLiteral("a"))),
     true, VMStatus::stopped},
    {"snapshot restore failed, state gone", std::make_exception_ptr(HalvaneError::vmSnapshotRestoreFailed(QStringLiteral("a"))),
     false, VMStatus::error},
    {"another application error", std::make_exception_ptr(HalvaneError::invalidConfiguration(QStringLiteral("a"))), true,
     VMStatus::error},
    {"startup failed", std::make_exception_ptr(HalvaneError::vmStartupFailed(QStringLiteral("a"))), true, VMStatus::error},
};

// Where failedStarts makes the launch break: building attachments, the engine itself, or restoring
// a saved state made with other devices.
enum class LaunchFailure { attachments, engine, hardwareChanged };

// Rows of failedStarts with the status the record must end in; only the hardware mismatch ends at
// stopped, the others at error.
const struct FailedStart
{
    const char *name;
    LaunchFailure failure;
    VMStatus status;
} failedStartCases[] = {
    {"attachments cannot be built", LaunchFailure::attachments, VMStatus::error},
    {"the engine cannot start the VM", LaunchFailure::engine, VMStatus::error},
    {"a suspended state made with other devices", LaunchFailure::hardwareChanged, VMStatus::stopped},
};

// The bundle or record setup that decides which installation watcher roles a start should ask for.
enum class WatcherSetup { plain, linuxInstaller, identityResetWithAgent, identityResetWithoutAgent, windowsSetup, cloudSetup };

// Rows of installationWatchers: guest OS, setup and the exact list of roles the watcher recorder
// must hold, empty for none. The identity-reset file gives a watcher only in the row where the
// Linux guest agent is on.
const struct WatcherCase
{
    const char *name;
    VMOSType os;
    WatcherSetup setup;
    QStringList roles;
} watcherCases[] = {
    {"plain Linux start", VMOSType::linux, WatcherSetup::plain, {}},
    {"Linux installer", VMOSType::linux, WatcherSetup::linuxInstaller, {QStringLiteral("linuxInstallation")}},
    {"identity reset with the guest agent", VMOSType::linux, WatcherSetup::identityResetWithAgent,
     {QStringLiteral("guestIdentityReset")}},
    {"identity reset without the guest agent", VMOSType::linux, WatcherSetup::identityResetWithoutAgent, {}},
    {"unattended Windows setup", VMOSType::windows, WatcherSetup::windowsSetup, {QStringLiteral("windowsSetup")}},
    {"cloud-init first boot", VMOSType::linux, WatcherSetup::cloudSetup, {QStringLiteral("cloudSetup")}},
};

// How clockSync prepares the VM: resumed or fresh, Windows or Linux, SSH forwarding on or off, or
// a restore made to fail.
enum class ClockSetup { windowsResumed, linuxResumed, windowsFresh, windowsResumedWithoutSSH, windowsRestoreFailed };

// Rows of clockSync: only a Windows guest that really resumed from its saved state with SSH
// forwarding on gets the host time pushed.
const struct ClockSyncCase
{
    const char *name;
    VMOSType os;
    ClockSetup setup;
    bool syncs;
} clockSyncCases[] = {
    {"Windows guest resumed from its saved state", VMOSType::windows, ClockSetup::windowsResumed, true},
    {"Linux guest resumed from its saved state", VMOSType::linux, ClockSetup::linuxResumed, false},
    {"Windows guest booted fresh", VMOSType::windows, ClockSetup::windowsFresh, false},
    {"Windows guest resumed, SSH forwarding off", VMOSType::windows, ClockSetup::windowsResumedWithoutSSH, false},
    // The saved state was found but could not be restored: the guest booted fresh.
    {"Windows guest whose restore failed", VMOSType::windows, ClockSetup::windowsRestoreFailed, false},
};

// Rows of sshForwardedPort: guest OS, whether the VM was started, its Windows SSH setting, and the
// port the controller should report. Only the started Windows guest with forwarding on expects its
// configured 2222; the non-Windows rows take a different branch in the test on the QEMU engine
// row.
const struct PortCase
{
    const char *name;
    VMOSType os;
    bool launched;
    std::optional<WindowsSSHConfig> ssh;
    std::optional<int> port;
} portCases[] = {
    {"macOS guest", VMOSType::macOS, true, WindowsSSHConfig{true, 2222}, std::nullopt},
    {"Linux guest", VMOSType::linux, true, WindowsSSHConfig{true, 2222}, std::nullopt},
    {"Windows guest the engine does not know", VMOSType::windows, false, WindowsSSHConfig{true, 2222}, std::nullopt},
    {"Windows guest with SSH forwarding off", VMOSType::windows, true, WindowsSSHConfig{false, 2222}, std::nullopt},
    {"Windows guest without SSH settings", VMOSType::windows, true, std::nullopt, std::nullopt},
    {"Windows guest with SSH forwarding on", VMOSType::windows, true, WindowsSSHConfig{true, 2222}, 2222},
};

} // namespace

// Qt Test object whose private slots run as test functions; each slot named x_data supplies the
// rows that slot x fetches.
class VMPowerStartTest : public QObject
{
    Q_OBJECT

private:
    // Starts the VM, then suspends it, so it carries a saved state for the resume, hardware-change
    // and clock-sync cases.
    static void suspend(Fixture &f, const std::shared_ptr<VMRecord> &vm)
    {
        f.under->drive(f.power->startVM(vm));
        f.under->drive(f.power->suspendVM(vm));
        QVERIFY(vm->hasSuspendedState());
    }

private Q_SLOTS:
    // Rows come from test::addEngineRows over startRefusals, supplying the engine and index
    // columns fetched below.
    void refusals_data() { test::addEngineRows(startRefusals); }

    void refusals()
    {
        QFETCH(test::EngineParameter, engine);
        QFETCH(int, index);
        const StartRefusal &c = startRefusals[index];
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("Debian"));

        // Each setup leaves the record, the engine or the busy gate in a state that startVM must
        // refuse.
        switch (c.setup) {
        case StartSetup::busy:
            // The VM is marked busy and also running, so getting vmBusy rather than
            // vmAlreadyRunning shows the busy check comes first.
            f.gate.begin(vm->id(), vm->name());
            vm->setStatus(VMStatus::running);
            break;
        case StartSetup::runningRecord:
            vm->setStatus(VMStatus::running);
            break;
        // Here the record says paused while the engine really runs the VM paused, so the refusal
        // depends on asking the engine.
        case StartSetup::pausedInEngine:
            f.under->drive(f.power->startVM(vm));
            f.under->drive(f.power->pauseVM(vm));
            break;
        // The engine already runs the VM while the record claims it is only starting.
        case StartSetup::startingWhileEngineRuns:
            f.under->drive(f.power->startVM(vm));
            vm->setStatus(VMStatus::starting);
            break;
        }
        // Only the two refusals decided from the gate and the record get the broken bundle and an
        // old session; the other two need a real start and keep the session it installed.
        if (c.setup == StartSetup::busy || c.setup == StartSetup::runningRecord) {
            // Neither refusal may get as far as the bundle, nor touch an earlier run's access.
            QVERIFY(QFile::remove(f.bundleOf(*vm).filePath(VMBundle::rawDiskFileName)));
            installOldSession(f, *vm);
        }
        // Snapshot of session, access token, access count and status, each compared after the
        // refused start to show nothing moved.
        const auto before = f.sessions.current(vm->id());
        const bool hadAccess = before && before->hasAccessToken();
        const int access = f.accessCount(*vm);
        const VMStatus status = vm->status();
        QSignalSpy saves(&f.context(), &ModelContext::didSave);

        // Drives the start to its end and returns the failure it ended with, if any.
        const std::optional<ErrorInfo> failure = test::failureOf(*f.under, f.power->startVM(vm));

        // The expected error carries the VM name and is chosen by the row's refusal kind.
        const HalvaneError refusal = c.refusal == HalvaneError::Kind::vmBusy ? HalvaneError::vmBusy(vm->name())
                                                                             : HalvaneError::vmAlreadyRunning(vm->name());
        QCOMPARE(failure, test::expected(refusal));
        QCOMPARE(f.sessions.current(vm->id()), before);
        QCOMPARE(before && before->hasAccessToken(), hadAccess);
        QCOMPARE(f.accessCount(*vm), access);
        QCOMPARE(vm->status(), status);
        // A refusal writes nothing to the library, so no save signal is seen.
        QCOMPARE(saves.count(), 0);
    }

    void staleRecordsStart_data() { test::addEngineRows(staleRecords); }

    void staleRecordsStart()
    {
        QFETCH(test::EngineParameter, engine);
        QFETCH(int, index);
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("Fedora"));
        vm->setStatus(staleRecords[index].status); // the engine does not know the VM
        // The start must succeed from every leftover status and bring both the record and the
        // engine to running.
        f.under->drive(f.power->startVM(vm));
        QCOMPARE(vm->status(), VMStatus::running);
        QCOMPARE(f.engine().status(vm->id()), std::optional<VMStatus>(VMStatus::running));
    }

    void invalidBundle_data() { test::addEngineRows(); }

    void invalidBundle()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("Arch"));
        // Error status, so the record alone would allow a start; the missing raw disk is what has
        // to stop it.
        vm->setStatus(VMStatus::error);
        QVERIFY(QFile::remove(f.bundleOf(*vm).filePath(VMBundle::rawDiskFileName)));
        QSignalSpy saves(&f.context(), &ModelContext::didSave);

        const std::optional<ErrorInfo> failure = test::failureOf(*f.under, f.power->startVM(vm));

        // The message embeds the bundle path. Afterwards the status stays error, nothing is saved,
        // no access is taken and no session is installed.
        QCOMPARE(failure, test::expected(HalvaneError::vmStartupFailed(
                              QStringLiteral("The VM bundle at %1 is missing its config or system disk.").arg(vm->vmPath()))));
        QCOMPARE(vm->status(), VMStatus::error);
        QCOMPARE(saves.count(), 0);
        QCOMPARE(f.accessCount(*vm), 0);
        QVERIFY(!f.sessions.current(vm->id()));
    }

    // An earlier run stopped deleting a snapshot after its disk went: the start puts the bundle
    // right and the snapshot leaves the list with its files, not at the next launch.
    void startFinishesAnEarlierDeletion()
    {
        // Runs on the virtualization engine only, not once per engine row.
        Fixture f(test::EngineParameter::virtualization);
        auto vm = f.addVM(QStringLiteral("Debian"));
        VMSnapshot::Fields fields;
        fields.id = QUuid::createUuid();
        fields.vmID = vm->id();
        fields.name = QStringLiteral("Before the upgrade");
        fields.createdAt = PowerTestCreated;
        fields.guestOSTypeRaw = QStringLiteral("linux");
        // The snapshot record is saved to the library first, as an earlier run would have left it.
        f.context().insert(std::make_shared<VMSnapshot>(fields));
        f.context().save();
        // The snapshot folder is named by the id without braces, in upper case, under Snapshots/
        // in the bundle.
        const QString folder = f.bundleOf(*vm).filePath(QStringLiteral("Snapshots/")
                                                        + fields.id.toString(QUuid::WithoutBraces).toUpper());
        QVERIFY(QDir().mkpath(folder));
        files::writeInPlace(folder + QStringLiteral("/meta.json"), "{}");
        // A journal naming a deleteSnapshot of this id, written into the bundle, stands for the
        // deletion that never finished.
        BundleJournal deletion;
        deletion.operation = BundleJournal::Operation::deleteSnapshot;
        deletion.writer = QStringLiteral("an earlier run");
        deletion.snapshot = fields.id;
        deletion.write(vm->vmPath());

        // After the start the folder, the library record and the journal file must all be gone,
        // while the VM runs.
        f.under->drive(f.power->startVM(vm));
        QCOMPARE(vm->status(), VMStatus::running);
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(!f.context().snapshot(fields.id));
        QVERIFY(!QFileInfo::exists(BundleJournal::path(vm->vmPath())));
    }

    void statusAfterFailedLaunch_data()
    {
        // Only an index column: statusAfterFailedLaunch is static and needs neither fixture nor
        // engine.
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(std::size(failedLaunchRows)); ++i)
            QTest::newRow(failedLaunchRows[i].name) << i;
    }

    void statusAfterFailedLaunch()
    {
        QFETCH(int, index);
        const FailedLaunchRow &row = failedLaunchRows[index];
        QCOMPARE(VMPowerController::statusAfterFailedLaunch(row.error, row.savedStateKept), row.status);
    }

    void startReplacesTheSessionOnlyOnSuccess_data() { test::addEngineRows(); }

    void startReplacesTheSessionOnlyOnSuccess()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("Ubuntu"));
        // The old session holds the only access, so the count starts at 1.
        const auto old = installOldSession(f, *vm);
        QCOMPARE(f.accessCount(*vm), 1);
        LogCapture capture;

        // The task is kept rather than driven so the test can look at the state while the launch
        // is still under way.
        Task<void> start = f.power->startVM(vm);
        // The record already reads starting before the task has been driven at all.
        QCOMPARE(vm->status(), VMStatus::starting);
        // Drives just until the engine knows the VM, which leaves the start itself unfinished.
        QVERIFY(f.under->driveUntil([&] { return f.engine().status(vm->id()).has_value(); }));
        QVERIFY(!start.isDone());
        // The launch is under way: the old run's access has ended, the old session is still
        // the installed one and keeps its watcher.
        QVERIFY(!old->hasAccessToken());
        QCOMPARE(f.sessions.current(vm->id()), old);
        QVERIFY(!old->isClosed());
        QVERIFY(old->hasWatcher(Role::cloudSetup));
        QCOMPARE(f.accessCount(*vm), 1); // the new run's access

        f.under->drive(start);
        // Time the start finished; the launch record, lastLaunchedAt and updatedAt must all carry
        // it.
        const QDateTime launched = f.under->clock().now();
        QVERIFY(old->isClosed());
        QVERIFY(!old->hasWatcher(Role::cloudSetup));
        const auto session = f.sessions.current(vm->id());
        QVERIFY(session && session != old);
        QVERIFY(session->hasAccessToken());
        QCOMPARE(f.accessCount(*vm), 1);
        // The new session's launch record is built from the launch time, with false and an empty
        // third field.
        QCOMPARE(session->launch(), (std::optional<VMRunSession::LaunchRecord>({launched, false, std::nullopt})));
        QVERIFY(session->hasWatcher(Role::engineStatus));
        QCOMPARE(vm->status(), VMStatus::running);
        QCOMPARE(vm->lastLaunchedAt(), std::optional<QDateTime>(launched));
        QCOMPARE(vm->updatedAt(), launched);
        // Everything the start changed has been saved, so no changes are pending.
        QVERIFY(!f.context().hasChanges());
        QVERIFY(capture.messages(VMPowerStartCategory).contains(QStringLiteral("Started VM: Ubuntu")));
    }

    void failedStarts_data() { test::addEngineRows(failedStartCases); }

    void failedStarts()
    {
        QFETCH(test::EngineParameter, engine);
        QFETCH(int, index);
        const FailedStart &c = failedStartCases[index];
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("Alpine"));

        // Stays empty for the engine fault, whose error text this test does not pin down.
        std::optional<ErrorInfo> expected;
        switch (c.failure) {
        // A shared folder pointing at a path that was never created makes building attachments
        // fail with invalidConfiguration.
        case LaunchFailure::attachments: {
            const QString gone = f.under->folder() + QStringLiteral("/gone");
            vm->setSharedFolders({SharedFolder{QUuid::createUuid(), gone, QStringLiteral("gone"), false}});
            expected = test::expected(HalvaneError::invalidConfiguration(QStringLiteral("Shared folder does not exist: ") + gone));
            break;
        }
        case LaunchFailure::engine:
            // Skipped when real guests run; otherwise a launch fault is injected into the engine
            // under test for this VM.
            HALVANE_SKIP_WITH_REAL_GUESTS(*f.under);
            f.under->injectFault(vm->id(), Fault::launch);
            break;
        case LaunchFailure::hardwareChanged: {
            // Suspending first makes the start try to restore a saved state.
            suspend(f, vm);
            // A folder shared since the suspend: the saved devices no longer match.
            const QString shared = f.under->folder() + QStringLiteral("/shared");
            QDir().mkpath(shared);
            vm->setSharedFolders({SharedFolder{QUuid::createUuid(), shared, QStringLiteral("shared"), false}});
            // The error names the bundle by its folder name.
            expected = test::expected(HalvaneError::suspendedStateHardwareChanged(QFileInfo(vm->vmPath()).fileName()));
            break;
        }
        }
        // The old session is installed after the setup, so the failed start meets an earlier run's
        // live session.
        const auto old = installOldSession(f, *vm);
        QSignalSpy saves(&f.context(), &ModelContext::didSave);

        const std::optional<ErrorInfo> failure = test::failureOf(*f.under, f.power->startVM(vm));

        QVERIFY(failure);
        if (expected)
            QCOMPARE(failure, expected);
        QCOMPARE(vm->status(), c.status);
        // Exactly one save, which stores the status the failure left.
        QCOMPARE(saves.count(), 1);
        QVERIFY(!f.context().hasChanges());
        // Neither run holds file access; the old session stays installed with its watcher.
        QCOMPARE(f.accessCount(*vm), 0);
        QCOMPARE(f.sessions.current(vm->id()), old);
        QVERIFY(!old->isClosed());
        QVERIFY(old->hasWatcher(Role::cloudSetup));
        // Only the hardware-mismatch case had a saved state, and it survives the failed start.
        QCOMPARE(vm->hasSuspendedState(), c.failure == LaunchFailure::hardwareChanged);
        // No installation watcher was asked for on a failed start.
        QVERIFY(f.watchers.calls.isEmpty());
    }

    // Saving the library after the launch is best effort: the VM runs either way, so it keeps
    // its session, its file access and its watchers.
    void failedSaveAfterLaunchKeepsTheRun_data() { test::addEngineRows(); }

    void failedSaveAfterLaunchKeepsTheRun()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("Kali"));
        // A pending installer image makes the start ask for the linuxInstallation watcher checked
        // below.
        vm->setPendingInstallerImagePath(existingFile(f, QStringLiteral("kali.iso")));
        // Saving now leaves the start's own changes as the only unsaved ones.
        f.context().save();
        // From here every save fails.
        f.failSaves(true);
        LogCapture capture;

        f.under->drive(f.power->startVM(vm));

        QCOMPARE(vm->status(), VMStatus::running);
        QCOMPARE(f.engine().status(vm->id()), std::optional<VMStatus>(VMStatus::running));
        const auto session = f.sessions.current(vm->id());
        QVERIFY(session && session->hasAccessToken());
        QCOMPARE(f.accessCount(*vm), 1);
        QVERIFY(session->hasWatcher(Role::engineStatus));
        QCOMPARE(f.watchers.roles(), QStringList{QStringLiteral("linuxInstallation")});
        // The failed save leaves the changes pending in the context.
        QVERIFY(f.context().hasChanges());
        const QStringList messages = capture.messages(VMPowerStartCategory);
        // Only the message prefix is fixed; the rest is the store's error text.
        QVERIFY2(std::any_of(messages.cbegin(), messages.cend(),
                             [](const QString &m) { return m.startsWith(QStringLiteral("Could not save the library after starting Kali: ")); }),
                 qPrintable(messages.join(u'\n')));
        QVERIFY(messages.contains(QStringLiteral("Started VM: Kali")));

        // The status watch carries on, and its save succeeds once the store can write again.
        f.failSaves(false);
        QSignalSpy saves(&f.context(), &ModelContext::didSave);
        // Powering off makes the status watcher save on its own, which now succeeds.
        f.under->guestPowersOff(vm->id());
        QVERIFY(f.under->driveUntil([&] { return vm->status() == VMStatus::stopped; }));
        // One save writes the stopped status together with the changes the failed save left, so
        // nothing stays pending.
        QCOMPARE(saves.count(), 1);
        QVERIFY(!f.context().hasChanges());
        QCOMPARE(f.accessCount(*vm), 0);
    }

    // This test also runs on the QEMU engine row.
    void statusWatch_data() { test::addEngineRowsWithQEMUEngine(); }

    void statusWatch()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("Mint"));
        f.under->drive(f.power->startVM(vm));
        // Settling lets the watcher open its stream before the writes and saves are counted.
        f.under->settle();
        const auto session = f.sessions.current(vm->id());
        const QDateTime started = vm->updatedAt();
        // Records every status written to the record from here on.
        test::StatusWrites writes(*vm);
        QSignalSpy saves(&f.context(), &ModelContext::didSave);

        // The stream opens with the status the record already shows: nothing is written.
        f.under->step();
        QVERIFY(writes.values.isEmpty());
        QCOMPARE(saves.count(), 0);

        // A pause from inside the engine reaches the record, stamped and saved.
        f.under->drive(f.engine().pause(vm->id()));
        QVERIFY(f.under->driveUntil([&] { return vm->status() == VMStatus::paused; }));
        QCOMPARE(writes.values, QList<VMStatus>{VMStatus::paused});
        QVERIFY(vm->updatedAt() > started);
        QCOMPARE(saves.count(), 1);
        QVERIFY(session->hasAccessToken());

        // The guest powers off: stopped once, although the stream also ends; the run's access
        // ends, the watcher removes its entry, the session stays.
        f.under->drive(f.engine().resume(vm->id()));
        f.under->guestPowersOff(vm->id());
        // Waits until the watcher has removed itself, then steps further to show no later write
        // follows.
        QVERIFY(f.under->driveUntil([&] { return !session->hasWatcher(Role::engineStatus); }));
        for (int i = 0; i < 50; ++i)
            f.under->step();
        // Resuming writes running between paused and stopped: three writes, each with its own
        // save.
        QCOMPARE(writes.values, (QList<VMStatus>{VMStatus::paused, VMStatus::running, VMStatus::stopped}));
        QCOMPARE(saves.count(), 3);
        QVERIFY(!session->hasAccessToken());
        QCOMPARE(f.accessCount(*vm), 0);
        QCOMPARE(f.sessions.current(vm->id()), session);
        QVERIFY(!session->isClosed());
    }

    void guestErrorEndsTheAccess_data() { test::addEngineRows(); }

    void guestErrorEndsTheAccess()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("Gentoo"));
        f.under->drive(f.power->startVM(vm));
        f.under->settle();
        test::StatusWrites writes(*vm);
        // The engine is made to report a guest failure with this message.
        f.under->guestFails(vm->id(), QStringLiteral("The guest crashed."));
        QVERIFY(f.under->driveUntil([&] { return !writes.values.isEmpty(); }));
        QCOMPARE(writes.values.first(), VMStatus::error);
        // Access ends at the error status, before the stream has ended.
        QCOMPARE(f.accessCount(*vm), 0);
        // The engine forgets the failed VM, and the end of its stream brings the record to rest.
        QVERIFY(f.under->driveUntil([&] { return !f.sessions.current(vm->id())->hasWatcher(Role::engineStatus); }));
        QCOMPARE(writes.values, (QList<VMStatus>{VMStatus::error, VMStatus::stopped}));
        // The failure reason is kept and the stop is not counted as forced.
        QVERIFY(f.power->lastFailureReason(*vm).has_value());
        QVERIFY(!f.power->lastStopWasForced(*vm));
    }

    void replacedOrClosedWatchersNeverWrite_data() { test::addEngineRows(); }

    void replacedOrClosedWatchersNeverWrite()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("Rocky"));
        f.under->drive(f.power->startVM(vm));
        const auto session = f.sessions.current(vm->id());
        // Ticket of the watcher the start installed; watching again must hand out a different
        // ticket.
        const auto first = session->watcherTicket(Role::engineStatus);
        f.power->watchEngineStatus(vm, session);
        QVERIFY(session->watcherTicket(Role::engineStatus) != first);
        f.under->settle();
        test::StatusWrites writes(*vm);

        // Only the newer watcher writes.
        f.under->drive(f.engine().pause(vm->id()));
        for (int i = 0; i < 20; ++i)
            f.under->step();
        QCOMPARE(writes.values, QList<VMStatus>{VMStatus::paused});

        // A closed session's watcher does not write at all.
        session->close();
        f.under->drive(f.engine().resume(vm->id()));
        for (int i = 0; i < 20; ++i)
            f.under->step();
        // The record keeps paused although the engine resumed.
        QCOMPARE(writes.values, QList<VMStatus>{VMStatus::paused});
        QCOMPARE(vm->status(), VMStatus::paused);
    }

    void watchLooksUpTheRecord_data() { test::addEngineRows(); }

    void watchLooksUpTheRecord()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("Void"));
        f.under->drive(f.power->startVM(vm));
        f.under->settle();

        // Not in the published list: one sync finds it.
        f.publisher.setVms({});
        const int publications = f.publisher.publications;
        f.under->drive(f.engine().pause(vm->id()));
        QVERIFY(f.under->driveUntil([&] { return vm->status() == VMStatus::paused; }));
        QCOMPARE(f.publisher.publications, publications + 2); // the sync to look, the sync after saving

        // Deleted meanwhile: dropped after one sync.
        f.context().remove(vm);
        f.context().save();
        const int afterDelete = f.publisher.publications;
        test::StatusWrites writes(*vm);
        f.under->drive(f.engine().resume(vm->id()));
        for (int i = 0; i < 20; ++i)
            f.under->step();
        QVERIFY(writes.values.isEmpty());
        // Only the lookup sync happens: a deleted VM gets no write and no save sync.
        QCOMPARE(f.publisher.publications, afterDelete + 1);
    }

    void streamEndingWithoutAFinalStatus_data() { test::addEngineRows(); }

    void streamEndingWithoutAFinalStatus()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        // Wraps the fixture's engine so the test feeds this VM's status stream by hand.
        StreamEngine streams(f.engine());
        f.useEngine(streams);
        auto vm = f.addVM(QStringLiteral("Solus"));
        f.under->drive(f.power->startVM(vm));
        const auto session = f.sessions.current(vm->id());
        test::StatusWrites writes(*vm);
        QSignalSpy saves(&f.context(), &ModelContext::didSave);

        // Running matches the record, so it writes nothing; ending the stream with no final status
        // must still bring the record to stopped with one save.
        streams.feed.yield(VMStatus::running);
        streams.feed.finish();
        f.under->settle();

        QVERIFY2(writes.values == QList<VMStatus>{VMStatus::stopped}, writes.text());
        QCOMPARE(saves.count(), 1);
        // The watcher leaves the session and ends the run's access, but the session stays open and
        // installed.
        QVERIFY(!session->hasWatcher(Role::engineStatus));
        QVERIFY(!session->hasAccessToken());
        QVERIFY(!session->isClosed());
    }

    // An error from the engine ends the run's file access at once, like stopped.
    void errorStatusEndsTheAccess_data() { test::addEngineRows(); }

    void errorStatusEndsTheAccess()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        StreamEngine streams(f.engine());
        f.useEngine(streams);
        auto vm = f.addVM(QStringLiteral("Slackware"));
        f.under->drive(f.power->startVM(vm));
        const auto session = f.sessions.current(vm->id());
        f.under->settle();

        // An error status arrives while the stream stays open.
        streams.feed.yield(VMStatus::error);
        f.under->settle();

        QCOMPARE(vm->status(), VMStatus::error);
        QVERIFY(!session->hasAccessToken());
        QCOMPARE(f.accessCount(*vm), 0);
        // The watcher stays, since its stream has not ended.
        QVERIFY(session->hasWatcher(Role::engineStatus));
    }

    // A status that reached the stream just before its watcher was replaced or its session
    // closed is not recorded.
    void statusRacingTheEndOfItsWatcher_data() { test::addEngineRows(); }

    void statusRacingTheEndOfItsWatcher()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        StreamEngine streams(f.engine());
        f.useEngine(streams);
        auto vm = f.addVM(QStringLiteral("Tails"));
        f.under->drive(f.power->startVM(vm));
        const auto session = f.sessions.current(vm->id());
        f.under->settle();
        test::StatusWrites writes(*vm);

        // This status reaches the first stream, but watching again hands the session a new ticket
        // before it is handled, so the old watcher drops it.
        streams.feed.yield(VMStatus::paused);
        f.power->watchEngineStatus(vm, session);
        f.under->settle();
        QVERIFY2(writes.values.isEmpty(), writes.text());

        // This status reaches the newer stream, whose session is closed before it is handled.
        streams.feed.yield(VMStatus::paused);
        session->close();
        f.under->settle();
        QVERIFY2(writes.values.isEmpty(), writes.text());
        // The record still shows the running that the start wrote.
        QCOMPARE(vm->status(), VMStatus::running);
    }

    // Without a stream the record stays as the start left it until another path changes it.
    void startWithoutAStatusStream_data() { test::addEngineRows(); }

    void startWithoutAStatusStream()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        StreamEngine streams(f.engine());
        // The engine hands out no status stream for this VM.
        streams.givesStream = false;
        f.useEngine(streams);
        auto vm = f.addVM(QStringLiteral("Clear"));
        f.under->drive(f.power->startVM(vm));
        // Without a stream no status watcher is installed.
        QVERIFY(!f.sessions.current(vm->id())->hasWatcher(Role::engineStatus));

        f.under->guestPowersOff(vm->id());
        QVERIFY(f.under->driveUntil([&] { return !f.engine().status(vm->id()); }));
        // With no watcher, the record keeps running and the run keeps its file access after the
        // engine has forgotten the VM.
        QCOMPARE(vm->status(), VMStatus::running);
        QCOMPARE(f.accessCount(*vm), 1);
    }

    void noStreamNoWatch_data() { test::addEngineRows(); }

    void noStreamNoWatch()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("NixOS"));
        // A fresh session for a VM that was never started.
        auto session = std::make_shared<VMRunSession>(vm->id());
        f.power->watchEngineStatus(vm, session); // the engine does not run the VM
        QVERIFY(!session->hasWatcher(Role::engineStatus));
    }

    void installationWatchers_data() { test::addEngineRows(watcherCases); }

    void installationWatchers()
    {
        QFETCH(test::EngineParameter, engine);
        QFETCH(int, index);
        const WatcherCase &c = watcherCases[index];
        Fixture f(engine);
        // Only the agent row turns the Linux guest agent on; every other row runs without it.
        const bool agent = c.setup == WatcherSetup::identityResetWithAgent;
        auto vm = f.addVM(QStringLiteral("Guest"), c.os, [agent](HalvaneVMConfig &config) {
            config.linuxGuestAgent = agent;
        });
        switch (c.setup) {
        case WatcherSetup::plain:
            break;
        case WatcherSetup::linuxInstaller:
            vm->setPendingInstallerImagePath(existingFile(f, QStringLiteral("debian.iso")));
            break;
        case WatcherSetup::identityResetWithAgent:
        case WatcherSetup::identityResetWithoutAgent:
            // An empty identity-reset file in the bundle asks for an identity reset at the next
            // start.
            files::writeInPlace(f.bundleOf(*vm).filePath(VMBundle::guestIdentityResetFileName), "");
            break;
        case WatcherSetup::windowsSetup:
            vm->setPendingInstallerImagePath(existingFile(f, QStringLiteral("windows.iso")));
            // The Windows setup row needs both an installer image and a saved draft.
            f.windowsStore.save(windowsDraftVMPowerStart(), vm->id(), f.bundleOf(*vm));
            break;
        case WatcherSetup::cloudSetup:
            f.cloudStore.save(cloudDraftVMPowerStart(), vm->id(), f.bundleOf(*vm));
            break;
        }

        f.under->drive(f.power->startVM(vm));

        // Roles must match in order; each call must name this VM and the session the start
        // installed.
        QCOMPARE(f.watchers.roles(), c.roles);
        for (const auto &call : f.watchers.calls) {
            QCOMPARE(call.vmID, vm->id());
            QCOMPARE(call.session, f.sessions.current(vm->id()));
        }
    }

    void clockSync_data() { test::addEngineRows(clockSyncCases); }

    void clockSync()
    {
        QFETCH(test::EngineParameter, engine);
        QFETCH(int, index);
        const ClockSyncCase &c = clockSyncCases[index];
        Fixture f(engine);
        // Only one row turns SSH forwarding off; every row sets port 2222.
        const bool ssh = c.setup != ClockSetup::windowsResumedWithoutSSH;
        auto vm = f.addVM(QStringLiteral("Desk"), c.os, [ssh](HalvaneVMConfig &config) {
            config.windowsSSH = WindowsSSHConfig{ssh, 2222};
        });
        // Every case but the fresh boot starts from a saved state; the restore-failed case then
        // has its restore fail.
        if (c.setup != ClockSetup::windowsFresh)
            suspend(f, vm);
        if (c.setup == ClockSetup::windowsRestoreFailed) {
            HALVANE_SKIP_WITH_REAL_GUESTS(*f.under);
            f.under->injectFault(vm->id(), test::EngineUnderTest::Fault::restore);
        }
        // One queued answer for a guest command, used if a sync runs.
        f.commands->answers = {qint32(0)};
        LogCapture capture;

        f.under->drive(f.power->startVM(vm));
        // Extra steps give a sync, if any, time to run.
        for (int i = 0; i < 20; ++i)
            f.under->step();

        // A resume happened only where the saved state existed and its restore did not fail.
        const bool resumed = c.setup != ClockSetup::windowsFresh && c.setup != ClockSetup::windowsRestoreFailed;
        QCOMPARE(f.sessions.current(vm->id())->launch()->restoredSavedState, resumed);
        // The saved state is gone afterwards in every case, the failed restore included.
        QCOMPARE(vm->hasSuspendedState(), false);
        if (!c.syncs) {
            QVERIFY(f.commands->calls.isEmpty());
            QVERIFY(capture.messages(GuestClockSync::LogCategory).isEmpty());
            return;
        }
        // One call to the forwarded port on the loopback address, carrying a date command built
        // from the call time and logged as attempt 1.
        QCOMPARE(f.commands->calls.size(), 1);
        const auto &call = f.commands->calls.first();
        QCOMPARE(call.vmID, vm->id());
        QCOMPARE(call.endpoint, (GuestSSHEndpoint{QStringLiteral("127.0.0.1"), 2222}));
        QCOMPARE(call.command, GuestClockSync::setDateCommand(call.calledAt.toSecsSinceEpoch()));
        QCOMPARE(capture.messages(GuestClockSync::LogCategory),
                 QStringList{QStringLiteral("Pushed the host time to Desk (attempt 1)")});
    }

    // The sync gives up at the first try after the VM stopped running.
    void clockSyncEndsWithTheRun_data() { test::addEngineRows(); }

    // A resumed Windows guest with forwarding on, so one clock push is tried after the start.
    void clockSyncEndsWithTheRun()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("Office"), VMOSType::windows, [](HalvaneVMConfig &config) {
            config.windowsSSH = WindowsSSHConfig{true, 2222};
        });
        suspend(f, vm);
        LogCapture capture;
        f.under->drive(f.power->startVM(vm));
        // Waits for the first command call before pausing.
        QVERIFY(f.under->driveUntil([&] { return f.commands->calls.size() == 1; }));

        f.under->drive(f.power->pauseVM(vm));
        // Many steps with the VM paused; the call count must stay at one.
        for (int i = 0; i < 1000; ++i)
            f.under->step();
        QCOMPARE(f.commands->calls.size(), 1);
        QVERIFY(capture.messages(GuestClockSync::LogCategory).isEmpty());
    }

    void sshForwardedPort_data() { test::addEngineRows(portCases); }

    void sshForwardedPort()
    {
        QFETCH(test::EngineParameter, engine);
        QFETCH(int, index);
        const PortCase &c = portCases[index];
        Fixture f(engine);
        // Copied into a local so the configuration lambda can capture the row's setting.
        const std::optional<WindowsSSHConfig> ssh = c.ssh;
        auto vm = f.addVM(QStringLiteral("Server"), c.os, [ssh](HalvaneVMConfig &config) { config.windowsSSH = ssh; });
        // The row that is not launched shows that a Windows guest the engine does not run reports
        // no port.
        if (c.launched)
            f.under->drive(f.power->startVM(vm));
        // A guest that QEMU runs on its NAT network as a Linux guest (whatever the record says)
        // gets the engine's forward for the run, from the SSH range.
        if (engine == test::EngineParameter::virtualizationOnQEMU && c.os != VMOSType::windows) {
            const std::optional<int> port = VMPowerController::sshForwardedPort(*vm, f.engine());
            // The forward must lie in 47100 to 47199, and it is gone once the VM is stopped.
            QVERIFY(port && *port >= 47100 && *port <= 47199);
            f.under->drive(f.power->stopVM(vm, true));
            QCOMPARE(VMPowerController::sshForwardedPort(*vm, f.engine()), std::nullopt);
            return;
        }
        // Every other case reports exactly the row's port, or none.
        QCOMPARE(VMPowerController::sshForwardedPort(*vm, f.engine()), c.port);
    }
};

// Supplies the program's main function for this test class.
HALVANE_TEST_MAIN(VMPowerStartTest)
#include "tst_vmpowerstart.moc"
