/*
 * Tests QMPConnection, whose connect opens a Unix socket, negotiates with qmp_capabilities and
 * returns a Task<void>. Each execute sends one command with an id and may pass a file descriptor;
 * its Task<QMPObject> ends with a payload or a QMPConnectionError. Handlers registered with
 * observeEvents receive events, and disconnectedEvent when the connection ends. Tests with a
 * ManualClock drive timeouts and retry pauses by hand, FakeQmpPeer answers in a chosen mode, and
 * the last five tests start a real qemu-system-aarch64 with a tiny guest and are skipped where it
 * is absent.
 */
#include "engine/qemu/QMPConnection.h"

#include "core/async/Clock.h"
#include "core/logging/Logger.h"
#include "support/LoopbackPeers.h"
#include "support/QemuPeers.h"
#include "support/QmpPrinting.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace halvane;
using namespace halvane::test;
using namespace std::chrono_literals;

namespace {

// The description every command gets once the connection is closed or lost, compared after "error
// ".
const QString closedText = QStringLiteral("The VM control connection was closed.");

// The description of a command whose reply did not arrive before its timeout, with the command
// name in quotes.
QString timedOutText(const char *command)
{
    return QStringLiteral("The VM did not respond to the control command \"%1\" in time.")
        .arg(QLatin1String(command));
}

// What a task ended with, as one comparable text.
QString outcomeOf(Task<QMPObject> &task)
{
    // runTask runs the task to its end. A QMPConnectionError becomes "error " plus its
    // description, and any other exception becomes "other " plus its what() text, so an unexpected
    // exception type shows up in the comparison instead of aborting the test.
    try {
        return QStringLiteral("payload ") + debugText(runTask(task));
    } catch (const QMPConnectionError &error) {
        return QStringLiteral("error ") + error.description();
    } catch (const std::exception &error) {
        return QStringLiteral("other ") + QString::fromUtf8(error.what());
    }
}

// The same for a connect task, whose success reads "connected".
QString outcomeOf(Task<void> &task)
{
    try {
        runTask(task);
        return QStringLiteral("connected");
    } catch (const QMPConnectionError &error) {
        return QStringLiteral("error ") + error.description();
    } catch (const std::exception &error) {
        return QStringLiteral("other ") + QString::fromUtf8(error.what());
    }
}

// Lets the task returned by execute be passed straight in, without naming it.
QString outcomeOf(Task<QMPObject> &&task)
{
    return outcomeOf(task);
}

// Builds the outcome text of a FakeQmpPeer echo: the command and the id the peer saw, preceded by
// the arguments JSON when one is given. For example, x-a with id halvane-2 gives payload
// {"command":"x-a","id-seen":"halvane-2"}.
QString echoed(const QString &command, const QString &id, const QString &arguments = {})
{
    return QStringLiteral("payload {%1\"command\":\"%2\",\"id-seen\":\"%3\"}")
        .arg(arguments.isEmpty() ? QString() : QStringLiteral("\"arguments\":%1,").arg(arguments),
             command, id);
}

// Event names each handler received, in order.
struct EventLog
{
    // Names and data are appended together, so data.at(i) belongs to names.at(i).
    QStringList names;
    QList<QMPObject> data;

    QMPConnection::EventHandler handler()
    {
        // The handler treats every message it gets as an event and records its name and data.
        return [this](const QMPMessage &message) {
            names << message.asEvent()->name;
            data << message.asEvent()->data;
        };
    }
    int count(const QString &name) const { return int(names.count(name)); }
};

// A real QEMU running a tiny guest, and a connection to its QMP socket: the set-up of the tests
// that talk to QEMU itself. Declared after the clock it is given.
struct ConnectedQemu
{
    // The connection is built with this clock, so a ManualClock passed here drives the
    // connection's timeouts and pauses.
    explicit ConnectedQemu(Clock &clock = Clock::system()) : connection(clock) {}

