/*
 * Tests a WebDAV request handler that serves folders as named shares beneath the path token "abc",
 * feeding it request heads parsed from raw HTTP text and checking statuses, headers and bodies.
 * Before every test, and every data row, init makes fresh per-case folders (a writable Docs, a
 * read-only RO, and a Vanished share whose folder is never created) and builds a new handler over
 * a manual clock. The request helper sends PUT through beginPut, the sink's write and finishPut,
 * and every other method through handle. Other tests check that ".halvane-*" temporaries stay
 * unlisted and are swept by age, that opens cannot leave a share, and that a name swapped between
 * a file and an outside link never leaks the outside file.
 */
#include "core/async/Clock.h"
#include "engine/qemu/fileserver/WebDAVRequestHandler.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <QRegularExpression>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

using Range = WebDAVRequestHandler::RangeResult;

// True only if the file opens, truncated, and every byte is written; an empty buffer counts as
// success because write returns 0, which equals its size.
bool writeFileWebDAVHandler(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// An unreadable or absent file yields "<missing>" rather than an empty array, so a comparison
// against expected content, even empty content, fails visibly.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Sets a file's modification time to `secondsAgo` before `now`, links not followed.
void ageWebDAVHandler(const QString &path, const QDateTime &now, qint64 secondsAgo)
{
    // Both entries get the same stamp, so access and modification time agree; for example, an age
    // of 900 puts the file at exactly 900 seconds before the handler's clock. Nanoseconds are
    // zero, and the result of utimensat is not checked.
    const timespec stamp{now.toSecsSinceEpoch() - secondsAgo, 0};
    const timespec times[2] = {stamp, stamp};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

// The parser reports a head only after the blank line that ends the header block, so the extra
// "\r\n" is always appended; each header passed in must already end with its own "\r\n". A head
// that does not parse aborts the whole run.
HTTPRequestHead head(const QByteArray &method, const QByteArray &path, const QByteArray &headers = {})
{
    HTTPRequestHeadParser parser;
    const auto result = parser.append(method + ' ' + path + " HTTP/1.1\r\n" + headers + "\r\n");
    if (result.kind != HTTPRequestHeadParser::Result::Kind::head)
        qFatal("fixture request did not parse");
    return result.head;
}

} // namespace

// One QTemporaryDir serves the whole run, and each case gets its own numbered subfolder inside it,
// so files left by one test never reach the next.
class TestWebDAVHandler : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Canonical path of the writable share's folder, set by init.
    QString m_docs;
    // Folder of the share marked read-only in the table; it holds only r.txt.
    QString m_readOnly;
    // Path of a share whose folder is never created, so listings can be checked for a share that
    // is missing on disk.
    QString m_vanished;
    // Starts at the current UTC time and is never advanced here, so every age the handler measures
    // is taken against this one fixed moment.
    ManualClock m_clock{QDateTime::currentDateTimeUtc()};
    // Rebuilt by init for every test and data row, so no state in the handler carries over.
    std::unique_ptr<WebDAVRequestHandler> m_handler;

    QString docs(const QString &relative) const { return m_docs + u'/' + relative; }

    // The variant from beginPut holds either a refusal, which is returned as it is, or an upload
    // sink. A failed write is reported as 507 by this helper itself, not by the handler. An empty
    // body is still written once before finishPut.
    WebDAVResponse request(const QByteArray &method, const QByteArray &path, const QByteArray &headers = {},
                           const QByteArray &body = {})
    {
        const HTTPRequestHead requestHead = head(method, path, headers);
        if (method != "PUT")
            return m_handler->handle({requestHead, body});
        auto begun = m_handler->beginPut(requestHead);
        if (auto *refusal = std::get_if<WebDAVResponse>(&begun))
            return *refusal;
        auto &sink = std::get<std::unique_ptr<WebDAVUploadSink>>(begun);
        if (!sink->write(body))
            return WebDAVResponse::make(507);
        return m_handler->finishPut(*sink);
    }

    int status(const QByteArray &method, const QByteArray &path, const QByteArray &headers = {},
               const QByteArray &body = {})
    {
        return request(method, path, headers, body).status;
    }

    // Collects the text between each "<D:href>" and the next '<'. The 8 skips the opening tag,
    // which also makes sure the search moves forward. If no '<' follows, indexOf gives -1 and mid
    // returns the rest of the text.
    QStringList hrefs(const WebDAVResponse &response) const
    {
        QStringList result;
        const QString text = QString::fromUtf8(response.body.data);
        qsizetype at = 0;
        while ((at = text.indexOf(QStringLiteral("<D:href>"), at)) >= 0) {
            at += 8;
            result.append(text.mid(at, text.indexOf(u'<', at) - at));
        }
        return result;
    }

    // QDir::Hidden is needed because the temporaries' names start with a dot; both files and
    // folders are counted.
    QStringList temporariesIn(const QString &folder) const
    {
        return QDir(folder).entryList({QStringLiteral(".halvane-*")}, QDir::Files | QDir::Dirs | QDir::Hidden);
    }

private Q_SLOTS:
    // The canonical path matters because the tests compare it with the handler's own resolved
    // paths, such as a sink's temporaryURL and a link's symLinkTarget. nextCase keeps each init in
    // a new folder even though m_dir lives for the whole run.
    void init()
    {
        QVERIFY(m_dir.isValid());
        const QString root = QDir(m_dir.path()).canonicalPath() + QStringLiteral("/case%1").arg(nextCase());
        m_docs = root + QStringLiteral("/Docs");
        m_readOnly = root + QStringLiteral("/RO");
        m_vanished = root + QStringLiteral("/Vanished");
        QVERIFY(QDir().mkpath(m_docs));
        QVERIFY(QDir().mkpath(m_readOnly));
        QVERIFY(writeFileWebDAVHandler(m_readOnly + QStringLiteral("/r.txt"), "read only"));
        // The third field of each entry is true only for RO, which the tests expect to refuse
        // writes; Vanished is listed even though its folder does not exist.
        m_handler = std::make_unique<WebDAVRequestHandler>(
            WebDAVShareTable(QStringLiteral("abc"), {{QStringLiteral("Docs"), m_docs, false},
                                                     {QStringLiteral("RO"), m_readOnly, true},
                                                     {QStringLiteral("Vanished"), m_vanished, false}}),
            &m_clock);
    }

    // The same answer comes back for a normal share path, for a path with an undecodable escape
    // under an unknown token, and for "*", so OPTIONS is expected before any path checks.
    void options()
    {
        for (const QByteArray path : {"/abc/Docs/x", "/nope/%ZZ", "*"}) {
            const WebDAVResponse response = request("OPTIONS", path);
            QCOMPARE(response.status, 200);
            QCOMPARE(response.headers.at(QStringLiteral("DAV")), QStringLiteral("1,2"));
            QCOMPARE(response.headers.at(QStringLiteral("MS-Author-Via")), QStringLiteral("DAV"));
            QCOMPARE(response.headers.at(QStringLiteral("Accept-Ranges")), QStringLiteral("bytes"));
            QCOMPARE(response.headers.at(QStringLiteral("Allow")),
                     QStringLiteral("OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK"));
        }
    }

    // Methods are matched case by case: "get" gets 405 with an Allow header. A non-numeric
    // Content-Length and an escaped ".." segment give 400, and an unknown token gives 404. UNLOCK
    // accepts any token under a known share. rejectBeforeBody gives nullopt when the body should
    // be read, and a response otherwise. An unlisted code's reason falls back to "Status".
    void dispatchRefusals()
    {
        HTTPRequestHead lower = head("GET", "/abc/Docs");
        lower.method = QStringLiteral("get");
        const WebDAVResponse unknown = m_handler->handle({lower, {}});
        QCOMPARE(unknown.status, 405);
        QCOMPARE(unknown.reason, QStringLiteral("Method Not Allowed"));
        QVERIFY(unknown.headers.count(QStringLiteral("Allow")));
        QCOMPARE(status("GET", "/abc/Docs/x", "Content-Length: 12a\r\n"), 400);
        QCOMPARE(status("GET", "/abc/Docs/%2e%2e"), 400);
        QCOMPARE(status("GET", "/xyz/Docs/x"), 404);
        QCOMPARE(status("UNLOCK", "/abc/Docs/anything", "Lock-Token: <whatever>\r\n"), 204);
        QCOMPARE(status("UNLOCK", "/xyz/Docs/anything"), 404);
        QCOMPARE(m_handler->rejectBeforeBody(head("PROPFIND", "/abc/Docs")), std::nullopt);
        QCOMPARE(m_handler->rejectBeforeBody(head("PROPFIND", "/abc/Nope"))->status, 404);
        QCOMPARE(m_handler->rejectBeforeBody(head("BREW", "/abc/Docs"))->status, 405);
        QCOMPARE(WebDAVResponse::reasonFor(418), QStringLiteral("Status"));
        QCOMPARE(WebDAVResponse::reasonFor(507), QStringLiteral("Insufficient Storage"));
    }

    // Only depths 0 and 1 are accepted; a missing Depth is refused like "infinity", and blanks
    // around the value are trimmed.
    void propfindDepth_data()
    {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<int>("status");
        QTest::newRow("no Depth") << QByteArray() << 403;
        QTest::newRow("infinity") << QByteArray("Depth: infinity\r\n") << 403;
        QTest::newRow("2") << QByteArray("Depth: 2\r\n") << 403;
        QTest::newRow("0") << QByteArray("Depth: 0\r\n") << 207;
        QTest::newRow("1 with blanks") << QByteArray("Depth:  1 \r\n") << 207;
    }
    void propfindDepth()
    {
        QFETCH(QByteArray, headers);
        QFETCH(int, status);
        // The bare root and a share path are expected to apply the same depth rule.
        for (const QByteArray path : {"/", "/abc/Docs"}) {
            const WebDAVResponse response = request("PROPFIND", path, headers);
            QCOMPARE(response.status, status);
            if (status == 403)
                QCOMPARE(response.body.data,
                         QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?><D:error xmlns:D=\"DAV:\">"
                                    "<D:propfind-finite-depth/></D:error>"));
        }
    }

    // A depth-1 listing of the token shows all three shares, Vanished included, while "/" lists
    // only itself. Children are sorted by byte order: the dot name comes first, then uppercase
    // before lowercase. Space and '#' are percent-encoded, and folders end in '/'.
    void propfindListings()
    {
        const WebDAVResponse roots = request("PROPFIND", "/abc", "Depth: 1\r\n");
        QCOMPARE(roots.status, 207);
        QCOMPARE(roots.headers.at(QStringLiteral("Content-Type")), QStringLiteral("text/xml; charset=\"utf-8\""));
        QCOMPARE(hrefs(roots), (QStringList{"/abc/", "/abc/Docs/", "/abc/RO/", "/abc/Vanished/"}));
        QVERIFY(QString::fromUtf8(roots.body.data).contains(QStringLiteral("<D:displayname>Vanished</D:displayname>")));
        QCOMPARE(hrefs(request("PROPFIND", "/", "Depth: 1\r\n")), QStringList{"/"});

        QVERIFY(QDir().mkpath(docs("sub/inner")));
        QVERIFY(writeFileWebDAVHandler(docs("a"), "a"));
        QVERIFY(writeFileWebDAVHandler(docs("B"), "B"));
        QVERIFY(writeFileWebDAVHandler(docs("a b#.txt"), "x"));
        QVERIFY(writeFileWebDAVHandler(docs(".hidden"), "h"));
        QCOMPARE(hrefs(request("PROPFIND", "/abc/Docs/", "Depth: 1\r\n")),
                 (QStringList{"/abc/Docs/", "/abc/Docs/.hidden", "/abc/Docs/B", "/abc/Docs/a", "/abc/Docs/a%20b%23.txt",
                              "/abc/Docs/sub/"}));
        // Only direct children appear; sub/inner's own contents are not listed.
        QCOMPARE(hrefs(request("PROPFIND", "/abc/Docs/sub", "Depth: 1\r\n")),
                 (QStringList{"/abc/Docs/sub/", "/abc/Docs/sub/inner/"}));
        // Depth 1 on a file lists that file alone.
        const WebDAVResponse one = request("PROPFIND", "/abc/Docs/a", "Depth: 1\r\n");
        QCOMPARE(hrefs(one), QStringList{"/abc/Docs/a"});
        const WebDAVResponse missing = request("PROPFIND", "/abc/Docs/missing", "Depth: 0\r\n");
        QCOMPARE(missing.status, 404);
        // A missing target gives 404 with an empty body.
        QCOMPARE(missing.body.count(), quint64(0));
    }

    // Temporaries never appear; a listing of a writable folder deletes the ones past their age.
    void temporariesHiddenAndSwept()
    {
        // The same instant the handler reads from its clock, so each case's age matches its age as
        // the handler measures it.
        const QDateTime now = m_clock.now();
        const struct
        {
            const char *name;
            qint64 age;
            bool survives;
        } cases[] = {
            {".halvane-upload-young", 899, true},
            {".halvane-upload-old", 900, false},
            {".halvane-replaced-young", 86399, true},
            {".halvane-replaced-old", 86400, false},
        };
        for (const auto &c : cases) {
            QVERIFY(writeFileWebDAVHandler(docs(QString::fromLatin1(c.name)), "t"));
            ageWebDAVHandler(docs(QString::fromLatin1(c.name)), now, c.age);
            // Matching copies in the read-only share show that its listing hides them but never
            // deletes them.
            QVERIFY(writeFileWebDAVHandler(m_readOnly + u'/' + QString::fromLatin1(c.name), "t"));
            ageWebDAVHandler(m_readOnly + u'/' + QString::fromLatin1(c.name), now, c.age);
        }
        QVERIFY(QDir().mkpath(docs(".halvane-replaced-folder/inside")));
        // A "replaced" folder with contents, past its age, is expected to be removed whole.
        ageWebDAVHandler(docs(".halvane-replaced-folder"), now, 90000);
        // Even the young survivors are absent, since every temporary is hidden from listings.
        QCOMPARE(hrefs(request("PROPFIND", "/abc/Docs", "Depth: 1\r\n")), QStringList{"/abc/Docs/"});
        QCOMPARE(hrefs(request("PROPFIND", "/abc/RO", "Depth: 1\r\n")), (QStringList{"/abc/RO/", "/abc/RO/r.txt"}));
        for (const auto &c : cases) {
            QCOMPARE(QFileInfo::exists(docs(QString::fromLatin1(c.name))), c.survives);
            QVERIFY(QFileInfo::exists(m_readOnly + u'/' + QString::fromLatin1(c.name)));
        }
        QVERIFY(!QFileInfo::exists(docs(".halvane-replaced-folder")));
        // Other names are never touched, however old.
        QVERIFY(writeFileWebDAVHandler(docs("old.txt"), "o"));
        ageWebDAVHandler(docs("old.txt"), now, 10'000'000);
        // Called directly to show that removeIfStale acts on temporary names only, whatever the
        // age.
        WebDAVRequestHandler::removeIfStale(docs("old.txt"), now);
        QVERIFY(QFileInfo::exists(docs("old.txt")));
    }

    // PROPPATCH reports each property as set with 200, but stores nothing. A later PROPFIND for
    // that property reports 404, and the namespace comes back under the prefix X. Read-only files
    // and the token root give 403, and a missing file gives 404.
    void proppatchStoresNothing()
    {
        QVERIFY(writeFileWebDAVHandler(docs("f.txt"), "f"));
        const QByteArray update = "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop><Z:color>red"
                                  "</Z:color></D:prop></D:set></D:propertyupdate>";
        const WebDAVResponse patched = request("PROPPATCH", "/abc/Docs/f.txt", {}, update);
        QCOMPARE(patched.status, 207);
        QVERIFY(patched.body.data.contains("<X:color xmlns:X=\"urn:z\"/></D:prop><D:status>HTTP/1.1 200 OK"));
        const WebDAVResponse found = request("PROPFIND", "/abc/Docs/f.txt", "Depth: 0\r\n",
                                             "<D:propfind xmlns:D=\"DAV:\"><D:prop><Z:color xmlns:Z=\"urn:z\"/>"
                                             "</D:prop></D:propfind>");
        QVERIFY(found.body.data.contains("<X:color xmlns:X=\"urn:z\"/></D:prop><D:status>HTTP/1.1 404 Not Found"));
        QCOMPARE(status("PROPPATCH", "/abc/RO/r.txt", {}, update), 403);
        QCOMPARE(status("PROPPATCH", "/abc", {}, update), 403);
        QCOMPARE(status("PROPPATCH", "/abc/Docs/none", {}, update), 404);
    }

    // A default RangeResult is the outcome for a header to be ignored, which means the whole file
    // is served. Worked cases: "bytes=900-" of 1000 gives offset 900, length 1000-900=100;
    // "bytes=950-2000" is clamped to 950..999, length 50; "bytes=-2000" is clamped to the whole
    // file.
    void ranges_data()
    {
        QTest::addColumn<QString>("range");
        QTest::addColumn<quint64>("total");
        QTest::addColumn<Range>("expected");
        const Range ignore;
        const Range unsatisfiable{Range::Kind::unsatisfiable, 0, 0};
        // Lengths are counts while header ends are inclusive: "bytes=0-99" is offset 0, length
        // 100.
        const auto range = [](quint64 offset, quint64 length) { return Range{Range::Kind::range, offset, length}; };
        const struct
        {
            const char *name;
            const char *value;
            quint64 total;
            Range expected;
        } cases[] = {
            {"first hundred", "bytes=0-99", 1000, range(0, 100)},
            {"open end", "bytes=900-", 1000, range(900, 100)},
            {"suffix", "bytes=-100", 1000, range(900, 100)},
            {"suffix longer than the file", "bytes=-2000", 1000, range(0, 1000)},
            {"end beyond the file", "bytes=950-2000", 1000, range(950, 50)},
            {"blanks and case", " Bytes = 1 - 2 ", 1000, ignore},
            {"blanks inside", "bytes= 1 - 2 ", 1000, range(1, 2)},
            {"start at the end", "bytes=1000-", 1000, unsatisfiable},
            {"suffix zero", "bytes=-0", 1000, ignore},
            {"backwards", "bytes=5-2", 1000, ignore},
            {"two ranges", "bytes=0-1,5-6", 1000, ignore},
            {"letters", "bytes=abc", 1000, ignore},
            {"other unit", "items=0-1", 1000, ignore},
            {"suffix of an empty file", "bytes=-5", 0, unsatisfiable},
            {"open end of an empty file", "bytes=0-", 0, unsatisfiable},
            {"plus sign on a suffix", "bytes=-+5", 1000, range(995, 5)},
        };
        // The row name comes from each case's name field, which is how failures are reported.
        for (const auto &c : cases)
            QTest::newRow(c.name) << QString::fromLatin1(c.value) << c.total << c.expected;
    }
    // Leading blanks or a capitalised unit make the header ignored, yet blanks after '=' are
    // allowed. A start at or past the end is unsatisfiable, and so is any usable range on an empty
    // file.
    void ranges()
    {
        QFETCH(QString, range);
        QFETCH(quint64, total);
        QTEST(WebDAVRequestHandler::parseRange(range, total), "expected");
    }

    void getAndHead()
    {
        QVERIFY(writeFileWebDAVHandler(docs("k.bin"), QByteArray(1000, 'k')));
        const WebDAVResponse partial = request("GET", "/abc/Docs/k.bin", "Range: bytes=0-99\r\n");
        QCOMPARE(partial.status, 206);
        QCOMPARE(partial.headers.at(QStringLiteral("Content-Range")), QStringLiteral("bytes 0-99/1000"));
        QCOMPARE(partial.body, WebDAVResponseBody::fromFile(docs("k.bin"), m_docs, QStringLiteral("k.bin"), 0, 100));
        const WebDAVResponse unsatisfiable = request("GET", "/abc/Docs/k.bin", "Range: bytes=1000-\r\n");
        QCOMPARE(unsatisfiable.status, 416);
        QCOMPARE(unsatisfiable.headers.at(QStringLiteral("Content-Range")), QStringLiteral("bytes */1000"));
        QCOMPARE(unsatisfiable.body.count(), quint64(0));

        const WebDAVResponse whole = request("GET", "/abc/Docs/k.bin");
        QCOMPARE(whole.status, 200);
        QCOMPARE(whole.body.count(), quint64(1000));
        QCOMPARE(whole.headers.at(QStringLiteral("Content-Type")), QStringLiteral("application/octet-stream"));
        QCOMPARE(whole.headers.at(QStringLiteral("Accept-Ranges")), QStringLiteral("bytes"));
        QVERIFY(whole.headers.at(QStringLiteral("ETag")).startsWith(QStringLiteral("\"1000-")));
        QVERIFY(whole.headers.at(QStringLiteral("Last-Modified")).endsWith(QStringLiteral(" GMT")));
        // HEAD is expected to match GET in headers and even in the described body; leaving the
        // bytes unsent is up to the connection.
        const WebDAVResponse headOnly = request("HEAD", "/abc/Docs/k.bin");
        QCOMPARE(headOnly.status, 200);
        QCOMPARE(headOnly.headers, whole.headers);
        QCOMPARE(headOnly.body, whole.body); // announced, never sent (the connection's part)

        // Only regular files are served: folders, the token root and a FIFO all give 403, while
        // reading from the read-only share is allowed.
        QVERIFY(QDir().mkpath(docs("folder")));
        QCOMPARE(status("GET", "/abc/Docs/folder"), 403);
        QCOMPARE(status("HEAD", "/abc/Docs/folder"), 403);
        QCOMPARE(status("GET", "/abc/Docs/none"), 404);
        QCOMPARE(status("GET", "/abc"), 403);
        QCOMPARE(status("GET", "/abc/RO/r.txt"), 200);
        QVERIFY(::mkfifo(QFile::encodeName(docs("pipe")).constData(), 0600) == 0);
        QCOMPARE(status("GET", "/abc/Docs/pipe"), 403);
    }

    // MKCOL creates a folder with 201. It gives 405 if the name exists and 409 if the parent is
    // missing. A body is refused with 415 before the read-only check, which otherwise gives 403.
    // Temporary names are refused.
    void mkcolDeleteLock()
    {
        QCOMPARE(status("MKCOL", "/abc/Docs/new", "Content-Length: 0\r\n"), 201);
        QVERIFY(QFileInfo(docs("new")).isDir());
        QCOMPARE(status("MKCOL", "/abc/Docs/new"), 405);
        QCOMPARE(status("MKCOL", "/abc/Docs/a/b"), 409);
        QCOMPARE(status("MKCOL", "/abc/RO/x", "Content-Length: 5\r\n", "12345"), 415);
        QCOMPARE(status("MKCOL", "/abc/RO/x"), 403);
        QCOMPARE(status("MKCOL", "/abc/Docs/.halvane-upload-x"), 403);

        // DELETE refuses share roots and read-only files and gives 404 for a missing target; a
        // folder is removed together with its contents.
        QCOMPARE(status("DELETE", "/abc/Docs"), 403);
        QCOMPARE(status("DELETE", "/abc/RO/r.txt"), 403);
        QCOMPARE(status("DELETE", "/abc/Docs/none"), 404);
        QVERIFY(writeFileWebDAVHandler(docs("new/deep.txt"), "d"));
        QCOMPARE(status("DELETE", "/abc/Docs/new"), 204);
        QVERIFY(!QFileInfo::exists(docs("new")));
        // A link is removed as a link; what it points to stays.
        QVERIFY(QDir().mkpath(docs("kept/inside")));
        QVERIFY(QFile::link(docs("kept"), docs("toKept")));
        QCOMPARE(status("DELETE", "/abc/Docs/toKept"), 204);
        QVERIFY(QFileInfo(docs("kept/inside")).isDir());

        // LOCK on a missing name creates an empty file with 201; locking it again gives 200.
        const WebDAVResponse created = request("LOCK", "/abc/Docs/locked.txt");
        QCOMPARE(created.status, 201);
        QVERIFY(QFileInfo(docs("locked.txt")).isFile());
        const QString token = created.headers.at(QStringLiteral("Lock-Token"));
        // The token is expected in opaquelocktoken form with lowercase hex groups of 8-4-4-4-12
        // digits.
        QVERIFY(QRegularExpression(QStringLiteral("^<opaquelocktoken:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                                  "[0-9a-f]{12}>$"))
                    .match(token)
                    .hasMatch());
        QVERIFY(created.body.data.contains("<D:timeout>Second-3600</D:timeout>"));
        QVERIFY(created.body.data.contains("<D:lockroot><D:href>/abc/Docs/locked.txt</D:href>"));
        QCOMPARE(status("LOCK", "/abc/Docs/locked.txt"), 200);
        // Refused names match without regard to case, as "DeskTop.INI" here and "Thumbs.DB" in put
        // show.
        QCOMPARE(status("LOCK", "/abc/Docs/DeskTop.INI"), 403);
        QCOMPARE(status("LOCK", "/abc/Docs/.halvane-replaced-1"), 403);
        QCOMPARE(status("LOCK", "/abc/Docs/none/x"), 409);
        QCOMPARE(status("LOCK", "/abc/RO/r.txt"), 403);
    }

    // PUT answers 201 for a new file and 204 for a replaced one. A folder target gives 405, a
    // missing parent 409, refused and temporary names 403, any Content-Range 400, the read-only
    // share 403, an unknown share 404, a bad segment 400 and the token root 403.
    void put()
    {
        QCOMPARE(status("PUT", "/abc/Docs/p.txt", {}, "one"), 201);
        QCOMPARE(readFile(docs("p.txt")), QByteArray("one"));
        QCOMPARE(status("PUT", "/abc/Docs/p.txt", {}, "two!"), 204);
        QCOMPARE(readFile(docs("p.txt")), QByteArray("two!"));
        QVERIFY(QDir().mkpath(docs("folder")));
        QCOMPARE(status("PUT", "/abc/Docs/folder"), 405);
        QCOMPARE(status("PUT", "/abc/Docs/none/p.txt"), 409);
        QCOMPARE(status("PUT", "/abc/Docs/Thumbs.DB"), 403);
        QCOMPARE(status("PUT", "/abc/Docs/.halvane-upload-1"), 403);
        QCOMPARE(status("PUT", "/abc/Docs/p.txt", "Content-Range: bytes 0-1/2\r\n"), 400);
        QCOMPARE(status("PUT", "/abc/RO/r.txt"), 403);
        QCOMPARE(status("PUT", "/abc/Nope/x"), 404);
        QCOMPARE(status("PUT", "/abc/Docs/%2e%2e/x"), 400);
        QCOMPARE(status("PUT", "/abc"), 403);
        // Sent through handle instead of beginPut, a PUT is answered with 500.
        QCOMPARE(handleOnly("PUT", "/abc/Docs/q.txt"), 500);

        // While the body streams in, the temporary sits beside the destination, unlisted.
        auto begun = m_handler->beginPut(head("PUT", "/abc/Docs/streaming.txt"));
        // std::get throws if beginPut refused; this upload is expected to be accepted.
        auto &sink = std::get<std::unique_ptr<WebDAVUploadSink>>(begun);
        QVERIFY(sink->write("part"));
        // While the upload is open, exactly one temporary exists on disk beside its destination,
        // yet no listing mentions it.
        QCOMPARE(temporariesIn(m_docs).size(), 1);
        QVERIFY(sink->temporaryURL().startsWith(m_docs + QStringLiteral("/.halvane-upload-")));
        QVERIFY(!hrefs(request("PROPFIND", "/abc/Docs", "Depth: 1\r\n")).join(u' ').contains(QStringLiteral("halvane")));
        // Finishing removes the temporary and leaves the streamed bytes at the destination.
        QCOMPARE(m_handler->finishPut(*sink).status, 201);
        QVERIFY(temporariesIn(m_docs).isEmpty());
        QCOMPARE(readFile(docs("streaming.txt")), QByteArray("part"));

        // A discarded upload leaves the destination as it was.
        auto second = m_handler->beginPut(head("PUT", "/abc/Docs/streaming.txt"));
        // After discard the temporary is gone and the earlier content "part" is unchanged.
        auto &discarded = std::get<std::unique_ptr<WebDAVUploadSink>>(second);
        QVERIFY(discarded->write("other"));
        discarded->discard();
        QVERIFY(temporariesIn(m_docs).isEmpty());
        QCOMPARE(readFile(docs("streaming.txt")), QByteArray("part"));
    }

    // Destination checks come first: a wrong token or share gives 403, not 404. With Overwrite F
    // an existing target gives 412, while t or no header replaces it with 204. Another host's URL
    // has its host and query ignored. Copying out of the read-only share is allowed, but moving
    // out is refused. Hard-link twins may be moved but not copied onto each other.
    void copyAndMove_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<int>("status");
        const struct
        {
            const char *name;
            const char *method;
            const char *source;
            const char *headers;
            int status;
        } cases[] = {
            {"folder into itself", "COPY", "/abc/Docs/A", "Destination: /abc/Docs/A/B2\r\n", 403},
            {"folder below itself", "MOVE", "/abc/Docs/A", "Destination: /abc/Docs/A/B/C\r\n", 403},
            {"over its parent", "COPY", "/abc/Docs/A/B", "Destination: /abc/Docs/A\r\n", 403},
            {"file onto itself", "COPY", "/abc/Docs/f.txt", "Destination: /abc/Docs/f.txt\r\n", 403},
            {"Overwrite F", "COPY", "/abc/Docs/f.txt", "Destination: /abc/Docs/g.txt\r\nOverwrite: F\r\n", 412},
            {"Overwrite t", "COPY", "/abc/Docs/f.txt", "Destination: /abc/Docs/g.txt\r\nOverwrite: t\r\n", 204},
            {"no Overwrite header", "COPY", "/abc/Docs/f.txt", "Destination: /abc/Docs/g.txt\r\n", 204},
            {"new name", "COPY", "/abc/Docs/f.txt", "Destination: /abc/Docs/new.txt\r\n", 201},
            {"full URL of another host", "COPY", "/abc/Docs/f.txt",
             "Destination: http://elsewhere:8080/abc/Docs/url.txt?q=1\r\n", 201},
            {"no Destination", "COPY", "/abc/Docs/f.txt", "", 400},
            {"Destination without a path", "COPY", "/abc/Docs/f.txt", "Destination: http://elsewhere\r\n", 400},
            {"Destination with a bad segment", "COPY", "/abc/Docs/f.txt", "Destination: /abc/Docs/%2e%2e\r\n", 400},
            {"wrong token", "COPY", "/abc/Docs/f.txt", "Destination: /xyz/Docs/f2.txt\r\n", 403},
            {"no such share", "COPY", "/abc/Docs/f.txt", "Destination: /abc/Nope/f2.txt\r\n", 403},
            {"onto a share root", "COPY", "/abc/Docs/f.txt", "Destination: /abc/Docs\r\n", 403},
            {"refused name", "COPY", "/abc/Docs/f.txt", "Destination: /abc/Docs/desktop.ini\r\n", 403},
            {"temporary name", "MOVE", "/abc/Docs/f.txt", "Destination: /abc/Docs/.halvane-upload-x\r\n", 403},
            {"missing parent", "COPY", "/abc/Docs/f.txt", "Destination: /abc/Docs/none/f.txt\r\n", 409},
            {"missing source", "COPY", "/abc/Docs/none", "Destination: /abc/Docs/x\r\n", 404},
            {"source outside a share", "COPY", "/abc", "Destination: /abc/Docs/x\r\n", 403},
            {"move out of read-only", "MOVE", "/abc/RO/r.txt", "Destination: /abc/Docs/r.txt\r\n", 403},
            {"copy out of read-only", "COPY", "/abc/RO/r.txt", "Destination: /abc/Docs/r.txt\r\n", 201},
            {"into read-only", "COPY", "/abc/Docs/f.txt", "Destination: /abc/RO/f.txt\r\n", 403},
            {"move a share root", "MOVE", "/abc/Docs", "Destination: /abc/Docs/x\r\n", 403},
            {"move a file", "MOVE", "/abc/Docs/f.txt", "Destination: /abc/Docs/moved.txt\r\n", 201},
            {"move a folder over a file", "MOVE", "/abc/Docs/A", "Destination: /abc/Docs/g.txt\r\n", 204},
            {"case-only rename", "MOVE", "/abc/Docs/f.txt", "Destination: /abc/Docs/F.txt\r\n", 201},
            {"hard link onto its twin", "MOVE", "/abc/Docs/h1", "Destination: /abc/Docs/h2\r\n", 201},
            {"copy a hard link onto its twin", "COPY", "/abc/Docs/h1", "Destination: /abc/Docs/h2\r\n", 403},
        };
        for (const auto &c : cases)
            QTest::newRow(c.name) << QByteArray(c.method) << QByteArray(c.source) << QByteArray(c.headers) << c.status;
    }
    // init runs before each data row, so every row starts from the same tree: A/B/in.txt, f.txt,
    // g.txt and the hard-linked pair h1 and h2.
    void copyAndMove()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, headers);
        QFETCH(int, status);
        QVERIFY(QDir().mkpath(docs("A/B")));
        QVERIFY(writeFileWebDAVHandler(docs("A/B/in.txt"), "in"));
        QVERIFY(writeFileWebDAVHandler(docs("f.txt"), "f"));
        QVERIFY(writeFileWebDAVHandler(docs("g.txt"), "g"));
        QVERIFY(writeFileWebDAVHandler(docs("h1"), "h"));
        // h1 and h2 become two names for one file, for the twin rows.
        QVERIFY(::link(QFile::encodeName(docs("h1")).constData(), QFile::encodeName(docs("h2")).constData()) == 0);
        // this-> is needed because the fetched int status hides the member function of the same
        // name.
        QCOMPARE(this->status(method, source, headers), status);
        // No outcome, success or refusal, may leave a temporary behind.
        QVERIFY(temporariesIn(m_docs).isEmpty());
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        if (tag == QLatin1String("Overwrite F"))
            QCOMPARE(readFile(docs("g.txt")), QByteArray("g"));
        if (tag == QLatin1String("Overwrite t"))
            QCOMPARE(readFile(docs("g.txt")), QByteArray("f"));
        if (tag == QLatin1String("full URL of another host"))
            QCOMPARE(readFile(docs("url.txt")), QByteArray("f"));
        if (tag == QLatin1String("move a folder over a file"))
            QCOMPARE(readFile(docs("g.txt/B/in.txt")), QByteArray("in"));
        if (tag == QLatin1String("case-only rename")) {
            QVERIFY(!QFileInfo::exists(docs("f.txt")));
            QCOMPARE(readFile(docs("F.txt")), QByteArray("f"));
        }
        if (tag == QLatin1String("hard link onto its twin")) {
            QVERIFY(!QFileInfo::exists(docs("h1")));
            QCOMPARE(readFile(docs("h2")), QByteArray("h"));
        }
        // Any refusal must leave the source file's content as it was.
        if (status >= 400)
            QCOMPARE(readFile(docs("f.txt")), QByteArray("f"));
    }

    // COPY keeps links as links, so a copied link leads where the original did.
    void copyKeepsLinks()
    {
        QVERIFY(QDir().mkpath(docs("tree/sub")));
        QVERIFY(writeFileWebDAVHandler(docs("tree/sub/file.txt"), "x"));
        QVERIFY(QFile::link(QStringLiteral("sub/file.txt"), docs("tree/rel")));
        QCOMPARE(status("COPY", "/abc/Docs/tree", "Destination: /abc/Docs/tree2\r\n"), 201);
        QCOMPARE(QFileInfo(docs("tree2/rel")).symLinkTarget(), docs("tree2/sub/file.txt"));
        QCOMPARE(readFile(docs("tree2/sub/file.txt")), QByteArray("x"));
    }

    // Opens go from the share's root and stay beneath it, so a link swapped in after the share
    // table looked at the path still cannot lead out; links inside the share still work.
    void opensStayBeneathTheShare()
    {
        const QString outside = QDir(m_dir.path()).canonicalPath() + QStringLiteral("/outside%1").arg(nextCase());
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(writeFileWebDAVHandler(outside + QStringLiteral("/secret.txt"), "secret"));
        QVERIFY(QDir().mkpath(docs("inner")));
        QVERIFY(writeFileWebDAVHandler(docs("inner/ok.txt"), "ok"));
        QVERIFY(QFile::link(outside, docs("escape")));
        QVERIFY(QFile::link(QStringLiteral("inner"), docs("within")));
        QVERIFY(QFile::link(QStringLiteral("/etc/passwd"), docs("absolute")));
        QVERIFY(!ShareFiles::open(m_docs, QStringLiteral("escape/secret.txt"), O_RDONLY).isValid());
        QVERIFY(!ShareFiles::open(m_docs, QStringLiteral("absolute"), O_RDONLY).isValid());
        QVERIFY(!ShareFiles::openParent(m_docs, QStringLiteral("escape/new.txt")));
        QVERIFY(ShareFiles::open(m_docs, QStringLiteral("within/ok.txt"), O_RDONLY).isValid());
        QVERIFY(ShareFiles::open(m_docs, QString(), O_RDONLY | O_DIRECTORY).isValid());
        // The table refuses these paths; the opens refuse them even when asked directly.
        QCOMPARE(status("GET", "/abc/Docs/escape/secret.txt"), 400);
        QCOMPARE(status("PUT", "/abc/Docs/escape/new.txt", {}, "x"), 400);
        QVERIFY(!QFileInfo::exists(outside + QStringLiteral("/new.txt")));
    }

    // A name inside the share that keeps turning from a small file into a link to a larger
    // file outside it and back: HEAD, GET and PROPFIND each describe only what they resolved
    // beneath the share, and GET sends from the very file it measured. None of them ever
    // speaks of the outside file.
    void linkSwappedDuringRequestsNeverLeaksOutside()
    {
        const QString outside = QDir(m_dir.path()).canonicalPath() + QStringLiteral("/outside%1").arg(nextCase());
        QVERIFY(QDir().mkpath(outside));
        const QByteArray secret(77777, 's');
        QVERIFY(writeFileWebDAVHandler(outside + QStringLiteral("/big.bin"), secret));
        QVERIFY(writeFileWebDAVHandler(docs("small.bin"), "0123456789"));
        const QByteArray name = QFile::encodeName(docs("swap"));
        const QByteArray asLink = QFile::encodeName(docs(".swap-link"));
        const QByteArray asFile = QFile::encodeName(docs(".swap-file"));
        const QByteArray target = QFile::encodeName(outside + QStringLiteral("/big.bin"));
        const QByteArray small = QFile::encodeName(docs("small.bin"));
        // Starts as a regular file with small.bin's content before the race begins.
        QCOMPARE(::link(small.constData(), name.constData()), 0);

        // Atomics because the request loop and the swapper thread both touch these.
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        std::thread swapper([&] {
            while (!stop.load()) {
                // rename() swaps the name in one step, as a guest or a host program might.
                ::unlink(asLink.constData());
                if (::symlink(target.constData(), asLink.constData()) == 0)
                    ::rename(asLink.constData(), name.constData());
                ::unlink(asFile.constData());
                if (::link(small.constData(), asFile.constData()) == 0)
                    ::rename(asFile.constData(), name.constData());
                ++swaps;
            }
        });
        // ">77777<" is the outside file's size in the form it would take as element text in a
        // listing.
        const QByteArray leaked = '>' + QByteArray::number(secret.size()) + '<';
        int answered = 0;
        // Each of the 1500 rounds runs GET, HEAD and two PROPFINDs while the swapper runs.
        for (int round = 0; round < 1500; ++round) {
            const WebDAVResponse got = request("GET", "/abc/Docs/swap");
            if (got.status == 200) {
                ++answered;
                QCOMPARE(got.body.count(), quint64(10));
                // The size is taken from the response's own descriptor, proving the body is sent
                // from the very file whose size was reported.
                QVERIFY(got.body.descriptor && got.body.descriptor->isValid());
                struct stat sent {};
                QCOMPARE(::fstat(got.body.descriptor->get(), &sent), 0);
                QCOMPARE(quint64(sent.st_size), got.body.count());
            }
            const WebDAVResponse headOnly = request("HEAD", "/abc/Docs/swap");
            // HEAD may be refused, but any success must describe only the 10-byte file.
            QVERIFY(headOnly.status != 200 || headOnly.body.count() == 10);
            const WebDAVResponse listing = request("PROPFIND", "/abc/Docs/", "Depth: 1\r\n");
            QCOMPARE(listing.status, 207);
            QVERIFY2(!listing.body.data.contains(leaked), listing.body.data.constData());
            const WebDAVResponse one = request("PROPFIND", "/abc/Docs/swap", "Depth: 0\r\n");
            QVERIFY(one.status != 207 || !one.body.data.contains(leaked));
        }
        // Stopped and joined before the final checks, so the counters are read after the thread
        // has ended.
        stop = true;
        swapper.join();
        // Both must be nonzero, so the race really ran and at least one GET succeeded during it.
        QVERIFY(swaps.load() > 0);
        QVERIFY(answered > 0);
    }

private:
    // Calls handle directly, even for PUT, so the case where beginPut is skipped can be tested.
    int handleOnly(const QByteArray &method, const QByteArray &path)
    {
        return m_handler->handle({head(method, path), {}}).status;
    }

    // The counter lives for the whole run, so each init and each outside folder gets a distinct
    // number under m_dir.
    static int nextCase()
    {
        static int counter = 0;
        return ++counter;
    }
};

HALVANE_TEST_MAIN(TestWebDAVHandler)
#include "tst_webdavhandler.moc"
