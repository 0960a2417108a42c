// Decoding throughput of the RFB client against Debian's libvncclient on the same recorded
// server streams (bench/data/rfb/*.rfb, made by bench_rfb_record), each replayed over a Unix
// socket from a fresh connection, handshake included. Run by hand:
//   build/bench/bench_rfb_decode [recording…] [--seconds N]
// Reports MiB/s of server stream for each client (best session) and the ratio.

#include "engine/qemu/vnc/RFBConnection.h"
#include "support/RfbStreamSummary.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef HALVANE_HAVE_LIBVNCCLIENT
#include <rfb/rfbclient.h>
#endif

using namespace halvane;

namespace {

// Serves one recording to one client: all of it as fast as the client takes it, while
// discarding whatever the client sends, then holds the connection until the client leaves.
class ReplayServer
{
public:
    ReplayServer(const QString &path, const QByteArray &bytes) : m_bytes(bytes)
    {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray p = path.toUtf8();
        std::memcpy(address.sun_path, p.constData(), size_t(p.size()));
        ::unlink(address.sun_path);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 1);
        m_thread = std::thread([this] { run(); });
    }

    // True once every recorded byte is in the client's socket.
    bool allSent() const { return m_allSent.load(); }

    ~ReplayServer()
    {
        m_thread.join();
        ::close(m_listener);
    }

private:
    void run()
    {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        const int size = 8 << 20;
        ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        qsizetype sent = 0;
        char sink[65536];
        while (true) {
            pollfd fd{client, short(POLLIN | (sent < m_bytes.size() ? POLLOUT : 0)), 0};
            if (::poll(&fd, 1, -1) < 0)
                break;
            if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
                if (::recv(client, sink, sizeof sink, MSG_DONTWAIT) == 0)
                    break;
            }
            if ((fd.revents & POLLOUT) && sent < m_bytes.size()) {
                const ssize_t n = ::send(client, m_bytes.constData() + sent,
                                         size_t(m_bytes.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    sent += n;
                if (sent == m_bytes.size())
                    m_allSent.store(true);
            }
        }
        ::close(client);
    }

    QByteArray m_bytes;
    std::atomic<bool> m_allSent{false};
    int m_listener = -1;
    std::thread m_thread;
};

// Seconds for one session of our client; negative when it did not see every frame.
double runOurs(const QString &path, const QByteArray &bytes, int expectedFrames)
{
    ReplayServer server(path, bytes);
    std::atomic<int> frames{0};
    QElapsedTimer timer;
    timer.start();
    {
        RFBConnection connection;
        connection.setOnFrame([&](const GuestDisplayImage &) { frames.fetch_add(1); });
        Task<void> task = connection.connect(path, 5);
        while (!task.isDone())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        task.result();
        const double connectedAt = double(timer.nsecsElapsed()) / 1e9;
        QElapsedTimer limit;
        limit.start();
        while (frames.load() < expectedFrames && limit.elapsed() < 20000)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        if (!qEnvironmentVariableIsEmpty("HALVANE_BENCH_VERBOSE"))
            std::fprintf(stderr, "ours: %d of %d frames in %.4f s (connected after %.4f s)\n",
                         frames.load(), expectedFrames, seconds, connectedAt);
        if (frames.load() < expectedFrames)
            return -1;
        connection.close();
        return seconds;
    }
}

#ifdef HALVANE_HAVE_LIBVNCCLIENT
int tag;

void quiet(const char *, ...)
{
}

double runLibvncclient(const QString &path, const QByteArray &bytes, int expectedUpdates)
{
    ReplayServer server(path, bytes);
    QElapsedTimer timer;
    timer.start();
    rfbClient *client = rfbGetClient(8, 3, 4);
    // The same memory layout as ours: blue, green, red, unused.
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    int updates = 0;
    rfbClientSetClientData(client, &tag, &updates);
    client->FinishedFrameBufferUpdate = [](rfbClient *c) {
        ++*static_cast<int *>(rfbClientGetClientData(c, &tag));
    };
    client->serverHost = strdup(path.toUtf8().constData());
    client->serverPort = 0;
    if (!rfbInitClient(client, nullptr, nullptr))
        return -1; // rfbInitClient has freed the client
    // libvncclient does not report every update the way we count them, so the session also
    // ends when the stream runs dry; the time is taken at the last message it handled.
    double seconds = 0;
    while (updates < expectedUpdates) {
        const int ready = WaitForMessage(client, 300000);
        if (ready <= 0 || !HandleRFBServerMessage(client))
            break;
        seconds = double(timer.nsecsElapsed()) / 1e9;
    }
    if (!qEnvironmentVariableIsEmpty("HALVANE_BENCH_VERBOSE"))
        std::fprintf(stderr, "libvncclient: %d of %d updates\n", updates, expectedUpdates);
    rfbClientCleanup(client);
    return updates > 0 ? seconds : -1;
}
#endif

} // namespace