    // Empty once QEMU runs and the connection is made; otherwise what went wrong.
    QString start(const QString &folder, TinyGuest guest)
    {
        if (!qemu.start(folder, guest))
            return qemu.errorText();
        // Connects within 10 seconds; any outcome other than "connected" is returned after
        // "connecting: " so START_CONNECTED_QEMU can show it.
        Task<void> connecting = connection.connect(qemu.socketPath(), 10);
        const QString outcome = outcomeOf(connecting);
        return outcome == QStringLiteral("connected") ? QString() : QStringLiteral("connecting: ") + outcome;
    }

    // Declared before the connection, so the connection is destroyed first.
    QemuWithQmp qemu;
    QMPConnection connection;
};

} // namespace

// Starts the fixture `name` with `guest`, or skips the test where QEMU is not installed.
#define START_CONNECTED_QEMU(name, guest)                                                          \
    do {                                                                                           \
        if (!haveQemu())                                                                           \
            QSKIP("qemu-system-aarch64 is not installed");                                         \
        const QString failure = (name).start(freshFolder(), guest);                                \
        QVERIFY2(failure.isEmpty(), qPrintable(failure));                                          \
    } while (false)

// The slots up to eventsReachRegisteredHandlers use FakeQmpPeer or no peer at all; the five after
// them need a real QEMU.
class QmpConnectionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void socketPathLength_data();
    void socketPathLength();
    void noTimeMakesNoAttempt_data();
    void noTimeMakesNoAttempt();
    void deadPeerEndsWithoutPausing_data();
    void deadPeerEndsWithoutPausing();
    void capabilitiesWaitAtMostTenSeconds_data();
    void capabilitiesWaitAtMostTenSeconds();
    void commandIdsCountFromTwoAndSurviveClose();
    void peerReplies_data();
    void peerReplies();
    void eventsReachRegisteredHandlers();

    void reachesQemuStartedAfterConnectBegan();
    void qemuEventsReachEveryHandler();
    void stoppedQemuTimesOutThenRecovers();
    void lostQemuFailsEveryWaitingCommand();
    void descriptorPassingProvenByQemu();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString freshFolder();
    bool haveQemu();

    // Holds every socket folder and is removed along with the test object.
    QTemporaryDir m_dir;
    // Counts the folders made so far, giving the names f1, f2 and so on.
    int m_folders = 0;
};

void QmpConnectionTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

QString QmpConnectionTest::freshFolder()
{
    // Each test gets its own folder, so sockets left by one test cannot clash with the next.
    const QString folder = path(QStringLiteral("f%1").arg(++m_folders));
    QDir().mkpath(folder);
    return folder;
}

bool QmpConnectionTest::haveQemu()
{
    // An empty program path means QEMU was not found.
    return !qemuSystemProgram().isEmpty();
}

void QmpConnectionTest::socketPathLength_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QString>("last");
    QTest::addColumn<bool>("works");

    // Paths are measured in UTF-8 bytes, and 104 bytes is the limit, so 103 is the longest
    // accepted.
    QTest::newRow("103 bytes works") << 103 << QString() << true;
    QTest::newRow("104 bytes fails at once") << 104 << QString() << false;
    // The path ends in é, two UTF-8 bytes, so it has 103 characters but 104 bytes: the limit
    // counts bytes.
    QTest::newRow("103 characters, 104 UTF-8 bytes") << 104 << QStringLiteral("é") << false;
}

