#pragma once

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include "viewmodels/CreateVMWizardViewModel.h"
#include "viewmodels/MainViewModel.h"
#include "views/LumeMigrationSheetView.h"
#include "views/components/BackupProgressIndicator.h"

#include <QDialog>
#include <QMessageBox>

#include <functional>
#include <memory>

class QMenu;
class QSplitter;
class QToolButton;
class QVBoxLayout;

namespace halvane {

class CommandMenuBinder;
class CloudImageService;
class LinuxInstallerImageService;
class ParallelsImportService;
class SystemHostMemoryProbe;
class VMMenuCommands;
class WizardFilePanels;

class AppState;
class EmptyStateView;
class HvBanner;
class MainViewModel;
class ModelContext;
class VMRecord;
class VMSidebarView;

// The VM library: the toolbar with its "New" menu and the restore's progress, the sidebar on
// the left and, on the right, the application-wide banners above the selected VM's detail pane
// or the empty state. It presents the sheets and alerts of the library's flows as window-modal
// dialogs.
class LibraryView final : public QWidget
{
    Q_OBJECT

public:
    // Builds the detail pane of one VM; the view takes ownership of the widget.
    using DetailFactory = std::function<QWidget *(const std::shared_ptr<VMRecord> &vm)>;
    // Builds the creation wizard sheet; it calls `onCreated` with the new VM and closes itself.
    using WizardFactory = std::function<QDialog *(std::optional<CreateVMWizardPreset> preset,
                                                  std::function<void(std::shared_ptr<VMRecord>)> onCreated,
                                                  QWidget *parent)>;

    // Pointers must outlive the view.
    struct Dependencies
    {
        AppState *appState = nullptr;         // required
        ModelContext *modelContext = nullptr; // required: the library store's main context
        // The detail pane; a label with the VM's name when empty.
        DetailFactory detailFactory;
        std::function<void(const QUuid &vmID)> openDisplay;
        // The window's Virtual Machine menu: emptied while no detail pane shows. May be null.
        VMMenuCommands *menuCommands = nullptr;
        // The real wizard over the application's services when empty.
        WizardFactory wizardFactory;
        // Adjusts the flows' dependencies before the model is built (tests: panels, services).
        std::function<void(MainViewModel::Dependencies &)> configureFlows;
    };

    explicit LibraryView(Dependencies dependencies, QWidget *parent = nullptr);
    ~LibraryView() override;

    MainViewModel &viewModel() const { return *m_viewModel; }
    VMSidebarView *sidebar() const { return m_sidebar; }
    // The banners shown, top first.
    QList<HvBanner *> banners() const;
    // The empty state while it shows, else null.
    EmptyStateView *emptyState() const;
    // The detail pane while it shows, else null.
    QWidget *detailPane() const;

    QToolButton *newMenuButton() const { return m_newButton; }
    QMenu *newMenu() const { return m_newMenu; }
    // While a restore runs, else null.
    BackupProgressIndicator *progressIndicator() const { return m_progress.data(); }
    // The sheet on the detail column (wizard, rename, import) and the migration sheet.
    QDialog *primarySheet() const { return m_primarySheet.data(); }
    LumeMigrationSheetView *rootSheet() const { return m_rootSheet.data(); }
    // "Restore Failed" and "Import Failed" while shown.
    QMessageBox *restoreErrorAlert() const { return m_restoreAlert.data(); }
    QMessageBox *restoreNoticeAlert() const { return m_restoreNoticeAlert.data(); }
    QMessageBox *importErrorAlert() const { return m_importAlert.data(); }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void rebuildBanners();
    void rebuildContent();
    void syncFlows();
    void syncPrimarySheet();
    void syncRootSheet();
    void syncAlerts();
    void syncProgress();
    QDialog *makePrimarySheet(const MainViewModel::PrimarySheet &sheet);
    QDialog *makeWizard(std::optional<CreateVMWizardPreset> preset);
    static void closeQuietly(QDialog *dialog);

    Dependencies m_deps;
    std::unique_ptr<MainViewModel> m_viewModel;
    QSplitter *m_splitter;
    VMSidebarView *m_sidebar;
    QWidget *m_bannerHost;
    QVBoxLayout *m_bannerLayout;
    QWidget *m_contentHost;
    QPointer<QWidget> m_content;
    std::shared_ptr<VMRecord> m_contentVM;
    bool m_showsDetail = false;
    bool m_pushingSelection = false;

    std::unique_ptr<MainViewPanels> m_ownPanels;
    QWidget *m_toolbar;
    QToolButton *m_newButton;
    QMenu *m_newMenu;
    CommandMenuBinder *m_newMenuBinder;
    QPointer<BackupProgressIndicator> m_progress;
    QPointer<QDialog> m_primarySheet;
    QString m_primarySheetID;
    QPointer<LumeMigrationSheetView> m_rootSheet;
    QList<LumeMigrationResult> m_rootSheetResults;
    bool m_rootSheetNeedsAuthorization = false;
    QPointer<QMessageBox> m_restoreAlert;
    QPointer<QMessageBox> m_restoreNoticeAlert;
    QPointer<QMessageBox> m_importAlert;
    // The real wizard's and import's services, made on first use; they outlive every sheet.
    std::unique_ptr<LinuxInstallerImageService> m_installerImages;
    std::unique_ptr<CloudImageService> m_cloudImages;
    std::unique_ptr<SystemHostMemoryProbe> m_memoryProbe;
    std::unique_ptr<WizardFilePanels> m_wizardPanels;
    std::unique_ptr<ParallelsImportService> m_parallelsService;
};

} // namespace halvane
