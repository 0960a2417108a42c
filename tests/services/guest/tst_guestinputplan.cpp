/*
 * Tests GuestInputPlan, which turns text, key-combination strings and pointer names into lists of
 * GuestInputAction for the input service to play. key maps one character to a key and whether
 * Shift is needed. typing expands text into key down and up events, each followed by a 12 ms
 * pause. combination presses modifiers in the order written and releases them in reverse. Refused
 * input throws GuestInputPlan::InvalidInput, whose message the tests capture through
 * invalidInputMessage and compare word for word. The pointer test fixes the raw names and bit
 * masks for buttons and wheel directions.
 */
#include "services/guest/GuestInputPlan.h"
#include "support/TestSupport.h"

#include <QTest>

using namespace halvane;
using Action = GuestInputAction;

Q_DECLARE_METATYPE(halvane::GuestInputAction)

namespace {

// Keys reused across the expected plans; each pairs a keysym with a key code, and plan comparison
// checks both.
const GuestKey Shift{0xFFE1, 56};
const GuestKey Control{0xFFE3, 59};
const GuestKey Alt{0xFFE9, 58};
const GuestKey Super{0xFFEB, 55};
const GuestKey Enter{0xFF0D, 36};
const GuestKey Delete{0xFFFF, 117};

// Each key event followed by its 12 ms pause: (key, down) pairs written out.
QList<Action> events(const QList<std::pair<GuestKey, bool>> &keys)
{
    QList<Action> plan;
    // For {a down, a up} this yields keyEvent(a, down), pause(12), keyEvent(a, up), pause(12), the
    // shape typing and combination are expected to produce.
    for (const auto &[key, down] : keys) {
        plan.append(Action::keyEvent(key, down));
        plan.append(Action::pause(12));
    }
    return plan;
}

// Returns the message of the InvalidInput the action throws, or an empty string if it throws
// nothing; other exception types are not caught here.
QString invalidInputMessage(const std::function<void()> &action)
{
    try {
        action();
    } catch (const GuestInputPlan::InvalidInput &error) {
        return error.message();
    }
    return {};
}

} // namespace

