// Throughput of TCP transfers over loopback three ways, in the same run and in both
// directions: straight to the guest's port ("direct"), through VZPortForwarder, and through
// socat, the usual tool for the job, started as
//   socat -b <buffer> TCP4-LISTEN:<port>,bind=127.0.0.1,reuseaddr,fork TCP4:127.0.0.1:<guest>
// Usage: bench_port_forward [MiB per transfer] [rounds] [socat buffer bytes] [connections,...]
// (default 1024 MiB, 5 rounds, 1 MiB, "1,4": socat's own default of 8 KiB makes it several
// times slower here, and the forwarder's pipes hold 1 MiB per direction too). Each count of
// connections is a run of its own: a transfer is that many connections at once, each carrying
// an equal share of the bytes, and the rate is of all of them together.
// HALVANE_BENCH_SIDES=direct,forwarder,socat (any of them) runs only those sides, for
// profiling one; the ratios need direct and the side compared.
// Every side carries the same bytes (a fixed pseudo-random pattern) and the receiving end
// compares each byte with the pattern, so a side that loses, repeats or reorders data fails.
// After one uncounted transfer per side, the sides take turns within each round, the first
// place rotating from round to round; the ratios are of the median round of each side. Failed
// transfers are counted and reported. The CPU time of each side is that of the whole path
// (this process's client and guest threads, the forwarder's threads, socat and the processes
// it forks), per GiB moved; what a side costs beyond direct is what relaying costs. With one
// connection a transfer is a pipeline of threads (client, relay, guest), and its busiest thread
// bounds the rate: that thread's CPU per GiB is printed for direct and the forwarder.

#include "engine/network/VZPortForwarder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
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

// CPU seconds of the calling thread so far.
double threadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The CPU time each of this benchmark's own client and guest threads spent on a transfer. The
// guest's threads end with their connection, before /proc could be read, so each one reports
// its own time as it finishes.
struct EndpointThreadTimes
{
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<double> seconds;

    void clear()
    {
        std::lock_guard lock(mutex);
        seconds.clear();
    }
    void add(double value)
    {
        {
            std::lock_guard lock(mutex);
            seconds.push_back(value);
        }
        reported.notify_all();
    }
    // The largest once `count` threads have reported (or after a second, of those that have).
    double busiest(size_t count)
    {
        std::unique_lock lock(mutex);
        reported.wait_for(lock, std::chrono::seconds(1), [&] { return seconds.size() >= count; });
        return seconds.empty() ? 0.0 : *std::max_element(seconds.begin(), seconds.end());
    }
};

EndpointThreadTimes &endpointThreadTimes()
{
    static EndpointThreadTimes instance;
    return instance;
}

// Reports the CPU time of the enclosing scope on its thread.
class EndpointThreadMeter
{
public:
    ~EndpointThreadMeter() { endpointThreadTimes().add(threadCpuSeconds() - m_start); }

private:
    double m_start = threadCpuSeconds();
};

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
// count (negative when a byte differed); for a download it sends `bytes` and closes. Each
// connection is served on a thread of its own, so connections at once run in parallel.
class Sink
{
public:
    Sink(Direction direction, qint64 bytes) : m_direction(direction), m_bytes(bytes)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_fd, 64);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~Sink()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        for (std::thread &connection : m_connections)
            connection.join();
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
            m_connections.emplace_back([this, client] { serveOne(client); });
        }
    }

    void serveOne(int client) const
    {
        const EndpointThreadMeter meter;
        if (m_direction == Direction::upload) {
            const Received got = receivePattern(client);
            const qint64 answer = got.intact ? got.bytes : -1;
            sendAll(client, reinterpret_cast<const char *>(&answer), sizeof answer);
        } else {
            sendPattern(client, m_bytes);
        }
        ::close(client);
    }

    Direction m_direction;
    qint64 m_bytes;
    int m_fd = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_connections; // the accepting thread's only
};

// One connection carrying `bytes` through `port`: whether every byte arrived as sent.
bool transferOne(quint16 port, Direction direction, qint64 bytes)
{
    const EndpointThreadMeter meter;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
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
    return ok;
}

