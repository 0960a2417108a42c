// The RFB client against QEMU's own VNC server: every frame must equal what QMP "screendump"
// writes for the stopped guest, whichever encoding QEMU chose.

#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "engine/qemu/vnc/RFBConnection.h"
#include "support/MiniQmp.h"
#include "support/QemuPeers.h"
#include "support/DisplayFrameRecorder.h"
#include "support/RfbRecordingProxy.h"
#include "support/RfbStreamSummary.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>
#include <mutex>

using namespace halvane;
using halvane::test::MiniQmp;
using halvane::test::QemuDisplayGuest;
using halvane::test::DisplayFrameRecorder;
using halvane::test::RfbRecordingProxy;
using halvane::test::RfbStreamSummary;

namespace {

// One QEMU per display device, shared by every test that uses that device.
struct Guest
{
    // The directory is declared first, so it is destroyed last and outlives the QEMU process that
    // uses it.
    QTemporaryDir dir;
    QemuDisplayGuest qemu;
    MiniQmp qmp;

    QString vncPath() const { return qemu.vncSocketPath(); }
};

// Number of pixels that differ.
int differences(const GuestDisplayImage &image, const MiniQmp::Picture &picture)
{
    // A size mismatch returns -1, so the comparison with 0 fails without counting pixels.
    if (image.width != picture.width || image.height != picture.height)
        return -1;
    int count = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x)
            count += image.pixel(x, y) != picture.pixel(x, y) ? 1 : 0;
    }
    return count;
}

} // namespace

class TestRfbQemu : public QObject
{
    Q_OBJECT

    std::map<QString, std::unique_ptr<Guest>> m_guests;

    // Starts at most one QEMU per device and reuses it. After a failed start, operator[] leaves an
    // empty slot, so a later call tries again.
    Guest *guest(const QString &device)
    {
        std::unique_ptr<Guest> &slot = m_guests[device];
        if (slot)
            return slot.get();
        auto fresh = std::make_unique<Guest>();
        // Tracing input events makes QEMU print them on its output, which keysAndButtonsReachQemu
        // reads.
        if (!fresh->qemu.start(fresh->dir.path(), QemuDisplayGuest::Display::vnc, device,
                               {"-trace", "input_event_*"})
            || !fresh->qmp.open(fresh->qemu.qmpSocketPath())) {
            qWarning("QEMU did not start: %s", qPrintable(fresh->qemu.errorText()));
            return nullptr;
        }
        slot = std::move(fresh);
        return slot.get();
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (test::qemuSystemProgram().isEmpty())
            QSKIP("qemu-system-aarch64 is not installed");
    }

    // QEMU goes with its guest (the peer kills it).
    void cleanupTestCase() { m_guests.clear(); }

