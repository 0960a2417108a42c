// Host keys to keysyms and key positions: the key map's own tables, the Linux keyboard codes
// that lead into them, and the PC scan codes both QEMU transports send for those positions.

#include "engine/qemu/GuestResolutionFollowing.h"
#include "engine/qemu/dbus/PCScanCodeMap.h"
#include "engine/qemu/vnc/VNCKeyMap.h"
#include "support/TestSupport.h"

#include <QTest>

#include <limits>

using namespace halvane;

namespace {

using KeyMapCharacters = std::optional<QString>;

} // namespace

// Registers `GuestResolution` with Qt's meta-type system, which `QTest::addColumn` and `QFETCH`
// need before they can use it as a column type.
Q_DECLARE_METATYPE(halvane::GuestResolution)

class TestVncKeyMap : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keysyms_data()
    {
        QTest::addColumn<int>("keyCode");
        QTest::addColumn<KeyMapCharacters>("characters");
        QTest::addColumn<qint64>("expected"); // -1: no keysym
        // Special keys are chosen by key code before the characters are looked at. So Return gives
        // its fixed keysym whether or not it carries "\r", and Escape gives its own keysym rather
        // than one built from its control character.
        QTest::newRow("Return whatever it carries") << 36 << KeyMapCharacters(QStringLiteral("\r")) << qint64(0xFF0D);
        QTest::newRow("Escape, not its control character") << 53 << KeyMapCharacters(QStringLiteral("\x1b")) << qint64(0xFF1B);
        QTest::newRow("Shift without characters") << 56 << KeyMapCharacters() << qint64(0xFFE1);
        QTest::newRow("right Command") << 54 << KeyMapCharacters() << qint64(0xFFEC);
        QTest::newRow("Help is Insert") << 114 << KeyMapCharacters() << qint64(0xFF63);
        QTest::newRow("F12") << 111 << KeyMapCharacters() << qint64(0xFFC9);
        QTest::newRow("a") << 0 << KeyMapCharacters(QStringLiteral("a")) << qint64(0x61);
        QTest::newRow("A") << 0 << KeyMapCharacters(QStringLiteral("A")) << qint64(0x41);
        // Characters from U+0020 through U+00FF map to a keysym equal to the code point, so space
        // gives 0x20 and ÿ gives 0xFF.
        QTest::newRow("space, lowest Latin-1") << 49 << KeyMapCharacters(QStringLiteral(" ")) << qint64(0x20);
        QTest::newRow("y with diaeresis, highest Latin-1") << 16 << KeyMapCharacters(QStringLiteral("\u00FF")) << qint64(0xFF);
        // Only the first character counts. For "éx", the x is ignored and the result is 0xE9.
        QTest::newRow("e acute") << 14 << KeyMapCharacters(QStringLiteral("\u00E9x")) << qint64(0xE9);
        // A character outside the direct range gets 0x1000000 plus its code point. The euro sign
        // U+20AC becomes 0x10020AC, and ESC from a key without a special entry becomes 0x100001B.
        QTest::newRow("euro") << 14 << KeyMapCharacters(QStringLiteral("\u20AC")) << qint64(0x10020AC);
        QTest::newRow("control character") << 10 << KeyMapCharacters(QStringLiteral("\x1b")) << qint64(0x100001B);
        QTest::newRow("function-key private use") << 105 << KeyMapCharacters(QStringLiteral("\uF710")) << qint64(0x100F710);
        // The surrogate pair is combined into one code point first, so U+1F600 becomes 0x101F600
        // rather than being built from a single UTF-16 unit.
        QTest::newRow("outside the basic plane") << 0 << KeyMapCharacters(QString::fromUcs4(U"\U0001F600")) << qint64(0x101F600);
        QTest::newRow("empty characters") << 0 << KeyMapCharacters(QString()) << qint64(-1);
        QTest::newRow("no characters") << 0 << KeyMapCharacters() << qint64(-1);
    }
    void keysyms()
    {
        QFETCH(int, keyCode);
        QFETCH(KeyMapCharacters, characters);
        QFETCH(qint64, expected);
        const std::optional<quint32> keysym = VNCKeyMap::keysym(quint16(keyCode), characters);
        // The presence check comes first, so a missing keysym fails on the check itself instead of
        // being dereferenced.
        QCOMPARE(keysym.has_value(), expected >= 0);
        if (keysym)
            QCOMPARE(qint64(*keysym), expected);
    }

    void tableSizesAndFlags()
    {
        // The tables hold 27 special keysyms, with 9 modifier keysyms and 9 flags. Left and right
        // Command (55 and 54) share the 0x100000 flag; Caps Lock (57) gets 0x10000, and right Alt
        // (61) gets 0x80000.
        QCOMPARE(VNCKeyMap::specialKeysyms().size(), 27);
        QCOMPARE(VNCKeyMap::modifierKeysyms().size(), 9);
        QCOMPARE(VNCKeyMap::modifierFlags().size(), 9);
        QCOMPARE(VNCKeyMap::modifierFlags().value(55), 0x100000u);
        QCOMPARE(VNCKeyMap::modifierFlags().value(54), 0x100000u);
        QCOMPARE(VNCKeyMap::modifierFlags().value(57), 0x10000u);
        QCOMPARE(VNCKeyMap::modifierFlags().value(61), 0x80000u);
    }

    void qtModifiers()
    {
        QCOMPARE(VNCKeyMap::modifierFlags(int(Qt::MetaModifier)), 0x100000u);
        // Flags from Qt modifiers are OR-ed together: Shift 0x20000 plus Alt 0x80000 gives
        // 0xA0000. Control maps to 0x40000, while the keypad modifier adds nothing, and no
        // modifiers gives 0.
        QCOMPARE(VNCKeyMap::modifierFlags(int(Qt::ShiftModifier | Qt::AltModifier)), 0xA0000u);
        QCOMPARE(VNCKeyMap::modifierFlags(int(Qt::ControlModifier | Qt::KeypadModifier)), 0x40000u);
        QCOMPARE(VNCKeyMap::modifierFlags(0), 0u);
    }

    // The X keyboard code (evdev + 8) of a key, its position and the PC set-1 code QEMU gets
    // for that position. Evdev codes 1 to 88 are the set-1 codes themselves; the others are
    // E0-prefixed keys (0x80 plus the byte after E0).
    void linuxKeyCodes_data()
    {
        QTest::addColumn<int>("xkbCode");
        QTest::addColumn<int>("macKeyCode");
        QTest::addColumn<int>("scanCode");
        // An example trace: xkb 9 is evdev 1, so Escape is set-1 code 0x01.
        QTest::newRow("Escape") << 9 << 53 << 0x01;
        QTest::newRow("1") << 10 << 18 << 0x02;
        QTest::newRow("0") << 19 << 29 << 0x0B;
        QTest::newRow("Backspace") << 22 << 51 << 0x0E;
        QTest::newRow("Q") << 24 << 12 << 0x10;
        QTest::newRow("Return") << 36 << 36 << 0x1C;
        QTest::newRow("left Control") << 37 << 59 << 0x1D;
        QTest::newRow("A") << 38 << 0 << 0x1E;
        QTest::newRow("grave") << 49 << 50 << 0x29;
        QTest::newRow("left Shift") << 50 << 56 << 0x2A;
        QTest::newRow("Z") << 52 << 6 << 0x2C;
        QTest::newRow("slash") << 61 << 44 << 0x35;
        QTest::newRow("left Alt") << 64 << 58 << 0x38;
        QTest::newRow("Space") << 65 << 49 << 0x39;
        QTest::newRow("Caps Lock") << 66 << 57 << 0x3A;
        QTest::newRow("F1") << 67 << 122 << 0x3B;
        QTest::newRow("F10") << 76 << 109 << 0x44;
        QTest::newRow("keypad 7") << 79 << 89 << 0x47;
        QTest::newRow("keypad .") << 91 << 65 << 0x53;
        QTest::newRow("ISO key left of Z") << 94 << 10 << 0x56;
        QTest::newRow("F11") << 95 << 103 << 0x57;
        QTest::newRow("F12") << 96 << 111 << 0x58;
        // For E0-prefixed keys, xkb 104 is evdev 96. Keypad Enter is sent as E0 1C, which gives
        // 0x80 + 0x1C = 0x9C.
        QTest::newRow("keypad Enter") << 104 << 76 << 0x9C;
        QTest::newRow("right Control") << 105 << 62 << 0x9D;
        QTest::newRow("keypad /") << 106 << 75 << 0xB5;
        QTest::newRow("right Alt") << 108 << 61 << 0xB8;
        QTest::newRow("Home") << 110 << 115 << 0xC7;
        QTest::newRow("Up") << 111 << 126 << 0xC8;
        QTest::newRow("Left") << 113 << 123 << 0xCB;
        QTest::newRow("Page Down") << 117 << 121 << 0xD1;
        QTest::newRow("Insert") << 118 << 114 << 0xD2;
        QTest::newRow("Delete") << 119 << 117 << 0xD3;
        QTest::newRow("left Meta") << 133 << 55 << 0xDB;
        QTest::newRow("right Meta") << 134 << 54 << 0xDC;
    }
    void linuxKeyCodes()
    {
        QFETCH(int, xkbCode);
        QFETCH(int, macKeyCode);
        QFETCH(int, scanCode);
        // The X code is mapped in two steps: `VNCKeyMap` turns it into a key position, and
        // `PCScanCodeMap` turns that position into a scan code. Each step is checked on its own.
        const std::optional<quint16> position = VNCKeyMap::macKeyCode(quint32(xkbCode));
        QVERIFY(position.has_value());
        QCOMPARE(int(*position), macKeyCode);
        const std::optional<quint32> code = PCScanCodeMap::scanCode(*position);
        QVERIFY(code.has_value());
        QCOMPARE(int(*code), scanCode);
    }

    void linuxKeyCodesWithoutPosition()
    {
        // Codes below 8 have no evdev code and 8 is evdev 0, so none of them has a position.
        // Scroll Lock has no position either, and neither does the largest 32-bit value.
        QVERIFY(!VNCKeyMap::macKeyCode(0).has_value());
        QVERIFY(!VNCKeyMap::macKeyCode(7).has_value());
        QVERIFY(!VNCKeyMap::macKeyCode(8).has_value());      // evdev 0, reserved
        QVERIFY(!VNCKeyMap::macKeyCode(8 + 70).has_value()); // Scroll Lock
        QVERIFY(!VNCKeyMap::macKeyCode(std::numeric_limits<quint32>::max()).has_value());
    }

    void resolutionTargets_data()
    {
        QTest::addColumn<QSizeF>("view");
        QTest::addColumn<double>("scale");
        QTest::addColumn<GuestResolution>("maximum");
        QTest::addColumn<GuestResolution>("expected"); // 0 × 0: no target
        const GuestResolution rfb{5120, 2160};
        const GuestResolution dbus{7680, 4320};
        // The target is the view size times the scale. 1280x800 at scale 2 gives 2560x1600, which
        // fits under both maximums unchanged.
        QTest::newRow("1280x800@2 over RFB") << QSizeF(1280, 800) << 2.0 << rfb << GuestResolution{2560, 1600};
        QTest::newRow("1280x800@2 over D-Bus") << QSizeF(1280, 800) << 2.0 << dbus << GuestResolution{2560, 1600};
        // 3000x1500 at scale 2 gives 6000x3000. The fit factor is the smaller of 5120/6000 and
        // 2160/3000, which is 0.72, and both sides are multiplied by it to give 4320x2160. Under
        // the larger D-Bus maximum, the size stays 6000x3000.
        QTest::newRow("3000x1500@2 over RFB, fit 0.72") << QSizeF(3000, 1500) << 2.0 << rfb << GuestResolution{4320, 2160};
        QTest::newRow("3000x1500@2 over D-Bus") << QSizeF(3000, 1500) << 2.0 << dbus << GuestResolution{6000, 3000};
        // The 1024x768 minimum is applied to each side on its own. So 500x300 becomes 1024x768,
        // while 1200x700 keeps its width and becomes 1200x768.
        QTest::newRow("500x300@1, both minimums") << QSizeF(500, 300) << 1.0 << rfb << GuestResolution{1024, 768};
        QTest::newRow("1200x700@1, height minimum") << QSizeF(1200, 700) << 1.0 << rfb << GuestResolution{1200, 768};
        // In these rows the width comes out as a multiple of 8 and the height as an even number.
        // For example, 1283x803 gives 1280x802, and 1001x701 at scale 1.5 gives 1501.5x1051.5,
        // which becomes 1496x1050.
        QTest::newRow("1283x803@1, rounded down") << QSizeF(1283, 803) << 1.0 << rfb << GuestResolution{1280, 802};
        QTest::newRow("fractional scale") << QSizeF(1001, 701) << 1.5 << rfb << GuestResolution{1496, 1050};
        // A view side or a scale that is zero, negative, infinite or NaN produces no target at
        // all.
        QTest::newRow("zero width") << QSizeF(0, 800) << 2.0 << rfb << GuestResolution{};
        QTest::newRow("negative height") << QSizeF(800, -1) << 1.0 << rfb << GuestResolution{};
        QTest::newRow("infinite width") << QSizeF(qInf(), 800) << 1.0 << rfb << GuestResolution{};
        QTest::newRow("NaN height") << QSizeF(800, qQNaN()) << 1.0 << rfb << GuestResolution{};
        QTest::newRow("scale 0") << QSizeF(1280, 800) << 0.0 << rfb << GuestResolution{};
        QTest::newRow("infinite scale") << QSizeF(1280, 800) << qInf() << rfb << GuestResolution{};
    }
    void resolutionTargets()
    {
        QFETCH(QSizeF, view);
        QFETCH(double, scale);
        QFETCH(GuestResolution, maximum);
        QFETCH(GuestResolution, expected);
        const std::optional<GuestResolution> target = GuestResolutionPolicy::target(view, scale, maximum);
        // An expected width of 0 stands for "no target", so the row only checks that the result is
        // absent.
        if (expected.width == 0) {
            QVERIFY(!target.has_value());
            return;
        }
        QVERIFY(target.has_value());
        QCOMPARE(target->width, expected.width);
        QCOMPARE(target->height, expected.height);
    }
};

HALVANE_TEST_MAIN(TestVncKeyMap)

#include "tst_vnckeymap.moc"
