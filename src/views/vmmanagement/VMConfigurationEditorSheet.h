#pragma once

#include "models/HalvaneVMConfig.h"
#include "viewmodels/VMConfigurationEditorPresenter.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace halvane {

class SettingsService;
class SymbolTextLabel;
class UserDefaults;
class VMDetailViewModel;
class VMRecord;

// The modal editor of a shut-down VM's configuration. Every edit goes into a draft; Save checks
// it and hands its changes to the detail view model, and closes the sheet once they are
// written. Sections are found by objectName ("resourcesSection", "networkSection",
// "portForwardingSection", "audioSection", "clipboardSection", "filesSection",
// "hardwareWarningSection", "sharedFoldersSection", "advancedSection", "graphicsSection",
// "mountedImagesSection", "rosettaSection", "automationSection", "securitySection",
// "nestedVirtualizationSection", "loggingSection", "usbStorageSection").
class VMConfigurationEditorSheet final : public QDialog
{
    Q_OBJECT

public:
    struct Dependencies
    {
        UserDefaults *userDefaults = nullptr; // required: the advanced group's remembered choice
        VMConfigurationDraft::HostCapabilities capabilities;
        VMConfigurationEditorPresenter::HostFacts host;
        // Runs an open panel: directories or files, with its message line. Empty: a file dialog.
        std::function<std::optional<QString>(QWidget *parent, bool directories, const QString &message)> openPanel;
        // Makes the bookmark of a picked path. Empty: the bookmark store's.
        std::function<std::optional<QByteArray>(const QString &path)> makeBookmark;
        // Rosetta's availability read again after an installation. Empty: the host's.
        std::function<RosettaSupport::Availability()> rosettaAvailability;
        // The loopback probe of forwarded ports. Empty: the real one.
        PortForwardRules::PortProbe portProbe;
    };

    // The dependencies of the running host, over `userDefaults`.
    static Dependencies hostDependencies(UserDefaults &userDefaults, const SettingsService &settings);

    // The "Files" section's text of a Windows guest: how files reach Windows on this build.
    static QString windowsFilesNote();

    // Opens a window-modal sheet over `parent` that deletes itself when closed.
    static VMConfigurationEditorSheet *present(QWidget *parent, const std::shared_ptr<VMRecord> &vm,
                                               const std::optional<HalvaneVMConfig> &config,
                                               VMDetailViewModel &viewModel, UserDefaults &userDefaults,
                                               const SettingsService &settings);

    VMConfigurationEditorSheet(std::shared_ptr<VMRecord> vm, const std::optional<HalvaneVMConfig> &config,
                               VMDetailViewModel &viewModel, Dependencies dependencies, QWidget *parent = nullptr);
    ~VMConfigurationEditorSheet() override;

    const VMConfigurationEditorPresenter &presenter() const { return *m_presenter; }
    QPushButton *saveButton() const { return m_save; }
    // The banner's label while it is shown.
    SymbolTextLabel *banner() const { return m_banner; }

    void save();

private:
    void rebuildForm();
    void scheduleRebuild();
    void edited();
    void refreshDerived();
    void refreshBanner();
    QWidget *buildResources(QWidget *parent);
    QWidget *buildNetwork(QWidget *parent);
    QWidget *buildPortForwarding(QWidget *parent);
    QWidget *buildAudio(QWidget *parent);
    QWidget *buildClipboard(QWidget *parent);
    QWidget *buildFiles(QWidget *parent);
    QWidget *buildHardwareWarning(QWidget *parent);
    QWidget *buildSharedFolders(QWidget *parent);
    QWidget *buildAdvancedExpander(QWidget *parent);
    void buildAdvancedGroup(QVBoxLayout *layout, QWidget *parent);
    QWidget *buildAttachments(QWidget *parent, bool mountedImages);
    std::optional<QString> runPanel(bool directories, const QString &title, const QString &message);
    std::optional<QByteArray> bookmarkFor(const QString &path) const;
    PortForwardRules::PortProbe probe() const;

    std::shared_ptr<VMRecord> m_vm;
    QPointer<VMDetailViewModel> m_viewModel;
    Dependencies m_deps;
    std::unique_ptr<VMConfigurationEditorPresenter> m_presenter;

    QScrollArea *m_scroll = nullptr;
    QWidget *m_form = nullptr;
    SymbolTextLabel *m_banner = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_save = nullptr;
    bool m_rebuildPending = false;

    // Derived parts of the current form, refreshed after each edit.
    QPointer<QLabel> m_diskGrowthNote;
    QPointer<QWidget> m_hardwareWarning;
    QPointer<SymbolTextLabel> m_portProblem;
    QPointer<QWidget> m_portNotes;
    QPointer<SymbolTextLabel> m_folderProblem;
    QPointer<QWidget> m_vdagentCommands;
    QPointer<QWidget> m_graphicsAutoDisabled;
    QPointer<QWidget> m_graphicsSuspendNote;
    QPointer<QWidget> m_graphicsSwitch;
    QPointer<QWidget> m_nestingSwitch;
};

} // namespace halvane