void QmpConnectionTest::socketPathLength()
{
    QFETCH(int, bytes);
    QFETCH(QString, last);
    QFETCH(bool, works);

    const QString folder = freshFolder();
    // The filler is the target length minus the folder, the slash and the last part, so the whole
    // path comes to exactly bytes bytes; with a 40-byte folder and "é", 104 - 40 - 1 - 2 gives 61
    // filler characters.
    const int filler = bytes - int(folder.toUtf8().size()) - 1 - int(last.toUtf8().size());
    QVERIFY(filler > 0);
    const QString socketPath = folder + QLatin1Char('/') + QString(filler, QLatin1Char('s')) + last;
    QCOMPARE(socketPath.toUtf8().size(), bytes);

    if (works) {
        FakeQmpPeer peer;
        QVERIFY(peer.start(socketPath));
        QMPConnection connection;
        Task<void> connecting = connection.connect(socketPath, 10);
        QCOMPARE(outcomeOf(connecting), QStringLiteral("connected"));
        // The first command after connecting gets the id halvane-2.
        QCOMPARE(outcomeOf(connection.execute(QStringLiteral("x-a"), {}, {}, 10)),
                 echoed(QStringLiteral("x-a"), QStringLiteral("halvane-2")));
        return;
    }
    // A ManualClock never advances by itself, so a task already done and no pending timer show
    // that the long path failed before any attempt or pause.
    ManualClock clock;
    QMPConnection connection(clock);
    Task<void> connecting = connection.connect(socketPath, 30);
    QVERIFY(connecting.isDone());
    QCOMPARE(clock.pendingTimerCount(), 0);
    QCOMPARE(outcomeOf(connecting),
             QStringLiteral("error The VM control socket path is too long (%1 bytes, limit 104): %2")
                 .arg(bytes)
                 .arg(socketPath));
}

void QmpConnectionTest::noTimeMakesNoAttempt_data()
{
    QTest::addColumn<double>("timeout");
    // A zero or negative timeout must fail at once, with no attempt made.
    QTest::newRow("zero") << 0.0;
    QTest::newRow("negative") << -1.0;
}

void QmpConnectionTest::noTimeMakesNoAttempt()
{
    QFETCH(double, timeout);
    const QString socketPath = freshFolder() + QStringLiteral("/q.sock");
    // A real listener sits at the path, so an untouched listener afterwards shows that no attempt
    // was made.
    const int listener = listenOnUnixSocket(socketPath, 4);
    ManualClock clock;
    QMPConnection connection(clock);
    Task<void> connecting = connection.connect(socketPath, timeout);
    QCOMPARE(outcomeOf(connecting),
             QStringLiteral("error Could not connect to the VM control socket at %1.").arg(socketPath));
    // A zero-timeout poll returns 0 when no connection is waiting on the listener.
    pollfd waiting{listener, POLLIN, 0};
    QCOMPARE(::poll(&waiting, 1, 0), 0); // nobody knocked
    ::close(listener);
}

void QmpConnectionTest::deadPeerEndsWithoutPausing_data()
{
    // The number of times the liveness callback answers alive before it answers dead.
    QTest::addColumn<int>("aliveAnswers");
    QTest::newRow("dead after the first attempt") << 0;
    QTest::newRow("dead after the second attempt") << 1;
}

void QmpConnectionTest::deadPeerEndsWithoutPausing()
{
    QFETCH(int, aliveAnswers);
    const QString socketPath = freshFolder() + QStringLiteral("/missing.sock");
    ManualClock clock;
    QMPConnection connection(clock);
    int asked = 0;
    // The callback is asked after each failed attempt; asked++ < aliveAnswers answers true for the
    // first aliveAnswers calls, then false.
    Task<void> connecting = connection.connect(socketPath, 30, [&] { return asked++ < aliveAnswers; });
    // Each round, 199 ms after a failed attempt the callback has been asked attempt + 1 times and
    // no retry has run; the last millisecond completes the 200 ms pause and the next attempt
    // fails. With aliveAnswers 1, the callback says alive once, the retry 200 ms later fails, and
    // the second answer says dead.
    for (int attempt = 0; attempt < aliveAnswers; ++attempt) {
        drainEvents();
        QVERIFY(!connecting.isDone());
        clock.advance(199ms);
        QCOMPARE(asked, attempt + 1);
        clock.advance(1ms);
    }
    // After the dead answer the task ends without waiting out another pause.
    drainEvents();
    QVERIFY(connecting.isDone());
    QCOMPARE(asked, aliveAnswers + 1);
    QCOMPARE(outcomeOf(connecting),
             QStringLiteral("error The VM process exited before its control socket became available."));
}

