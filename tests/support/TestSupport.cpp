#include "support/TestSupport.h"

#include "core/Directories.h"
#include "core/process/ProcessReaper.h"
#include "core/process/ProcessTable.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace halvane::test {

void drainEvents()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

bool stepUntil(const std::function<bool()> &done, const std::function<void()> &step, int maximumSteps)
{
    QDeadlineTimer realTime(30000);
    for (int i = 0; !done(); ++i) {
        if (i >= maximumSteps && realTime.hasExpired())
            return false;
        step();
        // Past the step budget, real time passes between steps too.
        if (i >= maximumSteps)
            QThread::msleep(1);
    }
    return true;
}

TestEnvironment::TestEnvironment()
{
    if (!m_root.isValid())
        qFatal("cannot create a temporary folder for the test run");
    Directories::setTestRoot(m_root.path());
    // Orphans of the processes the tests start (a shell's background job whose shell was
    // ended) become our children instead of init's, so the final check can see them.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

TestEnvironment::~TestEnvironment()
{
    Directories::setTestRoot({});
}

QList<qint64> leftoverProcesses()
{
    QList<qint64> left;
    const qint64 self = ::getpid();
    for (const ProcessStatus &status : listProcesses()) {
        if (status.parent == self && status.isAlive())
            left.append(status.pid);
    }
    return left;
}

namespace {

// The process IDs listed in the "children" files of `pid`'s threads.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + u'/' + task + QStringLiteral("/children"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &word : file.readAll().split(' ')) {
            bool ok = false;
            const qint64 child = word.trimmed().toLongLong(&ok);
            if (ok)
                children.append(child);
        }
    }
    return children;
}

// True when the main thread of `pid` is running, runnable or in an uninterruptible (disk)
// wait. Only the main thread counts: a guest's processor thread may spin for the whole run,
// while the main thread is the one that sets QEMU up and answers its control socket.
bool mainThreadWorks(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // "pid (name) S …": the name may hold spaces and parentheses, the state follows the last ')'.
    const QByteArray stat = file.read(512);
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0 || close + 2 >= stat.size())
        return false;
    const char state = stat.at(close + 2);
    return state == 'R' || state == 'D';
}

} // namespace

bool childProcessesAreWorking()
{
    QList<qint64> pending = childrenOf(::getpid());
    for (qsizetype at = 0; at < pending.size() && at < 64; ++at) {
        if (mainThreadWorks(pending.at(at)))
            return true;
        pending.append(childrenOf(pending.at(at)));
    }
    return false;
}

int TestEnvironment::finish(int testResult)
{
    // Give children that are being ended a moment, then fail the run if any is left: one the
    // reaper still ends, or any other descendant (orphans are ours through the subreaper).
    (void)QTest::qWaitFor([] {
        return ProcessReaper::shared().pendingCount() == 0 && leftoverProcesses().isEmpty();
    }, 5000);
    const int pending = ProcessReaper::shared().pendingCount();
    const QList<qint64> left = leftoverProcesses();
    if (pending > 0 || !left.isEmpty()) {
        std::fprintf(stderr, "FAIL: %d child process(es) were still running after the tests\n",
                     int(std::max<qsizetype>(pending, left.size())));
        for (const qint64 pid : left)
            (void)::kill(pid_t(pid), SIGKILL);
        return testResult == 0 ? 1 : testResult;
    }
    return testResult;
}

bool writeLabelledDiscImage(const QString &path, const QByteArray &label)
{
    QByteArray image(17 * 2048, '\0');
    image.replace(16 * 2048, 7, QByteArray("\x01" "CD001" "\x01", 7));
    image.replace(16 * 2048 + 40, 32, label.leftJustified(32, ' '));
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(image) == image.size();
}

bool copyTree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + source.mid(from.size());
        // Plain writes: QFile::copy syncs every file, which makes the tests slow.
        QFile in(source), out(target);
        if (!QDir().mkpath(QFileInfo(target).path()) || !in.open(QIODevice::ReadOnly)
            || !out.open(QIODevice::WriteOnly) || out.write(in.readAll()) < 0)
            return false;
    }
    return true;
}

