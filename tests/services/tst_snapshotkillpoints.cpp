#include "core/files/FileIO.h"
#include "engine/VMBundle.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "models/VMSnapshot.h"
#include "services/snapshots/BundleJournal.h"
#include "services/snapshots/BundleRecovery.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "services/snapshots/VMSnapshotService.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "support/DiskTools.h"
#include "support/QemuPeers.h"
#include "support/SnapshotServiceFixture.h"
#include "support/TestSupport.h"
#include "support/VMServiceFixture.h"

#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>

#include <ctime>
#include <sys/stat.h>

using namespace halvane;
using namespace halvane::test;

namespace {

constexpr quint64 KillPointsMarker = 64 * 1024;
constexpr quint64 KillPointsSlot = 4 * KillPointsMarker;
constexpr int KillPointsSlots = 3;
using Bytes = QList<int>; // the byte each slot's marker holds, 0 for none

const QString KillPointsVMName = QStringLiteral("VM.halvane");

// remove: S2 after S1 was restored over it; removeNewest: S2 under the live disk;
// removeBranched: S1 after it was restored, under both S2 and the live disk.
enum class KillOperation {
    firstTake,
    laterTake,
    runningTake,
    restore,
    remove,
    removeNewest,
    removeBranched,
    compact,
    grow
};

// What one row starts from and what its operation leaves when it ends as if it never started
// (before) or as if it finished (after). Written by hand from the markers the row writes.
struct KillRow
{
    KillOperation operation;
    Bytes liveBefore;
    Bytes liveAfter;
    QMap<QString, Bytes> snapshotsBefore; // by name
    QMap<QString, Bytes> snapshotsAfter;
    quint64 sizeBefore = 1 << 20;
    quint64 sizeAfter = 1 << 20;
    // Started on real QEMU once (a start costs half a processor second): the raw disk a take
    // moved and the layered disk a restore replaces, both put right by the start itself.
    bool startsOnQEMU = false;
    // A Windows VM: its disk is a qcow2 chain ("disk.qcow2" over "Snapshots/<id>/disk.qcow2").
    bool windows = false;
    // A running take: once its guest runs on the new overlay it writes this there (its
    // markers), so the live disk holds them whichever way the take ends.
    Bytes liveAfterSwitch = {};
};

QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

Q_DECLARE_METATYPE(KillRow)

// A Linux VM's layered disk and a Windows VM's qcow2 chain, with their snapshots, on real
// qemu-img, with the application killed (SIGKILL) right after each change of a file's name that
// a snapshot operation or a disk growth makes (before the next one), and relaunched: the VM must
// then hold a whole chain with its newest data that qemu-img checks and qemu-io reads through
// (the block layer QEMU opens it with), its snapshots and their records must match, every
// listed snapshot restores, and no temporary file is left. Each operation runs once unkilled
// first, which counts its changes.
class SnapshotKillPointsTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    std::unique_ptr<VMServiceFixture> m_vms;
    QUuid m_vmID;
    QMap<QString, QUuid> m_snapshotIDs;

    QString work() const { return m_root.filePath(QStringLiteral("work")); }
    QString base() const { return m_root.filePath(QStringLiteral("base")); }
    QString bundlePath() const { return QDir(work()).filePath(KillPointsVMName); }
    QString storePath() const { return QDir(work()).filePath(QStringLiteral("Halvane.store")); }
    // Written by the helper once a running take's guest writes into its new overlay.
    QString switchedFlag() const { return QDir(work()).filePath(QStringLiteral("switched")); }

    static QString imageTool() { return snapshotImageTool(); }

    static std::unique_ptr<VMSnapshotService> serviceFor(VMOperationGate &gate, SnapshotNotifications &notifier)
    {
        return std::make_unique<VMSnapshotService>(nullptr, std::make_shared<QEMUImageChainTool>(imageTool()),
                                                   std::make_shared<QCOW2LayerTool>(QEMUImageChainTool(imageTool())),
                                                   &gate, &notifier);
    }

