/*
 * Keeps keychain items in a list behind one mutex and answers the four backend operations with
 * platform-style statuses. Each operation first goes through begin, which counts the call and may
 * pop a queued failure status that is returned before any item is touched. update, copyMatching
 * and remove pick items through matches (same service, account and keychain, plus the
 * synchronizable rule where any accepts both), while add compares the synchronizable flag exactly
 * and refuses any.
 */
#include "support/InMemoryKeychain.h"

#include "services/storage/keychain/KeychainStatus.h"

namespace halvane {

void InMemoryKeychain::insertItem(Item item)
{
    std::lock_guard lock(m_mutex);
    // No duplicate check, so a test can place items that add would refuse.
    m_items.append(std::move(item));
}

QList<InMemoryKeychain::Item> InMemoryKeychain::items() const
{
    std::lock_guard lock(m_mutex);
    // A copy taken under the lock, so later changes do not show in it.
    return m_items;
}

QList<InMemoryKeychain::Item> InMemoryKeychain::items(const QString &service, const QString &account) const
{
    std::lock_guard lock(m_mutex);
    QList<Item> result;
    for (const Item &item : m_items) {
        if (item.service == service && item.account == account)
            result.append(item);
    }
    return result;
}

void InMemoryKeychain::failNext(Operation operation, qint32 status)
{
    std::lock_guard lock(m_mutex);
    // Statuses queue per operation and are used first in, first out by begin.
    m_failures[operation].push_back(status);
}

int InMemoryKeychain::callCount(Operation operation) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_calls.find(operation);
    return it == m_calls.end() ? 0 : it->second;
}

std::optional<qint32> InMemoryKeychain::begin(Operation operation)
{
    // Counted even when a queued failure is returned; operator[] starts a missing count at zero.
    ++m_calls[operation];
    std::deque<qint32> &queued = m_failures[operation];
    if (queued.empty())
        return std::nullopt;
    const qint32 status = queued.front();
    queued.pop_front();
    // After failNext(add, s1) and failNext(add, s2), the first add returns s1, the second s2 and
    // the third runs normally.
    return status;
}

bool InMemoryKeychain::matches(const Item &item, const Query &query)
{
    if (item.service != query.service || item.account != query.account || item.keychain != query.keychain)
        return false;
    switch (query.synchronizable) {
    case Synchronizable::no: return !item.synchronizable;
    case Synchronizable::yes: return item.synchronizable;
    case Synchronizable::any: return true;
    }
    // Reached only for a value outside the three enumerators.
    return false;
}

qint32 InMemoryKeychain::update(const Query &query, const QByteArray &data)
{
    std::lock_guard lock(m_mutex);
    if (const std::optional<qint32> failure = begin(Operation::update))
        return *failure;
    bool found = false;
    // Every matching item changes, not just the first: with Synchronizable::any both a
    // synchronized and a local copy get the new data.
    for (Item &item : m_items) {
        if (!matches(item, query))
            continue;
        item.data = data;
        // An update also sets the accessibility that add gives new items.
        item.accessibleAfterFirstUnlockThisDeviceOnly = true;
        found = true;
    }
    return found ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

qint32 InMemoryKeychain::add(const Query &item, const QByteArray &data)
{
    std::lock_guard lock(m_mutex);
    if (const std::optional<qint32> failure = begin(Operation::add))
        return *failure;
    // any cannot describe the flag of a single new item, so it is refused as a bad parameter.
    if (item.synchronizable == Synchronizable::any)
        return KeychainStatus::param;
    const bool synchronizable = item.synchronizable == Synchronizable::yes;
    for (const Item &existing : m_items) {
        if (existing.service == item.service && existing.account == item.account
            && existing.keychain == item.keychain && existing.synchronizable == synchronizable)
            return KeychainStatus::duplicateItem;
    }
    // A new item is readable and marked accessible after first unlock on this device only.
    m_items.append(Item{item.service, item.account, data, item.keychain, synchronizable, true, true});
    return KeychainStatus::success;
}

KeychainBackend::Match InMemoryKeychain::copyMatching(const Query &query, bool returnData)
{
    std::lock_guard lock(m_mutex);
    if (const std::optional<qint32> failure = begin(Operation::copyMatching))
        return Match{*failure, {}};
    // The first matching item in insertion order decides the answer.
    for (const Item &item : m_items) {
        if (!matches(item, query))
            continue;
        // An existence check without data succeeds even for an item whose data is unreadable.
        if (!returnData)
            return Match{KeychainStatus::success, {}};
        if (!item.dataReadable)
            return Match{KeychainStatus::interactionNotAllowed, {}};
        return Match{KeychainStatus::success, item.data};
    }
    return Match{KeychainStatus::itemNotFound, {}};
}

qint32 InMemoryKeychain::remove(const Query &query)
{
    std::lock_guard lock(m_mutex);
    if (const std::optional<qint32> failure = begin(Operation::remove))
        return *failure;
    // Removes every matching item; e.g. with any, both copies of a synchronized and a local item
    // go.
    const qsizetype removed = m_items.removeIf([&](const Item &item) { return matches(item, query); });
    return removed > 0 ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

} // namespace halvane
