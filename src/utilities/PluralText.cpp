#include "utilities/PluralText.h"

#include <QCoreApplication>

#include <algorithm>
#include <limits>

namespace halvane {

QString pluralText(const char *context, const char *singular, const char *plural, qint64 count)
{
    // %n takes an int; counts beyond it are not shown by any of our sentences, but must not wrap.
    const int n = int(std::clamp<qint64>(count, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    return QCoreApplication::translate(context, count == 1 ? singular : plural, nullptr, n);
}

} // namespace halvane
