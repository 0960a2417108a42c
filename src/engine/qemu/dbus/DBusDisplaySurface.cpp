/*
 * Holds a guest scanout in exactly one of three backing stores, chosen by the factory. mapped()
 * keeps a duplicated descriptor of a regular file and reads it afresh with pread for each image,
 * or maps any other object read-only. copied() keeps a private QByteArray. Both factories check
 * the geometry first. makeImage turns whichever store is set into a GuestDisplayImage with the
 * unused byte of every pixel forced to 0xFF. patch writes update rectangles into the copy only,
 * and release, also run by the destructor, frees every store.
 */
#include "engine/qemu/dbus/DBusDisplaySurface.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

DBusDisplaySurface::DBusDisplaySurface(qint64 width, qint64 height, qint64 stride,
                                       quint32 format)
    : m_width(width), m_height(height), m_stride(stride), m_format(format)
{
}

DBusDisplaySurface::~DBusDisplaySurface()
{
    release();
}

bool DBusDisplaySurface::isValidGeometry(qint64 width, qint64 height, qint64 stride)
{
    // Each pixel is 4 bytes, so a width of 1920 needs a stride of at least 7680. The maximums cap
    // a region at 8192 × 65536 bytes.
    return width >= 1 && width <= maximumDimension && height >= 1 && height <= maximumDimension
        && stride >= 4 * width && stride <= maximumStride;
}

std::unique_ptr<DBusDisplaySurface> DBusDisplaySurface::mapped(int fd, qint64 offset,
                                                               qint64 width, qint64 height,
                                                               qint64 stride, quint32 format)
{
    if (offset < 0 || !isValidGeometry(width, height, stride))
        return nullptr;
    struct stat status{};
    if (::fstat(fd, &status) != 0)
        return nullptr;
    const qint64 length = height * stride; // at most 2^13 × 2^16: no overflow
    // This guard keeps offset + length in the next test from overflowing.
    if (offset > std::numeric_limits<qint64>::max() - length)
        return nullptr;
    // The object must cover the whole region. For example, offset 4096 with 1080 rows of stride
    // 7680 (8294400 bytes) needs a size of at least 8298496.
    if (status.st_size < 1 || qint64(status.st_size) < offset + length)
        return nullptr;

    std::unique_ptr<DBusDisplaySurface> surface(
        new DBusDisplaySurface(width, height, stride, format));
    if (S_ISREG(status.st_mode)) {
        // Never mapped: QEMU may shrink the file under us, and a read of a shrunk file ends
        // early where a mapping would raise SIGBUS.
        const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0)
            return nullptr;
        surface->m_file = File{duplicate, offset, length};
        return surface;
    }
    // mmap needs a page-aligned offset; any other offset makes it fail, and the surface is then
    // refused.
    void *address = ::mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, fd, off_t(offset));
    if (address == nullptr || address == MAP_FAILED)
        return nullptr;
    surface->m_mapping = address;
    surface->m_mappingLength = length;
    return surface;
}

std::unique_ptr<DBusDisplaySurface> DBusDisplaySurface::copied(const QByteArray &data,
                                                               qint64 width, qint64 height,
                                                               qint64 stride, quint32 format)
{
    if (!isValidGeometry(width, height, stride))
        return nullptr;
    const qint64 length = height * stride;
    if (qint64(data.size()) < length)
        return nullptr;
    std::unique_ptr<DBusDisplaySurface> surface(
        new DBusDisplaySurface(width, height, stride, format));
    // A buffer of our own, never a view into the message that carried the pixels.
    QByteArray copy(data.constData(), qsizetype(length));
    // The opaque byte is set once here. patch sets it again on every row it writes, so makeImage
    // can hand out the copy as it is.
    surface->makeOpaque(copy.data(), 0, height);
    surface->m_copy = std::move(copy);
    return surface;
}

