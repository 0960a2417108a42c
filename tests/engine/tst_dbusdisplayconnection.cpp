// The D-Bus display client against a GLib stand-in for QEMU (tests/data/dbus/
// qemu_display_standin.py): QMP attach with descriptor passing, the console objects that
// record what they receive, and listener calls QEMU 7.2 never makes (shared-memory scanouts,
// cursor shapes, bad arguments).

#include "engine/qemu/dbus/DBusDisplayConnection.h"

#include "core/async/Clock.h"
#include "core/logging/Logger.h"
#include "engine/qemu/QMPConnectionError.h"
#include "engine/qemu/dbus/DBusConnectionError.h"
#include "support/GlibDBusPeer.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <mutex>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

// The count once deferred clean-ups (a QMP writer thread, an event dispatcher) have run:
// stable over two event-loop pauses.
int settledDescriptorCount()
{
    // Starts at -1 so the first round can never match. Returns as soon as two rounds about 30 ms
    // apart read the same count; after 50 rounds without a match it returns the last count read.
    int last = -1;
    for (int round = 0; round < 50; ++round) {
        test::drainEvents();
        QTest::qWait(30);
        const int now = test::openDescriptorCount();
        if (now == last)
            return now;
        last = now;
    }
    return last;
}

// The stand-in process: commands in, report lines out.
class StandIn
{
public:
    // Fails when no GLib-capable Python is found. Otherwise it starts the script with the socket
    // path and `options`, and succeeds once a line starting with "listening" arrives within 10 s.
    bool start(const QStringList &options = {})
    {
        if (test::glibPython().isEmpty())
            return false;
        m_path = m_dir.filePath(QStringLiteral("d.sock"));
        // Only stdout is read as report lines; the script's stderr goes straight to the test's own
        // output.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(test::glibPython(),
                        QStringList{QStringLiteral(HALVANE_TEST_DATA_DIR "/dbus/qemu_display_standin.py"),
                                    m_path}
                            + options);
        return m_process.waitForStarted(10000) && !waitFor("listening").isEmpty();
    }

    // Closes stdin first and kills the process only if it is still running after 3 s.
    ~StandIn()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(3000)) {
                m_process.kill();
                m_process.waitForFinished(3000);
            }
        }
    }

    QString socketPath() const { return m_path; }

    // Each command is one newline-terminated line on the script's stdin.
    void send(const QByteArray &line) { m_process.write(line + '\n'); }

    // The next line that starts with `prefix` (earlier lines are kept in the log), waiting
    // without running the event loop, so the GUI thread stays busy meanwhile.
    QByteArray waitFor(const QByteArray &prefix, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            readLines(); // the event loop may have buffered lines already
            // Lines before m_unread are already consumed. A match moves m_unread past it, so
            // non-matching lines before the match are no longer seen by later waitFor or pending
            // calls.
            for (qsizetype i = m_unread; i < m_lines.size(); ++i) {
                if (m_lines[i].startsWith(prefix)) {
                    m_unread = i + 1;
                    return m_lines[i];
                }
            }
            // With timeoutMs 0 this is at most 0 on the first pass, so waitFor(prefix, 0) is a
            // single scan of what is buffered, without blocking.
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0)
                return {};
            // waitForReadyRead blocks without dispatching events. A line that arrives in pieces
            // simply loops again until the deadline.
            m_process.waitForReadyRead(int(left));
            readLines();
        }
    }

    // The same while the event loop runs (for answers that need the GUI thread).
    QByteArray waitForSpinning(const QByteArray &prefix, int timeoutMs = 10000)
    {
        QByteArray found;
        (void)QTest::qWaitFor(
            [&] {
                readLines();
                // The zero-timeout form keeps each qWaitFor poll a quick scan, while events keep
                // running between polls.
                found = waitFor(prefix, 0);
                return !found.isEmpty();
            },
            timeoutMs);
        return found;
    }

    // The answer to the listener call `tag`: "reply TAG …", "error TAG …" or "failed TAG …".
    QByteArray waitForAnswer(const QByteArray &tag, int timeoutMs = 10000)
    {
        QByteArray found;
        (void)QTest::qWaitFor(
            [&] {
                readLines();
                for (qsizetype i = m_unread; i < m_lines.size(); ++i) {
                    // Answer lines read "kind tag rest", so the tag is the second space-separated
                    // word.
                    const QList<QByteArray> words = m_lines[i].split(' ');
                    if (words.size() >= 2 && words[1] == tag
                        && (words[0] == "reply" || words[0] == "error" || words[0] == "failed")) {
                        found = m_lines[i];
                        // The answer is removed instead of advancing m_unread, so answers to other
                        // tags that arrive in a different order stay visible.
                        m_lines.remove(i);
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }

    // Every line that came so far and has not been consumed by waitFor.
    QList<QByteArray> pending()
    {
        readLines();
        return m_lines.mid(m_unread);
    }

    // A round trip through the listener connection: every listener call sent before it has
    // been answered when it returns.
    bool sync(const QByteArray &tag)
    {
        // Peer.Ping is answered on the listener connection with an empty reply, as the "Ping" row
        // of listenerAnswers shows.
        send("call " + tag + " org.freedesktop.DBus.Peer Ping ()");
        return waitForSpinning("reply " + tag).size() > 0;
    }

private:
    // Only complete lines are taken; a partial line stays in QProcess's buffer until its newline
    // arrives.
    void readLines()
    {
        while (m_process.canReadLine())
            m_lines.append(m_process.readLine().trimmed());
    }

    // Holds the socket file and is removed together with the StandIn.
    QTemporaryDir m_dir;
    QString m_path;
    QProcess m_process;
    // Every trimmed report line read so far; m_unread is the index of the first line waitFor has
    // not consumed.
    QList<QByteArray> m_lines;
    qsizetype m_unread = 0;
};

// What the connection reports, from whichever thread.
struct Recorder
{
    // Guards every field below, because the connection's callbacks may run on a thread other than
    // the one reading the fields.
    std::mutex mutex;
    QList<GuestDisplayImage> frames;
    // Stays true only while every frame callback has run on the application's main thread.
    bool framesOnGuiThread = true;
    QList<QPair<int, int>> resizes;
    QList<std::optional<GuestCursor>> cursors;
    int disconnects = 0;
    // A null pointer here means the last disconnect was reported without an error.
    std::exception_ptr lastDisconnectError;

    // Installs all four callbacks. Each callback only appends or counts under the mutex, so tests
    // must read the fields under the same lock.
    void attach(DBusDisplayConnection &connection)
    {
        connection.setOnFrame([this](const GuestDisplayImage &image) {
            std::lock_guard lock(mutex);
            framesOnGuiThread = framesOnGuiThread
                && QThread::currentThread() == QCoreApplication::instance()->thread();
            frames.append(image);
        });
        connection.setOnResize([this](int width, int height) {
            std::lock_guard lock(mutex);
            resizes.append({width, height});
        });
        connection.setOnCursor([this](const std::optional<GuestCursor> &cursor) {
            std::lock_guard lock(mutex);
            cursors.append(cursor);
        });
        connection.setOnDisconnect([this](std::exception_ptr error) {
            std::lock_guard lock(mutex);
            ++disconnects;
            lastDisconnectError = error;
        });
    }

    qsizetype frameCount()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    int disconnectCount()
    {
        std::lock_guard lock(mutex);
        return disconnects;
    }
};

// The error `task` ended with, as "Domain:kind" text, or "" when it succeeded.
QString failureOf(Task<void> &task)
{
    // Waits at most 30 s for the task. An Error becomes "domain:code", any other std::exception
    // its what() text, and success the empty string.
    try {
        test::runTask(task, 30s);
    } catch (const Error &error) {
        return error.domain() + QLatin1Char(':') + QString::number(error.code());
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

// The text failureOf produces for a connection-closed DBusConnectionError.
QString closedError()
{
    return DBusConnectionError::Domain + QLatin1Char(':')
        + QString::number(int(DBusConnectionError::Kind::connectionClosed));
}

} // namespace

class TestDBusDisplayConnection : public QObject
{
    Q_OBJECT

    std::unique_ptr<StandIn> m_sharedStandIn;
    // All listenerAnswers rows share one StandIn and one connection. The first row creates them
    // and cleanupTestCase destroys them. m_tag keeps growing across rows, so every call gets a
    // fresh tag.
    std::unique_ptr<DBusDisplayConnection> m_shared;
    int m_tag = 0;

    // Connects `connection` to a started stand-in and waits until the listener is served.
    bool attach(StandIn &standIn, DBusDisplayConnection &connection)
    {
        // A finished connect is followed by a wait for the script's "listener-ready" line. Only
        // from that point does the helper count the listener as served.
        Task<void> connecting = connection.connect(standIn.socketPath(), 10);
        const QString failure = failureOf(connecting);
        if (!failure.isEmpty()) {
            qWarning("connect failed: %s", qPrintable(failure));
            return false;
        }
        return !standIn.waitFor("listener-ready").isEmpty();
    }

private Q_SLOTS:
    // Skips the whole class when no GLib-capable Python is available.
    void initTestCase()
    {
        if (test::glibPython().isEmpty())
            QSKIP("python3-gi is not installed");
    }

    void attachesThroughQmp()
    {
        StandIn standIn;
        QVERIFY(standIn.start());
        DBusDisplayConnection connection;
        Recorder recorder;
        recorder.attach(connection);
        LogCapture log;
        QVERIFY(attach(standIn, connection));
        QVERIFY(log.contains(QStringLiteral("D-Bus display connected"), QStringLiteral("DBusDisplay")));
        // A local close reports exactly one disconnect with a null error; the second close adds no
        // report.
        connection.close();
        QCOMPARE(recorder.disconnectCount(), 1);
        QVERIFY(!recorder.lastDisconnectError);
        connection.close(); // harmless
        QCOMPARE(recorder.disconnectCount(), 1);
    }

    // The attach runs in a fixed order: capabilities negotiation, getfd passing one descriptor,
    // add_client, then RegisterListener on the console with descriptor handle 0.
    void attachSequence()
    {
        StandIn standIn;
        QVERIFY(standIn.start());
        DBusDisplayConnection connection;
        Task<void> connecting = connection.connect(standIn.socketPath(), 10);
        QCOMPARE(failureOf(connecting), QString());
        QCOMPARE(standIn.waitFor("qmp "), QByteArray("qmp qmp_capabilities"));
        QCOMPARE(standIn.waitFor("qmp "), QByteArray("qmp getfd fds=1"));
        QCOMPARE(standIn.waitFor("qmp "), QByteArray("qmp add_client"));
        QCOMPARE(standIn.waitFor("call "),
                 QByteArray("call org.qemu.Display1.Console RegisterListener (handle 0,) 0"));
    }

    // The rows show which argument mismatches the listener rejects with InvalidArgs and which it
    // accepts, such as Update with a text format and Scanout without an interface. They also show
    // that ScanoutMap is known only on the Unix.Map interface.
    void listenerAnswers_data()
    {
        QTest::addColumn<QByteArray>("call");
        QTest::addColumn<QByteArray>("answer");
        static const struct
        {
            const char *name;
            const char *call;
            const char *answer;
        } cases[] = {
            {"Get Interfaces",
             "org.freedesktop.DBus.Properties Get ('org.qemu.Display1.Listener', 'Interfaces')",
             "reply (<['org.qemu.Display1.Listener.Unix.Map']>,)"},
            {"Get another property",
             "org.freedesktop.DBus.Properties Get ('org.qemu.Display1.Listener', 'Other')",
             "error org.freedesktop.DBus.Error.UnknownProperty No such property"},
            {"Get of another interface",
             "org.freedesktop.DBus.Properties Get ('org.qemu.Display1.Console', 'Interfaces')",
             "error org.freedesktop.DBus.Error.UnknownProperty No such property"},
            {"Get with one argument",
             "org.freedesktop.DBus.Properties Get ('org.qemu.Display1.Listener',)",
             "error org.freedesktop.DBus.Error.UnknownProperty No such property"},
            {"Get with a number", "org.freedesktop.DBus.Properties Get ('org.qemu.Display1.Listener', 7)",
             "error org.freedesktop.DBus.Error.UnknownProperty No such property"},
            {"GetAll of the listener",
             "org.freedesktop.DBus.Properties GetAll ('org.qemu.Display1.Listener',)",
             "reply ({'Interfaces': <['org.qemu.Display1.Listener.Unix.Map']>},)"},
            {"GetAll of another interface",
             "org.freedesktop.DBus.Properties GetAll ('org.qemu.Display1.Mouse',)",
             "reply (@a{sv} {},)"},
            {"GetAll without argument", "org.freedesktop.DBus.Properties GetAll ()",
             "reply (@a{sv} {},)"},
            {"Ping", "org.freedesktop.DBus.Peer Ping ()", "reply ()"},
            {"Ping without interface", "- Ping ()",
             "error org.freedesktop.DBus.Error.UnknownMethod No such method .Ping"},
            {"Disable", "org.qemu.Display1.Listener Disable ()", "reply ()"},
            {"Scanout without interface",
             "- Scanout (uint32 1, uint32 1, uint32 4, uint32 0x20020888, [byte 1, 2, 3, 4])",
             "reply ()"},
            {"Scanout with a signed width",
             "org.qemu.Display1.Listener Scanout (1, uint32 1, uint32 4, uint32 0x20020888, [byte 1, 2, 3, 4])",
             "error org.freedesktop.DBus.Error.InvalidArgs Bad Scanout"},
            {"Update with six arguments",
             "org.qemu.Display1.Listener Update (0, 0, 1, 1, uint32 4, [byte 1, 2, 3, 4])",
             "error org.freedesktop.DBus.Error.InvalidArgs Bad Update"},
            {"Update with a text format",
             "org.qemu.Display1.Listener Update (0, 0, 1, 1, uint32 4, 'any', [byte 1, 2, 3, 4])",
             "reply ()"},
            {"CursorDefine without data", "org.qemu.Display1.Listener CursorDefine (1, 1, 0, 0)",
             "error org.freedesktop.DBus.Error.InvalidArgs Bad CursorDefine"},
            {"MouseSet with unsigned on", "org.qemu.Display1.Listener MouseSet (0, 0, uint32 1)",
             "error org.freedesktop.DBus.Error.InvalidArgs Bad MouseSet"},
            {"ScanoutMap without descriptors",
             "org.qemu.Display1.Listener.Unix.Map ScanoutMap (handle 0, uint32 0, uint32 1, uint32 1, uint32 4, uint32 0x20020888)",
             "error org.freedesktop.DBus.Error.InvalidArgs Bad ScanoutMap"},
            {"UpdateMap", "org.qemu.Display1.Listener.Unix.Map UpdateMap (0, 0, 1, 1)", "reply ()"},
            {"ScanoutMap on the listener interface",
             "org.qemu.Display1.Listener ScanoutMap (handle 0, uint32 0, uint32 1, uint32 1, uint32 4, uint32 0x20020888)",
             "error org.freedesktop.DBus.Error.UnknownMethod No such method org.qemu.Display1.Listener.ScanoutMap"},
            {"unknown member", "org.qemu.Display1.Listener Frobnicate ()",
             "error org.freedesktop.DBus.Error.UnknownMethod No such method org.qemu.Display1.Listener.Frobnicate"},
        };
        for (const auto &c : cases)
            QTest::newRow(c.name) << QByteArray(c.call) << QByteArray(c.answer);
    }

    void listenerAnswers()
    {
        QFETCH(QByteArray, call);
        QFETCH(QByteArray, answer);
        // One stand-in and connection for every row.
        if (!m_shared) {
            m_sharedStandIn = std::make_unique<StandIn>();
            QVERIFY(m_sharedStandIn->start());
            m_shared = std::make_unique<DBusDisplayConnection>();
            QVERIFY(attach(*m_sharedStandIn, *m_shared));
        }
        // Tags run "1", "2", … across all rows.
        const QByteArray tag = QByteArray::number(++m_tag);
        m_sharedStandIn->send("call " + tag + ' ' + call);
        const QByteArray line = m_sharedStandIn->waitForAnswer(tag);
        const qsizetype firstSpace = line.indexOf(' ');
        const qsizetype secondSpace = line.indexOf(' ', firstSpace + 1);
        // Drops the tag word: "reply 7 ()" becomes "reply" + " ()" = "reply ()", the form the
        // expected answers use.
        QCOMPARE(line.left(firstSpace) + line.mid(secondSpace), answer);
    }

    // The connection is destroyed before the process it talks to.
    void cleanupTestCase()
    {
        m_shared.reset();
        m_sharedStandIn.reset();
    }

    void framesAreCoalesced()
    {
        StandIn standIn;
        QVERIFY(standIn.start());
        DBusDisplayConnection connection;
        Recorder recorder;
        recorder.attach(connection);
        QVERIFY(attach(standIn, connection));

        // 4 × 2 pixels, rows of 20 bytes, 12 bytes into the memory.
        standIn.send("shm screen 52");
        // 52 = 12 + 2 × 20, so each 40-byte fill starting at offset 12 ends exactly at the end of
        // the memory.
        standIn.send("fill f1 screen 12 40 30201000");
        QVERIFY(!standIn.waitFor("ok f1").isEmpty());
        // The GUI thread is busy in waitFor() from here on: no frame can be delivered.
        standIn.send("call map org.qemu.Display1.Listener.Unix.Map ScanoutMap (handle 0, uint32 12, "
                     "uint32 4, uint32 2, uint32 20, uint32 0x20020888) screen");
        QCOMPARE(standIn.waitFor("reply map"), QByteArray("reply map ()"));
        // The 40 UpdateMap calls arrive while this thread is blocked in waitFor, so none of them
        // can deliver a frame yet.
        standIn.send("burst many 40 org.qemu.Display1.Listener.Unix.Map UpdateMap (0, 0, 4, 2)");
        QCOMPARE(standIn.waitFor("done many"), QByteArray("done many 40"));
        standIn.send("fill f2 screen 12 40 C0B0A000");
        QVERIFY(!standIn.waitFor("ok f2").isEmpty());
        QCOMPARE(recorder.frameCount(), qsizetype(0));

        // The count must reach 2 and then stay there after sync, which shows that the scanout and
        // 40 updates produced only two frames.
        QVERIFY(QTest::qWaitFor([&] { return recorder.frameCount() >= 2; }, 5000));
        // sync returns only after every listener call sent before it has been answered, so no late
        // frame can appear after the count is read.
        QVERIFY(standIn.sync("after"));
        test::drainEvents();
        std::lock_guard lock(recorder.mutex);
        QCOMPARE(recorder.frames.size(), qsizetype(2));
        QVERIFY(recorder.framesOnGuiThread);
        // The first frame was made at the scanout, the second once the first was delivered.
        QCOMPARE(recorder.frames[0].pixel(3, 1), 0xFF102030u);
        // The second frame holds the f2 bytes, so its pixels were read from shared memory after f2
        // was written, not when the updates arrived.
        QCOMPARE(recorder.frames[1].pixel(3, 1), 0xFFA0B0C0u);
        QCOMPARE(recorder.frames[1].bytesPerLine, qsizetype(20));
        // One resize for the single scanout; map updates report none.
        QCOMPARE(recorder.resizes, (QList<QPair<int, int>>{{4, 2}}));
    }

    void updatesAndFormats()
    {
        StandIn standIn;
        QVERIFY(standIn.start());
        DBusDisplayConnection connection;
        Recorder recorder;
        recorder.attach(connection);
        LogCapture log;
        QVERIFY(attach(standIn, connection));

        // An update before any scanout is answered but yields no frame.
        standIn.send("update u0 0 0 1 1 4 4 01020304");
        QCOMPARE(standIn.waitForSpinning("reply u0"), QByteArray("reply u0 ()"));
        QVERIFY(standIn.sync("s0"));
        test::drainEvents();
        QCOMPARE(recorder.frameCount(), qsizetype(0)); // no scanout yet: nothing to show

        // r5g6b5: logged once, never shown, also not after a second scanout of it.
        standIn.send("scanout a 2 2 8 0x10020565 11223344");
        standIn.send("scanout b 2 2 8 0x10020565 11223344");
        QVERIFY(!standIn.waitForSpinning("reply b").isEmpty());
        QVERIFY(standIn.sync("s1"));
        test::drainEvents();
        QCOMPARE(recorder.frameCount(), qsizetype(0));
        QCOMPARE(log.messages(QStringLiteral("DBusDisplay"))
                     .filter(QStringLiteral("Unsupported pixel format"))
                     .size(),
                 1);
        // The log line names the rejected format in hex.
        QVERIFY(log.contains(QStringLiteral("Unsupported pixel format 0x10020565")));

        // 3 × 2 pixels in rows of 12 bytes. 0xFF332211 at (0, 0) is the bytes 11 22 33 44 as a
        // little-endian word with the top byte replaced by FF.
        standIn.send("scanout c 3 2 12 0x20020888 11223344");
        QVERIFY(QTest::qWaitFor([&] { return recorder.frameCount() == 1; }, 5000));
        // A second format constant is also shown; its bytes 55 66 77 88 appear as 0xFF776655 at
        // (2, 1).
        standIn.send("scanout d 3 2 12 0x20028888 55667788");
        QVERIFY(QTest::qWaitFor([&] { return recorder.frameCount() == 2; }, 5000));
        // An update at the bottom-right pixel is patched into the copy.
        standIn.send("update u1 2 1 1 1 4 4 0A0B0C0D");
        QVERIFY(QTest::qWaitFor([&] { return recorder.frameCount() == 3; }, 5000));
        std::lock_guard lock(recorder.mutex);
        QCOMPARE(recorder.frames[0].pixel(0, 0), 0xFF332211u);
        QCOMPARE(recorder.frames[1].pixel(2, 1), 0xFF776655u);
        QCOMPARE(recorder.frames[2].pixel(2, 1), 0xFF0C0B0Au);
        // Pixel (1, 1) keeps the value from scanout d, so only the updated rectangle changed.
        QCOMPARE(recorder.frames[2].pixel(1, 1), 0xFF776655u);
        // Every scanout reports its size, including the two in the unsupported format and repeats
        // of an unchanged size.
        QCOMPARE(recorder.resizes, (QList<QPair<int, int>>{{2, 2}, {2, 2}, {3, 2}, {3, 2}}));
    }

    void cursorShapes()
    {
        StandIn standIn;
        QVERIFY(standIn.start());
        DBusDisplayConnection connection;
        Recorder recorder;
        recorder.attach(connection);
        QVERIFY(attach(standIn, connection));
        // Copies the list under the lock, so each cursors() call returns a snapshot.
        const auto cursors = [&] {
            std::lock_guard lock(recorder.mutex);
            return recorder.cursors;
        };
        const auto run = [&](const QByteArray &tag, const QByteArray &call) {
            standIn.send("call " + tag + " org.qemu.Display1.Listener " + call);
            // A call passes only when the reply is exactly the empty tuple, not an error.
            return standIn.waitForSpinning("reply " + tag) == "reply " + tag + " ()";
        };

        // 2 × 1: blue, green, red, alpha in memory; the alpha byte stays as sent.
        QVERIFY(run("c1", "CursorDefine (2, 1, 1, 0, [byte 1, 2, 3, 0x80, 4, 5, 6, 0xff])"));
        // The arguments are width, height, hot spot x and y, then the pixel bytes: 2 × 1 × 4 = 8
        // bytes here, passed through unchanged.
        QCOMPARE(cursors().size(), 1);
        QVERIFY(cursors()[0].has_value());
        QCOMPARE(cursors()[0]->image.width, 2);
        QCOMPARE(cursors()[0]->image.pixels, QByteArray::fromHex("01020380040506ff"));
        QCOMPARE(cursors()[0]->hotSpot, QPoint(1, 0));

        // 513 wide, or too little data: no shape, reported as none while visible.
        QVERIFY(run("c2", "CursorDefine (513, 1, 0, 0, @ay [])"));
        QVERIFY(run("c3", "CursorDefine (2, 2, 0, 0, [byte 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15])"));
        // A 2 × 2 shape needs 16 bytes and c3 sends 15. Both bad definitions are still reported,
        // as no shape.
        QCOMPARE(cursors().size(), 3);
        QVERIFY(!cursors()[1] && !cursors()[2]);

        QVERIFY(run("c4", "CursorDefine (1, 1, 0, 0, [byte 9, 9, 9, 9])"));
        QCOMPARE(cursors().size(), 4);
        // MouseSet's third argument switches visibility; 0 is reported as no shape.
        QVERIFY(run("m1", "MouseSet (5, 5, 0)"));
        QCOMPARE(cursors().size(), 5);
        QVERIFY(!cursors()[4]); // hidden
        QVERIFY(run("m2", "MouseSet (5, 5, 0)"));
        QCOMPARE(cursors().size(), 5); // no change, no report
        QVERIFY(run("c5", "CursorDefine (1, 1, 0, 0, [byte 7, 7, 7, 7])"));
        QCOMPARE(cursors().size(), 5); // defined while hidden: kept, not reported
        // Showing the cursor again reports the shape that was defined while it was hidden.
        QVERIFY(run("m3", "MouseSet (5, 5, 1)"));
        QCOMPARE(cursors().size(), 6);
        QVERIFY(cursors()[5].has_value());
        QCOMPARE(cursors()[5]->image.pixels, QByteArray::fromHex("07070707"));
    }

    void pointerAndKeys()
    {
        StandIn standIn;
        QVERIFY(standIn.start());
        DBusDisplayConnection connection;
        // Input before connecting is dropped and leaves no state behind.
        connection.sendPointer(0x01, 3, 3);
        QVERIFY(attach(standIn, connection));

        // sendPointer takes a button mask, then x and y. A position change goes out before button
        // changes, and releases go out before presses.
        connection.sendPointer(0x01, 10, 20);
        connection.sendPointer(0x01, 10, 20); // same position, same buttons: nothing
        connection.sendPointer(0x02, 10, 20); // left up, then middle down
        // A negative coordinate is sent as 0, but the raw (-5, -7) is what later moves are
        // compared against.
        connection.sendPointer(0x02, -5, -7);
        connection.sendPointer(0x60, 0, 0); // middle up, wheel left and right down
        connection.sendKey(GuestKey{0x61, 0x34}, true); // no scan code for this key: nothing
        connection.sendKey(GuestKey{0x61, 0x00}, true);  // A: 0x1E
        connection.sendKey(GuestKey{0, 0x7E}, false);    // up arrow: E0 48
        // The up arrow's release goes out as 200, which is 0x48 + 0x80; A's scan code 0x1E is 30.
        const QList<QByteArray> expected{
            "call org.qemu.Display1.Mouse SetAbsPosition (uint32 10, uint32 20) 1",
            "call org.qemu.Display1.Mouse Press (uint32 0,) 1",
            "call org.qemu.Display1.Mouse Release (uint32 0,) 1",
            "call org.qemu.Display1.Mouse Press (uint32 1,) 1",
            "call org.qemu.Display1.Mouse SetAbsPosition (uint32 0, uint32 0) 1",
            // (0, 0) differs from the (-5, -7) remembered, though both go out as 0, 0
            "call org.qemu.Display1.Mouse SetAbsPosition (uint32 0, uint32 0) 1",
            "call org.qemu.Display1.Mouse Release (uint32 1,) 1",
            "call org.qemu.Display1.Mouse Press (uint32 7,) 1",
            "call org.qemu.Display1.Mouse Press (uint32 8,) 1",
            "call org.qemu.Display1.Keyboard Press (uint32 30,) 1",
            "call org.qemu.Display1.Keyboard Release (uint32 200,) 1",
        };
        QList<QByteArray> seen;
        for (qsizetype i = 0; i < expected.size(); ++i)
            seen << standIn.waitFor("call ");
        QCOMPARE(seen, expected);
    }

    // With "uiinfo-refuse", the script's SetUIInfo answer is the Unsupported error that the
    // expected log line quotes.
    void refusedResolutionStopsRequests()
    {
        StandIn standIn;
        QVERIFY(standIn.start({QStringLiteral("uiinfo-refuse")}));
        DBusDisplayConnection connection;
        LogCapture log;
        QVERIFY(attach(standIn, connection));
        // The requested size is sent as the last two uint32 arguments of SetUIInfo.
        connection.requestGuestResolution({1920, 1080});
        QCOMPARE(standIn.waitForSpinning("call org.qemu.Display1.Console SetUIInfo"),
                 QByteArray("call org.qemu.Display1.Console SetUIInfo (uint16 0, uint16 0, 0, 0, "
                            "uint32 1920, uint32 1080) 0"));
        const QString expectedLog = QStringLiteral(
            "D-Bus display does not accept resolution changes: "
            "org.qemu.Display1.Error.Unsupported SetUIInfo is not supported");
        QVERIFY(QTest::qWaitFor([&] { return log.contains(expectedLog); }, 5000));
        // After the refusal this request sends nothing, so the next call the script sees is the
        // key press.
        connection.requestGuestResolution({1024, 768});
        connection.sendKey(GuestKey{0, 0x00}, true); // a marker after the request
        QCOMPARE(standIn.waitForSpinning("call "),
                 QByteArray("call org.qemu.Display1.Keyboard Press (uint32 30,) 1"));
    }

    // "uiinfo-hold" leaves SetUIInfo unanswered. The ManualClock lets the test expire that call
    // without real waiting.
    void timedOutResolutionKeepsRequesting()
    {
        StandIn standIn;
        QVERIFY(standIn.start({QStringLiteral("uiinfo-hold")}));
        ManualClock clock;
        DBusDisplayConnection connection(clock);
        QVERIFY(attach(standIn, connection));
        // The width -4 goes out as 0.
        connection.requestGuestResolution({-4, 800});
        QCOMPARE(standIn.waitForSpinning("call org.qemu.Display1.Console SetUIInfo"),
                 QByteArray("call org.qemu.Display1.Console SetUIInfo (uint16 0, uint16 0, 0, 0, "
                            "uint32 0, uint32 800) 0"));
        // After 10 s of manual time the pending SetUIInfo has timed out. Unlike a refusal, this
        // does not stop later requests.
        clock.advance(10s);
        QTest::qWait(200); // the time-out crosses to the connection's thread and back
        connection.requestGuestResolution({1280, 800});
        QCOMPARE(standIn.waitForSpinning("call org.qemu.Display1.Console SetUIInfo"),
                 QByteArray("call org.qemu.Display1.Console SetUIInfo (uint16 0, uint16 0, 0, 0, "
                            "uint32 1280, uint32 800) 0"));
    }

    void closeDuringConnect_data()
    {
        QTest::addColumn<int>("check");
        QTest::newRow("after the display connection") << 1;
        QTest::newRow("after the listener connection") << 2;
        QTest::newRow("after the registration") << 3;
    }

    // The hook receives 1, 2 and 3 as connect reaches each stage the rows name. Closing there must
    // end connect with connectionClosed and report one disconnect with no error. Once the
    // connection is destroyed, no descriptor may remain.
    void closeDuringConnect()
    {
        QFETCH(int, check);
        StandIn standIn;
        QVERIFY(standIn.start());
        // Taken once the script is running, so only descriptors the connection opens are compared.
        const int baseline = settledDescriptorCount();
        {
            DBusDisplayConnection connection;
            Recorder recorder;
            recorder.attach(connection);
            connection.setConnectCheckHookForTesting([&](int reached) {
                if (reached == check)
                    connection.close();
            });
            Task<void> connecting = connection.connect(standIn.socketPath(), 10);
            QCOMPARE(failureOf(connecting), closedError());
            QCOMPARE(recorder.disconnectCount(), 1);
            QVERIFY(!recorder.lastDisconnectError);
            connection.close();
            QCOMPARE(recorder.disconnectCount(), 1);
        }
        // Checked after the block, so the connection's destructor and its deferred clean-ups have
        // run.
        QCOMPARE(settledDescriptorCount(), baseline);
    }

    // After "quit", both connections to the script end, but only the first end is reported.
    void oneReportWhenBothEnd()
    {
        StandIn standIn;
        QVERIFY(standIn.start());
        DBusDisplayConnection connection;
        Recorder recorder;
        recorder.attach(connection);
        QVERIFY(attach(standIn, connection));
        standIn.send("quit");
        QVERIFY(QTest::qWaitFor([&] { return recorder.disconnectCount() > 0; }, 5000));
        QTest::qWait(300); // the second connection's end comes too, and is swallowed
        QCOMPARE(recorder.disconnectCount(), 1);
        QVERIFY(!recorder.lastDisconnectError);
        // Nothing goes anywhere now, and nothing breaks.
        connection.sendPointer(1, 1, 1);
        connection.requestGuestResolution({1024, 768});
    }

    // getfd and add_client fail before RegisterListener is sent, so no disconnect is reported. A
    // refused registration comes after the listener connection is up, and its close reports one
    // disconnect.
    void failedAttachReleasesEverything_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("disconnects");
        QTest::newRow("getfd refused")
            << "getfd-error"
            << QMPConnectionError::Domain + ":" + QString::number(int(QMPConnectionError::Kind::commandFailed))
            << 0;
        QTest::newRow("add_client refused")
            << "add-client-error"
            << QMPConnectionError::Domain + ":" + QString::number(int(QMPConnectionError::Kind::commandFailed))
            << 0;
        QTest::newRow("registration refused")
            << "register-error"
            << DBusConnectionError::Domain + ":" + QString::number(int(DBusConnectionError::Kind::remote))
            << 1;
    }

    void failedAttachReleasesEverything()
    {
        QFETCH(QString, option);
        QFETCH(QString, error);
        QFETCH(int, disconnects);
        StandIn standIn;
        QVERIFY(standIn.start({option}));
        const int baseline = settledDescriptorCount();
        {
            DBusDisplayConnection connection;
            Recorder recorder;
            recorder.attach(connection);
            Task<void> connecting = connection.connect(standIn.socketPath(), 10);
            // Each failure arrives with its own error domain: QMP for the first two rows, D-Bus
            // for the registration.
            QCOMPARE(failureOf(connecting), error);
            QCOMPARE(recorder.disconnectCount(), disconnects);
        }
        // Measured after destruction, so a failed attach must release everything it opened.
        QCOMPARE(settledDescriptorCount(), baseline);
    }

    void registrationTimeout()
    {
        StandIn standIn;
        QVERIFY(standIn.start({QStringLiteral("register-hold")}));
        ManualClock clock;
        DBusDisplayConnection connection(clock);
        Recorder recorder;
        recorder.attach(connection);
        Task<void> connecting = connection.connect(standIn.socketPath(), 10);
        // Waits until RegisterListener has reached the script, so the clock advance hits a call
        // that is actually pending.
        QVERIFY(!standIn.waitForSpinning("call org.qemu.Display1.Console RegisterListener").isEmpty());
        // Advancing the manual clock by 10 s expires the unanswered registration.
        clock.advance(10s);
        QCOMPARE(failureOf(connecting),
                 DBusConnectionError::Domain + ":"
                     + QString::number(int(DBusConnectionError::Kind::timedOut)));
        QCOMPARE(recorder.disconnectCount(), 1); // the listener's close reports it
    }

    void everyDescriptorIsClosed()
    {
        StandIn standIn;
        QVERIFY(standIn.start());
        DBusDisplayConnection connection;
        QVERIFY(attach(standIn, connection));
        // Both shared-memory blocks exist before the baseline, so only descriptors received with
        // calls are compared.
        standIn.send("shm a 4096");
        standIn.send("shm b 16");
        QVERIFY(standIn.sync("ready"));
        test::drainEvents();
        const int baseline = settledDescriptorCount();

        // The trailing words name the descriptors each call carries. Calls that are rejected,
        // unknown or given descriptors they do not use must close them too. The final Scanout
        // replaces the mapped surface, so its duplicate is gone before counting.
        static const char *const calls[] = {
            // a mapped surface holds a duplicate until the next scanout replaces it
            "org.qemu.Display1.Listener.Unix.Map ScanoutMap (handle 0, uint32 0, uint32 4, uint32 4, uint32 16, uint32 0x20020888) a b",
            "org.qemu.Display1.Listener.Unix.Map ScanoutMap (handle 1, uint32 0, uint32 4, uint32 4, uint32 16, uint32 0x20020888) a b",
            "org.qemu.Display1.Listener.Unix.Map ScanoutMap (handle 2, uint32 0, uint32 1, uint32 1, uint32 4, uint32 0x20020888) a b",
            "org.qemu.Display1.Listener.Unix.Map ScanoutMap (handle 0, uint32 0, uint32 1, uint32 1, uint32 4, uint32 0x20020888) pipe",
            "org.qemu.Display1.Listener.Unix.Map ScanoutMap (handle 0, uint32 1, uint32 4, uint32 1, uint32 16) a",
            "org.qemu.Display1.Listener.Unix.Map UpdateMap (0, 0, 1, 1) a b",
            "org.qemu.Display1.Listener Frobnicate () a",
            "org.freedesktop.DBus.Properties Get ('x', 'y') a b",
            "org.freedesktop.DBus.Peer Ping () a",
            "org.qemu.Display1.Listener CursorDefine (1, 1, 0, 0, [byte 1, 2, 3, 4]) b",
            "org.qemu.Display1.Listener Scanout (uint32 1, uint32 1, uint32 4, uint32 0x20020888, [byte 1, 2, 3, 4]) a",
        };
        int tag = 0;
        for (const char *call : calls)
            standIn.send("call fd" + QByteArray::number(++tag) + ' ' + call);
        // Waits for the last call's reply; sync then makes sure every earlier call has been
        // answered too.
        QVERIFY(!standIn.waitForSpinning("reply fd" + QByteArray::number(tag)).isEmpty());
        QVERIFY(standIn.sync("done"));
        test::drainEvents();
        QCOMPARE(settledDescriptorCount(), baseline);
        connection.close();
    }
};

HALVANE_TEST_MAIN(TestDBusDisplayConnection)
#include "tst_dbusdisplayconnection.moc"
