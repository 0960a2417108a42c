/*
 * Writes the host-made files a Windows guest reads into a run directory: a UEFI boot script, a
 * setup folder holding a graphics marker, SSH and share scripts and instructions, and a setup ISO
 * built by an external tool. Each plain-text writer goes through writeAsciiAtomically(), which
 * rejects any non-ASCII text before touching the target file. writeWindowsSetup() stages the
 * answer file and first-logon script in a private folder, runs the disc tool through runProcess(),
 * and turns each kind of failure into its own error. StagingCleanup removes the staging folder
 * whether the build succeeds, throws or ends early.
 */
#include "engine/qemu/QEMUGuestDiscs.h"

#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/process/ProcessRunner.h"
#include "core/text/StrictUtf8.h"
#include "engine/qemu/QEMUImageTool.h"
#include "engine/qemu/WindowsSSHGuestScript.h"
#include "engine/qemu/WindowsSharesGuestScript.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace halvane::QEMURuntimeDirectory {

namespace {

QString trQEMUGuestDiscs(const char *text)
{
    // Messages are translated under the "QEMURuntimeDirectory" context.
    return QCoreApplication::translate("QEMURuntimeDirectory", text);
}

std::optional<QByteArray> asciiBytes(const QString &text)
{
    // Any code unit above 0x7F rejects the whole text, so toLatin1() below maps every character to
    // exactly one unchanged byte. Example: "café" gives nullopt.
    for (const QChar c : text) {
        if (c.unicode() > 0x7F)
            return std::nullopt;
    }
    return text.toLatin1();
}

// Checked before anything is written, so a text that cannot go to the guest leaves the
// file as it was.
void writeAsciiAtomically(const QString &path, const QString &text)
{
    const std::optional<QByteArray> bytes = asciiBytes(text);
    if (!bytes)
        throw FileError(FileError::Kind::WriteFailed, path, trQEMUGuestDiscs("The text is not plain ASCII."));
    files::writeAtomically(path, *bytes);
}

QString makeFolder(const QString &runtime, const QString &name)
{
    const QString folder = QDir(runtime).filePath(name);
    // mkpath() also succeeds for an existing folder and creates missing parents, so repeated
    // writers share one folder.
    if (!QDir().mkpath(folder))
        throw FileError(FileError::Kind::WriteFailed, folder, trQEMUGuestDiscs("The folder could not be created."));
    return folder;
}

QString withCrLf(const QStringList &lines)
{
    // The last line is terminated too. Example: {"a", "b"} gives "a\r\nb\r\n".
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

// Removes the staging folder however the disc build ends.
class StagingCleanup
{
public:
    explicit StagingCleanup(QString folder) : m_folder(std::move(folder)) {}
    // Runs on normal return, on an exception and when the coroutine frame is destroyed, so no exit
    // path leaves the staging folder behind.
    ~StagingCleanup() { QDir(m_folder).removeRecursively(); }
    // Copying is disabled so only one object ever removes the folder.
    StagingCleanup(const StagingCleanup &) = delete;
    StagingCleanup &operator=(const StagingCleanup &) = delete;

private:
    QString m_folder;
};

} // namespace

QString writeBootScript(const QString &runtime)
{
    const QString folder = makeFolder(runtime, BootFolderName);
    QStringList lines{QStringLiteral("@echo -off"), QStringLiteral("echo Halvane: booting the Windows installer...")};
    // The installer's file system number depends on which drives the firmware found first;
    // try the likely ones three rounds over, as a slow USB drive may appear late.
    for (int round = 0; round < 3; ++round) {
        // Each round lists fs2, fs1, fs3 and fs4 in this order, giving 12 boot lines between the
        // two echo lines.
        for (const char *fs : {"fs2", "fs1", "fs3", "fs4"})
            lines << QString::fromLatin1(fs) + QStringLiteral(":\\efi\\boot\\bootaa64.efi");
    }
    lines << QStringLiteral("echo Halvane: no Windows installer found.");
    // Joined with LF only, unlike the CR LF texts written for Windows users.
    writeAsciiAtomically(QDir(folder).filePath(BootScriptName), lines.join(u'\n') + u'\n');
    return folder;
}

QString writeGraphicsMarker(const QString &runtime, bool accelerated, const GraphicsMarkerText &markerText)
{
    const QString folder = makeFolder(runtime, SetupFolderName);
    const QString marker = QDir(folder).filePath(GraphicsMarkerName);
    // The text comes from the caller's callback, and the result is the file's path rather than its
    // folder.
    writeAsciiAtomically(marker, markerText(accelerated));
    return marker;
}

QString writeSSHDisk(const QString &runtime, const QString &publicKey)
{
    const QString folder = makeFolder(runtime, SetupFolderName);
    // The script is written first; if building it throws, the key file is not written either.
    writeAsciiAtomically(QDir(folder).filePath(QString::fromLatin1(WindowsSSHGuestScript::fileName)),
                         WindowsSSHGuestScript::configureScript(publicKey));
    writeAsciiAtomically(QDir(folder).filePath(SSHKeyName), publicKey.trimmed() + QStringLiteral("\r\n"));
    return folder;
}

QString writeSharesDisk(const QString &runtime, int port, const QString &token)
{
    const QString folder = makeFolder(runtime, SetupFolderName);
    const QString script = QString::fromLatin1(WindowsSharesGuestScript::fileName);
    writeAsciiAtomically(QDir(folder).filePath(script), WindowsSharesGuestScript::connectScript(port, token));
    // The 22 '=' characters match the length of "Halvane shared folders", which is 7 + 1 + 6 + 1 +
    // 7.
    const QStringList lines{
        QStringLiteral("Halvane shared folders"),
        QString(22, u'='),
        QString(),
        QStringLiteral("Double-click ") + script + QStringLiteral(" on this disc to map the shared folders,"),
        QStringLiteral("or map them by hand in File Explorer (\"Map network drive\"):"),
        QString(),
        QStringLiteral("    ") + WindowsSharesGuestScript::guestURL(port, token),
        QString(),
        QStringLiteral("If that address is rejected, try the UNC form instead:"),
        QString(),
        QStringLiteral("    ") + WindowsSharesGuestScript::uncPath(port, token),
        QString(),
        QStringLiteral("The address changes if the host port changes, so use this disc rather than"),
        QStringLiteral("writing the address down."),
    };
    writeAsciiAtomically(QDir(folder).filePath(SharesInstructionsName), withCrLf(lines));
    return folder;
}

Task<std::optional<QString>> writeWindowsSetup(std::optional<WindowsSetupFiles> files, QString runtime,
                                               QString discTool)
{
    const QString staging = QDir(runtime).filePath(SetupStagingName);
    const QString image = QDir(runtime).filePath(SetupDiscName);
    // A disc from an earlier launch never survives into a new one.
    QDir(staging).removeRecursively();
    QFile::remove(image);
    if (!files)
        co_return std::nullopt;

    // Created only after the old folder is gone, so the guard removes only this call's staging
    // folder.
    const StagingCleanup cleanup(staging);
    files::makePrivateFolder(staging);
    // The answer file is written as UTF-8 unchecked; only the logon script must be ASCII, and that
    // error is thrown after staging began so the guard removes the folder.
    files::writeInPlace(QDir(staging).filePath(AnswerFileName), files->autounattendXML.toUtf8());
    const std::optional<QByteArray> firstLogon = asciiBytes(files->firstLogonScript);
    if (!firstLogon)
        throw HalvaneError::invalidConfiguration(QStringLiteral("first logon script is not ASCII"));
    files::writeInPlace(QDir(staging).filePath(FirstLogonScriptName), *firstLogon);

    ProcessRequest request;
    request.program = discTool;
    // Joliet keeps the long mixed-case names Windows Setup looks for; "-V" names the volume
    // in the ISO and the Joliet descriptors alike.
    request.arguments = {QStringLiteral("-as"), QStringLiteral("mkisofs"), QStringLiteral("-J"),
                         QStringLiteral("-V"),  SetupVolumeName,          QStringLiteral("-o"),
                         image,                 staging};
    // Captured standard error is limited to 1024 × 1024.
    request.standardErrorLimit = 1024 * 1024;
    const ProcessResult result = co_await runProcess(std::move(request));
    if (result.failedToStart)
        throw PlatformError(QEMUImageTool::ProcessErrorDomain, int(QProcess::FailedToStart), result.errorString);
    if (result.crashed || result.exitCode != 0) {
        // Standard error that is not valid UTF-8 leaves an empty message instead of garbled text.
        const QString message = decodeStrictUtf8(result.standardError).value_or(QString()).trimmed();
        throw HalvaneError::vmStartupFailed(trQEMUGuestDiscs("Could not prepare the Windows setup disc: %1").arg(message));
    }
    // Owner read and write only, which is mode 0600.
    if (!QFile::setPermissions(image, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw FileError(FileError::Kind::PermissionDenied, image, trQEMUGuestDiscs("The permissions could not be set."));
    co_return image;
}

} // namespace halvane::QEMURuntimeDirectory
