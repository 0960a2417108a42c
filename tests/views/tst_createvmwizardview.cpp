/*
 * Checks the Create Virtual Machine sheet end to end over a fake VM service: its size and title,
 * which step views and buttons appear, when the user may move between steps, and what creation
 * does on success, failure and cancellation. WizardSheetFixture hands its view model to the sheet,
 * which owns it from then on, and collects every record the sheet's creation callback delivers.
 * Tests reach a state by calling the model's setters directly, then act through buttons, the step
 * indicator or keys. Screen fitting is split between a parent test that starts one run per screen
 * and a child test that does the checks; grabs are saved as artifacts.
 */
#include "support/AutomationServiceFakes.h"
#include "support/ScreenFit.h"
#include "support/TestSupport.h"
#include "support/WizardViewFixture.h"
#include "views/components/MacSheetLayout.h"
#include "views/components/WindowPlacement.h"
#include "views/designsystem/HvStepIndicator.h"
#include "views/vmmanagement/CreateVMWizardView.h"
#include "views/vmmanagement/Step1OSView.h"
#include "views/vmmanagement/Step2ConfigurationView.h"
#include "views/vmmanagement/Step3ReviewView.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace halvane;

namespace {

// The sheet over a fake VM service; the model is the sheet's.
struct WizardSheetFixture : test::WizardViewFixture
{
    // Creates the sheet over the fixture's model, service and clock; a preset, when given, is
    // passed through for the sheet to open with. The callback appends each created record, so
    // tests can count and inspect them.
    explicit WizardSheetFixture(std::optional<CreateVMWizardPreset> preset = std::nullopt)
    {
        sheet = new CreateVMWizardView(
            model.release(), &service, nullptr, preset,
            [this](std::shared_ptr<VMRecord> record) { created.append(record); }, nullptr, &clock);
        sheet->show();
    }
    // The sheet has no parent widget here, so the fixture deletes it.
    ~WizardSheetFixture() { delete sheet; }

    // The model as the sheet holds it; the fixture's own pointer was released into the sheet's
    // constructor.
    CreateVMWizardViewModel &wizard() { return *sheet->model(); }
    // Finds the sheet's buttons by object name; the tests use backButton, nextButton and
    // cancelButton.
    QPushButton *button(const QString &name) { return sheet->findChild<QPushButton *>(name); }
    // Runs five rounds of event processing, so that work posted by one round, such as layout and
    // repaint after a step change, gets to run before a grab or a check.
    void settle()
    {
        for (int round = 0; round < 5; ++round)
            QCoreApplication::processEvents();
    }

    // The fake VM service used by both sheet and model; setting createFailure on it makes creation
    // fail.
    test::AutomationVMServiceFake service;
    CreateVMWizardView *sheet = nullptr;
    // Records delivered through the creation callback, in order.
    QList<std::shared_ptr<VMRecord>> created;
};

} // namespace

