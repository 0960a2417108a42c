#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

namespace halvane {

// What VMBundle::scanBundles learnt of the folders of a storage folder, kept by the caller from
// one scan to the next. A folder's verdict (a bundle or not) rests on which entries it holds,
// and the folder's identity (device, inode, modification and status-change times) changes
// whenever an entry comes, goes or is renamed; while the identity stays, the folder is not
// looked into again. Identities whose times lie within the last two seconds are not relied on:
// file systems stamp times from a coarse clock, so a second change in the same tick would
// leave the identity as it was. Thread-safe.
class VMBundleScanMemo final
{
public:
    struct Identity
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        bool operator==(const Identity &) const = default;
    };

    // `nowNs` answers the wall-clock time in nanoseconds since the epoch (the system's when
    // empty); folder times are compared with it.
    explicit VMBundleScanMemo(std::function<qint64()> nowNs = {});

    // The verdict kept for `folder` when it was made at this identity.
    std::optional<bool> verdict(const QString &folder, const Identity &identity) const;
    // Keeps a verdict once the identity has settled; forgets the folder otherwise.
    void remember(const QString &folder, const Identity &identity, bool isBundle);
    void forget(const QString &folder);

private:
    struct Entry
    {
        Identity identity;
        bool isBundle = false;
    };

    std::function<qint64()> m_nowNs;
    mutable std::mutex m_mutex;
    QHash<QString, Entry> m_entries;
};

} // namespace halvane
