/*
 * Tests RFBConnection, a VNC client, against two kinds of server: a helper process started with
 * QProcess whose behaviour is chosen by the HALVANE_RFB_FAULT environment variable, and the
 * in-process RfbTestServer wrapped by Streaming. Each test connects, writes raw RFB server bytes
 * and compares what the client sends back byte for byte, as spaced hex so a mismatch prints
 * readably. Recorder collects the frame, resize and disconnect callbacks behind one mutex, which
 * the test thread also takes while polling with qWaitFor. Many tests check that a connection
 * reports exactly one disconnect however it ends.
 */
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "engine/qemu/vnc/RFBConnection.h"
#include "engine/qemu/vnc/RFBRectangle.h"
#include "support/RfbTestServer.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <mutex>

#include <zlib.h>

using namespace halvane;
using halvane::test::RfbTestServer;

namespace {

// Spaces only group fields for reading and are removed first, so "02 00 0009" yields the four
// bytes 02 00 00 09.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Big-endian 16-bit field as RFB writes it: be16(0x1234) gives 0x12 then 0x34. The char casts keep
// only the low 8 bits of each part, so be16(70000) would give 0x11 0x70.
QByteArray be16(unsigned v)
{
    return QByteArray(1, char(v >> 8)) + QByteArray(1, char(v & 0xFF));
}

// Rectangle header of a FramebufferUpdate, 12 bytes: x, y, width and height as 16-bit fields, then
// the encoding as 32 bits. A negative encoding wraps through quint32 into two's complement, so
// -223 becomes ff ff ff 21.
QByteArray rect(unsigned x, unsigned y, unsigned w, unsigned h, qint32 encoding)
{
    QByteArray bytes = be16(x) + be16(y) + be16(w) + be16(h);
    appendBigEndian(bytes, quint32(encoding));
    return bytes;
}

// FramebufferUpdate header, 4 bytes: type 0, one padding byte, then the rectangle count. Its
// length is why updateCutAtEveryByte expects the incremental request once byte index 3 has been
// written.
QByteArray updateHeader(unsigned count)
{
    return hex("0000") + be16(count);
}

// Full-screen update request built with RFBClientMessage's own encoder, so these tests check the
// field values rather than the message layout; Streaming and the reads below take it as 10 bytes.
QByteArray requestRfbConnection(bool incremental, unsigned w, unsigned h)
{
    return RFBClientMessage{RFBClientMessage::FramebufferUpdateRequest{incremental, 0, 0, w, h}}
        .encoded();
}

// What the connection reported, from its own thread.
struct Recorder
{
    // Guards every list below: the callbacks append from the connection's thread while the test
    // reads through the accessors.
    std::mutex mutex;
    QList<GuestDisplayImage> frames;
    QList<QSize> resizes;
    QList<ErrorInfo> disconnects;
    // Kept alongside disconnects so that a clean end can be told from a failure without relying on
    // what ErrorInfo::from makes of a null pointer.
    QList<bool> disconnectHadError;

    // Every test calls this before connect, so no callback is missed; each handler only appends
    // under the lock.
    void attach(RFBConnection &connection)
    {
        connection.setOnFrame([this](const GuestDisplayImage &image) {
            std::lock_guard lock(mutex);
            frames.append(image);
        });
        connection.setOnResize([this](int w, int h) {
            std::lock_guard lock(mutex);
            resizes.append(QSize(w, h));
        });
        connection.setOnDisconnect([this](std::exception_ptr error) {
            std::lock_guard lock(mutex);
            disconnects.append(ErrorInfo::from(error));
            disconnectHadError.append(bool(error));
        });
    }
    qsizetype frameCount()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    qsizetype disconnectCount()
    {
        std::lock_guard lock(mutex);
        return disconnects.size();
    }
    QList<QSize> resizeList()
    {
        std::lock_guard lock(mutex);
        return resizes;
    }
    // Returns a default image when nothing has arrived; callers first wait for frameCount.
    GuestDisplayImage lastFrame()
    {
        std::lock_guard lock(mutex);
        return frames.isEmpty() ? GuestDisplayImage{} : frames.last();
    }
    // QList::value gives a default ErrorInfo when no disconnect was recorded, rather than indexing
    // out of range.
    ErrorInfo firstDisconnect()
    {
        std::lock_guard lock(mutex);
        return disconnects.value(0);
    }
};

// A connection streaming from an in-process server that finished the handshake.
struct Streaming
{
    // The connect task is created first, then the server accepts and runs its side of the
    // handshake, and runTask waits for the client's side to finish. The 10 bytes read last are the
    // first, non-incremental update request, so a test's later reads see only the traffic it
    // provokes.
    explicit Streaming(quint16 width = 64, quint16 height = 48) : server(width, height)
    {
        recorder.attach(connection);
        Task<void> task = connection.connect(server.path(), 5);
        handshake = server.acceptAndHandshake();
        test::runTask(task);
        initialRequest = server.read(10);
    }

