/*
 * Checks where each of the application's file pickers opens and what its title and message say,
 * whatever folder the process was started from. FilePanelsHome makes a temporary home with the
 * usual desktop folders and points HOME and XDG_CONFIG_HOME at it. It also moves the current
 * directory elsewhere and clears the stored FilePanelFolders key, and it puts all of this back on
 * destruction. answerFileDialog schedules a zero-delay check that copies the active modal
 * QFileDialog into a SeenFileDialog and then cancels it or accepts a given path. Each test builds
 * the home first, arms the answer, calls the blocking picker, and then compares what was seen.
 */
#include "core/settings/UserDefaults.h"
#include "support/TestSupport.h"
#include "support/WizardViewFixture.h"
#include "viewmodels/FilePanelFolders.h"
#include "views/DiagnosticsView.h"
#include "views/LibraryFilePanels.h"
#include "views/vmmanagement/VMPowerControls.h"
#include "views/vmmanagement/VMSSHCredentialsCard.h"
#include "views/vmmanagement/VMSharedFoldersTab.h"
#include "views/vmmanagement/WizardFilePanels.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace halvane;

namespace {

// A home folder with the desktop's usual folders, and the process started somewhere else.
struct FilePanelsHome
{
    FilePanelsHome()
    {
        // .ssh exists for the SSH key row. There is deliberately no Parallels folder, so that
        // picker must fall back to the home folder itself.
        for (const char *folder : {"home/Documents", "home/Downloads", "home/Pictures", "home/.ssh", "launched here"})
            QDir().mkpath(root.filePath(QLatin1String(folder)));
        // The previous values are saved before anything is changed, so the destructor can restore
        // the process exactly.
        savedHome = qgetenv("HOME");
        savedConfig = qgetenv("XDG_CONFIG_HOME");
        savedFolder = QDir::currentPath();
        qputenv("HOME", QFile::encodeName(home()));
        // No user-dirs.dirs: the desktop's folders are the standard names in the home folder.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home() + QStringLiteral("/.config")));
        // The process starts in a folder other than home, so a picker that fell back to the
        // current directory would fail the folder comparison.
        QDir::setCurrent(root.filePath(QStringLiteral("launched here")));
        // The remembered folders are cleared so that a folder stored by an earlier test cannot
        // decide where a picker opens.
        UserDefaults::standard().removeValue(FilePanelFolders::DefaultsKey);
    }

    ~FilePanelsHome()
    {
        // This runs before the root member is destroyed, so the process leaves the temporary
        // folder before that folder is deleted.
        QDir::setCurrent(savedFolder);
        qputenv("HOME", savedHome);
        qputenv("XDG_CONFIG_HOME", savedConfig);
        UserDefaults::standard().removeValue(FilePanelFolders::DefaultsKey);
    }

    QString home() const { return root.filePath(QStringLiteral("home")); }

    QTemporaryDir root;
    QByteArray savedHome;
    QByteArray savedConfig;
    QString savedFolder;
};

// What the next file dialog showed when it opened; it is then cancelled, or, with `accept`,
// given that path.
struct SeenFileDialog
{
    // Absolute path of the folder the dialog showed when it opened.
    QString folder;
    QString title;
    QString message;
    // Stays false if no modal QFileDialog was active when the timer fired.
    bool found = false;
};

void answerFileDialog(SeenFileDialog *seen, const std::optional<QString> &accept = std::nullopt)
{
    // The timer lambda keeps the seen pointer and a copy of accept. The caller's SeenFileDialog
    // must outlive the picker call that this answers.
    QTimer::singleShot(0, [seen, accept] {
        // Only the active modal widget is looked at, so the pickers are expected to open modal
        // dialogs.
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        seen->found = true;
        seen->folder = dialog->directory().absolutePath();
        seen->title = dialog->windowTitle();
        if (auto *message = dialog->findChild<QLabel *>(QStringLiteral("panelMessage")))
            seen->message = message->text();
        if (accept) {
            // The path is selected before accepting, so the picker returns exactly this path.
            dialog->selectFile(*accept);
            static_cast<QDialog *>(dialog)->accept();
        } else {
            dialog->reject();
        }
    });
}

} // namespace

