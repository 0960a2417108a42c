/*
 * Checks RelativeDateFormatter's captions and their refresh timing against a fixed reference
 * moment. string() compares both unit styles for offsets in seconds, placed on each unit boundary:
 * 60 s becomes minutes, 86400 s becomes yesterday or tomorrow, 7 days last week, 30 days last
 * month and 365 days last year. millisecondsUntilChange() checks the hand-worked wait, then
 * confirms it with string(). The words must not change a millisecond before the wait ends and must
 * change at it. subSecondIsNow pins that anything under a whole second reads "now".
 */
#include "support/TestSupport.h"
#include "utilities/RelativeDateFormatter.h"

#include <QTest>

using namespace halvane;

class TestRelativeDateFormatter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void string_data()
    {
        QTest::addColumn<qint64>("offset"); // seconds from the reference to the date
        QTest::addColumn<QString>("abbreviated");
        QTest::addColumn<QString>("wide");
        QTest::newRow("same moment") << qint64(0) << "now" << "now";
        QTest::newRow("1 s ago") << qint64(-1) << "1 sec. ago" << "1 second ago";
        QTest::newRow("59 s ago") << qint64(-59) << "59 sec. ago" << "59 seconds ago";
        QTest::newRow("60 s ago") << qint64(-60) << "1 min. ago" << "1 minute ago";
        QTest::newRow("119 s ago") << qint64(-119) << "1 min. ago" << "1 minute ago";
        QTest::newRow("in 5 min") << qint64(300) << "in 5 min." << "in 5 minutes";
        QTest::newRow("3 h ago") << qint64(-3 * 3600) << "3 hr. ago" << "3 hours ago";
        // 86399 s is 23 h 59 min 59 s: the hours are truncated to 23, and "yesterday" starts only
        // at a full 86400 s.
        QTest::newRow("23:59:59 ago") << qint64(-86399) << "23 hr. ago" << "23 hours ago";
        QTest::newRow("one day ago") << qint64(-86400) << "yesterday" << "yesterday";
        QTest::newRow("in one day") << qint64(86400) << "tomorrow" << "tomorrow";
        // 23 hours ahead is still counted in hours; only a full day becomes "tomorrow".
        QTest::newRow("in 23 h") << qint64(23 * 3600) << "in 23 hr." << "in 23 hours";
        QTest::newRow("2 days ago") << qint64(-2 * 86400) << "2 days ago" << "2 days ago";
        QTest::newRow("7 days ago") << qint64(-7 * 86400) << "last week" << "last week";
        QTest::newRow("in 14 days") << qint64(14 * 86400) << "in 2 wk." << "in 2 weeks";
        QTest::newRow("30 days ago") << qint64(-30 * 86400) << "last month" << "last month";
        QTest::newRow("90 days ago") << qint64(-90 * 86400) << "3 mo. ago" << "3 months ago";
        QTest::newRow("365 days ago") << qint64(-365 * 86400) << "last year" << "last year";
        QTest::newRow("in 800 days") << qint64(800 * 86400) << "in 2 yr." << "in 2 years";
    }

    void string()
    {
        QFETCH(qint64, offset);
        QFETCH(QString, abbreviated);
        QFETCH(QString, wide);
        // A fixed UTC reference keeps every row independent of the wall clock and the local time
        // zone.
        const QDateTime now(QDate(2026, 3, 14), QTime(12, 0), Qt::UTC);
        const QDateTime date = now.addSecs(offset);
        QCOMPARE(RelativeDateFormatter::string(date, now, RelativeDateFormatter::UnitsStyle::Abbreviated),
                 abbreviated);
        QCOMPARE(RelativeDateFormatter::string(date, now, RelativeDateFormatter::UnitsStyle::Wide), wide);
    }

    // When a caption's words next change, worked out by hand from the units: the count grows
    // for a moment past and falls for one to come, and a larger unit takes over at its start.
    void millisecondsUntilChange_data()
    {
        QTest::addColumn<qint64>("offset"); // milliseconds from the reference to the date
        QTest::addColumn<qint64>("wait");
        QTest::newRow("now, this very moment") << qint64(0) << qint64(1000);
        QTest::newRow("0.3 s ago: now, then 1 sec. ago") << qint64(-300) << qint64(700);
        QTest::newRow("4 s ago") << qint64(-4000) << qint64(1000);
        // 4.25 s ago reads "4 seconds ago" until the age reaches 5 s, which is 750 ms later.
        QTest::newRow("4.25 s ago") << qint64(-4250) << qint64(750);
        QTest::newRow("59.5 s ago: 1 min. ago next") << qint64(-59500) << qint64(500);
        QTest::newRow("1 min ago") << qint64(-60000) << qint64(60000);
        // 200000 ms is 3 min 20 s ago; the caption becomes "4 minutes ago" at 240000 ms, 40000 ms
        // later.
        QTest::newRow("3 min 20 s ago") << qint64(-200000) << qint64(40000);
        QTest::newRow("59 min 30 s ago: 1 hr. ago next") << qint64(-3570000) << qint64(30000);
        QTest::newRow("23 h 59 min ago: yesterday next") << qint64(-86340000) << qint64(60000);
        // 6 days 23 h ago reads "6 days ago" until it turns 7 days old, one hour (3600000 ms)
        // later.
        QTest::newRow("6 days 23 h ago: last week next") << qint64(-(6 * 86400 + 23 * 3600) * qint64(1000))
                                                       << qint64(3600000);
        // Four weeks reach a month at 30 days, before a fifth week would.
        QTest::newRow("28 days ago: last month at 30 days") << qint64(-28 * 86400 * qint64(1000))
                                                            << qint64(2 * 86400 * qint64(1000));
        // A date 0.4 s ahead reads "now" until it is a full second in the past: 400 + 1000 = 1400
        // ms.
        QTest::newRow("in 0.4 s: now until 1 s past") << qint64(400) << qint64(1400);
        QTest::newRow("in 5 s") << qint64(5000) << qint64(1);
        // For a date ahead, the count falls as soon as the remaining time drops below it. 5500 ms
        // ahead reads "in 5 seconds" until 4999 ms remain, which is 501 ms later; at exactly 5000
        // ms ahead the wait is 1 ms.
        QTest::newRow("in 5.5 s") << qint64(5500) << qint64(501);
        // 12600000 ms is 3 h 30 min ahead. "in 3 hours" holds until under 3 h remain: 12600000 -
        // 10800000 + 1 = 1800001 ms.
        QTest::newRow("in 3 h 30 min: in 2 hr. next") << qint64(12600000) << qint64(1800001);
        // 26 h ahead reads "tomorrow" until less than a day remains: 93600000 - 86400000 + 1 =
        // 7200001 ms.
        QTest::newRow("in 1 day 2 h: tomorrow until 1 day") << qint64(93600000) << qint64(7200001);
    }

    void millisecondsUntilChange()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, wait);
        const QDateTime now(QDate(2026, 3, 14), QTime(12, 0), Qt::UTC);
        const QDateTime date = now.addMSecs(offset);
        QCOMPARE(RelativeDateFormatter::millisecondsUntilChange(date, now), wait);
        // The words are the same a moment before that and differ at it.
        const auto words = [&](qint64 after) {
            return RelativeDateFormatter::string(date, now.addMSecs(after), RelativeDateFormatter::UnitsStyle::Wide);
        };
        // The reference is moved forward while the date stays put, and Wide words are compared at
        // wait - 1 and at wait. This proves the wait is the first moment of change, not just some
        // later one.
        QCOMPARE(words(wait - 1), words(0));
        QVERIFY2(words(wait) != words(0), qPrintable(words(wait)));
    }

    // Fractions of a second count toward zero: half a second either way is still now.
    void subSecondIsNow()
    {
        const QDateTime now(QDate(2026, 3, 14), QTime(12, 0), Qt::UTC);
        // 999 ms is the largest whole-millisecond offset under a second, checked in both
        // directions.
        QCOMPARE(RelativeDateFormatter::string(now.addMSecs(-999), now, RelativeDateFormatter::UnitsStyle::Wide),
                 QStringLiteral("now"));
        QCOMPARE(RelativeDateFormatter::string(now.addMSecs(999), now, RelativeDateFormatter::UnitsStyle::Wide),
                 QStringLiteral("now"));
    }
};

HALVANE_TEST_MAIN(TestRelativeDateFormatter)
#include "tst_relativedateformatter.moc"