void QmpConnectionTest::capabilitiesWaitAtMostTenSeconds_data()
{
    QTest::addColumn<double>("timeout");
    QTest::addColumn<int>("expectedWait");
    // The negotiation wait is the smaller of the timeout and 10 seconds: 30 s gives 10000 ms, and
    // 2 s and 0.5 s stay as they are.
    QTest::newRow("30 s waits 10 s") << 30.0 << 10000;
    QTest::newRow("2 s waits 2 s") << 2.0 << 2000;
    QTest::newRow("0.5 s waits 0.5 s") << 0.5 << 500;
}

void QmpConnectionTest::capabilitiesWaitAtMostTenSeconds()
{
    QFETCH(double, timeout);
    QFETCH(int, expectedWait);

    const QString socketPath = freshFolder() + QStringLiteral("/q.sock");
    FakeQmpPeer peer;
    // In silent mode the peer never answers, so negotiation can only end by timeout.
    QVERIFY(peer.start(socketPath, QStringLiteral("silent")));
    ManualClock clock;
    QMPConnection connection(clock);
    EventLog events;
    connection.observeEvents(events.handler());
    Task<void> connecting = connection.connect(socketPath, timeout);
    // Right after connect there is one pending timer, and isConnected is already true while
    // negotiation waits.
    QCOMPARE(clock.pendingTimerCount(), 1);
    QVERIFY(connection.isConnected());
    // One millisecond short of the wait the task must still run; the last millisecond makes it
    // time out.
    clock.advance(Milliseconds(expectedWait - 1));
    drainEvents();
    QVERIFY(!connecting.isDone());
    clock.advance(1ms);
    QCOMPARE(outcomeOf(connecting), QStringLiteral("error ") + timedOutText("qmp_capabilities"));
    // The timeout closes the connection, and the handler sees exactly one disconnectedEvent and
    // nothing else.
    QVERIFY(!connection.isConnected());
    QCOMPARE(events.names, QStringList{QMPConnection::disconnectedEvent});
}

void QmpConnectionTest::commandIdsCountFromTwoAndSurviveClose()
{
    const QString socketPath = freshFolder() + QStringLiteral("/q.sock");
    FakeQmpPeer peer;
    QVERIFY(peer.start(socketPath));
    QMPConnection connection;
    EventLog events;
    connection.observeEvents(events.handler());
    Task<void> connecting = connection.connect(socketPath, 10);
    QCOMPARE(outcomeOf(connecting), QStringLiteral("connected"));

    // The peer echoes the arguments it received, so nested arrays and a path with a slash must
    // arrive intact.
    const JsonObject arguments{{QStringLiteral("path"), "/machine"},
                               {QStringLiteral("list"), JsonArray{1, true, "x"}}};
    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("x-first"), arguments, {}, 10)),
             echoed(QStringLiteral("x-first"), QStringLiteral("halvane-2"),
                    QStringLiteral("{\"list\":[1,true,\"x\"],\"path\":\"/machine\"}")));

    // Closing reports disconnectedEvent once; a second close adds none.
    connection.close();
    QVERIFY(!connection.isConnected());
    QCOMPARE(events.count(QMPConnection::disconnectedEvent), 1);
    connection.close();
    QCOMPARE(events.count(QMPConnection::disconnectedEvent), 1);
    // A command on a closed connection fails at once with closedText.
    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("x-closed"), {}, {}, 10)),
             QStringLiteral("error ") + closedText);

    // The same object connects again; the refused command consumed no id.
    Task<void> again = connection.connect(socketPath, 10);
    QCOMPARE(outcomeOf(again), QStringLiteral("connected"));
    // Ids keep counting across the reconnect: x-first had halvane-2 and this command gets
    // halvane-4, so close does not reset the counter.
    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("x-again"), JsonObject{}, {}, 10)),
             echoed(QStringLiteral("x-again"), QStringLiteral("halvane-4")));
    // Reconnecting adds no disconnectedEvent.
    QCOMPARE(events.count(QMPConnection::disconnectedEvent), 1);
}