// Runs one client over every recording and prints "<file> <MiB> <MiB/s>" lines.
int runClient(const QString &client, const QStringList &files, double budget)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("replay.sock");
    for (const QString &file : files) {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = in.readAll();
        const test::RfbStreamSummary summary = test::RfbStreamSummary::of(bytes);
        const double mib = double(bytes.size()) / 1048576.0;
        // One warm-up session, then the best session of a batch counts: load spikes on a
        // shared machine only ever slow a session down.
        double best = 1e9, total = 0;
        bool failed = false;
        for (int session = 0; (total < budget || session < 4) && !failed; ++session) {
            double seconds = -1;
            if (client == "ours")
                seconds = runOurs(path, bytes, summary.pixelUpdates);
#ifdef HALVANE_HAVE_LIBVNCCLIENT
            else
                seconds = runLibvncclient(path, bytes, summary.updates);
#endif
            failed = seconds < 0;
            if (session > 0) {
                total += seconds;
                best = std::min(best, seconds);
            }
        }
        std::printf("%s %.4f %.2f\n", qPrintable(file), mib, failed ? -1.0 : mib / best);
        std::fflush(stdout);
    }
    return 0;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
#ifdef HALVANE_HAVE_LIBVNCCLIENT
    if (qEnvironmentVariableIsEmpty("HALVANE_BENCH_VERBOSE")) {
        rfbClientLog = quiet;
        rfbClientErr = quiet;
    }
#endif
    double budget = 3;
    QString client;
    QStringList files;
    const QStringList arguments = app.arguments().mid(1);
    for (int i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--seconds" && i + 1 < arguments.size())
            budget = arguments[++i].toDouble();
        else if (arguments[i] == "--client" && i + 1 < arguments.size())
            client = arguments[++i];
        else
            files.append(arguments[i]);
    }
    if (files.isEmpty()) {
        const QDir data(QStringLiteral(HALVANE_BENCH_DATA_DIR "/rfb"));
        for (const QString &name : data.entryList({"*.rfb"}, QDir::Files, QDir::Name))
            files.append(data.filePath(name));
    }
    if (!client.isEmpty())
        return runClient(client, files, budget);

    // Each client runs in a process of its own, as it would in an application: sharing one
    // process, each disturbs the other's allocator and caches.
    QMap<QString, QMap<QString, double>> results;
    QMap<QString, double> sizes;
    QStringList clients{"ours"};
#ifdef HALVANE_HAVE_LIBVNCCLIENT
    clients.append("libvncclient");
#endif
    for (const QString &name : clients) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    QStringList{"--client", name, "--seconds", QString::number(budget)} + files);
        child.waitForFinished(-1);
        for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() != 3)
                continue;
            sizes[QString::fromLocal8Bit(fields[0])] = fields[1].toDouble();
            results[name][QString::fromLocal8Bit(fields[0])] = fields[2].toDouble();
        }
    }
    std::printf("%-28s %10s %12s %12s %8s\n", "recording", "MiB", "ours MiB/s", "libvnc MiB/s",
                "ratio");
    for (const QString &file : files) {
        const double ours = results["ours"].value(file, -1);
        const double theirs = results["libvncclient"].value(file, -1);
        std::printf("%-28s %10.2f %12.1f %12.1f %8.2f\n", qPrintable(QFileInfo(file).fileName()),
                    sizes.value(file), ours, theirs, ours > 0 && theirs > 0 ? ours / theirs : 0.0);
    }
    return 0;
}
