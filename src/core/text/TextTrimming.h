#pragma once

#include <QString>
#include <QStringList>

namespace halvane {

// `text` without leading and trailing spaces and tabs. Unlike QString::trimmed(), line breaks
// and other white space stay: a value keeps them as its sender wrote them.
QString trimSpacesAndTabs(const QString &text);

// `text` without leading and trailing white space and line breaks: general category Z, U+0009
// to U+000D and U+0085. Unlike QString::trimmed(), no-break and other Unicode spaces count too.
QString trimWhitespaceAndNewlines(const QString &text);

// Each entry trimmed of white space, the empty ones left out (paths typed or pasted into lists).
QStringList trimmedNonEmpty(const QStringList &entries);

} // namespace halvane
