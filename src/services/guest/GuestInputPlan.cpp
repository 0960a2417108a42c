/*
 * Builds keyboard input plans from requested text. Each typable character is looked up in fixed
 * US-layout tables that give its X11 keysym and macOS key code, and press() wraps the key in down
 * and up events with the modifiers around it. typing() checks every grapheme cluster before
 * planning any of them, so one untypable character rejects the whole text. combination() parses a
 * plus-separated string into modifiers and one final key. The button and scroll helpers map the
 * automation tools' words to the pointer mask bits that GuestInputAction uses.
 */
#include "services/guest/GuestInputPlan.h"

#include "core/text/TextTrimming.h"

#include <QHash>
#include <QSet>
#include <QStringList>
#include <QTextBoundaryFinder>

namespace halvane::GuestInputPlan {

namespace {

// Characters typed without shift, by macOS key code.
const QHash<QChar, quint16> &unshifted()
{
    // Only lower-case letters and the unshifted symbols are keys in this table; upper-case letters
    // and shifted symbols are reached through it by key().
    static const QHash<QChar, quint16> table{
        {u'a', 0},  {u's', 1},  {u'd', 2},  {u'f', 3},  {u'h', 4},  {u'g', 5},   {u'z', 6},  {u'x', 7},
        {u'c', 8},  {u'v', 9},  {u'b', 11}, {u'q', 12}, {u'w', 13}, {u'e', 14},  {u'r', 15}, {u'y', 16},
        {u't', 17}, {u'1', 18}, {u'2', 19}, {u'3', 20}, {u'4', 21}, {u'6', 22},  {u'5', 23}, {u'=', 24},
        {u'9', 25}, {u'7', 26}, {u'-', 27}, {u'8', 28}, {u'0', 29}, {u']', 30},  {u'o', 31}, {u'u', 32},
        {u'[', 33}, {u'i', 34}, {u'p', 35}, {u'l', 37}, {u'j', 38}, {u'\'', 39}, {u'k', 40}, {u';', 41},
        {u'\\', 42}, {u',', 43}, {u'/', 44}, {u'n', 45}, {u'm', 46}, {u'.', 47}, {u' ', 49}, {u'`', 50},
    };
    return table;
}

// Characters typed with shift, by the unshifted character on the same key.
const QHash<QChar, QChar> &shifted()
{
    // Each shifted symbol maps to its base character, and that base is then looked up in
    // unshifted() for the key code, so '!' resolves through '1' to key code 18.
    static const QHash<QChar, QChar> table{
        {u'!', u'1'}, {u'@', u'2'}, {u'#', u'3'},  {u'$', u'4'}, {u'%', u'5'}, {u'^', u'6'}, {u'&', u'7'},
        {u'*', u'8'}, {u'(', u'9'}, {u')', u'0'},  {u'_', u'-'}, {u'+', u'='}, {u'{', u'['}, {u'}', u']'},
        {u'|', u'\\'}, {u':', u';'}, {u'"', u'\''}, {u'<', u','}, {u'>', u'.'}, {u'?', u'/'}, {u'~', u'`'},
    };
    return table;
}

const QHash<QString, GuestKey> &named()
{
    static const QHash<QString, GuestKey> table = [] {
        // Each entry holds a keysym and a macOS key code; several names share the same key as
        // aliases, such as enter and return.
        QHash<QString, GuestKey> keys{
            {QStringLiteral("enter"), {0xFF0D, 36}},    {QStringLiteral("return"), {0xFF0D, 36}},
            {QStringLiteral("tab"), {0xFF09, 48}},      {QStringLiteral("escape"), {0xFF1B, 53}},
            {QStringLiteral("esc"), {0xFF1B, 53}},      {QStringLiteral("backspace"), {0xFF08, 51}},
            {QStringLiteral("delete"), {0xFFFF, 117}},  {QStringLiteral("del"), {0xFFFF, 117}},
            {QStringLiteral("insert"), {0xFF63, 114}},  {QStringLiteral("home"), {0xFF50, 115}},
            {QStringLiteral("end"), {0xFF57, 119}},     {QStringLiteral("pageup"), {0xFF55, 116}},
            {QStringLiteral("pagedown"), {0xFF56, 121}}, {QStringLiteral("left"), {0xFF51, 123}},
            {QStringLiteral("right"), {0xFF53, 124}},   {QStringLiteral("up"), {0xFF52, 126}},
            {QStringLiteral("down"), {0xFF54, 125}},    {QStringLiteral("space"), {0x20, 49}},
        };
        // Indexed by function key number minus one, so f1 takes 122 and f12 takes 111.
        const quint16 functionKeyCodes[12] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
        // Keysyms are consecutive from 0xFFBE, so f1 gets 0xFFBE and f12 gets 0xFFC9.
        for (int number = 1; number <= 12; ++number)
            keys.insert(QStringLiteral("f") + QString::number(number), {quint32(0xFFBE + number - 1), functionKeyCodes[number - 1]});
        return keys;
    }();
    return table;
}

// These four keys are shared by the modifier names below and by typing(), which holds shiftKey for
// shifted characters.
const GuestKey controlKey{0xFFE3, 59};
const GuestKey altKey{0xFFE9, 58};
const GuestKey shiftKey{0xFFE1, 56};
const GuestKey superKey{0xFFEB, 55};

const QHash<QString, GuestKey> &modifierNames()
{
    // Several spellings map to one key, so "cmd", "meta" and "win" all hold the same super key.
    static const QHash<QString, GuestKey> table{
        {QStringLiteral("ctrl"), controlKey},    {QStringLiteral("control"), controlKey},
        {QStringLiteral("alt"), altKey},         {QStringLiteral("option"), altKey},
        {QStringLiteral("shift"), shiftKey},     {QStringLiteral("win"), superKey},
        {QStringLiteral("windows"), superKey},   {QStringLiteral("super"), superKey},
        {QStringLiteral("meta"), superKey},      {QStringLiteral("cmd"), superKey},
        {QStringLiteral("command"), superKey},
    };
    return table;
}

// The X11 keysym of a character: Latin-1 as it is, everything else in the Unicode range.
quint32 keysym(const QString &character)
{
    const char32_t scalar = character.toUcs4().value(0);
    // For example 'a' (97) stays 97, while a scalar outside 32 to 255 gains 0x1000000. An empty
    // string reads as 0, so it also lands in the offset range.
    return (scalar >= 32 && scalar <= 255) ? quint32(scalar) : quint32(scalar) + 0x1000000;
}

QStringList graphemes(const QString &text)
{
    QStringList clusters;
    // A cluster can span several code units. For example, "\r\n" is a single cluster, which is why
    // isLineFeed() accepts it as one character.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype begin = 0;
    // Each boundary closes the span that started at the previous one. Empty text gives an empty
    // list.
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        clusters.append(text.mid(begin, end - begin));
        begin = end;
    }
    return clusters;
}

bool isLineFeed(const QString &character)
{
    // A lone carriage return matches neither case, so typing() reports it as untypable.
    return character == QStringLiteral("\n") || character == QStringLiteral("\r\n");
}

QString quoted(const QString &text)
{
    return u'"' + text + u'"';
}

} // namespace

