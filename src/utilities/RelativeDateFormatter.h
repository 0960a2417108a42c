#pragma once

#include <QDateTime>
#include <QString>

namespace halvane {

// A moment described relative to another in words, the named way: "now", "yesterday",
// "last week", "in 3 hr.", "5 minutes ago". The largest unit that fits whole is used (seconds,
// minutes, hours, days, weeks of 7 days, months of 30 days, years of 365 days), counted down
// toward zero; a count of one day, week, month or year reads as a name of its own.
namespace RelativeDateFormatter {

enum class UnitsStyle {
    Abbreviated, // "3 hr. ago", "in 2 wk."
    Wide,        // "3 hours ago", "in 2 weeks"
};

QString string(const QDateTime &date, const QDateTime &relativeTo, UnitsStyle style);

// Milliseconds from `relativeTo` until string() of `date` may read differently ("4 sec. ago"
// turns into "5 sec. ago", "59 min. ago" into "1 hr. ago"), at least 1: when a caption that
// tells `date` relative to the present has to be drawn again.
qint64 millisecondsUntilChange(const QDateTime &date, const QDateTime &relativeTo);

} // namespace RelativeDateFormatter

} // namespace halvane
