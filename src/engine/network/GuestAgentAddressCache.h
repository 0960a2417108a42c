#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <map>
#include <mutex>
#include <optional>

namespace halvane {

// Per VM, the last address the guest agent reported and when a query last ran. Safe to use
// from any thread: every operation holds the cache's own lock, and no other.
class GuestAgentAddressCache final
{
public:
    struct Entry
    {
        std::optional<QString> address;
        std::optional<QDateTime> recordedAt;    // when `address` was stored
        std::optional<QDateTime> lastAttemptAt; // when the last result, with or without address, was

        bool operator==(const Entry &) const = default;
    };

    // How long a reported address may be used, is trusted without asking again, and how
    // often a query without answer may be repeated.
    static constexpr qint64 usableSeconds = 120;
    static constexpr qint64 trustedSeconds = 30;
    static constexpr qint64 retrySeconds = 5;

    // The address while it is at most 120 s old (a time in the future counts as fresh).
    std::optional<QString> address(const QUuid &vm, const QDateTime &now) const;

    // False while an address younger than 30 s is stored, or a query ran under 5 s ago.
    bool needsRefresh(const QUuid &vm, const QDateTime &now) const;

    // Stores a query's result; no address records the attempt and keeps the earlier address.
    void record(const std::optional<QString> &address, const QUuid &vm, const QDateTime &at);

    // Forgets a VM that ended.
    void removeEntry(const QUuid &vm);

    Entry entry(const QUuid &vm) const;

private:
    mutable std::mutex m_lock;
    std::map<QUuid, Entry> m_entries;
};

} // namespace halvane
