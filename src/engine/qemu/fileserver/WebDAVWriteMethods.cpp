// The methods of WebDAVRequestHandler that change a shared folder.

#include "engine/qemu/fileserver/WebDAVRequestHandler.h"

#include "engine/qemu/fileserver/WebDAVFileInfo.h"
#include "engine/qemu/fileserver/WebDAVPropfindXML.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <QUuid>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

using Resolved = WebDAVShareTable::Resolved;
namespace Info = WebDAVFileInfo;

// Only paths inside a share that is not read-only can be changed; the server and token roots never
// can.
bool isWritable(const Resolved &resolved)
{
    return resolved.kind == Resolved::Kind::inShare && !resolved.share.isReadOnly;
}

bool isRefusedName(const QString &url)
{
    // The name is lower-cased before the lookup, so only lower-case entries in refusedFileNames
    // can match.
    return WebDAVRequestHandler::refusedFileNames().contains(Info::lastComponent(url).toLower());
}

// Upload temporaries and replaced-file backups are ours alone: a client may not make, lock,
// overwrite or move anything under those names.
bool isTemporaryUploadName(const QString &url)
{
    const QString name = Info::lastComponent(url);
    return name.startsWith(WebDAVRequestHandler::uploadPrefix)
        || name.startsWith(WebDAVRequestHandler::replacedPrefix);
}

// followLinks picks stat over lstat. With it the identity is that of a link's target, and without
// it that of the link itself.
std::optional<WebDAVRequestHandler::FileIdentity> identity(const QString &path, bool followLinks)
{
    struct stat status{};
    const QByteArray native = QFile::encodeName(path);
    const int result = followLinks ? ::stat(native.constData(), &status) : ::lstat(native.constData(), &status);
    if (result != 0)
        return std::nullopt;
    return WebDAVRequestHandler::FileIdentity{qint32(status.st_dev), quint64(status.st_ino)};
}

bool lexists(const QString &path)
{
    struct stat status{};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

} // namespace

// The checks run in a fixed order, and the first failure decides the status. A body gives 415
// before a read-only share gives 403, and an existing name gives 405 before a missing parent gives
// 409.
WebDAVResponse WebDAVRequestHandler::mkcol(const HTTPRequestHead &head, const Resolved &resolved) const
{
    // Any body of one byte or more is refused; a missing Content-Length counts as zero.
    if (head.contentLength().value_or(0) >= 1)
        return WebDAVResponse::make(415);
    if (!isWritable(resolved) || isTemporaryUploadName(resolved.fileURL))
        return WebDAVResponse::make(403);
    if (Info::entryExists(resolved.share.rootURL, resolved.relativePath))
        return WebDAVResponse::make(405);
    if (!Info::parentIsFolder(resolved.share.rootURL, resolved.relativePath))
        return WebDAVResponse::make(409);
    const std::optional<ShareFiles::Parent> parent = ShareFiles::openParent(resolved.share.rootURL,
                                                                            resolved.relativePath);
    // The folder is made through the parent's descriptor and the last name, not by parsing the
    // full path again.
    if (!parent || ::mkdirat(parent->directory.get(), parent->name.constData(), 0755) != 0)
        return WebDAVResponse::make(403);
    return WebDAVResponse::make(201);
}

WebDAVResponse WebDAVRequestHandler::deleteItem(const Resolved &resolved) const
{
    // An empty relativePath is the share's root, which is never deleted.
    if (!isWritable(resolved) || resolved.relativePath.isEmpty())
        return WebDAVResponse::make(403);
    if (!Info::entryExists(resolved.share.rootURL, resolved.relativePath))
        return WebDAVResponse::make(404);
    const std::optional<ShareFiles::Parent> parent = ShareFiles::openParent(resolved.share.rootURL,
                                                                            resolved.relativePath);
    if (!parent || !ShareFiles::removeTree(parent->directory.get(), parent->name))
        return WebDAVResponse::make(403);
    return WebDAVResponse::make(204);
}

