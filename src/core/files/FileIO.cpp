#include "core/files/FileIO.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

FileError::FileError(Kind kind, QString path, QString reason)
    : m_kind(kind), m_path(std::move(path)), m_reason(std::move(reason))
{
}

QString FileError::description() const
{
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
    return FileError(kindForErrno(error, fallback), std::move(path), QString::fromLocal8Bit(std::strerror(error)));
}

namespace files {

namespace {

QString reasonForErrno(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void refuseSymbolicLink(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISLNK(status.st_mode))
        throw FileError(FileError::Kind::SymbolicLink, path);
}

// Opens without following a link at the last component and without blocking on a FIFO or a
// device, then insists on a regular file. The descriptor is returned in blocking mode.
int openChecked(const QString &path, int flags, FileError::Kind failure, struct stat &info)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        // A FIFO opened for writing without a reader.
        if (error == ENXIO)
            throw FileError(FileError::Kind::NotRegularFile, path);
        throw FileError(kindForErrno(error, failure), path, reasonForErrno(error));
    }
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
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        throw FileError(failure, path, reasonForErrno(error));
    }
    return fd;
}

} // namespace

void writeAtomically(const QString &path, const QByteArray &data,
                     std::optional<QFileDevice::Permissions> permissions)
{
    // QSaveFile resolves a symbolic link and would replace the file it points to, which may lie
    // outside the folder the caller meant; refuse it as read() and writeInPlace() do.
    refuseSymbolicLink(path);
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

void syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw FileError(kindForErrno(error, FileError::Kind::WriteFailed), folder, reasonForErrno(error));
    }
    int result = 0;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    const int error = result != 0 ? errno : 0;
    ::close(fd);
    // A file system that cannot sync a folder (EINVAL) keeps nothing more to wait for.
    if (error != 0 && error != EINVAL && error != EROFS)
        throw FileError(FileError::Kind::WriteFailed, folder, reasonForErrno(error));
}

void writeInPlace(const QString &path, const QByteArray &data)
{
    // O_NONBLOCK: opening a FIFO without a reader fails at once instead of blocking, and one with
    // a reader is refused below. Truncation waits until the file is known to be a regular one.
    struct stat info {};
    const int fd = openChecked(path, O_WRONLY | O_CREAT, FileError::Kind::WriteFailed, info);
    if (::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        throw FileError(FileError::Kind::WriteFailed, path, reasonForErrno(error));
    }
    qsizetype written = 0;
    while (written < data.size()) {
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
    if (::close(fd) != 0) {
        const int error = errno;
        throw FileError(FileError::Kind::WriteFailed, path, reasonForErrno(error));
    }
}

void makePrivateFolder(const QString &path)
{
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent))
        throw FileError(FileError::Kind::WriteFailed, parent, QStringLiteral("could not create the folder"));
    const QByteArray native = QFile::encodeName(path);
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
    if (status.st_uid != ::geteuid())
        throw FileError(FileError::Kind::PermissionDenied, path, QStringLiteral("It belongs to another user."));
    if ((status.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        const int error = errno;
        throw FileError(FileError::Kind::PermissionDenied, path, reasonForErrno(error));
    }
}

QByteArray read(const QString &path, qint64 limit)
{
    struct stat info {};
    const int fd = openChecked(path, O_RDONLY, FileError::Kind::ReadFailed, info);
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
        if (data.size() + n > limit) {
            ::close(fd);
            throw FileError(FileError::Kind::TooLarge, path);
        }
        data.append(buffer, n);
    }
    ::close(fd);
    return data;
}

} // namespace files

} // namespace halvane
