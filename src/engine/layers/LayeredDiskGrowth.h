#pragma once

#include "engine/layers/DiskLayerTool.h"

#include <QString>

namespace halvane::LayeredDiskGrowth {

// Enlarges the live layered disk of the bundle at `bundlePath` to `newSize` bytes with `tool`
// and records the size in the live manifest. Throws what reading the manifest throws;
// HalvaneError::invalidConfiguration for a smaller size or without a tool (nullptr: the host
// has no layered disks); the tool's and the manifest writer's errors unchanged. The same size
// changes nothing.
void grow(const QString &bundlePath, quint64 newSize, const DiskLayerToolProtocol *tool);

// Why a layered disk cannot be changed on this host.
QString unavailableText();

} // namespace halvane::LayeredDiskGrowth
