/*
 * Linux file helpers built on raw system calls, with failures reported as FileError. openChecked
 * is the shared entry for reading and writing in place: it opens without following a final
 * symbolic link and never blocks on a FIFO or device, then insists on a regular file. Replacements
 * go through a temporary file and a rename, then a sync of the folder, so they survive a power
 * loss. copyKeepingHoles walks only the data stretches of the source, in kernel copies where
 * possible, and polls cancellation between pieces. The realtime clock is read once at static
 * initialisation and exposed to tell this run's work files from older ones.
 */
#include "core/files/FileIO.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace halvane {

FileError::FileError(Kind kind, QString path, QString reason)
    : m_kind(kind), m_path(std::move(path)), m_reason(std::move(reason))
{
}

QString FileError::description() const
{
    // Each template holds %1 for the path. A non-empty reason follows after a space: NotFound for
    // "/a" with reason "No such file or directory" gives "The file “/a” does not exist. No such
    // file or directory".
    QString text;
    switch (m_kind) {
    case Kind::NotFound:
        text = QCoreApplication::translate("FileError", "The file “%1” does not exist.");
        break;
    case Kind::PermissionDenied:
        text = QCoreApplication::translate("FileError", "You don’t have permission to access “%1”.");
        break;
    case Kind::ReadFailed:
        text = QCoreApplication::translate("FileError", "The file “%1” could not be read.");
        break;
    case Kind::WriteFailed:
        text = QCoreApplication::translate("FileError", "The file “%1” could not be written.");
        break;
    case Kind::TooLarge:
        text = QCoreApplication::translate("FileError", "The file “%1” is too large.");
        break;
    case Kind::NotRegularFile:
        text = QCoreApplication::translate("FileError", "“%1” is not a regular file.");
        break;
    case Kind::SymbolicLink:
        text = QCoreApplication::translate("FileError", "“%1” is a symbolic link, which is not allowed here.");
        break;
    case Kind::Other:
        text = QCoreApplication::translate("FileError", "The file “%1” could not be used.");
        break;
    }
    text = text.arg(m_path);
    if (!m_reason.isEmpty())
        text += u' ' + m_reason;
    return text;
}

namespace {

// ENOTDIR means some component of the path is not a folder, so the file counts as missing. ELOOP
// is what open gives with O_NOFOLLOW when the last component is a link. Every other errno takes
// the caller's fallback kind.
FileError::Kind kindForErrno(int error, FileError::Kind fallback)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return FileError::Kind::NotFound;
    case EACCES:
    case EPERM:
        return FileError::Kind::PermissionDenied;
    case ELOOP:
        return FileError::Kind::SymbolicLink;
    default:
        return fallback;
    }
}

} // namespace

FileError FileError::fromErrno(int error, QString path, Kind fallback)
{
    // The reason is the strerror text, decoded from the local 8-bit encoding.
    return FileError(kindForErrno(error, fallback), std::move(path), QString::fromLocal8Bit(std::strerror(error)));
}

