#include "utilities/ListFormatter.h"

namespace halvane {

QString ListFormatter::conjunction(const QStringList &items, const QLocale &locale)
{
    // A German locale would join English clauses with "und": the texts decide the language.
    const QLocale english = locale.language() == QLocale::English
                                ? locale
                                : QLocale(QLocale::English, QLocale::UnitedStates);
    return english.createSeparatedList(items);
}

} // namespace halvane
