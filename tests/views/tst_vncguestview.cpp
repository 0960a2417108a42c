// The QEMU guest view's input: pointer mapping onto the picture, buttons, the wheel and its
// accumulator, keys with Meta playing Command, and letting go of everything held when the
// view loses the keyboard; and what its window shows while frames change in places. The session under the view is real; its transport records what
// would go to the guest.

#include "core/async/Completion.h"
#include "core/settings/UserDefaults.h"
#include "engine/qemu/vnc/VNCSession.h"
#include "support/TestSupport.h"
#include "views/vmdisplay/ScrollAccumulator.h"
#include "views/vmdisplay/VNCGuestView.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace halvane;

namespace {

// Test double for the display link: it keeps the callbacks the session installs, so a test can
// push frames or a disconnect as if they came from the guest. It turns every pointer and key the
// view sends into a line of `sent`, and it drops cursor updates.
class GuestViewTransport final : public GuestDisplayTransport
{
public:
    // The fixture calls this with a 1920 × 1080 image, and framesChangingInPlacesShowAsAFullPaint
    // calls it with each step's frame. It is empty until the session has connected, so calling it
    // earlier would throw std::bad_function_call.
    FrameCallback onFrame;
    ResizeCallback onResize;
    // heldInputIsLetGo's "lost" row calls this with nullptr to end the display from the guest
    // side.
    DisconnectCallback onDisconnect;
    QStringList sent; // "key <keysym hex> down|up", "pointer <mask> <x> <y>"