QString rawValue(Button button)
{
    switch (button) {
    case Button::left: return QStringLiteral("left");
    case Button::right: return QStringLiteral("right");
    case Button::middle: return QStringLiteral("middle");
    }
    return {};
}

std::optional<Button> buttonFromRawValue(const QString &text)
{
    // The match is exact and case-sensitive, because each raw value is compared as written.
    for (const Button button : {Button::left, Button::right, Button::middle}) {
        if (rawValue(button) == text)
            return button;
    }
    return std::nullopt;
}

quint8 buttonMask(Button button)
{
    switch (button) {
    // These values are the GuestInputAction mask bits, so right is 4 and middle is 2, not the
    // other way round.
    case Button::left: return 1;
    case Button::right: return 4;
    case Button::middle: return 2;
    }
    return 0;
}

QString rawValue(ScrollDirection direction)
{
    switch (direction) {
    case ScrollDirection::up: return QStringLiteral("up");
    case ScrollDirection::down: return QStringLiteral("down");
    case ScrollDirection::left: return QStringLiteral("left");
    case ScrollDirection::right: return QStringLiteral("right");
    }
    return {};
}

std::optional<ScrollDirection> scrollDirectionFromRawValue(const QString &text)
{
    for (const ScrollDirection direction :
         {ScrollDirection::up, ScrollDirection::down, ScrollDirection::left, ScrollDirection::right}) {
        if (rawValue(direction) == text)
            return direction;
    }
    return std::nullopt;
}

quint8 wheelMask(ScrollDirection direction)
{
    switch (direction) {
    // The wheel bits sit above the three button bits, so they can be combined with a held button.
    case ScrollDirection::up: return 8;
    case ScrollDirection::down: return 16;
    case ScrollDirection::left: return 32;
    case ScrollDirection::right: return 64;
    }
    return 0;
}

std::optional<CharacterKey> key(const QString &character)
{
    // A character of more than one UTF-16 code unit, such as an emoji or a letter with a combining
    // mark, has no key.
    if (character.size() != 1)
        return std::nullopt;
    const QChar c = character[0];
    if (c >= u'A' && c <= u'Z')
        return CharacterKey{{keysym(character), unshifted().value(c.toLower())}, true};
    if (const auto found = unshifted().constFind(c); found != unshifted().cend())
        return CharacterKey{{keysym(character), *found}, false};
    // This branch is reached only for characters that are not in the unshifted table.
    if (const auto base = shifted().constFind(c); base != shifted().cend()) {
        if (const auto found = unshifted().constFind(*base); found != unshifted().cend())
            return CharacterKey{{keysym(character), *found}, true};
    }
    return std::nullopt;
}

