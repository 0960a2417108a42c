/*
 * Describes a guest disk backed either by an image file or by an image object from a disk-image
 * library. The file form opens the file in its constructor, turns the open error into a Cocoa, VZ
 * or POSIX error, and insists on a regular file. It then keeps the descriptor until destruction
 * and records the file's device and inode. The object form only holds the object; it is read-only
 * when the object is null or reports that it is not writable. isAvailable checks the object's
 * files by path, and the file form by its descriptor.
 */
#include "platform/virtualization/VZStorageDevices.h"

#include "platform/virtualization/VZError.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

VZDiskImageStorageDeviceAttachment::VZDiskImageStorageDeviceAttachment(
    const QString &path, bool readOnly, VZDiskImageCachingMode cachingMode,
    VZDiskImageSynchronizationMode synchronizationMode)
    : m_path(path), m_readOnly(readOnly), m_cachingMode(cachingMode),
      m_synchronizationMode(synchronizationMode)
{
    const QString name = QFileInfo(path).fileName();
    const QByteArray native = QFile::encodeName(path);
    int fd;
    do {
        // The open is retried when a signal interrupts it. O_CLOEXEC keeps the descriptor out of
        // child processes.
        fd = ::open(native.constData(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            throw vzError::cocoa(vzError::fileReadNoSuchFile,
                                 QStringLiteral("The file “%1” couldn’t be opened because there is "
                                                "no such file.").arg(name));
        // A writable open that was refused on a file that can still be read is reported as a
        // write-permission error. This check must come before the read-permission check below.
        if ((error == EACCES || error == EPERM || error == EROFS) && !readOnly
            && ::access(native.constData(), R_OK) == 0)
            throw vzError::cocoa(vzError::fileWriteNoPermission,
                                 QStringLiteral("The disk image “%1” can’t be opened for writing.").arg(name));
        if (error == EACCES || error == EPERM)
            throw vzError::cocoa(vzError::fileReadNoPermission,
                                 QStringLiteral("The file “%1” couldn’t be opened because you don’t "
                                                "have permission to view it.").arg(name));
        // EISDIR only arises for a read-write open. A directory opened read-only is caught by the
        // S_ISREG test instead.
        if (error == EISDIR)
            throw vzError::make(vzError::invalidDiskImage,
                                QStringLiteral("“%1” is not a disk image.").arg(name));
        throw vzError::posix(error, QStringLiteral("Opening the disk image “%1”").arg(name));
    }
    struct stat info {};
    // fstat on the descriptor checks the file that was actually opened, not whatever is at the
    // path now.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        // The descriptor is closed first because m_fd is not yet set, and a throwing constructor
        // runs no destructor.
        throw vzError::make(vzError::invalidDiskImage,
                            QStringLiteral("“%1” is not a disk image.").arg(name));
    }
    // Stored only after every check has passed, so a constructed file form always holds an open
    // descriptor.
    m_fd = fd;
    m_device = quint64(info.st_dev);
    m_inode = quint64(info.st_ino);
}

VZDiskImageStorageDeviceAttachment::VZDiskImageStorageDeviceAttachment(
    std::shared_ptr<VZAttachableDiskImage> diskImage, VZDiskImageCachingMode cachingMode,
    VZDiskImageSynchronizationMode synchronizationMode)
    : m_diskImage(std::move(diskImage)), m_readOnly(m_diskImage ? !m_diskImage->isWritable() : true),
      m_cachingMode(cachingMode), m_synchronizationMode(synchronizationMode)
{
}

VZDiskImageStorageDeviceAttachment::~VZDiskImageStorageDeviceAttachment()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool VZDiskImageStorageDeviceAttachment::isAvailable() const
{
    // An empty file list, or any path that is missing or is not a regular file, makes the image
    // unavailable.
    if (m_diskImage) {
        const QStringList paths = m_diskImage->filePaths();
        if (paths.isEmpty())
            return false;
        for (const QString &path : paths) {
            if (!QFileInfo(path).isFile())
                return false;
        }
        return true;
    }
    struct stat info {};
    // For the file form, this asks about the descriptor held since construction; the path is not
    // looked at.
    return m_fd >= 0 && ::fstat(m_fd, &info) == 0;
}

} // namespace halvane
