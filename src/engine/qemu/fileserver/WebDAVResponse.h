#pragma once

#include <QByteArray>
#include <QString>

#include <map>

namespace halvane {

// The body of a response: bytes in memory, a byte range of a file in a share (the connection
// opens and streams it), or nothing.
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

    static WebDAVResponseBody fromData(QByteArray bytes);
    static WebDAVResponseBody fromFile(QString url, QString shareRoot, QString relativePath,
                                       quint64 offset, quint64 length);

    quint64 count() const;

    bool operator==(const WebDAVResponseBody &) const = default;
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
