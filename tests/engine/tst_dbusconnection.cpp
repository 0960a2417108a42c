/*
 * Tests DBusConnection, a D-Bus client over a Unix socket, against two kinds of peer. A GLib GDBus
 * server started once in initTestCase answers the calls the first group sends (echo, descriptor
 * passing, errors, calls back into this side), and that group skips when the server cannot start.
 * The other tests drive a RawPeer from the test thread: it plays the server half of the handshake,
 * writes encoded messages and descriptors, and reads what the connection sent. Each connection is
 * authenticated, then started, then used; the method handler and onClose run on the connection's
 * thread, so what they record is guarded by a mutex. Descriptor counts taken before and after
 * check that every received descriptor is closed or handed over.
 */
#include "engine/qemu/dbus/DBusConnection.h"

#include "core/async/Clock.h"
#include "core/logging/Logger.h"
#include "engine/qemu/UnixFDPassing.h"
#include "engine/qemu/dbus/DBusWireError.h"

#include "support/GlibDBusPeer.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QTest>
#include <QtEndian>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

using V = DBusValue;

// Counts this process's open descriptors through /proc/self/fd, so it works on Linux only; tests
// compare a count taken before with one taken after.
int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// Returns a close-on-exec memory file holding the text, or -1 when creation fails or the write is
// short; the descriptor's offset is left at the end of the text.
int memfdWith(const QByteArray &text)
{
    const int fd = ::memfd_create("dbus-test", MFD_CLOEXEC);
    if (fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) != text.size()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads up to 256 bytes from offset 0 with pread, so it sees the whole text wherever the
// descriptor's offset stands, and leaves that offset alone; a failed read gives an empty array.
QByteArray contentOf(int fd)
{
    QByteArray text(256, '\0');
    const ssize_t got = ::pread(fd, text.data(), size_t(text.size()), 0);
    text.resize(got > 0 ? got : 0);
    return text;
}

// True only when fcntl succeeds and FD_CLOEXEC is set.
bool isCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

// Only kind, path, interface, member, body and descriptors are set; serial, sender and flags keep
// their defaults.
DBusMessage testCall(const QString &member, std::vector<V> body = {}, QList<int> fds = {})
{
    DBusMessage message;
    message.kind = DBusMessage::Kind::methodCall;
    message.path = QStringLiteral("/org/halvane/Test");
    message.interface = QStringLiteral("org.halvane.Test");
    message.member = member;
    message.body = std::move(body);
    message.fds = std::move(fds);
    return message;
}

// The error a task ended with, or nothing when it succeeded.
template<typename T>
std::optional<DBusConnectionError> failureOf(Task<T> &task)
{
    // Exceptions other than DBusConnectionError pass through and fail the test.
    try {
        (void)test::runTask(task);
    } catch (const DBusConnectionError &error) {
        return error;
    }
    return std::nullopt;
}

// What onClose was called with, from the connection's thread.
struct CloseRecord
{
    // Guards calls and error, which the handler writes from the connection's thread while the test
    // thread reads them.
    std::mutex mutex;
    int calls = 0;
    // Empty when the connection ended without an error, as on close() or end of stream.
    std::optional<DBusConnectionError> error;

    DBusConnection::CloseHandler handler()
    {
        // Captures this, so the record must outlive the connection holding the handler.
        return [this](const std::optional<DBusConnectionError> &e) {
            std::lock_guard lock(mutex);
            ++calls;
            error = e;
        };
    }
    int count()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::optional<DBusConnectionError> lastError()
    {
        std::lock_guard lock(mutex);
        return error;
    }
};

// The peer's end of a socket pair, driven by the test thread: handshake lines, raw bytes and
// messages (framed with completeLength, descriptors received along).
class RawPeer
{
public:
    // Both ends are close-on-exec; if socketpair fails both stay -1.
    RawPeer()
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            m_client = pair[0];
            m_peer = pair[1];
        }
    }
    // The client end is closed here only if takeClient never handed it over.
    ~RawPeer() { closePeer(); if (m_client >= 0) ::close(m_client); }

    // Hands the client end to a DBusConnection, which then closes it; this peer no longer does.
    int takeClient() { return std::exchange(m_client, -1); }
    int fd() const { return m_peer; }
    void closePeer()
    {
        if (m_peer >= 0)
            ::close(m_peer);
        m_peer = -1;
    }

    // True when poll reports the peer end readable within the timeout, which includes end of
    // stream.
    bool waitReadable(int milliseconds = 5000)
    {
        pollfd entry{m_peer, POLLIN, 0};
        return ::poll(&entry, 1, milliseconds) == 1;
    }

    // Bytes up to and without the next CR LF.
    QByteArray readLine()
    {
        QByteArray line;
        // Reads one byte at a time so nothing past the CR LF is consumed; on timeout or end of
        // stream the partial line comes back with nothing chopped.
        while (!line.endsWith("\r\n")) {
            char byte;
            if (!waitReadable() || ::read(m_peer, &byte, 1) != 1)
                return line;
            line.append(byte);
        }
        line.chop(2);
        return line;
    }

    void write(const QByteArray &bytes, const QList<int> &fds = {})
    {
        UnixFDPassing::sendAll(m_peer, bytes, fds);
    }

    // The server's half of a handshake that accepts EXTERNAL; the client's lines, in order.
    QList<QByteArray> acceptHandshake()
    {
        QList<QByteArray> lines;
        lines << readLine();
        // Accepts the authentication; the client should then answer with NEGOTIATE_UNIX_FD and,
        // after the agreement, BEGIN.
        write("OK 0123456789abcdef0123456789abcdef\r\n");
        lines << readLine();
        write("AGREE_UNIX_FD\r\n");
        lines << readLine();
        return lines;
    }

    // The next message the client sent, with its descriptors.
    std::optional<DBusMessage> readMessage(int milliseconds = 5000)
    {
        // Loops until completeLength finds a whole message in the buffer, reading with recvmsg in
        // between and pooling any descriptors that arrive.
        for (;;) {
            if (auto length = DBusMessage::completeLength(m_buffer)) {
                const QByteArray bytes = m_buffer.left(*length);
                m_buffer.remove(0, *length);
                // decode asks for as many descriptors as the message announces; they are taken in
                // arrival order from the front of the pool.
                return DBusMessage::decode(bytes, [this](quint32 count) {
                    QList<int> taken = m_fds.first(count);
                    m_fds.remove(0, count);
                    return taken;
                });
            }
            if (!waitReadable(milliseconds))
                return std::nullopt;
            char data[4096];
            // Room for up to 16 descriptors per read, aligned as cmsghdr so the control headers
            // can be walked.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
            iovec part{data, sizeof data};
            msghdr header{};
            header.msg_iov = &part;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec as they arrive.
            const ssize_t got = ::recvmsg(m_peer, &header, MSG_CMSG_CLOEXEC);
            // Gives up on end of stream or error; bytes already buffered stay for a later call.
            if (got <= 0)
                return std::nullopt;
            m_fds.append(UnixFDPassing::receivedFDs(header));
            m_buffer.append(data, got);
        }
    }

