/*
 * Runs the socket side of port forwarding on one thread, and lets no call block that thread except
 * stopAll(). Each listener's notifier calls acceptPending(), which passes each new client to
 * accept(). accept() either connects to the guest at once, closes the client, or parks it in
 * m_waiting and signals addressWaitStarted; the owner later answers with resumeWaiting(). Each
 * connected pair becomes a TcpRelay, kept in m_relays under an id from m_nextConnection until its
 * finished signal or stopAll() removes it. m_stopped, set only by stopAll(), makes later accepts
 * and resumes close their client.
 */
#include "engine/network/VZPortForwarderWorker.h"

#include "engine/network/RelayThreadPool.h"
#include "engine/network/TcpRelay.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvane {

namespace {

// Connections taken from one listener before the event loop serves the others.
constexpr int acceptsPerTurn = 64;
// Pause of a listener while the process is out of descriptors, so it does not spin.
constexpr int descriptorShortagePauseMs = 100;

// Ports 1…65535 only; 0 is refused because bind() would take it as a request for any free port.
bool isForwardablePort(qint64 port)
{
    return port >= 1 && port <= 65535;
}

} // namespace

// m_canRefresh only decides whether accept() parks a client with no known guest address or closes
// it at once.
VZPortForwarderWorker::VZPortForwarderWorker(QString vmName, ResolveGuestAddress resolveGuestAddress,
                                             bool canRefresh)
    : m_vmName(std::move(vmName)),
      m_resolveGuestAddress(std::move(resolveGuestAddress)),
      m_canRefresh(canRefresh),
      m_logger(QStringLiteral("VZPortForwarder")),
      m_pool(RelayThreadPool::shared())
{
}

// Closes whatever is still open if the worker is destroyed without an earlier stopAll().
VZPortForwarderWorker::~VZPortForwarderWorker()
{
    stopAll();
}

// A host port is tried once, for its first rule, even when that listener fails: rules 8080→80 then
// 8080→8080 try only 8080→80. Ports that already have a listener from an earlier call are skipped
// as well.
void VZPortForwarderWorker::startRules(const QList<PortForwardRule> &rules)
{
    QSet<qint64> visited;
    for (const PortForwardRule &rule : rules) {
        if (m_stopped)
            return;
        if (m_listeners.count(rule.hostPort) || visited.contains(rule.hostPort))
            continue;
        visited.insert(rule.hostPort);
        startListener(rule);
    }
}

// Failures before the socket exists are logged as refusals; bind() or listen() errors are logged
// as a port probably taken. Both emit listenerFailed with the reason.
void VZPortForwarderWorker::startListener(const PortForwardRule &rule)
{
    const qint64 port = rule.hostPort;
    const auto refuse = [&](const QString &reason) {
        m_logger.error(
            QStringLiteral("Port forward %1 could not create its listener: %2").arg(port).arg(reason));
        Q_EMIT listenerFailed(port, reason);
    };
    const auto failed = [&](int error) {
        const QString reason = qt_error_string(error);
        m_logger.error(
            QStringLiteral("Port forward %1 listener failed (probably taken): %2").arg(port).arg(reason));
        Q_EMIT listenerFailed(port, reason);
    };

    using Problem = PortForwardRules::Problem;
    if (!isForwardablePort(port)) {
        refuse(Problem{Problem::Kind::InvalidPort, port}.message());
        return;
    }
    for (const PortForwardRules::ClosedRange &range : PortForwardRules::reservedRanges) {
        if (range.contains(port)) {
            // Those ports belong to the file servers and SSH forwards of Windows guests.
            refuse(Problem{Problem::Kind::ReservedHostPort, port}.message());
            return;
        }
    }

    // Non-blocking, so the accept4() loop ends with an error once the queue is empty instead of
    // blocking the thread. CLOEXEC keeps the descriptor out of programs started later through
    // exec.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        refuse(qt_error_string(errno));
        return;
    }
    // Lets the port be taken again right after an earlier forwarder closed it; a port that a
    // listening socket holds is still refused.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    // Bound to loopback only, so only programs on this host can connect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd, SOMAXCONN) != 0) {
        // errno is saved first because close() may overwrite it.
        const int error = errno;
        ::close(fd);
        failed(error);
        return;
    }

    // The entry is made only after listen() succeeds, so every entry in m_listeners holds an open,
    // listening descriptor.
    Listener &listener = m_listeners[port];
    listener.fd = fd;
    listener.guestPort = rule.guestPort;
    listener.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(listener.notifier.get(), &QSocketNotifier::activated, this,
            [this, port] { acceptPending(port); });
    m_logger.info(
        QStringLiteral("%1: 127.0.0.1:%2 → guest %3").arg(m_vmName).arg(port).arg(rule.guestPort));
    Q_EMIT listenerReady(port, rule.guestPort);
}

// Takes at most acceptsPerTurn clients per activation, so other listeners and queued calls on this
// thread still get their turn. The listener is looked up again on each turn, and the loop ends if
// its entry is gone.
void VZPortForwarderWorker::acceptPending(qint64 hostPort)
{
    for (int turn = 0; turn < acceptsPerTurn; ++turn) {
        const auto it = m_listeners.find(hostPort);
        if (it == m_listeners.end())
            return;
        const int inbound = ::accept4(it->second.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (inbound >= 0) {
            accept(inbound, it->second.guestPort);
            continue;
        }
        // The errors that continue belong to a single client that failed or was interrupted, so
        // the loop moves on to the next one. Any other error, including an empty queue, ends this
        // activation.
        switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: {
            // The connection stays queued; try again once descriptors may have been freed.
            m_logger.warning(QStringLiteral("Port forward %1 cannot accept a connection now: %2")
                                 .arg(hostPort)
                                 .arg(qt_error_string(errno)));
            // Turning the notifier off keeps a still-readable listener from firing again and
            // again. The timer belongs to this object and turns the notifier back on only if the
            // listener still exists after the pause.
            it->second.notifier->setEnabled(false);
            QTimer::singleShot(descriptorShortagePauseMs, this, [this, hostPort] {
                const auto again = m_listeners.find(hostPort);
                if (again != m_listeners.end())
                    again->second.notifier->setEnabled(true);
            });
            return;
        }
        default:
            return;
        }
    }
}

