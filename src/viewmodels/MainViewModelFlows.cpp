/*
 * Drives the main window's flows: at most one primary sheet (create VM, restore rename or
 * Parallels import), the root migration sheet, the toolbar menu and backup restores. Every state
 * change ends in flowsDidChange, which sends the busy flag to the app state only when it changes
 * and then emits flowsChanged. Requests posted on the app state are taken only while the view has
 * appeared. appear() starts the migration of earlier VMs unless one is still running or its
 * completed flag is stored. Restores and migrations run as coroutines holding a QPointer, so a
 * result that lands after the model is gone is dropped.
 */
#include "viewmodels/MainViewModel.h"

#include "core/errors/Error.h"
#include "core/settings/UserDefaults.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "engine/qemu/WindowsGuestAvailability.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "core/host/HostSystem.h"
#include "services/app/AppState.h"
#include "services/app/DiagnosticsService.h"
#include "services/backup/VMBackupService.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SettingsService.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <pwd.h>
#include <unistd.h>

namespace halvane {

namespace {

// Uses the description of the app's own Error type when it is one; any other exception falls back
// to what() decoded as UTF-8.
QString mainViewFlowErrorText(const std::exception &error)
{
    if (const auto *described = dynamic_cast<const Error *>(&error))
        return described->description();
    return QString::fromUtf8(error.what());
}

std::optional<QString> mainViewFlowAccountHome()
{
    // The user database's entry, not $HOME: a changed environment must not move the start.
    const passwd *entry = getpwuid(getuid());
    // A missing entry, a null directory or an empty one all yield nullopt, and the import then
    // offers no start folder.
    if (!entry || !entry->pw_dir || !*entry->pw_dir)
        return std::nullopt;
    return QString::fromLocal8Bit(entry->pw_dir);
}

std::optional<QString> mainViewFlowDocumentsFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // An empty location, or one that is not an existing directory, counts as no folder.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return std::nullopt;
    return folder;
}

} // namespace

// Each create request carries a fresh UUID, so two create sheets in a row get different ids even
// with the same preset; an import sheet is keyed by its package path.
QString MainViewModel::PrimarySheet::id() const
{
    switch (kind) {
    case Kind::createVM:
        return QStringLiteral("create-") + request.id.toString(QUuid::WithoutBraces).toUpper();
    case Kind::restoreRename:
        return QStringLiteral("restore-rename");
    case Kind::parallelsImport:
        return QStringLiteral("parallels-") + package.packagePath;
    }
    return {};
}

// Inverse of rootSheet(const QString &): each value maps to one string, and an unknown string maps
// back to nullopt.
QString MainViewModel::rawValue(RootSheet sheet)
{
    switch (sheet) {
    case RootSheet::lumeMigration:
        return QStringLiteral("lumeMigration");
    }
    return {};
}

std::optional<MainViewModel::RootSheet> MainViewModel::rootSheet(const QString &rawValue)
{
    if (rawValue == QLatin1String("lumeMigration"))
        return RootSheet::lumeMigration;
    return std::nullopt;
}

void MainViewModel::appear()
{
    // A second appear without a disappear between them does nothing, so requests and the migration
    // are handled once per appearance.
    if (m_appeared)
        return;
    m_appeared = true;
    // Written once as it stands, then on every change.
    m_publishedBusy = isPrimaryFlowBusy();
    m_deps.appState->setPrimaryFlowBusy(m_publishedBusy);
    consumeParallelsImportRequest();
    consumeNewVMRequest();
    // A migration still under way is never started twice; a finished one may run again, and it
    // returns at once once the completed flag is stored.
    if (!m_migrationTask.isValid() || m_migrationTask.isDone())
        m_migrationTask = runLumeMigrationIfNeeded();
}

void MainViewModel::disappear()
{
    m_appeared = false;
}

bool MainViewModel::isPrimaryFlowBusy() const
{
    // Any one of these four holds the primary slot, and while it does, new create and import
    // requests are refused.
    return m_createVMRequest || m_showingRestoreRenameSheet || m_parallelsImportPackage || m_isRestoringBackup;
}

