/*
 * Implements a disk made of a stack of LayerFile handles, bottom first. Reads walk down from the
 * top, recursing into lower layers for each unallocated run and producing zeros below the bottom;
 * writes go to the top, directly for raw files or by cluster copy-on-write for layer images. The
 * appending methods return new images that copy the pointer vector, so stacks share their open
 * files. Size, block geometry and writability always come from the top layer.
 */
#include "platform/diskimage/DiskImage.h"

#include "platform/diskimage/DiskImageError.h"
#include "platform/diskimage/LayerFile.h"

#include <algorithm>
#include <cstring>

namespace halvane::diskimage {

namespace {

LayerFile::Access accessFor(OpenMode mode)
{
    return mode == OpenMode::readWrite ? LayerFile::Access::readWrite : LayerFile::Access::readOnly;
}

} // namespace

DiskImage::DiskImage(const OpenConfiguration &configuration)
{
    // An image opened this way has exactly one layer.
    m_layers.push_back(LayerFile::open(configuration.path, accessFor(configuration.mode)));
}

DiskImage DiskImage::create(const QString &path, quint64 virtualSize, quint32 clusterSize)
{
    const quint64 blockSize = LayerImageHeader::DefaultBlockSize;
    // Rounds up to whole blocks: a size of 2 blocks plus 1 byte gives 3 blocks, and a size of 0
    // gives 0.
    const quint64 blocks = virtualSize / blockSize + (virtualSize % blockSize != 0 ? 1 : 0);
    DiskImage image;
    image.m_layers.push_back(LayerFile::create(path, blocks, clusterSize, quint32(blockSize)));
    return image;
}

DiskImage DiskImage::appending(const DiskImage &upper) const
{
    // Only this stack's top is checked; the top of `upper` may be writable and then becomes the
    // result's writable top.
    const LayerFile &top = *m_layers.back();
    if (top.isWritable())
        throw makeError(ErrorCode::incompatible, top.path(),
                        QStringLiteral("only the top layer of a stack can be writable"));
    // Counts both stacks: for example 100 layers plus 29 gives 129, above the limit of 128, and is
    // refused.
    if (m_layers.size() + upper.m_layers.size() > size_t(MaximumLayerCount))
        throw makeError(ErrorCode::incompatible, upper.m_layers.front()->path(),
                        QStringLiteral("a disk has at most %1 layers").arg(MaximumLayerCount));
    // Every layer is at least as large as those below it, which is what snapshots and
    // growing produce; a smaller layer on top would let old data show past its end.
    quint64 largestBelow = 0;
    for (const auto &layer : m_layers)
        largestBelow = std::max(largestBelow, layer->size());
    // Upper layers must also be non-decreasing in their own order, since largestBelow moves up to
    // each accepted layer's size.
    for (const auto &layer : upper.m_layers) {
        if (layer->size() < largestBelow)
            throw makeError(ErrorCode::incompatible, layer->path(),
                            QStringLiteral("it is smaller than the layers below it"));
        largestBelow = layer->size();
    }
    // The copy shares the LayerFile pointers, and the inserted ones are shared with `upper`.
    DiskImage result = *this;
    result.m_layers.insert(result.m_layers.end(), upper.m_layers.begin(), upper.m_layers.end());
    return result;
}

DiskImage DiskImage::appending(const ASIFCreationConfiguration &configuration) const
{
    const LayerFile &top = *m_layers.back();
    if (top.isWritable())
        throw makeError(ErrorCode::incompatible, top.path(),
                        QStringLiteral("only the top layer of a stack can be writable"));
    if (m_layers.size() + 1 > size_t(MaximumLayerCount))
        throw makeError(ErrorCode::incompatible, configuration.path,
                        QStringLiteral("a disk has at most %1 layers").arg(MaximumLayerCount));
    // The overlay presents the stack's size in the stack's own blocks.
    DiskImage result = *this;
    // The overlay takes the top's block count and block size, so the result's size equals the old
    // size.
    result.m_layers.push_back(LayerFile::create(configuration.path, top.blockCount(),
                                                configuration.clusterSize, top.blockSize()));
    return result;
}

qint64 DiskImage::size() const
{
    // Lower layers may be smaller than the top; the disk's size is the top layer's alone.
    return qint64(m_layers.back()->size());
}

qint64 DiskImage::blockCount() const
{
    return qint64(m_layers.back()->blockCount());
}

qint64 DiskImage::blockSize() const
{
    return qint64(m_layers.back()->blockSize());
}

bool DiskImage::isWritable() const
{
    return m_layers.back()->isWritable();
}

QStringList DiskImage::layerPaths() const
{
    QStringList paths;
    for (const auto &layer : m_layers)
        paths.append(layer->path());
    return paths;
}

void DiskImage::truncate(qint64 blockCount)
{
    LayerFile &top = *m_layers.back();
    // Writability is checked before the argument, so a read-only image reports notWritable even
    // for a negative count.
    if (!top.isWritable())
        throw makeError(ErrorCode::notWritable, top.path());
    if (blockCount < 0)
        throw makeError(ErrorCode::outOfRange, top.path());
    top.grow(quint64(blockCount));
}

void DiskImage::checkRange(qint64 offset, qint64 length) const
{
    const qint64 total = size();
    // Written as length > total - offset so offset + length cannot overflow; for total 100, offset
    // 90 and length 20 it throws, while offset 100 with length 0 passes.
    if (offset < 0 || length < 0 || offset > total || length > total - offset)
        throw makeError(ErrorCode::outOfRange, m_layers.back()->path());
}

void DiskImage::read(qint64 offset, char *buffer, qint64 length) const
{
    checkRange(offset, length);
    readLayers(int(m_layers.size()) - 1, quint64(offset), buffer, quint64(length));
}

QByteArray DiskImage::read(qint64 offset, qint64 length) const
{
    // Checked before allocating, so a negative or oversized length never reaches the QByteArray
    // constructor.
    checkRange(offset, length);
    QByteArray bytes(length, Qt::Uninitialized);
    read(offset, bytes.data(), length);
    return bytes;
}

// `top` is a layer index; once it drops below 0 there is nothing left below and the rest reads as
// zeros.
void DiskImage::readLayers(int top, quint64 offset, char *buffer, quint64 length) const
{
    while (length > 0) {
        if (top < 0) {
            std::memset(buffer, 0, size_t(length));
            return;
        }
        const LayerFile &layer = *m_layers[size_t(top)];
        if (offset >= layer.size()) {
            // Past this layer's end; the layers below are no larger, so this reads zeros.
            --top;
            continue;
        }
        // Each run is a stretch of uniform allocation; an unallocated run is filled by recursing
        // into the layers below for exactly that span.
        const LayerFile::Run run = layer.runAt(offset, length);
        if (run.allocated)
            layer.readAllocated(offset, buffer, run.length);
        else
            readLayers(top - 1, offset, buffer, run.length);
        offset += run.length;
        buffer += run.length;
        length -= run.length;
    }
}

void DiskImage::write(qint64 offset, const char *data, qint64 length)
{
    LayerFile &top = *m_layers.back();
    if (!top.isWritable())
        throw makeError(ErrorCode::notWritable, top.path());
    checkRange(offset, length);
    // Raw files have no clusters, so their writes go straight to the file.
    if (top.kind() == LayerFile::Kind::raw)
        top.writeAllocated(quint64(offset), data, quint64(length));
    else
        writeLayered(quint64(offset), data, quint64(length));
}

void DiskImage::writeLayered(quint64 offset, const char *data, quint64 length)
{
    LayerFile &top = *m_layers.back();
    const quint64 clusterSize = top.clusterSize();
    const quint64 diskSize = top.size();
    QByteArray cluster;
    while (length > 0) {
        const quint64 index = offset / clusterSize;
        const quint64 start = index * clusterSize;
        const quint64 within = offset - start;
        // Each step stays inside one cluster: with cluster size 4096, offset 5000 and length 10000
        // this gives index 1, start 4096, within 904 and count 3192.
        const quint64 count = std::min(length, clusterSize - within);
        if (top.isClusterAllocated(index)) {
            top.writeAllocated(offset, data, count);
        } else {
            // Copy on write: the new cluster starts as what the layers below show there, and
            // as zeros past the end of the disk, so growing later exposes nothing stale.
            if (cluster.isEmpty())
                cluster.resize(qsizetype(clusterSize));
            // The last cluster can extend past the disk's end; with size 10000 and cluster 4096,
            // index 2 starts at 8192 and has 1808 bytes inside. checkRange keeps start below the
            // disk size, so this cannot underflow.
            const quint64 inside = std::min(clusterSize, diskSize - start);
            // When the write covers every in-disk byte of the cluster, the layers below need not
            // be read.
            const bool coversAll = within == 0 && count >= inside;
            if (!coversAll)
                readLayers(int(m_layers.size()) - 2, start, cluster.data(), inside);
            std::memset(cluster.data() + inside, 0, size_t(clusterSize - inside));
            std::memcpy(cluster.data() + within, data, size_t(count));
            // The buffer is allocated once and reused for every unallocated cluster of this write.
            top.writeCluster(index, cluster.constData());
        }
        offset += count;
        data += count;
        length -= count;
    }
}

void DiskImage::synchronize()
{
    // A read-only top has nothing to flush, so it is skipped.
    if (m_layers.back()->isWritable())
        m_layers.back()->synchronize();
}

bool DiskImage::mayHoldData(qint64 offset, qint64 length) const
{
    checkRange(offset, length);
    // Asks every layer, including ones hidden by layers above, so the answer is true whenever any
    // layer may hold data in the range.
    for (const auto &layer : m_layers) {
        if (layer->mayHoldData(quint64(offset), quint64(length)))
            return true;
    }
    return false;
}

} // namespace halvane::diskimage
