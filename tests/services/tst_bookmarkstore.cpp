/*
 * Tests a store that turns local file URLs into bookmark byte strings and resolves them back,
 * reporting an item as resolved, stale, missing, replaced or unreadable. The bookmarks are JSON
 * documents, so the tests edit single members (device, inode, type, version, path) to imitate
 * remounts and damaged input. The access tests read process-wide counters (total access, per-URL
 * access, unbalanced stops) before acting and compare against those baselines, so the checks hold
 * whatever earlier tests left behind. Every test that needs a folder takes a new one from
 * freshFolder, so no two tests share an item.
 */
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "core/logging/Logger.h"
#include "services/storage/SecurityScopedBookmarkStore.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

using namespace halvane;
using Store = SecurityScopedBookmarkStore;
using Status = Store::Resolution::Status;

namespace {

// Bookmarks are made from and resolve to local-file URLs, so every expected URL goes through this
// same conversion.
QUrl urlOf(const QString &path)
{
    return QUrl::fromLocalFile(path);
}

// The bookmark with one member of its document changed.
QByteArray edited(const QByteArray &bookmark, const QString &key, JsonValue value)
{
    // The input must be a bookmark whose document is a JSON object, because the object pointer is
    // used without a check; the edited document is written back compactly.
    JsonValue document = parseJson(bookmark);
    (*document.object())[key] = std::move(value);
    return writeJson(document, JsonFormat::Compact);
}

} // namespace

class BookmarkStoreTest : public QObject
{
    Q_OBJECT

private:
    // Every folder, file and link the tests make lives under this directory.
    QTemporaryDir m_dir;
    // Suffix for folder names; it only grows, so a name freed by a rename is never handed out
    // again.
    int m_counter = 0;

    QString freshFolder()
    {
        // The pre-increment makes the first call give folder-1, the second folder-2, and so on.
        const QString path = m_dir.filePath(QStringLiteral("folder-%1").arg(++m_counter));
        QDir().mkpath(path);
        return path;
    }

private Q_SLOTS:
    void bookmarksResolveToTheSameItem()
    {
        const QString folder = freshFolder();
        const QString file = QDir(folder).filePath(QStringLiteral("disk.img"));
        // Opening for writing creates the empty file; the temporary QFile closes it at the end of
        // the statement.
        QFile(file).open(QIODevice::WriteOnly);
        // The third form checks normalisation: "folder/./" must resolve to the cleaned "folder"
        // URL.
        for (const QString &path : QStringList{folder, file, folder + QStringLiteral("/./")}) {
            const std::optional<QByteArray> bookmark = Store::makeBookmark(urlOf(path));
            QVERIFY(bookmark);
            const Store::Resolution resolution = Store::resolveBookmark(*bookmark);
            QCOMPARE(resolution.status, Status::resolved);
            QCOMPARE(resolution.url, urlOf(QDir::cleanPath(path)));
            // An unchanged item resolves with no refreshed bookmark to store.
            QCOMPARE(resolution.refreshedBookmark, std::nullopt);
        }
    }

    void noBookmarkForMissingOrRelativeItems()
    {
        // A path that does not exist, a relative URL and a non-file scheme all yield no bookmark.
        QCOMPARE(Store::makeBookmark(urlOf(m_dir.filePath(QStringLiteral("absent")))), std::nullopt);
        QCOMPARE(Store::makeBookmark(QUrl(QStringLiteral("relative/path"))), std::nullopt);
        QCOMPARE(Store::makeBookmark(QUrl(QStringLiteral("https://example.org/x"))), std::nullopt);
    }

