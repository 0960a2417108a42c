/*
 * Tests the lower-level parts of SnapshotChainStore. These are reading a snapshot ID from a
 * backing path, the two path forms Node produces, capture while stopped and while running with
 * their rollbacks, chain depth, children lookup, and backing-path repair after a bundle moves.
 * Chains come from the shared fixture, and runningCaptureUnderQEMU also starts a real emulator
 * that holds the live disk. isLockedByAnotherProcess then checks that lock with qemu-img. Cases
 * compare header backing paths, bundle listings and recorded content, and several also compare the
 * store's log lines exactly.
 */
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"
#include "services/snapshots/SnapshotChainStore.h"
#include "support/DiskTools.h"
#include "support/QemuPeers.h"
#include "support/SnapshotChainFixture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

using namespace halvane;
using namespace halvane::test;
using Node = SnapshotChainStore::Node;

namespace {

// Whether qemu-img, opening the image the ordinary way, is refused by another holder's lock.
bool isLockedByAnotherProcess(const QString &image)
{
    // Runs "qemu-img info" without shared mode and waits up to 30 seconds for it to finish.
    QProcess info;
    info.start(QEMUImageTool::DebianImageTool, {QStringLiteral("info"), image});
    info.waitForFinished(30000);
    // A failure counts only when its error text contains "lock", so a missing file or another
    // error reads as not locked.
    return info.exitCode() != 0 && info.readAllStandardError().contains("lock");
}

} // namespace