private:
    int m_client = -1;
    int m_peer = -1;
    // Bytes received but not yet part of a decoded message.
    QByteArray m_buffer;
    // Descriptors received but not yet claimed by a decoded message.
    QList<int> m_fds;
};

// A connection over a raw peer, authenticated and started.
struct RawSession
{
    RawPeer peer;
    std::unique_ptr<DBusConnection> connection;
    CloseRecord closed;
    QList<QByteArray> handshake;

    // The handler and onClose are set before start, and the authenticate task is created before
    // the peer plays its half of the handshake and run after it.
    bool open(DBusConnection::MethodHandler handler = {}, Clock &clock = Clock::system())
    {
        connection = std::make_unique<DBusConnection>(peer.takeClient(), QStringLiteral("test"), clock);
        if (handler)
            connection->setMethodHandler(std::move(handler));
        connection->setOnClose(closed.handler());
        Task<void> auth = connection->authenticate(5);
        handshake = peer.acceptHandshake();
        test::runTask(auth);
        connection->start();
        return handshake.size() == 3;
    }
};

// A call as the peer would send it, with its own serial and flags and ":peer" as sender, so
// replies can be checked for that destination.
DBusMessage peerCall(quint32 serial, const QString &member, std::vector<V> body = {}, quint8 flags = 0)
{
    DBusMessage call = testCall(member, std::move(body));
    call.serial = serial;
    call.flags = flags;
    call.sender = QStringLiteral(":peer");
    return call;
}

// Only kind, serial and the answered serial are set; callers add the error name and body.
DBusMessage peerReply(DBusMessage::Kind kind, quint32 serial, quint32 replySerial)
{
    DBusMessage reply;
    reply.kind = kind;
    reply.serial = serial;
    reply.replySerial = replySerial;
    return reply;
}

