#pragma once

#include "core/async/Task.h"
#include "platform/virtualization/VZHostSupport.h"

#include <QString>

#include <map>
#include <memory>

namespace halvane {

// A host folder offered to the guest. The folder must exist when the machine starts.
class VZSharedDirectory
{
public:
    VZSharedDirectory(QString path, bool readOnly) : m_path(std::move(path)), m_readOnly(readOnly) {}

    const QString &path() const { return m_path; }
    bool isReadOnly() const { return m_readOnly; }

private:
    QString m_path;
    bool m_readOnly;
};

class VZDirectoryShare
{
public:
    virtual ~VZDirectoryShare() = default;

protected:
    VZDirectoryShare() = default;
    VZDirectoryShare(const VZDirectoryShare &) = default;
};

class VZSingleDirectoryShare final : public VZDirectoryShare
{
public:
    explicit VZSingleDirectoryShare(VZSharedDirectory directory) : m_directory(std::move(directory)) {}

    const VZSharedDirectory &directory() const { return m_directory; }

private:
    VZSharedDirectory m_directory;
};

// Several folders under one tag, each shown to the guest under its name.
class VZMultipleDirectoryShare final : public VZDirectoryShare
{
public:
    using Directories = std::map<QString, VZSharedDirectory>;

    explicit VZMultipleDirectoryShare(Directories directories) : m_directories(std::move(directories)) {}

    // Refuses (VZErrorDomain 2, the description says why) a name that is empty, longer than
    // 255 UTF-8 bytes, "." or "..", or holds "/" or a NUL character.
    static void validateName(const QString &name);

    const Directories &directories() const { return m_directories; }

private:
    Directories m_directories;
};

// The host's Rosetta translator offered to a Linux guest. Linux hosts have none, so its
// availability is notSupported unless VZHostSupport says otherwise.
class VZLinuxRosettaDirectoryShare final : public VZDirectoryShare
{
public:
    // Throws VZErrorDomain 10 when Rosetta is not installed (or not supported).
    VZLinuxRosettaDirectoryShare();

    static VZLinuxRosettaAvailability availability();
    // Installs Rosetta. Fails with VZErrorDomain 10 where it is not supported, with
    // VZErrorDomain 1 when the installation fails; succeeds at once when it is installed.
    static Task<void> installRosetta();
};

class VZDirectorySharingDeviceConfiguration
{
public:
    virtual ~VZDirectorySharingDeviceConfiguration() = default;

protected:
    VZDirectorySharingDeviceConfiguration() = default;
    VZDirectorySharingDeviceConfiguration(const VZDirectorySharingDeviceConfiguration &) = default;
};

// A virtio file-system device: the guest mounts the share by its tag.
class VZVirtioFileSystemDeviceConfiguration final : public VZDirectorySharingDeviceConfiguration
{
public:
    explicit VZVirtioFileSystemDeviceConfiguration(QString tag) : m_tag(std::move(tag)) {}

    // The tag under which macOS guests mount the share by themselves.
    static QString macOSGuestAutomountTag();
    // Refuses (VZErrorDomain 2) an empty tag, one longer than 36 UTF-8 bytes, or one with a
    // NUL character.
    static void validateTag(const QString &tag);

    const QString &tag() const { return m_tag; }
    void setTag(const QString &tag) { m_tag = tag; }
    const std::shared_ptr<VZDirectoryShare> &share() const { return m_share; }
    void setShare(std::shared_ptr<VZDirectoryShare> share) { m_share = std::move(share); }

private:
    QString m_tag;
    std::shared_ptr<VZDirectoryShare> m_share;
};

} // namespace halvane