void MainViewModel::flowsDidChange()
{
    // The busy flag is updated before flowsChanged, so listeners of either see the same state.
    publishBusy();
    Q_EMIT flowsChanged();
}

void MainViewModel::publishBusy()
{
    const bool busy = isPrimaryFlowBusy();
    // Only a change reaches the app state: closing a sheet while a restore still runs keeps busy
    // true and sends nothing.
    if (busy == m_publishedBusy)
        return;
    m_publishedBusy = busy;
    m_deps.appState->setPrimaryFlowBusy(busy);
}

void MainViewModel::renewSidebarToken()
{
    m_sidebarRefreshToken = QUuid::createUuid();
    Q_EMIT sidebarRefreshTokenChanged(m_sidebarRefreshToken);
}

LongOperationRegistry &MainViewModel::registry() const
{
    // An injected registry wins; otherwise the process-wide one is used.
    return m_deps.registry ? *m_deps.registry : LongOperationRegistry::shared();
}

void MainViewModel::requestCreateVM(std::optional<CreateVMWizardPreset> preset)
{
    // Refused outright while another flow holds the slot; the request is not queued.
    if (isPrimaryFlowBusy())
        return;
    m_createVMRequest = CreateVMRequest{QUuid::createUuid(), preset};
    flowsDidChange();
}

QSet<QString> MainViewModel::existingVMNames() const
{
    QSet<QString> names;
    // Without a model context there are no names to clash with, so the set is empty.
    if (!m_deps.modelContext)
        return names;
    for (const std::shared_ptr<VMRecord> &vm : m_deps.modelContext->vmRecords())
        names.insert(vm->name());
    return names;
}

void MainViewModel::consumeNewVMRequest()
{
    // A request posted while the view is hidden stays on the app state until the next appear takes
    // it.
    if (!m_appeared || !m_deps.appState->newVMRequest())
        return;
    // Cleared before the busy test: a request that cannot be served now is dropped, not
    // served later by surprise.
    m_deps.appState->clearNewVMRequest();
    if (isPrimaryFlowBusy())
        return;
    m_createVMRequest = CreateVMRequest{QUuid::createUuid(), std::nullopt};
    flowsDidChange();
}

void MainViewModel::consumeParallelsImportRequest()
{
    // Same rules as consumeNewVMRequest: taken only while appeared, cleared before the busy test,
    // dropped if busy.
    if (!m_appeared || !m_deps.appState->parallelsImportRequest())
        return;
    m_deps.appState->clearParallelsImportRequest();
    if (isPrimaryFlowBusy())
        return;
    // The panel runs its own event loop; not inside the state's change notification.
    QTimer::singleShot(0, this, &MainViewModel::beginParallelsImport);
}

std::optional<MainViewModel::PrimarySheet> MainViewModel::primarySheet() const
{
    // Checked in this order, so if more than one flow is set, create wins over rename, and rename
    // over import.
    if (m_createVMRequest)
        return PrimarySheet{PrimarySheet::Kind::createVM, *m_createVMRequest, {}};
    if (m_showingRestoreRenameSheet)
        return PrimarySheet{PrimarySheet::Kind::restoreRename, {}, {}};
    if (m_parallelsImportPackage)
        return PrimarySheet{PrimarySheet::Kind::parallelsImport, {}, *m_parallelsImportPackage};
    return std::nullopt;
}

void MainViewModel::closePrimarySheet()
{
    // Nothing open means no notification; otherwise all three are cleared together, whichever was
    // showing.
    if (!m_createVMRequest && !m_showingRestoreRenameSheet && !m_parallelsImportPackage)
        return;
    m_createVMRequest.reset();
    m_showingRestoreRenameSheet = false;
    m_parallelsImportPackage.reset();
    flowsDidChange();
}

void MainViewModel::vmCreated(std::shared_ptr<VMRecord> vm)
{
    // Shared end of every flow that produces a VM: select it, renew the sidebar token so observers
    // see a new value, and signal the selection.
    setSelectedVM(std::move(vm));
    renewSidebarToken();
    Q_EMIT flowSelectedVM();
}

