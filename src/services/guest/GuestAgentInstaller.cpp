/*
 * Installs the guest agent in a VM by one of two routes: an installer disc image added to the
 * record's mounted images and removed again, or a shell script sent over SSH. The script unpacks
 * the agent and its installer into a temporary guest folder and runs the installer as root. Before
 * the SSH route runs, the endpoint is checked, and the command service runs the script with a
 * timeout. A non-zero exit becomes a guestAgentFailed error, whose text explain picks from the
 * guest's stderr.
 */
#include "services/guest/GuestAgentInstaller.h"

#include "engine/vsock/GuestAgentPayload.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/guest/GuestCommandServiceProtocol.h"
#include "services/guest/GuestShellCommand.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>

namespace halvane {

namespace {

// Translates `source` in the "GuestAgentInstaller" context, so messages from free and static
// functions share one translation context.
QString guestAgentInstallerText(const char *source)
{
    return QCoreApplication::translate("GuestAgentInstaller", source);
}

} // namespace

GuestAgentInstaller::GuestAgentInstaller(GuestCommandServiceProtocol &ssh, QString imageTool, Clock &clock)
    : m_ssh(ssh), m_imageTool(std::move(imageTool)), m_clock(clock)
{
}

// The disc is built on every call. Its path is added to the mounted images only once, so a
// repeated attach keeps one entry and leaves updatedAt as it was.
Task<QString> GuestAgentInstaller::attachInstallerDisc(std::shared_ptr<VMRecord> vm)
{
    const QString disc = GuestAgentPayloadStore::installerDiscPath(vm->id());
    co_await GuestAgentPayloadStore::makeInstallerDisc(disc, vm->id(), m_imageTool);
    QStringList images = vm->mountedImages().value_or(QStringList());
    if (!images.contains(disc)) {
        images << disc;
        vm->setMountedImages(images);
        vm->setUpdatedAt(m_clock.now());
    }
    m_logger.info(QStringLiteral("Attached guest agent disc to %1").arg(vm->name()));
    co_return disc;
}

// Removes every entry of the disc path and sets updatedAt even when the disc was not attached. The
// result of the file removal is ignored, so a missing disc is no error.
void GuestAgentInstaller::detachInstallerDisc(const std::shared_ptr<VMRecord> &vm)
{
    const QString disc = GuestAgentPayloadStore::installerDiscPath(vm->id());
    QStringList images = vm->mountedImages().value_or(QStringList());
    images.removeAll(disc);
    vm->setMountedImages(images);
    vm->setUpdatedAt(m_clock.now());
    QFile::remove(disc);
}

Task<void> GuestAgentInstaller::installOverSSH(std::shared_ptr<VMRecord> vm, GuestSSHEndpoint endpoint,
                                               std::optional<QString> username)
{
    // Addresses can come from inside the guest; ssh must never read one as an option or a
    // host alias.
    const QHostAddress address(endpoint.host);
    // QHostAddress accepts only numeric addresses, so a host name or a text starting with '-'
    // gives a null address and is refused before ssh sees it.
    if (address.isNull() || (address.protocol() != QAbstractSocket::IPv4Protocol
                             && address.protocol() != QAbstractSocket::IPv6Protocol))
        throw HalvaneError::invalidConfiguration(guestAgentInstallerText("The guest's address is not an IP address."));
    // An absent port passes. A given port must lie between 1 and 65535, so 0 or 70000 is refused.
    if (endpoint.port && (*endpoint.port < 1 || *endpoint.port > 65535))
        throw HalvaneError::invalidConfiguration(guestAgentInstallerText("The guest's SSH port is not a TCP port."));
    const GuestCommandResult result = co_await m_ssh.run(vm, std::move(endpoint), remoteInstallCommand(), username,
                                                         installTimeoutSeconds);
    if (result.exitCode != 0)
        throw HalvaneError::guestAgentFailed(explain(result));
}

QString GuestAgentInstaller::remoteInstallCommand()
{
    return remoteInstallCommand(GuestAgentPayload::agentScript(), GuestAgentPayload::installerScript());
}

QString GuestAgentInstaller::remoteInstallCommand(const QByteArray &agentScript, const QByteArray &installerScript)
{
    // Base64 leaves only letters, digits, '+', '/' and '=' in the command. printf %s followed by
    // base64 -d turns them back into the exact script bytes.
    const QString agent = GuestShellCommand::shellQuoted(QString::fromLatin1(agentScript.toBase64()));
    const QString installer = GuestShellCommand::shellQuoted(QString::fromLatin1(installerScript.toBase64()));
    // set -e covers only the preparation steps. set +e then lets a failing installer reach status,
    // so the folder is still removed and the installer's exit code becomes the command's. sudo -n
    // fails instead of asking for a password, which explain recognises.
    return QStringList{
        QStringLiteral("set -e"),
        QStringLiteral("d=$(mktemp -d /tmp/halvane-agent-XXXXXX)"),
        // A preparation step that fails must not leave the folder behind either.
        QStringLiteral("trap 'rm -rf \"$d\"' EXIT"),
        QStringLiteral("printf %s ") + agent + QStringLiteral(" | base64 -d > \"$d/halvane-guest-agent.py\""),
        QStringLiteral("printf %s ") + installer + QStringLiteral(" | base64 -d > \"$d/install.sh\""),
        QStringLiteral("set +e"),
        QStringLiteral("if [ \"$(id -u)\" = 0 ]; then sh \"$d/install.sh\"; else sudo -n sh \"$d/install.sh\"; fi"),
        QStringLiteral("status=$?"),
        QStringLiteral("rm -rf \"$d\""),
        QStringLiteral("trap - EXIT"),
        QStringLiteral("exit $status"),
    }.join(u'\n');
}

QString GuestAgentInstaller::explain(const GuestCommandResult &result)
{
    const QString &error = result.stderrText;
    // The checks run in order: sudo text first, then python3, then the timeout. A timed-out run
    // whose stderr mentions sudo is therefore reported as the sudo problem.
    if (error.contains(QStringLiteral("password is required")) || error.contains(QStringLiteral("sudo:")))
        return guestAgentInstallerText("Installing over SSH needs passwordless sudo in the guest. Use the shared folder or the "
                    "installer disc instead, and run the installer yourself inside the guest.");
    if (error.contains(QStringLiteral("python3")))
        return guestAgentInstallerText("The guest does not have python3, which the agent needs. Install it in the guest, then try "
                    "again.");
    if (result.timedOut)
        return guestAgentInstallerText("The guest did not finish installing the agent in time.");
    if (!error.isEmpty())
        return error;
    return guestAgentInstallerText("The guest agent installer failed with no output.");
}

// Commands for the user to run inside the guest: they mount the 9p share tagged "halvane-agent"
// and unmount it only when install.sh succeeds.
QString GuestAgentInstaller::sharedFolderInstructions()
{
    return QStringLiteral("sudo mkdir -p /mnt/halvane-agent\n"
                          "sudo mount -t 9p -o trans=virtio,version=9p2000.L halvane-agent /mnt/halvane-agent\n"
                          "sudo sh /mnt/halvane-agent/install.sh && sudo umount /mnt/halvane-agent");
}

} // namespace halvane
