/*
 * Tests the GuestShellCommand helpers that build command text for guests. Table-driven cases check
 * the output of compose and remotePath, or the exact InvalidArgument message, for POSIX and
 * Windows guests. The POSIX scripts for upload, file size, download, the killable wrapper and kill
 * are run for real through /bin/sh by runSh. The Windows PowerShell lines are unpacked by
 * decodedPowerShell to check what they would run.
 */
#include "core/process/ProcessRunner.h"
#include "services/guest/GuestShellCommand.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>

using namespace halvane;
using Env = QMap<QString, QString>;


namespace {

// Runs the script with sh -c and blocks on the result through test::runTask.
ProcessResult runSh(const QString &script)
{
    ProcessRequest request;
    request.program = QStringLiteral("/bin/sh");
    request.arguments = {QStringLiteral("-c"), script};
    return test::runTask(runProcess(request));
}

// Reverses the -EncodedCommand form: it strips the fixed prefix, base64-decodes the rest and reads
// the bytes as little-endian UTF-16 pairs. A line without the prefix yields a marker text, so the
// caller's comparison fails instead of crashing.
QString decodedPowerShell(const QString &line)
{
    const QString prefix = QStringLiteral("powershell.exe -NoProfile -NonInteractive "
                                          "-ExecutionPolicy Bypass -EncodedCommand ");
    if (!line.startsWith(prefix))
        return QStringLiteral("<no prefix>");
    const QByteArray bytes = QByteArray::fromBase64(line.mid(prefix.size()).toLatin1());
    QString text;
    // The i + 1 < size check keeps the pair read in bounds; a trailing odd byte is ignored.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        text.append(QChar(char16_t(uchar(bytes[i]) | (uchar(bytes[i + 1]) << 8))));
    return text;
}

} // namespace

class GuestShellCommandTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void compose_data()
    {
        QTest::addColumn<QString>("command");
        // error is empty when compose must succeed, and otherwise holds the exact message
        // expected.
        QTest::addColumn<QString>("cwd"); // "-" for none
        QTest::addColumn<Env>("environment");
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("error");
        const QString nameError = QStringLiteral(
            "Environment variable names may only contain letters, digits and underscores, and "
            "cannot start with a digit: ");
        const QString windowsValue = QStringLiteral(
            " cannot contain double quotes, percent signs or control characters on Windows guests "
            "(cmd.exe would interpret them).");
        QTest::newRow("posix bare") << "ls -l 'a b'" << "-" << Env{} << VMOSType::linux
                                    << "ls -l 'a b'" << "";
        QTest::newRow("windows bare") << "dir C:\\" << "-" << Env{} << VMOSType::windows
                                      << "dir C:\\" << "";
        // QMap keeps names sorted, so A is exported before B whatever the insertion order. Single
        // quotes in the folder and in values become '\'' inside single quotes, and a failing cd
        // ends the script with exit 1.
        QTest::newRow("posix sorted, quoted")
            << "env" << "/tmp/it's" << Env{{"B", "it's"}, {"A", "x\ny"}} << VMOSType::macOS
            << "cd -- '/tmp/it'\\''s' || exit 1\nexport A='x\ny' B='it'\\''s'\nenv" << "";
        // With no cwd, only the export line is put before the command. Newlines inside the command
        // are kept for POSIX.
        QTest::newRow("posix multi-line command")
            << "a\nb" << "-" << Env{{"A", "1"}} << VMOSType::linux << "export A='1'\na\nb" << "";
        // On Windows, cd /d, one quoted set per variable and the command are joined with &.
        QTest::newRow("windows sorted")
            << "set" << "C:\\work" << Env{{"B", "2"}, {"A", "1"}} << VMOSType::windows
            << "cd /d \"C:\\work\" || exit 1 & set \"A=1\" & set \"B=2\" & set" << "";
        // Names must be ASCII letters, digits or underscores and must not start with a digit. The
        // message ends with the offending name, which is empty in the empty-name row.
        QTest::newRow("digit first") << "x" << "-" << Env{{"1A", "v"}} << VMOSType::linux << ""
                                     << nameError + "1A";
        QTest::newRow("hyphen") << "x" << "-" << Env{{"A-B", "v"}} << VMOSType::linux << ""
                                << nameError + "A-B";
        QTest::newRow("empty name") << "x" << "-" << Env{{"", "v"}} << VMOSType::linux << ""
                                    << nameError;
        QTest::newRow("non-ASCII name") << "x" << "-" << Env{{"Ä", "v"}} << VMOSType::linux << ""
                                        << nameError + "Ä";
        // The name error wins even though the cwd also holds a percent sign, so names are checked
        // before cwd.
        QTest::newRow("name before cwd")
            << "x" << "C:\\%bad" << Env{{"A-B", "v"}} << VMOSType::windows << ""
            << nameError + "A-B";
        // NUL is refused on POSIX in cwd and in values; value messages name the variable.
        QTest::newRow("posix NUL cwd") << "x" << QStringLiteral("a") + QChar(0) << Env{}
                                       << VMOSType::linux << "" << "cwd cannot contain NUL characters.";
        QTest::newRow("posix NUL value")
            << "x" << "-" << Env{{"V", QStringLiteral("a") + QChar(0)}} << VMOSType::linux << ""
            << "The value of V cannot contain NUL characters.";
        QTest::newRow("windows percent value")
            << "x" << "-" << Env{{"P", "%PATH%"}} << VMOSType::windows << ""
            << "The value of P" + windowsValue;
        // Both cwd and the value are invalid, and the cwd message is the one reported.
        QTest::newRow("windows cwd before value")
            << "x" << "C:\\\"q" << Env{{"P", "%"}} << VMOSType::windows << "" << "cwd" + windowsValue;
        // CR LF and U+2028 both count as line breaks, and Windows commands must be a single line.
        QTest::newRow("windows CRLF")
            << "a\r\nb" << "-" << Env{} << VMOSType::windows << ""
            << "Windows commands run through cmd.exe and must be a single line. Join steps with & "
               "or &&, or upload a .cmd or .ps1 script with upload_file and run that.";
        QTest::newRow("windows U+2028") << QStringLiteral("a") + QChar(0x2028) << "-" << Env{}
                                        << VMOSType::windows << "" << "Windows commands run through "
                                           "cmd.exe and must be a single line. Join steps with & or &&, "
                                           "or upload a .cmd or .ps1 script with upload_file and run that.";
    }

    void compose()
    {
        QFETCH(QString, command);
        QFETCH(QString, cwd);
        QFETCH(Env, environment);
        QFETCH(VMOSType, os);
        QFETCH(QString, expected);
        QFETCH(QString, error);
        // Maps the "-" marker to no folder.
        const std::optional<QString> folder = cwd == u"-" ? std::nullopt : std::optional(cwd);
        try {
            // A row expecting an error fails at the QVERIFY if compose succeeds. A row expecting
            // success fails the message comparison if compose throws, because its expected message
            // is empty.
            QCOMPARE(GuestShellCommand::compose(command, folder, environment, os), expected);
            QVERIFY(error.isEmpty());
        } catch (const GuestShellCommand::InvalidArgument &invalid) {
            QCOMPARE(invalid.message(), error);
        }
    }

    // remotePath trims surrounding whitespace, and an all-blank path becomes a missing-argument
    // error. It refuses control characters and trailing separators, and rewrites Windows
    // backslashes as forward slashes. Percent signs are refused only for Windows guests.
    void remotePath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("error");
        QTest::newRow("trimmed") << " \t/tmp/a b.txt  " << VMOSType::linux << "/tmp/a b.txt" << "";
        QTest::newRow("spaces") << "   " << VMOSType::linux << "" << "Missing required argument: path";
        QTest::newRow("control") << "/tmp/a\nb" << VMOSType::linux << ""
                                 << "path cannot contain control characters.";
        QTest::newRow("posix folder") << "/tmp/" << VMOSType::linux << ""
                                      << "path must name a file, not a directory.";
        QTest::newRow("windows folder") << "C:\\dir\\" << VMOSType::windows << ""
                                        << "path must name a file, not a directory.";
        QTest::newRow("windows slashes") << "C:\\Users\\me\\a.txt" << VMOSType::windows
                                         << "C:/Users/me/a.txt" << "";
        QTest::newRow("windows percent")
            << "C:\\100%.txt" << VMOSType::windows << ""
            << "path cannot contain double quotes, percent signs or control characters on Windows "
               "guests (cmd.exe would interpret them).";
        QTest::newRow("posix percent") << "C:\\100%.txt" << VMOSType::linux << "C:\\100%.txt" << "";
    }

    void remotePath()
    {
        QFETCH(QString, path);
        QFETCH(VMOSType, os);
        QFETCH(QString, expected);
        QFETCH(QString, error);
        try {
            QCOMPARE(GuestShellCommand::remotePath(path, os), expected);
            QVERIFY(error.isEmpty());
        } catch (const GuestShellCommand::InvalidArgument &invalid) {
            QCOMPARE(invalid.message(), error);
        }
    }

    // The scripts run in a real /bin/sh: they must do what they say, for awkward paths too.
    void posixScriptsRunInTheShell()
    {
        QTemporaryDir folder;
        // The name holds a quote, a dash-led word and $(x), so any quoting slip in the scripts
        // shows up as a wrong file or a failed command.
        const QString path = folder.filePath(QStringLiteral("it's -a $(x) file"));
        // An empty file, plus the two sizes on either side of the point where the upload needs a
        // third command: 73'728 bytes fit into two, 73'729 need three.
        for (const qsizetype size : {qsizetype(0), qsizetype(73'728), qsizetype(73'729)}) {
            QByteArray data(size, '\0');
            for (qsizetype i = 0; i < size; ++i)
                data[i] = char((i * 7919) & 0xFF);
            const QStringList upload = GuestShellCommand::agentUploadCommands(data, path);
            QCOMPARE(upload.size(), size == 73'729 ? 3 : 2);
            // Each upload line runs in its own shell, in order, and must exit 0. The file on disk
            // must then equal data.
            for (const QString &line : upload)
                QCOMPARE(runSh(line).exitCode, 0);
            QFile written(path);
            QVERIFY(written.open(QIODevice::ReadOnly));
            QCOMPARE(written.readAll(), data);
            const ProcessResult probe = runSh(GuestShellCommand::fileSizeCommand(path, VMOSType::linux));
            QCOMPARE(probe.exitCode, 0);
            // The size command prints the byte count; trimmed drops the newline after it.
            QCOMPARE(probe.standardOutput.trimmed(), QByteArray::number(size));
            const ProcessResult download = runSh(GuestShellCommand::agentDownloadCommand(path, size));
            QCOMPARE(download.exitCode, 0);
            // The download command prints the file base64-encoded on standard output.
            QCOMPARE(QByteArray::fromBase64(download.standardOutput), data);
        }
        // For a missing file, the size command exits 1 and writes "No such file: " and the path to
        // standard error.
        const ProcessResult missing =
            runSh(GuestShellCommand::fileSizeCommand(path + u'x', VMOSType::linux));
        QCOMPARE(missing.exitCode, 1);
        QCOMPARE(missing.standardError, ("No such file: " + path + "x\n").toUtf8());
    }

    void killableWrapperAndKill()
    {
        QTemporaryDir folder;
        const QString marker = QStringLiteral("halvane-run-0123456789abcdef");
        const QString command = QStringLiteral("echo \"it's\"; exit 4");
        ProcessRequest request;
        request.program = QStringLiteral("/bin/sh");
        request.arguments = {QStringLiteral("-c"),
                             GuestShellCommand::posixKillableWrapper(command, marker)};
        // TMPDIR points at a private folder, so the wrapper's pid file can be watched and the
        // folder checked for leftovers.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), folder.path());
        environment.remove(QStringLiteral("SHELL"));
        request.environment = environment;
        ProcessResult result = test::runTask(runProcess(request));
        // The wrapped command's exit status and output pass through unchanged, and a command that
        // ends by itself leaves no file behind.
        QCOMPARE(result.exitCode, 4);
        QCOMPARE(result.standardOutput, QByteArray("it's\n"));
        QVERIFY(QDir(folder.path()).isEmpty());

        // A long command is stopped through its recorded process group.
        request.arguments = {QStringLiteral("-c"), QStringLiteral("exec setsid --wait sh -c ")
                                                       + GuestShellCommand::shellQuoted(
                                                           GuestShellCommand::posixKillableWrapper(
                                                               QStringLiteral("sleep 300"), marker))};
        // Started but not awaited, so the sleep keeps running while the test goes on.
        auto running = runProcess(request);
        // The wrapper records <marker>.pid in TMPDIR. Waiting for that file ensures the kill has
        // something to stop.
        const QString pidFile = folder.filePath(marker + QStringLiteral(".pid"));
        QTRY_VERIFY(QFile::exists(pidFile));
        request.arguments = {QStringLiteral("-c"), GuestShellCommand::posixKillCommand(marker)};
        result = test::runTask(runProcess(request));
        QCOMPARE(result.exitCode, 0);
        const ProcessResult stopped = test::runTask(running);
        // The stopped run ends with a nonzero code or a crash, and its pid file is gone.
        QVERIFY(stopped.exitCode != 0 || stopped.crashed);
        QVERIFY(!QFile::exists(pidFile));
        // Nothing recorded: nothing to do.
        result = test::runTask(runProcess(request));
        QCOMPARE(result.exitCode, 0);
    }

    void powershellEncoding()
    {
        // The path holds a typographic apostrophe and straight single quotes, which would break a
        // single-quoted PowerShell literal written out as-is.
        const QString path = QStringLiteral("C:/Users/me/it’s 'a'.txt");
        const QString script = decodedPowerShell(GuestShellCommand::fileSizeCommand(path, VMOSType::windows));
        QVERIFY(!script.contains(path));
        // The path travels as base64 of its UTF-8 bytes, between the first pair of single quotes
        // in the decoded script.
        const qsizetype start = script.indexOf(u'\'') + 1;
        const QString encoded = script.mid(start, script.indexOf(u'\'', start) - start);
        QCOMPARE(QString::fromUtf8(QByteArray::fromBase64(encoded.toLatin1())), path);
        QVERIFY(script.endsWith(QStringLiteral("(Get-Item -LiteralPath $p -ErrorAction Stop).Length")));
        // The round trip keeps accented letters, the euro sign and an emoji, which takes two
        // UTF-16 units.
        QCOMPARE(decodedPowerShell(GuestShellCommand::powershell(QStringLiteral("Write-Output 'é€😀'"))),
                 QStringLiteral("Write-Output 'é€😀'"));
    }
};

HALVANE_TEST_MAIN(GuestShellCommandTest)
#include "tst_guestshellcommand.moc"
