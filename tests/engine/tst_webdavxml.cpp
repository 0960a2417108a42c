/*
 * Checks the WebDAV XML layer in both directions: it parses PROPFIND and PROPPATCH request bodies
 * into property names, and it builds multistatus, per-resource response and lock documents from
 * resource info. Two fixed resources feed the response tests: a folder and a 12-byte file, both
 * with the same UTC modification time, so expected strings can be compared byte for byte. Request
 * parsing is table-driven. The response tests compare exact text where layout matters, and use
 * substring checks or a full XML parse where only content or well-formedness counts.
 */
#include "engine/qemu/fileserver/WebDAVPropfindXML.h"
#include "support/TestSupport.h"

#include <QXmlStreamReader>

using namespace halvane;

namespace {

using RequestKind = WebDAVPropfindRequest::Kind;

// Namespace URI of the WebDAV properties, used to build expected property names.
const QString dav = QStringLiteral("DAV:");

WebDAVResourceInfo folder()
{
    // The folder has size 0 and a creation date one day before its modification date, so the
    // allprop test can see the two dates rendered differently.
    const QDateTime modified(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC);
    return {QStringLiteral("/t/Docs/"), QStringLiteral("Docs"), true, 0, modified, modified.addDays(-1)};
}

WebDAVResourceInfo fileWebDAVXml()
{
    // The file's creation and modification times are equal, and its .txt extension selects the
    // text/plain content type.
    const QDateTime modified(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC);
    return {QStringLiteral("/t/Docs/a.txt"), QStringLiteral("a.txt"), false, 12, modified, modified};
}

bool isWellFormed(const QByteArray &document)
{
    // Reads the whole document through QXmlStreamReader and returns true only when the parser
    // reached the end with no error, so truncated or badly escaped output fails.
    QXmlStreamReader reader(document);
    while (!reader.atEnd())
        reader.readNext();
    return !reader.hasError();
}

} // namespace

