/*
 * Reads the XML bodies of PROPFIND and PROPPATCH and writes the multistatus and lock answers. Both
 * readers share parse, which walks the body with QXmlStreamReader and collects property names;
 * parseRequest and parseProppatchProperties turn that outcome into a request kind or a plain list.
 * Answers are built as text with the DAV: namespace bound to the D prefix on the root element,
 * hrefs and file-derived text passed through escape, and the result encoded as UTF-8 to match the
 * declaration. WebDAVResourceInfo supplies the etag and content type that property values use.
 */
#include "engine/qemu/fileserver/WebDAVPropfindXML.h"

#include "engine/qemu/fileserver/HTTPResponseHead.h"

#include <QMimeDatabase>
#include <QXmlStreamReader>

namespace halvane {

namespace {

const QString davNamespace = QStringLiteral("DAV:");
const QString xmlDeclaration = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>");

// What one pass over a body found; properties keeps first-seen order with duplicates dropped.
struct ParseOutcome
{
    bool wellFormed = false;
    QList<WebDAVPropertyName> properties;
    bool sawAllProp = false;
    bool sawPropName = false;
};

// Structural DAV elements are skipped. With collectInsideAnyProp false only elements inside a DAV
// prop element count as property names; with it true every other element counts wherever it
// stands. Children nested inside a property are taken as names too, since the depth counts only
// prop elements.
ParseOutcome parse(const QByteArray &body, bool collectInsideAnyProp)
{
    ParseOutcome outcome;
    int depthInsideProp = 0;
    QXmlStreamReader reader(body);
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const QString ns = reader.namespaceUri().toString();
            const QString name = reader.name().toString();
            if (ns == davNamespace) {
                if (name == QLatin1String("allprop")) {
                    outcome.sawAllProp = true;
                    continue;
                }
                if (name == QLatin1String("propname")) {
                    outcome.sawPropName = true;
                    continue;
                }
                if (name == QLatin1String("prop")) {
                    ++depthInsideProp;
                    continue;
                }
                if (name == QLatin1String("propertyupdate") || name == QLatin1String("set")
                    || name == QLatin1String("remove") || name == QLatin1String("propfind"))
                    continue;
            }
            if (depthInsideProp == 0 && !collectInsideAnyProp)
                continue;
            const WebDAVPropertyName property{ns, name};
            if (!outcome.properties.contains(property))
                outcome.properties.append(property);
        } else if (token == QXmlStreamReader::EndElement) {
            // Kept from going below zero, so a stray end tag cannot make later elements look
            // outside a prop.
            if (reader.namespaceUri() == davNamespace && reader.name() == QLatin1String("prop"))
                depthInsideProp = std::max(0, depthInsideProp - 1);
        }
    }
    // The reader runs to the end, so an error anywhere marks the whole body as malformed.
    outcome.wellFormed = !reader.hasError();
    return outcome;
}

// The Char production of XML 1.0: surrogates, U+FFFE, U+FFFF and most control characters are
// excluded.
bool isXmlCharacter(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF)
        || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

} // namespace

QString WebDAVResourceInfo::etag() const
{
    // 90500 ms give 90, and -1500 ms give -1.
    const qint64 seconds = modified.toMSecsSinceEpoch() / 1000; // toward zero, as the tag wants
    // A 1234-byte item modified at 90500 ms gets "1234-90" in quotes.
    return QStringLiteral("\"%1-%2\"").arg(contentLength).arg(seconds);
}

QString WebDAVResourceInfo::contentType() const
{
    if (isCollection)
        return QStringLiteral("httpd/unix-directory");
    // "notes.tar.gz" looks up "gz"; "README" and "file." have no extension and get the fallback;
    // ".bashrc" looks up "bashrc".
    const qsizetype dot = displayName.lastIndexOf(u'.');
    const QString extension = dot < 0 ? QString() : displayName.mid(dot + 1);
    const QString fallback = QStringLiteral("application/octet-stream");
    if (extension.isEmpty())
        return fallback;
    // Built once and shared by every later call.
    static const QMimeDatabase database;
    // Looked up by a made-up file name so only the extension decides, never file contents.
    const QList<QMimeType> types = database.mimeTypesForFileName(QStringLiteral("x.") + extension);
    if (types.isEmpty() || !types.first().isValid())
        return fallback;
    return types.first().name();
}

