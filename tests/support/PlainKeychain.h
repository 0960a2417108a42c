/*
 * Adapts a KeychainHelper to KeychainStoreProtocol by passing save, read, readResult and remove
 * straight to the helper and returning whatever it returns.
 */
#pragma once

#include "services/storage/keychain/KeychainHelper.h"
#include "services/storage/keychain/KeychainStoreProtocol.h"

namespace halvane::test {

// A keychain that cannot tell an unreadable item from a missing one.
class PlainKeychain final : public KeychainStoreProtocol
{
public:
    explicit PlainKeychain(KeychainHelper &helper) : m_helper(helper) {}
    qint32 save(const QString &s, const QString &a, const QByteArray &d) override { return m_helper.save(s, a, d); }
    std::optional<QByteArray> read(const QString &s, const QString &a) override { return m_helper.read(s, a); }
    KeychainReadResult readResult(const QString &s, const QString &a) override { return m_helper.readResult(s, a); }
    void remove(const QString &s, const QString &a) override { m_helper.remove(s, a); }

private:
    // Held by reference, not owned: the helper given to the constructor must outlive this
    // keychain.
    KeychainHelper &m_helper;
};

} // namespace halvane::test
