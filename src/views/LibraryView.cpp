/*
 * Hosts the library screen and turns MainViewModel state into widgets. The constructor wires the
 * model's signals to rebuild and sync functions; each compares what the model wants with what is
 * shown and creates or closes widgets only on a difference. Selection flows both ways between
 * sidebar and model, with m_pushingSelection stopping a pushed selection from echoing back. Sheets
 * and alerts are window-modal dialogs tracked by QPointer: a dialog the user closes reports to the
 * model through finished, while one the model drops goes through closeQuietly, which cuts that
 * report.
 */
#include "views/LibraryView.h"

#include "viewmodels/VMMenuCommands.h"
#include "views/components/AlertSizing.h"

#include "models/VMRecord.h"
#include "services/app/AppState.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/lifecycle/VMService.h"
#include "services/storage/SettingsService.h"
#include "viewmodels/MainViewModel.h"
#include "views/EmptyStateView.h"
#include "views/designsystem/HvBanner.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"
#include "views/vmmanagement/VMSidebarView.h"
#include "services/backup/ParallelsImportService.h"
#include "services/power/HostMemory.h"
#include "services/provisioning/CloudImageService.h"
#include "services/provisioning/LinuxInstallerImageService.h"
#include "viewmodels/ParallelsImportViewModel.h"
#include "views/CommandMenuBinder.h"
#include "views/LibraryFilePanels.h"
#include "views/LumeMigrationSheetView.h"
#include "views/RestoreBackupSheet.h"
#include "views/components/BackupProgressIndicator.h"
#include "views/vmmanagement/CreateVMWizardView.h"
#include "views/vmmanagement/ParallelsImportSheet.h"
#include "views/vmmanagement/WizardFilePanels.h"

#include <QHideEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScopedValueRollback>
#include <QShowEvent>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvane {

