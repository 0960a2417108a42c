/*
 * Implements the qemu-img flattener. It refuses chains too short to merge and destinations that
 * already exist, then has qemu-img convert the chain's top into a new qcow2 file, which reads
 * through the top's backing references to cover the whole chain.
 */
#include "engine/layers/DiskChainFlattener.h"

#include "core/errors/Error.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace halvane {

namespace {

QString trDiskChainFlattener(const char *text)
{
    return QCoreApplication::translate("DiskChainFlattener", text);
}

} // namespace

QCOW2ChainFlattener::QCOW2ChainFlattener(QEMUImageChainTool tool) : m_tool(std::move(tool)) {}

std::shared_ptr<const DiskChainFlattenerProtocol>
QCOW2ChainFlattener::availableOnHost(const QProcessEnvironment &environment)
{
    const std::shared_ptr<const QCOW2LayerTool> layerTool = QCOW2LayerTool::availableOnHost(environment);
    if (!layerTool)
        return nullptr;
    // Reuses the layer tool's located and probed qemu-img, so that tool's one-time check per
    // program path also decides here.
    return std::make_shared<QCOW2ChainFlattener>(layerTool->chainTool());
}

void QCOW2ChainFlattener::flatten(const QStringList &chain, const QString &destination, const Progress &progress,
                                  const IsCancelled &isCancelled) const
{
    if (chain.size() < 2)
        throw HalvaneError::vmSnapshotCompactFailed(trDiskChainFlattener("There is nothing to compact."));
    // qemu-img replaces what is at the destination: never a file that is there already.
    if (QFileInfo::exists(destination) || QFileInfo(destination).isSymLink())
        throw HalvaneError::vmSnapshotCompactFailed(
            trDiskChainFlattener("Halvane couldn't merge the disk layers: %1")
                .arg(trDiskChainFlattener("A file named %1 already exists.").arg(QFileInfo(destination).fileName())));
    const QString &top = chain.last();
    try {
        // Only the top is passed, with the format its name gives; the other entries of the list
        // are not read here.
        m_tool.convert(top, LayeredBundleLayout::formatOf(top), destination, LayeredBundleLayout::QCOW2Format,
                       progress, isCancelled);
    } catch (const HalvaneError &error) {
        // Read failures of the tool become the compaction error with the tool's text; other errors
        // pass through unchanged.
        if (error.kind() != HalvaneError::Kind::vmSnapshotFailed)
            throw;
        throw HalvaneError::vmSnapshotCompactFailed(
            trDiskChainFlattener("Halvane couldn't merge the disk layers: %1").arg(error.text()));
    }
}

} // namespace halvane