    void movedAndReplacedItemsDoNotResolve()
    {
        const QString moved = freshFolder();
        const QByteArray movedBookmark = *Store::makeBookmark(urlOf(moved));
        QVERIFY(QDir().rename(moved, moved + QStringLiteral("-elsewhere")));
        Store::Resolution resolution = Store::resolveBookmark(movedBookmark);
        QCOMPARE(resolution.status, Status::missing);
        // A missing item still reports the path recorded in the bookmark, not the new name.
        QCOMPARE(resolution.url, urlOf(moved));
        QVERIFY(!resolution.isResolved());

        // A new folder under the old name is another item (the old one still exists, so the
        // new one cannot have its inode).
        const QString replaced = freshFolder();
        const QByteArray replacedBookmark = *Store::makeBookmark(urlOf(replaced));
        QVERIFY(QDir().rename(replaced, replaced + QStringLiteral("-old")));
        QVERIFY(QDir().mkdir(replaced));
        resolution = Store::resolveBookmark(replacedBookmark);
        QCOMPARE(resolution.status, Status::replaced);
        QCOMPARE(resolution.url, urlOf(replaced));
        // Unlike a stale item, a replaced one gets no refreshed bookmark.
        QCOMPARE(resolution.refreshedBookmark, std::nullopt);

        // A symbolic link now leading to another folder is a replacement too.
        const QString target = freshFolder();
        const QString link = m_dir.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(target, link));
        const QByteArray linkBookmark = *Store::makeBookmark(urlOf(link));
        // While the link still leads to the first folder, its bookmark resolves normally.
        QCOMPARE(Store::resolveBookmark(linkBookmark).status, Status::resolved);
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link(freshFolder(), link));
        QCOMPARE(Store::resolveBookmark(linkBookmark).status, Status::replaced);
    }

    void anotherDeviceNumberIsStaleAndRefreshed()
    {
        const QString folder = freshFolder();
        const QByteArray bookmark = *Store::makeBookmark(urlOf(folder));
        // Reads the recorded device number so the forged copy can differ from it by exactly one.
        const quint64 device = *parseJson(bookmark).find(QStringLiteral("device"))->toUInt64();
        // Same path and inode with device + 1 imitates the volume being mounted again under
        // another device number.
        const QByteArray remounted = edited(bookmark, QStringLiteral("device"), JsonValue(device + 1));

        const Store::Resolution resolution = Store::resolveBookmark(remounted);
        QCOMPARE(resolution.status, Status::stale);
        // Stale counts as resolved: the item is used and a refreshed bookmark is offered for
        // saving.
        QVERIFY(resolution.isResolved());
        QCOMPARE(resolution.url, urlOf(folder));
        QVERIFY(resolution.refreshedBookmark);
        QCOMPARE(Store::resolveBookmark(*resolution.refreshedBookmark).status, Status::resolved);

        // With the recorded inode no longer matching the folder's, the same path is treated as
        // another item.
        const QByteArray otherInode = edited(bookmark, QStringLiteral("inode"), JsonValue(quint64(1)));
        QCOMPARE(Store::resolveBookmark(otherInode).status, Status::replaced);
    }

    void unreadableBookmarks_data()
    {
        QTest::addColumn<QByteArray>("bookmark");
        // A valid bookmark of the temporary directory; each edited row below changes exactly one
        // member of it.
        const QByteArray good = *Store::makeBookmark(urlOf(m_dir.path()));
        QTest::newRow("empty") << QByteArray();
        // The explicit length keeps the embedded null bytes, which a plain literal would cut off.
        QTest::newRow("not JSON") << QByteArray("book\0\0\0\0mark", 12);
        QTest::newRow("JSON array") << QByteArray("[]");
        QTest::newRow("another type") << edited(good, QStringLiteral("type"), "com.example.bookmark");
        QTest::newRow("a later version") << edited(good, QStringLiteral("version"), 2);
        QTest::newRow("relative path") << edited(good, QStringLiteral("path"), "tmp/x");
        QTest::newRow("unclean path") << edited(good, QStringLiteral("path"), "/tmp/../etc");
        QTest::newRow("negative inode") << edited(good, QStringLiteral("inode"), -1);
        // Padding one member to MaximumBookmarkSize characters pushes the whole document past the
        // limit while every member stays valid.
        QTest::newRow("too long") << edited(good, QStringLiteral("kind"),
                                             QString(Store::MaximumBookmarkSize, u'x'));
    }
    void unreadableBookmarks()
    {
        QFETCH(QByteArray, bookmark);
        const Store::Resolution resolution = Store::resolveBookmark(bookmark);
        QCOMPARE(resolution.status, Status::unreadable);
        // An unreadable bookmark yields no URL, whereas missing and replaced items keep their
        // recorded one.
        QVERIFY(resolution.url.isEmpty());
    }

    void beginAccessHoldsTheResolvedItems()
    {
        const QString first = freshFolder();
        const QString second = freshFolder();
        const QString gone = freshFolder();
        // Four entries: two good bookmarks, one whose folder is deleted next, and one that is not
        // a bookmark at all.
        QMap<QString, QByteArray> bookmarks{{first, *Store::makeBookmark(urlOf(first))},
                                            {second, *Store::makeBookmark(urlOf(second))},
                                            {gone, *Store::makeBookmark(urlOf(gone))},
                                            {QStringLiteral("/not/a/bookmark"), QByteArray("junk")}};
        QVERIFY(QDir(gone).removeRecursively());
        // Baselines, because these counters are shared by the whole process.
        const int totalBefore = Store::totalAccessCount();
        const int unbalancedBefore = Store::unbalancedStopCount();

        LogCapture capture;
        {
            Store::AccessToken token = Store::beginAccess(bookmarks);
            // The token holds only the two items that resolved; the other two are logged and
            // skipped.
            QCOMPARE(token.urls(), QList<QUrl>({urlOf(first), urlOf(second)}));
            QCOMPARE(capture.messages(Store::LogCategory),
                     QStringList({QStringLiteral("Could not resolve bookmark for /not/a/bookmark"),
                                  QStringLiteral("Could not resolve bookmark for %1").arg(gone)}));
            QVERIFY(capture.entries().first().level == LogLevel::Error);
            QCOMPARE(Store::accessCount(urlOf(first)), 1);
            // Two accesses were started, one for each resolved item.
            QCOMPARE(Store::totalAccessCount(), totalBefore + 2);

            // Moving the token moves the access; nothing ends twice.
            Store::AccessToken moved = std::move(token);
            // The moved-from token reports no URLs, so destroying it cannot end the access a
            // second time.
            QVERIFY(token.urls().isEmpty());
            moved.end();
            QVERIFY(moved.urls().isEmpty());
            // Ending the token returns the total to the baseline; the second end below does
            // nothing, which the unchanged unbalanced-stop count at the end confirms.
            QCOMPARE(Store::totalAccessCount(), totalBefore);
            moved.end();

            // A std::map is accepted as well as a QMap; the count is 1 again because the earlier
            // access has ended.
            Store::AccessToken again = Store::beginAccess(
                std::map<QString, QByteArray>{{first, bookmarks.value(first)}});
            QCOMPARE(Store::accessCount(urlOf(first)), 1);
        } // destroying a token ends it
        // Leaving the block destroys all three tokens, but only the last one still held an access.
        QCOMPARE(Store::accessCount(urlOf(first)), 0);
        QCOMPARE(Store::totalAccessCount(), totalBefore);
        QCOMPARE(Store::unbalancedStopCount(), unbalancedBefore);
    }

    void aTokenWithoutResolvedItemsHoldsNothing()
    {
        const int totalBefore = Store::totalAccessCount();
        LogCapture capture;
        Store::AccessToken token = Store::beginAccess(
            QMap<QString, QByteArray>{{QStringLiteral("/a"), QByteArray("x")}});
        // Nothing resolved, so the token is empty and ending it leaves the total unchanged.
        QVERIFY(token.urls().isEmpty());
        token.end();
        QCOMPARE(Store::totalAccessCount(), totalBefore);
        // An empty map gives an empty token.
        QVERIFY(Store::beginAccess(QMap<QString, QByteArray>{}).urls().isEmpty());
    }

    void unbalancedStopsAreCounted()
    {
        const QUrl url = urlOf(freshFolder());
        const int before = Store::unbalancedStopCount();
        QVERIFY(Store::startAccessing(url));
        QVERIFY(Store::startAccessing(url));
        // Starts nest: two starts on one URL give a count of 2.
        QCOMPARE(Store::accessCount(url), 2);
        Store::stopAccessing(url);
        Store::stopAccessing(url);
        LogCapture capture;
        // The third stop has no start to match: the count stays at 0, the unbalanced counter rises
        // by one and one message is logged.
        Store::stopAccessing(url);
        QCOMPARE(Store::accessCount(url), 0);
        QCOMPARE(Store::unbalancedStopCount(), before + 1);
        QCOMPARE(capture.messages(Store::LogCategory).size(), 1);
        // Only local files can be accessed; a web URL is refused.
        QVERIFY(!Store::startAccessing(QUrl(QStringLiteral("https://example.org/"))));
    }
};

HALVANE_TEST_MAIN(BookmarkStoreTest)
#include "tst_bookmarkstore.moc"