// Runs the dbus_auth_fault_peer helper on the server end of a socket pair, answering the handshake
// in the way named by mode.
class FaultPeer final : public test::ChildPeer
{
public:
    // Starts the fault peer in `mode` on one end of a pair; gives the client's end.
    int start(const QString &mode)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return -1;
        const int serverEnd = pair[1];
        // The lambda clears close-on-exec on the server end, so that descriptor can stay open
        // across the helper's start; its number goes as the first argument.
        const bool started = startProcess(test::helperProgram(QStringLiteral("dbus_auth_fault_peer")),
                                          {QString::number(serverEnd), mode},
                                          QProcessEnvironment::systemEnvironment(),
                                          [serverEnd] { ::fcntl(serverEnd, F_SETFD, 0); });
        ::close(serverEnd);
        // The test's copy of the server end is already closed, so only the helper holds it; on
        // failure the client end is closed too and -1 returned.
        if (!started) {
            ::close(pair[0]);
            return -1;
        }
        return pair[0];
    }
};

} // namespace

class DBusConnectionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    // Against GLib's GDBus, one connection for all of these.
    void echoesEveryType();
    void passesDescriptorsBothWays();
    void errorReplies();
    void answersThePeersCalls();
    void dropsSignalsAndClosesTheirDescriptors();
    void lateReplyIsDroppedAndItsDescriptorClosed();
    void serialsWrapToOne();

    // Handshake.
    void sendsTheExternalLineForTheRealUser();
    void fallsBackToAnonymous();
    void glibAcceptsAnonymous();
    void handshakeFaults_data();
    void handshakeFaults();

    // Against a raw peer.
    void framingAcrossReads();
    void answersWithoutHandler();
    void errorReplyTexts();
    void tooFewDescriptorsIsAProtocolError();
    void failedDecodeClosesClaimedDescriptors();
    void closeFailsWaitingCalls();
    void endOfStreamEndsQuietly();

private:
    // Started once in initTestCase; when it cannot start m_connection stays null, which
    // REQUIRE_GLIB turns into a skip.
    test::GlibDBusServer m_glib;
    // Drives the GLib connection's call timeouts: its time moves only through advance().
    ManualClock m_clock;
    std::unique_ptr<DBusConnection> m_connection;
    CloseRecord m_closed;
    std::mutex m_handlerMutex;
    // Every call the handler received, guarded by m_handlerMutex because the handler runs on the
    // connection's thread.
    QList<DBusMessage> m_handled;
    bool m_inheritable = false; // a descriptor reached the handler without close-on-exec
};

// Sets up the shared GLib connection: a handler that records each call, reads and closes its
// descriptors and answers Ping and Refuse, then authenticate and start.
void DBusConnectionTest::initTestCase()
{
    if (!m_glib.start())
        return; // the GLib tests skip
    m_connection = std::make_unique<DBusConnection>(m_glib.takeClientSocket(), QStringLiteral("glib"), m_clock);
    m_connection->setMethodHandler([this](const DBusMessage &call) {
        std::lock_guard lock(m_handlerMutex);
        m_handled << call;
        QByteArray fromPeer;
        // The handler owns received descriptors: each is checked for close-on-exec, read and
        // closed here.
        for (int fd : call.fds) {
            if (!isCloseOnExec(fd))
                m_inheritable = true;
            fromPeer += contentOf(fd);
            ::close(fd);
        }
        // Ping answers "pong:", its first argument, ":" and the text read from the descriptors,
        // for example "pong:hi:from peer".
        if (call.member == QStringLiteral("Ping") && !call.body.empty())
            return DBusConnection::MethodResult::reply(
                {V::string(QStringLiteral("pong:") + call.body[0].text() + QLatin1Char(':')
                           + QString::fromUtf8(fromPeer))});
        if (call.member == QStringLiteral("Refuse"))
            return DBusConnection::MethodResult::error(QStringLiteral("org.halvane.Refused"),
                                                       QStringLiteral("not now"));
        // Any other member gets the standard UnknownMethod error built from the call.
        return DBusConnection::MethodResult::unknownMethod(call);
    });
    m_connection->setOnClose(m_closed.handler());
    Task<void> auth = m_connection->authenticate(10);
    test::runTask(auth);
    m_connection->start();
}

void DBusConnectionTest::cleanupTestCase()
{
    if (m_connection)
        m_connection->close();
    m_connection.reset();
}

// Skips a test when initTestCase could not start the GLib peer.
#define REQUIRE_GLIB()                                                                             \
    if (!m_connection)                                                                             \
    QSKIP("python3-gi is not installed")

