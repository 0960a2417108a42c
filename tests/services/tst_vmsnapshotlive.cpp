/*
 * Tests snapshots the snapshot service takes of a guest that is running or paused, for each engine
 * under test given by the data rows. Most tests wrap the engine under test in RecordingEngine,
 * give that wrapper to a SnapshotServiceFixture, build a bootable bundle, add the VM record and
 * launch the guest. They then drive the takeSnapshot task and check the record, the snapshot
 * folder's files, meta.json, the log, the change signal, the guest's status and the gate. Failure
 * rows make one step fail, through injected engine faults, a scripted chain tool or a refused
 * overlay switch, and check what is kept and in what state the guest is left. Tests that launch a
 * guest stop it at their end.
 */
#include "core/logging/Logger.h"
#include "engine/EngineRouter.h"
#include "support/UnavailableQEMUEngine.h"
#include "support/EngineDecorator.h"
#include "support/EngineUnderTest.h"
#include "support/ErrorCapture.h"
#include "support/SnapshotChainFixture.h"
#include "support/SnapshotServiceFixture.h"

#include <QSignalSpy>
#include <QTest>

using namespace halvane;
using namespace halvane::test;

namespace {

// The engine under test with the calls the service makes counted. The overlay switch of a
// running qcow2 chain is the QEMU engine's; standing in for it, this one accepts the switch
// (the guest of the engine under test does not write to the qcow2 image) unless told to
// leave it to the real engine, which refuses it.
class RecordingEngine final : public EngineDecorator
{
public:
    using EngineDecorator::EngineDecorator;

    // Only calls made through this wrapper are counted. When a test pauses the guest itself, it
    // calls the wrapped engine directly, so these counters hold only the service's requests.
    int pauses = 0;
    int resumes = 0;
    int saves = 0;
    // The overlay-switch failure row sets this to false. The call is still added to switches
    // before it is forwarded.
    bool acceptsOverlaySwitch = true;
    // The arguments of one attachSystemDiskOverlay call. liveCapture expects exactly one for a
    // Windows chain row and none for every other row.
    struct Switch
    {
        QString overlay;
        QString movedTo;
        std::optional<ParentRewrite> parentRewrite;
    };
    QList<Switch> switches;