    QString liveTop() const
    {
        const VMBundle bundle(bundlePath());
        if (QFile::exists(bundle.filePath(VMBundle::qcow2DiskFileName)))
            return bundle.filePath(VMBundle::qcow2DiskFileName);
        return bundle.isLayered() ? bundle.filePath(VMBundle::layeredDiskFileName)
                                  : bundle.filePath(VMBundle::rawDiskFileName);
    }

    QString chainImage(const QUuid &snapshot) const
    {
        return VMBundle(bundlePath()).filePath(QStringLiteral("Snapshots/") + upperID(snapshot) + QStringLiteral("/")
                                               + VMBundle::qcow2DiskFileName);
    }

    // The layers a manifest lists, as paths.
    QStringList manifestChain(const QString &manifest) const
    {
        QStringList chain;
        for (const QString &entry : LayeredDiskManifest::read(manifest).layers)
            chain << QFileInfo(LayeredBundleLayout::resolve(bundlePath(), entry)).absoluteFilePath();
        return chain;
    }

    static void writeMarker(const QString &top, int slot, int byte)
    {
        const QString problem = qcow2::writeAs(top, LayeredBundleLayout::formatOf(top), byte,
                                               quint64(slot) * KillPointsSlot, KillPointsMarker);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // Every marker of each chain (by its top), read by one qemu-io run; what went wrong, or
    // nothing.
    static QString markersWrong(const QList<std::pair<QString, Bytes>> &chains)
    {
        QStringList arguments;
        for (const auto &[top, bytes] : chains) {
            arguments << QStringLiteral("-c")
                      << QStringLiteral("open -r -U -o driver=%1 %2").arg(LayeredBundleLayout::formatOf(top), top);
            for (int slot = 0; slot < KillPointsSlots; ++slot)
                arguments << QStringLiteral("-c")
                          << QStringLiteral("read -q -P %1 %2 %3")
                                 .arg(bytes.at(slot))
                                 .arg(quint64(slot) * KillPointsSlot)
                                 .arg(KillPointsMarker);
            arguments << QStringLiteral("-c") << QStringLiteral("close");
        }
        QProcess io;
        io.start(QStringLiteral("/usr/bin/qemu-io"), arguments);
        if (!io.waitForFinished(60000))
            return QStringLiteral("qemu-io did not end");
        // qemu-io goes on after a command fails and ends with status 1 when any did.
        if (io.exitStatus() == QProcess::NormalExit && io.exitCode() == 0)
            return {};
        return QString::fromUtf8(io.readAllStandardOutput() + io.readAllStandardError());
    }

    // The chain qemu-img finds under `top` (bottom first), following the images' headers.
    static QStringList headerChain(const QString &top)
    {
        const QByteArray json = runImageTool({QStringLiteral("info"), QStringLiteral("--backing-chain"), QStringLiteral("-U"),
                                              QStringLiteral("--output=json"), top})
                                    .value_or(QByteArray());
        QStringList chain;
        for (const QJsonValue &image : QJsonDocument::fromJson(json).array())
            chain.prepend(QFileInfo(image.toObject().value(QStringLiteral("filename")).toString()).absoluteFilePath());
        return chain;
    }

    // Where a qcow2 chain's headers lead from `top` (bottom first, links and ".." resolved),
    // when every image is there and inside the bundle; nothing otherwise.
    QStringList chainInsideBundle(const QString &top) const
    {
        const QString root = QFileInfo(bundlePath()).canonicalFilePath() + u'/';
        QStringList chain;
        for (const QString &image : headerChain(top)) {
            const QString real = QFileInfo(image).canonicalFilePath();
            if (!real.startsWith(root))
                return {};
            chain << real;
        }
        return chain;
    }

    // The files in "Layers" that neither the live manifest nor a snapshot's lists.
    QStringList unnamedLayers() const
    {
        const VMBundle bundle(bundlePath());
        QStringList manifests{bundle.filePath(VMBundle::layerManifestFileName)};
        for (const QString &name : namesIn(bundle.filePath(QStringLiteral("Snapshots"))))
            manifests << bundle.filePath(QStringLiteral("Snapshots/") + name + QStringLiteral("/layers.json"));
        QStringList named;
        for (const QString &manifest : std::as_const(manifests)) {
            if (QFile::exists(manifest))
                named += manifestChain(manifest);
        }
        QStringList unnamed;
        for (const QString &name : namesIn(bundle.filePath(QStringLiteral("Layers")))) {
            const QString layer = QFileInfo(bundle.filePath(QStringLiteral("Layers/") + name)).absoluteFilePath();
            if (!named.contains(layer))
                unnamed << name;
        }
        return unnamed;
    }

    // Every qcow2 image of the bundle changed since `since` passes qemu-img's check (those
    // not changed passed when the row began).
    QString damagedImage(const std::optional<qint64> &since) const
    {
        const VMBundle bundle(bundlePath());
        QStringList images{bundle.filePath(VMBundle::layeredDiskFileName), bundle.filePath(VMBundle::qcow2DiskFileName)};
        for (const QString &name : namesIn(bundle.filePath(QStringLiteral("Layers")))) {
            if (name.endsWith(QStringLiteral(".asif")))
                images << bundle.filePath(QStringLiteral("Layers/") + name);
        }
        for (const QString &name : namesIn(bundle.filePath(QStringLiteral("Snapshots"))))
            images << bundle.filePath(QStringLiteral("Snapshots/") + name + QStringLiteral("/disk.qcow2"));
        for (const QString &image : std::as_const(images)) {
            if (QFileInfo(image).isFile() && (!since || changedSince(image, *since)) && !qcow2::isConsistent(image))
                return image;
        }
        return {};
    }

    // Whether the file was written, made or renamed since `since` (its status-change time).
    static bool changedSince(const QString &path, qint64 since)
    {
        struct stat info {};
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0
               && qint64(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec >= since;
    }

    // The row's starting state, built with the snapshot service in `work`, then kept in `base`.
    void buildBase(const KillRow &row)
    {
        const KillOperation operation = row.operation;
        QDir(work()).removeRecursively();
        QDir(base()).removeRecursively();
        m_snapshotIDs.clear();
        HalvaneVMConfig config = engineLinuxConfig();
        config.cpuCount = 1;
        config.memoryBytes = 256ull << 20;
        if (row.windows) {
            config.os = VMOSType::windows;
            config.linuxPlatform.reset();
            QDir().mkpath(bundlePath());
            config.write(QDir(bundlePath()).filePath(VMBundle::configFileName));
            QCOMPARE(qcow2::create(QDir(bundlePath()).filePath(VMBundle::qcow2DiskFileName), config.diskSizeBytes),
                     QString());
        }
        const VMBundle bundle = row.windows ? VMBundle(bundlePath()) : makeEngineBundle(bundlePath(), config);
        // A variable file the restores put back.
        writeBytes(bundle.filePath(row.windows ? VMBundle::windowsVariablesFileName
                                               : VMBundle::macAuxiliaryStorageFileName),
                   "nvram");
        {
            const std::unique_ptr<ModelContainer> container = ModelContainer::open(storePath());
            ModelContext &context = container->mainContext();
            VMRecord::Fields fields;
            fields.id = QUuid::createUuid();
            fields.name = QStringLiteral("Killed");
            fields.osType = config.os;
            fields.vmPath = bundlePath();
            fields.diskSizeBytes = qint64(config.diskSizeBytes);
            fields.createdAt = QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC);
            fields.updatedAt = fields.createdAt;
            auto vm = std::make_shared<VMRecord>(fields);
            context.insert(vm);
            context.save();
            m_vmID = vm->id();
            VMOperationGate gate;
            SnapshotNotifications notifier;
            const auto service = serviceFor(gate, notifier);
            const auto take = [&](const QString &name) {
                const auto snapshot = runTask(service->takeSnapshot(vm, name, false, VMSnapshotKind::manual, &context),
                                              std::chrono::seconds(60));
                m_snapshotIDs.insert(name, snapshot->id());
                return snapshot;
            };
            writeMarker(liveTop(), 0, 0x11);
            if (operation != KillOperation::firstTake) {
                const auto first = take(QStringLiteral("S1"));
                writeMarker(liveTop(), 1, 0x22);
                if (operation != KillOperation::laterTake && operation != KillOperation::runningTake
                    && operation != KillOperation::grow) {
                    (void)take(QStringLiteral("S2"));
                    writeMarker(liveTop(), 2, 0x33);
                    if (operation == KillOperation::remove || operation == KillOperation::removeBranched)
                        runTask(service->restoreSnapshot(first, vm, &context), std::chrono::seconds(60));
                    if (operation == KillOperation::removeBranched)
                        writeMarker(liveTop(), 2, 0x44);
                    if (operation == KillOperation::compact)
                        runTask(service->deleteSnapshot(first, vm, &context), std::chrono::seconds(60));
                }
            }
            if (operation == KillOperation::runningTake)
                vm->setStatus(VMStatus::running);
            context.save();
        }
        QCOMPARE(damagedImage(std::nullopt), QString());
        QVERIFY(copyTree(work(), base()));
    }

    // The row's starting state again; answers when it was in place.
    qint64 resetWork()
    {
        QDir(work()).removeRecursively();
        if (!copyTree(base(), work()))
            return 0;
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

    QStringList operationArguments(KillOperation operation) const
    {
        switch (operation) {
        case KillOperation::firstTake:
        case KillOperation::laterTake:
            return {QStringLiteral("take"), QStringLiteral("-")};
        case KillOperation::runningTake:
            // What the guest writes once it runs on the new overlay.
            return {QStringLiteral("take"),
                    QStringLiteral("write -q -P %1 %2 %3").arg(0x33).arg(2 * KillPointsSlot).arg(KillPointsMarker)};
        case KillOperation::restore:
            return {QStringLiteral("restore"), m_snapshotIDs.value(QStringLiteral("S1")).toString()};
        case KillOperation::remove:
        case KillOperation::removeNewest:
            return {QStringLiteral("delete"), m_snapshotIDs.value(QStringLiteral("S2")).toString()};
        case KillOperation::removeBranched:
            return {QStringLiteral("delete"), m_snapshotIDs.value(QStringLiteral("S1")).toString()};
        case KillOperation::compact:
            return {QStringLiteral("compact"), QStringLiteral("-")};
        case KillOperation::grow:
            return {QStringLiteral("grow"), QStringLiteral("1")};
        }
        return {};
    }

    // Runs the operation in the helper, killed as `kill` says; gives how many changes it made
    // when it ran to its end.
    int runHelper(const QStringList &arguments, bool killed)
    {
        QProcess peer;
        peer.start(helperProgram(QStringLiteral("kill_point_peer")), arguments);
        if (!peer.waitForFinished(120000))
            return -1;
        if (killed)
            return peer.exitStatus() == QProcess::CrashExit ? 0 : -1;
        if (peer.exitStatus() != QProcess::NormalExit || peer.exitCode() != 0) {
            qWarning("%s", peer.readAllStandardError().constData());
            return -1;
        }
        return peer.readAllStandardOutput().trimmed().toInt();
    }

    // What the next launch finds, checked from outside: qemu-img, qemu-io and the files. Then,
    // with `restoreEach`, every listed snapshot is restored in turn and read back.
    void verifyRecovered(const KillRow &row, const QString &trial, qint64 since, bool restoreEach)
    {
        const VMBundle bundle(bundlePath());
        QVERIFY2(bundle.isValid(), qPrintable(trial + QStringLiteral(": ") + namesIn(bundlePath()).join(u' ')));
        // No temporary of the killed run is left.
        static const QRegularExpression temporary(
            QStringLiteral("(\\.restoring|\\.discarded|\\.[A-Za-z0-9]{6})$|^\\.flatten-"));
        QStringList folders{bundlePath(), bundle.filePath(QStringLiteral("Layers"))};
        for (const QString &snapshot : namesIn(bundle.filePath(QStringLiteral("Snapshots"))))
            folders << bundle.filePath(QStringLiteral("Snapshots/") + snapshot);
        for (const QString &folder : std::as_const(folders)) {
            for (const QString &name : namesIn(folder))
                QVERIFY2(!temporary.match(name).hasMatch(), qPrintable(trial + QStringLiteral(": ") + name));
        }
        const QString damaged = damagedImage(since);
        QVERIFY2(damaged.isEmpty(), qPrintable(trial + QStringLiteral(": ") + damaged));
        // Nor a layer that no chain names: the space an operation was to free is free.
        const QStringList unnamed = unnamedLayers();
        QVERIFY2(unnamed.isEmpty(), qPrintable(trial + QStringLiteral(": ") + unnamed.join(u' ')));

        // The manifest names the very chain the live disk's header leads down, at the size the
        // configuration records (before or after a growth). A qcow2 chain's headers lead to
        // images inside the bundle.
        const quint64 size = bundle.readConfig().diskSizeBytes;
        QVERIFY2(size == row.sizeBefore || size == row.sizeAfter, qPrintable(trial));
        if (row.windows) {
            QVERIFY2(!chainInsideBundle(liveTop()).isEmpty(), qPrintable(trial + QStringLiteral(": live chain")));
        } else if (bundle.isLayered()) {
            QStringList chain = headerChain(liveTop());
            chain.removeLast();
            QVERIFY2(chain == manifestChain(bundle.filePath(VMBundle::layerManifestFileName)), qPrintable(trial));
            QCOMPARE(LayeredDiskManifest::read(bundle.filePath(VMBundle::layerManifestFileName)).virtualSizeBytes, size);
            QCOMPARE(QEMUImageChainTool(imageTool()).virtualSize(liveTop()), size);
        }

        // The records: those of one side, each with its whole folder, every folder with its record.
        const std::unique_ptr<ModelContainer> container = ModelContainer::open(storePath());
        ModelContext &context = container->mainContext();
        const std::shared_ptr<VMRecord> vm = context.vmRecord(m_vmID);
        QMap<QString, std::shared_ptr<VMSnapshot>> listed;
        QMap<QUuid, QString> names;
        for (const std::shared_ptr<VMSnapshot> &snapshot : context.snapshots(m_vmID)) {
            listed.insert(snapshot->name(), snapshot);
            names.insert(snapshot->id(), snapshot->name());
        }
        const QMap<QString, Bytes> &expected =
            listed.keys() == row.snapshotsAfter.keys() ? row.snapshotsAfter : row.snapshotsBefore;
        QVERIFY2(listed.keys() == expected.keys(), qPrintable(trial + QStringLiteral(": ") + listed.keys().join(u',')));
        QCOMPARE(namesIn(bundle.filePath(QStringLiteral("Snapshots"))).size(), listed.size());
        VMOperationGate gate;
        SnapshotNotifications notifier;
        const auto service = serviceFor(gate, notifier);
        // The newest data of one side in the live disk, and each snapshot's in its chain (whose
        // manifest and top, when either changed, still agree with the headers; a chain image
        // names the parent its record does).
        QList<std::pair<QString, Bytes>> chains{{liveTop(), row.liveAfter}};
        for (auto snapshot = listed.cbegin(); snapshot != listed.cend(); ++snapshot) {
            const QString what = trial + QStringLiteral(": ") + snapshot.key();
            QVERIFY2(!service->snapshotDiskProblem(**snapshot, *vm), qPrintable(what));
            if (row.windows) {
                // Only a changed image can have changed its parent.
                const QString image = chainImage((*snapshot)->id());
                if (changedSince(image, since)) {
                    const QStringList chain = chainInsideBundle(image);
                    QVERIFY2(!chain.isEmpty(), qPrintable(what));
                    const auto nameOf = [&names](const QUuid &id) { return names.value(id, QStringLiteral("?")); };
                    const QString parent =
                        chain.size() > 1 ? nameOf(QUuid::fromString(QFileInfo(chain.at(chain.size() - 2)).dir().dirName()))
                                         : QString();
                    const std::optional<QUuid> recorded = (*snapshot)->parentSnapshotID();
                    QVERIFY2(parent == (recorded ? nameOf(*recorded) : QString()),
                             qPrintable(what + QStringLiteral(" on ") + parent));
                }
                chains.append({image, expected.value(snapshot.key())});
                continue;
            }
            const QString manifest =
                bundle.filePath(QStringLiteral("Snapshots/") + upperID((*snapshot)->id()) + QStringLiteral("/layers.json"));
            const QStringList layers = manifestChain(manifest);
            if (changedSince(manifest, since) || changedSince(layers.last(), since))
                QVERIFY2(headerChain(layers.last()) == layers, qPrintable(what));
            chains.append({layers.last(), expected.value(snapshot.key())});
        }
        QString wrong;
        if (!row.liveAfterSwitch.isEmpty() && QFile::exists(switchedFlag())) {
            // The guest wrote into the new overlay: whichever way the take ended, that stays.
            chains.first().second = row.liveAfterSwitch;
            wrong = markersWrong(chains);
        } else {
            wrong = markersWrong(chains);
            if (!wrong.isEmpty()) {
                chains.first().second = row.liveBefore;
                wrong = markersWrong(chains);
            }
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(trial + QStringLiteral(": ") + wrong));
        QVERIFY2(!QFile::exists(BundleJournal::path(bundlePath())), qPrintable(trial));
        if (!restoreEach)
            return;
        vm->setStatus(VMStatus::stopped);
        for (auto snapshot = listed.cbegin(); snapshot != listed.cend(); ++snapshot) {
            runTask(service->restoreSnapshot(*snapshot, vm, &context), std::chrono::seconds(60));
            const QString restored = markersWrong({{liveTop(), expected.value(snapshot.key())}});
            QVERIFY2(restored.isEmpty(), qPrintable(trial + QStringLiteral(": restored ") + snapshot.key() + QStringLiteral(" ") + restored));
        }
    }

    // The application starts the VM and stops it again.
    void startOnQEMU(const QString &trial)
    {
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = trial;
        fields.osType = VMOSType::linux;
        fields.vmPath = bundlePath();
        fields.memoryMB = 256;
        fields.cpuCount = 1;
        fields.createdAt = QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC);
        fields.updatedAt = fields.createdAt;
        auto vm = std::make_shared<VMRecord>(fields);
        m_vms->context().insert(vm);
        m_vms->context().save();
        m_vms->service->store().sync();
        m_vms->under->drive(m_vms->service->startVM(vm));
        QCOMPARE(vm->status(), VMStatus::running);
        m_vms->under->drive(m_vms->service->stopVM(vm, true));
        QCOMPARE(vm->status(), VMStatus::stopped);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!VZEngineOnQEMUUnderTest::available() || !QFile::exists(imageTool())
            || !QFile::exists(QStringLiteral("/usr/bin/qemu-io")))
            QSKIP("qemu-system-aarch64, AAVMF or qemu-utils is not installed");
        QVERIFY(m_root.isValid());
        VMServiceFixture::Options options;
        options.engine = EngineParameter::virtualizationOnQEMU;
        m_vms = std::make_unique<VMServiceFixture>(options);
    }

