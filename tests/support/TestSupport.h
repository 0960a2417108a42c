#pragma once

#include "core/async/Task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

// QTRY_VERIFY and QTRY_COMPARE pass as soon as their condition holds; their limit only ends a
// test whose event never comes. Qt's five seconds were too little on a loaded machine (a
// channel's closing took seven), so the tests' default is thirty.
#define HALVANE_TRY_TIMEOUT 30000
#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, HALVANE_TRY_TIMEOUT)
#undef QTRY_VERIFY2
#define QTRY_VERIFY2(expr, messageExpression) QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, HALVANE_TRY_TIMEOUT)
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, HALVANE_TRY_TIMEOUT)

namespace halvane::test {

// A task that did not finish within its test's time limit.
class TaskTimeout : public std::runtime_error
{
public:
    TaskTimeout() : std::runtime_error("the task did not finish in time") {}
};

// Spins the event loop until the task is done and gives its result (or rethrows). A task
// that is not done in time is cancelled and TaskTimeout thrown, which fails the test
// instead of hanging it. The limit only catches a hang: real work (a child copying 100 MiB
// through a pipe) took over 20 s on a loaded machine.
template<typename T>
T runTask(Task<T> &task, std::chrono::milliseconds timeout = std::chrono::seconds(120))
{
    if (!QTest::qWaitFor([&] { return task.isDone(); }, int(timeout.count()))) {
        task.cancel();
        (void)QTest::qWaitFor([&] { return task.isDone(); }, 2000);
        throw TaskTimeout();
    }
    return task.result();
}

template<typename T>
T runTask(Task<T> &&task, std::chrono::milliseconds timeout = std::chrono::seconds(120))
{
    return runTask(task, timeout);
}

// Lets already-posted events (coroutine resumptions) run.
void drainEvents();

// Calls `step` (which moves a ManualClock on and lets what it woke run) until `done` holds;
// false after `maximumSteps` steps, but never before 30 s of real time. Real work the test
// waits for (a child process, a worker thread) can take that long on a loaded machine, while a
// step over simulated peers takes about a microsecond: a step count alone gives that work a
// fraction of a second.
bool stepUntil(const std::function<bool()> &done, const std::function<void()> &step, int maximumSteps);

// Moves `clock` (a ManualClock) on by `step` and lets what it woke run, until the task is
// done; gives its result (or rethrows). TaskTimeout when stepUntil() gives up after
// `maximumSteps` steps.
template<typename T, typename Clock>
T driveTask(Task<T> &task, Clock &clock, std::chrono::milliseconds step = std::chrono::milliseconds(10),
            int maximumSteps = 100000)
{
    const bool done = stepUntil([&] { return task.isDone(); },
                                [&] {
                                    clock.advance(step);
                                    drainEvents();
                                },
                                maximumSteps);
    if (!done)
        throw TaskTimeout();
    return task.result();
}

// Processes started by this test program, directly or not, that are still running.
QList<qint64> leftoverProcesses();

// True while the main thread of a process this test program started (directly or not) runs
// or waits for a processor or a disk; false when they all sleep, waiting on this program, a
// socket or a timer.
bool childProcessesAreWorking();

// How a manual clock that stands in for real time keeps pace with real processes: the clock
// may run ahead of real time while the test's child processes all wait, and runs at a
// quarter of real time while one of them works (QEMU setting a machine up on a busy host).
// A time limit of the code under test then never runs out on the host's load alone; a child
// that works for ever (a guest that floods its log) still lets time pass.
class ManualClockPacer
{
public:
    ManualClockPacer() { m_sinceAdvance.start(); }
    // True when the clock may move on by `step` now; the caller then moves it.
    bool mayAdvance(std::chrono::milliseconds step)
    {
        if (m_sinceAdvance.elapsed() < 4 * step.count() && childProcessesAreWorking())
            return false;
        m_sinceAdvance.restart();
        return true;
    }

private:
    QElapsedTimer m_sinceAdvance;
};

// The per-process test environment: every Directories location under a fresh temporary
// folder. At the end it checks that no child process was left running.
class TestEnvironment
{
public:
    TestEnvironment();
    ~TestEnvironment();

