/*
 * Checks GuestAgentConnection, the host side of the guest agent exchange, against a fake guest on
 * the other end of a Unix socket pair. Each test builds a FakeGuest, starts a script on its
 * thread, hands the host descriptor to a GuestAgentConnection, runs the task that send returns,
 * and then checks either the decoded reply or the HalvaneError kind and text. The scripts read one
 * frame with GuestAgentFrame::Decoder and answer with encoded frames or raw bytes. Some tests pass
 * a ManualClock so that deadlines move only when the test advances the clock. The script thread
 * fills request and gotRequest, which the test thread reads after waiting on the atomic or after
 * the task ends.
 */
#include "core/json/JsonParser.h"
#include "core/logging/Logger.h"
#include "engine/vsock/GuestAgentConnection.h"
#include "engine/vsock/GuestAgentFrame.h"
#include "models/HalvaneError.h"
#include "support/JsonLookup.h"
#include "support/TestSupport.h"

#include <QRegularExpression>

#include <atomic>
#include <functional>
#include <thread>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace halvane;
using namespace std::chrono_literals;
using Request = GuestAgentProtocol::Request;
using Operation = GuestAgentProtocol::Operation;
using Kind = HalvaneError::Kind;

namespace {

// The guest's end of a socket pair, played by a script on a thread of its own with plain
// blocking calls, the way the guest program serves one connection.
class FakeGuest
{
public:
    using Script = std::function<void(FakeGuest &)>;

    // Creates a connected stream socket pair: fds[0] is the host end that takeHostFd hands over,
    // and fds[1] is the guest end the script works on. SOCK_CLOEXEC keeps both out of child
    // processes, and a failure aborts the whole test run through qFatal.
    FakeGuest()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            qFatal("socketpair failed");
        m_hostFd = fds[0];
        m_fd = fds[1];
    }
    // Joins the script thread before closing the guest end, so a script that is still reading or
    // writing never has its descriptor closed under it.
    ~FakeGuest()
    {
        if (m_thread.joinable())
            m_thread.join();
        closeGuestSide();
    }

    // The host side, for the connection to own.
    int takeHostFd() { return std::exchange(m_hostFd, -1); }

    // The thread captures this, so the FakeGuest must stay alive until its destructor joins the
    // thread.
    void run(Script script)
    {
        m_thread = std::thread([this, script = std::move(script)] { script(*this); });
    }

    // Reads until one whole frame is in; empty when the host closed first.
    std::optional<GuestAgentFrame::Frame> readFrame()
    {
        // The decoder is local, so any bytes read past the first whole frame are lost when this
        // returns; each script here reads one request per connection.
        GuestAgentFrame::Decoder decoder;
        char chunk[4096];
        while (true) {
            // Checks the buffer before reading, so a frame that is already complete comes back
            // without another blocking read.
            if (auto frame = decoder.next())
                return frame;
            const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
            // Zero means the host closed its end and a negative value is a read error; both end
            // the wait with no frame.
            if (got <= 0)
                return std::nullopt;
            decoder.buffer.append(chunk, got);
        }
    }

    // Loops because send may take only part of the bytes, as with a blob of several MiB against
    // the socket buffers. MSG_NOSIGNAL turns a send to a closed host end into an error return
    // instead of SIGPIPE, and any error or zero just stops the write.
    void write(const QByteArray &bytes)
    {
        qsizetype offset = 0;
        while (offset < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + offset, size_t(bytes.size() - offset),
                                     MSG_NOSIGNAL);
            if (n <= 0)
                return;
            offset += n;
        }
    }

    // Blocks until the host closes its end.
    void waitForHostToClose()
    {
        char chunk[4096];
        // Discards whatever the host still sends and keeps the guest end open, so the host sees no
        // close until it drops the connection itself.
        while (::read(m_fd, chunk, sizeof chunk) > 0) {
        }
    }

    // Bytes the host wrote that the guest side has not read.
    int unreadBytes() const
    {
        int count = 0;
        // FIONREAD reports the bytes queued on the guest end; if the ioctl fails, the count reads
        // as 0.
        return ::ioctl(m_fd, FIONREAD, &count) == 0 ? count : 0;
    }

    // Can be called more than once: m_fd becomes -1, so the destructor's call does nothing after a
    // script has already closed the end. Closing is what makes the host's read see end of stream.
    void closeGuestSide()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Set by the script thread once a whole request has arrived; it is atomic because the test
    // thread polls it with qWaitFor while the script runs.
    std::atomic<bool> gotRequest{false};
    QByteArray request; // the head the host sent

