/*
 * Checks the snapshots tab against a fixed model: the row badges and sizes, the badge capsule's
 * pixel colour, pinned reference images, and how the row buttons turn on and off with the busy
 * flag, the VM status, damaged disks and the guest OS. SnapshotsTabPixelModel answers the tab's
 * queries from plain public fields and ignores every action, so a test sets those fields and then
 * calls refresh() to make the tab read them again. Each test builds a VMRecord and its VMSnapshots
 * against a local QObject as their model context, shows the tab, and finds widgets by object name.
 */
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "viewmodels/VMSnapshotsTabPresenter.h"
#include "views/vmmanagement/VMSnapshotsTab.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace halvane;

namespace {

// A still model with two badged snapshots.
class SnapshotsTabPixelModel final : public SnapshotsTabModel
{
public:
    SnapshotList liveSnapshots() const override { return snapshots; }
    QHash<QUuid, qint64> snapshotSizes() const override { return sizes; }
    bool isSnapshotBusy() const override { return busy; }
    // Compaction always reports unavailable with no progress, so only the snapshot list, sizes,
    // busy flag and damage vary between tests.
    bool canCompactSnapshots() const override { return false; }
    std::optional<double> compactionProgress() const override { return std::nullopt; }
    bool offersCompactionAfterDelete() const override { return false; }
    void setOffersCompactionAfterDelete(bool) override {}
    bool hostSupportsLayeredSnapshots() const override { return true; }
    void takeSnapshot(const QString &, bool) override {}
    void restoreSnapshot(const std::shared_ptr<VMSnapshot> &) override {}
    void deleteSnapshot(const std::shared_ptr<VMSnapshot> &) override {}
    void compactSnapshots() override {}
    void cancelCompaction() override {}
    void renameSnapshot(const std::shared_ptr<VMSnapshot> &, const QString &) override {}
    void setSnapshotNote(const std::shared_ptr<VMSnapshot> &, const std::optional<QString> &) override {}
    void reloadConfig(ConfigReply) override {}

    // Keyed by snapshot id; the problem's text becomes the tooltip of that row's disabled Restore
    // button, as badgedRows checks.
    QHash<QUuid, SnapshotDiskProblem> damagedSnapshots() const override { return damaged; }

    SnapshotList snapshots;
    QHash<QUuid, qint64> sizes;
    QHash<QUuid, SnapshotDiskProblem> damaged;
    // When true, the tab is expected to turn off the trash, the row menu and Take Snapshot on the
    // next refresh().
    bool busy = false;
};

// `top` drawn over `bottom` at its own alpha, channel by channel.
QColor snapshotsTabOver(const QColor &top, const QColor &bottom)
{
    // Worked example: a fill of black at alpha 0.075 over a white channel of 255 gives 0 * 0.075 +
    // 255 * 0.925 = 235.875, rounded to 236; the result is built without an alpha, so it is
    // opaque.
    const double a = top.alphaF();
    return QColor(qRound(top.red() * a + bottom.red() * (1 - a)), qRound(top.green() * a + bottom.green() * (1 - a)),
                  qRound(top.blue() * a + bottom.blue() * (1 - a)));
}

} // namespace

