/*
 * Exercises GuestInputService::perform against a fake engine and a recording display transport,
 * with a ManualClock so pauses and timeouts are stepped by hand. DisplayEngine hands out whichever
 * display handle the test sets. The connector from recordingConnector returns the shared
 * RecordingTransport along with a connect task whose behaviour the test picks. The transport logs
 * each key and pointer event and each close, so tests can check pacing, refusals before
 * connecting, connection failures and cancellation, and that every perform closes the transport
 * once. realQemu replays a plan against a real QEMU over VNC or D-Bus and reads QEMU's input
 * trace.
 */
#include "support/UnavailableQEMUEngine.h"
#include "engine/qemu/vnc/RFBConnection.h"
#include "models/VMRecord.h"
#include "engine/qemu/vnc/HostFramebufferCapture.h"
#include "services/guest/GuestInputPlan.h"
#include "services/guest/GuestInputService.h"
#include "support/EngineDecorator.h"
#include "support/QemuPeers.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>
#include <QTest>

using namespace halvane;
using InputError = GuestInputService::InputError;
using Action = GuestInputAction;

namespace {

// Each call gets a fresh id, and the path is never created on disk.
std::shared_ptr<VMRecord> makeVM(const QString &name, VMOSType os = VMOSType::windows)
{
    VMRecord::Fields fields;
    fields.id = QUuid::createUuid();
    fields.name = name;
    fields.osType = os;
    fields.vmPath = QStringLiteral("/nonexistent/") + name;
    return std::make_shared<VMRecord>(fields);
}

// An engine that runs no VM but answers the display handle the test gives it.
class DisplayEngine final : public test::EngineDecorator
{
public:
    // Wraps the shared unavailable engine, so every call it does not override goes there; only
    // displayHandle is answered here.
    DisplayEngine() : EngineDecorator(UnavailableQEMUEngine::shared()) {}
    std::optional<GuestDisplayHandle> handle;
    // Returns handle as set, whatever the id; an empty handle plays a VM that is not running (see
    // refusedBeforeConnecting).
    std::optional<GuestDisplayHandle> displayHandle(const QUuid &) override { return handle; }
};

GuestDisplayHandle handleFor(GuestDisplaySource source)
{
    GuestDisplayHandle handle;
    handle.name = QStringLiteral("Win");
    handle.os = VMOSType::windows;
    handle.source = std::move(source);
    return handle;
}

// A display connection that notes what is sent and how often it was closed.
class RecordingTransport final : public GuestDisplayTransport
{
public:
    // How connectRecording behaves: deliver an 800×600 frame, deliver nothing, throw a socket
    // error, or report a disconnect before any frame.
    enum class Connect { withFrame, withoutFrame, refused, dropped };

    Connect behaviour = Connect::withFrame;
    FrameCallback onFrame;
    DisconnectCallback onDisconnect;
    QStringList sent;
    // Every test expects exactly one close after perform ends, whether it succeeded, failed or was
    // cancelled.
    int closeCount = 0;

    void setOnFrame(FrameCallback callback) override { onFrame = std::move(callback); }
    void setOnResize(ResizeCallback) override {}
    void setOnDisconnect(DisconnectCallback callback) override { onDisconnect = std::move(callback); }
    void setOnCursor(CursorCallback) override {}
    void sendPointer(quint8 buttonMask, int x, int y) override
    {
        sent.append(QStringLiteral("pointer %1 %2,%3").arg(buttonMask).arg(x).arg(y));
    }
    void sendKey(GuestKey key, bool down) override
    {
        sent.append(QStringLiteral("key %1 %2").arg(key.keysym, 0, 16).arg(down ? "down" : "up"));
    }
    void close() override { ++closeCount; }
    void requestGuestResolution(GuestResolution) override {}
    GuestResolution maximumGuestResolution() const override { return {}; }
};

Task<void> connectRecording(RecordingTransport *transport)
{
    // Stands in for the connect step. The frame callback installed by the service receives one
    // white 800×600 image, which is where the 800×600 screen size the tests expect comes from.
    switch (transport->behaviour) {
    case RecordingTransport::Connect::withFrame: {
        GuestDisplayImage image;
        image.width = 800;
        image.height = 600;
        image.bytesPerLine = 800 * 4;
        // 4 bytes per pixel: 800 × 600 × 4 = 1,920,000 bytes, matching bytesPerLine × height.
        image.pixels = QByteArray(800 * 600 * 4, '\xff');
        transport->onFrame(image);
        break;
    }
    case RecordingTransport::Connect::withoutFrame:
        break;
    case RecordingTransport::Connect::refused:
        // Thrown from inside the task, so perform sees a failed connect and passes the error's
        // description through.
        throw RFBConnectionError::socketUnavailable(QStringLiteral("/run/v.sock"));
    case RecordingTransport::Connect::dropped:
        // Reports a disconnect before any frame has arrived.
        transport->onDisconnect(nullptr);
        break;
    }
    co_return;
}

// Returns the description of the Error the action throws, or an empty string if it throws none.
QString errorText(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Error &error) {
        return error.description();
    }
    return {};
}