    // Built with the size that the handshake announces; because members are destroyed in reverse
    // order, it outlives the connection.
    RfbTestServer server;
    RFBConnection connection;
    Recorder recorder;
    QByteArray handshake;
    QByteArray initialRequest;
};

// Turns a throwing call into its user-facing description so that test rows can compare error
// strings directly; a call that returns normally yields the sentinel "(no error)", which handshake
// expects for connecting rows.
QString errorText(const std::function<void()> &body)
{
    try {
        body();
    } catch (const std::exception &error) {
        return ErrorInfo::from(error).description;
    }
    return QStringLiteral("(no error)");
}

// The helper may have ended before we ask.
bool finished(QProcess &process)
{
    // The state is checked first because waitForFinished returns false for a process that is not
    // running.
    return process.state() == QProcess::NotRunning || process.waitForFinished(5000);
}

// Most failures carry this prefix, some stream errors included; the unsupported-encoding,
// oversized-rectangle, zlib and palette errors below come without it.
const QString handshakePrefix =
    QStringLiteral("The VM display connection could not be established. ");

} // namespace

class TestRfbConnection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row gives the helper's fault mode, the tight preference, the expected error text and
    // the exact bytes the helper logged from the client. An empty clientBytes skips the byte
    // check.
    void handshake_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<bool>("preferTight");
        QTest::addColumn<QString>("error"); // empty: connects
        QTest::addColumn<QByteArray>("clientBytes");

        // SetEncodings with nine entries. tightFirst holds the same nine and differs only in the
        // order of the first three, which is the only byte difference that preferTight makes in
        // these rows.
        const QByteArray preferred =
            hex("02 00 0009 00000001 00000000 00000007 00000010 fffffecc ffffff21 ffffff11 "
                "fffffefe ffffff05");
        const QByteArray tightFirst =
            hex("02 00 0009 00000001 00000007 00000010 00000000 fffffecc ffffff21 ffffff11 "
                "fffffefe ffffff05");
        // Bytes common to every connecting row: the 3.8 version reply, one byte for the security
        // choice and one for ClientInit, then SetPixelFormat for 32-bit BGRA.
        const QByteArray start = QByteArray("RFB 003.008\n") + hex("01 01") +
                                 RFBClientMessage{RFBClientMessage::SetPixelFormat{
                                                      RFBPixelFormat::bgra32}}
                                     .encoded();
        const QByteArray firstRequest = requestRfbConnection(false, 64, 48);
        QTest::newRow("version 3.8, preferred encodings")
            << QByteArray() << false << QString() << start + preferred + firstRequest;
        QTest::newRow("HalvaneVNCPreferTight set: tight first")
            << QByteArray() << true << QString() << start + tightFirst + firstRequest;
        // Servers offering 3.3 or 3.7 still get the 3.8 reply and the same byte stream as a 3.8
        // server.
        QTest::newRow("version 3.3 answered with 3.8")
            << QByteArray("version:RFB 003.003\n") << false << QString()
            << start + preferred + firstRequest;
        QTest::newRow("version 3.7 answered with 3.8")
            << QByteArray("version:RFB 003.007\n") << false << QString()
            << start + preferred + firstRequest;
        // A newer major version is refused before the client writes anything that is compared.
        QTest::newRow("version 4.1 refused")
            << QByteArray("version:RFB 004.001\n") << false
            << handshakePrefix + "Unexpected protocol version: RFB 004.001\n" << QByteArray();
        QTest::newRow("security types 2 and 1 select None")
            << QByteArray("security:0201") << false << QString() << start + preferred + firstRequest;
        QTest::newRow("security type 2 alone")
            << QByteArray("security:02") << false
            << handshakePrefix +
                   "The VM display requires authentication, which Halvane does not configure."
            << QByteArray("RFB 003.008\n");
        // A 10-byte reason is shown as sent, after the prefix, while a 5000-byte one is replaced
        // by a generic message without being read; the two rows bracket the longest reason that is
        // read.
        QTest::newRow("no security types, 10-byte reason")
            << QByteArray("reason:10") << false << handshakePrefix + QString(10, 'r')
            << QByteArray("RFB 003.008\n");
        QTest::newRow("no security types, 5000-byte reason not read")
            << QByteArray("reason:5000") << false
            << handshakePrefix + "The VM display refused the connection." << QByteArray("RFB 003.008\n");
        QTest::newRow("security result failed")
            << QByteArray("result-fail") << false
            << handshakePrefix + "The VM display rejected the connection."
            << QByteArray("RFB 003.008\n") + hex("01");
        // A 4096-byte desktop name passes and 4097 fails as a malformed ServerInit. By then the
        // client has sent only its version, security choice and ClientInit.
        QTest::newRow("name of 4096 bytes") << QByteArray("name:4096") << false << QString()
                                            << start + preferred + firstRequest;
        QTest::newRow("name of 4097 bytes")
            << QByteArray("name:4097") << false << handshakePrefix + "Malformed ServerInit."
            << QByteArray("RFB 003.008\n") + hex("01 01");
        // Depends on the 300 ms handshake read timeout set in handshake(); the expected message
        // carries the errno value EAGAIN.
        QTest::newRow("server stalls: read times out")
            << QByteArray("stall") << false
            << handshakePrefix + QStringLiteral("Read failed (errno %1).").arg(EAGAIN) << QByteArray();
        QTest::newRow("server closes during handshake")
            << QByteArray("close") << false << QStringLiteral("The VM display connection was closed.")
            << QByteArray();
        // Width 8193 is refused with no prefix, after ClientInit; 8192x8192 passes, and the first
        // update request then covers all 8192x8192.
        QTest::newRow("server size 8193 wide refused")
            << QByteArray("size:8193x10") << false
            << QStringLiteral("The VM display sent an oversized rectangle (8193x10).")
            << QByteArray("RFB 003.008\n") + hex("01 01");
        QTest::newRow("server size 8192 square accepted")
            << QByteArray("size:8192x8192") << false << QString()
            << start + preferred + requestRfbConnection(false, 8192, 8192);
    }

    // Runs one handshake row against the helper process, then checks the error text, the client's
    // logged bytes and the disconnect count.
    void handshake()
    {
        QFETCH(QByteArray, mode);
        QFETCH(bool, preferTight);
        QFETCH(QString, error);
        QFETCH(QByteArray, clientBytes);

        // The preference is read from UserDefaults, so it is set before the connection is created
        // and removed at the end of the row.
        UserDefaults::standard().setValue(RFBConnection::preferTightKey, preferTight);
        QTemporaryDir dir;
        const QString socketPath = dir.filePath("v.sock");
        const QString logPath = dir.filePath("client.bin");
        QProcess server;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The helper takes its fault mode from the environment and writes every byte the client
        // sends to the log file that is compared below.
        env.insert("HALVANE_RFB_FAULT", QString::fromLatin1(mode));
        env.insert("HALVANE_RFB_FAULT_LOG", logPath);
        server.setProcessEnvironment(env);
        server.start(test::helperProgram("rfb_fault_server"), {socketPath});
        // The helper's first output is taken to mean that it is listening, so connect does not
        // race the creation of the socket.
        QVERIFY(server.waitForReadyRead(5000));

        RFBConnection connection;
        Recorder recorder;
        recorder.attach(connection);
        // Short timeout so that the stall row fails in 300 ms rather than the 5000 ms default
        // checked in defaultHandshakeTimeout.
        connection.setHandshakeReadTimeout(std::chrono::milliseconds(300));
        const QString got = errorText([&] { test::runTask(connection.connect(socketPath, 5)); });
        if (error.isEmpty()) {
            QCOMPARE(got, QStringLiteral("(no error)"));
            // Closing a connected session produces the one disconnect callback counted below.
            connection.close();
        } else {
            QCOMPARE(got, error);
        }
        // The stalling helper is killed so that finished() does not have to wait for it.
        if (mode == "stall")
            server.kill();
        QVERIFY(finished(server));
        if (!clientBytes.isEmpty()) {
            QFile log(logPath);
            QVERIFY(log.open(QIODevice::ReadOnly));
            QCOMPARE(log.readAll().toHex(' '), clientBytes.toHex(' '));
        }
        // A failed connect reports only through its exception.
        QTest::qWait(20);
        // A connect that succeeded and was then closed gives exactly one disconnect, a failed one
        // gives none; the short wait above lets a late callback from the connection's thread land
        // before the count.
        QCOMPARE(recorder.disconnectCount(), error.isEmpty() ? 1 : 0);
        UserDefaults::standard().removeValue(RFBConnection::preferTightKey);
    }

    void defaultHandshakeTimeout()
    {
        RFBConnection connection;
        // Defaults with nothing set: a 5 s handshake read timeout and a 5120x2160 resolution
        // limit.
        QCOMPARE(connection.handshakeReadTimeout(), std::chrono::milliseconds(5000));
        QCOMPARE(connection.maximumGuestResolution(), (GuestResolution{5120, 2160}));
    }

    void connectFailures()
    {
        QTemporaryDir dir;
        // 104 bytes: refused before any attempt.
        QString longPath = dir.path() + "/";
        longPath += QString(104 - longPath.toUtf8().size(), 'p');
        QCOMPARE(longPath.toUtf8().size(), 104);
        RFBConnection connection;
        QCOMPARE(errorText([&] { test::runTask(connection.connect(longPath, 5)); }),
                 QStringLiteral("The VM display socket path is too long (104 bytes, limit 104): ") +
                     longPath);
        // 103 bytes: tried, nothing listens.
        longPath.chop(1);
        // A short time-out keeps the failing attempts brief; the message names the path that was
        // tried.
        QCOMPARE(errorText([&] { test::runTask(connection.connect(longPath, 0.3)); }),
                 QStringLiteral("Could not connect to the VM display at %1.").arg(longPath));
        // A time-out of 0 makes no attempt.
        QCOMPARE(errorText([&] { test::runTask(connection.connect(longPath, 0)); }),
                 QStringLiteral("Could not connect to the VM display at %1.").arg(longPath));
    }

    // connect keeps trying while no socket exists: after 300 ms the task is still pending, and
    // starting the helper then lets that same task complete within its time-out of 5.
    void connectRetriesUntilTheServerListens()
    {
        QTemporaryDir dir;
        const QString socketPath = dir.filePath("late.sock");
        QProcess server;
        RFBConnection connection;
        Task<void> task = connection.connect(socketPath, 5);
        QTest::qWait(300); // a few attempts fail first
        QVERIFY(!task.isDone());
        server.start(test::helperProgram("rfb_fault_server"), {socketPath});
        QVERIFY(server.waitForReadyRead(5000));
        test::runTask(task);
        connection.close();
        QVERIFY(finished(server));
    }

    // close() during a pending connect makes connect throw the closed-connection error and yields
    // one disconnect; a second close() adds none.
    void closeDuringConnectAndUnconnected()
    {
        QTemporaryDir dir;
        RFBConnection connection;
        Recorder recorder;
        recorder.attach(connection);
        Task<void> task = connection.connect(dir.filePath("none.sock"), 5);
        connection.close();
        QCOMPARE(errorText([&] { test::runTask(task); }),
                 QStringLiteral("The VM display connection was closed."));
        QVERIFY(QTest::qWaitFor([&] { return recorder.disconnectCount() == 1; }, 2000));
        connection.close();
        QTest::qWait(50);
        QCOMPARE(recorder.disconnectCount(), 1);
        // The disconnect from close() counts as clean: either its ErrorInfo has an empty domain or
        // it was built from a null exception.
        QVERIFY(!recorder.disconnects[0].domain.size() || !recorder.disconnectHadError[0]);
    }

    // A raw 4x2 update: the client answers with an incremental request for the same area, and the
    // frame keeps the order of the pixel bytes.
    void firstRequestAndRawFrame()
    {
        Streaming s(4, 2);
        QCOMPARE(s.initialRequest.toHex(' '), requestRfbConnection(false, 4, 2).toHex(' '));
        QByteArray pixels;
        // Eight 4-byte BGRA pixels; the fourth byte holds the pixel index, so a kept byte would be
        // visible.
        for (int i = 0; i < 8; ++i)
            pixels += QByteArray::fromHex("102030") + QByteArray(1, char(i));
        QVERIFY(s.server.write(updateHeader(1) + rect(0, 0, 4, 2, 0) + pixels));
        QCOMPARE(s.server.read(10).toHex(' '), requestRfbConnection(true, 4, 2).toHex(' '));
        QVERIFY(QTest::qWaitFor([&] { return s.recorder.frameCount() == 1; }, 2000));
        // Pixel (3,1) is the eighth, with bytes 10 20 30 07: the first byte lands in the lowest 8
        // bits and the third in bits 16 to 23, giving 0xFF302010.
        const GuestDisplayImage image = s.recorder.lastFrame();
        QCOMPARE(image.width, 4);
        QCOMPARE(image.pixel(3, 1), 0xFF302010u); // unused byte becomes 0xFF
    }

    // A server that sends its last update and closes at once: the update is still shown.
    void lastUpdateBeforeTheServerCloses()
    {
        Streaming s(4, 2);
        QByteArray pixels;
        for (int i = 0; i < 8; ++i)
            pixels += QByteArray::fromHex("40506000");
        QVERIFY(s.server.write(updateHeader(1) + rect(0, 0, 4, 2, 0) + pixels));
        // The server closes right after the write; the frame must still arrive even though the
        // disconnect is counted first.
        s.server.closeClient();
        QVERIFY(QTest::qWaitFor([&] { return s.recorder.disconnectCount() == 1; }, 2000));
        QVERIFY(QTest::qWaitFor([&] { return s.recorder.frameCount() == 1; }, 2000));
        QCOMPARE(s.recorder.lastFrame().pixel(0, 0), 0xFF605040u); // blue, green, red, unused
    }

    // An update cut at every byte: nothing is taken before the piece is complete, the
    // incremental request leaves with the header, one frame at the end.
    void updateCutAtEveryByte()
    {
        Streaming s(2, 2);
        // 36 bytes: the 4-byte header, a raw 1x1 rectangle at (0,0) with 4 pixel bytes, and a
        // copy-rect rectangle at (1,1) whose two 16-bit fields give the source (0,0).
        const QByteArray update = updateHeader(2) + rect(0, 0, 1, 1, 0) + hex("01020300") +
                                  rect(1, 1, 1, 1, 1) + be16(0) + be16(0);
        for (qsizetype i = 0; i < update.size(); ++i) {
            QVERIFY(s.server.write(update.mid(i, 1)));
            if (i == 3) // the header is complete: the request comes before any rectangle
                QCOMPARE(s.server.read(10, 2000).toHex(' '), requestRfbConnection(true, 2, 2).toHex(' '));
            else
                QCOMPARE(s.server.readAvailable(i < 3 ? 30 : 5), QByteArray());
            // No frame may appear before the last byte, so a partial rectangle is never drawn.
            if (i + 1 < update.size())
                QCOMPARE(s.recorder.frameCount(), 0);
        }
        QVERIFY(QTest::qWaitFor([&] { return s.recorder.frameCount() == 1; }, 2000));
        // The source pixel had bytes 01 02 03 00, so the copy reads 0xFF030201.
        QCOMPARE(s.recorder.lastFrame().pixel(1, 1), 0xFF030201u); // copied from (0,0)
    }

    void updatesWithoutPixels_data()
    {
        QTest::addColumn<QByteArray>("update");
        QTest::addColumn<int>("frames");
        // Frames are counted per update: a copy rect alone produces one, while cursor, key
        // acknowledgement and empty updates produce none.
        QTest::newRow("zero rectangles") << updateHeader(0) << 0;
        QTest::newRow("copy rect only") << updateHeader(1) + rect(0, 0, 1, 1, 1) + be16(1) + be16(1) << 1;
        // 1x1 cursor: 4 pixel bytes, then one mask byte, all consumed without producing a frame.
        QTest::newRow("cursor only") << updateHeader(1) + rect(0, 0, 1, 1, -239) + QByteArray(4, 'c') + hex("80") << 0;
        QTest::newRow("key acknowledgement only") << updateHeader(1) + rect(0, 0, 0, 0, -258) << 0;
        // A bell and two ServerCutText messages come before the update: one of length 3, and one
        // whose length field 0xfffffffb, -5 as a signed value, is followed by five bytes. The
        // update after them is read correctly only if exactly those five bytes are skipped.
        QTest::newRow("bell and cut text between updates")
            << hex("02") + hex("03 000000 00000003") + "abc" + hex("03 000000 fffffffb") + "12345" +
                   updateHeader(1) + rect(0, 0, 1, 1, 1) + be16(0) + be16(0)
            << 1;
    }

    void updatesWithoutPixels()
    {
        QFETCH(QByteArray, update);
        QFETCH(int, frames);
        Streaming s(2, 2);
        QVERIFY(s.server.write(update));
        QCOMPARE(s.server.read(10).toHex(' '), requestRfbConnection(true, 2, 2).toHex(' '));
        // Gives the connection's thread time to deliver any frame before the count.
        QTest::qWait(50);
        QCOMPARE(int(s.recorder.frameCount()), frames);
        QCOMPARE(s.server.readAvailable(50), QByteArray()); // exactly one request
        QCOMPARE(s.recorder.disconnectCount(), 0);
    }

    // Updates that reach the client together (it is behind) are all shown, but the server is
    // asked again only twice: with the first header, and once after the last, since a server
    // merges incremental requests for the same area.
    void updatesWaitingTogetherAskOnce()
    {
        Streaming s(2, 2);
        QByteArray updates;
        for (int i = 0; i < 3; ++i)
            updates += updateHeader(1) + rect(0, 0, 1, 1, 0) + QByteArray(3, char(i + 1)) + hex("00");
        QVERIFY(s.server.write(updates));
        const QByteArray request = requestRfbConnection(true, 2, 2);
        // 20 bytes are exactly two requests: one sent with the first header, one after the last.
        QCOMPARE(s.server.read(20).toHex(' '), QByteArray(request + request).toHex(' '));
        QVERIFY(QTest::qWaitFor([&] { return s.recorder.frameCount() == 3; }, 2000));
        QCOMPARE(s.recorder.lastFrame().pixel(0, 0), 0xFF030303u);
        QCOMPARE(s.server.readAvailable(50), QByteArray());
    }

    void resizes_data()
    {
        QTest::addColumn<QByteArray>("rectangle");
        QTest::addColumn<bool>("resized");
        // A desktop-size rectangle reports a resize only when its size is non-zero and differs
        // from the current 4x2.
        QTest::newRow("same size") << rect(0, 0, 4, 2, -223) << false;
        QTest::newRow("zero width") << rect(0, 0, 0, 2, -223) << false;
        QTest::newRow("new size") << rect(0, 0, 8, 6, -223) << true;
        // The extended form carries a screen count of 1, three padding bytes, and one 16-byte
        // screen entry.
        QTest::newRow("extended new size") << rect(0, 0, 8, 6, -308) + hex("01 000000") + QByteArray(16, '\0') << true;
    }

    void resizes()
    {
        QFETCH(QByteArray, rectangle);
        QFETCH(bool, resized);
        Streaming s(4, 2);
        QVERIFY(s.server.write(updateHeader(1) + rectangle));
        QCOMPARE(s.server.read(10).toHex(' '), requestRfbConnection(true, 4, 2).toHex(' '));
        // On a resize, a non-incremental request for the whole new 8x6 area follows the
        // incremental one for the old 4x2 area.
        if (resized) {
            QCOMPARE(s.server.read(10).toHex(' '), requestRfbConnection(false, 8, 6).toHex(' '));
            QCOMPARE(s.recorder.resizeList(), QList<QSize>{QSize(8, 6)});
        }
        QCOMPARE(s.server.readAvailable(50), QByteArray());
        if (!resized)
            QCOMPARE(s.recorder.resizeList(), QList<QSize>());
    }

    void desktopSizeSupport_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("result 0") << 0 << true;
        QTest::newRow("result 4 counts as acceptance") << 4 << true;
        QTest::newRow("result 1 rejects") << 1 << false;
        QTest::newRow("result 3 rejects") << 3 << false;
    }

    void desktopSizeSupport()
    {
        QFETCH(int, result);
        QFETCH(bool, accepted);
        LogCapture log;
        // Checks when SetDesktopSize is sent: held until the server first announces support, then
        // sent at once if the server accepted, or never again if it refused.
        Streaming s(4, 2);
        // Held while support is unknown; only the last one.
        s.connection.requestGuestResolution({100, 100});
        s.connection.requestGuestResolution({800, 600});
        QCOMPARE(s.server.readAvailable(100), QByteArray());
        // The server's first announcement (reason 0) makes it supported.
        QVERIFY(s.server.write(updateHeader(1) + rect(0, 0, 4, 2, -308) + hex("01 000000") +
                               QByteArray(16, '\0')));
        // SetDesktopSize is 24 bytes here. It follows the incremental request, and only 800x600 is
        // sent because the held 100x100 was replaced.
        const QByteArray setSize = RFBClientMessage{RFBClientMessage::SetDesktopSize{800, 600}}.encoded();
        QCOMPARE(s.server.read(10 + 24).toHex(' '), QByteArray(requestRfbConnection(true, 4, 2) + setSize).toHex(' '));
        // The server's answer to our request.
        QVERIFY(s.server.write(updateHeader(1) + rect(1, quint16(result), 4, 2, -308) +
                               hex("01 000000") + QByteArray(16, '\0')));
        QCOMPARE(s.server.read(10).toHex(' '), requestRfbConnection(true, 4, 2).toHex(' '));
        s.connection.requestGuestResolution({1024, 768});
        const QByteArray later = s.server.readAvailable(200);
        // Once accepted, a new resolution goes out at once without waiting for another update.
        if (accepted) {
            QCOMPARE(later.toHex(' '),
                     (RFBClientMessage{RFBClientMessage::SetDesktopSize{1024, 768}}.encoded().toHex(' ')));
        } else {
            QCOMPARE(later, QByteArray());
            QVERIFY(log.contains(QStringLiteral("VNC server does not accept resolution changes "
                                                "(result=%1); keeping the picture scaled to fit")
                                     .arg(result)));
            // Sticky: a later announcement does not bring it back.
            QVERIFY(s.server.write(updateHeader(1) + rect(0, 0, 4, 2, -308) + hex("01 000000") +
                                   QByteArray(16, '\0')));
            QCOMPARE(s.server.read(10).toHex(' '), requestRfbConnection(true, 4, 2).toHex(' '));
            s.connection.requestGuestResolution({640, 480});
            QCOMPARE(s.server.readAvailable(200), QByteArray());
        }
    }

    void keys()
    {
        Streaming s(4, 2);
        const GuestKey a{0x61, 0x00};            // scan code 0x1E
        const GuestKey noKeysym{0, 0x7E};        // up arrow, scan code 0xC8
        const GuestKey nothing{0, 0x34};         // no keysym, no scan code
        const GuestKey onlyKeysym{0xffbe, 0x7A}; // F1 keysym, scan code 0x3B
        // Before the server acknowledges extended key events, only keys with a keysym are sent, as
        // plain KeyEvents; noKeysym and nothing produce no bytes.
        s.connection.sendKey(a, true);
        s.connection.sendKey(noKeysym, true);
        s.connection.sendKey(nothing, true);
        QCOMPARE(s.server.readAvailable(200).toHex(' '),
                 (RFBClientMessage{RFBClientMessage::KeyEvent{true, 0x61}}.encoded().toHex(' ')));
        // A zero-size rectangle in the key-acknowledgement encoding switches the connection to
        // extended key events.
        QVERIFY(s.server.write(updateHeader(1) + rect(0, 0, 0, 0, -258)));
        QCOMPARE(s.server.read(10).toHex(' '), requestRfbConnection(true, 4, 2).toHex(' '));
        // Polled because the flag is set when the connection's thread handles the rectangle.
        QVERIFY(QTest::qWaitFor([&] { return s.connection.hasExtendedKeyEvents(); }, 2000));
        s.connection.sendKey(a, false);
        s.connection.sendKey(noKeysym, true);
        s.connection.sendKey(nothing, true);
        s.connection.sendKey(onlyKeysym, true);
        // y = 70000 is sent as ffff, so it is clamped to 0xFFFF, not truncated, which would give
        // 0x1170.
        s.connection.sendPointer(0x04, 3, 70000);
        // After acknowledgement each key goes as an extended event carrying the scan code in its
        // comment above, a release included; nothing, with neither keysym nor scan code, is still
        // dropped.
        const QByteArray expected =
            RFBClientMessage{RFBClientMessage::QemuExtendedKeyEvent{false, 0x61, 0x1E}}.encoded() +
            RFBClientMessage{RFBClientMessage::QemuExtendedKeyEvent{true, 0, 0xC8}}.encoded() +
            RFBClientMessage{RFBClientMessage::QemuExtendedKeyEvent{true, 0xffbe, 0x3B}}.encoded() +
            hex("05 04 0003 ffff");
        QCOMPARE(s.server.read(expected.size()).toHex(' '), expected.toHex(' '));
    }

    void streamFailures_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error"); // empty: ended without error
        // Each row's bytes end the stream with the given error; the names describe the fault that
        // each byte string carries.
        QTest::newRow("colour map") << hex("01") << handshakePrefix + "The VM display sent an unexpected colour map.";
        QTest::newRow("unknown type 9") << hex("09") << handshakePrefix + "Unknown message type 9 from the VM display.";
        // Clipboard lengths of 16 MiB + 1 and 0x80000000 are both refused; exactly 16 MiB is
        // skipped in cutTextOfExactly16MiBIsSkipped.
        QTest::newRow("cut text of 16 MiB + 1")
            << hex("03 000000 01000001") << handshakePrefix + "The VM display sent an oversized clipboard message.";
        QTest::newRow("cut text of -2^31") << hex("03 000000 80000000")
                                          << handshakePrefix + "The VM display sent an oversized clipboard message.";
        QTest::newRow("hextile rectangle") << updateHeader(1) + rect(0, 0, 1, 1, 5)
                                           << QStringLiteral("The VM display sent an unsupported encoding (5).");
        QTest::newRow("desktop size over 8192")
            << updateHeader(1) + rect(0, 0, 8193, 8, -223)
            << QStringLiteral("The VM display sent an oversized rectangle (8193x8).");
        // -3 is zlib's Z_DATA_ERROR, raised on the four bytes following the ZRLE length.
        QTest::newRow("broken zrle data")
            << updateHeader(1) + rect(0, 0, 1, 1, 16) + hex("00000004 ffffffff")
            << QStringLiteral("ZRLE zlib error -3");
        QTest::newRow("tight palette index out of range")
            << updateHeader(1) + rect(0, 0, 1, 1, 7) + hex("40 01 02 000000 000000 000000 05")
            << QStringLiteral("Tight palette index out of range");
    }

    void streamFailures()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        LogCapture log;
        Streaming s(4, 2);
        QVERIFY(s.server.write(bytes));
        QVERIFY(QTest::qWaitFor([&] { return s.recorder.disconnectCount() == 1; }, 2000));
        QCOMPARE(s.recorder.firstDisconnect().description, error);
        // Each parse failure is logged twice with the same text: once when parsing fails and once
        // when the connection ends.
        QVERIFY(log.contains(QStringLiteral("VNC stream parse failed: ") + error));
        QVERIFY(log.contains(QStringLiteral("VNC connection ended: ") + error));
        // The client closes its own end after a failure; a later close() adds no second
        // disconnect.
        QVERIFY(s.server.clientClosed());
        s.connection.close();
        QTest::qWait(20);
        QCOMPARE(s.recorder.disconnectCount(), 1);
    }

    void cutTextOfExactly16MiBIsSkipped()
    {
        Streaming s(4, 2);
        // A clipboard message of exactly 16 MiB is skipped and is followed by an empty update; the
        // request that follows shows the stream stayed aligned. The 10 s read allows for moving 16
        // MiB.
        QVERIFY(s.server.write(hex("03 000000 01000000") + QByteArray(16 << 20, 'x') +
                               updateHeader(0)));
        QCOMPARE(s.server.read(10, 10000).toHex(' '), requestRfbConnection(true, 4, 2).toHex(' '));
        QCOMPARE(s.recorder.disconnectCount(), 0);
    }

    void outputCap()
    {
        // Exactly 1 MiB of output is taken even when nothing has been written yet.
        {
            Streaming s(4, 2);
            // An 8-byte ClientCutText header plus (1<<20)-8 one-byte characters is exactly 1 MiB,
            // the most the connection takes.
            s.connection.send(RFBClientMessage{
                RFBClientMessage::ClientCutText{QString((1 << 20) - 8, 'a')}});
            QCOMPARE(s.server.read(1 << 20, 10000).size(), qsizetype(1 << 20));
            QCOMPARE(s.recorder.disconnectCount(), 0);
        }
        // One byte more ends the connection.
        {
            Streaming s(4, 2);
            // One more character makes 1 MiB + 1 byte, so this single send ends the connection.
            s.connection.send(RFBClientMessage{
                RFBClientMessage::ClientCutText{QString((1 << 20) - 7, 'a')}});
            QVERIFY(QTest::qWaitFor([&] { return s.recorder.disconnectCount() == 1; }, 5000));
            QCOMPARE(s.recorder.firstDisconnect().description,
                     handshakePrefix + "The VM display stopped accepting input.");
        }
        // A server that stops reading: the backlog grows past the kernel's buffers and the cap.
        {
            Streaming s(4, 2);
            // Half-MiB messages every 5 ms until a disconnect, at most 200 of them (100 MiB);
            // since the server never reads, the backlog must pass the cap.
            for (int i = 0; i < 200 && s.recorder.disconnectCount() == 0; ++i) {
                s.connection.send(RFBClientMessage{
                    RFBClientMessage::ClientCutText{QString(512 * 1024, 'b')}});
                QTest::qWait(5);
            }
            QVERIFY(QTest::qWaitFor([&] { return s.recorder.disconnectCount() == 1; }, 10000));
            QCOMPARE(s.recorder.firstDisconnect().description,
                     handshakePrefix + "The VM display stopped accepting input.");
        }
    }

    void oneDisconnectWhateverTheEnd()
    {
        {
            // Two close() calls followed by the server's close still give one disconnect, without
            // error.
            Streaming s;
            s.connection.close();
            s.connection.close();
            QVERIFY(s.server.clientClosed());
            s.server.closeClient();
            QTest::qWait(50);
            QCOMPARE(s.recorder.disconnectCount(), 1);
            QVERIFY(!s.recorder.disconnectHadError[0]);
        }
        {
            // The server closes first: one clean disconnect, and the later close() adds none.
            Streaming s;
            s.server.closeClient();
            QVERIFY(QTest::qWaitFor([&] { return s.recorder.disconnectCount() == 1; }, 2000));
            QVERIFY(!s.recorder.disconnectHadError[0]);
            s.connection.close();
            QTest::qWait(50);
            QCOMPARE(s.recorder.disconnectCount(), 1);
        }
        {
            // A reset by the peer (unread data at its close) is a read failure.
            Streaming s;
            // The key event leaves unread bytes at the server. With SO_LINGER of {1, 0}, its close
            // then sends a reset instead of a normal shutdown.
            s.connection.send(RFBClientMessage{RFBClientMessage::KeyEvent{true, 1}});
            QTest::qWait(50);
            linger hard{1, 0};
            ::setsockopt(s.server.clientDescriptor(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            s.server.closeClient();
            QVERIFY(QTest::qWaitFor([&] { return s.recorder.disconnectCount() == 1; }, 2000));
        }
    }

    void faultServerStreams_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<QString>("error");
        // The helper writes an update one byte at a time and pixel (1,1) must come out as
        // 0xFF302010.
        QTest::newRow("update written one byte at a time") << QByteArray("split") << QString();
        // A ZRLE length of 0xffffffff is refused with the oversized-rectangle error for the 1x1
        // rectangle, not a length-specific message.
        QTest::newRow("zrle length 0xffffffff") << QByteArray("badlength")
                                                << QStringLiteral("The VM display sent an oversized rectangle (1x1).");
    }

    void faultServerStreams()
    {
        QFETCH(QByteArray, mode);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString socketPath = dir.filePath("v.sock");
        QProcess server;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HALVANE_RFB_FAULT", QString::fromLatin1(mode));
        server.setProcessEnvironment(env);
        server.start(test::helperProgram("rfb_fault_server"), {socketPath});
        QVERIFY(server.waitForReadyRead(5000));
        RFBConnection connection;
        Recorder recorder;
        recorder.attach(connection);
        // No client log is taken here; only the stream after connect is checked.
        test::runTask(connection.connect(socketPath, 5));
        if (error.isEmpty()) {
            QVERIFY(QTest::qWaitFor([&] { return recorder.frameCount() == 1; }, 5000));
            QCOMPARE(recorder.lastFrame().pixel(1, 1), 0xFF302010u);
            connection.close();
        } else {
            QVERIFY(QTest::qWaitFor([&] { return recorder.disconnectCount() == 1; }, 5000));
            QCOMPARE(recorder.firstDisconnect().description, error);
        }
        QVERIFY(finished(server));
    }
};

HALVANE_TEST_MAIN(TestRfbConnection)
#include "tst_rfbconnection.moc"
