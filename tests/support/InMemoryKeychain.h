#pragma once

#include "services/storage/keychain/KeychainBackend.h"

#include <QList>

#include <map>
#include <mutex>
#include <optional>
#include <deque>

namespace halvane {

// A keychain in memory for tests, with the item rules and statuses of the platform keychain:
// items differ by service, account, keychain (data-protection or legacy) and synchronizable
// flag; adding an existing item gives duplicateItem, updating or reading a missing one
// itemNotFound, and an item whose data is not readable answers interactionNotAllowed when
// its data is asked for. Tests place items that other builds or devices would have left
// (legacy, synchronized, unreadable) and make single calls fail with a chosen status.
// Thread-safe.
class InMemoryKeychain final : public KeychainBackend
{
public:
    struct Item
    {
        QString service;
        QString account;
        QByteArray data;
        Keychain keychain = Keychain::dataProtection;
        bool synchronizable = false;
        // Readable after the first unlock on this device only (what add() and update() set).
        bool accessibleAfterFirstUnlockThisDeviceOnly = true;
        // False: the item exists but its data cannot be returned now.
        bool dataReadable = true;
    };

    enum class Operation { update, add, copyMatching, remove };

    // Places an item as it is, next to any others.
    void insertItem(Item item);
    QList<Item> items() const;
    QList<Item> items(const QString &service, const QString &account) const;

    // The next call of `operation` returns `status` and changes nothing; calls queue up.
    void failNext(Operation operation, qint32 status);
    int callCount(Operation operation) const;

    qint32 update(const Query &query, const QByteArray &data) override;
    qint32 add(const Query &item, const QByteArray &data) override;
    Match copyMatching(const Query &query, bool returnData) override;
    qint32 remove(const Query &query) override;

private:
    // Call with m_mutex held: counts the call and takes a queued failure.
    std::optional<qint32> begin(Operation operation);
    static bool matches(const Item &item, const Query &query);

    mutable std::mutex m_mutex;
    QList<Item> m_items;
    std::map<Operation, std::deque<qint32>> m_failures;
    std::map<Operation, int> m_calls;
};

} // namespace halvane
