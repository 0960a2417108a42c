/*
 * Builds the command texts the host sends to a guest: shell quoting, Base64 upload and download
 * scripts, a command wrapped with a folder and environment for cmd.exe or a POSIX shell, guest
 * path checks, a wrapper and kill pair keyed by a marker, and PowerShell's encoded form. Each
 * function only builds strings and may throw InvalidArgument. compose() and remotePath() share the
 * cmd.exe value check and the control-character test.
 */
#include "services/guest/GuestShellCommand.h"

#include <QCoreApplication>

#include <algorithm>

namespace halvane::GuestShellCommand {

namespace {

bool isControl(char32_t scalar)
{
    const QChar::Category category = QChar::category(scalar);
    // Format characters (Cf, such as U+200E) count as control too, so invisible marks are refused
    // along with C0 and C1 codes.
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

bool isWhitespace(char32_t scalar)
{
    // Line breaks are not whitespace here, so a path ending in "\n" survives trimming and is then
    // refused as a control character.
    return scalar == U'\t' || QChar::category(scalar) == QChar::Separator_Space;
}

bool isLineBreak(char32_t scalar)
{
    switch (scalar) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

template<typename Predicate>
bool containsScalar(const QString &text, Predicate predicate)
{
    // Tests code points, so a surrogate pair is checked as one character rather than two halves.
    const QList<uint> scalars = text.toUcs4();
    return std::any_of(scalars.begin(), scalars.end(),
                       [&](uint scalar) { return predicate(char32_t(scalar)); });
}

QString trimmedWhitespace(const QString &text)
{
    QList<uint> scalars = text.toUcs4();
    qsizetype begin = 0;
    qsizetype end = scalars.size();
    while (begin < end && isWhitespace(char32_t(scalars[begin])))
        ++begin;
    while (end > begin && isWhitespace(char32_t(scalars[end - 1])))
        --end;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(scalars.constData() + begin),
                             end - begin);
}

} // namespace

QString shellQuoted(const QString &text)
{
    QString quoted = text;
    // Each quote closes the word, adds an escaped quote and reopens it. Example: it's becomes
    // 'it'\''s'.
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

QStringList agentUploadCommands(const QByteArray &data, const QString &path)
{
    const QString temporary = shellQuoted(path + uploadSuffix);
    const QString encoded = QString::fromLatin1(data.toBase64());
    QStringList commands;
    qsizetype offset = 0;
    // The do-while always emits at least one piece, so empty data still yields "printf '%s' ''"
    // writing an empty temporary file.
    do {
        // 98,304 is a multiple of 4, so each piece is whole Base64 groups that base64 -d can
        // decode on its own. Example: 200,000 characters give pieces at offsets 0, 98,304 and
        // 196,608.
        const QString piece = encoded.mid(offset, uploadPieceLength);
        commands << QStringLiteral("printf '%s' ") + shellQuoted(piece) + QStringLiteral(" | base64 -d ")
                        + (offset == 0 ? QStringLiteral("> ") : QStringLiteral(">> ")) + temporary;
        offset += uploadPieceLength;
    } while (offset < encoded.size());
    // The target is replaced only after every piece is written, so `path` never holds part of this
    // upload.
    commands << QStringLiteral("mv -f -- ") + temporary + u' ' + shellQuoted(path);
    return commands;
}

QString agentUploadCleanupCommand(const QString &path)
{
    return QStringLiteral("rm -f -- ") + shellQuoted(path + uploadSuffix);
}

QString agentDownloadCommand(const QString &path, qint64 maximumBytes)
{
    const QString quoted = shellQuoted(path);
    return QStringList{
        QStringLiteral("if [ ! -f ") + quoted + QStringLiteral(" ]; then printf 'No such file: %s\\n' ") + quoted
            + QStringLiteral(" >&2; exit 1; fi"),
        QStringLiteral("s=$(wc -c < ") + quoted + QStringLiteral(" | tr -d '[:blank:]')"),
        QStringLiteral("if [ \"$s\" -gt ") + QString::number(maximumBytes)
            + QStringLiteral(" ]; then printf 'halvane-too-large=%s\\n' \"$s\" >&2; exit 3; fi"),
        QStringLiteral("base64 < ") + quoted + QStringLiteral(" | tr -d '\\n'"),
    }.join(u'\n');
}

bool isValidEnvironmentName(const QString &name)
{
    if (name.isEmpty())
        return false;
    const auto isLetter = [](QChar c) {
        // ASCII only; a letter such as "é" is refused.
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
    };
    if (!isLetter(name.front()))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [&](QChar c) { return isLetter(c) || (c >= u'0' && c <= u'9'); });
}

void validateWindowsValue(const QString &value, const QString &what)
{
    // A double quote would end the quoted cd or set argument, and a percent sign would expand a
    // variable.
    if (value.contains(u'"') || value.contains(u'%') || containsScalar(value, isControl))
        throw InvalidArgument(what
                              + QCoreApplication::translate(
                                  "GuestShellCommand",
                                  " cannot contain double quotes, percent signs or control "
                                  "characters on Windows guests (cmd.exe would interpret them)."));
}

QString compose(const QString &command, const std::optional<QString> &cwd,
                const QMap<QString, QString> &environment, VMOSType os)
{
    // QMap keeps its keys in UTF-16 order, which for these ASCII-only names is code-point order.
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        if (!isValidEnvironmentName(it.key()))
            throw InvalidArgument(QCoreApplication::translate(
                                      "GuestShellCommand",
                                      "Environment variable names may only contain letters, digits "
                                      "and underscores, and cannot start with a digit: ")
                                  + it.key());
    }
    QStringList parts;
    if (os == VMOSType::windows) {
        if (cwd) {
            validateWindowsValue(*cwd, QStringLiteral("cwd"));
            // "/d" also changes the drive, and "|| exit 1" keeps the command from running in the
            // wrong folder.
            parts << QStringLiteral("cd /d \"") + *cwd + QStringLiteral("\" || exit 1");
        }
        for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
            validateWindowsValue(it.value(), QStringLiteral("The value of ") + it.key());
            // Quoting the whole NAME=value keeps & and trailing spaces literal inside the value.
            parts << QStringLiteral("set \"") + it.key() + u'=' + it.value() + u'"';
        }
        // Checked even with no cwd or variables, because cmd.exe runs only a single line.
        if (containsScalar(command, isLineBreak))
            throw InvalidArgument(QCoreApplication::translate(
                "GuestShellCommand",
                "Windows commands run through cmd.exe and must be a single line. Join steps with & "
                "or &&, or upload a .cmd or .ps1 script with upload_file and run that."));
        if (parts.isEmpty())
            return command;
        parts << command;
        // Example: cwd C:\w and {A: "1"} give: cd /d "C:\w" || exit 1 & set "A=1" & <command>.
        return parts.join(QStringLiteral(" & "));
    }
    if (cwd) {
        // A NUL cannot travel inside a shell argument.
        if (cwd->contains(QChar(0)))
            throw InvalidArgument(QCoreApplication::translate("GuestShellCommand",
                                                              "cwd cannot contain NUL characters."));
        parts << QStringLiteral("cd -- ") + shellQuoted(*cwd) + QStringLiteral(" || exit 1");
    }
    if (!environment.isEmpty()) {
        QStringList assignments;
        for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
            if (it.value().contains(QChar(0)))
                throw InvalidArgument(QStringLiteral("The value of ") + it.key()
                                      + QStringLiteral(" cannot contain NUL characters."));
            assignments << it.key() + u'=' + shellQuoted(it.value());
        }
        // Example: {A: "x y", B: "z"} gives: export A='x y' B='z'.
        parts << QStringLiteral("export ") + assignments.join(u' ');
    }
    if (parts.isEmpty())
        return command;
    parts << command;
    // The command goes last and unquoted, so it runs as shell text after cd and export.
    return parts.join(u'\n');
}