void MainViewModel::parallelsImportCancelled()
{
    if (!m_parallelsImportPackage)
        return;
    // Only an open import is cancelled; a stray call sends no notification.
    m_parallelsImportPackage.reset();
    flowsDidChange();
}

void MainViewModel::parallelsImported(std::shared_ptr<VMRecord> vm)
{
    // The package is cleared first so the slot is free before the new VM is selected.
    m_parallelsImportPackage.reset();
    flowsDidChange();
    vmCreated(std::move(vm));
}

std::optional<MainViewModel::RootSheet> MainViewModel::rootSheet() const
{
    return m_showingLumeMigrationSheet ? std::optional<RootSheet>(RootSheet::lumeMigration) : std::nullopt;
}

void MainViewModel::closeRootSheet()
{
    if (!m_showingLumeMigrationSheet)
        return;
    m_showingLumeMigrationSheet = false;
    flowsDidChange();
}

bool MainViewModel::isToolbarMenuEnabled() const
{
    // Only a backend reported unavailable, or a restore under way, disables the items.
    return m_deps.appState->isBackendAvailable() != false && !m_isRestoringBackup;
}

QList<CommandMenuItem> MainViewModel::toolbarMenuItems() const
{
    const bool enabled = isToolbarMenuEnabled();
    // Every item shares the same enabled state; the separator is built apart and takes no command.
    auto item = [enabled](int command, const QString &title) {
        CommandMenuItem i;
        i.command = command;
        i.title = title;
        i.isEnabled = enabled;
        return i;
    };
    return {item(newVM, tr("New VM")),
            item(demoVM, tr("Try a Demo VM")),
            item(restoreBackup, tr("Restore Backup\u2026")),
            item(importFromParallels, tr("Import from Parallels Desktop…")),
            CommandMenuItem::separator(),
            item(importOlderVMs, tr("Import Older Virtual Machines…"))};
}

void MainViewModel::triggerToolbarCommand(int command)
{
    // Checked again here because a command can arrive after the menu was built with a state that
    // has since changed.
    if (!isToolbarMenuEnabled())
        return;
    switch (command) {
    case newVM:
        requestCreateVM(std::nullopt);
        break;
    case demoVM:
        requestCreateVM(CreateVMWizardPreset::demoLinux);
        break;
    case restoreBackup:
        // Without panels, or when the chooser is cancelled, nothing is restored.
        if (m_deps.panels) {
            if (const std::optional<QString> path = m_deps.panels->chooseBackupPackage())
                startRestore(*path, std::nullopt);
        }
        break;
    case importFromParallels:
        beginParallelsImport();
        break;
    case importOlderVMs:
        authorizeAndMigrateExternalVMs();
        break;
    default:
        break;
    }
}

// -- Parallels Desktop import ------------------------------------------------------------------

void MainViewModel::dismissImportError()
{
    if (!m_importErrorMessage)
        return;
    m_importErrorMessage.reset();
    flowsDidChange();
}

std::optional<QString> MainViewModel::windowsUnavailableReason() const
{
    // An injected reason function wins; otherwise the QEMU runtime is probed against the declared
    // minimum system version.
    if (m_deps.windowsUnavailableReason)
        return m_deps.windowsUnavailableReason();
    const std::optional<WindowsGuestAvailability::Unavailable> reason = WindowsGuestAvailability::probe(
        QEMURuntimeResources::locate(), std::nullopt,
        WindowsGuestAvailability::declaredMinimumSystemVersion());
    if (!reason)
        return std::nullopt;
    return reason->localizedReason();
}

