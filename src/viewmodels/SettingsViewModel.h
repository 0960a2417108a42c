#pragma once

#include "core/json/JsonValue.h"
#include "services/app/UpdateService.h"
#include "viewmodels/UpdateInfoSheet.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class SettingsService;

// Behind the settings window's General tab: the VM storage folder with the reason a choice was
// refused, the running version, the release notes and rollback guides the build carries, and
// the manual update check with its result. GUI thread only.
class SettingsViewModel final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString storagePath READ storagePath NOTIFY storagePathChanged)
    Q_PROPERTY(QString appVersion READ appVersion NOTIFY appVersionChanged)
    Q_PROPERTY(bool isCheckingForUpdates READ isCheckingForUpdates NOTIFY isCheckingForUpdatesChanged)
    Q_PROPERTY(QStringList releaseNotes READ releaseNotes NOTIFY releaseNotesChanged)
    Q_PROPERTY(QStringList rollbackGuidance READ rollbackGuidance NOTIFY rollbackGuidanceChanged)
    Q_PROPERTY(QStringList availableUpdateNotes READ availableUpdateNotes NOTIFY availableUpdateChanged)

public:
    // Asks the user for a folder, starting in `initialFolder`; nothing when cancelled. The
    // window runs a modal folder dialog.
    using FolderPicker = std::function<std::optional<QString>(const QString &initialFolder)>;

    // `settingsService` must outlive the model. Without an update service the build's own is
    // used; `infoDictionary` holds the build's version keys.
    explicit SettingsViewModel(SettingsService &settingsService,
                               std::shared_ptr<UpdateServiceProtocol> updateService = {},
                               std::optional<JsonObject> infoDictionary = std::nullopt, QObject *parent = nullptr);

    void setFolderPicker(FolderPicker picker) { m_folderPicker = std::move(picker); }

    QString storagePath() const { return m_storagePath; }
    QString appVersion() const { return m_appVersion; }
    bool isCheckingForUpdates() const { return m_isCheckingForUpdates; }
    std::optional<QString> updateStatusMessage() const { return m_updateStatusMessage; }
    QStringList releaseNotes() const { return m_releaseNotes; }
    QStringList rollbackGuidance() const { return m_rollbackGuidance; }
    std::optional<QString> availableUpdateVersion() const { return m_availableUpdateVersion; }
    QStringList availableUpdateNotes() const { return m_availableUpdateNotes; }
    std::optional<QUrl> availableUpdateURL() const { return m_availableUpdateURL; }
    std::optional<QString> storagePathError() const { return m_storagePathError; }

    // Reads the storage folder, the version and the build's release texts.
    void loadSettings();
    // Runs the folder picker and applies the choice; a cancelled pick changes nothing.
    void selectStorageLocation();
    // Applies a chosen folder: an absolute path is stored (before its bookmark) and clears the
    // error; any other is refused with "Storage location must be an absolute path.".
    void applyStorageLocation(const QString &path);
    // Starts a check and returns at once; the result arrives through the properties.
    void checkForUpdates();

    // What an update sheet shows: its heading, its entries and, for an offer, the address.
    struct UpdateSheetContent
    {
        QString title;
        QStringList items;
        std::optional<QUrl> downloadURL;
    };
    UpdateSheetContent updateSheetContent(UpdateInfoSheet sheet) const;

    // "<version> (<build>)" from a build's facts, "1.0.0" and "1" standing in for a missing
    // or non-text key.
    static QString appVersionText(const JsonObject &infoDictionary);
    // Where the folder picker starts: the user's Documents/Halvane.
    static QString initialStorageFolder();
    static QString notAbsoluteMessage();

Q_SIGNALS:
    void storagePathChanged();
    void appVersionChanged();
    void isCheckingForUpdatesChanged();
    void updateStatusMessageChanged();
    void releaseNotesChanged();
    void rollbackGuidanceChanged();
    void availableUpdateChanged();
    void storagePathErrorChanged();

private:
    static Task<void> runUpdateCheck(QPointer<SettingsViewModel> self, std::shared_ptr<UpdateServiceProtocol> service);
    void apply(const UpdateCheckResult &result);
    void setStoragePathError(std::optional<QString> error);

    SettingsService &m_settingsService;
    std::shared_ptr<UpdateServiceProtocol> m_updateService;
    JsonObject m_infoDictionary;
    FolderPicker m_folderPicker;

    QString m_storagePath;
    QString m_appVersion;
    bool m_isCheckingForUpdates = false;
    std::optional<QString> m_updateStatusMessage;
    QStringList m_releaseNotes;
    QStringList m_rollbackGuidance;
    std::optional<QString> m_availableUpdateVersion;
    QStringList m_availableUpdateNotes;
    std::optional<QUrl> m_availableUpdateURL;
    std::optional<QString> m_storagePathError;
};

} // namespace halvane
