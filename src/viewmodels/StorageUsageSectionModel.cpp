/*
 * Measures how much space the VMs and the download cache take in the storage folder, and clears
 * the cache on request. refresh collects each listed VM's name and path, raises the loading flag
 * and passes the work to the static coroutine measure. measure holds only a QPointer, so it
 * notices a model destroyed during the await. Each refresh bumps a generation counter, and a
 * result carrying an older generation is dropped. clear checks the guards, clears, writes the
 * outcome into the notice, then awaits a fresh refresh before it lowers the clearing flag.
 */
#include "viewmodels/StorageUsageSectionModel.h"

#include "services/storage/LongOperationRegistry.h"
#include "utilities/ByteCountFormatter.h"
#include "viewmodels/SidebarDesktopServices.h"

#include <QDir>
#include <QUrl>

namespace halvane {

StorageUsageSectionModel::StorageUsageSectionModel(QString storagePath, VMListing listing,
                                                   StorageUsageServiceProtocol &service,
                                                   LongOperationRegistry &operations, FileRevealing &revealer,
                                                   QObject *parent)
    : QObject(parent), m_storagePath(std::move(storagePath)), m_listing(std::move(listing)), m_service(service),
      m_operations(operations), m_revealer(revealer)
{
}

void StorageUsageSectionModel::setStoragePath(const QString &path)
{
    // An unchanged path starts no new measurement.
    if (path == m_storagePath)
        return;
    m_storagePath = path;
    refresh();
}

bool StorageUsageSectionModel::hasPendingInstallerInCache() const
{
    // Without a listing no VM can need an installer, so this guard never blocks clearing.
    if (!m_listing)
        return false;
    const QStringList caches = StorageUsageService::cacheDirectories(m_storagePath);
    for (const VM &vm : m_listing()) {
        if (!vm.pendingInstallerImagePath || vm.pendingInstallerImagePath->isEmpty())
            continue;
        // Text only: no links are resolved and nothing on disk is touched.
        const QString pending = QDir::cleanPath(*vm.pendingInstallerImagePath);
        // Example: cache "/s/Cache" matches pending "/s/Cache/x.iso" by the prefix "/s/Cache/".
        // "/s/CacheOld/x.iso" does not match, because the slash is appended before comparing.
        for (const QString &cache : caches) {
            const QString folder = QDir::cleanPath(cache);
            if (pending == folder || pending.startsWith(folder + QLatin1Char('/')))
                return true;
        }
    }
    return false;
}

bool StorageUsageSectionModel::canClearCache() const
{
    // Clearing needs a snapshot that found a cache, no clear already running, and no pending
    // installer inside any cache folder.
    return m_snapshot && m_snapshot->cacheIsPresent && !m_isClearing && !hasPendingInstallerInCache();
}

Task<void> StorageUsageSectionModel::refresh()
{
    // The inputs are built before the coroutine starts, so the measurement uses the records as
    // they are at this call.
    QList<StorageUsageServiceProtocol::VMInput> inputs;
    if (m_listing) {
        for (const VM &vm : m_listing())
            inputs.append({vm.name, vm.vmPath});
    }
    m_isLoading = true;
    Q_EMIT changed();
    // The pre-increment gives this measurement a generation above every earlier one; measure
    // compares it with the model's current value once the service answers.
    return measure(QPointer<StorageUsageSectionModel>(this), &m_service, m_storagePath, std::move(inputs),
                   ++m_generation);
}

Task<void> StorageUsageSectionModel::measure(QPointer<StorageUsageSectionModel> self,
                                             StorageUsageServiceProtocol *service, QString path,
                                             QList<StorageUsageServiceProtocol::VMInput> inputs,
                                             quint64 generation)
{
    StorageUsageSnapshot result = co_await service->snapshot(path, std::move(inputs));
    // Example: refresh A gets generation 1 and refresh B gets 2. When A's snapshot arrives,
    // m_generation is 2, so A is discarded and isLoading stays true until B lands.
    if (!self || generation != self->m_generation)
        co_return;
    self->m_snapshot = std::move(result);
    self->m_isLoading = false;
    Q_EMIT self->changed();
}

Task<void> StorageUsageSectionModel::clearCache()
{
    // The path is passed by value, so the clear works on the folder as it is now even if
    // setStoragePath changes it meanwhile.
    return clear(QPointer<StorageUsageSectionModel>(this), &m_service, m_storagePath);
}

Task<void> StorageUsageSectionModel::clear(QPointer<StorageUsageSectionModel> self,
                                           StorageUsageServiceProtocol *service, QString path)
{
    // The guards are checked again here, after the user confirmed. A pending installer ends the
    // clear without a notice, while a running long operation leaves the busy notice.
    if (!self || self->hasPendingInstallerInCache())
        co_return;
    if (!self->m_operations.isEmpty()) {
        self->m_notice = busyNotice();
        Q_EMIT self->changed();
        co_return;
    }
    self->m_isClearing = true;
    Q_EMIT self->changed();
    const qint64 freed = co_await service->clearDownloadCache(path);
    if (!self)
        co_return;
    // What was freed is reported as measured, also when some folder could not be removed.
    self->m_notice = freed > 0 ? freedNotice(freed) : nothingClearedNotice();
    Q_EMIT self->changed();
    // The clearing flag stays raised through the new measurement, so canClearCache stays false
    // until the remeasure has finished.
    Task<void> measuring = self->refresh();
    co_await measuring;
    if (!self)
        co_return;
    self->m_isClearing = false;
    Q_EMIT self->changed();
}

void StorageUsageSectionModel::showInFileManager()
{
    m_revealer.reveal(m_storagePath);
}

QString StorageUsageSectionModel::pendingInstallerText()
{
    return tr("Some virtual machines still need their installer or restore image. Finish or cancel those "
              "installations before clearing the cache.");
}

QString StorageUsageSectionModel::busyNotice()
{
    return tr("Wait for the current operation to finish before clearing the cache.");
}

QString StorageUsageSectionModel::nothingClearedNotice()
{
    return tr("There was nothing to clear.");
}

QString StorageUsageSectionModel::freedNotice(qint64 bytes)
{
    // Only called for counts above zero; a count of zero gets nothingClearedNotice instead.
    return tr("Freed %1.").arg(ByteCountFormatter::string(bytes));
}

} // namespace halvane
