#pragma once

#include <memory>

namespace halvane {

class VMRecord;
class VMRunSession;

// The watchers that follow a freshly started VM through its first-time setup: the unattended
// Windows setup, the cloud-init first boot, a Linux installer run and a pending guest identity
// reset. The power controller starts the ones a launch calls for; each runs as the session's
// watcher of its role, so it ends with the session or when the next start replaces it.
//
// Called on the GUI thread right after the start installed `session`.
class VMInstallationWatching
{
public:
    virtual ~VMInstallationWatching() = default;

    // The launch carried Windows setup files; watches for the guest's setup to finish.
    virtual void watchWindowsSetupCompletion(std::shared_ptr<VMRecord> vm,
                                             std::shared_ptr<VMRunSession> session) = 0;
    // The launch carried a cloud-init seed disc; watches for the first-time setup to finish.
    virtual void watchCloudSetupCompletion(std::shared_ptr<VMRecord> vm,
                                           std::shared_ptr<VMRunSession> session) = 0;
    // A Linux guest booted with its installer image; watches the installation.
    virtual void watchLinuxInstallation(std::shared_ptr<VMRecord> vm,
                                        std::shared_ptr<VMRunSession> session) = 0;
    // A Linux guest with its guest agent on and the bundle marker of a pending identity reset.
    virtual void watchGuestIdentityReset(std::shared_ptr<VMRecord> vm,
                                         std::shared_ptr<VMRunSession> session) = 0;
};

} // namespace halvane