void MainViewModel::beginParallelsImport()
{
    // When Windows guests cannot run, the import shows the reason instead of opening the chooser.
    if (const std::optional<QString> reason = windowsUnavailableReason()) {
        m_importErrorMessage = *reason;
        flowsDidChange();
        return;
    }
    std::optional<QString> start;
    const std::optional<QString> home = m_deps.accountHome ? m_deps.accountHome() : mainViewFlowAccountHome();
    if (home) {
        const QString parallels = QDir(*home).filePath(QStringLiteral("Parallels"));
        // The Parallels folder under the account home is offered as the start only when it exists
        // as a directory.
        if (QFileInfo(parallels).isDir())
            start = parallels;
    }
    const std::optional<QString> path = m_deps.panels ? m_deps.panels->chooseParallelsPackage(start) : std::nullopt;
    // A cancelled chooser leaves every field as it was and sends no notification.
    if (!path)
        return;
    try {
        // An inspection that throws leaves no package set and records the error text instead; both
        // outcomes reach flowsDidChange below.
        m_parallelsImportPackage = m_deps.inspectParallelsPackage ? m_deps.inspectParallelsPackage(*path)
                                                                  : ParallelsVMPackage::inspect(*path);
    } catch (const std::exception &error) {
        m_importErrorMessage = mainViewFlowErrorText(error);
    }
    flowsDidChange();
}

// -- Migration of VMs of earlier versions ---------------------------------------------------------

std::unique_ptr<LumeMigrationServiceProtocol> MainViewModel::makeMigrationService() const
{
    // An injected factory wins; otherwise storage-path access is restored before the service is
    // built over the settings.
    if (m_deps.makeMigrationService)
        return m_deps.makeMigrationService();
    SettingsService &settings = m_deps.appState->settingsService();
    settings.restoreStoragePathAccess();
    return std::make_unique<LumeMigrationService>(settings);
}

Task<void> MainViewModel::runLumeMigrationIfNeeded()
{
    // Guards the awaits below: the model can be destroyed while migrateAll runs.
    QPointer<MainViewModel> self(this);
    UserDefaults &defaults = m_deps.appState->userDefaults();
    // A stored completed flag skips the migration, the sheet and the notification altogether.
    if (defaults.boolean(LumeMigrationCompletedKey, false))
        co_return;
    std::unique_ptr<LumeMigrationServiceProtocol> service = makeMigrationService();
    const LumeMigrationSummary summary = co_await service->migrateAll(m_deps.modelContext);
    if (!self)
        co_return;
    // An unreadable required location leaves the flag unset, so a later start tries again.
    if (!summary.hadUnreadableRoots)
        defaults.setValue(LumeMigrationCompletedKey, true);
    // The sheet opens when VMs were migrated or an external folder still needs authorization; the
    // sidebar token is renewed only when VMs were migrated.
    m_lumeMigrationNeedsAuthorization = summary.needsExternalAuthorization;
    if (!summary.results.isEmpty()) {
        m_lumeMigrationResults = summary.results;
        renewSidebarToken();
    }
    if (!summary.results.isEmpty() || summary.needsExternalAuthorization)
        m_showingLumeMigrationSheet = true;
    flowsDidChange();
}

Task<void> MainViewModel::authorizeAndMigrateExternalVMs()
{
    const std::optional<QString> start =
        m_deps.documentsFolder ? m_deps.documentsFolder() : mainViewFlowDocumentsFolder();
    // Starts at the Documents folder when it exists; a cancelled chooser returns an empty task and
    // changes nothing.
    const std::optional<QString> folder = m_deps.panels ? m_deps.panels->chooseMigrationFolder(start) : std::nullopt;
    if (!folder)
        return Task<void>();
    return runAuthorizedMigration(QPointer<MainViewModel>(this), *folder);
}

Task<void> MainViewModel::runAuthorizedMigration(QPointer<MainViewModel> self, QString folder)
{
    std::unique_ptr<LumeMigrationServiceProtocol> service = self->makeMigrationService();
    const QList<LumeMigrationResult> results =
        co_await service->migrateAuthorizedDirectory(folder, self->m_deps.modelContext);
    // A folder without VMs leaves the sheet as it is.
    if (!self || results.isEmpty())
        co_return;
    // Results replace earlier ones, and the authorization request is cleared because the chosen
    // folder has now been handled.
    self->m_lumeMigrationResults = results;
    self->m_lumeMigrationNeedsAuthorization = false;
    self->m_showingLumeMigrationSheet = true;
    self->renewSidebarToken();
    self->flowsDidChange();
}

