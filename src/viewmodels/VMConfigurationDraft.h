#pragma once

#include "engine/network/PortForwardRule.h"
#include "models/HalvaneVMConfig.h"
#include "models/PortForwardRule.h"
#include "models/RecordValueTypes.h"
#include "models/VMConfigurationChanges.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace halvane {

class SettingsService;
class VMRecord;

// The configuration editor's editable copy of one VM's settings. Built once when the editor
// opens; `original` keeps the loaded values so every derived answer compares against the state
// when the editor opened. A plain value: copy it, edit the copy, write it back.
struct VMConfigurationDraft
{
    struct HostCapabilities
    {
        bool isBridgingSupported = false;
        bool isHostOnlyAvailable = false;
        std::optional<qint64> mcpServerPort;

        bool operator==(const HostCapabilities &) const = default;

        // The automation server's port is read whether or not the server runs: a forward may
        // not take it either way.
        static HostCapabilities current(const SettingsService &settings);
    };

    struct Values
    {
        int cpuCount = 0;
        int memoryMB = 0;
        int diskSizeGB = 0;
        QString selectedDisplay;
        QList<SharedFolder> sharedFolders;
        QStringList mountedImages;
        QStringList usbStorageDevices;
        bool linuxRosetta = false;
        bool sharesClipboard = false;
        bool audioOutput = true;
        bool audioInput = false;
        bool serialConsole = false;
        bool guestAgent = false;
        bool secureBoot = false;
        bool graphicsAccelerated = false;
        bool followsWindowSize = false;
        NetworkConfig::Mode networkMode = NetworkConfig::Mode::nat;
        QString bridgedInterface;
        bool nestedVirtualization = false;
        QList<PortForwardRule> portForwards;

        bool operator==(const Values &) const = default;
    };

    VMConfigurationDraft(const VMRecord &vm, const std::optional<HalvaneVMConfig> &config,
                         const HostCapabilities &host);

    VMOSType osType = VMOSType::linux;
    std::optional<DisplayResolution> currentResolution;
    qint64 currentDiskSizeBytes = 0;
    bool graphicsAutoDisabled = false;
    HostCapabilities host;
    Values original;
    Values current;
    QMap<QString, QByteArray> pickedBookmarks;

    // The display choices offered for `os`, in picker order.
    static QList<DisplayResolution> displayChoices(VMOSType os);

    DisplayResolution selectedResolution() const;
    std::optional<NetworkConfig> networkChange() const;
    VMConfigurationChanges changes() const;
    // Whether saving would discard a suspended state (the VM's virtual hardware changes).
    bool hasStateInvalidatingChange() const;
    // An isolated macOS or Linux guest has no network adapter; an isolated Windows guest keeps
    // its forwards.
    bool portForwardsInactive() const;
    // Host ports of the edited forwards that are taken now, leaving out the ports the saved
    // configuration already forwards (the VM itself may hold those).
    QList<qint64> occupiedForwardPorts(const PortForwardRules::PortTest &isFree) const;

    void networkModeDidChange(const std::optional<QString> &firstAvailableInterface);
    void removePortForward(const QUuid &id);
    void addSharedFolder();
    void removeSharedFolder(const QUuid &id);
    void chooseSharedFolderDirectory(const QUuid &id, const QString &path);
};

} // namespace halvane