    // The encoding column is the number that must appear among the rectangles recorded from the
    // server.
    void framesEqualScreendump_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<qint32>("encoding");
        for (const char *device : {"VGA,romfile=", "virtio-gpu-pci"}) {
            QTest::addRow("%s raw", device) << QString(device) << "raw" << qint32(0);
            QTest::addRow("%s tight", device) << QString(device) << "tight" << qint32(7);
            QTest::addRow("%s zrle", device) << QString(device) << "zrle" << qint32(16);
        }
    }

    void framesEqualScreendump()
    {
        QFETCH(QString, device);
        QFETCH(QString, mode);
        QFETCH(qint32, encoding);
        Guest *g = guest(device);
        QVERIFY(g);
        QTemporaryDir dir;
        // The proxy records the server's bytes so that the encodings actually used can be counted
        // afterwards.
        RfbRecordingProxy proxy(dir.filePath("p.sock"), g->vncPath());
        // The Tight preference is set before connecting, and only the tight rows turn it on.
        UserDefaults::standard().setValue(RFBConnection::preferTightKey, mode == "tight");
        DisplayFrameRecorder recorder;
        RFBConnection connection;
        recorder.attach(connection);
        test::runTask(connection.connect(proxy.path(), 10));
        // For ZRLE, the first frames must settle, then the encodings are replaced by a list
        // without Tight. A non-incremental full-screen request follows, so the last frame is sent
        // in ZRLE.
        if (mode == "zrle") {
            QVERIFY(waitForQuiet(recorder, 300));
            connection.send(RFBClientMessage{RFBClientMessage::SetEncodings{
                {RFBEncoding::zrle, RFBEncoding::copyRect, RFBEncoding::raw,
                 RFBEncoding::extendedDesktopSize, RFBEncoding::desktopSize,
                 RFBEncoding::qemuExtendedKeyEvent}}});
            const qsizetype before = recorder.count();
            const GuestDisplayImage first = recorder.last();
            connection.send(RFBClientMessage{RFBClientMessage::FramebufferUpdateRequest{
                false, 0, 0, first.width, first.height}});
            // A new frame proves that the server answered the request.
            QVERIFY(QTest::qWaitFor([&] { return recorder.count() > before; }, 10000));
        }
        QVERIFY(waitForQuiet(recorder, 300));
        // The guest stays stopped until keysAndButtonsReachQemu sends "cont", so the screen cannot
        // change between the last frame and the dump.
        const MiniQmp::Picture picture = g->qmp.screendump(dir.filePath("screen.ppm"));
        QVERIFY(!picture.isNull());
        QCOMPARE(differences(recorder.last(), picture), 0);
        // Something other than black must be on the screen for the comparison to mean much.
        QVERIFY(picture.rgb.count('\0') < picture.rgb.size());
        connection.close();
        // After the disconnect, the proxy holds the whole server stream for the summary.
        QVERIFY(QTest::qWaitFor([&] { return recorder.disconnects == 1; }, 5000));
        const RfbStreamSummary summary = RfbStreamSummary::of(proxy.serverBytes());
        // On failure, the message lists which encodings did arrive.
        if (summary.rectanglesByEncoding.value(encoding) == 0) {
            QStringList seen;
            for (const int each : summary.rectanglesByEncoding.keys())
                seen.append(QString::number(each));
            QFAIL(qPrintable(QStringLiteral("no rectangle in the wanted encoding; encodings seen: ")
                             + seen.join(QStringLiteral(", "))));
        }
        UserDefaults::standard().removeValue(RFBConnection::preferTightKey);
    }

    void desktopSize_data()
    {
        QTest::addColumn<QString>("device");
        // The result column is the status that QEMU returns in its ExtendedDesktopSize answer to
        // the client's request.
        QTest::addColumn<int>("result");
        QTest::newRow("VGA refuses (3)") << "VGA,romfile=" << 3;
        QTest::newRow("virtio-gpu answers 4") << "virtio-gpu-pci" << 4;
    }

    void desktopSize()
    {
        QFETCH(QString, device);
        QFETCH(int, result);
        Guest *g = guest(device);
        QVERIFY(g);
        QTemporaryDir dir;
        RfbRecordingProxy proxy(dir.filePath("p.sock"), g->vncPath());
        LogCapture log;
        DisplayFrameRecorder recorder;
        RFBConnection connection;
        recorder.attach(connection);
        test::runTask(connection.connect(proxy.path(), 10));
        QVERIFY(waitForQuiet(recorder, 300));
        connection.requestGuestResolution({800, 600});
        // Rescans the whole recorded stream on each call and returns the result of the first
        // rectangle with reason 1, or -1 if none has come yet.
        const auto answered = [&] {
            for (const RFBExtendedDesktopSize &size :
                 RfbStreamSummary::of(proxy.serverBytes()).extendedDesktopSizes) {
                if (size.reason == 1)
                    return size.result;
            }
            return qint64(-1);
        };
        QVERIFY(QTest::qWaitFor([&] { return answered() >= 0; }, 10000));
        QCOMPARE(answered(), qint64(result));
        const QString rejection =
            QStringLiteral("VNC server does not accept resolution changes (result=%1); keeping "
                           "the picture scaled to fit")
                .arg(result);
        // Gives the connection time to log its reaction to the answer.
        QTest::qWait(100);
        // The rejection is logged for status 3 and not for status 4.
        QCOMPARE(log.contains(rejection), result != 4);
        connection.close();
    }

    // Last: the guest has to run for QEMU to take input.
    void keysAndButtonsReachQemu()
    {
        Guest *g = guest("VGA,romfile=");
        QVERIFY(g);
        // "cont" starts the guest, which is why this test runs after the screendump tests that
        // need it stopped.
        QVERIFY(g->qmp.execute("cont").contains("return"));
        DisplayFrameRecorder recorder;
        RFBConnection connection;
        recorder.attach(connection);
        test::runTask(connection.connect(g->vncPath(), 10));
        // The keys go out as scan codes only once QEMU has confirmed extended key events, so the
        // test waits for that first.
        QVERIFY(QTest::qWaitFor([&] { return connection.hasExtendedKeyEvents(); }, 10000));
        // Discards the trace printed so far, so only the events below are counted.
        g->qemu.process().readAll();
        connection.sendKey({0x61, 0x00}, true); // "a": scan code 0x1e
        connection.sendKey({0x61, 0x00}, false);
        connection.sendKey({0, 0x7E}, true); // up arrow without a keysym: 0xc8
        connection.sendKey({0, 0x7E}, false);
        // Presses and releases button 1 at the same point.
        connection.sendPointer(0x01, 10, 10);
        connection.sendPointer(0x00, 10, 10);
        QByteArray trace;
        // QEMU turns the scan codes into its key names before tracing them.
        const auto seen = [&] {
            trace += g->qemu.process().readAll();
            // Each event must be seen at least twice, once for the press and once for the release.
            return trace.count("input_event_btn") >= 2 && trace.count("qcode a,") >= 2 &&
                   trace.count("qcode up,") >= 2;
        };
        QVERIFY2(QTest::qWaitFor(seen, 10000), trace.constData());
        connection.close();
    }
};

HALVANE_TEST_MAIN(TestRfbQemu)
#include "tst_rfbqemu.moc"
