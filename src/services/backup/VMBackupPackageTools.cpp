// The static helpers of VMBackupService: the archive-tool runner, looking into a package
// without unpacking it, walking bundle folders and making unpacked files sparse again.

#include "services/backup/VMBackupService.h"

#include "core/async/Shielded.h"
#include "core/process/ProcessRunner.h"
#include "models/HalvaneError.h"
#include "services/backup/BackupArchiveListing.h"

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

QString packageToolsStatusSentence(int status)
{
    return QCoreApplication::translate("VMBackupService", "The archive command exited with status %1.")
        .arg(status);
}

} // namespace

namespace {

// Returns once the process `pid` has ended and been reaped, or after about ten seconds.
Task<void> backupToolGone(qint64 pid, Clock *clock)
{
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            co_return;
        co_await clock->sleep(Milliseconds(20));
    }
}

} // namespace

Task<void> VMBackupService::runArchiveTool(QString executable, QStringList arguments, QString workingDirectory,
                                           SampleHandler sample, Clock *clock)
{
    co_await checkCancellation();
    ProcessRequest request;
    request.program = executable;
    request.arguments = arguments;
    request.workingDirectory = workingDirectory;
    request.outputLimit = 4096; // the tools are quiet; nothing of their output is used
    request.standardErrorLimit = StandardErrorLimit;
    auto sampler = std::make_shared<std::unique_ptr<ClockTimer>>();
    auto started = std::make_shared<qint64>(0);
    request.onStarted = [sampler, sample, clock, started](qint64 pid) {
        *started = pid;
        if (!sample)
            return;
        sample(pid);
        *sampler = clock->schedule(Milliseconds(500), Clock::Repeat::Repeating, [sample, pid] { sample(pid); });
    };
    ProcessResult result;
    std::exception_ptr failure;
    try {
        result = co_await runProcess(request, clock);
    } catch (...) {
        failure = std::current_exception();
    }
    sampler->reset();
    if (failure) {
        // A cancelled tool is ended by the reaper a moment later; until then it may still write
        // into the folders the caller removes next, leaving a partial archive behind.
        if (*started > 0)
            co_await shielded(backupToolGone(*started, clock));
        std::rethrow_exception(failure);
    }
    co_await checkCancellation();
    if (result.failedToStart)
        throw HalvaneError::vmBackupFailed(result.errorString);
    if (result.succeeded())
        co_return;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = QString(decoder.decode(result.standardError.left(StandardErrorLimit))).trimmed();
    if (!text.isEmpty())
        throw HalvaneError::vmBackupFailed(text);
    throw HalvaneError::vmBackupFailed(packageToolsStatusSentence(result.crashed ? -1 : result.exitCode));
}

std::optional<qint64> VMBackupService::volumeAvailableCapacity(const QString &path)
{
    struct statvfs info {};
    if (::statvfs(packageToolsNative(path).constData(), &info) != 0)
        return std::nullopt;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

quint64 VMBackupService::logicalBytes(const QString &folder)
{
    quint64 total = 0;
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
    if (!isAcceptable(folder))
        return folder;
    const bool walked = packageToolsWalk(folder, [&](const QString &path, const struct stat &info) {
        if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))
            return true;
        found = path;
        return false;
    });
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
    request.arguments = {QStringLiteral("-p"), archivePath, member};
    // A member larger than any document is not one; the tool is stopped rather than read on.
    request.outputLimit = ArchivedDocumentLimit;
    request.standardErrorLimit = 4096;
    request.terminateAtOutputLimit = true;
    const ProcessResult result = co_await runProcess(request);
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
    co_return std::max(*zipTotal, disk);
}

Task<std::optional<quint64>> VMBackupService::zipUncompressedBytes(QString archivePath)
{
    ProcessRequest request;
    request.program = ZipinfoTool;
    request.arguments = {QStringLiteral("-t"), archivePath};
    request.outputLimit = 64 * 1024;
    request.standardErrorLimit = 4096;
    const ProcessResult result = co_await runProcess(request);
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
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("the archive cannot be read");
    const qint64 size = file.size();
    const qint64 tailLength = std::min(size, BackupArchiveListing::tailBytes);
    if (!file.seek(size - tailLength))
        return QStringLiteral("the archive cannot be read");
    const QByteArray tail = file.read(tailLength);
    const std::optional<BackupArchiveListing::DirectoryLocation> location =
        BackupArchiveListing::locateDirectory(tail, quint64(size));
    if (!location)
        return QStringLiteral("the archive has no readable central directory");
    if (!file.seek(qint64(location->offset)))
        return QStringLiteral("the archive cannot be read");
    const QByteArray directory = file.read(qint64(location->size));
    const std::optional<QList<BackupArchiveListing::Entry>> entries =
        BackupArchiveListing::parseDirectory(directory, location->entries);
    if (!entries)
        return QStringLiteral("the archive's central directory is damaged");
    for (const BackupArchiveListing::Entry &entry : *entries) {
        if (std::optional<QString> problem = BackupArchiveListing::packageEntryProblem(entry))
            return problem;
    }
    return std::nullopt;
}

void VMBackupService::punchZeroHoles(const QString &folder, const CancellationToken &token)
{
    QStringList large;
    packageToolsWalk(folder, [&](const QString &path, const struct stat &info) {
        if (S_ISREG(info.st_mode) && info.st_size >= SparseFileThreshold)
            large.append(path);
        return true;
    });
    for (const QString &path : large)
        (void)punchZeroHolesInFile(path, token);
}

qint64 VMBackupService::punchZeroHolesInFile(const QString &path, const CancellationToken &token)
{
    const int fd = ::open(packageToolsNative(path).constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    void *memory = nullptr;
    if (::posix_memalign(&memory, 4096, size_t(SparseChunkSize)) != 0) {
        ::close(fd);
        return 0;
    }
    const auto *words = static_cast<const quint64 *>(memory);
    constexpr qint64 wordCount = SparseChunkSize / qint64(sizeof(quint64));
    qint64 offset = 0;
    qint64 total = 0;
    qint64 runStart = -1; // the open run of zero chunks, or -1
    const auto punch = [&](qint64 end) {
        const qint64 start = runStart;
        runStart = -1;
        if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, end - start) != 0)
            return false;
        total += end - start;
        return true;
    };
    while (true) {
        if (token.isCancelled()) {
            std::free(memory);
            ::close(fd);
            throw CancelledError();
        }
        ssize_t count = 0;
        do {
            count = ::pread(fd, memory, size_t(SparseChunkSize), offset);
        } while (count < 0 && errno == EINTR);
        if (count <= 0) {
            if (runStart >= 0)
                (void)punch(offset);
            break;
        }
        bool zero = count == SparseChunkSize;
        for (qint64 i = 0; zero && i < wordCount; ++i)
            zero = words[i] == 0;
        if (zero) {
            if (runStart < 0)
                runStart = offset;
            offset += SparseChunkSize;
            continue;
        }
        const bool punched = runStart < 0 || punch(offset);
        offset += count;
        if (!punched)
            break;
    }
    std::free(memory);
    ::close(fd);
    return total;
}

} // namespace halvane
