/*
 * Checks VMPowerController's stop, guest shutdown, pause, resume, suspend-to-disk and discard
 * paths. Each test runs once per engine row through test::PowerControllerFixture, which supplies
 * the controller, the operation gate, run sessions, the model context and the engine under test.
 * StatusWrites records each status the controller writes to a VMRecord, and stopWatching first
 * cancels the engine status watcher, so only the controller's own writes show. Engine decorators
 * refuse saves or keep saved state to steer the controller into its refusal and roll-back
 * branches, and injected faults fail single engine calls. A Python computation cross-checks the
 * suspend fingerprint, and a helper process is killed at every step of a suspend.
 */
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "engine/qemu/VZQEMUBackend.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "services/lifecycle/VMPowerController.h"
#include "services/storage/StoreError.h"
#include "support/EngineDecorator.h"
#include "support/EngineUnderTest.h"
#include "support/PowerControllerFixture.h"
#include "support/QemuPeers.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace halvane;
using namespace std::chrono_literals;
using Fixture = test::PowerControllerFixture;
using Fault = test::EngineUnderTest::Fault;
using Role = VMRunSession::Role;

namespace {

// The suspend fingerprint worked out by Python from the stored configuration: SHA-256 of the
// compact document with sorted keys and escaped slashes, without the three keys that may change
// while a VM is suspended.
QByteArray fingerprintByPython(const QString &configPath)
{
    // The script prints only the hexadecimal digest, so a good run compares directly with the
    // fingerprint file's contents.
    static const char *const script = R"PY(
import hashlib, json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    document = json.load(f)
for key in ("portForwards", "windowsDynamicResolution", "windowsGraphicsAutoDisabled"):
    document.pop(key, None)
text = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False).replace("/", "\\/")
sys.stdout.write(hashlib.sha256(text.encode("utf-8")).hexdigest())
)PY";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(script), configPath});
    // On a timeout or a nonzero exit, error text is returned instead of a digest; it starts with
    // non-hexadecimal words, so the comparison fails and shows why.
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        return "python3 failed: " + python.readAllStandardError();
    return python.readAllStandardOutput();
}

} // namespace

namespace {

// The category the controller's log lines are captured under.
const QString VMPowerControlCategory = QStringLiteral("VMService");

// After a recovery, these are the only file names that may begin with the state file's name.
const QStringList StateFamilyNames{VMBundle::savedStateFileName, VMBundle::savedStateHashFileName,
                                   VMBundle::savedStateDevicesFileName, VMBundle::savedStateMediaFileName};

QByteArray contents(const QString &path)
{
    QFile file(path);
    // Reads a whole file, or returns the <missing> marker, so an absent file fails a comparison
    // visibly instead of reading as empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Stands in for a suspend that wrote its state but never stopped the VM.
void writeStateFamily(const VMBundle &bundle)
{
    // Writes the same placeholder into all four state files, which is enough for code that only
    // checks whether they are there.
    for (const QString &name : {VMBundle::savedStateFileName, VMBundle::savedStateHashFileName,
                                VMBundle::savedStateDevicesFileName, VMBundle::savedStateMediaFileName})
        files::writeInPlace(bundle.filePath(name), "old");
}

// An engine that cannot save a guest's memory now, as QEMU cannot with an NVMe system disk.
class NoMemorySavePowerEngine final : public test::EngineDecorator
{
public:
    using EngineDecorator::EngineDecorator;
    // Refuses for every OS type, so a test reaches the controller's own handling of this check.
    bool canSaveStateNow(VMOSType) override { return false; }
};

// An engine that says why it cannot save one VM's state, as the QEMU engine does from QEMU's
// migration blockers.
class BlockedPowerEngine final : public test::EngineDecorator
{
public:
    using EngineDecorator::EngineDecorator;
    std::optional<QString> saveStateBlocker(const QUuid &) override
    {
        // Gives the same reason for every VM identifier.
        return QStringLiteral("a shared folder is attached");
    }
};

// An engine that leaves a saved state where it is when it resumes the VM.
class StateKeepingEngine final : public test::EngineDecorator
{
public:
    using EngineDecorator::EngineDecorator;

    // Forwards to the wrapped engine through resumeKeeping, passing the bundle as it is at the
    // time of the call.
    Task<void> resume(QUuid id) override { return resumeKeeping(&inner(), id, bundle); }

    // Set by a test once the VM exists, because only then is the bundle known.
    VMBundle bundle;

private:
    static Task<void> resumeKeeping(VMEngineProtocol *engine, QUuid id, VMBundle bundle)
    {
        QMap<QString, QByteArray> kept;
        // Saves the contents of whichever state files exist before the resume.
        for (const QString &name : {VMBundle::savedStateFileName, VMBundle::savedStateHashFileName,
                                    VMBundle::savedStateDevicesFileName, VMBundle::savedStateMediaFileName}) {
            if (QFileInfo(bundle.filePath(name)).isFile())
                kept.insert(name, files::read(bundle.filePath(name)));
        }
        Task<void> resuming = engine->resume(id);
        co_await resuming;
        // Writes them back after the inner resume has finished, undoing any removal the engine
        // made, so only the controller's own clean-up can explain missing files.
        for (auto it = kept.cbegin(); it != kept.cend(); ++it)
            files::writeInPlace(bundle.filePath(it.key()), it.value());
    }
};

enum class Action { stop, forcedStop, guestShutdown, pause, resume };

// Maps a row's action to the controller call it makes, so one test body covers every refusal case.
Task<void> perform(VMPowerController &power, Action action, const std::shared_ptr<VMRecord> &vm)
{
    switch (action) {
    case Action::stop:
        return power.stopVM(vm, false);
    case Action::forcedStop:
        return power.stopVM(vm, true);
    case Action::guestShutdown:
        return power.requestGuestShutdown(vm);
    case Action::pause:
        return power.pauseVM(vm);
    case Action::resume:
        return power.resumeVM(vm);
    }
    // Reached only for a value outside the enumerators.
    return power.stopVM(vm, false);
}

// One refusal case: the action, the record's status beforehand, whether the gate is already held,
// and the expected error kind. Every busy row uses a status that its action accepts, so in those
// rows the refusal can only come from the gate.
const struct Refusal
{
    const char *name;
    Action action;
    VMStatus status;
    bool busy;
    HalvaneError::Kind refusal;
} refusalCases[] = {
    {"stop of a busy VM", Action::stop, VMStatus::running, true, HalvaneError::Kind::vmBusy},
    {"guest shutdown of a busy VM", Action::guestShutdown, VMStatus::running, true, HalvaneError::Kind::vmBusy},
    {"pause of a busy VM", Action::pause, VMStatus::running, true, HalvaneError::Kind::vmBusy},
    {"resume of a busy VM", Action::resume, VMStatus::paused, true, HalvaneError::Kind::vmBusy},
    {"stop of a stopped VM", Action::stop, VMStatus::stopped, false, HalvaneError::Kind::vmNotRunning},
    {"forced stop of a VM in error", Action::forcedStop, VMStatus::error, false, HalvaneError::Kind::vmNotRunning},
    {"guest shutdown of a starting VM", Action::guestShutdown, VMStatus::starting, false, HalvaneError::Kind::vmNotRunning},
    {"pause of a paused VM", Action::pause, VMStatus::paused, false, HalvaneError::Kind::vmNotRunning},
    {"resume of a running VM", Action::resume, VMStatus::running, false, HalvaneError::Kind::vmNotRunning},
};

// Stopping a paused VM: writes lists, in order, the statuses the controller must record; forced is
// what lastStopWasForced must report afterwards.
const struct StopOfPaused
{
    const char *name;
    bool force;
    QList<VMStatus> writes;
    bool forced;
} stopOfPausedCases[] = {
    {"graceful stop resumes first", false, {VMStatus::running, VMStatus::stopped}, false},
    {"forced stop does not resume", true, {VMStatus::stopped}, true},
};

// Each setup makes suspendVM refuse for one reason; suspendRefusals prepares them in its switch.
enum class SuspendSetup {
    busy, pendingInstaller, installerThisBoot, stopped, firstTimeSetup, locked, invalidBundle, unreadableConfig,
    acceleratedGraphics,
};

const struct SuspendRefusal
{
    const char *name;
    SuspendSetup setup;
} suspendRefusalCases[] = {
    {"busy VM", SuspendSetup::busy},
    {"pending installer image, before the status check", SuspendSetup::pendingInstaller},
    {"installer image attached this boot", SuspendSetup::installerThisBoot},
    {"stopped VM", SuspendSetup::stopped},
    {"first-time setup still running", SuspendSetup::firstTimeSetup},
    {"host locked", SuspendSetup::locked},
    {"bundle without its system disk", SuspendSetup::invalidBundle},
    {"unreadable configuration", SuspendSetup::unreadableConfig},
    {"graphics acceleration", SuspendSetup::acceleratedGraphics},
};

// Where a suspend fails: the engine's save, the save and then the resume, the fingerprint file,
// the device fingerprint file, or the save of a VM that was already paused.
enum class SaveFailure { engine, engineAndResume, fingerprint, devices, engineWhilePaused };

// status is what the record and the engine must both show after the roll-back.
const struct FailedSave
{
    const char *name;
    SaveFailure failure;
    VMStatus status;
} failedSaves[] = {
    {"the engine cannot save: resumed", SaveFailure::engine, VMStatus::running},
    // The resume failed too: the record shows what the engine runs, not running.
    {"the engine can neither save nor resume", SaveFailure::engineAndResume, VMStatus::paused},
    {"the fingerprint cannot be written", SaveFailure::fingerprint, VMStatus::running},
    {"the engine's device fingerprint cannot be written", SaveFailure::devices, VMStatus::running},
    {"a paused VM stays paused", SaveFailure::engineWhilePaused, VMStatus::paused},
};

// A cloud setup request that, once saved for a VM, makes its next start run first-time setup.
LinuxCloudSetupDraft cloudDraftVMPowerControl()
{
    LinuxCloudSetupDraft draft;
    draft.request.username = QStringLiteral("alice");
    draft.request.hostname = QStringLiteral("dev-box");
    draft.password = QStringLiteral("s3cret");
    return draft;
}

} // namespace

class VMPowerControlTest : public QObject
{
    Q_OBJECT

private:
    // Adds a VM, starts it through the controller and lets pending work settle, so the VM runs
    // with a session and an open access.
    static std::shared_ptr<VMRecord> runningVM(Fixture &f, const QString &name = QStringLiteral("Debian"))
    {
        auto vm = f.addVM(name);
        f.under->drive(f.power->startVM(vm));
        f.under->settle();
        return vm;
    }

