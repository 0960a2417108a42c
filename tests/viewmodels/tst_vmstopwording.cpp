/*
 * Checks the wording of a graceful stop's countdown: each data row gives an offset in milliseconds
 * from a fixed instant, which secondsLeft turns into a count and waitText into the shown sentence.
 * The rows cover the full thirty seconds, the edges at one and two seconds, the singular "second",
 * and the switch to the "now" sentence at zero or past the deadline.
 */
#include "support/TestSupport.h"
#include "viewmodels/VMStopWording.h"

#include <QTest>

using namespace halvane;

class TestVMStopWording : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The countdown of a graceful stop reads whole seconds, rounded up, and says "now" at the end.
    void waitLine_data()
    {
        QTest::addColumn<qint64>("millisecondsLeft");
        QTest::addColumn<QString>("text");
        const QString now = QStringLiteral("Shutting down\u2026 Powering off now.");
        QTest::newRow("at the start") << qint64(30000)
                                      << "Shutting down\u2026 Powered off in 30 seconds if the guest does not stop.";
        QTest::newRow("a moment later") << qint64(29999)
                                        << "Shutting down\u2026 Powered off in 30 seconds if the guest does not stop.";
        QTest::newRow("two seconds") << qint64(1001)
                                     << "Shutting down\u2026 Powered off in 2 seconds if the guest does not stop.";
        QTest::newRow("the last second") << qint64(1000)
                                         << "Shutting down\u2026 Powered off in 1 second if the guest does not stop.";
        QTest::newRow("a millisecond") << qint64(1)
                                       << "Shutting down\u2026 Powered off in 1 second if the guest does not stop.";
        QTest::newRow("at the deadline") << qint64(0) << now;
        QTest::newRow("past it") << qint64(-2500) << now;
    }

    void waitLine()
    {
        QFETCH(qint64, millisecondsLeft);
        QFETCH(QString, text);
        // A fixed UTC instant makes the result depend only on the row's offset; for example 1001
        // ms gives 2 seconds and 1000 ms gives 1, and 0 or -2500 give the "now" sentence.
        const QDateTime now(QDate(2026, 12, 15), QTime(20, 0), Qt::UTC);
        QCOMPARE(VMStopWording::waitText(VMStopWording::secondsLeft(now, now.addMSecs(millisecondsLeft))), text);
    }
};

HALVANE_TEST_MAIN(TestVMStopWording)
#include "tst_vmstopwording.moc"