void QmpConnectionTest::peerReplies_data()
{
    // Each row gives a FakeQmpPeer mode, the command to send, the expected outcome text, and
    // whether the connection survives.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("staysConnected");

    const QString answered = echoed(QStringLiteral("x-a"), QStringLiteral("halvane-2"));
    QTest::newRow("plain answer") << "echo" << "x-a" << answered << true;
    // An error reply without desc reaches the caller with the fallback description.
    QTest::newRow("error without desc") << "no-desc" << "x-a" << "error Unknown QMP error" << true;
    // Replies with ids that match nothing, numeric ids or no id are dropped, and the real answer
    // still arrives.
    QTest::newRow("unknown, numeric and no ids dropped") << "odd-ids" << "x-a" << answered << true;
    QTest::newRow("unparsable lines dropped") << "garbage" << "x-a" << answered << true;
    QTest::newRow("event during negotiation") << "event-first" << "x-a" << answered << true;
    // A line beyond the buffer's cap ends the connection, and the waiting command fails with
    // closedText.
    QTest::newRow("over-long line ends the connection")
        << "overlong" << "x-a" << QStringLiteral("error ") + closedText << false;
    // The row relies on the echo peer hanging up on x-hangup instead of answering, which fails the
    // command with closedText.
    QTest::newRow("peer hangs up") << "echo" << "x-hangup" << QStringLiteral("error ") + closedText
                                   << false;
}

void QmpConnectionTest::peerReplies()
{
    QFETCH(QString, mode);
    QFETCH(QString, command);
    QFETCH(QString, expected);
    QFETCH(bool, staysConnected);

    const QString socketPath = freshFolder() + QStringLiteral("/q.sock");
    FakeQmpPeer peer;
    QVERIFY(peer.start(socketPath, mode));
    QMPConnection connection;
    // Collects log messages from here on, so the connect message and the dropped-line warnings can
    // be checked.
    LogCapture log;
    Task<void> connecting = connection.connect(socketPath, 10);
    QCOMPARE(outcomeOf(connecting), QStringLiteral("connected"));
    QVERIFY(log.contains(QStringLiteral("QMP connected: ") + socketPath, QStringLiteral("QMPConnection")));
    EventLog events;
    // A handler registered after connecting still sees the disconnect.
    connection.observeEvents(events.handler());

    QCOMPARE(outcomeOf(connection.execute(command, {}, {}, 10)), expected);
    QCOMPARE(connection.isConnected(), staysConnected);
    QCOMPARE(events.count(QMPConnection::disconnectedEvent), staysConnected ? 0 : 1);
    if (mode == QLatin1String("garbage"))
        QCOMPARE(log.messages(QStringLiteral("QMPConnection")).count(
                     QStringLiteral("Ignoring an unparsable QMP line")),
                 3); // text, an array and an object of no QMP shape
    // In no-desc mode every answer is an error, so only the first eight characters are compared.
    if (staysConnected) // and the next command still works
        QCOMPARE(outcomeOf(connection.execute(QStringLiteral("x-next"), {}, {}, 10)).left(8),
                 mode == QLatin1String("no-desc") ? QStringLiteral("error Un") : QStringLiteral("payload "));
}