LibraryView::LibraryView(Dependencies dependencies, QWidget *parent)
    : QWidget(parent), m_deps(std::move(dependencies))
{
    // Both pointers are used below without further checks.
    Q_ASSERT(m_deps.appState && m_deps.modelContext);
    setObjectName(QStringLiteral("library"));
    AppState *state = m_deps.appState;
    ModelContext *context = m_deps.modelContext;
    // panels starts null so configureFlows may supply one; only if it is still null does the view
    // make its own file panels, owned by m_ownPanels.
    MainViewModel::Dependencies flows{state, nullptr, context};
    if (m_deps.configureFlows)
        m_deps.configureFlows(flows);
    if (!flows.panels) {
        m_ownPanels = std::make_unique<LibraryFilePanels>(this);
        flows.panels = m_ownPanels.get();
    }
    // The model is built after configureFlows, so its changes take effect; flows is moved and not
    // used again.
    m_viewModel = std::make_unique<MainViewModel>(std::move(flows));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The flexible space ahead of the menu keeps it at the trailing edge.
    m_toolbar = new QWidget(this);
    m_toolbar->setObjectName(QStringLiteral("libraryToolbar"));
    m_toolbar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *toolbarLayout = new QHBoxLayout(m_toolbar);
    toolbarLayout->setContentsMargins(12, 6, 12, 6);
    toolbarLayout->setSpacing(8);
    toolbarLayout->addStretch(1);
    m_newButton = new QToolButton(m_toolbar);
    m_newButton->setObjectName(QStringLiteral("newMenuButton"));
    m_newButton->setText(tr("New"));
    m_newButton->setIcon(hvSymbolIcon(QStringLiteral("plus")));
    m_newButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_newButton->setPopupMode(QToolButton::InstantPopup);
    m_newMenu = new QMenu(m_newButton);
    m_newMenu->setObjectName(QStringLiteral("newMenu"));
    m_newButton->setMenu(m_newMenu);
    toolbarLayout->addWidget(m_newButton);
    layout->addWidget(m_toolbar);
    MainViewModel *model = m_viewModel.get();
    // The binder asks the model for the items whenever it refreshes; syncFlows calls refresh on
    // every flowsChanged.
    m_newMenuBinder = new CommandMenuBinder(
        m_newMenu, nullptr, [model] { return model->toolbarMenuItems(); },
        [model](int command) { model->triggerToolbarCommand(command); }, this);

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setChildrenCollapsible(false);
    layout->addWidget(m_splitter, 1);

    VMSidebarView::Dependencies d;
    d.settingsService = &state->settingsService();
    d.userDefaults = &state->userDefaults();
    d.modelContext = context;
    // The services are passed as getters, so the sidebar asks the state each time it needs one
    // instead of holding a pointer.
    d.vmService = [state, context]() -> VMServiceProtocol * { return &state->sharedVMService(*context); };
    d.openDisplay = m_deps.openDisplay;
    d.sandboxService = [state]() -> EphemeralSandboxServicing * { return state->sandboxService(); };
    m_sidebar = new VMSidebarView(std::move(d), m_splitter);
    m_sidebar->setMinimumWidth(280);
    // Only the first token is pushed here; later ones arrive through sidebarRefreshTokenChanged.
    m_sidebar->setRefreshTrigger(m_viewModel->sidebarRefreshToken());
    m_splitter->addWidget(m_sidebar);

    auto *detail = new QWidget(m_splitter);
    detail->setObjectName(QStringLiteral("detailColumn"));
    auto *detailLayout = new QVBoxLayout(detail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    m_bannerHost = new QWidget(detail);
    m_bannerLayout = new QVBoxLayout(m_bannerHost);
    m_bannerLayout->setContentsMargins(0, 0, 0, 0);
    m_bannerLayout->setSpacing(0);
    detailLayout->addWidget(m_bannerHost);
    m_contentHost = new QWidget(detail);
    auto *contentLayout = new QVBoxLayout(m_contentHost);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->addWidget(m_contentHost, 1);
    m_splitter->addWidget(detail);
    // Only the detail column takes extra width as the window grows; the initial sizes split
    // whatever width there is in the ratio 300 to 900.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({300, 900});

    // Sidebar changes reach the model except while the view itself is pushing the model's
    // selection into the sidebar.
    connect(m_sidebar, &VMSidebarView::selectedVMChanged, this, [this] {
        if (!m_pushingSelection)
            m_viewModel->setSelectedVM(m_sidebar->selectedVM());
    });
    connect(m_viewModel.get(), &MainViewModel::sidebarRefreshTokenChanged, m_sidebar,
            &VMSidebarView::setRefreshTrigger);
    connect(m_viewModel.get(), &MainViewModel::bannersChanged, this, &LibraryView::rebuildBanners);
    connect(m_viewModel.get(), &MainViewModel::contentChanged, this, &LibraryView::rebuildContent);
    connect(m_viewModel.get(), &MainViewModel::flowSelectedVM, this, [this] {
        // A VM the sidebar has not listed yet (just created or restored) must not be
        // unselected by the list's own echo.
        if (m_sidebar->selectedVM() != m_viewModel->selectedVM()) {
            // The flag is set for this scope only, so a selectedVMChanged that setSelectedVM emits
            // synchronously is ignored by the guard above, and the flag is restored afterwards.
            const QScopedValueRollback pushing(m_pushingSelection, true);
            m_sidebar->setSelectedVM(m_viewModel->selectedVM());
        }
    });
    connect(m_viewModel.get(), &MainViewModel::flowsChanged, this, &LibraryView::syncFlows);
    connect(m_viewModel.get(), &MainViewModel::restoreProgressChanged, this, &LibraryView::syncProgress);
    // A first pass, so the view matches the model before any signal arrives.
    rebuildBanners();
    rebuildContent();
    syncFlows();
}

LibraryView::~LibraryView()
{
    // The sheets use the services below and the model; they go first, without reporting.
    closeQuietly(m_primarySheet.data());
    // closeQuietly only schedules deletion; deleting now makes the sheets go before the members
    // destroyed after this body. data() is null for a dialog already gone, and deleting null does
    // nothing.
    delete m_primarySheet.data();
    closeQuietly(m_rootSheet.data());
    delete m_rootSheet.data();
    delete m_restoreAlert.data();
    delete m_restoreNoticeAlert.data();
    delete m_importAlert.data();
    // The sidebar's model talks to the state's services; it goes before the view model.
    delete m_splitter;
}

QList<HvBanner *> LibraryView::banners() const
{
    // Direct children only, in creation order, which is top to bottom because rebuildBanners adds
    // each new banner at the end.
    return m_bannerHost->findChildren<HvBanner *>(QString(), Qt::FindDirectChildrenOnly);
}

EmptyStateView *LibraryView::emptyState() const
{
    // qobject_cast gives null when the content is gone or is not an EmptyStateView.
    return m_showsDetail ? nullptr : qobject_cast<EmptyStateView *>(m_content.data());
}

QWidget *LibraryView::detailPane() const
{
    return m_showsDetail ? m_content.data() : nullptr;
}

void LibraryView::rebuildBanners()
{
    // All banners are rebuilt on every change, so each index handed to triggerBannerAction matches
    // the list it was built from.
    for (HvBanner *banner : banners())
        delete banner;
    const QList<MainViewModel::Banner> banners = m_viewModel->banners();
    for (qsizetype i = 0; i < banners.size(); ++i) {
        const MainViewModel::Banner &banner = banners.at(i);
        // Any kind other than error is shown as a warning.
        const HvBanner::Kind kind =
            banner.kind == MainViewModel::Banner::Kind::error ? HvBanner::Kind::error : HvBanner::Kind::warning;
        std::function<void()> action;
        if (banner.actionLabel) {
            // The lambda captures the index, not the banner, so the model resolves it against its
            // own list when clicked.
            const int index = int(i);
            action = [this, index] { m_viewModel->triggerBannerAction(index); };
        }
        m_bannerLayout->addWidget(new HvBanner(kind, banner.message, banner.actionLabel, action, m_bannerHost));
    }
    // Hidden while empty, so no space is kept above the content.
    m_bannerHost->setHidden(banners.isEmpty());
}

void LibraryView::rebuildContent()
{
    const bool showsDetail = m_viewModel->showsSelectedVM();
    // vm is null whenever the empty state is wanted, so vm alone cannot tell the two apart; the
    // check below compares showsDetail too.
    const std::shared_ptr<VMRecord> vm = showsDetail ? m_viewModel->selectedVM() : nullptr;
    // A pane belongs to one VM: another selection builds a new one, the same keeps it.
    if (m_content && showsDetail == m_showsDetail && vm == m_contentVM)
        return;
    // Example: with VM A's pane showing, selecting B fails the check above, so A's pane is deleted
    // here and B's is built; selecting B again returns early. On the first call the pointer is
    // null and the delete does nothing.
    delete m_content.data();
    // A pane publishes its VM to the menu when shown; the one just deleted may have.
    if (m_deps.menuCommands)
        m_deps.menuCommands->setVM(std::nullopt);
    m_showsDetail = showsDetail;
    m_contentVM = vm;
    QWidget *content = nullptr;
    if (showsDetail) {
        if (m_deps.detailFactory)
            content = m_deps.detailFactory(vm);
        // A factory may return null; a plain-text label with the VM's name is then used, so the
        // name is never read as markup.
        if (!content) {
            auto *label = new QLabel(vm->name());
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignCenter);
            label->setFont(Hv::font(Hv::TextStyle::title2));
            content = label;
        }
        content->setObjectName(QStringLiteral("detailPane"));
    } else {
        MainViewModel *model = m_viewModel.get();
        // The button only makes a request of the model, with the demo Linux preset; any sheet it
        // leads to comes through syncPrimarySheet.
        content = new EmptyStateView([model] { model->requestCreateVM(CreateVMWizardPreset::demoLinux); });
    }
    m_content = content;
    // Adding the widget to the layout reparents it to m_contentHost, which owns it from then on.
    m_contentHost->layout()->addWidget(content);
}

