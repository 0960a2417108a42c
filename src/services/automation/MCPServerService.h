#pragma once

#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "services/automation/HTTPRequestParser.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QThread;

namespace halvane {

class Clock;
class KeychainStoreProtocol;
class LockedString;
class MCPRequestHandlerProtocol;
class MCPServerNetwork;
class SettingsService;

// The automation server's transport: an HTTP/1.1 listener on 127.0.0.1 only, one request per
// connection. Listening, connections, parsing and the head check run on the server's own
// network thread; each complete and authorized request goes to the handler on the GUI thread,
// whose response is written before the connection closes. Also the server's observable state
// (running, enabled, last error, token) for the settings screen.
//
// Lives on the GUI thread; every public call belongs there. The token is never logged.
class MCPServerService final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(QString lastErrorMessage READ lastErrorMessageText NOTIFY lastErrorMessageChanged)
    Q_PROPERTY(QString endpointToken READ endpointToken NOTIFY endpointTokenChanged)

public:
    static constexpr int DefaultPort = 59800;

    // `settings`, `keychain` and `clock` must outlive the service. The keychain is not read
    // until the token is needed.
    MCPServerService(SettingsService &settings, KeychainStoreProtocol &keychain,
                     Clock &clock, QObject *parent = nullptr);
    ~MCPServerService() override;

    // Does not take ownership; the handler must outlive the service. Starts the server when
    // "mcpServerEnabled" is on, stops it otherwise.
    void attach(MCPRequestHandlerProtocol *handler);

    // Idempotent while listening. Failures set lastErrorMessage.
    void start();
    // Closes the listener; connections already accepted run to their end.
    void stop();
    void setEnabled(bool enabled);
    // False for a port outside 1024–65535; restarts a running server on a new port.
    bool setPort(int port);
    void regenerateToken();

    // The port in "mcpServerPort" when it lies in 1024–65535, else 59800.
    int effectivePort() const;
    QString endpointURLString() const;

    bool isRunning() const { return m_isRunning; }
    bool isEnabled() const { return m_isEnabled; }
    const std::optional<QString> &lastErrorMessage() const;
    QString lastErrorMessageText() const { return lastErrorMessage().value_or(QString()); }
    // Reads the token from the keychain on first use (making one when there is none).
    const QString &endpointToken() const;
    // Whether a listener exists (created and not yet stopped or failed).
    bool hasListener() const { return m_hasListener; }

    // Connections open on the network side (tests).
    int openConnectionCount() const;

Q_SIGNALS:
    void isRunningChanged(bool running);
    void isEnabledChanged(bool enabled);
    void lastErrorMessageChanged();
    void endpointTokenChanged(const QString &token);

private:
    enum class ListenerState { Ready, Failed, Cancelled };
    void listenerStateChanged(ListenerState state, const QString &description = {});
    void setRunning(bool running);
    void setLastErrorMessage(std::optional<QString> message);
    void onRequestReady(quint64 connection, const halvane::HTTPRequest &request);
    Task<void> respond(quint64 connection, HTTPRequest request);

    SettingsService &m_settings;
    KeychainStoreProtocol &m_keychain;
    Logger m_logger{QStringLiteral("MCPServerService")};
    MCPRequestHandlerProtocol *m_handler = nullptr;
    std::shared_ptr<LockedString> m_tokenForNetwork;
    QThread *m_networkThread = nullptr;
    MCPServerNetwork *m_network = nullptr;
    bool m_hasListener = false;
    // Changes with every start, so a late report of an earlier listener is ignored.
    quint64 m_listenerGeneration = 0;
    bool m_isRunning = false;
    bool m_isEnabled = false;
    mutable std::optional<QString> m_lastErrorMessage;
    mutable std::optional<QString> m_endpointToken;
};

} // namespace halvane
