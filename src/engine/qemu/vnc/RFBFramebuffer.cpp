#include "engine/qemu/vnc/RFBFramebuffer.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

namespace halvane {

namespace {

// The unused byte (the most significant of a little-endian pixel word) set to 0xFF.
constexpr quint32 opaque = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? 0xFF000000u : 0x000000FFu;
constexpr quint32 opaqueBlack = opaque;

// Stores kept besides the current one. The view holds the newest image and the hand-off slot
// at most one more, so two spares are nearly always enough; a few more ride out a slow view.
constexpr size_t maximumSpares = 4;
// Images whose changes are remembered; a spare older than that is copied whole.
constexpr size_t historyDepth = 8;
// Past this many rectangles the changes of one image are kept as their bounding box.
constexpr size_t maximumRegions = 64;

// A store of `size` bytes whose pages are made present in one call, on huge pages where the
// kernel offers them: a fresh store is written whole at once (filled, or copied into), and
// taking its pages one fault at a time costs more than writing them, in a virtual machine
// many times more.
QByteArray newStore(qsizetype size)
{
    QByteArray store(size, Qt::Uninitialized);
    constexpr quintptr page = 4096;
    const auto start = reinterpret_cast<quintptr>(store.data());
    const quintptr begin = (start + page - 1) & ~(page - 1);
    const quintptr end = (start + quintptr(size)) & ~(page - 1);
    if (end > begin) {
        void *const range = reinterpret_cast<void *>(begin);
#ifdef MADV_HUGEPAGE
        (void)::madvise(range, end - begin, MADV_HUGEPAGE);
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14; older kernels refuse it and fault as before
#endif
        (void)::madvise(range, end - begin, MADV_POPULATE_WRITE);
    }
    return store;
}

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
    // Spares and the changes behind them describe the old size.
    m_spares.clear();
    m_history.clear();
    m_changed.clear();
    m_pixels = newStore(qsizetype(width * height * 4));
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
    auto *store = reinterpret_cast<quint32 *>(writableStore());
    noteChanged(x + c0, y + r0, count, r1 - r0);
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
    uchar *store = writableStore();
    noteChanged(x, y, w, h);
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
    auto *store = reinterpret_cast<char *>(writableStore());
    noteChanged(x + c0, y + r0, c1 - c0, r1 - r0);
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

std::optional<GuestDisplayImage> RFBFramebuffer::makeImage()
{
    if (m_width <= 0 || m_height <= 0)
        return std::nullopt;
    GuestDisplayImage image;
    image.width = int(m_width);
    image.height = int(m_height);
    image.bytesPerLine = qsizetype(m_width) * 4;
    image.pixels = m_pixels; // shared; the framebuffer writes elsewhere from now on
    m_generation += 1;
    m_history.push_back(std::move(m_changed));
    // The list that leaves the history is the next one's, so its memory is kept.
    std::vector<Region> recycled;
    while (m_history.size() > historyDepth) {
        recycled = std::move(m_history.front());
        m_history.pop_front();
    }
    recycled.clear();
    m_changed = std::move(recycled);
    return image;
}

uchar *RFBFramebuffer::writableStore()
{
    if (m_pixels.isEmpty() || m_pixels.isDetached())
        return reinterpret_cast<uchar *>(m_pixels.data());
    // An image shares the store, so it holds exactly the picture of the newest image: no
    // change has been written since. Take a spare no image holds any more instead.
    const qsizetype size = m_pixels.size();
    auto free = std::find_if(m_spares.begin(), m_spares.end(), [&](const Spare &spare) {
        return spare.pixels.isDetached() && spare.pixels.size() == size;
    });
    if (free == m_spares.end()) {
        if (m_spares.size() >= maximumSpares) {
            // Every spare is still shown somewhere: copy the screen this once.
            return reinterpret_cast<uchar *>(m_pixels.data());
        }
        QByteArray copy = newStore(size);
        std::memcpy(copy.data(), m_pixels.constData(), size_t(size));
        m_spares.push_back(Spare{std::move(copy), m_generation});
        free = m_spares.end() - 1;
    } else {
        bringUpToDate(*free);
    }
    std::swap(free->pixels, m_pixels);
    free->generation = m_generation;
    return reinterpret_cast<uchar *>(m_pixels.data());
}

void RFBFramebuffer::bringUpToDate(Spare &spare) const
{
    const quint64 behind = m_generation - spare.generation;
    const char *from = m_pixels.constData();
    char *to = spare.pixels.data();
    if (behind > m_history.size()) {
        std::memcpy(to, from, size_t(m_pixels.size()));
        return;
    }
    const qsizetype stride = qsizetype(m_width) * 4;
    auto copy = [&](const Region &region) {
        const qsizetype offset = qsizetype(region.y) * stride + qsizetype(region.x) * 4;
        const size_t rowBytes = size_t(region.width) * 4;
        if (rowBytes == size_t(stride)) {
            std::memcpy(to + offset, from + offset, rowBytes * size_t(region.height));
            return;
        }
        for (qint64 r = 0; r < region.height; ++r)
            std::memcpy(to + offset + r * stride, from + offset + r * stride, rowBytes);
    };
    for (auto entry = m_history.end() - qsizetype(behind); entry != m_history.end(); ++entry) {
        for (const Region &region : *entry)
            copy(region);
    }
    // Nothing is written between an image and the next write, but a store shared some other
    // way may carry changes no image has yet.
    for (const Region &region : m_changed)
        copy(region);
}

void RFBFramebuffer::noteChanged(qint64 x, qint64 y, qint64 width, qint64 height)
{
    if (width <= 0 || height <= 0)
        return;
    if (m_changed.size() < maximumRegions) {
        m_changed.push_back(Region{x, y, width, height});
        return;
    }
    // Too many small pieces: one box around all of them copies fewer times.
    Region box{x, y, width, height};
    for (const Region &region : m_changed) {
        const qint64 right = std::max(box.x + box.width, region.x + region.width);
        const qint64 bottom = std::max(box.y + box.height, region.y + region.height);
        box.x = std::min(box.x, region.x);
        box.y = std::min(box.y, region.y);
        box.width = right - box.x;
        box.height = bottom - box.y;
    }
    m_changed.assign(1, box);
}

} // namespace halvane
