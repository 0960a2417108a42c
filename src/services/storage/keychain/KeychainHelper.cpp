/*
 * Builds the application's keychain policy on a KeychainBackend. Writes go to the data-protection
 * keychain as device-only items. Reads fall back to the legacy keychain and copy what they find
 * there forward. Saves and removals clear the other copies. readResult() is the core read; read()
 * and lookup() are built on it, and lookup() adds a data-free existence query that tells an
 * unreadable item from a missing one.
 */
#include "services/storage/keychain/KeychainHelper.h"

#include "services/storage/keychain/SecretServiceKeychain.h"

namespace halvane {

namespace {

using Query = KeychainBackend::Query;
using Keychain = KeychainBackend::Keychain;
using Synchronizable = KeychainBackend::Synchronizable;

Query query(const QString &service, const QString &account, Synchronizable synchronizable, Keychain keychain)
{
    return Query{service, account, synchronizable, keychain};
}

} // namespace

// A function-local static, so the first call creates the helper and its backend exactly once, even
// when several threads race to make that first call.
KeychainHelper &KeychainHelper::shared()
{
    // Never destroyed: the keychain thread may be busy while the process exits.
    static KeychainHelper *const instance = new KeychainHelper(*new SecretServiceKeychain());
    return *instance;
}

qint32 KeychainHelper::save(const QString &service, const QString &account, const QByteArray &data)
{
    const Query item = query(service, account, Synchronizable::no, Keychain::dataProtection);
    // Update comes first and add is tried only on itemNotFound; any other failing status of either
    // step is returned before the cleanup.
    qint32 status = m_backend.update(item, data);
    if (status == KeychainStatus::itemNotFound)
        status = m_backend.add(item, data);
    if (status != KeychainStatus::success)
        return status;
    // An item has exactly one copy afterwards.
    m_backend.remove(query(service, account, Synchronizable::yes, Keychain::dataProtection));
    m_backend.remove(query(service, account, Synchronizable::no, Keychain::legacy));
    return KeychainStatus::success;
}

std::optional<QByteArray> KeychainHelper::read(const QString &service, const QString &account)
{
    const KeychainReadResult result = readResult(service, account);
    if (!result.isFound())
        return std::nullopt;
    return result.data();
}

KeychainReadResult KeychainHelper::readResult(const QString &service, const QString &account)
{
    // `any` matches both device-only and synchronized items in the data-protection keychain.
    const KeychainBackend::Match current =
        m_backend.copyMatching(query(service, account, Synchronizable::any, Keychain::dataProtection), true);
    if (current.status == KeychainStatus::success)
        return KeychainReadResult::found(current.data);

    // The legacy keychain is asked whenever the first read did not succeed, including when it
    // failed rather than found nothing.
    const KeychainBackend::Match legacy =
        m_backend.copyMatching(query(service, account, Synchronizable::any, Keychain::legacy), true);
    if (legacy.status == KeychainStatus::success) {
        // A failed copy does not change the answer: the data was read.
        save(service, account, legacy.data);
        return KeychainReadResult::found(legacy.data);
    }
    // With no legacy item either, the data-protection status decides: itemNotFound gives notFound,
    // and anything else, e.g. interactionNotAllowed, gives failed with that status.
    if (current.status == KeychainStatus::itemNotFound)
        return KeychainReadResult::notFound();
    return KeychainReadResult::failed(current.status);
}

void KeychainHelper::remove(const QString &service, const QString &account)
{
    // Statuses are ignored, so removing a missing item is silent.
    m_backend.remove(query(service, account, Synchronizable::any, Keychain::dataProtection));
    m_backend.remove(query(service, account, Synchronizable::any, Keychain::legacy));
}

KeychainLookup KeychainHelper::lookup(const QString &service, const QString &account)
{
    const KeychainReadResult result = readResult(service, account);
    if (result.isFound())
        return KeychainLookup::found(result.data());
    // Asked without data: it can succeed where the data read failed, and that case becomes failed
    // with interactionNotAllowed rather than notFound.
    const KeychainBackend::Match exists =
        m_backend.copyMatching(query(service, account, Synchronizable::any, Keychain::dataProtection), false);
    if (exists.status == KeychainStatus::itemNotFound)
        return KeychainLookup::notFound();
    if (exists.status == KeychainStatus::success)
        return KeychainLookup::failed(KeychainStatus::interactionNotAllowed);
    return KeychainLookup::failed(exists.status);
}

} // namespace halvane
