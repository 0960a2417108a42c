#pragma once

#include <QList>
#include <QPair>
#include <QStringList>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace halvane {

class CreateVMWizardViewModel;
class SymbolTextLabel;

// The wizard's second page: the VM's name, the guest's account and installation choices, the
// hardware behind a disclosure with the host's memory advice, and behind "More Options" the
// storage folder, shared folders, extra read-only images (Linux) and USB storage images.
// Every control writes straight into the model. Sections are found by objectName
// ("basicInfoSection", "windowsSetupSection", "accountSection", "linuxSetupSection",
// "linuxInstallerSection", "hardwareSection", "moreOptionsSection", "storageSection",
// "sharedFoldersSection", "additionalImagesSection", "usbStorageSection").
class Step2ConfigurationView final : public QWidget
{
    Q_OBJECT

public:
    struct HostFacts
    {
        qint64 processorCores = 1;
        quint64 physicalMemoryBytes = 0;
    };

    // `model` must outlive the page. Without host facts the running host's are read.
    explicit Step2ConfigurationView(CreateVMWizardViewModel &model, QWidget *parent = nullptr);
    Step2ConfigurationView(CreateVMWizardViewModel &model, HostFacts host, QWidget *parent = nullptr);

    bool showsHardware() const { return m_showsHardware; }
    void setShowsHardware(bool shows);
    bool showsMoreOptions() const { return m_showsMoreOptions; }
    void setShowsMoreOptions(bool shows);
    // "4 cores · 8 GB · 64 GB · 1920 × 1080".
    QString hardwareSummary() const;

    QWidget *section(const QString &name) const;

public Q_SLOTS:
    void refresh();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QGroupBox *addSection(const QString &name, const QString &title);
    void buildBasicInfo();
    void buildWindowsSetup();
    void buildAccount();
    void buildLinuxSetup();
    void buildLinuxInstaller();
    void buildHardware();
    void buildMoreOptions();
    void buildStorage();
    void buildSharedFolders();
    void buildAdditionalImages();
    void buildUSBStorage();
    void refreshHardwareChoices();
    void refreshLists();
    void scheduleListRefresh();

    CreateVMWizardViewModel &m_model;
    HostFacts m_host;
    bool m_showsHardware = false;
    bool m_showsMoreOptions = false;
    bool m_listRefreshScheduled = false;
    QVBoxLayout *m_form = nullptr;

    QLineEdit *m_name = nullptr;
    SymbolTextLabel *m_nameProblem = nullptr;

    QCheckBox *m_windowsAuto = nullptr;
    QWidget *m_windowsFields = nullptr;
    QComboBox *m_edition = nullptr;
    QLabel *m_editionNote = nullptr;
    QLineEdit *m_windowsUser = nullptr;
    QLineEdit *m_windowsPassword = nullptr;
    QLineEdit *m_windowsConfirm = nullptr;
    QCheckBox *m_windowsAutoLogin = nullptr;
    SymbolTextLabel *m_windowsProblem = nullptr;
    QLabel *m_windowsAutomaticNote = nullptr;
    // The automatic note as it reads with an edition chosen, and with Windows Setup asking.
    QString m_automaticNoteText;
    QString m_automaticAskingNoteText;
    QLabel *m_windowsManualNote = nullptr;

    QCheckBox *m_macAuto = nullptr;
    QWidget *m_macFields = nullptr;
    QLineEdit *m_macFullName = nullptr;
    QLineEdit *m_macUser = nullptr;
    QLineEdit *m_macPassword = nullptr;
    QLineEdit *m_macConfirm = nullptr;
    QCheckBox *m_macAutoLogin = nullptr;
    QCheckBox *m_macRemoteLogin = nullptr;
    SymbolTextLabel *m_macProblem = nullptr;
    SymbolTextLabel *m_macUnavailable = nullptr;
    QLabel *m_macNote = nullptr;

    QCheckBox *m_linuxCloud = nullptr;
    QWidget *m_linuxFields = nullptr;
    QCheckBox *m_linuxDesktop = nullptr;
    QCheckBox *m_linuxBrowser = nullptr;
    QLineEdit *m_linuxUser = nullptr;
    QLineEdit *m_linuxPassword = nullptr;
    QLineEdit *m_linuxConfirm = nullptr;
    QCheckBox *m_linuxAutoLogin = nullptr;
    SymbolTextLabel *m_linuxProblem = nullptr;
    QLabel *m_linuxNote = nullptr;

    QWidget *m_installerRow = nullptr;
    QLabel *m_installerNote = nullptr;

    QToolButton *m_hardwareToggle = nullptr;
    QLabel *m_hardwareSummary = nullptr;
    QWidget *m_hardwareContent = nullptr;
    QComboBox *m_cpus = nullptr;
    QComboBox *m_memory = nullptr;
    QComboBox *m_disk = nullptr;
    QComboBox *m_display = nullptr;
    QLabel *m_windowsResolutionNote = nullptr;
    SymbolTextLabel *m_memoryAdvisory = nullptr;

    QPushButton *m_moreOptions = nullptr;
    QLabel *m_moreOptionsFooter = nullptr;
    QLabel *m_storagePath = nullptr;
    QLabel *m_sharedExplanation = nullptr;
    SymbolTextLabel *m_sharedProblem = nullptr;
    QWidget *m_sharedRows = nullptr;
    QToolButton *m_imagesToggle = nullptr;
    QWidget *m_imagesContent = nullptr;
    QWidget *m_imageRows = nullptr;
    QWidget *m_usbRows = nullptr;
    // What the rows on screen were built from. The lists themselves, not a text made of
    // them: one empty entry and no entry at all must read as different.
    struct ShownLists
    {
        QList<QPair<QUuid, QString>> folders; // row and its path
        QString mountPointLabel;
        QStringList mountedImages;
        QStringList usbStorageDevices;
    };
    std::optional<ShownLists> m_shownLists;
};

} // namespace halvane
