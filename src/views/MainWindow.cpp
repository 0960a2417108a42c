/*
 * Assembles the main window. The constructor builds the File menu with the import commands above a
 * Quit item, adds the VM and Help menus, and connects AppState signals. On those signals,
 * showContent swaps the central widget between onboarding and library as onboarding completes.
 * syncUpdateSheet replaces the update sheet whenever the offered update changes. The window layout
 * is applied at once in the constructor and scheduled on later switches, and closing first asks an
 * optional guard.
 */
#include "views/MainWindow.h"

#include "services/app/AppState.h"
#include "viewmodels/AppShortcuts.h"
#include "views/CommandMenuBinder.h"
#include "views/HelpMenu.h"
#include "views/components/FilePanel.h"
#include "views/components/UpdateInfoSheetView.h"
#include "views/onboarding/OnboardingView.h"
#include "views/vmmanagement/VMMenuBar.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>

namespace halvane {

namespace {

// Only folderPanel is filled in, opening a VM-storage folder panel. The QPointer gives the panel a
// null parent, not a dangling one, if the window is gone.
OnboardingViewModel::Dependencies mainWindowOnboardingDependencies(QWidget *window)
{
    OnboardingViewModel::Dependencies d;
    QPointer<QWidget> parent(window);
    d.folderPanel = [parent](const OnboardingViewModel::FolderPanelRequest &request) -> std::optional<QString> {
        FilePanel::Options options;
        options.kind = FilePanelFolders::Kind::vmStorage;
        options.mode = FilePanel::Mode::openFolder;
        options.title = MainWindow::tr("VM Storage Location");
        options.message = request.message;
        options.prompt = request.prompt;
        options.preferredFolder = request.startDirectory;
        return FilePanel::run(parent, options);
    };
    return d;
}

} // namespace

MainWindow::MainWindow(Dependencies dependencies, QWidget *parent)
    : QMainWindow(parent), m_deps(std::move(dependencies))
{
    // modelContext is a std::function, so this only checks that one was given, not that it returns
    // a context.
    Q_ASSERT(m_deps.appState && m_deps.modelContext);
    setWindowTitle(QStringLiteral("Halvane"));
    setObjectName(QStringLiteral("main"));

    QMenu *fileMenu = menuBar()->addMenu(tr("&File"));
    m_fileMenu = fileMenu;
    // The commands only post requests; the library takes them when it shows.
    m_importCommands = new ImportCommands(*m_deps.appState, [this] { bringForward(); }, this);
    // This separator is handed to the binder below along with the menu.
    QAction *quitSeparator = fileMenu->addSeparator();
    QAction *quit = fileMenu->addAction(tr("&Quit Halvane"));
    quit->setObjectName(QStringLiteral("quitAction"));
    quit->setShortcut(QKeySequence(AppShortcuts::keys(AppShortcuts::Command::quit)));
    // Quits from every window, display windows included, as the tray's Quit does.
    quit->setShortcutContext(Qt::ApplicationShortcut);
    // QuitRole lets Qt move the item into the application menu on macOS.
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, this, &MainWindow::quitRequested);
    ImportCommands *commands = m_importCommands;
    auto *fileBinder = new CommandMenuBinder(
        fileMenu, quitSeparator, [commands] { return commands->items(); },
        [commands](int command) { commands->trigger(command); }, this);
    connect(commands, &ImportCommands::itemsChanged, fileBinder, &CommandMenuBinder::refresh);
    installVMMenu(m_vmMenuCommands, menuBar());
    AppState *state = m_deps.appState;
    installHelpMenu(menuBar(), [state](AppState::SettingsTab tab) { state->setPendingSettingsTab(tab); });

    // showContent runs now and on every change, returning early when the right view is already
    // shown.
    connect(state, &AppState::hasCompletedOnboardingChanged, this, &MainWindow::showContent);
    connect(state, &AppState::availableUpdateChanged, this, &MainWindow::syncUpdateSheet);
    showContent();
    // The first shape is applied at once, so the window opens in it.
    AppWindowLayouts::apply(m_layout, this);
    syncUpdateSheet();
}

