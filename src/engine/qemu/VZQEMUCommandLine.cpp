#include "engine/qemu/VZQEMUCommandLine.h"

#include "engine/qemu/QEMUCommandBuilder.h"
#include "platform/virtualization/VZError.h"

#include <QDir>
#include <QFile>

namespace halvane {

namespace {

QString vzQemuRuntimeFile(const QString &folder, const char *name)
{
    return QDir(folder).filePath(QString::fromLatin1(name));
}

PlatformError vzQemuUnsupported(const QString &what)
{
    return vzError::invalidConfiguration(QStringLiteral("%1 is not available for guests run by QEMU on this host.").arg(what));
}

QString vzQemuCache(VZDiskImageCachingMode mode)
{
    switch (mode) {
    case VZDiskImageCachingMode::uncached:
        return QStringLiteral("cache.direct=on");
    case VZDiskImageCachingMode::cached:
    case VZDiskImageCachingMode::automatic:
        break;
    }
    return QStringLiteral("cache.direct=off");
}

} // namespace

QString VZQEMULaunch::qmpSocket() const
{
    return vzQemuRuntimeFile(runtimeDirectory, "q.sock");
}

QString VZQEMULaunch::consoleSocket() const
{
    return vzQemuRuntimeFile(runtimeDirectory, "c.sock");
}

QString VZQEMULaunch::vncSocket() const
{
    return vzQemuRuntimeFile(runtimeDirectory, "v.sock");
}

QString VZQEMUCommandLine::diskFormat(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.read(4) == QByteArray("QFI\xfb", 4))
        return QStringLiteral("qcow2");
    return QStringLiteral("raw");
}

