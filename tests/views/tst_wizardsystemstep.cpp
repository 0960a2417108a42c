/*
 * Drives the wizard's first step, Step1OSView, through a fixture that holds the wizard's view
 * model and the host's capabilities. Each test sets host state or model state, gets the page from
 * the fixture and checks which OS cards, sections, status lines and hints it shows, finding each
 * widget by object name. The fixture creates the page lazily on the first view() call, so host
 * fields such as windowsUnavailable or macOSGuests are set, and make() is called, before that
 * call. Model changes made through setters reach the page only after settle(). Two tests write a
 * labelled disc image into the application data Drivers folder and remove it again with a scope
 * guard.
 */
#include "core/Directories.h"
#include "support/TestSupport.h"
#include "support/WizardViewFixture.h"
#include "views/components/SymbolTextLabel.h"
#include "views/designsystem/HvGlass.h"
#include "views/vmmanagement/Step1OSView.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace halvane;

namespace {

using SystemStepUnavailable = WindowsGuestAvailability::Unavailable;

using SystemStepMediaStatus = CreateVMWizardViewModel::WindowsMediaStatus;

// Extends the shared wizard fixture with the system step page and a helper that reads the titles
// of the OS cards it offers.
struct SystemStepFixture : test::WizardViewFixture
{
    // Builds the page from the fixture's model on the first call, sizes it to 680 by 520 and shows
    // it, then returns that same page on every later call, so the page is built from the model and
    // host state as they stand at that first call.
    Step1OSView &view()
    {
        if (!page) {
            page = std::make_unique<Step1OSView>(*model);
            page->resize(680, 520);
            page->show();
        }
        return *page;
    }

    // Lets the page rebuild after a change of the model.
    void settle() { QCoreApplication::processEvents(); }

    // Reads the title label of each OS card in the fixed order macOS, Linux, Windows, and skips
    // any OS for which osCard returns null. A Windows card the host cannot run therefore drops out
    // of the list instead of leaving a gap. Each card that is returned must have a QLabel child
    // named cardTitle.
    QStringList osCardTitles()
    {
        QStringList titles;
        for (const VMOSType os : {VMOSType::macOS, VMOSType::linux, VMOSType::windows}) {
            if (HvSelectableCard *card = view().osCard(os))
                titles.append(card->findChild<QLabel *>(QStringLiteral("cardTitle"))->text());
        }
        return titles;
    }

    // Null until view() first runs; owned by the fixture so the page is destroyed together with it
    // at the end of each test.
    std::unique_ptr<Step1OSView> page;
};

} // namespace

// Registers the optional reason type with Qt's meta-type system so that QTest data columns and
// QFETCH can carry it.
Q_DECLARE_METATYPE(std::optional<halvane::WindowsGuestAvailability::Unavailable>)

