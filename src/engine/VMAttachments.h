#pragma once

#include "models/RecordValueTypes.h"
#include "models/WindowsSetupFiles.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvane {

// The files and folders attached for one launch, besides the system disk. Empty attachments
// are valid (the macOS installer passes them).
struct VMAttachments
{
    QList<SharedFolder> sharedFolders;
    QStringList mountedImages;       // attached read-only
    QStringList usbStorageDevices;   // attached as writable USB storage
    std::optional<QString> installerImagePath;
    std::optional<QString> guestAgentPayloadPath; // host folder with the Linux guest agent
    std::optional<WindowsSetupFiles> windowsSetupFiles; // read only by the QEMU engine
    std::optional<QString> cloudInitSeedPath;

    bool operator==(const VMAttachments &) const = default;
};

} // namespace halvane
