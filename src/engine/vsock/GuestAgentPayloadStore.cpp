#include "engine/vsock/GuestAgentPayloadStore.h"

#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "engine/vsock/GuestAgentPayload.h"

#include <QDir>
#include <QFileInfo>

namespace halvane::GuestAgentPayloadStore {

QString baseDirectory()
{
    const QString base = Directories::applicationData();
    if (!QDir().mkpath(base))
        throw FileError(FileError::Kind::WriteFailed, base, QStringLiteral("could not create the folder"));
    return base;
}

QString stagingFolder(const QUuid &vmID)
{
    return QDir(Directories::applicationData()).filePath(stagingFolderName + u'/' + jsonText::fromUuid(vmID));
}

QString stage(const QUuid &vmID)
{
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
    if (info.isSymLink())
        QFile::remove(folder);
    else if (info.isDir())
        QDir(folder).removeRecursively();
}

} // namespace halvane::GuestAgentPayloadStore
