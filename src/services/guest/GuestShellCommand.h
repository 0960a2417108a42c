#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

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

} // namespace GuestShellCommand

} // namespace halvane
