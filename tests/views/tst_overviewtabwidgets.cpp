/*
 * Widget tests for a VM's Overview and Shared Folders tabs, each driven by a real
 * VMDetailViewModel bound to a VM from the service fixture. Every test builds an
 * OverviewTabWidgetsFixture, adds a VM, binds the model, constructs and shows the tab, then
 * settles so queued engine work, posted events and deferred deletions finish before widgets are
 * inspected. The Overview tests cover a Windows disk reclaim and its cancellation (checked against
 * a reference image), contrast of controls under the dark palette, the startup switch and agent
 * activity card, and focus and scroll across power changes. The Shared Folders tests cover saving
 * through the on-disk store and the Windows share status card with its restart and copy controls.
 */
#include "engine/VMBundle.h"
#include "engine/qemu/fileserver/GuestFileServerRegistry.h"
#include "models/VMRecord.h"
#include "services/automation/AgentActivityLog.h"
#include "services/guest/GuestAgentInstaller.h"
#include "services/guest/GuestAgentService.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "support/DiskTools.h"
#include "support/ControlContrast.h"
#include "support/PinnedWidgets.h"
#include "support/VMServiceFixture.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMDetailViewModel.h"
#include "views/components/AgentActivityList.h"
#include "views/designsystem/HvSectionCard.h"
#include "views/designsystem/HvSectionRow.h"
#include "views/vmmanagement/VMNotesCard.h"
#include "views/vmmanagement/VMOverviewTab.h"
#include "views/vmmanagement/VMSharedFoldersTab.h"
#include "views/vmmanagement/WindowsSharesStatusCard.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace halvane;

namespace {

// A real detail model bound to a VM of the VM service fixture (real library store on disk,
// real bundles, the engine under test).
class OverviewTabWidgetsFixture
{
public:
    // Members are built in declaration order, so `service` exists before `agent` and `installer`
    // take its engine and commands.
    OverviewTabWidgetsFixture() : agent(&service.engine), installer(*service.commands) {}

    // Each call builds a fresh model, replacing any earlier one, and wires the gate,
    // notifications, empty service factories and service before `setVM`. The reload of the
    // configuration snapshot is driven to completion, so a tab built afterwards reads the stored
    // configuration.
    void bind(const std::shared_ptr<VMRecord> &vm)
    {
        model = std::make_unique<VMDetailViewModel>(service.settings, 1, Milliseconds(1000), &agent, &installer,
                                                    nullptr, &registry, service.under->clock());
        model->setOperationGate(&service.gate);
        model->setSnapshotNotifications(&notifications);
        model->setServiceFactories({});
        model->configure(service.service.get());
        model->setVM(vm, &service.context());
        service.under->drive(model->reloadConfigSnapshot());
    }

    // A stopped Windows VM whose bundle holds a real 64 MiB qcow2 system disk with 24 MiB of
    // zeroed data to give back.
    std::shared_ptr<VMRecord> windowsVM()
    {
        auto vm = service.addVM(QStringLiteral("Windows 11"), VMOSType::windows);
        const VMBundle bundle(vm->vmPath());
        // Removing the raw disk leaves the qcow2 file as the disk this VM's bundle holds for the
        // test.
        QFile::remove(bundle.filePath(VMBundle::rawDiskFileName));
        const QString disk = bundle.filePath(VMBundle::qcow2DiskFileName);
        // The image is 64 << 20 = 67,108,864 bytes. Its first 32 MiB are filled with byte 0x33,
        // then qemu-io zero-writes the first 24 MiB. Each helper returns an error text that is
        // empty on success, so any failure returns nullptr for the caller's QVERIFY.
        if (!test::qcow2::create(disk, 64 << 20).isEmpty() || !test::qcow2::write(disk, 0x33, 0, 32 << 20).isEmpty()
            || !test::runDiskTool(QStringLiteral("qemu-io"), {"-f", "qcow2", "-c", "write -z 0 24M", disk}).isEmpty())
            return nullptr;
        return vm;
    }

