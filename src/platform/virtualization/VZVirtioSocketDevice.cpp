/*
 * Connects the host to guest ports, which are Unix sockets in the machine's private folder, and
 * keeps track of the resulting descriptors so that a stopping machine can cut them. connectToPort
 * checks the machine state and any injected failure on the calling thread. It then runs the
 * blocking connect on a worker through runInBackground. Back on the calling thread, it checks
 * again that the device still exists and the machine still runs before it wraps the descriptor in
 * a SocketLink. The returned connection holds that SocketLink, and the device's list holds it only
 * weakly. Connection methods and shutDownConnections all take the link's mutex, so close, take and
 * shutdown never act on the same descriptor number at once.
 */
#include "platform/virtualization/VZVirtioSocketDevice.h"

#include "core/async/Future.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZVirtualMachine.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvane {

namespace vzdetail {

// The descriptor of one connection, shared by the connection (its owner) and the device
// (which shuts it down when the guest goes away). The mutex keeps a shutdown from hitting a
// descriptor number that was closed and reused meanwhile.
struct SocketLink
{
    std::mutex mutex;
    int fd = -1;

    // The last holder is always the connection, because the device keeps only weak pointers. A
    // descriptor that was already closed or taken is -1 here and is skipped.
    ~SocketLink()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace vzdetail

namespace {

// A descriptor made on a worker thread; closed unless someone takes it.
struct ConnectedSocket
{
    int fd = -1;
    ~ConnectedSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Runs on a worker thread. The descriptor lives in a ConnectedSocket from the moment it is made,
// so every throw after socket() still closes it through the wrapper's destructor.
std::shared_ptr<ConnectedSocket> connectUnixSocket(const QString &path, quint32 port)
{
    const QByteArray native = QFile::encodeName(path);
    const QString what = QStringLiteral("Connecting to port %1 of the guest").arg(port);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address{} zero-fills sun_path, and the name must leave room for a terminating NUL. With
    // Linux's 108-byte sun_path, 107 bytes is the longest name accepted, and a 108-byte name
    // already fails.
    if (size_t(native.size()) >= sizeof(address.sun_path))
        throw vzError::posix(ENAMETOOLONG, what);
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));

