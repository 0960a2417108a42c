#include "core/Directories.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "services/provisioning/LinuxCloudSetupValidation.h"
#include "services/storage/DownloadMirrorPreferences.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <functional>

using namespace halvane;
using Store = SecurityScopedBookmarkStore;
using Status = Store::Resolution::Status;
using Unreachable = SettingsService::UnreachableFolder;

namespace {

QUrl urlOfSettingsService(const QString &path)
{
    return QUrl::fromLocalFile(path);
}

QByteArray bookmarkOf(const QString &path)
{
    const std::optional<QByteArray> bookmark = Store::makeBookmark(urlOfSettingsService(path));
    return bookmark.value_or(QByteArray());
}

// The bookmark as it reads after the folder's volume came back under another device number.
QByteArray remounted(const QByteArray &bookmark)
{
    JsonValue document = parseJson(bookmark);
    JsonValue &device = (*document.object())[QStringLiteral("device")];
    device = JsonValue(*device.toUInt64() + 1);
    return writeJson(document, JsonFormat::Compact);
}

UserDefaultsValue::Map archiveOf(std::initializer_list<std::pair<const QString, QByteArray>> entries)
{
    UserDefaultsValue::Map map;
    for (const auto &[path, data] : entries)
        map.emplace(path, data);
    return map;
}

QVariant optionalVariant(const auto &value)
{
    return value ? QVariant::fromValue(*value) : QVariant();
}

// One row of the readers' table: the value stored under the key (absent when nothing) and
// what the reader answers, as a QVariant (invalid for "nothing").
struct ReaderCase
{
    const char *name;
    QString key;
    std::optional<UserDefaultsValue> stored;
    std::function<QVariant(const SettingsService &)> read;
    QVariant expected;
};

QVariant keepCount(const SettingsService &s) { return s.mcpAutoSnapshotKeepCount(); }
QVariant autoSnapshot(const SettingsService &s) { return s.isMCPAutoSnapshotEnabled(); }
QVariant serverEnabled(const SettingsService &s) { return s.isMCPServerEnabled(); }
QVariant serverPort(const SettingsService &s) { return s.mcpServerPort(); }
QVariant destructiveTools(const SettingsService &s) { return s.isMCPDestructiveToolsEnabled(); }
QVariant urlCommands(const SettingsService &s) { return s.isURLCommandsEnabled(); }
QVariant guardEnabled(const SettingsService &s) { return s.isBatteryGuardEnabled(); }
QVariant guardPercent(const SettingsService &s) { return s.batteryGuardTriggerPercent(); }
QVariant guardGrace(const SettingsService &s) { return s.batteryGuardGraceSeconds(); }
QVariant backend(const SettingsService &s)
{
    const std::optional<BackendMode> mode = s.backendMode();
    return mode ? QVariant(rawValue(*mode)) : QVariant();
}
QVariant updateCheck(const SettingsService &s) { return optionalVariant(s.lastUpdateCheckAt()); }
QVariant dismissedVersion(const SettingsService &s)
{
    return optionalVariant(s.dismissedUpdateVersion());
}
QVariant cloudMirror(const SettingsService &s) { return optionalVariant(s.cloudImageMirrorRoot()); }
QVariant packageMirror(const SettingsService &s) { return optionalVariant(s.ubuntuPackageMirror()); }
QVariant previousPaths(const SettingsService &s) { return s.previousStorageRootPaths(); }

QVariant url(const char *text)
{
    return QUrl(QString::fromUtf8(text));
}

const QDateTime checkedAt = QDateTime::fromMSecsSinceEpoch(1767225600123, Qt::UTC);

const ReaderCase readerCases[] = {
    {"keep count absent", SettingsService::MCPAutoSnapshotKeepCountKey, {}, keepCount, 3},
    {"keep count 0", SettingsService::MCPAutoSnapshotKeepCountKey, 0, keepCount, 0},
    {"keep count 50", SettingsService::MCPAutoSnapshotKeepCountKey, 50, keepCount, 50},
    {"keep count 51", SettingsService::MCPAutoSnapshotKeepCountKey, 51, keepCount, 3},
    {"keep count -1", SettingsService::MCPAutoSnapshotKeepCountKey, -1, keepCount, 3},
    {"keep count text", SettingsService::MCPAutoSnapshotKeepCountKey, "7", keepCount, 3},
    {"keep count double", SettingsService::MCPAutoSnapshotKeepCountKey, 7.0, keepCount, 3},
    {"keep count bool", SettingsService::MCPAutoSnapshotKeepCountKey, true, keepCount, 3},
    {"auto snapshot absent", SettingsService::MCPAutoSnapshotEnabledKey, {}, autoSnapshot, true},
    {"auto snapshot off", SettingsService::MCPAutoSnapshotEnabledKey, false, autoSnapshot, false},
    {"auto snapshot integer 0", SettingsService::MCPAutoSnapshotEnabledKey, 0, autoSnapshot, true},
    {"server absent", SettingsService::MCPServerEnabledKey, {}, serverEnabled, false},
    {"server on", SettingsService::MCPServerEnabledKey, true, serverEnabled, true},
    {"server text", SettingsService::MCPServerEnabledKey, "true", serverEnabled, false},
    {"port absent", SettingsService::MCPServerPortKey, {}, serverPort, 59800},
    {"port 1024", SettingsService::MCPServerPortKey, 1024, serverPort, 1024},
    {"port 1023", SettingsService::MCPServerPortKey, 1023, serverPort, 59800},
    {"port 65535", SettingsService::MCPServerPortKey, 65535, serverPort, 65535},
    {"port 65536", SettingsService::MCPServerPortKey, 65536, serverPort, 59800},
    {"port text", SettingsService::MCPServerPortKey, "8080", serverPort, 59800},
    {"destructive absent", SettingsService::MCPDestructiveToolsEnabledKey, {}, destructiveTools,
     false},
    {"destructive on", SettingsService::MCPDestructiveToolsEnabledKey, true, destructiveTools, true},
    {"url commands absent", SettingsService::URLCommandsEnabledKey, {}, urlCommands, false},
    {"url commands integer 1", SettingsService::URLCommandsEnabledKey, 1, urlCommands, false},
    {"url commands on", SettingsService::URLCommandsEnabledKey, true, urlCommands, true},
    {"guard absent", SettingsService::BatteryGuardEnabledKey, {}, guardEnabled, false},
    {"guard on", SettingsService::BatteryGuardEnabledKey, true, guardEnabled, true},
    {"percent absent", SettingsService::BatteryGuardTriggerPercentKey, {}, guardPercent, 20},
    {"percent 4", SettingsService::BatteryGuardTriggerPercentKey, 4, guardPercent, 20},
    {"percent 5", SettingsService::BatteryGuardTriggerPercentKey, 5, guardPercent, 5},
    {"percent 50", SettingsService::BatteryGuardTriggerPercentKey, 50, guardPercent, 50},
    {"percent 51", SettingsService::BatteryGuardTriggerPercentKey, 51, guardPercent, 20},
    {"percent double", SettingsService::BatteryGuardTriggerPercentKey, 30.0, guardPercent, 20},
    {"grace absent", SettingsService::BatteryGuardGraceSecondsKey, {}, guardGrace, 60},
    {"grace 9", SettingsService::BatteryGuardGraceSecondsKey, 9, guardGrace, 60},
    {"grace 10", SettingsService::BatteryGuardGraceSecondsKey, 10, guardGrace, 10},
    {"grace 600", SettingsService::BatteryGuardGraceSecondsKey, 600, guardGrace, 600},
    {"grace 601", SettingsService::BatteryGuardGraceSecondsKey, 601, guardGrace, 60},
    {"grace huge", SettingsService::BatteryGuardGraceSecondsKey, qint64(1) << 40, guardGrace, 60},
    {"backend absent", SettingsService::BackendModeKey, {}, backend, {}},
    {"backend native", SettingsService::BackendModeKey, "native", backend, "native"},
    {"backend bundled", SettingsService::BackendModeKey, "bundled", backend, "bundled"},
    {"backend unknown", SettingsService::BackendModeKey, "Native", backend, {}},
    {"backend integer", SettingsService::BackendModeKey, 1, backend, {}},
    {"update check absent", SettingsService::LastUpdateCheckAtKey, {}, updateCheck, {}},
    {"update check date", SettingsService::LastUpdateCheckAtKey, checkedAt, updateCheck, checkedAt},
    {"update check seconds", SettingsService::LastUpdateCheckAtKey, 1767225600.0, updateCheck, {}},
    {"dismissed absent", SettingsService::DismissedUpdateVersionKey, {}, dismissedVersion, {}},
    {"dismissed text", SettingsService::DismissedUpdateVersionKey, "2.1.0", dismissedVersion,
     QStringLiteral("2.1.0")},
    {"dismissed bytes", SettingsService::DismissedUpdateVersionKey, QByteArray("2.1.0"),
     dismissedVersion, {}},
    {"cloud mirror absent", SettingsService::CloudImageMirrorKey, {}, cloudMirror, {}},
    {"cloud mirror gains slash", SettingsService::CloudImageMirrorKey,
     "https://mirror.example.org/images", cloudMirror, url("https://mirror.example.org/images/")},
    {"cloud mirror keeps slash", SettingsService::CloudImageMirrorKey,
     "https://mirror.example.org/images/", cloudMirror, url("https://mirror.example.org/images/")},
    {"cloud mirror host only", SettingsService::CloudImageMirrorKey, "https://mirror.example.org",
     cloudMirror, url("https://mirror.example.org/")},
    {"cloud mirror trimmed", SettingsService::CloudImageMirrorKey,
     " \t https://mirror.example.org:8443/a\n", cloudMirror,
     url("https://mirror.example.org:8443/a/")},
    {"cloud mirror http", SettingsService::CloudImageMirrorKey, "http://mirror.example.org/",
     cloudMirror, {}},
    {"cloud mirror blank", SettingsService::CloudImageMirrorKey, "   ", cloudMirror, {}},
    {"cloud mirror bytes", SettingsService::CloudImageMirrorKey, QByteArray("https://m.example/"),
     cloudMirror, {}},
    {"package mirror absent", SettingsService::UbuntuPackageMirrorKey, {}, packageMirror, {}},
    {"package mirror without slash", SettingsService::UbuntuPackageMirrorKey,
     " https://mirror.example.org/ubuntu ", packageMirror, url("https://mirror.example.org/ubuntu")},
    {"package mirror with query", SettingsService::UbuntuPackageMirrorKey,
     "https://mirror.example.org/ubuntu?x=1", packageMirror, {}},
    {"previous roots absent", SettingsService::PreviousStorageRootBookmarksKey, {}, previousPaths,
     QStringList()},
    {"previous roots listed in order", SettingsService::PreviousStorageRootBookmarksKey,
     archiveOf({{"/b", "x"}, {"/a", "y"}, {"unresolved-1", "z"}}), previousPaths,
     QStringList({"/a", "/b"})},
    {"previous roots with a foreign entry", SettingsService::PreviousStorageRootBookmarksKey,
     UserDefaultsValue::Map{{"/a", QByteArray("y")}, {"/b", "text"}}, previousPaths, QStringList()},
    {"previous roots as a list", SettingsService::PreviousStorageRootBookmarksKey,
     UserDefaultsValue::List{QByteArray("y")}, previousPaths, QStringList()},
};

// One row of the mirror table: what the user typed, the mirror it gives (empty: none) and
// whether the field is flagged.
struct MirrorCase
{
    const char *name;
    const char *text;
    const char *mirror;
    bool flagged;
};

const MirrorCase mirrorCases[] = {
    {"https", "https://mirror.example.org/ubuntu", "https://mirror.example.org/ubuntu", false},
    {"upper-case scheme", "HTTPS://mirror.example.org/", "https://mirror.example.org/", false},
    {"port", "https://mirror.example.org:8443/", "https://mirror.example.org:8443/", false},
    {"IPv6 host", "https://[2001:db8::1]/ubuntu", "https://[2001:db8::1]/ubuntu", false},
    {"surrounding spaces", "  https://mirror.example.org/\n", "https://mirror.example.org/", false},
    {"empty", "", "", false},
    {"only white space", " \t\n ", "", false},
    {"http", "http://mirror.example.org/", "", true},
    {"ftp", "ftp://mirror.example.org/", "", true},
    {"file", "file:///srv/mirror", "", true},
    {"no scheme", "mirror.example.org/ubuntu", "", true},
    {"no host", "https:///ubuntu", "", true},
    {"user", "https://user@mirror.example.org/", "", true},
    {"user and password", "https://user:secret@mirror.example.org/", "", true},
    {"password only", "https://:secret@mirror.example.org/", "", true},
    {"empty user part", "https://@mirror.example.org/", "", true},
    {"query", "https://mirror.example.org/?suite=noble", "", true},
    {"empty query", "https://mirror.example.org/?", "", true},
    {"fragment", "https://mirror.example.org/#top", "", true},
    {"empty fragment", "https://mirror.example.org/#", "", true},
    {"space inside", "https://mirror.example.org/ubu ntu", "", true},
    {"line break inside", "https://mirror.example.org/\nubuntu", "", true},
    {"text", "not a url", "", true},
};

} // namespace

class SettingsServiceTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_counter = 0;

    QString freshPath(const QString &stem)
    {
        return m_dir.filePath(QStringLiteral("%1-%2").arg(stem).arg(++m_counter));
    }
    QString freshFolder()
    {
        const QString path = freshPath(QStringLiteral("folder"));
        QDir().mkpath(path);
        return path;
    }
    std::unique_ptr<UserDefaults> freshDefaults()
    {
        const QString path = freshPath(QStringLiteral("defaults")) + QStringLiteral(".json");
        return std::make_unique<UserDefaults>(path);
    }

private Q_SLOTS:
    void cleanup()
    {
        QDir(SettingsService::legacyStoragePath()).removeRecursively();
        QDir(AppSettings::defaultVMStoragePath()).removeRecursively();
    }

    void locationsStayUnderTheTestRoot()
    {
        QVERIFY(!Directories::testRoot().isEmpty());
        QVERIFY(SettingsService::legacyStoragePath().startsWith(Directories::testRoot() + u'/'));
        QVERIFY(SettingsService::legacyStoragePath().endsWith(
            QStringLiteral("/Library/Containers/com.pellmoor.halvane/Data/Documents/Halvane/VMs")));
        QVERIFY(AppSettings::defaultVMStoragePath().startsWith(Directories::testRoot() + u'/'));
    }

    void storagePathFallsBack_data()
    {
        QTest::addColumn<QVariant>("stored");  // invalid: absent
        QTest::addColumn<QStringList>("legacyEntries");
        QTest::addColumn<QString>("expected"); // "default", "legacy" or the stored path
        QTest::addColumn<bool>("keyStaysAbsent");

        QTest::newRow("absolute path") << QVariant(QStringLiteral("/srv/vms")) << QStringList()
                                       << QStringLiteral("/srv/vms") << false;
        QTest::newRow("nothing stored")
            << QVariant() << QStringList() << QStringLiteral("default") << true;
        QTest::newRow("relative path") << QVariant(QStringLiteral("srv/vms")) << QStringList()
                                       << QStringLiteral("default") << true;
        QTest::newRow("relative path, legacy with a bundle")
            << QVariant(QStringLiteral("~/vms")) << QStringList({QStringLiteral("Mac.halvane")})
            << QStringLiteral("legacy") << false;
        QTest::newRow("legacy with only hidden entries")
            << QVariant() << QStringList({QStringLiteral(".DS_Store"), QStringLiteral(".cloning-x")})
            << QStringLiteral("default") << true;
    }
    void storagePathFallsBack()
    {
        QFETCH(QVariant, stored);
        QFETCH(QStringList, legacyEntries);
        QFETCH(QString, expected);
        QFETCH(bool, keyStaysAbsent);

        const QString legacy = SettingsService::legacyStoragePath();
        for (const QString &entry : legacyEntries)
            QVERIFY(QDir().mkpath(QDir(legacy).filePath(entry)));
        auto defaults = freshDefaults();
        if (stored.isValid())
            defaults->setValue(SettingsService::StoragePathKey, stored.toString());
        SettingsService service(*defaults);

        const QString defaultPath = AppSettings::defaultVMStoragePath();
        const QString expectedPath = expected == QLatin1String("default") ? defaultPath
                                     : expected == QLatin1String("legacy") ? legacy
                                                                           : expected;
        QCOMPARE(service.storagePath(), expectedPath);
        QCOMPARE(defaults->contains(SettingsService::StoragePathKey), !keyStaysAbsent);
        if (!keyStaysAbsent)
            QCOMPARE(defaults->text(SettingsService::StoragePathKey, QString()), expectedPath);
        // The default folder is made on the way, never the stored one.
        QCOMPARE(QFileInfo(defaultPath).isDir(), expectedPath == defaultPath);
        QCOMPARE(service.storagePath(), expectedPath);
    }

    void storageFolderIsRememberedAndReopened()
    {
        const QString defaultsPath = freshPath(QStringLiteral("defaults"));
        const QString first = freshFolder();
        const QString second = freshFolder();
        const int totalBefore = Store::totalAccessCount();
        {
            UserDefaults defaults(defaultsPath);
            SettingsService service(defaults);
            QVERIFY(!service.updateStoragePath(QStringLiteral("relative/vms")));
            QVERIFY(defaults.keys().isEmpty());
            QCOMPARE(SettingsService::notAbsoluteStoragePathMessage(),
                     QStringLiteral("Storage location must be an absolute path."));

            QVERIFY(service.updateStoragePath(first));
            QCOMPARE(service.storagePath(), first);
            QCOMPARE(Store::resolveBookmark(*service.storagePathBookmark()).url, urlOfSettingsService(first));
            QVERIFY(service.previousStorageRootBookmarks().empty());
            QCOMPARE(Store::accessCount(urlOfSettingsService(first)), 1);
        }
        {
            // The next start: a new service over the same file reopens the folder; within
            // this process its access is already held and is not started again.
            UserDefaults defaults(defaultsPath);
            SettingsService service(defaults);
            QCOMPARE(service.storagePath(), first);
            QVERIFY(service.restoreStoragePathAccess().isComplete());
            QCOMPARE(Store::accessCount(urlOfSettingsService(first)), 1);

            // Changing folders archives the earlier one and keeps access to both.
            QVERIFY(service.updateStoragePath(second));
            QCOMPARE(service.storagePath(), second);
            QCOMPARE(Store::resolveBookmark(*service.storagePathBookmark()).url, urlOfSettingsService(second));
            QCOMPARE(service.previousStorageRootPaths(), QStringList({first}));
            QCOMPARE(service.previousStorageRootBookmarks().at(first), bookmarkOf(first));
            QVERIFY(service.restoreStoragePathAccess().isComplete());
            QCOMPARE(Store::accessCount(urlOfSettingsService(first)), 1);
            QCOMPARE(Store::accessCount(urlOfSettingsService(second)), 1);
            QVERIFY(SettingsService::retainedScopedURLs().contains(urlOfSettingsService(first)));
            QVERIFY(SettingsService::retainedScopedURLs().contains(urlOfSettingsService(second)));

            // Going back to the first folder archives the second; the archive only grows.
            QVERIFY(service.updateStoragePath(first));
            QCOMPARE(service.previousStorageRootPaths(), QStringList({first, second}));
        }
        QCOMPARE(Store::totalAccessCount(), totalBefore + 2);
    }

    void bookmarkArchive()
    {
        auto defaults = freshDefaults();
        SettingsService service(*defaults);
        const QString first = freshFolder();
        const QString second = freshFolder();

        service.setStoragePathBookmark(bookmarkOf(first));
        QVERIFY(service.previousStorageRootBookmarks().empty());
        // The same data again archives nothing.
        service.setStoragePathBookmark(bookmarkOf(first));
        QVERIFY(!defaults->contains(SettingsService::PreviousStorageRootBookmarksKey));

        // No bookmark archives the current one under its path and removes the key.
        service.setStoragePathBookmark(std::nullopt);
        QVERIFY(!defaults->contains(SettingsService::StoragePathBookmarkKey));
        QCOMPARE(service.previousStorageRootPaths(), QStringList({first}));

        // A bookmark that no longer resolves is archived under "unresolved-<UUID>", unlisted;
        // a stale one keeps its data unchanged under its path.
        const QString gone = freshFolder();
        service.setStoragePathBookmark(bookmarkOf(gone));
        QVERIFY(QDir(gone).removeRecursively());
        const QByteArray stale = remounted(bookmarkOf(second));
        service.setStoragePathBookmark(stale);
        service.setStoragePathBookmark(bookmarkOf(first));

        const std::map<QString, QByteArray> archive = service.previousStorageRootBookmarks();
        QCOMPARE(archive.size(), size_t(3));
        QCOMPARE(archive.at(first), bookmarkOf(first));
        QCOMPARE(archive.at(second), stale);
        const auto unresolved = std::find_if(archive.begin(), archive.end(), [](const auto &entry) {
            return entry.first.startsWith(QLatin1String("unresolved-"));
        });
        QVERIFY(unresolved != archive.end());
        QVERIFY(!QUuid::fromString(unresolved->first.mid(11)).isNull());
        QCOMPARE(unresolved->first.mid(11), unresolved->first.mid(11).toUpper());
        QCOMPARE(service.previousStorageRootPaths(), QStringList({first, second}));
    }

    void unreachableFoldersAreReportedNotReplaced()
    {
        auto defaults = freshDefaults();
        SettingsService service(*defaults);
        const QString moved = freshFolder();
        const QString vanished = freshFolder();
        const QString replaced = freshFolder();
        const QString current = freshFolder();

        // Earlier roots: one still there, one vanished, one replaced by a new folder of the
        // same name. Then the chosen folder moves away. No access was restored in between.
        service.setStoragePathBookmark(bookmarkOf(vanished));
        service.setStoragePathBookmark(bookmarkOf(replaced));
        service.setStoragePathBookmark(bookmarkOf(current));
        service.setStoragePath(moved);
        service.setStoragePathBookmark(bookmarkOf(moved));
        QVERIFY(QDir(vanished).removeRecursively());
        QVERIFY(QDir().rename(replaced, replaced + QStringLiteral("-old")));
        QVERIFY(QDir().mkdir(replaced));
        QVERIFY(QDir().rename(moved, moved + QStringLiteral("-elsewhere")));
        const QByteArray movedBookmark = *service.storagePathBookmark();
        const std::map<QString, QByteArray> archiveBefore = service.previousStorageRootBookmarks();
        QCOMPARE(archiveBefore.size(), size_t(3));

        const int totalBefore = Store::totalAccessCount();
        const SettingsService::StorageAccessReport report = service.restoreStoragePathAccess();
        QCOMPARE(report.storageFolder, Unreachable({moved, Status::missing}));
        std::map<QString, Status> unreachableRoots;
        for (const Unreachable &folder : report.previousStorageRoots)
            unreachableRoots.emplace(folder.path, folder.status);
        QCOMPARE(unreachableRoots,
                 (std::map<QString, Status>{{replaced, Status::replaced},
                                            {vanished, Status::missing}}));
        QVERIFY(!report.isComplete());

        // Nothing was swapped for something else: the path, the bookmark and the archive stay,
        // and access was started only to the folder that is still the same one.
        QCOMPARE(service.storagePath(), moved);
        QCOMPARE(service.storagePathBookmark(), movedBookmark);
        QCOMPARE(service.previousStorageRootBookmarks(), archiveBefore);
        QCOMPARE(Store::accessCount(urlOfSettingsService(current)), 1);
        QCOMPARE(Store::accessCount(urlOfSettingsService(replaced)), 0);
        QCOMPARE(Store::accessCount(urlOfSettingsService(moved)), 0);
        QCOMPARE(Store::totalAccessCount(), totalBefore + 1);

        // An unreadable stored bookmark is reported under the stored path.
        defaults->setValue(SettingsService::StoragePathBookmarkKey, QByteArray("junk"));
        QCOMPARE(service.restoreStoragePathAccess().storageFolder,
                 Unreachable({moved, Status::unreadable}));
    }

    void staleBookmarksAreRefreshedInPlace()
    {
        auto defaults = freshDefaults();
        SettingsService service(*defaults);
        const QString earlier = freshFolder();
        const QString current = freshFolder();
        defaults->setValue(SettingsService::PreviousStorageRootBookmarksKey,
                           archiveOf({{earlier, remounted(bookmarkOf(earlier))},
                                      {QStringLiteral("unresolved-X"), QByteArray("junk")}}));
        defaults->setValue(SettingsService::StoragePathBookmarkKey, remounted(bookmarkOf(current)));

        const SettingsService::StorageAccessReport report = service.restoreStoragePathAccess();
        QVERIFY(!report.storageFolder);
        QCOMPARE(report.previousStorageRoots,
                 QList<Unreachable>({{QStringLiteral("unresolved-X"), Status::unreadable}}));
        // Refreshed where they were: the current bookmark is not archived, the earlier entry
        // keeps its key, and the unresolved entry stays as it was.
        QCOMPARE(service.storagePathBookmark(), bookmarkOf(current));
        QCOMPARE(service.previousStorageRootBookmarks(),
                 (std::map<QString, QByteArray>{{earlier, bookmarkOf(earlier)},
                                                {QStringLiteral("unresolved-X"), QByteArray("junk")}}));
        QCOMPARE(Store::accessCount(urlOfSettingsService(current)), 1);
        QCOMPARE(Store::accessCount(urlOfSettingsService(earlier)), 1);
    }

    void accessStaysBalancedAcrossOperations()
    {
        const int totalBefore = Store::totalAccessCount();
        const int unbalancedBefore = Store::unbalancedStopCount();
        const qsizetype retainedBefore = SettingsService::retainedScopedURLs().size();

        auto defaults = freshDefaults();
        SettingsService service(*defaults);
        SettingsService other(*defaults);
        const QString storage = freshFolder();
        const QString disk = freshFolder();
        QVERIFY(service.updateStoragePath(storage));
        QVERIFY(service.updateStoragePath(freshFolder()));
        for (int i = 0; i < 3; ++i) {
            service.restoreStoragePathAccess();
            other.restoreStoragePathAccess();
        }
        // Retained access: one start per folder, never stopped.
        QCOMPARE(SettingsService::retainedScopedURLs().size(), retainedBefore + 2);
        QCOMPARE(Store::totalAccessCount(), totalBefore + 2);

        // An operation on a VM's own files begins and ends its access around the work,
        // also for a folder the service holds already.
        {
            Store::AccessToken token = Store::beginAccess(QMap<QString, QByteArray>{
                {disk, bookmarkOf(disk)}, {storage, bookmarkOf(storage)}});
            QCOMPARE(token.urls().size(), 2);
            QCOMPARE(Store::accessCount(urlOfSettingsService(storage)), 2);
            QCOMPARE(Store::totalAccessCount(), totalBefore + 4);
        }
        QCOMPARE(Store::accessCount(urlOfSettingsService(storage)), 1);
        QCOMPARE(Store::accessCount(urlOfSettingsService(disk)), 0);
        QCOMPARE(Store::totalAccessCount(), totalBefore + 2);
        QCOMPARE(Store::unbalancedStopCount(), unbalancedBefore);
    }

    void readers_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(std::size(readerCases)); ++i)
            QTest::newRow(readerCases[i].name) << i;
    }
    void readers()
    {
        QFETCH(int, index);
        const ReaderCase &row = readerCases[index];
        auto defaults = freshDefaults();
        if (row.stored)
            defaults->setValue(row.key, *row.stored);
        const SettingsService service(*defaults);
        QCOMPARE(row.read(service), row.expected);
        // Reading never rewrites a setting.
        QCOMPARE(defaults->value(row.key), row.stored);
    }

    void writers()
    {
        auto defaults = freshDefaults();
        SettingsService service(*defaults);
        QSignalSpy changed(&service, &SettingsService::settingChanged);

        service.setDismissedUpdateVersion(QStringLiteral("2.0"));
        QCOMPARE(defaults->text(SettingsService::DismissedUpdateVersionKey), QStringLiteral("2.0"));
        service.setDismissedUpdateVersion(QString());
        QVERIFY(!defaults->contains(SettingsService::DismissedUpdateVersionKey));
        service.setDismissedUpdateVersion(QStringLiteral("2.0"));
        service.setDismissedUpdateVersion(std::nullopt);
        QVERIFY(!defaults->contains(SettingsService::DismissedUpdateVersionKey));

        service.setLastUpdateCheckAt(checkedAt);
        QCOMPARE(defaults->date(SettingsService::LastUpdateCheckAtKey), checkedAt);
        service.setLastUpdateCheckAt(std::nullopt);
        QVERIFY(!defaults->contains(SettingsService::LastUpdateCheckAtKey));

        service.updateBackendMode(BackendMode::native);
        QCOMPARE(defaults->text(SettingsService::BackendModeKey), QStringLiteral("native"));

        // Out-of-range values are stored as given and read back as the default.
        service.setMCPServerPort(80);
        QCOMPARE(defaults->integer(SettingsService::MCPServerPortKey), 80);
        QCOMPARE(service.mcpServerPort(), 59800);

        service.updateLastImageImportFailureLog(QStringLiteral("qemu-img: broken"));
        QCOMPARE(service.lastImageImportFailureLog(), QStringLiteral("qemu-img: broken"));
        service.updateLastImageImportFailureLog(QString());
        QCOMPARE(service.lastImageImportFailureLog(), std::nullopt);

        // Changes made through the defaults by anyone reach every service over them.
        defaults->setValue(SettingsService::BatteryGuardEnabledKey, true);
        QCOMPARE(changed.size(), 11);
        QCOMPARE(changed.last().first().toString(), SettingsService::BatteryGuardEnabledKey);
    }

    void mirrorAddresses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("mirror");
        QTest::addColumn<bool>("flagged");
        for (const MirrorCase &row : mirrorCases)
            QTest::newRow(row.name) << QString::fromUtf8(row.text) << QString::fromUtf8(row.mirror)
                                    << row.flagged;
    }
    void mirrorAddresses()
    {
        QFETCH(QString, text);
        QFETCH(QString, mirror);
        QFETCH(bool, flagged);
        const std::optional<QUrl> expected =
            mirror.isEmpty() ? std::nullopt : std::optional<QUrl>(QUrl(mirror));
        QCOMPARE(DownloadMirrorPreferences::validated(text), expected);
        QCOMPARE(LinuxCloudSetupValidation::packageMirror(text), expected);
        QCOMPARE(DownloadMirrorPreferences::isInvalid(text), flagged);
    }
};

HALVANE_TEST_MAIN(SettingsServiceTest)
#include "tst_settingsservice.moc"
