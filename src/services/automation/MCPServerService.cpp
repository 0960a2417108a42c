/*
 * Runs the automation server from the GUI thread: it owns the network object on a thread of its
 * own, shares the access token with it through a LockedString, opens and closes the listener from
 * the settings, and passes each ready request to the attached handler, sending its response back
 * by a queued call. Calls to the network object that need a result (listen, close, the connection
 * count) are blocking queued calls. A listener generation counter lets stop() or a failure cancel
 * a Ready report still queued.
 */
#include "services/automation/MCPServerService.h"

#include "services/automation/MCPAuthToken.h"
#include "services/automation/MCPRequestHandlerProtocol.h"
#include "services/automation/MCPServerNetwork.h"
#include "services/storage/SettingsService.h"

#include <QThread>

namespace halvane {

MCPServerService::MCPServerService(SettingsService &settings, KeychainStoreProtocol &keychain,
                                   Clock &clock, QObject *parent)
    : QObject(parent),
      m_settings(settings),
      m_keychain(keychain),
      m_tokenForNetwork(std::make_shared<LockedString>())
{
    m_isEnabled = m_settings.isMCPServerEnabled();

    m_networkThread = new QThread(this);
    m_networkThread->setObjectName(QStringLiteral("com.halvane.app.mcp-server"));
    // The network object has no parent because moveToThread() refuses objects that have one; the
    // destructor deletes it instead.
    m_network = new MCPServerNetwork(clock, m_tokenForNetwork);
    m_network->moveToThread(m_networkThread);
    connect(m_network, &MCPServerNetwork::requestReady, this, &MCPServerService::onRequestReady,
            Qt::QueuedConnection);
    connect(m_network, &MCPServerNetwork::listenerFailed, this,
            [this](const QString &description) { listenerStateChanged(ListenerState::Failed, description); },
            Qt::QueuedConnection);
    m_networkThread->start();
}

MCPServerService::~MCPServerService()
{
    // Connections are closed on their own thread before that thread stops; the object is deleted
    // only after wait() returns.
    QMetaObject::invokeMethod(m_network, &MCPServerNetwork::closeAll, Qt::BlockingQueuedConnection);
    m_networkThread->quit();
    m_networkThread->wait();
    delete m_network;
}

// Whether the listener opens is read from the settings, not from m_isEnabled.
void MCPServerService::attach(MCPRequestHandlerProtocol *handler)
{
    m_handler = handler;
    if (m_settings.isMCPServerEnabled())
        start();
    else
        stop();
}

int MCPServerService::effectivePort() const
{
    return int(m_settings.mcpServerPort());
}

QString MCPServerService::endpointURLString() const
{
    return MCPAuthToken::endpointURLString(effectivePort(), endpointToken());
}

const QString &MCPServerService::endpointToken() const
{
    // Read on first need, not at construction: the keychain is a round trip to the secret
    // store, which a launch with the server off should not wait for.
    if (!m_endpointToken) {
        m_endpointToken = MCPAuthToken::load(m_keychain);
        // An empty token is still handed to the network side, and the failure becomes the shown
        // message.
        if (m_endpointToken->isEmpty())
            m_lastErrorMessage = tr("Could not make an access token: the system's random source failed.");
        m_tokenForNetwork->setValue(*m_endpointToken);
    }
    return *m_endpointToken;
}

const std::optional<QString> &MCPServerService::lastErrorMessage() const
{
    // A failure to make the token is one of the messages to show.
    endpointToken();
    return m_lastErrorMessage;
}

void MCPServerService::start()
{
    // A listener already open makes a second start() do nothing.
    if (m_hasListener)
        return;
    if (!m_handler) {
        setLastErrorMessage(tr("MCP server is not ready yet. Relaunch Halvane and try again."));
        return;
    }
    // Loads the token before listening so the network side checks heads against it from the first
    // connection.
    endpointToken();
    const int port = effectivePort();
    if (port < 1 || port > 65535) {
        setLastErrorMessage(tr("Invalid MCP server port."));
        return;
    }
    QString failure;
    MCPServerNetwork *network = m_network;
    // Capturing `failure` by reference works because this thread waits until the lambda has run.
    QMetaObject::invokeMethod(
        network, [network, port, &failure] { failure = network->listen(port); },
        Qt::BlockingQueuedConnection);
    if (!failure.isEmpty()) {
        setLastErrorMessage(tr("Failed to start MCP server: %1").arg(failure));
        m_logger.error(QStringLiteral("MCP listener creation failed: %1").arg(failure));
        return;
    }
    m_hasListener = true;
    // Each successful start gets its own generation; stop() and a failure bump it too.
    const quint64 generation = ++m_listenerGeneration;
    setLastErrorMessage(std::nullopt);
    m_logger.info(QStringLiteral("MCP server starting on 127.0.0.1:%1").arg(port));
    // The socket listens already; the ready report reaches observers on the next turn, as a
    // listener's state change would.
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            // For example, start() takes generation 1 and a stop() before the next turn makes it
            // 2, so this Ready report is dropped.
            if (generation == m_listenerGeneration && m_hasListener)
                listenerStateChanged(ListenerState::Ready);
        },
        Qt::QueuedConnection);
}

