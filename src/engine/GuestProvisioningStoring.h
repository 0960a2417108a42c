#pragma once

#include "engine/VMBundle.h"
#include "models/MacProvisioningRequest.h"

#include <QUuid>

#include <optional>

namespace halvane {

// Where a new macOS VM's automatic account setup waits for the VM's first start from scratch.
// The creation service saves it, the Virtualization-framework engine loads it for a cold boot
// and discards it once that boot has succeeded, and deleting the VM discards it. Calls are
// synchronous and wait for the keychain; they may be made from any thread (the engine makes
// them on a worker thread, so the GUI never waits for a keyring).
class GuestProvisioningStoring
{
public:
    virtual ~GuestProvisioningStoring() = default;

    // Keeps the request and its password; throws when either cannot be stored, leaving
    // nothing half-saved.
    virtual void save(const MacProvisioningDraft &draft, const QUuid &vmID, const VMBundle &bundle) = 0;
    // The pending request with its password, or nothing. Never fails.
    virtual std::optional<MacGuestProvisioning> load(const QUuid &vmID, const VMBundle &bundle) = 0;
    // Forgets the request; never fails.
    virtual void discard(const QUuid &vmID, const VMBundle &bundle) = 0;
};

} // namespace halvane
