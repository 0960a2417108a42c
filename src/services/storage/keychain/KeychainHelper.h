#pragma once

#include "services/storage/keychain/KeychainBackend.h"
#include "services/storage/keychain/KeychainStatusReading.h"
#include "services/storage/keychain/KeychainStoreProtocol.h"

namespace halvane {

// The application's keychain access: generic-password items by service and account, kept
// in the data-protection keychain, on this device only, never synchronized. Items that
// earlier builds left in the legacy keychain are found when read, copied into the
// data-protection keychain on the way, and cleaned up when an item is saved or deleted.
//
// Items in use: service "com.pellmoor.halvane.mcp" account "endpointToken" (the automation
// server's token); "com.halvane.guest-provisioning", "com.halvane.linux-cloud-setup" and
// "com.halvane.windows-setup" with the VM's identifier as account (pending guest setup).
//
// Holds no state of its own (the keychain is the state); thread-safe as its backend is.
// Every call is synchronous: on the GUI thread a call waits for one round trip to the
// keychain service, so callers that may meet a locked keyring run it through
// runInBackground().
class KeychainHelper final : public KeychainStoreProtocol, public KeychainStatusReading
{
public:
    static inline const QString McpService = QStringLiteral("com.pellmoor.halvane.mcp");
    static inline const QString McpTokenAccount = QStringLiteral("endpointToken");
    static inline const QString GuestProvisioningService = QStringLiteral("com.halvane.guest-provisioning");
    static inline const QString LinuxCloudSetupService = QStringLiteral("com.halvane.linux-cloud-setup");
    static inline const QString WindowsSetupService = QStringLiteral("com.halvane.windows-setup");

    // `backend` must outlive the helper.
    explicit KeychainHelper(KeychainBackend &backend) : m_backend(backend) {}

    // The application's instance, over the Secret Service; made on first use.
    static KeychainHelper &shared();

    // Updates the item, adding it when there is none; on success removes a synchronized copy
    // and a legacy copy (their statuses are ignored). Returns the failing status of the
    // update or the add unchanged.
    qint32 save(const QString &service, const QString &account, const QByteArray &data) override;
    std::optional<QByteArray> read(const QString &service, const QString &account) override;
    // The data-protection item, else the legacy one (copied over, the copy's status
    // ignored); a failure carries the status of the data-protection read only.
    KeychainReadResult readResult(const QString &service, const QString &account) override;
    void remove(const QString &service, const QString &account) override;
    // readResult(), and for an item that exists but cannot be read, `failed`.
    KeychainLookup lookup(const QString &service, const QString &account) override;

private:
    KeychainBackend &m_backend;
};

} // namespace halvane
