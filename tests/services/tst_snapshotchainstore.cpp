#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"
#include "services/snapshots/SnapshotChainStore.h"
#include "support/DiskTools.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

using namespace halvane;
using Node = SnapshotChainStore::Node;

namespace {

// The real tool with one injected failure: the `failOnCall`-th call of `failOperation`.
class ScriptedChainTool final : public QCOW2ChainToolProtocol
{
public:
    QString failOperation;
    int failOnCall = 1;
    mutable QStringList calls;

    // Counts from now on.
    void failAt(const QString &operation, int call = 1)
    {
        calls.clear();
        failOperation = operation;
        failOnCall = call;
    }

    std::optional<QString> backingPath(const QString &image) const override
    {
        step("backingPath");
        return m_real.backingPath(image);
    }
    quint64 virtualSize(const QString &image) const override
    {
        step("virtualSize");
        return m_real.virtualSize(image);
    }
    void createOverlay(const QString &overlay, const QString &backing) const override
    {
        step("createOverlay");
        m_real.createOverlay(overlay, backing);
    }
    void createOverlayWithoutOpeningBacking(const QString &overlay, const QString &backing, quint64 size) const override
    {
        step("createOverlayWithoutOpeningBacking");
        m_real.createOverlayWithoutOpeningBacking(overlay, backing, size);
    }
    void retargetBackingUnsafe(const QString &image, const std::optional<QString> &backing) const override
    {
        step("retargetBackingUnsafe");
        m_real.retargetBackingUnsafe(image, backing);
    }
    void rebase(const QString &image, const std::optional<QString> &backing) const override
    {
        step("rebase");
        m_real.rebase(image, backing);
    }
    void commit(const QString &overlay) const override
    {
        step("commit");
        m_real.commit(overlay);
    }
    void resize(const QString &image, quint64 size) const override
    {
        step("resize");
        m_real.resize(image, size);
    }

private:
    void step(const char *operation) const
    {
        calls.append(QString::fromLatin1(operation));
        if (failOperation == QLatin1String(operation) && calls.count(failOperation) == failOnCall)
            throw HalvaneError::vmSnapshotFailed(QStringLiteral("injected"));
    }

    QEMUImageChainTool m_real{QEMUImageTool::DebianImageTool};
};

// Fixed identifiers, in folder-name order, named by one letter in the tables.
QUuid idOf(QChar letter)
{
    static const QMap<QChar, QUuid> ids{
        {u'R', QUuid::fromString(QStringLiteral("10000000-0000-4000-8000-00000000000a"))},
        {u'A', QUuid::fromString(QStringLiteral("20000000-0000-4000-8000-00000000000b"))},
        {u'B', QUuid::fromString(QStringLiteral("30000000-0000-4000-8000-00000000000c"))},
        {u'C', QUuid::fromString(QStringLiteral("40000000-0000-4000-8000-00000000000d"))},
        {u'N', QUuid::fromString(QStringLiteral("50000000-0000-4000-8000-00000000000e"))},
    };
    return ids.value(letter);
}

QString idText(QChar letter)
{
    return SnapshotChainStore::idText(idOf(letter));
}

// "live" or a snapshot letter.
Node nodeOf(const QString &name)
{
    return name == QLatin1String("live") ? Node::live() : Node::snapshot(idOf(name.at(0)));
}

// "B:-,C:R" → map.
SnapshotChainStore::ParentMap parentMap(const QString &text)
{
    SnapshotChainStore::ParentMap map;
    for (const QString &entry : text.split(u',', Qt::SkipEmptyParts)) {
        const QChar parent = entry.at(2);
        map.insert(idOf(entry.at(0)), parent == u'-' ? std::nullopt : std::optional(idOf(parent)));
    }
    return map;
}

// Every entry below `root`, relative, sorted, folders marked with a trailing "/".
QStringList listing(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString relative = QDir(root).relativeFilePath(it.filePath());
        entries.append(it.fileInfo().isDir() ? relative + u'/' : relative);
    }
    entries.sort();
    return entries;
}

