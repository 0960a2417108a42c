// PROPFIND, PROPPATCH and LOCK bodies as a guest sends them to the file server. Whatever the
// body asks for, the answers built from it (multistatus, PROPPATCH and LOCK answers) must be
// well-formed XML that names each asked property exactly once, and the property names parsed
// from a body are names XML can hold.

#include "engine/qemu/fileserver/WebDAVPropfindXML.h"

#include <QByteArray>
#include <QDateTime>
#include <QTimeZone>
#include <QXmlStreamReader>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace halvane;

namespace {

const QString davNamespaceURI = QStringLiteral("DAV:");

// The elements of a well-formed document, or nothing.
std::optional<QList<WebDAVPropertyName>> webdavElements(const QByteArray &xml)
{
    QList<WebDAVPropertyName> elements;
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement)
            elements.append({reader.namespaceUri().toString(), reader.name().toString()});
    }
    if (reader.hasError())
        return std::nullopt;
    return elements;
}

// Each property of `mustName` outside "DAV:" appears `times` times (once per resource).
void requireWellFormed(const QByteArray &xml, const QList<WebDAVPropertyName> &mustName, qsizetype times)
{
    const std::optional<QList<WebDAVPropertyName>> elements = webdavElements(xml);
    if (!elements)
        std::abort();
    for (const WebDAVPropertyName &name : mustName) {
        if (name.ns == davNamespaceURI)
            continue; // live properties may also appear as parts of others
        if (elements->count(name) != times)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));

    const WebDAVPropfindRequest request = WebDAVPropfindXML::parseRequest(body);
    if (request.kind != WebDAVPropfindRequest::Kind::props && !request.props.isEmpty())
        std::abort();
    if (request.kind == WebDAVPropfindRequest::Kind::props && request.props.isEmpty())
        std::abort();
    const QList<WebDAVPropertyName> patched = WebDAVPropfindXML::parseProppatchProperties(body);
    for (const QList<WebDAVPropertyName> *names : {&request.props, &patched}) {
        for (qsizetype i = 0; i < names->size(); ++i) {
            if (names->at(i).name.isEmpty() || names->indexOf(names->at(i)) != i)
                std::abort();
        }
    }

    // A file and a folder whose names hold what the body held, so escaping is tried too.
    const QString text = QString::fromUtf8(body.left(200));
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc());
    const QList<WebDAVResourceInfo> resources = {
        {QStringLiteral("/token/share/") + text, text, false, quint64(size), when, when},
        {QStringLiteral("/token/share/folder/"), QStringLiteral("folder"), true, 0, when, when},
    };
    requireWellFormed(WebDAVPropfindXML::multiStatus(resources, request), request.props, resources.size());
    requireWellFormed(WebDAVPropfindXML::proppatchResponse(text, patched), patched, 1);
    requireWellFormed(WebDAVPropfindXML::lockResponse(QStringLiteral("opaquelocktoken:") + text, text, 3600),
                      {}, 0);
    return 0;
}
