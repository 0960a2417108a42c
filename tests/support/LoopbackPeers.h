#pragma once

// Small peers on the host for engine tests: a TCP echo "guest" on 127.0.0.1, a client that
// talks through a forwarded port without blocking the event loop, and a guest agent on a Unix
// socket that answers every request with a chosen frame (or never), counting connections.

#include "engine/vsock/GuestAgentFrame.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvane::test {

// A TCP socket listening on 127.0.0.1 at a port the kernel chose, which goes to `port`.
inline int listenOnLoopback(quint16 &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(fd, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A free port on 127.0.0.1 outside the ranges port forwards may not use.
inline quint16 freeLoopbackPort()
{
    while (true) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        ::close(fd);
        const quint16 port = ntohs(address.sin_port);
        if (port < 47000 || port > 47199)
            return port;
    }
}

// A blocking socket connected to 127.0.0.1:port whose receives give up after 10 s of
// silence, or -1 when nothing accepts there.
inline int connectToLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// A Unix stream socket listening at `socketPath`; ends the test program when it cannot.
inline int listenOnUnixSocket(const QString &socketPath, int backlog)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    if (size_t(path.size()) >= sizeof address.sun_path)
        qFatal("socket path too long: %s", path.constData());
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd, backlog) != 0)
        qFatal("cannot listen at %s", path.constData());
    return fd;
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool acceptsConnections(quint16 port)
{
    const int fd = connectToLoopback(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The guest's service: echoes every connection's bytes back until the client's end of stream,
// then closes. Blocking sockets on threads of its own.
class EchoGuest
{
public:
    EchoGuest()
    {
        m_fd = listenOnLoopback(m_port);
        m_acceptor = std::thread([this] {
            while (true) {
                const int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0)
                    return;
                ++m_connections;
                std::lock_guard lock(m_mutex);
                m_workers.emplace_back([connection] {
                    char chunk[4096];
                    ssize_t n;
                    while ((n = ::recv(connection, chunk, sizeof chunk, 0)) > 0)
                        ::send(connection, chunk, size_t(n), MSG_NOSIGNAL);
                    ::close(connection);
                });
            }
        });
    }
    ~EchoGuest()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_fd);
        std::lock_guard lock(m_mutex);
        for (std::thread &worker : m_workers)
            worker.join();
    }

    quint16 port() const { return m_port; }
    int connections() const { return m_connections; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<int> m_connections{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
};

// Sends `data` to 127.0.0.1:port on a thread, closes the sending side and collects the answer
// until end of stream (or 10 s of silence): the caller keeps its event loop running meanwhile.
inline std::future<QByteArray> exchangeInBackground(quint16 port, QByteArray data)
{
    return std::async(std::launch::async, [port, data] {
        const int fd = connectToLoopback(port);
        if (fd < 0)
            return QByteArray("<refused>");
        ::send(fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        QByteArray received;
        char chunk[4096];
        ssize_t n;
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
            received.append(chunk, n);
        ::close(fd);
        return received;
    });
}

// The guest agent side of a virtio socket port: accepts any number of connections on a Unix
// socket, reads one request frame from each and answers it with `head` and `blob`, or not at
// all while `silent` (it then waits until the host end goes away).
class FakeGuestAgent
{
public:
    FakeGuestAgent(const QString &socketPath, QByteArray head, QByteArray blob = {})
        : m_head(std::move(head)), m_blob(std::move(blob))
    {
        m_listener = listenOnUnixSocket(socketPath, 8);
        m_acceptor = std::thread([this] {
            while (true) {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                ++connections;
                std::lock_guard lock(m_mutex);
                m_open.push_back(fd);
                m_workers.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~FakeGuestAgent()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listener);
        std::lock_guard lock(m_mutex);
        for (const int fd : m_open)
            ::shutdown(fd, SHUT_RDWR);
        for (std::thread &worker : m_workers)
            worker.join();
    }

    void setSilent(bool silent) { m_silent = silent; }

    std::atomic<int> connections{0};
    std::atomic<int> requests{0};

private:
    void serve(int fd)
    {
        GuestAgentFrame::Decoder decoder;
        char chunk[4096];
        bool complete = false;
        while (!complete) {
            if (decoder.next()) {
                complete = true;
                break;
            }
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0)
                break;
            decoder.buffer.append(chunk, got);
        }
        if (complete) {
            ++requests;
            if (!m_silent) {
                const QByteArray frame = GuestAgentFrame::encode(m_head, m_blob);
                (void)::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL);
            }
        }
        while (::read(fd, chunk, sizeof chunk) > 0) {
        }
        ::close(fd);
    }

    QByteArray m_head;
    QByteArray m_blob;
    std::atomic<bool> m_silent{false};
    int m_listener = -1;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<int> m_open;
    std::vector<std::thread> m_workers;
};

} // namespace halvane::test
