// The RFB client against the VNC servers of X: TigerVNC's Xvnc and x11vnc on Xvfb, with a
// picture of smooth gradients (Tight's gradient filter, ZRLE's raw and RLE tiles) and a
// few-coloured window (palettes). Every frame must equal the server's screen as "xwd -root"
// writes it.

#include "core/settings/UserDefaults.h"
#include "engine/qemu/vnc/RFBConnection.h"
#include "support/DisplayFrameRecorder.h"
#include "support/RfbRecordingProxy.h"
#include "support/RfbStreamSummary.h"
#include "support/TestSupport.h"
#include "support/XServer.h"
#include "support/Xwd.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>
#include <mutex>

#include <unistd.h>

using namespace halvane;
using halvane::test::DisplayFrameRecorder;
using halvane::test::RfbRecordingProxy;
using halvane::test::RfbStreamSummary;
using halvane::test::XServer;
using halvane::test::XwdImage;

namespace {

// Used for the server geometry and for the full-screen update request.
constexpr int screenWidth = 320;
constexpr int screenHeight = 240;

// Smooth gradients with a few hard edges.
QByteArray gradientPicture(int width, int height)
{
    // Red rises with x and green with y. Blue switches between two ramps on a 40×30 checkerboard,
    // which gives the hard edges.
    QList<quint32> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const quint32 r = quint32(x * 255 / width);
            const quint32 g = quint32(y * 255 / height);
            const quint32 b = quint32((x / 40 + y / 30) % 2 ? 200 - y / 2 : 40 + x / 3) & 0xFF;
            pixels.append(r << 16 | g << 8 | b);
        }
    }
    // The result is an xwd file, which xwud later shows on the server's screen.
    return XwdImage::write(width, height, pixels);
}

} // namespace

class TestRfbXServers : public QObject
{
    Q_OBJECT

    std::map<QString, std::unique_ptr<XServer>> m_servers;