class TestCreateVMWizardView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The sheet's steps inside the screen with nothing cut short, on each screen people have.
    void fitsEveryScreen()
    {
        // Inside a per-screen run this test skips itself; otherwise it starts fitsTheScreen once
        // for each screen and gathers the failures.
        if (test::screenFitChildScreen())
            QSKIP("the run on one screen");
        const QStringList failures = test::runOnEveryScreen(QStringLiteral("createvmwizardview"),
                                                            QStringLiteral("fitsTheScreen"));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    }

    void fitsTheScreen()
    {
        // Only runs inside a run started by fitsEveryScreen.
        if (!test::screenFitChildScreen())
            QSKIP("run on each screen by fitsEveryScreen");
        QStringList problems;
        WizardSheetFixture f;
        // The sheet is hidden and shown again around place(), so it is first exposed at the
        // position and size WindowPlacement chooses.
        f.sheet->hide();
        WindowPlacement::place(f.sheet);
        f.sheet->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.sheet));
        // After settling, records each fit problem prefixed with the state's name and saves a grab
        // named after that state, so every state is covered before the single verdict at the end.
        const auto check = [&](const QString &name) {
            f.settle();
            for (const QString &problem : test::screenFitProblems(f.sheet))
                problems << name + QStringLiteral(": ") + problem;
            test::saveScreenFitGrab(f.sheet, QStringLiteral("wizard-") + name);
        };
        f.wizard().setSelectedOS(VMOSType::windows);
        check(QStringLiteral("windows-system"));
        f.wizard().setSelectedOS(VMOSType::linux);
        check(QStringLiteral("linux-system"));
        QVERIFY(f.wizard().canProceed());
        f.wizard().setCurrentStep(1);
        check(QStringLiteral("linux-configuration"));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    }

    void stepsMoveUnderTheRules()
    {
        WizardSheetFixture f;
        // 720 x 640, lower where the screen has less room (the offscreen screen is 600 high),
        // keeping 40 pixels for the window manager's title bar.
        const int room = f.sheet->screen()->availableGeometry().height() - 40;
        // On the offscreen platform, std::min(640, 600 − 40) gives 560, so the sheet is 720 by
        // 560.
        QCOMPARE(f.sheet->size(), QSize(720, std::min(640, room)));
        QCOMPARE(f.sheet->findChild<MacSheetLayout *>()->titleLabel()->text(), QStringLiteral("Create Virtual Machine"));
        QCOMPARE(f.wizard().vmService(), &f.service);
        QCOMPARE(f.sheet->stepIndicator()->labels(),
                 (QStringList{QStringLiteral("System"), QStringLiteral("Configuration"), QStringLiteral("Review")}));
        QVERIFY(qobject_cast<Step1OSView *>(f.sheet->currentStepView()));
        QVERIFY(!f.button(QStringLiteral("backButton"))->isVisible());
        QCOMPARE(f.button(QStringLiteral("nextButton"))->text(), QStringLiteral("Continue"));
        // save() returning false fails the test, so a missing artifact directory shows up here.
        QVERIFY(f.sheet->grab().save(test::WizardViewFixture::artifact(QStringLiteral("wizard-sheet-system.png"))));

        // Two steps ahead never moves, even when every rule passes.
        f.sheet->stepIndicator()->stepButton(2)->click();
        QCOMPARE(f.wizard().currentStep(), 0);

        // Windows without a disc may not go on: neither Continue, Return nor the indicator.
        f.wizard().setSelectedOS(VMOSType::windows);
        QVERIFY(!f.wizard().canProceed());
        QVERIFY(!f.button(QStringLiteral("nextButton"))->isEnabled());
        // Return is pressed while Continue is disabled and must not advance the wizard.
        QTest::keyClick(f.sheet, Qt::Key_Return);
        f.sheet->stepIndicator()->stepButton(1)->click();
        QCOMPARE(f.wizard().currentStep(), 0);

        // Linux with Alpine may proceed, so Continue is enabled and Return now moves to the
        // configuration step.
        f.wizard().setSelectedOS(VMOSType::linux);
        f.wizard().setSelectedLinuxDistribution(LinuxDistribution::alpine);
        QVERIFY(f.button(QStringLiteral("nextButton"))->isEnabled());
        QTest::keyClick(f.sheet, Qt::Key_Return);
        QCOMPARE(f.wizard().currentStep(), 1);
        QVERIFY(qobject_cast<Step2ConfigurationView *>(f.sheet->currentStepView()));
        QVERIFY(f.button(QStringLiteral("backButton"))->isVisible());
        QCOMPARE(f.sheet->findChild<QLabel *>(QStringLiteral("stepDescription"))->text(),
                 QStringLiteral("Set the VM name, CPU, memory, display, storage location, and any shared folders or "
                                "attached images."));
        f.settle();
        QVERIFY(f.sheet->grab().save(test::WizardViewFixture::artifact(QStringLiteral("wizard-sheet-configuration.png"))));

        // A blank name holds the user on this step.
        f.wizard().setVmName(QStringLiteral("  "));
        QVERIFY(!f.button(QStringLiteral("nextButton"))->isEnabled());
        f.sheet->stepIndicator()->stepButton(2)->click();
        QCOMPARE(f.wizard().currentStep(), 1);
        f.wizard().setVmName(QStringLiteral("Alpine box"));
        // With a non-blank name, the indicator may jump one step ahead, to the review.
        f.sheet->stepIndicator()->stepButton(2)->click();
        QCOMPARE(f.wizard().currentStep(), 2);
        QVERIFY(qobject_cast<Step3ReviewView *>(f.sheet->currentStepView()));
        QCOMPARE(f.button(QStringLiteral("nextButton"))->text(), QStringLiteral("Create VM"));
        f.settle();
        QVERIFY(f.sheet->grab().save(test::WizardViewFixture::artifact(QStringLiteral("wizard-sheet-review.png"))));

        // Back from the review step always works while nothing runs.
        f.sheet->stepIndicator()->stepButton(0)->click();
        QCOMPARE(f.wizard().currentStep(), 0);
        // Back from the review moves one step only, to configuration.
        f.wizard().setCurrentStep(2);
        f.button(QStringLiteral("backButton"))->click();
        QCOMPARE(f.wizard().currentStep(), 1);
    }

    void createHandsTheRecordOverAndCloses()
    {
        WizardSheetFixture f;
        // macOS with a name set is enough for Create VM to be enabled on the review step; Return
        // triggers it.
        f.wizard().setSelectedOS(VMOSType::macOS);
        f.wizard().setVmName(QStringLiteral("Sequoia"));
        f.wizard().setCurrentStep(2);
        QVERIFY(f.button(QStringLiteral("nextButton"))->isEnabled());
        QTest::keyClick(f.sheet, Qt::Key_Return);
        // Creation finishes asynchronously: the callback gets exactly one record, then the sheet
        // hides and reports Accepted.
        QTRY_COMPARE(f.created.size(), 1);
        QCOMPARE(f.created.first()->name(), QStringLiteral("Sequoia"));
        QTRY_VERIFY(!f.sheet->isVisible());
        QCOMPARE(f.sheet->result(), int(QDialog::Accepted));
    }

    void aFailedCreationKeepsReviewUsable()
    {
        WizardSheetFixture f;
        // The failure message contains markup so the alert can be shown to display it literally.
        f.service.createFailure = HalvaneError::vmCreationFailed(QStringLiteral("the disk <b>is</b> full"));
        f.wizard().setSelectedOS(VMOSType::macOS);
        f.wizard().setVmName(QStringLiteral("Sequoia"));
        f.wizard().setCurrentStep(2);
        f.button(QStringLiteral("nextButton"))->click();
        // The alert only appears once the failed creation has finished, so the check polls for it.
        QTRY_VERIFY(f.sheet->errorAlert());
        QMessageBox *alert = f.sheet->errorAlert();
        QCOMPARE(alert->text(), QStringLiteral("Error"));
        QVERIFY2(alert->informativeText().contains(QStringLiteral("the disk <b>is</b> full")),
                 qPrintable(alert->informativeText()));
        // Plain-text format makes the <b> tags show as characters instead of bold text.
        QCOMPARE(alert->textFormat(), Qt::PlainText);
        QVERIFY(f.sheet->isVisible());
        QCOMPARE(f.wizard().currentStep(), 2);
        QVERIFY(!f.sheet->isCreationRunning());
        QVERIFY(f.created.isEmpty());
        // Dismissing the alert clears the model's error flag and enables both navigation buttons
        // again.
        alert->button(QMessageBox::Ok)->click();
        QTRY_VERIFY(!f.sheet->errorAlert());
        QVERIFY(!f.wizard().showError());
        QVERIFY(f.button(QStringLiteral("nextButton"))->isEnabled());
        QVERIFY(f.button(QStringLiteral("backButton"))->isEnabled());
    }

    void escapeStopsTheCreationThenCloses()
    {
        WizardSheetFixture f;
        // Ties the fake installer to the fixture's clock; the checks that follow expect creation
        // to still be running after the installer's first call.
        f.installers.waitsOn = &f.clock;
        f.wizard().setSelectedOS(VMOSType::linux);
        f.wizard().setSelectedLinuxDistribution(LinuxDistribution::alpine);
        f.wizard().setCurrentStep(2);
        f.button(QStringLiteral("nextButton"))->click();
        QTRY_COMPARE(f.installers.calls, 1);
        QVERIFY(f.sheet->isCreationRunning());
        // While creation runs, the form is locked: navigation and the indicator are disabled, only
        // Cancel stays enabled, and close() is refused.
        QVERIFY(f.sheet->isFormLocked());
        QVERIFY(!f.button(QStringLiteral("nextButton"))->isEnabled());
        QVERIFY(!f.button(QStringLiteral("backButton"))->isEnabled());
        QVERIFY(!f.sheet->stepIndicator()->stepButton(0)->isEnabled());
        QVERIFY(f.button(QStringLiteral("cancelButton"))->isEnabled());
        QVERIFY(!f.sheet->close());
        f.settle();
        QVERIFY(f.sheet->grab().save(test::WizardViewFixture::artifact(QStringLiteral("wizard-sheet-creating.png"))));

        // The first Escape stops the creation without closing the sheet or raising an error alert,
        // and unlocks navigation.
        QTest::keyClick(f.sheet, Qt::Key_Escape);
        QVERIFY(f.sheet->isVisible());
        QTRY_VERIFY(!f.sheet->isCreationRunning());
        f.settle();
        QVERIFY(!f.sheet->errorAlert());
        QVERIFY(f.created.isEmpty());
        QVERIFY(f.button(QStringLiteral("nextButton"))->isEnabled());
        QVERIFY(f.sheet->stepIndicator()->stepButton(0)->isEnabled());

        // With nothing running, a second Escape closes the sheet as rejected.
        QTest::keyClick(f.sheet, Qt::Key_Escape);
        QVERIFY(!f.sheet->isVisible());
        QCOMPARE(f.sheet->result(), int(QDialog::Rejected));
    }

    void aPresetOpensOnTheReview()
    {
        // The demoLinux preset opens straight on the review step, and the model still uses the
        // fixture's service.
        WizardSheetFixture f(CreateVMWizardPreset::demoLinux);
        QCOMPARE(f.wizard().vmService(), &f.service);
        QCOMPARE(f.wizard().currentStep(), 2);
        QVERIFY(qobject_cast<Step3ReviewView *>(f.sheet->currentStepView()));
    }
};

// The moc output included after this line is needed because the Q_OBJECT class is declared in this
// source file.
HALVANE_TEST_MAIN(TestCreateVMWizardView)
#include "tst_createvmwizardview.moc"
