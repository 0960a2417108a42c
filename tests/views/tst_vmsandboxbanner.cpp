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
        const QDateTime now(QDate(2026, 4, 1), QTime(10, 0), Qt::UTC);
        halvane::EphemeralInfo info;
        info.createdAt = now.addSecs(-3600);
        info.expiresAt = now.addSecs(secondsLeft);
        int kept = 0;
        int extended = 0;
        halvane::VMSandboxBanner banner(info, source.isEmpty() ? std::nullopt : std::optional<QString>(source),
                                        [&kept] { ++kept; }, [&extended] { ++extended; }, nullptr, now);
        QCOMPARE(banner.headlineLabel()->text(), expected);
        QCOMPARE(banner.headlineLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(banner.extendButton()->text(), QStringLiteral("Extend by 24 Hours"));
        QCOMPARE(banner.keepButton()->text(), QStringLiteral("Keep as Regular VM"));
        banner.extendButton()->click();
        QCOMPARE(extended, 1);
        QCOMPARE(kept, 0);
        banner.keepButton()->click();
        QCOMPARE(kept, 1);
        QCOMPARE(extended, 1);
    }
};

HALVANE_TEST_MAIN(TestVMSandboxBanner)
#include "tst_vmsandboxbanner.moc"
