/*
 * Keeps one SSH key pair per VM in a folder under the application's data folder. keyPair() reuses
 * the pair on disk when the public key file reads as non-blank text and the private file exists.
 * Otherwise it clears both files, runs the key tool, tightens the private file's permissions and
 * reads the new public key back. directory() gives the per-VM path that keyPair() and
 * discardKeys() share, and discardKeys() deletes that folder.
 */
#include "services/guest/GuestKeyStore.h"

#include "core/Directories.h"
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "core/logging/Logger.h"
#include "core/process/ProcessRunner.h"
#include "core/text/StrictUtf8.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace halvane::GuestKeyStore {

namespace {

const Logger &guestKeyStoreLogger()
{
    static const Logger log(QStringLiteral("GuestKeyStore"));
    return log;
}

QString trGuestKeyStore(const char *text)
{
    return QCoreApplication::translate("GuestKeyStore", text);
}

// The public key when both files are there and the key is not blank.
std::optional<QString> existingPublicKey(const QString &privatePath, const QString &publicPath)
{
    try {
        // The read has a 64 KiB limit. Text that is not strict UTF-8 counts as blank, and a
        // FileError from the read means there is no usable key, so keyPair() generates a new pair.
        const QString text = decodeStrictUtf8(files::read(publicPath, 64 * 1024)).value_or(QString()).trimmed();
        if (text.isEmpty() || !QFileInfo::exists(privatePath))
            return std::nullopt;
        return text;
    } catch (const FileError &) {
        return std::nullopt;
    }
}


Task<void> generate(QString program, QString privatePath, QUuid vmID)
{
    ProcessRequest request;
    request.program = program;
    // "-N" with an empty argument gives the key an empty passphrase. "-f" names the private file,
    // and ssh-keygen writes the public key beside it with ".pub" added, which is the file
    // keyPair() reads back.
    request.arguments = {QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"),
                         QString(), QStringLiteral("-C"), keyComment(vmID), QStringLiteral("-f"),
                         privatePath};
    const ProcessResult result = co_await runProcess(std::move(request));
    // A tool that never started becomes a PlatformError carrying QProcess's error code. A crash or
    // nonzero exit is reported with the tool's trimmed standard error.
    if (result.failedToStart)
        throw PlatformError(QStringLiteral("com.halvane.process"), int(QProcess::FailedToStart),
                            result.errorString);
    if (result.crashed || result.exitCode != 0)
        throw HalvaneError::vmStartupFailed(trGuestKeyStore("Could not create an SSH key for this VM: %1")
                                                .arg(decodeStrictUtf8(result.standardError).value_or(QString()).trimmed()));
}

} // namespace

QString directory(const QUuid &vmID)
{
    const QString base = Directories::applicationData();
    // Only the application's data folder is created here; keyPair() creates the VM's own folder.
    if (!QDir().mkpath(base))
        throw FileError(FileError::Kind::WriteFailed, base, QStringLiteral("could not create the folder"));
    return QDir(base).filePath(keysFolderName + u'/' + jsonText::fromUuid(vmID));
}

QString keyComment(const QUuid &vmID)
{
    return QStringLiteral("halvane-") + jsonText::fromUuid(vmID).left(8);
}

Task<KeyPair> keyPair(QUuid vmID, QString program)
{
    const QDir folder(directory(vmID));
    const QString privatePath = folder.filePath(privateKeyFileName);
    const QString publicPath = folder.filePath(publicKeyFileName);
    if (const auto publicKey = existingPublicKey(privatePath, publicPath))
        co_return KeyPair{privatePath, *publicKey};

    files::makePrivateFolder(folder.path());
    // Both old files go, because reaching this point means one is missing or the public key is
    // unusable, and ssh-keygen asks before overwriting an existing file.
    QFile::remove(privatePath);
    QFile::remove(publicPath);
    co_await generate(program, privatePath, vmID);
    // The private file is set to owner read/write whatever mode the tool left on it.
    if (!QFile::setPermissions(privatePath, files::OwnerReadWrite))
        throw FileError(FileError::Kind::WriteFailed, privatePath, QStringLiteral("could not set permissions"));
    const QString publicKey = decodeStrictUtf8(files::read(publicPath, 64 * 1024)).value_or(QString()).trimmed();
    // A tool that exits 0 but leaves no readable public key is still treated as a failed
    // generation.
    if (publicKey.isEmpty())
        throw HalvaneError::vmStartupFailed(trGuestKeyStore("Could not create an SSH key for this VM."));
    guestKeyStoreLogger().info(QStringLiteral("Generated guest SSH key for %1").arg(jsonText::fromUuid(vmID)));
    co_return KeyPair{privatePath, publicKey};
}

void discardKeys(const QUuid &vmID)
{
    QString folder;
    try {
        folder = directory(vmID);
    } catch (const FileError &) {
        return;
    }
    const QFileInfo info(folder);
    // A link at the folder path is removed as a link, so whatever it points to is left alone.
    if (info.isSymLink())
        QFile::remove(folder);
    else if (info.isDir())
        QDir(folder).removeRecursively();
}

} // namespace halvane::GuestKeyStore