    void setOnFrame(FrameCallback callback) override { onFrame = std::move(callback); }
    void setOnResize(ResizeCallback callback) override { onResize = std::move(callback); }
    void setOnDisconnect(DisconnectCallback callback) override { onDisconnect = std::move(callback); }
    void setOnCursor(CursorCallback) override {}
    void sendPointer(quint8 mask, int x, int y) override
    {
        // The mask is written in decimal. For example, a left press at guest (480, 270) becomes
        // "pointer 1 480 270".
        sent << QStringLiteral("pointer %1 %2 %3").arg(mask).arg(x).arg(y);
    }
    void sendKey(GuestKey key, bool down) override
    {
        // The keysym is written in lowercase hex without a prefix, so the expected lists read
        // "ffe1", "ff09" and so on.
        sent << QStringLiteral("key %1 %2").arg(key.keysym, 0, 16).arg(down ? "down" : "up");
    }
    void close() override {}
    void requestGuestResolution(GuestResolution) override {}
    // This matches the 1920 × 1080 frame the fixture delivers.
    GuestResolution maximumGuestResolution() const override { return {1920, 1080}; }
};

// The connect step finishes at once with no I/O, so after session.connect a drain of the event
// loop is enough to reach the connected state.
Task<void> guestViewConnect()
{
    co_return;
}

// X keyboard codes (evdev + 8) of the keys the tests press.
constexpr quint32 guestViewXkbA = 38, guestViewXkbC = 54, guestViewXkbQ = 24, guestViewXkbV = 55,
                   guestViewXkbLeftMeta = 133, guestViewXkbCapsLock = 66, guestViewXkbLeftShift = 50,
                   guestViewXkbRightShift = 62, guestViewXkbTab = 23;

// A window with the guest view (960 × 1080) next to a line edit, over a session connected
// to a 1920 × 1080 guest.
struct GuestViewFixture
{
    // Declared before `defaults` because members are built in declaration order and `defaults`
    // takes its file path from `dir`.
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("defaults.json"))};
    // Held by shared_ptr so that the connector the factory returns and the test share this one
    // recorder.
    std::shared_ptr<GuestViewTransport> transport = std::make_shared<GuestViewTransport>();
    // Declared before `window` so that it is destroyed after it. The view inside the window keeps
    // a pointer to this session until the view goes.
    VNCSession session{nullptr};
    QWidget window;
    // Owned by `window` through the parent link. The "destroy" row deletes it by hand and sets
    // this to null.
    VNCGuestView *view = nullptr;
    QLineEdit *other = nullptr;

    GuestViewFixture()
    {
        // Every connect gets the same recording transport, whatever channel and number are passed.
        session.setConnectorFactory([this](const GuestDisplayChannel &, double) {
            return GuestDisplayConnector{transport, [] { return guestViewConnect(); }};
        });
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        view = new VNCGuestView(defaults, QApplication::clipboard(), &window);
        // The fixed size makes the scale exactly one half. The 1920 × 1080 guest becomes 960 × 540
        // inside 960 × 1080, with (1080 − 540) / 2 = 270 of bar above it.
        view->setFixedSize(960, 1080);
        other = new QLineEdit(&window);
        layout->addWidget(view);
        layout->addWidget(other);
        view->setSession(&session);
        window.show();
        VNCSession::ConnectArguments arguments;
        // The factory above ignores the channel, so this path is only there to fill the arguments.
        arguments.channel = GuestDisplayChannel::vnc(QStringLiteral("/nonexistent/v.sock"));
        session.connect(arguments);
        test::drainEvents();
        GuestDisplayImage image;
        image.width = 1920;
        image.height = 1080;
        image.bytesPerLine = 1920 * 4;
        // A uniform frame of 1920 × 4 bytes per row and 1080 rows. Its only job is to give the
        // view the guest size that the pointer mapping needs.
        image.pixels = QByteArray(image.bytesPerLine * 1080, '\x40');
        transport->onFrame(image);
        test::drainEvents();
        // The window is activated and the view focused so that key events and the focus-loss
        // handling in heldInputIsLetGo act on the view. The one-millisecond wait lets those events
        // be processed.
        window.activateWindow();
        view->setFocus();
        QTest::qWait(1);
        // Anything sent while the fixture was being set up is dropped, so each test compares only
        // its own traffic.
        transport->sent.clear();
    }
    // Runs before any member is destroyed, so the session disconnects while the view and transport
    // still exist.
    ~GuestViewFixture() { session.disconnect(); }

    void key(QEvent::Type type, int qtKey, quint32 xkb, Qt::KeyboardModifiers modifiers = {},
             const QString &text = {}, bool autoRepeat = false)
    {
        // The X keyboard code travels as the native scan code. The native virtual key and native
        // modifiers are zero.
        QKeyEvent event(type, qtKey, modifiers, xkb, 0, 0, text, autoRepeat);
        QApplication::sendEvent(view, &event);
    }
    bool shortcutOverrideAccepted(int qtKey, quint32 xkb, Qt::KeyboardModifiers modifiers, const QString &text)
    {
        QKeyEvent event(QEvent::ShortcutOverride, qtKey, modifiers, xkb, 0, 0, text);
        // A sent event starts out accepted, so it is cleared first. The result then reflects only
        // what the view did. An accepted ShortcutOverride means the key goes to the view, and so
        // to the guest, instead of firing a host shortcut.
        event.ignore();
        QApplication::sendEvent(view, &event);
        return event.isAccepted();
    }
    void wheel(QPoint pixelDelta, QPoint angleDelta, Qt::ScrollPhase phase = Qt::NoScrollPhase)
    {
        // The centre of the view maps to guest (960, 540), the position every wheelSendsClicks row
        // expects.
        const QPointF position(480, 540);
        QWheelEvent event(position, view->mapToGlobal(position), pixelDelta, angleDelta, Qt::NoButton,
                          Qt::NoModifier, phase, false);
        QApplication::sendEvent(view, &event);
    }
};


