/*
 * Tests UnixFDPassing's two halves: receivedFDs, which collects descriptors from the SCM_RIGHTS
 * control messages of a received msghdr, and sendAll, which writes a byte array over a socket with
 * descriptors attached. ControlBuffer lays out control data by hand, including malformed headers.
 * The receiveCases table then checks which descriptors the walk returns, in what order, and that
 * each comes back close-on-exec. The send tests use a real socket pair. One checks that a large
 * write arrives whole with both descriptors on a single message. The others check that each
 * failure surfaces as a PlatformError in the POSIX domain carrying the errno code.
 */
#include "engine/qemu/UnixFDPassing.h"

#include "support/TestSupport.h"

#include <QTest>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

// Control messages laid out as the kernel lays them out, with room for wrong lengths.
class ControlBuffer
{
public:
    // Appends one control message padded to CMSG_SPACE, so the next header starts where
    // CMSG_NXTHDR looks for it. `declared` replaces the computed length field, so a case can claim
    // more data than follows. With a 4-byte int, two descriptors make an 8-byte payload and a
    // cmsg_len of CMSG_LEN(8).
    void add(int level, int type, const std::vector<int> &fds, std::optional<size_t> declared = {})
    {
        const size_t payload = fds.size() * sizeof(int);
        const size_t offset = m_bytes.size();
        // The padding added by the resize is zero-filled, so gaps between messages hold no stray
        // bytes.
        m_bytes.resize(offset + CMSG_SPACE(payload), 0);
        cmsghdr header{};
        header.cmsg_len = declared.value_or(CMSG_LEN(payload));
        header.cmsg_level = level;
        header.cmsg_type = type;
        // The header is copied bytewise into the buffer at the message's offset, as the kernel
        // places it.
        std::memcpy(m_bytes.data() + offset, &header, sizeof header);
        if (payload)
            std::memcpy(m_bytes.data() + offset + CMSG_LEN(0), fds.data(), payload);
    }
    // Appends zero bytes with no header, for cases where trailing space is too short to hold
    // another message.
    void addRaw(size_t count) { m_bytes.resize(m_bytes.size() + count, 0); }
    // A header whose length field says `length`, with nothing after it.
    void addHeaderClaiming(size_t length)
    {
        const size_t offset = m_bytes.size();
        m_bytes.resize(offset + sizeof(cmsghdr), 0);
        cmsghdr header{};
        header.cmsg_len = length;
        header.cmsg_level = SOL_SOCKET;
        header.cmsg_type = SCM_RIGHTS;
        std::memcpy(m_bytes.data() + offset, &header, sizeof header);
    }
    // Cuts the buffer anywhere, even inside a header.
    void truncate(size_t size) { m_bytes.resize(size); }

    // Only the control fields are filled; no data is attached. An empty buffer yields a null
    // msg_control with length 0, which is the "no control buffer" case.
    msghdr message()
    {
        msghdr result{};
        result.msg_control = m_bytes.empty() ? nullptr : m_bytes.data();
        result.msg_controllen = m_bytes.size();
        return result;
    }

private:
    std::vector<unsigned char> m_bytes;
};

// A descriptor that fcntl cannot query, such as a closed one, counts as lacking the flag.
bool hasCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