void LibraryView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, as when a minimized window is restored; only
    // those Qt sends for show() and hide() reach the model.
    if (!event->spontaneous())
        m_viewModel->appear();
}

void LibraryView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        m_viewModel->disappear();
}

void LibraryView::syncFlows()
{
    // The menu and button come first, then the progress, the two sheets and the alerts; each step
    // does nothing when it already matches the model.
    m_newMenuBinder->refresh();
    m_newButton->setEnabled(m_viewModel->isToolbarMenuEnabled());
    syncProgress();
    syncPrimarySheet();
    syncRootSheet();
    syncAlerts();
}

void LibraryView::syncProgress()
{
    // Deleting through a null QPointer does nothing, so repeated calls without a restore are
    // harmless.
    if (!m_viewModel->isRestoringBackup()) {
        delete m_progress.data();
        return;
    }
    if (!m_progress) {
        MainViewModel *model = m_viewModel.get();
        // Made once per restore and added after the toolbar's stretch and New button; later calls
        // only update its value.
        m_progress = new BackupProgressIndicator(m_viewModel->restoreProgress(), [model] { model->cancelRestore(); },
                                                 m_toolbar);
        m_progress->setObjectName(QStringLiteral("restoreProgress"));
        m_toolbar->layout()->addWidget(m_progress);
    }
    m_progress->setProgress(m_viewModel->restoreProgress());
}

