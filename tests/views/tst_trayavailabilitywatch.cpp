#include "core/async/Clock.h"
#include "support/HostDBusPeers.h"
#include "support/TestSupport.h"
#include "views/TrayAvailabilityWatch.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

class TestTrayAvailabilityWatch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A tray host that comes up after the application: found at the next look, told once, and
    // no more looks after that.
    void findsATrayThatComesLater()
    {
        ManualClock clock;
        bool tray = false;
        int asked = 0;
        TrayAvailabilityWatch::Dependencies d;
        d.clock = &clock;
        d.isAvailable = [&] {
            ++asked;
            return tray;
        };
        d.bus = QDBusConnection(QStringLiteral("no bus"));
        TrayAvailabilityWatch watch(d);
        QSignalSpy available(&watch, &TrayAvailabilityWatch::available);
        watch.start();
        clock.advance(Milliseconds(3 * TrayAvailabilityWatch::checkIntervalMilliseconds));
        QCOMPARE(asked, 3);
        QCOMPARE(available.size(), 0);
        QVERIFY(watch.isWatching());

        tray = true;
        clock.advance(Milliseconds(TrayAvailabilityWatch::checkIntervalMilliseconds - 1));
        QCOMPARE(available.size(), 0); // not before the next look
        clock.advance(Milliseconds(1));
        QCOMPARE(available.size(), 1);
        QVERIFY(!watch.isWatching());
        clock.advance(Milliseconds(10 * TrayAvailabilityWatch::checkIntervalMilliseconds));
        QCOMPARE(asked, 4);
        QCOMPARE(available.size(), 1);
        QCOMPARE(clock.pendingTimerCount(), 0);
    }

    // Turned off (the setting) before a tray came: nothing more is asked or told.
    void stopEndsTheLooks()
    {
        ManualClock clock;
        int asked = 0;
        TrayAvailabilityWatch::Dependencies d;
        d.clock = &clock;
        d.isAvailable = [&] {
            ++asked;
            return true;
        };
        d.bus = QDBusConnection(QStringLiteral("no bus"));
        TrayAvailabilityWatch watch(d);
        QSignalSpy available(&watch, &TrayAvailabilityWatch::available);
        watch.start();
        watch.stop();
        clock.advance(Milliseconds(10 * TrayAvailabilityWatch::checkIntervalMilliseconds));
        QCOMPARE(asked, 0);
        QCOMPARE(available.size(), 0);
    }

    // A desktop whose tray host takes the status notifier watcher's name on the session bus is
    // asked at once, without waiting for the next look.
    void asksWhenAStatusNotifierWatcherAppears()
    {
        QTemporaryDir folder;
        test::PrivateDBusDaemon daemon;
        if (!daemon.start(folder.path()))
            QSKIP("dbus-daemon is not installed");
        ManualClock clock;
        bool tray = false;
        TrayAvailabilityWatch::Dependencies d;
        d.clock = &clock;
        d.isAvailable = [&] { return tray; };
        d.bus = daemon.connect(QStringLiteral("application"));
        TrayAvailabilityWatch watch(d);
        QSignalSpy available(&watch, &TrayAvailabilityWatch::available);
        watch.start();

        // Another name changes nothing.
        QDBusConnection host = daemon.connect(QStringLiteral("tray host"));
        QVERIFY(host.registerService(QStringLiteral("org.freedesktop.Notifications")));
        tray = true;
        QTest::qWait(200);
        QCOMPARE(available.size(), 0);

        QVERIFY(host.registerService(TrayAvailabilityWatch::StatusNotifierWatcherName));
        QVERIFY(available.wait(5000));
        QCOMPARE(available.size(), 1);
        QCOMPARE(clock.pendingTimerCount(), 0);
    }
};

HALVANE_TEST_MAIN(TestTrayAvailabilityWatch)
#include "tst_trayavailabilitywatch.moc"
