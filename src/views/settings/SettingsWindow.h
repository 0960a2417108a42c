#pragma once

#include "services/app/AppState.h"
#include "viewmodels/StorageUsageSectionModel.h"
#include "viewmodels/UpdateInfoSheet.h"

#include <QPointer>
#include <QTabWidget>

#include <functional>
#include <memory>

namespace halvane {

class AboutSettingsView;
class BatteryGuardSettingsModel;
class FileRevealing;
class GeneralSettingsModel;
class GeneralSettingsView;
class HostPowerProbing;
class LongOperationRegistry;
class SettingsService;
class SettingsTabSelection;
class SettingsViewModel;
class StorageUsageServiceProtocol;
class UpdateInfoSheetView;
class UpdateServiceProtocol;

// Builds one tab's page; the window takes ownership of what it returns.
using SettingsPageFactory = std::function<QWidget *(QWidget *parent)>;

// The pages of the tabs that other parts of the application provide. A tab without a factory
// is left out.
struct SettingsWindowPages
{
    SettingsPageFactory automation;
    SettingsPageFactory diagnostics;
};

// The Settings window: General, Automation, Diagnostics and About at a fixed 620 x 520. It
// opens on the tab another part of the application asked for through AppState's pending tab,
// and presents the update sheets of the General tab.
class SettingsWindow final : public QTabWidget
{
    Q_OBJECT

public:
    struct Dependencies
    {
        // Required; must outlive the window.
        AppState *appState = nullptr;
        // The storage folder's settings; the state's when null.
        SettingsService *settingsService = nullptr;
        // The build's own when null.
        std::shared_ptr<UpdateServiceProtocol> updateService;
        // The build's facts when absent.
        std::optional<JsonObject> infoDictionary;
        // The live VM records the storage usage section measures.
        StorageUsageSectionModel::VMListing vmListing;
        // The shared ones when null. Must outlive the window.
        StorageUsageServiceProtocol *storageUsageService = nullptr;
        LongOperationRegistry *longOperations = nullptr;
        // Reveals the storage folder; the desktop's file manager when null.
        FileRevealing *revealer = nullptr;
        // Decides once whether the battery section is shown; the host's power supplies when null.
        std::shared_ptr<HostPowerProbing> powerProbe;
        // The login item's switch; the autostart entry when empty.
        std::function<bool()> loginItemIsEnabled;
        std::function<void(bool)> setLoginItemEnabled;
        // Runs the folder picker; a modal folder dialog when empty.
        std::function<std::optional<QString>(const QString &initialFolder)> pickFolder;
        SettingsWindowPages pages;
    };

    explicit SettingsWindow(Dependencies dependencies, QWidget *parent = nullptr);
    ~SettingsWindow() override;

    SettingsViewModel &viewModel() const { return *m_viewModel; }
    GeneralSettingsView *generalView() const { return m_general; }
    AboutSettingsView *aboutView() const { return m_about; }
    UpdateInfoSheetView *updateSheet() const { return m_updateSheet.data(); }
    // The tab page of a case, or null when the tab is left out.
    QWidget *page(AppState::SettingsTab tab) const;
    AppState::SettingsTab selectedTab() const;

    // Shows the window, raised, on the tab pending in AppState if any.
    void present();
    void showUpdateSheet(UpdateInfoSheet sheet);

    static constexpr int Width = 620;
    static constexpr int Height = 520;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void addPage(AppState::SettingsTab tab, QWidget *page, const QString &label, const QString &symbol);
    void followSelection(AppState::SettingsTab tab);
    void currentIndexMoved(int index);

    Dependencies m_deps;
    std::unique_ptr<FileRevealing> m_ownRevealer;
    std::unique_ptr<SettingsViewModel> m_viewModel;
    std::unique_ptr<GeneralSettingsModel> m_generalModel;
    std::unique_ptr<StorageUsageSectionModel> m_storageModel;
    std::unique_ptr<BatteryGuardSettingsModel> m_batteryModel;
    std::unique_ptr<SettingsTabSelection> m_selection;
    GeneralSettingsView *m_general = nullptr;
    AboutSettingsView *m_about = nullptr;
    QList<std::pair<AppState::SettingsTab, QWidget *>> m_pages;
    QPointer<UpdateInfoSheetView> m_updateSheet;
    int m_lastIndex = -1;
};

} // namespace halvane
