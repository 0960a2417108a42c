/*
 * Tests restore, deleteSnapshot, renameSnapshot and flattenLiveDisk against chains built by the
 * shared chain fixture. Each case checks three things: the backing path each image's header names,
 * the bundle's file listing, and the content recorded before the change. Data-driven slots write
 * chains as shape strings such as "A<B<live" (A backs B, B backs the live disk) and expected
 * parent maps as "A:-,B:A", with "-" for no parent. Failure cases arm the fixture's tool with
 * failAt before the store call. They then compare the listing and recorded content with what was
 * taken beforehand.
 */
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"
#include "services/snapshots/SnapshotChainStore.h"
#include "support/DiskTools.h"
#include "support/SnapshotChainFixture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

using namespace halvane;
using namespace halvane::test;
using Node = SnapshotChainStore::Node;

// Restore, delete, rename and flatten on real qcow2 chains.
class SnapshotChainChangesTest : public QObject, private ChainFixture
{
    Q_OBJECT

private Q_SLOTS:
    // Each row decides whether the live disk is deleted before restoring, so restore has to work
    // both over an existing live image and with none present.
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
        // Content is recorded before A is captured, so it is what A must hold and what the
        // restored live disk must show again.
        const auto atA = snapshotContent(bundle, {QStringLiteral("live")});
        captureAndWrite(bundle, u'A');
        if (!liveExists)
            QVERIFY(QFile::remove(bundle.filePath(QStringLiteral("disk.qcow2"))));
        LogCapture log;
        m_store->restore(bundle, idOf(u'A'));
        // After the restore, the live disk is an overlay on A and names it in the live form, which
        // is relative to the bundle directory.
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), QStringLiteral("Snapshots/%1/disk.qcow2").arg(idText(u'A')));
        QVERIFY(contentKept(bundle, atA));
        // A itself must still show the recorded content, so restore did not write into the
        // snapshot image.
        QVERIFY(contentKept(bundle, {{QStringLiteral("A"), atA.value(QStringLiteral("live"))}}));
        // Exactly one message in the store's log category is expected, word for word.
        QCOMPARE(log.messages(SnapshotChainStore::LogCategory),
                 QStringList{QStringLiteral("Restored chain snapshot %1").arg(idText(u'A'))});
        // No entry named with ".restoring" may remain in the bundle after a successful restore.
        QVERIFY(!listing(bundle.directoryPath()).join(u' ').contains(QStringLiteral(".restoring")));
    }

    // Two failure paths: B was never captured, so its image is missing, and an injected
    // createOverlay failure during a restore of A.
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
            // Both the error kind and the full message text are compared, so rewording the message
            // breaks this test.
            QCOMPARE(error.kind(), HalvaneError::Kind::vmSnapshotRestoreFailed);
            QCOMPARE(error.errorDescription(),
                     QStringLiteral("Failed to restore snapshot: The snapshot's disk image is missing."));
        }
        // failAt arms the fixture's tool so the next createOverlay call throws while the restore
        // of an existing snapshot is under way.
        m_tool->failAt(QStringLiteral("createOverlay"));
        QVERIFY_THROWS_EXCEPTION(HalvaneError, m_store->restore(bundle, idOf(u'A')));
        // The listing is compared as a whole, so any leftover temporary file or half-made overlay
        // fails the test.
        QCOMPARE(listing(bundle.directoryPath()), files);
        QVERIFY(contentKept(bundle, content));
    }

    void deleteSnapshot_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QChar>("deleted");
        // parents is the map deleteSnapshot must return, in the node:parent form; an empty string
        // stands for an empty map.
        QTest::addColumn<QString>("parents");
        QTest::addColumn<QStringList>("headers"); // node=backing path ("-": none) afterwards
        const QString r = idText(u'R'), a = idText(u'A'), b = idText(u'B');
        QTest::newRow("no children") << QStringLiteral("A<B, live on A") << QChar(u'B') << QString()
                                     << QStringList{QStringLiteral("live=Snapshots/%1/disk.qcow2").arg(a)};
        // Deleting B from "A<B<live" must leave the live disk on A and A with no backing file.
        QTest::newRow("live disk, grandparent") << QStringLiteral("A<B<live") << QChar(u'B') << QStringLiteral("A:-")
                                                << QStringList{QStringLiteral("live=Snapshots/%1/disk.qcow2").arg(a),
                                                               QStringLiteral("A=-")};
        // Deleting the only snapshot under the live disk must leave the live disk without any
        // backing file.
        QTest::newRow("live disk of the root") << QStringLiteral("A<live") << QChar(u'A') << QString()
                                               << QStringList{QStringLiteral("live=-")};
        QTest::newRow("snapshot child of the root") << QStringLiteral("A<B<live") << QChar(u'A') << QStringLiteral("B:-")
                                                    << QStringList{QStringLiteral("live=Snapshots/%1/disk.qcow2").arg(b),
                                                                   QStringLiteral("B=-")};
        // Deleting A from "R<A<B<live" rebases B onto R, written in the snapshot form
        // ../R/disk.qcow2 relative to B's own folder.
        QTest::newRow("snapshot child, grandparent") << QStringLiteral("R<A<B<live") << QChar(u'A')
                                                     << QStringLiteral("R:-,B:R")
                                                     << QStringList{QStringLiteral("B=../%1/disk.qcow2").arg(r)};
        QTest::newRow("live disk and snapshot, no grandparent")
            << QStringLiteral("A<B, live on A") << QChar(u'A') << QStringLiteral("B:-")
            << QStringList{QStringLiteral("live=-"), QStringLiteral("B=-")};
        // Both of A's snapshot children, B and C, must end up on R, while the live disk stays on
        // C.
        QTest::newRow("two snapshots, grandparent")
            << QStringLiteral("R<A<B, R<A<C<live") << QChar(u'A') << QStringLiteral("R:-,B:R,C:R")
            << QStringList{QStringLiteral("B=../%1/disk.qcow2").arg(r), QStringLiteral("C=../%1/disk.qcow2").arg(r),
                           QStringLiteral("live=Snapshots/%1/disk.qcow2").arg(idText(u'C'))};
    }

    // The kept list holds the live disk plus every snapshot on disk before the delete except the
    // deleted one, so content is checked for each surviving image.
    void deleteSnapshot()
    {
        QFETCH(QString, shape);
        QFETCH(QChar, deleted);
        QFETCH(QString, parents);
        QFETCH(QStringList, headers);
        const VMBundle bundle = buildShape(shape);
        QStringList kept{QStringLiteral("live")};
        // parentsOnDisk's keys are the snapshot IDs found in the bundle; each is mapped back to
        // its fixture letter by comparing against idOf.
        for (const QUuid &id : m_store->parentsOnDisk(bundle).keys()) {
            for (QChar letter : {u'R', u'A', u'B', u'C'}) {
                if (idOf(letter) == id && letter != deleted)
                    kept.append(letter);
            }
        }
        const auto content = snapshotContent(bundle, kept);

        QCOMPARE(m_store->deleteSnapshot(bundle, idOf(deleted)), parentMap(parents));
        // The deleted snapshot's whole folder must be gone, not just its image.
        QVERIFY(!QFileInfo::exists(bundle.filePath(QStringLiteral("Snapshots/") + idText(deleted))));
        QVERIFY(contentKept(bundle, content));
        for (const QString &header : headers) {
            const QString node = header.section(u'=', 0, 0);
            const QString backing = header.section(u'=', 1);
            // "-" in the header column means the image must have no backing file at all.
            QCOMPARE(headerOf(bundle, node), backing == QLatin1String("-") ? std::nullopt : std::optional(backing));
        }
    }

    void deleteFailures_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QString>("failing");
        // failOnCall picks which call of the failing operation throws; 2 lets the first rebase
        // succeed before the second fails.
        QTest::addColumn<int>("failOnCall");
        QTest::addColumn<QStringList>("unchanged");
        QTest::newRow("one child, commit fails") << QStringLiteral("A<B<live") << QStringLiteral("commit") << 1
                                                 << QStringList{"live", "A", "B"};
        // The commit already merged the live disk's changes into B, which both now show.
        QTest::newRow("one child, header rewrite fails") << QStringLiteral("A<B<live")
                                                         << QStringLiteral("retargetBackingUnsafe") << 1
                                                         << QStringList{"live", "A"};
        // B and C are both children of A here, so deleting A needs one rebase per child.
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
        // Rows starting with R delete A; the others delete B, the live disk's parent in
        // "A<B<live".
        const QChar deleted = shape.startsWith(u'R') ? u'A' : u'B';
        // Only the images named in unchanged are recorded and compared afterwards.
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
            // C, whose rebase failed, still names the deleted snapshot A.
            QCOMPARE(headerOf(bundle, QStringLiteral("C")), QStringLiteral("../%1/disk.qcow2").arg(idText(u'A')));
        } else {
            // In the one-child rows, both headers are as before: the live disk on B and B on A.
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

    // In "A<B, live on A", both the live disk and B name A, so renaming A to N moves one folder
    // and then rewrites two headers.
    void renameSnapshot()
    {
        QFETCH(bool, secondRewriteFails);
        const VMBundle bundle = buildShape(QStringLiteral("A<B, live on A"));
        const auto content = snapshotContent(bundle, {QStringLiteral("live"), QStringLiteral("B")});
        const QStringList files = listing(bundle.directoryPath());
        if (secondRewriteFails) {
            // Failing the second retargetBackingUnsafe call leaves one header already rewritten;
            // the store must undo that too, so both headers still name A.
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
            // After the rename, N has replaced A in the parent map and B stands on N.
            QCOMPARE(m_store->parentsOnDisk(bundle), parentMap(QStringLiteral("N:-,B:N")));
        }
        QVERIFY(contentKept(bundle, content));

        // An identifier already on disk is never overwritten.
        QVERIFY_THROWS_EXCEPTION(FileError, m_store->renameSnapshot(bundle, idOf(u'B'), secondRewriteFails
                                                                                         ? idOf(u'A')
                                                                                         : idOf(u'N')));
        // B's image is still in place after the refused rename.
        QVERIFY(QFileInfo::exists(Node::snapshot(idOf(u'B')).diskPath(bundle)));
    }

    void flattenLiveDisk()
    {
        // Flattening "A<B<live" must leave the live disk with no backing file while it shows the
        // same content.
        const VMBundle bundle = buildShape(QStringLiteral("A<B<live"));
        const auto content = snapshotContent(bundle, {QStringLiteral("live")});
        m_store->flattenLiveDisk(bundle);
        QCOMPARE(headerOf(bundle, QStringLiteral("live")), std::nullopt);
        QVERIFY(contentKept(bundle, content));

        // A second flatten on a live disk that has no backing file makes exactly one tool call,
        // backingPath, and nothing else.
        m_tool->calls.clear();
        m_store->flattenLiveDisk(bundle);
        QCOMPARE(m_tool->calls, QStringList{QStringLiteral("backingPath")});
    }
};

HALVANE_TEST_MAIN(SnapshotChainChangesTest)
#include "tst_snapshotchainchanges.moc"
