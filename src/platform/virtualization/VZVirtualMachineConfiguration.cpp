/*
 * Holds a virtual machine's size, boot loader, platform and device lists, and checks them against
 * host limits and against each other. validate walks the fields in a fixed order, finds concrete
 * types with dynamic_cast, and throws an invalid-configuration error through refuse at the first
 * problem, so later problems stay unreported until that one is gone. The CPU and memory ranges are
 * read from HostSystem::current() on every call. hardwareFingerprint turns the sizes, platform
 * identity and device layout into text lines and hashes them, so any change in the order or kind
 * of devices changes the digest.
 */
#include "platform/virtualization/VZVirtualMachineConfiguration.h"

#include "core/host/HostSystem.h"
#include "platform/virtualization/VZError.h"

#include <QCryptographicHash>
#include <QSet>

#include <typeinfo>

namespace halvane {

namespace {

constexpr quint64 MiB = 1024 * 1024;
// Upper bound, inclusive, for both width and height in validateDisplaySize.
constexpr qint64 MaxDisplayEdge = 8192;
// Upper bound, inclusive, for a Mac display's pixels per inch; the lower bound is 1.
constexpr qint64 MaxPixelsPerInch = 1000;

// True when the object's dynamic type is T or derives from T; a null pointer gives false, so
// callers needing a non-null object check that separately.
template<typename T, typename Base>
bool is(const std::shared_ptr<Base> &object)
{
    return dynamic_cast<const T *>(object.get()) != nullptr;
}

// Always throws, so callers can follow a failed check with more checks without an else branch.
[[noreturn]] void refuse(const QString &reason)
{
    throw vzError::invalidConfiguration(reason);
}

void validateDisplaySize(qint64 width, qint64 height)
{
    // Both edges must lie in 1 to 8192 inclusive: 8192 × 1 passes, while 0 × 600 or 8193 × 600
    // throws.
    if (width < 1 || height < 1 || width > MaxDisplayEdge || height > MaxDisplayEdge)
        refuse(QStringLiteral("A display must be between 1 and %1 pixels wide and high (got %2 × %3).")
                   .arg(MaxDisplayEdge).arg(width).arg(height));
}

} // namespace

quint64 VZVirtualMachineConfiguration::minimumAllowedCPUCount()
{
    return 1;
}

quint64 VZVirtualMachineConfiguration::maximumAllowedCPUCount()
{
    // Clamped to at least 1, so the range stays non-empty even if the host reports zero or a
    // negative processor count.
    return quint64(std::max(1, HostSystem::current()->processorCount()));
}

quint64 VZVirtualMachineConfiguration::minimumAllowedMemorySize()
{
    return 128 * MiB;
}

quint64 VZVirtualMachineConfiguration::maximumAllowedMemorySize()
{
    // Rounds down to whole MiB: 16 GiB plus 300 KiB of physical memory gives exactly 16384 MiB.
    const quint64 physical = HostSystem::current()->physicalMemory() / MiB * MiB;
    // Never below the 128 MiB minimum, so on a very small host only exactly 128 MiB passes
    // validate.
    return std::max(physical, minimumAllowedMemorySize());
}

// Starts at the lowest CPU count and memory size validate accepts, with the generic platform, so
// only a boot loader is missing before the defaults pass.
VZVirtualMachineConfiguration::VZVirtualMachineConfiguration()
    : m_cpuCount(minimumAllowedCPUCount()), m_memorySize(minimumAllowedMemorySize()),
      m_platform(std::make_shared<VZGenericPlatformConfiguration>())
{
}

// Checks run in source order and the first failure throws, so when several fields are wrong the
// error names the earliest check only.
void VZVirtualMachineConfiguration::validate() const
{
    // Checked first because the platform checks below choose what they require from the boot
    // loader's type.
    if (!m_bootLoader)
        refuse(QStringLiteral("A boot loader is required."));

    // Limits are fetched once here so the bounds compared and the bounds shown in the message come
    // from the same host reading.
    const quint64 minCpu = minimumAllowedCPUCount();
    const quint64 maxCpu = maximumAllowedCPUCount();
    if (m_cpuCount < minCpu || m_cpuCount > maxCpu)
        refuse(QStringLiteral("The number of CPUs (%1) must be between %2 and %3 on this host.")
                   .arg(m_cpuCount).arg(minCpu).arg(maxCpu));
    const quint64 minMemory = minimumAllowedMemorySize();
    const quint64 maxMemory = maximumAllowedMemorySize();
    if (m_memorySize < minMemory || m_memorySize > maxMemory)
        refuse(QStringLiteral("The memory size (%1 MiB) must be between %2 MiB and %3 MiB on this host.")
                   .arg(m_memorySize / MiB).arg(minMemory / MiB).arg(maxMemory / MiB));
    // Runs after the range check: 200 MiB plus one byte is within range but is refused here.
    if (m_memorySize % MiB != 0)
        refuse(QStringLiteral("The memory size must be a multiple of 1 MiB."));

    if (!m_platform)
        refuse(QStringLiteral("A platform is required."));
    const auto *mac = dynamic_cast<const VZMacPlatformConfiguration *>(m_platform.get());
    const auto *generic = dynamic_cast<const VZGenericPlatformConfiguration *>(m_platform.get());
    // The boot loader decides the platform: the macOS boot loader needs the Mac platform, and
    // every other boot loader needs the generic one.
    if (is<VZMacOSBootLoader>(m_bootLoader) && !mac)
        refuse(QStringLiteral("The macOS boot loader needs the Mac platform."));
    if (!is<VZMacOSBootLoader>(m_bootLoader) && !generic)
        refuse(QStringLiteral("This boot loader needs the generic platform."));
    if (mac) {
        // A null hardware model throws here before isSupported is called on it below.
        if (!mac->hardwareModel())
            refuse(QStringLiteral("The Mac platform needs a hardware model."));
        if (!mac->hardwareModel()->isSupported())
            refuse(QStringLiteral("The hardware model is not supported on this host."));
        if (!mac->machineIdentifier())
            refuse(QStringLiteral("The Mac platform needs a machine identifier."));
        if (!mac->auxiliaryStorage())
            refuse(QStringLiteral("The Mac platform needs auxiliary storage."));
    }
    if (generic && generic->isNestedVirtualizationEnabled()
        && !VZGenericPlatformConfiguration::isNestedVirtualizationSupported())
        refuse(QStringLiteral("Nested virtualization is not supported on this host."));

    // The cast is null for other boot loader types, so the variable-store rule applies to EFI boot
    // loaders only.
    if (const auto *efi = dynamic_cast<const VZEFIBootLoader *>(m_bootLoader.get()); efi && !efi->variableStore())
        refuse(QStringLiteral("The EFI boot loader needs a variable store."));
    if (const auto *kernelLoader = dynamic_cast<const VZLinuxBootLoader *>(m_bootLoader.get());
        kernelLoader && kernelLoader->kernelPath().isEmpty())
        refuse(QStringLiteral("The Linux boot loader needs a kernel."));

    // The count is checked before any per-device check, so two graphics devices are refused even
    // if each is valid on its own.
    if (m_graphicsDevices.size() > 1)
        refuse(QStringLiteral("Only one graphics device is supported."));
    for (const auto &device : m_graphicsDevices) {
        // A null entry fails both casts and ends in the unknown-device branch.
        if (const auto *virtio = dynamic_cast<const VZVirtioGraphicsDeviceConfiguration *>(device.get())) {
            if (virtio->scanouts().size() != 1)
                refuse(QStringLiteral("A virtio graphics device needs exactly one scanout."));
            for (const auto &scanout : virtio->scanouts())
                validateDisplaySize(scanout.widthInPixels(), scanout.heightInPixels());
        } else if (const auto *macGraphics = dynamic_cast<const VZMacGraphicsDeviceConfiguration *>(device.get())) {
            if (!mac)
                refuse(QStringLiteral("Mac graphics need the Mac platform."));
            // Accepts one or two displays; an empty list and three displays are both refused.
            if (macGraphics->displays().isEmpty() || macGraphics->displays().size() > 2)
                refuse(QStringLiteral("A Mac graphics device needs one or two displays."));
            for (const auto &display : macGraphics->displays()) {
                validateDisplaySize(display.widthInPixels(), display.heightInPixels());
                if (display.pixelsPerInch() < 1 || display.pixelsPerInch() > MaxPixelsPerInch)
                    refuse(QStringLiteral("A display's pixel density must be between 1 and %1 pixels per inch.")
                               .arg(MaxPixelsPerInch));
            }
        } else {
            refuse(QStringLiteral("Unknown graphics device."));
        }
    }
    // Null entries are refused before the type test; the Mac keyboard is only allowed with the Mac
    // platform.
    for (const auto &keyboard : m_keyboards) {
        if (!keyboard)
            refuse(QStringLiteral("A keyboard entry is empty."));
        if (is<VZMacKeyboardConfiguration>(keyboard) && !mac)
            refuse(QStringLiteral("The Mac keyboard needs the Mac platform."));
    }
    for (const auto &pointer : m_pointingDevices) {
        if (!pointer)
            refuse(QStringLiteral("A pointing device entry is empty."));
        if (is<VZMacTrackpadConfiguration>(pointer) && !mac)
            refuse(QStringLiteral("The Mac trackpad needs the Mac platform."));
    }
    for (const auto &controller : m_usbControllers) {
        if (!controller)
            refuse(QStringLiteral("A USB controller entry is empty."));
    }

    // A null device is refused before attachment() is called on it.
    for (const auto &device : m_storageDevices) {
        if (!device || !device->attachment())
            refuse(QStringLiteral("A storage device needs an attachment."));
        if (const auto *disk = dynamic_cast<const VZDiskImageStorageDeviceAttachment *>(device->attachment().get())) {
            // A disk image attachment needs either a path or a disk image with at least one file
            // path; either one is enough.
            if (disk->path().isEmpty() && (!disk->diskImage() || disk->diskImage()->filePaths().isEmpty()))
                refuse(QStringLiteral("A disk image attachment needs a disk image."));
        }
    }

    // Addresses are compared by their string form to find one MAC used by two network devices.
    QSet<QString> macAddresses;
    for (const auto &device : m_networkDevices) {
        if (!device || !device->attachment())
            refuse(QStringLiteral("A network device needs an attachment."));
        const VZMACAddress &address = device->macAddress();
        if (address.isMulticastAddress() || address.isBroadcastAddress())
            refuse(QStringLiteral("The MAC address %1 is not a unicast address.").arg(address.string()));
        if (address == VZMACAddress(VZMACAddress::Bytes{}))
            refuse(QStringLiteral("The MAC address %1 is not valid.").arg(address.string()));
        if (macAddresses.contains(address.string()))
            refuse(QStringLiteral("The MAC address %1 is used by more than one network device.")
                       .arg(address.string()));
        macAddresses.insert(address.string());
        // Host-only attachments need a network identifier and bridged ones a host interface
        // identifier; other attachment types get no further checks.
        if (const auto *vmnet = dynamic_cast<const VZVmnetNetworkDeviceAttachment *>(device->attachment().get());
            vmnet && vmnet->networkIdentifier().isEmpty())
            refuse(QStringLiteral("A host-only attachment needs a network."));
        if (const auto *bridged = dynamic_cast<const VZBridgedNetworkDeviceAttachment *>(device->attachment().get());
            bridged && bridged->interface().identifier().isEmpty())
            refuse(QStringLiteral("A bridged attachment needs a host interface."));
    }

    QSet<QString> tags;
    for (const auto &device : m_directorySharingDevices) {
        // A null device gives a null cast and is refused as unknown.
        const auto *fs = dynamic_cast<const VZVirtioFileSystemDeviceConfiguration *>(device.get());
        if (!fs)
            refuse(QStringLiteral("Unknown directory sharing device."));
        // validateTag reports problems as PlatformError; they are thrown again with the same
        // description so that validate only throws invalid-configuration errors.
        try {
            VZVirtioFileSystemDeviceConfiguration::validateTag(fs->tag());
        } catch (const PlatformError &error) {
            refuse(error.description());
        }
        // Tags must be unique among all directory sharing devices; the set spans the whole loop.
        if (tags.contains(fs->tag()))
            refuse(QStringLiteral("The file system tag “%1” is used more than once.").arg(fs->tag()));
        tags.insert(fs->tag());
        if (!fs->share())
            refuse(QStringLiteral("The file system device “%1” needs a share.").arg(fs->tag()));
        // A multiple share checks each name and each folder path, a single share checks its one
        // path, and any other share type passes without more checks.
        if (const auto *multiple = dynamic_cast<const VZMultipleDirectoryShare *>(fs->share().get())) {
            for (const auto &[name, directory] : multiple->directories()) {
                try {
                    VZMultipleDirectoryShare::validateName(name);
                } catch (const PlatformError &error) {
                    refuse(error.description());
                }
                if (directory.path().isEmpty())
                    refuse(QStringLiteral("The shared directory “%1” needs a folder.").arg(name));
            }
        } else if (const auto *single = dynamic_cast<const VZSingleDirectoryShare *>(fs->share().get())) {
            if (single->directory().path().isEmpty())
                refuse(QStringLiteral("The shared directory needs a folder."));
        }
    }

    for (const auto &device : m_audioDevices) {
        // Only virtio sound devices are accepted; each needs at least one stream, and each stream
        // must be an output with a sink or an input with a source.
        const auto *sound = dynamic_cast<const VZVirtioSoundDeviceConfiguration *>(device.get());
        if (!sound)
            refuse(QStringLiteral("Unknown audio device."));
        if (sound->streams().isEmpty())
            refuse(QStringLiteral("A sound device needs at least one stream."));
        for (const auto &stream : sound->streams()) {
            if (const auto *output = dynamic_cast<const VZVirtioSoundDeviceOutputStreamConfiguration *>(stream.get())) {
                if (!output->sink())
                    refuse(QStringLiteral("A sound output stream needs a sink."));
            } else if (const auto *input = dynamic_cast<const VZVirtioSoundDeviceInputStreamConfiguration *>(stream.get())) {
                if (!input->source())
                    refuse(QStringLiteral("A sound input stream needs a source."));
            } else {
                refuse(QStringLiteral("Unknown sound stream."));
            }
        }
    }

    for (const auto &port : m_serialPorts) {
        if (!port || !port->attachment())
            refuse(QStringLiteral("A serial port needs an attachment."));
        // At least one handle is required, and each handle given must be open in its own
        // direction: a write-only handle as the reading handle is refused.
        if (const auto *handles = dynamic_cast<const VZFileHandleSerialPortAttachment *>(port->attachment().get())) {
            if (!handles->fileHandleForReading() && !handles->fileHandleForWriting())
                refuse(QStringLiteral("A serial port attachment needs a file handle."));
            if (handles->fileHandleForWriting() && !handles->fileHandleForWriting()->isWritable())
                refuse(QStringLiteral("The serial port's writing file handle is not open for writing."));
            if (handles->fileHandleForReading() && !handles->fileHandleForReading()->isReadable())
                refuse(QStringLiteral("The serial port's reading file handle is not open for reading."));
        } else if (is<VZSpiceAgentPortAttachment>(port->attachment())) {
            refuse(QStringLiteral("The SPICE agent can only be attached to a console port."));
        }
    }

    for (const auto &device : m_consoleDevices) {
        const auto *console = dynamic_cast<const VZVirtioConsoleDeviceConfiguration *>(device.get());
        if (!console)
            refuse(QStringLiteral("Unknown console device."));
        // Port names only need to be unique within one console device; each device starts with an
        // empty set.
        QSet<QString> names;
        for (const auto &[index, port] : console->ports()) {
            // Indexes run from 0 to maximumPortCount() - 1; with a maximum of 16, index 16 is
            // refused.
            if (index < 0 || index >= VZVirtioConsoleDeviceConfiguration::maximumPortCount())
                refuse(QStringLiteral("Console port %1 is outside 0 to %2.")
                           .arg(index).arg(VZVirtioConsoleDeviceConfiguration::maximumPortCount() - 1));
            if (!port || !port->attachment())
                refuse(QStringLiteral("Console port %1 needs an attachment.").arg(index));
            // Unnamed ports are not checked for duplicates, so any number of ports may have an
            // empty name.
            if (!port->name().isEmpty()) {
                if (names.contains(port->name()))
                    refuse(QStringLiteral("The console port name “%1” is used more than once.").arg(port->name()));
                names.insert(port->name());
            }
            if (is<VZSpiceAgentPortAttachment>(port->attachment())
                && port->name() != VZSpiceAgentPortAttachment::spiceAgentPortName())
                refuse(QStringLiteral("The SPICE agent port must be named “%1”.")
                           .arg(VZSpiceAgentPortAttachment::spiceAgentPortName()));
        }
    }

    // At most one socket device and, below, at most one memory balloon device are allowed; entropy
    // devices have no count limit.
    if (m_socketDevices.size() > 1)
        refuse(QStringLiteral("Only one socket device is supported."));
    for (const auto &device : m_socketDevices) {
        if (!device)
            refuse(QStringLiteral("A socket device entry is empty."));
    }
    for (const auto &device : m_entropyDevices) {
        if (!device)
            refuse(QStringLiteral("An entropy device entry is empty."));
    }
    if (m_memoryBalloonDevices.size() > 1)
        refuse(QStringLiteral("Only one memory balloon device is supported."));
    for (const auto &device : m_memoryBalloonDevices) {
        if (!device)
            refuse(QStringLiteral("A memory balloon device entry is empty."));
    }
}

// Builds one text line per fact in a fixed order, joins them with newlines and returns the SHA-256
// digest as 64 hex characters; adding, removing or reordering any line changes the result.
QByteArray VZVirtualMachineConfiguration::hardwareFingerprint() const
{
    // One line per fact; type names are stable within a build, which is all a saved state of
    // this layer needs.
    QStringList lines;
    lines << QStringLiteral("cpu %1").arg(m_cpuCount) << QStringLiteral("memory %1").arg(m_memorySize);
    if (m_bootLoader)
        lines << QStringLiteral("boot %1").arg(QString::fromLatin1(typeid(*m_bootLoader).name()));
    if (const auto *mac = dynamic_cast<const VZMacPlatformConfiguration *>(m_platform.get())) {
        lines << QStringLiteral("platform mac");
        if (mac->hardwareModel())
            lines << QString::fromUtf8(mac->hardwareModel()->dataRepresentation());
        if (mac->machineIdentifier())
            lines << QString::fromUtf8(mac->machineIdentifier()->dataRepresentation());
    } else if (const auto *generic = dynamic_cast<const VZGenericPlatformConfiguration *>(m_platform.get())) {
        lines << QStringLiteral("platform generic nested %1").arg(generic->isNestedVirtualizationEnabled());
        if (generic->machineIdentifier())
            lines << QString::fromUtf8(generic->machineIdentifier()->dataRepresentation());
    }
    // A null entry is recorded as "-" rather than skipped, so it still takes its place and shifts
    // nothing in the layout.
    auto kinds = [&lines](const QString &label, const auto &list) {
        for (const auto &item : list)
            lines << QStringLiteral("%1 %2").arg(label, item ? QString::fromLatin1(typeid(*item).name())
                                                             : QStringLiteral("-"));
    };
    // Only each device's type name is recorded for these lists, not its settings, so changing a
    // display size leaves the digest unchanged.
    kinds(QStringLiteral("graphics"), m_graphicsDevices);
    kinds(QStringLiteral("keyboard"), m_keyboards);
    kinds(QStringLiteral("pointer"), m_pointingDevices);
    kinds(QStringLiteral("usb"), m_usbControllers);
    kinds(QStringLiteral("audio"), m_audioDevices);
    kinds(QStringLiteral("serial"), m_serialPorts);
    kinds(QStringLiteral("console"), m_consoleDevices);
    kinds(QStringLiteral("socket"), m_socketDevices);
    kinds(QStringLiteral("entropy"), m_entropyDevices);
    kinds(QStringLiteral("balloon"), m_memoryBalloonDevices);
    // Unlike the lists above, null storage entries are skipped. Each line holds the device's type
    // and whether its disk image is read-only; any attachment that is not a disk image, including
    // none, counts as "rw".
    for (const auto &device : m_storageDevices) {
        if (!device)
            continue;
        const auto *disk = dynamic_cast<const VZDiskImageStorageDeviceAttachment *>(device->attachment().get());
        lines << QStringLiteral("storage %1 %2")
                     .arg(QString::fromLatin1(typeid(*device).name()))
                     .arg(disk && disk->isReadOnly() ? QStringLiteral("ro") : QStringLiteral("rw"));
    }
    // Network devices are recorded by MAC address only, not by attachment; null entries are
    // skipped.
    for (const auto &device : m_networkDevices) {
        if (device)
            lines << QStringLiteral("network %1").arg(device->macAddress().string());
    }
    // Directory sharing devices that are not virtio file systems, null ones included, leave no
    // line; the others are recorded by tag.
    for (const auto &device : m_directorySharingDevices) {
        const auto *fs = dynamic_cast<const VZVirtioFileSystemDeviceConfiguration *>(device.get());
        if (fs)
            lines << QStringLiteral("fs %1").arg(fs->tag());
    }
    return QCryptographicHash::hash(lines.join(u'\n').toUtf8(), QCryptographicHash::Sha256).toHex();
}

} // namespace halvane
