// What a new Windows VM's screens tell the user about its setup, against what the generated
// setup files and the guest's HALVANE drive really hold: the wizard's notes, the display
// window's "Windows Setup Steps" and the first-logon script, for both ways of installing
// Windows, with a drivers disc in the Drivers folder and without one, and with an installer
// disc whose list of editions could not be read.

#include "core/Directories.h"
#include "engine/qemu/QEMUCommandBuilder.h"
#include "engine/qemu/QEMUGuestDiscs.h"
#include "engine/qemu/WindowsInstallMedia.h"
#include "services/provisioning/WindowsUnattend.h"
#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "support/WizardViewFixture.h"
#include "views/vmdisplay/VNCDisplayView.h"
#include "views/vmmanagement/Step2ConfigurationView.h"

#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

const QString setupTextsKey = QStringLiteral(
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBuNtETc0YbHjzv2J2xURmJiunJxejvA3bjDzTSgX/z7 halvane@vm");

// What the configuration step says of `automatic` or manual setup (its edition note, when
// shown, then its setup note), and the setup request it leaves for the answer file. With
// `editionsRead` the disc's editions are known, as a readable disc gives them; otherwise the
// wizard reads a disc that is not a Windows installer.
struct WizardSetup
{
    QString note;
    WindowsSetupRequest request;
};

WizardSetup wizardSetup(bool automatic, bool editionsRead)
{
    test::WizardViewFixture f;
    f.model->setSelectedOS(VMOSType::windows);
    f.model->setWindowsAutoSetup(automatic);
    f.model->setWindowsUsername(QStringLiteral("ana"));
    QTemporaryDir discs;
    if (editionsRead) {
        WindowsInstallMedia media;
        media.editions = {{1, QStringLiteral("Core"), QStringLiteral("Windows 11 Home")},
                          {6, QStringLiteral("Professional"), QStringLiteral("Windows 11 Pro")}};
        media.defaultLanguage = QStringLiteral("en-US");
        media.architecture = 12;
        f.model->setWindowsMedia(media);
        f.model->setWindowsEditionIndex(6);
        f.model->setWindowsMediaStatus(CreateVMWizardViewModel::WindowsMediaStatus::ready);
    } else {
        const QString disc = discs.filePath(QStringLiteral("Win11_ARM64.iso"));
        QFile file(disc);
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray(64 * 1024, 'x'));
        file.close();
        f.model->setWindowsISOPath(disc);
        f.model->inspectWindowsISO(disc);
        // The disc is read on a worker thread; the edition note waits for its answer.
        if (!QTest::qWaitFor([&] {
                return f.model->windowsMediaStatus() == CreateVMWizardViewModel::WindowsMediaStatus::unreadable;
            }))
            return {};
    }
    Step2ConfigurationView page(*f.model, Step2ConfigurationView::HostFacts{8, quint64(16) << 30});
    page.show();
    QCoreApplication::processEvents();
    QStringList shown;
    for (const QString &name : {QStringLiteral("editionNote"), automatic ? QStringLiteral("windowsAutomaticNote")
                                                                      : QStringLiteral("windowsManualNote")}) {
        auto *note = page.findChild<QLabel *>(name);
        if (note && note->isVisibleTo(&page))
            shown.append(note->text());
    }
    WizardSetup setup;
    setup.note = shown.join(u'\n');
    if (const std::optional<WindowsSetupDraft> draft = f.model->windowsSetupDraft())
        setup.request = draft->request;
    return setup;
}

// The steps of the display window's popover, without the title and the numbers; `picture`,
// when given, receives the popover as drawn.
QStringList popoverSteps(WindowsSetupMode mode, QImage *picture = nullptr)
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    VNCDisplayView::Arguments arguments;
    arguments.channel = GuestDisplayChannel::vnc(dir.filePath(QStringLiteral("none.sock")));
    arguments.setupMode = mode;
    VNCDisplayView view(arguments, defaults);
    view.setupStepsAction()->trigger();
    QStringList steps;
    for (QFrame *frame : view.findChildren<QFrame *>()) {
        if (!(frame->windowFlags() & Qt::Popup))
            continue;
        static const QRegularExpression number(QStringLiteral("^\\d+\\.$"));
        for (QLabel *label : frame->findChildren<QLabel *>()) {
            const QString text = label->text();
            if (text != QStringLiteral("Windows Setup Steps") && !number.match(text).hasMatch())
                steps.append(text);
        }
        if (picture)
            *picture = test::grabAt1x(frame);
        frame->close();
    }
    return steps;
}

} // namespace