// Round-trips every basic type plus a 100000-byte array, a string-to-variant dictionary and nested
// variants through the peer's Echo, which must return the body unchanged.
void DBusConnectionTest::echoesEveryType()
{
    REQUIRE_GLIB();
    const DBusType dictSV = DBusType::dictEntry(DBusType::basic(DBusType::Kind::string),
                                                DBusType::basic(DBusType::Kind::variant));
    const std::vector<V> body = {
        V::byte(255), V::boolean(true), V::int16(-1), V::uint16(2), V::int32(-3), V::uint32(4),
        V::int64(-5), V::uint64(6), V::doubleValue(0.5), V::string(QStringLiteral("\u00e9")),
        V::objectPath(QStringLiteral("/p")), V::signature(QStringLiteral("a(ii)")),
        V::bytes(QByteArray(100000, 'z')),
        V::array(dictSV, {V::dictEntry(V::string(QStringLiteral("k")), V::variant(V::bytes("x")))}),
        V::structure({V::variant(V::variant(V::int32(9))), V::bytes({})}),
    };
    Task<DBusMessage> echo = m_connection->call(testCall(QStringLiteral("Echo"), body), 10);
    const DBusMessage reply = test::runTask(echo);
    QCOMPARE(reply.kind, DBusMessage::Kind::methodReturn);
    QVERIFY(reply.body == body);
    QVERIFY(reply.replySerial.has_value());
}

// Receives a descriptor from the peer and sends one of ours; the count returning to its start
// shows nothing leaked either way.
void DBusConnectionTest::passesDescriptorsBothWays()
{
    REQUIRE_GLIB();
    const int before = openDescriptorCount();

    Task<DBusMessage> made = m_connection->call(testCall(QStringLiteral("MakeFD"), {V::string(QStringLiteral("from glib"))}), 10);
    DBusMessage reply = test::runTask(made);
    QCOMPARE(reply.fds.size(), 1);
    // Received descriptors arrive close-on-exec.
    QVERIFY(isCloseOnExec(reply.fds[0]));
    QCOMPARE(contentOf(reply.fds[0]), QByteArray("from glib"));
    ::close(reply.fds[0]);

    const int ours = memfdWith("from us");
    // The unixFD argument is index 0 into the message's descriptor list, which holds ours.
    Task<DBusMessage> read = m_connection->call(testCall(QStringLiteral("ReadFD"), {V::unixFD(0)}, {ours}), 10);
    reply = test::runTask(read);
    QVERIFY(reply.body == std::vector<V>{V::string(QStringLiteral("from us"))});
    // Outgoing descriptors stay ours.
    QCOMPARE(contentOf(ours), QByteArray("from us"));
    ::close(ours);

    QCOMPARE(openDescriptorCount(), before);
}

// The error's text is its message when the reply has one; FailWithNumber's text equals its name,
// as a numeric body does in errorReplyTexts.
void DBusConnectionTest::errorReplies()
{
    REQUIRE_GLIB();
    Task<DBusMessage> fail = m_connection->call(testCall(QStringLiteral("Fail")), 10);
    auto error = failureOf(fail);
    QVERIFY(error);
    QCOMPARE(error->kind(), DBusConnectionError::Kind::remote);
    QCOMPARE(error->name(), QStringLiteral("org.halvane.Test.Failure"));
    QCOMPARE(error->text(), QStringLiteral("it failed"));
    QCOMPARE(error->description(), QStringLiteral("it failed"));

    Task<DBusMessage> numbered = m_connection->call(testCall(QStringLiteral("FailWithNumber")), 10);
    error = failureOf(numbered);
    QVERIFY(error);
    QCOMPARE(error->name(), QStringLiteral("org.halvane.Test.Numbered"));
    QCOMPARE(error->text(), QStringLiteral("org.halvane.Test.Numbered"));
}

