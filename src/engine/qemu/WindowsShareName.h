#pragma once

#include <QSet>
#include <QString>

#include <variant>

namespace halvane {

// The rule for the names under which shared folders appear inside a Windows guest. The QEMU
// engine checks it before publishing folders, the file drop before sending to a Windows guest,
// and the wizard, detail view and configuration editor as the user types. Pure functions.
namespace WindowsShareName {

enum class ValidationError {
    Empty,
    TooLong,
    InvalidCharacter,
    ReservedName,
    TrailingDotOrSpace,
};

// The user-facing sentence for an error, in the current locale.
QString description(ValidationError error);

// Backslash, slash, colon, asterisk, question mark, double quote, less-than, greater-than and
// vertical bar.
inline constexpr char16_t forbiddenCharacters[] = u"\\/:*?\"<>|";

inline constexpr int maximumLength = 255;

// The 22 device names Windows keeps for itself, in lower case.
const QSet<QString> &reservedNames();

// Either the name trimmed of spaces and tabs (the form callers must use) or the first rule it
// breaks.
using Validation = std::variant<QString, ValidationError>;

Validation validate(const QString &name);

} // namespace WindowsShareName

} // namespace halvane
