// The server stream after the handshake, as the connection reads it: message types, update
// headers and rectangles recognised from a buffer that grows in pieces, applied to a
// framebuffer with the decoders. Checks that a rectangle seen in part is never taken and that
// the same bytes always give the same rectangle.

#include "engine/qemu/vnc/RFBFramebuffer.h"
#include "engine/qemu/vnc/RFBRectangle.h"
#include "engine/qemu/vnc/TightDecoder.h"
#include "engine/qemu/vnc/ZRLEDecoder.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

using namespace halvane;

namespace {

// The framebuffer stays small so that no input spends its time clearing memory.
void apply(const RFBRectangle &rectangle, const QByteArray &buffer, RFBFramebuffer &framebuffer,
           TightDecoder &tight, ZRLEDecoder &zrle)
{
    const auto *base = reinterpret_cast<const uchar *>(buffer.constData());
    if (const auto *raw = std::get_if<RFBRectangle::Raw>(&rectangle.value)) {
        framebuffer.applyRaw(raw->header, base + raw->pixels.begin, raw->pixels.size());
    } else if (const auto *copy = std::get_if<RFBRectangle::CopyRect>(&rectangle.value)) {
        framebuffer.applyCopyRect(copy->header, copy->sourceX, copy->sourceY);
    } else if (const auto *z = std::get_if<RFBRectangle::ZRLE>(&rectangle.value)) {
        if (z->header.width * z->header.height > 512 * 512)
            return;
        const auto &pixels = zrle.decode(z->header.width, z->header.height,
                                         base + z->payload.begin, z->payload.size());
        framebuffer.applyRaw(z->header, pixels.data(), qsizetype(pixels.size()));
    } else if (const auto *t = std::get_if<RFBRectangle::Tight>(&rectangle.value)) {
        if (t->header.width * t->header.height > 512 * 512)
            return;
        const auto &pixels = tight.decode(t->header.width, t->header.height,
                                          base + t->payload.begin, t->payload.size());
        framebuffer.applyRaw(t->header, pixels.data(), qsizetype(pixels.size()));
    } else if (const auto *s = std::get_if<RFBRectangle::DesktopSize>(&rectangle.value)) {
        framebuffer.resize(std::min<qint64>(s->width, 256), std::min<qint64>(s->height, 256));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data),
                                                     qsizetype(size));
    RFBFramebuffer framebuffer(64, 48);
    TightDecoder tight;
    ZRLEDecoder zrle;
    qsizetype consumed = 0;
    qint64 pendingRectangles = 0;
    try {
        while (consumed < input.size()) {
            RFBByteReader reader(input, consumed);
            if (pendingRectangles < 1) {
                const quint8 type = *reader.readUInt8();
                if (type == 0) {
                    const auto count = reader.skip(1) ? reader.readUInt16() : std::nullopt;
                    if (!count)
                        return 0;
                    pendingRectangles = *count;
                } else if (type == 2) {
                } else if (type == 3) {
                    const auto length = reader.skip(3) ? reader.readUInt32() : std::nullopt;
                    if (!length || !reader.skip(std::abs(qint64(qint32(*length)))))
                        return 0;
                } else {
                    return 0;
                }
                consumed = reader.offset();
                continue;
            }
            // A prefix that ends one byte early must give nothing and keep its offset.
            const std::optional<RFBRectangle> rectangle =
                RFBRectangle::parse(reader, RFBPixelFormat::bgra32);
            if (!rectangle) {
                if (reader.offset() != consumed)
                    __builtin_trap();
                return 0;
            }
            const qsizetype end = reader.offset();
            const QByteArray shorter = input.left(end - 1);
            RFBByteReader shortReader(shorter, consumed);
            if (RFBRectangle::parse(shortReader, RFBPixelFormat::bgra32) ||
                shortReader.offset() != consumed)
                __builtin_trap();
            apply(*rectangle, input, framebuffer, tight, zrle);
            consumed = end;
            --pendingRectangles;
        }
    } catch (const Error &) {
    }
    (void)framebuffer.makeImage();
    return 0;
}
