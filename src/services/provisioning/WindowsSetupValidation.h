#pragma once

#include <QSet>
#include <QString>

#include <optional>

namespace halvane {

// Rules for the account and computer name of an unattended Windows installation. The
// creation wizard shows the messages as the user types; the creation service checks the same
// rules again before it keeps a setup. Pure functions; messages follow the current locale.
namespace WindowsSetupValidation {

// Account names Windows keeps for itself, in lower case.
const QSet<QString> &reservedUsernames();

inline constexpr int maximumUsernameLength = 20;
inline constexpr int maximumPasswordLength = 127;
inline constexpr int maximumComputerNameLength = 15;

// The message of the first rule the account name breaks, or nothing. The name is trimmed of
// spaces and tabs (not line breaks) first.
std::optional<QString> usernameProblem(const QString &username);

// The message of the first rule the password breaks, or nothing. Not trimmed.
std::optional<QString> passwordProblem(const QString &password);

// A valid Windows computer name made from a VM name (letters, digits and hyphens, at most 15
// characters, not only digits), or nothing when none can be made.
std::optional<QString> computerName(const QString &vmName);

// The name trimmed of spaces and tabs at both ends, as the rules and the answer file see it.
QString trimmedUsername(const QString &username);

} // namespace WindowsSetupValidation

} // namespace halvane
