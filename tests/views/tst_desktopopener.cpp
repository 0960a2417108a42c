// Links and folders opened with the desktop's applications, and what the user sees when
// xdg-open cannot open them.

#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "views/components/DesktopOpener.h"
#include "views/vmmanagement/DesktopFileRevealer.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

// A stand-in xdg-open that writes its arguments to `record` and exits with `status`.
QString desktopOpenerScript(const QTemporaryDir &dir, int status)
{
    // The script is created as "xdg-open" inside the temporary folder, and its path is handed to
    // DesktopOpener as the program to run, so it lasts only as long as `dir`.
    const QString path = dir.filePath(QStringLiteral("xdg-open"));
    QFile script(path);
    // When the file cannot be created, the helper returns an empty QString instead of a path.
    if (!script.open(QIODevice::WriteOnly))
        return {};
    // Each argument is printed on its own line into the record file, so a caller can tell whether
    // an address with spaces or semicolons arrived as one argument. Only status 3 also writes a
    // "no method available" line to stderr before exiting. Status 4 exits silently after writing
    // the record.
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\n"
                                "[ %2 -eq 3 ] && echo \"xdg-open: no method available for opening '$1'\" >&2\n"
                                "exit %2\n")
                     .arg(dir.filePath(QStringLiteral("record")))
                     .arg(status)
                     .toUtf8());
    script.close();
    // Owner read, write and execute bits let the opener run the script directly by its path.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

} // namespace

class TestDesktopOpener : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        test::pinWidgetEnvironment();
        // xdg-open as on a desktop it does not know: it decides by itself, without a
        // desktop's own opener.
        for (const char *variable : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            qunsetenv(variable);
    }

    // What xdg-open's exit says, over the window the user acted in, with the address to copy.
    void failureShowsAMessage_data()
    {
        QTest::addColumn<QString>("xdgOpen"); // "real", "missing" or an exit status
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("reason");
        // A numeric cell runs the script with that exit status. "real" runs
        // DesktopOpener::DebianProgram against a folder that does not exist. "missing" names a
        // program under a subfolder that is never created. A web link's title is the fixed link
        // sentence, while a local path's title quotes only its last component, such as “Logs”.
        QTest::newRow("a link with nothing to open it")
            << "3" << QUrl(QStringLiteral("https://www.qemu.org/")) << "The link could not be opened."
            << "No web browser is set up";
        QTest::newRow("a folder with nothing to open it")
            << "3" << QUrl::fromLocalFile(QStringLiteral("/srv/halvane-vms/Debian 12.halvane"))
            << "\u201CDebian 12.halvane\u201D could not be opened." << "No application is set up to open it";
        QTest::newRow("a folder that is gone, real xdg-open")
            << "real" << QUrl::fromLocalFile(QStringLiteral("/nonexistent-halvane-test/Logs"))
            << "\u201CLogs\u201D could not be opened." << "It does not exist any more.";
        QTest::newRow("the handler failed") << "4" << QUrl(QStringLiteral("https://www.qemu.org/"))
                                            << "The link could not be opened." << "reported an error";
        QTest::newRow("xdg-open missing") << "missing" << QUrl(QStringLiteral("https://www.qemu.org/"))
                                          << "The link could not be opened." << "xdg-utils";
    }

    void failureShowsAMessage()
    {
        QFETCH(QString, xdgOpen);
        QFETCH(QUrl, url);
        QFETCH(QString, title);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // The chained conditional picks the program once per row before any window exists, so
        // every case goes through the same open-and-wait path below.
        const QString program = xdgOpen == u"real"      ? DesktopOpener::DebianProgram
                                : xdgOpen == u"missing" ? dir.filePath(QStringLiteral("absent/xdg-open"))
                                                        : desktopOpenerScript(dir, xdgOpen.toInt());
        // The window is shown and made active before opening, because the check near the end
        // expects the failure box's parent to be this window.
        QWidget window;
        window.setObjectName(QStringLiteral("acted"));
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        DesktopOpener opener(program);
        QSignalSpy failed(&opener, &DesktopOpener::failed);
        opener.open(url);
        // The failure arrives later through the event loop, not inside open(), so the spy waits up
        // to ten seconds instead of checking right after the call.
        QVERIFY(failed.wait(10000));
        QMessageBox *box = opener.failureMessage();
        QVERIFY(box);
        QVERIFY(box->isVisible());
        QCOMPARE(box->parentWidget(), &window);
        QCOMPARE(box->text(), title);
        QVERIFY2(box->informativeText().contains(reason), qPrintable(box->informativeText()));
        const QString shown = url.isLocalFile() ? url.toLocalFile() : url.toString();
        QVERIFY2(box->informativeText().contains(shown), qPrintable(box->informativeText()));
        box->close();
    }

    // Opened: the address reaches xdg-open as one argument, and nothing is shown.
    void successShowsNothing()
    {
        QTemporaryDir dir;
        DesktopOpener opener(desktopOpenerScript(dir, 0));
        QSignalSpy failed(&opener, &DesktopOpener::failed);
        // The path holds a space and a semicolon. The record must contain exactly that path on one
        // line, which shows it reached the script as a single argument.
        opener.open(QUrl::fromLocalFile(QStringLiteral("/srv/halvane vms/a;b")));
        // First wait for the script to have run, then for the opener to hold no child QProcess, so
        // the record and the absence of a failure are checked only after the process has finished.
        QTRY_VERIFY(QFile::exists(dir.filePath(QStringLiteral("record"))));
        QTRY_VERIFY(opener.findChildren<QProcess *>().isEmpty());
        QFile record(dir.filePath(QStringLiteral("record")));
        QVERIFY(record.open(QIODevice::ReadOnly));
        QCOMPARE(record.readAll(), QByteArray("/srv/halvane vms/a;b\n"));
        QVERIFY(failed.isEmpty());
        QVERIFY(!opener.failureMessage());
    }

    // "Show in File Manager" without a file manager on the session bus opens the folder with
    // xdg-open, and says so when that fails too.
    void revealWithoutFileManagerShowsAMessage()
    {
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("VMs"))));
        DesktopOpener opener(desktopOpenerScript(dir, 3));
        QSignalSpy failed(&opener, &DesktopOpener::failed);
        // A connection named for a bus that does not exist gives the revealer no file manager to
        // ask, so it calls the lambda. The lambda hands the folder to the opener, whose script
        // exits with 3.
        DesktopFileRevealer revealer(QDBusConnection(QStringLiteral("halvane-no-bus")),
                                     [&opener](const QUrl &folder) { opener.open(folder); });
        revealer.reveal(dir.filePath(QStringLiteral("VMs/Debian.halvane")));
        QVERIFY(failed.wait(10000));
        // The failure names the containing "VMs" folder, not the .halvane path passed to reveal().
        QCOMPARE(failed.at(0).at(0).toUrl(), QUrl::fromLocalFile(dir.filePath(QStringLiteral("VMs"))));
        QVERIFY(opener.failureMessage());
        opener.failureMessage()->close();
    }
};

HALVANE_TEST_MAIN(TestDesktopOpener)
#include "tst_desktopopener.moc"
