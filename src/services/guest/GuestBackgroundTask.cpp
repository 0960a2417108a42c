/*
 * Builds the guest shell commands for a detached background task and parses what they print. Each
 * task lives in its own folder named by its id. startCommand launches the command there with out
 * and err redirected, records its pid (and on POSIX its process group), and prints pid=N for
 * parseStartedPID. readCommand prints rc, alive and base64 chunks of both streams from given byte
 * offsets, which parsePoll turns into a Poll, and decode turns a chunk into text without splitting
 * a trailing character. cancelCommand stops the task and cleanupCommand removes its folder; on
 * POSIX both act only on folders that pass the ownership check.
 */
#include "services/guest/GuestBackgroundTask.h"

#include "services/guest/GuestShellCommand.h"
#include "services/guest/GuestTextEncoding.h"

#include <QStringDecoder>
#include <QStringList>

namespace halvane::GuestBackgroundTask {

namespace {

// Sets b to the shared task root and d to this task's folder; %1 is filled with the task id
// through arg().
const QString posixFolders = QStringLiteral("b=\"${TMPDIR:-/tmp}/halvane-tasks\"; d=\"$b/%1\"");

// True in the guest when both folders are the user's own directories and neither is a link.
// The shared temporary folder lets any account create "halvane-tasks" or a task folder first.
const QString posixFoldersAreOwn =
    QStringLiteral("[ -d \"$b\" ] && [ ! -L \"$b\" ] && [ -O \"$b\" ] && [ -d \"$d\" ] && [ ! -L \"$d\" ] && [ -O \"$d\" ]");

// PowerShell counterpart of posixFolders: sets $d to the task folder under the user's TEMP.
QString windowsFolder(const QString &id)
{
    return QStringLiteral("$d=Join-Path $env:TEMP 'halvane-tasks\\") + id + QStringLiteral("'");
}

// LF, VT, FF, CR, NEL and the Unicode line and paragraph separators all end a line.
bool isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x0A || u == 0x0B || u == 0x0C || u == 0x0D || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// Lines cut at every line break (a carriage return and line feed pair is one), empty ones
// dropped.
QStringList splitLines(const QString &text)
{
    QStringList lines;
    QString current;
    for (QChar c : text) {
        if (isLineBreak(c)) {
            // A CR LF pair leaves an empty piece between its two breaks, which this check drops,
            // so the pair counts as one break.
            if (!current.isEmpty())
                lines.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty())
        lines.append(current);
    return lines;
}

// Tab and the Unicode space separators; line breaks never reach this, since lines are already
// split.
bool isWhitespace(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimmedWhitespace(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isWhitespace(text[begin]))
        ++begin;
    while (end > begin && isWhitespace(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// A decimal integer with an optional sign, nothing else.
std::optional<qint64> decimal(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    // For example, "+12" gives 12, while "-", "1 2" and "" give nothing.
    const qsizetype digitsFrom = (text[0] == u'+' || text[0] == u'-') ? 1 : 0;
    if (digitsFrom == text.size())
        return std::nullopt;
    for (qsizetype i = digitsFrom; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
    }
    bool ok = false;
    // ok is false on overflow, so a 20-digit text passes the digit check and still gives nothing.
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// Standard base64 with padding; an empty text is valid and gives no bytes.
std::optional<QByteArray> standardBase64(const QString &text)
{
    // Padded base64 always comes in groups of four: "QQ==" gives one byte, while "QQ" is refused.
    if (text.size() % 4 != 0)
        return std::nullopt;
    // Checking the standard alphabet first keeps out whitespace, URL-safe characters, and anything
    // toLatin1 could not represent.
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')
                             || u == u'+' || u == u'/' || u == u'=';
        if (!allowed)
            return std::nullopt;
    }
    const auto result =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

} // namespace

// The folder as shown to a user: relative on Windows, and on POSIX with the TMPDIR default left
// for the guest shell to expand.
QString directory(const QString &id, VMOSType os)
{
    if (os == VMOSType::windows)
        return QStringLiteral("halvane-tasks\\") + id;
    return QStringLiteral("${TMPDIR:-/tmp}/halvane-tasks/") + id;
}

QString startCommand(const QString &id, const QString &command, VMOSType os)
{
    if (os == VMOSType::windows)
        return windowsStartCommand(id, command);
    // umask 077 makes every later file (out, err, pid, rc) private. setsid is used when present,
    // so the task leads its own process group. sh runs the command through the user's SHELL with
    // the folder as $1 and the quoted command as $2, then writes the status to rc.tmp and renames
    // it, so rc only ever appears whole. pgid is the pid under setsid, or else what ps reports.
    // The last line, pid=N, is what parseStartedPID looks for.
    return QStringList{
        QStringLiteral("umask 077; ") + posixFolders.arg(id),
        // "halvane-tasks" may already exist, made by this user earlier or planted by another
        // account: it is narrowed to the user alone, and used only when it is the user's own.
        QStringLiteral("mkdir -p \"$b\" 2>/dev/null; [ -d \"$b\" ] && [ ! -L \"$b\" ] && [ -O \"$b\" ] && chmod 700 \"$b\" "
                       "&& mkdir -p \"$d\" && [ ! -L \"$d\" ] && [ -O \"$d\" ] || exit 1"),
        QStringLiteral("if command -v setsid >/dev/null 2>&1; then s=setsid; else s=; fi"),
        QStringLiteral("nohup $s /bin/sh -c '\"${SHELL:-/bin/sh}\" -c \"$2\"; echo $? > \"$1/rc.tmp\"; mv -f \"$1/rc.tmp\" "
                       "\"$1/rc\"' halvane-task-")
            + id + QStringLiteral(" \"$d\" ") + GuestShellCommand::shellQuoted(command)
            + QStringLiteral(" </dev/null >\"$d/out\" 2>\"$d/err\" &"),
        QStringLiteral("p=$!; echo \"$p\" > \"$d/pid\""),
        QStringLiteral("if [ -n \"$s\" ]; then echo \"$p\" > \"$d/pgid\"; else ps -o pgid= -p \"$p\" 2>/dev/null | tr -d ' ' "
                       "> \"$d/pgid\"; fi"),
        QStringLiteral("echo \"pid=$p\""),
    }.join(u'\n');
}

// The command travels as base64 of its UTF-8 bytes, so it needs no quoting inside the script; for
// example, "echo hi" becomes "ZWNobyBoaQ==".
QString windowsStartCommand(const QString &id, const QString &command)
{
    const QString encoded = QString::fromLatin1(command.toUtf8().toBase64());
    // The here-string $r becomes run.ps1, which runs the saved command through cmd /d /s /c with
    // out and err redirected, waits for it, and writes rc through rc.tmp and a move. Win32_Process
    // Create starts that script as a separate process, whose id is saved to pid and printed as
    // pid=N.
    const QString script = QStringList{
        QStringLiteral("$ErrorActionPreference='Stop'"),
        windowsFolder(id),
        QStringLiteral("New-Item -ItemType Directory -Force -Path $d|Out-Null"),
        QStringLiteral("[IO.File]::WriteAllText((Join-Path $d 'command.txt'),[Text.Encoding]::UTF8.GetString("
                       "[Convert]::FromBase64String('")
            + encoded + QStringLiteral("')))"),
        QStringLiteral("$r=@'"),
        QStringLiteral("$d=$args[0]"),
        QStringLiteral("$c=[IO.File]::ReadAllText((Join-Path $d 'command.txt'))"),
        QStringLiteral("$p=Start-Process -FilePath $env:ComSpec -ArgumentList ('/d /s /c \"'+$c+'\"') "
                       "-RedirectStandardOutput (Join-Path $d 'out') -RedirectStandardError (Join-Path $d 'err') "
                       "-NoNewWindow -PassThru"),
        QStringLiteral("$null=$p.Handle"),
        QStringLiteral("$p.WaitForExit()"),
        QStringLiteral("[IO.File]::WriteAllText((Join-Path $d 'rc.tmp'),[string]$p.ExitCode)"),
        QStringLiteral("Move-Item -Force (Join-Path $d 'rc.tmp') (Join-Path $d 'rc')"),
        QStringLiteral("'@"),
        QStringLiteral("[IO.File]::WriteAllText((Join-Path $d 'run.ps1'),$r)"),
        QStringLiteral("$l='powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File \"'+(Join-Path $d "
                       "'run.ps1')+'\" \"'+$d+'\"'"),
        QStringLiteral("$x=Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
                       "@{CommandLine=$l;CurrentDirectory=$d}"),
        QStringLiteral("if($x.ReturnValue -ne 0){throw \"Win32_Process.Create failed: $($x.ReturnValue)\"}"),
        QStringLiteral("[IO.File]::WriteAllText((Join-Path $d 'pid'),[string]$x.ProcessId)"),
        QStringLiteral("\"pid=$($x.ProcessId)\""),
    }.join(u'\n');
    const QString line = GuestShellCommand::powershell(script);
    // The limit applies to the whole wrapped line, not to the command alone, because the wrapper
    // and base64 add to it; base64 by itself makes the command about a third longer.
    if (line.size() > windowsCommandLineLimit) {
        throw GuestShellCommand::InvalidArgument(QStringLiteral(
            "This command is too long to start as a background task on Windows (cmd.exe limits a command line to "
            "about 8000 characters, and the task wrapper needs most of that). Upload a .cmd or .ps1 script with "
            "upload_file and start that instead."));
    }
    return line;
}

// Both variants print the same keys: rc (empty until the task ends), alive, and out and err as
// base64 of at most 65536 bytes each, starting at the given offsets. A missing folder, or on POSIX
// one that fails the ownership check, prints halvane-task-missing and exits with 4. For example, a
// POSIX offset of 100 becomes tail -c +101, which reads from the 101st byte.
QString readCommand(const QString &id, VMOSType os, qint64 stdoutOffset, qint64 stderrOffset)
{
    // C opens a file with ReadWrite sharing, so the task can keep writing to it, and returns ""
    // when the file is missing or the offset is at or past its end. alive is 1 only when pid names
    // a running process.
    if (os == VMOSType::windows) {
        const QString script = QStringList{
            windowsFolder(id),
            QStringLiteral("function C($n,$o){$p=Join-Path $d $n;if(-not(Test-Path -LiteralPath $p)){return ''};"
                           "$f=[IO.File]::Open($p,'Open','Read','ReadWrite');try{if($o -ge $f.Length){return ''};"
                           "[void]$f.Seek($o,'Begin');$b=New-Object byte[] 65536;$n=$f.Read($b,0,65536);"
                           "[Convert]::ToBase64String($b,0,$n)}finally{$f.Close()}}"),
            QStringLiteral("$rc='';$rp=Join-Path $d 'rc';if(Test-Path -LiteralPath $rp){$rc=([IO.File]::ReadAllText($rp))"
                           ".Trim()}"),
            QStringLiteral("$a=0;$pp=Join-Path $d 'pid';if(Test-Path -LiteralPath $pp){$t=([IO.File]::ReadAllText($pp))"
                           ".Trim();if($t -and (Get-Process -Id ([int]$t) -ErrorAction SilentlyContinue)){$a=1}}"),
            QStringLiteral("if(-not(Test-Path -LiteralPath $d)){[Console]::Error.WriteLine('halvane-task-missing');exit 4}"),
            QStringLiteral("\"rc=$rc\";\"alive=$a\";\"out=\"+(C 'out' %1);\"err=\"+(C 'err' %2)")
                .arg(stdoutOffset)
                .arg(stderrOffset),
        }.join(u'\n');
        return GuestShellCommand::powershell(script);
    }
    // tail counts bytes from 1.
    return QStringList{
        posixFolders.arg(id) + QStringLiteral("; ") + posixFoldersAreOwn
            + QStringLiteral(" || { echo halvane-task-missing >&2; exit 4; }"),
        QStringLiteral("echo \"rc=$(cat \"$d/rc\" 2>/dev/null)\""),
        QStringLiteral("if kill -0 \"$(cat \"$d/pid\" 2>/dev/null)\" 2>/dev/null; then echo alive=1; else echo alive=0; fi"),
        QStringLiteral("printf 'out='; tail -c +%1 \"$d/out\" 2>/dev/null | head -c 65536 | base64 | tr -d '\\n'; echo")
            .arg(stdoutOffset + 1),
        QStringLiteral("printf 'err='; tail -c +%1 \"$d/err\" 2>/dev/null | head -c 65536 | base64 | tr -d '\\n'; echo")
            .arg(stderrOffset + 1),
    }.join(u'\n');
}

// Windows ends the whole process tree by pid with taskkill /T /F. POSIX reads pid and pgid only
// from owned folders and sends TERM, then a second later KILL, to the group and to the pid. The
// group is skipped when it equals m, this shell's own group, so the cancel never signals itself.
// The trailing true makes the script exit 0 even when nothing was left to signal.
QString cancelCommand(const QString &id, VMOSType os, qint64 guestPID)
{
    if (os == VMOSType::windows)
        return QStringLiteral("taskkill /T /F /PID ") + QString::number(guestPID);
    return QStringList{
        posixFolders.arg(id) + QStringLiteral("; p=; g=; if ") + posixFoldersAreOwn
            + QStringLiteral("; then p=$(cat \"$d/pid\" 2>/dev/null); g=$(cat \"$d/pgid\" 2>/dev/null); fi; "
                             "m=$(ps -o pgid= -p $$ 2>/dev/null | tr -d ' ')"),
        QStringLiteral("for sig in TERM KILL; do"),
        QStringLiteral("  if [ -n \"$g\" ] && [ \"$g\" != \"$m\" ]; then kill -s $sig -- \"-$g\" 2>/dev/null; fi"),
        QStringLiteral("  [ -n \"$p\" ] && kill -s $sig \"$p\" 2>/dev/null"),
        QStringLiteral("  [ \"$sig\" = TERM ] && sleep 1"),
        QStringLiteral("done"),
        QStringLiteral("true"),
    }.join(u'\n');
}

// Windows lets cmd expand %TEMP%; POSIX removes the folder only when both folders pass the
// ownership check, so a link or another account's folder is left in place.
QString cleanupCommand(const QString &id, VMOSType os)
{
    if (os == VMOSType::windows)
        return QStringLiteral("rmdir /s /q \"%TEMP%\\halvane-tasks\\") + id + QStringLiteral("\"");
    return posixFolders.arg(id) + QStringLiteral("; if ") + posixFoldersAreOwn
           + QStringLiteral("; then rm -rf \"$d\"; fi");
}

std::optional<qint64> parseStartedPID(const QString &output)
{
    // The first line starting with pid= decides the result, even when its trimmed rest is not an
    // integer: "pid= 4321 " gives 4321, while "pid=abc" gives nothing without looking further.
    for (const QString &line : splitLines(output)) {
        if (line.startsWith(QStringLiteral("pid=")))
            return decimal(trimmedWhitespace(line.mid(4)));
    }
    return std::nullopt;
}

std::optional<Poll> parsePoll(const QString &output)
{
    QHash<QString, QString> values;
    for (const QString &line : splitLines(output)) {
        // Only the first "=" splits a line, so base64 padding stays in the value; lines without
        // "=" are skipped, and a repeated key keeps its last value.
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0)
            continue;
        values.insert(trimmedWhitespace(line.left(equals)), trimmedWhitespace(line.mid(equals + 1)));
    }
    // rc is optional, because it is empty while the task runs, and decimal then gives nothing.
    if (!values.contains(QStringLiteral("alive")) || !values.contains(QStringLiteral("out"))
        || !values.contains(QStringLiteral("err")))
        return std::nullopt;
    const std::optional<QByteArray> out = standardBase64(values.value(QStringLiteral("out")));
    const std::optional<QByteArray> err = standardBase64(values.value(QStringLiteral("err")));
    if (!out || !err)
        return std::nullopt;
    Poll poll;
    poll.exitCode = decimal(values.value(QStringLiteral("rc")));
    // Only the exact text "1" means alive.
    poll.isAlive = values.value(QStringLiteral("alive")) == QStringLiteral("1");
    poll.stdout = *out;
    poll.stderr = *err;
    return poll;
}

// Tries the whole chunk, then drops 1, 2 or 3 trailing bytes, and reports how many bytes it
// decoded. For example, 3 ASCII bytes followed by the first two bytes of a 3-byte UTF-8 character
// fail whole and with one byte cut, then succeed with two cut, giving 3 bytes.
Decoded decode(const QByteArray &bytes, const QString &encodingName)
{
    if (bytes.isEmpty())
        return {};
    const qsizetype length = bytes.size();
    // Keeping lastCut below length means at least one byte is always tried; a 2-byte chunk tries
    // cuts 0 and 1 only.
    const qsizetype lastCut = std::min<qsizetype>(3, length - 1);
    for (qsizetype cut = 0; cut <= lastCut; ++cut) {
        if (std::optional<QString> text = GuestTextEncoding::decodeStrictly(bytes.left(length - cut), encodingName))
            return {*text, length - cut};
    }
    // Stateless: a cut sequence at the end becomes a replacement character instead of waiting.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // When no cut decodes strictly, the whole chunk is read as UTF-8 with replacement characters
    // and counted as fully used.
    return {utf8.decode(bytes), length};
}

} // namespace halvane::GuestBackgroundTask