    // Counts the request and returns the wrapped engine's task unchanged, so pause failures
    // injected into the engine under test still reach the service.
    Task<void> pause(QUuid id) override
    {
        ++pauses;
        return EngineDecorator::pause(id);
    }
    Task<void> resume(QUuid id) override
    {
        ++resumes;
        return EngineDecorator::resume(id);
    }
    // As an engine that does not tell beforehand: its refusal comes when it is asked to save.
    std::optional<QString> saveStateBlocker(const QUuid &id) override
    {
        // With hidesSaveStateBlocker set, the service cannot learn of a refusal up front. The
        // refusal then only comes from saveState, after the service has already paused the guest.
        return hidesSaveStateBlocker ? std::nullopt : EngineDecorator::saveStateBlocker(id);
    }
    bool hidesSaveStateBlocker = false;
    // Counts every state save the service asks for. liveCapture expects exactly one when memory is
    // requested and none otherwise.
    Task<void> saveState(QUuid id, QString path) override
    {
        ++saves;
        return EngineDecorator::saveState(id, std::move(path));
    }
    Task<void> attachSystemDiskOverlay(QUuid id, QString overlayPath, QString movedPreviousLayerTo,
                                       std::optional<ParentRewrite> parentRewrite) override
    {
        // Recorded before the accept-or-forward choice, so a refused switch still shows in
        // switches.
        switches.append({overlayPath, movedPreviousLayerTo, parentRewrite});
        if (!acceptsOverlaySwitch)
            return EngineDecorator::attachSystemDiskOverlay(id, overlayPath, movedPreviousLayerTo, parentRewrite);
        return accepted();
    }

private:
    // A coroutine that completes at once and does nothing, so an accepted switch leaves the image
    // files as the service arranged them.
    static Task<void> accepted() { co_return; }
};

// A bundle the engine under test boots (its own configuration and raw disk) that also holds a
// Windows VM's qcow2 disk and variable store, for a record of the given guest type.
VMBundle bootableBundle(EngineUnderTest &eut, SnapshotServiceFixture &f, VMOSType os, const QString &name)
{
    // Windows records get the fixture's qcow2 bundle and every other guest type a raw bundle.
    // makeBundle then adds the engine under test's own configuration to either one.
    const VMBundle bundle = os == VMOSType::windows ? f.windowsBundle(name) : f.rawBundle(name, os);
    // The engine makes the firmware files it boots with.
    QFile::remove(bundle.filePath(VMBundle::efiVariablesFileName));
    QFile::remove(bundle.filePath(VMBundle::macAuxiliaryStorageFileName));
    // The configuration is chosen by guest type, so a Windows record still boots with whatever
    // configuration the engine under test uses for that type.
    HalvaneVMConfig config = eut.configFor(os);
    eut.makeBundle(bundle.directoryPath(), config);
    return bundle;
}

// Drives the engine's launch to completion and requires it to report running. It then sets the
// record to running, because the service decides on a live capture from the record.
void launch(EngineUnderTest &eut, VMRecord &vm, const VMBundle &bundle, VMAttachments attachments = {})
{
    eut.drive(eut.engine().launch(vm.id(), bundle, std::move(attachments)));
    QCOMPARE(eut.engine().status(vm.id()), std::optional<VMStatus>(VMStatus::running));
    vm.setStatus(VMStatus::running);
}

// Runs the task to the end. It returns the ErrorInfo made from any std::exception it throws, or
// nullopt when the task finished without one.
template<typename T>
std::optional<ErrorInfo> errorOf(EngineUnderTest &eut, Task<T> &task)
{
    try {
        (void)eut.drive(task);
    } catch (const std::exception &error) {
        return ErrorInfo::from(error);
    }
    return std::nullopt;
}

// The expected snapshot folder of a raw-disk guest, before any firmware files the guest has.
const QStringList RawFolder{"disk.img", "meta.json"};
// "state.vzvmsave.media" only comes with writable media beside the system disk.
const QStringList StateFiles{"state.vzvmsave", "state.vzvmsave.devices"};
const QStringList ChainFolder{"disk.qcow2", "meta.json", "nvram.qcow2"};

// Returns a sorted copy, so constant lists built from concatenation compare equal to the sorted
// directory listing.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Lists hidden entries too but leaves out . and .., sorted so the directory's own listing order
// never matters.
QStringList entriesOf(const QString &folder)
{
    return sorted(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

// includeRAM is what the test asks for and includesRAM what the record must say. storageRaw ""
// means the record's storage value is absent or empty. engineCalls is the expected count of pauses
// and of resumes alike.
struct CaptureCase
{
    const char *name;
    VMOSType os;
    bool includeRAM;
    bool paused;
    const char *storageRaw;
    bool includesRAM;
    bool takenWhileRunning;
    QStringList folder;
    int engineCalls; // pause and resume requests of the service
};

// An example: "memory, paused Linux" expects 0 pauses, 0 resumes and 1 save. Its folder is
// disk.img, meta.json, state.vzvmsave and state.vzvmsave.devices plus the firmware files present.
// Only disk-only rows expect takenWhileRunning.
const CaptureCase CaptureCases[] = {
    {"disk only, running Linux", VMOSType::linux, false, false, "", false, true, RawFolder, 1},
    {"memory, running Linux", VMOSType::linux, true, false, "", true, false, sorted(RawFolder + StateFiles), 1},
    {"memory, running macOS", VMOSType::macOS, true, false, "", true, false, sorted(RawFolder + StateFiles), 1},
    {"memory, paused Linux", VMOSType::linux, true, true, "", true, false, sorted(RawFolder + StateFiles), 0},
    {"disk only, paused Linux", VMOSType::linux, false, true, "", false, true, RawFolder, 0},
    {"disk only, running Windows chain", VMOSType::windows, false, false, "chain", false, true, ChainFolder, 1},
    {"memory, running Windows chain", VMOSType::windows, true, false, "chain", true, false,
     sorted(ChainFolder + StateFiles), 1},
};

// Which step of a live snapshot a failure row makes fail. noEngine gives the service no engine at
// all.
enum class LiveFault { noEngine, pause, capture, overlaySwitch, memorySave, finalResume };

// snapshotKept says whether one record and one folder must remain. guestAfter is the status the
// engine must report afterwards.
struct FailureCase
{
    const char *name;
    LiveFault fault;
    bool withMemory;
    QString error;       // the error's description contains this
    bool snapshotKept;
    VMStatus guestAfter;
};

const QString Injected = QStringLiteral("The operation failed (injected).");
// How the engine under test reports a failed state save.
const QString InjectedSave = QStringLiteral("Failed to take snapshot: The operation failed (injected).");

// Only the memorySave and finalResume rows keep a snapshot. finalResume is the only row that
// leaves the guest paused. The memory-save text nests the engine's own save error inside the
// service's fallback message.
const FailureCase FailureCases[] = {
    {"no engine", LiveFault::noEngine, false, QStringLiteral("Live snapshots are unavailable right now."), false,
     VMStatus::running},
    {"pause fails", LiveFault::pause, false, Injected, false, VMStatus::running},
    {"chain capture fails", LiveFault::capture, false, QStringLiteral("injected"), false, VMStatus::running},
    {"overlay switch refused", LiveFault::overlaySwitch, true,
     QStringLiteral("This VM's disk format does not support snapshots while running."), false, VMStatus::running},
    {"memory save fails", LiveFault::memorySave, true,
     QStringLiteral("The disk was captured, but the memory could not be saved (%1). A disk-only snapshot was kept.")
         .arg(InjectedSave),
     true, VMStatus::running},
    {"final resume fails", LiveFault::finalResume, false, Injected, true, VMStatus::paused},
};

} // namespace

// Each test function fetches an engine parameter from its data rows, and the table-driven ones
// also fetch an index into their case table.
class TestVMSnapshotLive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void liveCapture_data() { addEngineRows(CaptureCases); }
    void liveCapture();
    void runningChainSnapshotCarriesParentRewrite_data() { addEngineRows(); }
    void runningChainSnapshotCarriesParentRewrite();
    void liveFailures_data() { addEngineRows(FailureCases); }
    void liveFailures();
    void refusedStateSaveResumesGuest_data() { addEngineRows(); }
    void refusedStateSaveResumesGuest();
    void lockedHostRefusesMemory_data() { addEngineRows(); }
    void lockedHostRefusesMemory();
    // Defined below with only an includeRAM column, because this test always runs against the VZ
    // engine under test.
    void runningWindowsWithoutQEMUEngine_data();
    void runningWindowsWithoutQEMUEngine();
};

void TestVMSnapshotLive::liveCapture()
{
    QFETCH(EngineParameter, engine);
    QFETCH(int, index);
    // The row's index selects its case, so the data rows and CaptureCases must stay in the same
    // order.
    const CaptureCase &c = CaptureCases[index];
    auto eut = makeEngineUnderTest(engine);
    // The service is given the wrapper, while the test keeps using eut->engine() for its own calls
    // so that those go uncounted.
    RecordingEngine recording(eut->engine());
    SnapshotServiceFixture f(&recording);
    const VMBundle bundle = bootableBundle(*eut, f, c.os, QStringLiteral("Live"));
    auto vm = f.addVM(bundle, c.os);
    launch(*eut, *vm, bundle);
    // An already paused guest: the expected engineCalls of 0 checks that the service neither
    // pauses nor resumes it again.
    if (c.paused) {
        eut->drive(eut->engine().pause(vm->id()));
        vm->setStatus(VMStatus::paused);
    }
    // Exactly one snapshotsDidChange is expected for each successful snapshot.
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);
    LogCapture log;
    // Whatever firmware files the running guest has go with the snapshot.
    QStringList expectedFolder = c.folder;
    // Only names that exist after launch are added. Which firmware files a guest has depends on
    // the engine, so the list is derived here rather than fixed per row.
    if (c.os != VMOSType::windows) {
        for (const QString &name : {VMBundle::macAuxiliaryStorageFileName, VMBundle::efiVariablesFileName}) {
            if (QFile::exists(bundle.filePath(name)))
                expectedFolder << name;
        }
    }
    // Sorted again, because the firmware names were appended after the row's sorted list.
    expectedFolder.sort();

