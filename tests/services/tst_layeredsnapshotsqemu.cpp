/*
 * Runs the snapshot service against a real QEMU engine and checks the disks it leaves by writing
 * and reading byte markers in the live and snapshot images. Each test makes a VM through the
 * shared fixture and fills marker slots. It then drives take, restore, delete, prune, compact,
 * clone, backup or automation calls to completion, reads the images and boots the VM so QEMU has
 * to accept the result. initTestCase builds one VMServiceFixture and one VMSnapshotService wired
 * to the fixture's engine, gate and clock, and every helper goes through them. cleanupTestCase
 * drops the service before the fixture it points into.
 */
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskConversion.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "models/VMSnapshot.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/MCPServerService.h"
#include "services/backup/VMBackupService.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/snapshots/SnapshotRecordRebuilder.h"
#include "services/snapshots/VMSnapshotService.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "support/DiskTools.h"
#include "support/ErrorCapture.h"
#include "support/InMemoryKeychain.h"
#include "support/MCPSdkClient.h"
#include "support/OldLayeredBundle.h"
#include "support/SnapshotServiceFixture.h"
#include "support/VMServiceFixture.h"
#include "support/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QThread>

using namespace halvane;
using namespace halvane::test;

namespace {

// Size of one marker. Slot n covers 64 KiB starting at n × 4 × 64 KiB, so slot 2 spans bytes
// 524288 to 589823, and slots sit 192 KiB apart with untouched bytes between them.
constexpr qint64 QemuMarker = 64 * 1024;
// Resolved once at load; automatedStarts skips when the MCP SDK is not installed in this folder.
const QString qemuSdkClientFolder = test::mcpSdkClientFolder();

// Columns for operations(): each of the five operations runs once on a stopped and once on a
// running VM, giving ten rows.
enum class QemuSnapshotWhen { stopped, running };
enum class QemuSnapshotOperation { take, restore, remove, prune, compact };

// The disk a guest runs on: the layered top when there is one, else the raw disk.
QString qemuLiveTop(const VMRecord &vm)
{
    const VMBundle bundle(vm.vmPath());
    // The bundle's own layered flag picks the file, so the path follows the VM once its first
    // snapshot has turned the raw disk into a chain.
    return bundle.isLayered() ? bundle.filePath(VMBundle::layeredDiskFileName) : bundle.filePath(VMBundle::rawDiskFileName);
}

// The command line of the QEMU process that runs a disk of this bundle; empty when none does.
QStringList qemuEmulatorCommandLine(const QString &bundlePath)
{
    // Canonicalised so that different spellings of the same bundle folder compare as the same
    // text.
    const QString bundle = QFileInfo(bundlePath).canonicalFilePath();
    // Entries of /proc that are not processes have no readable cmdline and fall through the open
    // check.
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // A /proc cmdline separates arguments with NUL bytes, so splitting on '\0' gives argv;
        // only processes whose first word names a qemu-system binary are looked at.
        const QList<QByteArray> words = file.readAll().split('\0');
        if (words.isEmpty() || !words.first().contains("qemu-system"))
            continue;
        // The pid goes first so that callers reach /proc/<pid>/fd through first(); the argv words
        // follow it.
        QStringList arguments{pid};
        for (const QByteArray &word : words)
            arguments << QString::fromLocal8Bit(word);
        // Matching on the joined text finds the bundle path inside compound options such as a
        // -drive file= value, not only as a whole argument.
        if (arguments.join(u' ').contains(bundle))
            return arguments;
    }
    return {};
}

// Top image of a snapshot's own chain: the last layer listed in Snapshots/<upper-case
// id>/layers.json, resolved against the bundle folder. Reading it shows what restoring that
// snapshot would bring back.
QString qemuSnapshotTop(const VMRecord &vm, const VMSnapshot &snapshot)
{
    const VMBundle bundle(vm.vmPath());
    const QString folder = bundle.filePath(QStringLiteral("Snapshots/") + upperID(snapshot.id()));
    const LayeredDiskManifest manifest = LayeredDiskManifest::read(folder + QStringLiteral("/layers.json"));
    return LayeredBundleLayout::resolve(bundle.directoryPath(), manifest.layers.last());
}

} // namespace

