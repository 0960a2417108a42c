/*
 * Compacts a standalone qcow2 disk by having qemu-img rewrite it into a hidden copy in the same
 * folder, then renaming the copy over the original, and reports how many allocated bytes that
 * saved. Before anything is written, backingPathOf runs "qemu-img info" and the image is refused
 * if it still names a backing file. allocatedBytes measures the disk before and after the swap.
 * removeStaleTemporaryFiles sweeps copies left by interrupted runs, matching them by the same
 * CopyPrefix and CopySuffix that compact uses to name its copy.
 */
#include "engine/qemu/QEMUImageCompactor.h"

#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/process/ProcessRunner.h"
#include "core/text/StrictUtf8.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::QEMUImageCompactor {

namespace {

QString trQEMUImageCompactor(const char *text)
{
    return QCoreApplication::translate("QEMUImageCompactor", text);
}

HalvaneError reclaimFailed(const QString &message)
{
    return HalvaneError::vmDiskReclaimFailed(message);
}

// Errors are ignored, because the copy may never have been created when this runs.
void removeQuietly(const QString &path)
{
    (void)::unlink(QFile::encodeName(path).constData());
}

// What the image stores as its backing file; throws vmDiskReclaimFailed when qemu-img cannot
// tell.
Task<std::optional<QString>> backingPathOf(QString tool, QString image)
{
    ProcessRequest request;
    request.program = tool;
    request.arguments = QEMUImageChainTool::infoArguments(image);
    // The tool runs as a child process awaited by the coroutine; "info" only reads the image
    // header.
    const ProcessResult result = co_await runProcess(std::move(request));
    if (result.failedToStart)
        throw PlatformError(QEMUImageTool::ProcessErrorDomain, int(QProcess::FailedToStart), result.errorString);
    if (!result.succeeded())
        throw reclaimFailed(decodeStrictUtf8(result.standardError).value_or(QString()).trimmed());
    // A layout that parseImageInfo cannot read arrives as a HalvaneError and is reported again as
    // vmDiskReclaimFailed.
    try {
        co_return QEMUImageChainTool::parseImageInfo(result.standardOutput).backingPath;
    } catch (const HalvaneError &) {
        throw reclaimFailed(trQEMUImageCompactor("Could not read the disk image layout."));
    }
}

} // namespace

Task<qint64> compact(QString image, QString tool, QEMUImageConverter::ProgressHandler progress)
{
    if (!QFileInfo::exists(image))
        throw reclaimFailed(trQEMUImageCompactor("The VM's disk image is missing."));
    if (tool.isEmpty() || !QFileInfo::exists(tool))
        throw HalvaneError::vmImportFailed(trQEMUImageCompactor("The disk image tool is missing from this build."));
    const std::optional<QString> backing = co_await backingPathOf(tool, image);
    if (backing)
        throw reclaimFailed(trQEMUImageCompactor("The disk still depends on snapshot images; delete its snapshots first."));

    // When stat fails, the size before counts as 0, so the result below clamps to 0 instead of
    // going negative.
    const qint64 before = allocatedBytes(image).value_or(0);
    // The copy sits in the image's own folder, so the rename below stays on one file system and
    // replaces the image in a single step.
    const QString copy = QFileInfo(image).dir().filePath(
        CopyPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('.') + CopySuffix);
    try {
        co_await QEMUImageConverter::convertToQcow2(tool, image, QStringLiteral("qcow2"), copy, progress);
        // The copy takes the place of the disk, so it keeps the disk's access rights.
        struct stat original {};
        // If stat fails, the copy keeps the mode qemu-img gave it; a failed chmod is ignored. The
        // mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
        // bits.
        if (::stat(QFile::encodeName(image).constData(), &original) == 0)
            (void)::chmod(QFile::encodeName(copy).constData(), original.st_mode & 07777);
        // When the rename fails, the original image is still in place and only the copy is
        // removed.
        if (::rename(QFile::encodeName(copy).constData(), QFile::encodeName(image).constData()) != 0)
            throw FileError(FileError::Kind::WriteFailed, image, QString::fromLocal8Bit(std::strerror(errno)));
    } catch (...) {
        removeQuietly(copy);
        throw;
    }

    const qint64 after = allocatedBytes(image).value_or(0);
    // For example, 10 GiB allocated before and 6 GiB after gives 4 GiB; a copy that takes more
    // blocks than the original gives 0.
    co_return std::max<qint64>(0, before - after);
}

std::optional<qint64> allocatedBytes(const QString &path)
{
    struct stat status {};
    // stat follows a symbolic link, so a link is measured by the file it points at.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    // st_blocks counts 512-byte units whatever the file system's block size.
    return qint64(status.st_blocks) * 512;
}

std::optional<QDateTime> removeStaleTemporaryFiles(const QString &directory, std::chrono::seconds age)
{
    // Every inventory refresh may call this for every bundle, so it lists the folder directly:
    // a name filter of QDir compiles a regular expression on each call.
    const QByteArray folder = QFile::encodeName(directory);
    DIR *listing = ::opendir(folder.constData());
    if (!listing)
        return std::nullopt;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // For example, an age of 3600 s gives 3.6e12 ns.
    const qint64 ageNs = qint64(age.count()) * 1'000'000'000;
    // Any copy modified before this instant (now minus age) is stale.
    const qint64 cutoffNs = qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec - ageNs;
    const QByteArray prefix = QFile::encodeName(CopyPrefix);
    const QByteArray suffix = '.' + QFile::encodeName(CopySuffix);
    QList<QByteArray> stale;
    std::optional<qint64> firstDueNs;
    // Keeps the earliest time at which a remaining copy becomes due.
    const auto keep = [&firstDueNs](qint64 dueNs) { firstDueNs = std::min(firstDueNs.value_or(dueNs), dueNs); };
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        // Only names like ".reclaim-<UUID>.qcow2" are considered.
        if (!name.startsWith(prefix) || !name.endsWith(suffix))
            continue;
        const QByteArray path = folder + '/' + name;
        struct stat status {};
        // lstat does not follow links. Folders are skipped, and so are entries that vanished after
        // the listing.
        if (::lstat(path.constData(), &status) != 0 || S_ISDIR(status.st_mode))
            continue;
        // A link counts as what it points at, as a listing of files sees it.
        if (struct stat target {}; S_ISLNK(status.st_mode) && ::stat(path.constData(), &target) == 0
                                   && S_ISDIR(target.st_mode))
            continue;
        const qint64 modifiedNs = qint64(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
        // A copy modified 10 minutes ago with an age of 1 hour is kept and comes due 50 minutes
        // from now.
        if (modifiedNs < cutoffNs)
            stale.append(path);
        else
            keep(modifiedNs + ageNs);
    }
    ::closedir(listing);
    // Files are unlinked only after the listing is closed. ENOENT means the file is already gone
    // and counts as removed. Any other failure makes the copy due at cutoff plus age, which is
    // now.
    for (const QByteArray &path : std::as_const(stale)) {
        if (::unlink(path.constData()) != 0 && errno != ENOENT)
            keep(cutoffNs + ageNs);
    }
    if (!firstDueNs)
        return std::nullopt;
    // Rounded up: asking again before the copy's time would find nothing to do.
    return QDateTime::fromMSecsSinceEpoch((*firstDueNs + 999'999) / 1'000'000, Qt::UTC);
}

} // namespace halvane::QEMUImageCompactor