class TestWizardSystemStep : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Four rows. An available host expects all three cards and no reason text. Each unavailable
    // cause expects the Windows card to be gone and its own reason sentence to be shown.
    void windowsCardFollowsTheHost_data()
    {
        QTest::addColumn<std::optional<SystemStepUnavailable>>("unavailable");
        QTest::addColumn<QStringList>("cards");
        QTest::addColumn<QString>("reason");
        // The two cards that remain when Windows is hidden; the available row appends Windows to
        // them.
        const QStringList two{QStringLiteral("macOS"), QStringLiteral("Linux")};
        QTest::newRow("available") << std::optional<SystemStepUnavailable>()
                                   << (two + QStringList{QStringLiteral("Windows")}) << QString();
        QTest::newRow("host too old")
            << std::optional<SystemStepUnavailable>(SystemStepUnavailable::requiresNewerMacOS(QStringLiteral("15.0"),
                                                                                              QStringLiteral("14.6")))
            << two << QStringLiteral("Windows virtual machines need QEMU 15.0 or later. This computer has QEMU 14.6.");
        // Each reason is a package away here, so each is said.
        QTest::newRow("no engine") << std::optional<SystemStepUnavailable>(SystemStepUnavailable::engineMissing()) << two
                                   << QStringLiteral("Windows virtual machines need QEMU for ARM64 and its UEFI firmware. "
                                                     "Install the Debian packages qemu-system-arm and qemu-efi-aarch64.");
        QTest::newRow("no TPM")
            << std::optional<SystemStepUnavailable>(SystemStepUnavailable::trustedPlatformModuleMissing()) << two
            << QStringLiteral("Windows 11 requires a TPM. Install the Debian package swtpm, which provides the TPM "
                              "emulator.");
    }

    // Builds the fixture with the row's Windows availability, then checks the card titles and the
    // reason text. It also checks that, whatever that availability, the page starts with macOS
    // selected and the macOS section shown.
    void windowsCardFollowsTheHost()
    {
        QFETCH(std::optional<SystemStepUnavailable>, unavailable);
        QFETCH(QStringList, cards);
        QFETCH(QString, reason);
        SystemStepFixture f;
        f.windowsUnavailable = unavailable;
        // Runs after windowsUnavailable is set and before the first view() call, so the host state
        // is in place when the page is built.
        f.make();
        QCOMPARE(f.osCardTitles(), cards);
        auto *shown = f.view().findChild<SymbolTextLabel *>(QStringLiteral("windowsUnavailableReason"));
        // A missing reason label compares as an empty string, which matches the available row's
        // empty reason.
        QCOMPARE(shown ? shown->textLabel()->text() : QString(), reason);
        QVERIFY(f.view().osCard(VMOSType::macOS)->isSelected());
        QCOMPARE(f.view().systemSection()->objectName(), QStringLiteral("macOSSection"));
    }

    // On Linux the wizard opens on Linux; the macOS card stays, cannot be chosen, and says why.
    void macOSCardOnALinuxHost()
    {
        SystemStepFixture f;
        // With macOS guests off, the model is expected to start on Linux and still allow moving on
        // from this step.
        f.macOSGuests = false;
        f.make();
        QCOMPARE(f.model->selectedOS(), VMOSType::linux);
        QVERIFY(f.model->canProceed());
        // Unlike a Windows card the host cannot run, the macOS card stays in the list even though
        // it cannot be chosen.
        QCOMPARE(f.osCardTitles(), (QStringList{"macOS", "Linux", "Windows"}));
        HvSelectableCard *mac = f.view().osCard(VMOSType::macOS);
        QVERIFY(!mac->isEnabled());
        QVERIFY(!mac->isSelected());
        QCOMPARE(mac->findChild<QLabel *>(QStringLiteral("cardNote"))->text(), QStringLiteral("Needs a Mac"));
        QVERIFY(f.view().osCard(VMOSType::linux)->isSelected());
        QCOMPARE(f.view().systemSection()->objectName(), QStringLiteral("linuxSection"));
        auto *reason = f.view().findChild<SymbolTextLabel *>(QStringLiteral("macOSUnavailableReason"));
        QVERIFY(reason);
        QCOMPARE(reason->textLabel()->text(),
                 QStringLiteral("macOS virtual machines need Apple's Virtualization framework on a Mac; they cannot "
                                "run on Linux."));

        // A click on the disabled card must leave the selection alone. settle() runs before the
        // check so that any queued reaction would already have taken place.
        QTest::mouseClick(mac, Qt::LeftButton);
        f.settle();
        QCOMPARE(f.model->selectedOS(), VMOSType::linux);
        // Chosen some other way (a preset), macOS still cannot leave the first step.
        f.model->setSelectedOS(VMOSType::macOS);
        QVERIFY(!f.model->canProceed());
    }

    // Walks the Linux path. Picking Linux shows its section with the ubuntu distribution
    // preselected, and picking fedora updates both the model and the installer description.
    // Picking Linux again emits no second change, and a trip to macOS and back keeps fedora.
    void cardsChooseTheSystemAndDistribution()
    {
        SystemStepFixture f;
        // Counts selectedOSChanged from this point on, so the later count of one covers the first
        // Linux click and shows that the repeated click emitted nothing.
        QSignalSpy chosen(f.model.get(), &CreateVMWizardViewModel::selectedOSChanged);
        QTest::mouseClick(f.view().osCard(VMOSType::linux), Qt::LeftButton);
        // The model changes as soon as the card is clicked, before settle(); the card selection
        // and the section shown on the page are checked only after settle().
        QCOMPARE(f.model->selectedOS(), VMOSType::linux);
        f.settle();
        QVERIFY(f.view().osCard(VMOSType::linux)->isSelected());
        QVERIFY(!f.view().osCard(VMOSType::macOS)->isSelected());
        QCOMPARE(f.view().systemSection()->objectName(), QStringLiteral("linuxSection"));
        QVERIFY(f.view().distributionCard(LinuxDistribution::ubuntu)->isSelected());

        QTest::mouseClick(f.view().distributionCard(LinuxDistribution::fedora), Qt::LeftButton);
        QCOMPARE(f.model->selectedLinuxDistribution(), LinuxDistribution::fedora);
        f.settle();
        QVERIFY(f.view().distributionCard(LinuxDistribution::fedora)->isSelected());
        QCOMPARE(f.view().findChild<QLabel *>(QStringLiteral("installerDescription"))->text(),
                 installerDescription(LinuxDistribution::fedora));
        // Saves a screenshot of the page as a test artifact; the test fails if the file cannot be
        // written.
        QVERIFY(f.view().grab().save(test::WizardViewFixture::artifact(QStringLiteral("wizard-system-linux.png"))));

        // The selected card chosen again keeps the choice and the distribution.
        QTest::mouseClick(f.view().osCard(VMOSType::linux), Qt::LeftButton);
        f.settle();
        QCOMPARE(chosen.size(), 1);
        QVERIFY(f.view().distributionCard(LinuxDistribution::fedora)->isSelected());

        // macOS replaces the distributions by the download note; Fedora stays chosen.
        QTest::mouseClick(f.view().osCard(VMOSType::macOS), Qt::LeftButton);
        f.settle();
        QCOMPARE(f.view().systemSection()->objectName(), QStringLiteral("macOSSection"));
        // The macOS section has no distribution cards, so this lookup returns null.
        QVERIFY(!f.view().distributionCard(LinuxDistribution::fedora));
        QTest::mouseClick(f.view().osCard(VMOSType::linux), Qt::LeftButton);
        f.settle();
        QVERIFY(f.view().distributionCard(LinuxDistribution::fedora)->isSelected());
    }

    // Five media states. Only reading expects the progress bar, and only unreadable and wrong
    // architecture expect a status line, each in its own colour. The colour -1 marks rows that
    // have no line, where it is never compared.
    void windowsDiscStatusLines_data()
    {
        QTest::addColumn<SystemStepMediaStatus>("status");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("line");
        // Holds the expected colour as an int, to be compared with int(shown->color()).
        QTest::addColumn<int>("color");
        QTest::newRow("none") << SystemStepMediaStatus::none << false << QString() << -1;
        QTest::newRow("reading") << SystemStepMediaStatus::reading << true << QString() << -1;
        QTest::newRow("ready") << SystemStepMediaStatus::ready << false << QString() << -1;
        QTest::newRow("unreadable") << SystemStepMediaStatus::unreadable << false
                                    << QStringLiteral("Halvane could not read the list of Windows editions on this disc. "
                                                      "You can still install from it; Windows Setup will ask for the "
                                                      "edition and language.")
                                    << int(Hv::SystemColor::secondaryLabel);
        QTest::newRow("wrong architecture")
            << SystemStepMediaStatus::wrongArchitecture << false
            << QStringLiteral("This disc is not the ARM64 version of Windows 11, so it cannot start on this computer. "
                              "Download the ARM64 disc image from Microsoft's page above.")
            << int(Hv::SystemColor::orange);
    }

    // Puts the model on Windows with an ISO path and the row's media status. It then checks that
    // the Windows section is shown and the field holds the path, that the progress bar is present
    // exactly when busy, and the status line's text and colour.
    void windowsDiscStatusLines()
    {
        QFETCH(SystemStepMediaStatus, status);
        QFETCH(bool, busy);
        QFETCH(QString, line);
        QFETCH(int, color);
        SystemStepFixture f;
        f.model->setSelectedOS(VMOSType::windows);
        f.model->setWindowsISOPath(QStringLiteral("/isos/<Win11>.iso"));
        f.model->setWindowsMediaStatus(status);
        f.settle();
        QCOMPARE(f.view().systemSection()->objectName(), QStringLiteral("windowsSection"));
        QCOMPARE(f.view().findChild<QLineEdit *>(QStringLiteral("windowsISOField"))->text(),
                 QStringLiteral("/isos/<Win11>.iso"));
        // The windowsMediaReading bar must exist exactly when the row is busy.
        QCOMPARE(f.view().findChild<QProgressBar *>(QStringLiteral("windowsMediaReading")) != nullptr, busy);
        auto *shown = f.view().findChild<SymbolTextLabel *>(QStringLiteral("windowsMediaStatus"));
        QCOMPARE(shown ? shown->textLabel()->text() : QString(), line);
        // The colour is compared only when a status line exists, which is why the rows without one
        // can carry -1.
        if (shown)
            QCOMPARE(int(shown->color()), color);
    }

    void windowsSectionPicksTheDiscAndHintsAtDrivers()
    {
        // A virtio-win drivers disc in the user's Drivers folder.
        const QString disc = QDir(Directories::applicationData()).filePath(QStringLiteral("Drivers/drivers.iso"));
        QVERIFY(test::writeLabelledDiscImage(disc, "virtio-win-0.1.262"));
        // Removes the disc when the test function returns, also after a failed check, so the next
        // test starts with no drivers disc in the folder.
        const auto removeDisc = qScopeGuard([disc] { QFile::remove(disc); });
        SystemStepFixture f;
        f.model->setSelectedOS(VMOSType::windows);
        f.settle();
        auto *field = f.view().findChild<QLineEdit *>(QStringLiteral("windowsISOField"));
        // With no installer chosen, the field is empty, shows its placeholder and is disabled, and
        // neither a media status nor a driver hint is shown yet, even though a drivers disc is
        // present.
        QCOMPARE(field->text(), QString());
        QCOMPARE(field->placeholderText(), QStringLiteral("No installer selected"));
        QVERIFY(!field->isEnabled());
        QVERIFY(!f.view().findChild<QWidget *>(QStringLiteral("windowsMediaStatus")));
        QVERIFY(!f.view().findChild<QWidget *>(QStringLiteral("driverHint")));

        // A cancelled panel changes nothing.
        f.view().findChild<QPushButton *>(QStringLiteral("chooseWindowsISOButton"))->click();
        // f.panels counts the file panels the button asked for. Exactly one was requested, and the
        // path stayed empty afterwards.
        QCOMPARE(f.panels.requests, 1);
        QCOMPARE(f.model->windowsISOPath(), QString());

        // Turning automatic setup off is what makes the driver hint appear here, naming the disc
        // by the label written above.
        f.model->setWindowsAutoSetup(false);
        f.settle();
        auto *hint = f.view().findChild<SymbolTextLabel *>(QStringLiteral("driverHint"));
        QVERIFY(hint);
        QVERIFY(hint->textLabel()->text().startsWith(QStringLiteral("During setup, Windows will stop at the network page")));
        QVERIFY(hint->textLabel()->text().contains(QStringLiteral("select the drivers disc virtio-win-0.1.262")));
        QVERIFY(f.view().grab().save(test::WizardViewFixture::artifact(QStringLiteral("wizard-system-windows.png"))));
    }

    // Without a drivers disc the page says so whichever way Windows is set up, and where to
    // put one; a virtio-win disc is named by its label.
    void windowsSectionSaysWhenTheDriversDiscIsMissing()
    {
        SystemStepFixture f;
        f.model->setSelectedOS(VMOSType::windows);
        f.settle();
        auto *missing = f.view().findChild<SymbolTextLabel *>(QStringLiteral("driverHint"));
        QVERIFY(missing);
        // Without any drivers disc the hint is shown at once, before automatic setup is changed,
        // and it is coloured orange.
        QCOMPARE(int(missing->color()), int(Hv::SystemColor::orange));
        const QString text = missing->textLabel()->text();
        QVERIFY2(text.startsWith(QStringLiteral("No Windows drivers disc was found")), qPrintable(text));
        // The page is expected to show the Drivers folder with native separators, so the expected
        // text is built the same way.
        QVERIFY2(text.contains(QDir::toNativeSeparators(Directories::applicationData() + QStringLiteral("/Drivers"))),
                 qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("/usr/share/virtio-win")));
        QVERIFY(f.view().grab().save(test::WizardViewFixture::artifact(QStringLiteral("wizard-system-no-drivers.png"))));

        // The disc is added after the page already exists. It is picked up once
        // setWindowsAutoSetup(false) and settle() let the page rebuild, and the hint then names it
        // by its label.
        const QString disc = QDir(Directories::applicationData()).filePath(QStringLiteral("Drivers/virtio-win.iso"));
        QVERIFY(test::writeLabelledDiscImage(disc, "virtio-win-0.1.262"));
        const auto removeDisc = qScopeGuard([disc] { QFile::remove(disc); });
        f.model->setWindowsAutoSetup(false);
        f.settle();
        auto *hint = f.view().findChild<SymbolTextLabel *>(QStringLiteral("driverHint"));
        QVERIFY(hint);
        QVERIFY2(hint->textLabel()->text().contains(QStringLiteral("select the drivers disc virtio-win-0.1.262")),
                 qPrintable(hint->textLabel()->text()));
    }
};

// Runs the test class. The moc include below supplies the meta-object code for the Q_OBJECT class
// defined in this .cpp file.
HALVANE_TEST_MAIN(TestWizardSystemStep)
#include "tst_wizardsystemstep.moc"
