#pragma once

#include "platform/virtualization/VZAudioDevices.h"
#include "platform/virtualization/VZBootLoader.h"
#include "platform/virtualization/VZConsoleDevices.h"
#include "platform/virtualization/VZDirectorySharing.h"
#include "platform/virtualization/VZGraphicsDevices.h"
#include "platform/virtualization/VZInputDevices.h"
#include "platform/virtualization/VZNetworkDevices.h"
#include "platform/virtualization/VZOtherDevices.h"
#include "platform/virtualization/VZPlatformConfiguration.h"
#include "platform/virtualization/VZStorageDevices.h"

#include <QList>

#include <memory>

namespace halvane {

// The description of a virtual machine: its size, how it boots, its platform and its
// devices. Device objects are shared (std::shared_ptr) and kept as given, so the graph a
// caller built can be inspected; a machine made from the configuration keeps the same
// objects, which must not be changed after that.
class VZVirtualMachineConfiguration
{
public:
    template<typename T>
    using List = QList<std::shared_ptr<T>>;

    // The limits validate() applies on this host: 1 to the host's processor count, and
    // 128 MiB to the host's physical memory (whole MiB), both from HostSystem::current().
    static quint64 minimumAllowedCPUCount();
    static quint64 maximumAllowedCPUCount();
    static quint64 minimumAllowedMemorySize();
    static quint64 maximumAllowedMemorySize();

    // A new configuration: 1 CPU, the minimum memory, the generic platform, no boot loader
    // and no devices.
    VZVirtualMachineConfiguration();

    // Checks the whole configuration and throws the first problem as VZErrorDomain 2
    // ("Invalid virtual machine configuration. …"). Looks at no files; those are checked when
    // a machine starts.
    void validate() const;

    quint64 cpuCount() const { return m_cpuCount; }
    void setCpuCount(quint64 count) { m_cpuCount = count; }
    quint64 memorySize() const { return m_memorySize; }
    void setMemorySize(quint64 bytes) { m_memorySize = bytes; }

    const std::shared_ptr<VZBootLoader> &bootLoader() const { return m_bootLoader; }
    void setBootLoader(std::shared_ptr<VZBootLoader> bootLoader) { m_bootLoader = std::move(bootLoader); }
    const std::shared_ptr<VZPlatformConfiguration> &platform() const { return m_platform; }
    void setPlatform(std::shared_ptr<VZPlatformConfiguration> platform) { m_platform = std::move(platform); }

    const List<VZGraphicsDeviceConfiguration> &graphicsDevices() const { return m_graphicsDevices; }
    void setGraphicsDevices(const List<VZGraphicsDeviceConfiguration> &devices) { m_graphicsDevices = devices; }
    const List<VZKeyboardConfiguration> &keyboards() const { return m_keyboards; }
    void setKeyboards(const List<VZKeyboardConfiguration> &devices) { m_keyboards = devices; }
    const List<VZPointingDeviceConfiguration> &pointingDevices() const { return m_pointingDevices; }
    void setPointingDevices(const List<VZPointingDeviceConfiguration> &devices) { m_pointingDevices = devices; }
    const List<VZUSBControllerConfiguration> &usbControllers() const { return m_usbControllers; }
    void setUsbControllers(const List<VZUSBControllerConfiguration> &controllers) { m_usbControllers = controllers; }
    const List<VZStorageDeviceConfiguration> &storageDevices() const { return m_storageDevices; }
    void setStorageDevices(const List<VZStorageDeviceConfiguration> &devices) { m_storageDevices = devices; }
    const List<VZNetworkDeviceConfiguration> &networkDevices() const { return m_networkDevices; }
    void setNetworkDevices(const List<VZNetworkDeviceConfiguration> &devices) { m_networkDevices = devices; }
    const List<VZDirectorySharingDeviceConfiguration> &directorySharingDevices() const { return m_directorySharingDevices; }
    void setDirectorySharingDevices(const List<VZDirectorySharingDeviceConfiguration> &devices) { m_directorySharingDevices = devices; }
    const List<VZAudioDeviceConfiguration> &audioDevices() const { return m_audioDevices; }
    void setAudioDevices(const List<VZAudioDeviceConfiguration> &devices) { m_audioDevices = devices; }
    const List<VZSerialPortConfiguration> &serialPorts() const { return m_serialPorts; }
    void setSerialPorts(const List<VZSerialPortConfiguration> &ports) { m_serialPorts = ports; }
    const List<VZConsoleDeviceConfiguration> &consoleDevices() const { return m_consoleDevices; }
    void setConsoleDevices(const List<VZConsoleDeviceConfiguration> &devices) { m_consoleDevices = devices; }
    const List<VZSocketDeviceConfiguration> &socketDevices() const { return m_socketDevices; }
    void setSocketDevices(const List<VZSocketDeviceConfiguration> &devices) { m_socketDevices = devices; }
    const List<VZEntropyDeviceConfiguration> &entropyDevices() const { return m_entropyDevices; }
    void setEntropyDevices(const List<VZEntropyDeviceConfiguration> &devices) { m_entropyDevices = devices; }
    const List<VZMemoryBalloonDeviceConfiguration> &memoryBalloonDevices() const { return m_memoryBalloonDevices; }
    void setMemoryBalloonDevices(const List<VZMemoryBalloonDeviceConfiguration> &devices) { m_memoryBalloonDevices = devices; }

    // A digest of what a saved machine state depends on (sizes, platform identity and the
    // device layout), so a state is only restored into the machine it came from.
    QByteArray hardwareFingerprint() const;

private:
    quint64 m_cpuCount;
    quint64 m_memorySize;
    std::shared_ptr<VZBootLoader> m_bootLoader;
    std::shared_ptr<VZPlatformConfiguration> m_platform;
    List<VZGraphicsDeviceConfiguration> m_graphicsDevices;
    List<VZKeyboardConfiguration> m_keyboards;
    List<VZPointingDeviceConfiguration> m_pointingDevices;
    List<VZUSBControllerConfiguration> m_usbControllers;
    List<VZStorageDeviceConfiguration> m_storageDevices;
    List<VZNetworkDeviceConfiguration> m_networkDevices;
    List<VZDirectorySharingDeviceConfiguration> m_directorySharingDevices;
    List<VZAudioDeviceConfiguration> m_audioDevices;
    List<VZSerialPortConfiguration> m_serialPorts;
    List<VZConsoleDeviceConfiguration> m_consoleDevices;
    List<VZSocketDeviceConfiguration> m_socketDevices;
    List<VZEntropyDeviceConfiguration> m_entropyDevices;
    List<VZMemoryBalloonDeviceConfiguration> m_memoryBalloonDevices;
};

} // namespace halvane
