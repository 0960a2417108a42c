/*
 * Runs the VZEngine launch path against the simulated Virtualization layer and checks how it
 * cold-boots, resumes a saved state, discards a state it cannot use, refuses and keeps a state it
 * must not touch, and handles USB controllers, host lock and macOS account delivery. Each test
 * slot builds its own EngineFixture, launches, usually suspends through the suspend helper, then
 * alters the bundle, the host or the simulation and launches again. Failures are injected through
 * VZSimulation::Override, which holds only while it is in scope. Results are read from engine
 * status, the launch record, the stop reason, captured log lines and which saved-state files are
 * left in the bundle.
 */
#include "core/files/FileIO.h"
#include "core/host/HostCapabilities.h"
#include "core/logging/Logger.h"
#include "engine/VMInstanceController.h"
#include "engine/VZEngine.h"
#include "models/HalvaneError.h"
#include "models/VMSnapshot.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZPlatformConfiguration.h"
#include "platform/virtualization/VZStartOptions.h"
#include "platform/virtualization/VZUSBController.h"
#include "support/ErrorCapture.h"
#include "support/HostDBusPeers.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"
#include "engine/VMConfigurationBuilder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

using namespace halvane;
using Kind = HalvaneError::Kind;
// Lets QTest::addColumn and QFETCH carry FreshStartReason::Kind values in the data-driven rows.
Q_DECLARE_METATYPE(halvane::FreshStartReason::Kind)

namespace {

// Log category whose messages the tests search for the engine's launch, restore and fallback
// lines.
const QString VZEngineLaunchCategory = QStringLiteral("VZEngine");
// Second text the launch error carries when a restore is refused because the host is locked.
const QString LockedText =
    QStringLiteral("This computer is locked, and a suspended VM can only resume while it is unlocked.");

// The order here is the order stateFiles reports names in, so comparisons against this list or
// against list literals depend on it; the tests expect the media file only when USB storage was
// attached.
const QStringList StateFamily{VMBundle::savedStateFileName, VMBundle::savedStateHashFileName,
                              VMBundle::savedStateDevicesFileName, VMBundle::savedStateMediaFileName};

// Which of the saved-state files the bundle holds.
QStringList stateFiles(const VMBundle &bundle)
{
    // Walks StateFamily rather than the directory, so files outside the family are ignored and an
    // empty list means none of the four exist.
    QStringList present;
    for (const QString &name : StateFamily) {
        if (QFileInfo::exists(bundle.filePath(name)))
            present.append(name);
    }
    return present;
}

// A machine-level failure injected into the first machine the engine makes.
struct Injection
{
    // Step of the simulated machine that fails, paired with the error it reports.
    VZSimulatedOperation operation;
    PlatformError error;
};

// Restoring a state failed for this reason; what the launch makes of it.
struct RestoreFailureCase
{
    // Row name for the data-driven test.
    const char *name;
    // Which machine step fails: restoring the state or resuming afterwards.
    VZSimulatedOperation operation;
    // Domain and code together form the PlatformError the machine reports.
    QString domain;
    int code;
    bool coldBoots; // otherwise the launch fails and the state stays
};

// The first five rows are failures the tests expect the engine to treat as a state that is
// unusable, so it deletes the state and cold-boots; the remaining rows, including any failure
// while resuming, make the launch fail with the state kept.
const RestoreFailureCase restoreFailureCases[] = {
    {"restore failure (12)", VZSimulatedOperation::restore, vzError::Domain, vzError::restore, true},
    {"invalid configuration (2)", VZSimulatedOperation::restore, vzError::Domain, vzError::invalidVirtualMachineConfiguration, true},
    {"file to read not found (260)", VZSimulatedOperation::restore, vzError::CocoaDomain, vzError::fileReadNoSuchFile, true},
    {"file to read corrupt (259)", VZSimulatedOperation::restore, vzError::CocoaDomain, vzError::fileReadCorruptFile, true},
    {"file not found (4)", VZSimulatedOperation::restore, vzError::CocoaDomain, vzError::fileNoSuchFile, true},
    {"save error (11)", VZSimulatedOperation::restore, vzError::Domain, vzError::save, false},
    {"internal error (1)", VZSimulatedOperation::restore, vzError::Domain, vzError::internalError, false},
    {"no permission (257)", VZSimulatedOperation::restore, vzError::CocoaDomain, vzError::fileReadNoPermission, false},
    {"system call (EIO)", VZSimulatedOperation::restore, vzError::PosixDomain, 5, false},
    {"restore failure while resuming", VZSimulatedOperation::resume, vzError::Domain, vzError::restore, false},
};

} // namespace