QString remotePath(const QString &path, VMOSType os)
{
    QString trimmed = trimmedWhitespace(path);
    if (trimmed.isEmpty())
        throw InvalidArgument(QStringLiteral("Missing required argument: path"));
    if (containsScalar(trimmed, isControl))
        throw InvalidArgument(QStringLiteral("path cannot contain control characters."));
    // Tested after trimming, so "dir/ " is still refused.
    if (trimmed.endsWith(u'/') || trimmed.endsWith(u'\\'))
        throw InvalidArgument(QStringLiteral("path must name a file, not a directory."));
    if (os == VMOSType::windows) {
        validateWindowsValue(trimmed, QStringLiteral("path"));
        // Backslashes are turned into "/" only after validation, so the returned path uses "/"
        // throughout.
        trimmed.replace(u'\\', u'/');
    }
    return trimmed;
}

QString posixKillableWrapper(const QString &command, const QString &marker)
{
    const QString pidFile = QStringLiteral("\"${TMPDIR:-/tmp}/") + marker + QStringLiteral(".pid\"");
    // $$ is the wrapping shell's process ID. The command runs in a child $SHELL, s=$? keeps its
    // exit status, and the PID file is removed before exiting with that status.
    return QStringLiteral("echo $$ > ") + pidFile + QStringLiteral("; \"${SHELL:-/bin/sh}\" -c ")
           + shellQuoted(command) + QStringLiteral("; s=$?; rm -f ") + pidFile
           + QStringLiteral("; exit $s");
}