    VMOverviewTab::Dependencies overviewDependencies()
    {
        // Only the context, gate and clock are set. Callers add optional members such as
        // `activityLog` themselves.
        VMOverviewTab::Dependencies d;
        d.modelContext = &service.context();
        d.operationGate = &service.gate;
        d.clock = &service.under->clock();
        return d;
    }

    // Four rounds of event processing and deferred deletion let widgets removed with deleteLater
    // during a redraw disappear, even when one round posts more work for the next.
    void settle()
    {
        service.under->settle();
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // Runs the fixture's work and real time until `condition` holds, at most `seconds`.
    bool waitUntil(const std::function<bool()> &condition, int seconds = 60)
    {
        // The default of 60 s gives a 60,000 ms deadline. The condition is checked before each
        // wait, so one that already holds returns true at once. Each round settles the fixture and
        // then spends 5 ms of real time, during which qWait also processes events.
        QDeadlineTimer deadline(seconds * 1000);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            service.under->settle();
            QTest::qWait(5);
        }
        return true;
    }

    // Lays out what a synchronous redraw built, without running anything else queued.
    static void layOut()
    {
        // Only LayoutRequest events are dispatched, four times so nested layouts posting further
        // requests get applied. Everything else stays queued, so engine progress cannot move on
        // before the caller checks.
        for (int i = 0; i < 4; ++i)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }

    // Members are destroyed in reverse order, so `model` goes first and never outlives the
    // registry, notifications, installer, agent or service it was given pointers to.
    test::VMServiceFixture service;
    GuestAgentService agent;
    GuestAgentInstaller installer;
    VMActivityRegistry registry;
    SnapshotNotifications notifications;
    std::unique_ptr<VMDetailViewModel> model;
};

// Collects the label text of every HvSectionRow below `card`, in the order findChildren returns
// them; the comparisons rely on that order.
QStringList overviewTabWidgetsRowLabels(QWidget *card)
{
    QStringList labels;
    for (HvSectionRow *row : card->findChildren<HvSectionRow *>())
        labels << row->labelWidget()->text();
    return labels;
}

} // namespace