// The handler keeps no state, so the token is made fresh for each request and stored nowhere here.
WebDAVResponse WebDAVRequestHandler::lock(const HTTPRequestHead &, const Resolved &resolved) const
{
    if (!isWritable(resolved) || isRefusedName(resolved.fileURL) || isTemporaryUploadName(resolved.fileURL))
        return WebDAVResponse::make(403);
    int status = 200;
    // Locking a missing name creates an empty file there and answers 201, while an existing item
    // answers 200. The new descriptor closes when created leaves scope.
    if (!Info::entryExists(resolved.share.rootURL, resolved.relativePath)) {
        if (!Info::parentIsFolder(resolved.share.rootURL, resolved.relativePath))
            return WebDAVResponse::make(409);
        const UniqueFd created = ShareFiles::open(resolved.share.rootURL, resolved.relativePath,
                                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (!created.isValid())
            return WebDAVResponse::make(403);
        status = 201;
    }
    const QString token = QStringLiteral("opaquelocktoken:") + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    const QString href = WebDAVShareTable::href(m_table.token(), resolved.share.name, resolved.relativePath,
                                                Info::isFolder(resolved.share.rootURL, resolved.relativePath));
    return WebDAVResponse::make(
        status,
        {{QStringLiteral("Content-Type"), QStringLiteral("text/xml; charset=\"utf-8\"")},
         {QStringLiteral("Lock-Token"), u'<' + token + u'>'}},
        WebDAVResponseBody::fromData(WebDAVPropfindXML::lockResponse(token, href, lockTimeoutSeconds)));
}

std::optional<QString> WebDAVRequestHandler::pathFromDestination(const QString &value)
{
    QString trimmed = value;
    while (!trimmed.isEmpty() && (trimmed.front() == u'\t' || trimmed.front().category() == QChar::Separator_Space))
        trimmed.remove(0, 1);
    while (!trimmed.isEmpty() && (trimmed.back() == u'\t' || trimmed.back().category() == QChar::Separator_Space))
        trimmed.chop(1);
    if (trimmed.startsWith(u'/'))
        return trimmed;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    const QString path = url.path(QUrl::FullyEncoded);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

// Collects the identities of url and each parent above it, following links. The walk stops after
// reaching root's identity, at "/", or at the first path that cannot be stat'ed. For example, url
// "/s/a/b" with root "/s" gives b, a, s. If root itself cannot be stat'ed, the walk runs up to
// "/".
QList<WebDAVRequestHandler::FileIdentity> WebDAVRequestHandler::ancestorIdentities(const QString &url,
                                                                                   const QString &root)
{
    QList<FileIdentity> identities;
    QString current = QDir::cleanPath(url);
    const std::optional<FileIdentity> stop = identity(root, true);
    while (true) {
        const std::optional<FileIdentity> here = identity(current, true);
        if (!here)
            break;
        identities.append(*here);
        if ((stop && *here == *stop) || current == QLatin1String("/"))
            break;
        current = Info::parentPath(current);
    }
    return identities;
}

// Checks the source, then resolves and checks the Destination header, opens both parents and
// handles the case where both name the same item. It then refuses copies into the source's own
// tree, applies Overwrite, backs up an existing destination and does the work. Finally it drops
// the backup on success or restores it on failure.
WebDAVResponse WebDAVRequestHandler::copyOrMove(const HTTPRequestHead &head, const Resolved &source,
                                                bool isMove) const
{
    if (source.kind != Resolved::Kind::inShare)
        return WebDAVResponse::make(403);
    if (!Info::entryExists(source.share.rootURL, source.relativePath))
        return WebDAVResponse::make(404);
    // COPY may read from a read-only share or copy a share root; MOVE may do neither.
    if (isMove && (source.share.isReadOnly || source.relativePath.isEmpty()))
        return WebDAVResponse::make(403);
    const std::optional<QString> destinationHeader = head.header(QStringLiteral("destination"));
    if (!destinationHeader)
        return WebDAVResponse::make(400);
    const std::optional<QString> destinationPath = pathFromDestination(*destinationHeader);
    if (!destinationPath)
        return WebDAVResponse::make(400);
    Resolved destination;
    try {
        destination = m_table.resolve(*destinationPath);
    } catch (WebDAVShareTable::ResolveError error) {
        // A bad destination path gives 400, and an unknown token or share gives 403.
        return WebDAVResponse::make(error == WebDAVShareTable::ResolveError::badRequest ? 400 : 403);
    }
    // The destination must be writable and cannot be a share root.
    if (!isWritable(destination) || destination.relativePath.isEmpty())
        return WebDAVResponse::make(403);
    if (isRefusedName(destination.fileURL) || isTemporaryUploadName(destination.fileURL))
        return WebDAVResponse::make(403);
    if (!Info::parentIsFolder(destination.share.rootURL, destination.relativePath))
        return WebDAVResponse::make(409);

    std::optional<ShareFiles::Parent> from = ShareFiles::openParent(source.share.rootURL, source.relativePath);
    std::optional<ShareFiles::Parent> to = ShareFiles::openParent(destination.share.rootURL,
                                                                  destination.relativePath);
    // The source may be a share root (COPY only); its parent is outside the share.
    if (!from && source.relativePath.isEmpty()) {
        // A share root's host parent is opened directly, with O_PATH, so it serves only as the
        // anchor for the later calls that take a directory descriptor.
        ShareFiles::Parent parent;
        parent.directory = UniqueFd(::open(QFile::encodeName(Info::parentPath(source.fileURL)).constData(),
                                           O_PATH | O_DIRECTORY | O_CLOEXEC));
        parent.name = QFile::encodeName(Info::lastComponent(source.fileURL));
        if (parent.directory.isValid())
            from = std::move(parent);
    }
    if (!from || !to)
        return WebDAVResponse::make(403);

    // Identities are taken without following links, so equal values mean the same item, or two
    // hard links to one file.
    const std::optional<FileIdentity> sourceLink = identity(source.fileURL, false);
    const std::optional<FileIdentity> destinationLink = identity(destination.fileURL, false);
    if (sourceLink && destinationLink && *sourceLink == *destinationLink) {
        const bool differentNames = Info::lastComponent(source.fileURL) != Info::lastComponent(destination.fileURL);
        const bool sameParent = QDir::cleanPath(Info::parentPath(source.fileURL))
            == QDir::cleanPath(Info::parentPath(destination.fileURL));
        // The only case allowed is a MOVE that renames within one folder. An example is changing
        // only the letter case on a file system that ignores case, or moving one hard link onto
        // another in the same folder.
        if (!isMove || !differentNames || !sameParent)
            return WebDAVResponse::make(403);
        // before records the inode and link count so the later check can tell whether the old name
        // still points to the same file.
        struct stat before{};
        ::fstatat(from->directory.get(), from->name.constData(), &before, AT_SYMLINK_NOFOLLOW);
        if (::renameat(from->directory.get(), from->name.constData(), to->directory.get(), to->name.constData()) != 0)
            return WebDAVResponse::make(403);
        // rename() between two hard links of one file leaves both names; a move must not.
        struct stat after{};
        // The old name is unlinked only when the file had more than one link and that name still
        // holds the same inode. For example, renaming link "x" onto its twin "y" leaves "x"
        // behind, and it is then removed.
        if (before.st_nlink > 1
            && ::fstatat(from->directory.get(), from->name.constData(), &after, AT_SYMLINK_NOFOLLOW) == 0
            && after.st_ino == before.st_ino && after.st_dev == before.st_dev)
            ::unlinkat(from->directory.get(), from->name.constData(), 0);
        return WebDAVResponse::make(201);
    }

    // A folder cannot go inside itself: the source's identity must not appear among the
    // destination's parent and that parent's ancestors up to the destination share's root.
    if (Info::isFolder(source.share.rootURL, source.relativePath)) {
        if (const std::optional<FileIdentity> sourceIdentity = identity(source.fileURL, true)) {
            if (ancestorIdentities(Info::parentPath(destination.fileURL), destination.share.rootURL)
                    .contains(*sourceIdentity))
                return WebDAVResponse::make(403);
        }
    }
    // The destination must not be the source's parent or one of its ancestors, because renaming it
    // away as the backup would carry the source with it.
    if (const std::optional<FileIdentity> destinationIdentity = identity(destination.fileURL, true)) {
        if (ancestorIdentities(Info::parentPath(source.fileURL), source.share.rootURL).contains(*destinationIdentity))
            return WebDAVResponse::make(403);
    }

    // A missing Overwrite header counts as "T". Only "F", in either case, refuses an existing
    // destination with 412; any other value allows overwriting.
    const QString overwrite = head.header(QStringLiteral("overwrite")).value_or(QStringLiteral("T")).toUpper();
    const bool destinationExisted = Info::entryExists(destination.share.rootURL, destination.relativePath);
    if (destinationExisted && overwrite == QLatin1String("F"))
        return WebDAVResponse::make(412);

    // A dangling link at the destination is replaced like any other item, never clobbered.
    QByteArray backup;
    // Existing items and dangling links alike are renamed to a replacedPrefix backup in the same
    // folder. Their times are then set to now, so the stale sweep, which ages backups by
    // modification time, does not take the backup early.
    if (destinationExisted || lexists(destination.fileURL)) {
        backup = QFile::encodeName(replacedPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        if (::renameat(to->directory.get(), to->name.constData(), to->directory.get(), backup.constData()) != 0)
            return WebDAVResponse::make(403);
        ::utimensat(to->directory.get(), backup.constData(), nullptr, AT_SYMLINK_NOFOLLOW);
    }

    bool done;
    if (isMove) {
        done = ::renameat(from->directory.get(), from->name.constData(), to->directory.get(),
                          to->name.constData())
            == 0;
        // A rename across devices fails with EXDEV. The move then copies the tree and removes the
        // source, and it counts as failed if either step fails.
        if (!done && errno == EXDEV) {
            done = ShareFiles::copyTree(from->directory.get(), from->name, to->directory.get(), to->name)
                && ShareFiles::removeTree(from->directory.get(), from->name);
        }
    } else {
        done = ShareFiles::copyTree(from->directory.get(), from->name, to->directory.get(), to->name);
    }

    // On success the backup is deleted; the answer is 204 when an item was replaced and 201
    // otherwise.
    if (done) {
        if (!backup.isEmpty())
            ShareFiles::removeTree(to->directory.get(), backup);
        return WebDAVResponse::make(destinationExisted ? 204 : 201);
    }
    // On failure any partial destination is removed and the backup is renamed back, so the old
    // item returns under its name.
    ShareFiles::removeTree(to->directory.get(), to->name);
    if (!backup.isEmpty())
        ::renameat(to->directory.get(), backup.constData(), to->directory.get(), to->name.constData());
    return WebDAVResponse::make(403);
}

// Resolves the path from the head alone, so the request can be refused before its body is read. A
// partial PUT carrying Content-Range is refused with 400.
std::variant<std::unique_ptr<WebDAVUploadSink>, WebDAVResponse>
WebDAVRequestHandler::beginPut(const HTTPRequestHead &head) const
{
    Resolved resolved;
    try {
        resolved = m_table.resolve(head.path);
    } catch (WebDAVShareTable::ResolveError error) {
        return WebDAVResponse::make(error == WebDAVShareTable::ResolveError::badRequest ? 400 : 404);
    }
    if (!isWritable(resolved))
        return WebDAVResponse::make(403);
    if (head.header(QStringLiteral("content-range")))
        return WebDAVResponse::make(400);
    if (isRefusedName(resolved.fileURL) || isTemporaryUploadName(resolved.fileURL))
        return WebDAVResponse::make(403);
    if (Info::isFolder(resolved.share.rootURL, resolved.relativePath))
        return WebDAVResponse::make(405);
    if (!Info::parentIsFolder(resolved.share.rootURL, resolved.relativePath))
        return WebDAVResponse::make(409);
    // didExist is read here, before the upload. It later decides whether moveIntoPlace may replace
    // an item and whether the answer is 204 or 201.
    const bool didExist = Info::entryExists(resolved.share.rootURL, resolved.relativePath);
    std::optional<ShareFiles::Parent> parent = ShareFiles::openParent(resolved.share.rootURL, resolved.relativePath);
    if (!parent)
        return WebDAVResponse::make(403);
    std::unique_ptr<WebDAVUploadSink> sink = WebDAVUploadSink::create(std::move(*parent), resolved.fileURL, didExist);
    if (!sink)
        return WebDAVResponse::make(403);
    return sink;
}

// Closes the handle before the rename. A failed rename, such as a new upload whose name was taken
// meanwhile, deletes the temporary file and answers 403.
WebDAVResponse WebDAVRequestHandler::finishPut(WebDAVUploadSink &sink) const
{
    sink.closeHandle();
    if (sink.moveIntoPlace(sink.didExist()))
        return WebDAVResponse::make(sink.didExist() ? 204 : 201);
    sink.discard();
    return WebDAVResponse::make(403);
}

} // namespace halvane
