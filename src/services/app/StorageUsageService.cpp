/*
 * Measures the disk space that the VMs and download caches take, and deletes those caches, running
 * every blocking step on a single-thread pool. snapshot first scans on the worker for the VM paths
 * it was given plus bundle folders found in the storage folder. It then asks the disk usage probe
 * about each path, one after another, and finally measures the caches on the worker. Sizes come
 * from lstat's allocated blocks, so links are never followed and sparse files count only what they
 * use. clearDownloadCache removes each cache path and adds up what that freed.
 */
#include "services/app/StorageUsageService.h"

#include "core/async/Future.h"
#include "models/VMConfiguration.h"
#include "services/provisioning/VMDiskUsageProbe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <sys/stat.h>

namespace halvane {

namespace {

// Holds the paths to measure and the volume's free space, filled by storageUsageScan on the
// worker.
struct StorageUsageBundleScan
{
    // Standardised path → display name, in the order they were added.
    QList<QPair<QString, QString>> entries;
    std::optional<qint64> availableBytes;
};

// The path is made absolute and cleaned, so "a/./b" and "a/b" become one entry; links are not
// resolved.
QString storageUsageStandardized(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Uses lstat rather than stat, so a symbolic link is reported as itself and callers never count or
// enter its target.
bool storageUsageLstat(const QString &path, struct stat &info)
{
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

qint64 storageUsageTreeBytes(const QString &directory)
{
    qint64 total = 0;
    // Without QDir::Hidden: names that begin with a dot are skipped, and hidden folders are
    // not entered.
    const QStringList names =
        QDir(directory).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &name : names) {
        const QString path = directory + u'/' + name;
        struct stat info {};
        if (!storageUsageLstat(path, info))
            continue;
        if (S_ISREG(info.st_mode))
            total += qint64(info.st_blocks) * 512;
        else if (S_ISDIR(info.st_mode))
            total += storageUsageTreeBytes(path);
    }
    return total;
}

StorageUsageBundleScan storageUsageScan(const QString &storagePath, const QList<StorageUsageService::VMInput> &vms)
{
    StorageUsageBundleScan scan;
    // A linear search keeps insertion order, which the snapshot's order for equal sizes relies on.
    const auto indexOf = [&scan](const QString &key) {
        for (qsizetype i = 0; i < scan.entries.size(); ++i) {
            if (scan.entries.at(i).first == key)
                return i;
        }
        return qsizetype(-1);
    };
    for (const StorageUsageService::VMInput &input : vms) {
        if (input.path.isEmpty())
            continue;
        const QString key = storageUsageStandardized(input.path);
        const qsizetype index = indexOf(key);
        // A path given twice keeps its first position but takes the later input's name.
        if (index >= 0)
            scan.entries[index].second = input.name;
        else
            scan.entries.append({key, input.name});
    }

    const QDir storage(storagePath);
    // Folders come back sorted by name, so bundles found only on disk follow the VM inputs
    // alphabetically.
    const QStringList names = storage.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const QString path = storage.filePath(name);
        struct stat info {};
        // A link to a folder elsewhere is not a bundle of this storage folder.
        if (!storageUsageLstat(path, info) || !S_ISDIR(info.st_mode))
            continue;
        // A folder counts as a bundle only if it holds a regular config.json.
        if (!QFileInfo(path + QStringLiteral("/config.json")).isFile())
            continue;
        const QString key = storageUsageStandardized(path);
        // A bundle already listed as a VM keeps the VM's name, not its folder name.
        if (indexOf(key) < 0)
            scan.entries.append({key, name});
    }

    if (!storagePath.isEmpty() && QFileInfo(storagePath).isDir()) {
        const QStorageInfo volume(storagePath);
        // An unreadable or negative figure leaves availableBytes empty instead of reporting zero.
        if (volume.isValid() && volume.isReady() && volume.bytesAvailable() >= 0)
            scan.availableBytes = volume.bytesAvailable();
    }
    return scan;
}

qint64 storageUsageCacheBytes(const QString &storagePath)
{
    qint64 total = 0;
    for (const QString &folder : StorageUsageService::cacheDirectories(storagePath))
        total += StorageUsageService::allocatedBytes(folder);
    return total;
}

qint64 storageUsageClear(const QString &storagePath)
{
    qint64 freed = 0;
    for (const QString &folder : StorageUsageService::cacheDirectories(storagePath)) {
        struct stat info {};
        if (!storageUsageLstat(folder, info))
            continue;
        // The size is measured before removal, since afterwards there may be nothing left to
        // measure.
        const qint64 bytes = StorageUsageService::allocatedBytes(folder);
        bool removed = false;
        if (S_ISDIR(info.st_mode))
            removed = QDir(folder).removeRecursively(); // removes links inside, never their targets
        else
            removed = QFile::remove(folder); // a link (or a stray file) goes as itself
        if (removed)
            freed += bytes;
        else // part of the tree may be gone: what was freed is what no longer takes space
            freed += std::max<qint64>(0, bytes - StorageUsageService::allocatedBytes(folder));
    }
    return freed;
}

} // namespace

StorageUsageService::StorageUsageService(VMDiskUsageProbe *probe)
    : m_probe(probe ? probe : &VMDiskUsageProbe::shared())
{
    // With one thread, scanning, cache measuring and clearing never overlap. The -1 timeout keeps
    // the thread alive between requests.
    m_worker.setMaxThreadCount(1);
    m_worker.setExpiryTimeout(-1);
}

StorageUsageService::~StorageUsageService()
{
    // Waits for queued file work, whose lambdas capture their arguments by value, before the pool
    // goes away.
    m_worker.waitForDone();
}

StorageUsageService &StorageUsageService::shared()
{
    // Allocated once and never deleted, so it stays usable for the rest of the process.
    static StorageUsageService *instance = new StorageUsageService();
    return *instance;
}

QStringList StorageUsageService::cacheDirectories(const QString &storagePath)
{
    const QString downloads = QDir(storagePath).filePath(QStringLiteral(".halvane-downloads"));
    return {downloads + QStringLiteral("/IPSW"), downloads + QStringLiteral("/CloudImages"),
            downloads + QStringLiteral("/Installers"), DownloadCacheLocation::legacyIPSWDirectory(),
            DownloadCacheLocation::legacyLinuxInstallersDirectory()};
}

qint64 StorageUsageService::allocatedBytes(const QString &path)
{
    struct stat info {};
    if (!storageUsageLstat(path, info))
        return 0;
    if (S_ISREG(info.st_mode))
        return qint64(info.st_blocks) * 512;
    if (S_ISDIR(info.st_mode))
        return storageUsageTreeBytes(path);
    return 0;
}

Task<StorageUsageSnapshot> StorageUsageService::snapshot(QString storagePath, QList<VMInput> vms)
{
    QFuture<StorageUsageBundleScan> scanning =
        QtConcurrent::run(&m_worker, [storagePath, vms] { return storageUsageScan(storagePath, vms); });
    const StorageUsageBundleScan scan = co_await scanning;

    StorageUsageSnapshot result;
    QList<StorageUsageSnapshot::VMUsage> usages;
    for (qsizetype i = 0; i < scan.entries.size(); ++i) {
        const QString path = scan.entries.at(i).first;
        // Probing runs in the coroutine between worker jobs, so a cache clearing queued meanwhile
        // can run before later VMs are measured.
        Task<std::optional<qint64>> measuring = m_probe->usedBytes(path, true);
        const std::optional<qint64> bytes = co_await measuring;
        // A path the probe cannot measure is left out of both the total and the list.
        if (!bytes)
            continue;
        result.vmBytes += *bytes;
        usages.append({QUuid::createUuid(), scan.entries.at(i).second, *bytes});
    }
    // The sort is stable, so VMs of equal size keep their scan order.
    std::stable_sort(usages.begin(), usages.end(),
                     [](const StorageUsageSnapshot::VMUsage &a, const StorageUsageSnapshot::VMUsage &b) {
                         return a.bytes > b.bytes;
                     });

    QFuture<qint64> measuringCaches =
        QtConcurrent::run(&m_worker, [storagePath] { return storageUsageCacheBytes(storagePath); });
    result.cacheBytes = co_await measuringCaches;
    result.availableBytes = scan.availableBytes;
    // mid clamps, so with fewer than five measured VMs all of them are kept.
    result.largestVMs = usages.mid(0, 5);
    result.cacheIsPresent = result.cacheBytes > 0;
    co_return result;
}

Task<qint64> StorageUsageService::clearDownloadCache(QString storagePath)
{
    QFuture<qint64> clearing = QtConcurrent::run(&m_worker, [storagePath] { return storageUsageClear(storagePath); });
    const qint64 freed = co_await clearing;
    co_return freed;
}

} // namespace halvane
