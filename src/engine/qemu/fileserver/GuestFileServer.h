#pragma once

#include "core/errors/Error.h"
#include "core/logging/Logger.h"
#include "engine/qemu/fileserver/WebDAVConnectionAdmission.h"
#include "engine/qemu/fileserver/WebDAVShareTable.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QThread;

namespace halvane {

class Clock;
class FileServerListener;
class WebDAVConnection;
class WebDAVRequestHandler;

// The live connections of one file server, their admission and the one-shot first-contact
// callback. Its lock is held only for table updates, never while closing or calling out.
class ConnectionRegistry final : public std::enable_shared_from_this<ConnectionRegistry>
{
public:
    using ConnectionID = WebDAVConnectionAdmission::ConnectionID;

    // Takes a connection just accepted (not yet started): wires its callbacks and admits it
    // (closing the oldest pending one when there are too many).
    void accept(const std::shared_ptr<WebDAVConnection> &connection, const Logger &logger);
    // A connection presented the token: it gets an authorized slot, and the first one since
    // the first-contact callback was armed calls it.
    bool promote(ConnectionID id);
    void activity(ConnectionID id, bool busy);
    // Closes every connection (each on its own thread) and renews the admission state.
    void closeAll();
    void setFirstContactHandler(std::function<void()> handler);

    int connectionCount() const;

private:
    void closed(ConnectionID id);

    mutable std::mutex m_lock;
    std::map<ConnectionID, std::shared_ptr<WebDAVConnection>> m_connections;
    WebDAVConnectionAdmission m_admission;
    std::function<void()> m_firstContactHandler;
    ConnectionID m_nextID = 1;
};

// One guest's WebDAV server on 127.0.0.1 (the guest reaches it as 10.0.2.2). start() binds the
// first free candidate port, sweeps stale uploads off the writable shares and serves
// connections on socket threads of its own; stop() closes everything. Used from the GUI thread.
class GuestFileServer final : public QObject
{
    Q_OBJECT

public:
    struct Configuration
    {
        QUuid vmID;
        QString token;
        QList<WebDAVShare> shares;
        QList<int> portCandidates; // each in 1–65535
        // Called once per start, on a socket thread, when the first connection presents the
        // token.
        std::function<void()> onGuestContact;
    };

    // No candidate port could be bound.
    class StartError final : public Error
    {
    public:
        enum class Kind { noPortAvailable };
        Kind kind = Kind::noPortAvailable;

        QString domain() const override { return QStringLiteral("Halvane.GuestFileServer.StartError"); }
        int code() const override { return int(kind); }
        // "Could not find a free port for folder sharing."
        QString description() const override;
        void raise() const override { throw *this; }
        StartError *clone() const override { return new StartError(*this); }
    };

    // `clock` (the system clock when null) drives idle time-outs and the stale sweep; it must
    // outlive the server.
    explicit GuestFileServer(Configuration configuration, Clock *clock = nullptr, QObject *parent = nullptr);
    ~GuestFileServer() override;

    const Configuration &configuration() const { return m_configuration; }

    // Restarts when running. Returns the bound port; throws StartError when no candidate can
    // be bound. Binding a loopback port does not block, so this returns at once.
    int start();
    // Synchronous; safe on a stopped server.
    void stop();

    std::optional<int> boundPort() const { return m_boundPort; }
    // "http://10.0.2.2:PORT/TOKEN/", empty while stopped.
    QString guestURL() const;

    ConnectionRegistry &connections() { return *m_connections; }

private:
    void sweepStaleUploads(const QStringList &roots);
    void acceptSocket(int socket);

    Configuration m_configuration;
    Clock &m_clock;
    Logger m_logger;
    std::optional<int> m_boundPort;
    std::shared_ptr<ConnectionRegistry> m_connections;
    std::shared_ptr<const WebDAVRequestHandler> m_handler;
    std::unique_ptr<QThread> m_listenerThread;
    FileServerListener *m_listener = nullptr; // lives on m_listenerThread
    std::vector<std::unique_ptr<QThread>> m_connectionThreads;
    size_t m_nextThread = 0;
};

} // namespace halvane
