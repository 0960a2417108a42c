#pragma once

#include "engine/qemu/fileserver/ShareFiles.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>

namespace halvane {

// The body of a response: bytes in memory, a byte range of a file in a share (the connection
// streams it), or nothing.
struct WebDAVResponseBody
{
    enum class Kind { data, file, empty };
    Kind kind = Kind::empty;
    QByteArray data;
    QString url;          // file: the host path
    QString shareRoot;    // file: the share's root, from which the file is opened beneath
    QString relativePath; // file: the path inside the share
    quint64 offset = 0;
    quint64 length = 0;
    // file: the file as the handler opened and measured it; the connection sends from this
    // very descriptor, so the bytes sent are those of the file the headers describe. Without
    // it the connection opens the file beneath the share's root itself.
    std::shared_ptr<UniqueFd> descriptor;

    static WebDAVResponseBody fromData(QByteArray bytes);
    static WebDAVResponseBody fromFile(QString url, QString shareRoot, QString relativePath,
                                       quint64 offset, quint64 length,
                                       std::shared_ptr<UniqueFd> descriptor = {});

    quint64 count() const;

    // The descriptor is how the body is sent, not what it is: left out.
    bool operator==(const WebDAVResponseBody &other) const
    {
        return kind == other.kind && data == other.data && url == other.url && shareRoot == other.shareRoot
               && relativePath == other.relativePath && offset == other.offset && length == other.length;
    }
};

struct WebDAVResponse
{
    int status = 200;
    QString reason;
    std::map<QString, QString> headers; // names as written, e.g. "Content-Type"
    WebDAVResponseBody body;

    // A response whose reason comes from reasonFor(status).
    static WebDAVResponse make(int status, std::map<QString, QString> headers = {},
                               WebDAVResponseBody body = {});
    static QString reasonFor(int status);

    bool operator==(const WebDAVResponse &) const = default;
};

} // namespace halvane
