// The half of VMConfigurationBuilder that makes the framework's configuration from a device
// list.

#include "engine/VMConfigurationBuilder.h"

#include "core/files/FileIO.h"
#include "core/host/HostCapabilities.h"
#include "core/host/HostSystem.h"
#include "core/logging/Logger.h"
#include "engine/LinuxSecureBoot.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/network/HostNetworkInterfaces.h"
#include "engine/network/HostOnlyNetwork.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::VMConfigurationBuilder {

namespace {

// The tag under which the Rosetta share is exposed to Linux guests.
const QString RosettaShareTag = QStringLiteral("rosetta");

// Uses the same translation context as the builder's own strings.
QString tr(const char *text)
{
    return QCoreApplication::translate("VMConfigurationBuilder", text);
}

const Logger &materializerLog()
{
    static const Logger logger(QStringLiteral("VMConfigurationBuilder"));
    return logger;
}

enum class EntryKind { missing, symbolicLink, other };

// lstat does not follow links, so a link is reported as a link even when its target is missing.
// Any lstat failure, not only a missing file, is reported as missing, which then sends the store
// down the create path.
EntryKind entryKind(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return EntryKind::missing;
    return S_ISLNK(info.st_mode) ? EntryKind::symbolicLink : EntryKind::other;
}

// macOS guests need no variable store. For Linux, an existing file is opened, a missing one is
// created, and a link throws before anything is written.
std::shared_ptr<VZBootLoader> makeBootLoader(const VMDeviceSpec &spec)
{
    if (spec.bootLoader.kind == VMDeviceSpec::BootLoader::Kind::macOS)
        return std::make_shared<VZMacOSBootLoader>();

    // The store lives inside the bundle: a link placed there must not make the firmware's
    // variables (or their creation) land in a file elsewhere.
    const QString &path = spec.bootLoader.variableStorePath;
    std::shared_ptr<VZEFIVariableStore> store;
    switch (entryKind(path)) {
    case EntryKind::symbolicLink:
        throw FileError(FileError::Kind::SymbolicLink, path);
    case EntryKind::other:
        store = std::make_shared<VZEFIVariableStore>(path);
        break;
    case EntryKind::missing:
        store = VZEFIVariableStore::create(path);
        break;
    }
    // Runs on both new and existing stores, before the store is attached to the boot loader.
    // spec.hasSecureBoot is its input.
    LinuxSecureBoot::reconcile(*store, spec.hasSecureBoot);
    auto bootLoader = std::make_shared<VZEFIBootLoader>();
    bootLoader->setVariableStore(store);
    return bootLoader;
}

std::shared_ptr<VZPlatformConfiguration> makePlatform(const VMDeviceSpec &spec, const HalvaneVMConfig &config)
{
    // The checks run in order: host support, identity present, model decodable, model supported,
    // identifier decodable. The first failure throws invalidConfiguration.
    if (spec.platform.kind == VMDeviceSpec::Platform::Kind::mac) {
        // Said plainly, before any hardware model could be blamed.
        if (!HostCapabilities::current()->runsMacOSGuests())
            throw HalvaneError::invalidConfiguration(HostCapabilities::macOSGuestsUnavailableReason());
        if (!config.macPlatform)
            throw HalvaneError::invalidConfiguration(tr("macOS VM config is missing its platform identity."));
        const auto model = VZMacHardwareModel::fromDataRepresentation(config.macPlatform->hardwareModelData);
        if (!model)
            throw HalvaneError::invalidConfiguration(tr("Stored macOS hardware model data is invalid."));
        if (!model->isSupported())
            throw HalvaneError::invalidConfiguration(tr("This VM's hardware model is not supported on this host."));
        const auto identifier = VZMacMachineIdentifier::fromDataRepresentation(config.macPlatform->machineIdentifierData);
        if (!identifier)
            throw HalvaneError::invalidConfiguration(tr("Stored macOS machine identifier data is invalid."));
        auto platform = std::make_shared<VZMacPlatformConfiguration>();
        platform->setHardwareModel(*model);
        platform->setMachineIdentifier(*identifier);
        // The auxiliary storage path comes from the device list, which points into the bundle.
        platform->setAuxiliaryStorage(std::make_shared<VZMacAuxiliaryStorage>(spec.platform.auxiliaryStoragePath));
        return platform;
    }

    // Linux guests get the generic platform. Its machine identifier is set only when stored data
    // decodes.
    auto platform = std::make_shared<VZGenericPlatformConfiguration>();
    if (config.linuxPlatform) {
        // Data the framework refuses leaves the identifier unset: the guest still boots.
        if (const auto identifier =
                VZGenericMachineIdentifier::fromDataRepresentation(config.linuxPlatform->machineIdentifierData))
            platform->setMachineIdentifier(*identifier);
    }
    // When the host cannot nest, the request is logged and the guest boots without nesting instead
    // of failing.
    if (spec.hasNestedVirtualization) {
        if (VZGenericPlatformConfiguration::isNestedVirtualizationSupported())
            platform->setNestedVirtualizationEnabled(true);
        else
            materializerLog().error(QStringLiteral("This host does not support nested virtualization; not enabled for this boot"));
    }
    return platform;
}

// Virtio graphics get one scanout sized from the display config. Mac graphics get one display that
// also carries pixels per inch.
std::shared_ptr<VZGraphicsDeviceConfiguration> makeGraphics(const VMDeviceSpec &spec)
{
    if (spec.graphics == VMDeviceSpec::GraphicsKind::virtioGraphics) {
        auto graphics = std::make_shared<VZVirtioGraphicsDeviceConfiguration>();
        graphics->setScanouts({VZVirtioGraphicsScanoutConfiguration(spec.display.widthInPixels,
                                                                    spec.display.heightInPixels)});
        return graphics;
    }
    auto graphics = std::make_shared<VZMacGraphicsDeviceConfiguration>();
    graphics->setDisplays({VZMacGraphicsDisplayConfiguration(spec.display.widthInPixels, spec.display.heightInPixels,
                                                             spec.display.pixelsPerInch)});
    return graphics;
}

std::shared_ptr<VZStorageDeviceConfiguration> makeStorageDevice(const VMDeviceSpec::StorageDevice &entry)
{
    // A layered disk is its qcow2 top: the emulator follows the chain from the top's header,
    // which the engine checked before the launch (LayeredDiskLaunch).
    const bool layered = entry.format == VMDeviceSpec::StorageDevice::Format::qcow2;
    // The host check comes before the attachment is made, so a host without the qcow2 tool gets a
    // plain message instead of a framework error.
    if (layered && !QCOW2LayerTool::availableOnHost())
        throw HalvaneError::invalidConfiguration(QCOW2LayerTool::unavailableText());
    // Every disk, read-only or not, uses cached I/O with full synchronization.
    auto attachment = std::make_shared<VZDiskImageStorageDeviceAttachment>(
        entry.path, entry.isReadOnly, VZDiskImageCachingMode::cached, VZDiskImageSynchronizationMode::full);
    attachment->setFormat(layered ? VZDiskImageFormat::qcow2 : VZDiskImageFormat::raw);
    if (entry.kind == VMDeviceSpec::StorageDevice::Kind::usbMassStorage)
        return std::make_shared<VZUSBMassStorageDeviceConfiguration>(attachment);
    return std::make_shared<VZVirtioBlockDeviceConfiguration>(attachment);
}

std::shared_ptr<VZNetworkDeviceAttachment> makeNetworkAttachment(const VMDeviceSpec::NetworkDevice &entry)
{
    // NAT and host-only return at once. Bridged breaks out to the checks below.
    switch (entry.kind) {
    case VMDeviceSpec::NetworkDevice::Kind::nat:
        return std::make_shared<VZNATNetworkDeviceAttachment>();
    case VMDeviceSpec::NetworkDevice::Kind::hostOnly:
        return HostOnlyNetwork::makeAttachment();
    case VMDeviceSpec::NetworkDevice::Kind::bridged:
        break;
    }
    // Bridging support is checked first. Then the host's current interfaces are searched by
    // identifier, and an unknown identifier throws with that identifier in the message.
    if (!HostNetworkInterfaces::isBridgingSupported())
        throw HalvaneError::invalidConfiguration(
            tr("Bridged networking is not available in this build of Halvane. Switch this VM to shared (NAT) "
               "networking to start it."));
    const QList<VZBridgedNetworkInterface> interfaces = VZBridgedNetworkInterface::networkInterfaces();
    for (const VZBridgedNetworkInterface &interface : interfaces) {
        if (interface.identifier() == entry.interfaceIdentifier)
            return std::make_shared<VZBridgedNetworkDeviceAttachment>(interface);
    }
    throw HalvaneError::invalidConfiguration(
        tr("Bridged network interface %1 is unavailable.").arg(entry.interfaceIdentifier));
}

std::shared_ptr<VZDirectorySharingDeviceConfiguration> makeDirectoryShare(const VMDeviceSpec::DirectoryShare &entry)
{
    VZMultipleDirectoryShare::Directories directories;
    // Each name is validated before insertion, and the framework's complaint is rewrapped with the
    // name. insert_or_assign makes a repeated name keep the later directory.
    for (const VMDeviceSpec::SharedDirectory &directory : entry.directories) {
        try {
            VZMultipleDirectoryShare::validateName(directory.name);
        } catch (const PlatformError &error) {
            throw HalvaneError::invalidConfiguration(
                tr("The shared folder name \"%1\" cannot be used: %2").arg(directory.name, error.description()));
        }
        directories.insert_or_assign(directory.name, VZSharedDirectory(directory.path, directory.isReadOnly));
    }
    auto device = std::make_shared<VZVirtioFileSystemDeviceConfiguration>(entry.tag);
    device->setShare(std::make_shared<VZMultipleDirectoryShare>(std::move(directories)));
    return device;
}

// Nothing when Rosetta is not installed or its share cannot be made; the guest then runs
// without it.
std::shared_ptr<VZDirectorySharingDeviceConfiguration> makeRosettaShare()
{
    // Anything other than an installed Rosetta returns nullptr without trying to build the share.
    if (VZLinuxRosettaDirectoryShare::availability() != VZLinuxRosettaAvailability::installed)
        return nullptr;
    try {
        auto device = std::make_shared<VZVirtioFileSystemDeviceConfiguration>(RosettaShareTag);
        device->setShare(std::make_shared<VZLinuxRosettaDirectoryShare>());
        return device;
    } catch (const Error &) {
        return nullptr;
    }
}

// Adds a stream only for each enabled direction. materialize calls this only when at least one is
// on, so the stream list is never empty.
std::shared_ptr<VZAudioDeviceConfiguration> makeSound(const VMDeviceSpec &spec)
{
    VZVirtioSoundDeviceConfiguration::Streams streams;
    if (spec.hasAudioOutput) {
        auto output = std::make_shared<VZVirtioSoundDeviceOutputStreamConfiguration>();
        output->setSink(std::make_shared<VZHostAudioOutputStreamSink>());
        streams.append(output);
    }
    if (spec.hasAudioInput) {
        auto input = std::make_shared<VZVirtioSoundDeviceInputStreamConfiguration>();
        input->setSource(std::make_shared<VZHostAudioInputStreamSource>());
        streams.append(input);
    }
    auto sound = std::make_shared<VZVirtioSoundDeviceConfiguration>();
    sound->setStreams(streams);
    return sound;
}

// Creates or empties the console log and opens it for writing. Refuses a symbolic link and
// anything but a regular file: the log is inside the bundle, and a link or a pipe put there
// must neither redirect the truncation elsewhere nor block the start.
std::shared_ptr<QIODevice> openConsoleLog(const QString &path)
{
    // O_NOFOLLOW makes a link fail with ELOOP. O_NONBLOCK keeps opening a FIFO from waiting for a
    // reader. O_TRUNC empties an existing log, and 0644 applies only to a new file.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            throw HalvaneError::vmStartupFailed(FileError(FileError::Kind::SymbolicLink, path).description());
        throw HalvaneError::vmStartupFailed(
            FileError(FileError::Kind::WriteFailed, path, QString::fromLocal8Bit(std::strerror(error))).description());
    }
    struct stat info {};
    // fstat checks the descriptor actually opened, not the path again, so a swap between the open
    // and the check cannot slip through.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw HalvaneError::vmStartupFailed(FileError(FileError::Kind::NotRegularFile, path).description());
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto file = std::make_shared<QFile>();
    // AutoCloseHandle hands the descriptor to the QFile only on success. On failure it is closed
    // here.
    if (!file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw HalvaneError::vmStartupFailed(FileError(FileError::Kind::WriteFailed, path, file->errorString()).description());
    }
    return file;
}

} // namespace

