/*
 * Turns a VM's configuration, its bundle, its attachments and the resolved runtime paths into
 * QEMU's argument list. buildArguments() validates first and then appends options in a fixed
 * order: machine and CPU, firmware flash, the NVMe system disk, TPM, display and input, audio,
 * network, USB storage drives, monitor sockets, display backend, VNC, the guest tools channel, the
 * serial log and tracing. Paths enter option values through escaped() or hostFile(), so commas in
 * file names stay literal. Drive serials come from USBStorageSerial::indexed(), which limits each
 * to 16 characters.
 */
#include "engine/qemu/QEMUCommandBuilder.h"

#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace halvane {

namespace USBStorageSerial {

QString indexed(const QString &prefix, qint64 index)
{
    // Pads the number so that prefix plus digits reach 16 characters; a prefix of 16 or more gets
    // width 0. Example: "HALVANEISO" has 10 characters, so index 3 gets width 6 and becomes
    // "HALVANEISO000003".
    const int width = int(qMax<qsizetype>(0, 16 - prefix.size()));
    // left(16) cuts any result that is longer than 16, such as a long prefix or an index with more
    // digits than the padding allows.
    return QString(prefix + QStringLiteral("%1").arg(index, width, 10, QLatin1Char('0'))).left(16);
}

} // namespace USBStorageSerial

