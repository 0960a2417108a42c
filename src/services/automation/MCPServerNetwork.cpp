/*
 * Accepts loopback connections on the network thread, keeps each as a Slot in m_slots and in the
 * admission limiter, and feeds its bytes to an HTTPRequestParser that checks path and token as
 * soon as the head is complete. A connection ends one of two ways: send() writes one response
 * (400, 401, 503 or the handler's) and half-closes, or cancel() aborts it with no answer. isDone
 * marks a settled request, and isClosed a removed slot; both make repeated ends harmless. Signal
 * handlers and timers hold slots weakly, so a cancelled slot's late events do nothing.
 */
#include "services/automation/MCPServerNetwork.h"

#include "core/async/Clock.h"
#include "services/automation/MCPAuthToken.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace halvane {

struct MCPServerNetwork::Slot
{
    quint64 id = 0;
    QPointer<QTcpSocket> socket;
    // Set once the request is settled (handed on, answered or refused); receive() reads no more
    // after it, and refuse() and the deadlines skip the slot.
    bool isDone = false;
    // Set when the parser accepts the head; it stops the head deadline and happens at most once
    // per slot.
    bool isAuthorized = false;
    // Set only by cancel(); the slot is then out of m_slots and its socket is aborted.
    bool isClosed = false;
    std::unique_ptr<HTTPRequestParser> parser;
    std::unique_ptr<ClockTimer> headDeadline;
    std::unique_ptr<ClockTimer> requestDeadline;
};

namespace {

MCPHTTPResponse mcpNetworkBadRequest()
{
    return {400, QStringLiteral("Bad Request"), {}, {}};
}

MCPHTTPResponse mcpNetworkUnauthorized()
{
    return {401, QStringLiteral("Unauthorized - reconnect Halvane in your MCP client"),
            {{QStringLiteral("WWW-Authenticate"), QStringLiteral("Bearer")}}, {}};
}

MCPHTTPResponse mcpNetworkUnavailable()
{
    return {503, QStringLiteral("Service Unavailable"), {}, {}};
}

} // namespace

MCPServerNetwork::MCPServerNetwork(Clock &clock, std::shared_ptr<LockedString> token)
    : m_clock(clock), m_token(std::move(token))
{
    // requestReady crosses threads through a queued connection, which needs the type registered
    // under this name.
    qRegisterMetaType<halvane::HTTPRequest>("halvane::HTTPRequest");
}

MCPServerNetwork::~MCPServerNetwork()
{
    closeAll();
}

QString MCPServerNetwork::listen(int port)
{
    // A second listen() drops the previous listener first rather than keeping two.
    close();
    auto *server = new QTcpServer(this);
    // Qt sets SO_REUSEADDR on listening sockets, so a restart on the same port is not held up
    // by connections of the last run in TIME_WAIT.
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), quint16(port))) {
        const QString description = server->errorString();
        delete server;
        return description.isEmpty() ? QStringLiteral("unknown error") : description;
    }
    m_server = server;
    connect(server, &QTcpServer::newConnection, this, [this, server] {
        // One newConnection signal may stand for several pending sockets, so all are drained.
        while (QTcpSocket *socket = server->nextPendingConnection())
            serve(socket);
    });
    connect(server, &QTcpServer::acceptError, this, [this, server] {
        const QString description = server->errorString();
        // Only the current listener is cleared; a listener already replaced through listen() or
        // close() is left to its own deleteLater.
        if (m_server == server) {
            m_server = nullptr;
            server->deleteLater();
        }
        Q_EMIT listenerFailed(description);
    });
    return {};
}

void MCPServerNetwork::close()
{
    if (!m_server)
        return;
    m_server->close();
    // Sockets accepted from it were moved to this object and live on.
    m_server->deleteLater();
    m_server = nullptr;
}

void MCPServerNetwork::closeAll()
{
    close();
    const auto all = m_slots.values();
    for (const SlotPointer &slot : all)
        cancel(slot);
}

bool MCPServerNetwork::authorizeHead(const QString &path,
                                     const std::map<QString, QString> &headers) const
{
    // Any other path fails before the token is looked at.
    if (path != QLatin1String("/mcp") && !path.startsWith(QLatin1String("/mcp/")))
        return false;
    return MCPAuthToken::isAuthorized(path, headers, m_token->value());
}

void MCPServerNetwork::serve(QTcpSocket *socket)
{
    // Reparented so the socket outlives the listener when close() deletes it.
    socket->setParent(this);
    auto slot = std::make_shared<Slot>();
    slot->id = m_nextConnection++;
    slot->socket = socket;
    slot->parser = std::make_unique<HTTPRequestParser>(
        [this](const QString &path, const std::map<QString, QString> &headers) {
            return authorizeHead(path, headers);
        });
    m_slots.insert(slot->id, slot);

    // A slot returned by admit() is turned away with a 503 rather than dropped, so its client
    // still gets an answer.
    if (const SlotPointer evicted = m_admission.admit(slot))
        refuse(evicted);

    const std::weak_ptr<Slot> weak = slot;
    connect(socket, &QTcpSocket::disconnected, this, [this, weak] {
        if (const SlotPointer slot = weak.lock())
            cancel(slot);
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, weak](QAbstractSocket::SocketError) {
        const SlotPointer slot = weak.lock();
        if (!slot)
            return;
        // The peer ending its stream is an error for a socket still reading; either way the
        // connection ends without an answer unless one is being written.
        if (slot->socket && slot->socket->bytesToWrite() > 0
            && slot->socket->error() == QAbstractSocket::RemoteHostClosedError)
            return;
        cancel(slot);
    });
    connect(socket, &QTcpSocket::readyRead, this, [this, weak] {
        if (const SlotPointer slot = weak.lock())
            receive(slot);
    });
    connect(socket, &QTcpSocket::readChannelFinished, this, [this, weak] {
        const SlotPointer slot = weak.lock();
        if (!slot)
            return;
        // If the stream ended before a complete request, the connection is aborted; a settled one
        // stays open so the handler's answer can still be written.
        receive(slot); // whatever came with the end of the stream
        if (!slot->isDone)
            cancel(slot);
    });

    // For example, a client that connects and sends nothing gets a 503 after 3000 ms; one with an
    // accepted head whose body never completes is aborted after 15000 ms.
    scheduleDeadline(slot, HeadDeadlineMilliseconds, true);
    scheduleDeadline(slot, RequestDeadlineMilliseconds, false);
    // Bytes that arrived before readyRead was connected would otherwise wait for the next
    // readyRead.
    if (socket->bytesAvailable() > 0)
        receive(slot);
}