QStringList VZQEMUCommandLine::build(const VZVirtualMachineConfiguration &configuration,
                                     const QEMUHostProfile &profile, const VZQEMULaunch &launch)
{
    using QEMUCommandBuilder::escaped;
    if (dynamic_cast<const VZMacPlatformConfiguration *>(configuration.platform().get())
        || dynamic_cast<const VZMacOSBootLoader *>(configuration.bootLoader().get()))
        throw vzQemuUnsupported(QStringLiteral("A macOS guest"));

    QStringList arguments;
    arguments << QStringLiteral("-nodefaults") << QStringLiteral("-no-user-config");
    // The newest versioned machine the emulator has: a state saved by one run loads into the
    // next only on the same machine version, which the plain "virt" alias does not promise.
    QString machine = profile.machineTypeFor(QString());
    if (machine.isEmpty())
        machine = QStringLiteral("virt");
    arguments << QStringLiteral("-M") << machine
              << QStringLiteral("-accel") << profile.accelerator << QStringLiteral("-cpu") << profile.cpuModel;
    arguments << QStringLiteral("-smp") << QString::number(configuration.cpuCount()) << QStringLiteral("-m")
              << QStringLiteral("%1M").arg(configuration.memorySize() / (1024 * 1024));
    if (launch.dataDirectory)
        arguments << QStringLiteral("-L") << *launch.dataDirectory;

    if (const auto *linuxBoot = dynamic_cast<const VZLinuxBootLoader *>(configuration.bootLoader().get())) {
        arguments << QStringLiteral("-kernel") << linuxBoot->kernelPath();
        if (!linuxBoot->initialRamdiskPath().isEmpty())
            arguments << QStringLiteral("-initrd") << linuxBoot->initialRamdiskPath();
        if (!linuxBoot->commandLine().isEmpty())
            arguments << QStringLiteral("-append") << linuxBoot->commandLine();
    } else if (dynamic_cast<const VZEFIBootLoader *>(configuration.bootLoader().get())) {
        arguments << QStringLiteral("-drive")
                  << QStringLiteral("if=pflash,format=raw,unit=0,readonly=on,file=%1").arg(escaped(launch.firmwareCode))
                  << QStringLiteral("-drive")
                  << QStringLiteral("if=pflash,format=raw,unit=1,file=%1").arg(escaped(launch.variableFlash));
    }

    arguments << QStringLiteral("-qmp") << QStringLiteral("unix:%1,server=on,wait=off").arg(escaped(launch.qmpSocket()));

    bool needsUSB = !configuration.usbControllers().isEmpty();
    for (const auto &device : configuration.storageDevices())
        needsUSB = needsUSB || dynamic_cast<const VZUSBMassStorageDeviceConfiguration *>(device.get());
    if (needsUSB)
        arguments << QStringLiteral("-device") << QStringLiteral("qemu-xhci,id=xhci");

    int index = 0;
    for (const auto &device : configuration.storageDevices()) {
        const auto *disk = dynamic_cast<const VZDiskImageStorageDeviceAttachment *>(device->attachment().get());
        if (!disk || disk->path().isEmpty())
            throw vzQemuUnsupported(QStringLiteral("A storage device other than a disk image file"));
        const QString id = QStringLiteral("disk%1").arg(index++);
        arguments << QStringLiteral("-blockdev")
                  << QStringLiteral("driver=file,node-name=%1-file,filename=%2,read-only=%3,%4")
                         .arg(id, escaped(disk->path()), disk->isReadOnly() ? QStringLiteral("on") : QStringLiteral("off"),
                              vzQemuCache(disk->cachingMode()))
                  << QStringLiteral("-blockdev")
                  << QStringLiteral("driver=%1,node-name=%2,file=%2-file,read-only=%3")
                         .arg(diskFormat(disk->path()), id,
                              disk->isReadOnly() ? QStringLiteral("on") : QStringLiteral("off"));
        if (dynamic_cast<const VZUSBMassStorageDeviceConfiguration *>(device.get()))
            arguments << QStringLiteral("-device") << QStringLiteral("usb-storage,bus=xhci.0,drive=%1,removable=on").arg(id);
        else
            arguments << QStringLiteral("-device") << QStringLiteral("virtio-blk-pci,drive=%1").arg(id);
    }

    index = 0;
    for (const auto &device : configuration.networkDevices()) {
        if (!dynamic_cast<const VZNATNetworkDeviceAttachment *>(device->attachment().get()))
            throw vzQemuUnsupported(QStringLiteral("A bridged network"));
        const QString id = QStringLiteral("net%1").arg(index);
        // Only the loopback address: a forward never opens the guest to the host's network.
        QString netdev = QStringLiteral("user,id=%1").arg(id);
        if (index == 0) {
            for (const VZMachineBackend::PortForward &forward : launch.portForwards)
                netdev += QStringLiteral(",hostfwd=tcp:127.0.0.1:%1-:%2").arg(forward.hostPort).arg(forward.guestPort);
        }
        ++index;
        // An empty ROM: the guest's UEFI drives the card itself, and no iPXE ROM needs to be
        // installed for it.
        arguments << QStringLiteral("-netdev") << netdev << QStringLiteral("-device")
                  << QStringLiteral("virtio-net-pci,netdev=%1,mac=%2,romfile=").arg(id, device->macAddress().string());
    }

    // A share of one folder keeps its tag (the guest's 9p mount shows the folder itself at
    // the top); a share of several folders becomes one device per folder, tagged with the
    // share's tag and the folder's position ("<tag>0", "<tag>1", …), because a 9p device
    // exports exactly one folder.
    index = 0;
    for (const auto &device : configuration.directorySharingDevices()) {
        const auto *fs = dynamic_cast<const VZVirtioFileSystemDeviceConfiguration *>(device.get());
        if (!fs)
            continue;
        QList<std::pair<QString, VZSharedDirectory>> exported;
        if (const auto *single = dynamic_cast<const VZSingleDirectoryShare *>(fs->share().get())) {
            exported.append({fs->tag(), single->directory()});
        } else if (const auto *multiple = dynamic_cast<const VZMultipleDirectoryShare *>(fs->share().get())) {
            int position = 0;
            const bool several = multiple->directories().size() > 1;
            for (const auto &[name, directory] : multiple->directories())
                exported.append({several ? fs->tag() + QString::number(position++) : fs->tag(), directory});
        } else {
            throw vzQemuUnsupported(QStringLiteral("This kind of shared folder"));
        }
        for (const auto &[tag, directory] : exported) {
            const QString id = QStringLiteral("fs%1").arg(index++);
            arguments << QStringLiteral("-fsdev")
                      << QStringLiteral("local,id=%1,path=%2,security_model=none%3")
                             .arg(id, escaped(directory.path()),
                                  directory.isReadOnly() ? QStringLiteral(",readonly=on") : QString())
                      << QStringLiteral("-device")
                      << QStringLiteral("virtio-9p-pci,fsdev=%1,mount_tag=%2").arg(id, escaped(tag));
        }
    }

    if (!configuration.graphicsDevices().isEmpty()) {
        const auto &graphics = configuration.graphicsDevices().first();
        arguments << QStringLiteral("-device")
                  << QStringLiteral("virtio-gpu-pci,xres=%1,yres=%2")
                         .arg(graphics->primaryWidth())
                         .arg(graphics->primaryHeight())
                  << QStringLiteral("-vnc") << QStringLiteral("unix:%1").arg(escaped(launch.vncSocket()));
    }
    arguments << QStringLiteral("-display") << QStringLiteral("none");
    if (!configuration.keyboards().isEmpty())
        arguments << QStringLiteral("-device") << QStringLiteral("virtio-keyboard-pci");
    if (!configuration.pointingDevices().isEmpty())
        arguments << QStringLiteral("-device") << QStringLiteral("virtio-tablet-pci");
    if (!configuration.entropyDevices().isEmpty())
        arguments << QStringLiteral("-device") << QStringLiteral("virtio-rng-pci");
    if (!configuration.memoryBalloonDevices().isEmpty())
        arguments << QStringLiteral("-device") << QStringLiteral("virtio-balloon-pci");

    if (!launch.agentSocket.isEmpty()) {
        bool hasSocketDevice = false;
        for (const auto &device : configuration.socketDevices())
            hasSocketDevice = hasSocketDevice || dynamic_cast<const VZVirtioSocketDeviceConfiguration *>(device.get());
        // QEMU listens where the host connects to the agent's port; one connection at a time,
        // as the agent serves the port.
        if (hasSocketDevice)
            arguments << QStringLiteral("-device") << QStringLiteral("virtio-serial-pci,id=agentserial")
                      << QStringLiteral("-chardev")
                      << QStringLiteral("socket,id=agent0,path=%1,server=on,wait=off").arg(escaped(launch.agentSocket))
                      << QStringLiteral("-device")
                      << QStringLiteral("virtserialport,bus=agentserial.0,chardev=agent0,name=%1").arg(VZQEMULaunch::agentPortName);
    }

    // The first serial port with a host end becomes the guest's console (ttyAMA0). The host
    // listens on the socket and QEMU connects to it.
    for (const auto &port : configuration.serialPorts()) {
        if (!dynamic_cast<const VZFileHandleSerialPortAttachment *>(port->attachment().get()))
            continue;
        arguments << QStringLiteral("-chardev")
                  << QStringLiteral("socket,id=console0,path=%1").arg(escaped(launch.consoleSocket()))
                  << QStringLiteral("-serial") << QStringLiteral("chardev:console0");
        break;
    }

    if (launch.incoming)
        arguments << QStringLiteral("-S") << QStringLiteral("-incoming") << QStringLiteral("defer");
    return arguments;
}

} // namespace halvane
