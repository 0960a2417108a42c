// ZRLE decoder on hostile input: rectangles [width, 2 bytes][height, 2 bytes][length, 2 bytes]
// [zlib payload], decoded by one decoder whose single stream runs through all of them. A
// decoder error ends the run, as it ends a connection.

#include "engine/qemu/vnc/ZRLEDecoder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    halvane::ZRLEDecoder decoder;
    size_t at = 0;
    while (at + 6 <= size) {
        // Sizes up to 511 either way keep each run quick while crossing tile edges.
        const int width = ((data[at] << 8) | data[at + 1]) & 0x1FF;
        const int height = ((data[at + 2] << 8) | data[at + 3]) & 0x1FF;
        const size_t length = std::min<size_t>((size_t(data[at + 4]) << 8) | data[at + 5],
                                               size - at - 6);
        at += 6;
        try {
            const std::vector<uchar> &pixels = decoder.decode(width, height, data + at, qsizetype(length));
            if (pixels.size() != size_t(width) * size_t(height) * 4)
                __builtin_trap();
        } catch (const halvane::ZRLEDecodeError &) {
            return 0;
        }
        at += length;
    }
    return 0;
}
