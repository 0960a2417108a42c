/*
 * Checks the sandbox banner's headline and buttons against a manual clock. The banner reads the
 * time and arms its refresh timer through the ManualClock it is given, so advancing that clock to
 * a chosen instant updates the headline without real waiting. The source name is optional: when
 * present it leads the headline, when absent a generic sentence is used, and either way the label
 * keeps markup as literal text.
 */
#include "core/async/Clock.h"
#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "views/components/VMSandboxBanner.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

class TestVMSandboxBanner : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { halvane::test::pinWidgetEnvironment(); }

    void headline_data()
    {
        QTest::addColumn<qint64>("secondsLeft");
        QTest::addColumn<QString>("source"); // empty: unknown
        QTest::addColumn<QString>("expected");
        // 86400 seconds, exactly a day past now, is told as tomorrow; three hours ahead is told as
        // a count of hours.
        QTest::newRow("named source, a day left") << qint64(86400) << QStringLiteral("Dev")
                                                  << QStringLiteral("Sandbox cloned from \u201CDev\u201D. It expires tomorrow.");
        QTest::newRow("unknown source, three hours left")
            << qint64(3 * 3600) << QString() << QStringLiteral("This is a sandbox. It expires in 3 hours.");
        QTest::newRow("markup in the source name stays text")
            << qint64(3 * 3600) << QStringLiteral("<b>x</b>")
            << QStringLiteral("Sandbox cloned from \u201C<b>x</b>\u201D. It expires in 3 hours.");
    }

    // The expiry told relative to now with wide units, after the source when it is known; the
    // buttons call only their own action.
    void headline()
    {
        QFETCH(qint64, secondsLeft);
        QFETCH(QString, source);
        QFETCH(QString, expected);
        // A fixed UTC instant keeps every case independent of the real time and the machine's
        // zone.
        const QDateTime now(QDate(2026, 4, 1), QTime(10, 0), Qt::UTC);
        halvane::EphemeralInfo info;
        info.createdAt = now.addSecs(-3600);
        info.expiresAt = now.addSecs(secondsLeft);
        int kept = 0;
        int extended = 0;
        halvane::ManualClock clock(now);
        // An empty source in the data stands for an unknown one and is passed as nullopt.
        halvane::VMSandboxBanner banner(info, source.isEmpty() ? std::nullopt : std::optional<QString>(source),
                                        [&kept] { ++kept; }, [&extended] { ++extended; }, nullptr, &clock);
        QCOMPARE(banner.headlineLabel()->text(), expected);
        QCOMPARE(banner.headlineLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(banner.extendButton()->text(), QStringLiteral("Extend by 24 Hours"));
        QCOMPARE(banner.keepButton()->text(), QStringLiteral("Keep as Regular VM"));
        // Both counters are checked after each click, so a button that also fired the other action
        // would fail.
        banner.extendButton()->click();
        QCOMPARE(extended, 1);
        QCOMPARE(kept, 0);
        banner.keepButton()->click();
        QCOMPARE(kept, 1);
        QCOMPARE(extended, 1);
    }

    // The expiry reads true while the banner stays on screen: "in 3 hours" turns into "in 2
    // hours" as the hour passes, not a moment before.
    void expiryAdvances()
    {
        const QDateTime now(QDate(2026, 4, 1), QTime(10, 0), Qt::UTC);
        halvane::ManualClock clock(now);
        halvane::EphemeralInfo info;
        info.createdAt = now.addSecs(-3600);
        info.expiresAt = now.addSecs(3 * 3600 + 1800); // 13:30
        halvane::VMSandboxBanner banner(info, std::nullopt, {}, {}, nullptr, &clock);
        // Moves the clock to a time on the same day and reads the headline straight after; the
        // banner must have refreshed by then.
        const auto at = [&](int hour, int minute, int second, int millisecond = 0) {
            clock.advanceTo(QDateTime(now.date(), QTime(hour, minute, second, millisecond), Qt::UTC));
            return banner.headlineLabel()->text();
        };
        const auto expires = [](const char *when) { return QStringLiteral("This is a sandbox. It expires %1.").arg(QLatin1String(when)); };
        QCOMPARE(banner.headlineLabel()->text(), expires("in 3 hours"));
        QCOMPARE(at(10, 30, 0), expires("in 3 hours"));
        // Time left is counted in whole units rounded down: one millisecond under three hours
        // reads as 2 hours, and at 12:30:00.001 the 59 min 59.999 s left read as 59 minutes.
        QCOMPARE(at(10, 30, 0, 1), expires("in 2 hours"));
        QCOMPARE(at(12, 30, 0, 1), expires("in 59 minutes"));
        QCOMPARE(at(13, 29, 59), expires("in 1 second"));
        // Past the expiry the seconds elapsed are rounded down too: half a second after reads as
        // now, and 1.999 seconds after still reads as 1 second ago.
        QCOMPARE(at(13, 30, 0, 500), expires("now"));
        QCOMPARE(at(13, 30, 1), expires("1 second ago"));
        QCOMPARE(at(13, 30, 1, 999), expires("1 second ago"));
        QCOMPARE(at(13, 30, 2), expires("2 seconds ago"));
        QCOMPARE(clock.pendingTimerCount(), 1); // one timer, armed anew each time
    }
};

HALVANE_TEST_MAIN(TestVMSandboxBanner)
#include "tst_vmsandboxbanner.moc"
