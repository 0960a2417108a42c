/*
 * Wraps the POSIX calls the snapshot chain uses to move, swap, remove and test files, and turns
 * each failed call's errno into a FileError through throwErrno. move never overwrites: it asks
 * renameat2 for RENAME_NOREPLACE and, where the flag is not supported, checks and then renames.
 * replace is a plain rename that does overwrite. The tests use lstat, so a link is seen as itself
 * rather than followed; only existsInside resolves links, through realpath, before it compares the
 * two paths.
 */
#include "services/snapshots/ChainFiles.h"

#include "core/files/FileIO.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::chainfiles {

namespace {

[[noreturn]] void throwErrno(int error, const QString &path)
{
    throw FileError::fromErrno(error, path);
}

QString realPath(const QString &path)
{
    // With a null buffer realpath allocates the result, which unique_ptr hands back to free; a
    // path that does not resolve (missing, or a dangling link) yields an empty string, which
    // existsInside treats as not inside.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(QFile::encodeName(path).constData(), nullptr),
                                                        &std::free);
    return resolved ? QFile::decodeName(resolved.get()) : QString();
}

} // namespace

void move(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // RENAME_NOREPLACE makes the existence test and the rename one step, so an entry already at
    // `to` fails with EEXIST instead of being replaced.
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return;
    int error = errno;
    // File systems without the flag: check, then rename (nothing else works on the bundle).
    if (error == EINVAL || error == ENOSYS) {
        if (entryExists(to))
            throwErrno(EEXIST, to);
        if (::rename(source.constData(), target.constData()) == 0)
            return;
        error = errno;
    }
    // An occupied destination is reported against `to`, any other error against `from`.
    throwErrno(error, error == EEXIST || error == ENOTEMPTY ? to : from);
}

void replace(const QString &from, const QString &to)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throwErrno(errno, from);
}

void makeFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        throw FileError(FileError::Kind::WriteFailed, path, QStringLiteral("could not create the folder"));
}

void removeTree(const QString &path)
{
    struct stat status {};
    // lstat means a link to a folder fails S_ISDIR and is unlinked as a file, never recursed into;
    // a missing path returns quietly.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        if (errno == ENOENT)
            return;
        throwErrno(errno, path);
    }
    if (!S_ISDIR(status.st_mode)) {
        removeFile(path);
        return;
    }
    if (!QDir(path).removeRecursively())
        throw FileError(FileError::Kind::Other, path, QStringLiteral("could not remove the folder"));
}

void removeFolderIfEmpty(const QString &path)
{
    (void)::rmdir(QFile::encodeName(path).constData());
}

void removeFile(const QString &path)
{
    // ENOENT is ignored, so removing the same file twice succeeds.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        throwErrno(errno, path);
}

bool entryExists(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

bool existsInside(const QString &bundle, const QString &path)
{
    const QString root = realPath(bundle);
    const QString target = realPath(path);
    if (root.isEmpty() || target.isEmpty())
        return false;
    // The added slash stops a sibling from matching: root "/a/vm" does not prefix "/a/vm2/x". The
    // bundle folder itself, "/a/vm", is not inside either.
    return target.startsWith(root == QLatin1String("/") ? root : root + QLatin1Char('/'));
}

} // namespace halvane::chainfiles
