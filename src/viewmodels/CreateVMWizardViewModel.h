#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "engine/qemu/WindowsGuestAvailability.h"
#include "engine/qemu/WindowsInstallMedia.h"
#include "models/LinuxCloudSetupRequest.h"
#include "models/LinuxDistribution.h"
#include "models/MacProvisioningRequest.h"
#include "models/RecordValueTypes.h"
#include "models/WindowsSetupRequest.h"
#include "services/provisioning/LinuxCloudImage.h"
#include "services/provisioning/LinuxInstallerImageService.h"
#include "viewmodels/FilePanelFolders.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class CloudImageServiceProtocol;
class HostMemoryProbing;
class LinuxInstallerImageServiceProtocol;
class ModelContext;
class SettingsService;
class VMRecord;
class VMServiceProtocol;

enum class CreateVMWizardPreset { demoLinux };

// The host's open panels, run modally; the views give the widget ones.
class CreateVMWizardPanels
{
public:
    struct Request
    {
        bool choosesDirectories = false; // folders only, else files of any type
        QString prompt;                  // the button title
        QString message;                 // the sentence of what to choose
        QString title;                   // a few words for the title bar
        // Which folder it opens in (FilePanelFolders): the last one used for the kind, else
        // `preferredFolder`, else the desktop's folder for the kind.
        FilePanelFolders::Kind kind = FilePanelFolders::Kind::diskImages;
        std::optional<QString> preferredFolder;
    };

    virtual ~CreateVMWizardPanels() = default;
    // The picked path, or nothing when the user cancelled.
    virtual std::optional<QString> choosePath(const Request &request) = 0;
};

// What the host gives the model beyond the services; tests replace each.
struct CreateVMWizardEnvironment
{
    // The wall clock for default names; the system clock when null.
    Clock *clock = nullptr;
    // The main screen's backing scale factor, nothing without a screen.
    std::function<std::optional<double>()> screenScale;
    // Why Windows guests cannot be created here; asked once, on first need.
    std::function<std::optional<WindowsGuestAvailability::Unavailable>()> windowsAvailability;
    // Whether this host runs macOS guests; HostCapabilities::current() when empty. Asked once,
    // when the model is made.
    std::function<bool()> macOSGuestsSupported;
    // Open panels; without them every pick counts as cancelled.
    CreateVMWizardPanels *panels = nullptr;
    // A security-scoped bookmark of a picked path; the bookmark store's when unset.
    std::function<std::optional<QByteArray>(const QString &path)> makeBookmark;
    // Free bytes (for important use) of the volume holding a folder; nothing when unknown.
    std::function<std::optional<qint64>(const QString &folder)> availableCapacity;
    // Builds the VM service for a store context when none was configured; may give null.
    std::function<std::shared_ptr<VMServiceProtocol>(ModelContext *context)> vmServiceFactory;
};