class TestGuestInputPlan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keysOfCharacters_data()
    {
        QTest::addColumn<QString>("character");
        QTest::addColumn<bool>("typable");
        QTest::addColumn<uint>("keysym");
        QTest::addColumn<int>("keyCode");
        QTest::addColumn<bool>("needsShift");
        QTest::newRow("a") << "a" << true << 0x61u << 0 << false;
        // Upper-case letters share the lower-case key code (0 for both a and A) and differ only in
        // needsShift.
        QTest::newRow("A") << "A" << true << 0x41u << 0 << true;
        QTest::newRow("Z") << "Z" << true << 0x5Au << 6 << true;
        // '!' uses key code 18, the same as '1' in combinations_data, plus Shift.
        QTest::newRow("!") << "!" << true << 0x21u << 18 << true;
        QTest::newRow("~") << "~" << true << 0x7Eu << 50 << true;
        QTest::newRow("space") << " " << true << 0x20u << 49 << false;
        QTest::newRow("backslash") << "\\" << true << 0x5Cu << 42 << false;
        QTest::newRow("double quote") << "\"" << true << 0x22u << 39 << true;
        // key refuses line feed and tab, even though typing turns them into Enter and Tab (see
        // typingLineBreaksAndTabs).
        QTest::newRow("line feed") << "\n" << false << 0u << 0 << false;
        QTest::newRow("tab") << "\t" << false << 0u << 0 << false;
        QTest::newRow("ü") << "ü" << false << 0u << 0 << false;
        // A base letter followed by a combining accent is two code points; it is refused rather
        // than typed as a plain 'e'.
        QTest::newRow("e with combining accent") << "e\u0301" << false << 0u << 0 << false;
    }

    void keysOfCharacters()
    {
        QFETCH(QString, character);
        QFETCH(bool, typable);
        QFETCH(uint, keysym);
        QFETCH(int, keyCode);
        QFETCH(bool, needsShift);
        const auto key = GuestInputPlan::key(character);
        QCOMPARE(key.has_value(), typable);
        if (key) {
            QCOMPARE(key->key.keysym, quint32(keysym));
            QCOMPARE(key->key.keyCode, quint16(keyCode));
            QCOMPARE(key->needsShift, needsShift);
        }
    }

    void typingHi()
    {
        const GuestKey h{0x48, 4}, i{0x69, 34}, one{0x21, 18};
        const QList<Action> plan = GuestInputPlan::typing(QStringLiteral("Hi!"));
        // H and ! need Shift and i does not, giving 10 key events, each followed by a pause, for
        // 20 actions. Shift is released after H and pressed again for !, not held across the text.
        QCOMPARE(plan.size(), 20);
        QCOMPARE(plan, events({{Shift, true}, {h, true}, {h, false}, {Shift, false}, {i, true}, {i, false},
                               {Shift, true}, {one, true}, {one, false}, {Shift, false}}));
        // Empty text yields an empty plan rather than an error.
        QVERIFY(GuestInputPlan::typing(QString()).isEmpty());
    }

    void typingLineBreaksAndTabs()
    {
        const GuestKey tab{0xFF09, 48}, a{0x61, 0};
        // "\r\n" becomes one Enter and a lone "\n" another, and a tab becomes the Tab key; a lone
        // "\r" is refused instead (see untypableText).
        QCOMPARE(GuestInputPlan::typing(QStringLiteral("a\r\n\ta\n")),
                 events({{a, true}, {a, false}, {Enter, true}, {Enter, false}, {tab, true}, {tab, false}, {a, true},
                         {a, false}, {Enter, true}, {Enter, false}}));
    }

    void untypableText_data()
    {
        QTest::addColumn<QString>("text");
        // The message's order is not fixed, so found and expected lists are sorted before
        // comparing.
        QTest::addColumn<QStringList>("listed"); // in any order
        QTest::newRow("ü") << "Grüße" << QStringList{"ü", "ß"};
        QTest::newRow("lone carriage return") << "a\rb" << QStringList{"\r"};
        // A character that repeats is named once in the message.
        QTest::newRow("repeats listed once") << "üüü" << QStringList{"ü"};
    }

    void untypableText()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, listed);
        const QString message = invalidInputMessage([&] { (void)GuestInputPlan::typing(text); });
        const QString head = QStringLiteral("send_keys can only type characters found on a US keyboard; it cannot type ");
        const QString tail = QStringLiteral(". Put other text in the guest with exec_shell or upload_file instead.");
        QVERIFY2(message.startsWith(head) && message.endsWith(tail), qPrintable(message));
        // Cuts the fixed head and tail off and splits the rest on ', ', leaving one quoted
        // character per entry.
        QStringList found = message.mid(head.size(), message.size() - head.size() - tail.size()).split(QStringLiteral(", "));
        QStringList expected;
        for (const QString &character : listed)
            expected.append(u'"' + character + u'"');
        found.sort();
        expected.sort();
        QCOMPARE(found, expected);
    }

    void atMostTenUntypableCharactersListed()
    {
        // Twelve distinct untypable characters, but only ten are named: 10 quoted entries give 20
        // quote marks and 9 separators.
        const QString message = invalidInputMessage([] { (void)GuestInputPlan::typing(QStringLiteral("àáâãäåæçèéêë")); });
        QCOMPARE(message.count(u'"'), 20);
        QCOMPARE(message.count(QStringLiteral(", ")), 9);
    }

    void combinations_data()
    {
        const GuestKey r{0x72, 15}, plus{0x2B, 24}, bang{0x21, 18}, one{0x31, 18}, a{0x61, 0}, f12{0xFFC9, 111};
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<Action>>("plan");
        // Names ignore case and the spaces around '+'; modifiers go down in the order written and
        // come up in reverse, with the main key pressed and released between them.
        QTest::newRow("Ctrl + Alt + Del") << "Ctrl + Alt + Del"
                                          << events({{Control, true}, {Alt, true}, {Delete, true}, {Delete, false},
                                                     {Alt, false}, {Control, false}});
        QTest::newRow("win+r") << "win+r" << events({{Super, true}, {r, true}, {r, false}, {Super, false}});
        // 'ctrl++' reads as modifier ctrl and key '+'; since '+' needs Shift on a US keyboard,
        // Shift is added inside ctrl.
        QTest::newRow("ctrl++") << "ctrl++"
                                << events({{Control, true}, {Shift, true}, {plus, true}, {plus, false}, {Shift, false},
                                           {Control, false}});
        // An explicit shift together with a shifted character presses Shift only once.
        QTest::newRow("ctrl+shift+!") << "ctrl+shift+!"
                                      << events({{Control, true}, {Shift, true}, {bang, true}, {bang, false},
                                                 {Shift, false}, {Control, false}});
        QTest::newRow("ctrl+!") << "ctrl+!"
                                << events({{Control, true}, {Shift, true}, {bang, true}, {bang, false}, {Shift, false},
                                           {Control, false}});
        // With an explicit shift, '1' keeps its own keysym 0x31 rather than becoming '!'; its key
        // code is the same as bang's.
        QTest::newRow("ctrl+shift+1") << "ctrl+shift+1"
                                      << events({{Control, true}, {Shift, true}, {one, true}, {one, false},
                                                 {Shift, false}, {Control, false}});
        // A capital letter is folded to lower case, so no Shift is added.
        QTest::newRow("ctrl+A is lower case") << "ctrl+A"
                                              << events({{Control, true}, {a, true}, {a, false}, {Control, false}});
        // A modifier named twice is held once.
        QTest::newRow("ctrl+control held once") << "ctrl+control+a"
                                                << events({{Control, true}, {a, true}, {a, false}, {Control, false}});
        // The last part is taken as the key even when it names a modifier, so Shift here is
        // pressed as a key inside the held Control.
        QTest::newRow("ctrl+shift presses shift") << "ctrl+shift"
                                                  << events({{Control, true}, {Shift, true}, {Shift, false},
                                                             {Control, false}});
        // Merging repeated modifiers does not reach the key: Control held as a modifier and
        // pressed again as the key gives two downs and two ups.
        QTest::newRow("ctrl+ctrl presses twice") << "ctrl+ctrl"
                                                 << events({{Control, true}, {Control, true}, {Control, false},
                                                            {Control, false}});
        QTest::newRow("F12") << "F12" << events({{f12, true}, {f12, false}});
        QTest::newRow("enter") << "enter" << events({{Enter, true}, {Enter, false}});
    }

    void combinations()
    {
        QFETCH(QString, text);
        QFETCH(QList<Action>, plan);
        QCOMPARE(GuestInputPlan::combination(text), plan);
    }

    void refusedCombinations_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        const QString keys = QStringLiteral(". Use a single character or one of: enter, tab, esc, backspace, delete, "
                                            "insert, home, end, pageup, pagedown, up, down, left, right, space, f1-f12.");
        // An empty last part, whether after a final '+' or as the whole text, is reported as an
        // empty combination quoting the raw text.
        QTest::newRow("+") << "+" << "Empty key combination in send_keys: \"+\".";
        QTest::newRow("Ctrl+") << "Ctrl+" << "Empty key combination in send_keys: \"Ctrl+\".";
        QTest::newRow("empty") << "" << "Empty key combination in send_keys: \"\".";
        // '++' is read like 'ctrl++' with an empty modifier in front, so it fails as the unknown
        // modifier "" rather than as an empty combination.
        QTest::newRow("++") << "++" << "Unknown modifier \"\" in \"++\". Use ctrl, alt, shift or win.";
        // The modifier is quoted in lower case, while the full text is quoted as given.
        QTest::newRow("Foo+a") << "Foo+a" << "Unknown modifier \"foo\" in \"Foo+a\". Use ctrl, alt, shift or win.";
        QTest::newRow("f13") << "f13" << QString(QStringLiteral("Unknown key \"f13\" in \"f13\"") + keys);
        QTest::newRow("ctrl+ü") << "ctrl+ü" << QString(QStringLiteral("Unknown key \"ü\" in \"ctrl+ü\"") + keys);
        // The key part is trimmed and lower-cased to 'ab' before lookup, and a multi-letter name
        // that isn't a known key is refused.
        QTest::newRow("ctrl+ab") << "ctrl+ AB" << QString(QStringLiteral("Unknown key \"ab\" in \"ctrl+ AB\"") + keys);
    }

    void refusedCombinations()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        QCOMPARE(invalidInputMessage([&] { (void)GuestInputPlan::combination(text); }), message);
    }

    void pointerVocabulary()
    {
        // Raw values match case-sensitively: 'up' parses and 'Up' does not.
        QVERIFY(GuestInputPlan::scrollDirectionFromRawValue(QStringLiteral("up")) == GuestInputPlan::ScrollDirection::up);
        QVERIFY(!GuestInputPlan::scrollDirectionFromRawValue(QStringLiteral("Up")));
        // Wheel directions take bits 8 to 64 and buttons bits 1, 2 and 4, so a wheel bit and a
        // button bit never overlap in one mask byte.
        QCOMPARE(GuestInputPlan::wheelMask(GuestInputPlan::ScrollDirection::up), quint8(8));
        QCOMPARE(GuestInputPlan::wheelMask(GuestInputPlan::ScrollDirection::down), quint8(16));
        QCOMPARE(GuestInputPlan::wheelMask(GuestInputPlan::ScrollDirection::left), quint8(32));
        QCOMPARE(GuestInputPlan::wheelMask(GuestInputPlan::ScrollDirection::right), quint8(64));
        QVERIFY(GuestInputPlan::buttonFromRawValue(QStringLiteral("middle")) == GuestInputPlan::Button::middle);
        QCOMPARE(GuestInputPlan::buttonMask(GuestInputPlan::Button::left), quint8(1));
        QCOMPARE(GuestInputPlan::buttonMask(GuestInputPlan::Button::middle), quint8(2));
        QCOMPARE(GuestInputPlan::buttonMask(GuestInputPlan::Button::right), quint8(4));
    }
};

HALVANE_TEST_MAIN(TestGuestInputPlan)

#include "tst_guestinputplan.moc"