// Runs a real qemu-system-aarch64 that holds one qcow2 image open for writing, as a guest
// would; ends it on destruction.
class EmulatorHoldingDisk
{
public:
    explicit EmulatorHoldingDisk(const QString &image)
    {
        m_process.setProgram(QStringLiteral("/usr/bin/qemu-system-aarch64"));
        m_process.setArguments(
            {QStringLiteral("-machine"), QStringLiteral("virt"), QStringLiteral("-accel"), QStringLiteral("tcg"),
             QStringLiteral("-nodefaults"), QStringLiteral("-display"), QStringLiteral("none"), QStringLiteral("-S"),
             QStringLiteral("-blockdev"),
             QStringLiteral("driver=qcow2,node-name=system,file.driver=file,file.filename=") + image,
             QStringLiteral("-device"), QStringLiteral("virtio-blk-device,drive=system"), QStringLiteral("-monitor"),
             QStringLiteral("stdio")});
        m_process.start();
    }
    ~EmulatorHoldingDisk()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.write("quit\n");
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished(10000);
            }
        }
    }
    QProcess &process() { return m_process; }

    // The monitor prompt comes once the machine, and with it the disk, is set up.
    bool waitUntilReady()
    {
        QByteArray output;
        return QTest::qWaitFor(
            [&] {
                output += m_process.readAllStandardOutput();
                return output.contains("(qemu)") || m_process.state() == QProcess::NotRunning;
            },
            30000)
               && m_process.state() == QProcess::Running;
    }

private:
    QProcess m_process;
};

// Whether qemu-img, opening the image the ordinary way, is refused by another holder's lock.
bool isLockedByAnotherProcess(const QString &image)
{
    QProcess info;
    info.start(QEMUImageTool::DebianImageTool, {QStringLiteral("info"), image});
    info.waitForFinished(30000);
    return info.exitCode() != 0 && info.readAllStandardError().contains("lock");
}

} // namespace

class SnapshotChainStoreTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_bundles = 0;
    int m_copies = 0;
    std::shared_ptr<ScriptedChainTool> m_tool;
    std::optional<SnapshotChainStore> m_store;

    // A fresh bundle with a standalone live disk holding a first pattern.
    VMBundle newBundle()
    {
        const QString path = m_dir.filePath(QStringLiteral("vm%1.halvane").arg(++m_bundles));
        QDir().mkpath(path);
        const VMBundle bundle(path);
        const QString live = bundle.filePath(QStringLiteral("disk.qcow2"));
        if (!test::qcow2::create(live, 4 << 20).isEmpty() || !test::qcow2::write(live, 0x10, 0, 1 << 20).isEmpty())
            qWarning("could not make the live disk");
        m_tool = std::make_shared<ScriptedChainTool>();
        m_store.emplace(m_tool);
        return bundle;
    }

    // A change of the live disk's content, different for every call.
    void touchLive(const VMBundle &bundle)
    {
        static int pattern = 0x20;
        pattern = (pattern + 7) % 0xf0 + 1;
        QCOMPARE(test::qcow2::write(bundle.filePath(QStringLiteral("disk.qcow2")), pattern,
                                    quint64(pattern % 4) << 20 | 512 << 10, 256 << 10),
                 QString());
    }

    // Captures with the stopped-VM path, then writes into the new live disk.
    void captureAndWrite(const VMBundle &bundle, QChar letter)
    {
        m_store->capture(bundle, idOf(letter));
        touchLive(bundle);
    }

    std::optional<QString> headerOf(const VMBundle &bundle, const QString &node)
    {
        return test::qcow2::backingPath(nodeOf(node).diskPath(bundle));
    }

    // Flattened copies of the named images, to compare with after a change.
    QMap<QString, QString> snapshotContent(const VMBundle &bundle, const QStringList &nodes)
    {
        QMap<QString, QString> copies;
        for (const QString &node : nodes) {
            const QString copy = m_dir.filePath(QStringLiteral("copy-%1-%2.qcow2").arg(++m_copies).arg(node));
            if (test::qcow2::flattenedCopy(nodeOf(node).diskPath(bundle), copy).isEmpty())
                copies.insert(node, copy);
        }
        return copies;
    }

    bool contentKept(const VMBundle &bundle, const QMap<QString, QString> &copies)
    {
        for (auto it = copies.begin(); it != copies.end(); ++it) {
            const QString image = nodeOf(it.key()).diskPath(bundle);
            if (!test::qcow2::sameContent(image, it.value()) || !test::qcow2::isConsistent(image)) {
                qWarning("content of %s changed", qPrintable(it.key()));
                return false;
            }
        }
        return true;
    }

