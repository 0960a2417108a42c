// The SPICE agent channel against a guest-tools stand-in (tests/helpers/vdagent_guest_peer):
// connecting and its retries, the capability exchange, dispatch, framing errors, the write
// cap against a guest that stopped reading, and the flush on close.

#include "engine/qemu/vdagent/GuestToolsRegistry.h"
#include "engine/qemu/vdagent/VDAgentConnection.h"
#include "engine/qemu/vdagent/VDAgentFileTransfer.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <mutex>

using namespace halvane;

namespace {

// The stand-in guest on a socket in its own folder; its "recv" lines are collected.
struct VDAgentConnectionGuest
{
    QTemporaryDir dir;
    QProcess process;
    // The socket file appears at bind(); connecting before listen() would be refused.
    bool listening = false;
    QStringList received;

    QString path() const { return dir.filePath("a.sock"); }

    // Exports the mode and any extra variables to the helper, then returns true only if it starts
    // within 5 s and prints "ready" within another 5 s. Extra entries are inserted after the mode,
    // so an extra key of the same name would replace it.
    bool start(const QString &mode, const QMap<QString, QString> &extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HALVANE_VDAGENT_GUEST_MODE", mode);
        for (auto it = extra.begin(); it != extra.end(); ++it)
            env.insert(it.key(), it.value());
        process.setProcessEnvironment(env);
        // The handler uses the process as its context, so it is disconnected when the process is
        // destroyed; only whole lines are consumed, and a partial line stays buffered until its
        // newline arrives.
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                if (line == QLatin1String("ready"))
                    listening = true;
                else if (line.startsWith("recv "))
                    received.append(line.mid(5));
            }
        });
        process.start(test::helperProgram("vdagent_guest_peer"), {path()});
        // qWaitFor spins the event loop, which is what lets the handler above see "ready" and set
        // the flag.
        return process.waitForStarted(5000)
            && QTest::qWaitFor([this] { return listening; }, 5000);
    }

    // Members are destroyed after this body in reverse order, so the process object goes before
    // the temporary folder holding its socket is removed.
    ~VDAgentConnectionGuest()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
};

// What the connection's callbacks saw, from its read thread.
struct Events
{
    // Guards every field below; tests read them only through locked().
    std::mutex mutex;
    QList<quint32> ready;
    QList<VDAgentIncomingMessage> messages;
    // Tests expect exactly one call per connection, even when close() follows a disconnect.
    int disconnects = 0;
    // An orderly end is expected to compare equal to a default ErrorInfo; a framing or write
    // failure carries a description.
    ErrorInfo disconnectError;

    // Tests call this before connect(), so the guest's first announcement is already caught.
    void attach(VDAgentConnection &connection)
    {
        connection.setOnReady([this](quint32 bits) {
            std::lock_guard lock(mutex);
            ready.append(bits);
        });
        connection.setOnMessage([this](const VDAgentIncomingMessage &message) {
            std::lock_guard lock(mutex);
            messages.append(message);
        });
        connection.setOnDisconnect([this](std::exception_ptr error) {
            std::lock_guard lock(mutex);
            ++disconnects;
            disconnectError = ErrorInfo::from(error);
        });
    }

    // Runs f under the mutex and returns its result by value, so a list is copied out as a
    // snapshot; QTRY_COMPARE calls it again on each retry.
    template<typename F>
    auto locked(F f)
    {
        std::lock_guard lock(mutex);
        return f();
    }
};

// Returns the caught error of type E, or nullopt when connect succeeds; an exception of any other
// type propagates and fails the test.
template<typename E>
std::optional<E> connectError(VDAgentConnection &connection, const QString &path, double timeout)
{
    try {
        test::runTask(connection.connect(path, timeout));
    } catch (const E &error) {
        return error;
    }
    return std::nullopt;
}

} // namespace

