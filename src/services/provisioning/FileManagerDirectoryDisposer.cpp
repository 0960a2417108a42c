/*
 * Disposes of a VM directory, either by moving it to the Trash through QFile or by erasing it with
 * POSIX calls made relative to open descriptors. erase() handles the top entry, and
 * removeContents() recurses depth first through directory descriptors without ever following a
 * symbolic link. Every failure becomes a FileError through fail(), which takes its kind from
 * kindFor() and its reason from the system's message for errno.
 */
#include "services/provisioning/FileManagerDirectoryDisposer.h"

#include "core/files/FileIO.h"

#include <QCoreApplication>
#include <QFile>
#include <QScopeGuard>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

QString reasonFor(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

FileError::Kind kindFor(int error)
{
    // Anything not listed, ENOTEMPTY or ELOOP for example, is reported as WriteFailed.
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return FileError::Kind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return FileError::Kind::PermissionDenied;
    default:
        return FileError::Kind::WriteFailed;
    }
}

[[noreturn]] void fail(int error, const QString &path)
{
    throw FileError(kindFor(error), path, reasonFor(error));
}

// Empties the directory open as `fd` (taken over and closed) depth first, relative to the
// descriptor, so a link swapped in during the walk is removed rather than followed.
void removeContents(int fd, const QString &path)
{
    // On success the DIR owns fd and closedir closes it; on failure fd is closed here before
    // throwing.
    DIR *directory = ::fdopendir(fd);
    if (!directory) {
        const int error = errno;
        ::close(fd);
        fail(error, path);
    }
    const auto closeDirectory = qScopeGuard([directory] { ::closedir(directory); });
    for (;;) {
        // readdir returns null both at the end and on an error; clearing errno first tells the two
        // apart.
        errno = 0;
        const dirent *entry = ::readdir(directory);
        if (!entry) {
            if (errno != 0)
                fail(errno, path);
            break;
        }
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const QString childPath = path + u'/' + QFile::decodeName(name);
        struct stat info {};
        // The entry's type is read without following links, so a link to a directory is unlinked
        // like a file.
        if (::fstatat(::dirfd(directory), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            fail(errno, childPath);
        if (S_ISDIR(info.st_mode)) {
            // O_NOFOLLOW makes the open fail if the entry was swapped for a link after fstatat,
            // instead of descending into the link's target. Each level of recursion holds one
            // descriptor until its directory is empty.
            const int child = ::openat(::dirfd(directory), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                fail(errno, childPath);
            removeContents(child, childPath);
            // The child can be removed as a directory only once its contents are gone.
            if (::unlinkat(::dirfd(directory), name, AT_REMOVEDIR) != 0)
                fail(errno, childPath);
        } else if (::unlinkat(::dirfd(directory), name, 0) != 0) {
            fail(errno, childPath);
        }
    }
}

void erase(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0)
        fail(errno, path);
    // A file or link at the top is unlinked, and nothing else is touched.
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(native.constData()) != 0)
            fail(errno, path);
        return;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(errno, path);
    removeContents(fd, path);
    // The now-empty directory is removed by path after its contents went through the descriptor.
    if (::rmdir(native.constData()) != 0)
        fail(errno, path);
}

} // namespace

std::optional<QString> FileManagerDirectoryDisposer::dispose(const QString &directory, bool permanently)
{
    if (permanently) {
        erase(directory);
        return std::nullopt;
    }
    // Checked first, so a missing item throws NotFound (ENOENT) rather than a generic Trash
    // failure.
    struct stat info {};
    if (::lstat(QFile::encodeName(directory).constData(), &info) != 0)
        fail(errno, directory);
    QFile item(directory);
    if (!item.moveToTrash()) {
        // Qt's permissions error maps to PermissionDenied and any other error to WriteFailed; an
        // empty Qt message is replaced by a translated one.
        throw FileError(item.error() == QFileDevice::PermissionsError ? FileError::Kind::PermissionDenied
                                                                      : FileError::Kind::WriteFailed,
                        directory,
                        item.errorString().isEmpty()
                            ? QCoreApplication::translate("FileManagerDirectoryDisposer",
                                                          "The item could not be moved to the Trash.")
                            : item.errorString());
    }
    // After a successful move QFile names the item's place in the Trash.
    const QString inTrash = item.fileName();
    // No name, or the unchanged original path, means the item's place in the Trash is unknown,
    // which is reported as nothing.
    if (inTrash.isEmpty() || inTrash == directory)
        return std::nullopt;
    return inTrash;
}

} // namespace halvane
