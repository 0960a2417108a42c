/*
 * Gives each thread a QObject living on it, so a coroutine can be resumed by queuing a call to
 * that object on its thread's event loop. It also identifies threads for comparison and logs task
 * errors that nobody awaited.
 */
#include "core/async/Task.h"

#include "core/logging/Logger.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

namespace halvane::detail {

namespace {

QObject *makeResumer()
{
    auto *resumer = new QObject;
    resumer->setObjectName(QStringLiteral("halvane.task-resumer"));
    QThread *thread = QThread::currentThread();
    if (QCoreApplication *app = QCoreApplication::instance(); app && app->thread() == thread) {
        // The main thread's resumer goes with the application object.
        resumer->setParent(app);
    } else {
        // Off the main thread the resumer is deleted once its thread finishes, so postResume then
        // gets a null resumer.
        QObject::connect(thread, &QThread::finished, resumer, &QObject::deleteLater);
    }
    return resumer;
}

} // namespace

QObject *currentResumer()
{
    // One per thread; QPointer turns null once the object is deleted, and the next call makes a
    // new one.
    thread_local QPointer<QObject> resumer;
    if (!resumer)
        resumer = makeResumer();
    return resumer.data();
}

void postResume(QObject *resumer, std::coroutine_handle<> handle)
{
    if (!resumer) {
        // The coroutine's thread has ended; nothing can run it any more.
        Logger(QStringLiteral("Task")).warning(
            QStringLiteral("Dropping the resumption of a task whose thread has ended"));
        return;
    }
    // A queued call runs in the resumer's thread's event loop, never on the caller's stack.
    QMetaObject::invokeMethod(resumer, [handle] { handle.resume(); }, Qt::QueuedConnection);
}

void *currentThreadKey() noexcept
{
    return QThread::currentThreadId();
}

void reportUnobservedException(std::exception_ptr error)
{
    // A cancellation is an expected ending, so only other errors are logged.
    if (!error || isCancellation(error))
        return;
    const ErrorInfo info = ErrorInfo::from(error);
    Logger(QStringLiteral("Task")).error(
        QStringLiteral("A task ended with an error that nobody awaited: %1").arg(info.description));
}

} // namespace halvane::detail