// `connections` connections at once, each carrying `bytes`: MiB/s of all of them, or a
// negative number when any failed (refused, cut short, or a byte differed).
double transfer(quint16 port, Direction direction, qint64 bytes, int connections)
{
    QElapsedTimer timer;
    timer.start();
    bool ok = true;
    if (connections == 1) {
        ok = transferOne(port, direction, bytes);
    } else {
        std::atomic<bool> allOk{true};
        std::vector<std::thread> threads;
        for (int i = 0; i < connections; ++i)
            threads.emplace_back([&] {
                if (!transferOne(port, direction, bytes))
                    allOk = false;
            });
        for (std::thread &thread : threads)
            thread.join();
        ok = allOk;
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    return ok ? double(bytes) * connections / (1024.0 * 1024.0) / seconds : -1;
}

// CPU seconds of this process so far.
double ownCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Nanoseconds each relay thread of the forwarder has run so far, by thread id.
std::map<qint64, qint64> relayThreadRunNanoseconds()
{
    std::map<qint64, qint64> times;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile name(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (!name.open(QIODevice::ReadOnly) || !name.readAll().startsWith("relay-"))
            continue;
        QFile file(QStringLiteral("/proc/self/task/%1/schedstat").arg(task));
        if (file.open(QIODevice::ReadOnly))
            times[task.toLongLong()] = file.readAll().split(' ').value(0).toLongLong();
    }
    return times;
}

// The largest run time any one relay thread gained between two snapshots, in seconds.
double busiestRelaySeconds(const std::map<qint64, qint64> &before, const std::map<qint64, qint64> &after)
{
    qint64 most = 0;
    for (const auto &[thread, nanoseconds] : after) {
        const auto earlier = before.find(thread);
        most = std::max(most, nanoseconds - (earlier == before.end() ? 0 : earlier->second));
    }
    return double(most) / 1e9;
}

// The fields of /proc/<pid>/stat after the command name.
QList<QByteArray> processStat(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = file.readAll();
    return line.mid(line.lastIndexOf(')') + 2).split(' ');
}

// Whether some process has `pid` as its parent.
bool hasChildren(qint64 pid)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 other = entry.toLongLong(&number);
        if (!number || other == pid)
            continue;
        const QList<QByteArray> fields = processStat(other);
        if (fields.size() > 1 && fields[1].toLongLong() == pid)
            return true;
    }
    return false;
}