void LibraryView::closeQuietly(QDialog *dialog)
{
    if (!dialog)
        return;
    // Closed by the presenter: nothing of the flow it showed is to be dropped again.
    QObject::disconnect(dialog, &QDialog::finished, nullptr, nullptr);
    // With finished disconnected first, neither this hide nor the later deletion can report to the
    // model.
    dialog->hide();
    dialog->deleteLater();
}

void LibraryView::syncPrimarySheet()
{
    const std::optional<MainViewModel::PrimarySheet> sheet = m_viewModel->primarySheet();
    const QString id = sheet ? sheet->id() : QString();
    // The sheet is kept when the model wants the same id and one is open, or wants none and none
    // is open. Example: if the id is unchanged but the open dialog is gone, the two bools differ
    // and the sheet is rebuilt.
    if (id == m_primarySheetID && (bool(m_primarySheet) == bool(sheet)))
        return;
    closeQuietly(m_primarySheet.data());
    m_primarySheet = nullptr;
    // If makePrimarySheet returns null below, m_primarySheet stays null while a sheet is wanted,
    // so every later sync tries to build it again.
    m_primarySheetID = id;
    if (!sheet)
        return;
    QDialog *dialog = makePrimarySheet(*sheet);
    if (!dialog)
        return;
    m_primarySheet = dialog;
    dialog->setWindowModality(Qt::WindowModal);
    // The dialog deletes itself when closed, and m_primarySheet then reads null.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        // A finished signal from a dialog that has since been replaced is ignored, so it cannot
        // close the model's newer sheet.
        if (m_primarySheet != dialog)
            return;
        m_primarySheet = nullptr;
        m_primarySheetID.clear();
        // The view's own state is cleared before the model is told, so a flowsChanged emitted from
        // closePrimarySheet finds no open sheet to close.
        m_viewModel->closePrimarySheet();
    });
    dialog->open();
}

QDialog *LibraryView::makePrimarySheet(const MainViewModel::PrimarySheet &sheet)
{
    MainViewModel *model = m_viewModel.get();
    switch (sheet.kind) {
    case MainViewModel::PrimarySheet::Kind::createVM:
        return makeWizard(sheet.request.preset);
    case MainViewModel::PrimarySheet::Kind::restoreRename:
        return new RestoreBackupSheet(
            model->restoreName(), [model](const QString &name) { model->setRestoreName(name); },
            [model] { model->cancelRestoreRename(); }, [model] { model->confirmRestoreRename(); }, this);
    case MainViewModel::PrimarySheet::Kind::parallelsImport: {
        // Made on the first import and reused; storage path access is restored before the service
        // is built from the settings.
        if (!m_parallelsService) {
            SettingsService &settings = m_deps.appState->settingsService();
            settings.restoreStoragePathAccess();
            m_parallelsService = std::make_unique<ParallelsImportService>(settings);
        }
        auto *importModel = new ParallelsImportViewModel(sheet.package, model->existingVMNames(), *m_parallelsService,
                                                         m_deps.modelContext);
        return new ParallelsImportSheet(
            importModel, [model] { model->parallelsImportCancelled(); },
            [model](std::shared_ptr<VMRecord> vm) { model->parallelsImported(std::move(vm)); }, this);
    }
    }
    // Reached for any kind value not handled above; syncPrimarySheet then shows nothing.
    return nullptr;
}

QDialog *LibraryView::makeWizard(std::optional<CreateVMWizardPreset> preset)
{
    MainViewModel *model = m_viewModel.get();
    auto onCreated = [model](std::shared_ptr<VMRecord> vm) { model->vmCreated(std::move(vm)); };
    // A supplied factory replaces everything below, so none of the lazily made services are
    // created.
    if (m_deps.wizardFactory)
        return m_deps.wizardFactory(preset, onCreated, this);
    // All four are made together, so checking one tells for all.
    if (!m_installerImages) {
        m_installerImages = std::make_unique<LinuxInstallerImageService>();
        m_cloudImages = std::make_unique<CloudImageService>();
        m_memoryProbe = std::make_unique<SystemHostMemoryProbe>();
        m_wizardPanels = std::make_unique<WizardFilePanels>(this);
    }
    AppState *state = m_deps.appState;
    ModelContext *context = m_deps.modelContext;
    CreateVMWizardEnvironment environment;
    environment.panels = m_wizardPanels.get();
    // Guests are set up by cloud-init here; the host-side account setup of the other
    // platform has no counterpart.
    auto *wizard = new CreateVMWizardViewModel(state->settingsService(), *m_installerImages, *m_cloudImages,
                                               *m_memoryProbe, false, std::move(environment));
    return new CreateVMWizardView(wizard, &state->sharedVMService(*context), context, preset, onCreated, this);
}

