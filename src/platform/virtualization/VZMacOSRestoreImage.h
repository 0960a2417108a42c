#pragma once

#include "core/async/Task.h"
#include "platform/virtualization/VZPlatformIdentity.h"
#include "platform/virtualization/VZVirtualMachineConfiguration.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace halvane {

// An operating-system version triple (major, minor, patch).
struct VZOperatingSystemVersion
{
    qint64 majorVersion = 0;
    qint64 minorVersion = 0;
    qint64 patchVersion = 0;
    bool operator==(const VZOperatingSystemVersion &) const = default;
};

// What a macOS release needs of the machine that runs it.
struct VZMacOSConfigurationRequirements
{
    VZMacHardwareModel hardwareModel;
    qint64 minimumSupportedCPUCount = 1;
    quint64 minimumSupportedMemorySize = 0; // bytes
};

// A macOS restore image (an IPSW): where it is published and what it installs.
struct VZMacOSRestoreImage
{
    QUrl url;
    QString buildVersion;
    VZOperatingSystemVersion operatingSystemVersion;
    // The richest configuration this host can run, or nothing when the host runs none.
    std::optional<VZMacOSConfigurationRequirements> mostFeaturefulSupportedConfiguration;
};

// The catalogue of macOS restore images and the loader of downloaded ones.
class MacRestoreImageSource
{
public:
    virtual ~MacRestoreImageSource() = default;

    // The newest image this host is meant to install. Throws the catalogue's error.
    virtual Task<VZMacOSRestoreImage> fetchLatestSupported() = 0;
    // Reads an IPSW file. Throws a VZErrorDomain error when the file is not a restore image.
    virtual Task<VZMacOSRestoreImage> load(QString ipswPath) = 0;

    // This host's catalogue. macOS guests cannot run on Linux: the latest image it names has
    // no supported configuration, and no file loads as a restore image.
    static MacRestoreImageSource &host();
};

// Installs macOS from a restore image into a new virtual machine.
class MacGuestInstaller
{
public:
    // The installer's fraction completed, 0 to 1; called on the thread that awaits install().
    using OnFraction = std::function<void(double)>;

    virtual ~MacGuestInstaller() = default;

    // Makes a virtual machine from `configuration`, installs the IPSW at `ipswPath` into it
    // and leaves the machine stopped. Cancelling the awaiting task cancels the installation
    // (CancelledError). Throws a VZErrorDomain error when the installation fails.
    virtual Task<void> install(VZVirtualMachineConfiguration configuration, QString ipswPath,
                               OnFraction onFraction) = 0;

    // This host's installer, which refuses: macOS guests cannot run on Linux.
    static MacGuestInstaller &host();
};

} // namespace halvane
