#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace halvane {

// One resource in a WebDAV answer.
struct WebDAVResourceInfo
{
    QString href; // already percent-encoded; empty when none is needed
    QString displayName;
    bool isCollection = false;
    quint64 contentLength = 0;
    QDateTime modified;
    QDateTime created;

    // "\"<length>-<whole seconds of modified>\"".
    QString etag() const;
    // "httpd/unix-directory" for folders, else the MIME type of the display name's extension.
    QString contentType() const;

    bool operator==(const WebDAVResourceInfo &) const = default;
};

struct WebDAVPropertyName
{
    QString ns; // namespace URI, empty when none
    QString name;

    bool operator==(const WebDAVPropertyName &) const = default;
};

// What a PROPFIND asks for.
struct WebDAVPropfindRequest
{
    enum class Kind { allProp, propName, props };
    Kind kind = Kind::allProp;
    QList<WebDAVPropertyName> props; // for props

    bool operator==(const WebDAVPropfindRequest &) const = default;
};

// The XML the file server reads and writes. Pure text work, safe from any thread.
namespace WebDAVPropfindXML {

// The live properties in "DAV:", in answer order.
const QList<WebDAVPropertyName> &standardProperties();

WebDAVPropfindRequest parseRequest(const QByteArray &body);
QList<WebDAVPropertyName> parseProppatchProperties(const QByteArray &body);

// Character data. Characters that XML 1.0 cannot carry become U+FFFD, so every answer stays
// well-formed whatever a file is called.
QString escape(const QString &text);
QString element(const WebDAVPropertyName &property);
std::optional<QString> value(const WebDAVPropertyName &property, const WebDAVResourceInfo &resource);
QString response(const WebDAVResourceInfo &resource, const WebDAVPropfindRequest &request);
QByteArray multiStatus(const QList<WebDAVResourceInfo> &resources, const WebDAVPropfindRequest &request);
QByteArray proppatchResponse(const QString &href, const QList<WebDAVPropertyName> &properties);
QByteArray lockResponse(const QString &token, const QString &href, qint64 timeoutSeconds);

QString rfc1123(const QDateTime &date);
QString iso8601(const QDateTime &date);

} // namespace WebDAVPropfindXML

} // namespace halvane
