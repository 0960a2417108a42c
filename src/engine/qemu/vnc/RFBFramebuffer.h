#pragma once

#include "engine/qemu/GuestDisplayTransport.h"
#include "engine/qemu/vnc/RFBRectangle.h"

#include <optional>

namespace halvane {

// The RFB client's copy of the guest screen: width × height pixels of 4 bytes (blue, green,
// red, unused), rows top to bottom without gaps, black when new. The unused byte is kept at
// 0xFF, so the store is already the layout of an image (QImage::Format_RGB32) and an image
// shares it instead of copying it: the store is copied only when it changes while an image
// made from it is still alive. Belongs to one connection's thread; no locks.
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
    // store's stride, when the whole rectangle lies inside and is not empty.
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
    std::optional<GuestDisplayImage> makeImage() const;

private:
    qint64 m_width = 0;
    qint64 m_height = 0;
    QByteArray m_pixels;
};

} // namespace halvane
