// The detail pane's Display tab over a real detail model and the simulated machine's engine:
// what it says and offers after a stop, and while a graceful stop waits for the guest.
#include "services/guest/GuestAgentInstaller.h"
#include "services/guest/GuestAgentService.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "support/PinnedWidgets.h"
#include "support/VMServiceFixture.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMDetailViewModel.h"
#include "views/vmmanagement/VMDisplayTab.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

using namespace halvane;

namespace {

// Declaration order matters: service is built first because agent and installer take its engine
// and commands, and tab is destroyed before the model it references.
struct DisplayTabFixture
{
    DisplayTabFixture() : agent(&service.engine), installer(*service.commands) {}

    // Must run before page() or labelText(), which both dereference tab.
    void bind(const std::shared_ptr<VMRecord> &vm)
    {
        // The model gets the fixture's own agent, installer and registry, so the test's registry
        // bookings reach what the tab shows.
        model = std::make_unique<VMDetailViewModel>(service.settings, 1, Milliseconds(1000), &agent, &installer,
                                                    nullptr, &registry, service.under->clock());
        model->setOperationGate(&service.gate);
        model->setSnapshotNotifications(&notifications);
        model->setServiceFactories({});
        model->configure(service.service.get());
        model->setVM(vm, &service.context());
        // The tab's open callback only records the requested VM ids in opened.
        tab = std::make_unique<VMDisplayTab>(vm, *model, [this](const QUuid &id) { opened << id; });
        tab->resize(700, 600);
        // Showing the top-level window is what lets the later isVisible() checks report true,
        // since Qt counts a widget visible only when its window is shown.
        tab->show();
    }

    // Each state of the tab is a page of its stacked widget, so the page's objectName identifies
    // the state.
    QWidget *page() const { return tab->findChild<QStackedWidget *>()->currentWidget(); }
    QString labelText(const QString &name) const { return tab->findChild<QLabel *>(name)->text(); }

    test::VMServiceFixture service;
    GuestAgentService agent;
    GuestAgentInstaller installer;
    SnapshotNotifications notifications;
    VMActivityRegistry registry;
    std::unique_ptr<VMDetailViewModel> model;
    std::unique_ptr<VMDisplayTab> tab;
    QList<QUuid> opened;
};

} // namespace

class TestVMDisplayTab : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { test::pinWidgetEnvironment(); }

    void stoppedAndStopping()
    {
        DisplayTabFixture f;
        const std::shared_ptr<VMRecord> vm = f.service.runningVM(QStringLiteral("Debian"));
        f.bind(vm);
        // Driving the refresh to completion lets the tab reach its ready page. QTRY_COMPARE polls
        // until it does or times out.
        f.service.under->drive(f.model->refreshDisplayInfo());
        QTRY_COMPARE(f.page()->objectName(), QStringLiteral("displayReady"));
        auto *stopWait = f.tab->findChild<QLabel *>(QStringLiteral("stopWait"));
        QVERIFY(!stopWait->isVisible());

        // A graceful stop, booked the way the power coordinator books it.
        QVERIFY(f.registry.beginPowerAction(vm->id(), true));
        // The deadline is 30 seconds out, but time passes before the label renders, so either 30
        // or 29 seconds is accepted.
        f.registry.noteGracefulStop(vm->id(), QDateTime::currentDateTimeUtc().addSecs(30));
        QTRY_VERIFY(stopWait->isVisible());
        QVERIFY2(stopWait->text().startsWith(QStringLiteral("Shutting down\u2026 Powered off in 30 seconds"))
                     || stopWait->text().startsWith(QStringLiteral("Shutting down\u2026 Powered off in 29 seconds")),
                 qPrintable(stopWait->text()));
        QVERIFY(stopWait->text().endsWith(QStringLiteral(" if the guest does not stop.")));
        // The stop itself runs on the simulated engine. Ending the power action afterwards clears
        // the booking, which hides the wait label again.
        f.service.under->drive(f.service.service->stopVM(vm, true));
        f.registry.endPowerAction(vm->id());

        // Stopped: the tab says so and offers the start into the display window.
        QTRY_COMPARE(f.page()->objectName(), QStringLiteral("displayNotRunning"));
        QVERIFY(!stopWait->isVisible());
        QCOMPARE(f.labelText(QStringLiteral("displayDescription")), QStringLiteral("Start the VM to open its display."));
        auto *start = f.tab->findChild<QPushButton *>(QStringLiteral("startWithDisplayButton"));
        QVERIFY(start->isVisible());
        QCOMPARE(start->text(), QStringLiteral("Start With Display"));
    }
};

HALVANE_TEST_MAIN(TestVMDisplayTab)
#include "tst_vmdisplaytab.moc"
