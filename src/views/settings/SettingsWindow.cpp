/*
 * Assembles the Settings window as a tab widget: it creates the view models from the injected
 * dependencies or their defaults, the General page, the optional pages and a close action. The
 * selected tab goes both ways through SettingsTabSelection: followSelection moves to the tab it
 * announces, while currentIndexMoved reports the user's tab changes back and tells the General
 * page when it appears or disappears. Show and hide events reload settings and forward the same
 * calls. The window owns the models, and its destructor deletes the pages first because they refer
 * to those models.
 */
#include "views/settings/SettingsWindow.h"

#include "services/power/BatteryGuardService.h"
#include "services/power/HostPower.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/storage/SettingsService.h"
#include "viewmodels/BatteryGuardSettingsModel.h"
#include "viewmodels/GeneralSettingsModel.h"
#include "viewmodels/SettingsTabSelection.h"
#include "viewmodels/SettingsViewModel.h"
#include "views/components/FilePanel.h"
#include "views/components/UpdateInfoSheetView.h"
#include "views/components/WindowPlacement.h"
#include "views/designsystem/HvIcons.h"
#include "views/settings/AboutSettingsView.h"
#include "views/settings/GeneralSettingsView.h"
#include "views/vmmanagement/DesktopFileRevealer.h"

#include <QAction>
#include <QApplication>
#include <QShowEvent>

