/*
 * Builds the engine-neutral device list for a macOS or Linux guest. buildSpec adds storage in a
 * fixed order: system disk, cloud-init seed, installer, mounted images, then USB storage. It then
 * adds the shares, picks the boot loader and platform, clamps CPU and memory to the framework's
 * bounds, and fills in the network and the Linux-only extras. Share directory names come from
 * shareDirectoryNames, which sanitizes each folder's mount point or path, cuts it on whole
 * characters and numbers repeats. Nothing here touches the framework's configuration; materialize
 * does that from the finished list.
 */
#include "engine/VMConfigurationBuilder.h"

#include "core/logging/Logger.h"
#include "engine/vsock/GuestAgentPayloadStore.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QSet>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace halvane::VMConfigurationBuilder {

namespace {

// The tag Linux guests mount the user shares under; macOS guests get the framework's automount tag
// instead.
const QString LinuxShareTag = QStringLiteral("halvane");
const QString FallbackShareName = QStringLiteral("Shared");
// Counts UTF-8 bytes, not characters: "é" costs 2 bytes and most emoji cost 4.
constexpr qint64 ShareNameByteLimit = 255;
// Leaves room for " <n>" after a repeated name.
constexpr qint64 RepeatedShareNameByteLimit = 250;

// A function-local static, so the logger is built on first use and only once.
const Logger &builderLog()
{
    static const Logger logger(QStringLiteral("VMConfigurationBuilder"));
    return logger;
}

// Control and format characters (general categories Cc and Cf).
bool isControlCharacter(char32_t scalar)
{
    const QChar::Category category = QChar::category(scalar);
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

// Walks UCS-4 scalars, so a surrogate pair is judged as one character. Tabs (Cc) and zero-width
// characters such as U+200B (Cf) are dropped: "a\tb" becomes "ab".
QString withoutControlCharacters(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const char32_t scalar : text.toUcs4()) {
        if (!isControlCharacter(scalar))
            result.append(QString::fromUcs4(&scalar, 1));
    }
    return result;
}

// Spaces and tabs, not line breaks.
bool isBlankCharacter(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// Empty text counts as blank, because all_of over nothing is true.
bool isBlankText(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), isBlankCharacter);
}

// Share names are told apart the way the guest's file system compares them: canonically
// equivalent spellings of one name are the same name.
QString comparisonKey(const QString &name)
{
    // A precomposed "é" and "e" followed by a combining acute accent give the same NFC key. Case
    // is kept, so "Data" and "data" remain distinct.
    return name.normalized(QString::NormalizationForm_C);
}

} // namespace