    // Starts one X server per kind and reuses it; a failed start leaves an empty slot, so a later
    // call tries again. Xvnc serves VNC itself, while the other kind runs x11vnc against an Xvfb.
    XServer *server(const QString &kind)
    {
        std::unique_ptr<XServer> &slot = m_servers[kind];
        if (slot)
            return slot.get();
        auto s = std::make_unique<XServer>();
        const int number = XServer::freeDisplayNumber();
        s->display = QStringLiteral(":%1").arg(number);
        const QString geometry = QStringLiteral("%1x%2").arg(screenWidth).arg(screenHeight);
        if (kind == "Xvnc") {
            // With -rfbport -1, only the Unix socket is used.
            s->start("/usr/bin/Xvnc", {s->display, "-rfbunixpath", s->socketPath(), "-rfbport", "-1",
                                       "-SecurityTypes", "None", "-geometry", geometry, "-depth",
                                       "24", "-nolisten", "tcp"});
            if (!s->waitForDisplay())
                return nullptr;
        } else {
            s->start("/usr/bin/Xvfb", {s->display, "-screen", "0", geometry + "x24", "-nolisten", "tcp"});
            if (!s->waitForDisplay())
                return nullptr;
            s->start("/usr/bin/x11vnc", {"-display", s->display, "-unixsock", s->socketPath(),
                                         "-rfbport", "0", "-forever", "-shared", "-nopw", "-quiet"});
            (void)test::waitForListeningSocket(s->socketPath(), 10000);
        }
        const QString picture = s->dir.filePath("gradient.xwd");
        QFile file(picture);
        // The 200×150 picture at 0,0 and the 100×100 logo at 210,120 do not overlap and both fit
        // the 320×240 screen.
        if (!file.open(QIODevice::WriteOnly) || !file.write(gradientPicture(200, 150)))
            return nullptr;
        file.close();
        s->start("/usr/bin/xwud", {"-in", picture, "-geometry", "+0+0"});
        s->start("/usr/bin/xlogo", {"-geometry", "100x100+210+120"});
        // Both windows are up when the screen has stopped changing.
        QByteArray previous;
        // Polls the root window every 100 ms, up to 50 times. It stops once two dumps match after
        // the first five rounds; otherwise it goes on after about 5 seconds anyway.
        for (int i = 0; i < 50; ++i) {
            QTest::qWait(100);
            const QByteArray now = s->run("/usr/bin/xwd", {"-root", "-silent"});
            if (!now.isEmpty() && now == previous && i > 5)
                break;
            previous = now;
        }
        slot = std::move(s);
        return slot.get();
    }

private Q_SLOTS:
    void initTestCase()
    {
        for (const char *program : {"/usr/bin/Xvnc", "/usr/bin/x11vnc", "/usr/bin/Xvfb",
                                    "/usr/bin/xwd", "/usr/bin/xwud", "/usr/bin/xlogo",
                                    "/usr/bin/xdpyinfo"}) {
            if (!QFile::exists(program))
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(program)));
        }
    }

    void cleanupTestCase() { m_servers.clear(); }

    void framesEqualTheScreen_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<qint32>("encoding");
        // Unlike the QEMU test, there is no raw row here.
        for (const char *kind : {"Xvnc", "x11vnc"}) {
            QTest::addRow("%s tight", kind) << QString(kind) << "tight" << qint32(7);
            QTest::addRow("%s zrle", kind) << QString(kind) << "zrle" << qint32(16);
        }
    }

    void framesEqualTheScreen()
    {
        QFETCH(QString, kind);
        QFETCH(QString, mode);
        QFETCH(qint32, encoding);
        XServer *s = server(kind);
        QVERIFY(s);
        QTemporaryDir dir;
        RfbRecordingProxy proxy(dir.filePath("p.sock"), s->socketPath());
        UserDefaults::standard().setValue(RFBConnection::preferTightKey, mode == "tight");
        DisplayFrameRecorder recorder;
        RFBConnection connection;
        recorder.attach(connection);
        if (mode == "zrle") {
            // Preference is fixed at the handshake; ask for ZRLE first right after it.
            UserDefaults::standard().setValue(RFBConnection::preferTightKey, false);
        }
        test::runTask(connection.connect(proxy.path(), 10));
        if (mode == "zrle") {
            // ZRLE is placed first, and Tight is left out so that the server must answer in ZRLE.
            connection.send(RFBClientMessage{RFBClientMessage::SetEncodings{
                {RFBEncoding::zrle, RFBEncoding::copyRect, RFBEncoding::desktopSize,
                 RFBEncoding::cursor}}}); // without cursor, x11vnc paints the pointer in
            // A non-incremental full-screen request makes the server resend everything under the
            // new encodings.
            connection.send(RFBClientMessage{RFBClientMessage::FramebufferUpdateRequest{
                false, 0, 0, screenWidth, screenHeight}});
        }
        // A loaded machine can hold the server's first update back for a long time.
        QVERIFY2(waitForQuiet(recorder, 500, 60000),
                 qPrintable(QStringLiteral("%1 frames, none quiet for 500 ms").arg(recorder.count())));
        // The screen is dumped only after the frames have stopped for 500 ms.
        const XwdImage screen = XwdImage::read(s->run("/usr/bin/xwd", {"-root", "-silent"}));
        QVERIFY(!screen.isNull());
        const GuestDisplayImage frame = recorder.last();
        QCOMPARE(frame.width, screen.width);
        QCOMPARE(frame.height, screen.height);
        int differing = 0;
        for (int y = 0; y < screen.height; ++y) {
            for (int x = 0; x < screen.width; ++x)
                differing += frame.pixel(x, y) != screen.pixel(x, y) ? 1 : 0;
        }
        QCOMPARE(differing, 0);
        connection.close();
        // Gives the proxy time to receive the last bytes before the stream is summarised.
        QTest::qWait(100);
        const RfbStreamSummary summary = RfbStreamSummary::of(proxy.serverBytes());
        QVERIFY(summary.rectanglesByEncoding.value(encoding) > 0);
        if (mode == "tight") // the few-coloured window comes as a palette rectangle
            QVERIFY(summary.tightKinds.value("palette") > 0);
        UserDefaults::standard().removeValue(RFBConnection::preferTightKey);
    }
};

HALVANE_TEST_MAIN(TestRfbXServers)
#include "tst_rfbxservers.moc"
