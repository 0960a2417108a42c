/*
 * Runs the engine's power controls end to end on a simulated machine whose time comes from the
 * fixture's manual clock: launch, pause, save, resume, stop, guest shutdown, and the shutdown of
 * every VM when the application quits. Each test builds a test::EngineFixture, launches through
 * the engine or through an EngineRouter that wraps it, and runs each returned task to completion
 * with f.drive. It then checks status, the launch record, the stop reason, the files left in the
 * bundle and the log lines. Log lines are caught with LogCapture under one category and compared
 * word for word, so a change to the engine's wording breaks these tests.
 */
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "engine/EngineRouter.h"
#include "engine/VMInstanceController.h"
#include "engine/VZEngine.h"
#include "engine/network/VZPortForwarder.h"
#include "models/HalvaneError.h"
#include "models/VMSnapshot.h"
#include "support/ErrorCapture.h"
#include "support/LoopbackPeers.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace halvane;
using namespace std::chrono_literals;
using Kind = HalvaneError::Kind;

namespace {

// The category the engine logs under. The exact messages checked below are looked up in this
// category, and in no other.
const QString VZEngineControlCategory = QStringLiteral("VZEngine");

// Gives "<missing>" when the file cannot be opened. A comparison against expected bytes then fails
// showing that marker, not an empty array that could pass for an empty file.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class VZEngineControlTest : public QObject
{
    Q_OBJECT

private:
    // Works for both the router and the bare engine, since both are a VMEngineProtocol. It returns
    // only once the launch task has finished, so callers can query status straight after.
    void launch(test::EngineFixture &f, VMEngineProtocol &engine, const QUuid &id, const VMBundle &bundle,
                const VMAttachments &attachments = {})
    {
        f.drive(engine.launch(id, bundle, attachments));
    }

private Q_SLOTS:
    void powerOperationsThroughTheRouter()
    {
        test::EngineFixture f;
        // Every call in this test goes through the router, so it checks the router's forwarding as
        // well as the engine underneath.
        EngineRouter router(f.engine.get(), nullptr);
        HalvaneVMConfig config = test::engineLinuxConfig();
        // Clipboard and desktop are switched on so the display handle below shows their effect:
        // sharesClipboard and followsWindowSize are set, while file drops and the accelerated
        // driver status stay off.
        config.linuxClipboard = true;
        config.linuxDesktop = true;
        const VMBundle bundle = f.bundle(QStringLiteral("Ubuntu"), config);
        const QUuid id = QUuid::createUuid();
        launch(f, router, id, bundle);
        QCOMPARE(router.status(id), std::optional<VMStatus>(VMStatus::running));
        QCOMPARE(router.runningVMIDs(), QList<QUuid>{id});
        QVERIFY(router.hasRunningVMs());
        QCOMPARE(router.macAddress(id), std::optional<QString>(test::EngineTestMac));

        const std::optional<GuestDisplayHandle> handle = router.displayHandle(id);
        QVERIFY(handle);
        QCOMPARE(handle->name, QStringLiteral("Ubuntu"));
        QCOMPARE(handle->os, VMOSType::linux);
        QCOMPARE(handle->source.kind(), GuestDisplaySource::Kind::virtualization);
        // The handle's source must name the same machine object the controller holds, as a pointer
        // comparison.
        QCOMPARE(handle->source.virtualMachine(), f.engine->controller(id)->virtualMachine());
        QVERIFY(handle->sharesClipboard);
        QVERIFY(!handle->acceptsFileDrops);
        QVERIFY(handle->followsWindowSize);
        QVERIFY(!handle->acceleratedDriverStatus);

        f.drive(router.pause(id));
        QCOMPARE(router.status(id), std::optional<VMStatus>(VMStatus::paused));
        // A paused VM still counts as running for runningVMIDs.
        QCOMPARE(router.runningVMIDs(), QList<QUuid>{id});

        // Saving writes the devices companion and removes a media companion left by an
        // earlier save: this run has no writable media.
        const QString state = bundle.filePath(VMBundle::savedStateFileName);
        // A media companion is planted first, so its absence after the save shows that saveState
        // removed it.
        files::writeInPlace(bundle.filePath(VMBundle::savedStateMediaFileName), "left over");
        f.drive(router.saveState(id, state));
        QVERIFY(QFileInfo::exists(state));
        // The devices companion holds exactly the UTF-8 of the launch record's device fingerprint.
        QCOMPARE(contents(state + QStringLiteral(".devices")), f.engine->launchRecord(id)->deviceFingerprint.toUtf8());
        QVERIFY(!QFileInfo::exists(state + QStringLiteral(".media")));

        // The suspend wrote its hash but the stop did not happen: resuming makes that state
        // stale, and it goes.
        files::writeInPlace(bundle.filePath(VMBundle::savedStateHashFileName),
                            VMSnapshot::configHash(config).toUtf8());
        // The capture has to exist before the resume, or the discard message would not be
        // recorded.
        LogCapture capture;
        f.drive(router.resume(id));
        QCOMPARE(router.status(id), std::optional<VMStatus>(VMStatus::running));
        QVERIFY(capture.messages(VZEngineControlCategory).contains(
            QStringLiteral("VM Ubuntu resumed with a pending saved state on disk; discarding it")));
        // The resume removes the state file, the hash and the devices companion together, so no
        // partial set is left.
        for (const QString &name : {VMBundle::savedStateFileName, VMBundle::savedStateHashFileName,
                                    VMBundle::savedStateDevicesFileName})
            QVERIFY2(!QFileInfo::exists(bundle.filePath(name)), qPrintable(name));

        // A graceful stop: the guest shuts down, the engine forgets the run but keeps why. The
        // run's end is done when the stop returns, not left to a later turn of the status watch
        // (a quit goes on from here), and it is done once.
        const QString ended = QStringLiteral("VM Ubuntu reached terminal stop (reason: requested)");
        // With false this is the graceful stop described above. The controller is already gone
        // when drive returns, before any settle.
        f.drive(router.stop(id, false));
        QVERIFY(!f.engine->controller(id));
        QCOMPARE(capture.messages(VZEngineControlCategory).count(ended), 1);
        // Settling runs the pending status-watch turns. The count staying at 1 shows that they do
        // not log the end of the run a second time.
        f.settle();
        QCOMPARE(capture.messages(VZEngineControlCategory).count(ended), 1);
        QVERIFY(!router.status(id));
        QVERIFY(!f.engine->controller(id));
        QVERIFY(!f.engine->launchRecord(id));
        QVERIFY(!router.displayHandle(id));
        QVERIFY(router.runningVMIDs().isEmpty());
        QVERIFY(!router.hasRunningVMs());
        // The stop reason outlives the run and can still be read after everything else about the
        // VM is gone.
        QCOMPARE(router.stopReason(id), std::optional<VMStopReason>(VMStopReason::requested()));
        QVERIFY(capture.messages(VZEngineControlCategory).contains(QStringLiteral("VM Ubuntu reached terminal stop (reason: requested)")));
    }

    // The first value on the status stream is running. requestShutdown only asks, so the loop then
    // advances the manual clock in 10 ms steps, at most 400 of them (4 s of clock time), settling
    // after each one, until the guest's shutdown removes the status.
    void guestShutdownIsNoticed()
    {
        test::EngineFixture f;
        const VMBundle bundle = f.bundle(QStringLiteral("Debian"));
        const QUuid id = QUuid::createUuid();
        launch(f, *f.engine, id, bundle);
        std::optional<AsyncStream<VMStatus>> updates = f.engine->statusUpdates(id);
        QVERIFY(updates);
        // The stream is passed as a by-value parameter rather than captured. Coroutine parameters
        // are moved into the coroutine frame, whereas the temporary lambda, with any captures, is
        // destroyed at the end of this statement.
        Task<std::optional<VMStatus>> first = [](AsyncStream<VMStatus> stream) -> Task<std::optional<VMStatus>> {
            std::optional<VMStatus> value = co_await stream.next();
            co_return value;
        }(std::move(*updates));
        QCOMPARE(test::runTask(first), std::optional<VMStatus>(VMStatus::running));

        f.drive(f.engine->requestShutdown(id));
        QVERIFY2(f.engine->status(id), "asking does not wait for the guest");
        for (int i = 0; i < 400 && f.engine->status(id); ++i) {
            f.clock.advance(10ms);
            f.settle();
        }
        QVERIFY(!f.engine->status(id));
        // A stop the guest started on its own is recorded as guestInitiated, not requested.
        QCOMPARE(f.engine->stopReason(id), std::optional<VMStopReason>(VMStopReason::guestInitiated()));
    }

    void unknownVM()
    {
        test::EngineFixture f;
        const QUuid id = QUuid::createUuid();
        // For an id that was never launched, stop returns without throwing, unlike the four calls
        // below.
        f.drive(f.engine->stop(id, false));
        // Each call is wrapped in a function returning a new Task, so the task is created and
        // driven inside halvaneErrorOf's callback, where its error is caught. Each of the four
        // must fail with vmNotFound carrying the same id.
        for (const auto &call : std::initializer_list<std::function<Task<void>()>>{
                 [&] { return f.engine->pause(id); }, [&] { return f.engine->resume(id); },
                 [&] { return f.engine->requestShutdown(id); },
                 [&] { return f.engine->saveState(id, f.dir.filePath(QStringLiteral("state"))); }}) {
            const auto error = test::halvaneErrorOf([&] { f.drive(call()); });
            QVERIFY(error);
            QCOMPARE(error->kind(), Kind::vmNotFound);
            QCOMPARE(error->id(), id);
        }
        QVERIFY(!f.engine->status(id));
        QVERIFY(!f.engine->statusUpdates(id));
        QVERIFY(!f.engine->stopReason(id));
        QVERIFY(!f.engine->macAddress(id));
        QVERIFY(!f.engine->displayHandle(id));
        QVERIFY(!f.engine->isRunningWithCloudInitSeed(id));
        QVERIFY(!f.engine->isRunningWithInstallerImage(id));
        // The result of the connection is discarded; only the error kind and text matter.
        const auto agent = test::halvaneErrorOf([&] { (void)f.drive(f.engine->connectToGuestAgent(id)); });
        QVERIFY(agent);
        QCOMPARE(agent->kind(), Kind::guestAgentUnavailable);
        QCOMPARE(agent->text(), QStringLiteral("The VM is not running."));
        const auto overlay = test::halvaneErrorOf([&] { f.drive(f.engine->attachSystemDiskOverlay(id, {}, {}, std::nullopt)); });
        QVERIFY(overlay);
        // Attaching an overlay to an unknown VM reports vmSnapshotFailed, not vmNotFound.
        QCOMPARE(overlay->kind(), Kind::vmSnapshotFailed);
    }

    void saveStateBlockers_data()
    {
        QTest::addColumn<bool>("seed");
        QTest::addColumn<bool>("installer");
        QTest::addColumn<QString>("message");
        // When the seed and the installer image are both attached, the first-time setup message is
        // the one reported.
        QTest::newRow("cloud-init seed and installer image")
            << true << true
            << "This VM is still finishing its first-time setup. Shut it down or restart it once setup is done, "
               "then try again.";
        QTest::newRow("installer image")
            << false << true
            << "The installer image is still attached from this boot. Shut down or restart the VM once, then try "
               "again.";
    }

    // Launches with the row's attachments, checks that the engine reports them, pauses, and
    // expects saveState to refuse with invalidConfiguration before it writes the state file or its
    // devices companion. The final stop passes true, unlike the graceful stop in the router test.
    void saveStateBlockers()
    {
        QFETCH(bool, seed);
        QFETCH(bool, installer);
        QFETCH(QString, message);
        test::EngineFixture f;
        const VMBundle bundle = f.bundle(QStringLiteral("Installer"));
        VMAttachments attachments;
        if (seed)
            attachments.cloudInitSeedPath = test::makeFile(f.dir.filePath(QStringLiteral("seed.iso")), 4096);
        if (installer)
            attachments.installerImagePath = test::makeFile(f.dir.filePath(QStringLiteral("installer.iso")), 4096);
        const QUuid id = QUuid::createUuid();
        launch(f, *f.engine, id, bundle, attachments);
        QCOMPARE(f.engine->isRunningWithCloudInitSeed(id), seed);
        QCOMPARE(f.engine->isRunningWithInstallerImage(id), installer);
        f.drive(f.engine->pause(id));
        const QString state = bundle.filePath(VMBundle::savedStateFileName);
        const auto error = test::halvaneErrorOf([&] { f.drive(f.engine->saveState(id, state)); });
        QVERIFY(error);
        QCOMPARE(error->kind(), Kind::invalidConfiguration);
        QCOMPARE(error->text(), message);
        QVERIFY(!QFileInfo::exists(state));
        QVERIFY(!QFileInfo::exists(state + QStringLiteral(".devices")));
        f.drive(f.engine->stop(id, true));
    }

    // Only the USB storage devices count as writable media: the mounted ISO is left out of
    // writableMediaPaths. The .media companion written by the save holds writableMediaIdentity of
    // those two paths, with exactly one newline in it.
    void savedMediaIdentity()
    {
        test::EngineFixture f;
        const VMBundle bundle = f.bundle(QStringLiteral("Disks"));
        VMAttachments attachments;
        attachments.usbStorageDevices = {test::makeFile(f.dir.filePath(QStringLiteral("a.img")), 4096),
                                         test::makeFile(f.dir.filePath(QStringLiteral("b.img")), 4096)};
        attachments.mountedImages = {test::makeFile(f.dir.filePath(QStringLiteral("tools.iso")), 4096)};
        const QUuid id = QUuid::createUuid();
        launch(f, *f.engine, id, bundle, attachments);
        QCOMPARE(f.engine->launchRecord(id)->writableMediaPaths, attachments.usbStorageDevices);
        f.drive(f.engine->pause(id));
        const QString state = bundle.filePath(VMBundle::savedStateFileName);
        f.drive(f.engine->saveState(id, state));
        const QByteArray media = contents(state + QStringLiteral(".media"));
        QCOMPARE(media, VZEngine::writableMediaIdentity(attachments.usbStorageDevices).toUtf8());
        QCOMPARE(media.count('\n'), 1);
        f.drive(f.engine->stop(id, true));
    }

    // Each row names the step to fail. "machine" makes the simulated machine's own save fail; the
    // other two are companion file names, and writing them is blocked by putting a directory at
    // that path.
    void failedSaveLeavesNoStateFile_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::newRow("the machine cannot save") << "machine";
        QTest::newRow("the device fingerprint cannot be written") << "state.vzvmsave.devices";
        QTest::newRow("the media identity cannot be written") << "state.vzvmsave.media";
    }