QString posixKillCommand(const QString &marker)
{
    const QString pidFile = QStringLiteral("\"${TMPDIR:-/tmp}/") + marker + QStringLiteral(".pid\"");
    return QStringList{
        QStringLiteral("p=$(cat ") + pidFile + QStringLiteral(" 2>/dev/null); [ -n \"$p\" ] || exit 0"),
        QStringLiteral("kill -s TERM -- \"-$p\" 2>/dev/null || kill -s TERM \"$p\" 2>/dev/null"),
        QStringLiteral("sleep 1"),
        QStringLiteral("kill -s KILL -- \"-$p\" 2>/dev/null || kill -s KILL \"$p\" 2>/dev/null"),
        QStringLiteral("rm -f ") + pidFile + QStringLiteral("; true"),
    }.join(u'\n');
}

QString powershell(const QString &script)
{
    QByteArray utf16le;
    utf16le.reserve(script.size() * 2);
    for (QChar unit : script) {
        // -EncodedCommand takes Base64 of UTF-16LE, so each code unit is written low byte first.
        // Example: "a" becomes 0x61 0x00.
        utf16le.append(char(unit.unicode() & 0xFF));
        utf16le.append(char(unit.unicode() >> 8));
    }
    return QStringLiteral("powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass "
                          "-EncodedCommand ")
           + QString::fromLatin1(utf16le.toBase64());
}

QString fileSizeCommand(const QString &path, VMOSType os)
{
    if (os == VMOSType::windows) {
        // PowerShell also ends a quoted literal at the typographic quotes U+2018 to U+201B, so
        // the path travels as Base64 and never as literal text.
        const QString encoded = QString::fromLatin1(path.toUtf8().toBase64());
        return powershell(QStringLiteral("$p = [System.Text.Encoding]::UTF8.GetString("
                                         "[System.Convert]::FromBase64String('")
                          + encoded
                          + QStringLiteral("')); (Get-Item -LiteralPath $p -ErrorAction Stop).Length"));
    }
    const QString quoted = shellQuoted(path);
    // Anything that is not a regular file, folders included, gets the "No such file" message and
    // exit status 1.
    return QStringLiteral("if [ -f ") + quoted + QStringLiteral(" ]; then wc -c < ") + quoted
           + QStringLiteral(" | tr -d ' '; else echo \"No such file: \"") + quoted
           + QStringLiteral(" >&2; exit 1; fi");
}

} // namespace halvane::GuestShellCommand
