/*
 * Draws the simulated guest screen into a 32-bit pixel buffer, choosing the picture from the
 * current phase and, while running or paused, from the frame counter. The setters only change
 * state and drop the cached picture. image() redraws lazily and keeps the result until the next
 * change, so repeated calls between frames return the cached copy. pixel() reads one value back
 * from such an image.
 */
#include "platform/virtualization/VZFramebuffer.h"

#include <array>
#include <cstring>

namespace halvane {

namespace {

// 75 % colour bars: white, yellow, cyan, green, magenta, red, blue.
constexpr std::array<quint32, 7> Bars = {0xffbfbfbf, 0xffbfbf00, 0xff00bfbf, 0xff00bf00,
                                         0xffbf00bf, 0xffbf0000, 0xff0000bf};
constexpr quint32 Black = 0xff000000;
constexpr quint32 BootBackground = 0xff101828;
constexpr quint32 BootBar = 0xff4f8ff7;
constexpr quint32 Band = 0xff202020;
constexpr quint32 Marker = 0xffffffff;

quint32 dim(quint32 pixel)
{
    // Halves each colour channel and forces alpha opaque, so 0xffbfbfbf becomes 0xff5f5f5f.
    return 0xff000000 | ((pixel >> 1) & 0x007f7f7f);
}

} // namespace

quint32 VZFramebufferImage::pixel(int x, int y) const
{
    // Coordinates outside the image, including any coordinate on a null image, give 0.
    if (x < 0 || y < 0 || x >= width || y >= height)
        return 0;
    quint32 value;
    std::memcpy(&value, pixels.constData() + qsizetype(y) * bytesPerLine + qsizetype(x) * 4, 4);
    return value;
}

VZFramebuffer::VZFramebuffer(QSize size, QObject *parent) : QObject(parent), m_size(size)
{
}

void VZFramebuffer::setPhase(Phase phase)
{
    if (m_phase == phase)
        return;
    m_phase = phase;
    m_cacheValid = false;
    Q_EMIT frameChanged();
}

void VZFramebuffer::setFrameNumber(quint64 frame)
{
    m_frameNumber = frame;
    m_cacheValid = false;
}

void VZFramebuffer::advanceFrame()
{
    ++m_frameNumber;
    m_cacheValid = false;
    Q_EMIT frameChanged();
}

VZFramebufferImage VZFramebuffer::image() const
{
    if (m_cacheValid)
        return m_cache;
    const int width = m_size.width();
    const int height = m_size.height();
    VZFramebufferImage image;
    // An empty size yields a null image that is not cached, so each call checks the size again.
    if (width <= 0 || height <= 0)
        return image;
    image.width = width;
    image.height = height;
    image.bytesPerLine = qsizetype(width) * 4;
    image.pixels.resize(image.bytesPerLine * height);
    auto row = [&image](int y) { return reinterpret_cast<quint32 *>(image.pixels.data() + qsizetype(y) * image.bytesPerLine); };
    auto fillRow = [&](int y, int x0, int x1, quint32 colour) {
        quint32 *line = row(y);
        for (int x = x0; x < x1; ++x)
            line[x] = colour;
    };

    switch (m_phase) {
    case Phase::off:
        for (int y = 0; y < height; ++y)
            fillRow(y, 0, width, Black);
        break;
    case Phase::booting: {
        // The bar is centred vertically, 2 × max(1, height/100) rows tall, and spans the middle
        // half of the width; for 800 × 600 that is rows 294–305 and columns 200–599.
        const int barTop = height / 2 - std::max(1, height / 100);
        const int barBottom = height / 2 + std::max(1, height / 100);
        const int barLeft = width / 4;
        const int barRight = width - width / 4;
        for (int y = 0; y < height; ++y) {
            fillRow(y, 0, width, BootBackground);
            if (y >= barTop && y < barBottom)
                fillRow(y, barLeft, barRight, BootBar);
        }
        break;
    }
    case Phase::running:
    case Phase::paused: {
        const int barsBottom = height * 2 / 3;
        const int markerWidth = std::max(1, width / 32);
        const int travel = std::max(1, width - markerWidth);
        // The marker steps markerWidth pixels per frame and wraps within travel: at width 640,
        // markerWidth is 20 and travel 620, so frame 3 starts at x 60 and frame 31 is back at 0.
        const int markerLeft = int((m_frameNumber * quint64(markerWidth)) % quint64(travel));
        for (int y = 0; y < height; ++y) {
            quint32 *line = row(y);
            for (int x = 0; x < width; ++x) {
                quint32 colour;
                // The top two thirds are split evenly into the bars by x: at width 700, columns
                // 0–99 get the first bar and 100–199 the second.
                if (y < barsBottom)
                    colour = Bars[size_t(qint64(x) * qint64(Bars.size()) / width)];
                else
                    colour = (x >= markerLeft && x < markerLeft + markerWidth) ? Marker : Band;
                line[x] = m_phase == Phase::paused ? dim(colour) : colour;
            }
        }
        break;
    }
    }
    m_cache = image;
    m_cacheValid = true;
    return image;
}

} // namespace halvane