    Task<std::shared_ptr<VMSnapshot>> task =
        f.service->takeSnapshot(vm, QStringLiteral("live"), c.includeRAM, VMSnapshotKind::automatic, &f.context());
    const auto snapshot = eut->drive(task);

    // Rows expect "chain" only for Windows. Raw rows expect the value to be absent or empty.
    QCOMPARE(snapshot->storageRaw().value_or(QString()), QString::fromUtf8(c.storageRaw));
    QCOMPARE(snapshot->includesRAMState(), c.includesRAM);
    QCOMPARE(snapshot->takenWhileRunningRaw().value_or(false), c.takenWhileRunning);
    QCOMPARE(snapshot->kindRaw(), std::optional<QString>(QStringLiteral("automatic")));
    // Both lists are joined with spaces, so a mismatch shows the whole folder in one failure
    // message.
    QCOMPARE(entriesOf(f.folderOf(*vm, snapshot->id())).join(u' '), expectedFolder.join(u' '));
    QCOMPARE(jsonFileObject(f.folderOf(*vm, snapshot->id()) + QStringLiteral("/meta.json"))
                 .value(QStringLiteral("includesRAMState"))
                 .toBool(),
             c.includesRAM);
    QCOMPARE(jsonFileObject(f.folderOf(*vm, snapshot->id()) + QStringLiteral("/meta.json"))
                 .value(QStringLiteral("takenWhileRunning"))
                 .toBool(),
             c.takenWhileRunning);
    QCOMPARE(f.storedSnapshotCount(vm->id()), 1);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(recording.pauses, c.engineCalls);
    QCOMPARE(recording.resumes, c.engineCalls);
    QCOMPARE(recording.saves, c.includeRAM ? 1 : 0);
    // The guest must end as it started: the service resumes only a guest that it paused itself.
    QCOMPARE(eut->engine().status(vm->id()), std::optional<VMStatus>(c.paused ? VMStatus::paused : VMStatus::running));
    // The gate must be released after success as well as after failure (see liveFailures).
    QVERIFY(!f.gate.isBusy(vm->id()));

