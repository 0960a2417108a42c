/*
 * Finds and handles all-zero 4 KiB blocks at block-aligned file offsets. dataExtents asks the file
 * system which stretches may hold data. StretchWriter turns bytes fed through write and skipZeros,
 * in file order and ended by finish, into sink calls that leave out zero blocks, buffering a
 * partly covered block in m_pending. punchZeroBlocks combines dataExtents and isZero to deallocate
 * the zero blocks of an existing file in place.
 */
#include "services/backup/SparseFiles.h"

#include "core/files/FileIO.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::sparsefiles {

namespace {

constexpr qint64 sparseChunkSize = 1024 * 1024;

qint64 sparseBlockEnd(qint64 offset)
{
    // The next block boundary after offset, even when offset is already on one: 4096 gives 8192,
    // 100 gives 4096.
    return (offset / BlockSize + 1) * BlockSize;
}

} // namespace

bool isZero(const char *data, qint64 length)
{
    // Comparing the bytes with themselves one further on keeps to memcmp's vector loop.
    return length <= 0 || (data[0] == 0 && std::memcmp(data, data + 1, size_t(length - 1)) == 0);
}

QList<Extent> dataExtents(int fd, qint64 size, const QString &path)
{
    QList<Extent> extents;
    qint64 offset = 0;
    while (offset < size) {
        const off_t data = ::lseek(fd, off_t(offset), SEEK_DATA);
        if (data < 0) {
            // ENXIO means no data lies at or after offset.
            if (errno == ENXIO)
                break; // only a hole up to the end
            // Where SEEK_DATA is not supported, the rest of the file is reported as one extent, so
            // callers read it all.
            if (errno == EINVAL || errno == EOPNOTSUPP) {
                extents.append({offset, size - offset});
                break;
            }
            throw FileError::fromErrno(errno, path, FileError::Kind::ReadFailed);
        }
        if (qint64(data) >= size)
            break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            throw FileError::fromErrno(errno, path, FileError::Kind::ReadFailed);
        const qint64 end = std::min(qint64(hole), size);
        // A hole at or before the data would leave offset where it is; the scan ends instead.
        if (end <= qint64(data))
            break;
        extents.append({qint64(data), end - qint64(data)});
        offset = end;
    }
    return extents;
}

StretchWriter::StretchWriter(Sink sink, qint64 start)
    : m_sink(std::move(sink)), m_offset(start), m_pendingStart(start)
{
}

void StretchWriter::flushPending()
{
    // An all-zero partial block is dropped; only the bytes from m_pendingStart to m_offset are
    // written, so a stretch that starts or ends inside a block writes just its own part.
    if (m_pendingData && m_offset > m_pendingStart)
        m_sink(m_pendingStart, m_pending, m_offset - m_pendingStart);
    m_pendingStart = m_offset;
    m_pendingData = false;
}

void StretchWriter::write(const char *data, qint64 length)
{
    while (length > 0) {
        // A block is partly collected: the offset is off a boundary or bytes of this block are
        // already pending.
        if (m_offset % BlockSize != 0 || m_offset != m_pendingStart) {
            // Inside a block: collect it until its end.
            const qint64 take = std::min(length, sparseBlockEnd(m_offset) - m_offset);
            std::memcpy(m_pending + (m_offset - m_pendingStart), data, size_t(take));
            m_pendingData = m_pendingData || !isZero(data, take);
            m_offset += take;
            data += take;
            length -= take;
            if (m_offset % BlockSize == 0)
                flushPending();
            continue;
        }
        // Whole blocks: runs of blocks with data go out in one write each.
        const qint64 whole = length / BlockSize * BlockSize;
        qint64 runStart = -1;
        for (qint64 at = 0; at < whole; at += BlockSize) {
            const bool zero = isZero(data + at, BlockSize);
            if (!zero && runStart < 0)
                runStart = at;
            if (zero && runStart >= 0) {
                m_sink(m_offset + runStart, data + runStart, at - runStart);
                runStart = -1;
            }
        }
        if (runStart >= 0)
            m_sink(m_offset + runStart, data + runStart, whole - runStart);
        m_offset += whole;
        // The leftover tail starts a fresh pending block at the new boundary.
        m_pendingStart = m_offset;
        data += whole;
        length -= whole;
        if (length > 0) {
            std::memcpy(m_pending, data, size_t(length));
            m_pendingData = !isZero(data, length);
            m_offset += length;
            length = 0;
        }
    }
}