// Each private slot is one independent test with its own fixture, so no state carries between
// slots.
class VZEngineLaunchTest : public QObject
{
    Q_OBJECT

private:
    // Runs the launch task to completion; a failing launch throws out of f.drive, which callers
    // catch through test::halvaneErrorOf or try/catch.
    void launch(test::EngineFixture &f, const QUuid &id, const VMBundle &bundle, const VMAttachments &attachments = {})
    {
        f.drive(f.engine->launch(id, bundle, attachments));
    }

    // What the suspend path does: pause, write the configuration hash, save (with the
    // engine's companions), stop.
    void suspend(test::EngineFixture &f, const QUuid &id, const VMBundle &bundle)
    {
        // Pausing first gives saveState a stopped guest to write.
        f.drive(f.engine->pause(id));
        // The hash is written before the save so the next launch can compare it with the
        // configuration it reads then.
        files::writeAtomically(bundle.filePath(VMBundle::savedStateHashFileName),
                               VMSnapshot::configHash(bundle.readConfig()).toUtf8());
        f.drive(f.engine->saveState(id, bundle.filePath(VMBundle::savedStateFileName)));
        // stop followed by settle lets the stop finish, so the engine no longer reports a status
        // for the VM.
        f.drive(f.engine->stop(id, true));
        f.settle();
        QVERIFY(!f.engine->status(id));
    }

    // Precondition: the VM must be live, since the controller and its machine are dereferenced.
    int usbControllers(test::EngineFixture &f, const QUuid &id)
    {
        return int(f.engine->controller(id)->virtualMachine()->usbControllers().size());
    }

    QString restoredLine(const VMBundle &bundle)
    {
        // The expected log line names the bundle by the last component of its directory path.
        return QStringLiteral("Restored VM %1 from saved state").arg(QFileInfo(bundle.directoryPath()).fileName());
    }

private Q_SLOTS:
    // One VM goes cold boot, refused second launch, suspend, then resume from the state.
    void coldBootAndRestore()
    {
        test::EngineFixture f;
        const QUuid id = QUuid::createUuid();
        const VMBundle bundle = f.bundle(QStringLiteral("Ubuntu"));
        LogCapture capture;
        launch(f, id, bundle);
        QCOMPARE(f.engine->status(id), std::optional<VMStatus>(VMStatus::running));
        QCOMPARE(usbControllers(f, id), 1);
        // The expected fingerprint comes from a spec with no attachments and the controller forced
        // on, because every fresh boot adds one.
        VMDeviceSpec expected = VMConfigurationBuilder::buildSpec(bundle.readConfig(), bundle, {}, f.defaults);
        expected.hasUSBController = true;
        QCOMPARE(f.engine->launchRecord(id)->deviceFingerprint,
                 VZEngine::deviceFingerprint(expected, RosettaSupport::availability()));
        QVERIFY(capture.messages(VZEngineLaunchCategory).contains(QStringLiteral("Launched VM Ubuntu")));
        // A cold boot with no state on disk reports no restore and no fresh-start reason.
        QCOMPARE(f.engine->launchRestoredSavedState(id), std::optional<bool>(false));
        QCOMPARE(f.engine->launchFreshStartReason(id), std::nullopt); // there was no state to resume

        // A second launch of a live VM is refused.
        const auto running = test::halvaneErrorOf([&] { launch(f, id, bundle); });
        QVERIFY(running);
        QCOMPARE(running->kind(), Kind::vmAlreadyRunning);
        QCOMPARE(running->text(), QStringLiteral("Ubuntu"));

        // Advancing the fake clock one minute makes guest uptime at least 60000 ms, so a later
        // uptime not below it shows the guest resumed rather than rebooted.
        f.clock.advance(std::chrono::minutes(1));
        const quint64 uptime = f.engine->controller(id)->virtualMachine()->guestUptimeMilliseconds();
        QVERIFY(uptime >= 60000);
        suspend(f, id, bundle);
        // No USB storage was attached, so only three of the four files are written.
        QCOMPARE(stateFiles(bundle), (QStringList{VMBundle::savedStateFileName, VMBundle::savedStateHashFileName,
                                                  VMBundle::savedStateDevicesFileName}));
        launch(f, id, bundle);
        QVERIFY(capture.messages(VZEngineLaunchCategory).contains(restoredLine(bundle)));
        QCOMPARE(f.engine->launchRestoredSavedState(id), std::optional<bool>(true));
        QCOMPARE(f.engine->launchFreshStartReason(id), std::nullopt);
        QVERIFY2(f.engine->controller(id)->virtualMachine()->guestUptimeMilliseconds() >= uptime,
                 "the guest goes on where it was suspended");
        QCOMPARE(usbControllers(f, id), 1);
        // A successful restore consumes every state file, so a later launch cold-boots.
        QCOMPARE(stateFiles(bundle), QStringList());
        f.drive(f.engine->stop(id, true));
    }