    const bool chain = c.os == VMOSType::windows;
    // An example: "memory, running Linux" logs "Took snapshot 'live' of VM Live (RAM: true)".
    // "memory, running Windows chain" logs "Took running snapshot 'live' of VM Live (RAM: true)",
    // and so does every disk-only row, with RAM: false.
    const QString prefix = chain || !c.includeRAM ? QStringLiteral("Took running snapshot") : QStringLiteral("Took snapshot");
    QVERIFY2(log.contains(QStringLiteral("%1 'live' of VM Live (RAM: %2)")
                              .arg(prefix, c.includeRAM ? QStringLiteral("true") : QStringLiteral("false")),
                          QStringLiteral("VMSnapshotService")),
             qPrintable(log.messages(QStringLiteral("VMSnapshotService")).join(u'\n')));
    if (chain) {
        QCOMPARE(recording.switches.size(), 1);
        // The bundle keeps a new top overlay at its qcow2 path, and the previous layer moves into
        // the snapshot folder. Since this is the VM's first snapshot, the moved image needs no
        // parent rewrite.
        QCOMPARE(recording.switches[0].overlay, bundle.filePath(VMBundle::qcow2DiskFileName));
        QCOMPARE(recording.switches[0].movedTo, f.folderOf(*vm, snapshot->id()) + QStringLiteral("/disk.qcow2"));
        QCOMPARE(recording.switches[0].parentRewrite, std::nullopt);
        // The new top names its backing relative to the bundle, for example "Snapshots/<upper-case
        // ID>/disk.qcow2".
        QCOMPARE(qcow2BackingOf(bundle.filePath(VMBundle::qcow2DiskFileName)),
                 QStringLiteral("Snapshots/%1/disk.qcow2").arg(upperID(snapshot->id())));
        // Both the new overlay and the moved layer must pass the qcow2 checks after the switch.
        QVERIFY(qcow2Checks(bundle.filePath(VMBundle::qcow2DiskFileName)));
        QVERIFY(qcow2Checks(f.folderOf(*vm, snapshot->id()) + QStringLiteral("/disk.qcow2")));
    } else {
        QVERIFY(recording.switches.isEmpty());
    }
    eut->drive(eut->engine().stop(vm->id(), true));
}