namespace halvane {

SettingsWindow::SettingsWindow(Dependencies dependencies, QWidget *parent)
    : QTabWidget(parent), m_deps(std::move(dependencies))
{
    Q_ASSERT(m_deps.appState);
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(tr("Settings"));
    setWindowFlag(Qt::Window);
    setFixedSize(Width, Height);
    setDocumentMode(true);

    AppState &state = *m_deps.appState;
    // Each injected dependency falls back to a default when absent; the models below take these as
    // references, so injected ones must outlive the window.
    SettingsService &settings = m_deps.settingsService ? *m_deps.settingsService : state.settingsService();
    m_viewModel = std::make_unique<SettingsViewModel>(settings, m_deps.updateService, m_deps.infoDictionary);
    auto pickFolder = m_deps.pickFolder;
    if (!pickFolder) {
        // The default picker is a folder panel opened over this window, starting at the folder the
        // model passes in.
        pickFolder = [this](const QString &initialFolder) -> std::optional<QString> {
            FilePanel::Options options;
            options.kind = FilePanelFolders::Kind::vmStorage;
            options.mode = FilePanel::Mode::openFolder;
            options.title = tr("VM Storage Location");
            options.message = tr("Choose where to store your virtual machines.");
            options.prompt = tr("Select");
            options.preferredFolder = initialFolder;
            return FilePanel::run(this, options, m_deps.appState->userDefaults());
        };
    }
    m_viewModel->setFolderPicker(std::move(pickFolder));
    // Loaded before the storage model is made, so that model starts from the stored folder path
    // rather than an unloaded one.
    m_viewModel->loadSettings();

    m_generalModel = std::make_unique<GeneralSettingsModel>(
        state.userDefaults(), GeneralSettingsModel::LoginItemControl{m_deps.loginItemIsEnabled, m_deps.setLoginItemEnabled});
    FileRevealing *revealer = m_deps.revealer;
    // A default revealer is kept in m_ownRevealer because the storage model only holds a reference
    // to it.
    if (!revealer) {
        auto own = std::make_unique<DesktopFileRevealer>();
        revealer = own.get();
        m_ownRevealer = std::move(own);
    }
    m_storageModel = std::make_unique<StorageUsageSectionModel>(
        m_viewModel->storagePath(), m_deps.vmListing,
        m_deps.storageUsageService ? *m_deps.storageUsageService : StorageUsageService::shared(),
        m_deps.longOperations ? *m_deps.longOperations : LongOperationRegistry::shared(), *revealer);
    std::shared_ptr<HostPowerProbing> probe =
        m_deps.powerProbe ? m_deps.powerProbe : std::make_shared<SystemHostPowerProbe>();
    // Decided once for the life of the window, as the machine's battery does not come and go.
    if (probe->currentSnapshot())
        m_batteryModel = std::make_unique<BatteryGuardSettingsModel>(state.batteryGuardService());

    m_general = new GeneralSettingsView(
        {m_viewModel.get(), m_generalModel.get(), m_storageModel.get(), m_batteryModel.get()}, this);
    connect(m_general, &GeneralSettingsView::showUpdateSheet, this, &SettingsWindow::showUpdateSheet);
    addPage(AppState::SettingsTab::general, m_general, tr("General"), QStringLiteral("gear"));
    // A factory's page gets this window as parent; a factory returning null leaves its tab out
    // through addPage.
    if (m_deps.pages.automation)
        addPage(AppState::SettingsTab::automation, m_deps.pages.automation(this), tr("Automation"),
                QStringLiteral("sparkles"));
    if (m_deps.pages.diagnostics)
        addPage(AppState::SettingsTab::diagnostics, m_deps.pages.diagnostics(this), tr("Diagnostics"),
                QStringLiteral("stethoscope"));
    m_about = new AboutSettingsView(m_deps.infoDictionary, {}, this);
    addPage(AppState::SettingsTab::about, m_about, tr("About"), QStringLiteral("info.circle"));

    // Closed from the keyboard as other windows of the desktop are: Ctrl+W and Escape.
    auto *closeWindow = new QAction(tr("Close"), this);
    closeWindow->setObjectName(QStringLiteral("closeSettingsAction"));
    // Starts from the platform's Close bindings, puts Ctrl+W first when missing and Escape last;
    // if the platform listed only Ctrl+F4, the result would be Ctrl+W, Ctrl+F4, Escape.
    QList<QKeySequence> closeKeys = QKeySequence::keyBindings(QKeySequence::Close);
    if (!closeKeys.contains(QKeySequence(Qt::CTRL | Qt::Key_W)))
        closeKeys.prepend(QKeySequence(Qt::CTRL | Qt::Key_W));
    closeKeys.append(QKeySequence(Qt::Key_Escape));
    closeWindow->setShortcuts(closeKeys);
    // A window shortcut fires wherever the focus is inside the window, once the action is added to
    // it.
    closeWindow->setShortcutContext(Qt::WindowShortcut);
    connect(closeWindow, &QAction::triggered, this, &QWidget::close);
    addAction(closeWindow);

    // Connected only after all tabs are added, so adding them never reaches currentIndexMoved;
    // m_lastIndex is therefore set by hand from the current index.
    m_selection = std::make_unique<SettingsTabSelection>(state);
    connect(m_selection.get(), &SettingsTabSelection::selectedTabChanged, this, &SettingsWindow::followSelection);
    connect(this, &QTabWidget::currentChanged, this, &SettingsWindow::currentIndexMoved);
    m_lastIndex = currentIndex();
}

SettingsWindow::~SettingsWindow()
{
    // Disconnected first so removing tabs below does not run currentIndexMoved, which would call
    // disappear and select during teardown.
    disconnect(this, &QTabWidget::currentChanged, this, nullptr);
    // The pages go first: they refer to the models below.
    while (count() > 0) {
        QWidget *page = widget(0);
        removeTab(0);
        delete page;
    }
}

void SettingsWindow::addPage(AppState::SettingsTab tab, QWidget *page, const QString &label, const QString &symbol)
{
    // A missing page gets no tab; m_pages maps the tab to its page because tab indices shift with
    // the pages that exist.
    if (!page)
        return;
    addTab(page, hvSymbolIcon(symbol), label);
    m_pages.append({tab, page});
}

QWidget *SettingsWindow::page(AppState::SettingsTab tab) const
{
    for (const auto &[pageTab, page] : m_pages) {
        if (pageTab == tab)
            return page;
    }
    return nullptr;
}

AppState::SettingsTab SettingsWindow::selectedTab() const
{
    return m_selection->selectedTab();
}

void SettingsWindow::present()
{
    // A minimized window is restored first; raise and activateWindow then bring it to the front.
    if (isMinimized())
        showNormal();
    // Opens (and reopens) inside the screen of the window it was asked from.
    WindowPlacement::place(this, QApplication::activeWindow());
    show();
    raise();
    activateWindow();
}

void SettingsWindow::showEvent(QShowEvent *event)
{
    QTabWidget::showEvent(event);
    // Spontaneous shows come from the window system, such as restoring a minimized window; only
    // show calls from the application reload settings.
    if (event->spontaneous())
        return;
    m_viewModel->loadSettings();
    m_selection->appear();
    // The General page is told only when it is the current one; otherwise currentIndexMoved tells
    // it when it is chosen.
    if (currentWidget() == m_general)
        m_general->appear();
}

void SettingsWindow::hideEvent(QHideEvent *event)
{
    QTabWidget::hideEvent(event);
    if (event->spontaneous())
        return;
    m_selection->disappear();
    if (currentWidget() == m_general)
        m_general->disappear();
}

// An unknown tab, or one left out, keeps the current page; setCurrentWidget then runs
// currentIndexMoved.
void SettingsWindow::followSelection(AppState::SettingsTab tab)
{
    // A tab that is left out keeps the current page.
    if (QWidget *target = page(tab))
        setCurrentWidget(target);
}

void SettingsWindow::currentIndexMoved(int index)
{
    // Moving from General to About, left is General and shown is About, so General disappears
    // (committing battery fields) and About's tab becomes the selection.
    QWidget *left = m_lastIndex >= 0 ? widget(m_lastIndex) : nullptr;
    m_lastIndex = index;
    QWidget *shown = widget(index);
    if (left == m_general && shown != m_general)
        m_general->disappear();
    // Tab changes while the window is hidden do not call appear; showEvent does it once the window
    // is shown.
    if (shown == m_general && left != m_general && isVisible())
        m_general->appear();
    for (const auto &[tab, page] : m_pages) {
        if (page == shown)
            m_selection->select(tab);
    }
}

void SettingsWindow::showUpdateSheet(UpdateInfoSheet sheet)
{
    // Closing the earlier sheet deletes it through WA_DeleteOnClose, which nulls the QPointer;
    // only the newest sheet stays open.
    if (m_updateSheet)
        m_updateSheet->close();
    const SettingsViewModel::UpdateSheetContent content = m_viewModel->updateSheetContent(sheet);
    auto *view = new UpdateInfoSheetView(sheet, content.title, content.items, content.downloadURL, this);
    view->setAttribute(Qt::WA_DeleteOnClose);
    m_updateSheet = view;
    view->open();
}

} // namespace halvane
