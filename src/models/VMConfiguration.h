#pragma once

#include "models/HalvaneVMConfig.h"
#include "models/MacProvisioningRequest.h"
#include "models/LinuxCloudSetupRequest.h"
#include "models/PortForwardRule.h"
#include "models/RecordValueTypes.h"
#include "models/WindowsSetupRequest.h"

#include <QMap>
#include <QStringList>

#include <optional>

namespace halvane {

// A request to create or change a VM. Every field is optional; the operation that takes the
// request decides what an unset field means. It lives for one request and is never stored.
struct VMConfiguration
{
    std::optional<qint64> cpuCount;
    std::optional<qint64> memoryMB;   // units of 1,048,576 bytes
    std::optional<qint64> diskSizeGB; // units of 1,073,741,824 bytes
    std::optional<QList<SharedFolder>> sharedFolders;
    std::optional<QString> pendingInstallerImagePath;
    std::optional<QStringList> mountedImages;
    std::optional<QStringList> usbStorageDevices;
    std::optional<DisplayResolution> displayResolution;
    std::optional<bool> linuxRosetta;
    std::optional<bool> linuxClipboard;
    std::optional<bool> linuxGuestAgent;
    std::optional<bool> linuxSecureBoot;
    std::optional<bool> windowsClipboard;
    std::optional<bool> windowsShares;
    std::optional<bool> windowsFileDrop;
    std::optional<WindowsGraphicsMode> windowsGraphics;
    std::optional<bool> windowsDynamicResolution;
    std::optional<NetworkConfig> network;
    std::optional<bool> audioInput;
    std::optional<bool> audioOutput;
    std::optional<bool> serialConsole;
    std::optional<bool> linuxNestedVirtualization;
    std::optional<QList<PortForwardRule>> portForwards;
    std::optional<QString> storagePath;
    // The setup drafts of the creation flows (they hold passwords; keep them out of logs).
    std::optional<MacProvisioningDraft> macProvisioning;
    std::optional<WindowsSetupDraft> windowsSetup;
    std::optional<QString> cloudImagePath;
    // The cloud-init account and first-boot choices of the creation flow (holds the password).
    std::optional<LinuxCloudSetupDraft> linuxCloudSetup;
    std::optional<QMap<QString, QByteArray>> bookmarksByPath;

    static constexpr qint64 minimumCPUCount = 1;
    static constexpr qint64 maximumCPUCount = 1024;
    static constexpr qint64 minimumMemoryMB = 256;
    static constexpr qint64 maximumMemoryMB = 16777216; // 16 TiB
    static constexpr qint64 minimumDiskSizeGB = 1;
    static constexpr qint64 maximumDiskSizeGB = 65536;

    // Checks CPU count, memory and disk size, in that order, against the inclusive limits;
    // throws HalvaneError::invalidConfiguration for the first set value outside its range.
    void validateRanges() const;
};

namespace VMNameRules {

// Names become bundle folder names: not empty, no leading period, no "/" or ":", at most 200
// UTF-8 bytes, no control or format characters. Throws HalvaneError::invalidConfiguration.
void validate(const QString &name);

} // namespace VMNameRules

// Download folders of earlier versions, still searched and offered for clearing.
namespace DownloadCacheLocation {

QString legacyIPSWDirectory();
QString legacyLinuxInstallersDirectory();

} // namespace DownloadCacheLocation

} // namespace halvane