void TestVMSnapshotLive::runningChainSnapshotCarriesParentRewrite()
{
    QFETCH(EngineParameter, engine);
    auto eut = makeEngineUnderTest(engine);
    RecordingEngine recording(eut->engine());
    SnapshotServiceFixture f(&recording);
    const VMBundle bundle = bootableBundle(*eut, f, VMOSType::windows, QStringLiteral("Win"));
    auto vm = f.addVM(bundle, VMOSType::windows);
    Task<std::shared_ptr<VMSnapshot>> offline =
        f.service->takeSnapshot(vm, QStringLiteral("A"), false, VMSnapshotKind::manual, &f.context());
    // Snapshot A is taken before launch, so it goes through no overlay switch. The one switch
    // recorded afterwards is B's.
    const auto a = eut->drive(offline);
    launch(*eut, *vm, bundle);

    Task<std::shared_ptr<VMSnapshot>> live =
        f.service->takeSnapshot(vm, QStringLiteral("B"), false, VMSnapshotKind::manual, &f.context());
    const auto b = eut->drive(live);

    // B's parent is A, the snapshot whose image the running guest's disk was layered on.
    QCOMPARE(b->parentSnapshotID(), std::optional<QUuid>(a->id()));
    QCOMPARE(recording.switches.size(), 1);
    // The moved image named its parent from the bundle; from its new folder it needs "../A".
    const ParentRewrite expected{QStringLiteral("Snapshots/%1/disk.qcow2").arg(upperID(a->id())),
                                 QStringLiteral("../%1/disk.qcow2").arg(upperID(a->id()))};
    // The rewrite turns "Snapshots/<A>/disk.qcow2" into "../<A>/disk.qcow2", because the moved
    // image now sits in Snapshots/<B>/, next to A's folder.
    QCOMPARE(recording.switches[0].parentRewrite, std::optional<ParentRewrite>(expected));
    eut->drive(eut->engine().stop(vm->id(), true));
}

