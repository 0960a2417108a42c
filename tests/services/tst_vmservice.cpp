/*
 * Exercises VMService through a ServiceFixture that connects it to an in-memory engine, keychain,
 * setup stores, disposer and busy gate. The fixture's EngineUnderTest (f.under) drives each
 * coroutine Task to its end on a clock the test controls. The helpers at the top create side
 * files, snapshot records and the rows for the data-driven tests. The slots then check component
 * wiring, observers, callbacks that outlive the service, restart, installation completion, the
 * unattended Windows setup, deletion and renaming. Each slot builds its own fixture, and several
 * end by stopping their VM so no guest is left running.
 */
#include "core/files/FileIO.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/guest/GuestKeyStore.h"
#include "services/lifecycle/VMInstallationWatchers.h"
#include "services/lifecycle/VMPowerController.h"
#include "services/lifecycle/VMService.h"
#include "services/provisioning/CloudInitSeedDisc.h"
#include "services/provisioning/VMCreationService.h"
#include "support/ErrorCapture.h"
#include "support/PowerControllerFixture.h"
#include "support/VMServiceFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

using namespace halvane;
using namespace std::chrono_literals;
using ServiceFixture = test::VMServiceFixture;
using Role = VMRunSession::Role;

namespace {

// Category under which LogCapture collects the service's lines; every log assertion below reads
// only this category.
const QString ServiceLogCategory = QStringLiteral("VMService");

// Drives the task and returns the HalvaneError it threw, or nullopt if it finished. The task is
// taken by value, so the temporary Task returned by a service call can be passed in directly.
template<typename T>
std::optional<HalvaneError> failureOf(ServiceFixture &f, Task<T> task)
{
    return test::halvaneErrorOf([&] { f.under->drive(task); });
}

// Whether the task failed, with any error.
bool fails(ServiceFixture &f, Task<void> task)
{
    // Unlike failureOf, any std::exception counts here, so the caller does not depend on the
    // error's type. This is used where only the fact of failure matters, as with failing saves.
    try {
        f.under->drive(task);
    } catch (const std::exception &) {
        return true;
    }
    return false;
}

// The VM's UUID without braces, in upper case. Keychain accounts are matched against this form,
// and the rename log line prints it too.
QString upperID(const VMRecord &vm)
{
    return vm.id().toString(QUuid::WithoutBraces).toUpper();
}

// Adds and saves one snapshot row tied to vm, so that deletion can be shown to remove only that
// VM's snapshots. The fixed creation time is never checked.
void addSnapshotRecord(ServiceFixture &f, const VMRecord &vm, const QString &name)
{
    VMSnapshot::Fields fields;
    fields.id = QUuid::createUuid();
    fields.vmID = vm.id();
    fields.name = name;
    fields.createdAt = QDateTime(QDate(2025, 6, 2), QTime(10, 0), Qt::UTC);
    f.context().insert(std::make_shared<VMSnapshot>(fields));
    f.context().save();
}

// Every pending setup, seed disc folder and SSH key folder the VM can have.
void giveEverySideFile(ServiceFixture &f, const VMRecord &vm)
{
    // All three drafts are saved under the same VM id and bundle. After this call the deletion
    // tests expect exactly three keychain items under the VM's account.
    const VMBundle bundle(vm.vmPath());
    f.provisioningStore.save(MacProvisioningDraft{{QStringLiteral("Ada Lovelace"), QStringLiteral("ada"), true, false},
                                                  QStringLiteral("pw-mac")},
                             vm.id(), bundle);
    f.windowsStore.save(WindowsSetupDraft{{QStringLiteral("Ada"), {}, {}, {}, false}, QStringLiteral("pw-win")},
                        vm.id(), bundle);
    LinuxCloudSetupDraft cloud;
    cloud.request.username = QStringLiteral("alice");
    cloud.request.hostname = QStringLiteral("dev-box");
    cloud.password = QStringLiteral("pw-linux");
    f.cloudStore.save(cloud, vm.id(), bundle);
    const QString seed = CloudInitSeedDisc::seedFolder(vm.id(), f.seedRoot());
    // Inside this void helper, a failing QVERIFY only returns from the helper; the test is marked
    // failed, but the caller carries on.
    QVERIFY(QDir().mkpath(seed));
    // The file contents do not matter; later checks only test whether the seed and key folders
    // exist.
    files::writeInPlace(seed + QStringLiteral("/seed.iso"), "seed");
    const QString keys = GuestKeyStore::directory(vm.id());
    QVERIFY(QDir().mkpath(keys));
    files::writeInPlace(keys + QStringLiteral("/id_ed25519"), "key");
    // Also gives the VM one snapshot, so deletion can be seen to drop it.
    addSnapshotRecord(f, vm, QStringLiteral("Before update"));
}

// Counts the keychain items whose account is the VM's upper-case ID, whatever service they were
// stored under.
int keychainItemsOf(ServiceFixture &f, const VMRecord &vm)
{
    int count = 0;
    for (const InMemoryKeychain::Item &item : f.items.items()) {
        if (item.account == upperID(vm))
            ++count;
    }
    return count;
}

// Matches by id, not by pointer.
bool hasVM(const VMServiceProtocol::VMList &list, const QUuid &id)
{
    for (const auto &vm : list) {
        if (vm->id() == id)
            return true;
    }
    return false;
}

// Rows for the data-driven deletion test. Each row says whether the VM is running when it is
// deleted and whether it is erased instead of moved to the Trash.
const struct DeleteCase
{
    const char *name;
    bool running;
    bool permanently;
} deleteCases[] = {
    {"running VM erased", true, true},
    {"stopped VM to the Trash", false, false},
};

// Each row gives the typed text, the expected new name and the expected error kind. The fixture
// always holds "Debian" and "Fedora", so the rows test trimming, case-insensitive collisions and
// invalid names against those two.
const struct RenameCase
{
    const char *name;
    const char *typed;
    const char *expectedName; // nullptr: unchanged
    std::optional<HalvaneError::Kind> error;
} renameCases[] = {
    {"trimmed of spaces and line breaks", "  Debian Testing \n", "Debian Testing", std::nullopt},
    {"own name in other letter case with a trailing space", "debian ", "debian", std::nullopt},
    {"exact current name", "Debian", nullptr, std::nullopt},
    {"another VM's name in other letter case", "FEDORA", nullptr, HalvaneError::Kind::vmNameCollision},
    {"another VM's name after trimming", " Fedora\t", nullptr, HalvaneError::Kind::vmNameCollision},
    {"leading period", ".hidden", nullptr, HalvaneError::Kind::invalidConfiguration},
    {"only spaces", "   ", nullptr, HalvaneError::Kind::invalidConfiguration},
};

} // namespace

