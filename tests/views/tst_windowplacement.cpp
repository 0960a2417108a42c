/*
 * Checks the window placement helpers. firstPlacement centres a wanted size in an available
 * rectangle, shrinking it to fit but not below the minimum. clamped pulls an existing frame back
 * inside the desktop. Both are table-driven: each _data slot feeds rows that the matching slot
 * fetches and compares. placesOnTheScreen then drives place on real widgets against the primary
 * screen's available geometry.
 */
#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "views/components/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

using namespace halvane;

class TestWindowPlacement : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { test::pinWidgetEnvironment(); }

    void firstPlacement_data()
    {
        QTest::addColumn<QSize>("wanted");
        QTest::addColumn<QSize>("minimum");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        // A 1600 × 1000 desktop with a 30-pixel panel on top.
        const QRect desktop(0, 30, 1600, 970);
        // Centring gives x = (1600 − 1024) / 2 = 288 and y = 30 + (970 − 808) / 2 = 111, offset by
        // the panel's 30 pixels.
        QTest::newRow("display window fits, centred")
            << QSize(1024, 808) << QSize(480, 360) << desktop << QRect(288, 111, 1024, 808);
        // The height is cut to the desktop's 970, leaving no spare height, so the window starts at
        // the desktop's top, y = 30.
        QTest::newRow("taller than the desktop: shrunk to it")
            << QSize(1024, 1100) << QSize(480, 360) << desktop << QRect(288, 30, 1024, 970);
        QTest::newRow("1280 x 800 laptop, main window")
            << QSize(1200, 840) << QSize(960, 640) << QRect(0, 0, 1280, 800) << QRect(40, 0, 1200, 800);
        // Centring is relative to the screen's origin: x = 1920 + (1280 − 800) / 2 = 2160, y =
        // (1024 − 600) / 2 = 212.
        QTest::newRow("second screen to the right")
            << QSize(800, 600) << QSize(400, 300) << QRect(1920, 0, 1280, 1024) << QRect(2160, 212, 800, 600);
        // The minimum size takes precedence over the screen, giving 900 × 700 at the screen's
        // corner and overflowing the 800 × 600 area.
        QTest::newRow("minimum larger than the screen wins")
            << QSize(1000, 700) << QSize(900, 700) << QRect(0, 0, 800, 600) << QRect(0, 0, 900, 700);
    }

    void firstPlacement()
    {
        QFETCH(QSize, wanted);
        QFETCH(QSize, minimum);
        QFETCH(QRect, available);
        QFETCH(QRect, expected);
        QCOMPARE(WindowPlacement::firstPlacement(wanted, minimum, available), expected);
    }

    void clamped_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QRect>("expected");
        const QRect desktop(0, 30, 1600, 970);
        QTest::newRow("inside stays") << QRect(980, 499, 600, 480) << QRect(980, 499, 600, 480);
        // The bottom edge 499 + 520 = 1019 passes the desktop's 1000, so y moves up to 1000 − 520
        // = 480 while x is untouched.
        QTest::newRow("below the bottom edge")
            << QRect(980, 499, 600, 520) << QRect(980, 480, 600, 520);
        QTest::newRow("off the left and top") << QRect(-200, -50, 600, 400) << QRect(0, 30, 600, 400);
        // A frame beyond the right edge slides left until its right edge meets 1600: x = 1600 −
        // 800 = 800.
        QTest::newRow("on a screen that is gone")
            << QRect(2500, 300, 800, 600) << QRect(800, 300, 800, 600);
        QTest::newRow("larger than the desktop")
            << QRect(10, 40, 1700, 1100) << QRect(0, 30, 1600, 970);
    }

    void clamped()
    {
        QFETCH(QRect, frame);
        QFETCH(QRect, expected);
        // Every row uses the same 480 × 320 minimum and the desktop from clamped_data.
        QCOMPARE(WindowPlacement::clamped(frame, QSize(480, 320), QRect(0, 30, 1600, 970)), expected);
    }

    // On the real screen: a new window larger than the screen opens inside it, and one moved
    // off the screen while it was away comes back inside when placed again.
    void placesOnTheScreen()
    {
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        QWidget window;
        window.setMinimumSize(200, 150);
        window.resize(available.width() + 300, available.height() + 300);
        WindowPlacement::place(&window);
        // The client size, with decorationAllowance added to its height, must fit inside the
        // available area.
        QVERIFY(available.contains(QRect(window.pos(), window.size() + QSize(0, WindowPlacement::decorationAllowance))));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.hide();
        // Moved past the bottom-right corner while hidden, so the second place must bring the
        // whole frame, decorations included, back inside.
        window.move(available.right() + 500, available.bottom() + 500);
        WindowPlacement::place(&window);
        QVERIFY2(available.contains(window.frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                         .arg(window.frameGeometry().x())
                                                                         .arg(window.frameGeometry().y())
                                                                         .arg(window.frameGeometry().width())
                                                                         .arg(window.frameGeometry().height())));

        // A remembered place (restored before the first show) is kept, only pulled inside.
        QWidget remembered;
        remembered.resize(400, 300);
        remembered.move(available.right() - 99, available.top() + 10);
        WindowPlacement::place(&remembered);
        // QRect::right() is the last pixel column, so right() + 1 − 400 sets the window flush
        // against the right edge while its top stays put.
        QCOMPARE(remembered.pos(), QPoint(available.right() + 1 - 400, available.top() + 10));
        QCOMPARE(remembered.size(), QSize(400, 300));
    }
};

HALVANE_TEST_MAIN(TestWindowPlacement)
#include "tst_windowplacement.moc"
