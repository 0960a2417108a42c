/*
 * Measures the host blocks that VM bundles occupy, for a whole bundle directory or only for a VM's
 * system disk. The public tasks queue the measurement on a single-thread pool and resume with the
 * figure. A mutex-guarded hash caches figures by key with the clock's time. A fresh figure is
 * stored only when one was obtained, so failures are never cached and the next request measures
 * again.
 */
#include "services/provisioning/VMDiskUsageProbe.h"

#include "core/async/Future.h"
#include "engine/VMBundle.h"

#include <QFile>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

// What the file occupies on its volume: st_blocks counts 512-byte units whatever the file
// system's block size, so holes of sparse images do not count.
qint64 probedAllocatedBytes(const struct stat &info)
{
    // For example, st_blocks of 2048 gives 1 048 576 bytes, whatever the file's logical length.
    return qint64(info.st_blocks) * 512;
}

std::optional<qint64> allocatedBytesOfFile(const QString &path)
{
    struct stat info {};
    // stat follows links. Anything that is not a regular file in the end, or is missing, yields
    // nothing rather than zero.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return probedAllocatedBytes(info);
}

QString lastComponent(const QString &path)
{
    // With no slash, lastIndexOf gives -1 and the whole string is kept. Only the last component
    // goes into log messages.
    return path.mid(path.lastIndexOf(u'/') + 1);
}

// Adds the regular files under the directory open as `fd` (taken over and closed). Links are
// not followed; hidden entries are skipped with everything inside them.
void sumDirectory(int fd, const QString &path, qint64 &total, const Logger &logger)
{
    // On success fdopendir owns fd, and closedir later closes it. On failure it must be closed
    // here by hand.
    DIR *directory = ::fdopendir(fd);
    if (!directory) {
        const int error = errno;
        ::close(fd);
        logger.debug(QStringLiteral("Could not enumerate %1: %2")
                         .arg(lastComponent(path), QString::fromLocal8Bit(std::strerror(error))));
        return;
    }
    // The guard closes the stream, and with it fd, on every way out of the loop.
    const auto closeDirectory = qScopeGuard([directory] { ::closedir(directory); });
    while (const dirent *entry = ::readdir(directory)) {
        const char *name = entry->d_name;
        // This test also skips "." and "..", which would otherwise recurse into itself or the
        // parent.
        if (name[0] == '.')
            continue;
        const QString childPath = path + u'/' + QFile::decodeName(name);
        struct stat info {};
        // The entry is examined relative to the open directory without following links, so
        // symlinks are neither regular files nor directories and add nothing.
        if (::fstatat(::dirfd(directory), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            logger.debug(QStringLiteral("Could not enumerate %1: %2")
                             .arg(lastComponent(childPath), QString::fromLocal8Bit(std::strerror(errno))));
            continue;
        }
        if (S_ISREG(info.st_mode)) {
            total += probedAllocatedBytes(info);
        } else if (S_ISDIR(info.st_mode)) {
            // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry was swapped for a link or
            // a file after fstatat.
            const int child = ::openat(::dirfd(directory), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                logger.debug(QStringLiteral("Could not enumerate %1: %2")
                                 .arg(lastComponent(childPath), QString::fromLocal8Bit(std::strerror(errno))));
                continue;
            }
            // The child descriptor passes to the recursive call, which closes it.
            sumDirectory(child, childPath, total, logger);
        }
    }
}

QStringList systemDiskFiles(const QString &bundlePath, VMOSType os)
{
    const VMBundle bundle(bundlePath);
    if (os == VMOSType::windows) {
        // The base disk comes first. Each snapshot's disk follows in name order, and
        // allocatedBytesOfFile later skips the paths that have no file.
        QStringList files{bundle.filePath(VMBundle::qcow2DiskFileName)};
        const QString snapshots = bundle.filePath(VMBundle::snapshotsDirectoryName);
        DIR *directory = ::opendir(QFile::encodeName(snapshots).constData());
        // Without a snapshots folder, only the base disk is measured.
        if (!directory)
            return files;
        QStringList names;
        while (const dirent *entry = ::readdir(directory)) {
            if (entry->d_name[0] != '.')
                names.append(QFile::decodeName(entry->d_name));
        }
        ::closedir(directory);
        names.sort();
        for (const QString &name : std::as_const(names))
            files.append(snapshots + u'/' + name + u'/' + VMBundle::qcow2DiskFileName);
        return files;
    }
    if (bundle.isLayered()) {
        try {
            // A manifest that cannot be read throws, and control falls through to the raw disk.
            return bundle.liveLayerChainURLs();
        } catch (const std::exception &) {
            // An unreadable manifest: the raw disk is the best remaining guess.
        }
    }
    return {bundle.filePath(VMBundle::rawDiskFileName)};
}

} // namespace

