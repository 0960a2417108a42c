#pragma once

#include "core/logging/Logger.h"
#include "engine/GuestProvisioningStoring.h"
#include "services/provisioning/PendingSetupStorage.h"

namespace halvane {

// The pending account setup of a macOS VM in two halves: the request as "provisioning.json"
// in the VM's bundle (compact JSON with "fullName", "username", "logsInAutomatically" and
// "enablesRemoteLogin", never the password) and the password as the keychain item of service
// "com.halvane.guest-provisioning" whose account is the VM's identifier in upper case. A
// bundle copied to a new identity (clone, restored backup) carries the file but no password;
// the first load drops such a request, so a copy never sets the account up.
//
// Holds no per-VM state; every call is synchronous and waits for the keychain. Logs under
// "GuestProvisioningStore".
class GuestProvisioningStore final : public GuestProvisioningStoring
{
public:
    // Larger files are not requests of ours.
    static constexpr qint64 MaximumFileSize = 64 * 1024;

    // `keychain` must outlive the store.
    explicit GuestProvisioningStore(KeychainStoreProtocol &keychain);

    // The application's store over KeychainHelper::shared(), made on first use.
    static GuestProvisioningStore &shared();

    // Stores the password, then writes the file atomically. A keychain refusal throws
    // vmCreationFailed ("Could not save the account password to the Keychain (OSStatus …).")
    // and writes nothing; a failed write removes the password again and throws the file error.
    void save(const MacProvisioningDraft &draft, const QUuid &vmID, const VMBundle &bundle) override;

    // The pending request, or nothing when:
    // - there is no readable file, or it does not decode (the file stays);
    // - the keychain has no password for the VM, or one that is not UTF-8 (the request is
    //   orphaned: the file is deleted);
    // - the keychain cannot be read now, locked for instance (logged; the file stays for a
    //   later start).
    std::optional<MacGuestProvisioning> load(const QUuid &vmID, const VMBundle &bundle) override;

    // Removes the password and the file; missing halves and failures are ignored.
    void discard(const QUuid &vmID, const VMBundle &bundle) override;

private:
    void dropOrphanedRequest(const VMBundle &bundle) const;

    PendingSetupStorage m_storage;
    Logger m_logger{QStringLiteral("GuestProvisioningStore")};
};

} // namespace halvane
