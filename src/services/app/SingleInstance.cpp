/*
 * Decides at start whether this process becomes the one listening instance or hands its arguments
 * to an instance already listening. start() finds the socket path in the private runtime folder,
 * tries forward() and, only when no server answers, listen(). forward() checks the listener's
 * user, sends an encoded frame and waits for a one-byte acknowledgement. On the listening side
 * serve() checks the peer's user, gathers bytes until SingleInstanceFrame decodes a whole message,
 * acknowledges it and emits argumentsReceived(); the server and accepted sockets are children of
 * this object.
 */
#include "services/app/SingleInstance.h"

#include "core/Directories.h"
#include "services/app/SingleInstanceFrame.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

constexpr char singleInstanceAcknowledgement = '\x06';

// A negative descriptor, a failed SO_PEERCRED query or a short result give nothing, which both
// callers treat like another user.
std::optional<uid_t> singleInstancePeerUser(qintptr descriptor)
{
    if (descriptor < 0)
        return std::nullopt;
    struct ucred credentials = {};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
        || size != sizeof(credentials))
        return std::nullopt;
    return credentials.uid;
}

} // namespace

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close(); // removes the socket file
}

std::optional<QString> SingleInstance::runtimeFolder(QString *error)
{
    return Directories::privateRuntimeBase(qEnvironmentVariable("XDG_RUNTIME_DIR"), QDir::tempPath(), error);
}

std::optional<QString> SingleInstance::socketPath(QString *error)
{
    const std::optional<QString> folder = runtimeFolder(error);
    if (!folder)
        return std::nullopt;
    return *folder + u'/' + SocketName;
}

QString SingleInstance::serverPath() const
{
    return m_server ? m_server->fullServerName() : QString();
}

SingleInstance::Role SingleInstance::start(const QStringList &arguments)
{
    // When no safe folder exists, m_error holds the reason and the process runs unguarded.
    const std::optional<QString> path = socketPath(&m_error);
    if (!path)
        return Role::standalone;

    // Twice: a start that loses the race for the socket to another one forwards to it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool noServer = false;
        if (forward(*path, arguments, &noServer))
            return Role::forwarded;
        // Something answered but did not take the arguments, so a second listener must not be
        // started.
        if (!noServer)
            return Role::failed;
        if (listen(*path))
            return Role::primary;
    }
    return Role::standalone;
}

bool SingleInstance::forward(const QString &path, const QStringList &arguments, bool *noServer)
{
    *noServer = false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(1000)) {
        const auto error = socket.error();
        // No socket file, or a file with nobody listening on it: both leave the path free to
        // listen on.
        if (error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError) {
            *noServer = true;
            return false;
        }
        m_error = QStringLiteral("Could not reach the running Halvane: %1").arg(socket.errorString());
        return false;
    }
    // Arguments may carry links with VM names: they go to a listener of this user only.
    const std::optional<uid_t> owner = singleInstancePeerUser(socket.socketDescriptor());
    // The check runs before any argument bytes are written.
    if (!owner || *owner != ::getuid()) {
        m_error = QStringLiteral("The socket %1 belongs to another user").arg(path);
        return false;
    }
    const QByteArray frame = SingleInstanceFrame::encode(arguments);
    // encode() gives an empty frame for arguments it cannot frame.
    if (frame.isEmpty()) {
        m_error = QStringLiteral("The arguments are too long to hand to the running Halvane");
        return false;
    }
    socket.write(frame);
    if (!socket.waitForBytesWritten(acknowledgementTimeoutMs)) {
        m_error = QStringLiteral("The running Halvane did not take the arguments: %1").arg(socket.errorString());
        return false;
    }
    // Waits until at least one byte has arrived; each wait is limited to the acknowledgement
    // timeout.
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(acknowledgementTimeoutMs)) {
            m_error = QStringLiteral("The running Halvane did not answer");
            return false;
        }
    }
    char answer = 0;
    socket.getChar(&answer);
    // Any byte other than the acknowledgement counts as a refusal.
    if (answer != singleInstanceAcknowledgement) {
        m_error = QStringLiteral("The running Halvane refused the arguments");
        return false;
    }
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen(const QString &path)
{
    // Parented to this object; on failure it is deleted here so no unused server remains.
    auto *server = new QLocalServer(this);
    // In a folder closed to everyone else the socket needs no more (and it is made private
    // below in any case); elsewhere Qt makes it in a private temporary folder first and moves
    // it into place, which costs a start a millisecond.
    const bool privateFolder = Directories::isPrivateRuntimeFolder(QFileInfo(path).path());
    if (!privateFolder)
        server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        // Only an address-in-use failure earns one retry after the old file is removed; other
        // errors end at once.
        if (server->serverError() == QAbstractSocket::AddressInUseError) {
            // Nobody answered on it a moment ago, so the file is left from a process that
            // ended without closing it.
            QLocalServer::removeServer(path);
            if (server->listen(path)) {
                m_server = server;
                // Applied in both folder cases, after each successful listen.
                restrictSocket(path);
                acceptConnections();
                return true;
            }
        }
        m_error = QStringLiteral("Could not listen on %1: %2").arg(path, server->errorString());
        delete server;
        return false;
    }
    m_server = server;
    restrictSocket(path);
    acceptConnections();
    return true;
}