    auto socket = std::make_shared<ConnectedSocket>();
    socket->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket->fd < 0)
        throw vzError::posix(errno, what);
    // A guest whose listen queue is full gets a few seconds, not forever.
    timeval limit{5, 0};
    ::setsockopt(socket->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int result;
    do {
        // A signal that interrupts connect (EINTR) does not count as a failure; the connect is
        // simply tried again.
        result = ::connect(socket->fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    // With the send timeout set, a blocking Unix connect to a full listen queue gives up with
    // EAGAIN. That case, and EINPROGRESS, are reported as ETIMEDOUT so the caller sees a timeout.
    if (result != 0)
        throw vzError::posix(errno == EAGAIN || errno == EINPROGRESS ? ETIMEDOUT : errno, what);
    // Clears the limit again, so the socket the caller gets has no send timeout.
    timeval none{0, 0};
    ::setsockopt(socket->fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return socket;
}

} // namespace

VZVirtioSocketConnection::VZVirtioSocketConnection(std::shared_ptr<vzdetail::SocketLink> link,
                                                   quint32 sourcePort, quint32 destinationPort)
    : m_link(std::move(link)), m_sourcePort(sourcePort), m_destinationPort(destinationPort)
{
}

VZVirtioSocketConnection::~VZVirtioSocketConnection()
{
    // close() sets the descriptor to -1 under the lock, so the link's destructor, which runs right
    // after when this was the last holder, does not close it a second time.
    close();
}

int VZVirtioSocketConnection::fileDescriptor() const
{
    std::lock_guard lock(m_link->mutex);
    return m_link->fd;
}

int VZVirtioSocketConnection::takeFileDescriptor()
{
    std::lock_guard lock(m_link->mutex);
    // Leaves -1 behind, so close(), the link's destructor and the device's shutdown all ignore the
    // descriptor once it has been handed over.
    return std::exchange(m_link->fd, -1);
}

void VZVirtioSocketConnection::close()
{
    std::lock_guard lock(m_link->mutex);
    // Once the descriptor is -1, shutDownConnections skips this link. If the descriptor number is
    // later reused by an unrelated open, that reused descriptor is never shut down.
    if (m_link->fd >= 0)
        ::close(std::exchange(m_link->fd, -1));
}

VZVirtioSocketDevice::VZVirtioSocketDevice(VZVirtualMachine *machine, const QString &directory)
    : VZSocketDevice(machine), m_machine(machine), m_directory(directory)
{
}

VZVirtioSocketDevice::~VZVirtioSocketDevice()
{
    shutDownConnections();
}

QString VZVirtioSocketDevice::socketPath(quint32 port) const
{
    return socketPath(m_directory, port);
}

QString VZVirtioSocketDevice::socketPath(const QString &directory, quint32 port)
{
    // For example, port 1024 gives "<directory>/vsock-1024".
    return QDir(directory).filePath(QStringLiteral("vsock-%1").arg(port));
}

void VZVirtioSocketDevice::shutDownConnections()
{
    // An expired pointer means the connection is already gone, and its descriptor was closed with
    // it. Live links get shutdown rather than close: the connection still owns the descriptor and
    // closes it itself, while the peer sees the stream end.
    for (const auto &weak : m_links) {
        if (auto link = weak.lock()) {
            std::lock_guard lock(link->mutex);
            if (link->fd >= 0)
                ::shutdown(link->fd, SHUT_RDWR);
        }
    }
    // Connections made after this call are tracked again from an empty list.
    m_links.clear();
}

Task<std::unique_ptr<VZVirtioSocketConnection>> VZVirtioSocketDevice::connectToPort(quint32 port)
{
    if (m_machine->state() != VZVirtualMachine::State::running)
        throw vzError::make(vzError::invalidVirtualMachineState,
                            QStringLiteral("The virtual machine is not running."));
    if (auto failure = m_machine->takeInjectedFailure(VZSimulatedOperation::connect))
        throw *failure;
    // Source ports count up per device from 49152. An attempt that later fails still uses up its
    // number.
    const quint32 sourcePort = m_nextSourcePort++;
    const QString path = socketPath(port);
    // Detects the device being destroyed together with its machine while the coroutine is
    // suspended. m_machine is only used again after this check.
    QPointer<VZVirtioSocketDevice> self(this);
    // The capturing lambda stays out of the co_await expression (GCC 12 destroys such
    // temporaries twice when the awaited work throws).
    auto work = [path, port] { return connectUnixSocket(path, port); };
    QFuture<std::shared_ptr<ConnectedSocket>> connecting = runInBackground(work);
    std::shared_ptr<ConnectedSocket> socket = co_await connecting;
    if (!self)
        throw vzError::make(vzError::operationCancelled,
                            QStringLiteral("The virtual machine went away while connecting."));
    if (m_machine->state() != VZVirtualMachine::State::running)
        throw vzError::make(vzError::invalidVirtualMachineState,
                            QStringLiteral("The virtual machine stopped while connecting."));
    // Takes the descriptor out of the worker's wrapper, so the wrapper's destructor leaves it
    // open.
    auto link = std::make_shared<vzdetail::SocketLink>();
    link->fd = std::exchange(socket->fd, -1);
    // Dropping expired entries on each connect keeps the list from growing with every connection
    // that has already been closed.
    m_links.erase(std::remove_if(m_links.begin(), m_links.end(),
                                 [](const std::weak_ptr<vzdetail::SocketLink> &weak) { return weak.expired(); }),
                  m_links.end());
    m_links.push_back(link);
    co_return std::unique_ptr<VZVirtioSocketConnection>(
        new VZVirtioSocketConnection(std::move(link), sourcePort, port));
}

} // namespace halvane
