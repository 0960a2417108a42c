/*
 * Records a local file or folder as a small JSON bookmark: its clean absolute path plus the
 * identity statx reports for it (device, inode, kind and, where the file system has it, birth
 * time). Resolving reads the path again and compares the identities: the item is missing, replaced
 * by another, resolved, or stale when only the device number changed, in which case a refreshed
 * bookmark is returned. Separately, one process-wide ledger behind a mutex counts startAccessing
 * and stopAccessing calls per path and reports stops that had no matching start. An AccessToken
 * holds the URLs whose access it started and stops each of them exactly once, when ended or when
 * moved over.
 */
#include "services/storage/SecurityScopedBookmarkStore.h"

#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "core/logging/Logger.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace halvane {

namespace {

// Written into every bookmark and checked on decoding; a bookmark with another type or version
// does not resolve.
const QString BookmarkType = QStringLiteral("com.halvane.bookmark");
constexpr int BookmarkVersion = 1;

const Logger &bookmarkLog()
{
    static const Logger logger(SecurityScopedBookmarkStore::LogCategory);
    return logger;
}

struct Identity
{
    quint64 device = 0;
    quint64 inode = 0;
    QString kind;
    std::optional<qint64> birthSeconds;
    std::optional<qint64> birthNanoseconds;
};

// statx is called with flags of zero and so follows symbolic links; a link never reaches here, and
// sockets, devices and pipes all come out as "other".
QString kindOf(quint32 mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("directory");
    if (S_ISREG(mode))
        return QStringLiteral("file");
    return QStringLiteral("other");
}

// The identity of the item the path leads to (symbolic links followed).
std::optional<Identity> identify(const QString &path)
{
    struct statx status {};
    const QByteArray encoded = QFile::encodeName(path);
    if (::statx(AT_FDCWD, encoded.constData(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &status) != 0)
        return std::nullopt;
    Identity identity;
    // makedev joins the two halves into one number, in the form stat reports as st_dev.
    identity.device = quint64(makedev(status.stx_dev_major, status.stx_dev_minor));
    identity.inode = quint64(status.stx_ino);
    identity.kind = kindOf(status.stx_mode);
    // The kernel leaves STATX_BTIME out of the returned mask when the file system does not report
    // a birth time, so both birth fields stay empty together.
    if (status.stx_mask & STATX_BTIME) {
        identity.birthSeconds = qint64(status.stx_btime.tv_sec);
        identity.birthNanoseconds = qint64(status.stx_btime.tv_nsec);
    }
    return identity;
}

QByteArray encodeBookmark(const QString &path, const Identity &identity)
{
    JsonObjectBuilder builder;
    builder.set(QStringLiteral("type"), JsonValue(BookmarkType))
        .set(QStringLiteral("version"), JsonValue(BookmarkVersion))
        .set(QStringLiteral("path"), JsonValue(path))
        .set(QStringLiteral("device"), JsonValue(identity.device))
        .set(QStringLiteral("inode"), JsonValue(identity.inode))
        .set(QStringLiteral("kind"), JsonValue(identity.kind));
    if (identity.birthSeconds) {
        builder.set(QStringLiteral("birthSeconds"), JsonValue(*identity.birthSeconds))
            .set(QStringLiteral("birthNanoseconds"), JsonValue(*identity.birthNanoseconds));
    }
    return writeJson(builder.value(), JsonFormat::Compact);
}

struct Recorded
{
    QString path;
    Identity identity;
};

std::optional<Recorded> decodeBookmark(const QByteArray &bookmark)
{
    // Empty input and anything larger than MaximumBookmarkSize are rejected before parsing, which
    // bounds the parsing work.
    if (bookmark.isEmpty() || bookmark.size() > SecurityScopedBookmarkStore::MaximumBookmarkSize)
        return std::nullopt;
    // A missing key or a value of the wrong type raises an Error in the reader, and any such Error
    // makes the bookmark undecodable rather than escaping.
    try {
        const JsonValue document = parseJson(bookmark);
        const JsonObjectReader reader(document);
        if (reader.required<QString>(QStringLiteral("type")) != BookmarkType
            || reader.required<qint64>(QStringLiteral("version")) != BookmarkVersion)
            return std::nullopt;
        Recorded recorded;
        recorded.path = reader.required<QString>(QStringLiteral("path"));
        // The path must already be in clean form: "/a/../b" is rejected because cleanPath turns it
        // into "/b".
        if (!QDir::isAbsolutePath(recorded.path) || QDir::cleanPath(recorded.path) != recorded.path)
            return std::nullopt;
        recorded.identity.device = reader.required<quint64>(QStringLiteral("device"));
        recorded.identity.inode = reader.required<quint64>(QStringLiteral("inode"));
        recorded.identity.kind = reader.required<QString>(QStringLiteral("kind"));
        recorded.identity.birthSeconds = reader.optional<qint64>(QStringLiteral("birthSeconds"));
        recorded.identity.birthNanoseconds = reader.optional<qint64>(QStringLiteral("birthNanoseconds"));
        // Birth fields come in pairs, as encodeBookmark writes them; exactly one of the two makes
        // the bookmark undecodable.
        if (recorded.identity.birthSeconds.has_value() != recorded.identity.birthNanoseconds.has_value())
            return std::nullopt;
        return recorded;
    } catch (const Error &) {
        return std::nullopt;
    }
}

// The device is left out here on purpose: resolveBookmark reports a device change alone as stale
// rather than replaced. The inode and kind must match, and the birth time counts only when both
// sides have one; for example, inode 42 as a file on both sides but with different birth seconds
// answers false.
bool sameItem(const Identity &recorded, const Identity &current)
{
    if (recorded.inode != current.inode || recorded.kind != current.kind)
        return false;
    // An inode number freed by a deleted item can be given to a new one; the birth time
    // tells them apart where the file system keeps it.
    if (recorded.birthSeconds && current.birthSeconds)
        return *recorded.birthSeconds == *current.birthSeconds
               && *recorded.birthNanoseconds == *current.birthNanoseconds;
    return true;
}

std::optional<QString> absoluteLocalPath(const QUrl &url)
{
    if (!url.isLocalFile())
        return std::nullopt;
    const QString path = url.toLocalFile();
    if (!QDir::isAbsolutePath(path))
        return std::nullopt;
    // Cleaning makes "/x/./y" and "/x/y" the same ledger key.
    return QDir::cleanPath(path);
}

// counts holds only paths with at least one open access, total is their sum, and unbalancedStops
// counts stops that matched no open access.
struct AccessLedger
{
    std::mutex mutex;
    QHash<QString, int> counts;
    int total = 0;
    int unbalancedStops = 0;
};

AccessLedger &ledger()
{
    static AccessLedger instance;
    return instance;
}

// Works on any range of path and bookmark pairs. A bookmark that does not resolve is logged and
// skipped, and a URL that startAccessing refuses is skipped without a log; the token holds only
// the URLs that were started, so each one is stopped exactly once.
template<typename Entries>
SecurityScopedBookmarkStore::AccessToken beginAccessTo(const Entries &entries)
{
    QList<QUrl> urls;
    for (const auto &[path, bookmark] : entries) {
        const SecurityScopedBookmarkStore::Resolution resolution =
            SecurityScopedBookmarkStore::resolveBookmark(bookmark);
        if (!resolution.isResolved()) {
            bookmarkLog().error(QStringLiteral("Could not resolve bookmark for %1").arg(path));
            continue;
        }
        if (SecurityScopedBookmarkStore::startAccessing(resolution.url))
            urls.append(resolution.url);
    }
    return SecurityScopedBookmarkStore::AccessToken(std::move(urls));
}

} // namespace

SecurityScopedBookmarkStore::AccessToken &
SecurityScopedBookmarkStore::AccessToken::operator=(AccessToken &&other) noexcept
{
    // The token's own accesses end before it takes the other's, and the other is left empty so
    // that ending it later stops nothing twice. Assigning a token to itself keeps its accesses
    // open.
    if (this != &other) {
        end();
        m_urls = std::exchange(other.m_urls, {});
    }
    return *this;
}

void SecurityScopedBookmarkStore::AccessToken::end()
{
    // The list is emptied before stopping, so a second call to end stops nothing.
    const QList<QUrl> urls = std::exchange(m_urls, {});
    for (const QUrl &url : urls)
        stopAccessing(url);
}

QString SecurityScopedBookmarkStore::Resolution::toString(Status status)
{
    switch (status) {
    case Status::resolved: return QStringLiteral("resolved");
    case Status::stale: return QStringLiteral("stale");
    case Status::unreadable: return QStringLiteral("unreadable");
    case Status::missing: return QStringLiteral("missing");
    case Status::replaced: return QStringLiteral("replaced");
    }
    // Reached only for a value outside the named enumerators.
    return {};
}

std::optional<QByteArray> SecurityScopedBookmarkStore::makeBookmark(const QUrl &url)
{
    const std::optional<QString> path = absoluteLocalPath(url);
    // A non-local or relative URL, or an item statx cannot read (for example one that does not
    // exist), makes no bookmark.
    if (!path)
        return std::nullopt;
    const std::optional<Identity> identity = identify(*path);
    if (!identity)
        return std::nullopt;
    return encodeBookmark(*path, *identity);
}

SecurityScopedBookmarkStore::Resolution SecurityScopedBookmarkStore::resolveBookmark(const QByteArray &bookmark)
{
    Resolution resolution;
    const std::optional<Recorded> recorded = decodeBookmark(bookmark);
    // An undecodable bookmark is returned exactly as default-constructed, with no URL.
    if (!recorded)
        return resolution;
    // The URL is set before the checks, so missing and replaced results still name the recorded
    // path.
    resolution.url = QUrl::fromLocalFile(recorded->path);

    const std::optional<Identity> current = identify(recorded->path);
    if (!current) {
        resolution.status = Resolution::Status::missing;
        return resolution;
    }
    if (!sameItem(recorded->identity, *current)) {
        resolution.status = Resolution::Status::replaced;
        return resolution;
    }
    // Example: inode 42 with the same kind and birth time but a new device number is stale, and
    // the refreshed bookmark carries the new device.
    if (recorded->identity.device != current->device) {
        // The same inode and birth on another device number: the volume was mounted again.
        resolution.status = Resolution::Status::stale;
        resolution.refreshedBookmark = encodeBookmark(recorded->path, *current);
        return resolution;
    }
    resolution.status = Resolution::Status::resolved;
    return resolution;
}

SecurityScopedBookmarkStore::AccessToken
SecurityScopedBookmarkStore::beginAccess(const QMap<QString, QByteArray> &bookmarksByPath)
{
    return beginAccessTo(bookmarksByPath.asKeyValueRange());
}

SecurityScopedBookmarkStore::AccessToken
SecurityScopedBookmarkStore::beginAccess(const std::map<QString, QByteArray> &bookmarksByPath)
{
    return beginAccessTo(bookmarksByPath);
}

bool SecurityScopedBookmarkStore::startAccessing(const QUrl &url)
{
    // Only the ledger counts change; false comes back only for a URL that is not an absolute local
    // path.
    const std::optional<QString> path = absoluteLocalPath(url);
    if (!path)
        return false;
    AccessLedger &l = ledger();
    std::lock_guard lock(l.mutex);
    // operator[] inserts a count of zero for a new path before the increment.
    ++l.counts[*path];
    ++l.total;
    return true;
}

void SecurityScopedBookmarkStore::stopAccessing(const QUrl &url)
{
    const std::optional<QString> path = absoluteLocalPath(url);
    AccessLedger &l = ledger();
    {
        std::lock_guard lock(l.mutex);
        // A URL with no usable path is treated like a path with no open access, so it counts as
        // unbalanced.
        auto it = path ? l.counts.find(*path) : l.counts.end();
        if (it != l.counts.end()) {
            // The entry is erased at zero so the map holds only open paths, and accessCount falls
            // back to zero for it.
            if (--it.value() == 0)
                l.counts.erase(it);
            --l.total;
            return;
        }
        ++l.unbalancedStops;
    }
    // The warning is logged after the lock is released, so logging does not hold up other callers.
    bookmarkLog().warning(QStringLiteral("Stopped security-scoped access to %1 without starting it")
                      .arg(url.toDisplayString()));
}

int SecurityScopedBookmarkStore::accessCount(const QUrl &url)
{
    const std::optional<QString> path = absoluteLocalPath(url);
    if (!path)
        return 0;
    AccessLedger &l = ledger();
    std::lock_guard lock(l.mutex);
    // value gives zero for a path with no open access.
    return l.counts.value(*path);
}

int SecurityScopedBookmarkStore::totalAccessCount()
{
    AccessLedger &l = ledger();
    std::lock_guard lock(l.mutex);
    return l.total;
}

int SecurityScopedBookmarkStore::unbalancedStopCount()
{
    AccessLedger &l = ledger();
    std::lock_guard lock(l.mutex);
    return l.unbalancedStops;
}

} // namespace halvane