class TestWebDAVXml : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void propfindRequests_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<WebDAVPropfindRequest>("expected");
        const WebDAVPropfindRequest all;
        // A default-constructed request stands for allprop; each unusable body, whether empty, not
        // XML or outside the DAV: namespace, falls back to it instead of failing.
        QTest::newRow("empty") << QByteArray() << all;
        QTest::newRow("not XML") << QByteArray("<<<nonsense") << all;
        QTest::newRow("no namespace") << QByteArray("<propfind><prop><getetag/></prop></propfind>") << all;
        QTest::newRow("allprop") << QByteArray("<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>") << all;
        // When both allprop and propname are present, the expected result is propname.
        QTest::newRow("allprop and propname")
            << QByteArray("<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:propname/></D:propfind>")
            << WebDAVPropfindRequest{RequestKind::propName, {}};
        // getetag listed twice appears once, in first-seen order, and the foreign urn:x-test:
        // property is kept with its own namespace.
        QTest::newRow("getetag twice and a foreign one")
            << QByteArray("<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/><X:color xmlns:X=\"urn:x-test:\"/>"
                          "<D:getetag/></D:prop></D:propfind>")
            << WebDAVPropfindRequest{RequestKind::props, {{dav, QStringLiteral("getetag")},
                                                          {QStringLiteral("urn:x-test:"), QStringLiteral("color")}}};
        // Only children of prop count as properties; an unknown DAV: element directly under
        // propfind leaves the request as allprop.
        QTest::newRow("elements outside prop are not properties")
            << QByteArray("<D:propfind xmlns:D=\"DAV:\"><D:other/></D:propfind>") << all;
    }
    void propfindRequests()
    {
        QFETCH(QByteArray, body);
        // QTEST compares against the expected column, so WebDAVPropfindRequest must be comparable
        // for equality and usable as a test table column.
        QTEST(WebDAVPropfindXML::parseRequest(body), "expected");
    }

    void proppatchProperties()
    {
        // Names under both set and remove are collected in document order, and the nested Z:inner
        // inside Z:b is reported as a property too, giving a, b, inner, c.
        const QByteArray body = "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">"
                                "<D:set><D:prop><Z:a>1</Z:a><Z:b><Z:inner/></Z:b></D:prop></D:set>"
                                "<D:remove><D:prop><Z:c/></D:prop></D:remove></D:propertyupdate>";
        const QList<WebDAVPropertyName> expected{{QStringLiteral("urn:z"), QStringLiteral("a")},
                                                 {QStringLiteral("urn:z"), QStringLiteral("b")},
                                                 {QStringLiteral("urn:z"), QStringLiteral("inner")},
                                                 {QStringLiteral("urn:z"), QStringLiteral("c")}};
        QCOMPARE(WebDAVPropfindXML::parseProppatchProperties(body), expected);
        // Malformed and empty bodies both give an empty list.
        QVERIFY(WebDAVPropfindXML::parseProppatchProperties("<broken").isEmpty());
        QVERIFY(WebDAVPropfindXML::parseProppatchProperties({}).isEmpty());

        const QList<WebDAVPropertyName> abc{{QStringLiteral("urn:z"), QStringLiteral("a")},
                                            {QStringLiteral("urn:z"), QStringLiteral("b")},
                                            {QStringLiteral("urn:z"), QStringLiteral("c")}};
        // The PROPPATCH answer echoes every name as an empty element under one 200 propstat, each
        // declaring its own X prefix for its namespace.
        QCOMPARE(WebDAVPropfindXML::proppatchResponse(QStringLiteral("/t/D/f"), abc),
                 QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
                            "<D:href>/t/D/f</D:href><D:propstat><D:prop><X:a xmlns:X=\"urn:z\"/><X:b xmlns:X=\"urn:z\"/>"
                            "<X:c xmlns:X=\"urn:z\"/></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                            "</D:response></D:multistatus>"));
    }

    void allPropOfAFolderAndAFile()
    {
        const WebDAVPropfindRequest all;
        // Found properties go in a 200 propstat, and getcontentlength, which a collection lacks,
        // goes in a separate 404 propstat. The etag "0-1709647629" is size 0, a dash and the
        // modification time in whole seconds since the epoch. creationdate uses the ISO 8601 form
        // with the date one day earlier, while getlastmodified uses the HTTP date form.
        QCOMPARE(WebDAVPropfindXML::response(folder(), all),
                 QStringLiteral("<D:response><D:href>/t/Docs/</D:href><D:propstat><D:prop>"
                                "<D:resourcetype><D:collection/></D:resourcetype><D:displayname>Docs</D:displayname>"
                                "<D:getlastmodified>Tue, 05 Mar 2024 14:07:09 GMT</D:getlastmodified>"
                                "<D:creationdate>2024-03-04T14:07:09Z</D:creationdate>"
                                "<D:getcontenttype>httpd/unix-directory</D:getcontenttype>"
                                "<D:getetag>&quot;0-1709647629&quot;</D:getetag>"
                                "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype>"
                                "<D:write/></D:locktype></D:lockentry></D:supportedlock><D:lockdiscovery/></D:prop>"
                                "<D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop>"
                                "<D:getcontentlength/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status>"
                                "</D:propstat></D:response>"));
        // For the file, length and content type are both present, so no 404 propstat is produced.
        const QString fileResponse = WebDAVPropfindXML::response(fileWebDAVXml(), all);
        QVERIFY(fileResponse.contains(QStringLiteral("<D:getcontentlength>12</D:getcontentlength>")));
        QVERIFY(fileResponse.contains(QStringLiteral("<D:getcontenttype>text/plain</D:getcontenttype>")));
        QVERIFY(!fileResponse.contains(QStringLiteral("404")));
    }

    void propNameAndForeignProperties()
    {
        // Propname lists all nine live property names as empty elements without values and without
        // a 404 section, even for a folder.
        const QString names = WebDAVPropfindXML::response(folder(), {RequestKind::propName, {}});
        for (const char *name : {"resourcetype", "displayname", "getcontentlength", "getlastmodified", "creationdate",
                                 "getcontenttype", "getetag", "supportedlock", "lockdiscovery"})
            QVERIFY(names.contains(QStringLiteral("<D:%1/>").arg(QLatin1String(name))));
        QVERIFY(!names.contains(QStringLiteral("404")));

        const WebDAVPropfindRequest foreign{RequestKind::props, {{QStringLiteral("urn:x-test:"), QStringLiteral("color")},
                                                                 {QString(), QStringLiteral("plain")}}};
        const QString answer = WebDAVPropfindXML::response(fileWebDAVXml(), foreign);
        // Neither property is known, so both go in a single 404 propstat; the empty namespace is
        // written unprefixed with xmlns="" so it does not inherit the DAV: namespace.
        QCOMPARE(answer, QStringLiteral("<D:response><D:href>/t/Docs/a.txt</D:href><D:propstat><D:prop>"
                                        "<X:color xmlns:X=\"urn:x-test:\"/><plain xmlns=\"\"/></D:prop>"
                                        "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>"));
        // The full multistatus document built around the same answer must still parse as XML.
        QVERIFY(isWellFormed(WebDAVPropfindXML::multiStatus({fileWebDAVXml()}, foreign)));
    }

    void escaping()
    {
        // All five XML special characters are replaced by entity references, including both quote
        // kinds.
        QCOMPARE(WebDAVPropfindXML::escape(QStringLiteral("R&D <1> \"q\" 'a'")),
                 QStringLiteral("R&amp;D &lt;1&gt; &quot;q&quot; &apos;a&apos;"));
        // XML 1.0 cannot carry most control characters: a file name holding one still gives a
        // document every client can read.
        WebDAVResourceInfo odd = fileWebDAVXml();
        // \x01 and \x1f are control characters that XML 1.0 forbids, while tab is allowed.
        odd.displayName = QStringLiteral("a\x01" "b\x1f" "c\td");
        // An empty request means allprop, so displayname is in the output.
        const QByteArray document = WebDAVPropfindXML::multiStatus({odd}, {});
        // Forbidden characters become U+FFFD and the tab is kept unchanged.
        QVERIFY(document.contains(QStringLiteral("<D:displayname>a\uFFFDb\uFFFDc\td</D:displayname>").toUtf8()));
        QVERIFY(isWellFormed(document));
    }

    void entityTagsAndContentTypes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("collection");
        QTest::addColumn<QString>("type");
        // Content type comes from the extension, matched case-insensitively (p.PNG gives
        // image/png); a missing or unknown extension gives application/octet-stream, and a
        // collection gives httpd/unix-directory whatever its name.
        QTest::newRow("no extension") << "notes" << false << "application/octet-stream";
        QTest::newRow("unknown extension") << "a.unknownext" << false << "application/octet-stream";
        QTest::newRow("folder") << "pictures.png" << true << "httpd/unix-directory";
        QTest::newRow("png") << "p.PNG" << false << "image/png";
        QTest::newRow("html") << "index.html" << false << "text/html";
        QTest::newRow("pdf") << "r.pdf" << false << "application/pdf";
    }
    void entityTagsAndContentTypes()
    {
        QFETCH(QString, name);
        QFETCH(bool, collection);
        // Size 12, modified 100700 ms after the epoch: the etag is the quoted size, a dash and the
        // whole seconds, "12-100".
        WebDAVResourceInfo info{{}, name, collection, 12, QDateTime::fromMSecsSinceEpoch(100700, Qt::UTC), {}};
        QTEST(info.contentType(), "type");
        QCOMPARE(info.etag(), QStringLiteral("\"12-100\""));
        // -1500 ms gives -1, not -2, because the seconds are truncated toward zero; the etag reads
        // "12--1" with the minus sign right after the dash.
        info.modified = QDateTime::fromMSecsSinceEpoch(-1500, Qt::UTC);
        QCOMPARE(info.etag(), QStringLiteral("\"12--1\""));
    }

    void lockDocument()
    {
        // The lock answer describes an exclusive write lock of depth 0; the timeout is Second-
        // followed by the given seconds, and the token and the locked path each go in their own
        // href.
        QCOMPARE(WebDAVPropfindXML::lockResponse(QStringLiteral("opaquelocktoken:x"), QStringLiteral("/t/Docs/a.txt"), 3600),
                 QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?><D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>"
                            "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope>"
                            "<D:depth>0</D:depth><D:timeout>Second-3600</D:timeout><D:locktoken>"
                            "<D:href>opaquelocktoken:x</D:href></D:locktoken><D:lockroot><D:href>/t/Docs/a.txt</D:href>"
                            "</D:lockroot></D:activelock></D:lockdiscovery></D:prop>"));
    }
};

HALVANE_TEST_MAIN(TestWebDAVXml)
#include "tst_webdavxml.moc"
