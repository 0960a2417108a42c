#include "engine/qemu/vnc/RFBInflater.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace halvane {

// The deflate format (RFC 1951) inside the zlib format (RFC 1950). VNC servers never end their
// streams, so the Adler-32 trailer is never checked (zlib's running checksum cost as much as a
// fifth of the decoding time); after a final block its 4 bytes are skipped.
//
// Codes are decoded through tables indexed by the next input bits (least significant first, as
// deflate packs them): a root table of 2^root entries, and for codes longer than root bits a
// subtable per root prefix. Each 32-bit entry carries what the symbol means, so the decoding loop
// reads no other table:
//   bits 0-7   input bits the entry consumes (the code length; for a subtable pointer, root)
//   bits 8-11  extra bits that follow the code (lengths, distances); for a pointer, the
//              subtable's index bits
//   bits 12-15 flags: literal, subtable pointer, end of block, invalid code
//   bits 16-31 the literal byte, the length or distance base, or the subtable's offset

namespace {

constexpr quint32 entryLiteral = 0x1000;
constexpr quint32 entrySubtable = 0x2000;
constexpr quint32 entryEndOfBlock = 0x4000;
constexpr quint32 entryInvalid = 0x8000;

constexpr int lengthRootBits = 10;
constexpr int distanceRootBits = 8;
constexpr int codeLengthRootBits = 7;
// Room for the subtables: with root bits r, a subtable of 2^k entries holds at least k + 1
// codes, so 288 literal/length codes need at most 48 × 32 entries past a root of 10 bits and
// 30 distance codes at most 3 × 128 + 32 past a root of 8.
constexpr int lengthTableSize = (1 << lengthRootBits) + 2048;
constexpr int distanceTableSize = (1 << distanceRootBits) + 512;

constexpr unsigned maximumMatch = 258;
constexpr qsizetype windowSize = 32768;
// Inflated output goes in after the window; past the area's end lies room for a match copy's
// overshoot (whole words, up to 16 bytes past the match). The whole buffer stays under 64 KiB:
// freeing a block that large makes glibc's malloc consolidate and trim its heap, and a display
// connection that freed four of them (one per Tight stream) made the next connection fault its
// framebuffer's pages in one at a time (twice the time of a fresh connection, measured).
constexpr qsizetype outputAreaEnd = windowSize + 24576;
constexpr qsizetype inflateBufferSize = outputAreaEnd + 64;
static_assert(inflateBufferSize < 65536);
// Slid back once the output reaches this far and has all been pulled.
constexpr qsizetype slideAt = outputAreaEnd - 1024;

constexpr quint32 inflateEntry(unsigned bits, unsigned extra, quint32 flags, unsigned value)
{
    return bits | extra << 8 | flags | value << 16;
}
inline unsigned entryBits(quint32 entry) { return entry & 0xFF; }
inline unsigned entryExtra(quint32 entry) { return (entry >> 8) & 0xF; }
inline unsigned entryValue(quint32 entry) { return entry >> 16; }
inline quint64 lowBits(quint64 bits, unsigned count) { return bits & ((quint64(1) << count) - 1); }

// For the careful loop: the entry the next input bits select in `table` (following a subtable
// pointer), with its code's bits taken from `bits` and `count`; none when fewer bits are in hand
// than the code needs. On none the caller drops its copies of both.
inline std::optional<quint32> takeCode(const quint32 *table, int rootBits, quint64 &bits, unsigned &count)
{
    quint32 entry = table[lowBits(bits, unsigned(rootBits))];
    if (entry & entrySubtable) {
        if (count < unsigned(rootBits))
            return std::nullopt;
        bits >>= rootBits;
        count -= rootBits;
        entry = table[entryValue(entry) + lowBits(bits, entryExtra(entry))];
    }
    if (entryBits(entry) > count)
        return std::nullopt;
    bits >>= entryBits(entry);
    count -= entryBits(entry);
    return entry;
}

// For the careful loop: the length or distance an entry stands for, its extra bits taken from
// `bits` and `count`; none when they are not all in hand.
inline std::optional<unsigned> takeExtra(quint32 entry, quint64 &bits, unsigned &count)
{
    if (entryExtra(entry) > count)
        return std::nullopt;
    const unsigned value = entryValue(entry) + unsigned(lowBits(bits, entryExtra(entry)));
    bits >>= entryExtra(entry);
    count -= entryExtra(entry);
    return value;
}

constexpr std::array<quint16, 29> lengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                                15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                                67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<quint8, 29> lengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<quint16, 30> distanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<quint8, 30> distanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the code length code's lengths are sent.
constexpr std::array<quint8, 19> codeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                    11, 4,  12, 3, 13, 2, 14, 1, 15};