VMDeviceSpec buildSpec(const HalvaneVMConfig &config, const VMBundle &bundle, const VMAttachments &attachments,
                       const UserDefaults &defaults)
{
    // Checked first, so nothing is built for a Windows configuration.
    if (config.os == VMOSType::windows)
        throw HalvaneError::invalidConfiguration(QCoreApplication::translate(
            "VMConfigurationBuilder", "Windows guests run in the QEMU engine, not in the Virtualization framework."));
    const bool isLinux = config.os == VMOSType::linux;

    VMDeviceSpec spec;

    // The system disk always comes first and is writable. The seed, installer and mounted images
    // below are added read-only; USB storage devices are writable.
    spec.storageDevices.append(systemDiskDevice(bundle));
    if (attachments.cloudInitSeedPath)
        spec.storageDevices.append({*attachments.cloudInitSeedPath, true, VMDeviceSpec::StorageDevice::Kind::virtioBlock, {}});
    if (attachments.installerImagePath)
        spec.storageDevices.append({*attachments.installerImagePath, true, VMDeviceSpec::StorageDevice::Kind::usbMassStorage, {}});
    for (const QString &image : attachments.mountedImages)
        spec.storageDevices.append({image, true, VMDeviceSpec::StorageDevice::Kind::usbMassStorage, {}});
    for (const QString &image : attachments.usbStorageDevices)
        spec.storageDevices.append({image, false, VMDeviceSpec::StorageDevice::Kind::usbMassStorage, {}});

    // All user folders share one device under a single tag, each as a named directory. The names
    // are computed once, so index i pairs each folder with its own name.
    if (!attachments.sharedFolders.isEmpty()) {
        VMDeviceSpec::DirectoryShare share;
        share.tag = isLinux ? LinuxShareTag : VZVirtioFileSystemDeviceConfiguration::macOSGuestAutomountTag();
        const QStringList names = shareDirectoryNames(attachments.sharedFolders);
        for (qsizetype i = 0; i < attachments.sharedFolders.size(); ++i) {
            const SharedFolder &folder = attachments.sharedFolders.at(i);
            share.directories.append({names.at(i), folder.localPath, folder.readOnly});
        }
        spec.directoryShares.append(share);
    }
    // The guest-agent payload gets a separate read-only share. Its tag and its single directory
    // name are both the store's tag. It is added only for a Linux guest with the agent on and a
    // payload path present.
    if (isLinux && config.linuxGuestAgent.value_or(false) && attachments.guestAgentPayloadPath) {
        spec.directoryShares.append(
            {GuestAgentPayloadStore::shareTag, {{GuestAgentPayloadStore::shareTag, *attachments.guestAgentPayloadPath, true}}});
    }

    if (isLinux) {
        // The EFI variable store sits inside the bundle; materialize creates it if it is missing.
        spec.bootLoader = VMDeviceSpec::BootLoader::linuxEFI(bundle.filePath(VMBundle::efiVariablesFileName));
        spec.platform = VMDeviceSpec::Platform::generic();
        spec.graphics = VMDeviceSpec::GraphicsKind::virtioGraphics;
        spec.input = VMDeviceSpec::InputKind::usb;
    } else {
        spec.bootLoader = VMDeviceSpec::BootLoader::macOS();
        spec.platform = VMDeviceSpec::Platform::mac(bundle.filePath(VMBundle::macAuxiliaryStorageFileName));
        spec.graphics = VMDeviceSpec::GraphicsKind::macGraphics;
        spec.input = VMDeviceSpec::InputKind::macNative;
    }

    // A clamp into the framework's bounds: with bounds of 1 and 8, a configured 12 becomes 8 and a
    // configured 0 becomes 1. Memory is clamped the same way.
    const auto minimumCPUs = qint64(VZVirtualMachineConfiguration::minimumAllowedCPUCount());
    const auto maximumCPUs = qint64(VZVirtualMachineConfiguration::maximumAllowedCPUCount());
    spec.cpuCount = std::min(std::max(config.cpuCount, minimumCPUs), maximumCPUs);
    spec.memoryBytes = std::min(std::max(config.memoryBytes, VZVirtualMachineConfiguration::minimumAllowedMemorySize()),
                                VZVirtualMachineConfiguration::maximumAllowedMemorySize());

    spec.display = config.display;
    spec.networkDevices = networkDevices(config);
    // When unset, audio output defaults to on and audio input to off. The entropy and balloon
    // devices are always on.
    spec.hasAudioOutput = config.audioOutput.value_or(true);
    spec.hasAudioInput = config.audioInput.value_or(false);
    spec.hasEntropy = true;
    spec.hasMemoryBalloon = true;

    if (isLinux) {
        spec.hasRosettaShare = config.linuxRosetta.value_or(false);
        spec.hasSpiceAgent = config.linuxClipboard.value_or(false);
        spec.hasVsockDevice = config.linuxGuestAgent.value_or(false);
        spec.hasSecureBoot = config.linuxSecureBoot.value_or(false);
        spec.hasNestedVirtualization = config.linuxNestedVirtualization.value_or(false);
        // The console log is enabled when either the configuration or the user default turns it
        // on, and only for Linux.
        if (config.serialConsole.value_or(false) || defaults.boolean(SerialConsoleDefaultsKey, false))
            spec.consoleLogPath = bundle.filePath(VMBundle::consoleLogFileName);
    }
    spec.hasUSBController = false;
    return spec;
}

VMDeviceSpec::StorageDevice systemDiskDevice(const VMBundle &bundle)
{
    // liveLayerChainURLs can throw; the catch below logs the error and rethrows it, so the stale
    // raw image is never used instead.
    if (bundle.isLayered()) {
        QStringList chain;
        try {
            chain = bundle.liveLayerChainURLs();
        } catch (const Error &error) {
            // The guest's recent writes live in the layers; "disk.img" beside them is stale.
            builderLog().error(QStringLiteral("The layer chain of %1 cannot be read: %2")
                            .arg(bundle.directoryPath(), error.description()));
            throw;
        }
        // Drops the chain's final entry, so lowerLayerPaths holds only the layers under the
        // device, whose own path is the layered disk file.
        chain.removeLast();
        return {bundle.filePath(VMBundle::layeredDiskFileName), false,
                VMDeviceSpec::StorageDevice::Kind::virtioBlock, chain, VMDeviceSpec::StorageDevice::Format::qcow2};
    }
    return {bundle.filePath(VMBundle::rawDiskFileName), false, VMDeviceSpec::StorageDevice::Kind::virtioBlock, {}};
}

