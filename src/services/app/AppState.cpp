#include "services/app/AppState.h"

#include "core/errors/Error.h"
#include "core/host/HostCapabilities.h"
#include "core/host/HostSystem.h"
#include "core/settings/UserDefaults.h"
#include "core/async/Clock.h"
#include "core/async/Future.h"
#include "engine/qemu/QEMUEngine.h"
#include "engine/qemu/VZQEMURuntimeSweep.h"
#include "engine/qemu/WindowsGuestAvailability.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/backup/BackupExportRecovery.h"
#include "services/automation/MCPServerService.h"
#include "services/guest/GuestAgentService.h"
#include "services/guest/GuestChannelRouter.h"
#include "services/guest/GuestCommandService.h"
#include "services/guest/GuestInputService.h"
#include "services/guest/GuestTaskManager.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "models/VMRecord.h"
#include "platform/virtualization/VZVirtualMachineSupport.h"
#include "services/app/AppDialogs.h"
#include "services/app/URLCommand.h"
#include "services/lifecycle/HostFramebufferCapturing.h"
#include "services/lifecycle/VMPowerController.h"
#include "services/lifecycle/VMService.h"
#include "services/power/BatteryGuardNotifier.h"
#include "services/power/BatteryGuardService.h"
#include "services/power/HostPower.h"
#include "services/snapshots/VMSnapshotService.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SettingsService.h"

#include <QPointer>