enum class CodeKind { literalLength, distance, codeLength };

// What each symbol means, without its code length.
constexpr std::array<quint32, 288> literalLengthEntries = [] {
    std::array<quint32, 288> entries{};
    for (unsigned symbol = 0; symbol < 288; ++symbol) {
        if (symbol < 256)
            entries[symbol] = inflateEntry(0, 0, entryLiteral, symbol);
        else if (symbol == 256)
            entries[symbol] = inflateEntry(0, 0, entryEndOfBlock, 0);
        else if (symbol < 286)
            entries[symbol] = inflateEntry(0, lengthExtra[symbol - 257], 0, lengthBase[symbol - 257]);
        else // 286 and 287 take part in the fixed code only
            entries[symbol] = inflateEntry(0, 0, entryInvalid, 0);
    }
    return entries;
}();
constexpr std::array<quint32, 32> distanceEntries = [] {
    std::array<quint32, 32> entries{};
    for (unsigned symbol = 0; symbol < 32; ++symbol) {
        entries[symbol] = symbol < 30 ? inflateEntry(0, distanceExtra[symbol], 0, distanceBase[symbol])
                                      : inflateEntry(0, 0, entryInvalid, 0); // likewise 30 and 31
    }
    return entries;
}();

inline quint32 symbolEntry(CodeKind kind, unsigned symbol)
{
    switch (kind) {
    case CodeKind::literalLength: return literalLengthEntries[symbol];
    case CodeKind::distance: return distanceEntries[symbol];
    case CodeKind::codeLength: return inflateEntry(0, 0, 0, symbol);
    }
    return inflateEntry(0, 0, entryInvalid, 0);
}

constexpr std::array<quint8, 256> reversedBytes = [] {
    std::array<quint8, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            r |= ((i >> bit) & 1u) << (7 - bit);
        table[i] = quint8(r);
    }
    return table;
}();

inline unsigned reversedCode(unsigned code, unsigned length)
{
    const unsigned r = unsigned(reversedBytes[code & 0xFF]) << 8 | reversedBytes[(code >> 8) & 0xFF];
    return r >> (16 - length);
}

