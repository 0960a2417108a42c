/*
 * Exercises GuestTaskManager, which starts commands as background tasks in a guest, keeps an
 * in-memory table of their entries, and reads their output and exit status back through an Exec
 * function that the caller supplies. The first group of tests drives the manager with
 * ScriptedGuest. ScriptedGuest replays queued answers and records each command line and timeout,
 * so the table rules can be checked without a guest: entry fields, the 64-task limit and eviction,
 * state changes and reads of one task that wait for each other. The second group runs the real
 * start, poll, cancel and cleanup scripts through a local sshd whose forced command hands every
 * line to /bin/sh, with TMPDIR set to a temporary folder, so the task folders under halvane-tasks
 * can be inspected and changed directly. initTestCase must run first, because it creates the keys,
 * the sshd and the GuestCommandService that realExec calls.
 */
#include "core/files/FileIO.h"
#include "models/VMRecord.h"
#include "services/guest/GuestBackgroundTask.h"
#include "services/guest/GuestCommandService.h"
#include "services/guest/GuestTaskManager.h"
#include "support/DiskTools.h"
#include "support/SSHDServer.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace halvane;
using Entry = GuestTaskManager::Entry;
using State = GuestTaskManager::State;
using TaskError = GuestTaskManager::TaskError;

namespace {

// Builds a VMRecord with a fresh UUID, root as SSH user and a vmPath under /nonexistent. The key
// path is set only when one is given: scripted tests pass none, while tests against the real sshd
// pass m_key.
std::shared_ptr<VMRecord> makeVM(VMOSType os, const QString &name, const QString &key = {})
{
    VMRecord::Fields fields;
    fields.id = QUuid::createUuid();
    fields.name = name;
    fields.osType = os;
    fields.vmPath = QStringLiteral("/nonexistent/") + name;
    fields.sshUsername = QStringLiteral("root");
    if (!key.isEmpty())
        fields.sshPrivateKeyPath = key;
    return std::make_shared<VMRecord>(fields);
}

GuestCommandResult commandResult(qint32 exitCode, const QByteArray &stdout, const QString &stderrText = {})
{
    GuestCommandResult result;
    result.exitCode = exitCode;
    result.stdout = stdout;
    result.stderrText = stderrText;
    return result;
}

// Builds the key=value answer that the manager parses from a poll: rc, alive as 1 or 0, and stdout
// and stderr as base64, each on its own newline-terminated line. For example, pollOutput("3",
// false, "x") gives "rc=3\nalive=0\nout=eA==\nerr=\n".
QByteArray pollOutput(const QString &rc, bool alive, const QByteArray &out, const QByteArray &err = {})
{
    return "rc=" + rc.toUtf8() + "\nalive=" + (alive ? "1" : "0") + "\nout=" + out.toBase64() + "\nerr="
           + err.toBase64() + "\n";
}

// Suspends on `clock` before answering. With a ManualClock the answer only arrives once the test
// advances the clock, which lets a read stay in flight on purpose.
Task<GuestCommandResult> answerAfter(Clock *clock, Milliseconds delay, GuestCommandResult result)
{
    co_await clock->sleep(delay);
    co_return result;
}

Task<GuestCommandResult> answerNow(GuestCommandResult result)
{
    co_return result;
}

// A guest that answers each command line from a queue and notes every line it was given.
struct ScriptedGuest
{
    // Every command line in the order it was sent: index 0 is the start line, then polls and
    // cleanups.
    QStringList lines;
    // Timeout of each call, at the same index as its entry in `lines`.
    QList<double> timeouts;
    // Consumed front first. Once it is empty, every call gets exit code 0 with no output.
    QList<GuestCommandResult> answers;
    Clock *delayClock = nullptr; // answers wait one second on it when set

