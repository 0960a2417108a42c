/*
 * Qt Test cases that drive the wizard's configuration page through its view model and check which
 * sections, pickers, warnings and list rows the page shows. Each test makes a
 * ConfigurationStepFixture and sets model state. It then reaches the page through view(), which
 * builds and shows the page on first use, so state set before that call is what the page starts
 * from. Later model changes, clicks and key presses are checked by widget visibility relative to
 * the page. Every widget is looked up by its object name, so renaming an objectName in the view
 * breaks these lookups.
 */
#include "support/TestSupport.h"
#include "support/WizardViewFixture.h"
#include "views/components/SymbolTextLabel.h"
#include "views/vmmanagement/DraftRows.h"
#include "views/vmmanagement/Step2ConfigurationView.h"
#include "views/vmmanagement/Step3ReviewView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace halvane;

namespace {

// One GiB in bytes: 1 shifted left by 30 is 1073741824. It scales the host memory and swap figures
// below.
constexpr quint64 configurationStepGiB = quint64(1) << 30;

// Adds a lazily built configuration page to the shared wizard fixture, which supplies the model
// and the memory snapshot used here.
struct ConfigurationStepFixture : test::WizardViewFixture
{
    // The page is created only on the first call, from whatever the model holds at that moment.
    // The host facts are fixed values passed in: 10 and 32 GiB.
    Step2ConfigurationView &view()
    {
        if (!page) {
            page = std::make_unique<Step2ConfigurationView>(
                *model, Step2ConfigurationView::HostFacts{10, 32 * configurationStepGiB});
            // A fixed size keeps the layout the same between runs. Processing events after show()
            // lets pending show and layout events run before any visibility check.
            page->resize(680, 900);
            page->show();
            QCoreApplication::processEvents();
        }
        return *page;
    }

    // Uses isVisibleTo(page) rather than isVisible(), so a section counts as shown when it would
    // be visible whenever the page is, whatever the state of the top-level window.
    bool shows(const QString &section) { return view().section(section)->isVisibleTo(page.get()); }
    template<typename T>
    T *find(const QString &name)
    {
        // findChild searches recursively by object name and returns null when nothing matches.
        // Callers dereference the result directly, so each name they pass must exist in the view.
        return view().findChild<T *>(name);
    }
    // Same page-relative visibility test as shows(), for any named widget rather than a section.
    bool visible(const QString &name) { return find<QWidget>(name)->isVisibleTo(page.get()); }

    std::unique_ptr<Step2ConfigurationView> page;
};

// The guest-specific sections in the order the expected lists use. The test keeps only the shown
// ones, in this order, so each expected list must follow this order too.
const QStringList configurationGuestSections{QStringLiteral("windowsSetupSection"), QStringLiteral("accountSection"),
                                             QStringLiteral("linuxSetupSection"),
                                             QStringLiteral("linuxInstallerSection"),
                                             QStringLiteral("additionalImagesSection")};

} // namespace