// Fills `table` (2^root entries, then subtables, at most `capacity` in all) with the canonical
// prefix code of `count` code lengths. False when the lengths make no usable code: too many
// codes of some length (over-subscribed), or too few, except for the two incomplete codes the
// format allows: no codes at all, and a single code of one bit (a block with one distance).
// Those fail only when an unused code turns up in the data. Where zlib accepts a code, so does
// this, and the same data fails at the same place.
bool buildInflateTable(const quint8 *lengths, int count, CodeKind kind, quint32 *table, int root,
                       int capacity)
{
    std::array<int, 16> perLength{};
    for (int i = 0; i < count; ++i)
        ++perLength[lengths[i]];
    perLength[0] = 0;
    int left = 1;
    unsigned longest = 0;
    for (unsigned length = 1; length < 16; ++length) {
        left = left * 2 - perLength[length];
        if (left < 0)
            return false;
        if (perLength[length] > 0)
            longest = length;
    }
    if (left > 0) {
        if (longest > 1 || (kind == CodeKind::codeLength && longest > 0))
            return false;
        // The unused codes, known once one bit is in hand. An empty code length code reads
        // each bit as a zero length, as zlib does: such a block fails once all its lengths
        // are read (no end-of-block code), not before.
        const quint32 unused = kind == CodeKind::codeLength ? inflateEntry(1, 0, 0, 0)
                                                            : inflateEntry(1, 0, entryInvalid, 0);
        std::fill_n(table, size_t(1) << root, unused);
    }

    // Symbols in code order: by length, then by symbol.
    std::array<int, 16> start{};
    for (unsigned length = 1; length < 15; ++length)
        start[length + 1] = start[length] + perLength[length];
    std::array<quint16, 288> sorted;
    int used = 0;
    for (int symbol = 0; symbol < count; ++symbol) {
        if (lengths[symbol] != 0) {
            sorted[size_t(start[lengths[symbol]]++)] = quint16(symbol);
            ++used;
        }
    }

    // A code of n bits fills every entry whose low n bits are its bits reversed. Codes come
    // shortest first, so the table is built small and doubled (a copy of itself behind it) each
    // time the codes grow a bit longer: each code is written once, the copies are block copies.
    const unsigned rootMask = (1u << root) - 1;
    std::array<quint16, 288> reversed;
    unsigned code = 0, codeLength = 0;
    unsigned filled = 1; // the table's first `filled` entries repeat to its end
    int firstLong = used;
    for (int i = 0; i < used; ++i) {
        const unsigned symbol = sorted[size_t(i)], length = lengths[symbol];
        code <<= length - codeLength;
        codeLength = length;
        const unsigned r = reversedCode(code, length);
        ++code;
        if (length > unsigned(root)) {
            reversed[size_t(i)] = quint16(r);
            if (firstLong == used)
                firstLong = i;
            continue;
        }
        for (; filled < (1u << length); filled *= 2)
            std::memcpy(table + filled, table, filled * sizeof *table);
        table[r] = symbolEntry(kind, symbol) | length;
    }
    for (; filled <= rootMask; filled *= 2)
        std::memcpy(table + filled, table, filled * sizeof *table);
    // Longer codes: those sharing their first root bits lie next to each other in code order,
    // the longest last, and share a subtable as wide as the longest needs.
    int next = 1 << root;
    for (int i = firstLong; i < used;) {
        const unsigned prefix = reversed[size_t(i)] & rootMask;
        int end = i + 1;
        while (end < used && (reversed[size_t(end)] & rootMask) == prefix)
            ++end;
        const unsigned subBits = lengths[sorted[size_t(end - 1)]] - unsigned(root);
        if (next + (1 << subBits) > capacity)
            return false; // cannot happen for a code that passed the checks above
        table[prefix] = inflateEntry(unsigned(root), subBits, entrySubtable, unsigned(next));
        for (; i < end; ++i) {
            const unsigned symbol = sorted[size_t(i)], length = lengths[symbol] - unsigned(root);
            const quint32 entry = symbolEntry(kind, symbol) | length;
            for (unsigned at = reversed[size_t(i)] >> root; at < (1u << subBits); at += 1u << length)
                table[next + int(at)] = entry;
        }
        next += 1 << subBits;
    }
    return true;
}

inline quint64 loadLittleEndian64(const uchar *p)
{
    quint64 word;
    std::memcpy(&word, p, 8);
    return qFromLittleEndian(word);
}

