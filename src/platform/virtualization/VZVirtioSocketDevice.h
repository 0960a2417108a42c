#pragma once

#include "core/async/Task.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

namespace halvane {

class VZVirtualMachine;

namespace vzdetail {
struct SocketLink;
}

// One connected stream to a port of the guest. Owns its socket until close(),
// takeFileDescriptor() or destruction. Usable from any thread; not copyable.
//
// The guest side of the stream is a Unix socket on the host (see VZVirtioSocketDevice), so
// the descriptor is an AF_UNIX stream socket in blocking mode with close-on-exec set. When
// the machine stops, connections that still own their descriptor are shut down (the peer sees
// the guest go away); a descriptor taken over is the taker's alone.
class VZVirtioSocketConnection
{
public:
    ~VZVirtioSocketConnection();
    VZVirtioSocketConnection(const VZVirtioSocketConnection &) = delete;
    VZVirtioSocketConnection &operator=(const VZVirtioSocketConnection &) = delete;

    quint32 sourcePort() const { return m_sourcePort; }
    quint32 destinationPort() const { return m_destinationPort; }

    // -1 once closed or taken.
    int fileDescriptor() const;
    // Hands the descriptor to the caller, who then closes it; -1 when there is none.
    int takeFileDescriptor();
    void close();

private:
    friend class VZVirtioSocketDevice;
    VZVirtioSocketConnection(std::shared_ptr<vzdetail::SocketLink> link, quint32 sourcePort,
                             quint32 destinationPort);

    std::shared_ptr<vzdetail::SocketLink> m_link;
    quint32 m_sourcePort;
    quint32 m_destinationPort;
};

class VZSocketDevice : public QObject
{
    Q_OBJECT

protected:
    explicit VZSocketDevice(QObject *parent) : QObject(parent) {}
};

// The machine's virtio socket device. Owned by its machine (a child QObject); lives on the
// machine's thread.
//
// Guest ports are Unix sockets in a private folder of the machine under
// Directories::runtime(): a program playing the guest side (for example the guest agent run
// on the host) listens on socketPath(port), and connectToPort(port) connects to it. The
// folder is made (mode 0700) with the machine and removed with it.
class VZVirtioSocketDevice final : public VZSocketDevice
{
    Q_OBJECT

public:
    ~VZVirtioSocketDevice() override;

    const QString &hostSocketDirectory() const { return m_directory; }
    QString socketPath(quint32 port) const;
    // The same for the device of the machine whose private folder is `directory`.
    static QString socketPath(const QString &directory, quint32 port);

    // Connects to a port of the running guest. Fails with VZErrorDomain 3 unless the machine
    // is running, with an injected failure (VZSimulatedOperation::connect), or with
    // NSPOSIXErrorDomain and the host's errno when nothing listens on the port (ENOENT,
    // ECONNREFUSED) or the path is too long for a Unix socket (ENAMETOOLONG). The result
    // arrives on the calling thread.
    Task<std::unique_ptr<VZVirtioSocketConnection>> connectToPort(quint32 port);

private:
    friend class VZVirtualMachine;
    VZVirtioSocketDevice(VZVirtualMachine *machine, const QString &directory);

    // The guest went away: shut down every connection that still owns its descriptor.
    void shutDownConnections();

    VZVirtualMachine *m_machine;
    QString m_directory;
    quint32 m_nextSourcePort = 49152;
    std::vector<std::weak_ptr<vzdetail::SocketLink>> m_links;
};

} // namespace halvane
