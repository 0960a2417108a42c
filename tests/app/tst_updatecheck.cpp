/*
 * Tests when AppState asks a scripted update service for a new release and what it publishes,
 * stores and logs afterwards. Each test builds a fixture that hands the settings, defaults,
 * recording dialogs and scripted service to AppState, then calls check(), which runs
 * checkForUpdatesIfNeeded to completion at the manual clock's current time. The assertions read
 * four things: how many times the service was asked, the stored last-check time and dismissed
 * version, the offer AppState publishes, and the lines logged under its update-check category. A
 * test queues its own service answers when the fixture's single 2.0 offer is not enough.
 */
#include "core/async/Clock.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "services/app/AppState.h"
#include "services/app/UpdateService.h"
#include "services/power/BatteryGuardNotifier.h"
#include "services/power/HostPower.h"
#include "services/storage/SettingsService.h"
#include "support/RecordingAppDialogs.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

// Answers each check with the next queued result, the last one again when the queue runs dry.
class ScriptedUpdateService final : public UpdateServiceProtocol
{
public:
    ReleaseInfo currentReleaseInfo() const override { return {QStringLiteral("1.0.0"), QStringLiteral("1"), {}, {}}; }

    Task<UpdateCheckResult> checkForUpdates() override
    {
        // Counted before answering, so a test can tell whether a check reached the service at all.
        ++calls;
        // takeFirst runs only while more than one result is queued, so the last one is kept and
        // returned again for every later check.
        co_return results.size() > 1 ? results.takeFirst() : results.constFirst();
    }

    QList<UpdateCheckResult> results;
    int calls = 0;
};

// Builds an UpdateAvailable answer with the given version, one release note and a download URL,
// matching what firstRunChecksAndOffers compares field by field.
UpdateCheckResult updateCheckOffer(const QString &version)
{
    return {UpdateCheckResult::UpdateAvailable{version, {QStringLiteral("Faster start")},
                                               QUrl(QStringLiteral("https://halvane.app/download"))}};
}

struct UpdateCheckFixture
{
    // Members are built in declaration order, and this list relies on it: dir gives defaults its
    // file path, defaults backs settings, and service and dialogs exist before state reads their
    // addresses in dependencies(). clock is built after state, which is fine because only check()
    // reads it.
    UpdateCheckFixture()
        : defaults(dir.filePath(QStringLiteral("defaults.json"))), settings(defaults), service(std::make_shared<ScriptedUpdateService>()),
          state(dependencies())
    {
        // By default every check, however many there are, answers with an offer of 2.0.
        service->results = {updateCheckOffer(QStringLiteral("2.0"))};
    }

    AppState::Dependencies dependencies()
    {
        AppState::Dependencies d;
        d.settingsService = &settings;
        d.userDefaults = &defaults;
        d.dialogs = &dialogs;
        d.batteryGuardNotifier = std::make_unique<LoggingBatteryGuardNotifier>();
        d.powerProbe = std::make_shared<SystemHostPowerProbe>(QStringLiteral("/nonexistent"));
        // The shared pointer is also kept in the fixture, so tests can still change results and
        // read calls after AppState holds the service.
        d.updateService = service;
        return d;
    }

    // Passes the manual clock's time as now, so the interval rules are tested against a time the
    // test sets and not against wall time.
    void check(bool force = false) { test::runTask(state.checkForUpdatesIfNeeded(force, clock.now())); }

    QTemporaryDir dir;
    UserDefaults defaults;
    SettingsService settings;
    test::RecordingAppDialogs dialogs;
    std::shared_ptr<ScriptedUpdateService> service;
    AppState state;
    ManualClock clock{QDateTime(QDate(2027, 3, 5), QTime(12, 0), Qt::UTC)};
};

} // namespace

class TestUpdateCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // With no stored check time, the first check should ask the service once, stamp the time,
    // publish every field of the offer, and emit the change signal and one log line exactly once
    // each.
    void firstRunChecksAndOffers()
    {
        UpdateCheckFixture f;
        LogCapture log;
        QSignalSpy changed(&f.state, &AppState::availableUpdateChanged);
        f.check();
        QCOMPARE(f.service->calls, 1);
        QCOMPARE(f.settings.lastUpdateCheckAt(), std::optional<QDateTime>(f.clock.now()));
        QVERIFY(f.state.availableUpdate());
        QCOMPARE(f.state.availableUpdate()->version, QStringLiteral("2.0"));
        QCOMPARE(f.state.availableUpdate()->notes, QStringList{QStringLiteral("Faster start")});
        QCOMPARE(f.state.availableUpdate()->downloadURL, std::optional<QUrl>(QUrl("https://halvane.app/download")));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(log.messages(AppState::UpdateCheckLogCategory), QStringList{QStringLiteral("Update available: 2.0.")});
    }

    // Rows probe the one-day interval from both sides: 86399 s is one second short and skips,
    // 86400 s is due. A stored time an hour ahead skips unless forced, and force checks even one
    // made just now.
    void interval_data()
    {
        QTest::addColumn<qint64>("lastCheckSecondsAgo");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("checks");
        QTest::newRow("86399 s ago") << qint64(86399) << false << false;
        QTest::newRow("86400 s ago") << qint64(86400) << false << true;
        QTest::newRow("in the future") << qint64(-3600) << false << false;
        QTest::newRow("in the future, forced") << qint64(-3600) << true << true;
        QTest::newRow("just now, forced") << qint64(0) << true << true;
    }

    void interval()
    {
        QFETCH(qint64, lastCheckSecondsAgo);
        QFETCH(bool, force);
        QFETCH(bool, checks);
        UpdateCheckFixture f;
        // The stored time is now minus the row's seconds, so the row with -3600 stores a time one
        // hour in the future.
        const QDateTime last = f.clock.now().addSecs(-lastCheckSecondsAgo);
        f.settings.setLastUpdateCheckAt(last);
        f.check(force);
        QCOMPARE(f.service->calls, checks ? 1 : 0);
        // A skipped check leaves the stored time untouched; a check made replaces it with now.
        QCOMPARE(f.settings.lastUpdateCheckAt(), std::optional<QDateTime>(checks ? f.clock.now() : last));
    }

    // Stored time is one hour ahead. The clock then moves 3600 + 86399 s, which is 86399 s past
    // the stored time, so nothing is due yet. One more second makes a full day past the stored
    // time, so the interval counts from the stored time even when it was in the future.
    void futureCheckTimeWaitsADayPastIt()
    {
        UpdateCheckFixture f;
        f.settings.setLastUpdateCheckAt(f.clock.now().addSecs(3600));
        f.clock.setNow(f.clock.now().addSecs(3600 + 86399));
        f.check();
        QCOMPARE(f.service->calls, 0);
        f.clock.advance(std::chrono::seconds(1));
        f.check();
        QCOMPARE(f.service->calls, 1);
    }

    // The automatic check must hold back the dismissed 2.0 and log why; the forced check right
    // after offers it anyway.
    void dismissedVersionOnlyOfferedWhenForced()
    {
        UpdateCheckFixture f;
        f.settings.setDismissedUpdateVersion(QStringLiteral("2.0"));
        LogCapture log;
        f.check();
        QVERIFY(!f.state.availableUpdate());
        QCOMPARE(log.messages(AppState::UpdateCheckLogCategory),
                 QStringList{QStringLiteral("Skipping update prompt; user dismissed 2.0.")});
        f.check(true);
        QVERIFY(f.state.availableUpdate());
        QCOMPARE(f.state.availableUpdate()->version, QStringLiteral("2.0"));
    }

    // An earlier 1.5 offer is already published when the dismissed 2.0 comes back; the skip must
    // leave 1.5 as it was, not clear it.
    void dismissedVersionLeavesAnOfferInPlace()
    {
        UpdateCheckFixture f;
        const AppState::AvailableUpdate earlier{QStringLiteral("1.5"), {}, std::nullopt};
        f.state.setAvailableUpdate(earlier);
        f.settings.setDismissedUpdateVersion(QStringLiteral("2.0"));
        f.check();
        QCOMPARE(f.state.availableUpdate(), std::optional<AppState::AvailableUpdate>(earlier));
    }

    // Four answers in order: offer, failure, no feed, up to date. After the offer, the failure and
    // the missing feed must each leave it published; only the up-to-date answer clears it.
    void failureAndMissingFeedKeepTheOffer()
    {
        UpdateCheckFixture f;
        f.service->results = {updateCheckOffer(QStringLiteral("2.0")),
                              UpdateCheckResult{UpdateCheckResult::Failed{QStringLiteral("Update check failed: boom")}},
                              UpdateCheckResult{UpdateCheckResult::NoFeedConfigured{QStringLiteral("no feed")}},
                              UpdateCheckResult{UpdateCheckResult::UpToDate{QStringLiteral("latest")}}};
        f.check();
        QVERIFY(f.state.availableUpdate());

        LogCapture log;
        f.clock.advance(std::chrono::hours(24));
        f.check();
        // Two calls: the first check above and this one, due because a full day passed.
        QCOMPARE(f.service->calls, 2);
        // The time is stamped even though the check failed, so the next automatic retry waits
        // another day.
        QCOMPARE(f.settings.lastUpdateCheckAt(), std::optional<QDateTime>(f.clock.now()));
        QVERIFY(f.state.availableUpdate());
        // The log prefix is put before the failure's own text, which here already starts with the
        // same words, hence the doubled wording.
        QCOMPARE(log.messages(AppState::UpdateCheckLogCategory),
                 QStringList{QStringLiteral("Update check failed: Update check failed: boom")});
        QCOMPARE(log.entries().constLast().level, LogLevel::Error);

        f.check(true);
        QVERIFY(f.state.availableUpdate());
        QVERIFY(log.contains(QStringLiteral("Update feed not configured: no feed"), AppState::UpdateCheckLogCategory));

        // Fourth answer, UpToDate: the offer goes away.
        f.check(true);
        QVERIFY(!f.state.availableUpdate());
    }

    // Dismissing with nothing on offer must store nothing. After a real offer, dismissing clears
    // it and stores its version. A day later the service is asked again (two calls) but the same
    // version stays hidden.
    void dismissRemembersTheOfferedVersion()
    {
        UpdateCheckFixture f;
        f.state.dismissAvailableUpdate();
        QVERIFY(!f.defaults.contains(SettingsService::DismissedUpdateVersionKey));

        f.check();
        f.state.dismissAvailableUpdate();
        QVERIFY(!f.state.availableUpdate());
        QCOMPARE(f.settings.dismissedUpdateVersion(), std::optional<QString>(QStringLiteral("2.0")));
        // The next automatic check a day later finds it dismissed.
        f.clock.advance(std::chrono::hours(24));
        f.check();
        QCOMPARE(f.service->calls, 2);
        QVERIFY(!f.state.availableUpdate());
    }
};

HALVANE_TEST_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
