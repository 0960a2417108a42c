// The RFB client's inflate against zlib's on hostile deflate data. The input is
// [8 bytes that seed the cuts and pull sizes][raw deflate data]. Ours reads the data behind a
// valid zlib header, zlib reads it raw; both get it cut into the same pieces (rectangles) and
// pull their output in random sizes. Up to where zlib stops they must agree: the same output,
// a data error from one only with one from the other, and nothing more from ours after zlib's
// stream ends except the refusal of bytes after the trailer.

#include "engine/qemu/vnc/RFBInflater.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <zlib.h>

namespace {

struct FuzzRandom
{
    uint64_t state;
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return uint32_t(state >> 11);
    }
    // Mostly small, sometimes large, so that every suspension point is reached.
    size_t size(size_t small, size_t large)
    {
        const uint32_t r = next();
        return (r & 7) == 0 ? 1 + (r >> 3) % large : (r >> 3) % (small + 1);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    uint64_t seed = 0;
    std::memcpy(&seed, data, 8);
    const uint8_t *stream = data + 8;
    const size_t length = size - 8;

    // The cuts, the same for both.
    FuzzRandom cutter{seed | 1};
    std::vector<std::pair<size_t, size_t>> pieces;
    for (size_t at = 0; at < length;) {
        const size_t n = std::min(length - at, cutter.size(40, 5000));
        pieces.emplace_back(at, n);
        at += n;
    }
    pieces.emplace_back(length, 0); // an empty rectangle after the last

    std::vector<uint8_t> buffer(70000);

    // Ours. The header goes in front of the first piece.
    std::vector<uint8_t> first = {0x78, 0x01};
    std::vector<uint8_t> ours;
    halvane::RFBInflater inflater;
    halvane::RFBInflater::Status ourStatus = halvane::RFBInflater::Status::ok;
    FuzzRandom ourRooms{(seed >> 1) | 1};
    for (size_t i = 0; i < pieces.size() && ourStatus == halvane::RFBInflater::Status::ok; ++i) {
        if (i == 0) {
            first.insert(first.end(), stream, stream + pieces[0].second);
            inflater.setInput(first.data(), qsizetype(first.size()));
        } else {
            inflater.setInput(stream + pieces[i].first, qsizetype(pieces[i].second));
        }
        while (true) {
            const size_t room = 1 + ourRooms.size(300, buffer.size() - 1);
            const halvane::RFBInflater::Result r = inflater.pull(buffer.data(), qint64(room));
            if (r.produced < 0 || size_t(r.produced) > room)
                __builtin_trap();
            ours.insert(ours.end(), buffer.data(), buffer.data() + r.produced);
            if (r.status != halvane::RFBInflater::Status::ok) {
                ourStatus = r.status;
                break;
            }
            if (r.produced == 0)
                break;
        }
    }

    // zlib, raw.
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return 0;
    std::vector<uint8_t> theirs;
    int code = Z_OK;
    FuzzRandom zlibRooms{(seed >> 2) | 1};
    for (size_t i = 0; i < pieces.size() && (code == Z_OK || code == Z_BUF_ERROR); ++i) {
        z.next_in = const_cast<Bytef *>(stream + pieces[i].first);
        z.avail_in = uInt(pieces[i].second);
        while (true) {
            const size_t room = 1 + zlibRooms.size(300, buffer.size() - 1);
            z.next_out = buffer.data();
            z.avail_out = uInt(room);
            code = inflate(&z, Z_NO_FLUSH);
            theirs.insert(theirs.end(), buffer.data(), buffer.data() + (room - z.avail_out));
            if (code != Z_OK)
                break;
            if (z.avail_in == 0 && z.avail_out > 0)
                break;
        }
    }
    inflateEnd(&z);

    using Status = halvane::RFBInflater::Status;
    if (code == Z_STREAM_END) {
        if (ourStatus != Status::ok && ourStatus != Status::endedEarly)
            __builtin_trap();
    } else if (code == Z_OK || code == Z_BUF_ERROR) {
        if (ourStatus != Status::ok)
            __builtin_trap();
    } else if (ourStatus != Status::zlibFailure) {
        __builtin_trap(); // zlib refused the data, ours did not
    }
    if (ours != theirs)
        __builtin_trap();
    return 0;
}
