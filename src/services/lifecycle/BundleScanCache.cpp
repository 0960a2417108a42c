#include "services/lifecycle/BundleScanCache.h"

#include "engine/qemu/QEMUImageCompactor.h"
#include "services/power/BackupExclusion.h"

#include <QFile>

#include <algorithm>
#include <vector>
#include <ctime>
#include <sys/stat.h>

namespace halvane {

namespace {

constexpr qint64 BundleScanSettledNs = 2'000'000'000;

qint64 bundleScanNanoseconds(const struct timespec &time)
{
    return qint64(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

qint64 bundleScanNow()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return bundleScanNanoseconds(now);
}

} // namespace

std::optional<BundleScanCache::Identity> BundleScanCache::identityOf(const QString &path, bool followLinks)
{
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    if ((followLinks ? ::stat(native.constData(), &info) : ::lstat(native.constData(), &info)) != 0)
        return std::nullopt;
    return Identity{quint64(info.st_dev), quint64(info.st_ino), qint64(info.st_size),
                    bundleScanNanoseconds(info.st_mtim), bundleScanNanoseconds(info.st_ctim)};
}

BundleScanCache::BundleScanCache(std::function<qint64()> nowNs)
    : m_nowNs(nowNs ? std::move(nowNs) : std::function<qint64()>(bundleScanNow))
{
}

bool BundleScanCache::isSettled(const Identity &identity) const
{
    return std::max(identity.modifiedNs, identity.changedNs) < m_nowNs() - BundleScanSettledNs;
}

BundleScanCache::Entry BundleScanCache::entryFor(const QString &folder, std::optional<Identity> &identity)
{
    Entry entry;
    {
        std::lock_guard lock(m_mutex);
        entry = m_entries.value(folder);
    }
    identity = identityOf(folder, false);
    if (!identity || entry.folder != identity) {
        entry.copiesChecked = false;
        entry.nextStaleCopy.reset();
        entry.excluded = false;
    }
    return entry;
}

void BundleScanCache::store(const QString &folder, Entry entry, const std::optional<Identity> &identity, bool acted)
{
    // What was just done may itself have changed the folder.
    const std::optional<Identity> after = acted ? identityOf(folder, false) : identity;
    entry.folder.reset();
    if (after && isSettled(*after))
        entry.folder = after;
    std::lock_guard lock(m_mutex);
    m_entries.insert(folder, std::move(entry));
}

QList<std::optional<HalvaneVMConfig>> BundleScanCache::visit(const QList<VMBundle> &bundles,
                                                             std::optional<std::chrono::seconds> staleCopyAge,
                                                             QStringList *sweptTemporaries)
{
    std::vector<Entry> entries(size_t(bundles.size()));
    std::vector<std::optional<Identity>> identities(size_t(bundles.size()));
    std::vector<char> acted(size_t(bundles.size()), 0);
    for (qsizetype i = 0; i < bundles.size(); ++i)
        entries[size_t(i)] = entryFor(bundles[i].directoryPath(), identities[size_t(i)]);

    if (staleCopyAge) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (qsizetype i = 0; i < bundles.size(); ++i) {
            Entry &entry = entries[size_t(i)];
            if (entry.copiesChecked && (!entry.nextStaleCopy || now < *entry.nextStaleCopy))
                continue;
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
    for (qsizetype i = 0; i < bundles.size(); ++i) {
        Entry &entry = entries[size_t(i)];
        if (!entry.excluded) {
            entry.excluded = BackupExclusion::excludeFromBackup(bundles[i].directoryPath());
            acted[size_t(i)] = 1;
        }
        configs.append(readConfig(bundles[i], entry));
        store(bundles[i].directoryPath(), std::move(entry), identities[size_t(i)], acted[size_t(i)] != 0);
    }
    return configs;
}

std::optional<HalvaneVMConfig> BundleScanCache::readConfig(const VMBundle &bundle, Entry &entry)
{
    const QString path = bundle.filePath(VMBundle::configFileName);
    const std::optional<Identity> before = identityOf(path, true);
    if (before && entry.config && entry.configIdentity == before)
        return *entry.config;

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
    if (before && after && *before == *after && isSettled(*after)) {
        entry.configIdentity = after;
        entry.config = std::make_shared<const HalvaneVMConfig>(config);
    }
    return config;
}

} // namespace halvane
