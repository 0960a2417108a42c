#pragma once

#include "engine/VMBundle.h"
#include "models/LinuxCloudSetupRequest.h"

#include <QUuid>

#include <optional>

namespace halvane {

// A cloud-init request waiting for a VM's first boot, with the account's password hash.
struct PendingLinuxCloudSetup
{
    LinuxCloudSetupRequest request;
    // A SHA-512 crypt hash ("$6$…").
    QString passwordHash;

    bool operator==(const PendingLinuxCloudSetup &) const = default;
};

// Where the creation service, the launch attachments and the installation watcher keep and
// find a VM's pending cloud-init setup. Calls are synchronous and short.
class LinuxCloudSetupStoring
{
public:
    virtual ~LinuxCloudSetupStoring() = default;

    // Keeps the request (without the password) and the password's hash; throws when either
    // cannot be stored, leaving nothing half-saved.
    virtual void save(const LinuxCloudSetupDraft &draft, const QUuid &vmID, const VMBundle &bundle) = 0;
    // The pending setup, or nothing. Throws HalvaneError::vmStartupFailed when the keychain
    // cannot be read at the moment; the setup then stays pending.
    virtual std::optional<PendingLinuxCloudSetup> load(const QUuid &vmID, const VMBundle &bundle) = 0;
    // Forgets the setup; never fails.
    virtual void discard(const QUuid &vmID, const VMBundle &bundle) = 0;
};

} // namespace halvane