    // The lambda captures `this`, so the ScriptedGuest must outlive every task that uses the
    // returned Exec.
    GuestTaskManager::Exec exec()
    {
        return [this](QString line, double timeout) -> Task<GuestCommandResult> {
            lines.append(line);
            timeouts.append(timeout);
            const GuestCommandResult answer = answers.isEmpty() ? commandResult(0, {}) : answers.takeFirst();
            if (delayClock)
                return answerAfter(delayClock, std::chrono::seconds(1), answer);
            return answerNow(answer);
        };
    }
};

// Whether every process of `group` ended. A task's processes outlive the SSH session that
// started them and become orphans of this program (the test environment is their subreaper),
// so they are collected here; an uncollected one would still count as alive in the guest.
bool groupEnded(qint64 group)
{
    // Polls for up to 30 s. waitpid with a negative pid collects any finished child in that
    // process group, and kill(-group, 0) fails once no member of the group is left.
    return QTest::qWaitFor(
        [group] {
            // Collects every finished member before the check, because a process that was not
            // collected still makes kill(-group, 0) succeed.
            while (::waitpid(pid_t(-group), nullptr, WNOHANG) > 0) {
            }
            return ::kill(pid_t(-group), 0) != 0;
        },
        30'000);
}

// Logins to the real sshd take seconds on a busy machine.
template<typename T>
T runGuest(Task<T> &&task)
{
    return test::runTask(std::move(task), std::chrono::seconds(90));
}

// Returns the message of a thrown TaskError, or an empty string when nothing was thrown, so a
// comparison with an expected message also fails when no error happens. Exceptions of other types
// propagate.
QString taskErrorMessage(const std::function<void()> &action)
{
    try {
        action();
    } catch (const TaskError &error) {
        return error.message();
    }
    return {};
}

} // namespace

class TestGuestTaskManager : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    // The local sshd that every real-script test logs into as its guest.
    test::SSHDServer m_sshd;
    // Path of the private key whose public half is authorized by the sshd.
    QString m_key;
    // TMPDIR of every guest session; task folders live in its halvane-tasks subfolder.
    QString m_guestTemp;
    // Created in initTestCase and destroyed before the sshd stops.
    std::unique_ptr<GuestCommandService> m_service;

    QString path(const QString &name) const { return m_folder.filePath(name); }

    // Starts a task through `manager` on the fake guest, with `pid` as its process ID.
    Entry startScripted(GuestTaskManager &manager, ScriptedGuest &guest, int pid = 100)
    {
        // Queues the start answer with the pid line before calling start, so start consumes it as
        // its only guest call. Every entry made here belongs to a Linux VM named Scripted that
        // runs "make".
        guest.answers.append(commandResult(0, "pid=" + QByteArray::number(pid) + "\n"));
        return test::runTask(manager.start(makeVM(VMOSType::linux, QStringLiteral("Scripted")),
                                           QStringLiteral("make"), std::nullopt, guest.exec()));
    }

    // Captures the raw service pointer, so the returned Exec must not outlive m_service. When
    // `count` is given it is incremented on every call, which lets a test prove that a read made
    // no guest call.
    GuestTaskManager::Exec realExec(const std::shared_ptr<VMRecord> &vm, int *count = nullptr)
    {
        GuestCommandService *service = m_service.get();
        const GuestSSHEndpoint endpoint{QStringLiteral("127.0.0.1"), m_sshd.port()};
        return [service, vm, endpoint, count](QString line, double timeout) {
            if (count)
                ++*count;
            return service->run(vm, endpoint, line, std::nullopt, timeout);
        };
    }

    // Host-side path of a task's folder, which the guest sessions share because they run on this
    // machine.
    QString taskFolder(const QString &id) const { return m_guestTemp + QStringLiteral("/halvane-tasks/") + id; }