class TestOverviewTabWidgets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before every test function.
    void initTestCase()
    {
        test::pinWidgetEnvironment();
    }

    // A Windows VM's Overview while its disk is compacted, pinned as drawn, then the real
    // compaction of its qcow2 disk to its end. Set HALVANE_UPDATE_REFERENCE_IMAGES=1 to write a
    // new reference after an intended change, and look at it before committing it.
    void windowsOverviewReclaims()
    {
        OverviewTabWidgetsFixture f;
        auto vm = f.windowsVM();
        QVERIFY(vm);
        vm->setOsVersionLabel(QStringLiteral("Windows 11 Pro"));
        // 64 << 20 matches the 64 MiB image written by `windowsVM`.
        vm->setDiskSizeBytes(qint64(64) << 20);
        f.bind(vm);
        VMOverviewTab tab(vm, *f.model, f.overviewDependencies());
        tab.resize(640, 1000);
        tab.show();
        f.settle();

        // A stopped Windows VM shows exactly these seven cards, in this order.
        QCOMPARE(tab.shownCards(),
                 (QList<VMOverviewTabPresenter::Card>{
                     VMOverviewTabPresenter::Card::machine, VMOverviewTabPresenter::Card::storage,
                     VMOverviewTabPresenter::Card::network, VMOverviewTabPresenter::Card::notes,
                     VMOverviewTabPresenter::Card::timeline, VMOverviewTabPresenter::Card::startup,
                     VMOverviewTabPresenter::Card::windowsGuestTools}));
        QCOMPARE(overviewTabWidgetsRowLabels(tab.cardWidget(VMOverviewTabPresenter::Card::storage)),
                 (QStringList{"Location", "Reclaim Space"}));
        QVERIFY(tab.reclaimButton() && tab.reclaimButton()->isVisible());
        QCOMPARE(tab.reclaimButton()->text(), QStringLiteral("Reclaim Space\u2026"));

        // Refreshing and laying out synchronously, without settling, keeps the engine from
        // running. The bar therefore still reads 0% when the reference image is grabbed.
        tab.reclaimButton()->click();
        tab.refresh();
        OverviewTabWidgetsFixture::layOut();
        QVERIFY(tab.reclaimProgressBar());
        QCOMPARE(tab.findChild<QLabel *>(QStringLiteral("reclaimPercent"))->text(), QStringLiteral("0%"));

        HV_COMPARE_REFERENCE(test::grabAt1x(&tab), QStringLiteral(HALVANE_TEST_DATA_DIR "/overview/windows-reclaiming.png"));

        // The model's reclaim progress is empty once the compaction ends. The settle that follows
        // redraws the card with its result notice.
        QVERIFY(f.waitUntil([&] { return !f.model->diskReclaimProgress(); }));
        f.settle();
        auto *notice = tab.findChild<QLabel *>(QStringLiteral("reclaimNotice"));
        QVERIFY(notice);
        QVERIFY2(notice->text().startsWith(QStringLiteral("Reclaimed ")), qPrintable(notice->text()));
        QVERIFY(!tab.findChild<QLabel *>(QStringLiteral("reclaimError")));
        QVERIFY(tab.reclaimButton() && tab.reclaimButton()->isVisible());
        // The compacted image must still pass the qcow2 consistency check.
        QVERIFY(test::qcow2::isConsistent(VMBundle(vm->vmPath()).filePath(VMBundle::qcow2DiskFileName)));

        // Cancelled before it got anywhere: no error, the offer again.
        tab.reclaimButton()->click();
        tab.refresh();
        OverviewTabWidgetsFixture::layOut();
        QVERIFY(tab.cancelReclaimButton());
        // Cancelling right after the start must end without a reclaimError label and bring back
        // the Reclaim Space button.
        tab.cancelReclaimButton()->click();
        QVERIFY(f.waitUntil([&] { return !f.model->diskReclaimProgress(); }));
        f.settle();
        QVERIFY(!tab.findChild<QLabel *>(QStringLiteral("reclaimError")));
        QVERIFY(tab.reclaimButton() && tab.reclaimButton()->isVisible());
    }

    // Under the dark palette a Linux VM's Overview shows every control on its cards: the
    // "Favorite" and "Start when Halvane opens" switches, the "Add Tag" field and the notes, each
    // at 3:1 against the card it sits on, read from the grabbed pixels; the startup switch has
    // its words beside it.
    void controlsStandOutInDark()
    {
        // The scope guard restores the light palette on every exit, including an early return from
        // a failed QVERIFY, so later tests are drawn light.
        QApplication::setPalette(HvAppearance::darkPalette());
        const auto restore = qScopeGuard([] { QApplication::setPalette(HvAppearance::lightPalette()); });
        OverviewTabWidgetsFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"), VMOSType::linux);
        f.bind(vm);
        VMOverviewTab tab(vm, *f.model, f.overviewDependencies());
        tab.resize(640, 2400);
        tab.show();
        // Contrast is read from grabbed pixels, so the window must be exposed before measuring.
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        f.settle();
        QVERIFY(tab.startupSwitch());
        QCOMPARE(tab.startupSwitch()->text(), QStringLiteral("Start when Halvane opens"));
        int measured = 0;
        // Returns one description per control below 3:1 and reports through `measured` how many
        // controls were checked, so an empty list with too few measured still fails.
        const QStringList failures = test::controlsFallingShort(&tab, &measured);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
        // Favorite, the tag field, the notes and the startup switch.
        QVERIFY2(measured >= 4, qPrintable(QString::number(measured)));
    }

    // The switch, a running VM's reason and a deleted record, as drawn.
    void overviewFollowsTheRecord()
    {
        OverviewTabWidgetsFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"), VMOSType::linux);
        f.bind(vm);
        AgentActivityLog log(std::nullopt);
        VMOverviewTab::Dependencies d = f.overviewDependencies();
        d.activityLog = &log;
        VMOverviewTab tab(vm, *f.model, d);
        tab.resize(640, 900);
        tab.show();
        f.settle();
        // The switch starts off; one click must store true on the record.
        QVERIFY(tab.startupSwitch() && !tab.startupSwitch()->isChecked());
        tab.startupSwitch()->click();
        QCOMPARE(vm->startsWithHalvane(), std::optional(true));

        // A refused save shows the stored choice again.
        f.service.failSaves(true);
        // QTest fails the test if this critical message is not emitted, so the refused save must
        // also be logged.
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("Could not store the start-up choice of VM .*full")));
        // This click would turn the switch off. Because the save fails, the switch returns to
        // checked and the record keeps true.
        tab.startupSwitch()->click();
        QVERIFY(tab.startupSwitch()->isChecked());
        QCOMPARE(vm->startsWithHalvane(), std::optional(true));
        f.service.failSaves(false);

        // The 20 newest calls of this VM, without the VM column.
        QVERIFY(!tab.cardWidget(VMOverviewTabPresenter::Card::agentActivity));
        // Thirty calls one second apart, from 10:00:00 to 10:00:29. Only the 20 newest are shown,
        // so the first row is "call 29" and the oldest shown is "call 10".
        for (int call = 0; call < 30; ++call) {
            AgentActivityEntry entry;
            entry.id = QUuid::createUuid();
            entry.date = QDateTime(QDate(2026, 2, 1), QTime(10, 0), Qt::UTC).addSecs(call);
            entry.tool = QStringLiteral("vm_exec");
            entry.vm = vm->name();
            entry.summary = QStringLiteral("call %1").arg(call);
            log.record(entry);
        }
        f.settle();
        QWidget *activity = tab.cardWidget(VMOverviewTabPresenter::Card::agentActivity);
        QVERIFY(activity);
        auto *list = activity->findChild<AgentActivityList *>();
        QVERIFY(list && !list->showsVM());
        QCOMPARE(list->rows().size(), 20);
        QCOMPARE(list->rows().first()->entry().summary, QStringLiteral("call 29"));
        QCOMPARE(tab.shownCards().last(), VMOverviewTabPresenter::Card::agentActivity);

        // One more call: the card and its list stay, the 19 rows still shown are the same
        // widgets one place down, and only the new call gets a row.
        const QPointer<QWidget> card = activity;
        const QPointer<AgentActivityList> shownList = list;
        const QList<AgentActivityRow *> before = list->rows();
        AgentActivityEntry next;
        next.id = QUuid::createUuid();
        // 10:01:00 is later than the newest earlier call at 10:00:29, so this entry sorts first.
        next.date = QDateTime(QDate(2026, 2, 1), QTime(10, 1), Qt::UTC);
        next.tool = QStringLiteral("vm_exec");
        next.vm = vm->name();
        next.summary = QStringLiteral("call 30");
        log.record(next);
        f.settle();
        QVERIFY(card && shownList);
        QCOMPARE(tab.cardWidget(VMOverviewTabPresenter::Card::agentActivity), card.data());
        const QList<AgentActivityRow *> after = list->rows();
        QCOMPARE(after.size(), 20);
        QCOMPARE(after.first()->entry().summary, QStringLiteral("call 30"));
        QVERIFY(!before.contains(after.first()));
        // Rows 0–18 before are the very same row pointers as rows 1–19 after; the row for "call
        // 10" is dropped.
        QCOMPARE(after.mid(1), before.mid(0, 19));

        // A Linux VM gets the guest identity card and no Windows guest tools card.
        QVERIFY(tab.cardWidget(VMOverviewTabPresenter::Card::linuxGuestIdentity));
        QVERIFY(!tab.cardWidget(VMOverviewTabPresenter::Card::windowsGuestTools));
        // Removing the record from the context must hide the whole scrolling page.
        f.service.context().remove(vm);
        f.settle();
        QVERIFY(!tab.findChild<QWidget *>(QStringLiteral("overviewScroll"))->isVisible());
    }

    // A state change that takes away the control holding the focus (the SSH row goes with the
    // run, the Network card is drawn again when the VM starts) hands the focus on without
    // scrolling the page to wherever it lands, here a tag further down.
    void overviewKeepsItsPlaceAcrossAStateChange_data()
    {
        // `change` names the power action driven; `focused` is the text or tooltip of the Network
        // card control given focus before it.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("focused");
        QTest::newRow("suspend takes the SSH row") << "suspend" << "Copy";
        QTest::newRow("stop takes the SSH row") << "stop" << "Copy";
        QTest::newRow("start redraws Add Port Forward") << "start" << "Add Port Forward";
    }

    void overviewKeepsItsPlaceAcrossAStateChange()
    {
        QFETCH(QString, change);
        QFETCH(QString, focused);
        OverviewTabWidgetsFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"), VMOSType::linux);
        // Registering SSH port 2222 makes the Network card offer the SSH row with its Copy
        // control. For suspend and stop, the VM is started first so that row exists; for start, it
        // stays stopped.
        f.service.engine.sshForwardPorts.insert(vm->id(), 2222);
        if (change != QLatin1String("start"))
            f.service.under->drive(f.service.service->startVM(vm));
        f.bind(vm);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        // The tab is parented to `window` and placed in its layout, so the window owns it and
        // resizing the window resizes the tab.
        auto *tab = new VMOverviewTab(vm, *f.model, f.overviewDependencies(), &window);
        layout->addWidget(tab);
        window.resize(640, 420);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        f.settle();

        // A tag whose chip is laid out again for a narrower window: the chip's remove button
        // comes after the Network card's controls in the focus chain.
        auto *notes = qobject_cast<VMNotesCard *>(tab->cardWidget(VMOverviewTabPresenter::Card::notes));
        QVERIFY(notes);
        // Adding the tag "lab" and then narrowing the window from 640 to 520 makes the chip lay
        // out again.
        QTest::keyClicks(notes->tagField(), QStringLiteral("lab"));
        notes->addButton()->click();
        f.settle();
        window.resize(520, 420);
        f.settle();
        auto *network = tab->cardWidget(VMOverviewTabPresenter::Card::network);
        QVERIFY(network);
        QAbstractButton *control = nullptr;
        // A control matches on visible text or tooltip; if several match, the last one found is
        // used.
        for (QAbstractButton *button : network->findChildren<QAbstractButton *>())
            if (button->isVisible() && (button->text() == focused || button->toolTip() == focused))
                control = button;
        QVERIFY(control);
        control->setFocus(Qt::MouseFocusReason);
        QCOMPARE(QApplication::focusWidget(), control);
        // The Network card at the top of the page.
        auto *scroll = tab->findChild<QScrollArea *>(QStringLiteral("overviewScroll"));
        // The card's y offset within the scroll content, used as the scroll value, puts the card
        // at the top. The equality check confirms the scroll range allowed it.
        const int place = network->mapTo(scroll->widget(), QPoint(0, 0)).y();
        scroll->verticalScrollBar()->setValue(place);
        QCOMPARE(scroll->verticalScrollBar()->value(), place);

        if (change == QLatin1String("suspend"))
            f.service.under->drive(f.service.service->suspendVM(vm));
        else if (change == QLatin1String("stop"))
            f.service.under->drive(f.service.service->stopVM(vm, true));
        else
            f.service.under->drive(f.service.service->startVM(vm));
        f.settle();
        // Only the pointer is compared, since the control may have been removed by the state
        // change. The scroll position must be unchanged.
        QVERIFY(QApplication::focusWidget() != control);
        QCOMPARE(scroll->verticalScrollBar()->value(), place);

        // Tab still brings the next control into view.
        scroll->verticalScrollBar()->setValue(0);
        notes->favoriteSwitch()->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(notes->favoriteSwitch(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), notes->tagField());
        QVERIFY(scroll->verticalScrollBar()->value() > 0);
    }

    void sharedFoldersTabSavesThroughTheStore()
    {
        OverviewTabWidgetsFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"), VMOSType::linux);
        f.bind(vm);
        const QString folder = f.service.under->folder() + QStringLiteral("/Projects");
        QVERIFY(QDir().mkpath(folder));
        std::optional<QString> picked;
        int picks = 0;
        VMSharedFoldersTab::Dependencies d;
        // Each call counts itself and returns `picked`. While it is std::nullopt, this acts as a
        // cancelled picker.
        d.pickFolder = [&](QWidget *) {
            ++picks;
            return picked;
        };
        VMSharedFoldersTab tab(vm, *f.model, d);
        tab.resize(600, 500);
        tab.show();
        f.settle();
        QVERIFY(!tab.statusCard());
        QVERIFY(tab.emptyState()->isVisible());
        QVERIFY(!tab.explanationLabel()->isVisible());
        QCOMPARE(tab.emptyDescriptionLabel()->text(),
                 QStringLiteral("Add a folder and Halvane shares it with the guest the next time this VM starts."));

        // A cancelled picker changes nothing.
        tab.emptyAddButton()->click();
        f.settle();
        QCOMPARE(picks, 1);
        QVERIFY(vm->sharedFolders().isEmpty());
        QVERIFY(!f.model->isSavingConfiguration());

        picked = folder;
        tab.emptyAddButton()->click();
        // Adding a folder starts an asynchronous save; the checks wait until the model reports it
        // finished.
        QVERIFY(f.waitUntil([&] { return !f.model->isSavingConfiguration(); }));
        f.settle();
        QCOMPARE(vm->sharedFolders().size(), 1);
        QCOMPARE(f.service.container->mainContext().vmRecord(vm->id())->sharedFolders().first().localPath, folder);
        {
            // A second container opened on the same store path, inside its own scope, proves the
            // folder was written to disk and is closed before the test continues.
            std::unique_ptr<ModelContainer> reopened = ModelContainer::open(f.service.container->storePath());
            QCOMPARE(reopened->mainContext().vmRecord(vm->id())->sharedFolders().size(), 1);
        }
        QVERIFY(tab.explanationLabel()->isVisible());
        QVERIFY(!tab.emptyState()->isVisible());
        QCOMPARE(tab.folderList()->count(), 1);
        QCOMPARE(tab.removeButtons().size(), 1);
        QCOMPARE(tab.removeButtons().first()->toolTip(), QStringLiteral("Remove from This VM"));
        QVERIFY(!qobject_cast<QToolButton *>(tab.removeButtons().first())->icon().isNull());

        // Running: nothing can change.
        vm->setStatus(VMStatus::running);
        f.settle();
        QVERIFY(!tab.listAddButton()->isEnabled());
        QCOMPARE(tab.listAddButton()->toolTip(), QStringLiteral("Shut down the VM to change its configuration."));
        QVERIFY(!tab.removeButtons().first()->isEnabled());
        vm->setStatus(VMStatus::stopped);
        f.settle();

        qobject_cast<QToolButton *>(tab.removeButtons().first())->click();
        QVERIFY(f.waitUntil([&] { return !f.model->isSavingConfiguration(); }));
        f.settle();
        QVERIFY(vm->sharedFolders().isEmpty());
        QVERIFY(tab.emptyState()->isVisible());

        // Once the record is removed, neither the empty state nor its add button stays visible.
        f.service.context().remove(vm);
        f.settle();
        QVERIFY(!tab.emptyState()->isVisible());
        QVERIFY(!tab.emptyAddButton()->isVisible());
    }

    void windowsSharedFoldersShowTheCard()
    {
        OverviewTabWidgetsFixture f;
        // The config callback also sets the stored configuration's OS to Windows.
        auto vm = f.service.addVM(QStringLiteral("Windows 11"), VMOSType::windows,
                                  [](HalvaneVMConfig &config) { config.os = VMOSType::windows; });
        vm->setSharedFolders({SharedFolder{QUuid::createUuid(), QStringLiteral("/srv/Projects"),
                                           QStringLiteral("Projects"), false}});
        f.bind(vm);
        GuestFileServerRegistry registry;
        QStringList copies;
        VMSharedFoldersTab::Dependencies d;
        d.statusCard.registry = &registry;
        d.statusCard.clock = &f.service.under->clock();
        d.statusCard.copyText = [&](const QString &text) { copies << text; };
        VMSharedFoldersTab tab(vm, *f.model, d);
        tab.resize(600, 500);
        tab.show();
        f.settle();
        QVERIFY(tab.statusCard() && tab.statusCard()->isVisible());
        auto *row = tab.folderList()->itemWidget(tab.folderList()->item(0));
        QStringList lines;
        for (QLabel *label : row->findChildren<QLabel *>())
            lines << label->text();
        // A Windows guest's folder row shows the share under the Z: drive letter.
        QVERIFY2(lines.contains(QStringLiteral("\u2192 Z:\\Projects")), qPrintable(lines.join(u'|')));

        // Booting its installer the VM gets no share server: no restart is offered for it.
        vm->setPendingInstallerImagePath(QStringLiteral("/isos/Win11.iso"));
        vm->setStatus(VMStatus::running);
        f.settle();
        QVERIFY(!tab.statusCard()->restartButton());
        HV_COMPARE_REFERENCE(test::grabAt1x(tab.statusCard()),
                             QStringLiteral(HALVANE_TEST_DATA_DIR "/overview/windows-shares-installing.png"));
        vm->setPendingInstallerImagePath(std::nullopt);
        vm->setStatus(VMStatus::stopped);
        f.settle();

        vm->setStatus(VMStatus::running);
        f.settle();
        QVERIFY(tab.statusCard()->restartButton());
        QVERIFY(tab.statusCard()->restartButton()->isEnabled());
        // A power action of the VM, as the detail model's activity registry reports it.
        QVERIFY(f.registry.beginPowerAction(vm->id(), false));
        f.settle();
        QVERIFY(!tab.statusCard()->restartButton()->isEnabled());
        f.registry.endPowerAction(vm->id());
        f.settle();
        QVERIFY(tab.statusCard()->restartButton()->isEnabled());
        tab.statusCard()->restartButton()->click();
        // Clicking restart leaves a pending restart request on the model.
        QVERIFY(f.model->pendingPowerRequest());
        QCOMPARE(f.model->pendingPowerRequest()->action, VMPowerAction::restart);
        // Once the registry reports a running server, the restart offer disappears and the address
        // is shown as plain text. The copy button passes that exact text to `copyText`.
        registry.setStatus(vm->id(), GuestFileServerStatus::running(47002, QStringLiteral("http://10.0.2.2:47002/ab12/"),
                                                                    {QStringLiteral("Projects")}, 47000, {}));
        f.settle();
        QVERIFY(!tab.statusCard()->restartButton());
        QCOMPARE(tab.statusCard()->addressLabel()->text(), QStringLiteral("http://10.0.2.2:47002/ab12/"));
        QCOMPARE(tab.statusCard()->addressLabel()->textFormat(), Qt::PlainText);
        tab.statusCard()->copyButton()->click();
        QCOMPARE(copies, QStringList{QStringLiteral("http://10.0.2.2:47002/ab12/")});
    }
};

HALVANE_TEST_MAIN(TestOverviewTabWidgets)

#include "tst_overviewtabwidgets.moc"