    // Stops the status watch, so a test sees only what the controller itself records.
    static void stopWatching(Fixture &f, const VMRecord &vm)
    {
        // cancelWatcher must report that a watcher existed; settling afterwards lets the
        // cancellation finish before the test records anything.
        QVERIFY(f.sessions.current(vm.id())->cancelWatcher(Role::engineStatus));
        f.under->settle();
    }

private Q_SLOTS:
    // The rows carry an index into refusalCases, read back with QFETCH below.
    void refusals_data() { test::addEngineRows(refusalCases); }

    void refusals()
    {
        QFETCH(test::EngineParameter, engine);
        QFETCH(int, index);
        const Refusal &c = refusalCases[index];
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("Alpine"));
        // The status is set on the record directly, without involving the engine.
        vm->setStatus(c.status);
        if (c.busy)
            f.gate.begin(vm->id(), vm->name());
        test::StatusWrites writes(*vm);
        QSignalSpy saves(&f.context(), &ModelContext::didSave);

        const std::optional<ErrorInfo> failure = test::failureOf(*f.under, perform(*f.power, c.action, vm));

        // The error names the VM; a refusal writes no status, saves nothing, and leaves the gate
        // as it found it.
        QCOMPARE(failure, test::expected(c.busy ? HalvaneError::vmBusy(vm->name()) : HalvaneError::vmNotRunning(vm->name())));
        QVERIFY(writes.values.isEmpty());
        QCOMPARE(saves.count(), 0);
        QCOMPARE(f.gate.isBusy(vm->id()), c.busy);
    }

    void stop_data() { test::addEngineRowsWithQEMUEngine(); }

    void stop()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = runningVM(f);
        // Kept so the test can check that the stop leaves this same session in place.
        const auto session = f.sessions.current(vm->id());
        stopWatching(f, *vm); // the watch would end the access on its own
        // One access is open for the run before the stop.
        QCOMPARE(f.accessCount(*vm), 1);
        test::StatusWrites writes(*vm);
        QSignalSpy saves(&f.context(), &ModelContext::didSave);
        LogCapture capture;

        f.under->drive(f.power->stopVM(vm, false));