void MCPServerNetwork::scheduleDeadline(const SlotPointer &slot, int milliseconds, bool headOnly)
{
    const std::weak_ptr<Slot> weak = slot;
    const QPointer<MCPServerNetwork> self(this);
    // A manual clock fires on the thread that advances it: hop to the network thread first.
    auto timer = m_clock.schedule(Milliseconds(milliseconds), Clock::Repeat::Once,
                                  [self, weak, headOnly] {
                                      // The network object may be gone before the timer fires.
                                      if (!self)
                                          return;
                                      QMetaObject::invokeMethod(
                                          self.data(),
                                          [self, weak, headOnly] {
                                              const SlotPointer slot = weak.lock();
                                              if (!slot || slot->isDone)
                                                  return;
                                              // The head deadline only matters until the head is
                                              // accepted.
                                              if (headOnly && slot->isAuthorized)
                                                  return;
                                              if (headOnly)
                                                  self->refuse(slot);
                                              else
                                                  self->cancel(slot);
                                          },
                                          Qt::QueuedConnection);
                                  });
    (headOnly ? slot->headDeadline : slot->requestDeadline) = std::move(timer);
}

void MCPServerNetwork::receive(const SlotPointer &slot)
{
    // Reads at most 65536 bytes per pass and stops as soon as the request is settled or the slot
    // closed.
    while (!slot->isDone && !slot->isClosed && slot->socket && slot->socket->bytesAvailable() > 0) {
        const QByteArray chunk = slot->socket->read(MaximumReadBytes);
        const HTTPRequestParser::ParseResult result = slot->parser->append(chunk);

        if (slot->parser->hasAcceptedHead() && !slot->isAuthorized) {
            slot->isAuthorized = true;
            slot->headDeadline.reset();
            // Promotion can fail; the connection then gets a 503 and stops counting against the
            // limits.
            if (!m_admission.promote(slot)) {
                refuse(slot);
                return;
            }
        }

        if (std::holds_alternative<HTTPRequest>(result)) {
            slot->isDone = true;
            slot->requestDeadline.reset();
            // The parser is no longer needed once the request holds the body.
            slot->parser.reset(); // the body is in the request now
            Q_EMIT requestReady(slot->id, std::get<HTTPRequest>(result));
            return;
        }
        if (std::holds_alternative<HTTPRequestParser::Invalid>(result)) {
            slot->isDone = true;
            // A malformed request is answered 400 here and never reaches the handler.
            send(slot, mcpNetworkBadRequest().serialized());
            return;
        }
        if (std::holds_alternative<HTTPRequestParser::Unauthorized>(result)) {
            slot->isDone = true;
            send(slot, mcpNetworkUnauthorized().serialized());
            return;
        }
    }
}

void MCPServerNetwork::send(const SlotPointer &slot, const QByteArray &bytes)
{
    // Both timers stop so neither can abort the connection while the answer is being written.
    slot->headDeadline.reset();
    slot->requestDeadline.reset();
    QTcpSocket *socket = slot->socket;
    // With no connected socket there is nothing to write to, so the slot is just closed.
    if (!socket || slot->isClosed || socket->state() != QAbstractSocket::ConnectedState) {
        cancel(slot);
        return;
    }
    // Whatever else the client sends is not read: one request per connection. Handed to the
    // kernel now rather than on the next turn of this thread's loop: the client is waiting.
    socket->write(bytes);
    socket->flush();
    socket->disconnectFromHost(); // closes once everything is written, then `disconnected`
}

void MCPServerNetwork::sendResponse(quint64 connection, const QByteArray &bytes)
{
    // An id missing from m_slots belongs to a connection already cancelled; the answer is dropped.
    if (const SlotPointer slot = m_slots.value(connection))
        send(slot, bytes);
}

void MCPServerNetwork::cancelConnection(quint64 connection)
{
    if (const SlotPointer slot = m_slots.value(connection))
        cancel(slot);
}

void MCPServerNetwork::refuse(const SlotPointer &slot)
{
    // Once a request is settled or closed there is nothing left to refuse, so a late head deadline
    // sends no 503.
    if (slot->isClosed || slot->isDone)
        return;
    slot->isDone = true;
    // Whatever it sends from now on stays unread; it no longer counts against the limits.
    m_admission.release(slot);
    send(slot, mcpNetworkUnavailable().serialized());
}

void MCPServerNetwork::cancel(const SlotPointer &slot)
{
    if (slot->isClosed)
        return;
    slot->isClosed = true;
    slot->headDeadline.reset();
    slot->requestDeadline.reset();
    m_admission.release(slot);
    // Later sendResponse() or cancelConnection() calls for this id find nothing.
    m_slots.remove(slot->id);
    if (QTcpSocket *socket = slot->socket) {
        // Signals are disconnected first so the disconnected and error signals that abort() raises
        // do not re-enter cancel().
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

} // namespace halvane