void LibraryView::syncRootSheet()
{
    const bool shows = m_viewModel->rootSheet().has_value();
    // This sheet has no id; it is rebuilt when its results or authorization flag change while
    // shown, because it receives them only when it is built.
    const bool sameContent = m_rootSheet && m_rootSheetResults == m_viewModel->lumeMigrationResults()
        && m_rootSheetNeedsAuthorization == m_viewModel->lumeMigrationNeedsAuthorization();
    // The early return covers two cases: the sheet is shown and unchanged, or it is hidden and
    // none is open. Any other case closes the old sheet quietly and opens a new one if one is
    // wanted.
    if (shows == bool(m_rootSheet) && (!shows || sameContent))
        return;
    closeQuietly(m_rootSheet.data());
    m_rootSheet = nullptr;
    if (!shows)
        return;
    MainViewModel *model = m_viewModel.get();
    m_rootSheetResults = model->lumeMigrationResults();
    m_rootSheetNeedsAuthorization = model->lumeMigrationNeedsAuthorization();
    auto *sheet = new LumeMigrationSheetView(m_rootSheetResults, m_rootSheetNeedsAuthorization,
                                             [model] { model->authorizeAndMigrateExternalVMs(); }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_rootSheet = sheet;
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (m_rootSheet != sheet)
            return;
        m_rootSheet = nullptr;
        m_viewModel->closeRootSheet();
    });
    sheet->open();
}

void LibraryView::syncAlerts()
{
    MainViewModel *model = m_viewModel.get();
    auto show = [this](QPointer<QMessageBox> &slot, const QString &objectName, const QString &title,
                       const QString &message, std::function<void()> onClose) {
        // The title serves as both the window title and the main text.
        auto *alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::Ok, this);
        alert->setObjectName(objectName);
        // Error texts come from outside: never read as markup.
        alert->setTextFormat(Qt::PlainText);
        alert->setInformativeText(message);
        // The informative text is a label of its own.
        fitAlertToText(alert);
        alert->setWindowModality(Qt::WindowModal);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        slot = alert;
        // Unlike the sheets, the alert's finished only calls onClose; its slot clears itself
        // through QPointer once the alert deletes itself.
        connect(alert, &QDialog::finished, this, [onClose = std::move(onClose)] { onClose(); });
        alert->open();
    };
    // Each alert opens once while its condition holds and closes quietly when the model drops it;
    // an open alert's text is not updated if the message changes meanwhile.
    if (model->showingRestoreError() && !m_restoreAlert) {
        show(m_restoreAlert, QStringLiteral("restoreFailedAlert"), tr("Restore Failed"),
             model->restoreErrorMessage().value_or(tr("Unknown error")), [model] { model->dismissRestoreError(); });
    } else if (!model->showingRestoreError() && m_restoreAlert) {
        closeQuietly(m_restoreAlert.data());
    }
    // notice is declared in the if statement, so the else branch tests the same value.
    if (const std::optional<MainViewModel::RestoreNotice> &notice = model->restoreNotice(); notice && !m_restoreNoticeAlert) {
        show(m_restoreNoticeAlert, QStringLiteral("restoreNoticeAlert"), notice->title, notice->message,
             [model] { model->dismissRestoreNotice(); });
    } else if (!notice && m_restoreNoticeAlert) {
        closeQuietly(m_restoreNoticeAlert.data());
    }
    if (model->importErrorMessage() && !m_importAlert) {
        show(m_importAlert, QStringLiteral("importFailedAlert"), tr("Import Failed"), *model->importErrorMessage(),
             [model] { model->dismissImportError(); });
    } else if (!model->importErrorMessage() && m_importAlert) {
        closeQuietly(m_importAlert.data());
    }
}

} // namespace halvane
