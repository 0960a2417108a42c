/*
 * Maps a failed ssh run against a Windows guest to one translated explanation: nothing unless the
 * exit status is 255, then a text chosen by matching ssh's error output in a fixed order, with a
 * general could-not-reach text when neither pattern appears.
 */
#include "services/automation/WindowsSSHHint.h"

#include <QCoreApplication>

namespace halvane {

std::optional<QString> windowsSSHHint(qint32 exitCode, const QString &stderrText)
{
    // Any other status is the remote command's own, so no hint is given.
    if (exitCode != 255)
        return std::nullopt;
    // Lowercased once so each pattern matches whatever the case of ssh's message.
    const QString lowered = stderrText.toLower();
    if (lowered.contains(QStringLiteral("username contains invalid characters")))
        return QCoreApplication::translate(
            "WindowsSSHHint",
            "The SSH username for this VM contains characters OpenSSH refuses to send (quotes, "
            "spaces and shell metacharacters among them). Windows allows them in account names "
            "but ssh does not, so this account cannot be reached over SSH. Create a plain-ASCII "
            "administrator account inside Windows and set that as the VM's SSH username; the key "
            "Halvane installed works for any administrator.");
    // Both phrases mean the server answered but refused authentication.
    if (lowered.contains(QStringLiteral("permission denied"))
        || lowered.contains(QStringLiteral("no supported authentication")))
        return QCoreApplication::translate(
            "WindowsSSHHint",
            "OpenSSH Server is reachable but rejected this VM's key. Run Configure-Halvane-SSH "
            "from the HALVANE disc inside Windows as administrator: it authorizes this VM's key. "
            "A clone, a sandbox or a restored backup still lists the key of the VM it was copied "
            "from until then. A key file that is readable by more than Administrators and SYSTEM "
            "is ignored by sshd without any error.");
    // Anything else with status 255, including empty error output, gets this text.
    return QCoreApplication::translate(
        "WindowsSSHHint",
        "Could not reach OpenSSH Server inside this Windows VM. Start the VM, then add OpenSSH "
        "Server inside Windows (Settings > System > Optional features; it needs the VM to have "
        "internet access) and run Configure-Halvane-SSH from the HALVANE disc as administrator, "
        "then try again.");
}

} // namespace halvane
