#include "services/automation/WindowsSSHHint.h"

#include <QCoreApplication>

namespace halvane {

std::optional<QString> windowsSSHHint(qint32 exitCode, const QString &stderrText)
{
    if (exitCode != 255)
        return std::nullopt;
    const QString lowered = stderrText.toLower();
    if (lowered.contains(QStringLiteral("username contains invalid characters")))
        return QCoreApplication::translate(
            "WindowsSSHHint",
            "The SSH username for this VM contains characters OpenSSH refuses to send (quotes, "
            "spaces and shell metacharacters among them). Windows allows them in account names "
            "but ssh does not, so this account cannot be reached over SSH. Create a plain-ASCII "
            "administrator account inside Windows and set that as the VM's SSH username; the key "
            "Halvane installed works for any administrator.");
    if (lowered.contains(QStringLiteral("permission denied"))
        || lowered.contains(QStringLiteral("no supported authentication")))
        return QCoreApplication::translate(
            "WindowsSSHHint",
            "OpenSSH Server is reachable but rejected this VM's key. If the VM has only just "
            "started, wait a few seconds and try again: Halvane hands the guest its key at "
            "startup. If this VM is a clone, a sandbox or a restored backup, the guest tools "
            "inside it probably predate Halvane 5.0 and still list the key of the VM it was "
            "copied from. Run Install-Halvane-Drivers from the Halvane drivers disc once inside "
            "Windows as administrator: from then on the guest picks up its own key at every "
            "startup, and so do clones made from it afterwards. To fix only this VM, run "
            "Configure-Halvane-SSH from the HALVANE disc as administrator instead. A key file "
            "that is readable by more than Administrators and SYSTEM is ignored by sshd without "
            "any error.");
    return QCoreApplication::translate(
        "WindowsSSHHint",
        "Could not reach OpenSSH Server inside this Windows VM. Start the VM, then run "
        "Install-Halvane-Drivers from the Halvane drivers disc once (it needs the VM to have "
        "internet access the first time), then try again.");
}

} // namespace halvane
