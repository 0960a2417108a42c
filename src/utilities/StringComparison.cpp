/*
 * Compares two strings run by run. Each string is split into alternating stretches of digits and
 * non-digits. When both current runs are digits they are compared by numeric value; any other pair
 * goes to a per-thread, case-insensitive collator. The first unequal pair decides the result.
 */
#include "utilities/StringComparison.h"

#include <QCollator>
#include <QLocale>

namespace halvane {

namespace {

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Advances `position` past the run that starts there and returns that run. The caller must keep
// `position` below the text's size, because the first character is read without a check.
QStringView run(const QString &text, qsizetype &position)
{
    const qsizetype start = position;
    const bool digits = isDigit(text.at(position));
    while (position < text.size() && isDigit(text.at(position)) == digits)
        ++position;
    return QStringView(text).mid(start, position - start);
}

// Leading zeros are dropped, keeping at least one digit. After that the longer run is the larger
// number, and equal lengths compare digit by digit. So "007" equals "7", and "10" sorts after "9".
int compareNumbers(QStringView a, QStringView b)
{
    while (a.size() > 1 && a.front() == u'0')
        a = a.mid(1);
    while (b.size() > 1 && b.front() == u'0')
        b = b.mid(1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

const QCollator &collator()
{
    // Each thread builds one collator from the default locale on first use. A locale change after
    // that does not reach the collator.
    thread_local QCollator instance = [] {
        // The C locale has no collation rules of its own; English ones are the closest.
        QLocale locale;
        if (locale.language() == QLocale::C)
            locale = QLocale(QLocale::English, QLocale::UnitedStates);
        QCollator c(locale);
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return instance;
}

} // namespace

int localizedStandardCompare(const QString &a, const QString &b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitsA = isDigit(a.at(i));
        const bool digitsB = isDigit(b.at(j));
        const QStringView runA = run(a, i);
        const QStringView runB = run(b, j);
        int result = 0;
        if (digitsA && digitsB)
            result = compareNumbers(runA, runB);
        else
            result = collator().compare(runA, runB);
        if (result != 0)
            return result < 0 ? -1 : 1;
    }
    // Every run so far was equal, so the string with text left over sorts after. For example, "a1"
    // comes before "a1b".
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

} // namespace halvane