class TestWindowsSetupTexts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { test::pinWidgetEnvironment(); }

    void screensAgreeWithTheSetupFiles_data()
    {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("editionsRead"); // the installer disc's list of editions could be read
        QTest::addColumn<QString>("disc");      // the drivers disc's label, "" for none
        QTest::newRow("automatic, drivers disc") << true << true << QStringLiteral("virtio-win-0.1.262");
        QTest::newRow("automatic, no drivers disc") << true << true << QString();
        QTest::newRow("automatic, editions unreadable, drivers disc")
            << true << false << QStringLiteral("virtio-win-0.1.262");
        QTest::newRow("automatic, editions unreadable, no drivers disc") << true << false << QString();
        QTest::newRow("manual, drivers disc") << false << true << QStringLiteral("virtio-win-0.1.262");
        QTest::newRow("manual, no drivers disc") << false << true << QString();
    }

    void screensAgreeWithTheSetupFiles()
    {
        QFETCH(bool, automatic);
        QFETCH(bool, editionsRead);
        QFETCH(QString, disc);
        const bool hasDisc = !disc.isEmpty();
        const QString discPath = QDir(Directories::applicationData()).filePath(QStringLiteral("Drivers/virtio-win.iso"));
        QFile::remove(discPath);
        if (hasDisc)
            QVERIFY(test::writeLabelledDiscImage(discPath, disc.toLatin1()));
        const auto removeDisc = qScopeGuard([discPath] { QFile::remove(discPath); });

        const WizardSetup wizard = wizardSetup(automatic, editionsRead);
        const QString &note = wizard.note;
        // The display window reads the mode from the request the wizard left.
        const WindowsSetupMode mode = !automatic                      ? WindowsSetupMode::manual
                                      : wizard.request.editionIndex ? WindowsSetupMode::automatic
                                                                      : WindowsSetupMode::automaticAskingEdition;
        QImage popover;
        const QStringList steps = popoverSteps(mode, &popover);
        const QString allSteps = steps.join(u'\n');
        QVERIFY2(!note.isEmpty(), "the wizard shows the note of the chosen setup");
        QVERIFY2(steps.size() >= 3, qPrintable(allSteps));
        // The popover as drawn, for the runs whose text holds no temporary folder.
        if (hasDisc && editionsRead)
            HV_COMPARE_REFERENCE(popover, QStringLiteral(HALVANE_TEST_DATA_DIR "/reference/windows-setup-steps-")
                                              + (automatic ? QStringLiteral("automatic") : QStringLiteral("manual"))
                                              + QStringLiteral(".png"));

        // What the unattended setup really does with this disc, and the script it leaves.
        const WindowsSetupRequest &request = wizard.request;
        const WindowsUnattend::DriversDisc driversDisc{
            hasDisc ? WindowsUnattend::DriversDisc::Kind::driversOnly : WindowsUnattend::DriversDisc::Kind::none, disc};
        const QString answers = WindowsUnattend::autounattendXML(request, QStringLiteral("pw"), driversDisc);
        const QString firstLogon = WindowsUnattend::firstLogonScript(false);

        // Nothing here names an installer or a disc this build does not have.
        for (const QString &text : {note, allSteps, firstLogon, answers}) {
            for (const QString &absent : {QStringLiteral("Install-Halvane-Drivers"), QStringLiteral("HALVANE-DRIVERS"),
                                          QStringLiteral("guest tools installer"), QStringLiteral("installs its drivers"),
                                          QStringLiteral("internet connection")})
                QVERIFY2(!text.contains(absent), qPrintable(absent + QStringLiteral(" in: ") + text));
        }
        // The disc is named where there is one, and its absence said where there is none.
        if (hasDisc) {
            QVERIFY2(note.contains(disc), qPrintable(note));
            QVERIFY2(allSteps.contains(disc), qPrintable(allSteps));
        } else {
            // No disc: no network adapter, and the steps say where to put a disc.
            QVERIFY2(note.contains(QStringLiteral("drivers disc")) && note.contains(QStringLiteral("network adapter")),
                     qPrintable(note));
            QVERIFY2(allSteps.contains(QDir::toNativeSeparators(Directories::applicationData() + QStringLiteral("/Drivers"))),
                     qPrintable(allSteps));
        }
        if (automatic) {
            // The answer file loads that disc's drivers and passes the network page by itself.
            QCOMPARE(answers.contains(QStringLiteral("pnputil /add-driver")), hasDisc);
            if (hasDisc)
                QVERIFY(answers.contains(QStringLiteral("findstr /i /c:&quot; ") + disc + QStringLiteral("&quot;")));
            QVERIFY(answers.contains(QStringLiteral("BypassNRO")));
            QVERIFY(allSteps.contains(QStringLiteral("skips the network page")));
            // With the edition and language named, Setup asks nothing; without them it asks for
            // both and for a product key, and the first start for the region and keyboard.
            QCOMPARE(answers.contains(QStringLiteral("<Key>/IMAGE/INDEX</Key>")), editionsRead);
            QCOMPARE(answers.contains(QStringLiteral("<ProductKey><WillShowUI>Never</WillShowUI></ProductKey>")),
                     editionsRead);
            QCOMPARE(answers.contains(QStringLiteral("<SetupUILanguage>")), editionsRead);
            QCOMPARE(answers.contains(QStringLiteral("Microsoft-Windows-International-Core\"")), editionsRead);
            QCOMPARE(note.contains(QStringLiteral("without stopping for questions")), editionsRead);
            for (const QString &text : {note, allSteps}) {
                QCOMPARE(text.contains(QStringLiteral("Apart from these questions")), !editionsRead);
                for (const QString &question : {QStringLiteral("language"), QStringLiteral("edition"),
                                                QStringLiteral("product key"), QStringLiteral("region and keyboard")})
                    QVERIFY2(text.contains(question) != editionsRead, qPrintable(question + QStringLiteral(": ") + text));
            }
        }
        // The network page with its "Install driver" is the manual road's, with a disc to pick.
        const bool picksDriver = !automatic && hasDisc;
        QCOMPARE(note.contains(QStringLiteral("\u201CInstall driver\u201D")), picksDriver);
        QCOMPARE(allSteps.contains(QStringLiteral("\u201CInstall driver\u201D")), picksDriver);
        QCOMPARE(allSteps.contains(QStringLiteral("skips the network page")), automatic);
        // Completing the install is the user's click either way: the first logon leaves the
        // marker and installs nothing, and nothing in Windows answers over SSH by itself.
        QVERIFY(note.contains(QStringLiteral("click Complete Install")));
        QVERIFY(allSteps.contains(QStringLiteral("click Complete Install")));
        QVERIFY(firstLogon.contains(QStringLiteral("setup-complete.txt")));
        QVERIFY(!firstLogon.contains(QStringLiteral("ping ")));

        // The scripts the guest-side step names are on the guest's HALVANE drive.
        QVERIFY(allSteps.contains(QStringLiteral("HALVANE drive")));
        QTemporaryDir run;
        QEMURuntimeDirectory::writeSSHDisk(run.path(), setupTextsKey);
        const QString drive = QEMURuntimeDirectory::writeSharesDisk(run.path(), 47000, QStringLiteral("a1b2c3"));
        QCOMPARE(QEMUCommandBuilder::SharesLabel, QStringLiteral("HALVANE"));
        for (const QString &script : {QStringLiteral("Connect-Halvane-Shares"), QStringLiteral("Configure-Halvane-SSH")}) {
            QVERIFY2(allSteps.contains(script), qPrintable(script));
            QVERIFY2(QFile::exists(QDir(drive).filePath(script + QStringLiteral(".cmd"))), qPrintable(script));
        }
    }
};

HALVANE_TEST_MAIN(TestWindowsSetupTexts)
#include "tst_windowssetuptexts.moc"
