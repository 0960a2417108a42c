#include "services/backup/DeflateZeroRuns.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace halvane::DeflateZeroRuns {

namespace {

// Bits go into bytes from the least significant end, as deflate packs them.
class ZeroRunBits
{
public:
    explicit ZeroRunBits(QByteArray &out) : m_out(out) {}

    void put(quint32 value, int count)
    {
        m_buffer |= quint64(value) << m_count;
        m_count += count;
        while (m_count >= 8) {
            m_out.append(char(m_buffer & 0xff));
            m_buffer >>= 8;
            m_count -= 8;
        }
    }

    // A Huffman code goes out from its most significant bit.
    void putCode(quint32 code, int length)
    {
        quint32 reversed = 0;
        for (int i = 0; i < length; ++i)
            reversed |= ((code >> i) & 1) << (length - 1 - i);
        put(reversed, length);
    }

    void align()
    {
        if (m_count > 0)
            put(0, 8 - m_count);
    }

    int pendingBits() const { return m_count; }

private:
    QByteArray &m_out;
    quint64 m_buffer = 0;
    int m_count = 0;
};

// The codes of the block. Literal/length code lengths: 0 → 2, 256 → 2, 285 → 1 (a complete
// code: 285 is "0", literal 0 is "10", end of block "11"). Two distance codes of length 1
// (distance 1 is "0"), so every inflater sees complete codes.
constexpr quint32 zeroRunLiteralCode = 2;
constexpr quint32 zeroRunEndCode = 3;
constexpr int zeroRunMatchLength = 258;

void zeroRunHeader(ZeroRunBits &bits)
{
    bits.put(0, 1);  // not the final block
    bits.put(2, 2);  // dynamic Huffman codes
    bits.put(29, 5); // 286 literal/length codes
    bits.put(1, 5);  // 2 distance codes
    bits.put(14, 4); // 18 code-length code lengths
    // In their fixed order 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1:
    // 18 → 1, 2 → 2, 1 → 2 (codes 18 "0", 1 "10", 2 "11").
    constexpr std::array<quint32, 18> lengths{0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
    for (const quint32 length : lengths)
        bits.put(length, 3);
    bits.putCode(3, 2); // literal 0: length 2
    bits.putCode(0, 1); // 138 zeros (literals 1–138)
    bits.put(138 - 11, 7);
    bits.putCode(0, 1); // 117 zeros (literals 139–255)
    bits.put(117 - 11, 7);
    bits.putCode(3, 2); // end of block: length 2
    bits.putCode(0, 1); // 28 zeros (lengths 257–284)
    bits.put(28 - 11, 7);
    bits.putCode(2, 2); // length 258: 1
    bits.putCode(2, 2); // distance 1: 1
    bits.putCode(2, 2); // distance 2: 1
}

void appendZeroRunBlock(QByteArray &out, quint64 zeros)
{
    ZeroRunBits bits(out);
    zeroRunHeader(bits);
    bits.putCode(zeroRunLiteralCode, 2);
    const quint64 rest = zeros - 1;
    for (quint64 match = 0; match < rest / zeroRunMatchLength; ++match)
        bits.put(0, 2); // length 258, distance 1
    for (quint64 literal = 0; literal < rest % zeroRunMatchLength; ++literal)
        bits.putCode(zeroRunLiteralCode, 2);
    bits.putCode(zeroRunEndCode, 2);
    bits.put(0, 3); // an empty stored block, not final, to reach a byte boundary
    bits.align();
    bits.put(0, 16);
    bits.put(0xffff, 16);
}

const QByteArray &zeroRunFullBlock()
{
    static const QByteArray block = [] {
        QByteArray bytes;
        appendZeroRunBlock(bytes, MaximumBlockZeros);
        return bytes;
    }();
    return block;
}

struct ZeroRunHeaderBits
{
    QByteArray bytes; // whole bytes of the header
    quint8 lastBits = 0;
    int lastCount = 0; // header bits in the byte after `bytes`
};

const ZeroRunHeaderBits &zeroRunHeaderBits()
{
    static const ZeroRunHeaderBits header = [] {
        ZeroRunHeaderBits made;
        QByteArray bytes;
        ZeroRunBits bits(bytes);
        zeroRunHeader(bits);
        made.lastCount = bits.pendingBits();
        bits.align();
        made.bytes = bytes.left(bytes.size() - (made.lastCount > 0 ? 1 : 0));
        if (made.lastCount > 0)
            made.lastBits = quint8(bytes.back()) & quint8((1u << made.lastCount) - 1);
        return made;
    }();
    return header;
}

// The CRC-32 of 2^k zeros, for k = 0…62.
const std::array<quint32, 63> &zeroRunPowerCrcs()
{
    static const std::array<quint32, 63> table = [] {
        std::array<quint32, 63> crcs{};
        const Bytef zero = 0;
        crcs[0] = quint32(::crc32(0, &zero, 1));
        for (int k = 1; k < 63; ++k)
            crcs[k] = quint32(::crc32_combine(crcs[k - 1], crcs[k - 1], z_off_t(1) << (k - 1)));
        return crcs;
    }();
    return table;
}

} // namespace

void appendRun(QByteArray &out, quint64 count)
{
    const QByteArray &full = zeroRunFullBlock();
    while (count >= MaximumBlockZeros) {
        out.append(full);
        count -= MaximumBlockZeros;
    }
    if (count > 0)
        appendZeroRunBlock(out, count);
}

QByteArray finalBlock()
{
    return QByteArray("\x03\x00", 2);
}

Recognition recognize(const uchar *data, qsizetype available, bool atEnd)
{
    const ZeroRunHeaderBits &header = zeroRunHeaderBits();
    const qsizetype limit = std::min(available, LongestBlockBytes);
    const Recognition noMatch;
    const Recognition needMore{Recognition::Outcome::NeedMore};
    // Ran out of input: more may come unless this is the end or the block is too long.
    const auto shortOfInput = [&] { return atEnd || available >= LongestBlockBytes ? noMatch : needMore; };

    const qsizetype headerBytes = header.bytes.size();
    const qsizetype compared = std::min(limit, headerBytes);
    if (std::memcmp(data, header.bytes.constData(), size_t(compared)) != 0)
        return noMatch;
    if (limit <= headerBytes)
        return shortOfInput();
    if ((data[headerBytes] & ((1u << header.lastCount) - 1)) != header.lastBits)
        return noMatch;

    qsizetype position = headerBytes * 8 + header.lastCount; // in bits
    const qsizetype end = limit * 8;
    const auto bit = [&] {
        const int value = (data[position >> 3] >> (position & 7)) & 1;
        ++position;
        return value;
    };
    // The first code must be the literal 0: a match would copy what came before the block.
    if (position + 2 > end)
        return shortOfInput();
    if (bit() != 1 || bit() != 0)
        return noMatch;
    quint64 zeros = 1;
    while (true) {
        if (zeros > MaximumBlockZeros)
            return noMatch;
        if ((position & 7) == 0 && position + 8 <= end && data[position >> 3] == 0) {
            zeros += 4 * zeroRunMatchLength; // four matches in one byte
            position += 8;
            continue;
        }
        if (position + 2 > end)
            return shortOfInput();
        const int first = bit();
        const int second = bit();
        if (first == 0) {
            if (second != 0) // distance 2
                return noMatch;
            zeros += zeroRunMatchLength;
        } else if (second == 0) {
            zeros += 1;
        } else {
            break; // end of block
        }
    }
    if (zeros > MaximumBlockZeros)
        return noMatch;
    // An empty stored block that is not the final one.
    if (position + 3 > end)
        return shortOfInput();
    if (bit() != 0 || bit() != 0 || bit() != 0)
        return noMatch;
    const qsizetype byte = (position + 7) / 8;
    if (byte + 4 > limit)
        return shortOfInput();
    if (data[byte] != 0 || data[byte + 1] != 0 || data[byte + 2] != 0xff || data[byte + 3] != 0xff)
        return noMatch;
    return {Recognition::Outcome::Match, byte + 4, zeros};
}

quint32 crc32AppendZeros(quint32 crc, quint64 count)
{
    if (count == 0)
        return crc;
    const std::array<quint32, 63> &powers = zeroRunPowerCrcs();
    quint32 zeros = 0;
    quint64 length = 0;
    for (int k = 0; k < 63; ++k) {
        if (!(count & (quint64(1) << k)))
            continue;
        zeros = quint32(::crc32_combine(zeros, powers[k], z_off_t(1) << k));
        length += quint64(1) << k;
    }
    return quint32(::crc32_combine(crc, zeros, z_off_t(length)));
}

} // namespace halvane::DeflateZeroRuns
