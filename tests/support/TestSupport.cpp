#include "support/TestSupport.h"

#include "core/Directories.h"
#include "core/process/ProcessReaper.h"
#include "core/process/ProcessTable.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace halvane::test {

void drainEvents()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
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

QString helperProgram(const QString &name)
{
    return QDir(QStringLiteral(HALVANE_TEST_HELPER_DIR)).filePath(name);
}

} // namespace halvane::test