private Q_SLOTS:
    void snapshotIDFromBackingPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<std::optional<QUuid>>("expected");
        const QUuid id = idOf(u'A');
        const QString text = idText(u'A');
        QTest::newRow("live form") << QStringLiteral("Snapshots/%1/disk.qcow2").arg(text) << std::optional(id);
        QTest::newRow("snapshot form") << QStringLiteral("../%1/disk.qcow2").arg(text) << std::optional(id);
        QTest::newRow("absolute path elsewhere")
            << QStringLiteral("/old/place/vm.halvane/Snapshots/%1/disk.qcow2").arg(text) << std::optional(id);
        QTest::newRow("lower case") << QStringLiteral("../%1/disk.qcow2").arg(text.toLower()) << std::optional(id);
        QTest::newRow("doubled slash") << QStringLiteral("Snapshots//%1/disk.qcow2").arg(text) << std::optional(id);
        QTest::newRow("any last piece") << QStringLiteral("%1/other.img/").arg(text) << std::optional(id);
        QTest::newRow("file alone") << QStringLiteral("disk.qcow2") << std::optional<QUuid>();
        QTest::newRow("empty") << QString() << std::optional<QUuid>();
        QTest::newRow("braces") << QStringLiteral("../{%1}/disk.qcow2").arg(text) << std::optional<QUuid>();
        QTest::newRow("no identifier") << QStringLiteral("Snapshots/disk/disk.qcow2") << std::optional<QUuid>();
        QTest::newRow("identifier last") << QStringLiteral("Snapshots/%1").arg(text) << std::optional<QUuid>();
    }

    void snapshotIDFromBackingPath()
    {
        QFETCH(QString, path);
        QFETCH(std::optional<QUuid>, expected);
        QCOMPARE(SnapshotChainStore::snapshotIDFromBackingPath(path), expected);
    }

    void nodePaths()
    {
        const VMBundle bundle(QStringLiteral("/vms/w.halvane"));
        const QString a = idText(u'A');
        QCOMPARE(Node::live().diskPath(bundle), QStringLiteral("/vms/w.halvane/disk.qcow2"));
        QCOMPARE(Node::snapshot(idOf(u'A')).diskPath(bundle),
                 QStringLiteral("/vms/w.halvane/Snapshots/%1/disk.qcow2").arg(a));
        QCOMPARE(Node::live().backingPath(idOf(u'A')), QStringLiteral("Snapshots/%1/disk.qcow2").arg(a));
        QCOMPARE(Node::snapshot(idOf(u'B')).backingPath(idOf(u'A')), QStringLiteral("../%1/disk.qcow2").arg(a));
        QVERIFY(Node::snapshot(idOf(u'A')) == Node::snapshot(idOf(u'A')));
        QVERIFY(!(Node::snapshot(idOf(u'A')) == Node::live()));
    }

    void captureStopped()
    {
        const VMBundle bundle = newBundle();
        LogCapture log;
        auto first = snapshotContent(bundle, {QStringLiteral("live")});
        QCOMPARE(m_store->capture(bundle, idOf(u'A')), std::nullopt);
        QCOMPARE(headerOf(bundle, QStringLiteral("A")), std::nullopt);
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'A')));
        QVERIFY(contentKept(bundle, first));
        QVERIFY(contentKept(bundle, {{QStringLiteral("A"), first.value(QStringLiteral("live"))}}));

        touchLive(bundle);
        auto second = snapshotContent(bundle, {QStringLiteral("live")});
        QCOMPARE(m_store->capture(bundle, idOf(u'B')), std::optional(idOf(u'A')));
        QCOMPARE(headerOf(bundle, QStringLiteral("B")), QStringLiteral("../%1/disk.qcow2").arg(idText(u'A')));
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'B')));
        QVERIFY(contentKept(bundle, second));
        QVERIFY(contentKept(bundle, {{QStringLiteral("B"), second.value(QStringLiteral("live"))},
                                     {QStringLiteral("A"), first.value(QStringLiteral("live"))}}));

        QCOMPARE(log.messages(SnapshotChainStore::LogCategory),
                 QStringList({QStringLiteral("Captured chain snapshot %1, parent (root)").arg(idText(u'A')),
                              QStringLiteral("Captured chain snapshot %1, parent %2").arg(idText(u'B'), idText(u'A'))}));
        QCOMPARE(m_store->depth(bundle), 2);
        QCOMPARE(m_store->parentsOnDisk(bundle), parentMap(QStringLiteral("A:-,B:A")));

        // The caller's later step failed: the second capture is undone.
        log.clear();
        m_store->uncapture(bundle, idOf(u'B'), idOf(u'A'));
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'A')));
        QVERIFY(!QFileInfo::exists(bundle.filePath(QStringLiteral("Snapshots/") + idText(u'B'))));
        QVERIFY(contentKept(bundle, second));
        QCOMPARE(log.messages(SnapshotChainStore::LogCategory),
                 QStringList{QStringLiteral("Rolled back chain snapshot %1").arg(idText(u'B'))});
        QCOMPARE(QDir(bundle.directoryPath()).entryList(QDir::Files | QDir::Hidden), QStringList{"disk.qcow2"});
    }

    void failedCaptureRestoresTheBundle_data()
    {
        QTest::addColumn<bool>("withParent");
        QTest::addColumn<QString>("failing");
        QTest::newRow("root, overlay creation fails") << false << QStringLiteral("createOverlay");
        QTest::newRow("over a parent, overlay creation fails") << true << QStringLiteral("createOverlay");
        QTest::newRow("over a parent, header rewrite fails") << true << QStringLiteral("retargetBackingUnsafe");
    }

    void failedCaptureRestoresTheBundle()
    {
        QFETCH(bool, withParent);
        QFETCH(QString, failing);
        const VMBundle bundle = newBundle();
        if (withParent)
            captureAndWrite(bundle, u'A');
        const QStringList files = listing(bundle.directoryPath());
        const auto header = headerOf(bundle, QStringLiteral("live"));
        const auto content = snapshotContent(bundle, {QStringLiteral("live")});

        m_tool->failAt(failing);
        try {
            m_store->capture(bundle, idOf(u'B'));
            QFAIL("the capture succeeded");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.text(), QStringLiteral("injected"));
        }
        QCOMPARE(listing(bundle.directoryPath()), files);
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), header);
        QVERIFY(contentKept(bundle, content));
    }

    void runningCaptureAndItsRollback()
    {
        const VMBundle bundle = newBundle();
        captureAndWrite(bundle, u'A');
        const QStringList files = listing(bundle.directoryPath());
        const auto content = snapshotContent(bundle, {QStringLiteral("live")});
        const QString liveForm = QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'A'));

        m_tool->calls.clear();
        const SnapshotChainStore::RunningCapture captured = m_store->captureWhileRunning(bundle, idOf(u'B'));
        const SnapshotChainStore::RunningCapture expected{
            idOf(u'A'), SnapshotChainStore::ParentRewrite{liveForm, QStringLiteral("../%1/disk.qcow2").arg(idText(u'A'))}};
        QCOMPARE(captured, expected);
        QCOMPARE(headerOf(bundle, QStringLiteral("B")), liveForm);
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'B')));
        QVERIFY(!m_tool->calls.contains(QStringLiteral("retargetBackingUnsafe")));
        QVERIFY(!m_tool->calls.contains(QStringLiteral("createOverlay")));

        // The engine's overlay switch rewrote the moved image before a later step failed.
        QEMUImageChainTool(QEMUImageTool::DebianImageTool)
            .retargetBackingUnsafe(Node::snapshot(idOf(u'B')).diskPath(bundle), captured.parentRewrite->newBacking);
        LogCapture log;
        m_store->uncaptureRunning(bundle, idOf(u'B'), idOf(u'A'));
        QCOMPARE(listing(bundle.directoryPath()), files);
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), liveForm);
        QVERIFY(contentKept(bundle, content));
        QCOMPARE(log.messages(SnapshotChainStore::LogCategory).last(),
                 QStringLiteral("Rolled back running chain snapshot %1").arg(idText(u'B')));

        // A failing overlay creation rolls back without touching the moved image's header.
        m_tool->calls.clear();
        m_tool->failAt(QStringLiteral("createOverlayWithoutOpeningBacking"));
        QVERIFY_THROWS_EXCEPTION(HalvaneError, m_store->captureWhileRunning(bundle, idOf(u'C')));
        QVERIFY(!m_tool->calls.contains(QStringLiteral("retargetBackingUnsafe")));
        QCOMPARE(listing(bundle.directoryPath()), files);
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), liveForm);

        // A root has nothing owed.
        const VMBundle root = newBundle();
        QCOMPARE(m_store->captureWhileRunning(root, idOf(u'R')), SnapshotChainStore::RunningCapture{});
    }

    // Under a real emulator holding the live disk, only the shared-mode reads and the overlay
    // creation that does not open its backing image can work.
    void runningCaptureUnderQEMU()
    {
        const VMBundle bundle = newBundle();
        captureAndWrite(bundle, u'A');
        const auto content = snapshotContent(bundle, {QStringLiteral("live")});
        const QString live = bundle.filePath(QStringLiteral("disk.qcow2"));
        {
            EmulatorHoldingDisk emulator(live);
            QVERIFY2(emulator.process().waitForStarted(10000), qPrintable(emulator.process().errorString()));
            QVERIFY2(emulator.waitUntilReady(), emulator.process().readAllStandardError().constData());
            QVERIFY(isLockedByAnotherProcess(live));

            const auto captured = m_store->captureWhileRunning(bundle, idOf(u'B'));
            QCOMPARE(captured.parentID, std::optional(idOf(u'A')));
            QVERIFY(isLockedByAnotherProcess(Node::snapshot(idOf(u'B')).diskPath(bundle)));
            QCOMPARE(m_tool->virtualSize(live), quint64(4 << 20));
            QVERIFY(emulator.process().state() == QProcess::Running);
        }
        QCOMPARE(headerOf(bundle, QStringLiteral("B")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'A')));
        // What the overlay switch would do, then the chain holds the content captured.
        m_tool->retargetBackingUnsafe(Node::snapshot(idOf(u'B')).diskPath(bundle),
                                      QStringLiteral("../%1/disk.qcow2").arg(idText(u'A')));
        QVERIFY(contentKept(bundle, content));
        QVERIFY(contentKept(bundle, {{QStringLiteral("B"), content.value(QStringLiteral("live"))}}));
    }

    void depth_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<int>("expected");
        QTest::newRow("no backing file") << QStringLiteral("none") << 0;
        QTest::newRow("three snapshots") << QStringLiteral("three") << 3;
        QTest::newRow("two images naming each other") << QStringLiteral("loop") << 2;
        QTest::newRow("backing naming no snapshot") << QStringLiteral("foreign") << 0;
        QTest::newRow("missing image") << QStringLiteral("missing") << -1;
    }

    void depth()
    {
        QFETCH(QString, shape);
        QFETCH(int, expected);
        const VMBundle bundle = newBundle();
        const QString live = bundle.filePath(QStringLiteral("disk.qcow2"));
        if (shape == QLatin1String("three") || shape == QLatin1String("loop") || shape == QLatin1String("missing")) {
            captureAndWrite(bundle, u'A');
            captureAndWrite(bundle, u'B');
        }
        if (shape == QLatin1String("three"))
            captureAndWrite(bundle, u'C');
        if (shape == QLatin1String("loop"))
            m_tool->retargetBackingUnsafe(Node::snapshot(idOf(u'A')).diskPath(bundle),
                                          Node::snapshot(idOf(u'A')).backingPath(idOf(u'B')));
        if (shape == QLatin1String("missing"))
            QVERIFY(QFile::remove(Node::snapshot(idOf(u'A')).diskPath(bundle)));
        if (shape == QLatin1String("foreign"))
            m_tool->retargetBackingUnsafe(live, QStringLiteral("base/disk.qcow2"));

        if (expected < 0) {
            QVERIFY_THROWS_EXCEPTION(HalvaneError, m_store->depth(bundle));
            return;
        }
        QCOMPARE(m_store->depth(bundle), expected);
    }

    void children()
    {
        const VMBundle bundle = newBundle();
        captureAndWrite(bundle, u'A');
        captureAndWrite(bundle, u'C');
        m_store->restore(bundle, idOf(u'A'));
        touchLive(bundle);
        captureAndWrite(bundle, u'B');
        m_store->restore(bundle, idOf(u'A'));
        // A's children: the live disk, then B and C in folder order.
        QCOMPARE(m_store->children(bundle, idOf(u'A')),
                 QList<Node>({Node::live(), Node::snapshot(idOf(u'B')), Node::snapshot(idOf(u'C'))}));
        QCOMPARE(m_store->children(bundle, idOf(u'B')), QList<Node>());
        QCOMPARE(m_store->parentsOnDisk(bundle), parentMap(QStringLiteral("A:-,B:A,C:A")));

        // A folder without an image and a name that is no identifier are not snapshots.
        QDir().mkpath(bundle.filePath(QStringLiteral("Snapshots/") + idText(u'R')));
        QDir().mkpath(bundle.filePath(QStringLiteral("Snapshots/notes")));
        QCOMPARE(m_store->parentsOnDisk(bundle), parentMap(QStringLiteral("A:-,B:A,C:A")));
        QCOMPARE(m_store->children(bundle, idOf(u'A')).size(), 3);
    }

    void repairAfterTheBundleMoved()
    {
        const VMBundle original = newBundle();
        captureAndWrite(original, u'A');
        captureAndWrite(original, u'B');
        const auto content = snapshotContent(original, {QStringLiteral("live"), QStringLiteral("B")});
        const QString liveB = QDir(original.directoryPath()).absoluteFilePath(
            QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'B')));
        const QString absoluteA = QDir(original.directoryPath()).absoluteFilePath(
            QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'A')));
        m_tool->retargetBackingUnsafe(Node::live().diskPath(original), liveB);
        m_tool->retargetBackingUnsafe(Node::snapshot(idOf(u'B')).diskPath(original), absoluteA);

        // Paths that still resolve inside the bundle are left alone.
        QCOMPARE(m_store->repairBackingPaths(original), QList<Node>());
        QCOMPARE(headerOf(original, QStringLiteral("live")), liveB);

        const VMBundle moved(m_dir.filePath(QStringLiteral("moved.halvane")));
        QVERIFY(QDir().rename(original.directoryPath(), moved.directoryPath()));
        LogCapture log;
        QCOMPARE(m_store->repairBackingPaths(moved), QList<Node>({Node::live(), Node::snapshot(idOf(u'B'))}));
        const QString canonicalLive = QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'B'));
        const QString canonicalB = QStringLiteral("../%1/disk.qcow2").arg(idText(u'A'));
        QCOMPARE(headerOf(moved, QStringLiteral("live")), canonicalLive);
        QCOMPARE(headerOf(moved, QStringLiteral("B")), canonicalB);
        QCOMPARE(log.messages(SnapshotChainStore::LogCategory),
                 QStringList({QStringLiteral("Repaired backing path of disk.qcow2 (%1 → %2)").arg(liveB, canonicalLive),
                              QStringLiteral("Repaired backing path of disk.qcow2 (%1 → %2)").arg(absoluteA, canonicalB)}));
        QVERIFY(contentKept(moved, content));
        QCOMPARE(m_store->repairBackingPaths(moved), QList<Node>());
    }

    // A path into the host outside the bundle is never kept, even when a file is there.
    void repairReplacesPathsLeavingTheBundle()
    {
        const VMBundle bundle = newBundle();
        captureAndWrite(bundle, u'A');
        captureAndWrite(bundle, u'B');
        // Named like a snapshot image, so the walk follows it.
        QDir().mkpath(m_dir.filePath(QStringLiteral("host/") + idText(u'A')));
        const QString outside = m_dir.filePath(QStringLiteral("host/%1/disk.qcow2").arg(idText(u'A')));
        QCOMPARE(test::qcow2::create(outside, 4 << 20), QString());
        m_tool->retargetBackingUnsafe(Node::snapshot(idOf(u'B')).diskPath(bundle), outside);
        QCOMPARE(m_store->repairBackingPaths(bundle), QList<Node>({Node::snapshot(idOf(u'B'))}));
        QCOMPARE(headerOf(bundle, QStringLiteral("B")), QStringLiteral("../%1/disk.qcow2").arg(idText(u'A')));

        // A snapshot folder that links out of the bundle counts as missing.
        const VMBundle linked = newBundle();
        captureAndWrite(linked, u'A');
        const QString foreign = m_dir.filePath(QStringLiteral("foreign-snapshot"));
        QVERIFY(QDir().rename(linked.filePath(QStringLiteral("Snapshots/") + idText(u'A')), foreign));
        QVERIFY(QFile::link(foreign, linked.filePath(QStringLiteral("Snapshots/") + idText(u'A'))));
        QVERIFY_THROWS_EXCEPTION(HalvaneError, m_store->restore(linked, idOf(u'A')));
        QCOMPARE(m_store->parentsOnDisk(linked), SnapshotChainStore::ParentMap());
    }

    void restore_data()
    {
        QTest::addColumn<bool>("liveExists");
        QTest::newRow("over the live disk") << true;
        QTest::newRow("live disk missing") << false;
    }

    void restore()
    {
        QFETCH(bool, liveExists);
        const VMBundle bundle = newBundle();
        const auto atA = snapshotContent(bundle, {QStringLiteral("live")});
        captureAndWrite(bundle, u'A');
        if (!liveExists)
            QVERIFY(QFile::remove(bundle.filePath(QStringLiteral("disk.qcow2"))));
        LogCapture log;
        m_store->restore(bundle, idOf(u'A'));
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'A')));
        QVERIFY(contentKept(bundle, atA));
        QVERIFY(contentKept(bundle, {{QStringLiteral("A"), atA.value(QStringLiteral("live"))}}));
        QCOMPARE(log.messages(SnapshotChainStore::LogCategory),
                 QStringList{QStringLiteral("Restored chain snapshot %1").arg(idText(u'A'))});
        QVERIFY(!listing(bundle.directoryPath()).join(u' ').contains(QStringLiteral(".restoring")));
    }

    void restoreFailures()
    {
        const VMBundle bundle = newBundle();
        captureAndWrite(bundle, u'A');
        const QStringList files = listing(bundle.directoryPath());
        const auto content = snapshotContent(bundle, {QStringLiteral("live")});
        try {
            m_store->restore(bundle, idOf(u'B'));
            QFAIL("restored a snapshot without an image");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::vmSnapshotRestoreFailed);
            QCOMPARE(error.errorDescription(),
                     QStringLiteral("Failed to restore snapshot: The snapshot's disk image is missing."));
        }
        m_tool->failAt(QStringLiteral("createOverlay"));
        QVERIFY_THROWS_EXCEPTION(HalvaneError, m_store->restore(bundle, idOf(u'A')));
        QCOMPARE(listing(bundle.directoryPath()), files);
        QVERIFY(contentKept(bundle, content));
    }

    void deleteSnapshot_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QChar>("deleted");
        QTest::addColumn<QString>("parents");
        QTest::addColumn<QStringList>("headers"); // node=backing path ("-": none) afterwards
        const QString r = idText(u'R'), a = idText(u'A'), b = idText(u'B');
        QTest::newRow("no children") << QStringLiteral("A<B, live on A") << QChar(u'B') << QString()
                                     << QStringList{QStringLiteral("live=Snapshots/%1/disk.qcow2").arg(a)};
        QTest::newRow("live disk, grandparent") << QStringLiteral("A<B<live") << QChar(u'B') << QStringLiteral("A:-")
                                                << QStringList{QStringLiteral("live=Snapshots/%1/disk.qcow2").arg(a),
                                                               QStringLiteral("A=-")};
        QTest::newRow("live disk of the root") << QStringLiteral("A<live") << QChar(u'A') << QString()
                                               << QStringList{QStringLiteral("live=-")};
        QTest::newRow("snapshot child of the root") << QStringLiteral("A<B<live") << QChar(u'A') << QStringLiteral("B:-")
                                                    << QStringList{QStringLiteral("live=Snapshots/%1/disk.qcow2").arg(b),
                                                                   QStringLiteral("B=-")};
        QTest::newRow("snapshot child, grandparent") << QStringLiteral("R<A<B<live") << QChar(u'A')
                                                     << QStringLiteral("R:-,B:R")
                                                     << QStringList{QStringLiteral("B=../%1/disk.qcow2").arg(r)};
        QTest::newRow("live disk and snapshot, no grandparent")
            << QStringLiteral("A<B, live on A") << QChar(u'A') << QStringLiteral("B:-")
            << QStringList{QStringLiteral("live=-"), QStringLiteral("B=-")};
        QTest::newRow("two snapshots, grandparent")
            << QStringLiteral("R<A<B, R<A<C<live") << QChar(u'A') << QStringLiteral("R:-,B:R,C:R")
            << QStringList{QStringLiteral("B=../%1/disk.qcow2").arg(r), QStringLiteral("C=../%1/disk.qcow2").arg(r),
                           QStringLiteral("live=Snapshots/%1/disk.qcow2").arg(idText(u'C'))};
    }

    void deleteSnapshot()
    {
        QFETCH(QString, shape);
        QFETCH(QChar, deleted);
        QFETCH(QString, parents);
        QFETCH(QStringList, headers);
        const VMBundle bundle = buildShape(shape);
        QStringList kept{QStringLiteral("live")};
        for (const QUuid &id : m_store->parentsOnDisk(bundle).keys()) {
            for (QChar letter : {u'R', u'A', u'B', u'C'}) {
                if (idOf(letter) == id && letter != deleted)
                    kept.append(letter);
            }
        }
        const auto content = snapshotContent(bundle, kept);

        QCOMPARE(m_store->deleteSnapshot(bundle, idOf(deleted)), parentMap(parents));
        QVERIFY(!QFileInfo::exists(bundle.filePath(QStringLiteral("Snapshots/") + idText(deleted))));
        QVERIFY(contentKept(bundle, content));
        for (const QString &header : headers) {
            const QString node = header.section(u'=', 0, 0);
            const QString backing = header.section(u'=', 1);
            QCOMPARE(headerOf(bundle, node), backing == QLatin1String("-") ? std::nullopt : std::optional(backing));
        }
    }

    void deleteFailures_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QString>("failing");
        QTest::addColumn<int>("failOnCall");
        QTest::addColumn<QStringList>("unchanged");
        QTest::newRow("one child, commit fails") << QStringLiteral("A<B<live") << QStringLiteral("commit") << 1
                                                 << QStringList{"live", "A", "B"};
        // The commit already merged the live disk's changes into B, which both now show.
        QTest::newRow("one child, header rewrite fails") << QStringLiteral("A<B<live")
                                                         << QStringLiteral("retargetBackingUnsafe") << 1
                                                         << QStringList{"live", "A"};
        QTest::newRow("several children, second rebase fails") << QStringLiteral("R<A<B, R<A<C<live")
                                                               << QStringLiteral("rebase") << 2
                                                               << QStringList{"live", "R", "A", "B", "C"};
    }

    void deleteFailures()
    {
        QFETCH(QString, shape);
        QFETCH(QString, failing);
        QFETCH(int, failOnCall);
        QFETCH(QStringList, unchanged);
        const VMBundle bundle = buildShape(shape);
        const QChar deleted = shape.startsWith(u'R') ? u'A' : u'B';
        const auto content = snapshotContent(bundle, unchanged);
        const QStringList files = listing(bundle.directoryPath());
        m_tool->failAt(failing, failOnCall);
        QVERIFY_THROWS_EXCEPTION(HalvaneError, m_store->deleteSnapshot(bundle, idOf(deleted)));
        // Nothing moved, and every image that still exists shows what it showed before.
        QCOMPARE(listing(bundle.directoryPath()), files);
        QVERIFY(contentKept(bundle, content));
        if (failOnCall == 2) {
            // B, rebased first, now stands on the grandparent; the deleted snapshot stays.
            QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'C')));
            QCOMPARE(headerOf(bundle, QStringLiteral("B")), QStringLiteral("../%1/disk.qcow2").arg(idText(u'R')));
            QCOMPARE(headerOf(bundle, QStringLiteral("C")), QStringLiteral("../%1/disk.qcow2").arg(idText(u'A')));
        } else {
            QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'B')));
            QCOMPARE(headerOf(bundle, QStringLiteral("B")), QStringLiteral("../%1/disk.qcow2").arg(idText(u'A')));
        }
    }

    void renameSnapshot_data()
    {
        QTest::addColumn<bool>("secondRewriteFails");
        QTest::newRow("children follow") << false;
        QTest::newRow("second rewrite fails") << true;
    }

    void renameSnapshot()
    {
        QFETCH(bool, secondRewriteFails);
        const VMBundle bundle = buildShape(QStringLiteral("A<B, live on A"));
        const auto content = snapshotContent(bundle, {QStringLiteral("live"), QStringLiteral("B")});
        const QStringList files = listing(bundle.directoryPath());
        if (secondRewriteFails) {
            m_tool->failAt(QStringLiteral("retargetBackingUnsafe"), 2);
            QVERIFY_THROWS_EXCEPTION(HalvaneError, m_store->renameSnapshot(bundle, idOf(u'A'), idOf(u'N')));
            QCOMPARE(listing(bundle.directoryPath()), files);
            QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'A')));
            QCOMPARE(headerOf(bundle, QStringLiteral("B")), QStringLiteral("../%1/disk.qcow2").arg(idText(u'A')));
        } else {
            m_store->renameSnapshot(bundle, idOf(u'A'), idOf(u'N'));
            QVERIFY(!QFileInfo::exists(bundle.filePath(QStringLiteral("Snapshots/") + idText(u'A'))));
            QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'N')));
            QCOMPARE(headerOf(bundle, QStringLiteral("B")), QStringLiteral("../%1/disk.qcow2").arg(idText(u'N')));
            QCOMPARE(m_store->parentsOnDisk(bundle), parentMap(QStringLiteral("N:-,B:N")));
        }
        QVERIFY(contentKept(bundle, content));

        // An identifier already on disk is never overwritten.
        QVERIFY_THROWS_EXCEPTION(FileError, m_store->renameSnapshot(bundle, idOf(u'B'), secondRewriteFails
                                                                                         ? idOf(u'A')
                                                                                         : idOf(u'N')));
        QVERIFY(QFileInfo::exists(Node::snapshot(idOf(u'B')).diskPath(bundle)));
    }

    void flattenLiveDisk()
    {
        const VMBundle bundle = buildShape(QStringLiteral("A<B<live"));
        const auto content = snapshotContent(bundle, {QStringLiteral("live")});
        m_store->flattenLiveDisk(bundle);
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), std::nullopt);
        QVERIFY(contentKept(bundle, content));

        m_tool->calls.clear();
        m_store->flattenLiveDisk(bundle);
        QCOMPARE(m_tool->calls, QStringList{QStringLiteral("backingPath")});
    }