// Copies `length` bytes from `distance` back, which may overlap what it writes; writes up to 16
// bytes past the end (the buffer has room there, and later output overwrites them).
Q_ALWAYS_INLINE void copyMatch(uchar *out, unsigned distance, unsigned length)
{
    const uchar *from = out - distance;
    uchar *const end = out + length;
    if (distance >= 16) {
        do {
            std::memcpy(out, from, 16);
            out += 16;
            from += 16;
        } while (out < end);
        return;
    }
    if (distance == 1) {
        const quint64 run = 0x0101010101010101ull * *from;
        do {
            std::memcpy(out, &run, 8);
            out += 8;
        } while (out < end);
        return;
    }
    if (distance < 8) {
        // A period shorter than a word: repeat it up to the first multiple of the distance of
        // at least 8 bytes, a word at a time (each word has `distance` right bytes in front),
        // then copy words from that far back.
        static constexpr std::array<quint8, 8> widened = {0, 8, 8, 9, 8, 10, 12, 14};
        uchar *const patternEnd = out + widened[distance];
        do {
            quint64 word;
            std::memcpy(&word, from, 8);
            std::memcpy(out, &word, 8);
            out += distance;
            from += distance;
        } while (out < patternEnd);
        from = out - widened[distance];
    }
    while (out < end) {
        std::memcpy(out, from, 8);
        out += 8;
        from += 8;
    }
}

} // namespace

struct RFBInflater::Tables
{
    std::array<quint32, lengthTableSize> literalLength;
    std::array<quint32, distanceTableSize> distance;
    std::array<quint32, 1 << codeLengthRootBits> codeLength;
    std::array<quint8, 286 + 30> lengths; // a dynamic block's code lengths as they are read
};

namespace {

const RFBInflater::Tables &fixedInflateTables()
{
    static const std::unique_ptr<RFBInflater::Tables> tables = [] {
        auto t = std::make_unique<RFBInflater::Tables>();
        std::array<quint8, 288> lengths;
        std::fill(lengths.begin(), lengths.begin() + 144, 8);
        std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
        std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
        std::fill(lengths.begin() + 280, lengths.end(), 8);
        buildInflateTable(lengths.data(), 288, CodeKind::literalLength, t->literalLength.data(),
                          lengthRootBits, lengthTableSize);
        std::fill(lengths.begin(), lengths.begin() + 32, 5);
        buildInflateTable(lengths.data(), 32, CodeKind::distance, t->distance.data(),
                          distanceRootBits, distanceTableSize);
        return t;
    }();
    return *tables;
}

} // namespace

RFBInflater::RFBInflater() = default;
RFBInflater::~RFBInflater() = default;

void RFBInflater::setInput(const uchar *input, qsizetype size)
{
    m_in = input;
    m_inEnd = input ? input + std::max<qsizetype>(size, 0) : input;
    m_starved = false;
}

void RFBInflater::refillByBytes()
{
    if (m_inEnd - m_in >= 8) {
        m_bits |= loadLittleEndian64(m_in) << m_bitCount;
        m_in += (63 - m_bitCount) >> 3;
        m_bitCount |= 56;
        m_bits = lowBits(m_bits, m_bitCount);
        return;
    }
    while (m_bitCount < 56 && m_in < m_inEnd) {
        m_bits |= quint64(*m_in++) << m_bitCount;
        m_bitCount += 8;
    }
}

RFBInflater::Stop RFBInflater::fail()
{
    m_mode = Mode::failed;
    return Stop::failed;
}

void RFBInflater::endBlock()
{
    if (m_finalBlock) {
        // The trailer starts at the next byte.
        m_bits >>= m_bitCount & 7;
        m_bitCount &= ~7u;
        m_mode = Mode::done;
    } else {
        m_mode = Mode::blockHeader;
    }
}

void RFBInflater::slide()
{
    const qsizetype keep = std::min(windowSize, m_write - m_validFrom);
    std::memmove(m_buffer.get() + windowSize - keep, m_buffer.get() + m_write - keep, size_t(keep));
    m_validFrom = windowSize - keep;
    m_read = m_write = windowSize;
}

