#include "engine/qemu/vnc/VNCKeyMap.h"

#include <Qt>

namespace halvane {

namespace {

// Linux input event codes (evdev) to macOS virtual key codes. X keyboard codes are these
// plus 8. Keys a Mac keyboard lacks take the position that plays their part there: Insert is
// Help, Num Lock is the keypad's Clear, the menu key is the context-menu key.
const QHash<quint16, quint16> &evdevToMacKeyCodes()
{
    static const QHash<quint16, quint16> table{
        {1, 53},    // Escape
        {2, 18},    {3, 19},    {4, 20},    {5, 21},    {6, 23},    // 1 2 3 4 5
        {7, 22},    {8, 26},    {9, 28},    {10, 25},   {11, 29},   // 6 7 8 9 0
        {12, 27},   // minus
        {13, 24},   // equal
        {14, 51},   // Backspace (Delete)
        {15, 48},   // Tab
        {16, 12},   {17, 13},   {18, 14},   {19, 15},   {20, 17},   // Q W E R T
        {21, 16},   {22, 32},   {23, 34},   {24, 31},   {25, 35},   // Y U I O P
        {26, 33},   // [
        {27, 30},   // ]
        {28, 36},   // Return
        {29, 59},   // left Control
        {30, 0},    {31, 1},    {32, 2},    {33, 3},    {34, 5},    // A S D F G
        {35, 4},    {36, 38},   {37, 40},   {38, 37},   // H J K L
        {39, 41},   // ;
        {40, 39},   // '
        {41, 50},   // `
        {42, 56},   // left Shift
        {43, 42},   // backslash
        {44, 6},    {45, 7},    {46, 8},    {47, 9},    {48, 11},   // Z X C V B
        {49, 45},   {50, 46},   // N M
        {51, 43},   // ,
        {52, 47},   // .
        {53, 44},   // /
        {54, 60},   // right Shift
        {55, 67},   // keypad *
        {56, 58},   // left Alt (Option)
        {57, 49},   // Space
        {58, 57},   // Caps Lock
        {59, 122},  {60, 120},  {61, 99},   {62, 118},  {63, 96},   // F1 – F5
        {64, 97},   {65, 98},   {66, 100},  {67, 101},  {68, 109},  // F6 – F10
        {69, 71},   // Num Lock (keypad Clear)
        {71, 89},   {72, 91},   {73, 92},   // keypad 7 8 9
        {74, 78},   // keypad -
        {75, 86},   {76, 87},   {77, 88},   // keypad 4 5 6
        {78, 69},   // keypad +
        {79, 83},   {80, 84},   {81, 85},   {82, 82},   // keypad 1 2 3 0
        {83, 65},   // keypad .
        {86, 10},   // the key left of Z on ISO keyboards
        {87, 103},  // F11
        {88, 111},  // F12
        {89, 94},   // JIS underscore (Ro)
        {96, 76},   // keypad Enter
        {97, 62},   // right Control
        {98, 75},   // keypad /
        {100, 61},  // right Alt (right Option)
        {102, 115}, // Home
        {103, 126}, // Up
        {104, 116}, // Page Up
        {105, 123}, // Left
        {106, 124}, // Right
        {107, 119}, // End
        {108, 125}, // Down
        {109, 121}, // Page Down
        {110, 114}, // Insert (Help)
        {111, 117}, // Delete (forward delete)
        {113, 74},  // Mute
        {114, 73},  // Volume Down
        {115, 72},  // Volume Up
        {117, 81},  // keypad =
        {121, 95},  // keypad , (JIS)
        {124, 93},  // Yen
        {125, 55},  // left Meta (Command)
        {126, 54},  // right Meta (right Command)
        {127, 110}, // Menu
        {183, 105}, {184, 107}, {185, 113}, {186, 106}, // F13 – F16
        {187, 64},  {188, 79},  {189, 80},  {190, 90},  // F17 – F20
    };
    return table;
}

} // namespace

const QHash<quint16, quint32> &VNCKeyMap::specialKeysyms()
{
    static const QHash<quint16, quint32> table{
        {36, 0xFF0D},  {76, 0xFF8D},  {48, 0xFF09},  {51, 0xFF08},  {117, 0xFFFF}, {53, 0xFF1B},
        {115, 0xFF50}, {119, 0xFF57}, {116, 0xFF55}, {121, 0xFF56}, {123, 0xFF51}, {126, 0xFF52},
        {124, 0xFF53}, {125, 0xFF54}, {114, 0xFF63}, {122, 0xFFBE}, {120, 0xFFBF}, {99, 0xFFC0},
        {118, 0xFFC1}, {96, 0xFFC2},  {97, 0xFFC3},  {98, 0xFFC4},  {100, 0xFFC5}, {101, 0xFFC6},
        {109, 0xFFC7}, {103, 0xFFC8}, {111, 0xFFC9},
    };
    return table;
}

const QHash<quint16, quint32> &VNCKeyMap::modifierKeysyms()
{
    static const QHash<quint16, quint32> table{
        {56, 0xFFE1}, {60, 0xFFE2}, {59, 0xFFE3}, {62, 0xFFE4}, {57, 0xFFE5},
        {58, 0xFFE9}, {61, 0xFFEA}, {55, 0xFFEB}, {54, 0xFFEC},
    };
    return table;
}

const QHash<quint16, quint32> &VNCKeyMap::modifierFlags()
{
    static const QHash<quint16, quint32> table{
        {56, shiftFlag},  {60, shiftFlag},  {59, controlFlag}, {62, controlFlag}, {57, capsLockFlag},
        {58, optionFlag}, {61, optionFlag}, {55, commandFlag}, {54, commandFlag},
    };
    return table;
}

std::optional<quint32> VNCKeyMap::keysym(quint16 keyCode, const std::optional<QString> &charactersIgnoringModifiers)
{
    // The tables come first, so Return, Tab, Delete and Escape never yield the control
    // character their event carries.
    if (const auto special = specialKeysyms().constFind(keyCode); special != specialKeysyms().cend())
        return *special;
    if (const auto modifier = modifierKeysyms().constFind(keyCode); modifier != modifierKeysyms().cend())
        return *modifier;
    if (!charactersIgnoringModifiers || charactersIgnoringModifiers->isEmpty())
        return std::nullopt;
    const QString &characters = *charactersIgnoringModifiers;
    char32_t scalar = characters.at(0).unicode();
    if (characters.at(0).isHighSurrogate() && characters.size() > 1 && characters.at(1).isLowSurrogate())
        scalar = QChar::surrogateToUcs4(characters.at(0), characters.at(1));
    // Latin-1 keysyms equal their code points; everything else takes the Unicode keysym form.
    if (scalar >= 0x20 && scalar <= 0xFF)
        return quint32(scalar);
    return quint32(scalar) + 0x1000000;
}

std::optional<quint16> VNCKeyMap::macKeyCode(quint32 xkbKeyCode)
{
    if (xkbKeyCode < 8 || xkbKeyCode > 0xFFFF + 8)
        return std::nullopt;
    const auto found = evdevToMacKeyCodes().constFind(quint16(xkbKeyCode - 8));
    if (found == evdevToMacKeyCodes().cend())
        return std::nullopt;
    return *found;
}

quint32 VNCKeyMap::modifierFlags(int qtModifiers)
{
    quint32 flags = 0;
    if (qtModifiers & Qt::ShiftModifier)
        flags |= shiftFlag;
    if (qtModifiers & Qt::ControlModifier)
        flags |= controlFlag;
    if (qtModifiers & Qt::AltModifier)
        flags |= optionFlag;
    if (qtModifiers & Qt::MetaModifier)
        flags |= commandFlag;
    return flags;
}

} // namespace halvane
