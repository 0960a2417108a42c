/*
 * Decides and runs what a bundle's system disk needs before launch. prepare() returns at once when
 * isNeeded() finds nothing to do. Otherwise it needs the host's qcow2 tool, converts older layers
 * first and then verifies the live disk's backing chain.
 */
#include "engine/layers/LayeredDiskLaunch.h"

#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskConversion.h"
#include "models/HalvaneError.h"

namespace halvane::LayeredDiskLaunch {

bool isNeeded(const QString &bundlePath)
{
    return LayeredBundleLayout::isLayered(bundlePath) || LayeredDiskConversion::isNeeded(bundlePath);
}

void prepare(const QString &bundlePath)
{
    if (!isNeeded(bundlePath))
        return;
    const std::shared_ptr<const QCOW2LayerTool> tool = QCOW2LayerTool::availableOnHost();
    if (!tool)
        throw HalvaneError::invalidConfiguration(QCOW2LayerTool::unavailableText());
    (void)LayeredDiskConversion::convertIfNeeded(bundlePath, tool->chainTool());
    // Asked again after convertIfNeeded rather than reusing the first answer, so the check sees
    // the layout the conversion left behind.
    if (LayeredBundleLayout::isLayered(bundlePath))
        (void)tool->verifiedChain(bundlePath, LayeredBundleLayout::liveDiskPath(bundlePath));
}

} // namespace halvane::LayeredDiskLaunch
