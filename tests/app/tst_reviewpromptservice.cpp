/*
 * Checks the review prompt service against a UserDefaults store backed by a JSON file in a
 * temporary folder. The tests cover three things: building the service records the first-use date
 * only when that key is empty, a value of another type under that key is left alone, and each
 * recorded successful VM start bumps a counter that reaches the file. The time source is a lambda
 * returning fixed instants, so stored dates compare exactly. No case ever leaves a request
 * pending.
 */
#include "core/settings/UserDefaults.h"
#include "services/app/ReviewPromptService.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <iterator>
#include <QTest>

using namespace halvane;

namespace {

// Fixed instant returned by the injected time source, so stored and expected dates match to the
// second.
const QDateTime reviewFirstLaunch(QDate(2026, 1, 5), QTime(9, 30), Qt::UTC);

// Rows for countsSuccessfulStarts: what sits under the counter key before one start, and the count
// expected after it. Only an integer is incremented. Absent, text and boolean values restart at 1,
// so the text "12" gives 1, not 13. The 2^40 row shows the count isn't narrowed to 32 bits.
const struct
{
    const char *name;
    std::optional<UserDefaultsValue> stored;
    qint64 after;
} reviewCounterCases[] = {
    {"absent", std::nullopt, 1},
    {"integer", UserDefaultsValue(qint64(3)), 4},
    {"text", UserDefaultsValue(QStringLiteral("12")), 1},
    {"flag", UserDefaultsValue(true), 1},
    {"large", UserDefaultsValue(qint64(1) << 40), (qint64(1) << 40) + 1},
};

} // namespace

class TestReviewPromptService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstUseIsWrittenOnce()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("defaults.json"));
        {
            UserDefaults defaults(file);
            ReviewPromptService first(defaults, ReviewPromptPolicy{}, false, QStringLiteral("1.0"),
                                      [] { return reviewFirstLaunch; });
            QCOMPARE(defaults.date(ReviewPromptService::FirstUseAtKey), std::optional(reviewFirstLaunch));
            // A default-constructed policy must equal {3, 2, 90}, which pins the default
            // thresholds.
            QCOMPARE(first.policy(), (ReviewPromptPolicy{3, 2, 90}));
        }
        // The next launch reads the same file and keeps the first date.
        UserDefaults defaults(file);
        // Same file, clock forty days later: the stored first-use date must still be the first
        // launch.
        ReviewPromptService second(defaults, ReviewPromptPolicy{}, false, QStringLiteral("1.0"),
                                   [] { return reviewFirstLaunch.addDays(40); });
        QCOMPARE(defaults.date(ReviewPromptService::FirstUseAtKey), std::optional(reviewFirstLaunch));
    }

    void firstUseOfAnotherTypeIsKept()
    {
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        // A text value under the date key; the service must not replace it with a date.
        defaults.setValue(ReviewPromptService::FirstUseAtKey, UserDefaultsValue(QStringLiteral("last spring")));
        ReviewPromptService service(defaults, ReviewPromptPolicy{}, false, QStringLiteral("1.0"),
                                    [] { return reviewFirstLaunch; });
        QCOMPARE(defaults.text(ReviewPromptService::FirstUseAtKey), std::optional(QStringLiteral("last spring")));
    }

    void countsSuccessfulStarts_data()
    {
        QTest::addColumn<int>("index");
        // Rows carry only an index into the table; the test body reads the stored value and the
        // expected count from there.
        for (int i = 0; i < int(std::size(reviewCounterCases)); ++i)
            QTest::newRow(reviewCounterCases[i].name) << i;
    }

    void countsSuccessfulStarts()
    {
        QFETCH(int, index);
        const std::optional<UserDefaultsValue> stored = reviewCounterCases[index].stored;
        const qint64 after = reviewCounterCases[index].after;
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("defaults.json"));
        UserDefaults defaults(file);
        if (stored)
            defaults.setValue(ReviewPromptService::SuccessfulVMStartsKey, *stored);
        ReviewPromptService service(defaults, ReviewPromptPolicy{}, false, QStringLiteral("1.0"),
                                    [] { return reviewFirstLaunch.addYears(3); });
        // The spy is attached before the start is recorded, so any change signal it causes would
        // be counted.
        QSignalSpy pending(&service, &ReviewPromptService::isRequestPendingChanged);

        service.recordSuccessfulVMStart();

        QCOMPARE(defaults.integer(ReviewPromptService::SuccessfulVMStartsKey), std::optional(after));
        // However many starts and however long ago the first use, nothing is ever asked.
        QVERIFY(!service.isRequestPending());
        QCOMPARE(pending.count(), 0);
        // Writes to the file; the fresh instance below proves the count reached disk and not just
        // memory.
        defaults.flush();
        UserDefaults reread(file);
        QCOMPARE(reread.integer(ReviewPromptService::SuccessfulVMStartsKey), std::optional(after));
    }
};

HALVANE_TEST_MAIN(TestReviewPromptService)
#include "tst_reviewpromptservice.moc"
