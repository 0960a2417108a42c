#pragma once

#include "platform/diskimage/LayerImageFormat.h"

#include <QString>

#include <memory>
#include <vector>

namespace halvane::diskimage {

// One open image file of a stack: a Halvane layer image (LayerImageFormat.h) or a raw disk
// image, which holds every byte of its size. DiskImage stacks these; nothing else uses them.
//
// A file opened for writing carries an exclusive lock and one opened for reading a shared
// lock, both taken without waiting, so two writers never share a layer and nobody reads a
// layer that is being written. Not thread-safe: one thread at a time.
class LayerFile final
{
public:
    enum class Kind { layered, raw };
    enum class Access { readOnly, readWrite };

    // Opens an existing image; a file whose content starts with the layer magic is read as a
    // layer image and checked in full, a file named "*.asif" without it is refused as
    // damaged, anything else is raw. Throws PlatformError (DiskImageError.h).
    static std::shared_ptr<LayerFile> open(const QString &path, Access access);

    // Creates a new, empty layer image of `blockCount` blocks; fails when a file exists at
    // the path. The new file is open for writing; it is removed again when creating fails.
    static std::shared_ptr<LayerFile> create(const QString &path, quint64 blockCount,
                                             quint32 clusterSize, quint32 blockSize);

    ~LayerFile();
    LayerFile(const LayerFile &) = delete;
    LayerFile &operator=(const LayerFile &) = delete;

    const QString &path() const { return m_path; }
    Kind kind() const { return m_kind; }
    bool isWritable() const { return m_access == Access::readWrite; }
    quint64 size() const;
    quint64 blockCount() const;
    quint32 blockSize() const;
    quint32 clusterSize() const; // 0 for raw images

    // A run of bytes starting at `offset` that this file either holds (allocated) or leaves
    // to the layers below; never empty, never longer than `maxLength`, never past size().
    struct Run
    {
        bool allocated;
        quint64 length;
    };
    Run runAt(quint64 offset, quint64 maxLength) const;

    // Reads bytes that runAt() reported allocated.
    void readAllocated(quint64 offset, char *buffer, quint64 length) const;

    // Writes inside clusters that are already allocated (raw: anywhere below size()).
    void writeAllocated(quint64 offset, const char *buffer, quint64 length);
    bool isClusterAllocated(quint64 cluster) const;
    // Stores a whole cluster (clusterSize() bytes) and then marks it allocated.
    void writeCluster(quint64 cluster, const char *buffer);

    // True when this file may hold data in the range (raw images answer from the file
    // system's holes where it can tell).
    bool mayHoldData(quint64 offset, quint64 length) const;

    // Enlarges the image to `blockCount` blocks; smaller counts are refused.
    void grow(quint64 blockCount);
    void synchronize();

private:
    LayerFile(QString path, int fd, Kind kind, Access access);
    void loadLayered(quint64 fileSize);
    void writeBitmapByte(quint64 index);
    void readExactly(quint64 fileOffset, char *buffer, quint64 length) const;
    void writeExactly(quint64 fileOffset, const char *buffer, quint64 length);

    QString m_path;
    int m_fd = -1;
    Kind m_kind;
    Access m_access;
    quint64 m_rawSize = 0;         // raw images
    LayerImageHeader m_header;     // layer images
    std::vector<quint8> m_bitmap;  // layer images
};

} // namespace halvane::diskimage