// Two folders named "data" become "data" and "data 2". A third folder literally named "data 2"
// then collides and becomes "data 2 2".
QStringList shareDirectoryNames(const QList<SharedFolder> &folders)
{
    QSet<QString> used;
    QStringList names;
    names.reserve(folders.size());
    for (const SharedFolder &folder : folders) {
        // Tries the mount point's last component first, then the local path's, then "Shared".
        const QString base = sanitizedShareName(folder.mountPoint)
                                 .value_or(sanitizedShareName(folder.localPath).value_or(FallbackShareName));
        QString name = base;
        if (used.contains(comparisonKey(name))) {
            // The stem is capped at 250 bytes, so stem + " n" stays within 255 bytes for n up to
            // 9999.
            const QString stem = truncatedToUTF8Bytes(base, RepeatedShareNameByteLimit);
            for (qint64 n = 2;; ++n) {
                name = stem + u' ' + QString::number(n);
                if (!used.contains(comparisonKey(name)))
                    break;
            }
        }
        // The chosen name's key is recorded, numbered names included, so later folders collide
        // with them too.
        used.insert(comparisonKey(name));
        names.append(name);
    }
    return names;
}

std::optional<QString> sanitizedShareName(const QString &text)
{
    // Empty pieces are skipped, so "/a/Photos/" yields "Photos", while "/" or "" yields no piece
    // and ends as nullopt.
    const QStringList pieces = text.split(u'/', Qt::SkipEmptyParts);
    QString name = pieces.isEmpty() ? QString() : pieces.last();
    name = withoutControlCharacters(name);
    // Path-like separators become "-", so "a:b\c" turns into "a-b-c".
    name.replace(u':', u'-');
    name.replace(u'\\', u'-');
    name = truncatedToUTF8Bytes(name.trimmed(), ShareNameByteLimit);
    // "." and ".." would name the share's own directory or its parent, so they are rejected like
    // an empty name.
    if (name.isEmpty() || name == u"." || name == u"..")
        return std::nullopt;
    return name;
}

QString truncatedToUTF8Bytes(const QString &text, qint64 limit)
{
    // Fast path: text that already fits is returned as is.
    if (qint64(text.toUtf8().size()) <= limit)
        return text;
    // Cuts only at grapheme boundaries: with a limit of 4, "aé😀" costs 1 + 2 + 4 bytes, so it
    // stops after "aé" (3 bytes) rather than splitting the emoji.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qint64 bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        qsizetype next = finder.toNextBoundary();
        // A negative result means no further boundary exists, so the rest of the text is taken as
        // the last character.
        if (next < 0)
            next = text.size();
        const qint64 characterBytes = QStringView(text).mid(end, next - end).toUtf8().size();
        if (bytes + characterBytes > limit)
            break;
        bytes += characterBytes;
        end = next;
    }
    return text.left(end);
}

QList<VMDeviceSpec::NetworkDevice> networkDevices(const HalvaneVMConfig &config)
{
    // An isolated network gets no device at all; every other case gets exactly one.
    if (config.network && config.network->mode == NetworkConfig::Mode::isolated)
        return {};
    return {networkDevice(config)};
}

VMDeviceSpec::NetworkDevice networkDevice(const HalvaneVMConfig &config)
{
    // A missing network section means NAT.
    if (!config.network)
        return VMDeviceSpec::NetworkDevice::nat(config.macAddress);
    switch (config.network->mode) {
    case NetworkConfig::Mode::hostOnly:
        return VMDeviceSpec::NetworkDevice::hostOnly(config.macAddress);
    case NetworkConfig::Mode::bridged:
        // A bridged mode with a missing or blank interface identifier falls through to NAT.
        if (const auto &identifier = config.network->bridgedInterfaceIdentifier; identifier && !isBlankText(*identifier))
            return VMDeviceSpec::NetworkDevice::bridged(*identifier, config.macAddress);
        break;
    case NetworkConfig::Mode::nat:
    // Isolated never reaches here through networkDevices; called directly, it maps to NAT.
    case NetworkConfig::Mode::isolated:
        break;
    }
    return VMDeviceSpec::NetworkDevice::nat(config.macAddress);
}

} // namespace halvane::VMConfigurationBuilder
