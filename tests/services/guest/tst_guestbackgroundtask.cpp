/*
 * Tests the builders and parsers for background tasks in a guest: per-OS task directories, the
 * shell lines that start, read, cancel and clean up a task, the Windows length cap, and parsing of
 * start output, poll output and partly received bytes. Windows start and read lines are PowerShell
 * passed through -EncodedCommand, so encodedScript unwraps them for comparison with the expected
 * script text. The start script writes the command to a file, launches a runner through
 * Win32_Process that writes the exit code to rc.tmp before moving it to rc, and prints "pid=",
 * which parseStartedPID reads. Poll output is rc, alive, out and err lines with base64 stream
 * chunks.
 */
#include "services/guest/GuestBackgroundTask.h"
#include "services/guest/GuestShellCommand.h"
#include "support/TestSupport.h"

#include <QTest>

using namespace halvane;
using Poll = GuestBackgroundTask::Poll;

namespace {

// A fixed twelve-character id lets expected paths and scripts spell it out literally.
const QString TaskID = QStringLiteral("0123456789ab");

// The PowerShell script inside a "powershell.exe … -EncodedCommand <base64>" line.
QString encodedScript(const QString &line)
{
    // Must match the prefix startCommand and readCommand emit exactly; any other line gives an
    // empty string, so the comparison fails.
    const QString prefix =
        QStringLiteral("powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand ");
    if (!line.startsWith(prefix))
        return {};
    // -EncodedCommand carries base64 of UTF-16 code units, so the decoded byte count halved is the
    // number of units.
    const QByteArray utf16 = QByteArray::fromBase64(line.mid(prefix.size()).toLatin1());
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(utf16.constData()), utf16.size() / 2);
}

// The Windows start script as the guest must receive it, for TaskID and a command whose UTF-8
// base64 is `base64`.
QString windowsStartScript(const QString &base64)
{
    // The command arrives as UTF-8 base64 and is written to command.txt, so characters such as &
    // never pass through the PowerShell parser; the here-string $r is the runner saved as run.ps1
    // and started through Win32_Process Create, whose process id goes to the pid file and to the
    // "pid=" output.
    return QStringLiteral(
               "$ErrorActionPreference='Stop'\n"
               "$d=Join-Path $env:TEMP 'halvane-tasks\\0123456789ab'\n"
               "New-Item -ItemType Directory -Force -Path $d|Out-Null\n"
               "[IO.File]::WriteAllText((Join-Path $d 'command.txt'),[Text.Encoding]::UTF8.GetString([Convert]::"
               "FromBase64String('%1')))\n"
               "$r=@'\n"
               "$d=$args[0]\n"
               "$c=[IO.File]::ReadAllText((Join-Path $d 'command.txt'))\n"
               "$p=Start-Process -FilePath $env:ComSpec -ArgumentList ('/d /s /c \"'+$c+'\"') -RedirectStandardOutput "
               "(Join-Path $d 'out') -RedirectStandardError (Join-Path $d 'err') -NoNewWindow -PassThru\n"
               "$null=$p.Handle\n"
               "$p.WaitForExit()\n"
               "[IO.File]::WriteAllText((Join-Path $d 'rc.tmp'),[string]$p.ExitCode)\n"
               "Move-Item -Force (Join-Path $d 'rc.tmp') (Join-Path $d 'rc')\n"
               "'@\n"
               "[IO.File]::WriteAllText((Join-Path $d 'run.ps1'),$r)\n"
               "$l='powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File \"'+(Join-Path $d "
               "'run.ps1')+'\" \"'+$d+'\"'\n"
               "$x=Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
               "@{CommandLine=$l;CurrentDirectory=$d}\n"
               "if($x.ReturnValue -ne 0){throw \"Win32_Process.Create failed: $($x.ReturnValue)\"}\n"
               "[IO.File]::WriteAllText((Join-Path $d 'pid'),[string]$x.ProcessId)\n"
               "\"pid=$($x.ProcessId)\"")
        .arg(base64);
}

} // namespace

