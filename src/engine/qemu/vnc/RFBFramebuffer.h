#pragma once

#include "engine/qemu/GuestDisplayTransport.h"
#include "engine/qemu/vnc/RFBRectangle.h"

#include <deque>
#include <optional>
#include <vector>

namespace halvane {

// The RFB client's copy of the guest screen: width × height pixels of 4 bytes (blue, green,
// red, unused), rows top to bottom without gaps, black when new. The unused byte is kept at
// 0xFF, so the store is already the layout of an image (QImage::Format_RGB32) and an image
// shares it instead of copying it.
//
// An image keeps its bytes for as long as anyone holds it, so the framebuffer never writes into
// a store an image still shares. It writes into a second store instead, one whose images are
// all gone (a view holds the newest frame, a hand-off slot at most one more, so a few stores
// take turns), and brings that store up to date by copying only the regions changed since it
// was last current. An update therefore costs what it changes, not a copy of the screen.
// Belongs to one connection's thread; the images it makes may go to any thread.
class RFBFramebuffer final
{
public:
    RFBFramebuffer(qint64 width = 0, qint64 height = 0);

    qint64 width() const { return m_width; }
    qint64 height() const { return m_height; }
    const QByteArray &pixels() const { return m_pixels; }

    // Negative counts as 0. The same size keeps the picture; another size drops it for black.
    void resize(qint64 width, qint64 height);
    // Writes `pixels` (BGRA32, stride header.width × 4; the unused byte is ignored) at the
    // header's place, dropping what lies outside. A buffer shorter than the rectangle changes
    // nothing.
    void applyRaw(const RFBRectangleHeader &header, const uchar *pixels, qsizetype size);
    void applyRaw(const RFBRectangleHeader &header, const QByteArray &pixels)
    {
        applyRaw(header, reinterpret_cast<const uchar *>(pixels.constData()), pixels.size());
    }
    // Where a decoder may write the rectangle directly: its top-left pixel in the store and the
    // store's stride, when the whole rectangle lies inside and is not empty. The rectangle
    // counts as changed; the pointer is good until the next call on this framebuffer.
    struct Target
    {
        uchar *pixels;
        qsizetype stride;
    };
    std::optional<Target> targetFor(const RFBRectangleHeader &header);
    // Copies the part whose source and destination both lie inside; overlap-safe.
    void applyCopyRect(const RFBRectangleHeader &header, qint64 sourceX, qint64 sourceY);
    // An immutable snapshot of the whole picture; later changes do not reach it. Nothing when
    // empty.
    std::optional<GuestDisplayImage> makeImage();

private:
    struct Region
    {
        qint64 x, y, width, height;
    };
    // A store that an earlier image used, with the image it last held.
    struct Spare
    {
        QByteArray pixels;
        quint64 generation = 0;
    };

    // The store, made safe to write: not shared with any image.
    uchar *writableStore();
    // Copies into `spare` what changed in the store since the spare's generation.
    void bringUpToDate(Spare &spare) const;
    void noteChanged(qint64 x, qint64 y, qint64 width, qint64 height);

    qint64 m_width = 0;
    qint64 m_height = 0;
    QByteArray m_pixels;
    std::vector<Spare> m_spares;
    // Images made so far: the store holds the picture of image m_generation plus m_changed.
    quint64 m_generation = 0;
    std::vector<Region> m_changed;
    // What changed for each of the latest images, oldest first; the last entry belongs to
    // image m_generation.
    std::deque<std::vector<Region>> m_history;
};

} // namespace halvane
