#pragma once

#include "core/async/CancellationToken.h"

#include <QList>

#include <functional>

namespace halvane {

// The hole rule of backup packages: a file's data is looked at in blocks of 4 KiB at
// multiples of 4 KiB of the file, and every such block that holds only zeros is a hole (it
// takes no space on the volume). The export leaves such runs out of the compressed data, the
// restore never writes them, and re-sparsifying deallocates them.
namespace sparsefiles {

inline constexpr qint64 BlockSize = 4096;

struct Extent
{
    qint64 offset = 0;
    qint64 length = 0;
    bool operator==(const Extent &) const = default;
};

// Whether `length` bytes at `data` are all zero.
bool isZero(const char *data, qint64 length);

// The stretches of the open file `fd` (of `size` bytes) that may hold data, from SEEK_DATA
// and SEEK_HOLE; the whole file where the file system cannot tell. Throws FileError.
QList<Extent> dataExtents(int fd, qint64 size, const QString &path);

// Writes one stretch of a file, from `start` on, through `sink`, leaving out every whole
// block that holds only zeros. Bytes of a block the stretch covers only in part are written
// when any of them is not zero, so stretches that meet inside a block can be written apart.
class StretchWriter
{
public:
    // Called with the file offset and the bytes to write there; may throw.
    using Sink = std::function<void(qint64 offset, const char *data, qint64 length)>;

    StretchWriter(Sink sink, qint64 start);

    void write(const char *data, qint64 length);
    void skipZeros(qint64 length);
    // Writes what is left of a partly covered last block.
    void finish();

    qint64 offset() const { return m_offset; }

private:
    void flushPending();

    Sink m_sink;
    qint64 m_offset;
    qint64 m_pendingStart = 0; // the partly covered block's bytes from here to m_offset
    bool m_pendingData = false;
    char m_pending[BlockSize];
};

// Deallocates the zero blocks of a file (its size and contents stay): reads only the file's
// data extents, in chunks of 1 MiB, checking `token` before each. Returns the bytes
// deallocated; 0 for a file that cannot be opened. Throws only CancelledError.
qint64 punchZeroBlocks(const QString &path, const CancellationToken &token);

} // namespace sparsefiles

} // namespace halvane
