#pragma once

#include "core/logging/Logger.h"
#include "engine/VMBundle.h"
#include "models/WindowsSetupRequest.h"
#include "services/provisioning/PendingSetupStorage.h"

#include <QUuid>

#include <optional>

namespace halvane {

class KeychainStoreProtocol;

// Keeps a Windows VM's pending unattended setup from its creation until setup has finished.
class WindowsSetupStoring
{
public:
    virtual ~WindowsSetupStoring() = default;

    virtual void save(const WindowsSetupDraft &draft, const QUuid &vmID, const VMBundle &bundle) = 0;
    // Nothing when no setup is pending. Throws HalvaneError::vmStartupFailed when the password
    // cannot be read right now (a locked keyring); the request is kept for the next start.
    virtual std::optional<WindowsSetupDraft> load(const QUuid &vmID, const VMBundle &bundle) = 0;
    virtual void discard(const QUuid &vmID, const VMBundle &bundle) = 0;
};

// The pending setup of a Windows VM in two halves: the request as "windows-setup.json" in the
// VM's bundle (compact JSON, owner-only, never the password) and the account password as the
// keychain item of service "com.halvane.windows-setup" whose account is the VM's identifier
// in upper case. A bundle copied to a new identity (clone, restored backup) carries the file
// but no password; the first load drops such a request.
//
// Holds no per-VM state; every call is synchronous and waits for the keychain.
class WindowsSetupStore final : public WindowsSetupStoring
{
public:
    static inline const QString LogCategory = QStringLiteral("WindowsSetupStore");
    // Larger files are not requests of ours.
    static constexpr qint64 MaximumFileSize = 1024 * 1024;

    // `keychain` must outlive the store.
    explicit WindowsSetupStore(KeychainStoreProtocol &keychain);

    // The application's store over KeychainHelper::shared(), made on first use.
    static WindowsSetupStore &shared();

    // Stores the password, then writes the file. A keychain refusal throws vmCreationFailed
    // and writes nothing; a failed write removes the password again and throws the file error.
    void save(const WindowsSetupDraft &draft, const QUuid &vmID, const VMBundle &bundle) override;

    // The pending draft, or nothing: no (readable) file; a file that does not decode (kept);
    // no password or one that is not UTF-8 (the file is deleted, as the request is orphaned);
    // a keychain that cannot be read now (the file is kept for a later start).
    std::optional<WindowsSetupDraft> load(const QUuid &vmID, const VMBundle &bundle) override;

    // The pending request without its password, for screens that describe the setup; nothing
    // when no readable request is pending. Never throws, never touches the keychain.
    static std::optional<WindowsSetupRequest> pendingRequest(const VMBundle &bundle);

    // Removes the password and the file; missing halves and failures are ignored.
    void discard(const QUuid &vmID, const VMBundle &bundle) override;

private:
    void dropOrphanedRequest(const VMBundle &bundle) const;

    PendingSetupStorage m_storage;
    Logger m_logger{LogCategory};
};

} // namespace halvane
