/*
 * Tests the login item, which writes a desktop entry at autostart/halvane.desktop under
 * XDG_CONFIG_HOME. The entry's Exec line is compared with hand-escaped text, checked by
 * desktop-file-validate, and launched with gio to run a script that records the path it was
 * started as. init points XDG_CONFIG_HOME at one temporary folder and cleanup empties it, so each
 * test starts with no entry. Other tests cover replacing and removing the entry, how the path
 * follows HOME and XDG_CONFIG_HOME, and failures that throw an Error with a domain and leave no
 * entry.
 */
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "services/app/LoginItem.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

// gio must not try to talk to a display for a plain program.
test::ToolRun runLoginItemTool(const QString &program, const QStringList &arguments)
{
    // Only the child's environment loses the display variables; this test process keeps its own.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return test::runTool(program, arguments, env);
}

// Returns the whole first line beginning with "Exec=", key included, or an empty string if the
// file cannot be opened or has no such line.
QString loginItemExecLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("Exec="))
            return QString::fromUtf8(line);
    }
    return {};
}

// A program that records the path it was started as.
QString makeLoginItemProgram(const QString &folder, const QString &recordPath)
{
    // mkpath creates every missing parent, so folder names with spaces, quotes or shell characters
    // still nest under the temporary folder; the caller treats an empty result as failure.
    if (!QDir().mkpath(folder))
        return {};
    const QString program = folder + QStringLiteral("/halvane");
    // printf '%s' "$0" writes the started path with no trailing newline, so the record can equal
    // the program path exactly; arg fills only %1, leaving '%s' for the shell.
    files::writeAtomically(program,
                           QStringLiteral("#!/bin/sh\nprintf '%s' \"$0\" > '%1'\n").arg(recordPath).toUtf8(),
                           QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return program;
}

} // namespace

class LoginItemTest : public QObject
{
    Q_OBJECT

private:
    // Shared by every test and removed when the test object is destroyed.
    QTemporaryDir m_config;

private Q_SLOTS:
    void init()
    {
        QVERIFY(m_config.isValid());
        // Set before each test, so a test that changes XDG_CONFIG_HOME affects no later test.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    }

    void cleanup()
    {
        // Recreating the folder keeps m_config's path usable by the next init while dropping any
        // entry or blocker left behind.
        QDir(m_config.path()).removeRecursively();
        QDir().mkpath(m_config.path());
    }

    void entrySurvivesValidationAndLaunch_data()
    {
        QTest::addColumn<QString>("folderName");
        // The Exec line as the Desktop Entry rules write it, worked out by hand: inside the
        // quotes '"', '`', '$' and '\' get a backslash, '%' is doubled, then the key file
        // doubles every backslash.
        QTest::addColumn<QString>("execTail");
        // GLib looks the program up before it expands "%%", so a '%' in the path cannot be
        // launched through it; those rows are checked by the validator and the text alone.
        QTest::addColumn<bool>("launchable");

        QTest::newRow("plain") << "plain" << "plain/halvane\"" << true;
        QTest::newRow("spaces") << "My VMs/Halvane App" << "My VMs/Halvane App/halvane\"" << true;
        // Traced: '"' gets a backslash and becomes \", then the key file doubles that backslash to
        // \\"; the single quotes pass through unchanged.
        QTest::newRow("quotes") << "say \"hi\" 'there'" << "say \\\\\"hi\\\\\" 'there'/halvane\"" << true;
        // One backslash in the folder name becomes two inside the quotes and four in the key file,
        // so the pair becomes eight.
        QTest::newRow("backslashes") << "back\\slash\\\\two" << "back\\\\\\\\slash\\\\\\\\\\\\\\\\two/halvane\""
                                     << true;
        QTest::newRow("shell characters") << "cost $HOME `id` ;&|<>~*?#()"
                                          << "cost \\\\$HOME \\\\`id\\\\` ;&|<>~*?#()/halvane\"" << true;
        // "%u" would be a field code, so doubling it to "%%u" keeps it as plain text.
        QTest::newRow("percent") << "100% sure %u" << "100%% sure %%u/halvane\"" << false;
        QTest::newRow("all together") << "a \"b\" \\c %d $e"
                                      << "a \\\\\"b\\\\\" \\\\\\\\c %%d \\\\$e/halvane\"" << false;
    }

    void entrySurvivesValidationAndLaunch()
    {
        QFETCH(QString, folderName);
        QFETCH(QString, execTail);
        QFETCH(bool, launchable);

        QTemporaryDir programs;
        QVERIFY(programs.isValid());
        const QString record = programs.path() + QStringLiteral("/started-as");
        // The record lives at the top of the temporary folder, outside folderName, so the script
        // writes to a plain path.
        const QString program = makeLoginItemProgram(programs.path() + QLatin1Char('/') + folderName, record);
        QVERIFY(!program.isEmpty());

        // cleanup removed any earlier entry, so the login item must start disabled.
        QVERIFY(!LoginItem::isEnabled());
        LoginItem::setEnabled(true, program);
        const QString entry = m_config.path() + QStringLiteral("/autostart/halvane.desktop");
        QCOMPARE(LoginItem::entryPath(), entry);
        QVERIFY(LoginItem::isEnabled());
        QCOMPARE(loginItemExecLine(entry), QStringLiteral("Exec=\"") + programs.path() + QLatin1Char('/') + execTail);

        const test::ToolRun validation = runLoginItemTool(QStringLiteral("desktop-file-validate"), {entry});
        // Any output fails the row, warnings included, not only a nonzero exit.
        QVERIFY2(validation.exitCode == 0 && validation.output.isEmpty(), qPrintable(validation.output));

        if (launchable) {
            const test::ToolRun launch = runLoginItemTool(QStringLiteral("gio"), {QStringLiteral("launch"), entry});
            QVERIFY2(launch.exitCode == 0, qPrintable(launch.output));
            // gio can return before the script runs, and the file can exist before its text is
            // written, so both the file and its content are waited for, each for up to 10 s.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
            QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(files::read(record)), program, 10000);
        }
    }