RFBInflater::Stop RFBInflater::decode()
{
    if (!m_buffer)
        m_buffer.reset(new uchar[size_t(inflateBufferSize)]);
    auto drop = [this](unsigned count) {
        m_bits >>= count;
        m_bitCount -= count;
    };
    while (true) {
        switch (m_mode) {
        case Mode::header: {
            refillByBytes();
            if (m_bitCount < 16)
                return Stop::starved;
            const unsigned cmf = unsigned(m_bits & 0xFF), flg = unsigned((m_bits >> 8) & 0xFF);
            // Deflate with a window of at most 32 KiB, the check bits right, no preset dictionary.
            if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20))
                return fail();
            drop(16);
            m_mode = Mode::blockHeader;
            break;
        }
        case Mode::blockHeader: {
            if (m_bitCount < 3)
                refillByBytes();
            if (m_bitCount < 3)
                return Stop::starved;
            m_finalBlock = m_bits & 1;
            const unsigned type = unsigned(m_bits >> 1) & 3;
            drop(3);
            if (type == 0) {
                drop(m_bitCount & 7); // a stored block starts at the next byte
                m_mode = Mode::storedLength;
            } else if (type == 1) {
                m_codesIn = &fixedInflateTables();
                m_mode = Mode::codes;
            } else if (type == 2) {
                m_mode = Mode::tableCounts;
            } else {
                return fail();
            }
            break;
        }
        case Mode::storedLength: {
            if (m_bitCount < 32)
                refillByBytes();
            if (m_bitCount < 32)
                return Stop::starved;
            const quint32 length = quint32(m_bits & 0xFFFF), check = quint32(m_bits >> 16) & 0xFFFF;
            if (length != (~check & 0xFFFF))
                return fail();
            drop(32);
            m_storedLeft = length;
            m_mode = Mode::stored;
            break;
        }
        case Mode::stored: {
            uchar *const buffer = m_buffer.get();
            // Whole bytes already in the bit buffer first, then straight from the input.
            while (m_storedLeft > 0 && m_bitCount >= 8 && m_write < outputAreaEnd) {
                buffer[m_write++] = uchar(m_bits);
                drop(8);
                --m_storedLeft;
            }
            if (m_bitCount == 0) {
                const qsizetype count = std::min({qsizetype(m_storedLeft), qsizetype(m_inEnd - m_in),
                                                  outputAreaEnd - m_write});
                if (count > 0) {
                    std::memcpy(buffer + m_write, m_in, size_t(count));
                    m_in += count;
                    m_write += count;
                    m_storedLeft -= quint32(count);
                }
            }
            if (m_storedLeft > 0)
                return m_write >= outputAreaEnd ? Stop::outputFull : Stop::starved;
            endBlock();
            break;
        }
        case Mode::tableCounts: {
            if (m_bitCount < 14)
                refillByBytes();
            if (m_bitCount < 14)
                return Stop::starved;
            m_lengthCount = int(m_bits & 31) + 257;
            m_distanceCount = int((m_bits >> 5) & 31) + 1;
            m_codeLengthCount = int((m_bits >> 10) & 15) + 4;
            if (m_lengthCount > 286 || m_distanceCount > 30)
                return fail();
            drop(14);
            if (!m_tables)
                m_tables = std::make_unique<Tables>();
            m_lengthsDone = 0;
            m_mode = Mode::codeLengthLengths;
            break;
        }
        case Mode::codeLengthLengths: {
            std::array<quint8, 286 + 30> &lengths = m_tables->lengths;
            while (m_lengthsDone < m_codeLengthCount) {
                if (m_bitCount < 3)
                    refillByBytes();
                if (m_bitCount < 3)
                    return Stop::starved;
                lengths[codeLengthOrder[size_t(m_lengthsDone++)]] = quint8(m_bits & 7);
                drop(3);
            }
            for (int i = m_codeLengthCount; i < 19; ++i)
                lengths[codeLengthOrder[size_t(i)]] = 0;
            if (!buildInflateTable(lengths.data(), 19, CodeKind::codeLength,
                                   m_tables->codeLength.data(), codeLengthRootBits,
                                   int(m_tables->codeLength.size())))
                return fail();
            m_lengthsDone = 0;
            m_mode = Mode::codeLengths;
            break;
        }
        case Mode::codeLengths: {
            std::array<quint8, 286 + 30> &lengths = m_tables->lengths;
            const int total = m_lengthCount + m_distanceCount;
            while (m_lengthsDone < total) {
                if (m_bitCount < 14)
                    refillByBytes();
                const quint32 entry = m_tables->codeLength[size_t(m_bits & 127)];
                const unsigned bits = entryBits(entry);
                if (bits > m_bitCount)
                    return Stop::starved;
                if (entry & entryInvalid)
                    return fail();
                const unsigned symbol = entryValue(entry);
                if (symbol < 16) {
                    lengths[size_t(m_lengthsDone++)] = quint8(symbol);
                    drop(bits);
                    continue;
                }
                // 16: the previous length 3-6 times; 17: zero 3-10 times; 18: zero 11-138 times.
                const unsigned extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
                if (bits + extra > m_bitCount)
                    return Stop::starved;
                const int repeat = int((m_bits >> bits) & ((1u << extra) - 1)) + (symbol == 18 ? 11 : 3);
                if (symbol == 16 && m_lengthsDone == 0)
                    return fail();
                if (m_lengthsDone + repeat > total)
                    return fail();
                const quint8 value = symbol == 16 ? lengths[size_t(m_lengthsDone - 1)] : 0;
                std::fill_n(lengths.begin() + m_lengthsDone, repeat, value);
                m_lengthsDone += repeat;
                drop(bits + extra);
            }
            if (lengths[256] == 0) // a block must be able to end
                return fail();
            if (!buildInflateTable(lengths.data(), m_lengthCount, CodeKind::literalLength,
                                   m_tables->literalLength.data(), lengthRootBits, lengthTableSize) ||
                !buildInflateTable(lengths.data() + m_lengthCount, m_distanceCount, CodeKind::distance,
                                   m_tables->distance.data(), distanceRootBits, distanceTableSize))
                return fail();
            m_codesIn = m_tables.get();
            m_mode = Mode::codes;
            break;
        }
        case Mode::codes: {
            const Stop stop = decodeCodes();
            if (stop != Stop::blockEnded)
                return stop;
            break;
        }
        case Mode::done: return Stop::ended;
        case Mode::failed: return Stop::failed;
        }
    }
}

