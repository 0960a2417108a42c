/*
 * Drives the VM configuration editor sheet through real widgets over a real detail view model. The
 * tests check which sections each guest shows, how inline problems and the Save banner follow
 * edits, what Save writes back to the VM record, and that the sheet fits each screen and matches a
 * pinned image. EditorSheetFixture builds the services, then the view model, then the sheet. Tests
 * call settle() after each step so the service queue and Qt's posted events have drained before a
 * check. Widgets are found by object name, so renaming one in the sheet breaks the lookups here.
 */
#include "engine/qemu/VZQEMUSharedFolders.h"
#include "models/VMRecord.h"
#include "services/guest/GuestAgentInstaller.h"
#include "services/guest/GuestAgentService.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "services/snapshots/VMSnapshotService.h"
#include "support/PinnedWidgets.h"
#include "support/ScreenFit.h"
#include "views/components/WindowPlacement.h"
#include "support/VMServiceFixture.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMDetailViewModel.h"
#include "views/components/SymbolTextLabel.h"
#include "views/vmmanagement/DraftRows.h"
#include "views/vmmanagement/VMConfigurationEditorSheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

using namespace halvane;

namespace {

// A real detail view model over the VM service fixture, as the detail pane builds it.
class EditorSheetFixture
{
public:
    // agent and installer are built from service in the initialiser list, which works only because
    // service is declared before them among the members.
    EditorSheetFixture() : agent(&service.engine), installer(*service.commands)
    {
        // Held in a shared_ptr so the factory below hands the model the same instance on every
        // call.
        snapshotService = std::make_shared<VMSnapshotService>(&service.engine, nullptr, nullptr, &service.gate,
                                                              &notifications, service.under->clock());
        // The fixture's clock is passed in, so any timed work in the model advances only when the
        // test moves that clock.
        model = std::make_unique<VMDetailViewModel>(service.settings, 5, Milliseconds(1000), &agent, &installer,
                                                    nullptr, &registry, service.under->clock());
        // The gate and notifications are wired in before configure() is called.
        model->setOperationGate(&service.gate);
        model->setSnapshotNotifications(&notifications);
        VMDetailViewModel::ServiceFactories factories;
        // The factory captures this, so it must not outlive the fixture; the destructor resets the
        // model first.
        factories.snapshotService = [this] { return snapshotService; };
        model->setServiceFactories(factories);
        model->configure(service.service.get());
    }

    // The sheet goes before the model because it holds the model by reference.
    ~EditorSheetFixture()
    {
        sheet.reset();
        model.reset();
        // Advancing the fixture clock by an hour and settling lets work timed on that clock run
        // before the members are destroyed.
        service.under->clock().advance(Milliseconds(3600 * 1000));
        service.under->settle();
    }

    // The edit is applied twice, to the VM added to the service and to the config given to the
    // sheet, so the sheet starts from the VM's own settings.
    VMConfigurationEditorSheet &open(VMOSType os, const std::function<void(HalvaneVMConfig &)> &edit = {},
                                     VMConfigurationEditorPresenter::HostFacts host = {})
    {
        vm = service.addVM(QStringLiteral("Editor VM"), os, edit);
        // The pickers in bannerOverTwoProblemsThenSave treat 64 as the unchanged size.
        vm->setDiskSizeBytes(68719476736); // 64 GiB
        model->setVM(vm, &service.context());
        settle();
        HalvaneVMConfig config = service.under->configFor(os);
        if (edit)
            edit(config);
        VMConfigurationEditorSheet::Dependencies d;
        d.userDefaults = &service.defaults;
        d.capabilities.mcpServerPort = 59800;
        d.host = host;
        // Records every panel request as (directories, message) in panels and answers with
        // nextPick, which stays empty until a test sets it.
        d.openPanel = [this](QWidget *, bool directories, const QString &message) -> std::optional<QString> {
            panels.append({directories, message});
            return nextPick;
        };
        // A bookmark here is just the path's UTF-8 bytes and never fails.
        d.makeBookmark = [](const QString &path) { return std::optional(path.toUtf8()); };
        // Every port is reported free, so any port problem comes from the sheet's own rules, such
        // as the reserved range.
        d.portProbe = [](qint64) { return PortForwardRules::PortProbeResult::free; };
        // Reports rosettaAfterInstall, which defaults to installed;
        // installingRosettaHidesTheInstallRow relies on this after its install finishes.
        d.rosettaAvailability = [this] { return rosettaAfterInstall; };
        sheet = std::make_unique<VMConfigurationEditorSheet>(vm, config, *model, std::move(d));
        // Sheets opened through openAtOwnSize keep the size the sheet picked; all others are fixed
        // at 700x900.
        if (!ownSize)
            sheet->resize(700, 900);
        sheet->show();
        settle();
        return *sheet;
    }