// Everything the user enters in the three-step creation wizard (0 system, 1 configuration,
// 2 review): keeps a dated default name until the user types one, raises memory and disk to
// what the chosen guest needs, judges names, folders and guest accounts, reads a picked
// Windows disc in the background, and decides when a step may be left and when Create is on.
//
// Problems are user texts computed from the fields on every read; nothing here throws to the
// view. Passwords live only in the fields and in the drafts built from them.
//
// Lives on the GUI thread, as long as the wizard's sheet.
class CreateVMWizardViewModel final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString vmName READ vmName WRITE setVmName NOTIFY vmNameChanged)
    Q_PROPERTY(bool autoSetupAccount READ autoSetupAccount WRITE setAutoSetupAccount NOTIFY autoSetupAccountChanged)
    Q_PROPERTY(QString accountFullName READ accountFullName WRITE setAccountFullName NOTIFY accountFullNameChanged)
    Q_PROPERTY(QString accountUsername READ accountUsername WRITE setAccountUsername NOTIFY accountUsernameChanged)
    Q_PROPERTY(QString accountPassword READ accountPassword WRITE setAccountPassword NOTIFY accountPasswordChanged)
    Q_PROPERTY(QString accountPasswordConfirm READ accountPasswordConfirm WRITE setAccountPasswordConfirm NOTIFY accountPasswordConfirmChanged)
    Q_PROPERTY(bool accountLogsInAutomatically READ accountLogsInAutomatically WRITE setAccountLogsInAutomatically NOTIFY accountLogsInAutomaticallyChanged)
    Q_PROPERTY(bool accountEnablesRemoteLogin READ accountEnablesRemoteLogin WRITE setAccountEnablesRemoteLogin NOTIFY accountEnablesRemoteLoginChanged)
    Q_PROPERTY(qint64 cpuCount READ cpuCount WRITE setCpuCount NOTIFY cpuCountChanged)
    Q_PROPERTY(qint64 memoryMB READ memoryMB WRITE setMemoryMB NOTIFY memoryMBChanged)
    Q_PROPERTY(qint64 diskSizeGB READ diskSizeGB WRITE setDiskSizeGB NOTIFY diskSizeGBChanged)
    Q_PROPERTY(QString windowsISOPath READ windowsISOPath WRITE setWindowsISOPath NOTIFY windowsISOPathChanged)
    Q_PROPERTY(bool linuxUsesCloudImage READ linuxUsesCloudImage WRITE setLinuxUsesCloudImage NOTIFY linuxUsesCloudImageChanged)
    Q_PROPERTY(bool linuxInstallsDesktop READ linuxInstallsDesktop WRITE setLinuxInstallsDesktop NOTIFY linuxInstallsDesktopChanged)
    Q_PROPERTY(QString linuxUsername READ linuxUsername WRITE setLinuxUsername NOTIFY linuxUsernameChanged)
    Q_PROPERTY(QString linuxPassword READ linuxPassword WRITE setLinuxPassword NOTIFY linuxPasswordChanged)
    Q_PROPERTY(QString linuxPasswordConfirm READ linuxPasswordConfirm WRITE setLinuxPasswordConfirm NOTIFY linuxPasswordConfirmChanged)
    Q_PROPERTY(bool linuxLogsInAutomatically READ linuxLogsInAutomatically WRITE setLinuxLogsInAutomatically NOTIFY linuxLogsInAutomaticallyChanged)
    Q_PROPERTY(bool linuxInstallsBrowser READ linuxInstallsBrowser WRITE setLinuxInstallsBrowser NOTIFY linuxInstallsBrowserChanged)
    Q_PROPERTY(bool windowsAutoSetup READ windowsAutoSetup WRITE setWindowsAutoSetup NOTIFY windowsAutoSetupChanged)
    Q_PROPERTY(QString windowsUsername READ windowsUsername WRITE setWindowsUsername NOTIFY windowsUsernameChanged)
    Q_PROPERTY(QString windowsPassword READ windowsPassword WRITE setWindowsPassword NOTIFY windowsPasswordChanged)
    Q_PROPERTY(QString windowsPasswordConfirm READ windowsPasswordConfirm WRITE setWindowsPasswordConfirm NOTIFY windowsPasswordConfirmChanged)
    Q_PROPERTY(bool windowsLogsInAutomatically READ windowsLogsInAutomatically WRITE setWindowsLogsInAutomatically NOTIFY windowsLogsInAutomaticallyChanged)
    Q_PROPERTY(QString storagePath READ storagePath WRITE setStoragePath NOTIFY storagePathChanged)
    Q_PROPERTY(QStringList mountedImages READ mountedImages WRITE setMountedImages NOTIFY mountedImagesChanged)
    Q_PROPERTY(QStringList usbStorageDevices READ usbStorageDevices WRITE setUsbStorageDevices NOTIFY usbStorageDevicesChanged)
    Q_PROPERTY(int currentStep READ currentStep WRITE setCurrentStep NOTIFY currentStepChanged)
    Q_PROPERTY(bool isCreating READ isCreating WRITE setIsCreating NOTIFY isCreatingChanged)
    Q_PROPERTY(bool isSubmitting READ isSubmitting WRITE setIsSubmitting NOTIFY isSubmittingChanged)
    Q_PROPERTY(bool showError READ showError WRITE setShowError NOTIFY showErrorChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QString creationStatusTitle READ creationStatusTitle WRITE setCreationStatusTitle NOTIFY creationStatusTitleChanged)
    Q_PROPERTY(QString creationStatusDetail READ creationStatusDetail WRITE setCreationStatusDetail NOTIFY creationStatusDetailChanged)