MainWindow::~MainWindow()
{
    // Closing quietly first clears m_updateSheet, so the sheet's finished handler sees a mismatch
    // and does not dismiss the update.
    closeUpdateSheetQuietly();
    // The library's sidebar and the onboarding talk to the state; they go while it is here.
    delete m_library.data();
    delete m_onboarding.data();
}

void MainWindow::showContent()
{
    const bool done = m_deps.appState->hasCompletedOnboarding();
    // Already showing the library when done, or onboarding when not: nothing to swap.
    if (done ? bool(m_library) : bool(m_onboarding))
        return;
    QWidget *old = centralWidget();
    if (done) {
        LibraryView::Dependencies d;
        d.appState = m_deps.appState;
        // The model context is first asked for here, once the library is needed.
        d.modelContext = m_deps.modelContext();
        d.detailFactory = m_deps.detailFactory;
        d.openDisplay = m_deps.openDisplay;
        d.menuCommands = &m_vmMenuCommands;
        d.wizardFactory = m_deps.wizardFactory;
        d.configureFlows = m_deps.configureLibraryFlows;
        // Clearing the other pointer at once means the accessors report only the new view, even
        // before the old one is deleted.
        m_onboarding = nullptr;
        m_library = new LibraryView(std::move(d));
        setCentralWidget(m_library);
    } else {
        OnboardingViewModel::Dependencies d = m_deps.onboardingDependencies
            ? m_deps.onboardingDependencies()
            : mainWindowOnboardingDependencies(this);
        m_library = nullptr;
        m_onboarding = new OnboardingView(*m_deps.appState, std::move(d));
        setCentralWidget(m_onboarding);
    }
    // Only one of the two lives at a time: setCentralWidget() deletes the other, with its
    // state, once control is back in the event loop.
    Q_UNUSED(old);
    const AppWindowLayout layout = done ? AppWindowLayout::main : AppWindowLayout::onboarding;
    // The layout is scheduled only when it actually changes, so repeated calls don't reapply it.
    if (layout != m_layout) {
        m_layout = layout;
        AppWindowLayouts::schedule(m_layout, this);
    }
}

void MainWindow::syncUpdateSheet()
{
    const std::optional<AppState::AvailableUpdate> &update = m_deps.appState->availableUpdate();
    if (!update) {
        // Withdrawn from elsewhere: the sheet goes without dismissing anything.
        closeUpdateSheetQuietly();
        return;
    }
    // An update replaced by a newer one closes the old sheet quietly, so its finished handler does
    // not dismiss the new offer.
    closeUpdateSheetQuietly();
    auto *sheet = new UpdateInfoSheetView(UpdateInfoSheet::updateAvailable,
                                          tr("Halvane %1 Update Available").arg(update->version),
                                          update->notes, update->downloadURL, this);
    // m_updateSheet is a QPointer, so it clears itself when the sheet deletes itself on close.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_updateSheet = sheet;
    AppState *state = m_deps.appState;
    // Only the user closing the sheet that is still current dismisses the update.
    connect(sheet, &QDialog::finished, this, [this, sheet, state] {
        if (m_updateSheet != sheet)
            return;
        m_updateSheet = nullptr;
        state->dismissAvailableUpdate();
    });
    // open() shows the sheet window-modal and returns at once.
    sheet->open();
}

void MainWindow::closeUpdateSheetQuietly()
{
    // The member is cleared before close() so that the finished signal close() emits finds it
    // changed.
    QPointer<UpdateInfoSheetView> sheet = m_updateSheet;
    m_updateSheet = nullptr;
    if (sheet)
        sheet->close();
}

void MainWindow::bringForward()
{
    show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // An empty guard lets the close proceed; a guard returning false keeps the window open.
    if (m_closeGuard && !m_closeGuard()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

} // namespace halvane
