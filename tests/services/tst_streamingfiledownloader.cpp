// The streaming downloader against lighttpd on 127.0.0.1 (real Range, 206 and 416 answers)
// and a small scripted server that misbehaves on purpose (short bodies, resets, a 200 that
// ignores the range, a 206 for the wrong range). Retry pauses run on a ManualClock.

#include "core/async/Clock.h"
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "services/provisioning/StreamingDownloadError.h"
#include "services/provisioning/StreamingFileDownloader.h"
#include "support/LighttpdServer.h"
#include "support/LoopbackPeers.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

using StreamingFileDownloaderFractions = QList<std::optional<double>>;

// One scripted answer of the fault server.
struct Answer
{
    // Picked per answer and applied by answer() only after the head and the possibly shortened
    // body have been written.
    enum class End {
        Close, // all of `sent` bytes, then an orderly close
        Reset, // `sent` bytes, then a connection reset
        Stall, // `sent` bytes, then silence with the connection left open
    };
    // A HonorRange answer is rebuilt in answer() through fixed(), so its head, `sent` and `end`
    // are replaced: it always sends the whole requested part and then closes.
    enum class Kind {
        Fixed,      // head and body as given
        HonorRange, // 206 with the part the request's Range asks for (200 without one)
    };
    Kind kind = Kind::Fixed;
    QByteArray head; // status line and headers, without the blank line
    QByteArray body;
    // Any value other than -1 must not exceed body.size(), because answer() cuts the body with
    // first(sent).
    qsizetype sent = -1; // body bytes actually sent; -1 all
    End end = End::Close;
};

// Content-Length always announces the full body, so setting `sent` lower afterwards gives the
// client fewer bytes than promised, which is how a short body is made. Each extra header must end
// in \r\n, and answer() adds the blank line that ends the head.
Answer fixed(const QByteArray &status, const QByteArray &body, const QByteArray &headers = {})
{
    Answer answer;
    answer.head = "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: "
                  + QByteArray::number(body.size()) + "\r\n" + headers;
    answer.body = body;
    return answer;
}

// Answers each request with the next scripted answer (the last one repeats) and keeps the
// request heads it saw.
class FaultServer : public QObject
{
public:
    // Port 0 lets the system choose a free port, which url() reads back. The loop takes every
    // connection that is waiting, because one signal can stand for several.
    FaultServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }

    // The path is never looked at; every request gets the next scripted answer.
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/file.bin").arg(m_server.serverPort())); }

    // Indexed by the request count. For example, with three answers scripted, the fifth request
    // gets the third answer.
    QList<Answer> script;
    // Each entry is everything read on one connection up to and including the blank line that ends
    // the request head.
    QList<QByteArray> requests;

    // The Range header of request `index`, or an empty text.
    QByteArray rangeOf(int index) const
    {
        // The pattern needs a CRLF before the header name, so it can never match the request line.
        // A missing index makes requests.value() return an empty array, so rangeOf() then returns
        // an empty text.
        static const QRegularExpression range(QStringLiteral("\r\nRange: ([^\r]*)"),
                                              QRegularExpression::CaseInsensitiveOption);
        const auto match = range.match(QString::fromLatin1(requests.value(index)));
        return match.hasMatch() ? match.captured(1).toLatin1() : QByteArray();
    }