// -- Restoring a backup ----------------------------------------------------------------------------

QString MainViewModel::suggestedRestoreName(const QString &base)
{
    // A blank base yields "Restored VM"; otherwise the trimmed base gains a suffix, e.g. "  Ubuntu
    // " gives "Ubuntu Restored".
    const QString trimmed = base.trimmed();
    if (trimmed.isEmpty())
        return tr("Restored VM");
    return tr("%1 Restored").arg(trimmed);
}

void MainViewModel::startRestore(const QString &packagePath, const std::optional<QString> &restoredName)
{
    // Only one restore at a time; a second start while one runs is ignored.
    if (hasRestoreTask())
        return;
    m_restoreTask = runRestore(QPointer<MainViewModel>(this), packagePath, restoredName);
}

void MainViewModel::cancelRestore()
{
    if (hasRestoreTask())
        m_restoreTask.cancel();
}

Task<void> MainViewModel::runRestore(QPointer<MainViewModel> self, QString packagePath,
                                     std::optional<QString> restoredName)
{
    // The token is read up front so that, after the await, a user cancel can be told apart from a
    // failure.
    const CancellationToken token = co_await currentCancellationToken();
    // Each restore gets a new generation; progress queued by an earlier restore no longer matches
    // and is dropped.
    const quint64 generation = ++self->m_restoreGeneration;
    self->m_isRestoringBackup = true;
    self->m_restoreErrorMessage.reset();
    self->m_restoreNotice.reset();
    self->m_restoreProgress.reset();
    self->flowsDidChange();
    Q_EMIT self->restoreProgressChanged();

    // Reports come from the service's threads; each hops to the GUI thread, and one that lands
    // after its restore ended is dropped.
    auto progress = [self, generation](const VMBackupProgress &report) {
        QObject *target = self.data();
        if (!target)
            return;
        QMetaObject::invokeMethod(
            target,
            [self, generation, report] {
                if (!self || !self->m_isRestoringBackup || self->m_restoreGeneration != generation)
                    return;
                self->m_restoreProgress = report;
                Q_EMIT self->restoreProgressChanged();
            },
            Qt::QueuedConnection);
    };

    ModelContext *context = self->m_deps.modelContext;
    RestoreFunction restore = self->m_deps.restore;
    std::unique_ptr<VMBackupService> service;
    // With no injected restore, a service is built here; it is owned by this coroutine frame and
    // so outlives the awaited call that uses its raw pointer.
    if (!restore) {
        SettingsService &settings = self->m_deps.appState->settingsService();
        settings.restoreStoragePathAccess();
        service = std::make_unique<VMBackupService>(settings, DiagnosticsService::engineVersionDescription());
        VMBackupService *raw = service.get();
        restore = [raw](QString path, std::optional<QString> name, ModelContext *modelContext,
                        std::function<void(const VMBackupProgress &)> report) {
            return raw->restoreBackupTracked(std::move(path), std::move(name), modelContext, std::move(report));
        };
    }

    VMBackupRestoreResult result;
    std::exception_ptr failure;
    try {
        // The restore is tracked in the registry under RestoreOperationName; any exception is kept
        // to be sorted out after the model check.
        result = co_await self->registry().track(
            RestoreOperationName, [&] { return restore(packagePath, restoredName, context, progress); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;

    // Success clears the pending package and name, selects the new VM, and adds a notice when disk
    // images were left out.
    if (result.record) {
        self->m_pendingRestoreBackupPath.reset();
        self->m_restoreName.clear();
        self->vmCreated(result.record);
        if (!result.imagesLeftOut.isEmpty())
            self->m_restoreNotice = restoreNoticeFor(result.record->name(), result.imagesLeftOut);
    } else if (failure && !token.isCancelled()) {
        try {
            std::rethrow_exception(failure);
        } catch (const CancelledError &) {
        } catch (const HalvaneError &error) {
            if (error.kind() == HalvaneError::Kind::vmNameCollision) {
                // The suggestion comes from the package's file name, not from the name
                // stored inside it.
                self->m_pendingRestoreBackupPath = packagePath;
                // A retried name collision builds on the name tried; a first one uses the file
                // name, e.g. "/b/Ubuntu.backup" suggests "Ubuntu Restored", and retrying that
                // suggests "Ubuntu Restored Restored".
                const QString base = restoredName ? *restoredName : QFileInfo(packagePath).completeBaseName();
                self->m_restoreName = suggestedRestoreName(base);
                self->m_showingRestoreRenameSheet = true;
            } else {
                self->m_restoreErrorMessage = error.description();
                self->m_showingRestoreError = true;
            }
        } catch (const std::exception &error) {
            self->m_restoreErrorMessage = mainViewFlowErrorText(error);
            self->m_showingRestoreError = true;
        }
    }
    // Reached on every outcome while the model lives: busy ends and progress is cleared, so the
    // sheet or error set above shows next.
    self->m_isRestoringBackup = false;
    self->m_restoreProgress.reset();
    self->flowsDidChange();
    Q_EMIT self->restoreProgressChanged();
}

void MainViewModel::dismissRestoreError()
{
    // Clears both the flag and the message; nothing to clear sends no notification.
    if (!m_showingRestoreError && !m_restoreErrorMessage)
        return;
    m_showingRestoreError = false;
    m_restoreErrorMessage.reset();
    flowsDidChange();
}

void MainViewModel::dismissRestoreNotice()
{
    if (!m_restoreNotice)
        return;
    m_restoreNotice.reset();
    flowsDidChange();
}

MainViewModel::RestoreNotice MainViewModel::restoreNoticeFor(const QString &vmName,
                                                             const QList<VMBackupLeftOutImage> &images)
{
    QStringList lines;
    // One line per image, labeled by the kind of image left out.
    for (const VMBackupLeftOutImage &image : images) {
        switch (image.kind) {
        case VMBackupLeftOutImage::Kind::mountedImage:
            lines << tr("Mounted image: %1").arg(image.path);
            break;
        case VMBackupLeftOutImage::Kind::usbStorage:
            lines << tr("USB storage: %1").arg(image.path);
            break;
        case VMBackupLeftOutImage::Kind::installer:
            lines << tr("Installer image: %1").arg(image.path);
            break;
        }
    }
    // Title, then the explanation naming the VM, a blank line and the list of image lines.
    return {tr("Restored Without Some Disk Images"),
            tr("“%1” used these disk images from outside its folder, so the backup does not hold them and the "
               "restored VM goes without them. If you still need them, attach them again under Advanced in Edit "
               "Config.")
                    .arg(vmName)
                + QStringLiteral("\n\n") + lines.join(u'\n')};
}

void MainViewModel::setRestoreName(const QString &name)
{
    // An unchanged name sends no notification, so each keystroke that changes nothing stays
    // silent.
    if (name == m_restoreName)
        return;
    m_restoreName = name;
    flowsDidChange();
}

bool MainViewModel::canConfirmRestoreRename() const
{
    // Whitespace-only names cannot be confirmed.
    return !m_restoreName.trimmed().isEmpty();
}

void MainViewModel::cancelRestoreRename()
{
    // Cancelling gives up on the package: the pending path and the suggested name both go.
    m_showingRestoreRenameSheet = false;
    m_pendingRestoreBackupPath.reset();
    m_restoreName.clear();
    flowsDidChange();
}

void MainViewModel::confirmRestoreRename()
{
    // Needs both a pending package and a name that is not blank; the name is trimmed before it is
    // used.
    if (!m_pendingRestoreBackupPath || !canConfirmRestoreRename())
        return;
    const QString name = m_restoreName.trimmed();
    // The sheet closes first; the restore then sets its own busy state.
    m_showingRestoreRenameSheet = false;
    flowsDidChange();
    // The package stays pending until a restore under some name succeeds or the user gives up.
    startRestore(*m_pendingRestoreBackupPath, name);
}

} // namespace halvane
