/*
 * Implements the settings service: typed getters and setters over the shared UserDefaults, plus
 * the storage-folder logic. Plain settings read with their own default or range and write straight
 * through. The storage path and its bookmark work together: setStoragePathBookmark archives a
 * replaced bookmark under its resolved path before writing the new one, and
 * restoreStoragePathAccess resolves the current and archived bookmarks, writes back refreshed data
 * and hands each resolved URL to retainAccess. Retained access lives in one mutex-guarded list for
 * the whole process, shared by every instance. updateStoragePath runs path, bookmark and restore
 * in that order.
 */
#include "services/storage/SettingsService.h"

#include "core/Directories.h"
#include "services/storage/DownloadMirrorPreferences.h"
#include "services/storage/PersistenceStore.h"

#include <QDir>
#include <QUuid>

#include <algorithm>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace halvane {

namespace {

using Resolution = SecurityScopedBookmarkStore::Resolution;

// One record for the whole process of the URLs whose access was started. The mutex guards urls
// because retainAccess and retainedScopedURLs are static and may be reached from any instance.
struct RetainedAccess
{
    std::mutex mutex;
    QList<QUrl> urls;
};

// A function-local static, built on first use and shared by every service; the language makes its
// initialisation thread-safe.
RetainedAccess &retained()
{
    static RetainedAccess instance;
    return instance;
}

QString currentUserShortName()
{
    // sysconf returns -1 when the system gives no size, and then a 16384-byte buffer is used for
    // getpwuid_r.
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(suggested > 0 ? suggested : 16384));
    struct passwd entry {};
    struct passwd *found = nullptr;
    // The name is used only when the lookup returned 0, found an entry and that entry's name is
    // non-empty. Every other case falls back to the USER environment variable, which yields an
    // empty string when unset.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found
        && found->pw_name && *found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    return qEnvironmentVariable("USER");
}

// The folder path a resolution names, for reports; empty for an unreadable bookmark.
QString pathOf(const Resolution &resolution)
{
    return resolution.url.isLocalFile() ? resolution.url.toLocalFile() : QString();
}

} // namespace

SettingsService::SettingsService(UserDefaults &userDefaults, QObject *parent)
    : QObject(parent), m_userDefaults(userDefaults)
{
    connect(&m_userDefaults, &UserDefaults::valueChanged, this, &SettingsService::settingChanged);
}

// --- The storage folder ---

QString SettingsService::storagePath() const
{
    // A stored relative path such as "VMs" is removed from the defaults. The lookup then goes on
    // as if nothing had been stored, so the legacy or default folder is used.
    if (const std::optional<QString> stored = m_userDefaults.text(StoragePathKey)) {
        if (stored->startsWith(u'/'))
            return *stored;
        m_userDefaults.removeValue(StoragePathKey);
    }

    const QString legacy = legacyStoragePath();
    // The legacy folder is adopted only when it holds something. Storing it makes later calls take
    // the first branch.
    if (AppSettings::directoryHasContents(legacy)) {
        m_userDefaults.setValue(StoragePathKey, legacy);
        return legacy;
    }

    // Not stored, so a later change of the documents folder is followed. A folder that cannot
    // be made shows up where it is used.
    const QString fallback = AppSettings::defaultVMStoragePath();
    QDir().mkpath(fallback);
    return fallback;
}

void SettingsService::setStoragePath(const QString &path)
{
    m_userDefaults.setValue(StoragePathKey, path);
}

std::optional<QByteArray> SettingsService::storagePathBookmark() const
{
    return m_userDefaults.bytes(StoragePathBookmarkKey);
}

void SettingsService::setStoragePathBookmark(const std::optional<QByteArray> &bookmark)
{
    // Traces: current A and new B archives A, then writes B. Current A and new A archives nothing.
    // Current A and nothing archives A, then removes the key. With no current bookmark the new one
    // is simply written.
    const std::optional<QByteArray> current = storagePathBookmark();
    if (current && (!bookmark || *bookmark != *current))
        archiveStorageRootBookmark(*current);
    writeCurrentStoragePathBookmark(bookmark);
}

void SettingsService::writeCurrentStoragePathBookmark(const std::optional<QByteArray> &bookmark)
{
    if (bookmark)
        m_userDefaults.setValue(StoragePathBookmarkKey, *bookmark);
    else
        m_userDefaults.removeValue(StoragePathBookmarkKey);
}