RFBInflater::Stop RFBInflater::decodeCodes()
{
    const quint32 *const lengthTable = m_codesIn->literalLength.data();
    const quint32 *const distanceTable = m_codesIn->distance.data();
    constexpr quint64 lengthMask = (1u << lengthRootBits) - 1;
    constexpr quint64 distanceMask = (1u << distanceRootBits) - 1;
    uchar *const buffer = m_buffer.get();
    const uchar *const validStart = buffer + m_validFrom;
    // A whole match fits before the area's end from here on.
    uchar *const lastStart = buffer + outputAreaEnd - maximumMatch;
    uchar *out = buffer + m_write;
    const uchar *in = m_in;
    const uchar *const inEnd = m_inEnd;
    quint64 bits = m_bits;
    unsigned count = m_bitCount;
    Stop stop = Stop::starved;

    // While 8 input bytes and a whole match's room remain, nothing is checked per symbol: a
    // refill gives at least 56 bits, and a length with its distance takes at most 48
    // (15 + 5 + 15 + 13), three literals at most 45. The refill loads a whole word and keeps
    // the bytes that fit; bits of the next byte may sit above `count`, and are loaded again
    // in their place later. Only the low 6 bits of `count` are kept exact here: a whole entry
    // is subtracted, whose low byte is its code length. The loop ends with the refill for the
    // next symbol and that symbol's root entry, once it has checked that 8 input bytes remain.
    if (inEnd - in >= 8 && out <= lastStart) {
        const uchar *const inLast = inEnd - 8;
        auto refill = [&] {
            bits |= loadLittleEndian64(in) << (count & 63);
            in += (~count & 63) >> 3;
            count |= 56;
        };
        refill();
        quint32 entry = lengthTable[bits & lengthMask];
        while (true) {
            if (entry & entryLiteral) {
                bits >>= entry & 63;
                count -= entry;
                *out++ = uchar(entryValue(entry));
                entry = lengthTable[bits & lengthMask];
                if (entry & entryLiteral) {
                    bits >>= entry & 63;
                    count -= entry;
                    *out++ = uchar(entryValue(entry));
                    entry = lengthTable[bits & lengthMask];
                    if (entry & entryLiteral) {
                        bits >>= entry & 63;
                        count -= entry;
                        *out++ = uchar(entryValue(entry));
                    }
                }
            } else {
                if (entry & entrySubtable) {
                    bits >>= lengthRootBits;
                    count -= lengthRootBits;
                    entry = lengthTable[entryValue(entry) + lowBits(bits, entryExtra(entry))];
                }
                bits >>= entry & 63;
                count -= entry;
                if (entry & entryLiteral) {
                    *out++ = uchar(entryValue(entry));
                } else if (Q_UNLIKELY(entry & (entryEndOfBlock | entryInvalid))) {
                    stop = entry & entryInvalid ? Stop::failed : Stop::blockEnded;
                    count &= 63;
                    goto leave;
                } else {
                    const unsigned length = entryValue(entry) + unsigned(lowBits(bits, entryExtra(entry)));
                    bits >>= entryExtra(entry);
                    count -= entryExtra(entry);
                    entry = distanceTable[bits & distanceMask];
                    if (entry & entrySubtable) {
                        bits >>= distanceRootBits;
                        count -= distanceRootBits;
                        entry = distanceTable[entryValue(entry) + lowBits(bits, entryExtra(entry))];
                    }
                    bits >>= entry & 63;
                    count -= entry;
                    const unsigned distance = entryValue(entry) + unsigned(lowBits(bits, entryExtra(entry)));
                    bits >>= entryExtra(entry);
                    count -= entryExtra(entry);
                    if (Q_UNLIKELY((entry & entryInvalid) || distance > unsigned(out - validStart))) {
                        stop = Stop::failed;
                        count &= 63;
                        goto leave;
                    }
                    copyMatch(out, distance, length);
                    out += length;
                }
            }
            // The next refill reads 8 bytes at `in`.
            if (in > inLast || out > lastStart)
                break;
            refill();
            entry = lengthTable[bits & lengthMask];
        }
        count &= 63;
    }
    // Near the end of the input or of the output area, one symbol at a time, taken only once
    // all its bits (code, extra bits, distance) are in hand.
    while (true) {
        if (out > lastStart) {
            stop = Stop::outputFull;
            break;
        }
        while (count < 56 && in < inEnd) {
            bits |= quint64(*in++) << count;
            count += 8;
        }
        quint64 b = bits;
        unsigned c = count;
        const std::optional<quint32> lengthCode = takeCode(lengthTable, lengthRootBits, b, c);
        if (!lengthCode)
            break;
        quint32 entry = *lengthCode;
        if (entry & entryLiteral) {
            *out++ = uchar(entryValue(entry));
            bits = b;
            count = c;
            continue;
        }
        if (entry & entryInvalid) {
            stop = Stop::failed;
            break;
        }
        if (entry & entryEndOfBlock) {
            bits = b;
            count = c;
            stop = Stop::blockEnded;
            break;
        }
        const std::optional<unsigned> length = takeExtra(entry, b, c);
        if (!length)
            break;
        const std::optional<quint32> distanceCode = takeCode(distanceTable, distanceRootBits, b, c);
        if (!distanceCode)
            break;
        entry = *distanceCode;
        if (entry & entryInvalid) {
            stop = Stop::failed;
            break;
        }
        const std::optional<unsigned> distance = takeExtra(entry, b, c);
        if (!distance)
            break;
        if (*distance > unsigned(out - validStart)) {
            stop = Stop::failed;
            break;
        }
        bits = b;
        count = c;
        copyMatch(out, *distance, *length);
        out += *length;
    }

leave:
    // Bits past `count` may belong to this input only; the next input must find zeros there.
    m_bits = lowBits(bits, count);
    m_bitCount = count;
    m_in = in;
    m_write = out - buffer;
    if (stop == Stop::failed)
        return fail();
    if (stop == Stop::blockEnded)
        endBlock();
    return stop;
}

