#pragma once

#include "engine/VMBundle.h"
#include "models/HalvaneVMConfig.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace halvane {

// What a folder scan of the inventory refresh does with each bundle it finds: remove stale
// compaction copies and the temporary files of interrupted writes left by an earlier process,
// exclude the bundle from backups, read its "config.json". The automation
// server refreshes the inventory on every call, so each is done again only when its outcome
// can have changed:
// - the folder's identity (device, inode, modification and status-change times) changes when
//   an entry comes, goes or is renamed and when its extended attributes change, so a folder
//   that kept it still holds the same copies and still carries its backup mark (temporary
//   files of an earlier process do not appear later: this process's own are younger);
// - a copy left behind is looked at again once it turns stale;
// - "config.json" is read again when its own identity changed: an atomic replacement brings
//   a new inode, an edit in place new times.
// An identity whose times lie within the last two seconds is never relied on: file systems
// stamp times from a coarse clock, so a second change in the same tick would leave it as it
// was. Whatever fails is tried again at the next visit.
//
// Thread-safe: the folder scans call it on pool threads.
class BundleScanCache final
{
public:
    // `nowNs` answers the wall-clock time in nanoseconds since the epoch (the system's when
    // empty); file times are compared with it.
    explicit BundleScanCache(std::function<qint64()> nowNs = {});

    // The bundles' configurations in their order (none where one cannot be read or decoded).
    // First, when `staleCopyAge` is given, the compaction copies older than that and the
    // temporary files left by an earlier process are removed from every bundle (the latter's
    // paths appended to `sweptTemporaries`); then every bundle is excluded from backups and its
    // configuration read.
    QList<std::optional<HalvaneVMConfig>> visit(const QList<VMBundle> &bundles,
                                                std::optional<std::chrono::seconds> staleCopyAge,
                                                QStringList *sweptTemporaries = nullptr);

private:
    struct Identity
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        bool operator==(const Identity &) const = default;
    };
    struct Entry
    {
        // The folder's identity after the last visit, when old enough to rely on.
        std::optional<Identity> folder;
        // Valid while the folder keeps that identity.
        bool copiesChecked = false;
        std::optional<QDateTime> nextStaleCopy;
        bool excluded = false;
        // The configuration file's identity when it was read, when old enough to rely on.
        std::optional<Identity> configIdentity;
        std::shared_ptr<const HalvaneVMConfig> config;
    };

    // The entry of `folder` as of now: its identity checked, what no longer holds forgotten.
    Entry entryFor(const QString &folder, std::optional<Identity> &identity);
    void store(const QString &folder, Entry entry, const std::optional<Identity> &identity, bool acted);
    static std::optional<Identity> identityOf(const QString &path, bool followLinks);
    bool isSettled(const Identity &identity) const;
    std::optional<HalvaneVMConfig> readConfig(const VMBundle &bundle, Entry &entry);

    std::function<qint64()> m_nowNs;
    std::mutex m_mutex;
    QHash<QString, Entry> m_entries;
};

} // namespace halvane
