#pragma once

#include "viewmodels/RequirementStatusEntry.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace halvane {

class HostCapabilities;
class SettingsService;

// The state of the first-run onboarding: the step shown, five compatibility checks of this
// computer (acceleration, QEMU and the tools it needs, the operating system, free space,
// permissions), the proposed VM storage folder with the free space on its volume, and the
// folder the user picked instead. The host checks only read files (HostCapabilities), so they
// run on the GUI thread without starting anything. Finishing stores the folder (and the bookmark of a picked one)
// through the settings service; marking onboarding complete is the caller's next step.
//
// The checks inform and never gate. Nothing here throws: every failure becomes a status or a
// figure. Lives on the GUI thread.
class OnboardingViewModel final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int currentStep READ currentStep WRITE setCurrentStep NOTIFY currentStepChanged)

public:
    // Whether guests run with KVM (passed) or in emulation (warning).
    static inline const QString VirtualizationKey = QStringLiteral("virtualization");
    // QEMU, its UEFI firmware and qemu-img (failed when missing); swtpm, xorriso and the SSH
    // tools (warning when missing).
    static inline const QString EngineKey = QStringLiteral("engine");
    // Debian 12 or later, or a system based on Debian (passed); anything else (warning).
    static inline const QString SystemKey = QStringLiteral("system");
    static inline const QString DiskKey = QStringLiteral("disk");
    static inline const QString PermissionsKey = QStringLiteral("permissions");
    // 50 GiB: below it the disk check warns.
    static constexpr qint64 RecommendedDiskSpace = 53'687'091'200;
    static inline const QString WriteTestFileName = QStringLiteral(".write_test");

    // What the folder panel is asked to show.
    struct FolderPanelRequest
    {
        QString startDirectory;
        QString prompt;
        QString message;
    };

    struct Dependencies
    {
        SettingsService *settingsService = nullptr; // required; must outlive the model
        // The host the checks read; HostCapabilities::current() when null.
        std::shared_ptr<const HostCapabilities> host;
        // Free bytes for the volume of a folder; nothing when it cannot be told. The volume of
        // the path (QStorageInfo) when empty.
        std::function<std::optional<qint64>(const QString &path)> availableSpace;
        // Shows the folder panel modally: the chosen folder's path, or nothing when cancelled.
        // Without it the panel counts as cancelled.
        std::function<std::optional<QString>(const FolderPanelRequest &request)> folderPanel;
    };

    explicit OnboardingViewModel(Dependencies dependencies, QObject *parent = nullptr);
    ~OnboardingViewModel() override;

    // 0 welcome, 1 compatibility, 2 requirements and notices, 3 storage location.
    int currentStep() const { return m_currentStep; }
    void setCurrentStep(int step);

    const QMap<QString, CheckStatus> &compatibilityChecks() const { return m_checks; }
    std::optional<CheckStatus> checkStatus(const QString &key) const;
    const QString &storagePath() const { return m_storagePath; }
    qint64 availableSpace() const { return m_availableSpace; }
    bool allChecksPassed() const { return m_allChecksPassed; }
    bool hasCheckFailures() const { return m_hasCheckFailures; }
    const std::optional<QString> &storagePathError() const { return m_storagePathError; }
    // Bookmarks of the folders picked in this onboarding, by the path the panel returned.
    const std::map<QString, QByteArray> &pickedStorageBookmarks() const { return m_pickedBookmarks; }

    // Runs the checks on a later turn of the event loop and returns at once.
    void runCompatibilityChecks();
    // Runs the four checks now, writing each result as soon as it is known.
    void performChecks();

    // This machine's check results under the requirement titles, with new identifiers at
    // every call.
    QList<RequirementStatusEntry> requirementEntries() const;
    // The disk check explained; nothing while that check has not finished.
    std::optional<QString> diskSpaceCompatibilityMessage() const;
    // What a host check that did not pass means and what to do (the packages to install);
    // nothing while it runs or when it passed.
    std::optional<QString> hostCheckMessage(const QString &key) const;
    bool isStorageLocationUnwritable() const;

    // Shows the folder panel and adopts the chosen folder. A cancelled panel changes nothing.
    void selectStorageLocation();
    void applyPickedStorageLocation(const QString &path, const std::optional<QByteArray> &bookmark);

    // Stores the folder, and the bookmark when the folder was picked in the panel.
    void completeOnboarding();

    static QString formattedByteCount(qint64 bytes);
    static QString notAbsolutePathMessage();
    static QString unwritableFolderMessage();

Q_SIGNALS:
    void currentStepChanged();
    // Any of the checks, the two summary flags, the folder, its space or its error changed.
    void stateChanged();

private:
    CheckStatus checkVirtualization();
    CheckStatus checkEngine();
    CheckStatus checkSystem();
    qint64 measureAvailableSpace() const;
    CheckStatus checkPermissions() const;
    void setCheck(const QString &key, CheckStatus status);
    void updateOverallStatus();
    void recheckStorageDependentRequirements();

    Dependencies m_deps;
    int m_currentStep = 0;
    QMap<QString, CheckStatus> m_checks;
    QString m_storagePath;
    qint64 m_availableSpace = 0;
    bool m_allChecksPassed = false;
    bool m_hasCheckFailures = false;
    std::optional<QString> m_storagePathError;
    std::map<QString, QByteArray> m_pickedBookmarks;
    QMap<QString, QString> m_hostMessages;
};

} // namespace halvane
