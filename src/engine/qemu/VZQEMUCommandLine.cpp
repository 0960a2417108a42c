/*
 * Turns a machine configuration, the host's QEMU profile and the facts of one launch (runtime
 * folder, firmware files, port forwards, virtiofs sockets, agent socket, saved processor, whether
 * a state comes in) into the argument list of one QEMU process. build() walks the configuration
 * section by section and calls the other public helpers (networkBridges, processor, diskFormat,
 * sharesClipboard, connectsConsole) for the parts they decide. Anything QEMU cannot run here is
 * refused by throwing a PlatformError before a single argument is returned, so a caller never gets
 * a partial command line. The socket paths it writes are the same ones the VZQEMULaunch accessors
 * hand to the code that connects to them.
 */
#include "engine/qemu/VZQEMUCommandLine.h"

#include "engine/qemu/QEMUCommandBuilder.h"
#include "platform/virtualization/VZError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace halvane {

namespace {

// The name is read as Latin-1, so it has to be a plain ASCII literal.
QString vzQemuRuntimeFile(const QString &folder, const char *name)
{
    return QDir(folder).filePath(QString::fromLatin1(name));
}

// For "A macOS guest" the message reads "A macOS guest is not available for guests run by QEMU on
// this host.", raised as an invalid-configuration error.
PlatformError vzQemuUnsupported(const QString &what)
{
    return vzError::invalidConfiguration(QStringLiteral("%1 is not available for guests run by QEMU on this host.").arg(what));
}

// Texts are looked up under the "VZQEMUCommandLine" context, so a translation has to be filed
// under that name to be found.
QString trVZQEMUCommandLine(const char *text)
{
    return QCoreApplication::translate("VZQEMUCommandLine", text);
}

// The reason alone, as the user reads it in the failed start.
PlatformError vzQemuNetworkUnavailable(const QString &reason)
{
    // Unlike vzQemuUnsupported, the reason goes through unchanged, with no sentence wrapped around
    // it.
    return vzError::make(vzError::invalidVirtualMachineConfiguration, reason);
}

// Only uncached disks bypass the host's page cache (cache.direct=on); cached and automatic both
// fall through to cache.direct=off, as does any value outside the enum.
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

// All four sockets sit side by side in the runtime folder under fixed names, so every launch in
// the same folder reuses the same paths.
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

QString VZQEMULaunch::clipboardSocket() const
{
    return vzQemuRuntimeFile(runtimeDirectory, "s.sock");
}

// Gives one entry per network device, in device order: an empty string for NAT, or the bridge the
// device's tap joins. For example, a NAT device followed by a host-only one gives {"",
// hostOnlyBridge}. The first unusable device throws, and nothing is returned.
QStringList VZQEMUCommandLine::networkBridges(const VZVirtualMachineConfiguration &configuration,
                                              const VZQEMUHostAccess &host)
{
    QStringList bridges;
    for (const auto &device : configuration.networkDevices()) {
        const VZNetworkDeviceAttachment *attachment = device->attachment().get();
        if (dynamic_cast<const VZNATNetworkDeviceAttachment *>(attachment)) {
            bridges.append(QString());
        } else if (const auto *bridged = dynamic_cast<const VZBridgedNetworkDeviceAttachment *>(attachment)) {
            // Bridged networking cannot work at all without a bridge helper, whatever the
            // interface is.
            if (host.bridgeHelper.isEmpty())
                throw vzQemuNetworkUnavailable(
                    trVZQEMUCommandLine("Bridged networking is not available in this build of Halvane. Switch this VM "
                                        "to shared (NAT) networking to start it."));
            const QString bridge = host.usableBridge(bridged->interface().identifier());
            // An empty answer from usableBridge means the chosen interface has no usable bridge on
            // this host.
            if (bridge.isEmpty())
                throw vzQemuNetworkUnavailable(trVZQEMUCommandLine("Bridged network interface %1 is unavailable.")
                                                        .arg(bridged->interface().identifier()));
            bridges.append(bridge);
        } else if (dynamic_cast<const VZVmnetNetworkDeviceAttachment *>(attachment)) {
            if (host.bridgeHelper.isEmpty())
                throw vzQemuNetworkUnavailable(
                    trVZQEMUCommandLine("Host-only networking needs QEMU’s bridge helper (%1) installed setuid root on "
                                        "this computer.")
                        .arg(VZQEMUHostAccess::defaultBridgeHelper));
            const QString bridge = host.usableBridge(VZQEMUHostAccess::hostOnlyBridge);
            // Host-only networking is accepted only when usableBridge returns exactly the fixed
            // host-only bridge; any other answer, empty included, is refused.
            if (bridge != VZQEMUHostAccess::hostOnlyBridge)
                throw vzQemuNetworkUnavailable(
                    trVZQEMUCommandLine("Host-only networking needs the bridge “%1” on this computer, allowed for QEMU’s "
                                        "bridge helper in %2.")
                        .arg(VZQEMUHostAccess::hostOnlyBridge, VZQEMUHostAccess::defaultBridgeACL));
            bridges.append(bridge);
        } else {
            // Any other attachment type is refused, so build() never gets a device without a
            // bridge entry.
            throw vzQemuUnsupported(QStringLiteral("This kind of network"));
        }
    }
    return bridges;
}

// True as soon as any port of any virtio console has a Spice agent attachment that shares the
// clipboard. Non-virtio consoles and null port entries are skipped.
bool VZQEMUCommandLine::sharesClipboard(const VZVirtualMachineConfiguration &configuration)
{
    for (const auto &console : configuration.consoleDevices()) {
        const auto *virtio = dynamic_cast<const VZVirtioConsoleDeviceConfiguration *>(console.get());
        if (!virtio)
            continue;
        for (const auto &entry : virtio->ports()) {
            const auto &port = entry.second;
            const auto *spice = port ? dynamic_cast<const VZSpiceAgentPortAttachment *>(port->attachment().get()) : nullptr;
            if (spice && spice->sharesClipboard())
                return true;
        }
    }
    return false;
}

// An EFI-booted guest always gets the console socket. A directly booted kernel gets one only when
// some serial port writes to file handles.
bool VZQEMUCommandLine::connectsConsole(const VZVirtualMachineConfiguration &configuration)
{
    if (dynamic_cast<const VZEFIBootLoader *>(configuration.bootLoader().get()))
        return true;
    for (const auto &port : configuration.serialPorts()) {
        if (dynamic_cast<const VZFileHandleSerialPortAttachment *>(port->attachment().get()))
            return true;
    }
    return false;
}

QString VZQEMUCommandLine::diskFormat(const VZDiskImageStorageDeviceAttachment &disk)
{
    // Every format other than qcow2 is handed to QEMU as raw.
    return disk.format() == VZDiskImageFormat::qcow2 ? QStringLiteral("qcow2") : QStringLiteral("raw");
}

namespace {

// The processor model processor() picks under TCG when the host profile reports cheap pointer
// authentication. isKnownProcessor() accepts it too, so a state saved with it is still recognized
// later.
const QString cheapPointerAuthProcessor = QStringLiteral("max,pauth-impdef=on");

} // namespace

// A saved processor always wins, so a restored state runs on the model it was saved with; a saved
// but empty one falls back to the profile's model. Example: a TCG profile with model "max" and
// cheap pointer auth gives "max,pauth-impdef=on" on a fresh start, but gives "host" when the saved
// value is "host".
QString VZQEMUCommandLine::processor(const QEMUHostProfile &profile, const std::optional<QString> &saved)
{
    if (saved)
        return saved->isEmpty() ? profile.cpuModel : *saved;
    if (profile.accelerator == QEMUHostProfile::Tcg && profile.cpuModel == QStringLiteral("max")
        && profile.hasCheapPointerAuth)
        return cheapPointerAuthProcessor;
    return profile.cpuModel;
}

bool VZQEMUCommandLine::isKnownProcessor(const QString &processor)
{
    // Only these three exact strings pass; "max" with any other options added does not.
    return processor == QStringLiteral("max") || processor == QStringLiteral("host")
           || processor == cheapPointerAuthProcessor;
}

QStringList VZQEMUCommandLine::build(const VZVirtualMachineConfiguration &configuration,
                                     const QEMUHostProfile &profile, const VZQEMULaunch &launch)
{
    using QEMUCommandBuilder::escaped;
    // A macOS guest is refused before any argument is built.
    if (dynamic_cast<const VZMacPlatformConfiguration *>(configuration.platform().get())
        || dynamic_cast<const VZMacOSBootLoader *>(configuration.bootLoader().get()))
        throw vzQemuUnsupported(QStringLiteral("A macOS guest"));

    QStringList arguments;
    // No default devices and no user config file, so every device in the guest comes from the
    // configuration.
    arguments << QStringLiteral("-nodefaults") << QStringLiteral("-no-user-config");
    // The newest versioned machine the emulator has: a state saved by one run loads into the
    // next only on the same machine version, which the plain "virt" alias does not promise.
    QString machine = profile.machineTypeFor(QString());
    // Falls back to the unversioned alias when the profile names no versioned machine.
    if (machine.isEmpty())
        machine = QStringLiteral("virt");
    // A guest that runs virtual machines of its own needs the processor's EL2, which QEMU
    // emulates (the configuration allows nested virtualization only where it does).
    if (const auto *generic = dynamic_cast<const VZGenericPlatformConfiguration *>(configuration.platform().get());
        generic && generic->isNestedVirtualizationEnabled())
        machine += QStringLiteral(",virtualization=on");
    arguments << QStringLiteral("-M") << machine
              << QStringLiteral("-accel") << profile.accelerator << QStringLiteral("-cpu")
              << processor(profile, launch.processor);
    // The memory size is in bytes and becomes whole MiB through integer division: 4294967296 bytes
    // gives "4096M", and any remainder below 1 MiB is dropped.
    arguments << QStringLiteral("-smp") << QString::number(configuration.cpuCount()) << QStringLiteral("-m")
              << QStringLiteral("%1M").arg(configuration.memorySize() / (1024 * 1024));
    // virtiofsd has to map the guest's RAM, so RAM then comes from a shared memfd backend. Its
    // size uses the same expression as -m, so the two always agree.
    if (!launch.virtioFSSockets.isEmpty())
        arguments << QStringLiteral("-object")
                  << QStringLiteral("memory-backend-memfd,id=mach-virt.ram,size=%1M,share=on")
                         .arg(configuration.memorySize() / (1024 * 1024))
                  << QStringLiteral("-machine") << QStringLiteral("memory-backend=mach-virt.ram");
    // Adds a folder QEMU also searches for its firmware and ROM files, only when the launch names
    // one.
    if (launch.dataDirectory)
        arguments << QStringLiteral("-L") << *launch.dataDirectory;

    // -initrd and -append are left out when empty, rather than passed with empty values.
    if (const auto *linuxBoot = dynamic_cast<const VZLinuxBootLoader *>(configuration.bootLoader().get())) {
        arguments << QStringLiteral("-kernel") << linuxBoot->kernelPath();
        if (!linuxBoot->initialRamdiskPath().isEmpty())
            arguments << QStringLiteral("-initrd") << linuxBoot->initialRamdiskPath();
        if (!linuxBoot->commandLine().isEmpty())
            arguments << QStringLiteral("-append") << linuxBoot->commandLine();
    } else if (dynamic_cast<const VZEFIBootLoader *>(configuration.bootLoader().get())) {
        // Unit 0 is the firmware code, read-only; unit 1 is the guest's own writable variables
        // flash. Every path put inside a comma-separated option value goes through escaped().
        arguments << QStringLiteral("-drive")
                  << QStringLiteral("if=pflash,format=raw,unit=0,readonly=on,file=%1").arg(escaped(launch.firmwareCode))
                  << QStringLiteral("-drive")
                  << QStringLiteral("if=pflash,format=raw,unit=1,file=%1").arg(escaped(launch.variableFlash));
    }

    // With wait=off QEMU starts without waiting for a client on the control socket.
    arguments << QStringLiteral("-qmp") << QStringLiteral("unix:%1,server=on,wait=off").arg(escaped(launch.qmpSocket()));

    // The xHCI controller with id "xhci" is added when a USB controller is configured or any disk
    // is USB mass storage; usb-storage devices reach it through bus "xhci.0".
    bool needsUSB = !configuration.usbControllers().isEmpty();
    for (const auto &device : configuration.storageDevices())
        needsUSB = needsUSB || dynamic_cast<const VZUSBMassStorageDeviceConfiguration *>(device.get());
    if (needsUSB)
        arguments << QStringLiteral("-device") << QStringLiteral("qemu-xhci,id=xhci");

    int index = 0;
    // Disk ids count over all storage devices in order. Each disk is two nodes: a file node
    // "<id>-file" under a format node "<id>", both with the same read-only flag. For example, a
    // read-only qcow2 first disk gives disk0-file and disk0 with driver=qcow2, read-only=on on
    // both.
    for (const auto &device : configuration.storageDevices()) {
        const auto *disk = dynamic_cast<const VZDiskImageStorageDeviceAttachment *>(device->attachment().get());
        // A non-disk-image attachment or an empty path is refused.
        if (!disk || disk->path().isEmpty())
            throw vzQemuUnsupported(QStringLiteral("A storage device other than a disk image file"));
        const QString id = QStringLiteral("disk%1").arg(index++);
        arguments << QStringLiteral("-blockdev")
                  << QStringLiteral("driver=file,node-name=%1-file,filename=%2,read-only=%3,%4")
                         .arg(id, escaped(disk->path()), disk->isReadOnly() ? QStringLiteral("on") : QStringLiteral("off"),
                              vzQemuCache(disk->cachingMode()))
                  << QStringLiteral("-blockdev")
                  << QStringLiteral("driver=%1,node-name=%2,file=%2-file,read-only=%3")
                         .arg(diskFormat(*disk), id,
                              disk->isReadOnly() ? QStringLiteral("on") : QStringLiteral("off"));
        // USB mass storage goes on the xHCI bus as removable; every other disk becomes a virtio
        // block device.
        if (dynamic_cast<const VZUSBMassStorageDeviceConfiguration *>(device.get()))
            arguments << QStringLiteral("-device") << QStringLiteral("usb-storage,bus=xhci.0,drive=%1,removable=on").arg(id);
        else
            arguments << QStringLiteral("-device") << QStringLiteral("virtio-blk-pci,drive=%1").arg(id);
    }

    // Port forwards ride on the first NAT network; a bridged or host-only one is a tap that
    // the bridge helper makes and puts on its bridge.
    const QStringList bridges = networkBridges(configuration, launch.host);
    bool forwarded = false;
    index = 0;
    for (const auto &device : configuration.networkDevices()) {
        const QString id = QStringLiteral("net%1").arg(index);
        // networkBridges returns one entry per device in the same order, so the shared index keeps
        // them lined up.
        const QString &bridge = bridges.at(index++);
        QString netdev;
        if (bridge.isEmpty()) {
            netdev = QStringLiteral("user,id=%1").arg(id);
            // Only the loopback address: a forward never opens the guest to the host's network.
            if (!forwarded) {
                for (const VZMachineBackend::PortForward &forward : launch.portForwards)
                    netdev += QStringLiteral(",hostfwd=tcp:127.0.0.1:%1-:%2").arg(forward.hostPort).arg(forward.guestPort);
            }
            forwarded = true;
        } else {
            netdev = QStringLiteral("bridge,id=%1,br=%2,helper=%3").arg(id, escaped(bridge), escaped(launch.host.bridgeHelper));
        }
        // An empty ROM: the guest's UEFI drives the card itself, and no iPXE ROM needs to be
        // installed for it.
        arguments << QStringLiteral("-netdev") << netdev << QStringLiteral("-device")
                  << QStringLiteral("virtio-net-pci,netdev=%1,mac=%2,romfile=").arg(id, device->macAddress().string());
    }

    // A share served by virtiofsd is one device under its tag, whose root holds a folder per
    // name. Over 9p, a share of one folder keeps its tag (the guest's mount shows the folder
    // itself at the top); a share of several folders becomes one device per folder, tagged
    // with the share's tag and the folder's position ("<tag>0", "<tag>1", …), because a 9p
    // device exports exactly one folder.
    index = 0;
    // 9p devices ("fs") and virtiofs devices ("vfs") are numbered apart, each from 0.
    int virtioFSIndex = 0;
    for (const auto &device : configuration.directorySharingDevices()) {
        const auto *fs = dynamic_cast<const VZVirtioFileSystemDeviceConfiguration *>(device.get());
        if (!fs)
            continue;
        // A tag with a socket in virtioFSSockets goes to its virtiofsd; every other tag, and so
        // every tag when that map is empty, falls through to 9p.
        if (const auto socket = launch.virtioFSSockets.constFind(fs->tag()); socket != launch.virtioFSSockets.constEnd()) {
            const QString id = QStringLiteral("vfs%1").arg(virtioFSIndex++);
            arguments << QStringLiteral("-chardev") << QStringLiteral("socket,id=%1,path=%2").arg(id, escaped(*socket))
                      << QStringLiteral("-device")
                      << QStringLiteral("vhost-user-fs-pci,chardev=%1,tag=%2").arg(id, escaped(fs->tag()));
            continue;
        }
        QList<std::pair<QString, VZSharedDirectory>> exported;
        if (const auto *single = dynamic_cast<const VZSingleDirectoryShare *>(fs->share().get())) {
            exported.append({fs->tag(), single->directory()});
        } else if (const auto *multiple = dynamic_cast<const VZMultipleDirectoryShare *>(fs->share().get())) {
            int position = 0;
            // A multiple share with a single folder keeps its plain tag. With two folders and tag
            // "data", the devices are tagged "data0" and "data1".
            const bool several = multiple->directories().size() > 1;
            for (const auto &[name, directory] : multiple->directories())
                exported.append({several ? fs->tag() + QString::number(position++) : fs->tag(), directory});
        } else {
            // Any other share type is refused.
            throw vzQemuUnsupported(QStringLiteral("This kind of shared folder"));
        }
        for (const auto &[tag, directory] : exported) {
            const QString id = QStringLiteral("fs%1").arg(index++);
            // ",readonly=on" is added only for read-only folders; otherwise the option string ends
            // at security_model=none.
            arguments << QStringLiteral("-fsdev")
                      << QStringLiteral("local,id=%1,path=%2,security_model=none%3")
                             .arg(id, escaped(directory.path()),
                                  directory.isReadOnly() ? QStringLiteral(",readonly=on") : QString())
                      << QStringLiteral("-device")
                      << QStringLiteral("virtio-9p-pci,fsdev=%1,mount_tag=%2").arg(id, escaped(tag));
        }
    }

    // Only the first graphics device is used; its screen is served over VNC on the runtime socket.
    if (!configuration.graphicsDevices().isEmpty()) {
        const auto &graphics = configuration.graphicsDevices().first();
        arguments << QStringLiteral("-device")
                  << QStringLiteral("virtio-gpu-pci,xres=%1,yres=%2")
                         .arg(graphics->primaryWidth())
                         .arg(graphics->primaryHeight())
                  << QStringLiteral("-vnc") << QStringLiteral("unix:%1").arg(escaped(launch.vncSocket()));
    }
    // Without a graphics device the guest gets no screen device and no -vnc option.
    arguments << QStringLiteral("-display") << QStringLiteral("none");
    if (!configuration.keyboards().isEmpty())
        arguments << QStringLiteral("-device") << QStringLiteral("virtio-keyboard-pci");
    if (!configuration.pointingDevices().isEmpty())
        arguments << QStringLiteral("-device") << QStringLiteral("virtio-tablet-pci");
    if (!configuration.entropyDevices().isEmpty())
        arguments << QStringLiteral("-device") << QStringLiteral("virtio-rng-pci");
    if (!configuration.memoryBalloonDevices().isEmpty())
        arguments << QStringLiteral("-device") << QStringLiteral("virtio-balloon-pci");

    // The agent port needs both an agent socket for this launch and a virtio socket device in the
    // configuration; without either, no agent device is added.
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

    // The guest's spice-vdagent shares the clipboard over this port; the display's agent
    // channel speaks to it through the socket, as it does for every QEMU guest.
    if (sharesClipboard(configuration))
        arguments << QStringLiteral("-device") << QStringLiteral("virtio-serial-pci,id=spiceserial")
                  << QStringLiteral("-chardev")
                  << QStringLiteral("socket,id=spice0,path=%1,server=on,wait=off").arg(escaped(launch.clipboardSocket()))
                  << QStringLiteral("-device")
                  << QStringLiteral("virtserialport,bus=spiceserial.0,chardev=spice0,name=%1")
                         .arg(VZSpiceAgentPortAttachment::spiceAgentPortName());

    // Sound: an HD Audio card, which the guest's kernel drives without extra drivers, on the
    // user's sound server when the profile found one (else its sound goes nowhere). Its
    // codec has a line-in only when the device has an input stream.
    index = 0;
    // A sound device with neither an output nor an input stream adds nothing and takes no index. A
    // device with an input stream gets hda-duplex; an output-only one gets hda-output.
    for (const auto &audio : configuration.audioDevices()) {
        const auto *sound = dynamic_cast<const VZVirtioSoundDeviceConfiguration *>(audio.get());
        if (!sound)
            continue;
        bool output = false;
        bool input = false;
        for (const auto &stream : sound->streams()) {
            output = output || dynamic_cast<const VZVirtioSoundDeviceOutputStreamConfiguration *>(stream.get());
            input = input || dynamic_cast<const VZVirtioSoundDeviceInputStreamConfiguration *>(stream.get());
        }
        if (!output && !input)
            continue;
        const QString id = QStringLiteral("sound%1").arg(index++);
        arguments << QStringLiteral("-audiodev") << profile.audiodev(id)
                  << QStringLiteral("-device")
                  << QStringLiteral("intel-hda,id=%1hda").arg(id) << QStringLiteral("-device")
                  << QStringLiteral("%1,bus=%2hda.0,audiodev=%2")
                         .arg(input ? QStringLiteral("hda-duplex") : QStringLiteral("hda-output"), id);
    }

    // The guest's console (ttyAMA0): the host listens on the socket and QEMU connects to it.
    if (connectsConsole(configuration))
        arguments << QStringLiteral("-chardev")
                  << QStringLiteral("socket,id=console0,path=%1").arg(escaped(launch.consoleSocket()))
                  << QStringLiteral("-serial") << QStringLiteral("chardev:console0");

    // With -S the processors stay stopped, and "-incoming defer" makes QEMU wait for a
    // migrate-incoming command on QMP, so the saved stream can be fed in before the guest runs.
    if (launch.incoming)
        arguments << QStringLiteral("-S") << QStringLiteral("-incoming") << QStringLiteral("defer");
    // Returned only once every section has passed its checks.
    return arguments;
}

} // namespace halvane
