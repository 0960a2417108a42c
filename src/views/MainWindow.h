#pragma once

#include "viewmodels/OnboardingViewModel.h"
#include "views/LibraryView.h"
#include "views/components/AppWindowLayout.h"
#include "views/components/UpdateInfoSheetView.h"
#include "views/onboarding/OnboardingView.h"
#include "viewmodels/ImportCommands.h"
#include "viewmodels/VMMenuCommands.h"

#include <QMainWindow>
#include <QPointer>

#include <functional>

class QMenu;

namespace halvane {

class AppState;
class ModelContext;

// The application's main window. Until onboarding is complete it shows onboarding in a fixed
// panel; afterwards the same window becomes the resizable VM library. Whatever it shows, it
// presents the update the application state offers in a sheet; closing that sheet dismisses
// the offer. It carries the menu bar later parts of the application fill.
class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    // Pointers must outlive the window.
    struct Dependencies
    {
        AppState *appState = nullptr;         // required
        // Required: the library store's main context. Asked for only when the library shows,
        // so a first start can show onboarding before the store is open.
        std::function<ModelContext *()> modelContext;
        // The detail pane of a VM; a label with its name when empty.
        LibraryView::DetailFactory detailFactory;
        std::function<void(const QUuid &vmID)> openDisplay;
        // Replaces onboarding's probes and folder panel (tests); the folder dialog and the
        // real host otherwise.
        std::function<OnboardingViewModel::Dependencies()> onboardingDependencies;
        // Handed on to the library (tests: its flows' panels and services, the wizard).
        std::function<void(MainViewModel::Dependencies &)> configureLibraryFlows;
        LibraryView::WizardFactory wizardFactory;
    };

    explicit MainWindow(Dependencies dependencies, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Asked when the user closes the window; false keeps it open. Without a guard the window
    // closes.
    void setCloseGuard(std::function<bool()> guard) { m_closeGuard = std::move(guard); }

    AppWindowLayout layout() const { return m_layout; }
    // Exactly one of the two is present.
    OnboardingView *onboarding() const { return m_onboarding.data(); }
    LibraryView *library() const { return m_library.data(); }
    UpdateInfoSheetView *updateSheet() const { return m_updateSheet.data(); }
    // What this window's Virtual Machine menu acts on: the detail pane publishes its VM here.
    VMMenuCommands &vmMenuCommands() { return m_vmMenuCommands; }
    // The File menu's new-VM and import commands.
    ImportCommands &importCommands() const { return *m_importCommands; }
    // Shows the window and brings it to the front.
    void bringForward();

    // The File menu, for commands the application adds (Settings).
    QMenu *fileMenu() const { return m_fileMenu; }

Q_SIGNALS:
    // The user chose Quit (Ctrl+Q).
    void quitRequested();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void showContent();
    void syncUpdateSheet();
    void closeUpdateSheetQuietly();

    Dependencies m_deps;
    VMMenuCommands m_vmMenuCommands;
    ImportCommands *m_importCommands = nullptr;
    std::function<bool()> m_closeGuard;
    AppWindowLayout m_layout = AppWindowLayout::onboarding;
    QPointer<OnboardingView> m_onboarding;
    QPointer<LibraryView> m_library;
    QPointer<UpdateInfoSheetView> m_updateSheet;
    QMenu *m_fileMenu = nullptr;
};

} // namespace halvane
