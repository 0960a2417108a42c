/*
 * Runs a loopback WebDAV server. One listener thread accepts sockets, and each socket is handed
 * round-robin to one of two to four connection threads. ConnectionRegistry holds a shared_ptr to
 * every live WebDAVConnection and tracks its admission. The connections reach the registry only
 * through weak callbacks, so they do no harm if it is gone. start() binds a port and rebuilds the
 * shared request handler; stop() and the destructor close connections before tearing down the
 * threads that own them. Calls that must run on the listener thread go through runOn, which blocks
 * the caller until they finish.
 */
#include "engine/qemu/fileserver/GuestFileServer.h"

#include "core/async/Clock.h"
#include "engine/network/SocketThread.h"
#include "engine/qemu/fileserver/WebDAVConnection.h"
#include "engine/qemu/fileserver/WebDAVRequestHandler.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QThreadPool>

#include <dirent.h>
#include <unistd.h>

namespace halvane {

// Accepts connections on the listener thread and hands each socket on.
class FileServerListener final : public QTcpServer
{
public:
    // Set once on the listener thread right after construction. When it is unset,
    // incomingConnection closes the socket.
    std::function<void(int)> onSocket;

protected:
    void incomingConnection(qintptr socket) override
    {
        if (onSocket)
            onSocket(int(socket));
        else
            ::close(int(socket));
    }
};

namespace {

int connectionThreadCount()
{
    // Example: 8 ideal threads gives 4, and 1 gives 2.
    return std::clamp(QThread::idealThreadCount(), 2, 4);
}

// Runs `work` on `thread`'s event loop and waits for it.
template<typename Work>
void runOn(QThread *thread, Work work)
{
    // The temporary object is moved to `thread`, so the queued call runs in that thread's event
    // loop. BlockingQueuedConnection then waits for it, so this must never be called from `thread`
    // itself.
    QObject context;
    context.moveToThread(thread);
    QMetaObject::invokeMethod(&context, std::move(work), Qt::BlockingQueuedConnection);
}

} // namespace

void ConnectionRegistry::accept(const std::shared_ptr<WebDAVConnection> &connection, const Logger &logger)
{
    const std::weak_ptr<ConnectionRegistry> weak = weak_from_this();
    std::shared_ptr<WebDAVConnection> victim;
    ConnectionID id;
    {
        std::lock_guard lock(m_lock);
        // IDs only ever count up, even across closeAll(), so a late callback from an old
        // connection cannot match a new one.
        id = m_nextID++;
        m_connections[id] = connection;
        if (const std::optional<ConnectionID> evicted = m_admission.admit(id)) {
            const auto it = m_connections.find(*evicted);
            if (it != m_connections.end()) {
                victim = std::move(it->second);
                m_connections.erase(it);
            }
        }
    }
    // The callbacks hold only a weak pointer, so a connection that outlives the registry finds
    // nothing to update. onAuthorized then answers false.
    connection->onClose = [weak, id] {
        if (const std::shared_ptr<ConnectionRegistry> registry = weak.lock())
            registry->closed(id);
    };
    connection->onAuthorized = [weak, id] {
        const std::shared_ptr<ConnectionRegistry> registry = weak.lock();
        return registry && registry->promote(id);
    };
    connection->onActivity = [weak, id](bool busy) {
        if (const std::shared_ptr<ConnectionRegistry> registry = weak.lock())
            registry->activity(id, busy);
    };
    if (victim) {
        logger.info(QStringLiteral("Share server has too many unauthenticated connections; dropping the oldest"));
        victim->closeFromAnotherThread();
    }
}

bool ConnectionRegistry::promote(ConnectionID id)
{
    std::shared_ptr<WebDAVConnection> victim;
    // std::exchange empties the handler, so only the first promotion after it was armed runs it.
    // It runs outside the lock.
    std::function<void()> firstContact;
    WebDAVConnectionAdmission::Promotion promotion;
    {
        std::lock_guard lock(m_lock);
        promotion = m_admission.promoteEvictingIdle(id);
        // Only a client that knows the token is the guest: anything on the host can connect.
        if (promotion.kind == WebDAVConnectionAdmission::Promotion::Kind::promoted)
            firstContact = std::exchange(m_firstContactHandler, {});
        if (promotion.evicted) {
            const auto it = m_connections.find(*promotion.evicted);
            if (it != m_connections.end()) {
                victim = std::move(it->second);
                m_connections.erase(it);
            }
        }
    }
    if (victim)
        victim->closeFromAnotherThread();
    if (firstContact)
        firstContact();
    return promotion.kind == WebDAVConnectionAdmission::Promotion::Kind::promoted;
}

void ConnectionRegistry::activity(ConnectionID id, bool busy)
{
    std::lock_guard lock(m_lock);
    m_admission.activity(id, busy);
}

void ConnectionRegistry::closed(ConnectionID id)
{
    // Moved out under the lock, so that dropping what may be the last reference, which schedules
    // deletion, happens after the lock is released.
    std::shared_ptr<WebDAVConnection> connection;
    {
        std::lock_guard lock(m_lock);
        const auto it = m_connections.find(id);
        if (it != m_connections.end()) {
            connection = std::move(it->second);
            m_connections.erase(it);
        }
        m_admission.release(id);
    }
}

void ConnectionRegistry::closeAll()
{
    std::map<ConnectionID, std::shared_ptr<WebDAVConnection>> connections;
    {
        std::lock_guard lock(m_lock);
        // The table and admission state are swapped out under the lock, and every close is
        // requested afterwards. onClose calls that follow then find no entry.
        connections = std::exchange(m_connections, {});
        m_admission = {};
    }
    for (const auto &[id, connection] : connections)
        connection->closeFromAnotherThread();
}

void ConnectionRegistry::setFirstContactHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_lock);
    m_firstContactHandler = std::move(handler);
}

