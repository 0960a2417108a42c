/*
 * Encodes, decodes and validates the 4096-byte layer image header. make() builds a header for a
 * new image and decode() parses one read from disk; both run the block size, cluster size and
 * block count through sizeProblem(). decode() additionally checks the magic, checksum, version,
 * flags, header and data offsets, and the bitmap's size and place. encode() writes the fields
 * little-endian and ends with a zlib CRC-32 over bytes 0 to 59, which decode() recomputes before
 * trusting any field.
 */
#include "platform/diskimage/LayerImageFormat.h"

#include <QtEndian>

#include <cstring>
#include <zlib.h>

namespace halvane::diskimage {

namespace {

constexpr qsizetype ChecksummedBytes = 60;
// The fields and checksum end at byte 64, so decode() needs at least this many bytes.
constexpr qsizetype UsedHeaderBytes = 64;

quint32 layerChecksum(const char *bytes)
{
    return quint32(::crc32(0L, reinterpret_cast<const Bytef *>(bytes), uInt(ChecksummedBytes)));
}

bool isPowerOfTwo(quint64 value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

quint64 divideRoundingUp(quint64 value, quint64 divisor)
{
    // Example: divideRoundingUp(10, 8) = 1 + 1 = 2. No addition is made to value, so it cannot
    // overflow.
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// Field checks shared by make() and decode(); the offsets are checked by decode() alone.
std::optional<QString> sizeProblem(quint32 blockSize, quint32 clusterSize, quint64 blockCount)
{
    if (blockSize != 512 && blockSize != 4096)
        return QStringLiteral("the block size %1 is not supported").arg(blockSize);
    // The cluster must also be a whole number of blocks; with 4096-byte blocks, 4 KiB is the
    // smallest size allowed.
    if (!isPowerOfTwo(clusterSize) || clusterSize < LayerImageHeader::MinimumClusterSize
        || clusterSize > LayerImageHeader::MaximumClusterSize || clusterSize % blockSize != 0)
        return QStringLiteral("the cluster size %1 is not supported").arg(clusterSize);
    // Dividing the limit, instead of multiplying blockCount, keeps the check itself from
    // overflowing.
    if (blockCount > LayerImageHeader::MaximumVirtualSize / blockSize)
        return QStringLiteral("the virtual size is larger than %1 bytes")
            .arg(LayerImageHeader::MaximumVirtualSize);
    // Example: 1 GiB with 64 KiB clusters is 16384 clusters and a 2048-byte bitmap. The 32 MiB
    // bitmap cap is 2^28 clusters, so 64 KiB clusters reach only 16 TiB.
    const quint64 clusters = divideRoundingUp(blockCount * blockSize, clusterSize);
    if (divideRoundingUp(clusters, 8) > LayerImageHeader::MaximumBitmapSize)
        return QStringLiteral("the allocation bitmap would be larger than %1 bytes")
            .arg(LayerImageHeader::MaximumBitmapSize);
    return std::nullopt;
}

} // namespace

quint64 LayerImageHeader::clusterCount() const
{
    // A partial last cluster counts. Example: 100000 bytes with 64 KiB clusters is 2 clusters.
    return divideRoundingUp(virtualSize(), clusterSize);
}

std::optional<LayerImageHeader> LayerImageHeader::make(quint64 blockCount, quint32 clusterSize,
                                                       quint32 blockSize)
{
    if (sizeProblem(blockSize, clusterSize, blockCount))
        return std::nullopt;
    LayerImageHeader header;
    header.blockSize = blockSize;
    header.clusterSize = clusterSize;
    header.blockCount = blockCount;
    header.dataOffset = HeaderSize;
    // HeaderSize is 4096 and every cluster size is a multiple of 4096, so this offset meets
    // decode()'s 512-byte alignment.
    header.bitmapOffset = header.dataEnd();
    header.bitmapSize = divideRoundingUp(header.clusterCount(), 8);
    return header;
}

QByteArray LayerImageHeader::encode() const
{
    // Zero-filled, so bytes 64 to 4095 stay zero.
    QByteArray bytes(HeaderSize, '\0');
    char *data = bytes.data();
    std::memcpy(data, Magic, sizeof Magic);
    qToLittleEndian<quint32>(version, data + 8);
    qToLittleEndian<quint32>(HeaderSize, data + 12);
    qToLittleEndian<quint32>(blockSize, data + 16);
    qToLittleEndian<quint32>(clusterSize, data + 20);
    qToLittleEndian<quint64>(blockCount, data + 24);
    qToLittleEndian<quint64>(dataOffset, data + 32);
    qToLittleEndian<quint64>(bitmapOffset, data + 40);
    qToLittleEndian<quint64>(bitmapSize, data + 48);
    qToLittleEndian<quint32>(flags, data + 56);
    // The checksum is computed last, over the fields already written at bytes 0 to 59.
    qToLittleEndian<quint32>(layerChecksum(data), data + 60);
    return bytes;
}

bool LayerImageHeader::hasMagic(QByteArrayView bytes)
{
    return bytes.size() >= qsizetype(sizeof Magic)
           && std::memcmp(bytes.data(), Magic, sizeof Magic) == 0;
}

std::optional<LayerImageHeader> LayerImageHeader::decode(QByteArrayView bytes, QString *problem)
{
    auto fail = [problem](const QString &reason) -> std::optional<LayerImageHeader> {
        if (problem)
            *problem = reason;
        return std::nullopt;
    };
    if (!hasMagic(bytes))
        return fail(QStringLiteral("it is not a Halvane layer image"));
    if (bytes.size() < UsedHeaderBytes)
        return fail(QStringLiteral("the header is cut short"));
    const char *data = bytes.data();
    // The checksum is compared before any field is read, so a corrupted header fails here.
    if (qFromLittleEndian<quint32>(data + 60) != layerChecksum(data))
        return fail(QStringLiteral("the header checksum does not match"));

    LayerImageHeader header;
    header.version = qFromLittleEndian<quint32>(data + 8);
    const quint32 headerSize = qFromLittleEndian<quint32>(data + 12);
    header.blockSize = qFromLittleEndian<quint32>(data + 16);
    header.clusterSize = qFromLittleEndian<quint32>(data + 20);
    header.blockCount = qFromLittleEndian<quint64>(data + 24);
    header.dataOffset = qFromLittleEndian<quint64>(data + 32);
    header.bitmapOffset = qFromLittleEndian<quint64>(data + 40);
    header.bitmapSize = qFromLittleEndian<quint64>(data + 48);
    header.flags = qFromLittleEndian<quint32>(data + 56);

    if (header.version != CurrentVersion)
        return fail(QStringLiteral("format version %1 is not supported").arg(header.version));
    if (header.flags != 0)
        return fail(QStringLiteral("it uses features this version does not support"));
    if (headerSize != HeaderSize || header.dataOffset != HeaderSize)
        return fail(QStringLiteral("the header size is wrong"));
    if (auto reason = sizeProblem(header.blockSize, header.clusterSize, header.blockCount))
        return fail(*reason);
    // Every value below is bounded by the size checks, so none of this arithmetic overflows
    // except the bitmap offset, which is compared before it is added to.
    if (header.bitmapSize != divideRoundingUp(header.clusterCount(), 8))
        return fail(QStringLiteral("the allocation bitmap has the wrong size"));
    // The upper bound of 128 TiB keeps bitmapOffset + bitmapSize, and therefore
    // requiredFileSize(), from overflowing.
    if (header.bitmapOffset < header.dataEnd() || header.bitmapOffset % 512 != 0
        || header.bitmapOffset > MaximumVirtualSize * 2)
        return fail(QStringLiteral("the allocation bitmap is out of place"));
    return header;
}

} // namespace halvane::diskimage