namespace halvane {

namespace {

// The default VM service factory: a service over the given settings and context that captures
// frames from the guest display.
std::shared_ptr<VMService> makeApplicationVMService(SettingsService &settings, ModelContext &context)
{
    VMService::Dependencies d;
    d.settingsService = &settings;
    d.modelContext = &context;
    d.framebufferCapture = std::make_shared<GuestDisplayFramebufferCapture>();
    return std::make_shared<VMService>(std::move(d));
}

// Meaningful only inside a catch handler, where std::current_exception holds the exception being
// handled; gives that error's description, which may itself be empty.
std::optional<QString> currentErrorDescription()
{
    const ErrorInfo info = ErrorInfo::from(std::current_exception());
    return info.description;
}

} // namespace

// The clock falls back to the system clock. The list revision starts as a fresh random identifier,
// so observers see a value even before any list has been observed.
AppState::AppState(Dependencies d, QObject *parent)
    : QObject(parent),
      m_settingsService(d.settingsService),
      m_userDefaults(d.userDefaults),
      m_dialogs(d.dialogs),
      m_makeVMService(std::move(d.makeVMService)),
      m_makeSnapshotService(std::move(d.makeSnapshotService)),
      m_virtualizationSupported(std::move(d.virtualizationSupported)),
      m_vmListRevision(QUuid::createUuid()),
      m_sweepOrphanedInstances(std::move(d.sweepOrphanedInstances)),
      m_clock(d.clock ? d.clock : &Clock::system()),
      m_activityLog(d.activityLog),
      m_engine(d.engine)
{
    // The default sweep runs in this order: it sweeps orphaned QEMU instances, collects each VM
    // record's bundle path from the container's main context, starts the runtime sweep over those
    // paths and then queues the export recovery, whose future is discarded.
    if (!m_sweepOrphanedInstances)
        m_sweepOrphanedInstances = [](ModelContainer &container) {
            QEMUEngine::shared().sweepOrphanedInstances();
            QStringList bundles;
            for (const std::shared_ptr<VMRecord> &vm : container.mainContext().vmRecords())
                bundles.append(vm->vmPath());
            VZQEMURuntimeSweep::shared().start(bundles);
            // Off the GUI thread: a package it removes or puts in place may lie on a slow disk.
            (void)runInBackground([] { BackupExportRecovery::recoverInterruptedExports(); });
        };
    // A Q_ASSERT checks only in debug builds; the lines below dereference the settings service and
    // user defaults without a further check.
    Q_ASSERT(m_settingsService && m_userDefaults && m_dialogs);
    if (!m_makeVMService) {
        SettingsService *settings = m_settingsService;
        // The factory captures the settings pointer rather than this, so it depends only on the
        // settings service that must outlive the state.
        m_makeVMService = [settings](ModelContext &context) {
            return makeApplicationVMService(*settings, context);
        };
    }
    if (!m_makeSnapshotService) {
        // Over the state's engine when it was given one, so the factory's host checks are the
        // application's own without the shared router.
        VMEngineProtocol *engine = m_engine;
        // The engine pointer is captured as it was at construction, so every snapshot service made
        // later for a link uses that same engine or the application default.
        m_makeSnapshotService = [engine]() -> std::unique_ptr<VMSnapshotServiceProtocol> {
            if (engine)
                return VMSnapshotService::createForApplication(*engine);
            return VMSnapshotService::createForApplication();
        };
    }
    if (!m_virtualizationSupported)
        m_virtualizationSupported = [] { return VZVirtualMachineSupport::isSupported(); };

    m_updateService = d.updateService ? std::move(d.updateService)
                                      : std::shared_ptr<UpdateServiceProtocol>(
                                            UpdateService::createForApplication());
    // Without a factory, m_mcpServerService stays null, and the destructor's stop step is skipped.
    if (d.makeMCPServerService)
        m_mcpServerService = d.makeMCPServerService(*m_settingsService);
    std::shared_ptr<HostPowerProbing> probe =
        d.powerProbe ? std::move(d.powerProbe) : std::make_shared<SystemHostPowerProbe>();
    std::unique_ptr<BatteryGuardNotifying> notifier = d.batteryGuardNotifier
        ? std::move(d.batteryGuardNotifier)
        : BatteryGuardNotifierFactory::make();
    m_batteryGuardService = std::make_unique<BatteryGuardService>(
        *m_settingsService, std::move(probe), std::move(notifier), std::chrono::seconds(60));

    // A missing stored flag counts as not completed.
    m_hasCompletedOnboarding = m_userDefaults->boolean(HasCompletedOnboardingKey, false);
    m_settingsService->updateBackendMode(BackendMode::native);
}

// The reaper is cancelled first. The server is stopped and released only when a handler exists, so
// it cannot pass requests to a handler that is about to be destroyed. The list observer is
// disconnected so the VM service can no longer call back into this object.
AppState::~AppState()
{
    cancelSandboxReaper();
    // The server must not hand a request to the handler that goes with this state.
    if (m_mcpServerService && m_mcpRequestHandler) {
        m_mcpServerService->stop();
        m_mcpServerService.reset();
    }
    QObject::disconnect(m_sharedVMListConnection);
}

// Only the four declared tab values map to a tab. For example, 3 gives automation, while 4 or -1
// give nullopt, so an unknown stored tag never becomes a tab.
std::optional<AppState::SettingsTab> AppState::settingsTabFromRawValue(int rawValue)
{
    switch (rawValue) {
    case int(SettingsTab::general):
    case int(SettingsTab::diagnostics):
    case int(SettingsTab::about):
    case int(SettingsTab::automation):
        return SettingsTab(rawValue);
    default:
        return std::nullopt;
    }
}

// --- Onboarding and availability -----------------------------------------------------

void AppState::setHasCompletedOnboarding(bool completed)
{
    // The change is measured before the assignment, so the value is written every time but the
    // signal fires only on a real change.
    const bool changed = m_hasCompletedOnboarding != completed;
    m_hasCompletedOnboarding = completed;
    m_userDefaults->setValue(HasCompletedOnboardingKey, UserDefaultsValue(completed));
    if (changed)
        Q_EMIT hasCompletedOnboardingChanged();
}

void AppState::completeOnboarding(const QDateTime &now)
{
    Q_UNUSED(now)
    setHasCompletedOnboarding(true);
}

// Each of the three components is checked. Every missing one adds its name, and its Debian package
// is added only if not already listed, so the install command names no package twice. If nothing
// is reported missing, the emulator is named anyway, so neither list in the message is ever empty.
QString AppState::backendUnavailableMessage()
{
    using Component = HostCapabilities::Component;
    const std::shared_ptr<const HostCapabilities> host = HostCapabilities::current();
    QStringList missing;
    QStringList packages;
    for (const Component component : {Component::emulator, Component::firmwareCode, Component::firmwareVariables}) {
        if (host->component(component).present)
            continue;
        missing.append(HostCapabilities::componentName(component));
        if (!packages.contains(HostCapabilities::debianPackage(component)))
            packages.append(HostCapabilities::debianPackage(component));
    }
    if (missing.isEmpty())
        missing.append(HostCapabilities::componentName(Component::emulator));
    if (packages.isEmpty())
        packages.append(HostCapabilities::debianPackage(Component::emulator));
    return tr("Halvane cannot run virtual machines on this computer: QEMU for ARM64 guests is not installed "
              "(missing: %1). Install it with: sudo apt install %2")
        .arg(missing.join(QStringLiteral(", ")), packages.join(u' '));
}

void AppState::refreshBackendAvailability(bool force)
{
    // The signal is emitted on every call, even when the availability did not change.
    Q_UNUSED(force) // every call checks afresh
    const bool supported = m_virtualizationSupported();
    m_isBackendAvailable = supported;
    if (supported) {
        m_backendAlertMessage.reset();
        m_showBackendAlert = false;
    } else {
        m_backendAlertMessage = backendUnavailableMessage();
        // Setting the flag again here re-raises an alert that was dismissed earlier.
        m_showBackendAlert = true;
    }
    Q_EMIT backendAvailabilityChanged();
}

void AppState::dismissBackendAlert()
{
    // Returning early when the alert is already hidden avoids emitting a second signal for no
    // change.
    if (!m_showBackendAlert)
        return;
    m_showBackendAlert = false;
    Q_EMIT backendAvailabilityChanged();
}

// --- Requests ---------------------------------------------------------------------------

void AppState::requestNewVM()
{
    // A fresh identifier each time: requesting twice without a clear still changes the value and
    // emits again.
    m_newVMRequest = QUuid::createUuid();
    Q_EMIT newVMRequestChanged();
}

void AppState::requestParallelsImport()
{
    m_parallelsImportRequest = QUuid::createUuid();
    Q_EMIT parallelsImportRequestChanged();
}

void AppState::clearNewVMRequest()
{
    // Clearing an absent request emits nothing.
    if (!m_newVMRequest)
        return;
    m_newVMRequest.reset();
    Q_EMIT newVMRequestChanged();
}

void AppState::clearParallelsImportRequest()
{
    if (!m_parallelsImportRequest)
        return;
    m_parallelsImportRequest.reset();
    Q_EMIT parallelsImportRequestChanged();
}

void AppState::setPrimaryFlowBusy(bool busy)
{
    // Setting the current value again emits nothing.
    if (m_isPrimaryFlowBusy == busy)
        return;
    m_isPrimaryFlowBusy = busy;
    Q_EMIT isPrimaryFlowBusyChanged();
}

void AppState::setPendingSettingsTab(std::optional<SettingsTab> tab)
{
    if (m_pendingSettingsTab == tab)
        return;
    m_pendingSettingsTab = tab;
    Q_EMIT pendingSettingsTabChanged();
}

std::optional<AppState::SettingsTab> AppState::consumePendingSettingsTab()
{
    // The tab is copied before it is cleared. The clearing setter emits only when a tab was
    // pending.
    const std::optional<SettingsTab> tab = m_pendingSettingsTab;
    setPendingSettingsTab(std::nullopt);
    return tab;
}

void AppState::setAvailableUpdate(std::optional<AvailableUpdate> update)
{
    // An update equal in version, notes and URL is not offered again and emits nothing.
    if (m_availableUpdate == update)
        return;
    m_availableUpdate = std::move(update);
    Q_EMIT availableUpdateChanged();
}


// --- The shared VM service ------------------------------------------------------------

VMService &AppState::sharedVMService(ModelContext &context)
{
    // Only the first call uses its context; later calls ignore theirs and return the same service.
    if (!m_sharedVMService)
        m_sharedVMService = m_makeVMService(context);
    return *m_sharedVMService;
}

namespace {
QSet<QUuid> appStateIdentifiersOf(const VMServiceProtocol::VMList &vms)
{
    QSet<QUuid> ids;
    for (const std::shared_ptr<VMRecord> &vm : vms)
        ids.insert(vm->id());
    return ids;
}
} // namespace

void AppState::observeSharedVMListMembership(VMServiceProtocol &service)
{
    QObject::disconnect(m_sharedVMListConnection);
    // The current identifiers are recorded before connecting, so a publication that repeats the
    // present list matches them and does not change the revision.
    m_sharedVMIDs = appStateIdentifiersOf(service.vms());
    // The observer is tied to this object, so lists published after it is gone reach nobody.
    m_sharedVMListConnection = service.observeVms(this, [this](const VMServiceProtocol::VMList &vms) {
        applyVMListMembership(appStateIdentifiersOf(vms));
    });
}

// Set comparison ignores order, so a re-sorted list or a renamed VM keeps the revision; only an
// added or removed identifier changes it.
void AppState::applyVMListMembership(const QSet<QUuid> &ids)
{
    if (ids == m_sharedVMIDs)
        return;
    m_sharedVMIDs = ids;
    m_vmListRevision = QUuid::createUuid();
    Q_EMIT vmListRevisionChanged(m_vmListRevision);
}

// --- halvane:// links -----------------------------------------------------------------

QString AppState::disabledURLCommandsNotice()
{
    return tr("Halvane links are turned off. To let shortcuts and scripts start, stop and "
              "snapshot VMs with halvane:// links, turn them on in Settings > Automation.");
}

QString AppState::noVMNamedMessage(const QString &reference)
{
    return tr("There is no VM named \u201C%1\u201D.").arg(reference);
}

std::optional<QString> AppState::noticeForDisabledURLCommand()
{
    // After the first notice, each later link while links are off only writes a log line, so the
    // user is not shown repeated alerts.
    if (m_didNoticeDisabledURLCommands) {
        m_urlLogger.notice(QStringLiteral("Ignored a halvane:// link because links are turned off"));
        return std::nullopt;
    }
    m_didNoticeDisabledURLCommands = true;
    return disabledURLCommandsNotice();
}

// The button list is left empty, so the alert has only the default OK button; the result of
// runModal is not used.
void AppState::showURLCommandAlert(const QString &message)
{
    AppDialogs::Alert alert;
    alert.style = AppDialogs::AlertStyle::warning;
    alert.messageText = tr("Halvane link");
    alert.informativeText = message;
    m_dialogs->runModal(alert);
}

// For example, a stored false keeps the display closed, and an absent key opens it.
bool AppState::opensDisplayOnStart() const
{
    // Missing or stored with another type: on.
    return m_userDefaults->boolean(OpensDisplayOnStartKey).value_or(true);
}

Task<std::optional<QUuid>> AppState::handle(QString url, ModelContext *context)
{
    return runURLCommand(std::move(url), context);
}

// A coroutine. Each co_await can outlast this state or the VM service, so both are held through
// QPointer and checked after resuming. Without that check, the lookup and the alerts would run on
// destroyed objects.
Task<std::optional<QUuid>> AppState::runURLCommand(QString url, ModelContext *context)
{
    const std::optional<URLCommand> command = URLCommand::parse(url);
    if (!command)
        co_return std::nullopt;

    if (!m_settingsService->isURLCommandsEnabled()) {
        if (const std::optional<QString> notice = noticeForDisabledURLCommand())
            showURLCommandAlert(*notice);
        co_return std::nullopt;
    }

    QPointer<AppState> self(this);
    Q_ASSERT(context);
    VMService &service = sharedVMService(*context);
    QPointer<VMService> guardedService(&service);
    // A failed refresh is swallowed, and the lookup uses the list the service already has.
    try {
        co_await service.refreshVMList();
    } catch (...) {
        // The lookup goes on over the list as it is.
    }
    if (!self || !guardedService)
        co_return std::nullopt;

    QList<std::shared_ptr<VMRecord>> candidates;
    for (const std::shared_ptr<VMRecord> &vm : service.vms()) {
        // Records detached from the store are never matched by a link.
        if (!vm->isDetachedFromStore())
            candidates.append(vm);
    }
    const QString reference = command->vm();
    std::shared_ptr<VMRecord> found;
    // Links are typed and pasted by people and scripts: the identifier's hex digits match in
    // either case.
    for (const auto &vm : candidates) {
        // The identifier is formatted without braces and compared regardless of case, so a
        // reference in either upper- or lower-case hex matches the same VM.
        if (vm->id().toString(QUuid::WithoutBraces).compare(reference, Qt::CaseInsensitive) == 0) {
            found = vm;
            break;
        }
    }
    // Exact names are tried before case-folded ones. For example, with VMs named "Dev" and "dev",
    // the reference "dev" finds the second; with only "Dev", it finds "Dev" in the next pass. In
    // each pass, the first match in list order wins.
    for (qsizetype i = 0; !found && i < candidates.size(); ++i) {
        if (candidates.at(i)->name() == reference)
            found = candidates.at(i);
    }
    const QString lowerReference = reference.toLower();
    for (qsizetype i = 0; !found && i < candidates.size(); ++i) {
        if (candidates.at(i)->name().toLower() == lowerReference)
            found = candidates.at(i);
    }
    if (!found) {
        showURLCommandAlert(noVMNamedMessage(reference));
        co_return std::nullopt;
    }

    std::optional<QString> failure;
    std::optional<QUuid> result;
    switch (command->kind()) {
    case URLCommand::Kind::start:
        // A VM that is already running or paused is not started, but its identifier is still
        // returned when opening the display on start is on, so the link brings up its window.
        if (found->status() == VMStatus::stopped || found->status() == VMStatus::error) {
            try {
                co_await service.power().startVM(found);
            } catch (...) {
                failure = currentErrorDescription();
            }
        }
        if (!failure && opensDisplayOnStart())
            result = found->id();
        break;
    case URLCommand::Kind::stop:
        // A VM that is stopped gets no request and no identifier, so a stop link for it ends
        // silently.
        if (found->status() == VMStatus::running || found->status() == VMStatus::paused) {
            try {
                co_await service.power().requestGuestShutdown(found);
            } catch (...) {
                failure = currentErrorDescription();
            }
            // Linux and Windows guests get their display so the user sees the shutdown; a
            // macOS guest asks in its own dialog.
            if (!failure && found->osType() != VMOSType::macOS)
                result = found->id();
        }
        break;
    case URLCommand::Kind::show:
        result = found->id();
        break;
    case URLCommand::Kind::snapshot: {
        // A new snapshot service is built for each snapshot link and released when the command
        // ends.
        std::unique_ptr<VMSnapshotServiceProtocol> snapshots = m_makeSnapshotService();
        try {
            co_await snapshots->takeSnapshot(found, command->name(), false, VMSnapshotKind::manual, context);
        } catch (...) {
            failure = currentErrorDescription();
        }
        break;
    }
    }
    // If the state was destroyed while a command was awaited, the result is dropped and no alert
    // is shown.
    if (!self)
        co_return std::nullopt;
    // A failure takes the place of any identifier: the alert is shown and no display window opens.
    if (failure) {
        showURLCommandAlert(*failure);
        co_return std::nullopt;
    }
    co_return result;
}

// --- Store recovery -------------------------------------------------------------------

QString AppState::showInFileManagerTitle()
{
    return tr("Show in File Manager");
}

// The flag is set before the modal runs, so a second recovery reported while the first notice is
// still open does not show again.
void AppState::presentStoreRecoveryNoticeIfNeeded(const std::optional<PersistenceStore::Recovery> &recovery)
{
    if (!recovery || m_didPresentStoreRecoveryNotice)
        return;
    m_didPresentStoreRecoveryNotice = true;
    const PersistenceStore::RecoveryNotice notice = PersistenceStore::notice(*recovery);
    AppDialogs::Alert alert;
    alert.style = AppDialogs::AlertStyle::warning;
    alert.messageText = notice.title;
    alert.informativeText = notice.message;
    // OK is index 0 and the reveal button, when present, is index 1. A close without a button
    // returns -1 and does nothing.
    alert.buttons = {tr("OK")};
    if (notice.revealPath)
        alert.buttons.append(showInFileManagerTitle());
    const int pressed = m_dialogs->runModal(alert);
    if (pressed == 1 && notice.revealPath)
        m_dialogs->revealInFileManager(*notice.revealPath);
}

} // namespace halvane
