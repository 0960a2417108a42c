#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <map>
#include <optional>

namespace halvane {

// Bookmarks of files and folders the user chose, and access to them for the length of one
// operation.
//
// A bookmark records the item's absolute path and its identity on disk (device, inode, kind
// and, where the file system reports it, its birth time). Resolving it checks that the same
// item is still at that path: an item that was moved away is reported missing and one that
// was replaced by another is reported replaced; neither resolves, so a bookmark never
// silently leads to something else. An item whose volume came back under another device
// number resolves as stale, with a refreshed bookmark.
//
// Security-scoped access has no meaning on Linux; starting and stopping it are counted
// no-ops, kept so the call structure stays and unbalanced calls show in tests.
//
// All functions are thread-safe.
class SecurityScopedBookmarkStore final
{
public:
    static inline const QString LogCategory = QStringLiteral("BookmarkStore");
    // Longer data is not a bookmark of ours.
    static constexpr qsizetype MaximumBookmarkSize = 64 * 1024;

    // Access to the URLs it holds, started by beginAccess(). Ending it (or destroying it)
    // stops access to every URL in order and empties the list, so ending twice does nothing.
    class AccessToken
    {
    public:
        AccessToken() = default;
        // Takes over URLs whose access the caller started.
        explicit AccessToken(QList<QUrl> urls) : m_urls(std::move(urls)) {}
        ~AccessToken() { end(); }
        AccessToken(AccessToken &&other) noexcept : m_urls(std::exchange(other.m_urls, {})) {}
        AccessToken &operator=(AccessToken &&other) noexcept;
        AccessToken(const AccessToken &) = delete;
        AccessToken &operator=(const AccessToken &) = delete;

        // In the order access was started.
        const QList<QUrl> &urls() const { return m_urls; }
        void end();

    private:
        QList<QUrl> m_urls;
    };

    struct Resolution
    {
        enum class Status {
            resolved,   // the same item is at the recorded path
            stale,      // the same item, but the bookmark should be replaced by refreshedBookmark
            unreadable, // not a bookmark of ours
            missing,    // nothing reachable at the recorded path (moved, deleted, no access)
            replaced,   // another item is at the recorded path now
        };

        Status status = Status::unreadable;
        // The item (resolved, stale) or where it was (missing, replaced); empty when unreadable.
        QUrl url;
        // Only for stale, and only when a new bookmark could be made.
        std::optional<QByteArray> refreshedBookmark;

        bool isResolved() const { return status == Status::resolved || status == Status::stale; }
        static QString toString(Status status);
    };

    // A bookmark of the existing item at `url`, a local file URL with an absolute path;
    // nothing when there is no such item. The path is kept as given (cleaned), symbolic links
    // included; the identity is that of the item the path leads to.
    static std::optional<QByteArray> makeBookmark(const QUrl &url);
    static Resolution resolveBookmark(const QByteArray &bookmark);

    // Resolves every bookmark (path → bookmark data) and starts access to each resolved URL,
    // in key order. A bookmark that does not resolve is logged with its path and skipped; a
    // refreshed bookmark is not stored anywhere.
    static AccessToken beginAccess(const QMap<QString, QByteArray> &bookmarksByPath);
    static AccessToken beginAccess(const std::map<QString, QByteArray> &bookmarksByPath);

    // Start and stop security-scoped access to `url`. Starting succeeds for a local file URL
    // with an absolute path. A stop without a start is counted in unbalancedStopCount().
    static bool startAccessing(const QUrl &url);
    static void stopAccessing(const QUrl &url);

    // Starts minus stops for `url`, and over all URLs.
    static int accessCount(const QUrl &url);
    static int totalAccessCount();
    static int unbalancedStopCount();
};

} // namespace halvane