RFBInflater::Result RFBInflater::pull(uchar *output, qint64 room)
{
    Result result;
    qint64 written = 0;
    while (written < room) {
        const qint64 ready = std::min<qint64>(m_write - m_read, room - written);
        if (ready > 0) {
            std::memcpy(output + written, m_buffer.get() + m_read, size_t(ready));
            m_read += ready;
            written += ready;
            continue;
        }
        if (m_mode == Mode::failed) {
            result = {Status::zlibFailure, Z_DATA_ERROR};
            break;
        }
        if (m_mode == Mode::done) {
            // The Adler-32 trailer follows the final block; anything after it is an error.
            while (m_trailerLeft > 0 && m_bitCount >= 8) {
                m_bits >>= 8;
                m_bitCount -= 8;
                --m_trailerLeft;
            }
            const qsizetype skipped = std::min<qsizetype>(m_trailerLeft, m_inEnd - m_in);
            m_in += skipped;
            m_trailerLeft -= int(skipped);
            const qint64 leftover = qint64(m_bitCount / 8) + qint64(m_inEnd - m_in);
            if (leftover > 0)
                result = {Status::endedEarly, Z_STREAM_END, 0, leftover};
            break;
        }
        if (m_starved)
            break;
        if (m_write > slideAt)
            slide();
        m_starved = decode() == Stop::starved;
    }
    result.produced = written;
    return result;
}