class TestFilePanels : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each picker opens in a folder a user expects, whatever folder the application was started
    // from, with a title its bar holds and the whole sentence inside.
    void startFolders_data()
    {
        QTest::addColumn<QString>("picker");
        // Empty means the home folder itself. cleanPath removes the trailing slash that would
        // otherwise be left.
        QTest::addColumn<QString>("folder"); // under the home folder
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::newRow("Restore Backup") << "restore" << "Documents" << "Restore Backup"
                                        << "Choose a VM backup package to restore.";
        QTest::newRow("Backup") << "backup" << "Documents" << "Save Backup" << "Choose where to save the VM backup.";
        QTest::newRow("Diagnostics, Export Report") << "diagnostics" << "Documents" << "Export Report"
                                                    << "Choose where to save the diagnostics bundle.";
        QTest::newRow("wizard, Windows installer")
            << "windowsISO" << "Downloads" << "Windows Installer"
            << "Choose the Windows 11 ARM64 installer ISO you downloaded from Microsoft.";
        QTest::newRow("wizard, mounted image") << "mountedImage" << "Downloads" << "Mounted Image"
                                               << "Choose a disk image to attach read-only to the Linux VM";
        QTest::newRow("wizard, Add Shared Folder, Choose") << "wizardSharedFolder" << "" << "Shared Folder"
                                                           << "Choose a local directory to share with the virtual machine";
        QTest::newRow("Shared Folders tab") << "sharedFoldersTab" << "" << "Add Shared Folder"
                                            << "Select a local directory to share with the virtual machine";
        QTest::newRow("SSH key") << "sshKey" << ".ssh" << "SSH Private Key" << "Select the SSH private key for this guest";
        // No Parallels folder in the home folder: the home folder itself.
        QTest::newRow("Import from Parallels Desktop")
            << "parallels" << "" << "Import from Parallels Desktop"
            << "Choose a Parallels Desktop virtual machine (.pvm) to import.";
    }

    void startFolders()
    {
        QFETCH(QString, picker);
        QFETCH(QString, folder);
        QFETCH(QString, title);
        QFETCH(QString, message);
        // Constructed first, so the wizard and the panels below are created under the temporary
        // home.
        FilePanelsHome home;
        test::WizardViewFixture wizard;
        WizardFilePanels wizardPanels;
        wizard.realPanels = &wizardPanels;
        wizard.make();
        LibraryFilePanels library;
        SeenFileDialog seen;
        // Armed once per row: the branch below opens one dialog, and that dialog is cancelled.
        answerFileDialog(&seen);
        if (picker == QLatin1String("restore")) {
            // The dialog is cancelled, so each picker must report no choice: an empty optional, a
            // null result or an empty string.
            QVERIFY(!library.chooseBackupPackage());
        } else if (picker == QLatin1String("backup")) {
            QVERIFY(!VMPowerControls::showBackupSavePanel(nullptr, QStringLiteral("Debian")));
        } else if (picker == QLatin1String("diagnostics")) {
            QVERIFY(!DiagnosticsView::runSaveDialog(nullptr, QStringLiteral("halvane-diagnostics.diagnosticsbundle")));
        } else if (picker == QLatin1String("windowsISO")) {
            wizard.model->setSelectedOS(VMOSType::windows);
            wizard.model->selectWindowsISO();
        } else if (picker == QLatin1String("mountedImage")) {
            wizard.model->setSelectedOS(VMOSType::linux);
            wizard.model->addMountedImage();
            // Index 0 is the image row that addMountedImage just added.
            wizard.model->selectMountedImage(0);
        } else if (picker == QLatin1String("wizardSharedFolder")) {
            wizard.model->addSharedFolder();
            // The wizard picker is keyed by the shared folder's id, taken from the row just added.
            wizard.model->selectSharedFolderDirectory(wizard.model->sharedFolders().constFirst().id);
        } else if (picker == QLatin1String("sharedFoldersTab")) {
            QVERIFY(!VMSharedFoldersTab::pickDirectory(nullptr));
        } else if (picker == QLatin1String("sshKey")) {
            QVERIFY(VMSSHCredentialsCard::pickKeyFile(nullptr).isEmpty());
        } else if (picker == QLatin1String("parallels")) {
            // The suggested Parallels folder does not exist, so the dialog is expected to open in
            // the home folder instead.
            QVERIFY(!library.chooseParallelsPackage(QDir(home.home()).filePath(QStringLiteral("Parallels"))));
        }
        QVERIFY(seen.found);
        // For example, the "Documents" row expects <home>/Documents, and an empty folder expects
        // <home>.
        QCOMPARE(seen.folder, QDir::cleanPath(home.home() + u'/' + folder));
        QCOMPARE(seen.title, title);
        QCOMPARE(seen.message, message);
    }

    // Restore Backup opens where the last backup was saved; once that folder is gone, in the
    // usual one again.
    void restoreOpensWhereTheLastBackupWent()
    {
        FilePanelsHome home;
        const QString backups = QDir(home.home()).filePath(QStringLiteral("VM Backups"));
        QVERIFY(QDir().mkpath(backups));
        SeenFileDialog saved;
        // The save dialog is accepted with a file inside "VM Backups", which is expected to become
        // the folder that Restore remembers.
        answerFileDialog(&saved, backups + QStringLiteral("/Debian.halvanebackup"));
        QCOMPARE(VMPowerControls::showBackupSavePanel(nullptr, QStringLiteral("Debian")),
                 std::optional<QString>(backups + QStringLiteral("/Debian.halvanebackup")));

        LibraryFilePanels library;
        SeenFileDialog restore;
        // Cancelled. Only the folder it opened in matters here.
        answerFileDialog(&restore);
        QVERIFY(!library.chooseBackupPackage());
        QCOMPARE(restore.folder, backups);

        // Once the remembered folder is gone, Restore must fall back to Documents rather than open
        // a folder that is not there.
        QVERIFY(QDir(backups).removeRecursively());
        SeenFileDialog again;
        answerFileDialog(&again);
        QVERIFY(!library.chooseBackupPackage());
        QCOMPARE(again.folder, QDir(home.home()).filePath(QStringLiteral("Documents")));
    }
};

HALVANE_TEST_MAIN(TestFilePanels)
#include "tst_filepanels.moc"
