// Throughput of one TCP transfer over loopback three ways, in the same run and in both
// directions: straight to the guest's port ("direct"), through VZPortForwarder, and through
// socat, the usual tool for the job, started as
//   socat -b <buffer> TCP4-LISTEN:<port>,bind=127.0.0.1,reuseaddr,fork TCP4:127.0.0.1:<guest>
// Usage: bench_port_forward [MiB per transfer] [rounds] [socat buffer bytes]
// (default 1024 MiB, 5 rounds, 1 MiB: socat's own default of 8 KiB makes it several times
// slower here, and the forwarder's pipes hold 1 MiB per direction too).
// Every side carries the same bytes (a fixed pseudo-random pattern) and the receiving end
// compares each byte with the pattern, so a side that loses, repeats or reorders data fails.
// After one uncounted transfer per side, the sides take turns within each round, the first
// place rotating from round to round; the ratios are of the median round of each side. Failed
// transfers are counted and reported.

#include "engine/network/VZPortForwarder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace halvane;

namespace {

constexpr qsizetype patternSize = 1 << 20;
constexpr qsizetype receiveSize = 256 * 1024;

enum class Direction { upload, download };

// The bytes every transfer carries: the pattern repeated. `extended` holds it twice, so any
// offset has a whole pattern's length after it.
struct Pattern
{
    QByteArray extended;