// CallBack makes the peer call the member named in its first argument back on this connection,
// with the given no-reply flag, the text and one descriptor, and reply with a summary of the
// outcome.
void DBusConnectionTest::answersThePeersCalls()
{
    REQUIRE_GLIB();
    const int before = openDescriptorCount();
    struct Row
    {
        const char *member;
        bool noReply;
        const char *summary;
    };
    // With noReplyExpected the peer waits for no answer, so its summary is just "sent".
    static const Row rows[] = {
        {"Ping", false, "return ('pong:hi:from peer',)"},
        {"Refuse", false, "error org.halvane.Refused not now"},
        {"Nope", false, "error org.freedesktop.DBus.Error.UnknownMethod No such method org.halvane.Listener.Nope"},
        {"Ping", true, "sent"},
    };
    for (const Row &row : rows) {
        {
            std::lock_guard lock(m_handlerMutex);
            m_handled.clear();
        }
        Task<DBusMessage> task = m_connection->call(
            testCall(QStringLiteral("CallBack"), {V::string(QString::fromUtf8(row.member)),
                                                  V::boolean(row.noReply), V::string(QStringLiteral("hi"))}), 10);
        const DBusMessage reply = test::runTask(task);
        QVERIFY2(reply.body == std::vector<V>{V::string(QString::fromUtf8(row.summary))},
                 qPrintable(reply.body.empty() ? QString() : reply.body[0].text()));
        // QTRY because the handler may still be running on the connection's thread when the reply
        // arrives, above all in the no-reply row.
        QTRY_COMPARE([this] { std::lock_guard lock(m_handlerMutex); return m_handled.size(); }(), 1);
        std::lock_guard lock(m_handlerMutex);
        QCOMPARE(m_handled[0].member, std::optional<QString>(QString::fromUtf8(row.member)));
        QCOMPARE(bool(m_handled[0].flags & DBusMessage::noReplyExpected), row.noReply);
        QCOMPARE(m_handled[0].fds.size(), 1);
        // Set by the handler when a received descriptor lacked close-on-exec.
        QVERIFY(!m_inheritable);
    }
    QCOMPARE(openDescriptorCount(), before);
}

// The count returning to its start shows that signals from the peer are dropped with their
// descriptors closed.
void DBusConnectionTest::dropsSignalsAndClosesTheirDescriptors()
{
    REQUIRE_GLIB();
    const int before = openDescriptorCount();
    Task<DBusMessage> emit = m_connection->call(testCall(QStringLiteral("Emit")), 10);
    (void)test::runTask(emit);
    QCOMPARE(openDescriptorCount(), before);
}

// A timed-out call fails, and its reply arriving later is dropped with its descriptor closed,
// without closing the connection.
void DBusConnectionTest::lateReplyIsDroppedAndItsDescriptorClosed()
{
    REQUIRE_GLIB();
    const int before = openDescriptorCount();
    Task<DBusMessage> held = m_connection->call(testCall(QStringLiteral("Hold")), 5);
    // Waits until the call's timer is registered on the manual clock before moving time.
    QTRY_COMPARE(m_clock.pendingTimerCount(), 1);
    // The timeout of 5 is 5000 ms: at 4999 ms the call is still pending, and one more millisecond
    // fails it with timedOut naming the member.
    m_clock.advance(4999ms);
    // Lets whatever the advance triggered run before isDone is checked.
    test::drainEvents();
    QVERIFY(!held.isDone());
    m_clock.advance(1ms);
    const auto error = failureOf(held);
    QVERIFY(error);
    QCOMPARE(error->kind(), DBusConnectionError::Kind::timedOut);
    QCOMPARE(error->text(), QStringLiteral("Hold"));
    QCOMPARE(error->description(), QStringLiteral("The VM did not respond to the display request \"Hold\" in time."));

    // The peer now answers Hold (with a descriptor) and then Release.
    Task<DBusMessage> release = m_connection->call(testCall(QStringLiteral("Release")), 10);
    (void)test::runTask(release);
    // Release's reply comes after the late Hold reply, so by now that one has been handled; the
    // count back at its start shows its descriptor closed.
    QCOMPARE(openDescriptorCount(), before);
    QCOMPARE(m_closed.count(), 0);
}

// The peer answers Serial with the serial of the call it got: after 0xFFFFFFFE comes 0xFFFFFFFF,
// and the next wraps to 1, skipping 0, which D-Bus does not allow as a serial.
void DBusConnectionTest::serialsWrapToOne()
{
    REQUIRE_GLIB();
    m_connection->setLastSerialForTesting(0xFFFFFFFEu);
    Task<DBusMessage> first = m_connection->call(testCall(QStringLiteral("Serial")), 10);
    DBusMessage reply = test::runTask(first);
    QVERIFY(reply.body == std::vector<V>{V::uint32(4294967295u)});
    Task<DBusMessage> second = m_connection->call(testCall(QStringLiteral("Serial")), 10);
    reply = test::runTask(second);
    QVERIFY(reply.body == std::vector<V>{V::uint32(1)});
}

// The handshake starts with one NUL byte, then AUTH EXTERNAL with the process's real user id
// hex-encoded, then NEGOTIATE_UNIX_FD and BEGIN.
void DBusConnectionTest::sendsTheExternalLineForTheRealUser()
{
    RawSession session;
    QVERIFY(session.open());
    // Each decimal digit d of the user id is the byte 0x30 + d: the pair "3d".
    QByteArray expected = QByteArray(1, '\0') + "AUTH EXTERNAL ";
    for (char digit : std::to_string(::getuid()))
        expected += QByteArray("3") + digit;
    QCOMPARE(session.handshake[0], expected);
    QCOMPARE(session.handshake[1], QByteArray("NEGOTIATE_UNIX_FD"));
    QCOMPARE(session.handshake[2], QByteArray("BEGIN"));
    session.connection->close();
}

