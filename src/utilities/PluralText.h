#pragma once

#include <QString>

namespace halvane {

// A count in a sentence: the singular source for exactly one, the plural source otherwise, both
// through the translator with the count as %n, so "1 core" and "2 cores" both read right before
// any translation is loaded and translators still see the numerus form.
QString pluralText(const char *context, const char *singular, const char *plural, qint64 count);

} // namespace halvane