void DBusDisplaySurface::makeOpaque(char *rows, qint64 firstRow, qint64 rowCount) const
{
    for (qint64 row = firstRow; row < firstRow + rowCount; ++row) {
        // Byte 3 of each pixel is the top byte of the little-endian word. Only the first 4 × width
        // bytes of each row are touched; row padding up to the stride is left alone.
        char *pixel = rows + row * m_stride + 3;
        for (qint64 x = 0; x < m_width; ++x, pixel += 4)
            *pixel = char(0xFF);
    }
}

void DBusDisplaySurface::patch(qint64 x, qint64 y, qint64 width, qint64 height, qint64 stride,
                               const QByteArray &pixels)
{
    if (!m_copy)
        return;
    // Each comparison keeps to values already known to be small, so nothing overflows.
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || width > m_width || x > m_width - width
        || height > m_height || y > m_height - height)
        return;
    // Capping stride at max / height keeps stride × (height − 1) in the next test from
    // overflowing.
    if (stride < 4 * width || stride > std::numeric_limits<qint64>::max() / height)
        return;
    // The last row needs only its pixels. For example, width 10, height 3 and stride 64 need 40 +
    // 64 × 2 = 168 bytes.
    if (qint64(pixels.size()) < 4 * width + stride * (height - 1))
        return;
    char *target = m_copy->data(); // detaches from an image that shares the bytes
    const char *source = pixels.constData();
    for (qint64 row = 0; row < height; ++row) {
        // The target row uses the surface's stride and the source row uses the update's own
        // stride; the two may differ.
        char *line = target + (y + row) * m_stride + 4 * x;
        std::memcpy(line, source + row * stride, size_t(4 * width));
        for (qint64 i = 3; i < 4 * width; i += 4)
            line[i] = char(0xFF);
    }
}

std::optional<QByteArray> DBusDisplaySurface::readSurface(int fd, qint64 offset, qint64 length)
{
    if (length < 0 || offset < 0)
        return std::nullopt;
    QByteArray buffer(qsizetype(length), '\0');
    qint64 done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from `done` until the whole
    // region is filled.
    while (done < length) {
        const ssize_t got = ::pread(fd, buffer.data() + done, size_t(length - done),
                                    off_t(offset + done));
        if (got > 0) {
            done += got;
            continue;
        }
        if (got == 0)
            return std::nullopt; // the file ends inside the region
        if (errno == EINTR)
            continue;
        return std::nullopt;
    }
    return buffer;
}

std::optional<GuestDisplayImage> DBusDisplaySurface::makeImage() const
{
    QByteArray bytes;
    // A file is read again on every call, so each image shows what QEMU last wrote. The mapping is
    // copied at once, so later writes leave the image unchanged.
    if (m_file) {
        std::optional<QByteArray> read = readSurface(m_file->fd, m_file->offset, m_file->length);
        if (!read)
            return std::nullopt;
        bytes = std::move(*read);
        makeOpaque(bytes.data(), 0, m_height);
    } else if (m_mapping) {
        bytes = QByteArray(static_cast<const char *>(m_mapping), qsizetype(m_mappingLength));
        makeOpaque(bytes.data(), 0, m_height);
    } else if (m_copy) {
        bytes = *m_copy; // shared until the next patch
    } else {
        return std::nullopt;
    }
    GuestDisplayImage image;
    image.width = int(m_width);
    image.height = int(m_height);
    image.bytesPerLine = qsizetype(m_stride);
    image.pixels = std::move(bytes);
    return image;
}

void DBusDisplaySurface::release()
{
    // Each store is reset after it is freed, so a second call finds nothing left to free.
    if (m_file) {
        ::close(m_file->fd);
        m_file.reset();
    }
    if (m_mapping) {
        ::munmap(const_cast<void *>(m_mapping), size_t(m_mappingLength));
        m_mapping = nullptr;
        m_mappingLength = 0;
    }
    m_copy.reset();
}

} // namespace halvane
