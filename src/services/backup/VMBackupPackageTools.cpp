// The static helpers of VMBackupService: writing a package, looking into a package without
// unpacking it, walking bundle folders and making unpacked files sparse again.

#include "services/backup/VMBackupService.h"

#include "core/files/FileIO.h"
#include "core/process/ProcessRunner.h"
#include "models/HalvaneError.h"
#include "services/backup/BackupArchiveListing.h"
#include "services/backup/BackupArchiveReader.h"
#include "services/backup/BackupArchiveWriter.h"
#include "services/backup/SparseFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace halvane {

namespace {

QByteArray packageToolsNative(const QString &path)
{
    return QFile::encodeName(path);
}

// Visits every item below `folder` (not the folder itself) without following links, with
// its lstat record; stops when `visit` answers false. False when a folder cannot be read.
bool packageToolsWalk(const QString &folder, const std::function<bool(const QString &, const struct stat &)> &visit)
{
    // Recurses into each subfolder as soon as it is met; an entry whose lstat fails is skipped,
    // but an unreadable subfolder makes the whole walk report false.
    DIR *directory = ::opendir(packageToolsNative(folder).constData());
    if (!directory)
        return false;
    bool complete = true;
    while (dirent *entry = ::readdir(directory)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const QString path = QDir(folder).filePath(QFile::decodeName(name));
        struct stat info {};
        if (::lstat(packageToolsNative(path).constData(), &info) != 0)
            continue;
        // A false from visit or from a subfolder ends the walk at once, in every enclosing folder
        // too.
        if (!visit(path, info)) {
            complete = false;
            break;
        }
        if (S_ISDIR(info.st_mode) && !packageToolsWalk(path, visit)) {
            complete = false;
            break;
        }
    }
    ::closedir(directory);
    return complete;
}

} // namespace

std::optional<qint64> VMBackupService::volumeAvailableCapacity(const QString &path)
{
    struct statvfs info {};
    if (::statvfs(packageToolsNative(path).constData(), &info) != 0)
        return std::nullopt;
    // f_bavail counts the blocks free to unprivileged processes, in units of f_frsize.
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

quint64 VMBackupService::logicalBytes(const QString &folder)
{
    quint64 total = 0;
    // Sums the sizes of regular files only; links are not followed, so a link's target is not
    // counted, and unreadable folders are left out.
    packageToolsWalk(folder, [&](const QString &, const struct stat &info) {
        if (S_ISREG(info.st_mode) && info.st_size > 0)
            total += quint64(info.st_size);
        return true;
    });
    return total;
}

quint64 VMBackupService::allocatedBytes(const QString &folder)
{
    quint64 total = 0;
    packageToolsWalk(folder, [&](const QString &, const struct stat &info) {
        // st_blocks counts 512-byte units, so holes in sparse files add nothing, while folders and
        // links add their own blocks.
        if (info.st_blocks > 0)
            total += quint64(info.st_blocks) * 512;
        return true;
    });
    return total;
}

bool VMBackupService::isAcceptable(const QString &path)
{
    struct stat info {};
    if (::lstat(packageToolsNative(path).constData(), &info) != 0)
        return false;
    return S_ISREG(info.st_mode) || S_ISDIR(info.st_mode);
}

std::optional<QString> VMBackupService::firstUnacceptableItem(const QString &folder)
{
    std::optional<QString> found;
    // The folder itself must be a regular file or folder, not a link to one.
    if (!isAcceptable(folder))
        return folder;
    // Stops at the first item that is neither a regular file nor a folder, such as a symbolic
    // link, socket or FIFO.
    const bool walked = packageToolsWalk(folder, [&](const QString &path, const struct stat &info) {
        if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))
            return true;
        found = path;
        return false;
    });
    // A walk that stopped without a finding met an unreadable folder; the top folder is then
    // reported, not the subfolder.
    if (!walked && !found)
        return folder;
    return found;
}

bool VMBackupService::containsOnlyRegularFilesAndDirectories(const QString &folder)
{
    return !firstUnacceptableItem(folder);
}

Task<std::optional<QByteArray>> VMBackupService::archivedMember(QString member, QString archivePath)
{
    ProcessRequest request;
    request.program = UnzipTool;
    // unzip's -p writes the member's bytes to standard output.
    request.arguments = {QStringLiteral("-p"), archivePath, member};
    // A member larger than any document is not one; the tool is stopped rather than read on.
    request.outputLimit = ArchivedDocumentLimit;
    request.standardErrorLimit = 4096;
    request.terminateAtOutputLimit = true;
    const ProcessResult result = co_await runProcess(request);
    // A failed exit and a cut-off output are both treated as no member.
    if (!result.succeeded() || result.outputTruncated)
        co_return std::nullopt;
    co_return result.standardOutput;
}

