/*
 * Guest-facing half of the VM detail view model: it keeps VM state, display info and logs current,
 * reaches and installs the guest agent, and turns user edits into VMConfiguration requests for the
 * VM service. Most async methods follow one pattern: hold a QPointer to the model, copy the shared
 * service and VM pointers into locals, publish a busy flag, await the service inside try, then
 * return early if the model is gone before publishing results or lowering the flag. Service errors
 * become text through ErrorInfo and land in the general error message or in a per-area message.
 * Some methods chain others: installing over SSH refreshes display info first and probes the agent
 * afterwards, and saving configuration refreshes display info and then reloads the config
 * snapshot.
 */
#include "viewmodels/VMDetailViewModel.h"

#include "core/errors/Error.h"
#include "core/text/TextTrimming.h"
#include "engine/qemu/WindowsShareName.h"
#include "engine/vsock/GuestAgentPayloadStore.h"
#include "models/VMRecord.h"
#include "services/guest/GuestAgentInstaller.h"
#include "services/guest/GuestAgentServiceProtocol.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "services/provisioning/SharedFolderDraftRules.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SecurityScopedBookmarkStore.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>

namespace halvane {

namespace {

// Gives the final component of the cleaned path, so "/Users/a/Docs/" yields "Docs"; the root is
// kept as "/" because QFileInfo would give it an empty file name.
QString detailGuestLastComponent(const QString &path)
{
    const QString cleaned = QDir::cleanPath(path);
    if (cleaned == QLatin1String("/"))
        return cleaned;
    return QFileInfo(cleaned).fileName();
}

// Starting counts as up, so display info is already requested while the VM boots; paused, stopped
// and error do not.
bool detailGuestIsUp(VMStatus status)
{
    return status == VMStatus::running || status == VMStatus::starting;
}

} // namespace

// --- State, display and logs ------------------------------------------------------------------

Task<void> VMDetailViewModel::refreshVMState()
{
    if (!m_vm || !m_vmService)
        co_return;
    // The local copy keeps the service alive for the whole await even if the member is replaced
    // meanwhile.
    std::shared_ptr<VMServiceProtocol> service = m_vmService;
    try {
        Task<void> refreshing = service->refreshVMState(m_vm);
        co_await refreshing;
    } catch (...) {
        // The next pass asks again.
    }
}

Task<void> VMDetailViewModel::refreshDisplayInfo()
{
    if (!m_vm)
        co_return;
    // A deleted record or a VM that is not running or starting is not queried at all; its display
    // state is cleared at once.
    if (isRecordGone() || !detailGuestIsUp(m_vm->status())) {
        clearDisplay();
        co_return;
    }
    // Checked after every resume, because the model may be destroyed while a query or sleep is
    // pending.
    QPointer<VMDetailViewModel> self(this);
    publish(m_isLoadingDisplay, true, &VMDetailViewModel::isLoadingDisplayChanged);
    // Stays false only when every try came back empty, which selects the fallback message after
    // the loop.
    bool answered = false;
    // Polls up to m_displayRefreshAttempts times with a sleep of m_displayRefreshInterval between
    // tries and none after the last, so three attempts mean at most two sleeps; zero attempts skip
    // the loop and go straight to the fallback.
    for (int attempt = 0; attempt < m_displayRefreshAttempts; ++attempt) {
        // Re-read on each pass, so a VM bound during a sleep is the one queried next.
        std::shared_ptr<VMRecord> vm = m_vm;
        if (!vm || isRecordGone()) {
            clearDisplay();
            answered = true;
            break;
        }
        std::optional<VMDisplayInfo> info;
        std::optional<QString> failure;
        try {
            std::shared_ptr<VMServiceProtocol> service = m_vmService;
            // With no service, info stays empty and the pass counts as an unanswered try.
            if (service) {
                Task<std::optional<VMDisplayInfo>> asking = service->getVMDisplayInfo(vm);
                info = co_await asking;
            }
        } catch (...) {
            failure = ErrorInfo::from(std::current_exception()).description;
        }
        if (!self)
            co_return;
        // A thrown error ends polling without further retries, clearing display info and showing
        // the error text.
        if (failure) {
            publish(m_displayInfo, std::optional<VMDisplayInfo>(), &VMDetailViewModel::displayInfoChanged);
            publish(m_displayErrorMessage, failure, &VMDetailViewModel::displayErrorMessageChanged);
            answered = true;
            break;
        }
        // Published even when empty, so a missing answer also clears older display info.
        publish(m_displayInfo, info, &VMDetailViewModel::displayInfoChanged);
        if (isRecordGone()) {
            clearDisplay();
            answered = true;
            break;
        }
        // Only a present answer counts as success and clears an earlier display error.
        if (info) {
            publish(m_displayErrorMessage, std::optional<QString>(), &VMDetailViewModel::displayErrorMessageChanged);
            answered = true;
            break;
        }
        // No sleep follows the last try, and none follows a try once the VM is no longer running
        // or starting; in that case the next pass queries again immediately.
        if (attempt + 1 < m_displayRefreshAttempts && detailGuestIsUp(vm->status())) {
            std::optional<QString> interrupted;
            try {
                co_await m_clock->sleep(m_displayRefreshInterval);
            } catch (...) {
                interrupted = ErrorInfo::from(std::current_exception()).description;
            }
            if (!self)
                co_return;
            // A failed or cancelled sleep is reported like a failed query and ends polling.
            if (interrupted) {
                publish(m_displayInfo, std::optional<VMDisplayInfo>(), &VMDetailViewModel::displayInfoChanged);
                publish(m_displayErrorMessage, interrupted, &VMDetailViewModel::displayErrorMessageChanged);
                answered = true;
                break;
            }
        }
    }
    // When every try was empty, only a running VM gets the message; a starting VM just has its
    // error cleared.
    if (!answered) {
        std::optional<QString> message;
        if (m_vm && !isRecordGone() && m_vm->status() == VMStatus::running)
            message = tr("The current VM did not report display information.");
        publish(m_displayErrorMessage, message, &VMDetailViewModel::displayErrorMessageChanged);
    }
    // Reached on every path that still has a model, including every early break from the loop.
    publish(m_isLoadingDisplay, false, &VMDetailViewModel::isLoadingDisplayChanged);
}

Task<void> VMDetailViewModel::refreshLogs()
{
    if (!m_vm)
        co_return;
    QPointer<VMDetailViewModel> self(this);
    publish(m_isLoadingLogs, true, &VMDetailViewModel::isLoadingLogsChanged);
    // The old log error is cleared before reading, so a success leaves none behind.
    publish(m_logsErrorMessage, std::optional<QString>(), &VMDetailViewModel::logsErrorMessageChanged);
    std::optional<QString> failure;
    // Without a service the placeholder text is published and, since failure stays empty, crash
    // detection still runs over it.
    if (!m_vmService) {
        publish(m_logs, tr("No logs available"), &VMDetailViewModel::logsChanged);
    } else {
        std::shared_ptr<VMServiceProtocol> service = m_vmService;
        QString text;
        try {
            Task<QString> reading = service->getVMLogs(m_vm);
            text = co_await reading;
        } catch (...) {
            failure = ErrorInfo::from(std::current_exception()).description;
        }
        if (!self)
            co_return;
        if (failure) {
            publish(m_logsErrorMessage, failure, &VMDetailViewModel::logsErrorMessageChanged);
            publish(m_logs, tr("Failed to load logs."), &VMDetailViewModel::logsChanged);
            // On failure the crash finding is cleared instead of being derived from the failure
            // placeholder.
            publish(m_guestCrash, std::optional<GuestCrashDetector::Finding>(), &VMDetailViewModel::guestCrashChanged);
        } else {
            publish(m_logs, text, &VMDetailViewModel::logsChanged);
        }
    }
    if (!failure)
        publish(m_guestCrash, GuestCrashDetector::detect(m_logs), &VMDetailViewModel::guestCrashChanged);
    publish(m_isLoadingLogs, false, &VMDetailViewModel::isLoadingLogsChanged);
}

// --- Guest integration ------------------------------------------------------------------------

Task<bool> VMDetailViewModel::installRosetta()
{
    QPointer<VMDetailViewModel> self(this);
    publish(m_isInstallingRosetta, true, &VMDetailViewModel::isInstallingRosettaChanged);
    setErrorMessage(std::nullopt);
    std::optional<QString> failure;
    try {
        Task<void> installing = m_installRosetta();
        co_await installing;
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    // A destroyed model still reports the outcome to the awaiter but touches no members.
    if (!self)
        co_return !failure;
    if (failure)
        setErrorMessage(failure);
    publish(m_isInstallingRosetta, false, &VMDetailViewModel::isInstallingRosettaChanged);
    co_return !failure;
}

std::optional<QString> VMDetailViewModel::guestAgentUnreachableReason(const VMRecord &vm)
{
    // Only a running VM is reachable; stopped and error fall through so a saved suspended state
    // can be told apart from a plain stop.
    switch (vm.status()) {
    case VMStatus::running:
        return std::nullopt;
    case VMStatus::starting:
        return tr("The VM is still starting.");
    case VMStatus::paused:
        return tr("The VM is paused. Resume it to reach its guest agent.");
    case VMStatus::stopped:
    case VMStatus::error:
        break;
    }
    if (vm.hasSuspendedState())
        return tr("The VM is suspended. Resume it to reach its guest agent.");
    return tr("The VM is not running. Start it to reach its guest agent.");
}

Task<void> VMDetailViewModel::probeGuestAgent(ProbeMode mode)
{
    if (!m_vm)
        co_return;
    QPointer<VMDetailViewModel> self(this);
    // Each probe takes a new generation; a reply is used only if no later probe has started, so a
    // slow ping cannot overwrite a newer result.
    const quint64 generation = ++m_guestAgentProbeGeneration;
    std::shared_ptr<VMRecord> vm = m_vm;
    // Unreachable states publish the reason without pinging and lower a probing flag that an
    // earlier shown probe may have raised.
    if (const std::optional<QString> reason = guestAgentUnreachableReason(*vm)) {
        publish(m_guestAgentInfo, std::optional<GuestAgentInfo>(), &VMDetailViewModel::guestAgentInfoChanged);
        publish(m_guestAgentProblem, reason, &VMDetailViewModel::guestAgentProblemChanged);
        publish(m_isProbingGuestAgent, false, &VMDetailViewModel::isProbingGuestAgentChanged);
        co_return;
    }
    std::shared_ptr<GuestAgentServiceProtocol> agent = m_guestAgentService;
    // Only shown probes raise the flag, but every probe that gets this far lowers it at the end.
    if (mode == ProbeMode::shown)
        publish(m_isProbingGuestAgent, true, &VMDetailViewModel::isProbingGuestAgentChanged);
    std::optional<GuestAgentInfo> info;
    std::optional<QString> failure;
    try {
        Task<GuestAgentInfo> pinging = agent->ping(vm);
        info = co_await pinging;
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    if (!self || self->m_guestAgentProbeGeneration != generation)
        co_return;
    // The VM may have been paused or stopped while its agent answered.
    if (const std::optional<QString> reason = guestAgentUnreachableReason(*vm)) {
        // The reason is published as the problem and the agent info is dropped, even though the
        // ping succeeded.
        info.reset();
        failure = reason;
    }
    publish(m_guestAgentInfo, failure ? std::optional<GuestAgentInfo>() : info, &VMDetailViewModel::guestAgentInfoChanged);
    publish(m_guestAgentProblem, failure, &VMDetailViewModel::guestAgentProblemChanged);
    publish(m_isProbingGuestAgent, false, &VMDetailViewModel::isProbingGuestAgentChanged);
}

Task<bool> VMDetailViewModel::attachGuestAgentDisc()
{
    if (!m_vm)
        co_return false;
    QPointer<VMDetailViewModel> self(this);
    std::shared_ptr<GuestAgentInstaller> installer = m_guestAgentInstaller;
    std::shared_ptr<VMRecord> vm = m_vm;
    setErrorMessage(std::nullopt);
    std::optional<QString> failure;
    try {
        Task<QString> attaching = installer->attachInstallerDisc(vm);
        // The string the installer returns is not used here.
        co_await attaching;
        // Saving is part of the try, so a save failure makes the call return false just as an
        // attach failure does.
        if (self && self->m_modelContext)
            self->m_modelContext->save();
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    // The result still reaches the caller when the model is gone; only the error message is
    // skipped.
    if (self && failure)
        setErrorMessage(failure);
    co_return !failure;
}

void VMDetailViewModel::detachGuestAgentDisc()
{
    if (!m_vm)
        return;
    setErrorMessage(std::nullopt);
    try {
        // Synchronous; a failed detach or a failed save shows the same error message.
        m_guestAgentInstaller->detachInstallerDisc(m_vm);
        if (m_modelContext)
            m_modelContext->save();
    } catch (...) {
        setErrorMessage(ErrorInfo::from(std::current_exception()).description);
    }
}

bool VMDetailViewModel::hasGuestAgentDisc() const
{
    if (!m_vm)
        return false;
    // A VM whose disc path comes back empty is treated as having no disc.
    const QString disc = GuestAgentPayloadStore::installerDiscPath(m_vm->id());
    if (disc.isEmpty())
        return false;
    // Exact string match against the mounted images; a record with no list counts as an empty one.
    return m_vm->mountedImages().value_or(QStringList()).contains(disc);
}

Task<bool> VMDetailViewModel::installGuestAgentOverSSH()
{
    if (!m_vm)
        co_return false;
    QPointer<VMDetailViewModel> self(this);
    std::shared_ptr<GuestAgentInstaller> installer = m_guestAgentInstaller;
    std::shared_ptr<VMRecord> vm = m_vm;
    publish(m_isInstallingGuestAgent, true, &VMDetailViewModel::isInstallingGuestAgentChanged);
    setErrorMessage(std::nullopt);
    // Display info is refreshed first so the forward port and IP address used below are current.
    Task<void> display = refreshDisplayInfo();
    co_await display;
    if (!self)
        co_return false;
    std::optional<NetworkConfig> network;
    // Without a config snapshot the network stays empty, which the error branch below treats as
    // NAT.
    if (m_configSnapshot)
        network = m_configSnapshot->network;
    // The same way in as every other SSH user: the loopback forward on the NAT network, the
    // guest's own address on a bridge.
    const std::optional<GuestSSHEndpoint> endpoint = m_displayInfo
        ? GuestSSHRoute::endpoint(vm->osType(), network, m_displayInfo->sshForwardPort, m_displayInfo->ipAddress)
        : std::nullopt;
    // With display info on NAT or an unknown network, the missing piece is the port forward;
    // otherwise it is the guest's IP address.
    if (!endpoint) {
        const bool onNAT = !network || network->mode == NetworkConfig::Mode::nat;
        setErrorMessage(m_displayInfo && onNAT
                            ? GuestSSHRoute::noForwardReason(vm->name())
                            : tr("Halvane needs the guest's IP address to install over SSH, and it does not have "
                                 "one yet. Use the shared folder or the installer disc instead."));
        publish(m_isInstallingGuestAgent, false, &VMDetailViewModel::isInstallingGuestAgentChanged);
        co_return false;
    }
    std::optional<QString> failure;
    try {
        Task<void> installing = installer->installOverSSH(vm, *endpoint, std::nullopt);
        co_await installing;
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    if (!self)
        co_return !failure;
    if (failure) {
        setErrorMessage(failure);
    } else {
        // After a successful install the agent is probed so its status appears, and the busy flag
        // is lowered only after that probe.
        Task<void> probing = probeGuestAgent();
        co_await probing;
        if (!self)
            co_return true;
    }
    publish(m_isInstallingGuestAgent, false, &VMDetailViewModel::isInstallingGuestAgentChanged);
    co_return !failure;
}

// --- Configuration ----------------------------------------------------------------------------

Task<bool> VMDetailViewModel::apply(VMConfiguration configuration)
{
    // Errors go to the general error message, unlike saveConfiguration, which uses the
    // configuration error message.
    if (!m_vm || !m_vmService)
        co_return false;
    QPointer<VMDetailViewModel> self(this);
    std::shared_ptr<VMServiceProtocol> service = m_vmService;
    publish(m_isSavingConfiguration, true, &VMDetailViewModel::isSavingConfigurationChanged);
    std::optional<QString> failure;
    try {
        Task<void> updating = service->updateVMConfiguration(m_vm, std::move(configuration));
        co_await updating;
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    if (!self)
        co_return !failure;
    if (failure)
        setErrorMessage(failure);
    publish(m_isSavingConfiguration, false, &VMDetailViewModel::isSavingConfigurationChanged);
    co_return !failure;
}

QString VMDetailViewModel::sharedFolderMountPoint(const QString &folderPath, VMOSType osType,
                                                  const QList<SharedFolder> &existing)
{
    // The folder's last component is the base name; a Windows guest needs a name WindowsShareName
    // accepts and falls back to "Shared" otherwise.
    QString base = detailGuestLastComponent(folderPath);
    if (osType == VMOSType::windows) {
        const WindowsShareName::Validation checked = WindowsShareName::validate(base);
        const QString *valid = std::get_if<QString>(&checked);
        base = valid ? *valid : QStringLiteral("Shared");
    }
    // Compared without case, so "docs" already takes "Docs".
    const auto taken = [&existing](const QString &candidate) {
        return std::any_of(existing.cbegin(), existing.cend(), [&candidate](const SharedFolder &folder) {
            return folder.mountPoint.compare(candidate, Qt::CaseInsensitive) == 0;
        });
    };
    if (!taken(base))
        return base;
    // Counts up from 2 until a free name is found: with "Docs" and "docs-2" taken, "Docs" becomes
    // "Docs-3"; the list is finite, so the loop ends.
    for (qint64 counter = 2;; ++counter) {
        const QString candidate = base + u'-' + QString::number(counter);
        if (!taken(candidate))
            return candidate;
    }
}

Task<bool> VMDetailViewModel::addSharedFolder(QString folderPath, std::optional<QByteArray> bookmark)
{
    if (!m_vm || !m_vmService)
        co_return false;
    // Works on a copy of the current folders, so the record changes only through the service call
    // in apply.
    QList<SharedFolder> folders = m_vm->sharedFolders();
    SharedFolder folder;
    folder.id = QUuid::createUuid();
    folder.localPath = folderPath;
    // Computed against the existing folders before the new one is appended.
    folder.mountPoint = sharedFolderMountPoint(folderPath, m_vm->osType(), folders);
    folder.readOnly = false;
    folders.append(folder);
    // Only sharedFolders and, when given, bookmarksByPath are set in this request.
    VMConfiguration request;
    request.sharedFolders = folders;
    if (bookmark)
        request.bookmarksByPath = QMap<QString, QByteArray>{{folderPath, *bookmark}};
    Task<bool> applying = apply(std::move(request));
    const bool saved = co_await applying;
    co_return saved;
}

Task<bool> VMDetailViewModel::removeSharedFolder(QUuid id)
{
    if (!m_vm)
        co_return false;
    QList<SharedFolder> folders = m_vm->sharedFolders();
    // An unknown id leaves the list unchanged, and it is still sent through apply.
    folders.removeIf([&id](const SharedFolder &folder) { return folder.id == id; });
    VMConfiguration request;
    request.sharedFolders = folders;
    Task<bool> applying = apply(std::move(request));
    const bool saved = co_await applying;
    co_return saved;
}

VMConfiguration VMDetailViewModel::configurationRequest(const VMConfigurationChanges &changes,
                                                        const QList<SharedFolder> &resolvedFolders,
                                                        const QMap<QString, QByteArray> &pickedBookmarks)
{
    VMConfiguration request;
    request.cpuCount = changes.cpuCount;
    request.memoryMB = changes.memoryMB;
    request.diskSizeGB = changes.diskSizeGB;
    request.displayResolution = changes.displayResolution;
    request.sharedFolders = resolvedFolders;
    // Mounted images and USB storage paths pass through trimmedNonEmpty; every other field is
    // copied from the changes as given.
    request.mountedImages = trimmedNonEmpty(changes.mountedImages);
    request.usbStorageDevices = trimmedNonEmpty(changes.usbStorageDevices);
    request.linuxRosetta = changes.linuxRosetta;
    request.linuxClipboard = changes.linuxClipboard;
    request.linuxGuestAgent = changes.linuxGuestAgent;
    request.linuxSecureBoot = changes.linuxSecureBoot;
    request.windowsGraphics = changes.windowsGraphics;
    request.windowsDynamicResolution = changes.windowsDynamicResolution;
    request.network = changes.network;
    request.audioInput = changes.audioInput;
    request.audioOutput = changes.audioOutput;
    request.serialConsole = changes.serialConsole;
    request.linuxNestedVirtualization = changes.linuxNestedVirtualization;
    request.portForwards = changes.portForwards;
    // An empty map leaves bookmarksByPath unset in the request.
    if (!pickedBookmarks.isEmpty())
        request.bookmarksByPath = pickedBookmarks;
    return request;
}

Task<bool> VMDetailViewModel::saveConfiguration(VMConfigurationChanges changes,
                                                QMap<QString, QByteArray> pickedBookmarks)
{
    if (!m_vm || !m_vmService)
        co_return false;
    QPointer<VMDetailViewModel> self(this);
    std::shared_ptr<VMServiceProtocol> service = m_vmService;
    // The previous configuration error is cleared first, so a success leaves none.
    publish(m_configurationErrorMessage, std::optional<QString>(),
            &VMDetailViewModel::configurationErrorMessageChanged);
    // Folder drafts are checked before anything runs; a problem returns false without raising the
    // saving flag.
    const SharedFolderDraftRules::Resolution resolved =
        SharedFolderDraftRules::resolve(changes.sharedFolders, m_vm->osType());
    if (const auto *problem = std::get_if<SharedFolderDraftRules::Problem>(&resolved)) {
        publish(m_configurationErrorMessage, std::optional<QString>(problem->message),
                &VMDetailViewModel::configurationErrorMessageChanged);
        co_return false;
    }
    publish(m_isSavingConfiguration, true, &VMDetailViewModel::isSavingConfigurationChanged);
    // With the Problem case handled above, the resolved folder list is taken from the variant.
    VMConfiguration request =
        configurationRequest(changes, std::get<QList<SharedFolder>>(resolved), pickedBookmarks);
    std::optional<QString> failure;
    try {
        Task<void> updating = service->updateVMConfiguration(m_vm, std::move(request));
        co_await updating;
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    if (!self)
        co_return !failure;
    // A failed update lowers the flag and returns false without refreshing anything.
    if (failure) {
        publish(m_configurationErrorMessage, failure, &VMDetailViewModel::configurationErrorMessageChanged);
        publish(m_isSavingConfiguration, false, &VMDetailViewModel::isSavingConfigurationChanged);
        co_return false;
    }
    // After a successful update, display info is refreshed and the config snapshot reloaded before
    // the flag is lowered; true is returned even if the model goes away in between.
    Task<void> display = refreshDisplayInfo();
    co_await display;
    if (!self)
        co_return true;
    Task<std::optional<HalvaneVMConfig>> reloading = reloadConfigSnapshot();
    co_await reloading;
    if (!self)
        co_return true;
    publish(m_isSavingConfiguration, false, &VMDetailViewModel::isSavingConfigurationChanged);
    co_return true;
}

bool VMDetailViewModel::saveSSHCredentials(const QString &username, const std::optional<QString> &keyPath,
                                           bool clearKey)
{
    if (!m_vm || !m_modelContext)
        return false;
    const QString trimmed = username.trimmed();
    // A blank or whitespace-only username is stored as none.
    m_vm->setSshUsername(trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed));
    // clearKey wins over a given key path; with neither, the stored key and bookmark stay as they
    // are.
    if (clearKey) {
        m_vm->setSshPrivateKeyPath(std::nullopt);
        m_vm->setSshPrivateKeyBookmark(std::nullopt);
    } else if (keyPath) {
        m_vm->setSshPrivateKeyPath(*keyPath);
        m_vm->setSshPrivateKeyBookmark(SecurityScopedBookmarkStore::makeBookmark(QUrl::fromLocalFile(*keyPath)));
    }
    m_vm->setUpdatedAt(m_clock->now());
    try {
        // The record is already changed in memory when this save runs, and it stays changed if the
        // save throws.
        m_modelContext->save();
    } catch (...) {
        setErrorMessage(ErrorInfo::from(std::current_exception()).description);
        return false;
    }
    return true;
}

} // namespace halvane