    VMConfigurationEditorSheet &openAtOwnSize(VMOSType os, VMConfigurationEditorPresenter::HostFacts host,
                                              const std::function<void(HalvaneVMConfig &)> &edit = {})
    {
        ownSize = true;
        return open(os, edit, host);
    }

    // Once set, it stays set for the rest of this fixture's life.
    bool ownSize = false;

    // Four passes of processEvents plus deferred deletes run events posted by earlier passes and
    // delete widgets the sheet replaced. Work chained deeper than four passes can still be pending
    // afterwards.
    void settle()
    {
        service.under->settle();
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // Collects names in findChildren order, so expected lists must follow that order. isVisibleTo
    // skips boxes that are hidden inside the sheet even when the sheet itself is not shown.
    QStringList visibleSections() const
    {
        QStringList names;
        for (QGroupBox *box : sheet->findChildren<QGroupBox *>()) {
            if (box->objectName().endsWith(QStringLiteral("Section")) && box->isVisibleTo(sheet.get()))
                names.append(box->objectName());
        }
        return names;
    }

    // Returns nullptr when no child has that name; tests use this to tell a removed section from a
    // hidden one.
    template<typename T>
    T *child(const QString &name) const
    {
        return sheet->findChild<T *>(name);
    }

    void click(const QString &button)
    {
        // QVERIFY2 returns from this helper only, so the calling test records the failure and
        // carries on.
        auto *found = child<QAbstractButton>(button);
        QVERIFY2(found, qPrintable(button));
        found->click();
        settle();
    }

    // Declared first, so it is built before and destroyed after everything that uses it.
    test::VMServiceFixture service;
    VMActivityRegistry registry;
    GuestAgentService agent;
    GuestAgentInstaller installer;
    SnapshotNotifications notifications;
    std::shared_ptr<VMSnapshotService> snapshotService;
    std::unique_ptr<VMDetailViewModel> model;
    std::shared_ptr<VMRecord> vm;
    std::unique_ptr<VMConfigurationEditorSheet> sheet;
    QList<std::pair<bool, QString>> panels;
    std::optional<QString> nextPick;
    RosettaSupport::Availability rosettaAfterInstall = RosettaSupport::Availability::installed;
};

// Finishes at once without installing anything; the install counts as done through
// rosettaAfterInstall.
Task<void> editorSheetInstallRosetta()
{
    co_return;
}

} // namespace

class TestVMConfigurationEditorSheet : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Runs once before any test, so every widget built later uses the same environment.
        test::pinWidgetEnvironment();
    }

    // The sheet of a Linux and a Windows VM, advanced sections shown, inside the screen with
    // nothing cut short, on each screen people have.
    void fitsEveryScreen()
    {
        // In the parent run this spawns one child run of fitsTheScreen per screen and gathers
        // their failures; in a child run it skips.
        if (test::screenFitChildScreen())
            QSKIP("the run on one screen");
        const QStringList failures = test::runOnEveryScreen(QStringLiteral("vmconfigurationeditorsheet"),
                                                            QStringLiteral("fitsTheScreen"));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    }

    void fitsTheScreen()
    {
        // Only meaningful inside a child run, where one screen is set.
        if (!test::screenFitChildScreen())
            QSKIP("run on each screen by fitsEveryScreen");
        QStringList problems;
        for (const VMOSType os : {VMOSType::linux, VMOSType::windows}) {
            EditorSheetFixture f;
            // Advanced sections are turned on so the tallest form of the sheet is measured.
            f.service.defaults.setValue(VMConfigurationEditorPresenter::ShowsAdvancedKey, UserDefaultsValue(true));
            // A Linux host: no Rosetta, no graphics acceleration.
            VMConfigurationEditorPresenter::HostFacts host;
            host.hostCores = 8;
            // 16 << 30 is 17179869184 bytes, that is 16 GiB.
            host.hostMemoryBytes = quint64(16) << 30;
            // As the application opens it: the size it chose, inside the screen; a Linux VM
            // shares its clipboard, so the install commands show.
            f.openAtOwnSize(os, host, [](HalvaneVMConfig &config) { config.linuxClipboard = true; });
            // Hiding, placing and showing again puts the sheet where a newly opened window would
            // go before it is measured.
            f.sheet->hide();
            WindowPlacement::place(f.sheet.get());
            f.sheet->show();
            QVERIFY(QTest::qWaitForWindowExposed(f.sheet.get()));
            f.settle();
            const QString name = os == VMOSType::linux ? QStringLiteral("editor-linux") : QStringLiteral("editor-windows");
            for (const QString &problem : test::screenFitProblems(f.sheet.get()))
                problems << name + QStringLiteral(": ") + problem;
            // Each install command reads on one line, however narrow the sheet.
            if (auto *commands = f.child<QWidget>(QStringLiteral("vdagentCommands"))) {
                // Absent commands are skipped, but commands that exist and are hidden count as a
                // problem.
                if (!commands->isVisible())
                    problems << name + QStringLiteral(": the install commands are hidden");
                for (QLabel *label : commands->findChildren<QLabel *>()) {
                    // A sudo command whose label is narrower than its text's advance width would
                    // wrap or be cut, so its size is reported.
                    if (label->text().startsWith(QStringLiteral("sudo "))
                        && label->width() < label->fontMetrics().horizontalAdvance(label->text()))
                        problems << name + QStringLiteral(": command \"%1\" is %2x%3")
                                               .arg(label->text())
                                               .arg(label->width())
                                               .arg(label->height());
                }
            }
            // Problems from checking the grabbed image are added to the same list, so one run
            // reports everything at once.
            problems << test::checkScreenFitGrab(f.sheet.get(), name);
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    }

    // A wheel turned over a pop-up menu while scrolling down the sheet leaves its choice alone.
    void wheelLeavesTheChoicesAlone()
    {
        EditorSheetFixture f;
        f.open(VMOSType::linux);
        auto *mode = f.child<QComboBox>(QStringLiteral("networkModePicker"));
        QVERIFY(mode);
        const int before = mode->currentIndex();
        QVERIFY(mode->count() > 1);
        // A delta of -120 is one notch down, sent straight to the picker as if the pointer were
        // over its centre.
        const QPoint centre = mode->rect().center();
        QWheelEvent down(centre, mode->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false);
        QApplication::sendEvent(mode, &down);
        // The index must not move, so scrolling past a picker never changes the chosen network
        // mode.
        QCOMPARE(mode->currentIndex(), before);
    }

    // The look of a Linux sheet, pinned: a change that moves, hides or recolours anything
    // shows up here. Set HALVANE_UPDATE_REFERENCE_IMAGES=1 to write a new reference after an
    // intended change, and look at it before committing it.
    void linuxSheetLooksAsPinned()
    {
        // The shared folders' text names the road of the host it runs on.
        VZQEMUSharedFolders::Override virtiofs(VZQEMUSharedFolders::Road::virtiofs);
        EditorSheetFixture f;
        f.open(VMOSType::linux);
        // The size is set again after open so the grab matches the reference's dimensions.
        f.sheet->resize(700, 900);
        f.settle();
        // Grabbing at a device pixel ratio of 1 keeps the pixels the same on high-density screens.
        HV_COMPARE_REFERENCE(test::grabAt1x(f.sheet.get()),
                             QStringLiteral(HALVANE_TEST_DATA_DIR "/configeditor/linux-sheet.png"));
    }

    void sectionsPerGuest_data()
    {
        // Each row lists the sections that must be visible, in the order visibleSections finds
        // them.
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<bool>("acceleration");
        QTest::addColumn<QStringList>("sections");

        QTest::newRow("macOS") << VMOSType::macOS << false
                               << QStringList{"resourcesSection", "networkSection", "portForwardingSection",
                                              "audioSection", "sharedFoldersSection", "advancedSection",
                                              "usbStorageSection"};
        QTest::newRow("Linux") << VMOSType::linux << false
                               << QStringList{"resourcesSection",       "networkSection",
                                              "portForwardingSection",  "audioSection",
                                              "clipboardSection",       "sharedFoldersSection",
                                              "advancedSection",        "mountedImagesSection",
                                              "rosettaSection",         "automationSection",
                                              "securitySection",        "nestedVirtualizationSection",
                                              "loggingSection",         "usbStorageSection"};
        // Only the Windows row turns acceleration on, and it is the only row that expects
        // graphicsSection.
        QTest::newRow("Windows with acceleration")
            << VMOSType::windows << true
            << QStringList{"resourcesSection", "networkSection",  "portForwardingSection", "audioSection",
                           "filesSection",     "sharedFoldersSection", "advancedSection",  "graphicsSection",
                           "usbStorageSection"};
    }

    void sectionsPerGuest()
    {
        QFETCH(VMOSType, os);
        QFETCH(bool, acceleration);
        QFETCH(QStringList, sections);

        EditorSheetFixture f;
        f.service.defaults.setValue(VMConfigurationEditorPresenter::ShowsAdvancedKey, UserDefaultsValue(true));
        VMConfigurationEditorPresenter::HostFacts host;
        host.isGraphicsAccelerationAvailable = acceleration;
        // Rosetta is reported installed, so the Linux row lists rosettaSection.
        host.rosettaAvailability = RosettaSupport::Availability::installed;
        f.open(os, {}, host);
        QCOMPARE(f.visibleSections(), sections);
        // The microphone toggle exists for every guest except Windows.
        QCOMPARE(f.child<QWidget>(QStringLiteral("microphoneToggle")) != nullptr, os != VMOSType::windows);
        // A freshly opened sheet shows no error banner.
        QVERIFY(!f.child<QWidget>(QStringLiteral("errorBanner"))->isVisibleTo(f.sheet.get()));
    }

    void hardwareWarningFollowsEdits()
    {
        EditorSheetFixture f;
        f.open(VMOSType::linux);
        // Present but hidden while the VM's own settings are unchanged.
        QWidget *warning = f.child<QWidget>(QStringLiteral("hardwareWarningSection"));
        QVERIFY(!warning->isVisibleTo(f.sheet.get()));
        // Turning the microphone on shows the warning; turning it off again hides it, so the
        // warning follows the draft rather than staying once raised.
        f.child<QCheckBox>(QStringLiteral("microphoneToggle"))->click();
        QVERIFY(warning->isVisibleTo(f.sheet.get()));
        f.child<QCheckBox>(QStringLiteral("microphoneToggle"))->click();
        QVERIFY(!warning->isVisibleTo(f.sheet.get()));
    }

    void bannerOverTwoProblemsThenSave()
    {
        EditorSheetFixture f;
        f.open(VMOSType::linux);
        // Leaves one shared folder row with no folder and one port forward whose host port starts
        // at 2222.
        f.click(QStringLiteral("addSharedFolderButton"));
        f.click(QStringLiteral("addPortForwardButton"));
        QCOMPARE(f.sheet->presenter().draft().current.portForwards.first().hostPort, 2222);
        auto *hostPort = f.child<QLineEdit>(QStringLiteral("hostPortField"));
        hostPort->clear();
        // 47000 lies in the reserved 47000-47199 range, so the row's own problem shows at once.
        QTest::keyClicks(hostPort, QStringLiteral("47000"));
        f.settle();
        QVERIFY(f.child<QWidget>(QStringLiteral("portForwardProblem"))->isVisibleTo(f.sheet.get()));
        QVERIFY(!f.sheet->banner()->isVisibleTo(f.sheet.get())); // problems block only at Save

        const QString noFolder =
            QStringLiteral("A shared folder has no folder chosen. Choose a folder for it, or remove that row.");
        // Save shows the first blocking problem, the empty folder, in the banner and on its row.
        f.click(QStringLiteral("saveButton"));
        QVERIFY(f.sheet->banner()->isVisibleTo(f.sheet.get()));
        QCOMPARE(f.sheet->banner()->textLabel()->text(), noFolder);
        QCOMPARE(f.child<SymbolTextLabel>(QStringLiteral("sharedFolderProblem"))->textLabel()->text(), noFolder);

        // The picker is a stand-in: it answers with a folder of the fixture.
        f.nextPick = f.service.under->folder();
        // The first push button in the folder row opens the panel; the test depends on that button
        // order.
        f.sheet->findChild<SharedFolderDraftRow *>()->findChild<QPushButton *>()->click();
        f.settle();
        QCOMPARE(f.panels.size(), 1);
        // The panel was asked for directories.
        QVERIFY(f.panels.first().first);
        // Choosing a folder does not refresh the banner; it changes only at the next Save.
        QCOMPARE(f.sheet->banner()->textLabel()->text(), noFolder); // the port problem remains

        f.click(QStringLiteral("saveButton"));
        // With the folder fixed, Save moves on to the port problem.
        QCOMPARE(f.sheet->banner()->textLabel()->text(),
                 QStringLiteral("Port 47000 on this computer is reserved for Halvane's Windows shared folders and SSH "
                                "(47000-47199). Choose another port."));

        hostPort = f.child<QLineEdit>(QStringLiteral("hostPortField"));
        hostPort->clear();
        QTest::keyClicks(hostPort, QStringLiteral("2222"));
        f.settle();
        // Back at 2222 there is no problem left, so the banner hides without a Save.
        QVERIFY(!f.sheet->banner()->isVisibleTo(f.sheet.get()));

        auto *disk = f.child<QComboBox>(QStringLiteral("diskPicker"));
        QVERIFY(!f.child<QWidget>(QStringLiteral("diskGrowthNote"))->isVisibleTo(f.sheet.get()));
        // Picker data is in GiB; 128 is larger than the 64 GiB disk, so the growth note shows, and
        // choosing 64 again hides it.
        disk->setCurrentIndex(disk->findData(qint64(128)));
        QVERIFY(f.child<QWidget>(QStringLiteral("diskGrowthNote"))->isVisibleTo(f.sheet.get()));
        disk->setCurrentIndex(disk->findData(qint64(64)));
        QVERIFY(!f.child<QWidget>(QStringLiteral("diskGrowthNote"))->isVisibleTo(f.sheet.get()));

        QSignalSpy accepted(f.sheet.get(), &QDialog::accepted);
        f.click(QStringLiteral("saveButton"));
        // Driving stops at acceptance or at a configuration error, so a failure message can show
        // that error.
        f.service.under->driveUntil([&] { return accepted.count() == 1 || f.model->configurationErrorMessage(); });
        QVERIFY2(accepted.count() == 1, qPrintable(f.model->configurationErrorMessage().value_or(QStringLiteral("-"))));
        // The VM record gets exactly one shared folder, with the path the panel returned.
        QCOMPARE(f.vm->sharedFolders().size(), 1);
        QCOMPARE(f.vm->sharedFolders().first().localPath, f.service.under->folder());
    }

    void installingRosettaHidesTheInstallRow()
    {
        EditorSheetFixture f;
        f.service.defaults.setValue(VMConfigurationEditorPresenter::ShowsAdvancedKey, UserDefaultsValue(true));
        VMConfigurationEditorPresenter::HostFacts host;
        // Rosetta starts as not installed, so the sheet shows an install button.
        host.rosettaAvailability = RosettaSupport::Availability::notInstalled;
        f.model->setRosettaInstaller(editorSheetInstallRosetta);
        f.open(VMOSType::linux, {}, host);
        f.click(QStringLiteral("installRosettaButton"));
        // Waits until the button no longer exists at all, not just until it is hidden.
        QVERIFY(f.service.under->driveUntil([&] { return !f.child<QWidget>(QStringLiteral("installRosettaButton")); }));
        f.settle();
        QVERIFY(f.child<QWidget>(QStringLiteral("rosettaSection")));
        QVERIFY(!f.child<QWidget>(QStringLiteral("installRosettaButton")));
        // The presenter's host facts are updated from rosettaAvailability after the install.
        QCOMPARE(f.sheet->presenter().host().rosettaAvailability, RosettaSupport::Availability::installed);
    }

    void advancedButtonWritesTheChoice()
    {
        EditorSheetFixture f;
        f.open(VMOSType::linux, [](HalvaneVMConfig &) {});
        // The advanced key is unset here, so a summary shows and the advanced sections are absent.
        QVERIFY(f.child<QWidget>(QStringLiteral("advancedSummary")));
        QVERIFY(!f.child<QWidget>(QStringLiteral("loggingSection")));
        f.click(QStringLiteral("advancedButton"));
        QVERIFY(f.child<QWidget>(QStringLiteral("loggingSection")));
        // Showing the advanced sections writes true to user defaults.
        QCOMPARE(f.service.defaults.boolean(VMConfigurationEditorPresenter::ShowsAdvancedKey), std::optional(true));
        // A pending edit inside the advanced sections does not keep them open; hiding still
        // removes them and writes false.
        f.child<QCheckBox>(QStringLiteral("serialConsoleToggle"))->click();
        f.click(QStringLiteral("advancedButton"));
        QVERIFY(!f.child<QWidget>(QStringLiteral("loggingSection")));
        QCOMPARE(f.service.defaults.boolean(VMConfigurationEditorPresenter::ShowsAdvancedKey), std::optional(false));
    }
};

HALVANE_TEST_MAIN(TestVMConfigurationEditorSheet)
#include "tst_vmconfigurationeditorsheet.moc"
