#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "models/RecordValueTypes.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QThreadPool>

#include <mutex>
#include <optional>

namespace halvane {

// How much host disk space VMs really take: the blocks allocated on disk, not the logical
// sizes of their sparse images. Answers for a whole bundle directory (the storage usage
// overview) and for a VM's system disk (the detail header). Each answer is cached for 30
// seconds per path; callers may ask for a fresh measurement.
//
// Measurements run one at a time on the probe's own worker thread, never on the caller's, and
// in the order they were asked for, so a second caller asking for the same path right after a
// first one gets the figure the first one stored. Callable from any thread; the tasks resume
// on the caller's thread.
class VMDiskUsageProbe final
{
public:
    static inline const QString LogCategory = QStringLiteral("VMDiskUsageProbe");
    static constexpr std::chrono::seconds CacheLifetime{30};

    // `clock` dates the cached figures and must outlive the probe.
    explicit VMDiskUsageProbe(Clock &clock = Clock::system());
    ~VMDiskUsageProbe();
    VMDiskUsageProbe(const VMDiskUsageProbe &) = delete;
    VMDiskUsageProbe &operator=(const VMDiskUsageProbe &) = delete;

    // The process-wide probe, made on first use.
    static VMDiskUsageProbe &shared();

    // The allocated bytes of every file in the bundle directory, hidden files and folders left
    // out; nothing when no directory is there or it cannot be read.
    Task<std::optional<qint64>> usedBytes(QString bundlePath, bool allowCached);

    // The allocated bytes of the VM's system disk: "disk.qcow2" and every snapshot's
    // "disk.qcow2" for a Windows guest, the live layer chain of a layered disk, else
    // "disk.img". Never more than a positive `capacity`; nothing when no disk file counts.
    Task<std::optional<qint64>> systemDiskUsedBytes(QString bundlePath, VMOSType os, qint64 capacity,
                                                    bool allowCached);

    // The measurement itself, on the calling thread and without the cache.
    static std::optional<qint64> allocatedSize(const QString &directory, const Logger &logger);
    static std::optional<qint64> systemDiskAllocatedSize(const QString &bundlePath, VMOSType os, qint64 capacity);

private:
    struct CacheEntry
    {
        qint64 bytes = 0;
        QDateTime measuredAt;
    };

    std::optional<qint64> cached(const QString &key) const;
    void store(const QString &key, qint64 bytes);

    Clock *m_clock;
    Logger m_logger{LogCategory};
    mutable std::mutex m_lock;
    QHash<QString, CacheEntry> m_cache;
    // One worker: measurements never overlap and run in the order asked.
    QThreadPool m_worker;
};

} // namespace halvane