class TestGuestBackgroundTask : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void folders()
    {
        // POSIX guests expand TMPDIR in the shell with /tmp as fallback; on Windows the path is
        // relative, and the scripts join it with $env:TEMP.
        QCOMPARE(GuestBackgroundTask::directory(TaskID, VMOSType::linux),
                 QStringLiteral("${TMPDIR:-/tmp}/halvane-tasks/0123456789ab"));
        QCOMPARE(GuestBackgroundTask::directory(TaskID, VMOSType::macOS),
                 QStringLiteral("${TMPDIR:-/tmp}/halvane-tasks/0123456789ab"));
        QCOMPARE(GuestBackgroundTask::directory(TaskID, VMOSType::windows), QStringLiteral("halvane-tasks\\0123456789ab"));
    }

    void windowsScripts()
    {
        // "dir & echo ü" in UTF-8, base64 by hand: ZGlyICYgZWNobyDDvA==
        QCOMPARE(encodedScript(GuestBackgroundTask::startCommand(TaskID, QStringLiteral("dir & echo ü"), VMOSType::windows)),
                 windowsStartScript(QStringLiteral("ZGlyICYgZWNobyDDvA==")));
        // Offsets 70000 and 3 appear verbatim; each stream is read from its offset, at most 65536
        // bytes, base64-encoded, with ReadWrite sharing so the runner can keep writing, and a
        // missing task directory exits 4 with a marker on stderr.
        QCOMPARE(encodedScript(GuestBackgroundTask::readCommand(TaskID, VMOSType::windows, 70000, 3)),
                 QStringLiteral(
                     "$d=Join-Path $env:TEMP 'halvane-tasks\\0123456789ab'\n"
                     "function C($n,$o){$p=Join-Path $d $n;if(-not(Test-Path -LiteralPath $p)){return ''};"
                     "$f=[IO.File]::Open($p,'Open','Read','ReadWrite');try{if($o -ge $f.Length){return ''};"
                     "[void]$f.Seek($o,'Begin');$b=New-Object byte[] 65536;$n=$f.Read($b,0,65536);"
                     "[Convert]::ToBase64String($b,0,$n)}finally{$f.Close()}}\n"
                     "$rc='';$rp=Join-Path $d 'rc';if(Test-Path -LiteralPath $rp){$rc=([IO.File]::ReadAllText($rp)).Trim()}\n"
                     "$a=0;$pp=Join-Path $d 'pid';if(Test-Path -LiteralPath $pp){$t=([IO.File]::ReadAllText($pp)).Trim();"
                     "if($t -and (Get-Process -Id ([int]$t) -ErrorAction SilentlyContinue)){$a=1}}\n"
                     "if(-not(Test-Path -LiteralPath $d)){[Console]::Error.WriteLine('halvane-task-missing');exit 4}\n"
                     "\"rc=$rc\";\"alive=$a\";\"out=\"+(C 'out' 70000);\"err=\"+(C 'err' 3)"));
        // Cancel kills the process tree by pid; cleanup removes the task directory under %TEMP%.
        QCOMPARE(GuestBackgroundTask::cancelCommand(TaskID, VMOSType::windows, 4242),
                 QStringLiteral("taskkill /T /F /PID 4242"));
        QCOMPARE(GuestBackgroundTask::cleanupCommand(TaskID, VMOSType::windows),
                 QStringLiteral("rmdir /s /q \"%TEMP%\\halvane-tasks\\0123456789ab\""));
    }

    void windowsLengthLimit_data()
    {
        QTest::addColumn<int>("commandLength");
        QTest::addColumn<int>("lineLength"); // 0: refused
        // 1374 characters give a 7994-character line and one more is refused, matching the roughly
        // 8000-character limit named in the error.
        QTest::newRow("1374 characters") << 1374 << 7994;
        QTest::newRow("1375 characters") << 1375 << 0;
    }

    void windowsLengthLimit()
    {
        QFETCH(int, commandLength);
        QFETCH(int, lineLength);
        // Repeated 'a' keeps each character one byte in UTF-8, so the line grows by a fixed amount
        // per character.
        const QString command(commandLength, u'a');
        if (lineLength) {
            QCOMPARE(GuestBackgroundTask::startCommand(TaskID, command, VMOSType::windows).size(), lineLength);
            return;
        }
        // Refusal is signalled by GuestShellCommand::InvalidArgument; reaching QFAIL means the
        // long command was accepted.
        try {
            (void)GuestBackgroundTask::startCommand(TaskID, command, VMOSType::windows);
            QFAIL("a line over 8000 characters was accepted");
        } catch (const GuestShellCommand::InvalidArgument &error) {
            QCOMPARE(error.message(),
                     QStringLiteral("This command is too long to start as a background task on Windows (cmd.exe "
                                    "limits a command line to about 8000 characters, and the task wrapper needs most "
                                    "of that). Upload a .cmd or .ps1 script with upload_file and start that instead."));
        }
        // POSIX start lines have no limit.
        QVERIFY(GuestBackgroundTask::startCommand(TaskID, QString(100'000, u'a'), VMOSType::linux).size() > 100'000);
    }

    void parseStartedPID_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<qint64>("pid"); // -1: none
        // Rows show the rules: the first line starting with "pid=" decides even when its value is
        // invalid; spaces, tabs and CR around the value are trimmed, a leading + is accepted, and
        // an indented prefix does not count.
        QTest::newRow("plain") << "pid=4242\n" << qint64(4242);
        QTest::newRow("spaces around") << "pid=  77 \t\n" << qint64(77);
        QTest::newRow("after another line") << "starting\npid=17\n" << qint64(17);
        QTest::newRow("first pid line decides") << "pid=x\npid=5\n" << qint64(-1);
        QTest::newRow("windows line ends") << "\r\npid=9001\r\n" << qint64(9001);
        QTest::newRow("signed") << "pid=+12" << qint64(12);
        QTest::newRow("empty value") << "pid=\npid=3" << qint64(-1);
        QTest::newRow("no pid line") << "hello\n" << qint64(-1);
        QTest::newRow("prefix inside a line") << " pid=3\n" << qint64(-1);
    }

    void parseStartedPID()
    {
        QFETCH(QString, output);
        QFETCH(qint64, pid);
        // has_value must agree with the -1 sentinel of the row.
        const std::optional<qint64> parsed = GuestBackgroundTask::parseStartedPID(output);
        QCOMPARE(parsed.value_or(-1), pid);
        QCOMPARE(parsed.has_value(), pid != -1);
    }

    void parsePoll_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<qint64>("exitCode"); // -999: none
        QTest::addColumn<bool>("alive");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        // Rows show the rules: alive, out and err lines are required while rc may be missing; an
        // empty or non-numeric rc gives no exit code; keys and values are trimmed and a later
        // duplicate wins; alive is true only for "1"; out and err must be padded base64.
        QTest::newRow("running") << "rc=\nalive=1\nout=aGk=\nerr=\n" << true << qint64(-999) << true
                                 << QByteArray("hi") << QByteArray();
        QTest::newRow("windows line ends, exit 0") << "rc=0\r\nalive=0\r\nout=\r\nerr=aGk=\r\n" << true << qint64(0)
                                                   << false << QByteArray() << QByteArray("hi");
        QTest::newRow("negative exit") << "rc=-1\nalive=0\nout=\nerr=" << true << qint64(-1) << false << QByteArray()
                                       << QByteArray();
        QTest::newRow("later key wins, spaces trimmed") << "alive=0\n alive = 1 \nout=YQ==\nerr=\nrc=x" << true
                                                        << qint64(-999) << true << QByteArray("a") << QByteArray();
        QTest::newRow("alive other than 1") << "alive=yes\nout=\nerr=" << true << qint64(-999) << false << QByteArray()
                                            << QByteArray();
        QTest::newRow("no err line") << "rc=\nalive=1\nout=aGk=\n" << false << qint64(0) << false << QByteArray()
                                     << QByteArray();
        QTest::newRow("no alive line") << "out=\nerr=\n" << false << qint64(0) << false << QByteArray() << QByteArray();
        QTest::newRow("out not base64") << "alive=1\nout=a*b=\nerr=\n" << false << qint64(0) << false << QByteArray()
                                        << QByteArray();
        QTest::newRow("out without padding") << "alive=1\nout=aGk\nerr=\n" << false << qint64(0) << false
                                             << QByteArray() << QByteArray();
    }

    void parsePoll()
    {
        QFETCH(QString, output);
        QFETCH(bool, parses);
        QFETCH(qint64, exitCode);
        QFETCH(bool, alive);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        const std::optional<Poll> poll = GuestBackgroundTask::parsePoll(output);
        QCOMPARE(poll.has_value(), parses);
        if (!parses)
            return;
        Poll expected;
        // The -999 sentinel leaves exitCode unset, so a row expecting no exit code compares equal
        // to a parse without one.
        if (exitCode != -999)
            expected.exitCode = exitCode;
        expected.isAlive = alive;
        expected.stdout = out;
        expected.stderr = err;
        QCOMPARE(*poll, expected);
    }

    void decode_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("consumed");
        // Rows show that consumed stops before a trailing incomplete sequence, e.g. "a\xc3" gives
        // "a" with 1 consumed so the cut byte can be retried with more input, while invalid bytes,
        // or a buffer holding only a lead byte, are consumed as replacement characters.
        QTest::newRow("empty") << QByteArray() << "UTF-8" << QString() << 0;
        QTest::newRow("whole") << QByteArray("h\xc3\xa9") << "UTF-8" << QStringLiteral("hé") << 3;
        QTest::newRow("cut two-byte character") << QByteArray("a\xc3") << "UTF-8" << QStringLiteral("a") << 1;
        QTest::newRow("cut four-byte character") << QByteArray("ab\xf0\x9f\x98") << "UTF-8" << QStringLiteral("ab") << 2;
        QTest::newRow("five invalid bytes") << QByteArray(5, '\xff') << "UTF-8" << QString(5, QChar::ReplacementCharacter)
                                            << 5;
        QTest::newRow("single lead byte") << QByteArray("\xc3") << "UTF-8" << QString(QChar::ReplacementCharacter) << 1;
        // The same hold-back applies in CP932: a lead byte at the end is not consumed until its
        // trail byte arrives.
        QTest::newRow("code page 932, cut") << QByteArray("x\x82") << "CP932" << QStringLiteral("x") << 1;
        QTest::newRow("code page 932, whole") << QByteArray("x\x82\xa0") << "CP932" << QStringLiteral("xあ") << 3;
    }

    void decode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, encoding);
        QFETCH(QString, text);
        QFETCH(int, consumed);
        // consumed tells the caller how many leading bytes became text, so the rest can be kept
        // for the next read.
        const GuestBackgroundTask::Decoded decoded = GuestBackgroundTask::decode(bytes, encoding);
        QCOMPARE(decoded.text, text);
        QCOMPARE(decoded.consumed, qsizetype(consumed));
    }
};

HALVANE_TEST_MAIN(TestGuestBackgroundTask)

#include "tst_guestbackgroundtask.moc"