// Registers the enums with the meta-type system so that QTest::addColumn and QFETCH can carry
// them.
Q_DECLARE_METATYPE(QemuSnapshotWhen)
Q_DECLARE_METATYPE(QemuSnapshotOperation)

// Snapshots of Linux VMs on the real engine: QEMU runs the guest (the engine tests' tiny
// firmware guest) from the disk the snapshot operations leave, qemu-img and qemu-io read and
// write the markers between runs. One library, one snapshot service, one automation server for
// the whole class.
class LayeredSnapshotsQEMUTest : public QObject
{
    Q_OBJECT

private:
    // Created in initTestCase, so every test function reuses the same library, engine and clock.
    std::unique_ptr<VMServiceFixture> m_vms;
    // Built on the fixture's engine and gate, so it must be destroyed before m_vms.
    std::unique_ptr<VMSnapshotService> m_snapshots;
    // Bumped by newVM, so each VM name is unique across all test functions of the class.
    int m_count = 0;

    VMServiceFixture &vms() { return *m_vms; }
    ModelContext *context() { return &m_vms->context(); }

    std::shared_ptr<VMRecord> newVM(const QString &prefix)
    {
        return vms().addVM(prefix + QString::number(++m_count));
    }

    // Fills one marker slot of the VM's current live top with a single byte value, in whichever
    // image format that file has. On failure, QVERIFY2 ends only this helper, but the calling test
    // is still marked failed.
    void writeMarker(const VMRecord &vm, int slot, int byte)
    {
        const QString top = qemuLiveTop(vm);
        const QString problem = qcow2::writeAs(top, LayeredBundleLayout::formatOf(top), byte, quint64(slot) * 4 * QemuMarker,
                                               QemuMarker);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // True when the whole 64 KiB slot of top reads as byte. The tests use byte 0x00 to check that
    // a slot holds nothing written.
    static bool markerReads(const QString &top, int slot, int byte)
    {
        return qcow2::reads(top, LayeredBundleLayout::formatOf(top), byte, quint64(slot) * 4 * QemuMarker, QemuMarker);
    }

    // drive runs the service's asynchronous start to completion before the status is compared.
    void start(const std::shared_ptr<VMRecord> &vm)
    {
        vms().under->drive(vms().service->startVM(vm));
        QCOMPARE(vm->status(), VMStatus::running);
    }

    void stop(const std::shared_ptr<VMRecord> &vm)
    {
        vms().under->drive(vms().service->stopVM(vm, true));
        QCOMPARE(vm->status(), VMStatus::stopped);
    }

    std::shared_ptr<VMSnapshot> take(const std::shared_ptr<VMRecord> &vm, const QString &name,
                                     VMSnapshotKind kind = VMSnapshotKind::manual)
    {
        // Drives a snapshot of the VM's current disk to completion and returns its record. The
        // kind argument lets the prune rows mark their snapshots automatic.
        return vms().under->drive(m_snapshots->takeSnapshot(vm, name, false, kind, context()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // When the QEMU engine, the snapshot image tool or qemu-io is missing, the whole class is
        // skipped and m_vms stays null.
        if (!VZEngineOnQEMUUnderTest::available() || !QFile::exists(snapshotImageTool())
            || !QFile::exists(QStringLiteral("/usr/bin/qemu-io")))
            QSKIP("qemu-system-aarch64, AAVMF or qemu-utils is not installed");
        VMServiceFixture::Options options;
        options.engine = EngineParameter::virtualizationOnQEMU;
        m_vms = std::make_unique<VMServiceFixture>(options);
        // The snapshot service gets the fixture's engine and gate, plus an image-chain tool and a
        // qcow2 layer tool that are both built on the same image tool path. It also gets the
        // fixture's test clock, so snapshot times follow clock().advance.
        m_snapshots = std::make_unique<VMSnapshotService>(
            &vms().engine, std::make_shared<QEMUImageChainTool>(snapshotImageTool()),
            std::make_shared<QCOW2LayerTool>(QEMUImageChainTool(snapshotImageTool())), &vms().gate, nullptr,
            vms().under->clock());
    }

    void cleanupTestCase()
    {
        // Reset in the reverse order of construction, because the snapshot service holds pointers
        // into the fixture.
        m_snapshots.reset();
        m_vms.reset();
    }

    // Every operation on a stopped and on a running VM; afterwards the VM starts from the disk
    // the operation left, and the markers read as of the snapshot restored.
    void operations_data()
    {
        QTest::addColumn<QemuSnapshotWhen>("when");
        QTest::addColumn<QemuSnapshotOperation>("operation");
        // Row names say "delete" where the enum says remove; addRow formats them as "stopped,
        // delete", "running, delete" and so on.
        const std::pair<const char *, QemuSnapshotOperation> operations[] = {{"take", QemuSnapshotOperation::take},
                                                                 {"restore", QemuSnapshotOperation::restore},
                                                                 {"delete", QemuSnapshotOperation::remove},
                                                                 {"prune", QemuSnapshotOperation::prune},
                                                                 {"compact", QemuSnapshotOperation::compact}};
        for (const auto &[name, operation] : operations) {
            QTest::addRow("stopped, %s", name) << QemuSnapshotWhen::stopped << operation;
            QTest::addRow("running, %s", name) << QemuSnapshotWhen::running << operation;
        }
    }

    void operations()
    {
        QFETCH(QemuSnapshotWhen, when);
        QFETCH(QemuSnapshotOperation, operation);
        const bool running = when == QemuSnapshotWhen::running;
        auto vm = newVM(QStringLiteral("Linux "));

        // History: marker 1 in the first snapshot (which makes the disk layered), marker 2 in
        // the second; marker 3 only in the live disk.
        writeMarker(*vm, 0, 0x11);
        // For prune rows both snapshots are automatic, so pruneAutomaticSnapshots may remove them;
        // the other rows take manual ones.
        const auto first = take(vm, QStringLiteral("First"),
                                operation == QemuSnapshotOperation::prune ? VMSnapshotKind::automatic : VMSnapshotKind::manual);
        QVERIFY(VMBundle(vm->vmPath()).isLayered());
        writeMarker(*vm, 1, 0x22);
        // Records keep whole seconds: the second snapshot is the newer one.
        vms().under->clock().advance(std::chrono::seconds(1));
        const auto second = take(vm, QStringLiteral("Second"),
                                 operation == QemuSnapshotOperation::prune ? VMSnapshotKind::automatic : VMSnapshotKind::manual);
        writeMarker(*vm, 2, 0x33);
        // Another second passes, so any snapshot taken below is newer than Second.
        vms().under->clock().advance(std::chrono::seconds(1));

        // Running rows start the guest only now, so the history above was always written to a
        // stopped disk.
        if (running)
            start(vm);
        std::shared_ptr<VMSnapshot> restoredTo;
        switch (operation) {
        case QemuSnapshotOperation::take: {
            const auto third = take(vm, QStringLiteral("Third"));
            // The record notes whether the VM was running when the snapshot was taken;
            // value_or(false) treats a missing flag as stopped.
            QCOMPARE(third->takenWhileRunningRaw().value_or(false), running);
            if (running)
                stop(vm);
            // Written after the stop, slot 3 lands only in the live disk that now sits on top of
            // Third.
            writeMarker(*vm, 3, 0x44);
            // The snapshot holds the disk as it was; the live disk goes on.
            QVERIFY(markerReads(qemuSnapshotTop(*vm, *third), 2, 0x33));
            QVERIFY(markerReads(qemuSnapshotTop(*vm, *third), 3, 0x00));
            QVERIFY(markerReads(qemuLiveTop(*vm), 3, 0x44));
            // Restoring Third at the end must bring back slot 1 (0x22) and an empty slot 3.
            restoredTo = third;
            break;
        }
        case QemuSnapshotOperation::restore: {
            // halvaneErrorOf captures an error from the driven restore instead of failing the
            // test, so both the refused and the accepted outcome can be checked.
            const auto failure = test::halvaneErrorOf([&] { vms().under->drive(m_snapshots->restoreSnapshot(first, vm, context())); });
            // A running VM refuses the restore and stays running, and after the stop its live disk
            // still has slot 2. restoredTo stays null, so the final restore is skipped.
            if (running) {
                QVERIFY(failure);
                QCOMPARE(failure->text(), QStringLiteral("Shut down the VM before restoring a snapshot."));
                QCOMPARE(vm->status(), VMStatus::running);
                stop(vm);
                QVERIFY(markerReads(qemuLiveTop(*vm), 2, 0x33));
                break;
            }
            QVERIFY2(!failure, failure ? qPrintable(failure->text()) : "");
            // Stopped: the live disk now matches First, so slot 0 holds 0x11 and slots 1 and 2,
            // written later, read zero.
            QVERIFY(markerReads(qemuLiveTop(*vm), 0, 0x11));
            QVERIFY(markerReads(qemuLiveTop(*vm), 1, 0x00));
            QVERIFY(markerReads(qemuLiveTop(*vm), 2, 0x00));
            // The later snapshot stays restorable.
            QVERIFY(markerReads(qemuSnapshotTop(*vm, *second), 1, 0x22));
            break;
        }
        case QemuSnapshotOperation::remove: {
            // Deleting the oldest snapshot works in either state. Afterwards Second's chain must
            // still show First's slot 0, so the data First held is kept for Second.
            vms().under->drive(m_snapshots->deleteSnapshot(first, vm, context()));
            if (running)
                stop(vm);
            QCOMPARE(m_snapshots->listSnapshots(*vm, *context()).size(), 1);
            QVERIFY(markerReads(qemuSnapshotTop(*vm, *second), 0, 0x11));
            QVERIFY(markerReads(qemuSnapshotTop(*vm, *second), 1, 0x22));
            QVERIFY(markerReads(qemuLiveTop(*vm), 2, 0x33));
            restoredTo = second;
            break;
        }
        case QemuSnapshotOperation::prune: {
            // With a limit of 1, the older automatic snapshot (First) is removed and the call
            // returns 1; Second, newer by one clock second, remains.
            const int removed = vms().under->drive(m_snapshots->pruneAutomaticSnapshots(vm, 1, context()));
            QCOMPARE(removed, 1);
            if (running)
                stop(vm);
            const auto left = m_snapshots->listSnapshots(*vm, *context());
            QCOMPARE(left.size(), 1);
            QCOMPARE(left.first()->id(), second->id());
            QVERIFY(markerReads(qemuLiveTop(*vm), 2, 0x33));
            restoredTo = second;
            break;
        }
        case QemuSnapshotOperation::compact: {
            // First is deleted before compacting, which leaves one snapshot; the compact itself is
            // refused while the VM runs.
            vms().under->drive(m_snapshots->deleteSnapshot(first, vm, context()));
            const auto failure =
                test::halvaneErrorOf([&] { vms().under->drive(m_snapshots->compactSnapshots(vm, [](double) {})); });
            if (running) {
                QVERIFY(failure);
                QCOMPARE(failure->text(), QStringLiteral("Shut down the VM before compacting its snapshots."));
                stop(vm);
                break;
            }
            QVERIFY2(!failure, failure ? qPrintable(failure->text()) : "");
            // Compacting a stopped VM folds the live chain into one layer that still holds all
            // three markers.
            const LayeredDiskManifest live = LayeredDiskManifest::read(VMBundle(vm->vmPath()).filePath(QStringLiteral("layers.json")));
            QCOMPARE(live.layers.size(), 1);
            QVERIFY(markerReads(qemuLiveTop(*vm), 0, 0x11));
            QVERIFY(markerReads(qemuLiveTop(*vm), 1, 0x22));
            QVERIFY(markerReads(qemuLiveTop(*vm), 2, 0x33));
            restoredTo = second;
            break;
        }
        }

        // A later restore brings exactly what that snapshot held.
        if (restoredTo && operation != QemuSnapshotOperation::restore) {
            // Third and Second both hold slot 1 = 0x22 and neither holds slot 3, which only the
            // take row writes, after its snapshot.
            vms().under->drive(m_snapshots->restoreSnapshot(restoredTo, vm, context()));
            QVERIFY(markerReads(qemuLiveTop(*vm), 1, 0x22));
            QVERIFY(markerReads(qemuLiveTop(*vm), 3, 0x00));
        }
        // Every row ends by booting QEMU from the disk left behind and shutting it down again.
        start(vm);
        stop(vm);
    }

    // start_vm through the automation server, the way an agent calls it, with the settings a
    // new user has: the VM runs, its automatic snapshot is listed, and after four starts the
    // newest three remain.
    void automatedStarts()
    {
        if (!test::mcpSdkInstalled(qemuSdkClientFolder))
            QSKIP("the MCP SDK is not installed (scripts/test.sh installs it)");
        auto vm = newVM(QStringLiteral("Agent Box "));
        // The handler needs a sandbox service, a keychain, an activity log and the server's token;
        // all of them live for this test only.
        EphemeralSandboxService sandboxes(*vms().service, vms().under->clock());
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        AgentActivityLog log(std::nullopt);
        MCPServerService server(vms().settings, keychain, Clock::system());
        MCPRequestHandler handler(MCPRequestHandler::Dependencies{
            vms().service.get(), m_snapshots.get(), context(),
            [&server] { return std::optional<QString>(server.endpointToken()); }, &sandboxes, &vms().settings, &log,
            &vms().under->clock(), QStringLiteral("5.0.1")});
        // Listening on port 0 lets the system pick a free local port. The probe then closes it so
        // the MCP server can bind that port from the settings.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        vms().settings.setMCPServerPort(port);
        vms().settings.setMCPServerEnabled(true);
        // Attaching the handler with the server enabled brings it up; QTRY_VERIFY waits until it
        // reports running.
        server.attach(&handler);
        QTRY_VERIFY(server.isRunning());

        const QJsonObject byName{{QStringLiteral("vm"), vm->name()}};
        QJsonArray calls;
        // Four rounds of start, list and stop make twelve calls; result i of round r sits at index
        // r × 3 + i.
        for (int round = 0; round < 4; ++round) {
            calls.append(QJsonArray{QStringLiteral("start_vm"), byName});
            calls.append(QJsonArray{QStringLiteral("list_snapshots"), byName});
            calls.append(QJsonArray{QStringLiteral("stop_vm"), byName});
        }
        QProcess node;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The node client reads its endpoint, its token and the call list, as compact JSON, from
        // these variables.
        environment.insert(QStringLiteral("HALVANE_MCP_URL"), QStringLiteral("http://127.0.0.1:%1/mcp").arg(port));
        environment.insert(QStringLiteral("HALVANE_MCP_TOKEN"), server.endpointToken());
        environment.insert(QStringLiteral("HALVANE_MCP_CALLS"), QString::fromUtf8(QJsonDocument(calls).toJson(QJsonDocument::Compact)));
        node.setProcessEnvironment(environment);
        node.setWorkingDirectory(qemuSdkClientFolder);
        node.start(QStringLiteral("/usr/bin/node"), test::mcpSdkNodeArguments(QStringLiteral("client.mjs")));
        // The client gets up to 600000 ms (ten minutes). Each loop turn steps the fixture once, so
        // the calls it serves make progress.
        QDeadlineTimer limit(600000);
        while (node.state() != QProcess::NotRunning && !limit.hasExpired()) {
            vms().under->step();
            // A second of the guest's time per start: the automatic snapshots get apart.
            vms().under->clock().advance(std::chrono::milliseconds(100));
        }
        // A client still running when the deadline passed fails here.
        QVERIFY(node.state() == QProcess::NotRunning);
        // The client prints one JSON object that holds either an error string or the results
        // array.
        const QJsonObject report = QJsonDocument::fromJson(node.readAllStandardOutput()).object();
        QVERIFY2(!report.contains(QStringLiteral("error")), qPrintable(report.value(QStringLiteral("error")).toString()));
        const QJsonArray results = report.value(QStringLiteral("results")).toArray();
        QCOMPARE(results.size(), 12);
        for (int round = 0; round < 4; ++round) {
            const QJsonObject started = results[round * 3].toObject();
            QVERIFY2(!started.value(QStringLiteral("isError")).toBool(), qPrintable(started.value(QStringLiteral("text")).toString()));
            const QJsonObject startedValue =
                QJsonDocument::fromJson(started.value(QStringLiteral("text")).toString().toUtf8()).object();
            QCOMPARE(startedValue.value(QStringLiteral("status")).toString(), QStringLiteral("started"));
            // Every start first creates an automatic snapshot, reported as text beginning with
            // this prefix.
            QVERIFY2(startedValue.value(QStringLiteral("autoSnapshot")).toString().startsWith(QStringLiteral("created: Before agent start ")),
                     qPrintable(startedValue.value(QStringLiteral("autoSnapshot")).toString()));
            const QJsonArray listed =
                QJsonDocument::fromJson(results[round * 3 + 1].toObject().value(QStringLiteral("text")).toString().toUtf8()).array();
            // Round 0 lists 1 snapshot, round 1 lists 2, and rounds 2 and 3 list 3, so after the
            // fourth start the oldest automatic snapshot is gone.
            QCOMPARE(listed.size(), std::min(round + 1, 3));
            QVERIFY(!results[round * 3 + 2].toObject().value(QStringLiteral("isError")).toBool());
        }
        // After all rounds, the service itself also holds three snapshots.
        QCOMPARE(m_snapshots->listSnapshots(*vm, *context()).size(), 3);
        server.stop();
        // Boots once more directly, without the server, from the disk the automatic snapshots
        // left.
        start(vm);
        stop(vm);
    }

    // A clone, a sandbox clone and a backup restored as a new VM of a VM with layered
    // snapshots: each starts, from the live disk of the original.
    void copiesOfASnapshottedVM()
    {
        auto vm = newVM(QStringLiteral("Source "));
        // Markers 0x51, 0x52 and 0x53 go into slots 0 to 2, with a snapshot after each of the
        // first two, so the live disk sits on top of two snapshots.
        writeMarker(*vm, 0, 0x51);
        (void)take(vm, QStringLiteral("One"));
        writeMarker(*vm, 1, 0x52);
        (void)take(vm, QStringLiteral("Two"));
        writeMarker(*vm, 2, 0x53);

        // A copy passes when its own live top reads all three markers and QEMU boots from it.
        const auto checkCopy = [&](const std::shared_ptr<VMRecord> &copy) {
            QVERIFY(copy);
            for (const auto &[slot, byte] : {std::pair{0, 0x51}, std::pair{1, 0x52}, std::pair{2, 0x53}})
                QVERIFY(markerReads(qemuLiveTop(*copy), slot, byte));
            start(copy);
            stop(copy);
        };
        checkCopy(vms().under->drive(vms().service->cloneVM(vm, QStringLiteral("Source copy"))));

        EphemeralSandboxService sandboxes(*vms().service, vms().under->clock());
        checkCopy(vms().under->drive(sandboxes.createSandbox(vm, 3600, false, context())));

        // The backup service gets a callback that answers 2^40 bytes for any path.
        VMBackupService backups(vms().settings, QStringLiteral("test"), QStringLiteral("5.0.1"),
                                [](const QString &) { return std::optional<qint64>(qint64(1) << 40); }, {}, &vms().gate);
        const QString archive = vms().under->folder() + QStringLiteral("/source.halvanebackup");
        (void)vms().under->drive(backups.exportBackup(vm, archive));
        // restoreBackupTracked returns a result whose record is the new VM.
        auto restored = vms().under->drive(
            backups.restoreBackupTracked(archive, QStringLiteral("Source restored"), context())).record;
        vms().service->store().sync();
        // The snapshots came along and still restore.
        const auto snapshots = m_snapshots->listSnapshots(*restored, *context());
        // Both snapshots travel with the backup and are listed under the new VM.
        QCOMPARE(snapshots.size(), 2);
        checkCopy(restored);
        const auto one = std::find_if(snapshots.cbegin(), snapshots.cend(),
                                      [](const auto &snapshot) { return snapshot->name() == QStringLiteral("One"); });
        QVERIFY(one != snapshots.cend());
        // Restoring One on the copy brings back slot 0 (0x51) and leaves slot 1 empty.
        vms().under->drive(m_snapshots->restoreSnapshot(*one, restored, context()));
        QVERIFY(markerReads(qemuLiveTop(*restored), 0, 0x51));
        QVERIFY(markerReads(qemuLiveTop(*restored), 1, 0x00));
        start(restored);
        stop(restored);
    }

    // A VM an earlier build left in its own layer format starts: its disk and snapshots become a
    // qcow2 chain with everything the guest wrote, and its snapshot records still restore.
    void oldLayeredBundleStarts()
    {
        auto vm = newVM(QStringLiteral("Old "));
        const QString path = vm->vmPath();
        // The fixture's raw disk is removed, so the bundle holds only what OldLayeredBundle
        // writes.
        QVERIFY(QFile::remove(QDir(path).filePath(QStringLiteral("disk.img"))));
        // Builds a 1 MiB old-format disk. write(0) fills slot 0 and write(4 × QemuMarker) fills
        // slot 1, matching the slot offsets markerReads uses.
        OldLayeredBundle old(path, 1024 * 1024);
        old.write(0, 0x61, QemuMarker);
        // The captured layer's id becomes the snapshot record's id, which ties the record to that
        // layer.
        const QUuid firstID = old.capture();
        old.write(4 * QemuMarker, 0x62, QemuMarker);
        // The records the snapshot service wrote for those snapshots.
        VMSnapshot::Fields fields;
        fields.id = firstID;
        fields.vmID = vm->id();
        fields.name = QStringLiteral("Before the upgrade");
        fields.createdAt = QDateTime::currentDateTimeUtc();
        fields.guestOSTypeRaw = QStringLiteral("linux");
        fields.storageRaw = QStringLiteral("layered");
        auto record = std::make_shared<VMSnapshot>(fields);
        context()->insert(record);
        context()->save();
        // Before any start, the bundle still needs converting.
        QVERIFY(LayeredDiskConversion::isNeeded(path));

        // Starting the VM performs the conversion; after it, nothing is left to convert and the
        // live disk holds both markers.
        start(vm);
        QVERIFY(!LayeredDiskConversion::isNeeded(path));
        stop(vm);
        QVERIFY(markerReads(qemuLiveTop(*vm), 0, 0x61));
        QVERIFY(markerReads(qemuLiveTop(*vm), 1, 0x62));
        QCOMPARE(m_snapshots->listSnapshots(*vm, *context()).size(), 1);
        // The record made by hand restores like a native one: slot 1, written after the capture,
        // reads zero.
        vms().under->drive(m_snapshots->restoreSnapshot(record, vm, context()));
        QVERIFY(markerReads(qemuLiveTop(*vm), 0, 0x61));
        QVERIFY(markerReads(qemuLiveTop(*vm), 1, 0x00));
        start(vm);
        stop(vm);
    }

    // A guest that writes a qcow2 header naming a host file into its raw disk still gets its
    // raw disk; a layered disk whose chain leaves the bundle is refused before QEMU starts.
    void diskFilesOutsideTheBundle()
    {
        // A 1 MiB host file outside every bundle; neither VM may ever open it.
        const QString hostFile = vms().under->folder() + QStringLiteral("/host-secret.img");
        {
            QFile secret(hostFile);
            QVERIFY(secret.open(QIODevice::WriteOnly));
            QVERIFY(secret.resize(1024 * 1024));
        }
        auto raw = newVM(QStringLiteral("Raw "));
        const QString disk = qemuLiveTop(*raw);
        const QString header = vms().under->folder() + QStringLiteral("/header.qcow2");
        // Builds a small qcow2 image whose backing file is hostFile, in raw format.
        QVERIFY(runImageTool({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("qcow2"),
                              QStringLiteral("-b"), hostFile, QStringLiteral("-F"), QStringLiteral("raw"), header}));
        {
            // What the guest writes at the start of its disk.
            QFile in(header);
            // Overwrites the first 64 KiB of the raw VM's disk with that header, so the disk now
            // looks like a qcow2 image pointing at the host file.
            QFile out(disk);
            QVERIFY(in.open(QIODevice::ReadOnly) && out.open(QIODevice::ReadWrite));
            QVERIFY(out.write(in.read(64 * 1024)) > 0);
        }
        start(raw);
        // The engine must still open the disk with the raw driver, which the command line is
        // checked for.
        const QStringList commandLine = qemuEmulatorCommandLine(raw->vmPath());
        QVERIFY(!commandLine.isEmpty());
        QVERIFY2(commandLine.join(u' ').contains(QStringLiteral("driver=raw,node-name=disk0,")), qPrintable(commandLine.join(u' ')));
        // first() is the pid. The symlinks in /proc/<pid>/fd name the files the QEMU process holds
        // open: the disk must be among them and the host file must not.
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(commandLine.first()));
        QStringList opened;
        for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
            opened << QFile::symLinkTarget(fds.filePath(fd));
        QVERIFY(opened.contains(QFileInfo(disk).canonicalFilePath()));
        QVERIFY(!opened.contains(QFileInfo(hostFile).canonicalFilePath()));
        stop(raw);

        // The first snapshot makes this VM's disk layered, so its live top is a qcow2 file with a
        // backing chain.
        auto layered = newVM(QStringLiteral("Chained "));
        (void)take(layered, QStringLiteral("Base"));
        const QString base = LayeredBundleLayout::resolve(layered->vmPath(),
                                                          LayeredDiskManifest::read(VMBundle(layered->vmPath()).filePath(QStringLiteral("layers.json")))
                                                              .layers.last());
        // rebase -u rewrites only the backing reference in the live top's header, pointing the
        // chain at hostFile without copying any data.
        QVERIFY(runImageTool({QStringLiteral("rebase"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("-f"),
                              QStringLiteral("qcow2"), QStringLiteral("-b"), hostFile, QStringLiteral("-F"),
                              QStringLiteral("raw"), qemuLiveTop(*layered)}));
        Q_UNUSED(base);
        // The start is refused with an error naming the folder rule, and the engine reports the VM
        // as absent or not running.
        const auto refused = test::halvaneErrorOf([&] { vms().under->drive(vms().service->startVM(layered)); });
        QVERIFY(refused);
        QVERIFY2(refused->text().contains(QStringLiteral("outside the VM's folder")), qPrintable(refused->text()));
        QVERIFY(!vms().engine.status(layered->id()) || *vms().engine.status(layered->id()) != VMStatus::running);
    }
};

HALVANE_TEST_MAIN(LayeredSnapshotsQEMUTest)
#include "tst_layeredsnapshotsqemu.moc"
