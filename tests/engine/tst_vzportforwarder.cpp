#include "core/logging/Logger.h"
#include "engine/network/RelayThreadPool.h"
#include "engine/network/VZPortForwarder.h"
#include "support/LoopbackPeers.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

const QString vmName = QStringLiteral("Test VM");
const QString category = QStringLiteral("VZPortForwarder");
const QString noAddressLine =
    QStringLiteral("Test VM: port forward found no guest address; closing this connection");
const QByteArray trailer = "<guest done>";

void setReceiveTimeout(int fd)
{
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void writeAll(int fd, const QByteArray &data)
{
    qsizetype offset = 0;
    while (offset < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + offset,
                                 size_t(std::min<qsizetype>(data.size() - offset, 1 << 20)), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        offset += n;
    }
}

// Until end of stream, an error or 10 s of silence.
QByteArray readAllVZPortForwarder(int fd)
{
    QByteArray data;
    char chunk[65536];
    while (true) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return data;
        data.append(chunk, n);
    }
}

// Sends `data`, closes the sending side, and gives everything received until end of stream.
QByteArray exchange(quint16 port, const QByteArray &data)
{
    const int fd = test::connectToLoopback(port);
    if (fd < 0)
        return "<refused>";
    std::thread writer([fd, &data] {
        writeAll(fd, data);
        ::shutdown(fd, SHUT_WR);
    });
    QByteArray received = readAllVZPortForwarder(fd);
    writer.join();
    ::close(fd);
    return received;
}

// The guest: a TCP server on 127.0.0.1 with blocking sockets on threads of its own. An echo
// guest sends back what it reads and, at the client's end of stream, the trailer, then
// closes; a greeting guest sends a line and closes at once; a half-closing guest sends a line,
// ends its sending side and keeps everything it then reads until the client's end of stream;
// a streaming guest sends without end until its connection fails.
class VZPortForwarderGuest
{
public:
    enum class Mode { echo, greetAndClose, greetThenRead, stream };

    explicit VZPortForwarderGuest(Mode mode = Mode::echo) : m_mode(mode)
    {
        m_fd = test::listenOnLoopback(m_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~VZPortForwarderGuest()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_fd);
        std::lock_guard lock(m_mutex);
        for (std::thread &thread : m_connections)
            thread.join();
    }

    quint16 port() const { return m_port; }
    int connectionCount() const { return m_count.load(); }
    int finishedCount() const { return m_finished.load(); }
    bool sawEndOfStream() const { return m_sawEnd.load(); }
    // What a half-closing guest read after its greeting (complete once finishedCount() rose).
    QByteArray received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    void acceptLoop()
    {
        while (true) {
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            ++m_count;
            setReceiveTimeout(client);
            std::lock_guard lock(m_mutex);
            m_connections.emplace_back([this, client] { serve(client); });
        }
    }

    void serve(int fd)
    {
        if (m_mode == Mode::greetAndClose) {
            writeAll(fd, "hello from the guest\n");
            ::close(fd);
            return;
        }
        if (m_mode == Mode::greetThenRead) {
            writeAll(fd, "hello from the guest\n");
            ::shutdown(fd, SHUT_WR);
            const QByteArray data = readAllVZPortForwarder(fd);
            {
                std::lock_guard lock(m_mutex);
                m_received = data;
            }
            ::close(fd);
            ++m_finished;
            return;
        }
        if (m_mode == Mode::stream) {
            const QByteArray block(256 * 1024, 's');
            while (::send(fd, block.constData(), size_t(block.size()), MSG_NOSIGNAL) > 0) {
            }
            ::close(fd);
            ++m_finished;
            return;
        }
        char chunk[65536];
        while (true) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n == 0) {
                m_sawEnd = true;
                writeAll(fd, trailer);
                break;
            }
            if (n < 0)
                break;
            writeAll(fd, QByteArray::fromRawData(chunk, n));
        }
        ::close(fd);
        ++m_finished;
    }

    Mode m_mode;
    int m_fd = -1;
    quint16 m_port = 0;
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    QByteArray m_received;
    std::atomic<int> m_count{0};
    std::atomic<int> m_finished{0};
    std::atomic<bool> m_sawEnd{false};
};