namespace WebDAVPropfindXML {

const QList<WebDAVPropertyName> &standardProperties()
{
    // Built once on first use; this order is the order properties appear in allprop and propname
    // answers.
    static const QList<WebDAVPropertyName> names = [] {
        QList<WebDAVPropertyName> list;
        for (const char *name : {"resourcetype", "displayname", "getcontentlength", "getlastmodified",
                                 "creationdate", "getcontenttype", "getetag", "supportedlock",
                                 "lockdiscovery"})
            list.append({davNamespace, QString::fromLatin1(name)});
        return list;
    }();
    return names;
}

WebDAVPropfindRequest parseRequest(const QByteArray &body)
{
    // An empty or malformed body, an allprop, and a prop element with nothing in it all yield the
    // default allprop request, while a propname anywhere wins over everything else.
    if (body.isEmpty())
        return {};
    const ParseOutcome outcome = parse(body, false);
    if (!outcome.wellFormed)
        return {};
    if (outcome.sawPropName)
        return {WebDAVPropfindRequest::Kind::propName, {}};
    if (outcome.sawAllProp || outcome.properties.isEmpty())
        return {};
    return {WebDAVPropfindRequest::Kind::props, outcome.properties};
}

QList<WebDAVPropertyName> parseProppatchProperties(const QByteArray &body)
{
    // An empty or malformed body gives an empty list, which proppatchResponse turns into an empty
    // prop.
    if (body.isEmpty())
        return {};
    const ParseOutcome outcome = parse(body, true);
    if (!outcome.wellFormed)
        return {};
    return outcome.properties;
}

QString escape(const QString &text)
{
    QString result;
    result.reserve(text.size());
    // Walking code points rather than UTF-16 units lets a surrogate pair be checked as one
    // character and kept.
    const QList<uint> codePoints = text.toUcs4();
    for (const uint c : codePoints) {
        switch (c) {
        case '&': result += QLatin1String("&amp;"); break;
        case '<': result += QLatin1String("&lt;"); break;
        case '>': result += QLatin1String("&gt;"); break;
        case '"': result += QLatin1String("&quot;"); break;
        case '\'': result += QLatin1String("&apos;"); break;
        default: {
            const char32_t character = isXmlCharacter(c) ? char32_t(c) : char32_t(0xFFFD);
            result += QString::fromUcs4(&character, 1);
        }
        }
    }
    return result;
}

QString element(const WebDAVPropertyName &property)
{
    // DAV names reuse the D prefix declared on the multistatus root.
    if (property.ns == davNamespace)
        return QStringLiteral("<D:") + property.name + QStringLiteral("/>");
    // An empty prefix binding (xmlns:X="") is not allowed in XML 1.0 namespaces; an element
    // without a namespace undeclares the default one instead.
    if (property.ns.isEmpty())
        return u'<' + property.name + QStringLiteral(" xmlns=\"\"/>");
    // Any other namespace is bound to X on the element itself, so several foreign namespaces in
    // one answer never clash.
    return QStringLiteral("<X:") + property.name + QStringLiteral(" xmlns:X=\"") + escape(property.ns)
        + QStringLiteral("\"/>");
}

std::optional<QString> value(const WebDAVPropertyName &property, const WebDAVResourceInfo &resource)
{
    // Only standard DAV properties have values; anything else ends up in the 404 propstat.
    if (property.ns != davNamespace)
        return std::nullopt;
    const QString &name = property.name;
    if (name == QLatin1String("resourcetype"))
        return resource.isCollection
            ? QStringLiteral("<D:resourcetype><D:collection/></D:resourcetype>")
            : QStringLiteral("<D:resourcetype/>");
    if (name == QLatin1String("displayname"))
        return QStringLiteral("<D:displayname>") + escape(resource.displayName)
            + QStringLiteral("</D:displayname>");
    if (name == QLatin1String("getcontentlength")) {
        // A folder has no content length, so asking for it gives 404 for that property alone.
        if (resource.isCollection)
            return std::nullopt;
        return QStringLiteral("<D:getcontentlength>%1</D:getcontentlength>").arg(resource.contentLength);
    }
    if (name == QLatin1String("getlastmodified"))
        return QStringLiteral("<D:getlastmodified>") + rfc1123(resource.modified)
            + QStringLiteral("</D:getlastmodified>");
    if (name == QLatin1String("creationdate"))
        return QStringLiteral("<D:creationdate>") + iso8601(resource.created)
            + QStringLiteral("</D:creationdate>");
    if (name == QLatin1String("getcontenttype"))
        return QStringLiteral("<D:getcontenttype>") + escape(resource.contentType())
            + QStringLiteral("</D:getcontenttype>");
    if (name == QLatin1String("getetag"))
        return QStringLiteral("<D:getetag>") + escape(resource.etag()) + QStringLiteral("</D:getetag>");
    // Advertises exclusive write locks, matching what lockResponse writes; lockdiscovery stays
    // empty as no active lock is listed here.
    if (name == QLatin1String("supportedlock"))
        return QStringLiteral("<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope>"
                              "<D:locktype><D:write/></D:locktype></D:lockentry></D:supportedlock>");
    if (name == QLatin1String("lockdiscovery"))
        return QStringLiteral("<D:lockdiscovery/>");
    return std::nullopt;
}

QString response(const WebDAVResourceInfo &resource, const WebDAVPropfindRequest &request)
{
    // allprop and propname both walk the standard list; only a props request uses the names it
    // asked for.
    const QList<WebDAVPropertyName> &names =
        request.kind == WebDAVPropfindRequest::Kind::props ? request.props : standardProperties();
    QString found;
    QString missing;
    for (const WebDAVPropertyName &name : names) {
        // Since propname walks the standard list, every name lands in the 200 propstat as an empty
        // element.
        if (request.kind == WebDAVPropfindRequest::Kind::propName) {
            if (standardProperties().contains(name))
                found += QStringLiteral("<D:") + name.name + QStringLiteral("/>");
            else
                missing += element(name);
            continue;
        }
        // For an allprop on a folder, eight values land in found and getcontentlength in missing.
        if (const std::optional<QString> written = value(name, resource))
            found += *written;
        else
            missing += element(name);
    }
    QString text = QStringLiteral("<D:response><D:href>") + escape(resource.href) + QStringLiteral("</D:href>");
    // A propstat is written only when it holds at least one property, so a response carries one,
    // two or neither.
    if (!found.isEmpty())
        text += QStringLiteral("<D:propstat><D:prop>") + found
            + QStringLiteral("</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>");
    if (!missing.isEmpty())
        text += QStringLiteral("<D:propstat><D:prop>") + missing
            + QStringLiteral("</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>");
    text += QStringLiteral("</D:response>");
    return text;
}

QByteArray multiStatus(const QList<WebDAVResourceInfo> &resources, const WebDAVPropfindRequest &request)
{
    // The D prefix is declared once here, which every element written by response relies on.
    QString text = xmlDeclaration + QStringLiteral("<D:multistatus xmlns:D=\"DAV:\">");
    for (const WebDAVResourceInfo &resource : resources)
        text += response(resource, request);
    text += QStringLiteral("</D:multistatus>");
    return text.toUtf8();
}

QByteArray proppatchResponse(const QString &href, const QList<WebDAVPropertyName> &properties)
{
    // Each named property is reported as set with status 200; nothing in this function stores the
    // values.
    QString text = xmlDeclaration + QStringLiteral("<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>")
        + escape(href) + QStringLiteral("</D:href><D:propstat><D:prop>");
    for (const WebDAVPropertyName &property : properties)
        text += element(property);
    text += QStringLiteral("</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
                           "</D:multistatus>");
    return text.toUtf8();
}

QByteArray lockResponse(const QString &token, const QString &href, qint64 timeoutSeconds)
{
    QString text = xmlDeclaration
        + QStringLiteral("<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock><D:locktype><D:write/>"
                         "</D:locktype><D:lockscope><D:exclusive/></D:lockscope><D:depth>0</D:depth>");
    // A timeout of 3600 is written as "Second-3600".
    text += QStringLiteral("<D:timeout>Second-%1</D:timeout>").arg(timeoutSeconds);
    text += QStringLiteral("<D:locktoken><D:href>") + escape(token) + QStringLiteral("</D:href></D:locktoken>");
    text += QStringLiteral("<D:lockroot><D:href>") + escape(href) + QStringLiteral("</D:href></D:lockroot>");
    text += QStringLiteral("</D:activelock></D:lockdiscovery></D:prop>");
    return text.toUtf8();
}

QString rfc1123(const QDateTime &date)
{
    return HTTPResponseHead::httpDate(date);
}

QString iso8601(const QDateTime &date)
{
    // Converted to UTC and written without fractions of a second, with a literal Z.
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

} // namespace WebDAVPropfindXML

} // namespace halvane
