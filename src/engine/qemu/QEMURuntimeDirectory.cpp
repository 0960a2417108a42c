/*
 * Prepares a private per-VM folder under the runtime root, named by the first NamePrefixLength
 * characters of the VM's upper-case UUID. A claim file records the full identifier and an owner
 * file records a PID, so two VMs whose identifiers share that prefix do not share the folder while
 * one of them runs. make must create the folder before writeOwner and linkSystemDisk use it.
 * Inside, symbolic links point at the bundle's snapshots folder and system disk, and repointLink
 * swaps a link's target through a rename. removeLeftoverSockets clears sockets that a previous run
 * left behind.
 */
#include "engine/qemu/QEMURuntimeDirectory.h"

#include "core/Directories.h"
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "engine/VMBundle.h"
#include "engine/qemu/UnixFDPassing.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::QEMURuntimeDirectory {

namespace {

QString trQEMURuntimeDirectory(const char *text)
{
    return QCoreApplication::translate("QEMURuntimeDirectory", text);
}

QByteArray nativeRuntimePath(const QString &path)
{
    return QFile::encodeName(path);
}

// ENOENT and ENOTDIR map to NotFound, EACCES and EPERM to PermissionDenied, and every other errno
// to WriteFailed.
FileError fileErrorFor(int error, const QString &path)
{
    FileError::Kind kind = FileError::Kind::WriteFailed;
    if (error == ENOENT || error == ENOTDIR)
        kind = FileError::Kind::NotFound;
    else if (error == EACCES || error == EPERM)
        kind = FileError::Kind::PermissionDenied;
    return FileError(kind, path, QString::fromLocal8Bit(std::strerror(error)));
}

// Replaces whatever non-folder entry is at `link` with a symbolic link to `target`.
void replaceWithLink(const QString &link, const QString &target)
{
    (void)::unlink(nativeRuntimePath(link).constData());
    // The unlink error is ignored. If a folder is at `link`, unlink fails and symlink then fails
    // with EEXIST, which is reported as WriteFailed.
    if (::symlink(nativeRuntimePath(target).constData(), nativeRuntimePath(link).constData()) != 0)
        throw fileErrorFor(errno, link);
}

bool isAlive(qint32 pid)
{
    if (pid <= 0)
        return false;
    // Signal 0 only probes the process. EPERM means it exists but belongs to another user. A pid
    // of 0 or below is refused because kill would address a process group.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// The identifier recorded in the directory, when there is a readable one.
std::optional<QString> claimedIdentifier(const QString &runtime)
{
    try {
        // At most 256 bytes are read. Trimming removes the newline that make writes after the
        // identifier, so a later comparison matches. Read errors other than NotFound propagate.
        return QString::fromLatin1(files::read(QDir(runtime).filePath(ClaimFileName), 256)).trimmed();
    } catch (const FileError &error) {
        if (error.kind() == FileError::Kind::NotFound)
            return std::nullopt;
        throw;
    }
}

} // namespace

QString systemDiskLinkName(int index)
{
    // Index 0 gives "sys-0.qcow2".
    return QStringLiteral("sys-") + QString::number(index) + QStringLiteral(".qcow2");
}

QString defaultRoot(const QProcessEnvironment &environment)
{
    // A fallback that cannot be used is still named: make() refuses it with the reason.
    return Directories::privateRuntimeBase(environment.value(QStringLiteral("XDG_RUNTIME_DIR")), QDir::tempPath())
        .value_or(Directories::runtimeFallback(QDir::tempPath()));
}

QString baseDirectory(const std::optional<QString> &temporaryDirectory)
{
    // Only names the path; nothing is created.
    return QDir(temporaryDirectory.value_or(defaultRoot())).filePath(FolderName);
}

QString make(const QUuid &identifier, const std::optional<QString> &temporaryDirectory)
{
    const QString root = temporaryDirectory.value_or(defaultRoot());
    // The fallback in the shared temporary folder could have been planted by another user: it
    // must be ours. A caller's folder and $XDG_RUNTIME_DIR are the caller's and the session's.
    if (root == Directories::runtimeFallback(QDir::tempPath()))
        files::makePrivateFolder(root);
    else if (!QDir().mkpath(root))
        throw FileError(FileError::Kind::WriteFailed, root, trQEMURuntimeDirectory("The folder could not be created."));

    const QString base = QDir(root).filePath(FolderName);
    files::makePrivateFolder(base);
    const QString text = identifier.toString(QUuid::WithoutBraces).toUpper();
    const QString runtime = QDir(base).filePath(text.left(NamePrefixLength));
    files::makePrivateFolder(runtime);

    const std::optional<QString> claimed = claimedIdentifier(runtime);
    // The same VM starting again reuses its folder and leaves the claim as it is.
    if (claimed == text)
        return runtime;
    // A folder claimed by another identifier is refused only while its recorded owner is alive. A
    // missing or unreadable owner file becomes PID 0, which counts as not alive, so the folder is
    // taken over.
    if (claimed && isAlive(ownerPID(runtime).value_or(0)))
        throw HalvaneError::vmStartupFailed(
            trQEMURuntimeDirectory("Another virtual machine whose identifier also begins with %1 is running; "
               "stop it before starting this one.")
                .arg(text.left(NamePrefixLength)));
    // The claim is replaced atomically with owner-only access; the owner file is not touched here.
    files::writeAtomically(QDir(runtime).filePath(ClaimFileName), text.toLatin1() + '\n',
                           files::OwnerReadWrite);
    return runtime;
}

void writeOwner(const QString &runtime, qint32 pid)
{
    try {
        // A failed write is swallowed, so starting the VM does not depend on it.
        files::writeAtomically(QDir(runtime).filePath(OwnerFileName), QByteArray::number(pid) + '\n');
    } catch (const std::exception &) {
        // The orphan sweep then sees no owner and judges the directory by its sockets alone.
    }
}

// Any read failure, an empty text, a lone sign or any non-digit gives nothing.
std::optional<qint32> ownerPID(const QString &runtime)
{
    QByteArray data;
    try {
        data = files::read(QDir(runtime).filePath(OwnerFileName), 4096);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    const QByteArray text = data.trimmed();
    qsizetype position = 0;
    bool negative = false;
    if (!text.isEmpty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        position = 1;
    }
    if (position == text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; position < text.size(); ++position) {
        const char c = text[position];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        // One past the largest magnitude keeps the negative minimum in range.
        if (value > qint64(std::numeric_limits<qint32>::max()) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    // "-2147483648" passes and fits after negation; "2147483648" reaches 2^31 and is refused here.
    if (value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(value);
}

void removeLeftoverSockets(const QString &runtime)
{
    const QDir directory(runtime);
    // Each socket name is unlinked whether or not it exists; errors are ignored.
    for (const QString &name : {VNCSocketName, DisplayMonitorSocketName, AgentSocketName})
        (void)::unlink(nativeRuntimePath(directory.filePath(name)).constData());
}

QString linkSystemDisk(const QString &runtime, const VMBundle &bundle)
{
    // Absolute targets are used because a relative symlink target resolves against the link's own
    // folder.
    const QString bundleSnapshots = QFileInfo(bundle.filePath(VMBundle::snapshotsDirectoryName)).absoluteFilePath();
    if (!QDir().mkpath(bundleSnapshots))
        throw FileError(FileError::Kind::WriteFailed, bundleSnapshots, trQEMURuntimeDirectory("The folder could not be created."));
    const QDir directory(runtime);
    replaceWithLink(directory.filePath(SnapshotsLinkName), bundleSnapshots);
    const QString link = directory.filePath(systemDiskLinkName(0));
    replaceWithLink(link, QFileInfo(bundle.filePath(VMBundle::qcow2DiskFileName)).absoluteFilePath());
    return link;
}

void repointLink(const QString &link, const QString &target)
{
    const QFileInfo info(link);
    // The link "sys-0.qcow2" is rebuilt as ".sys-0.qcow2.new" in the same folder, and the rename
    // replaces the old link in one step, so the path always resolves.
    const QString temporary = info.dir().filePath(u'.' + info.fileName() + QStringLiteral(".new"));
    replaceWithLink(temporary, target);
    if (::rename(nativeRuntimePath(temporary).constData(), nativeRuntimePath(link).constData()) != 0) {
        // errno is saved first because the unlink below may change it.
        const int error = errno;
        (void)::unlink(nativeRuntimePath(temporary).constData());
        throw PlatformError(UnixFDPassing::PosixDomain, error, QString::fromLocal8Bit(std::strerror(error)));
    }
}

} // namespace halvane::QEMURuntimeDirectory