// Both ends are always close-on-exec. `extraFlags` can add socket type flags such as
// SOCK_NONBLOCK, and a failed socketpair aborts the whole run.
struct SocketPair
{
    int fds[2] = {-1, -1};
    explicit SocketPair(int extraFlags = 0)
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extraFlags, 0, fds) != 0)
            qFatal("socketpair failed");
    }
    // Ends set to -1 are skipped, so a test may close one end itself and mark it.
    ~SocketPair()
    {
        for (int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
};

struct Pipe
{
    int fds[2] = {-1, -1};
    // The pipe2 result is not checked; on failure both ends stay -1 and the destructor closes
    // nothing.
    Pipe() { (void)::pipe2(fds, O_CLOEXEC); }
    ~Pipe()
    {
        for (int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
};

// Receiving the descriptors of one control buffer, laid out by `build` from three open
// descriptors that lack close-on-exec.
using Layout = std::function<void(ControlBuffer &, const std::vector<int> &)>;

// Each case receives the three descriptors as d[0..2]. `expected` lists indices in the order
// receivedFDs must return them.
const struct
{
    const char *name;
    Layout build;
    std::vector<int> expected; // indices into the three descriptors
} receiveCases[] = {
    {"no control buffer", [](ControlBuffer &, const std::vector<int> &) {}, {}},
    {"one message, two descriptors",
     [](ControlBuffer &c, const std::vector<int> &d) { c.add(SOL_SOCKET, SCM_RIGHTS, {d[0], d[1]}); },
     {0, 1}},
    {"two messages, in order",
     [](ControlBuffer &c, const std::vector<int> &d) {
         // Expected order 2, 0, 1 shows that descriptors come back in buffer order, message by
         // message, not sorted by value.
         c.add(SOL_SOCKET, SCM_RIGHTS, {d[2]});
         c.add(SOL_SOCKET, SCM_RIGHTS, {d[0], d[1]});
     },
     {2, 0, 1}},
    {"header shorter than a header ends the walk",
     [](ControlBuffer &c, const std::vector<int> &d) {
         c.add(SOL_SOCKET, SCM_RIGHTS, {d[0]});
         // A header claiming 8 bytes is shorter than a cmsghdr itself, so the walk must stop there
         // and never reach the following d[1].
         c.addHeaderClaiming(8);
         c.add(SOL_SOCKET, SCM_RIGHTS, {d[1]});
     },
     {0}},
    {"another type is skipped",
     [](ControlBuffer &c, const std::vector<int> &d) {
         // The payload 1, 2, 3 is not descriptors; a message of another type contributes nothing
         // but does not stop the walk.
         c.add(SOL_SOCKET, SCM_CREDENTIALS, {1, 2, 3});
         c.add(SOL_SOCKET, SCM_RIGHTS, {d[1]});
     },
     {1}},
    {"another level is skipped",
     [](ControlBuffer &c, const std::vector<int> &d) {
         c.add(SOL_IP, SCM_RIGHTS, {d[0]});
         c.add(SOL_SOCKET, SCM_RIGHTS, {d[2]});
     },
     {2}},
    {"rights without a descriptor",
     [](ControlBuffer &c, const std::vector<int> &d) {
         // A rights message with no payload adds nothing, and the walk still goes on to the next
         // message.
         c.add(SOL_SOCKET, SCM_RIGHTS, {});
         c.add(SOL_SOCKET, SCM_RIGHTS, {d[0]});
     },
     {0}},
    {"length beyond the buffer gives what is there",
     [](ControlBuffer &c, const std::vector<int> &d) {
         // The header claims room for eight descriptors while only two follow; only the two inside
         // the buffer are returned.
         c.add(SOL_SOCKET, SCM_RIGHTS, {d[0], d[1]}, CMSG_LEN(8 * sizeof(int)));
     },
     {0, 1}},
    {"buffer cut inside the header",
     [](ControlBuffer &c, const std::vector<int> &d) {
         c.add(SOL_SOCKET, SCM_RIGHTS, {d[0]});
         // One byte short of a full header leaves nothing readable, so nothing is returned.
         c.truncate(sizeof(cmsghdr) - 1);
     },
     {}},
    {"trailing bytes too few for a header",
     [](ControlBuffer &c, const std::vector<int> &d) {
         c.add(SOL_SOCKET, SCM_RIGHTS, {d[1]});
         // Four trailing bytes cannot hold another header, so the walk ends after d[1].
         c.addRaw(4);
     },
     {1}},
};

} // namespace

class UnixFDPassingTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void receivedFDs_data();
    void receivedFDs();
    void passesDescriptorsWithTheFirstBytesOnly();
    void emptyDataSendsNothing();
    void writeFailures_data();
    void writeFailures();
};

void UnixFDPassingTest::receivedFDs_data()
{
    QTest::addColumn<int>("index");
    // A row carries only the table index; the case itself, with its Layout function, is read back
    // from receiveCases.
    for (size_t i = 0; i < std::size(receiveCases); ++i)
        QTest::newRow(receiveCases[i].name) << int(i);
}

void UnixFDPassingTest::receivedFDs()
{
    QFETCH(int, index);
    const auto &row = receiveCases[index];
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i)
        fds.push_back(::open("/dev/null", O_RDONLY)); // without close-on-exec
    ControlBuffer control;
    row.build(control, fds);
    const msghdr message = control.message();

    const QList<int> received = UnixFDPassing::receivedFDs(message);
    QList<int> expected;
    for (const int i : row.expected)
        expected << fds[size_t(i)];
    // The received numbers must equal the opened ones, so receivedFDs hands back the descriptors
    // it found rather than new ones.
    QCOMPARE(received, expected);
    for (const int fd : received)
        QVERIFY(hasCloseOnExec(fd));
    // Received and opened descriptors are the same numbers, so closing the three opened ones also
    // releases the received ones.
    for (const int fd : fds)
        ::close(fd);
}

