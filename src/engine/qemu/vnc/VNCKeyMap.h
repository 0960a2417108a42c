#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace halvane {

// Turns a host key into the X11 keysym that RFB key events carry and GuestKey holds next to
// the key position. Key positions are macOS virtual key codes, the codes every guest key table
// of the application starts from; on Linux, macKeyCode() first turns the X keyboard code of
// the event (QKeyEvent::nativeScanCode(): the evdev code + 8) into that code, and
// modifierFlags() turns Qt's modifiers into the flag bits below (Meta plays Command).
// Stateless; the tables are built once on first use.
class VNCKeyMap final
{
public:
    VNCKeyMap() = delete;

    // Flag bits of the modifier keys, as the host's key events carry them.
    static constexpr quint32 capsLockFlag = 0x10000;
    static constexpr quint32 shiftFlag = 0x20000;
    static constexpr quint32 controlFlag = 0x40000;
    static constexpr quint32 optionFlag = 0x80000;
    static constexpr quint32 commandFlag = 0x100000;

    // Keys whose keysym does not follow from their characters (27 entries).
    static const QHash<quint16, quint32> &specialKeysyms();
    // The nine modifier keys and their keysyms, and the flag bit each sets while held.
    static const QHash<quint16, quint32> &modifierKeysyms();
    static const QHash<quint16, quint32> &modifierFlags();

    // The keysym of a key given its code and the characters it produces without modifiers;
    // nothing when the key has none.
    static std::optional<quint32> keysym(quint16 keyCode, const std::optional<QString> &charactersIgnoringModifiers);

    // The key position of an X keyboard code (evdev + 8); nothing for keys without one.
    static std::optional<quint16> macKeyCode(quint32 xkbKeyCode);
    // Qt::KeyboardModifiers (as an int) to the flag bits above: Shift, Control, Alt as Option,
    // Meta as Command. Qt does not report Caps Lock as a modifier.
    static quint32 modifierFlags(int qtModifiers);
};

} // namespace halvane