public:
    enum class WindowsMediaStatus { none, reading, ready, unreadable, wrongArchitecture };

    using Environment = CreateVMWizardEnvironment;

    CreateVMWizardViewModel(SettingsService &settingsService,
                            LinuxInstallerImageServiceProtocol &linuxInstallerImageService,
                            CloudImageServiceProtocol &cloudImageService, HostMemoryProbing &hostMemoryProbe,
                            bool hostSupportsAccountSetup, Environment environment = {},
                            QObject *parent = nullptr);
    ~CreateVMWizardViewModel() override;

    // The service must outlive the model.
    void configure(VMServiceProtocol *vmService);
    void setModelContext(ModelContext *modelContext);
    void apply(CreateVMWizardPreset preset);

    VMServiceProtocol *vmService() const { return m_vmService.get(); }
    ModelContext *modelContext() const { return m_modelContext; }
    SettingsService &settingsService() const { return m_settingsService; }
    HostMemoryProbing &hostMemoryProbe() const { return m_hostMemoryProbe; }
    bool hostSupportsAccountSetup() const { return m_hostSupportsAccountSetup; }
    const QString &lastAutoGeneratedName() const { return m_lastAutoGeneratedName; }

    VMOSType selectedOS() const { return m_selectedOS; }
    void setSelectedOS(VMOSType value);
    LinuxDistribution selectedLinuxDistribution() const { return m_selectedLinuxDistribution; }
    void setSelectedLinuxDistribution(LinuxDistribution value);
    const QString &vmName() const { return m_vmName; }
    void setVmName(const QString &value);
    bool autoSetupAccount() const { return m_autoSetupAccount; }
    void setAutoSetupAccount(bool value);
    const QString &accountFullName() const { return m_accountFullName; }
    void setAccountFullName(const QString &value);
    const QString &accountUsername() const { return m_accountUsername; }
    void setAccountUsername(const QString &value);
    const QString &accountPassword() const { return m_accountPassword; }
    void setAccountPassword(const QString &value);
    const QString &accountPasswordConfirm() const { return m_accountPasswordConfirm; }
    void setAccountPasswordConfirm(const QString &value);
    bool accountLogsInAutomatically() const { return m_accountLogsInAutomatically; }
    void setAccountLogsInAutomatically(bool value);
    bool accountEnablesRemoteLogin() const { return m_accountEnablesRemoteLogin; }
    void setAccountEnablesRemoteLogin(bool value);
    qint64 cpuCount() const { return m_cpuCount; }
    void setCpuCount(qint64 value);
    qint64 memoryMB() const { return m_memoryMB; }
    void setMemoryMB(qint64 value);
    qint64 diskSizeGB() const { return m_diskSizeGB; }
    void setDiskSizeGB(qint64 value);
    const DisplayResolution &displayResolution() const { return m_displayResolution; }
    void setDisplayResolution(const DisplayResolution &value);
    const QString &windowsISOPath() const { return m_windowsISOPath; }
    void setWindowsISOPath(const QString &value);
    bool linuxUsesCloudImage() const { return m_linuxUsesCloudImage; }
    void setLinuxUsesCloudImage(bool value);
    bool linuxInstallsDesktop() const { return m_linuxInstallsDesktop; }
    void setLinuxInstallsDesktop(bool value);
    const QString &linuxUsername() const { return m_linuxUsername; }
    void setLinuxUsername(const QString &value);
    const QString &linuxPassword() const { return m_linuxPassword; }
    void setLinuxPassword(const QString &value);
    const QString &linuxPasswordConfirm() const { return m_linuxPasswordConfirm; }
    void setLinuxPasswordConfirm(const QString &value);
    bool linuxLogsInAutomatically() const { return m_linuxLogsInAutomatically; }
    void setLinuxLogsInAutomatically(bool value);
    bool linuxInstallsBrowser() const { return m_linuxInstallsBrowser; }
    void setLinuxInstallsBrowser(bool value);
    bool windowsAutoSetup() const { return m_windowsAutoSetup; }
    void setWindowsAutoSetup(bool value);
    const QString &windowsUsername() const { return m_windowsUsername; }
    void setWindowsUsername(const QString &value);
    const QString &windowsPassword() const { return m_windowsPassword; }
    void setWindowsPassword(const QString &value);
    const QString &windowsPasswordConfirm() const { return m_windowsPasswordConfirm; }
    void setWindowsPasswordConfirm(const QString &value);
    bool windowsLogsInAutomatically() const { return m_windowsLogsInAutomatically; }
    void setWindowsLogsInAutomatically(bool value);
    const std::optional<WindowsInstallMedia> &windowsMedia() const { return m_windowsMedia; }
    void setWindowsMedia(const std::optional<WindowsInstallMedia> &value);
    WindowsMediaStatus windowsMediaStatus() const { return m_windowsMediaStatus; }
    void setWindowsMediaStatus(WindowsMediaStatus value);
    const std::optional<qint64> &windowsEditionIndex() const { return m_windowsEditionIndex; }
    void setWindowsEditionIndex(const std::optional<qint64> &value);
    const QString &storagePath() const { return m_storagePath; }
    void setStoragePath(const QString &value);
    const QList<SharedFolder> &sharedFolders() const { return m_sharedFolders; }
    void setSharedFolders(const QList<SharedFolder> &value);
    const QStringList &mountedImages() const { return m_mountedImages; }
    void setMountedImages(const QStringList &value);
    const QStringList &usbStorageDevices() const { return m_usbStorageDevices; }
    void setUsbStorageDevices(const QStringList &value);
    int currentStep() const { return m_currentStep; }
    void setCurrentStep(int value);
    bool isCreating() const { return m_isCreating; }
    void setIsCreating(bool value);
    bool isSubmitting() const { return m_isSubmitting; }
    void setIsSubmitting(bool value);
    bool showError() const { return m_showError; }
    void setShowError(bool value);
    const QString &errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const QString &value);
    const QString &creationStatusTitle() const { return m_creationStatusTitle; }
    void setCreationStatusTitle(const QString &value);
    const QString &creationStatusDetail() const { return m_creationStatusDetail; }
    void setCreationStatusDetail(const QString &value);
    const std::optional<QDateTime> &creationStartedAt() const { return m_creationStartedAt; }
    void setCreationStartedAt(const std::optional<QDateTime> &value);
    const std::optional<double> &creationProgressFraction() const { return m_creationProgressFraction; }
    void setCreationProgressFraction(const std::optional<double> &value);

    // Rules, computed from the fields on every read.
    std::optional<QString> nameProblem() const;
    std::optional<QString> sharedFolderProblem() const;
    QString sharedFoldersExplanation() const;
    std::optional<WindowsGuestAvailability::Unavailable> windowsUnavailableReason();
    // Why macOS guests cannot be created here (every Linux host); nothing where they can. The
    // wizard then opens on Linux, and step 0 cannot be left with macOS chosen.
    const std::optional<QString> &macOSUnavailableReason() const { return m_macOSUnavailableReason; }
    QList<DisplayResolution> availableResolutions() const;
    bool canProceed() const;
    bool canCreate() const;

    // Guest accounts.
    bool isAccountSetupAvailable() const;
    std::optional<MacProvisioningDraft> accountDraft() const;
    bool hasStartedFillingAccount() const;
    std::optional<QString> accountProblem() const;

    std::optional<LinuxCloudImage> cloudImageForSelection() const;
    bool isLinuxCloudSetupVisible() const;
    std::optional<LinuxCloudSetupDraft> linuxCloudSetupDraft() const;
    bool hasStartedFillingLinuxAccount() const;
    std::optional<QString> linuxAccountProblem() const;
    qint64 hostDisplayScale() const;
    // Rounds halves away from zero; below 2 gives 1; nothing (no screen) counts as 1.0.
    static qint64 hostDisplayScale(std::optional<double> backingScaleFactor);

    std::optional<WindowsSetupDraft> windowsSetupDraft() const;
    QString windowsSetupSummary() const;
    bool hasStartedFillingWindowsAccount() const;
    std::optional<QString> windowsAccountProblem() const;
    // Reads the ISO off the GUI thread and returns at once; only the reading of the path that is
    // still in windowsISOPath when it ends changes the fields.
    void inspectWindowsISO(const QString &path);

    // Turns the choices into a new VM: checks them a last time, downloads a Linux image when
    // the guest needs one, and asks the VM service to create it. Nothing when nothing was
    // created; every reason but a cancellation is left in errorMessage/showError.
    Task<std::shared_ptr<VMRecord>> createVM();
    std::optional<double> creationProgressFractionValue() const { return m_creationProgressFraction; }

    // Pickers and the three lists. A cancelled panel, an index outside a list or an unknown
    // row changes nothing.
    void selectStorageLocation();
    QString mountPointLabel() const;
    void addSharedFolder();
    void removeSharedFolder(const QUuid &id);
    void selectSharedFolderDirectory(const QUuid &id);
    void updateSharedFolder(const QUuid &id, const std::optional<QString> &localPath,
                            const std::optional<QString> &mountPoint, std::optional<bool> readOnly);
    void addMountedImage();
    void addUSBStorageDevice();
    void selectMountedImage(qsizetype index);
    void selectUSBStorageDevice(qsizetype index);
    void updateMountedImage(qsizetype index, const QString &path);
    void updateUSBStorageDevice(qsizetype index, const QString &path);
    void removeMountedImage(qsizetype index);
    void removeUSBStorageDevice(qsizetype index);
    void selectWindowsISO();
    // One bookmark per picked path, under exactly the path written into the field.
    const QMap<QString, QByteArray> &pickedBookmarks() const { return m_pickedBookmarks; }

    static QString defaultVMName(VMOSType os, LinuxDistribution distribution, const QDateTime &date);
    static QString uniqueName(const QString &base, const QString &separator,
                              const std::function<bool(const QString &)> &isTaken);
    static std::optional<QString> nameProblem(const QString &name, const std::function<bool(const QString &)> &isTaken);
    static std::optional<QString> preflightProblem(const QString &name, const QStringList &existingNames,
                                                   bool destinationExists, VMOSType os,
                                                   std::optional<qint64> availableBytes);
    static QUrl windowsDownloadPageURL();

