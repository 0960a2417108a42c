/*
 * Checks that each sheet and alert the library opens, and the tray menu, fits inside the screen
 * and matches its reference grab. fitsEveryScreen asks test::runOnEveryScreen to run fitsTheScreen
 * on each screen, and test::screenFitChildScreen decides which of the two slots runs and which
 * skips. fitsTheScreen first shows a SheetsParent window, then opens each dialog window-modal over
 * it, settles it, measures it and grabs it. Every mismatch goes into one problems list, so all
 * failures are reported together at the end.
 */
#include "models/VMRecord.h"
#include "services/app/AppDialogs.h"
#include "services/backup/LumeMigrationService.h"
#include "support/RecordingAppDialogs.h"
#include "support/ScreenFit.h"
#include "support/TestSupport.h"
#include "support/VMServiceFixture.h"
#include "viewmodels/RequirementStatusEntry.h"
#include "viewmodels/UpdateInfoSheet.h"
#include "viewmodels/VMPowerActionCoordinator.h"
#include "views/DiagnosticsView.h"
#include "views/LumeMigrationSheetView.h"
#include "views/MenuBarVMMenu.h"
#include "views/MessageBoxDialogs.h"
#include "views/ProductNoticeSheetView.h"
#include "views/RestoreBackupSheet.h"
#include "views/components/UpdateInfoSheetView.h"
#include "views/components/WindowPlacement.h"
#include "views/vmmanagement/VMPowerConfirmationDialog.h"
#include "views/vmmanagement/VMSidebarSheets.h"

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace halvane;

namespace {

// A window of the library's size on the screen, for the sheets to open over.
struct SheetsParent
{
    // Resizing comes before placement, so WindowPlacement::place is given the window at its final
    // size. Showing it last lets fitsTheScreen wait for it to be exposed before any sheet opens
    // over it.
    SheetsParent()
    {
        window.setObjectName(QStringLiteral("library"));
        window.resize(1200, 760);
        WindowPlacement::place(&window);
        window.show();
    }

    // Held by value, so the window is destroyed with its SheetsParent at the end of fitsTheScreen.
    QWidget window;
};

// Runs five rounds of event processing rather than one, because handling one round's layout,
// resize and expose events can post more events that only a later round delivers.
void sheetsSettle()
{
    for (int round = 0; round < 5; ++round)
        QCoreApplication::processEvents();
}

// Shows the dialog as a sheet of `parent`, adds what does not fit and how it differs from its
// reference, and closes it.
void sheetsCheck(QDialog *dialog, const QString &name, QStringList &problems)
{
    // Modality is set before show() because it takes effect when the window is shown.
    dialog->setWindowModality(Qt::WindowModal);
    dialog->show();
    // If the dialog is not exposed within the wait, there is nothing to measure, so that single
    // problem is recorded for it.
    if (!QTest::qWaitForWindowExposed(dialog)) {
        problems << name + QStringLiteral(": never shown");
        return;
    }
    sheetsSettle();
    // Each fit problem gets the dialog's name as a prefix, so the final failure list shows which
    // sheet it came from.
    for (const QString &problem : test::screenFitProblems(dialog))
        problems << name + QStringLiteral(": ") + problem;
    problems << test::checkScreenFitGrab(dialog, name);
    // The dialog is hidden and deleted before the caller creates the next one, so only one sheet
    // is ever over the parent while measuring.
    dialog->hide();
    delete dialog;
}

// Builds a request for a VM that exists only in memory. The fixed id makes every run build the
// same request.
VMPowerActionRequest sheetsPowerRequest(const QString &name, VMPowerAction action)
{
    VMRecord::Fields fields;
    fields.id = QUuid(QStringLiteral("{6d3b1f9a-8f1e-4a55-9a57-2f1d8c4b0e11}"));
    fields.name = name;
    fields.osType = VMOSType::linux;
    return VMPowerActionRequest(std::make_shared<VMRecord>(fields), action);
}

} // namespace