Task<std::optional<VMBackupManifest>> VMBackupService::archivedManifest(QString archivePath)
{
    const std::optional<QByteArray> bytes = co_await archivedMember(ManifestFileName, archivePath);
    if (!bytes)
        co_return std::nullopt;
    try {
        // A member that does not decode is treated as absent.
        co_return VMBackupManifest::decode(*bytes);
    } catch (const Error &) {
        co_return std::nullopt;
    }
}

Task<std::optional<VMBackupRecordSnapshot>> VMBackupService::archivedRecord(QString archivePath)
{
    const std::optional<QByteArray> bytes = co_await archivedMember(RecordFileName, archivePath);
    if (!bytes)
        co_return std::nullopt;
    try {
        co_return VMBackupRecordSnapshot::decode(*bytes);
    } catch (const Error &) {
        co_return std::nullopt;
    }
}

Task<std::optional<quint64>> VMBackupService::manifestUncompressedBytes(QString archivePath)
{
    const std::optional<VMBackupManifest> manifest = co_await archivedManifest(archivePath);
    if (!manifest)
        co_return std::nullopt;
    co_return manifest->uncompressedBytes;
}

Task<std::optional<quint64>> VMBackupService::expectedUncompressedBytes(QString archivePath)
{
    const std::optional<quint64> recorded = co_await manifestUncompressedBytes(archivePath);
    // A recorded 0 counts as unrecorded, so the estimate falls back to the zip listing and the
    // record.
    if (recorded && *recorded != 0)
        co_return recorded;
    const std::optional<quint64> zipTotal = co_await zipUncompressedBytes(archivePath);
    const std::optional<VMBackupRecordSnapshot> record = co_await archivedRecord(archivePath);
    if (!record)
        co_return zipTotal;
    const quint64 disk = record->diskSizeBytes > 0 ? quint64(record->diskSizeBytes) : 0;
    if (!zipTotal) {
        if (disk == 0)
            co_return std::nullopt;
        co_return disk;
    }
    // The larger of the zip's listed total and the record's disk size: a 2 GiB zip total with a 64
    // GiB disk gives 64 GiB; a zero or negative disk size counts as unknown.
    co_return std::max(*zipTotal, disk);
}

Task<std::optional<quint64>> VMBackupService::zipUncompressedBytes(QString archivePath)
{
    ProcessRequest request;
    request.program = ZipinfoTool;
    // zipinfo -t prints only the archive's totals line.
    request.arguments = {QStringLiteral("-t"), archivePath};
    request.outputLimit = 64 * 1024;
    request.standardErrorLimit = 4096;
    const ProcessResult result = co_await runProcess(request);
    // Only a tool that did not start yields nothing here; any other outcome goes to the parser,
    // with undecodable output passed as empty text.
    if (result.failedToStart)
        co_return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(result.standardOutput);
    if (decoder.hasError())
        text.clear();
    co_return parseZipinfoTotal(text);
}

std::optional<quint64> VMBackupService::parseZipinfoTotal(const QString &text)
{
    return BackupArchiveListing::parseZipinfoTotal(text);
}

std::optional<QString> VMBackupService::archiveEntryProblem(const QString &archivePath)
{
    try {
        // Constructing the reader is the check: it throws on an entry problem, whose description
        // is returned.
        BackupArchiveReader reader(std::make_shared<BackupArchiveFile>(archivePath));
    } catch (const std::exception &error) {
        return ErrorInfo::from(error).description;
    }
    return std::nullopt;
}

void VMBackupService::punchZeroHoles(const QString &folder, const CancellationToken &token)
{
    QStringList files;
    // Files are gathered first and punched afterwards; files smaller than one block hold no whole
    // block and are skipped.
    packageToolsWalk(folder, [&](const QString &path, const struct stat &info) {
        if (S_ISREG(info.st_mode) && info.st_size >= sparsefiles::BlockSize)
            files.append(path);
        return true;
    });
    for (const QString &path : files)
        (void)punchZeroHolesInFile(path, token);
}

qint64 VMBackupService::punchZeroHolesInFile(const QString &path, const CancellationToken &token)
{
    return sparsefiles::punchZeroBlocks(path, token);
}