// When EXTERNAL is rejected with ANONYMOUS offered, the client sends AUTH ANONYMOUS and goes on
// with the rest of the handshake.
void DBusConnectionTest::fallsBackToAnonymous()
{
    RawPeer peer;
    DBusConnection connection(peer.takeClient(), QStringLiteral("anonymous"));
    Task<void> auth = connection.authenticate(5);
    QVERIFY(peer.readLine().contains("AUTH EXTERNAL "));
    peer.write("REJECTED ANONYMOUS\r\n");
    QCOMPARE(peer.readLine(), QByteArray("AUTH ANONYMOUS"));
    peer.write("OK 0123\r\n");
    QCOMPARE(peer.readLine(), QByteArray("NEGOTIATE_UNIX_FD"));
    peer.write("AGREE_UNIX_FD\r\n");
    QCOMPARE(peer.readLine(), QByteArray("BEGIN"));
    test::runTask(auth);
}

// A full handshake and one call against a GLib server started with start(true); skipped when it
// cannot start.
void DBusConnectionTest::glibAcceptsAnonymous()
{
    test::GlibDBusServer server;
    if (!server.start(true))
        QSKIP("python3-gi is not installed");
    DBusConnection connection(server.takeClientSocket(), QStringLiteral("glib-anonymous"));
    Task<void> auth = connection.authenticate(10);
    test::runTask(auth);
    connection.start();
    Task<DBusMessage> echo = connection.call(testCall(QStringLiteral("Echo"), {V::int32(5)}), 10);
    QVERIFY(test::runTask(echo).body == std::vector<V>{V::int32(5)});
    connection.close();
}

// line is the error text expected. The two long-line rows bracket the limit: 4,094 bytes pass and
// 4,095 fail with "line too long"; the silence row expects the system's text for ETIMEDOUT.
void DBusConnectionTest::handshakeFaults_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("line");
    QTest::newRow("OK without space") << "ok-without-space" << false << "OK";
    QTest::newRow("4,095-byte line") << "long-line" << false << "line too long";
    QTest::newRow("4,094-byte line") << "longest-line" << true << QString();
    QTest::newRow("silence") << "silence" << false << QString::fromLocal8Bit(std::strerror(ETIMEDOUT));
    QTest::newRow("close") << "close" << false << "closed";
    QTest::newRow("descriptor passing refused") << "refuse-fds" << false << "ERROR";
}

void DBusConnectionTest::handshakeFaults()
{
    QFETCH(QString, mode);
    QFETCH(bool, succeeds);
    QFETCH(QString, line);
    FaultPeer peer;
    const int client = peer.start(mode);
    QVERIFY(client >= 0);
    DBusConnection connection(client, QStringLiteral("fault"));
    const auto started = std::chrono::steady_clock::now();
    // The silence case gets the shortest deadline so it fails quickly.
    Task<void> auth = connection.authenticate(mode == QStringLiteral("silence") ? 1 : 10);
    const auto error = failureOf(auth);
    if (succeeds) {
        QVERIFY2(!error, error ? qPrintable(error->description()) : "");
        return;
    }
    QVERIFY(error);
    QCOMPARE(error->kind(), DBusConnectionError::Kind::authenticationFailed);
    QCOMPARE(error->text(), line);
    QCOMPARE(error->description(), QStringLiteral("The VM display connection could not be set up (%1).").arg(line));
    // One deadline for the whole handshake, not one per byte.
    QVERIFY(std::chrono::steady_clock::now() - started < 5s);
}

