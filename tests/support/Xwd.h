#pragma once

// X window dumps (XWD, version 7) as "xwd -root" writes them and "xwud" shows them: read for
// the expected pixels of an X server's screen, written to put a picture of our own on it.

#include <QByteArray>
#include <QtEndian>

#include <bit>

namespace halvane::test {

struct XwdImage
{
    int width = 0;
    int height = 0;
    QList<quint32> pixels; // 0xFFRRGGBB, rows top to bottom

    bool isNull() const { return pixels.isEmpty(); }
    quint32 pixel(int x, int y) const { return pixels[y * width + x]; }

    // TrueColor ZPixmaps of 24 or 32 bits per pixel only (what Xvfb and Xvnc use at depth 24).
    static XwdImage read(const QByteArray &data)
    {
        if (data.size() < 100)
            return {};
        auto field = [&](int i) { return qFromBigEndian<quint32>(data.constData() + i * 4); };
        const quint32 headerSize = field(0);
        if (field(1) != 7 || field(2) != 2 || field(13) != 4)
            return {};
        const int width = int(field(4)), height = int(field(5));
        const bool msbFirst = field(7) == 1;
        const int bitsPerPixel = int(field(11));
        const qint64 bytesPerLine = field(12);
        const quint32 masks[3] = {field(14), field(15), field(16)};
        const qint64 colours = field(19);
        const qint64 start = qint64(headerSize) + colours * 12;
        if ((bitsPerPixel != 32 && bitsPerPixel != 24) ||
            start + bytesPerLine * height > data.size())
            return {};
        XwdImage image;
        image.width = width;
        image.height = height;
        image.pixels.reserve(qsizetype(width) * height);
        const int bytes = bitsPerPixel / 8;
        for (int y = 0; y < height; ++y) {
            const auto *row = reinterpret_cast<const uchar *>(data.constData() + start + y * bytesPerLine);
            for (int x = 0; x < width; ++x) {
                quint32 value = 0;
                for (int b = 0; b < bytes; ++b) {
                    const quint32 byte = row[x * bytes + b];
                    value |= msbFirst ? byte << (8 * (bytes - 1 - b)) : byte << (8 * b);
                }
                quint32 out = 0xFF000000u;
                for (int c = 0; c < 3; ++c) {
                    const quint32 component = (value & masks[c]) >> std::countr_zero(masks[c]);
                    out |= (component & 0xFF) << (16 - 8 * c);
                }
                image.pixels.append(out);
            }
        }
        return image;
    }

    // A depth-24 TrueColor dump of `pixels` (0xRRGGBB) for xwud.
    static QByteArray write(int width, int height, const QList<quint32> &pixels)
    {
        const QByteArray name("halvane\0", 8);
        const quint32 header[25] = {
            quint32(100 + name.size()), 7, 2, 24, quint32(width), quint32(height), 0,
            0 /* LSBFirst */, 32, 0, 32, 32, quint32(width * 4), 4, 0xFF0000, 0xFF00, 0xFF, 8,
            256, 0, quint32(width), quint32(height), 0, 0, 0};
        QByteArray out;
        for (const quint32 value : header) {
            char bytes[4];
            qToBigEndian(value, bytes);
            out.append(bytes, 4);
        }
        out.append(name);
        for (const quint32 pixel : pixels) {
            char bytes[4];
            qToLittleEndian(pixel, bytes);
            out.append(bytes, 4);
        }
        return out;
    }
};

} // namespace halvane::test