    // Whichever step of a save fails, nothing is left under the state's name (nor under its
    // pending one): a state file is only ever there with its companions.
    void failedSaveLeavesNoStateFile()
    {
        QFETCH(QString, failing);
        test::EngineFixture f;
        const VMBundle bundle = f.bundle(QStringLiteral("Failing"));
        VMAttachments attachments;
        attachments.usbStorageDevices = {test::makeFile(f.dir.filePath(QStringLiteral("stick.img")), 4096)};
        const QUuid id = QUuid::createUuid();
        launch(f, *f.engine, id, bundle, attachments);
        f.drive(f.engine->pause(id));
        const QString state = bundle.filePath(VMBundle::savedStateFileName);
        // A state an earlier save left goes first, whatever happens next.
        files::writeInPlace(state, "an earlier state");
        // For the machine row, the simulated VM's next save fails with the injected platform
        // error. For the other rows, mkpath creates a directory at the companion's path with an
        // entry inside it.
        if (failing == u"machine")
            f.engine->controller(id)->virtualMachine()->injectFailure(
                VZSimulatedOperation::save,
                PlatformError(QStringLiteral("VZErrorDomain"), 11, QStringLiteral("no room")));
        else
            QVERIFY(QDir().mkpath(bundle.filePath(failing) + QStringLiteral("/in the way")));

        bool failed = false;
        // Any std::exception counts, because the machine failure and the file-writing failures
        // need not throw the same type.
        try {
            f.drive(f.engine->saveState(id, state));
        } catch (const std::exception &) {
            failed = true;
        }
        QVERIFY(failed);
        QVERIFY2(!QFileInfo::exists(state), qPrintable(failing));
        QStringList left;
        // Hidden files and directories are listed too, so a leftover hidden or temporary file, or
        // the blocking directory itself, would appear under a name starting with the state's name.
        for (const QString &name : QDir(bundle.directoryPath()).entryList(QDir::Files | QDir::Hidden | QDir::Dirs))
            if (name.startsWith(VMBundle::savedStateFileName))
                left << name;
        QStringList expected;
        // Only the blocking directory is expected to remain. When the media write fails, the
        // devices file written just before it stays as well; prepending it keeps the list in the
        // name order entryList returns.
        if (failing != u"machine")
            expected << failing;
        if (failing == u"state.vzvmsave.media")
            expected.prepend(VMBundle::savedStateDevicesFileName); // written before the media failed
        QCOMPARE(left, expected);

        // The same save once nothing stands in the way: the state, then its companions.
        if (failing != u"machine")
            QVERIFY(QDir(bundle.filePath(failing)).removeRecursively());
        f.drive(f.engine->saveState(id, state));
        // More than 100 bytes shows a real state was written, not the 16-byte "an earlier state"
        // planted before the first attempt.
        QVERIFY(QFileInfo(state).size() > 100);
        QCOMPARE(contents(state + QStringLiteral(".devices")), f.engine->launchRecord(id)->deviceFingerprint.toUtf8());
        QVERIFY(QFileInfo::exists(state + QStringLiteral(".media")));
        // No ".saving" file is left after a save that succeeds.
        QVERIFY(!QFileInfo::exists(state + QStringLiteral(".saving")));
        f.drive(f.engine->stop(id, true));
    }