// Both an empty callback and one that throws count as "address unknown", so accept() and
// resumeWaiting() handle them like a guest with no address yet.
std::optional<QString> VZPortForwarderWorker::resolve() const
{
    try {
        return m_resolveGuestAddress ? m_resolveGuestAddress() : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

void VZPortForwarderWorker::logNoAddress() const
{
    m_logger.notice(
        QStringLiteral("%1: port forward found no guest address; closing this connection").arg(m_vmName));
}

// The guest port is checked here, not when the listener opens, so a rule with a bad guest port
// still listens but closes every client.
void VZPortForwarderWorker::accept(int inbound, qint64 guestPort)
{
    if (m_stopped || !isForwardablePort(guestPort)) {
        ::close(inbound);
        return;
    }
    if (const std::optional<QString> address = resolve()) {
        connectToGuest(inbound, *address, guestPort);
        return;
    }
    if (!m_canRefresh) {
        ::close(inbound);
        return;
    }
    // Not read from until the guest is known; the client's bytes wait in the kernel.
    const quint64 connection = m_nextConnection++;
    // The id comes from m_nextConnection, the same counter that numbers relays.
    m_waiting[connection] = Waiting{inbound, guestPort};
    Q_EMIT addressWaitStarted(connection);
}

// An unknown id returns without effect: the id was already resumed, or stopAll() cleared
// m_waiting. The entry is erased before any other work, so each waiting client is resumed at most
// once.
void VZPortForwarderWorker::resumeWaiting(quint64 connection)
{
    const auto it = m_waiting.find(connection);
    if (it == m_waiting.end())
        return;
    const Waiting waiting = it->second;
    m_waiting.erase(it);
    if (!m_stopped) {
        if (const std::optional<QString> address = resolve()) {
            connectToGuest(waiting.fd, *address, waiting.guestPort);
            return;
        }
    }
    logNoAddress();
    ::close(waiting.fd);
}

// Builds an IPv4 or IPv6 socket address from the string, including any IPv6 scope. A string that
// does not parse closes the client.
void VZPortForwarderWorker::connectToGuest(int inbound, const QString &address, qint64 guestPort)
{
    QHostAddress host;
    if (!host.setAddress(address)) {
        ::close(inbound);
        return;
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (host.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *ipv4 = reinterpret_cast<sockaddr_in *>(&storage);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(quint16(guestPort));
        ipv4->sin_addr.s_addr = htonl(host.toIPv4Address());
        length = sizeof(sockaddr_in);
    } else {
        auto *ipv6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(quint16(guestPort));
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&ipv6->sin6_addr, bytes.c, sizeof bytes.c);
        ipv6->sin6_scope_id = host.scopeId().toUInt();
        length = sizeof(sockaddr_in6);
    }

    const int outbound = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (outbound < 0) {
        ::close(inbound);
        return;
    }
    // connect() is retried after EINTR. On the non-blocking socket EINPROGRESS is accepted, and
    // the relay is left to finish the connection.
    int rc;
    do {
        rc = ::connect(outbound, reinterpret_cast<const sockaddr *>(&storage), length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(outbound);
        ::close(inbound);
        return;
    }

    const quint64 connection = m_nextConnection++;
    // The relay takes both descriptors; from here on they are closed through the relay, not by
    // this worker.
    auto *relay = new TcpRelay(inbound, outbound);
    m_relays[connection] = relay;
    // Queued: the relay runs on a pool thread. stopAll() may have taken it meanwhile.
    connect(relay, &TcpRelay::finished, this, [this, connection] {
        const auto it = m_relays.find(connection);
        if (it == m_relays.end())
            return;
        TcpRelay *finished = it->second;
        m_relays.erase(it);
        finished->deleteLater();
    });
    // start() is queued after place(), so it runs from the relay's event loop and not directly on
    // this thread.
    m_pool->place(relay);
    QMetaObject::invokeMethod(relay, &TcpRelay::start, Qt::QueuedConnection);
}

// m_stopped is set first, so clients still arriving through queued calls are closed. Each notifier
// is destroyed before its descriptor is closed, so no notifier watches a closed descriptor.
void VZPortForwarderWorker::stopAll()
{
    m_stopped = true;
    for (auto &[port, listener] : m_listeners) {
        listener.notifier.reset();
        ::close(listener.fd);
    }
    m_listeners.clear();
    for (auto &[connection, waiting] : m_waiting)
        ::close(waiting.fd);
    m_waiting.clear();
    // Swapping m_relays out first makes any finished handler that is still queued find nothing.
    // disconnect() then stops any further deliveries to this worker.
    const std::map<quint64, TcpRelay *> relays = std::exchange(m_relays, {});
    for (const auto &entry : relays) {
        TcpRelay *const relay = entry.second;
        relay->disconnect(this);
        // Closed on its own thread, and waited for, so that every socket is closed when the
        // forwarder's stop() returns; the object itself goes with that thread's next turn.
        QMetaObject::invokeMethod(
            relay,
            [relay] {
                relay->close();
                relay->deleteLater();
            },
            Qt::BlockingQueuedConnection);
    }
}

} // namespace halvane
