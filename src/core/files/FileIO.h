#pragma once

#include "core/errors/Error.h"

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <functional>
#include <optional>

namespace halvane {

// A file-system failure with the path and the system's reason.
class FileError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.file");

    enum class Kind { NotFound, PermissionDenied, ReadFailed, WriteFailed, TooLarge, NotRegularFile,
                      SymbolicLink, Other };

    FileError(Kind kind, QString path, QString reason = {});
    // The error for a failed system call on `path`, its kind taken from errno's value.
    static FileError fromErrno(int error, QString path, Kind fallback = Kind::Other);

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    Kind kind() const { return m_kind; }
    const QString &path() const { return m_path; }
    const QString &reason() const { return m_reason; }

    void raise() const override { throw *this; }
    FileError *clone() const override { return new FileError(*this); }

private:
    Kind m_kind;
    QString m_path;
    QString m_reason;
};

namespace files {

// Replaces `path` in one step (temporary file, fsync, rename, fsync of the folder); readers
// see the old or the new file, never a mix, and once it returns the new file survives a power
// loss. `permissions` applies to the new file (else 0644 less the umask).
void writeAtomically(const QString &path, const QByteArray &data,
                     std::optional<QFileDevice::Permissions> permissions = std::nullopt);

// Flushes the data of a file (never through a symbolic link) to the disk. Throws FileError.
void syncFile(const QString &path);

// Flushes a folder's entries (files made, renamed or removed in it) to the disk. Throws
// FileError; a file system that cannot do it for folders counts as done.
void syncFolder(const QString &folder);

// Removes the file (a link itself, never what it leads to) and syncs its folder, so that it
// stays gone after a power loss; a missing file is no error. Throws FileError.
void removeDurably(const QString &path);

// Writes in place, creating or truncating the file; refuses to follow a symbolic link.
void writeInPlace(const QString &path, const QByteArray &data);

// Reads a whole regular file of at most `limit` bytes without following a symbolic link at
// the last path component.
QByteArray read(const QString &path, qint64 limit = 64 * 1024 * 1024);

// A folder only this user can enter: created 0700 (parents as needed) when missing; an
// existing one must be a real folder (not a symbolic link) owned by this user, and loses any
// group and other access. Throws FileError.
void makePrivateFolder(const QString &path);

// Copies the regular file `from` to `to` with its size, its permission bits and its holes:
// only the stretches that hold data (SEEK_DATA/SEEK_HOLE) are written, so a sparse disk image
// takes no more room than its data. Where the file system can, blocks are shared instead
// (FICLONE, copy_file_range). The copy is made in a hidden temporary file beside `to`
// (".<name>.copying-<8 hex digits>"), synced and then renamed over `to`, so `to` is never seen
// half written. `from` must not be a symbolic link. `isCancelled`, asked before every piece of
// at most 64 MiB, ends the copy with CancelledError. Throws FileError; a failed or cancelled
// copy leaves no temporary file behind.
void copyKeepingHoles(const QString &from, const QString &to, const std::function<bool()> &isCancelled = {});

// When this process started, in nanoseconds since the epoch (the clock of file times). A work
// file whose times are older was left by an earlier run, whose operations cannot be running:
// the application runs once per user.
qint64 processStartNanoseconds();

// Owner-only permissions for files that hold secrets.
constexpr QFileDevice::Permissions OwnerReadWrite = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace files

} // namespace halvane
