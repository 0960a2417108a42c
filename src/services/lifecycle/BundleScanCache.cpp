/*
 * Remembers, per bundle folder path and under a mutex, which housekeeping steps of an inventory
 * scan are done, plus the last parsed configuration. A step runs again only when a stat identity
 * changed or a timed check fell due. visit loads every entry through entryFor, which forgets
 * folder-dependent results when the identity differs. It then runs recovery, stale-copy removal,
 * backup exclusion, the saved-state lookup and the config read. store writes each entry back,
 * first re-stat'ing the folder if a step acted on it. BundleScanParent keeps one parent directory
 * open across consecutive bundles.
 */
#include "services/lifecycle/BundleScanCache.h"

#include "engine/qemu/QEMUImageCompactor.h"
#include "services/power/BackupExclusion.h"
#include "services/snapshots/BundleRecovery.h"

#include <QFile>

#include <algorithm>
#include <vector>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

constexpr qint64 BundleScanSettledNs = 2'000'000'000;

qint64 bundleScanNanoseconds(const struct timespec &time)
{
    // tv_sec 5 with tv_nsec 250 gives 5000000250.
    return qint64(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

qint64 bundleScanNow()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return bundleScanNanoseconds(now);
}

// The folder the bundles of a scan share, held open so that each bundle's files are looked up
// relative to it: the kernel then walks two path components per file, not the whole path.
class BundleScanParent
{
public:
    BundleScanParent() = default;
    BundleScanParent(const BundleScanParent &) = delete;
    BundleScanParent &operator=(const BundleScanParent &) = delete;
    ~BundleScanParent() { close(); }

    // The open folder holding `bundlePath` (-1 when it cannot be opened), and in `name` the
    // bundle folder's name in it.
    int folderOf(const QString &bundlePath, QByteArray &name)
    {
        const qsizetype slash = bundlePath.lastIndexOf(u'/');
        if (slash < 0)
            return -1;
        name = QFile::encodeName(bundlePath.mid(slash + 1));
        // "/x" has the parent "/".
        const QString parent = slash == 0 ? QStringLiteral("/") : bundlePath.left(slash);
        // Consecutive bundles under /a open /a once; a bundle under /b closes it and opens /b. A
        // failed open keeps -1 for every bundle in that parent.
        if (parent != m_path) {
            close();
            m_path = parent;
            // O_PATH opens the folder only for lookups, which is all fstatat needs.
            m_fd = ::open(QFile::encodeName(parent).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        return m_fd;
    }

private:
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    QString m_path;
    int m_fd = -1;
};

} // namespace

std::optional<BundleScanCache::Identity> BundleScanCache::identityOf(const QString &path, bool followLinks)
{
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    // lstat, used when links are not followed, identifies a linked bundle folder by the link
    // itself.
    if ((followLinks ? ::stat(native.constData(), &info) : ::lstat(native.constData(), &info)) != 0)
        return std::nullopt;
    return Identity::of(info);
}

BundleScanCache::BundleScanCache(std::function<qint64()> nowNs)
    : m_nowNs(nowNs ? std::move(nowNs) : std::function<qint64()>(bundleScanNow))
{
}

bool BundleScanCache::isSettled(const Identity &identity) const
{
    // Both times must be older than now minus 2 s: with now at 10.0 s, a status change at 8.5 s is
    // not settled.
    return std::max(identity.modifiedNs, identity.changedNs) < m_nowNs() - BundleScanSettledNs;
}

BundleScanCache::Entry BundleScanCache::entryFor(const VMBundle &bundle, std::optional<Identity> &identity)
{
    const QString &folder = bundle.directoryPath();
    Entry entry;
    {
        std::lock_guard lock(m_mutex);
        // An unseen folder yields a default Entry in which every step is still due.
        entry = m_entries.value(folder);
    }
    // The status the scan recorded is preferred over another stat.
    if (const std::optional<VMBundle::FolderStatus> &scanned = bundle.scannedFolderStatus())
        identity = *scanned;
    else
        identity = identityOf(folder, false);
    // The cached config and its identity survive a reset here, because readConfig checks them
    // against the file itself.
    if (!identity || entry.folder != identity) {
        entry.journalChecked = false;
        entry.copiesChecked = false;
        entry.nextStaleCopy.reset();
        entry.excluded = false;
        entry.savedState.reset();
    }
    return entry;
}

void BundleScanCache::store(const QString &folder, Entry entry, const std::optional<Identity> &identity, bool acted)
{
    // What was just done may itself have changed the folder.
    const std::optional<Identity> after = acted ? identityOf(folder, false) : identity;
    entry.folder.reset();
    // An unsettled identity is not stored, so the next visit sees a mismatch and repeats the
    // steps.
    if (after && isSettled(*after))
        entry.folder = after;
    std::lock_guard lock(m_mutex);
    m_entries.insert(folder, std::move(entry));
}

QList<std::optional<HalvaneVMConfig>> BundleScanCache::visit(const QList<VMBundle> &bundles,
                                                             std::optional<std::chrono::seconds> staleCopyAge,
                                                             QStringList *sweptTemporaries,
                                                             QList<bool> *savedStates)
{
    // Entries are worked on as copies outside the lock; if two visits touch one folder, the later
    // store wins.
    std::vector<Entry> entries(size_t(bundles.size()));
    std::vector<std::optional<Identity>> identities(size_t(bundles.size()));
    std::vector<char> acted(size_t(bundles.size()), 0);
    for (qsizetype i = 0; i < bundles.size(); ++i)
        entries[size_t(i)] = entryFor(bundles[i], identities[size_t(i)]);

    // An operation an earlier run did not get to finish is finished or undone before the
    // bundle is read (an operation of this run is left alone).
    for (qsizetype i = 0; i < bundles.size(); ++i) {
        Entry &entry = entries[size_t(i)];
        if (entry.journalChecked)
            continue;
        if (BundleRecovery::recoverEarlierWork(bundles[i].directoryPath()))
            acted[size_t(i)] = 1;
        entry.journalChecked = true;
    }

    if (staleCopyAge) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (qsizetype i = 0; i < bundles.size(); ++i) {
            Entry &entry = entries[size_t(i)];
            // Skips a folder whose copies were checked, unless a pending copy's due time has come.
            if (entry.copiesChecked && (!entry.nextStaleCopy || now < *entry.nextStaleCopy))
                continue;
            // The result is when the next remaining copy turns stale, or none.
            entry.nextStaleCopy = QEMUImageCompactor::removeStaleTemporaryFiles(bundles[i].directoryPath(), *staleCopyAge);
            const QStringList swept = VMBundle::sweepStaleTemporaries(bundles[i].directoryPath());
            if (sweptTemporaries)
                *sweptTemporaries += swept;
            entry.copiesChecked = true;
            acted[size_t(i)] = 1;
        }
    }
    QList<std::optional<HalvaneVMConfig>> configs;
    configs.reserve(bundles.size());
    BundleScanParent parent;
    QByteArray name;
    for (qsizetype i = 0; i < bundles.size(); ++i) {
        Entry &entry = entries[size_t(i)];
        if (!entry.excluded) {
            // A failed exclusion leaves the flag false, so the next visit tries again.
            entry.excluded = BackupExclusion::excludeFromBackup(bundles[i].directoryPath());
            acted[size_t(i)] = 1;
        }
        std::optional<Identity> configIdentity;
        const int folder = parent.folderOf(bundles[i].directoryPath(), name);
        if (folder >= 0) {
            struct stat info {};
            static const QByteArray configName = '/' + QFile::encodeName(VMBundle::configFileName);
            const QByteArray relative = name + configName;
            // Looks up "name/config.json" relative to the open parent, following links as stat
            // does; the full path is used when the parent could not be opened.
            if (::fstatat(folder, relative.constData(), &info, 0) == 0)
                configIdentity = Identity::of(info);
        } else {
            configIdentity = identityOf(bundles[i].filePath(VMBundle::configFileName), true);
        }
        if (savedStates) {
            // Only a folder the scan saw as itself (no link) tells by its identity that the
            // entry is still there.
            const bool folderSeen = bundles[i].scannedFolderStatus().has_value();
            // A cached answer is used only for a folder the scan saw itself.
            if (!entry.savedState || !folderSeen) {
                const SavedStateLook look = lookForSavedState(bundles[i], folder, name);
                // A link to the state file is never cached, so it is looked up on every visit.
                entry.savedState = look.keepable && folderSeen ? std::optional(look.holds) : std::nullopt;
                savedStates->append(look.holds);
            } else {
                savedStates->append(*entry.savedState);
            }
        }
        configs.append(readConfig(bundles[i], entry, configIdentity));
        store(bundles[i].directoryPath(), std::move(entry), identities[size_t(i)], acted[size_t(i)] != 0);
    }
    return configs;
}

bool BundleScanCache::housekeepingDue(const QList<VMBundle> &bundles, bool removingCopies)
{
    const QDateTime now = removingCopies ? QDateTime::currentDateTimeUtc() : QDateTime();
    std::lock_guard lock(m_mutex);
    for (const VMBundle &bundle : bundles) {
        const auto entry = m_entries.constFind(bundle.directoryPath());
        if (entry == m_entries.cend())
            return true;
        // Only the entries' flags are checked; folders are not stat'ed.
        if (removingCopies && (!entry->copiesChecked || (entry->nextStaleCopy && now >= *entry->nextStaleCopy)))
            return true;
    }
    return false;
}

BundleScanCache::SavedStateLook BundleScanCache::lookForSavedState(const VMBundle &bundle, int folder,
                                                                   const QByteArray &name)
{
    static const QByteArray stateName = '/' + QFile::encodeName(VMBundle::savedStateFileName);
    const QByteArray relative = name + stateName;
    const QByteArray absolute = QFile::encodeName(bundle.filePath(VMBundle::savedStateFileName));
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW makes a link show up as a link rather than as its target.
    const bool present = folder >= 0 ? ::fstatat(folder, relative.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
                                     : ::lstat(absolute.constData(), &info) == 0;
    if (!present)
        return {false, true};
    if (!S_ISLNK(info.st_mode))
        return {true, true};
    // A link's target can come and go without the folder noticing: looked at every time.
    const bool target = folder >= 0 ? ::fstatat(folder, relative.constData(), &info, 0) == 0
                                    : ::stat(absolute.constData(), &info) == 0;
    return {target, false};
}

std::optional<HalvaneVMConfig> BundleScanCache::readConfig(const VMBundle &bundle, Entry &entry,
                                                           const std::optional<Identity> &before)
{
    // A cached configuration is used only when the identity just seen matches the one recorded at
    // the last read.
    if (before && entry.config && entry.configIdentity == before)
        return *entry.config;
    const QString path = bundle.filePath(VMBundle::configFileName);

    // Clearing the cache first means a failed read leaves nothing stale, and the next visit reads
    // again.
    entry.configIdentity.reset();
    entry.config.reset();
    HalvaneVMConfig config;
    try {
        config = bundle.readConfig();
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // Kept only when the file did not change while it was read and has settled.
    const std::optional<Identity> after = identityOf(path, true);
    // If the file changed while it was read, for example an editor rewrote it, the result is
    // returned but not cached.
    if (before && after && *before == *after && isSettled(*after)) {
        entry.configIdentity = after;
        entry.config = std::make_shared<const HalvaneVMConfig>(config);
    }
    return config;
}

} // namespace halvane
