#pragma once

#include "core/async/Task.h"
#include "models/WindowsSetupFiles.h"

#include <QString>

#include <functional>
#include <optional>

namespace halvane {

// What a Windows guest gets from the host before QEMU starts, written into the run
// directory: the UEFI boot script folder "boot", the guest setup folder "sh" (a FAT drive
// labelled "HALVANE") and the setup disc "setup.iso". Texts for the guest are ASCII; those a
// Windows user reads end their lines with CR LF. Every writer creates its folder when needed
// and replaces only its own files, so "sh" collects what each launch step puts there.
namespace QEMURuntimeDirectory {

inline const QString BootFolderName = QStringLiteral("boot");
inline const QString BootScriptName = QStringLiteral("startup.nsh");
inline const QString SetupFolderName = QStringLiteral("sh");
inline const QString GraphicsMarkerName = QStringLiteral("Halvane-Graphics.txt");
inline const QString SSHKeyName = QStringLiteral("halvane-ssh.pub");
inline const QString SharesInstructionsName = QStringLiteral("halvane-shares.txt");
inline const QString SetupStagingName = QStringLiteral("ws");
inline const QString SetupDiscName = QStringLiteral("setup.iso");
inline const QString AnswerFileName = QStringLiteral("Autounattend.xml");
inline const QString FirstLogonScriptName = QStringLiteral("Halvane-FirstLogon.cmd");
inline const QString SetupVolumeName = QStringLiteral("HLVSETUP");
inline const QString DebianDiscTool = QStringLiteral("/usr/bin/xorriso");

// The text of the graphics marker, given whether this run has graphics acceleration (the
// Windows guest marker of the provisioning layer).
using GraphicsMarkerText = std::function<QString(bool accelerated)>;

// The UEFI shell script that boots the Windows installer from the first file system that
// holds it (LF line ends). Returns the "boot" folder. Throws FileError.
QString writeBootScript(const QString &runtime);

// "sh/Halvane-Graphics.txt" with `markerText(accelerated)`. Returns the file's path.
// Throws FileError; a text that is not ASCII leaves an earlier file as it was.
QString writeGraphicsMarker(const QString &runtime, bool accelerated, const GraphicsMarkerText &markerText);

// "sh/Configure-Halvane-SSH.cmd", then "sh/halvane-ssh.pub" (the key trimmed, then CR LF).
// Returns the "sh" folder. Throws the script's HalvaneError for a key it refuses, or
// FileError; after the first failure nothing more is written.
QString writeSSHDisk(const QString &runtime, const QString &publicKey);

// "sh/Connect-Halvane-Shares.cmd" and the instructions "sh/halvane-shares.txt" for the share
// server at `port` with `token` (a credential the guest needs; it is written only here).
// Returns the "sh" folder. Throws as writeSSHDisk() does.
QString writeSharesDisk(const QString &runtime, int port, const QString &token);

// Builds "setup.iso" (ISO 9660 with Joliet names, volume "HLVSETUP", mode 0600) holding
// "Autounattend.xml" (UTF-8) and "Halvane-FirstLogon.cmd" (ASCII) from a private staging
// folder "ws", with `discTool` (xorriso) run as "-as mkisofs". A disc and staging folder of
// an earlier call are always deleted first; with no setup files nothing else happens and the
// result is empty. The staging folder is gone again on every exit. Throws
// HalvaneError::invalidConfiguration "first logon script is not ASCII" (nothing is built);
// PlatformError (QEMUImageTool::ProcessErrorDomain) when the tool cannot be started; and
// HalvaneError::vmStartupFailed "Could not prepare the Windows setup disc: <the tool's
// standard error, trimmed>" when it fails. Cancelling the task ends the tool.
Task<std::optional<QString>> writeWindowsSetup(std::optional<WindowsSetupFiles> files, QString runtime,
                                               QString discTool = DebianDiscTool);

} // namespace QEMURuntimeDirectory

} // namespace halvane
