/*
 * Computes where each VM's guest agent staging folder and installer disc live under the
 * application data folder, and builds the disc. stage creates the data folder and the GuestAgent
 * parent, then materializes the payload into the VM's folder. makeInstallerDisc calls stage, runs
 * the image tool into a temporary file beside the target and renames that file into place only
 * after the tool succeeds. The two path functions create nothing, so they can be called before
 * staging or after removeStaging.
 */
#include "engine/vsock/GuestAgentPayloadStore.h"

#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "core/logging/Logger.h"
#include "core/process/ProcessRunner.h"
#include "core/text/StrictUtf8.h"
#include "engine/vsock/GuestAgentPayload.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace halvane::GuestAgentPayloadStore {

QString baseDirectory()
{
    // mkpath also returns true when the folder already exists, so only a real failure throws.
    const QString base = Directories::applicationData();
    if (!QDir().mkpath(base))
        throw FileError(FileError::Kind::WriteFailed, base, QStringLiteral("could not create the folder"));
    return base;
}

QString stagingFolder(const QUuid &vmID)
{
    // This calls applicationData directly rather than baseDirectory, so computing a path never
    // creates a folder.
    return QDir(Directories::applicationData()).filePath(stagingFolderName + u'/' + jsonText::fromUuid(vmID));
}

QString stage(const QUuid &vmID)
{
    // baseDirectory runs first so the application data folder exists before the parent is made
    // under it.
    const QString parent = QDir(baseDirectory()).filePath(stagingFolderName);
    if (!QDir().mkpath(parent))
        throw FileError(FileError::Kind::WriteFailed, parent, QStringLiteral("could not create the folder"));
    const QString folder = stagingFolder(vmID);
    GuestAgentPayload::materialize(folder);
    return folder;
}

void removeStaging(const QUuid &vmID)
{
    const QString folder = stagingFolder(vmID);
    const QFileInfo info(folder);
    // QFileInfo::isDir follows symbolic links, so the link is tested first. A link is removed by
    // itself, and the directory it points to is never emptied.
    if (info.isSymLink())
        QFile::remove(folder);
    else if (info.isDir())
        QDir(folder).removeRecursively();
}

QString installerDiscPath(const QUuid &vmID)
{
    return QDir(Directories::applicationData())
        .filePath(discFolderName + QStringLiteral("/halvane-agent-") + jsonText::fromUuid(vmID)
                  + QStringLiteral(".iso"));
}

Task<void> makeInstallerDisc(QString discPath, QUuid vmID, QString tool)
{
    const QString staging = stage(vmID);
    const QString parent = QFileInfo(discPath).absolutePath();
    if (!QDir().mkpath(parent))
        throw FileError(FileError::Kind::WriteFailed, parent, QStringLiteral("could not create the folder"));
    // A random hexadecimal suffix, such as ".building-9c1e04ab", keeps two builds of the same disc
    // from writing to one file.
    const QString building = discPath + QStringLiteral(".building-")
                             + QString::number(QRandomGenerator::system()->generate64(), 16);

    ProcessRequest request;
    request.program = tool;
    // The tool runs in its mkisofs emulation. It writes a Joliet tree and the given volume name to
    // the temporary path, and the staged folder's contents become the disc's root.
    request.arguments = {QStringLiteral("-as"), QStringLiteral("mkisofs"), QStringLiteral("-quiet"),
                         QStringLiteral("-input-charset"), QStringLiteral("utf-8"), QStringLiteral("-volid"),
                         discVolumeName, QStringLiteral("-joliet"), QStringLiteral("-output"), building, staging};
    const ProcessResult result = co_await runProcess(std::move(request));
    if (result.failedToStart)
        throw PlatformError(QStringLiteral("com.halvane.process"), int(QProcess::FailedToStart), result.errorString);
    // The partial image is deleted. The tool's stderr is decoded as strict UTF-8, and invalid
    // bytes give an empty reason.
    if (!result.succeeded()) {
        QFile::remove(building);
        const QString reason = decodeStrictUtf8(result.standardError).value_or(QString()).trimmed();
        Logger(QStringLiteral("GuestAgentPayload")).error(QStringLiteral("xorriso failed: %1").arg(reason));
        throw HalvaneError::invalidConfiguration(
            QCoreApplication::translate("GuestAgentPayloadStore", "Could not build the guest agent disc: %1")
                .arg(reason));
    }
    // The temporary file sits in the target's folder, so rename stays within one filesystem and
    // replaces any previous disc in one step.
    if (std::rename(QFile::encodeName(building).constData(), QFile::encodeName(discPath).constData()) != 0) {
        // errno is copied before QFile::remove can overwrite it.
        const int error = errno;
        QFile::remove(building);
        throw FileError(FileError::Kind::WriteFailed, discPath, QString::fromLocal8Bit(std::strerror(error)));
    }
}

} // namespace halvane::GuestAgentPayloadStore
