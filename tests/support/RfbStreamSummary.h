#pragma once

// Reads a recorded server-to-client RFB 3.8 stream (security None, BGRA32 negotiated by the
// client) and counts the rectangles by encoding, so a test can see what a real server sent.

#include "engine/qemu/vnc/RFBRectangle.h"

#include <QByteArray>
#include <QList>
#include <QMap>

namespace halvane::test {

struct RfbStreamSummary
{
    QMap<qint32, int> rectanglesByEncoding;
    QList<RFBExtendedDesktopSize> extendedDesktopSizes;
    // Tight rectangles by kind: "fill", "copy", "palette", "gradient".
    QMap<QString, int> tightKinds;
    int updates = 0;      // FramebufferUpdate messages
    int pixelUpdates = 0; // of which changed pixels (Raw, CopyRect, Tight or ZRLE rectangles)
    QList<bool> updateTouchesPixels; // per FramebufferUpdate, in order
    qsizetype handshakeLength = 0; // bytes up to the first server message
    qsizetype completeLength = 0;  // bytes up to the end of the last complete message
    bool complete = true;          // false when the recording ended inside a message

    static RfbStreamSummary of(const QByteArray &stream)
    {
        RfbStreamSummary summary;
        RFBByteReader reader(stream, 0);
        // Version, security types, result, ServerInit.
        const auto fail = [&] {
            summary.complete = false;
            return summary;
        };
        if (!reader.skip(12))
            return fail();
        const auto types = reader.readUInt8();
        if (!types || !reader.skip(*types) || !reader.skip(4) || !reader.skip(20))
            return fail();
        const auto nameLength = reader.readUInt32();
        if (!nameLength || !reader.skip(*nameLength))
            return fail();
        summary.handshakeLength = reader.offset();
        summary.completeLength = reader.offset();
        while (reader.remaining() > 0) {
            summary.completeLength = reader.offset();
            const auto type = reader.readUInt8();
            if (*type == 0) {
                const auto count = reader.skip(1) ? reader.readUInt16() : std::nullopt;
                if (!count)
                    return fail();
                bool pixels = false;
                for (int i = 0; i < *count; ++i) {
                    const qsizetype start = reader.offset();
                    const std::optional<RFBRectangle> rectangle =
                        RFBRectangle::parse(reader, RFBPixelFormat::bgra32);
                    if (!rectangle)
                        return fail();
                    RFBByteReader header(stream, start + 8);
                    const qint32 encoding = qint32(*header.readUInt32());
                    summary.rectanglesByEncoding[encoding] += 1;
                    pixels = pixels || encoding == 0 || encoding == 1 || encoding == 7 ||
                             encoding == 16;
                    if (const auto *tight = std::get_if<RFBRectangle::Tight>(&rectangle->value)) {
                        const quint8 control = quint8(stream[tight->payload.begin]);
                        const quint8 filter = (control & 0x40) ? quint8(stream[tight->payload.begin + 1]) : 0;
                        summary.tightKinds[(control >> 4) == 8 ? QStringLiteral("fill")
                                           : filter == 1      ? QStringLiteral("palette")
                                           : filter == 2      ? QStringLiteral("gradient")
                                                              : QStringLiteral("copy")] += 1;
                    }
                    if (const auto *ext =
                            std::get_if<RFBRectangle::ExtendedDesktopSize>(&rectangle->value))
                        summary.extendedDesktopSizes.append(ext->size);
                }
                summary.updates += 1; // counted once complete
                summary.pixelUpdates += pixels ? 1 : 0;
                summary.updateTouchesPixels.append(pixels);
            } else if (*type == 2) {
                continue;
            } else if (*type == 3) {
                const auto length = reader.skip(3) ? reader.readUInt32() : std::nullopt;
                if (!length || !reader.skip(std::abs(qint64(qint32(*length)))))
                    return fail();
            } else {
                return fail();
            }
        }
        summary.completeLength = reader.offset();
        return summary;
    }
};

} // namespace halvane::test
