#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace halvane::diskimage {

// The on-disk format of a Halvane layer image (the ".asif" files of a layered disk).
//
// A layer image is a sparse file that holds only the clusters written to it; every other
// cluster falls through to the layer below it in a stack, or reads as zeros at the bottom.
// Clusters sit at their own virtual offset, so a cluster never written is a hole of the file
// and costs no space.
//
//   0              header: 4096 bytes, the fields below followed by zeros
//   dataOffset     cluster i of the virtual disk at dataOffset + i * clusterSize
//   bitmapOffset   allocation bitmap: bit (i % 8) of byte (i / 8) is set once cluster i holds
//                  data in this layer; bits past the last cluster are zero
//
// Header fields, all little-endian:
//   0   8  magic: "HVLAYER" and one zero byte
//   8   4  format version: 1
//   12  4  header size: 4096
//   16  4  block size: 512 or 4096; the unit of the block count
//   20  4  cluster size: a power of two from 4 KiB to 1 MiB, a multiple of the block size
//   24  8  block count; the virtual size is block count * block size
//   32  8  data offset: equal to the header size
//   40  8  bitmap offset: at or past dataOffset + clusterCount * clusterSize, a multiple of
//          512; the file is at least bitmapOffset + bitmapSize bytes long
//   48  8  bitmap size: ceil(clusterCount / 8) bytes
//   56  4  feature flags: 0 (an image with any flag set is refused)
//   60  4  CRC-32 (zlib) of bytes 0 to 59
//
// The bitmap lies past the last cluster so data never moves. Growing writes a larger bitmap
// past both the new last cluster and the old bitmap, then the header, which is the commit
// point: a crash before it leaves the old image intact.
struct LayerImageHeader
{
    static constexpr char Magic[8] = {'H', 'V', 'L', 'A', 'Y', 'E', 'R', '\0'};
    static constexpr quint32 CurrentVersion = 1;
    static constexpr quint32 HeaderSize = 4096;
    static constexpr quint32 DefaultBlockSize = 512;
    static constexpr quint32 DefaultClusterSize = 64 * 1024;
    static constexpr quint32 MinimumClusterSize = 4 * 1024;
    static constexpr quint32 MaximumClusterSize = 1024 * 1024;
    // Limits that keep the in-memory bitmap and every offset small enough to trust.
    static constexpr quint64 MaximumVirtualSize = quint64(64) << 40; // 64 TiB
    static constexpr quint64 MaximumBitmapSize = quint64(32) << 20;  // 32 MiB

    quint32 version = CurrentVersion;
    quint32 blockSize = DefaultBlockSize;
    quint32 clusterSize = DefaultClusterSize;
    quint64 blockCount = 0;
    quint64 dataOffset = HeaderSize;
    quint64 bitmapOffset = HeaderSize;
    quint64 bitmapSize = 0;
    quint32 flags = 0;

    quint64 virtualSize() const { return blockCount * blockSize; }
    quint64 clusterCount() const;
    quint64 dataEnd() const { return dataOffset + clusterCount() * clusterSize; }
    quint64 requiredFileSize() const { return bitmapOffset + bitmapSize; }

    // A header for a new image, with the bitmap right after the last cluster. Nothing when
    // the sizes are outside the limits above.
    static std::optional<LayerImageHeader> make(quint64 blockCount,
                                                quint32 clusterSize = DefaultClusterSize,
                                                quint32 blockSize = DefaultBlockSize);

    // The 4096 header bytes, checksum included.
    QByteArray encode() const;

    // True when the bytes start with the magic.
    static bool hasMagic(QByteArrayView bytes);

    // Checks the magic, the checksum and every field against the rules above. On failure
    // gives nothing and, when `problem` is set, a short reason ("the header checksum does
    // not match").
    static std::optional<LayerImageHeader> decode(QByteArrayView bytes, QString *problem = nullptr);

    bool operator==(const LayerImageHeader &) const = default;
};

} // namespace halvane::diskimage
