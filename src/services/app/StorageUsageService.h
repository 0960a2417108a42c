#pragma once

#include "core/async/Task.h"
#include "services/app/StorageUsageServiceProtocol.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QThreadPool>

namespace halvane {

class VMDiskUsageProbe;

// Measures the space the VMs and the download caches really occupy (allocated blocks, so a
// sparse disk counts what it uses), the free space of the storage folder's volume, and empties
// the download caches. Blocking file work runs on the service's own worker thread, one piece
// at a time; a snapshot waits for the disk usage probe between VMs, so a cache clearing may
// run in between. Hidden entries are left out and links are never followed. Nothing fails:
// what cannot be read counts as nothing.
class StorageUsageService final : public StorageUsageServiceProtocol
{
public:
    // `probe` must outlive the service; the shared probe when null.
    explicit StorageUsageService(VMDiskUsageProbe *probe = nullptr);
    ~StorageUsageService() override;
    StorageUsageService(const StorageUsageService &) = delete;
    StorageUsageService &operator=(const StorageUsageService &) = delete;

    static StorageUsageService &shared();

    Task<StorageUsageSnapshot> snapshot(QString storagePath, QList<VMInput> vms) override;
    // A cache folder that is a link loses only the link.
    Task<qint64> clearDownloadCache(QString storagePath) override;

    // The five download cache folders, in order: IPSW, CloudImages and Installers under the
    // storage folder's ".halvane-downloads", then the two folders of earlier versions.
    static QStringList cacheDirectories(const QString &storagePath);
    // Allocated bytes of a file or of a directory tree without its hidden entries; 0 for a
    // missing path and for anything that is not a regular file or a directory.
    static qint64 allocatedBytes(const QString &path);

private:
    VMDiskUsageProbe *m_probe;
    // One worker: blocking work never overlaps.
    QThreadPool m_worker;
};

} // namespace halvane
