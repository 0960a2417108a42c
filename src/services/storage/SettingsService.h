#pragma once

#include "core/settings/UserDefaults.h"
#include "models/BackendMode.h"
#include "services/storage/SecurityScopedBookmarkStore.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <map>
#include <optional>

namespace halvane {

// Typed access to the application's settings in the user defaults, and the VM storage
// folder: where it is, its bookmark, the bookmarks of earlier storage folders, and access to
// all of them kept open for the life of the process.
//
// Every read goes to the user defaults with its own default and range; nothing is cached, so
// any number of instances over the same defaults behave alike. A value stored with another
// type than its reader expects reads as the default. Lives on the GUI thread.
class SettingsService final : public QObject
{
    Q_OBJECT

public:
    // User-default keys. Components that read a key directly use the same default and range
    // as the accessor here.
    static inline const QString StoragePathKey = QStringLiteral("vmStoragePath");
    static inline const QString StoragePathBookmarkKey = QStringLiteral("vmStoragePathBookmark");
    static inline const QString PreviousStorageRootBookmarksKey =
        QStringLiteral("vmPreviousStorageRootBookmarks");
    static inline const QString CloudImageMirrorKey = QStringLiteral("HalvaneCloudImageMirror");
    static inline const QString UbuntuPackageMirrorKey =
        QStringLiteral("HalvaneUbuntuPackageMirror");
    static inline const QString MCPAutoSnapshotEnabledKey =
        QStringLiteral("mcpAutoSnapshotEnabled");
    static inline const QString MCPAutoSnapshotKeepCountKey =
        QStringLiteral("mcpAutoSnapshotKeepCount");
    static inline const QString MCPServerEnabledKey = QStringLiteral("mcpServerEnabled");
    static inline const QString MCPServerPortKey = QStringLiteral("mcpServerPort");
    static inline const QString MCPDestructiveToolsEnabledKey =
        QStringLiteral("mcpDestructiveToolsEnabled");
    static inline const QString URLCommandsEnabledKey = QStringLiteral("HalvaneURLCommandsEnabled");
    static inline const QString BatteryGuardEnabledKey = QStringLiteral("batteryGuardEnabled");
    static inline const QString BatteryGuardTriggerPercentKey =
        QStringLiteral("batteryGuardTriggerPercent");
    static inline const QString BatteryGuardGraceSecondsKey =
        QStringLiteral("batteryGuardGraceSeconds");
    static inline const QString BackendModeKey = QStringLiteral("backendMode");
    static inline const QString LastUpdateCheckAtKey = QStringLiteral("lastUpdateCheckAt");
    static inline const QString DismissedUpdateVersionKey =
        QStringLiteral("dismissedUpdateVersion");
    static inline const QString LastImageImportFailureLogKey =
        QStringLiteral("lastImageImportFailureLog");

    // Defaults and accepted ranges (both bounds included) of the numeric settings.
    static constexpr qint64 DefaultMCPAutoSnapshotKeepCount = 3;
    static constexpr qint64 MinimumMCPAutoSnapshotKeepCount = 0;
    static constexpr qint64 MaximumMCPAutoSnapshotKeepCount = 50;
    static constexpr qint64 DefaultMCPServerPort = 59800;
    static constexpr qint64 MinimumMCPServerPort = 1024;
    static constexpr qint64 MaximumMCPServerPort = 65535;
    static constexpr qint64 DefaultBatteryGuardTriggerPercent = 20;
    static constexpr qint64 MinimumBatteryGuardTriggerPercent = 5;
    static constexpr qint64 MaximumBatteryGuardTriggerPercent = 50;
    static constexpr qint64 DefaultBatteryGuardGraceSeconds = 60;
    static constexpr qint64 MinimumBatteryGuardGraceSeconds = 10;
    static constexpr qint64 MaximumBatteryGuardGraceSeconds = 600;

    // A storage folder whose bookmark did not lead back to it.
    struct UnreachableFolder
    {
        // The recorded path (the archive key for an earlier folder).
        QString path;
        // Why: missing (moved or deleted), replaced by another item, or an unreadable bookmark.
        SecurityScopedBookmarkStore::Resolution::Status status;

        bool operator==(const UnreachableFolder &) const = default;
    };

    // What restoreStoragePathAccess() could not reopen. Nothing is changed for these folders:
    // their bookmarks stay stored and are tried again next time, and the storage path stays.
    struct StorageAccessReport
    {
        // The current storage folder, when its bookmark is stored but did not resolve.
        std::optional<UnreachableFolder> storageFolder;
        // Earlier storage folders whose bookmarks did not resolve, in key order.
        QList<UnreachableFolder> previousStorageRoots;

        bool isComplete() const { return !storageFolder && previousStorageRoots.isEmpty(); }
    };

    // `userDefaults` must outlive the service.
    explicit SettingsService(UserDefaults &userDefaults, QObject *parent = nullptr);

    UserDefaults &userDefaults() const { return m_userDefaults; }

    // --- The storage folder ---

