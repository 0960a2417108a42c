#pragma once

#include "core/json/JsonValue.h"
#include "services/storage/keychain/KeychainReadResult.h"

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <QUuid>

#include <optional>

namespace halvane {

class KeychainStoreProtocol;

// The half-and-half storage the setup stores (Windows, Linux cloud, macOS account) share: a
// request file in the VM's bundle and its secret as the keychain item of one service whose
// account is the VM's identifier. Each store keeps its own rules for what a missing or locked
// half means; this keeps the two halves together.
class PendingSetupStorage
{
public:
    // `keychain` must outlive the storage.
    PendingSetupStorage(KeychainStoreProtocol &keychain, QString service);

    // The keychain account of a VM: its identifier in upper case, without braces.
    static QString account(const QUuid &vmID);

    // Stores the secret, then writes `request` as compact JSON atomically to `filePath`
    // (with `permissions`, else the default). A keychain refusal throws vmCreationFailed
    // ("Could not save the account password to the Keychain (OSStatus …).") and writes
    // nothing; a failed write removes the secret again and throws the file error.
    void save(const QUuid &vmID, const QByteArray &secret, const QString &filePath, const JsonValue &request,
              std::optional<QFileDevice::Permissions> permissions = std::nullopt) const;

    // The request file's parsed content; nothing when it is missing, not a regular file,
    // larger than `limit` or not JSON.
    static std::optional<JsonValue> readRequest(const QString &filePath, qint64 limit);

    // The secret, read as precisely as the keychain can tell (see readSecret()).
    KeychainReadResult readSecret(const QUuid &vmID) const;

    // A password secret as text: nothing unless it is well-formed UTF-8.
    static std::optional<QString> passwordText(const QByteArray &secret);

    // Removes the secret and the file; missing halves and failures are ignored.
    void discard(const QUuid &vmID, const QString &filePath) const;

private:
    KeychainStoreProtocol &m_keychain;
    QString m_service;
};

} // namespace halvane
