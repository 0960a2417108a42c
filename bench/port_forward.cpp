// Throughput of a TCP transfer through VZPortForwarder against a direct loopback connection,
// in the same run, in both directions. Usage: bench_port_forward [MiB per transfer] [rounds]
// (default 1024 MiB, 5 rounds; the best round of each kind is compared). It also prints the
// processor time the whole process spent per GiB (client, guest and forwarder together): the
// forwarded path carries a second TCP connection, so on a host with few cores the ratio is
// bounded by that extra kernel work rather than by the forwarder's own code.

#include "engine/network/VZPortForwarder.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace halvane;

namespace {

constexpr qsizetype chunk = 1 << 20;

enum class Direction { upload, download };

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool sendAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// Reads until end of stream; the number of bytes received.
qint64 drain(int fd, QByteArray &buffer)
{
    qint64 total = 0;
    while (true) {
        const ssize_t n = ::recv(fd, buffer.data(), size_t(buffer.size()), 0);
        if (n <= 0)
            return total;
        total += n;
    }
}

// Stands in for the guest: for an upload it swallows everything and answers with the count;
// for a download it sends `bytes` and closes.
class Sink
{
public:
    Sink(Direction direction, qint64 bytes) : m_direction(direction), m_bytes(bytes)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_fd, 8);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~Sink()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    quint16 port() const { return m_port; }

private:
    void serve()
    {
        QByteArray buffer(chunk, 'g');
        while (true) {
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            if (m_direction == Direction::upload) {
                const qint64 got = drain(client, buffer);
                sendAll(client, reinterpret_cast<const char *>(&got), sizeof got);
            } else {
                for (qint64 left = m_bytes; left > 0; left -= chunk)
                    if (!sendAll(client, buffer.constData(), std::min<qint64>(left, chunk)))
                        break;
            }
            ::close(client);
        }
    }

    Direction m_direction;
    qint64 m_bytes;
    int m_fd = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

double processorSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Measurement
{
    double mebibytesPerSecond = -1; // negative: the transfer failed
    double processorSecondsPerGiB = 0;
};

// One transfer of `bytes` through `port`.
Measurement transfer(quint16 port, Direction direction, qint64 bytes)
{
    const double processorAtStart = processorSeconds();
    QByteArray buffer(chunk, 'c');
    QElapsedTimer timer;
    timer.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    qint64 moved = 0;
    if (direction == Direction::upload) {
        for (qint64 left = bytes; left > 0; left -= chunk)
            if (!sendAll(fd, buffer.constData(), std::min<qint64>(left, chunk)))
                break;
        ::shutdown(fd, SHUT_WR);
        qint64 count = 0;
        if (::recv(fd, &count, sizeof count, MSG_WAITALL) == ssize_t(sizeof count))
            moved = count;
    } else {
        moved = drain(fd, buffer);
    }
    ::close(fd);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (moved != bytes)
        return {};
    const double gibibytes = double(bytes) / (1024.0 * 1024.0 * 1024.0);
    return {gibibytes * 1024.0 / seconds, (processorSeconds() - processorAtStart) / gibibytes};
}

bool waitUntil(const std::function<bool()> &condition, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

quint16 freeHostPort()
{
    while (true) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        ::close(fd);
        const quint16 port = ntohs(address.sin_port);
        if (port < 47000 || port > 47199)
            return port;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 mebibytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int rounds = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 5;
    const qint64 bytes = std::max<qint64>(mebibytes, 1) * 1024 * 1024;

    std::printf("TCP over loopback, %lld MiB per transfer, best of %d rounds, %u hardware threads\n",
                static_cast<long long>(bytes >> 20), rounds, std::thread::hardware_concurrency());
    bool ok = true;
    for (Direction direction : {Direction::upload, Direction::download}) {
        Sink sink(direction, bytes);
        VZPortForwarder forwarder(QStringLiteral("bench"),
                                  [] { return std::optional<QString>(QStringLiteral("127.0.0.1")); },
                                  {}, 3.0);
        const quint16 hostPort = freeHostPort();
        PortForwardRule rule;
        rule.hostPort = hostPort;
        rule.guestPort = sink.port();
        forwarder.start({rule});
        if (!waitUntil([&] { return forwarder.readyPorts().contains(hostPort); }, 5000)) {
            std::fprintf(stderr, "the forwarder did not listen on %u\n", unsigned(hostPort));
            return 1;
        }

        Measurement direct;
        Measurement forwarded;
        bool failed = false;
        for (int round = 0; round < rounds; ++round) {
            const Measurement d = transfer(sink.port(), direction, bytes);
            const Measurement f = transfer(hostPort, direction, bytes);
            failed = failed || d.mebibytesPerSecond < 0 || f.mebibytesPerSecond < 0;
            if (d.mebibytesPerSecond > direct.mebibytesPerSecond)
                direct = d;
            if (f.mebibytesPerSecond > forwarded.mebibytesPerSecond)
                forwarded = f;
        }
        const char *name = direction == Direction::upload ? "client to guest" : "guest to client";
        if (failed) {
            std::printf("%s: a transfer failed\n", name);
            ok = false;
            continue;
        }
        std::printf("%s: direct %.0f MiB/s (%.2f CPU s/GiB), forwarded %.0f MiB/s (%.2f CPU s/GiB), "
                    "ratio %.2f\n",
                    name, direct.mebibytesPerSecond, direct.processorSecondsPerGiB,
                    forwarded.mebibytesPerSecond, forwarded.processorSecondsPerGiB,
                    forwarded.mebibytesPerSecond / direct.mebibytesPerSecond);
        std::fflush(stdout);
        forwarder.stop();
    }
    return ok ? 0 : 1;
}
