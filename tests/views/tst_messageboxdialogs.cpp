#include "support/TestSupport.h"
#include "views/MessageBoxDialogs.h"
#include "views/components/WindowPlacement.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

using namespace halvane;

namespace {

// What the open alert showed, read while it is up, and the button it was answered with.
struct SeenMessageBox
{
    QString text;
    QStringList plainLabels; // texts of the labels set to plain text
    QStringList richLabels;
    QStringList buttonTitles;
    QString parentName; // the object name of the window it opened over
};

// Polls for the modal box, records it and presses the button titled `press` (none: Escape).
void answerMessageBox(SeenMessageBox *seen, const QString &press)
{
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, seen, press] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        poll->stop();
        poll->deleteLater();
        seen->text = box->text();
        seen->parentName = box->parentWidget() ? box->parentWidget()->objectName() : QStringLiteral("none");
        for (QLabel *label : box->findChildren<QLabel *>()) {
            if (label->text().isEmpty())
                continue;
            (label->textFormat() == Qt::PlainText ? seen->plainLabels : seen->richLabels).append(label->text());
        }
        for (QAbstractButton *button : box->buttons())
            seen->buttonTitles.append(button->text());
        if (press.isEmpty()) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == press)
                button->click();
        }
    });
    poll->start(10);
}

} // namespace