    // The VM storage folder. A stored absolute path is returned as it is; a stored relative
    // one is removed. Without one, a legacy container folder that holds something is adopted
    // (and stored); otherwise the default folder (Documents/Halvane/VMs) is created if
    // possible and returned without being stored.
    QString storagePath() const;
    // Stores the text as it is; callers store only absolute paths (see updateStoragePath()).
    void setStoragePath(const QString &path);

    std::optional<QByteArray> storagePathBookmark() const;
    // Stores the bookmark, or removes it when absent. A different earlier bookmark is archived
    // first under the path it resolves to, so access to the earlier folder (and the VMs still
    // in it) can be restored at every start.
    void setStoragePathBookmark(const std::optional<QByteArray> &bookmark);

    // Bookmarks of earlier storage folders by path; entries whose bookmark did not resolve
    // when archived are kept under "unresolved-<UUID>". A stored value that is not a map of
    // data reads as empty.
    std::map<QString, QByteArray> previousStorageRootBookmarks() const;
    // The archive's absolute paths in ascending order.
    QStringList previousStorageRootPaths() const;

    // Starts (or keeps) access to the storage folder and every earlier one, by their
    // bookmarks; stale bookmarks are replaced by their refreshed form. Access started here is
    // never stopped, and each folder's access is started once per process however often this
    // runs. Folders that cannot be reached are left as they are and reported.
    StorageAccessReport restoreStoragePathAccess();

    // The change of storage folder the settings window and onboarding make: refuses a path
    // that is not absolute (nothing changes; show notAbsoluteStoragePathMessage()); otherwise
    // stores the path, a bookmark of the folder (none when it cannot be made) and restores
    // access.
    [[nodiscard]] bool updateStoragePath(const QString &path);
    static QString notAbsoluteStoragePathMessage();

    // The legacy container folder that an earlier sandboxed version stored VMs in.
    static QString legacyStoragePath();

    // URLs whose access this service started in this process (never stopped), in order.
    static QList<QUrl> retainedScopedURLs();

    // --- Mirrors ---

    // The validated cloud image mirror, always ending in "/"; nothing when unset or invalid.
    std::optional<QUrl> cloudImageMirrorRoot() const;
    // The validated Ubuntu package mirror as typed; nothing when unset or invalid.
    std::optional<QUrl> ubuntuPackageMirror() const;
    // The texts as typed, for the fields that edit them.
    QString cloudImageMirrorText() const;
    void setCloudImageMirrorText(const QString &text);
    QString ubuntuPackageMirrorText() const;
    void setUbuntuPackageMirrorText(const QString &text);

    // --- Automation, URL commands, battery guard, backend ---

    bool isMCPAutoSnapshotEnabled() const;
    void setMCPAutoSnapshotEnabled(bool enabled);
    qint64 mcpAutoSnapshotKeepCount() const;
    void setMCPAutoSnapshotKeepCount(qint64 count);
    bool isMCPServerEnabled() const;
    void setMCPServerEnabled(bool enabled);
    qint64 mcpServerPort() const;
    void setMCPServerPort(qint64 port);
    bool isMCPDestructiveToolsEnabled() const;
    void setMCPDestructiveToolsEnabled(bool enabled);
    bool isURLCommandsEnabled() const;
    void setURLCommandsEnabled(bool enabled);
    bool isBatteryGuardEnabled() const;
    void setBatteryGuardEnabled(bool enabled);
    qint64 batteryGuardTriggerPercent() const;
    void setBatteryGuardTriggerPercent(qint64 percent);
    qint64 batteryGuardGraceSeconds() const;
    void setBatteryGuardGraceSeconds(qint64 seconds);
    // Nothing when absent or not one of the raw values.
    std::optional<BackendMode> backendMode() const;
    void updateBackendMode(BackendMode mode);

    // --- Updates and image import ---

    // Nothing when absent or not a date. Setting nothing removes the key.
    std::optional<QDateTime> lastUpdateCheckAt() const;
    void setLastUpdateCheckAt(const std::optional<QDateTime> &date);
    // Setting nothing or an empty text removes the key.
    std::optional<QString> dismissedUpdateVersion() const;
    void setDismissedUpdateVersion(const std::optional<QString> &version);
    // The log of the latest failed image import; setting nothing or an empty text removes it.
    std::optional<QString> lastImageImportFailureLog() const;
    void updateLastImageImportFailureLog(const std::optional<QString> &log);

Q_SIGNALS:
    // The value under `key` was set to a different value or removed, by this service or any
    // other user of the same defaults. Emitted on the service's thread.
    void settingChanged(const QString &key);

private:
    void writeCurrentStoragePathBookmark(const std::optional<QByteArray> &bookmark);
    void archiveStorageRootBookmark(const QByteArray &bookmark);
    static void retainAccess(const QUrl &url);

    qint64 integerInRange(const QString &key, qint64 minimum, qint64 maximum,
                          qint64 fallback) const;
    // Stores a non-empty text; removes the key for nothing or an empty text.
    void storeTextOrRemove(const QString &key, const std::optional<QString> &text);

    UserDefaults &m_userDefaults;
};

} // namespace halvane
