/*
 * Builds response values. A body holds bytes in memory, names a byte range of a share file for the
 * connection to stream, or is empty, and make pairs a status with the reason phrase from
 * reasonFor. count gives the number of body bytes to send, and for a file body it takes the stored
 * length rather than measuring the file.
 */
#include "engine/qemu/fileserver/WebDAVResponse.h"

namespace halvane {

WebDAVResponseBody WebDAVResponseBody::fromData(QByteArray bytes)
{
    WebDAVResponseBody body;
    body.kind = Kind::data;
    body.data = std::move(bytes);
    return body;
}

WebDAVResponseBody WebDAVResponseBody::fromFile(QString url, QString shareRoot, QString relativePath,
                                                quint64 offset, quint64 length,
                                                std::shared_ptr<UniqueFd> descriptor)
{
    WebDAVResponseBody body;
    body.kind = Kind::file;
    body.url = std::move(url);
    body.shareRoot = std::move(shareRoot);
    body.relativePath = std::move(relativePath);
    body.offset = offset;
    body.length = length;
    body.descriptor = std::move(descriptor);
    return body;
}

// For a file body this is the range length given to fromFile, not the file's size: a 100-byte file
// sent from offset 40 with length 60 counts 60.
quint64 WebDAVResponseBody::count() const
{
    switch (kind) {
    case Kind::data: return quint64(data.size());
    case Kind::file: return length;
    case Kind::empty: return 0;
    }
    // Reached only if kind holds a value outside the three enumerators.
    return 0;
}

WebDAVResponse WebDAVResponse::make(int status, std::map<QString, QString> headers, WebDAVResponseBody body)
{
    return {status, reasonFor(status), std::move(headers), std::move(body)};
}

// A code not listed here gets the generic "Status" phrase, so a new status sent through make needs
// its own case to carry a proper reason.
QString WebDAVResponse::reasonFor(int status)
{
    switch (status) {
    case 100: return QStringLiteral("Continue");
    case 200: return QStringLiteral("OK");
    case 201: return QStringLiteral("Created");
    case 204: return QStringLiteral("No Content");
    case 206: return QStringLiteral("Partial Content");
    case 207: return QStringLiteral("Multi-Status");
    case 400: return QStringLiteral("Bad Request");
    case 403: return QStringLiteral("Forbidden");
    case 404: return QStringLiteral("Not Found");
    case 405: return QStringLiteral("Method Not Allowed");
    case 409: return QStringLiteral("Conflict");
    case 412: return QStringLiteral("Precondition Failed");
    case 413: return QStringLiteral("Content Too Large");
    case 415: return QStringLiteral("Unsupported Media Type");
    case 416: return QStringLiteral("Range Not Satisfiable");
    case 423: return QStringLiteral("Locked");
    case 500: return QStringLiteral("Internal Server Error");
    case 501: return QStringLiteral("Not Implemented");
    case 503: return QStringLiteral("Service Unavailable");
    case 507: return QStringLiteral("Insufficient Storage");
    default: return QStringLiteral("Status");
    }
}

} // namespace halvane
