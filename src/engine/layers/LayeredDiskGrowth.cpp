/*
 * Grows the live disk of a layered bundle: reads the live manifest, refuses shrinking, asks the
 * tool to grow the live layer chain, and only then records the new size in the manifest.
 */
#include "engine/layers/LayeredDiskGrowth.h"

#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>

namespace halvane::LayeredDiskGrowth {

namespace {

QString trLayeredDiskGrowth(const char *text)
{
    return QCoreApplication::translate("LayeredSnapshotStore", text);
}

} // namespace

QString unavailableText()
{
    return QCOW2LayerTool::unavailableText();
}

void grow(const QString &bundlePath, quint64 newSize, const DiskLayerToolProtocol *tool)
{
    const QString manifestPath = LayeredBundleLayout::liveManifestPath(bundlePath);
    LayeredDiskManifest manifest = LayeredDiskManifest::read(manifestPath);
    if (newSize < manifest.virtualSizeBytes)
        throw HalvaneError::invalidConfiguration(
            trLayeredDiskGrowth("The system disk can only grow; shrinking is not supported."));
    // An unchanged size returns before the tool check, so a missing tool only fails a real growth.
    if (newSize == manifest.virtualSizeBytes)
        return;
    if (!tool)
        throw HalvaneError::invalidConfiguration(unavailableText());
    tool->grow(LayeredBundleLayout::liveLayerChainURLs(bundlePath), newSize);
    manifest.virtualSizeBytes = newSize;
    // Reached only after the tool succeeds; if it throws, the manifest keeps the old size.
    manifest.write(manifestPath);
}

} // namespace halvane::LayeredDiskGrowth