// qemu-system-aarch64 under TCG with a virtio GPU, a USB keyboard and tablet, its VNC server
// on a Unix socket and the input layer's trace points on standard error.
class QemuDisplayPeer final : public test::ChildPeer
{
public:
    // A guest without a driver whose screen is offered over VNC (`dbus` false) or over D-Bus with
    // QMP at `socketPath`. The input trace goes to `logPath`; standard error is the test's own.
    bool start(bool dbus, const QString &socketPath, const QString &logPath)
    {
        // -nodefaults with no serial or monitor leaves only the listed GPU, USB controller,
        // keyboard and tablet; the key, button and absolute and relative motion trace points are
        // written to logPath by -D.
        QStringList arguments{"-M", "virt", "-cpu", "max", "-accel", "tcg", "-m", "256", "-nodefaults",
                              "-serial", "none", "-monitor", "none", "-device", "virtio-gpu-pci", "-device",
                              "qemu-xhci", "-device", "usb-kbd", "-device", "usb-tablet", "-trace",
                              "input_event_key_*", "-trace", "input_event_btn", "-trace", "input_event_abs",
                              "-trace", "input_event_rel", "-D", logPath};
        // The peer-to-peer D-Bus display is reached through the QMP socket at socketPath;
        // otherwise VNC listens on that Unix socket and no local window opens.
        if (dbus)
            arguments += {"-display", "dbus,p2p=yes", "-qmp", "unix:" + socketPath + ",server=on,wait=off"};
        else
            arguments += {"-display", "none", "-vnc", "unix:" + socketPath};
        // Returns false only if the process cannot be started; readiness is checked later by
        // waiting for the socket.
        return startProcess(test::qemuSystemProgram(), arguments);
    }
};

} // namespace

class TestGuestInputService : public QObject
{
    Q_OBJECT

    DisplayEngine m_engine;
    // One transport per test, created in init and returned by every connector call, so the test
    // can inspect what the service sent.
    std::shared_ptr<RecordingTransport> m_transport;
    // Counts connector calls, so refusals can prove no connection was attempted.
    int m_connections = 0;

    GuestInputService::Connector recordingConnector()
    {
        return [this](const GuestDisplaySource &, double timeout) {
            ++m_connections;
            // QCOMPARE returns from the enclosing function on failure, which cannot compile inside
            // a lambda that returns a DisplayConnection, so the check runs in its own void lambda.
            // The service must ask for a 10-second timeout.
            [&] { QCOMPARE(timeout, 10.0); }();
            // The connect task keeps only the raw pointer; m_transport keeps the object alive for
            // the whole test.
            RecordingTransport *transport = m_transport.get();
            return GuestInputService::DisplayConnection{m_transport, [transport] { return connectRecording(transport); }};
        };
    }

private Q_SLOTS:
    void init()
    {
        m_transport = std::make_shared<RecordingTransport>();
        m_connections = 0;
        // The default handle is a VNC source; individual tests replace or clear it.
        m_engine.handle = handleFor(GuestDisplaySource::vnc(QStringLiteral("/run/v.sock")));
    }

