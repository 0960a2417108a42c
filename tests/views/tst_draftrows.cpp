/*
 * Drives real draft-row widgets and the wizard's file panel helper, and checks what they show and
 * which callback each user action reaches. SharedFolderDraftRow is built with four lambdas that
 * append to one list, so the list's order records the action that reached each callback.
 * AttachmentDraftRow is checked for its placeholder and its middle-cut path.
 * WizardFilePanels::choosePath is answered by a zero-delay timer that finds the visible
 * QFileDialog, records its title, prompt and message, and then accepts or rejects it. The timer
 * must be armed before choosePath, because that call waits in the dialog until it closes.
 */
#include "support/OptionalTextMetaType.h"
#include "support/TestSupport.h"
#include "views/vmmanagement/DraftRows.h"
#include "views/vmmanagement/WizardFilePanels.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QLabel>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace halvane;

class TestDraftRows : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sharedFolderRowCallsItsOwner()
    {
        // Each callback appends one entry, so the comparison at the end checks both which
        // callbacks ran and their order.
        QStringList calls;
        const SharedFolder folder{QUuid::createUuid(), QStringLiteral("/home/me/Projects"), QStringLiteral("Shared"),
                                  false};
        SharedFolderDraftRow row(
            folder, QStringLiteral("Mount point"), [&] { calls.append(QStringLiteral("choose")); },
            [&](const QString &text) { calls.append(QStringLiteral("name ") + text); },
            [&](bool on) { calls.append(on ? QStringLiteral("read only") : QStringLiteral("writable")); },
            [&] { calls.append(QStringLiteral("remove")); });
        row.resize(600, 120);
        row.show();

        QVERIFY(!row.pathLabel()->showsPlaceholder());
        QCOMPARE(row.pathLabel()->toolTip(), QStringLiteral("/home/me/Projects"));
        QCOMPARE(row.mountPointField()->text(), QStringLiteral("Shared"));
        QCOMPARE(row.mountPointField()->accessibleName(), QStringLiteral("Mount point"));
        QCOMPARE(row.removeButton()->toolTip(), QStringLiteral("Remove this shared folder"));
        QCOMPARE(row.removeButton()->accessibleName(), QStringLiteral("Remove this shared folder"));

        // Only one QPushButton is expected, and it is the Choose button. So the control returned
        // by removeButton() is not a QPushButton.
        const QList<QPushButton *> buttons = row.findChildren<QPushButton *>();
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons.first()->text(), QStringLiteral("Choose\u2026"));
        buttons.first()->click();
        // Selecting all first makes the typed text replace "Shared". Each keystroke reports the
        // whole field: after the space the callback gets " " and logs "name  ", and after the x it
        // logs "name  x".
        row.mountPointField()->selectAll();
        QTest::keyClicks(row.mountPointField(), QStringLiteral(" x"));
        // The folder is built with false, so one click turns the switch on and the callback
        // receives true, which logs "read only".
        row.readOnlySwitch()->click();
        row.removeButton()->click();
        QCOMPARE(calls, (QStringList{QStringLiteral("choose"), QStringLiteral("name  "), QStringLiteral("name  x"),
                                     QStringLiteral("read only"), QStringLiteral("remove")}));
    }

    void attachmentRowShowsPlaceholderAndTitle()
    {
        int removed = 0;
        // An empty path is what makes the label show its placeholder instead of a path.
        AttachmentDraftRow empty(QStringLiteral("Disk image"), QString(), {}, [&] { ++removed; });
        QVERIFY(empty.pathLabel()->showsPlaceholder());
        // The placeholder is drawn with the palette's PlaceholderText role, not just with
        // different text.
        QCOMPARE(empty.pathLabel()->foregroundRole(), QPalette::PlaceholderText);
        QCOMPARE(empty.pathLabel()->accessibleName(), QStringLiteral("Disk image"));
        QCOMPARE(empty.removeButton()->accessibleName(), QStringLiteral("Remove this image"));
        empty.removeButton()->click();
        QCOMPARE(removed, 1);

        // A long path is cut in the middle and shown whole as tooltip.
        const QString path = QStringLiteral("/very/long/").repeated(20) + QStringLiteral("image.img");
        // The path is 229 characters long (11 × 20 + 9), far wider than the 700-pixel row.
        AttachmentDraftRow row(QStringLiteral("Disk image"), path, {}, {});
        row.resize(700, 40);
        row.show();
        // The label is read only once the window is exposed, so the cut is made for its real
        // width.
        QVERIFY(QTest::qWaitForWindowExposed(&row));
        const QString shown = row.pathLabel()->text();
        QVERIFY2(shown.size() < path.size(), qPrintable(shown));
        QVERIFY2(shown.startsWith(QStringLiteral("/ve")), qPrintable(shown));
        QVERIFY2(shown.endsWith(QStringLiteral("image.img")), qPrintable(shown));
        QCOMPARE(row.pathLabel()->toolTip(), path);
    }

    void filePanelsAnswerAndCancel()
    {
        // The directory must exist on disk so the dialog can select it.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath(QStringLiteral("Shares"));
        QVERIFY(QDir().mkpath(folder));
        WizardFilePanels panels;
        QString seenTitle;
        QString seenPrompt;
        QString seenMessage;
        // Only accept is copied into the timer lambda. Everything else is captured by reference
        // and stays alive because the timer fires while choosePath is still running below.
        auto answer = [&](bool accept) {
            QTimer::singleShot(0, [&, accept] {
                // Every top-level widget is scanned, and only a visible QFileDialog is answered.
                for (QWidget *widget : QApplication::topLevelWidgets()) {
                    auto *dialog = qobject_cast<QFileDialog *>(widget);
                    if (!dialog || !dialog->isVisible())
                        continue;
                    seenTitle = dialog->windowTitle();
                    seenPrompt = dialog->labelText(QFileDialog::Accept);
                    // The long sentence is read from a child label named panelMessage, not from
                    // the title bar.
                    if (auto *message = dialog->findChild<QLabel *>(QStringLiteral("panelMessage")))
                        seenMessage = message->text();
                    if (accept) {
                        dialog->setDirectory(dir.path());
                        dialog->selectFile(folder);
                        // Through a QDialog pointer, the file dialog's accept() is reachable and
                        // still runs its own override, which takes the selected path.
                        static_cast<QDialog *>(dialog)->accept();
                    } else {
                        dialog->reject();
                    }
                }
            });
        };
        // Armed before the call, because choosePath blocks until the dialog is answered.
        answer(true);
        CreateVMWizardPanels::Request folders;
        folders.choosesDirectories = true;
        folders.prompt = QStringLiteral("Choose");
        folders.message = QStringLiteral("Choose a local directory to share with the virtual machine");
        folders.title = QStringLiteral("Shared Folder");
        folders.kind = FilePanelFolders::Kind::sharedFolders;
        // An accepted dialog yields the chosen folder's path wrapped in the optional.
        const std::optional<QString> picked = panels.choosePath(folders);
        QCOMPARE(picked, std::optional<QString>(folder));
        // The title bar holds a few words; the sentence is inside.
        QCOMPARE(seenTitle, QStringLiteral("Shared Folder"));
        QCOMPARE(seenMessage, QStringLiteral("Choose a local directory to share with the virtual machine"));
        QCOMPARE(seenPrompt, QStringLiteral("Choose"));
        // Rejected this time: a cancelled panel must yield an empty optional, not an empty string.
        answer(false);
        CreateVMWizardPanels::Request file;
        file.prompt = QStringLiteral("Choose");
        file.message = QStringLiteral("Pick a file");
        file.title = QStringLiteral("File");
        QCOMPARE(panels.choosePath(file), std::optional<QString>());
    }
};

HALVANE_TEST_MAIN(TestDraftRows)

#include "tst_draftrows.moc"
