/*
 * Answers questions about the files a WebDAV share serves, either beneath a share's root or by
 * plain path. Every description goes through describe, which calls statx on a directory descriptor
 * plus a path, so an item opened by openBeneath is described through its own descriptor with an
 * empty path. The share-relative checks build on openBeneath and readBeneath, while the plain-path
 * checks use stat. openRegularFileBeneath adds a second, readable descriptor for serving bytes.
 */
#include "engine/qemu/fileserver/WebDAVFileInfo.h"

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::WebDAVFileInfo {

namespace {

// Truncates to whole milliseconds: tv_sec 2 and tv_nsec 500000000 give 2500 ms.
QDateTime fromTimestamp(const statx_timestamp &stamp)
{
    return QDateTime::fromMSecsSinceEpoch(stamp.tv_sec * 1000 + stamp.tv_nsec / 1000000, Qt::UTC);
}

// With flags 0 links are followed, so a link is described by its target. A missing modification
// time reads as the epoch, a missing birth time falls back to the modification time, and folders
// report length 0.
std::optional<Metadata> describe(int directory, const char *path, int flags)
{
    struct statx status{};
    if (::statx(directory, path, flags, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &status) != 0)
        return std::nullopt;
    Metadata metadata;
    metadata.isCollection = S_ISDIR(status.stx_mode);
    metadata.isRegularFile = S_ISREG(status.stx_mode);
    metadata.contentLength = metadata.isCollection ? 0 : quint64(status.stx_size);
    const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    metadata.modified = (status.stx_mask & STATX_MTIME) ? fromTimestamp(status.stx_mtime) : epoch;
    metadata.created = (status.stx_mask & STATX_BTIME) ? fromTimestamp(status.stx_btime) : metadata.modified;
    return metadata;
}

} // namespace

std::optional<Metadata> read(const QString &path)
{
    return describe(AT_FDCWD, QFile::encodeName(path).constData(), 0);
}

// AT_EMPTY_PATH with "" describes the descriptor itself, O_PATH ones included.
std::optional<Metadata> read(int fd)
{
    return describe(fd, "", AT_EMPTY_PATH);
}

std::optional<Opened> openBeneath(const QString &root, const QString &relativePath)
{
    Opened opened;
    opened.fd = ShareFiles::open(root, relativePath, O_PATH);
    if (!opened.fd.isValid())
        return std::nullopt;
    const std::optional<Metadata> metadata = read(opened.fd.get());
    if (!metadata)
        return std::nullopt;
    opened.metadata = *metadata;
    return opened;
}

std::optional<Metadata> readBeneath(const QString &root, const QString &relativePath)
{
    if (std::optional<Opened> opened = openBeneath(root, relativePath))
        return opened->metadata;
    return std::nullopt;
}

bool exists(const QString &root, const QString &relativePath)
{
    return readBeneath(root, relativePath).has_value();
}

// fstatat with AT_SYMLINK_NOFOLLOW succeeds for a link whose target is gone, where exists would
// fail. The empty path is the root itself, which has no parent to look in.
bool entryExists(const QString &root, const QString &relativePath)
{
    if (relativePath.isEmpty())
        return exists(root, relativePath);
    const std::optional<ShareFiles::Parent> parent = ShareFiles::openParent(root, relativePath);
    struct stat status{};
    return parent && ::fstatat(parent->directory.get(), parent->name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool isFolder(const QString &root, const QString &relativePath)
{
    const std::optional<Metadata> metadata = readBeneath(root, relativePath);
    return metadata && metadata->isCollection;
}

bool parentIsFolder(const QString &root, const QString &relativePath)
{
    if (relativePath.isEmpty())
        return true;
    // "a/b/c" checks "a/b"; "c" has no slash and checks the share root through the empty path.
    const qsizetype slash = relativePath.lastIndexOf(u'/');
    return isFolder(root, slash < 0 ? QString() : relativePath.left(slash));
}

std::optional<Opened> openRegularFileBeneath(const QString &root, const QString &relativePath,
                                             bool *isFolderOrSpecial)
{
    // Cleared first so a caller sees false whenever the item is simply missing.
    if (isFolderOrSpecial)
        *isFolderOrSpecial = false;
    std::optional<Opened> item = openBeneath(root, relativePath);
    if (!item)
        return std::nullopt;
    if (!item->metadata.isRegularFile) {
        if (isFolderOrSpecial)
            *isFolderOrSpecial = true;
        return std::nullopt;
    }
    // Reopened through the descriptor itself, so the file read is the file described; a FIFO
    // or device cannot get here, so opening it has no side effect.
    const QByteArray self = QByteArray("/proc/self/fd/") + QByteArray::number(item->fd.get());
    Opened readable;
    readable.fd = UniqueFd(::open(self.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!readable.fd.isValid())
        return std::nullopt;
    struct stat before{};
    struct stat after{};
    // The reopened descriptor must name the same inode as the O_PATH one and still be a regular
    // file, or nothing is returned.
    if (::fstat(item->fd.get(), &before) != 0 || ::fstat(readable.fd.get(), &after) != 0
        || before.st_dev != after.st_dev || before.st_ino != after.st_ino || !S_ISREG(after.st_mode))
        return std::nullopt;
    // Described again from the readable descriptor so the length and dates match the bytes served.
    const std::optional<Metadata> metadata = read(readable.fd.get());
    if (!metadata)
        return std::nullopt;
    readable.metadata = *metadata;
    return readable;
}

QList<QByteArray> entries(int directory)
{
    QList<QByteArray> names;
    // A fresh descriptor is needed because closedir closes the one fdopendir was given, and
    // O_RDONLY makes an O_PATH folder readable. Any failure gives an empty list, same as an empty
    // folder.
    const int copy = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return names;
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    return names;
}

bool exists(const QString &path)
{
    struct stat status{};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0;
}

bool isFolder(const QString &path)
{
    struct stat status{};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

QString parentPath(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    // "/a/b" gives "/a"; "/a" and a name with no slash both give "/".
    if (slash <= 0)
        return QStringLiteral("/");
    return path.left(slash);
}

bool parentIsFolder(const QString &path)
{
    return isFolder(parentPath(path));
}

QString lastComponent(const QString &path)
{
    // "/a/b" gives "b"; with no slash the whole text comes back, and a trailing slash gives "".
    return path.mid(path.lastIndexOf(u'/') + 1);
}

} // namespace halvane::WebDAVFileInfo
