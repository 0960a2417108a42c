// The display session over hand-driven transports on a manual clock: connecting, losses and
// the 1-2-4 s reconnects, stale callbacks, frame hand-off, keys, and the resolution following
// rules; and its agent side against the stand-in guest tools on a real socket.

#include "core/async/Completion.h"
#include "core/errors/Error.h"
#include "engine/qemu/AcceleratedDriverProbe.h"
#include "engine/qemu/vdagent/GuestToolsRegistry.h"
#include "engine/qemu/vnc/GuestClipboardBridge.h"
#include "engine/qemu/vnc/RFBConnection.h"
#include "engine/qemu/vnc/VNCSession.h"
#include "support/QemuPeers.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <thread>

using namespace halvane;

namespace {

using std::chrono::milliseconds;

// A transport the test drives: it records what the session sends and hands the session's
// callbacks to the test.
class SessionFakeTransport final : public GuestDisplayTransport
{
public:
    FrameCallback onFrame;
    ResizeCallback onResize;
    DisconnectCallback onDisconnect;
    CursorCallback onCursor;
    QStringList sent; // "key <keysym hex> down|up", "size WxH", "pointer m x y", "close"
    Completion<std::monostate> connectGate;
    GuestResolution maximum{5120, 2160};

    void setOnFrame(FrameCallback callback) override { onFrame = std::move(callback); }
    void setOnResize(ResizeCallback callback) override { onResize = std::move(callback); }
    void setOnDisconnect(DisconnectCallback callback) override { onDisconnect = std::move(callback); }
    void setOnCursor(CursorCallback callback) override { onCursor = std::move(callback); }
    void sendPointer(quint8 mask, int x, int y) override { sent << QStringLiteral("pointer %1 %2 %3").arg(mask).arg(x).arg(y); }
    void sendKey(GuestKey key, bool down) override
    {
        sent << QStringLiteral("key %1 %2").arg(key.keysym, 0, 16).arg(down ? "down" : "up");
    }
    void close() override { sent << QStringLiteral("close"); }
    void requestGuestResolution(GuestResolution resolution) override
    {
        sent << QStringLiteral("size %1x%2").arg(resolution.width).arg(resolution.height);
    }
    GuestResolution maximumGuestResolution() const override { return maximum; }

    QStringList sizeRequests() const { return sent.filter(QStringLiteral("size ")); }
    void frame(int width, int height)
    {
        GuestDisplayImage image;
        image.width = width;
        image.height = height;
        image.bytesPerLine = qsizetype(width) * 4;
        image.pixels = QByteArray(image.bytesPerLine * height, '\x7f');
        onFrame(image);
    }
};

Task<void> sessionFakeConnect(Completion<std::monostate> gate)
{
    co_await gate;
}

// The session's clock and every transport it made, in order.
struct SessionFixture
{
    ManualClock clock;
    std::vector<std::shared_ptr<SessionFakeTransport>> transports;
    // How the next connects end: true succeeds at once, false fails with socketUnavailable;
    // when empty, connects wait for the test.
    QList<bool> outcomes;
    std::unique_ptr<VNCSession> session;

    SessionFixture(GuestClipboardBridge *bridge = nullptr)
    {
        session = std::make_unique<VNCSession>(bridge, clock);
        session->setConnectorFactory([this](const GuestDisplayChannel &, double) {
            auto transport = std::make_shared<SessionFakeTransport>();
            transports.push_back(transport);
            if (!outcomes.isEmpty()) {
                if (outcomes.takeFirst())
                    transport->connectGate.resolve({});
                else
                    transport->connectGate.reject(RFBConnectionError::socketUnavailable(QStringLiteral("/run/v.sock")));
            }
            const Completion<std::monostate> gate = transport->connectGate;
            return GuestDisplayConnector{transport, [gate] { return sessionFakeConnect(gate); }};
        });
    }
    ~SessionFixture()
    {
        if (session)
            session->disconnect();
    }

    SessionFakeTransport &last() { return *transports.back(); }
    void connect(bool followsWindowSize = false, std::optional<QUuid> vmID = std::nullopt)
    {
        VNCSession::ConnectArguments arguments;
        arguments.channel = GuestDisplayChannel::vnc(QStringLiteral("/run/v.sock"));
        arguments.followsWindowSize = followsWindowSize;
        arguments.vmID = vmID;
        session->connect(arguments);
        test::drainEvents();
    }
    void advance(int ms)
    {
        clock.advance(milliseconds(ms));
        test::drainEvents();
    }
};


// The host clipboard as the bridge sees it, in memory.
class SessionPasteboard final : public HostPasteboard
{
public:
    int count = 1;
    QStringList typeList;
    std::optional<QString> text;
    QList<QUrl> urls;

