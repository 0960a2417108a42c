#include "engine/qemu/fileserver/WebDAVFileInfo.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

namespace halvane::WebDAVFileInfo {

namespace {

QDateTime fromTimestamp(const statx_timestamp &stamp)
{
    return QDateTime::fromMSecsSinceEpoch(stamp.tv_sec * 1000 + stamp.tv_nsec / 1000000, Qt::UTC);
}

} // namespace

std::optional<Metadata> read(const QString &path)
{
    struct statx status{};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), 0,
                STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &status)
        != 0)
        return std::nullopt;
    Metadata metadata;
    metadata.isCollection = S_ISDIR(status.stx_mode);
    metadata.contentLength = metadata.isCollection ? 0 : quint64(status.stx_size);
    const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    metadata.modified = (status.stx_mask & STATX_MTIME) ? fromTimestamp(status.stx_mtime) : epoch;
    metadata.created = (status.stx_mask & STATX_BTIME) ? fromTimestamp(status.stx_btime) : metadata.modified;
    return metadata;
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
    return path.mid(path.lastIndexOf(u'/') + 1);
}

} // namespace halvane::WebDAVFileInfo