    void emptyPlanWaitsAndReportsTheSize()
    {
        ManualClock clock;
        GuestInputService service(m_engine, Logger(GuestInputService::LogCategory), &clock, recordingConnector());
        LogCapture log;
        Task<GuestScreenSize> performing = service.perform({}, makeVM(QStringLiteral("Win 11")));
        test::drainEvents();
        // Even an empty plan waits: at 99 ms the task is pending and the transport still open, and
        // one more millisecond completes it, so perform waits 100 ms after the last action before
        // reporting the frame size and closing.
        clock.advance(std::chrono::milliseconds(99));
        test::drainEvents();
        QVERIFY(!performing.isDone());
        QCOMPARE(m_transport->closeCount, 0);
        clock.advance(std::chrono::milliseconds(1));
        QCOMPARE(test::runTask(performing), (GuestScreenSize{800, 600}));
        QVERIFY(m_transport->sent.isEmpty());
        QCOMPARE(m_transport->closeCount, 1);
        // The log line counts the actions in the plan, here 0.
        QVERIFY(log.contains(QStringLiteral("Sent 0 input actions to Win 11"), GuestInputService::LogCategory));
    }

    void planIsPlayedInOrderAtItsPace()
    {
        ManualClock clock;
        GuestInputService service(m_engine, Logger(GuestInputService::LogCategory), &clock, recordingConnector());
        QList<Action> plan = GuestInputPlan::typing(QStringLiteral("A"));
        plan += {Action::pointer(1, 799, 599), Action::pause(50), Action::pointer(0, 799, 599)};
        Task<GuestScreenSize> performing = service.perform(plan, makeVM(QStringLiteral("Win")));
        test::drainEvents();
        // The first key goes out at once; each later action waits out the 12 ms pause before it.
        QCOMPARE(m_transport->sent, QStringList{"key ffe1 down"});
        clock.advance(std::chrono::milliseconds(12));
        test::drainEvents();
        QCOMPARE(m_transport->sent, (QStringList{"key ffe1 down", "key 41 down"}));
        // Steps time 12 ms at a time until done, at most 100 steps (1.2 s), enough for the
        // remaining pauses, the 50 ms pause and the closing wait.
        for (int i = 0; i < 100 && !performing.isDone(); ++i) {
            clock.advance(std::chrono::milliseconds(12));
            test::drainEvents();
        }
        QCOMPARE(test::runTask(performing), (GuestScreenSize{800, 600}));
        // The 50 ms pause sits between the two pointer events but sends nothing itself.
        QCOMPARE(m_transport->sent, (QStringList{"key ffe1 down", "key 41 down", "key 41 up", "key ffe1 up",
                                                 "pointer 1 799,599", "pointer 0 799,599"}));
        QCOMPARE(m_transport->closeCount, 1);
    }

    void positionsOutsideTheScreen_data()
    {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        // Valid positions are 0 to 799 by 0 to 599 on the 800×600 frame, so 800 and 600 are just
        // outside, as are -1 and -5.
        QTest::newRow("right edge") << 800 << 0;
        QTest::newRow("above") << 0 << -1;
        QTest::newRow("left") << -5 << 10;
        QTest::newRow("bottom edge") << 0 << 600;
    }

    void positionsOutsideTheScreen()
    {
        QFETCH(int, x);
        QFETCH(int, y);
        ManualClock clock;
        GuestInputService service(m_engine, Logger(GuestInputService::LogCategory), &clock, recordingConnector());
        QList<Action> plan = GuestInputPlan::combination(QStringLiteral("ctrl+c"));
        // The bad pointer comes last, after a valid combination and pointer move, yet nothing is
        // sent: the whole plan is checked against the screen size before playing, and the
        // transport is still closed once.
        plan += {Action::pointer(0, 10, 10), Action::pointer(1, x, y)};
        const QString message =
            errorText([&] { test::runTask(service.perform(plan, makeVM(QStringLiteral("Win")))); });
        QCOMPARE(message, QStringLiteral("(%1, %2) is outside the guest screen, which is 800×600 pixels. Coordinates "
                                         "are pixels of the image screenshot returns.")
                              .arg(x)
                              .arg(y));
        QVERIFY(m_transport->sent.isEmpty());
        QCOMPARE(m_transport->closeCount, 1);
    }

