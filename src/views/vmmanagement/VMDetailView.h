#pragma once

#include "models/HalvaneVMConfig.h"
#include "models/RecordValueTypes.h"
#include "viewmodels/VMCommandActions.h"
#include "views/vmmanagement/VMDetailHero.h"

#include <QMap>
#include <QMessageBox>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QStackedWidget;
class QVBoxLayout;

namespace halvane {

class Clock;
class EphemeralSandboxServicing;
class FileRevealing;
class GuestAgentInstaller;
class GuestAgentServiceProtocol;
class HalvaneError;
class HvTabBar;
class ModelContext;
class ReviewPromptRecording;
class SettingsService;
class UserDefaults;
class VMActivityRegistry;
class VMDetailViewModel;
class FirmwareBootNoticeView;
class VMFailureBanner;
class VMMenuCommands;
class VMOperationGate;
class VMPowerConfirmationDialog;
class VMRecord;
class VMServiceProtocol;

// The main window's right-hand pane for one selected VM: the header, the banner after an error
// stop, the sandbox banner, the five tabs and their content, and every alert and confirmation
// the header, the tabs and the Virtual Machine menu raise through the pane's view model. The
// host builds one pane per selected VM; selecting another VM builds a new pane. The pane
// publishes its menu value to the host's VMMenuCommands whenever what it shows changes; the
// host clears that value when it shows no pane.
class VMDetailView final : public QWidget
{
    Q_OBJECT

public:
    // Builds the content of one tab (identifier 0 to 4). A null result, or no factory, shows an
    // empty page. The record and model outlive the page.
    using TabFactory = std::function<QWidget *(int tabID, const std::shared_ptr<VMRecord> &vm,
                                               VMDetailViewModel &viewModel, QWidget *parent)>;
    // Opens the configuration editor for a shut-down VM with the configuration read just before
    // (absent when it could not be read).
    using ConfigurationEditorPresenter =
        std::function<void(QWidget *parent, const std::shared_ptr<VMRecord> &vm,
                           const std::optional<HalvaneVMConfig> &config, VMDetailViewModel &viewModel)>;
    // Builds the banner of a sandbox clone; `sourceName` is absent when its source is unknown.
    using SandboxBannerFactory =
        std::function<QWidget *(const EphemeralInfo &info, const std::optional<QString> &sourceName,
                                std::function<void()> onKeep, std::function<void()> onExtend, QWidget *parent)>;

    // Pointers must outlive the pane; a null registry, gate, recorder or clock means the shared one.
    struct Dependencies
    {
        SettingsService *settingsService = nullptr; // required
        UserDefaults *userDefaults = nullptr;       // required: "HalvaneOpensDisplayOnStart"
        ModelContext *modelContext = nullptr;       // the library store's main context
        // The application's shared VM service, which the pane's view model works through.
        std::function<VMServiceProtocol *()> vmService;
        std::function<void(const QUuid &vmID)> openDisplay;
        // Absent until the automation server is configured.
        std::function<EphemeralSandboxServicing *()> sandboxService;
        VMActivityRegistry *activityRegistry = nullptr;
        VMOperationGate *operationGate = nullptr;
        ReviewPromptRecording *reviewPromptRecorder = nullptr;
        // Null: the application's, over the installed engine.
        GuestAgentServiceProtocol *guestAgentService = nullptr;
        GuestAgentInstaller *guestAgentInstaller = nullptr;
        Clock *clock = nullptr;
        // Where the pane publishes its Virtual Machine menu value; may be null.
        VMMenuCommands *menuCommands = nullptr;
        VMDetailHero::DiskUsage diskUsage;
        std::function<std::optional<QString>(QWidget *parent, const QString &name)> backupSavePanel;
        // Shows a saved backup package; null: the desktop's file manager.
        FileRevealing *revealer = nullptr;
        TabFactory tabFactory;
        ConfigurationEditorPresenter configurationEditor;
        SandboxBannerFactory sandboxBanner;
        // Runs on the new view model before the pane binds it (services a test holds still).
        std::function<void(VMDetailViewModel &)> prepareViewModel;
    };

    // The pane shows `vm` as given: a record just added to the library store (a restore, an
    // import) may not be in the VM service's list yet.
    VMDetailView(std::shared_ptr<VMRecord> vm, Dependencies dependencies, QWidget *parent = nullptr);
    ~VMDetailView() override;

    const QUuid &vmID() const { return m_vmID; }
    // Null only when built without a record (the pane is then empty).
    const std::shared_ptr<VMRecord> &vm() const { return m_vm; }
    VMDetailViewModel &viewModel() const { return *m_viewModel; }

    int selectedTab() const { return m_selectedTab; }
    void setSelectedTab(int id);
    // The tabs in bar order.
    static QList<VMDetailTabs::Tab> tabs() { return VMDetailTabs::all(); }

    // The value the Virtual Machine menu acts through, as of now.
    VMCommandActions menuActions() const;
    // The busy rule of the menu value.
    bool isBusy() const;

    void presentConfigurationEditor();
    // The "Can't Resume Where You Left Off" message for `conflict`, with the record's current name.
    static QString suspendedStateConflictMessage(const HalvaneError &conflict, const QString &currentName);

    // Parts and open dialogs (null when not shown).
    VMDetailHero *hero() const { return m_hero; }
    VMFailureBanner *failureBanner() const { return m_failureBanner; }
    QWidget *sandboxBanner() const { return m_sandboxBanner; }
    FirmwareBootNoticeView *firmwareBootNotice() const { return m_firmwareNotice; }
    HvTabBar *tabBar() const { return m_tabBar; }
    QWidget *currentTabPage() const;
    QMessageBox *alert() const { return m_alert.data(); }
    QMessageBox *completeInstallDialog() const { return m_completeInstall.data(); }
    QMessageBox *suspendedStateDialog() const { return m_conflictDialog.data(); }
    VMPowerConfirmationDialog *powerConfirmation() const { return m_powerConfirmation; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void build();
    void scheduleSync();
    void sync();
    void syncBanners();
    void syncAlert();
    void syncConflict();
    void publishMenu();
    void showCompleteInstallConfirmation();
    void recordChanged(int field);
    void sandboxAction(bool extend);

    QUuid m_vmID;
    Dependencies m_deps;
    std::shared_ptr<VMRecord> m_vm;
    bool m_vmWasStored = false;
    std::unique_ptr<VMDetailViewModel> m_viewModel;
    int m_selectedTab = 0;
    bool m_syncScheduled = false;

    QVBoxLayout *m_layout = nullptr;
    VMDetailHero *m_hero = nullptr;
    VMFailureBanner *m_failureBanner = nullptr;
    QWidget *m_sandboxBanner = nullptr;
    FirmwareBootNoticeView *m_firmwareNotice = nullptr;
    std::optional<EphemeralInfo> m_sandboxShown;
    HvTabBar *m_tabBar = nullptr;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_emptyPage = nullptr;
    QMap<int, QWidget *> m_tabPages;
    VMPowerConfirmationDialog *m_powerConfirmation = nullptr;
    // The open alert says one of these; the first of them with a value is shown.
    enum class AlertKind { actionFailed, forcedStop, freshStart, backupSaved };
    QPointer<QMessageBox> m_alert;
    AlertKind m_alertKind = AlertKind::actionFailed;
    std::unique_ptr<FileRevealing> m_ownRevealer;
    QPointer<QMessageBox> m_completeInstall;
    QPointer<QMessageBox> m_conflictDialog;
};

} // namespace halvane