    void cleanupTestCase() { m_vms.reset(); }

    // A running Windows VM whose application was killed as its disk was to be switched onto the
    // new overlay: its QEMU lives on (until the next launch stops it) and the guest writes into
    // the moved image, which QEMU has open. While QEMU holds the images, the next launch's
    // recovery changes nothing; once QEMU has ended, the take is undone and the live disk holds
    // those writes.
    void runningTakeWaitsForItsEmulator()
    {
        const Bytes a{0x11, 0, 0};
        const Bytes abc{0x11, 0x22, 0x33};
        KillRow row{KillOperation::runningTake, abc, abc, {{QStringLiteral("S1"), a}}, {{QStringLiteral("S1"), a}}};
        row.windows = true;
        buildBase(row);
        QVERIFY(resetWork());
        // QEMU holds the live disk as the engine's QEMU does a guest's, with no processor running.
        EmulatorHoldingDisk qemu;
        QVERIFY(qemu.start(liveTop()));
        QCOMPARE(runHelper({QStringLiteral("operation"), storePath(), m_vmID.toString(), QStringLiteral("take"),
                            QStringLiteral("die"), QStringLiteral("-")},
                           true),
                 0);
        const std::optional<BundleJournal> journal = BundleJournal::read(bundlePath());
        QVERIFY(journal && journal->running);
        const QString moved = chainImage(journal->snapshot);
        QVERIFY(QFile::exists(moved));

        const std::optional<QByteArray> wrote =
            qemu.monitor(QStringLiteral("qemu-io -d disk \"write -q -P %1 %2 %3\"")
                             .arg(0x33)
                             .arg(2 * KillPointsSlot)
                             .arg(KillPointsMarker)
                             .toUtf8());
        QVERIFY2(wrote && !wrote->contains("onflict") && !wrote->contains("failed"), wrote.value_or("").constData());
        QCOMPARE(runHelper({QStringLiteral("recover"), storePath(), m_vmID.toString()}, false), 0);
        QVERIFY(QFile::exists(BundleJournal::path(bundlePath())));
        QVERIFY(QFile::exists(moved));
        QCOMPARE(qcow2BackingOf(liveTop()),
                 QStringLiteral("Snapshots/") + upperID(journal->snapshot) + QStringLiteral("/disk.qcow2"));

        QVERIFY(qemu.quit());
        QCOMPARE(runHelper({QStringLiteral("recover"), storePath(), m_vmID.toString()}, false), 0);
        verifyRecovered(row, QStringLiteral("after QEMU ended"), 0, true);
    }

