/*
 * Opens, creates and serves one image file of a disk stack: either a layer image, with a header
 * and a per-cluster allocation bitmap, or a raw image that holds every byte of its size. open()
 * and create() take a non-blocking flock (exclusive for writing, shared for reading) and load the
 * header and bitmap into memory. After that, runAt(), mayHoldData() and isClusterAllocated()
 * answer from the in-memory bitmap, while the read and write methods go straight to the descriptor
 * through readExactly() and writeExactly(). writeCluster() writes data before its bitmap bit.
 * grow() writes the new bitmap, syncs, writes the header, syncs, and only then replaces m_header
 * and m_bitmap.
 */
#include "platform/diskimage/LayerFile.h"

#include "platform/diskimage/DiskImageError.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::diskimage {

namespace {

// Raw images are counted in blocks of this size, and open() refuses a raw file whose length is not
// a multiple of it.
constexpr quint32 RawBlockSize = 512;

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

quint64 roundUp(quint64 value, quint64 multiple)
{
    // Example: roundUp(4100, 512) = (4100 + 511) / 512 * 512 = 9 * 512 = 4608.
    return (value + multiple - 1) / multiple * multiple;
}

void lockOrThrow(int fd, LayerFile::Access access, const QString &path)
{
    // LOCK_NB makes a conflicting lock held through another open file fail at once with
    // EWOULDBLOCK instead of waiting; a call cut short by a signal is retried.
    const int operation = (access == LayerFile::Access::readWrite ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while (::flock(fd, operation) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            throw makeError(ErrorCode::inUse, path);
        throw makeSystemError(errno, path);
    }
}

// This is the real length on disk, which can exceed the length the header requires.
quint64 fileSizeOf(int fd, const QString &path)
{
    struct stat info = {};
    if (::fstat(fd, &info) != 0)
        throw makeSystemError(errno, path);
    return quint64(info.st_size);
}

} // namespace

LayerFile::LayerFile(QString path, int fd, Kind kind, Access access)
    : m_path(std::move(path)), m_fd(fd), m_kind(kind), m_access(access)
{
}

LayerFile::~LayerFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::shared_ptr<LayerFile> LayerFile::open(const QString &path, Access access)
{
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_CLOEXEC keeps the descriptor out of
    // child processes.
    const int flags = O_CLOEXEC | O_NOFOLLOW | (access == Access::readWrite ? O_RDWR : O_RDONLY);
    int fd = -1;
    do {
        fd = ::open(nativePath(path).constData(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw makeSystemError(errno, path);
    // Owns the descriptor from here on, so every failure below closes it.
    std::shared_ptr<LayerFile> file(new LayerFile(path, fd, Kind::raw, access));

    // The type check, the lock and every later read use this one descriptor, so they all concern
    // the same file even if the path is replaced meanwhile.
    struct stat info = {};
    if (::fstat(fd, &info) != 0)
        throw makeSystemError(errno, path);
    if (!S_ISREG(info.st_mode))
        throw makeError(ErrorCode::notRegularFile, path);
    // The lock is taken before the header is read, so a writer holding the exclusive lock cannot
    // be changing it underneath.
    lockOrThrow(fd, access, path);

    const quint64 fileSize = quint64(info.st_size);
    // Reads at most the 4096 header bytes; a shorter file yields a shorter buffer. Example: a
    // 1024-byte file reads all 1024 bytes.
    QByteArray head(int(std::min<quint64>(fileSize, LayerImageHeader::HeaderSize)), '\0');
    file->readExactly(0, head.data(), quint64(head.size()));
    // Once the magic is present, a header that fails to decode is an error; such a file never
    // falls back to raw.
    if (LayerImageHeader::hasMagic(head)) {
        QString problem;
        const auto header = LayerImageHeader::decode(head, &problem);
        if (!header)
            throw makeError(ErrorCode::damaged, path, problem);
        file->m_kind = Kind::layered;
        file->m_header = *header;
        file->loadLayered(fileSize);
        return file;
    }
    // Without the magic, an .asif suffix in any case makes the file damaged instead of letting it
    // be read as raw.
    if (QFileInfo(path).suffix().compare(QLatin1String("asif"), Qt::CaseInsensitive) == 0)
        throw makeError(ErrorCode::damaged, path, QStringLiteral("it is not a Halvane layer image"));
    // Example: a 1,000,000-byte file is refused, since 1,000,000 % 512 = 64.
    if (fileSize % RawBlockSize != 0)
        throw makeError(ErrorCode::incompatible, path,
                        QStringLiteral("its size is not a multiple of %1 bytes").arg(RawBlockSize));
    file->m_rawSize = fileSize;
    return file;
}

std::shared_ptr<LayerFile> LayerFile::create(const QString &path, quint64 blockCount,
                                             quint32 clusterSize, quint32 blockSize)
{
    const auto header = LayerImageHeader::make(blockCount, clusterSize, blockSize);
    if (!header)
        throw makeError(ErrorCode::tooLarge, path);
    const QByteArray native = nativePath(path);
    int fd = -1;
    do {
        // O_EXCL makes the call fail when anything, including a symbolic link, already exists at
        // the path.
        fd = ::open(native.constData(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw makeSystemError(errno, path);
    // From here the object owns fd, so resetting it closes the descriptor and drops the lock.
    std::shared_ptr<LayerFile> file(new LayerFile(path, fd, Kind::layered, Access::readWrite));
    try {
        lockOrThrow(fd, Access::readWrite, path);
        // The bitmap starts as zeros: extending the file leaves it a hole.
        if (::ftruncate(fd, off_t(header->requiredFileSize())) != 0)
            throw makeSystemError(errno, path);
        const QByteArray bytes = header->encode();
        file->writeExactly(0, bytes.constData(), quint64(bytes.size()));
        // The new size and header are on disk before create() returns.
        file->synchronize();
    } catch (...) {
        // The descriptor is closed before the unlink, and the original error is rethrown.
        file.reset();
        ::unlink(native.constData());
        throw;
    }
    file->m_header = *header;
    // The all-zero bitmap in memory matches the zeros of the hole on disk.
    file->m_bitmap.assign(header->bitmapSize, 0);
    return file;
}

void LayerFile::loadLayered(quint64 fileSize)
{
    // Called by open() after decode() has accepted the header; it makes sure the whole bitmap lies
    // inside the file before reading it.
    if (fileSize < m_header.requiredFileSize())
        throw makeError(ErrorCode::damaged, m_path, QStringLiteral("the file is cut short"));
    m_bitmap.assign(m_header.bitmapSize, 0);
    readExactly(m_header.bitmapOffset, reinterpret_cast<char *>(m_bitmap.data()), m_header.bitmapSize);
    // Bits past the last cluster must be clear, or growing would expose stale data.
    const quint64 usedBits = m_header.clusterCount() % 8;
    // Example: with 10 clusters, byte 1 uses bits 0 and 1, so usedBits is 2 and byte 1 >> 2 must
    // be zero. When the count is a multiple of 8, every bit of the last byte is used and nothing
    // is checked.
    if (usedBits != 0 && !m_bitmap.empty() && (m_bitmap.back() >> usedBits) != 0)
        throw makeError(ErrorCode::damaged, m_path,
                        QStringLiteral("the allocation bitmap marks clusters past the end"));
}

quint64 LayerFile::size() const
{
    // A layer image's size comes from its header, not from the file length.
    return m_kind == Kind::raw ? m_rawSize : m_header.virtualSize();
}

quint64 LayerFile::blockCount() const
{
    return m_kind == Kind::raw ? m_rawSize / RawBlockSize : m_header.blockCount;
}

quint32 LayerFile::blockSize() const
{
    return m_kind == Kind::raw ? RawBlockSize : m_header.blockSize;
}

quint32 LayerFile::clusterSize() const
{
    return m_kind == Kind::raw ? 0 : m_header.clusterSize;
}

bool LayerFile::isClusterAllocated(quint64 cluster) const
{
    // A raw image holds every byte, so every cluster counts as allocated.
    if (m_kind == Kind::raw)
        return true;
    // Clusters past the count read as unallocated. Example: cluster 13 is bit 5 of byte 1.
    return cluster < m_header.clusterCount() && (m_bitmap[cluster / 8] >> (cluster % 8)) & 1;
}

LayerFile::Run LayerFile::runAt(quint64 offset, quint64 maxLength) const
{
    Q_ASSERT(offset < size() && maxLength > 0);
    const quint64 length = std::min(maxLength, size() - offset);
    if (m_kind == Kind::raw)
        return {true, length};
    const quint64 clusterSize = m_header.clusterSize;
    quint64 cluster = offset / clusterSize;
    const bool allocated = isClusterAllocated(cluster);
    // This is the part of the first cluster from offset onward. Example with 64 KiB clusters:
    // offset 70000 lies in cluster 1, so covered starts at 131072 - 70000 = 61072.
    quint64 covered = (cluster + 1) * clusterSize - offset;
    // The run grows by whole clusters while their state matches; the last cluster may overshoot,
    // and the result is clipped to length.
    while (covered < length && isClusterAllocated(++cluster) == allocated)
        covered += clusterSize;
    return {allocated, std::min(covered, length)};
}

void LayerFile::readAllocated(quint64 offset, char *buffer, quint64 length) const
{
    // Cluster i is stored at dataOffset + i * clusterSize, so a virtual offset maps to the file by
    // adding dataOffset; raw offsets map one to one.
    const quint64 base = m_kind == Kind::raw ? 0 : m_header.dataOffset;
    readExactly(base + offset, buffer, length);
}

void LayerFile::writeAllocated(quint64 offset, const char *buffer, quint64 length)
{
    Q_ASSERT(isWritable());
    const quint64 base = m_kind == Kind::raw ? 0 : m_header.dataOffset;
    // The bitmap is not consulted, so the caller must already know the range is allocated.
    writeExactly(base + offset, buffer, length);
}

void LayerFile::writeCluster(quint64 cluster, const char *buffer)
{
    Q_ASSERT(isWritable() && m_kind == Kind::layered && cluster < m_header.clusterCount());
    writeExactly(m_header.dataOffset + cluster * m_header.clusterSize, buffer, m_header.clusterSize);
    // The data is in place before the bit says so; a crash in between loses only this write.
    m_bitmap[cluster / 8] |= quint8(1u << (cluster % 8));
    // If the bitmap byte cannot be written, the bit is cleared again so memory does not claim a
    // cluster the disk bitmap may not.
    try {
        writeBitmapByte(cluster / 8);
    } catch (...) {
        m_bitmap[cluster / 8] &= quint8(~(1u << (cluster % 8)));
        throw;
    }
}

void LayerFile::writeBitmapByte(quint64 index)
{
    // The whole byte is rewritten from memory, including the other seven clusters' current bits.
    writeExactly(m_header.bitmapOffset + index, reinterpret_cast<const char *>(&m_bitmap[index]), 1);
}

bool LayerFile::mayHoldData(quint64 offset, quint64 length) const
{
    if (length == 0 || offset >= size())
        return false;
    length = std::min(length, size() - offset);
    if (m_kind == Kind::raw) {
        // SEEK_DATA gives the first data at or after offset; the range holds data only if that
        // lies before its end.
        const off_t next = ::lseek(m_fd, off_t(offset), SEEK_DATA);
        if (next < 0)
            return errno != ENXIO; // ENXIO: only a hole follows; anything else: cannot tell
        return quint64(next) < offset + length;
    }
    const quint64 first = offset / m_header.clusterSize;
    // Example with 64 KiB clusters: offset 60000 and length 10000 touch clusters 0 and 1, since
    // 69999 / 65536 = 1.
    const quint64 last = (offset + length - 1) / m_header.clusterSize;
    for (quint64 cluster = first; cluster <= last; ++cluster) {
        // A zero byte at an 8-aligned cluster skips its eight clusters at once (+7 plus the loop's
        // increment); the test on last keeps all eight below last.
        if (cluster % 8 == 0 && last - cluster >= 8 && m_bitmap[cluster / 8] == 0) {
            cluster += 7;
            continue;
        }
        if (isClusterAllocated(cluster))
            return true;
    }
    return false;
}

void LayerFile::grow(quint64 newBlockCount)
{
    Q_ASSERT(isWritable());
    if (newBlockCount < blockCount())
        throw makeError(ErrorCode::incompatible, m_path, QStringLiteral("an image cannot shrink"));
    if (newBlockCount == blockCount())
        return;

    if (m_kind == Kind::raw) {
        // Raw images obey the same virtual size limit as layer images.
        if (newBlockCount > LayerImageHeader::MaximumVirtualSize / RawBlockSize)
            throw makeError(ErrorCode::tooLarge, m_path);
        const quint64 newSize = newBlockCount * RawBlockSize;
        // Extending leaves a hole that reads as zeros.
        if (::ftruncate(m_fd, off_t(newSize)) != 0)
            throw makeSystemError(errno, m_path);
        m_rawSize = newSize;
        return;
    }

    // make() keeps the cluster and block sizes and places the bitmap right after the new last
    // cluster.
    auto header = LayerImageHeader::make(newBlockCount, m_header.clusterSize, m_header.blockSize);
    if (!header)
        throw makeError(ErrorCode::tooLarge, m_path);
    // The new bitmap must not overwrite the one the current header still points to, unless
    // it is the same bitmap in the same place (the cluster count did not change).
    const quint64 oldBitmapEnd = m_header.bitmapOffset + m_header.bitmapSize;
    const bool inPlace = header->bitmapOffset == m_header.bitmapOffset
                         && header->bitmapSize == m_header.bitmapSize;
    // Example: 4 KiB clusters and 1 GiB give a 32768-byte bitmap at 4096 + 2^30. Growing by one
    // cluster would place the new bitmap only 4096 bytes later, inside the old one, so it moves to
    // the old end, which is already 512-aligned.
    if (!inPlace && header->bitmapOffset < oldBitmapEnd)
        header->bitmapOffset = roundUp(oldBitmapEnd, 512);

    // This is a copy, so m_bitmap stays valid for the old header if anything below throws.
    std::vector<quint8> bitmap = m_bitmap;
    bitmap.resize(header->bitmapSize, 0);

    const quint64 fileSize = fileSizeOf(m_fd, m_path);
    if (fileSize < header->requiredFileSize()
        && ::ftruncate(m_fd, off_t(header->requiredFileSize())) != 0)
        throw makeSystemError(errno, m_path);
    // Past the old end of the file the region is a hole and reads as zeros, so only the part
    // up to the last set byte needs writing; leftovers of an interrupted grow are overwritten.
    quint64 toWrite = bitmap.size();
    // When the file already reaches the bitmap offset, old bytes may lie there, so the whole
    // bitmap is written.
    if (fileSize <= header->bitmapOffset) {
        while (toWrite > 0 && bitmap[toWrite - 1] == 0)
            --toWrite;
    }
    writeExactly(header->bitmapOffset, reinterpret_cast<const char *>(bitmap.data()), toWrite);
    // The first sync puts the bitmap on disk before any header that points at it.
    synchronize();
    const QByteArray bytes = header->encode();
    writeExactly(0, bytes.constData(), quint64(bytes.size()));
    synchronize();

    // The old bitmap now lies among unallocated clusters; give its space back.
    const quint64 oldOffset = m_header.bitmapOffset;
    // Holes are punched only when the old bitmap lies wholly before the new one; the result is
    // ignored because the new header is already committed.
    if (!inPlace && oldBitmapEnd <= header->bitmapOffset && m_header.bitmapSize > 0)
        (void)::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(oldOffset),
                          off_t(m_header.bitmapSize));
    // Memory is updated last, so a throw above leaves the object describing the old layout.
    m_header = *header;
    m_bitmap = std::move(bitmap);
}

void LayerFile::synchronize()
{
    // The sync is retried when a signal interrupts it; any other failure throws.
    while (::fdatasync(m_fd) != 0) {
        if (errno != EINTR)
            throw makeSystemError(errno, m_path);
    }
}

void LayerFile::readExactly(quint64 fileOffset, char *buffer, quint64 length) const
{
    while (length > 0) {
        // Each call asks for at most 1 GiB; short transfers are resumed from where they stopped.
        const size_t chunk = size_t(std::min<quint64>(length, 1u << 30));
        const ssize_t count = ::pread(m_fd, buffer, chunk, off_t(fileOffset));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw makeSystemError(errno, m_path);
        }
        // Reaching end of file before length bytes are read means the file is shorter than its
        // header or caller expects.
        if (count == 0)
            throw makeError(ErrorCode::damaged, m_path, QStringLiteral("the file ends early"));
        buffer += count;
        fileOffset += quint64(count);
        length -= quint64(count);
    }
}

void LayerFile::writeExactly(quint64 fileOffset, const char *buffer, quint64 length)
{
    while (length > 0) {
        const size_t chunk = size_t(std::min<quint64>(length, 1u << 30));
        const ssize_t count = ::pwrite(m_fd, buffer, chunk, off_t(fileOffset));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw makeSystemError(errno, m_path);
        }
        buffer += count;
        fileOffset += quint64(count);
        length -= quint64(count);
    }
}

} // namespace halvane::diskimage
