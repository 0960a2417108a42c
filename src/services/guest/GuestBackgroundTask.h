#pragma once

#include "models/RecordValueTypes.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace halvane {

// How a long-running command lives inside a guest: its folder there, the single command lines
// that start it, read its state and output, stop it and remove it, and the parsers of what
// those lines print. The host keeps only the task's identifier, the guest process ID and how
// far it has read (GuestTaskManager.h).
//
// Identifiers are 12 lower-case hexadecimal digits; they stand unquoted in the scripts, so
// they never hold anything but letters and digits.
//
// POSIX task folders sit in the guest's shared temporary folder. Every POSIX script first
// checks that "halvane-tasks" and the task folder are directories of the guest user's own and
// not links, and only then trusts pid, pgid or output there: otherwise another guest account
// could plant a process group for cancel to signal or a link for the cleanup to follow. The
// start line then exits 1, the read script exits 4 as for a missing task, and cancel and
// cleanup do nothing.
//
// Stateless; any thread.
namespace GuestBackgroundTask {

// Bytes of each output file that one read asks for.
inline constexpr qint64 readPieceBytes = 65'536;
// The longest Windows start line cmd.exe is given.
inline constexpr qsizetype windowsCommandLineLimit = 8000;
// What the read script prints on standard error (and exit status 4) when the folder is gone.
inline const QString missingMarker = QStringLiteral("halvane-task-missing");
inline constexpr int missingExitCode = 4;

// The parsed answer of the read script.
struct Poll
{
    std::optional<qint64> exitCode; // none while no exit status was recorded
    bool isAlive = false;
    QByteArray stdout; // the next piece of each output file
    QByteArray stderr;

    bool operator==(const Poll &) const = default;
};

struct Decoded
{
    QString text;
    qsizetype consumed = 0; // bytes of the input used; the rest waits for the next piece

    bool operator==(const Decoded &) const = default;
};

// POSIX: "${TMPDIR:-/tmp}/halvane-tasks/<id>" (expanded by the guest shell each time);
// Windows: "halvane-tasks\<id>", relative to the user's temporary folder.
QString directory(const QString &id, VMOSType os);

// The start line; it prints "pid=" and the guest process ID. Throws
// GuestShellCommand::InvalidArgument when the Windows line would exceed 8000 characters.
QString startCommand(const QString &id, const QString &command, VMOSType os);
QString windowsStartCommand(const QString &id, const QString &command);

// The read script for the given offsets (bytes consumed so far of out and err). It prints
// "rc=", "alive=", "out=" and "err=" lines; a missing task exits 4.
QString readCommand(const QString &id, VMOSType os, qint64 stdoutOffset, qint64 stderrOffset);

// Windows: taskkill of the whole process tree of `guestPID`. POSIX: TERM, one second, KILL to
// the recorded process group and process; always exits 0 and leaves the output in place.
QString cancelCommand(const QString &id, VMOSType os, qint64 guestPID);

// Removes the task folder.
QString cleanupCommand(const QString &id, VMOSType os);

// The process ID of the first line that begins with "pid=", or none.
std::optional<qint64> parseStartedPID(const QString &output);

// None unless "alive", "out" and "err" are there and both outputs are valid base64.
std::optional<Poll> parsePoll(const QString &output);

// The longest prefix of `bytes` (at most three bytes left over) that decodes cleanly in
// `encodingName`; when none does, everything decoded as UTF-8 with replacement characters.
Decoded decode(const QByteArray &bytes, const QString &encodingName);

} // namespace GuestBackgroundTask

} // namespace halvane
