/*
 * Tests the guest share server over real loopback TCP sockets. A hand-written blocking HTTP client
 * sends raw requests and parses the responses, and a manual clock drives idle timeouts without
 * real waiting. initTestCase starts one shared server over a temporary directory holding a
 * writable share and a read-only share, and most tests reuse it through m_port. Several tests stop
 * and restart it, so m_port must be refreshed from start() each time. The admission table, the
 * status registry and the redaction of logged paths are also checked directly, without sockets.
 */
#include "core/async/Clock.h"
#include "core/logging/Logger.h"
#include "engine/qemu/fileserver/GuestFileServer.h"
#include "engine/qemu/fileserver/GuestFileServerRegistry.h"
#include "engine/qemu/fileserver/WebDAVConnection.h"
#include "support/LoopbackPeers.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>

#include <atomic>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

using namespace halvane;
using namespace halvane::test;

namespace {

// Shared by the server configuration and every request built through inShare; initTestCase asserts
// that no log message contains it.
const QByteArray token = "0123456789abcdef0123456789abcdef";

// True only if the file opened and every byte was written; an existing file is truncated first.
bool writeFileGuestFileServer(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Sets both access and modification time to whole seconds before `now`, which callers take from
// the manual clock the server also uses; AT_SYMLINK_NOFOLLOW would change a link itself rather
// than its target.
void age(const QString &path, const QDateTime &now, qint64 secondsAgo)
{
    const timespec stamp{now.toSecsSinceEpoch() - secondsAgo, 0};
    const timespec times[2] = {stamp, stamp};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

// A parsed reply: status stays 0 when the connection ended before a full head arrived, and head
// keeps the terminating blank line.
struct FileServerResponse
{
    int status = 0;
    QByteArray head;
    QByteArray body;

    // Case-insensitive match on the first header with that name; splitting on '\n' leaves a
    // trailing '\r' that trimmed() removes, and an absent header gives the same empty result as an
    // empty value.
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// A raw HTTP client on a blocking socket (10 s receive limit).
class Client
{
public:
    // SO_RCVBUF is set before connect so it applies from the start of the connection; a failed
    // connect aborts the whole test binary, and the receive timeout bounds every fill() so a
    // silent server fails a check instead of hanging it.
    explicit Client(quint16 port, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            qFatal("cannot connect");
        timeval limit{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Client() { ::close(m_fd); }
    // The destructor closes m_fd, so a copy would close the same descriptor twice.
    Client(const Client &) = delete;

    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
    // would kill the test process; the result is ignored on purpose.
    void send(const QByteArray &bytes) { (void)::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL); }

    // Bytes until `count` arrived or the peer closed.
    QByteArray read(qsizetype count)
    {
        QByteArray result;
        while (true) {
            // Buffered bytes are used first, and anything beyond `count` stays in m_buffer, which
            // is what lets pipelined responses be split apart one by one.
            const qsizetype take = std::min(count - result.size(), m_buffer.size());
            result += m_buffer.left(take);
            m_buffer.remove(0, take);
            // A short result means the peer closed or the 10 s receive limit expired.
            if (result.size() >= count || !fill())
                return result;
        }
    }

    // One response; a HEAD's body is not read.
    FileServerResponse response(bool isHead = false)
    {
        FileServerResponse response;
        qsizetype end;
        // Accumulates until the end of the head; if the connection ends first, the returned
        // response has status 0 and an empty head.
        while ((end = m_buffer.indexOf("\r\n\r\n")) < 0) {
            if (!fill())
                return response;
        }
        response.head = m_buffer.left(end + 4);
        m_buffer.remove(0, end + 4);
        // The three status digits start at offset 9: in "HTTP/1.1 206 Partial Content" characters
        // 9 to 11 are "206".
        response.status = response.head.mid(9, 3).toInt();
        // Interim 1xx replies carry no body, and a HEAD's Content-Length describes a body that is
        // never sent; a missing header reads as length 0.
        if (!isHead && response.status >= 200)
            response.body = read(response.header("Content-Length").toLongLong());
        return response;
    }

    // Whether the server closed the connection (waits up to 10 s for the end).
    bool isClosedByPeer()
    {
        // Drains everything until recv reports an end; a receive timeout also stops the loop but
        // leaves m_closed false, so a connection that stays open fails the check.
        while (fill()) {
        }
        return m_closed;
    }

    // Nothing arrives and the connection stays open for a short while.
    bool staysQuiet(int ms = 150)
    {
        // Unread buffered bytes already count as something having arrived.
        if (!m_buffer.isEmpty())
            return false;
        pollfd poller{m_fd, POLLIN, 0};
        // poll returns 0 only on timeout; data, an orderly close or a reset all make the socket
        // readable and so fail the check.
        return ::poll(&poller, 1, ms) == 0;
    }

    int fd() const { return m_fd; }
    // Whether the connection ended with a reset rather than an orderly close.
    bool wasReset() const { return m_reset; }

private:
    bool fill()
    {
        char chunk[65536];
        const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            // errno is read only when got is negative, thanks to the short-circuit; a timeout
            // (EAGAIN) is neither a close nor a reset.
            m_closed = got == 0 || errno == ECONNRESET;
            // Sticky: once a reset has been seen it stays recorded.
            m_reset = m_reset || (got < 0 && errno == ECONNRESET);
            return false;
        }
        m_buffer.append(chunk, got);
        return true;
    }

    int m_fd = -1;
    QByteArray m_buffer;
    bool m_closed = false;
    bool m_reset = false;
};

// Each entry in `headers` must end with CRLF. Content-Length is added only for a non-empty body,
// so tests that need a declared length without sending the body, or a malformed one, pass it in
// `headers` instead.
QByteArray request(const QByteArray &method, const QByteArray &path, const QByteArray &headers = {},
                   const QByteArray &body = {})
{
    QByteArray bytes = method + ' ' + path + " HTTP/1.1\r\nHost: 10.0.2.2\r\n" + headers;
    if (!body.isEmpty())
        bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return bytes + "\r\n" + body;
}

// An empty path gives the root of the Docs share, "/<token>/Docs/".
QByteArray inShare(const QByteArray &path)
{
    return '/' + token + "/Docs/" + path;
}

} // namespace

// Fixture with one long-lived server plus helpers; test slots run in declaration order and several
// depend on the state earlier ones leave in the share directory and in the server.
class TestGuestFileServer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_docs;
    QString m_readOnly;
    // Manual so the idle tests can jump 59 or 60 seconds at once; initTestCase also ages the stale
    // files against it.
    ManualClock m_clock{QDateTime::currentDateTimeUtc()};
    // Incremented by the onGuestContact callback and read from the test thread with QTRY_COMPARE,
    // hence atomic.
    std::atomic<int> m_contacts{0};
    std::unique_ptr<GuestFileServer> m_server;
    quint16 m_port = 0;

    // A fresh vmID on each call. RO gets true in the third share field, and initTestCase expects
    // its stale upload to survive the sweep while Docs is swept; ports are tried in the given
    // order.
    GuestFileServer::Configuration configuration(QList<int> ports)
    {
        GuestFileServer::Configuration c;
        c.vmID = QUuid::createUuid();
        c.token = QString::fromLatin1(token);
        c.shares = {{QStringLiteral("Docs"), m_docs, false}, {QStringLiteral("RO"), m_readOnly, true}};
        c.portCandidates = std::move(ports);
        c.onGuestContact = [this] { ++m_contacts; };
        return c;
    }

    // Counts only the top level of Docs, so the nested leftover in sub never counts.
    int uploadsInProgress() const
    {
        // The young stale upload that the first sweep left (a later one may not) is no upload.
        QStringList names = QDir(m_docs).entryList({QStringLiteral(".halvane-upload-*")}, QDir::Hidden | QDir::Files);
        names.removeAll(QStringLiteral(".halvane-upload-young"));
        return int(names.size());
    }

    // Polled for up to 10 s because the server registers connections asynchronously after the
    // client's connect returns.
    void waitForConnections(int count)
    {
        QTRY_COMPARE_WITH_TIMEOUT(m_server->connections().connectionCount(), count, 10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // canonicalPath resolves any symlinks in the temporary path, so the share paths and the
        // test's own paths name files the same way.
        const QString root = QDir(m_dir.path()).canonicalPath();
        m_docs = root + QStringLiteral("/Docs");
        m_readOnly = root + QStringLiteral("/RO");
        QVERIFY(QDir().mkpath(m_docs + QStringLiteral("/sub")));
        QVERIFY(QDir().mkpath(m_readOnly));
        const QDateTime now = m_clock.now();
        // Ages straddle the limits by one second, 899 against 900 for uploads and 86399 against
        // 86400 for replaced files, and the at-limit files are expected to go. The nested and
        // read-only files are far past the limit and must still stay.
        const struct
        {
            QString path;
            qint64 age;
        } stale[] = {
            {m_docs + QStringLiteral("/.halvane-upload-young"), 899},
            {m_docs + QStringLiteral("/.halvane-upload-old"), 900},
            {m_docs + QStringLiteral("/.halvane-replaced-young"), 86399},
            {m_docs + QStringLiteral("/.halvane-replaced-old"), 86400},
            {m_docs + QStringLiteral("/sub/.halvane-upload-nested"), 5000},
            {m_readOnly + QStringLiteral("/.halvane-upload-readonly"), 5000},
        };
        for (const auto &file : stale) {
            QVERIFY(writeFileGuestFileServer(file.path, "t"));
            age(file.path, now, file.age);
        }
        QVERIFY(writeFileGuestFileServer(m_docs + QStringLiteral("/file.txt"), "0123456789"));

        // The first candidate port is held by a listening socket, so start() has to log it as
        // unavailable and fall back to m_port.
        const quint16 taken = freeLoopbackPort();
        m_port = freeLoopbackPort();
        const int blocker = listenOnLoopbackAt(taken);
        LogCapture log;
        m_server = std::make_unique<GuestFileServer>(configuration({taken, m_port}), &m_clock);
        QCOMPARE(m_server->start(), int(m_port));
        ::close(blocker);
        QCOMPARE(m_server->guestURL(), QStringLiteral("http://10.0.2.2:%1/%2/").arg(m_port).arg(QLatin1String(token)));
        QVERIFY(log.contains(QStringLiteral("Guest share server started on 127.0.0.1:%1").arg(m_port),
                             QStringLiteral("GuestFileServer")));
        QVERIFY(log.messages(QStringLiteral("GuestFileServer")).first().startsWith(QStringLiteral("Port unavailable: ")));
        for (const QString &message : log.messages())
            QVERIFY(!message.contains(QLatin1String(token)));

        // The sweep of stale uploads at start: top level of writable shares only.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        for (const auto &file : stale) {
            // Only the two files whose names end in "-old" are at or past their limit on the top
            // level of the writable share.
            const bool removed = file.path.endsWith(QLatin1String("-old"));
            QCOMPARE(QFileInfo::exists(file.path), !removed);
        }
    }

    // Destroys the server explicitly, while the share directories still exist.
    void cleanupTestCase() { m_server.reset(); }

    // With no port candidates start() throws and guestURL stays empty. Stopping twice is harmless,
    // and a stopped server releases its port and can start again on the same one.
    void startFailuresAndRestart()
    {
        GuestFileServer none(configuration({}), &m_clock);
        QVERIFY_THROWS_EXCEPTION(GuestFileServer::StartError, none.start());
        QCOMPARE(none.guestURL(), QString());
        // A second failing start reports the same fixed description.
        try {
            none.start();
        } catch (const GuestFileServer::StartError &error) {
            QCOMPARE(error.description(), QStringLiteral("Could not find a free port for folder sharing."));
        }
        const quint16 port = freeLoopbackPort();
        GuestFileServer server(configuration({port}), &m_clock);
        QCOMPARE(server.start(), int(port));
        server.stop();
        QCOMPARE(server.guestURL(), QString());
        QVERIFY(!acceptsConnections(port));
        server.stop();
        QCOMPARE(server.start(), int(port));
        QVERIFY(acceptsConnections(port));
    }

    // Three requests in one send must come back in order on one connection. The HEAD reports the
    // full length 10 without a body, the inclusive range 2-4 yields "234" with 206, and staysQuiet
    // shows no stray body bytes followed.
    void pipeliningAndHead()
    {
        Client client(m_port);
        client.send(request("GET", inShare("file.txt")) + request("HEAD", inShare("file.txt"))
                    + request("GET", inShare("file.txt"), "Range: bytes=2-4\r\n"));
        const FileServerResponse first = client.response();
        QCOMPARE(first.status, 200);
        QCOMPARE(first.body, QByteArray("0123456789"));
        QCOMPARE(first.header("Server"), QByteArray("Halvane"));
        QVERIFY(!first.header("Date").isEmpty());
        const FileServerResponse head = client.response(true);
        QCOMPARE(head.status, 200);
        QCOMPARE(head.header("Content-Length"), QByteArray("10"));
        const FileServerResponse ranged = client.response();
        QCOMPARE(ranged.status, 206);
        QCOMPARE(ranged.body, QByteArray("234"));
        QVERIFY(client.staysQuiet());
    }

    // Each row gives the raw bytes, the expected status, and whether the server must answer with
    // "Connection: close" and then end the connection.
    void closeRules_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("closes");
        QTest::newRow("keep-alive by default") << request("OPTIONS", "*") << 200 << false;
        QTest::newRow("Connection: close") << request("OPTIONS", "*", "Connection: close\r\n") << 200 << true;
        QTest::newRow("HTTP/1.0") << QByteArray("OPTIONS * HTTP/1.0\r\n\r\n") << 200 << true;
        QTest::newRow("HTTP/1.0 keep-alive") << QByteArray("OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                                             << 200 << false;
        QTest::newRow("malformed head") << QByteArray("GET /a b HTTP/1.1\r\n\r\n") << 400 << true;
        // The explicit length 11 keeps the embedded zero bytes that a plain C-string constructor
        // would cut off.
        QTest::newRow("binary garbage") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\r\n\r\n", 11) << 400 << true;
        QTest::newRow("refused before the body") << request("BREW", inShare("x")) << 405 << true;
        QTest::newRow("missing file") << request("GET", inShare("none")) << 404 << false;
        // A wrong token closes the connection, while a request to "/" without any token is
        // answered 207 and keeps it open.
        QTest::newRow("wrong token") << request("GET", "/nope/Docs/x") << 404 << true;
        QTest::newRow("no token") << request("PROPFIND", "/", "Depth: 0\r\n") << 207 << false;
        // Only the declared length 1048577, one byte over 1 MiB, is sent; the refusal comes from
        // the header alone.
        QTest::newRow("body over 1 MiB") << request("PROPFIND", inShare(""), "Depth: 0\r\nContent-Length: 1048577\r\n")
                                         << 413 << true;
        QTest::newRow("broken chunked body")
            << request("PROPFIND", inShare(""), "Depth: 0\r\nTransfer-Encoding: chunked\r\n") + "zz\r\n" << 400 << true;
        QTest::newRow("PUT with a bad length") << request("PUT", inShare("bad.txt"), "Content-Length: 12a\r\n") << 400
                                               << true;
        // Both refused PUTs declare a body that is never sent, and the connection must still
        // close.
        QTest::newRow("PUT refused") << request("PUT", inShare("thumbs.db"), "Content-Length: 1\r\n") << 403 << true;
    }
    void closeRules()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        QFETCH(bool, closes);
        Client client(m_port);
        client.send(bytes);
        const FileServerResponse response = client.response();
        QCOMPARE(response.status, status);
        // The header must read "close" exactly when the connection is expected to end, and must be
        // absent or different otherwise.
        QCOMPARE(response.header("Connection") == "close", closes);
        if (closes)
            QVERIFY(client.isClosedByPeer());
        else
            QVERIFY(client.staysQuiet());
        // No rejected request may leave bad.txt behind.
        QVERIFY(!QFileInfo::exists(m_docs + QStringLiteral("/bad.txt")));
    }

    void bodyLimitAndChunkedBodies()
    {
        Client client(m_port);
        const QByteArray padding = "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
        // Pads with spaces to exactly 1048576 bytes, the largest body the test expects to be
        // accepted, with a valid XML start.
        const QByteArray body = padding + QByteArray(1048576 - padding.size(), ' ');
        client.send(request("PROPFIND", inShare(""), "Depth: 0\r\n", body));
        QCOMPARE(client.response().status, 207);
        // One chunk of 5 bytes ("<D:pr") and the final zero chunk; the OPTIONS right after it must
        // be parsed as the next request.
        client.send(request("PROPFIND", inShare(""), "Depth: 0\r\nTransfer-Encoding: chunked\r\n")
                    + "5\r\n<D:pr\r\n0\r\n\r\n" + request("OPTIONS", "*"));
        QCOMPARE(client.response().status, 207);
        QCOMPARE(client.response().status, 200);
        // A fixed-length body the peer never finishes: 400 once it stops sending.
        client.send(request("PROPFIND", inShare(""), "Depth: 0\r\nContent-Length: 10\r\n") + "12345");
        ::shutdown(client.fd(), SHUT_WR);
        QCOMPARE(client.response().status, 400);
        QVERIFY(client.isClosedByPeer());
    }

    // XML bodies over the limit, sent whole: the client reads 413 and then the end of the
    // connection, not a reset that could swallow the answer.
    void largeBodiesAnsweredNotReset_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("chunked");
        QTest::newRow("PROPFIND with a length") << QByteArray("PROPFIND") << false;
        QTest::newRow("PROPFIND chunked") << QByteArray("PROPFIND") << true;
        QTest::newRow("PROPPATCH with a length") << QByteArray("PROPPATCH") << false;
        QTest::newRow("PROPPATCH chunked") << QByteArray("PROPPATCH") << true;
    }
    // large.txt is created empty so the request targets an existing file. The whole over-limit
    // body is sent before reading, so the server must read or discard the rest before closing, or
    // the client would see a reset instead of 413.
    void largeBodiesAnsweredNotReset()
    {
        QFETCH(QByteArray, method);
        QFETCH(bool, chunked);
        QVERIFY(QFile(m_docs + QStringLiteral("/large.txt")).open(QIODevice::WriteOnly));
        const QByteArray body = "<D:propfind xmlns:D=\"DAV:\"><D:allprop/>" + QByteArray(1'300'000, ' ')
                                + "</D:propfind>";
        Client client(m_port);
        if (chunked) {
            QByteArray bytes = request(method, inShare("large.txt"), "Depth: 0\r\nTransfer-Encoding: chunked\r\n");
            // The 1,300,052-byte body becomes 19 chunks of 65536 bytes (hex "10000") and a last
            // one of 54,868 bytes.
            for (qsizetype at = 0; at < body.size(); at += 65536) {
                const QByteArray piece = body.mid(at, 65536);
                bytes += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
            }
            client.send(bytes + "0\r\n\r\n");
        } else {
            client.send(request(method, inShare("large.txt"), "Depth: 0\r\n", body));
        }
        const FileServerResponse response = client.response();
        QCOMPARE(response.status, 413);
        QCOMPARE(response.header("Connection"), QByteArray("close"));
        QVERIFY(client.isClosedByPeer());
        QVERIFY(!client.wasReset());
    }