void TestVMSnapshotLive::liveFailures()
{
    QFETCH(EngineParameter, engine);
    QFETCH(int, index);
    const FailureCase &c = FailureCases[index];
    auto eut = makeEngineUnderTest(engine);
    RecordingEngine recording(eut->engine());
    // The noEngine row gives the fixture a null engine. The guest is still launched on the engine
    // under test, so the record is running.
    SnapshotServiceFixture f(c.fault == LiveFault::noEngine ? nullptr : &recording);
    if (c.fault == LiveFault::capture) {
        auto tool = std::make_shared<ScriptedChainTool>();
        tool->failAt(QStringLiteral("createOverlayWithoutOpeningBacking"));
        // The capture row rebuilds the service with a chain tool that fails at overlay creation.
        // It reuses the fixture's gate, notifier and clock, so the checks on f still hold.
        f.service = std::make_unique<VMSnapshotService>(&recording, tool, nullptr, &f.gate, &f.notifier, f.clock);
    }
    // Only the overlaySwitch row forwards the switch to the wrapped engine, which refuses it.
    recording.acceptsOverlaySwitch = c.fault != LiveFault::overlaySwitch;
    const VMBundle bundle = bootableBundle(*eut, f, VMOSType::windows, QStringLiteral("Win"));
    auto vm = f.addVM(bundle, VMOSType::windows);
    launch(*eut, *vm, bundle);
    // The disk's bytes before the snapshot. Rows that keep nothing require this exact content
    // afterwards.
    const QByteArray liveDisk = fileBytes(bundle.filePath(VMBundle::qcow2DiskFileName));
    // Faults are injected after launch, so only the snapshot's own calls meet them.
    if (c.fault == LiveFault::pause) {
        HALVANE_SKIP_WITH_REAL_GUESTS(*eut);
        eut->injectFault(vm->id(), EngineUnderTest::Fault::pause);
    }
    if (c.fault == LiveFault::memorySave) {
        HALVANE_SKIP_WITH_REAL_GUESTS(*eut);
        eut->injectFault(vm->id(), EngineUnderTest::Fault::save);
    }
    if (c.fault == LiveFault::finalResume) {
        HALVANE_SKIP_WITH_REAL_GUESTS(*eut);
        eut->injectFault(vm->id(), EngineUnderTest::Fault::resume);
    }
    QSignalSpy changes(&f.notifier, &SnapshotNotifications::snapshotsDidChange);
    LogCapture log;

    Task<std::shared_ptr<VMSnapshot>> task =
        f.service->takeSnapshot(vm, QStringLiteral("live"), c.withMemory, VMSnapshotKind::manual, &f.context());
    // The failure is caught as ErrorInfo, so this works for any std::exception the service throws.
    const std::optional<ErrorInfo> error = errorOf(*eut, task);

    QVERIFY(error);
    QVERIFY2(error->description.contains(c.error), qPrintable(error->description));
    // A failed snapshot sends no change signal, even when it keeps a disk-only record.
    QCOMPARE(changes.size(), 0);
    QCOMPARE(eut->engine().status(vm->id()), std::optional<VMStatus>(c.guestAfter));
    QVERIFY(!f.gate.isBusy(vm->id()));
    const QList<std::shared_ptr<VMSnapshot>> records = f.service->listSnapshots(*vm, f.context());
    QCOMPARE(records.size(), c.snapshotKept ? 1 : 0);
    QCOMPARE(f.storedSnapshotCount(vm->id()), c.snapshotKept ? 1 : 0);
    const QString snapshots = bundle.filePath(VMBundle::snapshotsDirectoryName);
    // The snapshots directory must hold exactly the kept snapshot's folder, or nothing at all.
    QCOMPARE(entriesOf(snapshots).size(), c.snapshotKept ? 1 : 0);
    // In every row the bundle's disk must remain a valid qcow2 image.
    QVERIFY(qcow2Checks(bundle.filePath(VMBundle::qcow2DiskFileName)));
    if (c.snapshotKept) {
        const auto &snapshot = records.first();
        QCOMPARE(snapshot->includesRAMState(), false);
        // toBool(true) makes a missing key read as true, so this fails unless meta.json states
        // false explicitly.
        QCOMPARE(jsonFileObject(f.folderOf(*vm, snapshot->id()) + QStringLiteral("/meta.json"))
                     .value(QStringLiteral("includesRAMState"))
                     .toBool(true),
                 false);
        QVERIFY(!QFile::exists(f.folderOf(*vm, snapshot->id()) + QStringLiteral("/state.vzvmsave")));
        // A disk captured from the running guest, in the record and in what a rebuild reads.
        QCOMPARE(snapshot->takenWhileRunningRaw(), std::optional<bool>(true));
        QCOMPARE(jsonFileObject(f.folderOf(*vm, snapshot->id()) + QStringLiteral("/meta.json"))
                     .value(QStringLiteral("takenWhileRunning")),
                 QJsonValue(true));
        // A kept snapshot leaves the bundle's disk as an overlay backed by the snapshot's image.
        QCOMPARE(qcow2BackingOf(bundle.filePath(VMBundle::qcow2DiskFileName)),
                 QStringLiteral("Snapshots/%1/disk.qcow2").arg(upperID(snapshot->id())));
    } else {
        // The guest's disk is the image it was before, in its place.
        QCOMPARE(qcow2BackingOf(bundle.filePath(VMBundle::qcow2DiskFileName)), QString());
        // Without a snapshot, the disk is back in its place byte for byte and has no backing file.
        QCOMPARE(fileBytes(bundle.filePath(VMBundle::qcow2DiskFileName)), liveDisk);
    }
    // The memory-save fallback is logged with the engine's own save error.
    if (c.fault == LiveFault::memorySave)
        QVERIFY(log.contains(QStringLiteral("Memory migration failed; the snapshot falls back to disk only: %1")
                                 .arg(InjectedSave),
                             QStringLiteral("VMSnapshotService")));
    // These rows fail before any pause succeeds, so the service must not ask for a resume.
    if (c.fault == LiveFault::noEngine || c.fault == LiveFault::pause)
        QCOMPARE(recording.resumes, 0);
    eut->drive(eut->engine().stop(vm->id(), true));
}