namespace QEMUCommandBuilder {

namespace {

QString trQEMUCommandBuilder(const char *text)
{
    return QCoreApplication::translate("QEMUCommandBuilder", text);
}

// A host file opened by the "file" protocol driver by name: QEMU parses no "proto:" prefix
// out of it, so a file called "nbd:…" or "fat:…" is just that file.
QString hostFile(const QString &path)
{
    // The path is escaped, so a comma in it cannot end the filename value and start another option
    // key.
    return QStringLiteral("file.driver=file,file.filename=") + escaped(path);
}

QString guestName(const VMBundle &bundle)
{
    // cleanPath drops a trailing slash that would otherwise leave fileName() empty; a name that is
    // empty or only spaces falls back to the fixed guest name.
    const QString name = QFileInfo(QDir::cleanPath(bundle.directoryPath())).fileName().trimmed();
    return name.isEmpty() ? QStringLiteral("Halvane") : name;
}

// No snapshot may lose blocks its layers still share with the live disk, so the disk is
// opened without discard as soon as one snapshot exists.
bool hasSnapshots(const VMBundle &bundle)
{
    const QDir snapshots(bundle.filePath(VMBundle::snapshotsDirectoryName));
    // Any entry counts, hidden and system files included; a missing folder lists nothing and so
    // counts as having no snapshots.
    return !snapshots.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty();
}

QString unixServer(const QString &path)
{
    // wait=off lets QEMU go on starting without waiting for a client to connect to the socket.
    return QStringLiteral("unix:") + escaped(path) + QStringLiteral(",server=on,wait=off");
}

QString displayDevice(const HalvaneVMConfig &config, const VMAttachments &attachments)
{
    // An installer boot always gets the simple ramfb framebuffer, and so does a Windows guest
    // whose configuration flags the display driver as missing.
    if (attachments.installerImagePath)
        return QStringLiteral("ramfb");
    if (config.os == VMOSType::windows && config.windowsDisplayDriverMissing.value_or(false))
        return QStringLiteral("ramfb");
    // The accelerated guest gets the same device as a basic one: this host's QEMU has no
    // shared-memory GL device for it, and the D-Bus display reads its pixels either way.
    return QStringLiteral("virtio-gpu-pci,edid=on,xres=%1,yres=%2")
        .arg(config.display.widthInPixels)
        .arg(config.display.heightInPixels);
}

QString networkValue(const HalvaneVMConfig &config, const QEMURuntimePaths &paths)
{
    // Always user-mode networking with a virtio NIC and the configured MAC, which validate() has
    // already checked; isolated mode adds restrict=on.
    QStringList parts{QStringLiteral("user"), QStringLiteral("model=virtio-net-pci"),
                      QStringLiteral("mac=") + config.macAddress};
    if (config.network && config.network->mode == NetworkConfig::Mode::isolated)
        parts << QStringLiteral("restrict=on");
    const auto forward = [](qint64 hostPort, qint64 guestPort) {
        return QStringLiteral("hostfwd=tcp:127.0.0.1:%1-:%2").arg(hostPort).arg(guestPort);
    };
    if (paths.sshHostPort)
        parts << forward(*paths.sshHostPort, 22);
    if (paths.rdpHostPort)
        parts << forward(*paths.rdpHostPort, 3389);
    // User rules follow the SSH and RDP forwards, in list order.
    for (const PortForwardRule &rule : paths.userPortForwards)
        parts << forward(rule.hostPort, rule.guestPort);
    return parts.join(u',');
}

void addUSBDrive(QStringList &arguments, const QString &drive, const QString &device)
{
    arguments << QStringLiteral("-drive") << drive << QStringLiteral("-device") << device;
}

QString requestedMachineType(const HalvaneVMConfig &config)
{
    // A Windows platform supplies its own machine type; every other guest asks for virt.
    return config.windowsPlatform ? config.windowsPlatform->machineType : QStringLiteral("virt");
}

} // namespace

QString escaped(const QString &text)
{
    // A copy is needed because replace() changes the string in place. Example: "a,b" becomes
    // "a,,b".
    QString result = text;
    return result.replace(u',', QStringLiteral(",,"));
}

void validate(const HalvaneVMConfig &config)
{
    // Anchored whole: "$" alone would let a final line feed through.
    static const QRegularExpression mac(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}")));
    // Needs six colon-separated hex pairs in either case; anything else, an empty address
    // included, throws before any argument is built.
    if (!mac.match(config.macAddress).hasMatch())
        throw HalvaneError::invalidConfiguration(trQEMUCommandBuilder("The network address \"%1\" is not a valid MAC address.")
                                                     .arg(config.macAddress));
    static const QRegularExpression machine(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]+")));
    const QString type = requestedMachineType(config);
    // The type checked is the one the configuration asks for, before the host profile maps it.
    if (!machine.match(type).hasMatch())
        throw HalvaneError::invalidConfiguration(trQEMUCommandBuilder("The machine type \"%1\" is not valid.").arg(type));
}

QStringList buildArguments(const HalvaneVMConfig &config, const VMBundle &bundle,
                           const VMAttachments &attachments, const QEMURuntimePaths &paths)
{
    validate(config);
    const QEMUHostProfile &host = paths.hostProfile;
    // The presence of a display monitor socket selects the D-Bus display. It also decides how the
    // accelerator is passed and which -display option is used further down.
    const bool accelerated = paths.displayMonitorSocket.has_value();
    const QString machineType = host.machineTypeFor(requestedMachineType(config));
    QStringList arguments;

    arguments << QStringLiteral("-name") << QStringLiteral("guest=") + escaped(guestName(bundle));
    // Without that socket the accelerator goes inside -machine; with it, the accelerator is passed
    // as a separate -accel option.
    if (!accelerated) {
        arguments << QStringLiteral("-machine")
                  << machineType + QStringLiteral(",accel=") + host.accelerator + QStringLiteral(",highmem=on");
    } else {
        arguments << QStringLiteral("-machine") << machineType + QStringLiteral(",highmem=on")
                  << QStringLiteral("-accel") << host.accelerator;
    }
    // -L points QEMU at a directory of firmware and ROM files, and is added only when such a
    // directory was resolved.
    if (paths.dataDirectory)
        arguments << QStringLiteral("-L") << *paths.dataDirectory;
    arguments << QStringLiteral("-cpu") << host.cpuModel;
    arguments << QStringLiteral("-smp") << QString::number(config.cpuCount);
    // Shifting the byte count right by 20 gives whole mebibytes, rounding down: 4294967296 bytes
    // becomes 4096M.
    arguments << QStringLiteral("-m") << QString::number(config.memoryBytes >> 20) + u'M';
    arguments << QStringLiteral("-rtc") << QStringLiteral("base=localtime");
    arguments << QStringLiteral("-drive")
              << QStringLiteral("if=pflash,format=raw,readonly=on,") + hostFile(paths.firmwareCode);
    // The UEFI variable store is the bundle's file named by VMBundle::windowsVariablesFileName,
    // opened as qcow2.
    arguments << QStringLiteral("-drive")
              << QStringLiteral("if=pflash,format=qcow2,")
                     + hostFile(bundle.filePath(VMBundle::windowsVariablesFileName));
    // The string is empty when snapshots exist, so the discard option is simply absent.
    const QString discard = hasSnapshots(bundle) ? QString() : QStringLiteral(",discard=unmap");
    // A system disk path from the runtime paths takes the place of the bundle's own qcow2 disk.
    const QString systemDisk = paths.systemDiskPath.value_or(bundle.filePath(VMBundle::qcow2DiskFileName));
    arguments << QStringLiteral("-drive")
              << QStringLiteral("if=none,id=sysdisk,node-name=sysroot,format=qcow2,cache=writeback") + discard
                     + u',' + hostFile(systemDisk);
    // bootindex=1 puts the system disk after the installer, which takes bootindex=0 when one is
    // attached.
    arguments << QStringLiteral("-device") << QStringLiteral("nvme,drive=sysdisk,serial=halvane,bootindex=1");

    // A TPM is wired in only when a software TPM socket was provided.
    if (paths.swtpmSocket) {
        arguments << QStringLiteral("-chardev") << QStringLiteral("socket,id=chrtpm,path=") + escaped(*paths.swtpmSocket)
                  << QStringLiteral("-tpmdev") << QStringLiteral("emulator,id=tpm0,chardev=chrtpm")
                  << QStringLiteral("-device") << QStringLiteral("tpm-tis-device,tpmdev=tpm0");
    }

    arguments << QStringLiteral("-device") << displayDevice(config, attachments);
    arguments << QStringLiteral("-device") << QStringLiteral("qemu-xhci,id=usb,p2=8,p3=8")
              << QStringLiteral("-device") << QStringLiteral("usb-kbd")
              << QStringLiteral("-device") << QStringLiteral("usb-tablet");

    // Audio is on unless the configuration explicitly turns it off.
    if (config.audioOutput.value_or(true)) {
        arguments << QStringLiteral("-audiodev") << host.audiodev(QStringLiteral("halvanesnd"))
                  << QStringLiteral("-device") << QStringLiteral("intel-hda")
                  << QStringLiteral("-device") << QStringLiteral("hda-output,audiodev=halvanesnd");
    }

    arguments << QStringLiteral("-nic") << networkValue(config, paths);

    // The boot script drive comes only with an installer; QEMU builds it from the directory as a
    // read-only FAT floppy.
    if (attachments.installerImagePath && paths.bootScriptDirectory) {
        addUSBDrive(arguments,
                    QStringLiteral("if=none,id=bootscript,format=raw,readonly=on,file.driver=vvfat,file.dir=")
                        + escaped(*paths.bootScriptDirectory) + QStringLiteral(",file.floppy=on"),
                    QStringLiteral("usb-storage,drive=bootscript,serial=HALVANEBOOT00001"));
    }
    if (attachments.installerImagePath) {
        addUSBDrive(arguments,
                    QStringLiteral("if=none,id=installer,media=cdrom,readonly=on,format=raw,")
                        + hostFile(*attachments.installerImagePath),
                    QStringLiteral("usb-storage,drive=installer,bootindex=0,serial=HALVANEINSTALL01"));
    }
    // Mounted images are numbered from 0, giving drive ids iso0, iso1, … and serials
    // HALVANEISO000000, HALVANEISO000001, …
    for (qsizetype i = 0; i < attachments.mountedImages.size(); ++i) {
        const QString id = QStringLiteral("iso") + QString::number(i);
        addUSBDrive(arguments,
                    QStringLiteral("if=none,id=") + id + QStringLiteral(",media=cdrom,readonly=on,format=raw,")
                        + hostFile(attachments.mountedImages[i]),
                    QStringLiteral("usb-storage,drive=") + id + QStringLiteral(",serial=")
                        + USBStorageSerial::indexed(QStringLiteral("HALVANEISO"), i));
    }
    // Host USB storage files are attached writable, unlike the images above.
    for (qsizetype i = 0; i < attachments.usbStorageDevices.size(); ++i) {
        const QString id = QStringLiteral("usb") + QString::number(i);
        addUSBDrive(arguments,
                    QStringLiteral("if=none,id=") + id + QStringLiteral(",format=raw,")
                        + hostFile(attachments.usbStorageDevices[i]),
                    QStringLiteral("usb-storage,drive=") + id + QStringLiteral(",serial=")
                        + USBStorageSerial::indexed(QStringLiteral("HALVANEUSB"), i));
    }
    if (paths.guestDriversImage) {
        addUSBDrive(arguments,
                    QStringLiteral("if=none,id=drivers,media=cdrom,readonly=on,format=raw,")
                        + hostFile(*paths.guestDriversImage),
                    QStringLiteral("usb-storage,drive=drivers,serial=HALVANEDRIVERS01"));
    }
    // The shares folder appears to the guest as a read-only FAT disk labelled with SharesLabel.
    if (paths.sharesDiskDirectory) {
        addUSBDrive(arguments,
                    QStringLiteral("if=none,id=shares,format=raw,readonly=on,file.driver=vvfat,file.dir=")
                        + escaped(*paths.sharesDiskDirectory) + QStringLiteral(",file.label=") + SharesLabel,
                    QStringLiteral("usb-storage,drive=shares,serial=HALVANESHARES001"));
    }

    // The main QMP socket is always present; a diagnostic one is added when it was requested.
    arguments << QStringLiteral("-qmp") << unixServer(paths.qmpSocket);
    if (paths.diagnosticMonitorSocket)
        arguments << QStringLiteral("-qmp") << unixServer(*paths.diagnosticMonitorSocket);
    if (!accelerated) {
        arguments << QStringLiteral("-display") << QStringLiteral("none");
    } else {
        // gl=off: TCG guests render in software, and QEMU then needs no GL context of its own.
        arguments << QStringLiteral("-qmp") << unixServer(*paths.displayMonitorSocket)
                  << QStringLiteral("-display") << QStringLiteral("dbus,p2p=on,gl=off");
    }
    // VNC can run alongside either display backend.
    if (paths.vncSocket)
        arguments << QStringLiteral("-vnc") << QStringLiteral("unix:") + escaped(*paths.vncSocket);
    // A virtio-serial port with the SPICE agent's port name carries the guest tools channel over
    // this socket.
    if (paths.vdagentSocket) {
        arguments << QStringLiteral("-device") << QStringLiteral("virtio-serial-pci")
                  << QStringLiteral("-chardev")
                  << QStringLiteral("socket,id=vdagent,path=") + escaped(*paths.vdagentSocket)
                         + QStringLiteral(",server=on,wait=off")
                  << QStringLiteral("-device")
                  << QStringLiteral("virtserialport,chardev=vdagent,name=com.redhat.spice.0");
    }
    if (paths.serialLog) {
        arguments << QStringLiteral("-chardev") << QStringLiteral("file,id=serial0,path=") + escaped(*paths.serialLog)
                  << QStringLiteral("-serial") << QStringLiteral("chardev:serial0");
    }
    // Tracing needs both event patterns and a log file; either one alone adds nothing.
    if (!paths.traceEvents.isEmpty() && paths.traceLog) {
        for (const QString &pattern : paths.traceEvents)
            arguments << QStringLiteral("-trace") << QStringLiteral("enable=") + pattern;
        arguments << QStringLiteral("-trace") << QStringLiteral("file=") + escaped(*paths.traceLog)
                  << QStringLiteral("-msg") << QStringLiteral("timestamp=on");
    }
    return arguments;
}

} // namespace QEMUCommandBuilder

} // namespace halvane