    // Four VMs are set up: one running with a TCP forward, one paused, one whose guest ignores
    // stop requests, and one already stopped. shutdownAll then announces only the 3 still live,
    // stops them side by side, forces the stubborn one once its grace is over, and leaves no
    // status, launch record or listener behind.
    void shutdownAllStopsEveryVM()
    {
        test::EngineFixture f;
        EngineRouter router(f.engine.get(), nullptr);
        test::EchoGuest guest;
        const quint16 hostPort = test::freeLoopbackPort();
        // Each VM gets its own MAC address.
        HalvaneVMConfig forwarding = test::engineLinuxConfig(QStringLiteral("52:54:00:00:00:0a"));
        forwarding.portForwards = QList<PortForwardRule>{{QUuid::createUuid(), PortForwardRule::TransportProtocol::Tcp,
                                                          hostPort, guest.port()}};
        const QUuid running = QUuid::createUuid();
        const QUuid paused = QUuid::createUuid();
        const QUuid stubborn = QUuid::createUuid();
        const QUuid stopped = QUuid::createUuid();
        launch(f, router, running, f.bundle(QStringLiteral("Running"), forwarding));
        launch(f, router, paused, f.bundle(QStringLiteral("Paused"), test::engineLinuxConfig(QStringLiteral("52:54:00:00:00:0b"))));
        launch(f, router, stubborn, f.bundle(QStringLiteral("Stubborn"), test::engineLinuxConfig(QStringLiteral("52:54:00:00:00:0c"))));
        launch(f, router, stopped, f.bundle(QStringLiteral("Stopped"), test::engineLinuxConfig(QStringLiteral("52:54:00:00:00:0d"))));
        f.drive(router.stop(stopped, true));
        f.settle();
        f.drive(router.pause(paused));
        // With stop requests ignored, this VM can only end by being forced.
        f.engine->controller(stubborn)->virtualMachine()->setGuestHonoursStopRequests(false);
        VZPortForwarder *forwarder = f.engine->portForwarder(running);
        QVERIFY(forwarder);
        // The forwarder listens on real sockets, so the real event loop is run, for up to 10 s,
        // until the host port is ready.
        QVERIFY(QTest::qWaitFor([&] { return forwarder->readyPorts().contains(hostPort); }, 10000));
        QVERIFY(test::acceptsConnections(hostPort));

        LogCapture capture;
        const QDateTime start = f.clock.now();
        // The argument is the grace in seconds. The elapsed time below is read from the manual
        // clock, not the wall clock.
        f.drive(router.shutdownAll(5.0));
        const qint64 elapsed = start.msecsTo(f.clock.now());
        // The stops ran side by side: the stubborn guest's 5 s of grace, not the sum of all.
        QVERIFY2(elapsed >= 5000 && elapsed < 6000, qPrintable(QString::number(elapsed)));
        // The announcement must be the first message logged under the category.
        QCOMPARE(capture.messages(VZEngineControlCategory).first(), QStringLiteral("Shutting down 3 VM(s) before app termination"));
        f.settle();
        for (const QUuid &id : {running, paused, stubborn, stopped}) {
            QVERIFY(!router.status(id));
            QVERIFY(!f.engine->launchRecord(id));
        }
        QVERIFY(!router.hasRunningVMs());
        QCOMPARE(router.stopReason(running), std::optional<VMStopReason>(VMStopReason::requested()));
        // Resumed first, so it could be asked to shut down.
        QCOMPARE(router.stopReason(paused), std::optional<VMStopReason>(VMStopReason::requested()));
        QCOMPARE(router.stopReason(stubborn), std::optional<VMStopReason>(VMStopReason::forced()));
        // No listener outlives its VM.
        QVERIFY(!f.engine->portForwarder(running));
        QVERIFY(!test::acceptsConnections(hostPort));

        // Nothing left to stop: nothing to say.
        capture.clear();
        // With no VMs left, a second shutdownAll logs nothing under the category.
        f.drive(router.shutdownAll(5.0));
        QVERIFY(capture.messages(VZEngineControlCategory).isEmpty());
    }

