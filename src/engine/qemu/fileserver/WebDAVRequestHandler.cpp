/*
 * Turns a parsed WebDAV request into a response for the shares of one WebDAVShareTable. handle
 * answers OPTIONS directly, repeats the early checks of rejectBeforeBody, resolves the path into
 * the server root, the token root or an item inside a share, and passes that to one method per
 * verb. Access inside a share goes through the WebDAVFileInfo functions that open beneath the
 * share's root, and XML goes through WebDAVPropfindXML. Listing a writable folder also clears
 * stale temporary entries through removeIfStale.
 */
#include "engine/qemu/fileserver/WebDAVRequestHandler.h"

#include "core/async/Clock.h"
#include "engine/network/IntegerText.h"
#include "engine/qemu/fileserver/WebDAVFileInfo.h"
#include "engine/qemu/fileserver/WebDAVPropfindXML.h"

#include <QFile>

#include <algorithm>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace halvane {

namespace {

using Resolved = WebDAVShareTable::Resolved;
namespace Info = WebDAVFileInfo;

const QString xmlContentType = QStringLiteral("text/xml; charset=\"utf-8\"");

std::map<QString, QString> xmlHeaders()
{
    return {{QStringLiteral("Content-Type"), xmlContentType}};
}

bool isWhiteSpace(QChar c)
{
    // Only tabs and Unicode space separators count, so line breaks are kept: "\t 0-9 " trims to
    // "0-9".
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimWhiteSpace(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isWhiteSpace(text[begin]))
        ++begin;
    while (end > begin && isWhiteSpace(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

std::optional<quint64> readNumber(const QString &text)
{
    // Decimal only, up to the largest quint64; nothing comes back for text the parser does not
    // accept.
    return integerText::parseUnsigned(text, 10, std::numeric_limits<quint64>::max());
}

WebDAVResourceInfo describeResource(const QString &href, const QString &displayName, const Info::Metadata &metadata)
{
    // Field order follows WebDAVResourceInfo: href, display name, collection flag, length,
    // modified, created.
    return {href, displayName, metadata.isCollection, metadata.contentLength, metadata.modified,
            metadata.created};
}

// The names in a folder sorted by their UTF-8 bytes, which is Unicode scalar order.
QList<QByteArray> sortedEntries(int folder)
{
    QList<QByteArray> names = Info::entries(folder);
    std::stable_sort(names.begin(), names.end());
    return names;
}

bool isTemporaryName(const QString &name)
{
    // Entries with these prefixes are hidden from listings and may be cleared by removeIfStale.
    return name.startsWith(WebDAVRequestHandler::uploadPrefix)
        || name.startsWith(WebDAVRequestHandler::replacedPrefix);
}

} // namespace

const QStringList &WebDAVRequestHandler::allowedMethods()
{
    // Shared by the Allow header of OPTIONS and of the 405 answer, so the two agree.
    static const QStringList methods{
        QStringLiteral("OPTIONS"), QStringLiteral("GET"),      QStringLiteral("HEAD"),
        QStringLiteral("PUT"),     QStringLiteral("DELETE"),   QStringLiteral("PROPFIND"),
        QStringLiteral("PROPPATCH"), QStringLiteral("MKCOL"),  QStringLiteral("COPY"),
        QStringLiteral("MOVE"),    QStringLiteral("LOCK"),     QStringLiteral("UNLOCK")};
    return methods;
}

const QStringList &WebDAVRequestHandler::refusedFileNames()
{
    static const QStringList names{QStringLiteral("desktop.ini"), QStringLiteral("thumbs.db")};
    return names;
}

// A null clock means the system clock; a given clock is held by pointer and must outlive the
// handler.
WebDAVRequestHandler::WebDAVRequestHandler(WebDAVShareTable table, const Clock *clock)
    : m_table(std::move(table)), m_clock(clock ? clock : &Clock::system())
{
}

QDateTime WebDAVRequestHandler::now() const
{
    return m_clock->now();
}

std::optional<WebDAVResponse> WebDAVRequestHandler::rejectBeforeBody(const HTTPRequestHead &head) const
{
    // OPTIONS passes on any path, so a client can probe the server without a valid one.
    if (head.method == QLatin1String("OPTIONS"))
        return std::nullopt;
    // The method is checked before the path, so an unknown method gets 405 even on a path that
    // would not resolve.
    if (!allowedMethods().contains(head.method))
        return WebDAVResponse::make(405, {{QStringLiteral("Allow"), allowedMethods().join(QStringLiteral(", "))}});
    // A Content-Length header that is present but not a valid length is refused before any body is
    // read.
    if (head.header(QStringLiteral("content-length")) && !head.contentLength())
        return WebDAVResponse::make(400);
    // Only whether the path resolves matters here; the value is thrown away and worked out again
    // in handle.
    try {
        (void)m_table.resolve(head.path);
    } catch (WebDAVShareTable::ResolveError error) {
        return WebDAVResponse::make(error == WebDAVShareTable::ResolveError::badRequest ? 400 : 404);
    }
    return std::nullopt;
}

WebDAVResponse WebDAVRequestHandler::handle(const WebDAVRequest &request) const
{
    const HTTPRequestHead &head = request.head;
    if (head.method == QLatin1String("OPTIONS"))
        return options();
    // The same checks run again so handle answers correctly even when its caller skipped
    // rejectBeforeBody.
    if (std::optional<WebDAVResponse> refusal = rejectBeforeBody(head))
        return *refusal;
    Resolved resolved;
    try {
        resolved = m_table.resolve(head.path);
    } catch (WebDAVShareTable::ResolveError error) {
        return WebDAVResponse::make(error == WebDAVShareTable::ResolveError::badRequest ? 400 : 404);
    }
    const QString &method = head.method;
    if (method == QLatin1String("PROPFIND"))
        return propfind(head, request.body, resolved);
    if (method == QLatin1String("PROPPATCH"))
        return proppatch(head, request.body, resolved);
    if (method == QLatin1String("GET"))
        return get(head, resolved, true);
    if (method == QLatin1String("HEAD"))
        return get(head, resolved, false);
    if (method == QLatin1String("MKCOL"))
        return mkcol(head, resolved);
    if (method == QLatin1String("DELETE"))
        return deleteItem(resolved);
    if (method == QLatin1String("COPY") || method == QLatin1String("MOVE"))
        return copyOrMove(head, resolved, method == QLatin1String("MOVE"));
    if (method == QLatin1String("LOCK"))
        return lock(head, resolved);
    // Answered with 204 without looking at any lock token.
    if (method == QLatin1String("UNLOCK"))
        return WebDAVResponse::make(204);
    return WebDAVResponse::make(500);
}

WebDAVResponse WebDAVRequestHandler::options() const
{
    // DAV "1,2" claims class 1 and class 2, the class that covers locking.
    return WebDAVResponse::make(200, {{QStringLiteral("DAV"), QStringLiteral("1,2")},
                                      {QStringLiteral("MS-Author-Via"), QStringLiteral("DAV")},
                                      {QStringLiteral("Allow"), allowedMethods().join(QStringLiteral(", "))},
                                      {QStringLiteral("Accept-Ranges"), QStringLiteral("bytes")}});
}

WebDAVResponse WebDAVRequestHandler::propfind(const HTTPRequestHead &head, const QByteArray &body,
                                              const Resolved &resolved) const
{
    const QString depth = head.depth();
    // Anything but 0 or 1, infinity included, is refused with the propfind-finite-depth error
    // element.
    if (depth != QLatin1String("0") && depth != QLatin1String("1"))
        return WebDAVResponse::make(
            403, xmlHeaders(),
            WebDAVResponseBody::fromData("<?xml version=\"1.0\" encoding=\"utf-8\"?><D:error xmlns:D=\"DAV:\">"
                                         "<D:propfind-finite-depth/></D:error>"));
    const WebDAVPropfindRequest request = WebDAVPropfindXML::parseRequest(body);
    const QDateTime current = now();
    QList<WebDAVResourceInfo> resources;
    switch (resolved.kind) {
    case Resolved::Kind::serverRoot:
        // The server root is a virtual folder dated now, with no children listed.
        resources.append({QStringLiteral("/"), QStringLiteral("Halvane"), true, 0, current, current});
        break;
    case Resolved::Kind::tokenRoot: {
        QString href = u'/' + WebDAVShareTable::encodeHrefPiece(m_table.token());
        // The trailing slash marks the token root as a collection whatever the encoded token ends
        // with.
        if (!href.endsWith(u'/'))
            href += u'/';
        resources.append({href, QStringLiteral("Halvane"), true, 0, current, current});
        if (depth == QLatin1String("1")) {
            for (const WebDAVShare &share : m_table.shares()) {
                const QString shareHref = WebDAVShareTable::href(m_table.token(), share.name, {}, true);
                // A share whose root cannot be read is still listed, as a folder of length 0 dated
                // now.
                if (const std::optional<Info::Metadata> metadata = Info::readBeneath(share.rootURL, {}))
                    resources.append(describeResource(shareHref, share.name, *metadata));
                else
                    resources.append({shareHref, share.name, true, 0, current, current});
            }
        }
        break;
    }
    case Resolved::Kind::inShare: {
        // Resolved once beneath the share's root; everything said about the item comes from
        // that one descriptor.
        const std::optional<Info::Opened> item = Info::openBeneath(resolved.share.rootURL, resolved.relativePath);
        if (!item)
            return WebDAVResponse::make(404);
        const Info::Metadata &metadata = item->metadata;
        const QString href = WebDAVShareTable::href(m_table.token(), resolved.share.name,
                                                    resolved.relativePath, metadata.isCollection);
        resources.append(describeResource(href, Info::lastComponent(resolved.fileURL), metadata));
        if (depth == QLatin1String("1") && metadata.isCollection) {
            const QList<QByteArray> entries = sortedEntries(item->fd.get());
            for (const QByteArray &entry : entries) {
                const QString name = QFile::decodeName(entry);
                // Temporary entries are always hidden; in a writable share a stale one is also
                // removed while listing.
                if (isTemporaryName(name)) {
                    if (!resolved.share.isReadOnly)
                        removeIfStale(resolved.fileURL + u'/' + name, current);
                    continue;
                }
                const QString childPath =
                    resolved.relativePath.isEmpty() ? name : resolved.relativePath + u'/' + name;
                // A child that is a link out of the share is left out of the listing.
                const std::optional<Info::Metadata> child = Info::readBeneath(resolved.share.rootURL, childPath);
                if (!child)
                    continue;
                const QString childHref = WebDAVShareTable::href(m_table.token(), resolved.share.name, childPath,
                                                                 child->isCollection);
                resources.append(describeResource(childHref, name, *child));
            }
        }
        break;
    }
    }
    return WebDAVResponse::make(207, xmlHeaders(),
                                WebDAVResponseBody::fromData(WebDAVPropfindXML::multiStatus(resources, request)));
}

WebDAVResponse WebDAVRequestHandler::proppatch(const HTTPRequestHead &, const QByteArray &body,
                                               const Resolved &resolved) const
{
    // Only items inside a writable share accept property changes; the server and token roots get
    // 403 too.
    if (resolved.kind != Resolved::Kind::inShare || resolved.share.isReadOnly)
        return WebDAVResponse::make(403);
    const std::optional<Info::Metadata> metadata = Info::readBeneath(resolved.share.rootURL, resolved.relativePath);
    if (!metadata)
        return WebDAVResponse::make(404);
    const QString href = WebDAVShareTable::href(m_table.token(), resolved.share.name, resolved.relativePath,
                                                metadata->isCollection);
    // Answers 207 naming every property from the body as set; nothing is stored here.
    return WebDAVResponse::make(
        207, xmlHeaders(),
        WebDAVResponseBody::fromData(WebDAVPropfindXML::proppatchResponse(
            href, WebDAVPropfindXML::parseProppatchProperties(body))));
}

WebDAVResponse WebDAVRequestHandler::get(const HTTPRequestHead &head, const Resolved &resolved,
                                         [[maybe_unused]] bool includeBody) const
{
    if (resolved.kind != Resolved::Kind::inShare)
        return WebDAVResponse::make(403);
    // Opened once, beneath the share's root: the length and dates below and the bytes the
    // connection sends all come from this descriptor, whatever happens to the path meanwhile.
    bool notAFile = false;
    std::optional<Info::Opened> file = Info::openRegularFileBeneath(resolved.share.rootURL, resolved.relativePath,
                                                                    &notAFile);
    // A folder or special file gets 403, a missing item or one outside the share 404.
    if (!file)
        return WebDAVResponse::make(notAFile ? 403 : 404);
    const std::optional<Info::Metadata> metadata = file->metadata;
    // Shared ownership lets the response body keep the descriptor open after this function
    // returns.
    auto descriptor = std::make_shared<UniqueFd>(std::move(file->fd));
    const WebDAVResourceInfo info = describeResource({}, Info::lastComponent(resolved.fileURL), *metadata);
    std::map<QString, QString> headers{{QStringLiteral("Content-Type"), info.contentType()},
                                       {QStringLiteral("Last-Modified"), WebDAVPropfindXML::rfc1123(info.modified)},
                                       {QStringLiteral("ETag"), info.etag()},
                                       {QStringLiteral("Accept-Ranges"), QStringLiteral("bytes")}};
    const quint64 total = metadata->contentLength;
    // HEAD names the same range as GET, so its Content-Length is the one GET would send; the
    // connection never opens or sends a file for HEAD.
    const auto fileBody = [&](quint64 offset, quint64 length) {
        return WebDAVResponseBody::fromFile(resolved.fileURL, resolved.share.rootURL, resolved.relativePath,
                                            offset, length, descriptor);
    };
    if (const std::optional<QString> range = head.header(QStringLiteral("range"))) {
        const RangeResult result = parseRange(*range, total);
        if (result.kind == RangeResult::Kind::range) {
            // With total 1000 and "bytes=100-199", offset 100 and length 100 give "bytes
            // 100-199/1000".
            headers[QStringLiteral("Content-Range")] =
                QStringLiteral("bytes %1-%2/%3").arg(result.offset).arg(result.offset + result.length - 1).arg(total);
            return WebDAVResponse::make(206, std::move(headers), fileBody(result.offset, result.length));
        }
        if (result.kind == RangeResult::Kind::unsatisfiable) {
            headers[QStringLiteral("Content-Range")] = QStringLiteral("bytes */%1").arg(total);
            return WebDAVResponse::make(416, std::move(headers));
        }
    }
    // Reached with no Range header, and also when it is malformed or asks for several ranges,
    // since any other result is ignored and the whole file is sent.
    return WebDAVResponse::make(200, std::move(headers), fileBody(0, total));
}

WebDAVRequestHandler::RangeResult WebDAVRequestHandler::parseRange(const QString &value, quint64 totalLength)
{
    const QString trimmed = trimWhiteSpace(value);
    // The unit is matched case-insensitively; anything else, several ranges included, returns the
    // default result, which get ignores.
    if (!trimmed.toLower().startsWith(QLatin1String("bytes=")))
        return {};
    const QString rest = trimmed.mid(6);
    if (rest.contains(u','))
        return {};
    const qsizetype dash = rest.indexOf(u'-');
    if (dash < 0)
        return {};
    const QString first = trimWhiteSpace(rest.left(dash));
    const QString last = trimWhiteSpace(rest.mid(dash + 1));
    if (!first.isEmpty()) {
        const std::optional<quint64> start = readNumber(first);
        if (!start)
            return {};
        // Checked before the end is read, so a start at or past the length is unsatisfiable even
        // if the end text is malformed.
        if (*start >= totalLength)
            return {RangeResult::Kind::unsatisfiable, 0, 0};
        if (last.isEmpty())
            return {RangeResult::Kind::range, *start, totalLength - *start};
        const std::optional<quint64> end = readNumber(last);
        if (!end || *end < *start)
            return {};
        // With total 1000, "900-2000" clips the end to 999 and gives length 100; "500-" gives
        // offset 500 and length 500.
        const quint64 clipped = std::min(*end, totalLength - 1);
        return {RangeResult::Kind::range, *start, clipped - *start + 1};
    }
    if (last.isEmpty())
        return {};
    const std::optional<quint64> suffix = readNumber(last);
    // A suffix of zero asks for nothing and is ignored like a malformed header.
    if (!suffix || *suffix == 0)
        return {};
    // An empty file holds no suffix, so "-5" on it is unsatisfiable.
    if (totalLength == 0)
        return {RangeResult::Kind::unsatisfiable, 0, 0};
    // With total 1000, "-300" gives offset 700 and length 300, and "-5000" gives the whole file.
    const quint64 n = std::min(totalLength, *suffix);
    return {RangeResult::Kind::range, totalLength - n, n};
}

void WebDAVRequestHandler::removeIfStale(const QString &url, const QDateTime &now)
{
    const QString name = Info::lastComponent(url);
    qint64 limit;
    // Each prefix has its own age limit; a name with neither is left alone.
    if (name.startsWith(uploadPrefix))
        limit = uploadAgeLimit;
    else if (name.startsWith(replacedPrefix))
        limit = replacedAgeLimit;
    else
        return;
    const QByteArray native = QFile::encodeName(url);
    struct stat status{};
    // lstat measures the entry itself, so a link is aged by its own time, not its target's.
    if (::lstat(native.constData(), &status) != 0)
        return;
    // Age in whole seconds since the last modification; an entry younger than the limit is kept.
    const qint64 age = now.toSecsSinceEpoch() - qint64(status.st_mtim.tv_sec);
    if (age < limit)
        return;
    const qsizetype slash = native.lastIndexOf('/');
    // "/a/b" removes "b" from "/a"; a name directly under "/" is removed from "/". A failure to
    // open or remove is ignored.
    const QByteArray folder = slash <= 0 ? QByteArray("/") : native.left(slash);
    const UniqueFd directory(::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (directory.isValid())
        ShareFiles::removeTree(directory.get(), native.mid(slash + 1));
}

bool WebDAVRequestHandler::isRegularFile(const QString &url)
{
    struct stat status{};
    // Follows links, so a link to a regular file counts as one.
    return ::stat(QFile::encodeName(url).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace halvane