void QmpConnectionTest::eventsReachRegisteredHandlers()
{
    const QString socketPath = freshFolder() + QStringLiteral("/q.sock");
    FakeQmpPeer peer;
    QVERIFY(peer.start(socketPath));
    QMPConnection connection;
    Task<void> connecting = connection.connect(socketPath, 10);
    QCOMPARE(outcomeOf(connecting), QStringLiteral("connected"));
    EventLog first, removed, last;
    connection.observeEvents(first.handler());
    // The token identifies the handler it came from; removing it drops only that handler, and
    // removing an unknown token changes nothing.
    const QUuid token = connection.observeEvents(removed.handler());
    connection.observeEvents(last.handler());
    connection.removeObserver(token);
    connection.removeObserver(QUuid::createUuid());

    // The peer sends the event before the answer, so it is delivered when the command ends.
    const JsonObject arguments{{QStringLiteral("name"), "DEVICE_DELETED"}};
    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("x-event"), arguments, {}, 10)).left(8),
             QStringLiteral("payload "));
    QCOMPARE(first.names, QStringList{QStringLiteral("DEVICE_DELETED")});
    QCOMPARE(last.names, QStringList{QStringLiteral("DEVICE_DELETED")});
    QVERIFY(removed.names.isEmpty());
    connection.close();
    // Closing sends disconnectedEvent to the remaining handlers, and the removed one sees nothing
    // even then.
    QCOMPARE(first.names.last(), QMPConnection::disconnectedEvent);
    QVERIFY(removed.names.isEmpty());
}

void QmpConnectionTest::reachesQemuStartedAfterConnectBegan()
{
    if (!haveQemu())
        QSKIP("qemu-system-aarch64 is not installed");
    const QString folder = freshFolder();
    QMPConnection connection;
    int asked = 0;
    // The liveness callback always answers alive, so connect keeps retrying until QEMU's socket
    // appears.
    Task<void> connecting =
        connection.connect(folder + QStringLiteral("/q.sock"), 30, [&] { return ++asked > 0; });
    // The first attempt is made inside connect, before it returns.
    QCOMPARE(asked, 1); // the first attempt found nothing
    QemuWithQmp qemu;
    // The connection above is the one to be greeted: it may reach the socket first.
    QVERIFY2(qemu.startListening(folder, TinyGuest::idles), qPrintable(qemu.errorText()));
    QCOMPARE(outcomeOf(connecting), QStringLiteral("connected"));
    // QEMU's status as printed by debugText, with keys in the order the comparison expects.
    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("query-status"), {}, {}, 10)),
             QStringLiteral("payload {\"running\":true,\"singlestep\":false,\"status\":\"running\"}"));
}

void QmpConnectionTest::qemuEventsReachEveryHandler()
{
    ConnectedQemu f;
    START_CONNECTED_QEMU(f, TinyGuest::honoursPowerdown);
    QemuWithQmp &qemu = f.qemu;
    QMPConnection &connection = f.connection;
    EventLog first, second, removed;
    connection.observeEvents(first.handler());
    connection.observeEvents(second.handler());
    // The handler is removed right after it is registered, so its log must stay empty.
    connection.removeObserver(connection.observeEvents(removed.handler()));

    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("stop"), {}, {}, 10)), QStringLiteral("payload {}"));
    // Events arrive through the event loop, so the test waits up to 10 seconds for STOP.
    QVERIFY(QTest::qWaitFor([&] { return first.count(QStringLiteral("STOP")) == 1; }, 10000));
    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("query-status"), {}, {}, 10)),
             QStringLiteral("payload {\"running\":false,\"singlestep\":false,\"status\":\"paused\"}"));
    // A path argument with slashes reaches QEMU intact.
    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("qom-get"),
                                          JsonObject{{QStringLiteral("path"), "/machine"},
                                                     {QStringLiteral("property"), "type"}},
                                          {}, 10)),
             QStringLiteral("payload {}"));
    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("cont"), {}, {}, 10)), QStringLiteral("payload {}"));
    QVERIFY(QTest::qWaitFor([&] { return first.count(QStringLiteral("RESUME")) == 1; }, 10000));
    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("system_powerdown"), {}, {}, 10)),
             QStringLiteral("payload {}"));

    // The guest powers off: QEMU reports it and quits, which ends the connection.
    QVERIFY(qemu.waitForExit(20000));
    // Exit code 0 shows that QEMU quit on the guest's powerdown instead of being killed.
    QCOMPARE(qemu.process().exitCode(), 0);
    QVERIFY(QTest::qWaitFor([&] { return !connection.isConnected(); }, 10000));
    const QStringList expected{QStringLiteral("STOP"), QStringLiteral("RESUME"),
                               QStringLiteral("POWERDOWN"), QStringLiteral("SHUTDOWN"),
                               QMPConnection::disconnectedEvent};
    QCOMPARE(first.names, expected);
    QCOMPARE(second.names, expected);
    QVERIFY(removed.names.isEmpty());
    // The fourth event, SHUTDOWN, carries the guest's data unchanged.
    QCOMPARE(debugText(first.data.at(3)), QStringLiteral("{\"guest\":true,\"reason\":\"guest-shutdown\"}"));
    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("query-status"), {}, {}, 10)),
             QStringLiteral("error ") + closedText);
    connection.close();
    // Closing after the loss adds no second disconnectedEvent.
    QCOMPARE(first.count(QMPConnection::disconnectedEvent), 1);
}