    Pattern()
    {
        QByteArray one(patternSize, Qt::Uninitialized);
        std::mt19937_64 random(20240611);
        for (qsizetype i = 0; i < patternSize; i += 8) {
            const quint64 word = random();
            std::memcpy(one.data() + i, &word, 8);
        }
        extended = one + one;
    }
    const char *at(qint64 offset) const { return extended.constData() + offset % patternSize; }
};

const Pattern &pattern()
{
    static const Pattern instance;
    return instance;
}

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

// Sends `bytes` of the pattern.
bool sendPattern(int fd, qint64 bytes)
{
    for (qint64 sent = 0; sent < bytes;) {
        const qint64 piece = std::min<qint64>(bytes - sent, patternSize);
        if (!sendAll(fd, pattern().at(sent), piece))
            return false;
        sent += piece;
    }
    return true;
}

struct Received
{
    qint64 bytes = 0;
    bool intact = true;
};

// Reads until end of stream, comparing every byte with the pattern.
Received receivePattern(int fd)
{
    Received received;
    QByteArray buffer(receiveSize, Qt::Uninitialized);
    while (true) {
        const ssize_t n = ::recv(fd, buffer.data(), size_t(buffer.size()), 0);
        if (n <= 0)
            return received;
        if (received.intact && std::memcmp(buffer.constData(), pattern().at(received.bytes), size_t(n)) != 0)
            received.intact = false;
        received.bytes += n;
    }
}

// Stands in for the guest: for an upload it takes everything, checks it and answers with the
// count (negative when a byte differed); for a download it sends `bytes` and closes.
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
        while (true) {
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            if (m_direction == Direction::upload) {
                const Received got = receivePattern(client);
                const qint64 answer = got.intact ? got.bytes : -1;
                sendAll(client, reinterpret_cast<const char *>(&answer), sizeof answer);
            } else {
                sendPattern(client, m_bytes);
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

// One transfer of `bytes` through `port`: MiB/s, or a negative number when it failed (refused,
// cut short, or a byte differed).
double transfer(quint16 port, Direction direction, qint64 bytes)
{
    QElapsedTimer timer;
    timer.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    bool ok = false;
    if (direction == Direction::upload) {
        ok = sendPattern(fd, bytes);
        ::shutdown(fd, SHUT_WR);
        qint64 count = 0;
        ok = ok && ::recv(fd, &count, sizeof count, MSG_WAITALL) == ssize_t(sizeof count) && count == bytes;
    } else {
        const Received got = receivePattern(fd);
        ok = got.intact && got.bytes == bytes;
    }
    ::close(fd);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    return ok ? double(bytes) / (1024.0 * 1024.0) / seconds : -1;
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

bool acceptsConnections(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Side
{
    const char *name;
    quint16 port = 0;
    std::vector<double> rates;
    int failures = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 mebibytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int rounds = argc > 2 ? std::max(3, QByteArray(argv[2]).toInt()) : 5;
    const qint64 socatBuffer = argc > 3 ? QByteArray(argv[3]).toLongLong() : 1024 * 1024;
    const qint64 bytes = std::max<qint64>(mebibytes, 1) * 1024 * 1024;
    const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));

    std::printf("TCP over loopback, %lld MiB per transfer, %d rounds, %u hardware threads, contents "
                "checked; socat %s\n",
                static_cast<long long>(bytes >> 20), rounds, std::thread::hardware_concurrency(),
                socat.isEmpty() ? "not installed (its column is left out)"
                                : qPrintable(QStringLiteral("with -b %1").arg(socatBuffer)));
    bool ok = true;
    for (Direction direction : {Direction::upload, Direction::download}) {
        Sink sink(direction, bytes);
        VZPortForwarder forwarder(QStringLiteral("bench"),
                                  [] { return std::optional<QString>(QStringLiteral("127.0.0.1")); },
                                  {}, 3.0);
        const quint16 forwarderPort = freeHostPort();
        PortForwardRule rule;
        rule.hostPort = forwarderPort;
        rule.guestPort = sink.port();
        forwarder.start({rule});
        if (!waitUntil([&] { return forwarder.readyPorts().contains(forwarderPort); }, 5000)) {
            std::fprintf(stderr, "the forwarder did not listen on %u\n", unsigned(forwarderPort));
            return 1;
        }

        QProcess socatProcess;
        std::vector<Side> sides = {{"direct", sink.port(), {}, 0},
                                   {"VZPortForwarder", forwarderPort, {}, 0}};
        if (!socat.isEmpty()) {
            const quint16 socatPort = freeHostPort();
            socatProcess.setProgram(socat);
            socatProcess.setArguments(
                {QStringLiteral("-b"), QString::number(socatBuffer),
                 QStringLiteral("TCP4-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(socatPort),
                 QStringLiteral("TCP4:127.0.0.1:%1").arg(sink.port())});
            socatProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            socatProcess.start();
            if (!socatProcess.waitForStarted(5000)
                || !waitUntil([&] { return acceptsConnections(socatPort); }, 5000)) {
                std::fprintf(stderr, "socat did not listen on %u\n", unsigned(socatPort));
                return 1;
            }
            sides.push_back({"socat", socatPort, {}, 0});
        }

        // One transfer per side first, checked but not counted: the first connections pay for
        // socat's readiness probe and cold caches.
        for (const Side &side : sides) {
            if (transfer(side.port, direction, bytes) < 0) {
                std::fprintf(stderr, "the first transfer through %s failed\n", side.name);
                return 1;
            }
        }
        for (int round = 0; round < rounds; ++round) {
            for (size_t turn = 0; turn < sides.size(); ++turn) {
                Side &side = sides[(size_t(round) + turn) % sides.size()];
                const double rate = transfer(side.port, direction, bytes);
                if (rate < 0)
                    ++side.failures;
                else
                    side.rates.push_back(rate);
            }
        }
        socatProcess.kill();
        socatProcess.waitForFinished(5000);
        forwarder.stop();

        const char *name = direction == Direction::upload ? "client to guest" : "guest to client";
        std::printf("%s, median MiB/s of %d rounds:", name, rounds);
        bool complete = true;
        for (const Side &side : sides) {
            if (side.failures > 0 || side.rates.empty()) {
                std::printf(" %s %d of %d transfers failed;", side.name, side.failures, rounds);
                complete = false;
            } else {
                std::printf(" %s %.0f;", side.name, median(side.rates));
            }
        }
        std::printf("\n");
        if (!complete) {
            ok = false;
            continue;
        }
        const double direct = median(sides[0].rates);
        const double forwarded = median(sides[1].rates);
        std::printf("  VZPortForwarder / direct loopback: %.2f\n", forwarded / direct);
        if (sides.size() > 2) {
            const double viaSocat = median(sides[2].rates);
            std::printf("  socat / direct loopback: %.2f\n", viaSocat / direct);
            std::printf("  VZPortForwarder / socat: %.2f\n", forwarded / viaSocat);
        }
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