private:
    int m_hostFd = -1;
    int m_fd = -1;
    std::thread m_thread;
};

// Answers one request with head and blob as a single frame, keeps the request's head, then closes,
// so the host reaches end of stream right after the answer. If the host closes before a whole
// frame arrives, nothing is written.
FakeGuest::Script answerWith(QByteArray head, QByteArray blob)
{
    return [head, blob](FakeGuest &guest) {
        if (auto frame = guest.readFrame()) {
            guest.request = frame->json;
            guest.gotRequest = true;
            guest.write(GuestAgentFrame::encode(head, blob));
        }
        guest.closeGuestSide();
    };
}

// Reads one request, writes raw unframed bytes (empty in every use here, so nothing), then holds
// the guest end open until the host closes. The host is left waiting for an answer that never
// comes, which the deadline and cancellation tests rely on.
FakeGuest::Script readThenSend(QByteArray raw)
{
    return [raw](FakeGuest &guest) {
        if (guest.readFrame()) {
            guest.gotRequest = true;
            guest.write(raw);
        }
        guest.waitForHostToClose();
    };
}

// The id GuestAgentConnection gives a request, as it appears in the head.
const QRegularExpression requestIDMember(QStringLiteral(R"re("id":"[0-9a-f]{1,16}",)re"));

using test::text;

// The fields go in the order version, op, command, user, timeout and id, so this is version 1 with
// a 10-second command timeout, no user and no id; any id in the head is the one the connection
// adds.
Request execRequest(const QString &command)
{
    return Request{1, Operation::exec, command, {}, 10.0, {}};
}

// Returns the HalvaneError that the task threw. Other exceptions pass through, and a task that
// succeeds makes this throw runtime_error, which fails the test.
HalvaneError failureOfGuestAgentConnection(Task<GuestAgentReply> &task)
{
    try {
        (void)test::runTask(task);
    } catch (const HalvaneError &error) {
        return error;
    }
    throw std::runtime_error("the exchange did not fail with a HalvaneError");
}

} // namespace