void QmpConnectionTest::stoppedQemuTimesOutThenRecovers()
{
    ManualClock clock;
    // The manual clock drives command timeouts, while QEMU itself runs in real time.
    ConnectedQemu f(clock);
    LogCapture log;
    START_CONNECTED_QEMU(f, TinyGuest::idles);
    QemuWithQmp &qemu = f.qemu;
    QMPConnection &connection = f.connection;

    // While paused, QEMU does not answer, so only the manual clock can end the command.
    qemu.pause();
    Task<QMPObject> late = connection.execute(QStringLiteral("query-status"), {}, {}, 5);
    clock.advance(4999ms);
    drainEvents();
    QVERIFY(!late.isDone());
    clock.advance(1ms);
    QCOMPARE(outcomeOf(late), QStringLiteral("error ") + timedOutText("query-status"));
    // A timed-out command leaves the connection open.
    QVERIFY(connection.isConnected());

    qemu.resume();
    // QEMU answers the timed-out command after all; nobody waits for it any more.
    QVERIFY(QTest::qWaitFor(
        [&] {
            // The late reply is logged once as matching no waiting command, under the id halvane-2
            // that the timed-out command had.
            return log.messages(QStringLiteral("QMPConnection"))
                .filter(QStringLiteral("no command waits for: result(id \"halvane-2\""))
                .size() == 1;
        },
        10000));
    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("query-status"), {}, {}, 5)),
             QStringLiteral("payload {\"running\":true,\"singlestep\":false,\"status\":\"running\"}"));

    // A hundred large commands to a stopped QEMU fill the socket; the caller's thread goes on.
    qemu.pause();
    // Each command carries a 4096-byte property value, so a hundred of them add up to about 400
    // KiB.
    const JsonObject arguments{{QStringLiteral("path"), "/machine"},
                               {QStringLiteral("property"), QString(4096, QLatin1Char('p'))}};
    std::vector<Task<QMPObject>> waiting;
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < 100; ++i)
        waiting.push_back(connection.execute(QStringLiteral("qom-get"), arguments, {}, 30));
    // All hundred execute calls must return within a second even though QEMU reads nothing, so
    // sending must not block the caller.
    QVERIFY2(elapsed.elapsed() < 1000, qPrintable(QString::number(elapsed.elapsed())));
    bool ticked = false;
    // The timer firing shows that the event loop still runs while the writes wait.
    QTimer::singleShot(10, [&] { ticked = true; });
    QVERIFY(QTest::qWaitFor([&] { return ticked; }, 2000));
    // No command has finished, since QEMU is paused and the manual clock has not moved.
    QVERIFY(std::none_of(waiting.begin(), waiting.end(), [](const Task<QMPObject> &task) { return task.isDone(); }));

    qemu.resume();
    for (Task<QMPObject> &task : waiting) {
        const QString outcome = outcomeOf(task);
        // After resuming, each command gets QEMU's error about the property, which shows that
        // every one was delivered whole.
        QVERIFY2(outcome.startsWith(QStringLiteral("error Property '")), qPrintable(outcome.left(80)));
    }
    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("query-status"), {}, {}, 5)).left(8),
             QStringLiteral("payload "));
}

