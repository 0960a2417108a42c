#pragma once

// Sits between the RFB client and a real server on Unix sockets and records every byte the
// server sends, so tests can see which encodings a real server chose and the benchmark can
// replay a real stream. One client at a time; the recording covers the whole session.

#include "support/LoopbackPeers.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvane::test {

class RfbRecordingProxy
{
public:
    // Listens on `path` (which must not exist yet) and forwards to `upstreamPath` once a
    // client connects.
    RfbRecordingProxy(QString path, QString upstreamPath)
        : m_path(std::move(path)), m_upstreamPath(std::move(upstreamPath))
    {
        m_listener = listenOnUnixSocket(m_path, 1);
        ::pipe2(m_stopPipe, O_CLOEXEC);
        m_thread = std::thread([this] { run(); });
    }

    ~RfbRecordingProxy()
    {
        (void)::write(m_stopPipe[1], "x", 1);
        m_thread.join();
        ::close(m_listener);
        ::close(m_stopPipe[0]);
        ::close(m_stopPipe[1]);
    }

    QString path() const { return m_path; }

    // Replaces the client's bytes from stream offset `offset` on with `bytes` on their way to
    // the server (a recorder uses it to change what the client asks for). Set before a client
    // connects.
    void setClientRewrite(qsizetype offset, QByteArray bytes)
    {
        m_rewriteOffset = offset;
        m_rewrite = std::move(bytes);
    }

    QByteArray serverBytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_fromServer;
    }

    QByteArray clientBytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_fromClient;
    }

private:
    static sockaddr_un addressOf(const QString &path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = path.toUtf8();
        std::memcpy(address.sun_path, bytes.constData(),
                    std::min(size_t(bytes.size()), sizeof address.sun_path - 1));
        return address;
    }

    void run()
    {
        pollfd accepting[2] = {{m_listener, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::poll(accepting, 2, -1) <= 0 || accepting[1].revents)
            return;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = addressOf(m_upstreamPath);
        if (::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        char chunk[262144];
        bool open = true;
        while (open && ::poll(fds, 3, -1) > 0) {
            if (fds[2].revents)
                break;
            for (int side = 0; side < 2 && open; ++side) {
                if (!fds[side].revents)
                    continue;
                const ssize_t n = ::recv(fds[side].fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                if (side == 0) {
                    // The part of the rewrite that falls inside this chunk.
                    const qsizetype from = std::max(m_rewriteOffset, m_clientOffset);
                    const qsizetype to = std::min(m_rewriteOffset + m_rewrite.size(),
                                                  m_clientOffset + qsizetype(n));
                    for (qsizetype at = from; at < to; ++at)
                        chunk[at - m_clientOffset] = m_rewrite[at - m_rewriteOffset];
                    m_clientOffset += qsizetype(n);
                }
                {
                    std::lock_guard lock(m_mutex);
                    (side == 0 ? m_fromClient : m_fromServer).append(chunk, qsizetype(n));
                }
                const int to = side == 0 ? server : client;
                ssize_t sent = 0;
                while (sent < n) {
                    const ssize_t w = ::send(to, chunk + sent, size_t(n - sent), MSG_NOSIGNAL);
                    if (w <= 0) {
                        open = false;
                        break;
                    }
                    sent += w;
                }
            }
        }
        ::close(client);
        ::close(server);
    }

    QString m_path;
    QString m_upstreamPath;
    int m_listener = -1;
    int m_stopPipe[2] = {-1, -1};
    std::thread m_thread;
    qsizetype m_rewriteOffset = 0;
    QByteArray m_rewrite;
    qsizetype m_clientOffset = 0;
    mutable std::mutex m_mutex;
    QByteArray m_fromServer;
    QByteArray m_fromClient;
};

} // namespace halvane::test
