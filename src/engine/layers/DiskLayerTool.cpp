#include "engine/layers/DiskLayerTool.h"

#include "core/host/HostSystem.h"
#include "models/HalvaneError.h"
#include "platform/diskimage/DiskImageError.h"

#include <QCoreApplication>

#include <limits>

namespace halvane {

using diskimage::DiskImage;
using diskimage::OpenConfiguration;
using diskimage::OpenMode;

std::shared_ptr<const DiskLayerToolProtocol> DiskImageKitLayerTool::availableOnHost()
{
    if (!HostSystem::current()->isPlatformAtLeast(27))
        return nullptr;
    return std::make_shared<DiskImageKitLayerTool>();
}

DiskImage DiskImageKitLayerTool::openChain(const QStringList &chain, bool topWritable)
{
    if (chain.isEmpty())
        throw HalvaneError::vmSnapshotFailed(
            QCoreApplication::translate("DiskImageKitLayerTool", "The layered disk has no layers."));
    const qsizetype last = chain.size() - 1;
    auto modeAt = [&](qsizetype index) {
        return index == last && topWritable ? OpenMode::readWrite : OpenMode::readOnly;
    };
    DiskImage image(OpenConfiguration::open(chain.first(), modeAt(0)));
    for (qsizetype index = 1; index < chain.size(); ++index) {
        const DiskImage layer(OpenConfiguration::open(chain.at(index), modeAt(index)));
        image = image.appending(layer);
    }
    return image;
}

void DiskImageKitLayerTool::createOverlay(const QString &path, const QStringList &chain) const
{
    const DiskImage base = openChain(chain, false);
    (void)base.appending(diskimage::ASIFCreationConfiguration::layer(path, diskimage::LayerType::overlay));
}

qint64 DiskImageKitLayerTool::virtualSize(const QStringList &chain) const
{
    return openChain(chain, false).size();
}

void DiskImageKitLayerTool::grow(const QStringList &chain, quint64 newSize) const
{
    DiskImage image = openChain(chain, true);
    const qint64 size = image.size();
    const qint64 blocks = image.blockCount();
    const quint64 blockSize = quint64(std::max<qint64>(blocks > 0 ? size / blocks : size, 1));
    const quint64 needed = newSize / blockSize + (newSize % blockSize != 0 ? 1 : 0);
    if (needed > quint64(std::numeric_limits<qint64>::max()))
        throw diskimage::makeError(diskimage::ErrorCode::tooLarge, chain.last());
    if (quint64(blocks) < needed)
        image.truncate(qint64(needed));
}

} // namespace halvane