namespace {

struct RegisteredTest
{
    const char *sourceFile;
    TestFactory factory;
    TestProcessHooks hooks;
};

std::map<std::string, RegisteredTest> &registeredTests()
{
    static std::map<std::string, RegisteredTest> tests;
    return tests;
}

// "…/tests/core/tst_json.cpp" -> "json", the name CTest knows the test by.
std::string testNameOf(const char *sourceFile)
{
    std::string name(sourceFile);
    if (const auto slash = name.find_last_of('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    if (name.rfind("tst_", 0) == 0)
        name.erase(0, 4);
    if (const auto dot = name.rfind('.'); dot != std::string::npos)
        name.erase(dot);
    return name;
}

} // namespace

bool registerTest(const char *sourceFile, TestFactory factory)
{
    return registerTest(sourceFile, factory, {});
}

bool registerTest(const char *sourceFile, TestFactory factory, TestProcessHooks hooks)
{
    const auto [entry, added] = registeredTests().emplace(testNameOf(sourceFile),
                                                          RegisteredTest{sourceFile, factory, hooks});
    if (!added) {
        std::fprintf(stderr, "two tests are named \"%s\": %s and %s\n", entry->first.c_str(),
                     entry->second.sourceFile, sourceFile);
        std::abort();
    }
    return true;
}

int runRegisteredTest(int argc, char *argv[], ApplicationFactory makeApplication)
{
    const auto &tests = registeredTests();
    const auto test = argc > 1 ? tests.find(argv[1]) : tests.end();
    if (test == tests.end()) {
        std::fprintf(stderr, "usage: %s <test> [Qt Test options]\ntests:\n", argv[0]);
        for (const auto &[name, entry] : tests)
            std::fprintf(stderr, "  %s\n", name.c_str());
        return 2;
    }
    // Qt Test sees the program name and its own options only.
    std::vector<char *> arguments{argv[0]};
    arguments.insert(arguments.end(), argv + 2, argv + argc);
    arguments.push_back(nullptr);
    int testArgc = argc - 1;
    const TestProcessHooks &hooks = test->second.hooks;
    TestEnvironment environment;
    if (hooks.beforeApplication)
        hooks.beforeApplication();
    std::unique_ptr<QCoreApplication> app = makeApplication(testArgc, arguments.data());
    std::unique_ptr<QObject> testObject = test->second.factory();
    QTest::setMainSourcePath(test->second.sourceFile);
    const int result = QTest::qExec(testObject.get(), testArgc, arguments.data());
    // What the last test left queued runs before the process ends: a coroutine resumed by a
    // posted call as the object it waited on went would otherwise stay suspended at exit.
    testObject.reset();
    for (int pass = 0; pass < 3; ++pass) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::sendPostedEvents();
    }
    if (hooks.afterApplication) {
        // The application lets go of what the hook prepared (a display) before it is undone.
        testObject.reset();
        app.reset();
        hooks.afterApplication();
        app = std::make_unique<QCoreApplication>(testArgc, arguments.data());
    }
    return environment.finish(result);
}

QString helperProgram(const QString &name)
{
    return QDir(QStringLiteral(HALVANE_TEST_HELPER_DIR)).filePath(name);
}

QString helperProgramForAnyUser(const QString &name)
{
    // Removed with the test process's other static objects.
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/halvane-helpers-XXXXXX"));
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    if (!folder.isValid())
        return {};
    const QString copy = folder.filePath(name);
    if (QFileInfo::exists(copy))
        return copy;
    const QFileDevice::Permissions everyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                              | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                              | QFileDevice::ReadOther | QFileDevice::ExeOther;
    if (!QFile::setPermissions(folder.path(), everyone) || !QFile::copy(helperProgram(name), copy)
        || !QFile::setPermissions(copy, everyone)) {
        QFile::remove(copy);
        return {};
    }
    return copy;
}

int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                   .size());
}

namespace {

// Whether the kernel's table of Unix sockets has one bound to `path` that listens. Each line
// is "Num: RefCount Protocol Flags Type St Inode Path", the fields padded with spaces and the
// path after a single one (it may hold spaces itself); a listening socket has __SO_ACCEPTCON
// (0x10000) among its flags.
bool isListeningUnixSocket(const QByteArray &path)
{
    QFile table(QStringLiteral("/proc/net/unix"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        if (!line.endsWith(path))
            continue;
        QList<QByteArray> fields;
        qsizetype at = 0;
        while (fields.size() < 7) {
            while (at < line.size() && line.at(at) == ' ')
                ++at;
            const qsizetype end = line.indexOf(' ', at);
            if (end < 0)
                break;
            fields.append(line.mid(at, end - at));
            at = end;
        }
        bool ok = false;
        const uint flags = fields.size() == 7 ? fields.at(3).toUInt(&ok, 16) : 0;
        if (ok && (flags & 0x10000) && line.mid(at + 1) == path)
            return true;
    }
    return false;
}

} // namespace

bool waitForListeningSocket(const QString &path, int milliseconds)
{
    const QByteArray encoded = QFile::encodeName(path);
    return QTest::qWaitFor([&] { return isListeningUnixSocket(encoded); }, milliseconds);
}

ToolRun runTool(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ToolRun run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return run;
}

} // namespace halvane::test