// Qt Test class: each private slot is one test, and a slot ending in _data supplies the rows for
// the slot of the same name.
class TestVMService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The power controller, watchers and status recorder must all use the fixture's own engine,
    // and the store and power controller must publish through the service itself.
    void componentsShareTheEngine()
    {
        ServiceFixture f;
        QCOMPARE(&f.service->power().engine(), static_cast<VMEngineProtocol *>(&f.engine));
        QCOMPARE(&f.service->watchers().engine(), static_cast<VMEngineProtocol *>(&f.engine));
        QCOMPARE(f.service->statusRecorder().engine(), static_cast<VMEngineProtocol *>(&f.engine));
        QCOMPARE(f.service->store().publisher(), static_cast<VMRecordPublishing *>(f.service.get()));
        QCOMPARE(f.service->power().owner(), static_cast<VMRecordPublishing *>(f.service.get()));
        // Default intervals and the guest identity reset retry count.
        QCOMPARE(f.service->cloudSetupPollInterval(), Milliseconds(10s));
        QCOMPARE(f.service->guestIdentityResetPollInterval(), Milliseconds(3s));
        QCOMPARE(f.service->guestIdentityResetAttempts(), 100);
        QCOMPARE(f.service->linuxInstallPollInterval(), Milliseconds(20s));
        // A value set on the service must be visible in the watchers' own field.
        f.service->setLinuxInstallPollInterval(5s);
        QCOMPARE(f.service->watchers().linuxInstallPollInterval, Milliseconds(5s));
    }

    void observersSeeTheListAndThePhase()
    {
        ServiceFixture f;
        auto context = std::make_unique<QObject>();
        QList<int> sizes;
        // Observing calls back at once with the current list, which is why a single 0 is recorded
        // before any VM is added.
        f.service->observeVms(context.get(), [&](const VMServiceProtocol::VMList &list) { sizes.append(list.size()); });
        QCOMPARE(sizes, QList<int>({0}));
        f.addVM(QStringLiteral("Debian"));
        QCOMPARE(sizes.last(), 1);
        const qsizetype seen = sizes.size();
        // Destroying the context object ends the observation, so adding "Fedora" must not append a
        // size.
        context.reset();
        f.addVM(QStringLiteral("Fedora"));
        QCOMPARE(sizes.size(), seen);

        QList<std::optional<MacOSInstallPhase>> phases;
        QObject phaseContext;
        // The phase observer is also called at once, with nullopt because no install is running.
        // It is called again for each phase reported through the creator's callback, which gives
        // two entries.
        f.service->observeMacOSInstallPhase(&phaseContext, [&](const std::optional<MacOSInstallPhase> &phase) {
            phases.append(phase);
        });
        f.service->creator().onInstallPhase()(MacOSInstallPhase::preparingBundle());
        QCOMPARE(phases.size(), 2);
        QVERIFY(!phases.first());
        QCOMPARE(phases.last(), std::optional<MacOSInstallPhase>(MacOSInstallPhase::preparingBundle()));
    }

    void callbacksDoNothingOnceTheServiceIsReleased()
    {
        ServiceFixture f;
        auto vm = f.runningVM(QStringLiteral("Windows 11"), VMOSType::windows);
        // Copies of the service's callbacks are kept before the service is released. Afterwards
        // they must do nothing.
        const VMInstallationWatchers::WindowsSetupFinished finished = f.service->watchers().onWindowsSetupFinished();
        const VMCreationService::InstallPhaseCallback phase = f.service->creator().onInstallPhase();
        QVERIFY(finished && phase);
        f.service.reset();
        const int stopsBefore = f.engine.gracefulStops + f.engine.forcedStops;

        phase(MacOSInstallPhase::preparingBundle());
        // The Windows callback still returns a valid Task that is already done, so a caller can
        // drive it without checking.
        Task<void> late = finished(vm);
        QVERIFY(late.isValid());
        QVERIFY(late.isDone());
        f.under->settle();
        // No stop was attempted, and the engine still reports the VM as running.
        QCOMPARE(f.engine.gracefulStops + f.engine.forcedStops, stopsBefore);
        QCOMPARE(f.engine.status(vm->id()), std::optional<VMStatus>(VMStatus::running));
        // The VM is stopped directly on the engine because the service is gone.
        f.under->drive(f.engine.stop(vm->id(), true));
    }

    // --- Restart ------------------------------------------------------------------------

    void restart()
    {
        ServiceFixture f;
        auto vm = f.runningVM(QStringLiteral("Debian"));
        LogCapture capture;
        f.under->drive(f.service->restartVM(vm));
        // runningVM already launched once, so a restart shows up as one graceful stop plus a
        // second launch, with both the record and the engine ending in the running state.
        QCOMPARE(f.engine.gracefulStops, 1);
        QCOMPARE(f.engine.launches, 2);
        QCOMPARE(vm->status(), VMStatus::running);
        QCOMPARE(f.engine.status(vm->id()), std::optional<VMStatus>(VMStatus::running));
        QVERIFY(capture.messages(ServiceLogCategory).contains(QStringLiteral("Restarted VM: Debian")));

        // A paused VM can be restarted as well, which brings launches to 3.
        f.under->drive(f.service->pauseVM(vm));
        f.under->drive(f.service->restartVM(vm));
        QCOMPARE(f.engine.launches, 3);
        QCOMPARE(vm->status(), VMStatus::running);
        f.under->drive(f.service->stopVM(vm, true));
    }

    void restartRefusals()
    {
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        // A stopped VM is refused with vmNotRunning, which carries its name.
        QCOMPARE(failureOf(f, f.service->restartVM(vm)), std::optional(HalvaneError::vmNotRunning(QStringLiteral("Debian"))));
        // Setting the status only on the record passes the running check, so the busy gate is what
        // refuses the next call.
        vm->setStatus(VMStatus::running);
        f.gate.begin(vm->id(), vm->name());
        QCOMPARE(failureOf(f, f.service->restartVM(vm)), std::optional(HalvaneError::vmBusy(QStringLiteral("Debian"))));
        // Neither refusal reached the engine.
        QCOMPARE(f.engine.gracefulStops + f.engine.launches, 0);
    }

    void restartWhoseStartFails()
    {
        ServiceFixture f;
        auto vm = f.runningVM(QStringLiteral("Debian"));
        // The stop succeeds but the relaunch fails. launches reaches 2 because the failed attempt
        // is counted, and the restart reports an error.
        f.under->injectFault(vm->id(), test::EngineUnderTest::Fault::launch);
        QVERIFY(failureOf(f, f.service->restartVM(vm)));
        // The engine may either have dropped the VM or report some status other than running; both
        // are accepted.
        QVERIFY(!f.engine.status(vm->id()) || *f.engine.status(vm->id()) != VMStatus::running);
        QCOMPARE(f.engine.launches, 2);
    }

    // --- Installation completion --------------------------------------------------------

    void completionRefusesAndSkips()
    {
        ServiceFixture f;
        auto mac = f.addVM(QStringLiteral("Sonoma"), VMOSType::macOS);
        // A macOS VM with a pending image is refused: completion is only for VMs installed from an
        // ISO.
        mac->setPendingInstallerImagePath(QStringLiteral("/isos/x.iso"));
        QCOMPARE(failureOf(f, f.service->completeInstallation(mac)),
                 std::optional(HalvaneError::invalidConfiguration(
                     QStringLiteral("Only VMs installed from an ISO can finish the installer boot flow."))));

        auto blank = f.addVM(QStringLiteral("Debian"));
        // A path made only of whitespace counts as no pending installer. Completion leaves the
        // value as it is, saves nothing and logs nothing.
        blank->setPendingInstallerImagePath(QStringLiteral(" \n\t"));
        f.context().save();
        // The spy is attached after the save above, so it counts only saves made by
        // completeInstallation.
        QSignalSpy saves(&f.context(), &ModelContext::didSave);
        LogCapture capture;
        f.under->drive(f.service->completeInstallation(blank));
        QCOMPARE(blank->pendingInstallerImagePath(), std::optional<QString>(QStringLiteral(" \n\t")));
        QCOMPARE(saves.count(), 0);
        QVERIFY(capture.messages(ServiceLogCategory).isEmpty());

        auto windows = f.addVM(QStringLiteral("Windows 11"), VMOSType::windows);
        windows->setPendingInstallerImagePath(QStringLiteral("/isos/win.iso"));
        windows->setStatus(VMStatus::running);
        // A running Windows VM is refused, and its installer path is kept.
        QCOMPARE(failureOf(f, f.service->completeInstallation(windows)),
                 std::optional(HalvaneError::invalidConfiguration(
                     QStringLiteral("Shut down the VM before removing the installer image."))));
        QCOMPARE(windows->pendingInstallerImagePath(), std::optional<QString>(QStringLiteral("/isos/win.iso")));
    }

    void completionOfAWindowsVM()
    {
        ServiceFixture f;
        auto vm = f.runningVM(QStringLiteral("Windows 11"), VMOSType::windows);
        const VMBundle bundle(vm->vmPath());
        f.windowsStore.save(WindowsSetupDraft{{QStringLiteral("Ada"), {}, {}, {}, false}, QStringLiteral("pw")},
                            vm->id(), bundle);
        const auto session = f.service->currentRunSession(vm->id());
        // Registers a Windows setup watcher that only waits for cancellation, so that completion
        // can be seen removing it.
        session->startWatcher(Role::windowsSetup, [clock = &f.under->clock()](VMRunSession::Ticket) -> Task<void> {
            return test::waitUntilCancelled(clock);
        });
        // The VM is stopped gracefully first because completion refuses a running VM.
        f.under->drive(f.service->stopVM(vm, false));
        vm->setPendingInstallerImagePath(QStringLiteral("/isos/win.iso"));
        f.context().save();
        LogCapture capture;

        f.under->drive(f.service->completeInstallation(vm));

        // Completion clears the path, stamps updatedAt with the fixture clock and saves. It also
        // deletes the setup file and its keychain password and drops the watcher.
        QCOMPARE(vm->pendingInstallerImagePath(), std::nullopt);
        QCOMPARE(vm->updatedAt(), f.under->clock().now());
        QVERIFY(!f.context().hasChanges());
        QVERIFY(!QFileInfo::exists(bundle.filePath(VMBundle::windowsSetupFileName)));
        QCOMPARE(keychainItemsOf(f, *vm), 0);
        QVERIFY(!session->hasWatcher(Role::windowsSetup));
        QVERIFY(capture.messages(ServiceLogCategory).contains(QStringLiteral("Completed installation for VM: Windows 11")));
    }

    void completionWhoseSaveFails()
    {
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        vm->setPendingInstallerImagePath(QStringLiteral("/isos/debian.iso"));
        f.context().save();
        // With saves failing, the error propagates, yet the in-memory path is already cleared and
        // not restored.
        f.failSaves(true);
        QVERIFY(fails(f, f.service->completeInstallation(vm)));
        QCOMPARE(vm->pendingInstallerImagePath(), std::nullopt);
        f.failSaves(false);
    }

    // --- Unattended Windows setup -------------------------------------------------------

    void unattendedSetupFinishes()
    {
        ServiceFixture f;
        auto vm = f.runningVM(QStringLiteral("Windows 11"), VMOSType::windows);
        vm->setPendingInstallerImagePath(QStringLiteral("/isos/win.iso"));
        f.context().save();
        const VMBundle bundle(vm->vmPath());
        f.windowsStore.save(WindowsSetupDraft{{QStringLiteral("Ada"), {}, {}, {}, false}, QStringLiteral("pw")},
                            vm->id(), bundle);
        LogCapture capture;

        // Invokes the watcher's callback directly, as if setup had just finished.
        f.under->drive(f.service->watchers().onWindowsSetupFinished()(vm));

        // The expected sequence is one graceful stop, no forced stop and a relaunch. The path is
        // cleared and the setup file removed, and the VM ends up running again.
        QCOMPARE(f.engine.gracefulStops, 1);
        QCOMPARE(f.engine.forcedStops, 0);
        QCOMPARE(f.engine.launches, 2);
        QCOMPARE(vm->pendingInstallerImagePath(), std::nullopt);
        QVERIFY(!QFileInfo::exists(bundle.filePath(VMBundle::windowsSetupFileName)));
        QCOMPARE(vm->status(), VMStatus::running);
        QVERIFY(capture.messages(ServiceLogCategory).contains(QStringLiteral("Completed installation for VM: Windows 11")));
        f.under->drive(f.service->stopVM(vm, true));
    }

    // A guest that ignores the shutdown and still runs after a minute is powered off before
    // the next start, so it never runs twice and its record never claims a stop it did not make.
    void unattendedSetupForcesAGuestThatKeepsRunning()
    {
        ServiceFixture f;
        auto vm = f.runningVM(QStringLiteral("Windows 11"), VMOSType::windows);
        vm->setPendingInstallerImagePath(QStringLiteral("/isos/win.iso"));
        f.context().save();
        f.engine.ignoreGracefulStop = true;
        // The count is taken here so that only the reads made while waiting for the stop are
        // measured.
        const int readsBefore = f.engine.statusReads;
        const QDateTime began = f.under->clock().now();

        f.under->drive(f.service->watchers().onWindowsSetupFinished()(vm));

        // These checks are lower bounds only: at least 60 status reads and at least 59 seconds on
        // the fixture clock before the guest is forced off.
        QVERIFY(f.engine.statusReads - readsBefore >= 60);
        QVERIFY(f.under->clock().now() >= began.addSecs(59));
        // Exactly one forced stop follows, then a relaunch. The engine and the record agree that
        // the VM is running.
        QCOMPARE(f.engine.forcedStops, 1);
        QCOMPARE(f.engine.launches, 2);
        QCOMPARE(vm->pendingInstallerImagePath(), std::nullopt);
        QCOMPARE(vm->status(), VMStatus::running);
        QCOMPARE(f.engine.status(vm->id()), std::optional<VMStatus>(VMStatus::running));
        f.engine.ignoreGracefulStop = false;
        f.under->drive(f.service->stopVM(vm, true));
    }

    void unattendedSetupGivesUpWhenTheForcedStopFails()
    {
        ServiceFixture f;
        auto vm = f.runningVM(QStringLiteral("Windows 11"), VMOSType::windows);
        vm->setPendingInstallerImagePath(QStringLiteral("/isos/win.iso"));
        f.context().save();
        f.engine.ignoreGracefulStop = true;
        // Both the graceful and the forced stop fail, so the setup gives up.
        f.engine.failForcedStop = true;
        LogCapture capture;

        f.under->drive(f.service->watchers().onWindowsSetupFinished()(vm));

        // drive returns normally because the failure is logged, not thrown. There is no relaunch,
        // the installer path is kept, and the log line includes the stop error's text.
        QCOMPARE(f.engine.launches, 1);
        QCOMPARE(vm->pendingInstallerImagePath(), std::optional<QString>(QStringLiteral("/isos/win.iso")));
        QVERIFY(capture.messages(ServiceLogCategory).contains(
            QStringLiteral("Could not finish the unattended Windows setup for Windows 11: "
                           "Failed to stop VM: The machine would not stop (injected).")));
        f.engine.ignoreGracefulStop = false;
        f.engine.failForcedStop = false;
        // Clears the faults and stops the VM through the engine, bypassing the service.
        f.under->drive(f.engine.stop(vm->id(), true));
    }

    void unattendedSetupLogsAFailedStart()
    {
        ServiceFixture f;
        auto vm = f.runningVM(QStringLiteral("Windows 11"), VMOSType::windows);
        vm->setPendingInstallerImagePath(QStringLiteral("/isos/win.iso"));
        f.context().save();
        // Here the stop works but the relaunch fails. The path is already cleared by then, and
        // only the log prefix is matched because the rest comes from the injected fault.
        f.under->injectFault(vm->id(), test::EngineUnderTest::Fault::launch);
        LogCapture capture;

        f.under->drive(f.service->watchers().onWindowsSetupFinished()(vm));

        QCOMPARE(vm->pendingInstallerImagePath(), std::nullopt);
        bool logged = false;
        for (const QString &line : capture.messages(ServiceLogCategory))
            logged = logged || line.startsWith(QStringLiteral("Could not finish the unattended Windows setup for Windows 11: "));
        QVERIFY(logged);
    }

    // --- Delete -------------------------------------------------------------------------

    void deleteRemovesEverything_data()
    {
        // Rows carry only an index into deleteCases; the test looks up the rest of the row itself.
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(std::size(deleteCases)); ++i)
            QTest::newRow(deleteCases[i].name) << i;
    }

    void deleteRemovesEverything()
    {
        QFETCH(int, index);
        const DeleteCase &c = deleteCases[index];
        ServiceFixture f;
        auto vm = c.running ? f.runningVM(QStringLiteral("Debian")) : f.addVM(QStringLiteral("Debian"));
        auto other = f.addVM(QStringLiteral("Fedora"));
        // The other VM gets a snapshot too, so the test can check that deletion leaves it in
        // place.
        giveEverySideFile(f, *vm);
        addSnapshotRecord(f, *other, QStringLiteral("Other's"));
        // Three keychain items confirm that the side data exists before the delete.
        QVERIFY(keychainItemsOf(f, *vm) == 3);
        const QString bundlePath = vm->vmPath();
        // The session is taken before deletion. It may be null for the stopped row, so it is
        // checked further down only when present.
        const auto session = f.service->currentRunSession(vm->id());
        LogCapture capture;

        f.under->drive(f.service->deleteVM(vm, c.permanently));

        // There must be exactly one disposal of the bundle directory, carrying the permanently
        // flag, and the folder must be gone afterwards.
        QCOMPARE(f.disposer->calls.size(), 1);
        QCOMPARE(f.disposer->calls.first().directory, bundlePath);
        QCOMPARE(f.disposer->calls.first().permanently, c.permanently);
        QVERIFY(!QFileInfo::exists(bundlePath));
        QVERIFY(!f.engine.status(vm->id()));
        // A running VM is forced off once, and a stopped one is not stopped at all.
        QCOMPARE(f.engine.forcedStops, c.running ? 1 : 0);
        QCOMPARE(keychainItemsOf(f, *vm), 0);
        QVERIFY(!QFileInfo::exists(CloudInitSeedDisc::seedFolder(vm->id(), f.seedRoot())));
        QVERIFY(!QFileInfo::exists(GuestKeyStore::directory(vm->id())));
        // Only the deleted VM's snapshots are removed; the other VM's snapshot survives.
        QVERIFY(f.context().snapshots(vm->id()).isEmpty());
        QCOMPARE(f.context().snapshots(other->id()).size(), 1);
        QVERIFY(!f.context().vmRecord(vm->id()));
        QVERIFY(f.context().vmRecord(other->id()));
        // The deletion is saved, leaving no pending changes.
        QVERIFY(!f.context().hasChanges());
        QVERIFY(!hasVM(f.service->vms(), vm->id()));
        QVERIFY(hasVM(f.service->vms(), other->id()));
        QVERIFY(!f.service->currentRunSession(vm->id()));
        if (session)
            QVERIFY(session->isClosed());
        QVERIFY(!f.gate.isBusy(vm->id()));
        // In the Trash row, the log names the destination that the fixture's disposer reports.
        const QString line = c.permanently
                                 ? QStringLiteral("Deleted VM: Debian (erased permanently)")
                                 : QStringLiteral("Deleted VM: Debian (moved to Trash: "
                                                  "/home/user/.local/share/Trash/files/Debian.halvane)");
        QVERIFY2(capture.messages(ServiceLogCategory).contains(line), qPrintable(capture.messages(ServiceLogCategory).join(u'\n')));
    }

    void deleteWhoseForcedStopFails()
    {
        ServiceFixture f;
        auto vm = f.runningVM(QStringLiteral("Debian"));
        f.engine.failForcedStop = true;

        const std::optional<HalvaneError> failure = failureOf(f, f.service->deleteVM(vm, true));

        // The stop failure comes back as vmStopFailed. The bundle, record, list entry and running
        // status all remain, the disposer is never called, and the gate is released.
        QCOMPARE(failure, std::optional(HalvaneError::vmStopFailed(QStringLiteral("The machine would not stop (injected)."))));
        QVERIFY(QFileInfo::exists(vm->vmPath()));
        QVERIFY(f.context().vmRecord(vm->id()));
        QVERIFY(hasVM(f.service->vms(), vm->id()));
        QCOMPARE(vm->status(), VMStatus::running);
        QVERIFY(f.disposer->calls.isEmpty());
        QVERIFY(!f.gate.isBusy(vm->id()));
        // The status watch follows the engine again: a guest that powers off is recorded.
        const auto session = f.service->currentRunSession(vm->id());
        QVERIFY(session && session->hasWatcher(Role::engineStatus));
        // Pending work is settled before the guest powers off, then the test drives until the
        // record reads stopped.
        f.under->settle();
        f.under->guestPowersOff(vm->id());
        QVERIFY(f.under->driveUntil([&] { return vm->status() == VMStatus::stopped; }));
    }

    void deleteWhoseDisposalFails()
    {
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        giveEverySideFile(f, *vm);
        // When disposal fails, the error is wrapped as vmDeleteFailed with the inner error's text,
        // and every side file, keychain item, snapshot, record and list entry stays.
        f.disposer->failure = HalvaneError::invalidConfiguration(QStringLiteral("disk on fire"));

        const std::optional<HalvaneError> failure = failureOf(f, f.service->deleteVM(vm, false));

        QCOMPARE(failure, std::optional(HalvaneError::vmDeleteFailed(QStringLiteral("Invalid configuration: disk on fire"))));
        QVERIFY(QFileInfo::exists(VMBundle(vm->vmPath()).filePath(VMBundle::windowsSetupFileName)));
        QCOMPARE(keychainItemsOf(f, *vm), 3);
        QVERIFY(QFileInfo::exists(CloudInitSeedDisc::seedFolder(vm->id(), f.seedRoot())));
        QVERIFY(QFileInfo::exists(GuestKeyStore::directory(vm->id())));
        QCOMPARE(f.context().snapshots(vm->id()).size(), 1);
        QVERIFY(f.context().vmRecord(vm->id()));
        QVERIFY(hasVM(f.service->vms(), vm->id()));
        QVERIFY(!f.gate.isBusy(vm->id()));
    }

    void deleteOfAVMWhoseFolderIsGone()
    {
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        giveEverySideFile(f, *vm);
        // The bundle folder is removed beforehand. The disposer is then not called, yet the
        // record, keychain items and key folder are still removed, and the missing path is logged.
        QVERIFY(QDir(vm->vmPath()).removeRecursively());
        LogCapture capture;

        f.under->drive(f.service->deleteVM(vm, true));

        QVERIFY(f.disposer->calls.isEmpty());
        QVERIFY(!f.context().vmRecord(vm->id()));
        QVERIFY(!hasVM(f.service->vms(), vm->id()));
        QCOMPARE(keychainItemsOf(f, *vm), 0);
        QVERIFY(!QFileInfo::exists(GuestKeyStore::directory(vm->id())));
        QVERIFY(capture.messages(ServiceLogCategory).contains(
            QStringLiteral("Removed the record of VM Debian; no files were found at ") + vm->vmPath()));
    }

    void deleteOfABusyVM()
    {
        ServiceFixture f;
        auto vm = f.runningVM(QStringLiteral("Debian"));
        f.gate.begin(vm->id(), vm->name());
        // A busy VM is refused before anything is stopped, and its engine status watcher stays in
        // place.
        QCOMPARE(failureOf(f, f.service->deleteVM(vm, true)), std::optional(HalvaneError::vmBusy(QStringLiteral("Debian"))));
        QCOMPARE(f.engine.forcedStops, 0);
        QVERIFY(f.service->currentRunSession(vm->id())->hasWatcher(Role::engineStatus));
        QVERIFY(QFileInfo::exists(vm->vmPath()));
        f.gate.release(vm->id());
        f.under->drive(f.service->stopVM(vm, true));
    }

    void deleteWithoutALibraryStore()
    {
        // Even without a library store, delete removes the bundle and the list keeps only the
        // other VM.
        ServiceFixture f({.withLibraryStore = false});
        auto vm = f.addVM(QStringLiteral("Debian"));
        auto other = f.addVM(QStringLiteral("Fedora"));
        f.under->drive(f.service->deleteVM(vm, true));
        QVERIFY(!QFileInfo::exists(vm->vmPath()));
        QCOMPARE(f.service->vms().size(), 1);
        QCOMPARE(f.service->vms().first(), other);
    }

    void deleteWhoseSaveFails()
    {
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        auto other = f.addVM(QStringLiteral("Fedora"));
        other->setNotes(QStringLiteral("not saved yet")); // the deletion's save carries this update
        f.failSaves(true);
        // The failure comes from the save, but by then the bundle is gone, the VM has left the
        // list and the gate is free.
        QVERIFY(fails(f, f.service->deleteVM(vm, true)));
        f.failSaves(false);
        QVERIFY(!QFileInfo::exists(vm->vmPath()));
        QVERIFY(!hasVM(f.service->vms(), vm->id()));
        QVERIFY(!f.gate.isBusy(vm->id()));
    }

    // --- Rename -------------------------------------------------------------------------

    void rename_data()
    {
        QTest::addColumn<int>("index");
        // As with deletion, each row is just an index into renameCases.
        for (int i = 0; i < int(std::size(renameCases)); ++i)
            QTest::newRow(renameCases[i].name) << i;
    }

    void rename()
    {
        QFETCH(int, index);
        const RenameCase &c = renameCases[index];
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        f.addVM(QStringLiteral("Fedora"));
        const QDateTime updatedBefore = vm->updatedAt();
        // Advancing the clock makes a fresh updatedAt stamp distinguishable from the old one.
        f.under->clock().advance(5min);
        QSignalSpy saves(&f.context(), &ModelContext::didSave);
        LogCapture capture;

        const std::optional<HalvaneError> failure =
            failureOf(f, f.service->renameVM(vm, QString::fromUtf8(c.typed)));

        // Only the error kind is compared. For collisions the text must be the trimmed typed name,
        // e.g. " Fedora\t" yields "Fedora".
        QCOMPARE(failure ? std::optional(failure->kind()) : std::nullopt, c.error);
        if (c.error == HalvaneError::Kind::vmNameCollision)
            QCOMPARE(failure->text(), QString::fromUtf8(c.typed).trimmed());
        // On success there is one save and one log line with the upper-case ID and the new name.
        // The bundle folder keeps the name "Debian.halvane", so renaming leaves the files where
        // they are.
        if (c.expectedName) {
            QCOMPARE(vm->name(), QString::fromUtf8(c.expectedName));
            QCOMPARE(vm->updatedAt(), f.under->clock().now());
            QCOMPARE(saves.count(), 1);
            QCOMPARE(capture.messages(ServiceLogCategory),
                     QStringList({QStringLiteral("Renamed VM %1 to %2").arg(upperID(*vm), QString::fromUtf8(c.expectedName))}));
            QCOMPARE(QFileInfo(vm->vmPath()).fileName(), QStringLiteral("Debian.halvane"));
        } else {
            // The exact current name also ends up here: nothing changes, nothing is saved and
            // nothing is logged.
            QCOMPARE(vm->name(), QStringLiteral("Debian"));
            QCOMPARE(vm->updatedAt(), updatedBefore);
            QCOMPARE(saves.count(), 0);
            QVERIFY(capture.messages(ServiceLogCategory).isEmpty());
        }
    }

    void renameWorksWhileRunningAndBusy()
    {
        ServiceFixture f;
        auto vm = f.runningVM(QStringLiteral("Debian"));
        // Unlike restart and delete, renaming is allowed while the VM is running and the gate
        // marks it busy.
        f.gate.begin(vm->id(), vm->name());
        f.under->drive(f.service->renameVM(vm, QStringLiteral("Debian 13")));
        QCOMPARE(vm->name(), QStringLiteral("Debian 13"));
        f.gate.release(vm->id());
        f.under->drive(f.service->stopVM(vm, true));
    }

    void renameWithoutALibraryStore()
    {
        ServiceFixture f({.withLibraryStore = false});
        auto vm = f.addVM(QStringLiteral("Debian"));
        f.addVM(QStringLiteral("Fedora"));
        // Without a library store, a case-insensitive collision with the other VM is still caught,
        // while a free name goes through.
        QCOMPARE(failureOf(f, f.service->renameVM(vm, QStringLiteral("fedora"))),
                 std::optional(HalvaneError::vmNameCollision(QStringLiteral("fedora"))));
        f.under->drive(f.service->renameVM(vm, QStringLiteral("Trixie")));
        QCOMPARE(vm->name(), QStringLiteral("Trixie"));
    }
};

HALVANE_TEST_MAIN(TestVMService)
#include "tst_vmservice.moc"