namespace {

QString trPackageTools(const char *text)
{
    return QCoreApplication::translate("VMBackupService", text);
}

// The name a bundle item gets in the package, or why it cannot have one.
QByteArray packageToolsEntryName(const QString &relative, const struct stat &info)
{
    BackupArchiveListing::Entry entry;
    // Bundle items are named under "vm/" from their raw file-name bytes, folders with a trailing
    // slash.
    entry.name = "vm/" + packageToolsNative(relative) + (S_ISDIR(info.st_mode) ? "/" : "");
    // 3 is the zip format's Unix host code, so the mode placed in the upper 16 bits of the
    // external attributes is read as Unix file type and permissions.
    entry.hostSystem = 3;
    entry.externalAttributes = quint32(info.st_mode & 0xFFFF) << 16;
    if (BackupArchiveListing::packageEntryProblem(entry))
        throw HalvaneError::vmBackupFailed(
            trPackageTools("The VM folder holds \"%1\", whose name a backup package cannot carry.").arg(relative));
    return entry.name;
}

void packageToolsAddFile(BackupArchiveWriter &writer, const QByteArray &name, const QString &path)
{
    // O_NOFOLLOW refuses a link and O_NONBLOCK keeps opening a FIFO from waiting; fstat then
    // checks the item actually opened, which may differ from what lstat saw.
    const int fd = ::open(packageToolsNative(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        throw FileError::fromErrno(errno, path, FileError::Kind::ReadFailed);
    try {
        struct stat info {};
        if (::fstat(fd, &info) != 0)
            throw FileError::fromErrno(errno, path, FileError::Kind::ReadFailed);
        if (!S_ISREG(info.st_mode))
            throw FileError(FileError::Kind::NotRegularFile, path);
        writer.addFile(name, fd, info, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

// The items of `folder` and below, folders before what they hold, in name order.
void packageToolsAddTree(BackupArchiveWriter &writer, const QString &root, const QString &folder)
{
    DIR *directory = ::opendir(packageToolsNative(folder).constData());
    if (!directory)
        throw FileError::fromErrno(errno, folder, FileError::Kind::ReadFailed);
    QList<QByteArray> names;
    while (dirent *entry = ::readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.append(QByteArray(entry->d_name));
    }
    ::closedir(directory);
    // Sorting the raw name bytes makes the entry order independent of readdir's order.
    std::sort(names.begin(), names.end());
    for (const QByteArray &name : std::as_const(names)) {
        const QString path = QDir(folder).filePath(QFile::decodeName(name));
        const QString relative = QDir(root).relativeFilePath(path);
        struct stat info {};
        if (::lstat(packageToolsNative(path).constData(), &info) != 0)
            throw FileError::fromErrno(errno, path, FileError::Kind::ReadFailed);
        // Links and other special items stop the whole package rather than being skipped.
        if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
            throw HalvaneError::vmBackupFailed(
                trPackageTools("The VM folder holds \"%1\", which is neither a regular file nor a folder.")
                    .arg(relative));
        const QByteArray entryName = packageToolsEntryName(relative, info);
        // The folder's own entry is added before recursing, so it precedes its contents.
        if (S_ISDIR(info.st_mode)) {
            writer.addDirectory(entryName, info);
            packageToolsAddTree(writer, root, path);
        } else {
            packageToolsAddFile(writer, entryName, path);
        }
    }
}

} // namespace

void VMBackupService::writePackage(const QString &archivePath, const QString &stagingFolder,
                                   const QString &bundleFolder, const CancellationToken &token,
                                   std::atomic<quint64> *bytesRead)
{
    // O_EXCL makes the call fail when anything exists at archivePath, so nothing there is
    // overwritten; O_NOFOLLOW also refuses a link.
    const int fd = ::open(packageToolsNative(archivePath).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        throw FileError::fromErrno(errno, archivePath, FileError::Kind::WriteFailed);
    try {
        BackupArchiveWriter writer(fd, archivePath, {token, bytesRead});
        // The manifest and record come first, from the staging folder, then the bundle's folder
        // entry and its tree.
        for (const QString &document : {ManifestFileName, RecordFileName})
            packageToolsAddFile(writer, document.toUtf8(), QDir(stagingFolder).filePath(document));
        struct stat info {};
        if (::lstat(packageToolsNative(bundleFolder).constData(), &info) != 0)
            throw FileError::fromErrno(errno, bundleFolder, FileError::Kind::ReadFailed);
        writer.addDirectory(BundleFolderName.toUtf8() + '/', info);
        packageToolsAddTree(writer, bundleFolder, bundleFolder);
        // The archive is completed by the writer before fsync flushes it.
        writer.finish();
        // On the disk before anything calls it finished.
        if (::fsync(fd) != 0)
            throw FileError::fromErrno(errno, archivePath, FileError::Kind::WriteFailed);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // A failing close is reported as well, since a write error may surface there.
    if (::close(fd) != 0)
        throw FileError::fromErrno(errno, archivePath, FileError::Kind::WriteFailed);
}

} // namespace halvane