    bool waitForExit(const QString &id)
    {
        // A task's rc file appears once its exit status is recorded. This polls for up to 20 s, so
        // later reads see an ended task rather than a running one.
        return QTest::qWaitFor([&] { return QFile::exists(taskFolder(id) + QStringLiteral("/rc")); }, 20'000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        m_key = path(QStringLiteral("user_key"));
        // The user key pair; its public half is copied to authorized_keys below.
        QVERIFY(test::runDiskTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"),
                                                                 QStringLiteral("ed25519"), QStringLiteral("-N"),
                                                                 QString(), QStringLiteral("-f"), m_key})
                    .isEmpty());
        // A separate host key for the sshd.
        QVERIFY(test::runDiskTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"),
                                                                 QStringLiteral("ed25519"), QStringLiteral("-N"),
                                                                 QString(), QStringLiteral("-f"),
                                                                 path(QStringLiteral("host"))})
                    .isEmpty());
        QVERIFY(QFile::copy(m_key + QStringLiteral(".pub"), path(QStringLiteral("authorized_keys"))));
        m_guestTemp = path(QStringLiteral("guest-tmp"));
        QVERIFY(QDir().mkpath(m_guestTemp));
        // The guest's shell is dash, whatever the login shell of the account is.
        const QString login = path(QStringLiteral("dash-login"));
        // The forced login script ignores the account's login shell and runs the requested command
        // under /bin/sh -c.
        files::writeInPlace(login, "#!/bin/sh\nexec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
        // Owner read, write and execute only, which lets sshd run the script.
        QFile::setPermissions(login, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // SetEnv puts every session's temporary folder at m_guestTemp, and ForceCommand routes
        // every session through the login script.
        QVERIFY(m_sshd.start(m_folder.path(), path(QStringLiteral("host")), path(QStringLiteral("authorized_keys")),
                             "SetEnv TMPDIR=" + m_guestTemp.toUtf8() + "\nForceCommand " + login.toUtf8() + "\n"));
        // Uses default Programs and the system clock, since real logins take real time.
        m_service = std::make_unique<GuestCommandService>(GuestCommandService::Programs{}, &Clock::system());
    }

    void cleanupTestCase()
    {
        // The service goes before the sshd it talks to.
        m_service.reset();
        m_sshd.stop();
    }

    // --- the table, against a scripted guest ------------------------------------------------

    void startRecordsTheEntry()
    {
        ManualClock clock;
        GuestTaskManager manager(&clock);
        ScriptedGuest guest;
        auto vm = makeVM(VMOSType::windows, QStringLiteral("Win"));
        // The answer has CRLF line ends and a leading blank line; the pid line must still parse as
        // 4242.
        guest.answers.append(commandResult(0, "\r\npid=4242\r\n"));
        LogCapture log;
        const Entry entry = test::runTask(manager.start(vm, QStringLiteral("dir"), QStringLiteral("bob"), guest.exec()));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{12}$")).match(entry.id).hasMatch());
        QCOMPARE(entry.vmID, vm->id());
        QCOMPARE(entry.vmName, QStringLiteral("Win"));
        QCOMPARE(entry.os, VMOSType::windows);
        QCOMPARE(entry.guestPID, qint64(4242));
        QCOMPARE(entry.username, std::optional<QString>(QStringLiteral("bob")));
        // The ManualClock was never advanced, so startedAt must equal the current reading exactly.
        QCOMPARE(entry.startedAt, clock.now());
        QCOMPARE(entry.state, State::running());
        QVERIFY(!entry.isCollected);
        QCOMPARE(manager.entry(entry.id), entry);
        // Start makes exactly one guest call, the start command, with a 60 s timeout.
        QCOMPARE(guest.lines, QStringList{GuestBackgroundTask::startCommand(entry.id, QStringLiteral("dir"), VMOSType::windows)});
        QCOMPARE(guest.timeouts, QList<double>{60});
        QVERIFY(log.contains(QStringLiteral("Started background task ") + entry.id + QStringLiteral(" in Win as pid 4242")));
    }

    // The message carries the stderr text when there is any, and the exit code otherwise. Exit 0
    // without a pid line and exit 1 with a pid line both count as failures.
    void startFailures_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("stdout");
        QTest::addColumn<QString>("stderrText");
        QTest::addColumn<QString>("message");
        QTest::newRow("no pid line, no error text")
            << 0 << QByteArray("started\n") << QString()
            << "Could not start the background task in the guest: exit code 0";
        QTest::newRow("exit 1 with error text") << 1 << QByteArray("pid=5\n") << "mkdir: denied"
                                                << "Could not start the background task in the guest: mkdir: denied";
        QTest::newRow("exit 1 without error text") << 1 << QByteArray() << QString()
                                                   << "Could not start the background task in the guest: exit code 1";
    }

    void startFailures()
    {
        QFETCH(int, exitCode);
        QFETCH(QByteArray, stdout);
        QFETCH(QString, stderrText);
        QFETCH(QString, message);
        GuestTaskManager manager;
        ScriptedGuest guest;
        guest.answers.append(commandResult(exitCode, stdout, stderrText));
        QCOMPARE(taskErrorMessage([&] {
                     test::runTask(manager.start(makeVM(VMOSType::linux, QStringLiteral("L")), QStringLiteral("x"),
                                                 std::nullopt, guest.exec()));
                 }),
                 message);
        // A failed start leaves no entry behind.
        QVERIFY(manager.entries().isEmpty());
    }

    void tooLongWindowsCommandRunsNothing()
    {
        GuestTaskManager manager;
        ScriptedGuest guest;
        // The length check happens before any guest call, as the empty line list below shows.
        const QString message = taskErrorMessage([&] {
            test::runTask(manager.start(makeVM(VMOSType::windows, QStringLiteral("W")), QString(1375, u'a'),
                                        std::nullopt, guest.exec()));
        });
        QVERIFY(message.startsWith(QStringLiteral("This command is too long to start as a background task on Windows")));
        QVERIFY(guest.lines.isEmpty());
    }

    // entry() and readOnce() throw the same message for an unknown id, and readOnce does so
    // without calling the guest.
    void unknownIdentifier()
    {
        GuestTaskManager manager;
        ScriptedGuest guest;
        const QString expected = QStringLiteral(
            "No background task with id 'feedfeedfeed'. Task ids are only remembered while Halvane is running.");
        QCOMPARE(taskErrorMessage([&] { (void)manager.entry(QStringLiteral("feedfeedfeed")); }), expected);
        QCOMPARE(taskErrorMessage([&] { test::runTask(manager.readOnce(QStringLiteral("feedfeedfeed"), guest.exec())); }),
                 expected);
        QVERIFY(guest.lines.isEmpty());
    }

    void eviction()
    {
        ManualClock clock;
        GuestTaskManager manager(&clock);
        ScriptedGuest guest;
        QList<Entry> started;
        // Advancing the clock 1 s between starts gives every entry a distinct startedAt, so
        // "started first" is well defined below.
        for (int i = 0; i < 64; ++i) {
            started.append(startScripted(manager, guest, 100 + i));
            clock.advance(std::chrono::seconds(1));
        }
        QCOMPARE(manager.entries().size(), 64);

        // All 64 run: the 65th start is refused before anything runs in the guest.
        const qsizetype linesBefore = guest.lines.size();
        QCOMPARE(taskErrorMessage([&] { startScripted(manager, guest); }),
                 QStringLiteral("There are already 64 background tasks running. Wait for some to finish or stop them "
                                "with cancel_task."));
        QCOMPARE(guest.lines.size(), linesBefore);
        // Drops the start answer that the refused call queued, so later starts get their own
        // answers.
        guest.answers.clear();

        // Several not running: the one started first goes, even when its state changed last.
        for (const int index : {40, 10, 20}) {
            Entry entry = started[index];
            entry.state = index == 10 ? State::cancelled() : State::exited(0);
            manager.storeEntry(entry);
        }
        const Entry newest = startScripted(manager, guest);
        // One entry out and one in keeps the table at 64.
        QCOMPARE(manager.entries().size(), 64);
        QVERIFY(!manager.entries().contains(started[10].id));
        QVERIFY(manager.entries().contains(started[20].id) && manager.entries().contains(newest.id));

        // A start that fails after evicting keeps the eviction.
        guest.answers.append(commandResult(1, {}));
        (void)taskErrorMessage([&] {
            test::runTask(manager.start(makeVM(VMOSType::linux, QStringLiteral("L")), QStringLiteral("x"),
                                        std::nullopt, guest.exec()));
        });
        QCOMPARE(manager.entries().size(), 63);
        QVERIFY(!manager.entries().contains(started[20].id));
    }

    void readStates_data()
    {
        // Rows combine elapsed seconds, the rc text (empty means no exit status yet), the alive
        // flag and new output. In "dead after 3 s", 4 s have passed with no rc, no process and no
        // output, so the task is lost and collected. The same poll with output "tail" stays
        // running, so lost is only declared on a poll that produced no output, and only after the
        // 3 s grace.
        QTest::addColumn<int>("secondsAfterStart");
        QTest::addColumn<QString>("rc");
        QTest::addColumn<bool>("alive");
        QTest::addColumn<QByteArray>("out");
        // Stored as int so the enum fits a QTest column.
        QTest::addColumn<int>("expectedState"); // State::Kind
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("collected");
        QTest::newRow("running with output") << 10 << "" << true << QByteArray("x") << int(State::Kind::running) << 0
                                             << false;
        QTest::newRow("exited, all read") << 1 << "3" << false << QByteArray("x") << int(State::Kind::exited) << 3
                                          << true;
        QTest::newRow("dead within 3 s") << 3 << "" << false << QByteArray() << int(State::Kind::running) << 0 << false;
        QTest::newRow("dead after 3 s") << 4 << "" << false << QByteArray() << int(State::Kind::lost) << 0 << true;
        QTest::newRow("dead after 3 s, last output") << 4 << "" << false << QByteArray("tail")
                                                     << int(State::Kind::running) << 0 << false;
    }

    void readStates()
    {
        QFETCH(int, secondsAfterStart);
        QFETCH(QString, rc);
        QFETCH(bool, alive);
        QFETCH(QByteArray, out);
        QFETCH(int, expectedState);
        QFETCH(int, exitCode);
        QFETCH(bool, collected);
        ManualClock clock;
        GuestTaskManager manager(&clock);
        ScriptedGuest guest;
        const Entry started = startScripted(manager, guest);
        // Sets how long after the start the poll happens, which is what the grace check compares
        // against.
        clock.advance(std::chrono::seconds(secondsAfterStart));
        guest.answers.append(commandResult(0, pollOutput(rc, alive, out)));
        const GuestTaskManager::Output output = test::runTask(manager.readOnce(started.id, guest.exec()));
        QCOMPARE(output.stdout, QString::fromUtf8(out));
        QVERIFY(!output.hasMore);
        QCOMPARE(int(output.entry.state.kind), expectedState);
        QCOMPARE(output.entry.state.code, qint64(exitCode));
        QCOMPARE(output.entry.isCollected, collected);
        // The offset advances by the number of bytes returned, e.g. 1 after "x".
        QCOMPARE(output.entry.stdoutOffset, qint64(out.size()));
        QCOMPARE(manager.entry(started.id), output.entry);
        // Index 1 is the poll, which uses a 30 s timeout.
        QCOMPARE(guest.timeouts.mid(1, 1), QList<double>{30});
        // Cleaned up exactly when collected, within 30 s.
        QCOMPARE(guest.lines.size(), collected ? 3 : 2);
        if (collected) {
            QCOMPARE(guest.lines[2], GuestBackgroundTask::cleanupCommand(started.id, VMOSType::linux));
            QCOMPARE(guest.timeouts[2], 30.0);
            // A collected entry answers without guest work.
            const GuestTaskManager::Output again = test::runTask(manager.readOnce(started.id, guest.exec()));
            QCOMPARE(guest.lines.size(), 3);
            QVERIFY(again.stdout.isEmpty() && !again.hasMore);
            QCOMPARE(again.entry, output.entry);
        }
    }

    void readFailures_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("stdout");
        QTest::addColumn<QString>("stderrText");
        QTest::addColumn<QString>("message"); // empty: the task is lost
        QTest::newRow("exit 4") << 4 << QByteArray() << QString() << QString();
        QTest::newRow("missing marker") << 1 << QByteArray() << "x\nhalvane-task-missing\n" << QString();
        QTest::newRow("exit 2") << 2 << QByteArray() << QString()
                                << "Could not read the task's output from the guest: exit code 2";
        QTest::newRow("unreadable answer") << 0 << QByteArray("alive=1\n") << "odd"
                                           << "Could not read the task's output from the guest: odd";
    }

    void readFailures()
    {
        QFETCH(int, exitCode);
        QFETCH(QByteArray, stdout);
        QFETCH(QString, stderrText);
        QFETCH(QString, message);
        GuestTaskManager manager;
        ScriptedGuest guest;
        const Entry started = startScripted(manager, guest);
        guest.answers.append(commandResult(exitCode, stdout, stderrText));
        if (!message.isEmpty()) {
            QCOMPARE(taskErrorMessage([&] { test::runTask(manager.readOnce(started.id, guest.exec())); }), message);
            // A read that throws leaves the entry exactly as it was.
            QCOMPARE(manager.entry(started.id), started);
            return;
        }
        const GuestTaskManager::Output output = test::runTask(manager.readOnce(started.id, guest.exec()));
        QCOMPARE(output.entry.state, State::lost());
        QVERIFY(output.entry.isCollected);
        QCOMPARE(guest.lines.size(), 2); // no cleanup: there is nothing left to remove

        // A cancelled task found missing stays cancelled.
        Entry cancelled = startScripted(manager, guest);
        cancelled.state = State::cancelled();
        manager.storeEntry(cancelled);
        // The same answer is queued again for the new entry's poll.
        guest.answers.append(commandResult(exitCode, stdout, stderrText));
        QCOMPARE(test::runTask(manager.readOnce(cancelled.id, guest.exec())).entry.state, State::cancelled());
    }

    void execErrorsPassThrough()
    {
        GuestTaskManager manager;
        ScriptedGuest guest;
        const Entry started = startScripted(manager, guest);
        // This lambda is not a coroutine, so it throws as soon as readOnce calls it. The error
        // must reach the caller unchanged and leave the entry untouched.
        const GuestTaskManager::Exec failing = [](QString, double) -> Task<GuestCommandResult> {
            throw TaskError(QStringLiteral("ssh broke"));
        };
        QCOMPARE(taskErrorMessage([&] { test::runTask(manager.readOnce(started.id, failing)); }),
                 QStringLiteral("ssh broke"));
        QCOMPARE(manager.entry(started.id), started);
    }

    void concurrentReadsOfOneTask()
    {
        ManualClock clock;
        GuestTaskManager manager(&clock);
        ScriptedGuest guest;
        const Entry started = startScripted(manager, guest);
        // Set after the start, so only the later answers wait 1 s of manual time.
        guest.delayClock = &clock;
        // The first read's poll reports exit 0 with "abc", which makes the task collectable.
        guest.answers.append(commandResult(0, pollOutput(QStringLiteral("0"), false, "abc")));
        guest.answers.append(commandResult(0, {}));                                      // the cleanup
        guest.answers.append(commandResult(0, pollOutput(QString(), true, "never read"))); // must not be asked
        Task<GuestTaskManager::Output> first = manager.readOnce(started.id, guest.exec());
        Task<GuestTaskManager::Output> second = manager.readOnce(started.id, guest.exec());
        // Both reads begin, but only the first sends its poll, giving two lines: start and poll.
        test::drainEvents();
        QCOMPARE(guest.lines.size(), 2); // the second read waits for the first

        // The cancel tool stores its state while the first read is in the guest.
        Entry cancelled = manager.entry(started.id);
        cancelled.state = State::cancelled();
        manager.storeEntry(cancelled);

        // Advances up to 5 s, one second at a time, until both reads finish.
        for (int i = 0; i < 5 && !(first.isDone() && second.isDone()); ++i) {
            clock.advance(std::chrono::seconds(1));
            test::drainEvents();
        }
        const GuestTaskManager::Output one = test::runTask(first);
        const GuestTaskManager::Output two = test::runTask(second);
        QCOMPARE(one.stdout, QStringLiteral("abc"));
        // The cancelled state stored during the read wins over the exit code the poll reported.
        QCOMPARE(one.entry.state, State::cancelled());
        QCOMPARE(one.entry.stdoutOffset, qint64(3));
        QVERIFY(one.entry.isCollected);
        // The second read found the task collected: nothing more was asked of the guest.
        QVERIFY(two.stdout.isEmpty());
        // Start, poll and cleanup; the third queued answer is never used.
        QCOMPARE(guest.lines.size(), 3);
        QCOMPARE(manager.entry(started.id).stdoutOffset, qint64(3));
    }

    // --- real scripts through sshd and dash --------------------------------------------------

    void largeOutputInPieces()
    {
        // A ManualClock that is never advanced keeps grace-period decisions out of this test.
        ManualClock clock;
        GuestTaskManager manager(&clock);
        auto vm = makeVM(VMOSType::linux, QStringLiteral("Debian"), m_key);
        int execs = 0;
        const Entry entry = runGuest(manager.start(
            vm, QStringLiteral("head -c 100000 /dev/zero | tr '\\0' x; echo oops >&2; exit 3"), std::nullopt,
            realExec(vm, &execs)));
        QVERIFY(waitForExit(entry.id));
        // The task folder must not be readable by the group or by other users.
        QCOMPARE(QFileInfo(taskFolder(entry.id)).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                 QFileDevice::Permissions());

        const GuestTaskManager::Output first = runGuest(manager.readOnce(entry.id, realExec(vm, &execs)));
        // One read returns at most 65,536 bytes of stdout and sets hasMore. The 100,000-byte
        // output is split into 65,536 and 34,464.
        QCOMPARE(first.stdout, QString(65'536, u'x'));
        QCOMPARE(first.stderr, QStringLiteral("oops\n"));
        QVERIFY(first.hasMore);
        QCOMPARE(first.entry.state, State::exited(3));
        // The exit status is known, but output remains, so the entry is not collected and its
        // folder stays.
        QVERIFY(!first.entry.isCollected);
        QVERIFY(QFileInfo::exists(taskFolder(entry.id)));

        const GuestTaskManager::Output second = runGuest(manager.readOnce(entry.id, realExec(vm, &execs)));
        QCOMPARE(second.stdout, QString(100'000 - 65'536, u'x'));
        QVERIFY(second.stderr.isEmpty());
        QVERIFY(!second.hasMore);
        QVERIFY(second.entry.isCollected);
        QCOMPARE(second.entry.stdoutOffset, qint64(100'000));
        // Once everything is read, the entry is collected and its guest folder removed.
        QVERIFY(!QFileInfo::exists(taskFolder(entry.id)));

        // A collected entry must answer without any guest call, so the exec count stays the same.
        const int before = execs;
        const GuestTaskManager::Output third = runGuest(manager.readOnce(entry.id, realExec(vm, &execs)));
        QVERIFY(third.stdout.isEmpty() && third.stderr.isEmpty() && !third.hasMore);
        QCOMPARE(execs, before);
    }

    void characterCutAtThePieceBoundary()
    {
        GuestTaskManager manager;
        auto vm = makeVM(VMOSType::linux, QStringLiteral("Debian"), m_key);
        // 65,535 bytes of "a", then the two bytes of "é": the piece ends after its first byte.
        const Entry entry = runGuest(manager.start(
            vm, QStringLiteral("head -c 65535 /dev/zero | tr '\\0' a; printf '\\303\\251z'"), std::nullopt,
            realExec(vm)));
        QVERIFY(waitForExit(entry.id));
        const GuestTaskManager::Output first = runGuest(manager.readOnce(entry.id, realExec(vm)));
        QCOMPARE(first.stdout, QString(65'535, u'a'));
        // The incomplete UTF-8 byte at the end of the piece is held back, so the offset stops at
        // 65,535 and the next read starts at the character's first byte.
        QCOMPARE(first.entry.stdoutOffset, qint64(65'535));
        QVERIFY(first.hasMore);
        const GuestTaskManager::Output second = runGuest(manager.readOnce(entry.id, realExec(vm)));
        QCOMPARE(second.stdout, QStringLiteral("éz"));
        QVERIFY(second.entry.isCollected);
    }

    void lostFolderAndLostProcess()
    {
        ManualClock clock;
        GuestTaskManager manager(&clock);
        auto vm = makeVM(VMOSType::linux, QStringLiteral("Debian"), m_key);

        // The guest restarted and its temporary folder is gone.
        const Entry gone = runGuest(manager.start(vm, QStringLiteral("true"), std::nullopt, realExec(vm)));
        // Removing the folder after exit stands in for a guest restart; the read must then report
        // lost and collect the entry.
        QVERIFY(waitForExit(gone.id));
        QVERIFY(QDir(taskFolder(gone.id)).removeRecursively());
        const GuestTaskManager::Output missing = runGuest(manager.readOnce(gone.id, realExec(vm)));
        QCOMPARE(missing.entry.state, State::lost());
        QVERIFY(missing.entry.isCollected);

        // The task's processes were killed before they could record an exit status.
        const Entry killed = runGuest(manager.start(vm, QStringLiteral("sleep 60"), std::nullopt, realExec(vm)));
        // The start line reports the process before it has made its own group.
        QVERIFY(QTest::qWaitFor([&] { return ::getpgid(pid_t(killed.guestPID)) == pid_t(killed.guestPID); }, 10'000));
        // Killing the whole group with SIGKILL leaves no rc file behind.
        QCOMPARE(::kill(pid_t(-killed.guestPID), SIGKILL), 0);
        QVERIFY(groupEnded(killed.guestPID));
        // Both tasks started at the same manual time, so exactly 3 s have passed: still within the
        // grace period, so the task stays running.
        clock.advance(std::chrono::seconds(3));
        QCOMPARE(runGuest(manager.readOnce(killed.id, realExec(vm))).entry.state, State::running());
        // At 3.001 s the dead process with no output counts as lost, and the read also removes its
        // folder.
        clock.advance(std::chrono::milliseconds(1));
        const GuestTaskManager::Output lost = runGuest(manager.readOnce(killed.id, realExec(vm)));
        QCOMPARE(lost.entry.state, State::lost());
        QVERIFY(lost.entry.isCollected);
        QVERIFY(!QFileInfo::exists(taskFolder(killed.id)));
    }

    void cancelStopsTheTaskAndAlwaysSucceeds()
    {
        GuestTaskManager manager;
        auto vm = makeVM(VMOSType::linux, QStringLiteral("Debian"), m_key);
        const Entry entry =
            runGuest(manager.start(vm, QStringLiteral("echo begun; sleep 300"), std::nullopt, realExec(vm)));
        // Waits until the reported process exists before cancelling it.
        QVERIFY(QTest::qWaitFor([&] { return ::kill(pid_t(entry.guestPID), 0) == 0; }, 5000));
        const QString cancel = GuestBackgroundTask::cancelCommand(entry.id, VMOSType::linux, entry.guestPID);
        // Cancel stops the whole process group, not just the reported pid, as groupEnded confirms.
        QCOMPARE(runGuest(realExec(vm)(cancel, 30)).exitCode, 0);
        QVERIFY(groupEnded(entry.guestPID));
        // Output stays for reading.
        QCOMPARE(files::read(taskFolder(entry.id) + QStringLiteral("/out"), 100), QByteArray("begun\n"));
        // With the task ended and its folder gone: still exit status 0.
        QVERIFY(QDir(taskFolder(entry.id)).removeRecursively());
        // A repeated cancel on a task that has ended and whose folder is gone must still exit 0.
        QCOMPARE(runGuest(realExec(vm)(cancel, 30)).exitCode, 0);
    }

    void foldersOfOtherAccountsAreNotTrusted()
    {
        ManualClock clock;
        GuestTaskManager manager(&clock);
        auto vm = makeVM(VMOSType::linux, QStringLiteral("Debian"), m_key);
        const Entry entry = runGuest(manager.start(vm, QStringLiteral("true"), std::nullopt, realExec(vm)));
        QVERIFY(waitForExit(entry.id));

        // Another account replaced the task folder by a link to a folder of the user's.
        const QString precious = path(QStringLiteral("precious"));
        QVERIFY(QDir().mkpath(precious));
        files::writeInPlace(precious + QStringLiteral("/keep"), "data");
        QVERIFY(QDir(taskFolder(entry.id)).removeRecursively());
        // The task folder is replaced by a symbolic link to a folder outside halvane-tasks.
        QVERIFY(QFile::link(precious, taskFolder(entry.id)));
        // A read through the link reports the task as lost.
        const GuestTaskManager::Output output = runGuest(manager.readOnce(entry.id, realExec(vm)));
        QCOMPARE(output.entry.state, State::lost());
        const GuestCommandResult cleanup =
            runGuest(realExec(vm)(GuestBackgroundTask::cleanupCommand(entry.id, VMOSType::linux), 30));
        // Cleanup exits 0 but leaves the link target's contents in place; the link itself is
        // removed by hand afterwards.
        QCOMPARE(cleanup.exitCode, 0);
        QVERIFY(QFile::exists(precious + QStringLiteral("/keep")));
        QVERIFY(QFile::remove(taskFolder(entry.id)));

        // "halvane-tasks" made by another account: starting refuses to use it.
        const QString tasks = m_guestTemp + QStringLiteral("/halvane-tasks");
        QVERIFY(QDir(tasks).removeRecursively());
        QVERIFY(QDir().mkpath(tasks));
        // Gives halvane-tasks to another owner, so it is no longer owned by the account that logs
        // in.
        QCOMPARE(::chown(QFile::encodeName(tasks).constData(), 65534, 65534), 0);
        const QString message = taskErrorMessage([&] {
            runGuest(manager.start(vm, QStringLiteral("true"), std::nullopt, realExec(vm)));
        });
        // Start then fails with exit code 1 and writes nothing into that folder.
        QCOMPARE(message, QStringLiteral("Could not start the background task in the guest: exit code 1"));
        QVERIFY(QDir(tasks).isEmpty());
        QVERIFY(QDir(tasks).removeRecursively());
    }
};

HALVANE_TEST_MAIN(TestGuestTaskManager)

#include "tst_guesttaskmanager.moc"