    void uploads()
    {
        Client client(m_port);
        // 100 Continue comes before any body byte is sent.
        client.send(request("PUT", inShare("up.txt"), "Expect: 100-continue\r\nContent-Length: 5\r\n"));
        QCOMPARE(client.read(25), QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
        client.send("hello");
        // The first PUT creates up.txt (201); the next one replaces it (204).
        QCOMPARE(client.response().status, 201);
        // The last piece of a fixed-length body also carries the next request.
        client.send(request("PUT", inShare("up.txt"), "Content-Length: 3\r\n") + "abc" + request("OPTIONS", "*"));
        QCOMPARE(client.response().status, 204);
        QCOMPARE(client.response().status, 200);
        // No length and not chunked: an empty upload, and what follows is the next request.
        client.send(request("PUT", inShare("empty.txt")) + request("GET", inShare("up.txt")));
        QCOMPARE(client.response().status, 201);
        QCOMPARE(client.response().body, QByteArray("abc"));
        QCOMPARE(QFileInfo(m_docs + QStringLiteral("/empty.txt")).size(), 0);
        // Chunked, beating a Content-Length.
        client.send(request("PUT", inShare("chunked.txt"), "Transfer-Encoding: chunked\r\nContent-Length: 99\r\n")
                    + "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n");
        QCOMPARE(client.response().status, 201);
        QFile chunked(m_docs + QStringLiteral("/chunked.txt"));
        QVERIFY(chunked.open(QIODevice::ReadOnly));
        QCOMPARE(chunked.readAll(), QByteArray("Wikipedia"));
        // A peer that leaves in the middle of an upload leaves no file and no temporary.
        {
            Client leaving(m_port);
            // Declares 100 bytes but sends 4, so the temporary upload file must exist while the
            // connection is open and vanish once it closes.
            leaving.send(request("PUT", inShare("half.txt"), "Content-Length: 100\r\n") + "part");
            QTRY_COMPARE(uploadsInProgress(), 1);
        }
        QTRY_COMPARE(uploadsInProgress(), 0);
        QVERIFY(!QFileInfo::exists(m_docs + QStringLiteral("/half.txt")));
    }

    void idleTimeout()
    {
        Client client(m_port);
        client.send(request("OPTIONS", "*"));
        QCOMPARE(client.response().status, 200);
        // After 59 seconds of idle time the connection is still open; the 60th second must close
        // it.
        m_clock.advance(std::chrono::seconds(59));
        QVERIFY(client.staysQuiet());
        m_clock.advance(std::chrono::seconds(1));
        QVERIFY(client.isClosedByPeer());
    }

    // A download the guest reads slowly outlives the idle limit: every piece sent counts.
    void slowDownloadStays()
    {
        // The last field of tcp_wmem is the largest send buffer the kernel allows; adding 1 MiB
        // gives a bound on how much the server can have queued before the clock moves.
        QFile limits(QStringLiteral("/proc/sys/net/ipv4/tcp_wmem"));
        QVERIFY(limits.open(QIODevice::ReadOnly));
        const qint64 inFlight = limits.readAll().simplified().split(' ').last().toLongLong() + (1 << 20);
        const int rounds = 4;
        // Each round reads 1 MiB more than that bound; if the last field were 4194304, inFlight is
        // 5242880, each piece 6291456 bytes, and size 25,178,169 with the 12345-byte tail.
        const qint64 size = rounds * (inFlight + (1 << 20)) + 12345;
        {
            QFile big(m_docs + QStringLiteral("/big.bin"));
            QVERIFY(big.open(QIODevice::WriteOnly));
            QVERIFY(big.resize(size));
        }
        // A 64 KiB receive buffer keeps the client side from absorbing much of the file ahead of
        // the reads.
        Client client(m_port, 65536);
        client.send(request("GET", inShare("big.bin")));
        const FileServerResponse head = client.response(true);
        QCOMPARE(head.status, 200);
        qint64 received = 0;
        for (int round = 0; round < rounds; ++round) {
            // Each round moves the clock by 59 s, 236 s in all, so the download survives only if
            // each piece the server sends counts as activity.
            m_clock.advance(std::chrono::seconds(59));
            // More than can be in flight: some of it was sent after the clock moved.
            const QByteArray piece = client.read(inFlight + (1 << 20));
            QCOMPARE(piece.size(), inFlight + (1 << 20));
            received += piece.size();
        }
        // Reads the tail left after the four rounds.
        received += client.read(size - received).size();
        QCOMPARE(received, size);
        QVERIFY(client.staysQuiet());
        QFile::remove(m_docs + QStringLiteral("/big.bin"));
    }

    void pendingConnectionsEvictTheOldest()
    {
        LogCapture log;
        std::vector<std::unique_ptr<Client>> clients;
        // Waiting for each count keeps the connection order the same on both sides, so the first
        // client is known to be the oldest.
        for (int i = 0; i < 8; ++i) {
            clients.push_back(std::make_unique<Client>(m_port));
            waitForConnections(i + 1);
        }
        clients.push_back(std::make_unique<Client>(m_port));
        // The ninth unauthenticated connection pushes the first one out, leaving 8.
        QVERIFY(clients.front()->isClosedByPeer());
        waitForConnections(8);
        QCOMPARE(log.messages(QStringLiteral("GuestFileServer"))
                     .count(QStringLiteral("Share server has too many unauthenticated connections; dropping the oldest")),
                 1);
        // All survivors, including the newcomer, stay open.
        for (size_t i = 1; i < clients.size(); ++i)
            QVERIFY(clients[i]->staysQuiet(20));
        // A request without the token is answered and leaves the connection pending.
        clients.back()->send(request("PROPFIND", "/", "Depth: 0\r\n"));
        QCOMPARE(clients.back()->response().status, 207);
        clients.back()->send(request("GET", inShare("file.txt")));
        QCOMPARE(clients.back()->response().status, 200);
    }

    void authorizedSlots()
    {
        // Restarting clears the connections left by earlier tests; start() may return a different
        // port, so m_port is updated.
        m_server->stop();
        m_port = quint16(m_server->start());
        std::vector<std::unique_ptr<Client>> clients;
        // 32 authorized connections, each busy in the middle of an upload (one after another,
        // so that no more than one is ever pending).
        for (int i = 0; i < 32; ++i) {
            clients.push_back(std::make_unique<Client>(m_port));
            // inShare returns a QByteArray, which has no arg(), hence replace().
            clients.back()->send(request("PUT", inShare("busy%1.txt").replace("%1", QByteArray::number(i)),
                                         "Content-Length: 10\r\n") + "12345");
            // Waiting for each temporary to appear means every connection has already sent its
            // tokened request before the next one connects.
            QTRY_COMPARE(uploadsInProgress(), i + 1);
        }
        Client refused(m_port);
        refused.send(request("OPTIONS", "*"));
        // Without the token the 33rd connection is still served and left pending; only its tokened
        // request hits the full authorized limit and gets 503 and a close.
        QCOMPARE(refused.response().status, 200);
        refused.send(request("GET", inShare("file.txt")));
        const FileServerResponse busy = refused.response();
        QCOMPARE(busy.status, 503);
        QCOMPARE(busy.head.left(34), QByteArray("HTTP/1.1 503 Service Unavailable\r\n"));
        QVERIFY(refused.isClosedByPeer());

        // They finish one after another and wait idle; a newcomer takes the longest idle slot.
        for (int i = 0; i < 32; ++i) {
            // Each client sends the remaining 5 of its 10 declared bytes, finishing its upload and
            // turning idle.
            clients[size_t(i)]->send("67890");
            QCOMPARE(clients[size_t(i)]->response().status, 201);
            // The client sees the answer a moment before the server's thread notes the idle
            // connection; the first must be noted before the others.
            if (i == 0)
                QTest::qWait(200);
        }
        Client newcomer(m_port);
        newcomer.send(request("GET", inShare("file.txt")));
        QCOMPARE(newcomer.response().status, 200);
        // The first client, idle longest, is the one given up for the newcomer; the other 31 stay
        // open.
        QVERIFY(clients.front()->isClosedByPeer());
        for (int i = 1; i < 32; ++i)
            QVERIFY(clients[size_t(i)]->staysQuiet(10));
        for (int i = 0; i < 32; ++i)
            QFile::remove(m_docs + QStringLiteral("/busy%1.txt").arg(i));
    }

    void firstContactOncePerStart()
    {
        // Restart and reset the counter so this test sees only its own contacts.
        m_server->stop();
        m_contacts = 0;
        m_port = quint16(m_server->start());
        {
            // Connecting, or asking without the token, is not the guest yet.
            Client silent(m_port);
            Client stranger(m_port);
            stranger.send(request("PROPFIND", "/ffffffffffffffffffffffffffffffff/", "Depth: 0\r\n"));
            QVERIFY(stranger.response().status >= 400);
            // Gives an asynchronous callback time to fire before asserting that nothing has
            // counted yet.
            QTest::qWait(50);
            QCOMPARE(int(m_contacts), 0);
            Client guest(m_port);
            guest.send(request("PROPFIND", '/' + token + '/', "Depth: 0\r\n"));
            QCOMPARE(guest.response().status, 207);
            QTRY_COMPARE(int(m_contacts), 1);
            Client second(m_port);
            second.send(request("PROPFIND", '/' + token + '/', "Depth: 0\r\n"));
            QCOMPARE(second.response().status, 207);
        }
        // The block closed every client; the second tokened request did not add a contact.
        QCOMPARE(int(m_contacts), 1);
        m_server->stop();
        m_port = quint16(m_server->start());
        Client again(m_port);
        again.send(request("PROPFIND", '/' + token + '/', "Depth: 0\r\n"));
        QCOMPARE(again.response().status, 207);
        // A new start counts the first contact again.
        QTRY_COMPARE(int(m_contacts), 2);
    }

    void admissionTable()
    {
        WebDAVConnectionAdmission admission;
        admission.maxPending = 2;
        admission.maxAuthorized = 2;
        // With maxPending 2 the third admission evicts id 1, the oldest pending, and returns it.
        QCOMPARE(admission.admit(1), std::nullopt);
        QCOMPARE(admission.admit(2), std::nullopt);
        QCOMPARE(admission.admit(3), std::optional<quint64>(1));
        // Promoting 2 a second time still succeeds; after promoting 3 both authorized slots are
        // taken, so 4 is refused.
        QVERIFY(admission.promote(2));
        QVERIFY(admission.promote(2));
        QVERIFY(admission.promote(3));
        admission.admit(4);
        QVERIFY(!admission.promote(4));
        using Kind = WebDAVConnectionAdmission::Promotion::Kind;
        // No authorized connection is idle yet, so there is nothing to evict.
        QCOMPARE(admission.promoteEvictingIdle(4).kind, Kind::refused); // nobody idle
        admission.activity(3, false);
        admission.activity(2, false);
        admission.activity(4, false); // not authorized: nothing changes
        QCOMPARE(admission.idle, (std::set<quint64>{2, 3}));
        // 3 went idle before 2, so 3 is the one evicted to make room for 4.
        const auto promotion = admission.promoteEvictingIdle(4);
        QCOMPARE(promotion.kind, Kind::promoted);
        QCOMPARE(promotion.evicted, std::optional<quint64>(3));
        QCOMPARE(admission.authorized, (std::set<quint64>{2, 4}));
        // 99 was never admitted and is refused even though 2 is still idle, as the emptying of
        // idle by release(2) shows.
        QCOMPARE(admission.promoteEvictingIdle(99).kind, Kind::refused);
        admission.release(2);
        QVERIFY(admission.idle.empty());
        QVERIFY(!admission.lastActivity.count(2));
    }

    void statusRegistry()
    {
        GuestFileServerRegistry registry;
        QSignalSpy contacts(&registry, &GuestFileServerRegistry::contactsChanged);
        const QUuid vm = QUuid::createUuid();
        registry.markGuestContacted(vm);
        QCOMPARE(contacts.size(), 0);
        const QDateTime since = m_clock.now();
        registry.setContact(vm, GuestContact::waiting(since));
        QCOMPARE(registry.contact(vm), std::optional(GuestContact::waiting(since)));
        registry.markGuestContacted(vm);
        QCOMPARE(registry.contact(vm), std::optional(GuestContact::connected()));
        registry.markGuestContacted(vm);
        QCOMPARE(contacts.size(), 2);
        registry.setStatus(vm, GuestFileServerStatus::running(47000, QStringLiteral("http://10.0.2.2:47000/t/"),
                                                              {QStringLiteral("Docs")}, 47000, {}));
        QCOMPARE(registry.status(vm)->port, 47000);
        // remove() drops both the status and the contact entry for the VM.
        registry.remove(vm);
        QCOMPARE(registry.status(vm), std::nullopt);
        QCOMPARE(registry.contact(vm), std::nullopt);
    }

    void pathsForTheLog_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("logged");
        // The first path segment is replaced whatever its value, here "abc"; a query string is
        // kept, "/" is logged as is, and "*" is fully redacted.
        QTest::newRow("file") << "/abc/Docs/a.txt" << "/<token>/Docs/a.txt";
        QTest::newRow("query") << "/abc?x" << "/<token>?x";
        QTest::newRow("token alone") << "/abc" << "/<token>";
        QTest::newRow("slash") << "/" << "/";
        QTest::newRow("asterisk") << "*" << "<redacted>";
    }
    void pathsForTheLog()
    {
        QFETCH(QString, path);
        QTEST(WebDAVConnection::pathForLog(path), "logged");
    }

private:
    // Binds and listens so the port counts as taken; any failure aborts the test binary, and the
    // caller owns and closes the returned descriptor.
    static int listenOnLoopbackAt(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            qFatal("cannot occupy the port");
        return fd;
    }
};

HALVANE_TEST_MAIN(TestGuestFileServer)
#include "tst_guestfileserver.moc"