// A guest frame with a pattern that differs in every pixel, optionally with a block changed.
GuestDisplayImage guestViewPatternFrame(QSize size, QRect block = {}, quint32 blockColor = 0)
{
    GuestDisplayImage image;
    image.width = size.width();
    image.height = size.height();
    // Four bytes per pixel with no row padding. The `'\0'` fill is overwritten for every pixel by
    // the loop below.
    image.bytesPerLine = qsizetype(size.width()) * 4;
    image.pixels = QByteArray(image.bytesPerLine * size.height(), '\0');
    for (int y = 0; y < size.height(); ++y) {
        // Each row is read as 32-bit pixels. A pixel inside `block` takes `blockColor`, and every
        // other pixel gets the pattern with its top byte set to FF.
        auto *row = reinterpret_cast<quint32 *>(image.pixels.data() + y * image.bytesPerLine);
        for (int x = 0; x < size.width(); ++x)
            row[x] = block.contains(x, y) ? blockColor : 0xFF000000u | quint32((x * 37) ^ (y * 91) ^ (x * y));
    }
    return image;
}

// Pixels of what the window shows that differ from a fresh drawing of the frame.
int guestViewShownDifferences(QWidget &view, const GuestDisplayImage &frame, const QRectF &picture)
{
    // The QImage wraps the frame's bytes without copying them. This is safe here because `frame`
    // outlives `guest` within the call.
    const QImage guest(reinterpret_cast<const uchar *>(frame.pixels.constData()), frame.width, frame.height,
                       frame.bytesPerLine, QImage::Format_RGB32);
    // The reference drawing is black bars plus the frame drawn into `picture`. Smoothing is used
    // only when shrinking, as in the 960-wide frame shown 640 wide. A 160-wide frame enlarged to
    // 500 stays unfiltered.
    QImage expected(view.size(), QImage::Format_RGB32);
    expected.fill(Qt::black);
    {
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, picture.width() < frame.width);
        painter.drawImage(picture, guest);
    }
    // Grabs what the view's native window really shows, not what the view would paint now.
    const QImage shown = view.screen()->grabWindow(view.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    // When the grab's size differs from the view's, -1 is returned. That never equals the 0 the
    // caller waits for, so the check keeps failing.
    if (shown.size() != expected.size())
        return -1;
    // Exact pixel equality is required, so even a one-pixel edge or filtering difference makes the
    // count non-zero.
    int count = 0;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x)
            count += shown.pixel(x, y) != expected.pixel(x, y) ? 1 : 0;
    }
    return count;
}

} // namespace