int ConnectionRegistry::connectionCount() const
{
    std::lock_guard lock(m_lock);
    return int(m_connections.size());
}

QString GuestFileServer::StartError::description() const
{
    return QCoreApplication::translate("GuestFileServer", "Could not find a free port for folder sharing.");
}

GuestFileServer::GuestFileServer(Configuration configuration, Clock *clock, QObject *parent)
    : QObject(parent),
      m_configuration(std::move(configuration)),
      m_clock(clock ? *clock : Clock::system()),
      m_logger(QStringLiteral("GuestFileServer")),
      m_connections(std::make_shared<ConnectionRegistry>()),
      m_listenerThread(std::make_unique<SocketThread>())
{
    m_listenerThread->setObjectName(QStringLiteral("GuestFileServer listener"));
    m_listenerThread->start();
    const int threads = connectionThreadCount();
    for (int i = 0; i < threads; ++i) {
        auto thread = std::make_unique<SocketThread>();
        thread->setObjectName(QStringLiteral("GuestFileServer connections"));
        thread->start();
        m_connectionThreads.push_back(std::move(thread));
    }
    // The listener is created on the listener thread so that its thread affinity, and therefore
    // its socket notifications, belong to that thread.
    runOn(m_listenerThread.get(), [this] {
        m_listener = new FileServerListener;
        m_listener->onSocket = [this](int socket) { acceptSocket(socket); };
    });
}

GuestFileServer::~GuestFileServer()
{
    stop();
    // The listener is deleted on its own thread, and only after stop() has closed it and all
    // connections.
    runOn(m_listenerThread.get(), [this] { delete m_listener; });
    m_listenerThread->quit();
    m_listenerThread->wait();
    for (const std::unique_ptr<QThread> &thread : m_connectionThreads) {
        // Let the closes that stop() posted run, and the deletions they cause.
        runOn(thread.get(), [] {});
        runOn(thread.get(), [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); });
        thread->quit();
        thread->wait();
    }
}

