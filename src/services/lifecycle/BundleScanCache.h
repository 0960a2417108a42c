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

// What a folder scan of the inventory refresh does with each bundle it finds: finish or undo
// an operation an earlier process left unfinished (BundleRecovery), remove stale compaction
// copies and the temporary files of interrupted writes left by an earlier process, exclude the
// bundle from backups, read its "config.json". The automation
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
    // A bundle that carries what the scan listing it saw of its folder is taken to look so
    // now: call this right after that scan. First, when `staleCopyAge` is given, the compaction copies older than that and the
    // temporary files left by an earlier process are removed from every bundle (the latter's
    // paths appended to `sweptTemporaries`); then every bundle is excluded from backups and its
    // configuration read.
    // When `savedStates` is given, it receives for every bundle whether the bundle holds saved
    // memory state ("state.vzvmsave"): kept from an earlier visit while the folder, as the
    // scan saw it, keeps its identity (the file coming or going changes it), looked up
    // otherwise.
    QList<std::optional<HalvaneVMConfig>> visit(const QList<VMBundle> &bundles,
                                                std::optional<std::chrono::seconds> staleCopyAge,
                                                QStringList *sweptTemporaries = nullptr,
                                                QList<bool> *savedStates = nullptr);

    // Whether visit() would find work for `bundles` even though none of their folders changed
    // since their last visit: a bundle never visited, or, when copies are to be removed, one
    // whose copies were not looked at yet or one whose copy has turned stale. (A backup mark
    // that could not be set is tried again when the folder changes.)
    bool housekeepingDue(const QList<VMBundle> &bundles, bool removingCopies);

private:
    // A file's or folder's identity: what a scan sees of a bundle folder, and of a config file.
    using Identity = VMBundle::FolderStatus;
    struct Entry
    {
        // The folder's identity after the last visit, when old enough to rely on.
        std::optional<Identity> folder;
        // Valid while the folder keeps that identity.
        bool journalChecked = false;
        bool copiesChecked = false;
        std::optional<QDateTime> nextStaleCopy;
        bool excluded = false;
        // Whether "state.vzvmsave" is there; kept only for folders a scan saw as real folders
        // and while the entry is no link.
        std::optional<bool> savedState;
        // The configuration file's identity when it was read, when old enough to rely on.
        std::optional<Identity> configIdentity;
        std::shared_ptr<const HalvaneVMConfig> config;
    };

    // The entry of `bundle`'s folder as of now: its identity checked, what no longer holds
    // forgotten.
    Entry entryFor(const VMBundle &bundle, std::optional<Identity> &identity);
    void store(const QString &folder, Entry entry, const std::optional<Identity> &identity, bool acted);
    static std::optional<Identity> identityOf(const QString &path, bool followLinks);
    bool isSettled(const Identity &identity) const;
    struct SavedStateLook
    {
        bool holds = false;
        bool keepable = false; // true unless the entry is a link
    };
    // `folder` is the open parent folder of the bundle (-1: use the full path), `name` the
    // bundle folder's name in it.
    static SavedStateLook lookForSavedState(const VMBundle &bundle, int folder, const QByteArray &name);
    // `before` is the configuration file's identity as just looked up (none: missing).
    std::optional<HalvaneVMConfig> readConfig(const VMBundle &bundle, Entry &entry,
                                              const std::optional<Identity> &before);

    std::function<qint64()> m_nowNs;
    std::mutex m_mutex;
    QHash<QString, Entry> m_entries;
};

} // namespace halvane
