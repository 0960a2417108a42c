#pragma once

// An RFB server inside the test process for the connection's streaming tests: it listens on a
// Unix socket, runs the server side of the 3.8 handshake for one client and then lets the test
// write server messages and read what the client sent, each with a time limit.

#include "engine/qemu/vnc/RFBProtocol.h"
#include "support/LoopbackPeers.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <atomic>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvane::test {

class RfbTestServer
{
public:
    explicit RfbTestServer(quint16 width = 64, quint16 height = 48,
                           QByteArray name = QByteArrayLiteral("test"))
        : m_width(width), m_height(height), m_name(std::move(name))
    {
        m_path = m_dir.path() + QStringLiteral("/v.sock");
        m_listener = listenOnUnixSocket(m_path, 4);
    }

    ~RfbTestServer()
    {
        closeClient();
        if (m_listener >= 0)
            ::close(m_listener);
    }

    QString path() const { return m_path; }

    // Accepts the client and runs the handshake; returns the client's 12-byte version, the
    // security choice, ClientInit, SetPixelFormat and SetEncodings as received.
    QByteArray acceptAndHandshake(int timeoutMs = 5000)
    {
        pollfd fd{m_listener, POLLIN, 0};
        if (::poll(&fd, 1, timeoutMs) != 1)
            return {};
        m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        QByteArray received;
        write("RFB 003.008\n");
        received += read(12);
        write(QByteArray::fromHex("0101"));
        received += read(1);
        write(QByteArray(4, '\0'));
        received += read(1);
        QByteArray init;
        init.append(char(m_width >> 8)).append(char(m_width & 0xFF));
        init.append(char(m_height >> 8)).append(char(m_height & 0xFF));
        init.append(RFBPixelFormat::bgra32.encoded());
        appendBigEndian(init, quint32(m_name.size()));
        init.append(m_name);
        write(init);
        received += read(20);
        const QByteArray encodingsHeader = read(4);
        received += encodingsHeader;
        if (encodingsHeader.size() == 4) {
            const int count = (uchar(encodingsHeader[2]) << 8) | uchar(encodingsHeader[3]);
            received += read(count * 4);
        }
        return received;
    }

    bool write(const QByteArray &bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_client, bytes.constData() + sent,
                                     size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    // Exactly `count` bytes, or fewer when the time runs out or the client closes.
    QByteArray read(qsizetype count, int timeoutMs = 5000)
    {
        QByteArray bytes;
        QElapsedTimer timer;
        timer.start();
        while (bytes.size() < count) {
            const int left = timeoutMs - int(timer.elapsed());
            pollfd fd{m_client, POLLIN, 0};
            if (left <= 0 || ::poll(&fd, 1, left) != 1)
                break;
            char chunk[65536];
            const ssize_t n = ::recv(m_client, chunk,
                                     size_t(std::min<qsizetype>(count - bytes.size(), qsizetype(sizeof chunk))), 0);
            if (n <= 0)
                break;
            bytes.append(chunk, qsizetype(n));
        }
        return bytes;
    }

    // Whatever the client sent within `timeoutMs`, without waiting for a count.
    QByteArray readAvailable(int timeoutMs = 200) { return read(1 << 24, timeoutMs); }

    // True when the client closed its end within the time.
    bool clientClosed(int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            pollfd fd{m_client, POLLIN, 0};
            if (::poll(&fd, 1, 50) == 1) {
                char chunk[65536];
                const ssize_t n = ::recv(m_client, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return true;
            }
        }
        return false;
    }

    void closeClient()
    {
        if (m_client >= 0) {
            ::close(m_client);
            m_client = -1;
        }
    }

    int clientDescriptor() const { return m_client; }

private:
    QTemporaryDir m_dir;
    QString m_path;
    quint16 m_width;
    quint16 m_height;
    QByteArray m_name;
    int m_listener = -1;
    int m_client = -1;
};

} // namespace halvane::test
