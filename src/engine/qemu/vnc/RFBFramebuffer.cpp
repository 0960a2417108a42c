#include "engine/qemu/vnc/RFBFramebuffer.h"

#include <algorithm>
#include <cstring>

namespace halvane {

RFBFramebuffer::RFBFramebuffer(qint64 width, qint64 height)
{
    resize(width, height);
}

void RFBFramebuffer::resize(qint64 width, qint64 height)
{
    width = std::max<qint64>(width, 0);
    height = std::max<qint64>(height, 0);
    if (width == m_width && height == m_height && m_pixels.size() == size_t(width * height * 4))
        return;
    m_width = width;
    m_height = height;
    m_pixels.assign(size_t(width * height * 4), 0);
}

void RFBFramebuffer::applyRaw(const RFBRectangleHeader &header, const uchar *pixels, qsizetype size)
{
    const qint64 x = header.x, y = header.y, w = header.width, h = header.height;
    if (w <= 0 || h <= 0)
        return;
    if (qint64(size) < w * 4 * h)
        return;
    const qint64 c0 = std::max<qint64>(0, -x);
    const qint64 c1 = std::min<qint64>(m_width - x, w);
    if (c0 >= c1)
        return;
    const qint64 r0 = std::max<qint64>(0, -y);
    const qint64 r1 = std::min<qint64>(m_height - y, h);
    if (r0 >= r1)
        return;
    const size_t rowBytes = size_t(c1 - c0) * 4;
    for (qint64 r = r0; r < r1; ++r) {
        std::memcpy(m_pixels.data() + ((y + r) * m_width + x + c0) * 4,
                    pixels + (r * w + c0) * 4, rowBytes);
    }
}

void RFBFramebuffer::applyCopyRect(const RFBRectangleHeader &header, qint64 sx, qint64 sy)
{
    const qint64 x = header.x, y = header.y, w = header.width, h = header.height;
    const qint64 c0 = std::max({qint64(0), -sx, -x});
    const qint64 c1 = std::min({w, m_width - x, m_width - sx});
    if (c0 >= c1)
        return;
    const qint64 r0 = std::max({qint64(0), -sy, -y});
    const qint64 r1 = std::min({h, m_height - y, m_height - sy});
    if (r0 >= r1)
        return;
    const size_t rowBytes = size_t(c1 - c0) * 4;
    auto moveRow = [&](qint64 r) {
        std::memmove(m_pixels.data() + ((y + r) * m_width + x + c0) * 4,
                     m_pixels.data() + ((sy + r) * m_width + sx + c0) * 4, rowBytes);
    };
    // A destination below its source is copied bottom-up so no row is overwritten before
    // it has been read.
    if (sy < y) {
        for (qint64 r = r1 - 1; r >= r0; --r)
            moveRow(r);
    } else {
        for (qint64 r = r0; r < r1; ++r)
            moveRow(r);
    }
}

std::optional<GuestDisplayImage> RFBFramebuffer::makeImage() const
{
    if (m_width <= 0 || m_height <= 0)
        return std::nullopt;
    GuestDisplayImage image;
    image.width = int(m_width);
    image.height = int(m_height);
    image.bytesPerLine = qsizetype(m_width) * 4;
    image.pixels = QByteArray(qsizetype(m_pixels.size()), Qt::Uninitialized);
    const size_t count = m_pixels.size() / 4;
    const auto *source = reinterpret_cast<const quint32 *>(m_pixels.data());
    auto *target = reinterpret_cast<quint32 *>(image.pixels.data());
    // The store's unused byte is 0; views take the words as 0xFFRRGGBB.
    const quint32 opaque = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? 0xFF000000u : 0x000000FFu;
    for (size_t i = 0; i < count; ++i)
        target[i] = source[i] | opaque;
    return image;
}

} // namespace halvane
