/*
 * Implements the qemu-img layer tool. Each chain operation works on the chain's last image, opened
 * as the format its file name gives, and relies on that image's header to reach the layers below.
 * availableOnHost locates qemu-img and starts it at most once per program path, keeping each
 * answer in a process-wide map guarded by a mutex. Overlays and retargeted backings name the layer
 * below relative to the image's own folder, and verifiedChain hands the walk to DiskChainCheck.
 */
#include "engine/layers/DiskLayerTool.h"

#include "engine/layers/DiskChainCheck.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>

#include <limits>
#include <map>

namespace halvane {

namespace {

QString trDiskLayerTool(const char *text)
{
    return QCoreApplication::translate("DiskImageKitLayerTool", text);
}

void layerToolRequireLayers(const QStringList &chain)
{
    // Every chain operation reads chain.last(), so an empty list is refused before it is indexed.
    if (chain.isEmpty())
        throw HalvaneError::vmSnapshotFailed(trDiskLayerTool("The layered disk has no layers."));
}

// qemu-img replaces what is at a path it creates an image at.
void layerToolRequireNothingAt(const QString &path)
{
    // A dangling symbolic link counts as present too: exists() follows links and would report it
    // absent.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        throw HalvaneError::vmSnapshotFailed(trDiskLayerTool("A file named %1 already exists.").arg(QFileInfo(path).fileName()));
}

} // namespace

QCOW2LayerTool::QCOW2LayerTool(QEMUImageChainTool tool) : m_tool(std::move(tool)) {}

std::shared_ptr<const QCOW2LayerTool> QCOW2LayerTool::availableOnHost(const QProcessEnvironment &environment)
{
    std::optional<QEMUImageChainTool> located = QEMUImageChainTool::locate(environment);
    if (!located)
        return nullptr;
    // Starting the program once per path is enough: it is the host's, and it does not come
    // and go while the application runs.
    static QMutex mutex;
    // Keyed by the located program's path, so an environment that locates a different qemu-img has
    // that program probed separately.
    static std::map<QString, bool> answered;
    bool works = false;
    {
        // The probe runs while the lock is held, so two threads asking at once start the program
        // only once.
        QMutexLocker lock(&mutex);
        const auto found = answered.find(located->imageTool());
        if (found != answered.end()) {
            works = found->second;
        } else {
            // A failed probe is kept as well, so a broken qemu-img is not started again.
            works = located->answers();
            answered.emplace(located->imageTool(), works);
        }
    }
    if (!works)
        return nullptr;
    return std::make_shared<QCOW2LayerTool>(std::move(*located));
}

QString QCOW2LayerTool::unavailableText()
{
    return QCoreApplication::translate("LayeredSnapshotStore",
                                       "This VM uses layered snapshots, which need QEMU's disk image tool "
                                       "(qemu-img, in the qemu-utils package) on this computer.");
}

void QCOW2LayerTool::createOverlay(const QString &path, const QStringList &chain) const
{
    layerToolRequireLayers(chain);
    layerToolRequireNothingAt(path);
    const QString &top = chain.last();
    // The backing is named relative to the overlay's folder, with the top's format stated, as
    // DiskChainCheck later requires of every layer.
    m_tool.createOverlay(path, LayeredBundleLayout::backingReference(path, top), LayeredBundleLayout::formatOf(top),
                         std::nullopt);
}

qint64 QCOW2LayerTool::virtualSize(const QStringList &chain) const
{
    layerToolRequireLayers(chain);
    const QString &top = chain.last();
    const std::optional<quint64> size = m_tool.details(top, LayeredBundleLayout::formatOf(top)).virtualSize;
    // An unknown size, or one beyond the qint64 range, is refused rather than turned into a
    // negative number.
    if (!size || *size > quint64(std::numeric_limits<qint64>::max()))
        throw HalvaneError::vmSnapshotFailed(
            QCoreApplication::translate("QEMUImageChainTool", "Could not read the disk image layout."));
    return qint64(*size);
}

void QCOW2LayerTool::grow(const QStringList &chain, quint64 newSize) const
{
    layerToolRequireLayers(chain);
    const QString &top = chain.last();
    // Compares with the top's current size first, so a request that is smaller or equal writes
    // nothing.
    if (newSize <= quint64(virtualSize(chain)))
        return;
    // Rounds up to whole sectors: 1000 bytes gives 1 + 1 = 2 sectors and a resize to 1024, while
    // 1024 bytes stays at exactly 2 sectors.
    const quint64 sectors = newSize / 512 + (newSize % 512 != 0 ? 1 : 0);
    m_tool.resize(top, sectors * 512);
}

} // namespace halvane

namespace halvane {

void QCOW2LayerTool::setBacking(const QString &image, const QStringList &chain) const
{
    if (chain.isEmpty()) {
        // An empty chain clears the backing reference and leaves a standalone image.
        m_tool.retargetBackingUnsafe(image, std::nullopt);
        return;
    }
    const QString &top = chain.last();
    // The new reference is computed from the image's current folder, so a moved or copied layer
    // points at the top from where it now lies.
    m_tool.retargetBackingUnsafe(image, LayeredBundleLayout::backingReference(image, top),
                                 LayeredBundleLayout::formatOf(top));
}

void QCOW2LayerTool::check(const QString &image) const
{
    const QString format = LayeredBundleLayout::formatOf(image);
    // Only qcow2 layers are checked; a raw layer has no structure of its own, so the call returns
    // without doing anything.
    if (format == LayeredBundleLayout::QCOW2Format)
        m_tool.check(image, format);
}

std::optional<QString> QCOW2LayerTool::backingFile(const QString &image) const
{
    // A raw layer is the bottom of its chain: whatever its content looks like, it is opened as
    // raw and names nothing.
    if (LayeredBundleLayout::formatOf(image) == LayeredBundleLayout::RawFormat)
        return std::nullopt;
    // Read as qcow2 without following the reference; it is resolved the way DiskChainCheck
    // resolves it, against the layer's folder, but is neither checked nor opened.
    const std::optional<QString> reference = m_tool.details(image, LayeredBundleLayout::QCOW2Format).backingPath;
    if (!reference || reference->isEmpty())
        return std::nullopt;
    return QDir::cleanPath(QDir::isAbsolutePath(*reference) ? *reference
                                                             : QDir(QFileInfo(image).absolutePath()).filePath(*reference));
}

bool QCOW2LayerTool::presentSameContent(const QStringList &first, const QStringList &second) const
{
    layerToolRequireLayers(first);
    layerToolRequireLayers(second);
    // Only the two tops are compared; each presents its whole chain through its own header.
    return m_tool.compare(first.last(), LayeredBundleLayout::formatOf(first.last()), second.last(),
                          LayeredBundleLayout::formatOf(second.last()));
}

qint64 QCOW2LayerTool::mergedSize(const QStringList &chain) const
{
    layerToolRequireLayers(chain);
    // Measures what converting the top to one qcow2 image would take, with the rest of the chain
    // read through the top's header.
    return m_tool.measure(chain.last(), LayeredBundleLayout::formatOf(chain.last()), LayeredBundleLayout::QCOW2Format);
}

QStringList QCOW2LayerTool::verifiedChain(const QString &bundlePath, const QString &top) const
{
    // Always checks as a layered disk, so every image must be disk.asif or a manifest-valid entry
    // of Layers/.
    return DiskChainCheck::verified(m_tool, bundlePath, top, DiskChainCheck::Kind::layered);
}

} // namespace halvane