    // What a compaction of an earlier version left when it was killed while it removed the
    // merged layers (it removed its journal first): layers no chain names, nothing pending. The
    // next launch removes them; the recovery of a launch running now leaves a layer this very
    // process made, which an operation of its own may be about to name.
    void layersNoChainNamesAreCollectedAtLaunch()
    {
        const Bytes ab{0x11, 0x22, 0};
        const Bytes abc{0x11, 0x22, 0x33};
        const KillRow row{KillOperation::compact, abc, abc, {{QStringLiteral("S2"), ab}}, {{QStringLiteral("S2"), ab}}};
        buildBase(row);
        const qint64 since = resetWork();
        QVERIFY(since);
        const QString layers = VMBundle(bundlePath()).filePath(QStringLiteral("Layers/"));
        const QString left = layers + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".asif");
        QCOMPARE(qcow2::create(left, 1 << 20), QString());
        files::writeInPlace(layers + QStringLiteral("notes.asif"), "not a layer");
        QCOMPARE(unnamedLayers(), (QStringList{QFileInfo(left).fileName(), QStringLiteral("notes.asif")}));

        QVERIFY(!BundleRecovery::recoverEarlierWork(bundlePath()));
        QVERIFY(QFile::exists(left));
        QCOMPARE(runHelper({QStringLiteral("recover"), storePath(), m_vmID.toString()}, false), 0);
        QVERIFY(!QFile::exists(left));
        QVERIFY(QFile::remove(layers + QStringLiteral("notes.asif")));
        verifyRecovered(row, QStringLiteral("left layers"), since, false);
    }

    void killedAtEveryChange_data()
    {
        QTest::addColumn<KillRow>("row");
        const Bytes a{0x11, 0, 0};
        const Bytes ab{0x11, 0x22, 0};
        const Bytes abc{0x11, 0x22, 0x33};
        QTest::newRow("first snapshot of a raw disk")
            << KillRow{KillOperation::firstTake, a, a, {}, {{QStringLiteral("Killed"), a}}, 1 << 20, 1 << 20, true};
        QTest::newRow("later snapshot")
            << KillRow{KillOperation::laterTake, ab, ab, {{QStringLiteral("S1"), a}},
                       {{QStringLiteral("S1"), a}, {QStringLiteral("Killed"), ab}}};
        QTest::newRow("restore") << KillRow{KillOperation::restore, abc, a,
                                            {{QStringLiteral("S1"), a}, {QStringLiteral("S2"), ab}},
                                            {{QStringLiteral("S1"), a}, {QStringLiteral("S2"), ab}}, 1 << 20, 1 << 20,
                                            true};
        // S1 restored after S2 was taken: S2's layer is then its own, and the delete removes it.
        QTest::newRow("delete") << KillRow{KillOperation::remove, a, a,
                                           {{QStringLiteral("S1"), a}, {QStringLiteral("S2"), ab}},
                                           {{QStringLiteral("S1"), a}}};
        QTest::newRow("compact")
            << KillRow{KillOperation::compact, abc, abc, {{QStringLiteral("S2"), ab}}, {{QStringLiteral("S2"), ab}}};
        QTest::newRow("disk growth") << KillRow{KillOperation::grow, ab, ab, {{QStringLiteral("S1"), a}},
                                                {{QStringLiteral("S1"), a}}, 1 << 20, 1ull << 30};

        // A Windows VM's chain: no start on QEMU (a Windows guest cannot boot here); qemu-img and
        // qemu-io are the proof.
        const auto windows = [](KillRow row) {
            row.windows = true;
            return row;
        };
        QTest::newRow("Windows: later snapshot")
            << windows({KillOperation::laterTake, ab, ab, {{QStringLiteral("S1"), a}},
                        {{QStringLiteral("S1"), a}, {QStringLiteral("Killed"), ab}}});
        QTest::newRow("Windows: snapshot of the running guest")
            << windows({.operation = KillOperation::runningTake,
                        .liveBefore = ab,
                        .liveAfter = ab,
                        .snapshotsBefore = {{QStringLiteral("S1"), a}},
                        .snapshotsAfter = {{QStringLiteral("S1"), a}, {QStringLiteral("Killed"), ab}},
                        .liveAfterSwitch = abc});
        QTest::newRow("Windows: delete under the live disk")
            << windows({KillOperation::removeNewest, abc, abc, {{QStringLiteral("S1"), a}, {QStringLiteral("S2"), ab}},
                        {{QStringLiteral("S1"), a}}});
        // S1 restored after S2 was taken: both the live disk and S2 stand on it.
        const Bytes ad{0x11, 0, 0x44};
        QTest::newRow("Windows: delete under two")
            << windows({KillOperation::removeBranched, ad, ad, {{QStringLiteral("S1"), a}, {QStringLiteral("S2"), ab}},
                        {{QStringLiteral("S2"), ab}}});
    }

    void killedAtEveryChange()
    {
        QFETCH(KillRow, row);
        buildBase(row);
        const QStringList operation = QStringList{QStringLiteral("operation"), storePath(), m_vmID.toString()}
                                      + operationArguments(row.operation);

        // Not killed: it ends as it does in the application, and says how many changes it made.
        // A Windows chain changes its images with qemu-img between the renames: each start of
        // the tool is a change of its own there.
        const QString counted = row.windows ? QStringLiteral("tools:") : QString();
        QVERIFY(resetWork());
        const int changes = runHelper(operation + QStringList{counted + QStringLiteral("-")}, false);
        QVERIFY2(changes > 2, qPrintable(QString::number(changes)));

        // Right after each change: before the next one, and after the last. (Before the first,
        // the journal, nothing has changed.)
        for (int point = 2; point <= changes + 1; ++point) {
            const QString kill = counted
                                 + (point <= changes ? QStringLiteral("before:%1").arg(point)
                                                     : QStringLiteral("after:%1").arg(changes));
            const qint64 since = resetWork();
            QVERIFY(since);
            QVERIFY2(runHelper(operation + QStringList{kill}, true) == 0, qPrintable(kill));
            // In the middle of the operation every snapshot is restored for real, and the VM is
            // started on real QEMU first where the row asks, which puts the bundle right itself.
            const bool middle = point == (changes + 2) / 2;
            if (middle && row.startsOnQEMU)
                startOnQEMU(kill);
            QCOMPARE(runHelper({QStringLiteral("recover"), storePath(), m_vmID.toString()}, false), 0);
            verifyRecovered(row, kill, since, middle);
            if (QTest::currentTestFailed())
                return;
        }
    }
};

HALVANE_TEST_MAIN(SnapshotKillPointsTest)
#include "tst_snapshotkillpoints.moc"