    int changeCount() const override { return count; }
    QStringList types() const override { return typeList; }
    std::optional<QString> string() const override { return text; }
    int setString(const QString &value) override
    {
        ++count;
        typeList = {plainTextType};
        text = value;
        return count;
    }
    QList<QUrl> fileURLs() const override { return urls; }
    std::optional<QByteArray> pngImage() const override { return std::nullopt; }
    int setPNGImage(const QByteArray &) override { return ++count; }

    void copyText(const QString &value)
    {
        ++count;
        typeList = {plainTextType};
        text = value;
        urls.clear();
    }
    void copyFiles(const QList<QUrl> &files)
    {
        ++count;
        typeList = {fileURLType};
        text.reset();
        urls = files;
    }
};

// The stand-in guest tools on a real socket; its "recv <type> ..." lines are collected.
struct SessionAgentPeer
{
    QTemporaryDir dir;
    QProcess process;
    // The socket file appears at bind(); connecting before listen() would be refused.
    bool listening = false;
    QStringList received;

    QString path() const { return dir.filePath(QStringLiteral("a.sock")); }

    bool start(const QString &mode, const QMap<QString, QString> &extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVANE_VDAGENT_GUEST_MODE"), mode);
        for (auto it = extra.begin(); it != extra.end(); ++it)
            env.insert(it.key(), it.value());
        process.setProcessEnvironment(env);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                if (line == QLatin1String("ready"))
                    listening = true;
                else if (line.startsWith(QStringLiteral("recv ")))
                    received.append(line.mid(5));
            }
        });
        process.start(test::helperProgram(QStringLiteral("vdagent_guest_peer")), {path()});
        return process.waitForStarted(5000) && QTest::qWaitFor([this] { return listening; }, 5000);
    }
    bool hasReceived(int type) const
    {
        return std::any_of(received.cbegin(), received.cend(), [type](const QString &line) {
            return line.startsWith(QString::number(type) + QLatin1Char(' '));
        });
    }
    ~SessionAgentPeer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
};

struct SessionAgentFixture
{
    SessionPasteboard pasteboard;
    ManualClock bridgeClock;
    GuestClipboardBridge bridge{&pasteboard, bridgeClock};
    // Outlives the session, whose last disconnect still reports a change.
    QList<std::optional<FileDropPresentation>> presentations;
    SessionFixture display{&bridge};
    SessionAgentPeer peer;

    void connect(bool sharesClipboard, bool acceptsFileDrops, std::optional<QString> socket, std::optional<QUuid> vmID = {})
    {
        QObject::connect(display.session.get(), &VNCSession::fileDropChanged, display.session.get(),
                         [this] { presentations.append(display.session->fileDrop()); });
        display.outcomes = {true};
        VNCSession::ConnectArguments arguments;
        arguments.channel = GuestDisplayChannel::vnc(QStringLiteral("/run/v.sock"));
        arguments.agentSocketPath = socket;
        arguments.sharesClipboard = sharesClipboard;
        arguments.acceptsFileDrops = acceptsFileDrops;
        arguments.vmID = vmID;
        display.session->connect(arguments);
        test::drainEvents();
    }
    bool waitUntilReady()
    {
        return QTest::qWaitFor([this] { return display.session->guestAgentCapabilities() != 0; }, 20000);
    }
};

QString sessionWriteFile(const QTemporaryDir &dir, const QString &name, qsizetype size)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(QByteArray(size, 'h'));
    return file.fileName();
}

QString sessionClosedText()
{
    return QStringLiteral("The connection to the VM display was closed.");
}

} // namespace

class TestVncSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void secondConnectIgnored()
    {
        SessionFixture f;
        f.outcomes = {true};
        f.connect();
        QVERIFY(f.session->isConnected());
        f.connect();
        QCOMPARE(f.transports.size(), size_t(1));
        QCOMPARE(f.session->generation(), 1);
    }

    void firstFailureShownAndNotRetried()
    {
        SessionFixture f;
        LogCapture log;
        f.outcomes = {false};
        f.connect();
        const QString text = RFBConnectionError::socketUnavailable(QStringLiteral("/run/v.sock")).description();
        QCOMPARE(f.session->failureReason(), std::optional<QString>(text));
        QVERIFY(!f.session->isConnected());
        QVERIFY(log.contains(QStringLiteral("Display connection failed: ") + text, QStringLiteral("VNCSession")));
        f.advance(60'000);
        QCOMPARE(f.transports.size(), size_t(1));
    }

    // After a loss: attempts 1, 2 and 4 s apart while each fails, then none; the text stays.
    void reconnectsBackOffAndGiveUp()
    {
        SessionFixture f;
        LogCapture log;
        f.outcomes = {true, false, false, false};
        f.connect();
        f.last().onDisconnect(nullptr);
        test::drainEvents();
        QCOMPARE(f.session->failureReason(), std::optional<QString>(sessionClosedText()));
        QVERIFY(log.contains(QStringLiteral("Display connection lost: ") + sessionClosedText()));
        const int delays[] = {1000, 2000, 4000};
        for (int attempt = 0; attempt < 3; ++attempt) {
            f.advance(delays[attempt] - 1);
            QCOMPARE(f.transports.size(), size_t(1 + attempt));
            f.advance(1);
            QCOMPARE(f.transports.size(), size_t(2 + attempt));
        }
        f.advance(60'000);
        QCOMPARE(f.transports.size(), size_t(4));
        QCOMPARE(f.session->failureReason(),
                 std::optional<QString>(RFBConnectionError::socketUnavailable(QStringLiteral("/run/v.sock")).description()));
        QCOMPARE(f.session->reconnectAttempts(), 3);
    }

    // The emulator closing its end is how every run ends (a stop, a suspend): an ordinary
    // line. A connection that fails otherwise is an error.
    void lossLogLevel_data()
    {
        QTest::addColumn<int>("cause"); // 0 closed without a reason, 1 closed, 2 a broken exchange
        QTest::addColumn<int>("level");
        QTest::newRow("end of stream") << 0 << int(LogLevel::Info);
        QTest::newRow("closed by the emulator") << 1 << int(LogLevel::Info);
        QTest::newRow("broken exchange") << 2 << int(LogLevel::Error);
    }

    void lossLogLevel()
    {
        QFETCH(int, cause);
        QFETCH(int, level);
        SessionFixture f;
        LogCapture log;
        f.outcomes = {true};
        f.connect();
        std::exception_ptr error;
        if (cause == 1)
            error = std::make_exception_ptr(RFBConnectionError::connectionClosed());
        else if (cause == 2)
            error = std::make_exception_ptr(RFBConnectionError::handshakeFailed(QStringLiteral("bad message")));
        f.last().onDisconnect(error);
        test::drainEvents();
        QList<LogLevel> levels;
        for (const LogEntry &entry : log.entries()) {
            if (entry.message.startsWith(QLatin1String("Display connection lost: ")))
                levels.append(entry.level);
        }
        QCOMPARE(levels, QList<LogLevel>{LogLevel(level)});
    }

    // A reconnect that connects but drops before a frame keeps counting; a frame resets it.
    void onlyAFrameResetsTheCount()
    {
        SessionFixture f;
        f.outcomes = {true, true, true};
        f.connect();
        f.last().onDisconnect(nullptr);
        test::drainEvents();
        f.advance(1000);
        QCOMPARE(f.transports.size(), size_t(2));
        QVERIFY(f.session->isConnected());
        f.last().onDisconnect(nullptr); // dropped again before any frame
        test::drainEvents();
        f.advance(1999);
        QCOMPARE(f.transports.size(), size_t(2));
        f.advance(1);
        QCOMPARE(f.transports.size(), size_t(3));
        f.last().frame(640, 480);
        test::drainEvents();
        QCOMPARE(f.session->reconnectAttempts(), 0);
        f.outcomes = {true};
        f.last().onDisconnect(std::make_exception_ptr(RFBConnectionError::handshakeFailed(QStringLiteral("x"))));
        test::drainEvents();
        f.advance(1000); // back to the first delay
        QCOMPARE(f.transports.size(), size_t(4));
    }

    void disconnectMakesPendingWorkStale()
    {
        SessionFixture f;
        f.outcomes = {true};
        f.connect();
        SessionFakeTransport &old = f.last();
        old.onDisconnect(nullptr);
        test::drainEvents();
        f.session->disconnect();
        f.advance(10'000);
        QCOMPARE(f.transports.size(), size_t(1)); // the reconnect timer found itself stale
        QVERIFY(old.sent.contains(QStringLiteral("close")));
    }

    void staleCallbacksOfAnOldTransportIgnored()
    {
        SessionFixture f;
        f.outcomes = {true, true};
        f.connect();
        const std::shared_ptr<SessionFakeTransport> old = f.transports.front();
        f.session->reconnect(true);
        test::drainEvents();
        QCOMPARE(f.transports.size(), size_t(2));
        QVERIFY(f.session->isConnected());
        old->frame(800, 600);
        old->onResize(1024, 768);
        old->onCursor(GuestCursor{});
        old->onDisconnect(nullptr);
        test::drainEvents();
        QVERIFY(!f.session->frame().has_value());
        QVERIFY(!f.session->guestCursor().has_value());
        QCOMPARE(f.session->guestSize(), QSizeF());
        QVERIFY(f.session->isConnected());
        QVERIFY(!f.session->failureReason().has_value());
    }

    void frameAfterDisconnectNotPublished()
    {
        SessionFixture f;
        f.outcomes = {true};
        f.connect();
        f.last().frame(640, 480); // stored, delivery queued
        f.session->disconnect();
        test::drainEvents();
        QVERIFY(!f.session->frame().has_value());
    }

    // A busy GUI thread skips frames: many frames before it gets to run give one delivery of
    // the newest; the VM is marked as producing frames.
    void busyGuiThreadSkipsFrames()
    {
        SessionFixture f;
        f.outcomes = {true};
        const QUuid vm = QUuid::createUuid();
        f.connect(false, vm);
        QVERIFY(!AcceleratedDriverProbe::hasSeenFrame(vm));
        int published = 0;
        QObject::connect(f.session.get(), &VNCSession::frameChanged, f.session.get(), [&] { ++published; });
        std::thread producer([&] {
            for (int i = 1; i <= 100; ++i)
                f.last().frame(100 + i, 50);
        });
        producer.join();
        QVERIFY(AcceleratedDriverProbe::hasSeenFrame(vm));
        test::drainEvents();
        QCOMPARE(published, 1);
        QCOMPARE(f.session->frame()->width, 200);
        QCOMPARE(f.session->guestSize(), QSizeF(200, 50));
        AcceleratedDriverProbe::forgetFrames(vm);
    }

    void keyCombinationOrderAndHeldKeys()
    {
        SessionFixture f;
        f.outcomes = {true};
        f.connect();
        const GuestKey control{0xFFE3, 59}, alt{0xFFE9, 58}, del{0xFFFF, 117};
        f.session->sendKey(control, true); // held before the combination
        f.last().sent.clear();
        f.session->sendKeyCombination({control, alt, del});
        QCOMPARE(f.last().sent, (QStringList{"key ffe3 down", "key ffe9 down", "key ffff down", "key ffff up",
                                              "key ffe9 up", "key ffe3 up"}));
        QVERIFY(f.session->pressedKeys().isEmpty());
        f.last().sent.clear();
        f.session->releaseHeldKeys();
        f.session->sendKeyCombination({});
        QVERIFY(f.last().sent.isEmpty());
        // A repeated press is sent again; disconnect releases the held key and button, then
        // closes.
        f.session->sendKey(alt, true);
        f.session->sendKey(alt, true);
        f.session->sendPointer(1, 10, 20);
        f.session->disconnect();
        QCOMPARE(f.last().sent, (QStringList{"key ffe9 down", "key ffe9 down", "pointer 1 10 20", "key ffe9 up",
                                              "pointer 0 10 20", "close"}));
    }

    // Resizing for 2 s sends one request, 0.3 s after the last change of target.
    void resizingSettlesIntoOneRequest()
    {
        SessionFixture f;
        f.outcomes = {true};
        f.connect(true);
        for (int step = 0; step < 20; ++step) {
            f.session->displayAreaDidChange(QSizeF(1100 + 10 * step, 800), 1);
            f.advance(100);
        }
        QVERIFY(f.last().sizeRequests().isEmpty());
        f.advance(199); // 0.299 s after the last change
        QVERIFY(f.last().sizeRequests().isEmpty());
        f.advance(1);
        QCOMPARE(f.last().sizeRequests(), QStringList{"size 1288x800"});
        // No guest size is known, so the probe has nothing to judge and asks nothing more.
        f.advance(10'000);
        QCOMPARE(f.last().sizeRequests(), QStringList{"size 1288x800"});
    }

    void awayAndBackSendsNothing()
    {
        SessionFixture f;
        f.outcomes = {true};
        f.connect(true);
        f.last().onResize(1024, 768);
        test::drainEvents();
        f.session->displayAreaDidChange(QSizeF(1280, 800), 1);
        f.advance(300);
        QCOMPARE(f.last().sizeRequests(), QStringList{"size 1280x800"});
        f.last().onResize(1280, 800); // the guest followed: the probe ends at once
        test::drainEvents();
        QVERIFY(!f.session->resizeProbe().pending.has_value());
        f.session->displayAreaDidChange(QSizeF(1400, 900), 1);
        f.advance(100);
        f.session->displayAreaDidChange(QSizeF(1280, 800), 1);
        f.advance(10'000);
        QCOMPARE(f.last().sizeRequests(), QStringList{"size 1280x800"});
    }

    void targetEqualToGuestSizeCountsAsDelivered()
    {
        SessionFixture f;
        f.outcomes = {true};
        f.connect(true);
        f.last().frame(1280, 800);
        test::drainEvents();
        f.session->displayAreaDidChange(QSizeF(640, 400), 2);
        f.advance(300);
        QVERIFY(f.last().sizeRequests().isEmpty());
        QCOMPARE(f.session->resizeThrottle().lastDelivered, std::optional<GuestResolution>(GuestResolution{1280, 800}));
    }

    // The guest keeps its size for 5 s: asked once to return to it, with the log line.
    void probeFallsBackOnce()
    {
        SessionFixture f;
        LogCapture log;
        f.outcomes = {true};
        f.connect(true);
        f.last().onResize(1024, 768);
        test::drainEvents();
        f.session->displayAreaDidChange(QSizeF(1600, 900), 1);
        f.advance(300);
        f.advance(4999);
        QCOMPARE(f.last().sizeRequests(), QStringList{"size 1600x900"});
        f.advance(1);
        QCOMPARE(f.last().sizeRequests(), (QStringList{"size 1600x900", "size 1024x768"}));
        QVERIFY(log.contains(QStringLiteral("The guest did not follow the window's resolution (it may lack a "
                                            "resolution service); falling back to 1024x768")));
        QVERIFY(!f.session->resizeThrottle().lastDelivered.has_value());
        f.session->displayAreaDidChange(QSizeF(1600, 900), 1); // the same window asks nothing more
        f.advance(60'000);
        QCOMPARE(f.last().sizeRequests().size(), 2);
    }

    void probeEndsEarlyOnAMatchingFrame()
    {
        SessionFixture f;
        f.outcomes = {true};
        f.connect(true);
        f.last().onResize(1024, 768);
        test::drainEvents();
        f.session->displayAreaDidChange(QSizeF(1600, 900), 1);
        f.advance(2300);
        f.last().frame(1600, 900);
        test::drainEvents();
        QVERIFY(!f.session->resizeProbe().pending.has_value());
        f.advance(60'000);
        QCOMPARE(f.last().sizeRequests(), QStringList{"size 1600x900"});
    }

    // A reconnect in the middle of the wait: the old timer does nothing, and the window's size
    // goes out 0.3 s after the new connection is up.
    void reconnectMidWaitRequestsAgain()
    {
        SessionFixture f;
        f.connect(true);
        f.session->displayAreaDidChange(QSizeF(1600, 900), 1); // recorded before the connection
        f.last().connectGate.resolve({});
        test::drainEvents();
        f.advance(200);
        SessionFakeTransport &old = f.last();
        f.session->reconnect(true); // the new connect waits
        f.advance(1000);
        QVERIFY(old.sizeRequests().isEmpty());
        QVERIFY(f.last().sizeRequests().isEmpty());
        f.last().connectGate.resolve({});
        test::drainEvents();
        f.advance(299);
        QVERIFY(f.last().sizeRequests().isEmpty());
        f.advance(1);
        QCOMPARE(f.last().sizeRequests(), QStringList{"size 1600x900"});
        QVERIFY(old.sizeRequests().isEmpty());
    }

    void notFollowingOnlyRecords()
    {
        SessionFixture f;
        f.outcomes = {true};
        f.connect(false);
        f.session->displayAreaDidChange(QSizeF(1600, 900), 1);
        f.advance(10'000);
        QVERIFY(f.last().sizeRequests().isEmpty());
        QVERIFY(!f.session->resizeThrottle().latest.has_value());
    }

    // No agent connection without a socket or without sharing or drops: a missing socket is
    // logged only when a connection was tried.
    void agentOnlyWhenAsked_data()
    {
        QTest::addColumn<bool>("withSocket");
        QTest::addColumn<bool>("shares");
        QTest::addColumn<bool>("drops");
        QTest::addColumn<bool>("tried");
        QTest::newRow("no socket") << false << true << true << false;
        QTest::newRow("neither sharing nor drops") << true << false << false << false;
        QTest::newRow("sharing") << true << true << false << true;
        QTest::newRow("drops") << true << false << true << true;
    }
    void agentOnlyWhenAsked()
    {
        QFETCH(bool, withSocket);
        QFETCH(bool, shares);
        QFETCH(bool, drops);
        QFETCH(bool, tried);
        LogCapture log;
        SessionAgentFixture f;
        f.connect(shares, drops, withSocket ? std::optional<QString>(f.peer.dir.filePath("absent.sock")) : std::nullopt);
        for (int step = 0; step < 60; ++step)
            f.display.advance(200);
        const QStringList lines = log.messages(QStringLiteral("VNCSession"));
        const bool logged = std::any_of(lines.cbegin(), lines.cend(), [](const QString &line) {
            return line.startsWith(QStringLiteral("Guest agent channel unavailable: "));
        });
        QCOMPARE(logged, tried);
        QVERIFY(f.display.session->isConnected()); // the display never depends on the agent
        QVERIFY(!f.display.session->canAcceptFileDrops());
    }

    void dropsOnlyAfterCapabilities()
    {
        SessionAgentFixture f;
        QVERIFY(f.peer.start(QStringLiteral("silent")));
        const QUuid vm = QUuid::createUuid();
        f.connect(false, true, f.peer.path(), vm);
        QVERIFY(QTest::qWaitFor([&] { return f.peer.hasReceived(6); }, 20000));
        test::drainEvents();
        QVERIFY(!f.display.session->canAcceptFileDrops());
        f.display.session->sendKey(GuestKey{0xFFEB, 55}, true);
        f.display.last().sent.clear();
        QTemporaryDir files;
        f.display.session->pasteFiles({QUrl::fromLocalFile(sessionWriteFile(files, "a.txt", 10))});
        QVERIFY(f.display.last().sent.isEmpty());
        QVERIFY(f.presentations.isEmpty());
        // The channel is open and nothing answers on it: the Overview says no agent answers.
        QVERIFY(!GuestToolsRegistry::shared().state(vm).has_value());
        QVERIFY(GuestToolsRegistry::shared().isChannelOpen(vm));
        f.display.session->disconnect();
        QVERIFY(!GuestToolsRegistry::shared().isChannelOpen(vm));
    }

    // With Super held a paste taps Control first; with Shift only nothing is sent; an empty
    // list does nothing at all. Capabilities reach the registry and leave it on disconnect.
    void pasteTapsControlWithSuperHeld()
    {
        SessionAgentFixture f;
        QVERIFY(f.peer.start(QStringLiteral("tools")));
        const QUuid vm = QUuid::createUuid();
        f.connect(false, true, f.peer.path(), vm);
        QVERIFY(QTest::qWaitFor([&] { return f.display.session->canAcceptFileDrops(); }, 20000));
        QCOMPARE(GuestToolsRegistry::shared().state(vm), std::optional<GuestToolsState>(GuestToolsState{0x10000028}));
        QTemporaryDir files;
        const QUrl file = QUrl::fromLocalFile(sessionWriteFile(files, "a.txt", 10));
        f.display.session->sendKey(GuestKey{0xFFE1, 56}, true);
        f.display.last().sent.clear();
        f.display.session->pasteFiles({file});
        QVERIFY(f.display.last().sent.isEmpty());
        QCOMPARE(f.presentations.value(0), std::optional<FileDropPresentation>(FileDropPresentation{}));
        f.display.session->sendKey(GuestKey{0xFFEB, 55}, true);
        f.display.last().sent.clear();
        f.display.session->pasteFiles({});
        QVERIFY(f.display.last().sent.isEmpty());
        f.display.session->pasteFiles({file});
        QCOMPARE(f.display.last().sent, (QStringList{"key ffe3 down", "key ffe3 up"}));
        QCOMPARE(f.display.session->pressedKeys(), (QSet<GuestKey>{GuestKey{0xFFE1, 56}, GuestKey{0xFFEB, 55}}));
        f.display.session->disconnect();
        QVERIFY(!GuestToolsRegistry::shared().state(vm).has_value());
        QVERIFY(!f.display.session->fileDrop().has_value());
        QVERIFY(!f.display.session->canAcceptFileDrops());
    }

    // An error stays until the next progress replaces it; the end of the queue shows the
    // finished presentation unless an error is showing.
    void dropPresentations_data()
    {
        QTest::addColumn<bool>("lastFails");
        QTest::newRow("first fails, second succeeds") << false;
        QTest::newRow("the last file fails in the guest") << true;
    }
    void dropPresentations()
    {
        QFETCH(bool, lastFails);
        SessionAgentFixture f;
        // The guest refuses every finished file with an error status when the last one fails;
        // otherwise the first file is refused by the host at once (it does not exist).
        QMap<QString, QString> environment;
        if (lastFails)
            environment.insert(QStringLiteral("HALVANE_VDAGENT_END_STATUS"), QStringLiteral("2"));
        QVERIFY(f.peer.start(QStringLiteral("tools"), environment));
        f.connect(false, true, f.peer.path());
        QVERIFY(QTest::qWaitFor([&] { return f.display.session->canAcceptFileDrops(); }, 20000));
        QTemporaryDir files;
        const QUrl good = QUrl::fromLocalFile(sessionWriteFile(files, "good.txt", 200000));
        const QUrl missing = QUrl::fromLocalFile(files.filePath("missing.txt"));
        f.display.session->pasteFiles(lastFails ? QList<QUrl>{good} : QList<QUrl>{missing, good});
        QVERIFY(QTest::qWaitFor([&] { return f.display.session->fileDrop() && f.display.session->fileDrop()->isFinished
                                                 && (lastFails || !f.display.session->fileDrop()->isError); },
                                20000));
        test::drainEvents();
        const qsizetype firstError = std::find_if(f.presentations.cbegin(), f.presentations.cend(),
                                                  [](const auto &p) { return p && p->isError; })
                                     - f.presentations.cbegin();
        QVERIFY(firstError < f.presentations.size());
        const FileDropPresentation error = f.presentations.at(firstError).value_or(FileDropPresentation{});
        QVERIFY(error.message.has_value() && !error.progress.has_value() && error.isFinished);
        if (lastFails) {
            QCOMPARE(f.display.session->fileDrop(), std::optional<FileDropPresentation>(error));
        } else {
            QVERIFY(f.presentations.at(firstError + 1)->progress.has_value());
            QCOMPARE(f.display.session->fileDrop(),
                     std::optional<FileDropPresentation>(FileDropPresentation{std::nullopt, std::nullopt, false, true}));
        }
    }

    // Old guest tools (no file-list capability) and files on the host clipboard: one warning
    // per connection however often files are announced.
    void outdatedToolsWarnedOnce()
    {
        SessionAgentFixture f;
        QVERIFY(f.peer.start(QStringLiteral("tools"), {{QStringLiteral("HALVANE_VDAGENT_GUEST_BITS"), QStringLiteral("40")}}));
        f.connect(true, true, f.peer.path());
        QVERIFY(QTest::qWaitFor([&] { return f.display.session->canAcceptFileDrops(); }, 20000));
        QTemporaryDir files;
        for (const char *name : {"a.txt", "b.txt"}) {
            f.pasteboard.copyFiles({QUrl::fromLocalFile(sessionWriteFile(files, name, 10))});
            f.bridge.checkHostChanges();
            test::drainEvents();
        }
        const QString warning = QStringLiteral(
            "Pasting files inside Windows does nothing: its SPICE agent cannot take files from the clipboard. To "
            "copy them to the Windows desktop, drag them onto this window or press Super+V here.");
        QCOMPARE(f.presentations, (QList<std::optional<FileDropPresentation>>{
                                      FileDropPresentation{std::nullopt, warning, true, true}}));
        QVERIFY(QTest::qWaitFor([&] { return f.peer.received.filter(QRegularExpression("^7 ")).size() >= 2; }, 20000));
    }

    // The guest floods the channel while the GUI thread is busy: 256 messages wait, every
    // further one is dropped with its own log line, and the channel stays up.
    void agentBacklogIsBounded()
    {
        LogCapture log;
        SessionAgentFixture f;
        QVERIFY(f.peer.start(QStringLiteral("tools"), {{QStringLiteral("HALVANE_VDAGENT_GUEST_GRABS"), QStringLiteral("300")}}));
        f.connect(true, false, f.peer.path());
        // The guest's first text grab has been handled once the host asks for its text.
        QVERIFY(QTest::qWaitFor([&] { return f.peer.hasReceived(8); }, 20000));
        test::drainEvents();
        const QString dropped = QStringLiteral("Guest agent message backlog over the limit; dropping one");
        // A host copy makes the guest answer with 300 grabs; this thread handles nothing meanwhile.
        f.pasteboard.copyText(QStringLiteral("host"));
        f.bridge.checkHostChanges();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (log.messages(QStringLiteral("VNCSession")).count(dropped) < 44 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QCOMPARE(log.messages(QStringLiteral("VNCSession")).count(dropped), 44);
        const int requestsBefore = int(f.peer.received.filter(QRegularExpression("^8 ")).size());
        test::drainEvents();
        QCOMPARE(log.messages(QStringLiteral("VNCSession")).count(dropped), 44);
        QVERIFY(f.display.session->guestAgentCapabilities() != 0);
        // The kept grabs were handled: the host asked for the guest's text again.
        QVERIFY(QTest::qWaitFor([&] { return f.peer.received.filter(QRegularExpression("^8 ")).size() > requestsBefore; }, 20000));
    }

    // Real QEMU over VNC: virtio-gpu takes the size request, but with no guest driver the
    // screen keeps its size, so the probe asks for the old size after 5 s; QEMU restarted on
    // the same sockets is found again by the automatic reconnect.
    void realQemuProbeAndReconnect()
    {
        if (test::qemuSystemProgram().isEmpty())
            QSKIP("qemu-system-aarch64 is not installed");
        QTemporaryDir dir;
        test::QemuDisplayGuest qemu;
        QVERIFY2(qemu.start(dir.path(), test::QemuDisplayGuest::Display::vnc, QStringLiteral("virtio-gpu-pci")),
                 qPrintable(qemu.errorText()));
        LogCapture log;
        ManualClock clock;
        VNCSession session(nullptr, clock);
        VNCSession::ConnectArguments arguments;
        arguments.channel = GuestDisplayChannel::vnc(qemu.vncSocketPath());
        arguments.followsWindowSize = true;
        session.connect(arguments);
        QVERIFY(QTest::qWaitFor([&] { return session.frame().has_value(); }, 30000));
        const QSizeF before = session.guestSize();
        QVERIFY(before.width() > 0 && before.height() > 0);
        session.displayAreaDidChange(QSizeF(1600, 900), 1);
        clock.advance(milliseconds(300));
        test::drainEvents();
        QCOMPARE(session.resizeProbe().pending->target, (GuestResolution{1600, 900}));
        clock.advance(milliseconds(5000));
        test::drainEvents();
        QVERIFY(log.contains(QStringLiteral("The guest did not follow the window's resolution (it may lack a "
                                            "resolution service); falling back to %1x%2")
                                 .arg(int(before.width()))
                                 .arg(int(before.height()))));

        QVERIFY(qemu.start(dir.path(), test::QemuDisplayGuest::Display::vnc, QStringLiteral("virtio-gpu-pci")));
        QVERIFY(QTest::qWaitFor([&] { return !session.isConnected(); }, 30000));
        QCOMPARE(session.reconnectAttempts(), 1);
        const int generation = session.generation();
        clock.advance(milliseconds(1000));
        QVERIFY(session.generation() > generation);
        // The new connection's attempts are paced by the same clock.
        QVERIFY(QTest::qWaitFor([&] {
            clock.advance(milliseconds(200));
            return session.frame().has_value() && session.reconnectAttempts() == 0;
        }, 30000));
        QVERIFY(session.isConnected());
        session.disconnect();
    }
};

HALVANE_TEST_MAIN(TestVncSession)

#include "tst_vncsession.moc"
