#pragma once

#include "services/storage/keychain/KeychainReadResult.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace halvane {

// Small secrets kept as generic-password items addressed by a service and an account name.
// Implementations are thread-safe and never log or write a secret to a plain file.
class KeychainStoreProtocol
{
public:
    virtual ~KeychainStoreProtocol() = default;

    // Adds the item or replaces its data; the status (KeychainStatus::success is 0).
    virtual qint32 save(const QString &service, const QString &account, const QByteArray &data) = 0;
    // The item's data, or nothing for a missing item or a failed read.
    virtual std::optional<QByteArray> read(const QString &service, const QString &account) = 0;
    virtual KeychainReadResult readResult(const QString &service, const QString &account) = 0;
    // Deletes the item wherever a copy exists; deleting a missing item is not an error.
    virtual void remove(const QString &service, const QString &account) = 0;
};

} // namespace halvane
