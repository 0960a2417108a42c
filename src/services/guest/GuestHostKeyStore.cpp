/*
 * Finds each VM's known-hosts file inside its guest key folder and gives ssh the path and alias it
 * verifies against. Forgetting a recorded host key means deleting that file.
 */
#include "services/guest/GuestHostKeyStore.h"

#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "core/logging/Logger.h"
#include "services/guest/GuestKeyStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace halvane::GuestHostKeyStore {

namespace {

// Built once on first use and shared by every later call.
const Logger &guestHostKeyStoreLogger()
{
    static const Logger log(QStringLiteral("GuestHostKeyStore"));
    return log;
}

} // namespace

SSHHostKeyVerification verification(const QUuid &vmID)
{
    const QString folder = GuestKeyStore::directory(vmID);
    // Creates the folder, but never the file, so ssh can write the file on its first connection;
    // errors from the lookup or from creating the folder reach the caller.
    files::makePrivateFolder(folder);
    // The alias is the fixed prefix followed by the VM's UUID in lower case.
    return {QDir(folder).filePath(knownHostsFileName),
            QStringLiteral("halvane-vm-") + jsonText::fromUuid(vmID).toLower()};
}

bool reset(const QUuid &vmID)
{
    QString folder;
    try {
        folder = GuestKeyStore::directory(vmID);
    } catch (const FileError &) {
        // A key folder that cannot be resolved counts as nothing to forget, so this returns false
        // instead of throwing.
        return false;
    }
    const QString path = QDir(folder).filePath(knownHostsFileName);
    // A dangling symbolic link does not report as existing, but it still counts as a file to
    // remove.
    if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink())
        return false;
    if (!QFile::remove(path))
        return false;
    guestHostKeyStoreLogger().info(QStringLiteral("Forgot SSH host key of %1").arg(jsonText::fromUuid(vmID)));
    return true;
}

} // namespace halvane::GuestHostKeyStore