private:
    // Builds a chain named by a shape: "X<Y" is Y on X; ", live on A" restores A; a second
    // branch after ", " is captured after restoring its shared snapshot.
    VMBundle buildShape(const QString &shape)
    {
        const VMBundle bundle = newBundle();
        if (shape == QLatin1String("A<live")) {
            captureAndWrite(bundle, u'A');
        } else if (shape == QLatin1String("A<B<live")) {
            captureAndWrite(bundle, u'A');
            captureAndWrite(bundle, u'B');
        } else if (shape == QLatin1String("R<A<B<live")) {
            captureAndWrite(bundle, u'R');
            captureAndWrite(bundle, u'A');
            captureAndWrite(bundle, u'B');
        } else if (shape == QLatin1String("A<B, live on A")) {
            captureAndWrite(bundle, u'A');
            captureAndWrite(bundle, u'B');
            m_store->restore(bundle, idOf(u'A'));
            touchLive(bundle);
        } else if (shape == QLatin1String("R<A<B, R<A<C<live")) {
            captureAndWrite(bundle, u'R');
            captureAndWrite(bundle, u'A');
            captureAndWrite(bundle, u'B');
            m_store->restore(bundle, idOf(u'A'));
            touchLive(bundle);
            captureAndWrite(bundle, u'C');
        } else {
            qWarning("unknown shape %s", qPrintable(shape));
        }
        m_tool->calls.clear();
        return bundle;
    }
};

HALVANE_TEST_MAIN(SnapshotChainStoreTest)
#include "tst_snapshotchainstore.moc"