void SettingsService::archiveStorageRootBookmark(const QByteArray &bookmark)
{
    // The whole archive is read, one entry is added and the whole map is written back. An archive
    // that reads as empty because of a foreign entry is therefore replaced by this single entry.
    std::map<QString, QByteArray> archive = previousStorageRootBookmarks();
    const Resolution resolution = SecurityScopedBookmarkStore::resolveBookmark(bookmark);
    // The archived data is kept as it was even when the bookmark is stale; the next restore
    // refreshes it.
    const QString key = resolution.isResolved()
        ? resolution.url.toLocalFile()
        : QStringLiteral("unresolved-")
              + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // A resolved bookmark overwrites any earlier entry for the same path. Each unresolved one gets
    // a fresh uppercase UUID key, so several are kept side by side.
    archive[key] = bookmark;

    // UserDefaults stores its own map type, so the std::map is copied into it entry by entry.
    UserDefaultsValue::Map stored;
    for (const auto &[path, data] : archive)
        stored.emplace(path, data);
    m_userDefaults.setValue(PreviousStorageRootBookmarksKey, std::move(stored));
}

std::map<QString, QByteArray> SettingsService::previousStorageRootBookmarks() const
{
    std::map<QString, QByteArray> result;
    const std::optional<UserDefaultsValue::Map> stored =
        m_userDefaults.map(PreviousStorageRootBookmarksKey);
    if (!stored)
        return result;
    for (const auto &[path, value] : *stored) {
        const std::optional<QByteArray> data = value.toBytes();
        // One foreign entry makes the whole value something this service did not write.
        if (!data)
            return {};
        result.emplace(path, *data);
    }
    return result;
}