    void enablingAgainReplacesAndDisablingTwiceIsHarmless()
    {
        // Read before any enable, so the path comes from the XDG_CONFIG_HOME that init set.
        const QString entry = LoginItem::entryPath();
        LoginItem::setEnabled(true, QStringLiteral("/opt/old place/halvane"));
        LoginItem::setEnabled(true, QStringLiteral("/opt/new/halvane"));
        QCOMPARE(loginItemExecLine(entry), QStringLiteral("Exec=\"/opt/new/halvane\""));
        // No temporary file of the atomic write is left beside the entry.
        QCOMPARE(QDir(m_config.path() + QStringLiteral("/autostart")).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("halvane.desktop")});

        LoginItem::setEnabled(false, QStringLiteral("/opt/new/halvane"));
        QVERIFY(!QFile::exists(entry));
        QVERIFY(!LoginItem::isEnabled());
        // A second disable finds no entry and must neither throw nor re-enable.
        LoginItem::setEnabled(false, QStringLiteral("/opt/new/halvane"));
        QVERIFY(!LoginItem::isEnabled());
    }

    void configurationFolderFollowsTheEnvironment_data()
    {
        QTest::addColumn<QByteArray>("configHome");
        QTest::addColumn<bool>("usesHome");

        QTest::newRow("absolute") << QByteArray("/custom/config") << false;
        QTest::newRow("unset") << QByteArray() << true;
        // A relative XDG_CONFIG_HOME falls back to HOME/.config, the same as an unset one.
        QTest::newRow("relative is ignored") << QByteArray("relative/config") << true;
    }

    void configurationFolderFollowsTheEnvironment()
    {
        QFETCH(QByteArray, configHome);
        QFETCH(bool, usesHome);

        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QByteArray oldHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        if (configHome.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", configHome);
        const QString path = LoginItem::entryPath();
        // HOME is restored before the comparison, so a failure cannot leave it changed; the next
        // init resets XDG_CONFIG_HOME.
        qputenv("HOME", oldHome);

        QCOMPARE(path, usesHome ? home.path() + QStringLiteral("/.config/autostart/halvane.desktop")
                                : QStringLiteral("/custom/config/autostart/halvane.desktop"));
    }

    void failuresAreThrownAndWriteNothing_data()
    {
        QTest::addColumn<QString>("blocker"); // what stands in the way, relative to the config folder
        QTest::addColumn<bool>("enable");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("domain");

        const QString fileDomain = FileError::Domain;
        const QString loginDomain = QStringLiteral("com.halvane.loginitem");
        // A file named autostart stops the folder from being made; a non-empty folder at the
        // entry's path blocks both writing and removing it. These give the file error domain,
        // while bad program paths give the login item's own domain.
        QTest::newRow("autostart is a file") << "file:autostart" << true << "/opt/halvane" << fileDomain;
        QTest::newRow("entry is a folder when enabling") << "folder:autostart/halvane.desktop" << true
                                                         << "/opt/halvane" << fileDomain;
        QTest::newRow("entry is a folder when disabling") << "folder:autostart/halvane.desktop" << false
                                                          << "/opt/halvane" << fileDomain;
        QTest::newRow("relative program") << "" << true << "bin/halvane" << loginDomain;
        QTest::newRow("newline in program") << "" << true << "/opt/hal\nvane" << loginDomain;
        QTest::newRow("tab in program") << "" << true << "/opt/hal\tvane" << loginDomain;
    }

    void failuresAreThrownAndWriteNothing()
    {
        QFETCH(QString, blocker);
        QFETCH(bool, enable);
        QFETCH(QString, program);
        QFETCH(QString, domain);

        const QString base = m_config.path() + QLatin1Char('/');
        // mid(5) and mid(7) strip the "file:" and "folder:" prefixes; an empty blocker places
        // nothing.
        if (blocker.startsWith(QStringLiteral("file:")))
            files::writeAtomically(base + blocker.mid(5), "not a folder");
        else if (blocker.startsWith(QStringLiteral("folder:")))
            QVERIFY(QDir().mkpath(base + blocker.mid(7) + QStringLiteral("/inside")));

        // Stays empty when nothing is thrown, so the comparison with the expected non-empty domain
        // fails.
        QString thrownDomain;
        try {
            LoginItem::setEnabled(enable, program);
        } catch (const Error &error) {
            thrownDomain = error.domain();
            QVERIFY(!error.description().isEmpty());
        }
        QCOMPARE(thrownDomain, domain);
        // Only rows without a blocker check for an entry, because the blocker rows put something
        // at or above its path on purpose.
        if (blocker.isEmpty())
            QVERIFY(!QFile::exists(LoginItem::entryPath()));
    }
};

HALVANE_TEST_MAIN(LoginItemTest)
#include "tst_loginitem.moc"