        // The engine reports no status for the VM any more.
        QVERIFY(!f.engine().status(vm->id()));
        QVERIFY(!writes.values.isEmpty());
        // stopped is the first status written, with nothing recorded before it.
        QCOMPARE(writes.values.first(), VMStatus::stopped);
        QCOMPARE(vm->status(), VMStatus::stopped);
        // updatedAt takes the clock's time at the stop.
        QCOMPARE(vm->updatedAt(), f.under->clock().now());
        QVERIFY(saves.count() >= 1);
        // The change was saved, so nothing is left pending in the context.
        QVERIFY(!f.context().hasChanges());
        // The run's access ends; its session stays installed and open.
        QCOMPARE(f.accessCount(*vm), 0);
        QCOMPARE(f.sessions.current(vm->id()), session);
        QVERIFY(!session->isClosed());
        QVERIFY(capture.messages(VMPowerControlCategory).contains(QStringLiteral("Stopped VM: Debian")));
        // A graceful stop is not recorded as forced and leaves no failure reason.
        QVERIFY(!f.power->lastStopWasForced(*vm));
        QCOMPARE(f.power->lastFailureReason(*vm), std::optional<QString>());
    }

    void stopOfPausedVM_data() { test::addEngineRows(stopOfPausedCases); }

    void stopOfPausedVM()
    {
        QFETCH(test::EngineParameter, engine);
        QFETCH(int, index);
        const StopOfPaused &c = stopOfPausedCases[index];
        Fixture f(engine);
        auto vm = runningVM(f);
        f.under->drive(f.power->pauseVM(vm));
        stopWatching(f, *vm);
        test::StatusWrites writes(*vm);

        f.under->drive(f.power->stopVM(vm, c.force));

        // writes.text() shows the recorded sequence when the comparison fails.
        QVERIFY2(writes.values == c.writes, writes.text());
        QVERIFY(!f.engine().status(vm->id()));
        // Only the forced row reports a forced stop.
        QCOMPARE(f.power->lastStopWasForced(*vm), c.forced);
    }

    // Whether a stop resumes a paused VM, seen from the engine: a resume that fails.
    void stopOfPausedVMWhoseResumeFails_data() { test::addEngineRows(stopOfPausedCases); }

    void stopOfPausedVMWhoseResumeFails()
    {
        QFETCH(test::EngineParameter, engine);
        QFETCH(int, index);
        const StopOfPaused &c = stopOfPausedCases[index];
        Fixture f(engine);
        auto vm = runningVM(f);
        f.under->drive(f.power->pauseVM(vm));
        HALVANE_SKIP_WITH_REAL_GUESTS(*f.under);
        // Only a stop that resumes first will reach this failing resume.
        f.under->injectFault(vm->id(), Fault::resume);

        const std::optional<ErrorInfo> failure = test::failureOf(*f.under, f.power->stopVM(vm, c.force));

        // A graceful stop fails with the resume and leaves both the record and the engine paused;
        // a forced stop skips the resume and stops the VM.
        QCOMPARE(failure.has_value(), !c.force);
        QCOMPARE(vm->status(), c.force ? VMStatus::stopped : VMStatus::paused);
        QCOMPARE(f.engine().status(vm->id()), c.force ? std::nullopt : std::optional<VMStatus>(VMStatus::paused));
    }

    // A record that says starting may belong to a launch the engine has not reported yet: the
    // stop goes to the engine.
    void stopOfStartingRecord_data() { test::addEngineRows(); }

    void stopOfStartingRecord()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("Fedora"));
        vm->setStatus(VMStatus::starting);
        // The engine never launched this VM, yet the stop still goes through: the record ends
        // stopped and the change is saved.
        f.under->drive(f.power->stopVM(vm, false));
        QCOMPARE(vm->status(), VMStatus::stopped);
        QVERIFY(!f.context().hasChanges());
    }

    void failedSaveAfterStop_data() { test::addEngineRows(); }

    void failedSaveAfterStop()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = runningVM(f);
        stopWatching(f, *vm); // the watch would end the access on its own
        // Every save of the model context fails from here on.
        f.failSaves(true);
        LogCapture capture;

        const std::optional<ErrorInfo> failure = test::failureOf(*f.under, f.power->stopVM(vm, true));

        QVERIFY(failure);
        // The stop took effect in memory but could not be saved: the change stays pending, the
        // run's access stays open, and the success line is not logged.
        QCOMPARE(failure->domain, StoreError::Domain);
        QCOMPARE(vm->status(), VMStatus::stopped); // in memory
        QVERIFY(f.context().hasChanges());
        QCOMPARE(f.accessCount(*vm), 1);
        QVERIFY(!capture.messages(VMPowerControlCategory).contains(QStringLiteral("Stopped VM: Debian")));
    }

    void guestShutdown_data() { test::addEngineRows(); }

    void guestShutdown()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        if (!f.under->realGuestLimit().isEmpty())
            QSKIP("A real guest may power off before the status watch below is attached");
        auto running = runningVM(f, QStringLiteral("Running"));
        auto paused = runningVM(f, QStringLiteral("Paused"));
        // One VM is paused first, to show what a shutdown request does to a paused guest.
        f.under->drive(f.power->pauseVM(paused));
        stopWatching(f, *running);
        stopWatching(f, *paused);
        test::StatusWrites runningWrites(*running);
        test::StatusWrites pausedWrites(*paused);
        QSignalSpy saves(&f.context(), &ModelContext::didSave);
        LogCapture capture;

        f.under->drive(f.power->requestGuestShutdown(running));
        f.under->drive(f.power->requestGuestShutdown(paused));

        // Asked, not waited for: nothing recorded for the shutdown itself.
        QVERIFY2(runningWrites.values.isEmpty(), runningWrites.text());
        // The only write for the paused VM is running; neither VM gets a write for the shutdown
        // itself.
        QVERIFY2(pausedWrites.values == QList<VMStatus>{VMStatus::running}, pausedWrites.text());
        QCOMPARE(saves.count(), 0);
        // Exactly two notices, in the order the requests were made.
        QCOMPARE(capture.messages(VMPowerControlCategory),
                 (QStringList{QStringLiteral("Asked VM Running to shut down"), QStringLiteral("Asked VM Paused to shut down")}));

        // When the guests have powered off, the status watch records it.
        f.power->watchEngineStatus(running, f.sessions.current(running->id()));
        f.power->watchEngineStatus(paused, f.sessions.current(paused->id()));
        QVERIFY(f.under->driveUntil([&] {
            return running->status() == VMStatus::stopped && paused->status() == VMStatus::stopped;
        }));
        // Each run's access ends once its VM is recorded stopped.
        QCOMPARE(f.accessCount(*running), 0);
        QCOMPARE(f.accessCount(*paused), 0);
    }

    void pauseAndResume_data() { test::addEngineRowsWithQEMUEngine(); }

    void pauseAndResume()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = runningVM(f);
        stopWatching(f, *vm);
        test::StatusWrites writes(*vm);
        LogCapture capture;

        f.under->drive(f.power->pauseVM(vm));
        // The pause records the clock's time and saves at once.
        QCOMPARE(f.engine().status(vm->id()), std::optional<VMStatus>(VMStatus::paused));
        QCOMPARE(vm->updatedAt(), f.under->clock().now());
        QVERIFY(!f.context().hasChanges());

        // A state written while paused, that a resume makes stale.
        writeStateFamily(f.bundleOf(*vm));
        for (int i = 0; i < 10; ++i)
            f.under->step();
        // After some engine steps, the resume must remove all four state files written during the
        // pause.
        f.under->drive(f.power->resumeVM(vm));
        QCOMPARE(f.engine().status(vm->id()), std::optional<VMStatus>(VMStatus::running));
        QVERIFY(!f.hasStateFiles(*vm));
        QCOMPARE(vm->updatedAt(), f.under->clock().now());
        QVERIFY(!f.context().hasChanges());

        QVERIFY2((writes.values == QList<VMStatus>{VMStatus::paused, VMStatus::running}), writes.text());
        const QStringList messages = capture.messages(VMPowerControlCategory);
        QVERIFY(messages.contains(QStringLiteral("Paused VM: Debian")));
        QVERIFY(messages.contains(QStringLiteral("Resumed VM: Debian")));
        // Pausing and resuming keep the run's single access open.
        QCOMPARE(f.accessCount(*vm), 1);
    }

    // The resume itself removes a state the guest has moved past, whatever the engine does.
    void resumeDiscardsAStaleState_data() { test::addEngineRows(); }

    void resumeDiscardsAStaleState()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        StateKeepingEngine keeping(f.engine());
        f.useEngine(keeping);
        auto vm = runningVM(f);
        // The bundle is handed over only now, because it belongs to the VM just created.
        keeping.bundle = f.bundleOf(*vm);
        const QString stale = QStringLiteral("Discarded a stale suspended state of Debian: the VM kept running after it was written");
        LogCapture capture;

        f.under->drive(f.power->pauseVM(vm));
        f.under->drive(f.power->resumeVM(vm));
        // With no state files present, the resume logs no discard.
        QVERIFY(!capture.messages(VMPowerControlCategory).contains(stale));

        f.under->drive(f.power->pauseVM(vm));
        // The files are written during the pause, and StateKeepingEngine puts them back after the
        // engine resumes. If they are still gone afterwards, the controller removed them after the
        // engine's resume, and it logs the discard.
        writeStateFamily(keeping.bundle);
        f.under->drive(f.power->resumeVM(vm));
        QVERIFY(!f.hasStateFiles(*vm));
        QVERIFY(capture.messages(VMPowerControlCategory).contains(stale));
        QCOMPARE(vm->status(), VMStatus::running);
    }

    void lastStop_data() { test::addEngineRows(); }

    void lastStop()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto unknown = f.addVM(QStringLiteral("Never"));
        // A VM that never ran is not reported as force-stopped and has no failure reason.
        QVERIFY(!f.power->lastStopWasForced(*unknown));
        QCOMPARE(f.power->lastFailureReason(*unknown), std::optional<QString>());

        auto forced = runningVM(f, QStringLiteral("Forced"));
        f.under->drive(f.power->stopVM(forced, true));
        // A forced stop is remembered as forced and leaves no failure reason.
        QVERIFY(f.power->lastStopWasForced(*forced));
        QCOMPARE(f.power->lastFailureReason(*forced), std::optional<QString>());

        auto crashed = runningVM(f, QStringLiteral("Crashed"));
        f.under->guestFails(crashed->id(), QStringLiteral("The guest crashed."));
        // The guest is made to fail, and the test drives the engine until it drops the VM;
        // lastFailureReason then holds the failure.
        QVERIFY(f.under->driveUntil([&] { return !f.engine().status(crashed->id()); }));
        const std::optional<QString> reason = f.power->lastFailureReason(*crashed);
        // A real guest's failure is told in the emulator's words.
        QVERIFY(reason && (reason->contains(QStringLiteral("The guest crashed.")) || !f.under->realGuestLimit().isEmpty()));
        // In either case the reason must hold some text.
        QVERIFY(!reason->isEmpty());
        QVERIFY(!f.power->lastStopWasForced(*crashed));
    }

    // --- Suspend to disk ------------------------------------------------------------------

    void suspendRefusals_data() { test::addEngineRows(suspendRefusalCases); }

    void suspendRefusals()
    {
        QFETCH(test::EngineParameter, engine);
        QFETCH(int, index);
        const SuspendSetup setup = suspendRefusalCases[index].setup;
        Fixture f(engine);
        std::shared_ptr<VMRecord> vm;
        std::optional<ErrorInfo> expected;
        // A shorthand for the expected invalidConfiguration error with a given message.
        const auto invalid = [](const char *text) { return test::expected(HalvaneError::invalidConfiguration(QString::fromUtf8(text))); };

        switch (setup) {
        case SuspendSetup::busy:
            vm = runningVM(f);
            // A running VM whose gate is already held.
            f.gate.begin(vm->id(), vm->name());
            expected = test::expected(HalvaneError::vmBusy(vm->name()));
            break;
        case SuspendSetup::pendingInstaller:
            vm = f.addVM(QStringLiteral("Installing"));
            // The VM is stopped, yet the installer check must answer before the status check could
            // give vmNotRunning; the image path does not need to exist.
            vm->setPendingInstallerImagePath(QStringLiteral("/isos/debian.iso"));
            expected = invalid("Finish the installation before suspending this VM.");
            break;
        case SuspendSetup::installerThisBoot: {
            vm = f.addVM(QStringLiteral("Installed"));
            const QString iso = f.under->folder() + QStringLiteral("/debian.iso");
            // The image file is written so the start can attach it; clearing the pending path
            // afterwards must still be refused, because the image was attached for this boot.
            files::writeInPlace(iso, "image");
            vm->setPendingInstallerImagePath(iso);
            f.under->drive(f.power->startVM(vm));
            vm->setPendingInstallerImagePath(std::nullopt); // the installation was completed meanwhile
            expected = invalid("The installer image is still attached from this boot. Shut down or restart the VM "
                               "once, then try again.");
            break;
        }
        case SuspendSetup::stopped:
            vm = f.addVM(QStringLiteral("Stopped"));
            expected = test::expected(HalvaneError::vmNotRunning(vm->name()));
            break;
        case SuspendSetup::firstTimeSetup:
            vm = f.addVM(QStringLiteral("Cloud"));
            // The setup draft is stored before the start, so the boot in progress is the one
            // running first-time setup.
            f.cloudStore.save(cloudDraftVMPowerControl(), vm->id(), f.bundleOf(*vm));
            f.under->drive(f.power->startVM(vm));
            expected = invalid("This VM is still finishing its first-time setup. Shut it down or restart it once "
                               "setup is done, then try again.");
            break;
        case SuspendSetup::locked:
            vm = runningVM(f);
            // The VM keeps running while the host reports that it is locked.
            f.under->setHostLocked(true);
            expected = invalid("VMs can only be suspended while this computer is unlocked.");
            break;
        case SuspendSetup::invalidBundle:
            vm = runningVM(f);
            // Deleting the raw system disk of a running VM makes its bundle invalid; the message
            // carries the VM's path.
            QVERIFY(QFile::remove(f.bundleOf(*vm).filePath(VMBundle::rawDiskFileName)));
            expected = test::expected(HalvaneError::vmSnapshotFailed(
                QStringLiteral("The VM bundle at %1 is missing its config or system disk.").arg(vm->vmPath())));
            break;
        case SuspendSetup::unreadableConfig:
            vm = runningVM(f);
            // The configuration is replaced with text that does not parse.
            files::writeInPlace(f.bundleOf(*vm).filePath(VMBundle::configFileName), "{ not json");
            expected = test::expected(HalvaneError::vmSnapshotFailed(QStringLiteral("Could not read the VM configuration.")));
            break;
        case SuspendSetup::acceleratedGraphics: {
            // Refused from the configuration alone, before the engine is asked to pause.
            vm = f.addVM(QStringLiteral("Gaming"), VMOSType::windows);
            HalvaneVMConfig config = f.bundleOf(*vm).readConfig();
            // The configuration marks the guest as VMOSType::windows with accelerated graphics,
            // and the record is set running without the engine ever starting it.
            config.os = VMOSType::windows;
            config.windowsGraphics = WindowsGraphicsMode::accelerated;
            config.write(f.bundleOf(*vm).filePath(VMBundle::configFileName));
            vm->setStatus(VMStatus::running);
            expected = invalid("VMs with graphics acceleration can't be suspended. Shut the VM down instead.");
            break;
        }
        }
        // Taken before the call, so the checks below can require that the refusal changed neither
        // the record nor the engine.
        const VMStatus status = vm->status();
        const std::optional<VMStatus> engineStatus = f.engine().status(vm->id());
        test::StatusWrites writes(*vm);

        const std::optional<ErrorInfo> failure = test::failureOf(*f.under, f.power->suspendVM(vm));

        QCOMPARE(failure, expected);
        // No status is written and no state files appear; the gate is held only in the busy setup,
        // and one access stays open exactly where the engine had the VM running.
        QVERIFY(writes.values.isEmpty());
        QCOMPARE(vm->status(), status);
        QCOMPARE(f.engine().status(vm->id()), engineStatus);
        QVERIFY(!f.hasStateFiles(*vm));
        QCOMPARE(f.gate.isBusy(vm->id()), setup == SuspendSetup::busy);
        QCOMPARE(SecurityScopedBookmarkStore::accessCount(f.accessURLs.value(vm->name())), engineStatus ? 1 : 0);
    }

    // A Windows guest is held back by its engine, not by a locked session: the refusal says so.
    void windowsSuspendRefusedByItsEngine()
    {
        Fixture f(test::EngineParameter::virtualization);
        NoMemorySavePowerEngine engine(f.engine());
        f.useEngine(engine);
        auto vm = f.addVM(QStringLiteral("Office"), VMOSType::windows);
        // Marked running without a launch, so the engine's answer to canSaveStateNow decides
        // before anything runs.
        vm->setStatus(VMStatus::running);

        const std::optional<ErrorInfo> failure = test::failureOf(*f.under, f.power->suspendVM(vm));

        QCOMPARE(failure, test::expected(HalvaneError::invalidConfiguration(QStringLiteral(
                              "This VM can't be suspended, because its engine cannot save the memory of a guest with "
                              "an NVMe system disk. Shut it down instead."))));
        QCOMPARE(vm->status(), VMStatus::running);
        QVERIFY(!f.hasStateFiles(*vm));
        QVERIFY(!f.gate.isBusy(vm->id()));
    }

    // The engine's reason for this VM decides, whatever the guest's system: nothing is paused
    // or written.
    void suspendRefusedWithTheEnginesReason()
    {
        Fixture f(test::EngineParameter::virtualization);
        BlockedPowerEngine engine(f.engine());
        f.useEngine(engine);
        auto vm = f.addVM(QStringLiteral("Blocked"), VMOSType::linux);
        vm->setStatus(VMStatus::running);
        LogCapture log;

        const std::optional<ErrorInfo> failure = test::failureOf(*f.under, f.power->suspendVM(vm));

        QCOMPARE(failure, test::expected(HalvaneError::vmSuspendFailed(
                              QStringLiteral("Blocked"),
                              QStringLiteral("a shared folder is attached. Shut it down instead."))));
        // The description puts the VM's name first, then the engine's reason with the advice added
        // to it.
        QCOMPARE(failure->description,
                 QStringLiteral("Could not suspend Blocked: a shared folder is attached. Shut it down instead."));
        // A refusal is no failure: the log line is a notice, naming the VM once, with its
        // identifier, then the reason; nothing is logged as an error or a warning.
        QStringList errors;
        QStringList notices;
        for (const LogEntry &entry : log.entries()) {
            if (entry.level == LogLevel::Error || entry.level == LogLevel::Warning)
                errors << entry.message;
            if (entry.level == LogLevel::Notice)
                notices << entry.message;
        }
        QCOMPARE(errors, QStringList());
        // The identifier is written in upper case, without braces.
        QCOMPARE(notices, QStringList{QStringLiteral("Not suspending VM Blocked (%1): a shared folder is attached. "
                                                     "Shut it down instead.")
                                          .arg(vm->id().toString(QUuid::WithoutBraces).toUpper())});
        QCOMPARE(vm->status(), VMStatus::running);
        QVERIFY(!f.hasStateFiles(*vm));
        QVERIFY(!f.gate.isBusy(vm->id()));
    }

    // On real QEMU, the tiny guest's boot stamp in its RAM (QMP pmemsave): the same after a
    // resume, another after a boot. Empty on simulated engines.
    static QByteArray guestBootStamp(Fixture &f, const VMRecord &vm)
    {
        // Only the engine on QEMU has a supervisor to query; every other engine gives an empty
        // stamp.
        auto *onQEMU = dynamic_cast<test::VZEngineOnQEMUUnderTest *>(f.under.get());
        VZQEMUBackend *backend = onQEMU ? onQEMU->qemuBackend(vm.id()) : nullptr;
        if (!backend || !backend->supervisor())
            return {};
        const QString file = f.under->folder() + QStringLiteral("/stamp.bin");
        // Any earlier stamp file is removed, so a failed command cannot return old bytes.
        QFile::remove(file);
        JsonObject arguments;
        // Eight bytes are read from the guest's stamp address; toHex turns them into 16
        // hexadecimal characters.
        arguments[QStringLiteral("val")] = qint64(test::flashGuestStampAddress);
        arguments[QStringLiteral("size")] = qint64(8);
        arguments[QStringLiteral("filename")] = file;
        (void)f.under->drive(backend->supervisor()->command(QStringLiteral("pmemsave"), arguments, std::nullopt, 10));
        return contents(file).toHex();
    }

    void suspend_data() { test::addEngineRows(); }

    // A Linux VM as the wizard makes it, with the guest agent on: its payload share is 9p,
    // which QEMU saves while the guest has it unmounted, so nothing stands in the way.
    void suspend()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = f.addVM(QStringLiteral("Debian"), VMOSType::linux,
                          [](HalvaneVMConfig &config) { config.linuxGuestAgent = true; });
        f.under->drive(f.power->startVM(vm));
        f.under->settle();
        // No engine reason blocks saving this VM's state.
        QCOMPARE(f.engine().saveStateBlocker(vm->id()), std::nullopt);
        const QByteArray stamp = guestBootStamp(f, *vm);
        if (engine == test::EngineParameter::virtualizationOnQEMU) {
            const QString arguments =
                dynamic_cast<test::VZEngineOnQEMUUnderTest &>(*f.under).qemuBackend(vm->id())->lastArguments().join(u' ');
            // On QEMU, the launch arguments must share the agent folder over virtio-9p and not
            // over vhost-user-fs.
            QVERIFY2(arguments.contains(QStringLiteral("virtio-9p-pci,fsdev=fs0,mount_tag=halvane-agent")),
                     qPrintable(arguments));
            QVERIFY(!arguments.contains(QStringLiteral("vhost-user-fs")));
            // A stamp must be present and must not be eight zero bytes, whose hex form is
            // QByteArray(16, '0').
            QVERIFY2(!stamp.isEmpty() && stamp != QByteArray(16, '0'), stamp.constData());
        }
        const VMBundle bundle = f.bundleOf(*vm);
        stopWatching(f, *vm);
        test::StatusWrites writes(*vm);
        QSignalSpy gateChanges(&f.gate, &VMOperationGate::busyVMIDsChanged);
        LogCapture capture;

        f.under->drive(f.power->suspendVM(vm));

        QVERIFY(!f.engine().status(vm->id()));
        // The suspend records paused, then stopped, and nothing else.
        QVERIFY2((writes.values == QList<VMStatus>{VMStatus::paused, VMStatus::stopped}), writes.text());
        QCOMPARE(vm->status(), VMStatus::stopped);
        // The stopped record reports that it holds a suspended state.
        QVERIFY(vm->hasSuspendedState());
        QVERIFY(!f.context().hasChanges());
        QCOMPARE(gateChanges.count(), 2); // held for the whole suspend, then released
        QVERIFY(!f.gate.isBusy(vm->id()));
        QVERIFY(capture.messages(VMPowerControlCategory).contains(QStringLiteral("Suspended VM to disk: Debian")));
        // Powering the VM off ended its suspend: that is no forced stop, and nothing is left
        // for the windows to show.
        QVERIFY(!f.power->lastStopWasForced(*vm));
        QVERIFY(!f.progress.isActive(vm->id()));

        // The fingerprint: 64 lower-case hexadecimal characters, nothing else.
        const QByteArray hash = contents(bundle.filePath(VMBundle::savedStateHashFileName));
        // The \A and \z anchors cover the whole content, so a trailing newline or any extra text
        // fails the match.
        QVERIFY2(QRegularExpression(QStringLiteral("\\A[0-9a-f]{64}\\z")).match(QString::fromLatin1(hash)).hasMatch(),
                 hash.constData());
        // The controller's hash must equal the Python computation over the same configuration
        // file.
        QCOMPARE(hash, fingerprintByPython(bundle.filePath(VMBundle::configFileName)));

        // Port forwards changed while suspended: the state still resumes, and a second suspend
        // writes the same fingerprint.
        HalvaneVMConfig config = bundle.readConfig();
        PortForwardRule rule;
        rule.hostPort = 40022;
        rule.guestPort = 22;
        // Port forwards are one of the keys left out of the fingerprint, so changing them must not
        // invalidate the state.
        config.portForwards = QList<PortForwardRule>{rule};
        config.write(bundle.filePath(VMBundle::configFileName));
        f.under->drive(f.power->startVM(vm));
        // This start restored the saved state instead of booting afresh.
        QVERIFY(f.sessions.current(vm->id())->launch()->restoredSavedState);
        // Restoring used up the state, so the record holds none.
        QVERIFY(!vm->hasSuspendedState());
        // The same run goes on: the guest's RAM holds the stamp of the boot before the suspend.
        QCOMPARE(f.engine().status(vm->id()), std::optional(VMStatus::running));
        // On QEMU this shows the guest's memory came back; on simulated engines both stamps are
        // empty.
        QCOMPARE(guestBootStamp(f, *vm), stamp);
        f.under->drive(f.power->suspendVM(vm));
        // The second suspend, made with the new port forward, writes the same hash as the first.
        QCOMPARE(contents(bundle.filePath(VMBundle::savedStateHashFileName)), hash);
    }

    void suspendOfPausedVM_data() { test::addEngineRows(); }

    void suspendOfPausedVM()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = runningVM(f);
        f.under->drive(f.power->pauseVM(vm));
        stopWatching(f, *vm);
        test::StatusWrites writes(*vm);
        // Pausing again would fail: a suspend that pauses a paused VM shows.
        HALVANE_SKIP_WITH_REAL_GUESTS(*f.under);
        f.under->injectFault(vm->id(), Fault::pause);

        f.under->drive(f.power->suspendVM(vm));

        // Only stopped is written: the record was already paused, so there is no paused write and
        // no second pause.
        QVERIFY2(writes.values == QList<VMStatus>{VMStatus::stopped}, writes.text());
        QVERIFY(vm->hasSuspendedState());
    }

    void failedSaveRollsBack_data() { test::addEngineRows(failedSaves); }

    void failedSaveRollsBack()
    {
        QFETCH(test::EngineParameter, engine);
        QFETCH(int, index);
        const FailedSave &c = failedSaves[index];
        Fixture f(engine);
        // The roll-back must not count on the engine to clean up when it resumes.
        StateKeepingEngine keeping(f.engine());
        f.useEngine(keeping);
        auto vm = runningVM(f);
        const VMBundle bundle = f.bundleOf(*vm);
        keeping.bundle = bundle;
        switch (c.failure) {
        case SaveFailure::engine:
            HALVANE_SKIP_WITH_REAL_GUESTS(*f.under);
            // The engine's save fails on a running VM.
            f.under->injectFault(vm->id(), Fault::save);
            break;
        case SaveFailure::engineAndResume:
            HALVANE_SKIP_WITH_REAL_GUESTS(*f.under);
            f.under->injectFault(vm->id(), Fault::save);
            // The save fails, and the resume that the roll-back attempts fails as well.
            f.under->injectFault(vm->id(), Fault::resume);
            break;
        case SaveFailure::fingerprint:
            // A folder stands where the fingerprint goes (nothing removes it).
            QVERIFY(QDir().mkpath(bundle.filePath(VMBundle::savedStateHashFileName) + QStringLiteral("/kept")));
            break;
        case SaveFailure::devices:
            // The machine's state is written, then its companion fails.
            QVERIFY(QDir().mkpath(bundle.filePath(VMBundle::savedStateDevicesFileName) + QStringLiteral("/kept")));
            break;
        case SaveFailure::engineWhilePaused:
            // Paused before the fault is set, so this suspend starts from a paused VM.
            f.under->drive(f.power->pauseVM(vm));
            HALVANE_SKIP_WITH_REAL_GUESTS(*f.under);
            f.under->injectFault(vm->id(), Fault::save);
            break;
        }
        // What the roll-back records, not what the status watch makes of the engine's steps.
        stopWatching(f, *vm);

        const std::optional<ErrorInfo> failure = test::failureOf(*f.under, f.power->suspendVM(vm));

        QVERIFY(failure);
        // Told as the suspend's failure, with the reason inside: the file that could not be
        // written, or the engine's words.
        QCOMPARE(failure->domain, HalvaneError::Domain);
        // The code is the vmSuspendFailed kind as an integer, in HalvaneError's domain.
        QCOMPARE(failure->code, int(HalvaneError::Kind::vmSuspendFailed));
        QVERIFY2(failure->description.startsWith(QStringLiteral("Could not suspend Debian: ")),
                 qPrintable(failure->description));
        // When a file blocked the save, the description names that file.
        if (c.failure == SaveFailure::fingerprint)
            QVERIFY2(failure->description.contains(VMBundle::savedStateHashFileName), qPrintable(failure->description));
        if (c.failure == SaveFailure::devices)
            QVERIFY2(failure->description.contains(VMBundle::savedStateDevicesFileName),
                     qPrintable(failure->description));
        // No state file, nor one under its pending name; the obstacle aside, no companion either.
        QVERIFY(!QFileInfo::exists(bundle.filePath(VMBundle::savedStateFileName)));
        QVERIFY(!QFileInfo::exists(bundle.filePath(QStringLiteral("state.vzvmsave.saving"))));
        // The obstacle folders are cleared, so hasStateFiles judges only what the controller left
        // behind.
        for (const QString &obstacle : {VMBundle::savedStateHashFileName, VMBundle::savedStateDevicesFileName})
            QDir(bundle.filePath(obstacle)).removeRecursively();
        QVERIFY(!f.hasStateFiles(*vm));
        QVERIFY(!f.gate.isBusy(vm->id()));
        // The record and the engine agree on the case's status, and nothing is left unsaved.
        QCOMPARE(vm->status(), c.status);
        QCOMPARE(f.engine().status(vm->id()), std::optional<VMStatus>(c.status));
        QVERIFY(!f.context().hasChanges());
    }

    void failedForcedStopDiscardsTheState_data() { test::addEngineRows(); }

    void failedForcedStopDiscardsTheState()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = runningVM(f);
        HALVANE_SKIP_WITH_REAL_GUESTS(*f.under);
        // The save succeeds, but the forced stop that should end the suspend fails.
        f.under->injectFault(vm->id(), Fault::stop);

        const std::optional<ErrorInfo> failure = test::failureOf(*f.under, f.power->suspendVM(vm));

        QVERIFY(failure);
        // The state written before the failure is discarded, and the record and the engine both
        // show the VM still paused.
        QVERIFY(!f.hasStateFiles(*vm));
        QCOMPARE(vm->status(), VMStatus::paused);
        QCOMPARE(f.engine().status(vm->id()), std::optional<VMStatus>(VMStatus::paused));
        QVERIFY(!f.gate.isBusy(vm->id()));
        QVERIFY(!f.context().hasChanges());

        // Resuming later finds nothing stale, and the VM goes on.
        f.under->drive(f.power->resumeVM(vm));
        // The resume succeeds and the record shows the VM running again.
        QCOMPARE(vm->status(), VMStatus::running);
    }

    // The application killed (SIGKILL) right after each change of a file's name that a suspend
    // makes (kill_point_peer suspends a Linux VM through the power controller over simulated
    // machines), then relaunched (kill_point_peer recover: what the inventory does when it first
    // meets the bundle). A state file is never there without its fingerprint and device
    // fingerprint, and what the relaunch leaves either resumes or is no state at all, with no
    // temporary file left. The unkilled suspend counts the changes first.
    void suspendKilledAtEveryStep()
    {
        // Each peer run gets this folder as TMPDIR, so the bundles it creates land inside it.
        QTemporaryDir root;
        QVERIFY(root.isValid());
        // crashed is set when the peer ended by a crash; lines holds its standard output, one
        // entry per line.
        struct Run
        {
            bool crashed = false;
            QStringList lines;
        };
        const auto runPeer = [&root](const QStringList &arguments) {
            QProcess peer;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("TMPDIR"), root.path());
            peer.setProcessEnvironment(environment);
            peer.start(test::helperProgram(QStringLiteral("kill_point_peer")), arguments);
            Run run;
            // A peer that has not finished within 120 seconds is killed and reported as hung,
            // which fails every check on its output.
            if (!peer.waitForFinished(120000)) {
                peer.kill();
                peer.waitForFinished();
                run.lines << QStringLiteral("hung");
                return run;
            }
            run.crashed = peer.exitStatus() == QProcess::CrashExit;
            run.lines = QString::fromUtf8(peer.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
            // A clean exit with a nonzero code adds the peer's error output as a failure line.
            if (!run.crashed && peer.exitCode() != 0)
                run.lines << QStringLiteral("failed: ") + QString::fromUtf8(peer.readAllStandardError());
            return run;
        };

        // The unkilled run must print four lines, the last being the number of changes it counted.
        const Run whole = runPeer({QStringLiteral("suspend"), QStringLiteral("-")});
        QVERIFY2(!whole.crashed && whole.lines.size() == 4, qPrintable(whole.lines.join(u'\n')));
        const int changes = whole.lines.last().toInt();
        QVERIFY2(changes > 0, qPrintable(whole.lines.join(u'\n')));

        int resumed = 0;
        int gone = 0;
        // Each change from 1 to changes gets its own run, killed right after that change.
        for (int change = 1; change <= changes; ++change) {
            const QString trial = QStringLiteral("killed after change %1 of %2").arg(change).arg(changes);
            const Run killed = runPeer({QStringLiteral("suspend"), QStringLiteral("after:%1").arg(change)});
            // A killed run must end in a crash and print three lines: the bundle folder, then the
            // two arguments the recover run needs.
            QVERIFY2(killed.crashed && killed.lines.size() == 3, qPrintable(trial + u'\n' + killed.lines.join(u'\n')));
            const VMBundle bundle(killed.lines.at(0));
            const QString state = bundle.filePath(VMBundle::savedStateFileName);
            // A state file left by the kill must already have its 64-digit fingerprint and its
            // device fingerprint beside it.
            if (QFileInfo::exists(state)) {
                const QByteArray hash = contents(bundle.filePath(VMBundle::savedStateHashFileName));
                static const QRegularExpression fingerprint(QStringLiteral("\\A[0-9a-f]{64}\\z"));
                QVERIFY2(fingerprint.match(QString::fromLatin1(hash)).hasMatch(),
                         qPrintable(trial + QStringLiteral(": ") + QString::fromLatin1(hash)));
                QVERIFY2(QFileInfo::exists(bundle.filePath(VMBundle::savedStateDevicesFileName)), qPrintable(trial));
            }

            // The recover run must exit normally and print nothing.
            const Run relaunch = runPeer({QStringLiteral("recover"), killed.lines.at(1), killed.lines.at(2)});
            QVERIFY2(!relaunch.crashed && relaunch.lines.isEmpty(),
                     qPrintable(trial + u'\n' + relaunch.lines.join(u'\n')));
            // After recovery, any file whose name starts with the state file's name must be one of
            // the four family names, so no temporary file remains.
            for (const QString &name : QDir(bundle.directoryPath()).entryList(QDir::Files | QDir::Hidden))
                QVERIFY2(!name.startsWith(VMBundle::savedStateFileName) || StateFamilyNames.contains(name),
                         qPrintable(trial + QStringLiteral(": ") + name));
            // A bundle with no state at all is an accepted outcome, counted as gone.
            if (!QFileInfo::exists(state)) {
                ++gone;
                continue;
            }
            // The next start resumes it.
            test::EngineFixture engine;
            const QUuid id = QUuid::createUuid();
            // A fresh engine launches the bundle and must report that it restored the saved state;
            // the VM is then force-stopped.
            engine.drive(engine.engine->launch(id, bundle, {}));
            QVERIFY2(engine.engine->launchRestoredSavedState(id) == std::optional<bool>(true), qPrintable(trial));
            engine.drive(engine.engine->stop(id, true));
            ++resumed;
        }
        // Across all the runs, both outcomes must occur.
        QVERIFY(resumed > 0);
        QVERIFY(gone > 0);
    }

    void discardSuspendedState_data() { test::addEngineRows(); }

    void discardSuspendedState()
    {
        QFETCH(test::EngineParameter, engine);
        Fixture f(engine);
        auto vm = runningVM(f);
        writeStateFamily(f.bundleOf(*vm));
        // Discarding the state of a running VM is refused with vmAlreadyRunning, and the files
        // stay.
        QCOMPARE(test::failureOf([&] { f.power->discardSuspendedState(*vm); }),
                 test::expected(HalvaneError::vmAlreadyRunning(vm->name())));
        QVERIFY(QFileInfo::exists(f.bundleOf(*vm).filePath(VMBundle::savedStateFileName)));

        // The placeholder state file is removed, then a real suspend writes the state.
        QFile::remove(f.bundleOf(*vm).filePath(VMBundle::savedStateFileName));
        f.under->drive(f.power->suspendVM(vm));
        // A media companion is added too, so the discard has to remove every member of the family.
        files::writeInPlace(f.bundleOf(*vm).filePath(VMBundle::savedStateMediaFileName), "media");
        f.under->settle();
        // The access count is kept to show that the discard neither opens nor ends an access.
        const int accessBefore = f.accessCount(*vm);
        LogCapture capture;
        QSignalSpy saves(&f.context(), &ModelContext::didSave);
        test::StatusWrites writes(*vm);

        f.power->discardSuspendedState(*vm);

        QVERIFY(!f.hasStateFiles(*vm));
        QVERIFY(!vm->hasSuspendedState());
        QCOMPARE(vm->status(), VMStatus::stopped);
        // The discard writes no status and saves nothing; only the files and the log change.
        QVERIFY(writes.values.isEmpty());
        QCOMPARE(saves.count(), 0);
        QCOMPARE(f.accessCount(*vm), accessBefore);
        QVERIFY(capture.messages(VMPowerControlCategory).contains(
            QStringLiteral("Discarded suspended state of Debian at the user's request")));
    }
};

HALVANE_TEST_MAIN(VMPowerControlTest)
#include "tst_vmpowercontrol.moc"
