#include "core/process/ProcessReaper.h"

#include "core/process/ProcessTable.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <algorithm>

#include <signal.h>
#include <unistd.h>

namespace halvane {

namespace {

// Signals the group led by `leader` while it has live members: a group that is alive still
// holds its number, so the number cannot name an unrelated process meanwhile.
bool signalLiveGroup(qint64 leader, int signal)
{
    return leader > 0 && isProcessGroupAlive(leader) && ::kill(-pid_t(leader), signal) == 0;
}

} // namespace

void startInOwnProcessGroup(QProcess &process, QIODevice::OpenMode mode, std::function<void()> alsoInChild)
{
    // QProcess keeps one modifier: the group and whatever else the caller needs go together.
    process.setChildProcessModifier([alsoInChild = std::move(alsoInChild)] {
        (void)::setpgid(0, 0);
        if (alsoInChild)
            alsoInChild();
    });
    process.start(mode);
    // Also from this side, so the group exists even before the child has run its first
    // instruction; fails harmlessly once the child has done it itself and run its program.
    if (const qint64 pid = process.processId(); pid > 0)
        (void)::setpgid(pid_t(pid), pid_t(pid));
}

ProcessReaper &ProcessReaper::shared()
{
    static ProcessReaper *reaper = [] {
        auto *created = new ProcessReaper;
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, created, [created] {
                created->killRemainingGroups();
                qDeleteAll(created->findChildren<QProcess *>());
            });
        return created;
    }();
    return *reaper;
}

ProcessReaper::~ProcessReaper() = default;

void ProcessReaper::reap(std::unique_ptr<QProcess> process, std::chrono::milliseconds grace)
{
    if (!process)
        return;
    QProcess *child = process.release();
    child->disconnect();
    if (child->state() == QProcess::NotRunning) {
        child->deleteLater();
        return;
    }
    const qint64 leader = child->processId();
    // QProcess's destructor kills and waits, which is right at exit for anything left over.
    child->setParent(this);
    connect(child, &QProcess::finished, child, &QObject::deleteLater);
    // A child that leads no group of its own (not started by startInOwnProcessGroup) is
    // signalled alone.
    if (!signalLiveGroup(leader, SIGTERM))
        child->terminate();
    std::erase_if(m_groups, [](qint64 group) { return !isProcessGroupAlive(group); });
    m_groups.push_back(leader);
    // The leader may be gone by then while something it started lives on in its group.
    QTimer::singleShot(grace, this, [child = QPointer<QProcess>(child), leader] {
        signalLiveGroup(leader, SIGKILL);
        if (child && child->state() != QProcess::NotRunning)
            child->kill();
    });
}

void ProcessReaper::killRemainingGroups()
{
    for (const qint64 leader : m_groups)
        signalLiveGroup(leader, SIGKILL);
}

int ProcessReaper::pendingCount() const
{
    int count = 0;
    QList<qint64> runningLeaders;
    for (const QProcess *child : findChildren<QProcess *>(Qt::FindDirectChildrenOnly)) {
        if (child->state() != QProcess::NotRunning) {
            ++count;
            runningLeaders.append(child->processId());
        }
    }
    std::erase_if(m_groups, [](qint64 leader) { return !isProcessGroupAlive(leader); });
    for (const qint64 leader : m_groups)
        count += runningLeaders.contains(leader) ? 0 : 1; // the leader is counted above
    return count;
}

} // namespace halvane
