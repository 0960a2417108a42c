/*
 * Checks the Windows account name and password given for an unattended setup, and derives a
 * Windows computer name from a VM name. The two checks return the translated message for the first
 * rule broken, or nothing when the value passes. computerName returns nothing when no usable name
 * remains.
 */
#include "services/provisioning/WindowsSetupValidation.h"

#include "utilities/TextCharacters.h"

#include <QCoreApplication>

namespace halvane::WindowsSetupValidation {

namespace {

QString trWindowsSetupValidation(const char *text)
{
    // Messages are looked up under the context "WindowsSetupValidation".
    return QCoreApplication::translate("WindowsSetupValidation", text);
}

bool isAsciiLetter(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool isAsciiDigit(char32_t c)
{
    return c >= U'0' && c <= U'9';
}

// Code points, so characters outside the basic plane are judged whole.
QList<char32_t> scalars(const QString &text)
{
    QList<char32_t> result;
    // toUcs4 joins surrogate pairs, so a character outside the basic plane arrives as one value.
    for (uint c : text.toUcs4())
        result.append(char32_t(c));
    return result;
}

} // namespace

const QSet<QString> &reservedUsernames()
{
    // Entries are lower case because the lookup lower-cases the name first.
    static const QSet<QString> names = {
        QStringLiteral("administrator"), QStringLiteral("guest"),
        QStringLiteral("defaultaccount"), QStringLiteral("wdagutilityaccount"),
        QStringLiteral("system"),        QStringLiteral("none"),
        QStringLiteral("users"),         QStringLiteral("administrators"),
        QStringLiteral("everyone"),      QStringLiteral("local"),
        QStringLiteral("network"),       QStringLiteral("service"),
        QStringLiteral("batch"),
    };
    return names;
}

QString trimmedUsername(const QString &username)
{
    // Only spaces and tabs are trimmed. Other whitespace stays and is then refused by the
    // character rule.
    const auto isBlank = [](QChar c) { return c == u' ' || c == u'\t'; };
    qsizetype start = 0;
    qsizetype end = username.size();
    while (start < end && isBlank(username.at(start)))
        ++start;
    while (end > start && isBlank(username.at(end - 1)))
        --end;
    return username.mid(start, end - start);
}

std::optional<QString> usernameProblem(const QString &username)
{
    const QString name = trimmedUsername(username);
    if (name.isEmpty())
        return trWindowsSetupValidation("Enter a user name for the Windows account.");
    // Length is checked before the character rules, so an overlong name with bad characters
    // reports its length.
    if (TextCharacters::count(name) > maximumUsernameLength)
        return trWindowsSetupValidation("The Windows user name can be at most %1 characters.").arg(maximumUsernameLength);

    const QList<char32_t> characters = scalars(name);
    for (char32_t c : characters) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != U'.' && c != U'_' && c != U'-')
            return trWindowsSetupValidation("Use only English letters, digits, periods, hyphens and underscores in the "
                      "Windows user name.");
    }
    // The trimmed name is tested, so " .bob" is refused like ".bob".
    if (name.startsWith(u'-') || name.startsWith(u'.') || name.endsWith(u'.'))
        return trWindowsSetupValidation("The Windows user name cannot start with a hyphen or a period, or end with a "
                  "period.");
    // Names such as "123" or "1.2" are refused, while "1a" passes; hyphens and underscores count
    // as non-digits here.
    if (std::all_of(characters.begin(), characters.end(),
                    [](char32_t c) { return isAsciiDigit(c) || c == U'.'; })) {
        return trWindowsSetupValidation("The Windows user name must contain at least one letter.");
    }
    // Matching ignores case: "Guest" is lower-cased to "guest" and refused, but the message shows
    // the name as typed.
    if (reservedUsernames().contains(name.toLower()))
        return trWindowsSetupValidation("“%1” is reserved by Windows. Choose another user name.").arg(name);
    return std::nullopt;
}

std::optional<QString> passwordProblem(const QString &password)
{
    // Unlike the user name, the password is not trimmed, so "  " passes this check.
    if (password.isEmpty())
        return trWindowsSetupValidation("Enter a password for the Windows account.");
    if (TextCharacters::count(password) > maximumPasswordLength)
        return trWindowsSetupValidation("The Windows password can be at most %1 characters.").arg(maximumPasswordLength);
    for (char32_t c : scalars(password)) {
        // Tabs and line breaks fall under Other_Control, and invisible marks such as zero-width
        // joiners under Other_Format.
        const QChar::Category category = QChar::category(c);
        // U+FFFE and U+FFFF cannot be written in the XML answer file either.
        if (category == QChar::Other_Control || category == QChar::Other_Format || c == 0xFFFE || c == 0xFFFF)
            return trWindowsSetupValidation("The Windows password cannot contain line breaks or other control "
                      "characters.");
    }
    return std::nullopt;
}

std::optional<QString> computerName(const QString &vmName)
{
    QString name;
    // Letters, digits and hyphens are kept, and space, period and underscore become hyphens, while
    // everything else is dropped. "Ünïx box" gives "nx-box" and "My VM_2" gives "My-VM-2".
    for (char32_t c : scalars(vmName)) {
        if (isAsciiLetter(c) || isAsciiDigit(c) || c == U'-')
            name += QChar(c);
        else if (c == U' ' || c == U'.' || c == U'_')
            name += u'-';
    }
    // Runs collapse to one hyphen: "a  b" first becomes "a--b", then "a-b".
    while (name.contains(QStringLiteral("--")))
        name.replace(QStringLiteral("--"), QStringLiteral("-"));

    const auto trimHyphens = [](QString text, bool atStart) {
        if (atStart) {
            while (text.startsWith(u'-'))
                text.remove(0, 1);
        }
        while (text.endsWith(u'-'))
            text.chop(1);
        return text;
    };
    name = trimHyphens(name, true);
    // After truncation only trailing hyphens can appear, since leading ones were already removed.
    if (name.size() > maximumComputerNameLength)
        name = trimHyphens(name.left(maximumComputerNameLength), false);

    const bool onlyDigits = std::all_of(name.begin(), name.end(),
                                        [](QChar c) { return c >= u'0' && c <= u'9'; });
    // An empty result, or one made only of digits such as "123", yields no computer name.
    if (name.isEmpty() || onlyDigits)
        return std::nullopt;
    return name;
}

} // namespace halvane::WindowsSetupValidation
