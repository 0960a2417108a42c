#pragma once

#include "services/provisioning/LinuxCloudSetupStoring.h"
#include "services/provisioning/PendingSetupStorage.h"

namespace halvane {

class KeychainStoreProtocol;

// Keeps each VM's pending cloud-init setup in two places: the request, without any secret,
// as "cloud-init.json" in the VM's bundle, and the account password only as a SHA-512 crypt
// hash in the keychain item (service "com.halvane.linux-cloud-setup", account the VM
// identifier in upper case). A setup is pending only while both exist. Holds no state of its
// own; every call reads the file and the keychain afresh. Logs under "LinuxCloudSetupStore".
//
// States, and what load() makes of them:
// - none (no file): nothing.
// - pending (file decodes and passes the request rules, item holds a "$6$" hash): the setup.
// - orphaned request (file, but no item, or an item that is not a "$6$" hash, as after a
//   clone or a restored backup): nothing; the file is removed and the item left alone.
// - undecodable or invalid request (file does not decode, or breaks the user-name, host-name
//   or mirror rules): nothing; nothing changes.
// - orphaned hash (item, no file): nothing; the item stays until discard().
// - keychain unreadable (locked, refused): throws; nothing changes.
class LinuxCloudSetupStore final : public LinuxCloudSetupStoring
{
public:
    // `keychain` must outlive the store.
    explicit LinuxCloudSetupStore(KeychainStoreProtocol &keychain);

    // The application's store, over the shared keychain helper.
    static LinuxCloudSetupStore &shared();

    // Hashes the password (fresh salt, 5000 rounds), stores the hash, then writes the
    // request (user name trimmed of spaces and tabs) atomically. A keychain refusal throws
    // HalvaneError::vmCreationFailed ("Could not save the account password to the Keychain
    // (OSStatus …).") before anything is written; a failed write deletes the item again and
    // rethrows.
    void save(const LinuxCloudSetupDraft &draft, const QUuid &vmID, const VMBundle &bundle) override;
    std::optional<PendingLinuxCloudSetup> load(const QUuid &vmID, const VMBundle &bundle) override;
    // Deletes the keychain item and the file; never fails.
    void discard(const QUuid &vmID, const VMBundle &bundle) override;

    static constexpr qint64 hashRounds = 5000;

private:
    PendingSetupStorage m_storage;
};

} // namespace halvane
