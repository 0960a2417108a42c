/*
 * Runs a worker on its own socket thread and passes its listener results on to this object's
 * thread, after recording each port as ready or failed. When the worker reports a connection
 * waiting for a guest address, a timer and an address refresh are started together. Whichever ends
 * first claims the shared gate and queues resumeWaiting for that connection on the worker's
 * thread. stop() must be called from outside the worker thread; it blocks until the worker has
 * stopped all rules, then ends the thread.
 */
#include "engine/network/VZPortForwarder.h"

#include "engine/network/OnceGate.h"
#include "engine/network/SocketThread.h"
#include "engine/network/VZPortForwarderWorker.h"

#include <QPointer>

#include <cmath>

namespace halvane {

namespace {

// Rounds up to whole milliseconds and caps at 9e15 so the qint64 conversion cannot overflow:
// 1.2341 seconds gives ceil(1234.1) = 1235 ms.
Milliseconds waitDuration(double seconds)
{
    // Written as a negation so that NaN, zero and negative limits all give no wait.
    if (!(seconds > 0))
        return Milliseconds(0);
    return Milliseconds(qint64(std::min(std::ceil(seconds * 1000.0), 9.0e15)));
}

} // namespace

VZPortForwarder::VZPortForwarder(QString vmName, ResolveGuestAddress resolveGuestAddress,
                                 RefreshGuestAddress refreshGuestAddress, double addressWaitLimit,
                                 Clock &clock, QObject *parent)
    : QObject(parent),
      m_vmName(std::move(vmName)),
      m_refreshGuestAddress(std::move(refreshGuestAddress)),
      m_addressWaitLimit(addressWaitLimit),
      m_clock(clock),
      m_logger(QStringLiteral("VZPortForwarder")),
      m_thread(std::make_unique<SocketThread>())
{
    // Created without a parent so it can move to the thread; the flag tells the worker whether a
    // refresh function was given.
    m_worker = new VZPortForwarderWorker(m_vmName, std::move(resolveGuestAddress),
                                         bool(m_refreshGuestAddress));
    m_worker->moveToThread(m_thread.get());
    // The worker lives on another thread, so these lambdas are queued and run on this object's
    // thread.
    connect(m_worker, &VZPortForwarderWorker::listenerReady, this,
            [this](qint64 hostPort, qint64 guestPort) {
                m_readyPorts.insert(hostPort);
                Q_EMIT listenerReady(hostPort, guestPort);
            });
    connect(m_worker, &VZPortForwarderWorker::listenerFailed, this,
            [this](qint64 hostPort, const QString &reason) {
                m_failedPorts.insert(hostPort);
                Q_EMIT listenerFailed(hostPort, reason);
            });
    connect(m_worker, &VZPortForwarderWorker::addressWaitStarted, this,
            [this](quint64 connection) { beginAddressWait(connection); });
    m_thread->setObjectName(threadName());
    m_thread->start();
}

VZPortForwarder::~VZPortForwarder()
{
    // The thread must be finished before the worker is deleted, or it could still be running
    // there.
    stop();
    delete m_worker;
}

QString VZPortForwarder::threadName() const
{
    return QStringLiteral("com.halvane.port-forward.") + m_vmName;
}

void VZPortForwarder::start(const QList<PortForwardRule> &rules)
{
    if (m_stopped)
        return;
    VZPortForwarderWorker *worker = m_worker;
    QMetaObject::invokeMethod(worker, [worker, rules] { worker->startRules(rules); },
                              Qt::QueuedConnection);
}

void VZPortForwarder::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    // A blocking queued call from the worker's own thread would wait on itself forever.
    Q_ASSERT_X(QThread::currentThread() != m_thread.get(), "VZPortForwarder::stop",
               "called from the forwarder's own thread");
    VZPortForwarderWorker *worker = m_worker;
    // Blocks until stopAll has run on the worker's thread, so quitting cannot cut it short.
    QMetaObject::invokeMethod(worker, [worker] { worker->stopAll(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    // Address waits stay armed: when one ends it only logs that its connection was dropped.
}

void VZPortForwarder::beginAddressWait(quint64 connection)
{
    if (m_stopped)
        return;
    auto gate = std::make_shared<OnceGate>();
    const QPointer<VZPortForwarder> self(this);
    // operator[] replaces any earlier wait recorded for the same connection.
    AddressWait &wait = m_addressWaits[connection];
    wait.gate = gate;
    // The timer may outlive this object; the QPointer turns its callback into nothing once the
    // forwarder is gone.
    wait.timer = m_clock.schedule(waitDuration(m_addressWaitLimit), Clock::Repeat::Once,
                                  [self, connection, gate] {
                                      if (self)
                                          self->endAddressWait(connection, gate);
                                  });
    awaitRefresh(self, m_refreshGuestAddress, connection, gate);
}

Task<void> VZPortForwarder::awaitRefresh(QPointer<VZPortForwarder> self, RefreshGuestAddress refresh,
                                         quint64 connection, std::shared_ptr<OnceGate> gate)
{
    try {
        // Exceptions from starting or awaiting the refresh are swallowed, so endAddressWait still
        // runs.
        Task<void> refreshing = refresh();
        co_await refreshing;
    } catch (...) {
        // A failed refresh is a refresh that learned nothing.
    }
    if (self)
        self->endAddressWait(connection, gate);
}

void VZPortForwarder::endAddressWait(quint64 connection, const std::shared_ptr<OnceGate> &gate)
{
    // The timer and the refresh both arrive here with the same gate; only a successful claim goes
    // on.
    if (!gate->claim())
        return;
    // The timer may be the caller: let it go once this call has returned.
    QMetaObject::invokeMethod(
        this, [this, connection] { m_addressWaits.erase(connection); }, Qt::QueuedConnection);
    if (m_stopped) {
        m_logger.notice(
            QStringLiteral("%1: port forward found no guest address; closing this connection").arg(m_vmName));
        return;
    }
    VZPortForwarderWorker *worker = m_worker;
    // Queued so the worker resumes the connection on its own thread.
    QMetaObject::invokeMethod(worker, [worker, connection] { worker->resumeWaiting(connection); },
                              Qt::QueuedConnection);
}

} // namespace halvane