QList<GuestInputAction> press(GuestKey key, const QList<GuestKey> &modifiers)
{
    QList<GuestInputAction> plan;
    // Each key event is followed by its own pause, so one key with two modifiers gives six events
    // and six pauses, twelve actions in all.
    const auto step = [&plan](GuestKey k, bool down) {
        plan.append(GuestInputAction::keyEvent(k, down));
        plan.append(GuestInputAction::pause(keyPauseMilliseconds));
    };
    for (const GuestKey &modifier : modifiers)
        step(modifier, true);
    step(key, true);
    step(key, false);
    // Modifiers are released in reverse, so ctrl then shift are pressed and shift then ctrl are
    // released.
    for (auto it = modifiers.crbegin(); it != modifiers.crend(); ++it)
        step(*it, false);
    return plan;
}

QList<GuestInputAction> typing(const QString &text)
{
    const QStringList characters = graphemes(text);
    QStringList untypable;
    QSet<QString> seen;
    // This first pass only collects characters; the set keeps the list free of duplicates in the
    // order they first appear.
    for (const QString &character : characters) {
        if (isLineFeed(character) || character == QStringLiteral("\t") || key(character))
            continue;
        if (!seen.contains(character)) {
            seen.insert(character);
            untypable.append(character);
        }
    }
    // Throwing before any action is planned means a rejected text sends nothing at all.
    if (!untypable.isEmpty()) {
        QStringList listed;
        // At most ten distinct characters are named, in the order they first appear.
        for (const QString &character : untypable.mid(0, 10))
            listed.append(quoted(character));
        throw InvalidInput(QStringLiteral("send_keys can only type characters found on a US keyboard; it cannot type ")
                           + listed.join(QStringLiteral(", "))
                           + QStringLiteral(". Put other text in the guest with exec_shell or upload_file instead."));
    }

    QList<GuestInputAction> plan;
    for (const QString &character : characters) {
        // Line breaks and tabs use the named keys rather than key(), which gives none for them.
        if (isLineFeed(character)) {
            plan += press(named().value(QStringLiteral("enter")), {});
        } else if (character == QStringLiteral("\t")) {
            plan += press(named().value(QStringLiteral("tab")), {});
        } else {
            const CharacterKey typed = *key(character);
            // The dereference is safe because the first pass threw for every character that key()
            // could not map.
            plan += press(typed.key, typed.needsShift ? QList<GuestKey>{shiftKey} : QList<GuestKey>{});
        }
    }
    return plan;
}

QList<GuestInputAction> combination(const QString &text)
{
    // Lower-casing the whole text makes "ctrl+A" press plain 'a'; shift must be named to get an
    // upper-case letter.
    QStringList pieces = text.toLower().split(u'+', Qt::KeepEmptyParts);
    for (QString &piece : pieces)
        piece = trimSpacesAndTabs(piece);
    // "ctrl++" splits into "ctrl", "", "". Dropping the last piece and renaming the new last one
    // gives "ctrl", "+", so the plus key is pressed.
    if (text.endsWith(QStringLiteral("++")) && pieces.size() >= 2) {
        pieces.removeLast();
        pieces.last() = QStringLiteral("+");
    }
    // A trailing plus such as "ctrl+" leaves an empty last piece. "+" alone splits into two empty
    // pieces without ending in "++", so it lands here as well.
    if (pieces.isEmpty() || pieces.last().isEmpty())
        throw InvalidInput(QStringLiteral("Empty key combination in send_keys: ") + quoted(text) + u'.');

    QList<GuestKey> modifiers;
    // Every piece except the last must be a modifier name.
    for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
        const auto found = modifierNames().constFind(pieces[i]);
        if (found == modifierNames().cend()) {
            throw InvalidInput(QStringLiteral("Unknown modifier ") + quoted(pieces[i]) + QStringLiteral(" in ")
                               + quoted(text) + QStringLiteral(". Use ctrl, alt, shift or win."));
        }
        // Repeated modifiers, including aliases such as "ctrl+control", are held only once.
        if (!modifiers.contains(*found))
            modifiers.append(*found);
    }

    const QString &last = pieces.last();
    // A modifier as the last piece, as in "ctrl+shift", is itself pressed while the earlier ones
    // are held.
    if (const auto modifier = modifierNames().constFind(last); modifier != modifierNames().cend())
        return press(*modifier, modifiers);
    if (const auto namedKey = named().constFind(last); namedKey != named().cend())
        return press(*namedKey, modifiers);
    if (graphemes(last).size() == 1) {
        if (const std::optional<CharacterKey> typed = key(last)) {
            // For a shifted character such as '+', shift is added unless it is already held, so
            // "ctrl++" presses ctrl, shift and then the '=' key code.
            if (typed->needsShift && !modifiers.contains(shiftKey))
                modifiers.append(shiftKey);
            return press(typed->key, modifiers);
        }
    }
    throw InvalidInput(QStringLiteral("Unknown key ") + quoted(last) + QStringLiteral(" in ") + quoted(text)
                       + QStringLiteral(". Use a single character or one of: enter, tab, esc, backspace, delete, "
                                        "insert, home, end, pageup, pagedown, up, down, left, right, space, f1-f12."));
}

} // namespace halvane::GuestInputPlan