class SnapshotChainStoreTest : public QObject, private ChainFixture
{
    Q_OBJECT

private Q_SLOTS:
    void snapshotIDFromBackingPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<std::optional<QUuid>>("expected");
        const QUuid id = idOf(u'A');
        const QString text = idText(u'A');
        // The ID is read from the piece just before the last one, whether the path is in live
        // form, snapshot form or absolute to another place.
        QTest::newRow("live form") << QStringLiteral("Snapshots/%1/disk.qcow2").arg(text) << std::optional(id);
        QTest::newRow("snapshot form") << QStringLiteral("../%1/disk.qcow2").arg(text) << std::optional(id);
        QTest::newRow("absolute path elsewhere")
            << QStringLiteral("/old/place/vm.halvane/Snapshots/%1/disk.qcow2").arg(text) << std::optional(id);
        // Lower-case hexadecimal must parse to the same ID.
        QTest::newRow("lower case") << QStringLiteral("../%1/disk.qcow2").arg(text.toLower()) << std::optional(id);
        QTest::newRow("doubled slash") << QStringLiteral("Snapshots//%1/disk.qcow2").arg(text) << std::optional(id);
        // A trailing slash adds no empty last piece, so the ID still comes from the piece before
        // "other.img".
        QTest::newRow("any last piece") << QStringLiteral("%1/other.img/").arg(text) << std::optional(id);
        QTest::newRow("file alone") << QStringLiteral("disk.qcow2") << std::optional<QUuid>();
        QTest::newRow("empty") << QString() << std::optional<QUuid>();
        // The braced ID form is rejected.
        QTest::newRow("braces") << QStringLiteral("../{%1}/disk.qcow2").arg(text) << std::optional<QUuid>();
        QTest::newRow("no identifier") << QStringLiteral("Snapshots/disk/disk.qcow2") << std::optional<QUuid>();
        // An ID as the last piece yields nothing, since only the piece before the last one is
        // read.
        QTest::newRow("identifier last") << QStringLiteral("Snapshots/%1").arg(text) << std::optional<QUuid>();
    }

    void snapshotIDFromBackingPath()
    {
        QFETCH(QString, path);
        QFETCH(std::optional<QUuid>, expected);
        QCOMPARE(SnapshotChainStore::snapshotIDFromBackingPath(path), expected);
    }

    // With bundle /vms/w.halvane and parent A, the live disk names A relative to the bundle
    // directory, while a snapshot names A relative to its own folder.
    void nodePaths()
    {
        const VMBundle bundle(QStringLiteral("/vms/w.halvane"));
        const QString a = idText(u'A');
        QCOMPARE(Node::live().diskPath(bundle), QStringLiteral("/vms/w.halvane/disk.qcow2"));
        QCOMPARE(Node::snapshot(idOf(u'A')).diskPath(bundle),
                 QStringLiteral("/vms/w.halvane/Snapshots/%1/disk.qcow2").arg(a));
        QCOMPARE(Node::live().backingPath(idOf(u'A')), QStringLiteral("Snapshots/%1/disk.qcow2").arg(a));
        QCOMPARE(Node::snapshot(idOf(u'B')).backingPath(idOf(u'A')), QStringLiteral("../%1/disk.qcow2").arg(a));
        // Two snapshot nodes with the same ID are equal, and a snapshot never equals the live
        // node.
        QVERIFY(Node::snapshot(idOf(u'A')) == Node::snapshot(idOf(u'A')));
        QVERIFY(!(Node::snapshot(idOf(u'A')) == Node::live()));
    }

    void captureStopped()
    {
        const VMBundle bundle = newBundle();
        LogCapture log;
        auto first = snapshotContent(bundle, {QStringLiteral("live")});
        // capture returns the live disk's former parent: none on a root bundle, then A for the
        // second capture.
        QCOMPARE(m_store->capture(bundle, idOf(u'A')), std::nullopt);
        // The first snapshot is the former live image and keeps no backing file.
        QCOMPARE(headerOf(bundle, QStringLiteral("A")), std::nullopt);
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'A')));
        QVERIFY(contentKept(bundle, first));
        // A must now show what the live disk showed before the capture.
        QVERIFY(contentKept(bundle, {{QStringLiteral("A"), first.value(QStringLiteral("live"))}}));

        // The live disk is changed so the second capture has different content from A.
        touchLive(bundle);
        auto second = snapshotContent(bundle, {QStringLiteral("live")});
        QCOMPARE(m_store->capture(bundle, idOf(u'B')), std::optional(idOf(u'A')));
        QCOMPARE(headerOf(bundle, QStringLiteral("B")), QStringLiteral("../%1/disk.qcow2").arg(idText(u'A')));
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'B')));
        QVERIFY(contentKept(bundle, second));
        QVERIFY(contentKept(bundle, {{QStringLiteral("B"), second.value(QStringLiteral("live"))},
                                     {QStringLiteral("A"), first.value(QStringLiteral("live"))}}));

        // The first log line writes "(root)" where the second gives the parent ID.
        QCOMPARE(log.messages(SnapshotChainStore::LogCategory),
                 QStringList({QStringLiteral("Captured chain snapshot %1, parent (root)").arg(idText(u'A')),
                              QStringLiteral("Captured chain snapshot %1, parent %2").arg(idText(u'B'), idText(u'A'))}));
        // Depth counts the snapshots in the live disk's chain, here B then A.
        QCOMPARE(m_store->depth(bundle), 2);
        QCOMPARE(m_store->parentsOnDisk(bundle), parentMap(QStringLiteral("A:-,B:A")));

        // The caller's later step failed: the second capture is undone.
        log.clear();
        // Undoing B with its former parent A puts the live disk back on A and deletes B's folder,
        // while the live disk keeps the content recorded after touchLive.
        m_store->uncapture(bundle, idOf(u'B'), idOf(u'A'));
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'A')));
        QVERIFY(!QFileInfo::exists(bundle.filePath(QStringLiteral("Snapshots/") + idText(u'B'))));
        QVERIFY(contentKept(bundle, second));
        QCOMPARE(log.messages(SnapshotChainStore::LogCategory),
                 QStringList{QStringLiteral("Rolled back chain snapshot %1").arg(idText(u'B'))});
        // Only disk.qcow2 may remain among the bundle's plain files, hidden ones included, so no
        // temporary file survives the rollback.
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
            // The fixture's injected failure carries the text "injected", which shows the error
            // came from the armed failure.
            QCOMPARE(error.text(), QStringLiteral("injected"));
        }
        // Listing, live header and content must all match those taken before the failed capture.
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
        // A running capture returns the parent ID and a ParentRewrite from A's live form to its
        // snapshot form, instead of rewriting the moved image itself.
        const SnapshotChainStore::RunningCapture captured = m_store->captureWhileRunning(bundle, idOf(u'B'));
        const SnapshotChainStore::RunningCapture expected{
            idOf(u'A'), SnapshotChainStore::ParentRewrite{liveForm, QStringLiteral("../%1/disk.qcow2").arg(idText(u'A'))}};
        QCOMPARE(captured, expected);
        // B is the moved live image and still names A in the live form until that rewrite is
        // applied.
        QCOMPARE(headerOf(bundle, QStringLiteral("B")), liveForm);
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'B')));
        // The fixture's recorded calls must include neither header rewriting nor the ordinary
        // overlay creation.
        QVERIFY(!m_tool->calls.contains(QStringLiteral("retargetBackingUnsafe")));
        QVERIFY(!m_tool->calls.contains(QStringLiteral("createOverlay")));

        // The engine's overlay switch rewrote the moved image before a later step failed.
        QEMUImageChainTool(QEMUImageTool::DebianImageTool)
            .retargetBackingUnsafe(Node::snapshot(idOf(u'B')).diskPath(bundle), captured.parentRewrite->newBacking);
        LogCapture log;
        // The rollback must work even though B's header is already in snapshot form, and it must
        // restore the listing, the live header and the content.
        m_store->uncaptureRunning(bundle, idOf(u'B'), idOf(u'A'));
        QCOMPARE(listing(bundle.directoryPath()), files);
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), liveForm);
        QVERIFY(contentKept(bundle, content));
        QCOMPARE(log.messages(SnapshotChainStore::LogCategory).last(),
                 QStringLiteral("Rolled back running chain snapshot %1").arg(idText(u'B')));

        // A failing overlay creation rolls back without touching the moved image's header.
        m_tool->calls.clear();
        // The running capture creates its overlay through createOverlayWithoutOpeningBacking, so
        // failing that call fails the whole capture.
        m_tool->failAt(QStringLiteral("createOverlayWithoutOpeningBacking"));
        QVERIFY_THROWS_EXCEPTION(HalvaneError, m_store->captureWhileRunning(bundle, idOf(u'C')));
        QVERIFY(!m_tool->calls.contains(QStringLiteral("retargetBackingUnsafe")));
        QCOMPARE(listing(bundle.directoryPath()), files);
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), liveForm);

        // A root has nothing owed.
        const VMBundle root = newBundle();
        // A root bundle yields a default RunningCapture with no parent ID and no rewrite.
        QCOMPARE(m_store->captureWhileRunning(root, idOf(u'R')), SnapshotChainStore::RunningCapture{});
    }

    // A running capture whose new overlay a power loss left empty: the guest never ran on it, so
    // the undo drops it rather than commit from it.
    void interruptedRunningCaptureWithAnEmptyOverlay()
    {
        const VMBundle bundle = newBundle();
        captureAndWrite(bundle, u'A');
        const QStringList files = listing(bundle.directoryPath());
        const auto content = snapshotContent(bundle, {QStringLiteral("live")});
        (void)m_store->captureWhileRunning(bundle, idOf(u'B'));
        // The new live overlay is cut to zero bytes.
        QVERIFY(QFile::resize(bundle.filePath(QStringLiteral("disk.qcow2")), 0));

        // With the third argument true, the rollback must bring back the listing, header and
        // content from before the running capture.
        m_store->rollBackCapture(bundle, idOf(u'B'), true);
        QCOMPARE(listing(bundle.directoryPath()), files);
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'A')));
        QVERIFY(contentKept(bundle, content));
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
            EmulatorHoldingDisk emulator;
            QVERIFY(emulator.start(live));
            // Confirms the emulator really holds the live disk before capturing under it.
            QVERIFY(isLockedByAnotherProcess(live));

            const auto captured = m_store->captureWhileRunning(bundle, idOf(u'B'));
            QCOMPARE(captured.parentID, std::optional(idOf(u'A')));
            // The emulator still holds the image that was moved into B's folder, so B's path now
            // reports the lock.
            QVERIFY(isLockedByAnotherProcess(Node::snapshot(idOf(u'B')).diskPath(bundle)));
            // Reading the new live overlay's size must work under the lock; 4 << 20 is 4194304
            // bytes.
            QCOMPARE(m_tool->virtualSize(live), quint64(4 << 20));
            // The capture must not disturb the running emulator.
            QVERIFY(emulator.isRunning());
        }
        // Once the emulator's scope ends, B still names A in the live form.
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
        // A -1 in expected marks the row where depth must throw instead of returning a count.
        QTest::newRow("no backing file") << QStringLiteral("none") << 0;
        QTest::newRow("three snapshots") << QStringLiteral("three") << 3;
        // Two images naming each other must yield 2, so the walk stops at a repeated image instead
        // of looping.
        QTest::newRow("two images naming each other") << QStringLiteral("loop") << 2;
        // A backing path with no snapshot ID in it ends the chain at once, giving 0.
        QTest::newRow("backing naming no snapshot") << QStringLiteral("foreign") << 0;
        QTest::newRow("missing image") << QStringLiteral("missing") << -1;
    }

    void depth()
    {
        QFETCH(QString, shape);
        QFETCH(int, expected);
        const VMBundle bundle = newBundle();
        const QString live = bundle.filePath(QStringLiteral("disk.qcow2"));
        // The shapes three, loop and missing all start from the chain A then B under the live
        // disk.
        if (shape == QLatin1String("three") || shape == QLatin1String("loop") || shape == QLatin1String("missing")) {
            captureAndWrite(bundle, u'A');
            captureAndWrite(bundle, u'B');
        }
        if (shape == QLatin1String("three"))
            captureAndWrite(bundle, u'C');
        // A is made to name B in snapshot form while B already names A, which closes a cycle.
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
        // C is captured on A, then A is restored and the live disk changed, so B also lands on A;
        // the second restore puts the live disk back on A.
        captureAndWrite(bundle, u'C');
        m_store->restore(bundle, idOf(u'A'));
        touchLive(bundle);
        captureAndWrite(bundle, u'B');
        m_store->restore(bundle, idOf(u'A'));
        // A's children: the live disk, then B and C in folder order.
        QCOMPARE(m_store->children(bundle, idOf(u'A')),
                 QList<Node>({Node::live(), Node::snapshot(idOf(u'B')), Node::snapshot(idOf(u'C'))}));
        // B has no children, because the last restore moved the live disk off B.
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
        // Both headers are set to absolute paths inside the bundle, which still resolve while the
        // bundle has not moved.
        m_tool->retargetBackingUnsafe(Node::live().diskPath(original), liveB);
        m_tool->retargetBackingUnsafe(Node::snapshot(idOf(u'B')).diskPath(original), absoluteA);

        // Paths that still resolve inside the bundle are left alone.
        QCOMPARE(m_store->repairBackingPaths(original), QList<Node>());
        QCOMPARE(headerOf(original, QStringLiteral("live")), liveB);

        const VMBundle moved(m_dir.filePath(QStringLiteral("moved.halvane")));
        QVERIFY(QDir().rename(original.directoryPath(), moved.directoryPath()));
        LogCapture log;
        // After the move, repair returns the repaired nodes, the live disk then B, and rewrites
        // each into its canonical relative form.
        QCOMPARE(m_store->repairBackingPaths(moved), QList<Node>({Node::live(), Node::snapshot(idOf(u'B'))}));
        const QString canonicalLive = QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'B'));
        const QString canonicalB = QStringLiteral("../%1/disk.qcow2").arg(idText(u'A'));
        QCOMPARE(headerOf(moved, QStringLiteral("live")), canonicalLive);
        QCOMPARE(headerOf(moved, QStringLiteral("B")), canonicalB);
        // Each log line gives the old path and the new one, and both name the image file.
        QCOMPARE(log.messages(SnapshotChainStore::LogCategory),
                 QStringList({QStringLiteral("Repaired backing path of disk.qcow2 (%1 → %2)").arg(liveB, canonicalLive),
                              QStringLiteral("Repaired backing path of disk.qcow2 (%1 → %2)").arg(absoluteA, canonicalB)}));
        QVERIFY(contentKept(moved, content));
        // A second repair finds nothing left to change.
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
        // The outside image sits in a folder named by A's ID, so its path parses to A.
        const QString outside = m_dir.filePath(QStringLiteral("host/%1/disk.qcow2").arg(idText(u'A')));
        QCOMPARE(test::qcow2::create(outside, 4 << 20), QString());
        m_tool->retargetBackingUnsafe(Node::snapshot(idOf(u'B')).diskPath(bundle), outside);
        // Repair replaces B's header with the snapshot form that points at the bundle's own A.
        QCOMPARE(m_store->repairBackingPaths(bundle), QList<Node>({Node::snapshot(idOf(u'B'))}));
        QCOMPARE(headerOf(bundle, QStringLiteral("B")), QStringLiteral("../%1/disk.qcow2").arg(idText(u'A')));

        // A snapshot folder that links out of the bundle counts as missing.
        const VMBundle linked = newBundle();
        captureAndWrite(linked, u'A');
        const QString foreign = m_dir.filePath(QStringLiteral("foreign-snapshot"));
        // A's folder is moved out of the bundle and a symbolic link is left in its place.
        QVERIFY(QDir().rename(linked.filePath(QStringLiteral("Snapshots/") + idText(u'A')), foreign));
        QVERIFY(QFile::link(foreign, linked.filePath(QStringLiteral("Snapshots/") + idText(u'A'))));
        // Restore through the link fails, and parentsOnDisk finds no snapshots at all.
        QVERIFY_THROWS_EXCEPTION(HalvaneError, m_store->restore(linked, idOf(u'A')));
        QCOMPARE(m_store->parentsOnDisk(linked), SnapshotChainStore::ParentMap());
    }
};

HALVANE_TEST_MAIN(SnapshotChainStoreTest)
#include "tst_snapshotchainstore.moc"
