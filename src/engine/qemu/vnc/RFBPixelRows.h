#pragma once

#include <QtEndian>
#include <QtGlobal>

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define HALVANE_RFB_PIXEL_ROWS_X86 1
#endif

// The inner loops the Tight and ZRLE decoders share: 3-byte pixels widened to the 4-byte words
// of the client's BGRA32 format, and runs of one colour. They are the decoders' per-pixel cost,
// so the common cases go several pixels per step; none reads past the bytes it is given.
namespace halvane::rfbpixels {

// Where a 3-byte pixel keeps its colours: ZRLE sends blue, green, red (the client's format with
// the unused byte left off), Tight red, green, blue.
enum class Order { blueFirst, redFirst };

template<Order order>
inline quint32 widen(const uchar *p, quint32 unused)
{
    if constexpr (order == Order::blueFirst)
        return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | unused;
    else
        return quint32(p[2]) | quint32(p[1]) << 8 | quint32(p[0]) << 16 | unused;
}

// Four pixels from three little-endian words: each pixel's bytes are cut out of the words by
// shifts, so a step is a dozen plain operations instead of four times four loads.
template<Order order>
inline void widenRowPortable(quint32 *d, const uchar *s, qsizetype count, quint32 unused)
{
    qsizetype x = 0;
    for (; x + 4 <= count; x += 4, s += 12) {
        quint32 w[3];
        std::memcpy(w, s, 12);
        const quint32 a = qFromLittleEndian(w[0]), b = qFromLittleEndian(w[1]),
                      c = qFromLittleEndian(w[2]);
        quint32 p[4] = {a, a >> 24 | b << 8, b >> 16 | c << 16, c >> 8};
        for (int k = 0; k < 4; ++k) {
            if constexpr (order == Order::redFirst)
                p[k] = qbswap(p[k]) >> 8;
            d[x + k] = (p[k] & 0xFFFFFFu) | unused;
        }
    }
    for (; x < count; ++x, s += 3)
        d[x] = widen<order>(s, unused);
}

#ifdef HALVANE_RFB_PIXEL_ROWS_X86
__attribute__((target("ssse3"))) inline void widenFourSsse3(quint32 *d, const uchar *s, __m128i shuffle,
                                                             __m128i fill)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_or_si128(_mm_shuffle_epi8(bytes, shuffle), fill));
}

// Four pixels per byte shuffle. A shuffle reads 16 bytes for its 12, so the last one of a row
// is taken from the row's last 16 bytes instead (its pixels then written a second time).
template<Order order>
__attribute__((target("ssse3"))) inline void widenRowSsse3(quint32 *d, const uchar *s,
                                                            qsizetype count, quint32 unused)
{
    if (count < 6) {
        widenRowPortable<order>(d, s, count, unused);
        return;
    }
    const __m128i shuffle = order == Order::blueFirst
                                ? _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1)
                                : _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    // The same pixels 4 bytes further into the register.
    const __m128i lastShuffle =
        order == Order::blueFirst ? _mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1)
                                  : _mm_setr_epi8(6, 5, 4, -1, 9, 8, 7, -1, 12, 11, 10, -1, 15, 14, 13, -1);
    const __m128i fill = _mm_set1_epi32(int(unused));
    qsizetype x = 0;
    // 3 × 16 + 16 bytes read from 3x: within the row while x + 18 <= count.
    for (; x + 18 <= count; x += 16) {
        const uchar *from = s + x * 3;
        widenFourSsse3(d + x, from, shuffle, fill);
        widenFourSsse3(d + x + 4, from + 12, shuffle, fill);
        widenFourSsse3(d + x + 8, from + 24, shuffle, fill);
        widenFourSsse3(d + x + 12, from + 36, shuffle, fill);
    }
    for (; x + 6 <= count; x += 4)
        widenFourSsse3(d + x, s + x * 3, shuffle, fill);
    // 0 to 5 pixels are left; the last four in one step.
    if (count - x == 5) {
        d[x] = widen<order>(s + x * 3, unused);
        ++x;
    }
    if (x < count)
        widenFourSsse3(d + count - 4, s + count * 3 - 16, lastShuffle, fill);
}

inline bool cpuHasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

// `count` 3-byte pixels from `s` as words in `d`, the unused byte set to `unused`'s.
template<Order order>
inline void widenRow(quint32 *d, const uchar *s, qsizetype count, quint32 unused)
{
#ifdef HALVANE_RFB_PIXEL_ROWS_X86
    if (cpuHasSsse3()) {
        widenRowSsse3<order>(d, s, count, unused);
        return;
    }
#endif
    widenRowPortable<order>(d, s, count, unused);
}

// `count` pixels of `colour`; where `room` (at least `count`) says the pixels after the run may
// be written too (they will be overwritten later), a short run is written as 4.
inline void fillRow(quint32 *d, qsizetype count, quint32 colour, qsizetype room)
{
#ifdef __SSE2__
    if (count >= 4 || room >= 4) {
        const __m128i v = _mm_set1_epi32(int(colour));
        if (count < 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d), v);
            return;
        }
        qsizetype x = 0;
        for (; x + 8 < count; x += 8) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), v);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x + 4), v);
        }
        if (x + 4 < count)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), v);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + count - 4), v);
        return;
    }
#else
    Q_UNUSED(room);
#endif
    for (qsizetype x = 0; x < count; ++x)
        d[x] = colour;
}

inline void fillRow(quint32 *d, qsizetype count, quint32 colour)
{
    fillRow(d, count, colour, count);
}

} // namespace halvane::rfbpixels
