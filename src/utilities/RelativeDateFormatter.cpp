#include "utilities/RelativeDateFormatter.h"

#include <QCoreApplication>

#include <algorithm>
#include <array>

namespace halvane {

namespace {

QString relativeDateTr(const char *text)
{
    return QCoreApplication::translate("RelativeDateFormatter", text);
}

// Texts take the count as %1; the wide style has a singular of its own for the units without a
// name for one (a count of one day, week, month or year is "yesterday", "last week", …).
struct RelativeDateUnit
{
    qint64 seconds;
    const char *past[3];   // abbreviated, wide, wide singular
    const char *future[3];
    const char *lastName;  // a count of one in the past; null: no name
    const char *nextName;
};

const std::array<RelativeDateUnit, 7> relativeDateUnits{{
    {365 * 86400, {"%1 yr. ago", "%1 years ago", nullptr}, {"in %1 yr.", "in %1 years", nullptr}, "last year",
     "next year"},
    {30 * 86400, {"%1 mo. ago", "%1 months ago", nullptr}, {"in %1 mo.", "in %1 months", nullptr}, "last month",
     "next month"},
    {7 * 86400, {"%1 wk. ago", "%1 weeks ago", nullptr}, {"in %1 wk.", "in %1 weeks", nullptr}, "last week",
     "next week"},
    {86400, {"%1 days ago", "%1 days ago", nullptr}, {"in %1 days", "in %1 days", nullptr}, "yesterday", "tomorrow"},
    {3600, {"%1 hr. ago", "%1 hours ago", "%1 hour ago"}, {"in %1 hr.", "in %1 hours", "in %1 hour"}, nullptr,
     nullptr},
    {60, {"%1 min. ago", "%1 minutes ago", "%1 minute ago"}, {"in %1 min.", "in %1 minutes", "in %1 minute"},
     nullptr, nullptr},
    {1, {"%1 sec. ago", "%1 seconds ago", "%1 second ago"}, {"in %1 sec.", "in %1 seconds", "in %1 second"},
     nullptr, nullptr},
}};

} // namespace

QString RelativeDateFormatter::string(const QDateTime &date, const QDateTime &relativeTo, UnitsStyle style)
{
    const qint64 delta = relativeTo.msecsTo(date) / 1000;
    if (delta == 0)
        return relativeDateTr("now");
    const bool future = delta > 0;
    const qint64 magnitude = future ? delta : -delta;
    const int styleIndex = style == UnitsStyle::Abbreviated ? 0 : 1;
    for (const RelativeDateUnit &unit : relativeDateUnits) {
        if (magnitude < unit.seconds)
            continue;
        const qint64 count = magnitude / unit.seconds;
        if (count == 1 && unit.lastName)
            return relativeDateTr(future ? unit.nextName : unit.lastName);
        const char *const *texts = future ? unit.future : unit.past;
        const char *text = (styleIndex == 1 && count == 1) ? texts[2] : texts[styleIndex];
        return relativeDateTr(text).arg(count);
    }
    return relativeDateTr("now");
}

qint64 RelativeDateFormatter::millisecondsUntilChange(const QDateTime &date, const QDateTime &relativeTo)
{
    // string() reads only the whole seconds between the two, counted toward zero, and words
    // them by the largest unit that fits: the words change where that count crosses a multiple
    // of the unit in use or the start of a larger unit.
    const qint64 ahead = relativeTo.msecsTo(date);
    if (ahead > 0) {
        // A moment to come: the count falls as time passes.
        const qint64 seconds = ahead / 1000;
        if (seconds == 0)
            return ahead + 1000; // "now" until it is a whole second past
        qint64 boundary = 1;
        for (const RelativeDateUnit &unit : relativeDateUnits) {
            if (seconds >= unit.seconds) {
                boundary = seconds / unit.seconds * unit.seconds;
                break;
            }
        }
        return ahead - boundary * 1000 + 1;
    }
    // A moment past: the count grows.
    const qint64 behind = -ahead;
    const qint64 seconds = behind / 1000;
    qint64 next = 1;
    qint64 larger = 0; // the start of the next larger unit; 0: none
    for (const RelativeDateUnit &unit : relativeDateUnits) {
        if (seconds >= unit.seconds) {
            next = (seconds / unit.seconds + 1) * unit.seconds;
            break;
        }
        larger = unit.seconds;
    }
    if (seconds == 0)
        next = 1;
    if (larger != 0 && larger < next)
        next = larger;
    return std::max<qint64>(1, next * 1000 - behind);
}

} // namespace halvane
