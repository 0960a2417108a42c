#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace halvane {

enum class VZDiskImageCachingMode : int { automatic = 0, uncached = 1, cached = 2 };
enum class VZDiskImageSynchronizationMode : int { full = 1, fsync = 2, none = 3 };
// How the file form's bytes are read. Never guessed from the content: a raw image holds
// whatever its guest wrote, a qcow2 header included.
enum class VZDiskImageFormat : int {
    raw,   // the file is the disk, byte for byte
    qcow2, // a qcow2 image, whose header may name a backing chain (checked before it is attached)
};

// A disk image object that a disk-image library opened (for example a chain of stacked
// layers) and that is attached without a path of its own. Implemented by that library.
class VZAttachableDiskImage
{
public:
    virtual ~VZAttachableDiskImage() = default;
    // The image's files, bottom layer first.
    virtual QStringList filePaths() const = 0;
    // Whether the guest may write (to the top layer).
    virtual bool isWritable() const = 0;
};

class VZStorageDeviceAttachment
{
public:
    virtual ~VZStorageDeviceAttachment() = default;
    VZStorageDeviceAttachment(const VZStorageDeviceAttachment &) = delete;
    VZStorageDeviceAttachment &operator=(const VZStorageDeviceAttachment &) = delete;

protected:
    VZStorageDeviceAttachment() = default;
};

// A disk image file, or a disk image object, as a guest disk.
//
// The file form opens the file when it is made and keeps it open for the attachment's
// lifetime (read-only or read-write as asked), so the attachment stays bound to the file it
// opened even if another file is later put at the same path. It fails at once when the file
// cannot be used: NSCocoaErrorDomain 260 (missing), 257 (not readable), 513 (not writable
// while a writable attachment was asked), VZErrorDomain 5 (not a regular file). The guest
// never changes the image's contents in this layer.
class VZDiskImageStorageDeviceAttachment final : public VZStorageDeviceAttachment
{
public:
    VZDiskImageStorageDeviceAttachment(const QString &path, bool readOnly,
                                       VZDiskImageCachingMode cachingMode = VZDiskImageCachingMode::automatic,
                                       VZDiskImageSynchronizationMode synchronizationMode =
                                           VZDiskImageSynchronizationMode::full);
    // Takes shared ownership of `diskImage`.
    VZDiskImageStorageDeviceAttachment(std::shared_ptr<VZAttachableDiskImage> diskImage,
                                       VZDiskImageCachingMode cachingMode,
                                       VZDiskImageSynchronizationMode synchronizationMode);
    ~VZDiskImageStorageDeviceAttachment() override;

    // The file path (the file form) or empty (the disk image form).
    const QString &path() const { return m_path; }
    const std::shared_ptr<VZAttachableDiskImage> &diskImage() const { return m_diskImage; }
    bool isReadOnly() const { return m_readOnly; }
    VZDiskImageFormat format() const { return m_format; }
    void setFormat(VZDiskImageFormat format) { m_format = format; }
    VZDiskImageCachingMode cachingMode() const { return m_cachingMode; }
    VZDiskImageSynchronizationMode synchronizationMode() const { return m_synchronizationMode; }

    // The open file's device and inode (file form), for checks that it is still the one
    // at the path; {0, 0} for the disk image form.
    quint64 fileDevice() const { return m_device; }
    quint64 fileInode() const { return m_inode; }
    // Whether the file (or, for a disk image, each of its files) can still be reached.
    bool isAvailable() const;

private:
    QString m_path;
    std::shared_ptr<VZAttachableDiskImage> m_diskImage;
    bool m_readOnly = true;
    VZDiskImageFormat m_format = VZDiskImageFormat::raw;
    VZDiskImageCachingMode m_cachingMode;
    VZDiskImageSynchronizationMode m_synchronizationMode;
    int m_fd = -1;
    quint64 m_device = 0;
    quint64 m_inode = 0;
};

class VZStorageDeviceConfiguration
{
public:
    virtual ~VZStorageDeviceConfiguration() = default;

    const std::shared_ptr<VZStorageDeviceAttachment> &attachment() const { return m_attachment; }

protected:
    explicit VZStorageDeviceConfiguration(std::shared_ptr<VZStorageDeviceAttachment> attachment)
        : m_attachment(std::move(attachment))
    {
    }

private:
    std::shared_ptr<VZStorageDeviceAttachment> m_attachment;
};

class VZVirtioBlockDeviceConfiguration final : public VZStorageDeviceConfiguration
{
public:
    explicit VZVirtioBlockDeviceConfiguration(std::shared_ptr<VZStorageDeviceAttachment> attachment)
        : VZStorageDeviceConfiguration(std::move(attachment))
    {
    }
};

class VZUSBMassStorageDeviceConfiguration final : public VZStorageDeviceConfiguration
{
public:
    explicit VZUSBMassStorageDeviceConfiguration(std::shared_ptr<VZStorageDeviceAttachment> attachment)
        : VZStorageDeviceConfiguration(std::move(attachment))
    {
    }
};

} // namespace halvane
