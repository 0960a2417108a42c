#pragma once

#include <QString>

namespace halvane {

// `text` without leading and trailing spaces and tabs. Unlike QString::trimmed(), line breaks
// and other white space stay: a value keeps them as its sender wrote them.
QString trimSpacesAndTabs(const QString &text);

} // namespace halvane