VZMACAddress parseMACAddress(const QString &text)
{
    // Any text the framework cannot parse throws; no fallback address is made.
    if (const auto address = VZMACAddress::fromString(text))
        return *address;
    throw HalvaneError::invalidConfiguration(tr("Invalid MAC address in VM config: %1").arg(text));
}

// Builds the pieces in order: the boot loader first, which may create the EFI store, then the
// platform. A platform failure therefore leaves a newly created store in place. The console log is
// opened late, after storage, networks and shares are built.
VZVirtualMachineConfiguration materialize(const VMDeviceSpec &spec, const HalvaneVMConfig &config)
{
    VZVirtualMachineConfiguration configuration;
    // The signed count from the device list is cast to the framework's unsigned type.
    configuration.setCpuCount(quint64(spec.cpuCount));
    configuration.setMemorySize(spec.memoryBytes);

    configuration.setBootLoader(makeBootLoader(spec));
    configuration.setPlatform(makePlatform(spec, config));
    configuration.setGraphicsDevices({makeGraphics(spec)});

    // USB input pairs a USB keyboard with an absolute pointer; Mac input pairs the Mac keyboard
    // with the trackpad.
    if (spec.input == VMDeviceSpec::InputKind::usb) {
        configuration.setKeyboards({std::make_shared<VZUSBKeyboardConfiguration>()});
        configuration.setPointingDevices({std::make_shared<VZUSBScreenCoordinatePointingDeviceConfiguration>()});
    } else {
        configuration.setKeyboards({std::make_shared<VZMacKeyboardConfiguration>()});
        configuration.setPointingDevices({std::make_shared<VZMacTrackpadConfiguration>()});
    }

    // QEMU's virt machine always has the xHCI controller this stands for.
    if (spec.hasUSBController)
        configuration.setUsbControllers({std::make_shared<VZXHCIControllerConfiguration>()});

    // Disks are added in the order of the device list, the system disk first.
    VZVirtualMachineConfiguration::List<VZStorageDeviceConfiguration> storage;
    for (const VMDeviceSpec::StorageDevice &entry : spec.storageDevices)
        storage.append(makeStorageDevice(entry));
    configuration.setStorageDevices(storage);

    VZVirtualMachineConfiguration::List<VZNetworkDeviceConfiguration> networks;
    for (const VMDeviceSpec::NetworkDevice &entry : spec.networkDevices) {
        auto device = std::make_shared<VZVirtioNetworkDeviceConfiguration>();
        device->setAttachment(makeNetworkAttachment(entry));
        // Each device's MAC address is parsed here, so an invalid one aborts the whole
        // configuration.
        device->setMacAddress(parseMACAddress(entry.macAddress));
        networks.append(device);
    }
    configuration.setNetworkDevices(networks);

    VZVirtualMachineConfiguration::List<VZDirectorySharingDeviceConfiguration> shares;
    for (const VMDeviceSpec::DirectoryShare &entry : spec.directoryShares)
        shares.append(makeDirectoryShare(entry));
    // Rosetta is silently left out when makeRosettaShare returns nothing.
    if (spec.hasRosettaShare) {
        if (auto rosetta = makeRosettaShare())
            shares.append(rosetta);
    }
    configuration.setDirectorySharingDevices(shares);

    // No audio device is added when both directions are off.
    if (spec.hasAudioOutput || spec.hasAudioInput)
        configuration.setAudioDevices({makeSound(spec)});

    if (spec.consoleLogPath) {
        auto port = std::make_shared<VZVirtioConsoleDeviceSerialPortConfiguration>();
        // The log is created or truncated at this point, and an unopenable log throws
        // vmStartupFailed.
        port->setAttachment(std::make_shared<VZFileHandleSerialPortAttachment>(nullptr, openConsoleLog(*spec.consoleLogPath)));
        configuration.setSerialPorts({port});
    }

    // A single console device carries the SPICE agent on port 0 under the framework's agent port
    // name, with clipboard sharing on.
    if (spec.hasSpiceAgent) {
        auto attachment = std::make_shared<VZSpiceAgentPortAttachment>();
        attachment->setSharesClipboard(true);
        auto port = std::make_shared<VZVirtioConsolePortConfiguration>();
        port->setName(VZSpiceAgentPortAttachment::spiceAgentPortName());
        port->setAttachment(attachment);
        auto console = std::make_shared<VZVirtioConsoleDeviceConfiguration>();
        console->setPort(0, port);
        configuration.setConsoleDevices({console});
    }

    if (spec.hasVsockDevice)
        configuration.setSocketDevices({std::make_shared<VZVirtioSocketDeviceConfiguration>()});
    if (spec.hasEntropy)
        configuration.setEntropyDevices({std::make_shared<VZVirtioEntropyDeviceConfiguration>()});
    if (spec.hasMemoryBalloon)
        configuration.setMemoryBalloonDevices({std::make_shared<VZVirtioTraditionalMemoryBalloonDeviceConfiguration>()});

    // Validation errors are rewrapped as invalidConfiguration, with the framework's description
    // included.
    try {
        configuration.validate();
    } catch (const Error &error) {
        throw HalvaneError::invalidConfiguration(
            tr("Virtual machine configuration failed validation: %1").arg(error.description()));
    }
    return configuration;
}

} // namespace halvane::VMConfigurationBuilder