class TestVMSnapshotsTab : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { test::pinWidgetEnvironment(); }

    // Two badged rows: badges in their order on a faint capsule of the secondary colour, and
    // the row buttons follow the busy state.
    void badgedRows()
    {
        // Declared first, so it is destroyed last, after the tab, the model and every record that
        // uses it as context.
        QObject store;
        auto vm = std::make_shared<VMRecord>(QUuid::createUuid(), QStringLiteral("db"), VMOSType::linux, std::nullopt,
                                             BackendMode::native, QStringLiteral("/vms/db.halvane"), 1, 1024, 1,
                                             VMStatus::running, std::nullopt, QList<SharedFolder>{}, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt);
        vm->setModelContext(&store);
        SnapshotsTabPixelModel model;
        // A fixed UTC time keeps the drawn dates the same as in the reference image; Nightly is
        // one day before it.
        const QDateTime at(QDate(2026, 3, 4), QTime(9, 5), Qt::UTC);
        auto live = std::make_shared<VMSnapshot>(QUuid::createUuid(), vm->id(), QStringLiteral("Live"), true,
                                                 VMOSType::linux, QString(), 1, QStringLiteral("with memory"), at,
                                                 VMSnapshotKind::manual, VMSnapshotStorage::layered, std::nullopt, true);
        auto automatic = std::make_shared<VMSnapshot>(QUuid::createUuid(), vm->id(), QStringLiteral("Nightly"), false,
                                                      VMOSType::linux, QString(), 1, std::nullopt, at.addDays(-1),
                                                      VMSnapshotKind::automatic, VMSnapshotStorage::layered,
                                                      std::nullopt, false);
        live->setModelContext(&store);
        automatic->setModelContext(&store);
        model.snapshots = {live, automatic};
        // Only Live gets a size, so exactly one size label is expected; 2000000000 bytes shows as
        // "2 GB", that is 2e9 / 1e9.
        model.sizes.insert(live->id(), 2000000000);

        VMSnapshotsTab tab(vm, model);
        tab.resize(720, 360);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        // The explicit refresh() reads the model, and processing events lets the rows lay out
        // before their positions are mapped.
        tab.refresh();
        QCoreApplication::processEvents();

        QStringList badges;
        QList<QLabel *> labels = tab.findChildren<QLabel *>(QStringLiteral("snapshotBadge"));
        // Sorting top to bottom, then left to right, puts the badges in reading order, so the
        // comparison follows the screen layout and not the order of the children.
        std::sort(labels.begin(), labels.end(), [&](QLabel *a, QLabel *b) {
            const QPoint pa = a->mapTo(&tab, QPoint()), pb = b->mapTo(&tab, QPoint());
            return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
        });
        for (QLabel *label : labels)
            badges << label->text();
        QCOMPARE(badges, (QStringList{QStringLiteral("Taken while running"), QStringLiteral("Includes memory"),
                                      QStringLiteral("Auto")}));
        QCOMPARE(tab.findChildren<QLabel *>(QStringLiteral("snapshotSize")).size(), 1);
        QCOMPARE(tab.findChildren<QLabel *>(QStringLiteral("snapshotSize")).first()->text(), QStringLiteral("2 GB"));

        // Inside a badge's left padding: the capsule's fill over the row's background, which
        // shows just left of the badge (in the spacing before it).
        const QImage image = test::grabAt1x(&tab);
        QLabel *first = labels.first();
        // The left edge of the first badge at its vertical middle; the two samples below sit 3 px
        // either side of this edge.
        const QPoint origin = first->mapTo(&tab, QPoint(0, first->height() / 2));
        // The light appearance's secondary colour is black at 50 %; the capsule takes 15 % of it.
        const QColor fill = QColor::fromRgbF(0, 0, 0, 0.5 * 0.15);
        const QColor background = image.pixelColor(origin.x() - 3, origin.y());
        HV_COMPARE_PIXEL(image, origin.x() + 3, origin.y(), snapshotsTabOver(fill, background), 3);
        // Guards against a blend that rounds to the background itself, which would make the
        // comparison above pass without any capsule.
        QVERIFY(image.pixelColor(origin.x() + 3, origin.y()) != background);
        // And the whole tab as pinned.
        HV_COMPARE_REFERENCE(image, QStringLiteral(HALVANE_TEST_DATA_DIR "/reference/snapshots-tab.png"));

        // A running VM: Restore is off, the trash and the menu are on until something is busy.
        for (QPushButton *restore : tab.findChildren<QPushButton *>(QStringLiteral("snapshotRestoreButton")))
            QVERIFY(!restore->isEnabled());
        // findChild gives the first delete button only; with the VM running and nothing busy it
        // must be on.
        QVERIFY(tab.findChild<QToolButton *>(QStringLiteral("snapshotDeleteButton"))->isEnabled());
        // Only the model changes here; the tab sees it after the refresh() below.
        model.busy = true;
        tab.refresh();
        QVERIFY(!tab.findChild<QToolButton *>(QStringLiteral("snapshotDeleteButton"))->isEnabled());
        QVERIFY(!tab.findChild<QToolButton *>(QStringLiteral("snapshotMoreMenu"))->isEnabled());
        QVERIFY(!tab.findChild<QPushButton *>(QStringLiteral("takeSnapshotButton"))->isEnabled());

        // Stopped: a snapshot whose disk is gone is still never offered for a restore, and says why.
        model.busy = false;
        vm->setStatus(VMStatus::stopped);
        // Marks Nightly's disk as missing, so its row must show the problem instead of offering a
        // restore.
        model.damaged.insert(automatic->id(), {SnapshotDiskProblem::Kind::missing, QStringLiteral("It is gone.")});
        tab.refresh();
        // Rows replaced by refresh() may still be waiting for deferred deletion; flushing it keeps
        // stale Restore buttons out of the list below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QList<QPushButton *> restores = tab.findChildren<QPushButton *>(QStringLiteral("snapshotRestoreButton"));
        std::sort(restores.begin(), restores.end(),
                  [&](QPushButton *a, QPushButton *b) { return a->mapTo(&tab, QPoint()).y() < b->mapTo(&tab, QPoint()).y(); });
        QStringList offered;
        for (QPushButton *restore : std::as_const(restores))
            offered << (restore->isEnabled() ? QStringLiteral("on") : restore->toolTip());
        // Live, the newer row, can be restored; Nightly stays off and its tooltip carries the
        // damage text.
        QCOMPARE(offered, (QStringList{QStringLiteral("on"), QStringLiteral("It is gone.")}));
    }

    // Deleting a Windows snapshot merges the layers under the VM's disk, which the snapshot
    // service refuses while the VM runs: the trash is off then, and its tooltip says why.
    void deleteFollowsWhatTheServiceAllows_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<VMStatus>("status");
        // Every row expects either this shutdown reason or the empty string.
        QTest::addColumn<QString>("tooltip"); // "" while the trash is on
        const QString reason = QStringLiteral(
            "Shut down the VM to delete this snapshot: while Windows runs, its disk is built on top of its snapshots.");
        // Running and paused Windows both block the delete, while a stopped Windows VM and a
        // running Linux VM allow it.
        QTest::newRow("running Windows") << VMOSType::windows << VMStatus::running << reason;
        QTest::newRow("paused Windows") << VMOSType::windows << VMStatus::paused << reason;
        QTest::newRow("stopped Windows") << VMOSType::windows << VMStatus::stopped << QString();
        QTest::newRow("running Linux") << VMOSType::linux << VMStatus::running << QString();
    }

    void deleteFollowsWhatTheServiceAllows()
    {
        QFETCH(VMOSType, os);
        QFETCH(VMStatus, status);
        QFETCH(QString, tooltip);
        QObject store;
        auto vm = std::make_shared<VMRecord>(QUuid::createUuid(), QStringLiteral("vm"), os, std::nullopt,
                                             BackendMode::native, QStringLiteral("/vms/vm.halvane"), 1, 1024, 1, status,
                                             std::nullopt, QList<SharedFolder>{}, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt);
        vm->setModelContext(&store);
        SnapshotsTabPixelModel model;
        // Windows snapshots are layers of one chain, Linux ones layered manifests.
        const VMSnapshotStorage storage = os == VMOSType::windows ? VMSnapshotStorage::chain : VMSnapshotStorage::layered;
        auto snapshot = std::make_shared<VMSnapshot>(QUuid::createUuid(), vm->id(), QStringLiteral("Before update"),
                                                     false, os, QString(), 1, std::nullopt,
                                                     QDateTime(QDate(2026, 3, 4), QTime(9, 5), Qt::UTC),
                                                     VMSnapshotKind::manual, storage, std::nullopt, false);
        snapshot->setModelContext(&store);
        model.snapshots = {snapshot};

        VMSnapshotsTab tab(vm, model);
        tab.resize(720, 240);
        tab.show();
        tab.refresh();
        // Only one data row is compared with a pinned image; the other rows check the button's
        // state alone.
        if (QTest::currentDataTag() == QByteArrayLiteral("running Windows"))
            HV_COMPARE_REFERENCE(test::grabAt1x(&tab),
                                 QStringLiteral(HALVANE_TEST_DATA_DIR "/reference/snapshots-tab-windows-running.png"));
        auto *trash = tab.findChild<QToolButton *>(QStringLiteral("snapshotDeleteButton"));
        QVERIFY(trash);
        // The trash is on exactly when no reason is expected, and its tooltip then falls back to
        // the plain action text.
        QCOMPARE(trash->isEnabled(), tooltip.isEmpty());
        QCOMPARE(trash->toolTip(), tooltip.isEmpty() ? QStringLiteral("Delete this snapshot") : tooltip);
        // Clicking a disabled button does nothing, so a dialog can only come up in the rows where
        // deleting is allowed; processing events gives it time to appear.
        trash->click();
        QCoreApplication::processEvents();
        QCOMPARE(tab.findChild<QDialog *>() != nullptr, tooltip.isEmpty());
    }
};

HALVANE_TEST_MAIN(TestVMSnapshotsTab)
#include "tst_vmsnapshotstab.moc"
