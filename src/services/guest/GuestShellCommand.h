#pragma once

#include "core/errors/Error.h"
#include "models/RecordValueTypes.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvane {

// Guest command texts that the host composes. Every path is passed as one single-quoted
// POSIX shell word, so nothing in it is expanded, and after "--" where a command takes
// options, so a path that begins with "-" stays a path.
namespace GuestShellCommand {

// Base64 text is cut into pieces of this many characters: each piece is one command line.
inline constexpr qsizetype uploadPieceLength = 98'304;
inline const QString uploadSuffix = QStringLiteral(".halvane-upload");

// `text` as one single-quoted shell word ("'" inside written as '\'').
QString shellQuoted(const QString &text);

// The commands that write `data` to `path` through a command channel: one or more that
// decode Base64 pieces into path + ".halvane-upload", then one that moves it onto `path`.
// Empty data still writes (an empty file) and moves.
QStringList agentUploadCommands(const QByteArray &data, const QString &path);

// Removes what an interrupted upload to `path` left behind.
QString agentUploadCleanupCommand(const QString &path);

// One script that prints the file at `path` as Base64 without line breaks. A missing file
// exits 1 with "No such file: <path>" on standard error; one larger than `maximumBytes` exits 3
// with "halvane-too-large=<size>".
QString agentDownloadCommand(const QString &path, qint64 maximumBytes);

// A request that cannot be turned into a guest command line; the message is the sentence an
// automation client reads.
class InvalidArgument final : public Error
{
public:
    explicit InvalidArgument(QString message) : m_message(std::move(message)) {}

    static inline const QString Domain = QStringLiteral("com.halvane.guest.shell-command");

    const QString &message() const { return m_message; }
    QString domain() const override { return Domain; }
    int code() const override { return 1; }
    QString description() const override { return m_message; }
    void raise() const override { throw *this; }
    InvalidArgument *clone() const override { return new InvalidArgument(*this); }

    bool operator==(const InvalidArgument &other) const { return m_message == other.m_message; }

private:
    QString m_message;
};

// `command` run in `cwd` with `environment` set, for the guest's shell (cmd.exe on Windows,
// a POSIX shell otherwise). Throws InvalidArgument for a name or value the shell would
// misread. Without a folder and variables the command comes back unchanged.
QString compose(const QString &command, const std::optional<QString> &cwd,
                const QMap<QString, QString> &environment, VMOSType os);

// A guest file path as a user gave it, trimmed (and with "/" for "\" on Windows); throws
// InvalidArgument when it is empty, holds control characters or names a folder.
QString remotePath(const QString &path, VMOSType os);

// Refuses what cmd.exe would interpret inside a value: '"', '%' and control characters.
void validateWindowsValue(const QString &value, const QString &what);

// ASCII letters, digits and "_", not starting with a digit.
bool isValidEnvironmentName(const QString &name);

// Runs `command` under the guest user's shell and records the wrapping shell's process under
// `marker` in the guest's temporary folder, so posixKillCommand() can stop it later.
// `marker` is inserted as it stands: letters, digits and hyphens only.
QString posixKillableWrapper(const QString &command, const QString &marker);

// Stops the process group recorded under `marker` (TERM, one second, KILL); always exits 0.
QString posixKillCommand(const QString &marker);

// The cmd.exe line that runs `script` in PowerShell through -EncodedCommand.
QString powershell(const QString &script);

// Prints the size in bytes of the file at `path`; fails with a message on standard error
// when there is no such file.
QString fileSizeCommand(const QString &path, VMOSType os);

} // namespace GuestShellCommand

} // namespace halvane
