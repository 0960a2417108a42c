/*
 * Checks a folder name that will appear in a Windows guest and gives the reason when it is not
 * allowed. validate trims only spaces and tabs, then applies the rules in a fixed order and
 * returns the first one that fails. Those rules are length in Unicode scalars, forbidden and
 * control characters, a trailing period, and a reserved device name. description turns each error
 * into a translated sentence.
 */
#include "engine/qemu/WindowsShareName.h"

#include <QCoreApplication>

namespace halvane::WindowsShareName {

QString description(ValidationError error)
{
    // Every enumerator returns here, so the fallback after the switch runs only for a value
    // outside the enum.
    switch (error) {
    case ValidationError::Empty:
        return QCoreApplication::translate("WindowsShareName", "Enter a folder name for this share.");
    case ValidationError::TooLong:
        return QCoreApplication::translate("WindowsShareName",
                                           "Folder names must be 255 characters or fewer.");
    case ValidationError::InvalidCharacter:
        return QCoreApplication::translate("WindowsShareName",
                                           "Folder names cannot contain \\ / : * ? \" < > |");
    case ValidationError::ReservedName:
        return QCoreApplication::translate("WindowsShareName",
                                           "That name is reserved by Windows. Pick another one.");
    case ValidationError::TrailingDotOrSpace:
        return QCoreApplication::translate("WindowsShareName",
                                           "Folder names cannot end with a period or a space.");
    }
    return {};
}

const QSet<QString> &reservedNames()
{
    // The set is built once, on the first call, and shared by all later calls. Four fixed names
    // plus COM1–COM9 and LPT1–LPT9 give 22 entries.
    static const QSet<QString> names = [] {
        QSet<QString> result{QStringLiteral("con"), QStringLiteral("prn"), QStringLiteral("aux"),
                             QStringLiteral("nul")};
        for (char digit = '1'; digit <= '9'; ++digit) {
            result.insert(QStringLiteral("com") + QLatin1Char(digit));
            result.insert(QStringLiteral("lpt") + QLatin1Char(digit));
        }
        return result;
    }();
    return names;
}

namespace {

bool isSpaceOrTab(QChar c)
{
    return c == u' ' || c == u'\t';
}

// Only spaces and tabs are stripped. Other whitespace stays in the name, where a control character
// is then caught by hasForbiddenCharacter.
QString trimmedOfSpacesAndTabs(const QString &name)
{
    qsizetype begin = 0;
    qsizetype end = name.size();
    while (begin < end && isSpaceOrTab(name.at(begin)))
        ++begin;
    while (end > begin && isSpaceOrTab(name.at(end - 1)))
        --end;
    return name.mid(begin, end - begin);
}

// Length counts Unicode scalars, as Windows' limit does, so a surrogate pair is one character.
qsizetype characterCount(const QString &text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A high surrogate counts as a pair only when a low surrogate follows it; an unpaired
        // surrogate counts as one character. For example, "a" followed by one emoji is three
        // UTF-16 units but 2 characters.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

bool hasForbiddenCharacter(const QString &name)
{
    const QStringView forbidden(forbiddenCharacters);
    for (QChar c : name) {
        if (forbidden.contains(c))
            return true;
        // Control characters 0–31 and DEL (127) are refused as well as the listed signs.
        if (c.unicode() < 32 || c.unicode() == 127)
            return true;
    }
    return false;
}

} // namespace

Validation validate(const QString &name)
{
    const QString trimmed = trimmedOfSpacesAndTabs(name);
    if (trimmed.isEmpty())
        return ValidationError::Empty;
    if (characterCount(trimmed) > maximumLength)
        return ValidationError::TooLong;
    if (hasForbiddenCharacter(trimmed))
        return ValidationError::InvalidCharacter;
    // A trailing space cannot remain after trimming, so here this error arises only from a period.
    if (trimmed.endsWith(u'.'))
        return ValidationError::TrailingDotOrSpace;
    // Windows resolves "CON.txt" to the console just as "CON"; a leading period does not hide
    // the device name either.
    const QStringList parts = trimmed.split(u'.', Qt::SkipEmptyParts);
    if (!parts.isEmpty() && reservedNames().contains(parts.first().toLower()))
        return ValidationError::ReservedName;
    // The trimmed form is returned, not the input, so "  docs " validates as "docs".
    return trimmed;
}

} // namespace halvane::WindowsShareName
