#include "services/snapshots/LayeredSnapshotStore.h"

#include "engine/layers/LayeredDiskGrowth.h"

#include <QFileInfo>
#include <QStorageInfo>

namespace halvane {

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
    LayeredDiskGrowth::grow(bundlePath, newSize, m_tool.get());
}

} // namespace halvane