void MCPServerService::stop()
{
    if (m_hasListener) {
        // Accepted connections keep running after close() and can still be answered.
        QMetaObject::invokeMethod(m_network, &MCPServerNetwork::close, Qt::BlockingQueuedConnection);
        ++m_listenerGeneration;
    }
    m_hasListener = false;
    setRunning(false);
}

void MCPServerService::listenerStateChanged(ListenerState state, const QString &description)
{
    switch (state) {
    case ListenerState::Ready:
        setRunning(true);
        setLastErrorMessage(std::nullopt);
        m_logger.info(QStringLiteral("MCP server ready on 127.0.0.1:%1").arg(effectivePort()));
        break;
    // Reported when the listener hits an accept error on the network thread; the listener is
    // already gone there.
    case ListenerState::Failed:
        m_hasListener = false;
        ++m_listenerGeneration;
        setRunning(false);
        setLastErrorMessage(tr("Failed to start MCP server: %1").arg(description));
        m_logger.error(QStringLiteral("MCP listener failed: %1").arg(description));
        break;
    case ListenerState::Cancelled:
        setRunning(false);
        break;
    }
}

void MCPServerService::setEnabled(bool enabled)
{
    m_settings.setMCPServerEnabled(enabled);
    // The setting is written every time; isEnabledChanged is emitted only on a real change.
    if (m_isEnabled != enabled) {
        m_isEnabled = enabled;
        Q_EMIT isEnabledChanged(enabled);
    }
    if (m_settings.isMCPServerEnabled())
        start();
    else
        stop();
}

bool MCPServerService::setPort(int port)
{
    // Ports below 1024 are refused here, although start() accepts 1 to 65535: setPort(80) returns
    // false and stores nothing.
    if (port < 1024 || port > 65535)
        return false;
    if (port == effectivePort())
        return true;
    m_settings.setMCPServerPort(port);
    // m_isRunning is set only by a Ready report, so the listener is restarted on the new port only
    // after that report.
    if (m_isRunning) {
        stop();
        start();
    }
    return true;
}

void MCPServerService::regenerateToken()
{
    const QString token = MCPAuthToken::regenerate(m_keychain);
    m_endpointToken = token;
    // The network side checks later heads against the new token without the listener restarting.
    m_tokenForNetwork->setValue(token);
    if (token.isEmpty())
        setLastErrorMessage(tr("Could not make an access token: the system's random source failed."));
    Q_EMIT endpointTokenChanged(token);
}

int MCPServerService::openConnectionCount() const
{
    int count = 0;
    MCPServerNetwork *network = m_network;
    // Blocks the GUI thread until the network thread has counted.
    QMetaObject::invokeMethod(
        network, [network, &count] { count = network->openConnectionCount(); },
        Qt::BlockingQueuedConnection);
    return count;
}

void MCPServerService::setRunning(bool running)
{
    if (m_isRunning == running)
        return;
    m_isRunning = running;
    Q_EMIT isRunningChanged(running);
}

void MCPServerService::setLastErrorMessage(std::optional<QString> message)
{
    if (m_lastErrorMessage == message)
        return;
    m_lastErrorMessage = std::move(message);
    Q_EMIT lastErrorMessageChanged();
}

void MCPServerService::onRequestReady(quint64 connection, const HTTPRequest &request)
{
    respond(connection, request);
}

Task<void> MCPServerService::respond(quint64 connection, HTTPRequest request)
{
    const QPointer<MCPServerService> self(this);
    // Handler and network are copied before the await, because the service may be destroyed while
    // the handler runs.
    MCPRequestHandlerProtocol *handler = m_handler;
    MCPServerNetwork *network = m_network;
    // Without a handler the connection is aborted with no answer, on the network thread.
    if (!handler) {
        const auto cancel = [network, connection] { network->cancelConnection(connection); };
        QMetaObject::invokeMethod(network, cancel, Qt::QueuedConnection);
        co_return;
    }
    MCPHTTPResponse response = co_await handler->handle(std::move(request));
    // The network object is deleted with the service, so nothing is sent.
    if (!self)
        co_return; // the network side is gone with the service
    const QByteArray bytes = response.serialized();
    // The bytes are copied into the lambda, which runs on the network thread after this coroutine
    // ends.
    const auto send = [network, connection, bytes] { network->sendResponse(connection, bytes); };
    QMetaObject::invokeMethod(network, send, Qt::QueuedConnection);
}

} // namespace halvane