// Checks that the stream is split into messages however the writes fall: two messages in one
// write, then one message across two.
void DBusConnectionTest::framingAcrossReads()
{
    std::mutex mutex;
    QStringList order;
    RawSession session;
    QVERIFY(session.open([&](const DBusMessage &call) {
        std::lock_guard lock(mutex);
        order << call.member.value_or(QString());
        return DBusConnection::MethodResult::reply({V::string(call.member.value_or(QString()))});
    }));
    // Two messages in one write: the first expects no reply.
    session.peer.write(peerCall(10, QStringLiteral("First"), {}, DBusMessage::noReplyExpected).encode()
                       + peerCall(11, QStringLiteral("Second"), {V::int32(2)}).encode());
    // The first reply read belongs to Second, since First asked for none.
    auto reply = session.peer.readMessage();
    QVERIFY(reply);
    QCOMPARE(reply->kind, DBusMessage::Kind::methodReturn);
    QCOMPARE(reply->replySerial, std::optional<quint32>(11));
    // A reply goes to the call's sender, keeps flags clear and carries no path or member.
    QCOMPARE(reply->destination, std::optional<QString>(QStringLiteral(":peer")));
    QCOMPARE(reply->flags, quint8(0));
    QCOMPARE(reply->path, std::nullopt);
    QCOMPARE(reply->member, std::nullopt);

    // One message split over two writes, with the connection's thread reading in between.
    const QByteArray third = peerCall(12, QStringLiteral("Third"), {V::string(QStringLiteral("split"))}).encode();
    session.peer.write(third.left(20));
    // The pause lets the connection's thread read the first 20 bytes alone, so it must hold an
    // incomplete message until the rest arrives.
    QTest::qWait(50);
    session.peer.write(third.mid(20));
    reply = session.peer.readMessage();
    QVERIFY(reply);
    QCOMPARE(reply->replySerial, std::optional<quint32>(12));
    QVERIFY(reply->body == std::vector<V>{V::string(QStringLiteral("Third"))});
    // Nothing was sent for First.
    QVERIFY(!session.peer.readMessage(100));
    std::lock_guard lock(mutex);
    // The handler saw the calls in arrival order, the no-reply one included.
    QCOMPARE(order, QStringList({"First", "Second", "Third"}));
    session.connection->close();
}

