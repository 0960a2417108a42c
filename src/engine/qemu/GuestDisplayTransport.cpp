/*
 * Reads one pixel from an image's shared bytes, returning 0 for a point outside the picture or
 * past the buffer's end.
 */
#include "engine/qemu/GuestDisplayTransport.h"

#include <QtEndian>

namespace halvane {

quint32 GuestDisplayImage::pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return 0;
    const qsizetype offset = qsizetype(y) * bytesPerLine + qsizetype(x) * 4;
    if (offset + 4 > pixels.size())
        return 0;
    return qFromLittleEndian<quint32>(pixels.constData() + offset);
}

} // namespace halvane
