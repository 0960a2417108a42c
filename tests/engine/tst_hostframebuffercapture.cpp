// The one-shot capture: which of frame, connect failure, loss, time-out and cancellation ends
// the wait. (The PNG and real QEMU pictures are checked with Qt's image reader in
// tests/views/tst_guestscreencapture.cpp.)

#include "core/async/Completion.h"
#include "core/errors/Error.h"
#include "engine/qemu/vnc/HostFramebufferCapture.h"
#include "engine/qemu/vnc/RFBConnection.h"
#include "support/TestSupport.h"

#include <QTest>

#include <memory>

using namespace halvane;

namespace {

// Builds a test image whose rows are padded: bytesPerLine is width * 4 + 8, so a 2-pixel-wide
// image has 16-byte rows holding 8 bytes of pixels. Each pixel depends on seed, x and y, so images
// with different seeds or sizes differ.
GuestDisplayImage captureTestImage(int width, int height, quint32 seed)
{
    GuestDisplayImage image;
    image.width = width;
    image.height = height;
    image.bytesPerLine = qsizetype(width) * 4 + 8; // padded rows
    image.pixels = QByteArray(image.bytesPerLine * height, '\0');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Only the low three bytes of value are stored. The fourth byte is set to 0xFF
            // separately, so every pixel is opaque.
            const quint32 value = (seed + quint32(x) * 2654435761u + quint32(y) * 40503u) | 0xFF000000u;
            // A row starts at y * bytesPerLine, not y * width * 4, so the 8 padding bytes at the
            // end of each row stay zero.
            uchar *pixel = reinterpret_cast<uchar *>(image.pixels.data()) + y * image.bytesPerLine + x * 4;
            pixel[0] = uchar(value);
            pixel[1] = uchar(value >> 8);
            pixel[2] = uchar(value >> 16);
            pixel[3] = 0xFF;
        }
    }
    return image;
}

// A transport the test drives by hand; connect() waits for `connectGate`.
class CaptureFakeTransport final : public GuestDisplayTransport
{
public:
    FrameCallback onFrame;
    DisconnectCallback onDisconnect;
    // The test resolves or rejects this to decide how the connect step ends.
    Completion<std::monostate> connectGate;
    int closeCount = 0;

    void setOnFrame(FrameCallback callback) override { onFrame = std::move(callback); }
    void setOnResize(ResizeCallback) override {}
    void setOnDisconnect(DisconnectCallback callback) override { onDisconnect = std::move(callback); }
    void setOnCursor(CursorCallback) override {}
    void sendPointer(quint8, int, int) override {}
    void sendKey(GuestKey, bool) override {}
    void close() override { ++closeCount; }
    void requestGuestResolution(GuestResolution) override {}
    GuestResolution maximumGuestResolution() const override { return {5120, 2160}; }
};

// The connect step of the fake transport. It ends when the gate resolves, and with the gate's
// error when it is rejected.
Task<void> captureFakeConnect(Completion<std::monostate> gate)
{
    co_await gate;
}

// Takes the gate out of the transport first, so the returned closure holds only the gate and not
// the transport pointer.
std::function<Task<void>()> captureConnectFor(const std::shared_ptr<CaptureFakeTransport> &transport)
{
    const Completion<std::monostate> gate = transport->connectGate;
    return [gate] { return captureFakeConnect(gate); };
}

// Runs the task to its end. Returns the Error's description, or an empty string when the task ends
// with an image. Exceptions not derived from Error pass through.
QString captureErrorText(Task<GuestDisplayImage> &task)
{
    try {
        test::runTask(task);
    } catch (const Error &error) {
        return error.description();
    }
    return {};
}

} // namespace

