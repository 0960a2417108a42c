/*
 * Implements KeychainBackend with QtKeychain jobs against the Secret Service. Each operation
 * becomes one job, started on a private thread made on first use, with a context QObject living on
 * that thread. The calling thread waits on a shared JobState until the job's finished handler
 * fills it or the timeout passes. The service holds a single store, so queries aimed only at the
 * legacy keychain or at synchronized items match nothing, and update and add are each built from a
 * read followed by a write. A generic job error is rewritten as notAvailable when no Secret
 * Service can be reached.
 */
#include "services/storage/keychain/SecretServiceKeychain.h"

#include "core/logging/Logger.h"
#include "services/storage/keychain/KeychainStatus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <qt6keychain/keychain.h>

#include <condition_variable>

namespace halvane {

namespace {

const Logger &keychainLog()
{
    static const Logger logger(SecretServiceKeychain::LogCategory);
    return logger;
}

const QString SecretServiceName = QStringLiteral("org.freedesktop.secrets");

// A refusal by the user becomes userCanceled and any other denial authFailed; a failed deletion,
// an unclassified error and any value outside the switch all become internalComponent.
qint32 statusFor(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError: return KeychainStatus::success;
    case QKeychain::EntryNotFound: return KeychainStatus::itemNotFound;
    case QKeychain::AccessDeniedByUser: return KeychainStatus::userCanceled;
    case QKeychain::AccessDenied: return KeychainStatus::authFailed;
    case QKeychain::NoBackendAvailable: return KeychainStatus::notAvailable;
    case QKeychain::NotImplemented: return KeychainStatus::unimplemented;
    case QKeychain::CouldNotDeleteEntry:
    case QKeychain::OtherError: return KeychainStatus::internalComponent;
    }
    return KeychainStatus::internalComponent;
}

// The answer of one job, handed from the keychain thread to the waiting caller.
struct JobState
{
    std::mutex mutex;
    std::condition_variable finished;
    // Lets the waiting predicate tell a real completion from a spurious wake-up, and catch a
    // completion that arrived before the wait began.
    bool done = false;
    qint32 status = 0;
    QByteArray data;
    QString errorText;

    // All four fields are set under the mutex and the waiters are notified after unlocking, so a
    // waiter that wakes sees a complete answer.
    void complete(qint32 newStatus, QByteArray newData, QString newErrorText)
    {
        {
            std::lock_guard lock(mutex);
            status = newStatus;
            data = std::move(newData);
            errorText = std::move(newErrorText);
            done = true;
        }
        finished.notify_all();
    }
};

} // namespace

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds timeout) : m_timeout(timeout)
{
}

SecretServiceKeychain::~SecretServiceKeychain()
{
    std::lock_guard lock(m_mutex);
    // No job ever ran, so there is no thread to stop.
    if (!m_thread)
        return;
    QObject *context = m_context;
    // The context lives on the keychain thread, so it is deleted there through a queued call
    // rather than from the destroying thread.
    QMetaObject::invokeMethod(context, [context] { delete context; }, Qt::QueuedConnection);
    m_thread->quit();
    // Waits at most 5000 ms for the thread to finish.
    if (m_thread->wait(5000))
        delete m_thread;
    // Otherwise a job is stuck in the service: leave the thread rather than destroy it running.
}

bool SecretServiceKeychain::isServiceReachable()
{
    // Only a bus the session announces: asking Qt for the session bus without one would let
    // the D-Bus library try to launch a bus of its own.
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The bus counts as announced by the address variable, or by a socket named "bus" in the
    // runtime directory.
    const bool announced = !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")
                           || (!runtimeDir.isEmpty() && QFileInfo::exists(QDir(runtimeDir).filePath(QStringLiteral("bus"))));
    if (!announced)
        return false;
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    // Each value() blocks for the D-Bus reply. The service counts as reachable when it is running
    // now or when the bus can start it on demand.
    if (bus.interface()->isServiceRegistered(SecretServiceName).value())
        return true;
    return bus.interface()->activatableServiceNames().value().contains(SecretServiceName);
}

// A query with Synchronizable::any still reaches the single store; only queries aimed at the
// legacy keychain or at synchronized items alone miss.
bool SecretServiceKeychain::existsOnlyElsewhere(const Query &query)
{
    return query.keychain == Keychain::legacy || query.synchronizable == Synchronizable::yes;
}

// The item must already exist, so a read comes first: a missing item gives itemNotFound, which
// KeychainHelper::save answers with add, and any other read failure is returned without writing.
qint32 SecretServiceKeychain::update(const Query &query, const QByteArray &data)
{
    if (existsOnlyElsewhere(query))
        return KeychainStatus::itemNotFound;
    const Outcome existing = run(JobKind::read, query.service, query.account);
    if (existing.status != KeychainStatus::success)
        return existing.status;
    return run(JobKind::write, query.service, query.account, data).status;
}

qint32 SecretServiceKeychain::add(const Query &item, const QByteArray &data)
{
    // `any` names no single kind of item to add, so it is rejected with param together with the
    // queries that match nothing here.
    if (existsOnlyElsewhere(item) || item.synchronizable == Synchronizable::any)
        return KeychainStatus::param;
    // A successful read means duplicateItem and itemNotFound means the slot is free; any other
    // status, such as a timeout's interactionNotAllowed, is returned without writing.
    const Outcome existing = run(JobKind::read, item.service, item.account);
    if (existing.status == KeychainStatus::success)
        return KeychainStatus::duplicateItem;
    if (existing.status != KeychainStatus::itemNotFound)
        return existing.status;
    return run(JobKind::write, item.service, item.account, data).status;
}

