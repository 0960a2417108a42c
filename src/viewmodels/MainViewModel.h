#pragma once

#include "core/async/Task.h"
#include "models/VMBackupDocuments.h"
#include "models/VMBackupProgress.h"
#include "services/backup/LumeMigrationService.h"
#include "services/backup/ParallelsVMPackage.h"
#include "viewmodels/CommandMenuItem.h"
#include "viewmodels/CreateVMWizardViewModel.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class AppState;
class BatteryGuardService;
class LongOperationRegistry;
class ModelContext;
class VMRecord;

// The library window's open panels, run modally. Each gives the chosen path, or nothing when
// the user cancelled.
class MainViewPanels
{
public:
    virtual ~MainViewPanels() = default;
    // One "halvanebackup" package.
    virtual std::optional<QString> chooseBackupPackage() = 0;
    // One ".pvm" package (a folder), starting in `startDirectory` when given.
    virtual std::optional<QString> chooseParallelsPackage(const std::optional<QString> &startDirectory) = 0;
    // One folder, starting in `startDirectory` when given.
    virtual std::optional<QString> chooseMigrationFolder(const std::optional<QString> &startDirectory) = 0;
};

// The library window's own state: the selected VM and whether its detail or the empty state
// shows, the sidebar's refresh token, the application-wide banners above the detail column,
// and the library-wide flows its toolbar starts (creating a VM, restoring a backup, importing
// from Parallels Desktop, migrating VMs of earlier versions) with the sheets they show. Only
// one of those flows runs at a time. Lives on the GUI thread.
class MainViewModel final : public QObject
{
    Q_OBJECT

public:
    // One banner above the detail column, top first.
    struct Banner
    {
        enum class Kind { error, warning };
        Kind kind = Kind::error;
        QString message;
        // The banner offers its action only with a label.
        std::optional<QString> actionLabel;

        bool operator==(const Banner &) const = default;
    };

    struct CreateVMRequest
    {
        QUuid id; // fresh for every request, so a new request is a new sheet
        std::optional<CreateVMWizardPreset> preset;

        bool operator==(const CreateVMRequest &) const = default;
    };

    // The sheet on the detail column.
    struct PrimarySheet
    {
        enum class Kind { createVM, restoreRename, parallelsImport };
        Kind kind = Kind::createVM;
        CreateVMRequest request;       // createVM only
        ParallelsVMPackage package;    // parallelsImport only

        // "create-<UUID>", "restore-rename" or "parallels-<package path>".
        QString id() const;
        bool operator==(const PrimarySheet &) const = default;
    };

    // The sheet on the whole window.
    enum class RootSheet { lumeMigration };
    static QString rawValue(RootSheet sheet);
    static std::optional<RootSheet> rootSheet(const QString &rawValue);

    // The library's "New" menu.
    enum ToolbarCommand { newVM, demoVM, restoreBackup, importFromParallels, importOlderVMs };

    using RestoreFunction = std::function<Task<VMBackupRestoreResult>(
        QString packagePath, std::optional<QString> restoredName, ModelContext *modelContext,
        std::function<void(const VMBackupProgress &)> progress)>;

    // Pointers must outlive the model. A null battery guard means the application state's.
    // Empty functions take the real ones.
    struct Dependencies
    {
        AppState *appState = nullptr; // required
        BatteryGuardService *batteryGuard = nullptr;
        // The library store's context, watched so a deleted selection falls back to the
        // empty state at once; the flows write into it. May be null.
        ModelContext *modelContext = nullptr;
        // Without panels every pick counts as cancelled.
        MainViewPanels *panels = nullptr;
        // Why Windows guests cannot run here, in the user's words; nothing when they can.
        std::function<std::optional<QString>()> windowsUnavailableReason = {};
        std::function<ParallelsVMPackage(const QString &packagePath)> inspectParallelsPackage = {};
        // The backup service's restore.
        RestoreFunction restore = {};
        std::function<std::unique_ptr<LumeMigrationServiceProtocol>()> makeMigrationService = {};
        // The account's home folder from the user database; nothing when it has no entry.
        std::function<std::optional<QString>()> accountHome = {};
        // The documents folder; nothing when there is none.
        std::function<std::optional<QString>()> documentsFolder = {};
        // The application's when null.
        LongOperationRegistry *registry = nullptr;
    };

    static inline const QString LumeMigrationCompletedKey = QStringLiteral("com.halvane.lumeMigrationCompleted");

    explicit MainViewModel(Dependencies dependencies, QObject *parent = nullptr);
    ~MainViewModel() override;

    const std::shared_ptr<VMRecord> &selectedVM() const { return m_selectedVM; }
    void setSelectedVM(std::shared_ptr<VMRecord> vm);
    // The selection is shown while it is still in the library store; otherwise the empty
    // state is.
    bool showsSelectedVM() const;

    // Handed to the sidebar; a new one asks it to reload its list. It changes with every new
    // revision of the VM list's membership, never on its own.
    QUuid sidebarRefreshToken() const { return m_sidebarRefreshToken; }

    QList<Banner> banners() const;
    // The action of the banner at `index` in banners(); nothing for a banner without one.
    void triggerBannerAction(int index);

    static QString virtualizationUnavailableText();

    // -- Window lifecycle. Requests from the menus are taken while the library shows and
    // when it appears.
    void appear();
    void disappear();
    bool hasAppeared() const { return m_appeared; }