QStringList SettingsService::previousStorageRootPaths() const
{
    QStringList paths;
    // "unresolved-" keys do not start with "/" and are left out, so only real folder paths are
    // listed.
    for (const auto &[path, data] : previousStorageRootBookmarks()) {
        if (path.startsWith(u'/'))
            paths.append(path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

SettingsService::StorageAccessReport SettingsService::restoreStoragePathAccess()
{
    StorageAccessReport report;

    // The storage path itself is not consulted: access follows the bookmarks, and a folder
    // that is gone is reported rather than replaced by another one.
    if (const std::optional<QByteArray> bookmark = storagePathBookmark()) {
        const Resolution resolution = SecurityScopedBookmarkStore::resolveBookmark(*bookmark);
        // A stale bookmark counts as resolved here, so its folder is still retained.
        if (resolution.isResolved()) {
            // Replaced in place: the folder is the same one, so nothing is archived.
            if (resolution.refreshedBookmark)
                writeCurrentStoragePathBookmark(resolution.refreshedBookmark);
            retainAccess(resolution.url);
        } else {
            // An unreadable bookmark has an empty URL. The stored storage path text is then
            // reported instead, or an empty path when that is absent too.
            const QString recorded = pathOf(resolution);
            report.storageFolder = UnreachableFolder{
                recorded.isEmpty() ? m_userDefaults.text(StoragePathKey, QString()) : recorded,
                resolution.status};
        }
    }

    std::map<QString, QByteArray> archive = previousStorageRootBookmarks();
    bool refreshed = false;
    // Iterated by reference, so refreshed data replaces the entry in the local copy. The copy is
    // written back once, after the loop, and only when at least one entry was refreshed.
    for (auto &[path, data] : archive) {
        const Resolution resolution = SecurityScopedBookmarkStore::resolveBookmark(data);
        if (!resolution.isResolved()) {
            // An unresolved entry stays in the archive unchanged and is reported under its archive
            // key, which may be an "unresolved-" key.
            report.previousStorageRoots.append(UnreachableFolder{path, resolution.status});
            continue;
        }
        if (resolution.refreshedBookmark) {
            data = *resolution.refreshedBookmark;
            refreshed = true;
        }
        retainAccess(resolution.url);
    }
    if (refreshed) {
        UserDefaultsValue::Map stored;
        for (const auto &[path, data] : archive)
            stored.emplace(path, data);
        m_userDefaults.setValue(PreviousStorageRootBookmarksKey, std::move(stored));
    }
    return report;
}

bool SettingsService::updateStoragePath(const QString &path)
{
    // A relative path returns false before any write, so nothing is stored.
    if (!path.startsWith(u'/'))
        return false;
    setStoragePath(path);
    // The path is stored before the bookmark. makeBookmark yields nothing when no item exists at
    // the path; the old bookmark is then archived and the bookmark key is removed.
    setStoragePathBookmark(SecurityScopedBookmarkStore::makeBookmark(QUrl::fromLocalFile(path)));
    // The report is discarded. Folders that cannot be reached keep their bookmarks, so they are
    // reported again by the next restore.
    restoreStoragePathAccess();
    return true;
}

QString SettingsService::notAbsoluteStoragePathMessage()
{
    return tr("Storage location must be an absolute path.");
}

QString SettingsService::legacyStoragePath()
{
    // Tests keep every location under their own root, this one included.
    return Directories::testRoot() + QStringLiteral("/Users/") + currentUserShortName()
           + QStringLiteral("/Library/Containers/com.pellmoor.halvane/Data/Documents/Halvane/VMs");
}

QList<QUrl> SettingsService::retainedScopedURLs()
{
    RetainedAccess &access = retained();
    // A copy is taken under the lock, so callers never hold it.
    std::lock_guard lock(access.mutex);
    return access.urls;
}

void SettingsService::retainAccess(const QUrl &url)
{
    RetainedAccess &access = retained();
    std::lock_guard lock(access.mutex);
    // A URL that is already retained returns early, so repeated restores never start its access
    // again. A failed start is not recorded, so a later call tries again.
    if (access.urls.contains(url))
        return;
    // The URL is only added after a successful start, so the list holds just URLs whose access is
    // open.
    if (SecurityScopedBookmarkStore::startAccessing(url))
        access.urls.append(url);
}

// --- Mirrors ---

std::optional<QUrl> SettingsService::cloudImageMirrorRoot() const
{
    // validated yields nothing for unset or invalid text, and so does this method.
    const std::optional<QUrl> mirror = DownloadMirrorPreferences::validated(cloudImageMirrorText());
    if (!mirror)
        return std::nullopt;
    // Image paths are resolved against the root, which drops a last component without "/".
    const QString text = mirror->toString(QUrl::FullyEncoded);
    // A root ending ".../images" becomes ".../images/". It is rebuilt in strict mode from the
    // fully encoded text, so resolving a relative image path keeps the "images" component.
    if (text.endsWith(u'/'))
        return mirror;
    return QUrl(text + u'/', QUrl::StrictMode);
}

std::optional<QUrl> SettingsService::ubuntuPackageMirror() const
{
    return DownloadMirrorPreferences::validated(ubuntuPackageMirrorText());
}

QString SettingsService::cloudImageMirrorText() const
{
    return m_userDefaults.text(CloudImageMirrorKey, QString());
}

void SettingsService::setCloudImageMirrorText(const QString &text)
{
    m_userDefaults.setValue(CloudImageMirrorKey, text);
}

QString SettingsService::ubuntuPackageMirrorText() const
{
    return m_userDefaults.text(UbuntuPackageMirrorKey, QString());
}

void SettingsService::setUbuntuPackageMirrorText(const QString &text)
{
    m_userDefaults.setValue(UbuntuPackageMirrorKey, text);
}

// --- Automation, URL commands, battery guard, backend ---

qint64 SettingsService::integerInRange(const QString &key, qint64 minimum, qint64 maximum,
                                       qint64 fallback) const
{
    const std::optional<qint64> value = m_userDefaults.integer(key);
    // Both bounds are included. For example, a stored port of 80 against 1024–65535 gives the
    // fallback 59800. An absent or non-integer value also gives the fallback.
    return value && *value >= minimum && *value <= maximum ? *value : fallback;
}

bool SettingsService::isMCPAutoSnapshotEnabled() const
{
    return m_userDefaults.boolean(MCPAutoSnapshotEnabledKey, true);
}

void SettingsService::setMCPAutoSnapshotEnabled(bool enabled)
{
    m_userDefaults.setValue(MCPAutoSnapshotEnabledKey, enabled);
}

qint64 SettingsService::mcpAutoSnapshotKeepCount() const
{
    return integerInRange(MCPAutoSnapshotKeepCountKey, MinimumMCPAutoSnapshotKeepCount,
                          MaximumMCPAutoSnapshotKeepCount, DefaultMCPAutoSnapshotKeepCount);
}

void SettingsService::setMCPAutoSnapshotKeepCount(qint64 count)
{
    m_userDefaults.setValue(MCPAutoSnapshotKeepCountKey, count);
}

bool SettingsService::isMCPServerEnabled() const
{
    return m_userDefaults.boolean(MCPServerEnabledKey, false);
}

void SettingsService::setMCPServerEnabled(bool enabled)
{
    m_userDefaults.setValue(MCPServerEnabledKey, enabled);
}

qint64 SettingsService::mcpServerPort() const
{
    return integerInRange(MCPServerPortKey, MinimumMCPServerPort, MaximumMCPServerPort,
                          DefaultMCPServerPort);
}

void SettingsService::setMCPServerPort(qint64 port)
{
    m_userDefaults.setValue(MCPServerPortKey, port);
}

bool SettingsService::isMCPDestructiveToolsEnabled() const
{
    return m_userDefaults.boolean(MCPDestructiveToolsEnabledKey, false);
}

void SettingsService::setMCPDestructiveToolsEnabled(bool enabled)
{
    m_userDefaults.setValue(MCPDestructiveToolsEnabledKey, enabled);
}

bool SettingsService::isURLCommandsEnabled() const
{
    return m_userDefaults.boolean(URLCommandsEnabledKey, false);
}

void SettingsService::setURLCommandsEnabled(bool enabled)
{
    m_userDefaults.setValue(URLCommandsEnabledKey, enabled);
}

bool SettingsService::isBatteryGuardEnabled() const
{
    return m_userDefaults.boolean(BatteryGuardEnabledKey, false);
}

void SettingsService::setBatteryGuardEnabled(bool enabled)
{
    m_userDefaults.setValue(BatteryGuardEnabledKey, enabled);
}

qint64 SettingsService::batteryGuardTriggerPercent() const
{
    return integerInRange(BatteryGuardTriggerPercentKey, MinimumBatteryGuardTriggerPercent,
                          MaximumBatteryGuardTriggerPercent, DefaultBatteryGuardTriggerPercent);
}

void SettingsService::setBatteryGuardTriggerPercent(qint64 percent)
{
    m_userDefaults.setValue(BatteryGuardTriggerPercentKey, percent);
}

qint64 SettingsService::batteryGuardGraceSeconds() const
{
    return integerInRange(BatteryGuardGraceSecondsKey, MinimumBatteryGuardGraceSeconds,
                          MaximumBatteryGuardGraceSeconds, DefaultBatteryGuardGraceSeconds);
}

void SettingsService::setBatteryGuardGraceSeconds(qint64 seconds)
{
    m_userDefaults.setValue(BatteryGuardGraceSecondsKey, seconds);
}

std::optional<BackendMode> SettingsService::backendMode() const
{
    const std::optional<QString> raw = m_userDefaults.text(BackendModeKey);
    // An absent key or text that backendModeFromString does not recognise yields nothing.
    return raw ? backendModeFromString(*raw) : std::nullopt;
}

void SettingsService::updateBackendMode(BackendMode mode)
{
    // The mode is stored as its raw string, which backendMode() reads back through
    // backendModeFromString.
    m_userDefaults.setValue(BackendModeKey, rawValue(mode));
}

// --- Updates and image import ---

void SettingsService::storeTextOrRemove(const QString &key, const std::optional<QString> &text)
{
    // An empty text is treated like nothing, so the key is removed rather than storing "".
    if (text && !text->isEmpty())
        m_userDefaults.setValue(key, *text);
    else
        m_userDefaults.removeValue(key);
}

std::optional<QDateTime> SettingsService::lastUpdateCheckAt() const
{
    return m_userDefaults.date(LastUpdateCheckAtKey);
}

void SettingsService::setLastUpdateCheckAt(const std::optional<QDateTime> &date)
{
    if (date)
        m_userDefaults.setValue(LastUpdateCheckAtKey, *date);
    else
        m_userDefaults.removeValue(LastUpdateCheckAtKey);
}

std::optional<QString> SettingsService::dismissedUpdateVersion() const
{
    return m_userDefaults.text(DismissedUpdateVersionKey);
}

void SettingsService::setDismissedUpdateVersion(const std::optional<QString> &version)
{
    storeTextOrRemove(DismissedUpdateVersionKey, version);
}

std::optional<QString> SettingsService::lastImageImportFailureLog() const
{
    return m_userDefaults.text(LastImageImportFailureLogKey);
}

void SettingsService::updateLastImageImportFailureLog(const std::optional<QString> &log)
{
    storeTextOrRemove(LastImageImportFailureLogKey, log);
}

} // namespace halvane