void UnixFDPassingTest::passesDescriptorsWithTheFirstBytesOnly()
{
    SocketPair sockets;
    // A short send time limit makes the first write end part-way while the reader waits.
    timeval limit{0, 500000};
    QCOMPARE(::setsockopt(sockets.fds[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
    Pipe first, second;
    // 4 MiB is far more than a socket buffer holds, so sendAll must write in several parts. Byte i
    // holds i*7, so reordered or repeated chunks fail the comparison.
    QByteArray data(4 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);

    std::exception_ptr sendError;
    // The sender needs its own thread because its writes block until this thread reads. Any
    // exception is kept and checked after join.
    std::thread sender([&] {
        try {
            UnixFDPassing::sendAll(sockets.fds[0], data, {first.fds[1], second.fds[1]});
        } catch (...) {
            sendError = std::current_exception();
        }
    });
    // 750 ms is longer than the 500 ms send limit, so the limit expires before any byte is read.
    std::this_thread::sleep_for(750ms);

    QByteArray received;
    QList<int> passed;
    int messagesWithDescriptors = 0;
    size_t firstControlLength = 0;
    while (received.size() < data.size()) {
        char chunk[65536];
        iovec part{chunk, sizeof chunk};
        // Room for 16 descriptors, well over the two sent, so nothing is truncated away. alignas
        // keeps the CMSG macros on an aligned buffer.
        alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_CMSG_CLOEXEC marks the arriving descriptors close-on-exec as they are installed.
        const ssize_t n = ::recvmsg(sockets.fds[1], &message, MSG_CMSG_CLOEXEC);
        if (n <= 0)
            break;
        received.append(chunk, n);
        const QList<int> fds = UnixFDPassing::receivedFDs(message);
        if (!fds.isEmpty()) {
            ++messagesWithDescriptors;
            // The first header's length is kept to check that the one carrying message holds
            // exactly two descriptors.
            firstControlLength = CMSG_FIRSTHDR(&message)->cmsg_len;
        }
        passed << fds;
    }
    sender.join();
    QVERIFY(!sendError);
    QCOMPARE(received.size(), data.size());
    QVERIFY(received == data);
    // Only one message carried descriptors: they travelled with the first bytes and were not
    // repeated on later parts.
    QCOMPARE(messagesWithDescriptors, 1);
    QCOMPARE(firstControlLength, size_t(CMSG_LEN(2 * sizeof(int))));
    QCOMPARE(passed.size(), 2);

    // They are the pipes' write ends, in order.
    QCOMPARE(::write(passed[0], "A", 1), 1);
    QCOMPARE(::write(passed[1], "B", 1), 1);
    char byte = 0;
    QCOMPARE(::read(first.fds[0], &byte, 1), 1);
    QCOMPARE(byte, 'A');
    QCOMPARE(::read(second.fds[0], &byte, 1), 1);
    QCOMPARE(byte, 'B');
    for (const int fd : passed)
        ::close(fd);
}

void UnixFDPassingTest::emptyDataSendsNothing()
{
    SocketPair sockets;
    Pipe pipe;
    // With empty data nothing is written, not even the descriptor. A non-blocking recv failing
    // with EAGAIN shows nothing was queued.
    UnixFDPassing::sendAll(sockets.fds[0], {}, {pipe.fds[1]});
    char byte;
    QCOMPARE(::recv(sockets.fds[1], &byte, 1, MSG_DONTWAIT), -1);
    QCOMPARE(errno, EAGAIN);
}

void UnixFDPassingTest::writeFailures_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("expectedCode");
    // `situation` selects the setup in writeFailures; `expectedCode` is the errno the thrown
    // PlatformError must carry.
    QTest::newRow("peer gone, and no SIGPIPE") << "peer gone" << EPIPE;
    QTest::newRow("would block") << "full" << EAGAIN;
    QTest::newRow("invalid descriptor to pass") << "bad descriptor" << EBADF;
    QTest::newRow("not a socket") << "not a socket" << ENOTSOCK;
}

void UnixFDPassingTest::writeFailures()
{
    QFETCH(QString, situation);
    QFETCH(int, expectedCode);

    // Only the "full" row makes the socket non-blocking, so its 8 MiB write fills the buffer and
    // fails with EAGAIN instead of waiting.
    SocketPair sockets(situation == QLatin1String("full") ? SOCK_NONBLOCK : 0);
    int target = sockets.fds[0];
    QList<int> descriptors;
    QByteArray data("x");
    Pipe pipe;
    if (situation == QLatin1String("peer gone")) {
        ::close(sockets.fds[1]);
        sockets.fds[1] = -1;
    } else if (situation == QLatin1String("full")) {
        data = QByteArray(8 * 1024 * 1024, 'x');
    } else if (situation == QLatin1String("bad descriptor")) {
        // A descriptor number that is not open in this process.
        descriptors << 987654;
    } else {
        // A pipe's write end is not a socket, so sending on it gives ENOTSOCK.
        target = pipe.fds[1];
    }
    std::optional<PlatformError> failure;
    try {
        UnixFDPassing::sendAll(target, data, descriptors);
    } catch (const PlatformError &error) {
        failure = error;
    }
    QVERIFY(failure);
    QCOMPARE(failure->domain(), UnixFDPassing::PosixDomain);
    QCOMPARE(failure->code(), expectedCode);
    // Each failure must also carry readable text.
    QVERIFY(!failure->description().isEmpty());
}

HALVANE_TEST_MAIN(UnixFDPassingTest)
#include "tst_unixfdpassing.moc"