// Each _data slot supplies rows that QFETCH reads in the slot of the same name without the suffix.
class GuestAgentConnectionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void exchange_data()
    {
        QTest::addColumn<int>("blobSize");
        QTest::newRow("empty blob") << 0;
        // 3 * 1024 * 1024 + 17 is 3145745 bytes, so the host has to gather the blob over many
        // reads.
        QTest::newRow("output larger than one read") << 3 * 1024 * 1024 + 17;
    }
    void exchange()
    {
        QFETCH(int, blobSize);
        QByteArray blob(blobSize, Qt::Uninitialized);
        // Fills the blob with bytes that keep changing, so a chunk that was dropped or put in the
        // wrong place changes the content compared at the end.
        for (int i = 0; i < blobSize; ++i)
            blob[i] = char(i * 131 % 251);
        FakeGuest guest;
        // The member named unknown must be tolerated by reply decoding, while exitCode and stderr
        // land in their response fields.
        guest.run(answerWith(R"({"version":1,"exitCode":3,"stderr":"warn","unknown":true})", blob));
        auto connection = std::make_shared<GuestAgentConnection>(guest.takeHostFd());

        // The 5.0 passed to send is the host's wait for the exchange, separate from the 10-second
        // command timeout carried in the request.
        const GuestAgentReply reply = test::runTask(connection->send(execRequest("uname -a"), 5.0));
        // The request carries an id of its own beside what the caller asked for.
        QString head = QString::fromUtf8(guest.request);
        // The id's value differs per request, so it is matched by pattern and then removed; what
        // remains is the compact head, with its keys in sorted order.
        QVERIFY2(head.contains(requestIDMember), qPrintable(head));
        QCOMPARE(head.remove(requestIDMember),
                 QStringLiteral(R"({"command":"uname -a","op":"exec","timeoutSeconds":10,"version":1})"));
        QCOMPARE(reply.response.exitCode, std::optional<qint32>(3));
        QCOMPARE(reply.response.stderrText, std::optional<QString>("warn"));
        QCOMPARE(reply.blob.size(), blob.size());
        QVERIFY(reply.blob == blob);
    }

    // An agent on a serial port serves every request of the run on one stream: a late answer
    // to a request whose host gave up comes ahead of the answer this request waits for.
    void lateAnswerToAnEarlierRequestIsPassedOver()
    {
        // Collects the connection's log lines for the check after the reply.
        LogCapture capture;
        FakeGuest guest;
        guest.run([](FakeGuest &g) {
            if (auto frame = g.readFrame()) {
                g.request = frame->json;
                // Reads the id the host chose so that the second answer can name it.
                const QString id = text(test::member(parseJson(frame->json), "id"));
                // Id "0" differs from the id this request carries, so the host must pass over this
                // frame and not report exit code 9.
                g.write(GuestAgentFrame::encode(R"({"version":1,"exitCode":9,"id":"0"})", "late"));
                const QByteArray answer = R"({"version":1,"exitCode":0,"id":")" + id.toUtf8() + R"("})";
                g.write(GuestAgentFrame::encode(answer, "this"));
            }
            g.closeGuestSide();
        });
        auto connection = std::make_shared<GuestAgentConnection>(guest.takeHostFd());
        const GuestAgentReply reply = test::runTask(connection->send(execRequest("echo this"), 5.0));
        QCOMPARE(reply.response.exitCode, std::optional<qint32>(0));
        QCOMPARE(reply.blob, QByteArray("this"));
        QCOMPARE(capture.messages(QStringLiteral("GuestAgentConnection")),
                 QStringList{QStringLiteral("Passed over the guest agent's late answer to an earlier request")});
        // Two requests never share an id.
        FakeGuest other;
        // A second connection sends its own request, so the ids of two separate requests can be
        // compared.
        other.run(answerWith(R"({"version":1})", {}));
        auto second = std::make_shared<GuestAgentConnection>(other.takeHostFd());
        (void)test::runTask(second->send(execRequest("true"), 5.0));
        QVERIFY(text(test::member(parseJson(other.request), "id"))
                != text(test::member(parseJson(guest.request), "id")));

        // Only a late answer, then the guest goes: this request got none.
        FakeGuest late;
        // The only frame names id "0" and then the guest closes, so the host must report that no
        // reply came rather than take the late answer.
        late.run([](FakeGuest &g) {
            if (g.readFrame())
                g.write(GuestAgentFrame::encode(R"({"exitCode":0,"id":"0"})", "late"));
            g.closeGuestSide();
        });
        auto third = std::make_shared<GuestAgentConnection>(late.takeHostFd());
        Task<GuestAgentReply> task = third->send(execRequest("true"), 5.0);
        const HalvaneError error = failureOfGuestAgentConnection(task);
        QCOMPARE(error.kind(), Kind::guestAgentNoReply);
        QVERIFY2(error.text().endsWith(QStringLiteral("The guest agent closed the connection before answering.")),
                 qPrintable(error.text()));
    }

    // guestSends is what the guest writes after reading the request, reason is the expected ending
    // of the error text, and logged says whether the connection logs one line.
    void failuresAfterTheRequestWasWritten_data()
    {
        QTest::addColumn<QByteArray>("guestSends");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("logged");

        const QString unreadable = QStringLiteral("The guest agent sent an answer Halvane could not read.");
        QTest::newRow("closed without answering")
            << QByteArray() << QStringLiteral("The guest agent closed the connection before answering.") << false;
        // encode("{}", "abcdef") is 4 + 2 + 4 + 6 = 16 bytes; left(12) keeps both length prefixes,
        // the head and 2 of the 6 blob bytes before the close.
        QTest::newRow("closed in the middle of the blob")
            << GuestAgentFrame::encode("{}", "abcdef").left(12)
            << QStringLiteral("The guest agent closed the connection before answering.") << false;
        // Only a length prefix one past the limit: the decoder refuses it from those four bytes
        // alone.
        QTest::newRow("segment over 64 MiB")
            << GuestAgentFrame::lengthPrefix(GuestAgentFrame::maximumSegmentLength + 1) << unreadable << true;
        // The framing is sound here, but the head fails response decoding, so this is the same
        // unreadable-answer case as a broken frame.
        QTest::newRow("exit code as a string")
            << GuestAgentFrame::encode(R"({"exitCode":"0"})") << unreadable << true;
        QTest::newRow("head is not JSON") << GuestAgentFrame::encode("exitCode=0") << unreadable << true;
    }
    void failuresAfterTheRequestWasWritten()
    {
        QFETCH(QByteArray, guestSends);
        QFETCH(QString, reason);
        QFETCH(bool, logged);
        LogCapture capture;
        FakeGuest guest;
        // Writes the row's bytes (nothing for an empty row) and then closes, so every row ends in
        // end of stream after whatever it sent.
        guest.run([guestSends](FakeGuest &g) {
            if (g.readFrame())
                g.write(guestSends);
            g.closeGuestSide();
        });
        auto connection = std::make_shared<GuestAgentConnection>(guest.takeHostFd());
        Task<GuestAgentReply> task = connection->send(execRequest("true"), 5.0);
        const HalvaneError error = failureOfGuestAgentConnection(task);
        QCOMPARE(error.kind(), Kind::guestAgentNoReply);
        QVERIFY2(error.text().endsWith(reason), qPrintable(error.text()));
        QVERIFY(error.errorDescription().contains(reason));
        const QStringList lines = capture.messages(QStringLiteral("GuestAgentConnection"));
        // Closing early logs nothing, while every unreadable answer logs exactly one line.
        QCOMPARE(lines.size(), logged ? 1 : 0);
        if (logged)
            QVERIFY(lines.first().startsWith(QStringLiteral("Unreadable reply from the guest agent: ")));
    }

    void noAnswerWithinTheDeadline()
    {
        ManualClock clock;
        FakeGuest guest;
        guest.run(readThenSend({}));
        // With the ManualClock, only clock.advance moves the connection's deadline, so real
        // waiting cannot make this test flaky.
        auto connection = std::make_shared<GuestAgentConnection>(guest.takeHostFd(), clock);
        Task<GuestAgentReply> task = connection->send(execRequest("sleep 100"), 15.0);
        // Waits until the guest has the request, so the deadline is tested in the phase after the
        // request was written and read.
        QVERIFY(QTest::qWaitFor([&] { return guest.gotRequest.load(); }, 5000));

        clock.advance(14900ms);
        // qWait lets the event loop act on the advance; at 14.9 of 15 seconds the task must still
        // be pending.
        QTest::qWait(20);
        QVERIFY(!task.isDone());
        // The last 100 ms brings the clock to exactly 15 seconds, and reaching the deadline must
        // be enough to fail the wait.
        clock.advance(100ms);
        const HalvaneError error = failureOfGuestAgentConnection(task);
        QCOMPARE(error.kind(), Kind::guestAgentNoReply);
        // The request was read and may have run, so the kind is guestAgentNoReply, unlike the
        // unread case in the next test.
        QVERIFY(error.errorDescription().contains(QStringLiteral("The guest agent did not answer in time.")));
    }

    // The emulator takes nothing from the agent's port while no agent in the guest holds it
    // open: a request still unread when time runs out cannot have run, and is not reported as
    // one that may have.
    void requestNobodyReadDidNotRun()
    {
        ManualClock clock;
        FakeGuest guest;
        // No script runs here, so nothing reads the guest end and the request stays queued there.
        auto connection = std::make_shared<GuestAgentConnection>(guest.takeHostFd(), clock);
        Task<GuestAgentReply> task = connection->send(execRequest("touch /tmp/ran"), 65.0);
        // Waits in real time until the request's bytes sit unread on the guest end.
        QVERIFY(QTest::qWaitFor([&] { return guest.unreadBytes() > 0; }, 10000));
        QVERIFY(!task.isDone());
        // The whole 65 seconds pass with the request unread, which must give guestAgentUnavailable
        // and not guestAgentNoReply.
        clock.advance(65s);
        const HalvaneError error = failureOfGuestAgentConnection(task);
        QCOMPARE(error.kind(), Kind::guestAgentUnavailable);
        QCOMPARE(error.text(), QStringLiteral("Nothing in the guest read the request, so it did not run."));
        // It is still there, whole and unread.
        connection.reset();
        // With the connection gone, readFrame finds a whole frame already queued, so none of the
        // request was taken from the socket.
        QVERIFY(guest.readFrame());
    }

    void failuresBeforeTheRequestWasWritten()
    {
        {
            // No time at all: nothing may reach the guest.
            FakeGuest guest;
            const int hostFd = guest.takeHostFd();
            auto connection = std::make_shared<GuestAgentConnection>(hostFd);
            // A timeout of 0.0 must fail as guestAgentTimedOut before anything is written.
            Task<GuestAgentReply> task = connection->send(execRequest("reboot"), 0.0);
            QCOMPARE(failureOfGuestAgentConnection(task).kind(), Kind::guestAgentTimedOut);
            connection.reset();
            // Once the connection is released, readFrame ends with no frame, so no whole request
            // reached the guest.
            QVERIFY(!guest.readFrame());
        }
        {
            // A descriptor of -1 means there is no socket at all, which fails as
            // guestAgentUnavailable.
            GuestAgentConnection connection(-1);
            Task<GuestAgentReply> task = connection.send(execRequest("true"), 5.0);
            QCOMPARE(failureOfGuestAgentConnection(task).kind(), Kind::guestAgentUnavailable);
        }
        {
            // The guest's socket is gone: a failure, not SIGPIPE.
            FakeGuest guest;
            guest.closeGuestSide();
            auto connection = std::make_shared<GuestAgentConnection>(guest.takeHostFd());
            Task<GuestAgentReply> task = connection->send(execRequest("true"), 5.0);
            const HalvaneError error = failureOfGuestAgentConnection(task);
            QCOMPARE(error.kind(), Kind::guestAgentUnavailable);
            QCOMPARE(error.text(), QStringLiteral("The guest agent connection dropped."));
        }
        {
            // A request larger than the socket buffers that the guest never reads: the
            // deadline passes while writing, so the command certainly did not run.
            ManualClock clock;
            FakeGuest guest;
            auto connection = std::make_shared<GuestAgentConnection>(guest.takeHostFd(), clock);
            Task<GuestAgentReply> task = connection->send(execRequest(QString(8 * 1024 * 1024, u'x')), 30.0);
            // qWait gives the write time to fill the socket buffers and block before the clock
            // moves.
            QTest::qWait(20);
            QVERIFY(!task.isDone());
            clock.advance(30s);
            // The deadline passed before the request was fully written, so the kind is
            // guestAgentTimedOut, not guestAgentNoReply.
            QCOMPARE(failureOfGuestAgentConnection(task).kind(), Kind::guestAgentTimedOut);
        }
    }

    void cancellingEndsTheWait()
    {
        {
            FakeGuest guest;
            guest.run(readThenSend({}));
            auto connection = std::make_shared<GuestAgentConnection>(guest.takeHostFd());
            // The 600-second budget means only the cancellation can end the task within runTask's
            // 5-second limit.
            Task<GuestAgentReply> task = connection->send(execRequest("sleep 100"), 600.0);
            QVERIFY(QTest::qWaitFor([&] { return guest.gotRequest.load(); }, 5000));
            task.cancel();
            QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(task, 5s));
        }
        {
            // Releasing the channel mid-exchange ends its send instead of leaving it hanging.
            FakeGuest guest;
            guest.run(readThenSend({}));
            auto connection = std::make_shared<GuestAgentConnection>(guest.takeHostFd());
            Task<GuestAgentReply> task = connection->send(execRequest("sleep 100"), 600.0);
            QVERIFY(QTest::qWaitFor([&] { return guest.gotRequest.load(); }, 5000));
            // Dropping the last shared_ptr while send is pending must end the task with
            // CancelledError within 5 seconds.
            connection.reset();
            QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(task, 5s));
        }
    }

    void oneExchangeAtATime()
    {
        FakeGuest guest;
        guest.run(answerWith(R"({"agentVersion":4})", {}));
        auto connection = std::make_shared<GuestAgentConnection>(guest.takeHostFd());
        // Request{} is a default request; the guest's answer carries only agentVersion 4.
        Task<GuestAgentReply> first = connection->send(Request{}, 5.0);
        // A second send while the first is pending throws std::logic_error when it is run, and the
        // first exchange still completes afterwards.
        QVERIFY_THROWS_EXCEPTION(std::logic_error, test::runTask(connection->send(Request{}, 5.0)));
        QCOMPARE(test::runTask(first).response.agentVersion, std::optional<qint64>(4));
    }
};

HALVANE_TEST_MAIN(GuestAgentConnectionTest)
#include "tst_guestagentconnection.moc"
