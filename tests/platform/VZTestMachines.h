/*
 * Fixtures for the virtualization tests. They provide a fixed simulated host and capability
 * sources that allow macOS guests, a helper that creates files of a given size, and a builder for
 * a full Linux guest configuration whose optional devices are switched by LinuxMachineOptions. The
 * builder creates its files under the given folder and reuses any already there, so building twice
 * on one folder keeps the same EFI store and disk image.
 */
#pragma once

#include "core/host/HostCapabilities.h"
#include "core/host/HostSystem.h"
#include "platform/virtualization/VZVirtualMachineConfiguration.h"

#include <QDir>
#include <QFile>

#include <memory>

namespace halvane::test {

// A fixed host for the configuration limits: 4 processors, 8 GiB.
// The simulated machines play a Mac, which runs macOS guests (no Linux host does).
inline HostCapabilities::Sources vzMacHostSources()
{
    HostCapabilities::Sources sources;
    // Only macOS guest support is switched on; the other sources keep their default values.
    sources.macOSGuests = true;
    return sources;
}

inline HostSystem::Facts vzTestHost()
{
    HostSystem::Facts facts;
    facts.processorCount = 4;
    facts.physicalMemory = 8ull * 1024 * 1024 * 1024;
    facts.architecture = QStringLiteral("arm64");
    return facts;
}

inline QString makeFile(const QString &path, qint64 size)
{
    QFile file(path);
    // Resizing a freshly opened file extends it to size bytes. Any failure stops the whole test
    // run through qFatal instead of returning.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        qFatal("cannot create %s", qPrintable(path));
    return path;
}

// Each flag adds or leaves out one device or setting. The defaults give a socket device, a USB
// controller and graphics, with no serial console and 2 CPUs.
struct LinuxMachineOptions
{
    bool socketDevice = true;
    bool usbController = true;
    bool graphics = true;
    bool serialConsole = false;
    quint64 cpuCount = 2;
};

// A Linux guest's configuration as the engine builds it, with every file it needs made under
// `folder`: an EFI store, a 1 MiB disk, two shared folders, optionally a console log.
inline VZVirtualMachineConfiguration linuxConfiguration(const QString &folder,
                                                        const LinuxMachineOptions &options = {})
{
    QDir dir(folder);
    VZVirtualMachineConfiguration config;
    config.setCpuCount(options.cpuCount);
    config.setMemorySize(2048ull * 1024 * 1024);

    const QString storePath = dir.filePath(QStringLiteral("efi_vars.fd"));
    auto bootLoader = std::make_shared<VZEFIBootLoader>();
    // An existing variable store is opened, and a new one is created only when none is on disk, so
    // a second build on the same folder keeps its EFI state.
    bootLoader->setVariableStore(QFile::exists(storePath)
                                     ? std::make_shared<VZEFIVariableStore>(storePath)
                                     : VZEFIVariableStore::create(storePath));
    config.setBootLoader(bootLoader);
    auto platform = std::make_shared<VZGenericPlatformConfiguration>();
    // A fixed machine identifier, so configurations built in separate calls describe the same
    // machine.
    platform->setMachineIdentifier(VZGenericMachineIdentifier(QUuid::fromString(
        QStringLiteral("{6f1c1a52-3c3e-4a57-9a9b-1f0e4f5f7a10}"))));
    config.setPlatform(platform);

    if (options.graphics) {
        auto graphics = std::make_shared<VZVirtioGraphicsDeviceConfiguration>();
        graphics->setScanouts({VZVirtioGraphicsScanoutConfiguration(64, 48)});
        config.setGraphicsDevices({graphics});
    }
    config.setKeyboards({std::make_shared<VZUSBKeyboardConfiguration>()});
    config.setPointingDevices({std::make_shared<VZUSBScreenCoordinatePointingDeviceConfiguration>()});
    if (options.usbController)
        config.setUsbControllers({std::make_shared<VZXHCIControllerConfiguration>()});

    const QString disk = dir.filePath(QStringLiteral("disk.img"));
    // The disk image is created only when missing, so its contents survive between builds on the
    // same folder.
    if (!QFile::exists(disk))
        makeFile(disk, 1024 * 1024);
    auto attachment = std::make_shared<VZDiskImageStorageDeviceAttachment>(
        disk, false, VZDiskImageCachingMode::cached, VZDiskImageSynchronizationMode::full);
    config.setStorageDevices({std::make_shared<VZVirtioBlockDeviceConfiguration>(attachment)});

    auto network = std::make_shared<VZVirtioNetworkDeviceConfiguration>();
    network->setAttachment(std::make_shared<VZNATNetworkDeviceAttachment>());
    network->setMacAddress(*VZMACAddress::fromString(QStringLiteral("52:54:00:12:34:56")));
    config.setNetworkDevices({network});

    dir.mkpath(QStringLiteral("share-a"));
    dir.mkpath(QStringLiteral("share-b"));
    auto fileSystem = std::make_shared<VZVirtioFileSystemDeviceConfiguration>(QStringLiteral("halvane"));
    // Both folders are shared under the single tag "halvane", named "data" and "data 2", with
    // opposite values of VZSharedDirectory's boolean flag.
    fileSystem->setShare(std::make_shared<VZMultipleDirectoryShare>(VZMultipleDirectoryShare::Directories{
        {QStringLiteral("data"), VZSharedDirectory(dir.filePath(QStringLiteral("share-a")), false)},
        {QStringLiteral("data 2"), VZSharedDirectory(dir.filePath(QStringLiteral("share-b")), true)},
    }));
    config.setDirectorySharingDevices({fileSystem});

    auto output = std::make_shared<VZVirtioSoundDeviceOutputStreamConfiguration>();
    output->setSink(std::make_shared<VZHostAudioOutputStreamSink>());
    auto sound = std::make_shared<VZVirtioSoundDeviceConfiguration>();
    sound->setStreams({output});
    config.setAudioDevices({sound});

    if (options.serialConsole) {
        auto log = std::make_shared<QFile>(dir.filePath(QStringLiteral("console.log")));
        // Truncate empties any log left by an earlier build, so each configuration starts with an
        // empty console log.
        if (!log->open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot open the console log");
        auto port = std::make_shared<VZVirtioConsoleDeviceSerialPortConfiguration>();
        // The first handle is null and only the log file is attached, so the port has no input
        // source here.
        port->setAttachment(std::make_shared<VZFileHandleSerialPortAttachment>(nullptr, log));
        config.setSerialPorts({port});
    }

    auto spicePort = std::make_shared<VZVirtioConsolePortConfiguration>();
    spicePort->setName(VZSpiceAgentPortAttachment::spiceAgentPortName());
    spicePort->setAttachment(std::make_shared<VZSpiceAgentPortAttachment>());
    auto console = std::make_shared<VZVirtioConsoleDeviceConfiguration>();
    // The spice agent port is placed at index 0 of the console device.
    console->setPort(0, spicePort);
    config.setConsoleDevices({console});

    if (options.socketDevice)
        config.setSocketDevices({std::make_shared<VZVirtioSocketDeviceConfiguration>()});
    config.setEntropyDevices({std::make_shared<VZVirtioEntropyDeviceConfiguration>()});
    config.setMemoryBalloonDevices({std::make_shared<VZVirtioTraditionalMemoryBalloonDeviceConfiguration>()});
    return config;
}

} // namespace halvane::test
