/*
 * Builds and removes the per-VM cloud-init seed disc under a root folder. make() sets up private
 * folders and writes the two seed files from CloudInitSeed into a staging folder. It then runs the
 * image tool over that folder without blocking and narrows the disc's permissions. A
 * StagingCleanup held in the coroutine frame removes the staging folder on every way out. remove()
 * deletes the VM's seed folder only when the seeds folder is a real directory owned by the
 * effective user, and removeEntry() is the shared deletion step that never follows a final
 * symbolic link.
 */
#include "services/provisioning/CloudInitSeedDisc.h"

#include "core/Directories.h"
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "core/process/ProcessRunner.h"
#include "core/text/StrictUtf8.h"
#include "models/HalvaneError.h"
#include "services/provisioning/CloudInitSeed.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::CloudInitSeedDisc {

namespace {

QString trCloudInitSeedDisc(const char *text)
{
    return QCoreApplication::translate("CloudInitSeedDisc", text);
}

// Removes a file, a link (not what it points to) or a folder tree; failures are ignored.
void removeEntry(const QString &path)
{
    // lstat rather than stat, so a link at the path is itself unlinked; a missing path or a
    // failing lstat returns quietly.
    struct stat status {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &status) != 0)
        return;
    if (S_ISDIR(status.st_mode))
        QDir(path).removeRecursively();
    else
        ::unlink(native.constData());
}

// Whatever way make() leaves, the clear-text files go with the staging folder.
class StagingCleanup
{
public:
    explicit StagingCleanup(QString path) : m_path(std::move(path)) {}
    ~StagingCleanup() { removeEntry(m_path); }
    StagingCleanup(const StagingCleanup &) = delete;
    StagingCleanup &operator=(const StagingCleanup &) = delete;

private:
    QString m_path;
};

} // namespace

QString defaultRoot()
{
    return Directories::caches();
}

QString seedFolder(const QUuid &vmID, const QString &root)
{
    // Computed from the paths alone; nothing is checked on disk.
    return QDir(root).filePath(seedsFolderName + u'/' + jsonText::fromUuid(vmID));
}

Task<QString> make(LinuxCloudSetupRequest request, QString passwordHash,
                   std::optional<QString> publicKey, QUuid vmID, QString root, QString tool)
{
    // Made absolute and cleaned first, so every derived folder and every path given to the tool is
    // absolute.
    const QString rootPath = QDir::cleanPath(QDir(root).absolutePath());
    const QString seedsPath = QDir(rootPath).filePath(seedsFolderName);
    const QString vmFolder = seedFolder(vmID, rootPath);
    const QString stagingPath = QDir(vmFolder).filePath(stagingFolderName);
    const QString discPath = QDir(vmFolder).filePath(discFileName);

    // Every level holds a password hash and is refused when it is a link or someone else's.
    files::makePrivateFolder(rootPath);
    files::makePrivateFolder(seedsPath);
    // Whatever an earlier build left, an old disc, a staging folder or a link in the folder's
    // place, goes before the folder is made afresh.
    removeEntry(vmFolder);
    files::makePrivateFolder(vmFolder);
    files::makePrivateFolder(stagingPath);
    // Created only after the staging folder exists and kept in the coroutine frame. Its destructor
    // therefore runs after the tool finishes, on any throw, or when the task is destroyed.
    const StagingCleanup cleanup(stagingPath);

    const QDir staging(stagingPath);
    files::writeAtomically(staging.filePath(QStringLiteral("user-data")),
                           CloudInitSeed::userData(request, passwordHash, publicKey).toUtf8(),
                           files::OwnerReadWrite);
    files::writeAtomically(staging.filePath(QStringLiteral("meta-data")),
                           CloudInitSeed::metaData(vmID, request.hostname).toUtf8(),
                           files::OwnerReadWrite);

    ProcessRequest processRequest;
    processRequest.program = tool;
    // mkisofs emulation: "CIDATA" is the volume label NoCloud looks for, and Joliet and Rock Ridge
    // keep the lower-case file names. The staging folder, given last, becomes the disc root, so
    // both files sit at the top.
    processRequest.arguments = {QStringLiteral("-as"), QStringLiteral("mkisofs"),
                                QStringLiteral("-quiet"), QStringLiteral("-input-charset"),
                                QStringLiteral("utf-8"), QStringLiteral("-volid"), volumeName,
                                QStringLiteral("-joliet"), QStringLiteral("-rock"),
                                QStringLiteral("-output"), discPath, stagingPath};
    // The coroutine suspends here, so the calling thread is not blocked while the tool runs.
    const ProcessResult result = co_await runProcess(std::move(processRequest));
    if (result.failedToStart)
        throw PlatformError(QStringLiteral("com.halvane.process"), int(QProcess::FailedToStart),
                            result.errorString);
    // A crash or a non-zero exit carries the tool's standard error; when that is not valid UTF-8
    // the detail is empty.
    if (result.crashed || result.exitCode != 0)
        throw HalvaneError::vmStartupFailed(trCloudInitSeedDisc("Could not prepare the Linux setup disk: %1")
                                                .arg(decodeStrictUtf8(result.standardError).value_or(QString()).trimmed()));
    // The disc carries the password hash, so after the tool has made it, its mode is narrowed to
    // 0600.
    if (!QFile::setPermissions(discPath, files::OwnerReadWrite))
        throw FileError(FileError::Kind::PermissionDenied, discPath,
                        QStringLiteral("could not set permissions"));
    co_return discPath;
}

void remove(const QUuid &vmID, const QString &root)
{
    // Only inside a seeds folder of our own: a link there could point anywhere.
    struct stat status {};
    const QByteArray seeds = QFile::encodeName(QDir(root).filePath(seedsFolderName));
    // Returns without doing anything when the seeds folder is missing, is not a directory (a link
    // counts as not one) or belongs to another user.
    if (::lstat(seeds.constData(), &status) != 0 || !S_ISDIR(status.st_mode)
        || status.st_uid != ::geteuid())
        return;
    removeEntry(seedFolder(vmID, root));
}

} // namespace halvane::CloudInitSeedDisc