class TestVDAgentConnection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refusesLongPaths()
    {
        VDAgentConnection connection;
        // "/tmp/" is 5 bytes plus 99 gives 104, so a path whose length equals the limit is already
        // refused.
        const QString longPath = "/tmp/" + QString(99, 'p'); // 104 bytes
        const auto error = connectError<VDAgentConnectionError>(connection, longPath, 5);
        QVERIFY(error);
        QCOMPARE(error->kind(), VDAgentConnectionError::Kind::socketPathTooLong);
        QCOMPARE(error->limit(), 104);
        QCOMPARE(error->description(),
                 "The guest agent socket path is too long (104 bytes, limit 104): " + longPath);
        // One byte less is tried, and fails only because nothing listens there.
        const auto tried = connectError<VDAgentConnectionError>(connection, longPath.chopped(1), 0.2);
        QVERIFY(tried);
        QCOMPARE(tried->kind(), VDAgentConnectionError::Kind::socketUnavailable);
    }

    // Bounds in milliseconds: timeout 0 must fail within 100 ms, while timeout 1 must take between
    // 950 and 1600 ms, leaving room for a last attempt and scheduling delay.
    void retriesUntilTheDeadline_data()
    {
        QTest::addColumn<double>("timeout");
        QTest::addColumn<int>("minimumMs");
        QTest::addColumn<int>("maximumMs");
        QTest::addRow("timeout 0 fails at once") << 0.0 << 0 << 100;
        QTest::addRow("timeout 1 retries for a second") << 1.0 << 950 << 1600;
    }

    void retriesUntilTheDeadline()
    {
        QFETCH(double, timeout);
        QFETCH(int, minimumMs);
        QFETCH(int, maximumMs);
        // An empty folder, so no socket ever appears at a.sock and every attempt is refused.
        QTemporaryDir dir;
        VDAgentConnection connection;
        QElapsedTimer elapsed;
        elapsed.start();
        const auto error = connectError<VDAgentConnectionError>(connection, dir.filePath("a.sock"), timeout);
        QVERIFY(error);
        QCOMPARE(error->description(),
                 "Could not connect to the guest agent channel at " + dir.filePath("a.sock") + ".");
        // On failure the elapsed time is printed.
        QVERIFY2(elapsed.elapsed() >= minimumMs && elapsed.elapsed() <= maximumMs,
                 qPrintable(QString::number(elapsed.elapsed())));
    }

    void connectsOnceTheGuestListens()
    {
        // The guest comes up while the host is still retrying.
        VDAgentConnectionGuest guest;
        VDAgentConnection connection;
        Events events;
        events.attach(connection);
        // Fires only while the event loop runs during the connect, which has 5 s to outlast this
        // 500 ms delay plus the guest's start-up.
        QTimer::singleShot(500, [&guest] { guest.start("tools"); });
        test::runTask(connection.connect(guest.path(), 5));
        // onReady arrives from the read thread after connect returns, hence the retrying compare.
        QTRY_COMPARE(events.locked([&] { return events.ready; }), QList<quint32>{0x10000028});
    }

    void closeDuringConnectEndsIt()
    {
        QTemporaryDir dir;
        VDAgentConnection connection;
        // Closes while the connect still has most of its 5 s deadline left.
        QTimer::singleShot(300, [&connection] { connection.close(0.3); });
        QElapsedTimer elapsed;
        elapsed.start();
        const auto error = connectError<VDAgentConnectionError>(connection, dir.filePath("a.sock"), 5);
        QVERIFY(error);
        QCOMPARE(error->kind(), VDAgentConnectionError::Kind::connectionClosed);
        // The retry loop must end on close, far sooner than the 5 s timeout would.
        QVERIFY(elapsed.elapsed() < 2000);
    }

    void exchangesCapabilitiesAndDispatches()
    {
        VDAgentConnectionGuest guest;
        QVERIFY(guest.start("tools"));
        VDAgentConnection connection;
        Events events;
        events.attach(connection);
        test::runTask(connection.connect(guest.path(), 5));

        // The host asks first (request 1, word 0x4420), then answers the guest's request
        // with request 0 and the same word.
        QTRY_COMPARE(guest.received.mid(0, 2),
                     (QStringList{"6 8 0100000020440000", "6 8 0000000020440000"}));
        // One onReady for the first announcement; the mouse state reaches nobody; the grab
        // does.
        QTRY_COMPARE(events.locked([&] { return events.messages; }),
                     QList<VDAgentIncomingMessage>{VDAgentIncomingMessage::clipboardGrab(
                         {VDAgentClipboardFormat::utf8Text})});
        // Only one onReady, carrying the word of the first announcement.
        QCOMPARE(events.locked([&] { return events.ready; }), QList<quint32>{0x10000028});
        // The second announcement (with bit 14) replaced the word without another onReady.
        QVERIFY(connection.guestSupports(VDAgentCapability::fileXferDetailedErrors));
        // guestSupports reads the word as it stands now, after the second announcement.
        QVERIFY(connection.guestSupports(VDAgentCapability::halvaneClipboardFileList));
        QVERIFY(!connection.guestSupports(VDAgentCapability::mouseState));

        // The guest goes away: an orderly end, and the word is gone.
        connection.send(VDAgentMessageType::clipboard, QByteArray::fromHex("01000000") + "quit");
        // The quit message makes the guest leave; the read thread reports that as one disconnect.
        QTRY_COMPARE(events.locked([&] { return events.disconnects; }), 1);
        QCOMPARE(events.locked([&] { return events.disconnectError; }), ErrorInfo{});
        // A disconnect clears the guest's word, so no capability is reported any more.
        QVERIFY(!connection.guestSupports(VDAgentCapability::halvaneClipboardFileList));
        connection.close(0.3);
        // Closing a channel the guest already ended does not call onDisconnect a second time.
        QCOMPARE(events.locked([&] { return events.disconnects; }), 1);

        // The display session keeps the registry in step with the channel.
        GuestToolsRegistry registry;
        const QUuid vm = QUuid::createUuid();
        // Setting and then removing leaves no state for that VM.
        registry.setState(vm, GuestToolsState{0x10000028});
        QVERIFY(registry.state(vm) == GuestToolsState{0x10000028});
        registry.removeState(vm);
        QVERIFY(registry.state(vm) == std::nullopt);
    }

    void badChunkEndsTheChannel()
    {
        VDAgentConnectionGuest guest;
        // In this mode the guest sends a chunk larger than the protocol allows; the channel ends
        // with that size in its error instead of an orderly end.
        QVERIFY(guest.start("badchunk"));
        VDAgentConnection connection;
        Events events;
        events.attach(connection);
        test::runTask(connection.connect(guest.path(), 5));
        QTRY_COMPARE(events.locked([&] { return events.disconnects; }), 1);
        QCOMPARE(events.locked([&] { return events.disconnectError.description; }),
                 "The guest agent sent a 33554453-byte chunk, which exceeds the protocol limit.");
    }

    void writeCapEndsTheChannel()
    {
        VDAgentConnectionGuest guest;
        QVERIFY(guest.start("stall"));
        VDAgentConnection connection;
        Events events;
        events.attach(connection);
        test::runTask(connection.connect(guest.path(), 5));
        // Atomic so that a count from a completion on another thread is not lost.
        std::atomic<int> completions = 0;
        // 16 << 20 is 16777216 bytes; six of them make 100663296, the 0x6000000 that may wait
        // against a guest that reads nothing.
        const QByteArray payload(16 << 20, 'x');
        // Six messages of 16 MiB wait (0x6000000 bytes); the seventh is refused.
        for (int i = 0; i < 6; ++i)
            connection.send(VDAgentMessageType::clipboard, payload, [&completions] { ++completions; });
        // The pause shows the six queued messages alone do not end the channel.
        QTest::qWait(200);
        QCOMPARE(events.locked([&] { return events.disconnects; }), 0);
        connection.send(VDAgentMessageType::clipboard, payload, [&completions] { ++completions; });
        QTRY_COMPARE(events.locked([&] { return events.disconnects; }), 1);
        // The cap ends the channel with the general closed message, not one naming the cap.
        QCOMPARE(events.locked([&] { return events.disconnectError.description; }),
                 "The guest agent connection was closed.");
        // Every completion runs, the refused message's and those of the messages the closed
        // channel dropped.
        QTRY_COMPARE(completions.load(), 7);
    }

    // Each row sets the statuses the guest answers with; in the "none" rows the test advances the
    // clock to reach the no-reply outcome.
    void transfersThroughTheChannel_data()
    {
        QTest::addColumn<QString>("startStatus");
        QTest::addColumn<QString>("endStatus");
        QTest::addColumn<QString>("outcome");
        QTest::addRow("success") << "0" << "3" << "ok";
        QTest::addRow("not enough space")
            << "4" << "none" << "Windows does not have enough free space for this file.";
        QTest::addRow("error after the data") << "0" << "2" << "Windows refused the file.";
        QTest::addRow("silent guest")
            << "none" << "none" << "Windows did not respond to the transfer. Is a SPICE agent running in Windows?";
    }

    void transfersThroughTheChannel()
    {
        QFETCH(QString, startStatus);
        QFETCH(QString, endStatus);
        QFETCH(QString, outcome);
        VDAgentConnectionGuest guest;
        QVERIFY(guest.start("transfer", {{"HALVANE_VDAGENT_START_STATUS", startStatus},
                                         {"HALVANE_VDAGENT_END_STATUS", endStatus}}));
        QTemporaryDir dir;
        // 100000 bytes need two messages of at most 65536 bytes (65536 + 34464), the count of
        // type-12 lines checked below when the start succeeds.
        QFile file(dir.filePath("report.pdf"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(100000, 'r')) == 100000);
        file.close();

        // The manual clock lets the 15 s wait be skipped by advancing it instead of sleeping.
        ManualClock clock;
        VDAgentConnection connection;
        VDAgentFileTransfer transfer(&connection, 65536, 15, 60, clock);
        QStringList outcomes;
        transfer.onItemFinished = [&outcomes](const VDAgentFileTransfer::Item &,
                                              const VDAgentFileTransfer::Result &result) {
            // An empty result means success and is recorded as "ok"; otherwise its description is
            // kept for comparison.
            outcomes.append(result ? result->description() : QStringLiteral("ok"));
        };
        // The callback runs on the read thread, so the status is queued to the transfer's thread;
        // the message is captured by value because it must outlive this call.
        connection.setOnMessage([&transfer](const VDAgentIncomingMessage &message) {
            if (message.kind != VDAgentIncomingMessage::Kind::fileTransferStatus)
                return;
            QMetaObject::invokeMethod(&transfer, [&transfer, message] {
                transfer.handleStatus(message.id, message.status);
            }, Qt::QueuedConnection);
        });
        test::runTask(connection.connect(guest.path(), 5));
        transfer.enqueue({QUrl::fromLocalFile(file.fileName())});
        if (startStatus == "none") {
            // Advancing only after the start reached the guest makes the 15 s count from a sent
            // request.
            QTRY_VERIFY(guest.received.size() >= 2);
            clock.advance(std::chrono::seconds(15));
        }
        QTRY_COMPARE(outcomes, QStringList{outcome});
        // What reached the guest: the start, then data or a cancellation.
        QTRY_VERIFY(guest.received.size() >= 2);
        // received[0] is the capability request, so the start message is the second line, for
        // transfer id 1.
        QVERIFY(guest.received[1].startsWith("10 53 01000000"));
        if (startStatus == "0")
            QTRY_COMPARE(guest.received.filter(QRegularExpression("^12 ")).size(), 2);
        // With no reply, the host cancels transfer id 1.
        if (startStatus == "none")
            QTRY_VERIFY(guest.received.contains("11 8 0100000001000000"));
        connection.close(0.3);
    }

    void closeFlushesAtMostTheTimeout()
    {
        VDAgentConnectionGuest guest;
        QVERIFY(guest.start("stall"));
        VDAgentConnection connection;
        Events events;
        events.attach(connection);
        test::runTask(connection.connect(guest.path(), 5));
        // Set by the completion of the message the stalled guest never reads.
        std::atomic<bool> completed = false;
        connection.send(VDAgentMessageType::clipboard, QByteArray(16 << 20, 'x'),
                        [&completed] { completed = true; });
        QElapsedTimer elapsed;
        elapsed.start();
        connection.close(0.3);
        // The flush gives up after 0.3 s; ending the stalled write takes a moment more, which a
        // loaded machine stretches. Without the limit the close would wait for ever.
        QVERIFY2(elapsed.elapsed() >= 290 && elapsed.elapsed() < 5000,
                 qPrintable(QString::number(elapsed.elapsed())));
        // A flush that gives up still counts as an orderly end, reported once.
        QCOMPARE(events.locked([&] { return events.disconnects; }), 1);
        QCOMPARE(events.locked([&] { return events.disconnectError; }), ErrorInfo{});
        // The dropped message's completion still runs, possibly after close() returns.
        QTRY_VERIFY(completed.load());
        elapsed.restart();
        // A second close on an already closed connection has nothing to flush and returns at once.
        connection.close(0.3);
        QVERIFY(elapsed.elapsed() < 100);
    }
};

HALVANE_TEST_MAIN(TestVDAgentConnection)
#include "tst_vdagentconnection.moc"