class TestHostFramebufferCapture : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Two frames arrive after connecting. The result is the first one (2x2), and the transport is
    // left open.
    void firstOfTwoFramesWins()
    {
        ManualClock clock;
        auto transport = std::make_shared<CaptureFakeTransport>();
        Task<GuestDisplayImage> waiting =
            HostFramebufferCapture::firstFrame(transport, 10, captureConnectFor(transport), clock);
        // Connect is resolved and pending work is drained before any frame is sent.
        transport->connectGate.resolve({});
        test::drainEvents();
        transport->onFrame(captureTestImage(2, 2, 1));
        transport->onFrame(captureTestImage(3, 3, 2));
        const GuestDisplayImage image = test::runTask(waiting);
        QCOMPARE(image.width, 2);
        QCOMPARE(transport->closeCount, 0); // closing is the caller's
    }

    // Each row gives the event the test triggers, the time-out in seconds, and the expected error
    // text. A connect failure or a disconnect ends the wait before a 10 s time-out. A time-out of
    // zero or less ends it without the clock moving.
    void outcomes_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<double>("timeout");
        QTest::addColumn<QString>("expected");
        const QString timedOut = QStringLiteral("The VM display did not produce a frame in time.");
        QTest::newRow("connect failure beats the time-out")
            << "connect fails" << 10.0 << RFBConnectionError::socketUnavailable("/run/v.sock").description();
        QTest::newRow("end without error before a frame")
            << "silent end" << 10.0 << QStringLiteral("The VM display connection was closed.");
        QTest::newRow("end with error") << "end with error" << 10.0
                                        << RFBConnectionError::handshakeFailed("bad").description();
        QTest::newRow("time-out 0 while connecting") << "nothing" << 0.0 << timedOut;
        QTest::newRow("negative time-out counts as 0") << "nothing" << -5.0 << timedOut;
        QTest::newRow("frame after the time-out") << "frame after 10 s" << 10.0 << timedOut;
    }
    void outcomes()
    {
        QFETCH(QString, event);
        QFETCH(double, timeout);
        QFETCH(QString, expected);
        ManualClock clock;
        auto transport = std::make_shared<CaptureFakeTransport>();
        Task<GuestDisplayImage> waiting =
            HostFramebufferCapture::firstFrame(transport, timeout, captureConnectFor(transport), clock);
        test::drainEvents();
        if (event == "connect fails") {
            transport->connectGate.reject(RFBConnectionError::socketUnavailable("/run/v.sock"));
        } else if (event == "silent end") {
            // A null exception stands for an end without error, which maps to the "closed" text.
            transport->onDisconnect(nullptr);
        } else if (event == "end with error") {
            transport->onDisconnect(std::make_exception_ptr(RFBConnectionError::handshakeFailed("bad")));
        } else if (event == "nothing") {
            // No time passes here, yet a 0 or negative time-out still ends the wait.
            clock.advance(Milliseconds(0));
        } else {
            // At 9,999 ms the wait is still open. The last millisecond reaches 10 s, and the frame
            // sent after that does not change the time-out result.
            clock.advance(Milliseconds(9999));
            test::drainEvents();
            QVERIFY(!waiting.isDone());
            clock.advance(Milliseconds(1));
            transport->onFrame(captureTestImage(2, 2, 1));
        }
        test::drainEvents();
        QVERIFY(waiting.isDone());
        QCOMPARE(captureErrorText(waiting), expected);
    }

    // Cancels while connect is still pending, with the time-out as the only timer. The task must
    // end with CancelledError and its timer must be removed, so no later time-out fires.
    void cancellationEndsTheWaitAndTheTimer()
    {
        ManualClock clock;
        auto transport = std::make_shared<CaptureFakeTransport>();
        Task<GuestDisplayImage> waiting =
            HostFramebufferCapture::firstFrame(transport, 10, captureConnectFor(transport), clock);
        test::drainEvents();
        QCOMPARE(clock.pendingTimerCount(), 1);
        waiting.cancel();
        test::drainEvents();
        QVERIFY(waiting.isDone());
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(waiting));
        QCOMPARE(clock.pendingTimerCount(), 0);
    }

    void captureGivesTheConnectError()
    {
        // Refused before any attempt, long before the time-out.
        const QString path = QStringLiteral("/tmp/") + QString(120, QLatin1Char('s'));
        // The path is 125 characters ("/tmp/" plus 120), which exceeds
        // RFBConnection::socketPathLimit. This test uses the real connection, not the fake
        // transport or clock.
        Task<QByteArray> capturing = HostFramebufferCapture::capturePNG(GuestDisplayChannel::vnc(path), 10);
        QString text;
        try {
            test::runTask(capturing);
        } catch (const Error &error) {
            text = error.description();
        }
        QCOMPARE(text, RFBConnectionError::socketPathTooLong(path, RFBConnection::socketPathLimit).description());
    }

};

HALVANE_TEST_MAIN(TestHostFramebufferCapture)

#include "tst_hostframebuffercapture.moc"
