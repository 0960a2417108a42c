#pragma once

#include "core/async/Task.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace halvane {

// What the VMs and the download caches take on disk.
struct StorageUsageSnapshot
{
    struct VMUsage
    {
        // New for every entry of every snapshot.
        QUuid id;
        QString name;
        qint64 bytes = 0;

        bool operator==(const VMUsage &) const = default;
    };

    qint64 vmBytes = 0;
    qint64 cacheBytes = 0;
    // Free space of the storage folder's volume; none when it cannot be read.
    std::optional<qint64> availableBytes;
    // At most five, largest first.
    QList<VMUsage> largestVMs;
    bool cacheIsPresent = false;

    bool operator==(const StorageUsageSnapshot &) const = default;
};

// Measures what the VMs and the download caches of a storage folder take, and empties the
// caches. StorageUsageService does it on this host's disks.
class StorageUsageServiceProtocol
{
public:
    // One VM to measure; an empty path is not measured.
    struct VMInput
    {
        QString name;
        QString path;
    };

    virtual ~StorageUsageServiceProtocol() = default;

    virtual Task<StorageUsageSnapshot> snapshot(QString storagePath, QList<VMInput> vms) = 0;
    // Removes the cache folders that exist and gives the bytes of those removed.
    virtual Task<qint64> clearDownloadCache(QString storagePath) = 0;
};

} // namespace halvane