void QmpConnectionTest::lostQemuFailsEveryWaitingCommand()
{
    ManualClock clock;
    ConnectedQemu f(clock);
    START_CONNECTED_QEMU(f, TinyGuest::idles);
    QemuWithQmp &qemu = f.qemu;
    QMPConnection &connection = f.connection;
    EventLog first, second;
    connection.observeEvents(first.handler());
    connection.observeEvents(second.handler());

    qemu.pause();
    Task<QMPObject> one = connection.execute(QStringLiteral("query-status"), {}, {}, 30);
    Task<QMPObject> two = connection.execute(QStringLiteral("query-name"), {}, {}, 30);
    // Killing QEMU while two commands wait must fail both with closedText.
    qemu.kill();
    QCOMPARE(outcomeOf(one), QStringLiteral("error ") + closedText);
    QCOMPARE(outcomeOf(two), QStringLiteral("error ") + closedText);
    // Each handler sees one disconnectedEvent, and the later close adds none.
    QCOMPARE(first.names, QStringList{QMPConnection::disconnectedEvent});
    QCOMPARE(second.names, QStringList{QMPConnection::disconnectedEvent});
    connection.close();
    QCOMPARE(first.names.size(), 1);
    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("query-status"), {}, {}, 30)),
             QStringLiteral("error ") + closedText);
}

void QmpConnectionTest::descriptorPassingProvenByQemu()
{
    ConnectedQemu f;
    START_CONNECTED_QEMU(f, TinyGuest::idles);
    QMPConnection &connection = f.connection;

    int pipe[2];
    // O_CLOEXEC keeps both pipe ends out of any child process started later.
    QCOMPARE(::pipe2(pipe, O_CLOEXEC), 0);
    // The write end travels with getfd under the name halvane-migration, which migrate then refers
    // to as fd:halvane-migration.
    Task<QMPObject> handOver = connection.execute(
        QStringLiteral("getfd"), JsonObject{{QStringLiteral("fdname"), "halvane-migration"}}, pipe[1], 10);
    ::close(pipe[1]); // QEMU holds its own copy now
    QCOMPARE(outcomeOf(handOver), QStringLiteral("payload {}"));
    QCOMPARE(outcomeOf(connection.execute(QStringLiteral("migrate"),
                                          JsonObject{{QStringLiteral("uri"), "fd:halvane-migration"}},
                                          {}, 10)),
             QStringLiteral("payload {}"));
    pollfd readable{pipe[0], POLLIN, 0};
    // Waits up to 20 seconds for the migration stream to reach the read end.
    QCOMPARE(::poll(&readable, 1, 20000), 1);
    char magic[4];
    qsizetype got = 0;
    // read may return fewer bytes than asked for, so it loops until four have arrived.
    while (got < 4) {
        const ssize_t n = ::read(pipe[0], magic + got, size_t(4 - got));
        QVERIFY(n > 0);
        got += n;
    }
    // The stream must start with the expected four-byte header, proving QEMU wrote through the
    // descriptor it was passed.
    QCOMPARE(QByteArray(magic, 4), QByteArray("QEVM"));
    ::close(pipe[0]);
}

HALVANE_TEST_MAIN(QmpConnectionTest)
#include "tst_qmpconnection.moc"