class TestVNCGuestView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pointerLandsOnTheGuestPixel_data()
    {
        QTest::addColumn<QPoint>("position");
        QTest::addColumn<QPoint>("expected");
        // 1920 × 1080 in 960 × 1080: the picture is 960 × 540 from y = 270.
        QTest::newRow("top-left corner of the view") << QPoint(0, 0) << QPoint(0, 0);
        // A point in the bar above the picture clamps to guest row 0. x = 480 at half scale
        // becomes 960.
        QTest::newRow("bar above the picture") << QPoint(480, 100) << QPoint(960, 0);
        QTest::newRow("top edge of the picture") << QPoint(10, 270) << QPoint(20, 0);
        // x = 960 scales to 1920 and clamps to the last column, 1919.
        QTest::newRow("right edge") << QPoint(960, 540) << QPoint(1919, 540);
        QTest::newRow("inside") << QPoint(240, 405) << QPoint(480, 270);
        // View row 1079 is below the picture, so it clamps to the last guest row. x = 100 doubles
        // to 200.
        QTest::newRow("bar below the picture") << QPoint(100, 1079) << QPoint(200, 1079);
    }
    void pointerLandsOnTheGuestPixel()
    {
        QFETCH(QPoint, position);
        QFETCH(QPoint, expected);
        GuestViewFixture fixture;
        // This checks the letterbox before the mapping, so a wrong rect fails here and not as a
        // puzzling point.
        QCOMPARE(fixture.view->displayRect(), QRectF(0, 270, 960, 540));
        QCOMPARE(fixture.view->guestPoint(QPointF(position)), expected);
    }

    void buttonsMapToGuestBits_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<QStringList>("expected");
        // View (240, 405) is guest (480, 270). Left, middle and right set mask bits 1, 2 and 4,
        // and each release sends mask 0 at the same point.
        QTest::newRow("left") << int(Qt::LeftButton)
                              << QStringList{"pointer 1 480 270", "pointer 0 480 270"};
        QTest::newRow("right") << int(Qt::RightButton)
                               << QStringList{"pointer 4 480 270", "pointer 0 480 270"};
        QTest::newRow("middle") << int(Qt::MiddleButton)
                                << QStringList{"pointer 2 480 270", "pointer 0 480 270"};
        // An extra button must send no pointer line at all, not even a move.
        QTest::newRow("a fourth button is ignored") << int(Qt::BackButton) << QStringList{};
    }
    void buttonsMapToGuestBits()
    {
        QFETCH(int, button);
        QFETCH(QStringList, expected);
        GuestViewFixture fixture;
        QTest::mousePress(fixture.view, Qt::MouseButton(button), {}, QPoint(240, 405));
        QTest::mouseRelease(fixture.view, Qt::MouseButton(button), {}, QPoint(240, 405));
        QCOMPARE(fixture.transport->sent.filter(QStringLiteral("pointer")), expected);
    }

    void accumulatorMakesWholeClicks_data()
    {
        QTest::addColumn<QList<double>>("deltas");
        QTest::addColumn<bool>("precise");
        QTest::addColumn<QList<int>>("clicks");
        QTest::addColumn<double>("left");
        // The rows imply 12 units per click. 15 gives one click with 3/12 = 0.25 left over, and 4
        // + 4 + 4 is exactly one click with nothing left.
        QTest::newRow("three small deltas") << QList<double>{5, 5, 5} << true << QList<int>{0, 0, 1} << 0.25;
        QTest::newRow("thirds still make a click") << QList<double>{4, 4, 4} << true << QList<int>{0, 0, 1} << 0.0;
        // After 0.25 has built up, a −5 delta throws the positive rest away and keeps only −5/12.
        QTest::newRow("direction change drops the rest")
            << QList<double>{5, 5, 5, -5} << true << QList<int>{0, 0, 1, 0} << -5.0 / 12;
        // 240 / 12 would be 20 clicks. The result is held to 8, and nothing is carried over.
        QTest::newRow("capped at eight") << QList<double>{240} << true << QList<int>{8} << 0.0;
        // Steps that are not precise pass through as whole clicks, and nothing collects in the
        // accumulator.
        QTest::newRow("wheel steps") << QList<double>{3, -1} << false << QList<int>{3, -1} << 0.0;
    }
    void accumulatorMakesWholeClicks()
    {
        QFETCH(QList<double>, deltas);
        QFETCH(bool, precise);
        QFETCH(QList<int>, clicks);
        QFETCH(double, left);
        double accumulated = 0;
        QList<int> got;
        // `accumulated` carries across the calls, just as it would across real events.
        for (double delta : deltas)
            got << ScrollAccumulator::take(accumulated, delta, precise);
        QCOMPARE(got, clicks);
        // A tolerance is used because leftovers such as −5/12 are not exact in floating point.
        QVERIFY2(qAbs(accumulated - left) < 0.0001, qPrintable(QString::number(accumulated)));
    }

    void wheelSendsClicks_data()
    {
        QTest::addColumn<QPoint>("pixelDelta");
        QTest::addColumn<QPoint>("angleDelta");
        QTest::addColumn<int>("bit");
        QTest::addColumn<int>("count");
        // 360 eighths of a degree is three 120-unit notches. Up uses mask bit 8, down 16 and left
        // 32.
        QTest::newRow("three notches up") << QPoint() << QPoint(0, 360) << 8 << 3;
        QTest::newRow("one notch down") << QPoint() << QPoint(0, -120) << 16 << 1;
        QTest::newRow("one notch left") << QPoint() << QPoint(120, 0) << 32 << 1;
        // The pixel delta is used when present. 240 points give 8 clicks, not the 4 notches the
        // angle delta would give.
        QTest::newRow("240 points are 8 clicks") << QPoint(0, 240) << QPoint(0, 480) << 8 << 8;
        // Five points are under one click, so nothing is sent, even though the angle delta alone
        // would not be zero.
        QTest::newRow("5 points are none") << QPoint(0, 5) << QPoint(0, 10) << 0 << 0;
    }
    void wheelSendsClicks()
    {
        QFETCH(QPoint, pixelDelta);
        QFETCH(QPoint, angleDelta);
        QFETCH(int, bit);
        QFETCH(int, count);
        GuestViewFixture fixture;
        fixture.wheel(pixelDelta, angleDelta);
        QStringList expected;
        for (int i = 0; i < count; ++i)
            expected << QStringLiteral("pointer %1 960 540").arg(bit) << QStringLiteral("pointer 0 960 540");
        // Comparing the whole list also checks that no extra pointer motion is sent.
        QCOMPARE(fixture.transport->sent, expected);
    }

    void metaShortcutsRoute_data()
    {
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<quint32>("xkb");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("commandAsControl");
        QTest::addColumn<bool>("toGuest");
        const int meta = int(Qt::MetaModifier);
        // Meta+C goes to the guest only when the Command-as-Control setting is on and Control is
        // not held too. Meta+Q stays with the host in every row.
        QTest::newRow("Meta+C to the guest") << int(Qt::Key_C) << guestViewXkbC << "c" << meta << true << true;
        QTest::newRow("Meta+Q stays") << int(Qt::Key_Q) << guestViewXkbQ << "q" << meta << true << false;
        QTest::newRow("Meta+Control+C stays")
            << int(Qt::Key_C) << guestViewXkbC << "c" << (meta | int(Qt::ControlModifier)) << true << false;
        QTest::newRow("Meta+C with the mapping off stays")
            << int(Qt::Key_C) << guestViewXkbC << "c" << meta << false << false;
        QTest::newRow("Meta+V without files to the guest")
            << int(Qt::Key_V) << guestViewXkbV << "v" << meta << true << true;
        QTest::newRow("Control+C without Meta to the guest")
            << int(Qt::Key_C) << guestViewXkbC << "c" << int(Qt::ControlModifier) << true << true;
    }
    void metaShortcutsRoute()
    {
        QFETCH(int, qtKey);
        QFETCH(quint32, xkb);
        QFETCH(QString, text);
        QFETCH(int, modifiers);
        QFETCH(bool, commandAsControl);
        QFETCH(bool, toGuest);
        GuestViewFixture fixture;
        // The clipboard holds only text, so the Meta+V row sees no files and that key goes to the
        // guest.
        QApplication::clipboard()->setText(QStringLiteral("no files"));
        // The setting is written after the view exists, so the view must read it when the key
        // arrives.
        fixture.defaults.setValue(VNCGuestView::WindowsCommandAsControlKey, commandAsControl);
        QCOMPARE(fixture.shortcutOverrideAccepted(qtKey, xkb, Qt::KeyboardModifiers(modifiers), text), toGuest);
    }

    void metaKeyPlaysControlOrWindows_data()
    {
        QTest::addColumn<QVariant>("stored"); // invalid: absent
        QTest::addColumn<QStringList>("expected");
        const QStringList control{"key ffe3 down", "key 63 down", "key 63 up", "key ffe3 up"};
        const QStringList super{"key ffeb down", "key 63 down", "key 63 up", "key ffeb up"};
        // Only a stored true boolean makes Meta play Control (ffe3). A missing value, a string or
        // false all give the Windows key (ffeb).
        QTest::newRow("absent means off") << QVariant() << super;
        QTest::newRow("on") << QVariant(true) << control;
        QTest::newRow("not a boolean means off") << QVariant(QStringLiteral("yes")) << super;
        QTest::newRow("off") << QVariant(false) << super;
    }
    void metaKeyPlaysControlOrWindows()
    {
        QFETCH(QVariant, stored);
        QFETCH(QStringList, expected);
        GuestViewFixture fixture;
        // A boolean is stored as a boolean and any other valid value as a string. An invalid
        // variant leaves the key unset.
        if (stored.typeId() == QMetaType::Bool)
            fixture.defaults.setValue(VNCGuestView::WindowsCommandAsControlKey, stored.toBool());
        else if (stored.isValid())
            fixture.defaults.setValue(VNCGuestView::WindowsCommandAsControlKey, stored.toString());
        // The test itself never releases C. The view still has to send C's release and leave
        // nothing held once Meta goes.
        fixture.key(QEvent::KeyPress, Qt::Key_Meta, guestViewXkbLeftMeta, Qt::MetaModifier);
        fixture.key(QEvent::KeyPress, Qt::Key_C, guestViewXkbC, Qt::MetaModifier, QStringLiteral("c"));
        fixture.key(QEvent::KeyRelease, Qt::Key_Meta, guestViewXkbLeftMeta);
        // The C key's own release comes right after its press, before Meta lets go.
        QCOMPARE(fixture.transport->sent, expected);
        QVERIFY(fixture.session.pressedKeys().isEmpty());
    }

    void capsLockTogglesAreTaps()
    {
        GuestViewFixture fixture;
        for (int i = 0; i < 2; ++i) {
            // Each press and each release arrives as its own event, and each pair must reach the
            // guest as exactly one down and one up.
            fixture.key(QEvent::KeyPress, Qt::Key_CapsLock, guestViewXkbCapsLock);
            fixture.key(QEvent::KeyRelease, Qt::Key_CapsLock, guestViewXkbCapsLock);
        }
        QCOMPARE(fixture.transport->sent,
                 (QStringList{"key ffe5 down", "key ffe5 up", "key ffe5 down", "key ffe5 up"}));
    }

    void eachShiftKeyLetsGoOnItsOwn()
    {
        GuestViewFixture fixture;
        // Left and right Shift are tracked by their X codes as separate keys. Releasing the left
        // one while the modifier is still set by the right one lets go of only ffe1.
        fixture.key(QEvent::KeyPress, Qt::Key_Shift, guestViewXkbLeftShift, Qt::ShiftModifier);
        fixture.key(QEvent::KeyPress, Qt::Key_Shift, guestViewXkbRightShift, Qt::ShiftModifier);
        fixture.key(QEvent::KeyRelease, Qt::Key_Shift, guestViewXkbLeftShift, Qt::ShiftModifier);
        QCOMPARE(fixture.transport->sent, (QStringList{"key ffe1 down", "key ffe2 down", "key ffe1 up"}));
        fixture.key(QEvent::KeyRelease, Qt::Key_Shift, guestViewXkbRightShift);
        // With the right Shift released too, the session holds no keys.
        QVERIFY(fixture.session.pressedKeys().isEmpty());
    }

    void tabStaysWithTheGuest()
    {
        GuestViewFixture fixture;
        // Tab would normally move focus to the line edit. The view must keep focus instead of
        // passing Tab to the focus chain.
        QTest::keyPress(fixture.view, Qt::Key_Tab);
        QVERIFY(fixture.view->hasFocus());
        // The same key with its X code is sent on to the guest as ff09.
        fixture.key(QEvent::KeyPress, Qt::Key_Tab, guestViewXkbTab);
        QVERIFY(fixture.transport->sent.contains(QStringLiteral("key ff09 down")));
    }

    void heldInputIsLetGo_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("focus moves") << "focus";
        QTest::newRow("hidden") << "hide";
        QTest::newRow("window deactivated") << "deactivate";
        QTest::newRow("window closed") << "close";
        QTest::newRow("view destroyed") << "destroy";
        QTest::newRow("modal alert") << "alert";
        QTest::newRow("display reconnects") << "reconnect";
        QTest::newRow("display ends with the VM") << "lost";
    }
    void heldInputIsLetGo()
    {
        QFETCH(QString, how);
        GuestViewFixture fixture;
        // The test builds held state first: the left button, A and Shift. Each way of leaving
        // below must release all three.
        QTest::mousePress(fixture.view, Qt::LeftButton, {}, QPoint(240, 405));
        fixture.key(QEvent::KeyPress, Qt::Key_A, guestViewXkbA, {}, QStringLiteral("a"));
        fixture.key(QEvent::KeyPress, Qt::Key_Shift, guestViewXkbLeftShift, Qt::ShiftModifier);
        QCOMPARE(fixture.session.pressedKeys().size(), 2);
        fixture.transport->sent.clear();

        // Declared outside the branches so that the "deactivate" window lives until the checks are
        // done.
        QWidget elsewhere;
        if (how == QLatin1String("focus")) {
            fixture.other->setFocus();
        } else if (how == QLatin1String("hide")) {
            fixture.view->hide();
        } else if (how == QLatin1String("deactivate")) {
            elsewhere.show();
            elsewhere.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
        } else if (how == QLatin1String("close")) {
            fixture.window.close();
        } else if (how == QLatin1String("alert")) {
            // A window-modal alert over the view's window. The view must release its keyboard grab
            // as well as the held input.
            QMessageBox alert(QMessageBox::Warning, QStringLiteral("Halvane"), QStringLiteral("Action Failed"),
                              QMessageBox::Ok, &fixture.window);
            alert.setWindowModality(Qt::WindowModal);
            alert.show();
            alert.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&alert));
            test::drainEvents();
            QVERIFY(!QWidget::keyboardGrabber());
            alert.close();
        } else if (how == QLatin1String("reconnect")) {
            fixture.session.reconnect(true);
        } else if (how == QLatin1String("lost")) {
            // The display ends from the guest side with a null argument, as when the VM has gone.
            fixture.transport->onDisconnect(nullptr);
        } else {
            // The remaining row is "destroy". The pointer is set to null so the final check skips
            // the view.
            delete fixture.view;
            fixture.view = nullptr;
        }
        test::drainEvents();
        QVERIFY(fixture.session.pressedKeys().isEmpty());
        // The lines are sorted because the order of the releases is not what is being checked.
        QStringList sent = fixture.transport->sent;
        std::sort(sent.begin(), sent.end());
        if (how == QLatin1String("lost")) {
            // The guest's end went with the VM: nothing to tell it, nothing left held here.
            QVERIFY(sent.isEmpty());
        } else {
            // This expects the A release and the left-Shift release, and one pointer line with no
            // buttons.
            QCOMPARE(sent.filter(QStringLiteral("key")), (QStringList{"key 61 up", "key ffe1 up"}));
            QCOMPARE(sent.filter(QStringLiteral("pointer")).size(), 1);
            QVERIFY(sent.filter(QStringLiteral("pointer")).constFirst().startsWith(QStringLiteral("pointer 0 ")));
        }
        QVERIFY(!QWidget::keyboardGrabber());
        // The view's own button mask must be clear too, not just what went to the guest.
        if (fixture.view)
            QCOMPARE(fixture.view->buttonMask(), quint8(0));
    }

    // Frames that change only in places must leave the window showing what a full paint of the
    // newest frame shows: aspect fit between black bars, filtered when shrunk, sharp when
    // enlarged.
    void framesChangingInPlacesShowAsAFullPaint_data()
    {
        QTest::addColumn<QSize>("guest");
        QTest::addColumn<QSize>("viewSize");
        QTest::addColumn<QRectF>("picture");
        // 960 × 540 into 640 × 400 scales by 2/3 to 640 × 360, leaving bars of (400 − 360) / 2 =
        // 20.
        QTest::newRow("shrunk, bars above and below") << QSize(960, 540) << QSize(640, 400) << QRectF(0, 20, 640, 360);
        // Scaling by 500/640 gives a height of 375, so the top bar is (600 − 375) / 2 = 112.5.
        QTest::newRow("shrunk, fractional bars") << QSize(640, 480) << QSize(500, 600) << QRectF(0, 112.5, 500, 375);
        // Scaling by 3.125 gives 500 × 312.5, with 38.75 above.
        QTest::newRow("enlarged, fractional bars")
            << QSize(160, 100) << QSize(500, 390) << QRectF(0, 38.75, 500, 312.5);
        QTest::newRow("enlarged, bars beside")
            << QSize(200, 300) << QSize(501, 400) << QRectF(501.0 / 2 - 400.0 / 3, 0, 800.0 / 3, 400);
    }
    void framesChangingInPlacesShowAsAFullPaint()
    {
        QFETCH(QSize, guest);
        QFETCH(QSize, viewSize);
        QFETCH(QRectF, picture);
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        auto transport = std::make_shared<GuestViewTransport>();
        VNCSession session(nullptr);
        session.setConnectorFactory([transport](const GuestDisplayChannel &, double) {
            return GuestDisplayConnector{transport, [] { return guestViewConnect(); }};
        });
        // No parent, so the view is its own window and grabWindow captures exactly the view.
        VNCGuestView view(defaults, QApplication::clipboard());
        view.resize(viewSize);
        view.setSession(&session);
        view.show();
        VNCSession::ConnectArguments arguments;
        arguments.channel = GuestDisplayChannel::vnc(QStringLiteral("/nonexistent/v.sock"));
        session.connect(arguments);
        test::drainEvents();

        const int w = guest.width(), h = guest.height();
        struct Step
        {
            const char *what;
            GuestDisplayImage frame;
        };
        // Every step's frame is complete. Only the block differs from the base pattern, and the
        // view must still end up showing each step exactly.
        const GuestDisplayImage base = guestViewPatternFrame(guest);
        const QList<Step> steps{
            {"first frame", base},
            {"a block in the middle", guestViewPatternFrame(guest, QRect(w / 3, h / 3, 9, 7), 0xFFFFFFFFu)},
            {"the block moves", guestViewPatternFrame(guest, QRect(w / 2, h / 2 + 5, 5, 3), 0xFF00FF00u)},
            {"the top row", guestViewPatternFrame(guest, QRect(0, 0, w, 1), 0xFFFF0000u)},
            {"the bottom row", guestViewPatternFrame(guest, QRect(w - 3, h - 1, 3, 1), 0xFF0000FFu)},
            {"the same bytes again", guestViewPatternFrame(guest, QRect(w - 3, h - 1, 3, 1), 0xFF0000FFu)},
            {"one pixel", guestViewPatternFrame(guest, QRect(1, h - 2, 1, 1), 0xFFFFFFFFu)},
            {"everything", guestViewPatternFrame(guest, QRect(0, 0, w, h), 0xFF808080u)},
            {"back to the pattern", base},
        };
        for (const Step &step : steps) {
            // A new frame leaves the letterbox unchanged. The window content is then polled for up
            // to two seconds, because painting reaches the screen asynchronously.
            transport->onFrame(step.frame);
            test::drainEvents();
            QCOMPARE(view.displayRect(), picture);
            QTRY_VERIFY2_WITH_TIMEOUT(guestViewShownDifferences(view, step.frame, picture) == 0, step.what, 2000);
        }
        // Disconnects before the locals are destroyed in reverse order, so the view still has a
        // live session.
        session.disconnect();
    }
};

HALVANE_TEST_MAIN(TestVNCGuestView)

#include "tst_vncguestview.moc"
