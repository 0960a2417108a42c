// Snapshots of running Windows VMs through the QEMU engine and a real qemu-system-aarch64
// (TCG, the engine's tiny firmware, "disk.qcow2" as the system disk "sysdisk"): the running
// disk is switched onto a new overlay that QEMU writes to, every image stays sound, and a
// snapshot's memory loads again in a fresh QEMU.

#include "core/logging/Logger.h"
#include "engine/qemu/QEMUEngine.h"
#include "engine/qemu/QMPValue.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "models/HalvaneError.h"
#include "support/EngineDecorator.h"
#include "support/ErrorCapture.h"
#include "support/QEMUEngineFixture.h"
#include "support/QemuPeers.h"
#include "support/SnapshotServiceFixture.h"
#include "support/SupervisorDriving.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>

namespace halvane {

namespace {

// The QEMU engine as it is, except that it claims it can save every guest's memory: the
// save then reaches QEMU, which refuses it.
class SavingQEMUEngine final : public test::EngineDecorator
{
public:
    using test::EngineDecorator::EngineDecorator;
    bool canSaveStateNow(VMOSType) override { return true; }
    std::optional<QString> saveStateBlocker(const QUuid &) override { return std::nullopt; }
};

// A node of QEMU's "query-named-block-nodes": its name, the file QEMU opened and the file of
// its backing node (both resolved, as the engine opens images through links).
struct SnapshotQEMUNode
{
    QString name;
    QString file;
    QString backingImage; // resolved, empty without a backing node
};

// QEMU names a node whose backing differs from its header's by a "json:" description; its
// image file is the description's "file"."filename".
QString fileOfSnapshotQEMUNode(const QString &name)
{
    if (!name.startsWith(QStringLiteral("json:")))
        return name;
    const QJsonObject description = QJsonDocument::fromJson(name.mid(5).toUtf8()).object();
    return description.value(QStringLiteral("file"))
        .toObject()
        .value(QStringLiteral("filename"))
        .toString();
}

QString resolvedSnapshotQEMUPath(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

QString textOfSnapshotQEMUMember(const QMPValue &value, const QString &key)
{
    const QMPValue *member = value.find(key);
    return member ? member->stringValue().value_or(QString()) : QString();
}

QString upperSnapshotQEMUID(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

class TestVMSnapshotQEMU : public QObject
{
    Q_OBJECT

    test::QEMUEngineFixture m_qemu;

    template<typename T> T finish(Task<T> &task)
    {
        if (!m_qemu.driveUntil([&] { return task.isDone(); })) {
            task.cancel();
            throw test::TaskTimeout();
        }
        return task.result();
    }

    template<typename T> std::optional<ErrorInfo> failureOf(Task<T> &task)
    {
        try {
            (void)finish(task);
        } catch (const test::TaskTimeout &) {
            throw;
        } catch (const std::exception &error) {
            return ErrorInfo::from(error);
        }
        return std::nullopt;
    }

    QList<SnapshotQEMUNode> blockNodes(QEMUProcessSupervisor &supervisor)
    {
        Task<QMPObject> querying = supervisor.command(QStringLiteral("query-named-block-nodes"),
                                                      std::nullopt, std::nullopt, 10);
        const QMPObject reply = finish(querying);
        QList<SnapshotQEMUNode> nodes;
        const QMPValue *items = findMember(reply, QStringLiteral("_items"));
        if (!items || !items->arrayValue())
            return nodes;
        for (const QMPValue &item : *items->arrayValue()) {
            SnapshotQEMUNode node;
            node.name = textOfSnapshotQEMUMember(item, QStringLiteral("node-name"));
            node.file = resolvedSnapshotQEMUPath(
                fileOfSnapshotQEMUNode(textOfSnapshotQEMUMember(item, QStringLiteral("file"))));
            if (const QMPValue *image = item.find(QStringLiteral("image"))) {
                if (const QMPValue *backing = image->find(QStringLiteral("backing-image")))
                    node.backingImage = resolvedSnapshotQEMUPath(fileOfSnapshotQEMUNode(
                        textOfSnapshotQEMUMember(*backing, QStringLiteral("filename"))));
            }
            nodes.append(node);
        }
        return nodes;
    }

    // The node QEMU lists under `name`, if any.
    static std::optional<SnapshotQEMUNode> nodeNamed(const QList<SnapshotQEMUNode> &nodes,
                                                     const QString &name)
    {
        for (const SnapshotQEMUNode &node : nodes) {
            if (node.name == name)
                return node;
        }
        return std::nullopt;
    }

    // Runs a qemu-io command on the running system disk, as a guest write would reach it.
    void diskCommand(QEMUProcessSupervisor &supervisor, const QString &command)
    {
        JsonObject arguments;
        arguments[QStringLiteral("command-line")] =
            QStringLiteral("qemu-io sysdisk \"%1\"").arg(command);
        Task<QMPObject> running = supervisor.command(QStringLiteral("human-monitor-command"),
                                                     arguments, std::nullopt, 10);
        // The monitor's text answer does not reach the reply; what the command did is checked
        // in the images.
        (void)finish(running);
    }

    // Whether the image's first bytes are data of its own, not of a backing image or absent.
    static bool holdsDataAtStart(const QString &image)
    {
        const std::optional<QByteArray> map = test::runImageTool(
            {QStringLiteral("map"), QStringLiteral("--output=json"), QStringLiteral("-U"), image});
        if (!map)
            return false;
        const QJsonArray extents = QJsonDocument::fromJson(*map).array();
        return !extents.isEmpty() &&
               extents.first().toObject().value(QStringLiteral("start")).toInteger() == 0 &&
               extents.first().toObject().value(QStringLiteral("depth")).toInteger() == 0 &&
               extents.first().toObject().value(QStringLiteral("data")).toBool();
    }

    // With the size of the fixture's disk, as the creation services record it.
    static HalvaneVMConfig windowsConfig()
    {
        HalvaneVMConfig config = test::QEMUEngineFixture::windowsConfig();
        config.diskSizeBytes = 64ull << 20;
        return config;
    }

    void launch(QEMUEngine &engine, VMRecord &vm, const VMBundle &bundle)
    {
        QCOMPARE(m_qemu.driven(engine.launch(vm.id(), bundle, {})), QStringLiteral("ok"));
        QCOMPARE(engine.status(vm.id()), std::optional<VMStatus>(VMStatus::running));
        vm.setStatus(VMStatus::running);
    }

    void stop(QEMUEngine &engine, VMRecord &vm)
    {
        QCOMPARE(m_qemu.driven(engine.stop(vm.id(), false)), QStringLiteral("ok"));
        QVERIFY(m_qemu.driveUntil([&] { return !engine.status(vm.id()); }));
        vm.setStatus(VMStatus::stopped);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (const QString missing = test::QEMUEngineFixture::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        QCOMPARE(m_qemu.setUp(), QString());
    }

    void cleanupTestCase() { m_qemu.shutDown(); }

    // The engine's own command line: an NVMe system disk, whose memory QEMU 7.2 cannot save.
    // Disk-only snapshots switch the running disk; a memory snapshot is refused up front, and
    // one that reaches QEMU anyway keeps its disk and says why its memory is missing.
    void runningNVMeGuest()
    {
        QEMUEngine &engine = *m_qemu.engine;
        const VMBundle bundle = m_qemu.makeBundle(QStringLiteral("Win Live"), windowsConfig());
        test::SnapshotServiceFixture f(&engine);
        auto vm = f.addVM(bundle, VMOSType::windows);
        launch(engine, *vm, bundle);
        QEMUProcessSupervisor *supervisor = engine.supervisor(vm->id());
        QVERIFY(supervisor);
        const QString runtime = engine.runtimeDirectory(vm->id()).value_or(QString());
        const QString liveDisk =
            resolvedSnapshotQEMUPath(bundle.filePath(VMBundle::qcow2DiskFileName));

        // QEMU said at the launch that the NVMe controller blocks migration, and the engine
        // tells it for this VM in the user's words: no memory snapshot is offered, and one
        // asked for is refused with that reason.
        QVERIFY(!engine.canSaveStateNow(VMOSType::windows));
        const std::optional<QString> blocker = engine.saveStateBlocker(vm->id());
        QCOMPARE(blocker, std::optional(QStringLiteral("its system disk is an NVMe drive, which QEMU cannot save")));
        Task<std::shared_ptr<VMSnapshot>> refused = f.service->takeSnapshot(
            vm, QStringLiteral("with memory"), true, VMSnapshotKind::manual, &f.context());
        const std::optional<ErrorInfo> refusal = failureOf(refused);
        QCOMPARE(refusal, std::optional<ErrorInfo>(ErrorInfo::from(HalvaneError::vmSnapshotFailed(
                              QStringLiteral("A snapshot with memory can't be taken of this VM now: %1. Take a "
                                             "disk-only snapshot instead.")
                                  .arg(*blocker)))));
        QCOMPARE(supervisor->systemDiskTopNode(), QStringLiteral("sysroot"));
        QVERIFY(QDir(bundle.filePath(VMBundle::snapshotsDirectoryName)).isEmpty());
        QCOMPARE(engine.status(vm->id()), std::optional<VMStatus>(VMStatus::running));

        // The first snapshot: QEMU writes into a new overlay over the image that moved.
        Task<std::shared_ptr<VMSnapshot>> takingA = f.service->takeSnapshot(
            vm, QStringLiteral("A"), false, VMSnapshotKind::manual, &f.context());
        const std::shared_ptr<VMSnapshot> a = finish(takingA);
        const QString layerA =
            resolvedSnapshotQEMUPath(f.folderOf(*vm, a->id()) + QStringLiteral("/disk.qcow2"));
        QCOMPARE(engine.status(vm->id()), std::optional<VMStatus>(VMStatus::running));
        QCOMPARE(supervisor->systemDiskLinkIndex(), 1);
        const QString topA = supervisor->systemDiskTopNode();
        QVERIFY2(topA.startsWith(QStringLiteral("snap")), qPrintable(topA));
        QList<SnapshotQEMUNode> nodes = blockNodes(*supervisor);
        std::optional<SnapshotQEMUNode> top = nodeNamed(nodes, topA);
        std::optional<SnapshotQEMUNode> root = nodeNamed(nodes, QStringLiteral("sysroot"));
        QVERIFY(top && root);
        QCOMPARE(top->file, liveDisk);
        QCOMPARE(top->backingImage, layerA);
        QCOMPARE(test::qcow2BackingOf(liveDisk),
                 QStringLiteral("Snapshots/%1/disk.qcow2").arg(upperSnapshotQEMUID(a->id())));
        QCOMPARE(root->file, layerA);
        QCOMPARE(QFileInfo(QDir(runtime).filePath(QStringLiteral("sys-1.qcow2"))).symLinkTarget(),
                 liveDisk);

        // The second: its moved image names A from its own folder now, in QEMU and on disk.
        Task<std::shared_ptr<VMSnapshot>> takingB = f.service->takeSnapshot(
            vm, QStringLiteral("B"), false, VMSnapshotKind::manual, &f.context());
        const std::shared_ptr<VMSnapshot> b = finish(takingB);
        QCOMPARE(b->parentSnapshotID(), std::optional<QUuid>(a->id()));
        const QString layerB =
            resolvedSnapshotQEMUPath(f.folderOf(*vm, b->id()) + QStringLiteral("/disk.qcow2"));
        const QString relativeA =
            QStringLiteral("../%1/disk.qcow2").arg(upperSnapshotQEMUID(a->id()));
        QCOMPARE(supervisor->systemDiskLinkIndex(), 2);
        nodes = blockNodes(*supervisor);
        top = nodeNamed(nodes, supervisor->systemDiskTopNode());
        const std::optional<SnapshotQEMUNode> middle = nodeNamed(nodes, topA);
        QVERIFY(top && middle);
        QCOMPARE(top->file, liveDisk);
        QCOMPARE(top->backingImage, layerB);
        QCOMPARE(middle->file, layerB);
        QCOMPARE(middle->backingImage, layerA);
        QCOMPARE(test::qcow2BackingOf(layerB), relativeA);

        // A write of the guest lands in the live overlay only.
        diskCommand(*supervisor, QStringLiteral("write -P 0x5a 0 64k"));
        diskCommand(*supervisor, QStringLiteral("flush"));
        QVERIFY(holdsDataAtStart(liveDisk));
        QVERIFY(!holdsDataAtStart(layerB));
        QVERIFY(!holdsDataAtStart(layerA));
        for (const QString &image : QStringList{liveDisk, layerA, layerB})
            QVERIFY2(test::qcow2Checks(image), qPrintable(image));

        // A memory save QEMU refuses: the disk snapshot stays, with no memory, and the guest runs.
        SavingQEMUEngine saving(engine);
        f.makeService(&saving, test::SnapshotTools());
        LogCapture log;
        Task<std::shared_ptr<VMSnapshot>> takingC = f.service->takeSnapshot(
            vm, QStringLiteral("C"), true, VMSnapshotKind::manual, &f.context());
        const std::optional<ErrorInfo> downgrade = failureOf(takingC);
        QVERIFY(downgrade);
        QVERIFY2(downgrade->description.startsWith(
                     QStringLiteral("Failed to take snapshot: The disk was captured, but the "
                                    "memory could not be saved (")),
                 qPrintable(downgrade->description));
        QVERIFY2(downgrade->description.contains(QStringLiteral("non-migratable device")),
                 qPrintable(downgrade->description));
        QVERIFY(
            downgrade->description.endsWith(QStringLiteral("). A disk-only snapshot was kept.")));
        QCOMPARE(engine.status(vm->id()), std::optional<VMStatus>(VMStatus::running));
        const QList<std::shared_ptr<VMSnapshot>> records =
            f.service->listSnapshots(*vm, f.context());
        QCOMPARE(records.size(), 3);
        // The fixture's clock stands still: all three were taken at one time.
        std::shared_ptr<VMSnapshot> c;
        for (const std::shared_ptr<VMSnapshot> &record : records) {
            if (record->name() == QStringLiteral("C"))
                c = record;
        }
        QVERIFY(c);
        QVERIFY(!c->includesRAMState());
        const QString folderC = f.folderOf(*vm, c->id());
        QCOMPARE(test::jsonFileObject(folderC + QStringLiteral("/meta.json"))
                     .value(QStringLiteral("includesRAMState"))
                     .toBool(true),
                 false);
        QVERIFY(!QFileInfo::exists(folderC + QStringLiteral("/state.vzvmsave")));
        QVERIFY(!QFileInfo::exists(folderC + QStringLiteral("/state.vzvmsave.devices")));
        QCOMPARE(supervisor->systemDiskLinkIndex(), 3);
        const QStringList fallbacks =
            log.messages(QStringLiteral("VMSnapshotService"))
                .filter(QStringLiteral("Memory migration failed; the snapshot falls back to "
                                       "disk only: Failed to take snapshot: "));
        QCOMPARE(fallbacks.size(), 1);
        QVERIFY2(fallbacks.first().contains(QStringLiteral("non-migratable device")),
                 qPrintable(fallbacks.first()));
        for (const QString &image :
             QStringList{liveDisk, layerA, layerB,
                         resolvedSnapshotQEMUPath(folderC + QStringLiteral("/disk.qcow2"))})
            QVERIFY2(test::qcow2Checks(image), qPrintable(image));

        stop(engine, *vm);
    }

    // With a system disk QEMU can migrate, a snapshot keeps the guest's memory; restored, the
    // VM's next launch loads it into a fresh QEMU instead of booting.
    void memoryLoadsInAFreshQEMU()
    {
        // The emulator as the engine starts it, with the system disk on virtio-blk.
        const QString emulator = m_qemu.path(QStringLiteral("qemu-virtio-disk"));
        QVERIFY(test::QEMUEngineFixture::writeFile(
            emulator, QStringLiteral("#!/bin/sh\n"
                                     "for argument; do\n"
                                     "  shift\n"
                                     "  case \"$argument\" in nvme,drive=sysdisk,*) "
                                     "argument=virtio-blk-pci,drive=sysdisk ;; esac\n"
                                     "  set -- \"$@\" \"$argument\"\n"
                                     "done\n"
                                     "exec '%1' \"$@\"\n")
                          .arg(test::qemuSystemProgram())
                          .toUtf8()));
        QVERIFY(QFile::setPermissions(emulator,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QEMURuntimeResources resources = m_qemu.resources;
        resources.executable = emulator;
        const std::unique_ptr<QEMUEngine> engine = m_qemu.makeEngine(resources);
        // An engine stops nothing when it goes: a failed case must not leave its QEMU behind.
        const auto stopEverything = qScopeGuard([&] {
            Task<void> stopping = engine->shutdownAll(5);
            m_qemu.driveUntil([&] { return stopping.isDone(); });
        });

        const VMBundle bundle = m_qemu.makeBundle(QStringLiteral("Win Memory"), windowsConfig());
        test::SnapshotServiceFixture f(engine.get());
        auto vm = f.addVM(bundle, VMOSType::windows);
        launch(*engine, *vm, bundle);
        QVERIFY(engine->canSaveStateNow(VMOSType::windows));
        QCOMPARE(engine->saveStateBlocker(vm->id()), std::nullopt);
        QEMUProcessSupervisor *supervisor = engine->supervisor(vm->id());
        QVERIFY(supervisor && supervisor->suspendFingerprint());
        const QByteArray fingerprint = supervisor->suspendFingerprint()->serialized();

        Task<std::shared_ptr<VMSnapshot>> taking = f.service->takeSnapshot(
            vm, QStringLiteral("M"), true, VMSnapshotKind::manual, &f.context());
        const std::shared_ptr<VMSnapshot> snapshot = finish(taking);
        QVERIFY(snapshot->includesRAMState());
        QCOMPARE(engine->status(vm->id()), std::optional<VMStatus>(VMStatus::running));
        const QString folder = f.folderOf(*vm, snapshot->id());
        QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
                 (QStringList{"disk.qcow2", "meta.json", "nvram.qcow2", "state.vzvmsave",
                              "state.vzvmsave.devices"}));
        QVERIFY(QFileInfo(folder + QStringLiteral("/state.vzvmsave")).size() > 0);
        QCOMPARE(test::fileBytes(folder + QStringLiteral("/state.vzvmsave.devices")), fingerprint);
        QVERIFY(test::jsonFileObject(folder + QStringLiteral("/meta.json"))
                    .value(QStringLiteral("includesRAMState"))
                    .toBool());
        for (const QString &image : QStringList{bundle.filePath(VMBundle::qcow2DiskFileName),
                                                folder + QStringLiteral("/disk.qcow2")})
            QVERIFY2(test::qcow2Checks(image), qPrintable(image));
        stop(*engine, *vm);

        Task<void> restoring = f.service->restoreSnapshot(snapshot, vm, &f.context());
        const std::optional<ErrorInfo> restoreFailure = failureOf(restoring);
        QVERIFY2(!restoreFailure,
                 qPrintable(restoreFailure ? restoreFailure->description : QString()));
        QVERIFY(QFileInfo::exists(bundle.filePath(VMBundle::savedStateFileName)));
        QCOMPARE(
            QString::fromUtf8(test::fileBytes(bundle.filePath(VMBundle::savedStateHashFileName)))
                .trimmed(),
            VMSnapshot::configHash(bundle.readConfig()));
        QCOMPARE(test::fileBytes(bundle.filePath(VMBundle::savedStateDevicesFileName)),
                 fingerprint);

        LogCapture log;
        launch(*engine, *vm, bundle);
        QVERIFY2(log.contains(QStringLiteral("Restored Win Memory from its saved state"),
                              QStringLiteral("QEMUEngine")),
                 qPrintable(log.messages(QStringLiteral("QEMUEngine")).join(u'\n')));
        QVERIFY(!QFileInfo::exists(bundle.filePath(VMBundle::savedStateFileName)));
        supervisor = engine->supervisor(vm->id());
        QVERIFY(supervisor);
        Task<QMPObject> querying =
            supervisor->command(QStringLiteral("query-status"), std::nullopt, std::nullopt, 10);
        const QMPObject status = finish(querying);
        const QMPValue *state = findMember(status, QStringLiteral("status"));
        QCOMPARE(state ? state->stringValue() : std::nullopt,
                 std::optional<QString>(QStringLiteral("running")));
        stop(*engine, *vm);
    }
};

} // namespace halvane

HALVANE_TEST_MAIN(halvane::TestVMSnapshotQEMU)
#include "tst_vmsnapshotqemu.moc"
