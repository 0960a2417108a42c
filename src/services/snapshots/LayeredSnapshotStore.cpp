#include "services/snapshots/LayeredSnapshotStore.h"

#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStorageInfo>

namespace halvane {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("LayeredSnapshotStore", text);
}

QString availabilityText()
{
    return tr("This VM uses layered snapshots, which need macOS 27 or later on this Mac.");
}

} // namespace

LayeredSnapshotStore::LayeredSnapshotStore()
    : LayeredSnapshotStore(DiskImageKitLayerTool::availableOnHost(),
                           DiskImageChainFlattener::availableOnHost())
{
}

LayeredSnapshotStore::LayeredSnapshotStore(std::shared_ptr<const DiskLayerToolProtocol> tool,
                                           std::shared_ptr<const DiskChainFlattenerProtocol> flattener,
                                           AvailableCapacity availableCapacity)
    : m_tool(std::move(tool)),
      m_flattener(std::move(flattener)),
      m_availableCapacity(std::move(availableCapacity))
{
}

std::optional<qint64> LayeredSnapshotStore::defaultAvailableCapacity(const QString &path)
{
    // The location may be a file that does not exist yet: ask about its folder then.
    const QFileInfo info(path);
    const QStorageInfo storage(info.exists() ? path : info.absolutePath());
    if (!storage.isValid() || !storage.isReady())
        return std::nullopt;
    return storage.bytesAvailable();
}

void LayeredSnapshotStore::grow(const QString &bundlePath, quint64 newSize) const
{
    const QString manifestPath = LayeredBundleLayout::liveManifestPath(bundlePath);
    LayeredDiskManifest manifest = LayeredDiskManifest::read(manifestPath);
    if (newSize < manifest.virtualSizeBytes)
        throw HalvaneError::invalidConfiguration(
            tr("The system disk can only grow; shrinking is not supported."));
    if (newSize == manifest.virtualSizeBytes)
        return;
    if (!m_tool)
        throw HalvaneError::invalidConfiguration(availabilityText());
    m_tool->grow(LayeredBundleLayout::liveLayerChainURLs(bundlePath), newSize);
    manifest.virtualSizeBytes = newSize;
    manifest.write(manifestPath);
}

} // namespace halvane
