#include "engine/qemu/vnc/RFBFramebuffer.h"

#include <algorithm>
#include <cstring>

namespace halvane {

namespace {

// The unused byte (the most significant of a little-endian pixel word) set to 0xFF.
constexpr quint32 opaque = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? 0xFF000000u : 0x000000FFu;
constexpr quint32 opaqueBlack = opaque;

} // namespace

RFBFramebuffer::RFBFramebuffer(qint64 width, qint64 height)
{
    resize(width, height);
}

void RFBFramebuffer::resize(qint64 width, qint64 height)
{
    width = std::max<qint64>(width, 0);
    height = std::max<qint64>(height, 0);
    if (width == m_width && height == m_height && m_pixels.size() == qsizetype(width * height * 4))
        return;
    m_width = width;
    m_height = height;
    m_pixels = QByteArray(qsizetype(width * height * 4), Qt::Uninitialized);
    auto *words = reinterpret_cast<quint32 *>(m_pixels.data());
    std::fill(words, words + width * height, opaqueBlack);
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
    const qint64 count = c1 - c0;
    auto *store = reinterpret_cast<quint32 *>(m_pixels.data()); // detaches from images
    for (qint64 r = r0; r < r1; ++r) {
        quint32 *to = store + (y + r) * m_width + x + c0;
        const uchar *from = pixels + (r * w + c0) * 4;
        for (qint64 i = 0; i < count; ++i) {
            quint32 word;
            std::memcpy(&word, from + i * 4, 4);
            to[i] = word | opaque;
        }
    }
}

std::optional<RFBFramebuffer::Target> RFBFramebuffer::targetFor(const RFBRectangleHeader &header)
{
    const qint64 x = header.x, y = header.y, w = header.width, h = header.height;
    if (w <= 0 || h <= 0 || x < 0 || y < 0 || w > m_width || h > m_height || x > m_width - w ||
        y > m_height - h)
        return std::nullopt;
    auto *store = reinterpret_cast<uchar *>(m_pixels.data()); // detaches from images
    return Target{store + (y * m_width + x) * 4, qsizetype(m_width) * 4};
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
    char *store = m_pixels.data(); // detaches from images
    auto moveRow = [&](qint64 r) {
        std::memmove(store + ((y + r) * m_width + x + c0) * 4,
                     store + ((sy + r) * m_width + sx + c0) * 4, rowBytes);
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
    image.pixels = m_pixels; // shared until the framebuffer next changes
    return image;
}

} // namespace halvane