PortForwardRule ruleVZPortForwarder(qint64 host, qint64 guest)
{
    PortForwardRule r;
    r.hostPort = host;
    r.guestPort = guest;
    return r;
}

// A guest address that tests set from the test thread while the forwarder reads it.
class AddressBook
{
public:
    void set(std::optional<QString> address)
    {
        std::lock_guard lock(m_mutex);
        m_address = std::move(address);
    }
    VZPortForwarder::ResolveGuestAddress resolver()
    {
        return [this] {
            std::lock_guard lock(m_mutex);
            ++m_asked;
            return m_address;
        };
    }
    int asked() const
    {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<QString> m_address;
    int m_asked = 0;
};

// Keeps the calling thread, and every thread it starts meanwhile (the forwarder's, the relay
// pool's, the test guests'), on the first `count` processors the process may use, as a
// container or "taskset" would; 0 leaves them as they are.
class PinnedProcessors
{
public:
    explicit PinnedProcessors(int count)
    {
        CPU_ZERO(&m_saved);
        if (count == 0 || ::sched_getaffinity(0, sizeof m_saved, &m_saved) != 0)
            return;
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &m_saved)) {
                CPU_SET(cpu, &pinned);
                ++taken;
            }
        }
        m_pinned = taken == count && ::sched_setaffinity(0, sizeof pinned, &pinned) == 0;
        m_failed = !m_pinned;
    }
    ~PinnedProcessors()
    {
        if (m_pinned)
            ::sched_setaffinity(0, sizeof m_saved, &m_saved);
    }
    PinnedProcessors(const PinnedProcessors &) = delete;
    PinnedProcessors &operator=(const PinnedProcessors &) = delete;

    bool failed() const { return m_failed; }

private:
    cpu_set_t m_saved;
    bool m_pinned = false;
    bool m_failed = false;
};

void addProcessorRows()
{
    QTest::addColumn<int>("processors");
    QTest::newRow("every processor") << 0;
    QTest::newRow("one processor") << 1;
    QTest::newRow("two processors") << 2;
}

bool waitForListeners(const VZPortForwarder &forwarder, int count)
{
    return QTest::qWaitFor(
        [&] { return forwarder.readyPorts().size() + forwarder.failedPorts().size() == count; }, 5000);
}

// A refresh that takes `duration` on the clock and then, if given, learns `address`.
Task<void> slowRefresh(Clock *clock, Milliseconds duration, AddressBook *book,
                       std::optional<QString> address, int *calls)
{
    ++*calls;
    co_await clock->sleep(duration);
    if (address)
        book->set(address);
}

// A client on the test thread, whose event loop the forwarder's owner side needs.
struct LoopClient
{
    QTcpSocket socket;
    bool closed = false;

    explicit LoopClient(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this] { closed = true; });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
};

} // namespace

// Pins the test to the row's processors (skipping the row where the process may not use that
// many) and holds the relay pool, which is made for the processors the process may use.
#define PIN_TO_ROW_PROCESSORS()                                                                   \
    QFETCH(int, processors);                                                                      \
    const PinnedProcessors pinned(processors);                                                    \
    if (pinned.failed())                                                                          \
        QSKIP("the process may not use that many processors here");                               \
    const std::shared_ptr<RelayThreadPool> pool = RelayThreadPool::shared();                      \
    if (processors > 0)                                                                           \
        QCOMPARE(pool->threadCount(), processors)

class VZPortForwarderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void relaysBothWaysAndPassesEndOfStream_data() { addProcessorRows(); }
    void relaysBothWaysAndPassesEndOfStream()
    {
        PIN_TO_ROW_PROCESSORS();
        VZPortForwarderGuest guest;
        AddressBook book;
        book.set(QStringLiteral("127.0.0.1"));
        VZPortForwarder forwarder(vmName, book.resolver(), {}, 3.0);
        QCOMPARE(forwarder.threadName(), QStringLiteral("com.halvane.port-forward.Test VM"));
        const quint16 port = test::freeLoopbackPort();
        forwarder.start({ruleVZPortForwarder(port, guest.port())});
        QVERIFY(waitForListeners(forwarder, 1));
        QCOMPARE(forwarder.readyPorts(), QSet<qint64>{port});

        // The client ends its sending side; the guest sees that, still answers, then closes.
        QCOMPARE(exchange(port, "GET / HTTP/1.0\r\n\r\n"), QByteArray("GET / HTTP/1.0\r\n\r\n") + trailer);
        QVERIFY(guest.sawEndOfStream());
        QCOMPARE(exchange(port, {}), trailer);

        // Several clients at once, each with a large transfer that must come back intact. On
        // fewer processors a few times the relay's pipe is enough to keep every buffer full.
        QByteArray payload((processors == 0 ? 24 : 6) * 1024 * 1024 + 3, Qt::Uninitialized);
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char((i * 2654435761u) >> 13);
        std::vector<std::thread> clients;
        std::atomic<int> intact{0};
        for (int i = 0; i < 3; ++i)
            clients.emplace_back([&] {
                if (exchange(port, payload) == payload + trailer)
                    ++intact;
            });
        for (std::thread &client : clients)
            client.join();
        QCOMPARE(intact.load(), 3);
    }

    void guestClosingFirstReachesTheClient_data() { addProcessorRows(); }
    void guestClosingFirstReachesTheClient()
    {
        PIN_TO_ROW_PROCESSORS();
        VZPortForwarderGuest guest(VZPortForwarderGuest::Mode::greetAndClose);
        VZPortForwarder forwarder(vmName, [] { return std::optional<QString>("127.0.0.1"); }, {}, 3.0);
        const quint16 port = test::freeLoopbackPort();
        forwarder.start({ruleVZPortForwarder(port, guest.port())});
        QVERIFY(waitForListeners(forwarder, 1));
        const int fd = test::connectToLoopback(port);
        QVERIFY(fd >= 0);
        QCOMPARE(readAllVZPortForwarder(fd), QByteArray("hello from the guest\n"));
        ::close(fd);
    }

    void guestEndingFirstStillHearsTheClient_data() { addProcessorRows(); }
    void guestEndingFirstStillHearsTheClient()
    {
        PIN_TO_ROW_PROCESSORS();
        // The guest ends its sending side first; the client sees that end of stream and still
        // sends a large body, which the guest must receive whole before the pair closes.
        VZPortForwarderGuest guest(VZPortForwarderGuest::Mode::greetThenRead);
        VZPortForwarder forwarder(vmName, [] { return std::optional<QString>("127.0.0.1"); }, {}, 3.0);
        const quint16 port = test::freeLoopbackPort();
        forwarder.start({ruleVZPortForwarder(port, guest.port())});
        QVERIFY(waitForListeners(forwarder, 1));

        const int fd = test::connectToLoopback(port);
        QVERIFY(fd >= 0);
        setReceiveTimeout(fd);
        QCOMPARE(readAllVZPortForwarder(fd), QByteArray("hello from the guest\n"));
        QByteArray body(8 * 1024 * 1024 + 5, Qt::Uninitialized);
        for (qsizetype i = 0; i < body.size(); ++i)
            body[i] = char((i * 40503u) >> 7);
        writeAll(fd, body);
        ::shutdown(fd, SHUT_WR);
        QVERIFY(QTest::qWaitFor([&] { return guest.finishedCount() == 1; }, 10000));
        QVERIFY(guest.received() == body);
        // Both sides have ended: the forwarder closes the client's connection.
        char byte;
        QCOMPARE(::recv(fd, &byte, 1, 0), ssize_t(0));
        ::close(fd);
    }

    void stopDuringTransfers_data() { addProcessorRows(); }
    void stopDuringTransfers()
    {
        PIN_TO_ROW_PROCESSORS();
        // Transfers in full flow both ways (a streaming guest into a client that reads, and a
        // client that sends into an echo guest it does not read from, so every buffer is
        // full) end when the forwarder stops: every socket is closed by then.
        VZPortForwarderGuest streaming(VZPortForwarderGuest::Mode::stream);
        VZPortForwarderGuest echo;
        auto forwarder = std::make_unique<VZPortForwarder>(
            vmName, [] { return std::optional<QString>("127.0.0.1"); }, VZPortForwarder::RefreshGuestAddress{},
            3.0);
        const quint16 streamPort = test::freeLoopbackPort();
        const quint16 echoPort = test::freeLoopbackPort();
        forwarder->start({ruleVZPortForwarder(streamPort, streaming.port()), ruleVZPortForwarder(echoPort, echo.port())});
        QVERIFY(waitForListeners(*forwarder, 2));

        const int reader = test::connectToLoopback(streamPort);
        const int writer = test::connectToLoopback(echoPort);
        QVERIFY(reader >= 0 && writer >= 0);
        setReceiveTimeout(reader);
        std::atomic<qint64> read{0};
        std::atomic<bool> readerTimedOut{false};
        std::thread readerThread([&] {
            char chunk[65536];
            while (true) {
                const ssize_t n = ::recv(reader, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    readerTimedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                    return;
                }
                read += n;
            }
        });
        const timeval limit{10, 0};
        ::setsockopt(writer, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::atomic<int> writerError{0};
        std::thread writerThread([&] {
            const QByteArray block(64 * 1024, 'w');
            while (::send(writer, block.constData(), size_t(block.size()), MSG_NOSIGNAL) > 0) {
            }
            writerError = errno;
        });
        QVERIFY(QTest::qWaitFor([&] { return read.load() > 32 * 1024 * 1024; }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return echo.connectionCount() == 1; }, 5000));

        forwarder->stop();
        // The reading client sees its stream end; the sending client's send fails.
        readerThread.join();
        writerThread.join();
        QVERIFY(!readerTimedOut.load());
        QVERIFY(writerError.load() == EPIPE || writerError.load() == ECONNRESET);
        QVERIFY(QTest::qWaitFor([&] { return streaming.finishedCount() == 1 && echo.finishedCount() == 1; },
                                10000));
        ::close(reader);
        ::close(writer);
        forwarder.reset();
    }

    void clientThatVanishesClosesTheGuestSide()
    {
        VZPortForwarderGuest guest;
        VZPortForwarder forwarder(vmName, [] { return std::optional<QString>("127.0.0.1"); }, {}, 3.0);
        const quint16 port = test::freeLoopbackPort();
        forwarder.start({ruleVZPortForwarder(port, guest.port())});
        QVERIFY(waitForListeners(forwarder, 1));

        // The client writes without reading, then resets its connection: the relay's writes
        // towards it fail (no SIGPIPE may end the process) and the guest's side is closed.
        const int fd = test::connectToLoopback(port);
        QVERIFY(fd >= 0);
        writeAll(fd, QByteArray(512 * 1024, 'z'));
        QVERIFY(QTest::qWaitFor([&] { return guest.connectionCount() == 1; }, 5000));
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        QVERIFY(QTest::qWaitFor([&] { return guest.finishedCount() == 1; }, 10000));
        QCOMPARE(exchange(port, "still serving"), QByteArray("still serving") + trailer);
    }

    void refusedPortsAndRepeatedHostPorts()
    {
        LogCapture capture;
        VZPortForwarderGuest guest;
        VZPortForwarderGuest other(VZPortForwarderGuest::Mode::greetAndClose);
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        const qint64 busy = holder.serverPort();
        const quint16 port = test::freeLoopbackPort();

        VZPortForwarder forwarder(vmName, [] { return std::optional<QString>("127.0.0.1"); }, {}, 3.0);
        QSignalSpy failures(&forwarder, &VZPortForwarder::listenerFailed);
        forwarder.start({ruleVZPortForwarder(busy, guest.port()), ruleVZPortForwarder(47010, guest.port()), ruleVZPortForwarder(port, guest.port()),
                         ruleVZPortForwarder(port, other.port()), ruleVZPortForwarder(0, guest.port())});
        QVERIFY(waitForListeners(forwarder, 4));
        QCOMPARE(forwarder.readyPorts(), QSet<qint64>{port});
        QCOMPARE(forwarder.failedPorts(), (QSet<qint64>{busy, 47010, 0}));
        QCOMPARE(failures.size(), 3);

        const QStringList lines = capture.messages(category);
        QVERIFY(lines.contains(QStringLiteral("Port forward %1 listener failed (probably taken): %2")
                                   .arg(busy)
                                   .arg(qt_error_string(EADDRINUSE))));
        QVERIFY(lines.contains(QStringLiteral(
            "Port forward 47010 could not create its listener: Port 47010 on this computer is reserved for "
            "Halvane's Windows shared folders and SSH (47000-47199). Choose another port.")));
        QCOMPARE(lines.filter(QStringLiteral("→")),
                 QStringList{QStringLiteral("Test VM: 127.0.0.1:%1 → guest %2").arg(port).arg(guest.port())});

        // The first rule of a host port is the one served.
        QCOMPARE(exchange(port, "x"), QByteArray("x") + trailer);
        QCOMPARE(other.connectionCount(), 0);

        // A later start skips ports that already listen.
        forwarder.start({ruleVZPortForwarder(port, other.port())});
        QTest::qWait(50);
        QCOMPARE(exchange(port, "y"), QByteArray("y") + trailer);
    }

    void unreachableGuestsDropTheClient()
    {
        LogCapture capture;
        quint16 closedPort;
        {
            VZPortForwarderGuest gone;
            closedPort = gone.port();
        }
        AddressBook book;
        VZPortForwarder forwarder(vmName, book.resolver(), {}, 3.0);
        const quint16 port = test::freeLoopbackPort();
        forwarder.start({ruleVZPortForwarder(port, closedPort)});
        QVERIFY(waitForListeners(forwarder, 1));

        // No address and nothing to refresh it: closed at once, without a word.
        QCOMPARE(exchange(port, "hello"), QByteArray());
        QCOMPARE(book.asked(), 1);
        // An address where nothing listens, or that is no address at all.
        book.set(QStringLiteral("127.0.0.1"));
        QCOMPARE(exchange(port, "hello"), QByteArray());
        book.set(QStringLiteral("guest.invalid"));
        QCOMPARE(exchange(port, "hello"), QByteArray());
        QVERIFY(!capture.contains(noAddressLine, category));
    }

    void refreshThatLearnsTheAddress()
    {
        LogCapture capture;
        ManualClock clock;
        VZPortForwarderGuest guest;
        AddressBook book;
        int refreshes = 0;
        VZPortForwarder forwarder(
            vmName, book.resolver(),
            [&] { return slowRefresh(&clock, 1s, &book, QStringLiteral("127.0.0.1"), &refreshes); }, 3.0,
            clock);
        const quint16 port = test::freeLoopbackPort();
        forwarder.start({ruleVZPortForwarder(port, guest.port())});
        QVERIFY(waitForListeners(forwarder, 1));

        LoopClient client(port);
        client.socket.write("early bytes");
        QVERIFY(QTest::qWaitFor([&] { return refreshes == 1; }, 5000));
        clock.advance(999ms);
        QTest::qWait(20);
        QCOMPARE(guest.connectionCount(), 0);

        clock.advance(1ms);
        QVERIFY(QTest::qWaitFor([&] { return client.socket.bytesAvailable() >= 11; }, 5000));
        QCOMPARE(client.socket.readAll(), QByteArray("early bytes"));
        QCOMPARE(guest.connectionCount(), 1);

        // The wait limit passes later: the refresh won already, so nothing happens.
        clock.advance(5s);
        QTest::qWait(20);
        QVERIFY(!client.closed);
        QVERIFY(!capture.contains(noAddressLine, category));
        client.socket.write("more");
        QVERIFY(QTest::qWaitFor([&] { return client.socket.bytesAvailable() >= 4; }, 5000));
    }

    void waitLimitPassesFirst()
    {
        LogCapture capture;
        ManualClock clock;
        VZPortForwarderGuest guest;
        AddressBook book;
        int refreshes = 0;
        VZPortForwarder forwarder(
            vmName, book.resolver(),
            [&] { return slowRefresh(&clock, 10s, &book, QStringLiteral("127.0.0.1"), &refreshes); }, 3.0,
            clock);
        const quint16 port = test::freeLoopbackPort();
        forwarder.start({ruleVZPortForwarder(port, guest.port())});
        QVERIFY(waitForListeners(forwarder, 1));

        LoopClient client(port);
        QVERIFY(QTest::qWaitFor([&] { return refreshes == 1; }, 5000));
        clock.advance(2999ms);
        QTest::qWait(20);
        QVERIFY(!client.closed);
        clock.advance(1ms);
        QVERIFY(QTest::qWaitFor([&] { return client.closed; }, 5000));
        QCOMPARE(client.socket.readAll(), QByteArray());
        QCOMPARE(capture.messages(category).count(noAddressLine), 1);

        // The refresh ends later and learns the address: too late for that connection.
        clock.advance(10s);
        QTest::qWait(20);
        QCOMPARE(capture.messages(category).count(noAddressLine), 1);
        QCOMPARE(guest.connectionCount(), 0);

        // The next connection finds the address at once.
        LoopClient next(port);
        next.socket.write("now");
        QVERIFY(QTest::qWaitFor([&] { return next.socket.bytesAvailable() >= 3; }, 5000));
        QCOMPARE(refreshes, 1);
    }

    void refreshWithoutAnswerDropsOnce()
    {
        LogCapture capture;
        ManualClock clock;
        AddressBook book;
        int refreshes = 0;
        VZPortForwarder forwarder(
            vmName, book.resolver(),
            [&] { return slowRefresh(&clock, 1s, &book, std::nullopt, &refreshes); }, 3.0, clock);
        const quint16 port = test::freeLoopbackPort();
        forwarder.start({ruleVZPortForwarder(port, 9)});
        QVERIFY(waitForListeners(forwarder, 1));

        LoopClient client(port);
        QVERIFY(QTest::qWaitFor([&] { return refreshes == 1; }, 5000));
        clock.advance(1s);
        QVERIFY(QTest::qWaitFor([&] { return client.closed; }, 5000));
        clock.advance(5s);
        QTest::qWait(20);
        QCOMPARE(capture.messages(category).count(noAddressLine), 1);
    }

    void stopEndsEverything()
    {
        LogCapture capture;
        ManualClock clock;
        VZPortForwarderGuest guest;
        AddressBook book;
        book.set(QStringLiteral("127.0.0.1"));
        int refreshes = 0;
        auto forwarder = std::make_unique<VZPortForwarder>(
            vmName, book.resolver(),
            [&] { return slowRefresh(&clock, 60s, &book, std::nullopt, &refreshes); }, 3.0, clock);
        const quint16 port = test::freeLoopbackPort();
        forwarder->start({ruleVZPortForwarder(port, guest.port())});
        QVERIFY(waitForListeners(*forwarder, 1));

        LoopClient forwarded(port);
        forwarded.socket.write("a");
        QVERIFY(QTest::qWaitFor([&] { return forwarded.socket.bytesAvailable() >= 1; }, 5000));

        book.set(std::nullopt);
        LoopClient waiting(port);
        QVERIFY(QTest::qWaitFor([&] { return refreshes == 1; }, 5000));

        forwarder->stop();
        QVERIFY(forwarder->isStopped());
        QVERIFY(QTest::qWaitFor([&] { return forwarded.closed && waiting.closed; }, 5000));
        QCOMPARE(test::connectToLoopback(port), -1);
        forwarder->start({ruleVZPortForwarder(port, guest.port())});
        QTest::qWait(20);
        QCOMPARE(test::connectToLoopback(port), -1);

        // The waiting connection's timer still ends its wait: it only reports the drop.
        clock.advance(3s);
        QCOMPARE(capture.messages(category).count(noAddressLine), 1);
        forwarder.reset();
        clock.advance(60s);
        QCOMPARE(capture.messages(category).count(noAddressLine), 1);
    }

    void destroyingAStartedForwarder()
    {
        VZPortForwarderGuest guest;
        const quint16 port = test::freeLoopbackPort();
        {
            VZPortForwarder forwarder(vmName, [] { return std::optional<QString>("127.0.0.1"); }, {}, 3.0);
            forwarder.start({ruleVZPortForwarder(port, guest.port())});
            QVERIFY(waitForListeners(forwarder, 1));
        }
        QCOMPARE(test::connectToLoopback(port), -1);
    }
};

HALVANE_TEST_MAIN(VZPortForwarderTest)
#include "tst_vzportforwarder.moc"