int GuestFileServer::start()
{
    stop();
    // The handler is re-armed on every start, so each start reports its own first guest contact.
    if (m_configuration.onGuestContact)
        m_connections->setFirstContactHandler(m_configuration.onGuestContact);

    QStringList writableRoots;
    for (const WebDAVShare &share : m_configuration.shares) {
        if (!share.isReadOnly)
            writableRoots.append(share.rootURL);
    }
    Clock *clock = &m_clock;
    // The sweep runs on the global thread pool without blocking start(). It captures a copy of the
    // roots and a pointer to the clock, which must outlive it. Each directory's names are
    // collected and the directory is closed before any entry is removed.
    QThreadPool::globalInstance()->start([writableRoots, clock] {
        for (const QString &root : writableRoots) {
            const QDateTime now = clock->now();
            DIR *dir = ::opendir(QFile::encodeName(root).constData());
            if (!dir)
                continue;
            QStringList names;
            while (const dirent *entry = ::readdir(dir))
                names.append(QFile::decodeName(entry->d_name));
            ::closedir(dir);
            for (const QString &name : names)
                WebDAVRequestHandler::removeIfStale(root + u'/' + name, now);
        }
    });

    // A new handler is built for each start. Connections that are already running keep the one
    // they were given.
    m_handler = std::make_shared<const WebDAVRequestHandler>(
        WebDAVShareTable(m_configuration.token, m_configuration.shares), &m_clock);
    // The first candidate that binds wins. Failures are logged at debug level only, and an empty
    // list goes straight to StartError.
    for (const int port : std::as_const(m_configuration.portCandidates)) {
        bool listening = false;
        QString error;
        runOn(m_listenerThread.get(), [&] {
            listening = m_listener->listen(QHostAddress::LocalHost, quint16(port));
            if (!listening)
                error = m_listener->errorString();
        });
        if (!listening) {
            m_logger.debug(QStringLiteral("Port unavailable: %1").arg(error));
            continue;
        }
        m_boundPort = port;
        m_logger.info(QStringLiteral("Guest share server started on 127.0.0.1:%1").arg(port));
        return port;
    }
    throw StartError();
}

void GuestFileServer::stop()
{
    // Connections are closed first. The listener is closed only while a port is bound, which is
    // what makes a second stop() do nothing.
    m_connections->closeAll();
    if (m_boundPort) {
        runOn(m_listenerThread.get(), [this] { m_listener->close(); });
        m_boundPort.reset();
    }
}

QString GuestFileServer::guestURL() const
{
    if (!m_boundPort)
        return {};
    return QStringLiteral("http://10.0.2.2:%1/%2/").arg(*m_boundPort).arg(m_configuration.token);
}

void GuestFileServer::acceptSocket(int socket)
{
    // On the listener thread.
    const std::shared_ptr<const WebDAVRequestHandler> handler = m_handler;
    // The deleter uses deleteLater, so the object is destroyed in its own thread's event loop
    // whichever thread drops the last reference.
    std::shared_ptr<WebDAVConnection> connection(new WebDAVConnection(socket, handler, m_clock, m_logger),
                                                 [](WebDAVConnection *object) { object->deleteLater(); });
    // Round-robin assignment: with 3 threads, successive sockets go to threads 0, 1, 2, 0 and so
    // on.
    QThread *thread = m_connectionThreads[m_nextThread++ % m_connectionThreads.size()].get();
    connection->moveToThread(thread);
    m_connections->accept(connection, m_logger);
    WebDAVConnection *raw = connection.get();
    // start() is queued only after accept() has wired the callbacks, so the connection cannot
    // report activity or authorization before the registry knows it.
    QMetaObject::invokeMethod(raw, [raw] { raw->start(); }, Qt::QueuedConnection);
}

} // namespace halvane
