#pragma once

#include <QStringView>

#include <optional>

namespace halvane::integerText {

// Reads a whole unsigned number the way the guest-address parsers expect of a platform
// integer parser: an optional leading "+", then at least one digit of `base` (10 or 16,
// lower- or upper-case letters), nothing else, and no more than `maximum`.
inline std::optional<quint64> parseUnsigned(QStringView text, int base, quint64 maximum)
{
    if (text.startsWith(u'+'))
        text = text.mid(1);
    if (text.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (QChar character : text) {
        const char16_t c = character.unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return std::nullopt;
        if (quint64(digit) > maximum || value > (maximum - quint64(digit)) / quint64(base))
            return std::nullopt;
        value = value * quint64(base) + quint64(digit);
    }
    return value;
}

} // namespace halvane::integerText