void SingleInstance::restrictSocket(const QString &path)
{
    // Leaves the socket readable and writable by its owner only; a failure is only logged and the
    // server keeps running.
    if (::chmod(QFile::encodeName(path).constData(), S_IRUSR | S_IWUSR) != 0)
        m_logger.warning(QStringLiteral("Could not make %1 private: %2").arg(path, QString::fromLocal8Bit(strerror(errno))));
}

void SingleInstance::acceptConnections()
{
    // One signal may stand for several pending connections, so all of them are drained.
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection())
            serve(socket);
    });
}

void SingleInstance::serve(QLocalSocket *socket)
{
    // Reparenting keeps the socket alive after the server hands it over, until deleteLater runs.
    socket->setParent(this);
    const std::optional<uid_t> peer = singleInstancePeerUser(socket->socketDescriptor());
    if (!peer || *peer != ::getuid()) {
        m_logger.warning(QStringLiteral("Refused a connection from another user"));
        socket->abort();
        socket->deleteLater();
        return;
    }
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // As a child of the socket the timer goes away with it; it limits how long a connected peer
    // may stay silent or stop mid-frame.
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [this, socket] {
        m_logger.warning(QStringLiteral("A second start connected but sent nothing in time"));
        socket->abort();
    });
    timer->start(peerTimeoutMs);
    // Held by shared_ptr so the lambda keeps one buffer across readyRead calls while a frame
    // arrives in pieces.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, timer] {
        buffer->append(socket->readAll());
        const SingleInstanceFrame::Decoded decoded = SingleInstanceFrame::decode(*buffer);
        switch (decoded.status) {
        // The timer keeps running, so a peer that never completes its frame is aborted on timeout.
        case SingleInstanceFrame::Decoded::Status::needMore:
            return;
        case SingleInstanceFrame::Decoded::Status::invalid:
            m_logger.warning(QStringLiteral("Dropped a malformed message from a second start"));
            socket->abort();
            return;
        case SingleInstanceFrame::Decoded::Status::message:
            break;
        }
        // The timer is stopped so the completed exchange is not aborted later.
        timer->stop();
        buffer->clear();
        socket->write(QByteArray(1, singleInstanceAcknowledgement));
        socket->flush();
        socket->disconnectFromServer();
        m_logger.info(QStringLiteral("A second start handed over %1 argument(s)").arg(decoded.arguments.size()));
        // Emitted after acknowledging, so the second start can end whatever the connected slots
        // then do.
        Q_EMIT argumentsReceived(decoded.arguments);
    });
}

} // namespace halvane
