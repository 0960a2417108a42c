/*
 * Drives the configuration editor around one VMConfigurationDraft. It holds the draft, a snapshot
 * of host facts taken by HostFacts::current(), and the user defaults store that remembers the
 * Advanced section. Edits go through the presenter (network mode, forwards, folders, attachments),
 * or go straight to the draft and are then followed by draftEdited(). checkForSave() sets the
 * banner's validation message from the folder and forward rules, and draftEdited() clears it once
 * the draft passes again. The remaining queries combine the record's OS, the host facts and the
 * draft into section visibility, switch states, offered modes and translated explanations.
 */
#include "viewmodels/VMConfigurationEditorPresenter.h"

#include "core/host/HostSystem.h"
#include "core/settings/UserDefaults.h"
#include "engine/network/HostOnlyNetwork.h"
#include "engine/qemu/VZQEMUSharedFolders.h"
#include "engine/network/NestedVirtualizationSupport.h"
#include "engine/qemu/GraphicsSandboxGroup.h"
#include "engine/qemu/LinuxGuestFirmware.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "services/provisioning/SharedFolderDraftRules.h"

#include <QCoreApplication>
#include <QHash>

namespace halvane {

namespace {

// Every text in this file is translated under the one VMConfigurationEditor context.
QString trConfigurationEditor(const char *text)
{
    return QCoreApplication::translate("VMConfigurationEditor", text);
}

} // namespace

VMConfigurationEditorPresenter::HostFacts VMConfigurationEditorPresenter::HostFacts::current()
{
    HostFacts facts;
    facts.availableInterfaces = HostNetworkInterfaces::available();
    facts.isBridgingSupported = HostNetworkInterfaces::isBridgingSupported();
    const std::optional<QEMURuntimeResources> runtime = QEMURuntimeResources::locate();
    // Acceleration needs both a located QEMU runtime with a render server and a graphics sandbox
    // group whose kind is not unavailable; if no runtime is found, it is false.
    facts.isGraphicsAccelerationAvailable =
        runtime && runtime->renderServer.has_value()
        && GraphicsSandboxGroup::current().kind != GraphicsSandboxGroup::Requirement::Kind::unavailable;
    facts.rosettaAvailability = RosettaSupport::availability();
    facts.hostOnlyUnavailableReason = HostOnlyNetwork::unavailableReason();
    facts.nestingUnavailableReason = NestedVirtualizationSupport::unavailableReason();
    const std::shared_ptr<const HostSystem> system = HostSystem::current();
    facts.isSecureBootAvailable = LinuxGuestFirmware::isSecureBootAvailable();
    // At least one core is reported, even if the system returns zero or a negative count.
    facts.hostCores = std::max(1, system->processorCount());
    facts.hostMemoryBytes = system->physicalMemory();
    return facts;
}

// The draft and the facts are moved in, so every later edit works on the presenter's own copy.
VMConfigurationEditorPresenter::VMConfigurationEditorPresenter(VMOSType recordOS, VMConfigurationDraft draft,
                                                               HostFacts host, UserDefaults &userDefaults)
    : m_recordOS(recordOS)
    , m_draft(std::move(draft))
    , m_host(std::move(host))
    , m_userDefaults(userDefaults)
{
}

void VMConfigurationEditorPresenter::setRosettaAvailability(RosettaSupport::Availability availability)
{
    // The Rosetta fact is the only one that can be replaced after construction; the others keep
    // their snapshot.
    m_host.rosettaAvailability = availability;
}

std::optional<QString> VMConfigurationEditorPresenter::currentProblem() const
{
    // Shared folders are checked before forwards, so when both are broken only the folder message
    // shows. The forward check also receives the draft's automation port.
    const SharedFolderDraftRules::Resolution folders =
        SharedFolderDraftRules::resolve(m_draft.current.sharedFolders, m_draft.osType);
    if (const auto *problem = std::get_if<SharedFolderDraftRules::Problem>(&folders))
        return problem->message;
    if (const auto problem = PortForwardRules::problem(m_draft.current.portForwards, m_draft.host.mcpServerPort))
        return problem->message();
    return std::nullopt;
}

void VMConfigurationEditorPresenter::draftEdited()
{
    // A message stays until the draft is clean again; another problem does not replace it
    // before the next Save.
    if (m_validationMessage && !currentProblem())
        m_validationMessage.reset();
}

std::optional<QString> VMConfigurationEditorPresenter::bannerMessage(const QString &configurationErrorMessage) const
{
    // An empty validation message counts as none and lets the configuration error show. A
    // non-empty one wins when both exist.
    if (m_validationMessage && !m_validationMessage->isEmpty())
        return m_validationMessage;
    if (!configurationErrorMessage.isEmpty())
        return configurationErrorMessage;
    return std::nullopt;
}

bool VMConfigurationEditorPresenter::checkForSave()
{
    // Re-evaluates the whole draft and stores the result, so a true return leaves no validation
    // message.
    m_validationMessage = currentProblem();
    return !m_validationMessage.has_value();
}

void VMConfigurationEditorPresenter::decideAdvancedOnAppear()
{
    const VMConfigurationDraft::Values &values = m_draft.current;
    // The section opens if the user left it open last time, or if the draft already uses an
    // advanced option. Opening it this way does not write the stored preference.
    m_showsAdvanced = m_userDefaults.boolean(ShowsAdvancedKey, false) || !values.mountedImages.isEmpty()
                      || !values.usbStorageDevices.isEmpty() || values.graphicsAccelerated || values.serialConsole
                      || values.nestedVirtualization;
}

void VMConfigurationEditorPresenter::toggleAdvanced()
{
    m_showsAdvanced = !m_showsAdvanced;
    // Only this toggle writes the preference, so a section opened because the draft uses an
    // advanced option is not remembered.
    m_userDefaults.setValue(ShowsAdvancedKey, UserDefaultsValue(m_showsAdvanced));
}

QString VMConfigurationEditorPresenter::advancedSummary() const
{
    // macOS, and Windows without the graphics section, fall through to the USB storage summary.
    switch (m_recordOS) {
    case VMOSType::macOS:
        break;
    case VMOSType::linux:
        // Rosetta is named only where the host offers it: no Linux host does.
        if (showsRosettaSection())
            return trConfigurationEditor("Mounted images, Rosetta, nested virtualization, automation, Secure Boot, "
                                         "serial console logging and USB storage.");
        return trConfigurationEditor("Mounted images, nested virtualization, automation, Secure Boot, serial "
                                     "console logging and USB storage.");
    case VMOSType::windows:
        if (showsGraphicsSection())
            return trConfigurationEditor("Graphics acceleration and USB storage.");
        break;
    }
    return trConfigurationEditor("USB storage.");
}

bool VMConfigurationEditorPresenter::showsGraphicsSection() const
{
    // The section also shows for a Windows VM saved as accelerated on a host that lost
    // acceleration; together with isGraphicsSwitchEnabled(), this lets the switch be turned off.
    return m_recordOS == VMOSType::windows
           && (m_host.isGraphicsAccelerationAvailable || m_draft.original.graphicsAccelerated);
}

bool VMConfigurationEditorPresenter::showsRosettaSection() const
{
    return m_recordOS == VMOSType::linux && m_host.rosettaAvailability != RosettaSupport::Availability::notSupported;
}

bool VMConfigurationEditorPresenter::isNestingSwitchEnabled() const
{
    // A switch that is on stays enabled even when nesting is unavailable. A switch that is off is
    // enabled only when the host gives no reason against nesting.
    return !m_host.nestingUnavailableReason || m_draft.current.nestedVirtualization;
}

bool VMConfigurationEditorPresenter::isGraphicsSwitchEnabled() const
{
    return m_host.isGraphicsAccelerationAvailable || m_draft.current.graphicsAccelerated;
}

QList<HostNetworkInterfaces::Interface> VMConfigurationEditorPresenter::interfaceOptions() const
{
    QList<HostNetworkInterfaces::Interface> options = m_host.availableInterfaces;
    const QString &chosen = m_draft.current.bridgedInterface;
    // A chosen interface that is no longer in the host's list is appended as an Unavailable entry,
    // so the picker can still show the selection.
    if (!chosen.isEmpty() && isSelectedInterfaceUnavailable())
        options.append(HostNetworkInterfaces::Interface{chosen, trConfigurationEditor("Unavailable"), false});
    return options;
}

QString VMConfigurationEditorPresenter::networkExplanation() const
{
    switch (m_draft.current.networkMode) {
    case NetworkConfig::Mode::nat:
        return trConfigurationEditor("The VM shares this computer's connection. It can reach the internet, but other "
                                     "devices on the network cannot reach it.");
    case NetworkConfig::Mode::bridged:
        return trConfigurationEditor("The VM gets its own address from your router, so other devices on the "
                                     "network can reach it directly.");
    case NetworkConfig::Mode::isolated:
        if (m_recordOS == VMOSType::windows)
            return trConfigurationEditor("The VM can only reach the ports Halvane forwards on this computer. It cannot "
                                         "reach the internet or anything else on your network.");
        return trConfigurationEditor(
            "The VM starts with no network adapter at all: no internet, no local network, nothing. Halvane's "
            "automation tools still reach Linux guests that have the guest agent installed, because that channel "
            "does not use the network.");
    case NetworkConfig::Mode::hostOnly:
        return trConfigurationEditor("The VM joins a private network shared by every VM set to host-only and by "
                                     "this computer. They can reach each other, but the VM cannot reach the internet "
                                     "or your local network.");
    }
    return {};
}

bool VMConfigurationEditorPresenter::isSelectedInterfaceUnavailable() const
{
    const QString &chosen = m_draft.current.bridgedInterface;
    // An empty choice means nothing is chosen, not that the interface is missing. Otherwise, any
    // identifier absent from the host list counts as unavailable.
    if (chosen.isEmpty())
        return false;
    for (const auto &entry : m_host.availableInterfaces) {
        if (entry.identifier == chosen)
            return false;
    }
    return true;
}

bool VMConfigurationEditorPresenter::isSelectedInterfaceWireless() const
{
    // False for an empty or unknown interface.
    for (const auto &entry : m_host.availableInterfaces) {
        if (entry.identifier == m_draft.current.bridgedInterface && entry.isWireless)
            return true;
    }
    return false;
}

void VMConfigurationEditorPresenter::setNetworkMode(NetworkConfig::Mode mode)
{
    // Picking the current mode again does nothing. Otherwise the draft receives the host's first
    // interface as a default, and it takes that default only when switching to bridged with no
    // interface chosen.
    if (m_draft.current.networkMode == mode)
        return;
    m_draft.current.networkMode = mode;
    std::optional<QString> first;
    if (!m_host.availableInterfaces.isEmpty())
        first = m_host.availableInterfaces.first().identifier;
    m_draft.networkModeDidChange(first);
}

QList<NetworkConfig::Mode> VMConfigurationEditorPresenter::offeredNetworkModes() const
{
    using Mode = NetworkConfig::Mode;
    // NAT always comes first. Bridged needs host support and a non-Windows guest, isolated needs a
    // non-macOS guest, and host-only needs a non-Windows guest. A Linux guest on a bridging host
    // gets all four, and a Windows guest gets NAT and isolated.
    QList<Mode> modes{Mode::nat};
    if (m_host.isBridgingSupported && m_recordOS != VMOSType::windows)
        modes.append(Mode::bridged);
    if (m_recordOS != VMOSType::macOS)
        modes.append(Mode::isolated);
    if (m_recordOS != VMOSType::windows)
        modes.append(Mode::hostOnly);
    return modes;
}

bool VMConfigurationEditorPresenter::isNetworkModeEnabled(NetworkConfig::Mode mode) const
{
    // Host-only is listed but disabled when the draft's host capabilities say it is unavailable;
    // this reads m_draft.host, not m_host.
    if (mode == NetworkConfig::Mode::hostOnly)
        return m_draft.host.isHostOnlyAvailable;
    return true;
}

bool VMConfigurationEditorPresenter::canAddPortForward() const
{
    return m_draft.current.portForwards.size() < PortForwardRules::maximumRuleCount;
}

bool VMConfigurationEditorPresenter::addPortForward(const PortForwardRules::PortProbe &probe)
{
    const bool isWindows = m_draft.osType == VMOSType::windows;
    QList<qint64> used;
    for (const PortForwardRule &rule : m_draft.current.portForwards)
        used.append(rule.hostPort);
    // The search starts at 13389 for Windows and 2222 for other guests, skips ports the draft's
    // rules already use, and lets the probe decide which ports are free. If no port is found, it
    // returns false and adds nothing.
    const std::optional<qint64> hostPort = PortForwardRules::nextFreeForwardPort(isWindows ? 13389 : 2222, used, probe);
    if (!hostPort)
        return false;
    PortForwardRule rule;
    rule.id = QUuid::createUuid();
    rule.hostPort = *hostPort;
    rule.guestPort = isWindows ? 3389 : 22;
    m_draft.current.portForwards.append(rule);
    return true;
}

QList<VMConfigurationEditorPresenter::PortNote>
VMConfigurationEditorPresenter::portNotes(const PortForwardRules::PortProbe &probe) const
{
    QHash<qint64, PortForwardRules::PortProbeResult> reasons;
    // The filter records each probe result, so each note can say why its port is taken; ports
    // already forwarded by the saved configuration never reach the notes.
    const QList<qint64> ports = m_draft.occupiedForwardPorts([&](qint64 port) {
        const PortForwardRules::PortProbeResult result = probe(port);
        reasons.insert(port, result);
        return result == PortForwardRules::PortProbeResult::free;
    });
    QList<PortNote> notes;
    for (qint64 port : ports) {
        const QString text =
            reasons.value(port) == PortForwardRules::PortProbeResult::permissionDenied
                ? trConfigurationEditor("Port %1 is below 1024, which only the administrator can open on this "
                                        "computer. If that is still so when the VM starts, that forward is skipped.")
                : trConfigurationEditor("Another app on this computer is using port %1 right now. If it is still in use "
                                        "when the VM starts, that forward is skipped.");
        notes.append(PortNote{port, text.arg(port)});
    }
    return notes;
}

QString VMConfigurationEditorPresenter::sharedFoldersExplanation() const
{
    switch (m_recordOS) {
    case VMOSType::macOS:
        return trConfigurationEditor("These folders are shared with the guest each time the VM starts. macOS "
                                     "guests mount them automatically under /Volumes/My Shared Files.");
    case VMOSType::linux:
        // The Linux text depends on which shared-folder road this host uses.
        if (VZQEMUSharedFolders::road() == VZQEMUSharedFolders::Road::ninePFallback)
            return trConfigurationEditor("These folders are shared with the guest each time the VM starts, over 9p "
                                         "because this computer cannot run virtiofsd: one folder under the 'halvane' "
                                         "tag, several under 'halvane0', 'halvane1', … in the order of their names.");
        return trConfigurationEditor("These folders are shared with the guest each time the VM starts. Mount them "
                                     "inside the guest with the 'halvane' VirtioFS tag; each folder is there under "
                                     "its name.");
    case VMOSType::windows:
        break;
    }
    return trConfigurationEditor("These folders appear inside Windows under the Z: drive, one folder per name "
                                 "below, once Connect-Halvane-Shares from the HALVANE drive has run in Windows.");
}

QString VMConfigurationEditorPresenter::mountPointLabel() const
{
    return m_recordOS == VMOSType::windows ? trConfigurationEditor("Folder name in the Z: drive")
                                           : trConfigurationEditor("Mount point");
}

void VMConfigurationEditorPresenter::chooseSharedFolder(const QUuid &id, const QString &path,
                                                        const std::optional<QByteArray> &bookmark)
{
    // The bookmark is stored under the path before the folder is updated; picking the same path
    // again replaces the earlier bookmark.
    if (bookmark)
        m_draft.pickedBookmarks.insert(path, *bookmark);
    m_draft.chooseSharedFolderDirectory(id, path);
}

void VMConfigurationEditorPresenter::chooseAttachment(QStringList &list, qsizetype position, const QString &path,
                                                      const std::optional<QByteArray> &bookmark)
{
    if (bookmark)
        m_draft.pickedBookmarks.insert(path, *bookmark);
    // A position outside the list leaves the list unchanged, but the bookmark is still recorded.
    if (position >= 0 && position < list.size())
        list[position] = path;
}

void VMConfigurationEditorPresenter::removeAttachment(QStringList &list, qsizetype position)
{
    // Positions outside the list are ignored.
    if (position >= 0 && position < list.size())
        list.removeAt(position);
}

} // namespace halvane
