// Tight decoder on hostile input. The input is a run of rectangles, each [width][height]
// [length, 2 bytes big-endian][payload], decoded by one decoder so that its zlib streams
// carry over and get reset the way a connection's would.

#include "engine/qemu/vnc/TightDecoder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    halvane::TightDecoder decoder;
    size_t at = 0;
    while (at + 4 <= size) {
        const int width = data[at];
        const int height = data[at + 1];
        const size_t length = std::min<size_t>((size_t(data[at + 2]) << 8) | data[at + 3],
                                               size - at - 4);
        at += 4;
        try {
            const std::vector<uchar> &pixels = decoder.decode(width, height, data + at, qsizetype(length));
            if (pixels.size() != size_t(width) * size_t(height) * 4)
                __builtin_trap();
        } catch (const halvane::TightDecodeError &) {
        }
        at += length;
    }
    return 0;
}