    // -- Flows and their sheets.
    // A creation, rename, import or restore is open or running; mirrored into the
    // application state.
    bool isPrimaryFlowBusy() const;
    const std::optional<CreateVMRequest> &createVMRequest() const { return m_createVMRequest; }
    void requestCreateVM(std::optional<CreateVMWizardPreset> preset);
    // The names of every VM in the library store; none when it cannot be read.
    QSet<QString> existingVMNames() const;
    void consumeNewVMRequest();
    void consumeParallelsImportRequest();

    std::optional<PrimarySheet> primarySheet() const;
    // The primary sheet closed, however: every flow it stood for is dropped.
    void closePrimarySheet();
    // The wizard or the import made `vm`: select it and reload the sidebar.
    void vmCreated(std::shared_ptr<VMRecord> vm);
    void parallelsImportCancelled();
    void parallelsImported(std::shared_ptr<VMRecord> vm);

    std::optional<RootSheet> rootSheet() const;
    void closeRootSheet();
    const QList<LumeMigrationResult> &lumeMigrationResults() const { return m_lumeMigrationResults; }
    bool lumeMigrationNeedsAuthorization() const { return m_lumeMigrationNeedsAuthorization; }

    // The toolbar's "New" menu: disabled as a whole while virtualization is known to be
    // unavailable or a restore runs.
    bool isToolbarMenuEnabled() const;
    QList<CommandMenuItem> toolbarMenuItems() const;
    void triggerToolbarCommand(int command);

    // -- Parallels Desktop import and migration of VMs of earlier versions.
    const std::optional<ParallelsVMPackage> &parallelsImportPackage() const { return m_parallelsImportPackage; }
    const std::optional<QString> &importErrorMessage() const { return m_importErrorMessage; }
    void dismissImportError();
    void beginParallelsImport();
    Task<void> runLumeMigrationIfNeeded();
    Task<void> authorizeAndMigrateExternalVMs();

    // -- Restoring a backup.
    bool isRestoringBackup() const { return m_isRestoringBackup; }
    const std::optional<VMBackupProgress> &restoreProgress() const { return m_restoreProgress; }
    bool hasRestoreTask() const { return m_restoreTask.isValid() && !m_restoreTask.isDone(); }
    // Nothing while a restore runs.
    void startRestore(const QString &packagePath, const std::optional<QString> &restoredName);
    void cancelRestore();
    const std::optional<QString> &restoreErrorMessage() const { return m_restoreErrorMessage; }
    bool showingRestoreError() const { return m_showingRestoreError; }
    void dismissRestoreError();
    // After a restore whose VM had images attached from outside its folder: which ones did
    // not come along, so that the user can attach them again.
    struct RestoreNotice
    {
        QString title;
        QString message;
    };
    const std::optional<RestoreNotice> &restoreNotice() const { return m_restoreNotice; }
    void dismissRestoreNotice();
    const std::optional<QString> &pendingRestoreBackupPath() const { return m_pendingRestoreBackupPath; }
    const QString &restoreName() const { return m_restoreName; }
    void setRestoreName(const QString &name);
    bool showingRestoreRenameSheet() const { return m_showingRestoreRenameSheet; }
    bool canConfirmRestoreRename() const;
    void cancelRestoreRename();
    void confirmRestoreRename();
    static QString suggestedRestoreName(const QString &base);
    static inline const QString RestoreOperationName = QStringLiteral("Restoring a backup");

Q_SIGNALS:
    void bannersChanged();
    // Any state of the flows, their sheets or alerts changed.
    void flowsChanged();
    void restoreProgressChanged();
    // A flow selected the VM it made; the sidebar is to select it too.
    void flowSelectedVM();
    // The selection changed, or whether it can still be shown.
    void contentChanged();
    void sidebarRefreshTokenChanged(const QUuid &token);

private:
    static RestoreNotice restoreNoticeFor(const QString &vmName, const QList<VMBackupLeftOutImage> &images);

    Dependencies m_deps;
    std::shared_ptr<VMRecord> m_selectedVM;
    bool m_showsSelectedVM = false;
    QUuid m_sidebarRefreshToken = QUuid::createUuid();
    bool m_appeared = false;
    bool m_publishedBusy = false;

    std::optional<CreateVMRequest> m_createVMRequest;
    std::optional<ParallelsVMPackage> m_parallelsImportPackage;
    std::optional<QString> m_importErrorMessage;
    QList<LumeMigrationResult> m_lumeMigrationResults;
    bool m_lumeMigrationNeedsAuthorization = false;
    bool m_showingLumeMigrationSheet = false;
    Task<void> m_migrationTask;

    bool m_isRestoringBackup = false;
    // Tells one restore's progress reports from a later one's.
    quint64 m_restoreGeneration = 0;
    std::optional<VMBackupProgress> m_restoreProgress;
    Task<void> m_restoreTask;
    std::optional<QString> m_restoreErrorMessage;
    bool m_showingRestoreError = false;
    std::optional<RestoreNotice> m_restoreNotice;
    std::optional<QString> m_pendingRestoreBackupPath;
    QString m_restoreName;
    bool m_showingRestoreRenameSheet = false;

    void refreshContent();
    void renewSidebarToken();
    // Emits flowsChanged() and mirrors the busy flag into the application state.
    void flowsDidChange();
    void publishBusy();
    LongOperationRegistry &registry() const;
    std::optional<QString> windowsUnavailableReason() const;
    std::unique_ptr<LumeMigrationServiceProtocol> makeMigrationService() const;
    static Task<void> runRestore(QPointer<MainViewModel> self, QString packagePath,
                                 std::optional<QString> restoredName);
    static Task<void> runAuthorizedMigration(QPointer<MainViewModel> self, QString folder);
};

} // namespace halvane