Q_SIGNALS:
    void selectedOSChanged();
    void selectedLinuxDistributionChanged();
    void vmNameChanged();
    void autoSetupAccountChanged();
    void accountFullNameChanged();
    void accountUsernameChanged();
    void accountPasswordChanged();
    void accountPasswordConfirmChanged();
    void accountLogsInAutomaticallyChanged();
    void accountEnablesRemoteLoginChanged();
    void cpuCountChanged();
    void memoryMBChanged();
    void diskSizeGBChanged();
    void displayResolutionChanged();
    void windowsISOPathChanged();
    void linuxUsesCloudImageChanged();
    void linuxInstallsDesktopChanged();
    void linuxUsernameChanged();
    void linuxPasswordChanged();
    void linuxPasswordConfirmChanged();
    void linuxLogsInAutomaticallyChanged();
    void linuxInstallsBrowserChanged();
    void windowsAutoSetupChanged();
    void windowsUsernameChanged();
    void windowsPasswordChanged();
    void windowsPasswordConfirmChanged();
    void windowsLogsInAutomaticallyChanged();
    void windowsMediaChanged();
    void windowsMediaStatusChanged();
    void windowsEditionIndexChanged();
    void storagePathChanged();
    void sharedFoldersChanged();
    void mountedImagesChanged();
    void usbStorageDevicesChanged();
    void currentStepChanged();
    void isCreatingChanged();
    void isSubmittingChanged();
    void showErrorChanged();
    void errorMessageChanged();
    void creationStatusTitleChanged();
    void creationStatusDetailChanged();
    void creationStartedAtChanged();
    void creationProgressFractionChanged();

