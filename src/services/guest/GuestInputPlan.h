#pragma once

#include "core/errors/Error.h"
#include "services/guest/GuestInputAction.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace halvane {

// Turns what automation clients ask of a Windows guest's keyboard into input plans, on the US
// keyboard layout: typed text, key combinations written like ctrl+alt+delete, and single keys
// pressed while modifiers are held. Every key event is followed by a pause of 12 ms. Also names
// the pointer vocabulary of the automation tools (buttons and scroll directions).
//
// Pure functions over fixed tables; any thread.
namespace GuestInputPlan {

inline constexpr int keyPauseMilliseconds = 12;

// The message is the sentence an automation client reads.
class InvalidInput final : public Error
{
public:
    explicit InvalidInput(QString message) : m_message(std::move(message)) {}

    static inline const QString Domain = QStringLiteral("com.halvane.guest.input-plan");

    const QString &message() const { return m_message; }
    QString domain() const override { return Domain; }
    int code() const override { return 1; }
    QString description() const override { return m_message; }
    void raise() const override { throw *this; }
    InvalidInput *clone() const override { return new InvalidInput(*this); }

    bool operator==(const InvalidInput &other) const { return m_message == other.m_message; }

private:
    QString m_message;
};

enum class Button { left, right, middle };
QString rawValue(Button button); // "left", "right", "middle"
std::optional<Button> buttonFromRawValue(const QString &text);
quint8 buttonMask(Button button); // 1, 4, 2

enum class ScrollDirection { up, down, left, right };
QString rawValue(ScrollDirection direction); // "up", "down", "left", "right"
// Exactly the four raw values, case-sensitive.
std::optional<ScrollDirection> scrollDirectionFromRawValue(const QString &text);
quint8 wheelMask(ScrollDirection direction); // 8, 16, 32, 64

struct CharacterKey
{
    GuestKey key;
    bool needsShift = false;

    bool operator==(const CharacterKey &) const = default;
};

// The key that types `character` (one grapheme cluster) and whether shift must be held; none
// for line breaks, tabs and everything not on a US keyboard.
std::optional<CharacterKey> key(const QString &character);

// `key` pressed and released while `modifiers` are held, pressed in order and released in
// reverse order.
QList<GuestInputAction> press(GuestKey key, const QList<GuestKey> &modifiers);

// Types `text`: line feeds (and carriage-return line-feed pairs) press enter, tabs press tab.
// Throws InvalidInput naming up to ten characters that cannot be typed; nothing is planned
// then.
QList<GuestInputAction> typing(const QString &text);

// One combination such as "ctrl+shift+esc" or "ctrl++". Throws InvalidInput for an empty
// combination, an unknown modifier or an unknown key.
QList<GuestInputAction> combination(const QString &text);

} // namespace GuestInputPlan

} // namespace halvane