class TestSheetsOnScreen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The sheets and alerts the library and the detail pane open, each sized to its content
    // inside the screen with nothing cut short, on each screen people have.
    void fitsEveryScreen()
    {
        // In a per-screen run this slot skips, so a per-screen run never starts runs of its own.
        if (test::screenFitChildScreen())
            QSKIP("the run on one screen");
        // Every screen's failures come back in one list and are joined one per line, so a single
        // failure message shows all of them.
        const QStringList failures = test::runOnEveryScreen(QStringLiteral("sheetsonscreen"),
                                                            QStringLiteral("fitsTheScreen"));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    }

    void fitsTheScreen()
    {
        // Outside a per-screen run this slot does nothing; fitsEveryScreen is the entry point
        // there.
        if (!test::screenFitChildScreen())
            QSKIP("run on each screen by fitsEveryScreen");
        // Declared first, so the window outlives the power dialog, the message box owner and the
        // tray menu declared after it, since C++ destroys locals in reverse order.
        SheetsParent parent;
        QVERIFY(QTest::qWaitForWindowExposed(&parent.window));
        QWidget *w = &parent.window;
        // Most checks append here and keep going; only the final QVERIFY2, plus the few direct
        // QVERIFYs, stop the test.
        QStringList problems;

        // Each sheet is created on the heap with w as its parent and handed to sheetsCheck, which
        // deletes it. The delete sheet is checked twice, with its flag false and then true.
        sheetsCheck(new DeleteVMSheet(QStringLiteral("Debian 12 Workstation"), false, w), QStringLiteral("sheet-delete"),
                    problems);
        sheetsCheck(new DeleteVMSheet(QStringLiteral("Debian 12 Workstation"), true, w),
                    QStringLiteral("sheet-delete-permanently"), problems);
        sheetsCheck(new RenameVMSheet(QStringLiteral("Debian 12 Workstation"), w), QStringLiteral("sheet-rename"),
                    problems);
        sheetsCheck(new CloneVMSheet(QStringLiteral("Debian 12 Workstation Copy"), w), QStringLiteral("sheet-clone"),
                    problems);
        sheetsCheck(new RestoreBackupSheet(QStringLiteral("Lab Server"), {}, {}, {}, w),
                    QStringLiteral("sheet-restore-backup"), problems);
        // The migration sheet is checked twice: with no entries as the prompt, and with one
        // migrated entry and one failed entry as the results.
        sheetsCheck(new LumeMigrationSheetView({}, true, {}, w), QStringLiteral("sheet-migration-prompt"), problems);
        sheetsCheck(new LumeMigrationSheetView({{QStringLiteral("ubuntu-dev"), QStringLiteral("/home/ana/vms/ubuntu-dev"),
                                                 LumeMigrationOutcome::migrated()},
                                                {QStringLiteral("fedora-old"), QStringLiteral("/home/ana/vms/fedora-old"),
                                                 LumeMigrationOutcome::failed(QStringLiteral("The disk image is missing."))}},
                                               true, {}, w),
                    QStringLiteral("sheet-migration-results"), problems);
        sheetsCheck(new ExportDiagnosticsSheet(QStringLiteral("/home/ana/Halvane Diagnostics 2026-03-01.zip"), nullptr, w),
                    QStringLiteral("sheet-diagnostics-saved"), problems);
        // One failed and one passed requirement, so both statuses appear in the requirements
        // sheet.
        const QList<RequirementStatusEntry> requirements{
            {QUuid(QStringLiteral("{0f6a6b43-55a9-4ac5-8f61-0c4d1f1c2a01}")), QStringLiteral("KVM"),
             QStringLiteral("Guests run in emulation, which is much slower."), CheckStatus::failed},
            {QUuid(QStringLiteral("{0f6a6b43-55a9-4ac5-8f61-0c4d1f1c2a02}")), QStringLiteral("QEMU"),
             QStringLiteral("qemu-system-aarch64 7.2"), CheckStatus::passed}};
        sheetsCheck(new ProductNoticeSheetView(ProductNoticeSheet::systemRequirements, requirements, w),
                    QStringLiteral("sheet-system-requirements"), problems);
        sheetsCheck(new ProductNoticeSheetView(ProductNoticeSheet::legalNotices, {}, w),
                    QStringLiteral("sheet-legal-notices"), problems);
        sheetsCheck(new ProductNoticeSheetView(ProductNoticeSheet::openSource, {}, w),
                    QStringLiteral("sheet-open-source-notices"), problems);
        sheetsCheck(new UpdateInfoSheetView(UpdateInfoSheet::updateAvailable, QStringLiteral("Halvane 2.4 is available"),
                                            {QStringLiteral("Snapshots restore faster."),
                                             QStringLiteral("Display windows remember their size.")},
                                            QUrl(QStringLiteral("https://example.org/halvane-2.4.deb")), w),
                    QStringLiteral("sheet-update-available"), problems);

        // The power confirmation, as the sidebar's pending request opens it.
        std::optional<VMPowerActionRequest> pending = sheetsPowerRequest(QStringLiteral("Debian 12 Workstation"),
                                                                        VMPowerAction::forceStop);
        // The getter and setter lambdas give the dialog read and write access to pending. The
        // empty handler ignores whatever action is confirmed.
        VMPowerConfirmationDialog power(w, {[&] { return pending; }, [&](const auto &value) { pending = value; }},
                                        [](const VMPowerActionRequest &) {});
        // With pending holding a request, sync() is expected to open the alert, which the next two
        // checks confirm.
        power.sync();
        QVERIFY(power.dialog());
        QVERIFY(QTest::qWaitForWindowExposed(power.dialog()));
        sheetsSettle();
        problems << test::screenFitProblems(power.dialog());
        problems << test::checkScreenFitGrab(power.dialog(), QStringLiteral("alert-force-stop"));
        // Clearing pending before the second sync() means the dialog sees no request left.
        pending.reset();
        power.sync();

        // An error alert whose text carries a long host name, which must not break.
        MessageBoxDialogs dialogs(w);
        // runModal blocks in the alert's own event loop, so this check is queued beforehand with a
        // zero timer. It runs inside that loop, finds the box as the active modal widget, and ends
        // it with done(0), which lets runModal return.
        QTimer::singleShot(0, this, [&problems] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // If no message box is the active modal widget, that is recorded as the only problem
            // for this alert.
            if (!box) {
                problems << QStringLiteral("alert-download-failed: no alert");
                return;
            }
            if (!QTest::qWaitForWindowExposed(box))
                problems << QStringLiteral("alert-download-failed: never shown");
            sheetsSettle();
            problems << test::screenFitProblems(box);
            problems << test::checkScreenFitGrab(box, QStringLiteral("alert-download-failed"));
            box->done(0);
        });
        dialogs.runModal({AppDialogs::AlertStyle::warning, QStringLiteral("The installer could not be downloaded"),
                          QStringLiteral("Could not reach dl-cdn.alpinelinux.org: the host name could not be "
                                         "resolved. Check the network connection and try again."),
                          {}});

        // The tray's menu, opened against the bottom right as from a tray there, with a
        // running VM.
        test::VMServiceFixture f;
        // The menu model gets the fixture's service and defaults and a recording dialogs object,
        // so the menu lists the VMs added to the fixture below.
        test::RecordingAppDialogs trayDialogs;
        MenuBarVMMenuModel::Dependencies trayDependencies;
        trayDependencies.vmService = f.service.get();
        trayDependencies.dialogs = &trayDialogs;
        trayDependencies.defaults = &f.defaults;
        MenuBarVMMenu tray(std::move(trayDependencies), false);
        // The most recently changed first: Debian, then Windows.
        const QDateTime changed(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
        // An update time one minute earlier puts this VM after the running one. Saving the context
        // and syncing the store lets the menu see both VMs.
        f.addVM(QStringLiteral("Windows 11"))->setUpdatedAt(changed.addSecs(-60));
        auto debian = f.addVM(QStringLiteral("Debian 12 Workstation"));
        debian->setStatus(VMStatus::running);
        debian->setUpdatedAt(changed);
        f.context().save();
        f.service->store().sync();
        // QTRY_VERIFY polls until the menu has rebuilt with seven actions and the running VM's
        // entry at index 2, as the most recently changed.
        QTRY_VERIFY(tray.menu()->actions().size() == 7);
        QTRY_VERIFY(tray.menu()->actions().at(2)->text().startsWith(QStringLiteral("Debian")));
        // Popping up at the bottom-right corner of the available area makes the menu be moved back
        // onto the screen, the case the fit check measures.
        tray.menu()->popup(w->screen()->availableGeometry().bottomRight());
        QVERIFY(QTest::qWaitForWindowExposed(tray.menu()));
        sheetsSettle();
        problems << test::screenFitProblems(tray.menu());
        problems << test::checkScreenFitGrab(tray.menu(), QStringLiteral("tray-menu"));
        tray.menu()->hide();
        // Problems from every sheet, alert and the menu fail the test together, one per line.
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    }
};

HALVANE_TEST_MAIN(TestSheetsOnScreen)
#include "tst_sheetsonscreen.moc"
