#pragma once

#include <QByteArray>

namespace halvane {

// Deflate blocks that stand for runs of zero bytes, written without compressing anything.
//
// A run is cut into blocks of at most MaximumBlockZeros zeros. Each block is one dynamic
// Huffman block whose only codes are the literal 0, the length 258 at distance 1 and the end
// of block (two bits for every 258 zeros, deflate's best ratio), followed by an empty stored
// block so that it ends on a byte boundary. A block refers to nothing before it, so it can be
// put between any two byte-aligned blocks of a deflate stream; every inflater reads it as
// zeros. The reader of a backup package recognises these blocks in the compressed bytes and
// turns them into holes without inflating them.
namespace DeflateZeroRuns {

inline constexpr quint64 MaximumBlockZeros = 1024 * 1024;
// Compressed bytes of the longest block, with room to spare: what the recogniser needs to
// see at once.
inline constexpr qsizetype LongestBlockBytes = 2048;

// Appends the blocks for `count` zeros (none for 0).
void appendRun(QByteArray &out, quint64 count);

// The last block of every stream the writer makes: an empty final block with fixed codes.
QByteArray finalBlock();

struct Recognition
{
    // Match: `consumed` bytes are one zero block standing for `zeros` zeros.
    enum class Outcome { NoMatch, NeedMore, Match };
    Outcome outcome = Outcome::NoMatch;
    qsizetype consumed = 0;
    quint64 zeros = 0;
};

// Whether the bytes at a byte-aligned block boundary of a deflate stream begin with one zero
// block. NeedMore when they might, but `available` ends first and more input follows
// (`atEnd` false); never for blocks longer than LongestBlockBytes. Pure.
Recognition recognize(const uchar *data, qsizetype available, bool atEnd);

// The CRC-32 of the bytes behind `crc` followed by `count` zeros, in a few dozen steps
// whatever the count.
quint32 crc32AppendZeros(quint32 crc, quint64 count);

} // namespace DeflateZeroRuns

} // namespace halvane