void StretchWriter::skipZeros(qint64 length)
{
    if (length <= 0)
        return;
    // Fills the rest of a partly collected block with zeros and leaves m_pendingData as it was, so
    // nonzero bytes already pending are still written.
    if (m_offset % BlockSize != 0 || m_offset != m_pendingStart) {
        const qint64 take = std::min(length, sparseBlockEnd(m_offset) - m_offset);
        std::memset(m_pending + (m_offset - m_pendingStart), 0, size_t(take));
        m_offset += take;
        length -= take;
        if (m_offset % BlockSize == 0)
            flushPending();
    }
    if (length <= 0)
        return;
    const qint64 whole = length / BlockSize * BlockSize;
    // Whole zero blocks only advance the offset; nothing reaches the sink.
    m_offset += whole;
    m_pendingStart = m_offset;
    const qint64 rest = length - whole;
    if (rest > 0) {
        std::memset(m_pending, 0, size_t(rest));
        m_pendingData = false;
        m_offset += rest;
    }
}

void StretchWriter::finish()
{
    flushPending();
}

qint64 punchZeroBlocks(const QString &path, const CancellationToken &token)
{
    // O_NOFOLLOW refuses a symbolic link at path.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    void *memory = nullptr;
    if (::posix_memalign(&memory, size_t(BlockSize), size_t(sparseChunkSize)) != 0) {
        ::close(fd);
        return 0;
    }
    const auto release = [&] {
        std::free(memory);
        ::close(fd);
    };
    auto *buffer = static_cast<char *>(memory);
    qint64 total = 0;
    bool punchRefused = false;
    qint64 runStart = -1; // an open run of zero blocks, or -1
    const auto punch = [&](qint64 end) {
        // After one refused punch, no further punch is tried and the scan stops.
        if (runStart >= 0 && end > runStart && !punchRefused) {
            if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, runStart, end - runStart) == 0)
                total += end - runStart;
            else
                punchRefused = true;
        }
        runStart = -1;
    };
    QList<Extent> extents;
    struct stat info {};
    // If fstat fails, st_size stays 0, so no block is looked at and 0 is returned.
    if (::fstat(fd, &info) == 0) {
        try {
            extents = dataExtents(fd, qint64(info.st_size), path);
        } catch (const std::exception &) {
            // When the extents cannot be found, the whole file is scanned.
            extents = {{0, qint64(info.st_size)}};
        }
    }
    // Only blocks that lie wholly inside the file count: a short last block stays.
    const qint64 wholeEnd = qint64(info.st_size) / BlockSize * BlockSize;
    for (const Extent &extent : extents) {
        // The extent's start is moved down to a block boundary so its first block is checked
        // whole.
        qint64 offset = extent.offset / BlockSize * BlockSize;
        const qint64 end = std::min(extent.offset + extent.length, wholeEnd);
        while (offset < end && !punchRefused) {
            if (token.isCancelled()) {
                release();
                throw CancelledError();
            }
            const qint64 wanted = std::min(sparseChunkSize, end - offset);
            ssize_t count = 0;
            do {
                count = ::pread(fd, buffer, size_t(wanted), offset);
            } while (count < 0 && errno == EINTR);
            if (count <= 0)
                break;
            // A short read keeps only its whole blocks; a read of less than one block ends this
            // extent.
            const qint64 blocks = qint64(count) / BlockSize;
            for (qint64 block = 0; block < blocks; ++block) {
                const qint64 at = offset + block * BlockSize;
                if (isZero(buffer + block * BlockSize, BlockSize)) {
                    if (runStart < 0)
                        runStart = at;
                } else {
                    punch(at);
                }
            }
            offset += blocks * BlockSize;
            if (blocks == 0)
                break;
        }
        // Closes a zero run that reaches the end of the extent, so runs never span two extents.
        punch(std::min(offset, end));
    }
    release();
    return total;
}

} // namespace halvane::sparsefiles
