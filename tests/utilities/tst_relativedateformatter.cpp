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
        QTest::newRow("23:59:59 ago") << qint64(-86399) << "23 hr. ago" << "23 hours ago";
        QTest::newRow("one day ago") << qint64(-86400) << "yesterday" << "yesterday";
        QTest::newRow("in one day") << qint64(86400) << "tomorrow" << "tomorrow";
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
        const QDateTime now(QDate(2026, 3, 14), QTime(12, 0), Qt::UTC);
        const QDateTime date = now.addSecs(offset);
        QCOMPARE(RelativeDateFormatter::string(date, now, RelativeDateFormatter::UnitsStyle::Abbreviated),
                 abbreviated);
        QCOMPARE(RelativeDateFormatter::string(date, now, RelativeDateFormatter::UnitsStyle::Wide), wide);
    }

    // Fractions of a second count toward zero: half a second either way is still now.
    void subSecondIsNow()
    {
        const QDateTime now(QDate(2026, 3, 14), QTime(12, 0), Qt::UTC);
        QCOMPARE(RelativeDateFormatter::string(now.addMSecs(-999), now, RelativeDateFormatter::UnitsStyle::Wide),
                 QStringLiteral("now"));
        QCOMPARE(RelativeDateFormatter::string(now.addMSecs(999), now, RelativeDateFormatter::UnitsStyle::Wide),
                 QStringLiteral("now"));
    }
};

HALVANE_TEST_MAIN(TestRelativeDateFormatter)
#include "tst_relativedateformatter.moc"