VMDiskUsageProbe::VMDiskUsageProbe(Clock &clock) : m_clock(&clock)
{
    // A single thread makes queued measurements run one after another in submission order.
    m_worker.setMaxThreadCount(1);
    m_worker.setObjectName(QStringLiteral("VMDiskUsageProbe"));
}

VMDiskUsageProbe::~VMDiskUsageProbe()
{
    // Queued lambdas capture this, so destruction waits until they have all ended.
    m_worker.waitForDone();
}

VMDiskUsageProbe &VMDiskUsageProbe::shared()
{
    static VMDiskUsageProbe probe;
    return probe;
}

std::optional<qint64> VMDiskUsageProbe::cached(const QString &key) const
{
    std::lock_guard lock(m_lock);
    const auto entry = m_cache.constFind(key);
    if (entry == m_cache.cend())
        return std::nullopt;
    const qint64 ageMilliseconds = entry->measuredAt.msecsTo(m_clock->now());
    // A figure measured 30 000 ms ago is already stale, since 30 000 is not below the 30 000 ms
    // lifetime.
    if (ageMilliseconds >= std::chrono::milliseconds(CacheLifetime).count())
        return std::nullopt;
    return entry->bytes;
}

void VMDiskUsageProbe::store(const QString &key, qint64 bytes)
{
    std::lock_guard lock(m_lock);
    // insert replaces any older figure under the same key.
    m_cache.insert(key, CacheEntry{bytes, m_clock->now()});
}

Task<std::optional<qint64>> VMDiskUsageProbe::usedBytes(QString bundlePath, bool allowCached)
{
    QFuture<std::optional<qint64>> measuring = QtConcurrent::run(&m_worker, [this, bundlePath, allowCached] {
        if (allowCached) {
            if (const std::optional<qint64> figure = cached(bundlePath))
                return figure;
        }
        struct stat info {};
        // A missing bundle returns nothing before the measurement. Neither this nor a failed open
        // stores anything.
        if (::lstat(QFile::encodeName(bundlePath).constData(), &info) != 0)
            return std::optional<qint64>();
        const std::optional<qint64> figure = allocatedSize(bundlePath, m_logger);
        if (figure)
            store(bundlePath, *figure);
        return figure;
    });
    std::optional<qint64> figure = co_await measuring;
    co_return figure;
}

Task<std::optional<qint64>> VMDiskUsageProbe::systemDiskUsedBytes(QString bundlePath, VMOSType os, qint64 capacity,
                                                                 bool allowCached)
{
    QFuture<std::optional<qint64>> measuring =
        QtConcurrent::run(&m_worker, [this, bundlePath, os, capacity, allowCached] {
            // The prefix keeps the system-disk figure apart from the whole-bundle figure for the
            // same path.
            const QString key = QStringLiteral("system:") + bundlePath;
            if (allowCached) {
                if (const std::optional<qint64> figure = cached(key))
                    return figure;
            }
            const std::optional<qint64> figure = systemDiskAllocatedSize(bundlePath, os, capacity);
            if (figure)
                store(key, *figure);
            return figure;
        });
    std::optional<qint64> figure = co_await measuring;
    co_return figure;
}

std::optional<qint64> VMDiskUsageProbe::allocatedSize(const QString &directory, const Logger &logger)
{
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    qint64 total = 0;
    sumDirectory(fd, directory, total, logger);
    // Unreadable subfolders are logged and skipped, so the total covers what could be read.
    return total;
}

std::optional<qint64> VMDiskUsageProbe::systemDiskAllocatedSize(const QString &bundlePath, VMOSType os,
                                                                qint64 capacity)
{
    bool counted = false;
    qint64 sum = 0;
    for (const QString &file : systemDiskFiles(bundlePath, os)) {
        if (const std::optional<qint64> bytes = allocatedBytesOfFile(file)) {
            sum += *bytes;
            counted = true;
        }
    }
    // counted tells "no disk file found" apart from files that occupy zero bytes.
    if (!counted)
        return std::nullopt;
    // With a 10 GiB capacity and 12 GiB allocated, the answer is 10 GiB. A capacity of 0 or less
    // turns the cap off.
    if (capacity > 0 && capacity < sum)
        return capacity;
    return sum;
}

} // namespace halvane