class TestMessageBoxDialogs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pressedButton_data()
    {
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QString>("press");
        QTest::addColumn<int>("index");
        const QStringList three{QStringLiteral("Stop VMs and Quit"), QStringLiteral("Suspend VMs and Quit"),
                                QStringLiteral("Cancel")};
        QTest::newRow("first of three") << three << three.at(0) << 0;
        QTest::newRow("second of three") << three << three.at(1) << 1;
        QTest::newRow("third of three") << three << three.at(2) << 2;
        QTest::newRow("escape is cancel") << three << QString() << 2;
        QTest::newRow("default OK") << QStringList{} << QStringLiteral("OK") << 0;
    }

    void pressedButton()
    {
        QFETCH(QStringList, buttons);
        QFETCH(QString, press);
        QFETCH(int, index);
        MessageBoxDialogs dialogs;
        AppDialogs::Alert alert;
        alert.messageText = QStringLiteral("Quit Halvane?");
        alert.informativeText = QStringLiteral("Quitting will stop 1 running virtual machine(s).");
        alert.buttons = buttons;
        SeenMessageBox seen;
        answerMessageBox(&seen, press);
        QCOMPARE(dialogs.runModal(alert), index);
        QCOMPARE(seen.buttonTitles.size(), buttons.isEmpty() ? 1 : buttons.size());
    }

    // A question nobody is left to answer (the application was told to end while it was up)
    // is closed as if without a button: its caller reads -1.
    void closedByTheApplication()
    {
        MessageBoxDialogs dialogs;
        AppDialogs::Alert alert;
        alert.messageText = QStringLiteral("\u201cAlpha\u201d Couldn't Be Suspended");
        alert.buttons = {QStringLiteral("Stop VM and Quit"), QStringLiteral("Cancel")};
        auto *poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, poll, [poll, &dialogs] {
            if (!qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                return;
            poll->stop();
            poll->deleteLater();
            dialogs.closeOpenAlerts();
        });
        poll->start(10);
        QCOMPARE(dialogs.runModal(alert), -1);
        QVERIFY(!QApplication::activeModalWidget());
        // Nothing is left to close afterwards.
        dialogs.closeOpenAlerts();
    }

    // A question whose facts change while it is up is reworded in place: the alert shown as
    // the first words reads the new ones (plain text still), keeps its buttons and its answer.
    // An alert that is not up is left alone.
    void rewordedWhileUp()
    {
        MessageBoxDialogs dialogs;
        AppDialogs::Alert alert;
        alert.messageText = QStringLiteral("\u201cBroken\u201d Couldn't Be Suspended");
        alert.informativeText = QStringLiteral("Cancel keeps it running. \u201cFiles\u201d is already shutting down.");
        alert.buttons = {QStringLiteral("Stop VM and Quit"), QStringLiteral("Cancel")};
        AppDialogs::Alert updated = alert;
        updated.informativeText = QStringLiteral("Cancel keeps it running. <b>x</b>");
        AppDialogs::Alert other = alert;
        other.messageText = QStringLiteral("Another question");

        SeenMessageBox seen;
        auto *poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, poll, [poll, &dialogs, &alert, &updated, &other, &seen] {
            if (!qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                return;
            poll->stop();
            poll->deleteLater();
            dialogs.updateOpenAlert(other, AppDialogs::Alert{});
            dialogs.updateOpenAlert(alert, updated);
            answerMessageBox(&seen, QStringLiteral("Cancel"));
        });
        poll->start(10);
        QCOMPARE(dialogs.runModal(alert), 1);
        QVERIFY2(seen.plainLabels.contains(updated.informativeText), qPrintable(seen.plainLabels.join(u'|')));
        QVERIFY2(!seen.plainLabels.contains(alert.informativeText), qPrintable(seen.plainLabels.join(u'|')));
        QVERIFY2(seen.plainLabels.contains(alert.messageText), qPrintable(seen.plainLabels.join(u'|')));
        QVERIFY2(seen.richLabels.isEmpty(), qPrintable(seen.richLabels.join(u'|')));
        QStringList titles = seen.buttonTitles;
        titles.sort();
        QCOMPARE(titles, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Stop VM and Quit")}));
        // Nothing is up any more.
        dialogs.updateOpenAlert(updated, alert);
    }

    // A link's reference comes from outside: markup in it is shown, never interpreted.
    void outsideTextIsPlain()
    {
        MessageBoxDialogs dialogs;
        AppDialogs::Alert alert;
        alert.messageText = QStringLiteral("Halvane link");
        alert.informativeText = QStringLiteral("There is no VM named \u201C<b>x</b><img src=\"/etc/x\">\u201D.");
        SeenMessageBox seen;
        answerMessageBox(&seen, QStringLiteral("OK"));
        QCOMPARE(dialogs.runModal(alert), 0);
        QVERIFY2(seen.plainLabels.contains(alert.informativeText), qPrintable(seen.plainLabels.join(u'|')));
        QVERIFY2(seen.plainLabels.contains(alert.messageText), qPrintable(seen.plainLabels.join(u'|')));
        QVERIFY2(seen.richLabels.isEmpty(), qPrintable(seen.richLabels.join(u'|')));
    }

    // An alert opens over the window the user acted in: the display window whose Power menu
    // asked to shut down, not the library behind it. The tray's alerts open over the window
    // the user is in, also once the tray's menu (another program) has taken the keyboard, and
    // over the main window only when no window of the application is in front.
    void opensOverTheWindowActedIn_data()
    {
        QTest::addColumn<bool>("trayAnchor");
        QTest::addColumn<QString>("active");
        QTest::addColumn<bool>("mainShown");
        QTest::addColumn<bool>("keyboardElsewhere"); // another program took it afterwards
        QTest::addColumn<QString>("parent");
        QTest::newRow("the active display window") << false << "display" << true << false << "display";
        QTest::newRow("the active library") << false << "main" << true << false << "main";
        QTest::newRow("no active window") << false << "" << true << false << "main";
        QTest::newRow("tray, display window active") << true << "display" << true << false << "display";
        QTest::newRow("tray, display window was active") << true << "display" << true << true << "display";
        QTest::newRow("tray, library was active") << true << "main" << true << true << "main";
        QTest::newRow("tray, main window closed") << true << "display" << false << true << "display";
        QTest::newRow("tray, no window shown") << true << "" << false << false << "none";
        QTest::newRow("tray, the window last in front gone") << true << "" << true << false << "main";
    }

    void opensOverTheWindowActedIn()
    {
        QFETCH(bool, trayAnchor);
        QFETCH(QString, active);
        QFETCH(bool, mainShown);
        QFETCH(bool, keyboardElsewhere);
        QFETCH(QString, parent);
        WindowPlacement::trackFrontWindow();
        QWidget main;
        main.setObjectName(QStringLiteral("main"));
        main.setGeometry(40, 40, 400, 300);
        QWidget display;
        display.setObjectName(QStringLiteral("display"));
        display.setGeometry(300, 200, 400, 300);
        if (mainShown)
            main.show();
        display.show();
        for (QWidget *window : {&main, &display}) {
            if (window->objectName() == active) {
                window->activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(window));
            }
        }
        if (active.isEmpty()) {
            // The one that was in front went away.
            display.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&display));
            display.hide();
            QTRY_VERIFY(!QApplication::activeWindow());
        }
        // A window that is no widget of ours stands for the tray's menu of another program.
        QWindow elsewhere;
        if (keyboardElsewhere) {
            elsewhere.setGeometry(600, 500, 100, 100);
            elsewhere.show();
            elsewhere.requestActivate();
            QTRY_VERIFY(!QApplication::activeWindow());
        }
        MessageBoxDialogs dialogs(&main, trayAnchor ? MessageBoxDialogs::Anchor::frontWindow
                                                    : MessageBoxDialogs::Anchor::actedInWindow);
        SeenMessageBox seen;
        answerMessageBox(&seen, QStringLiteral("OK"));
        AppDialogs::Alert alert;
        alert.messageText = QStringLiteral("Shut Down \u201cDebian\u201d?");
        dialogs.runModal(alert);
        QCOMPARE(seen.parentName, parent);
    }
};

HALVANE_TEST_MAIN(TestMessageBoxDialogs)
#include "tst_messageboxdialogs.moc"
