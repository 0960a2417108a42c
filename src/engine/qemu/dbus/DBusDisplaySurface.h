#pragma once

#include "engine/qemu/GuestDisplayTransport.h"

#include <QByteArray>

#include <memory>
#include <optional>

namespace halvane {

// The pixels of the guest's current scanout as QEMU's D-Bus display hands them over: a region
// of a file or shared-memory object that QEMU keeps writing to, or a private copy that later
// updates patch. Rows run from the top; every pixel is a 32-bit little-endian word with blue
// in the lowest byte and the top byte unused.
//
// Not thread-safe: one thread makes, patches, images and releases a surface. Images are
// snapshots that may cross threads.
class DBusDisplaySurface final
{
public:
    static constexpr qint64 maximumDimension = 8192;
    static constexpr qint64 maximumStride = 65536;

    // A surface over `height` rows of `stride` bytes starting at `offset` in the object that
    // `fd` names. The caller keeps `fd` and may close it at once: a regular file (which is
    // what Linux shared memory is) is kept through a close-on-exec duplicate and read afresh
    // for every image; anything else is mapped read-only. Nothing when the geometry is out of
    // range, the object is shorter than the region, or it cannot be inspected, duplicated or
    // mapped.
    static std::unique_ptr<DBusDisplaySurface> mapped(int fd, qint64 offset, qint64 width,
                                                      qint64 height, qint64 stride,
                                                      quint32 format);
    // A surface holding its own copy of the first `height` × `stride` bytes of `data`.
    // Nothing when the geometry is out of range or `data` is shorter.
    static std::unique_ptr<DBusDisplaySurface> copied(const QByteArray &data, qint64 width,
                                                      qint64 height, qint64 stride,
                                                      quint32 format);

    ~DBusDisplaySurface();
    DBusDisplaySurface(const DBusDisplaySurface &) = delete;
    DBusDisplaySurface &operator=(const DBusDisplaySurface &) = delete;

    qint64 width() const { return m_width; }
    qint64 height() const { return m_height; }
    qint64 stride() const { return m_stride; }
    quint32 format() const { return m_format; }

    // Copies a rectangle of `pixels` (rows `stride` bytes apart; the last row needs only its
    // pixels) into a copied surface. Ignored entirely when the rectangle does not lie wholly
    // inside the surface, the data is short, or the surface is not a copy.
    void patch(qint64 x, qint64 y, qint64 width, qint64 height, qint64 stride,
               const QByteArray &pixels);

    // A snapshot of the current pixels, or nothing when the surface has been released or its
    // file cannot be read in full. Later writes and patches never change an image made.
    std::optional<GuestDisplayImage> makeImage() const;

    // Gives the backing store back (closes the duplicate, unmaps, drops the copy); later
    // images are nothing. Safe to call more than once.
    void release();

    // Exactly `length` bytes of `fd` at `offset` by positional reads, or nothing at the end
    // of the file or on an error other than EINTR.
    static std::optional<QByteArray> readSurface(int fd, qint64 offset, qint64 length);

private:
    DBusDisplaySurface(qint64 width, qint64 height, qint64 stride, quint32 format);

    static bool isValidGeometry(qint64 width, qint64 height, qint64 stride);
    // Sets the unused byte of every pixel to 0xFF, as the picture type wants it.
    void makeOpaque(char *rows, qint64 firstRow, qint64 rowCount) const;

    const qint64 m_width;
    const qint64 m_height;
    const qint64 m_stride;
    const quint32 m_format;

    struct File
    {
        int fd = -1;
        qint64 offset = 0;
        qint64 length = 0;
    };
    std::optional<File> m_file;
    const void *m_mapping = nullptr;
    qint64 m_mappingLength = 0;
    std::optional<QByteArray> m_copy;
};

} // namespace halvane