private:
    void selectedOSDidChange();
    void selectedLinuxDistributionDidChange();
    void refreshDefaultNameIfUntouched();
    void clampResolutionToSupportedValues();
    QStringList existingVMNames() const;
    bool isNameTaken(const QString &name) const;
    QDateTime now() const;
    void configureCreationStatus();
    void subscribeToInstallProgress();
    void endCreationWork();
    Task<QString> downloadCloudImage(LinuxCloudImage image);
    Task<LinuxInstallerDownload> downloadLatestLinuxInstaller();
    void saveMetadataAfterCreation(const VMRecord &record);
    std::optional<QString> choosePath(CreateVMWizardPanels::Request request);
    std::optional<QString> selectDiskImage(const QString &title, const QString &message);
    void keepBookmark(const QString &path);

    SettingsService &m_settingsService;
    LinuxInstallerImageServiceProtocol &m_linuxInstallerImageService;
    CloudImageServiceProtocol &m_cloudImageService;
    HostMemoryProbing &m_hostMemoryProbe;
    const bool m_hostSupportsAccountSetup;
    Environment m_environment;

    VMOSType m_selectedOS{VMOSType::macOS};
    LinuxDistribution m_selectedLinuxDistribution{LinuxDistribution::ubuntu};
    QString m_vmName;
    bool m_autoSetupAccount{false};
    QString m_accountFullName;
    QString m_accountUsername;
    QString m_accountPassword;
    QString m_accountPasswordConfirm;
    bool m_accountLogsInAutomatically{false};
    bool m_accountEnablesRemoteLogin{false};
    qint64 m_cpuCount{4};
    qint64 m_memoryMB{4096};
    qint64 m_diskSizeGB{64};
    DisplayResolution m_displayResolution{DisplayResolution{1024, 768}};
    QString m_windowsISOPath;
    bool m_linuxUsesCloudImage{true};
    bool m_linuxInstallsDesktop{false};
    QString m_linuxUsername;
    QString m_linuxPassword;
    QString m_linuxPasswordConfirm;
    bool m_linuxLogsInAutomatically{false};
    bool m_linuxInstallsBrowser{true};
    bool m_windowsAutoSetup{true};
    QString m_windowsUsername;
    QString m_windowsPassword;
    QString m_windowsPasswordConfirm;
    bool m_windowsLogsInAutomatically{false};
    std::optional<WindowsInstallMedia> m_windowsMedia;
    WindowsMediaStatus m_windowsMediaStatus{WindowsMediaStatus::none};
    std::optional<qint64> m_windowsEditionIndex;
    QString m_storagePath;
    QList<SharedFolder> m_sharedFolders;
    QStringList m_mountedImages;
    QStringList m_usbStorageDevices;
    int m_currentStep{0};
    bool m_isCreating{false};
    bool m_isSubmitting{false};
    bool m_showError{false};
    QString m_errorMessage;
    QString m_creationStatusTitle;
    QString m_creationStatusDetail;
    std::optional<QDateTime> m_creationStartedAt;
    std::optional<double> m_creationProgressFraction;
    std::shared_ptr<VMServiceProtocol> m_vmService;
    ModelContext *m_modelContext = nullptr;
    QString m_lastAutoGeneratedName;
    std::optional<std::optional<WindowsGuestAvailability::Unavailable>> m_windowsUnavailableReason;
    std::optional<QString> m_macOSUnavailableReason;
    QMap<QString, QByteArray> m_pickedBookmarks;
    QMetaObject::Connection m_installPhaseCancellable;
};

} // namespace halvane
