#include "support/TestSupport.h"

#include "core/Directories.h"
#include "core/process/ProcessReaper.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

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
}

TestEnvironment::~TestEnvironment()
{
    Directories::setTestRoot({});
}

int TestEnvironment::finish(int testResult)
{
    // Give children that are being ended a moment, then fail the run if any is left.
    (void)QTest::qWaitFor([] { return ProcessReaper::shared().pendingCount() == 0; }, 5000);
    if (const int left = ProcessReaper::shared().pendingCount(); left > 0) {
        std::fprintf(stderr, "FAIL: %d child process(es) were still running after the tests\n", left);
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