    void refusedBeforeConnecting_data()
    {
        QTest::addColumn<int>("situation");
        QTest::addColumn<QString>("message");
        QTest::newRow("stopped") << 0
                                 << "VM 'Office PC' is not running, so there is no display to send input to. Start it "
                                    "first with start_vm.";
        QTest::newRow("virtualization framework")
            << 1
            << "Keyboard and mouse input is only available for Windows VMs; drive 'Office PC' with exec_shell "
               "instead.";
        QTest::newRow("negative pause") << 2 << "An input plan cannot hold a negative pause (-1 ms).";
    }

    void refusedBeforeConnecting()
    {
        QFETCH(int, situation);
        QFETCH(QString, message);
        ManualClock clock;
        GuestInputService service(m_engine, Logger(GuestInputService::LogCategory), &clock, recordingConnector());
        QList<Action> plan = GuestInputPlan::typing(QStringLiteral("x"));
        // 0 clears the handle (VM stopped), 1 gives a virtualization source, 2 appends a negative
        // pause; each must fail before the connector runs.
        if (situation == 0)
            m_engine.handle.reset();
        else if (situation == 1)
            m_engine.handle = handleFor(GuestDisplaySource::virtualization(nullptr));
        else
            plan.append(Action::pause(-1));
        QCOMPARE(errorText([&] { test::runTask(service.perform(plan, makeVM(QStringLiteral("Office PC")))); }),
                 message);
        // No connector call means each refusal happened before any display connection was
        // attempted.
        QCOMPARE(m_connections, 0);
    }

    void connectionFailuresPassThrough_data()
    {
        QTest::addColumn<int>("behaviour");
        QTest::addColumn<QString>("message");
        QTest::newRow("no frame in time") << int(RecordingTransport::Connect::withoutFrame)
                                          << "The VM display did not produce a frame in time.";
        QTest::newRow("socket unavailable") << int(RecordingTransport::Connect::refused)
                                            << RFBConnectionError::socketUnavailable("/run/v.sock").description();
        QTest::newRow("dropped before a frame") << int(RecordingTransport::Connect::dropped)
                                                << "The VM display connection was closed.";
    }