class TestWizardConfigurationStep : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // OS and distribution travel as int columns and are cast back to their enums in the test slot.
    // Non-Linux rows pass 0 as the distribution.
    void sectionsFollowTheGuest_data()
    {
        QTest::addColumn<int>("os");
        QTest::addColumn<int>("distribution");
        QTest::addColumn<bool>("cloud");
        QTest::addColumn<QStringList>("sections");
        QTest::newRow("macOS") << int(VMOSType::macOS) << 0 << true << QStringList{QStringLiteral("accountSection")};
        QTest::newRow("Windows") << int(VMOSType::windows) << 0 << true
                                 << QStringList{QStringLiteral("windowsSetupSection")};
        // A cloud-image Ubuntu guest gets the Linux setup and additional-images sections but no
        // installer section.
        QTest::newRow("Ubuntu cloud") << int(VMOSType::linux) << int(LinuxDistribution::ubuntu) << true
                                      << QStringList{QStringLiteral("linuxSetupSection"),
                                                     QStringLiteral("additionalImagesSection")};
        // Turning the cloud image off adds the installer section between setup and additional
        // images.
        QTest::newRow("Ubuntu installer")
            << int(VMOSType::linux) << int(LinuxDistribution::ubuntu) << false
            << QStringList{QStringLiteral("linuxSetupSection"), QStringLiteral("linuxInstallerSection"),
                           QStringLiteral("additionalImagesSection")};
        // No cloud image for Alpine: the installer section alone.
        QTest::newRow("Alpine") << int(VMOSType::linux) << int(LinuxDistribution::alpine) << true
                                << QStringList{QStringLiteral("linuxInstallerSection"),
                                               QStringLiteral("additionalImagesSection")};
    }

    // Every model setter runs before the first view() call, so the page is built from this guest's
    // state.
    void sectionsFollowTheGuest()
    {
        QFETCH(int, os);
        QFETCH(int, distribution);
        QFETCH(bool, cloud);
        QFETCH(QStringList, sections);
        ConfigurationStepFixture f;
        f.model->setSelectedOS(VMOSType(os));
        f.model->setSelectedLinuxDistribution(LinuxDistribution(distribution));
        f.model->setLinuxUsesCloudImage(cloud);
        // More options is switched on first because storage and the other always-present sections
        // stay hidden until it is (see moreOptionsAndLists).
        f.view().setShowsMoreOptions(true);
        QStringList shown;
        for (const QString &section : configurationGuestSections) {
            if (f.shows(section))
                shown.append(section);
        }
        QCOMPARE(shown, sections);
        // These five sections must show for every guest once more options is on.
        for (const QString &always : {QStringLiteral("basicInfoSection"), QStringLiteral("hardwareSection"),
                                      QStringLiteral("storageSection"), QStringLiteral("sharedFoldersSection"),
                                      QStringLiteral("usbStorageSection")})
            QVERIFY2(f.shows(always), qPrintable(always));
        // The resolution note lives in the expanded hardware group, for Windows only.
        QVERIFY(!f.visible(QStringLiteral("windowsResolutionNote")));
        // Expanding the hardware group is what lets the resolution note appear. The note then
        // shows only when the guest is Windows.
        f.view().setShowsHardware(true);
        QCOMPARE(f.visible(QStringLiteral("windowsResolutionNote")), VMOSType(os) == VMOSType::windows);
    }

    // While the hardware group is collapsed, a one-line summary stands in for the pickers. Memory
    // is given in MB and shown in GB: 8192 / 1024 = 8. Clicking the toggle hides the summary and
    // shows pickers preset to the model's values.
    void hardwareSummaryShowsWhileCollapsed()
    {
        ConfigurationStepFixture f;
        f.model->setSelectedOS(VMOSType::linux);
        f.model->setCpuCount(4);
        f.model->setMemoryMB(8192);
        f.model->setDiskSizeGB(64);
        f.model->setDisplayResolution(DisplayResolution{1920, 1080});
        auto *summary = f.find<QLabel>(QStringLiteral("hardwareSummary"));
        // The separators are a middle dot between fields and a multiplication sign between width
        // and height.
        QCOMPARE(summary->text(), QStringLiteral("4 cores \u00B7 8 GB \u00B7 64 GB \u00B7 1920 \u00D7 1080"));
        QVERIFY(summary->isVisibleTo(f.page.get()));
        QVERIFY(!f.visible(QStringLiteral("cpuPicker")));
        // One click expands the group, so the group starts collapsed.
        f.find<QToolButton>(QStringLiteral("hardwareToggle"))->click();
        QVERIFY(!summary->isVisibleTo(f.page.get()));
        auto *cpus = f.find<QComboBox>(QStringLiteral("cpuPicker"));
        QVERIFY(cpus->isVisibleTo(f.page.get()));
        QCOMPARE(cpus->currentText(), QStringLiteral("4 cores"));
        QCOMPARE(f.find<QComboBox>(QStringLiteral("memoryPicker"))->currentText(), QStringLiteral("8 GB"));
        QCOMPARE(f.find<QComboBox>(QStringLiteral("diskPicker"))->currentText(), QStringLiteral("64 GB"));
        QCOMPARE(f.find<QComboBox>(QStringLiteral("displayPicker"))->currentText(), QStringLiteral("1920 \u00D7 1080"));
        // grab() renders the page and save() returns false on failure. A screenshot that cannot be
        // written to the artifact path therefore fails the test.
        QVERIFY(f.view().grab().save(test::WizardViewFixture::artifact(QStringLiteral("wizard-configuration-linux.png"))));
    }

    // The host has 16 GiB available. No swap and room to spare shows no advisory. Swap in use, or
    // leaving 2 GiB (16384 − 14336 = 2048 MB), shows orange. Leaving 512 MB (16384 − 15872), or
    // asking for all 16384 MB, shows red. A colour of −1 means the advisory is hidden.
    void memoryAdvisoryColours_data()
    {
        QTest::addColumn<qint64>("memoryMB");
        QTest::addColumn<quint64>("swapUsed");
        QTest::addColumn<int>("color"); // -1: none
        // 16 GiB available on the host.
        QTest::newRow("plenty") << qint64(8192) << quint64(0) << -1;
        QTest::newRow("plenty but swapping") << qint64(8192) << 3 * configurationStepGiB << int(Hv::SystemColor::orange);
        QTest::newRow("leaves 2 GiB") << qint64(14336) << quint64(0) << int(Hv::SystemColor::orange);
        QTest::newRow("leaves half a GiB") << qint64(15872) << quint64(0) << int(Hv::SystemColor::red);
        QTest::newRow("more than available") << qint64(16384) << quint64(0) << int(Hv::SystemColor::red);
    }

    void memoryAdvisoryColours()
    {
        QFETCH(qint64, memoryMB);
        QFETCH(quint64, swapUsed);
        QFETCH(int, color);
        ConfigurationStepFixture f;
        // The snapshot holds 32 GiB, 16 GiB and the row's swap figure. It is set before find()
        // first builds the page, so the page reads it from the start.
        f.memory.snapshot = HostMemorySnapshot{32 * configurationStepGiB, 16 * configurationStepGiB, swapUsed};
        f.model->setSelectedOS(VMOSType::linux);
        f.model->setMemoryMB(memoryMB);
        auto *advisory = f.find<SymbolTextLabel>(QStringLiteral("memoryAdvisory"));
        // The advisory is visible exactly when a colour is expected, and only then is its colour
        // compared.
        QCOMPARE(advisory->isVisibleTo(f.page.get()), color >= 0);
        if (color >= 0)
            QCOMPARE(int(advisory->color()), color);
    }

    // An empty VM name is flagged at once. The Linux account problem shows only after the user has
    // typed into the account fields.
    void accountWarningsOnlyAfterTyping()
    {
        ConfigurationStepFixture f;
        f.model->setSelectedOS(VMOSType::linux);
        f.model->setVmName(QString());
        // A new form shows no account warning even though its fields are empty.
        QVERIFY(!f.visible(QStringLiteral("linuxAccountProblem")));
        QVERIFY(f.visible(QStringLiteral("nameProblem")));
        // keyClicks sends real key events, so this goes through the field-to-model binding rather
        // than a model setter. The model holds the typed text afterwards.
        QTest::keyClicks(f.find<QLineEdit>(QStringLiteral("linuxUsernameField")), QStringLiteral("ada"));
        QCOMPARE(f.model->linuxUsername(), QStringLiteral("ada"));
        // With only a username entered, the account is now checked and its problem shows.
        QVERIFY(f.visible(QStringLiteral("linuxAccountProblem")));
        QTest::keyClicks(f.find<QLineEdit>(QStringLiteral("vmNameField")), QStringLiteral("Dev"));
        QCOMPARE(f.model->vmName(), QStringLiteral("Dev"));
        // Typing a name clears the name problem.
        QVERIFY(!f.visible(QStringLiteral("nameProblem")));
    }

    // The browser toggle shows only for an Ubuntu desktop. The sign-in toggle shows for any
    // desktop install. Server rows show neither.
    void browserAndSignInFollowTheDesktop_data()
    {
        QTest::addColumn<int>("distribution");
        QTest::addColumn<bool>("desktop");
        QTest::addColumn<bool>("browser");
        QTest::addColumn<bool>("signIn");
        QTest::newRow("Ubuntu desktop") << int(LinuxDistribution::ubuntu) << true << true << true;
        QTest::newRow("Ubuntu server") << int(LinuxDistribution::ubuntu) << false << false << false;
        QTest::newRow("Debian desktop") << int(LinuxDistribution::debian) << true << false << true;
        QTest::newRow("Fedora desktop") << int(LinuxDistribution::fedora) << true << false << true;
    }

    void browserAndSignInFollowTheDesktop()
    {
        QFETCH(int, distribution);
        QFETCH(bool, desktop);
        QFETCH(bool, browser);
        QFETCH(bool, signIn);
        ConfigurationStepFixture f;
        f.model->setSelectedOS(VMOSType::linux);
        f.model->setSelectedLinuxDistribution(LinuxDistribution(distribution));
        f.view();
        // A single click turns the desktop on, so the model starts with the desktop off; the next
        // line checks this.
        if (desktop)
            f.find<QCheckBox>(QStringLiteral("linuxDesktopToggle"))->click();
        QCOMPARE(f.model->linuxInstallsDesktop(), desktop);
        QCOMPARE(f.visible(QStringLiteral("linuxBrowserToggle")), browser);
        QCOMPARE(f.visible(QStringLiteral("linuxAutoLoginToggle")), signIn);
    }

    // With no media or only one edition the picker stays hidden, and it appears with two or more.
    // The picker lists each edition's display name verbatim. Choosing a row stores that edition's
    // own index (6), not the combo row (1).
    void windowsEditionsAndManualSetup()
    {
        ConfigurationStepFixture f;
        f.model->setSelectedOS(VMOSType::windows);
        auto *picker = f.find<QComboBox>(QStringLiteral("editionPicker"));
        QVERIFY(!picker->isVisibleTo(f.page.get()));
        QVERIFY(!f.visible(QStringLiteral("editionNote")));

        WindowsInstallMedia one;
        one.editions = {{1, QStringLiteral("Professional"), QStringLiteral("Windows 11 Pro")}};
        f.model->setWindowsMedia(one);
        QVERIFY(!picker->isVisibleTo(f.page.get()));

        WindowsInstallMedia two;
        two.editions = {{1, QStringLiteral("Core"), QStringLiteral("Windows 11 Home")},
                         {6, QStringLiteral("Professional"), QStringLiteral("<Windows 11 Pro>")}};
        f.model->setWindowsMedia(two);
        QVERIFY(picker->isVisibleTo(f.page.get()));
        QCOMPARE(picker->count(), 2);
        QCOMPARE(picker->itemText(1), QStringLiteral("<Windows 11 Pro>"));
        picker->setCurrentIndex(1);
        // setCurrentIndex() does not emit activated(), which Qt emits only for user choices. The
        // test emits it itself, since the model changes only after this signal.
        Q_EMIT picker->activated(1);
        QCOMPARE(f.model->windowsEditionIndex(), std::optional<qint64>(6));

        // With no media and an unreadable status, the edition note explains why there is no
        // picker.
        f.model->setWindowsMedia(std::nullopt);
        f.model->setWindowsMediaStatus(CreateVMWizardViewModel::WindowsMediaStatus::unreadable);
        QVERIFY(f.visible(QStringLiteral("editionNote")));

        // Off leaves the toggle and the drivers note; on again brings back what was typed.
        f.model->setWindowsUsername(QStringLiteral("ada"));
        // The first click turns automatic setup off, so it starts on. The username field hides and
        // the manual-setup note shows. Clicking again shows the field with the username the model
        // kept while setup was off.
        f.find<QCheckBox>(QStringLiteral("windowsAutoSetupToggle"))->click();
        QVERIFY(!f.model->windowsAutoSetup());
        QVERIFY(!f.visible(QStringLiteral("windowsUsernameField")));
        QVERIFY(f.visible(QStringLiteral("windowsManualNote")));
        f.find<QCheckBox>(QStringLiteral("windowsAutoSetupToggle"))->click();
        QCOMPARE(f.find<QLineEdit>(QStringLiteral("windowsUsernameField"))->text(), QStringLiteral("ada"));
    }

    // For each installer-only distribution, the installer section names it in a Distribution row
    // and shows a note describing the download.
    void installerSectionNamesTheRelease_data()
    {
        QTest::addColumn<int>("distribution");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("note");
        QTest::newRow("Alpine") << int(LinuxDistribution::alpine) << QStringLiteral("Alpine")
                                << QStringLiteral("Halvane will download the Alpine Linux 3.24 ARM64 live image (about "
                                                  "90 MB), check it against the checksum the project publishes, and "
                                                  "attach it automatically on first boot. It boots straight to a shell, "
                                                  "with no installation required.");
        QTest::newRow("Fedora") << int(LinuxDistribution::fedora) << QStringLiteral("Fedora")
                                << QStringLiteral("Halvane will download the Fedora 44 ARM64 installer, a release tested "
                                                  "on this computer's virtualization, check it against the checksum the "
                                                  "project publishes, and attach it automatically on first boot.");
    }

    void installerSectionNamesTheRelease()
    {
        QFETCH(int, distribution);
        QFETCH(QString, name);
        QFETCH(QString, note);
        ConfigurationStepFixture f;
        f.model->setSelectedOS(VMOSType::linux);
        f.model->setSelectedLinuxDistribution(LinuxDistribution(distribution));
        // The installer section appears only when the cloud image is off (or, for Alpine, always).
        f.model->setLinuxUsesCloudImage(false);
        // findChild returns the first ReviewRow inside the installer section, which is the
        // Distribution row.
        auto *row = f.view().section(QStringLiteral("linuxInstallerSection"))->findChild<ReviewRow *>();
        QCOMPARE(row->labelText()->text(), QStringLiteral("Distribution"));
        QCOMPARE(row->valueText()->text(), name);
        QCOMPARE(f.find<QLabel>(QStringLiteral("linuxInstallerNote"))->text(), note);
    }

    // The More Options button swaps its text and symbol when clicked, and expanding hides the
    // footer. The mounted-image and shared-folder lists then map each row to one model entry by
    // position.
    void moreOptionsAndLists()
    {
        ConfigurationStepFixture f;
        f.model->setSelectedOS(VMOSType::linux);
        auto *more = f.find<QPushButton>(QStringLiteral("moreOptionsButton"));
        QCOMPARE(more->text(), QStringLiteral("More Options"));
        // The symbol is read from a dynamic property on the button.
        QCOMPARE(more->property("symbolName").toString(), QStringLiteral("chevron.right"));
        QVERIFY(f.visible(QStringLiteral("moreOptionsFooter")));
        QVERIFY(!f.shows(QStringLiteral("storageSection")));
        more->click();
        QCOMPARE(more->text(), QStringLiteral("Fewer Options"));
        QVERIFY(!f.visible(QStringLiteral("moreOptionsFooter")));
        QVERIFY(f.shows(QStringLiteral("storageSection")));

        // Two empty image rows; removing the first leaves the former second at position 0.
        f.find<QToolButton>(QStringLiteral("additionalImagesToggle"))->click();
        f.find<QPushButton>(QStringLiteral("addMountedImageButton"))->click();
        f.find<QPushButton>(QStringLiteral("addMountedImageButton"))->click();
        // Events are flushed so the row widgets match the model before they are read.
        QCoreApplication::processEvents();
        QCOMPARE(f.model->mountedImages(), (QStringList{QString(), QString()}));
        // Setting the second entry through the model must show up in the second row.
        f.model->updateMountedImage(1, QStringLiteral("/img/second.iso"));
        QCoreApplication::processEvents();
        QList<AttachmentDraftRow *> rows = f.find<QWidget>(QStringLiteral("mountedImageRows"))->findChildren<AttachmentDraftRow *>();
        QCOMPARE(rows.size(), 2);
        // Removing the first row removes model entry 0. The former second entry moves to position
        // 0.
        rows.first()->removeButton()->click();
        QCoreApplication::processEvents();
        QCOMPARE(f.model->mountedImages(), QStringList{QStringLiteral("/img/second.iso")});
        // Rows are looked up again rather than reusing the earlier list.
        rows = f.find<QWidget>(QStringLiteral("mountedImageRows"))->findChildren<AttachmentDraftRow *>();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first()->pathLabel()->path(), QStringLiteral("/img/second.iso"));

        // A mount point typed into one shared-folder row changes only that entry.
        f.find<QPushButton>(QStringLiteral("addSharedFolderButton"))->click();
        f.find<QPushButton>(QStringLiteral("addSharedFolderButton"))->click();
        QCoreApplication::processEvents();
        const QList<SharedFolder> before = f.model->sharedFolders();
        QCOMPARE(before.size(), 2);
        auto folderRows = f.find<QWidget>(QStringLiteral("sharedFolderRows"))->findChildren<SharedFolderDraftRow *>();
        QCOMPARE(folderRows.size(), 2);
        // selectAll() makes the typed text replace the field's current mount point instead of
        // adding to it.
        QLineEdit *mount = folderRows.last()->mountPointField();
        mount->selectAll();
        QTest::keyClicks(mount, QStringLiteral("code"));
        QCoreApplication::processEvents();
        // The first entry keeps its mount point, so the edit went only to the row it was typed
        // into.
        QCOMPARE(f.model->sharedFolders().first().mountPoint, before.first().mountPoint);
        QCOMPARE(f.model->sharedFolders().last().mountPoint, QStringLiteral("code"));
        // The row being typed into stays.
        QCOMPARE(f.find<QWidget>(QStringLiteral("sharedFolderRows"))->findChildren<SharedFolderDraftRow *>().last(),
                 folderRows.last());
    }

    // Each click of an Add button shows its row at once, and each remove takes one away, down
    // to the list's empty note.
    void eachAddShowsItsRowAtOnce_data()
    {
        // Each row pairs an Add button with the container that holds its rows.
        QTest::addColumn<QString>("addButton");
        QTest::addColumn<QString>("rowsName");
        QTest::newRow("Add Mounted Image") << "addMountedImageButton" << "mountedImageRows";
        QTest::newRow("Add USB Storage") << "addUSBStorageButton" << "usbStorageRows";
        QTest::newRow("Add Shared Folder") << "addSharedFolderButton" << "sharedFolderRows";
    }
    void eachAddShowsItsRowAtOnce()
    {
        QFETCH(QString, addButton);
        QFETCH(QString, rowsName);
        ConfigurationStepFixture f;
        f.model->setSelectedOS(VMOSType::linux);
        // Expanding more options and the additional-images group makes all three lists reachable.
        f.find<QPushButton>(QStringLiteral("moreOptionsButton"))->click();
        f.find<QToolButton>(QStringLiteral("additionalImagesToggle"))->click();
        QCoreApplication::processEvents();
        auto *rows = f.find<QWidget>(rowsName);
        // Only direct children of the container count, so widgets nested inside a row are not
        // counted. Accepting both row types lets one lambda serve all three lists.
        const auto shown = [rows] {
            QList<QWidget *> found;
            for (QWidget *row : rows->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
                if (qobject_cast<AttachmentDraftRow *>(row) || qobject_cast<SharedFolderDraftRow *>(row))
                    found.append(row);
            }
            return found;
        };
        // Checks that the empty-list label exists, not that it is visible. The label must be
        // removed while rows exist and created again when the list empties.
        const auto emptyNote = [rows] { return rows->findChild<QLabel *>(QStringLiteral("emptyListNote")) != nullptr; };
        QVERIFY(shown().isEmpty());
        QVERIFY(emptyNote());
        // Each click must add exactly one row at once and remove the empty note.
        for (int clicks = 1; clicks <= 2; ++clicks) {
            f.find<QPushButton>(addButton)->click();
            QCoreApplication::processEvents();
            QCOMPARE(shown().size(), clicks);
            QVERIFY(!emptyNote());
        }
        // Removes the first row twice, expecting one row left and then none.
        for (int left = 1; left >= 0; --left) {
            QAbstractButton *remove = nullptr;
            // A row that is not an attachment row must be a shared-folder row, and each type gives
            // its own remove button.
            if (auto *attachment = qobject_cast<AttachmentDraftRow *>(shown().constFirst()))
                remove = attachment->removeButton();
            else
                remove = qobject_cast<SharedFolderDraftRow *>(shown().constFirst())->removeButton();
            remove->click();
            QCoreApplication::processEvents();
            QCOMPARE(shown().size(), left);
        }
        QVERIFY(emptyNote());
    }

    // Adding a USB storage device before the page is built makes the page open with more options
    // already expanded. macOS still hides the additional-images section.
    void listsAlreadyFilledOpenMoreOptions()
    {
        ConfigurationStepFixture f;
        f.model->setSelectedOS(VMOSType::macOS);
        f.model->addUSBStorageDevice();
        QVERIFY(f.view().showsMoreOptions());
        QCOMPARE(f.find<QPushButton>(QStringLiteral("moreOptionsButton"))->text(), QStringLiteral("Fewer Options"));
        QVERIFY(f.shows(QStringLiteral("usbStorageSection")));
        QVERIFY(!f.shows(QStringLiteral("additionalImagesSection")));
    }
};

// The .moc include below is needed because this Q_OBJECT test class is declared in the .cpp file.
HALVANE_TEST_MAIN(TestWizardConfigurationStep)
#include "tst_wizardconfigurationstep.moc"