// Without a method handler an incoming call still gets UnknownMethod, with "No such method" plus
// interface and member, in reply to its serial.
void DBusConnectionTest::answersWithoutHandler()
{
    RawSession session;
    QVERIFY(session.open());
    session.peer.write(peerCall(3, QStringLiteral("Frob")).encode());
    const auto reply = session.peer.readMessage();
    QVERIFY(reply);
    QCOMPARE(reply->kind, DBusMessage::Kind::error);
    QCOMPARE(reply->errorName, std::optional<QString>(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod")));
    QVERIFY(reply->body == std::vector<V>{V::string(QStringLiteral("No such method org.halvane.Test.Frob"))});
    QCOMPARE(reply->replySerial, std::optional<quint32>(3));
    session.connection->close();
}

// How the text of an error reply is chosen: with a numeric body it is the error name, with no name
// and no body it is "error", and an object path in the body counts as text.
void DBusConnectionTest::errorReplyTexts()
{
    RawSession session;
    QVERIFY(session.open());
    struct Row
    {
        std::optional<QString> name;
        std::vector<V> body;
        QString message;
    };
    const Row rows[] = {
        {QStringLiteral("org.x.Numbered"), {V::uint32(7)}, QStringLiteral("org.x.Numbered")},
        {std::nullopt, {}, QStringLiteral("error")},
        {std::nullopt, {V::objectPath(QStringLiteral("/why"))}, QStringLiteral("/why")},
    };
    for (const Row &row : rows) {
        // Each row's call is sent first; its error reply is built to answer the serial the peer
        // read.
        Task<DBusMessage> call = session.connection->call(testCall(QStringLiteral("Any")), 10);
        const auto sent = session.peer.readMessage();
        QVERIFY(sent);
        DBusMessage error = peerReply(DBusMessage::Kind::error, 90, sent->serial);
        error.errorName = row.name;
        error.body = row.body;
        session.peer.write(error.encode());
        const auto failure = failureOf(call);
        QVERIFY(failure);
        QCOMPARE(failure->kind(), DBusConnectionError::Kind::remote);
        QCOMPARE(failure->name(), row.name.value_or(QString()));
        QCOMPARE(failure->text(), row.message);
    }
    session.connection->close();
}

// The message announces two descriptors but brings one, so the connection closes with a
// protocolError; the waiting call fails as connectionClosed, while onClose and the log get the
// protocol error.
void DBusConnectionTest::tooFewDescriptorsIsAProtocolError()
{
    LogCapture log;
    RawSession session;
    QVERIFY(session.open());
    const int before = openDescriptorCount();
    Task<DBusMessage> waiting = session.connection->call(testCall(QStringLiteral("Any")), 10);
    QVERIFY(session.peer.readMessage());
    DBusMessage call = peerCall(5, QStringLiteral("Take"), {V::unixFD(0), V::unixFD(1)});
    // Only the count matters here: the encoded header announces as many descriptors as this list
    // holds.
    call.fds = {0, 0}; // announces two
    const int one = memfdWith("x");
    // Sends one descriptor only; the receiver gets its own copy, so the local one is closed right
    // after.
    session.peer.write(call.encode(), {one});
    ::close(one);
    const auto failure = failureOf(waiting);
    QVERIFY(failure);
    QCOMPARE(failure->kind(), DBusConnectionError::Kind::connectionClosed);
    QTRY_COMPARE(session.closed.count(), 1);
    const auto closedWith = session.closed.lastError();
    QVERIFY(closedWith);
    QCOMPARE(closedWith->kind(), DBusConnectionError::Kind::protocolError);
    QVERIFY(closedWith->text().contains(QStringLiteral("protocolError")));
    QVERIFY(closedWith->text().contains(QStringLiteral("missing file descriptors")));
    QVERIFY(log.contains(QStringLiteral("D-Bus stream cannot be parsed: ") + closedWith->text(),
                         QStringLiteral("DBusConnection")));
    // The pooled descriptor and the socket are closed.
    QCOMPARE(openDescriptorCount(), before - 1);
}

// A message that has claimed its descriptor and then fails to decode must still close that
// descriptor.
void DBusConnectionTest::failedDecodeClosesClaimedDescriptors()
{
    RawSession session;
    QVERIFY(session.open());
    const int before = openDescriptorCount();
    DBusMessage call = peerCall(5, QStringLiteral("Take"), {V::unixFD(0), V::boolean(true)});
    call.fds = {0};
    QByteArray bytes = call.encode();
    // Overwrites the last four bytes, the boolean, with 2; D-Bus booleans may only be 0 or 1, so
    // decoding fails with valueDoesNotMatchType.
    qToLittleEndian(quint32(2), bytes.data() + bytes.size() - 4); // a boolean 2
    const int fd = memfdWith("x");
    session.peer.write(bytes, {fd});
    ::close(fd);
    QTRY_COMPARE(session.closed.count(), 1);
    QCOMPARE(session.closed.lastError()->text(), QStringLiteral("valueDoesNotMatchType"));
    QCOMPARE(openDescriptorCount(), before - 1); // the socket
}

// close() fails every waiting call with connectionClosed, calls onClose once with no error, closes
// the socket and the pooled descriptors, and later calls fail at once.
void DBusConnectionTest::closeFailsWaitingCalls()
{
    RawSession session;
    QVERIFY(session.open());
    Task<DBusMessage> first = session.connection->call(testCall(QStringLiteral("One")), 10);
    Task<DBusMessage> second = session.connection->call(testCall(QStringLiteral("Two")), 10);
    QVERIFY(session.peer.readMessage());
    QVERIFY(session.peer.readMessage());
    // A received descriptor not yet claimed by a message sits in the pool.
    const int fd = memfdWith("pooled");
    // 'l' is the little-endian marker that starts a D-Bus message, so this byte begins a message
    // that never completes and its descriptor stays unclaimed in the pool.
    session.peer.write(QByteArray("l"), {fd});
    ::close(fd);
    // Gives the connection's thread time to receive the byte and its descriptor before the count.
    QTest::qWait(50);
    const int before = openDescriptorCount();
    session.connection->close();
    QCOMPARE(failureOf(first)->kind(), DBusConnectionError::Kind::connectionClosed);
    QCOMPARE(failureOf(second)->kind(), DBusConnectionError::Kind::connectionClosed);
    QCOMPARE(session.closed.count(), 1);
    QVERIFY(!session.closed.lastError());
    // A second close neither calls onClose again nor changes the descriptor count.
    session.connection->close();
    QCOMPARE(session.closed.count(), 1);
    QCOMPARE(openDescriptorCount(), before - 2); // the socket and the pooled descriptor
    Task<DBusMessage> late = session.connection->call(testCall(QStringLiteral("Three")), 10);
    QCOMPARE(failureOf(late)->kind(), DBusConnectionError::Kind::connectionClosed);
}

// When the peer closes its end, waiting calls fail with connectionClosed and onClose is called
// once, with no error.
void DBusConnectionTest::endOfStreamEndsQuietly()
{
    RawSession session;
    QVERIFY(session.open());
    Task<DBusMessage> waiting = session.connection->call(testCall(QStringLiteral("One")), 10);
    QVERIFY(session.peer.readMessage());
    session.peer.closePeer();
    QCOMPARE(failureOf(waiting)->kind(), DBusConnectionError::Kind::connectionClosed);
    QTRY_COMPARE(session.closed.count(), 1);
    QVERIFY(!session.closed.lastError());
}

HALVANE_TEST_MAIN(DBusConnectionTest)
#include "tst_dbusconnection.moc"
