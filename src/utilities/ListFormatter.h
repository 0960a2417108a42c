#pragma once

#include <QLocale>
#include <QStringList>

namespace halvane {

// Items joined into one phrase the way the sentence around them speaks: "a", "a and b",
// "a, b, and c". The application's texts are English, so a list inside them is joined as
// English joins it; the user's locale decides only between English variants ("a, b and c" in
// British English). The C locale, which would join with bare commas, reads as US English.
namespace ListFormatter {

QString conjunction(const QStringList &items, const QLocale &locale = QLocale());

} // namespace ListFormatter

} // namespace halvane
