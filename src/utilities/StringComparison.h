#pragma once

#include <QString>

namespace halvane {

// The Finder's order of names: case-insensitive, runs of digits compared by their value
// ("VM 2" before "VM 10"), other text compared by the current locale's collation. Answers
// a negative number, zero or a positive number like QString::compare.
int localizedStandardCompare(const QString &a, const QString &b);

} // namespace halvane