    void connectionFailuresPassThrough()
    {
        QFETCH(int, behaviour);
        QFETCH(QString, message);
        ManualClock clock;
        GuestInputService service(m_engine, Logger(GuestInputService::LogCategory), &clock, recordingConnector());
        m_transport->behaviour = RecordingTransport::Connect(behaviour);
        Task<GuestScreenSize> performing =
            service.perform(GuestInputPlan::typing(QStringLiteral("x")), makeVM(QStringLiteral("Win")));
        test::drainEvents();
        // 9,999 ms is just under the 10 s connect timeout. The refused and dropped cases have
        // already failed by then, while the no-frame case is still pending and times out after one
        // more millisecond.
        clock.advance(std::chrono::milliseconds(9'999));
        test::drainEvents();
        if (m_transport->behaviour == RecordingTransport::Connect::withoutFrame) {
            QVERIFY(!performing.isDone());
            clock.advance(std::chrono::milliseconds(1));
        }
        QCOMPARE(errorText([&] { test::runTask(performing); }), message);
        QVERIFY(m_transport->sent.isEmpty());
        // Nothing is sent when the connect fails, but the transport is still closed once.
        QCOMPARE(m_transport->closeCount, 1);
    }

    void cancellingStopsThePlan()
    {
        ManualClock clock;
        GuestInputService service(m_engine, Logger(GuestInputService::LogCategory), &clock, recordingConnector());
        Task<GuestScreenSize> performing =
            service.perform(GuestInputPlan::typing(QStringLiteral("ab")), makeVM(QStringLiteral("Win")));
        test::drainEvents();
        // After 12 ms, 'a' down, its pause and 'a' up have gone out; cancelling then stops before
        // 'b', and advancing the clock another second sends nothing more.
        clock.advance(std::chrono::milliseconds(12));
        test::drainEvents();
        performing.cancel();
        test::drainEvents();
        clock.advance(std::chrono::seconds(1));
        bool cancelled = false;
        try {
            test::runTask(performing);
        } catch (const CancelledError &) {
            cancelled = true;
        }
        QVERIFY(cancelled);
        QCOMPARE(m_transport->sent, (QStringList{"key 61 down", "key 61 up"}));
        // Cancellation still closes the transport exactly once.
        QCOMPARE(m_transport->closeCount, 1);
    }

    void realQemu_data()
    {
        QTest::addColumn<bool>("dbus");
        QTest::newRow("vnc") << false;
        QTest::newRow("dbus") << true;
    }

    void realQemu()
    {
        QFETCH(bool, dbus);
        if (test::qemuSystemProgram().isEmpty())
            QSKIP("qemu-system-aarch64 is not installed");
        QTemporaryDir folder;
        const QString socket = folder.filePath(dbus ? QStringLiteral("q.sock") : QStringLiteral("v.sock"));
        QemuDisplayPeer qemu;
        const QString log = folder.filePath(QStringLiteral("trace.log"));
        QVERIFY(qemu.start(dbus, socket, log));
        // Waits up to 20 s for QEMU to open its socket before connecting.
        QVERIFY(test::waitForListeningSocket(socket, 20'000));
        m_engine.handle = handleFor(dbus ? GuestDisplaySource::dbus(socket) : GuestDisplaySource::vnc(socket));
        // No clock or connector is passed, so the service uses its own defaults and real time.
        GuestInputService service(m_engine, Logger(GuestInputService::LogCategory));
        QList<Action> plan = GuestInputPlan::typing(QStringLiteral("Hi"));
        // A button 1 press and release at (10, 20) between moves should show up as one left press
        // and one release in the trace.
        plan += {Action::pointer(0, 10, 20), Action::pause(12), Action::pointer(1, 10, 20), Action::pause(12),
                 Action::pointer(0, 10, 20), Action::pause(12)};
        plan += GuestInputPlan::combination(QStringLiteral("ctrl+alt+del"));
        // Real TCG emulation is slow, so the run gets up to 60 s.
        const GuestScreenSize size =
            test::runTask(service.perform(plan, makeVM(QStringLiteral("Win"))), std::chrono::seconds(60));
        // QEMU's placeholder screen while no guest driver has set a mode.
        QCOMPARE(size, (GuestScreenSize{640, 480}));

        QByteArray trace;
        QVERIFY(QTest::qWaitFor(
            [&] {
                QFile file(log);
                trace = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                // Polls the log for up to 10 s until all 12 expected key lines are present.
                return trace.count("input_event_key_") >= 12;
            },
            10'000));
        // VNC delivers QEMU key codes, D-Bus PC scan codes; QEMU's trace names the key either way
        // ("key qcode h, down 1" or "key number 0x23 [h], down 1").
        QStringList keys;
        QStringList buttons;
        // The offsets 10 and 7 skip the 'key qcode ' and 'button ' prefixes; for number lines, the
        // name inside the brackets is joined to the text after ']'.
        for (const QByteArray &line : trace.split('\n')) {
            if (line.contains("input_event_key_qcode")) {
                keys.append(QString::fromLatin1(line.mid(line.indexOf("key qcode ") + 10)));
            } else if (line.contains("input_event_key_number")) {
                const qsizetype open = line.indexOf('[');
                const qsizetype close = line.indexOf(']', open);
                keys.append(QString::fromLatin1(line.mid(open + 1, close - open - 1) + line.mid(close + 1)));
            } else if (line.contains("input_event_btn"))
                buttons.append(QString::fromLatin1(line.mid(line.indexOf("button ") + 7)));
        }
        QCOMPARE(keys, (QStringList{"shift, down 1", "h, down 1", "h, down 0", "shift, down 0", "i, down 1",
                                    "i, down 0", "ctrl, down 1", "alt, down 1", "delete, down 1", "delete, down 0",
                                    "alt, down 0", "ctrl, down 0"}));
        QCOMPARE(buttons, (QStringList{"left, down 1", "left, down 0"}));
        // QEMU must still be running after the plan, so the input, including Ctrl+Alt+Del, did not
        // end the process.
        QVERIFY(qemu.isRunning());
    }
};

HALVANE_TEST_MAIN(TestGuestInputService)

#include "tst_guestinputservice.moc"
