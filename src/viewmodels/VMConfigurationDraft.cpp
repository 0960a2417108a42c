/*
 * Builds the configuration editor's draft from a VM record and its optional stored configuration,
 * and works out what a save would change. The constructor fills one Values from the record (sizes,
 * display, folders, attachments) and from the config (OS-gated switches, network, forwards). It
 * then copies that Values into both original and current, so edits touch only current. changes(),
 * networkChange() and hasStateInvalidatingChange() compare the two copies, taking the OS type into
 * account. The mutators adjust current in place; for example, picking a folder directory can fill
 * in a Windows share name.
 */
#include "viewmodels/VMConfigurationDraft.h"

#include "engine/network/HostNetworkInterfaces.h"
#include "engine/network/HostOnlyNetwork.h"
#include "engine/qemu/WindowsShareName.h"
#include "models/VMRecord.h"
#include "services/storage/SettingsService.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <variant>

namespace halvane {

namespace {

constexpr qint64 configurationDraftBytesPerGiB = 1073741824;

// An unset optional switch counts as off.
bool configurationDraftIsTrue(const std::optional<bool> &value)
{
    return value.value_or(false);
}

// A file URL's last path component: trailing slashes do not count, the root is "/".
QString configurationDraftLastComponent(const QString &path)
{
    // cleanPath drops trailing slashes, so "/Users/a/Docs/" gives "Docs". The root is returned as
    // "/" because QFileInfo would give it an empty file name.
    const QString cleaned = QDir::cleanPath(path);
    if (cleaned == QLatin1String("/"))
        return cleaned;
    return QFileInfo(cleaned).fileName();
}

// Strips only spaces and tabs from both ends, unlike QString::trimmed, which would also remove
// newlines and other whitespace.
QString configurationDraftTrimSpacesAndTabs(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

} // namespace

// Probes the host once: whether bridging works, whether host-only networking reports no
// unavailable reason, and the automation port from the settings.
VMConfigurationDraft::HostCapabilities VMConfigurationDraft::HostCapabilities::current(const SettingsService &settings)
{
    HostCapabilities host;
    host.isBridgingSupported = HostNetworkInterfaces::isBridgingSupported();
    host.isHostOnlyAvailable = !HostOnlyNetwork::unavailableReason();
    host.mcpServerPort = settings.mcpServerPort();
    return host;
}

VMConfigurationDraft::VMConfigurationDraft(const VMRecord &vm, const std::optional<HalvaneVMConfig> &config,
                                           const HostCapabilities &hostCapabilities)
    : osType(vm.osType())
    , currentResolution(vm.displayResolution())
    , currentDiskSizeBytes(vm.diskSizeBytes())
    , host(hostCapabilities)
{
    // The auto-disabled flag is read only when the stored config is not accelerated. An
    // accelerated config, or no config at all, leaves it false.
    if (config && !config->isGraphicsAccelerated())
        graphicsAutoDisabled = configurationDraftIsTrue(config->windowsGraphicsAutoDisabled);

    Values values;
    values.cpuCount = vm.cpuCount();
    values.memoryMB = vm.memoryMB();
    // Integer division by 2^30 truncates, so 21,474,836,480 bytes give 20, and a 20.5 GiB disk
    // also shows as 20.
    values.diskSizeGB = int(vm.diskSizeBytes() / configurationDraftBytesPerGiB);
    // A VM with no display resolution shows the 1024 by 768 choice as selected.
    values.selectedDisplay = vm.displayResolution().value_or(DisplayResolution{1024, 768}).displayString();
    values.sharedFolders = vm.sharedFolders();
    values.mountedImages = vm.mountedImages().value_or(QStringList());
    values.usbStorageDevices = vm.usbStorageDevices().value_or(QStringList());

    // Without a stored config, the network pair comes from editorSelection(nullopt), and every
    // switch below keeps its Values default: audio output on, the rest off.
    const auto [mode, bridged] = NetworkConfig::editorSelection(config ? config->network : std::nullopt);
    values.networkMode = mode;
    values.bridgedInterface = bridged;

    if (config) {
        const VMOSType os = config->os;
        values.linuxRosetta = configurationDraftIsTrue(config->linuxRosetta);
        // macOS never shares the clipboard here. When the stored field is unset, Linux defaults to
        // off and Windows to on.
        switch (os) {
        case VMOSType::macOS:
            values.sharesClipboard = false;
            break;
        case VMOSType::linux:
            values.sharesClipboard = configurationDraftIsTrue(config->linuxClipboard);
            break;
        case VMOSType::windows:
            values.sharesClipboard = config->windowsClipboard.value_or(true);
            break;
        }
        values.audioOutput = config->audioOutput.value_or(true);
        values.audioInput = configurationDraftIsTrue(config->audioInput);
        // Serial console, guest agent, Secure Boot and nested virtualization are Linux-only; for
        // other guests they load as off even if the config stores true.
        const bool isLinux = os == VMOSType::linux;
        values.serialConsole = isLinux && configurationDraftIsTrue(config->serialConsole);
        values.guestAgent = isLinux && configurationDraftIsTrue(config->linuxGuestAgent);
        values.secureBoot = isLinux && configurationDraftIsTrue(config->linuxSecureBoot);
        values.graphicsAccelerated = config->isGraphicsAccelerated();
        values.followsWindowSize = os == VMOSType::windows
                                   && configurationDraftIsTrue(config->windowsDynamicResolution);
        values.nestedVirtualization = isLinux && configurationDraftIsTrue(config->linuxNestedVirtualization);
        values.portForwards = config->portForwards.value_or(QList<PortForwardRule>());
    }

    // Both copies start equal, so every changed() comparison in changes() begins as no change
    // until current is edited.
    original = values;
    current = values;
}

QList<DisplayResolution> VMConfigurationDraft::displayChoices(VMOSType os)
{
    return os == VMOSType::windows ? DisplayResolution::windowsResolutions()
                                   : DisplayResolution::defaultResolutions();
}

DisplayResolution VMConfigurationDraft::selectedResolution() const
{
    // The picked text is matched against this OS's choices. Text that is not in the list falls
    // back to the VM's current resolution, then to 1024 by 768.
    for (const DisplayResolution &choice : displayChoices(osType)) {
        if (choice.displayString() == current.selectedDisplay)
            return choice;
    }
    return currentResolution.value_or(DisplayResolution{1024, 768});
}

std::optional<NetworkConfig> VMConfigurationDraft::networkChange() const
{
    using Mode = NetworkConfig::Mode;
    const Mode mode = current.networkMode;
    // An unchanged mode yields nothing, except bridged, where picking a different interface still
    // counts as a change.
    if (mode == original.networkMode) {
        if (mode != Mode::bridged)
            return std::nullopt;
        if (current.bridgedInterface == original.bridgedInterface)
            return std::nullopt;
    }
    // Isolated is dropped for macOS guests. Host-only is dropped for Windows guests or a host
    // without host-only networking. A bridged choice that cannot apply (Windows guest, no
    // bridging, or no interface) is saved as NAT rather than as nothing.
    switch (mode) {
    case Mode::nat:
        return NetworkConfig{Mode::nat, std::nullopt};
    case Mode::isolated:
        if (osType == VMOSType::macOS)
            return std::nullopt;
        return NetworkConfig{Mode::isolated, std::nullopt};
    case Mode::hostOnly:
        if (host.isHostOnlyAvailable && osType != VMOSType::windows)
            return NetworkConfig{Mode::hostOnly, std::nullopt};
        return std::nullopt;
    case Mode::bridged:
        if (osType != VMOSType::windows && host.isBridgingSupported && !current.bridgedInterface.isEmpty())
            return NetworkConfig{Mode::bridged, current.bridgedInterface};
        return NetworkConfig{Mode::nat, std::nullopt};
    }
    // Reached only with a Mode value outside the listed enumerators.
    return std::nullopt;
}

VMConfigurationChanges VMConfigurationDraft::changes() const
{
    const bool isLinux = osType == VMOSType::linux;
    const bool isWindows = osType == VMOSType::windows;
    // Gives the new value only when it differs: a guest agent switched from false to true gives
    // true, and an unchanged one gives nullopt.
    auto changed = [](bool now, bool before) -> std::optional<bool> {
        if (now == before)
            return std::nullopt;
        return now;
    };

    VMConfigurationChanges result;
    // Sizes, display, folders and attachments are always carried, whether edited or not.
    result.cpuCount = current.cpuCount;
    result.memoryMB = current.memoryMB;
    result.diskSizeGB = current.diskSizeGB;
    result.displayResolution = selectedResolution();
    result.sharedFolders = current.sharedFolders;
    result.mountedImages = current.mountedImages;
    result.usbStorageDevices = current.usbStorageDevices;
    if (isLinux) {
        // Rosetta is passed as it stands on every Linux save, not only when it was toggled.
        result.linuxRosetta = current.linuxRosetta;
        result.linuxClipboard = changed(current.sharesClipboard, original.sharesClipboard);
        result.linuxGuestAgent = changed(current.guestAgent, original.guestAgent);
        result.linuxSecureBoot = changed(current.secureBoot, original.secureBoot);
        result.serialConsole = changed(current.serialConsole, original.serialConsole);
        result.linuxNestedVirtualization = changed(current.nestedVirtualization, original.nestedVirtualization);
    }
    if (isWindows) {
        // The graphics mode is written only when the switch moved; otherwise windowsGraphics stays
        // unset.
        if (current.graphicsAccelerated != original.graphicsAccelerated)
            result.windowsGraphics = current.graphicsAccelerated ? WindowsGraphicsMode::accelerated
                                                                 : WindowsGraphicsMode::basic;
        result.windowsDynamicResolution = changed(current.followsWindowSize, original.followsWindowSize);
    }
    result.network = networkChange();
    result.audioInput = changed(current.audioInput, original.audioInput);
    result.audioOutput = changed(current.audioOutput, original.audioOutput);
    // Rules compare by their ports only, so a rule replaced by an equal one is no change.
    if (current.portForwards != original.portForwards)
        result.portForwards = current.portForwards;
    return result;
}

bool VMConfigurationDraft::hasStateInvalidatingChange() const
{
    // A change to any of these switches counts. CPU, memory, disk, display, folders and forwards
    // never make this true.
    if (current.sharesClipboard != original.sharesClipboard)
        return true;
    if (current.networkMode != original.networkMode)
        return true;
    // An interface change counts only while bridged is still the mode; a mode change was already
    // caught above.
    if (current.networkMode == NetworkConfig::Mode::bridged && current.bridgedInterface != original.bridgedInterface)
        return true;
    if (current.audioOutput != original.audioOutput || current.audioInput != original.audioInput)
        return true;
    if (osType == VMOSType::windows && current.graphicsAccelerated != original.graphicsAccelerated)
        return true;
    if (osType == VMOSType::linux
        && (current.serialConsole != original.serialConsole || current.guestAgent != original.guestAgent
            || current.secureBoot != original.secureBoot
            || current.nestedVirtualization != original.nestedVirtualization))
        return true;
    return false;
}

bool VMConfigurationDraft::portForwardsInactive() const
{
    return osType != VMOSType::windows && current.networkMode == NetworkConfig::Mode::isolated;
}

QList<qint64> VMConfigurationDraft::occupiedForwardPorts(const PortForwardRules::PortTest &isFree) const
{
    // The saved host ports are collected first and then removed from the occupied list. So if the
    // VM holds its saved port 2222, that port is left out, while a newly added 8080 that another
    // app holds is returned.
    QSet<qint64> saved;
    for (const PortForwardRule &rule : original.portForwards)
        saved.insert(rule.hostPort);
    QList<qint64> result;
    for (qint64 port : PortForwardRules::occupiedHostPorts(current.portForwards, isFree)) {
        if (!saved.contains(port))
            result.append(port);
    }
    return result;
}

void VMConfigurationDraft::networkModeDidChange(const std::optional<QString> &firstAvailableInterface)
{
    // Acts only when the mode is bridged and no interface is chosen yet, so an earlier choice
    // survives switching modes back and forth. With no interfaces available, the field stays
    // empty.
    if (current.networkMode != NetworkConfig::Mode::bridged || !current.bridgedInterface.isEmpty())
        return;
    current.bridgedInterface = firstAvailableInterface.value_or(QString());
}

void VMConfigurationDraft::removePortForward(const QUuid &id)
{
    // Removes every rule with this id; an unknown id changes nothing.
    current.portForwards.removeIf([&id](const PortForwardRule &rule) { return rule.id == id; });
}

void VMConfigurationDraft::addSharedFolder()
{
    SharedFolder folder;
    folder.id = QUuid::createUuid();
    // Linux and macOS folders start with the mount point Shared. Windows folders start empty, so
    // that chooseSharedFolderDirectory can name them after the picked directory.
    folder.mountPoint = osType == VMOSType::windows ? QString() : QStringLiteral("Shared");
    folder.readOnly = false;
    current.sharedFolders.append(folder);
}

void VMConfigurationDraft::removeSharedFolder(const QUuid &id)
{
    current.sharedFolders.removeIf([&id](const SharedFolder &folder) { return folder.id == id; });
}

void VMConfigurationDraft::chooseSharedFolderDirectory(const QUuid &id, const QString &path)
{
    // Only the first folder with this id is updated; an unknown id leaves the list unchanged.
    for (SharedFolder &folder : current.sharedFolders) {
        if (folder.id != id)
            continue;
        folder.localPath = path;
        // A Windows folder whose name is blank (spaces or tabs only) takes the directory's last
        // component if WindowsShareName accepts it, and Shared otherwise. For example,
        // "/Users/me/Projects/" gives "Projects". A folder that already has a name keeps it.
        if (osType == VMOSType::windows && configurationDraftTrimSpacesAndTabs(folder.mountPoint).isEmpty()) {
            const WindowsShareName::Validation checked =
                WindowsShareName::validate(configurationDraftLastComponent(path));
            if (const QString *name = std::get_if<QString>(&checked))
                folder.mountPoint = *name;
            else
                folder.mountPoint = QStringLiteral("Shared");
        }
        return;
    }
}

} // namespace halvane
