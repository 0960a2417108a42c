/*
 * Encodes a guest display image as a minimal PNG. It checks the size against the pixel buffer,
 * repacks each row from four-byte pixels into three-byte RGB behind a zero filter byte, and
 * compresses all rows in one zlib call. It then frames the result as IHDR, IDAT and IEND chunks
 * through appendPNGChunk. A failed check or a compression error yields an empty array.
 */
#include "engine/qemu/vnc/PNGWriter.h"

#include <QtEndian>

#include <limits>

#include <zlib.h>

namespace halvane {

namespace {

// Writes a big-endian data length, the four type bytes, the data, then a CRC-32 over type and data
// only. An empty IEND therefore takes 12 bytes, with its CRC computed over the four type letters.
void appendPNGChunk(QByteArray &file, const char type[4], const QByteArray &data)
{
    char length[4];
    qToBigEndian(quint32(data.size()), length);
    file.append(length, 4);
    const qsizetype typeStart = file.size();
    file.append(type, 4);
    file.append(data);
    uLong crc = crc32(0, nullptr, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(file.constData() + typeStart), uInt(4 + data.size()));
    char crcBytes[4];
    qToBigEndian(quint32(crc), crcBytes);
    file.append(crcBytes, 4);
}

} // namespace

QByteArray encodePNG(const GuestDisplayImage &image)
{
    // The last row needs only width*4 bytes, not a full stride. For width 100, height 10 and
    // bytesPerLine 416, the pixels must hold at least 416*9+400 = 4144 bytes.
    const qint64 width = image.width;
    const qint64 height = image.height;
    // PNG sizes are 31-bit; the row data of one image must also fit one zlib call.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535 || image.bytesPerLine < width * 4
        || qint64(image.pixels.size()) < image.bytesPerLine * (height - 1) + width * 4)
        return {};
    // Each row is one filter byte plus three bytes per pixel, so a 640-pixel row takes 1921 bytes.
    // The half-range cap keeps the total, and zlib's bound on it, within uInt.
    const qint64 rowBytes = 1 + width * 3;
    if (rowBytes * height > qint64(std::numeric_limits<uInt>::max() / 2))
        return {};

    QByteArray raw(qsizetype(rowBytes * height), Qt::Uninitialized);
    char *out = raw.data();
    const uchar *pixels = reinterpret_cast<const uchar *>(image.pixels.constData());
    for (qint64 y = 0; y < height; ++y) {
        const uchar *row = pixels + y * image.bytesPerLine;
        *out++ = 0; // no filter
        for (qint64 x = 0; x < width; ++x) {
            // Memory order blue, green, red, unused.
            *out++ = char(row[x * 4 + 2]);
            *out++ = char(row[x * 4 + 1]);
            *out++ = char(row[x * 4]);
        }
    }

    uLongf compressedSize = compressBound(uLong(raw.size()));
    QByteArray compressed(qsizetype(compressedSize), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef *>(compressed.data()), &compressedSize,
                  reinterpret_cast<const Bytef *>(raw.constData()), uLong(raw.size()), 6)
        != Z_OK)
        return {};
    compressed.truncate(qsizetype(compressedSize));

    QByteArray header(13, '\0');
    qToBigEndian(quint32(width), header.data());
    qToBigEndian(quint32(height), header.data() + 4);
    header[8] = 8; // bit depth
    header[9] = 2; // colour type: RGB
    // Compression, filter method and interlace are all 0.

    QByteArray file("\x89PNG\r\n\x1a\n", 8);
    appendPNGChunk(file, "IHDR", header);
    appendPNGChunk(file, "IDAT", compressed);
    appendPNGChunk(file, "IEND", {});
    return file;
}

} // namespace halvane
