// The D-Bus display client against QEMU's own D-Bus display ("-display dbus,p2p=yes"): every
// frame must equal what QMP "screendump" writes for the stopped guest, size requests are
// accepted or refused as the display device decides, and keys and buttons reach QEMU's input
// layer (its trace shows them).

#include "core/logging/Logger.h"
#include "engine/qemu/dbus/DBusDisplayConnection.h"
#include "support/DisplayFrameRecorder.h"
#include "support/MiniQmp.h"
#include "support/QemuPeers.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>

using namespace halvane;
using halvane::test::MiniQmp;
using halvane::test::QemuDisplayGuest;

namespace {

// One QEMU per display device, shared by every test that uses that device. "d.sock" is the
// monitor the client attaches through; "q.sock" is the test's own.
struct DisplayGuest
{
    QTemporaryDir dir;
    QemuDisplayGuest qemu;
    MiniQmp qmp;

    QString displaySocket() const { return qemu.displaySocketPath(); }
};

int differingPixels(const GuestDisplayImage &image, const MiniQmp::Picture &picture)
{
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

class TestDBusDisplayQemu : public QObject
{
    Q_OBJECT

    std::map<QString, std::unique_ptr<DisplayGuest>> m_guests;

    DisplayGuest *guest(const QString &device)
    {
        std::unique_ptr<DisplayGuest> &slot = m_guests[device];
        if (slot)
            return slot.get();
        auto fresh = std::make_unique<DisplayGuest>();
        if (!fresh->qemu.start(fresh->dir.path(), QemuDisplayGuest::Display::dbus, device,
                               {"-device", "virtio-tablet-pci", "-device", "virtio-keyboard-pci", "-trace",
                                "dbus_*", "-trace", "input_event_*"})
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

    void framesAndSizeRequests_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("acceptsSize");
        QTest::newRow("VGA") << "VGA,romfile=" << false;
        QTest::newRow("virtio-gpu") << "virtio-gpu-pci" << true;
    }

    void framesAndSizeRequests()
    {
        QFETCH(QString, device);
        QFETCH(bool, acceptsSize);
        DisplayGuest *g = guest(device);
        QVERIFY(g);
        LogCapture log;
        test::DisplayFrameRecorder recorder;
        DBusDisplayConnection connection;
        recorder.attach(connection);
        test::runTask(connection.connect(g->displaySocket(), 10));
        QVERIFY(test::waitForQuiet(recorder, 300));
        QTemporaryDir dir;
        const MiniQmp::Picture picture = g->qmp.screendump(dir.filePath("screen.ppm"));
        QVERIFY(!picture.isNull());
        QCOMPARE(differingPixels(recorder.last(), picture), 0);
        // Something other than black must be on the screen for the comparison to mean much.
        QVERIFY(picture.rgb.count('\0') < picture.rgb.size());

        const QString refusal = QStringLiteral(
            "D-Bus display does not accept resolution changes: org.qemu.Display1.Error.Unsupported "
            "SetUIInfo is not supported");
        connection.requestGuestResolution({1024, 768});
        if (acceptsSize) {
            QTest::qWait(500);
            QVERIFY(!log.contains(refusal));
        } else {
            QVERIFY(QTest::qWaitFor([&] { return log.contains(refusal); }, 10000));
            // Refused once: the next request is never sent, so nothing more is logged.
            connection.requestGuestResolution({1280, 800});
            QTest::qWait(300);
            const QStringList messages = log.messages(QStringLiteral("DBusDisplay"));
            QCOMPARE(messages.filter(QStringLiteral("does not accept")).size(), 1);
        }
        connection.close();
        QCOMPARE(recorder.disconnects, 1);
    }

    // Last: the guest has to run for QEMU to take input.
    void keysAndButtonsReachQemu()
    {
        DisplayGuest *g = guest("virtio-gpu-pci");
        QVERIFY(g);
        QVERIFY(g->qmp.execute("cont").contains("return"));
        test::DisplayFrameRecorder recorder;
        DBusDisplayConnection connection;
        recorder.attach(connection);
        test::runTask(connection.connect(g->displaySocket(), 10));
        QVERIFY(test::waitForQuiet(recorder, 300));
        g->qemu.process().readAll();
        connection.sendKey({0x61, 0x00}, true); // "a": scan code 0x1e
        connection.sendKey({0x61, 0x00}, false);
        connection.sendKey({0, 0x7E}, true); // up arrow: 0xc8
        connection.sendKey({0, 0x7E}, false);
        connection.sendPointer(0x01, 10, 10);
        connection.sendPointer(0x00, 10, 10);
        QByteArray trace;
        const auto seen = [&] {
            trace += g->qemu.process().readAll();
            return trace.count("input_event_btn") >= 2 && trace.count("input_event_abs") >= 2
                && trace.count("qcode a,") >= 2 && trace.count("qcode up,") >= 2;
        };
        QVERIFY2(QTest::qWaitFor(seen, 10000), trace.constData());
        // The scan codes QEMU received, and the position before the button.
        for (const char *line : {"dbus_kbd_press keycode 30", "dbus_kbd_release keycode 200",
                                 "button left, down 1", "button left, down 0"})
            QVERIFY2(trace.contains(line), line);
        const qsizetype position = trace.indexOf("dbus_mouse_set_pos x=10, y=10");
        QVERIFY(position >= 0);
        QVERIFY(position < trace.indexOf("dbus_mouse_press button 0"));
        connection.close();
    }
};

HALVANE_TEST_MAIN(TestDBusDisplayQemu)
#include "tst_dbusdisplayqemu.moc"