    // A VM that cannot be stopped is forgotten all the same when the application quits; its
    // port forwarder must not stay behind, listening for a guest nobody manages any more.
    void shutdownAllReleasesTheForwarderOfAVMThatWouldNotStop()
    {
        // The guest ignores stop requests and the forced stop fails with the injected error, so
        // the machine is still running afterwards. Even so, shutdownAll with 1 s of grace logs the
        // failure, drops the controller and closes the forwarder's listener.
        test::EngineFixture f;
        test::EchoGuest guest;
        const quint16 hostPort = test::freeLoopbackPort();
        HalvaneVMConfig config = test::engineLinuxConfig();
        config.portForwards = QList<PortForwardRule>{{QUuid::createUuid(), PortForwardRule::TransportProtocol::Tcp,
                                                      hostPort, guest.port()}};
        const QUuid id = QUuid::createUuid();
        launch(f, *f.engine, id, f.bundle(QStringLiteral("Wedged"), config));
        VZPortForwarder *forwarder = f.engine->portForwarder(id);
        QVERIFY(forwarder);
        QVERIFY(QTest::qWaitFor([&] { return forwarder->readyPorts().contains(hostPort); }, 10000));
        const std::shared_ptr<VZVirtualMachine> machine = f.engine->controller(id)->virtualMachine();
        machine->setGuestHonoursStopRequests(false);
        machine->injectFailure(VZSimulatedOperation::stop, PlatformError(QStringLiteral("TestDomain"), 7,
                                                                         QStringLiteral("the machine is wedged")));
        LogCapture capture;
        f.drive(f.engine->shutdownAll(1.0));
        QVERIFY(capture.messages(VZEngineControlCategory).contains(
            QStringLiteral("Failed to stop VM Wedged during shutdown: Failed to stop VM: the machine is wedged")));
        // The machine object is held in this test's own shared_ptr, so its state can still be read
        // after the engine has let go of it.
        QCOMPARE(machine->state(), VZVirtualMachine::State::running);
        QVERIFY(!f.engine->controller(id));
        QVERIFY(!f.engine->portForwarder(id));
        QVERIFY(!test::acceptsConnections(hostPort));
    }
};

HALVANE_TEST_MAIN(VZEngineControlTest)
#include "tst_vzenginecontrol.moc"