// CPU seconds of process `pid` and of its children it has reaped. The children of socat
// (one per connection) count once socat has reaped them, so this waits for that first.
double processCpuSeconds(qint64 pid)
{
    QElapsedTimer timer;
    timer.start();
    while (hasChildren(pid) && timer.elapsed() < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const QList<QByteArray> fields = processStat(pid);
    if (fields.size() < 15)
        return 0;
    // utime, stime, cutime, cstime: fields 14 to 17 of the whole line.
    const qint64 ticks = fields[11].toLongLong() + fields[12].toLongLong() + fields[13].toLongLong()
                         + fields[14].toLongLong();
    return double(ticks) / double(::sysconf(_SC_CLK_TCK));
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
    std::vector<double> cpuPerGiB; // CPU seconds of the whole path per GiB moved
    std::vector<double> busiestPerGiB; // of the busiest client, guest or relay thread; not for socat
    int failures = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 mebibytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int rounds = argc > 2 ? std::max(3, QByteArray(argv[2]).toInt()) : 5;
    const qint64 socatBuffer = argc > 3 ? QByteArray(argv[3]).toLongLong() : 1024 * 1024;
    std::vector<int> connectionCounts;
    for (const QByteArray &count : (argc > 4 ? QByteArray(argv[4]) : QByteArray("1,4")).split(','))
        connectionCounts.push_back(std::clamp(count.toInt(), 1, 64));
    const qint64 bytes = std::max<qint64>(mebibytes, 1) * 1024 * 1024;
    const QByteArrayList wanted =
        qEnvironmentVariableIsSet("HALVANE_BENCH_SIDES")
            ? qgetenv("HALVANE_BENCH_SIDES").split(',')
            : QByteArrayList{"direct", "forwarder", "socat"};
    const QString socat = wanted.contains("socat") ? QStandardPaths::findExecutable(QStringLiteral("socat"))
                                                    : QString();

    // Every side's connections use the system's congestion control. The cost of a relayed
    // connection's second hop depends on it (bbr paces every connection), so the figures say
    // which one they were taken with.
    QFile congestionControl(QStringLiteral("/proc/sys/net/ipv4/tcp_congestion_control"));
    const QByteArray congestion =
        congestionControl.open(QIODevice::ReadOnly) ? congestionControl.readAll().trimmed() : "unknown";
    std::printf("TCP over loopback (congestion control %s), %lld MiB per transfer, %d rounds, %u hardware "
                "threads, contents checked; socat %s\n",
                congestion.constData(), static_cast<long long>(bytes >> 20), rounds,
                std::thread::hardware_concurrency(),
                socat.isEmpty() ? "not run (not installed or not asked for)"
                                : qPrintable(QStringLiteral("with -b %1").arg(socatBuffer)));
    bool ok = true;
    for (const int connections : connectionCounts) {
        // Each connection carries an equal share, a whole number of pattern words.
        const qint64 perConnection = bytes / connections / 8 * 8;
        std::printf("%d connection(s) at once:\n", connections);
        for (Direction direction : {Direction::upload, Direction::download}) {
            Sink sink(direction, perConnection);
            VZPortForwarder forwarder(QStringLiteral("bench"),
                                      [] { return std::optional<QString>(QStringLiteral("127.0.0.1")); },
                                      {}, 3.0);
            std::vector<Side> sides;
            if (wanted.contains("direct"))
                sides.push_back({"direct", sink.port(), {}, {}, {}, 0});
            if (wanted.contains("forwarder")) {
                const quint16 forwarderPort = freeHostPort();
                PortForwardRule rule;
                rule.hostPort = forwarderPort;
                rule.guestPort = sink.port();
                forwarder.start({rule});
                if (!waitUntil([&] { return forwarder.readyPorts().contains(forwarderPort); }, 5000)) {
                    std::fprintf(stderr, "the forwarder did not listen on %u\n", unsigned(forwarderPort));
                    return 1;
                }
                sides.push_back({"VZPortForwarder", forwarderPort, {}, {}, {}, 0});
            }

            QProcess socatProcess;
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
                sides.push_back({"socat", socatPort, {}, {}, {}, 0});
            }
            if (sides.empty()) {
                std::fprintf(stderr, "no side to run (HALVANE_BENCH_SIDES)\n");
                return 1;
            }
            // CPU of the whole path: this process, and socat with the children it forked.
            const qint64 socatPid = socat.isEmpty() ? 0 : socatProcess.processId();
            // Own time is read nearest the transfer, so looking for socat's children is not
            // counted.
            const auto cpuBefore = [&] {
                const double socatCpu = socatPid ? processCpuSeconds(socatPid) : 0.0;
                return ownCpuSeconds() + socatCpu;
            };
            const auto cpuAfter = [&] {
                const double own = ownCpuSeconds();
                return own + (socatPid ? processCpuSeconds(socatPid) : 0.0);
            };

            // One transfer per side first, checked but not counted: the first connections pay for
            // socat's readiness probe and cold caches.
            for (const Side &side : sides) {
                if (transfer(side.port, direction, perConnection, connections) < 0) {
                    std::fprintf(stderr, "the first transfer through %s failed\n", side.name);
                    return 1;
                }
            }
            const double gibibytes = double(perConnection * connections) / double(1 << 30);
            for (int round = 0; round < rounds; ++round) {
                for (size_t turn = 0; turn < sides.size(); ++turn) {
                    Side &side = sides[(size_t(round) + turn) % sides.size()];
                    const double before = cpuBefore();
                    endpointThreadTimes().clear();
                    const std::map<qint64, qint64> relaysBefore = relayThreadRunNanoseconds();
                    const double rate = transfer(side.port, direction, perConnection, connections);
                    const std::map<qint64, qint64> relaysAfter = relayThreadRunNanoseconds();
                    const double cpu = cpuAfter() - before;
                    // A client and a guest thread per connection report their time.
                    const double busiest = std::max(endpointThreadTimes().busiest(size_t(2 * connections)),
                                                    busiestRelaySeconds(relaysBefore, relaysAfter));
                    if (rate < 0) {
                        ++side.failures;
                    } else {
                        side.rates.push_back(rate);
                        side.cpuPerGiB.push_back(cpu / gibibytes);
                        side.busiestPerGiB.push_back(busiest / gibibytes);
                    }
                }
            }
            socatProcess.kill();
            socatProcess.waitForFinished(5000);
            forwarder.stop();

            const char *name = direction == Direction::upload ? "client to guest" : "guest to client";
            std::printf("%s, median of %d rounds, MiB/s (CPU-s per GiB, whole path):", name, rounds);
            bool complete = true;
            for (const Side &side : sides) {
                if (side.failures > 0 || side.rates.empty()) {
                    std::printf(" %s %d of %d transfers failed;", side.name, side.failures, rounds);
                    complete = false;
                } else {
                    std::printf(" %s %.0f (%.2f);", side.name, median(side.rates), median(side.cpuPerGiB));
                }
            }
            std::printf("\n");
            if (!complete) {
                ok = false;
                continue;
            }
            const auto find = [&](const char *sideName) -> const Side * {
                for (const Side &side : sides)
                    if (std::strcmp(side.name, sideName) == 0)
                        return &side;
                return nullptr;
            };
            const Side *direct = find("direct");
            const Side *forwarded = find("VZPortForwarder");
            const Side *viaSocat = find("socat");
            const auto ratio = [&](const char *label, const Side *a, const Side *b) {
                if (a && b)
                    std::printf("  %s: %.2f\n", label, median(a->rates) / median(b->rates));
            };
            ratio("VZPortForwarder / direct loopback", forwarded, direct);
            ratio("socat / direct loopback", viaSocat, direct);
            ratio("VZPortForwarder / socat", forwarded, viaSocat);
            // What relaying costs: the path's CPU beyond direct's.
            if (direct) {
                for (const Side *relay : {forwarded, viaSocat}) {
                    if (relay)
                        std::printf("  %s relaying CPU-s per GiB (beyond direct): %.2f\n", relay->name,
                                    median(relay->cpuPerGiB) - median(direct->cpuPerGiB));
                }
            }
            // Socat's threads are in other processes, so only ours are compared; with several
            // connections at once the processors, not one thread, are the limit.
            if (direct && forwarded && connections == 1)
                std::printf("  busiest thread CPU-s per GiB: direct %.3f, VZPortForwarder %.3f\n",
                            median(direct->busiestPerGiB), median(forwarded->busiestPerGiB));
            std::fflush(stdout);
        }
    }
    return ok ? 0 : 1;
}
