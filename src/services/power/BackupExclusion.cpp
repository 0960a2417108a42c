/*
 * Marks a folder as excluded from desktop backups by setting an extended attribute on the folder
 * itself, without following links, and reads that mark back. excludeFromBackup first checks that
 * the path names a real directory, reads the current mark, writes it only when it is missing, and
 * logs any read or write failure. isExcluded only reads. Both go through readMark, which tells a
 * missing attribute apart from one that cannot be read at all.
 */
#include "services/power/BackupExclusion.h"

#include "core/logging/Logger.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace halvane::BackupExclusion {

namespace {

const Logger &logger()
{
    // Made once, on the first call, and shared by every later call.
    static const Logger instance(QStringLiteral("BackupExclusion"));
    return instance;
}

constexpr char ExcludedValue[] = "false";

void logFailure(const QString &path, int error)
{
    logger().error(QStringLiteral("Failed to exclude %1 from backup: %2")
                       .arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

enum class Mark { Present, Absent, Unreadable };

Mark readMark(const QByteArray &native, int *error)
{
    char value[16] = {};
    // Reads at most 15 bytes, leaving room for the terminator. lgetxattr reads the entry itself,
    // not a link's target. A longer stored value fails with ERANGE and so counts as Unreadable.
    const ssize_t length = ::lgetxattr(native.constData(), AttributeName, value, sizeof value - 1);
    if (length < 0) {
        *error = errno;
        // Only ENODATA (no such attribute) is Absent. Any other error, such as a file system
        // without user attributes, is Unreadable and gets logged by the caller.
        return errno == ENODATA ? Mark::Absent : Mark::Unreadable;
    }
    // Trimmed, so "false\n" still counts as present. Any other value counts as Absent and is
    // overwritten below.
    return QByteArray(value, length).trimmed() == ExcludedValue ? Mark::Present : Mark::Absent;
}

} // namespace

bool excludeFromBackup(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // lstat does not follow links, so a link to a folder is not S_ISDIR and returns false with no
    // log line.
    if (path.isEmpty() || ::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    int error = 0;
    // An existing mark returns true without writing or logging, so repeated calls are quiet.
    switch (readMark(native, &error)) {
    case Mark::Present:
        return true;
    case Mark::Unreadable:
        logFailure(path, error);
        return false;
    case Mark::Absent:
        break;
    }
    // Flags 0 create or replace the attribute, so a different old value is overwritten.
    if (::lsetxattr(native.constData(), AttributeName, ExcludedValue, std::strlen(ExcludedValue), 0)
        != 0) {
        logFailure(path, errno);
        return false;
    }
    logger().info(QStringLiteral("Excluded from desktop backups: %1").arg(path));
    return true;
}

bool isExcluded(const QString &path)
{
    int error = 0;
    // Unlike excludeFromBackup, there is no directory check and the read error is discarded.
    return readMark(QFile::encodeName(path), &error) == Mark::Present;
}

} // namespace halvane::BackupExclusion
