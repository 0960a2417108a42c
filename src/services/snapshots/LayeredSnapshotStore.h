#pragma once

#include "core/logging/Logger.h"
#include "engine/layers/DiskChainFlattener.h"
#include "engine/layers/DiskLayerTool.h"

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

// Makes the changes to the layered system disk of one VM bundle (layout in
// LayeredBundleLayout.h). Keeps no state between calls: it reads the bundle's manifests
// each time. Its operations block on the file system; call them off the GUI thread, and
// never two on one bundle at the same time.
class LayeredSnapshotStore
{
public:
    // Free space on the volume of a path, for important use; nothing when it cannot tell.
    using AvailableCapacity = std::function<std::optional<qint64>(const QString &path)>;

    // What the application uses: the layer tool and flattener when the host offers layered
    // disks, and the volume's free space.
    LayeredSnapshotStore();
    LayeredSnapshotStore(std::shared_ptr<const DiskLayerToolProtocol> tool,
                         std::shared_ptr<const DiskChainFlattenerProtocol> flattener,
                         AvailableCapacity availableCapacity = defaultAvailableCapacity);

    static std::optional<qint64> defaultAvailableCapacity(const QString &path);

    const std::shared_ptr<const DiskLayerToolProtocol> &tool() const { return m_tool; }
    const std::shared_ptr<const DiskChainFlattenerProtocol> &flattener() const { return m_flattener; }
    const AvailableCapacity &availableCapacity() const { return m_availableCapacity; }

    // Enlarges the live layered disk of the bundle at `bundlePath` to `newSize` bytes and
    // records the size in the live manifest. Throws what reading the manifest throws;
    // HalvaneError::invalidConfiguration for a smaller size or without a layer tool; the
    // tool's and the manifest writer's errors unchanged. The same size changes nothing.
    void grow(const QString &bundlePath, quint64 newSize) const;

private:
    std::shared_ptr<const DiskLayerToolProtocol> m_tool;
    std::shared_ptr<const DiskChainFlattenerProtocol> m_flattener;
    AvailableCapacity m_availableCapacity;
    Logger m_logger{QStringLiteral("LayeredSnapshot")};
};

} // namespace halvane