private:
    // Parenting the socket to the server means a stalled connection stays open until the server is
    // destroyed. The shared buffer collects partial reads of one connection until the blank line
    // arrives. The "answered" property makes each connection get exactly one answer, even if more
    // bytes arrive later. With an empty script the index is -1, and value() yields a default
    // Answer with an empty head.
    void serve(QTcpSocket *socket)
    {
        socket->setParent(this);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (!buffer->contains("\r\n\r\n") || socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            requests.append(*buffer);
            answer(socket, script.value(std::min<qsizetype>(requests.size() - 1, script.size() - 1)));
        });
    }

    // Takes the answer by value, so the HonorRange case can replace it without touching the
    // script.
    void answer(QTcpSocket *socket, Answer answer)
    {
        if (answer.kind == Answer::Kind::HonorRange) {
            const QByteArray range = rangeOf(int(requests.size() - 1));
            // This only parses the open-ended form. For example, "bytes=100-" becomes "100-" after
            // mid(6), then "100" after chopped(1), which gives start 100.
            const qint64 start = range.startsWith("bytes=") ? range.mid(6).chopped(1).toLongLong() : 0;
            const QByteArray whole = answer.body;
            // For example, with a 300000-byte body and "bytes=120000-", this sends a 206 with
            // 180000 bytes and "Content-Range: bytes 120000-299999/300000". Without a Range header
            // it sends a 200 with the whole body.
            answer = fixed(range.isEmpty() ? "200 OK" : "206 Partial Content", whole.mid(start),
                           range.isEmpty() ? QByteArray()
                                           : "Content-Range: bytes " + QByteArray::number(start) + '-'
                                                 + QByteArray::number(whole.size() - 1) + '/'
                                                 + QByteArray::number(whole.size()) + "\r\n");
        }
        const QByteArray body = answer.sent < 0 ? answer.body : answer.body.first(answer.sent);
        // The head ends with the last header's \r\n, so this extra \r\n forms the blank line that
        // ends the head.
        socket->write(answer.head + "\r\n" + body);
        socket->flush();
        switch (answer.end) {
        case Answer::End::Close:
            socket->disconnectFromHost();
            break;
        case Answer::End::Reset: {
            // Give the client the bytes first, then cut the connection hard.
            socket->waitForBytesWritten(1000);
            // Waiting 50 ms spins the event loop so the client can read the bytes before the cut.
            // SO_LINGER on with a zero timeout makes the close send a reset instead of an orderly
            // FIN.
            QTest::qWait(50);
            const linger hard{1, 0};
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            socket->abort();
            break;
        }
        case Answer::End::Stall:
            // Nothing is done here, so the client waits for bytes that never come until it cancels
            // or the server goes away.
            break;
        }
    }

    QTcpServer m_server;
};

// `error` is null on success. `pausesInSeconds` gets one entry for each wait that runWithClock saw
// on the clock.
struct Outcome
{
    std::exception_ptr error;
    QList<qint64> pausesInSeconds;

    bool succeeded() const { return !error; }
    ErrorInfo info() const { return ErrorInfo::from(error); }
};

// Runs a download, advancing the manual clock one second at a time whenever the downloader
// waits on it, and records each pause.
Outcome runWithClock(Task<void> task, ManualClock &clock, const std::function<void()> &onEachTurn = {})
{
    // The 20-second deadline is real wall-clock time. It guards against a downloader that never
    // finishes, whatever the manual clock shows.
    Outcome outcome;
    QDeadlineTimer deadline(20s);
    while (!task.isDone() && !deadline.hasExpired()) {
        // Each short wait lets socket and file events run before the pending timers are checked.
        QTest::qWait(2);
        if (onEachTurn)
            onEachTurn();
        // A pending timer is taken to be a retry pause. The clock moves one second at a time until
        // the timer fires, so the count is the pause length rounded up to whole seconds: a 2 s
        // pause records 2. The cap of 120 stops a timer that never clears from looping forever.
        if (clock.pendingTimerCount() > 0) {
            qint64 seconds = 0;
            while (clock.pendingTimerCount() > 0 && seconds < 120) {
                clock.advance(1s);
                ++seconds;
            }
            outcome.pausesInSeconds.append(seconds);
        }
    }
    // On timeout the task is cancelled and given up to 2 s to wind down. The outcome then reports
    // TaskTimeout instead of the task's own result.
    if (!task.isDone()) {
        task.cancel();
        (void)QTest::qWaitFor([&] { return task.isDone(); }, 2000);
        outcome.error = std::make_exception_ptr(test::TaskTimeout());
        return outcome;
    }
    try {
        // result() rethrows the task's failure, which is kept as an exception_ptr for the checks.
        task.result();
    } catch (...) {
        outcome.error = std::current_exception();
    }
    return outcome;
}