namespace files {

namespace {

// Taken during static initialisation, before this process can have made any file.
const qint64 processStart = [] {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Seconds times 10^9 plus the nanoseconds: tv_sec 2 and tv_nsec 5 give 2000000005.
    // CLOCK_REALTIME is the clock that file times use.
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}();

QString reasonForErrno(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void refuseSymbolicLink(const QString &path)
{
    struct stat status {};
    // lstat does not follow the link. A path that cannot be stat'ed, such as a missing file, is
    // not refused here; the caller's open reports it instead.
    if (::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISLNK(status.st_mode))
        throw FileError(FileError::Kind::SymbolicLink, path);
}

// Opens without following a link at the last component and without blocking on a FIFO or a
// device, then insists on a regular file. The descriptor is returned in blocking mode.
int openChecked(const QString &path, int flags, FileError::Kind failure, struct stat &info)
{
    const QByteArray native = QFile::encodeName(path);
    // Mode 0644, less the umask, applies only when the flags include O_CREAT.
    const int fd = ::open(native.constData(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        // A FIFO opened for writing without a reader.
        if (error == ENXIO)
            throw FileError(FileError::Kind::NotRegularFile, path);
        throw FileError(kindForErrno(error, failure), path, reasonForErrno(error));
    }
    // fstat works on the descriptor, so the type check applies to what was actually opened, not to
    // whatever the path names now.
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        throw FileError(failure, path, reasonForErrno(error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw FileError(FileError::Kind::NotRegularFile, path);
    }
    const int status = ::fcntl(fd, F_GETFL);
    // Only O_NONBLOCK is cleared; the other status flags read back by F_GETFL are kept.
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        throw FileError(failure, path, reasonForErrno(error));
    }
    return fd;
}

// The piece size sets how often cancellation is polled. The buffer size applies only to the
// read-and-write fallback.
constexpr qint64 copyPieceSize = 64 * 1024 * 1024;
constexpr qsizetype copyBufferSize = 1024 * 1024;

// Copies `length` bytes at `offset` of `in` to the same offset of `out`: in the kernel while
// the pair of file systems allows it (`inKernel` is cleared for good when it does not), else
// through `buffer`.
void copyStretch(int in, int out, qint64 offset, qint64 length, bool &inKernel, QByteArray &buffer,
                 const QString &from, const QString &to)
{
    while (length > 0) {
        if (inKernel) {
            loff_t inOffset = offset;
            loff_t outOffset = offset;
            // Explicit offsets are advanced by the call itself and leave both file positions
            // alone. The call may copy fewer bytes than asked, so the loop continues with the
            // rest.
            const ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset, size_t(length), 0);
            if (n > 0) {
                offset += n;
                length -= n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // These errors mean the kernel cannot copy between this pair, for example across file
            // systems. inKernel is a reference, so every later stretch of the same copy uses the
            // buffer.
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                inKernel = false;
                continue;
            }
            // A zero return before `length` is done means the source ended early.
            if (n == 0)
                throw FileError(FileError::Kind::ReadFailed, from,
                                QCoreApplication::translate("FileError", "It became shorter while it was copied."));
            throw FileError::fromErrno(errno, to, FileError::Kind::WriteFailed);
        }
        // The buffer is allocated only once the fallback is first needed, then reused for every
        // later stretch.
        if (buffer.isEmpty())
            buffer.resize(copyBufferSize);
        // pread at an explicit offset does not depend on the file position.
        const ssize_t got = ::pread(in, buffer.data(), size_t(std::min<qint64>(length, buffer.size())), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw FileError::fromErrno(errno, from, FileError::Kind::ReadFailed);
        if (got == 0)
            throw FileError(FileError::Kind::ReadFailed, from,
                            QCoreApplication::translate("FileError", "It became shorter while it was copied."));
        for (ssize_t written = 0; written < got;) {
            const ssize_t n = ::pwrite(out, buffer.constData() + written, size_t(got - written), off_t(offset + written));
            if (n < 0 && errno == EINTR)
                continue;
            // A zero-byte write makes no progress, so it is reported as EIO rather than retried
            // forever.
            if (n <= 0)
                throw FileError::fromErrno(n < 0 ? errno : EIO, to, FileError::Kind::WriteFailed);
            written += n;
        }
        offset += got;
        length -= got;
    }
}

// The data stretches of `in`, each copied in pieces with `isCancelled` asked before each.
void copyDataStretches(int in, int out, qint64 size, const std::function<bool()> &isCancelled, const QString &from,
                       const QString &to)
{
    // Starts by trying the kernel copy; copyStretch switches this off for the remainder once the
    // file systems refuse it.
    bool inKernel = true;
    QByteArray buffer;
    for (qint64 offset = 0; offset < size;) {
        // SEEK_DATA gives the first data at or after `offset`. ENXIO means there is no more data
        // before the end.
        off_t data = ::lseek(in, off_t(offset), SEEK_DATA);
        off_t hole = size;
        if (data < 0) {
            if (errno == ENXIO)
                return; // a hole up to the end
            // EINVAL or EOPNOTSUPP means the file system cannot answer. Any other error is a real
            // read failure.
            if (errno != EINVAL && errno != EOPNOTSUPP)
                throw FileError::fromErrno(errno, from, FileError::Kind::ReadFailed);
            data = off_t(offset); // the file system cannot tell: all of it is data
        } else {
            // SEEK_HOLE gives the end of this data stretch.
            hole = ::lseek(in, data, SEEK_HOLE);
            if (hole < 0)
                throw FileError::fromErrno(errno, from, FileError::Kind::ReadFailed);
        }
        // Clipped to the size taken at open, so data appended since then is not copied.
        const qint64 end = std::min<qint64>(hole, size);
        for (qint64 at = data; at < end;) {
            // Polled before each piece: a 200 MiB stretch is asked four times, for pieces of 64,
            // 64, 64 and 8 MiB.
            if (isCancelled && isCancelled())
                throw CancelledError();
            const qint64 piece = std::min(copyPieceSize, end - at);
            copyStretch(in, out, at, piece, inKernel, buffer, from, to);
            at += piece;
        }
        // The max guarantees progress when `end` does not pass `offset`, so the outer loop cannot
        // spin.
        offset = std::max<qint64>(end, offset + 1);
    }
}

} // namespace

void writeAtomically(const QString &path, const QByteArray &data,
                     std::optional<QFileDevice::Permissions> permissions)
{
    // QSaveFile resolves a symbolic link and would replace the file it points to, which may lie
    // outside the folder the caller meant; refuse it as read() and writeInPlace() do.
    refuseSymbolicLink(path);
    // QSaveFile writes to a temporary file; commit() renames it over `path`. cancelWriting()
    // discards that temporary and leaves `path` untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileError(FileError::Kind::WriteFailed, path, file.errorString());
    if (permissions && !file.setPermissions(*permissions)) {
        file.cancelWriting();
        throw FileError(FileError::Kind::WriteFailed, path, file.errorString());
    }
    if (file.write(data) != data.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw FileError(FileError::Kind::WriteFailed, path, reason);
    }
    // A link put in place while the data was written would still be followed by the rename.
    try {
        refuseSymbolicLink(path);
    } catch (...) {
        file.cancelWriting();
        throw;
    }
    if (!file.commit())
        throw FileError(FileError::Kind::WriteFailed, path, file.errorString());
    // The rename is an entry of the folder: until the folder reaches the disk, a power loss
    // can bring the old file back, or lose a file written for the first time.
    syncFolder(QFileInfo(path).absolutePath());
}

namespace {

// fsync of what `flags` opens at `path`; the errno of the open or of the sync, else 0.
int syncOpened(const QString &path, int flags)
{
    // Returns the errno instead of throwing, so each caller chooses which failures to tolerate.
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int result = 0;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    // errno is captured before close(), which could overwrite it.
    const int error = result != 0 ? errno : 0;
    ::close(fd);
    return error;
}

} // namespace

void syncFile(const QString &path)
{
    // With O_NOFOLLOW a link fails with ELOOP, which kindForErrno turns into SymbolicLink.
    if (const int error = syncOpened(path, O_RDONLY | O_NOFOLLOW))
        throw FileError(kindForErrno(error, FileError::Kind::WriteFailed), path, reasonForErrno(error));
}

void syncFolder(const QString &folder)
{
    // O_DIRECTORY makes a non-folder fail with ENOTDIR. EROFS is also tolerated: a read-only file
    // system holds nothing unflushed.
    const int error = syncOpened(folder, O_RDONLY | O_DIRECTORY);
    // A file system that cannot sync a folder (EINVAL) keeps nothing more to wait for.
    if (error != 0 && error != EINVAL && error != EROFS)
        throw FileError(kindForErrno(error, FileError::Kind::WriteFailed), folder, reasonForErrno(error));
}

void removeDurably(const QString &path)
{
    if (::unlink(QFile::encodeName(path).constData()) != 0) {
        // Already gone: nothing was changed, so there is nothing to sync.
        if (errno == ENOENT)
            return;
        throw FileError::fromErrno(errno, path);
    }
    syncFolder(QFileInfo(path).absolutePath());
}

void writeInPlace(const QString &path, const QByteArray &data)
{
    // O_NONBLOCK: opening a FIFO without a reader fails at once instead of blocking, and one with
    // a reader is refused below. Truncation waits until the file is known to be a regular one.
    struct stat info {};
    // No O_TRUNC: a new file is created 0644 less the umask, and an existing one keeps its
    // contents until the ftruncate below.
    const int fd = openChecked(path, O_WRONLY | O_CREAT, FileError::Kind::WriteFailed, info);
    if (::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        throw FileError(FileError::Kind::WriteFailed, path, reasonForErrno(error));
    }
    qsizetype written = 0;
    while (written < data.size()) {
        // Loops over partial writes until every byte is written.
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            throw FileError(FileError::Kind::WriteFailed, path, reasonForErrno(error));
        }
        written += n;
    }
    // The error from close() is reported too, since a write failure can surface only there.
    if (::close(fd) != 0) {
        const int error = errno;
        throw FileError(FileError::Kind::WriteFailed, path, reasonForErrno(error));
    }
}

void makePrivateFolder(const QString &path)
{
    const QString parent = QFileInfo(path).absolutePath();
    // mkpath creates any missing parents with ordinary permissions; only the last component is
    // made private.
    if (!QDir().mkpath(parent))
        throw FileError(FileError::Kind::WriteFailed, parent, QStringLiteral("could not create the folder"));
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is accepted, and the checks below judge whatever entry already exists at the path.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        throw FileError(kindForErrno(error, FileError::Kind::WriteFailed), path, reasonForErrno(error));
    }
    struct stat status {};
    if (::lstat(native.constData(), &status) != 0) {
        const int error = errno;
        throw FileError(kindForErrno(error, FileError::Kind::Other), path, reasonForErrno(error));
    }
    if (S_ISLNK(status.st_mode))
        throw FileError(FileError::Kind::SymbolicLink, path);
    if (!S_ISDIR(status.st_mode))
        throw FileError(FileError::Kind::Other, path, QStringLiteral("It is not a folder."));
    // Compared with the effective uid, the one that owns the files this process creates.
    if (status.st_uid != ::geteuid())
        throw FileError(FileError::Kind::PermissionDenied, path, QStringLiteral("It belongs to another user."));
    // Runs only when group or other bits are set: 0755 & 077 is 055, so the folder is changed to
    // 0700.
    if ((status.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        const int error = errno;
        throw FileError(FileError::Kind::PermissionDenied, path, reasonForErrno(error));
    }
}

void copyKeepingHoles(const QString &from, const QString &to, const std::function<bool()> &isCancelled)
{
    struct stat info {};
    const int in = openChecked(from, O_RDONLY, FileError::Kind::ReadFailed, info);
    const QFileInfo target(to);
    // The temporary sits in the target's folder, so the rename stays on one file system. A random
    // 32-bit value as eight zero-padded hex digits gives a name such as
    // ".disk.img.copying-00001a2b".
    const QString temporary = target.dir().filePath(
        QStringLiteral(".%1.copying-%2").arg(target.fileName()).arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0')));
    const QByteArray nativeTemporary = QFile::encodeName(temporary);
    // O_EXCL fails on an existing name instead of reusing it. Mode 0600 keeps the partial copy
    // private until fchmod sets the final bits.
    const int out = ::open(nativeTemporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        throw FileError::fromErrno(error, to, FileError::Kind::WriteFailed);
    }
    // Set just before close(), so the handler below never closes `out` a second time when close()
    // itself fails.
    bool outClosed = false;
    try {
        // A clone shares every block and keeps the holes by itself.
        if (::ioctl(out, FICLONE, in) != 0) {
            // The size is set first, so the holes that are skipped, including a trailing one, read
            // back as zeros.
            if (::ftruncate(out, info.st_size) != 0)
                throw FileError::fromErrno(errno, to, FileError::Kind::WriteFailed);
            copyDataStretches(in, out, qint64(info.st_size), isCancelled, from, to);
        }
        // Only the 0777 permission bits are taken from the source. The fsync makes the data
        // durable before the rename makes the copy visible.
        if (::fchmod(out, info.st_mode & 0777) != 0 || ::fsync(out) != 0)
            throw FileError::fromErrno(errno, to, FileError::Kind::WriteFailed);
        outClosed = true;
        if (::close(out) != 0)
            throw FileError::fromErrno(errno, to, FileError::Kind::WriteFailed);
    } catch (...) {
        // Cleanup before rethrowing, CancelledError included: the temporary is removed and the
        // source is closed.
        if (!outClosed)
            ::close(out);
        ::unlink(nativeTemporary.constData());
        ::close(in);
        throw;
    }
    ::close(in);
    // rename replaces `to` in one step; on failure the temporary is removed so that nothing is
    // left behind.
    if (::rename(nativeTemporary.constData(), QFile::encodeName(to).constData()) != 0) {
        const int error = errno;
        ::unlink(nativeTemporary.constData());
        throw FileError::fromErrno(error, to, FileError::Kind::WriteFailed);
    }
    syncFolder(target.absolutePath());
}

QByteArray read(const QString &path, qint64 limit)
{
    struct stat info {};
    const int fd = openChecked(path, O_RDONLY, FileError::Kind::ReadFailed, info);
    // The first size check uses fstat, before any reading.
    if (info.st_size > limit) {
        ::close(fd);
        throw FileError(FileError::Kind::TooLarge, path);
    }
    QByteArray data;
    data.reserve(qsizetype(info.st_size));
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            throw FileError(FileError::Kind::ReadFailed, path, reasonForErrno(error));
        }
        if (n == 0)
            break;
        // Checked again while reading, because the file can grow after the fstat.
        if (data.size() + n > limit) {
            ::close(fd);
            throw FileError(FileError::Kind::TooLarge, path);
        }
        data.append(buffer, n);
    }
    ::close(fd);
    return data;
}

qint64 processStartNanoseconds()
{
    // This is the value captured at static initialisation; it never changes during the run.
    return processStart;
}

} // namespace files

} // namespace halvane
