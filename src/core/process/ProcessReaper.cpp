#include "core/process/ProcessReaper.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

namespace halvane {

ProcessReaper &ProcessReaper::shared()
{
    static ProcessReaper *reaper = [] {
        auto *created = new ProcessReaper;
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, created,
                             [created] { qDeleteAll(created->findChildren<QProcess *>()); });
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
    // QProcess's destructor kills and waits, which is right at exit for anything left over.
    child->setParent(this);
    connect(child, &QProcess::finished, child, &QObject::deleteLater);
    child->terminate();
    QTimer::singleShot(grace, child, [child] {
        if (child->state() != QProcess::NotRunning)
            child->kill();
    });
}

int ProcessReaper::pendingCount() const
{
    int count = 0;
    for (const QProcess *child : findChildren<QProcess *>(Qt::FindDirectChildrenOnly))
        count += child->state() != QProcess::NotRunning ? 1 : 0;
    return count;
}

} // namespace halvane