// Only a StreamingDownloadError carries an HTTP status. Success and every other exception give
// nullopt.
std::optional<int> httpStatusOf(const Outcome &outcome)
{
    try {
        if (outcome.error)
            std::rethrow_exception(outcome.error);
    } catch (const StreamingDownloadError &error) {
        return error.status();
    } catch (...) {
    }
    return std::nullopt;
}

bool isTransport(const Outcome &outcome)
{
    return outcome.info().domain == StreamingFileDownloader::transportErrorDomain;
}

// A missing or unreadable file reads as empty, so comparisons against expected content fail
// instead of throwing.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class StreamingFileDownloaderTest : public QObject
{
    Q_OBJECT

private:
    // Holds the lighttpd document root "www", the path handed to lighttpd, and the numbered "out"
    // destinations.
    QTemporaryDir m_dir;
    test::LighttpdServer m_lighttpd;
    QByteArray m_content; // served by lighttpd as "big.bin"
    // Shared by every download made through download(), so each pause the downloader takes appears
    // as a pending timer here.
    ManualClock m_clock;
    // Makes each destination distinct, for example out/1/file.bin and then out/2/file.bin, so no
    // test sees another test's files.
    int m_round = 0;

    QUrl lighttpdUrl(const QString &name) const
    {
        return m_lighttpd.url(QLatin1Char('/') + name);
    }

    // A fresh destination path in a folder that does not exist yet.
    QString freshDestination()
    {
        // The "out/N" folder is not created here, so the downloader itself must create it.
        return m_dir.filePath(QStringLiteral("out/%1/file.bin").arg(++m_round));
    }

    // The 2 s passed last matches the 2-second steps that the retry tests expect between pauses.
    // When `fractions` is given, every reported fraction is appended to it in order.
    Task<void> download(const QUrl &url, const QString &destination, int resumeAttempts, StreamingFileDownloaderFractions *fractions = nullptr)
    {
        StreamingFileDownloader::Configuration configuration;
        configuration.clock = &m_clock;
        StreamingFileDownloader::OnFraction onFraction;
        if (fractions)
            onFraction = [fractions](std::optional<double> fraction) { fractions->append(fraction); };
        return StreamingFileDownloader::download(url, destination, configuration, resumeAttempts, 2s, onFraction);
    }

    // Puts data where an interrupted earlier download would have left its partial file. QVERIFY
    // inside this void helper only returns from the helper when it fails.
    void writePart(const QString &destination, const QByteArray &data)
    {
        QVERIFY(QDir().mkpath(QFileInfo(destination).path()));
        files::writeInPlace(StreamingFileDownloader::partialPath(destination), data);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString root = m_dir.filePath(QStringLiteral("www"));
        QVERIFY(QDir().mkpath(root));
        m_content.resize(3 * 1024 * 1024);
        // The fixed seed 7 makes the content the same on every run. fillRange writes 3 MiB / 4 =
        // 786432 32-bit words.
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(m_content.data()), m_content.size() / 4);
        files::writeInPlace(root + QStringLiteral("/big.bin"), m_content);
        QVERIFY2(m_lighttpd.start(root, m_dir.path()), qPrintable(m_lighttpd.errorString()));
    }

    void cleanupTestCase()
    {
        m_lighttpd.stop();
    }

    // A complete download must report 0.0 first, 1.0 last and never go backwards, and it must take
    // no pause.
    void downloadsIntoANewFolder()
    {
        const QString destination = freshDestination();
        StreamingFileDownloaderFractions fractions;
        const Outcome outcome = runWithClock(download(lighttpdUrl(QStringLiteral("big.bin")), destination, 20, &fractions),
                                             m_clock);
        QVERIFY2(outcome.succeeded(), qPrintable(outcome.info().description));
        QVERIFY(readFile(destination) == m_content);
        QVERIFY(!QFile::exists(StreamingFileDownloader::partialPath(destination)));
        QVERIFY(fractions.size() >= 2);
        QCOMPARE(fractions.first(), std::optional<double>(0.0));
        QCOMPARE(fractions.last(), std::optional<double>(1.0));
        QVERIFY(std::is_sorted(fractions.begin(), fractions.end()));
        QVERIFY(outcome.pausesInSeconds.isEmpty());
    }

    // First row: a correct 1 MiB prefix is resumed with a 206. Second row: a part as large as the
    // file draws a 416 and counts as complete. Third row: with zero resume attempts, a junk part
    // must be discarded rather than appended to.
    void continuesAPartialFile_data()
    {
        QTest::addColumn<int>("resumeAttempts");
        QTest::addColumn<qsizetype>("partLength");
        QTest::addColumn<bool>("partIsJunk");
        QTest::newRow("206 appends to the part") << 10 << qsizetype(1024 * 1024) << false;
        QTest::newRow("416 on a complete part") << 10 << m_content.size() << false;
        QTest::newRow("no resuming: the part is dropped") << 0 << qsizetype(5000) << true;
    }

    void continuesAPartialFile()
    {
        QFETCH(int, resumeAttempts);
        QFETCH(qsizetype, partLength);
        QFETCH(bool, partIsJunk);
        const QString destination = freshDestination();
        writePart(destination, partIsJunk ? QByteArray(partLength, 'j') : m_content.first(partLength));
        StreamingFileDownloaderFractions fractions;
        const Outcome outcome = runWithClock(
            download(lighttpdUrl(QStringLiteral("big.bin")), destination, resumeAttempts, &fractions), m_clock);
        QVERIFY2(outcome.succeeded(), qPrintable(outcome.info().description));
        QVERIFY(readFile(destination) == m_content);
        QVERIFY(!QFile::exists(StreamingFileDownloader::partialPath(destination)));
        // A complete part reports no fractions at all. A resumed 1 MiB part starts at 1048576 /
        // 3145728 = 1/3, and a dropped junk part starts at 0.
        if (partLength == m_content.size()) {
            QVERIFY(fractions.isEmpty());
        } else if (!partIsJunk) {
            QCOMPARE(fractions.first(), std::optional<double>(double(partLength) / double(m_content.size())));
        } else {
            QCOMPARE(fractions.first(), std::optional<double>(0.0));
        }
    }

    void refusedStatusesAreNotRetried_data()
    {
        QTest::addColumn<int>("resumeAttempts");
        QTest::addColumn<bool>("partSurvives");
        QTest::newRow("resuming caller keeps the part") << 20 << true;
        QTest::newRow("non-resuming caller loses the part") << 0 << false;
    }

    // An existing destination file must survive a refused transfer. Only a full download replaces
    // it.
    void refusedStatusesAreNotRetried()
    {
        QFETCH(int, resumeAttempts);
        QFETCH(bool, partSurvives);
        const QString destination = freshDestination();
        QVERIFY(QDir().mkpath(QFileInfo(destination).path()));
        files::writeInPlace(destination, "the old file");

        const Outcome notFound =
            runWithClock(download(lighttpdUrl(QStringLiteral("missing.bin")), destination, resumeAttempts), m_clock);
        // A 404 from lighttpd ends the download with no pause. A resuming caller is still left
        // with a partial file at partialPath, while a non-resuming one is not.
        QCOMPARE(httpStatusOf(notFound), std::optional<int>(404));
        QVERIFY(notFound.pausesInSeconds.isEmpty());
        QCOMPARE(QFile::exists(StreamingFileDownloader::partialPath(destination)), partSurvives);
        QCOMPARE(readFile(destination), QByteArray("the old file"));

        FaultServer server;
        server.script = {fixed("500 Internal Server Error", "broken")};
        const Outcome failed = runWithClock(download(server.url(), destination, resumeAttempts), m_clock);
        QCOMPARE(httpStatusOf(failed), std::optional<int>(500));
        // A single request shows that the 500 was not retried, even with 20 resume attempts
        // allowed.
        QCOMPARE(server.requests.size(), 1);
        QCOMPARE(readFile(destination), QByteArray("the old file"));

        // Only a complete transfer replaces the old file.
        const Outcome complete = runWithClock(download(lighttpdUrl(QStringLiteral("big.bin")), destination, resumeAttempts),
                                              m_clock);
        QVERIFY(complete.succeeded());
        QVERIFY(readFile(destination) == m_content);
    }

    // The 100-byte part makes the client ask for "bytes=100-". The 200 answer sends the whole
    // file, so the junk prefix must be discarded and progress starts again at 0.
    void aServerThatIgnoresTheRangeStartsOver()
    {
        FaultServer server;
        const QByteArray body = m_content.first(200000);
        server.script = {fixed("200 OK", body)};
        const QString destination = freshDestination();
        writePart(destination, QByteArray(100, 'j'));
        StreamingFileDownloaderFractions fractions;
        const Outcome outcome = runWithClock(download(server.url(), destination, 20, &fractions), m_clock);
        QVERIFY2(outcome.succeeded(), qPrintable(outcome.info().description));
        QCOMPARE(server.rangeOf(0), QByteArray("bytes=100-"));
        QVERIFY(readFile(destination) == body);
        QCOMPARE(fractions.first(), std::optional<double>(0.0));
    }

    // The first answer is a 206 starting at byte 50 while the client asked for byte 100. The
    // download must reject it, pause once for 2 s, and retry without a Range header. The
    // HonorRange answer then sends a 200 with the whole body.
    void aRangeThatStartsElsewhereStartsOver()
    {
        FaultServer server;
        const QByteArray body = m_content.first(200000);
        Answer wrongRange = fixed("206 Partial Content", body.mid(50),
                                  "Content-Range: bytes 50-199999/200000\r\n");
        Answer honest;
        honest.kind = Answer::Kind::HonorRange;
        honest.body = body;
        server.script = {wrongRange, honest};
        const QString destination = freshDestination();
        writePart(destination, body.first(100));
        const Outcome outcome = runWithClock(download(server.url(), destination, 20), m_clock);
        QVERIFY2(outcome.succeeded(), qPrintable(outcome.info().description));
        QCOMPARE(server.requests.size(), 2);
        QCOMPARE(server.rangeOf(0), QByteArray("bytes=100-"));
        QCOMPARE(server.rangeOf(1), QByteArray());
        QVERIFY(readFile(destination) == body);
        QCOMPARE(outcome.pausesInSeconds, QList<qint64>{2});
    }

    void brokenTransfersAreRetriedFromThePart_data()
    {
        QTest::addColumn<int>("end");
        // The End values are stored as int and turned back into Answer::End in the test.
        QTest::newRow("short body") << int(Answer::End::Close);
        QTest::newRow("connection reset") << int(Answer::End::Reset);
    }

    // The first answer sends 120000 of the 300000 announced bytes, then closes or resets. The
    // retry must carry a Range, and the HonorRange answer sends the rest as a 206. Only the
    // presence of "bytes=" is checked, not the exact offset.
    void brokenTransfersAreRetriedFromThePart()
    {
        QFETCH(int, end);
        FaultServer server;
        const QByteArray body = m_content.first(300000);
        Answer broken = fixed("200 OK", body);
        broken.sent = 120000;
        broken.end = Answer::End(end);
        Answer honest;
        honest.kind = Answer::Kind::HonorRange;
        honest.body = body;
        server.script = {broken, honest};
        const QString destination = freshDestination();
        const Outcome outcome = runWithClock(download(server.url(), destination, 20), m_clock);
        QVERIFY2(outcome.succeeded(), qPrintable(outcome.info().description));
        QCOMPARE(server.requests.size(), 2);
        QCOMPARE(server.rangeOf(0), QByteArray());
        QVERIFY(server.rangeOf(1).startsWith("bytes="));
        QVERIFY(readFile(destination) == body);
        QCOMPARE(outcome.pausesInSeconds, QList<qint64>{2});
    }

    // With 16 resume attempts the client makes 1 + 16 = 17 requests, each cut off after 100 of
    // 10000 bytes. The failure must be a transport error, and the partial file is kept for later.
    void retriesStopAfterTheLimit()
    {
        FaultServer server;
        Answer broken = fixed("200 OK", m_content.first(10000));
        broken.sent = 100;
        server.script = {broken};
        const QString destination = freshDestination();
        const Outcome outcome = runWithClock(download(server.url(), destination, 16), m_clock);
        QVERIFY(isTransport(outcome));
        QCOMPARE(server.requests.size(), 17);
        // 2 s more for each retry, never more than 30 s.
        QCOMPARE(outcome.pausesInSeconds,
                 (QList<qint64>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 30}));
        QVERIFY(QFile::exists(StreamingFileDownloader::partialPath(destination)));
        QVERIFY(!QFile::exists(destination));
    }

    // With zero resume attempts a reset fails at once: one request, no pause, and the partial file
    // is removed.
    void aNonResumingCallerTriesOnce()
    {
        FaultServer server;
        Answer broken = fixed("200 OK", m_content.first(10000));
        broken.sent = 100;
        broken.end = Answer::End::Reset;
        server.script = {broken};
        const QString destination = freshDestination();
        const Outcome outcome = runWithClock(download(server.url(), destination, 0), m_clock);
        QVERIFY(isTransport(outcome));
        QCOMPARE(server.requests.size(), 1);
        QVERIFY(outcome.pausesInSeconds.isEmpty());
        QVERIFY(!QFile::exists(StreamingFileDownloader::partialPath(destination)));
    }

    // With no Content-Length, the orderly close ends the body. The progress callback gets exactly
    // one nullopt, because no fraction can be computed.
    void anAnswerWithoutLengthReportsNoFractions()
    {
        FaultServer server;
        Answer unsized;
        unsized.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
        unsized.body = m_content.first(100000);
        server.script = {unsized};
        const QString destination = freshDestination();
        StreamingFileDownloaderFractions fractions;
        const Outcome outcome = runWithClock(download(server.url(), destination, 20, &fractions), m_clock);
        QVERIFY2(outcome.succeeded(), qPrintable(outcome.info().description));
        QCOMPARE(fractions, StreamingFileDownloaderFractions{std::nullopt});
        QVERIFY(readFile(destination) == unsized.body);
    }

    void cancellingRemovesThePart_data()
    {
        QTest::addColumn<bool>("duringPause");
        QTest::newRow("during the transfer") << false;
        QTest::newRow("during a pause") << true;
    }

    // Stall keeps the first transfer open, so cancelling once the part has bytes hits a live
    // transfer. Reset makes the first attempt fail, so a pending timer marks the pause. The
    // polling loop never advances the clock, so that pause is still running when cancel() is
    // called. Either way, cancellation must remove both the part and the destination.
    void cancellingRemovesThePart()
    {
        QFETCH(bool, duringPause);
        FaultServer server;
        Answer answer = fixed("200 OK", m_content.first(100000));
        answer.sent = 5000;
        answer.end = duringPause ? Answer::End::Reset : Answer::End::Stall;
        server.script = {answer};
        const QString destination = freshDestination();
        const QString part = StreamingFileDownloader::partialPath(destination);
        Task<void> task = download(server.url(), destination, 20);
        bool cancelled = false;
        // Cancel once the part holds data (during the transfer) or the first pause begins.
        while (!task.isDone() && !cancelled) {
            QTest::qWait(2);
            const bool ready = duringPause ? m_clock.pendingTimerCount() > 0
                                           : QFileInfo(part).size() > 0;
            if (ready) {
                task.cancel();
                cancelled = true;
            }
        }
        QVERIFY(cancelled);
        // The cancelled task is driven to completion here, so its cancellation error can be
        // checked.
        const Outcome outcome = runWithClock(std::move(task), m_clock);
        QVERIFY(isCancellation(outcome.error));
        QVERIFY(!QFile::exists(part));
        QVERIFY(!QFile::exists(destination));
    }
};

HALVANE_TEST_MAIN(StreamingFileDownloaderTest)
#include "tst_streamingfiledownloader.moc"