void RFBInflateReader::begin(RFBInflater &inflater, const uchar *input, qsizetype size)
{
    if (!m_window)
        m_window.reset(new uchar[size_t(windowSize)]);
    m_inflater = &inflater;
    m_inflater->setInput(input, size);
    m_begin = m_end = 0;
    m_produced = 0;
    m_failure = {};
    m_drained = false;
}

bool RFBInflateReader::refill(qsizetype count)
{
    if (count > maximumTake || m_failure.status != RFBInflater::Status::ok || m_drained)
        return false;
    const qsizetype kept = m_end - m_begin;
    if (m_begin > 0) {
        std::memmove(m_window.get(), m_window.get() + m_begin, size_t(kept));
        m_begin = 0;
        m_end = kept;
    }
    while (m_end < count) {
        const RFBInflater::Result step = m_inflater->pull(m_window.get() + m_end, windowSize - m_end);
        m_end += qsizetype(step.produced);
        m_produced += step.produced;
        if (step.status != RFBInflater::Status::ok) {
            m_failure = step;
            return false;
        }
        if (step.produced == 0) {
            m_drained = true; // the input is used up and zlib holds nothing more of it
            return false;
        }
    }
    return true;
}

RFBInflater::Result RFBInflateReader::finish(qint64 limit)
{
    RFBInflater::Result result = m_failure;
    while (result.status == RFBInflater::Status::ok) {
        if (m_produced > limit) {
            result = {RFBInflater::Status::overLimit, Z_OK};
            break;
        }
        // What is left is only counted: the window's start is as good a place as any.
        m_begin = m_end = 0;
        const RFBInflater::Result step = m_inflater->pull(m_window.get(), windowSize);
        m_produced += step.produced;
        if (step.status != RFBInflater::Status::ok)
            result = step;
        else if (step.produced == 0)
            break;
    }
    m_inflater->setInput(nullptr, 0);
    m_inflater = nullptr;
    m_begin = m_end = 0;
    result.produced = m_produced;
    return result;
}

} // namespace halvane
