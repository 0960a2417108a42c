#pragma once

#include "models/HalvaneVMConfig.h"
#include "models/PortForwardRule.h"
#include "models/RecordValueTypes.h"

#include <QList>
#include <QStringList>

#include <optional>

namespace halvane {

// What the configuration editor hands over on Save. The first seven fields always carry the
// edited values (the applier compares them with the stored ones); in the optional fields an
// absent value leaves the stored one unchanged. There is no clipboard field for macOS or
// Windows guests.
struct VMConfigurationChanges
{
    int cpuCount = 0;
    int memoryMB = 0;
    int diskSizeGB = 0;
    DisplayResolution displayResolution;
    QList<SharedFolder> sharedFolders;
    QStringList mountedImages;
    QStringList usbStorageDevices;
    std::optional<bool> linuxRosetta;
    std::optional<bool> linuxClipboard;
    std::optional<bool> linuxGuestAgent;
    std::optional<bool> linuxSecureBoot;
    std::optional<WindowsGraphicsMode> windowsGraphics;
    std::optional<bool> windowsDynamicResolution;
    std::optional<NetworkConfig> network;
    std::optional<bool> audioInput;
    std::optional<bool> audioOutput;
    std::optional<bool> serialConsole;
    std::optional<bool> linuxNestedVirtualization;
    std::optional<QList<PortForwardRule>> portForwards;

    bool operator==(const VMConfigurationChanges &) const = default;
};

} // namespace halvane