    QString root() const { return m_root.path(); }
    // Non-zero when the tests left something behind that must fail the run (also a process
    // started by a process the tests started).
    int finish(int testResult);

private:
    QTemporaryDir m_root;
};

// Copies the regular files of a fixture tree (sysfs, disk layouts) into a writable folder.
bool copyTree(const QString &from, const QString &to);

// Writes at `path` (making its folder) as much of an ISO 9660 image as a look-up of its volume
// label reads: 16 empty sectors, then a primary volume descriptor (type 1, "CD001", version 1)
// with `label` at byte 40.
bool writeLabelledDiscImage(const QString &path, const QByteArray &label);

// Path of a helper program built next to the tests.
QString helperProgram(const QString &name);
// The same helper copied (once per test process) into a folder of the temporary folder that
// every user may enter, for a test that runs it as another user: the build tree may lie in a
// folder only its owner can enter (a clone in a 0700 home folder). Empty when it cannot be
// copied.
QString helperProgramForAnyUser(const QString &name);

// Descriptors this process has open now (entries of /proc/self/fd), for leak checks.
int openDescriptorCount();

// Waits, with the event loop running, until a socket listens at the Unix socket path `path`;
// false after `milliseconds`. A peer's socket file appears when it binds, a moment before it
// listens: a connection made in between is refused, so the file alone does not say the peer
// is ready.
bool waitForListeningSocket(const QString &path, int milliseconds);

// What a command-line tool printed (standard output and error together) and its exit code
// (-1 when it did not end normally within a minute).
struct ToolRun
{
    int exitCode = -1;
    QString output;
};
ToolRun runTool(const QString &program, const QStringList &arguments,
                const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

} // namespace halvane::test

// Inside a Task<void> test coroutine: record a failure and stop the coroutine.
#define HV_CO_VERIFY(statement)                                                                    \
    do {                                                                                           \
        if (!QTest::qVerify(static_cast<bool>(statement), #statement, "", __FILE__, __LINE__))     \
            co_return;                                                                             \
    } while (false)

#define HV_CO_COMPARE(actual, expected)                                                            \
    do {                                                                                           \
        if (!QTest::qCompare(actual, expected, #actual, #expected, __FILE__, __LINE__))            \
            co_return;                                                                             \
    } while (false)

namespace halvane::test {

using TestFactory = std::unique_ptr<QObject> (*)();
using ApplicationFactory = std::unique_ptr<QCoreApplication> (*)(int &argc, char **argv);

// Records the test class of one tests/<area>/tst_<name>.cpp file under <name>. The tests of an
// area are linked into one program; each run of it executes exactly one of them.
bool registerTest(const char *sourceFile, TestFactory factory);

// For a test that needs its process prepared before the application exists (an X display to
// connect to) and undone after the application has gone, before the leftover-process check.
struct TestProcessHooks
{
    void (*beforeApplication)() = nullptr;
    void (*afterApplication)() = nullptr;
};
bool registerTest(const char *sourceFile, TestFactory factory, TestProcessHooks hooks);

// The area program's main: "<program> <name> [Qt Test options…]" runs the test registered as
// <name> in a fresh process environment (see TestEnvironment). Without a known name it lists
// the registered tests and fails.
int runRegisteredTest(int argc, char *argv[], ApplicationFactory makeApplication);

} // namespace halvane::test

// The registration variable gets a name of its own per use: test files of one folder may be
// compiled together in one unity batch.
#define HALVANE_TEST_CONCAT_(a, b) a##b
#define HALVANE_TEST_CONCAT(a, b) HALVANE_TEST_CONCAT_(a, b)
#define HALVANE_TEST_REGISTRAR HALVANE_TEST_CONCAT(halvaneTestRegistered, __COUNTER__)

#define HALVANE_TEST_MAIN(TestObject)                                                              \
    namespace {                                                                                    \
    [[maybe_unused]] const bool HALVANE_TEST_REGISTRAR = halvane::test::registerTest(             \
        __FILE__, []() -> std::unique_ptr<QObject> { return std::make_unique<TestObject>(); });    \
    }

#define HALVANE_TEST_MAIN_WITH_HOOKS(TestObject, before, after)                                    \
    namespace {                                                                                    \
    [[maybe_unused]] const bool HALVANE_TEST_REGISTRAR = halvane::test::registerTest(             \
        __FILE__, []() -> std::unique_ptr<QObject> { return std::make_unique<TestObject>(); },     \
        halvane::test::TestProcessHooks{before, after});                                           \
    }