    // Each row names a change to make after suspending and the fresh-start reason the launch must
    // report.
    void stateThatCannotBeUsedIsDiscarded_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<FreshStartReason::Kind>("reason");
        QTest::newRow("configuration changed") << "config" << FreshStartReason::Kind::configurationChanged;
        QTest::newRow("no hash file") << "hash" << FreshStartReason::Kind::configurationUnrecorded;
        QTest::newRow("empty hash file") << "empty" << FreshStartReason::Kind::configurationUnrecorded;
    }

    void stateThatCannotBeUsedIsDiscarded()
    {
        QFETCH(QString, change);
        QFETCH(FreshStartReason::Kind, reason);
        test::EngineFixture f;
        const QUuid id = QUuid::createUuid();
        const VMBundle bundle = f.bundle(QStringLiteral("Fedora"));
        launch(f, id, bundle);
        suspend(f, id, bundle);
        // 1024 * 1024 * 1024 = 1073741824 bytes; changing memory alters the configuration hash so
        // it no longer matches the stored one.
        if (change == u"config") {
            HalvaneVMConfig config = bundle.readConfig();
            config.memoryBytes = 1024ull * 1024 * 1024;
            config.write(bundle.filePath(VMBundle::configFileName));
        } else if (change == u"empty") {
            // An empty hash file is handled like a missing one: both report
            // configurationUnrecorded.
            files::writeInPlace(bundle.filePath(VMBundle::savedStateHashFileName), {});
        } else {
            QVERIFY(QFile::remove(bundle.filePath(VMBundle::savedStateHashFileName)));
        }
        LogCapture capture;
        launch(f, id, bundle);
        QVERIFY(!capture.messages(VZEngineLaunchCategory).contains(restoredLine(bundle)));
        // Each of these cases deletes the state and boots the guest afresh instead of failing.
        QCOMPARE(stateFiles(bundle), QStringList());
        QCOMPARE(f.engine->status(id), std::optional<VMStatus>(VMStatus::running));
        // The start can tell the user why the guest booted afresh.
        QCOMPARE(f.engine->launchRestoredSavedState(id), std::optional<bool>(false));
        // These reasons carry no detail text, unlike stateUnusable, which carries the platform
        // message.
        QCOMPARE(f.engine->launchFreshStartReason(id), std::optional(FreshStartReason{reason, {}}));
        f.drive(f.engine->stop(id, true));
    }

    // Each row changes what the saved devices record describes, which must refuse the launch
    // rather than cold-boot.
    void changedDevicesRefuseAndKeepTheState_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("shared folder added") << "share";
        QTest::newRow("USB disk replaced by another file") << "media";
        QTest::newRow("devices file of a third kind") << "devices";
    }

    void changedDevicesRefuseAndKeepTheState()
    {
        QFETCH(QString, change);
        test::EngineFixture f;
        const QUuid id = QUuid::createUuid();
        const VMBundle bundle = f.bundle(QStringLiteral("Debian"));
        VMAttachments attachments;
        // A 4096-byte file attached as USB storage makes the suspend also write the media file, so
        // all four state files exist.
        attachments.usbStorageDevices = {test::makeFile(f.dir.filePath(QStringLiteral("stick.img")), 4096)};
        launch(f, id, bundle, attachments);
        suspend(f, id, bundle);
        QCOMPARE(stateFiles(bundle), StateFamily);

        if (change == u"share") {
            QDir().mkpath(f.dir.filePath(QStringLiteral("Projects")));
            // A shared folder absent when the state was saved adds a device the state does not
            // know.
            attachments.sharedFolders = {{QUuid::createUuid(), f.dir.filePath(QStringLiteral("Projects")),
                                          QStringLiteral("Projects"), false}};
        } else if (change == u"media") {
            // The stick's path stays the same but now names a different file, so the check is on
            // the file itself, not only its path.
            const QString stick = attachments.usbStorageDevices.first();
            const QString other = test::makeFile(f.dir.filePath(QStringLiteral("other.img")), 4096);
            QVERIFY(QFile::remove(stick));
            QVERIFY(QFile::rename(other, stick));
        } else {
            // Overwrites the devices record with 64 'c' bytes, content unlike any record the
            // engine writes.
            files::writeInPlace(bundle.filePath(VMBundle::savedStateDevicesFileName), QByteArray(64, 'c'));
        }
        const auto error = test::halvaneErrorOf([&] { launch(f, id, bundle, attachments); });
        QVERIFY(error);
        QCOMPARE(error->kind(), Kind::suspendedStateHardwareChanged);
        QCOMPARE(error->text(), QStringLiteral("Debian"));
        // The refusal keeps every state file so the user can restore once the devices match again.
        QCOMPARE(stateFiles(bundle), StateFamily);
        // Neither status nor controller remains, so the refused launch left nothing running.
        QVERIFY(!f.engine->status(id));
        QVERIFY(!f.engine->controller(id));
    }

    void lockedMacKeepsTheStateUntilUnlocked()
    {
        test::EngineFixture f;
        const QUuid id = QUuid::createUuid();
        const VMBundle bundle = f.bundle(QStringLiteral("Alpine"));
        launch(f, id, bundle);
        suspend(f, id, bundle);
        // Checked before locking: saving is allowed for a Linux guest while the host is unlocked.
        QVERIFY(f.engine->canSaveStateNow(VMOSType::linux));
        // The fixture's own lock flag stands for the host's lock state in this test.
        f.locked = true;
        QVERIFY(!f.engine->canSaveStateNow(VMOSType::macOS));
        const auto error = test::halvaneErrorOf([&] { launch(f, id, bundle); });
        QVERIFY(error);
        QCOMPARE(error->kind(), Kind::suspendedStateRestoreFailed);
        QCOMPARE(error->text(), QStringLiteral("Alpine"));
        QCOMPARE(error->secondText(), LockedText);
        // The refusal deletes nothing: the three files written by the suspend remain.
        QCOMPARE(stateFiles(bundle).size(), 3);

        // Unlocking is enough for the same state to restore on the next launch.
        f.locked = false;
        LogCapture capture;
        launch(f, id, bundle);
        QVERIFY(capture.messages(VZEngineLaunchCategory).contains(restoredLine(bundle)));
        f.drive(f.engine->stop(id, true));
    }

    // The lock comes from logind over D-Bus, as the application reads it: a suspended VM is not
    // restored, and no VM is suspended, while the desktop is locked.
    void lockedDesktopFromLogind()
    {
        // Runs a private dbus-daemon; the test is skipped where the binary is missing.
        QTemporaryDir folder;
        test::PrivateDBusDaemon daemon;
        if (!daemon.start(folder.path()))
            QSKIP("dbus-daemon is not installed");
        // The fake logind answers on its own thread; the scope guard quits and joins it on every
        // exit, including an early return from a failed check.
        QThread logindThread;
        logindThread.start();
        test::FakeLogind logind;
        const auto stopThread = qScopeGuard([&logindThread] {
            logindThread.quit();
            logindThread.wait();
        });
        logind.answersByPID = false; // found the way a desktop-started application is
        QVERIFY(logind.publish(daemon.connect(QStringLiteral("logind")), &logindThread));
        test::EngineFixture f;
        HostCapabilities::Sources sources;
        // Points host capability lookup at the private bus and session c2, so the engine reads the
        // lock from the fake logind.
        sources.environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), daemon.address());
        sources.environment.insert(QStringLiteral("XDG_SESSION_ID"), QStringLiteral("c2"));
        // The override holds only until the end of this function.
        HostCapabilities::Override host(sources);
        f.useHostSessionLock();
        const QUuid id = QUuid::createUuid();
        const VMBundle bundle = f.bundle(QStringLiteral("Alpine"));
        launch(f, id, bundle);
        QVERIFY(f.engine->canSaveStateNow(VMOSType::linux));
        suspend(f, id, bundle);

        logind.session.locked = true;
        // Locking the session now refuses saving for a Linux guest as well.
        QVERIFY(!f.engine->canSaveStateNow(VMOSType::linux));
        const auto error = test::halvaneErrorOf([&] { launch(f, id, bundle); });
        QVERIFY(error);
        QCOMPARE(error->kind(), Kind::suspendedStateRestoreFailed);
        QCOMPARE(error->secondText(), LockedText);
        QCOMPARE(stateFiles(bundle).size(), 3);

        logind.session.locked = false;
        QVERIFY(f.engine->canSaveStateNow(VMOSType::linux));
        LogCapture capture;
        launch(f, id, bundle);
        QVERIFY(capture.messages(VZEngineLaunchCategory).contains(restoredLine(bundle)));
        f.drive(f.engine->stop(id, true));
        // At least one call reached the fake logind, so the lock state came over D-Bus.
        QVERIFY(logind.calls > 0);
    }

    // Every fresh boot gets the USB controller host devices are handed over on; a state saved
    // by a run without one restores without one.
    void usbControllerOfFreshBootsAndOldStates()
    {
        test::EngineFixture f;
        const QUuid id = QUuid::createUuid();
        const VMBundle bundle = f.bundle(QStringLiteral("Mint"));
        launch(f, id, bundle);
        QCOMPARE(usbControllers(f, id), 1);
        // Fingerprint of a fresh boot that has the controller, compared against the restored and
        // the legacy runs.
        const QString withController = f.engine->launchRecord(id)->deviceFingerprint;
        suspend(f, id, bundle);
        LogCapture capture;
        launch(f, id, bundle);
        QVERIFY(capture.messages(VZEngineLaunchCategory).contains(restoredLine(bundle)));
        QCOMPARE(usbControllers(f, id), 1);
        // A restore keeps the device set of the run that was saved, so the fingerprint matches.
        QCOMPARE(f.engine->launchRecord(id)->deviceFingerprint, withController);
        suspend(f, id, bundle);

        // A state from before devices were recorded, saved by a build whose machines had no
        // controller.
        QVERIFY(QFile::remove(bundle.filePath(VMBundle::savedStateDevicesFileName)));
        const QString statePath = bundle.filePath(VMBundle::savedStateFileName);
        QVERIFY(QFile::remove(statePath));
        {
            // Builds a state from a machine without a controller; the hash file from the earlier
            // suspend is still present and matches the configuration.
            VMDeviceSpec legacy = VMConfigurationBuilder::buildSpec(bundle.readConfig(), bundle, {}, f.defaults);
            legacy.hasUSBController = false;
            // The block ends the machine's lifetime before the engine launches.
            VZVirtualMachine machine(VMConfigurationBuilder::materialize(legacy, bundle.readConfig()));
            f.drive(machine.start());
            f.drive(machine.pause());
            f.drive(machine.saveMachineStateTo(statePath));
            f.drive(machine.stop());
        }
        // Clearing drops the earlier restored line, so the check below covers only this launch.
        capture.clear();
        launch(f, id, bundle);
        QVERIFY(capture.messages(VZEngineLaunchCategory).contains(restoredLine(bundle)));
        // The restored machine follows the saved one: no controller, and so a different
        // fingerprint.
        QCOMPARE(usbControllers(f, id), 0);
        QVERIFY(f.engine->launchRecord(id)->deviceFingerprint != withController);
        f.drive(f.engine->stop(id, true));
        // Lets the stop finish so the next launch starts from a stopped VM.
        f.settle();

        // The next fresh boot has it again.
        launch(f, id, bundle);
        QCOMPARE(usbControllers(f, id), 1);
        f.drive(f.engine->stop(id, true));
    }

    // One row per table entry; the row passes its index rather than copying the case.
    void restoreFailures_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(std::size(restoreFailureCases)); ++i)
            QTest::newRow(restoreFailureCases[i].name) << i;
    }

    void restoreFailures()
    {
        QFETCH(int, index);
        const RestoreFailureCase &c = restoreFailureCases[index];
        test::EngineFixture f;
        const QUuid id = QUuid::createUuid();
        const VMBundle bundle = f.bundle(QStringLiteral("Arch"));
        launch(f, id, bundle);
        suspend(f, id, bundle);

        // Both the machine error and the log and error texts carry this message.
        const PlatformError failure(c.domain, c.code, QStringLiteral("the injected reason"));
        VZSimulation::Settings settings = VZSimulation::current();
        // Only the first machine gets the failure, so a cold boot, which builds a second machine,
        // can succeed.
        int machines = 0;
        settings.onMachineCreated = [&](VZVirtualMachine *machine) {
            if (++machines == 1)
                machine->injectFailure(c.operation, failure);
        };
        // Injection stays active until the function returns, for both branches.
        VZSimulation::Override injecting(settings);
        LogCapture capture;
        const auto error = test::halvaneErrorOf([&] { launch(f, id, bundle); });
        if (c.coldBoots) {
            QVERIFY(!error);
            // Two machines show the fallback built a new machine instead of reusing the failed
            // one.
            QCOMPARE(machines, 2);
            QCOMPARE(stateFiles(bundle), QStringList());
            QVERIFY(capture.messages(VZEngineLaunchCategory).contains(
                QStringLiteral("Saved state of VM Arch is unusable (the injected reason); cold-booting instead")));
            QCOMPARE(f.engine->status(id), std::optional<VMStatus>(VMStatus::running));
            QCOMPARE(f.engine->launchRestoredSavedState(id), std::optional<bool>(false));
            QCOMPARE(f.engine->launchFreshStartReason(id),
                     std::optional(FreshStartReason{FreshStartReason::Kind::stateUnusable,
                                                    QStringLiteral("the injected reason")}));
            // The new run's record carries the fingerprint of the devices it boots, with the
            // controller.
            QCOMPARE(usbControllers(f, id), 1);
            // The cold boot's fingerprint is that of a fresh spec with the controller.
            VMDeviceSpec spec = VMConfigurationBuilder::buildSpec(bundle.readConfig(), bundle, {}, f.defaults);
            spec.hasUSBController = true;
            QCOMPARE(f.engine->launchRecord(id)->deviceFingerprint,
                     VZEngine::deviceFingerprint(spec, RosettaSupport::availability()));
            f.drive(f.engine->stop(id, true));
            return;
        }
        QVERIFY(error);
        QCOMPARE(error->kind(), Kind::suspendedStateRestoreFailed);
        QCOMPARE(error->text(), QStringLiteral("Arch"));
        QCOMPARE(error->secondText(), QStringLiteral("the injected reason"));
        // A single machine shows no fallback was tried.
        QCOMPARE(machines, 1);
        QCOMPARE(stateFiles(bundle).size(), 3);
        QVERIFY(capture.messages(VZEngineLaunchCategory).contains(
            QStringLiteral("Restoring VM Arch failed (the injected reason); keeping the saved state")));
        QVERIFY(!f.engine->status(id));
        QVERIFY(!f.engine->controller(id));
        // The failure is recorded as the stop reason, with the error's full description as its
        // message.
        const std::optional<VMStopReason> reason = f.engine->stopReason(id);
        QVERIFY(reason);
        QCOMPARE(reason->kind(), VMStopReason::Kind::failure);
        QCOMPARE(reason->message(), error->errorDescription());
    }

    // A restore error that would cold-boot when unlocked keeps the state when the host locks
    // during the restore.
    void unusableStateWhileLockedIsKept()
    {
        test::EngineFixture f;
        const QUuid id = QUuid::createUuid();
        const VMBundle bundle = f.bundle(QStringLiteral("Kali"));
        launch(f, id, bundle);
        suspend(f, id, bundle);
        // The Mac locks while the state is being read.
        VZSimulation::Settings settings = VZSimulation::current();
        // Every machine locks the host and fails its restore with a restore error, a code the
        // table marks as cold-booting.
        settings.onMachineCreated = [&](VZVirtualMachine *machine) {
            f.locked = true;
            machine->injectFailure(VZSimulatedOperation::restore,
                                   vzError::make(vzError::restore, QStringLiteral("locked keys")));
        };
        VZSimulation::Override injecting(settings);
        const auto error = test::halvaneErrorOf([&] { launch(f, id, bundle); });
        QVERIFY(error);
        QCOMPARE(error->kind(), Kind::suspendedStateRestoreFailed);
        // The error carries the platform message, not LockedText.
        QCOMPARE(error->secondText(), QStringLiteral("locked keys"));
        QCOMPARE(stateFiles(bundle).size(), 3);
    }

    // A stop that arrives while the state is being restored must fail the launch and keep the
    // state.
    void stopDuringRestoreKeepsTheState()
    {
        test::EngineFixture f;
        const QUuid id = QUuid::createUuid();
        const VMBundle bundle = f.bundle(QStringLiteral("Gentoo"));
        launch(f, id, bundle);
        suspend(f, id, bundle);
        LogCapture capture;
        // The task is started but not driven; settle then advances it until the VM reports
        // starting.
        Task<void> launching = f.engine->launch(id, bundle, {});
        f.settle();
        QCOMPARE(f.engine->status(id), std::optional<VMStatus>(VMStatus::starting));
        QVERIFY2(!f.engine->launchRecord(id), "the launch record comes only once the VM runs");
        // The stop is driven to completion before the launch task is driven.
        Task<void> stopping = f.engine->stop(id, true);
        f.drive(stopping);
        std::optional<HalvaneError> error;
        try {
            // Driving the interrupted launch throws its HalvaneError, which is kept for the checks
            // below.
            f.drive(launching);
        } catch (const HalvaneError &thrown) {
            error = thrown;
        }
        QVERIFY(error);
        QCOMPARE(error->kind(), Kind::vmSnapshotRestoreFailed);
        QVERIFY(capture.messages(VZEngineLaunchCategory).contains(
            QStringLiteral("Restoring VM Gentoo was interrupted by a stop request; keeping the saved state")));
        QCOMPARE(stateFiles(bundle).size(), 3);
        QVERIFY(!f.engine->status(id));
        // An interrupted restore is recorded as a forced stop.
        QCOMPARE(f.engine->stopReason(id)->kind(), VMStopReason::Kind::forced);
    }

    void failedColdBoot()
    {
        test::EngineFixture f;
        const QUuid id = QUuid::createUuid();
        const VMBundle bundle = f.bundle(QStringLiteral("Rocky"));
        VZSimulation::Settings settings = VZSimulation::current();
        // Every machine fails at start, so there is no fallback to another boot.
        settings.onMachineCreated = [](VZVirtualMachine *machine) {
            machine->injectFailure(VZSimulatedOperation::start, vzError::make(vzError::internalError, QStringLiteral("no boot")));
        };
        VZSimulation::Override injecting(settings);
        const auto error = test::halvaneErrorOf([&] { launch(f, id, bundle); });
        QVERIFY(error);
        QCOMPARE(error->kind(), Kind::vmStartupFailed);
        QCOMPARE(error->text(), QStringLiteral("no boot"));
        QVERIFY(!f.engine->status(id));
        // The start error's text becomes the failure stop reason.
        QCOMPARE(f.engine->stopReason(id), std::optional<VMStopReason>(VMStopReason::failure(QStringLiteral("no boot"))));

        // The next launch clears the old reason.
        VZSimulation::Override working(VZSimulation::Settings{&f.clock, {}, true, {}});
        launch(f, id, bundle);
        // A successful launch clears the stop reason left by the failed one.
        QVERIFY(!f.engine->stopReason(id));
        f.drive(f.engine->stop(id, true));
    }

    void unreadableConfigurationFailsBeforeAnything()
    {
        test::EngineFixture f;
        const QUuid id = QUuid::createUuid();
        const VMBundle bundle = f.bundle(QStringLiteral("Broken"));
        // A lone "{" makes the configuration unreadable.
        files::writeInPlace(bundle.filePath(VMBundle::configFileName), "{");
        bool threw = false;
        try {
            launch(f, id, bundle);
        } catch (const Error &) {
            threw = true;
        }
        QVERIFY(threw);
        // Reading fails before a controller is made and before a stop reason is recorded.
        QVERIFY(!f.engine->controller(id));
        QVERIFY(!f.engine->stopReason(id));
    }

    // A host that runs macOS guests delivers the account at the first start; a Linux host
    // refuses the guest itself and keeps the request.
    void macOSAccountProvisioning_data()
    {
        QTest::addColumn<bool>("macHost");
        QTest::newRow("host with macOS guests") << true;
        QTest::newRow("Linux host") << false;
    }

    void macOSAccountProvisioning()
    {
        QFETCH(bool, macHost);
        test::EngineFixture f;
        // An override with empty sources makes the host look like Linux; it stays empty on the
        // macOS host row.
        std::optional<HostCapabilities::Override> linux;
        if (!macHost)
            linux.emplace(HostCapabilities::Sources{});
        // Builds a macOS guest configuration with platform identity and auxiliary storage created
        // from the same hardware model.
        const VZMacHardwareModel model(2, QVersionNumber(14));
        HalvaneVMConfig config = test::engineLinuxConfig();
        config.os = VMOSType::macOS;
        config.linuxPlatform.reset();
        config.macPlatform = MacPlatformIdentity{model.dataRepresentation(),
                                                 VZMacMachineIdentifier(0x1234).dataRepresentation()};
        const VMBundle bundle = f.bundle(QStringLiteral("Sonoma"), config);
        VZMacAuxiliaryStorage::create(bundle.filePath(VMBundle::macAuxiliaryStorageFileName), model);
        const QUuid id = QUuid::createUuid();
        const MacProvisioningDraft draft{{QStringLiteral("Ada Lovelace"), QStringLiteral("ada"), true, false},
                                         QStringLiteral("s3cret")};
        // Stores the account request that the first start must deliver or keep.
        f.provisioning.save(draft, id, bundle);

        LogCapture capture;
        if (!macHost) {
            const auto error = test::halvaneErrorOf([&] { launch(f, id, bundle); });
            QVERIFY(error);
            QCOMPARE(error->kind(), Kind::invalidConfiguration);
            QCOMPARE(error->text(), QStringLiteral("macOS virtual machines need Apple's Virtualization framework on a "
                                                   "Mac; they cannot run on Linux."));
            QVERIFY(!f.engine->status(id));
            // The refused launch leaves the stored request in place for a later start.
            QVERIFY(f.provisioning.load(id, bundle).has_value());
            return;
        }
        launch(f, id, bundle);
        // The provisioning reaches the machine through the macOS start options of the last start.
        const auto &options = f.engine->controller(id)->virtualMachine()->lastStartOptions();
        const auto *macOptions = dynamic_cast<const VZMacOSVirtualMachineStartOptions *>(options.get());
        QVERIFY(macOptions && macOptions->guestProvisioningOptions());
        QCOMPARE(macOptions->guestProvisioningOptions()->userName(), QStringLiteral("ada"));
        QVERIFY(capture.messages(VZEngineLaunchCategory).contains(QStringLiteral("Delivered account provisioning for VM Sonoma")));
        // A delivered request is gone.
        QVERIFY(!QFileInfo::exists(bundle.filePath(VMBundle::provisioningFileName)));
        QVERIFY(!f.provisioning.load(id, bundle).has_value());
        f.drive(f.engine->stop(id, true));
    }
};

// Supplies main() for this test class.
HALVANE_TEST_MAIN(VZEngineLaunchTest)
#include "tst_vzenginelaunch.moc"