KeychainBackend::Match SecretServiceKeychain::copyMatching(const Query &query, bool returnData)
{
    if (existsOnlyElsewhere(query))
        return Match{KeychainStatus::itemNotFound, {}};
    // A full read runs even when no data is wanted; the data is dropped afterwards, so with
    // returnData false only the status tells that the item exists.
    Outcome outcome = run(JobKind::read, query.service, query.account);
    if (!returnData || outcome.status != KeychainStatus::success)
        outcome.data.clear();
    return Match{outcome.status, std::move(outcome.data)};
}

qint32 SecretServiceKeychain::remove(const Query &query)
{
    if (existsOnlyElsewhere(query))
        return KeychainStatus::itemNotFound;
    return run(JobKind::remove, query.service, query.account).status;
}

// Holds m_mutex so that concurrent first calls make one thread and one context; later calls return
// the same context.
QObject *SecretServiceKeychain::jobContext()
{
    std::lock_guard lock(m_mutex);
    if (!m_thread) {
        m_thread = new QThread();
        m_thread->setObjectName(QStringLiteral("Keychain"));
        m_context = new QObject();
        m_context->moveToThread(m_thread);
        m_thread->start();
    }
    return m_context;
}

SecretServiceKeychain::Outcome SecretServiceKeychain::run(JobKind kind, const QString &service,
                                                          const QString &account, const QByteArray &data)
{
    QObject *context = jobContext();
    if (QThread::currentThread() == context->thread()) {
        // Waiting here would wait for ourselves.
        keychainLog().fault(QStringLiteral("A keychain call was made on the keychain thread itself"));
        return Outcome{KeychainStatus::internalComponent, {}};
    }

    // Shared with the job's handler: after a timeout run() returns, and a late answer still writes
    // into this state, which stays alive until both sides release it.
    auto state = std::make_shared<JobState>();
    // Queued onto the keychain thread, whose event loop carries the job's signals; service,
    // account and data are captured by value, so they outlive this call.
    QMetaObject::invokeMethod(
        context,
        [state, kind, service, account, data] {
            QKeychain::Job *job = nullptr;
            switch (kind) {
            case JobKind::read: job = new QKeychain::ReadPasswordJob(service); break;
            case JobKind::write: {
                auto *write = new QKeychain::WritePasswordJob(service);
                write->setBinaryData(data);
                job = write;
                break;
            }
            case JobKind::remove: job = new QKeychain::DeletePasswordJob(service); break;
            }
            // The account becomes the job's key under the service name, and auto-delete frees the
            // job after it has finished.
            job->setKey(account);
            job->setAutoDelete(true);
            // Never a plain file, whatever the platform offers.
            job->setInsecureFallback(false);
            // The connection's context is the job, so the handler runs on the keychain thread and
            // goes away with the job.
            QObject::connect(job, &QKeychain::Job::finished, job, [state, kind](QKeychain::Job *finished) {
                QByteArray result;
                // Data is taken only from a successful read; writes and removals complete with
                // empty data, and with an error text only on failure.
                if (kind == JobKind::read && finished->error() == QKeychain::NoError)
                    result = static_cast<QKeychain::ReadPasswordJob *>(finished)->binaryData();
                state->complete(statusFor(finished->error()), std::move(result),
                                finished->error() == QKeychain::NoError ? QString() : finished->errorString());
            });
            job->start();
        },
        Qt::QueuedConnection);

    std::unique_lock lock(state->mutex);
    // The predicate checks done under the lock, so a completion before the wait is not missed; on
    // a timeout the job keeps running. The log gives the timeout in seconds, e.g. 2500 ms as 2.5
    // s.
    if (!state->finished.wait_for(lock, m_timeout, [&] { return state->done; })) {
        keychainLog().error(QStringLiteral("The Secret Service did not answer for service %1, account %2 within %3 s")
                        .arg(service, account)
                        .arg(m_timeout.count() / 1000.0));
        // A timeout is reported as interactionNotAllowed, which callers read as an item that
        // exists but cannot be read now.
        return Outcome{KeychainStatus::interactionNotAllowed, {}};
    }
    // The lock is still held here, so the status is read and rewritten under it.
    if (state->status == KeychainStatus::internalComponent && !isServiceReachable()) {
        // Without a bus the library only reports a generic error; say what it means.
        state->status = KeychainStatus::notAvailable;
    }
    // Success and a missing item are ordinary answers and are not logged; the log line names the
    // service and account but never the data.
    if (state->status != KeychainStatus::success && state->status != KeychainStatus::itemNotFound) {
        keychainLog().error(QStringLiteral("Secret Service request for service %1, account %2 failed (%3): %4")
                        .arg(service, account)
                        .arg(state->status)
                        .arg(state->errorText));
    }
    // Moves the data out of the shared state; the lock is released when run() returns.
    return Outcome{state->status, std::move(state->data)};
}

} // namespace halvane
