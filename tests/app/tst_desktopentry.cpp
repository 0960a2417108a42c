/*
 * Tests the desktop entry file that ships with the program and the shell script that installs it
 * for a user. The source entry must pass desktop-file-validate and declare the URL scheme handler.
 * Registration runs the script under temporary XDG folders, then checks the quoted Exec line, that
 * the installed entry is valid, where the icon lands, and that xdg-mime reports the entry as the
 * scheme's default handler.
 */
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Both paths are relative to the compiled-in test data directory; cleanPath folds the ".." steps
// into a plain path.
const QString desktopEntrySource = QDir::cleanPath(QStringLiteral(HALVANE_TEST_DATA_DIR "/../../resources/halvane.desktop"));
const QString desktopEntryScript = QDir::cleanPath(QStringLiteral(HALVANE_TEST_DATA_DIR "/../../scripts/desktop-entry.sh"));


// Returns the whole first line that starts with "key=", key included, e.g. "Icon=halvane". An
// unreadable file or a missing key gives an empty string, which then fails the comparison instead
// of aborting the test.
QString desktopEntryLine(const QString &path, const QString &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(QByteArray(key.toUtf8() + '=')))
            return QString::fromUtf8(line);
    }
    return {};
}

} // namespace

class TestDesktopEntry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sourceEntryIsValid()
    {
        const halvane::test::ToolRun run = halvane::test::runTool(QStringLiteral("desktop-file-validate"), {desktopEntrySource});
        // Validation counts as passing only with a zero exit code and no output, so warnings fail
        // the test too.
        QVERIFY2(run.exitCode == 0 && run.output.isEmpty(), qPrintable(run.output));
        QCOMPARE(desktopEntryLine(desktopEntrySource, QStringLiteral("MimeType")),
                 QStringLiteral("MimeType=x-scheme-handler/halvane;"));
    }

    // The run script's registration under temporary XDG folders, for program paths that need
    // the Exec key's quoting. Expected lines worked out by hand from the freedesktop Desktop Entry
    // rules: quote, backslash before " ` $ \, then every backslash doubled, % doubled.
    void registration_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("execLine");
        QTest::newRow("plain") << QStringLiteral("/opt/halvane/bin/halvane")
                               << QStringLiteral("Exec=\"/opt/halvane/bin/halvane\" %u");
        // Worked example: the $ gets a backslash, giving \$. Backslashes are then doubled, giving
        // \\$ inside the quotes. The space needs nothing, because the whole path is quoted.
        QTest::newRow("blank and dollar") << QStringLiteral("/home/a b/$HOME/halvane")
                                          << QStringLiteral("Exec=\"/home/a b/\\\\$HOME/halvane\" %u");
        QTest::newRow("quote, backslash, percent")
            << QStringLiteral("/srv/\"x\"/100%/a\\b/halvane")
            << QStringLiteral("Exec=\"/srv/\\\\\"x\\\\\"/100%%/a\\\\\\\\b/halvane\" %u");
    }

    void registration()
    {
        QFETCH(QString, program);
        QFETCH(QString, execLine);
        QTemporaryDir root;
        // HOME and every XDG folder point into the temporary root, so the script and xdg-mime read
        // and write only there.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), root.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_DIRS"), root.filePath(QStringLiteral("system")));
        // Unsetting the session variables keeps the results the same whatever desktop session the
        // tests run in.
        env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        env.remove(QStringLiteral("DESKTOP_SESSION"));
        env.insert(QStringLiteral("HALVANE_PROGRAM"), program);

        // With bash -c, "bash" fills $0 and the script path becomes $1. The script is sourced, and
        // its function is then called with the program path taken from the environment, which
        // avoids quoting it a second time on the command line.
        const halvane::test::ToolRun registered = halvane::test::runTool(
            QStringLiteral("/bin/bash"),
            {QStringLiteral("-c"), QStringLiteral("source \"$1\" && halvane_register_desktop_entry \"$HALVANE_PROGRAM\""),
             QStringLiteral("bash"), desktopEntryScript},
            env);
        QVERIFY2(registered.exitCode == 0, qPrintable(registered.output));

        const QString installed = root.filePath(QStringLiteral("data/applications/halvane.desktop"));
        QCOMPARE(desktopEntryLine(installed, QStringLiteral("Exec")), execLine);
        const halvane::test::ToolRun valid = halvane::test::runTool(QStringLiteral("desktop-file-validate"), {installed});
        QVERIFY2(valid.exitCode == 0 && valid.output.isEmpty(), qPrintable(valid.output));
        // The icon the entry names is where icon themes look for it.
        QCOMPARE(desktopEntryLine(installed, QStringLiteral("Icon")), QStringLiteral("Icon=halvane"));
        // The icon is expected in the hicolor theme's scalable apps folder under the user data
        // folder, as an SVG file.
        QFile icon(root.filePath(QStringLiteral("data/icons/hicolor/scalable/apps/halvane.svg")));
        QVERIFY(icon.open(QIODevice::ReadOnly));
        QVERIFY(icon.readAll().startsWith("<svg"));

        const halvane::test::ToolRun handler = halvane::test::runTool(
            QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/halvane")},
            env);
        QCOMPARE(handler.exitCode, 0);
        // The query's output must be exactly the entry's file name, so the scheme resolves to the
        // entry this run installed.
        QCOMPARE(handler.output, QStringLiteral("halvane.desktop"));
    }
};

HALVANE_TEST_MAIN(TestDesktopEntry)
#include "tst_desktopentry.moc"
