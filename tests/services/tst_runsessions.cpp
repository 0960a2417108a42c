#include "core/async/Clock.h"
#include "services/lifecycle/VMRunSessionTable.h"
#include "services/storage/SecurityScopedBookmarkStore.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

using namespace halvane;

using Role = VMRunSession::Role;
using Ticket = VMRunSession::Ticket;
using SessionPointer = std::shared_ptr<VMRunSession>;

namespace {

const QUuid RunSessionsVM = QUuid::fromString(QStringLiteral("{6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F}"));

// What a test watcher saw, kept outside the watcher so the test can read it afterwards.
struct Probe
{
    bool started = false;
    bool currentAtStart = false;
    bool cancelled = false;
    bool currentAfterWait = true;
    bool finished = false;
};

// A watcher as the installation watchers write them: wait, check the ticket, then act or
// stop, and end with finishWatcher.
Task<void> pollingWatcher(std::weak_ptr<VMRunSession> weakSession, Ticket ticket, Clock *clock,
                          std::shared_ptr<Probe> probe)
{
    probe->started = true;
    if (SessionPointer session = weakSession.lock())
        probe->currentAtStart = session->isCurrent(ticket);
    try {
        co_await clock->sleep(std::chrono::seconds(10));
    } catch (const CancelledError &) {
        probe->cancelled = true;
    }
    SessionPointer session = weakSession.lock();
    if (!session)
        co_return;
    probe->currentAfterWait = session->isCurrent(ticket);
    session->finishWatcher(ticket);
    probe->finished = true;
}

VMRunSession::WatcherBody watcher(const SessionPointer &session, Clock &clock, const std::shared_ptr<Probe> &probe)
{
    std::weak_ptr<VMRunSession> weak = session;
    Clock *clockPointer = &clock;
    return [weak, clockPointer, probe](Ticket ticket) { return pollingWatcher(weak, ticket, clockPointer, probe); };
}

// Real security-scoped access to one file, counted by the bookmark store.
struct Access
{
    QTemporaryDir folder;
    QString path;

    Access()
    {
        path = folder.path() + QStringLiteral("/shared.txt");
        QFile file(path);
        (void)file.open(QIODevice::WriteOnly);
    }

    VMRunSession::AccessToken begin() const
    {
        const auto bookmark = SecurityScopedBookmarkStore::makeBookmark(QUrl::fromLocalFile(path));
        return SecurityScopedBookmarkStore::beginAccess(QMap<QString, QByteArray>{{path, bookmark.value()}});
    }

    int count() const { return SecurityScopedBookmarkStore::accessCount(QUrl::fromLocalFile(path)); }
};

} // namespace

class RunSessionsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void watcherStartsWithACurrentTicketAndFinishesItself()
    {
        ManualClock clock;
        auto session = std::make_shared<VMRunSession>(RunSessionsVM);
        auto probe = std::make_shared<Probe>();
        const auto ticket = session->startWatcher(Role::linuxInstallation, watcher(session, clock, probe));
        QVERIFY(ticket);
        QCOMPARE(ticket->role, Role::linuxInstallation);
        QVERIFY(!probe->started); // not before startWatcher returned
        test::drainEvents();
        QVERIFY(probe->started);
        QVERIFY(probe->currentAtStart);

        clock.advance(std::chrono::seconds(10));
        QVERIFY(probe->finished);
        QVERIFY(probe->currentAfterWait);
        QVERIFY(!probe->cancelled);
        QVERIFY(!session->hasWatcher(Role::linuxInstallation));
    }

    void replacingARoleCancelsTheOldWatcher()
    {
        ManualClock clock;
        auto session = std::make_shared<VMRunSession>(RunSessionsVM);
        auto first = std::make_shared<Probe>();
        auto second = std::make_shared<Probe>();
        const auto firstTicket = session->startWatcher(Role::windowsSetup, watcher(session, clock, first));
        test::drainEvents();
        QVERIFY(first->started);

        const auto secondTicket = session->startWatcher(Role::windowsSetup, watcher(session, clock, second));
        QVERIFY(!(*firstTicket == *secondTicket));
        test::drainEvents();

        // The old watcher woke with the cancellation, saw its ticket is stale and called
        // finishWatcher, which must not remove its successor.
        QVERIFY(first->cancelled);
        QVERIFY(!first->currentAfterWait);
        QVERIFY(first->finished);
        QVERIFY(!session->isCurrent(*firstTicket));
        QCOMPARE(session->watcherTicket(Role::windowsSetup), secondTicket);
        QVERIFY(session->isCurrent(*secondTicket));
        QVERIFY(second->currentAtStart);

        clock.advance(std::chrono::seconds(10));
        QVERIFY(second->finished && second->currentAfterWait && !second->cancelled);
    }

    void replacedBeforeItStartedNeverRuns()
    {
        ManualClock clock;
        auto session = std::make_shared<VMRunSession>(RunSessionsVM);
        auto first = std::make_shared<Probe>();
        auto second = std::make_shared<Probe>();
        session->startWatcher(Role::engineStatus, watcher(session, clock, first));
        session->startWatcher(Role::engineStatus, watcher(session, clock, second));
        test::drainEvents();
        QVERIFY(!first->started);
        QVERIFY(second->started && second->currentAtStart);
    }

    void watchersOfDifferentRolesRunSideBySide()
    {
        ManualClock clock;
        auto session = std::make_shared<VMRunSession>(RunSessionsVM);
        auto status = std::make_shared<Probe>();
        auto cloud = std::make_shared<Probe>();
        session->startWatcher(Role::engineStatus, watcher(session, clock, status));
        session->startWatcher(Role::cloudSetup, watcher(session, clock, cloud));
        test::drainEvents();
        QCOMPARE(session->watcherRoles(), (QList<Role>{Role::engineStatus, Role::cloudSetup}));

        // Another component stops one role; the other keeps running.
        QVERIFY(session->cancelWatcher(Role::engineStatus));
        QVERIFY(!session->cancelWatcher(Role::engineStatus));
        test::drainEvents();
        QVERIFY(status->cancelled && !status->currentAfterWait);
        QVERIFY(session->hasWatcher(Role::cloudSetup));

        clock.advance(std::chrono::seconds(10));
        QVERIFY(cloud->finished && cloud->currentAfterWait && !cloud->cancelled);
    }

    void closingEndsAccessAndWatchersForGood()
    {
        ManualClock clock;
        Access access;
        auto session = std::make_shared<VMRunSession>(RunSessionsVM);
        session->setAccessToken(access.begin());
        QCOMPARE(access.count(), 1);
        auto probe = std::make_shared<Probe>();
        const auto ticket = session->startWatcher(Role::guestIdentityReset, watcher(session, clock, probe));
        test::drainEvents();

        session->close();
        QCOMPARE(access.count(), 0);
        QVERIFY(!session->hasAccessToken());
        QVERIFY(session->watcherRoles().isEmpty());
        test::drainEvents();
        QVERIFY(probe->cancelled && !probe->currentAfterWait);
        QVERIFY(!session->isCurrent(*ticket));

        // Closed for good: no new watcher, and closing again is harmless.
        auto late = std::make_shared<Probe>();
        QVERIFY(!session->startWatcher(Role::engineStatus, watcher(session, clock, late)));
        session->close();
        test::drainEvents();
        QVERIFY(!late->started);
        QCOMPARE(SecurityScopedBookmarkStore::unbalancedStopCount(), 0);
    }

    void endingAccessKeepsTheWatchers()
    {
        ManualClock clock;
        Access access;
        auto session = std::make_shared<VMRunSession>(RunSessionsVM);
        session->setAccessToken(access.begin());
        auto probe = std::make_shared<Probe>();
        session->startWatcher(Role::windowsSetup, watcher(session, clock, probe));
        test::drainEvents();

        session->endAccess();
        session->endAccess();
        QCOMPARE(access.count(), 0);
        QVERIFY(!session->isClosed());
        clock.advance(std::chrono::seconds(10));
        QVERIFY(probe->finished && probe->currentAfterWait);
        QCOMPARE(SecurityScopedBookmarkStore::unbalancedStopCount(), 0);
    }

    void installingANewSessionClosesTheOldOne()
    {
        ManualClock clock;
        Access access;
        VMRunSessionTable table;
        auto old = std::make_shared<VMRunSession>(RunSessionsVM);
        old->setAccessToken(access.begin());
        auto probe = std::make_shared<Probe>();
        table.install(old);
        old->startWatcher(Role::engineStatus, watcher(old, clock, probe));
        test::drainEvents();

        table.install(old); // the same object again: still open
        QVERIFY(!old->isClosed());
        QCOMPARE(access.count(), 1);

        auto fresh = std::make_shared<VMRunSession>(RunSessionsVM);
        table.install(fresh);
        QCOMPARE(table.current(RunSessionsVM), fresh);
        QVERIFY(old->isClosed());
        QCOMPARE(access.count(), 0);
        test::drainEvents();
        QVERIFY(probe->cancelled && !probe->currentAfterWait);
        QCOMPARE(table.sessions().size(), 1);
    }

    void currentOrInstallReusesOnlyAnOpenSession()
    {
        VMRunSessionTable table;
        QVERIFY(!table.current(RunSessionsVM));

        const SessionPointer made = table.currentOrInstall(RunSessionsVM);
        QVERIFY(made && !made->isClosed() && !made->hasAccessToken() && !made->launch());
        QCOMPARE(made->vmID(), RunSessionsVM);
        QCOMPARE(table.currentOrInstall(RunSessionsVM), made);

        made->close();
        const SessionPointer replacement = table.currentOrInstall(RunSessionsVM);
        QVERIFY(replacement != made);
        QVERIFY(!replacement->isClosed());
        QVERIFY(replacement->id() != made->id());
        QCOMPARE(table.current(RunSessionsVM), replacement);

        // Deletion takes the session out before closing it.
        QCOMPARE(table.remove(RunSessionsVM), replacement);
        QVERIFY(!table.current(RunSessionsVM));
        QVERIFY(!replacement->isClosed());
    }

    void droppingASessionCancelsItsWatchers()
    {
        ManualClock clock;
        auto probe = std::make_shared<Probe>();
        {
            auto session = std::make_shared<VMRunSession>(RunSessionsVM);
            session->startWatcher(Role::engineStatus, watcher(session, clock, probe));
            test::drainEvents();
        }
        test::drainEvents();
        QVERIFY(probe->cancelled);
        QVERIFY(!probe->finished); // the session is gone, nothing to report to
        QCOMPARE(clock.pendingTimerCount(), 0);
    }
};

HALVANE_TEST_MAIN(RunSessionsTest)
#include "tst_runsessions.moc"
