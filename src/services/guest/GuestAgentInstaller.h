#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/vsock/GuestAgentPayloadStore.h"
#include "services/guest/GuestCommandResult.h"
#include "services/guest/GuestSSHEndpoint.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace halvane {

class GuestCommandServiceProtocol;
class VMRecord;

// Brings the guest agent into a Linux guest: as an installer disc attached for the VM's next
// start, or by running the installer over SSH. Used on the GUI thread, where the records live.
class GuestAgentInstaller final
{
public:
    // `ssh` and `clock` must outlive the installer; `imageTool` builds the discs.
    explicit GuestAgentInstaller(GuestCommandServiceProtocol &ssh, QString imageTool = GuestAgentPayloadStore::imageTool,
                                 Clock &clock = Clock::system());

    // Builds the VM's disc anew and adds it to the images attached at the next start (once);
    // returns its path. A failed build leaves the record as it was.
    Task<QString> attachInstallerDisc(std::shared_ptr<VMRecord> vm);
    // Takes the disc out of the attached images and deletes it; never fails.
    void detachInstallerDisc(const std::shared_ptr<VMRecord> &vm);
    // Runs the installer in the guest over SSH at `endpoint` (GuestSSHRoute: its loopback
    // forward, or its own IPv4 or IPv6 address), as `username` or the VM's SSH user, with
    // 120 s for the whole install. A failed install throws HalvaneError::guestAgentFailed with
    // explain()'s sentence.
    Task<void> installOverSSH(std::shared_ptr<VMRecord> vm, GuestSSHEndpoint endpoint,
                              std::optional<QString> username);

    // One shell script carrying both files: it writes them into a private temporary folder,
    // runs the installer as root (through "sudo -n" for other users), removes the folder
    // whatever happened and exits with the installer's status.
    static QString remoteInstallCommand();
    static QString remoteInstallCommand(const QByteArray &agentScript, const QByteArray &installerScript);
    // The sentence a user reads for a failed SSH install.
    static QString explain(const GuestCommandResult &result);
    // Guest commands that mount the read-only agent share (always 9p, which shows the staging
    // folder itself), run the installer from it and unmount it again: QEMU cannot save the
    // VM's state while the guest has a 9p share mounted.
    static QString sharedFolderInstructions();

    static constexpr double installTimeoutSeconds = 120;

private:
    GuestCommandServiceProtocol &m_ssh;
    QString m_imageTool;
    Clock &m_clock;
    Logger m_logger{QStringLiteral("GuestAgentInstaller")};
};

} // namespace halvane
