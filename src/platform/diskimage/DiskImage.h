#pragma once

#include "platform/diskimage/LayerImageFormat.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace halvane::diskimage {

class LayerFile;

enum class OpenMode { readOnly, readWrite };

// How one image file is opened.
struct OpenConfiguration
{
    QString path;
    OpenMode mode = OpenMode::readOnly;

    static OpenConfiguration open(QString path, OpenMode mode) { return {std::move(path), mode}; }
};

enum class LayerType {
    overlay, // holds only the blocks written to it; everything else comes from below
};

// A new layer image to create on top of a stack.
struct ASIFCreationConfiguration
{
    QString path;
    LayerType type = LayerType::overlay;
    quint32 clusterSize = LayerImageHeader::DefaultClusterSize;

    static ASIFCreationConfiguration layer(QString path, LayerType type) { return {std::move(path), type}; }
};

// A disk made of one image file or a stack of them, bottom first. Reads fall through the
// stack to the highest layer that holds each block (zeros where none does); writes and
// resizing go to the top layer, which is the only one that can be writable. The disk's size
// is the top layer's size.
//
// Layer files are Halvane layer images (LayerImageFormat.h) or raw images (any file without
// the layer magic whose name does not end in ".asif"). An image is a handle: copies share
// the open files, which close with the last copy. Every operation throws PlatformError of
// DiskImageError.h. Not thread-safe: use an image, and the images sharing its files, from one
// thread at a time.
class DiskImage
{
public:
    static constexpr int MaximumLayerCount = 128;

    // Opens one image file.
    explicit DiskImage(const OpenConfiguration &configuration);

    // Creates a new, empty layer image of at least `virtualSize` bytes (rounded up to whole
    // blocks) with nothing below it, opened read-write. Fails when the file exists.
    static DiskImage create(const QString &path, quint64 virtualSize,
                            quint32 clusterSize = LayerImageHeader::DefaultClusterSize);

    // Stacks `upper`'s layers on top of this image's. Refused when this image's top is
    // writable, when an upper layer is smaller than a layer below it, or past
    // MaximumLayerCount layers.
    DiskImage appending(const DiskImage &upper) const;
    // Creates a new, empty overlay file at the configuration's path, sized like this image,
    // and returns this image with it on top, writable. The new file is removed again when
    // creating it fails.
    DiskImage appending(const ASIFCreationConfiguration &configuration) const;

    qint64 size() const;       // bytes
    qint64 blockCount() const; // of the top layer
    qint64 blockSize() const;  // bytes per block of the top layer
    bool isWritable() const;
    int layerCount() const { return int(m_layers.size()); }
    QStringList layerPaths() const;

    // Sets the top layer's block count, which sets the size. Only growing is supported.
    void truncate(qint64 blockCount);

    // Reads `length` bytes at `offset`; the range must lie inside the disk.
    void read(qint64 offset, char *buffer, qint64 length) const;
    QByteArray read(qint64 offset, qint64 length) const;
    // Writes to the top layer; the range must lie inside the disk.
    void write(qint64 offset, const char *data, qint64 length);
    void write(qint64 offset, const QByteArray &data) { write(offset, data.constData(), data.size()); }
    // Makes what was written durable.
    void synchronize();

    // False only when no layer holds data anywhere in the range, which then reads as zeros
    // (used to keep copies sparse).
    bool mayHoldData(qint64 offset, qint64 length) const;

private:
    DiskImage() = default;
    void checkRange(qint64 offset, qint64 length) const;
    void readLayers(int top, quint64 offset, char *buffer, quint64 length) const;
    void writeLayered(quint64 offset, const char *data, quint64 length);

    std::vector<std::shared_ptr<LayerFile>> m_layers; // bottom first, never empty
};

} // namespace halvane::diskimage