// A guest launched with an installer image attached: the engine refuses to save its state, and the
// service has to resume the guest it paused.
void TestVMSnapshotLive::refusedStateSaveResumesGuest()
{
    QFETCH(EngineParameter, engine);
    auto eut = makeEngineUnderTest(engine);
    RecordingEngine recording(eut->engine());
    recording.hidesSaveStateBlocker = true;
    SnapshotServiceFixture f(&recording);
    const VMBundle bundle = bootableBundle(*eut, f, VMOSType::linux, QStringLiteral("Installing"));
    auto vm = f.addVM(bundle, VMOSType::linux);
    const QString installer = f.dir.filePath(QStringLiteral("installer.iso"));
    // A 4096-byte file written so that the installer path exists when it is attached at launch.
    writeBytes(installer, QByteArray(4096, 'i'));
    VMAttachments attachments;
    attachments.installerImagePath = installer;
    launch(*eut, *vm, bundle, attachments);

    Task<std::shared_ptr<VMSnapshot>> task =
        f.service->takeSnapshot(vm, QStringLiteral("with memory"), true, VMSnapshotKind::manual, &f.context());
    const auto error = halvaneErrorOf([&] { (void)eut->drive(task); });

    QVERIFY(error);
    QCOMPARE(error->kind(), HalvaneError::Kind::invalidConfiguration);
    QCOMPARE(error->text(), QStringLiteral("The installer image is still attached from this boot. Shut down or "
                                           "restart the VM once, then try again."));
    // One resume answers the one pause the service made before saveState refused.
    QCOMPARE(recording.resumes, 1);
    QCOMPARE(eut->engine().status(vm->id()), std::optional<VMStatus>(VMStatus::running));
    QVERIFY(entriesOf(bundle.filePath(VMBundle::snapshotsDirectoryName)).isEmpty());
    // Neither a folder nor a record is left behind.
    QCOMPARE(f.context().snapshots(vm->id()).size(), 0);
    eut->drive(eut->engine().stop(vm->id(), true));
}

void TestVMSnapshotLive::lockedHostRefusesMemory()
{
    QFETCH(EngineParameter, engine);
    auto eut = makeEngineUnderTest(engine);
    // The fixture is given the engine under test directly, with no recording wrapper, since no
    // call counts are checked here.
    SnapshotServiceFixture f(&eut->engine());
    const VMBundle bundle = bootableBundle(*eut, f, VMOSType::macOS, QStringLiteral("Locked"));
    auto vm = f.addVM(bundle, VMOSType::macOS);
    launch(*eut, *vm, bundle);
    // The host is locked after launch, so only the snapshot sees the lock.
    eut->setHostLocked(true);

    Task<std::shared_ptr<VMSnapshot>> task =
        f.service->takeSnapshot(vm, QStringLiteral("m"), true, VMSnapshotKind::manual, &f.context());
    const auto error = halvaneErrorOf([&] { (void)eut->drive(task); });
    QVERIFY(error);
    QCOMPARE(error->text(), QStringLiteral("A snapshot with memory can only be taken while this computer is unlocked. "
                                           "Unlock it, or take a disk-only snapshot."));
    // The refusal leaves the guest running.
    QCOMPARE(eut->engine().status(vm->id()), std::optional<VMStatus>(VMStatus::running));

    // A disk-only snapshot needs no saved memory.
    Task<std::shared_ptr<VMSnapshot>> diskOnly =
        f.service->takeSnapshot(vm, QStringLiteral("d"), false, VMSnapshotKind::manual, &f.context());
    // The same locked host still allows a disk-only snapshot, and it is recorded as taken while
    // running.
    QVERIFY(eut->drive(diskOnly)->takenWhileRunningRaw().value_or(false));
    eut->drive(eut->engine().stop(vm->id(), true));
}

void TestVMSnapshotLive::runningWindowsWithoutQEMUEngine_data()
{
    QTest::addColumn<bool>("includeRAM");
    QTest::newRow("disk only") << false;
    QTest::newRow("with memory") << true;
}

void TestVMSnapshotLive::runningWindowsWithoutQEMUEngine()
{
    QFETCH(bool, includeRAM);
    // The application's wiring while Windows guests have no engine of their own.
    VZEngineUnderTest eut;
    // The router is given the VZ engine under test and the shared unavailable QEMU engine, with no
    // engine that can run a Windows guest.
    EngineRouter router(&eut.engine(), &UnavailableQEMUEngine::shared());
    SnapshotServiceFixture f(&router);
    const VMBundle bundle = f.windowsBundle(QStringLiteral("Windows"));
    // The record is marked running without a launch, so the service attempts a live capture that
    // no engine can serve.
    auto vm = f.addVM(bundle, VMOSType::windows, VMStatus::running);
    const QByteArray liveDisk = fileBytes(bundle.filePath(VMBundle::qcow2DiskFileName));

    Task<std::shared_ptr<VMSnapshot>> task =
        f.service->takeSnapshot(vm, QStringLiteral("w"), includeRAM, VMSnapshotKind::manual, &f.context());
    const auto error = halvaneErrorOf([&] { (void)eut.drive(task); });

    QVERIFY(error);
    // Both rows fail the same way: vmNotFound naming this VM. The disk is left unchanged, and no
    // folder or record is written.
    QCOMPARE(error->kind(), HalvaneError::Kind::vmNotFound);
    QCOMPARE(error->id(), vm->id());
    QCOMPARE(fileBytes(bundle.filePath(VMBundle::qcow2DiskFileName)), liveDisk);
    QVERIFY(entriesOf(bundle.filePath(VMBundle::snapshotsDirectoryName)).isEmpty());
    QCOMPARE(f.context().snapshots(vm->id()).size(), 0);
}

// The moc include is needed because a Q_OBJECT class is defined in this .cpp file.
HALVANE_TEST_MAIN(TestVMSnapshotLive)
#include "tst_vmsnapshotlive.moc"
